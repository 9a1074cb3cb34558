// The CCID server's watch on departing clients, against sessions that end at the same time:
// clients leave in the middle of a call, the watch finds those whose connection broke gone
// and cancels the call (a client that only closed its side gets the call served), and each
// session closes its connection as it ends. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "TVarnoAppConfig.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSCMessages.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

class TestConfig : public TVarnoAppConfig {
public:
    int GetValueMem(const char *Name, TVarnoMemory *Out) override
    {
        if (std::string(Name) != "CCID_PCSC")
            return TVarnoAppConfig::GetValueMem(Name, Out);
        Out->AddString("{\"NoBackends\":1}");
        return 1;
    }
};

// What the sessions' back-ends saw, shared by all of them. Counted with relaxed atomics
// only: the fakes add no ordering between the watch and the sessions of their own, so
// that the checker sees exactly what the server orders.
struct Counts {
    std::atomic<int> transmits[3] = {{0}, {0}, {0}};   // by kind of client (the APDU's first byte)
    std::atomic<int> cancelled[3] = {{0}, {0}, {0}};
};

// A card that takes its time over a Transmit (kCardWorkMs, three looks of the watch): it
// answers sooner once the session's waits are cancelled (its client has gone).
const int kCardWorkMs = 1500;

class SlowCardPCSC : public TVarnoPCSCBase {
public:
    explicit SlowCardPCSC(Counts *c) : C(c) { TypePCSC = 1; }

    uint32_t SCardEstablishContext(uint32_t, const void *, const void *, uint32_t *phContext) override
    {
        *phContext = 0x0777;
        return 0;
    }
    uint32_t SCardReleaseContext(uint32_t) override { return 0; }
    uint32_t SCardIsValidContext(uint32_t) override { return 0; }
    uint32_t SCardListReaders(uint32_t, const char *, char *mszReaders, uint32_t *pcchReaders) override
    {
        static const char list[] = "Slow\0";
        return VNErrorToResult(ExtAlloc_Add(list, sizeof list, mszReaders, pcchReaders));
    }
    uint32_t SCardConnect(uint32_t, const char *, uint32_t, uint32_t, uint32_t *phCard,
                          uint32_t *pdwActiveProtocol) override
    {
        *phCard = 0x2001;
        if (pdwActiveProtocol)
            *pdwActiveProtocol = 2;
        return 0;
    }
    uint32_t SCardDisconnect(uint32_t, uint32_t) override { return 0; }
    uint32_t SCardCancel(uint32_t) override
    {
        Cancelled.store(true, std::memory_order_relaxed);
        return 0;
    }
    uint32_t SCardTransmit(uint32_t, const SCARD_IO_REQUEST_32BITS *, const uint8_t *pbSend, uint32_t cbSend,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecv, uint32_t *pcbRecv) override
    {
        int kind = cbSend == 0 ? 0 : pbSend[0] == kStays ? 1 : pbSend[0] == kResets ? 2 : 0;
        C->transmits[kind].fetch_add(1, std::memory_order_relaxed);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCardWorkMs);
        while (!Cancelled.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Cancelled.load(std::memory_order_relaxed))
            C->cancelled[kind].fetch_add(1, std::memory_order_relaxed);
        if (*pcbRecv < cbSend + 2)
            return 0x80100008u;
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
    static const uint8_t kLeaves = 0xA0, kStays = 0xB0, kResets = 0xC0;

private:
    Counts *C;
    std::atomic<bool> Cancelled{false};
};

void AddSlowCard(TVarnoCCIDServerDataClient *dc, void *param)
{
    dc->SessionPCSC->PCSCList.Add(new SlowCardPCSC(static_cast<Counts *>(param)));
}

// Opens a session on the slow card: its card handle (0 on a failure) and context.
uint32_t OpenCard(FPCSCRawClient &c, uint16_t port, uint32_t *Context)
{
    if (!c.Connect(port))
        return 0;
    auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
    uint32_t ctx = a.ok && a.InfoErro == 0 && a.Data.size() == 4 ? FPCSCRawClient::Get32(a.Data.data()) : 0;
    *Context = ctx;
    // the reader as the session presents it
    std::vector<uint8_t> req;
    FPCSC_BuildReqListReaders(req, ctx, 0, nullptr);
    a = c.Call(FPCSC_SCardListReaders, req);
    const uint8_t *names = nullptr;
    uint32_t cch = 0;
    if (ctx == 0 || !a.ok || a.InfoErro != 0 ||
        FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &names, &cch) != VNE_OK || cch < 2)
        return 0;
    std::string reader((const char *)names, strnlen((const char *)names, cch));
    req.clear();
    FPCSC_BuildReqConnect(req, ctx, 2, 3, reader.c_str());
    a = c.Call(FPCSC_SCardConnect, req);
    uint32_t hCard = 0, proto = 0;
    if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto) != VNE_OK)
        return 0;
    return hCard;
}

std::vector<uint8_t> TransmitRequest(uint32_t hCard, uint8_t Tag)
{
    const uint8_t apdu[] = {Tag, 0xB0, 0x00, 0x00, 0x02, 0x01, 0x02};
    std::vector<uint8_t> req;
    FPCSC_BuildReqTransmit(req, hCard, {2, 8}, apdu, sizeof apdu, {2, 8}, 258);
    return req;
}

// Sessions end in rounds while the watch on departing clients looks at them (twice a
// second). Each client sends a Transmit that the card takes its time over and, at once, its
// next request. A third of them reset their connection at once: the watch finds each gone
// during the call and cancels it. A third close their side at once, which the watch cannot
// tell from a client that shut down its sending side and still reads: their call runs to its
// end. The others stay for both answers, then leave: the watch, looking during the call,
// finds their next request queued and leaves it there (not gone, not consumed). Either way
// the session closes its connection as it ends, while the watch goes on looking at the
// others: the watch never touches a connection its session has closed (no report from the
// checker), and every session ends.
TEST(CCIDServerPeerWatch, ClientsLeavingMidCallWhileTheWatchLooks)
{
    VarnoTestEnv env;
    TestConfig cfg;
    VNCONFIG = &cfg;
    Counts counts;
    {
        TVarnoCCIDServer ccid;
        ASSERT_EQ(VNE_OK, ccid.CreateCCID("{\"VarnoComunicaServer\":[{\"Name\":\"S1\",\"HostName\":\"127.0.0.1\","
                                          "\"PortNumber\":0,\"TypeConexao\":3}]}"));
        ASSERT_EQ(1u, ccid.CCIDList.Count);
        auto *comp = static_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(ccid.CCIDList.GetItem(0)));
        comp->OnSessionCreatedParam = &counts;
        comp->OnSessionCreated = AddSlowCard;
        const uint16_t port = (uint16_t)comp->TVarnoComunica::PortNumber;
        ASSERT_NE(0, port);

        const int kPairs = 6, kRounds = 3;
        std::atomic<int> failures{0};
        for (int round = 0; round < kRounds; round++) {
            std::vector<std::thread> clients;
            for (int i = 0; i < 3 * kPairs; i++)
                clients.emplace_back([&, stays = i % 3 == 1, resets = i % 3 == 2] {
                    FPCSCRawClient c;
                    uint32_t ctx = 0;
                    uint32_t hCard = OpenCard(c, port, &ctx);
                    if (hCard == 0) {
                        failures++;
                        return;
                    }
                    uint8_t tag = stays ? SlowCardPCSC::kStays : resets ? SlowCardPCSC::kResets : SlowCardPCSC::kLeaves;
                    if (!c.Send(FPCSC_SCardTransmit, TransmitRequest(hCard, tag)) ||
                        !c.Send(FPCSC_SCardIsValidContext, U32s({ctx}))) {
                        failures++;
                        return;
                    }
                    if (resets) {
                        linger hard{1, 0};   // the close resets the connection
                        setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    }
                    if (!stays) {
                        c.Close();   // gone before the answer
                        return;
                    }
                    // both answers come whole, in order: nothing was taken from the queue
                    auto a = c.Read(30000);
                    if (!a.ok || a.Comando != FPCSC_SCardTransmit || a.InfoErro != 0)
                        failures++;
                    a = c.Read(30000);
                    if (!a.ok || a.Comando != FPCSC_SCardIsValidContext || a.InfoErro != 0)
                        failures++;
                    c.Close();
                });
            for (auto &t : clients)
                t.join();
            EXPECT_TRUE(WaitFor([&] { return comp->CountSessions() == 0; }, 30000)) << "round " << round;
        }
        EXPECT_EQ(0, failures.load());
        const int each = kPairs * kRounds;
        EXPECT_EQ(each, counts.transmits[0].load());
        EXPECT_EQ(each, counts.transmits[1].load());
        EXPECT_EQ(each, counts.transmits[2].load());
        // the calls of the clients whose connection broke were cut short by the watch; those
        // of the ones that closed their side or stayed were not
        EXPECT_EQ(each, counts.cancelled[2].load());
        EXPECT_EQ(0, counts.cancelled[0].load());
        EXPECT_EQ(0, counts.cancelled[1].load());
        EXPECT_EQ(VNE_OK, comp->Stop());
    }
    VNCONFIG = nullptr;
}

}  // namespace
