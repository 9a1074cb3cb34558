// FPCSC command messages: names, reader references, reader-state records, the length rule
// of each request, and the request and answer builders and parsers.
#include "TVarnoPCSCMessages.h"

#include <cstddef>
#include <cstring>

// The wire layout of every fixed part, checked where a peer would notice a change.
static_assert(sizeof(FPCSC_IORequest) == 8, "SCARD_IO_REQUEST is two words");
static_assert(offsetof(FPCSC_ReaderState32, rgbAtr) == 20 && offsetof(FPCSC_ReaderState32, cbAtr) == 16,
              "a reader-state record is five words, then the ATR");
static_assert(offsetof(FPCSC_ReaderState32, rgbAtr) + FPCSC_LEN_ATR == FPCSC_LEN_READERSTATE32,
              "a wire reader-state record is 53 bytes");
static_assert(FPCSC_LEN_WORD == 4, "one word");
static_assert(FPCSC_LEN_REQ_CONNECT == 12 && offsetof(FPCSC_ReqConnectFixed, dwPreferredProtocols) == 8,
              "Connect: hContext, dwShareMode, dwPreferredProtocols, name");
static_assert(FPCSC_LEN_REQ_RECONNECT == 16 && offsetof(FPCSC_ReqReconnect, dwInitialization) == 12,
              "Reconnect: hCard, dwShareMode, dwPreferredProtocols, dwInitialization");
static_assert(FPCSC_LEN_REQ_DISPOSITION == 8 && offsetof(FPCSC_ReqCardDisposition, dwDisposition) == 4,
              "Disconnect, EndTransaction: hCard, dwDisposition");
static_assert(FPCSC_LEN_REQ_STATUSCHANGE == 12 && offsetof(FPCSC_ReqGetStatusChangeFixed, cReaders) == 8,
              "GetStatusChange: hContext, dwTimeout, cReaders, records");
static_assert(FPCSC_LEN_REQ_TRANSMIT == 28 && offsetof(FPCSC_ReqTransmitFixed, SendPci) == 4 &&
                  offsetof(FPCSC_ReqTransmitFixed, cbSendLength) == 12 &&
                  offsetof(FPCSC_ReqTransmitFixed, RecvPci) == 16 &&
                  offsetof(FPCSC_ReqTransmitFixed, cbRecvLength) == 24,
              "Transmit: hCard, SendPci, cbSendLength, RecvPci, cbRecvLength, APDU");
static_assert(FPCSC_LEN_REQ_LISTREADERS == 8 && offsetof(FPCSC_ReqListReadersFixed, cchReaders) == 4,
              "ListReaders: hContext, cchReaders, groups");
static_assert(FPCSC_LEN_REQ_GETATTRIB == 12 && offsetof(FPCSC_ReqGetAttrib, cbAttrLen) == 8,
              "GetAttrib: hCard, dwAttrId, cbAttrLen");
static_assert(FPCSC_LEN_ANS_CONNECT == 8 && FPCSC_LEN_ANS_TRANSMIT == 12 && FPCSC_LEN_ANS_LENDATA == 4 &&
                  offsetof(FPCSC_AnsTransmitFixed, cbRecvLength) == 8,
              "answers: Connect two words, Transmit RecvPci and length, length-prefixed data");

const char *FPCSC_FunctionName(uint32_t Comando)
{
    static const char *const Names[] = {
        "FPCSC_SCardEstablishContext", "FPCSC_SCardReleaseContext", "FPCSC_SCardIsValidContext",
        "FPCSC_SCardConnect", "FPCSC_SCardReconnect", "FPCSC_SCardDisconnect",
        "FPCSC_SCardBeginTransaction", "FPCSC_SCardEndTransaction", "FPCSC_SCardStatus",
        "FPCSC_SCardGetStatusChange", "FPCSC_SCardControl", "FPCSC_SCardTransmit",
        "FPCSC_SCardListReaderGroups", "FPCSC_SCardListReaders", "FPCSC_SCardFreeMemory",
        "FPCSC_SCardCancel", "FPCSC_SCardGetAttrib", "FPCSC_SCardSetAttrib",
    };
    if (Comando >= 1 && Comando <= 18)
        return Names[Comando - 1];
    return "FPCSC_Unknow";
}

uint32_t FPCSC_ReaderReference(const void *Name, size_t LenName)
{
    uint32_t sum = 0;
    const uint8_t *p = (const uint8_t *)Name;
    if (p == nullptr)
        return 0;
    for (size_t i = 0; i < LenName; i++)
        sum += p[i];
    return sum;
}

uint32_t FPCSC_ReaderReference(const char *Name)
{
    if (Name == nullptr)
        return 0;
    return FPCSC_ReaderReference(Name, std::strlen(Name));
}

// ---------------------------------------------------------------------------------------
// Length rules

FPCSC_RequestLayout FPCSC_RequestLayoutOf(uint32_t Comando)
{
    switch (Comando) {
    case FPCSC_SCardEstablishContext:
    case FPCSC_SCardReleaseContext:
    case FPCSC_SCardIsValidContext:
    case FPCSC_SCardBeginTransaction: return {FPCSC_RULE_EXACT, FPCSC_LEN_WORD};
    case FPCSC_SCardConnect: return {FPCSC_RULE_TEXT, FPCSC_LEN_REQ_CONNECT};
    case FPCSC_SCardReconnect: return {FPCSC_RULE_EXACT, FPCSC_LEN_REQ_RECONNECT};
    case FPCSC_SCardDisconnect:
    case FPCSC_SCardEndTransaction: return {FPCSC_RULE_EXACT, FPCSC_LEN_REQ_DISPOSITION};
    case FPCSC_SCardGetStatusChange: return {FPCSC_RULE_RECORDS, FPCSC_LEN_REQ_STATUSCHANGE};
    case FPCSC_SCardTransmit: return {FPCSC_RULE_APDU, FPCSC_LEN_REQ_TRANSMIT};
    case FPCSC_SCardListReaders: return {FPCSC_RULE_TEXT, FPCSC_LEN_REQ_LISTREADERS};
    case FPCSC_SCardGetAttrib: return {FPCSC_RULE_EXACT, FPCSC_LEN_REQ_GETATTRIB};
    default: return {FPCSC_RULE_NOT_SERVED, 0};
    }
}

VNError FPCSC_CheckRequestLength(uint32_t Comando, const uint8_t *Data, size_t Len)
{
    FPCSC_RequestLayout l = FPCSC_RequestLayoutOf(Comando);
    if (l.Rule == FPCSC_RULE_NOT_SERVED)
        return VNE_OK;
    if (Len < l.LenFixed || (Data == nullptr && Len != 0))
        return VNE_INVALID_MSG_LEN;
    size_t rest = Len - l.LenFixed;
    bool ok = false;
    switch (l.Rule) {
    case FPCSC_RULE_EXACT: ok = rest == 0; break;
    case FPCSC_RULE_TEXT: ok = rest >= 1; break;
    case FPCSC_RULE_RECORDS: {
        FPCSC_ReqGetStatusChangeFixed f{};
        // 64-bit product: no count can wrap into a matching length.
        ok = TVarnoByteCursor(Data, Len).LE32Words(&f) &&
             (uint64_t)rest == (uint64_t)f.cReaders * FPCSC_LEN_READERSTATE32;
        break;
    }
    case FPCSC_RULE_APDU: {
        FPCSC_ReqTransmitFixed f{};
        ok = TVarnoByteCursor(Data, Len).LE32Words(&f) && (uint64_t)f.cbSendLength <= (uint64_t)rest;
        break;
    }
    default: break;
    }
    return ok ? VNE_OK : VNE_INVALID_MSG_LEN;
}

// ---------------------------------------------------------------------------------------
// Writer

void FPCSC_Writer::LE32(uint32_t Value)
{
    uint8_t b[4];
    VNPutLE32(b, Value);
    Bytes(b, 4);
}

void FPCSC_Writer::Bytes(const void *Data, size_t Count)
{
    if (Data == nullptr || Count == 0)
        return;
    const uint8_t *p = (const uint8_t *)Data;
    if (m_vec != nullptr) {
        m_vec->insert(m_vec->end(), p, p + Count);
        return;
    }
    FPCSC_Span &s = *m_span;
    if (s.Data != nullptr) {
        if (s.Overflow || Count > s.Room - s.Length) {
            s.Overflow = true;
            return;
        }
        std::memcpy(s.Data + s.Length, p, Count);
    }
    s.Length += Count;
}

// ---------------------------------------------------------------------------------------
// Reader-state records

bool FPCSC_ReaderStateRead(TVarnoByteCursor &Cur, FPCSC_ReaderState32 *Rec)
{
    uint32_t *words[] = {&Rec->szReader, &Rec->pvUserData, &Rec->dwCurrentState, &Rec->dwEventState, &Rec->cbAtr};
    for (uint32_t *w : words)
        Cur.LE32(w);
    const uint8_t *atr = Cur.Take(FPCSC_LEN_ATR);
    if (atr != nullptr)
        std::memcpy(Rec->rgbAtr, atr, FPCSC_LEN_ATR);
    return Cur.Ok();
}

void FPCSC_ReaderStateWrite(FPCSC_Writer W, const FPCSC_ReaderState32 &Rec)
{
    for (uint32_t w : {Rec.szReader, Rec.pvUserData, Rec.dwCurrentState, Rec.dwEventState, Rec.cbAtr})
        W.LE32(w);
    W.Bytes(Rec.rgbAtr, FPCSC_LEN_ATR);
}

void FPCSC_ReaderStateDecode(const uint8_t *Src, FPCSC_ReaderState32 *Rec)
{
    TVarnoByteCursor cur(Src, FPCSC_LEN_READERSTATE32);
    FPCSC_ReaderStateRead(cur, Rec);
}

void FPCSC_ReaderStateEncode(const FPCSC_ReaderState32 &Rec, uint8_t *Dst)
{
    FPCSC_Span s{Dst, FPCSC_LEN_READERSTATE32, 0, false};
    FPCSC_ReaderStateWrite(s, Rec);
}

// ---------------------------------------------------------------------------------------
// Requests

// The length rule of the code, then the fixed part through a cursor left on what follows.
template <class T>
static VNError ReadFixed(uint32_t Comando, const uint8_t *Data, size_t Len, T *Rec, TVarnoByteCursor *Cur)
{
    if (FPCSC_CheckRequestLength(Comando, Data, Len) != VNE_OK)
        return VNE_INVALID_MSG_LEN;
    *Cur = TVarnoByteCursor(Data, Len);
    return Cur->LE32Words(Rec) ? VNE_OK : VNE_INVALID_MSG_LEN;
}

// The closing text of a request; it ends at its first NUL, as the receiver's terminator
// would make it.
static std::string RestText(TVarnoByteCursor &Cur)
{
    size_t n = Cur.Left();
    const char *p = (const char *)Cur.Take(n);
    return p ? std::string(p, strnlen(p, n)) : std::string();
}

VNError FPCSC_ParseReqU32(const uint8_t *Data, size_t Len, uint32_t *Value)
{
    TVarnoByteCursor cur(nullptr, 0);
    FPCSC_MsgWord w;
    VNError r = ReadFixed(FPCSC_SCardReleaseContext, Data, Len, &w, &cur);
    if (r == VNE_OK)
        *Value = w.Value;
    return r;
}

VNError FPCSC_ParseReqConnect(const uint8_t *Data, size_t Len, FPCSC_ReqConnect *Req)
{
    TVarnoByteCursor cur(nullptr, 0);
    VNError r = ReadFixed(FPCSC_SCardConnect, Data, Len, static_cast<FPCSC_ReqConnectFixed *>(Req), &cur);
    if (r == VNE_OK)
        Req->szReader = RestText(cur);
    return r;
}

VNError FPCSC_ParseReqReconnect(const uint8_t *Data, size_t Len, FPCSC_ReqReconnect *Req)
{
    TVarnoByteCursor cur(nullptr, 0);
    return ReadFixed(FPCSC_SCardReconnect, Data, Len, Req, &cur);
}

VNError FPCSC_ParseReqCardDisposition(const uint8_t *Data, size_t Len, FPCSC_ReqCardDisposition *Req)
{
    TVarnoByteCursor cur(nullptr, 0);
    return ReadFixed(FPCSC_SCardDisconnect, Data, Len, Req, &cur);
}

VNError FPCSC_ParseReqGetStatusChange(const uint8_t *Data, size_t Len, FPCSC_ReqGetStatusChange *Req)
{
    Req->ReaderStates.clear();
    TVarnoByteCursor cur(nullptr, 0);
    VNError r =
        ReadFixed(FPCSC_SCardGetStatusChange, Data, Len, static_cast<FPCSC_ReqGetStatusChangeFixed *>(Req), &cur);
    if (r == VNE_INVALID_MSG_LEN && Len >= FPCSC_LEN_REQ_STATUSCHANGE && Data != nullptr)
        TVarnoByteCursor(Data, Len).LE32Words(static_cast<FPCSC_ReqGetStatusChangeFixed *>(Req));  // for the log line
    if (r != VNE_OK)
        return r;
    if (Req->cReaders > FPCSC_MAX_READERSTATES)
        return VNE_PCSC_INVALID_VALUE;
    Req->ReaderStates.resize(Req->cReaders);
    for (FPCSC_ReaderState32 &rec : Req->ReaderStates)
        FPCSC_ReaderStateRead(cur, &rec);
    return VNE_OK;
}

VNError FPCSC_ParseReqTransmit(const uint8_t *Data, size_t Len, FPCSC_ReqTransmit *Req)
{
    TVarnoByteCursor cur(nullptr, 0);
    VNError r = ReadFixed(FPCSC_SCardTransmit, Data, Len, static_cast<FPCSC_ReqTransmitFixed *>(Req), &cur);
    if (r == VNE_OK)
        Req->pbSendBuffer = cur.Take(Req->cbSendLength);
    return r;
}

VNError FPCSC_ParseReqListReaders(const uint8_t *Data, size_t Len, FPCSC_ReqListReaders *Req)
{
    TVarnoByteCursor cur(nullptr, 0);
    VNError r = ReadFixed(FPCSC_SCardListReaders, Data, Len, static_cast<FPCSC_ReqListReadersFixed *>(Req), &cur);
    if (r == VNE_OK)
        Req->mszGroups = RestText(cur);
    return r;
}

VNError FPCSC_ParseReqGetAttrib(const uint8_t *Data, size_t Len, FPCSC_ReqGetAttrib *Req)
{
    TVarnoByteCursor cur(nullptr, 0);
    return ReadFixed(FPCSC_SCardGetAttrib, Data, Len, Req, &cur);
}

void FPCSC_BuildReqU32(FPCSC_Writer Out, uint32_t Value)
{
    Out.Fixed(FPCSC_MsgWord{Value});
}

static void PutText(FPCSC_Writer &Out, const char *Text)
{
    if (Text != nullptr)
        Out.Bytes(Text, std::strlen(Text));
}

void FPCSC_BuildReqConnect(FPCSC_Writer Out, uint32_t hContext, uint32_t dwShareMode,
                           uint32_t dwPreferredProtocols, const char *szReader)
{
    Out.Fixed(FPCSC_ReqConnectFixed{hContext, dwShareMode, dwPreferredProtocols});
    PutText(Out, szReader);
}

void FPCSC_BuildReqReconnect(FPCSC_Writer Out, uint32_t hCard, uint32_t dwShareMode,
                             uint32_t dwPreferredProtocols, uint32_t dwInitialization)
{
    Out.Fixed(FPCSC_ReqReconnect{hCard, dwShareMode, dwPreferredProtocols, dwInitialization});
}

void FPCSC_BuildReqCardDisposition(FPCSC_Writer Out, uint32_t hCard, uint32_t dwDisposition)
{
    Out.Fixed(FPCSC_ReqCardDisposition{hCard, dwDisposition});
}

void FPCSC_BuildReqGetStatusChange(FPCSC_Writer Out, uint32_t hContext, uint32_t dwTimeout,
                                   const FPCSC_ReaderState32 *States, const char *const *ReaderNames,
                                   uint32_t cReaders)
{
    Out.Fixed(FPCSC_ReqGetStatusChangeFixed{hContext, dwTimeout, cReaders});
    for (uint32_t i = 0; i < cReaders && States != nullptr; i++) {
        FPCSC_ReaderState32 rec = States[i];
        rec.szReader = ReaderNames != nullptr ? FPCSC_ReaderReference(ReaderNames[i]) : 0;
        if (rec.cbAtr > FPCSC_LEN_ATR)
            rec.cbAtr = FPCSC_LEN_ATR;
        FPCSC_ReaderStateWrite(Out, rec);
    }
}

void FPCSC_BuildReqTransmit(FPCSC_Writer Out, uint32_t hCard, const FPCSC_IORequest &SendPci,
                            const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                            const FPCSC_IORequest &RecvPci, uint32_t cbRecvLength)
{
    uint32_t len = pbSendBuffer != nullptr ? cbSendLength : 0;
    Out.Fixed(FPCSC_ReqTransmitFixed{hCard, SendPci, len, RecvPci, cbRecvLength});
    Out.Bytes(pbSendBuffer, len);
}

void FPCSC_BuildReqListReaders(FPCSC_Writer Out, uint32_t hContext, uint32_t cchReaders, const char *mszGroups)
{
    Out.Fixed(FPCSC_ReqListReadersFixed{hContext, cchReaders});
    PutText(Out, (mszGroups != nullptr && mszGroups[0] != 0) ? mszGroups : "SCard$AllReaders");
}

void FPCSC_BuildReqGetAttrib(FPCSC_Writer Out, uint32_t hCard, uint32_t dwAttrId, uint32_t cbAttrLen)
{
    Out.Fixed(FPCSC_ReqGetAttrib{hCard, dwAttrId, cbAttrLen});
}

// ---------------------------------------------------------------------------------------
// Answers

void FPCSC_BuildAnsConnect(FPCSC_Writer Out, uint32_t hCard, uint32_t dwActiveProtocol)
{
    Out.Fixed(FPCSC_AnsConnect{hCard, dwActiveProtocol});
}

void FPCSC_BuildAnsReaderStates(FPCSC_Writer Out, const FPCSC_ReaderState32 *States, uint32_t cReaders)
{
    for (uint32_t i = 0; i < cReaders; i++)
        FPCSC_ReaderStateWrite(Out, States[i]);
}

void FPCSC_BuildAnsTransmit(FPCSC_Writer Out, const FPCSC_IORequest &RecvPci, const uint8_t *pbRecvBuffer,
                            uint32_t cbRecvLength)
{
    Out.Fixed(RecvPci);
    FPCSC_BuildAnsLenData(Out, pbRecvBuffer, cbRecvLength);
}

void FPCSC_BuildAnsLenData(FPCSC_Writer Out, const uint8_t *Data, uint32_t LenData)
{
    if (Data == nullptr)
        LenData = 0;
    Out.Fixed(FPCSC_AnsLenDataFixed{LenData});
    Out.Bytes(Data, LenData);
}

// An answer that is exactly one fixed part.
template <class T>
static VNError ParseExact(const uint8_t *Data, size_t Len, T *Rec)
{
    TVarnoByteCursor cur(Data, Len);
    if (Len != sizeof(T) || !cur.LE32Words(Rec))
        return VNE_INVALID_MSG_LEN;
    return VNE_OK;
}

VNError FPCSC_ParseAnsU32(const uint8_t *Data, size_t Len, uint32_t *Value)
{
    FPCSC_MsgWord w;
    VNError r = ParseExact(Data, Len, &w);
    if (r == VNE_OK)
        *Value = w.Value;
    return r;
}

VNError FPCSC_ParseAnsConnect(const uint8_t *Data, size_t Len, uint32_t *hCard, uint32_t *dwActiveProtocol)
{
    FPCSC_AnsConnect a;
    VNError r = ParseExact(Data, Len, &a);
    if (r == VNE_OK) {
        *hCard = a.hCard;
        *dwActiveProtocol = a.dwActiveProtocol;
    }
    return r;
}

VNError FPCSC_ParseAnsReaderStates(const uint8_t *Data, size_t Len, uint32_t cReaders,
                                   std::vector<FPCSC_ReaderState32> *States)
{
    States->clear();
    if ((uint64_t)Len != (uint64_t)cReaders * FPCSC_LEN_READERSTATE32 || (Len != 0 && Data == nullptr))
        return VNE_INVALID_MSG_LEN;
    TVarnoByteCursor cur(Data, Len);
    States->resize(cReaders);
    for (FPCSC_ReaderState32 &rec : *States)
        FPCSC_ReaderStateRead(cur, &rec);
    return VNE_OK;
}

// The length word and exactly that many bytes to the end.
static VNError ReadLenData(TVarnoByteCursor &Cur, const uint8_t **Value, uint32_t *LenValue)
{
    FPCSC_AnsLenDataFixed f;
    if (!Cur.LE32Words(&f) || (uint64_t)Cur.Left() != (uint64_t)f.Len)
        return VNE_INVALID_MSG_LEN;
    *LenValue = f.Len;
    *Value = Cur.Take(f.Len);
    return VNE_OK;
}

VNError FPCSC_ParseAnsLenData(const uint8_t *Data, size_t Len, const uint8_t **Value, uint32_t *LenValue)
{
    TVarnoByteCursor cur(Data, Len);
    return ReadLenData(cur, Value, LenValue);
}

VNError FPCSC_ParseAnsTransmit(const uint8_t *Data, size_t Len, FPCSC_IORequest *RecvPci,
                               const uint8_t **pbRecvBuffer, uint32_t *cbRecvLength)
{
    TVarnoByteCursor cur(Data, Len);
    FPCSC_IORequest pci;
    if (!cur.LE32Words(&pci))
        return VNE_INVALID_MSG_LEN;
    VNError r = ReadLenData(cur, pbRecvBuffer, cbRecvLength);
    if (r == VNE_OK)
        *RecvPci = pci;
    return r;
}

VNError FPCSC_ParseAnsEmpty(const uint8_t *, size_t Len)
{
    return Len == 0 ? VNE_OK : VNE_INVALID_MSG_LEN;
}
