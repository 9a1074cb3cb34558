#pragma once
// A simulated USB CCID token for the tests. SimCCIDToken is the token itself: it takes the
// CCID bulk messages the host writes and answers them with the real CCID bytes (slot
// status, power on with an ATR, parameters, data blocks), sends slot-change notifications
// on its interrupt pipe, and can be told to misbehave. Two hosts use it:
//  - SimCCIDHost, a token host whose transfer operations talk to the token directly, and
//    SimUSBList, a device list whose "bus" is a set of such tokens (plug and unplug);
//  - the umockdev emulation (UmockdevCCID.h), which answers libusb's usbfs requests with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "TVarnoUSBDeviceHostICCD.h"

typedef std::vector<uint8_t> SimBytes;

class SimCCIDToken {
public:
    // Faults applied to the answers that follow. Count: how many answers they touch
    // (-1: all until cleared).
    enum Fault {
        FaultNone,
        FaultWrongSeq,          // bSeq of the answer + 1
        FaultShortAnswer,       // answer cut to FaultArg bytes
        FaultSplitDataBlock,    // a data block sent in pieces of FaultArg bytes
        FaultTimeExtension,     // FaultArg time-extension blocks (at least one; bmCommandStatus 2,
                                // dwLength 0, the command's bSeq), each a transfer of its own,
                                // then the answer
        FaultPacedTimeExtension,// FaultArg time-extension blocks as a card at work on a long job
                                // sends them, one every TimeExtensionEveryMS, the answer one
                                // such step after the last
        FaultLateAnswer,        // the answer reaches the bulk-in pipe FaultArg ms after the command
        FaultSlowDataBlock,     // the answer in pieces of 16 bytes, one every FaultArg ms
        FaultCommandFailed,     // bmCommandStatus 1 and bError 0xFE
        FaultSilence,           // no answer at all
        FaultWrongType,         // bMessageType of the answer + 1
        FaultHugeLength,        // dwLength := FaultArg, with the real data only
        FaultParamsLength,      // parameters answer one byte shorter
        FaultTrailingBytes,     // FaultArg extra bytes after the answer in the same transfer
        FaultEmptyContinuation, // the header alone, then empty transfers only
        FaultPowerOffFails,     // power off answers with bmCommandStatus 1 and the card gone
        FaultNoCard,            // bmICCStatus 2 in the answer
    };

    std::string Product = "Token";
    std::string Serial = "0001";
    std::string Manufacturer = "Varno";
    uint16_t VendorID = 0x0483;
    uint16_t ProductID = 0xACD1;
    uint32_t MaxMessageLength = 271;    // dwMaxCCIDMessageLength of the class descriptor
    uint32_t TimeExtensionEveryMS = 1000;   // the step of FaultPacedTimeExtension

    SimCCIDToken();

    // Card in the slot.
    void SetATR(const SimBytes &Atr);
    SimBytes GetATR();
    // Insert or remove the card; a notification follows unless Notify is 0.
    void Insert(int Notify = 1);
    void Remove(int Notify = 1);
    int IsCardPresent();
    int IsPowered();
    // The response APDU for a command APDU (default: the command with 90 00 appended, or
    // for an extended case the requested length of 0x5A bytes and 90 00).
    void SetApduHandler(std::function<SimBytes(const SimBytes &)> Handler);

    void SetFault(Fault F, int Count = 1, uint32_t Arg = 0);
    // Raw interrupt message (for foreign or short messages).
    void PushInterrupt(const SimBytes &Msg);
    // Interrupt messages not read yet.
    int InterruptsQueued();

    // Transport side. The host's bulk-out message; its answer is queued for ReadBulkIn.
    void WriteBulkOut(const SimBytes &Msg);
    // 1 with the next bulk-in transfer within the time, else 0.
    int ReadBulkIn(SimBytes &Out, int TimeOutMS);
    // 1 with the next interrupt message within the time, else 0.
    int ReadInterrupt(SimBytes &Out, int TimeOutMS);
    // Wakes every waiting reader (they give 0).
    void WakeAll();

    // What the host sent, in order.
    std::vector<SimBytes> Received();
    int CountReceived(uint8_t MessageType);
    void ClearReceived();
    // The 54-byte CCID class descriptor this token describes itself with.
    SimBytes ClassDescriptor();
    // An ATR that names T=1 (TD1 0x81, TD2 0x31 with TA3 0xFE, TB3 0x45) and its TCK.
    static SimBytes AtrT1();
    // An ATR that names T=0 only (3B 02 14 50).
    static SimBytes AtrT0();

private:
    std::mutex mu;
    std::condition_variable cv;
    struct BulkIn {
        SimBytes Bytes;
        std::chrono::steady_clock::time_point Ready;   // not readable before this time
    };
    std::deque<BulkIn> bulkIn;
    std::deque<SimBytes> interruptIn;
    std::vector<SimBytes> received;
    SimBytes atr;
    int present = 1;
    int powered = 0;
    int wakeGen = 0;
    Fault fault = FaultNone;
    int faultCount = 0;
    uint32_t faultArg = 0;
    std::function<SimBytes(const SimBytes &)> apdu;

    void AnswerLocked(const SimBytes &Msg);
    void QueueAnswerLocked(uint8_t Type, uint8_t Seq, uint8_t Status, uint8_t Error, uint8_t Specific,
                           const SimBytes &Data);
    uint8_t IccStatusLocked() const;
    void PushBulkInLocked(SimBytes Bytes, std::chrono::steady_clock::time_point Ready = {});
};

// A token host whose transfers go straight to a SimCCIDToken.
class SimCCIDHost : public TVarnoUSBDeviceHostICCD {
public:
    std::shared_ptr<SimCCIDToken> Token;
    std::atomic<int> Closed{0};
    std::atomic<int> PrepareResult{0};   // what PrepareDeviceToCreate answers
    std::atomic<int> InterruptReads{0};  // interrupt reads started

    explicit SimCCIDHost(std::shared_ptr<SimCCIDToken> SetToken);
    ~SimCCIDHost() override;

    VNError USBClear() override;
    VNError USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *RetValue = nullptr) override;
    VNError USBWrite(TVarnoMemory *Data) override;
    VNError USBRead(TVarnoMemory *Data, uint32_t TimeOutMS) override;
    VNError USBInterruptRead(TVarnoMemory *Data, uint32_t Value) override;
    VNError PrepareDeviceToCreate() override;
};

// A plain (non-token) device of the simulated bus.
class SimPlainDevice : public TVarnoUSBDevice {
public:
    std::string Product = "Mouse";
    std::string Serial = "P1";
    VNError USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *RetValue = nullptr) override;
    VNError PrepareDeviceToCreate() override { return VNE_OK; }
    VNError OnDeviceCreated() override { return VNE_OK; }
    VNError OnDeviceDestroy() override { return VNE_OK; }
};

// A device list whose bus is a set of simulated tokens: Plug and Unplug change the bus,
// UpdateDeviceList runs the list's update cycle over it.
class SimUSBList : public TVarnoUSBList {
public:
    struct Plugged {
        std::string Path;
        uint16_t Bus, Address, VendorID, ProductID;
        std::shared_ptr<SimCCIDToken> Token;   // null for a plain device
    };

    SimUSBList() = default;
    ~SimUSBList() override;

    // Puts a device on the bus; returns its path.
    std::string Plug(std::shared_ptr<SimCCIDToken> Token, uint16_t VendorID = 0x0483, uint16_t ProductID = 0xACD1);
    std::string PlugPlain(uint16_t VendorID, uint16_t ProductID);
    void Unplug(const std::string &Path);

    VNError UpdateDeviceList(int GetOnlyPresent, TVarnoList *ListGuidFilter = nullptr) override;
    VNError HasChangedDeviceList() override;

protected:
    TVarnoUSBDeviceBase *NewUSBDevice(uint16_t USBVendorID, uint16_t USBProductID) override;

private:
    std::mutex busMu;
    std::vector<Plugged> bus;
    uint16_t nextAddress = 2;
    uint64_t busVersion = 1;
    uint64_t seenVersion = 0;
};
