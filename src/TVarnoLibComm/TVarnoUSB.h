#pragma once
// USB device and list model: one object per USB device that the platform enumeration
// finds, the list that keeps them with its mark-and-sweep update cycle, and the filters
// read from the configuration. The platform layer (TVarnoUSB_Linux.h) supplies property
// reads and the transfers; TVarnoUSBDeviceHostICCD.h adds the CCID token host.
#include <atomic>
#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoThread.h"

// Vendor ids of the smart-card tokens for which the list creates a token host.
#define VNUSB_VENDOR_TOKEN_1 0x0483
#define VNUSB_VENDOR_TOKEN_2 0x058F

// Time limits of a device, in milliseconds.
#define VNUSB_TO_FIRST_ANSWER_MS 20000   // first read of a CCID answer
#define VNUSB_TO_CONTINUATION_MS 1000    // each further read of a data block
#define VNUSB_TO_THIRD_MS        5000    // kept for the record layout; read by no operation

// Property numbers of USBGetProperty.
#define VNUSB_PROP_NAME          0
#define VNUSB_PROP_SERIAL        1
#define VNUSB_PROP_MANUFACTURER  2
#define VNUSB_PROP_INSTANCE_ID   4
#define VNUSB_PROP_VENDOR_ID     5
#define VNUSB_PROP_PRODUCT_ID    6

class TVarnoUSBListBase;
class TVarnoUSBDeviceHostICCD;

// One configured USB filter; stored, consulted by no operation.
class TVarnoUSBFilter {
public:
    uint32_t Kind;          // configuration key "Filter"
    uint16_t USBVendorID;
    uint16_t USBProductID;
    uint32_t Reserved[4];   // further fields of the record, zero

    TVarnoUSBFilter();
};

// Owned filters.
class TVarnoUSBFilterList {
public:
    TVarnoList List;

    TVarnoUSBFilterList() = default;
    ~TVarnoUSBFilterList();
    TVarnoUSBFilterList(const TVarnoUSBFilterList &) = delete;
    TVarnoUSBFilterList &operator=(const TVarnoUSBFilterList &) = delete;

    TVarnoUSBFilter *Create();
    [[nodiscard]] VNError Delete(TVarnoUSBFilter *USBFilter);
    TVarnoUSBFilter *GetItem(uint32_t Index);
    [[nodiscard]] VNError Clear();
    uint32_t Count() const { return List.Count; }
};

class TVarnoUSBDeviceBase {
public:
    int32_t IsNew;            // created in the current pass and not yet announced
    int32_t MarkToDelete;     // not found again in the current pass
    std::atomic<int32_t> IsProcessing;   // in service; read without a lock by the loops
    int32_t ProcessInThread;  // may run its own polling thread
    uint32_t HandleCRC;       // card handle; unique among the live devices of one list
    TVarnoUSBListBase *USBList;   // owner, not owned
    TVarnoMutex StateLock;    // guards the card state of a token host
    TVarnoMutex ProcessingLock;   // taken when IsProcessing is cleared
    uint32_t TO_FirstAnswerMS;
    uint32_t TO_ContinuationMS;
    uint32_t TO_ThirdMS;
    uint16_t USBBus;
    uint16_t USBAddress;
    uint32_t USBClass;
    uint32_t USBSubClass;
    uint32_t USBDeviceProtocol;
    uint16_t USBVendorID;
    uint16_t USBProductID;
    TVarnoMemory USBName;
    TVarnoMemory USBDevicePath;
    TVarnoMemory USBSerialNumber;
    TVarnoMemory USBManufacturer;
    TVarnoMemory USBNameExport;   // "%s - %s (%04X)": name, serial, HandleCRC

    TVarnoUSBDeviceBase();
    virtual ~TVarnoUSBDeviceBase();
    TVarnoUSBDeviceBase(const TVarnoUSBDeviceBase &) = delete;
    TVarnoUSBDeviceBase &operator=(const TVarnoUSBDeviceBase &) = delete;

    [[nodiscard]] virtual VNError USBClear();
    [[nodiscard]] virtual VNError UpdateInfo();
    [[nodiscard]] virtual VNError USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *RetValue = nullptr);
    [[nodiscard]] virtual VNError USBControl();
    [[nodiscard]] virtual VNError USBWrite(TVarnoMemory *Data);
    [[nodiscard]] virtual VNError USBRead(TVarnoMemory *Data, uint32_t TimeOutMS);
    [[nodiscard]] virtual VNError USBInterruptRead(TVarnoMemory *Data, uint32_t Value);
    [[nodiscard]] virtual VNError USBInterruptStop();
    [[nodiscard]] virtual VNError PrepareDeviceToCreate();
    [[nodiscard]] virtual VNError OnDeviceCreated();
    [[nodiscard]] virtual VNError OnDeviceDestroy();

    // The token host behind this device, or null for a plain device; callers that need a
    // token (card handles, reader operations) use this instead of a cast.
    virtual TVarnoUSBDeviceHostICCD *GetHostICCD() { return nullptr; }

protected:
    [[nodiscard]] VNError BaseClassCall(const char *FuncName);
};

class TVarnoUSBListBase {
public:
    TVarnoList DeviceList;        // owned devices, in creation order
    TVarnoMutex ListLock;         // re-entrant; guards DeviceList and the pass flags
    uint32_t HandleCRC;
    TVarnoThread thProcessUSB;    // update thread (run by the USB-list server)
    std::atomic<int32_t> HasThreadRunning;   // set by the update thread's owner, read without a lock
    uint32_t TimeWaitUpdateMS;
    TVarnoSemaphore SemRequestUpdate;
    TVarnoSemaphore SemUpdateDone;
    TVarnoUSBFilterList FilterList;

    TVarnoUSBListBase();
    virtual ~TVarnoUSBListBase();
    TVarnoUSBListBase(const TVarnoUSBListBase &) = delete;
    TVarnoUSBListBase &operator=(const TVarnoUSBListBase &) = delete;

    [[nodiscard]] virtual VNError RequestUpdateDevice(uint32_t TimeOutWaitUpdateMS);
    // 0 when an update is due, 32 when nothing changed.
    [[nodiscard]] virtual VNError HasChangedDeviceList();
    [[nodiscard]] virtual VNError UpdateDeviceList(int GetOnlyPresent, TVarnoList *ListGuidFilter = nullptr);

    TVarnoUSBDeviceBase *USDBDevice_Get(const char *USBDevicePath, uint16_t USBBus, uint16_t USBAddress,
                                        uint16_t USBVendorID, uint16_t USBProductID);
    TVarnoUSBDeviceBase *USBDevice_Create(const char *USBDevicePath, uint32_t USBClass, uint32_t USBSubClass,
                                          uint32_t USBDeviceProtocol, uint16_t USBBus, uint16_t USBAddress,
                                          uint16_t USBVendorID, uint16_t USBProductID);
    TVarnoUSBDeviceBase *GetOrCreateUSDBDevice(const char *USBDevicePath, uint32_t USBClass, uint32_t USBSubClass,
                                               uint32_t USBDeviceProtocol, uint16_t USBBus, uint16_t USBAddress,
                                               uint16_t USBVendorID, uint16_t USBProductID);
    [[nodiscard]] VNError MarkAlLToDelete();
    [[nodiscard]] VNError DeleteIfMarkToDelete();
    [[nodiscard]] VNError GetDeviceFromName(const char *USBNameExport, TVarnoUSBDeviceBase **RetUSBDeviceBase = nullptr);
    // The first device whose HandleCRC is the given one: 0, 134 when none, 2 for handle 0.
    [[nodiscard]] VNError GetDeviceFromHandle(uint32_t HandleCRC, TVarnoUSBDeviceBase **RetUSBDeviceBase = nullptr);
    [[nodiscard]] VNError DeleteUSBDevice(TVarnoUSBDeviceBase *Device);
    // Every device announced as destroyed and deleted; the list is left empty.
    [[nodiscard]] VNError DeleteAllDevices();
    uint32_t Count() { return DeviceList.Count; }

protected:
    // Makes the object for a new device: a token host for the token vendor ids, else a
    // plain device. The platform layer and tests may supply their own kinds.
    virtual TVarnoUSBDeviceBase *NewUSBDevice(uint16_t USBVendorID, uint16_t USBProductID);
    // A HandleCRC for a new device: its byte-sum value when no live device has it, else the
    // next free value.
    uint32_t FreeHandleCRC(uint32_t Wanted, const TVarnoUSBDeviceBase *Except);
};
