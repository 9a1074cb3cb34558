#pragma once
// USB device and list model: one object per USB device that the platform enumeration
// finds, the list that keeps them with its mark-and-sweep update cycle, and the filters
// read from the configuration. The platform layer (TVarnoUSB_Linux.h) supplies property
// reads and the transfers; TVarnoUSBDeviceHostICCD.h adds the CCID token host.
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <vector>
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

// Most handles tried for a reader name whose reference no other reader has.
#define VNUSB_HANDLE_TRIES 256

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
    // Card handle, given by the list: never given to another device of the same list while
    // handles are left (TVarnoUSBListBase::NewHandle).
    uint32_t HandleCRC;
    // Seen by client sessions (reader list, lookups by name or handle) only once announced;
    // cleared when the device leaves the list. Written under the list lock.
    std::atomic<int32_t> IsPublished;
    // Client sessions inside the device now (TVarnoUSBDeviceUse). A device that left the
    // list is freed once none is inside it, whatever the other devices are doing.
    std::atomic<uint32_t> UseCount;
    // It left the list (unplugged, or replaced by the object of a device found at its place):
    // a transfer waiting on it ends at once, whatever the device does with it, and no new
    // one starts. Set under the list lock, read without a lock by the transport.
    std::atomic<int32_t> IsGone;
    // Its preparation found it held by another driver: it is not listed and is prepared
    // again at each pass until it can be claimed.
    int32_t WaitsForClaim;
    // Announces the device (OnDeviceCreated, whose first update may wait on the device)
    // away from the list's update thread, when the list asks for it.
    TVarnoThread thAnnounce;
    int32_t HasAnnounceThread;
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

    // The reader name of a device: "%s - %s (%04X)" of its name, serial number and handle.
    static void FormatReaderName(TVarnoMemory *Out, const char *Name, const char *Serial, uint32_t Handle);

    // The token host behind this device, or null for a plain device; callers that need a
    // token (card handles, reader operations) use this instead of a cast.
    virtual TVarnoUSBDeviceHostICCD *GetHostICCD() { return nullptr; }

protected:
    [[nodiscard]] VNError BaseClassCall(const char *FuncName);
};

// A client session's use of one device: taken under the list lock on a device found in the
// list, given back when the scope ends. While any is held the device is not freed, even
// after it left the list; once it has left, no new one can be taken on it.
class TVarnoUSBDeviceUse {
public:
    TVarnoUSBDeviceBase *Device;

    TVarnoUSBDeviceUse() : Device(nullptr) {}
    ~TVarnoUSBDeviceUse() { Release(); }
    TVarnoUSBDeviceUse(const TVarnoUSBDeviceUse &) = delete;
    TVarnoUSBDeviceUse &operator=(const TVarnoUSBDeviceUse &) = delete;

    // The device's list lock is held by the caller.
    void Take(TVarnoUSBDeviceBase *SetDevice);
    void Release();
};

// One that sleeps until the state of a reader of the list may have changed (a status-change
// wait): told by the list at each such change (a device listed or gone, a card in or out,
// powered or not) and at the program's stop. Called on the thread that made the change; it
// only wakes its sleeper and takes no lock of the list or of a device.
class TVarnoUSBChangeListener {
public:
    virtual ~TVarnoUSBChangeListener() = default;
    virtual void OnReaderChange() = 0;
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
    // Set when the program stops: a transfer that is waiting for its device gives up at its
    // next slice instead of waiting out its time limit.
    std::atomic<int32_t> IsStopping;
    // 1: a new device is announced on its own thread, so that a device that does not answer
    // holds up neither the pass nor the other devices; it is listed once that has ended.
    // 0: announced inside the pass (the default).
    int32_t AnnounceInBackground;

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
    // Takes the device out of service and frees it at once (it leaves the list too).
    [[nodiscard]] VNError DeleteUSBDevice(TVarnoUSBDeviceBase *Device);
    // Every device leaves the list. Force 1: each is announced as destroyed and freed now
    // (no session may be using one); 0: each is freed once no session is inside it
    // (FreeRetiredDevices).
    [[nodiscard]] VNError DeleteAllDevices(int Force = 1);
    uint32_t Count() { return DeviceList.Count; }

    // Devices that left the list are freed here: with Force 0 each one that no session is
    // inside (its UseCount is 0), the others at a later call; with Force 1 all at once.
    void FreeRetiredDevices(int Force);
    // Ends waiting transfers of every device at their next slice, and the status-change
    // waits on its readers, for the program's stop.
    void StopTransfers();
    // Change listeners: one added is told of every later change until it is removed; once
    // RemoveChangeListener has returned it is not called any more.
    void AddChangeListener(TVarnoUSBChangeListener *Listener);
    void RemoveChangeListener(TVarnoUSBChangeListener *Listener);
    // Tells every listener that a reader's state may have changed. Takes only the listeners'
    // lock (never held while a list or device lock is taken).
    void NotifyReaderChange();
    // 1 when a device waits to be claimed from another driver (a pass is then due).
    int HasPendingDevices();
    // The handle that Device shows in its reader name, chosen when the name is first made
    // (under the list lock): its own handle when the name's reader reference (the byte sum of the
    // name, which is how a reader travels on the wire) is not that of another device's
    // name; otherwise new handles are taken until one gives a reference of its own (the
    // ones passed over are free again later). A device keeps the handle while it is listed.
    uint32_t ChooseReaderHandle(TVarnoUSBDeviceBase *Device, const char *Name, const char *Serial);
    // 1 when the handle was given to a device of this list (live or gone).
    int WasHandleIssued(uint32_t Handle);
    // The thread function of a device's announcement.
    static int local_AnnounceDevice(void *Param);

protected:
    // Makes the object for a new device: a token host for the token vendor ids, else a
    // plain device. The platform layer and tests may supply their own kinds.
    virtual TVarnoUSBDeviceBase *NewUSBDevice(uint16_t USBVendorID, uint16_t USBProductID);
    // A card handle for a new device, 1 to 0xFFFF: the next never given; once all were
    // given, the one free the longest. 0 when every handle belongs to a live device.
    uint32_t NewHandle();
    // Takes the device out of the list (and the sessions' sight) and keeps it until it can
    // be freed; its handle is free again only after every unused one. List lock held.
    void RetireDeviceLocked(TVarnoUSBDeviceBase *Device);
    // OnDeviceCreated, then the device is listed (unless it left the list meanwhile).
    VNError AnnounceDevice(TVarnoUSBDeviceBase *Device);

    uint32_t NextHandle;                          // the next handle never given; 0x10000 when all were
    std::deque<uint32_t> FreeHandles;             // handles of gone devices, the longest-free first
    std::vector<TVarnoUSBDeviceBase *> RetiredDevices;   // out of the list, not yet freed

private:
    // Guards Listeners. It may be taken while a list or device lock is held, so nothing
    // takes those inside it: a listener only wakes its sleeper.
    std::mutex ListenerLock;
    std::set<TVarnoUSBChangeListener *> Listeners;
};
