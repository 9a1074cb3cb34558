#pragma once
// Linux layer of the USB device and list classes, over libusb-1.0: the list pass
// enumerates the present devices, a device reads its strings and runs its bulk and
// interrupt transfers. libusb's own types stay in the .cpp file.
#include <atomic>
#include <string>
#include <vector>
#include "TVarnoUSB.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct TVarnoUSBInFlight;

// Slice of a read's wait: a read that waits longer looks between slices whether its device
// is being closed or gone or the program stops (its transfer stays in flight meanwhile).
#define VNUSB_TRANSFER_SLICE_MS 100
// How long a read that gave its transfer back waits for the device to return it; a device
// that does not (or says it is gone) keeps it until its handle closes.
#define VNUSB_CANCEL_WAIT_MS 500
// Largest bulk-in transfer asked for when the reader states no maximum message length:
// a 10-byte header and an extended response APDU (65536 data bytes and the status word).
#define VNUSB_MAX_BULK_IN (10 + 65536 + 2)

class TVarnoUSBDevicePlatform : public TVarnoUSBDeviceBase {
public:
    libusb_device *Device;               // referenced while the object holds it
    libusb_device_handle *hDevice;       // open handle; null when closed
    int InterfaceNumber;                 // the claimed interface, -1 when none
    uint8_t EpBulkOut;
    uint8_t EpBulkIn;
    uint8_t EpInterruptIn;
    uint16_t MaxPacketInterrupt;
    uint16_t bcdDevice;
    std::string SysfsName;               // "1-1.2": the device's name under /sys/bus/usb/devices

    TVarnoUSBDevicePlatform();
    ~TVarnoUSBDevicePlatform() override;

    [[nodiscard]] VNError USBClear() override;
    [[nodiscard]] VNError USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *RetValue = nullptr) override;
    [[nodiscard]] VNError USBWrite(TVarnoMemory *Data) override;
    [[nodiscard]] VNError USBRead(TVarnoMemory *Data, uint32_t TimeOutMS) override;
    [[nodiscard]] VNError USBInterruptRead(TVarnoMemory *Data, uint32_t Value) override;
    [[nodiscard]] VNError PrepareDeviceToCreate() override;
    // A plain device has nothing to start or stop: it is listed, not served.
    [[nodiscard]] VNError OnDeviceCreated() override;
    [[nodiscard]] VNError OnDeviceDestroy() override;

    // Takes a reference to the enumerated device (and drops the one held before).
    void SetLibusbDevice(libusb_device *NewDevice);

protected:
    // The CCID class descriptor of the claimed interface (54 bytes), handed to the token
    // host; a plain device ignores it.
    virtual void OnClassDescriptor(const uint8_t *Desc, uint32_t LenDesc, uint8_t bInterfaceProtocol) {}
    // Largest bulk-in transfer for this device.
    virtual uint32_t MaxBulkInLength() { return VNUSB_MAX_BULK_IN; }

private:
    // The open handle is shared by the threads that transfer and by USBClear, which may run
    // while a read waits: a transfer holds a use count, and the last user closes the handle
    // once the device is closing. No lock is held across a transfer.
    TVarnoMutex HandleLock;
    uint32_t HandleUsers;
    std::atomic<int> IsClosing;
    // Transfers given back that the device did not return in time (it left the bus with
    // them): libusb lets go of them when the handle closes; then their buffers are freed, and
    // the transfers too once their callback has run (those that never complete are kept).
    // Under HandleLock.
    std::vector<TVarnoUSBInFlight *> Stranded;

    libusb_device_handle *AcquireHandle();
    void ReleaseHandle();
    void CloseHandleLocked();
    // 1 when no transfer should wait on the device: it is being closed or has left the list.
    int IsShutting() const { return IsClosing.load() || IsGone.load(); }
    [[nodiscard]] VNError ReadString(int Which, TVarnoMemory *RetData);
    // One IN transfer of up to Cap bytes into Data; a closing device or the program's stop is
    // seen within one slice; TimeOutMS < 0 waits until data comes or the device closes.
    [[nodiscard]] VNError ReadInSlices(int Interrupt, uint32_t Cap, int64_t TimeOutMS, TVarnoMemory *Data);
    // One bulk or interrupt transfer on Endpoint, kept in flight for the whole wait (LimitMS
    // 0: no limit): Len bytes from Out (an OUT transfer), or up to Len bytes into In (an IN
    // transfer); a libusb result, *Got the bytes moved; *Cancelled 1 when it was given back
    // because the device closes or is gone or the program stops. The transfer is freed only
    // once its callback has run, or, when the device never returns it, once the handle is
    // closed (Stranded).
    [[nodiscard]] int RunTransfer(libusb_context *Ctx, libusb_device_handle *H, int Interrupt, uint8_t Endpoint,
                                  const uint8_t *Out, uint32_t Len, unsigned int LimitMS, TVarnoMemory *In, int *Got,
                                  int *Cancelled);
};

class TVarnoUSBListPlatform : public TVarnoUSBListBase {
public:
    libusb_context *UsbContext;          // null until the first pass; null when USB is absent
    int HasUSBSubsystem;                 // 0 when libusb could not start
    std::string LastDeviceSet;           // the device set of the last check, for change detection
    int HasCheckedOnce;

    TVarnoUSBListPlatform();
    ~TVarnoUSBListPlatform() override;

    [[nodiscard]] VNError UpdateDeviceList(int GetOnlyPresent, TVarnoList *ListGuidFilter = nullptr) override;
    [[nodiscard]] VNError HasChangedDeviceList() override;

protected:
    // Starts libusb once; 0 when USB is there, else a machine without tokens.
    int EnsureContext();
    // The present devices as one text of "bus:address:vendor:product;" entries.
    std::string CurrentDeviceSet();
};

class TVarnoUSBDevice : public TVarnoUSBDevicePlatform {
public:
    TVarnoUSBDevice() = default;
};

class TVarnoUSBList : public TVarnoUSBListPlatform {
public:
    TVarnoUSBList() = default;
};
