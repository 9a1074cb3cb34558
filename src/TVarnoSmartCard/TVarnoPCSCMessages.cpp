// FPCSC command messages: names, reader references, reader-state records, request and
// answer builders and parsers.
#include "TVarnoPCSCMessages.h"

#include <cstring>

static_assert(sizeof(uint32_t) * 5 + FPCSC_LEN_ATR == FPCSC_LEN_READERSTATE32,
              "a wire reader-state record is 53 bytes");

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

void FPCSC_ReaderStateDecode(const uint8_t *Src, FPCSC_ReaderState32 *Rec)
{
    Rec->szReader = FPCSC_GetU32(Src);
    Rec->pvUserData = FPCSC_GetU32(Src + 4);
    Rec->dwCurrentState = FPCSC_GetU32(Src + 8);
    Rec->dwEventState = FPCSC_GetU32(Src + 12);
    Rec->cbAtr = FPCSC_GetU32(Src + 16);
    std::memcpy(Rec->rgbAtr, Src + 20, FPCSC_LEN_ATR);
}

static void PutU32At(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

void FPCSC_ReaderStateEncode(const FPCSC_ReaderState32 &Rec, uint8_t *Dst)
{
    PutU32At(Dst, Rec.szReader);
    PutU32At(Dst + 4, Rec.pvUserData);
    PutU32At(Dst + 8, Rec.dwCurrentState);
    PutU32At(Dst + 12, Rec.dwEventState);
    PutU32At(Dst + 16, Rec.cbAtr);
    std::memcpy(Dst + 20, Rec.rgbAtr, FPCSC_LEN_ATR);
}

// ---------------------------------------------------------------------------------------
// Requests

VNError FPCSC_ParseReqU32(const uint8_t *Data, size_t Len, uint32_t *Value)
{
    if (Len != 4 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    *Value = FPCSC_GetU32(Data);
    return VNE_OK;
}

VNError FPCSC_ParseReqConnect(const uint8_t *Data, size_t Len, FPCSC_ReqConnect *Req)
{
    if (Len <= 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hContext = FPCSC_GetU32(Data);
    Req->dwShareMode = FPCSC_GetU32(Data + 4);
    Req->dwPreferredProtocols = FPCSC_GetU32(Data + 8);
    // The name ends at its first NUL, as the receiver's terminator would make it.
    const char *name = (const char *)(Data + 12);
    Req->szReader.assign(name, strnlen(name, Len - 12));
    return VNE_OK;
}

VNError FPCSC_ParseReqReconnect(const uint8_t *Data, size_t Len, FPCSC_ReqReconnect *Req)
{
    if (Len != 16 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = FPCSC_GetU32(Data);
    Req->dwShareMode = FPCSC_GetU32(Data + 4);
    Req->dwPreferredProtocols = FPCSC_GetU32(Data + 8);
    Req->dwInitialization = FPCSC_GetU32(Data + 12);
    return VNE_OK;
}

VNError FPCSC_ParseReqCardDisposition(const uint8_t *Data, size_t Len, FPCSC_ReqCardDisposition *Req)
{
    if (Len != 8 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = FPCSC_GetU32(Data);
    Req->dwDisposition = FPCSC_GetU32(Data + 4);
    return VNE_OK;
}

VNError FPCSC_ParseReqGetStatusChange(const uint8_t *Data, size_t Len, FPCSC_ReqGetStatusChange *Req)
{
    Req->ReaderStates.clear();
    if (Len < 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hContext = FPCSC_GetU32(Data);
    Req->dwTimeout = FPCSC_GetU32(Data + 4);
    Req->cReaders = FPCSC_GetU32(Data + 8);
    // 64-bit product: no count can wrap into a matching length.
    if ((uint64_t)(Len - 12) != (uint64_t)Req->cReaders * FPCSC_LEN_READERSTATE32)
        return VNE_INVALID_MSG_LEN;
    if (Req->cReaders > FPCSC_MAX_READERSTATES)
        return FPCSC_VNE_INVALID_VALUE;
    Req->ReaderStates.resize(Req->cReaders);
    for (uint32_t i = 0; i < Req->cReaders; i++)
        FPCSC_ReaderStateDecode(Data + 12 + (size_t)i * FPCSC_LEN_READERSTATE32, &Req->ReaderStates[i]);
    return VNE_OK;
}

VNError FPCSC_ParseReqTransmit(const uint8_t *Data, size_t Len, FPCSC_ReqTransmit *Req)
{
    if (Len < 28 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = FPCSC_GetU32(Data);
    Req->SendPci.dwProtocol = FPCSC_GetU32(Data + 4);
    Req->SendPci.cbPciLength = FPCSC_GetU32(Data + 8);
    Req->cbSendLength = FPCSC_GetU32(Data + 12);
    Req->RecvPci.dwProtocol = FPCSC_GetU32(Data + 16);
    Req->RecvPci.cbPciLength = FPCSC_GetU32(Data + 20);
    Req->cbRecvLength = FPCSC_GetU32(Data + 24);
    if ((uint64_t)Req->cbSendLength > (uint64_t)(Len - 28))
        return VNE_INVALID_MSG_LEN;
    Req->pbSendBuffer = Data + 28;
    return VNE_OK;
}

VNError FPCSC_ParseReqListReaders(const uint8_t *Data, size_t Len, FPCSC_ReqListReaders *Req)
{
    if (Len <= 8 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hContext = FPCSC_GetU32(Data);
    Req->cchReaders = FPCSC_GetU32(Data + 4);
    const char *group = (const char *)(Data + 8);
    Req->mszGroups.assign(group, strnlen(group, Len - 8));
    return VNE_OK;
}

VNError FPCSC_ParseReqGetAttrib(const uint8_t *Data, size_t Len, FPCSC_ReqGetAttrib *Req)
{
    if (Len != 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = FPCSC_GetU32(Data);
    Req->dwAttrId = FPCSC_GetU32(Data + 4);
    Req->cbAttrLen = FPCSC_GetU32(Data + 8);
    return VNE_OK;
}

void FPCSC_BuildReqU32(std::vector<uint8_t> &Out, uint32_t Value)
{
    FPCSC_PutU32(Out, Value);
}

static void PutText(std::vector<uint8_t> &Out, const char *Text)
{
    if (Text != nullptr)
        Out.insert(Out.end(), (const uint8_t *)Text, (const uint8_t *)Text + std::strlen(Text));
}

void FPCSC_BuildReqConnect(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t dwShareMode,
                           uint32_t dwPreferredProtocols, const char *szReader)
{
    FPCSC_PutU32(Out, hContext);
    FPCSC_PutU32(Out, dwShareMode);
    FPCSC_PutU32(Out, dwPreferredProtocols);
    PutText(Out, szReader);
}

void FPCSC_BuildReqReconnect(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwShareMode,
                             uint32_t dwPreferredProtocols, uint32_t dwInitialization)
{
    FPCSC_PutU32(Out, hCard);
    FPCSC_PutU32(Out, dwShareMode);
    FPCSC_PutU32(Out, dwPreferredProtocols);
    FPCSC_PutU32(Out, dwInitialization);
}

void FPCSC_BuildReqCardDisposition(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwDisposition)
{
    FPCSC_PutU32(Out, hCard);
    FPCSC_PutU32(Out, dwDisposition);
}

void FPCSC_BuildReqGetStatusChange(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t dwTimeout,
                                   const FPCSC_ReaderState32 *States, const char *const *ReaderNames,
                                   uint32_t cReaders)
{
    FPCSC_PutU32(Out, hContext);
    FPCSC_PutU32(Out, dwTimeout);
    FPCSC_PutU32(Out, cReaders);
    for (uint32_t i = 0; i < cReaders && States != nullptr; i++) {
        FPCSC_ReaderState32 rec = States[i];
        rec.szReader = ReaderNames != nullptr ? FPCSC_ReaderReference(ReaderNames[i]) : 0;
        if (rec.cbAtr > FPCSC_LEN_ATR)
            rec.cbAtr = FPCSC_LEN_ATR;
        uint8_t raw[FPCSC_LEN_READERSTATE32];
        FPCSC_ReaderStateEncode(rec, raw);
        Out.insert(Out.end(), raw, raw + FPCSC_LEN_READERSTATE32);
    }
}

void FPCSC_BuildReqTransmit(std::vector<uint8_t> &Out, uint32_t hCard, const FPCSC_IORequest &SendPci,
                            const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                            const FPCSC_IORequest &RecvPci, uint32_t cbRecvLength)
{
    FPCSC_PutU32(Out, hCard);
    FPCSC_PutU32(Out, SendPci.dwProtocol);
    FPCSC_PutU32(Out, SendPci.cbPciLength);
    FPCSC_PutU32(Out, pbSendBuffer != nullptr ? cbSendLength : 0);
    FPCSC_PutU32(Out, RecvPci.dwProtocol);
    FPCSC_PutU32(Out, RecvPci.cbPciLength);
    FPCSC_PutU32(Out, cbRecvLength);
    if (pbSendBuffer != nullptr)
        Out.insert(Out.end(), pbSendBuffer, pbSendBuffer + cbSendLength);
}

void FPCSC_BuildReqListReaders(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t cchReaders,
                               const char *mszGroups)
{
    FPCSC_PutU32(Out, hContext);
    FPCSC_PutU32(Out, cchReaders);
    PutText(Out, (mszGroups != nullptr && mszGroups[0] != 0) ? mszGroups : "SCard$AllReaders");
}

void FPCSC_BuildReqGetAttrib(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwAttrId, uint32_t cbAttrLen)
{
    FPCSC_PutU32(Out, hCard);
    FPCSC_PutU32(Out, dwAttrId);
    FPCSC_PutU32(Out, cbAttrLen);
}

// ---------------------------------------------------------------------------------------
// Answers

void FPCSC_BuildAnsConnect(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwActiveProtocol)
{
    FPCSC_PutU32(Out, hCard);
    FPCSC_PutU32(Out, dwActiveProtocol);
}

void FPCSC_BuildAnsReaderStates(std::vector<uint8_t> &Out, const FPCSC_ReaderState32 *States, uint32_t cReaders)
{
    size_t at = Out.size();
    Out.resize(at + (size_t)cReaders * FPCSC_LEN_READERSTATE32);
    for (uint32_t i = 0; i < cReaders; i++)
        FPCSC_ReaderStateEncode(States[i], Out.data() + at + (size_t)i * FPCSC_LEN_READERSTATE32);
}

void FPCSC_BuildAnsTransmit(std::vector<uint8_t> &Out, const FPCSC_IORequest &RecvPci,
                            const uint8_t *pbRecvBuffer, uint32_t cbRecvLength)
{
    FPCSC_PutU32(Out, RecvPci.dwProtocol);
    FPCSC_PutU32(Out, RecvPci.cbPciLength);
    FPCSC_BuildAnsLenData(Out, pbRecvBuffer, cbRecvLength);
}

void FPCSC_BuildAnsLenData(std::vector<uint8_t> &Out, const uint8_t *Data, uint32_t LenData)
{
    if (Data == nullptr)
        LenData = 0;
    FPCSC_PutU32(Out, LenData);
    if (LenData != 0)
        Out.insert(Out.end(), Data, Data + LenData);
}

VNError FPCSC_ParseAnsU32(const uint8_t *Data, size_t Len, uint32_t *Value)
{
    return FPCSC_ParseReqU32(Data, Len, Value);
}

VNError FPCSC_ParseAnsConnect(const uint8_t *Data, size_t Len, uint32_t *hCard, uint32_t *dwActiveProtocol)
{
    if (Len != 8 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    *hCard = FPCSC_GetU32(Data);
    *dwActiveProtocol = FPCSC_GetU32(Data + 4);
    return VNE_OK;
}

VNError FPCSC_ParseAnsReaderStates(const uint8_t *Data, size_t Len, uint32_t cReaders,
                                   std::vector<FPCSC_ReaderState32> *States)
{
    States->clear();
    if ((uint64_t)Len != (uint64_t)cReaders * FPCSC_LEN_READERSTATE32 || (Len != 0 && Data == nullptr))
        return VNE_INVALID_MSG_LEN;
    States->resize(cReaders);
    for (uint32_t i = 0; i < cReaders; i++)
        FPCSC_ReaderStateDecode(Data + (size_t)i * FPCSC_LEN_READERSTATE32, &(*States)[i]);
    return VNE_OK;
}

VNError FPCSC_ParseAnsLenData(const uint8_t *Data, size_t Len, const uint8_t **Value, uint32_t *LenValue)
{
    if (Len < 4 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    uint32_t n = FPCSC_GetU32(Data);
    if ((uint64_t)Len - 4 != (uint64_t)n)
        return VNE_INVALID_MSG_LEN;
    *LenValue = n;
    *Value = Data + 4;
    return VNE_OK;
}

VNError FPCSC_ParseAnsTransmit(const uint8_t *Data, size_t Len, FPCSC_IORequest *RecvPci,
                               const uint8_t **pbRecvBuffer, uint32_t *cbRecvLength)
{
    if (Len < 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    VNError r = FPCSC_ParseAnsLenData(Data + 8, Len - 8, pbRecvBuffer, cbRecvLength);
    if (r != VNE_OK)
        return r;
    RecvPci->dwProtocol = FPCSC_GetU32(Data);
    RecvPci->cbPciLength = FPCSC_GetU32(Data + 4);
    return VNE_OK;
}

VNError FPCSC_ParseAnsEmpty(const uint8_t *Data, size_t Len)
{
    return Len == 0 ? VNE_OK : VNE_INVALID_MSG_LEN;
}
