#pragma once
// The token back-end as the service has it, telling the test when a status-change wait has
// taken its first look and found its reader: from then on a token that goes is a change the
// wait answers (its listener is in place before that look), while a wait that begins after
// its token has gone is answered SCARD_E_UNKNOWN_READER, as pcsc-lite answers it. A test
// that unplugs a token during a wait waits for WaitHasBegun first.
//
//   backend.ExpectWait();                  // the next wait's looks are counted
//   start the wait on another thread;
//   ASSERT_TRUE(WaitFor([&] { return backend.WaitHasBegun(); }));
//   unplug the token;
#include <atomic>
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"

class LookingUSBHost : public TVarnoPCSC_VarnoUSBDeviceHost {
public:
    // Counts the looks from now on (call it between a wait and the one to watch).
    void ExpectWait()
    {
        WaitLooks = 0;
        Waiting = true;
    }
    // The wait after ExpectWait has looked at its readers and found one of them.
    bool WaitHasBegun() const { return WaitLooks.load() > 0; }

    uint32_t LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                        bool *CanChange) override
    {
        bool can = false;
        uint32_t r = TVarnoPCSC_VarnoUSBDeviceHost::LookStatus(rgReaderStates, cReaders, Changed, &can);
        if (CanChange)
            *CanChange = can;
        if (r == 0 && can && Waiting.load())
            WaitLooks++;
        return r;
    }

private:
    std::atomic<bool> Waiting{false};
    std::atomic<int> WaitLooks{0};
};
