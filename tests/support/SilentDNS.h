#pragma once
// A DNS server that takes every query and never answers, and the launcher that runs a
// program with it as its only resolver: the program starts in a mount namespace of its own
// whose /etc/resolv.conf names this server (each lookup sends its queries once and waits
// 30 s for them) and whose /etc/nsswitch.conf asks the hosts file (a copy of the machine's,
// to which a test may add names), then DNS. A lookup of a
// name that is not in the hosts file then takes 30 s unless its caller stops waiting.
//
// The server listens on UDP port 53 of the first free loopback address from 127.53.0.1
// on (needs root, as the mount namespace does). It counts the queries it gets per name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Takes DNS queries on a UDP address and never answers; counts them per name asked.
class SilentDNSServer {
public:
    // Address in host order; Port 0: the system picks one.
    SilentDNSServer(uint32_t Address, uint16_t Port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(Port);
        sa.sin_addr.s_addr = htonl(Address);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, (sockaddr *)&sa, sizeof sa) != 0 || ::getsockname(fd_, (sockaddr *)&sa, &len) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(sa.sin_port);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        address_ = text;
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentDNSServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentDNSServer(const SilentDNSServer &) = delete;
    SilentDNSServer &operator=(const SilentDNSServer &) = delete;

    bool Ready() const { return fd_ >= 0; }
    const std::string &Address() const { return address_; }
    int Port() const { return port_; }
    // Queries got so far for Name (of any type).
    int Queries(const std::string &Name)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = queries_.find(Name);
        return it == queries_.end() ? 0 : it->second;
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0)
                continue;
            unsigned char q[512];
            ssize_t n = ::recv(fd_, q, sizeof q, 0);
            // the question's name: labels from offset 12, each a length byte and its bytes
            std::string name;
            for (ssize_t at = 12; at < n && q[at] != 0 && at + 1 + q[at] <= n; at += 1 + q[at])
                name += (name.empty() ? "" : ".") + std::string((const char *)q + at + 1, q[at]);
            std::lock_guard<std::mutex> g(m_);
            queries_[name]++;
        }
    }

    std::string address_;
    int fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::map<std::string, int> queries_;
};

class SilentDNS {
public:
    // Folder: where the resolver's files are written.
    explicit SilentDNS(const std::string &Folder) : folder_(Folder)
    {
        if (::geteuid() != 0 || std::system("unshare --mount true >/dev/null 2>&1") != 0)
            return;
        for (uint32_t n = 1; n < 250 && !server_; n++) {
            server_.reset(new SilentDNSServer((127u << 24) | (53u << 16) | n, 53));
            if (!server_->Ready())
                server_.reset();
        }
        if (!server_)
            return;
        std::ofstream(folder_ + "/resolv.conf") << "nameserver " << server_->Address()
                                                << "\noptions timeout:30 attempts:1\n";
        std::ofstream(folder_ + "/nsswitch.conf") << "hosts: files dns\n";
        std::ifstream system("/etc/hosts");
        std::ofstream(folder_ + "/hosts") << system.rdbuf();
    }

    // False when it cannot be had here (not root, no namespaces, no free address).
    bool Ready() const { return server_ != nullptr; }
    // The launcher (ServiceProcess::StartOptions::Launcher) that runs the program, given
    // after it, with this server as its resolver.
    std::vector<std::string> Launcher() const
    {
        return {"unshare", "--mount", "sh", "-c",
                "mount --bind '" + folder_ + "/resolv.conf' /etc/resolv.conf && mount --bind '" + folder_ +
                    "/nsswitch.conf' /etc/nsswitch.conf && mount --bind '" + folder_ +
                    "/hosts' /etc/hosts && exec \"$0\""};
    }
    // Makes Name resolve to Address from now on, for the program started through Launcher:
    // a line added to its hosts file (the same file, which it reads at each lookup).
    void AddHost(const std::string &Name, const std::string &Address)
    {
        std::ofstream(folder_ + "/hosts", std::ios::app) << Address << " " << Name << "\n";
    }
    // Makes Name resolve to Address from now on, also when it resolved to another address
    // before (a host that moved). The program's mount holds that very file, which it reads at
    // each lookup, so it is changed in place: the first time the file is written again (the
    // machine's lines, then the test's names), before the program starts; a move to an
    // address of the same length then rewrites only the address's bytes, so that a lookup
    // meanwhile finds the name at the old or the new address, never without it (it would
    // then ask the silent server and wait 30 s).
    void MoveHost(const std::string &Name, const std::string &Address)
    {
        auto at = moved_.find(Name);
        if (at != moved_.end() && at->second.first.size() == Address.size()) {
            int fd = ::open((folder_ + "/hosts").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t n = ::pwrite(fd, Address.data(), Address.size(), at->second.second);
                ::close(fd);
                if (n == (ssize_t)Address.size()) {
                    at->second.first = Address;
                    return;
                }
            }
        }
        moved_[Name] = {Address, 0};
        std::ifstream system("/etc/hosts");
        std::stringstream text;
        text << system.rdbuf() << "\n";
        for (auto &m : moved_) {
            m.second.second = (off_t)text.tellp();
            text << m.second.first << " " << m.first << "\n";
        }
        std::ofstream(folder_ + "/hosts", std::ios::trunc) << text.str();
    }
    // Queries got so far for Name (of any type).
    int Queries(const std::string &Name) { return server_ ? server_->Queries(Name) : 0; }

private:
    std::string folder_;
    std::unique_ptr<SilentDNSServer> server_;
    std::map<std::string, std::pair<std::string, off_t>> moved_;  // name: address, its offset
};
