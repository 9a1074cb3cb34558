// Cancels from other threads (the CCID server's watch on departing clients, the stop)
// against a session that establishes and releases its contexts at the same time, on the
// multiplexer: a cancel reaches the context open at that moment and never one released.
// Run under ThreadSanitizer too, which reports any unordered access to what the session
// changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TVarnoPCSC.h"

namespace {

// What every back-end saw. Relaxed atomics only: the back-end adds no ordering between the
// session and the cancels of its own, so what is counted is what the multiplexer orders.
struct Seen {
    static const uint32_t kHandles = 1u << 16;
    std::atomic<uint8_t> open[kHandles];   // by context handle: 1 while established
    std::atomic<uint64_t> reached{0};      // cancels of an open context
    std::atomic<uint64_t> released{0};     // cancels of a context already released
    std::atomic<uint64_t> unknown{0};      // cancels of a handle never handed out
    Seen()
    {
        for (auto &o : open)
            o.store(0, std::memory_order_relaxed);
    }
};

// A back-end whose contexts are numbered: each EstablishContext opens a new one. Every
// other ListReaders answers that its service went away, so that the multiplexer releases
// the context and establishes a new one inside the call, as it does for pcsc-lite.
class NumberedContexts : public TVarnoPCSCBase {
public:
    NumberedContexts(Seen *S, uint32_t First) : S_(S), Next_(First) { TypePCSC = PCSC_BT_VarnoDLL; }

    uint32_t SCardEstablishContext(uint32_t, const void *, const void *, uint32_t *phContext) override
    {
        uint32_t h = Next_++;
        if (Next_ >= Seen::kHandles)
            return 0x80100006u;   // SCARD_E_NO_MEMORY: the numbers ran out
        S_->open[h].store(1, std::memory_order_relaxed);
        *phContext = h;
        return 0;
    }
    uint32_t SCardReleaseContext(uint32_t hContext) override
    {
        if (hContext < Seen::kHandles)
            S_->open[hContext].store(0, std::memory_order_relaxed);
        return 0;
    }
    uint32_t SCardListReaders(uint32_t, const char *, char *mszReaders, uint32_t *pcchReaders) override
    {
        if ((Lists_++ & 1) == 0)
            return VNSC_E_NO_SERVICE;
        static const char list[] = "Numbered\0";
        return VNErrorToResult(ExtAlloc_Add(list, sizeof list, mszReaders, pcchReaders));
    }
    uint32_t SCardCancel(uint32_t hContext) override
    {
        if (hContext == 0 || hContext >= Seen::kHandles)
            S_->unknown.fetch_add(1, std::memory_order_relaxed);
        else if (S_->open[hContext].load(std::memory_order_relaxed) == 1)
            S_->reached.fetch_add(1, std::memory_order_relaxed);
        else
            S_->released.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

private:
    Seen *S_;
    uint32_t Next_;         // the session's thread only
    uint32_t Lists_ = 0;
};

// Each session establishes, lists (which renews its context every other time) and releases,
// again and again, while two threads cancel it: one as the watch and the stop do
// (CancelWaits), one as a caller of SCardCancel does. It goes on until it has made
// kRounds rounds and some cancel reached an open context.
TEST(PCSCCancel, CancelsRacingEstablishAndReleaseReachOnlyOpenContexts)
{
    std::unique_ptr<Seen> seen(new Seen);
    const int kSessions = 3, kRounds = 3000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; s++) {
        threads.emplace_back([&, s] {
            TVarnoPCSC pcsc;
            pcsc.HasCreatedPCSC = 1;   // its back-end is the one added here
            ASSERT_EQ(VNE_OK, pcsc.AddBackend(new NumberedContexts(seen.get(), 1 + (uint32_t)s * 20000)));
            std::atomic<bool> done{false};
            std::thread watch([&] {
                while (!done.load())
                    (void)pcsc.CancelWaits();
            });
            std::thread caller([&] {
                while (!done.load())
                    (void)pcsc.SCardCancel(pcsc.ContextBase);
            });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int round = 0; round < kRounds || seen->reached.load() == 0; round++) {
                if (std::chrono::steady_clock::now() >= until)
                    break;
                uint32_t ctx = 0;
                if (pcsc.SCardEstablishContext(2, nullptr, nullptr, &ctx) != 0 || ctx != pcsc.ContextBase) {
                    failures++;
                    break;
                }
                char *list = nullptr;
                uint32_t len = VNSC_AUTOALLOCATE;
                uint32_t r = pcsc.SCardListReaders(ctx, nullptr, reinterpret_cast<char *>(&list), &len);
                if (r == 0)
                    (void)pcsc.SCardFreeMemory(ctx, list);
                else
                    failures++;
                if (pcsc.SCardReleaseContext(ctx) != 0) {
                    failures++;
                    break;
                }
            }
            done = true;
            watch.join();
            caller.join();
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, seen->released.load()) << "a cancel reached a released context";
    EXPECT_EQ(0u, seen->unknown.load()) << "a cancel reached a handle never handed out";
    EXPECT_GT(seen->reached.load(), 0u) << "no cancel reached an open context";
}

}  // namespace
