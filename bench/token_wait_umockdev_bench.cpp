// The service's CPU while client sessions wait, with no time limit, for a change of a USB
// token's reader (GetStatusChange), beside the same sessions idle (connected, context
// established) and beside no session at all; then how soon a card taken out, put back and
// the token unplugged end every wait. The token is emulated under umockdev on the real
// libusb path, so this program runs under umockdev-wrapper (scripts/bench.sh runs it through
// scripts/umockdev-test.sh); the service program is started as a child and inherits the
// test bed.
//
// Under umockdev, libusb's event handling polls the emulated device node while a transfer
// is pending: the token's interrupt read, always pending, costs CPU with no session at all.
// That cost is per token; the figure that matters is the difference between waiting and
// idle sessions.
//
// Usage: token_wait_umockdev_bench [sessions] [seconds]   (defaults 1000, 10)
#include <poll.h>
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
using Bench::MsSince;
typedef std::vector<uint8_t> Bytes;
const uint32_t kChanged = 0x0002, kInfinite = 0xFFFFFFFFu;

Bytes StatusChangeRequest(uint32_t Ctx, uint32_t Timeout, const std::string &Reader, uint32_t Current)
{
    FPCSC_ReaderState32 st{};
    st.dwCurrentState = Current;
    const char *names[1] = {Reader.c_str()};
    Bytes req;
    FPCSC_BuildReqGetStatusChange(req, Ctx, Timeout, &st, names, 1);
    return req;
}

struct Session {
    FPCSCRawClient c;
    uint32_t ctx = 0;
    std::string reader;   // the token's reader as this session's list presents it
};

// The token's reader in the session's list ("" when it is not listed).
std::string TokenReader(Session &S)
{
    std::vector<std::string> names;
    Bench::ListReaders(S.c, S.ctx, &names);
    for (auto &n : names)
        if (n.rfind("Token - ", 0) == 0)
            return n;
    return "";
}

// Every session's answer to its wait: the time to the first and to the last, how many
// came back changed, how many failed.
struct Answers {
    double firstMs = -1, lastMs = -1;
    int changed = 0, other = 0;
    uint32_t state = 0;
};

Answers Collect(std::vector<std::unique_ptr<Session>> &Sessions, Clock::time_point t0)
{
    Answers a;
    std::vector<Session *> pending;
    for (auto &s : Sessions)
        pending.push_back(s.get());
    auto end = t0 + std::chrono::seconds(60);
    while (!pending.empty() && Clock::now() < end) {
        std::vector<pollfd> fds;
        for (Session *s : pending)
            fds.push_back(pollfd{s->c.Fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        double ms = MsSince(t0);
        std::vector<Session *> still;
        for (size_t i = 0; i < pending.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                still.push_back(pending[i]);
                continue;
            }
            if (a.firstMs < 0)
                a.firstMs = ms;
            a.lastMs = ms;
            auto ans = pending[i]->c.Read(10000);
            std::vector<FPCSC_ReaderState32> back;
            if (ans.ok && ans.InfoErro == 0 &&
                FPCSC_ParseAnsReaderStates(ans.Data.data(), ans.Data.size(), 1, &back) == VNE_OK &&
                (back[0].dwEventState & kChanged)) {
                a.changed++;
                a.state = back[0].dwEventState & ~kChanged;
            } else {
                a.other++;
            }
        }
        pending.swap(still);
    }
    a.other += (int)pending.size();
    return a;
}

// Sends every session's unlimited wait on the token's reader with the state it knows.
bool StartWaits(std::vector<std::unique_ptr<Session>> &Sessions, uint32_t Current)
{
    for (auto &s : Sessions)
        if (!s->c.Send(FPCSC_SCardGetStatusChange, StatusChangeRequest(s->ctx, kInfinite, s->reader, Current)))
            return false;
    return true;
}

int Fail(const char *What)
{
    std::fprintf(stderr, "token_wait_umockdev_bench: %s\n", What);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (sessions < 1 || seconds < 1)
        return Fail("usage: token_wait_umockdev_bench [sessions] [seconds]");
    if (!UmockdevCCID::InMockEnvironment())
        return Fail("run it under umockdev-wrapper (scripts/umockdev-test.sh)");
    // one descriptor per client here; the service, which inherits the limit, one per session
    if (ServiceProcess::RaiseOwnDescriptorLimit((rlim_t)sessions * 2 + 512) < (rlim_t)sessions + 64)
        return Fail("not enough descriptors for the clients");

    VarnoTestEnv env;
    TVarnoAPP_Start(1);
    ServiceProcess::ReservedPort reserved;
    int port = reserved.Port();
    if (!Bench::SaveTokenServiceSettings(port, "{\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]}"))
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
        std::printf("Service CPU while sessions wait on one USB token's reader (%d sessions, %d s per figure)\n",
                    sessions, seconds);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double none = Bench::Cores({svc.Pid()}, seconds)[0];

        std::vector<std::unique_ptr<Session>> all;
        for (int i = 0; i < sessions; i++) {
            auto s = std::make_unique<Session>();
            if (!s->c.Connect((uint16_t)port))
                return Fail("a client could not connect");
            if (!Bench::EstablishContext(s->c, &s->ctx))
                return Fail("a client got no context");
            all.push_back(std::move(s));
        }
        // the token's reader and its state, as a client learns them
        auto end = Clock::now() + std::chrono::seconds(20);
        while ((all[0]->reader = TokenReader(*all[0])).empty() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (all[0]->reader.empty())
            return Fail("the token's reader is never listed");
        for (auto &s : all)
            if (s->reader.empty() && (s->reader = TokenReader(*s)).empty())
                return Fail("a session does not list the token's reader");
        const std::string &reader = all[0]->reader;
        uint32_t state = 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));   // its first update has ended
        {
            auto a = all[0]->c.Call(FPCSC_SCardGetStatusChange, StatusChangeRequest(all[0]->ctx, 0, reader, 0));
            std::vector<FPCSC_ReaderState32> back;
            if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 1, &back) != VNE_OK)
                return Fail("no state for the token's reader");
            state = back[0].dwEventState & ~kChanged;
        }
        double idle = Bench::Cores({svc.Pid()}, seconds)[0];

        if (!StartWaits(all, state))
            return Fail("a wait could not be sent");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int early = 0;
        for (auto &s : all)
            early += Bench::Answered(s->c) ? 1 : 0;
        double waiting = Bench::Cores({svc.Pid()}, seconds)[0];
        std::printf("  no session:                %.3f cores (the emulated token's own cost)\n", none);
        std::printf("  %5d sessions idle:        %.3f cores\n", sessions, idle);
        std::printf("  %5d sessions waiting:     %.3f cores\n", sessions, waiting);
        std::printf("  waiting beyond idle:       %+.3f cores (target under 0.1)\n", waiting - idle);
        if (early)
            std::printf("  %d waits ended before any change (a fault)\n", early);

        // How late a change ends every wait: the card out, back in, the token unplugged.
        std::printf("Every wait ended by a change (time after the change: first answer, last answer)\n");
        struct Step {
            const char *what;
            int act;   // 0 card out, 1 card in, 2 unplugged
        } steps[] = {{"card taken out", 0}, {"card put back", 1}, {"token unplugged", 2}};
        for (const Step &st : steps) {
            auto t0 = Clock::now();
            if (st.act == 0)
                token->Remove();
            else if (st.act == 1)
                token->Insert();
            else
                bed.Unplug(1, 2);
            Answers a = Collect(all, t0);
            std::printf("  %-16s %5d changed, %d other; first %.0f ms, last %.0f ms; state now 0x%04X\n", st.what,
                        a.changed, a.other, a.firstMs, a.lastMs, a.state);
            if (a.other)
                rc = 1;
            if (st.act == 2)
                break;
            // the token's own update after the change (power up and down) ends first
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto q = all[0]->c.Call(FPCSC_SCardGetStatusChange, StatusChangeRequest(all[0]->ctx, 0, reader, 0));
            std::vector<FPCSC_ReaderState32> back;
            if (!q.ok || q.InfoErro != 0 || FPCSC_ParseAnsReaderStates(q.Data.data(), q.Data.size(), 1, &back) != VNE_OK)
                return Fail("no state for the token's reader");
            state = back[0].dwEventState & ~kChanged;
            if (!StartWaits(all, state))
                return Fail("a wait could not be sent");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        all.clear();
        int status = 0;
        long ms = 0;
        svc.Stop(SIGTERM, 20000, &status, &ms);
    }
    TVarnoAPP_Destroy();
    return rc;
}
