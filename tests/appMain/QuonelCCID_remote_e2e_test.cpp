// Readers used from another machine, configured as the README shows: service A lends this
// machine's readers (pcscd with the virtual reader); service B's CCID_PCSC names the remote
// back-end with A's address and port, so B's clients see and use A's readers. Both are the
// real program, each with its own store.
#include "FPCSCRawClient.h"
#include "FPCSCScriptedServer.h"
#include "PcscFixture.h"
#include "ServiceProcess.h"
#include "SilentDNS.h"
#include "VarnoTestEnv.h"
#include "VpcdCard.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoComunica.h"
#include "TVarnoPCSCMessages.h"

namespace {

const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";

using ServiceProcess::Quoted;

using ServiceProcess::ServerJSON;

TEST(QuonelCCIDRemote, ServiceWhoseCCIDPCSCNamesAnotherServiceLendsItsReaders)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(1, false)) << "slot 1 must be empty before the test";
    VpcdCard card;
    ASSERT_TRUE(pc.InsertCard(card, 1));

    ServiceProcess::ReservedPort portA, portB;
    ASSERT_GT(portA.Port(), 0);
    ASSERT_GT(portB.Port(), 0);
    // A: the default back-end (pcsc-lite)
    ASSERT_TRUE(env.WriteFile("a/" + std::string(kGroupFile),
                              "\"CCID_PCSC\"=" +
                                  Quoted("{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}") +
                                  "\n\"CCID_Server\"=" + Quoted(ServerJSON(portA.Port())) + "\n"));
    // B: A's readers through the remote back-end, a TCP client (TypeConexao 1)
    ASSERT_TRUE(env.WriteFile("b/" + std::string(kGroupFile),
                              "\"CCID_PCSC\"=" +
                                  Quoted("{\"VarnoComunica\":[{\"Name\":\"Readers of A\",\"HostName\":\"127.0.0.1\","
                                         "\"PortNumber\":" +
                                         std::to_string(portA.Port()) + ",\"TypeConexao\":1}]}") +
                                  "\n\"CCID_Server\"=" + Quoted(ServerJSON(portB.Port())) + "\n"));
    ServiceProcess::Service a, b;
    setenv("VARNO_ROOT", env.Path("a").c_str(), 1);
    bool startedA = a.Start(portA.Port(), env.Path("a.out"));
    setenv("VARNO_ROOT", env.Path("b").c_str(), 1);
    bool startedB = startedA && b.Start(portB.Port(), env.Path("b.out"));
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    ASSERT_TRUE(startedA) << a.Output();
    ASSERT_TRUE(startedB) << b.Output();
    EXPECT_TRUE(b.WaitOutput("QuonelCCID: back-ends of CCID_PCSC: VarnoComunica \"Readers of A\" (127.0.0.1 port " +
                                 std::to_string(portA.Port()) + ")\n",
                             10000))
        << b.Output();

    // a client of B (its PCSC setting names B's port)
    TVarnoAPP_Start(1);
    ASSERT_NE(nullptr, VNCONFIG);
    ASSERT_TRUE(ServiceProcess::SeedPort(portB.Port()));
    {
        TVarnoPCSC client;
        uint32_t ctx = 0;
        ASSERT_EQ(0u, client.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx));
        char *list = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        ASSERT_EQ(0u, client.SCardListReaders(ctx, nullptr, (char *)&list, &len));
        ASSERT_NE(nullptr, list);
        std::string reader, prefix = PcscFixture::ReaderName(1) + " ";
        for (uint32_t i = 0; i < len && list[i];) {
            std::string n(list + i);
            if (n.compare(0, prefix.size(), prefix) == 0)
                reader = n;
            i += (uint32_t)n.size() + 1;
        }
        EXPECT_EQ(0u, client.SCardFreeMemory(ctx, list));
        ASSERT_FALSE(reader.empty());
        // the name carries a suffix for each hop: A's back-end, B's remote back-end, the client's
        std::istringstream suffixes(reader.substr(prefix.size()));
        std::vector<std::string> hops;
        for (std::string h; suffixes >> h;)
            hops.push_back(h);
        EXPECT_EQ(3u, hops.size()) << reader;

        uint32_t h = 0, proto = 0;
        ASSERT_EQ(0u, client.SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto));
        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        uint8_t buf[258];
        uint32_t n = sizeof buf;
        SCARD_IO_REQUEST_32BITS sendPci = {proto, 8}, recvPci = {proto, 8};
        ASSERT_EQ(0u, client.SCardTransmit(h, &sendPci, select, sizeof select, &recvPci, buf, &n));
        EXPECT_EQ((std::vector<uint8_t>{0x90, 0x00}), std::vector<uint8_t>(buf, buf + n));
        EXPECT_EQ(1u, card.ApduCount());
        EXPECT_EQ(0u, client.SCardDisconnect(h, SCARD_LEAVE_CARD));
        EXPECT_EQ(0u, client.SCardReleaseContext(ctx));
    }
    TVarnoAPP_Destroy();

    for (ServiceProcess::Service *s : {&b, &a}) {
        int status = 0;
        long ms = 0;
        ASSERT_TRUE(s->Stop(SIGTERM, 10000, &status, &ms));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s->Output();
        EXPECT_NE(std::string::npos, s->Output().find("QuonelCCID: stopped\n")) << s->Output();
    }
    card.Stop();
    pc.WaitCard(1, false);
}

// ---------------------------------------------------------------------------------------
// A service B whose remote back-ends lead to a server of the tests' own (or to a real
// service A), used by a client that speaks the frames by hand, so that B's answers are seen
// as they are on the wire.

using Bytes = std::vector<uint8_t>;

// One remote back-end entry of CCID_PCSC.
std::string RemoteEntry(const std::string &Name, const std::string &Host, int Port)
{
    return "{\"Name\":\"" + Name + "\",\"HostName\":\"" + Host + "\",\"PortNumber\":" + std::to_string(Port) +
           ",\"TypeConexao\":1}";
}

// Starts a service in the folder Folder of env with the given CCID_PCSC, listening on Port.
bool StartService(VarnoTestEnv &env, const std::string &Folder, int Port, const std::string &PCSC,
                  ServiceProcess::Service &Svc, const ServiceProcess::StartOptions &Options = {})
{
    if (!env.WriteFile(Folder + "/" + kGroupFile,
                       "\"CCID_PCSC\"=" + Quoted(PCSC) + "\n\"CCID_Server\"=" + Quoted(ServerJSON(Port)) + "\n"))
        return false;
    setenv("VARNO_ROOT", env.Path(Folder).c_str(), 1);
    bool started = Svc.Start(Port, env.Path(Folder + ".out"), 30000, Options);
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    return started;
}

// CCID_PCSC with remote back-ends only.
std::string RemoteOnly(const std::string &Entries)
{
    return "{\"VarnoComunica\":[" + Entries + "]}";
}

uint32_t Establish(FPCSCRawClient &C)
{
    FPCSCRawClient::Answer a = C.Call(FPCSC_SCardEstablishContext, U32s({2}));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(0u, a.InfoErro);
    uint32_t ctx = 0;
    EXPECT_EQ(VNE_OK, FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &ctx));
    return ctx;
}

// Service B, in the folder "b", on a port held for it.
struct ServiceB {
    ServiceProcess::ReservedPort Port;
    ServiceProcess::Service Svc;

    bool Start(VarnoTestEnv &env, const std::string &PCSC, const ServiceProcess::StartOptions &Options = {})
    {
        return StartService(env, "b", Port.Port(), PCSC, Svc, Options);
    }
    // A client session of B with its context established: the context, 0 when none.
    uint32_t Open(FPCSCRawClient &C)
    {
        EXPECT_TRUE(C.Connect((uint16_t)Port.Port()));
        return C.Fd() >= 0 ? Establish(C) : 0;
    }
    // Stops it: it ends by itself, with 0.
    void Stop()
    {
        int status = 0;
        long ms = 0;
        ASSERT_TRUE(Svc.Stop(SIGTERM, 10000, &status, &ms)) << Svc.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Svc.Output();
    }
};

// The presented reader names, or the answer's error word in *Err (*Ok: a whole answer came
// within TimeoutMs).
std::vector<std::string> List(FPCSCRawClient &C, uint32_t Ctx, uint32_t *Err, bool *Ok = nullptr,
                              int TimeoutMs = 10000)
{
    Bytes req;
    FPCSC_BuildReqListReaders(req, Ctx, 0, nullptr);
    FPCSCRawClient::Answer a = C.Call(FPCSC_SCardListReaders, req, TimeoutMs);
    if (Ok)
        *Ok = a.ok;
    *Err = a.ok ? a.InfoErro : 0xFFFFFFFFu;
    const uint8_t *ms = nullptr;
    uint32_t cch = 0;
    if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch) != VNE_OK)
        return {};
    return SplitMulti(ms, cch);
}

// Opens a new session of B every half second until its list of readers is answered with 0
// (and, when Want is not 0, holds Want readers), for up to TimeoutMs: true when one was;
// *Names holds the last list.
bool ListedWithin(ServiceB &B, int TimeoutMs, std::vector<std::string> *Names, size_t Want = 0)
{
    return WaitFor(
        [&] {
            FPCSCRawClient c;
            uint32_t ctx = B.Open(c);
            uint32_t err = 0;
            bool ok = false;
            if (ctx)
                *Names = List(c, ctx, &err, &ok, 20000);
            if (ok && err == 0 && (Want == 0 || Names->size() == Want))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return false;
        },
        TimeoutMs);
}

// The reader names of a scripted server's list: "R0", "R1", ...
Bytes ScriptedNames(uint32_t Count)
{
    std::string all;
    for (uint32_t i = 0; i < Count; i++)
        all += "R" + std::to_string(i) + '\0';
    all += '\0';
    Bytes ans;
    FPCSC_BuildAnsLenData(ans, (const uint8_t *)all.data(), (uint32_t)all.size());
    return ans;
}

// A scripted server standing for A: its context is 0x1234, its readers those of
// ScriptedNames(Readers); every other request is answered with success and no data.
FPCSCScriptedServer::Handler ScriptedA(uint32_t Readers)
{
    Bytes list = ScriptedNames(Readers);
    return [list](uint16_t Cmd, const Bytes &) -> FPCSCScriptedServer::Reply {
        if (Cmd == FPCSC_SCardEstablishContext)
            return {0, U32s({0x1234})};
        if (Cmd == FPCSC_SCardListReaders)
            return {0, list};
        return {0, {}};
    };
}

// VarnoDLL beside the remote back-end, and A stops: the same session of B still lists B's
// own readers (A's are left out), instead of answering the remote back-end's failure.
TEST(QuonelCCIDRemote, SessionStillListsItsOwnReadersWhenTheRemoteServiceStops)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ServiceProcess::ReservedPort portA;
    ASSERT_GT(portA.Port(), 0);
    const std::string dll = "{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}";
    ServiceProcess::Service a;
    ServiceB b;
    ASSERT_TRUE(StartService(env, "a", portA.Port(), "{\"VarnoDLL\":[" + dll + "]}", a)) << a.Output();
    ASSERT_TRUE(b.Start(env, "{\"VarnoDLL\":[" + dll + "],\"VarnoComunica\":[" +
                                 RemoteEntry("Readers of A", "127.0.0.1", portA.Port()) + "]}"))
        << b.Svc.Output();
    // B's own reader carries one suffix (its back-end's), A's two (A's back-end, B's remote one)
    const std::string prefix = PcscFixture::ReaderName(1) + " ";
    auto hops = [&](const std::vector<std::string> &Names, size_t Hops) {
        size_t n = 0;
        for (const std::string &name : Names) {
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::istringstream suffixes(name.substr(prefix.size()));
            size_t k = 0;
            for (std::string h; suffixes >> h;)
                k++;
            n += k == Hops ? 1 : 0;
        }
        return n;
    };
    FPCSCRawClient c;
    uint32_t ctx = b.Open(c);
    ASSERT_NE(0u, ctx);
    uint32_t err = 0;
    std::vector<std::string> names = List(c, ctx, &err);
    ASSERT_EQ(0u, err);
    EXPECT_EQ(1u, hops(names, 1)) << ::testing::PrintToString(names);
    EXPECT_EQ(1u, hops(names, 2)) << ::testing::PrintToString(names);

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(a.Stop(SIGTERM, 10000, &status, &ms)) << a.Output();
    names = List(c, ctx, &err);
    ASSERT_EQ(0u, err) << b.Svc.Output();
    EXPECT_EQ(1u, hops(names, 1)) << ::testing::PrintToString(names);
    EXPECT_EQ(0u, hops(names, 2)) << ::testing::PrintToString(names);
    // and again: the failing back-end is asked anew each time, and still left out
    names = List(c, ctx, &err);
    ASSERT_EQ(0u, err);
    EXPECT_EQ(1u, hops(names, 1)) << ::testing::PrintToString(names);
    c.Close();
    b.Stop();
}

// A server whose list holds very many names: B collects and answers them in time in
// proportion to the list (a list that grew one name at a time took minutes for this one:
// each name copied all the names before it).
TEST(QuonelCCIDRemote, VeryManyReaderNamesAreListedInLinearTime)
{
    const uint32_t kReaders = 100000;
    VarnoTestEnv env;
    FPCSCScriptedServer scriptedA(ScriptedA(kReaders));
    ASSERT_GT(scriptedA.Port(), 0);
    ServiceB b;
    ASSERT_TRUE(b.Start(env, RemoteOnly(RemoteEntry("Many", "127.0.0.1", scriptedA.Port())))) << b.Svc.Output();
    FPCSCRawClient c;
    uint32_t ctx = b.Open(c);
    ASSERT_NE(0u, ctx);
    uint32_t err = 0;
    bool ok = false;
    auto t0 = std::chrono::steady_clock::now();
    // a bound no busy machine reaches for this list, and a list collected name by name does
    std::vector<std::string> names = List(c, ctx, &err, &ok, 60000);
    long elapsed = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                       .count();
    RecordProperty("list_ms", (int)elapsed);
    ASSERT_TRUE(ok) << "no answer within 60 s";
    ASSERT_EQ(0u, err);
    ASSERT_EQ(kReaders, names.size());
    EXPECT_EQ("R0 1234", names.front());
    EXPECT_EQ("R99999 1234", names.back());
    c.Close();
    b.Stop();
}

// A GetStatusChange answer whose ATR length is beyond the 33 bytes a record holds: B's
// client gets at most 33, never the server's length.
TEST(QuonelCCIDRemote, AtrLengthBeyondTheRecordIsClampedTo33)
{
    VarnoTestEnv env;
    FPCSCScriptedServer::Handler names = ScriptedA(1);
    FPCSCScriptedServer scriptedA([names](uint16_t Cmd, const Bytes &Payload) -> FPCSCScriptedServer::Reply {
        if (Cmd != FPCSC_SCardGetStatusChange)
            return names(Cmd, Payload);
        FPCSC_ReqGetStatusChange req;
        FPCSC_ReaderState32 s{};
        if (FPCSC_ParseReqGetStatusChange(Payload.data(), Payload.size(), &req) == VNE_OK && req.cReaders == 1)
            s.szReader = req.ReaderStates[0].szReader;  // the reader asked about, as a server answers
        s.dwEventState = 0x20 | 0x2;  // present, changed
        s.cbAtr = 200;
        for (size_t i = 0; i < sizeof s.rgbAtr; i++)
            s.rgbAtr[i] = (uint8_t)(0x3B + i);
        Bytes ans;
        FPCSC_BuildAnsReaderStates(ans, &s, 1);
        return {0, ans};
    });
    ServiceB b;
    ASSERT_TRUE(b.Start(env, RemoteOnly(RemoteEntry("Long ATR", "127.0.0.1", scriptedA.Port())))) << b.Svc.Output();
    FPCSCRawClient c;
    uint32_t ctx = b.Open(c);
    ASSERT_NE(0u, ctx);
    uint32_t err = 0;
    std::vector<std::string> listed = List(c, ctx, &err);
    ASSERT_EQ(std::vector<std::string>{"R0 1234"}, listed);
    FPCSC_ReaderState32 rec{};
    const char *reader = listed[0].c_str();
    Bytes req;
    FPCSC_BuildReqGetStatusChange(req, ctx, 0, &rec, &reader, 1);
    FPCSCRawClient::Answer a = c.Call(FPCSC_SCardGetStatusChange, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    std::vector<FPCSC_ReaderState32> got;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 1, &got));
    EXPECT_EQ(0x22u, got[0].dwEventState);
    EXPECT_EQ(33u, got[0].cbAtr);
    EXPECT_EQ(0x3B, got[0].rgbAtr[0]);
    EXPECT_EQ(0x3B + 32, got[0].rgbAtr[32]);
    c.Close();
    b.Stop();
}

size_t Count(const std::string &Text, const std::string &What)
{
    size_t n = 0;
    for (size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + 1))
        n++;
    return n;
}

// A back-end host that does not resolve, with a DNS server that never answers: the start
// waits for it no longer than its lookup limit, says it once, and no session waits on a
// lookup of its own (each would wait 30 s); the other back-end's readers are listed at once.
// B to be started with a DNS server of the test's own that never answers as its resolver,
// and a scripted A with two readers.
struct BehindSilentDNS {
    VarnoTestEnv env;
    SilentDNS dns{env.Root()};
    FPCSCScriptedServer scriptedA{ScriptedA(2)};
    ServiceProcess::StartOptions options;
    ServiceB b;
    BehindSilentDNS() { options.Launcher = dns.Launcher(); }
};
#define SKIP_WITHOUT_SILENT_DNS(s)                                                                  \
    if (!(s).dns.Ready())                                                                          \
    GTEST_SKIP() << "needs root and mount namespaces for a resolver of the test's own"

TEST(QuonelCCIDRemote, BackEndHostThatDoesNotResolveIsSaidOnceAndNotLookedUpPerSession)
{
    BehindSilentDNS s;
    SKIP_WITHOUT_SILENT_DNS(s);
    VarnoTestEnv &env = s.env;
    SilentDNS &dns = s.dns;
    FPCSCScriptedServer &scriptedA = s.scriptedA;
    ServiceProcess::StartOptions &options = s.options;
    ServiceB &b = s.b;
    auto t0 = std::chrono::steady_clock::now();
    // "localhost" comes from the hosts file; "gone.invalid" only the silent server could answer
    ASSERT_TRUE(b.Start(env,
                        RemoteOnly(RemoteEntry("Scripted", "localhost", scriptedA.Port()) + "," +
                                   RemoteEntry("Gone", "gone.invalid", scriptedA.Port())),
                        options))
        << b.Svc.Output();
    long startMs =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("start_ms", (int)startMs);
    // a lookup waited for to its end (30 s) would have held the start past these 25 s
    EXPECT_LT(startMs, 25000);
    const std::string warning =
        "QuonelCCID: warning: CCID_PCSC, back-end VarnoComunica \"Gone\": HostName \"gone.invalid\" does not "
        "resolve to an IPv4 address";
    ASSERT_TRUE(b.Svc.WaitOutput(warning, 10000)) << b.Svc.Output();
    int asked = dns.Queries("gone.invalid");
    EXPECT_GT(asked, 0);

    for (int session = 0; session < 3; session++) {
        FPCSCRawClient c;
        uint32_t ctx = b.Open(c);
        ASSERT_NE(0u, ctx) << "session " << session;
        uint32_t err = 0;
        bool ok = false;
        std::vector<std::string> names = List(c, ctx, &err, &ok, 20000);
        ASSERT_TRUE(ok) << "session " << session << ": no answer within 20 s";
        EXPECT_EQ(0u, err);
        EXPECT_EQ((std::vector<std::string>{"R0 1234", "R1 1234"}), names);
    }
    // a session never waits on the name: it is looked up again only in the background, and
    // no sooner than 30 s after the start's lookup (which a busy machine may reach by now)
    const long sinceLaunchMs =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(dns.Queries("gone.invalid") - asked, asked * (int)(sinceLaunchMs / 30000))
        << "a session looked the name up again";
    EXPECT_EQ(0, dns.Queries("localhost"));
    b.Stop();
    EXPECT_EQ(1u, Count(b.Svc.Output(), warning)) << b.Svc.Output();
}

// A back-end host that resolves only after the start (its name server came up late, as at
// boot): the service looks it up again in the background while sessions ask for it, and the
// sessions established once it resolved see its readers, with no restart.
TEST(QuonelCCIDRemote, BackEndHostThatResolvesAfterTheStartIsReachedWithoutARestart)
{
    BehindSilentDNS s;
    SKIP_WITHOUT_SILENT_DNS(s);
    ServiceB &b = s.b;
    ASSERT_TRUE(b.Start(s.env, RemoteOnly(RemoteEntry("Late", "late.invalid", s.scriptedA.Port())), s.options))
        << b.Svc.Output();
    ASSERT_TRUE(b.Svc.WaitOutput("HostName \"late.invalid\" does not resolve", 10000)) << b.Svc.Output();
    s.dns.AddHost("late.invalid", "127.0.0.1");
    // looked up again no sooner than 30 s after the start's lookup, when a session asks
    std::vector<std::string> names;
    bool listed = ListedWithin(b, 120000, &names);
    EXPECT_TRUE(listed) << b.Svc.Output();
    EXPECT_EQ((std::vector<std::string>{"R0 1234", "R1 1234"}), names);
    b.Stop();
}

// A back-end host whose name moves to A's address after the start: the service keeps the
// address it has for its sessions and looks the name up again in the background (after a
// connection to it failed, and at least every 30 s while sessions use it), so a new session
// lists A's readers well within 90 s, with no restart and no session waiting on a lookup.
// Where the name pointed first, another service answers (only the lookups every 30 s can
// tell), or nothing listens (the failed connection tells).
TEST(QuonelCCIDRemote, BackEndHostThatMovesIsFollowed)
{
    struct Case {
        const char *Name;
        bool OldAddressServes;
    };
    const Case cases[] = {{"another service at the old address", true}, {"nothing at the old address", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.Name);
        BehindSilentDNS s;
        SKIP_WITHOUT_SILENT_DNS(s);
        ServiceB &b = s.b;
        ASSERT_GT(s.scriptedA.Port(), 0);
        // the old address: another loopback address, on A's port
        std::unique_ptr<FPCSCScriptedServer> old;
        if (k.OldAddressServes) {
            old.reset(new FPCSCScriptedServer(ScriptedA(1), (127u << 24) | 2u, (uint16_t)s.scriptedA.Port()));
            ASSERT_EQ(s.scriptedA.Port(), old->Port());
        }
        s.dns.MoveHost("moving.invalid", "127.0.0.2");
        ASSERT_TRUE(b.Start(s.env, RemoteOnly(RemoteEntry("Moving", "moving.invalid", s.scriptedA.Port())), s.options))
            << b.Svc.Output();
        std::vector<std::string> names;
        {
            FPCSCRawClient c;
            uint32_t ctx = b.Open(c);
            ASSERT_NE(0u, ctx);
            uint32_t err = 0;
            bool ok = false;
            names = List(c, ctx, &err, &ok, 20000);
            ASSERT_TRUE(ok);
            if (k.OldAddressServes)
                EXPECT_EQ(std::vector<std::string>{"R0 1234"}, names) << "the old address's service";
            else
                EXPECT_TRUE(names.empty());
        }
        s.dns.MoveHost("moving.invalid", "127.0.0.1");
        const auto moved = std::chrono::steady_clock::now();
        bool listed = ListedWithin(b, 90000, &names, 2);
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved).count();
        RecordProperty(k.OldAddressServes ? "followed_ms_old_serves" : "followed_ms_old_refuses", (int)ms);
        std::printf("%s: A listed %ld ms after the name moved\n", k.Name, ms);
        EXPECT_TRUE(listed) << b.Svc.Output();
        EXPECT_EQ((std::vector<std::string>{"R0 1234", "R1 1234"}), names);
        EXPECT_EQ(0, s.dns.Queries("moving.invalid")) << "the hosts file answers it";
        b.Stop();
    }
}

}  // namespace

namespace {

// How long the direct pcsc-lite client holds its transaction (a PIN typed inside one), in
// seconds: past the limit remote exchanges once had (10 s). VARNO_TRANSACTION_HOLD_SEC
// changes it.
int TransactionHoldSec()
{
    const char *v = std::getenv("VARNO_TRANSACTION_HOLD_SEC");
    int sec = v ? std::atoi(v) : 0;
    return sec > 0 ? sec : 13;
}

// A client of pcsc-lite straight holds a transaction on the card for a while: a session of
// B (B -> A -> pcscd) that connects to that card, and later disconnects with a reset, waits
// as pcsc-lite itself waits, gets 0 once the transaction ends, and keeps its link: its next
// Connect and Transmit succeed.
TEST(QuonelCCIDRemote, ExchangesThatWaitOnAnotherClientsTransactionAtAAreAnsweredWhenItEnds)
{
    VARNO_REQUIRE_E2E();
    const int holdSec = TransactionHoldSec();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(1, false)) << "slot 1 must be empty before the test";
    VpcdCard card;
    ASSERT_TRUE(pc.InsertCard(card, 1));
    struct CardOut {
        VpcdCard &Card;
        PcscFixture::Direct &Pc;
        ~CardOut()
        {
            Card.Stop();
            Pc.WaitCard(1, false);
        }
    } cardOut{card, pc};

    ServiceProcess::ReservedPort portA;
    ASSERT_GT(portA.Port(), 0);
    ServiceProcess::Service a;
    ASSERT_TRUE(StartService(env, "a", portA.Port(),
                             "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}", a))
        << a.Output();
    ServiceB b;
    ASSERT_TRUE(b.Start(env, RemoteOnly(RemoteEntry("A", "127.0.0.1", portA.Port())))) << b.Svc.Output();

    // the other client: pcsc-lite straight, its transaction begun
    SCARDCONTEXT dctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Establish(&dctx));
    SCARDHANDLE dcard = 0;
    DWORD dproto = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Connect(dctx, PcscFixture::ReaderName(1), &dcard, &dproto));

    // B's session and A's reader in it
    FPCSCRawClient c;
    uint32_t ctx = b.Open(c);
    ASSERT_NE(0u, ctx) << b.Svc.Output();
    uint32_t err = 0;
    bool ok = false;
    std::vector<std::string> names = List(c, ctx, &err, &ok, 20000);
    ASSERT_TRUE(ok && err == 0);
    std::string reader;
    const std::string prefix = PcscFixture::ReaderName(1) + " ";
    for (const std::string &n : names)
        if (n.compare(0, prefix.size(), prefix) == 0)
            reader = n;
    ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(names);
    const int callMs = (holdSec + 60) * 1000;
    auto connect = [&] {
        Bytes req;
        FPCSC_BuildReqConnect(req, ctx, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, reader.c_str());
        return c.Call(FPCSC_SCardConnect, req, callMs);
    };
    // Runs Call while the direct client holds a transaction for holdSec: the call is still
    // waiting when the transaction ends, and then answered.
    auto whileHeld = [&](const char *What, const std::function<FPCSCRawClient::Answer()> &Call) {
        SCOPED_TRACE(What);
        EXPECT_EQ(SCARD_S_SUCCESS, pc.BeginTransaction(dcard));
        auto t0 = std::chrono::steady_clock::now();
        auto answer = std::async(std::launch::async, Call);
        const bool early = answer.wait_until(t0 + std::chrono::seconds(holdSec)) == std::future_status::ready;
        EXPECT_FALSE(early) << "answered while the transaction was held";
        EXPECT_EQ(SCARD_S_SUCCESS, pc.EndTransaction(dcard));
        FPCSCRawClient::Answer got = answer.get();
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s through B answered %u after %ld ms (transaction held %d s)\n", What, got.InfoErro, ms, holdSec);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(0u, got.InfoErro);
        return got;
    };

    FPCSCRawClient::Answer conn = whileHeld("Connect", connect);
    uint32_t h = 0, proto = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(conn.Data.data(), conn.Data.size(), &h, &proto));
    whileHeld("Disconnect(reset)", [&] {
        Bytes req;
        FPCSC_BuildReqCardDisposition(req, h, SCARD_RESET_CARD);
        return c.Call(FPCSC_SCardDisconnect, req, callMs);
    });

    // the same session goes on: connect again and transmit
    conn = connect();
    ASSERT_TRUE(conn.ok);
    ASSERT_EQ(0u, conn.InfoErro);
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(conn.Data.data(), conn.Data.size(), &h, &proto));
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    Bytes req;
    FPCSC_BuildReqTransmit(req, h, FPCSC_IORequest{proto, 8}, select, sizeof select, FPCSC_IORequest{proto, 8}, 258);
    FPCSCRawClient::Answer tx = c.Call(FPCSC_SCardTransmit, req, 20000);
    ASSERT_TRUE(tx.ok);
    EXPECT_EQ(0u, tx.InfoErro);
    FPCSC_IORequest pci{};
    const uint8_t *data = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsTransmit(tx.Data.data(), tx.Data.size(), &pci, &data, &n));
    EXPECT_EQ((std::vector<uint8_t>{0x90, 0x00}), std::vector<uint8_t>(data, data + n));

    (void)pc.Disconnect(dcard);
    (void)pc.Release(dctx);
    c.Close();
    b.Stop();
    int status = 0;
    long ms = 0;
    EXPECT_TRUE(a.Stop(SIGTERM, 10000, &status, &ms)) << a.Output();
}

// A back-end host whose name gives a dead address first (its SYNs are dropped: a listening
// queue that is full) and the live one second: every session of B lists A's readers within
// 2 s, also after the name's background lookups (every 30 s) gave the same two addresses
// again, over 90 s.
TEST(QuonelCCIDRemote, NameWithADeadFirstAddressServesEverySessionFromTheLiveOne)
{
    BehindSilentDNS s;
    SKIP_WITHOUT_SILENT_DNS(s);
    ServiceB &b = s.b;
    // The resolver puts 127.0.0.1 (the source address itself) before 127.0.0.2: the dead
    // address is 127.0.0.1, A listens on 127.0.0.2, on the same port.
    std::unique_ptr<FPCSCScriptedServer> live;
    int dead = -1;
    sockaddr_in da{};
    for (int attempt = 0; attempt < 20 && dead < 0; attempt++) {
        live.reset(new FPCSCScriptedServer(ScriptedA(2), (127u << 24) | 2u, 0));
        ASSERT_GT(live->Port(), 0);
        da.sin_family = AF_INET;
        da.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        da.sin_port = htons((uint16_t)live->Port());
        dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(dead, (sockaddr *)&da, sizeof da) != 0 || ::listen(dead, 0) != 0) {
            ::close(dead);  // that port is taken on 127.0.0.1: another pair
            dead = -1;
        }
    }
    ASSERT_GE(dead, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, (sockaddr *)&da, sizeof da);
        fillers.push_back(fd);
    }
    struct CloseAll {
        std::vector<int> &Fds;
        int Dead;
        ~CloseAll()
        {
            for (int fd : Fds)
                ::close(fd);
            ::close(Dead);
        }
    } closeAll{fillers, dead};
    // the queue is full once a probe is not taken
    {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(probe, (sockaddr *)&da, sizeof da);
        pollfd p{probe, POLLOUT, 0};
        EXPECT_EQ(0, ::poll(&p, 1, 300)) << "127.0.0.1 takes connections on A's port";
        ::close(probe);
    }
    s.dns.AddHost("twice.invalid", "127.0.0.2");
    s.dns.AddHost("twice.invalid", "127.0.0.1");
    ASSERT_TRUE(b.Start(s.env, RemoteOnly(RemoteEntry("Twice", "twice.invalid", live->Port())), s.options))
        << b.Svc.Output();
    const auto over = std::chrono::seconds(90);
    const auto until = std::chrono::steady_clock::now() + over;
    // a session that tried the dead address would spend its connect limit there
    const long kLateMs = TVarnoPCSC_VarnoComunica::AnswerLimitSec * 1000L;
    int sessions = 0, late = 0, unlisted = 0;
    long slowest = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        FPCSCRawClient c;
        uint32_t ctx = b.Open(c);
        uint32_t err = 0;
        bool ok = false;
        std::vector<std::string> names;
        if (ctx)
            names = List(c, ctx, &err, &ok, 20000);
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        sessions++;
        slowest = std::max(slowest, ms);
        if (ms > kLateMs) {
            late++;
            std::printf("session %d took %ld ms\n", sessions, ms);
        }
        if (!ok || err != 0 || names != std::vector<std::string>{"R0 1234", "R1 1234"}) {
            unlisted++;
            ADD_FAILURE() << "session " << sessions << " after " << ms << " ms: " << ::testing::PrintToString(names);
        }
        c.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pace of new sessions
    }
    std::printf("%d sessions over %lld s: %d past %ld ms, %d without A's readers, slowest %ld ms\n", sessions,
                (long long)over.count(), late, kLateMs, unlisted, slowest);
    RecordProperty("slowest_session_ms", (int)slowest);
    // Every session lists A's readers; a dead address taken for good would cost each session
    // its connect limit. A busy machine may hold up a session now and then, so a few late ones
    // (at most one in ten) are told but pass.
    EXPECT_LE(late * 10, sessions) << late << " of " << sessions << " sessions took over " << kLateMs << " ms";
    EXPECT_EQ(0, unlisted);
    EXPECT_GT(sessions, 20);
    EXPECT_EQ(0, s.dns.Queries("twice.invalid")) << "the hosts file answers it";
    b.Stop();
}

}  // namespace
