#include "TVarnoConexIP_Linux.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include "TVarnoConexIP.h"
#include "TVarnoRotPlatform.h"

static void ToSockAddr(const TVarnoIPv4Addr *a, sockaddr_in *s)
{
    std::memset(s, 0, sizeof(*s));
    s->sin_family = AF_INET;
    s->sin_port = a->Port;
    s->sin_addr.s_addr = a->Address;
}

static void FromSockAddr(const sockaddr_in *s, TVarnoIPv4Addr *a)
{
    a->Family = AF_INET;
    a->Port = s->sin_port;
    a->Address = s->sin_addr.s_addr;
}

int VNSock_LastError() { return errno; }

int VNSock_Create(uint32_t SocketType)
{
    int type = SocketType == 1 ? SOCK_STREAM : SOCK_DGRAM;
    return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

int VNSock_Close(int fd) { return ::close(fd); }

int VNSock_Shutdown(int fd) { return ::shutdown(fd, SHUT_RDWR); }

int VNSock_SetBroadcast(int fd)
{
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

int VNSock_SetNoDelay(int fd)
{
    int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int VNSock_SetReuseAddr(int fd)
{
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int VNSock_SetFreeBind(int fd)
{
    int on = 1;
    return ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
}

int VNSock_AddressIsLocal(uint32_t Address)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in s;
    std::memset(&s, 0, sizeof(s));
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = Address;
    int rc = ::bind(fd, (const sockaddr *)&s, sizeof(s));
    int err = errno;
    ::close(fd);
    if (rc == 0) return 1;
    return err == EADDRNOTAVAIL ? 0 : -1;
}

// 1 when the kernel's local routing table holds a broadcast route for the IPv4 address
// (network order): the kernel takes it as the broadcast address of one of its networks, also
// where the interface was given none (ip addr add 192.0.2.1/24 dev eth0 still makes
// 192.0.2.255 a broadcast route), and on the loopback (127.255.255.255). 0 when it holds
// none or the table cannot be read.
static int KernelTakesAsBroadcast(uint32_t Address)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return 0;
    struct {
        nlmsghdr Header;
        rtmsg Route;
    } ask;
    std::memset(&ask, 0, sizeof(ask));
    ask.Header.nlmsg_len = sizeof(ask);
    ask.Header.nlmsg_type = RTM_GETROUTE;
    ask.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.Header.nlmsg_seq = 1;
    ask.Route.rtm_family = AF_INET;
    ask.Route.rtm_table = RT_TABLE_LOCAL;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof(ask), 0, (const sockaddr *)&kernel, sizeof(kernel)) != (ssize_t)sizeof(ask)) {
        ::close(fd);
        return 0;
    }
    int found = 0;
    bool done = false;
    alignas(nlmsghdr) char buf[16384];
    while (!done) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t left = (size_t)n;
        for (const nlmsghdr *h = (const nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
            const rtmsg *r = (const rtmsg *)NLMSG_DATA(h);
            if (r->rtm_family != AF_INET || r->rtm_type != RTN_BROADCAST || r->rtm_dst_len != 32) continue;
            // the kernel may answer with every table: the table is the attribute's when given
            uint32_t table = r->rtm_table, dst = 0;
            bool hasDst = false;
            size_t attrLeft = RTM_PAYLOAD(h);
            for (const rtattr *a = RTM_RTA(r); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                    std::memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
                else if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
                    std::memcpy(&dst, RTA_DATA(a), sizeof(uint32_t));
                    hasDst = true;
                }
            }
            if (table == RT_TABLE_LOCAL && hasDst && dst == Address) found = 1;
        }
    }
    ::close(fd);
    return found;
}

int VNSock_AddressIsGroup(uint32_t Address)
{
    uint32_t host = ntohl(Address);
    if ((host & 0xF0000000u) == 0xE0000000u || host == 0xFFFFFFFFu) return 1;
    if (KernelTakesAsBroadcast(Address)) return 1;
    struct ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    int group = 0;
    for (struct ifaddrs *i = list; i && !group; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
            !i->ifa_broadaddr)
            continue;
        // an interface given no broadcast address reports its own address there
        uint32_t broadcast = ((const sockaddr_in *)i->ifa_broadaddr)->sin_addr.s_addr;
        uint32_t own = ((const sockaddr_in *)i->ifa_addr)->sin_addr.s_addr;
        group = broadcast == Address && broadcast != own && broadcast != 0;
    }
    ::freeifaddrs(list);
    return group;
}

int VNSock_SetBlocking(int fd, int IsBlocking)
{
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    fl = IsBlocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, fl);
}

int VNSock_Bind(int fd, const TVarnoIPv4Addr *Addr)
{
    sockaddr_in s;
    ToSockAddr(Addr, &s);
    return ::bind(fd, (const sockaddr *)&s, sizeof(s));
}

int VNSock_GetLocalAddr(int fd, TVarnoIPv4Addr *Addr)
{
    sockaddr_in s;
    socklen_t len = sizeof(s);
    if (::getsockname(fd, (sockaddr *)&s, &len) != 0) return -1;
    FromSockAddr(&s, Addr);
    return 0;
}

int VNSock_MaxBacklog()
{
    // The kernel caps every backlog at net.core.somaxconn: ask for exactly that.
    int value = 0;
    int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32];
        ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
        if (n > 0) {
            buf[n] = 0;
            value = std::atoi(buf);
        }
        ::close(fd);
    }
    return value > 0 ? value : SOMAXCONN;
}

int VNSock_Listen(int fd, int Backlog)
{
    return ::listen(fd, Backlog > 0 ? Backlog : VNSock_MaxBacklog());
}

int VNSock_Connect(int fd, const TVarnoIPv4Addr *Addr, int LimitMs)
{
    sockaddr_in s;
    ToSockAddr(Addr, &s);
    // With a limit the connect runs without blocking and its outcome is awaited that long
    // (a host that drops the SYNs would otherwise hold the caller for the kernel's retries);
    // the socket blocks again afterwards.
    if (LimitMs >= 0 && VNSock_SetBlocking(fd, 0) != 0)
        return -1;
    int r;
    do {
        r = ::connect(fd, (const sockaddr *)&s, sizeof(s));
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EINPROGRESS) {
        // the connect goes on in the background (an interrupted blocking one, or one
        // without blocking): wait for its outcome
        int err = ETIMEDOUT;
        if (TVarnoRotPlatform::PollHandle(fd, VNPOLL_WRITE, LimitMs >= 0 ? LimitMs : -1) > 0) {
            socklen_t l = sizeof(err);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0)
                err = errno;
        }
        r = err == 0 ? 0 : -1;
        errno = err;
    }
    if (LimitMs >= 0) {
        int saved = errno;
        if (VNSock_SetBlocking(fd, 1) != 0 && r == 0)
            return -1;
        errno = saved;
    }
    return r;
}

int VNSock_Accept(int fd, TVarnoIPv4Addr *Peer)
{
    sockaddr_in s;
    socklen_t len = sizeof(s);
    int r;
    do {
        len = sizeof(s);
        r = ::accept4(fd, (sockaddr *)&s, &len, SOCK_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r >= 0 && Peer) FromSockAddr(&s, Peer);
    return r;
}

int VNSock_SetKeepAlive(int fd, uint32_t IdleSec, uint32_t IntervalSec, uint32_t Count)
{
    int on = 1;
    int idle = (int)(IdleSec < 1 ? 1 : IdleSec);
    int interval = (int)(IntervalSec < 1 ? 1 : IntervalSec);
    int count = (int)(Count < 1 ? 1 : Count);
    // Unacknowledged data gives up after the same time as unanswered probes.
    unsigned int userTimeoutMs = (unsigned int)(idle + interval * count) * 1000u;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs)) != 0)
        return -1;
    return 0;
}

int VNSock_OpenSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int VNSock_ErrIsNoDescriptor(int Err) { return Err == EMFILE || Err == ENFILE; }

long VNSock_Send(int fd, const void *Buff, size_t Len)
{
    long r;
    do {
        r = (long)::send(fd, Buff, Len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r;
}

long VNSock_SendTo(int fd, const void *Buff, size_t Len, const TVarnoIPv4Addr *To)
{
    sockaddr_in s;
    ToSockAddr(To, &s);
    long r;
    do {
        r = (long)::sendto(fd, Buff, Len, MSG_NOSIGNAL, (const sockaddr *)&s, sizeof(s));
    } while (r < 0 && errno == EINTR);
    return r;
}

long VNSock_Recv(int fd, void *Buff, size_t Len, int Peek, int DontWait)
{
    int flags = (Peek ? MSG_PEEK : 0) | (DontWait ? MSG_DONTWAIT : 0);
    long r;
    do {
        r = (long)::recv(fd, Buff, Len, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

long VNSock_RecvFrom(int fd, void *Buff, size_t Len, int Peek, int DontWait, TVarnoIPv4Addr *From)
{
    int flags = (Peek ? MSG_PEEK : 0) | (DontWait ? MSG_DONTWAIT : 0) | (Peek ? MSG_TRUNC : 0);
    sockaddr_in s;
    socklen_t len;
    long r;
    do {
        len = sizeof(s);
        std::memset(&s, 0, sizeof(s));
        r = (long)::recvfrom(fd, Buff, Len, flags, (sockaddr *)&s, &len);
    } while (r < 0 && errno == EINTR);
    if (r >= 0 && From && s.sin_family == AF_INET) FromSockAddr(&s, From);
    if (r > (long)Len) r = (long)Len;   // MSG_TRUNC reports the whole datagram's size
    return r;
}

int VNSock_QueuedBytes(int fd, uint32_t *Count)
{
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
    *Count = n < 0 ? 0u : (uint32_t)n;
    return 0;
}

int VNSock_ErrIsWouldBlock(int Err) { return Err == EAGAIN || Err == EWOULDBLOCK || Err == EINPROGRESS; }
int VNSock_ErrIsConnReset(int Err) { return Err == ECONNRESET || Err == EPIPE || Err == ENOTCONN || Err == ESHUTDOWN; }
int VNSock_ErrIsMsgSize(int Err) { return Err == EMSGSIZE; }

int VNSock_ParseIPv4(const char *Text, uint32_t *Address)
{
    in_addr a;
    if (!Text || ::inet_pton(AF_INET, Text, &a) != 1) return 0;
    *Address = a.s_addr;
    return 1;
}

void VNSock_FormatIPv4(uint32_t Address, char *Out)
{
    in_addr a;
    a.s_addr = Address;
    if (!::inet_ntop(AF_INET, &a, Out, 16)) Out[0] = 0;
}

uint16_t VNSock_Random16()
{
    uint16_t v = 0;
    if (::getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) {
        v = (uint16_t)(TVarnoRotPlatform::GetTickCount() ^ (uint64_t)(uintptr_t)&v);
    }
    return v;
}

int VNSock_LookUpIPv4(const char *HostName, char (*IPs)[16], int Max)
{
    if (!HostName || !*HostName || !IPs || Max <= 0)
        return 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(HostName, nullptr, &hints, &res) != 0 || !res)
        return 0;
    int found = 0;
    for (const addrinfo *p = res; p && found < Max; p = p->ai_next) {
        if (p->ai_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &((const sockaddr_in *)p->ai_addr)->sin_addr, text, sizeof text))
            continue;
        bool seen = false;
        for (int i = 0; i < found && !seen; i++)
            seen = std::strcmp(IPs[i], text) == 0;
        if (!seen)
            std::memcpy(IPs[found++], text, std::strlen(text) + 1);
    }
    ::freeaddrinfo(res);
    return found;
}
