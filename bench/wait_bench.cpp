// CPU of status-change waits over two back-ends: service B (the built program) whose
// CCID_PCSC names pcsc-lite and a remote service A (the same program, pcsc-lite behind it).
// N client sessions of B each establish and list; then, for a window, they are idle; then
// each waits without limit on pcsc-lite's reader "Virtual PCD 00 01" (through B's own
// back-end) and on "Virtual PCD 00 00" through A. The CPU time of B, of A and of pcscd in
// each window is printed in cores, beside the difference. Nothing changes meanwhile, so a
// wait that costs anything beyond idle is a wait that looks again and again.
//
// Needs pcscd with vpcd (scripts/pcsc-fixture.sh start) able to take 3 N clients (B: one
// context per session; A: two per session of B, its own and its waits'): bench.sh starts it
// with a larger --max-thread.
// Usage: wait_bench [sessions] [seconds-per-window]   (defaults 500, 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FPCSCRawClient.h"
#include "ServiceProcess.h"
#include "TVarnoPCSCMessages.h"
#include "VarnoTestEnv.h"

namespace {

const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";
const std::string kDLL = "{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}";

struct Service {
    ServiceProcess::ReservedPort Port;
    ServiceProcess::Service Process;
    bool Start(VarnoTestEnv &env, const std::string &Folder, const std::string &PCSC)
    {
        if (!env.WriteFile(Folder + "/" + kGroupFile,
                           "\"CCID_PCSC\"=" + ServiceProcess::Quoted(PCSC) +
                               "\n\"CCID_MaxSessions\"=dword:00002000\n\"CCID_Server\"=" +
                               ServiceProcess::Quoted(ServiceProcess::ServerJSON(Port.Port())) + "\n"))
            return false;
        setenv("VARNO_ROOT", env.Path(Folder).c_str(), 1);
        bool started = Process.Start(Port.Port(), env.Path(Folder + ".out"), 30000);
        setenv("VARNO_ROOT", env.Root().c_str(), 1);
        if (!started)
            fprintf(stderr, "%s did not start:\n%s\n", Folder.c_str(), Process.Output().c_str());
        return started;
    }
};

struct Session {
    FPCSCRawClient C;
    uint32_t Ctx = 0;
    std::vector<std::string> Names;
    bool Open(int Port)
    {
        return C.Connect((uint16_t)Port) && Bench::EstablishContext(C, &Ctx) &&
               Bench::ListReaders(C, Ctx, &Names, 30000);
    }
    // The reader of the vpcd slot with Hops suffixes (1: B's pcsc-lite, 2: through A).
    std::string Reader(int Slot, int Hops) const
    {
        return PresentedReader(Names, "Virtual PCD 00 0" + std::to_string(Slot), Hops);
    }
    // Learns the readers' states (dwTimeout 0, state unaware), then sends the unlimited wait.
    bool Wait(const std::vector<std::string> &Readers)
    {
        std::vector<const char *> names;
        for (const std::string &r : Readers)
            names.push_back(r.c_str());
        std::vector<FPCSC_ReaderState32> st(Readers.size());
        for (FPCSC_ReaderState32 &s : st)
            s = FPCSC_ReaderState32{};
        std::vector<uint8_t> req;
        FPCSC_BuildReqGetStatusChange(req, Ctx, 0, st.data(), names.data(), (uint32_t)st.size());
        FPCSCRawClient::Answer a = C.Call(FPCSC_SCardGetStatusChange, req, 30000);
        std::vector<FPCSC_ReaderState32> got;
        if (!a.ok || a.InfoErro != 0 ||
            FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), (uint32_t)st.size(), &got) != VNE_OK)
            return false;
        for (size_t i = 0; i < st.size(); i++)
            st[i].dwCurrentState = got[i].dwEventState & ~0x0002u;
        req.clear();
        FPCSC_BuildReqGetStatusChange(req, Ctx, 0xFFFFFFFFu, st.data(), names.data(), (uint32_t)st.size());
        return C.Send(FPCSC_SCardGetStatusChange, req);
    }
};

struct Sample {
    double b, a, pcscd;
};

// CPU of each process over Seconds, in cores.
Sample Measure(pid_t B, pid_t A, pid_t Pcscd, int Seconds)
{
    std::vector<double> c = Bench::Cores({B, A, Pcscd}, Seconds);
    return {c[0], c[1], c[2]};
}

}  // namespace

int main(int argc, char **argv)
{
    int sessions = argc > 1 ? atoi(argv[1]) : 500;
    int seconds = argc > 2 ? atoi(argv[2]) : 10;
    if (sessions < 1 || seconds < 1) {
        fprintf(stderr, "Usage: wait_bench [sessions] [seconds-per-window]\n");
        return 2;
    }
    ServiceProcess::RaiseOwnDescriptorLimit((rlim_t)sessions * 4 + 256);  // inherited by the services
    pid_t pcscd = Bench::FindPcscd();
    if (pcscd < 0) {
        fprintf(stderr, "wait_bench: no pcscd (scripts/pcsc-fixture.sh start)\n");
        return 1;
    }
    VarnoTestEnv env;
    Service a, b;
    if (!a.Start(env, "a", "{\"VarnoDLL\":[" + kDLL + "]}"))
        return 1;
    if (!b.Start(env, "b",
                 "{\"VarnoDLL\":[" + kDLL + "],\"VarnoComunica\":[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\","
                 "\"PortNumber\":" + std::to_string(a.Port.Port()) + ",\"TypeConexao\":1}]}"))
        return 1;
    std::vector<std::unique_ptr<Session>> all;
    for (int i = 0; i < sessions; i++) {
        all.push_back(std::make_unique<Session>());
        if (!all.back()->Open(b.Port.Port())) {
            fprintf(stderr, "wait_bench: session %d could not open\n%s\n", i, b.Process.Output().c_str());
            return 1;
        }
    }
    const std::vector<std::string> readers = {all[0]->Reader(1, 1), all[0]->Reader(0, 2)};
    if (readers[0].empty() || readers[1].empty()) {
        fprintf(stderr, "wait_bench: the readers of slot 1 (B) and slot 0 (through A) are not listed\n");
        return 1;
    }
    printf("Status-change waits: %d sessions of B, each on \"%s\" (pcsc-lite) and \"%s\" (remote, A)\n", sessions,
           readers[0].c_str(), readers[1].c_str());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the start's own work is over
    Sample idle = Measure(b.Process.Pid(), a.Process.Pid(), pcscd, seconds);
    int threadsIdle = Bench::Threads(b.Process.Pid());
    for (int i = 0; i < sessions; i++) {
        // each session's own names (the suffix of B's remote back-end is per session)
        std::vector<std::string> own = {all[i]->Reader(1, 1), all[i]->Reader(0, 2)};
        if (!all[i]->Wait(own)) {
            fprintf(stderr, "wait_bench: session %d could not begin its wait\n", i);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every wait has reached its back-ends
    Sample waiting = Measure(b.Process.Pid(), a.Process.Pid(), pcscd, seconds);
    int threadsWaiting = Bench::Threads(b.Process.Pid());
    int answered = 0;
    for (auto &s : all) {
        FPCSCRawClient::Answer ans = s->C.Read(1);
        answered += ans.ok ? 1 : 0;
    }
    printf("  %-28s %10s %10s %10s\n", "CPU (cores) over " , "service B", "service A", "pcscd");
    printf("  %-28s %10.4f %10.4f %10.4f\n", "idle sessions", idle.b, idle.a, idle.pcscd);
    printf("  %-28s %10.4f %10.4f %10.4f\n", "waiting sessions", waiting.b, waiting.a, waiting.pcscd);
    printf("  %-28s %10.4f %10.4f %10.4f\n", "waiting beyond idle", waiting.b - idle.b, waiting.a - idle.a,
           waiting.pcscd - idle.pcscd);
    printf("  service B's threads: %d with the sessions idle, %d with them waiting (%+d)\n", threadsIdle,
           threadsWaiting, threadsWaiting - threadsIdle);
    printf("  waits answered while nothing changed: %d (0 expected)\n", answered);
    all.clear();
    int status = 0;
    long ms = 0;
    b.Process.Stop(SIGTERM, 20000, &status, &ms);
    a.Process.Stop(SIGTERM, 20000, &status, &ms);
    return 0;
}
