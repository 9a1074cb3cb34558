// The USB-list server: configuration of its filters, its update thread (start, refresh on
// request and on plug/unplug, stop that waits), and its creation by the CCID server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <memory>

#include <cstring>
#include <map>
#include <string>

#include "FPCSCRawClient.h"
#include "SimUSBListServer.h"
#include "StoppingThreads.h"
#include "TVarnoAppConfig.h"
#include "TVarnoByteOrder.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoCCIDServer_VarnoUSBList.h"
#include "TVarnoJSON.h"
#include "TVarnoPCSCMessages.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"
#include "TestConfig.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

TEST(VarnoUSBListConfig, FiltersAreTakenWhileEntriesHaveFilter)
{
    TVarnoCCIDServer_VarnoUSBList list;
    EXPECT_EQ(VNE_INVALID_PARAM, list.Config(nullptr));

    TVarnoJSON section;
    ASSERT_TRUE(section.LoadFromMemory(
        "[{\"Name\":\"usb\",\"Filter\":[{\"Filter\":1,\"USBVendorID\":1155,\"USBProductID\":70000},"
        "{\"USBVendorID\":2},{\"Filter\":3,\"USBVendorID\":4}]}]"));
    ASSERT_EQ(VNE_OK, list.Config(&section));
    ASSERT_EQ(1u, list.FilterList.Count());
    TVarnoUSBFilter *f = list.FilterList.GetItem(0);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1u, f->Kind);
    EXPECT_EQ(0x0483, f->USBVendorID);
    EXPECT_EQ((uint16_t)70000, f->USBProductID);  // 16 bits kept

    // No "Filter" key, or one that does not parse: nothing added, success.
    TVarnoCCIDServer_VarnoUSBList other;
    TVarnoJSON plain;
    ASSERT_TRUE(plain.LoadFromMemory("{\"Name\":\"usb\"}"));
    EXPECT_EQ(VNE_OK, other.Config(&plain));
    EXPECT_EQ(0u, other.FilterList.Count());
}

TEST(VarnoUSBListThread, StartStopAndTheirRefusals)
{
    SimUSBListServer list;
    EXPECT_EQ(VNE_NOT_IMPLEMENTED, list.Start());
    EXPECT_EQ(VNE_NOT_READY, list.Stop());  // never started
    ASSERT_EQ(VNE_OK, list.Start(500));
    EXPECT_EQ(VNE_ALREADY_EXISTS, list.Start(500));
    ASSERT_TRUE(WaitFor([&] { return list.HasUpdateDeviceList.load() == 1; }));

    ASSERT_EQ(VNE_OK, list.Stop());
    // Stop has waited for the thread: it no longer runs, and nothing is refreshed.
    EXPECT_FALSE(list.thProcessUSB.IsRunning());
    EXPECT_EQ(0, list.HasThreadRunning);
    EXPECT_EQ(0u, list.HasUpdateDeviceList.load());
    int updates = list.Updates.load();
    list.Plug(std::make_shared<SimCCIDToken>());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(updates, list.Updates.load());
    EXPECT_EQ(VNE_NOT_READY, list.Stop());

    // It can start again after Stop.
    ASSERT_EQ(VNE_OK, list.Start(20));
    EXPECT_TRUE(list.WaitCount(1));
}

TEST(VarnoUSBListThread, RefreshFollowsPlugAndUnplug)
{
    SimUSBListServer list;
    auto a = std::make_shared<SimCCIDToken>();
    std::string pathA = list.Plug(a);
    ASSERT_EQ(VNE_OK, list.Start(20));
    ASSERT_TRUE(list.WaitCount(1));
    std::string nameA = list.NameOf(a);
    EXPECT_EQ(0u, nameA.find("Token - 0001 ("));

    auto b = std::make_shared<SimCCIDToken>();
    b->Serial = "0002";
    list.Plug(b);
    list.PlugPlain();
    ASSERT_TRUE(WaitFor([&] { TVarnoMutexLocker l(list.ListLock); return list.DeviceList.Count == 3; }));
    // A device that stays keeps its object and name.
    EXPECT_EQ(nameA, list.NameOf(a));

    list.Unplug(pathA);
    ASSERT_TRUE(WaitFor([&] { return list.HostOf(a) == nullptr; }));
    EXPECT_NE(nullptr, list.HostOf(b));
}

TEST(VarnoUSBListThread, ChangeCheckFailureEndsTheThread)
{
    SimUSBListServer list;
    list.ChangedResult = VNE_NOT_IMPLEMENTED;
    ASSERT_EQ(VNE_OK, list.Start(20));
    ASSERT_TRUE(WaitFor([&] { return !list.thProcessUSB.IsRunning(); }));
    EXPECT_EQ(0u, list.HasUpdateDeviceList.load());
    EXPECT_EQ(0, list.Updates.load());
    // The flag stays set: a restart needs Stop first.
    EXPECT_EQ(1, list.HasThreadRunning);
    EXPECT_EQ(VNE_ALREADY_EXISTS, list.Start(20));
    EXPECT_EQ(VNE_OK, list.Stop());
    list.ChangedResult = 0;
    EXPECT_EQ(VNE_OK, list.Start(20));
}

TEST(VarnoUSBListThread, NothingChangedMeansNoRefresh)
{
    SimUSBListServer list;
    list.NeverChanged = 1;
    list.Plug(std::make_shared<SimCCIDToken>());
    ASSERT_EQ(VNE_OK, list.Start(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(list.thProcessUSB.IsRunning());
    EXPECT_EQ(0, list.Updates.load());
    EXPECT_EQ(0u, list.HasUpdateDeviceList.load());
}

// A back-end that is inside a token when the USB-list server goes: the server waits for
// it, and only then are the thread ended and the devices destroyed.
TEST(VarnoUSBListThread, DestructionWaitsForABackendInsideAToken)
{
    auto token = std::make_shared<SimCCIDToken>();
    std::atomic<int> inside{0}, answered{0};
    token->SetApduHandler([&](const SimBytes &c) {
        inside = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        answered = 1;
        SimBytes r = c;
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    });
    auto *list = new SimUSBListServer();
    list->Plug(token);
    ASSERT_EQ(VNE_OK, list->Start(20));
    ASSERT_TRUE(list->WaitCount(1));

    TVarnoPCSC_VarnoUSBDeviceHost backend;
    backend.CCID_USBList = list;
    uint32_t ctx = 0, h = 0, proto = 0;
    ASSERT_EQ(0u, backend.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    ASSERT_EQ(0u, backend.SCardConnect(ctx, list->NameOf(token).c_str(), 2, 3, &h, &proto));

    std::atomic<uint32_t> sent{0xFFFFFFFFu};
    StoppingThreads t;   // joined on every way out (the token answers within its pause)
    t.Start([&] {
        SCARD_IO_REQUEST_32BITS pci{2, 8};
        uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        uint8_t buf[64];
        uint32_t len = sizeof buf;
        sent = backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len);
    });
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 1; }));
    delete list;  // waits for the exchange, then ends the thread and frees the devices
    EXPECT_EQ(1, answered.load()) << "the token was freed while it answered";
    t.Join();  // the transmit returns to its caller after the exchange: its result is read once it has
    EXPECT_EQ(0u, sent.load());
}

// Sessions that wait without a time limit on a token, each on its own thread, are woken by
// the token's changes (card out, card in), each seeing the new state, and all by the stop;
// none is left waiting.
TEST(VarnoUSBListThread, TokenWaitsEndByTheTokensChangesAndByTheStop)
{
    auto token = std::make_shared<SimCCIDToken>();
    SimUSBListServer list;
    list.Plug(token);
    ASSERT_EQ(VNE_OK, list.Start(20));
    ASSERT_TRUE(list.WaitCount(1));
    const std::string name = list.NameOf(token);
    const int kWaiters = 16;
    struct Waiter {
        TVarnoPCSC_VarnoUSBDeviceHost backend;
        uint32_t ctx = 0;
        std::atomic<uint32_t> state{0};   // the state its last answer gave
        std::atomic<uint32_t> failure{0};
    };
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.push_back(std::make_unique<Waiter>());
        waiters.back()->backend.CCID_USBList = &list;
        ASSERT_EQ(0u, waiters.back()->backend.SCardEstablishContext(2, nullptr, nullptr, &waiters.back()->ctx));
    }
    std::atomic<int> stopping{0};
    std::vector<std::thread> threads;
    for (auto &w : waiters)
        threads.emplace_back([&, wp = w.get()] {
            uint32_t known = 0;
            while (!stopping.load()) {
                SCARD_READERSTATE_32BITS rs{};
                rs.szReader = name.c_str();
                rs.dwCurrentState = known;
                uint32_t r = wp->backend.SCardGetStatusChange(wp->ctx, VNSC_INFINITE, &rs, 1);
                if (r == 0) {
                    known = rs.dwEventState & ~VNSC_STATE_CHANGED;
                    wp->state = known;
                } else if (r != VNSC_E_CANCELLED) {
                    wp->failure = r;
                    return;
                }
            }
        });
    auto allSee = [&](uint32_t Place) {
        return WaitFor([&] {
            for (auto &w : waiters)
                if ((w->state.load() & (VNSC_STATE_PRESENT | VNSC_STATE_EMPTY)) != Place)
                    return false;
            return true;
        }, 20000);
    };
    EXPECT_TRUE(allSee(VNSC_STATE_PRESENT));
    for (int round = 0; round < 3; round++) {
        token->Remove();
        EXPECT_TRUE(allSee(VNSC_STATE_EMPTY)) << "round " << round;
        token->Insert();
        EXPECT_TRUE(allSee(VNSC_STATE_PRESENT)) << "round " << round;
    }
    stopping = 1;
    list.StopTransfers();   // the program's stop: every wait ends
    for (auto &t : threads)
        t.join();
    for (auto &w : waiters)
        EXPECT_EQ(0u, w->failure.load());
}

// Whether the back-end lists the token (its reader name among ListReaders' names).
bool Lists(TVarnoPCSC_VarnoUSBDeviceHost &b, uint32_t ctx, const std::string &name)
{
    char *m = nullptr;
    uint32_t len = VNSC_AUTOALLOCATE;
    if (b.SCardListReaders(ctx, nullptr, (char *)&m, &len) != 0 || m == nullptr)
        return false;
    bool found = false;
    for (const char *p = m; *p; p += strlen(p) + 1)
        found = found || name == p;
    (void)b.SCardFreeMemory(ctx, m);
    return found;
}

// A token that never answers is being announced (its first update waits on it): the
// refresh goes on without it, so other tokens come and go, and the sessions establish,
// list, connect and transmit, all while that update still waits.
TEST(VarnoUSBListThread, SilentTokenHoldsUpNeitherTheRefreshNorTheSessions)
{
    auto silent = std::make_shared<SimCCIDToken>(), healthy = std::make_shared<SimCCIDToken>(),
         passing = std::make_shared<SimCCIDToken>();
    silent->Serial = "5111";
    healthy->Serial = "4E11";
    passing->Serial = "0777";
    silent->SetFault(SimCCIDToken::FaultSilence, -1);
    auto *list = new SimUSBListServer();
    list->Plug(silent);
    ASSERT_EQ(VNE_OK, list->Start(20));
    ASSERT_TRUE(WaitFor([&] { return !silent->Received().empty(); }));

    TVarnoPCSC_VarnoUSBDeviceHost backend;
    backend.CCID_USBList = list;
    uint32_t ctx = 0;
    ASSERT_EQ(0u, backend.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    list->Plug(healthy);
    std::string pathPassing = list->Plug(passing);
    auto listed = [&](const std::shared_ptr<SimCCIDToken> &t) {
        std::string n = list->NameOf(t);
        return !n.empty() && Lists(backend, ctx, n);
    };
    ASSERT_TRUE(WaitFor([&] { return listed(healthy) && listed(passing); }));
    list->Unplug(pathPassing);
    ASSERT_TRUE(WaitFor([&] { return list->HostOf(passing) == nullptr; }));

    uint32_t h = 0, proto = 0;
    ASSERT_EQ(0u, backend.SCardConnect(ctx, list->NameOf(healthy).c_str(), 2, 3, &h, &proto));
    SCARD_IO_REQUEST_32BITS pci{2, 8};
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    EXPECT_EQ(0u, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
    // a second session, established now, sees the healthy token too
    TVarnoPCSC_VarnoUSBDeviceHost other;
    other.CCID_USBList = list;
    uint32_t ctx2 = 0;
    ASSERT_EQ(0u, other.SCardEstablishContext(2, nullptr, nullptr, &ctx2));
    EXPECT_TRUE(Lists(other, ctx2, list->NameOf(healthy)));

    // the silent token's update still waits: it is not listed, and nothing reaches it by name
    TVarnoUSBDeviceHostICCD *silentHost = list->HostOf(silent);
    ASSERT_NE(nullptr, silentHost);
    EXPECT_EQ(0, silentHost->IsPublished.load());
    EXPECT_FALSE(Lists(backend, ctx, list->NameOf(silent)));
    EXPECT_NE(0u, backend.SCardConnect(ctx, list->NameOf(silent).c_str(), 2, 3, &h, &proto));
    // and the list goes without waiting out the token's time limit
    EXPECT_EQ(0u, backend.SCardDisconnect(h, 0));
    delete list;
}

// A session waits inside a token that stopped answering: other tokens are unplugged and
// plugged meanwhile (the refresh does not wait for the session), and once the waiting
// token is unplugged its session gets its answer and the token's handle answers that the
// reader is unavailable.
TEST(VarnoUSBListThread, SessionWaitingInASilentTokenHoldsUpNoPlugOrUnplug)
{
    auto token = std::make_shared<SimCCIDToken>(), other = std::make_shared<SimCCIDToken>(),
         next = std::make_shared<SimCCIDToken>();
    other->Serial = "0002";
    next->Serial = "0003";
    SimUSBListServer list;
    std::string path = list.Plug(token);
    std::string pathOther = list.Plug(other);
    ASSERT_EQ(VNE_OK, list.Start(20));
    ASSERT_TRUE(list.WaitCount(2));
    TVarnoPCSC_VarnoUSBDeviceHost backend;
    backend.CCID_USBList = &list;
    uint32_t ctx = 0, h = 0, proto = 0;
    ASSERT_EQ(0u, backend.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    ASSERT_EQ(0u, backend.SCardConnect(ctx, list.NameOf(token).c_str(), 2, 3, &h, &proto));
    int xfrs = token->CountReceived(PC_to_RDR_XfrBlock);
    token->SetFault(SimCCIDToken::FaultSilence, -1);
    std::atomic<uint32_t> sent{0xFFFFFFFFu};
    bool unplugged = false;
    StoppingThreads t;   // on a failure below, the token goes and the transmit ends
    t.OnStop([&] {
        if (!unplugged)
            list.Unplug(path);
    });
    t.Start([&] {
        SCARD_IO_REQUEST_32BITS pci{2, 8};
        uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        uint8_t buf[64];
        uint32_t len = sizeof buf;
        sent = backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len);
    });
    ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }));
    list.Unplug(pathOther);
    list.Plug(next);
    // gone and listed while the session still waits (its command's limit is 20 s)
    EXPECT_TRUE(WaitFor([&] { return list.HostOf(other) == nullptr && list.WaitCount(2, 50); }, 10000));
    EXPECT_NE(nullptr, list.HostOf(next));
    EXPECT_EQ(0xFFFFFFFFu, sent.load());
    TVarnoPCSC_VarnoUSBDeviceHost second;
    second.CCID_USBList = &list;
    uint32_t ctx2 = 0;
    ASSERT_EQ(0u, second.SCardEstablishContext(2, nullptr, nullptr, &ctx2));
    EXPECT_TRUE(Lists(second, ctx2, list.NameOf(next)));
    EXPECT_EQ(0xFFFFFFFFu, sent.load());

    list.Unplug(path);
    unplugged = true;
    t.Join();
    EXPECT_NE(0u, sent.load());
    ASSERT_TRUE(WaitFor([&] { return list.HostOf(token) == nullptr; }));
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    SCARD_IO_REQUEST_32BITS pci{2, 8};
    uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, backend.SCardTransmit(h, &pci, apdu, sizeof apdu, &pci, buf, &len));
    EXPECT_EQ(0u, backend.SCardDisconnect(h, 0));
}

// The first refresh is slow (a busy bus): a context asked for meanwhile is given once the
// wait is over, lists no reader yet, and lists the token as soon as that refresh ends.
TEST(VarnoUSBListThread, ContextGivenDuringASlowFirstRefreshSeesTheTokensAfterIt)
{
    auto token = std::make_shared<SimCCIDToken>();
    SimUSBListServer list;
    list.EnumerateMs = 3500;
    list.Plug(token);
    ASSERT_EQ(VNE_OK, list.Start(20));
    ASSERT_TRUE(WaitFor([&] { return list.IsRefreshing.load() == 1; }));
    TVarnoPCSC_VarnoUSBDeviceHost backend;
    backend.CCID_USBList = &list;
    uint32_t ctx = 0;
    ASSERT_EQ(0u, backend.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    if (list.HasUpdateDeviceList.load() == 0) {
        char *m = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        EXPECT_EQ(VNSC_E_NO_READERS_AVAILABLE, backend.SCardListReaders(ctx, nullptr, (char *)&m, &len));
    }
    list.EnumerateMs = 0;
    ASSERT_TRUE(WaitFor([&] { std::string n = list.NameOf(token); return !n.empty() && Lists(backend, ctx, n); }));
}

TEST(VarnoUSBListCCID, CreatedForItsSectionOnlyOnce)
{
    {
        TVarnoCCIDServer ccid;
        ASSERT_EQ(VNE_OK, ccid.CreateCCID("{\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\","
                                          "\"Filter\":[{\"Filter\":1,\"USBVendorID\":1155}]}]}"));
        ASSERT_NE(nullptr, ccid.VarnoUSBList);
        EXPECT_EQ(1u, ccid.CCIDList.Count);
        EXPECT_EQ(static_cast<TVarnoCCIDServerBase *>(ccid.VarnoUSBList)->VarnoCCIDServerParent, &ccid);
        EXPECT_EQ(1u, ccid.VarnoUSBList->FilterList.Count());
        EXPECT_EQ(VNE_OK, ccid.Stop());
        EXPECT_EQ(nullptr, ccid.VarnoUSBList);
        EXPECT_EQ(0u, ccid.CCIDList.Count);
    }
    {
        TVarnoCCIDServer ccid;
        EXPECT_EQ(VNE_CCID_USBLIST_FAIL,
                  ccid.CreateCCID("{\"VarnoUSBDeviceHost\":[{\"Name\":\"a\"},{\"Name\":\"b\"}]}"));
        // The first stays and runs.
        ASSERT_NE(nullptr, ccid.VarnoUSBList);
        EXPECT_EQ(1u, ccid.CCIDList.Count);
    }
}

std::vector<uint8_t> U32(uint32_t v)
{
    std::vector<uint8_t> out;
    VNAppendLE32(out, v);
    return out;
}

// The CCID server with a USB-list server (over simulated tokens) and a network server on
// real sockets: sessions get the USB back-end, a client reaches the token through the
// wire protocol, and stopping the CCID server ends the sessions (their cards disconnected)
// before the USB-list server and its devices go.
TEST(VarnoUSBListCCID, SessionsServeTheTokenAndStopInOrder)
{
    VarnoTestEnv env;
    TestConfig cfg;
    cfg.Values["CCID_PCSC"] = "{\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]}";
    VNCONFIG = &cfg;
    auto token = std::make_shared<SimCCIDToken>();
    {
        TVarnoCCIDServer ccid;
        auto *usb = new SimUSBListServer();
        usb->Plug(token);
        ASSERT_EQ(VNE_OK, usb->Start(20));
        ASSERT_TRUE(usb->WaitCount(1));
        usb->VarnoCCIDServerParent = &ccid;
        ccid.VarnoUSBList = usb;
        ASSERT_TRUE(ccid.CCIDList.Add(static_cast<TVarnoCCIDServerBase *>(usb)));
        ASSERT_EQ(VNE_OK, ccid.CreateCCID("{\"VarnoComunicaServer\":{\"Name\":\"S\",\"HostName\":\"127.0.0.1\","
                                          "\"PortNumber\":0,\"TypeConexao\":3}}"));
        ASSERT_EQ(2u, ccid.CCIDList.Count);
        auto *comp = static_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(ccid.CCIDList.GetItem(1)));
        uint16_t port = (uint16_t)comp->TVarnoComunica::PortNumber;
        ASSERT_NE(0, port);

        FPCSCRawClient c;
        ASSERT_TRUE(c.Connect(port));
        auto a = c.Call(FPCSC_SCardEstablishContext, U32(2));
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        uint32_t ctx = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &ctx));
        std::vector<uint8_t> req;
        FPCSC_BuildReqListReaders(req, ctx, 0, nullptr);
        a = c.Call(FPCSC_SCardListReaders, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        const uint8_t *ms = nullptr;
        uint32_t cch = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch));
        std::string reader((const char *)ms);
        EXPECT_EQ(0u, reader.find(usb->NameOf(token) + " "));

        req.clear();
        FPCSC_BuildReqConnect(req, ctx, 2, 3, reader.c_str());
        a = c.Call(FPCSC_SCardConnect, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        EXPECT_TRUE(token->IsPowered());

        // The client keeps its card; the server stops under it.
        EXPECT_EQ(VNE_OK, ccid.Stop());
        EXPECT_EQ(0u, ccid.CCIDList.Count);
        EXPECT_FALSE(token->IsPowered());  // the session's end disconnected the card
        EXPECT_TRUE(c.WaitClosed(5000));
    }
    VNCONFIG = nullptr;
}

// A session that a stop abandons inside a token keeps its network server and the USB-list
// server alive: when its call returns, its end disconnects its card through the list,
// which is still there (ASan would see a freed one).
TEST(VarnoUSBListCCID, AbandonedSessionKeepsTheUSBList)
{
    VarnoTestEnv env;
    TestConfig cfg;
    cfg.Values["CCID_PCSC"] = "{\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]}";
    VNCONFIG = &cfg;
    auto token = std::make_shared<SimCCIDToken>();
    std::atomic<int> inside{0}, release{0};
    token->SetApduHandler([&](const SimBytes &c) {
        inside = 1;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return SimBytes{0x90, 0x00};
    });
    // kept for the rest of the process, as the service keeps it: reachable from here
    static TVarnoCCIDServer *ccid = nullptr;
    ccid = new TVarnoCCIDServer();
    auto *usb = new SimUSBListServer();
    usb->Plug(token);
    ASSERT_EQ(VNE_OK, usb->Start(20));
    ASSERT_TRUE(usb->WaitCount(1));
    usb->VarnoCCIDServerParent = ccid;
    ccid->VarnoUSBList = usb;
    ASSERT_TRUE(ccid->CCIDList.Add(static_cast<TVarnoCCIDServerBase *>(usb)));
    ASSERT_EQ(VNE_OK, ccid->CreateCCID("{\"VarnoComunicaServer\":{\"Name\":\"S\",\"HostName\":\"127.0.0.1\","
                                       "\"PortNumber\":0,\"TypeConexao\":3}}"));
    auto *comp = static_cast<TVarnoCCIDServer_VarnoComunica *>(
        static_cast<TVarnoCCIDServerBase *>(ccid->CCIDList.GetItem(1)));
    uint16_t port = (uint16_t)comp->TVarnoComunica::PortNumber;
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect(port));
    auto a = c.Call(FPCSC_SCardEstablishContext, U32(2));
    ASSERT_TRUE(a.ok);
    uint32_t ctx = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &ctx));
    std::vector<uint8_t> req;
    FPCSC_BuildReqListReaders(req, ctx, 0, nullptr);
    a = c.Call(FPCSC_SCardListReaders, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    const uint8_t *ms = nullptr;
    uint32_t cch = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch));
    std::string reader((const char *)ms);
    req.clear();
    FPCSC_BuildReqConnect(req, ctx, 2, 3, reader.c_str());
    a = c.Call(FPCSC_SCardConnect, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    uint32_t hCard = 0, proto = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto));

    int offs = token->CountReceived(PC_to_RDR_IccPowerOff);  // (the token is busy below)
    std::atomic<int> answered{0};
    StoppingThreads t;   // on a failure below, the token is let go and the call ends
    t.OnStop([&] { release = 1; });
    t.Start([&] {
        const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        std::vector<uint8_t> r;
        FPCSC_BuildReqTransmit(r, hCard, FPCSC_IORequest{2, 8}, apdu, sizeof apdu, FPCSC_IORequest{2, 8}, 258);
        answered = c.Call(FPCSC_SCardTransmit, r, 30000).ok ? 1 : 2;
    });
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 1; }));
    EXPECT_EQ(VNE_OK, ccid->Stop());  // waits its second, then abandons the session
    EXPECT_EQ(1u, ccid->AbandonedSessions);
    EXPECT_EQ(0u, ccid->CCIDList.Count);
    EXPECT_EQ(nullptr, ccid->VarnoUSBList);
    EXPECT_EQ(2u, ccid->KeptComponents.Count);
    EXPECT_FALSE(usb->thProcessUSB.IsRunning());  // only its update thread ended
    t.StopAndJoin();  // release = 1: answered, or the stop has closed the connection under it
    EXPECT_NE(0, answered.load());
    c.Close();
    // the session's end disconnects its card through the kept list
    EXPECT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_IccPowerOff) > offs; }));
    EXPECT_TRUE(WaitFor([&] { return comp->CountSessions() == 0; }));
    // The session has gone: the test may now free the list (the service never does, it
    // ends the process), so that its threads are joined before the test program ends.
    ASSERT_TRUE(ccid->KeptComponents.Delete((void *)static_cast<TVarnoCCIDServerBase *>(usb)));
    delete usb;
    VNCONFIG = nullptr;
}

}  // namespace
