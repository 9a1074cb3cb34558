// The remote back-end against a small scripted server on loopback: the cases the real
// server cannot produce (bad lengths, oversized answers, long ATRs, error words).
#include "TVarnoPCSC_VarnoComunica.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCScriptedServer.h"
#include "TVarnoConexBase.h"
#include "TVarnoJSON.h"
#include "TVarnoPCSCMessages.h"
#include "TVarnoPCSC_VarnoComunicaWatch.h"
#include "WaitFor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Answers each request frame through a handler that gives the error word and the payload;
// records every request.
using FakeServer = FPCSCScriptedServer;

Bytes U32(uint32_t v)
{
    Bytes b;
    VNAppendLE32(b, v);
    return b;
}

// A back-end aimed at the fake server, with a context open as the multiplexer leaves it.
struct Remote {
    TVarnoPCSC_VarnoComunica b;
    uint32_t ctx = 0;
    explicit Remote(int port, uint32_t type = 1)
    {
        b.PortNumber = port;
        b.TypeConexao = type;
        b.HostName.AddString("127.0.0.1");
    }
    uint32_t Open()
    {
        uint32_t rv = b.SCardEstablishContext(2, nullptr, nullptr, &ctx);
        if (rv == 0)
            b.OpenCount++;
        return rv;
    }
    // The server's reader names, as the multiplexer asks for them.
    std::vector<std::string> List()
    {
        char *msz = nullptr;
        uint32_t n = VNSC_AUTOALLOCATE;
        std::vector<std::string> names;
        if (b.SCardListReaders(ctx, nullptr, reinterpret_cast<char *>(&msz), &n) != 0)
            return names;
        for (uint32_t i = 0; i < n && msz[i]; i += (uint32_t)strlen(msz + i) + 1)
            names.push_back(msz + i);
        EXPECT_EQ(0u, b.SCardFreeMemory(ctx, msz));
        return names;
    }
};

// The list of a server whose back-end presents its readers with Suffix: "Reader One <suffix>",
// "Reader Two <suffix>".
Bytes ListOf(const std::string &Suffix)
{
    std::string all = "Reader One " + Suffix + '\0' + "Reader Two " + Suffix + '\0' + '\0';
    Bytes a;
    FPCSC_BuildAnsLenData(a, (const uint8_t *)all.data(), (uint32_t)all.size());
    return a;
}

// The answer to a status-change request: its records as sent (reader references included),
// each changed by Edit.
Bytes EchoStates(const Bytes &Request, const std::function<void(FPCSC_ReaderState32 &)> &Edit)
{
    FPCSC_ReqGetStatusChange req;
    Bytes a;
    if (FPCSC_ParseReqGetStatusChange(Request.data(), Request.size(), &req) != VNE_OK)
        return a;
    for (FPCSC_ReaderState32 &st : req.ReaderStates)
        Edit(st);
    FPCSC_BuildAnsReaderStates(a, req.ReaderStates.data(), req.cReaders);
    return a;
}

// The default script: establish gives 0x1234, the rest answer per command.
FakeServer::Reply Default(uint16_t cmd, const Bytes &)
{
    if (cmd == FPCSC_SCardEstablishContext)
        return {0, U32(0x1234)};
    return {0, {}};
}

TEST(TVarnoPCSC_VarnoComunica, EstablishConnectsAndReturnsServerContext)
{
    FakeServer srv(Default);
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    EXPECT_EQ(0x1234u, r.ctx);
    auto reqs = srv.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(FPCSC_SCardEstablishContext, reqs[0].first);
    EXPECT_EQ(U32(2), reqs[0].second);
}

TEST(TVarnoPCSC_VarnoComunica, UnknownConnectionTypeFailsWith87)
{
    Remote r(1, 7);
    uint32_t ctx = 99;
    EXPECT_EQ(0x57u, r.b.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    EXPECT_EQ(0u, ctx);
}

TEST(TVarnoPCSC_VarnoComunica, CallsBeforeEstablishAnd147Replacements)
{
    Remote r(1);  // nothing listens on port 1
    EXPECT_EQ(1359u, r.b.SCardIsValidContext(5));  // no context yet: 98309, not in the map
    r.b.OpenCount = 1;                             // as if a context were open, no link
    EXPECT_EQ(0, r.b.Comunica.Config(1, 1, &r.b.HostName, nullptr));
    r.b.ComunicaProtocol.ConexClientBase = r.b.Comunica.VarnoConexClient;
    EXPECT_NE(0u, r.b.SCardIsValidContext(5));
    EXPECT_EQ(0u, r.b.SCardReleaseContext(5));  // always 0
}

TEST(TVarnoPCSC_VarnoComunica, NotServedOperationsSendNothing)
{
    FakeServer srv(Default);
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    uint32_t n = 0;
    EXPECT_EQ(120u, r.b.SCardStatus(1, nullptr, &n, nullptr, nullptr, nullptr, &n));
    EXPECT_EQ(120u, r.b.SCardControl(1, 0, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(120u, r.b.SCardListReaderGroups(r.ctx, nullptr, &n));
    EXPECT_EQ(120u, r.b.SCardSetAttrib(1, 1, nullptr, 0));
    // a cancel closes the waits' own connection, when there is one: nothing is sent
    EXPECT_EQ(0u, r.b.SCardCancel(r.ctx));
    EXPECT_EQ(1u, srv.Requests().size());
}

TEST(TVarnoPCSC_VarnoComunica, TransmitNeverWritesPastTheCallersBuffer)
{
    // The server announces (and sends) a 300-byte response whatever the caller asked for.
    FakeServer srv([](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardTransmit) {
            Bytes a = U32(2);
            Bytes b = U32(8);
            a.insert(a.end(), b.begin(), b.end());
            Bytes resp(300, 0xAB);
            Bytes l = U32(300);
            a.insert(a.end(), l.begin(), l.end());
            a.insert(a.end(), resp.begin(), resp.end());
            return {0, a};
        }
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    SCARD_IO_REQUEST_32BITS sp = {2, 8}, rp = {2, 8};
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    Bytes buf(64 + 16, 0xCC);
    uint32_t len = 64;
    EXPECT_EQ(0x80100008u, r.b.SCardTransmit(1, &sp, apdu, sizeof apdu, &rp, buf.data(), &len));
    EXPECT_EQ(300u, len);
    for (size_t i = 0; i < buf.size(); i++)
        ASSERT_EQ(0xCC, buf[i]) << i;
    // With room enough it is copied whole.
    Bytes big(300);
    len = 300;
    EXPECT_EQ(0u, r.b.SCardTransmit(1, &sp, apdu, sizeof apdu, &rp, big.data(), &len));
    EXPECT_EQ(300u, len);
    EXPECT_EQ(Bytes(300, 0xAB), big);
    // The request carried the caller's buffer size.
    auto reqs = srv.Requests();
    FPCSC_ReqTransmit req;
    ASSERT_EQ(VNE_OK, FPCSC_ParseReqTransmit(reqs[1].second.data(), reqs[1].second.size(), &req));
    EXPECT_EQ(64u, req.cbRecvLength);
}

TEST(TVarnoPCSC_VarnoComunica, TransmitArgumentAndLengthErrors)
{
    FakeServer srv([](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardTransmit)
            return p[0] == 1 ? FakeServer::Reply{0, Bytes(11, 0)}           // too short
                             : FakeServer::Reply{36, {}};                   // server error word 36
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    SCARD_IO_REQUEST_32BITS sp = {2, 8}, rp = {2, 8};
    const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
    uint8_t buf[16];
    uint32_t len = VNSC_AUTOALLOCATE;
    EXPECT_EQ(0x57u, r.b.SCardTransmit(1, &sp, apdu, sizeof apdu, &rp, buf, &len));
    EXPECT_EQ(1u, srv.Requests().size());  // nothing sent
    len = sizeof buf;
    EXPECT_EQ(0x57u, r.b.SCardTransmit(1, nullptr, apdu, sizeof apdu, &rp, buf, &len));
    EXPECT_EQ(1359u, r.b.SCardTransmit(1, &sp, apdu, sizeof apdu, &rp, buf, &len));  // 11 bytes: 36
    EXPECT_EQ(1359u, r.b.SCardTransmit(2, &sp, apdu, sizeof apdu, &rp, buf, &len));  // error word 36
}

FakeServer::Reply ListOf40(uint16_t cmd, const Bytes &p)
{
    if (cmd == FPCSC_SCardListReaders) {
        std::string s = "Reader Number One 0001";
        s.push_back('\0');
        s += "Reader Two 0002";
        s.push_back('\0');
        s.push_back('\0');
        s.resize(40, '\0');
        Bytes a = U32((uint32_t)s.size());
        a.insert(a.end(), s.begin(), s.end());
        return {0, a};
    }
    return Default(cmd, p);
}

TEST(TVarnoPCSC_VarnoComunica, ListReadersQueryTruncateAndAllocate)
{
    FakeServer srv(ListOf40);
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    uint32_t len = 7;
    EXPECT_EQ(0u, r.b.SCardListReaders(r.ctx, nullptr, nullptr, &len));
    EXPECT_EQ(40u, len);

    char small[10 + 4];
    std::memset(small, 0x55, sizeof small);
    len = 10;
    EXPECT_EQ(0u, r.b.SCardListReaders(r.ctx, nullptr, small, &len));
    EXPECT_EQ(40u, len);
    EXPECT_EQ(0, std::memcmp(small, "Reader Num", 10));
    EXPECT_EQ(0x55, small[10]);

    char *alloc = nullptr;
    len = VNSC_AUTOALLOCATE;
    EXPECT_EQ(0u, r.b.SCardListReaders(r.ctx, nullptr, (char *)&alloc, &len));
    ASSERT_NE(nullptr, alloc);
    EXPECT_EQ(40u, len);
    EXPECT_STREQ("Reader Number One 0001", alloc);
    EXPECT_EQ(0u, r.b.SCardFreeMemory(r.ctx, alloc));
    EXPECT_EQ(1359u, r.b.SCardFreeMemory(r.ctx, alloc));
    EXPECT_EQ(0x57u, r.b.SCardFreeMemory(r.ctx, nullptr));

    // The group sent is "SCard$AllReaders" without a group.
    auto reqs = srv.Requests();
    FPCSC_ReqListReaders req;
    ASSERT_EQ(VNE_OK, FPCSC_ParseReqListReaders(reqs[1].second.data(), reqs[1].second.size(), &req));
    EXPECT_EQ("SCard$AllReaders", req.mszGroups);
}

TEST(TVarnoPCSC_VarnoComunica, ListReadersAnswerLengthMismatchIs36)
{
    FakeServer srv([](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardListReaders) {
            Bytes a = U32(1000);  // announces more than it sends
            a.resize(20, 'x');
            return {0, a};
        }
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    char buf[64];
    uint32_t len = sizeof buf;
    EXPECT_EQ(1359u, r.b.SCardListReaders(r.ctx, nullptr, buf, &len));
}

TEST(TVarnoPCSC_VarnoComunica, StatusChangeCopiesAtMost33AtrBytes)
{
    // each connection has a context of its own; the readers carry it as their suffix
    std::atomic<int> contexts{0};
    FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardEstablishContext)
            return {0, U32(0x1234 + (uint32_t)contexts++)};
        if (cmd == FPCSC_SCardListReaders)
            return {0, ListOf(std::to_string(VNGetLE32(p.data())))};
        if (cmd == FPCSC_SCardGetStatusChange)
            return {0, EchoStates(p, [](FPCSC_ReaderState32 &s) {
                        s.pvUserData = 0xBEEF;
                        s.dwCurrentState = 0x10;
                        s.dwEventState = 0x22;
                        s.cbAtr = 40;
                        std::memset(s.rgbAtr, 0x3B, sizeof s.rgbAtr);
                    })};
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    std::vector<std::string> names = r.List();
    ASSERT_EQ(2u, names.size());
    struct {
        SCARD_READERSTATE_32BITS rs;
        uint8_t guard[16];
    } x;
    std::memset(&x, 0, sizeof x);
    std::memset(x.guard, 0x77, sizeof x.guard);
    const char *name = names[1].c_str();  // "Reader Two 4660"
    x.rs.szReader = name;
    x.rs.pvUserData = 7;
    EXPECT_EQ(0u, r.b.SCardGetStatusChange(r.ctx, 0, &x.rs, 1));
    EXPECT_EQ(name, x.rs.szReader);
    EXPECT_EQ(7u, x.rs.pvUserData);
    EXPECT_EQ(0x22u, x.rs.dwEventState);
    EXPECT_EQ(33u, x.rs.cbAtr);  // what the record holds, never more
    EXPECT_EQ(0x3B, x.rs.rgbAtr[32]);
    for (uint8_t g : x.guard)
        EXPECT_EQ(0x77, g);
    // The server was asked by the watcher, on a connection of its own with its own context,
    // naming the readers as the server lists them there; the session's connection carried
    // no wait.
    EXPECT_EQ(2, srv.Connections());
    bool asked = false;
    for (const auto &q : srv.Requests()) {
        if (q.first != FPCSC_SCardGetStatusChange)
            continue;
        FPCSC_ReqGetStatusChange req;
        ASSERT_EQ(VNE_OK, FPCSC_ParseReqGetStatusChange(q.second.data(), q.second.size(), &req));
        EXPECT_EQ(0x1235u, req.hContext);
        ASSERT_EQ(2u, req.cReaders);
        EXPECT_EQ(FPCSC_ReaderReference("Reader Two 4661"), req.ReaderStates[1].szReader);
        asked = true;
    }
    EXPECT_TRUE(asked);
    // Bad arguments.
    EXPECT_EQ(0x57u, r.b.SCardGetStatusChange(r.ctx, 0, nullptr, 1));
    EXPECT_EQ(0x57u, r.b.SCardGetStatusChange(r.ctx, 0, &x.rs, 0));
}

// The answers a server gives the watcher and what a wait on one reader answers: no change
// (run out), the time-out word of the version before, a change, nonsense (the link is
// dropped: the reader is unknown), a reader the server no longer lists (answered at once, as
// pcsc-lite answers a name it does not list: SCARD_E_UNKNOWN_READER; its look says unknown,
// changed), unless the caller already knows it unknown: that wait goes on (it may be listed
// again), here until its time runs out.
TEST(TVarnoPCSC_VarnoComunica, StatusChangeAnswers)
{
    enum Form { NoChange, TimeoutWord, Changed, NoRecords, TwiceTheRecords, OtherReader, GoneReader, GoneKnown };
    const struct {
        Form form;
        uint32_t current;
        uint32_t want;
        uint32_t event;
    } cases[] = {
        {NoChange, 0x10, VNSC_E_TIMEOUT, 0x10},  {TimeoutWord, 0x10, VNSC_E_TIMEOUT, 0x10},
        {Changed, 0x10, 0, 0x22},                {NoRecords, 0x10, 0, 0x6},
        {TwiceTheRecords, 0x10, 0, 0x6},         {OtherReader, 0x10, 0, 0x6},
        {GoneReader, 0x10, VNSC_E_UNKNOWN_READER, 0x6}, {GoneKnown, 0x4, VNSC_E_TIMEOUT, 0x4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        std::atomic<int> lists{0};
        FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
            if (cmd == FPCSC_SCardListReaders) {
                // the watcher's list (the second) has lost reader two
                if ((c.form == GoneReader || c.form == GoneKnown) && lists++ > 0) {
                    std::string one = std::string("Reader One 9") + '\0' + '\0';
                    Bytes a;
                    FPCSC_BuildAnsLenData(a, (const uint8_t *)one.data(), (uint32_t)one.size());
                    return {0, a};
                }
                return {0, ListOf("1")};
            }
            if (cmd != FPCSC_SCardGetStatusChange)
                return Default(cmd, p);
            FPCSC_ReqGetStatusChange req;
            const bool first = FPCSC_ParseReqGetStatusChange(p.data(), p.size(), &req) == VNE_OK &&
                               req.cReaders > 0 && req.ReaderStates[0].dwCurrentState == 0;
            switch (c.form) {
            case TimeoutWord:
                if (!first)
                    return {0x1801C, {}};
                break;
            case NoRecords: return {0, {}};
            case TwiceTheRecords: {
                Bytes a = EchoStates(p, [](FPCSC_ReaderState32 &) {});
                Bytes twice = a;
                twice.insert(twice.end(), a.begin(), a.end());
                return {0, twice};
            }
            default: break;
            }
            return {0, EchoStates(p, [&](FPCSC_ReaderState32 &s) {
                        s.dwEventState = c.form == Changed ? 0x22 : 0x10;
                        if (c.form == OtherReader)
                            s.szReader++;
                    })};
        });
        Remote r(srv.Port());
        ASSERT_EQ(0u, r.Open());
        std::vector<std::string> names = r.List();
        ASSERT_EQ(2u, names.size());
        SCARD_READERSTATE_32BITS rs = {};
        rs.szReader = names[1].c_str();
        rs.dwCurrentState = c.current;
        rs.dwEventState = 0x99;
        EXPECT_EQ(c.want, r.b.SCardGetStatusChange(r.ctx, 0, &rs, 1));
        EXPECT_EQ(c.event, rs.dwEventState);
        bool changed = false, canChange = false;
        rs.dwCurrentState = c.current;
        EXPECT_EQ(0u, r.b.LookStatus(&rs, 1, &changed, &canChange));
        EXPECT_EQ(c.event, rs.dwEventState);
        EXPECT_EQ((c.event & VNSC_STATE_CHANGED) != 0, changed);
        EXPECT_TRUE(r.b.KeepsReaderStates());
    }
}

// A reader the server no longer lists, as while a server's PC/SC service restarts: the first
// wait tells the caller it is unknown; a caller that passes that state back is not answered
// again at once (a loop of such calls would spin), but when the server lists the reader again.
TEST(TVarnoPCSC_VarnoComunica, AReaderTheServerNoLongerListsIsNotAnsweredAgainAtOnce)
{
    std::atomic<bool> gone{false};
    FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardListReaders) {
            if (!gone)
                return {0, ListOf("1")};
            std::string one = std::string("Reader One 1") + '\0' + '\0';
            Bytes a;
            FPCSC_BuildAnsLenData(a, (const uint8_t *)one.data(), (uint32_t)one.size());
            return {0, a};
        }
        if (cmd != FPCSC_SCardGetStatusChange)
            return Default(cmd, p);
        // as a real server: the wait runs until the state differs or its dwTimeout passes
        FPCSC_ReqGetStatusChange req;
        if (FPCSC_ParseReqGetStatusChange(p.data(), p.size(), &req) != VNE_OK)
            return {0, {}};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.dwTimeout);
        while (req.ReaderStates[0].dwCurrentState == 0x10 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {0, EchoStates(p, [&](FPCSC_ReaderState32 &s) {
                    s.dwEventState = 0x10u | (s.dwCurrentState != 0x10 ? 0x2u : 0u);
                })};
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    std::vector<std::string> names = r.List();
    ASSERT_EQ(2u, names.size());
    SCARD_READERSTATE_32BITS rs = {};
    rs.szReader = names[1].c_str();
    rs.dwCurrentState = 0x10;
    ASSERT_TRUE(WaitFor([&] {
        bool changed = false, canChange = false;
        return r.b.LookStatus(&rs, 1, &changed, &canChange) == 0 && rs.dwEventState == 0x10;
    }));
    gone = true;
    // the first wait: unknown, at once once the watcher has listed again
    ASSERT_TRUE(WaitFor([&] {
        rs.dwCurrentState = 0x10;
        return r.b.SCardGetStatusChange(r.ctx, 0, &rs, 1) == VNSC_E_UNKNOWN_READER && rs.dwEventState == 0x6;
    }));
    // the state told, passed back: the wait goes on until the reader is listed again
    rs.dwCurrentState = rs.dwEventState;
    auto waiter = std::async(std::launch::async, [&] { return r.b.SCardGetStatusChange(r.ctx, 20000, &rs, 1); });
    EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(500)));
    gone = false;
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(15)));
    EXPECT_EQ(0u, waiter.get());
    EXPECT_EQ(0x12u, rs.dwEventState);
}

// A wait without limit ends when the back-end is cancelled from another thread, and nothing
// is closed: the session's connection serves the next call, the watcher watches on, and no
// connection is opened per wait.
TEST(TVarnoPCSC_VarnoComunica, CancelEndsTheWaitAndClosesNothing)
{
    FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardListReaders)
            return {0, ListOf("1")};
        if (cmd == FPCSC_SCardGetStatusChange)
            return {0, EchoStates(p, [](FPCSC_ReaderState32 &s) { s.dwEventState = 0x10; })};
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    std::vector<std::string> names = r.List();
    ASSERT_EQ(2u, names.size());
    for (int round = 0; round < 2; round++) {
        SCARD_READERSTATE_32BITS rs = {};
        rs.szReader = names[0].c_str();
        rs.dwCurrentState = 0x10;
        auto waiter = std::async(std::launch::async,
                                 [&] { return r.b.SCardGetStatusChange(r.ctx, VNSC_INFINITE, &rs, 1); });
        EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(300)));
        // cancelled again until it has returned: the first may come before the wait begins
        while (waiter.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            r.b.SCardCancel(r.ctx);
        EXPECT_EQ(VNSC_E_CANCELLED, waiter.get());
        EXPECT_EQ(0x10u, rs.dwEventState);  // the reader's state: no change was told
        EXPECT_EQ(0u, r.b.SCardIsValidContext(r.ctx));  // the session's connection serves on
    }
    EXPECT_EQ(2, srv.Connections());  // the session's and the watcher's
}

// Every back-end of one server shares one watcher: many sessions waiting hold one connection
// each (their own) plus one; a change at the server ends every wait; the server gone ends
// them at once with the reader unknown, and a wait that already knows it unknown then runs
// its time out instead of being answered at once.
TEST(TVarnoPCSC_VarnoComunica, OneWatcherServesEveryWaitAndTellsALostLink)
{
    std::atomic<uint32_t> state{0x10};
    auto srv = std::make_unique<FakeServer>([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardListReaders)
            return {0, ListOf("1")};
        if (cmd != FPCSC_SCardGetStatusChange)
            return Default(cmd, p);
        // as a real server: the wait runs until the state differs or its dwTimeout passes
        FPCSC_ReqGetStatusChange req;
        if (FPCSC_ParseReqGetStatusChange(p.data(), p.size(), &req) != VNE_OK)
            return {0, {}};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.dwTimeout);
        while (req.ReaderStates[0].dwCurrentState == state.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {0, EchoStates(p, [&](FPCSC_ReaderState32 &s) {
                    s.dwEventState = state.load() | (s.dwCurrentState != state.load() ? 0x2u : 0u);
                })};
    });
    constexpr int kSessions = 20;
    std::vector<std::unique_ptr<Remote>> remotes;
    std::vector<std::vector<std::string>> names;
    for (int i = 0; i < kSessions; i++) {
        remotes.push_back(std::make_unique<Remote>(srv->Port()));
        ASSERT_EQ(0u, remotes.back()->Open());
        names.push_back(remotes.back()->List());
        ASSERT_EQ(2u, names.back().size());
    }
    std::vector<SCARD_READERSTATE_32BITS> rs(kSessions);
    auto waitAll = [&](uint32_t current, uint32_t timeout) {
        std::vector<std::future<uint32_t>> waits;
        for (int i = 0; i < kSessions; i++) {
            rs[i] = {};
            rs[i].szReader = names[i][0].c_str();
            rs[i].dwCurrentState = current;
            waits.push_back(std::async(std::launch::async, [&, i, timeout] {
                return remotes[i]->b.SCardGetStatusChange(remotes[i]->ctx, timeout, &rs[i], 1);
            }));
        }
        return waits;
    };
    auto waits = waitAll(0x10, VNSC_INFINITE);
    for (auto &w : waits)
        EXPECT_NE(std::future_status::ready, w.wait_for(std::chrono::milliseconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // not answered meanwhile
    for (auto &w : waits)
        EXPECT_NE(std::future_status::ready, w.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(kSessions + 1, srv->Connections());
    state = 0x20;
    for (int i = 0; i < kSessions; i++) {
        ASSERT_EQ(std::future_status::ready, waits[i].wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(0u, waits[i].get());
        EXPECT_EQ(0x22u, rs[i].dwEventState);
    }
    // the server goes: every wait ends with the reader unknown
    waits = waitAll(0x20, VNSC_INFINITE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    srv.reset();  // its connections are closed by the time it returns
    auto gone = std::chrono::steady_clock::now();
    for (int i = 0; i < kSessions; i++) {
        ASSERT_EQ(std::future_status::ready, waits[i].wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(0u, waits[i].get());
        EXPECT_EQ(0x6u, rs[i].dwEventState);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(2));
    // a caller that knows the reader unknown waits for a change of it, which may still come
    auto begun = std::chrono::steady_clock::now();  // before the waits begin
    waits = waitAll(0x4, 1000);
    for (int i = 0; i < kSessions; i++) {
        EXPECT_EQ(VNSC_E_TIMEOUT, waits[i].get());
        EXPECT_EQ(0x4u, rs[i].dwEventState);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1000));
}

// A watcher whose server fails it, whatever the failure (no context, a refused call, an
// unreadable answer to the list or to the wait, the first call of each connection answered
// and the next not), makes every reader unknown and tries again after a pause that grows
// with every failure: a few connections in seconds, not one after another.
TEST(TVarnoPCSC_VarnoComunica, AWatcherThatTheServerFailsTriesAgainAfterAGrowingPause)
{
    struct Case {
        const char *Name;
        std::function<FakeServer::Reply(uint16_t, const Bytes &)> Script;
    };
    const Bytes shortAnswer = {1, 2, 3};
    const Case cases[] = {
        {"EstablishContext refused",
         [](uint16_t cmd, const Bytes &) -> FakeServer::Reply {
             return {cmd == FPCSC_SCardEstablishContext ? (uint32_t)VNE_SYSTEM_FAIL : 0u, {}};
         }},
        {"ListReaders unreadable (spoiled frame)",
         [](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
             FakeServer::Reply r = cmd == FPCSC_SCardListReaders ? FakeServer::Reply{0, ListOf("1")} : Default(cmd, p);
             r.BadMagic = cmd == FPCSC_SCardListReaders;
             return r;
         }},
        {"ListReaders unreadable (length)",
         [&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
             return cmd == FPCSC_SCardListReaders ? FakeServer::Reply{0, shortAnswer} : Default(cmd, p);
         }},
        {"ListReaders refused",
         [](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
             return cmd == FPCSC_SCardListReaders ? FakeServer::Reply{(uint32_t)VNE_SYSTEM_FAIL, {}} : Default(cmd, p);
         }},
        {"GetStatusChange unreadable",
         [&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
             if (cmd == FPCSC_SCardListReaders)
                 return {0, ListOf("1")};
             return cmd == FPCSC_SCardGetStatusChange ? FakeServer::Reply{0, shortAnswer} : Default(cmd, p);
         }},
        {"GetStatusChange refused",
         [](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
             if (cmd == FPCSC_SCardListReaders)
                 return {0, ListOf("1")};
             return cmd == FPCSC_SCardGetStatusChange ? FakeServer::Reply{(uint32_t)VNE_SYSTEM_FAIL, {}}
                                                      : Default(cmd, p);
         }},
    };
    // every case at once, each with its own server and watcher
    std::vector<std::unique_ptr<FakeServer>> servers;
    std::vector<std::shared_ptr<TVarnoRemoteReaderWatch>> watchers;
    for (const Case &c : cases) {
        servers.push_back(std::make_unique<FakeServer>(c.Script));
        ASSERT_GT(servers.back()->Port(), 0) << c.Name;
    }
    const auto begun = std::chrono::steady_clock::now();
    for (auto &srv : servers)
        watchers.push_back(TVarnoRemoteReaderWatch::Acquire(1, srv->Port(), "127.0.0.1"));
    for (size_t i = 0; i < watchers.size(); i++) {
        ASSERT_TRUE(watchers[i]) << cases[i].Name;
        EXPECT_TRUE(WaitFor([&] { return servers[i]->Connections() >= 2; }, 20000))
            << cases[i].Name << ": tries again";
    }
    // pauses of 250, 500, 1000 and 2000 ms: at most five connections in the first 4 s (fewer
    // on a busy machine)
    const auto window = std::chrono::milliseconds(4000);
    std::this_thread::sleep_until(begun + window);
    std::vector<int> made;
    for (auto &srv : servers)
        made.push_back(srv->Connections());
    const auto measured = std::chrono::steady_clock::now() - begun;
    for (size_t i = 0; i < servers.size(); i++)
        EXPECT_LE(made[i], 5 + (int)((measured - window) / std::chrono::milliseconds(4000)))
            << cases[i].Name << ": connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(measured).count() << " ms";
    watchers.clear();  // each ends at once, whatever it was doing
    EXPECT_LT(std::chrono::steady_clock::now() - begun - measured, std::chrono::seconds(2));
}

// A watcher whose context at the server no longer works (the server's own PC/SC service was
// restarted: every call on the old context is refused from then on) makes a new connection
// and context, as a new session would, and hears the readers again within a couple of seconds.
TEST(TVarnoPCSC_VarnoComunica, AWatcherWhoseContextNoLongerWorksMakesANewOne)
{
    std::atomic<uint32_t> nextContext{0x100};
    const uint32_t kDead = 0x100;  // the first context the server gave
    FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardEstablishContext)
            return {0, U32(nextContext++)};
        const uint32_t ctx = p.size() >= 4 ? VNGetLE32(p.data()) : 0;
        if ((cmd == FPCSC_SCardListReaders || cmd == FPCSC_SCardGetStatusChange) && ctx == kDead)
            return {(uint32_t)VNE_SYSTEM_FAIL, {}};
        if (cmd == FPCSC_SCardListReaders)
            return {0, ListOf("1")};
        if (cmd == FPCSC_SCardGetStatusChange) {
            FPCSC_ReqGetStatusChange req;
            if (FPCSC_ParseReqGetStatusChange(p.data(), p.size(), &req) == VNE_OK &&
                req.ReaderStates[0].dwCurrentState == 0x10020u)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(req.dwTimeout, 1000)));
            return {0, EchoStates(p, [](FPCSC_ReaderState32 &s) {
                        s.dwEventState = 0x10020u | (s.dwCurrentState != 0x10020u ? 0x2u : 0u);
                    })};
        }
        return Default(cmd, p);
    });
    auto watch = TVarnoRemoteReaderWatch::Acquire(1, srv.Port(), "127.0.0.1");
    ASSERT_TRUE(watch);
    TVarnoRemoteReaderWatch::LinkState link;
    TVarnoRemoteReaderWatch::Reader reader;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([&] { return watch->Find("Reader One", 0, &link, &reader) == 1 && reader.Known; }, 10000))
        << "link " << link << ", connections " << srv.Connections();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::seconds(3)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_EQ(0x10020u, reader.EventState);
    EXPECT_EQ(2, srv.Connections()) << "one new connection";
}

// A watcher that has not heard its server yet (the server takes the connection and never
// answers) holds a wait no longer than the wait's own time, or a short first look when that
// is shorter: the wait answers with what is known, the reader unknown; a cancel ends it at once.
TEST(TVarnoPCSC_VarnoComunica, AFirstLookWaitsNoLongerThanTheWaitsOwnTime)
{
    std::atomic<int> establishes{0};
    FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardEstablishContext && establishes++ > 0) {
            FakeServer::Reply stall{0, {}};
            stall.StallAfter = 0;  // the watcher's: never answered
            return stall;
        }
        if (cmd == FPCSC_SCardListReaders)
            return {0, ListOf("1")};
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    std::vector<std::string> names = r.List();
    ASSERT_EQ(2u, names.size());
    struct Row {
        uint32_t Timeout;
        int AtMostMs;  // far below the answer limit (3 s) the old first look waited
    };
    for (const Row &row : {Row{0, 1500}, Row{200, 1500}, Row{600, 2000}}) {
        SCARD_READERSTATE_32BITS rs{};
        rs.szReader = names[0].c_str();
        rs.dwCurrentState = 0x10020u;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(VNSC_E_TIMEOUT, r.b.SCardGetStatusChange(r.ctx, row.Timeout, &rs, 1)) << row.Timeout;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(ms.count(), row.AtMostMs) << row.Timeout;
        EXPECT_GE(ms.count(), (long)row.Timeout) << row.Timeout;
        EXPECT_EQ(0x4u, rs.dwEventState) << row.Timeout;  // unknown
    }
    // a wait without limit ends with a cancel
    SCARD_READERSTATE_32BITS rs{};
    rs.szReader = names[0].c_str();
    rs.dwCurrentState = 0x10020u;
    auto waiter = std::async(std::launch::async, [&] { return r.b.SCardGetStatusChange(r.ctx, VNSC_INFINITE, &rs, 1); });
    EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(50)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, r.b.CancelWaits());
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(VNSC_E_CANCELLED, waiter.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST(TVarnoPCSC_VarnoComunica, ConnectAndAttribAnswers)
{
    FakeServer srv([](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardConnect) {
            Bytes a = U32(0x77);
            Bytes b = U32(2);
            a.insert(a.end(), b.begin(), b.end());
            return {0, a};
        }
        if (cmd == FPCSC_SCardGetAttrib) {
            Bytes a = U32(4);
            Bytes v = {1, 2, 3, 4};
            a.insert(a.end(), v.begin(), v.end());
            return {0, a};
        }
        if (cmd == FPCSC_SCardReconnect)
            return {0, Bytes(5, 0)};  // one byte too many
        return Default(cmd, p);
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    uint32_t h = 0, proto = 0;
    EXPECT_EQ(0x57u, r.b.SCardConnect(r.ctx, nullptr, 2, 3, &h, &proto));
    EXPECT_EQ(0u, r.b.SCardConnect(r.ctx, "Reader Two 0002", 2, 3, &h, nullptr));
    EXPECT_EQ(0u, r.b.SCardConnect(r.ctx, "Reader Two 0002", 2, 3, &h, &proto));
    EXPECT_EQ(0x77u, h);
    EXPECT_EQ(2u, proto);
    EXPECT_EQ(1359u, r.b.SCardReconnect(h, 2, 3, 0, &proto));

    uint8_t *attr = nullptr;
    uint32_t alen = VNSC_AUTOALLOCATE;
    EXPECT_EQ(0u, r.b.SCardGetAttrib(h, 0x90303, (uint8_t *)&attr, &alen));
    ASSERT_NE(nullptr, attr);
    EXPECT_EQ(4u, alen);
    EXPECT_EQ(4, attr[3]);
    // freed by the destructor when the caller never frees it (the sanitizers check)
}

// A spoiled answer closes the connection; the server then holds no context for this
// client, so a call on the old context answers SCARD_E_SERVICE_STOPPED without sending
// anything (the multiplexer then establishes again), and EstablishContext connects anew.
TEST(TVarnoPCSC_VarnoComunica, AClosedLinkLosesTheContextUntilEstablishedAgain)
{
    std::atomic<int> lists{0};
    FakeServer srv([&](uint16_t cmd, const Bytes &) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardEstablishContext)
            return {0, U32(0x1234)};
        if (cmd == FPCSC_SCardListReaders) {
            FakeServer::Reply r{0, U32(0)};
            r.BadMagic = lists++ == 0;
            return r;
        }
        return {0, {}};
    });
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    uint32_t len = 0;
    EXPECT_EQ(0x8010001Eu, r.b.SCardListReaders(r.ctx, nullptr, nullptr, &len));
    EXPECT_EQ(0u, r.b.ComunicaProtocol.ConexClientBase->Connected.load()) << "the spoiled stream is closed";
    size_t sent = srv.Requests().size();
    EXPECT_EQ(0x8010001Eu, r.b.SCardIsValidContext(r.ctx));
    EXPECT_EQ(sent, srv.Requests().size()) << "nothing is sent on a lost context";

    uint32_t ctx = 0;
    ASSERT_EQ(0u, r.b.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    EXPECT_EQ(0u, r.b.SCardListReaders(ctx, nullptr, nullptr, &len));
    auto reqs = srv.Requests();
    ASSERT_EQ(sent + 2, reqs.size());
    EXPECT_EQ(FPCSC_SCardEstablishContext, reqs[sent].first);
    EXPECT_EQ(FPCSC_SCardListReaders, reqs[sent + 1].first);
}

// CancelWaits from another thread ends an exchange that waits without limit on a server that
// does not answer, and every later call of the ending session returns at once without sending.
TEST(TVarnoPCSC_VarnoComunica, CancelWaitsEndsAWaitingExchangeAndTheCallsAfterIt)
{
    std::atomic<bool> release{false};
    FakeServer srv([&](uint16_t cmd, const Bytes &) -> FakeServer::Reply {
        if (cmd == FPCSC_SCardEstablishContext)
            return {0, U32(0x1234)};
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {0, {}};
    });
    struct ReleaseAtEnd {
        std::atomic<bool> &flag;
        ~ReleaseAtEnd() { flag = true; }  // the server's thread leaves its wait before it is joined
    } releaseAtEnd{release};
    Remote r(srv.Port());
    ASSERT_EQ(0u, r.Open());
    // a Transmit, which has no time limit (it may wait on another client's transaction)
    const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    uint8_t resp[16];
    uint32_t respLen = sizeof resp;
    SCARD_IO_REQUEST_32BITS pci = {2, 8}, recvPci = {2, 8};
    auto waiter = std::async(std::launch::async, [&] {
        return r.b.SCardTransmit(0x77, &pci, apdu, sizeof apdu, &recvPci, resp, &respLen);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (srv.Requests().size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(2u, srv.Requests().size()) << "the wait reached the server";
    EXPECT_EQ(0u, r.b.CancelWaits());
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(20)));
    EXPECT_NE(0u, waiter.get());
    EXPECT_EQ(0u, r.b.SCardReleaseContext(r.ctx));
    uint32_t proto = 0;
    EXPECT_EQ(0x80100010u, r.b.SCardReconnect(1, 2, 3, 0, &proto));
    uint32_t ctx = 0;
    EXPECT_NE(0u, r.b.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    EXPECT_EQ(2u, srv.Requests().size()) << "nothing more is sent";
}

}  // namespace

namespace {

// A server whose host does not take the connection (its SYNs are dropped: the listening
// socket's queue is full) is given up within the answer limit, not after the system's
// retries (a minute and a half).
TEST(TVarnoPCSC_VarnoComunica, ServerThatDoesNotTakeTheConnectionIsGivenUpInTime)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::bind(lfd, (sockaddr *)&sa, sizeof sa));
    ASSERT_EQ(0, ::getsockname(lfd, (sockaddr *)&sa, &len));
    ASSERT_EQ(0, ::listen(lfd, 0));
    // fill the queue of connections not accepted yet: later SYNs are dropped
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, (sockaddr *)&sa, sizeof sa);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Remote r(ntohs(sa.sin_port));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(0u, r.Open());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(TVarnoPCSC_VarnoComunica::AnswerLimitSec + 20));
    for (int fd : fillers)
        ::close(fd);
    ::close(lfd);
}

}  // namespace

namespace {

// A server that answers one operation late, long past what an exchange answered at once may
// take: the operations that reach a card or may wait on another client's transaction at
// the server (as pcsc-lite waits there) take the late answer; opening, checking and listing
// a context are given up after the answer limit, without the late answer.
TEST(TVarnoPCSC_VarnoComunica, OnlyWhatTheServerAnswersAtOnceHasALimit)
{
    const auto late = std::chrono::milliseconds(11000);  // past the limit these calls once had (10 s)
    struct Row {
        const char *Name;
        uint16_t Code;
        bool Waits;  // takes the late answer
        std::function<uint32_t(Remote &)> Call;
    };
    const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    const std::vector<Row> rows = {
        {"Connect", FPCSC_SCardConnect, true,
         [](Remote &r) {
             uint32_t h = 0, proto = 0;
             uint32_t rv = r.b.SCardConnect(r.ctx, "Reader One 0001", 2, 3, &h, &proto);
             return rv == 0 && h == 0x77 ? 0u : rv | 0x100u;
         }},
        {"Reconnect", FPCSC_SCardReconnect, true,
         [](Remote &r) {
             uint32_t proto = 0;
             return r.b.SCardReconnect(0x77, 2, 3, 1, &proto);
         }},
        {"Disconnect(reset)", FPCSC_SCardDisconnect, true, [](Remote &r) { return r.b.SCardDisconnect(0x77, 1); }},
        {"BeginTransaction", FPCSC_SCardBeginTransaction, true,
         [](Remote &r) { return r.b.SCardBeginTransaction(0x77); }},
        {"EndTransaction", FPCSC_SCardEndTransaction, true,
         [](Remote &r) { return r.b.SCardEndTransaction(0x77, 0); }},
        {"Transmit", FPCSC_SCardTransmit, true,
         [&](Remote &r) {
             uint8_t resp[16];
             uint32_t n = sizeof resp;
             SCARD_IO_REQUEST_32BITS pci = {2, 8}, recvPci = {2, 8};
             uint32_t rv = r.b.SCardTransmit(0x77, &pci, apdu, sizeof apdu, &recvPci, resp, &n);
             return rv == 0 && n == 2 && resp[0] == 0x90 ? 0u : rv | 0x100u;
         }},
        {"GetAttrib", FPCSC_SCardGetAttrib, true,
         [](Remote &r) {
             uint8_t attr[8];
             uint32_t n = sizeof attr;
             uint32_t rv = r.b.SCardGetAttrib(0x77, 0x90303, attr, &n);
             return rv == 0 && n == 4 ? 0u : rv | 0x100u;
         }},
        {"ListReaders", FPCSC_SCardListReaders, false,
         [](Remote &r) {
             uint32_t n = 0;
             return r.b.SCardListReaders(r.ctx, nullptr, nullptr, &n);
         }},
        {"IsValidContext", FPCSC_SCardIsValidContext, false, [](Remote &r) { return r.b.SCardIsValidContext(r.ctx); }},
    };
    struct Outcome {
        uint32_t Result = 0xFFFFFFFFu;
        std::chrono::milliseconds Took{0};
        size_t Requests = 0;
    };
    // every row at once, each on a server of its own
    std::vector<std::future<Outcome>> outcomes;
    for (const Row &row : rows) {
        outcomes.push_back(std::async(std::launch::async, [&row, late] {
            FakeServer srv([&row, late](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
                if (cmd != row.Code)
                    return Default(cmd, p);
                std::this_thread::sleep_for(late);  // the server's own slow answer
                switch (cmd) {
                case FPCSC_SCardConnect: {
                    Bytes a;
                    FPCSC_BuildAnsConnect(a, 0x77, 2);
                    return {0, a};
                }
                case FPCSC_SCardReconnect:
                    return {0, U32(2)};
                case FPCSC_SCardTransmit: {
                    const uint8_t sw[] = {0x90, 0x00};
                    Bytes a;
                    FPCSC_BuildAnsTransmit(a, FPCSC_IORequest{2, 8}, sw, sizeof sw);
                    return {0, a};
                }
                case FPCSC_SCardGetAttrib: {
                    const uint8_t v[] = {1, 2, 3, 4};
                    Bytes a;
                    FPCSC_BuildAnsLenData(a, v, sizeof v);
                    return {0, a};
                }
                case FPCSC_SCardListReaders:
                    return {0, ListOf("0001")};
                default:
                    return {0, {}};
                }
            });
            Outcome o;
            Remote r(srv.Port());
            if (r.Open() != 0)
                return o;
            auto t0 = std::chrono::steady_clock::now();
            o.Result = row.Call(r);
            o.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            o.Requests = srv.CountRequests(row.Code);
            return o;
        }));
    }
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].Name);
        Outcome o = outcomes[i].get();
        EXPECT_EQ(1u, o.Requests);
        if (rows[i].Waits) {
            EXPECT_EQ(0u, o.Result) << std::hex << o.Result;
            EXPECT_GE(o.Took, late - std::chrono::milliseconds(100)) << "answered only once the server did";
        } else {
            EXPECT_NE(0u, o.Result);
            EXPECT_GE(o.Took, std::chrono::seconds(TVarnoPCSC_VarnoComunica::AnswerLimitSec) -
                                  std::chrono::milliseconds(100));
            EXPECT_LT(o.Took, late) << "given up at its limit, not when the late answer came";
        }
    }
}


// The limit on what a server answers at once is on the server's silence: a loaded server,
// late with one session's answer while it answers the process's other connection, is
// waited for; a server that answers nobody is given up at the limit.
TEST(TVarnoPCSC_VarnoComunica, ALoadedServerThatAnswersOthersIsWaitedForASilentOneIsNot)
{
    const auto limit = std::chrono::seconds(TVarnoPCSC_VarnoComunica::AnswerLimitSec);
    const auto late = limit + std::chrono::seconds(3);
    static_assert(TVarnoPeerHeard::MaxWaitFactor * TVarnoPCSC_VarnoComunica::AnswerLimitSec > 
                      TVarnoPCSC_VarnoComunica::AnswerLimitSec + 3, "the late answer comes within the longest wait");
    for (bool othersAnswered : {true, false}) {
        SCOPED_TRACE(othersAnswered ? "the other connection answered meanwhile" : "nobody answered");
        std::atomic<int> establishes{0};
        FakeServer srv([&](uint16_t cmd, const Bytes &p) -> FakeServer::Reply {
            if (cmd == FPCSC_SCardEstablishContext && ++establishes == 2)
                std::this_thread::sleep_for(late);  // the second session's answer
            return Default(cmd, p);
        });
        ASSERT_GT(srv.Port(), 0);
        Remote busy(srv.Port()), slow(srv.Port());
        ASSERT_EQ(0u, busy.Open());
        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        std::thread other;
        if (othersAnswered)
            other = std::thread([&] {
                while (!done) {
                    answered += busy.b.SCardIsValidContext(busy.ctx) == 0 ? 1 : 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t rv = slow.Open();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        done = true;
        if (other.joinable())
            other.join();
        if (othersAnswered) {
            ASSERT_GT(answered.load(), 0) << "the other connection was never answered";
            EXPECT_EQ(0u, rv) << std::hex << rv;
            EXPECT_GE(took, late - std::chrono::milliseconds(100)) << "answered only once the server did";
        } else {
            EXPECT_NE(0u, rv);
            EXPECT_GE(took, limit - std::chrono::milliseconds(100));
            EXPECT_LT(took, late) << "given up at its limit, not when the late answer came";
        }
    }
}
}  // namespace

namespace {

// A service's remote back-end gives what a server answers at once AnswerLimitSec; a client
// program's link to its service gives more, since the service may spend that limit on a
// silent back-end of its own before it answers.
TEST(TVarnoPCSC_VarnoComunica, AClientProgramWaitsLongerThanAServiceSpendsOnItsOwnBackends)
{
    static_assert(TVarnoPCSC_VarnoComunica::ClientAnswerLimitSec > TVarnoPCSC_VarnoComunica::AnswerLimitSec + 2,
                  "a client must outwait its service's own limit");
    TVarnoJSON section;
    ASSERT_EQ(1, section.LoadFromMemory(
                     "[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"PortNumber\":9001,\"TypeConexao\":1}]"));
    for (int server = 0; server < 2; server++) {
        SCOPED_TRACE(server ? "service" : "client program");
        TVarnoPCSC owner;
        owner.IsServer = server;
        VNError err = VNE_SYSTEM_FAIL;
        std::unique_ptr<TVarnoPCSCBase> b(TVarnoPCSC_VarnoComunica_Create(&owner, &section, 0, "A", &err));
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(VNE_OK, err);
        EXPECT_EQ(server ? TVarnoPCSC_VarnoComunica::AnswerLimitSec : TVarnoPCSC_VarnoComunica::ClientAnswerLimitSec,
                  static_cast<TVarnoPCSC_VarnoComunica *>(b.get())->LimitSec);
    }
}

}  // namespace
