#pragma once
// The FPCSC command messages that carry PC/SC operations between a client and the CCID
// server: command codes, request and answer payloads, their length rules, and the 53-byte
// reader-state record as it travels. All integers are unsigned 32-bit little-endian; fields
// follow each other without padding. Parsers read from a byte range and never look past it;
// builders append to a byte vector.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "TVarnoDefs.h"
#include "TVarnoByteOrder.h"

// Command codes: the position of the operation in the PC/SC interface, counted from 1.
enum : uint16_t {
    FPCSC_SCardEstablishContext = 1,
    FPCSC_SCardReleaseContext = 2,
    FPCSC_SCardIsValidContext = 3,
    FPCSC_SCardConnect = 4,
    FPCSC_SCardReconnect = 5,
    FPCSC_SCardDisconnect = 6,
    FPCSC_SCardBeginTransaction = 7,
    FPCSC_SCardEndTransaction = 8,
    FPCSC_SCardStatus = 9,
    FPCSC_SCardGetStatusChange = 10,
    FPCSC_SCardControl = 11,
    FPCSC_SCardTransmit = 12,
    FPCSC_SCardListReaderGroups = 13,
    FPCSC_SCardListReaders = 14,
    FPCSC_SCardFreeMemory = 15,
    FPCSC_SCardCancel = 16,
    FPCSC_SCardGetAttrib = 17,
    FPCSC_SCardSetAttrib = 18,
};

// The name of a command for log lines; "FPCSC_Unknow" for any other value.
const char *FPCSC_FunctionName(uint32_t Comando);

enum : uint32_t {
    FPCSC_LEN_READERSTATE32 = 53,   // one reader-state record on the wire
    FPCSC_LEN_ATR = 33,             // ATR bytes of a record
    FPCSC_LEN_PCI = 8,              // dwProtocol, cbPciLength
    // Largest number of reader states one GetStatusChange request may carry (pcsc-lite
    // serves at most 16 per call).
    FPCSC_MAX_READERSTATES = 16,
    // Largest response buffer the server provides for a Transmit (pcsc-lite's extended
    // APDU buffer, MAX_BUFFER_SIZE_EXTENDED): a larger requested size is cut to this.
    FPCSC_MAX_RECV_LENGTH = 65548,
};

// SCARD_IO_REQUEST as it travels.
struct FPCSC_IORequest {
    uint32_t dwProtocol;
    uint32_t cbPciLength;
};

// SCARD_READERSTATE_32BITS as it travels (53 packed bytes); szReader is the reader
// reference, the byte sum of the reader's presented name.
struct FPCSC_ReaderState32 {
    uint32_t szReader;
    uint32_t pvUserData;
    uint32_t dwCurrentState;
    uint32_t dwEventState;
    uint32_t cbAtr;
    uint8_t rgbAtr[FPCSC_LEN_ATR];
};

// Byte sum of a name (each byte 0-255, modulo 2^32), the reader reference of the wire.
uint32_t FPCSC_ReaderReference(const char *Name);
uint32_t FPCSC_ReaderReference(const void *Name, size_t LenName);

// One record from / to exactly FPCSC_LEN_READERSTATE32 bytes.
void FPCSC_ReaderStateDecode(const uint8_t *Src, FPCSC_ReaderState32 *Rec);
void FPCSC_ReaderStateEncode(const FPCSC_ReaderState32 &Rec, uint8_t *Dst);

// ---------------------------------------------------------------------------------------
// Requests. Each parser checks the code's length rule first and answers 36
// (VNE_INVALID_MSG_LEN) when it is broken; texts and APDU bytes are the request's closing
// bytes. Pointers in a parsed request point into the parsed payload.

struct FPCSC_ReqContext {           // codes 2, 3 (and 1 with dwScope in Value)
    uint32_t Value;
};
struct FPCSC_ReqConnect {           // code 4
    uint32_t hContext;
    uint32_t dwShareMode;
    uint32_t dwPreferredProtocols;
    std::string szReader;
};
struct FPCSC_ReqReconnect {         // code 5
    uint32_t hCard;
    uint32_t dwShareMode;
    uint32_t dwPreferredProtocols;
    uint32_t dwInitialization;
};
struct FPCSC_ReqCardDisposition {   // codes 6 and 8
    uint32_t hCard;
    uint32_t dwDisposition;
};
struct FPCSC_ReqGetStatusChange {   // code 10
    uint32_t hContext;
    uint32_t dwTimeout;
    uint32_t cReaders;
    std::vector<FPCSC_ReaderState32> ReaderStates;
};
struct FPCSC_ReqTransmit {          // code 12
    uint32_t hCard;
    FPCSC_IORequest SendPci;
    uint32_t cbSendLength;
    FPCSC_IORequest RecvPci;
    uint32_t cbRecvLength;          // as the client sent it
    const uint8_t *pbSendBuffer;    // cbSendLength bytes
};
struct FPCSC_ReqListReaders {       // code 14
    uint32_t hContext;
    uint32_t cchReaders;
    std::string mszGroups;
};
struct FPCSC_ReqGetAttrib {         // code 17
    uint32_t hCard;
    uint32_t dwAttrId;
    uint32_t cbAttrLen;
};

// Exactly four bytes: codes 1, 2, 3 and 7.
[[nodiscard]] VNError FPCSC_ParseReqU32(const uint8_t *Data, size_t Len, uint32_t *Value);
[[nodiscard]] VNError FPCSC_ParseReqConnect(const uint8_t *Data, size_t Len, FPCSC_ReqConnect *Req);
[[nodiscard]] VNError FPCSC_ParseReqReconnect(const uint8_t *Data, size_t Len, FPCSC_ReqReconnect *Req);
[[nodiscard]] VNError FPCSC_ParseReqCardDisposition(const uint8_t *Data, size_t Len, FPCSC_ReqCardDisposition *Req);
// 36 when the records after the first 12 bytes are not exactly cReaders x 53 bytes;
// VNE_PCSC_INVALID_VALUE (what pcsc-lite answers) when cReaders exceeds
// FPCSC_MAX_READERSTATES (nothing is allocated for the records then).
[[nodiscard]] VNError FPCSC_ParseReqGetStatusChange(const uint8_t *Data, size_t Len, FPCSC_ReqGetStatusChange *Req);
[[nodiscard]] VNError FPCSC_ParseReqTransmit(const uint8_t *Data, size_t Len, FPCSC_ReqTransmit *Req);
[[nodiscard]] VNError FPCSC_ParseReqListReaders(const uint8_t *Data, size_t Len, FPCSC_ReqListReaders *Req);
[[nodiscard]] VNError FPCSC_ParseReqGetAttrib(const uint8_t *Data, size_t Len, FPCSC_ReqGetAttrib *Req);

// The size of the response buffer the server provides for a Transmit request.
inline uint32_t FPCSC_TransmitRecvBufferSize(uint32_t cbRecvLength)
{
    return cbRecvLength > FPCSC_MAX_RECV_LENGTH ? (uint32_t)FPCSC_MAX_RECV_LENGTH : cbRecvLength;
}

// Request builders (client side). The GetStatusChange builder writes each record's reader
// reference from ReaderNames[i] (a null name gives 0) and at most 33 ATR bytes.
void FPCSC_BuildReqU32(std::vector<uint8_t> &Out, uint32_t Value);
void FPCSC_BuildReqConnect(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t dwShareMode,
                           uint32_t dwPreferredProtocols, const char *szReader);
void FPCSC_BuildReqReconnect(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwShareMode,
                             uint32_t dwPreferredProtocols, uint32_t dwInitialization);
void FPCSC_BuildReqCardDisposition(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwDisposition);
void FPCSC_BuildReqGetStatusChange(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t dwTimeout,
                                   const FPCSC_ReaderState32 *States, const char *const *ReaderNames,
                                   uint32_t cReaders);
void FPCSC_BuildReqTransmit(std::vector<uint8_t> &Out, uint32_t hCard, const FPCSC_IORequest &SendPci,
                            const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                            const FPCSC_IORequest &RecvPci, uint32_t cbRecvLength);
void FPCSC_BuildReqListReaders(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t cchReaders,
                               const char *mszGroups);
void FPCSC_BuildReqGetAttrib(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwAttrId, uint32_t cbAttrLen);

// ---------------------------------------------------------------------------------------
// Answers (payload of a result 0).

// Server side.
void FPCSC_BuildAnsConnect(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwActiveProtocol);
void FPCSC_BuildAnsReaderStates(std::vector<uint8_t> &Out, const FPCSC_ReaderState32 *States, uint32_t cReaders);
void FPCSC_BuildAnsTransmit(std::vector<uint8_t> &Out, const FPCSC_IORequest &RecvPci,
                            const uint8_t *pbRecvBuffer, uint32_t cbRecvLength);
// ListReaders and GetAttrib: the length word followed by that many bytes.
void FPCSC_BuildAnsLenData(std::vector<uint8_t> &Out, const uint8_t *Data, uint32_t LenData);

// Client side: each answer must have exactly the length its table gives, else 36.
[[nodiscard]] VNError FPCSC_ParseAnsU32(const uint8_t *Data, size_t Len, uint32_t *Value);  // codes 1, 5
[[nodiscard]] VNError FPCSC_ParseAnsConnect(const uint8_t *Data, size_t Len, uint32_t *hCard, uint32_t *dwActiveProtocol);
[[nodiscard]] VNError FPCSC_ParseAnsReaderStates(const uint8_t *Data, size_t Len, uint32_t cReaders,
                                   std::vector<FPCSC_ReaderState32> *States);
[[nodiscard]] VNError FPCSC_ParseAnsTransmit(const uint8_t *Data, size_t Len, FPCSC_IORequest *RecvPci,
                               const uint8_t **pbRecvBuffer, uint32_t *cbRecvLength);
[[nodiscard]] VNError FPCSC_ParseAnsLenData(const uint8_t *Data, size_t Len, const uint8_t **Value, uint32_t *LenValue);
// An answer without payload (codes 2, 3, 6, 7, 8): 36 when it has any.
[[nodiscard]] VNError FPCSC_ParseAnsEmpty(const uint8_t *Data, size_t Len);
