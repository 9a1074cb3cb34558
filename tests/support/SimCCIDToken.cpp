#include "SimCCIDToken.h"
#include <chrono>
#include <cstring>
#include "TVarnoByteCursor.h"

// ---------------------------------------------------------------------------------------
// Token

SimCCIDToken::SimCCIDToken() : atr(AtrT1()) {}

SimBytes SimCCIDToken::AtrT1()
{
    SimBytes a = {0x3B, 0x82, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43};
    a.push_back(ICCD_CalcTCK(a.data() + 1, (uint16_t)(a.size() - 1)));
    return a;
}

SimBytes SimCCIDToken::AtrT0()
{
    return {0x3B, 0x02, 0x14, 0x50};
}

void SimCCIDToken::SetATR(const SimBytes &Atr)
{
    std::lock_guard<std::mutex> l(mu);
    atr = Atr;
}

SimBytes SimCCIDToken::GetATR()
{
    std::lock_guard<std::mutex> l(mu);
    return atr;
}

void SimCCIDToken::Insert(int Notify)
{
    std::lock_guard<std::mutex> l(mu);
    present = 1;
    powered = 0;
    if (Notify)
        interruptIn.push_back({RDR_to_PC_NotifySlotChange, CCID_SLOT_PRESENT | CCID_SLOT_CHANGED});
    cv.notify_all();
}

void SimCCIDToken::Remove(int Notify)
{
    std::lock_guard<std::mutex> l(mu);
    present = 0;
    powered = 0;
    if (Notify)
        interruptIn.push_back({RDR_to_PC_NotifySlotChange, CCID_SLOT_CHANGED});
    cv.notify_all();
}

int SimCCIDToken::IsCardPresent()
{
    std::lock_guard<std::mutex> l(mu);
    return present;
}

int SimCCIDToken::IsPowered()
{
    std::lock_guard<std::mutex> l(mu);
    return powered;
}

void SimCCIDToken::SetApduHandler(std::function<SimBytes(const SimBytes &)> Handler)
{
    std::lock_guard<std::mutex> l(mu);
    apdu = std::move(Handler);
}

void SimCCIDToken::SetFault(Fault F, int Count, uint32_t Arg)
{
    std::lock_guard<std::mutex> l(mu);
    fault = F;
    faultCount = Count;
    faultArg = Arg;
}

void SimCCIDToken::PushInterrupt(const SimBytes &Msg)
{
    std::lock_guard<std::mutex> l(mu);
    interruptIn.push_back(Msg);
    cv.notify_all();
}

int SimCCIDToken::InterruptsQueued()
{
    std::lock_guard<std::mutex> l(mu);
    return (int)interruptIn.size();
}

std::vector<SimBytes> SimCCIDToken::Received()
{
    std::lock_guard<std::mutex> l(mu);
    return received;
}

int SimCCIDToken::CountReceived(uint8_t MessageType)
{
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto &m : received)
        n += !m.empty() && m[0] == MessageType;
    return n;
}

void SimCCIDToken::ClearReceived()
{
    std::lock_guard<std::mutex> l(mu);
    received.clear();
}

SimBytes SimCCIDToken::ClassDescriptor()
{
    SimBytes d(CCID_DESC_LEN, 0);
    d[0] = CCID_DESC_LEN;
    d[1] = CCID_DESC_TYPE;
    d[2] = 0x10;   // bcdCCID 1.10
    d[3] = 0x01;
    d[CCID_DESC_OFF_MAX_SLOT_INDEX] = 0;
    d[CCID_DESC_OFF_VOLTAGE_SUPPORT] = 0x07;
    VNPutLE32(&d[CCID_DESC_OFF_PROTOCOLS], 0x03);
    VNPutLE32(&d[CCID_DESC_OFF_DEFAULT_CLOCK], 4000);
    VNPutLE32(&d[CCID_DESC_OFF_MAX_CLOCK], 4000);
    VNPutLE32(&d[CCID_DESC_OFF_DATA_RATE], 10752);
    VNPutLE32(&d[CCID_DESC_OFF_MAX_DATA_RATE], 10752);
    VNPutLE32(&d[CCID_DESC_OFF_MAX_IFSD], 254);
    VNPutLE32(&d[CCID_DESC_OFF_FEATURES], 0x000404BE);
    VNPutLE32(&d[CCID_DESC_OFF_MAX_MESSAGE_LEN], MaxMessageLength);
    d[CCID_DESC_OFF_PIN_SUPPORT] = 0x00;
    d[CCID_DESC_OFF_MAX_BUSY_SLOTS] = 1;
    return d;
}

uint8_t SimCCIDToken::IccStatusLocked() const
{
    return !present ? 2 : powered ? CCID_ICC_ACTIVE : CCID_ICC_INACTIVE;
}

static SimBytes DefaultApdu(const SimBytes &c)
{
    if (c.size() >= 2 && c[0] == 0x00 && c[1] == 0xA4)
        return {0x90, 0x00};
    if (c.size() == 5 && c[0] == 0x00 && c[1] == 0x84) {
        size_t n = c[4] ? c[4] : 256;
        SimBytes r(n, 0x5A);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
    if (c.size() >= 5 && c[0] == 0x80 && c[1] == 0xEE) {
        SimBytes r;
        if (c[4] != 0 && c.size() >= 5u + c[4]) {
            r.assign(c.begin() + 5, c.begin() + 5 + c[4]);
        } else if (c[4] == 0 && c.size() >= 7) {   // extended Lc
            size_t lc = ((size_t)c[5] << 8) | c[6];
            if (c.size() >= 7 + lc)
                r.assign(c.begin() + 7, c.begin() + 7 + lc);
        }
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
    return {0x6D, 0x00};
}

void SimCCIDToken::QueueAnswerLocked(uint8_t Type, uint8_t Seq, uint8_t Status, uint8_t Error, uint8_t Specific,
                                     const SimBytes &Data)
{
    Fault f = faultCount != 0 ? fault : FaultNone;
    if (f != FaultNone && faultCount > 0)
        faultCount--;
    if (f == FaultSilence)
        return;
    if (f == FaultNoCard)
        Status = (uint8_t)((Status & 0xFC) | 2);
    if (f == FaultCommandFailed) {
        Status = (uint8_t)((Status & 0x3F) | (CCID_CMD_FAILED << 6));
        Error = 0xFE;
    }
    // the answer's time on the pipe: after the paced time extensions, when there are some
    auto answerAt = std::chrono::steady_clock::time_point{};
    if (f == FaultTimeExtension || f == FaultPacedTimeExtension) {
        // the card asks for more time, as many times as told, before it answers
        uint32_t n = faultArg ? faultArg : 1;
        auto at = std::chrono::steady_clock::time_point{};
        auto step = std::chrono::milliseconds(f == FaultPacedTimeExtension ? TimeExtensionEveryMS : 0);
        if (f == FaultPacedTimeExtension)
            at = std::chrono::steady_clock::now() + step;
        for (uint32_t i = 0; i < n; i++) {
            SimBytes te(CCID_LEN_HEADER, 0);
            te[CCID_OFF_MESSAGE_TYPE] = Type;
            te[CCID_OFF_SEQ] = Seq;
            te[CCID_OFF_STATUS] = (uint8_t)((Status & 0x03) | (CCID_CMD_TIME_EXTENSION << 6));
            te[CCID_OFF_ERROR] = 1;   // the waiting-time multiplier
            PushBulkInLocked(std::move(te), at);
            if (f == FaultPacedTimeExtension)
                at += step;
        }
        answerAt = at;
    }
    SimBytes data = Data;
    if (f == FaultParamsLength && Type == RDR_to_PC_Parameters && !data.empty())
        data.pop_back();
    SimBytes m(CCID_LEN_HEADER, 0);
    m.reserve(CCID_LEN_HEADER + data.size() + (f == FaultTrailingBytes ? faultArg : 0));
    m[CCID_OFF_MESSAGE_TYPE] = f == FaultWrongType ? (uint8_t)(Type + 1) : Type;
    VNPutLE32(&m[CCID_OFF_LENGTH], f == FaultHugeLength ? faultArg : (uint32_t)data.size());
    m[CCID_OFF_SLOT] = 0;
    m[CCID_OFF_SEQ] = f == FaultWrongSeq ? (uint8_t)(Seq + 1) : Seq;
    m[CCID_OFF_STATUS] = Status;
    m[CCID_OFF_ERROR] = Error;
    m[CCID_OFF_SPECIFIC] = Specific;
    m.insert(m.end(), data.begin(), data.end());
    if (f == FaultTrailingBytes)
        m.insert(m.end(), faultArg, 0xEE);
    if (f == FaultShortAnswer && faultArg < m.size())
        m.resize(faultArg);
    if (f == FaultEmptyContinuation) {
        m.resize(CCID_LEN_HEADER);
        PushBulkInLocked(m);
        for (int i = 0; i < 3; i++)
            PushBulkInLocked({});
        cv.notify_all();
        return;
    }
    if (f == FaultSplitDataBlock && faultArg > 0) {
        for (size_t off = 0; off < m.size(); off += faultArg)
            PushBulkInLocked(SimBytes(m.begin() + off, m.begin() + std::min(m.size(), (size_t)off + faultArg)));
    } else if (f == FaultSlowDataBlock) {
        auto at = std::chrono::steady_clock::now();
        for (size_t off = 0; off < m.size(); off += 16) {
            PushBulkInLocked(SimBytes(m.begin() + off, m.begin() + std::min(m.size(), off + 16)), at);
            at += std::chrono::milliseconds(faultArg);
        }
    } else if (f == FaultLateAnswer) {
        PushBulkInLocked(std::move(m), std::chrono::steady_clock::now() + std::chrono::milliseconds(faultArg));
    } else {
        PushBulkInLocked(std::move(m), answerAt);
    }
    cv.notify_all();
}

void SimCCIDToken::AnswerLocked(const SimBytes &Msg)
{
    TVarnoByteCursor c(Msg.data(), Msg.size());
    uint8_t type = c.U8At(CCID_OFF_MESSAGE_TYPE);
    uint32_t len = c.LE32At(CCID_OFF_LENGTH);
    uint8_t seq = c.U8At(CCID_OFF_SEQ);
    if (!c.Ok() || Msg.size() < CCID_LEN_HEADER)
        return;   // a real reader ignores what it cannot read
    SimBytes data;
    if (Msg.size() >= CCID_LEN_HEADER + (size_t)len)
        data.assign(Msg.begin() + CCID_LEN_HEADER, Msg.begin() + CCID_LEN_HEADER + len);
    switch (type) {
    case PC_to_RDR_GetSlotStatus:
        QueueAnswerLocked(RDR_to_PC_SlotStatus, seq, IccStatusLocked(), 0, 0, {});
        break;
    case PC_to_RDR_IccPowerOff: {
        int failing = faultCount != 0 && fault == FaultPowerOffFails;
        if (failing) {
            if (faultCount > 0)
                faultCount--;
            SimBytes m(CCID_LEN_HEADER, 0);
            m[0] = RDR_to_PC_SlotStatus;
            m[CCID_OFF_SEQ] = seq;
            m[CCID_OFF_STATUS] = (uint8_t)((CCID_CMD_FAILED << 6) | IccStatusLocked());
            m[CCID_OFF_ERROR] = 0xFE;
            // a power-off whose answer is a malformed length: the host sees an error
            m.resize(5);
            PushBulkInLocked(m);
            cv.notify_all();
            break;
        }
        powered = 0;
        QueueAnswerLocked(RDR_to_PC_SlotStatus, seq, IccStatusLocked(), 0, 0, {});
        break;
    }
    case PC_to_RDR_IccPowerOn:
        if (!present) {
            QueueAnswerLocked(RDR_to_PC_DataBlock, seq, (CCID_CMD_FAILED << 6) | 2, 0xFE, 0, {});
            break;
        }
        powered = 1;
        QueueAnswerLocked(RDR_to_PC_DataBlock, seq, IccStatusLocked(), 0, 0, atr);
        break;
    case PC_to_RDR_SetParameters:
        QueueAnswerLocked(RDR_to_PC_Parameters, seq, IccStatusLocked(), 0, c.U8At(CCID_OFF_STATUS), data);
        break;
    case PC_to_RDR_XfrBlock:
        if (!present || !powered) {
            QueueAnswerLocked(RDR_to_PC_DataBlock, seq, (CCID_CMD_FAILED << 6) | IccStatusLocked(), 0xFE, 0, {});
            break;
        }
        QueueAnswerLocked(RDR_to_PC_DataBlock, seq, IccStatusLocked(), 0, 0, apdu ? apdu(data) : DefaultApdu(data));
        break;
    default:
        // command not supported: slot status with a failed command, bError 0 (bad bMessageType)
        QueueAnswerLocked(RDR_to_PC_SlotStatus, seq, (CCID_CMD_FAILED << 6) | IccStatusLocked(), 0, 0, {});
        break;
    }
}

void SimCCIDToken::WriteBulkOut(const SimBytes &Msg)
{
    std::lock_guard<std::mutex> l(mu);
    received.push_back(Msg);
    AnswerLocked(Msg);
}

void SimCCIDToken::PushBulkInLocked(SimBytes Bytes, std::chrono::steady_clock::time_point Ready)
{
    // the pipe keeps its order: nothing overtakes an answer that is not there yet
    if (!bulkIn.empty() && bulkIn.back().Ready > Ready)
        Ready = bulkIn.back().Ready;
    bulkIn.push_back({std::move(Bytes), Ready});
}

int SimCCIDToken::ReadBulkIn(SimBytes &Out, int TimeOutMS)
{
    std::unique_lock<std::mutex> l(mu);
    int gen = wakeGen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutMS < 0 ? 0 : TimeOutMS);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (!bulkIn.empty() && bulkIn.front().Ready <= now) {
            Out = std::move(bulkIn.front().Bytes);
            bulkIn.pop_front();
            return 1;
        }
        if (wakeGen != gen || now >= deadline)
            return 0;
        auto until = deadline;
        if (!bulkIn.empty() && bulkIn.front().Ready < until)
            until = bulkIn.front().Ready;
        cv.wait_until(l, until);
    }
}

int SimCCIDToken::ReadInterrupt(SimBytes &Out, int TimeOutMS)
{
    std::unique_lock<std::mutex> l(mu);
    int gen = wakeGen;
    cv.wait_for(l, std::chrono::milliseconds(TimeOutMS < 0 ? 0 : TimeOutMS),
                [&] { return !interruptIn.empty() || wakeGen != gen; });
    if (interruptIn.empty())
        return 0;
    Out = std::move(interruptIn.front());
    interruptIn.pop_front();
    return 1;
}

void SimCCIDToken::WakeAll()
{
    std::lock_guard<std::mutex> l(mu);
    wakeGen++;
    cv.notify_all();
}

// ---------------------------------------------------------------------------------------
// Host over the token

SimCCIDHost::SimCCIDHost(std::shared_ptr<SimCCIDToken> SetToken) : Token(std::move(SetToken))
{
    if (Token) {
        SimBytes d = Token->ClassDescriptor();
        OnClassDescriptor(d.data(), (uint32_t)d.size(), 0);
    }
}

SimCCIDHost::~SimCCIDHost()
{
    // The polling thread calls this class's transfers: end it while they still exist.
    if (thInterruptPolling.IsRunning() || IsProcessing)
        (void)OnDeviceDestroy();
}

VNError SimCCIDHost::USBClear()
{
    Closed = 1;
    if (Token)
        Token->WakeAll();
    return TVarnoUSBDeviceHostICCD::USBClear();
}

VNError SimCCIDHost::USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *)
{
    if (!RetData)
        return VNE_INVALID_PARAM;
    RetData->Clear();
    if (!Token)
        return VNE_OK;
    const std::string *s = USBProperty == VNUSB_PROP_NAME       ? &Token->Product
                           : USBProperty == VNUSB_PROP_SERIAL     ? &Token->Serial
                           : USBProperty == VNUSB_PROP_MANUFACTURER ? &Token->Manufacturer
                                                                  : nullptr;
    if (!s)
        return VNE_INVALID_PARAM;
    RetData->AddString(s->c_str());
    return VNE_OK;
}

VNError SimCCIDHost::USBWrite(TVarnoMemory *Data)
{
    if (Closed || !Token)
        return VNE_DISCONNECTED;
    Token->WriteBulkOut(SimBytes(Data->FileData, Data->FileData + Data->GetLen()));
    return VNE_OK;
}

VNError SimCCIDHost::USBRead(TVarnoMemory *Data, uint32_t TimeOutMS)
{
    if (Closed || !Token)
        return VNE_DISCONNECTED;
    SimBytes b;
    if (!Token->ReadBulkIn(b, (int)TimeOutMS))
        return Closed ? VNE_DISCONNECTED : VNE_TIMEOUT;
    if (b.size() > MaxBulkInLength())
        b.resize(MaxBulkInLength());   // a bulk-in transfer never holds more than asked for
    Data->Clear();
    if (!b.empty())
        Data->Add(b.data(), (uint32_t)b.size());
    return VNE_OK;
}

VNError SimCCIDHost::USBInterruptRead(TVarnoMemory *Data, uint32_t)
{
    InterruptReads++;
    while (!Closed && Token) {
        SimBytes b;
        if (Token->ReadInterrupt(b, 200)) {
            Data->Clear();
            if (!b.empty())
                Data->Add(b.data(), (uint32_t)b.size());
            return VNE_OK;
        }
    }
    return VNE_DISCONNECTED;
}

VNError SimCCIDHost::PrepareDeviceToCreate()
{
    if (PrepareResult != 0)
        return PrepareResult;
    Closed = 0;
    IsProcessing = 1;
    return VNE_OK;
}

// ---------------------------------------------------------------------------------------
// Plain device and list

VNError SimPlainDevice::USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *)
{
    if (!RetData)
        return VNE_INVALID_PARAM;
    RetData->Clear();
    if (USBProperty == VNUSB_PROP_NAME)
        RetData->AddString(Product.c_str());
    else if (USBProperty == VNUSB_PROP_SERIAL)
        RetData->AddString(Serial.c_str());
    return VNE_OK;
}

SimUSBList::~SimUSBList()
{
    (void)DeleteAllDevices();
}

std::string SimUSBList::Plug(std::shared_ptr<SimCCIDToken> Token, uint16_t VendorID, uint16_t ProductID)
{
    std::lock_guard<std::mutex> l(busMu);
    uint16_t addr = nextAddress++;
    std::string path = "/sys/bus/usb/devices/1-" + std::to_string(addr);
    bus.push_back({path, 1, addr, VendorID, ProductID, std::move(Token)});
    busVersion++;
    return path;
}

std::string SimUSBList::PlugPlain(uint16_t VendorID, uint16_t ProductID)
{
    return Plug(nullptr, VendorID, ProductID);
}

void SimUSBList::Unplug(const std::string &Path)
{
    std::lock_guard<std::mutex> l(busMu);
    for (size_t i = 0; i < bus.size(); i++) {
        if (bus[i].Path == Path) {
            if (bus[i].Token)
                bus[i].Token->WakeAll();
            bus.erase(bus.begin() + i);
            busVersion++;
            return;
        }
    }
}

TVarnoUSBDeviceBase *SimUSBList::NewUSBDevice(uint16_t USBVendorID, uint16_t USBProductID)
{
    if (USBVendorID == VNUSB_VENDOR_TOKEN_1 || USBVendorID == VNUSB_VENDOR_TOKEN_2)
        return new SimCCIDHost(nullptr);
    return new SimPlainDevice();
}

VNError SimUSBList::UpdateDeviceList(int, TVarnoList *)
{
    std::vector<Plugged> now;
    {
        std::lock_guard<std::mutex> l(busMu);
        now = bus;
        seenVersion = busVersion;
    }
    (void)MarkAlLToDelete();
    VNError result = VNE_OK;
    for (auto &p : now) {
        TVarnoUSBDeviceBase *d =
            GetOrCreateUSDBDevice(p.Path.c_str(), 0, 0, 0, p.Bus, p.Address, p.VendorID, p.ProductID);
        if (!d)
            return VNE_USB_DEVICE_NOT_CREATED;
        SimCCIDHost *h = dynamic_cast<SimCCIDHost *>(d);
        TVarnoMutexLocker lock(ListLock);
        if (h && !h->Token && p.Token) {
            h->Token = p.Token;
            SimBytes desc = p.Token->ClassDescriptor();
            (void)h->InfoICCD.LoadFromDescriptor(desc.data(), (uint32_t)desc.size());
        }
        result = d->UpdateInfo();   // reads the simulated names, no device wait
        if (result != VNE_OK)
            break;
    }
    (void)DeleteIfMarkToDelete();
    return result;
}

VNError SimUSBList::HasChangedDeviceList()
{
    std::lock_guard<std::mutex> l(busMu);
    return busVersion != seenVersion ? VNE_OK : VNE_EMPTY;
}
