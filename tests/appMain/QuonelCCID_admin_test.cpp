// The service program as an administrator meets it: its switches, what it says on standard
// error when it starts and stops, why it refuses to start, what it does with a settings
// file edited by hand, its session cap and the systemd unit it installs. Each test runs the
// built program with its own VARNO_ROOT and writes the settings as a user would, in the
// store's values.reg file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceProcess.h"
#include "TVarnoService_Linux.h"
#include "VarnoTestEnv.h"

namespace {

const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";

using ServiceProcess::Quoted;

std::string ServerJSON(const std::string &Port, const std::string &Host = "localhost", const std::string &Type = "3")
{
    return "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"" + Host +
           "\",\"PortNumber\":" + Port + ",\"TypeConexao\":" + Type + "}]}";
}

const char *const kPCSC = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";

// The program's group file with the two JSON settings and any further lines.
std::string GroupFile(const std::string &Server, const std::string &PCSC = kPCSC, const std::string &More = "")
{
    return "\"CCID_PCSC\"=" + Quoted(PCSC) + "\n\"CCID_Server\"=" + Quoted(Server) + "\n" + More;
}

// A CCID_PCSC whose remote back-end leads to Host and Port, beside the library back-end.
std::string Loop(const std::string &Host, const std::string &Port, const std::string &Type = "1")
{
    return "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}],\"VarnoComunica\":[{"
           "\"Name\":\"Loop\",\"HostName\":\"" + Host + "\",\"PortNumber\":" + Port + ",\"TypeConexao\":" + Type + "}]}";
}

TEST(QuonelCCIDAdmin, HelpPrintsUsageAndExits0)
{
    VarnoTestEnv env;
    for (const char *sw : {"--help", "-h", "help"}) {
        ServiceProcess::RunResult r = ServiceProcess::Run({sw}, env.Root());
        EXPECT_EQ(0, r.ExitCode()) << sw;
        EXPECT_EQ(0u, r.Out.find("Usage: QuonelCCID [install | uninstall | --help | --version]")) << sw << r.Out;
        EXPECT_NE(std::string::npos, r.Out.find("no authentication")) << r.Out;
        EXPECT_EQ("", r.Err) << sw;
        // the folders it uses without VARNO_ROOT, and the variables that move them
        for (const char *said : {"/var/lib/Varno", "/etc/Varno/Quonel", "/opt/Varno/Quonel", "VARNO_ROOT ",
                                 "VARNO_CUSTOMIZE_KEY ", "VARNO_SYSTEMD_DIR ", "VARNO_PROGRAM_DIR ",
                                 "/etc/systemd/system/QuonelCCID.service.d/ are left in place"})
            EXPECT_NE(std::string::npos, r.Out.find(said)) << said << "\n" << r.Out;
    }
    // nothing was started: no store was made
    EXPECT_FALSE(env.Exists("var/lib/Varno/Registry"));
}

TEST(QuonelCCIDAdmin, UnknownSwitchPrintsUsageOnStderrAndExits2)
{
    VarnoTestEnv env;
    for (const char *sw : {"--frobnicate", "start"}) {
        ServiceProcess::RunResult r = ServiceProcess::Run({sw}, env.Root());
        EXPECT_EQ(2, r.ExitCode()) << sw;
        EXPECT_EQ("", r.Out);
        EXPECT_EQ(0u, r.Err.find(std::string("QuonelCCID: unknown switch \"") + sw + "\"\n\nUsage: QuonelCCID"))
            << r.Err;
    }
    EXPECT_FALSE(env.Exists("var/lib/Varno/Registry"));
}

struct StartFailure {
    const char *Title;
    std::string File;     // the group file as the user wrote it
    std::string Message;  // what standard error must hold
};

// Every start that cannot go on names the setting, its value and what is wrong, exits 1
// and leaves the settings as the user wrote them.
TEST(QuonelCCIDAdmin, EachStartFailureSaysWhyAndExits1)
{
    VarnoTestEnv env;
    // a port another program listens on
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::bind(busy, (sockaddr *)&sa, sizeof sa));
    ASSERT_EQ(0, ::listen(busy, 4));
    ASSERT_EQ(0, ::getsockname(busy, (sockaddr *)&sa, &len));
    std::string busyPort = std::to_string(ntohs(sa.sin_port));
    ServiceProcess::ReservedPort free;
    std::string port = std::to_string(free.Port());

    std::vector<StartFailure> cases = {
        {"JSON: name without quotes", GroupFile("{VarnoComunicaServer:[]}"),
         "cannot start: CCID_Server is not valid JSON: a name in double quotes expected at character 2:\n"
         "  {VarnoComunicaServer:[]}\n   ^"},
        {"JSON: comma missing inside the server list",
         GroupFile("{\"VarnoComunicaServer\":[{\"Name\":\"S\" \"PortNumber\":" + port + "}]}"),
         "cannot start: the \"VarnoComunicaServer\" part of CCID_Server is not valid JSON: ',' or '}' expected at "
         "character 37:"},
        {"port above 65535", GroupFile(ServerJSON("70000")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": PortNumber \"70000\" is not a port; it must be "
         "a whole number from 1 to 65535"},
        {"negative port", GroupFile(ServerJSON("-1")), "PortNumber \"-1\" is not a port"},
        {"port beyond 32 bits", GroupFile(ServerJSON("4294976297")), "PortNumber \"4294976297\" is not a port"},
        {"port 0", GroupFile(ServerJSON("0")), "PortNumber \"0\" is not a port"},
        {"port as a word", GroupFile(ServerJSON("\"abc\"")), "PortNumber \"abc\" is not a port"},
        {"host that does not resolve", GroupFile(ServerJSON(port, "nohost.invalid")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": HostName \"nohost.invalid\" does not resolve "
         "to an IPv4 address"},
        {"empty host", GroupFile(ServerJSON(port, "")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": HostName is \"\"; it is the address the server "
         "listens on"},
        {"multicast host", GroupFile(ServerJSON(port, "224.0.0.1")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": HostName \"224.0.0.1\" (224.0.0.1) is a "
         "broadcast or multicast address"},
        {"broadcast host", GroupFile(ServerJSON(port, "255.255.255.255")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": HostName \"255.255.255.255\" (255.255.255.255) "
         "is a broadcast or multicast address"},
        // the kernel's broadcast route of the loopback network, on an interface with no
        // broadcast field
        {"broadcast host of the loopback network", GroupFile(ServerJSON(port, "127.255.255.255")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": HostName \"127.255.255.255\" (127.255.255.255) "
         "is a broadcast or multicast address"},
        {"remote back-end over UDP", GroupFile(ServerJSON(port), Loop("127.0.0.1", "9", "2")),
         "cannot start: CCID_PCSC, back-end VarnoComunica \"Loop\": TypeConexao is \"2\" (UDP), and no server of "
         "this system answers UDP: its servers take only TCP"},
        {"address in use", GroupFile(ServerJSON(busyPort)),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": cannot listen on 127.0.0.1 port " + busyPort +
             ": Address already in use"},
        {"not a TCP server", GroupFile(ServerJSON(port, "localhost", "8")),
         "cannot start: CCID_Server, server \"Quonel PCSC Server\": TypeConexao is \"8\"; a server needs 3 (TCP)"},
        {"no server section", GroupFile("{\"VarnoComunicaSever\":[{\"Name\":\"S\",\"PortNumber\":" + port + "}]}"),
         "cannot start: CCID_Server names no server to open"},
        {"CCID_PCSC not JSON", GroupFile(ServerJSON(port), "{\"VarnoDLL\":[{\"Name\":\"x\"}]"),
         "cannot start: CCID_PCSC is not valid JSON: the text ends before the document is complete at character 27"},
        {"CCID_PCSC without back-end", GroupFile(ServerJSON(port), "{\"VarnoDL\":[{\"Name\":\"x\"}]}"),
         "cannot start: CCID_PCSC names no back-end"},
        {"remote back-end that is this service's own server", GroupFile(ServerJSON(port), Loop("127.0.0.1", port)),
         "cannot start: CCID_PCSC, back-end VarnoComunica \"Loop\": HostName \"127.0.0.1\" (127.0.0.1) port " + port +
             " is this service's own server \"Quonel PCSC Server\" (127.0.0.1 port " + port +
             "): each session would connect to itself without end"},
        {"remote back-end by name, server on every address", GroupFile(ServerJSON(port, "0.0.0.0"), Loop("localhost", port)),
         "cannot start: CCID_PCSC, back-end VarnoComunica \"Loop\": HostName \"localhost\" (127.0.0.1) port " + port +
             " is this service's own server \"Quonel PCSC Server\" (0.0.0.0 port " + port + ")"},
        {"session cap 0", GroupFile(ServerJSON(port), kPCSC, "\"CCID_MaxSessions\"=dword:00000000\n"),
         "cannot start: CCID_MaxSessions is 0; it must be 1 or more (the default is 1024)"},
        {"session cap no descriptor limit can hold",
         GroupFile(ServerJSON(port), kPCSC, "\"CCID_MaxSessions\"=dword:7fffffff\n"),
         "cannot start: CCID_MaxSessions is 2147483647, more sessions than this system lets one process hold: each "
         "session takes 2 descriptors and a process may hold at most "},
    };
    for (const StartFailure &c : cases) {
        ASSERT_TRUE(env.WriteFile(kGroupFile, c.File));
        ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root());
        EXPECT_EQ(1, r.ExitCode()) << c.Title << "\n" << r.Err;
        EXPECT_NE(std::string::npos, r.Err.find("QuonelCCID: cannot start: ")) << c.Title << "\n" << r.Err;
        EXPECT_NE(std::string::npos, r.Err.find(c.Message)) << c.Title << "\n" << r.Err;
        EXPECT_EQ(std::string::npos, r.Err.find("listening on")) << c.Title << "\n" << r.Err;
        EXPECT_EQ(std::string::npos, r.Err.find("Sanitizer")) << c.Title << "\n" << r.Err;
        // the first line says where the settings to mend are
        EXPECT_EQ(0u, r.Err.find("QuonelCCID: settings in " + env.Root() +
                                 "/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel\n"))
            << c.Title << "\n" << r.Err;
        // the user's two settings are still there, as written
        EXPECT_EQ(0u, env.ReadFile(kGroupFile).find(c.File)) << c.Title;
    }
    ::close(busy);
}

// A store folder that cannot be made (its root is a file) is named with the system's reason.
TEST(QuonelCCIDAdmin, StoreThatCannotBeWrittenIsNamed)
{
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile("plainfile", "x"));
    std::string root = env.Path("plainfile");
    setenv("VARNO_ROOT", root.c_str(), 1);
    ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root());
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("QuonelCCID: cannot start: the settings store " + root)) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("cannot be written: Not a directory")) << r.Err;
}

// A line edited by hand that the store cannot read (the inner quotes of CCID_Server left
// unescaped) stops the start with the file and the line, and the file keeps every byte.
TEST(QuonelCCIDAdmin, UnreadableHandEditSurvivesAndIsNamed)
{
    VarnoTestEnv env;
    std::string file = "; my settings\n"
                       "# the old client still wants 9001\n" +
                       std::string("\"CCID_PCSC\"=") + Quoted(kPCSC) + "\n" +
                       "\"CCID_Server\"=\"" + ServerJSON("9001") + "\"\n";
    ASSERT_TRUE(env.WriteFile(kGroupFile, file));
    ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root());
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos,
              r.Err.find("QuonelCCID: cannot start: line 4 of the store file " + env.Path(kGroupFile) +
                         " cannot be read, so that setting is unknown; the file is left exactly as it is:\n"
                         "  \"CCID_Server\"=\"{\"VarnoComunicaServer\""))
        << r.Err;
    EXPECT_EQ(file, env.ReadFile(kGroupFile));
    // a second start changes nothing either
    r = ServiceProcess::Run({}, env.Root());
    EXPECT_EQ(1, r.ExitCode());
    EXPECT_EQ(file, env.ReadFile(kGroupFile));
}

// Receives datagrams sent to a unix socket, as systemd's notify socket does.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &Path) : path_(Path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", Path.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, (sockaddr *)&sa, sizeof sa) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }
    // Every message that arrives within TimeoutMs until one holds Text; "" when none did.
    std::string WaitFor(const std::string &Text, int TimeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buf[1024];
                ssize_t n = ::recv(fd_, buf, sizeof buf - 1, 0);
                if (n > 0 && std::string(buf, (size_t)n).find(Text) != std::string::npos)
                    return std::string(buf, (size_t)n);
            }
        }
        return "";
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

int ConnectTo(int Port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)Port);
    if (fd >= 0 && ::connect(fd, (sockaddr *)&sa, sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// True when the server closed the connection within TimeoutMs.
bool ClosedByPeer(int Fd, int TimeoutMs)
{
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, TimeoutMs) != 1)
        return false;
    char c;
    return ::recv(Fd, &c, 1, 0) == 0;
}

// The start lines (server, port, back-ends), readiness and stopping sent to systemd, the
// session cap at work, a clean stop with a line and without error noise, and the comments
// of the settings file kept through all of it.
TEST(QuonelCCIDAdmin, StartLinesReadinessSessionCapAndStop)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_GT(reserved.Port(), 0);
    std::string file = "; edited by hand\r\n"
                       "\n"
                       "# two sessions are plenty here\n" +
                       GroupFile(ServerJSON(std::to_string(reserved.Port())), kPCSC,
                                 "\"CCID_MaxSessions\"=dword:00000002\n");
    ASSERT_TRUE(env.WriteFile(kGroupFile, file));
    NotifySocket notify(env.Path("notify"));
    ASSERT_TRUE(notify.Bound());
    setenv("NOTIFY_SOCKET", env.Path("notify").c_str(), 1);
    // pcsc-lite looks for pcscd where nothing is: the service warns and keeps running
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    ServiceProcess::Service svc;
    bool started = svc.Start(reserved.Port(), env.Path("service.out"));
    unsetenv("NOTIFY_SOCKET");
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_TRUE(started) << svc.Output();
    ASSERT_TRUE(svc.WaitOutput("back-ends of CCID_PCSC", 5000)) << svc.Output();

    std::string out = svc.Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("QuonelCCID: server \"Quonel PCSC Server\" listening on 127\\.0\\.0\\.1 "
                                             "port ([0-9]+) \\(at most 2 sessions\\)\n")))
        << out;
    EXPECT_EQ(std::to_string(reserved.Port()), m[1].str());
    EXPECT_NE(std::string::npos,
              out.find("QuonelCCID: back-ends of CCID_PCSC: VarnoDLL \"Quonel - Winscard\" (pcsc-lite, winscard.dll)\n"))
        << out;
    // the store folder, so a user who ran the program by hand knows where it wrote
    EXPECT_NE(std::string::npos, out.find("QuonelCCID: settings in " + env.Root() +
                                          "/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("QuonelCCID: warning: pcsc-lite cannot reach pcscd (SCARD_E_NO_SERVICE: Service not available., "
                       "0x8010001D): clients see no readers until pcscd runs; the service keeps running\n"))
        << out;
    // the listen backlog is the system's maximum (ss shows it as the listening socket's Send-Q)
    std::string somaxconn = env.ReadFile("/proc/sys/net/core/somaxconn");
    if (access("/usr/bin/ss", X_OK) == 0 && !somaxconn.empty()) {
        std::string cmd = "/usr/bin/ss -ltnH 'sport = :" + std::to_string(reserved.Port()) + "' > " + env.Path("ss");
        ASSERT_EQ(0, std::system(cmd.c_str()));
        std::string ss = env.ReadFile(env.Path("ss"));
        std::smatch q;
        ASSERT_TRUE(std::regex_search(ss, q, std::regex("LISTEN\\s+[0-9]+\\s+([0-9]+)"))) << ss;
        EXPECT_EQ(std::stoi(somaxconn), std::stoi(q[1].str())) << ss;
    }
    std::string ready = notify.WaitFor("READY=1", 5000);
    EXPECT_NE(std::string::npos, ready.find("STATUS=listening on 127.0.0.1:" + std::to_string(reserved.Port())))
        << ready;

    // two sessions stay; the third connection is closed at once and said so
    int a = ConnectTo(reserved.Port()), b = ConnectTo(reserved.Port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_FALSE(ClosedByPeer(a, 300));
    EXPECT_FALSE(ClosedByPeer(b, 300));
    int c = ConnectTo(reserved.Port());
    ASSERT_GE(c, 0);
    EXPECT_TRUE(ClosedByPeer(c, 5000));
    EXPECT_TRUE(svc.WaitOutput("QuonelCCID: CCID_MaxSessions (2) sessions are open: 1 new connection was closed at "
                               "once\n",
                               5000))
        << svc.Output();
    ::close(a);
    ::close(b);
    ::close(c);

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(notify.WaitFor("STOPPING=1", 2000).empty());
    out = svc.Output();
    EXPECT_NE(std::string::npos, out.find("QuonelCCID: stopped\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
    // the file starts with every byte the user wrote; the service only added what was missing
    std::string after = env.ReadFile(kGroupFile);
    EXPECT_EQ(0u, after.find(file)) << after;
}

// With the log on, a start, one client and a clean stop write no error line (and the
// debug-build line only in a debug build).
TEST(QuonelCCIDAdmin, CleanStopLogsNoError)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(std::to_string(reserved.Port())))));
    ASSERT_TRUE(env.WriteFile("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/Log/values.reg",
                              "\"LOG_Enabled_Service\"=dword:00000001\n"));
    ServiceProcess::Service svc;
    ASSERT_TRUE(svc.Start(reserved.Port(), env.Path("service.out"))) << svc.Output();
    int a = ConnectTo(reserved.Port());
    ASSERT_GE(a, 0);
    EXPECT_FALSE(ClosedByPeer(a, 200));
    ::close(a);
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = env.ReadFile("var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log");
    ASSERT_NE(std::string::npos, log.find("STOPPING THE APPLICATION")) << log;
    EXPECT_EQ(std::string::npos, log.find("[DBERRO]")) << log;
#ifdef NDEBUG
    EXPECT_EQ(std::string::npos, log.find("_BUILD_DEBUG")) << log;
#else
    EXPECT_NE(std::string::npos, log.find("_BUILD_DEBUG")) << log;
#endif
}

// A folder outside what the unit's sandbox hides (the temporary folder is hidden by
// PrivateTmp=yes), open to other users as /usr/local/sbin is: the program folder of the
// install tests. Removed with everything in it.
class ProgramFolder {
public:
    ProgramFolder()
    {
        char pattern[] = "/dev/shm/varno-program-XXXXXX";
        if (::mkdtemp(pattern) && ::chmod(pattern, 0755) == 0)
            path_ = pattern;
    }
    ~ProgramFolder()
    {
        if (!path_.empty())
            VarnoTestEnv::RemoveTree(path_);
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

std::string FileBytes(const std::string &Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where the unit cannot run a program: what its sandbox hides, and what its own user (made
// by systemd, neither owner nor group) may not read.
TEST(QuonelCCIDAdmin, UnitCannotRunHiddenOrClosedPrograms)
{
    ProgramFolder open;
    ASSERT_FALSE(open.Path().empty()) << "/dev/shm cannot hold a folder";
    std::string closedDir = open.Path() + "/closed", closedFile = open.Path() + "/closed-program",
                fine = open.Path() + "/program";
    ASSERT_EQ(0, ::mkdir(closedDir.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(closedDir.c_str(), 0700));
    for (const std::string &f : {closedDir + "/program", closedFile, fine}) {
        std::ofstream(f) << "#!/bin/sh\n";
        ASSERT_EQ(0, ::chmod(f.c_str(), 0755));
    }
    ASSERT_EQ(0, ::chmod(closedFile.c_str(), 0750));
    struct Case {
        std::string Path;
        const char *Why;  // "" when the unit can run it
    };
    const Case cases[] = {
        {"/root/checkout/build/release/QuonelCCID", "under /root (its ProtectHome=yes hides"},
        {"/home/user/QuonelCCID", "under /home (its ProtectHome=yes hides"},
        {"/run/user/1000/QuonelCCID", "under /run/user (its ProtectHome=yes hides"},
        {"/tmp/QuonelCCID", "under /tmp (its PrivateTmp=yes hides"},
        {"/var/tmp/x/QuonelCCID", "under /var/tmp (its PrivateTmp=yes hides"},
        {closedDir + "/program", "is closed to other users (mode 700)"},
        {closedFile, "is not a program other users may read and run (mode 750)"},
        {open.Path() + "/missing", "cannot be read: No such file or directory"},
        {fine, ""},
        {"/bin/sh", ""},
    };
    for (const Case &c : cases) {
        char why[600] = "";
        int cannot = TVarnoServiceApplication::UnitCannotRun(c.Path.c_str(), why, sizeof(why));
        EXPECT_EQ(*c.Why ? 1 : 0, cannot) << c.Path << ": " << why;
        if (*c.Why)
            EXPECT_NE(std::string::npos, std::string(why).find(c.Why)) << c.Path << ": " << why;
    }
}

// Install puts the program where the unit runs it and writes the unit; run again from that
// copy it keeps it; uninstall takes both back. Neither writes a settings store.
TEST(QuonelCCIDAdmin, InstallCopiesTheProgramAndUninstallRemovesIt)
{
    VarnoTestEnv env;
    ProgramFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "/dev/shm cannot hold a folder";
    std::string dir = env.Path("systemd"), copy = folder.Path() + "/QuonelCCID";
    setenv("VARNO_SYSTEMD_DIR", dir.c_str(), 1);
    setenv("VARNO_PROGRAM_DIR", folder.Path().c_str(), 1);
    ServiceProcess::RunResult r = ServiceProcess::Run({"install"}, env.Root());
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    EXPECT_EQ("QuonelCCID: program copied to " + copy + "\nQuonelCCID: unit written to " + dir +
                  "/QuonelCCID.service (it runs " + copy + ")\n",
              r.Out);
    struct stat st;
    ASSERT_EQ(0, ::stat(copy.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    EXPECT_TRUE(FileBytes(copy) == FileBytes(VARNO_SERVICE_BIN));
    std::string unit = env.ReadFile(dir + "/QuonelCCID.service");
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=" + copy + "\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nLimitNOFILE=65536\n")) << unit;
    // no settings store, no folders of the service: only the unit and the program
    for (const char *f : {"var", "etc", "opt", "tmp"})
        EXPECT_FALSE(env.Exists(f)) << f;

    // install run by the copy itself: nothing copied, the copy stays install's to remove
    r = ServiceProcess::Run({"install"}, env.Root(), 20000, copy.c_str());
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    EXPECT_EQ("QuonelCCID: unit written to " + dir + "/QuonelCCID.service (it runs " + copy + ")\n", r.Out);

    // enabled as systemctl enable does it: uninstall takes the link too, so that none is left
    // dangling to enable a later install unasked
    std::string wants = dir + "/multi-user.target.wants";
    ASSERT_EQ(0, ::mkdir(wants.c_str(), 0755));
    ASSERT_EQ(0, ::symlink((dir + "/QuonelCCID.service").c_str(), (wants + "/QuonelCCID.service").c_str()));
    // a drop-in of the administrator's own: uninstall leaves it, and says so
    const std::string dropIns = dir + "/QuonelCCID.service.d";
    ASSERT_TRUE(env.WriteFile("systemd/QuonelCCID.service.d/local.conf", "[Service]\nNice=5\n"));
    r = ServiceProcess::Run({"uninstall"}, env.Root());
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    EXPECT_EQ("QuonelCCID: unit " + dir + "/QuonelCCID.service removed\nQuonelCCID: program " + copy +
                  " removed\nQuonelCCID: the folder " + dropIns +
                  " (drop-ins of the unit, not made by install) is left in place; remove it yourself if they are no "
                  "longer wanted\n",
              r.Out);
    EXPECT_EQ("[Service]\nNice=5\n", env.ReadFile(dropIns + "/local.conf"));
    ASSERT_TRUE(VarnoTestEnv::RemoveTree(dropIns));
    EXPECT_NE(0, ::lstat((wants + "/QuonelCCID.service").c_str(), &st)) << "the link that enables the unit is left";
    EXPECT_FALSE(env.Exists(dir + "/QuonelCCID.service"));
    EXPECT_FALSE(env.Exists(copy));
    for (const char *f : {"var", "etc", "opt", "tmp"})
        EXPECT_FALSE(env.Exists(f)) << f;

    // a program folder the unit cannot reach is refused before anything is written
    const std::string hidden = "/root/varno-program-never-made";
    setenv("VARNO_PROGRAM_DIR", hidden.c_str(), 1);
    r = ServiceProcess::Run({"install"}, env.Root());
    EXPECT_EQ(1, r.ExitCode());
    EXPECT_EQ("QuonelCCID: install: the unit cannot run a program under /root (its ProtectHome=yes hides that folder "
              "from the service); set VARNO_PROGRAM_DIR to a folder outside it, or leave it unset for "
              "/usr/local/sbin, and run install again\n",
              r.Err);
    EXPECT_FALSE(env.Exists(hidden));
    std::string closed = folder.Path() + "/closed";
    ASSERT_EQ(0, ::mkdir(closed.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(closed.c_str(), 0700));
    setenv("VARNO_PROGRAM_DIR", closed.c_str(), 1);
    r = ServiceProcess::Run({"install"}, env.Root());
    EXPECT_EQ(1, r.ExitCode());
    EXPECT_EQ(0u, r.Err.find("QuonelCCID: install: the folder " + closed + " is closed to other users (mode 700)"))
        << r.Err;
    EXPECT_FALSE(env.Exists(closed + "/QuonelCCID"));
    EXPECT_FALSE(env.Exists(dir + "/QuonelCCID.service"));
    unsetenv("VARNO_PROGRAM_DIR");
    unsetenv("VARNO_SYSTEMD_DIR");
}

// Under systemd standard error is the journal's stream (JOURNAL_STREAM names it): each line
// carries its priority there, so that "journalctl -p err" shows why a start was refused
// and "-p warning" the warnings. Standard error here is a file whose device and inode
// JOURNAL_STREAM names; naming another file leaves the lines as they are.
TEST(QuonelCCIDAdmin, LinesCarryTheirPriorityWhenStandardErrorIsTheJournal)
{
    VarnoTestEnv env;
    auto streamOf = [](const std::string &Path) {
        struct stat st;
        if (::stat(Path.c_str(), &st) != 0)
            return std::string();
        return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    };
    // a refused start: its reason is an error; the line before it information
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON("70000"))));
    ASSERT_TRUE(env.WriteFile("run.err", ""));
    ASSERT_TRUE(env.WriteFile("other", ""));
    const std::string settings = "QuonelCCID: settings in " + env.Root() +
                                 "/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel\n";
    const std::string refused = "QuonelCCID: cannot start: CCID_Server, server \"Quonel PCSC Server\": PortNumber "
                                "\"70000\" is not a port; it must be a whole number from 1 to 65535\n";
    for (bool journal : {true, false}) {
        setenv("JOURNAL_STREAM", streamOf(env.Path(journal ? "run.err" : "other")).c_str(), 1);
        ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root());
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(1, r.ExitCode()) << r.Err;
        EXPECT_EQ(journal ? "<6>" + settings + "<3>" + refused : settings + refused, r.Err) << journal;
    }

    // a start with a warning (pcsc-lite finds no pcscd), then a stop
    ServiceProcess::ReservedPort reserved;
    ASSERT_GT(reserved.Port(), 0);
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(std::to_string(reserved.Port())))));
    ASSERT_TRUE(env.WriteFile("service.out", ""));
    setenv("JOURNAL_STREAM", streamOf(env.Path("service.out")).c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    ServiceProcess::Service svc;
    bool started = svc.Start(reserved.Port(), env.Path("service.out"));
    unsetenv("JOURNAL_STREAM");
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_TRUE(started) << svc.Output();
    ASSERT_TRUE(svc.WaitOutput("back-ends of CCID_PCSC", 5000)) << svc.Output();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc.Stop(SIGTERM, 20000, &status, &ms));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svc.Output();
    std::string out = svc.Output();
    EXPECT_EQ(0u, out.find("<6>" + settings)) << out;
    EXPECT_NE(std::string::npos, out.find("\n<6>QuonelCCID: server \"Quonel PCSC Server\" listening on ")) << out;
    EXPECT_NE(std::string::npos, out.find("\n<4>QuonelCCID: warning: pcsc-lite cannot reach pcscd")) << out;
    EXPECT_NE(std::string::npos, out.find("\n<6>QuonelCCID: stopped\n")) << out;
    // every line carries one
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
}

// Warnings that do not say "warning:" reach the journal at priority warning all the same: a
// server address no interface has yet, a descriptor limit that holds fewer sessions than
// CCID_MaxSessions, a customisation key that is not one.
TEST(QuonelCCIDAdmin, WarningsWithoutTheWordAreWarningsInTheJournal)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_GT(reserved.Port(), 0);
    const std::string late = "192.0.2.77";  // a documentation address that no interface has
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(std::to_string(reserved.Port()), late))));
    ASSERT_TRUE(env.WriteFile("service.out", ""));
    struct stat st;
    ASSERT_EQ(0, ::stat(env.Path("service.out").c_str(), &st));
    setenv("JOURNAL_STREAM",
           (std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino)).c_str(),
           1);
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    setenv("VARNO_CUSTOMIZE_KEY", "zz", 1);
    ServiceProcess::Service svc;
    bool launched = svc.Launch(env.Path("service.out"), {"prlimit", "--nofile=256:256"});
    unsetenv("JOURNAL_STREAM");
    unsetenv("PCSCLITE_CSOCK_NAME");
    unsetenv("VARNO_CUSTOMIZE_KEY");
    ASSERT_TRUE(launched);
    ASSERT_TRUE(svc.WaitOutput("back-ends of CCID_PCSC", 30000)) << svc.Output();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc.Stop(SIGTERM, 20000, &status, &ms));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << svc.Output();
    std::string out = svc.Output();
    const std::vector<std::string> warnings = {
        "QuonelCCID: VARNO_CUSTOMIZE_KEY is not 32 hex digits", "QuonelCCID: the descriptor limit (256 open files) holds ",
        "QuonelCCID: server \"Quonel PCSC Server\": " + late + " is not an address of this machine yet"};
    for (const std::string &warning : warnings) {
        EXPECT_NE(std::string::npos, out.find("<4>" + warning)) << warning << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("<6>" + warning)) << warning << "\n" << out;
    }
    EXPECT_NE(std::string::npos, out.find("\n<6>QuonelCCID: server \"Quonel PCSC Server\" listening on " + late))
        << out;
    EXPECT_NE(std::string::npos, out.find("\n<6>QuonelCCID: stopped\n")) << out;
}

// The installed unit: readiness, its dependencies, the sandbox, and (when systemd-analyze
// is there) an exposure below 4.0. Install and uninstall failures say why.
TEST(QuonelCCIDAdmin, InstalledUnitAndItsFailures)
{
    VarnoTestEnv env;
    ProgramFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "/dev/shm cannot hold a folder";
    std::string dir = env.Path("systemd");
    setenv("VARNO_SYSTEMD_DIR", dir.c_str(), 1);
    setenv("VARNO_PROGRAM_DIR", folder.Path().c_str(), 1);
    ServiceProcess::RunResult r = ServiceProcess::Run({"install"}, env.Root());
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    std::string unit = env.ReadFile(dir + "/QuonelCCID.service");
    for (const char *line :
         {"Wants=pcscd.socket\n", "After=pcscd.socket network.target\n", "Type=notify\n", "NotifyAccess=main\n",
          "DynamicUser=yes\n", "StateDirectory=QuonelCCID\n", "Environment=VARNO_ROOT=/var/lib/QuonelCCID\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n", "CapabilityBoundingSet=\n",
          "SystemCallFilter=@system-service\n", "LockPersonality=yes\n", "MemoryDenyWriteExecute=yes\n",
          "ProtectKernelTunables=yes\n", "ProtectKernelModules=yes\n", "ProtectKernelLogs=yes\n",
          "ProtectControlGroups=yes\n", "RestrictNamespaces=yes\n", "UMask=0077\n", "DevicePolicy=closed\n",
          "DeviceAllow=char-usb_device rw\n", "RestartPreventExitStatus=1 2\n"})
        EXPECT_NE(std::string::npos, unit.find(line)) << line << unit;
    EXPECT_EQ(std::string::npos, unit.find("Requires=")) << unit;
    EXPECT_EQ(std::string::npos, unit.find("PrivateDevices=")) << unit;  // USB tokens
    EXPECT_EQ(std::string::npos, unit.find("PrivateNetwork=")) << unit;  // clients come over TCP
    if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
        std::string cmd = "/usr/bin/systemd-analyze security --offline=true " + dir +
                          "/QuonelCCID.service 2>&1 | grep 'Overall exposure level' > " + env.Path("exposure");
        ASSERT_EQ(0, std::system(cmd.c_str()));
        std::string line = env.ReadFile(env.Path("exposure"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("QuonelCCID.service: ([0-9.]+)"))) << line;
        EXPECT_LT(std::stod(m[1].str()), 4.0) << line;
    }

    r = ServiceProcess::Run({"uninstall"}, env.Root());
    EXPECT_EQ(0, r.ExitCode()) << r.Err;
    r = ServiceProcess::Run({"uninstall"}, env.Root());
    EXPECT_EQ(1, r.ExitCode());
    EXPECT_EQ("QuonelCCID: uninstall: there is no unit " + dir +
                  "/QuonelCCID.service (not installed, or already removed)\n",
              r.Err);

    // a unit folder that cannot be written
    ASSERT_TRUE(env.WriteFile("plainfile", "x"));
    setenv("VARNO_SYSTEMD_DIR", env.Path("plainfile/units").c_str(), 1);
    r = ServiceProcess::Run({"install"}, env.Root());
    EXPECT_EQ(1, r.ExitCode());
    EXPECT_EQ(0u, r.Err.find("QuonelCCID: install: cannot write the unit " + env.Path("plainfile/units") +
                             "/QuonelCCID.service: Not a directory"))
        << r.Err;
    EXPECT_FALSE(env.Exists(folder.Path() + "/QuonelCCID"));  // no copy left behind

    // a program folder whose path holds a space
    setenv("VARNO_SYSTEMD_DIR", dir.c_str(), 1);
    std::string spaced = folder.Path() + "/with space";
    ASSERT_EQ(0, ::mkdir(spaced.c_str(), 0755));
    setenv("VARNO_PROGRAM_DIR", spaced.c_str(), 1);
    r = ServiceProcess::Run({"install"}, env.Root());
    EXPECT_EQ(1, r.ExitCode());
    EXPECT_EQ(0u, r.Err.find("QuonelCCID: install: the program's path \"" + spaced +
                             "/QuonelCCID\" holds a space, tab, line break or '%', which the unit's ExecStart= line "
                             "cannot carry"))
        << r.Err;
    EXPECT_FALSE(env.Exists(dir + "/QuonelCCID.service"));
    EXPECT_FALSE(env.Exists(spaced + "/QuonelCCID"));
    unsetenv("VARNO_PROGRAM_DIR");
    unsetenv("VARNO_SYSTEMD_DIR");
}

}  // namespace
