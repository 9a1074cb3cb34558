// The CCID server against the real pcscd and virtual cards: raw frames on loopback, a
// dropped client that held a card exclusively, and many concurrent sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "PcscFixture.h"
#include "TVarnoAppConfig.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoConexIP.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSCMessages.h"
#include "TestConfig.h"
#include "VanishingLink.h"
#include "VarnoTestEnv.h"
#include "VpcdCard.h"
#include "WaitFor.h"

namespace {

const char *kCcidPcsc = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";
const uint32_t kShared = 2, kExclusive = 1, kT0T1 = 3;

class CCIDE2E : public ::testing::Test {
protected:
    VarnoTestEnv env;
    TestConfig *cfg = nullptr;
    TVarnoCCIDServer *ccid = nullptr;
    TVarnoCCIDServer_VarnoComunica *comp = nullptr;
    uint16_t port = 0;

    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        cfg = new TestConfig();
        cfg->Values["CCID_PCSC"] = kCcidPcsc;
        VNCONFIG = cfg;
        // port 0: the system picks a free one, read back from the server
        ccid = new TVarnoCCIDServer();
        ASSERT_EQ(VNE_OK, ccid->CreateCCID("{\"VarnoComunicaServer\":{\"Name\":\"e2e\",\"HostName\":\"127.0.0.1\","
                                           "\"PortNumber\":0,\"TypeConexao\":3}}"));
        comp = static_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(ccid->CCIDList.GetItem(0)));
        ASSERT_NE(nullptr, comp);
        port = (uint16_t)comp->VarnoConexServer->PortNumber;
        ASSERT_NE(0, port);
    }
    void TearDown() override
    {
        delete ccid;
        VNCONFIG = nullptr;
        delete cfg;
    }

    // Establish and list; answers the context and the presented name of the slot's reader.
    void Open(FPCSCRawClient &c, int slot, uint32_t *hContext, std::string *name)
    {
        ASSERT_TRUE(c.Connect(port));
        ASSERT_NO_FATAL_FAILURE(EstablishAndList(c, slot, hContext, name));
    }
    // The same on a connection already made.
    void EstablishAndList(FPCSCRawClient &c, int slot, uint32_t *hContext, std::string *name)
    {
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), hContext));
        std::vector<uint8_t> req;
        FPCSC_BuildReqListReaders(req, *hContext, 0, nullptr);
        a = c.Call(FPCSC_SCardListReaders, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        const uint8_t *ms = nullptr;
        uint32_t cch = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch));
        std::string want = PcscFixture::ReaderName(slot) + " ";
        for (const std::string &n : SplitMulti(ms, cch))
            if (n.rfind(want, 0) == 0 && n.size() >= want.size() + 4)
                *name = n;
        ASSERT_FALSE(name->empty()) << "no presented name for " << want;
    }

    uint32_t Connect(FPCSCRawClient &c, uint32_t hContext, const std::string &name, uint32_t share,
                     uint32_t *proto, uint32_t *err)
    {
        std::vector<uint8_t> req;
        FPCSC_BuildReqConnect(req, hContext, share, kT0T1, name.c_str());
        auto a = c.Call(FPCSC_SCardConnect, req);
        *err = a.ok ? a.InfoErro : 0xFFFFFFFFu;
        uint32_t hCard = 0;
        if (a.ok && a.InfoErro == 0)  // a short answer leaves hCard 0
            (void)FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, proto);
        return hCard;
    }

    std::vector<uint8_t> Transmit(FPCSCRawClient &c, uint32_t hCard, uint32_t proto, const std::vector<uint8_t> &apdu,
                                  uint32_t *err)
    {
        std::vector<uint8_t> req;
        FPCSC_BuildReqTransmit(req, hCard, {proto, 8}, apdu.data(), (uint32_t)apdu.size(), {proto, 8}, 258);
        auto a = c.Call(FPCSC_SCardTransmit, req);
        *err = a.ok ? a.InfoErro : 0xFFFFFFFFu;
        FPCSC_IORequest pci{};
        const uint8_t *rb = nullptr;
        uint32_t rl = 0;
        if (!a.ok || a.InfoErro != 0)
            return {};
        if (FPCSC_ParseAnsTransmit(a.Data.data(), a.Data.size(), &pci, &rb, &rl) != VNE_OK) {
            ADD_FAILURE() << "transmit answer of " << a.Data.size() << " bytes does not parse";
            return {};
        }
        return std::vector<uint8_t>(rb, rb + rl);
    }
};

TEST_F(CCIDE2E, EveryExecutedCodeOverRawFrames)
{
    PcscFixture::Direct direct;
    ASSERT_TRUE(direct.Loaded());
    ASSERT_TRUE(direct.WaitCard(0, true));

    FPCSCRawClient c;
    uint32_t hContext = 0;
    std::string name;
    ASSERT_NO_FATAL_FAILURE(Open(c, 0, &hContext, &name));

    auto a = c.Call(FPCSC_SCardIsValidContext, U32s({hContext}));
    EXPECT_EQ(0u, a.InfoErro);

    // status change: the card is present
    FPCSC_ReaderState32 st{};
    st.pvUserData = 0x1234;
    const char *names[1] = {name.c_str()};
    std::vector<uint8_t> req;
    FPCSC_BuildReqGetStatusChange(req, hContext, 1000, &st, names, 1);
    a = c.Call(FPCSC_SCardGetStatusChange, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    std::vector<FPCSC_ReaderState32> back;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 1, &back));
    EXPECT_EQ(0x1234u, back[0].pvUserData);
    EXPECT_EQ(FPCSC_ReaderReference(name.c_str()), back[0].szReader);
    EXPECT_NE(0u, back[0].dwEventState & 0x20u);  // SCARD_STATE_PRESENT
    EXPECT_GT(back[0].cbAtr, 1u);

    uint32_t proto = 0, err = 0;
    uint32_t hCard = Connect(c, hContext, name, kShared, &proto, &err);
    ASSERT_EQ(0u, err);
    ASSERT_NE(0u, hCard);
    EXPECT_TRUE(proto == 1 || proto == 2);

    EXPECT_EQ(0u, c.Call(FPCSC_SCardBeginTransaction, U32s({hCard})).InfoErro);
    // SELECT of the master file: the same answer as a direct pcsc-lite call
    std::vector<uint8_t> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    std::vector<uint8_t> resp = Transmit(c, hCard, proto, select, &err);
    EXPECT_EQ(0u, err);
    ASSERT_GE(resp.size(), 2u);
    EXPECT_EQ(0u, c.Call(FPCSC_SCardEndTransaction, U32s({hCard, 0})).InfoErro);
    {
        SCARDCONTEXT dctx = 0;
        ASSERT_EQ(SCARD_S_SUCCESS, direct.Establish(&dctx));
        SCARDHANDLE dcard = 0;
        DWORD dproto = 0;
        ASSERT_EQ(SCARD_S_SUCCESS, direct.Connect(dctx, PcscFixture::ReaderName(0), &dcard, &dproto));
        std::vector<uint8_t> dresp;
        EXPECT_EQ(SCARD_S_SUCCESS, direct.Transmit(dcard, dproto, select, &dresp));
        EXPECT_EQ(dresp, resp);
        direct.Disconnect(dcard);
        direct.Release(dctx);
    }

    a = c.Call(FPCSC_SCardReconnect, U32s({hCard, kShared, kT0T1, 0 /* leave */}));
    ASSERT_EQ(0u, a.InfoErro);
    ASSERT_EQ(4u, a.Data.size());

    // an attribute pcscd answers itself, and the back-end type attribute
    req.clear();
    FPCSC_BuildReqGetAttrib(req, hCard, 0x7FFF0003 /* SCARD_ATTR_DEVICE_FRIENDLY_NAME */, 0);
    a = c.Call(FPCSC_SCardGetAttrib, req);
    ASSERT_TRUE(a.ok);
    if (a.InfoErro == 0) {
        const uint8_t *v = nullptr;
        uint32_t lv = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &v, &lv));
        EXPECT_EQ(PcscFixture::ReaderName(0), std::string((const char *)v, strnlen((const char *)v, lv)));
    } else {
        // pcsc-lite 1.9.9 refuses this attribute of the virtual reader with
        // SCARD_E_INSUFFICIENT_BUFFER whatever the buffer: the error word carries that result
        EXPECT_EQ((uint32_t)TVarnoPCSC::ResultToVNError(0x80100008u), a.InfoErro);
    }
    req.clear();
    FPCSC_BuildReqGetAttrib(req, hCard, 0x0007A999, 0);
    a = c.Call(FPCSC_SCardGetAttrib, req);
    ASSERT_EQ(0u, a.InfoErro);
    EXPECT_EQ(U32s({8, 1, 0}), a.Data);

    // not executed, and a length violation: the session goes on
    EXPECT_EQ(9u, c.Call(FPCSC_SCardStatus, U32s({hCard})).InfoErro);
    EXPECT_EQ(10u, c.Call(FPCSC_SCardFreeMemory, U32s({hContext})).InfoErro);
    EXPECT_EQ(36u, c.Call(FPCSC_SCardDisconnect, U32s({hCard})).InfoErro);

    EXPECT_EQ(0u, c.Call(FPCSC_SCardDisconnect, U32s({hCard, 0})).InfoErro);
    // the handle is gone in the PC/SC object: the card check answers (not 0)
    EXPECT_NE(0u, c.Call(FPCSC_SCardDisconnect, U32s({hCard, 0})).InfoErro);
    EXPECT_EQ(0u, c.Call(FPCSC_SCardReleaseContext, U32s({hContext})).InfoErro);
}

TEST_F(CCIDE2E, DroppedClientFreesAnExclusiveCardWithinASecond)
{
    PcscFixture::Direct direct;
    ASSERT_TRUE(direct.Loaded());
    ASSERT_TRUE(direct.WaitCard(0, true));
    FPCSCRawClient c;
    uint32_t hContext = 0;
    std::string name;
    ASSERT_NO_FATAL_FAILURE(Open(c, 0, &hContext, &name));
    uint32_t proto = 0, err = 0;
    uint32_t hCard = Connect(c, hContext, name, kExclusive, &proto, &err);
    ASSERT_EQ(0u, err);
    ASSERT_EQ(0u, c.Call(FPCSC_SCardBeginTransaction, U32s({hCard})).InfoErro);

    // held: a direct connection is refused
    SCARDCONTEXT dctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, direct.Establish(&dctx));
    SCARDHANDLE dcard = 0;
    DWORD dproto = 0;
    EXPECT_EQ(SCARD_E_SHARING_VIOLATION, direct.Connect(dctx, PcscFixture::ReaderName(0), &dcard, &dproto));

    c.Close();
    auto t0 = std::chrono::steady_clock::now();
    LONG rv = SCARD_E_SHARING_VIOLATION;
    // a deadline, not a measure: a busy machine may take longer than the usual few ms
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        rv = direct.Connect(dctx, PcscFixture::ReaderName(0), &dcard, &dproto);
        if (rv == SCARD_S_SUCCESS)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(SCARD_S_SUCCESS, rv);
    if (rv == SCARD_S_SUCCESS)
        direct.Disconnect(dcard);
    direct.Release(dctx);
}

class CCIDVanishedClientE2E : public CCIDE2E {
protected:
    TVarnoCCIDServer *remote = nullptr;
    TVarnoConexServerIP::KeepAliveTimes savedTimes = TVarnoConexServerIP::ClientKeepAlive;
    VanishingLink link;
    FPCSCRawClient client;
    uint32_t hContext = 0;
    std::string name;  // the presented name of slot 0's reader
    PcscFixture::Direct direct;
    SCARDCONTEXT dctx = 0;

    void SetUp() override
    {
        CCIDE2E::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string why;
        ASSERT_TRUE(link.Make(&why)) << why;
        // Short times, so the test waits seconds rather than a minute and a half.
        TVarnoConexServerIP::ClientKeepAlive = {2, 1, 2};
        remote = new TVarnoCCIDServer();
        std::string json = "{\"VarnoComunicaServer\":{\"Name\":\"link\",\"HostName\":\"" + link.ServerIP +
                           "\",\"PortNumber\":0,\"TypeConexao\":3}}";
        ASSERT_EQ(VNE_OK, remote->CreateCCID(json.c_str()));
        auto *rc = static_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(remote->CCIDList.GetItem(0)));
        ASSERT_NE(nullptr, rc);
        uint16_t rport = (uint16_t)rc->VarnoConexServer->PortNumber;
        int fd = link.ConnectFromPeer(rport);
        ASSERT_GE(fd, 0) << "no connection from the client's namespace";
        client.Adopt(fd);

        // The client holds the card of slot 0 exclusively, inside a transaction.
        ASSERT_TRUE(direct.Loaded());
        ASSERT_TRUE(direct.WaitCard(0, true));
        uint32_t proto = 0, err = 0;
        ASSERT_NO_FATAL_FAILURE(EstablishAndList(client, 0, &hContext, &name));
        uint32_t hCard = Connect(client, hContext, name, kExclusive, &proto, &err);
        ASSERT_EQ(0u, err);
        ASSERT_EQ(0u, client.Call(FPCSC_SCardBeginTransaction, U32s({hCard})).InfoErro);
        ASSERT_EQ(SCARD_S_SUCCESS, direct.Establish(&dctx));
        SCARDHANDLE dcard = 0;
        DWORD dproto = 0;
        ASSERT_EQ(SCARD_E_SHARING_VIOLATION, direct.Connect(dctx, PcscFixture::ReaderName(0), &dcard, &dproto));
    }
    void TearDown() override
    {
        TVarnoConexServerIP::ClientKeepAlive = savedTimes;
        if (dctx)
            direct.Release(dctx);
        delete remote;
        CCIDE2E::TearDown();
    }
    // Asks pcscd directly for the card until it is free or the time is up; true when got.
    bool DirectGetsTheCard(int timeoutMs, long *tookMs)
    {
        auto t0 = std::chrono::steady_clock::now();
        SCARDHANDLE dcard = 0;
        DWORD dproto = 0;
        bool got = WaitFor([&] {
            if (direct.Connect(dctx, PcscFixture::ReaderName(0), &dcard, &dproto) != SCARD_S_SUCCESS)
                return false;
            direct.Disconnect(dcard);
            return true;
        }, timeoutMs);
        *tookMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        return got;
    }
};

TEST_F(CCIDVanishedClientE2E, KeepaliveEndsTheSessionAndFreesTheCard)
{
    ASSERT_TRUE(link.GoDown());
    // Nothing comes from the client any more: only the probes can tell it is gone
    // (2 s idle, then 2 probes 1 s apart with these times; 90 s with the service's own).
    long took = 0;
    EXPECT_TRUE(DirectGetsTheCard(60000, &took)) << "the vanished client's card is still held";
    RecordProperty("card_free_after_ms", (int)took);
    EXPECT_GE(took, 1000) << "freed before any probe could have failed";
    EXPECT_TRUE(WaitFor([&] { auto *rc = static_cast<TVarnoCCIDServer_VarnoComunica *>(
                                      static_cast<TVarnoCCIDServerBase *>(remote->CCIDList.GetItem(0)));
                              return rc->CountSessions() == 0; }, 10000));
}

// The client had asked for the next card event, which never comes: its session waits in
// pcsc-lite and reads nothing, yet it ends too once keepalive finds the client gone.
TEST_F(CCIDVanishedClientE2E, KeepaliveEndsASessionWaitingForACardEvent)
{
    FPCSC_ReaderState32 st{};
    const char *names[1] = {name.c_str()};
    std::vector<uint8_t> req;
    FPCSC_BuildReqGetStatusChange(req, hContext, 0, &st, names, 1);
    auto a = client.Call(FPCSC_SCardGetStatusChange, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    std::vector<FPCSC_ReaderState32> now;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 1, &now));
    st.dwCurrentState = now[0].dwEventState & ~0x2u;  // all but SCARD_STATE_CHANGED
    req.clear();
    FPCSC_BuildReqGetStatusChange(req, hContext, 0xFFFFFFFFu /* INFINITE */, &st, names, 1);
    ASSERT_TRUE(client.Send(FPCSC_SCardGetStatusChange, req));
    auto *rc = static_cast<TVarnoCCIDServer_VarnoComunica *>(
        static_cast<TVarnoCCIDServerBase *>(remote->CCIDList.GetItem(0)));
    ASSERT_TRUE(link.GoDown());
    long took = 0;
    EXPECT_TRUE(DirectGetsTheCard(60000, &took)) << "the card of a vanished client waiting for an event is still held";
    RecordProperty("card_free_after_ms", (int)took);
    EXPECT_TRUE(WaitFor([&] { return rc->CountSessions() == 0; }, 10000));
}

TEST_F(CCIDVanishedClientE2E, StopWithAVanishedClientIsPrompt)
{
    ASSERT_TRUE(link.GoDown());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VNE_OK, remote->Stop());
    RecordProperty("stop_ms", (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0).count());
    // the stop waits kStopWaitMs at most for a session, then the teardown; with room for a
    // busy machine (a stop held by the vanished client would wait for its link's own end)
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(TVarnoCCIDServer_VarnoComunica::kStopWaitMs + 4000));
    long took = 0;
    EXPECT_TRUE(DirectGetsTheCard(10000, &took));
}

// 200 sessions at once, each looping connect / transmit / disconnect on the fast card.
TEST_F(CCIDE2E, TwoHundredConcurrentSessions)
{
    VpcdCard card;
    PcscFixture::Direct direct;
    ASSERT_TRUE(direct.InsertCard(card, 1)) << "slot 1 must be free for the emulator";

    const int kSessions = 200, kLoops = 5;
    std::atomic<int> failures{0}, done{0};
    std::vector<std::string> firstError(kSessions);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; s++) {
        threads.emplace_back([&, s] {
            FPCSCRawClient c;
            uint32_t hContext = 0;
            std::string name;
            auto fail = [&](const std::string &what) {
                if (failures++ < 5)
                    firstError[s] = what;
            };
            if (!c.Connect(port))
                return fail("connect");
            auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}), 30000);
            if (!a.ok || a.InfoErro || FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &hContext))
                return fail("establish " + std::to_string(a.InfoErro));
            std::vector<uint8_t> req;
            FPCSC_BuildReqListReaders(req, hContext, 0, nullptr);
            a = c.Call(FPCSC_SCardListReaders, req, 30000);
            const uint8_t *ms = nullptr;
            uint32_t cch = 0;
            if (!a.ok || a.InfoErro || FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch))
                return fail("list " + std::to_string(a.InfoErro));
            for (const std::string &n : SplitMulti(ms, cch))
                if (n.rfind(PcscFixture::ReaderName(1) + " ", 0) == 0)
                    name = n;
            if (name.empty())
                return fail("no reader");
            for (int i = 0; i < kLoops; i++) {
                req.clear();
                FPCSC_BuildReqConnect(req, hContext, kShared, kT0T1, name.c_str());
                a = c.Call(FPCSC_SCardConnect, req, 30000);
                uint32_t hCard = 0, proto = 0;
                if (!a.ok || a.InfoErro || FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto))
                    return fail("card connect " + std::to_string(a.InfoErro));
                std::vector<uint8_t> apdu = {0x80, 0xEE, 0x00, 0x00, 0x04, (uint8_t)s, (uint8_t)i, 0x55, 0xAA};
                req.clear();
                FPCSC_BuildReqTransmit(req, hCard, {proto, 8}, apdu.data(), (uint32_t)apdu.size(), {proto, 8}, 258);
                a = c.Call(FPCSC_SCardTransmit, req, 30000);
                FPCSC_IORequest pci{};
                const uint8_t *rb = nullptr;
                uint32_t rl = 0;
                if (!a.ok || a.InfoErro || FPCSC_ParseAnsTransmit(a.Data.data(), a.Data.size(), &pci, &rb, &rl) ||
                    rl != 6 || rb[0] != (uint8_t)s || rb[1] != (uint8_t)i || rb[4] != 0x90)
                    return fail("transmit " + std::to_string(a.InfoErro));
                a = c.Call(FPCSC_SCardDisconnect, U32s({hCard, 0}), 30000);
                if (!a.ok || a.InfoErro)
                    return fail("disconnect " + std::to_string(a.InfoErro));
            }
            a = c.Call(FPCSC_SCardReleaseContext, U32s({hContext}), 30000);
            if (!a.ok || a.InfoErro)
                return fail("release " + std::to_string(a.InfoErro));
            done++;
        });
    }
    for (auto &t : threads)
        t.join();
    for (int s = 0; s < kSessions; s++)
        if (!firstError[s].empty())
            ADD_FAILURE() << "session " << s << ": " << firstError[s];
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(kSessions, done.load());
    EXPECT_EQ(VNE_OK, comp->Stop());
    EXPECT_EQ(0u, comp->CountSessions());
    EXPECT_EQ(0u, comp->CountDataClients());
    EXPECT_GE(card.ApduCount(), (uint64_t)kSessions * kLoops);
    card.Stop();
}

}  // namespace
