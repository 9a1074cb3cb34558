#include "VpcdCard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// T=1 ATR: TS 3B, T0 80, TD1 80, TD2 01, TCK 01.
const VpcdCard::Bytes kDefaultAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

bool ReadFull(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        // vpcd writes a message's length and its data separately: acknowledge at once, or
        // its second write waits for our delayed acknowledgement (~40 ms per message)
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const VpcdCard::Bytes &VpcdCard::DefaultAtr() { return kDefaultAtr; }

VpcdCard::Bytes VpcdCard::DefaultAnswer(const Bytes &apdu)
{
    if (apdu.size() >= 4 && apdu[0] == 0x00 && apdu[1] == 0xA4)
        return {0x90, 0x00};
    if (apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == 0x84) {
        size_t le = apdu[4] ? apdu[4] : 256;
        Bytes r(le);
        for (size_t i = 0; i < le; i++)
            r[i] = static_cast<uint8_t>(i * 37 + 11);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
    if (apdu.size() >= 5 && apdu[0] == 0x80 && apdu[1] == 0xEE) {
        size_t lc = apdu[4];
        size_t off = 5;
        if (lc == 0 && apdu.size() >= 7) {  // extended Lc
            lc = (static_cast<size_t>(apdu[5]) << 8) | apdu[6];
            off = 7;
        }
        if (off + lc > apdu.size())
            return {0x67, 0x00};
        Bytes r(apdu.begin() + static_cast<long>(off), apdu.begin() + static_cast<long>(off + lc));
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
    return {0x6D, 0x00};
}

VpcdCard::VpcdCard(Bytes atr) : m_atr(std::move(atr)) {}

VpcdCard::~VpcdCard() { Stop(); }

void VpcdCard::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> g(m_handlerLock);
    m_handler = std::move(handler);
}

bool VpcdCard::Start(int port, int timeoutMs)
{
    if (m_running.load())
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_fd = fd;
            break;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_running = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void VpcdCard::Stop()
{
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_RDWR);  // wakes the reader thread; close alone would not
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_running = false;
    m_powered = false;
}

bool VpcdCard::SendMessage(const uint8_t *data, size_t len)
{
    if (len > 0xFFFF)
        return false;
    std::vector<uint8_t> out(2 + len);
    out[0] = static_cast<uint8_t>(len >> 8);
    out[1] = static_cast<uint8_t>(len);
    if (len)
        memcpy(out.data() + 2, data, len);
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = send(m_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void VpcdCard::Run()
{
    Bytes msg;
    for (;;) {
        uint8_t hdr[2];
        if (!ReadFull(m_fd, hdr, 2))
            break;
        size_t len = (static_cast<size_t>(hdr[0]) << 8) | hdr[1];
        msg.resize(len);
        if (len && !ReadFull(m_fd, msg.data(), len))
            break;
        if (len == 1) {
            m_controls++;
            switch (msg[0]) {
            case 0: m_powered = false; break;
            case 1: m_powered = true; break;
            case 2: m_powered = true; break;
            case 4:
                if (!SendMessage(m_atr.data(), m_atr.size()))
                    goto done;
                break;
            default: break;
            }
            continue;
        }
        if (len == 0)
            continue;  // malformed: vpcd never sends it
        Bytes answer;
        {
            std::lock_guard<std::mutex> g(m_handlerLock);
            answer = m_handler ? m_handler(msg) : DefaultAnswer(msg);
        }
        m_apdus++;
        if (!SendMessage(answer.data(), answer.size()))
            break;
    }
done:
    m_running = false;
}
