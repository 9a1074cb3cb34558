// The multiplexer over the system PC/SC library against the real pcscd, the virtual reader
// and the virtual cards (scripts/pcsc-fixture.sh).
#include "PcscFixture.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "UnixSockets.h"
#include "VpcdCard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

const char *kConfig = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";

std::string Presented(TVarnoPCSC &p, int slot)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s %04X", PcscFixture::ReaderName(slot).c_str(), p.GetBackend(0)->ContextBase);
    return buf;
}

uint32_t ListNames(TVarnoPCSC &p, uint32_t h, std::vector<std::string> *names)
{
    char *msz = nullptr;
    uint32_t n = VNSC_AUTOALLOCATE;
    names->clear();
    uint32_t r = p.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n);
    if (r != 0)
        return r;
    for (const char *q = msz; *q; q += strlen(q) + 1)
        names->push_back(q);
    EXPECT_EQ(0u, p.SCardFreeMemory(h, msz));
    return r;
}

bool Contains(const std::vector<std::string> &v, const std::string &s)
{
    for (auto &x : v)
        if (x == s)
            return true;
    return false;
}

class TVarnoPCSCE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        VARNO_REQUIRE_E2E();
        ASSERT_TRUE(direct.Loaded());
        ASSERT_TRUE(direct.WaitCard(0, true)) << "no card in slot 0";
        ASSERT_EQ(0, pcsc.CreatePCSC(kConfig, nullptr));
        ASSERT_EQ(0u, pcsc.SCardEstablishContext(2, nullptr, nullptr, &h));
        ASSERT_EQ(1u, pcsc.GetBackend(0)->OpenCount);
    }
    void TearDown() override
    {
        if (h)
            pcsc.SCardReleaseContext(h);
    }
    PcscFixture::Direct direct;
    TVarnoPCSC pcsc;
    uint32_t h = 0;
};

}  // namespace

TEST_F(TVarnoPCSCE2E, ListConnectTransmitAttribDisconnect)
{
    std::vector<std::string> names;
    ASSERT_EQ(0u, ListNames(pcsc, h, &names));
    std::string reader = Presented(pcsc, 0);
    ASSERT_TRUE(Contains(names, reader)) << reader;
    ASSERT_TRUE(Contains(names, Presented(pcsc, 1)));

    uint32_t card = 0, proto = 0;
    EXPECT_EQ(0x80100010u, pcsc.SCardConnect(h, PcscFixture::ReaderName(0).c_str(), 2, 3, &card, &proto));
    ASSERT_EQ(0u, pcsc.SCardConnect(h, reader.c_str(), 2 /*shared*/, 3, &card, &proto));
    EXPECT_NE(0u, card);
    EXPECT_TRUE(proto == 1 || proto == 2);

    const std::vector<uint8_t> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    SCARD_IO_REQUEST_32BITS pci{proto, 8};
    uint8_t resp[300];
    uint32_t n = sizeof resp;
    ASSERT_EQ(0u, pcsc.SCardTransmit(card, &pci, select.data(), (uint32_t)select.size(), nullptr, resp, &n));
    std::vector<uint8_t> ours(resp, resp + n);

    // the same APDU straight through pcsc-lite
    SCARDCONTEXT dctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, direct.Establish(&dctx));
    SCARDHANDLE dcard = 0;
    DWORD dproto = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, direct.Connect(dctx, PcscFixture::ReaderName(0), &dcard, &dproto));
    std::vector<uint8_t> theirs;
    ASSERT_EQ(SCARD_S_SUCCESS, direct.Transmit(dcard, dproto, select, &theirs));
    direct.Disconnect(dcard);
    direct.Release(dctx);
    EXPECT_EQ(theirs, ours);
    EXPECT_GE(ours.size(), 2u);

    // a receive length above pcsc-lite's largest buffer is offered at that size
    std::vector<uint8_t> big(100000);
    n = (uint32_t)big.size();
    ASSERT_EQ(0u, pcsc.SCardTransmit(card, &pci, select.data(), (uint32_t)select.size(), nullptr, big.data(), &n));
    EXPECT_EQ(ours, std::vector<uint8_t>(big.begin(), big.begin() + n));

    // status answers the native name
    char rname[256];
    uint32_t rlen = sizeof rname, state = 0, sproto = 0, atrLen = 40;
    uint8_t atr[40];
    ASSERT_EQ(0u, pcsc.SCardStatus(card, rname, &rlen, &state, &sproto, atr, &atrLen));
    EXPECT_STREQ(PcscFixture::ReaderName(0).c_str(), rname);
    EXPECT_GT(atrLen, 1u);
    EXPECT_EQ(proto, sproto);

    // pcsc-lite's own SCARD_AUTOALLOCATE across the ABI: reader name and ATR allocated by the
    // library, returned with the back-end's SCardFreeMemory
    TVarnoPCSCBase *backend = pcsc.GetBackend(0);
    TVarnoPCSCCard *rec = nullptr;
    ASSERT_EQ(0, pcsc.VerifyCard(card, &rec));
    char *aname = nullptr;
    uint8_t *aatr = nullptr;
    uint32_t anameLen = VNSC_AUTOALLOCATE, aatrLen = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, backend->SCardStatus(rec->hCard, reinterpret_cast<char *>(&aname), &anameLen, &state, &sproto,
                                       reinterpret_cast<uint8_t *>(&aatr), &aatrLen));
    ASSERT_NE(nullptr, aname);
    EXPECT_STREQ(PcscFixture::ReaderName(0).c_str(), aname);
    EXPECT_GE(anameLen, PcscFixture::ReaderName(0).size() + 1);
    ASSERT_EQ(atrLen, aatrLen);
    EXPECT_EQ(0, memcmp(atr, aatr, atrLen));
    EXPECT_EQ(0u, backend->SCardFreeMemory(backend->ContextBase, aname));
    EXPECT_EQ(0u, backend->SCardFreeMemory(backend->ContextBase, aatr));

    // the virtual reader answers no attribute: pcsc-lite's result comes back unchanged, and
    // the buffer pcsc-lite allocated before failing does not leak (the sanitizer checks)
    uint8_t *attr = nullptr;
    uint32_t alen = VNSC_AUTOALLOCATE;
    uint32_t ar = pcsc.SCardGetAttrib(card, 0x7FFF0003 /*friendly name*/, reinterpret_cast<uint8_t *>(&attr), &alen);
    EXPECT_TRUE(ar == 0x80100008u || ar == 0x8010001Fu || ar == 0) << std::hex << ar;
    if (ar == 0)
        EXPECT_EQ(0u, pcsc.SCardFreeMemory(h, attr));
    else
        EXPECT_EQ(nullptr, attr);

    // the back-end type attribute: the system library back-end is type 1
    alen = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, pcsc.SCardGetAttrib(card, VNSC_ATTR_BACKEND_TYPE, reinterpret_cast<uint8_t *>(&attr), &alen));
    ASSERT_EQ(8u, alen);
    const uint8_t type1[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(type1, attr, 8));
    EXPECT_EQ(0u, pcsc.SCardFreeMemory(h, attr));
    EXPECT_EQ(1359u, pcsc.SCardFreeMemory(h, attr));  // once only

    ASSERT_EQ(0u, pcsc.SCardDisconnect(card, 0));
    EXPECT_EQ(1359u, pcsc.SCardTransmit(card, &pci, select.data(), (uint32_t)select.size(), nullptr, resp, &n));
    ASSERT_EQ(0u, pcsc.SCardReleaseContext(h));
    EXPECT_EQ(0u, pcsc.GetBackend(0)->OpenCount);
    h = 0;
}

TEST_F(TVarnoPCSCE2E, StatusChangeFollowsTheCardInSlotOne)
{
    ASSERT_TRUE(direct.WaitCard(1, false)) << "slot 1 must be empty";
    std::vector<std::string> names;
    ASSERT_EQ(0u, ListNames(pcsc, h, &names));
    std::string slot1 = Presented(pcsc, 1);
    std::string slot0 = Presented(pcsc, 0);

    SCARD_READERSTATE_32BITS rs[2] = {};
    rs[0].szReader = slot1.c_str();
    rs[0].pvUserData = 0x1234;
    rs[1].szReader = slot0.c_str();
    ASSERT_EQ(0u, pcsc.SCardGetStatusChange(h, 0, rs, 2));
    EXPECT_EQ(0u, rs[0].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_NE(0u, rs[0].dwEventState & SCARD_STATE_EMPTY);
    EXPECT_NE(0u, rs[1].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_GT(rs[1].cbAtr, 1u);
    EXPECT_EQ(0x1234u, rs[0].pvUserData);

    // our own card emulator arrives while the call waits
    for (auto &r : rs)
        r.dwCurrentState = r.dwEventState & ~SCARD_STATE_CHANGED;
    VpcdCard card;
    PcscFixture::Direct direct;
    auto waiter = std::async(std::launch::async, [&] { return pcsc.SCardGetStatusChange(h, 15000, rs, 1); });
    ASSERT_TRUE(direct.InsertCard(card, 1, 14000));
    ASSERT_EQ(0u, waiter.get());
    EXPECT_NE(0u, rs[0].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_NE(0u, rs[0].dwEventState & SCARD_STATE_CHANGED);
    ASSERT_EQ(card.Atr().size(), rs[0].cbAtr);
    EXPECT_EQ(0, memcmp(card.Atr().data(), rs[0].rgbAtr, rs[0].cbAtr));

    // and leaves
    rs[0].dwCurrentState = rs[0].dwEventState & ~SCARD_STATE_CHANGED;
    waiter = std::async(std::launch::async, [&] { return pcsc.SCardGetStatusChange(h, 15000, rs, 1); });
    card.Stop();
    ASSERT_EQ(0u, waiter.get());
    EXPECT_EQ(0u, rs[0].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_NE(0u, rs[0].dwEventState & SCARD_STATE_EMPTY);

    // the same with vicc, the fixture's card
    rs[0].dwCurrentState = rs[0].dwEventState & ~SCARD_STATE_CHANGED;
    ASSERT_TRUE(PcscFixture::ViccOn(1));
    ASSERT_EQ(0u, pcsc.SCardGetStatusChange(h, 15000, rs, 1));
    EXPECT_NE(0u, rs[0].dwEventState & SCARD_STATE_PRESENT);
    rs[0].dwCurrentState = rs[0].dwEventState & ~SCARD_STATE_CHANGED;
    ASSERT_TRUE(PcscFixture::ViccOff(1));
    ASSERT_EQ(0u, pcsc.SCardGetStatusChange(h, 15000, rs, 1));
    EXPECT_NE(0u, rs[0].dwEventState & SCARD_STATE_EMPTY);

    // nothing changes: the wait runs out, the call answers the time-out and the record
    // carries the reader's state, not changed
    rs[0].dwCurrentState = rs[0].dwEventState & ~SCARD_STATE_CHANGED;
    rs[0].dwEventState = 0xABCD;
    EXPECT_EQ((uint32_t)SCARD_E_TIMEOUT, pcsc.SCardGetStatusChange(h, 200, rs, 1));
    EXPECT_EQ(rs[0].dwCurrentState & 0xFFFF, rs[0].dwEventState & 0xFFFF);
}

TEST_F(TVarnoPCSCE2E, CancelEndsAWaitFromAnotherThread)
{
    std::vector<std::string> names;
    ASSERT_EQ(0u, ListNames(pcsc, h, &names));
    std::string slot0 = Presented(pcsc, 0);
    SCARD_READERSTATE_32BITS rs[1] = {};
    rs[0].szReader = slot0.c_str();
    ASSERT_EQ(0u, pcsc.SCardGetStatusChange(h, 0, rs, 1));
    rs[0].dwCurrentState = rs[0].dwEventState & ~SCARD_STATE_CHANGED;
    TVarnoPCSCBase *backend = pcsc.GetBackend(0);
    auto waiter = std::async(std::launch::async, [&] { return pcsc.SCardGetStatusChange(h, 0xFFFFFFFF, rs, 1); });
    // the session's server cancels through the back-end directly while the wait holds the mutex
    ASSERT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(0u, backend->SCardCancel(backend->ContextBase));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ((uint32_t)SCARD_E_CANCELLED, waiter.get());   // pcsc-lite's answer, passed on
}

TEST_F(TVarnoPCSCE2E, SurvivesAPcscdRestart)
{
    std::vector<std::string> names;
    ASSERT_EQ(0u, ListNames(pcsc, h, &names));
    uint32_t before = pcsc.GetBackend(0)->ContextBase;
    int rc = PcscFixture::RestartPcscd();
    if (rc == 3)
        GTEST_SKIP() << "pcscd was not started by the fixture; it is not restarted";
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(direct.WaitCard(0, true));

    // the dead context is renewed inside the listing
    ASSERT_EQ(0u, ListNames(pcsc, h, &names));
    EXPECT_NE(before, pcsc.GetBackend(0)->ContextBase);
    std::string reader = Presented(pcsc, 0);
    ASSERT_TRUE(Contains(names, reader));
    uint32_t card = 0, proto = 0;
    ASSERT_EQ(0u, pcsc.SCardConnect(h, reader.c_str(), 2, 3, &card, &proto));
    const uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    SCARD_IO_REQUEST_32BITS pci{proto, 8};
    uint8_t resp[64];
    uint32_t n = sizeof resp;
    EXPECT_EQ(0u, pcsc.SCardTransmit(card, &pci, select, sizeof select, nullptr, resp, &n));
    EXPECT_EQ(0u, pcsc.SCardDisconnect(card, 0));
}

// A back-end destroyed with contexts still open releases them before its private library
// instance goes back: no pcscd connection outlives it, and the next back-end (which takes
// the same instance) starts with no context of the first one in it.
TEST_F(TVarnoPCSCE2E, DestroyedBackendLeavesNoContextOpen)
{
    const int idle = CountUnixSockets(getpid());
    ASSERT_GT(idle, 0);  // the fixture's own context
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        TVarnoPCSC_VarnoDLL *b = new TVarnoPCSC_VarnoDLL(nullptr);
        uint32_t ctx[3] = {0, 0, 0};
        for (uint32_t &c : ctx)
            ASSERT_EQ(0u, b->SCardEstablishContext(2, nullptr, nullptr, &c));
        EXPECT_EQ(3u, b->CountOpenContexts());
        EXPECT_EQ(idle + 3, CountUnixSockets(getpid()));
        EXPECT_EQ(0u, b->SCardReleaseContext(ctx[1]));
        EXPECT_EQ(2u, b->CountOpenContexts());
        EXPECT_EQ(idle + 2, CountUnixSockets(getpid()));
        delete b;
        EXPECT_EQ(idle, CountUnixSockets(getpid()));
    }
}
