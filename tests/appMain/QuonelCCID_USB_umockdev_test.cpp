// The service program serving a USB CCID token end to end: the test bed (umockdev) shows
// libusb an emulated token; the service program, started as a child of this test, inherits
// the test bed and drives the token through its real USB-list server, libusb transport and
// token host; a client speaks the wire protocol to it. Its CCID_Server has a USB section and
// its CCID_PCSC names both pcsc-lite and the USB back-end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "PcscFixture.h"
#include "TVarnoByteOrder.h"
#include "ServiceProcess.h"
#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSCMessages.h"
#include "UmockdevCCID.h"
#include "VarnoTestEnv.h"

namespace {

typedef std::vector<uint8_t> Bytes;

class ServiceUSB : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UmockdevCCID::InMockEnvironment()) << "run it under scripts/umockdev-test.sh";
        env_ = new VarnoTestEnv();
        TVarnoAPP_Start(1);
        ASSERT_NE(nullptr, VNCONFIG);
        port_ = reserved_.Port();
        ASSERT_GT(port_, 0);
        char server[512];
        std::snprintf(server, sizeof server,
                      "{\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}],"
                      "\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\","
                      "\"PortNumber\":%d,\"TypeConexao\":3}]}",
                      port_);
        ASSERT_TRUE(VNCONFIG->SetValue("CCID_Server", server));
        ASSERT_TRUE(VNCONFIG->SetValue("CCID_PCSC",
                                       "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}],"
                                       "\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]}"));
        ASSERT_TRUE(VNCONFIG->Save(0));
    }
    void TearDown() override
    {
        TVarnoAPP_Destroy();
        delete env_;
    }

    // The readers that pcsc-lite itself lists (none without the PC/SC fixture).
    std::vector<std::string> DirectReaders()
    {
        std::vector<std::string> names;
        if (!PcscFixture::E2EEnabled())
            return names;
        PcscFixture::Direct pc;
        SCARDCONTEXT ctx = 0;
        if (!pc.Loaded() || pc.Establish(&ctx) != SCARD_S_SUCCESS)
            return names;
        pc.ListReaders(ctx, &names);
        pc.Release(ctx);
        return names;
    }
    uint32_t Establish(FPCSCRawClient &c)
    {
        auto a = c.Call(FPCSC_SCardEstablishContext, U32s({2}));
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(0u, a.InfoErro);
        uint32_t ctx = 0;
        EXPECT_EQ(VNE_OK, FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &ctx));
        return ctx;
    }
    // The presented reader names, or the answer's error word in *Err.
    std::vector<std::string> List(FPCSCRawClient &c, uint32_t ctx, uint32_t *Err)
    {
        Bytes req;
        FPCSC_BuildReqListReaders(req, ctx, 0, nullptr);
        auto a = c.Call(FPCSC_SCardListReaders, req);
        EXPECT_TRUE(a.ok);
        *Err = a.InfoErro;
        if (a.InfoErro != 0)
            return {};
        const uint8_t *ms = nullptr;
        uint32_t cch = 0;
        EXPECT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch));
        return SplitMulti(ms, cch);
    }
    static bool IsToken(const std::string &n) { return n.rfind("Token - ", 0) == 0; }

    VarnoTestEnv *env_ = nullptr;
    ServiceProcess::ReservedPort reserved_;
    int port_ = 0;
    ServiceProcess::Service svc_;
};

// Without a token the USB back-end adds no reader: the list is pcsc-lite's.
TEST_F(ServiceUSB, NoTokenListsThePcscLiteReadersOnly)
{
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    std::vector<std::string> direct = DirectReaders();
    if (PcscFixture::E2EEnabled()) {
        ASSERT_FALSE(direct.empty()) << "the PC/SC fixture shows no reader";
    }
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t ctx = Establish(c);
    ASSERT_NE(0u, ctx);
    uint32_t err = 0;
    std::vector<std::string> names = List(c, ctx, &err);
    if (direct.empty()) {
        EXPECT_EQ(98319u, err);  // no readers available
        return;
    }
    ASSERT_EQ(0u, err);
    ASSERT_EQ(direct.size(), names.size());
    for (size_t i = 0; i < direct.size(); i++)
        EXPECT_EQ(0u, names[i].find(direct[i] + " ")) << names[i];
}

// An emulated token: its reader appears, a client connects, exchanges APDUs, reads
// attributes and disconnects; unplugged, the reader goes.
TEST_F(ServiceUSB, TokenServedEndToEnd)
{
    UmockdevCCID bed;
    auto token = std::make_shared<SimCCIDToken>();
    ASSERT_TRUE(bed.Plug(token, 1, 2));
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    std::vector<std::string> direct = DirectReaders();

    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t ctx = Establish(c);
    ASSERT_NE(0u, ctx);
    std::string reader;
    std::vector<std::string> names;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reader.empty() && std::chrono::steady_clock::now() < end) {
        uint32_t err = 0;
        names = List(c, ctx, &err);
        for (auto &n : names)
            if (IsToken(n))
                reader = n;
        if (reader.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(reader.empty()) << svc_.Output();
    // "<name> - <serial> (<handle>) <back-end context>", beside pcsc-lite's readers
    EXPECT_EQ(0u, reader.find("Token - \\0001 (")) << reader;
    EXPECT_EQ(direct.size() + 1, names.size());

    Bytes req;
    FPCSC_BuildReqConnect(req, ctx, 2, 3, reader.c_str());
    auto a = c.Call(FPCSC_SCardConnect, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro) << svc_.Output();
    uint32_t hCard = 0, proto = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto));
    EXPECT_NE(0u, hCard);
    EXPECT_EQ(2u, proto);  // T=1, as the token's ATR names it
    EXPECT_TRUE(token->IsPowered());

    // Transmit: the token echoes the data of 80 EE.
    const uint8_t apdu[] = {0x80, 0xEE, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
    req.clear();
    FPCSC_BuildReqTransmit(req, hCard, FPCSC_IORequest{2, 8}, apdu, sizeof apdu, FPCSC_IORequest{2, 8}, 258);
    a = c.Call(FPCSC_SCardTransmit, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    FPCSC_IORequest rpci{};
    const uint8_t *resp = nullptr;
    uint32_t lresp = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsTransmit(a.Data.data(), a.Data.size(), &rpci, &resp, &lresp));
    EXPECT_EQ(Bytes({1, 2, 3, 4, 0x90, 0x00}), Bytes(resp, resp + lresp));

    // GetAttrib: the ATR, the largest input, and the back-end type.
    struct {
        uint32_t id;
        Bytes want;
    } attrs[] = {
        {0x00090303, SimCCIDToken::AtrT1()},
        {0x0007A007, {0x05, 0x01, 0x00, 0x00}},
        {0x0007A999, {2, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (auto &t : attrs) {
        req.clear();
        FPCSC_BuildReqGetAttrib(req, hCard, t.id, 0);
        a = c.Call(FPCSC_SCardGetAttrib, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro) << std::hex << t.id;
        const uint8_t *v = nullptr;
        uint32_t lv = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &v, &lv));
        EXPECT_EQ(t.want, Bytes(v, v + lv)) << std::hex << t.id;
    }
    // An attribute outside the table: a clean error.
    req.clear();
    FPCSC_BuildReqGetAttrib(req, hCard, 0x12345678, 0);
    a = c.Call(FPCSC_SCardGetAttrib, req);
    ASSERT_TRUE(a.ok);
    EXPECT_NE(0u, a.InfoErro);

    req.clear();
    FPCSC_BuildReqCardDisposition(req, hCard, 0);
    a = c.Call(FPCSC_SCardDisconnect, req);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0u, a.InfoErro);
    EXPECT_FALSE(token->IsPowered());

    // Connected again, then unplugged: the reader goes, the held card answers an error,
    // and the session goes on.
    req.clear();
    FPCSC_BuildReqConnect(req, ctx, 2, 3, reader.c_str());
    a = c.Call(FPCSC_SCardConnect, req);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(0u, a.InfoErro);
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto));
    bed.Unplug(1, 2);
    bool gone = false;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone && std::chrono::steady_clock::now() < end) {
        uint32_t err = 0;
        names = List(c, ctx, &err);
        gone = true;
        for (auto &n : names)
            gone = gone && !IsToken(n);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << svc_.Output();
    req.clear();
    FPCSC_BuildReqTransmit(req, hCard, FPCSC_IORequest{2, 8}, apdu, sizeof apdu, FPCSC_IORequest{2, 8}, 258);
    a = c.Call(FPCSC_SCardTransmit, req);
    ASSERT_TRUE(a.ok);
    EXPECT_NE(0u, a.InfoErro);
    req.clear();
    FPCSC_BuildReqCardDisposition(req, hCard, 0);
    a = c.Call(FPCSC_SCardDisconnect, req);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0u, a.InfoErro);

    // The service stops cleanly (the USB-list thread joined, devices freed).
    c.Close();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
}

}  // namespace
