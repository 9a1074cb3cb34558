// Client sessions against pcscd through the service program: a session that establishes
// more than once leaves no pcscd client behind when it ends, and a pcscd that serves no more
// clients, or answers none, is answered with an error and said on standard error.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "PcscFixture.h"
#include "SeededService.h"
#include "ServiceProcess.h"
#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSCMessages.h"
#include "UnixSockets.h"
#include "VpcdCard.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

extern char **environ;

namespace {

typedef std::vector<uint8_t> Bytes;

size_t CountOf(const std::string &Text, const std::string &What)
{
    size_t n = 0;
    for (size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + 1))
        n++;
    return n;
}

// Has process Pid ended (gone, or a zombie that someone else reaps)?
bool Ended(pid_t Pid)
{
    std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat))
        return true;
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
           stat[paren + 2] == 'X';
}

class SessionsBase : public SeededServiceTest {
protected:
    // EstablishContext: the context handle, the answer's error word in *Err.
    static uint32_t Establish(FPCSCRawClient &c, uint32_t *Err)
    {
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
        EXPECT_TRUE(a.ok);
        *Err = a.ok ? a.InfoErro : 0xFFFFFFFFu;
        uint32_t ctx = 0;
        if (a.ok && a.InfoErro == 0)
            EXPECT_EQ(VNE_OK, FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &ctx));
        if (a.ok && a.InfoErro != 0)
            EXPECT_TRUE(a.Data.empty()) << "an error answer carries no data";
        return ctx;
    }
    static uint32_t Release(FPCSCRawClient &c, uint32_t ctx)
    {
        auto a = c.Call(FPCSC_SCardReleaseContext, U32s({ctx}));
        EXPECT_TRUE(a.ok);
        return a.ok ? a.InfoErro : 0xFFFFFFFFu;
    }
    // The presented reader names, or the answer's error word in *Err.
    static std::vector<std::string> List(FPCSCRawClient &c, uint32_t ctx, uint32_t *Err)
    {
        Bytes req;
        FPCSC_BuildReqListReaders(req, ctx, 0, nullptr);
        auto a = c.Call(FPCSC_SCardListReaders, req);
        EXPECT_TRUE(a.ok);
        *Err = a.ok ? a.InfoErro : 0xFFFFFFFFu;
        if (!a.ok || a.InfoErro != 0)
            return {};
        const uint8_t *ms = nullptr;
        uint32_t cch = 0;
        EXPECT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch));
        return SplitMulti(ms, cch);
    }
    static bool HasReader(const std::vector<std::string> &Names, int Slot)
    {
        std::string prefix = PcscFixture::ReaderName(Slot) + " ";
        for (const std::string &n : Names)
            if (n.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
};

// ---------------------------------------------------------------------------------------
// Against the fixture's pcscd and its card in slot 0.

class SessionsE2E : public SessionsBase {
protected:
    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        SessionsBase::SetUp();
    }
};

// A client that establishes twice (or three times) and releases fewer: the session holds one
// pcscd client however often it establishes, and gives it back when it ends: after 250 such
// sessions the service's pcscd connections come back to what they were, and the 30 sessions
// after them all see the readers and hold one pcscd connection each.
TEST_F(SessionsE2E, RepeatedEstablishLeavesNoPcscdClientBehind)
{
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    const pid_t pid = svc_.Pid();
    const int idle = CountUnixSockets(pid);
    ASSERT_GE(idle, 0);

    struct Case {
        int Establishes;
        int Releases;
    };
    // four in five keep a context past the last release: 200 of them left behind would be
    // as many pcscd connections the count below finds
    const Case cases[] = {{2, 0}, {3, 0}, {2, 1}, {3, 1}, {2, 2}};
    for (int i = 0; i < 250; i++) {
        const Case &k = cases[i % (sizeof cases / sizeof cases[0])];
        SCOPED_TRACE("session " + std::to_string(i) + ": " + std::to_string(k.Establishes) + " establishes, " +
                     std::to_string(k.Releases) + " releases");
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        uint32_t ctx = 0;
        for (int e = 0; e < k.Establishes; e++) {
            uint32_t err = 0;
            uint32_t h = Establish(c, &err);
            ASSERT_EQ(0u, err);
            ASSERT_NE(0u, h);
            if (ctx)
                ASSERT_EQ(ctx, h) << "a session answers one context handle";
            ctx = h;
        }
        for (int r = 0; r < k.Releases; r++)
            ASSERT_EQ(0u, Release(c, ctx));
        if (k.Releases < k.Establishes) {
            // the establishes not released yet still have their context
            uint32_t err = 0;
            std::vector<std::string> names = List(c, ctx, &err);
            ASSERT_EQ(0u, err);
            ASSERT_TRUE(HasReader(names, 0));
        }
    }
    // Each session ends on its own thread after the client closed. (What the start itself
    // had open may have closed meanwhile: fewer is no leak.)
    int now = -1;
    EXPECT_TRUE(WaitFor([&] { return (now = CountUnixSockets(pid)) <= idle; }, 60000))
        << "pcscd connections of the service: " << now << ", before the sessions: " << idle;

    std::vector<std::unique_ptr<FPCSCRawClient>> held;
    for (int i = 0; i < 30; i++) {
        SCOPED_TRACE("new session " + std::to_string(i));
        held.emplace_back(new FPCSCRawClient);
        FPCSCRawClient &c = *held.back();
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        uint32_t err = 0;
        uint32_t ctx = Establish(c, &err);
        ASSERT_EQ(0u, err);
        std::vector<std::string> names = List(c, ctx, &err);
        ASSERT_EQ(0u, err);
        EXPECT_TRUE(HasReader(names, 0));
    }
    now = CountUnixSockets(pid);
    EXPECT_GE(now, 30) << "one pcscd connection per session";
    EXPECT_LE(now, idle + 30) << "one pcscd connection per session";
    held.clear();
    EXPECT_TRUE(WaitFor([&] { return (now = CountUnixSockets(pid)) <= idle; }, 60000))
        << "pcscd connections of the service: " << now << ", before the sessions: " << idle;

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("pcscd refused")) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
}

// ---------------------------------------------------------------------------------------
// Against a pcscd of the test's own that serves at most 8 clients and has no reader. It runs
// in a mount namespace of its own with a folder of the test bound on /run/pcscd, so its
// socket is reachable at that folder (the service is pointed there with PCSCLITE_CSOCK_NAME)
// and it never meets the fixture's pcscd or the virtual reader's ports.

class PrivatePcscd {
public:
    ~PrivatePcscd() { Stop(); }
    // Starts it with Folder (created when missing) as its /run/pcscd; true once its socket
    // shows.
    bool Start(const std::string &Folder, int MaxClients, std::string *Why)
    {
        folder_ = Folder;
        std::string conf = Folder + "-conf";  // no reader configured
        if ((mkdir(Folder.c_str(), 0755) != 0 && errno != EEXIST) || (mkdir(conf.c_str(), 0755) != 0 && errno != EEXIST)) {
            *Why = "cannot make the folders";
            return false;
        }
        std::string log = Folder + ".log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> args = {
            "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mkdir -p /run/pcscd && mount --bind \"$1\" /run/pcscd && "
            "exec /usr/sbin/pcscd --foreground --max-thread \"$3\" --config \"$2\"",
            "sh", Folder, conf, std::to_string(MaxClients)};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            *Why = "cannot run unshare";
            return false;
        }
        struct stat st;
        bool up = WaitFor(
            [&] {
                int status;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;
                }
                return stat(Socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            30000);
        if (!up || pid_ < 0) {
            std::ifstream f(log);
            std::stringstream ss;
            ss << f.rdbuf();
            *Why = "pcscd did not come up: " + ss.str();
            return false;
        }
        return true;
    }
    std::string Socket() const { return folder_ + "/pcscd.comm"; }
    std::string Log() const { return ServiceProcess::ReadWhole(folder_ + ".log"); }
    pid_t Pid() const { return pid_; }
    // Its clients: the unix sockets it holds besides the listening one.
    int Clients() const { return CountUnixSockets(pid_) - 1; }
    // Ends it at once, as a pcscd that dies does: its socket stays behind.
    void Kill()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGCONT);  // never left stopped
        kill(pid_, SIGTERM);
        int status;
        if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
};

class SessionsPcscdLimit : public SessionsBase {
protected:
    void SetUp() override
    {
        SessionsBase::SetUp();
        if (::testing::Test::IsSkipped() || HasFatalFailure())
            return;
        // A mount namespace needs root (the tests run as root in scripts/isolated.sh).
        ServiceProcess::RunResult probe =
            ServiceProcess::Run({"--mount", "--propagation", "private", "/bin/true"}, env_->Root(), 20000,
                                "/usr/bin/unshare");
        if (probe.ExitCode() != 0)
            GTEST_SKIP() << "no mount namespace here (not root?): " << probe.Err;
        std::string why;
        ASSERT_TRUE(pcscd_.Start(env_->Path("pcscd"), maxClients_, &why)) << why;
        setenv("PCSCLITE_CSOCK_NAME", pcscd_.Socket().c_str(), 1);
        bool started = svc_.Start(port_, env_->Path("service.out"));
        unsetenv("PCSCLITE_CSOCK_NAME");
        ASSERT_TRUE(started) << svc_.Output();
        ASSERT_TRUE(svc_.WaitOutput("back-ends of CCID_PCSC", 20000)) << svc_.Output();
        // the start's own probe of pcscd has gone from pcscd's clients
        int n = -1;
        ASSERT_TRUE(WaitFor([&] { return (n = pcscd_.Clients()) == 0; }, 20000)) << n;
    }
    void TearDown() override
    {
        pcscd_.Stop();
        SessionsBase::TearDown();
    }

    PrivatePcscd pcscd_;
    int maxClients_ = 8;
};

// pcscd serves 8 clients: the 9th session's EstablishContext is answered with an error (not a
// success that leaves the session without readers for its life), one line on standard error
// says why and how to raise the limit, and a session gets its context again once another
// ended.
TEST_F(SessionsPcscdLimit, RefusedClientIsAnsweredAndSaidOnce)
{
    const std::string said = "QuonelCCID: pcscd refused a new client";
    std::vector<std::unique_ptr<FPCSCRawClient>> held;
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE("session " + std::to_string(i + 1));
        held.emplace_back(new FPCSCRawClient);
        ASSERT_TRUE(held.back()->Connect((uint16_t)port_));
        uint32_t err = 0;
        EXPECT_NE(0u, Establish(*held.back(), &err));
        ASSERT_EQ(0u, err);
        // a second establish of the same session is no new pcscd client
        EXPECT_NE(0u, Establish(*held.back(), &err));
        ASSERT_EQ(0u, err);
    }
    int n = -1;
    ASSERT_TRUE(WaitFor([&] { return (n = pcscd_.Clients()) == 8; }, 20000)) << n;
    EXPECT_EQ(std::string::npos, svc_.Output().find(said)) << svc_.Output();

    // The 9th and the 10th: refused by pcscd, answered with an error.
    for (int i = 0; i < 2; i++) {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        uint32_t err = 0;
        Establish(c, &err);
        EXPECT_NE(0u, err) << "session " << 9 + i << "\n" << svc_.Output() << "\npcscd:\n" << pcscd_.Log();
        EXPECT_NE(0xFFFFFFFFu, err) << "session " << 9 + i << " got no answer";
    }
    ASSERT_TRUE(svc_.WaitOutput(said, 20000)) << svc_.Output();
    std::string out = svc_.Output();
    size_t at = out.find(said);
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("--max-thread")) << line;
    EXPECT_NE(std::string::npos, line.find("pcscd.service")) << line;

    // One session ends: its pcscd client goes, and a new session is served again.
    held.front().reset();
    ASSERT_TRUE(WaitFor([&] { return (n = pcscd_.Clients()) == 7; }, 20000)) << n;
    FPCSCRawClient again;
    ASSERT_TRUE(again.Connect((uint16_t)port_));
    uint32_t err = 0;
    EXPECT_NE(0u, Establish(again, &err));
    EXPECT_EQ(0u, err);

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svc_.Output();
    out = svc_.Output();
    EXPECT_EQ(1u, CountOf(out, said)) << "said once, however many were refused:\n" << out;
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
}

// ---------------------------------------------------------------------------------------
// The test's own pcscd stopped (SIGSTOP) while clients keep trying, then going on again.

// What the process holds now: threads, descriptors and mappings of pcsc-lite (the service
// loads a copy of the library per session, from a memory file); -1 each when it cannot be
// read.
struct Holdings {
    int Threads = -1;
    int Descriptors = -1;
    int LibraryMappings = -1;
};

Holdings HoldingsOf(pid_t Pid)
{
    Holdings h;
    std::string proc = "/proc/" + std::to_string(Pid);
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            h.Threads = std::atoi(line.c_str() + 8);
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        h.Descriptors = 0;
        while (dirent *e = readdir(d))
            h.Descriptors += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    std::ifstream maps(proc + "/maps");
    if (maps) {
        h.LibraryMappings = 0;
        while (std::getline(maps, line))
            // (a copy is a memory file; the program makes no other)
            h.LibraryMappings += line.find("libpcsclite") != std::string::npos ||
                                         line.find("/memfd:") != std::string::npos
                                     ? 1
                                     : 0;
    }
    return h;
}

std::string Said(const Holdings &H)
{
    return std::to_string(H.Threads) + " threads, " + std::to_string(H.Descriptors) + " descriptors, " +
           std::to_string(H.LibraryMappings) + " mappings of pcsc-lite";
}

class SessionsStoppedPcscd : public SessionsPcscdLimit {
protected:
    SessionsStoppedPcscd() { maxClients_ = 100; }
    void TearDown() override
    {
        // never leave it stopped, whatever the test did
        if (pcscd_.Pid() > 0)
            kill(pcscd_.Pid(), SIGCONT);
        SessionsPcscdLimit::TearDown();
    }
};

// pcscd stopped, 20 clients that each try a new session's EstablishContext again and again
// for 60 s: each is answered with an error, and the service does not grow with the tries (one
// EstablishContext waits on pcscd at a time, the others are answered at once); 10 s after
// pcscd goes on, the service holds what it held before (no thread, descriptor or library
// copy of the tries is left), and a new session is served.
TEST_F(SessionsStoppedPcscd, TriesWhilePcscdIsStoppedLeaveNothingBehind)
{
    // one session first, so that what the first use of the program makes counts as its start
    {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        uint32_t err = 0;
        EXPECT_NE(0u, Establish(c, &err));
        ASSERT_EQ(0u, err);
    }
    const pid_t pid = svc_.Pid();
    int n = -1;
    ASSERT_TRUE(WaitFor([&] { return (n = pcscd_.Clients()) == 0; }, 20000)) << n;
    Holdings start;
    ASSERT_TRUE(WaitFor(
        [&] {
            Holdings before = start;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            start = HoldingsOf(pid);
            // settled: the same twice in a row
            return start.Threads == before.Threads && start.Descriptors == before.Descriptors &&
                   start.LibraryMappings == before.LibraryMappings;
        },
        20000));
    ASSERT_GT(start.Threads, 0);

    ASSERT_EQ(0, kill(pcscd_.Pid(), SIGSTOP));
    const int kClients = 20;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<int> tries{0}, unanswered{0}, succeeded{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                FPCSCRawClient c;
                if (!c.Connect((uint16_t)port_)) {
                    unanswered++;
                    continue;
                }
                auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 30000);
                tries++;
                if (!a.ok)
                    unanswered++;
                else if (a.InfoErro == 0)
                    succeeded++;
                c.Close();
                // a client that retries paces itself a little
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    Holdings most = start;
    while (!done.load()) {
        Holdings now = HoldingsOf(pid);
        most.Threads = std::max(most.Threads, now.Threads);
        most.Descriptors = std::max(most.Descriptors, now.Descriptors);
        most.LibraryMappings = std::max(most.LibraryMappings, now.LibraryMappings);
        if (std::chrono::steady_clock::now() >= until)
            done = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread &t : clients)
        t.join();
    RecordProperty("tries", tries.load());
    RecordProperty("start", Said(start));
    RecordProperty("most_while_stopped", Said(most));
    EXPECT_GE(tries.load(), kClients);
    EXPECT_EQ(0, unanswered.load()) << "every try is answered";
    EXPECT_EQ(0, succeeded.load()) << "pcscd is stopped";
    EXPECT_LT(most.Threads, 60) << "at the start: " << Said(start) << "; at most while stopped: " << Said(most);

    ASSERT_EQ(0, kill(pcscd_.Pid(), SIGCONT));
    Holdings after;
    bool back = WaitFor(
        [&] {
            after = HoldingsOf(pid);
            if (after.Threads <= start.Threads + 5 && after.Descriptors <= start.Descriptors + 5 &&
                after.LibraryMappings <= start.LibraryMappings + 5)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        },
        10000);
    RecordProperty("after", Said(after));
    std::printf("%d tries; at the start: %s; at most while stopped: %s; after: %s\n", tries.load(),
                Said(start).c_str(), Said(most).c_str(), Said(after).c_str());
    EXPECT_TRUE(back) << "10 s after pcscd went on: " << Said(after) << "; at the start: " << Said(start)
                      << "; at most while stopped: " << Said(most);

    // The one call that waited on the stopped pcscd ends once pcscd has taken it up again, which
    // a busy machine may leave for after the figures above settled (they allow for that call):
    // until then a new session is answered SCARD_E_TIMEOUT at once, so the new session is
    // tried again until it is served.
    uint32_t err = 0;
    bool served = WaitFor(
        [&] {
            FPCSCRawClient again;
            if (!again.Connect((uint16_t)port_))
                return false;
            bool ok = Establish(again, &err) != 0 && err == 0;
            again.Close();
            if (!ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return ok;
        },
        30000);
    EXPECT_TRUE(served) << "last answer " << err << "\n" << svc_.Output();

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
}

}  // namespace

namespace {

// A pcscd that takes no new client: its socket listens and nothing accepts, as with a pcscd
// that has run out of descriptors (pcsc-lite's connection waits in the backlog for an answer
// that never comes).
class SessionsSilentPcscd : public SessionsBase {
protected:
    void SetUp() override
    {
        SessionsBase::SetUp();
        if (HasFatalFailure())
            return;
        std::string path = env_->Path("silent.comm");
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ASSERT_TRUE(fd_ >= 0 && bind(fd_, (sockaddr *)&sa, sizeof sa) == 0 && listen(fd_, 64) == 0);
        setenv("PCSCLITE_CSOCK_NAME", path.c_str(), 1);
        bool started = svc_.Start(port_, env_->Path("service.out"), 20000);
        unsetenv("PCSCLITE_CSOCK_NAME");
        ASSERT_TRUE(started) << svc_.Output();
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        SessionsBase::TearDown();
    }
    int fd_ = -1;
};

// Each session's EstablishContext is answered with an error once the service's wait for
// pcscd ran out, not left without an answer for ever, and standard error says so once, with
// the drop-in that gives pcscd room.
TEST_F(SessionsSilentPcscd, UnansweredPcscdGivesAnErrorAndIsSaidOnce)
{
    const std::string said = "QuonelCCID: pcscd did not answer a new client within 10 s";
    for (int i = 0; i < 2; i++) {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 60000);
        ASSERT_TRUE(a.ok) << "session " << i + 1 << " got no answer\n" << svc_.Output();
        EXPECT_NE(0u, a.InfoErro) << "session " << i + 1;
    }
    ASSERT_TRUE(svc_.WaitOutput(said, 30000)) << svc_.Output();
    std::string out = svc_.Output();
    size_t at = out.find(said);
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("LimitNOFILE=")) << line;

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << svc_.Output();
    out = svc_.Output();
    EXPECT_EQ(1u, CountOf(out, said)) << out;
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// A client that shuts down its sending side once its requests are out (as ncat does at the
// end of its input) still reads: every call it sent is answered, then its session ends; on
// the service itself and on a service B whose CCID_PCSC names it as a remote service. The
// card in slot 1 takes its time over a SELECT (kCardWorkMs, three looks of the watch on
// departing clients), so that the watch looks at the session while the call runs.

const int kCardWorkMs = 1500;

class SessionsHalfClosed : public SessionsBase {
protected:
    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        SessionsBase::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(pc_.Loaded());
        ASSERT_TRUE(pc_.WaitCard(1, false)) << "slot 1 must be empty before the test";
        card_.SetHandler([](const VpcdCard::Bytes &apdu) {
            if (apdu.size() >= 2 && apdu[1] == 0xA4)
                std::this_thread::sleep_for(std::chrono::milliseconds(kCardWorkMs));  // the card's own pace
            return VpcdCard::DefaultAnswer(apdu);
        });
        ASSERT_TRUE(pc_.InsertCard(card_, 1));
        inserted_ = true;
        ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
        // B, in a root of its own
        const std::string remote = "{\"VarnoComunica\":[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"PortNumber\":" +
                                   std::to_string(port_) + ",\"TypeConexao\":1}]}";
        ASSERT_TRUE(env_->WriteFile("b/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg",
                                    "\"CCID_PCSC\"=" + ServiceProcess::Quoted(remote) + "\n\"CCID_Server\"=" +
                                        ServiceProcess::Quoted(ServiceProcess::ServerJSON(portB_.Port())) + "\n"));
        setenv("VARNO_ROOT", env_->Path("b").c_str(), 1);
        bool started = b_.Start(portB_.Port(), env_->Path("b.out"), 30000);
        setenv("VARNO_ROOT", env_->Root().c_str(), 1);
        ASSERT_TRUE(started) << b_.Output();
    }
    void TearDown() override
    {
        card_.Stop();
        if (inserted_)
            pc_.WaitCard(1, false);
        SessionsBase::TearDown();
    }
    PcscFixture::Direct pc_;
    VpcdCard card_;
    bool inserted_ = false;
    ServiceProcess::ReservedPort portB_;
    ServiceProcess::Service b_;
};

TEST_F(SessionsHalfClosed, CallsSentBeforeTheShutdownAreAnswered)
{
    struct Case {
        const char *Name;
        bool QueueAnother;   // a second call waits behind the Transmit
        bool ThroughB;       // the card reached through B, a service that names this one
    };
    const Case cases[] = {{"a Transmit", false, false},
                          {"a Transmit and a call queued behind it", true, false},
                          {"a Transmit through B", false, true},
                          {"a Transmit and a call queued behind it, through B", true, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.Name);
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)(k.ThroughB ? portB_.Port() : port_)));
        uint32_t err = 0;
        uint32_t ctx = Establish(c, &err);
        ASSERT_EQ(0u, err);
        std::vector<std::string> names = List(c, ctx, &err);
        ASSERT_EQ(0u, err);
        std::string reader = PresentedReader(names, PcscFixture::ReaderName(1), k.ThroughB ? 2 : 1);
        ASSERT_FALSE(reader.empty()) << ::testing::PrintToString(names);
        Bytes req;
        FPCSC_BuildReqConnect(req, ctx, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, reader.c_str());
        auto a = c.Call(FPCSC_SCardConnect, req);
        ASSERT_TRUE(a.ok && a.InfoErro == 0) << a.InfoErro;
        uint32_t hCard = 0, proto = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto));

        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        req.clear();
        FPCSC_BuildReqTransmit(req, hCard, {proto, 8}, select, sizeof select, {proto, 8}, 258);
        ASSERT_TRUE(c.Send(FPCSC_SCardTransmit, req));
        if (k.QueueAnother) {
            ASSERT_TRUE(c.Send(FPCSC_SCardIsValidContext, U32s({ctx})));
        }
        ASSERT_EQ(0, shutdown(c.Fd(), SHUT_WR));

        a = c.Read(30000);
        ASSERT_TRUE(a.ok) << "no answer\n" << svc_.Output() << b_.Output();
        EXPECT_EQ(FPCSC_SCardTransmit, a.Comando);
        EXPECT_EQ(0u, a.InfoErro);
        EXPECT_EQ(14u, a.Data.size()) << "receive header, length and 90 00";
        if (k.QueueAnother) {
            a = c.Read(30000);
            ASSERT_TRUE(a.ok) << "no answer to the queued call\n" << svc_.Output();
            EXPECT_EQ(FPCSC_SCardIsValidContext, a.Comando);
            EXPECT_EQ(0u, a.InfoErro);
        }
        EXPECT_TRUE(c.WaitClosed(20000)) << "the session ends after its answers";
    }
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(b_.Stop(SIGTERM, 20000, &status, &ms)) << b_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << b_.Output();
    EXPECT_EQ(std::string::npos, b_.Output().find("Sanitizer")) << b_.Output();
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The test's own pcscd hangs: it dies and a process that takes connections but never answers
// holds its socket, or it is stopped (SIGSTOP) and a new pcscd takes its place.

class SessionsHungPcscd : public SessionsPcscdLimit {
protected:
    SessionsHungPcscd() { maxClients_ = 100; }
    void TearDown() override
    {
        if (silent_ >= 0)
            close(silent_);
        SessionsPcscdLimit::TearDown();
    }
    // Puts a socket that takes connections and never answers where pcscd's was.
    bool Silence()
    {
        std::string path = pcscd_.Socket();
        unlink(path.c_str());
        silent_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        return silent_ >= 0 && bind(silent_, (sockaddr *)&sa, sizeof sa) == 0 && listen(silent_, 64) == 0;
    }
    // Starts Fresh in the place of the stopped pcscd (its socket removed, the stopped one
    // left running with the calls it holds).
    bool ReplaceStopped(PrivatePcscd *Fresh, std::string *Why)
    {
        std::string folder = pcscd_.Socket().substr(0, pcscd_.Socket().rfind('/'));
        if (unlink(pcscd_.Socket().c_str()) != 0) {
            *Why = "cannot remove the stopped pcscd's socket";
            return false;
        }
        unlink((folder + "/pcscd.pid").c_str());   // names the stopped one, still running
        return Fresh->Start(folder, 100, Why);
    }
    static Bytes ListRequest(uint32_t ctx)
    {
        Bytes req;
        FPCSC_BuildReqListReaders(req, ctx, 0, nullptr);
        return req;
    }
    void ExpectStops()
    {
        int status = 0;
        long ms = 0;
        ASSERT_TRUE(svc_.Stop(SIGTERM, 10000, &status, &ms)) << "SIGTERM did not end the service within 10 s\n"
                                                             << svc_.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << svc_.Output();
        EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
    }
    int silent_ = -1;
};

// pcscd dies and a silent process takes its socket; the session's next listing is answered
// once the service's wait for pcscd ran out; its client then leaves in the middle of one
// more call. Nothing of the service is held by the call given up: a new client is answered
// (an error, pcscd being silent) and SIGTERM ends the service.
TEST_F(SessionsHungPcscd, ASilentPcscdAndAClientLeavingMidCallHoldNothingUp)
{
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t err = 0;
    uint32_t ctx = Establish(c, &err);
    ASSERT_EQ(0u, err);
    auto a = c.Call(FPCSC_SCardListReaders, ListRequest(ctx));
    ASSERT_TRUE(a.ok);

    pcscd_.Kill();
    ASSERT_TRUE(Silence());
    a = c.Call(FPCSC_SCardListReaders, ListRequest(ctx), 60000);
    ASSERT_TRUE(a.ok) << "the listing after pcscd died got no answer\n" << svc_.Output();
    EXPECT_NE(0u, a.InfoErro);
    ASSERT_TRUE(c.Send(FPCSC_SCardListReaders, ListRequest(ctx)));
    c.Close();

    // new clients, one after another while the watch on departing clients looks at the one
    // that left (twice a second): each is answered
    const auto left = std::chrono::steady_clock::now();
    int n = 0;
    while (std::chrono::steady_clock::now() - left < std::chrono::seconds(3)) {
        FPCSCRawClient d;
        ASSERT_TRUE(d.Connect((uint16_t)port_));
        a = d.Call(FPCSC_SCardEstablishContext, U32s({2}), 20000);
        ASSERT_TRUE(a.ok) << "new client " << ++n << " got no answer within 20 s\n" << svc_.Output();
    }
    ExpectStops();
}

// pcscd stopped until an EstablishContext of the service ran out of time (the next one is
// answered at once), then its socket removed and a new pcscd started in its place, while the
// stopped one still holds the call: new sessions are served by the new pcscd at once.
TEST_F(SessionsHungPcscd, ANewPcscdInPlaceOfAStoppedOneServesNewSessions)
{
    ASSERT_EQ(0, kill(pcscd_.Pid(), SIGSTOP));
    for (int i = 0; i < 2; i++) {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 60000);
        ASSERT_TRUE(a.ok) << "session " << i + 1 << " got no answer\n" << svc_.Output();
        EXPECT_NE(0u, a.InfoErro) << "session " << i + 1 << ": pcscd is stopped";
    }

    PrivatePcscd fresh;
    std::string why;
    ASSERT_TRUE(ReplaceStopped(&fresh, &why)) << why;

    const int kSessions = 5;
    std::vector<std::unique_ptr<FPCSCRawClient>> clients;
    for (int i = 0; i < kSessions; i++) {
        clients.emplace_back(new FPCSCRawClient);
        ASSERT_TRUE(clients.back()->Connect((uint16_t)port_));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<uint32_t> words(kSessions, 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; i++)
        threads.emplace_back([&, i] {
            auto a = clients[i]->Call(FPCSC_SCardEstablishContext, U32s({2}), 5000);
            if (a.ok)
                words[i] = a.InfoErro;
        });
    for (std::thread &t : threads)
        t.join();
    const long took = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                          .count();
    RecordProperty("establish_ms", (int)took);
    for (int i = 0; i < kSessions; i++)
        EXPECT_EQ(0u, words[i]) << "session " << i + 1 << " (0xFFFFFFFF: no answer within 5 s)\n" << svc_.Output();
    EXPECT_LT(took, 5000);
    clients.clear();
    pcscd_.Kill();   // the stopped one
    ExpectStops();
}

// pcscd stopped; while a session's EstablishContext waits on it, a new pcscd takes its socket
// (the stopped one still holds the call). Once that call is given up, new sessions are served
// by the new pcscd within 5 s: the pcscd that hangs is the one the call went to, not the one
// at the socket when the call was given up.
TEST_F(SessionsHungPcscd, ANewPcscdInPlaceBeforeTheGiveUpServesNewSessions)
{
    const pid_t pid = svc_.Pid();
    const int before = CountUnixSockets(pid, "03");
    ASSERT_GE(before, 0);
    ASSERT_EQ(0, kill(pcscd_.Pid(), SIGSTOP));
    FPCSCRawClient first;
    ASSERT_TRUE(first.Connect((uint16_t)port_));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.Send(FPCSC_SCardEstablishContext, U32s({2})));
    // the call went to the stopped pcscd: its connection waits in that socket's backlog
    int n = -1;
    ASSERT_TRUE(WaitFor([&] { return (n = CountUnixSockets(pid, "03")) > before; }, 5000)) << n << " " << before;

    PrivatePcscd fresh;
    std::string why;
    ASSERT_TRUE(ReplaceStopped(&fresh, &why)) << why;
    const long freshMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - t0).count();
    if (freshMs >= 9000)
        GTEST_SKIP() << "the new pcscd came up " << freshMs << " ms after the call: too late to show anything";
    pollfd answered{first.Fd(), POLLIN, 0};
    if (poll(&answered, 1, 0) > 0)
        GTEST_SKIP() << "the call was answered before the new pcscd came up: it never waited on the stopped one";

    auto a = first.Read(60000);
    ASSERT_TRUE(a.ok) << "the call on the stopped pcscd got no answer\n" << svc_.Output();
    EXPECT_NE(0u, a.InfoErro) << "pcscd is stopped";
    const auto gaveUp = std::chrono::steady_clock::now();
    uint32_t word = 0xFFFFFFFFu;
    int tries = 0;
    bool served = WaitFor(
        [&] {
            FPCSCRawClient c;
            if (!c.Connect((uint16_t)port_))
                return false;
            tries++;
            auto r = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 5000);
            word = r.ok ? r.InfoErro : 0xFFFFFFFFu;
            return r.ok && r.InfoErro == 0;
        },
        5000);
    const long servedMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - gaveUp).count();
    RecordProperty("served_ms_after_give_up", (int)servedMs);
    EXPECT_TRUE(served) << "new sessions, " << tries << " tries, the last answered " << word << "\n" << svc_.Output();
    pcscd_.Kill();   // the stopped one
    ExpectStops();
}

namespace {

// What pcsc-lite meets when pcscd is restarted under a new client: the connection it opened
// is closed, and by then another pcscd's socket is at the path. Each connection is answered
// so (the socket that took it is replaced by a new one, which does the same), until Silence:
// from then on the socket at the path takes connections and answers none.
class RestartingPcscd {
public:
    explicit RestartingPcscd(const std::string &Path) : path_(Path)
    {
        fds_.push_back(Listen());
        thread_ = std::thread([this] { Loop(); });
    }
    ~RestartingPcscd()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    bool Listening() const { return fds_.front() >= 0; }
    void Silence() { silent_ = true; }
    int Answered() const { return answered_; }

private:
    int Listen()
    {
        unlink(path_.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
        if (fd >= 0 && (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0)) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    void Loop()
    {
        while (!stop_) {
            int fd = fds_.back();
            pollfd p{fd, POLLIN, 0};
            if (silent_ || fd < 0 || poll(&p, 1, 50) <= 0 || silent_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            fds_.push_back(Listen());   // the new pcscd is in place...
            close(c);                   // ...when the old one's connection ends
            answered_++;
        }
    }
    std::string path_;
    std::vector<int> fds_;   // the thread's until it ends
    std::thread thread_;
    std::atomic<bool> stop_{false}, silent_{false};
    std::atomic<int> answered_{0};
};

}  // namespace

// pcscd restarted under new clients: the new connection pcsc-lite opened is closed while a
// new pcscd takes connections at the socket. That is no client limit of pcscd's, and the
// service does not say so on standard error. (Its line for a pcscd that answers no new
// client comes after the check of refused clients, so once it shows, a refusal would have
// shown before it.)
TEST_F(SessionsBase, APcscdRestartedUnderANewClientIsNoClientLimit)
{
    const std::string path = env_->Path("restarting.comm");
    RestartingPcscd pcscd(path);
    ASSERT_TRUE(pcscd.Listening());
    setenv("PCSCLITE_CSOCK_NAME", path.c_str(), 1);
    bool started = svc_.Start(port_, env_->Path("service.out"), 20000);
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_TRUE(started) << svc_.Output();
    for (int i = 0; i < 2; i++) {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 30000);
        ASSERT_TRUE(a.ok) << "session " << i + 1 << " got no answer\n" << svc_.Output();
    }
    EXPECT_GE(pcscd.Answered(), 2);
    pcscd.Silence();
    {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect((uint16_t)port_));
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 60000);
        ASSERT_TRUE(a.ok) << "the session on the silent socket got no answer\n" << svc_.Output();
    }
    ASSERT_TRUE(svc_.WaitOutput("QuonelCCID: pcscd did not answer a new client", 30000)) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("pcscd refused a new client")) << svc_.Output();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
}

}  // namespace
