// Status-change waits held against pcsc-lite in the same run: one table of cases, each run at
// the same time straight on pcsc-lite and through the service on each road: A on pcsc-lite,
// B on A (a client of B, B, A, pcscd) and B's wait over its own pcsc-lite reader and A's
// together. Each road's answer is compared with pcsc-lite's: the word, the state bits, the
// event counter and when it comes (at once, at the change, at the time-out).
//
// Where the service answers otherwise on purpose, the case says so:
//  - a wait that runs out: pcsc-lite answers SCARD_E_TIMEOUT, the service word 0 with the
//    records (a client of the service knows no time-out word);
//  - a name no back-end lists: pcsc-lite answers SCARD_E_UNKNOWN_READER, the service word 4,
//    the word it sends for that result;
//  - pcscd restarted: pcsc-lite answers its lost link with a failure word, the service 0 with
//    the reader unknown and changed. Then each road's client loops as PC/SC clients do
//    (dwTimeout 1000, the last event state passed back) for 5 s, as do a client on A that
//    waits on the reader list beside the reader and one on B that waits on B's own pcsc-lite
//    reader: none is answered again and again (pcsc-lite answers its own client's next call
//    at once with a failure word, so that it makes a new context; a client of the service
//    keeps its context, which the service renews), and each reads the reader present again;
//  - another client that connects during a wait: pcsc-lite's answer at the time-out tells the
//    sharing (INUSE, EXCLUSIVE) as it was when its wait last woke, a road whose states come
//    from a watcher as the watcher last saw it (within a second), so the sharing bits of such
//    an answer are not compared there; the word and the time are.
#include "PcscFixture.h"
#include "VpcdCard.h"
#include "WaitClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoPCSCMessages.h"

namespace {

using namespace WaitClient;
using Clock = std::chrono::steady_clock;

const uint32_t kInUse = 0x0100, kExclusive = 0x0080;
const char *const kPnP = "\\\\?PnP?\\Notification";
const uint32_t kInfinite = 0xFFFFFFFFu;

// When an answer came.
enum When { AtOnce, AtChange, AtTimeout, Never };

const char *WhenText(When w)
{
    return w == AtOnce ? "at once" : w == AtChange ? "at the change" : w == AtTimeout ? "at the time-out" : "never";
}

// One answer, as a road gave it: the word (pcsc-lite: its result; the service: the error
// word), each record's event state, and the time it took.
struct Answer {
    bool Got = false;
    uint32_t Word = 0;
    std::vector<uint32_t> Events;
    long Ms = 0;
};

// What the current state of a record is made of: the learned state (with its counter), a
// fixed value, or the learned state without its counter.
enum CurrentKind { Learned, LearnedNoCounter, Fixed };

struct Case {
    const char *What;
    int Slot;              // the fixture's reader the record names; -1: Name stands
    const char *Name;      // (Slot -1) the name every road sends
    CurrentKind Kind;
    uint32_t Current;      // (Fixed)
    uint32_t Timeout;
    // Done before the current state is learned, and undone after the case (may be null).
    std::function<bool()> Before, After;
    // Done once every road waits (null: nothing happens during the wait).
    std::function<bool()> During;
    When Expected;          // pcsc-lite's, checked too
    bool SharingLags;       // the sharing bits are not compared on the watcher roads
    bool PcscdGoes = false; // pcscd itself goes during the wait
};

// A road through the service: its session, and the record names for the fixture's slot.
struct Road {
    const char *Label;
    Session *S;
    std::function<std::vector<std::string>(int Slot)> Names;
    bool Watcher;   // the road's states come from a watcher of the service
};

When Classify(long Ms, bool Answered, const Case &c, long ChangeMs)
{
    if (!Answered)
        return Never;
    if (c.Timeout != kInfinite && c.Timeout > 0 && Ms >= (long)c.Timeout)
        return AtTimeout;
    if (c.During && Ms >= ChangeMs - 50)
        return AtChange;
    return AtOnce;   // a time-out of 0 too
}

// The word the service sends for pcsc-lite's result.
uint32_t ServiceWord(uint32_t PcscResult)
{
    if (PcscResult == (uint32_t)SCARD_E_TIMEOUT)
        return 0;
    if (PcscResult == (uint32_t)SCARD_E_UNKNOWN_READER)
        return 4;
    return PcscResult;
}

std::string Hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// The table, held against pcsc-lite. The fixture's card is in slot 0 and slot 1 is empty.
TEST(QuonelCCIDWaitsAsPcscLite, OneTableOfCasesOnEveryRoad)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true) && pc.WaitCard(1, false)) << "the fixture's card in slot 0, slot 1 empty";
    Svc a, b;
    ASSERT_TRUE(StartAAndB(env, a, b, true));
    Session onA, onB, mixed, mixed2, pnpA, ownB;
    ASSERT_TRUE(onA.Open(a.Port.Port()));
    ASSERT_TRUE(onB.Open(b.Port.Port()));
    ASSERT_TRUE(mixed.Open(b.Port.Port()));
    ASSERT_TRUE(mixed2.Open(b.Port.Port()));
    ASSERT_TRUE(pnpA.Open(a.Port.Port()));
    ASSERT_TRUE(ownB.Open(b.Port.Port()));
    SCARDCONTEXT direct = 0, other = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Establish(&direct));
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Establish(&other));
    SCARDHANDLE otherCard = 0;

    // A mixed wait names the case's reader through one back-end and the other slot's reader
    // (which does not change) through the other one.
    std::vector<Road> roads = {
        {"A on pcsc-lite", &onA, [&](int slot) { return std::vector<std::string>{onA.Reader(slot, 1)}; }, false},
        {"B on A", &onB, [&](int slot) { return std::vector<std::string>{onB.Reader(slot, 2)}; }, true},
        {"B mixed: its pcsc-lite's reader beside A's", &mixed,
         [&](int slot) { return std::vector<std::string>{mixed.Reader(slot, 1), mixed.Reader(1 - slot, 2)}; }, true},
        {"B mixed: A's reader beside its pcsc-lite's", &mixed2,
         [&](int slot) { return std::vector<std::string>{mixed2.Reader(slot, 2), mixed2.Reader(1 - slot, 1)}; }, true},
    };
    for (const Road &r : roads)
        for (int slot : {0, 1})
            for (const std::string &n : r.Names(slot))
                ASSERT_FALSE(n.empty()) << r.Label << " " << ::testing::PrintToString(r.S->Names);

    auto connectOther = [&](DWORD share) {
        return [&, share] {
            DWORD proto = 0;
            return pc.Connect(other, PcscFixture::ReaderName(0), &otherCard, &proto, share) == SCARD_S_SUCCESS;
        };
    };
    auto leaveOther = [&] {
        bool ok = otherCard == 0 || pc.Disconnect(otherCard) == SCARD_S_SUCCESS;
        otherCard = 0;
        return ok;
    };
    // A card of the fixture's reader held by A's client straight and by B's client through A:
    // a Transmit after pcscd went gets the same word on both (B passes A's on).
    struct Held {
        Session *S;
        std::string Name;
        uint32_t Card = 0, Proto = 0;
    };
    std::vector<Held> held;
    auto holdCards = [&] {
        held = {{&onA, onA.Reader(0, 1)}, {&ownB, ownB.Reader(0, 2)}};
        for (Held &h : held) {
            Bytes req;
            FPCSC_BuildReqConnect(req, h.S->Ctx, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                  h.Name.c_str());
            FPCSCRawClient::Answer a = h.S->C.Call(FPCSC_SCardConnect, req, 20000);
            if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &h.Card, &h.Proto) != VNE_OK)
                return false;
        }
        return true;
    };
    auto transmitWord = [](Held &h) {
        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        Bytes req;
        FPCSC_BuildReqTransmit(req, h.Card, FPCSC_IORequest{h.Proto, 8}, select, sizeof select,
                               FPCSC_IORequest{h.Proto, 8}, 258);
        FPCSCRawClient::Answer a = h.S->C.Call(FPCSC_SCardTransmit, req, 20000);
        return a.ok ? a.InfoErro : 0xFFFFFFFFu;
    };

    // The card out and in again while no one waits: a wait with the old counter learns it.
    auto quickOutAndIn = [&] { return PcscFixture::ViccOff(0) && PcscFixture::ViccOn(0); };

    const Case cases[] = {
        {"present, its counter, 1000 ms", 0, nullptr, Learned, 0, 1000, nullptr, nullptr, nullptr, AtTimeout, false},
        {"present without its counter, 1500 ms", 0, nullptr, LearnedNoCounter, 0, 1500, nullptr, nullptr, nullptr,
         AtTimeout, false},
        {"empty without its counter, 1000 ms", 1, nullptr, LearnedNoCounter, 0, 1000, nullptr, nullptr, nullptr,
         AtTimeout, false},
        {"unaware", 0, nullptr, Fixed, 0, 1000, nullptr, nullptr, nullptr, AtOnce, false},
        {"a wrong state: empty while the card is in", 0, nullptr, Fixed, 0x10, 1000, nullptr, nullptr, nullptr,
         AtOnce, false},
        {"dwTimeout 0", 0, nullptr, Learned, 0, 0, nullptr, nullptr, nullptr, AtOnce, false},
        {"another client connects shared, 1500 ms", 0, nullptr, Learned, 0, 1500, nullptr, leaveOther,
         connectOther(SCARD_SHARE_SHARED), AtTimeout, true},
        {"another client connects exclusive, 1500 ms", 0, nullptr, Learned, 0, 1500, nullptr, leaveOther,
         connectOther(SCARD_SHARE_EXCLUSIVE), AtTimeout, true},
        {"the shared client leaves", 0, nullptr, Learned, 0, kInfinite, connectOther(SCARD_SHARE_SHARED), leaveOther,
         leaveOther, AtChange, false},
        {"card out, INFINITE", 0, nullptr, Learned, 0, kInfinite, nullptr, [] { return PcscFixture::ViccOn(0); },
         [] { return PcscFixture::ViccOff(0); }, AtChange, false},
        {"card in, 20 s bound by the change", 0, nullptr, Learned, 0, 20000, [] { return PcscFixture::ViccOff(0); },
         [] { return PcscFixture::ViccOn(0); }, [] { return PcscFixture::ViccOn(0); }, AtChange, false},
        {"a quick out and in before the wait, its old counter", 0, nullptr, Learned, 0, 1000, nullptr, nullptr, nullptr,
         AtOnce, false},
        {"PnP, the readers unchanged, 1000 ms", -1, kPnP, Fixed, 0, 1000, nullptr, nullptr, nullptr, AtTimeout, false},
        {"a name no back-end lists", -1, "No Such Reader 00 00", Fixed, 0x4, 1000, nullptr, nullptr, nullptr, AtOnce,
         false},
        // last: every context at pcscd ends with it
        {"pcscd restarted, INFINITE", 0, nullptr, Learned, 0, kInfinite, holdCards, nullptr,
         [] { return PcscFixture::RestartPcscd() == 0; }, AtChange, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        if (c.Before) {
            ASSERT_TRUE(c.Before());
        }
        // The current state each road gives is the one it told, as its client learns it, once
        // it tells pcsc-lite's state (the service passes pcsc-lite's counter through).
        uint32_t learned = 0;
        std::vector<std::vector<uint32_t>> told(roads.size());
        if (c.Slot >= 0) {
            SCARD_READERSTATE st = {};
            const std::string name = PcscFixture::ReaderName(c.Slot);
            st.szReader = name.c_str();
            ASSERT_EQ(SCARD_S_SUCCESS, pc.GetStatusChange(direct, 0, &st, 1));
            learned = (uint32_t)st.dwEventState & ~0x2u;
            auto deadline = Clock::now() + std::chrono::seconds(20);
            for (size_t i = 0; i < roads.size(); i++) {
                const Road &r = roads[i];
                for (;;) {
                    std::vector<uint32_t> seen = r.S->Learn(r.Names(c.Slot));
                    const bool same = !seen.empty() && (seen[0] & ~(uint32_t)0x0400) == learned;
                    if (same) {
                        told[i] = seen;
                        break;
                    }
                    ASSERT_LT(Clock::now(), deadline) << r.Label << " never told " << Hex(learned);
                }
            }
        }
        if (std::string(c.What).find("quick out and in") != std::string::npos) {
            ASSERT_TRUE(quickOutAndIn());
        }
        auto currentOf = [&](uint32_t Told) {
            return c.Kind == Fixed ? c.Current : c.Kind == Learned ? Told : (Told & 0xFFFF);
        };
        const uint32_t current = currentOf(learned);
        // the clients that loop after a restart without waiting during it: their states
        std::vector<uint32_t> pnpKnown, ownKnown;
        if (c.PcscdGoes) {
            pnpKnown = pnpA.Learn({pnpA.Reader(0, 1), kPnP});
            ownKnown = ownB.Learn({ownB.Reader(0, 1)});
            ASSERT_EQ(2u, pnpKnown.size());
            ASSERT_EQ(1u, ownKnown.size());
        }

        // A record carries only the byte sum of its reader's name: where one of a road's
        // presented names (they carry the session's numbers) sums as the named record does,
        // the service cannot tell which the client meant and takes the reader; that road
        // sits this row out.
        std::vector<bool> ambiguous(roads.size(), false);
        for (size_t i = 0; c.Slot < 0 && i < roads.size(); i++)
            for (const std::string &n : roads[i].S->Names)
                ambiguous[i] = ambiguous[i] || (n != c.Name && FPCSC_ReaderReference(n.c_str()) ==
                                                                   FPCSC_ReaderReference(c.Name));

        // Every road's wait begins, then pcsc-lite's.
        auto t0 = Clock::now();
        for (size_t i = 0; i < roads.size(); i++) {
            const Road &r = roads[i];
            if (ambiguous[i])
                continue;
            std::vector<std::string> names = c.Slot >= 0 ? r.Names(c.Slot) : std::vector<std::string>{};
            std::vector<uint32_t> currents;
            for (size_t k = 0; k < told[i].size(); k++)
                currents.push_back(k == 0 ? currentOf(told[i][k]) : told[i][k]);   // the other reader: as told
            if (c.Slot < 0) {
                names.push_back(c.Name);
                currents.push_back(c.Current);
            }
            ASSERT_TRUE(r.S->Send(c.Timeout, names, currents));
        }
        const std::string directName = c.Slot >= 0 ? PcscFixture::ReaderName(c.Slot) : std::string(c.Name);
        auto directWait = std::async(std::launch::async, [&] {
            Answer ans;
            SCARD_READERSTATE st = {};
            st.szReader = directName.c_str();
            st.dwCurrentState = current;
            ans.Word = (uint32_t)pc.GetStatusChange(direct, c.Timeout, &st, 1);
            ans.Ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            ans.Got = true;
            ans.Events.push_back((uint32_t)st.dwEventState);
            return ans;
        });
        std::vector<std::future<Answer>> served;
        for (size_t i = 0; i < roads.size(); i++) {
            const Road &r = roads[i];
            if (ambiguous[i]) {
                served.push_back(std::async(std::launch::deferred, [] { return Answer(); }));
                continue;
            }
            const uint32_t count = (uint32_t)(c.Slot >= 0 ? r.Names(c.Slot).size() : 1);
            Session *s = r.S;
            served.push_back(std::async(std::launch::async, [s, count, &c, t0] {
                Answer ans;
                std::vector<FPCSC_ReaderState32> got;
                const int limit = c.Timeout == kInfinite ? 30000 : (int)c.Timeout + 15000;
                ans.Got = s->Receive(limit, &ans.Word, &got, count);
                ans.Ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
                for (const FPCSC_ReaderState32 &g : got)
                    ans.Events.push_back(g.dwEventState);
                return ans;
            }));
        }
        long changeMs = 0;
        if (c.During) {
            // nothing answers before the change (each road and pcsc-lite still wait)
            EXPECT_NE(std::future_status::ready, directWait.wait_for(std::chrono::milliseconds(300)));
            for (size_t i = 0; i < served.size(); i++)
                EXPECT_NE(std::future_status::ready, served[i].wait_for(std::chrono::milliseconds(0))) << roads[i].Label;
            changeMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            ASSERT_TRUE(c.During());
        }
        ASSERT_EQ(std::future_status::ready, directWait.wait_for(std::chrono::seconds(40)));
        const Answer ref = directWait.get();
        const When refWhen = Classify(ref.Ms, ref.Got, c, changeMs);
        EXPECT_EQ(WhenText(c.Expected), std::string(WhenText(refWhen))) << "pcsc-lite: " << Hex(ref.Word) << " in "
                                                                        << ref.Ms << " ms";
        std::vector<std::vector<uint32_t>> answered(roads.size());
        for (size_t i = 0; i < roads.size(); i++) {
            SCOPED_TRACE(roads[i].Label);
            if (ambiguous[i])
                continue;
            ASSERT_EQ(std::future_status::ready, served[i].wait_for(std::chrono::seconds(40)));
            const Answer got = served[i].get();
            answered[i] = got.Events;
            ASSERT_TRUE(got.Got) << "no answer";
            const When when = Classify(got.Ms, got.Got, c, changeMs);
            EXPECT_EQ(std::string(WhenText(refWhen)), WhenText(when)) << got.Ms << " ms, pcsc-lite " << ref.Ms << " ms";
            if (c.PcscdGoes) {
                // pcsc-lite answers its client's lost link to pcscd (a failure word); the
                // service answers 0 with a reader unknown and changed (in a mixed wait, the
                // first of its two back-ends on that pcscd to see it go), and tells the state
                // again once pcscd is back
                EXPECT_NE(0u, ref.Word);
                EXPECT_EQ(0u, got.Word);
                bool unknown = false;
                for (uint32_t e : got.Events)
                    unknown = unknown || (e & 0xFFFF) == 0x6;
                EXPECT_TRUE(unknown) << Hex(got.Events.empty() ? 0 : got.Events[0]);
                continue;
            }
            EXPECT_EQ(ServiceWord(ref.Word), got.Word) << "pcsc-lite " << Hex(ref.Word);
            if (got.Word != 0 || ref.Word == (uint32_t)SCARD_E_UNKNOWN_READER)
                continue;   // no records with a failure word
            const bool lags = c.SharingLags && roads[i].Watcher;
            const uint32_t mask = lags ? ~(kInUse | kExclusive) : 0xFFFFFFFFu;
            ASSERT_FALSE(got.Events.empty());
            const uint32_t e = got.Events[0];
            // the state bits and the counter, as pcsc-lite's
            EXPECT_EQ(Hex(ref.Events[0] & mask & 0xFFFF), Hex(e & mask & 0xFFFF));
            if (c.Slot >= 0)
                EXPECT_EQ(ref.Events[0] >> 16, e >> 16) << "counter";
            else
                EXPECT_EQ(ref.Events[0], e);
            // the other reader of a mixed wait: its state, not changed
            for (size_t k = 1; k < got.Events.size(); k++)
                EXPECT_EQ(Hex(told[i][k]), Hex(got.Events[k])) << "the other reader";
        }
        if (c.PcscdGoes) {
            // pcsc-lite's own client, on the context of the pcscd that went: a failure word at
            // once (it makes a new context then)
            SCARD_READERSTATE st = {};
            st.szReader = directName.c_str();
            st.dwCurrentState = ref.Events.empty() ? 0 : ref.Events[0];
            const auto n0 = Clock::now();
            const uint32_t next = (uint32_t)pc.GetStatusChange(direct, 1000, &st, 1);
            const long nextMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - n0).count();
            EXPECT_NE(0u, next) << "pcsc-lite's next answer on the old context";
            EXPECT_LT(nextMs, 500) << "pcsc-lite's next answer on the old context: " << Hex(next);
            std::printf("pcscd restarted: pcsc-lite answers its client's next wait on the old context %s in %ld ms\n",
                        Hex(next).c_str(), nextMs);
            // Each client of the service loops as PC/SC clients do, for 5 s.
            struct Loop {
                std::string Label;
                Session *S;
                std::vector<std::string> Names;
                std::vector<uint32_t> Current;
            };
            std::vector<Loop> loops;
            for (size_t i = 0; i < roads.size(); i++)
                if (!ambiguous[i])
                    loops.push_back({roads[i].Label, roads[i].S, roads[i].Names(c.Slot), answered[i]});
            loops.push_back({"A: the reader list beside A's reader", &pnpA, {pnpA.Reader(0, 1), kPnP}, pnpKnown});
            loops.push_back({"B: its own pcsc-lite reader alone", &ownB, {ownB.Reader(0, 1)}, ownKnown});
            struct Looped {
                int Answers = 0;
                bool Present = false;
                std::string Last;
                std::vector<std::pair<std::string, int>> Seen;   // each answer in turn, repeats counted
                std::string Told() const
                {
                    std::string out;
                    for (const auto &s : Seen)
                        out += "\n  " + std::to_string(s.second) + " x " + s.first;
                    return out;
                }
            };
            std::vector<std::future<Looped>> running;
            for (Loop &l : loops)
                running.push_back(std::async(std::launch::async, [&l] {
                    Looped out;
                    const auto end = Clock::now() + std::chrono::seconds(5);
                    while (Clock::now() < end) {
                        if (l.Current.size() != l.Names.size() || !l.S->Send(1000, l.Names, l.Current))
                            break;
                        uint32_t err = 0xFFFFFFFFu;
                        std::vector<FPCSC_ReaderState32> got;
                        if (!l.S->Receive(15000, &err, &got, (uint32_t)l.Names.size()))
                            break;
                        out.Answers++;
                        out.Last = Show(got, err);
                        if (!out.Seen.empty() && out.Seen.back().first == out.Last)
                            out.Seen.back().second++;
                        else if (out.Seen.size() < 40)
                            out.Seen.emplace_back(out.Last, 1);
                        if (err != 0 || got.size() != l.Names.size())
                            continue;   // the states as they were
                        for (size_t k = 0; k < got.size(); k++)
                            l.Current[k] = got[k].dwEventState;   // the last event state, passed back
                        out.Present = out.Present || (got[0].dwEventState & kPresent) != 0;
                    }
                    return out;
                }));
            for (size_t k = 0; k < loops.size(); k++) {
                SCOPED_TRACE(loops[k].Label);
                ASSERT_EQ(std::future_status::ready, running[k].wait_for(std::chrono::seconds(40)));
                const Looped got = running[k].get();
                std::printf("pcscd restarted: %s: %d answers in 5 s, the last %s\n", loops[k].Label.c_str(),
                            got.Answers, got.Last.c_str());
                EXPECT_GT(got.Answers, 0);
                EXPECT_LE(got.Answers, 20) << "the answers, in turn:" << got.Told();
                EXPECT_TRUE(got.Present) << "the reader never read present again; the last " << got.Last;
            }
            // a card held across the restart: A's word and the same word through B
            const uint32_t atA = transmitWord(held[0]), throughB = transmitWord(held[1]);
            std::printf("pcscd restarted: a Transmit on a card held across it answers %u at A, %u through B\n", atA,
                        throughB);
            EXPECT_NE(0u, atA);
            EXPECT_NE(0xFFFFFFFFu, atA);
            EXPECT_EQ(atA, throughB);
        }
        if (c.After) {
            ASSERT_TRUE(c.After());
        }
    }
    (void)pc.Release(other);   // gone with pcscd
    (void)pc.Release(direct);
}

}  // namespace
