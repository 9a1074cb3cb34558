#pragma once
// Starts the built service program as a user would (no switches; VARNO_ROOT inherited from
// the test's environment) and stops it with a signal, for the tests of this folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"

extern char **environ;

namespace ServiceProcess {

// Raises this process's soft descriptor limit towards Want (as far as its hard limit lets
// it) for a test that holds many clients; the soft limit in force afterwards.
inline rlim_t RaiseOwnDescriptorLimit(rlim_t Want)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (rl.rlim_cur < Want && rl.rlim_max > rl.rlim_cur) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max < Want ? rl.rlim_max : Want;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0)
            rl = want;
    }
    return rl.rlim_cur;
}

// A loopback TCP port held for the test: bound (port 0, the system picks it) with
// SO_REUSEADDR but not listening, and kept until the object goes. The service, which binds
// its listening socket with SO_REUSEADDR too, can take it; no program that asks for a free
// port is handed it. (One that names the port and sets SO_REUSEADDR could still bind and
// listen on it: Service::Start therefore waits for the program's own word that it listens.)
class ReservedPort {
public:
    ReservedPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd_, (sockaddr *)&sa, sizeof sa) == 0 && ::getsockname(fd_, (sockaddr *)&sa, &len) == 0)
            port_ = ntohs(sa.sin_port);
    }
    ~ReservedPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

inline bool PortAccepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    bool ok = fd >= 0 && ::connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// A text as the store writes it between double quotes: " and \ escaped.
inline std::string Quoted(const std::string &Text)
{
    std::string out = "\"";
    for (char c : Text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The default CCID_Server with its one server on Port.
inline std::string ServerJSON(int Port)
{
    return "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\",\"PortNumber\":" +
           std::to_string(Port) + ",\"TypeConexao\":3}]}";
}

// The store keys that move the server and the default client to Port (the rest keeps its
// defaults). VNCONFIG must exist (TVarnoAPP_Start in the test process).
inline bool SeedPort(int Port)
{
    if (!VNCONFIG)
        return false;
    char server[256], client[256];
    std::snprintf(server, sizeof server,
                  "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\","
                  "\"PortNumber\":%d,\"TypeConexao\":3}]}",
                  Port);
    std::snprintf(client, sizeof client,
                  "{\"VarnoComunica\":[{\"Name\":\"Quonel PCSC Client\",\"HostName\":\"localhost\","
                  "\"PortNumber\":%d,\"TypeConexao\":1}]}",
                  Port);
    return VNCONFIG->SetValue("CCID_Server", server) && VNCONFIG->SetValue("PCSC", client) && VNCONFIG->Save(0);
}

// How Service::Start runs the program besides its defaults.
struct StartOptions {
    // A launcher run in its place that ends by exec'ing the program, given as its last
    // argument (e.g. a shell that prepares a namespace first); empty: the program itself.
    std::vector<std::string> Launcher;
    // Signals blocked in the mask the program inherits (as a parent with them blocked
    // would leave it).
    std::vector<int> BlockedSignals;
};

class Service {
public:
    ~Service()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    // Starts VARNO_SERVICE_BIN with stderr/stdout into ErrFile; waits until the program has
    // said that it listens on Port and Port accepts. A connection alone proves nothing: a
    // port held for the test but not listening can be bound and listened on by another
    // program on the machine meanwhile, which then accepts before this one has started.
    bool Start(int Port, const std::string &ErrFile, int TimeoutMs = 10000,
               const StartOptions &Options = StartOptions())
    {
        if (!Launch(ErrFile, Options.Launcher, Options.BlockedSignals))
            return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (SaidListening(Port) && PortAccepts(Port))
                return true;
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = st;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Starts VARNO_SERVICE_BIN with stderr/stdout into ErrFile and returns at once. With a
    // Prefix, runs Prefix... VARNO_SERVICE_BIN instead (a program that runs it, as prlimit
    // does; it must pass SIGTERM on and end with it).
    // BlockedSignals are blocked in the mask the program inherits.
    bool Launch(const std::string &ErrFile, const std::vector<std::string> &Prefix = {},
                const std::vector<int> &BlockedSignals = {})
    {
        errFile_ = ErrFile;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (!BlockedSignals.empty()) {
            sigset_t mask;
            sigemptyset(&mask);
            for (int sig : BlockedSignals)
                sigaddset(&mask, sig);
            posix_spawnattr_setsigmask(&attr, &mask);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        }
        std::vector<std::string> all = Prefix;
        all.push_back(VARNO_SERVICE_BIN);
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Sends Sig and waits up to TimeoutMs; true when the process ended, with its wait status
    // in *Status and the time it took in *ElapsedMs.
    bool Stop(int Sig, int TimeoutMs, int *Status, long *ElapsedMs)
    {
        if (pid_ <= 0)
            return false;
        auto t0 = std::chrono::steady_clock::now();
        ::kill(pid_, Sig);
        auto end = t0 + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                *Status = st;
                *ElapsedMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count();
                return true;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Process id of the running program (-1 when none).
    pid_t Pid() const { return pid_; }
    // Wait status of a process that ended by itself during Start (-1 when it did not).
    int ExitStatus() const { return exitStatus_; }
    // Waits up to TimeoutMs for Text in the output; true when it came.
    bool WaitOutput(const std::string &Text, int TimeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Output().find(Text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Has the program said that one of its servers listens on Port ("... listening on ADDRESS
    // port PORT (at most N sessions)")?
    bool SaidListening(int Port) const
    {
        std::string out = Output(), port = " port " + std::to_string(Port) + " (";
        for (size_t at = out.find("listening on "); at != std::string::npos;
             at = out.find("listening on ", at + 1)) {
            size_t eol = out.find('\n', at);
            if (eol == std::string::npos)
                break;  // a line not written whole yet
            if (out.substr(at, eol - at).find(port) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string Output() const
    {
        std::ifstream f(errFile_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::string errFile_;
};

// One run of the program with Args (argv[1...]) that ends by itself: its wait status and
// what it wrote on each stream. A run that outlives TimeoutMs is killed (Status -1).
struct RunResult {
    int Status = -1;
    std::string Out;
    std::string Err;
    int ExitCode() const { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }
};

inline std::string ReadWhole(const std::string &Path)
{
    std::ifstream f(Path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Waits up to TimeoutMs for the child to end and keeps its wait status in *Status; a child
// still running then is killed (and *Status left as it was).
inline void WaitExit(pid_t pid, int TimeoutMs, int *Status)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            *Status = st;
            return;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline RunResult Run(const std::vector<std::string> &Args, const std::string &Folder, int TimeoutMs = 20000,
                     const char *Program = VARNO_SERVICE_BIN)
{
    RunResult r;
    std::string outPath = Folder + "/run.out", errPath = Folder + "/run.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all;
    all.push_back(Program);
    all.insert(all.end(), Args.begin(), Args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, Program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return r;
    WaitExit(pid, TimeoutMs, &r.Status);
    r.Out = ReadWhole(outPath);
    r.Err = ReadWhole(errPath);
    return r;
}

}  // namespace ServiceProcess
