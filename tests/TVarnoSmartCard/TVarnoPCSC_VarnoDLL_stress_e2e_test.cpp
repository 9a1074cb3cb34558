// Many sessions at once on one reader: pcsc-lite's client library crashes when threads with
// their own contexts establish, list, connect, transmit, disconnect and release at the same
// time in one instance of the library; each back-end object has its own instance.
//
// The suite's run is short. For a long run by hand: VARNO_STRESS_SECONDS=300 (each thread
// cycles until then), VARNO_STRESS_THREADS=32; the figures are printed at the end.
// VARNO_STRESS_SHARED_LIBRARY=1 (by hand only) runs the same cycle on one instance of
// pcsc-lite shared by all threads, without any lock: it shows the crash that the private
// instances avoid (a segmentation fault within seconds).
#include "PcscFixture.h"
#include "TVarnoDLL.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "VpcdCard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(TVarnoPCSC_VarnoDLL_Stress, ThirtyThreadsHundredCycles)
{
    VARNO_REQUIRE_E2E();
    PcscFixture::Direct direct;
    ASSERT_TRUE(direct.WaitCard(1, false)) << "slot 1 must be empty";
    VpcdCard card;  // answers at once, so the threads really overlap in pcsc-lite
    ASSERT_TRUE(direct.InsertCard(card, 1));
    const std::string reader = PcscFixture::ReaderName(1);

    const int kThreads = getenv("VARNO_STRESS_THREADS") ? atoi(getenv("VARNO_STRESS_THREADS")) : 30;
    const int kCycles = getenv("VARNO_STRESS_CYCLES") ? atoi(getenv("VARNO_STRESS_CYCLES")) : 100;
    const int kSeconds = getenv("VARNO_STRESS_SECONDS") ? atoi(getenv("VARNO_STRESS_SECONDS")) : 0;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(kSeconds);
    auto more = [&](int c) { return kSeconds > 0 ? std::chrono::steady_clock::now() < until : c < kCycles; };
    std::atomic<int> cycles{0}, failures{0};
    std::atomic<uint32_t> firstFailure{0};
    auto fail = [&](uint32_t r) {
        failures++;
        uint32_t zero = 0;
        firstFailure.compare_exchange_strong(zero, r);
    };
    std::vector<std::thread> threads;
    const bool shared = getenv("VARNO_STRESS_SHARED_LIBRARY") && atoi(getenv("VARNO_STRESS_SHARED_LIBRARY")) == 1;
    for (int t = 0; shared && t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int c = 0; more(c); c++) {
                SCARDCONTEXT ctx = 0;
                LONG r = direct.Establish(&ctx);
                if (r) {
                    fail((uint32_t)r);
                    continue;
                }
                std::vector<std::string> names;
                if ((r = direct.ListReaders(ctx, &names)) != 0)
                    fail((uint32_t)r);
                SCARDHANDLE h = 0;
                DWORD proto = 0;
                if ((r = direct.Connect(ctx, reader, &h, &proto)) == 0) {
                    std::vector<uint8_t> resp;
                    if ((r = direct.Transmit(h, proto, {0x00, 0xA4, 0x04, 0x00, 0x00}, &resp)) != 0)
                        fail((uint32_t)r);
                    if ((r = direct.Disconnect(h)) != 0)
                        fail((uint32_t)r);
                } else {
                    fail((uint32_t)r);
                }
                if ((r = direct.Release(ctx)) != 0)
                    fail((uint32_t)r);
                cycles++;
            }
        });
    }
    for (int t = 0; !shared && t < kThreads; t++) {
        threads.emplace_back([&] {
            TVarnoPCSC_VarnoDLL dll;  // one session's back-end
            for (int c = 0; more(c); c++) {
                uint32_t ctx = 0;
                uint32_t r = dll.SCardEstablishContext(2, nullptr, nullptr, &ctx);
                if (r) {
                    fail(r);
                    continue;
                }
                char *list = nullptr;
                uint32_t len = VNSC_AUTOALLOCATE;
                r = dll.SCardListReaders(ctx, nullptr, reinterpret_cast<char *>(&list), &len);
                if (r == 0) {
                    bool found = false;
                    for (const char *p = list; *p; p += strlen(p) + 1)
                        found = found || reader == p;
                    if (!found)
                        fail(1);
                    dll.SCardFreeMemory(ctx, list);
                } else {
                    fail(r);
                }
                uint32_t h = 0, proto = 0;
                r = dll.SCardConnect(ctx, reader.c_str(), 2, 3, &h, &proto);
                if (r == 0) {
                    SCARD_IO_REQUEST_32BITS pci{proto, 8};
                    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
                    uint8_t resp[64];
                    uint32_t n = sizeof resp;
                    r = dll.SCardTransmit(h, &pci, select, sizeof select, nullptr, resp, &n);
                    if (r != 0)
                        fail(r);
                    else if (n != 2 || resp[0] != 0x90 || resp[1] != 0x00)
                        fail(2);
                    r = dll.SCardDisconnect(h, 0);
                    if (r)
                        fail(r);
                } else {
                    fail(r);
                }
                r = dll.SCardReleaseContext(ctx);
                if (r)
                    fail(r);
                cycles++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("stress: %d threads, %.1f s, %d cycles (%.0f per second), %d failures, %u library instances\n",
                kThreads, secs, cycles.load(), cycles.load() / secs, failures.load(),
                TVarnoDLL::CountPrivateInstances());
    if (kSeconds == 0) {
        EXPECT_EQ(kThreads * kCycles, cycles.load());
    }
    EXPECT_LE(TVarnoDLL::CountPrivateInstances(), (uint32_t)kThreads);
    EXPECT_EQ(0, failures.load()) << "first failure 0x" << std::hex << firstFailure.load();
    EXPECT_GE(card.ApduCount(), (uint64_t)cycles.load());
    card.Stop();
    EXPECT_TRUE(direct.WaitCard(1, false));
}

// A session that ends with contexts and a card still open leaves its library instance clean
// for the next session, which gets that very instance: the old contexts are gone from it
// (and from pcscd), and it serves the new session. Then many short sessions on many threads
// at once: each takes an instance an ended session left, so far fewer copies are made than
// sessions run, and none fails.
TEST(TVarnoPCSC_VarnoDLL_Stress, EndedSessionsLeaveCleanInstancesForTheNext)
{
    VARNO_REQUIRE_E2E();
    PcscFixture::Direct direct;
    ASSERT_TRUE(direct.WaitCard(1, false)) << "slot 1 must be empty";
    VpcdCard card;
    ASSERT_TRUE(direct.InsertCard(card, 1));
    const std::string reader = PcscFixture::ReaderName(1);
    TVarnoPCSC_VarnoDLL::DropIdleCopies();
    const uint32_t keep = TVarnoPCSC_VarnoDLL::IdleKeepMs.load();
    TVarnoPCSC_VarnoDLL::IdleKeepMs.store(600000);

    void *instance = nullptr;
    uint32_t old[2] = {0, 0};
    {
        TVarnoPCSC_VarnoDLL first;
        for (uint32_t &ctx : old)
            ASSERT_EQ(0u, first.SCardEstablishContext(2, nullptr, nullptr, &ctx));
        uint32_t h = 0, proto = 0;
        ASSERT_EQ(0u, first.SCardConnect(old[0], reader.c_str(), 2, 3, &h, &proto));
        instance = first.library.hLibrary;
    }
    ASSERT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    {
        TVarnoPCSC_VarnoDLL next;
        uint32_t ctx = 0;
        ASSERT_EQ(0u, next.SCardEstablishContext(2, nullptr, nullptr, &ctx));
        EXPECT_EQ(instance, next.library.hLibrary);
        for (uint32_t o : old) {
            if (o != ctx)
                EXPECT_NE(0u, next.SCardIsValidContext(o)) << "a context of the ended session is still known";
        }
        uint32_t h = 0, proto = 0;
        ASSERT_EQ(0u, next.SCardConnect(ctx, reader.c_str(), 2, 3, &h, &proto));
        EXPECT_EQ(0u, next.SCardDisconnect(h, 0));
        EXPECT_EQ(0u, next.SCardReleaseContext(ctx));
    }

    const int kThreads = 20, kSessions = 50;
    const uint32_t made = TVarnoDLL::CountPrivateInstances();
    std::atomic<int> failures{0};
    std::atomic<uint32_t> firstFailure{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int s = 0; s < kSessions; s++) {
                TVarnoPCSC_VarnoDLL dll;  // a new session each time
                uint32_t ctx = 0, h = 0, proto = 0, r;
                char names[512];
                uint32_t len = sizeof names;
                if ((r = dll.SCardEstablishContext(2, nullptr, nullptr, &ctx)) != 0 ||
                    (r = dll.SCardListReaders(ctx, nullptr, names, &len)) != 0 ||
                    (r = dll.SCardConnect(ctx, reader.c_str(), 2, 3, &h, &proto)) != 0) {
                    failures++;
                    uint32_t zero = 0;
                    firstFailure.compare_exchange_strong(zero, r);
                }
                // every other session ends without a release
                if (s % 2 == 0 && ctx)
                    dll.SCardReleaseContext(ctx);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, failures.load()) << "first failure 0x" << std::hex << firstFailure.load();
    EXPECT_LE(TVarnoDLL::CountPrivateInstances() - made, (uint32_t)kThreads) << "copies made for "
                                                                            << kThreads * kSessions << " sessions";
    TVarnoPCSC_VarnoDLL::IdleKeepMs.store(keep);
    TVarnoPCSC_VarnoDLL::DropIdleCopies();
    card.Stop();
    EXPECT_TRUE(direct.WaitCard(1, false));
}
