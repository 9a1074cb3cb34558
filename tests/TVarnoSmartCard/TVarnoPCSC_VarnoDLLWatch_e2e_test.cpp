// The service-wide watcher of a pcsc-lite library against the real pcscd, the virtual reader
// and the virtual cards (scripts/pcsc-fixture.sh), and a multiplexer wait over a pcsc-lite
// reader and another back-end's reader that sleeps on it.
#include "PcscFixture.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoPCSC_VarnoDLLWatch.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Counter : TVarnoPCSCWaitListener {
    std::atomic<int> told{0};
    void OnReaderStatesChanged() override { told++; }
};

// Looks at one reader until Pred holds for its record (or 20 s pass): the last answer.
template <class Pred>
uint32_t LookUntil(TVarnoPCSC_VarnoDLLWatch &w, SCARD_READERSTATE_32BITS &rs, Pred pred, bool *changed = nullptr)
{
    uint32_t r = 0;
    bool ch = false, can = false;
    auto end = Clock::now() + std::chrono::seconds(20);
    do {
        r = w.Look(&rs, 1, &ch, &can);
        if (pred(r, rs))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    if (changed)
        *changed = ch;
    return r;
}

class WatchE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
    }
    void TearDown() override { TVarnoPCSC_VarnoDLLWatch::StopAll(); }
};

}  // namespace

// The watcher learns the readers' states, tells its listeners of a card going in and out
// (and nothing while nothing changes: it does not look again and again), answers as pcsc-lite
// compares states, and ends at StopAll.
TEST_F(WatchE2E, KeepsTheReadersStatesAndTellsOfChanges)
{
    auto w = TVarnoPCSC_VarnoDLLWatch::For("winscard.dll");
    ASSERT_TRUE(w);
    EXPECT_EQ(w.get(), TVarnoPCSC_VarnoDLLWatch::For("winscard.dll").get()) << "one watcher per library";
    Counter c;
    w->AddListener(&c);
    const std::string slot1 = PcscFixture::ReaderName(1);
    SCARD_READERSTATE_32BITS rs = {};
    rs.szReader = slot1.c_str();
    rs.dwCurrentState = 0;   // unaware: told at once, once the watcher has looked
    bool changed = false;
    ASSERT_EQ(0u, LookUntil(*w, rs, [](uint32_t r, SCARD_READERSTATE_32BITS &s) {
        return r == 0 && (s.dwEventState & VNSC_STATE_EMPTY);
    }, &changed));
    EXPECT_TRUE(changed);
    EXPECT_NE(0u, rs.dwEventState & VNSC_STATE_CHANGED);
    rs.dwCurrentState = rs.dwEventState & ~VNSC_STATE_CHANGED;
    bool ch = true, can = false;
    EXPECT_EQ(0u, w->Look(&rs, 1, &ch, &can));
    EXPECT_FALSE(ch);
    EXPECT_TRUE(can);

    // nothing changes: the watcher sleeps in pcsc-lite, asking again only once a wait of
    // LookAgainMs has run out, and tells no one
    uint64_t waits = w->CountPcscWaits();
    const int toldBefore = c.told.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(w->CountPcscWaits(), waits + 1 + 1500 / TVarnoPCSC_VarnoDLLWatch::LookAgainMs)
        << "the watcher looks again and again";
    EXPECT_EQ(toldBefore, c.told.load());

    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "card in" : "card out");
        int before = c.told.load();
        ASSERT_TRUE(on ? PcscFixture::ViccOn(1) : PcscFixture::ViccOff(1));
        auto end = Clock::now() + std::chrono::seconds(20);
        while (c.told.load() == before && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(c.told.load(), before) << "no listener was told";
        uint32_t want = on ? VNSC_STATE_PRESENT : VNSC_STATE_EMPTY;
        EXPECT_EQ(0u, LookUntil(*w, rs, [&](uint32_t r, SCARD_READERSTATE_32BITS &s) {
            return r == 0 && (s.dwEventState & want);
        }, &changed));
        EXPECT_TRUE(changed);
        EXPECT_NE(0u, rs.dwEventState & VNSC_STATE_CHANGED);
        if (on)
            EXPECT_GT(rs.cbAtr, 0u);
        rs.dwCurrentState = rs.dwEventState & ~VNSC_STATE_CHANGED;
    }

    // a reader pcscd does not list is unknown, changed unless its caller knows that
    SCARD_READERSTATE_32BITS none = {};
    none.szReader = "No Such Reader 00 00";
    none.dwCurrentState = VNSC_STATE_EMPTY;
    EXPECT_EQ(0u, w->Look(&none, 1, &ch, &can));
    EXPECT_EQ(VNSC_STATE_UNKNOWN | VNSC_STATE_CHANGED, none.dwEventState);
    none.dwCurrentState = VNSC_STATE_UNKNOWN;
    EXPECT_EQ(0u, w->Look(&none, 1, &ch, &can));
    EXPECT_EQ(VNSC_STATE_UNKNOWN, none.dwEventState);
    EXPECT_FALSE(ch);
    EXPECT_TRUE(can);

    w->RemoveListener(&c);
    TVarnoPCSC_VarnoDLLWatch::StopAll();
    EXPECT_EQ(0u, TVarnoPCSC_VarnoDLLWatch::CountRunning());
    EXPECT_EQ(VNSC_E_CANCELLED, w->Look(&rs, 1, &ch, &can));
}

// pcscd restarted under the watcher: its readers are unknown meanwhile, and the watcher
// finds pcscd again by itself.
TEST_F(WatchE2E, FindsPcscdAgainAfterItWentAway)
{
    auto w = TVarnoPCSC_VarnoDLLWatch::For("winscard.dll");
    ASSERT_TRUE(w);
    Counter c;
    w->AddListener(&c);
    const std::string slot0 = PcscFixture::ReaderName(0);
    SCARD_READERSTATE_32BITS rs = {};
    rs.szReader = slot0.c_str();
    ASSERT_EQ(0u, LookUntil(*w, rs, [](uint32_t r, SCARD_READERSTATE_32BITS &s) {
        return r == 0 && (s.dwEventState & VNSC_STATE_PRESENT);
    }));
    int before = c.told.load();
    int restarted = PcscFixture::RestartPcscd();
    if (restarted == 3)
        GTEST_SKIP() << "pcscd is not the fixture's";
    ASSERT_EQ(0, restarted);
    auto end = Clock::now() + std::chrono::seconds(20);
    while (c.told.load() == before && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(c.told.load(), before) << "pcscd's restart was not told";
    rs.dwCurrentState = 0;
    EXPECT_EQ(0u, LookUntil(*w, rs, [](uint32_t r, SCARD_READERSTATE_32BITS &s) {
        return r == 0 && (s.dwEventState & VNSC_STATE_PRESENT);
    })) << "the watcher did not find pcscd again";
    w->RemoveListener(&c);
}

// A multiplexer wait over pcsc-lite's reader and another back-end's reader sleeps on the
// watcher: a card going in ends it with that record CHANGED, and the other back-end is never
// waited on.
TEST_F(WatchE2E, WaitOverAPcscLiteReaderAndAnotherBackendEndsOnTheCard)
{
    struct Other : TVarnoPCSCBase {
        uint32_t SCardEstablishContext(uint32_t, const void *, const void *, uint32_t *ph) override
        {
            *ph = 0x999;
            return 0;
        }
        uint32_t SCardReleaseContext(uint32_t) override { return 0; }
        uint32_t SCardListReaders(uint32_t, const char *, char *msz, uint32_t *pcch) override
        {
            static const char names[] = "Other\0";
            return VNErrorToResult(ExtAlloc_Add(names, sizeof names, msz, pcch));
        }
        bool KeepsReaderStates() override { return true; }
        uint32_t LookStatus(SCARD_READERSTATE_32BITS *rs, uint32_t n, bool *changed, bool *can) override
        {
            for (uint32_t i = 0; i < n; i++)
                rs[i].dwEventState = VNSC_STATE_EMPTY | (rs[i].dwCurrentState == VNSC_STATE_EMPTY ? 0 : VNSC_STATE_CHANGED);
            *changed = n && (rs[0].dwEventState & VNSC_STATE_CHANGED);
            *can = true;
            return 0;
        }
        std::atomic<int> waits{0};
        uint32_t SCardGetStatusChange(uint32_t, uint32_t, SCARD_READERSTATE_32BITS *, uint32_t) override
        {
            waits++;
            return VNSC_E_TIMEOUT;
        }
    };
    TVarnoPCSC pcsc;
    ASSERT_EQ(0, pcsc.CreatePCSC("{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}",
                                 nullptr));
    Other *other = new Other;
    ASSERT_EQ(0, pcsc.AddBackend(other));
    uint32_t h = 0;
    ASSERT_EQ(0u, pcsc.SCardEstablishContext(2, nullptr, nullptr, &h));
    char *msz = nullptr;
    uint32_t n = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, pcsc.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n));
    std::string pcscName, otherName;
    for (const char *q = msz; *q; q += strlen(q) + 1) {
        if (std::string(q).rfind(PcscFixture::ReaderName(1) + " ", 0) == 0)
            pcscName = q;
        if (std::string(q).rfind("Other ", 0) == 0)
            otherName = q;
    }
    EXPECT_EQ(0u, pcsc.SCardFreeMemory(h, msz));
    ASSERT_FALSE(pcscName.empty());
    ASSERT_FALSE(otherName.empty());
    SCARD_READERSTATE_32BITS rs[2] = {};
    rs[0].szReader = pcscName.c_str();
    rs[1].szReader = otherName.c_str();
    // unaware of both: answered with their states once the watcher has looked
    ASSERT_EQ(0u, pcsc.SCardGetStatusChange(h, 0, rs, 2));
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!(rs[0].dwEventState & VNSC_STATE_EMPTY) && Clock::now() < end) {
        rs[0].dwCurrentState = 0;
        ASSERT_EQ(0u, pcsc.SCardGetStatusChange(h, 1000, rs, 2));
    }
    ASSERT_NE(0u, rs[0].dwEventState & VNSC_STATE_EMPTY);
    for (auto &r : rs)
        r.dwCurrentState = r.dwEventState & ~VNSC_STATE_CHANGED;
    // nothing changes: the wait runs out, at its time
    auto t0 = Clock::now();
    EXPECT_EQ(VNSC_E_TIMEOUT, pcsc.SCardGetStatusChange(h, 1000, rs, 2));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1000));
    auto waiter = std::async(std::launch::async, [&] { return pcsc.SCardGetStatusChange(h, VNSC_INFINITE, rs, 2); });
    EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(500)));
    ASSERT_TRUE(PcscFixture::ViccOn(1));
    bool ended = waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended)
        pcsc.CancelWaits();
    ASSERT_TRUE(ended);
    EXPECT_EQ(0u, waiter.get());
    EXPECT_NE(0u, rs[0].dwEventState & VNSC_STATE_CHANGED);
    EXPECT_NE(0u, rs[0].dwEventState & VNSC_STATE_PRESENT);
    EXPECT_EQ(VNSC_STATE_EMPTY, rs[1].dwEventState);
    EXPECT_EQ(0, other->waits.load());
    EXPECT_TRUE(PcscFixture::ViccOff(1));
    EXPECT_EQ(0u, pcsc.SCardReleaseContext(h));
}
