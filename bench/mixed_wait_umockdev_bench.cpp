// The CPU of the service and of pcscd while client sessions wait, with no time limit, on two
// back-ends at once: pcsc-lite's reader "Virtual PCD 00 01" and a USB token's reader (one
// GetStatusChange naming both), beside the same sessions idle. The token is emulated under
// umockdev on the real libusb path, so this program runs under umockdev-wrapper
// (scripts/bench.sh runs it through scripts/umockdev-test.sh, with pcscd and the virtual
// reader up and able to take a client per session); the service program is started as a
// child and inherits the test bed. A change of the token then ends every wait.
//
// Usage: mixed_wait_umockdev_bench [sessions] [seconds]   (defaults 500, 10)
#include <sys/resource.h>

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
#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSCMessages.h"
#include "UmockdevCCID.h"
#include "VarnoTestEnv.h"

namespace {

using Bench::Clock;
typedef std::vector<uint8_t> Bytes;
const uint32_t kChanged = 0x0002, kInfinite = 0xFFFFFFFFu;

struct Session {
    FPCSCRawClient c;
    uint32_t ctx = 0;
    std::vector<std::string> readers;   // pcsc-lite's slot 1, the token's, as this session presents them
    std::vector<FPCSC_ReaderState32> states;
};

bool FindReaders(Session &S)
{
    std::vector<std::string> names;
    std::string pcsc, token;
    Bench::ListReaders(S.c, S.ctx, &names);
    for (auto &n : names) {
        if (n.rfind("Token - ", 0) == 0)
            token = n;
        if (n.rfind("Virtual PCD 00 01 ", 0) == 0)
            pcsc = n;
    }
    S.readers = {pcsc, token};
    return !pcsc.empty() && !token.empty();
}

// A wait over both readers: with Timeout 0 and states unknown, the states are learned.
bool Ask(Session &S, uint32_t Timeout)
{
    const char *names[2] = {S.readers[0].c_str(), S.readers[1].c_str()};
    Bytes req;
    if (S.states.empty())
        S.states.assign(2, FPCSC_ReaderState32{});
    FPCSC_BuildReqGetStatusChange(req, S.ctx, Timeout, S.states.data(), names, 2);
    if (Timeout != 0)
        return S.c.Send(FPCSC_SCardGetStatusChange, req);
    auto a = S.c.Call(FPCSC_SCardGetStatusChange, req, 30000);
    std::vector<FPCSC_ReaderState32> back;
    if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 2, &back) != VNE_OK)
        return false;
    for (int i = 0; i < 2; i++)
        S.states[i].dwCurrentState = back[i].dwEventState & ~kChanged;
    return true;
}

int Fail(const char *What)
{
    std::fprintf(stderr, "mixed_wait_umockdev_bench: %s\n", What);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    int sessions = argc > 1 ? std::atoi(argv[1]) : 500;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (sessions < 1 || seconds < 1)
        return Fail("usage: mixed_wait_umockdev_bench [sessions] [seconds]");
    if (!UmockdevCCID::InMockEnvironment())
        return Fail("run it under umockdev-wrapper (scripts/umockdev-test.sh)");
    pid_t pcscd = Bench::FindPcscd();
    if (pcscd < 0)
        return Fail("no pcscd (scripts/pcsc-fixture.sh start)");
    if (ServiceProcess::RaiseOwnDescriptorLimit((rlim_t)sessions * 3 + 512) < (rlim_t)sessions * 2 + 64)
        return Fail("not enough descriptors for the clients");

    VarnoTestEnv env;
    TVarnoAPP_Start(1);
    ServiceProcess::ReservedPort reserved;
    int port = reserved.Port();
    const char *pcsc = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}],"
                       "\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]}";
    if (!Bench::SaveTokenServiceSettings(port, pcsc))
        return Fail("cannot write the settings");

    int rc = 0;
    {
        UmockdevCCID bed;
        auto token = std::make_shared<SimCCIDToken>();
        if (!bed.Plug(token, 1, 2))
            return Fail("cannot plug the emulated token");
        ServiceProcess::Service svc;
        if (!svc.Start(port, env.Path("service.out"), 20000))
            return Fail("the service did not start");
        std::vector<std::unique_ptr<Session>> all;
        for (int i = 0; i < sessions; i++) {
            auto s = std::make_unique<Session>();
            if (!s->c.Connect((uint16_t)port))
                return Fail("a client could not connect");
            if (!Bench::EstablishContext(s->c, &s->ctx))
                return Fail("a client got no context (is pcscd's --max-thread large enough?)");
            auto end = Clock::now() + std::chrono::seconds(20);
            while (!FindReaders(*s) && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (s->readers[0].empty() || s->readers[1].empty())
                return Fail("a session does not list pcsc-lite's slot 1 and the token's reader");
            all.push_back(std::move(s));
        }
        std::printf("CPU while %d sessions each wait on pcsc-lite's \"Virtual PCD 00 01\" and a USB token's reader "
                    "(%d s per figure)\n",
                    sessions, seconds);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (auto &s : all)
            if (!Ask(*s, 0))
                return Fail("no states for the two readers");
        std::vector<double> idle = Bench::Cores({svc.Pid(), pcscd}, seconds);
        int threadsIdle = Bench::Threads(svc.Pid());

        for (auto &s : all)
            if (!Ask(*s, kInfinite))
                return Fail("a wait could not be sent");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        int early = 0;
        for (auto &s : all)
            early += Bench::Answered(s->c) ? 1 : 0;
        std::vector<double> waiting = Bench::Cores({svc.Pid(), pcscd}, seconds);
        int threadsWaiting = Bench::Threads(svc.Pid());
        std::printf("  %-26s %10s %10s\n", "cores", "service", "pcscd");
        std::printf("  %5d sessions idle        %10.3f %10.3f\n", sessions, idle[0], idle[1]);
        std::printf("  %5d sessions waiting     %10.3f %10.3f\n", sessions, waiting[0], waiting[1]);
        std::printf("  waiting beyond idle        %+10.3f %+10.3f (targets under 0.1 and 0.05)\n", waiting[0] - idle[0],
                    waiting[1] - idle[1]);
        std::printf("  service threads: %d with the sessions idle, %d with them waiting (%+d)\n", threadsIdle,
                    threadsWaiting, threadsWaiting - threadsIdle);
        if (early)
            std::printf("  %d waits ended before any change (a fault)\n", early);
        // the token's card taken out ends every wait
        auto t0 = Clock::now();
        token->Remove();
        int changed = 0;
        for (auto &s : all) {
            auto a = s->c.Read(60000);
            std::vector<FPCSC_ReaderState32> back;
            if (a.ok && a.InfoErro == 0 && FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 2, &back) == VNE_OK &&
                (back[1].dwEventState & kChanged) && back[0].dwEventState != 0)
                changed++;
        }
        std::printf("  card out of the token: %d of %d waits ended with it, the last after %.0f ms\n", changed,
                    sessions, Bench::MsSince(t0));
        if (changed != sessions || early)
            rc = 1;
        all.clear();
        int status = 0;
        long ms = 0;
        svc.Stop(SIGTERM, 20000, &status, &ms);
    }
    TVarnoAPP_Destroy();
    return rc;
}
