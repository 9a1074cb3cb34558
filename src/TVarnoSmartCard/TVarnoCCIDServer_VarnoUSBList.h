#pragma once
// The USB-list server of the CCID server: the machine's USB device list with its own update
// thread. The thread refreshes the list when asked and otherwise checks for changes every
// TimeWaitUpdateMS; HasUpdateDeviceList tells whether a refresh has succeeded. Every client
// session's USB token back-end finds its tokens here.
//
// Devices are created and taken out of the list only by the update thread, which never waits
// on a device or a session: a new token is announced (its first update, which may wait on
// the token) on its own thread and listed once that has ended; a device that leaves the
// list is freed once no session is inside that device (a back-end holds a
// TVarnoUSBDeviceUse on it for the whole time it uses it), so a device never goes away
// under a session, sessions do not wait on each other's tokens, and a busy token keeps no
// other unplugged one alive. The device-use lock, held shared by the back-ends, tells the
// destructor when no back-end is left inside the list.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "TVarnoCCIDServer.h"
#include "TVarnoUSB_Linux.h"

class TVarnoJSON;

class TVarnoCCIDServer_VarnoUSBList : public TVarnoCCIDServerBase, public TVarnoUSBList {
public:
    // 1 after a successful refresh of the device list; 0 at construction, when the thread
    // ends and after Stop.
    std::atomic<uint32_t> HasUpdateDeviceList;

    TVarnoCCIDServer_VarnoUSBList();
    // Stops the update thread and waits for it, then the device list destroys its devices.
    ~TVarnoCCIDServer_VarnoUSBList() override;

    // Reads the "Filter" array of the section (an entry object or an array of them) into
    // the filter list. 0, 2 or 11.
    [[nodiscard]] VNError Config(TVarnoJSON *ConfigJSON);
    // Not used: the USB-list server starts with a period (9).
    [[nodiscard]] VNError Start() override;
    // Ends the update thread and waits until it has returned (at once when called from the
    // thread itself). 0, or 24 when it does not run.
    [[nodiscard]] VNError Stop() override;
    // Starts the update thread with that period and asks for a first refresh. 0, 4, 11, 25.
    [[nodiscard]] VNError Start(uint32_t SetTimeWaitUpdateMS);

    // Held shared by a back-end while it uses devices of the list; exclusively by the
    // destructor before it destroys the devices.
    std::shared_mutex DeviceUseLock;

    // The update loop (run on thProcessUSB).
    [[nodiscard]] VNError ProcessUSB();
    static int local_ProcessUSB(void *Param);

    // Waits, with no lock of the list held, until a refresh has succeeded (or Stop), for at
    // most TimeOutMS; 1 when a refresh has succeeded, or when the first one is still under
    // way (a context given then sees the devices once it ends).
    int WaitFirstUpdate(uint32_t TimeOutMS);
    // 1 while the update thread runs a refresh.
    std::atomic<uint32_t> IsRefreshing;

private:
    std::atomic<uint32_t> IsStopRequested;  // set by Stop and the destructor: the loop ends
    std::mutex UpdateMutex;                 // pairs with UpdateCond
    std::condition_variable UpdateCond;     // told when HasUpdateDeviceList changes or the thread ends
    void NotifyUpdate();
};

// Holds the device-use lock of a USB-list server shared for a scope.
class TVarnoUSBDeviceUseLocker {
public:
    explicit TVarnoUSBDeviceUseLocker(TVarnoCCIDServer_VarnoUSBList *List) : List_(List)
    {
        if (List_)
            List_->DeviceUseLock.lock_shared();
    }
    ~TVarnoUSBDeviceUseLocker()
    {
        if (List_)
            List_->DeviceUseLock.unlock_shared();
    }
    TVarnoUSBDeviceUseLocker(const TVarnoUSBDeviceUseLocker &) = delete;
    TVarnoUSBDeviceUseLocker &operator=(const TVarnoUSBDeviceUseLocker &) = delete;

private:
    TVarnoCCIDServer_VarnoUSBList *List_;
};
