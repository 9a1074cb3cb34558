#pragma once
// A test client that speaks the message frame by hand over a loopback TCP socket: it
// writes a 16-byte header and the payload, and reads an answer header, its extra words
// (InfoErro when flag bit 0 is set) and its data. Independent of the library's protocol
// classes, so tests of a server see exactly the bytes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "TVarnoByteOrder.h"

class FPCSCRawClient {
public:
    struct Answer {
        bool ok = false;          // a whole answer was read
        uint16_t Comando = 0;
        uint32_t Flags = 0;
        uint32_t InfoErro = 0;    // 0 when the word is absent
        bool HasInfoErro = false;
        std::vector<uint8_t> Data;
    };

    FPCSCRawClient() = default;
    ~FPCSCRawClient() { Close(); }
    FPCSCRawClient(const FPCSCRawClient &) = delete;
    FPCSCRawClient &operator=(const FPCSCRawClient &) = delete;

    bool Connect(uint16_t port)
    {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, (sockaddr *)&sa, sizeof sa) != 0) {
            Close();
            return false;
        }
        return true;
    }

    // Takes over a socket the caller connected (made in another network namespace, say).
    void Adopt(int fd)
    {
        Close();
        fd_ = fd;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

    // Sends one request frame (no extra words).
    bool Send(uint16_t comando, const std::vector<uint8_t> &payload)
    {
        std::vector<uint8_t> f(16, 0);
        f[0] = 0xDC;
        f[1] = ++seq_ == 0 || seq_ == 255 ? (seq_ = 1) : seq_;
        f[2] = (uint8_t)comando;
        f[3] = (uint8_t)(comando >> 8);
        uint32_t len = (uint32_t)payload.size() & 0x0FFFFFFFu;
        f[12] = (uint8_t)len;
        f[13] = (uint8_t)(len >> 8);
        f[14] = (uint8_t)(len >> 16);
        f[15] = (uint8_t)(len >> 24);
        f.insert(f.end(), payload.begin(), payload.end());
        return SendRaw(f.data(), f.size());
    }

    bool SendRaw(const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && errno == EINTR)
                    continue;
                return false;
            }
            p += w;
            n -= (size_t)w;
        }
        return true;
    }

    // Reads one answer frame, waiting up to timeoutMs for each piece.
    Answer Read(int timeoutMs = 10000)
    {
        Answer a;
        uint8_t h[16];
        if (!ReadFull(h, 16, timeoutMs) || h[0] != 0xDC)
            return a;
        a.Comando = (uint16_t)(h[2] | (h[3] << 8));
        a.Flags = Get32(h + 8);
        uint32_t lw = Get32(h + 12);
        uint32_t words = lw >> 28, len = lw & 0x0FFFFFFFu;
        for (uint32_t i = 0; i < words; i++) {
            uint8_t w[4];
            if (!ReadFull(w, 4, timeoutMs))
                return a;
            if (i == 0 && (a.Flags & 1)) {
                a.InfoErro = Get32(w);
                a.HasInfoErro = true;
            }
        }
        a.Data.resize(len);
        if (len != 0 && !ReadFull(a.Data.data(), len, timeoutMs))
            return a;
        a.ok = true;
        return a;
    }

    Answer Call(uint16_t comando, const std::vector<uint8_t> &payload, int timeoutMs = 10000)
    {
        if (!Send(comando, payload))
            return Answer();
        return Read(timeoutMs);
    }

    // True when the server closed the connection (read gives end of stream) within timeoutMs.
    bool WaitClosed(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) <= 0;
    }

    static uint32_t Get32(const uint8_t *p)
    {
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }

private:
    int fd_ = -1;
    uint8_t seq_ = 0;

    bool ReadFull(uint8_t *p, size_t n, int timeoutMs)
    {
        while (n > 0) {
            pollfd pf{fd_, POLLIN, 0};
            int r = ::poll(&pf, 1, timeoutMs);
            if (r <= 0)
                return false;
            ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                return false;
            }
            p += got;
            n -= (size_t)got;
        }
        return true;
    }
};

// The 32-bit little-endian words of a request's data, in order.
inline std::vector<uint8_t> U32s(std::initializer_list<uint32_t> vals)
{
    std::vector<uint8_t> out;
    for (uint32_t v : vals)
        VNAppendLE32(out, v);
    return out;
}

// The names of a multi-string (names ended by NUL, the list by an empty name) of n bytes.
inline std::vector<std::string> SplitMulti(const uint8_t *p, uint32_t n)
{
    std::vector<std::string> out;
    uint32_t i = 0;
    while (i < n && p[i] != 0) {
        std::string s((const char *)p + i, strnlen((const char *)p + i, n - i));
        i += (uint32_t)s.size() + 1;
        out.push_back(s);
    }
    return out;
}

// The name in Names of the reader Base as the service presents it with Hops suffixes (a
// blank and a suffix for each service it passed: 1 from a local back-end, 2 through a
// remote one); empty when there is none.
inline std::string PresentedReader(const std::vector<std::string> &Names, const std::string &Base, int Hops)
{
    const std::string prefix = Base + " ";
    for (const std::string &n : Names) {
        if (n.compare(0, prefix.size(), prefix) != 0)
            continue;
        int blanks = 0;
        for (size_t i = prefix.size(); i < n.size(); i++)
            blanks += n[i] == ' ' ? 1 : 0;
        if (blanks + 1 == Hops)
            return n;
    }
    return {};
}
