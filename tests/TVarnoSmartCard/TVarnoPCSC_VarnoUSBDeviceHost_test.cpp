// The USB token back-end against simulated tokens on the USB-list server: every served
// operation, the attribute and control tables, the status-change flags, the bounds on the
// caller's buffers, and tokens unplugged while a card handle is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "LookingUSBHost.h"
#include "MemoryLog.h"
#include "SimUSBListServer.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"
#include "TVarnoRotPadroes.h"
#include "WaitFor.h"

namespace {

typedef std::vector<uint8_t> Bytes;
const uint32_t kInternal = VNSC_ERROR_INTERNAL_ERROR;  // 1359

class USBBackend : public ::testing::Test {
protected:
    SimUSBListServer list;
    std::shared_ptr<SimCCIDToken> token = std::make_shared<SimCCIDToken>();
    std::string tokenPath;
    LookingUSBHost backend;
    uint32_t ctx = 0;

    void SetUp() override
    {
        tokenPath = list.Plug(token);
        ASSERT_EQ(VNE_OK, list.Start(20));
        ASSERT_TRUE(list.WaitCount(1));
        backend.CCID_USBList = &list;
        ASSERT_EQ(0u, backend.SCardEstablishContext(2, nullptr, nullptr, &ctx));
        ASSERT_EQ(backend.ContextBase, ctx);
    }
    std::string Name() { return list.NameOf(token); }
    TVarnoUSBDeviceHostICCD *Host() { return list.HostOf(token); }
    uint32_t Connect(uint32_t *proto = nullptr)
    {
        uint32_t h = 0, p = 0;
        EXPECT_EQ(0u, backend.SCardConnect(ctx, Name().c_str(), 2, 3, &h, &p));
        if (proto)
            *proto = p;
        return h;
    }
    uint32_t Attrib(uint32_t h, uint32_t id, Bytes *out)
    {
        uint8_t *p = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        uint32_t r = backend.SCardGetAttrib(h, id, (uint8_t *)&p, &len);
        out->clear();
        if (r == 0 && p) {
            out->assign(p, p + len);
            EXPECT_EQ(0u, backend.SCardFreeMemory(ctx, p));
        }
        return r;
    }
    uint32_t Control(uint32_t h, uint32_t code, uint8_t *buf, uint32_t size, uint32_t *ret)
    {
        return backend.SCardControl(h, code, nullptr, 0, buf, size, ret);
    }
};

TEST(USBBackendNoList, EstablishWithoutUSBListOrFirstRefresh)
{
    TVarnoPCSC_VarnoUSBDeviceHost b;
    EXPECT_EQ(PCSC_BT_VarnoUSBDeviceHost, b.TypePCSC);
    uint32_t ctx = 0;
    EXPECT_EQ(87u, b.SCardEstablishContext(2, nullptr, nullptr, nullptr));
    EXPECT_EQ(kInternal, b.SCardEstablishContext(2, nullptr, nullptr, &ctx));  // 98309
    EXPECT_EQ(0u, ctx);
    uint32_t h = 0;
    EXPECT_EQ(kInternal, b.SCardBeginTransaction(5));  // 98322
    EXPECT_EQ(87u, b.SCardReleaseContext(b.ContextBase));

    // A device list that is never refreshed: about two seconds, then 24 (SCARD_E_NOT_READY).
    SimUSBListServer never;
    never.NeverChanged = 1;
    ASSERT_EQ(VNE_OK, never.Start(20));
    b.CCID_USBList = &never;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VNSC_E_NOT_READY, b.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4000);
    (void)h;
}

TEST_F(USBBackend, ContextChecks)
{
    EXPECT_EQ(0u, backend.SCardIsValidContext(ctx));
    EXPECT_EQ(87u, backend.SCardIsValidContext(0));
    EXPECT_EQ(87u, backend.SCardIsValidContext(ctx + 1));
    EXPECT_EQ(0u, backend.SCardReleaseContext(ctx));
    EXPECT_EQ(0u, backend.SCardIsValidContext(ctx));  // no context state is kept
    // Not served: the interface's default.
    EXPECT_EQ(120u, backend.SCardStatus(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Cancel ends this context's status-change waits (none here).
    EXPECT_EQ(0u, backend.SCardCancel(ctx));
    EXPECT_EQ(87u, backend.SCardCancel(ctx + 1));
    EXPECT_EQ(120u, backend.SCardListReaderGroups(ctx, nullptr, nullptr));
}

TEST_F(USBBackend, ListReadersNamesTokensOnly)
{
    list.PlugPlain();
    ASSERT_TRUE(list.WaitCount(2));
    char *m = nullptr;
    uint32_t len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, backend.SCardListReaders(ctx, nullptr, (char *)&m, &len));
    std::string want = Name();
    ASSERT_EQ(want.size() + 2, len);
    EXPECT_EQ(want, std::string(m));
    EXPECT_EQ(0, m[len - 1]);
    EXPECT_EQ(0u, backend.SCardFreeMemory(ctx, m));
    EXPECT_EQ(kInternal, backend.SCardFreeMemory(ctx, m));  // freed once only

    // A caller buffer one byte short is refused and not written.
    std::vector<char> small(len - 1, 'x');
    uint32_t n = (uint32_t)small.size();
    EXPECT_EQ(122u, backend.SCardListReaders(ctx, nullptr, small.data(), &n));
    EXPECT_EQ(std::string(small.size(), 'x'), std::string(small.data(), small.size()));
    EXPECT_EQ(87u, backend.SCardListReaders(ctx, nullptr, nullptr, nullptr));

    list.Unplug(tokenPath);
    ASSERT_TRUE(WaitFor([&] { return Host() == nullptr; }));
    len = VNSC_AUTOALLOCATE;
    EXPECT_EQ(VNSC_E_NO_READERS_AVAILABLE, backend.SCardListReaders(ctx, nullptr, (char *)&m, &len));
}

TEST_F(USBBackend, StatusChangeFlags)
{
    auto b = std::make_shared<SimCCIDToken>();
    b->Serial = "0002";
    b->Remove(0);
    list.Plug(b);
    ASSERT_TRUE(list.WaitCount(2));
    std::string nameA = Name(), nameB = list.NameOf(b);

    SCARD_READERSTATE_32BITS rs[4];
    std::memset(rs, 0xEE, sizeof rs);
    rs[0].szReader = nameA.c_str();  // present, not powered
    rs[0].dwCurrentState = 0;
    rs[1].szReader = nameB.c_str();  // no card
    rs[1].dwCurrentState = 0;
    rs[2].szReader = "Nobody - 0000 (0000)";
    rs[2].dwCurrentState = 0;
    rs[3].szReader = nameA.c_str();  // ignored: untouched
    rs[3].dwCurrentState = VNSC_STATE_IGNORE;
    uint32_t untouchedEvent = rs[3].dwEventState;
    EXPECT_EQ(87u, backend.SCardGetStatusChange(ctx, 0, nullptr, 1));
    EXPECT_EQ(87u, backend.SCardGetStatusChange(ctx, 0, rs, 0));
    // a caller that knows no state yet is told it at once, each record marked changed
    ASSERT_EQ(0u, backend.SCardGetStatusChange(ctx, 0xFFFFFFFFu, rs, 4));
    EXPECT_EQ(0x0422u, rs[0].dwEventState);   // present, unpowered
    EXPECT_EQ(0u, rs[0].cbAtr);  // the token host keeps no ATR for a card that is not powered
    Bytes atr = SimCCIDToken::AtrT1();
    EXPECT_EQ(0x0412u, rs[1].dwEventState);   // empty, unpowered
    EXPECT_EQ(0u, rs[1].cbAtr);
    EXPECT_EQ(0x0006u, rs[2].dwEventState);   // unknown: no such reader
    EXPECT_EQ(0u, rs[2].cbAtr);
    for (uint8_t x : rs[2].rgbAtr)
        EXPECT_EQ(0, x);
    EXPECT_EQ(untouchedEvent, rs[3].dwEventState);

    // Connected: present and powered. As with pcsc-lite, power alone is no change: a wait
    // that knows the card present runs out.
    Connect();
    rs[0].dwCurrentState = 0x0420;
    ASSERT_EQ(VNSC_E_TIMEOUT, backend.SCardGetStatusChange(ctx, 0, rs, 1));
    EXPECT_EQ(0x0020u, rs[0].dwEventState);
    ASSERT_EQ(atr.size(), rs[0].cbAtr);
    EXPECT_EQ(0, std::memcmp(atr.data(), rs[0].rgbAtr, atr.size()));
}

// A status-change wait on a token: it runs out with SCARD_E_TIMEOUT (not before dwTimeout)
// while nothing changes, and ends with the record marked changed when the card leaves or
// comes back or the token is unplugged; a cancel ends it with SCARD_E_CANCELLED. Another
// session is served while it waits (no lock of the list is held across the wait).
TEST_F(USBBackend, StatusChangeWaitsForAChange)
{
    std::string name = Name();
    SCARD_READERSTATE_32BITS rs{};
    rs.szReader = name.c_str();
    ASSERT_EQ(0u, backend.SCardGetStatusChange(ctx, 0, &rs, 1));
    auto known = [&] { rs.dwCurrentState = rs.dwEventState & ~VNSC_STATE_CHANGED; };
    known();
    EXPECT_EQ(VNSC_STATE_PRESENT | VNSC_STATE_UNPOWERED, rs.dwCurrentState);
    // The token's own updates after a notification power the card up and down: the state is
    // taken once such an update has ended (a short wait that runs out).
    const uint32_t kPlace = VNSC_STATE_PRESENT | VNSC_STATE_EMPTY | VNSC_STATE_UNKNOWN;
    auto settle = [&] {
        return WaitFor([&] {
            uint32_t r = backend.SCardGetStatusChange(ctx, 200, &rs, 1);
            known();
            return r == VNSC_E_TIMEOUT;
        });
    };
    ASSERT_TRUE(settle());

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VNSC_E_TIMEOUT, backend.SCardGetStatusChange(ctx, 300, &rs, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(VNSC_E_TIMEOUT, backend.SCardGetStatusChange(ctx, 0, &rs, 1));

    TVarnoPCSC_VarnoUSBDeviceHost other;   // another session's back-end
    other.CCID_USBList = &list;
    uint32_t otherCtx = 0;
    ASSERT_EQ(0u, other.SCardEstablishContext(2, nullptr, nullptr, &otherCtx));
    const struct {
        const char *what;
        std::function<void()> act;
        uint32_t result;
        uint32_t place;   // present, empty or unknown
    } cases[] = {
        {"cancel",
         [&] {
             char *m = nullptr;
             uint32_t len = VNSC_AUTOALLOCATE;
             EXPECT_EQ(0u, other.SCardListReaders(otherCtx, nullptr, (char *)&m, &len));
             EXPECT_EQ(0u, other.SCardFreeMemory(otherCtx, m));
             EXPECT_EQ(0u, backend.SCardCancel(ctx));
         },
         VNSC_E_CANCELLED, 0},
        {"card removed", [&] { token->Remove(); }, 0, VNSC_STATE_EMPTY},
        {"card inserted", [&] { token->Insert(); }, 0, VNSC_STATE_PRESENT},
        {"token unplugged", [&] { list.Unplug(tokenPath); }, 0, VNSC_STATE_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(settle());
        std::atomic<int> returned{0};
        backend.ExpectWait();
        auto waiter = std::async(std::launch::async, [&] {
            uint32_t r = backend.SCardGetStatusChange(ctx, VNSC_INFINITE, &rs, 1);
            returned = 1;
            return r;
        });
        // the wait has begun (a cancel before it would not end it, a token gone before it
        // is a reader it does not know) and holds
        ASSERT_TRUE(WaitFor([&] { return backend.WaitHasBegun(); }));
        EXPECT_EQ(0, returned.load());
        c.act();
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(20)));
        ASSERT_EQ(c.result, waiter.get());
        if (c.result == 0) {
            EXPECT_NE(0u, rs.dwEventState & VNSC_STATE_CHANGED);
            EXPECT_EQ(c.place, rs.dwEventState & kPlace);
        }
    }
}

// A wait on tokens that do not change looks at them once and then sleeps until the list
// tells of a change, however long it lasts: it does not look again and again. When it runs
// out, every record carries its reader's state (not 0).
TEST_F(USBBackend, IdleWaitLooksAtTheTokensOnce)
{
    std::string name = Name();
    SCARD_READERSTATE_32BITS rs[2] = {};
    rs[0].szReader = name.c_str();
    rs[1].szReader = "Nobody - 0000 (0000)";
    // the token's first update powers the card down and up: taken once it has ended
    ASSERT_TRUE(WaitFor([&] {
        uint32_t r = backend.SCardGetStatusChange(ctx, 200, rs, 2);
        for (auto &r1 : rs)
            r1.dwCurrentState = r1.dwEventState & ~VNSC_STATE_CHANGED;
        return r == VNSC_E_TIMEOUT;
    }));
    int looks = 0;
    {
        MemoryLog log;
        EXPECT_EQ(VNSC_E_TIMEOUT, backend.SCardGetStatusChange(ctx, 1500, rs, 2));
        std::string text = log.Text();
        for (size_t at = text.find("dwEventState=["); at != std::string::npos; at = text.find("dwEventState=[", at + 1))
            looks++;
    }
    EXPECT_LE(looks, 2 * 2) << "looked at the tokens " << looks / 2 << " times in 1.5 s";
    EXPECT_EQ(VNSC_STATE_PRESENT | VNSC_STATE_UNPOWERED, rs[0].dwEventState);
    EXPECT_EQ(VNSC_STATE_UNKNOWN, rs[1].dwEventState);
}

TEST_F(USBBackend, ConnectTransmitReconnectDisconnect)
{
    uint32_t proto = 0;
    uint32_t h = Connect(&proto);
    EXPECT_EQ(Host()->HandleCRC, h);
    EXPECT_EQ(2u, proto);  // the ATR names T=1
    EXPECT_TRUE(token->IsPowered());
    // The same device twice gives the same handle.
    EXPECT_EQ(h, Connect());

    SCARD_IO_REQUEST_32BITS pci{2, 8}, rpci{0, 0};
    // The token echoes the data of 80 EE and appends 90 00.
    const uint8_t apdu[] = {0x80, 0xEE, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
    const uint8_t want[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x00};
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    ASSERT_EQ(0u, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &rpci, buf, &len));
    ASSERT_EQ(sizeof want, len);
    EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));
    // A response longer than the caller's buffer: 122, nothing written past it.
    uint8_t small[6];
    std::memset(small, 0xAB, sizeof small);
    uint8_t guard[4];
    std::memset(guard, 0xCD, sizeof guard);
    len = 4;
    EXPECT_EQ(122u, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &rpci, small, &len));
    for (uint8_t x : small)
        EXPECT_EQ(0xAB, x);
    // Handed out with SCARD_AUTOALLOCATE.
    uint8_t *p = nullptr;
    len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &rpci, (uint8_t *)&p, &len));
    ASSERT_EQ(sizeof want, len);
    EXPECT_EQ(0, std::memcmp(p, want, sizeof want));
    EXPECT_EQ(0u, backend.SCardFreeMemory(ctx, p));
    EXPECT_EQ(87u, backend.SCardTransmit(h, nullptr, apdu, sizeof apdu, &rpci, buf, &len));
    (void)guard;

    EXPECT_EQ(0u, backend.SCardBeginTransaction(h));
    EXPECT_EQ(0u, backend.SCardEndTransaction(h, 0));
    EXPECT_EQ(87u, backend.SCardBeginTransaction(0));
    EXPECT_EQ(kInternal, backend.SCardEndTransaction(h ^ 0x4000, 0));  // 98323

    proto = 0;
    ASSERT_EQ(0u, backend.SCardReconnect(h, 2, 3, 1, &proto));
    EXPECT_EQ(2u, proto);
    ASSERT_EQ(0u, backend.SCardDisconnect(h, 0));
    EXPECT_FALSE(token->IsPowered());
}

TEST_F(USBBackend, ConnectRefusals)
{
    uint32_t h = 0, p = 0;
    EXPECT_EQ(87u, backend.SCardConnect(ctx, nullptr, 2, 3, &h, &p));
    EXPECT_EQ(87u, backend.SCardConnect(ctx, Name().c_str(), 2, 3, nullptr, &p));
    EXPECT_EQ(87u, backend.SCardConnect(ctx + 1, Name().c_str(), 2, 3, &h, &p));
    // Reader names compare byte for byte.
    std::string lower = Name();
    lower[0] = 't';
    // (the multiplexer routes here only names this back-end listed: one it no longer has
    // is a reader that has gone)
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, backend.SCardConnect(ctx, lower.c_str(), 2, 3, &h, &p));
    // A reader without a card: nothing to connect to.
    token->Remove(0);
    EXPECT_EQ(VNSC_E_NO_SMARTCARD, backend.SCardConnect(ctx, Name().c_str(), 2, 3, &h, &p));
    EXPECT_EQ(0u, h);
    token->Insert(0);
    EXPECT_EQ(0u, backend.SCardConnect(ctx, Name().c_str(), 2, 1, &h, nullptr));
}

TEST(USBBackendProtocols, Mapping)
{
    struct {
        uint32_t pcsc, iccd;
    } to[] = {{1, 0}, {2, 1}, {4, 4}, {3, 255}, {0, 255}, {8, 255}};
    for (auto &c : to)
        EXPECT_EQ(c.iccd, TVarnoPCSC_VarnoUSBDeviceHost::PCSCProtocolToICCD(c.pcsc)) << c.pcsc;
    struct {
        uint32_t iccd, pcsc;
    } from[] = {{0, 1}, {1, 2}, {4, 4}, {2, 0}, {255, 0}};
    for (auto &c : from)
        EXPECT_EQ(c.pcsc, TVarnoPCSC_VarnoUSBDeviceHost::ICCDProtocolToPCSC(c.iccd)) << c.iccd;
}

TEST_F(USBBackend, AttributeTable)
{
    uint32_t h = Connect();
    TVarnoUSBDeviceHostICCD *host = Host();
    ASSERT_NE(nullptr, host);
    host->InfoICCD.IFD_bcdDevice = 0x12;
    host->InfoICCD.bMaxSlotIndex = 0;
    Bytes atr = SimCCIDToken::AtrT1();
    std::string system = VNRP.myAPP_ModuleName ? VNRP.myAPP_ModuleName : "";
    struct {
        uint32_t id;
        Bytes want;
    } rows[] = {
        {0x0007A007, {0x05, 0x01, 0x00, 0x00}},  // MAXINPUT: 271 - 10
        {0x00010102, {0x00, 0x00, 0x12, 0x00}},  // IFD version
        {0x00000303, atr},
        {0x00090303, atr},
        {0x00000FAC, {1}},
        {0x00000FAD, {1}},
        {0x00000FAE, {0, 0, 0, 0}},
        {0x00000FAF, {16}},
        {0x00000FB1, {0}},  // bInterfaceProtocol 0
        {0x00010100, Bytes(token->Product.begin(), token->Product.end())},
        {0x7FFF0003, Bytes(token->Product.begin(), token->Product.end())},
        {0x00010103, Bytes(token->Serial.begin(), token->Serial.end())},
    };
    for (auto &r : rows) {
        Bytes got;
        EXPECT_EQ(0u, Attrib(h, r.id, &got)) << std::hex << r.id;
        EXPECT_EQ(r.want, got) << std::hex << r.id;
    }
    if (!system.empty()) {
        Bytes got;
        EXPECT_EQ(0u, Attrib(h, 0x7FFF0004, &got));
        EXPECT_EQ(Bytes(system.begin(), system.end()), got);
    }
    host->bInterfaceProtocol = 2;
    Bytes got;
    EXPECT_EQ(0u, Attrib(h, 0x00000FB1, &got));
    EXPECT_EQ(Bytes({1}), got);

    // Ids from a client outside the table, handles that are not a token's.
    for (uint32_t id : {0u, 0x0007A999u, 0x00090300u, 0xFFFFFFFFu})
        EXPECT_EQ(kInternal, Attrib(h, id, &got)) << std::hex << id;  // 98324
    EXPECT_EQ(87u, Attrib(0, 0x0007A007, &got));
    EXPECT_EQ(kInternal, Attrib(h ^ 0x4000, 0x0007A007, &got));
    EXPECT_EQ(87u, backend.SCardGetAttrib(h, 0x0007A007, nullptr, nullptr));

    // The caller's buffer: exact size works, one byte short is refused and left alone.
    uint8_t buf[8];
    std::memset(buf, 0x77, sizeof buf);
    uint32_t len = 4;
    ASSERT_EQ(0u, backend.SCardGetAttrib(h, 0x0007A007, buf, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0x77, buf[4]);
    std::memset(buf, 0x77, sizeof buf);
    len = (uint32_t)atr.size() - 1;
    uint8_t big[64];
    std::memset(big, 0x77, sizeof big);
    EXPECT_EQ(122u, backend.SCardGetAttrib(h, 0x00090303, big, &len));
    for (uint8_t x : big)
        EXPECT_EQ(0x77, x);
    // A null buffer asks for the length only.
    len = 0;
    EXPECT_EQ(0u, backend.SCardGetAttrib(h, 0x00090303, nullptr, &len));
    EXPECT_EQ(atr.size(), len);

    // Without a card the ATR is empty: refused.
    ASSERT_EQ(0u, backend.SCardDisconnect(h, 0));
    token->Remove(0);
    (void)host->ICCD_GetSlotStatus();
    EXPECT_EQ(87u, Attrib(h, 0x00090303, &got));
}

TEST_F(USBBackend, MaxInputWithATinyDescriptor)
{
    uint32_t h = Connect();
    Host()->InfoICCD.dwMaxCCIDMessageLength = 4;
    Bytes got;
    EXPECT_EQ(0u, Attrib(h, 0x0007A007, &got));
    EXPECT_EQ(Bytes({0, 0, 0, 0}), got);
}

TEST_F(USBBackend, ControlFeatureListAndRefusals)
{
    uint32_t h = Connect();
    TVarnoUSBDeviceHostICCD *host = Host();
    struct {
        uint8_t pin;
        Bytes want;
    } lists[] = {
        {0, {0x12, 0x04, 0x42, 0x33, 0x00, 0x12}},
        {1, {0x06, 0x04, 0x42, 0x33, 0x00, 0x06, 0x12, 0x04, 0x42, 0x33, 0x00, 0x12}},
        {3, {0x06, 0x04, 0x42, 0x33, 0x00, 0x06, 0x07, 0x04, 0x42, 0x33, 0x00, 0x07, 0x12, 0x04, 0x42, 0x33,
             0x00, 0x12}},
    };
    for (auto &l : lists) {
        host->InfoICCD.bPINSupport = l.pin;
        for (uint32_t code : {0x00313520u, 0x42000D48u}) {
            uint8_t buf[32];
            uint32_t ret = 0;
            ASSERT_EQ(0u, Control(h, code, buf, sizeof buf, &ret)) << (int)l.pin;
            ASSERT_EQ(l.want.size(), ret);
            EXPECT_EQ(l.want, Bytes(buf, buf + ret));
        }
    }
    // 6 bytes into 5: 122 and nothing written.
    host->InfoICCD.bPINSupport = 0;
    uint8_t five[5 + 4];
    std::memset(five, 0x55, sizeof five);
    uint32_t ret = 99;
    EXPECT_EQ(122u, Control(h, 0x42000D48, five, 5, &ret));
    for (uint8_t x : five)
        EXPECT_EQ(0x55, x);
    // Exactly 6, and SCARD_AUTOALLOCATE.
    ASSERT_EQ(0u, Control(h, 0x42000D48, five, 6, &ret));
    EXPECT_EQ(6u, ret);
    uint8_t *p = nullptr;
    ASSERT_EQ(0u, Control(h, 0x42000D48, (uint8_t *)&p, VNSC_AUTOALLOCATE, &ret));
    EXPECT_EQ(lists[0].want, Bytes(p, p + ret));
    EXPECT_EQ(0u, backend.SCardFreeMemory(ctx, p));
    // A null output buffer: the length only.
    ret = 0;
    EXPECT_EQ(0u, backend.SCardControl(h, 0x42000D48, nullptr, 0, nullptr, 64, &ret));
    EXPECT_EQ(6u, ret);

    uint8_t buf[32];
    for (uint32_t code : {0x42000001u, 0x42330006u, 0x42330007u, 0x42330008u, 0x4233000Au, 0x42330012u, 0x12345678u})
        EXPECT_EQ(87u, Control(h, code, buf, sizeof buf, &ret)) << std::hex << code;
    EXPECT_EQ(87u, Control(h, 0x42000D48, buf, sizeof buf, nullptr));
    EXPECT_EQ(87u, Control(0, 0x42000D48, buf, sizeof buf, &ret));
    EXPECT_EQ(kInternal, Control(h ^ 0x4000, 0x42000D48, buf, sizeof buf, &ret));
}

TEST_F(USBBackend, SetAttribProtocolSelection)
{
    uint32_t h = Connect();
    TVarnoUSBSetProtocolInfo info{1, 0};
    uint8_t raw[12];
    std::memcpy(raw + 1, &info, sizeof info);  // not aligned on purpose
    EXPECT_EQ(87u, backend.SCardSetAttrib(h, 0x43000001, raw + 1, 4));
    EXPECT_EQ(50u, backend.SCardSetAttrib(h, 0x43000001, raw + 1, 8));  // 13: not supported
    info.Protocol = 2;
    std::memcpy(raw + 1, &info, sizeof info);
    EXPECT_EQ(10046u, backend.SCardSetAttrib(h, 0x43000001, raw + 1, 8));  // 14
    EXPECT_EQ(87u, backend.SCardSetAttrib(h, 0x43000001, nullptr, 8));
    EXPECT_EQ(kInternal, backend.SCardSetAttrib(h, 0x00090303, raw, 8));  // 98324
    EXPECT_EQ(kInternal, backend.SCardSetAttrib(h ^ 0x4000, 0x43000001, raw + 1, 8));
}

// A token unplugged while the card handle is held: every later call answers that the reader
// is unavailable (the handle is never given to another token), the handle can be dropped,
// and nothing of the freed device is touched (ASan).
TEST_F(USBBackend, UnplugWhileConnected)
{
    uint32_t h = Connect();
    list.Unplug(tokenPath);
    ASSERT_TRUE(WaitFor([&] { return Host() == nullptr; }));

    SCARD_IO_REQUEST_32BITS pci{2, 8};
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
    Bytes got;
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, Attrib(h, 0x0007A007, &got));
    uint32_t ret = 0;
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, Control(h, 0x42000D48, buf, sizeof buf, &ret));
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, backend.SCardReconnect(h, 2, 3, 1, &ret));
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, backend.SCardBeginTransaction(h));
    // The card is gone: disconnecting it succeeds, so the handle can be dropped.
    EXPECT_EQ(0u, backend.SCardDisconnect(h, 0));
}

// Unplugged while an exchange runs: the exchange ends cleanly first, the device goes after.
TEST_F(USBBackend, UnplugDuringAnExchange)
{
    std::atomic<int> inside{0};
    token->SetApduHandler([&](const SimBytes &c) {
        inside = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return SimBytes{0x90, 0x00};
    });
    uint32_t h = Connect();
    std::atomic<uint32_t> first{0xFFFFFFFFu};
    std::thread t([&] {
        SCARD_IO_REQUEST_32BITS pci{2, 8};
        const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        uint8_t buf[16];
        uint32_t len = sizeof buf;
        first = backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len);
    });
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 1; }));
    list.Unplug(tokenPath);
    t.join();
    EXPECT_EQ(0u, first.load());
    ASSERT_TRUE(WaitFor([&] { return Host() == nullptr; }));
    SCARD_IO_REQUEST_32BITS pci{2, 8};
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
}

// The card leaves the slot during a session: the exchange reports it.
TEST_F(USBBackend, CardRemovedFromTheSlot)
{
    uint32_t h = Connect();
    token->Remove(0);
    SCARD_IO_REQUEST_32BITS pci{2, 8};
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    EXPECT_EQ(VNSC_W_REMOVED_CARD, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
}

// Two sessions on one token: the card is powered once, and one session's connection or
// disconnection (whatever its disposition) never powers it off or resets it under the other.
TEST_F(USBBackend, TwoSessionsShareTheCard)
{
    TVarnoPCSC_VarnoUSBDeviceHost other;
    other.CCID_USBList = &list;
    uint32_t ctx2 = 0;
    ASSERT_EQ(0u, other.SCardEstablishContext(2, nullptr, nullptr, &ctx2));
    uint32_t h = Connect();
    ASSERT_NE(0u, h);
    token->ClearReceived();
    uint32_t h2 = 0, p2 = 0;
    ASSERT_EQ(0u, other.SCardConnect(ctx2, Name().c_str(), 2, 3, &h2, &p2));
    EXPECT_EQ(h, h2);
    EXPECT_EQ(2u, p2);
    EXPECT_EQ(0, token->CountReceived(PC_to_RDR_IccPowerOff));
    EXPECT_EQ(0, token->CountReceived(PC_to_RDR_IccPowerOn));

    SCARD_IO_REQUEST_32BITS pci{2, 8};
    const uint8_t apdu[] = {0x80, 0xEE, 0x00, 0x00, 0x01, 0x42};
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    ASSERT_EQ(0u, other.SCardTransmit(h2, &pci, apdu, sizeof apdu, &pci, buf, &len));
    for (uint32_t disposition : {1u, 0u}) {   // reset, then leave: the second session ends
        ASSERT_EQ(0u, other.SCardDisconnect(h2, disposition));
        EXPECT_TRUE(token->IsPowered());
    }
    EXPECT_EQ(0, token->CountReceived(PC_to_RDR_IccPowerOff));
    len = sizeof buf;
    ASSERT_EQ(0u, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
    ASSERT_EQ(3u, len);
    EXPECT_EQ(0x42, buf[0]);
    // a session connecting twice counts once: its one disconnection ends its hold
    EXPECT_EQ(h, Connect());
    ASSERT_EQ(0u, backend.SCardDisconnect(h, 0));
    EXPECT_FALSE(token->IsPowered());
}

// The reader reports that the exchange with the card failed: a card error, not 87.
TEST_F(USBBackend, FailedExchangeIsACardError)
{
    uint32_t h = Connect();
    token->SetFault(SimCCIDToken::FaultCommandFailed, 1);
    SCARD_IO_REQUEST_32BITS pci{2, 8};
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    EXPECT_EQ(VNSC_E_NOT_TRANSACTED, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
    // the next exchange works
    len = sizeof buf;
    EXPECT_EQ(0u, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
}

// An ATR the host refuses fails the connection and leaves the card unpowered.
TEST_F(USBBackend, RefusedATRFailsTheConnectionUnpowered)
{
    for (size_t n : {(size_t)0, (size_t)33, (size_t)255}) {
        SCOPED_TRACE(n);
        SimBytes atr(n, 0x00);
        if (n)
            atr[0] = 0x3B;
        token->SetATR(atr);
        uint32_t h = 0, p = 0;
        EXPECT_EQ(kInternal, backend.SCardConnect(ctx, Name().c_str(), 2, 3, &h, &p));  // 36
        EXPECT_FALSE(token->IsPowered());
    }
    token->SetATR(SimCCIDToken::AtrT1());
    EXPECT_NE(0u, Connect());
}

// Through the multiplexer of a server session: the back-end is created from its section,
// presents its reader, routes card calls, and drops the card of an unplugged token.
TEST(USBBackendMultiplexer, ServerSessionServesTheToken)
{
    SimUSBListServer list;
    auto token = std::make_shared<SimCCIDToken>();
    std::string path = list.Plug(token);
    ASSERT_EQ(VNE_OK, list.Start(20));
    ASSERT_TRUE(list.WaitCount(1));

    {
        TVarnoPCSC client;  // not a server: refused
        EXPECT_EQ(VNE_INVALID_PARAM, client.CreatePCSC("{\"VarnoUSBDeviceHost\":[{\"Name\":\"usb\"}]}", &list));
    }
    TVarnoPCSC pcsc;
    pcsc.IsServer = 1;
    ASSERT_EQ(VNE_OK, pcsc.CreatePCSC("{\"VarnoUSBDeviceHost\":[{\"Name\":\"usb\"}]}", &list));
    ASSERT_EQ(1u, pcsc.BackendCount());
    EXPECT_EQ(PCSC_BT_VarnoUSBDeviceHost, pcsc.GetBackend(0)->TypePCSC);
    EXPECT_EQ(&list, pcsc.GetBackend(0)->CCID_USBList);

    uint32_t ctx = 0;
    ASSERT_EQ(0u, pcsc.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    char *m = nullptr;
    uint32_t len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, pcsc.SCardListReaders(ctx, nullptr, (char *)&m, &len));
    std::string presented(m);
    EXPECT_EQ(0u, presented.find(list.NameOf(token) + " "));
    EXPECT_EQ(0u, pcsc.SCardFreeMemory(ctx, m));

    uint32_t h = 0, proto = 0;
    ASSERT_EQ(0u, pcsc.SCardConnect(ctx, presented.c_str(), 2, 3, &h, &proto));
    uint8_t *attr = nullptr;
    len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, pcsc.SCardGetAttrib(h, VNSC_ATTR_BACKEND_TYPE, (uint8_t *)&attr, &len));
    EXPECT_EQ(Bytes({2, 0, 0, 0, 0, 0, 0, 0}), Bytes(attr, attr + len));
    EXPECT_EQ(0u, pcsc.SCardFreeMemory(ctx, attr));

    list.Unplug(path);
    ASSERT_TRUE(WaitFor([&] { return list.HostOf(token) == nullptr; }));
    SCARD_IO_REQUEST_32BITS pci{2, 8};
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t buf[16];
    len = sizeof buf;
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, pcsc.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
    EXPECT_EQ(0u, pcsc.SCardDisconnect(h, 0));
    EXPECT_EQ(VNE_EMPTY, pcsc.VerifyCard(h));  // the record is gone
    len = VNSC_AUTOALLOCATE;
    EXPECT_EQ(VNSC_E_NO_READERS_AVAILABLE, pcsc.SCardListReaders(ctx, nullptr, (char *)&m, &len));
}

}  // namespace

// The wait's cases as pcsc-lite answers them, on a token (present, or its card out): a current
// state without a counter or with the state known runs out; unaware, a wrong state, or a
// counter the token never gave is answered at once with CHANGED; all records ignored are
// answered 0 at once; a name no token has, SCARD_E_UNKNOWN_READER at once.
TEST_F(USBBackend, WaitCasesAsPcscLite)
{
    std::string name = Name();
    SCARD_READERSTATE_32BITS rs{};
    rs.szReader = name.c_str();
    // the token's first updates power the card down and up: its state is taken once they end
    ASSERT_TRUE(WaitFor([&] {
        uint32_t r = backend.SCardGetStatusChange(ctx, 200, &rs, 1);
        rs.dwCurrentState = rs.dwEventState & ~VNSC_STATE_CHANGED;
        return r == VNSC_E_TIMEOUT;
    }));
    const uint32_t present = rs.dwCurrentState;
    ASSERT_NE(0u, present & VNSC_STATE_PRESENT);
    const uint32_t T = VNSC_E_TIMEOUT;
    const struct {
        const char *what;
        const char *reader;   // null: the token's
        uint32_t current;
        uint32_t timeout;
        uint32_t want;
        bool changed;
        bool waits;           // runs to its time-out
    } cases[] = {
        {"present, as told, 1000 ms", nullptr, present, 1000, T, false, true},
        {"present without the power bit, 1500 ms", nullptr, VNSC_STATE_PRESENT, 1500, T, false, true},
        {"present, dwTimeout 0", nullptr, present, 0, T, false, false},
        {"unaware", nullptr, 0, 1000, 0, true, false},
        {"a wrong state: empty", nullptr, VNSC_STATE_EMPTY, 1000, 0, true, false},
        {"a counter the token never gave", nullptr, VNSC_STATE_PRESENT | (3u << 16), 1000, 0, true, false},
        {"another client's use left (pcsc-lite's in-use bit)", nullptr, VNSC_STATE_PRESENT | VNSC_STATE_INUSE, 1000,
         0, true, false},
        {"ignored", nullptr, VNSC_STATE_IGNORE, 1000, 0, false, false},
        {"a name no token has", "Nobody - 0000 (0000)", VNSC_STATE_UNKNOWN, 1000, VNSC_E_UNKNOWN_READER, false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SCARD_READERSTATE_32BITS r{};
        r.szReader = c.reader ? c.reader : name.c_str();
        r.dwCurrentState = c.current;
        r.dwEventState = 0x99;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.want, backend.SCardGetStatusChange(ctx, c.timeout, &r, 1));
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.waits)
            EXPECT_GE(took, std::chrono::milliseconds(c.timeout));
        else
            EXPECT_LT(took, std::chrono::milliseconds(c.timeout == 0 ? 1000 : c.timeout));
        if (c.current == VNSC_STATE_IGNORE)
            EXPECT_EQ(0x99u, r.dwEventState);   // as given
        else if (c.want != VNSC_E_UNKNOWN_READER)
            EXPECT_EQ(c.changed, (r.dwEventState & VNSC_STATE_CHANGED) != 0) << std::hex << r.dwEventState;
    }
}
