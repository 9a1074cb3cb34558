// Waits that sleep as listeners, from many threads at once (also under ThreadSanitizer): a
// change told at any moment after a wait began ends it, and cancels reach sleeping waits.
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"
#include "StoppingThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A back-end whose one reader's state a test sets; it tells its listeners of each change.
class KeptBackend : public TVarnoPCSCBase {
public:
    explicit KeptBackend(const char *Name) : name_(Name) {}
    uint32_t SCardEstablishContext(uint32_t, const void *, const void *, uint32_t *ph) override
    {
        *ph = 0x500;
        return 0;
    }
    uint32_t SCardReleaseContext(uint32_t) override { return 0; }
    uint32_t SCardListReaders(uint32_t, const char *, char *msz, uint32_t *pcch) override
    {
        std::string all = name_ + '\0' + '\0';
        return VNErrorToResult(ExtAlloc_Add(all.data(), (uint32_t)all.size(), msz, pcch));
    }
    uint32_t SCardCancel(uint32_t) override { return 0; }
    bool KeepsReaderStates() override { return true; }
    uint32_t LookStatus(SCARD_READERSTATE_32BITS *rs, uint32_t n, bool *changed, bool *can) override
    {
        std::lock_guard<std::mutex> l(stateMu_);
        *changed = false;
        *can = true;
        for (uint32_t i = 0; i < n; i++) {
            bool differs = rs[i].dwCurrentState != state_;
            rs[i].dwEventState = state_ | (differs ? (uint32_t)VNSC_STATE_CHANGED : 0u);
            *changed = *changed || differs;
        }
        return 0;
    }
    void AddWaitListener(TVarnoPCSCWaitListener *l) override
    {
        std::lock_guard<std::mutex> g(listenMu_);
        listeners_.push_back(l);
    }
    void RemoveWaitListener(TVarnoPCSCWaitListener *l) override
    {
        std::lock_guard<std::mutex> g(listenMu_);
        listeners_.erase(std::find(listeners_.begin(), listeners_.end(), l));
    }
    void Set(uint32_t state)
    {
        {
            std::lock_guard<std::mutex> l(stateMu_);
            state_ = state;
        }
        std::lock_guard<std::mutex> g(listenMu_);
        for (auto *l : listeners_)
            l->OnReaderStatesChanged();
    }
    size_t Listening()
    {
        std::lock_guard<std::mutex> g(listenMu_);
        return listeners_.size();
    }

private:
    std::string name_;
    std::mutex stateMu_;
    uint32_t state_ = VNSC_STATE_EMPTY;
    std::mutex listenMu_;
    std::vector<TVarnoPCSCWaitListener *> listeners_;
};

struct Session {
    TVarnoPCSC pcsc;
    KeptBackend *a, *b;
    uint32_t h = 0;
    std::string nameA, nameB;
    Session()
    {
        EXPECT_EQ(0, pcsc.CreatePCSC("{\"Unused\":0}", nullptr));
        a = new KeptBackend("A");
        b = new KeptBackend("B");
        EXPECT_EQ(0, pcsc.AddBackend(a));
        EXPECT_EQ(0, pcsc.AddBackend(b));
        EXPECT_EQ(0u, pcsc.SCardEstablishContext(2, nullptr, nullptr, &h));
        char *msz = nullptr;
        uint32_t n = VNSC_AUTOALLOCATE;
        EXPECT_EQ(0u, pcsc.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n));
        nameA = msz;
        nameB = msz + nameA.size() + 1;
        EXPECT_EQ(0u, pcsc.SCardFreeMemory(h, msz));
    }
};

}  // namespace

// Eight sessions, each 250 rounds: a wait over two back-ends begins and, at once, one of the
// readers changes (sometimes before the wait listens, sometimes during its look, sometimes
// while it sleeps): every round ends with that record changed; no change is lost.
TEST(TVarnoPCSCWaitRunMT, NoChangeIsLostAcrossRounds)
{
    const int kSessions = 8, kRounds = 250;
    std::vector<std::thread> threads;
    std::atomic<int> lost{0}, rounds{0};
    for (int t = 0; t < kSessions; t++) {
        threads.emplace_back([&, t] {
            Session s;
            uint32_t states[2] = {VNSC_STATE_EMPTY, VNSC_STATE_EMPTY};
            for (int r = 0; r < kRounds; r++) {
                SCARD_READERSTATE_32BITS rs[2] = {};
                rs[0].szReader = s.nameA.c_str();
                rs[1].szReader = s.nameB.c_str();
                rs[0].dwCurrentState = states[0];
                rs[1].dwCurrentState = states[1];
                int which = (r + t) % 2;
                uint32_t next = states[which] == VNSC_STATE_EMPTY ? VNSC_STATE_PRESENT : VNSC_STATE_EMPTY;
                auto waiter = std::async(std::launch::async, [&] {
                    return s.pcsc.SCardGetStatusChange(s.h, VNSC_INFINITE, rs, 2);
                });
                if (r % 3 == 1)
                    std::this_thread::yield();
                (which ? s.b : s.a)->Set(next);
                if (waiter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                    lost++;
                    s.pcsc.CancelWaits();
                }
                EXPECT_EQ(0u, waiter.get());
                EXPECT_NE(0u, rs[which].dwEventState & VNSC_STATE_CHANGED);
                states[which] = next;
                rounds++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, lost.load());
    EXPECT_EQ(kSessions * kRounds, rounds.load());
}

// Many sessions sleeping in waits over two back-ends; each is cancelled from another thread
// (as the stop and a departing client do) while changes are told at the same time: every wait
// ends, and no listener is left behind.
TEST(TVarnoPCSCWaitRunMT, CancelsReachSleepingWaitsWhileChangesAreTold)
{
    const int kSessions = 32;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::future<uint32_t>> waits;
    std::vector<std::vector<SCARD_READERSTATE_32BITS>> records(kSessions);
    for (int i = 0; i < kSessions; i++) {
        sessions.emplace_back(new Session);
        Session &s = *sessions.back();
        records[i].resize(2);
        records[i][0] = {};
        records[i][1] = {};
        records[i][0].szReader = s.nameA.c_str();
        records[i][1].szReader = s.nameB.c_str();
        records[i][0].dwCurrentState = records[i][1].dwCurrentState = VNSC_STATE_EMPTY;
        waits.push_back(std::async(std::launch::async, [&s, &recs = records[i]] {
            return s.pcsc.SCardGetStatusChange(s.h, VNSC_INFINITE, recs.data(), 2);
        }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto &s : sessions)
        while ((s->a->Listening() == 0 || s->b->Listening() == 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    StoppingThreads teller;   // stopped and joined on every way out
    // on a failure below, the waits are cancelled again and ended before their records go
    teller.OnStop([&] {
        for (auto &s : sessions)
            (void)s->pcsc.CancelWaits();
        for (auto &w : waits)
            if (w.valid())
                w.wait();
    });
    teller.Start([&] {
        // the same state again and again: listeners are told, nothing changes
        while (!teller.Stopping())
            for (auto &s : sessions)
                s->a->Set(VNSC_STATE_EMPTY);
    });
    for (auto &s : sessions)
        EXPECT_EQ(0u, s->pcsc.CancelWaits());
    for (auto &w : waits) {
        ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(VNSC_E_CANCELLED, w.get());
    }
    teller.StopAndJoin();
    for (auto &s : sessions) {
        EXPECT_EQ(0u, s->a->Listening());
        EXPECT_EQ(0u, s->b->Listening());
    }
}
