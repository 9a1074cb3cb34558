#pragma once
// The CCID server's USB-list server over a bus of simulated tokens (SimCCIDToken.h): the
// real update thread, update cycle, device-use lock and token hosts, with Plug and Unplug
// in place of the USB subsystem. NeverChanged keeps the list from ever being refreshed;
// ChangedResult makes the change check answer that value instead.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimCCIDToken.h"
#include "TVarnoCCIDServer_VarnoUSBList.h"

class SimUSBListServer : public TVarnoCCIDServer_VarnoUSBList {
public:
    std::atomic<int> NeverChanged{0};
    std::atomic<int> ChangedResult{0};   // 0: follow the bus
    std::atomic<int> Updates{0};         // finished update cycles
    std::atomic<int> EnumerateMs{0};     // how long the bus takes to enumerate, in each cycle

    ~SimUSBListServer() override
    {
        // The thread calls this class's overrides: end it while they still exist.
        if (HasThreadRunning || thProcessUSB.IsRunning())
            (void)Stop();
    }

    std::string Plug(std::shared_ptr<SimCCIDToken> Token)
    {
        std::lock_guard<std::mutex> l(busMu);
        uint16_t addr = nextAddress++;
        std::string path = "/sys/bus/usb/devices/2-" + std::to_string(addr);
        bus.push_back({path, addr, Token ? Token->VendorID : (uint16_t)0x046D, Token ? Token->ProductID : (uint16_t)0xC077,
                       std::move(Token)});
        busVersion++;
        return path;
    }
    std::string PlugPlain() { return Plug(nullptr); }
    void Unplug(const std::string &Path)
    {
        std::lock_guard<std::mutex> l(busMu);
        for (size_t i = 0; i < bus.size(); i++) {
            if (bus[i].Path == Path) {
                if (bus[i].Token)
                    bus[i].Token->WakeAll();
                bus.erase(bus.begin() + (long)i);
                busVersion++;
                return;
            }
        }
    }
    // Asks the update thread for a refresh and waits until the list holds Count devices,
    // each announced (listed for the sessions).
    bool WaitCount(uint32_t Count, int TimeoutMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            RequestUpdateDevice(50);
            {
                TVarnoMutexLocker l(ListLock);
                uint32_t listed = 0;
                for (uint32_t i = 0; i < DeviceList.Count; i++)
                    listed += static_cast<TVarnoUSBDeviceBase *>(DeviceList.GetItem(i))->IsPublished ? 1 : 0;
                if (DeviceList.Count == Count && listed == Count && HasUpdateDeviceList.load())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The token host of a plugged token, or null. Only what does not change while it is
    // listed may be read through it without the list lock (e.g. its IsPublished flag).
    TVarnoUSBDeviceHostICCD *HostOf(const std::shared_ptr<SimCCIDToken> &Token)
    {
        TVarnoMutexLocker l(ListLock);
        return HostOfLocked(Token);
    }
    // The reader name of a plugged token ("" when it is not listed), read under the list
    // lock: the update thread writes a device's names under it until the device is announced.
    std::string NameOf(const std::shared_ptr<SimCCIDToken> &Token)
    {
        TVarnoMutexLocker l(ListLock);
        TVarnoUSBDeviceHostICCD *h = HostOfLocked(Token);
        return h ? std::string(h->USBNameExport.GetTextSafe()) : std::string();
    }

    VNError HasChangedDeviceList() override
    {
        if (ChangedResult.load() != 0)
            return ChangedResult.load();
        if (NeverChanged.load())
            return VNE_EMPTY;
        std::lock_guard<std::mutex> l(busMu);
        return busVersion != seenVersion ? VNE_OK : VNE_EMPTY;
    }

    VNError UpdateDeviceList(int, TVarnoList *) override
    {
        if (EnumerateMs.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(EnumerateMs.load()));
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
                GetOrCreateUSDBDevice(p.Path.c_str(), 0, 0, 0, 2, p.Address, p.VendorID, p.ProductID);
            if (!d)
                return VNE_USB_DEVICE_NOT_CREATED;
            SimCCIDHost *h = dynamic_cast<SimCCIDHost *>(d);
            if (h) {
                // under the list's lock: HostOf reads the token of every listed device
                TVarnoMutexLocker l(ListLock);
                if (!h->Token && p.Token) {
                    h->Token = p.Token;
                    SimBytes desc = p.Token->ClassDescriptor();
                    (void)h->InfoICCD.LoadFromDescriptor(desc.data(), (uint32_t)desc.size());
                }
            }
            result = d->UpdateInfo();
            if (result != VNE_OK)
                break;
        }
        VNError deleted = DeleteIfMarkToDelete();
        Updates++;
        return result != VNE_OK ? result : deleted;
    }

protected:
    TVarnoUSBDeviceBase *NewUSBDevice(uint16_t USBVendorID, uint16_t) override
    {
        if (USBVendorID == VNUSB_VENDOR_TOKEN_1 || USBVendorID == VNUSB_VENDOR_TOKEN_2)
            return new SimCCIDHost(nullptr);
        return new SimPlainDevice();
    }

private:
    // HostOf with the list lock already held.
    TVarnoUSBDeviceHostICCD *HostOfLocked(const std::shared_ptr<SimCCIDToken> &Token)
    {
        for (uint32_t i = 0; i < DeviceList.Count; i++) {
            SimCCIDHost *h = dynamic_cast<SimCCIDHost *>(static_cast<TVarnoUSBDeviceBase *>(DeviceList.GetItem(i)));
            if (h && h->Token == Token)
                return h;
        }
        return nullptr;
    }

    struct Plugged {
        std::string Path;
        uint16_t Address, VendorID, ProductID;
        std::shared_ptr<SimCCIDToken> Token;
    };
    std::mutex busMu;
    std::vector<Plugged> bus;
    uint16_t nextAddress = 2;
    uint64_t busVersion = 1;
    uint64_t seenVersion = 0;
};
