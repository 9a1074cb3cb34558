// Loopback stress: many clients connect, exchange and leave; ended sessions are reaped
// while the server runs; stopping the server wakes and joins every thread.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include "FPCSCRawClient.h"
#include "TVarnoComunica.h"
#include "TVarnoConexIP.h"
#include "WaitFor.h"

namespace {

int ThreadCount()
{
    // a sanitizer's own helper thread starts with the first thread: start one beforehand
    static bool warm = [] { std::thread([] {}).join(); return true; }();
    (void)warm;
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

class EchoServer : public TVarnoConexServerBase {
public:
    VNError ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *, TVarnoComunicaMessageHeader *,
                                      TVarnoMemory *in, TVarnoMemory *out) override
    {
        out->AddMemory(in);
        return 0;
    }
};

struct Server {
    EchoServer parent;
    TVarnoComunica facade;
    VNError Open()
    {
        TVarnoMemory host;
        host.AddString("127.0.0.1");
        facade.TO_WaitFirst = -1;
        facade.TO_WaitNext = -1;
        VNError r = facade.Config(3, 0, &host, &parent);
        return r ? r : facade.Connect();
    }
};

TEST(ConexServerMT, HundredsOfClientsConnectExchangeAndLeave)
{
    int baseline = ThreadCount();
    Server s;
    ASSERT_EQ(0, s.Open());
    uint32_t port = (uint32_t)s.facade.PortNumber;
    std::atomic<int> ok{0}, bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 16; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                TVarnoConexClientIP c;
                if (c.Config(1, "127.0.0.1", port, 0) != 0) { bad++; continue; }
                TVarnoComunicaProtocol p;
                p.ConexClientBase = &c;
                for (int k = 0; k < 3; k++) {
                    TVarnoMemory w, r;
                    w.AddFormat("client %d.%d msg %d", t, i, k);
                    if (p.SendAndReceiveMessage(4, &w, &r, 5, 0) == 0 && r.LenFileData == w.LenFileData &&
                        std::memcmp(r.FileData, w.FileData, w.LenFileData) == 0)
                        ok++;
                    else
                        bad++;
                }
                (void)c.Disconnect();  // teardown
            }
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(16 * 25 * 3, ok.load());
    EXPECT_EQ(0, bad.load());
    // every ended session is reaped while the server keeps running
    EXPECT_TRUE(WaitFor([&] { return s.facade.VarnoConexServer->CountAccepted() == 0; }, 5000));
    EXPECT_EQ(0u, s.parent.CountDataClients());
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= baseline + 1; }, 2000)) << ThreadCount();
    EXPECT_EQ(0, s.facade.Disconnect());
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == baseline; }, 1000)) << ThreadCount();
}

TEST(ConexServerMT, StopWakesAndJoinsBlockedSessions)
{
    int baseline = ThreadCount();
    Server s;
    ASSERT_EQ(0, s.Open());
    uint32_t port = (uint32_t)s.facade.PortNumber;
    std::vector<std::unique_ptr<TVarnoConexClientIP>> clients;
    for (int i = 0; i < 20; i++) {
        auto c = std::make_unique<TVarnoConexClientIP>();
        ASSERT_EQ(0, c->ConfigAndConnect(1, "127.0.0.1", port, 0));
        TVarnoComunicaProtocol p;
        p.ConexClientBase = c.get();
        TVarnoMemory w, r;
        w.AddString("x");
        ASSERT_EQ(0, p.SendAndReceiveMessage(4, &w, &r, 5, 0));
        clients.push_back(std::move(c));
    }
    EXPECT_EQ(20u, s.parent.CountDataClients());
    // every session thread now waits without limit for its client's next message
    auto t0 = std::chrono::steady_clock::now();
    (void)s.facade.Disconnect();  // what is checked is that it ends in time
    // a session left waiting would hold it for ever; the time is room for a busy machine
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(0u, s.parent.CountDataClients());
    EXPECT_EQ(baseline, ThreadCount());
    for (auto &c : clients) EXPECT_EQ(VNE_DISCONNECTED, c->WaitHandle(1, 0, 2, 0));
}

TEST(ConexServerMT, StartAndStopRepeatedly)
{
    int baseline = ThreadCount();
    for (int i = 0; i < 20; i++) {
        Server s;
        ASSERT_EQ(0, s.Open());
        TVarnoConexClientIP c;
        // connected or not, the server must stop at once
        (void)c.ConfigAndConnect(1, "127.0.0.1", (uint32_t)s.facade.PortNumber, 0);
        (void)s.facade.Disconnect();
    }
    EXPECT_EQ(baseline, ThreadCount());
}

int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;
}

// The process runs out of descriptors while clients keep connecting: each connection the
// server cannot hold is accepted and closed at once (never left waiting unanswered) and
// counted; the sessions it holds keep working, and once they end new clients are served.
TEST(ConexServerMT, NoDescriptorLeftClosesNewConnectionsAtOnce)
{
    Server s;
    ASSERT_EQ(0, s.Open());
    uint16_t port = (uint16_t)s.facade.PortNumber;
    {
        // One whole session first: what the server's code touches once (a sanitizer's type
        // checks, which need descriptors of their own) is done before none is left.
        TVarnoConexClientIP warm;
        ASSERT_EQ(0, warm.ConfigAndConnect(1, "127.0.0.1", port, 0));
        TVarnoComunicaProtocol p;
        p.ConexClientBase = &warm;
        TVarnoMemory w, r;
        w.AddString("warm");
        ASSERT_EQ(0, p.SendAndReceiveMessage(4, &w, &r, 5, 0));
        (void)warm.Disconnect();  // teardown
        ASSERT_TRUE(WaitFor([&] { return s.parent.CountDataClients() == 0; }, 5000));
    }
    // The clients' sockets exist before the limit drops, so only the server side needs more.
    const int kClients = 40;
    std::vector<int> socks;
    for (int i = 0; i < kClients; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        socks.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = (rlim_t)OpenDescriptors() + 8;  // room for a few accepted connections
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = 0;
    for (int fd : socks)
        connected += ::connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    // Every client is answered: its session holds it, or it is closed. The server does so
    // as soon as it accepts the connection; the deadline is room for a busy machine (a
    // sanitizer's, beside other work), not a measure. The limit goes back before any check.
    std::vector<bool> closed(kClients, false);
    int nClosed = 0;
    uint32_t sessions = 0;
    bool answered = WaitFor([&] {
        for (int i = 0; i < kClients; i++) {
            if (closed[i])
                continue;
            pollfd p{socks[i], POLLIN, 0};
            char b;
            if (::poll(&p, 1, 0) == 1 && ::recv(socks[i], &b, 1, MSG_DONTWAIT) <= 0) {
                closed[i] = true;
                nClosed++;
            }
        }
        sessions = s.parent.CountDataClients();
        return nClosed + (int)sessions >= kClients;
    }, 30000, 5);
    uint64_t refused = s.facade.VarnoConexServer->RefusedNoDescriptor.load();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_TRUE(answered) << nClosed << " clients closed and " << sessions << " served of " << kClients;
    EXPECT_EQ(kClients, connected);
    EXPECT_GT(nClosed, 0);
    EXPECT_GT(sessions, 0u);
    EXPECT_EQ((uint64_t)nClosed, refused);
    EXPECT_EQ((uint32_t)(kClients - nClosed), sessions) << "a client was neither served nor closed";
    // The sessions held all along still answer.
    for (int i = 0; i < kClients; i++) {
        if (closed[i])
            continue;
        FPCSCRawClient held;
        held.Adopt(socks[i]);
        socks[i] = -1;
        FPCSCRawClient::Answer a = held.Call(4, {'h', 'i'});
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(std::vector<uint8_t>({'h', 'i'}), a.Data);
    }
    for (int fd : socks)
        if (fd >= 0)
            ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return s.parent.CountDataClients() == 0; }, 5000));
    // Descriptors are free again: a new client is served.
    TVarnoConexClientIP c;
    ASSERT_EQ(0, c.ConfigAndConnect(1, "127.0.0.1", port, 0));
    TVarnoComunicaProtocol p;
    p.ConexClientBase = &c;
    TVarnoMemory w, r;
    w.AddString("after");
    ASSERT_EQ(0, p.SendAndReceiveMessage(4, &w, &r, 5, 0));
    EXPECT_EQ(0, std::memcmp(r.FileData, "after", 5));
    (void)c.Disconnect();  // teardown
    EXPECT_EQ(0, s.facade.Disconnect());
}

}  // namespace
