// Round trip of a Transmit through the service (client TVarnoPCSC -> remote back-end ->
// TCP loopback -> CCID server session -> pcsc-lite) beside the same Transmit through
// pcsc-lite directly, on the fast card emulator in vpcd slot 1; then transmits per second
// for 1, 16 and 64 concurrent clients, both ways. The CCID server runs in this process on a
// free port, under a temporary VARNO_ROOT.
//
// Needs pcscd with vpcd (scripts/pcsc-fixture.sh start) and slot 1 free.
// Usage: service_bench [round-trips] [seconds-per-load-step]   (defaults 5000, 2)
#include <PCSC/winscard.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/VpcdCard.cpp"
#include "TVarnoCCIDServer.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint8_t kApdu[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
const char *kReader = "Virtual PCD 00 01";

int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (::bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && ::getsockname(fd, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

// One client of either kind: connect once, then Transmit.
struct Client {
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
        BYTE buf[258];
        DWORD len = sizeof buf;
        const SCARD_IO_REQUEST *pci = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        return SCardTransmit(h, pci, kApdu, sizeof kApdu, nullptr, buf, &len) == SCARD_S_SUCCESS && len == 2;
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
    bool Transmit() override
    {
        SCARD_IO_REQUEST_32BITS sp = {proto, 8}, rp = {proto, 8};
        uint8_t buf[258];
        uint32_t len = sizeof buf;
        return pcsc.SCardTransmit(h, &sp, kApdu, sizeof kApdu, &rp, buf, &len) == 0 && len == 2;
    }
};

struct Stats {
    double median_us, p99_us;
};

bool RoundTrips(Client &c, int n, Stats *s)
{
    std::vector<double> t;
    t.reserve(n);
    for (int i = 0; i < 200; i++)  // warm-up
        if (!c.Transmit())
            return false;
    for (int i = 0; i < n; i++) {
        auto a = Clock::now();
        if (!c.Transmit())
            return false;
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    s->median_us = t[t.size() / 2];
    s->p99_us = t[(size_t)(t.size() * 0.99)];
    return true;
}

// Transmits per second with n clients, each on its own thread.
template <class Make>
double Load(int n, double seconds, Make make)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(make());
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

    int port = FreePort();
    char server[256];
    std::snprintf(server, sizeof server,
                  "{\"VarnoComunicaServer\":[{\"Name\":\"bench\",\"HostName\":\"127.0.0.1\",\"PortNumber\":%d,"
                  "\"TypeConexao\":3}]}",
                  port);
    int rc = 0;
    {
        TVarnoCCIDServer ccid;
        if (ccid.CreateCCID(server) != 0) {
            std::fprintf(stderr, "the CCID server did not start\n");
            return 1;
        }
        Stats d{}, s{};
        DirectClient dc;
        ServiceClient sc(port);
        if (!dc.Open() || !RoundTrips(dc, n, &d) || !sc.Open() || !RoundTrips(sc, n, &s)) {
            std::fprintf(stderr, "transmit failed\n");
            rc = 1;
        } else {
            std::printf("Transmit round trip (%d samples, SELECT -> 90 00, card emulator in vpcd slot 1)\n", n);
            std::printf("  direct pcsc-lite : median %8.1f us   p99 %8.1f us\n", d.median_us, d.p99_us);
            std::printf("  through service  : median %8.1f us   p99 %8.1f us\n", s.median_us, s.p99_us);
            std::printf("  ratio service/direct: median %.2f  p99 %.2f   added median %.1f us\n",
                        s.median_us / d.median_us, s.p99_us / d.p99_us, s.median_us - d.median_us);
            std::printf("Transmits per second (%.1f s per step, %u cores)\n", secs, std::thread::hardware_concurrency());
            std::printf("  clients   direct      service     ratio\n");
            for (int k : {1, 16, 64}) {
                double td = Load(k, secs, [] { return std::unique_ptr<Client>(new DirectClient()); });
                double ts = Load(k, secs, [port] { return std::unique_ptr<Client>(new ServiceClient(port)); });
                std::printf("  %7d %9.0f %12.0f %9.2f\n", k, td, ts, td > 0 ? ts / td : 0.0);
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
