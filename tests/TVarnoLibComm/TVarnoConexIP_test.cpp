// TCP/UDP connections, the server's session loop and the facade over loopback, and the DNS
// client against a local fake resolver.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "ComunicaTestUtil.h"
#include "TVarnoComunica.h"
#include "TVarnoConexIP.h"
#include "TVarnoRotPadroes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Echoes the request; command 7 answers with error 87 and the data; command 9 answers and
// then ends the session (the server closes the link).
class EchoServer : public TVarnoConexServerBase {
public:
    std::atomic<int> Processed{0};
    VNError ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *, TVarnoComunicaMessageHeader *m,
                                      TVarnoMemory *in, TVarnoMemory *out) override
    {
        Processed++;
        out->AddMemory(in);
        return m->Comando == 7 ? 87 : 0;
    }
    VNError AfterAnswer(TVarnoConexServerBaseDataClient *, TVarnoComunicaMessageHeader *m, VNError, VNError w) override
    {
        return m->Comando == 9 ? 1 : w;
    }
};

struct Link {
    EchoServer parent;
    TVarnoComunica server;
    TVarnoComunica client;
    TVarnoComunicaProtocol proto;

    VNError Open(int waitFirst = -1, int waitNext = -1)
    {
        TVarnoMemory host;
        host.AddString("127.0.0.1");
        server.TO_WaitFirst = waitFirst;
        server.TO_WaitNext = waitNext;
        VNError r = server.Config(3, 0, &host, &parent);
        if (r == 0) r = server.Connect();
        if (r != 0) return r;
        r = client.Config(1, server.PortNumber, &host, nullptr);
        if (r == 0) r = client.Connect();
        proto.ConexClientBase = client.VarnoConexClient;
        return r;
    }
    ~Link()
    {
        (void)client.Disconnect();  // teardown
        (void)server.Disconnect();
    }
};

VNError Ask(TVarnoComunicaProtocol &p, uint16_t cmd, const char *text, TVarnoMemory *answer)
{
    TVarnoMemory w;
    w.AddString(text);
    answer->Clear();
    return p.SendAndReceiveMessage(cmd, &w, answer, 5, 0);
}

TEST(ConexIP, RequestAndAnswerOverLoopback)
{
    Link l;
    ASSERT_EQ(0, l.Open());
    TVarnoMemory a;
    EXPECT_EQ(0, Ask(l.proto, 4, "hello", &a));
    EXPECT_STREQ("hello", a.GetTextSafe());
    EXPECT_EQ(87, Ask(l.proto, 7, "err", &a));
    EXPECT_STREQ("err", a.GetTextSafe()) << "data accompanies the error word";
    std::string big(70000, 'x');
    EXPECT_EQ(0, Ask(l.proto, 12, big.c_str(), &a));
    EXPECT_EQ(70000u, a.LenFileData);
    EXPECT_EQ(3, l.parent.Processed.load());
}

TEST(ConexIP, ReconnectsAfterTheServerClosedTheLink)
{
    Link l;
    ASSERT_EQ(0, l.Open());
    TVarnoMemory a;
    ASSERT_EQ(0, Ask(l.proto, 9, "bye", &a));  // answered, then the server ends the session
    int failures = 0;
    VNError r = -1;
    for (int i = 0; i < 3 && r != 0; i++) {
        r = Ask(l.proto, 4, "again", &a);
        if (r != 0) failures++;
    }
    EXPECT_EQ(0, r);
    EXPECT_LE(failures, 1) << "the failing call closes the link, the next one reconnects";
    EXPECT_STREQ("again", a.GetTextSafe());
}

// A connection the program opens watches its peer as an accepted one does: keepalive with
// the same times, and unacknowledged data given up after as long.
TEST(ConexIP, OutgoingAndAcceptedConnectionsKeepTheSameWatch)
{
    TVarnoConexServerIP::KeepAliveTimes saved = TVarnoConexServerIP::ClientKeepAlive;
    TVarnoConexServerIP::ClientKeepAlive = {7, 3, 4};
    Link l;
    ASSERT_EQ(0, l.Open());
    TVarnoMemory a;
    ASSERT_EQ(0, Ask(l.proto, 4, "hello", &a));  // the server has accepted the connection
    auto *outgoing = static_cast<TVarnoConexClientIP *>(l.client.VarnoConexClient);
    std::vector<TVarnoConexClientBase *> accepted;
    {
        std::lock_guard<std::mutex> g(l.server.VarnoConexServer->AcceptedMutex);
        accepted = l.server.VarnoConexServer->AcceptedList;
    }
    ASSERT_EQ(1u, accepted.size());
    for (int fd : {outgoing->hHandle.load(), static_cast<TVarnoConexClientIP *>(accepted[0])->hHandle.load()}) {
        SCOPED_TRACE(fd == outgoing->hHandle.load() ? "outgoing" : "accepted");
        int on = 0, idle = 0, interval = 0, count = 0;
        unsigned int userTimeout = 0;
        socklen_t len = sizeof(int);
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len));
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len));
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len));
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len));
        len = sizeof userTimeout;
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len));
        EXPECT_EQ(1, on);
        EXPECT_EQ(7, idle);
        EXPECT_EQ(3, interval);
        EXPECT_EQ(4, count);
        EXPECT_EQ((7u + 3u * 4u) * 1000u, userTimeout);
    }
    TVarnoConexServerIP::ClientKeepAlive = saved;
}

TEST(ConexIP, IdleNoticeAfterTheFirstWaitThenReconnection)
{
    Link l;
    ASSERT_EQ(0, l.Open(1, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    TVarnoMemory a;
    EXPECT_EQ(VNE_COM_IDLE_NOTICE, Ask(l.proto, 4, "late", &a));
    VNError r = -1;
    for (int i = 0; i < 3 && r != 0; i++) r = Ask(l.proto, 4, "again", &a);
    EXPECT_EQ(0, r);
}

TEST(ConexIP, SilentClientWithoutLimitIsNotDropped)
{
    Link l;
    ASSERT_EQ(0, l.Open(-1, -1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    TVarnoMemory a;
    EXPECT_EQ(0, Ask(l.proto, 4, "still here", &a));
}

// A raw server: reads the request bytes and answers with a hand-built frame.
struct RawServe {
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    size_t requestLen = 0;
};

void RawHandler(TVarnoConexClientBase *c, void *d)
{
    RawServe *s = (RawServe *)d;
    s->request.resize(s->requestLen);
    uint32_t got = 0;
    // the test checks what arrived and what the client received
    (void)c->ReadBuffFull(s->request.data(), (uint32_t)s->requestLen, &got, 3000);
    s->request.resize(got);
    (void)c->SendBuff(s->answer.data(), (uint32_t)s->answer.size(), 2, 0);
}

TEST(ConexIP, ExactRequestBytesAndMismatchedAnswer)
{
    RawServe raw;
    raw.requestLen = 16 + 3;
    raw.answer = RawHeader(5, 0, 0);
    TVarnoConexServerIP srv;
    srv.OnClientServe = RawHandler;
    srv.OnClientServeData = &raw;
    ASSERT_EQ(0, srv.StartServer(1, "127.0.0.1", 0, 0));
    TVarnoConexClientIP cli;
    ASSERT_EQ(0, cli.Config(1, "127.0.0.1", srv.PortNumber, 0));
    TVarnoComunicaProtocol p;
    p.ConexClientBase = &cli;
    TVarnoMemory a;
    EXPECT_EQ(VNE_COM_UNEXPECTED_ANSWER, Ask(p, 4, "abc", &a));
    std::vector<uint8_t> want = RawHeader(4, 0, 3, 1, VNRP.myAPP_FirmVersionBuild);
    want.insert(want.end(), {'a', 'b', 'c'});
    EXPECT_EQ(want, raw.request);
    (void)srv.Disconnect();  // teardown
}

TEST(ConexIP, FrameSentInPiecesIsReadWholeByTheServer)
{
    Link l;
    ASSERT_EQ(0, l.Open());
    TVarnoConexClientIP raw;
    ASSERT_EQ(0, raw.ConfigAndConnect(1, "127.0.0.1", (uint32_t)l.server.PortNumber, 0));
    std::vector<uint8_t> frame = RawHeader(4, 0, 5);
    frame.insert(frame.end(), {'p', 'i', 'e', 'c', 'e'});
    for (uint8_t b : frame) {
        ASSERT_EQ(0, raw.SendBuff(&b, 1, 1, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<uint8_t> ans(21);
    uint32_t got = 0;
    EXPECT_EQ(0, raw.ReadBuffFull(ans.data(), 21, &got, 3000));
    EXPECT_EQ(0xDC, ans[0]);
    EXPECT_EQ(std::string("piece"), std::string(ans.begin() + 16, ans.end()));
}

TEST(ConexIP, OversizeFrameIsRefusedAndTheConnectionClosed)
{
    Link l;
    ASSERT_EQ(0, l.Open());
    TVarnoConexClientIP raw;
    ASSERT_EQ(0, raw.ConfigAndConnect(1, "127.0.0.1", (uint32_t)l.server.PortNumber, 0));
    std::vector<uint8_t> frame = RawHeader(4, 0, 0x0FFFFFF0);
    ASSERT_EQ(0, raw.SendBuff(frame.data(), (uint32_t)frame.size(), 1, 0));
    EXPECT_EQ(VNE_DISCONNECTED, raw.WaitHandle(1, 0, 3, 0));
    EXPECT_EQ(0u, raw.Connected.load());
    EXPECT_EQ(0, l.parent.Processed.load());
}

TEST(ConexIP, WaitsTimeOutAndSeeAClosedPeer)
{
    Link l;
    ASSERT_EQ(0, l.Open());
    TVarnoConexClientBase *c = l.client.VarnoConexClient;
    auto t0 = Clock::now();
    EXPECT_EQ(VNE_TIMEOUT, c->WaitHandle(1, 0, 0, 300));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
    EXPECT_EQ(0, c->WaitHandle(0, 1, 0, 300)) << "a send-only wait never times out";
    (void)l.server.Disconnect();  // closes every session
    EXPECT_EQ(VNE_DISCONNECTED, c->WaitHandle(1, 0, 2, 0));
    EXPECT_EQ(VNE_NO_CONNECTION, c->CheckConnected());
}

// A raw listener on a port the system chose; the test accepts and reads as it likes.
struct RawListener {
    int fd = -1;
    uint32_t port = 0;
    RawListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd >= 0 && ::bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && ::getsockname(fd, (sockaddr *)&sa, &len) == 0 &&
            ::listen(fd, 4) == 0)
            port = ntohs(sa.sin_port);
    }
    ~RawListener()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// More than the socket queues hold: the send waits for room and delivers every byte to a
// slow reader, even when the whole takes longer than the time limit, which bounds each wait
// without progress; a peer that never reads ends the send at that limit instead of holding
// the sender for ever.
TEST(ConexIP, SendWaitsForRoomUntilItsTimeLimit)
{
    RawListener l;
    ASSERT_NE(0u, l.port);
    std::vector<uint8_t> big(16u << 20);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 31 + (i >> 13));
    {
        SCOPED_TRACE("slow reader");
        TVarnoConexClientIP c;
        ASSERT_EQ(0, c.ConfigAndConnect(1, "127.0.0.1", l.port, 0));
        int peer = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        std::vector<uint8_t> got;
        std::thread reader([&] {
            std::vector<uint8_t> b(256 << 10);
            ssize_t n;
            while (got.size() < big.size() && (n = ::recv(peer, b.data(), b.size(), 0)) > 0) {
                got.insert(got.end(), b.begin(), b.begin() + n);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow reader
            }
        });
        // what the socket queues do not hold, taken 256 KiB every 100 ms, lasts seconds: far
        // over the 1 s allowed for each wait
        auto t0 = Clock::now();
        EXPECT_EQ(0, c.SendBuff(big.data(), (uint32_t)big.size(), 1, 0));
        EXPECT_GT(Clock::now() - t0, std::chrono::seconds(1)) << "the queues took it all: nothing was waited for";
        reader.join();
        ::close(peer);
        EXPECT_TRUE(got == big) << "received " << got.size() << " of " << big.size();
    }
    {
        SCOPED_TRACE("peer that never reads");
        TVarnoConexClientIP c;
        ASSERT_EQ(0, c.ConfigAndConnect(1, "127.0.0.1", l.port, 0));
        int peer = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(VNE_TIMEOUT, c.SendBuff(big.data(), (uint32_t)big.size(), 0, 300));
        ::close(peer);
    }
}

// Bytes the peer sent before closing are read first; then every wait, for reading or for
// sending, sees the closed peer.
TEST(ConexIP, QueuedBytesBeforeAClosedPeerAreReadThenTheCloseIsSeen)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::bind(lfd, (sockaddr *)&sa, sizeof sa));
    ASSERT_EQ(0, ::getsockname(lfd, (sockaddr *)&sa, &len));
    ASSERT_EQ(0, ::listen(lfd, 4));
    uint32_t port = ntohs(sa.sin_port);
    for (int wantMore : {0, 1}) {
        SCOPED_TRACE(wantMore ? "read asks for more than was sent" : "read asks for what was sent");
        TVarnoConexClientIP c;
        ASSERT_EQ(0, c.ConfigAndConnect(1, "127.0.0.1", port, 0));
        int peer = ::accept(lfd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(3, ::send(peer, "abc", 3, 0));
        ::close(peer);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(0, c.WaitHandle(0, 1, 1, 0)) << "a queued byte keeps the connection alive";
        uint8_t buf[8] = {0};
        uint32_t got = 0;
        if (wantMore) {
            EXPECT_EQ(VNE_DISCONNECTED, c.ReadBuffFull(buf, 5, &got, 1000));
            EXPECT_EQ(3u, got);
            EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
        } else {
            EXPECT_EQ(0, c.ReadBuffFull(buf, 3, &got, 1000));
            EXPECT_EQ(3u, got);
            EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
            EXPECT_EQ(VNE_DISCONNECTED, c.WaitHandle(0, 1, 1, 0)) << "a send wait sees the closed peer";
        }
        EXPECT_EQ(0u, c.Connected.load());
    }
    ::close(lfd);
}

TEST(ConexIP, StartServerTwiceAndConnectFailure)
{
    TVarnoConexServerIP srv;
    ASSERT_EQ(0, srv.StartServer(1, "127.0.0.1", 0, 0));
    EXPECT_EQ(VNE_ALREADY_CREATED, srv.StartServer(1, "127.0.0.1", 0, 0));
    uint32_t port = srv.PortNumber;
    (void)srv.Disconnect();  // frees the port
    TVarnoConexClientIP cli;
    EXPECT_EQ(VNE_CONEX_CONNECT_FAIL, cli.ConfigAndConnect(1, "127.0.0.1", port, 0));
    EXPECT_EQ(-1, cli.hHandle.load());
    EXPECT_EQ(VNE_SYSTEM_FAIL, TVarnoConexClientIP().Connect()) << "connect before config";
}

// A server on an address that no interface has (yet) still starts, for TCP and UDP: the
// address is taken as it comes; 127.0.0.1 is one of this machine's.
TEST(ConexIP, ServerStartsOnAnAddressNotThereYet)
{
    const char *const absent = "192.0.2.77";  // a documentation address
    ASSERT_EQ(0, TVarnoConexServerIP::AddressIsHere(absent)) << "this machine has " << absent;
    EXPECT_EQ(1, TVarnoConexServerIP::AddressIsHere("127.0.0.1"));
    EXPECT_EQ(-1, TVarnoConexServerIP::AddressIsHere("not an address"));
    for (uint32_t type : {VNCONEX_SOCKET_TCP, VNCONEX_SOCKET_UDP}) {
        TVarnoConexServerIP srv;
        EXPECT_EQ(0, srv.StartServer(type, absent, 0, 0)) << "socket type " << type;
        EXPECT_NE(0u, srv.PortNumber);
        EXPECT_EQ(0, TVarnoConexServerIP::LastListenFailure(nullptr, nullptr, nullptr));
        (void)srv.Disconnect();
    }
}

// The addresses where no server can be reached by one client: multicast, the limited
// broadcast and every address the kernel routes as a broadcast, such as the loopback
// network's 127.255.255.255, whose interface has no broadcast field at all.
TEST(ConexIP, GroupAddressesAreTheKernelsBroadcastsAndMulticast)
{
    const struct {
        const char *Address;
        int Group;
    } cases[] = {
        {"224.0.0.1", 1},       {"239.255.255.250", 1}, {"255.255.255.255", 1}, {"127.255.255.255", 1},
        {"127.0.0.1", 0},       {"127.1.2.3", 0},       {"0.0.0.0", 0},         {"192.0.2.77", 0},
        {"not an address", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.Group, TVarnoConexIPUtil::IsGroupAddress(c.Address)) << c.Address;
}

TEST(ConexIP, UdpServerAnswersTheSender)
{
    EchoServer parent;
    TVarnoComunica server;
    TVarnoMemory host;
    host.AddString("127.0.0.1");
    server.TO_WaitFirst = 2;
    ASSERT_EQ(0, server.Config(4, 0, &host, &parent));
    ASSERT_EQ(0, server.Connect());
    TVarnoComunica client;
    ASSERT_EQ(0, client.Config(2, server.PortNumber, &host, nullptr));
    ASSERT_EQ(0, client.Connect());
    // one datagram per piece: the header, then the data block
    TVarnoConexClientBase *c = client.VarnoConexClient;
    std::vector<uint8_t> hdr = RawHeader(4, 0, 3);
    ASSERT_EQ(0, c->SendBuff(hdr.data(), (uint32_t)hdr.size(), 1, 0));
    ASSERT_EQ(0, c->SendBuff((const uint8_t *)"udp", 3, 1, 0));
    TVarnoComunicaProtocol p;
    p.ConexClientBase = c;
    TVarnoComunicaMessageHeader h;
    TVarnoMemory a;
    ASSERT_EQ(0, c->WaitHandle(1, 0, 3, 0));
    ASSERT_EQ(0, p.ReadMessage(&h, &a, 1));
    EXPECT_EQ(4, h.Comando);
    EXPECT_STREQ("udp", a.GetTextSafe());
    (void)server.Disconnect();  // teardown
}

// ---------------------------------------------------------------------------------------
// Facade

std::vector<uint32_t> gStates;
void RecordState(TVarnoComunica *c) { gStates.push_back(c->State); }

TEST(Comunica, StateMachine)
{
    TVarnoMemory host;
    host.AddString("127.0.0.1");
    {
        TVarnoComunica f;
        EXPECT_EQ(VNE_COMUNICA_NOT_CONFIGURED, f.Connect());
        EXPECT_EQ(VNE_INVALID_PARAM, f.Config(9, 1, &host, nullptr));
        ASSERT_EQ(0, f.Config(3, 0, &host, nullptr));
        EXPECT_EQ(0, f.Config(1, 99, &host, nullptr)) << "second Config keeps the first";
        EXPECT_EQ(3u, f.TypeConexao);
        ASSERT_EQ(0, f.Connect());
        EXPECT_EQ(2u, f.State);
        EXPECT_EQ(VNE_COMUNICA_ALREADY_CONNECTED, f.Config(1, 1, &host, nullptr));
        EXPECT_EQ(VNE_COMUNICA_ALREADY_CONNECTED, f.Connect());
        EXPECT_EQ(0, f.Disconnect());
        EXPECT_EQ(0u, f.IsConfigured);
    }
    {
        // a failed Connect: states 1 then 0, configuration gone
        TVarnoComunica f;
        gStates.clear();
        f.OnChangeState = RecordState;
        TVarnoConexServerIP busy;
        ASSERT_EQ(0, busy.StartServer(1, "127.0.0.1", 0, 0));
        uint32_t port = busy.PortNumber;
        (void)busy.Disconnect();  // frees the port
        ASSERT_EQ(0, f.Config(1, (int32_t)port, &host, nullptr));
        EXPECT_EQ(VNE_CONEX_CONNECT_FAIL, f.Connect());
        EXPECT_EQ((std::vector<uint32_t>{1, 0}), gStates);
        EXPECT_EQ(0u, f.State);
        EXPECT_EQ(0u, f.IsConfigured);
        f.ChangeState(0);
        EXPECT_EQ(2u, gStates.size()) << "no call for an unchanged state";
    }
    {
        TVarnoComunica f;
        ASSERT_EQ(0, f.Config(1, 1, &host, nullptr));
        EXPECT_EQ(VNE_NO_CONNECTION, f.Disconnect());
        EXPECT_EQ(nullptr, f.VarnoConexClient);
        EXPECT_EQ(VNE_COMUNICA_NOT_CONFIGURED, f.Connect());
    }
    for (uint32_t type : {5u, 6u}) {
        TVarnoComunica f;
        ASSERT_EQ(0, f.Config(type, 0, nullptr, nullptr));
        EXPECT_EQ(0, f.Connect());
        EXPECT_EQ(2u, f.State);
    }
}

// ---------------------------------------------------------------------------------------
// DNS client

struct FakeResolver {
    int fd = -1;
    uint16_t port = 0;
    std::thread th;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> answer;
    std::atomic<int> queries{0};
    FakeResolver()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
    }
    void Start()
    {
        th = std::thread([this] {
            uint8_t b[512];
            sockaddr_in from{};
            socklen_t l = sizeof(from);
            long n = recvfrom(fd, b, sizeof(b), 0, (sockaddr *)&from, &l);
            if (n <= 0) return;
            queries++;
            auto r = answer(std::vector<uint8_t>(b, b + n));
            sendto(fd, r.data(), r.size(), 0, (sockaddr *)&from, l);
        });
    }
    ~FakeResolver()
    {
        shutdown(fd, SHUT_RDWR);
        if (th.joinable()) th.join();
        close(fd);
    }
};

std::vector<uint8_t> Rr(uint16_t type, std::vector<uint8_t> data)
{
    std::vector<uint8_t> r = {0xC0, 0x0C, (uint8_t)(type >> 8), (uint8_t)type, 0, 1, 0, 0, 0, 60,
                              (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

std::vector<uint8_t> Reply(const std::vector<uint8_t> &q, std::vector<std::vector<uint8_t>> rrs, bool badId = false)
{
    std::vector<uint8_t> r = q;
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = (uint8_t)rrs.size();
    if (badId) r[0] ^= 0xFF;
    for (auto &x : rrs) r.insert(r.end(), x.begin(), x.end());
    return r;
}

TEST(DnsClient, QueryBuildingAndNames)
{
    uint8_t q[512];
    EXPECT_EQ(0u, TVarnoConexIPUtil::DnsBuildQuery("host.", 1, q));
    EXPECT_EQ(0u, TVarnoConexIPUtil::DnsBuildQuery("a..b", 1, q));
    EXPECT_EQ(0u, TVarnoConexIPUtil::DnsBuildQuery("", 1, q));
    std::string l63(63, 'a'), l64(64, 'a');
    EXPECT_NE(0u, TVarnoConexIPUtil::DnsBuildQuery((l63 + ".com").c_str(), 1, q));
    EXPECT_EQ(0u, TVarnoConexIPUtil::DnsBuildQuery((l64 + ".com").c_str(), 1, q));
    uint32_t n = TVarnoConexIPUtil::DnsBuildQuery("ab.c", 0x1234, q);
    EXPECT_EQ(std::vector<uint8_t>({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}),
              std::vector<uint8_t>(q, q + n));
    char out[255];
    EXPECT_EQ(1, TVarnoConexIPUtil::GetHostByname_VarnoDnsClient("10.1.2.3", out));
    EXPECT_STREQ("10.1.2.3", out);
}

TEST(DnsClient, CnameThenAAndWrongIdFallsToTheSecondResolver)
{
    FakeResolver bad, good;
    bad.answer = [](const std::vector<uint8_t> &q) { return Reply(q, {Rr(1, {9, 9, 9, 9})}, true); };
    good.answer = [](const std::vector<uint8_t> &q) {
        return Reply(q, {Rr(5, {3, 'w', 'w', 'w', 0xC0, 0x0C}), Rr(1, {192, 0, 2, 7})});
    };
    // the first resolver answers with a wrong identifier; the second place (the same
    // address, nobody answers) is then asked and times out after 2 s
    TVarnoConexIPUtil::SetDnsPort(bad.port);
    bad.Start();
    TVarnoConexIPUtil::SetDnsServers("127.0.0.1", "");
    TVarnoConexIPUtil::SetDnsBuiltInServers("127.0.0.1", "127.0.0.1");
    char out[255] = {0};
    EXPECT_EQ(0, TVarnoConexIPUtil::GetHostByname_VarnoDnsClient("example.test", out));
    EXPECT_EQ(1, bad.queries.load());
    TVarnoConexIPUtil::SetDnsPort(good.port);
    good.Start();
    EXPECT_EQ(1, TVarnoConexIPUtil::GetHostByname_VarnoDnsClient("example.test", out));
    EXPECT_STREQ("192.0.2.7", out);
    TVarnoConexIPUtil::SetDnsPort(53);
    TVarnoConexIPUtil::SetDnsServers("", "");
    TVarnoConexIPUtil::SetDnsBuiltInServers("8.8.8.8", "1.1.1.1");
}

TEST(DnsClient, AnswerChecks)
{
    uint8_t q[512];
    uint32_t n = TVarnoConexIPUtil::DnsBuildQuery("x.y", 7, q);
    std::vector<uint8_t> query(q, q + n);
    char out[255];
    auto parse = [&](const std::vector<uint8_t> &a) {
        return TVarnoConexIPUtil::DnsParseAnswer(q, n, a.data(), (uint32_t)a.size(), out);
    };
    EXPECT_EQ(1, parse(Reply(query, {Rr(1, {1, 2, 3, 4})})));
    EXPECT_STREQ("1.2.3.4", out);
    EXPECT_EQ(0, parse(Reply(query, {Rr(5, {0xC0, 0x0C})}))) << "only CNAME records";
    auto noRecursion = Reply(query, {Rr(1, {1, 2, 3, 4})});
    noRecursion[3] = 0;
    EXPECT_EQ(0, parse(noRecursion));
    auto truncated = Reply(query, {Rr(1, {1, 2, 3, 4})});
    truncated.resize(truncated.size() - 2);
    EXPECT_EQ(0, parse(truncated));
    EXPECT_EQ(0, parse(Reply(query, {Rr(28, std::vector<uint8_t>(16, 0))}))) << "other type";
    EXPECT_EQ(0, parse(std::vector<uint8_t>(query.begin(), query.begin() + 5)));
    // owner names written as labels, whole or cut at each point
    std::vector<uint8_t> labelled = {1, 'x', 1, 'y', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 9, 8, 7, 6};
    EXPECT_EQ(1, parse(Reply(query, {labelled})));
    EXPECT_STREQ("9.8.7.6", out);
    auto cname = Rr(5, {1, 'z', 0xC0, 0x0C});
    EXPECT_EQ(1, parse(Reply(query, {cname, labelled}))) << "a CNAME, then its A record";
    EXPECT_STREQ("9.8.7.6", out);
    for (size_t cut = 1; cut < labelled.size(); cut++) {
        SCOPED_TRACE(cut);
        auto shortReply = Reply(query, {labelled});
        shortReply.resize(shortReply.size() - cut);
        EXPECT_EQ(0, parse(shortReply));
    }
    EXPECT_EQ(0, parse(Reply(query, {{63, 'a', 'b'}}))) << "a label longer than the answer";
}

// The order in which a connection tries a name's addresses, after a lookup and after a
// connection reached one of them.
TEST(NameAddresses, TheAddressInUseStaysFirstWhileTheNameGivesIt)
{
    using List = std::vector<std::string>;
    struct Row {
        const char *Name;
        List Found;
        std::string InUse;
        List Expected;
    };
    const Row rows[] = {
        {"nothing reached yet: the lookup's order", {"10.0.0.1", "10.0.0.2"}, "", {"10.0.0.1", "10.0.0.2"}},
        {"the second address works: it goes first", {"10.0.0.1", "10.0.0.2"}, "10.0.0.2", {"10.0.0.2", "10.0.0.1"}},
        {"a lookup gives it again in another order", {"10.0.0.2", "10.0.0.1", "10.0.0.3"}, "10.0.0.1",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"the name no longer gives it: the lookup's order", {"10.0.0.3", "10.0.0.4"}, "10.0.0.1",
         {"10.0.0.3", "10.0.0.4"}},
        {"the same address twice is tried once", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, "10.0.0.2",
         {"10.0.0.2", "10.0.0.1"}},
        {"one address", {"10.0.0.9"}, "10.0.0.9", {"10.0.0.9"}},
        {"no address", {}, "10.0.0.1", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(r.Expected, TVarnoConexIPUtil::AddressesInTurn(r.Found, r.InUse));
    }
}

// A kept name whose first address does not take the connection (its SYNs are dropped: the
// listening queue there is full) or refuses it: the connection tries the next address after
// at most NextAddressAfterMs, reaches the live one, and the name's next connections try that
// one first.
TEST(NameAddresses, AConnectThatFailsTriesTheNextAddress)
{
    // the live server on 127.0.0.1, on a port the system picks
    int live = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_TRUE(live >= 0 && ::bind(live, (sockaddr *)&sa, sizeof sa) == 0 &&
                ::getsockname(live, (sockaddr *)&sa, &len) == 0 && ::listen(live, 64) == 0);
    const uint16_t port = ntohs(sa.sin_port);
    // 127.0.0.2, same port: a listener whose queue is full drops the SYNs
    int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in da = sa;
    da.sin_addr.s_addr = htonl((127u << 24) | 2u);
    ASSERT_TRUE(dead >= 0 && ::bind(dead, (sockaddr *)&da, sizeof da) == 0 && ::listen(dead, 0) == 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, (sockaddr *)&da, sizeof da);
        fillers.push_back(fd);
    }
    // the queue is full once a probe is not taken
    {
        TVarnoConexClientIP probe;
        probe.ConnectLimitMs = 300;
        EXPECT_NE(0, probe.ConfigAndConnect(VNCONEX_SOCKET_TCP, "127.0.0.2", port, 0)) << "127.0.0.2 drops SYNs";
    }
    struct Row {
        const char *Name;
        const char *First;  // the address before the live one
    };
    const Row rows[] = {{"first address drops the SYNs", "127.0.0.2"},
                        {"first address refuses", "127.0.0.3"}};  // nothing listens there
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        TVarnoConexIPUtil::KeepResolved("multi.test", std::vector<std::string>{r.First, "127.0.0.1"});
        TVarnoConexClientIP c;
        c.ConnectLimitMs = 10000;
        auto t0 = Clock::now();
        ASSERT_EQ(0, c.ConfigAndConnect(VNCONEX_SOCKET_TCP, "multi.test", port, 0));
        auto took = Clock::now() - t0;
        EXPECT_STREQ("127.0.0.1", c.HostIPV4.GetTextSafe());
        EXPECT_LT(took, std::chrono::milliseconds(TVarnoConexIPUtil::NextAddressAfterMs + 4000))
            << "the first address got its share, not the whole limit";
        (void)c.Disconnect();
        std::vector<std::string> order;
        bool works = false;
        ASSERT_EQ(1, TVarnoConexIPUtil::IP_ResolvNameAll("multi.test", &order, &works));
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1", r.First}), order) << "the address reached goes first";
        EXPECT_TRUE(works) << "and is given the whole limit from now on";
        TVarnoConexClientIP again;
        again.ConnectLimitMs = 10000;
        ASSERT_EQ(0, again.ConfigAndConnect(VNCONEX_SOCKET_TCP, "multi.test", port, 0));
        EXPECT_STREQ("127.0.0.1", again.HostIPV4.GetTextSafe());
    }
    // a shutdown while the first address is tried (one reached before, so given the whole
    // limit) ends the connect there: the next address is not tried
    {
        TVarnoConexIPUtil::KeepResolved("multi.test", std::vector<std::string>{"127.0.0.2", "127.0.0.1"});
        TVarnoConexIPUtil::ConnectionMadeTo("multi.test", "127.0.0.2");
        TVarnoConexClientIP c;
        c.ConnectLimitMs = 20000;
        ASSERT_EQ(0, c.Config(VNCONEX_SOCKET_TCP, "multi.test", port, 0));
        VNError result = 0;
        auto t0 = Clock::now();
        std::atomic<bool> ended{false};
        std::thread connecting([&] {
            result = c.Connect();
            ended = true;
        });
        auto until = Clock::now() + std::chrono::seconds(15);
        while (c.hHandle.load() < 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(c.hHandle.load(), 0) << "the first address is being tried";
        // again until the connect ends: one that lands before the connect began is lost
        while (!ended.load() && Clock::now() < until) {
            EXPECT_EQ(0, c.Shutdown());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        connecting.join();
        EXPECT_NE(0, result);
        EXPECT_STREQ("127.0.0.2", c.HostIPV4.GetTextSafe()) << "the live address was not tried";
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15)) << "ended by the shutdown, not its limit";
    }
    // an address not reached yet is not given the whole limit
    {
        TVarnoConexIPUtil::KeepResolved("multi.test", std::vector<std::string>{"127.0.0.1"});
        std::vector<std::string> order;
        bool works = true;
        ASSERT_EQ(1, TVarnoConexIPUtil::IP_ResolvNameAll("multi.test", &order, &works));
        EXPECT_FALSE(works);
    }
    // every address fails: the connect fails, after the last one's whole limit
    TVarnoConexIPUtil::KeepResolved("multi.test", std::vector<std::string>{"127.0.0.3", "127.0.0.2"});
    {
        TVarnoConexClientIP c;
        c.ConnectLimitMs = 1500;
        auto t0 = Clock::now();
        EXPECT_NE(0, c.ConfigAndConnect(VNCONEX_SOCKET_TCP, "multi.test", port, 0));
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1400));
    }
    TVarnoConexIPUtil::ForgetResolved();
    for (int fd : fillers)
        ::close(fd);
    ::close(dead);
    ::close(live);
}

// A shutdown asked before the connect began is not forgotten: its owner is going away, and
// the connect fails at once without reaching the server.
TEST(NameAddresses, AShutdownBeforeTheConnectEndsIt)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept does not wait
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::bind(lfd, (sockaddr *)&sa, sizeof sa));
    ASSERT_EQ(0, ::getsockname(lfd, (sockaddr *)&sa, &len));
    ASSERT_EQ(0, ::listen(lfd, 4));
    const uint32_t port = ntohs(sa.sin_port);
    {
        TVarnoConexClientIP c;
        ASSERT_EQ(0, c.Config(VNCONEX_SOCKET_TCP, "127.0.0.1", port, 0));
        EXPECT_EQ(0, c.Shutdown());
        EXPECT_NE(0, c.Connect());
        EXPECT_NE(0, c.Connect()) << "and every connect after it";
        EXPECT_LT(c.hHandle.load(), 0);
    }
    // nothing reached the server
    int accepted = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(accepted, 0);
    if (accepted >= 0)
        ::close(accepted);
    // a client object of its own connects as ever
    TVarnoConexClientIP fresh;
    EXPECT_EQ(0, fresh.ConfigAndConnect(VNCONEX_SOCKET_TCP, "127.0.0.1", port, 0));
    ::close(lfd);
}

TEST(DnsClient, EveryAddressOfTheAnswerIsKeptInItsOrder)
{
    uint8_t q[512];
    uint32_t n = TVarnoConexIPUtil::DnsBuildQuery("x.y", 7, q);
    std::vector<uint8_t> query(q, q + n);
    std::vector<std::string> all;
    auto parse = [&](const std::vector<uint8_t> &a) {
        return TVarnoConexIPUtil::DnsParseAnswers(q, n, a.data(), (uint32_t)a.size(), &all);
    };
    EXPECT_EQ(2, parse(Reply(query, {Rr(1, {10, 0, 0, 2}), Rr(1, {10, 0, 0, 1})})));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.2", "10.0.0.1"}), all);
    EXPECT_EQ(2, parse(Reply(query, {Rr(5, {1, 'z', 0xC0, 0x0C}), Rr(1, {10, 0, 0, 3}), Rr(1, {10, 0, 0, 3}),
                                     Rr(1, {10, 0, 0, 4})})))
        << "a CNAME, then its records; a repeated address once";
    EXPECT_EQ((std::vector<std::string>{"10.0.0.3", "10.0.0.4"}), all);
    auto cut = Reply(query, {Rr(1, {10, 0, 0, 5}), Rr(1, {10, 0, 0, 6})});
    cut.resize(cut.size() - 2);
    EXPECT_EQ(1, parse(cut)) << "the record before a cut one stands";
    EXPECT_EQ((std::vector<std::string>{"10.0.0.5"}), all);
}

}  // namespace
