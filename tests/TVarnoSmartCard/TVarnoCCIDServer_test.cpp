// The CCID server, its network component and client sessions, over loopback with raw
// frames, against a fake PC/SC back-end that records what the sessions ask of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "TVarnoAppConfig.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSCMessages.h"
#include "TestConfig.h"
#include "VarnoTestEnv.h"

namespace {

// What the fake back-ends were asked, in order, shared by every fake of a test.
struct Journal {
    std::mutex m;
    std::vector<std::string> lines;
    std::condition_variable cancelled;
    bool cancel = false;
    std::atomic<int> inGSC{0};
    std::atomic<uint32_t> lastRecvSize{0};
    void Add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};

const uint32_t kScardCancelled = 0x80100002u;
const uint32_t kScardInsufficientBuffer = 0x80100008u;
const uint32_t kScardUnknownReader = 0x80100009u;

// A back-end with two readers "Fake A" and "Fake B"; a card is always present in A.
class FakePCSC : public TVarnoPCSCBase {
public:
    Journal *J;
    uint32_t NextCard = 0x2001;
    explicit FakePCSC(Journal *j) : J(j) { TypePCSC = 1; }
    ~FakePCSC() override { J->Add("destroyed"); }

    uint32_t SCardEstablishContext(uint32_t dwScope, const void *, const void *, uint32_t *phContext) override
    {
        J->Add("E:" + std::to_string(dwScope));
        *phContext = 0x0777;
        return 0;
    }
    uint32_t SCardReleaseContext(uint32_t hContext) override
    {
        J->Add("R");
        return 0;
    }
    uint32_t SCardIsValidContext(uint32_t) override { return 0; }
    uint32_t SCardListReaders(uint32_t, const char *, char *mszReaders, uint32_t *pcchReaders) override
    {
        static const char list[] = "Fake A\0Fake B\0";
        return VNErrorToResult(ExtAlloc_Add(list, sizeof list, mszReaders, pcchReaders));
    }
    uint32_t SCardConnect(uint32_t, const char *szReader, uint32_t dwShareMode, uint32_t, uint32_t *phCard,
                          uint32_t *pdwActiveProtocol) override
    {
        if (std::strcmp(szReader, "Fake A") != 0)
            return kScardUnknownReader;
        *phCard = NextCard++;
        if (pdwActiveProtocol)
            *pdwActiveProtocol = 2;
        J->Add("C:" + std::to_string(*phCard) + ":" + std::to_string(dwShareMode));
        return 0;
    }
    uint32_t SCardReconnect(uint32_t hCard, uint32_t, uint32_t, uint32_t dwInit, uint32_t *pdwActiveProtocol) override
    {
        *pdwActiveProtocol = 1;
        J->Add("X:" + std::to_string(hCard) + ":" + std::to_string(dwInit));
        return 0;
    }
    uint32_t SCardDisconnect(uint32_t hCard, uint32_t dwDisposition) override
    {
        J->Add("D:" + std::to_string(hCard) + ":" + std::to_string(dwDisposition));
        return 0;
    }
    uint32_t SCardBeginTransaction(uint32_t hCard) override
    {
        J->Add("B:" + std::to_string(hCard));
        return 0;
    }
    uint32_t SCardEndTransaction(uint32_t hCard, uint32_t d) override
    {
        J->Add("N:" + std::to_string(hCard) + ":" + std::to_string(d));
        return 0;
    }
    uint32_t SCardGetStatusChange(uint32_t, uint32_t dwTimeout, SCARD_READERSTATE_32BITS *rg, uint32_t c) override
    {
        if (dwTimeout == 0xFFFFFFFFu) {
            // waits until cancelled
            J->inGSC++;
            std::unique_lock<std::mutex> g(J->m);
            J->cancelled.wait(g, [&] { return J->cancel; });
            J->cancel = false;
            J->inGSC--;
            return kScardCancelled;
        }
        for (uint32_t i = 0; i < c; i++) {
            bool a = rg[i].szReader != nullptr && std::strcmp(rg[i].szReader, "Fake A") == 0;
            rg[i].dwEventState = a ? 0x22 : 0x12;
            rg[i].cbAtr = a ? 3 : 0;
            if (a) {
                rg[i].rgbAtr[0] = 0x3B;
                rg[i].rgbAtr[1] = 0x01;
                rg[i].rgbAtr[2] = 0x02;
            }
        }
        return 0;
    }
    uint32_t SCardCancel(uint32_t) override
    {
        std::lock_guard<std::mutex> g(J->m);
        J->cancel = true;
        J->cancelled.notify_all();
        return 0;
    }
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *, const uint8_t *pbSend, uint32_t cbSend,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecv, uint32_t *pcbRecv) override
    {
        J->lastRecvSize = *pcbRecv;
        if (*pcbRecv < cbSend + 2)
            return kScardInsufficientBuffer;
        if (cbSend)
            std::memcpy(pbRecv, pbSend, cbSend);
        pbRecv[cbSend] = 0x90;
        pbRecv[cbSend + 1] = 0x00;
        *pcbRecv = cbSend + 2;
        if (pioRecvPci) {
            pioRecvPci->dwProtocol = 2;
            pioRecvPci->cbPciLength = 8;
        }
        return 0;
    }
    uint32_t SCardGetAttrib(uint32_t, uint32_t dwAttrId, uint8_t *pbAttr, uint32_t *pcbAttrLen) override
    {
        const uint8_t v[4] = {0xDE, 0xAD, (uint8_t)dwAttrId, 0x01};
        return VNErrorToResult(ExtAlloc_Add(v, 4, pbAttr, pcbAttrLen));
    }
};

std::string ServerJSON(std::initializer_list<uint16_t> ports)
{
    std::string s = "{\"VarnoComunicaServer\":[";
    int n = 0;
    for (uint16_t p : ports) {
        if (n++)
            s += ",";
        s += "{\"Name\":\"S" + std::to_string(n) + "\",\"HostName\":\"127.0.0.1\",\"PortNumber\":" + std::to_string(p) +
             ",\"TypeConexao\":3}";
    }
    return s + "]}";
}

void AddFake(TVarnoCCIDServerDataClient *dc, void *param)
{
    dc->SessionPCSC->PCSCList.Add(new FakePCSC(static_cast<Journal *>(param)));
}

// A started CCID server with one network component whose sessions get a fake back-end.
class CCIDServerTest : public ::testing::Test {
protected:
    VarnoTestEnv env;
    TestConfig *cfg = nullptr;
    TVarnoCCIDServer *ccid = nullptr;
    TVarnoCCIDServer_VarnoComunica *comp = nullptr;
    Journal journal;
    uint16_t port = 0;

    void SetUp() override
    {
        cfg = new TestConfig();
        cfg->Values["CCID_PCSC"] = "{\"NoBackends\":1}";
        VNCONFIG = cfg;
        ccid = new TVarnoCCIDServer();
        // port 0: the system gives a free port, which the component reports
        ASSERT_EQ(VNE_OK, ccid->CreateCCID(ServerJSON({0}).c_str()));
        ASSERT_EQ(1u, ccid->CCIDList.Count);
        comp = static_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(ccid->CCIDList.GetItem(0)));
        port = (uint16_t)comp->TVarnoComunica::PortNumber;
        ASSERT_NE(0, port);
        comp->OnSessionCreatedParam = &journal;
        comp->OnSessionCreated = AddFake;
    }
    void TearDown() override
    {
        delete ccid;
        VNCONFIG = nullptr;
        delete cfg;
    }

    // No session left, and the last one's PC/SC object destroyed (the session leaves the
    // count before its teardown has ended).
    bool WaitNoSession(int ms = 10000)
    {
        for (int i = 0; i < ms / 5; i++) {
            if (comp->CountSessions() == 0) {
                auto j = journal.Get();
                if (!j.empty() && j.back() == "destroyed")
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Establish + list: returns hContext and the presented name of "Fake A".
    void Open(FPCSCRawClient &c, uint32_t *hContext, std::string *nameA)
    {
        ASSERT_TRUE(c.Connect(port));
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        ASSERT_EQ(4u, a.Data.size());
        *hContext = FPCSCRawClient::Get32(a.Data.data());
        std::vector<uint8_t> req;
        FPCSC_BuildReqListReaders(req, *hContext, 0, nullptr);
        a = c.Call(FPCSC_SCardListReaders, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        const uint8_t *names = nullptr;
        uint32_t cch = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &names, &cch));
        *nameA = std::string((const char *)names);
        ASSERT_EQ(0u, nameA->rfind("Fake A ", 0)) << *nameA;
    }

    // A Transmit of apdu that the fake card echoes: the answer carries it and 90 00.
    void ExpectEcho(FPCSCRawClient &c, uint32_t hCard, const std::vector<uint8_t> &apdu, uint32_t cbRecvLength)
    {
        std::vector<uint8_t> req;
        FPCSC_BuildReqTransmit(req, hCard, {2, 8}, apdu.data(), (uint32_t)apdu.size(), {2, 8}, cbRecvLength);
        auto a = c.Call(FPCSC_SCardTransmit, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        FPCSC_IORequest pci{};
        const uint8_t *rb = nullptr;
        uint32_t rl = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsTransmit(a.Data.data(), a.Data.size(), &pci, &rb, &rl));
        EXPECT_EQ(2u, pci.dwProtocol);
        ASSERT_EQ(apdu.size() + 2, rl);
        EXPECT_EQ(0, apdu.empty() ? 0 : std::memcmp(apdu.data(), rb, apdu.size()));
        EXPECT_EQ(0x90, rb[apdu.size()]);
    }

    // A session with a context and a card in reader A.
    void OpenCard(FPCSCRawClient &c, uint32_t *hCard)
    {
        uint32_t hContext = 0;
        std::string nameA;
        ASSERT_NO_FATAL_FAILURE(Open(c, &hContext, &nameA));
        *hCard = ConnectA(c, hContext, nameA);
    }
    uint32_t ConnectA(FPCSCRawClient &c, uint32_t hContext, const std::string &name, uint32_t share = 2)
    {
        std::vector<uint8_t> req;
        FPCSC_BuildReqConnect(req, hContext, share, 3, name.c_str());
        auto a = c.Call(FPCSC_SCardConnect, req);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(0u, a.InfoErro);
        uint32_t hCard = 0, proto = 0;
        EXPECT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto));
        EXPECT_EQ(2u, proto);
        return hCard;
    }
};

TEST_F(CCIDServerTest, MainRoadOverRawFrames)
{
    FPCSCRawClient c;
    uint32_t hContext = 0;
    std::string nameA;
    ASSERT_NO_FATAL_FAILURE(Open(c, &hContext, &nameA));

    auto a = c.Call(FPCSC_SCardIsValidContext, U32s({hContext}));
    EXPECT_TRUE(a.ok && !a.HasInfoErro && a.Data.empty());
    EXPECT_EQ(FPCSC_SCardIsValidContext, a.Comando);

    uint32_t hCard = ConnectA(c, hContext, nameA);
    ASSERT_NE(0u, hCard);

    a = c.Call(FPCSC_SCardReconnect, U32s({hCard, 2, 3, 1}));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0u, a.InfoErro);
    EXPECT_EQ(U32s({1}), a.Data);

    EXPECT_EQ(0u, c.Call(FPCSC_SCardBeginTransaction, U32s({hCard})).InfoErro);

    ASSERT_NO_FATAL_FAILURE(ExpectEcho(c, hCard, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 258));
    std::vector<uint8_t> req;
    EXPECT_EQ(258u, journal.lastRecvSize.load());

    EXPECT_EQ(0u, c.Call(FPCSC_SCardEndTransaction, U32s({hCard, 0})).InfoErro);

    // status change: the reader reference of "Fake A ..." resolves, an unknown one does not
    FPCSC_ReaderState32 st[2]{};
    st[0].pvUserData = 0xCAFE;
    st[0].dwCurrentState = 0x10;
    st[1].pvUserData = 7;
    st[1].dwCurrentState = 0x4;
    st[1].dwEventState = 0x8;
    const char *names[2] = {nameA.c_str(), "No Such Reader"};
    req.clear();
    FPCSC_BuildReqGetStatusChange(req, hContext, 100, st, names, 2);
    a = c.Call(FPCSC_SCardGetStatusChange, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    std::vector<FPCSC_ReaderState32> back;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), 2, &back));
    EXPECT_EQ(FPCSC_ReaderReference(nameA.c_str()), back[0].szReader);
    EXPECT_EQ(0xCAFEu, back[0].pvUserData);
    EXPECT_EQ(0x22u, back[0].dwEventState);
    EXPECT_EQ(3u, back[0].cbAtr);
    EXPECT_EQ(0x3B, back[0].rgbAtr[0]);
    EXPECT_EQ(7u, back[1].pvUserData);
    EXPECT_EQ(0x4u, back[1].dwCurrentState);  // unresolved: comes back as the client sent it
    EXPECT_EQ(0x8u, back[1].dwEventState);
    EXPECT_EQ(0u, back[1].cbAtr);

    // attribute of the back-end itself, then one of the fake
    req.clear();
    FPCSC_BuildReqGetAttrib(req, hCard, 0x0007A999, 0);
    a = c.Call(FPCSC_SCardGetAttrib, req);
    ASSERT_EQ(0u, a.InfoErro);
    EXPECT_EQ(U32s({8, 1, 0}), a.Data);
    req.clear();
    FPCSC_BuildReqGetAttrib(req, hCard, 0x00090303, 100);
    a = c.Call(FPCSC_SCardGetAttrib, req);
    ASSERT_EQ(0u, a.InfoErro);
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 0, 0, 0xDE, 0xAD, 0x03, 0x01}), a.Data);

    a = c.Call(FPCSC_SCardDisconnect, U32s({hCard, 1}));
    EXPECT_EQ(0u, a.InfoErro);
    a = c.Call(FPCSC_SCardReleaseContext, U32s({hContext}));
    EXPECT_EQ(0u, a.InfoErro);
    c.Close();
    ASSERT_TRUE(WaitNoSession());
    auto j = journal.Get();
    // nothing left to close at the end: no second disconnect or release
    EXPECT_EQ(1, std::count(j.begin(), j.end(), "D:" + std::to_string(hCard) + ":1"));
    EXPECT_EQ(1, std::count(j.begin(), j.end(), std::string("R")));
    EXPECT_EQ("destroyed", j.back());
}

TEST_F(CCIDServerTest, LengthRuleViolationsAnswer36AndTheSessionGoesOn)
{
    FPCSCRawClient c;
    uint32_t hContext = 0;
    std::string nameA;
    ASSERT_NO_FATAL_FAILURE(Open(c, &hContext, &nameA));
    std::vector<uint8_t> gsc52 = U32s({hContext, 0, 1});
    gsc52.resize(12 + 52);
    std::vector<uint8_t> gsc54 = U32s({hContext, 0, 1});
    gsc54.resize(12 + 54);
    std::vector<uint8_t> tx = U32s({1, 2, 8, 5, 2, 8, 258});
    tx.push_back(0);  // cbSendLength 5, one byte present
    struct Case {
        uint16_t code;
        std::vector<uint8_t> payload;
    } cases[] = {
        {FPCSC_SCardEstablishContext, U32s({})},
        {FPCSC_SCardEstablishContext, U32s({2, 0})},
        {FPCSC_SCardReleaseContext, {1, 2, 3}},
        {FPCSC_SCardIsValidContext, U32s({hContext, 0})},
        {FPCSC_SCardConnect, U32s({hContext, 2, 3})},
        {FPCSC_SCardReconnect, U32s({1, 2, 3})},
        {FPCSC_SCardDisconnect, U32s({1})},
        {FPCSC_SCardBeginTransaction, U32s({1, 1})},
        {FPCSC_SCardEndTransaction, U32s({1, 1, 1})},
        {FPCSC_SCardGetStatusChange, U32s({hContext, 0})},
        {FPCSC_SCardGetStatusChange, gsc52},
        {FPCSC_SCardGetStatusChange, gsc54},
        {FPCSC_SCardTransmit, U32s({1, 2, 8, 0, 2, 8})},
        {FPCSC_SCardTransmit, tx},
        {FPCSC_SCardListReaders, U32s({hContext, 0})},
        {FPCSC_SCardGetAttrib, U32s({1, 2})},
    };
    for (const Case &k : cases) {
        auto a = c.Call(k.code, k.payload);
        ASSERT_TRUE(a.ok) << k.code;
        EXPECT_EQ(k.code, a.Comando);
        EXPECT_TRUE(a.HasInfoErro);
        EXPECT_EQ(36u, a.InfoErro) << FPCSC_FunctionName(k.code) << " len " << k.payload.size();
        EXPECT_TRUE(a.Data.empty());
        // the session goes on
        auto v = c.Call(FPCSC_SCardIsValidContext, U32s({hContext}));
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(0u, v.InfoErro);
    }
}

TEST_F(CCIDServerTest, CodesNotExecutedAnswer9And10)
{
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect(port));
    for (uint16_t code : {0, 9, 11, 13, 16, 18, 19, 200, 0x8001, 0x8002, 0x8005}) {
        auto a = c.Call(code, U32s({1, 2, 3}));
        ASSERT_TRUE(a.ok) << code;
        EXPECT_EQ(code, a.Comando);
        EXPECT_EQ(9u, a.InfoErro) << code;
    }
    auto a = c.Call(FPCSC_SCardFreeMemory, U32s({1, 2}));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(10u, a.InfoErro);
}

TEST_F(CCIDServerTest, HandleBookkeeping)
{
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect(port));
    auto a1 = c.Call(FPCSC_SCardEstablishContext, U32s({0}));
    auto a2 = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
    ASSERT_EQ(0u, a1.InfoErro);
    ASSERT_EQ(a1.Data, a2.Data);  // the same handle, recorded twice
    uint32_t hContext = FPCSCRawClient::Get32(a1.Data.data());
    EXPECT_EQ(0u, c.Call(FPCSC_SCardReleaseContext, U32s({hContext})).InfoErro);
    EXPECT_EQ(0u, c.Call(FPCSC_SCardReleaseContext, U32s({hContext})).InfoErro);
    // no record left: released by the PC/SC object but not found in the session: 32
    EXPECT_EQ(32u, c.Call(FPCSC_SCardReleaseContext, U32s({hContext})).InfoErro);
    // GetAttrib: card 0 gives 2, an unknown card 32, without reaching the back-end
    std::vector<uint8_t> req;
    FPCSC_BuildReqGetAttrib(req, 0, 0x0007A999, 0);
    EXPECT_EQ(2u, c.Call(FPCSC_SCardGetAttrib, req).InfoErro);
    req.clear();
    FPCSC_BuildReqGetAttrib(req, 0x5555, 0x0007A999, 0);
    EXPECT_EQ(32u, c.Call(FPCSC_SCardGetAttrib, req).InfoErro);
    // a wrong context handle
    auto w = c.Call(FPCSC_SCardIsValidContext, U32s({hContext + 1}));
    EXPECT_EQ(2u, w.InfoErro);
}

TEST_F(CCIDServerTest, TransmitResponseBufferIsCapped)
{
    FPCSCRawClient c;
    uint32_t hCard = 0;
    ASSERT_NO_FATAL_FAILURE(OpenCard(c, &hCard));
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    std::vector<uint8_t> req;
    FPCSC_BuildReqTransmit(req, hCard, {2, 8}, apdu, sizeof apdu, {2, 8}, 0xFFFFFFFFu);
    ASSERT_EQ(28u + sizeof apdu, req.size());
    auto a = c.Call(FPCSC_SCardTransmit, req);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0u, a.InfoErro);
    EXPECT_EQ(65548u, journal.lastRecvSize.load());
    EXPECT_EQ(12u + sizeof apdu + 2, a.Data.size());
    // cbRecvLength 0: the call gets an empty buffer, its result is mapped (not 0)
    req.clear();
    FPCSC_BuildReqTransmit(req, hCard, {2, 8}, apdu, sizeof apdu, {2, 8}, 0);
    a = c.Call(FPCSC_SCardTransmit, req);
    EXPECT_EQ(0u, journal.lastRecvSize.load());
    EXPECT_NE(0u, a.InfoErro);
    EXPECT_TRUE(a.Data.empty());
    // an empty APDU in exactly 28 bytes is executed
    req.clear();
    FPCSC_BuildReqTransmit(req, hCard, {2, 8}, nullptr, 0, {2, 8}, 10);
    a = c.Call(FPCSC_SCardTransmit, req);
    EXPECT_EQ(0u, a.InfoErro);
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0x90, 0x00}), a.Data);
}

// Extended-length APDUs of every size class travel whole both ways, and a short answer
// after a long one carries only its own bytes (the session keeps its receive buffer).
TEST_F(CCIDServerTest, LargeTransmitsTravelWholeAndShortOnesAfterThem)
{
    FPCSCRawClient c;
    uint32_t hCard = 0;
    ASSERT_NO_FATAL_FAILURE(OpenCard(c, &hCard));
    for (uint32_t n : {65000u, 4096u, 65546u, 1u, 32768u, 0u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> apdu(n);
        for (uint32_t i = 0; i < n; i++)
            apdu[i] = (uint8_t)(i * 7 + n);
        ASSERT_NO_FATAL_FAILURE(ExpectEcho(c, hCard, apdu, 65548));
    }
}

TEST_F(CCIDServerTest, GetStatusChangeBounds)
{
    FPCSCRawClient c;
    uint32_t hContext = 0;
    std::string nameA;
    ASSERT_NO_FATAL_FAILURE(Open(c, &hContext, &nameA));
    // 17 records: refused before anything is allocated, with the PC/SC invalid value
    std::vector<uint8_t> req = U32s({hContext, 0, 17});
    req.resize(12 + 17 * 53);
    auto a = c.Call(FPCSC_SCardGetStatusChange, req);
    EXPECT_EQ((uint32_t)VNE_PCSC_INVALID_VALUE, a.InfoErro);
    // a huge count with a short payload: length rule
    a = c.Call(FPCSC_SCardGetStatusChange, U32s({hContext, 0, 0xFFFFFFFFu}));
    EXPECT_EQ(36u, a.InfoErro);
    // no records: executed, and the PC/SC object refuses a call without records
    a = c.Call(FPCSC_SCardGetStatusChange, U32s({hContext, 0, 0}));
    EXPECT_TRUE(a.ok);
    EXPECT_NE(0u, a.InfoErro);
    EXPECT_NE(36u, a.InfoErro);
}

TEST_F(CCIDServerTest, DroppedClientClosesCardsThenContexts)
{
    FPCSCRawClient c;
    uint32_t hContext = 0;
    std::string nameA;
    ASSERT_NO_FATAL_FAILURE(Open(c, &hContext, &nameA));
    uint32_t h1 = ConnectA(c, hContext, nameA, 1);
    uint32_t h2 = ConnectA(c, hContext, nameA, 2);
    EXPECT_EQ(0u, c.Call(FPCSC_SCardBeginTransaction, U32s({h1})).InfoErro);
    c.Close();
    ASSERT_TRUE(WaitNoSession());
    auto j = journal.Get();
    // ... C:h1 C:h2 B:h1, then D:h1:0 D:h2:0 R destroyed
    ASSERT_GE(j.size(), 4u);
    std::vector<std::string> tail(j.end() - 4, j.end());
    EXPECT_EQ((std::vector<std::string>{"D:" + std::to_string(h1) + ":0", "D:" + std::to_string(h2) + ":0", "R",
                                        "destroyed"}),
              tail);
}

TEST_F(CCIDServerTest, StopEndsSessionsAndCancelsAWaitingStatusChange)
{
    FPCSCRawClient c, idle;
    uint32_t hContext = 0;
    std::string nameA;
    ASSERT_NO_FATAL_FAILURE(Open(c, &hContext, &nameA));
    uint32_t hCard = ConnectA(c, hContext, nameA);
    ASSERT_TRUE(idle.Connect(port));
    ASSERT_EQ(0u, idle.Call(FPCSC_SCardEstablishContext, U32s({2})).InfoErro);
    // a status change without time limit
    FPCSC_ReaderState32 st{};
    const char *names[1] = {nameA.c_str()};
    std::vector<uint8_t> req;
    FPCSC_BuildReqGetStatusChange(req, hContext, 0xFFFFFFFFu, &st, names, 1);
    ASSERT_TRUE(c.Send(FPCSC_SCardGetStatusChange, req));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (journal.inGSC.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1, journal.inGSC.load());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VNE_OK, comp->Stop());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(0u, comp->CountSessions());
    EXPECT_EQ(0, journal.inGSC.load());
    // both connections are closed by the server (the waiting one may first get its answer)
    auto a = c.Read(2000);
    if (a.ok) {
        EXPECT_EQ(FPCSC_SCardGetStatusChange, a.Comando);  // a cancelled back-end leaves the records as sent
    }
    EXPECT_TRUE(c.WaitClosed(2000) || !a.ok);
    EXPECT_TRUE(idle.WaitClosed(2000));
    auto j = journal.Get();
    EXPECT_EQ(1, std::count(j.begin(), j.end(), "D:" + std::to_string(hCard) + ":0"));
    EXPECT_EQ(2, std::count(j.begin(), j.end(), std::string("R")));
    EXPECT_EQ(2, std::count(j.begin(), j.end(), std::string("destroyed")));
    // the port is free again
    FPCSCRawClient late;
    EXPECT_FALSE(late.Connect(port));
}

// ---------------------------------------------------------------------------------------
// The CCID server reading its configuration.

class CCIDConfigTest : public ::testing::Test {
protected:
    VarnoTestEnv env;
    TestConfig *cfg = nullptr;
    void SetUp() override
    {
        cfg = new TestConfig();
        cfg->Values["CCID_PCSC"] = "{\"NoBackends\":1}";
        VNCONFIG = cfg;
    }
    void TearDown() override
    {
        VNCONFIG = nullptr;
        delete cfg;
    }
};

TEST_F(CCIDConfigTest, TwoEntriesOpenTwoPortsInOrder)
{
    // two entries on port 0: each opens a port of its own, in the order given
    cfg->Values["CCID_Server"] = "{\"VarnoComunicaServer\":[{\"Name\":\"S1\",\"HostName\":\"127.0.0.1\","
                                 "\"PortNumber\":0,\"TypeConexao\":3},{\"Name\":\"S2\",\"HostName\":"
                                 "\"127.0.0.1\",\"PortNumber\":0,\"TypeConexao\":3}]}";
    TVarnoCCIDServer ccid;
    ASSERT_EQ(VNE_OK, ccid.Start());
    EXPECT_EQ(1u, ccid.HasStarted);
    ASSERT_EQ(2u, ccid.CCIDList.Count);
    EXPECT_EQ(nullptr, ccid.VarnoUSBList);
    uint16_t ports[2] = {0, 0};
    for (uint32_t i = 0; i < 2; i++) {
        auto *comp = static_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(ccid.CCIDList.GetItem(i)));
        EXPECT_EQ(&ccid, comp->VarnoCCIDServerParent);
        ports[i] = (uint16_t)comp->TVarnoComunica::PortNumber;
        EXPECT_NE(0, ports[i]);
        EXPECT_EQ(-1, comp->TVarnoComunica::TO_WaitFirst);
        EXPECT_EQ(-1, comp->TVarnoComunica::TO_WaitNext);
    }
    EXPECT_NE(ports[0], ports[1]);
    uint16_t p1 = ports[0], p2 = ports[1];
    for (uint16_t p : {p1, p2}) {
        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect(p)) << p;
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(0u, a.InfoErro);  // a session without back-ends still establishes
    }
    EXPECT_EQ(VNE_OK, ccid.Stop());
    EXPECT_EQ(0u, ccid.CCIDList.Count);
    FPCSCRawClient c;
    EXPECT_FALSE(c.Connect(p1));
    // a second Start on the same object
    EXPECT_EQ(VNE_SYSTEM_FAIL, ccid.Start());
}

TEST_F(CCIDConfigTest, RefusedEntries)
{
    // port 0: whatever opens takes a free port of the system's choosing
    uint16_t p1 = 0, p2 = 0;
    struct Case {
        std::string json;
        VNError result;
        uint32_t components;
    } cases[] = {
        // type 8 (also the default) passes the check and is refused by the facade
        {"{\"VarnoComunicaServer\":{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"PortNumber\":" + std::to_string(p1) + "}}", VNE_INVALID_PARAM, 0},
        {"{\"VarnoComunicaServer\":{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"TypeConexao\":1,\"PortNumber\":" + std::to_string(p1) + "}}",
         VNE_INVALID_PARAM, 0},
        // a first good entry stays when the second fails
        {"{\"VarnoComunicaServer\":[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"TypeConexao\":3,\"PortNumber\":" + std::to_string(p1) +
             "},{\"Name\":\"B\",\"HostName\":\"127.0.0.1\",\"TypeConexao\":4,\"PortNumber\":" + std::to_string(p2) + "}]}",
         VNE_INVALID_PARAM, 1},  // only 3 (and 8) pass the check
        {"{\"VarnoComunicaServer\":[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"TypeConexao\":3,\"PortNumber\":" + std::to_string(p1) +
             "},{\"Name\":\"B\",\"HostName\":\"127.0.0.1\",\"TypeConexao\":8,\"PortNumber\":" + std::to_string(p2) + "}]}",
         VNE_INVALID_PARAM, 1},
        // an entry without Name ends the section
        {"{\"VarnoComunicaServer\":[{\"Name\":\"A\",\"HostName\":\"127.0.0.1\",\"TypeConexao\":3,\"PortNumber\":" + std::to_string(p1) +
             "},{\"TypeConexao\":3,\"PortNumber\":" + std::to_string(p2) + "},{\"Name\":\"C\",\"TypeConexao\":8}]}",
         VNE_OK, 1},
        {"not json", VNE_SYSTEM_FAIL, 0},
        {"{\"Other\":1}", VNE_OK, 0},
        // one USB-list server; a second entry is refused
        {"{\"VarnoUSBDeviceHost\":{\"Name\":\"USB\"}}", VNE_OK, 1},
        {"{\"VarnoUSBDeviceHost\":[{\"Name\":\"USB\"},{\"Name\":\"USB2\"}]}", VNE_CCID_USBLIST_FAIL, 1},
    };
    for (const Case &k : cases) {
        TVarnoCCIDServer ccid;
        EXPECT_EQ(k.result, ccid.CreateCCID(k.json.c_str())) << k.json;
        EXPECT_EQ(k.components, ccid.CCIDList.Count) << k.json;
        EXPECT_EQ(VNE_SYSTEM_FAIL, ccid.CreateCCID(k.json.c_str()));  // once per object
    }
}

TEST_F(CCIDConfigTest, PortInUseFailsTheStart)
{
    cfg->Values["CCID_Server"] = ServerJSON({0});
    TVarnoCCIDServer first;
    ASSERT_EQ(VNE_OK, first.Start());
    ASSERT_EQ(1u, first.CCIDList.Count);
    // the second server asks for the port the first one holds
    int held = static_cast<TVarnoCCIDServer_VarnoComunica *>(
                   static_cast<TVarnoCCIDServerBase *>(first.CCIDList.GetItem(0)))
                   ->TVarnoComunica::PortNumber;
    ASSERT_NE(0, held);
    cfg->Values["CCID_Server"] = ServerJSON({(uint16_t)held});
    TVarnoCCIDServer second;
    VNError r = second.Start();
    EXPECT_NE(VNE_OK, r);
    EXPECT_EQ(0u, second.HasStarted);
    EXPECT_EQ(0u, second.CCIDList.Count);
}

TEST_F(CCIDConfigTest, MissingKeyFails)
{
    VNCONFIG = nullptr;
    TVarnoCCIDServer ccid;
    EXPECT_EQ(VNE_SYSTEM_FAIL, ccid.Start());
    VNCONFIG = cfg;
    // the object was not consumed: the key can be read now
    cfg->Values["CCID_Server"] = "{\"Other\":1}";
    EXPECT_EQ(VNE_OK, ccid.Start());
}

TEST(CCIDServerBase, BaseOperationsAreNotImplemented)
{
    TVarnoCCIDServerBase b;
    EXPECT_EQ(VNE_NOT_IMPLEMENTED, b.Start());
    EXPECT_EQ(VNE_NOT_IMPLEMENTED, b.Stop());
    EXPECT_EQ(nullptr, b.VarnoCCIDServerParent);
}

TEST(CCIDSession, CreateRefusedWithoutParent)
{
    TVarnoCCIDServer_VarnoComunica comp;
    TVarnoConexServerBaseDataClient *dc = nullptr;
    EXPECT_EQ(VNE_INVALID_PARAM, comp.DataClient_Create(&dc));
    EXPECT_EQ(nullptr, dc);
    EXPECT_EQ(VNE_INVALID_PARAM, comp.DataClient_Create(nullptr));
    EXPECT_EQ(VNE_INVALID_PARAM, comp.DataClient_Destroy(nullptr));
    EXPECT_EQ(VNE_INVALID_PARAM, comp.ProcessaMessageFromClient(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(VNE_OK, comp.Stop());  // never started: nothing to do
}

TEST(CCIDSession, InfoRecords)
{
    TVarnoCCIDServer_VarnoComunica comp;
    TVarnoCCIDServerDataClient dc(nullptr);
    EXPECT_EQ(VNE_INVALID_PARAM, comp.DataClient_AddInfo(nullptr, 1, 0));
    EXPECT_EQ(VNE_INVALID_PARAM, comp.DataClient_AddInfo(&dc, 0, 0));
    EXPECT_EQ(VNE_OK, comp.DataClient_AddInfo(&dc, 5, 0));
    EXPECT_EQ(VNE_OK, comp.DataClient_AddInfo(&dc, 0, 9));
    EXPECT_EQ(VNE_OK, comp.DataClient_AddInfo(&dc, 5, 0));
    EXPECT_EQ(VNE_OK, comp.DataClient_AddInfo(&dc, 0, 9));
    EXPECT_EQ(4u, dc.InfoList.Count);
    EXPECT_EQ(VNE_OK, comp.DataClient_DelInfo(&dc, 5, 0, 0));
    EXPECT_EQ(3u, dc.InfoList.Count);
    EXPECT_EQ(VNE_EMPTY, comp.DataClient_DelInfo(&dc, 0, 9, 1));  // all of them; 32 by design
    EXPECT_EQ(1u, dc.InfoList.Count);
    EXPECT_EQ(VNE_EMPTY, comp.DataClient_DelInfo(&dc, 0, 9, 0));
    EXPECT_EQ(VNE_INVALID_PARAM, comp.DataClient_DelInfo(&dc, 0, 0, 0));
}

}  // namespace
