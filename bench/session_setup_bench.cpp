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
    std::string Error;  // what the last failure was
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
        LONG rv = Establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Ctx);
        if (rv != SCARD_S_SUCCESS)
            return Failed("direct EstablishContext", rv);
        char names[4096];
        DWORD len = sizeof names;
        rv = List(Ctx, nullptr, names, &len);
        return rv == SCARD_S_SUCCESS || Failed("direct ListReaders", rv);
    }
    bool Finish() override
    {
        LONG rv = Ctx ? Release(Ctx) : SCARD_S_SUCCESS;
        Ctx = 0;
        return rv == SCARD_S_SUCCESS || Failed("direct ReleaseContext", rv);
    }
    bool Failed(const char *What, LONG Rv)
    {
        char t[96];
        snprintf(t, sizeof t, "%s 0x%08lX", What, (unsigned long)Rv);
        Error = t;
        return false;
    }
};

// Through the service: a client connection of its own.
struct Service : Way {
    int Port;
    FPCSCRawClient C;
    uint32_t Ctx = 0;
    explicit Service(int P) : Port(P) {}
    bool EstablishAndList() override
    {
        Ctx = 0;
        if (!C.Connect((uint16_t)Port))
            return Failed("service connect", 0);
        FPCSCRawClient::Answer a = C.Call(FPCSC_SCardEstablishContext, U32s({2}), 30000);
        if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &Ctx) != VNE_OK) {
            C.Close();
            Ctx = 0;
            return Failed("service EstablishContext", a.ok ? a.InfoErro : 0xFFFFFFFFu);
        }
        std::vector<std::string> names;
        return Bench::ListReaders(C, Ctx, &names, 30000) || Failed("service ListReaders", 0);
    }
    bool Finish() override
    {
        bool ok = true;
        if (Ctx) {
            FPCSCRawClient::Answer a = C.Call(FPCSC_SCardReleaseContext, U32s({Ctx}), 30000);
            ok = (a.ok && a.InfoErro == 0) || Failed("service ReleaseContext", a.ok ? a.InfoErro : 0xFFFFFFFFu);
        }
        C.Close();
        Ctx = 0;
        return ok;
    }
    bool Failed(const char *What, uint32_t Code)
    {
        char t[96];
        snprintf(t, sizeof t, "%s (error %u)", What, Code);
        Error = t;
        return false;
    }
};

struct Figures {
    bool ok = false;  // some session succeeded
    int failed = 0;
    std::string firstError;
    double perSecond = 0, p50Ms = 0, p99Ms = 0;
};

// Clients sessions, AtATime threads each making one after another. A failed session counts
// as failed and is not timed.
template <class Make>
Figures Steady(int Clients, int AtATime, Make make)
{
    Figures f;
    std::vector<std::unique_ptr<Way>> ways;
    for (int i = 0; i < AtATime; i++) {
        ways.push_back(make());
        if (!ways.back()->Prepare()) {
            f.firstError = "prepare";
            return f;
        }
    }
    std::atomic<int> next{0}, failed{0};
    std::mutex errorLock;
    std::vector<std::vector<double>> times(AtATime);
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int t = 0; t < AtATime; t++)
        threads.emplace_back([&, t] {
            while (next.fetch_add(1) < Clients) {
                auto a = Clock::now();
                bool ok = ways[t]->EstablishAndList();
                ok = ways[t]->Finish() && ok;
                if (!ok) {
                    if (failed++ == 0) {
                        std::lock_guard<std::mutex> g(errorLock);
                        f.firstError = ways[t]->Error;
                    }
                    continue;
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
    f.failed = failed.load();
    if (all.empty())
        return f;
    std::sort(all.begin(), all.end());
    f.ok = true;
    f.perSecond = (double)all.size() / wall;
    f.p50Ms = all[all.size() / 2];
    f.p99Ms = all[(size_t)((double)all.size() * 0.99)];
    return f;
}

// Clients sessions started together: milliseconds until every one has listed (or failed);
// -1 when none could be prepared. *Failed: how many failed, *FirstError the first's error.
template <class Make>
double AllAtOnce(int Clients, Make make, int *Failed, std::string *FirstError)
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
    std::atomic<int> listed{0}, failed{0};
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
                if (!ok && failed++ == 0)
                    *FirstError = ways[i]->Error;
            }
            listed++;
            // the session ends only once all have listed: each one counts while the others set up
            while (listed.load() < Clients)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ways[i]->Finish();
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
    *Failed = failed.load();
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
    Steady(std::min(clients, 2 * atATime), atATime, direct);
    Steady(std::min(clients, 2 * atATime), atATime, through);
    printf("Session set-up (EstablishContext, ListReaders, ReleaseContext, end), %d clients, %u cores\n", clients,
           std::thread::hardware_concurrency());
    printf("  %-32s %10s %10s %10s %10s\n", "", "direct", "service", "ratio", "target");
    int rc = 0;
    for (bool busy : {false, true}) {
        Spinners spin;
        if (busy)
            spin.Start();
        const char *beside = busy ? " (busy)" : "";
        Figures d = Steady(clients, atATime, direct);
        Figures s = Steady(clients, atATime, through);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sessions' ends settle
        int dFailed = 0, sFailed = 0;
        std::string dError, sError;
        double dAll = AllAtOnce(clients, direct, &dFailed, &dError);
        double sAll = AllAtOnce(clients, through, &sFailed, &sError);
        char label[64];
        snprintf(label, sizeof label, "%d at a time, sessions/s%s", atATime, beside);
        printf("  %-32s %10.0f %10.0f %10.2f %10s\n", label, d.perSecond, s.perSecond,
               d.perSecond > 0 ? s.perSecond / d.perSecond : 0.0, ">= 0.3");
        printf("  %-32s %10.2f %10.2f %10.2f\n", "  p50 (ms)", d.p50Ms, s.p50Ms, d.p50Ms > 0 ? s.p50Ms / d.p50Ms : 0.0);
        printf("  %-32s %10.2f %10.2f %10.2f %10s\n", "  p99 (ms)", d.p99Ms, s.p99Ms, d.p99Ms > 0 ? s.p99Ms / d.p99Ms : 0.0,
               "<= 4");
        printf("  %-32s %10d %10d\n", "  failed sessions", d.failed, s.failed);
        snprintf(label, sizeof label, "all at once, all listed (ms)%s", busy ? " (b)" : "");
        printf("  %-32s %10.0f %10.0f %10.2f %10s\n", label, dAll, sAll, dAll > 0 ? sAll / dAll : 0.0, "<= 10");
        printf("  %-32s %10d %10d\n", "  failed sessions", dFailed, sFailed);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the service ends those sessions
        for (const std::string *e : {&d.firstError, &s.firstError, &dError, &sError})
            if (!e->empty())
                printf("  first failure: %s\n", e->c_str());
        if (d.failed || s.failed || dFailed || sFailed || dAll < 0 || sAll < 0)
            rc = 1;
        fflush(stdout);
    }
    int status = 0;
    long ms = 0;
    service.Stop(SIGTERM, 20000, &status, &ms);
    return rc;
}
