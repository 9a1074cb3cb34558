// The service program under a descriptor limit: with the soft limit of a systemd unit
// (1024, the hard one higher) it serves CCID_MaxSessions sessions that each hold a pcscd
// context and closes the next connection at once with the cap's line; under a hard limit of
// 256 it names the smaller cap at start and leaves no client unanswered; once sessions end,
// new ones are served.
//
// The sessions reach a pcscd of their own, started with room for more clients than a
// stock pcscd's 200 (--max-thread) in a private mount namespace (its own /run/pcscd, no
// reader configured), so the shared test fixture is neither loaded nor changed.
#include "FPCSCRawClient.h"
#include "PcscFixture.h"
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSCMessages.h"

namespace {

// Runs the service (the arguments that follow) with a pcscd of its own: a private /run/pcscd
// and an empty reader configuration, pcscd allowed 1200 clients and 8192 descriptors. SIGTERM
// is passed to the service; pcscd ends with it.
const char *kPrivatePcscd = R"(set -e
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /etc/reader.conf.d
(ulimit -n 8192 2>/dev/null || true; exec /usr/sbin/pcscd --foreground --max-thread 1200 </dev/null >/dev/null 2>&1) &
pcscd=$!
for i in $(seq 1 400); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done
[ -S /run/pcscd/pcscd.comm ] || { echo "private pcscd did not start" >&2; kill $pcscd; exit 3; }
set +e
"$@" &
svc=$!
trap 'kill -TERM $svc' TERM INT
while :; do
  wait $svc; rc=$?
  kill -0 $svc 2>/dev/null || break
done
kill $pcscd 2>/dev/null; wait $pcscd 2>/dev/null
exit $rc
)";

class ServiceLimits : public ::testing::Test {
protected:
    // A client left unanswered (or a connection left open) waits for ever; one served or
    // closed takes a moment on a quiet machine, and the rest is room for a busy one, where a
    // thousand sessions and their pcscd clients are made at once.
    static constexpr int kAnswerMs = 10000;
    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        const char *iso = std::getenv("VARNO_ISOLATED");
        ASSERT_TRUE(iso && std::string(iso) == "1")
            << "needs the private namespaces of scripts/isolated.sh (it mounts over /run/pcscd)";
        // This process holds one descriptor per client.
        ASSERT_GE(ServiceProcess::RaiseOwnDescriptorLimit(4096), 2200u)
            << "the test itself needs descriptors for its clients";
        port_ = reserved_.Port();
        ASSERT_GT(port_, 0);
        TVarnoAPP_Start(1);
        ASSERT_NE(nullptr, VNCONFIG);
        ASSERT_TRUE(ServiceProcess::SeedPort(port_));
        TVarnoAPP_Destroy();
    }

    // Starts the service under prlimit --nofile=Limits; true once it listens.
    bool Start(const std::string &Limits)
    {
        std::vector<std::string> prefix = {"unshare", "--mount", "bash", "-c", kPrivatePcscd, "private-pcscd",
                                           "prlimit", "--nofile=" + Limits};
        if (!svc_.Launch(env_.Path("out.txt"), prefix))
            return false;
        return svc_.WaitOutput("listening on", 60000) && WaitFor([&] { return ServiceProcess::PortAccepts(port_); });
    }

    // A client that connects and establishes a context: 1 served, 0 closed by the service,
    // -1 neither within kAnswerMs (left unanswered).
    int OpenSession(FPCSCRawClient &c)
    {
        if (!c.Connect((uint16_t)port_))
            return 0;
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), kAnswerMs);
        if (a.ok)
            return a.InfoErro == 0 ? 1 : -1;
        return c.WaitClosed(0) ? 0 : -1;
    }

    // Opens Count clients on Threads threads; counts the served, closed and unanswered.
    void OpenMany(std::vector<std::unique_ptr<FPCSCRawClient>> &clients, size_t Count, int *Served, int *Closed,
                  int *Unanswered)
    {
        size_t first = clients.size();
        for (size_t i = 0; i < Count; i++)
            clients.push_back(std::make_unique<FPCSCRawClient>());
        std::atomic<int> served{0}, closed{0}, silent{0};
        std::atomic<size_t> next{first};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; t++) {
            ts.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < clients.size();) {
                    int r = OpenSession(*clients[i]);
                    (r == 1 ? served : r == 0 ? closed : silent)++;
                }
            });
        }
        for (auto &t : ts)
            t.join();
        *Served = served;
        *Closed = closed;
        *Unanswered = silent;
    }

    void StopService()
    {
        int st = 0;
        long ms = 0;
        ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &st, &ms)) << svc_.Output();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << svc_.Output();
    }

    // After every client left, a new one is served again.
    void NewSessionServedAfterTheOthersLeft(std::vector<std::unique_ptr<FPCSCRawClient>> &clients)
    {
        clients.clear();
        EXPECT_TRUE(WaitFor([&] {
            FPCSCRawClient c;
            return OpenSession(c) == 1;
        }, 30000)) << svc_.Output();
    }

    // The service program itself: the child of the script's shell that runs QuonelCCID.
    pid_t ServicePid() const
    {
        std::string children =
            ServiceProcess::ReadWhole("/proc/" + std::to_string(svc_.Pid()) + "/task/" +
                                      std::to_string(svc_.Pid()) + "/children");
        std::istringstream in(children);
        long pid = 0;
        while (in >> pid)
            if (ServiceProcess::ReadWhole("/proc/" + std::to_string(pid) + "/comm") == "QuonelCCID\n")
                return (pid_t)pid;
        return -1;
    }

    // The lowest descriptor number that the process Pid has free (-1 when unknown).
    static int LowestFreeDescriptor(pid_t Pid)
    {
        DIR *d = opendir(("/proc/" + std::to_string(Pid) + "/fd").c_str());
        if (!d)
            return -1;
        std::vector<bool> used;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            size_t fd = std::strtoul(e->d_name, nullptr, 10);
            if (fd >= used.size())
                used.resize(fd + 1, false);
            used[fd] = true;
        }
        closedir(d);
        size_t n = 0;
        while (n < used.size() && used[n])
            n++;
        return (int)n;
    }

    // The connections that standard error says were closed at once, all lines added up.
    static uint64_t ClosedAtOnceSaid(const std::string &Out)
    {
        uint64_t sum = 0;
        const std::string tail = " closed at once\n";  // "1 new connection was", "2 new connections were"
        for (size_t at = Out.find(tail); at != std::string::npos; at = Out.find(tail, at + 1)) {
            size_t colon = Out.rfind(": ", at);
            sum += std::strtoull(Out.c_str() + colon + 2, nullptr, 10);
        }
        return sum;
    }

    VarnoTestEnv env_;
    ServiceProcess::ReservedPort reserved_;
    ServiceProcess::Service svc_;
    int port_ = -1;
};

TEST_F(ServiceLimits, SoftLimitOf1024ServesTheWholeCap)
{
    ASSERT_TRUE(Start("1024:8192")) << svc_.Output();
    std::string out = svc_.Output();
    EXPECT_NE(std::string::npos, out.find("(at most 1024 sessions)")) << out;
    EXPECT_EQ(std::string::npos, out.find("descriptor limit")) << out;

    std::vector<std::unique_ptr<FPCSCRawClient>> clients;
    int served = 0, closed = 0, silent = 0;
    OpenMany(clients, 1024, &served, &closed, &silent);
    EXPECT_EQ(1024, served) << svc_.Output();
    EXPECT_EQ(0, closed);
    EXPECT_EQ(0, silent);

    // The next one is closed at once, and said.
    FPCSCRawClient extra;
    ASSERT_TRUE(extra.Connect((uint16_t)port_));
    EXPECT_TRUE(extra.WaitClosed(kAnswerMs)) << "the connection beyond the cap was not closed at once";
    EXPECT_TRUE(svc_.WaitOutput("CCID_MaxSessions (1024) sessions are open: 1 new connection was closed at once",
                                5000))
        << svc_.Output();
    // The sessions held all along still work.
    auto a = clients.front()->Call(FPCSC_SCardIsValidContext, U32s({0}), 5000);
    EXPECT_TRUE(a.ok);
    NewSessionServedAfterTheOthersLeft(clients);
    StopService();
}

TEST_F(ServiceLimits, HardLimitOf256NamesTheSmallerCapAndAnswersEveryone)
{
    ASSERT_TRUE(Start("256:256")) << svc_.Output();
    std::string out = svc_.Output();
    const std::string said = "the descriptor limit (256 open files) holds ";
    size_t at = out.find(said);
    ASSERT_NE(std::string::npos, at) << out;
    int cap = std::atoi(out.c_str() + at + said.size());
    RecordProperty("cap_under_256", cap);
    ASSERT_GT(cap, 0);
    ASSERT_LT(cap, 1024);
    EXPECT_NE(std::string::npos, out.find("(at most " + std::to_string(cap) + " sessions)")) << out;

    std::vector<std::unique_ptr<FPCSCRawClient>> clients;
    int served = 0, closed = 0, silent = 0;
    OpenMany(clients, (size_t)cap + 40, &served, &closed, &silent);
    EXPECT_EQ(0, silent) << "clients left unanswered\n" << svc_.Output();
    EXPECT_EQ(cap, served) << svc_.Output();
    EXPECT_EQ(40, closed);
    NewSessionServedAfterTheOthersLeft(clients);
    StopService();
}

}  // namespace

// 300 clients under a hard limit of 256: the connections beyond the cap are closed at once,
// and then, with the limit lowered under the service to the descriptors it holds, new ones
// find no descriptor. However the lines fell within their 10 s spacing, the counts said by
// the end of the stop add up to every connection the clients saw closed, and the line on the
// missing descriptors names the limit in force when it is said, not the one of the start.
TEST_F(ServiceLimits, CountsSaidByTheStopAddUpToTheConnectionsClosed)
{
    ASSERT_TRUE(Start("256:256")) << svc_.Output();
    std::vector<std::unique_ptr<FPCSCRawClient>> clients;
    int served = 0, closed = 0, silent = 0;
    OpenMany(clients, 300, &served, &closed, &silent);
    EXPECT_EQ(0, silent) << "clients left unanswered\n" << svc_.Output();
    EXPECT_GT(served, 0);
    EXPECT_EQ(300, served + closed + silent);

    // The soft limit lowered to the lowest descriptor number the service has free: no new
    // descriptor is left, and each new connection is taken on the spare one (opened at the
    // start, so below that number) and closed.
    pid_t pid = ServicePid();
    ASSERT_GT(pid, 0) << svc_.Output();
    int lowestFree = -1;
    ASSERT_TRUE(WaitFor([&] {
        int n = LowestFreeDescriptor(pid);
        bool steady = n > 0 && n == lowestFree;
        lowestFree = n;
        return steady;
    }));
    std::string limit = std::to_string(lowestFree);
    ServiceProcess::RunResult r = ServiceProcess::Run(
        {"--pid", std::to_string(pid), "--nofile=" + limit + ":256"}, env_.Root(), 20000, "/usr/bin/prlimit");
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    const int late = 5;
    for (int i = 0; i < late; i++) {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        EXPECT_TRUE(c.WaitClosed(20000)) << "connection " << i << " beyond the descriptors was left waiting";
        closed++;
    }
    EXPECT_TRUE(svc_.WaitOutput("no descriptor is left (limit " + limit + " open files)", 20000)) << svc_.Output();
    // room again for the stop (the sanitizers' own reports need descriptors too)
    r = ServiceProcess::Run({"--pid", std::to_string(pid), "--nofile=250:256"}, env_.Root(), 20000,
                            "/usr/bin/prlimit");
    ASSERT_EQ(0, r.ExitCode()) << r.Err;

    StopService();
    std::string out = svc_.Output();
    EXPECT_EQ((uint64_t)closed, ClosedAtOnceSaid(out)) << out;
    // every count is said before the last line
    size_t stopped = out.find("QuonelCCID: stopped\n");
    ASSERT_NE(std::string::npos, stopped) << out;
    EXPECT_EQ(std::string::npos, out.find("closed at once", stopped)) << out;
    EXPECT_EQ(std::string::npos, out.find("limit 256 open files)")) << out;
}
