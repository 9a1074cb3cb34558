// The installed unit under a live systemd: a Debian container (the tree that scripts/setup.sh
// makes with debootstrap, under build/systemd-tree) booted with systemd-nspawn on a network
// of its own. Inside it the release program is installed from a checkout under /root, as the
// README says, started with systemctl, reached by a client of this project through pcscd's
// socket activation and the vpcd reader with a card, and stopped with systemctl.
//
// A machine that cannot boot the container fails this test with the reason: it never passes
// unrun. It needs root (systemd-nspawn), the tree and build/release/QuonelCCID (scripts/test.sh
// makes both).
#include <gtest/gtest.h>

#include <PCSC/winscard.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"
#include "VpcdCard.h"
#include "WaitFor.h"

#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSCMessages.h"

extern char **environ;

namespace {

const char *const kCheckoutBin = "/root/checkout/build/release/QuonelCCID";

std::string Setting(const char *Env, const char *Default)
{
    const char *v = std::getenv(Env);
    return (v && *v) ? v : Default;
}

double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A booted container: systemd-nspawn and the container's init.
class Container {
public:
    ~Container() { Shutdown(30000); }

    // Boots Tree with Binds ("HOST:INSIDE", read-only) on a private network, its changes on
    // an overlay that ends with it; waits up to TimeoutMs for systemd to run. "" on success,
    // else why not.
    std::string Boot(const std::string &Tree, const std::vector<std::string> &Binds, const std::string &LogFile,
                     int TimeoutMs)
    {
        log_ = LogFile;
        std::vector<std::string> args = {"/usr/bin/systemd-nspawn", "-q",          "-D", Tree, "--register=no",
                                         "--keep-unit",             "-b",          "--private-network",
                                         "--volatile=overlay",
                                         // its own name: two checkouts' trees share the folder's
                                         "--machine=varno-test-" + std::to_string(::getpid())};
        for (const std::string &b : Binds)
            args.push_back("--bind-ro=" + b);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&nspawn_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            nspawn_ = -1;
            return std::string("systemd-nspawn cannot be started: ") + std::strerror(rc);
        }
        std::string state;
        bool up = WaitFor(
            [&] {
                if (Exited())
                    return true;
                // systemd-nspawn forks a short-lived helper before the init: ask again each time
                init_ = FindInit();
                if (init_ <= 0)
                    return false;
                ServiceProcess::RunResult r = Inside({"/bin/systemctl", "is-system-running"}, 10000);
                state = r.Out + r.Err;
                return state.rfind("running", 0) == 0 || state.rfind("degraded", 0) == 0;
            },
            TimeoutMs);
        if (Exited())
            return "systemd-nspawn ended during the boot; it said:\n" + Log();
        if (!up)
            return "the container's systemd did not come up within " + std::to_string(TimeoutMs / 1000) +
                   " s (is-system-running: \"" + state + "\"); systemd-nspawn said:\n" + Log();
        return "";
    }

    // Runs a command inside every namespace of the container.
    ServiceProcess::RunResult Inside(const std::vector<std::string> &Command, int TimeoutMs = 60000)
    {
        std::vector<std::string> args = {"-t", std::to_string(init_), "-a"};
        args.insert(args.end(), Command.begin(), Command.end());
        return ServiceProcess::Run(args, folder_, TimeoutMs, "/usr/bin/nsenter");
    }

    // A path of the container's file system as the host reaches it.
    std::string Path(const std::string &Inside) const { return "/proc/" + std::to_string(init_) + "/root" + Inside; }
    std::string NetNamespace() const { return "/proc/" + std::to_string(init_) + "/ns/net"; }
    void SetFolder(const std::string &Folder) { folder_ = Folder; }

    // Shuts the container down (SIGTERM to systemd-nspawn), SIGKILL when it outlives TimeoutMs.
    void Shutdown(int TimeoutMs)
    {
        if (nspawn_ <= 0)
            return;
        ::kill(nspawn_, SIGTERM);
        if (!WaitFor([&] { return Exited(); }, TimeoutMs)) {
            ::kill(nspawn_, SIGKILL);
            int st;
            ::waitpid(nspawn_, &st, 0);
        }
        nspawn_ = -1;
    }

    std::string Log() const { return ServiceProcess::ReadWhole(log_); }

private:
    bool Exited()
    {
        if (nspawn_ <= 0)
            return true;
        int st;
        if (::waitpid(nspawn_, &st, WNOHANG) == nspawn_) {
            nspawn_ = -1;
            return true;
        }
        return false;
    }
    // The container's init: the child of systemd-nspawn.
    pid_t FindInit() const
    {
        std::string taskDir = "/proc/" + std::to_string(nspawn_) + "/task";
        DIR *d = ::opendir(taskDir.c_str());
        if (!d)
            return -1;
        pid_t found = -1;
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(taskDir + "/" + e->d_name + "/children");
            long pid = 0;
            while (found <= 0 && f >> pid) {
                std::string comm = ServiceProcess::ReadWhole("/proc/" + std::to_string(pid) + "/comm");
                if (comm == "systemd\n")
                    found = (pid_t)pid;
            }
            if (found > 0)
                break;
        }
        ::closedir(d);
        return found;
    }

    pid_t nspawn_ = -1;
    pid_t init_ = -1;
    std::string log_;
    std::string folder_ = "/tmp";
};

// The card and the client live in the container's network: one thread joins it and does
// the client's whole road (the sockets it opens belong to that network).
struct ClientRoad {
    std::string Failure;  // empty when every step went right
    std::vector<uint8_t> Answer;
    uint64_t CardApdus = 0;
    std::string Reader;
};

void RunClientRoad(const std::string &NetNs, ClientRoad *r)
{
    int ns = ::open(NetNs.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        r->Failure = "cannot join the container's network " + NetNs + ": " + std::strerror(errno);
        if (ns >= 0)
            ::close(ns);
        return;
    }
    ::close(ns);
    // vpcd listens once pcscd runs; the service's start already woke pcscd through its socket.
    VpcdCard card;
    if (!card.Start(VpcdCard::kSlot0Port, 30000)) {
        r->Failure = "the card cannot reach vpcd on the container's port 35963 within 30 s";
        return;
    }
    TVarnoPCSC client;
    uint32_t ctx = 0;
    uint32_t rv = client.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != 0) {
        r->Failure = "EstablishContext through the service: " + std::to_string(rv);
        return;
    }
    uint32_t h = 0, proto = 0;
    bool connected = WaitFor(
        [&] {
            char *list = nullptr;
            uint32_t len = VNSC_AUTOALLOCATE;
            if (client.SCardListReaders(ctx, nullptr, (char *)&list, &len) != 0 || !list)
                return false;
            r->Reader.clear();
            for (uint32_t i = 0; i < len && list[i];) {
                std::string n(list + i);
                if (n.rfind("Virtual PCD 00 00 ", 0) == 0)
                    r->Reader = n;
                i += (uint32_t)n.size() + 1;
            }
            client.SCardFreeMemory(ctx, list);
            return !r->Reader.empty() &&
                   client.SCardConnect(ctx, r->Reader.c_str(), SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto) == 0;
        },
        30000);
    if (!connected) {
        r->Failure = "no card in \"Virtual PCD 00 00\" through the service within 30 s (reader seen: \"" +
                     r->Reader + "\")";
        client.SCardReleaseContext(ctx);
        return;
    }
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    uint8_t buf[258];
    uint32_t n = sizeof buf;
    SCARD_IO_REQUEST_32BITS sendPci = {proto, 8}, recvPci = {proto, 8};
    rv = client.SCardTransmit(h, &sendPci, select, sizeof select, &recvPci, buf, &n);
    if (rv != 0)
        r->Failure = "SELECT through the service: " + std::to_string(rv);
    else
        r->Answer.assign(buf, buf + n);
    r->CardApdus = card.ApduCount();
    client.SCardDisconnect(h, SCARD_LEAVE_CARD);
    client.SCardReleaseContext(ctx);
}

bool Exists(const std::string &Path)
{
    struct stat st;
    return ::lstat(Path.c_str(), &st) == 0;
}

// What every test here needs: root, systemd-nspawn and nsenter, the container tree and the
// release program; fails the test with the reason when one is missing.
void CheckPrerequisites(std::string *TreeOut, std::string *ProgramOut)
{
    std::string tree = Setting("VARNO_CONTAINER_TREE", VARNO_CONTAINER_TREE);
    std::string program = Setting("VARNO_RELEASE_BIN", VARNO_RELEASE_BIN);
    *TreeOut = tree;
    *ProgramOut = program;
    ASSERT_EQ(0u, ::geteuid()) << "systemd-nspawn needs root";
    ASSERT_EQ(0, ::access("/usr/bin/systemd-nspawn", X_OK)) << "systemd-nspawn is missing (package systemd-container)";
    ASSERT_EQ(0, ::access("/usr/bin/nsenter", X_OK)) << "nsenter is missing (package util-linux)";
    ASSERT_TRUE(Exists(tree + "/usr/lib/systemd/systemd"))
        << "no container tree at " << tree << ": scripts/setup.sh makes it with debootstrap (it needs the network)";
    ASSERT_TRUE(Exists(tree + "/etc/reader.conf.d/vpcd")) << "the tree at " << tree << " lacks vsmartcard-vpcd";
    ASSERT_EQ(0, ::access(program.c_str(), X_OK))
        << "no release program at " << program << ": scripts/test.sh builds it, or cmake -S . -B build/release "
        << "-G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=OFF && cmake --build build/release "
        << "--target QuonelCCID";
}

TEST(QuonelCCIDSystemd, InstalledFromACheckoutUnderRootStartsServesAndStops)
{
    std::string tree, program;
    CheckPrerequisites(&tree, &program);
    if (HasFatalFailure())
        return;

    VarnoTestEnv env;
    Container box;
    box.SetFolder(env.Root());
    auto t0 = std::chrono::steady_clock::now();
    std::string why = box.Boot(
        tree, {program + ":" + kCheckoutBin, std::string(VARNO_TEST_SOURCE_DIR) + "/scripts:/root/checkout/scripts"},
        env.Path("nspawn.log"), 90000);
    ASSERT_EQ("", why);
    double bootS = SecondsSince(t0);

    // install, as the README says, from the checkout under /root
    t0 = std::chrono::steady_clock::now();
    ServiceProcess::RunResult r = box.Inside({kCheckoutBin, "install"});
    double installS = SecondsSince(t0);
    ASSERT_EQ(0, r.ExitCode()) << r.Out << r.Err;
    EXPECT_NE(std::string::npos, r.Out.find("QuonelCCID: program copied to /usr/local/sbin/QuonelCCID\n")) << r.Out;
    std::string unit = ServiceProcess::ReadWhole(box.Path("/etc/systemd/system/QuonelCCID.service"));
    EXPECT_NE(std::string::npos, unit.find("ExecStart=/usr/local/sbin/QuonelCCID\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("LimitNOFILE=65536\n")) << unit;
    // install writes the unit and the program, and no settings store
    for (const char *folder : {"/var/lib/Varno", "/etc/Varno", "/opt/Varno", "/var/lib/QuonelCCID"})
        EXPECT_FALSE(Exists(box.Path(folder))) << folder;

    // Debian's pcscd is socket-activated: only its socket listens, no pcscd runs yet, and
    // run.sh takes that socket as pcscd (it would not start a second one)
    EXPECT_EQ("inactive\n", box.Inside({"/bin/systemctl", "is-active", "pcscd.service"}).Out);
    r = box.Inside({"/bin/bash", "/root/checkout/scripts/run.sh", "--pcscd-status"});
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    EXPECT_EQ("run.sh: pcscd answers at /run/pcscd/pcscd.comm (a running pcscd, or socket activation): using it\n",
              r.Out);
    EXPECT_EQ("inactive\n", box.Inside({"/bin/systemctl", "is-active", "pcscd.service"}).Out);

    // start: Type=notify, so systemctl returns once the service said READY
    t0 = std::chrono::steady_clock::now();
    r = box.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    double startS = SecondsSince(t0);
    ASSERT_EQ(0, r.ExitCode()) << r.Out << r.Err
                               << box.Inside({"/bin/journalctl", "-u", "QuonelCCID", "--no-pager"}).Out;
    std::string show;
    EXPECT_TRUE(WaitFor(
        [&] {
            show = box.Inside({"/bin/systemctl", "show", "-p", "ActiveState", "-p", "StatusText", "QuonelCCID"}).Out;
            return show.find("ActiveState=active\n") != std::string::npos;
        },
        30000))
        << show;
    EXPECT_NE(std::string::npos, show.find("StatusText=listening on 127.0.0.1:9001\n")) << show;
    EXPECT_NE(std::string::npos, box.Inside({"/bin/systemctl", "show", "-p", "LimitNOFILESoft", "QuonelCCID"})
                                     .Out.find("LimitNOFILESoft=65536"));

    // a SELECT through the service (the client's default PCSC setting: localhost port 9001)
    // to the card in the container's vpcd reader
    TVarnoAPP_Start(1);
    ClientRoad road;
    std::thread client(RunClientRoad, box.NetNamespace(), &road);
    client.join();
    TVarnoAPP_Destroy();
    EXPECT_EQ("", road.Failure) << box.Inside({"/bin/journalctl", "-u", "QuonelCCID", "-u", "pcscd", "--no-pager"}).Out;
    EXPECT_EQ((std::vector<uint8_t>{0x90, 0x00}), road.Answer);
    EXPECT_EQ(1u, road.CardApdus);
    // the service's user reached pcscd through its socket, which started it
    EXPECT_EQ("active\n", box.Inside({"/bin/systemctl", "is-active", "pcscd.service"}).Out);

    // stop: exit code 0 and the last line in the journal (systemd names the main process's
    // exit only at its debug level; a unit that went inactive forgets it)
    ASSERT_EQ(0, box.Inside({"/bin/systemctl", "log-level", "debug"}).ExitCode());
    t0 = std::chrono::steady_clock::now();
    r = box.Inside({"/bin/systemctl", "stop", "QuonelCCID"});
    double stopS = SecondsSince(t0);
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    show = box.Inside({"/bin/systemctl", "show", "-p", "ActiveState", "-p", "Result", "QuonelCCID"}).Out;
    EXPECT_NE(std::string::npos, show.find("ActiveState=inactive\n")) << show;
    EXPECT_NE(std::string::npos, show.find("Result=success\n")) << show;
    std::string journal;
    EXPECT_TRUE(WaitFor(
        [&] {
            journal = box.Inside({"/bin/journalctl", "-u", "QuonelCCID", "--no-pager", "-o", "cat"}).Out;
            return journal.find("Main process exited") != std::string::npos &&
                   journal.find("QuonelCCID: stopped\n") != std::string::npos;
        },
        20000))
        << journal;
    EXPECT_NE(std::string::npos, journal.find("Main process exited, code=exited, status=0/SUCCESS")) << journal;
    EXPECT_NE(std::string::npos, journal.find("QuonelCCID: settings in /var/lib/QuonelCCID/var/lib/Varno/Registry/"))
        << journal;

    // uninstall takes back the unit and the program copy
    r = box.Inside({"/usr/local/sbin/QuonelCCID", "uninstall"});
    EXPECT_EQ(0, r.ExitCode()) << r.Out << r.Err;
    EXPECT_FALSE(Exists(box.Path("/etc/systemd/system/QuonelCCID.service")));
    EXPECT_FALSE(Exists(box.Path("/usr/local/sbin/QuonelCCID")));

    std::printf("[ figures ] container boot %.2f s, install %.2f s, start to READY %.2f s, stop %.2f s\n", bootS,
                installS, startS, stopS);
}

// install in a plain chroot of the container tree, without /proc (as when an image is
// built): /proc/self/exe cannot be read, so the program is taken from the path it was
// started by, and install says so. The tree stays as it is: the chroot is an overlay of it,
// in a mount namespace of the test's own, whose changes land in the test's folder.
TEST(QuonelCCIDSystemd, InstallInAChrootWithoutProcCopiesTheProgramAndWritesTheUnit)
{
    std::string tree, program;
    CheckPrerequisites(&tree, &program);
    if (HasFatalFailure())
        return;
    VarnoTestEnv env;
    for (const char *f : {"upper", "work", "image"})
        ASSERT_EQ(0, ::mkdir(env.Path(f).c_str(), 0755)) << f;
    const char *steps = R"(set -e
mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/image"
mkdir -p "$2/image/root/build"
cp "$3" "$2/image/root/build/QuonelCCID"
test ! -e "$2/image/proc/self" || { echo "/proc is mounted in the image" >&2; exit 3; }
exec chroot "$2/image" /root/build/QuonelCCID install
)";
    ServiceProcess::RunResult r = ServiceProcess::Run({"--mount", "/bin/sh", "-c", steps, "steps", tree, env.Root(),
                                                       program},
                                                      env.Root(), 60000, "/usr/bin/unshare");
    EXPECT_EQ(0, r.ExitCode()) << r.Out << r.Err;
    EXPECT_EQ("QuonelCCID: install: /proc/self/exe cannot be read (No such file or directory: /proc is not "
              "mounted): the program is taken from the path it was started by, /root/build/QuonelCCID\n"
              "QuonelCCID: program copied to /usr/local/sbin/QuonelCCID\n"
              "QuonelCCID: unit written to /etc/systemd/system/QuonelCCID.service (it runs "
              "/usr/local/sbin/QuonelCCID)\n",
              r.Out);
    EXPECT_EQ("", r.Err);
    EXPECT_TRUE(ServiceProcess::ReadWhole(env.Path("upper/usr/local/sbin/QuonelCCID")) ==
                ServiceProcess::ReadWhole(program));
    EXPECT_NE(std::string::npos,
              ServiceProcess::ReadWhole(env.Path("upper/etc/systemd/system/QuonelCCID.service"))
                  .find("\nExecStart=/usr/local/sbin/QuonelCCID\n"));
}

// A container booted with the release program installed from the checkout under /root.
void BootInstalled(Container &Box, VarnoTestEnv &Env);

class QuonelCCIDSystemdInstalled : public ::testing::Test {
protected:
    void SetUp() override { BootInstalled(box_, env_); }
    VarnoTestEnv env_;
    Container box_;
};

void BootInstalled(Container &Box, VarnoTestEnv &Env)
{
    std::string tree, program;
    CheckPrerequisites(&tree, &program);
    if (::testing::Test::HasFatalFailure())
        return;
    Box.SetFolder(Env.Root());
    ASSERT_EQ("", Box.Boot(tree, {program + ":" + kCheckoutBin}, Env.Path("nspawn.log"), 90000));
    ServiceProcess::RunResult r = Box.Inside({kCheckoutBin, "install"});
    ASSERT_EQ(0, r.ExitCode()) << r.Out << r.Err;
}

std::string Journal(Container &Box)
{
    return Box.Inside({"/bin/journalctl", "-u", "QuonelCCID", "--no-pager", "-o", "cat"}).Out;
}

// systemctl show of the unit's properties, "Name=value" lines.
std::string Show(Container &Box, std::initializer_list<const char *> Properties)
{
    std::vector<std::string> args = {"/bin/systemctl", "show"};
    for (const char *p : Properties) {
        args.push_back("-p");
        args.push_back(p);
    }
    args.push_back("QuonelCCID");
    return Box.Inside(args).Out;
}

// The service's settings folder under the unit (its state folder).
const char *const kStore = "/var/lib/QuonelCCID/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel";

// Replaces From with To in a store file of the service, in place (the file stays the
// service user's own).
ServiceProcess::RunResult EditStore(Container &Box, const std::string &File, const std::string &From,
                                    const std::string &To)
{
    return Box.Inside({"/bin/sh", "-c", "f=\"$1\"; sed \"s/$2/$3/\" \"$f\" > /tmp/store.new && cat /tmp/store.new > \"$f\"",
                       "edit", std::string(kStore) + "/" + File, From, To});
}

// Runs Fn on a thread that joined the container's network (the sockets it opens belong to
// it); "" or why the network could not be joined.
std::string InContainerNetwork(const std::string &NetNs, const std::function<void()> &Fn)
{
    std::string why;
    std::thread t([&] {
        int ns = ::open(NetNs.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            why = "cannot join the container's network " + NetNs + ": " + std::strerror(errno);
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        Fn();
    });
    t.join();
    return why;
}

// A client of the service at Address port 9001 (in the caller's network) whose
// EstablishContext is answered with success.
bool EstablishAt(const char *Address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9001);
    ::inet_pton(AF_INET, Address, &sa.sin_addr);
    if (::connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        ::close(fd);
        return false;
    }
    FPCSCRawClient c;
    c.Adopt(fd);
    FPCSCRawClient::Answer a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 20000);
    return a.ok && a.InfoErro == 0;
}

// The server's address is one that no interface has when the service starts (an interface
// that DHCP configures after network.target): the unit starts and stays active, says that the
// address is not there yet, and serves it once it comes, 2 s later, with no restart.
TEST_F(QuonelCCIDSystemdInstalled, AddressThatComesUpAfterTheStartIsServedWithoutARestart)
{
    const char *const late = "192.0.2.1";  // a documentation address, on the container's own loopback
    // the first start writes the settings with their defaults; then the server is moved to
    // the late address, and the unit enabled as an administrator would
    ServiceProcess::RunResult r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);
    ASSERT_EQ(0, box_.Inside({"/bin/systemctl", "stop", "QuonelCCID"}).ExitCode());
    r = EditStore(box_, "QuonelCCID/values.reg", "localhost", late);
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    ASSERT_NE(std::string::npos,
              ServiceProcess::ReadWhole(box_.Path(std::string(kStore) + "/QuonelCCID/values.reg")).find(late));
    ASSERT_EQ(0, box_.Inside({"/bin/systemctl", "enable", "QuonelCCID"}).ExitCode());
    ASSERT_NE(0, box_.Inside({"/bin/sh", "-c", std::string("ip -4 addr | grep -q ") + late}).ExitCode())
        << "the address is there already";

    r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);
    std::string show = Show(box_, {"ActiveState", "StatusText", "NRestarts"});
    EXPECT_NE(std::string::npos, show.find("ActiveState=active\n")) << show << Journal(box_);
    EXPECT_NE(std::string::npos, show.find(std::string("StatusText=listening on ") + late + ":9001\n")) << show;
    EXPECT_NE(std::string::npos,
              Journal(box_).find(std::string("QuonelCCID: server \"Quonel PCSC Server\": ") + late +
                                " is not an address of this machine yet: clients reach the server once a network "
                                "interface has it\n"))
        << Journal(box_);

    // a warning, though it does not say "warning:"
    std::string warnings;
    EXPECT_TRUE(WaitFor(
        [&] {
            warnings =
                box_.Inside({"/bin/journalctl", "-p", "warning", "-u", "QuonelCCID", "--no-pager", "-o", "cat"}).Out;
            return warnings.find(late + std::string(" is not an address of this machine yet")) != std::string::npos;
        },
        20000))
        << warnings << "\nall of it:\n" << Journal(box_);

    // the address comes 2 s after the start (the delay is the scenario's, not a wait)
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r = box_.Inside({"/bin/ip", "addr", "add", std::string(late) + "/32", "dev", "lo"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    bool served = false;
    EXPECT_EQ("", InContainerNetwork(box_.NetNamespace(), [&] {
                  served = WaitFor([&] { return EstablishAt(late); }, 30000);
              }));
    EXPECT_TRUE(served) << Journal(box_);
    show = Show(box_, {"ActiveState", "NRestarts", "MainPID"});
    EXPECT_NE(std::string::npos, show.find("ActiveState=active\n")) << show;
    EXPECT_NE(std::string::npos, show.find("NRestarts=0\n")) << show;
}

// A server HostName that the kernel takes as a broadcast address, though its interface was
// given none (ip addr add 192.0.2.1/24 dev eth9: the kernel still routes 192.0.2.255 as that
// network's broadcast), is refused as the other broadcast addresses are: a unit that ran
// "active" there would serve no client.
TEST_F(QuonelCCIDSystemdInstalled, HostNameTheKernelTakesAsABroadcastIsRefused)
{
    ServiceProcess::RunResult r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);
    ASSERT_EQ(0, box_.Inside({"/bin/systemctl", "stop", "QuonelCCID"}).ExitCode());
    r = box_.Inside({"/bin/sh", "-c",
                     "/bin/ip link add eth9 type veth peer name eth9p && /bin/ip addr add 192.0.2.1/24 dev eth9 && "
                     "/bin/ip link set eth9p up && /bin/ip link set eth9 up && /bin/ip -4 addr show dev eth9 && "
                     "/bin/ip route show table local"});
    ASSERT_EQ(0, r.ExitCode()) << r.Out << r.Err;
    ASSERT_EQ(std::string::npos, r.Out.find(" brd ")) << "the interface has a broadcast address\n" << r.Out;
    ASSERT_NE(std::string::npos, r.Out.find("broadcast 192.0.2.255 ")) << r.Out;
    r = EditStore(box_, "QuonelCCID/values.reg", "localhost", "192.0.2.255");
    ASSERT_EQ(0, r.ExitCode()) << r.Err;

    r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    EXPECT_NE(0, r.ExitCode()) << Journal(box_);
    const std::string why = "QuonelCCID: cannot start: CCID_Server, server \"Quonel PCSC Server\": HostName "
                            "\"192.0.2.255\" (192.0.2.255) is a broadcast or multicast address, where no client "
                            "can connect to a server";
    std::string errors;
    EXPECT_TRUE(WaitFor(
        [&] {
            errors = box_.Inside({"/bin/journalctl", "-p", "err", "-u", "QuonelCCID", "--no-pager", "-o", "cat"}).Out;
            if (errors.find(why) == std::string::npos)
                errors += box_.Inside({"/bin/journalctl", "-p", "err", "--no-pager", "-o", "cat"}).Out;
            return errors.find(why) != std::string::npos;
        },
        20000))
        << errors << "\nall of it:\n" << Journal(box_);
    std::string show = Show(box_, {"ActiveState"});
    EXPECT_EQ(std::string::npos, show.find("ActiveState=active\n")) << show;
}

// The reason of a refused start reaches the journal as an error: "journalctl -p err" shows
// it beside systemd's own "Failed to start", and the information lines stay below that
// priority.
TEST_F(QuonelCCIDSystemdInstalled, RefusedStartsReasonIsAnErrorInTheJournal)
{
    ServiceProcess::RunResult r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);
    ASSERT_EQ(0, box_.Inside({"/bin/systemctl", "stop", "QuonelCCID"}).ExitCode());
    r = EditStore(box_, "QuonelCCID/values.reg", "9001", "70000");
    ASSERT_EQ(0, r.ExitCode()) << r.Err;

    r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    EXPECT_NE(0, r.ExitCode()) << Journal(box_);
    const std::string why = "QuonelCCID: cannot start: CCID_Server, server \"Quonel PCSC Server\": PortNumber "
                            "\"70000\" is not a port; it must be a whole number from 1 to 65535\n";
    // A process that ends at once may be gone before journald has read its lines, and a busy
    // machine's journald then may not tell which unit wrote them: the lines at priority err
    // are looked for under the unit and, failing that, in the whole journal of the container,
    // which runs no other program that writes this line.
    std::string errors;
    EXPECT_TRUE(WaitFor(
        [&] {
            errors = box_.Inside({"/bin/journalctl", "-p", "err", "-u", "QuonelCCID", "--no-pager", "-o", "cat"}).Out;
            if (errors.find(why) == std::string::npos)
                errors += box_.Inside({"/bin/journalctl", "-p", "err", "--no-pager", "-o", "cat"}).Out;
            return errors.find(why) != std::string::npos;
        },
        20000))
        << errors << "\nall of it:\n" << Journal(box_);
    EXPECT_EQ(std::string::npos, errors.find("QuonelCCID: settings in ")) << errors;
    // the lines as they were written, without the priority in front
    EXPECT_NE(std::string::npos, Journal(box_).find("QuonelCCID: settings in /var/lib/QuonelCCID/")) << Journal(box_);
    EXPECT_EQ(std::string::npos, Journal(box_).find("<3>")) << Journal(box_);
}

// uninstall of a unit that is enabled and runs: it stops and disables it first, so that no
// process of the service is left running a deleted program and no link is left to enable a
// later install unasked.
TEST_F(QuonelCCIDSystemdInstalled, UninstallOfAnEnabledRunningUnitLeavesNoProcessAndNoLink)
{
    const std::string link = "/etc/systemd/system/multi-user.target.wants/QuonelCCID.service";
    ServiceProcess::RunResult r = box_.Inside({"/bin/systemctl", "enable", "--now", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);
    ASSERT_TRUE(Exists(box_.Path(link)));
    std::string show = Show(box_, {"ActiveState", "MainPID"});
    ASSERT_NE(std::string::npos, show.find("ActiveState=active\n")) << show;
    size_t at = show.find("MainPID=");
    ASSERT_NE(std::string::npos, at);
    std::string pid = show.substr(at + 8, show.find('\n', at) - at - 8);
    ASSERT_NE("0", pid);
    ASSERT_EQ(0, box_.Inside({"/bin/test", "-e", "/proc/" + pid}).ExitCode());

    r = box_.Inside({"/usr/local/sbin/QuonelCCID", "uninstall"});
    EXPECT_EQ(0, r.ExitCode()) << r.Out << r.Err;
    EXPECT_EQ(0u, r.Out.find("QuonelCCID: unit QuonelCCID.service stopped and disabled\n")) << r.Out;
    EXPECT_NE(0, box_.Inside({"/bin/test", "-e", "/proc/" + pid}).ExitCode()) << "the service still runs";
    EXPECT_EQ("", box_.Inside({"/bin/sh", "-c", "ps -eo comm= | grep -x QuonelCCID"}).Out);
    EXPECT_FALSE(Exists(box_.Path(link))) << "a link is left behind";
    EXPECT_FALSE(Exists(box_.Path("/etc/systemd/system/QuonelCCID.service")));
    EXPECT_FALSE(Exists(box_.Path("/usr/local/sbin/QuonelCCID")));
    show = Show(box_, {"ActiveState", "LoadState"});
    EXPECT_NE(std::string::npos, show.find("ActiveState=inactive\n")) << show;

    // a later install is installed, not enabled
    r = box_.Inside({kCheckoutBin, "install"});
    ASSERT_EQ(0, r.ExitCode()) << r.Out << r.Err;
    EXPECT_EQ("disabled\n", box_.Inside({"/bin/systemctl", "is-enabled", "QuonelCCID"}).Out);
    EXPECT_FALSE(Exists(box_.Path(link)));
}

// A unit that systemctl cannot stop (a drop-in of the administrator's forbids a manual
// stop): uninstall removes nothing, says what to run, and the service keeps running from
// its program, which is still there.
TEST_F(QuonelCCIDSystemdInstalled, UninstallThatCannotStopTheUnitRemovesNothingAndSaysWhatToRun)
{
    ServiceProcess::RunResult r = box_.Inside(
        {"/bin/sh", "-c",
         "mkdir -p /etc/systemd/system/QuonelCCID.service.d && "
         "printf '[Unit]\\nRefuseManualStop=yes\\n' > /etc/systemd/system/QuonelCCID.service.d/keep.conf && "
         "systemctl daemon-reload"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    r = box_.Inside({"/bin/systemctl", "enable", "--now", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);

    r = box_.Inside({"/usr/local/sbin/QuonelCCID", "uninstall"});
    EXPECT_EQ(1, r.ExitCode()) << r.Out << r.Err;
    EXPECT_NE(std::string::npos,
              r.Err.find("QuonelCCID: uninstall: the unit could not be stopped and disabled (systemctl exited "))
        << r.Err;
    EXPECT_NE(std::string::npos,
              r.Err.find("nothing was removed: run \"systemctl disable --now QuonelCCID.service\" and uninstall again\n"))
        << r.Err;
    EXPECT_TRUE(Exists(box_.Path("/etc/systemd/system/QuonelCCID.service")));
    EXPECT_TRUE(Exists(box_.Path("/usr/local/sbin/QuonelCCID")));
    EXPECT_NE(std::string::npos, Show(box_, {"ActiveState"}).find("ActiveState=active\n"));
}

// How the clients that OpenSessions opened fared.
struct SessionsOpened {
    int Served = 0;      // answered with a context
    int Refused = 0;     // answered with an error
    int Closed = 0;      // closed by the service at once
    int Unanswered = 0;  // none of these within 20 s
};

// Clients of the service on port 9001 of the caller's network, Count of them opened from 8
// threads; each connects and establishes a context.
SessionsOpened OpenSessions(std::vector<std::unique_ptr<FPCSCRawClient>> &Clients, size_t Count)
{
    size_t first = Clients.size();
    for (size_t i = 0; i < Count; i++)
        Clients.push_back(std::make_unique<FPCSCRawClient>());
    std::atomic<int> served{0}, refused{0}, closed{0}, silent{0};
    std::atomic<size_t> next{first};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < Clients.size();) {
                FPCSCRawClient &c = *Clients[i];
                if (!c.Connect(9001)) {
                    closed++;
                    continue;
                }
                FPCSCRawClient::Answer a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 20000);
                if (a.ok)
                    (a.InfoErro == 0 ? served : refused)++;
                else
                    (c.WaitClosed(0) ? closed : silent)++;
            }
        });
    for (std::thread &t : ts)
        t.join();
    SessionsOpened o;
    o.Served = served;
    o.Refused = refused;
    o.Closed = closed;
    o.Unanswered = silent;
    return o;
}

// CPU time (user and system, in clock ticks) of a process of the container.
long CpuTicks(Container &Box, const std::string &Pid)
{
    std::string stat = Box.Inside({"/bin/cat", "/proc/" + Pid + "/stat"}).Out;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long utime = -1, stime = -1;
    // after the name: state is field 3; utime and stime are fields 14 and 15
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The advice for pcscd as the service prints it, applied to Debian's pcscd.service as
// printed: pcscd then serves the cap's 1024 sessions (more than the 1011 clients that
// exhaust a soft limit of 1024 descriptors) and 1100 clients are all answered, with pcscd
// idle afterwards rather than spinning on a full descriptor table.
TEST_F(QuonelCCIDSystemdInstalled, PcscdAdviceAsPrintedServesTheWholeCapWithoutSpinning)
{
    ASSERT_GE(ServiceProcess::RaiseOwnDescriptorLimit(4096), 2400u)
        << "the test itself needs descriptors for its clients";
    ServiceProcess::RunResult r = box_.Inside({"/bin/systemctl", "start", "QuonelCCID"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err << Journal(box_);

    // Debian's pcscd serves 200 clients: the next session is refused, and the advice said
    const std::string said = "QuonelCCID: pcscd refused a new client";
    std::vector<std::unique_ptr<FPCSCRawClient>> clients;
    SessionsOpened o;
    ASSERT_EQ("", InContainerNetwork(box_.NetNamespace(), [&] { o = OpenSessions(clients, 210); }));
    EXPECT_EQ(0, o.Unanswered);
    EXPECT_GT(o.Refused, 0);
    std::string journal;
    ASSERT_TRUE(WaitFor([&] { return (journal = Journal(box_)).find(said) != std::string::npos; }, 20000)) << journal;
    clients.clear();
    size_t at = journal.find(said);
    std::string line = journal.substr(at, journal.find('\n', at) - at);
    size_t pathAt = line.find("(/etc/systemd/system/pcscd.service.d/");
    ASSERT_NE(std::string::npos, pathAt) << line;
    std::string dropIn = line.substr(pathAt + 1, line.find(',', pathAt) - pathAt - 1);
    std::vector<std::string> lines;
    for (size_t q = line.find('"', line.find("of the lines ")); q != std::string::npos;
         q = line.find('"', line.find('"', q + 1) + 1))
        lines.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    ASSERT_EQ(4u, lines.size()) << line;
    EXPECT_EQ("[Service]", lines[0]);
    EXPECT_EQ(0u, lines[1].find("LimitNOFILE=")) << line;
    EXPECT_EQ("ExecStart=", lines[2]);
    EXPECT_NE(std::string::npos, lines[3].find(" --max-thread=")) << line;
    EXPECT_NE(std::string::npos, lines[3].find(" --max-card-handle-per-reader=")) << line;

    // it keeps the options of /etc/default/pcscd, before its own limits
    EXPECT_EQ(0u, lines[3].find("ExecStart=/usr/sbin/pcscd --foreground --auto-exit $PCSCD_ARGS --max-thread="))
        << line;
    // it says what the restart does to the sessions, and when to do it
    EXPECT_NE(std::string::npos, line.find("restarting pcscd fails every session that holds a card")) << line;
    // the README gives the same drop-in for the default cap
    std::string readme = ServiceProcess::ReadWhole(std::string(VARNO_TEST_SOURCE_DIR) + "/README.md");
    std::string block;
    for (const std::string &l : lines)
        block += "    " + l + "\n";
    EXPECT_NE(std::string::npos, readme.find(block)) << block;

    // applied as printed, with options of the administrator's in /etc/default/pcscd (read by
    // the packaged unit's EnvironmentFile=)
    r = box_.Inside({"/bin/sh", "-c", "echo 'PCSCD_ARGS=\"--error --reader-name-no-serial\"' > /etc/default/pcscd"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    std::vector<std::string> write = {"/bin/sh", "-c", "mkdir -p \"$(dirname \"$1\")\" && f=\"$1\" && shift && "
                                      "printf '%s\\n' \"$@\" > \"$f\"", "write", dropIn};
    write.insert(write.end(), lines.begin(), lines.end());
    r = box_.Inside(write);
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    ASSERT_EQ(0, box_.Inside({"/bin/systemctl", "daemon-reload"}).ExitCode());
    r = box_.Inside({"/bin/systemctl", "restart", "pcscd"});
    ASSERT_EQ(0, r.ExitCode()) << r.Err;
    std::string pcscd = box_.Inside({"/bin/systemctl", "show", "-p", "LimitNOFILESoft", "-p", "MainPID", "pcscd"}).Out;
    EXPECT_NE(std::string::npos, pcscd.find(lines[1].replace(0, 11, "LimitNOFILESoft") + "\n")) << pcscd;
    // pcscd runs with the administrator's options and the limits
    std::string mainPid = pcscd.substr(pcscd.find("MainPID=") + 8);
    mainPid.erase(mainPid.find('\n'));
    std::string cmdline = box_.Inside({"/bin/cat", "/proc/" + mainPid + "/cmdline"}).Out;
    for (char &c : cmdline)
        if (c == 0)
            c = ' ';
    for (const char *option : {" --error ", " --reader-name-no-serial ", " --max-thread=1224 ",
                               " --max-card-handle-per-reader=1224 "})
        EXPECT_NE(std::string::npos, cmdline.find(option)) << option << " in \"" << cmdline << "\"";

    // 1100 clients: the cap's 1024 served, the rest closed at once, none left unanswered
    ASSERT_EQ("", InContainerNetwork(box_.NetNamespace(), [&] { o = OpenSessions(clients, 1100); }));
    EXPECT_EQ(0, o.Unanswered) << Journal(box_);
    EXPECT_EQ(0, o.Refused) << Journal(box_);
    EXPECT_EQ(1024, o.Served) << Journal(box_);
    EXPECT_EQ(76, o.Closed);

    // pcscd holds the 1024 sessions and is idle: over 3 s it used far less than the whole
    // core a pcscd looping on a full descriptor table takes
    pcscd = box_.Inside({"/bin/systemctl", "show", "-p", "MainPID", "pcscd"}).Out;
    std::string pid = pcscd.substr(pcscd.find('=') + 1);
    pid.erase(pid.find_last_not_of("\n") + 1);
    ASSERT_NE("0", pid) << pcscd;
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    long before = CpuTicks(box_, pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the span measured, not a wait
    long used = CpuTicks(box_, pid) - before;
    double wall = SecondsSince(t0);
    ASSERT_GE(before, 0);
    double share = (double)used / (double)ticksPerSecond / wall;
    std::printf("[ figures ] pcscd CPU with 1024 sessions held: %.1f%% of one core\n", share * 100.0);
    EXPECT_LT(share, 0.3) << "pcscd spins";
    std::string pcscdJournal = box_.Inside({"/bin/journalctl", "-u", "pcscd", "--no-pager", "-o", "cat"}).Out;
    EXPECT_EQ(std::string::npos, pcscdJournal.find("Too many open files")) << pcscdJournal.substr(0, 4000);
    clients.clear();
}

}  // namespace
