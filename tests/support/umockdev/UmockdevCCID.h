#pragma once
// A CCID token that libusb really sees: a umockdev test bed describes the USB device (its
// sysfs entry, udev properties and descriptors) and answers libusb's usbfs requests on its
// device node with a SimCCIDToken. Plug and unplug send the matching uevents.
//
// Programs using it run under umockdev-wrapper (the tests named *_umockdev_test.cpp are
// registered that way) and, under AddressSanitizer, with verify_asan_link_order=0.
//
//   UmockdevCCID bed;
//   auto token = std::make_shared<SimCCIDToken>();
//   bed.Plug(token, 1, 2);        // /dev/bus/usb/001/002, sysfs name 1-1
//   TVarnoUSBList list;
//   list.UpdateDeviceList(1);     // finds the token through libusb
//   bed.Unplug(1, 2);
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include "SimCCIDToken.h"
#include "TVarnoUSB.h"

class UmockdevCCID {
public:
    UmockdevCCID();
    ~UmockdevCCID();
    UmockdevCCID(const UmockdevCCID &) = delete;
    UmockdevCCID &operator=(const UmockdevCCID &) = delete;

    // 1 when the process runs inside umockdev (under umockdev-wrapper).
    static int InMockEnvironment();

    // Adds the token at bus/address (port = address - 1); 1 on success. As a real usbfs node,
    // its node answers from the moment the device can be found: the node and its handler
    // come first, then the sysfs entry, then the uevent. HeldByOther: another
    // program (pcscd's reader driver, say) has claimed its interface, so a claim fails
    // with EBUSY.
    int Plug(std::shared_ptr<SimCCIDToken> Token, int Bus = 1, int Address = 2, bool HeldByOther = false);
    // A new token with that serial number (the token's own when empty), plugged as Plug
    // does: the token, or null when it could not be plugged.
    std::shared_ptr<SimCCIDToken> PlugNew(int Bus = 1, int Address = 2, const std::string &Serial = "",
                                          bool HeldByOther = false);
    // The token host of the list's device at Index, or null.
    static TVarnoUSBDeviceHostICCD *HostAt(TVarnoUSBListBase &List, uint32_t Index);
    // Removes it: the device node fails from now on, and the remove uevent is sent.
    // KeepsTransfers: the device leaves with its transfers in flight and never ends them
    // (a discard fails with ENODEV and nothing is ever reaped); otherwise a discarded
    // transfer ends as cancelled and the rest as ENODEV.
    void Unplug(int Bus = 1, int Address = 2, bool KeepsTransfers = false);
    // The other program takes (Held) or lets go of the token's interface.
    void SetHeldByOther(int Bus, int Address, bool Held);
    // Number of usbfs requests answered (for the tests' own checks).
    int RequestCount();

    struct Device;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
