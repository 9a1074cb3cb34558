#include "TVarnoUSBDeviceHostICCD.h"
#include <cstring>
#include "TVarnoByteCursor.h"
#include "TVarnoDebug.h"

// ---------------------------------------------------------------------------------------
// Reader descriptor

void TVarnoUSBInfoICCD::Clear()
{
    dwMaxCCIDMessageLength = 0;
    bPINSupport = 0;
    bMaxSlotIndex = 0;
    bVoltageSupport = 0;
    dwProtocols = 0;
    dwDefaultClock = 0;
    dwMaximumClock = 0;
    dwDataRate = 0;
    dwMaxDataRate = 0;
    dwMaxIFSD = 0;
    dwFeatures = 0;
    bMaxCCIDBusySlots = 0;
    IFD_bcdDevice = 0;
}

VNError TVarnoUSBInfoICCD::LoadFromDescriptor(const uint8_t *Desc, uint32_t LenDesc)
{
    if (!Desc || LenDesc < CCID_DESC_LEN)
        return VNE_INVALID_MSG_LEN;
    TVarnoByteCursor c(Desc, LenDesc);
    bMaxSlotIndex = c.U8At(CCID_DESC_OFF_MAX_SLOT_INDEX);
    bVoltageSupport = c.U8At(CCID_DESC_OFF_VOLTAGE_SUPPORT);
    dwProtocols = c.LE32At(CCID_DESC_OFF_PROTOCOLS);
    dwDefaultClock = c.LE32At(CCID_DESC_OFF_DEFAULT_CLOCK);
    dwMaximumClock = c.LE32At(CCID_DESC_OFF_MAX_CLOCK);
    dwDataRate = c.LE32At(CCID_DESC_OFF_DATA_RATE);
    dwMaxDataRate = c.LE32At(CCID_DESC_OFF_MAX_DATA_RATE);
    dwMaxIFSD = c.LE32At(CCID_DESC_OFF_MAX_IFSD);
    dwFeatures = c.LE32At(CCID_DESC_OFF_FEATURES);
    dwMaxCCIDMessageLength = c.LE32At(CCID_DESC_OFF_MAX_MESSAGE_LEN);
    bPINSupport = c.U8At(CCID_DESC_OFF_PIN_SUPPORT);
    bMaxCCIDBusySlots = c.U8At(CCID_DESC_OFF_MAX_BUSY_SLOTS);
    return c.Ok() ? VNE_OK : VNE_INVALID_MSG_LEN;
}

// ---------------------------------------------------------------------------------------
// Card record and ATR helpers

void TVarnoUSBDeviceCardInfo::Clear(int Keep)
{
    if (!Keep) {
        IsPresent = 0;
        IsActive = 0;
        HasError = 0;
        ATR.Clear();
    }
    T0 = 0;
    memset(TA, 0, sizeof TA);
    memset(TB, 0, sizeof TB);
    memset(TC, 0, sizeof TC);
    memset(TD, 0, sizeof TD);
    TCK = 0;
    FiDi = 0;
    memset(Parameters, 0, sizeof Parameters);
    bProtocolNum = 0;
    Convention = 0;
    GuardTime = 0;
    WI = 10;
    BWI = 4;
    CWI = 13;
    EDC = 0;
    NAD = 0;
    IFSC = 32;
    IFSD = 32;
}

int ICCD_HasInterfaceByte(const TVarnoUSBDeviceCardInfo *Card, uint8_t Code)
{
    if (!Card)
        return 0;
    int kind = Code >> 4;
    int group = Code & 0x0F;
    int bit;
    switch (kind) {
    case 0xA: bit = 0x10; break;
    case 0xB: bit = 0x20; break;
    case 0xC: bit = 0x40; break;
    case 0xD: bit = 0x80; break;
    default: return 0;
    }
    uint8_t announcing;
    if (group == 1)
        announcing = Card->T0;
    else if (group >= 2 && group <= 4)
        announcing = Card->TD[group - 2];
    else
        return 0;
    return announcing != 0 && (announcing & bit) != 0;
}

uint8_t ICCD_CalcTCK(const uint8_t *Data, uint16_t Count)
{
    uint8_t x = 0;
    for (uint16_t i = 0; Data && i < Count; i++)
        x ^= Data[i];
    return x;
}

// ---------------------------------------------------------------------------------------
// Token host

namespace {
// Passes a card change on when the outermost command or slot operation of the host ends, so
// that a slot update that powers the card down and up again is told once, as it leaves the
// card. Made right after the command lock is taken (the depth is kept under it).
class CardChangeTeller {
public:
    explicit CardChangeTeller(TVarnoUSBDeviceHostICCD *Host) : Host_(Host) { Host_->CommandDepth++; }
    ~CardChangeTeller()
    {
        if (--Host_->CommandDepth == 0)
            Host_->TellCardChange();
    }
    CardChangeTeller(const CardChangeTeller &) = delete;
    CardChangeTeller &operator=(const CardChangeTeller &) = delete;

private:
    TVarnoUSBDeviceHostICCD *Host_;
};
}  // namespace

TVarnoUSBDeviceHostICCD::TVarnoUSBDeviceHostICCD()
    : bInterfaceProtocol(0), bSeq(0), bSlot(0), IsUpdating(0), UpdateCount(0), CardHolders(0),
      StaleBytesPending(0), CardChanged(0), CommandDepth(0)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::TVarnoUSBDeviceHostICCD";
    Card.Clear(0);
    InfoICCD.Clear();
    VNLOG(VNLVL_TRACE_CCID, fn, "</%s HandleCRC=[0x%04X]>\n", fn, HandleCRC);
}

TVarnoUSBDeviceHostICCD::~TVarnoUSBDeviceHostICCD()
{
    // The polling thread uses this object: it must have ended before the members go. The
    // list ends it in OnDeviceDestroy; a host deleted without that is taken out of service
    // here.
    if (thInterruptPolling.IsRunning() || IsProcessing)
        (void)TVarnoUSBDeviceHostICCD::OnDeviceDestroy();  // nothing to report from a destructor
}

uint32_t TVarnoUSBDeviceHostICCD::MaxDataBlockLength() const
{
    uint32_t limit = ICCD_MAX_DATA_BLOCK;
    uint32_t m = InfoICCD.dwMaxCCIDMessageLength;
    if (m > CCID_LEN_HEADER && m - CCID_LEN_HEADER < limit)
        limit = m - CCID_LEN_HEADER;
    return limit;
}

void TVarnoUSBDeviceHostICCD::OnClassDescriptor(const uint8_t *Desc, uint32_t LenDesc, uint8_t SetInterfaceProtocol)
{
    // a short descriptor leaves the reader's defaults, as the device list found it usable
    (void)InfoICCD.LoadFromDescriptor(Desc, LenDesc);
    InfoICCD.IFD_bcdDevice = (uint8_t)(bcdDevice >> 8);
    bInterfaceProtocol = SetInterfaceProtocol;
}

void TVarnoUSBDeviceHostICCD::TellCardChange()
{
    if (CardChanged.exchange(0) && USBList)
        USBList->NotifyReaderChange();
}

void TVarnoUSBDeviceHostICCD::GetCardState(uint8_t *RetIsPresent, uint8_t *RetIsActive, TVarnoMemory *RetAtr)
{
    TVarnoMutexLocker lock(StateLock);
    if (RetIsPresent)
        *RetIsPresent = Card.IsPresent;
    if (RetIsActive)
        *RetIsActive = Card.IsActive;
    if (RetAtr) {
        RetAtr->Clear();
        if (Card.ATR.GetLen() > 0)
            RetAtr->Add(Card.ATR.FileData, Card.ATR.GetLen());
    }
}

VNError TVarnoUSBDeviceHostICCD::ICCD_ProcessCommand(TVarnoMemory *DataSend, uint8_t MsgWaitTypeRecv,
                                                     TVarnoMemory *DataResp, TVarnoMemory *DataRespContent)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_ProcessCommand";
    if (!DataSend || !DataResp) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataSend=[%p] DataResp=[%p]\n", (void *)DataSend,
              (void *)DataResp);
        return VNE_INVALID_PARAM;
    }
    if (DataSend->GetLen() < CCID_LEN_MIN_SEND || !DataSend->FileData) {
        VNLOG(VNLVL_ERROR, fn, "Tamanho dos dados a serem enviados invalido, LenFileData=[%llu]\n",
              (unsigned long long)DataSend->GetLen());
        return VNE_INVALID_PARAM;
    }
    DataSend->FileData[CCID_OFF_SLOT] = bSlot;
    DataSend->FileData[CCID_OFF_SEQ] = bSeq;
    uint8_t seqSent = bSeq;
    bSeq = (uint8_t)(bSeq + 1);
    VNDUMP(VNLVL_INFO, fn, "TX:", DataSend->FileData, (int)DataSend->GetLen());

    VNError result = USBWrite(DataSend);
    if (result != VNE_OK)
        return result;
    // The answer is awaited for the first-answer limit. A time-extension block from the
    // card starts that wait again (the card is still at work, however long its job);
    // answers of earlier commands that are skipped and the continuations of the data block
    // count against the wait they arrive in.
    TVarnoTimeout clock;
    clock.Start();
    const uint32_t limit = TO_FirstAnswerMS;
    for (;;) {
        uint32_t left = RemainingMS(clock, limit);
        if (left == 0) {
            VNLOG(VNLVL_ERROR, fn, "Tempo esgotado aguardando a resposta, MsgSend->bSeq=[0x%02X] TimeOutMS=[%u]\n",
                  seqSent, limit);
            return VNE_TIMEOUT;
        }
        DataResp->Clear();
        result = USBRead(DataResp, left);
        if (result != VNE_OK)
            return result;
        if (StaleBytesPending > 0 && !IsAnswerTo(DataResp, seqSent)) {
            // the rest of an answer an earlier command gave up on
            uint32_t n = DataResp->GetLen();
            StaleBytesPending = n >= StaleBytesPending ? 0 : StaleBytesPending - n;
            VNLOG(VNLVL_WARN, fn, "Restante de resposta anterior descartado, LenFileData=[%llu] Pendente=[%u]\n",
                  (unsigned long long)n, StaleBytesPending);
            continue;
        }
        StaleBytesPending = 0;
        if (DataResp->GetLen() < CCID_LEN_MIN_ANSWER) {
            VNLOG(VNLVL_ERROR, fn, "Dados recebidos é inferior do esperado, LenFileData=[%llu]\n",
                  (unsigned long long)DataResp->GetLen());
            return VNE_ICCD_SHORT_ANSWER;
        }
        TVarnoByteCursor c(DataResp->FileData, DataResp->GetLen());
        uint8_t seqRecv = c.U8At(CCID_OFF_SEQ);
        uint8_t status = c.U8At(CCID_OFF_STATUS);
        if (seqRecv != seqSent) {
            // An answer to an earlier command (one that arrived after its command gave up) is
            // dropped whole, so this command and the next ones stay in step. A number this
            // host has not sent yet is a protocol fault.
            uint8_t behind = (uint8_t)(seqSent - seqRecv);
            if (behind >= 128) {
                VNLOG(VNLVL_ERROR, fn,
                      "Pacote sequencial é invalido , MsgSend->bSeq=[0x%02X], MsgResp->bSeq=[0x%02X]\n", seqSent,
                      seqRecv);
                return VNE_ICCD_BAD_SEQ;
            }
            VNLOG(VNLVL_WARN, fn, "Resposta atrasada descartada, MsgSend->bSeq=[0x%02X], MsgResp->bSeq=[0x%02X]\n",
                  seqSent, seqRecv);
            result = SkipRestOfAnswer(DataResp, clock, limit);
            if (result != VNE_OK)
                return result;
            continue;
        }
        if (CCID_COMMAND_STATUS(status) == CCID_CMD_TIME_EXTENSION) {
            // The card asks for more time: a block of its own; the answer follows.
            VNLOG(VNLVL_INFO, fn, "Extensao de tempo solicitada, bSeq=[0x%02X] bError=[0x%02X]\n", seqRecv,
                  c.U8At(CCID_OFF_ERROR));
            result = SkipRestOfAnswer(DataResp, clock, limit);
            if (result != VNE_OK)
                return result;
            clock.Start();
            continue;
        }
        return ICCD_VerifyAnswerDefault(MsgWaitTypeRecv, DataResp, DataRespContent, &clock, limit);
    }
}

int TVarnoUSBDeviceHostICCD::IsAnswerTo(const TVarnoMemory *Data, uint8_t Seq)
{
    TVarnoByteCursor c(Data->FileData, Data->GetLen());
    uint8_t type = c.U8At(CCID_OFF_MESSAGE_TYPE);
    uint8_t seq = c.U8At(CCID_OFF_SEQ);
    return c.Ok() && Data->GetLen() >= CCID_LEN_HEADER && seq == Seq && type >= RDR_to_PC_DataBlock &&
           type <= RDR_to_PC_DataRateAndClockFrequency;
}

uint32_t TVarnoUSBDeviceHostICCD::RemainingMS(const TVarnoTimeout &Clock, uint32_t LimitMS)
{
    uint64_t elapsed = Clock.Elapsed();
    return elapsed >= LimitMS ? 0 : (uint32_t)(LimitMS - elapsed);
}

VNError TVarnoUSBDeviceHostICCD::SkipRestOfAnswer(TVarnoMemory *First, const TVarnoTimeout &Clock, uint32_t LimitMS)
{
    TVarnoByteCursor c(First->FileData, First->GetLen());
    uint32_t dwLength = c.LE32At(CCID_OFF_LENGTH);
    // a length beyond what this reader may send is not waited for: the transfer alone goes
    if (!c.Ok() || dwLength > MaxDataBlockLength())
        return VNE_OK;
    uint64_t want = (uint64_t)CCID_LEN_HEADER + dwLength;
    uint64_t got = First->GetLen();
    TVarnoMemory part;
    while (got < want) {
        uint32_t left = RemainingMS(Clock, LimitMS);
        if (left == 0) {
            StaleBytesPending = (uint32_t)(want - got);
            return VNE_TIMEOUT;
        }
        part.Clear();
        VNError r = USBRead(&part, left < TO_ContinuationMS ? left : TO_ContinuationMS);
        if (r != VNE_OK) {
            StaleBytesPending = (uint32_t)(want - got);
            return r;
        }
        if (part.GetLen() == 0)
            break;
        got += part.GetLen();
    }
    return VNE_OK;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_ProcessCommand(uint8_t MsgTypeSend, uint8_t *MsgSend, uint32_t LenMsgSend,
                                                     uint8_t MsgWaitTypeRecv, TVarnoMemory *DataResp,
                                                     TVarnoMemory *DataSend, TVarnoMemory *DataRespContent)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_ProcessCommand";
    if (!MsgSend || LenMsgSend < CCID_LEN_MIN_SEND || !DataResp) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, MsgSend=[%p] LenMsgSend=[%llu] DataResp=[%p]\n", (void *)MsgSend,
              (unsigned long long)LenMsgSend, (void *)DataResp);
        return VNE_INVALID_PARAM;
    }
    memset(MsgSend, 0, CCID_LEN_MIN_SEND);
    MsgSend[CCID_OFF_MESSAGE_TYPE] = MsgTypeSend;
    VNPutLE32(MsgSend + CCID_OFF_LENGTH, DataSend ? DataSend->GetLen() : 0);
    TVarnoMemory msg;
    if (!msg.Add(MsgSend, LenMsgSend))
        return VNE_ALLOC_FAIL;
    if (DataSend && DataSend->GetLen() > 0 && !msg.Add(DataSend->FileData, DataSend->GetLen()))
        return VNE_ALLOC_FAIL;
    return ICCD_ProcessCommand(&msg, MsgWaitTypeRecv, DataResp, DataRespContent);
}

VNError TVarnoUSBDeviceHostICCD::ICCD_VerifyAnswerDefault(uint8_t MsgWaitTypeRecv, TVarnoMemory *DataResp,
                                                          TVarnoMemory *DataRespContent, const TVarnoTimeout *Clock,
                                                          uint32_t LimitMS)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_VerifyAnswerDefault";
    if (!DataResp) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataResp=[%p]\n", (void *)DataResp);
        return VNE_INVALID_PARAM;
    }
    uint8_t type;
    uint32_t dwLength;
    {
        TVarnoByteCursor c(DataResp->FileData, DataResp->GetLen());
        type = c.U8At(CCID_OFF_MESSAGE_TYPE);
        dwLength = c.LE32At(CCID_OFF_LENGTH);
        if (!c.Ok()) {
            VNLOG(VNLVL_ERROR, fn, "Dados recebidos é inferior do esperado, LenFileData=[%llu]\n",
                  (unsigned long long)DataResp->GetLen());
            return VNE_ICCD_ANSWER_INCOMPLETE;
        }
    }
    if (type != MsgWaitTypeRecv) {
        VNLOG(VNLVL_ERROR, fn,
              "Pacote recebido nao é o esperado MsgResp->bMessageType=[0x%02X] MsgWaitTypeRecv=[0x%02X]\n", type,
              MsgWaitTypeRecv);
        return VNE_ICCD_UNEXPECTED_TYPE;
    }
    if (MsgWaitTypeRecv < RDR_to_PC_DataBlock || MsgWaitTypeRecv > RDR_to_PC_DataRateAndClockFrequency) {
        VNLOG(VNLVL_ERROR, fn, "MsgWaitTypeRecv=[0x%02X] não implementado\n", MsgWaitTypeRecv);
        return VNE_ICCD_TYPE_NOT_IMPLEMENTED;
    }
    // A reader states the length of what follows; never wait for or keep more than the
    // largest block this reader may send.
    if (dwLength > MaxDataBlockLength()) {
        VNLOG(VNLVL_ERROR, fn, "dwLength=[%u] excede o limite=[%u]\n", dwLength, MaxDataBlockLength());
        return VNE_INVALID_MSG_LEN;
    }
    uint32_t expected = CCID_LEN_HEADER + dwLength;
    if (MsgWaitTypeRecv == RDR_to_PC_DataBlock) {
        TVarnoMemory part;
        while (DataResp->GetLen() < expected) {
            // each continuation waits at most its own limit, and never past the command's
            uint32_t wait = TO_ContinuationMS;
            if (Clock) {
                uint32_t left = RemainingMS(*Clock, LimitMS);
                if (left == 0) {
                    VNLOG(VNLVL_ERROR, fn, "Tempo esgotado na continuacao, LenFileData=[%llu] LenWaitDataResp=[%llu]\n",
                          (unsigned long long)DataResp->GetLen(), (unsigned long long)expected);
                    StaleBytesPending = expected - DataResp->GetLen();
                    return VNE_TIMEOUT;
                }
                if (left < wait)
                    wait = left;
            }
            part.Clear();
            VNError r = USBRead(&part, wait);
            if (r != VNE_OK) {
                // what is still due of this block must not be taken for the next answer
                StaleBytesPending = expected - DataResp->GetLen();
                return r;
            }
            if (part.GetLen() == 0)
                break;   // nothing usable: the answer stays incomplete
            uint32_t take = part.GetLen();
            if (take > expected - DataResp->GetLen())
                take = expected - DataResp->GetLen();
            if (!DataResp->Add(part.FileData, take))
                return VNE_ALLOC_FAIL;
        }
    }
    if (DataResp->GetLen() < expected) {
        VNLOG(VNLVL_ERROR, fn,
              "Dados recebidos não é o esperado, LenFileData=[%llu] LenWaitDataResp=[%llu] LenStructDataResp=[%llu] "
              "dwLength=[%d]\n",
              (unsigned long long)DataResp->GetLen(), (unsigned long long)expected,
              (unsigned long long)CCID_LEN_HEADER, (int)dwLength);
        return VNE_ICCD_ANSWER_INCOMPLETE;
    }
    if (DataResp->GetLen() > expected)
        DataResp->DeleteEnd(DataResp->GetLen() - expected);
    VNDUMP(VNLVL_INFO, fn, "RX:", DataResp->FileData, (int)DataResp->GetLen());
    if (DataRespContent) {
        DataRespContent->Clear();
        if (dwLength > 0 && !DataRespContent->Add(DataResp->FileData + CCID_OFF_DATA, dwLength))
            return VNE_ALLOC_FAIL;
    }
    TVarnoByteCursor c(DataResp->FileData, DataResp->GetLen());
    uint8_t status = c.U8At(CCID_OFF_STATUS);
    {
        TVarnoMutexLocker lock(StateLock);
        uint8_t wasPresent = Card.IsPresent, wasActive = Card.IsActive;
        Card.HasError = CCID_COMMAND_STATUS(status) == CCID_CMD_FAILED;
        Card.IsPresent = CCID_ICC_STATUS(status) == CCID_ICC_ACTIVE || CCID_ICC_STATUS(status) == CCID_ICC_INACTIVE;
        Card.IsActive = Card.IsPresent && CCID_ICC_STATUS(status) == CCID_ICC_ACTIVE;
        if (!Card.IsPresent || !Card.IsActive)
            Card.ATR.Clear();
        if (wasPresent != Card.IsPresent || wasActive != Card.IsActive)
            CardChanged.store(1);
    }
    VNLOG(VNLVL_INFO, fn, "Card.IsPresent=[%d] Card.IsActive=[%d] Card.HasError=[%d]\n", Card.IsPresent,
          Card.IsActive, Card.HasError);
    return VNE_OK;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_GetSlotStatus()
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_GetSlotStatus";
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    VNLOG(VNLVL_TRACE_CCID, fn, "<%s bInterfaceProtocol=[%u]>\n", fn, bInterfaceProtocol);
    uint8_t header[CCID_LEN_HEADER] = {0};
    TVarnoMemory resp;
    VNError result = ICCD_ProcessCommand(PC_to_RDR_GetSlotStatus, header, CCID_LEN_HEADER, RDR_to_PC_SlotStatus,
                                         &resp);
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_PowerOff()
{
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    uint8_t header[CCID_LEN_HEADER] = {0};
    TVarnoMemory resp;
    return ICCD_ProcessCommand(PC_to_RDR_IccPowerOff, header, CCID_LEN_HEADER, RDR_to_PC_SlotStatus, &resp);
}

VNError TVarnoUSBDeviceHostICCD::ICCD_PowerOn()
{
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    {
        TVarnoMutexLocker slock(StateLock);
        Card.ATR.Clear();
    }
    uint8_t header[CCID_LEN_HEADER] = {0};
    TVarnoMemory resp;
    TVarnoMemory atr;
    VNError result = ICCD_ProcessCommand(PC_to_RDR_IccPowerOn, header, CCID_LEN_HEADER, RDR_to_PC_DataBlock, &resp,
                                         nullptr, &atr);
    if (result == VNE_OK) {
        {
            TVarnoMutexLocker slock(StateLock);
            Card.ATR.Clear();
            if (Card.IsActive && atr.GetLen() > 0)
                Card.ATR.Add(atr.FileData, atr.GetLen());
            Card.Clear(1);
        }
        if (Card.IsActive)
            result = ICCD_ParseATR();
    }
    return result;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_SetParameters()
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_SetParameters";
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    uint8_t block[CCID_LEN_PARAM_T1] = {0};
    uint32_t len;
    if (Card.bProtocolNum == 0) {
        block[0] = Card.FiDi;
        block[1] = Card.Convention;
        block[2] = Card.GuardTime;
        block[3] = Card.WI;
        block[4] = 0;
        len = CCID_LEN_PARAM_T0;
        VNDUMP(VNLVL_INFO, fn, "Parameters.T0", block, (int)len);
    } else if (Card.bProtocolNum == 1) {
        block[0] = Card.FiDi;
        block[1] = (uint8_t)(0x10 | Card.Convention | (Card.EDC & 1));
        block[2] = Card.GuardTime;
        block[3] = (uint8_t)(((Card.BWI & 0x0F) << 4) | (Card.CWI & 0x0F));
        block[4] = 0;
        block[5] = Card.IFSC;
        block[6] = Card.NAD;
        len = CCID_LEN_PARAM_T1;
        VNDUMP(VNLVL_INFO, fn, "Parameters.T1", block, (int)len);
    } else {
        VNLOG(VNLVL_ERROR, fn, "Protocolo invalido abProtocolDataStructureRef=[%d]\n", (int)Card.bProtocolNum);
        return VNE_ICCD_PROTOCOL_UNKNOWN;
    }
    uint8_t header[CCID_LEN_HEADER] = {0};
    header[CCID_OFF_STATUS] = (uint8_t)Card.bProtocolNum;
    TVarnoMemory send, resp, content;
    send.Add(block, len);
    VNError result = ICCD_ProcessCommand(PC_to_RDR_SetParameters, header, CCID_LEN_HEADER, RDR_to_PC_Parameters,
                                         &resp, &send, &content);
    if (result == VNE_OK) {
        if (content.GetLen() != len) {
            VNLOG(VNLVL_ERROR, fn,
                  "Falha no retorno da PC_to_RDR_SetParameters, DataRespContent.LenFileData=[%llu] "
                  "DataSend.LenFileData=[%llu]\n",
                  (unsigned long long)content.GetLen(), (unsigned long long)len);
            return VNE_INVALID_MSG_LEN;
        }
        memcpy(Card.Parameters, content.FileData, len);
        VNLOG(VNLVL_INFO, fn, "Card.bProtocolNum=[%d]\n", (int)Card.bProtocolNum);
        VNDUMP(VNLVL_INFO, fn, "Card.Parameters", Card.Parameters, (int)sizeof Card.Parameters);
    }
    return result;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_XfrBlock(TVarnoMemory *DataSend, TVarnoMemory *DataRecv)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_XfrBlock";
    if (!DataSend || !DataRecv) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataSend=[%p] DataRecv=[%p]\n", (void *)DataSend,
              (void *)DataRecv);
        return VNE_INVALID_PARAM;
    }
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    DataRecv->Clear();
    uint8_t header[CCID_LEN_HEADER] = {0};
    TVarnoMemory resp;
    return ICCD_ProcessCommand(PC_to_RDR_XfrBlock, header, CCID_LEN_HEADER, RDR_to_PC_DataBlock, &resp, DataSend,
                               DataRecv);
}

VNError TVarnoUSBDeviceHostICCD::ICCD_SetProtocol(TVarnoUSBSetProtocolInfo *USBSetProtocolInfo)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_SetProtocol";
    if (!USBSetProtocolInfo) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, USBSetProtocolInfo=[%p]\n", (void *)USBSetProtocolInfo);
        return VNE_INVALID_PARAM;
    }
    int protocol = USBSetProtocolInfo->Protocol;
    if (protocol != 0 && protocol != 1) {
        VNLOG(VNLVL_ERROR, fn, "Protocol=[%d] não suportado\n", protocol);
        return VNE_PCSC_PROTOCOL_NOT_SUPPORTED;
    }
    TVarnoMutexLocker lock(CommandLock);
    // dwProtocols has one bit per protocol (bit 0 T=0, bit 1 T=1).
    if (!(InfoICCD.dwProtocols & (1u << protocol)))
        VNLOG(VNLVL_ERROR, fn, "Protocol=[%d] não habilitado no dwProtocols=[%d]\n", protocol,
              (int)InfoICCD.dwProtocols);
    return VNE_PCSC_NOT_SUPPORTED;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_ParseATR()
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_ParseATR";
    TVarnoMutexLocker lock(StateLock);
    const uint8_t *atr = Card.ATR.FileData;
    uint32_t len = Card.ATR.GetLen();
    VNDUMP(VNLVL_INFO, fn, "ATR:", atr, (int)len);
    if (len == 0 || len > ICCD_MAX_ATR || !atr) {
        VNLOG(VNLVL_ERROR, fn, "ATR possui tamanho invalido, LenFileData=[%llu]\n", (unsigned long long)len);
        return VNE_INVALID_MSG_LEN;
    }
    enum { S_TS, S_T0, S_IF, S_HIST, S_TCK, S_DONE } state = S_TS;
    enum { K_TA = 0, K_TB = 1, K_TC = 2, K_TD = 3, K_NONE = 4 };
    int expected = K_NONE;   // kind expected next while in S_IF
    uint8_t Y = 0;
    int group = 1;
    uint32_t K = 0, hist = 0;
    int tckFlag = 0;
    VNError result = VNE_EMPTY;

    // Chooses the next interface character after kind `after` (K_NONE: all four).
    auto chooseNext = [&](int after) {
        int start = after == K_NONE || after == K_TD ? 0 : after + 1;
        for (int k = start; k <= K_TD; k++) {
            if (Y & (0x10 << k)) {
                expected = k;
                state = S_IF;
                return;
            }
        }
        state = K != 0 ? S_HIST : (tckFlag ? S_TCK : S_DONE);
    };

    for (uint32_t pass = 0; pass <= len; pass++) {
        if (state == S_DONE) {
            result = VNE_OK;
            break;
        }
        uint32_t idx = pass < len ? pass : len - 1;
        uint8_t b = atr[idx];
        if (state == S_TS) {
            if (b == 0x3B) {
                Card.Convention = 0;
            } else if (b == 0x3F) {
                Card.Convention = 2;
            } else {
                VNLOG(VNLVL_ERROR, fn, "Falha no parse ATR, VNE_USB_ICCD_ERR_BAD_ATR_TS\n");
                result = VNE_USB_ICCD_ERR_BAD_ATR_TS;
                break;
            }
            state = S_T0;
        } else if (state == S_T0) {
            Card.T0 = b;
            Y = b;
            K = b & 0x0F;
            group = 1;
            chooseNext(K_NONE);
        } else if (state == S_IF) {
            int kind = expected;
            if (group <= 4) {
                uint8_t *dst = kind == K_TA ? Card.TA : kind == K_TB ? Card.TB : kind == K_TC ? Card.TC : Card.TD;
                dst[group - 1] = b;
            }
            if (kind == K_TD) {
                Y = b;
                if ((b & 0x0F) != 0)
                    tckFlag = 1;
                group++;
            }
            chooseNext(kind);
        } else if (state == S_HIST) {
            hist++;
            if (hist >= K)
                state = tckFlag ? S_TCK : S_DONE;
        } else if (state == S_TCK) {
            Card.TCK = b;
            uint8_t calc = ICCD_CalcTCK(atr + 1, (uint16_t)(idx > 0 ? idx - 1 : 0));
            if (calc != b) {
                VNLOG(VNLVL_ERROR, fn, "Falha no parse ATR, TCK_Calculed=[0x%02X] TCK=[0x%02X]\n", calc, b);
                result = VNE_USB_ICCD_ERR_BAD_ATR_TCK;
                break;
            }
            state = S_DONE;
        }
    }
    if (result == VNE_OK) {
        if (ICCD_HasInterfaceByte(&Card, 0xA1))
            Card.FiDi = Card.TA[0];
        if (ICCD_HasInterfaceByte(&Card, 0xC2))
            Card.WI = Card.TC[1] ? Card.TC[1] : 10;
        if (ICCD_HasInterfaceByte(&Card, 0xA3))
            Card.IFSC = (Card.TA[2] >= 1 && Card.TA[2] <= 254) ? Card.TA[2] : 32;
        if (ICCD_HasInterfaceByte(&Card, 0xB3)) {
            Card.CWI = Card.TB[2] & 0x0F;
            Card.BWI = Card.TB[2] >> 4;
        }
        if (ICCD_HasInterfaceByte(&Card, 0xC3))
            Card.EDC = Card.TC[2] & 1;
        if (ICCD_HasInterfaceByte(&Card, 0xD1))
            Card.bProtocolNum = Card.TD[0] & 0x0F;
    } else {
        if (result == VNE_EMPTY)
            VNLOG(VNLVL_ERROR, fn, "Falha no parse ATR, ATR incompleto LenFileData=[%llu]\n", (unsigned long long)len);
        Card.bProtocolNum = 255;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Slot logic

VNError TVarnoUSBDeviceHostICCD::ICCD_UpdateAfterSlotChange(int FromInterrupt, int KeepConnected,
                                                            int PreferredProtocol)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_UpdateAfterSlotChange";
    TVarnoMutexLocker lock(CommandLock);   // the card flags are read under it
    CardChangeTeller tell(this);
    VNLOG(VNLVL_TRACE_CCID, fn,
          "<%s IsProcessing=[%d] FromInterrupt=[%d] Card.IsPresent=[%d] Card.IsActive=[%d] KeepConnected=[%d] "
          "PreferredProtocol=[%d]>\n",
          fn, (int)IsProcessing, FromInterrupt, Card.IsPresent, Card.IsActive, KeepConnected, PreferredProtocol);
    IsUpdating = 1;
    VNError result = VNE_OK;
    if (!FromInterrupt)
        result = ICCD_GetSlotStatus();
    if (result == VNE_OK) {
        for (int cycle = 0; cycle < 2 && IsProcessing && Card.IsPresent; cycle++) {
            result = ICCD_PowerOff();
            if (result == VNE_OK && Card.IsPresent) {
                result = ICCD_PowerOn();
                if (result == VNE_OK)
                    break;
            }
        }
    }
    if (result == VNE_OK && Card.IsActive) {
        for (int attempt = 0; attempt < 4 && IsProcessing && Card.IsActive; attempt++) {
            result = ICCD_SetParameters();
            if (result == VNE_OK)
                break;
        }
        if (!KeepConnected && Card.IsActive)
            result = ICCD_PowerOff();
    }
    if (result != VNE_OK && IsProcessing && Card.IsActive) {
        // A card that came up but could not be used (an ATR refused, parameters not
        // confirmed) is not left powered; the failure stays the result.
        VNLOG(VNLVL_WARN, fn, "Falha na preparacao do cartao, desligando, result=[%d]\n", result);
        (void)ICCD_PowerOff();
    }
    UpdateCount++;
    IsUpdating = 0;
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_ConnectCard(int PreferredProtocol, int AlreadyHeld)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_ConnectCard";
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    VNError result = VNE_OK;
    int shared = 0;
    if (CardHolders > 0) {
        // Others hold the card: it is used as it is, when the reader says it is still up.
        result = ICCD_GetSlotStatus();
        shared = result == VNE_OK && Card.IsPresent && Card.IsActive;
    }
    if (!shared)
        result = ICCD_UpdateAfterSlotChange(0, 1, PreferredProtocol);
    if (result == VNE_OK && Card.IsActive && !(AlreadyHeld && CardHolders > 0))
        CardHolders++;
    VNLOG(VNLVL_INFO, fn, "result=[%d] shared=[%d] CardHolders=[%u]\n", result, shared, CardHolders);
    return result;
}

VNError TVarnoUSBDeviceHostICCD::ICCD_DisconnectCard()
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_DisconnectCard";
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    if (CardHolders > 0)
        CardHolders--;
    VNLOG(VNLVL_INFO, fn, "CardHolders=[%u]\n", CardHolders);
    if (CardHolders > 0)
        return VNE_OK;   // another connection still uses the card
    return ICCD_PowerOff();
}

VNError TVarnoUSBDeviceHostICCD::ICCD_InterruptRead(uint32_t Value)
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ICCD_InterruptRead";
    if (!IsProcessing) {
        VNLOG(VNLVL_ERROR, fn, "Dispositivo desconectado IsProcessing=[%d]\n", (int)IsProcessing);
        return VNE_DISCONNECTED;
    }
    if (!USBList) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, USBList=[%p]\n", (void *)USBList);
        return VNE_INVALID_PARAM;
    }
    TVarnoMemory msg;
    VNError result = USBInterruptRead(&msg, Value);
    if (result != VNE_OK)
        return result;
    int wasUpdating = IsUpdating.load();
    uint32_t updatesSeen = UpdateCount.load();
    TVarnoMutexLocker lock(CommandLock);
    CardChangeTeller tell(this);
    TVarnoByteCursor c(msg.FileData, msg.GetLen());
    if (msg.GetLen() < CCID_LEN_INT_MIN) {
        VNLOG(VNLVL_ERROR, fn, "Len of Interrupt is invalid, LenFileData=[%llu]\n", (unsigned long long)msg.GetLen());
        return VNE_OK;
    }
    uint8_t type = c.U8At(CCID_OFF_INT_TYPE);
    if (type != RDR_to_PC_NotifySlotChange) {
        VNLOG(VNLVL_ERROR, fn, "Data[0]=[0x%02X] of Interrupt is not RDR_to_PC_NotifySlotChange=[0x%02X]\n", type,
              RDR_to_PC_NotifySlotChange);
        return VNE_OK;
    }
    uint8_t state = c.U8At(CCID_OFF_INT_SLOT_STATE);
    VNLOG(VNLVL_INFO, fn, "NotifySlotChange: bmSlotICCDState=[0x%02X]\n", state);
    int present = (state & CCID_SLOT_PRESENT) ? 1 : 0;
    if (wasUpdating || UpdateCount.load() != updatesSeen || (present && CardHolders > 0)) {
        // An update ran after this notification was sent (a client's connection, say), or a
        // client holds the card: the card is neither guessed inactive nor power-cycled; the
        // reader's slot status says what the slot holds now.
        VNLOG(VNLVL_INFO, fn, "NotifySlotChange: estado lido da leitora, IsUpdating=[%d] CardHolders=[%u]\n",
              wasUpdating, CardHolders);
        (void)ICCD_GetSlotStatus();  // logs its failures; the card flags follow its answer
        return VNE_OK;
    }
    int changed;
    {
        TVarnoMutexLocker slock(StateLock);
        int before = Card.IsPresent;
        if (Card.IsActive || before != present)
            CardChanged.store(1);
        Card.IsActive = 0;
        Card.IsPresent = (uint8_t)present;
        changed = (state & CCID_SLOT_CHANGED) || before != present;
    }
    if (changed && !wasUpdating)
        (void)ICCD_UpdateAfterSlotChange(1, 0, 0);  // logs its failures; the card state says the rest
    return VNE_OK;
}

VNError TVarnoUSBDeviceHostICCD::ThreadInterruptPolling()
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::ThreadInterruptPolling";
    VNLOG(VNLVL_TRACE_CCID, fn, "<%s IsProcessing=[%d]>\n", fn, (int)IsProcessing);
    VNError result = VNE_OK;
    while (IsProcessing && result == VNE_OK) {
        result = ICCD_InterruptRead(0);
        if (result != VNE_OK)
            VNLOG(VNLVL_ERROR, fn, "Falha na ICCD_InterruptRead, result=[%d]\n", result);
    }
    // A token that fails while still in service has most likely been unplugged: the list
    // looks at once instead of at its next period, so that waits on its reader end sooner.
    if (result != VNE_OK && IsProcessing && USBList)
        USBList->SemRequestUpdate.Unlock();
    VNLOG(VNLVL_TRACE_CCID, fn, "</%s IsProcessing=[%d]>\n", fn, (int)IsProcessing);
    return result;
}

int TVarnoUSBDeviceHostICCD::local_ThreadInterruptPolling(void *Param)
{
    TVarnoUSBDeviceHostICCD *self = (TVarnoUSBDeviceHostICCD *)Param;
    if (self)
        (void)self->ThreadInterruptPolling();  // the thread's end is its only outcome
    return 0;
}

VNError TVarnoUSBDeviceHostICCD::OnDeviceCreated()
{
    static const char *fn = "TVarnoUSBDeviceHostICCD::OnDeviceCreated";
    VNLOG(VNLVL_TRACE_CCID, fn, "<%s ProcessInThread=[%d]>\n", fn, (int)ProcessInThread);
    if (!ProcessInThread) {
        VNLOG(VNLVL_WARN, fn, "Processamento do cliente desativado, ProcessInThread=[%d]\n", (int)ProcessInThread);
        return VNE_OK;
    }
    if (!thInterruptPolling.Start(local_ThreadInterruptPolling, this)) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao criar local_ThreadInterruptPolling\n");
        return VNE_SYSTEM_FAIL;
    }
    (void)ICCD_UpdateAfterSlotChange(0, 0, 0);  // logs its failures; the card state says the rest
    return VNE_OK;
}

VNError TVarnoUSBDeviceHostICCD::OnDeviceDestroy()
{
    {
        TVarnoMutexLocker lock(ProcessingLock);
        IsProcessing = 0;
    }
    // Closes the device, so that a pending interrupt read returns; the thread is then
    // joined before anyone may free the device.
    USBClear();
    thInterruptPolling.Stop();
    return VNE_OK;
}
