// USB device and list model: the update cycle over a simulated bus, reader names, handles,
// lookups and the filter list.
#include <gtest/gtest.h>
#include <chrono>
#include <set>
#include <thread>
#include <vector>
#include "SimCCIDToken.h"
#include "WaitFor.h"

namespace {

TVarnoUSBDeviceBase *At(TVarnoUSBListBase &l, uint32_t i)
{
    return (TVarnoUSBDeviceBase *)l.DeviceList.GetItem(i);
}

TEST(USBList, VendorIdChoosesTheKind)
{
    struct Case {
        uint16_t vendor;
        bool token;
    };
    const Case cases[] = {{0x0483, true}, {0x058F, true}, {0x0000, false}, {0x1050, false}, {0x0484, false}};
    TVarnoUSBList list;
    for (const Case &c : cases) {
        TVarnoUSBDeviceBase *d = list.USBDevice_Create("p", 0, 0, 0, 1, 2, c.vendor, 0x1234);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetHostICCD() != nullptr, c.token) << std::hex << c.vendor;
        EXPECT_EQ(d->USBList, &list);
        EXPECT_EQ(d->IsNew, 1);
        EXPECT_EQ(d->USBVendorID, c.vendor);
        EXPECT_EQ(d->USBProductID, 0x1234);
    }
    EXPECT_EQ(list.Count(), 5u);
}

TEST(USBList, BaseOperationsAreNotImplemented)
{
    TVarnoUSBDeviceBase d;
    TVarnoMemory m;
    EXPECT_EQ(d.USBGetProperty(0, &m), 9);
    EXPECT_EQ(d.USBWrite(&m), 9);
    EXPECT_EQ(d.USBRead(&m, 1), 9);
    EXPECT_EQ(d.USBInterruptRead(&m, 0), 9);
    EXPECT_EQ(d.USBControl(), 9);
    EXPECT_EQ(d.USBInterruptStop(), 9);
    EXPECT_EQ(d.PrepareDeviceToCreate(), 9);
    EXPECT_EQ(d.OnDeviceCreated(), 9);
    EXPECT_EQ(d.OnDeviceDestroy(), 9);
    EXPECT_EQ(d.UpdateInfo(), 9);
    EXPECT_EQ(d.IsNew, 1);
    EXPECT_EQ(d.ProcessInThread, 1);
    EXPECT_EQ(d.TO_FirstAnswerMS, 20000u);
    EXPECT_EQ(d.TO_ContinuationMS, 1000u);
    TVarnoUSBListBase l;
    EXPECT_EQ(l.HasChangedDeviceList(), 9);
    EXPECT_EQ(l.UpdateDeviceList(1), 9);
    EXPECT_EQ(l.RequestUpdateDevice(0), 24);
}

TEST(USBList, ReaderNames)
{
    struct Case {
        const char *product, *serial;
        const char *fmt;
    };
    const Case cases[] = {{"Token", "0001", "Token - 0001 (%04X)"}, {"Token", "", "Token -  (%04X)"},
                          {"", "", " -  (%04X)"}};
    for (const Case &c : cases) {
        auto t = std::make_shared<SimCCIDToken>();
        t->Product = c.product;
        t->Serial = c.serial;
        SimUSBList list;
        list.Plug(t);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        ASSERT_EQ(list.Count(), 1u);
        TVarnoUSBDeviceBase *d = At(list, 0);
        char want[64];
        snprintf(want, sizeof want, c.fmt, d->HandleCRC);
        EXPECT_STREQ(d->USBNameExport.GetTextSafe(), want);
        TVarnoUSBDeviceBase *found = nullptr;
        EXPECT_EQ(list.GetDeviceFromName(want, &found), 0);
        EXPECT_EQ(found, d);
    }
}

TEST(USBList, LookupByName)
{
    auto t = std::make_shared<SimCCIDToken>();
    SimUSBList list;
    list.Plug(t);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    std::string name = At(list, 0)->USBNameExport.GetTextSafe();
    std::string upper = name;
    for (auto &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    ASSERT_NE(upper, name);
    EXPECT_EQ(list.GetDeviceFromName(upper.c_str()), 134);
    EXPECT_EQ(list.GetDeviceFromName(nullptr), 2);
    EXPECT_EQ(list.GetDeviceFromName(""), 134);
    EXPECT_EQ(list.GetDeviceFromHandle(0), 2);
    TVarnoUSBDeviceBase *d = nullptr;
    EXPECT_EQ(list.GetDeviceFromHandle(At(list, 0)->HandleCRC, &d), 0);
    EXPECT_EQ(d, At(list, 0));
}

std::set<uint32_t> Handles(TVarnoUSBListBase &l)
{
    std::set<uint32_t> h;
    for (uint32_t i = 0; i < l.Count(); i++)
        h.insert(At(l, i)->HandleCRC);
    return h;
}

// Card handles come from a counter: a device that leaves takes its handle with it, and a
// newcomer never gets one that another device had, wherever its object lands in memory.
TEST(USBList, HandlesAreNeverGivenAgain)
{
    SimUSBList list;
    auto a = std::make_shared<SimCCIDToken>(), b = std::make_shared<SimCCIDToken>();
    std::string pa = list.Plug(a);
    list.Plug(b);
    list.PlugPlain(0x1050, 1);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 3u);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{1, 2, 3}));
    EXPECT_STREQ(At(list, 0)->USBNameExport.GetTextSafe(), "Token - 0001 (0001)");
    EXPECT_STREQ(At(list, 1)->USBNameExport.GetTextSafe(), "Token - 0001 (0002)");

    std::set<uint32_t> given = Handles(list);
    uint32_t old = At(list, 0)->HandleCRC;
    // Unplug one token and plug another, three times: each newcomer gets a fresh handle and
    // the gone token's handle finds nothing, though it was given.
    std::string gone = pa;
    for (int round = 0; round < 3; round++) {
        list.Unplug(gone);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        auto t = std::make_shared<SimCCIDToken>();
        gone = list.Plug(t);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        ASSERT_EQ(list.Count(), 3u);
        uint32_t h = At(list, 2)->HandleCRC;
        EXPECT_EQ(given.count(h), 0u) << "round " << round << ": handle " << h << " given again";
        given.insert(h);
        EXPECT_EQ(list.GetDeviceFromHandle(old), 134) << "round " << round;
        EXPECT_EQ(list.WasHandleIssued(old), 1);
        old = h;
    }
    EXPECT_EQ(list.WasHandleIssued(0), 0);
    EXPECT_EQ(list.WasHandleIssued(0x4000), 0);
}

// A reader travels on the wire as the byte sum of its name. Tokens of one batch have
// consecutive serial numbers; plugged in the wrong order, consecutive handles would give
// each name the same sum ("TOK02 (0001)", "TOK01 (0002)", "TOK00 (0003)"). Each token gets
// a handle whose name has a sum of its own, keeps it while it stays plugged, and the
// name keeps its form.
uint32_t NameSum(TVarnoUSBDeviceBase *d)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < d->USBNameExport.GetLen(); i++)
        sum += d->USBNameExport.FileData[i];
    return sum;
}

TEST(USBList, NoTwoReaderNamesShareAReference)
{
    struct Case {
        const char *what;
        std::vector<std::string> serials;   // in the order they are plugged
    };
    const Case cases[] = {
        {"three in reverse order", {"TOK02", "TOK01", "TOK00"}},
        {"ten in reverse order", {"T09", "T08", "T07", "T06", "T05", "T04", "T03", "T02", "T01", "T00"}},
        {"same serial", {"0001", "0001", "0001", "0001"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimUSBList list;
        std::vector<std::string> paths;
        for (const std::string &serial : c.serials) {
            auto t = std::make_shared<SimCCIDToken>();
            t->Serial = serial;
            paths.push_back(list.Plug(t));
            ASSERT_EQ(list.UpdateDeviceList(1), 0);   // one at a time, as they come
        }
        ASSERT_EQ(list.Count(), (uint32_t)c.serials.size());
        std::set<uint32_t> sums, handles;
        std::vector<std::string> names;
        for (uint32_t i = 0; i < list.Count(); i++) {
            TVarnoUSBDeviceBase *d = At(list, i);
            char want[64];
            snprintf(want, sizeof want, "Token - %s (%04X)", c.serials[i].c_str(), d->HandleCRC);
            EXPECT_STREQ(d->USBNameExport.GetTextSafe(), want);
            EXPECT_TRUE(sums.insert(NameSum(d)).second) << want << " shares its reference";
            EXPECT_TRUE(handles.insert(d->HandleCRC).second);
            EXPECT_NE(0u, d->HandleCRC);
            names.push_back(want);
        }
        // Kept while plugged: another pass, and a newcomer, change no name.
        auto extra = std::make_shared<SimCCIDToken>();
        extra->Serial = c.serials.back();
        std::string extraPath = list.Plug(extra);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        for (uint32_t i = 0; i < names.size(); i++)
            EXPECT_STREQ(At(list, i)->USBNameExport.GetTextSafe(), names[i].c_str());
        EXPECT_EQ(sums.count(NameSum(At(list, (uint32_t)names.size()))), 0u) << "the newcomer shares a reference";
        // One unplugged and plugged again: a name of its own again.
        list.Unplug(paths[0]);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        auto back = std::make_shared<SimCCIDToken>();
        back->Serial = c.serials[0];
        list.Plug(back);
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        std::set<uint32_t> now;
        for (uint32_t i = 0; i < list.Count(); i++)
            EXPECT_TRUE(now.insert(NameSum(At(list, i))).second) << At(list, i)->USBNameExport.GetTextSafe();
    }
}

// The handle choice itself: a name whose reference is free keeps the device's handle; one
// that is taken passes to the next handles until a free reference, and the handles passed
// over are given again once every unused one was.
TEST(USBList, ReaderHandleChoice)
{
    TVarnoUSBList list;
    TVarnoUSBDeviceBase *a = list.USBDevice_Create("a", 0, 0, 0, 1, 2, 0x1050, 1);
    TVarnoUSBDeviceBase *b = list.USBDevice_Create("b", 0, 0, 0, 1, 3, 0x1050, 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(1u, a->HandleCRC);
    EXPECT_EQ(2u, b->HandleCRC);
    TVarnoUSBDeviceBase::FormatReaderName(&a->USBNameExport, "Token", "TOK01", 1);
    // a name whose reference is free keeps the device's handle
    EXPECT_EQ(2u, list.ChooseReaderHandle(b, "Token", "TOK09"));
    // "TOK00 (0002)" has the sum of "TOK01 (0001)": the next handle, 3, gives another one
    b->HandleCRC = list.ChooseReaderHandle(b, "Token", "TOK00");
    EXPECT_EQ(3u, b->HandleCRC);
    EXPECT_EQ(3u, list.ChooseReaderHandle(b, "Token", "TOK00"));   // kept from then on
    // the handle passed over is not given before the unused ones
    TVarnoUSBDeviceBase *c = list.USBDevice_Create("c", 0, 0, 0, 1, 4, 0x1050, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(4u, c->HandleCRC);
}

// Once every 16-bit handle was given, the handle free the longest comes first, and a live
// device's handle never.
class NearlyFullList : public SimUSBList {
public:
    void SetNextHandle(uint32_t h)
    {
        TVarnoMutexLocker l(ListLock);
        NextHandle = h;
    }
};

TEST(USBList, WhenEveryHandleWasGivenTheLongestFreeComesFirst)
{
    NearlyFullList list;
    list.SetNextHandle(0xFFFE);
    auto a = std::make_shared<SimCCIDToken>(), b = std::make_shared<SimCCIDToken>(),
         c = std::make_shared<SimCCIDToken>();
    std::string pa = list.Plug(a), pb = list.Plug(b);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{0xFFFE, 0xFFFF}));
    // no handle left: the device is not made, the others stay
    std::string pc = list.Plug(c);
    EXPECT_EQ(list.UpdateDeviceList(1), VNE_USB_DEVICE_NOT_CREATED);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{0xFFFE, 0xFFFF}));
    list.Unplug(pc);
    list.Unplug(pa);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    list.Unplug(pb);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 0u);
    // a's handle has been free the longest
    std::string pd = list.Plug(std::make_shared<SimCCIDToken>());
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{0xFFFE}));
    list.Plug(std::make_shared<SimCCIDToken>());
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{0xFFFE, 0xFFFF}));
    list.Unplug(pd);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{0xFFFF}));
    list.Plug(std::make_shared<SimCCIDToken>());
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(Handles(list), (std::set<uint32_t>{0xFFFE, 0xFFFF}));
}

TEST(USBList, PlainDeviceIsNeverATokenHost)
{
    SimUSBList list;
    list.PlugPlain(0x1050, 0x0407);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 1u);
    TVarnoUSBDeviceBase *d = nullptr;
    ASSERT_EQ(list.GetDeviceFromName(At(list, 0)->USBNameExport.GetTextSafe(), &d), 0);
    EXPECT_EQ(d->GetHostICCD(), nullptr);
    ASSERT_EQ(list.GetDeviceFromHandle(d->HandleCRC, &d), 0);
    EXPECT_EQ(d->GetHostICCD(), nullptr);
}

TEST(USBList, DevicesKeptFoundAgainAndDeleted)
{
    SimUSBList list;
    auto a = std::make_shared<SimCCIDToken>(), b = std::make_shared<SimCCIDToken>();
    b->Serial = "0002";
    std::string pa = list.Plug(a);
    std::string pb = list.Plug(b);
    EXPECT_EQ(list.HasChangedDeviceList(), 0);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(list.HasChangedDeviceList(), 32);
    ASSERT_EQ(list.Count(), 2u);
    TVarnoUSBDeviceBase *first = At(list, 0);
    uint32_t h = first->HandleCRC;
    std::string name = first->USBNameExport.GetTextSafe();
    auto *hostB = At(list, 1)->GetHostICCD();
    ASSERT_NE(hostB, nullptr);
    EXPECT_TRUE(hostB->thInterruptPolling.IsRunning());
    EXPECT_EQ(first->IsNew, 0);
    EXPECT_EQ(first->MarkToDelete, 0);

    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(At(list, 0), first);
    EXPECT_EQ(At(list, 0)->HandleCRC, h);
    EXPECT_EQ(name, At(list, 0)->USBNameExport.GetTextSafe());

    list.Unplug(pb);
    EXPECT_EQ(list.HasChangedDeviceList(), 0);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(At(list, 0), first);
    EXPECT_EQ(list.GetDeviceFromName(name.c_str()), 0);
}

TEST(USBList, FailedPreparationStopsThePass)
{
    // A is new and named, its preparation fails with 9; C behind it is marked (not found)
    SimUSBList list;
    (void)list.MarkAlLToDelete();
    auto *a = (SimCCIDHost *)list.GetOrCreateUSDBDevice("a", 0, 0, 0, 1, 10, 0x0483, 1);
    auto *c = (SimCCIDHost *)list.GetOrCreateUSDBDevice("c", 0, 0, 0, 1, 11, 0x0483, 1);
    a->Token = c->Token = std::make_shared<SimCCIDToken>();
    ASSERT_EQ(a->UpdateInfo(), 0);
    a->PrepareResult = 9;
    EXPECT_EQ(list.DeleteIfMarkToDelete(), 9);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_FALSE(a->thInterruptPolling.IsRunning());
    EXPECT_TRUE(a->Token->Received().empty());   // OnDeviceCreated not called
    EXPECT_EQ(a->IsNew, 0);
    EXPECT_EQ(c->MarkToDelete, 1);                // stays until the next pass
    EXPECT_EQ(list.DeleteIfMarkToDelete(), 0);
    EXPECT_EQ(list.Count(), 1u);
}

TEST(USBList, RequestUpdateDevice)
{
    TVarnoUSBList list;
    EXPECT_EQ(list.RequestUpdateDevice(0), 24);
    list.HasThreadRunning = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(list.RequestUpdateDevice(0), 0);
    // 0 waits for nothing: with no update thread a wait for the update would never end (the
    // time allowed is room for a busy machine)
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    list.HasThreadRunning = 0;
}

TEST(USBList, FilterList)
{
    TVarnoUSBFilterList fl;
    TVarnoUSBFilter *f = fl.Create();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Kind, 0u);
    EXPECT_EQ(f->USBVendorID, 0);
    fl.Create();
    EXPECT_EQ(fl.Count(), 2u);
    EXPECT_EQ(fl.GetItem(2), nullptr);
    EXPECT_EQ(fl.GetItem(0), f);
    TVarnoUSBFilter other;
    EXPECT_EQ(fl.Delete(&other), 32);
    EXPECT_EQ(fl.Delete(f), 0);
    EXPECT_EQ(fl.Count(), 1u);
    EXPECT_EQ(fl.Clear(), 0);
    EXPECT_EQ(fl.Count(), 0u);
}

TEST(USBList, PlugUseUnplugThroughTheList)
{
    SimUSBList list;
    auto t = std::make_shared<SimCCIDToken>();
    std::string p = list.Plug(t);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    TVarnoUSBDeviceBase *d = nullptr;
    char name[64];
    snprintf(name, sizeof name, "Token - 0001 (%04X)", At(list, 0)->HandleCRC);
    ASSERT_EQ(list.GetDeviceFromName(name, &d), 0);
    TVarnoUSBDeviceHostICCD *h = d->GetHostICCD();
    ASSERT_NE(h, nullptr);
    // the first update read and parsed the ATR and left the card unpowered
    EXPECT_EQ(h->Card.bProtocolNum, 1u);
    EXPECT_EQ(t->CountReceived(PC_to_RDR_SetParameters), 1);
    EXPECT_FALSE(t->IsPowered());
    ASSERT_EQ(h->ICCD_UpdateAfterSlotChange(0, 1, 1), 0);
    TVarnoMemory cmd, rsp;
    cmd.Add("\x00\x84\x00\x00\x08", 5);
    ASSERT_EQ(h->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(rsp.GetLen(), 10u);

    list.Unplug(p);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
