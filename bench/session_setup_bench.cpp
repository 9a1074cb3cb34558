// Session set-up through the service (the built program, its CCID_PCSC on pcsc-lite) beside
// pcsc-lite directly, in one run. A client session is: EstablishContext, ListReaders,
// ReleaseContext and the end of the client (through the service: a TCP connection to it,
// closed after the release). Two loads:
//   - CLIENTS sessions, AT_A_TIME of them at once (each thread starts its next session when
//     its last ended): sessions a second, and the median and 99th percentile of a
//     session's time;
//   - CLIENTS sessions all at once (each on its own thread, released together): the time
//     until every one of them has listed the readers.
// Both loads run twice: on the machine as it is, then beside one spinning process per core.
// Directly, each thread calls a copy of pcsc-lite of its own (pcsc-lite's client library is
// not safe for contexts of several threads made and released at the same time), loaded
// before the clock starts.
//
// Needs pcscd with vpcd (scripts/pcsc-fixture.sh start) able to take CLIENTS clients at once
// (bench.sh starts it with a larger --max-thread).
// Usage: session_setup_bench [CLIENTS [AT_A_TIME]]   (defaults 1000, 50)
#include <PCSC/winscard.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FPCSCRawClient.h"
#include "ServiceProcess.h"
#include "TVarnoDLL.h"
#include "TVarnoPCSCMessages.h"
#include "VarnoTestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";

// One client's way to make a session: Prepare (before the clock), then Establish and List
// (the session has listed), then Finish (release and end).
struct Way {
    virtual ~Way() = default;
    virtual bool Prepare() { return true; }
    virtual bool EstablishAndList() = 0;
    virtual bool Finish() = 0;
};

// pcsc-lite straight, through a copy of the library of this client's own.
struct Direct : Way {
    typedef LONG (*FnEstablish)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    typedef LONG (*FnRelease)(SCARDCONTEXT);
    typedef LONG (*FnList)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    TVarnoDLL Lib;
    FnEstablish Establish = nullptr;
    FnRelease Release = nullptr;
    FnList List = nullptr;
    SCARDCONTEXT Ctx = 0;
    bool Prepare() override
    {
        if (Lib.IsLoaded)
            return true;
        void *e = nullptr, *r = nullptr, *l = nullptr;
        if (!Lib.OpenPrivate("libpcsclite.so.1") || !Lib.GetAddress("SCardEstablishContext", &e) ||
            !Lib.GetAddress("SCardReleaseContext", &r) || !Lib.GetAddress("SCardListReaders", &l))
            return false;
        Establish = (FnEstablish)e;
        Release = (FnRelease)r;
        List = (FnList)l;
        return true;
    }
    bool EstablishAndList() override
    {
        Ctx = 0;
        if (Establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Ctx) != SCARD_S_SUCCESS)
            return false;
        char names[4096];
        DWORD len = sizeof names;
        return List(Ctx, nullptr, names, &len) == SCARD_S_SUCCESS && len > 1;
    }
    bool Finish() override { return Ctx && Release(Ctx) == SCARD_S_SUCCESS; }
};

// Through the service: a client connection of its own.
struct Service : Way {
    int Port;
    FPCSCRawClient C;
    uint32_t Ctx = 0;
    explicit Service(int P) : Port(P) {}
    bool EstablishAndList() override
    {
        std::vector<std::string> names;
        return C.Connect((uint16_t)Port) && Bench::EstablishContext(C, &Ctx) &&
               Bench::ListReaders(C, Ctx, &names, 30000) && !names.empty();
    }
    bool Finish() override
    {
        FPCSCRawClient::Answer a = C.Call(FPCSC_SCardReleaseContext, U32s({Ctx}), 30000);
        C.Close();
        return a.ok && a.InfoErro == 0;
    }
};

struct Figures {
    bool ok = false;
    double perSecond = 0, p50Ms = 0, p99Ms = 0;
};

// Clients sessions, AtATime threads each making one after another.
template <class Make>
Figures Steady(int Clients, int AtATime, Make make)
{
    std::vector<std::unique_ptr<Way>> ways;
    for (int i = 0; i < AtATime; i++) {
        ways.push_back(make());
        if (!ways.back()->Prepare())
            return Figures();
    }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> times(AtATime);
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int t = 0; t < AtATime; t++)
        threads.emplace_back([&, t] {
            while (!failed.load() && next.fetch_add(1) < Clients) {
                auto a = Clock::now();
                if (!ways[t]->EstablishAndList() || !ways[t]->Finish()) {
                    failed = true;
                    break;
                }
                times[t].push_back(Bench::MsSince(a));
            }
        });
    for (std::thread &t : threads)
        t.join();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto &v : times)
        all.insert(all.end(), v.begin(), v.end());
    Figures f;
    if (failed.load() || all.empty())
        return f;
    std::sort(all.begin(), all.end());
    f.ok = true;
    f.perSecond = (double)all.size() / wall;
    f.p50Ms = all[all.size() / 2];
    f.p99Ms = all[(size_t)((double)all.size() * 0.99)];
    return f;
}

// Clients sessions started together: milliseconds until every one has listed; -1 on a failure.
template <class Make>
double AllAtOnce(int Clients, Make make)
{
    std::vector<std::unique_ptr<Way>> ways;
    for (int i = 0; i < Clients; i++) {
        ways.push_back(make());
        if (!ways.back()->Prepare())
            return -1;
    }
    std::mutex lock;
    std::condition_variable cv;
    bool go = false;
    int ready = 0;
    std::atomic<int> listed{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    Clock::time_point t0, last;
    std::mutex lastLock;
    for (int i = 0; i < Clients; i++)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> g(lock);
                ready++;
                cv.notify_all();
                cv.wait(g, [&] { return go; });
            }
            bool ok = ways[i]->EstablishAndList();
            {
                std::lock_guard<std::mutex> g(lastLock);
                last = std::max(last, Clock::now());
            }
            listed++;
            // the session ends only once all have listed: each one counts while the others set up
            while (ok && listed.load() < Clients && !failed.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!ok || !ways[i]->Finish())
                failed = true;
        });
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return ready == Clients; });
        go = true;
        t0 = Clock::now();
        last = t0;
    }
    cv.notify_all();
    for (std::thread &t : threads)
        t.join();
    if (failed.load())
        return -1;
    return std::chrono::duration<double, std::milli>(last - t0).count();
}

// One spinning process per core, ended by Stop.
struct Spinners {
    std::vector<pid_t> Pids;
    void Start()
    {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; i++) {
            pid_t p = fork();
            if (p == 0) {
                for (volatile unsigned long k = 0;; k = k + 1) {
                }
            }
            if (p > 0)
                Pids.push_back(p);
        }
    }
    void Stop()
    {
        for (pid_t p : Pids)
            kill(p, SIGKILL);
        for (pid_t p : Pids) {
            int st;
            waitpid(p, &st, 0);
        }
        Pids.clear();
    }
    ~Spinners() { Stop(); }
};

}  // namespace

int main(int argc, char **argv)
{
    int clients = argc > 1 ? atoi(argv[1]) : 1000;
    int atATime = argc > 2 ? atoi(argv[2]) : 50;
    if (clients < 1 || atATime < 1) {
        fprintf(stderr, "Usage: session_setup_bench [CLIENTS [AT_A_TIME]]\n");
        return 2;
    }
    // each client at once holds its connection to the service and the service's to pcscd, and
    // a direct client its own to pcscd
    ServiceProcess::RaiseOwnDescriptorLimit((rlim_t)clients * 4 + 256);
    if (Bench::FindPcscd() < 0) {
        fprintf(stderr, "session_setup_bench: no pcscd (scripts/pcsc-fixture.sh start)\n");
        return 1;
    }
    VarnoTestEnv env;
    ServiceProcess::ReservedPort port;
    ServiceProcess::Service service;
    const std::string pcsc = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";
    if (!env.WriteFile(std::string("svc/") + kGroupFile,
                       "\"CCID_PCSC\"=" + ServiceProcess::Quoted(pcsc) + "\n\"CCID_MaxSessions\"=dword:00002000\n" +
                           "\"CCID_Server\"=" + ServiceProcess::Quoted(ServiceProcess::ServerJSON(port.Port())) +
                           "\n")) {
        fprintf(stderr, "session_setup_bench: the settings could not be written\n");
        return 1;
    }
    setenv("VARNO_ROOT", env.Path("svc").c_str(), 1);
    bool started = service.Start(port.Port(), env.Path("svc.out"), 30000);
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    if (!started) {
        fprintf(stderr, "session_setup_bench: the service did not start:\n%s\n", service.Output().c_str());
        return 1;
    }
    const int p = port.Port();
    auto direct = [] { return std::unique_ptr<Way>(new Direct()); };
    auto through = [p] { return std::unique_ptr<Way>(new Service(p)); };
    // warm-up: the first sessions of each way load what later ones find ready
    if (!Steady(std::min(clients, 2 * atATime), atATime, direct).ok ||
        !Steady(std::min(clients, 2 * atATime), atATime, through).ok) {
        fprintf(stderr, "session_setup_bench: a warm-up session failed\n%s\n", service.Output().c_str());
        return 1;
    }
    printf("Session set-up (EstablishContext, ListReaders, ReleaseContext, end), %d clients, %u cores\n", clients,
           std::thread::hardware_concurrency());
    printf("  %-30s %10s %10s %10s %10s\n", "", "direct", "service", "ratio", "target");
    int rc = 0;
    for (bool busy : {false, true}) {
        Spinners spin;
        if (busy)
            spin.Start();
        const char *beside = busy ? " (busy)" : "";
        Figures d = Steady(clients, atATime, direct);
        Figures s = Steady(clients, atATime, through);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sessions' ends settle
        double dAll = AllAtOnce(clients, direct);
        double sAll = AllAtOnce(clients, through);
        if (!d.ok || !s.ok || dAll < 0 || sAll < 0) {
            fprintf(stderr, "session_setup_bench: a session failed%s\n", beside);
            rc = 1;
            continue;
        }
        char label[64];
        snprintf(label, sizeof label, "%d at a time, sessions/s%s", atATime, beside);
        printf("  %-30s %10.0f %10.0f %10.2f %10s\n", label, d.perSecond, s.perSecond, s.perSecond / d.perSecond,
               ">= 0.3");
        printf("  %-30s %10.2f %10.2f %10.2f\n", "  p50 (ms)", d.p50Ms, s.p50Ms, s.p50Ms / d.p50Ms);
        printf("  %-30s %10.2f %10.2f %10.2f %10s\n", "  p99 (ms)", d.p99Ms, s.p99Ms, s.p99Ms / d.p99Ms, "<= 4");
        snprintf(label, sizeof label, "all at once, all listed (ms)%s", busy ? " (b)" : "");
        printf("  %-30s %10.0f %10.0f %10.2f %10s\n", label, dAll, sAll, sAll / dAll, "<= 10");
        fflush(stdout);
    }
    int status = 0;
    long ms = 0;
    service.Stop(SIGTERM, 20000, &status, &ms);
    return rc;
}
