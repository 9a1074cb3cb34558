// The scripts of scripts/ as a user meets them: each answers -h and --help with its usage
// and does nothing else, run.sh finds a pcscd that listens on its socket (a running one,
// or systemd's socket activation) instead of starting a second one, and the PC/SC test
// fixture knows its own pcscd and brings the fixture back after a test that broke it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "VarnoTestEnv.h"

namespace {

const std::string kScripts = std::string(VARNO_TEST_SOURCE_DIR) + "/scripts";

// Runs Command with exactly the environment Env, in Folder; its wait status and streams. A
// command that outlives TimeoutMs is killed.
ServiceProcess::RunResult RunWith(const std::vector<std::string> &Command, const std::vector<std::string> &Env,
                                  const std::string &Folder, int TimeoutMs = 30000)
{
    ServiceProcess::RunResult r;
    std::string outPath = Folder + "/cmd.out", errPath = Folder + "/cmd.err";
    std::vector<std::string> cmd = Command, env = Env;
    std::vector<char *> argv, envp;
    for (std::string &a : cmd)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // the command runs in Folder: a script that wrote anything relative would write there
    posix_spawn_file_actions_addchdir_np(&fa, Folder.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return r;
    ServiceProcess::WaitExit(pid, TimeoutMs, &r.Status);
    r.Out = ServiceProcess::ReadWhole(outPath);
    r.Err = ServiceProcess::ReadWhole(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return r;
}

std::vector<std::string> Scripts()
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(kScripts.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".sh") == 0)
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first line of Text that holds Part ("" when none does).
std::string LineWith(const std::string &Text, const std::string &Part)
{
    size_t at = Text.find(Part);
    if (at == std::string::npos)
        return "";
    size_t begin = Text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return Text.substr(begin, Text.find('\n', at) - begin);
}

// The interpreter the script's first line names ("#!/usr/bin/env bash" is bash).
std::string Interpreter(const std::string &Script)
{
    std::ifstream f(Script);
    std::string line;
    std::getline(f, line);
    return line.find("bash") != std::string::npos ? "/bin/bash" : "/bin/sh";
}

std::vector<std::string> Listing(const std::string &Folder)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(Folder.c_str())) {
        while (dirent *e = ::readdir(d))
            names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// With no program on PATH, anything a script did beyond printing its usage would fail and
// say so on standard error.
TEST(Scripts, EachAnswersHelpWithItsUsageAndDoesNothingElse)
{
    VarnoTestEnv env;
    std::string empty = env.Path("no-programs");
    ASSERT_EQ(0, ::mkdir(empty.c_str(), 0755));
    std::vector<std::string> scripts = Scripts();
    ASSERT_GE(scripts.size(), 7u) << kScripts;
    std::vector<std::string> before = Listing(env.Root());
    for (const std::string &name : scripts) {
        std::string path = kScripts + "/" + name;
        for (const char *opt : {"-h", "--help"}) {
            ServiceProcess::RunResult r =
                RunWith({Interpreter(path), path, opt}, {"PATH=" + empty, "HOME=" + env.Root()}, env.Root());
            EXPECT_EQ(0, r.ExitCode()) << name << " " << opt << "\n" << r.Err;
            EXPECT_EQ(0u, r.Out.find("Usage: scripts/" + name)) << name << " " << opt << "\n" << r.Out;
            EXPECT_NE(std::string::npos, r.Out.find("-h, --help")) << name << " " << opt << "\n" << r.Out;
            EXPECT_EQ("", r.Err) << name << " " << opt;
        }
    }
    EXPECT_EQ(before, Listing(env.Root()));
}

// An argument a script does not know is refused at once, before it installs, builds or
// starts anything: exit code 2, a line naming it and the usage on standard error. With no
// program on PATH, anything done before would fail and say so on standard error.
TEST(Scripts, EachRefusesAnUnknownArgumentWithItsUsageAndDoesNothingElse)
{
    VarnoTestEnv env;
    std::string empty = env.Path("no-programs");
    ASSERT_EQ(0, ::mkdir(empty.c_str(), 0755));
    struct Case {
        const char *Script;
        std::vector<std::string> Args;
        std::string Said;  // what precedes the usage
    };
    const Case cases[] = {
        {"run.sh", {"--bogus"}, "run.sh: unknown option \"--bogus\"\n\n"},
        {"run.sh", {"bogus", "--"}, "run.sh: unknown option \"bogus\"\n\n"},
        // an option that takes nothing more, followed by anything: not one argument is left unchecked
        {"run.sh", {"--pcscd-status", "--bogus"}, "run.sh: unexpected argument \"--bogus\" after --pcscd-status\n\n"},
        {"run.sh", {"--help", "--pcscd-status"}, "run.sh: unexpected argument \"--pcscd-status\" after --help\n\n"},
        {"run.sh", {"", "--"}, "run.sh: unknown option \"\"\n\n"},
        {"test.sh", {"--bogus"}, "test.sh: unknown option \"--bogus\"\n\n"},
        {"test.sh", {"-h", "x"}, "test.sh: unexpected argument \"x\" after -h\n\n"},
        {"setup.sh", {"--bogus"}, "setup.sh: unknown option \"--bogus\"\n\n"},
        {"setup.sh", {"--run", "--bogus"}, "setup.sh: unexpected argument \"--bogus\" after --run\n\n"},
        {"setup.sh", {"--no-tree", "--run"}, "setup.sh: unexpected argument \"--run\" after --no-tree\n\n"},
        {"bench.sh", {"--bogus"}, "bench.sh: \"--bogus\" is not a number of transmits, rounds, waiting sessions or "
                                  "seconds (a whole number from 1, written without a leading 0)\n\n"},
        {"bench.sh", {"10", "2", "100", "x"}, "bench.sh: \"x\" is not a number of transmits, rounds, waiting "
                                              "sessions or seconds (a whole number from 1, written without a leading "
                                              "0)\n\n"},
        {"bench.sh", {"10", "0"}, "bench.sh: \"0\" is not a number of transmits, rounds, waiting sessions or "
                                  "seconds (a whole number from 1, written without a leading 0)\n\n"},
        {"bench.sh", {"10", "08"}, "bench.sh: \"08\" is not a number of transmits, rounds, waiting sessions or "
                                   "seconds (a whole number from 1, written without a leading 0)\n\n"},
        {"bench.sh", {"10", "2", "100", "5", "1"},
         "bench.sh: at most four numbers, TRANSMITS, ROUNDS, WAITING and SECONDS\n\n"},
        {"bench.sh", {"--help", "5"}, "bench.sh: unexpected argument \"5\" after --help\n\n"},
        {"pcsc-fixture.sh", {"bogus"}, "pcsc-fixture.sh: unknown command \"bogus\"\n\n"},
        {"pcsc-fixture.sh", {}, ""},
        {"pcsc-fixture.sh", {"status", "--bogus"}, "pcsc-fixture.sh: unexpected argument \"--bogus\" after status\n\n"},
        {"pcsc-fixture.sh", {"stop", "now"}, "pcsc-fixture.sh: unexpected argument \"now\" after stop\n\n"},
        {"pcsc-fixture.sh", {"card", "2", "on"}, "pcsc-fixture.sh: card takes a slot, 0 or 1, then on or off (card 1 "
                                                  "on)\n\n"},
        {"pcsc-fixture.sh", {"card", "1"}, "pcsc-fixture.sh: card takes a slot, 0 or 1, then on or off (card 1 on)\n\n"},
        {"pcsc-fixture.sh", {"card", "1", "on", "x"},
         "pcsc-fixture.sh: unexpected argument \"x\" after card 1 on\n\n"},
        {"isolated.sh", {}, "isolated.sh: no command\n\n"},
        {"isolated.sh", {"--help", "ls"}, "isolated.sh: unexpected argument \"ls\" after --help\n\n"},
        {"umockdev-test.sh", {}, "umockdev-test.sh: no program\n\n"},
        {"umockdev-test.sh", {"-h", "prog"}, "umockdev-test.sh: unexpected argument \"prog\" after -h\n\n"},
    };
    std::vector<std::string> before = Listing(env.Root());
    for (const Case &c : cases) {
        std::string path = kScripts + "/" + c.Script;
        std::vector<std::string> cmd = {Interpreter(path), path};
        cmd.insert(cmd.end(), c.Args.begin(), c.Args.end());
        std::string title = c.Script;
        for (const std::string &a : c.Args)
            title += " '" + a + "'";
        ServiceProcess::RunResult r = RunWith(cmd, {"PATH=" + empty, "HOME=" + env.Root()}, env.Root());
        EXPECT_EQ(2, r.ExitCode()) << title << "\n" << r.Err;
        EXPECT_EQ("", r.Out) << title;
        EXPECT_EQ(0u, r.Err.find(c.Said + "Usage: scripts/" + c.Script)) << title << "\n" << r.Err;
        EXPECT_NE(std::string::npos, r.Err.find("-h, --help")) << title << "\n" << r.Err;
    }
    EXPECT_EQ(before, Listing(env.Root()));
    // the fixture's first usage line names every command
    ServiceProcess::RunResult r = RunWith({"/bin/bash", kScripts + "/pcsc-fixture.sh", "--help"},
                                          {"PATH=" + empty, "HOME=" + env.Root()}, env.Root());
    EXPECT_EQ(0u, r.Out.find("Usage: scripts/pcsc-fixture.sh start|stop|status|card SLOT on|off|restart-pcscd|restore\n"))
        << r.Out;
}

// What each usage offers gets past the check of the arguments: with no program on PATH the
// script then stops at the first program it runs (exit 127), never at its arguments (exit
// 2 with the usage).
TEST(Scripts, EachTakesWhatItsUsageOffers)
{
    VarnoTestEnv env;
    std::string empty = env.Path("no-programs");
    ASSERT_EQ(0, ::mkdir(empty.c_str(), 0755));
    struct Case {
        const char *Script;
        std::vector<std::string> Args;
    };
    const Case cases[] = {
        {"bench.sh", {"10", "2", "100", "5"}},
        {"bench.sh", {"10"}},
        {"run.sh", {"--", "--bogus", "x"}},
        {"setup.sh", {"--run"}},
        {"setup.sh", {"--no-tree"}},
        {"pcsc-fixture.sh", {"status"}},
        {"pcsc-fixture.sh", {"card", "1", "off"}},
        {"isolated.sh", {"prog", "--bogus"}},
        {"umockdev-test.sh", {"prog", "--bogus"}},
    };
    for (const Case &c : cases) {
        std::string path = kScripts + "/" + c.Script;
        std::vector<std::string> cmd = {Interpreter(path), path};
        cmd.insert(cmd.end(), c.Args.begin(), c.Args.end());
        std::string title = c.Script;
        for (const std::string &a : c.Args)
            title += " '" + a + "'";
        ServiceProcess::RunResult r =
            RunWith(cmd, {"PATH=" + empty, "HOME=" + env.Root(), "VARNO_PCSC_FIXTURE_DIR=" + env.Path("fixture")},
                    env.Root());
        EXPECT_EQ(127, r.ExitCode()) << title << "\n" << r.Err;
        EXPECT_EQ(std::string::npos, r.Err.find("Usage:")) << title << "\n" << r.Err;
    }
}

// A unix socket that listens at Path until the object goes, as pcscd's socket does (held by
// pcscd itself, or by systemd for socket activation).
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string &Path, bool Listen) : path_(Path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", Path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, (sockaddr *)&sa, sizeof sa) == 0 && (!Listen || ::listen(fd_, 4) == 0);
    }
    ~ListeningSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Ok() const { return ok_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// pcsc-lite's socket (PCSCLITE_CSOCK_NAME moves it) decides, not a pcscd process: a socket
// that listens is used; a socket file nobody listens on (a pcscd that died) is not.
TEST(Scripts, RunShUsesAPcscdSocketThatListens)
{
    VarnoTestEnv env;
    std::string sock = env.Path("pcscd.comm");
    std::string path = kScripts + "/run.sh";
    std::vector<std::string> base = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + env.Root(),
                                     "PCSCLITE_CSOCK_NAME=" + sock};
    {
        ListeningSocket s(sock, true);
        ASSERT_TRUE(s.Ok());
        ServiceProcess::RunResult r = RunWith({"/bin/bash", path, "--pcscd-status"}, base, env.Root());
        EXPECT_EQ(0, r.ExitCode()) << r.Err;
        EXPECT_EQ("run.sh: pcscd answers at " + sock + " (a running pcscd, or socket activation): using it\n", r.Out);
    }
    {
        ListeningSocket s(sock, false);
        ASSERT_TRUE(s.Ok());
        ServiceProcess::RunResult r = RunWith({"/bin/bash", path, "--pcscd-status"}, base, env.Root());
        EXPECT_EQ(0, r.ExitCode()) << r.Err;
        EXPECT_EQ("run.sh: no pcscd and no pcscd socket at " + sock + ": run.sh starts pcscd\n", r.Out);
    }
}

// The PC/SC test fixture in a network and mount namespace of its own (its own loopback for
// vpcd's ports, its own /run/pcscd), beside another pcscd that runs in the same PID
// namespace but listens in a mount namespace of its own, as another test's or a container's
// does. Its pid file is left behind naming that pcscd, as one from an earlier run whose
// process id was given again. The fixture starts a pcscd of its own and never stops the
// other one; after its pcscd was killed and a card left in slot 1, restore brings back what
// start gave.
TEST(Scripts, PcscFixtureKnowsItsOwnPcscdAndRestoresTheFixture)
{
    ASSERT_EQ(0u, ::geteuid()) << "needs root (namespaces, pcscd)";
    VarnoTestEnv env;
    std::string state = env.Path("fixture");
    const char *steps = R"(set -u
ip link set lo up
# a /run/pcscd of this namespace only (a tmpfs over /run where the folder is missing)
if [ -d /run/pcscd ]; then mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
else mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/pcscd; fi || { echo "no private /run/pcscd"; exit 3; }
fixture=$1
unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run/pcscd &&
  mount -t tmpfs -o mode=0755 tmpfs /etc/reader.conf.d && exec /usr/sbin/pcscd --foreground' \
  </dev/null >/dev/null 2>&1 &
other=$!
mkdir -p "$VARNO_PCSC_FIXTURE_DIR"
echo "$other" >"$VARNO_PCSC_FIXTURE_DIR/pcscd.pid"
echo "other $other"
"$fixture" start || echo "start failed"
echo "== after start"
"$fixture" status
"$fixture" card 1 on || echo "card failed"
read -r ours rest <"$VARNO_PCSC_FIXTURE_DIR/pcscd.pid"
kill -9 "$ours"
"$fixture" restore || echo "restore failed"
echo "== after restore"
"$fixture" status
echo "== after stop"
"$fixture" stop
kill -0 "$other" 2>/dev/null && echo "other still runs"
kill "$other"
)";
    ServiceProcess::RunResult r =
        RunWith({"/usr/bin/unshare", "--mount", "--net", "/bin/bash", "-c", steps, "steps", kScripts + "/pcsc-fixture.sh"},
                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + env.Root(), "VARNO_PCSC_FIXTURE_DIR=" + state},
                env.Root(), 240000);
    ASSERT_TRUE(WIFEXITED(r.Status)) << r.Out << r.Err;
    std::string other = LineWith(r.Out, "other ");
    ASSERT_FALSE(other.empty()) << r.Out << r.Err;
    std::string otherPid = other.substr(6);
    EXPECT_EQ(std::string::npos, r.Out.find("failed")) << r.Out << r.Err;
    // both times: a pcscd of the fixture's own, the card in slot 0, slot 1 empty
    size_t afterStart = r.Out.find("== after start"), afterRestore = r.Out.find("== after restore"),
           afterStop = r.Out.find("== after stop");
    ASSERT_TRUE(afterStart < afterRestore && afterRestore < afterStop && afterStop != std::string::npos) << r.Out;
    for (const std::string &status : {r.Out.substr(afterStart, afterRestore - afterStart),
                                      r.Out.substr(afterRestore, afterStop - afterRestore)}) {
        std::string started = LineWith(status, "pcscd: started by the fixture (pid ");
        EXPECT_NE("", started) << r.Out << r.Err;
        EXPECT_EQ(std::string::npos, started.find("(pid " + otherPid + ")")) << r.Out;
        EXPECT_NE("", LineWith(status, "pcscd: answers")) << r.Out;
        EXPECT_NE("", LineWith(status, "slot 0: card present")) << r.Out;
        EXPECT_NE("", LineWith(status, "slot 1: no card")) << r.Out;
    }
    EXPECT_NE("", LineWith(r.Out, "other still runs")) << r.Out << r.Err;
}

}  // namespace
