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
    Rec->szReader = VNGetLE32(Src);
    Rec->pvUserData = VNGetLE32(Src + 4);
    Rec->dwCurrentState = VNGetLE32(Src + 8);
    Rec->dwEventState = VNGetLE32(Src + 12);
    Rec->cbAtr = VNGetLE32(Src + 16);
    std::memcpy(Rec->rgbAtr, Src + 20, FPCSC_LEN_ATR);
}

void FPCSC_ReaderStateEncode(const FPCSC_ReaderState32 &Rec, uint8_t *Dst)
{
    VNPutLE32(Dst, Rec.szReader);
    VNPutLE32(Dst + 4, Rec.pvUserData);
    VNPutLE32(Dst + 8, Rec.dwCurrentState);
    VNPutLE32(Dst + 12, Rec.dwEventState);
    VNPutLE32(Dst + 16, Rec.cbAtr);
    std::memcpy(Dst + 20, Rec.rgbAtr, FPCSC_LEN_ATR);
}

// ---------------------------------------------------------------------------------------
// Requests

VNError FPCSC_ParseReqU32(const uint8_t *Data, size_t Len, uint32_t *Value)
{
    if (Len != 4 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    *Value = VNGetLE32(Data);
    return VNE_OK;
}

VNError FPCSC_ParseReqConnect(const uint8_t *Data, size_t Len, FPCSC_ReqConnect *Req)
{
    if (Len <= 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hContext = VNGetLE32(Data);
    Req->dwShareMode = VNGetLE32(Data + 4);
    Req->dwPreferredProtocols = VNGetLE32(Data + 8);
    // The name ends at its first NUL, as the receiver's terminator would make it.
    const char *name = (const char *)(Data + 12);
    Req->szReader.assign(name, strnlen(name, Len - 12));
    return VNE_OK;
}

VNError FPCSC_ParseReqReconnect(const uint8_t *Data, size_t Len, FPCSC_ReqReconnect *Req)
{
    if (Len != 16 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = VNGetLE32(Data);
    Req->dwShareMode = VNGetLE32(Data + 4);
    Req->dwPreferredProtocols = VNGetLE32(Data + 8);
    Req->dwInitialization = VNGetLE32(Data + 12);
    return VNE_OK;
}

VNError FPCSC_ParseReqCardDisposition(const uint8_t *Data, size_t Len, FPCSC_ReqCardDisposition *Req)
{
    if (Len != 8 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = VNGetLE32(Data);
    Req->dwDisposition = VNGetLE32(Data + 4);
    return VNE_OK;
}

VNError FPCSC_ParseReqGetStatusChange(const uint8_t *Data, size_t Len, FPCSC_ReqGetStatusChange *Req)
{
    Req->ReaderStates.clear();
    if (Len < 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hContext = VNGetLE32(Data);
    Req->dwTimeout = VNGetLE32(Data + 4);
    Req->cReaders = VNGetLE32(Data + 8);
    // 64-bit product: no count can wrap into a matching length.
    if ((uint64_t)(Len - 12) != (uint64_t)Req->cReaders * FPCSC_LEN_READERSTATE32)
        return VNE_INVALID_MSG_LEN;
    if (Req->cReaders > FPCSC_MAX_READERSTATES)
        return VNE_PCSC_INVALID_VALUE;
    Req->ReaderStates.resize(Req->cReaders);
    for (uint32_t i = 0; i < Req->cReaders; i++)
        FPCSC_ReaderStateDecode(Data + 12 + (size_t)i * FPCSC_LEN_READERSTATE32, &Req->ReaderStates[i]);
    return VNE_OK;
}

VNError FPCSC_ParseReqTransmit(const uint8_t *Data, size_t Len, FPCSC_ReqTransmit *Req)
{
    if (Len < 28 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = VNGetLE32(Data);
    Req->SendPci.dwProtocol = VNGetLE32(Data + 4);
    Req->SendPci.cbPciLength = VNGetLE32(Data + 8);
    Req->cbSendLength = VNGetLE32(Data + 12);
    Req->RecvPci.dwProtocol = VNGetLE32(Data + 16);
    Req->RecvPci.cbPciLength = VNGetLE32(Data + 20);
    Req->cbRecvLength = VNGetLE32(Data + 24);
    if ((uint64_t)Req->cbSendLength > (uint64_t)(Len - 28))
        return VNE_INVALID_MSG_LEN;
    Req->pbSendBuffer = Data + 28;
    return VNE_OK;
}

VNError FPCSC_ParseReqListReaders(const uint8_t *Data, size_t Len, FPCSC_ReqListReaders *Req)
{
    if (Len <= 8 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hContext = VNGetLE32(Data);
    Req->cchReaders = VNGetLE32(Data + 4);
    const char *group = (const char *)(Data + 8);
    Req->mszGroups.assign(group, strnlen(group, Len - 8));
    return VNE_OK;
}

VNError FPCSC_ParseReqGetAttrib(const uint8_t *Data, size_t Len, FPCSC_ReqGetAttrib *Req)
{
    if (Len != 12 || Data == nullptr)
        return VNE_INVALID_MSG_LEN;
    Req->hCard = VNGetLE32(Data);
    Req->dwAttrId = VNGetLE32(Data + 4);
    Req->cbAttrLen = VNGetLE32(Data + 8);
    return VNE_OK;
}

void FPCSC_BuildReqU32(std::vector<uint8_t> &Out, uint32_t Value)
{
    VNAppendLE32(Out, Value);
}

static void PutText(std::vector<uint8_t> &Out, const char *Text)
{
    if (Text != nullptr)
        Out.insert(Out.end(), (const uint8_t *)Text, (const uint8_t *)Text + std::strlen(Text));
}

void FPCSC_BuildReqConnect(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t dwShareMode,
                           uint32_t dwPreferredProtocols, const char *szReader)
{
    VNAppendLE32(Out, hContext);
    VNAppendLE32(Out, dwShareMode);
    VNAppendLE32(Out, dwPreferredProtocols);
    PutText(Out, szReader);
}

void FPCSC_BuildReqReconnect(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwShareMode,
                             uint32_t dwPreferredProtocols, uint32_t dwInitialization)
{
    VNAppendLE32(Out, hCard);
    VNAppendLE32(Out, dwShareMode);
    VNAppendLE32(Out, dwPreferredProtocols);
    VNAppendLE32(Out, dwInitialization);
}

void FPCSC_BuildReqCardDisposition(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwDisposition)
{
    VNAppendLE32(Out, hCard);
    VNAppendLE32(Out, dwDisposition);
}

void FPCSC_BuildReqGetStatusChange(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t dwTimeout,
                                   const FPCSC_ReaderState32 *States, const char *const *ReaderNames,
                                   uint32_t cReaders)
{
    VNAppendLE32(Out, hContext);
    VNAppendLE32(Out, dwTimeout);
    VNAppendLE32(Out, cReaders);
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
    VNAppendLE32(Out, hCard);
    VNAppendLE32(Out, SendPci.dwProtocol);
    VNAppendLE32(Out, SendPci.cbPciLength);
    VNAppendLE32(Out, pbSendBuffer != nullptr ? cbSendLength : 0);
    VNAppendLE32(Out, RecvPci.dwProtocol);
    VNAppendLE32(Out, RecvPci.cbPciLength);
    VNAppendLE32(Out, cbRecvLength);
    if (pbSendBuffer != nullptr)
        Out.insert(Out.end(), pbSendBuffer, pbSendBuffer + cbSendLength);
}

void FPCSC_BuildReqListReaders(std::vector<uint8_t> &Out, uint32_t hContext, uint32_t cchReaders,
                               const char *mszGroups)
{
    VNAppendLE32(Out, hContext);
    VNAppendLE32(Out, cchReaders);
    PutText(Out, (mszGroups != nullptr && mszGroups[0] != 0) ? mszGroups : "SCard$AllReaders");
}

void FPCSC_BuildReqGetAttrib(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwAttrId, uint32_t cbAttrLen)
{
    VNAppendLE32(Out, hCard);
    VNAppendLE32(Out, dwAttrId);
    VNAppendLE32(Out, cbAttrLen);
}

// ---------------------------------------------------------------------------------------
// Answers

void FPCSC_BuildAnsConnect(std::vector<uint8_t> &Out, uint32_t hCard, uint32_t dwActiveProtocol)
{
    VNAppendLE32(Out, hCard);
    VNAppendLE32(Out, dwActiveProtocol);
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
    VNAppendLE32(Out, RecvPci.dwProtocol);
    VNAppendLE32(Out, RecvPci.cbPciLength);
    FPCSC_BuildAnsLenData(Out, pbRecvBuffer, cbRecvLength);
}

void FPCSC_BuildAnsLenData(std::vector<uint8_t> &Out, const uint8_t *Data, uint32_t LenData)
{
    if (Data == nullptr)
        LenData = 0;
    VNAppendLE32(Out, LenData);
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
    *hCard = VNGetLE32(Data);
    *dwActiveProtocol = VNGetLE32(Data + 4);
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
    uint32_t n = VNGetLE32(Data);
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
    RecvPci->dwProtocol = VNGetLE32(Data);
    RecvPci->cbPciLength = VNGetLE32(Data + 4);
    return VNE_OK;
}

VNError FPCSC_ParseAnsEmpty(const uint8_t *Data, size_t Len)
{
    return Len == 0 ? VNE_OK : VNE_INVALID_MSG_LEN;
}
