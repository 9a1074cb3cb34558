#include "TVarnoUSB_Linux.h"
#include <libusb-1.0/libusb.h>
#include "TVarnoDebug.h"

TVarnoUSBDevicePlatform::TVarnoUSBDevicePlatform()
    : Device(nullptr), hDevice(nullptr), InterfaceNumber(-1), EpBulkOut(0), EpBulkIn(0), EpInterruptIn(0),
      MaxPacketInterrupt(0), bcdDevice(0), HandleUsers(0), IsClosing(0)
{
}

TVarnoUSBDevicePlatform::~TVarnoUSBDevicePlatform()
{
    USBClear();
    SetLibusbDevice(nullptr);
}

void TVarnoUSBDevicePlatform::SetLibusbDevice(libusb_device *NewDevice)
{
    if (NewDevice)
        libusb_ref_device(NewDevice);
    if (Device)
        libusb_unref_device(Device);
    Device = NewDevice;
}

VNError TVarnoUSBDevicePlatform::USBClear()
{
    return TVarnoUSBDeviceBase::USBClear();
}
VNError TVarnoUSBDevicePlatform::USBGetProperty(uint32_t, TVarnoMemory *, uint16_t *) { return VNE_NOT_IMPLEMENTED; }
VNError TVarnoUSBDevicePlatform::USBWrite(TVarnoMemory *) { return VNE_NOT_IMPLEMENTED; }
VNError TVarnoUSBDevicePlatform::USBRead(TVarnoMemory *, uint32_t) { return VNE_NOT_IMPLEMENTED; }
VNError TVarnoUSBDevicePlatform::USBInterruptRead(TVarnoMemory *, uint32_t) { return VNE_NOT_IMPLEMENTED; }
VNError TVarnoUSBDevicePlatform::PrepareDeviceToCreate() { return VNE_NOT_IMPLEMENTED; }

TVarnoUSBListPlatform::TVarnoUSBListPlatform() : UsbContext(nullptr), HasUSBSubsystem(0), HasCheckedOnce(0) {}
TVarnoUSBListPlatform::~TVarnoUSBListPlatform()
{
    DeleteAllDevices();
    if (UsbContext)
        libusb_exit(UsbContext);
}
VNError TVarnoUSBListPlatform::UpdateDeviceList(int, TVarnoList *) { return VNE_NOT_IMPLEMENTED; }
VNError TVarnoUSBListPlatform::HasChangedDeviceList() { return VNE_EMPTY; }
int TVarnoUSBListPlatform::EnsureContext() { return 0; }
std::string TVarnoUSBListPlatform::CurrentDeviceSet() { return std::string(); }
