#pragma once
// A server of the message protocol that the tests script: it listens on a loopback port
// the system picks, serves each connection on a thread of its own, reads each request frame
// by hand (header, extra words, data) and answers it with the error word and the data a
// handler gives. It stands where a real service would answer, with the answers a real one
// never gives (very long lists, out-of-range lengths). Every request is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "TVarnoByteOrder.h"

class FPCSCScriptedServer {
public:
    using Bytes = std::vector<uint8_t>;
    struct Reply {
        uint32_t InfoErro;  // the error word; 0: none is sent
        Bytes Data;
        bool BadMagic = false;  // the answer's first byte is spoiled
        // Only this many bytes of the answer are sent; then the server says nothing more until
        // the client closes the connection (or 30 s pass), and ends it. 0: no answer at all.
        size_t StallAfter = SIZE_MAX;
    };
    using Handler = std::function<Reply(uint16_t Comando, const Bytes &Payload)>;

    explicit FPCSCScriptedServer(Handler H) : FPCSCScriptedServer(std::move(H), INADDR_LOOPBACK, 0) {}
    // Listening on the IPv4 address (host order) and port given (0: the system picks one).
    FPCSCScriptedServer(Handler H, uint32_t Address, uint16_t Port) : handler_(std::move(H))
    {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(Address);
        sa.sin_port = htons(Port);
        socklen_t len = sizeof sa;
        if (lfd_ >= 0 && ::bind(lfd_, (sockaddr *)&sa, sizeof sa) == 0 &&
            ::getsockname(lfd_, (sockaddr *)&sa, &len) == 0 && ::listen(lfd_, 64) == 0)
            port_ = ntohs(sa.sin_port);
        accept_ = std::thread([this] { Accept(); });
    }
    ~FPCSCScriptedServer()
    {
        stop_ = true;
        accept_.join();
        for (std::thread &t : sessions_)
            t.join();
        if (lfd_ >= 0)
            ::close(lfd_);
    }
    FPCSCScriptedServer(const FPCSCScriptedServer &) = delete;
    FPCSCScriptedServer &operator=(const FPCSCScriptedServer &) = delete;

    // The port it listens on; -1 when it could not listen.
    int Port() const { return port_; }
    std::vector<std::pair<uint16_t, Bytes>> Requests()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    // Connections accepted so far.
    int Connections() const { return connections_.load(); }
    // A connection whose answer stalled was closed by its client meanwhile.
    bool ClosedInStall() const { return closedInStall_.load(); }
    // Requests of one command so far.
    size_t CountRequests(uint16_t Comando)
    {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto &r : requests_)
            n += r.first == Comando ? 1 : 0;
        return n;
    }

private:
    bool ReadFull(int fd, uint8_t *p, size_t n)
    {
        while (n) {
            pollfd pf{fd, POLLIN, 0};
            int r = ::poll(&pf, 1, 50);
            if (stop_)
                return false;
            if (r <= 0)
                continue;
            ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= (size_t)got;
        }
        return true;
    }
    void Serve(int fd)
    {
        for (;;) {
            uint8_t h[16];
            if (!ReadFull(fd, h, sizeof h))
                return;
            uint16_t cmd = VNGetLE16(h + 2);
            uint32_t lw = VNGetLE32(h + 12);
            uint32_t words = lw >> 28, len = lw & 0x0FFFFFFFu;
            uint8_t w[4];
            for (uint32_t i = 0; i < words; i++)
                if (!ReadFull(fd, w, sizeof w))
                    return;
            Bytes payload(len);
            if (len && !ReadFull(fd, payload.data(), len))
                return;
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back({cmd, payload});
            }
            Reply r = handler_(cmd, payload);
            // the answer: same sequence, command and build value; flag bit 0 and one extra
            // word when an error word is sent
            Bytes f(16, 0);
            f[0] = r.BadMagic ? 0xDD : 0xDC;
            std::memcpy(&f[1], &h[1], 7);
            VNPutLE32(&f[8], r.InfoErro ? 1u : 0u);
            VNPutLE32(&f[12], (uint32_t)r.Data.size() | (r.InfoErro ? (1u << 28) : 0u));
            if (r.InfoErro)
                VNAppendLE32(f, r.InfoErro);
            f.insert(f.end(), r.Data.begin(), r.Data.end());
            if (r.StallAfter < f.size()) {
                f.resize(r.StallAfter);
                if (!SendAll(fd, f))
                    return;
                AwaitClose(fd);
                return;
            }
            if (!SendAll(fd, f))
                return;
        }
    }
    bool SendAll(int fd, const Bytes &f)
    {
        for (size_t at = 0; at < f.size();) {
            ssize_t sent = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += (size_t)sent;
        }
        return true;
    }
    // Waits, saying nothing, until the client closes the connection, 30 s pass or the
    // server stops.
    void AwaitClose(int fd)
    {
        for (int waited = 0; waited < 30000 && !stop_; waited += 50) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0)
                continue;
            uint8_t b;
            if (::recv(fd, &b, 1, MSG_PEEK) == 0)
                closedInStall_ = true;
            return;
        }
    }
    void Accept()
    {
        while (!stop_ && lfd_ >= 0) {
            pollfd pf{lfd_, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0)
                continue;
            int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            connections_++;
            sessions_.emplace_back([this, fd] {
                Serve(fd);
                ::close(fd);
            });
        }
    }

    Handler handler_;
    int lfd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> closedInStall_{false};
    std::thread accept_;
    std::vector<std::thread> sessions_;  // only the accept thread adds, only the end joins
    std::mutex m_;
    std::vector<std::pair<uint16_t, Bytes>> requests_;
};
