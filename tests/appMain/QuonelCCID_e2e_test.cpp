// The service program started as a user starts it, reached by a client of the project (a
// TVarnoPCSC with the default PCSC key, i.e. the remote back-end) and compared with
// pcsc-lite called directly on the same card.
#include "PcscFixture.h"
#include "SeededService.h"
#include "ServiceProcess.h"
#include "StoppingThreads.h"
#include "VarnoTestEnv.h"
#include "VpcdCard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"

using PcscFixture::Direct;

namespace {

// A stop that a waiting session held would never end; one that ends goes through the
// service's own wait for its sessions (about a second at most), and the rest is room for a
// busy machine.
constexpr int kStopDeadlineMs = 15000;

// A call that another session's wait in pcsc-lite does not hold up: answered in milliseconds
// by a healthy service; one that waited on the other session would wait as long as that
// session's wait lasts (held here past the watchdog's 10 s). The rest is room for a busy
// machine running sanitizer builds.
constexpr long kServedMs = 5000;

// Splits a multi-string.
std::vector<std::string> Split(const char *m, uint32_t len)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < len && m[i];) {
        std::string s(m + i);
        out.push_back(s);
        i += (uint32_t)s.size() + 1;
    }
    return out;
}

class ServiceE2E : public SeededServiceTest {
protected:
    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        SeededServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(pc_.Loaded());
        ASSERT_TRUE(pc_.WaitCard(1, false)) << "slot 1 must be empty before the test";
        ASSERT_TRUE(pc_.InsertCard(card_, 1));
        ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
        started_ = true;
    }
    void TearDown() override
    {
        card_.Stop();
        if (started_)
            pc_.WaitCard(1, false);
        SeededServiceTest::TearDown();
    }
    // The client's EstablishContext, made again while the service answers that pcscd did not
    // take a new client within its bound (the fixture's pcscd, shared with the tests running
    // beside this one, may be held up that long on a busy machine): as a client retries an
    // error it is told of, for up to 60 s. 0 or the last answer.
    uint32_t EstablishRetried(TVarnoPCSC &client, uint32_t *ctx)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            uint32_t rv = client.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, ctx);
            if (rv == 0 || svc_.Output().find("pcscd did not answer a new client") == std::string::npos ||
                std::chrono::steady_clock::now() >= end)
                return rv;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));   // a client's pace
        }
    }
    // The presented name of the slot's reader in the client's list.
    std::string ClientReader(TVarnoPCSC &client, uint32_t ctx, std::vector<std::string> *all = nullptr)
    {
        char *list = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        EXPECT_EQ(0u, client.SCardListReaders(ctx, nullptr, (char *)&list, &len));
        if (!list)
            return "";
        std::vector<std::string> names = Split(list, len);
        EXPECT_EQ(0u, client.SCardFreeMemory(ctx, list));
        if (all)
            *all = names;
        std::string prefix = PcscFixture::ReaderName(1) + " ";
        for (auto &n : names)
            if (n.compare(0, prefix.size(), prefix) == 0)
                return n;
        return "";
    }

    // A way out of a test whose thread waits on the service (a failed assertion): unless
    // the thread has returned (Returned), the service is killed, whose end closes the
    // thread's connection, so that the thread can be joined.
    void KillService(const std::atomic<int> &Returned)
    {
        if (Returned.load())
            return;
        int status = 0;
        long ms = 0;
        (void)svc_.Stop(SIGKILL, 10000, &status, &ms);
    }

    Direct pc_;
    VpcdCard card_;
    bool started_ = false;
};

TEST_F(ServiceE2E, MainRoadEqualsDirectPcscLite)
{
    TVarnoPCSC client;
    uint32_t ctx = 0;
    ASSERT_EQ(0u, client.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx));
    ASSERT_NE(0u, ctx);

    // Readers: each direct name appears, presented with the server's and the client's suffix.
    SCARDCONTEXT dctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc_.Establish(&dctx));
    std::vector<std::string> direct, remote;
    ASSERT_EQ(SCARD_S_SUCCESS, pc_.ListReaders(dctx, &direct));
    std::string reader = ClientReader(client, ctx, &remote);
    ASSERT_FALSE(reader.empty());
    ASSERT_EQ(direct.size(), remote.size());
    for (size_t i = 0; i < direct.size(); i++) {
        // "<native> <server's context in hex> <client's context in hex>"
        ASSERT_GT(remote[i].size(), direct[i].size() + 1) << remote[i];
        EXPECT_EQ(0, remote[i].compare(0, direct[i].size() + 1, direct[i] + " ")) << remote[i];
        std::string tail = remote[i].substr(direct[i].size() + 1);
        size_t sp = tail.find(' ');
        ASSERT_NE(std::string::npos, sp) << remote[i];
        EXPECT_EQ(std::string::npos, tail.substr(0, sp).find_first_not_of("0123456789ABCDEF")) << remote[i];
        EXPECT_EQ(std::string::npos, tail.substr(sp + 1).find_first_not_of("0123456789ABCDEF")) << remote[i];
    }

    uint32_t h = 0, proto = 0;
    ASSERT_EQ(0u, client.SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto));
    SCARDHANDLE dh = 0;
    DWORD dproto = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc_.Connect(dctx, PcscFixture::ReaderName(1), &dh, &dproto));
    EXPECT_EQ((uint32_t)dproto, proto);

    // Transmit: the same answers as pcsc-lite gives.
    std::vector<uint8_t> echo = {0x80, 0xEE, 0x00, 0x00, 200};
    for (int i = 0; i < 200; i++)
        echo.push_back((uint8_t)(i * 7));
    const std::vector<std::vector<uint8_t>> apdus = {
        {0x00, 0xA4, 0x04, 0x00, 0x00}, echo, {0x00, 0xB0, 0x00, 0x00}, {0x00, 0x84, 0x00, 0x00, 0x08}};
    for (const auto &apdu : apdus) {
        SCARD_IO_REQUEST_32BITS sendPci = {proto, 8}, recvPci = {proto, 8};
        uint8_t buf[512];
        uint32_t len = sizeof buf;
        ASSERT_EQ(0u, client.SCardTransmit(h, &sendPci, apdu.data(), (uint32_t)apdu.size(), &recvPci, buf, &len));
        std::vector<uint8_t> dresp;
        ASSERT_EQ(SCARD_S_SUCCESS, pc_.Transmit(dh, dproto, apdu, &dresp));
        ASSERT_EQ(dresp.size(), len);
        if (apdu[1] != 0x84)  // GET CHALLENGE answers fresh bytes each time
            EXPECT_EQ(0, std::memcmp(buf, dresp.data(), len));
        else
            EXPECT_EQ(0, std::memcmp(buf + len - 2, dresp.data() + len - 2, 2));
    }

    // A response longer than the caller's buffer never lands past it.
    {
        SCARD_IO_REQUEST_32BITS sendPci = {proto, 8}, recvPci = {proto, 8};
        uint8_t buf[16];
        std::memset(buf, 0xCC, sizeof buf);
        uint32_t len = 8;
        uint32_t rv = client.SCardTransmit(h, &sendPci, echo.data(), (uint32_t)echo.size(), &recvPci, buf, &len);
        // pcsc-lite refuses the short buffer on the server; its result travels through the
        // result maps, so only the failure itself is compared here.
        EXPECT_NE(0u, rv);
        for (int i = 8; i < 16; i++)
            EXPECT_EQ(0xCC, buf[i]) << i;
    }

    // Status change: the same state and ATR as pcsc-lite reports.
    SCARD_READERSTATE_32BITS rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(0u, client.SCardGetStatusChange(ctx, 0, &rs, 1));
    SCARD_READERSTATE drs{};
    std::string dname = PcscFixture::ReaderName(1);
    drs.szReader = dname.c_str();
    drs.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCARD_S_SUCCESS, pc_.GetStatusChange(dctx, 0, &drs, 1));
    EXPECT_EQ(drs.dwEventState & 0xFFFFu, rs.dwEventState & 0xFFFFu);
    ASSERT_EQ((uint32_t)drs.cbAtr, rs.cbAtr);
    EXPECT_EQ(0, std::memcmp(drs.rgbAtr, rs.rgbAtr, rs.cbAtr));
    EXPECT_EQ(card_.Atr(), std::vector<uint8_t>(rs.rgbAtr, rs.rgbAtr + rs.cbAtr));

    // The back-end type attribute: remote back-end (3) over TCP (1).
    uint8_t attr[8] = {0};
    uint32_t alen = sizeof attr;
    ASSERT_EQ(0u, client.SCardGetAttrib(h, VNSC_ATTR_BACKEND_TYPE, attr, &alen));
    ASSERT_EQ(8u, alen);
    const uint8_t want[8] = {3, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(want, attr, 8));

    EXPECT_EQ(SCARD_S_SUCCESS, pc_.Disconnect(dh));
    EXPECT_EQ(0u, client.SCardDisconnect(h, SCARD_LEAVE_CARD));
    EXPECT_EQ(0u, client.SCardReleaseContext(ctx));
    EXPECT_EQ(SCARD_S_SUCCESS, pc_.Release(dctx));

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 5000, &status, &ms));
    ASSERT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
}

TEST_F(ServiceE2E, SigtermDuringUnlimitedStatusChangeExitsCleanly)
{
    TVarnoPCSC client;
    uint32_t ctx = 0;
    ASSERT_EQ(0u, EstablishRetried(client, &ctx)) << svc_.Output();
    std::string reader = ClientReader(client, ctx);
    ASSERT_FALSE(reader.empty());
    // The session holds the card exclusively while its client waits.
    uint32_t h = 0, proto = 0;
    ASSERT_EQ(0u, client.SCardConnect(ctx, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto));
    SCARD_READERSTATE_32BITS rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(0u, client.SCardGetStatusChange(ctx, 0, &rs, 1));
    rs.dwCurrentState = rs.dwEventState & ~(uint32_t)SCARD_STATE_CHANGED;

    std::atomic<int> returned{0};
    std::atomic<uint32_t> rv{0};
    StoppingThreads waiter;   // on a failure below, the service is killed: its end ends the wait
    waiter.OnStop([&] { KillService(returned); });
    waiter.Start([&] {
        rv = client.SCardGetStatusChange(ctx, 0xFFFFFFFFu, &rs, 1);
        returned = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(0, returned.load()) << "the wait must block until the service stops";

    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, kStopDeadlineMs, &status, &ms)) << "the wait held the stop";
    RecordProperty("stop_ms", (int)ms);
    ASSERT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
    waiter.Join();
    EXPECT_EQ(1, returned.load());

    // The card is free: pcsc-lite opens it exclusively.
    SCARDCONTEXT dctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc_.Establish(&dctx));
    SCARDHANDLE dh = 0;
    DWORD dproto = 0;
    // pcsc-lite's own connect is shared; the card answering proves no one holds it exclusively.
    EXPECT_EQ(SCARD_S_SUCCESS, pc_.Connect(dctx, PcscFixture::ReaderName(1), &dh, &dproto));
    std::vector<uint8_t> resp;
    EXPECT_EQ(SCARD_S_SUCCESS, pc_.Transmit(dh, dproto, {0x00, 0xA4, 0x04, 0x00, 0x00}, &resp));
    pc_.Disconnect(dh);
    pc_.Release(dctx);
}

// --- A session that waits inside pcsc-lite for another client's transaction -------------

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One client of the service: its own connection, so its own session there, connected
// shared to the card of slot 1.
struct CardClient {
    TVarnoPCSC pcsc;
    uint32_t ctx = 0, card = 0, proto = 0;
};

class ServiceWaitE2E : public ServiceE2E {
protected:
    void Open(CardClient &c)
    {
        ASSERT_EQ(0u, c.pcsc.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c.ctx));
        std::string reader = ClientReader(c.pcsc, c.ctx);
        ASSERT_FALSE(reader.empty());
        ASSERT_EQ(0u, c.pcsc.SCardConnect(c.ctx, reader.c_str(), SCARD_SHARE_SHARED,
                                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &c.card, &c.proto));
    }
    // A new client is served at once: establish, list, a status query, and a card on the
    // other reader (slot 0), each answered within kServedMs.
    void ExpectFreshClientServed()
    {
        TVarnoPCSC c;
        uint32_t ctx = 0;
        auto t0 = Clock::now();
        ASSERT_EQ(0u, c.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx));
        EXPECT_LT(MsSince(t0), kServedMs) << "EstablishContext";
        t0 = Clock::now();
        std::vector<std::string> names;
        std::string reader1 = ClientReader(c, ctx, &names);
        EXPECT_LT(MsSince(t0), kServedMs) << "ListReaders";
        ASSERT_FALSE(reader1.empty());
        SCARD_READERSTATE_32BITS rs{};
        rs.szReader = reader1.c_str();
        rs.dwCurrentState = SCARD_STATE_UNAWARE;
        t0 = Clock::now();
        EXPECT_EQ(0u, c.SCardGetStatusChange(ctx, 0, &rs, 1));
        EXPECT_LT(MsSince(t0), kServedMs) << "GetStatusChange";
        EXPECT_NE(0u, rs.dwEventState & SCARD_STATE_PRESENT);
        std::string prefix0 = PcscFixture::ReaderName(0) + " ";
        for (auto &n : names) {
            if (n.compare(0, prefix0.size(), prefix0) != 0)
                continue;
            uint32_t h = 0, proto = 0;
            t0 = Clock::now();
            ASSERT_EQ(0u, c.SCardConnect(ctx, n.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                         &h, &proto));
            SCARD_IO_REQUEST_32BITS pci{proto, 8}, recvPci{proto, 8};
            const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
            uint8_t resp[258];
            uint32_t n2 = sizeof resp;
            EXPECT_EQ(0u, c.SCardTransmit(h, &pci, select, sizeof select, &recvPci, resp, &n2));
            EXPECT_EQ(0u, c.SCardDisconnect(h, SCARD_LEAVE_CARD));
            EXPECT_LT(MsSince(t0), kServedMs) << "the card of the other reader";
        }
        EXPECT_EQ(0u, c.SCardReleaseContext(ctx));
    }
    // Fresh clients, one after the other, for half a second: B's call has long reached
    // pcsc-lite and waits there by then. A service that no longer answers would hold the
    // test for ever: after 10 s without an answer the test process ends with a message.
    void FreshClientsWhileWaiting()
    {
        std::atomic<int> finished{0};
        std::thread watchdog([&] {
            auto until = Clock::now() + std::chrono::seconds(10);
            while (!finished.load() && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!finished.load()) {
                std::fprintf(stderr, "FAILED: a fresh client got no answer within 10 s while another "
                                     "session waited for the card: the service is frozen\n");
                std::fflush(stderr);
                std::abort();
            }
        });
        auto until = Clock::now() + std::chrono::milliseconds(500);
        do
            ExpectFreshClientServed();
        while (Clock::now() < until && !HasFailure());
        finished = 1;
        watchdog.join();
    }
    // A direct pcsc-lite client gets the card and a transaction on it at once.
    bool CardFreeForDirectClient()
    {
        // 1: a transaction and a command went through; 0: still trying. A reset that a
        // stopped session asked for may reach the card while this client connects ("card
        // reset" on its first call): it tries again, as any client would, until the
        // deadline; a card still held keeps it waiting in BeginTransaction or refused.
        auto ok = std::make_shared<std::atomic<int>>(0);
        auto stop = std::make_shared<std::atomic<int>>(0);
        auto last = std::make_shared<std::atomic<long>>(0);
        std::thread check([ok, stop, last] {
            while (!stop->load()) {
                Direct d;
                SCARDCONTEXT ctx = 0;
                SCARDHANDLE h = 0;
                DWORD proto = 0;
                std::vector<uint8_t> resp;
                LONG rv = d.Establish(&ctx);
                if (rv == SCARD_S_SUCCESS)
                    rv = d.Connect(ctx, PcscFixture::ReaderName(1), &h, &proto);
                bool connected = rv == SCARD_S_SUCCESS;
                if (rv == SCARD_S_SUCCESS)
                    rv = d.BeginTransaction(h);
                if (rv == SCARD_S_SUCCESS)
                    rv = d.Transmit(h, proto, {0x00, 0xA4, 0x04, 0x00, 0x00}, &resp);
                if (rv == SCARD_S_SUCCESS)
                    rv = d.EndTransaction(h);
                if (connected)
                    (void)d.Disconnect(h);
                d.Release(ctx);
                last->store(rv);
                if (rv == SCARD_S_SUCCESS) {
                    ok->store(1);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // a deadline, not a measure: after an abandoned reset pcscd first finishes that
        // reset, which a busy machine may take seconds to get to
        auto until = Clock::now() + std::chrono::seconds(20);
        while (ok->load() == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop->store(1);
        if (ok->load() == 0) {
            std::printf("the card check's last result: 0x%lX\n", (unsigned long)last->load());
            check.detach();  // possibly still waiting for the card: the test fails
            return false;
        }
        check.join();
        return ok->load() == 1;
    }
};

// Client A holds the card in a transaction; client B calls Reconnect, or Disconnect with
// a reset, which pcsc-lite makes wait until A's transaction ends. Only B waits.
TEST_F(ServiceWaitE2E, WaitForAnotherSessionsTransactionHoldsUpOnlyThatSession)
{
    struct Case {
        const char *name;
        bool disconnect;
    };
    const Case cases[] = {{"Reconnect", false}, {"Disconnect with reset", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CardClient a, b;
        Open(a);
        Open(b);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(0u, a.pcsc.SCardBeginTransaction(a.card));
        std::atomic<int> done{0};
        std::atomic<uint32_t> rv{0xFFFFFFFFu};
        StoppingThreads waiter;   // on a failure below, the service is killed: its end ends B's call
        waiter.OnStop([&] { KillService(done); });
        waiter.Start([&] {
            uint32_t proto = 0;
            rv = k.disconnect ? b.pcsc.SCardDisconnect(b.card, SCARD_RESET_CARD)
                              : b.pcsc.SCardReconnect(b.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                                      SCARD_RESET_CARD, &proto);
            done = 1;
        });
        FreshClientsWhileWaiting();
        EXPECT_EQ(0, done.load()) << "B's call cannot end while A's transaction lasts";
        auto t0 = Clock::now();
        EXPECT_EQ(0u, a.pcsc.SCardEndTransaction(a.card, SCARD_LEAVE_CARD));
        EXPECT_LT(MsSince(t0), kServedMs) << "EndTransaction of the client holding the card";
        auto until = Clock::now() + std::chrono::seconds(5);
        while (!done.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(1, done.load()) << "B's call did not end after A's transaction";
        waiter.Join();
        EXPECT_EQ(0u, rv.load());
        EXPECT_EQ(0u, a.pcsc.SCardDisconnect(a.card, SCARD_LEAVE_CARD));
        if (!k.disconnect) {
            EXPECT_EQ(0u, b.pcsc.SCardDisconnect(b.card, SCARD_LEAVE_CARD));
        }
        EXPECT_EQ(0u, a.pcsc.SCardReleaseContext(a.ctx));
        EXPECT_EQ(0u, b.pcsc.SCardReleaseContext(b.ctx));
    }
}

// SIGTERM while B waits for the card. A is another session of the service (its end
// releases the card, so B's call returns), or a pcsc-lite client of its own that keeps its
// transaction (B's call cannot return: the service leaves it and still exits at once).
// Afterwards the card is free: nothing of the service holds it.
TEST_F(ServiceWaitE2E, SigtermWhileASessionWaitsForTheCard)
{
    struct Case {
        const char *name;
        bool external;    // the transaction is held by a pcsc-lite client of its own
        bool disconnect;  // B waits in Disconnect with a reset, else in Reconnect
    };
    const Case cases[] = {
        {"another session holds the card, B reconnects", false, false},
        {"another session holds the card, B disconnects with a reset", false, true},
        {"a direct pcsc-lite client holds the card, B reconnects", true, false},
        {"a direct pcsc-lite client holds the card, B disconnects with a reset", true, true},
    };
    int round = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const bool external = k.external;
        if (round++ > 0) {
            // a fresh service for each further round
            ASSERT_TRUE(svc_.Start(port_, env_->Path("service" + std::to_string(round) + ".out"))) << svc_.Output();
        }
        CardClient a, b;
        SCARDCONTEXT dctx = 0;
        SCARDHANDLE dh = 0;
        DWORD dproto = 0;
        // both connected before the transaction begins (pcscd holds up a connect meanwhile)
        Open(b);
        ASSERT_FALSE(HasFatalFailure());
        if (external) {
            ASSERT_EQ(SCARD_S_SUCCESS, pc_.Establish(&dctx));
            ASSERT_EQ(SCARD_S_SUCCESS, pc_.Connect(dctx, PcscFixture::ReaderName(1), &dh, &dproto));
            ASSERT_EQ(SCARD_S_SUCCESS, pc_.BeginTransaction(dh));
        } else {
            Open(a);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(0u, a.pcsc.SCardBeginTransaction(a.card));
        }
        std::atomic<int> done{0};
        StoppingThreads waiter;   // on a failure below, the service is killed: its end ends B's call
        waiter.OnStop([&] { KillService(done); });
        waiter.Start([&] {
            uint32_t proto = 0;
            if (k.disconnect)
                b.pcsc.SCardDisconnect(b.card, SCARD_RESET_CARD);
            else
                b.pcsc.SCardReconnect(b.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                      SCARD_LEAVE_CARD, &proto);
            done = 1;
        });
        FreshClientsWhileWaiting();
        EXPECT_EQ(0, done.load());

        int status = 0;
        long ms = 0;
        ASSERT_TRUE(svc_.Stop(SIGTERM, kStopDeadlineMs, &status, &ms)) << "B's wait held the stop";
        std::printf("stop while B waits (%s): %ld ms\n", k.name, ms);
        ASSERT_TRUE(WIFEXITED(status)) << svc_.Output();
        EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
        EXPECT_EQ(std::string::npos, svc_.Output().find("Sanitizer")) << svc_.Output();
        waiter.Join();  // the service's end closed B's connection

        if (external) {
            EXPECT_EQ(SCARD_S_SUCCESS, pc_.EndTransaction(dh));
            EXPECT_EQ(SCARD_S_SUCCESS, pc_.Disconnect(dh));
            pc_.Release(dctx);
        }
        EXPECT_TRUE(CardFreeForDirectClient()) << "the card is still held";
    }
}

}  // namespace
