#pragma once
// A peer whose link goes down: it sits in a network namespace of its own, joined to the
// tests' namespace by a veth pair; taking its end down drops every packet both ways, with
// no FIN and no RST, as when a laptop sleeps or a cable is pulled. Needs root in the tests'
// private network namespace (scripts/isolated.sh): the host's network is never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "WaitFor.h"

extern "C" char **environ;

// Runs a program to its end; its exit code, -1 when it could not be run.
inline int RunProgram(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string NetNsOf(const std::string &procPath)
{
    char buf[128] = "";
    ssize_t n = readlink(procPath.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

class VanishingLink {
public:
    bool Make(std::string *why)
    {
        if (getenv("VARNO_ISOLATED") == nullptr || std::string(getenv("VARNO_ISOLATED")) != "1") {
            *why = "needs the private namespaces of scripts/isolated.sh (it adds network links)";
            return false;
        }
        char *argv[] = {(char *)"unshare", (char *)"--net", (char *)"sleep", (char *)"600", nullptr};
        if (posix_spawnp(&peerPid_, "unshare", nullptr, nullptr, argv, environ) != 0) {
            *why = "unshare (util-linux) cannot be run";
            return false;
        }
        std::string own = NetNsOf("/proc/self/ns/net");
        std::string theirs = "/proc/" + std::to_string(peerPid_) + "/ns/net";
        if (!WaitFor([&] { std::string ns = NetNsOf(theirs); return !ns.empty() && ns != own; }, 10000)) {
            *why = "the peer's network namespace was not made";
            return false;
        }
        int tag = (int)(getpid() % 200) + 20;
        local_ = "vka" + std::to_string(getpid() % 100000);
        remote_ = "vkb" + std::to_string(getpid() % 100000);
        ServerIP = "10.213." + std::to_string(tag) + ".1";
        PeerIP = "10.213." + std::to_string(tag) + ".2";
        std::string pid = std::to_string(peerPid_);
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", local_, "type", "veth", "peer", "name", remote_, "netns", pid},
            {"ip", "addr", "add", ServerIP + "/24", "dev", local_},
            {"ip", "link", "set", local_, "up"},
            {"nsenter", "-t", pid, "-n", "ip", "addr", "add", PeerIP + "/24", "dev", remote_},
            {"nsenter", "-t", pid, "-n", "ip", "link", "set", remote_, "up"},
            {"nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"},
        };
        for (const auto &step : steps) {
            if (RunProgram(step) != 0) {
                *why = "\"" + step[0] + " ... " + step[step.size() - 2] + " " + step.back() + "\" failed";
                return false;
            }
        }
        return true;
    }
    // A TCP socket of the peer's namespace, connected to the server's address.
    int ConnectFromPeer(uint16_t port)
    {
        int fd = -1;
        std::thread t([&] {
            int ns = ::open(("/proc/" + std::to_string(peerPid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (ns >= 0)
                ::close(ns);
        });
        t.join();
        if (fd < 0)
            return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ServerIP.c_str(), &sa.sin_addr);
        if (::connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // The words that run a program inside the peer's namespace (put before the program).
    std::vector<std::string> InPeer() const { return {"nsenter", "-t", std::to_string(peerPid_), "-n"}; }
    // The peer's link goes down: nothing it sent or would answer arrives any more.
    bool GoDown()
    {
        return RunProgram({"nsenter", "-t", std::to_string(peerPid_), "-n", "ip", "link", "set", remote_, "down"}) == 0;
    }
    ~VanishingLink()
    {
        if (peerPid_ > 0) {
            ::kill(peerPid_, SIGKILL);  // its namespace, and the pair with it, goes
            int st;
            ::waitpid(peerPid_, &st, 0);
        }
        if (!local_.empty())
            (void)RunProgram({"ip", "link", "del", local_});  // already gone with the pair, as a rule
    }
    std::string ServerIP;  // the tests' end
    std::string PeerIP;    // the peer's end

private:
    pid_t peerPid_ = -1;
    std::string local_, remote_;
};
