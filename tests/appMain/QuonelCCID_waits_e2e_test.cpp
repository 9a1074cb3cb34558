// Status-change waits as a client sees them on the wire: the real program as service A
// (pcscd with the virtual reader) and as service B, whose CCID_PCSC names pcsc-lite beside
// A (or a server of the test's own standing for A). A wait that runs out answers 0 with the
// records; a wait over a local and a remote reader waits on both at once, sends nothing to
// the remote service until something changes, and reports a remote service that is gone.
#include "FPCSCRawClient.h"
#include "FPCSCScriptedServer.h"
#include "ManyReadersPcscd.h"
#include "PcscFixture.h"
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"
#include "VpcdCard.h"
#include "WaitClient.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoPCSCMessages.h"
#include "TVarnoPCSC_VarnoComunica.h"

namespace {

using namespace WaitClient;

// The log of the service in folder Folder: turned on before it starts, read after.
bool LogOn(VarnoTestEnv &env, const std::string &Folder)
{
    return env.WriteFile(Folder + "/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/Log/values.reg",
                         "\"LOG_Enabled_Service\"=dword:00000001\n");
}
std::string LogOf(VarnoTestEnv &env, const std::string &Folder)
{
    return env.ReadFile(Folder + "/var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log");
}


// A wait that runs out on a reader whose state the client knows, and a look at the state
// with dwTimeout 0: word 0 and the records, each with the reader's state (not changed),
// straight on A and through B.
TEST(QuonelCCIDWaits, StatusChangeThatRunsOutAnswersZeroWithTheRecords)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(1, false)) << "slot 1 must be empty before the test";
    Svc a, b;
    ASSERT_TRUE(StartAAndB(env, a, b, false));
    for (int through = 0; through < 2; through++) {
        SCOPED_TRACE(through ? "through B" : "straight on A");
        Session s;
        ASSERT_TRUE(s.Open(through ? b.Port.Port() : a.Port.Port()));
        std::string reader = s.Reader(1, through ? 2 : 1);
        ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(s.Names);
        std::vector<uint32_t> known = s.Learn({reader});
        ASSERT_EQ(1u, known.size());
        EXPECT_NE(0u, known[0] & kEmpty);
        for (uint32_t timeout : {1000u, 0u}) {
            SCOPED_TRACE(timeout);
            auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(s.Send(timeout, {reader}, known));
            uint32_t err = 0xFFFFFFFFu;
            std::vector<FPCSC_ReaderState32> got;
            ASSERT_TRUE(s.Receive(20000, &err, &got, 1));
            EXPECT_EQ(0u, err);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(0x100u, got[0].pvUserData);
            EXPECT_EQ(known[0], got[0].dwCurrentState);
            EXPECT_EQ(known[0] & 0xFFFF, got[0].dwEventState & 0xFFFF);  // the state, not changed
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(timeout));
        }
    }
}

// A wait over a local reader (pcsc-lite, slot 1, empty) and a remote one (slot 0 through A,
// where the fixture's card sits) ends on a change of either; every record comes back with
// its reader's state.
TEST(QuonelCCIDWaits, WaitOverALocalAndARemoteReaderEndsOnAChangeOfEither)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true) && pc.WaitCard(1, false)) << "the fixture's card in slot 0, slot 1 empty";
    Svc a, b;
    ASSERT_TRUE(StartAAndB(env, a, b, true));
    Session s;
    ASSERT_TRUE(s.Open(b.Port.Port()));
    const std::vector<std::string> readers = {s.Reader(1, 1), s.Reader(0, 2)};
    ASSERT_FALSE(readers[0].empty() || readers[1].empty()) << ::testing::PrintToString(s.Names);
    for (int changing : {0, 1}) {
        SCOPED_TRACE(changing ? "the remote reader changes" : "the local reader changes");
        std::vector<uint32_t> known = s.Learn(readers);
        ASSERT_EQ(2u, known.size());
        ASSERT_TRUE(s.Send(0xFFFFFFFFu, readers, known));
        // both waits are under way: the answer comes with the change, not before
        uint32_t err = 0xFFFFFFFFu;
        std::vector<FPCSC_ReaderState32> got;
        EXPECT_FALSE(s.Receive(1000, &err, &got, 2)) << Show(got, err);
        VpcdCard card;
        if (changing)
            ASSERT_TRUE(PcscFixture::ViccOff(0));
        else
            ASSERT_TRUE(pc.InsertCard(card, 1));
        ASSERT_TRUE(s.Receive(20000, &err, &got, 2)) << b.Process.Output();
        EXPECT_EQ(0u, err);
        ASSERT_EQ(2u, got.size());
        const FPCSC_ReaderState32 &moved = got[changing], &still = got[1 - changing];
        EXPECT_NE(0u, moved.dwEventState & kChanged) << Show(got, err);
        EXPECT_NE(0u, moved.dwEventState & (changing ? kEmpty : kPresent)) << Show(got, err);
        // the other reader: its own state, unchanged (not 0)
        EXPECT_EQ(known[1 - changing] & 0xFFFF, still.dwEventState & 0xFFFF) << Show(got, err);
        EXPECT_NE(0u, still.dwEventState & (kEmpty | kPresent)) << Show(got, err);
        if (changing) {
            ASSERT_TRUE(PcscFixture::ViccOn(0));
        } else {
            card.Stop();
            ASSERT_TRUE(pc.WaitCard(1, false));
        }
    }
}

// The remote service killed while a wait names its reader and a local one: the wait ends
// within 10 s, the remote reader's record unknown and changed.
TEST(QuonelCCIDWaits, RemoteServiceKilledDuringAWaitOverALocalAndARemoteReader)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(1, false)) << "slot 1 must be empty before the test";
    Svc a, b;
    ASSERT_TRUE(StartAAndB(env, a, b, true));
    Session s;
    ASSERT_TRUE(s.Open(b.Port.Port()));
    const std::vector<std::string> readers = {s.Reader(1, 1), s.Reader(0, 2)};
    ASSERT_FALSE(readers[0].empty() || readers[1].empty()) << ::testing::PrintToString(s.Names);
    std::vector<uint32_t> known = s.Learn(readers);
    ASSERT_EQ(2u, known.size());
    ASSERT_TRUE(s.Send(0xFFFFFFFFu, readers, known));
    uint32_t err = 0xFFFFFFFFu;
    std::vector<FPCSC_ReaderState32> got;
    EXPECT_FALSE(s.Receive(1000, &err, &got, 2)) << Show(got, err) << b.Process.Output();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(a.Process.Stop(SIGKILL, 10000, &status, &ms));
    ASSERT_TRUE(s.Receive(10000, &err, &got, 2)) << b.Process.Output();
    EXPECT_EQ(0u, err);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kUnknown | kChanged, got[1].dwEventState);
    EXPECT_EQ(known[0] & 0xFFFF, got[0].dwEventState & 0xFFFF);  // the local reader: its state
}

// Standing for A: context 0x1234, readers "R0" and "R1", both empty; nothing ever changes:
// a status-change wait runs out after its dwTimeout and is answered 0 with the records as
// they were sent (a record of state 0, unaware, is told the reader is empty at once), one
// without limit is never answered. Every request is counted.
FPCSCScriptedServer::Handler QuietA()
{
    return [](uint16_t Cmd, const Bytes &Payload) -> FPCSCScriptedServer::Reply {
        if (Cmd == FPCSC_SCardEstablishContext)
            return {0, U32s({0x1234})};
        if (Cmd == FPCSC_SCardListReaders) {
            std::string all = std::string("R0") + '\0' + "R1" + '\0' + '\0';
            Bytes ans;
            FPCSC_BuildAnsLenData(ans, (const uint8_t *)all.data(), (uint32_t)all.size());
            return {0, ans};
        }
        if (Cmd == FPCSC_SCardGetStatusChange) {
            FPCSC_ReqGetStatusChange req;
            if (FPCSC_ParseReqGetStatusChange(Payload.data(), Payload.size(), &req) != VNE_OK ||
                req.dwTimeout == 0xFFFFFFFFu) {
                FPCSCScriptedServer::Reply never{0, {}};
                never.StallAfter = 0;
                return never;
            }
            bool unaware = false;
            for (const FPCSC_ReaderState32 &st : req.ReaderStates)
                unaware = unaware || st.dwCurrentState == 0;
            if (!unaware)
                std::this_thread::sleep_for(std::chrono::milliseconds(req.dwTimeout < 5000 ? req.dwTimeout : 5000));
            for (FPCSC_ReaderState32 &st : req.ReaderStates)
                st.dwEventState = st.dwCurrentState ? st.dwCurrentState : (kEmpty | kChanged);
            Bytes ans;
            FPCSC_BuildAnsReaderStates(ans, req.ReaderStates.data(), req.cReaders);
            return {0, ans};
        }
        return {0, {}};
    };
}

// TCP connections established to Port on this machine (its listening end): the sessions a
// service on Port holds.
int ConnectionsTo(int Port)
{
    int count = 0;
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            char local[64] = {0}, remote[64] = {0};
            unsigned st = 0;
            if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3 || st != 1)
                continue;
            const char *colon = strrchr(local, ':');
            if (colon != nullptr && (int)strtol(colon + 1, nullptr, 16) == Port)
                count++;
        }
    }
    return count;
}

// While waits over a local and a remote reader go on and nothing changes, what reaches the
// remote service does not grow with the clients waiting: one watching connection asks it
// about once a second, whatever the number of waits, and each client holds only its own
// session there.
TEST(QuonelCCIDWaits, WaitsOverALocalAndARemoteReaderCostTheRemoteOneWatcher)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    FPCSCScriptedServer remote(QuietA());
    ASSERT_GT(remote.Port(), 0);
    Svc b;
    ASSERT_TRUE(b.Start(env, "b", "{\"VarnoDLL\":[" + kDLL + "],\"VarnoComunica\":[" + RemoteEntry("A", remote.Port()) +
                                      "]}"))
        << b.Process.Output();
    constexpr int kClients = 10;
    std::vector<std::unique_ptr<Session>> s;
    for (int i = 0; i < kClients; i++) {
        s.push_back(std::make_unique<Session>());
        ASSERT_TRUE(s.back()->Open(b.Port.Port()));
        std::string remoteReader;
        for (const std::string &n : s.back()->Names)
            if (n.compare(0, 3, "R0 ") == 0)
                remoteReader = n;
        const std::vector<std::string> readers = {s.back()->Reader(1, 1), remoteReader};
        ASSERT_FALSE(readers[0].empty() || readers[1].empty()) << ::testing::PrintToString(s.back()->Names);
        std::vector<uint32_t> local = s.back()->Learn({readers[0]});
        ASSERT_EQ(1u, local.size());
        ASSERT_TRUE(s.back()->Send(0xFFFFFFFFu, readers, {local[0], kEmpty}));
    }
    ASSERT_TRUE(WaitFor([&] { return remote.CountRequests(FPCSC_SCardGetStatusChange) >= 1; }, 20000))
        << b.Process.Output();
    const size_t before = remote.CountRequests(FPCSC_SCardGetStatusChange);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t asked = remote.CountRequests(FPCSC_SCardGetStatusChange) - before;
    // about three waits of a second each; a wait per client would make it 30 or more
    EXPECT_LE(asked, 6u);
    EXPECT_EQ(kClients + 1, remote.Connections());
    for (auto &c : s) {
        uint32_t err = 0;
        std::vector<FPCSC_ReaderState32> got;
        EXPECT_FALSE(c->Receive(10, &err, &got, 2)) << Show(got, err);
    }
}

// Many clients of B, each waiting without limit on A's reader: every one waits, A holds one
// session per client and one watching session of B (plus a few), and every wait ends soon
// after the card goes out.
TEST(QuonelCCIDWaits, ManyClientsOfBWaitingOnAsReaderHoldOneSessionEachAtA)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the fixture's card in slot 0";
    Svc a, b;
    ASSERT_TRUE(StartAAndB(env, a, b, false));
    constexpr int kClients = 120;
    std::vector<std::unique_ptr<Session>> s;
    std::vector<std::string> reader(kClients);
    for (int i = 0; i < kClients; i++) {
        s.push_back(std::make_unique<Session>());
        ASSERT_TRUE(s.back()->Open(b.Port.Port())) << "client " << i << "\n" << b.Process.Output();
        reader[i] = s.back()->Reader(0, 2);
        ASSERT_FALSE(reader[i].empty()) << "client " << i << ": " << ::testing::PrintToString(s.back()->Names);
        std::vector<uint32_t> known = s.back()->Learn({reader[i]});
        ASSERT_EQ(1u, known.size()) << "client " << i;
        ASSERT_NE(0u, known[0] & kPresent) << "client " << i << ": 0x" << std::hex << known[0];
        ASSERT_TRUE(s.back()->Send(0xFFFFFFFFu, {reader[i]}, known));
    }
    // every one waits: none is answered before the card goes out
    for (int i = 0; i < kClients; i++) {
        uint32_t err = 0;
        std::vector<FPCSC_ReaderState32> got;
        EXPECT_FALSE(s[i]->Receive(i == 0 ? 1000 : 1, &err, &got, 1)) << "client " << i << " " << Show(got, err);
    }
    const int atA = ConnectionsTo(a.Port.Port());
    EXPECT_GE(atA, kClients);
    EXPECT_LE(atA, kClients + 3);
    ASSERT_TRUE(PcscFixture::ViccOff(0));
    auto out = std::chrono::steady_clock::now();
    int ended = 0;
    for (int i = 0; i < kClients; i++) {
        const int left = 5000 - (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - out)
                                    .count();
        uint32_t err = 0xFFFFFFFFu;
        std::vector<FPCSC_ReaderState32> got;
        if (s[i]->Receive(left > 1 ? left : 1, &err, &got, 1) && err == 0 && got.size() == 1 &&
            (got[0].dwEventState & (kChanged | kEmpty)) == (kChanged | kEmpty))
            ended++;
    }
    EXPECT_EQ(kClients, ended) << "waits ended within 5 s of the card going out";
    ASSERT_TRUE(PcscFixture::ViccOn(0));
}

// Threads of a process; -1 when they cannot be read.
int ThreadsOf(pid_t Pid)
{
    std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return atoi(line.c_str() + 8);
    return -1;
}

// Clients of B waiting on A's reader: those that leave free what their sessions held (B's
// threads, their sessions at A), and the stop ends the others' waits at once: B exits 0
// within its bound, gives up on none, and A is left with no session of B.
TEST(QuonelCCIDWaits, RemoteWaitsEndWhenTheirClientsLeaveAndAtTheStop)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the fixture's card in slot 0";
    Svc a, b;
    ASSERT_TRUE(LogOn(env, "b"));  // where a session given up on at the stop is said
    ASSERT_TRUE(StartAAndB(env, a, b, false));
    const int baseB = ThreadsOf(b.Process.Pid());
    constexpr int kClients = 40, kLeaving = 20;
    std::vector<std::unique_ptr<Session>> s;
    for (int i = 0; i < kClients; i++) {
        s.push_back(std::make_unique<Session>());
        ASSERT_TRUE(s.back()->Open(b.Port.Port())) << "client " << i;
        const std::string reader = s.back()->Reader(0, 2);
        ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(s.back()->Names);
        std::vector<uint32_t> known = s.back()->Learn({reader});
        ASSERT_EQ(1u, known.size());
        ASSERT_TRUE(s.back()->Send(0xFFFFFFFFu, {reader}, known));
    }
    int atA = 0, threadsB = 0;
    ASSERT_TRUE(WaitFor([&] { return (atA = ConnectionsTo(a.Port.Port())) == kClients + 1; }, 20000)) << atA;
    for (int i = 0; i < kLeaving; i++)
        s[i]->C.Close();
    EXPECT_TRUE(WaitFor(
        [&] {
            atA = ConnectionsTo(a.Port.Port());
            threadsB = ThreadsOf(b.Process.Pid());
            return atA == kClients - kLeaving + 1 && threadsB <= baseB + (kClients - kLeaving) + 1;  // + the watcher
        },
        20000))
        << "sessions at A " << atA << ", B's threads " << threadsB << " (" << baseB << " before)";
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(b.Process.Stop(SIGTERM, 20000, &status, &ms)) << b.Process.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(ms, 5000) << "B took " << ms << " ms to stop";
    const std::string log = b.Process.Output() + LogOf(env, "b");
    EXPECT_EQ(std::string::npos, log.find("abandonadas")) << log;
    EXPECT_TRUE(WaitFor([&] { return (atA = ConnectionsTo(a.Port.Port())) == 0; }, 20000))
        << atA << " sessions of B still at A";
}

// A that stops answering (SIGSTOP) while clients of B hold contexts and a card there: B's
// stop does not wait on A for their release (A frees them when their connections close),
// gives up on no session and ends at once.
TEST(QuonelCCIDWaits, StopOfBWhileASilentHoldsUpNoSession)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the fixture's card in slot 0";
    Svc a, b;
    ASSERT_TRUE(LogOn(env, "b"));  // where a session given up on at the stop is said
    ASSERT_TRUE(StartAAndB(env, a, b, false));
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<Session>> s;
    for (int i = 0; i < kClients; i++) {
        s.push_back(std::make_unique<Session>());
        ASSERT_TRUE(s.back()->Open(b.Port.Port())) << "client " << i;
    }
    const std::string reader = s[0]->Reader(0, 2);
    ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(s[0]->Names);
    Bytes req;
    FPCSC_BuildReqConnect(req, s[0]->Ctx, 2 /* SHARED */, 3 /* T0 or T1 */, reader.c_str());
    FPCSCRawClient::Answer connected = s[0]->C.Call(FPCSC_SCardConnect, req, 20000);
    ASSERT_TRUE(connected.ok && connected.InfoErro == 0) << connected.InfoErro;
    ASSERT_EQ(0, kill(a.Process.Pid(), SIGSTOP));
    int status = 0;
    long ms = 0;
    const bool stopped = b.Process.Stop(SIGTERM, 20000, &status, &ms);
    kill(a.Process.Pid(), SIGCONT);
    ASSERT_TRUE(stopped) << b.Process.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // a session the stop waited on past its limit is given up and said in the log; the
    // stop itself takes that limit and the teardown, with room for a busy machine
    const std::string log = b.Process.Output() + LogOf(env, "b");
    EXPECT_FALSE(LogOf(env, "b").empty()) << "B's log was not written";
    EXPECT_EQ(std::string::npos, log.find("abandonadas")) << log;
    EXPECT_LT(ms, (long)TVarnoCCIDServer_VarnoComunica::kStopWaitMs + 2000) << "B took " << ms << " ms to stop";
    int atA = 0;
    EXPECT_TRUE(WaitFor([&] { return (atA = ConnectionsTo(a.Port.Port())) == 0; }, 20000))
        << atA << " sessions of B still at A";
}

// A killed and started again on its port: a wait of B's client on A's reader ends at once
// with the reader unknown; a wait that knows it unknown is not answered while A is down;
// once A is back, B lists A's reader again and a wait on it sees its state.
TEST(QuonelCCIDWaits, RemoteServiceBackAfterItWasKilledIsWatchedAgain)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the fixture's card in slot 0";
    Svc a, b;
    ASSERT_TRUE(StartAAndB(env, a, b, false));
    Session s;
    ASSERT_TRUE(s.Open(b.Port.Port()));
    const std::string reader = s.Reader(0, 2);
    ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(s.Names);
    std::vector<uint32_t> known = s.Learn({reader});
    ASSERT_EQ(1u, known.size());
    ASSERT_TRUE(s.Send(0xFFFFFFFFu, {reader}, known));
    uint32_t err = 0xFFFFFFFFu;
    std::vector<FPCSC_ReaderState32> got;
    EXPECT_FALSE(s.Receive(1000, &err, &got, 1)) << Show(got, err);
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(a.Process.Stop(SIGKILL, 10000, &status, &ms));
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.Receive(10000, &err, &got, 1)) << b.Process.Output();
    const long took =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_EQ(0u, err);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kUnknown | kChanged, got[0].dwEventState);
    // the hang-up is seen at once; a watcher that missed it would wait out its wait's limit
    // at A (the wait's own time and WaitMarginSec)
    EXPECT_LT(took, TVarnoPCSC_VarnoComunica::WaitMarginSec * 1000L - 1000) << "answered " << took
                                                                           << " ms after A was killed";
    // the usual loop: the last answer without CHANGED as the current state; nothing changes
    ASSERT_TRUE(s.Send(3000, {reader}, {kUnknown}));
    ASSERT_TRUE(s.Receive(20000, &err, &got, 1));
    EXPECT_EQ(0u, err);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kUnknown, got[0].dwEventState) << "not answered before its time: " << Show(got, err);
    // A again, on the same port: B lists its reader again and a new wait sees it
    setenv("VARNO_ROOT", env.Path("a").c_str(), 1);
    const bool restarted = a.Process.Start(a.Port.Port(), env.Path("a2.out"), 30000);
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    ASSERT_TRUE(restarted) << a.Process.Output();
    Session again;
    std::string back;
    ASSERT_TRUE(WaitFor(
        [&] {
            Session t;
            if (!t.Open(b.Port.Port()) || t.Reader(0, 2).empty())
                return false;
            back = t.Reader(0, 2);
            return true;
        },
        30000))
        << b.Process.Output();
    ASSERT_TRUE(again.Open(b.Port.Port()));
    back = again.Reader(0, 2);
    ASSERT_FALSE(back.empty());
    std::vector<uint32_t> now = again.Learn({back});
    ASSERT_EQ(1u, now.size());
    EXPECT_NE(0u, now[0] & kPresent) << "0x" << std::hex << now[0];
}

// Remote services that accept and never answer, named before a healthy one: a new
// session's EstablishContext is answered within 5 s and its list holds the healthy
// service's readers. There are three silent services, so the answer comes in time only when
// the back-ends are opened at once: one after another, the silent ones alone would take
// three answer limits.
TEST(QuonelCCIDWaits, SilentRemoteServiceFirstDoesNotHoldUpTheHealthyOne)
{
    VARNO_REQUIRE_E2E();
    const int kSilent = 3;
    const int kAnswerMs = 5000;
    static_assert(kSilent * TVarnoPCSC_VarnoComunica::AnswerLimitSec * 1000 > kAnswerMs,
                  "opening the back-ends one after another could not meet the bound");
    static_assert(TVarnoPCSC_VarnoComunica::AnswerLimitSec * 1000 < kAnswerMs, "");
    VarnoTestEnv env;
    auto never = [](uint16_t, const Bytes &) {
        FPCSCScriptedServer::Reply r{0, {}};
        r.StallAfter = 0;
        return r;
    };
    std::vector<std::unique_ptr<FPCSCScriptedServer>> silent;
    std::string entries;
    for (int i = 0; i < kSilent; i++) {
        silent.emplace_back(new FPCSCScriptedServer(never));
        ASSERT_GT(silent.back()->Port(), 0);
        entries += RemoteEntry("Silent" + std::to_string(i), silent.back()->Port()) + ",";
    }
    FPCSCScriptedServer healthy(QuietA());
    ASSERT_GT(healthy.Port(), 0);
    Svc b;
    ASSERT_TRUE(b.Start(env, "b", "{\"VarnoComunica\":[" + entries + RemoteEntry("Healthy", healthy.Port()) + "]}"))
        << b.Process.Output();
    Session s;
    const auto t0 = std::chrono::steady_clock::now();
    const bool established = s.Establish(b.Port.Port(), kAnswerMs);
    const long ms =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("establish_ms", (int)ms);
    std::printf("EstablishContext beside %d silent services answered after %ld ms\n", kSilent, ms);
    ASSERT_TRUE(established) << "not answered within " << kAnswerMs << " ms\n" << b.Process.Output();
    ASSERT_TRUE(s.List()) << b.Process.Output();
    size_t healthyReaders = 0;
    for (const std::string &n : s.Names)
        healthyReaders += n.compare(0, 1, "R") == 0 ? 1 : 0;
    EXPECT_EQ(2u, healthyReaders) << ::testing::PrintToString(s.Names);
    for (const auto &srv : silent)
        EXPECT_GE(srv->Connections(), 1);
}

// A's pcscd restarted (stopped, started again, the card back) while a session of B is open:
// B's watcher of A, whose context at A no longer works, makes a new one, and within 10 s the
// open session and a new one read the card present again.
TEST(QuonelCCIDWaits, APcscdRestartAtTheRemoteServiceIsSeenByOpenAndNewSessions)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the fixture's card in slot 0";
    Svc a, b;
    ASSERT_TRUE(LogOn(env, "a") && LogOn(env, "b"));
    ASSERT_TRUE(StartAAndB(env, a, b, false));
    Session open;
    ASSERT_TRUE(open.Open(b.Port.Port()));
    const std::string reader = open.Reader(0, 2);
    ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(open.Names);
    std::vector<uint32_t> known = open.Learn({reader});
    ASSERT_EQ(1u, known.size());
    ASSERT_NE(0u, known[0] & kPresent) << known[0];

    const int restarted = PcscFixture::RestartPcscd();
    if (restarted == 3)
        GTEST_SKIP() << "the running pcscd is not the fixture's";
    ASSERT_EQ(0, restarted);
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the card back in slot 0";
    const auto back = std::chrono::steady_clock::now();
    auto present = [&](Session &s, const std::string &name, uint32_t *seen) {
        std::vector<uint32_t> now = s.Learn({name});
        *seen = now.empty() ? 0xFFFFFFFFu : now[0];
        return !now.empty() && (now[0] & kPresent) != 0;
    };
    uint32_t seen = 0;
    EXPECT_TRUE(WaitFor([&] { return present(open, reader, &seen); }, 10000, 50))
        << "the open session reads 0x" << std::hex << seen << "\nB's log:\n" << LogOf(env, "b") << "\nA's log:\n"
        << LogOf(env, "a");
    Session fresh;
    ASSERT_TRUE(fresh.Open(b.Port.Port()));
    const std::string freshReader = fresh.Reader(0, 2);
    ASSERT_FALSE(freshReader.empty()) << ::testing::PrintToString(fresh.Names);
    const int left = 10000 - (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - back).count();
    EXPECT_TRUE(WaitFor([&] { return present(fresh, freshReader, &seen); }, std::max(left, 0), 50))
        << "a new session reads 0x" << std::hex << seen << "\nB's log:\n" << LogOf(env, "b");
    const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
                        .count();
    std::printf("both sessions of B read the card present %ld ms after pcscd was back\n", ms);
}

// A service in A's place that answers B's sessions but never the watcher of B (it takes its
// connection and says nothing): a first look, by a watcher that has not heard A yet, holds no
// wait longer than its own time. A wait with dwTimeout 0 is answered at once with the reader
// unknown; a client that leaves during a first look ends its session at once; the stop ends
// a first look under way and gives up on no session. Each case with a watcher of its own
// (the last session that used a watcher takes it with it).
TEST(QuonelCCIDWaits, AFirstLookOnAServiceThatDoesNotAnswerHoldsNoWait)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    // every session of B opens its connection at A before its first wait starts a watcher:
    // the odd EstablishContexts are the sessions', the even ones the watchers'
    std::atomic<int> establishes{0};
    auto quiet = QuietA();
    FPCSCScriptedServer a([&](uint16_t Cmd, const Bytes &Payload) -> FPCSCScriptedServer::Reply {
        if (Cmd == FPCSC_SCardEstablishContext && ++establishes % 2 == 0) {
            FPCSCScriptedServer::Reply never{0, {}};
            never.StallAfter = 0;
            return never;
        }
        return quiet(Cmd, Payload);
    });
    ASSERT_GT(a.Port(), 0);
    Svc b;
    ASSERT_TRUE(LogOn(env, "b"));  // where a session given up on at the stop is said
    ASSERT_TRUE(b.Start(env, "b", "{\"VarnoComunica\":[" + RemoteEntry("A", a.Port()) + "]}")) << b.Process.Output();
    auto open = [&](Session &s, std::string *Reader) {
        if (!s.Open(b.Port.Port()))
            return false;
        for (const std::string &n : s.Names)
            if (n.compare(0, 3, "R0 ") == 0)
                *Reader = n;
        return !Reader->empty();
    };
    auto since = [](std::chrono::steady_clock::time_point t0) {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };

    // dwTimeout 0: answered with what is known, the reader unknown
    long zeroMs = 0;
    {
        Session s;
        std::string reader;
        const auto opened = std::chrono::steady_clock::now();
        ASSERT_TRUE(open(s, &reader)) << ::testing::PrintToString(s.Names);
        // how long B's answers through A take now (each of B's own answers from A took no
        // longer): a first look is given the watcher's call FirstLookMs and
        // FirstLookSlowFactor times that, however silent A is to the watcher
        const long openMs = since(opened);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.Send(0, {reader}, {kEmpty}));
        uint32_t err = 0xFFFFFFFFu;
        std::vector<FPCSC_ReaderState32> got;
        ASSERT_TRUE(s.Receive(20000, &err, &got, 1));
        zeroMs = since(t0);
        EXPECT_EQ(0u, err);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(kUnknown, got[0].dwEventState & 0xFFFF) << Show(got, err);
        EXPECT_LT(zeroMs, (long)TVarnoPCSCBase::FirstLookMs + (long)TVarnoPCSCBase::FirstLookSlowFactor * openMs + 1500)
            << "a wait with dwTimeout 0 answered after " << zeroMs << " ms; B's session opened in " << openMs << " ms";
        EXPECT_EQ(2, establishes.load());
    }
    // a client that leaves during a first look: its wait and its session end at once
    long leaveMs = 0;
    {
        Session s;
        std::string reader;
        ASSERT_TRUE(open(s, &reader));
        const int before = ThreadsOf(b.Process.Pid());
        ASSERT_TRUE(s.Send(0xFFFFFFFFu, {reader}, {kEmpty}));
        ASSERT_TRUE(WaitFor([&] { return establishes.load() >= 4; }, 20000)) << "the watcher is started";
        const auto t0 = std::chrono::steady_clock::now();
        s.C.Close();
        int threads = 0;
        EXPECT_TRUE(WaitFor([&] { return (threads = ThreadsOf(b.Process.Pid())) < before; }, 20000))
            << threads << " threads of B, " << before << " before its wait";
        leaveMs = since(t0);
        // at once: not after the watcher's call ran out (its limit, or later)
        EXPECT_LT(leaveMs, TVarnoPCSC_VarnoComunica::AnswerLimitSec * 1000L - 500)
            << "the session of a client that left ended after " << leaveMs << " ms";
    }
    // the stop during a first look
    Session s;
    std::string reader;
    ASSERT_TRUE(open(s, &reader));
    ASSERT_TRUE(s.Send(0xFFFFFFFFu, {reader}, {kEmpty}));
    ASSERT_TRUE(WaitFor([&] { return establishes.load() >= 6; }, 20000)) << "the watcher is started";
    int status = 0;
    long stopMs = 0;
    ASSERT_TRUE(b.Process.Stop(SIGTERM, 20000, &status, &stopMs)) << b.Process.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(stopMs, (long)TVarnoCCIDServer_VarnoComunica::kStopWaitMs + 2000) << "B took " << stopMs << " ms to stop";
    const std::string log = LogOf(env, "b");
    EXPECT_FALSE(log.empty()) << "B's log was not written";
    EXPECT_EQ(std::string::npos, (b.Process.Output() + log).find("abandonadas")) << b.Process.Output() << log;
    std::printf("A silent to the watcher: dwTimeout 0 answered after %ld ms; a leaving client's session ended after "
                "%ld ms; B stopped in %ld ms\n", zeroMs, leaveMs, stopMs);
}

// A loaded service in A's place: it answers every call, the sessions' and the watcher's
// alike, only after kSlowMs, longer than a quiet server's first look is given. A client of B
// that polls with dwTimeout 0 is told what pcsc-lite would tell at once, the reader's state
// (EMPTY, CHANGED for UNAWARE and for a wrong state), never UNKNOWN or SCARD_E_TIMEOUT; and
// it is told within a few of A's answers. Each case with a watcher of its own.
TEST(QuonelCCIDWaits, AFirstLookOnALoadedServiceAnswersTheReadersState)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    constexpr int kSlowMs = 800;
    static_assert(kSlowMs > (int)TVarnoPCSCBase::FirstLookMs, "a quiet server's first look would not wait for A");
    auto quiet = QuietA();
    FPCSCScriptedServer a([&](uint16_t Cmd, const Bytes &Payload) -> FPCSCScriptedServer::Reply {
        if (Cmd != FPCSC_SCardReleaseContext)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
        return quiet(Cmd, Payload);
    });
    ASSERT_GT(a.Port(), 0);
    Svc b;
    ASSERT_TRUE(b.Start(env, "b", "{\"VarnoComunica\":[" + RemoteEntry("A", a.Port()) + "]}")) << b.Process.Output();
    const struct {
        const char *What;
        uint32_t Current;
    } cases[] = {{"UNAWARE", 0}, {"a wrong state (PRESENT)", kPresent}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.What);
        Session s;
        ASSERT_TRUE(s.Open(b.Port.Port())) << b.Process.Output();
        std::string reader;
        for (const std::string &n : s.Names)
            if (n.compare(0, 3, "R0 ") == 0)
                reader = n;
        ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(s.Names);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.Send(0, {reader}, {k.Current}));
        uint32_t err = 0xFFFFFFFFu;
        std::vector<FPCSC_ReaderState32> got;
        ASSERT_TRUE(s.Receive(60000, &err, &got, 1)) << b.Process.Output();
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(0u, err) << Show(got, err);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(kEmpty | kChanged, got[0].dwEventState & 0xFFFF) << Show(got, err);
        // a first look goes past the wait's own time by FirstLookMostMs at most (here it
        // takes four of A's answers: connection, context, list, first wait); with room for
        // a busy machine
        EXPECT_LT(ms, (long)TVarnoPCSCBase::FirstLookMostMs + 5000) << "answered after " << ms << " ms";
        std::printf("%s: a first look on a service answering after %d ms took %ld ms\n", k.What, kSlowMs, ms);
        s.C.Close();
        // the session's watcher goes with it before the next case
        ASSERT_TRUE(WaitFor([&] { return ConnectionsTo(a.Port()) == 0; }, 30000)) << ConnectionsTo(a.Port());
    }
}

// pcscd with 16 readers (pcsc-lite takes at most 16 records in one wait): a wait over the
// 16th of them and a remote service's reader, each known EMPTY, runs to its time-out with
// the 16th EMPTY, as the same wait straight on pcsc-lite does; so does one on the first.
TEST(QuonelCCIDWaits, EveryReaderOfAPcscdWithSixteenIsWatchedInAMixedWait)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    ManyReadersPcscd many(env.Path("many"), 16);
    if (!many.Started())
        GTEST_SKIP() << "no pcscd of the test's own here (namespaces need root):\n" << many.Log();
    FPCSCScriptedServer remote(QuietA());
    ASSERT_GT(remote.Port(), 0);
    Svc b;
    ASSERT_TRUE(b.Start(env, "b", "{\"VarnoDLL\":[" + kDLL + "],\"VarnoComunica\":[" + RemoteEntry("A", remote.Port()) +
                                      "]}",
                        many.Launcher()))
        << b.Process.Output();
    Session s;
    ASSERT_TRUE(s.Establish(b.Port.Port()));
    std::string remoteReader;
    size_t local = 0;
    // pcscd brings its readers up one after another
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!s.List())
                return false;
            local = 0;
            for (const std::string &n : s.Names) {
                local += n.compare(0, 9, "Many PCD ") == 0 ? 1 : 0;
                if (n.compare(0, 3, "R0 ") == 0)
                    remoteReader = n;
            }
            return local == 16 && !remoteReader.empty();
        },
        20000, 50))
        << local << " readers of pcscd; " << ::testing::PrintToString(s.Names) << "\n" << many.Log();
    // pcscd's readers in its order (the service lists them so): the 16th is the last
    std::vector<std::string> listed;
    for (const std::string &n : s.Names)
        if (n.compare(0, 9, "Many PCD ") == 0)
            listed.push_back(n);
    ASSERT_EQ(16u, listed.size());
    // the 16th and A's; the other fifteen and A's (a request holds at most 16 records)
    std::vector<std::string> others(listed.begin(), listed.begin() + 15);
    others.push_back(remoteReader);
    for (const std::vector<std::string> &wait : {std::vector<std::string>{listed[15], remoteReader}, others}) {
        SCOPED_TRACE(std::to_string(wait.size()) + " records");
        // as a client learns the states: each EMPTY, answered at once
        std::vector<uint32_t> known = s.Learn(wait);
        ASSERT_EQ(wait.size(), known.size());
        for (size_t i = 0; i < wait.size(); i++)
            EXPECT_EQ(kEmpty, known[i] & 0xFFFF) << wait[i] << ": 0x" << std::hex << known[i];
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.Send(1500, wait, std::vector<uint32_t>(wait.size(), kEmpty)));
        uint32_t err = 0xFFFFFFFFu;
        std::vector<FPCSC_ReaderState32> got;
        ASSERT_TRUE(s.Receive(20000, &err, &got, (uint32_t)wait.size()));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << Show(got, err);
        ASSERT_EQ(wait.size(), got.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(kEmpty, got[i].dwEventState & 0xFFFF) << wait[i] << " " << Show(got, err);
    }
}

// pcscd down for 8 s and back: a wait over a pcsc-lite reader and a remote service's reader
// reads the pcsc-lite reader present again no later than 1 s after a client of pcsc-lite
// itself does (its watcher of pcsc-lite does not pause longer while pcscd is away).
TEST(QuonelCCIDWaits, AMixedWaitSeesPcscdBackAsSoonAsPcscLiteDoes)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(0, true)) << "the fixture's card in slot 0";
    FPCSCScriptedServer remote(QuietA());
    ASSERT_GT(remote.Port(), 0);
    Svc b;
    ASSERT_TRUE(b.Start(env, "b", "{\"VarnoDLL\":[" + kDLL + "],\"VarnoComunica\":[" + RemoteEntry("A", remote.Port()) +
                                      "]}"))
        << b.Process.Output();
    Session s;
    ASSERT_TRUE(s.Open(b.Port.Port()));
    std::string remoteReader;
    for (const std::string &n : s.Names)
        if (n.compare(0, 3, "R0 ") == 0)
            remoteReader = n;
    const std::vector<std::string> readers = {s.Reader(0, 1), remoteReader};
    ASSERT_FALSE(readers[0].empty() || readers[1].empty()) << ::testing::PrintToString(s.Names);
    auto mixedPresent = [&] {
        std::vector<uint32_t> now = s.Learn(readers);
        return now.size() == 2 && (now[0] & kPresent) != 0;
    };
    ASSERT_TRUE(mixedPresent());

    struct Restore {
        ~Restore() { (void)PcscFixture::RunScript("start"); }
    } restore;
    ASSERT_EQ(0, PcscFixture::RunScript("stop"));
    if (pc.CardPresent(0))
        GTEST_SKIP() << "the pcscd that serves is not the fixture's";
    EXPECT_TRUE(WaitFor([&] { return !mixedPresent(); }, 20000, 50)) << "the reader is not present while pcscd is away";
    std::this_thread::sleep_for(std::chrono::seconds(8));  // pcscd away for 8 s: the case itself, not a wait
    auto started = std::async(std::launch::async, [] { return PcscFixture::RunScript("start"); });
    const auto t0 = std::chrono::steady_clock::now();
    long directMs = -1, mixedMs = -1;
    auto since = [&] {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            if (directMs < 0 && pc.CardPresent(0))
                directMs = since();
            if (mixedMs < 0 && mixedPresent())
                mixedMs = since();
            return directMs >= 0 && mixedMs >= 0;
        },
        60000, 20))
        << "pcsc-lite itself after " << directMs << " ms, the mixed wait after " << mixedMs << " ms\n"
        << b.Process.Output();
    EXPECT_EQ(0, started.get());
    std::printf("pcscd back: pcsc-lite reads the card present after %ld ms, a mixed wait through the service after "
                "%ld ms\n", directMs, mixedMs);
    EXPECT_LE(mixedMs, directMs + 1000) << "pcsc-lite itself after " << directMs << " ms, the mixed wait after "
                                        << mixedMs << " ms";
}

}  // namespace
