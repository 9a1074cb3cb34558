#pragma once
// The FPCSC command messages that carry PC/SC operations between a client and the CCID
// server: command codes, request and answer payloads, their length rules, and the 53-byte
// reader-state record as it travels. All integers are unsigned 32-bit little-endian; fields
// follow each other without padding. Parsers read through the bounded byte cursor
// (TVarnoByteCursor), which never looks past the received bytes; builders write through a
// writer that never passes its room.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "TVarnoByteCursor.h"
#include "TVarnoDefs.h"
#include "TVarnoMemory.h"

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

// SCARD_READERSTATE_32BITS as it travels (53 packed bytes: five words, then the ATR);
// szReader is the reader reference, the byte sum of the reader's presented name.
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

// ---------------------------------------------------------------------------------------
// Fixed parts. Each message starts with a run of words described by one of these records,
// in wire order; the record's size is the fixed length of the message and each field's
// offset is its offset on the wire (checked below). What follows the fixed part, if
// anything, is named in the comment.

struct FPCSC_MsgWord {              // requests 1, 2, 3, 7; answers 1, 5
    uint32_t Value;
};
struct FPCSC_ReqConnectFixed {      // request 4; then the reader name (at least one byte)
    uint32_t hContext;
    uint32_t dwShareMode;
    uint32_t dwPreferredProtocols;
};
struct FPCSC_ReqReconnect {         // request 5
    uint32_t hCard;
    uint32_t dwShareMode;
    uint32_t dwPreferredProtocols;
    uint32_t dwInitialization;
};
struct FPCSC_ReqCardDisposition {   // requests 6 and 8
    uint32_t hCard;
    uint32_t dwDisposition;
};
struct FPCSC_ReqGetStatusChangeFixed {  // request 10; then exactly cReaders records
    uint32_t hContext;
    uint32_t dwTimeout;
    uint32_t cReaders;
};
struct FPCSC_ReqTransmitFixed {     // request 12; then at least cbSendLength APDU bytes
    uint32_t hCard;
    FPCSC_IORequest SendPci;
    uint32_t cbSendLength;
    FPCSC_IORequest RecvPci;
    uint32_t cbRecvLength;          // as the client sent it
};
struct FPCSC_ReqListReadersFixed {  // request 14; then the group text (at least one byte)
    uint32_t hContext;
    uint32_t cchReaders;
};
struct FPCSC_ReqGetAttrib {         // request 17
    uint32_t hCard;
    uint32_t dwAttrId;
    uint32_t cbAttrLen;
};
struct FPCSC_AnsConnect {           // answer 4
    uint32_t hCard;
    uint32_t dwActiveProtocol;
};
struct FPCSC_AnsTransmitFixed {     // answer 12; then exactly cbRecvLength bytes
    FPCSC_IORequest RecvPci;
    uint32_t cbRecvLength;
};
struct FPCSC_AnsLenDataFixed {      // answers 14 and 17; then exactly Len bytes
    uint32_t Len;
};

enum : uint32_t {
    FPCSC_LEN_WORD = sizeof(FPCSC_MsgWord),
    FPCSC_LEN_REQ_CONNECT = sizeof(FPCSC_ReqConnectFixed),
    FPCSC_LEN_REQ_RECONNECT = sizeof(FPCSC_ReqReconnect),
    FPCSC_LEN_REQ_DISPOSITION = sizeof(FPCSC_ReqCardDisposition),
    FPCSC_LEN_REQ_STATUSCHANGE = sizeof(FPCSC_ReqGetStatusChangeFixed),
    FPCSC_LEN_REQ_TRANSMIT = sizeof(FPCSC_ReqTransmitFixed),
    FPCSC_LEN_REQ_LISTREADERS = sizeof(FPCSC_ReqListReadersFixed),
    FPCSC_LEN_REQ_GETATTRIB = sizeof(FPCSC_ReqGetAttrib),
    FPCSC_LEN_ANS_CONNECT = sizeof(FPCSC_AnsConnect),
    FPCSC_LEN_ANS_TRANSMIT = sizeof(FPCSC_AnsTransmitFixed),
    FPCSC_LEN_ANS_LENDATA = sizeof(FPCSC_AnsLenDataFixed),
};

// The length rule of each request code: what follows the fixed part.
enum FPCSC_LengthRule : uint8_t {
    FPCSC_RULE_NOT_SERVED,          // the server does not execute the code (9 or 10)
    FPCSC_RULE_EXACT,               // nothing
    FPCSC_RULE_TEXT,                // at least one byte of text
    FPCSC_RULE_RECORDS,             // exactly cReaders reader-state records
    FPCSC_RULE_APDU,                // at least cbSendLength bytes
};
struct FPCSC_RequestLayout {
    FPCSC_LengthRule Rule;
    uint32_t LenFixed;
};
// The layout of a request code 1-18; NOT_SERVED for any other value.
FPCSC_RequestLayout FPCSC_RequestLayoutOf(uint32_t Comando);
// 0 when a request of this code and length keeps its length rule, else 36
// (VNE_INVALID_MSG_LEN); codes the server does not execute pass any length. A GetStatusChange
// with more records than served passes here and is refused by its parser.
[[nodiscard]] VNError FPCSC_CheckRequestLength(uint32_t Comando, const uint8_t *Data, size_t Len);

// Room a message is written into. With Data null nothing is written: Length counts what
// would be (the measuring pass of FPCSC_BuildInto).
struct FPCSC_Span {
    uint8_t *Data;
    size_t Room;
    size_t Length;
    bool Overflow;
};

// Writes a message: appends to a byte vector, or fills a span without passing its room.
class FPCSC_Writer {
public:
    FPCSC_Writer(std::vector<uint8_t> &Out) : m_vec(&Out), m_span(nullptr) {}
    FPCSC_Writer(FPCSC_Span &Out) : m_vec(nullptr), m_span(&Out) {}
    void LE32(uint32_t Value);
    void Bytes(const void *Data, size_t Count);  // null Data writes nothing
    template <class T>
    void Fixed(const T &Rec)
    {
        static_assert(sizeof(T) % 4 == 0, "a fixed part is made of words");
        uint32_t w[sizeof(T) / 4];
        std::memcpy(w, &Rec, sizeof(T));
        for (uint32_t x : w)
            LE32(x);
    }

private:
    std::vector<uint8_t> *m_vec;
    FPCSC_Span *m_span;
};

// Builds a message at the end of Out in one allocation: Build(FPCSC_Writer) runs once to
// measure and once to write. 0, or 11 when the room cannot be had.
template <class Build>
[[nodiscard]] VNError FPCSC_BuildInto(TVarnoMemory *Out, Build build)
{
    FPCSC_Span measure{nullptr, 0, 0, false};
    build(FPCSC_Writer(measure));
    uint32_t at = Out->LenFileData;
    if (measure.Length > 0xFFFFFFFFu - at || !Out->Alloc((uint32_t)measure.Length))
        return VNE_ALLOC_FAIL;
    FPCSC_Span room{Out->FileData + at, measure.Length, 0, false};
    build(FPCSC_Writer(room));
    return VNE_OK;
}

// One record from / to exactly FPCSC_LEN_READERSTATE32 bytes.
void FPCSC_ReaderStateDecode(const uint8_t *Src, FPCSC_ReaderState32 *Rec);
void FPCSC_ReaderStateEncode(const FPCSC_ReaderState32 &Rec, uint8_t *Dst);
bool FPCSC_ReaderStateRead(TVarnoByteCursor &Cur, FPCSC_ReaderState32 *Rec);
void FPCSC_ReaderStateWrite(FPCSC_Writer W, const FPCSC_ReaderState32 &Rec);

// ---------------------------------------------------------------------------------------
// Requests. Each parser checks the code's length rule first and answers 36
// (VNE_INVALID_MSG_LEN) when it is broken; texts and APDU bytes are the request's closing
// bytes. Pointers in a parsed request point into the parsed payload.

struct FPCSC_ReqConnect : FPCSC_ReqConnectFixed {
    std::string szReader;
};
struct FPCSC_ReqGetStatusChange : FPCSC_ReqGetStatusChangeFixed {
    std::vector<FPCSC_ReaderState32> ReaderStates;
};
struct FPCSC_ReqTransmit : FPCSC_ReqTransmitFixed {
    const uint8_t *pbSendBuffer;    // cbSendLength bytes
};
struct FPCSC_ReqListReaders : FPCSC_ReqListReadersFixed {
    std::string mszGroups;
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
void FPCSC_BuildReqU32(FPCSC_Writer Out, uint32_t Value);
void FPCSC_BuildReqConnect(FPCSC_Writer Out, uint32_t hContext, uint32_t dwShareMode,
                           uint32_t dwPreferredProtocols, const char *szReader);
void FPCSC_BuildReqReconnect(FPCSC_Writer Out, uint32_t hCard, uint32_t dwShareMode,
                             uint32_t dwPreferredProtocols, uint32_t dwInitialization);
void FPCSC_BuildReqCardDisposition(FPCSC_Writer Out, uint32_t hCard, uint32_t dwDisposition);
void FPCSC_BuildReqGetStatusChange(FPCSC_Writer Out, uint32_t hContext, uint32_t dwTimeout,
                                   const FPCSC_ReaderState32 *States, const char *const *ReaderNames,
                                   uint32_t cReaders);
void FPCSC_BuildReqTransmit(FPCSC_Writer Out, uint32_t hCard, const FPCSC_IORequest &SendPci,
                            const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                            const FPCSC_IORequest &RecvPci, uint32_t cbRecvLength);
void FPCSC_BuildReqListReaders(FPCSC_Writer Out, uint32_t hContext, uint32_t cchReaders,
                               const char *mszGroups);
void FPCSC_BuildReqGetAttrib(FPCSC_Writer Out, uint32_t hCard, uint32_t dwAttrId, uint32_t cbAttrLen);

// ---------------------------------------------------------------------------------------
// Answers (payload of a result 0).

// Server side.
inline void FPCSC_BuildAnsU32(FPCSC_Writer Out, uint32_t Value)  // codes 1, 5
{
    FPCSC_BuildReqU32(Out, Value);
}
void FPCSC_BuildAnsConnect(FPCSC_Writer Out, uint32_t hCard, uint32_t dwActiveProtocol);
void FPCSC_BuildAnsReaderStates(FPCSC_Writer Out, const FPCSC_ReaderState32 *States, uint32_t cReaders);
void FPCSC_BuildAnsTransmit(FPCSC_Writer Out, const FPCSC_IORequest &RecvPci, const uint8_t *pbRecvBuffer,
                            uint32_t cbRecvLength);
// ListReaders and GetAttrib: the length word followed by that many bytes.
void FPCSC_BuildAnsLenData(FPCSC_Writer Out, const uint8_t *Data, uint32_t LenData);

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
