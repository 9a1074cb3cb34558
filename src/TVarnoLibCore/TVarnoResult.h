#pragma once
// The library's result codes (VNError): every number with its one name and its text, for
// every library folder. 0 is success. A second name for a number already listed fails the
// build (see the check at the end).
//
// Many routines of the library answer 1 for success instead (they return int, not
// VNError); a VNError is always 0 for success.
#include <cstdint>

// The library's integer result code: 0 for success.
typedef int VNError;

// X(name, number, text), in the order of the numbers.
#define VN_RESULT_CODES(X)                                                                       \
    /* shared by several classes */                                                              \
    X(VNE_OK, 0, "success")                                                                      \
    X(VNE_INVALID_PARAM, 2, "invalid parameter")                                                 \
    X(VNE_SYSTEM_FAIL, 4, "a system call or step failed")                                        \
    X(VNE_NO_HANDLE, 6, "no handle: no socket, a failed accept, or a buffer not handed out")      \
    X(VNE_CONEX_BAD_SOCKTYPE, 7, "connect with an unsupported socket type")                      \
    X(VNE_NOT_IMPLEMENTED, 9, "not implemented by this class")                                   \
    X(VNE_PCSC_FREEMEMORY_NOT_SERVED, 10, "SCardFreeMemory is not served over the network")      \
    X(VNE_ALLOC_FAIL, 11, "allocation failed")                                                   \
    X(VNE_PCSC_DELETE_FAILED, 12, "removing a record from its list failed")                      \
    X(VNE_PCSC_NOT_SUPPORTED, 13, "request not supported")                                       \
    X(VNE_PCSC_PROTOCOL_NOT_SUPPORTED, 14, "protocol not supported")                             \
    X(VNE_PCSC_BUFFER_TOO_SMALL, 15, "the caller's buffer is too small")                         \
    X(VNE_CONEX_SOCKET_FAIL, 17, "making the socket failed")                                     \
    X(VNE_DISCONNECTED, 18, "disconnected")                                                      \
    X(VNE_CCID_USBLIST_FAIL, 19, "a second USB-list server, or none could be created")           \
    X(VNE_PCSC_ADD_FAILED, 21, "appending a record to its list failed")                          \
    X(VNE_ICCD_PROTOCOL_UNKNOWN, 22, "Card.bProtocolNum neither 0 nor 1")                        \
    X(VNE_NOT_READY, 24, "not ready or not running")                                             \
    X(VNE_ALREADY_EXISTS, 25, "already exists or already running")                               \
    X(VNE_TIMEOUT, 30, "a wait ran out")                                                         \
    X(VNE_EMPTY, 32, "empty or not found")                                                       \
    X(VNE_CONEX_RECV_FAIL, 35, "a receive failed")                                               \
    X(VNE_INVALID_MSG_LEN, 36, "invalid message length")                                         \
    X(VNE_COM_DATA_OVERFLOW, 37, "data source asked beyond its data")                            \
    X(VNE_CONEX_THREAD_FAIL, 46, "the accept thread could not be started")                       \
    X(VNE_CONEX_CONNECT_FAIL, 47, "TCP connect failed")                                          \
    X(VNE_CONEX_LISTEN_FAIL, 48, "listen failed")                                                \
    X(VNE_WEBINFO_REQUEST, 49, "the HTTP request failed")                                        \
    X(VNE_WEBINFO_SERVER_ERROR, 51, "the service reported \"result\" 0")                         \
    X(VNE_WEBINFO_SERVER_MSG, 57, "the service returned a message")                              \
    X(VNE_WEBINFO_ENCODE, 63, "encoding a document failed")                                      \
    X(VNE_WEBINFO_DECODE_VALUE, 64, "\"result_value\" did not decode")                           \
    X(VNE_RESOURCE_LOAD_FAIL, 65, "reading, deciphering or parsing the file failed")             \
    X(VNE_ALREADY_CREATED, 66, "already created")                                                \
    X(VNE_HASH_INVALID_LEN, 73, "an entry's \"Sha1\" is not 20 bytes")                           \
    X(VNE_HASH_INVALID_DATA, 74, "an entry's value does not match its \"Sha1\"")                 \
    X(VNE_FILE_NOT_FOUND, 82, "the file does not exist")                                         \
    X(VNE_RESOURCE_CIPHER_FAIL, 87, "the cipher could not be set (or the key setting is bad)")   \
    X(VNE_COM_FIRMKEY_CONFIG, 88, "the firmware-update key was refused")                         \
    X(VNE_COM_CRYPTO_COMPUTE, 90, "deciphering a handshake field failed")                        \
    X(VNE_USB_DEVICE_NOT_CREATED, 116, "the device object was not created (allocation failed)")  \
    X(VNE_ICCD_BAD_SEQ, 128, "sequence number of the answer differs")                            \
    X(VNE_ICCD_SHORT_ANSWER, 129, "answer shorter than 9 bytes")                                 \
    X(VNE_ICCD_ANSWER_INCOMPLETE, 130, "answer shorter than 10 + dwLength after continuations")  \
    X(VNE_USB_NOT_FOUND, 134, "no device with that reader name; enumeration failed")             \
    X(VNE_USB_PROPERTY_FAIL, 136, "property or descriptor not readable")                         \
    X(VNE_ICCD_UNEXPECTED_TYPE, 137, "answer of another type than awaited")                      \
    X(VNE_ICCD_TYPE_NOT_IMPLEMENTED, 138, "awaited type not in 0x80-0x84")                       \
    X(VNE_USB_ICCD_ERR_BAD_ATR_TS, 140, "TS neither 0x3B nor 0x3F")                              \
    X(VNE_USB_ICCD_ERR_BAD_ATR_TCK, 141, "TCK does not match")                                   \
    X(VNE_COMUNICA_ALREADY_CONNECTED, 142, "configured or connected while not idle")             \
    X(VNE_COM_NOT_LIBCMD, 146, "not a library command")                                          \
    X(VNE_NO_CONNECTION, 147, "no connection")                                                   \
    X(VNE_COMUNICA_NOT_CONFIGURED, 148, "connect without a configuration")                       \
    X(VNE_COM_SEND_ZERO, 150, "a send moved no byte")                                            \
    X(VNE_COM_BAD_MAGIC, 152, "first header byte is not 0xDC")                                   \
    X(VNE_COM_SHORT_HEADER, 153, "fewer than 16 header bytes")                                   \
    X(VNE_COM_BAD_INFOHEADER, 154, "extra header words inconsistent or short")                   \
    X(VNE_COM_IDLE_NOTICE, 155, "the server's idle notice")                                      \
    X(VNE_COM_CRYPTO_CONFIG, 156, "cipher configuration or session switch refused")              \
    X(VNE_COM_SESSION_ACTIVE, 157, "switch-on while the session is on")                          \
    X(VNE_COM_BAD_KEY, 158, "handshake algorithm or key length mismatch")                        \
    X(VNE_COM_CRYPTO_DISABLED, 159, "enciphered data or switch-off while the session is off")    \
    X(VNE_COM_BAD_CRYPTO_BLOCK, 160, "enciphered block of the wrong size")                       \
    X(VNE_COM_CIPHER_FAIL, 161, "cipher failure on a block")                                     \
    X(VNE_COM_UNEXPECTED_ANSWER, 163, "the answer's command differs from the request's")         \
    /* the smart-card service's numbers mapped to and from PC/SC results */                      \
    X(VNE_PCSC_INVALID_HANDLE, 0x18004, "invalid handle")                                        \
    X(VNE_PCSC_NO_CONTEXT, 0x18005, "no context to work with")                                   \
    X(VNE_PCSC_RESET_CARD, 0x1800E, "the card was reset")                                        \
    X(VNE_PCSC_NO_READERS, 0x1800F, "no readers available")                                      \
    X(VNE_PCSC_READER_UNAVAILABLE, 0x18010, "reader unavailable")                                \
    X(VNE_PCSC_NOT_READY, 0x18011, "not ready: the remote server is not connected")              \
    X(VNE_PCSC_USB_NOT_ENABLED, 0x18012, "the USB service is not enabled")                       \
    X(VNE_PCSC_USB_NO_CARD, 0x18013, "no USB token has that card handle")                        \
    X(VNE_PCSC_USB_ATTRIB, 0x18014, "attribute not implemented by the USB back-end")             \
    X(VNE_PCSC_INVALID_VALUE, 0x18015, "invalid value")                                          \
    X(VNE_PCSC_NO_SMARTCARD, 0x18016, "no card in the reader")                                   \
    X(VNE_PCSC_UNPOWERED_CARD, 0x18017, "the card is not powered")                               \
    X(VNE_PCSC_REMOVED_CARD, 0x18018, "the card was removed")                                    \
    X(VNE_PCSC_NOT_TRANSACTED, 0x18019, "the exchange with the card failed")                     \
    X(VNE_PCSC_INTERNAL_ERROR, 0x1801A, "internal error of the PC/SC service")                   \
    X(VNE_PCSC_CONTEXT_LOST, 0x1801B, "the remote server's context was lost with the connection") \
    X(VNE_PCSC_TIMEOUT, 0x1801C, "the wait for a reader state change ran out")                   \
    X(VNE_PCSC_CANCELLED, 0x1801D, "the wait for a reader state change was cancelled")

enum : int {
#define VN_RESULT_ENUM(name, number, text) name = number,
    VN_RESULT_CODES(VN_RESULT_ENUM)
#undef VN_RESULT_ENUM
};

// One listed code.
struct TVarnoResultInfo {
    int Code;
    const char *Name;
    const char *Text;
};

inline constexpr TVarnoResultInfo VNResultCodes[] = {
#define VN_RESULT_INFO(name, number, text) {number, #name, text},
    VN_RESULT_CODES(VN_RESULT_INFO)
#undef VN_RESULT_INFO
};

// True when no number is listed twice.
constexpr bool VNResultCodesAreUnique()
{
    constexpr size_t n = sizeof(VNResultCodes) / sizeof(VNResultCodes[0]);
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++)
            if (VNResultCodes[i].Code == VNResultCodes[j].Code)
                return false;
    return true;
}
static_assert(VNResultCodesAreUnique(), "a result number has two names: list each number once");

// The listed entry of a code, or null when the number is not listed.
inline const TVarnoResultInfo *VNErrorInfo(VNError Code)
{
    for (const TVarnoResultInfo &r : VNResultCodes)
        if (r.Code == Code)
            return &r;
    return nullptr;
}

// The text of a code; "Unknown error" when the number is not listed.
inline const char *VNErrorText(VNError Code)
{
    const TVarnoResultInfo *r = VNErrorInfo(Code);
    return r ? r->Text : "Unknown error";
}
