// Name lookups that the caller waits for only so long (each on a thread of its own, left to
// end alone when the wait is over), and names kept once resolved. The lookups go through the
// built-in DNS client to a resolver of the test's own on loopback that never answers, so that
// each lookup takes its full 2 s per resolver place.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SilentDNS.h"
#include "TVarnoConexIP.h"
#include "WaitFor.h"

namespace {

// The resolver every lookup of this program asks, in both resolver places, set once before
// any lookup runs: a lookup left running by one test still reads the settings when the next
// test begins, so they never change.
SilentDNSServer &Resolver()
{
    static SilentDNSServer *dns = [] {
        SilentDNSServer *s = new SilentDNSServer(INADDR_LOOPBACK, 0);  // outlives every lookup
        TVarnoConexIPUtil::SetUseDnsClient(1);
        TVarnoConexIPUtil::SetDnsPort((uint16_t)s->Port());
        TVarnoConexIPUtil::SetDnsServers("127.0.0.1", "127.0.0.1");
        return s;
    }();
    return *dns;
}

TEST(ResolveWithin, LookupsEndForTheCallerAtTheLimitAndFinishAlone)
{
    SilentDNSServer &dns = Resolver();
    ASSERT_TRUE(dns.Ready());
    const char *names[] = {"slow-one.test", "slow-two.test", "127.0.0.1"};
    const int one = dns.Queries(names[0]), two = dns.Queries(names[1]);  // of earlier runs
    std::vector<char> ip(3 * VNIP_TEXT_ROOM, 'x');
    int resolved[3] = {-1, -1, -1};
    // each lookup asks the first resolver place for 2 s, then the second for 2 s
    EXPECT_EQ(1u, TVarnoConexIPUtil::IP_ResolvNamesWithin(3, names, ip.data(), resolved, 300, nullptr));
    // back before any lookup got to its second resolver
    EXPECT_LE(dns.Queries(names[0]) - one, 1);
    EXPECT_LE(dns.Queries(names[1]) - two, 1);
    EXPECT_EQ(0, resolved[0]);
    EXPECT_EQ(0, resolved[1]);
    EXPECT_EQ(1, resolved[2]);
    EXPECT_STREQ("", &ip[0]);
    EXPECT_STREQ("127.0.0.1", &ip[2 * VNIP_TEXT_ROOM]);
    // the two lookups go on without their caller, to their end (their threads free what they
    // held: the leak check at the program's end sees it)
    EXPECT_TRUE(WaitFor([&] { return dns.Queries(names[0]) - one == 2 && dns.Queries(names[1]) - two == 2; }, 20000));
}

TEST(ResolveWithin, AStopEndsTheWaitAtOnce)
{
    ASSERT_TRUE(Resolver().Ready());
    std::atomic<int> stop{1};
    const char *names[] = {"stopped.test"};
    char ip[VNIP_TEXT_ROOM];
    int resolved = -1;
    EXPECT_EQ(0u, TVarnoConexIPUtil::IP_ResolvNamesWithin(1, names, ip, &resolved, 60000, &stop));
    EXPECT_EQ(0, resolved);
}

TEST(ResolveWithin, KeptNamesAreAnsweredWithoutALookup)
{
    SilentDNSServer &dns = Resolver();
    ASSERT_TRUE(dns.Ready());
    const int asked = dns.Queries("kept.test") + dns.Queries("gone.test");  // by earlier runs
    TVarnoConexIPUtil::KeepResolved("kept.test", "192.0.2.9");
    TVarnoConexIPUtil::KeepResolved("gone.test", nullptr);
    char ip[VNIP_TEXT_ROOM] = "";
    EXPECT_EQ(1, TVarnoConexIPUtil::IP_ResolvName("kept.test", ip));
    EXPECT_STREQ("192.0.2.9", ip);
    EXPECT_EQ(0, TVarnoConexIPUtil::IP_ResolvName("gone.test", ip));  // at once, not after 4 s
    const char *names[] = {"kept.test", "gone.test"};
    std::vector<char> ips(2 * VNIP_TEXT_ROOM);
    int resolved[2];
    EXPECT_EQ(1u, TVarnoConexIPUtil::IP_ResolvNamesWithin(2, names, ips.data(), resolved, 10000, nullptr));
    EXPECT_EQ(1, resolved[0]);
    EXPECT_EQ(0, resolved[1]);
    EXPECT_EQ(asked, dns.Queries("kept.test") + dns.Queries("gone.test"));
    // forgotten: the name is looked up again
    TVarnoConexIPUtil::ForgetResolved();
    EXPECT_EQ(0u, TVarnoConexIPUtil::IP_ResolvNamesWithin(1, names, ips.data(), resolved, 100, nullptr));
    EXPECT_TRUE(WaitFor([&] { return dns.Queries("kept.test") + dns.Queries("gone.test") > asked; }, 10000));
}

// A kept name that did not resolve is looked up again in the background once its retry time
// has passed: the callers are answered at once all the same, and the address found is kept.
TEST(ResolveWithin, AKeptNameThatDidNotResolveIsLookedUpAgainInTheBackground)
{
    SilentDNSServer &dns = Resolver();
    ASSERT_TRUE(dns.Ready());
    char ip[VNIP_TEXT_ROOM] = "";
    // a name the resolver never answers: each ask answers 0 while a lookup goes on behind
    const int asked = dns.Queries("late.test");
    TVarnoConexIPUtil::KeepResolved("late.test", nullptr, 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0, TVarnoConexIPUtil::IP_ResolvName("late.test", ip));
    EXPECT_TRUE(WaitFor([&] { return dns.Queries("late.test") > asked; }, 10000));
    // a name that resolves when asked again (an address text needs no name server)
    TVarnoConexIPUtil::KeepResolved("127.0.0.7", nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return TVarnoConexIPUtil::IP_ResolvName("127.0.0.7", ip) == 1; }, 10000));
    EXPECT_STREQ("127.0.0.7", ip);
}

// A kept name that resolved is looked up again in the background too: once its retry time
// has passed while callers ask for it, and at once when a connection to its kept address
// failed. The callers get the kept address at once meanwhile; the address found replaces it;
// a lookup that fails keeps it. (Names that are address texts resolve to themselves without
// a name server: kept with another address, they show when the lookup ran.)
TEST(ResolveWithin, AKeptNameIsLookedUpAgainAndFollowedWhenItMoves)
{
    SilentDNSServer &dns = Resolver();
    ASSERT_TRUE(dns.Ready());
    char ip[VNIP_TEXT_ROOM] = "";
    // its retry time has passed: the ask answers the kept address and starts a lookup
    TVarnoConexIPUtil::KeepResolved("127.0.0.8", "192.0.2.1", 0);
    EXPECT_EQ(1, TVarnoConexIPUtil::IP_ResolvName("127.0.0.8", ip));
    EXPECT_STREQ("192.0.2.1", ip);
    EXPECT_TRUE(WaitFor(
        [&] { return TVarnoConexIPUtil::IP_ResolvName("127.0.0.8", ip) == 1 && std::string(ip) == "127.0.0.8"; },
        10000))
        << ip;

    // a lookup that fails (the resolver never answers) keeps the address the callers use
    const int asked = dns.Queries("stays.test");
    TVarnoConexIPUtil::KeepResolved("stays.test", "192.0.2.2", 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            EXPECT_EQ(1, TVarnoConexIPUtil::IP_ResolvName("stays.test", ip));
            EXPECT_STREQ("192.0.2.2", ip);
            return dns.Queries("stays.test") - asked >= 2;  // both resolver places were asked
        },
        20000));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(1, TVarnoConexIPUtil::IP_ResolvName("stays.test", ip));
        EXPECT_STREQ("192.0.2.2", ip);
    }

    // a connection to the kept address fails (nothing listens on the port there): the name
    // is looked up at once, long before its retry time
    int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // a port that refuses
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_TRUE(bound >= 0 && ::bind(bound, (sockaddr *)&sa, sizeof sa) == 0 &&
                ::getsockname(bound, (sockaddr *)&sa, &len) == 0);
    TVarnoConexIPUtil::KeepResolved("127.0.0.9", "127.0.0.1", 600000);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(1, TVarnoConexIPUtil::IP_ResolvName("127.0.0.9", ip));
        EXPECT_STREQ("127.0.0.1", ip) << "no lookup before its retry time";
    }
    {
        TVarnoConexClientIP client;
        EXPECT_NE(0, client.ConfigAndConnect(VNCONEX_SOCKET_TCP, "127.0.0.9", ntohs(sa.sin_port), 0));
        EXPECT_STREQ("127.0.0.1", client.HostIPV4.GetTextSafe());
    }
    EXPECT_TRUE(WaitFor(
        [&] { return TVarnoConexIPUtil::IP_ResolvName("127.0.0.9", ip) == 1 && std::string(ip) == "127.0.0.9"; },
        10000))
        << ip;
    ::close(bound);
    TVarnoConexIPUtil::ForgetResolved();
}

// Sessions on many threads connect through a kept name whose first address refuses while
// the name is looked up again in the background (its resolver never answers, so the lookups
// keep the list): every connection reaches the live address, and the name keeps it first.
TEST(ResolveWithin, ConnectionsOnManyThreadsShareTheAddressThatWorks)
{
    SilentDNSServer &dns = Resolver();
    ASSERT_TRUE(dns.Ready());
    int live = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_TRUE(live >= 0 && ::bind(live, (sockaddr *)&sa, sizeof sa) == 0 &&
                ::getsockname(live, (sockaddr *)&sa, &len) == 0 && ::listen(live, 64) == 0);
    const uint16_t port = ntohs(sa.sin_port);
    // nothing listens on 127.0.0.3: it refuses; every ask may start a lookup (retry time 0)
    TVarnoConexIPUtil::KeepResolved("shared.test", std::vector<std::string>{"127.0.0.3", "127.0.0.1"}, 0);
    std::atomic<int> reached{0}, elsewhere{0};
    std::mutex failuresMutex;
    std::string failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                TVarnoConexClientIP c;
                c.ConnectLimitMs = 10000;
                auto t0 = std::chrono::steady_clock::now();
                VNError r = c.ConfigAndConnect(VNCONEX_SOCKET_TCP, "shared.test", port, 0);
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
                if (r == 0 && std::string(c.HostIPV4.GetTextSafe()) == "127.0.0.1") {
                    reached++;
                } else {
                    elsewhere++;
                    std::lock_guard<std::mutex> g(failuresMutex);
                    failures += std::to_string(r) + " at " + c.HostIPV4.GetTextSafe() + " after " + std::to_string(ms) + " ms; ";
                }
            }
        });
    }
    // accepts and closes, so that the queue never fills
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done.load()) {
            pollfd p{live, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                int fd = ::accept(live, nullptr, nullptr);
                if (fd >= 0)
                    ::close(fd);
            }
        }
    });
    for (std::thread &t : threads)
        t.join();
    done = true;
    acceptor.join();
    EXPECT_EQ(80, reached.load());
    EXPECT_EQ(0, elsewhere.load()) << failures;
    std::vector<std::string> order;
    ASSERT_EQ(1, TVarnoConexIPUtil::IP_ResolvNameAll("shared.test", &order));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.3"}), order);
    ::close(live);
    TVarnoConexIPUtil::ForgetResolved();
}

TEST(ResolveWithin, LocalAddresses)
{
    struct {
        const char *Address;
        int Local;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.1.2.3", 1}, {"0.0.0.0", 1}, {"192.0.2.1", 0}, {"not.an.address", 0}, {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.Local, TVarnoConexIPUtil::IsLocalAddress(c.Address)) << (c.Address ? c.Address : "(null)");
}

}  // namespace
