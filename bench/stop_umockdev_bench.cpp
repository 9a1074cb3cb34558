// How long the service takes to stop (SIGTERM to its exit) with many client sessions, first
// idle (each holds a context over pcsc-lite and the token list), then each inside a
// GetStatusChange with no time limit, in a mix: pcsc-lite's reader "Virtual PCD 00 01"
// alone, a USB token's reader alone, both. Prints the stop's time, the exit status and
// whether any session was given up on. Runs under umockdev-wrapper with pcscd and the
// virtual reader up (scripts/umockdev-test.sh, as the other *_umockdev_bench).
//
// Usage: stop_umockdev_bench [sessions] [program]   (defaults 200, the built service)
// A program given runs in place of the built one (to set another build beside it).
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FPCSCRawClient.h"
#include "ServiceProcess.h"
#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSCMessages.h"
#include "UmockdevCCID.h"
#include "VarnoTestEnv.h"

namespace {

typedef std::vector<uint8_t> Bytes;
const uint32_t kChanged = 0x0002, kInfinite = 0xFFFFFFFFu;

struct Session {
    FPCSCRawClient c;
    uint32_t ctx = 0;
    std::vector<std::string> readers;
    std::vector<FPCSC_ReaderState32> states;
};

// kind 0: both readers, 1: the token's, 2: pcsc-lite's. false when turned away.
bool Open(Session &S, int Port, int Kind)
{
    if (!S.c.Connect((uint16_t)Port) || !Bench::EstablishContext(S.c, &S.ctx))
        return false;
    std::vector<std::string> names;
    std::string pcsc, token;
    Bench::ListReaders(S.c, S.ctx, &names);
    for (auto &n : names) {
        if (n.rfind("Token - ", 0) == 0)
            token = n;
        if (n.rfind("Virtual PCD 00 01 ", 0) == 0)
            pcsc = n;
    }
    if (Kind != 2) {
        if (token.empty())
            return false;
        S.readers.push_back(token);
    }
    if (Kind != 1) {
        if (pcsc.empty())
            return false;
        S.readers.push_back(pcsc);
    }
    std::vector<const char *> n;
    for (auto &r : S.readers)
        n.push_back(r.c_str());
    S.states.assign(S.readers.size(), FPCSC_ReaderState32{});
    Bytes req;
    FPCSC_BuildReqGetStatusChange(req, S.ctx, 0, S.states.data(), n.data(), (uint32_t)n.size());
    auto a = S.c.Call(FPCSC_SCardGetStatusChange, req, 30000);
    std::vector<FPCSC_ReaderState32> back;
    if (!a.ok || a.InfoErro != 0 ||
        FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), (uint32_t)n.size(), &back) != VNE_OK)
        return false;
    for (size_t i = 0; i < back.size(); i++)
        S.states[i].dwCurrentState = back[i].dwEventState & ~kChanged;
    return true;
}

bool StartWait(Session &S)
{
    std::vector<const char *> n;
    for (auto &r : S.readers)
        n.push_back(r.c_str());
    Bytes req;
    FPCSC_BuildReqGetStatusChange(req, S.ctx, kInfinite, S.states.data(), n.data(), (uint32_t)n.size());
    return S.c.Send(FPCSC_SCardGetStatusChange, req);
}

// One service started, Sessions opened (waiting or not), then SIGTERM.
void Round(VarnoTestEnv &Env, int Port, int Sessions, bool Waiting, const char *Program)
{
    const std::string logName = "var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log";
    const size_t logBefore = Env.ReadFile(logName).size();  // the log of earlier rounds
    ServiceProcess::Service svc;
    ServiceProcess::StartOptions opts;
    if (Program)
        opts.Launcher = {"/bin/sh", "-c", "exec \"$0\"", Program};  // runs Program; the built one is $1
    if (!svc.Start(Port, Env.Path("service.out"), 30000, opts)) {
        std::printf("  the service did not start:\n%s\n", svc.Output().c_str());
        return;
    }
    std::vector<std::unique_ptr<Session>> all;
    for (int i = 0; i < Sessions; i++) {
        auto s = std::make_unique<Session>();
        if (Open(*s, Port, i % 3))
            all.push_back(std::move(s));
    }
    int waiting = 0;
    if (Waiting)
        for (auto &s : all)
            waiting += StartWait(*s) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the waits have begun
    int early = 0;
    for (auto &s : all)
        early += Waiting && Bench::Answered(s->c) ? 1 : 0;
    int status = 0;
    long ms = 0;
    bool ended = svc.Stop(SIGTERM, 60000, &status, &ms);
    std::string log = svc.Output() + Env.ReadFile(logName).substr(logBefore);
    bool abandoned = log.find("abandonadas") != std::string::npos;
    bool sanitizer = log.find("WARNING: ThreadSanitizer") != std::string::npos ||
                     log.find("ERROR: AddressSanitizer") != std::string::npos ||
                     log.find("ERROR: LeakSanitizer") != std::string::npos;
    std::printf("  %3zu sessions %-8s stop %6ld ms, %s %d%s%s%s\n", all.size(), Waiting ? "waiting" : "idle", ms,
                ended && WIFEXITED(status) ? "exit" : "ended by", ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                abandoned ? ", sessions given up on" : "", sanitizer ? ", sanitizer report" : "",
                early ? ", waits answered early" : "");
    if (std::getenv("VARNO_BENCH_SHOW_OUTPUT"))
        std::printf("%s\n", log.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
    const char *program = argc > 2 ? argv[2] : nullptr;
    if (sessions < 1) {
        std::fprintf(stderr, "usage: stop_umockdev_bench [sessions] [program]\n");
        return 1;
    }
    if (!UmockdevCCID::InMockEnvironment()) {
        std::fprintf(stderr, "stop_umockdev_bench: run it under umockdev-wrapper (scripts/umockdev-test.sh)\n");
        return 1;
    }
    if (ServiceProcess::RaiseOwnDescriptorLimit((rlim_t)sessions * 3 + 512) < (rlim_t)sessions * 2 + 64) {
        std::fprintf(stderr, "stop_umockdev_bench: not enough descriptors for the clients\n");
        return 1;
    }
    VarnoTestEnv env;
    TVarnoAPP_Start(1);
    ServiceProcess::ReservedPort reserved;
    int port = reserved.Port();
    const char *pcsc = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}],"
                       "\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]}";
    if (!Bench::SaveTokenServiceSettings(port, pcsc)) {
        std::fprintf(stderr, "stop_umockdev_bench: cannot write the settings\n");
        return 1;
    }
    {
        UmockdevCCID bed;
        auto token = std::make_shared<SimCCIDToken>();
        if (!bed.Plug(token, 1, 2)) {
            std::fprintf(stderr, "stop_umockdev_bench: cannot plug the emulated token\n");
            return 1;
        }
        std::printf("SIGTERM with %d client sessions (%s)\n", sessions, program ? program : VARNO_SERVICE_BIN);
        Round(env, port, sessions, false, program);
        Round(env, port, sessions, true, program);
    }
    TVarnoAPP_Destroy();
    return 0;
}
