// Name lookups that the caller waits for only so long (each on a thread of its own, left to
// end alone when the wait is over), and names kept once resolved. The lookups go through the
// built-in DNS client to a resolver of the test's own on loopback that never answers, so that
// each lookup takes its full 2 s per resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoConexIP.h"
#include "WaitFor.h"

namespace {

// Takes queries on a loopback UDP port and never answers; counts them.
class SilentResolver {
public:
    SilentResolver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ >= 0 && ::bind(fd_, (sockaddr *)&sa, sizeof sa) == 0 && ::getsockname(fd_, (sockaddr *)&sa, &len) == 0)
            port_ = ntohs(sa.sin_port);
        th_ = std::thread([this] {
            while (!stop_) {
                pollfd pf{fd_, POLLIN, 0};
                if (::poll(&pf, 1, 20) <= 0)
                    continue;
                uint8_t b[512];
                if (::recv(fd_, b, sizeof b, 0) > 0)
                    queries_++;
            }
        });
        // every lookup of this test asks it, in both resolver places
        TVarnoConexIPUtil::SetUseDnsClient(1);
        TVarnoConexIPUtil::SetDnsPort((uint16_t)port_);
        TVarnoConexIPUtil::SetDnsServers("127.0.0.1", "127.0.0.1");
    }
    ~SilentResolver()
    {
        TVarnoConexIPUtil::SetUseDnsClient(0);
        TVarnoConexIPUtil::SetDnsPort(53);
        TVarnoConexIPUtil::SetDnsServers("", "");
        TVarnoConexIPUtil::ForgetResolved();
        stop_ = true;
        th_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    int Queries() const { return queries_.load(); }

private:
    int fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread th_;
};

TEST(ResolveWithin, LookupsEndForTheCallerAtTheLimitAndFinishAlone)
{
    SilentResolver dns;
    ASSERT_GT(dns.Port(), 0);
    const char *names[] = {"slow-one.test", "slow-two.test", "127.0.0.1"};
    std::vector<char> ip(3 * VNIP_TEXT_ROOM, 'x');
    int resolved[3] = {-1, -1, -1};
    // each lookup asks the first resolver place for 2 s, then the second for 2 s
    EXPECT_EQ(1u, TVarnoConexIPUtil::IP_ResolvNamesWithin(3, names, ip.data(), resolved, 300, nullptr));
    // back before any lookup got to its second resolver
    EXPECT_LE(dns.Queries(), 2);
    EXPECT_EQ(0, resolved[0]);
    EXPECT_EQ(0, resolved[1]);
    EXPECT_EQ(1, resolved[2]);
    EXPECT_STREQ("", &ip[0]);
    EXPECT_STREQ("127.0.0.1", &ip[2 * VNIP_TEXT_ROOM]);
    // the two lookups go on without their caller, to their end (their threads free what they
    // held: the leak check at the program's end sees it)
    EXPECT_TRUE(WaitFor([&] { return dns.Queries() == 4; }, 20000)) << dns.Queries();
}

TEST(ResolveWithin, AStopEndsTheWaitAtOnce)
{
    SilentResolver dns;
    std::atomic<int> stop{1};
    const char *names[] = {"stopped.test"};
    char ip[VNIP_TEXT_ROOM];
    int resolved = -1;
    EXPECT_EQ(0u, TVarnoConexIPUtil::IP_ResolvNamesWithin(1, names, ip, &resolved, 60000, &stop));
    EXPECT_EQ(0, resolved);
}

TEST(ResolveWithin, KeptNamesAreAnsweredWithoutALookup)
{
    SilentResolver dns;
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
    EXPECT_EQ(0, dns.Queries());
    // forgotten: the name is looked up again
    TVarnoConexIPUtil::ForgetResolved();
    EXPECT_EQ(0u, TVarnoConexIPUtil::IP_ResolvNamesWithin(1, names, ips.data(), resolved, 100, nullptr));
    EXPECT_TRUE(WaitFor([&] { return dns.Queries() >= 2; }, 10000));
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
