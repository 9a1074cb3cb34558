// The link between two services when things go wrong: service A lends this machine's readers
// (pcscd with the virtual reader), service B reaches them through the remote back-end. B's
// clients give up while B waits on A, A restarts, A answers wrongly or stalls inside an
// answer (a server of the test's own stands in for A), the link to A dies. Each time the
// resources on both sides are freed and the session that stays finds A's readers again.
#include "FPCSCRawClient.h"
#include "FPCSCScriptedServer.h"
#include "PcscFixture.h"
#include "ServiceProcess.h"
#include "VanishingLink.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoPCSCMessages.h"

namespace {

const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";
const uint32_t kInfinite = 0xFFFFFFFFu;
const uint32_t kStateChanged = 0x2u;
const int kSlot = 1;  // an empty slot: its state never changes during a test

using ServiceProcess::Quoted;

// Threads of a process.
int CountThreads(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Established TCP connections of this network namespace whose far end is port Port.
int CountLinksTo(int Port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // titles
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        size_t colon = remote.find(':');
        if (colon != std::string::npos && state == "01" && std::stoi(remote.substr(colon + 1), nullptr, 16) == Port)
            n++;
    }
    return n;
}

std::string ServerJSON(const std::string &Host, int Port)
{
    return "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"" + Host +
           "\",\"PortNumber\":" + std::to_string(Port) + ",\"TypeConexao\":3}]}";
}

// A client session of a service, spoken in raw frames.
struct Session {
    FPCSCRawClient c;
    uint32_t hContext = 0;

    bool Open(int Port)
    {
        if (!c.Connect((uint16_t)Port))
            return false;
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
        return a.ok && a.InfoErro == 0 && FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &hContext) == VNE_OK;
    }
    // ListReaders: its error word (0 when listed) and the names; ~0u when no answer came.
    uint32_t List(std::vector<std::string> *Names, int TimeoutMs = 10000)
    {
        Names->clear();
        std::vector<uint8_t> req;
        FPCSC_BuildReqListReaders(req, hContext, 0, nullptr);
        auto a = c.Call(FPCSC_SCardListReaders, req, TimeoutMs);
        if (!a.ok)
            return ~0u;
        const uint8_t *ms = nullptr;
        uint32_t cch = 0;
        if (a.InfoErro == 0 && FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch) == VNE_OK)
            *Names = SplitMulti(ms, cch);
        return a.InfoErro;
    }
    // The presented name that begins with Prefix, or empty.
    std::string Find(const std::string &Prefix, int TimeoutMs = 10000)
    {
        std::vector<std::string> names;
        if (List(&names, TimeoutMs) != 0)
            return "";
        for (const std::string &n : names)
            if (n.compare(0, Prefix.size(), Prefix) == 0)
                return n;
        return "";
    }
    // Asks for the next change of Reader, which never comes, and returns without waiting
    // for the answer.
    bool WaitForChange(const std::string &Reader)
    {
        FPCSC_ReaderState32 st{};
        const char *names[1] = {Reader.c_str()};
        std::vector<uint8_t> req;
        FPCSC_BuildReqGetStatusChange(req, hContext, 0, &st, names, 1);
        auto a = c.Call(FPCSC_SCardGetStatusChange, req);
        std::vector<FPCSC_ReaderState32> now;
        if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 1, &now) != VNE_OK)
            return false;
        st.dwCurrentState = now[0].dwEventState & ~kStateChanged;
        req.clear();
        FPCSC_BuildReqGetStatusChange(req, hContext, kInfinite, &st, names, 1);
        return c.Send(FPCSC_SCardGetStatusChange, req);
    }
};

// Two real services: A on pcsc-lite, B on A through the remote back-end.
class RemoteLinkE2E : public ::testing::Test {
protected:
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ServiceProcess::ReservedPort portA, portB;
    ServiceProcess::Service a, b;
    std::string prefix = PcscFixture::ReaderName(kSlot) + " ";

    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        ASSERT_TRUE(pc.Loaded());
        ASSERT_GT(portA.Port(), 0);
        ASSERT_GT(portB.Port(), 0);
    }

    // A's store: its readers through pcsc-lite, served on Host.
    void WriteA(const std::string &Host)
    {
        ASSERT_TRUE(env.WriteFile("a/" + std::string(kGroupFile),
                                  "\"CCID_PCSC\"=" +
                                      Quoted("{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}") +
                                      "\n\"CCID_Server\"=" + Quoted(ServerJSON(Host, portA.Port())) + "\n"));
    }
    // B's store: the readers of the server at Host and Port, served on loopback.
    void WriteB(const std::string &Host, int Port)
    {
        ASSERT_TRUE(env.WriteFile("b/" + std::string(kGroupFile),
                                  "\"CCID_PCSC\"=" +
                                      Quoted("{\"VarnoComunica\":[{\"Name\":\"Readers of A\",\"HostName\":\"" + Host +
                                             "\",\"PortNumber\":" + std::to_string(Port) + ",\"TypeConexao\":1}]}") +
                                      "\n\"CCID_Server\"=" + Quoted(ServerJSON("127.0.0.1", portB.Port())) + "\n"));
    }
    // Starts the service whose store is in folder Name (with Launcher, launched through it)
    // and waits until its start is over: its threads are then those of an idle service.
    bool StartIn(ServiceProcess::Service &s, const std::string &Name, int Port,
                 const std::vector<std::string> &Launcher = {})
    {
        setenv("VARNO_ROOT", env.Path(Name).c_str(), 1);
        bool ok = Launcher.empty() ? s.Start(Port, env.Path(Name + ".out")) : s.Launch(env.Path(Name + ".out"), Launcher);
        setenv("VARNO_ROOT", env.Root().c_str(), 1);
        return ok && s.WaitOutput("port " + std::to_string(Port) + " (at most", 20000) &&
               s.WaitOutput("QuonelCCID: back-ends of CCID_PCSC: ", 20000);
    }
    void StartBoth()
    {
        WriteA("127.0.0.1");
        WriteB("127.0.0.1", portA.Port());
        ASSERT_TRUE(StartIn(a, "a", portA.Port())) << a.Output();
        ASSERT_TRUE(StartIn(b, "b", portB.Port())) << b.Output();
    }
};

// Clients of B that give up a wait for a card event leave nothing behind: B closes each
// session's connection to A, and A's sessions end with it.
TEST_F(RemoteLinkE2E, ClientsThatGiveUpAWaitLeaveNothingOnEitherService)
{
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    const int baseA = CountThreads(a.Pid()), baseB = CountThreads(b.Pid());
    const int kClients = 20;
    std::vector<std::unique_ptr<Session>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back(new Session);
        Session &s = *clients.back();
        ASSERT_TRUE(s.Open(portB.Port())) << i;
        std::string reader = s.Find(prefix);
        ASSERT_FALSE(reader.empty()) << i;
        ASSERT_TRUE(s.WaitForChange(reader)) << i;
    }
    int links = 0, threadsA = 0;
    ASSERT_TRUE(WaitFor([&] {
        return (links = CountLinksTo(portA.Port())) >= kClients && (threadsA = CountThreads(a.Pid())) >= baseA + kClients;
    })) << "links to A " << links << ", A's threads " << threadsA << " (" << baseA << " before)";

    for (auto &s : clients)
        s->c.Close();
    int nowA = 0, nowB = 0;
    EXPECT_TRUE(WaitFor([&] {
        links = CountLinksTo(portA.Port());
        nowA = CountThreads(a.Pid());
        nowB = CountThreads(b.Pid());
        return links == 0 && nowA <= baseA && nowB <= baseB;
    }, 10000)) << "links to A " << links << "; A's threads " << nowA << " (" << baseA << " before); B's threads "
               << nowB << " (" << baseB << " before)";

    // both still serve
    Session fresh;
    ASSERT_TRUE(fresh.Open(portB.Port()));
    EXPECT_FALSE(fresh.Find(prefix).empty());
}

// A restarts: the session of B that listed A's readers before lists them again, without
// a new EstablishContext from its client.
TEST_F(RemoteLinkE2E, ASessionListsTheReadersOfARestartedServerAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    Session s;
    ASSERT_TRUE(s.Open(portB.Port()));
    ASSERT_FALSE(s.Find(prefix).empty());

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(a.Stop(SIGTERM, 10000, &status, &ms)) << a.Output();
    ASSERT_TRUE(StartIn(a, "a", portA.Port())) << a.Output();
    std::string reader;
    EXPECT_TRUE(WaitFor([&] { return !(reader = s.Find(prefix)).empty(); }, 5000))
        << "the session does not list A's readers again\n" << b.Output();
}

// A server of the test's own in A's place. It answers EstablishContext, ReleaseContext and
// ListReaders (one reader) as A would, except one ListReaders answer spoiled as Fault says.
class FaultyServer {
public:
    enum class Fault { BadMagic, StallInsideFrame, NeverAnswers };

    explicit FaultyServer(Fault f) : fault_(f) {}
    int Port() const { return server_.Port(); }
    int Connections() const { return server_.Connections(); }
    // The stalled connection was closed by its client while its answer was due.
    bool ClosedInStall() const { return server_.ClosedInStall(); }
    // Set before the ListReaders answer that is to be spoiled.
    std::atomic<bool> SpoilNext{false};

private:
    FPCSCScriptedServer::Reply Answer(uint16_t Cmd)
    {
        FPCSCScriptedServer::Reply r{0, {}};
        if (Cmd == FPCSC_SCardEstablishContext) {
            r.Data = U32s({0x0101});
        } else if (Cmd == FPCSC_SCardListReaders) {
            static const char kList[] = "Fake Reader\0";
            FPCSC_BuildAnsLenData(r.Data, (const uint8_t *)kList, sizeof kList);
            if (SpoilNext.exchange(false)) {
                if (fault_ == Fault::BadMagic)
                    r.BadMagic = true;
                else  // half the header, or nothing at all, until the client gives up on it
                    r.StallAfter = fault_ == Fault::StallInsideFrame ? 8 : 0;
            }
        }
        return r;
    }

    Fault fault_;
    // last: its threads call Answer, which reads the fields above
    FPCSCScriptedServer server_{[this](uint16_t Cmd, const FPCSCScriptedServer::Bytes &) { return Answer(Cmd); }};
};

// One spoiled answer (a bad first byte, or a frame that stops half-way for longer than a
// read may wait) closes B's connection to the server; the same session's next ListReaders
// connects again and lists the server's reader.
TEST_F(RemoteLinkE2E, ASpoiledAnswerClosesTheLinkAndTheSessionGoesOn)
{
    struct Case {
        const char *name;
        FaultyServer::Fault fault;
    };
    for (const Case &c : {Case{"bad-magic", FaultyServer::Fault::BadMagic},
                          Case{"stall-inside-frame", FaultyServer::Fault::StallInsideFrame}}) {
        SCOPED_TRACE(c.name);
        FaultyServer server(c.fault);
        ASSERT_GT(server.Port(), 0);
        ServiceProcess::Service svc;
        WriteB("127.0.0.1", server.Port());
        ASSERT_TRUE(StartIn(svc, "b", portB.Port())) << svc.Output();
        Session s;
        ASSERT_TRUE(s.Open(portB.Port()));
        const std::string fake = "Fake Reader ";
        ASSERT_FALSE(s.Find(fake).empty());
        const int before = server.Connections();

        server.SpoilNext = true;
        // The call that met the spoiled answer may already connect again and establish the
        // context anew (the multiplexer does so for a back-end whose context is lost).
        std::vector<std::string> names;
        EXPECT_NE(~0u, s.List(&names, 30000)) << "the call with the spoiled answer is answered";
        EXPECT_FALSE(s.Find(fake).empty()) << "the next call lists the reader again\n" << svc.Output();
        EXPECT_FALSE(s.Find(fake).empty());
        EXPECT_FALSE(server.SpoilNext.load()) << "the spoiled answer was sent";
        EXPECT_EQ(before + 1, server.Connections()) << "one new connection after the spoiled answer";
        if (c.fault == FaultyServer::Fault::StallInsideFrame)
            EXPECT_TRUE(server.ClosedInStall()) << "B closes the stalled connection";

        int status = 0;
        long ms = 0;
        ASSERT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms)) << svc.Output();
    }
}

// A server that takes a request and never answers: the client of B that gave up on it
// leaves nothing behind either; B closes its connection to that server.
TEST_F(RemoteLinkE2E, AClientThatGivesUpOnAServerThatNeverAnswersLeavesNothing)
{
    FaultyServer server(FaultyServer::Fault::NeverAnswers);
    ASSERT_GT(server.Port(), 0);
    WriteB("127.0.0.1", server.Port());
    ASSERT_TRUE(StartIn(b, "b", portB.Port())) << b.Output();
    const int baseB = CountThreads(b.Pid());
    Session s;
    ASSERT_TRUE(s.Open(portB.Port()));
    ASSERT_FALSE(s.Find("Fake Reader ").empty());
    int links = CountLinksTo(server.Port());
    ASSERT_LE(1, links);

    server.SpoilNext = true;
    std::vector<uint8_t> req;
    FPCSC_BuildReqListReaders(req, s.hContext, 0, nullptr);
    ASSERT_TRUE(s.c.Send(FPCSC_SCardListReaders, req));
    ASSERT_TRUE(WaitFor([&] { return !server.SpoilNext.load(); })) << "the request reached the server";
    s.c.Close();
    int nowB = 0, nowLinks = 0;
    EXPECT_TRUE(WaitFor([&] {
        nowB = CountThreads(b.Pid());
        nowLinks = CountLinksTo(server.Port());
        return server.ClosedInStall() && nowLinks <= links - 1 && nowB <= baseB;
    }, 10000)) << "links to the server " << nowLinks << " (" << links << " before); B's threads " << nowB << " ("
               << baseB << " before)";
}

// The link to A dies for good while a client of B waits for a card event on A's reader: B's
// watcher of A's readers, whose waits at A last a second, gives A up when its wait is not
// answered in time, and B answers its client with A's reader unknown; keepalive then ends
// the session's own idle connection to A (after about a minute and a half).
TEST_F(RemoteLinkE2E, ADeadLinkEndsAWaitingCallWithinAFewMinutes)
{
    VanishingLink link;
    std::string why;
    if (!link.Make(&why))
        GTEST_SKIP() << why;
    // A lives behind the link; it still reaches pcscd, whose socket is a file
    WriteA(link.PeerIP);
    WriteB(link.PeerIP, portA.Port());
    ASSERT_TRUE(StartIn(a, "a", portA.Port(), link.InPeer())) << a.Output();
    ASSERT_TRUE(StartIn(b, "b", portB.Port())) << b.Output();

    Session s;
    ASSERT_TRUE(s.Open(portB.Port()));
    std::string reader = s.Find(prefix);
    ASSERT_FALSE(reader.empty()) << b.Output();
    ASSERT_TRUE(s.WaitForChange(reader));
    // the session's own connection and B's watcher of A
    ASSERT_TRUE(WaitFor([&] { return CountLinksTo(portA.Port()) == 2; })) << "B's session is linked to A";
    ASSERT_TRUE(link.GoDown());
    auto t0 = std::chrono::steady_clock::now();
    auto answer = s.c.Read(150000);
    long took = (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("answer_after_s", (int)took);
    EXPECT_TRUE(answer.ok) << "no answer within 150 s\n" << b.Output();
    // the wait ends with A's reader unknown and changed: A's readers are gone
    std::vector<FPCSC_ReaderState32> got;
    EXPECT_EQ(0u, answer.InfoErro);
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(answer.Data.data(), answer.Data.size(), 1, &got));
    EXPECT_EQ(0x0006u, got[0].dwEventState);  // SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED
    EXPECT_LT(took, 30) << "the watcher's wait at A is bounded";
    // both connections to A are closed (keepalive ends the session's idle one)
    int links = 0;
    EXPECT_TRUE(WaitFor([&] { return (links = CountLinksTo(portA.Port())) == 0; }, 180000))
        << links << " of B's connections to A still open";
}

}  // namespace
