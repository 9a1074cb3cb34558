#include "TVarnoUSB_Linux.h"
#include <libusb-1.0/libusb.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include "TVarnoDebug.h"
#include "TVarnoRotPlatform.h"

// Time limit of one bulk-out transfer.
#define VNUSB_TO_WRITE_MS 5000
// Interface class of smart-card readers.
#define VNUSB_CLASS_SMART_CARD 0x0B
// Where the kernel publishes the USB devices and their nodes.
#define VNUSB_SYSFS_DEVICES "/sys/bus/usb/devices/"
#define VNUSB_DEV_BUS "/dev/bus/usb"

// Instance-id text and the table that cuts properties out of it: property, characters
// skipped, characters taken (0: the rest). The text has the interface part ("&MI_00\\")
// that the table skips before the serial number, so the serial is taken whole.
#define VNUSB_INSTANCE_ID_FMT "USB\\VID_%04X&PID_%04X&MI_00\\%s"
namespace {
struct InstanceIdRow {
    uint32_t Property;
    uint32_t Skip;
    uint32_t Take;
};
const InstanceIdRow kInstanceIdRows[] = {
    {VNUSB_PROP_VENDOR_ID, 8, 4},
    {VNUSB_PROP_PRODUCT_ID, 5, 4},
    {VNUSB_PROP_SERIAL, 7, 0},
};

VNError LibusbToVNError(int rc)
{
    switch (rc) {
    case LIBUSB_SUCCESS: return VNE_OK;
    case LIBUSB_ERROR_TIMEOUT: return VNE_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE: return VNE_DISCONNECTED;
    case LIBUSB_ERROR_INVALID_PARAM: return VNE_INVALID_PARAM;
    case LIBUSB_ERROR_NO_MEM: return VNE_ALLOC_FAIL;
    default: return VNE_SYSTEM_FAIL;
    }
}

// One line of a sysfs attribute, without its line end; 0 when it cannot be read.
int ReadSysfsText(const std::string &Path, std::string &Out)
{
    Out.clear();
    FILE *f = fopen(Path.c_str(), "re");
    if (!f)
        return 0;
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    Out.assign(buf, strcspn(buf, "\r\n"));
    return 1;
}

std::string SysfsNameOf(libusb_device *dev)
{
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, (int)sizeof ports);
    int bus = libusb_get_bus_number(dev);
    if (n <= 0)
        return "usb" + std::to_string(bus);
    std::string s = std::to_string(bus) + "-";
    for (int i = 0; i < n; i++) {
        if (i)
            s += ".";
        s += std::to_string(ports[i]);
    }
    return s;
}
}  // namespace

// One transfer and the bytes it carries. Its callback runs on whichever thread is
// handling libusb's events (the waiting thread or another one waiting on the same context):
// it only sets Done, with release order, and the waiting thread looks at the transfer, or
// frees it, only after it has read Done set, with acquire order. libusb reads the same word
// through the "completed" argument of its event handling, under its own locks (an atomic
// int has the size, alignment and representation of an int and is lock-free here).
struct TVarnoUSBInFlight {
    libusb_transfer *Transfer = nullptr;
    std::vector<uint8_t> Buf;
    std::atomic<int> Done{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && alignof(std::atomic<int>) == alignof(int) &&
                  std::atomic<int>::is_always_lock_free,
              "libusb reads the completion word as an int");

namespace {

void LIBUSB_CALL OnTransferDone(libusb_transfer *Transfer)
{
    static_cast<TVarnoUSBInFlight *>(Transfer->user_data)->Done.store(1, std::memory_order_release);
}

void FreeInFlight(TVarnoUSBInFlight *InFlight)
{
    if (InFlight->Transfer)
        libusb_free_transfer(InFlight->Transfer);
    delete InFlight;
}

// Transfers that their device never gave back, let go of by libusb when their handle
// closed: libusb frees its own record of a transfer's requests only when the transfer
// completes, which these never do, so they are kept (a few hundred bytes each, once per
// such device) for the program's life instead of being freed with that record lost.
std::mutex ParkedLock;
std::vector<libusb_transfer *> *Parked = new std::vector<libusb_transfer *>();   // never destroyed

void ParkTransfer(libusb_transfer *Transfer)
{
    std::lock_guard<std::mutex> l(ParkedLock);
    Parked->push_back(Transfer);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Device

TVarnoUSBDevicePlatform::TVarnoUSBDevicePlatform()
    : Device(nullptr), hDevice(nullptr), InterfaceNumber(-1), EpBulkOut(0), EpBulkIn(0), EpInterruptIn(0),
      MaxPacketInterrupt(0), bcdDevice(0), HandleUsers(0), IsClosing(0)
{
}

TVarnoUSBDevicePlatform::~TVarnoUSBDevicePlatform()
{
    (void)TVarnoUSBDevicePlatform::USBClear();  // nothing to report from a destructor
    SetLibusbDevice(nullptr);
}

void TVarnoUSBDevicePlatform::SetLibusbDevice(libusb_device *NewDevice)
{
    if (NewDevice == Device)
        return;
    if (NewDevice)
        libusb_ref_device(NewDevice);
    if (Device)
        libusb_unref_device(Device);
    Device = NewDevice;
}

void TVarnoUSBDevicePlatform::CloseHandleLocked()
{
    if (hDevice) {
        if (InterfaceNumber >= 0)
            libusb_release_interface(hDevice, InterfaceNumber);
        // libusb closes with its event handling held off: once this returns, no callback of
        // this handle runs any more, and the transfers it still had in flight are let go.
        libusb_close(hDevice);
        hDevice = nullptr;
        InterfaceNumber = -1;
    }
    for (TVarnoUSBInFlight *f : Stranded) {
        if (!f->Done.load(std::memory_order_acquire)) {
            // never completed: its bytes go, the transfer is kept (no request of it is alive
            // any more: the handle's node is closed)
            ParkTransfer(f->Transfer);
            f->Transfer = nullptr;
        }
        FreeInFlight(f);
    }
    Stranded.clear();
}

libusb_device_handle *TVarnoUSBDevicePlatform::AcquireHandle()
{
    TVarnoMutexLocker lock(HandleLock);
    if (IsShutting() || !hDevice)
        return nullptr;
    HandleUsers++;
    return hDevice;
}

void TVarnoUSBDevicePlatform::ReleaseHandle()
{
    TVarnoMutexLocker lock(HandleLock);
    if (HandleUsers > 0)
        HandleUsers--;
    if (HandleUsers == 0 && IsClosing)
        CloseHandleLocked();
}

VNError TVarnoUSBDevicePlatform::USBClear()
{
    {
        TVarnoMutexLocker lock(HandleLock);
        IsClosing = 1;
        // A transfer in progress closes the handle when it returns (ReleaseHandle).
        if (HandleUsers == 0)
            CloseHandleLocked();
    }
    return TVarnoUSBDeviceBase::USBClear();
}

VNError TVarnoUSBDevicePlatform::OnDeviceCreated()
{
    return VNE_OK;
}

VNError TVarnoUSBDevicePlatform::OnDeviceDestroy()
{
    return USBClear();
}

VNError TVarnoUSBDevicePlatform::ReadString(int Which, TVarnoMemory *RetData)
{
    static const char *attrs[] = {"product", "serial", "manufacturer"};
    std::string text;
    if (!SysfsName.empty() && ReadSysfsText(VNUSB_SYSFS_DEVICES + SysfsName + "/" + attrs[Which], text)) {
        RetData->AddString(text.c_str());
        return VNE_OK;
    }
    // No sysfs attribute: ask the device when it is open; an absent string is empty text.
    libusb_device_handle *h = AcquireHandle();
    if (h && Device) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(Device, &dd) == 0) {
            uint8_t index = Which == 0 ? dd.iProduct : Which == 1 ? dd.iSerialNumber : dd.iManufacturer;
            unsigned char buf[256];
            int n = index ? libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf - 1) : 0;
            if (n > 0)
                RetData->Add(buf, (uint32_t)n);
        }
    }
    if (h)
        ReleaseHandle();
    return VNE_OK;
}

VNError TVarnoUSBDevicePlatform::USBGetProperty(uint32_t USBProperty, TVarnoMemory *RetData, uint16_t *RetValue)
{
    static const char *fn = "TVarnoUSBDevicePlatform::USBGetProperty";
    if (!RetData && !RetValue) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, RetData=[%p]\n", (void *)RetData);
        return VNE_INVALID_PARAM;
    }
    TVarnoMemory local;
    if (!RetData)
        RetData = &local;
    RetData->Clear();
    switch (USBProperty) {
    case VNUSB_PROP_NAME:
        return ReadString(0, RetData);
    case VNUSB_PROP_MANUFACTURER:
        return ReadString(2, RetData);
    case VNUSB_PROP_INSTANCE_ID: {
        TVarnoMemory serial;
        (void)ReadString(1, &serial);  // a device without a serial number has an empty one
        RetData->AddFormat(VNUSB_INSTANCE_ID_FMT, USBVendorID, USBProductID, serial.GetTextSafe());
        return VNE_OK;
    }
    case VNUSB_PROP_SERIAL:
    case VNUSB_PROP_VENDOR_ID:
    case VNUSB_PROP_PRODUCT_ID: {
        TVarnoMemory work;
        VNError r = USBGetProperty(VNUSB_PROP_INSTANCE_ID, &work);
        if (r != VNE_OK)
            return r;
        std::string text = work.GetTextSafe();
        for (const InstanceIdRow &row : kInstanceIdRows) {
            // a removal that would run past the end removes nothing
            if (row.Property != USBProperty) {
                if (row.Skip <= text.size())
                    text.erase(0, row.Skip);
                if (row.Take <= text.size())
                    text.erase(0, row.Take);
                continue;
            }
            if (row.Skip <= text.size())
                text.erase(0, row.Skip);
            if (USBProperty == VNUSB_PROP_SERIAL) {
                RetData->AddString(text.c_str());
            } else {
                TVarnoMemory hex;
                if (text.size() >= 4)
                    hex.AddHexAsciiToChar(text.c_str(), 4);
                if (hex.GetLen() == 2)
                    RetData->AddInverterBytes(hex.FileData, 2);
                if (RetValue && RetData->GetLen() == 2)
                    *RetValue = (uint16_t)(RetData->FileData[0] | (RetData->FileData[1] << 8));
            }
            break;
        }
        return VNE_OK;
    }
    default:
        VNLOG(VNLVL_ERROR, fn, "Propriedade não implementada USBProperty=[0x%02x]\n", USBProperty);
        return VNE_INVALID_PARAM;
    }
}

VNError TVarnoUSBDevicePlatform::PrepareDeviceToCreate()
{
    static const char *fn = "TVarnoUSBDevicePlatform::PrepareDeviceToCreate";
    if (!Device)
        return VNE_OK;
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_active_config_descriptor(Device, &cfg) != 0 || !cfg) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao ler a configuração do dispositivo USBDevicePath=[%s]\n",
              USBDevicePath.GetTextSafe());
        return VNE_OK;
    }
    const libusb_interface_descriptor *found = nullptr;
    for (int i = 0; i < cfg->bNumInterfaces && !found; i++) {
        const libusb_interface &itf = cfg->interface[i];
        if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceClass == VNUSB_CLASS_SMART_CARD)
            found = &itf.altsetting[0];
    }
    if (!found) {
        // not a smart-card reader: nothing to prepare
        libusb_free_config_descriptor(cfg);
        return VNE_OK;
    }
    EpBulkOut = EpBulkIn = EpInterruptIn = 0;
    const uint8_t *classDesc = nullptr;
    uint32_t lenClassDesc = 0;
    auto findClassDesc = [&](const unsigned char *extra, int len) {
        for (int off = 0; !classDesc && off + 2 <= len && extra[off] >= 2 && off + extra[off] <= len;
             off += extra[off]) {
            if (extra[off + 1] == 0x21) {
                classDesc = extra + off;
                lenClassDesc = extra[off];
            }
        }
    };
    findClassDesc(found->extra, found->extra_length);
    for (int e = 0; e < found->bNumEndpoints; e++) {
        const libusb_endpoint_descriptor &ep = found->endpoint[e];
        int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        int in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && !in)
            EpBulkOut = ep.bEndpointAddress;
        else if (type == LIBUSB_TRANSFER_TYPE_BULK && in)
            EpBulkIn = ep.bEndpointAddress;
        else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
            EpInterruptIn = ep.bEndpointAddress;
            MaxPacketInterrupt = ep.wMaxPacketSize;
        }
        findClassDesc(ep.extra, ep.extra_length);   // some readers put it behind an endpoint
    }
    int ifNumber = found->bInterfaceNumber;
    uint8_t ifProtocol = found->bInterfaceProtocol;
    std::vector<uint8_t> desc;
    if (classDesc)
        desc.assign(classDesc, classDesc + lenClassDesc);
    libusb_free_config_descriptor(cfg);

    if (!EpBulkOut || !EpBulkIn) {
        VNLOG(VNLVL_ERROR, fn, "Leitora sem endpoints bulk USBDevicePath=[%s]\n", USBDevicePath.GetTextSafe());
        return VNE_OK;
    }
    libusb_device_handle *h = nullptr;
    int rc = libusb_open(Device, &h);
    if (rc != 0) {
        VNLOG(VNLVL_ERROR, fn, "Falha na libusb_open erro=[%s] USBDevicePath=[%s]\n", libusb_error_name(rc),
              USBDevicePath.GetTextSafe());
        return VNE_OK;
    }
    // A reader that another driver holds (a kernel driver, or pcscd's reader driver through
    // its own claim) is left to it: not listed, and tried again at the next pass (24).
    if (libusb_kernel_driver_active(h, ifNumber) == 1) {
        if (!WaitsForClaim)
            VNLOG(VNLVL_WARN, fn, "Leitora em uso por outro driver, ignorada USBDevicePath=[%s]\n",
                  USBDevicePath.GetTextSafe());
        libusb_close(h);
        return VNE_NOT_READY;
    }
    rc = libusb_claim_interface(h, ifNumber);
    if (rc != 0) {
        if (!WaitsForClaim)
            VNLOG(VNLVL_WARN, fn, "Leitora em uso por outro driver, ignorada USBDevicePath=[%s] erro=[%s]\n",
                  USBDevicePath.GetTextSafe(), libusb_error_name(rc));
        libusb_close(h);
        return rc == LIBUSB_ERROR_BUSY ? VNE_NOT_READY : VNE_OK;
    }
    libusb_device_descriptor dd;
    if (libusb_get_device_descriptor(Device, &dd) == 0)
        bcdDevice = dd.bcdDevice;
    {
        TVarnoMutexLocker lock(HandleLock);
        CloseHandleLocked();
        hDevice = h;
        InterfaceNumber = ifNumber;
        IsClosing = 0;
    }
    OnClassDescriptor(desc.empty() ? nullptr : desc.data(), (uint32_t)desc.size(), ifProtocol);
    IsProcessing = 1;
    return VNE_OK;
}

VNError TVarnoUSBDevicePlatform::USBWrite(TVarnoMemory *Data)
{
    if (!Data || !Data->FileData)
        return VNE_INVALID_PARAM;
    auto *list = dynamic_cast<TVarnoUSBListPlatform *>(USBList);
    libusb_context *ctx = list ? list->UsbContext : nullptr;
    libusb_device_handle *h = ctx ? AcquireHandle() : nullptr;
    if (!h)
        return VNE_NO_CONNECTION;
    int done = 0;
    int cancelled = 0;
    int rc = RunTransfer(ctx, h, 0, EpBulkOut, Data->FileData, Data->GetLen(), VNUSB_TO_WRITE_MS, nullptr, &done,
                         &cancelled);
    ReleaseHandle();
    if (cancelled)
        return VNE_DISCONNECTED;   // the device closes or is gone, or the program stops
    if (rc != 0)
        return LibusbToVNError(rc);
    return done == (int)Data->GetLen() ? VNE_OK : VNE_SYSTEM_FAIL;
}

VNError TVarnoUSBDevicePlatform::USBRead(TVarnoMemory *Data, uint32_t TimeOutMS)
{
    return ReadInSlices(0, MaxBulkInLength(), TimeOutMS, Data);
}

VNError TVarnoUSBDevicePlatform::USBInterruptRead(TVarnoMemory *Data, uint32_t)
{
    return ReadInSlices(1, MaxPacketInterrupt > 8 ? MaxPacketInterrupt : 8, -1, Data);
}

VNError TVarnoUSBDevicePlatform::ReadInSlices(int Interrupt, uint32_t Cap, int64_t TimeOutMS, TVarnoMemory *Data)
{
    if (!Data)
        return VNE_INVALID_PARAM;
    auto *list = dynamic_cast<TVarnoUSBListPlatform *>(USBList);
    libusb_context *ctx = list ? list->UsbContext : nullptr;
    uint64_t start = TVarnoRotPlatform::GetTickCount();
    for (;;) {
        libusb_device_handle *h = AcquireHandle();
        if (!h)
            return IsShutting() ? VNE_DISCONNECTED : VNE_NO_CONNECTION;
        if (Interrupt && !EpInterruptIn) {
            // a reader without notifications: wait until it closes
            ReleaseHandle();
            if (USBList && USBList->IsStopping.load())
                return VNE_DISCONNECTED;
            TVarnoRotPlatform::Sleep(VNUSB_TRANSFER_SLICE_MS);
            continue;
        }
        unsigned int limit = 0;   // libusb: 0 is no time limit
        if (TimeOutMS >= 0) {
            uint64_t elapsed = TVarnoRotPlatform::GetTickCount() - start;
            limit = elapsed >= (uint64_t)TimeOutMS ? 1 : (unsigned int)((uint64_t)TimeOutMS - elapsed);
        }
        int got = 0;
        int cancelled = 0;
        int rc = ctx ? RunTransfer(ctx, h, Interrupt, Interrupt ? EpInterruptIn : EpBulkIn, nullptr, Cap, limit, Data,
                                   &got, &cancelled)
                     : LIBUSB_ERROR_NO_DEVICE;
        ReleaseHandle();
        if (got > 0)
            return rc == LIBUSB_ERROR_NO_MEM ? VNE_ALLOC_FAIL : VNE_OK;
        // given back because the device closes or the program stops
        if (cancelled)
            return VNE_DISCONNECTED;
        // an empty packet is nothing usable: keep waiting within the time limit
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT)
            return LibusbToVNError(rc);
        // the program stops: nothing more is waited for
        if (USBList && USBList->IsStopping.load())
            return VNE_DISCONNECTED;
        if (TimeOutMS >= 0 && TVarnoRotPlatform::GetTickCount() - start >= (uint64_t)TimeOutMS)
            return VNE_TIMEOUT;
    }
}

namespace {

int TransferStatusToLibusb(int Status)
{
    switch (Status) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
    }
}

}  // namespace

int TVarnoUSBDevicePlatform::RunTransfer(libusb_context *Ctx, libusb_device_handle *H, int Interrupt, uint8_t Endpoint,
                                         const uint8_t *Out, uint32_t Len, unsigned int LimitMS, TVarnoMemory *In,
                                         int *Got, int *Cancelled)
{
    *Got = 0;
    *Cancelled = 0;
    TVarnoUSBInFlight *f = new (std::nothrow) TVarnoUSBInFlight();
    if (!f)
        return LIBUSB_ERROR_NO_MEM;
    // the transfer owns its bytes: one the device never gives back may still fill them
    if (Out)
        f->Buf.assign(Out, Out + Len);
    else
        f->Buf.resize(Len);
    f->Transfer = libusb_alloc_transfer(0);
    if (!f->Transfer) {
        FreeInFlight(f);
        return LIBUSB_ERROR_NO_MEM;
    }
    if (Interrupt)
        libusb_fill_interrupt_transfer(f->Transfer, H, Endpoint, f->Buf.data(), (int)Len, OnTransferDone, f, LimitMS);
    else
        libusb_fill_bulk_transfer(f->Transfer, H, Endpoint, f->Buf.data(), (int)Len, OnTransferDone, f, LimitMS);
    int rc = libusb_submit_transfer(f->Transfer);
    if (rc != 0) {
        FreeInFlight(f);
        return rc;
    }
    // The transfer stays in flight for the whole wait; the closing or gone device and the
    // program's stop are looked at once a slice, which costs the device nothing. Given back,
    // it is waited for until the device returns it, for a short while: a device that has
    // left the bus may never do so, and the caller is not kept waiting on it.
    int *completed = reinterpret_cast<int *>(&f->Done);
    uint64_t cancelledAt = 0;
    int deviceKeepsIt = 0;
    while (!f->Done.load(std::memory_order_acquire)) {
        struct timeval tv = {0, VNUSB_TRANSFER_SLICE_MS * 1000};
        int r = libusb_handle_events_timeout_completed(Ctx, &tv, completed);
        if (f->Done.load(std::memory_order_acquire))
            break;
        if (!*Cancelled) {
            if ((r < 0 && r != LIBUSB_ERROR_INTERRUPTED) || IsShutting() || (USBList && USBList->IsStopping.load())) {
                // it completes as cancelled (or with what came first)
                int c = libusb_cancel_transfer(f->Transfer);
                *Cancelled = 1;
                cancelledAt = TVarnoRotPlatform::GetTickCount();
                deviceKeepsIt = c == LIBUSB_ERROR_NO_DEVICE;
            }
            continue;
        }
        if (deviceKeepsIt || TVarnoRotPlatform::GetTickCount() - cancelledAt >= VNUSB_CANCEL_WAIT_MS) {
            // Not returned: it stays with the device, buffer and all, until the handle closes.
            TVarnoMutexLocker lock(HandleLock);
            Stranded.push_back(f);
            return LIBUSB_ERROR_NO_DEVICE;
        }
    }
    libusb_transfer *t = f->Transfer;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        *Got = t->actual_length;
        *Cancelled = 0;
        if (In && *Got > 0) {
            In->Clear();
            if (!In->Add(f->Buf.data(), (uint32_t)*Got)) {
                FreeInFlight(f);
                return LIBUSB_ERROR_NO_MEM;
            }
        }
    }
    rc = TransferStatusToLibusb(t->status);
    FreeInFlight(f);
    return rc;
}

// ---------------------------------------------------------------------------------------
// List

TVarnoUSBListPlatform::TVarnoUSBListPlatform() : UsbContext(nullptr), HasUSBSubsystem(0), HasCheckedOnce(0) {}

TVarnoUSBListPlatform::~TVarnoUSBListPlatform()
{
    // The devices hold libusb objects of this context: they go first.
    (void)DeleteAllDevices();
    if (UsbContext)
        libusb_exit(UsbContext);
}

int TVarnoUSBListPlatform::EnsureContext()
{
    static const char *fn = "TVarnoUSBListPlatform::EnsureContext";
    if (UsbContext)
        return 1;
    struct stat st;
    if (stat(VNUSB_DEV_BUS, &st) != 0) {
        HasUSBSubsystem = 0;
        return 0;
    }
    int rc = libusb_init(&UsbContext);
    if (rc != 0) {
        VNLOG(VNLVL_WARN, fn, "USB indisponivel, libusb_init erro=[%s]\n", libusb_error_name(rc));
        UsbContext = nullptr;
        HasUSBSubsystem = 0;
        return 0;
    }
    HasUSBSubsystem = 1;
    return 1;
}

std::string TVarnoUSBListPlatform::CurrentDeviceSet()
{
    std::vector<std::string> items;
    libusb_device **devs = nullptr;
    ssize_t n = UsbContext ? libusb_get_device_list(UsbContext, &devs) : 0;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(devs[i], &dd) != 0)
            continue;
        char item[64];
        snprintf(item, sizeof item, "%d:%d:%04x:%04x;", libusb_get_bus_number(devs[i]),
                 libusb_get_device_address(devs[i]), dd.idVendor, dd.idProduct);
        items.push_back(item);
    }
    if (devs)
        libusb_free_device_list(devs, 1);
    std::sort(items.begin(), items.end());
    std::string s;
    for (auto &i : items)
        s += i;
    return s;
}

VNError TVarnoUSBListPlatform::HasChangedDeviceList()
{
    // a token that another driver held is tried again at each pass
    if (HasPendingDevices())
        return VNE_OK;
    EnsureContext();
    std::string now = CurrentDeviceSet();
    if (!HasCheckedOnce || now != LastDeviceSet)
        return VNE_OK;
    return VNE_EMPTY;
}

VNError TVarnoUSBListPlatform::UpdateDeviceList(int GetOnlyPresent, TVarnoList *ListGuidFilter)
{
    static const char *fn = "TVarnoUSBListPlatform::UpdateDeviceList";
    VNTRACE_IN(VNLVL_TRACE_APP, fn);
    (void)MarkAlLToDelete();  // marks only: cannot fail
    VNError result = VNE_OK;
    std::string set;
    if (EnsureContext()) {
        libusb_device **devs = nullptr;
        ssize_t n = libusb_get_device_list(UsbContext, &devs);
        std::vector<std::string> items;
        for (ssize_t i = 0; i < n && result == VNE_OK; i++) {
            libusb_device *dev = devs[i];
            libusb_device_descriptor dd;
            if (libusb_get_device_descriptor(dev, &dd) != 0)
                continue;
            char item[64];
            snprintf(item, sizeof item, "%d:%d:%04x:%04x;", libusb_get_bus_number(dev),
                     libusb_get_device_address(dev), dd.idVendor, dd.idProduct);
            items.push_back(item);
            std::string name = SysfsNameOf(dev);
            std::string path = VNUSB_SYSFS_DEVICES + name;
            uint16_t bus = libusb_get_bus_number(dev), address = libusb_get_device_address(dev);
            TVarnoUSBDeviceBase *d = GetOrCreateUSDBDevice(path.c_str(), dd.bDeviceClass, dd.bDeviceSubClass,
                                                           dd.bDeviceProtocol, bus, address, dd.idVendor, dd.idProduct);
            if (d && (d->USBAddress != address || d->USBVendorID != dd.idVendor || d->USBProductID != dd.idProduct)) {
                // unplugged and another device (or the same again) plugged into the port between
                // two passes: the old object goes at the end of the pass, the new one is created
                d = USBDevice_Create(path.c_str(), dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol, bus,
                                     address, dd.idVendor, dd.idProduct);
                if (d)
                    d->MarkToDelete = 1;
            }
            if (!d) {
                VNLOG(VNLVL_INFO, fn, "Erro na GetOrCreateUSDBDevice DevicePath=[%s]\n", path.c_str());
                result = VNE_USB_DEVICE_NOT_CREATED;
                break;
            }
            TVarnoUSBDevicePlatform *p = dynamic_cast<TVarnoUSBDevicePlatform *>(d);
            if (p) {
                p->SetLibusbDevice(dev);
                p->SysfsName = name;
                p->bcdDevice = dd.bcdDevice;
            }
            // USBClear of a kept device does not run between passes: the ids stay.
            result = d->UpdateInfo();
        }
        if (devs)
            libusb_free_device_list(devs, 1);
        std::sort(items.begin(), items.end());
        for (auto &i : items)
            set += i;
    }
    LastDeviceSet = set;
    HasCheckedOnce = 1;
    if (result == VNE_OK) {
        (void)DeleteIfMarkToDelete();  // those devices leave the list either way
    } else {
        // a failed pass starts again from an empty list (the devices are freed once no
        // session holds one)
        (void)DeleteAllDevices(0);
    }
    VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
    return result;
}
