// Round trip of a Transmit through the service (client TVarnoPCSC -> remote back-end ->
// TCP loopback -> CCID server session -> pcsc-lite) beside the same Transmit through
// pcsc-lite directly, on the fast card emulator in vpcd slot 1: a SELECT and
// extended-length echo APDUs (INS EE) of 4 KiB, 32 KiB and 64 KiB (65000 bytes, the most a
// vpcd message carries with the APDU header and the status word). Then transmits per second
// for 1, 16 and 64 concurrent clients, both ways, with SELECT and with the 32 KiB echo. The
// CCID server runs in this process on a port the system gives, under a temporary
// VARNO_ROOT. Beside them, the bare TCP loopback round trip: the one hop the service adds.
//
// Needs pcscd with vpcd (scripts/pcsc-fixture.sh start) and slot 1 free.
// Usage: service_bench [round-trips] [seconds-per-load-step]   (defaults 5000, 2; the echo
// sizes take a quarter of the round trips, at least 300)
#include <PCSC/winscard.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/VpcdCard.cpp"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"

namespace {

using Clock = std::chrono::steady_clock;
const char *kReader = "Virtual PCD 00 01";

// One command and the length of its expected answer (data + status word).
struct Apdu {
    std::vector<uint8_t> bytes;
    size_t answer = 2;
};

Apdu Select()
{
    return Apdu{{0x00, 0xA4, 0x04, 0x00, 0x00}, 2};
}

// Extended-length echo: 80 EE 00 00 00 Lc(2) data Le(2); the card answers data + 90 00.
Apdu Echo(size_t n)
{
    Apdu a;
    a.bytes = {0x80, 0xEE, 0x00, 0x00, 0x00, (uint8_t)(n >> 8), (uint8_t)n};
    for (size_t i = 0; i < n; i++)
        a.bytes.push_back((uint8_t)(i * 13 + 7));
    a.bytes.push_back(0x00);
    a.bytes.push_back(0x00);
    a.answer = n + 2;
    return a;
}

struct Stats {
    double median_us, p99_us;
};

// Median and 99th percentile of the samples (sorted in place); false when there are none.
bool Summarize(std::vector<double> *t, Stats *s)
{
    if (t->empty())
        return false;
    std::sort(t->begin(), t->end());
    s->median_us = (*t)[t->size() / 2];
    s->p99_us = (*t)[(size_t)(t->size() * 0.99)];
    return true;
}

// One client of either kind: connect once, then Transmit.
struct Client {
    const Apdu *apdu = nullptr;  // what Transmit sends
    std::vector<uint8_t> buf = std::vector<uint8_t>(65538);
    virtual ~Client() = default;
    virtual bool Open() = 0;
    virtual bool Transmit() = 0;
};

struct DirectClient : Client {
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ~DirectClient() override
    {
        if (h)
            SCardDisconnect(h, SCARD_LEAVE_CARD);
        if (ctx)
            SCardReleaseContext(ctx);
    }
    bool Open() override
    {
        return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS &&
               SCardConnect(ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto) ==
                   SCARD_S_SUCCESS;
    }
    bool Transmit() override
    {
        DWORD len = (DWORD)buf.size();
        const SCARD_IO_REQUEST *pci = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        return SCardTransmit(h, pci, apdu->bytes.data(), (DWORD)apdu->bytes.size(), nullptr, buf.data(), &len) ==
                   SCARD_S_SUCCESS &&
               len == apdu->answer;
    }
};

struct ServiceClient : Client {
    std::string config;
    TVarnoPCSC pcsc;
    uint32_t ctx = 0, h = 0, proto = 0;
    explicit ServiceClient(int port)
    {
        char c[256];
        std::snprintf(c, sizeof c,
                      "{\"VarnoComunica\":[{\"Name\":\"bench\",\"HostName\":\"127.0.0.1\",\"PortNumber\":%d,"
                      "\"TypeConexao\":1}]}",
                      port);
        config = c;
    }
    ~ServiceClient() override
    {
        if (h)
            pcsc.SCardDisconnect(h, SCARD_LEAVE_CARD);
        if (ctx)
            pcsc.SCardReleaseContext(ctx);
    }
    bool Open() override
    {
        if (pcsc.CreatePCSC(config.c_str(), nullptr) != 0 ||
            pcsc.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != 0)
            return false;
        char *list = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        if (pcsc.SCardListReaders(ctx, nullptr, (char *)&list, &len) != 0 || !list)
            return false;
        std::string name;
        for (uint32_t i = 0; i < len && list[i]; i += (uint32_t)std::string(list + i).size() + 1)
            if (std::string(list + i).rfind(kReader, 0) == 0)
                name = list + i;
        pcsc.SCardFreeMemory(ctx, list);
        return !name.empty() &&
               pcsc.SCardConnect(ctx, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h,
                                 &proto) == 0;
    }
    // The service's own share of a round trip: a call the back-end answers at once.
    bool IsValidRoundTrips(int n, Stats *s);
    bool Transmit() override
    {
        SCARD_IO_REQUEST_32BITS sp = {proto, 8}, rp = {proto, 8};
        uint32_t len = (uint32_t)buf.size();
        return pcsc.SCardTransmit(h, &sp, apdu->bytes.data(), (uint32_t)apdu->bytes.size(), &rp, buf.data(), &len) ==
                   0 &&
               len == apdu->answer;
    }
};

bool RoundTrips(Client &c, int n, Stats *s)
{
    std::vector<double> t;
    t.reserve(n);
    for (int i = 0; i < 50; i++)  // warm-up
        if (!c.Transmit())
            return false;
    for (int i = 0; i < n; i++) {
        auto a = Clock::now();
        if (!c.Transmit())
            return false;
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    return Summarize(&t, s);
}

// The hop the service adds, bare: a request of a SELECT's size (49 bytes) and its answer
// (30 bytes) between two threads over TCP loopback, each side blocking in poll as the
// service's do. No service can answer faster than direct pcsc-lite plus this.
bool LoopbackFloor(int n, Stats *s)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (lfd < 0 || ::bind(lfd, (sockaddr *)&sa, sizeof sa) != 0 || ::getsockname(lfd, (sockaddr *)&sa, &len) != 0 ||
        ::listen(lfd, 1) != 0) {
        if (lfd >= 0)
            ::close(lfd);
        return false;
    }
    int one = 1;
    std::thread server([lfd, one] {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0)
            return;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t b[64] = {0};
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, -1) != 1 || ::recv(c, b, 49, MSG_WAITALL) != 49 || ::send(c, b, 30, MSG_NOSIGNAL) != 30)
                break;
        }
        ::close(c);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = fd >= 0 && ::connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    if (ok)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> t;
    uint8_t b[64] = {0};
    for (int i = -50; ok && i < n; i++) {  // the first 50 warm up
        auto a = Clock::now();
        pollfd p{fd, POLLIN, 0};
        ok = ::send(fd, b, 49, MSG_NOSIGNAL) == 49 && ::poll(&p, 1, -1) == 1 && ::recv(fd, b, 30, MSG_WAITALL) == 30;
        if (i >= 0)
            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    if (fd >= 0)
        ::close(fd);
    server.join();
    ::close(lfd);
    if (!ok)
        return false;
    return Summarize(&t, s);
}

bool ServiceClient::IsValidRoundTrips(int n, Stats *s)
{
    std::vector<double> t;
    for (int i = -50; i < n; i++) {  // the first 50 warm up
        auto a = Clock::now();
        if (pcsc.SCardIsValidContext(ctx) != 0)
            return false;
        if (i >= 0)
            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    return Summarize(&t, s);
}

// Transmits per second with n clients, each on its own thread.
template <class Make>
double Load(int n, double seconds, const Apdu &apdu, Make make)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(make());
        clients.back()->apdu = &apdu;
        if (!clients.back()->Open())
            return -1;
    }
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<uint64_t> count{0};
    std::vector<std::thread> th;
    auto t0 = Clock::now();
    for (auto &c : clients)
        th.emplace_back([&, cl = c.get()] {
            uint64_t k = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!cl->Transmit()) {
                    failed = true;
                    break;
                }
                k++;
            }
            count += k;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : th)
        t.join();
    double el = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed ? -1 : (double)count.load() / el;
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    double secs = argc > 2 ? std::atof(argv[2]) : 2.0;
    char root[] = "/tmp/varno-bench-XXXXXX";
    if (!mkdtemp(root))
        return 1;
    setenv("VARNO_ROOT", root, 1);
    TVarnoAPP_Start(1);

    VpcdCard card;
    if (!card.Start(VpcdCard::kSlot1Port)) {
        std::fprintf(stderr, "vpcd slot 1 is not reachable (scripts/pcsc-fixture.sh start)\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // pcscd polls the slot

    // port 0: the system gives a free port, which the server component reports
    const char *server =
        "{\"VarnoComunicaServer\":[{\"Name\":\"bench\",\"HostName\":\"127.0.0.1\",\"PortNumber\":0,"
        "\"TypeConexao\":3}]}";
    int rc = 0;
    {
        TVarnoCCIDServer ccid;
        if (ccid.CreateCCID(server) != 0 || ccid.CCIDList.Count != 1) {
            std::fprintf(stderr, "the CCID server did not start\n");
            return 1;
        }
        int port = (int)static_cast<TVarnoCCIDServer_VarnoComunica *>(
                       static_cast<TVarnoCCIDServerBase *>(ccid.CCIDList.GetItem(0)))
                       ->TVarnoComunica::PortNumber;
        DirectClient dc;
        ServiceClient sc(port);
        if (!dc.Open() || !sc.Open()) {
            std::fprintf(stderr, "connect failed\n");
            rc = 1;
        } else {
            struct Row {
                const char *name;
                Apdu apdu;
                int samples;
            };
            int few = std::max(300, n / 4);
            Row rows[] = {{"SELECT", Select(), n},
                          {"echo 4 KiB", Echo(4096), few},
                          {"echo 32 KiB", Echo(32768), few},
                          {"echo 64 KiB", Echo(65000), few}};
            std::printf("Transmit round trip, card emulator in vpcd slot 1 (median and p99 in us)\n");
            std::printf("  %-12s %7s  %9s %9s  %9s %9s  %6s %6s\n", "APDU", "samples", "direct", "p99",
                        "service", "p99", "ratio", "p99");
            for (Row &r : rows) {
                Stats d{}, s{};
                dc.apdu = sc.apdu = &r.apdu;
                if (!RoundTrips(dc, r.samples, &d) || !RoundTrips(sc, r.samples, &s)) {
                    std::fprintf(stderr, "transmit failed: %s\n", r.name);
                    rc = 1;
                    continue;
                }
                std::printf("  %-12s %7d  %9.1f %9.1f  %9.1f %9.1f  %6.2f %6.2f\n", r.name, r.samples, d.median_us,
                            d.p99_us, s.median_us, s.p99_us, s.median_us / d.median_us, s.p99_us / d.p99_us);
            }
            Stats f{}, v{};
            if (LoopbackFloor(n, &f))
                std::printf("  TCP loopback round trip alone (the hop the service adds): median %.1f us, p99 %.1f us\n",
                            f.median_us, f.p99_us);
            if (sc.IsValidRoundTrips(n, &v))
                std::printf("  IsValidContext through the service (pcsc-lite answers it without pcscd): median %.1f us, "
                            "p99 %.1f us\n",
                            v.median_us, v.p99_us);
            std::printf("Transmits per second (%.1f s per step, %u cores)\n", secs, std::thread::hardware_concurrency());
            std::printf("  %-12s %7s %9s %12s %9s\n", "APDU", "clients", "direct", "service", "ratio");
            for (int which : {0, 2}) {
                const Row &r = rows[which];
                for (int k : {1, 16, 64}) {
                    double td = Load(k, secs, r.apdu, [] { return std::unique_ptr<Client>(new DirectClient()); });
                    double ts =
                        Load(k, secs, r.apdu, [port] { return std::unique_ptr<Client>(new ServiceClient(port)); });
                    std::printf("  %-12s %7d %9.0f %12.0f %9.2f\n", r.name, k, td, ts, td > 0 ? ts / td : 0.0);
                }
            }
        }
        (void)ccid.Stop();  // the figures are taken; Stop logs its failures
    }
    card.Stop();
    TVarnoAPP_Destroy();
    std::string cmd = std::string("rm -rf ") + root;
    if (std::system(cmd.c_str()) != 0)
        rc = rc ? rc : 0;
    return rc;
}
