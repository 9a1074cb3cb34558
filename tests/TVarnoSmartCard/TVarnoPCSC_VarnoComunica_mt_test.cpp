// The remote back-end's shared watcher under threads (also run under ThreadSanitizer): many
// back-ends of one server wait, are cancelled, ended from other threads and go away while
// the server's reader keeps changing; every wait ends, and the last back-end ends the watcher.
#include "TVarnoPCSC_VarnoComunica.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCScriptedServer.h"
#include "StoppingThreads.h"
#include "WaitFor.h"
#include "TVarnoPCSCMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes U32(uint32_t v)
{
    Bytes b;
    VNAppendLE32(b, v);
    return b;
}

TEST(TVarnoPCSC_VarnoComunicaThreads, WaitsCancelsAndLeavingSessionsShareOneWatcher)
{
    std::atomic<uint32_t> state{0x10};
    std::atomic<bool> serving{true};
    FPCSCScriptedServer srv([&](uint16_t cmd, const Bytes &p) -> FPCSCScriptedServer::Reply {
        if (cmd == FPCSC_SCardEstablishContext)
            return {0, U32(0x1234)};
        if (cmd == FPCSC_SCardListReaders) {
            std::string all = std::string("Reader 1") + '\0' + '\0';
            Bytes a;
            FPCSC_BuildAnsLenData(a, (const uint8_t *)all.data(), (uint32_t)all.size());
            return {0, a};
        }
        if (cmd != FPCSC_SCardGetStatusChange)
            return {0, {}};
        FPCSC_ReqGetStatusChange req;
        if (FPCSC_ParseReqGetStatusChange(p.data(), p.size(), &req) != VNE_OK)
            return {0, {}};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.dwTimeout);
        while (serving && req.ReaderStates[0].dwCurrentState == state.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (FPCSC_ReaderState32 &st : req.ReaderStates)
            st.dwEventState = state.load();
        Bytes a;
        FPCSC_BuildAnsReaderStates(a, req.ReaderStates.data(), req.cReaders);
        return {0, a};
    });
    ASSERT_GT(srv.Port(), 0);
    constexpr int kSessions = 16, kRounds = 25;
    std::atomic<int> odd{0};
    std::mutex oddLock;
    std::vector<std::string> odds;  // what each odd answer was
    auto say = [&](int Session, const char *What, uint32_t Rv) {
        odd++;
        char line[96];
        std::snprintf(line, sizeof line, "session %d: %s answered 0x%08X", Session, What, (unsigned)Rv);
        std::lock_guard<std::mutex> g(oddLock);
        odds.push_back(line);
    };
    // Sessions that hold the watcher (their first wait took it) or gave up before: no session
    // lets its back-end go before every other has taken the watcher, or the last holder
    // ends it and a session that starts late (a busy machine) makes another.
    std::atomic<int> holding{0};
    auto untilAllHold = [&] { (void)WaitFor([&] { return holding.load() == kSessions; }, 60000); };
    std::vector<std::future<void>> sessions;
    // stopped and joined on every way out, before the sessions (declared after them); on a
    // failure below the server stops holding its waits first, so that the sessions end too
    StoppingThreads flipper;
    flipper.OnStop([&] { serving = false; });
    flipper.Start([&] {
        while (!flipper.Stopping()) {
            state = state.load() == 0x10 ? 0x20 : 0x10;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    for (int i = 0; i < kSessions; i++) {
        sessions.push_back(std::async(std::launch::async, [&, i] {
            auto b = std::make_unique<TVarnoPCSC_VarnoComunica>();
            struct Holds {
                std::atomic<int> &Holding;
                bool Counted = false;
                void Count()
                {
                    if (!Counted)
                        Holding++;
                    Counted = true;
                }
            } holds{holding};
            b->PortNumber = srv.Port();
            b->TypeConexao = 1;
            b->HostName.AddString("127.0.0.1");
            uint32_t ctx = 0;
            if (uint32_t rv = b->SCardEstablishContext(2, nullptr, nullptr, &ctx)) {
                say(i, "EstablishContext", rv);
                holds.Count();
                return;
            }
            b->OpenCount++;
            char *msz = nullptr;
            uint32_t n = VNSC_AUTOALLOCATE;
            if (uint32_t rv = b->SCardListReaders(ctx, nullptr, reinterpret_cast<char *>(&msz), &n)) {
                say(i, "ListReaders", rv);
                holds.Count();
                return;
            }
            std::string name = msz;
            (void)b->SCardFreeMemory(ctx, msz);
            uint32_t current = 0;
            for (int r = 0; r < kRounds + i; r++) {
                SCARD_READERSTATE_32BITS rs = {};
                rs.szReader = name.c_str();
                rs.dwCurrentState = r % 3 == 0 ? 0x10 : current;  // at times a state already gone
                std::thread canceller;
                if (r % 4 == 1)
                    canceller = std::thread([&] { (void)b->SCardCancel(ctx); });
                uint32_t rv = b->SCardGetStatusChange(ctx, r % 5 == 0 ? VNSC_INFINITE : 100, &rs, 1);
                if (canceller.joinable())
                    canceller.join();
                if (rv != 0 && rv != VNSC_E_TIMEOUT && rv != VNSC_E_CANCELLED)
                    say(i, "GetStatusChange", rv);
                current = rs.dwEventState & ~0x2u;
                holds.Count();
            }
            untilAllHold();
            // a session that ends while its wait goes on: CancelWaits from another thread
            SCARD_READERSTATE_32BITS rs = {};
            rs.szReader = name.c_str();
            rs.dwCurrentState = 0x4;  // never the reader's state while the server serves
            std::thread ender([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                (void)b->CancelWaits();
            });
            uint32_t rv = b->SCardGetStatusChange(ctx, VNSC_INFINITE, &rs, 1);
            ender.join();
            if (rv != 0 && rv != VNSC_E_CANCELLED)
                say(i, "GetStatusChange ended from another thread", rv);
        }));
    }
    for (auto &s : sessions)
        ASSERT_EQ(std::future_status::ready, s.wait_for(std::chrono::seconds(120))) << "a wait did not end";
    flipper.StopAndJoin();   // and serving = false
    EXPECT_EQ(0, odd.load()) << ::testing::PrintToString(odds);
    // every session's connection and one watcher's
    EXPECT_EQ(kSessions + 1, srv.Connections());
}

}  // namespace
