// Clients of service B waiting on a reader of service A: B (the built program, or the one
// VARNO_BENCH_SERVICE names, to set another version beside it) whose CCID_PCSC names only A
// as a remote service, A with pcsc-lite behind it, both at their default settings. N client
// sessions of B each establish, list, learn the state of "Virtual PCD 00 00" through A and
// wait on it without limit. Printed: how many got to wait, the sessions A holds (TCP
// connections established to its port), the threads of B and A, then, once the card of
// slot 0 is taken out, how long until every wait was answered. The card is put back.
//
// Needs pcscd with vpcd (scripts/pcsc-fixture.sh start; for 1000 clients with the README's
// --max-thread=1224 --max-card-handle-per-reader=1224) and the fixture's card in slot 0.
// Usage: remote_wait_bench [clients]   (default 1000)
#include <cstdlib>
#include <cstring>

namespace {
const char *RemoteWaitBenchProgram()
{
    const char *p = getenv("VARNO_BENCH_SERVICE");
    return p != nullptr && *p ? p : VARNO_BUILT_SERVICE_BIN;
}
}  // namespace

#include <chrono>
#include <cstdio>
#include <fstream>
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
        if (!env.WriteFile(Folder + "/" + kGroupFile, "\"CCID_PCSC\"=" + ServiceProcess::Quoted(PCSC) +
                                                          "\n\"CCID_Server\"=" +
                                                          ServiceProcess::Quoted(ServiceProcess::ServerJSON(Port.Port())) +
                                                          "\n"))
            return false;
        setenv("VARNO_ROOT", env.Path(Folder).c_str(), 1);
        bool started = Process.Start(Port.Port(), env.Path(Folder + ".out"), 30000);
        setenv("VARNO_ROOT", env.Root().c_str(), 1);
        if (!started)
            fprintf(stderr, "%s did not start:\n%s\n", Folder.c_str(), Process.Output().c_str());
        return started;
    }
};

// TCP connections established to Port (its listening end).
int ConnectionsTo(int Port)
{
    int count = 0;
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            char local[64] = {0}, remote[64] = {0};
            unsigned st = 0;
            if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3 || st != 1)
                continue;
            const char *colon = strrchr(local, ':');
            if (colon != nullptr && (int)strtol(colon + 1, nullptr, 16) == Port)
                count++;
        }
    }
    return count;
}

// The fixture's card of slot 0 in or out (pcsc-fixture.sh waits until pcscd reports it).
bool Card0(const char *OnOff)
{
    std::string cmd = std::string("'") + VARNO_TEST_SOURCE_DIR + "/scripts/pcsc-fixture.sh' card 0 " + OnOff +
                      " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

int Threads(pid_t Pid)
{
    std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return atoi(line.c_str() + 8);
    return -1;
}

// One client of B: learns the state of its reader of slot 0 through A (dwTimeout 0, state
// unaware), then sends the unlimited wait; false when any step failed.
struct Client {
    FPCSCRawClient C;
    uint32_t Ctx = 0;
    bool Waiting = false;
    bool Begin(int Port)
    {
        std::vector<std::string> names;
        if (!C.Connect((uint16_t)Port) || !Bench::EstablishContext(C, &Ctx) || !Bench::ListReaders(C, Ctx, &names, 30000))
            return false;
        const std::string reader = PresentedReader(names, "Virtual PCD 00 00", 2);
        if (reader.empty())
            return false;
        const char *name = reader.c_str();
        FPCSC_ReaderState32 st = FPCSC_ReaderState32{};
        std::vector<uint8_t> req;
        FPCSC_BuildReqGetStatusChange(req, Ctx, 0, &st, &name, 1);
        FPCSCRawClient::Answer a = C.Call(FPCSC_SCardGetStatusChange, req, 30000);
        std::vector<FPCSC_ReaderState32> got;
        if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 1, &got) != VNE_OK ||
            (got[0].dwEventState & 0x0020u) == 0)
            return false;
        st.dwCurrentState = got[0].dwEventState & ~0x0002u;
        req.clear();
        FPCSC_BuildReqGetStatusChange(req, Ctx, 0xFFFFFFFFu, &st, &name, 1);
        return Waiting = C.Send(FPCSC_SCardGetStatusChange, req);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    int clients = argc > 1 ? atoi(argv[1]) : 1000;
    if (clients < 1) {
        fprintf(stderr, "Usage: remote_wait_bench [clients]\n");
        return 2;
    }
    ServiceProcess::RaiseOwnDescriptorLimit((rlim_t)clients * 4 + 256);  // inherited by the services
    if (Bench::FindPcscd() < 0) {
        fprintf(stderr, "remote_wait_bench: no pcscd (scripts/pcsc-fixture.sh start)\n");
        return 1;
    }
    VarnoTestEnv env;
    Service a, b;
    if (!a.Start(env, "a", "{\"VarnoDLL\":[" + kDLL + "]}"))
        return 1;
    if (!b.Start(env, "b", "{\"VarnoComunica\":[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"PortNumber\":" +
                               std::to_string(a.Port.Port()) + ",\"TypeConexao\":1}]}"))
        return 1;
    printf("Clients of B waiting without limit on A's reader (%s)\n", RemoteWaitBenchProgram());
    std::vector<std::unique_ptr<Client>> all;
    int waiting = 0;
    for (int i = 0; i < clients; i++) {
        all.push_back(std::make_unique<Client>());
        waiting += all.back()->Begin(b.Port.Port()) ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every wait has settled
    int early = 0;
    for (auto &c : all)
        early += c->Waiting && Bench::Answered(c->C) ? 1 : 0;
    printf("  clients %d, waiting %d, answered before any change %d\n", clients, waiting - early, early);
    printf("  sessions held at A %d, threads of B %d, of A %d\n", ConnectionsTo(a.Port.Port()),
           Threads(b.Process.Pid()), Threads(a.Process.Pid()));
    auto out = Bench::Clock::now();
    if (!Card0("off")) {
        fprintf(stderr, "remote_wait_bench: the card of slot 0 did not go out\n");
        return 1;
    }
    int ended = 0;
    double last = 0;
    for (auto &c : all) {
        if (!c->Waiting)
            continue;
        const int left = 30000 - (int)Bench::MsSince(out);
        FPCSCRawClient::Answer ans = c->C.Read(left > 1 ? left : 1);
        if (ans.ok) {
            ended++;
            last = Bench::MsSince(out);
        }
    }
    printf("  card out: %d waits answered within 30 s, the last %.0f ms after the card was taken out\n", ended, last);
    all.clear();
    (void)Card0("on");
    int status = 0;
    long ms = 0;
    b.Process.Stop(SIGTERM, 20000, &status, &ms);
    a.Process.Stop(SIGTERM, 20000, &status, &ms);
    return 0;
}
