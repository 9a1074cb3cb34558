// Loopback stress: many clients connect, exchange and leave; ended sessions are reaped
// while the server runs; stopping the server wakes and joins every thread.
#include <gtest/gtest.h>
#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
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
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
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

}  // namespace
