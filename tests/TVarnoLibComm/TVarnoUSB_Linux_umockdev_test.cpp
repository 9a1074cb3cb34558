// The Linux list pass and the libusb transport against CCID tokens that libusb really sees
// (emulated by umockdev): plug, use, card removal and reinsertion, unplug.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include "HexUtil.h"
#include "StoppingThreads.h"
#include "UmockdevCCID.h"
#include "WaitFor.h"

using HexUtil::ToHex;

namespace {

std::vector<uint8_t> Types(const std::vector<SimBytes> &msgs)
{
    std::vector<uint8_t> t;
    for (auto &m : msgs)
        t.push_back(m.empty() ? 0 : m[0]);
    return t;
}

class UmockdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UmockdevCCID::InMockEnvironment()) << "run it under scripts/umockdev-test.sh";
    }
};

TEST_F(UmockdevTest, PlugUseAndUnplugAToken)
{
    UmockdevCCID bed;
    auto token = bed.PlugNew(1, 2, "0001");
    ASSERT_TRUE(token);

    TVarnoUSBList list;
    EXPECT_EQ(list.HasChangedDeviceList(), 0);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.HasChangedDeviceList(), 32);
    TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)list.DeviceList.GetItem(0);
    TVarnoUSBDeviceHostICCD *h = d->GetHostICCD();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->USBVendorID, 0x0483);
    EXPECT_EQ(d->USBProductID, 0xACD1);
    EXPECT_EQ(d->USBBus, 1);
    EXPECT_EQ(d->USBAddress, 2);
    EXPECT_STREQ(d->USBDevicePath.GetTextSafe(), "/sys/bus/usb/devices/1-1");
    EXPECT_STREQ(d->USBName.GetTextSafe(), "Token");
    EXPECT_STREQ(d->USBManufacturer.GetTextSafe(), "Varno");
    // the serial number comes whole out of the instance id USB\VID_0483&PID_ACD1&MI_00\0001
    EXPECT_STREQ(d->USBSerialNumber.GetTextSafe(), "0001");
    char name[64];
    snprintf(name, sizeof name, "Token - 0001 (%04X)", d->HandleCRC);
    EXPECT_STREQ(d->USBNameExport.GetTextSafe(), name);
    TVarnoUSBDeviceBase *found = nullptr;
    ASSERT_EQ(list.GetDeviceFromName(name, &found), 0);
    EXPECT_EQ(found, d);

    // the transport read the reader's descriptors
    EXPECT_EQ(h->IsProcessing, 1);
    EXPECT_EQ(h->InfoICCD.dwMaxCCIDMessageLength, 271u);
    EXPECT_EQ(h->InfoICCD.dwProtocols, 3u);
    EXPECT_EQ(h->bInterfaceProtocol, 0u);
    EXPECT_EQ(h->EpBulkOut, 0x01);
    EXPECT_EQ(h->EpBulkIn, 0x82);
    EXPECT_EQ(h->EpInterruptIn, 0x83);

    // the first update powered the card, read and parsed the ATR, set the parameters and
    // powered it off again
    EXPECT_EQ(Types(token->Received()), (std::vector<uint8_t>{0x65, 0x63, 0x62, 0x61, 0x63}));
    EXPECT_EQ(h->Card.bProtocolNum, 1u);
    EXPECT_EQ(h->Card.IFSC, 0xFE);
    EXPECT_EQ(ToHex(h->Card.Parameters, 7), "0010004500fe00");

    // a client connects and sends an APDU
    ASSERT_EQ(h->ICCD_UpdateAfterSlotChange(0, 1, 1), 0);
    EXPECT_EQ(h->Card.IsActive, 1);
    TVarnoMemory cmd, rsp;
    cmd.Add("\x80\xEE\x00\x00\x04\x01\x02\x03\x04", 9);
    ASSERT_EQ(h->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(ToHex(rsp.FileData, rsp.GetLen()), "010203049000");
    // a long answer arrives in several bulk packets
    cmd.Clear();
    cmd.Add("\x00\x84\x00\x00\x00", 5);
    ASSERT_EQ(h->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(rsp.GetLen(), 258u);

    // the card is taken out and put back: the polling thread follows
    token->Remove();
    ASSERT_TRUE(WaitFor([&] {
        TVarnoMutexLocker l(h->CommandLock);
        return h->Card.IsPresent == 0;
    }));
    int params = token->CountReceived(PC_to_RDR_SetParameters);
    token->SetATR(SimCCIDToken::AtrT0());
    token->Insert();
    ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_SetParameters) == params + 1; }));
    ASSERT_TRUE(WaitFor([&] {
        TVarnoMutexLocker l(h->CommandLock);
        return h->Card.IsPresent == 1 && h->Card.bProtocolNum == 0 && !h->IsUpdating;
    }));

    // unplugged: the list notices, deletes the device and joins its thread
    bed.Unplug(1, 2);
    ASSERT_TRUE(WaitFor([&] { return list.HasChangedDeviceList() == 0; }));
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.GetDeviceFromName(name), 134);
}

TEST_F(UmockdevTest, TwoTokensAndAPlugAfterTheFirstPass)
{
    UmockdevCCID bed;
    auto a = std::make_shared<SimCCIDToken>(), b = std::make_shared<SimCCIDToken>();
    b->Serial = "0002";
    b->VendorID = 0x058F;
    ASSERT_TRUE(bed.Plug(a, 1, 2));
    TVarnoUSBList list;
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 1u);
    TVarnoUSBDeviceBase *first = (TVarnoUSBDeviceBase *)list.DeviceList.GetItem(0);
    uint32_t h = first->HandleCRC;

    ASSERT_TRUE(bed.Plug(b, 1, 3));
    ASSERT_TRUE(WaitFor([&] { return list.HasChangedDeviceList() == 0; }));
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.DeviceList.GetItem(0), first);
    EXPECT_EQ(first->HandleCRC, h);
    TVarnoUSBDeviceBase *second = (TVarnoUSBDeviceBase *)list.DeviceList.GetItem(1);
    ASSERT_NE(second->GetHostICCD(), nullptr);
    EXPECT_NE(second->HandleCRC, h);
    EXPECT_EQ(b->CountReceived(PC_to_RDR_IccPowerOn), 1);

    // each token answers on its own
    TVarnoMemory cmd, rsp;
    cmd.Add("\x00\xA4\x04\x00\x00", 5);
    ASSERT_EQ(second->GetHostICCD()->ICCD_UpdateAfterSlotChange(0, 1, 0), 0);
    ASSERT_EQ(second->GetHostICCD()->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(ToHex(rsp.FileData, rsp.GetLen()), "9000");
    EXPECT_EQ(a->CountReceived(PC_to_RDR_XfrBlock), 0);
}

TEST_F(UmockdevTest, SilentTokenTimesOutAndTheListStaysUsable)
{
    UmockdevCCID bed;
    auto t = bed.PlugNew(1, 2);
    ASSERT_TRUE(t);
    TVarnoUSBList list;
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    TVarnoUSBDeviceHostICCD *h = UmockdevCCID::HostAt(list, 0);
    ASSERT_NE(h, nullptr);
    h->TO_FirstAnswerMS = 300;
    t->SetFault(SimCCIDToken::FaultSilence, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h->ICCD_GetSlotStatus(), VNE_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    EXPECT_EQ(h->ICCD_GetSlotStatus(), 0);
}

// Faults of the bulk-in pipe over the real libusb path: time extensions before the answer,
// an answer after the command's limit, a data block that trickles in past it. The command
// gets its answer or the time-out, and the next command is in step.
TEST_F(UmockdevTest, BulkInFaultsKeepTheTokenInStep)
{
    const struct {
        const char *name;
        SimCCIDToken::Fault fault;
        uint32_t arg;
        uint32_t limitMs;  // the command's time limit
        const char *apdu;
        int result;
        const char *resp;
    } cases[] = {
        // the default limit: 300 blocks through the emulated pipe may take a while on a busy machine
        {"300 time extensions", SimCCIDToken::FaultTimeExtension, 300, 20000, "80EE0000020102", 0, "01029000"},
        {"answer after the limit", SimCCIDToken::FaultLateAnswer, 1500, 300, "80EE0000020102", VNE_TIMEOUT, ""},
        {"block past the limit", SimCCIDToken::FaultSlowDataBlock, 80, 300, "0084000000", VNE_TIMEOUT, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UmockdevCCID bed;
        auto t = bed.PlugNew(1, 2);
        ASSERT_TRUE(t);
        TVarnoUSBList list;
        ASSERT_EQ(list.UpdateDeviceList(1), 0);
        TVarnoUSBDeviceHostICCD *h = UmockdevCCID::HostAt(list, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->ICCD_PowerOn(), 0);
        h->TO_FirstAnswerMS = c.limitMs;
        t->SetFault(c.fault, 1, c.arg);
        TVarnoMemory cmd, rsp;
        std::vector<uint8_t> apdu = HexUtil::FromHex(c.apdu);
        cmd.Add(apdu.data(), (uint32_t)apdu.size());
        EXPECT_EQ(h->ICCD_XfrBlock(&cmd, &rsp), c.result);
        EXPECT_EQ(ToHex(rsp.FileData, rsp.GetLen()), c.resp);
        h->TO_FirstAnswerMS = 20000;
        cmd.Clear();
        cmd.Add("\x80\xEE\x00\x00\x01\x77", 6);
        ASSERT_EQ(h->ICCD_XfrBlock(&cmd, &rsp), 0);
        EXPECT_EQ(ToHex(rsp.FileData, rsp.GetLen()), "779000");
        EXPECT_EQ(h->ICCD_GetSlotStatus(), 0);
    }
}

TEST_F(UmockdevTest, TokenHeldByAnotherDriverIsLeftAloneUntilItIsLetGo)
{
    UmockdevCCID bed;
    auto held = std::make_shared<SimCCIDToken>(), free = std::make_shared<SimCCIDToken>();
    free->Serial = "0002";
    ASSERT_TRUE(bed.Plug(held, 1, 2, true));
    ASSERT_TRUE(bed.Plug(free, 1, 3));
    TVarnoUSBList list;
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 2u);
    auto *h0 = UmockdevCCID::HostAt(list, 0);
    auto *h1 = UmockdevCCID::HostAt(list, 1);
    ASSERT_TRUE(h0 && h1);
    TVarnoUSBDeviceHostICCD *heldHost = h0->USBAddress == 2 ? h0 : h1;
    TVarnoUSBDeviceHostICCD *freeHost = heldHost == h0 ? h1 : h0;
    // not listed, not served: nothing is sent to it and the pass went on to the next token
    EXPECT_EQ(heldHost->IsPublished, 0);
    EXPECT_EQ(list.GetDeviceFromName(heldHost->USBNameExport.GetTextSafe()), VNE_USB_NOT_FOUND);
    EXPECT_EQ(list.GetDeviceFromHandle(heldHost->HandleCRC), VNE_USB_NOT_FOUND);
    EXPECT_EQ(heldHost->IsProcessing, 0);
    EXPECT_FALSE(heldHost->thInterruptPolling.IsRunning());
    EXPECT_TRUE(held->Received().empty());
    EXPECT_EQ(freeHost->IsPublished, 1);
    EXPECT_EQ(freeHost->IsProcessing, 1);
    EXPECT_EQ(free->CountReceived(PC_to_RDR_IccPowerOn), 1);

    // While it waits, every check asks for a pass, and each pass tries it again.
    EXPECT_EQ(list.HasChangedDeviceList(), VNE_OK);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(heldHost->IsPublished, 0);
    EXPECT_TRUE(held->Received().empty());

    // The other driver lets it go: the next pass claims, announces and lists it, and then
    // nothing is due any more.
    bed.SetHeldByOther(1, 2, false);
    EXPECT_EQ(list.HasChangedDeviceList(), VNE_OK);
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(heldHost->IsPublished, 1);
    EXPECT_EQ(heldHost->IsProcessing, 1);
    EXPECT_EQ(held->CountReceived(PC_to_RDR_IccPowerOn), 1);
    TVarnoUSBDeviceBase *found = nullptr;
    EXPECT_EQ(list.GetDeviceFromName(heldHost->USBNameExport.GetTextSafe(), &found), 0);
    EXPECT_EQ(found, heldHost);
    EXPECT_EQ(list.HasChangedDeviceList(), VNE_EMPTY);
}

// The program's stop reaches a read that waits on a token that does not answer: it gives
// up at its next slice instead of waiting out the command's 20 s.
TEST_F(UmockdevTest, StopEndsAReadThatWaitsOnASilentToken)
{
    UmockdevCCID bed;
    auto t = bed.PlugNew(1, 2);
    ASSERT_TRUE(t);
    TVarnoUSBList list;
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    TVarnoUSBDeviceHostICCD *h = UmockdevCCID::HostAt(list, 0);
    ASSERT_NE(h, nullptr);
    int asked = t->CountReceived(PC_to_RDR_GetSlotStatus);
    t->SetFault(SimCCIDToken::FaultSilence, -1);
    std::atomic<int> result{-1};
    StoppingThreads reader;   // the stop ends its read, on a failure below too
    reader.OnStop([&] { list.StopTransfers(); });
    reader.Start([&] { result = h->ICCD_GetSlotStatus(); });
    ASSERT_TRUE(WaitFor([&] { return t->CountReceived(PC_to_RDR_GetSlotStatus) > asked; }));
    auto t0 = std::chrono::steady_clock::now();
    reader.StopAndJoin();   // list.StopTransfers(), then the read returns
    EXPECT_NE(0, result.load());
    // one slice on a quiet machine; the room is for a busy one, far below the 20 s limit
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A token nobody uses still has its notification read waiting: that wait keeps one transfer
// in flight and asks the device nothing more while it lasts (cancelling and resubmitting it
// every slice would keep the device, and on a busy machine the set-up of every other token,
// waiting on such requests).
TEST_F(UmockdevTest, AnIdleTokensNotificationWaitAsksTheDeviceNothing)
{
    UmockdevCCID bed;
    auto t = bed.PlugNew(1, 2);
    ASSERT_TRUE(t);
    TVarnoUSBList list;
    ASSERT_EQ(list.UpdateDeviceList(1), 0);
    ASSERT_NE(UmockdevCCID::HostAt(list, 0), nullptr);
    ASSERT_TRUE(WaitFor([&] { return t->CountReceived(PC_to_RDR_GetSlotStatus) > 0; }));
    // set up once two looks half a second apart see the same count
    int before = -1;
    ASSERT_TRUE(WaitFor([&] {
        int now = bed.RequestCount();
        bool still = now == before;
        before = now;
        return still;
    }, 10000, 500)) << "the token is asked something all the time";
    // a window of time, not a wait for something: the bound holds on any machine
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int asked = bed.RequestCount() - before;
    RecordProperty("requests_in_2s", asked);
    EXPECT_LE(asked, 2) << "an idle token was asked " << asked << " times in 2 s";
}

}  // namespace
