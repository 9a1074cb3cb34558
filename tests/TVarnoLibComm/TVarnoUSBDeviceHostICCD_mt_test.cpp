// Token hosts under load: client threads connect and exchange APDUs through the list (as the
// token back-end does, holding the list lock while they use a device), cards come and go
// with notifications handled by the polling threads, and the update thread plugs and
// unplugs tokens, deleting devices whose threads are joined first.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include "SimCCIDToken.h"

namespace {

TEST(ICCDThreads, ClientsNotificationsAndPlugging)
{
    SimUSBList list;
    auto a = std::make_shared<SimCCIDToken>(), b = std::make_shared<SimCCIDToken>();
    a->Serial = "A";
    b->Serial = "B";
    list.Plug(a);
    std::string pb = list.Plug(b);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 2u);

    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0}, failures{0}, replugs{0};
    auto client = [&](const char *serial) {
        while (!stop) {
            TVarnoMutexLocker l(list.ListLock);
            TVarnoUSBDeviceBase *d = nullptr;
            for (uint32_t i = 0; i < list.Count() && !d; i++) {
                auto *x = (TVarnoUSBDeviceBase *)list.DeviceList.GetItem(i);
                if (strstr(x->USBNameExport.GetTextSafe(), serial))
                    d = x;
            }
            TVarnoUSBDeviceHostICCD *h = d ? d->GetHostICCD() : nullptr;
            if (!h)
                continue;
            if (h->ICCD_UpdateAfterSlotChange(0, 1, 1) != 0) {
                failures++;
                continue;
            }
            TVarnoMemory cmd, rsp;
            cmd.Add("\x80\xEE\x00\x00\x02\xAB\xCD", 7);
            if (h->ICCD_XfrBlock(&cmd, &rsp) == 0 && rsp.GetLen() == 4)
                exchanges++;
            uint8_t present = 0, active = 0;
            TVarnoMemory atr;
            h->GetCardState(&present, &active, &atr);
            if (active && !present)
                failures += 1000;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(client, "A");
    threads.emplace_back(client, "A");
    threads.emplace_back(client, "B");
    threads.emplace_back([&] {
        while (!stop) {
            a->Remove();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            a->Insert();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    threads.emplace_back([&] {
        std::string p = pb;
        for (int i = 0; i < 6 && !stop; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            list.Unplug(p);
            list.UpdateDeviceList(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            p = list.Plug(b);
            list.UpdateDeviceList(1);
            replugs++;
        }
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && (replugs < 6 || exchanges < 200))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(replugs.load(), 6);
    EXPECT_GE(exchanges.load(), 200);
    EXPECT_LT(failures.load(), 1000);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(list.Count(), 2u);
    // every device leaves with its thread joined
    (void)list.DeleteAllDevices();
    EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
