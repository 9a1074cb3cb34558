#pragma once
// Starts the built service program as a user would (no switches; VARNO_ROOT inherited from
// the test's environment) and stops it with a signal, for the tests of this folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"

extern char **environ;

namespace ServiceProcess {

// A loopback TCP port that is free right now.
inline int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof sa;
    if (fd >= 0 && ::bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && ::getsockname(fd, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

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
    // Starts VARNO_SERVICE_BIN with stderr/stdout into ErrFile; waits until Port accepts.
    bool Start(int Port, const std::string &ErrFile, int TimeoutMs = 10000)
    {
        errFile_ = ErrFile;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char arg0[] = VARNO_SERVICE_BIN;
        char *argv[] = {arg0, nullptr};
        int rc = posix_spawn(&pid_, VARNO_SERVICE_BIN, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (PortAccepts(Port))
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
    // Wait status of a process that ended by itself during Start (-1 when it did not).
    int ExitStatus() const { return exitStatus_; }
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

}  // namespace ServiceProcess
