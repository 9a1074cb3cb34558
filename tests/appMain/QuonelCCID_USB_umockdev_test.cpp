// The service program serving a USB CCID token end to end: the test bed (umockdev) shows
// libusb an emulated token; the service program, started as a child of this test, inherits
// the test bed and drives the token through its real USB-list server, libusb transport and
// token host; a client speaks the wire protocol to it. Its CCID_Server has a USB section and
// its CCID_PCSC names both pcsc-lite and the USB back-end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>
#include <memory>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "PcscFixture.h"
#include "TVarnoByteOrder.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "ServiceProcess.h"
#include "StoppingThreads.h"
#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSCMessages.h"
#include "UmockdevCCID.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

// Whether everything sent on C has been read by the service: nothing of it waits in C's
// send queue (loopback: what is acknowledged has reached the service's end) nor in the
// receive queue of the service's end (/proc/net/tcp and tcp6). A request sent before has
// then been taken up by its session: a wait that a test ends by unplugging its token has
// begun, but for the instant between the read and the wait's first look (a token gone
// before that look is a reader the wait does not know, answered as pcsc-lite answers it).
bool ServiceHasRead(const FPCSCRawClient &C)
{
    sockaddr_in mine{}, peer{};
    socklen_t l1 = sizeof mine, l2 = sizeof peer;
    if (::getsockname(C.Fd(), (sockaddr *)&mine, &l1) != 0 || ::getpeername(C.Fd(), (sockaddr *)&peer, &l2) != 0)
        return false;
    unsigned myPort = ntohs(mine.sin_port), servicePort = ntohs(peer.sin_port);
    bool sent = false, read = false;
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);   // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues;
            f >> slot >> local >> remote >> state >> queues;
            size_t lc = local.rfind(':'), rc = remote.rfind(':'), qc = queues.find(':');
            if (lc == std::string::npos || rc == std::string::npos || qc == std::string::npos)
                continue;
            unsigned long lp = std::stoul(local.substr(lc + 1), nullptr, 16);
            unsigned long rp = std::stoul(remote.substr(rc + 1), nullptr, 16);
            unsigned long tx = std::stoul(queues.substr(0, qc), nullptr, 16);
            unsigned long rx = std::stoul(queues.substr(qc + 1), nullptr, 16);
            if (lp == myPort && rp == servicePort)
                sent = tx == 0;
            else if (lp == servicePort && rp == myPort)
                read = rx == 0;
        }
    }
    return sent && read;
}

typedef std::vector<uint8_t> Bytes;

// A stop ends its sessions within the CCID server's kStopWaitMs, then tears down; the rest is
// room for a busy machine. A stop that waited on a silent token would wait for its USB limits
// (5 s for a write, VNUSB_TO_FIRST_ANSWER_MS for an answer).
constexpr long kStopMs = TVarnoCCIDServer_VarnoComunica::kStopWaitMs + 3000;  // under the 5 s write limit
// What an unplug ends at once (a command on the token) ends within this; one that waited for
// the token's answer would wait VNUSB_TO_FIRST_ANSWER_MS.
constexpr long kAtOnceMs = VNUSB_TO_FIRST_ANSWER_MS / 4;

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
    // The presented name of the token with that serial number in the list, or "".
    static std::string ReaderOf(const std::vector<std::string> &Names, const std::string &Serial)
    {
        for (auto &n : Names)
            if (n.rfind("Token - " + Serial + " (", 0) == 0)
                return n;
        return "";
    }
    // ListReaders, timed: the slowest answer so far is kept in slowestMs_.
    std::vector<std::string> TimedList(FPCSCRawClient &c, uint32_t ctx)
    {
        auto t0 = std::chrono::steady_clock::now();
        uint32_t err = 0;
        std::vector<std::string> names = List(c, ctx, &err);
        NoteTime(t0);
        return names;
    }
    uint32_t TimedEstablish(FPCSCRawClient &c)
    {
        auto t0 = std::chrono::steady_clock::now();
        uint32_t ctx = Establish(c);
        NoteTime(t0);
        return ctx;
    }
    void NoteTime(std::chrono::steady_clock::time_point t0)
    {
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        if (ms > slowestMs_)
            slowestMs_ = ms;
    }
    // Connects to the reader: the card handle, or 0 with the error word in *Err.
    uint32_t ConnectTo(FPCSCRawClient &c, uint32_t ctx, const std::string &reader, uint32_t *Err = nullptr)
    {
        Bytes req;
        FPCSC_BuildReqConnect(req, ctx, 2, 3, reader.c_str());
        auto a = c.Call(FPCSC_SCardConnect, req);
        EXPECT_TRUE(a.ok);
        if (Err)
            *Err = a.InfoErro;
        uint32_t hCard = 0, proto = 0;
        if (a.InfoErro != 0 || FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &hCard, &proto) != VNE_OK)
            return 0;
        return hCard;
    }
    // Transmits 80 EE (the token echoes its data) with Data: the error word, 0xFFFFFFFF when
    // no answer came (*Ok false); *Resp gets the answer.
    uint32_t Echo(FPCSCRawClient &c, uint32_t hCard, Bytes *Resp = nullptr, bool *Ok = nullptr, int TimeoutMs = 10000,
                  const Bytes &Data = {0x01, 0x02, 0x03, 0x04})
    {
        Bytes apdu = {0x80, 0xEE, 0x00, 0x00, (uint8_t)Data.size()};
        apdu.insert(apdu.end(), Data.begin(), Data.end());
        Bytes req;
        FPCSC_BuildReqTransmit(req, hCard, FPCSC_IORequest{2, 8}, apdu.data(), (uint32_t)apdu.size(),
                               FPCSC_IORequest{2, 8}, 258);
        auto a = c.Call(FPCSC_SCardTransmit, req, TimeoutMs);
        if (Ok)
            *Ok = a.ok;
        if (Resp)
            Resp->clear();
        if (!a.ok)
            return 0xFFFFFFFFu;
        if (a.InfoErro == 0 && Resp) {
            FPCSC_IORequest rpci{};
            const uint8_t *r = nullptr;
            uint32_t lr = 0;
            EXPECT_EQ(VNE_OK, FPCSC_ParseAnsTransmit(a.Data.data(), a.Data.size(), &rpci, &r, &lr));
            Resp->assign(r, r + lr);
        }
        return a.InfoErro;
    }
    uint32_t Disconnect(FPCSCRawClient &c, uint32_t hCard, uint32_t Disposition = 0)
    {
        Bytes req;
        FPCSC_BuildReqCardDisposition(req, hCard, Disposition);
        auto a = c.Call(FPCSC_SCardDisconnect, req);
        EXPECT_TRUE(a.ok);
        return a.InfoErro;
    }
    long slowestMs_ = 0;

    // SCardGetStatusChange of the records named by Readers, with their dwCurrentState:
    // the error word; *States gets the answered records.
    uint32_t StatusChange(FPCSCRawClient &c, uint32_t ctx, uint32_t Timeout, const std::vector<std::string> &Readers,
                          std::vector<FPCSC_ReaderState32> *States, int WaitMs = 30000)
    {
        if (!SendStatusChange(c, ctx, Timeout, Readers, States)) {
            ADD_FAILURE() << "the request was not sent";
            return 0xFFFFFFFFu;
        }
        return StatusChangeAnswer(c, States, WaitMs);
    }
    // Sends a GetStatusChange on Readers from *States (sized to Readers first).
    bool SendStatusChange(FPCSCRawClient &c, uint32_t ctx, uint32_t Timeout, const std::vector<std::string> &Readers,
                          std::vector<FPCSC_ReaderState32> *States)
    {
        std::vector<const char *> names;
        for (auto &r : Readers)
            names.push_back(r.c_str());
        if (States->size() != Readers.size())
            States->resize(Readers.size());
        Bytes req;
        FPCSC_BuildReqGetStatusChange(req, ctx, Timeout, States->data(), names.data(), (uint32_t)names.size());
        return c.Send(FPCSC_SCardGetStatusChange, req);
    }
    // The answer to a GetStatusChange sent on c for States->size() readers: the result, and
    // the records in *States when it is 0.
    uint32_t StatusChangeAnswer(FPCSCRawClient &c, std::vector<FPCSC_ReaderState32> *States, int WaitMs = 30000)
    {
        auto a = c.Read(WaitMs);
        EXPECT_TRUE(a.ok);
        if (!a.ok)
            return 0xFFFFFFFFu;
        if (a.InfoErro == 0) {
            std::vector<FPCSC_ReaderState32> back;
            EXPECT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), (uint32_t)States->size(), &back));
            *States = back;
        }
        return a.InfoErro;
    }
    // Sends a GetStatusChange on Readers from *States and waits until the service has read
    // it (ServiceHasRead); the answer is then StatusChangeAnswer's. False when it was not
    // sent or not read within the deadline.
    bool StatusChangeTakenUp(FPCSCRawClient &c, uint32_t ctx, uint32_t Timeout, const std::vector<std::string> &Readers,
                             std::vector<FPCSC_ReaderState32> *States)
    {
        return SendStatusChange(c, ctx, Timeout, Readers, States) && WaitFor([&] { return ServiceHasRead(c); });
    }
    // Plugs Token (bus 1, address 2) and starts the service.
    void PlugAndStart(const std::shared_ptr<SimCCIDToken> &Token)
    {
        ASSERT_TRUE(Bed().Plug(Token, 1, 2));
        ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    }
    // Plugs Token (bus 1, address 2), starts the service, connects c and establishes its
    // context: the token's presented reader name, once listed ("" when it never is).
    std::string StartWithToken(const std::shared_ptr<SimCCIDToken> &Token, FPCSCRawClient &c, uint32_t *ctx)
    {
        if (!Bed().Plug(Token, 1, 2) || !svc_.Start(port_, env_->Path("service.out")) || !c.Connect((uint16_t)port_))
            return "";
        *ctx = Establish(c);
        return WaitTokenReader(c, *ctx);
    }
    // The service's open descriptors.
    int OpenDescriptors()
    {
        int n = 0;
        DIR *d = opendir(("/proc/" + std::to_string(svc_.Pid()) + "/fd").c_str());
        if (!d)
            return -1;
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }

    // The token's presented reader name, once listed (empty when it never is).
    std::string WaitTokenReader(FPCSCRawClient &c, uint32_t ctx)
    {
        std::string reader;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (reader.empty() && std::chrono::steady_clock::now() < end) {
            uint32_t err = 0;
            for (auto &n : List(c, ctx, &err))
                if (IsToken(n))
                    reader = n;
            if (reader.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return reader;
    }
    // A session: connected, context established, the token's card connected.
    struct Session {
        FPCSCRawClient c;
        uint32_t ctx = 0;
        uint32_t hCard = 0;
    };
    void OpenSession(Session &s)
    {
        ASSERT_TRUE(s.c.Connect((uint16_t)port_));
        s.ctx = Establish(s.c);
        ASSERT_NE(0u, s.ctx);
        std::string reader = WaitTokenReader(s.c, s.ctx);
        ASSERT_FALSE(reader.empty()) << svc_.Output();
        Bytes req;
        FPCSC_BuildReqConnect(req, s.ctx, 2, 3, reader.c_str());
        auto a = s.c.Call(FPCSC_SCardConnect, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro) << svc_.Output();
        uint32_t proto = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.Data.data(), a.Data.size(), &s.hCard, &proto));
    }
    // The same on a session's card; an answer must come.
    uint32_t Echo(Session &s, const Bytes &Data, Bytes *Resp, int TimeoutMs = 10000)
    {
        bool ok = false;
        uint32_t err = Echo(s.c, s.hCard, Resp, &ok, TimeoutMs, Data);
        EXPECT_TRUE(ok);
        return err;
    }
    uint32_t Disconnect(Session &s, uint32_t Disposition) { return Disconnect(s.c, s.hCard, Disposition); }

    // A test bed that outlives the service process (members go in reverse order): the
    // service may still be using the emulated token when a test body ends.
    UmockdevCCID &Bed()
    {
        if (!bed_)
            bed_.reset(new UmockdevCCID());
        return *bed_;
    }

    VarnoTestEnv *env_ = nullptr;
    ServiceProcess::ReservedPort reserved_;
    int port_ = 0;
    std::unique_ptr<UmockdevCCID> bed_;
    ServiceProcess::Service svc_;
};

// Without a token the USB back-end adds no reader: the list is pcsc-lite's.
TEST_F(ServiceUSB, NoTokenListsThePcscLiteReadersOnly)
{
    if (PcscFixture::E2EEnabled())
        ASSERT_EQ("", PcscFixture::EnsureServing());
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
    auto token = bed.PlugNew(1, 2);
    ASSERT_TRUE(token);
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
    EXPECT_EQ(0u, reader.find("Token - 0001 (")) << reader;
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

// The card asks for more time, once or 300 times at once, or every second for 25 s, each a
// block of its own before the answer: the Transmit gets the answer and the token stays in
// step.
TEST_F(ServiceUSB, TimeExtensionsThenTheAnswer)
{
    auto token = std::make_shared<SimCCIDToken>();
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(token));
    Session s;
    OpenSession(s);
    Bytes resp;
    for (uint32_t n : {1u, 300u}) {
        SCOPED_TRACE(n);
        token->SetFault(SimCCIDToken::FaultTimeExtension, 1, n);
        ASSERT_EQ(0u, Echo(s, {0x01, 0x02, (uint8_t)n}, &resp)) << svc_.Output();
        EXPECT_EQ(Bytes({0x01, 0x02, (uint8_t)n, 0x90, 0x00}), resp);
        ASSERT_EQ(0u, Echo(s, {0x0A}, &resp));
        EXPECT_EQ(Bytes({0x0A, 0x90, 0x00}), resp);
    }
    // A card at work for 25 s (key generation, say) that asks for more time every second:
    // each block starts the 20 s wait again, and the Transmit gets the answer.
    token->SetFault(SimCCIDToken::FaultPacedTimeExtension, 1, 24);
    ASSERT_EQ(0u, Echo(s, {0x25}, &resp, 120000)) << svc_.Output();
    EXPECT_EQ(Bytes({0x25, 0x90, 0x00}), resp);
    ASSERT_EQ(0u, Echo(s, {0x0A}, &resp));
    EXPECT_EQ(Bytes({0x0A, 0x90, 0x00}), resp);
    // A failed exchange reaches the client as a card error, its own PC/SC code.
    token->SetFault(SimCCIDToken::FaultCommandFailed, 1);
    EXPECT_EQ((uint32_t)VNE_PCSC_NOT_TRANSACTED, Echo(s, {0x0B}, &resp));
    ASSERT_EQ(0u, Echo(s, {0x0C}, &resp));
    EXPECT_EQ(Bytes({0x0C, 0x90, 0x00}), resp);
}

// The card states the USB back-end reports reach the client as their own PC/SC codes
// (their error words), never as the unmapped 4.
TEST_F(ServiceUSB, CardStatesReachTheClientAsTheirCodes)
{
    auto token = std::make_shared<SimCCIDToken>();
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(token));
    Session s;
    OpenSession(s);
    Bytes resp;
    token->Remove(0);   // the card leaves the slot; the reader's next answer says so
    EXPECT_EQ((uint32_t)VNE_PCSC_REMOVED_CARD, Echo(s, {0x01}, &resp));
    std::string reader = WaitTokenReader(s.c, s.ctx);
    Bytes req;
    FPCSC_BuildReqConnect(req, s.ctx, 2, 3, reader.c_str());
    auto a = s.c.Call(FPCSC_SCardConnect, req);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ((uint32_t)VNE_PCSC_NO_SMARTCARD, a.InfoErro);
    // put back, not powered: the held handle says so until the client reconnects it
    token->Insert(0);
    EXPECT_EQ((uint32_t)VNE_PCSC_UNPOWERED_CARD, Echo(s, {0x02}, &resp));
    req.clear();
    FPCSC_BuildReqReconnect(req, s.hCard, 2, 3, 1);
    a = s.c.Call(FPCSC_SCardReconnect, req);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0u, a.InfoErro);
    ASSERT_EQ(0u, Echo(s, {0x02}, &resp));
    EXPECT_EQ(Bytes({0x02, 0x90, 0x00}), resp);
}

// The answer arrives after the command's time limit (20 s): that Transmit fails, and the
// next one gets its own answer, not the late one.
TEST_F(ServiceUSB, AnswerAfterTheTimeLimitLeavesTheTokenInStep)
{
    auto token = std::make_shared<SimCCIDToken>();
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(token));
    Session s;
    OpenSession(s);
    Bytes resp;
    token->SetFault(SimCCIDToken::FaultLateAnswer, 1, 21000);
    uint32_t err = Echo(s, {0x01}, &resp, 60000);
    EXPECT_NE(0u, err);
    EXPECT_NE((uint32_t)VNE_SYSTEM_FAIL, err);  // a PC/SC code, not the unmapped 4
    ASSERT_EQ(0u, Echo(s, {0x02}, &resp, 60000)) << svc_.Output();
    EXPECT_EQ(Bytes({0x02, 0x90, 0x00}), resp);
    ASSERT_EQ(0u, Echo(s, {0x03}, &resp));
    EXPECT_EQ(Bytes({0x03, 0x90, 0x00}), resp);
}

// Two sessions on one token: one session's Disconnect (reset, then leave) does not power the
// card off under the other, whose Transmit goes on working; the last one powers it off.
TEST_F(ServiceUSB, TwoSessionsOnOneToken)
{
    auto token = std::make_shared<SimCCIDToken>();
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(token));
    Session a, b;
    OpenSession(a);
    Bytes resp;
    ASSERT_EQ(0u, Echo(a, {0x01}, &resp));
    token->ClearReceived();
    OpenSession(b);
    EXPECT_EQ(a.hCard, b.hCard);
    EXPECT_EQ(0, token->CountReceived(PC_to_RDR_IccPowerOff));   // B's connection shares the card
    ASSERT_EQ(0u, Echo(b, {0x02}, &resp));
    EXPECT_EQ(Bytes({0x02, 0x90, 0x00}), resp);
    EXPECT_EQ(0u, Disconnect(b, 1));
    EXPECT_TRUE(token->IsPowered());
    ASSERT_EQ(0u, Echo(a, {0x03}, &resp)) << svc_.Output();
    EXPECT_EQ(Bytes({0x03, 0x90, 0x00}), resp);
    // a third session connects and leaves by closing its connection (the service closes
    // its card): A still works
    Session c;
    OpenSession(c);
    c.c.Close();
    ASSERT_EQ(0u, Echo(a, {0x04}, &resp));
    EXPECT_EQ(Bytes({0x04, 0x90, 0x00}), resp);
    EXPECT_EQ(0, token->CountReceived(PC_to_RDR_IccPowerOff));
    EXPECT_EQ(0u, Disconnect(a, 0));
    // the last holder gone (the closed session's cleanup may end after A's), the card is off
    EXPECT_TRUE(WaitFor([&] { return !token->IsPowered(); })) << svc_.Output();
}

// A token that never answers is plugged when the service starts, and a healthy one a second
// later. The silent token's first update waits on the token alone: the healthy token is
// listed and served at once, EstablishContext and ListReaders answer at once all the while,
// a context established while the silent token is being probed lists the healthy one, and
// the stop does not wait for the silent token.
TEST_F(ServiceUSB, SilentTokenHoldsUpNeitherOtherTokensNorSessions)
{
    UmockdevCCID bed;
    auto silent = std::make_shared<SimCCIDToken>(), healthy = std::make_shared<SimCCIDToken>();
    silent->Serial = "5111";
    healthy->Serial = "4E11";
    silent->SetFault(SimCCIDToken::FaultSilence, -1);
    ASSERT_TRUE(bed.Plug(silent, 1, 2));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    // Its probe has started: its first command went out and no answer will come for the
    // command's 20 s. Everything below runs while that probe waits (checked at the end).
    ASSERT_TRUE(WaitFor([&] { return !silent->Received().empty(); }, 10000)) << svc_.Output();

    FPCSCRawClient early;
    ASSERT_TRUE(early.Connect((uint16_t)port_));
    uint32_t earlyCtx = TimedEstablish(early);
    ASSERT_NE(0u, earlyCtx);
    EXPECT_EQ("", ReaderOf(TimedList(early, earlyCtx), silent->Serial));

    // The healthy token, a second after the start.
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
    ASSERT_TRUE(bed.Plug(healthy, 1, 3));
    auto plugged = std::chrono::steady_clock::now();
    // A context established now, with the silent token still in its probe.
    FPCSCRawClient during;
    ASSERT_TRUE(during.Connect((uint16_t)port_));
    uint32_t duringCtx = TimedEstablish(during);
    ASSERT_NE(0u, duringCtx);
    std::string reader;
    while (reader.empty() && std::chrono::steady_clock::now() < plugged + std::chrono::seconds(10)) {
        reader = ReaderOf(TimedList(during, duringCtx), healthy->Serial);
        if (reader.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long listedMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                plugged)
                        .count();
    ASSERT_FALSE(reader.empty()) << svc_.Output();
    // within 1.5 s of its plug on a quiet machine (a refresh every 500 ms); the room is for a
    // busy one; what it may not do is wait for the silent token's 20 s
    EXPECT_LT(listedMs, VNUSB_TO_FIRST_ANSWER_MS / 2) << "the healthy token was listed " << listedMs << " ms after its plug";
    EXPECT_NE("", ReaderOf(TimedList(early, earlyCtx), healthy->Serial));

    uint32_t hCard = ConnectTo(during, duringCtx, reader);
    ASSERT_NE(0u, hCard) << svc_.Output();
    Bytes resp;
    EXPECT_EQ(0u, Echo(during, hCard, &resp));
    EXPECT_EQ(Bytes({1, 2, 3, 4, 0x90, 0x00}), resp);
    for (int i = 0; i < 5; i++) {
        FPCSCRawClient more;
        ASSERT_TRUE(more.Connect((uint16_t)port_));
        uint32_t ctx = TimedEstablish(more);
        ASSERT_NE(0u, ctx);
        EXPECT_NE("", ReaderOf(TimedList(more, ctx), healthy->Serial));
    }

    // All of that happened while the silent token's probe still waited: it is not listed yet.
    EXPECT_EQ("", ReaderOf(TimedList(early, earlyCtx), silent->Serial));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(18))
        << "too slow to show anything about the silent token's probe";
    // Each answer came at once (100 ms on a quiet machine; the room is for a busy one), not
    // after the silent token's 20 s.
    EXPECT_LT(slowestMs_, VNUSB_TO_FIRST_ANSWER_MS / 4) << "the slowest EstablishContext or ListReaders took " << slowestMs_ << " ms";

    // The stop does not wait for the probe either.
    early.Close();
    during.Close();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    EXPECT_LT(ms, kStopMs) << svc_.Output();
}

// SIGTERM while a Transmit waits on a token that stopped answering: the wait gives up at
// the stop, and the service ends within 2 s with status 0.
TEST_F(ServiceUSB, StopWithATransmitInFlightOnASilentToken)
{
    UmockdevCCID bed;
    auto token = bed.PlugNew(1, 2);
    ASSERT_TRUE(token);
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t ctx = Establish(c);
    std::string reader;
    ASSERT_TRUE(WaitFor([&] {
        uint32_t err = 0;
        reader = ReaderOf(List(c, ctx, &err), token->Serial);
        return !reader.empty();
    })) << svc_.Output();
    uint32_t hCard = ConnectTo(c, ctx, reader);
    ASSERT_NE(0u, hCard) << svc_.Output();
    ASSERT_EQ(0u, Echo(c, hCard));

    int xfrs = token->CountReceived(PC_to_RDR_XfrBlock);
    token->SetFault(SimCCIDToken::FaultSilence, -1);
    std::atomic<int> done{0};
    StoppingThreads inFlight;   // on a failure below, the token goes and the Transmit is answered
    inFlight.OnStop([&] {
        if (!done.load())
            bed.Unplug(1, 2);
    });
    inFlight.Start([&] {
        bool ok = false;
        (void)Echo(c, hCard, nullptr, &ok, 30000);  // answered with an error, or the connection ends
        done = 1;
    });
    ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }, 10000));
    int status = 0;
    long ms = 0;
    bool stopped = svc_.Stop(SIGTERM, 25000, &status, &ms);
    inFlight.Join();
    ASSERT_TRUE(stopped) << svc_.Output();
    EXPECT_EQ(1, done.load());
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    EXPECT_LT(ms, kStopMs) << svc_.Output();
}

// Unplug token A, plug token B at the same place, three times, with the allocator free to
// hand B's objects A's memory (ASan's quarantine off in the service): B never gets a handle
// A had, A's handle answers that the reader is unavailable, and nothing done with it
// reaches B's card.
TEST_F(ServiceUSB, OldCardHandleNeverReachesANewToken)
{
    UmockdevCCID bed;  // before the start: the service inherits the test bed
    const char *was = getenv("ASAN_OPTIONS");
    std::string saved = was ? was : "";
    std::string opts = saved.empty() ? "quarantine_size_mb=0" : saved + ":quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", opts.c_str(), 1);
    bool started = svc_.Start(port_, env_->Path("service.out"));
    if (was)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started) << svc_.Output();

    FPCSCRawClient ca, cb;
    ASSERT_TRUE(ca.Connect((uint16_t)port_));
    ASSERT_TRUE(cb.Connect((uint16_t)port_));
    uint32_t ctxA = Establish(ca), ctxB = Establish(cb);
    std::set<uint32_t> handlesOfA;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto a = std::make_shared<SimCCIDToken>(), b = std::make_shared<SimCCIDToken>();
        a->Serial = "A00" + std::to_string(round);
        b->Serial = "B00" + std::to_string(round);
        ASSERT_TRUE(bed.Plug(a, 1, 2));
        std::string readerA;
        ASSERT_TRUE(WaitFor([&] { return !(readerA = ReaderOf(TimedList(ca, ctxA), a->Serial)).empty(); }))
            << svc_.Output();
        uint32_t hA = ConnectTo(ca, ctxA, readerA);
        ASSERT_NE(0u, hA) << svc_.Output();
        ASSERT_EQ(0u, Echo(ca, hA));
        handlesOfA.insert(hA);

        bed.Unplug(1, 2);
        ASSERT_TRUE(WaitFor([&] { return ReaderOf(TimedList(ca, ctxA), a->Serial).empty(); })) << svc_.Output();
        ASSERT_TRUE(bed.Plug(b, 1, 2));
        std::string readerB;
        ASSERT_TRUE(WaitFor([&] { return !(readerB = ReaderOf(TimedList(cb, ctxB), b->Serial)).empty(); }))
            << svc_.Output();
        uint32_t hB = ConnectTo(cb, ctxB, readerB);
        ASSERT_NE(0u, hB) << svc_.Output();
        EXPECT_EQ(0u, handlesOfA.count(hB)) << "B got handle " << hB << " that an earlier token had";
        ASSERT_TRUE(b->IsPowered());
        int bXfrs = b->CountReceived(PC_to_RDR_XfrBlock);

        // A's handle: the reader is unavailable, for the transmit and the attribute alike
        EXPECT_EQ((uint32_t)VNE_PCSC_READER_UNAVAILABLE, Echo(ca, hA));
        Bytes req;
        FPCSC_BuildReqGetAttrib(req, hA, 0x00090303, 0);
        auto at = ca.Call(FPCSC_SCardGetAttrib, req);
        ASSERT_TRUE(at.ok);
        EXPECT_EQ((uint32_t)VNE_PCSC_READER_UNAVAILABLE, at.InfoErro);
        // and dropping it does not touch B's card
        EXPECT_EQ(0u, Disconnect(ca, hA));
        EXPECT_TRUE(b->IsPowered());
        EXPECT_EQ(bXfrs, b->CountReceived(PC_to_RDR_XfrBlock));
        Bytes resp;
        EXPECT_EQ(0u, Echo(cb, hB, &resp));
        EXPECT_EQ(Bytes({1, 2, 3, 4, 0x90, 0x00}), resp);
        EXPECT_EQ(0u, Disconnect(cb, hB));
        bed.Unplug(1, 2);
        ASSERT_TRUE(WaitFor([&] { return ReaderOf(TimedList(cb, ctxB), b->Serial).empty(); })) << svc_.Output();
        handlesOfA.insert(hB);
    }
    ca.Close();
    cb.Close();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
}

// A token that pcscd's reader driver holds is not listed; once that driver lets it go, the
// next refresh claims it and it is listed and served.
TEST_F(ServiceUSB, TokenHeldByAnotherDriverIsListedOnceLetGo)
{
    UmockdevCCID bed;
    auto token = bed.PlugNew(1, 2, "", true);
    ASSERT_TRUE(token);
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t ctx = Establish(c);
    // several refreshes go by (one every 500 ms): it stays unlisted and untouched
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        uint32_t err = 0;
        EXPECT_EQ("", ReaderOf(List(c, ctx, &err), token->Serial));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(token->Received().empty());

    bed.SetHeldByOther(1, 2, false);
    std::string reader;
    ASSERT_TRUE(WaitFor([&] {
        uint32_t err = 0;
        reader = ReaderOf(List(c, ctx, &err), token->Serial);
        return !reader.empty();
    })) << svc_.Output();
    uint32_t hCard = ConnectTo(c, ctx, reader);
    ASSERT_NE(0u, hCard) << svc_.Output();
    EXPECT_EQ(0u, Echo(c, hCard));
    EXPECT_EQ(0u, Disconnect(c, hCard));
    // stopped while the test bed that answers its requests is still there
    c.Close();
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
}

// Serial numbers of any length reach the reader name and SCARD_ATTR_VENDOR_IFD_SERIAL_NO
// whole (users tell their tokens apart by them).
TEST_F(ServiceUSB, SerialNumbersAreWhole)
{
    UmockdevCCID &bed = Bed();
    const char *serials[] = {"ABCDEF", "1234567890AB", "7"};
    std::vector<std::shared_ptr<SimCCIDToken>> tokens;
    for (int i = 0; i < 3; i++) {
        tokens.push_back(bed.PlugNew(1, 2 + i, serials[i]));
        ASSERT_TRUE(tokens.back());
    }
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t ctx = Establish(c);
    for (const char *serial : serials) {
        SCOPED_TRACE(serial);
        std::string reader;
        ASSERT_TRUE(WaitFor([&] {
            uint32_t err = 0;
            reader = ReaderOf(List(c, ctx, &err), serial);
            return !reader.empty();
        })) << svc_.Output();
        EXPECT_EQ(0u, reader.find(std::string("Token - ") + serial + " (")) << reader;
        uint32_t hCard = ConnectTo(c, ctx, reader);
        ASSERT_NE(0u, hCard) << svc_.Output();
        Bytes req;
        FPCSC_BuildReqGetAttrib(req, hCard, 0x00010103, 0);   // SCARD_ATTR_VENDOR_IFD_SERIAL_NO
        auto a = c.Call(FPCSC_SCardGetAttrib, req);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(0u, a.InfoErro);
        const uint8_t *v = nullptr;
        uint32_t lv = 0;
        ASSERT_EQ(VNE_OK, FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &v, &lv));
        EXPECT_EQ(std::string(serial), std::string((const char *)v, lv));
        EXPECT_EQ(0u, Disconnect(c, hCard));
    }
}

// Three sessions transmit without a pause on one token while 30 others are plugged and
// unplugged: each unplugged token is freed (its descriptors closed) though the busy one is
// never left alone.
TEST_F(ServiceUSB, UnpluggedTokensAreFreedWhileAnotherIsBusy)
{
    UmockdevCCID &bed = Bed();
    auto busy = bed.PlugNew(1, 2, "B0B0");
    ASSERT_TRUE(busy);
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    Session sessions[3];
    for (auto &ss : sessions)
        ASSERT_NO_FATAL_FAILURE(OpenSession(ss));
    std::atomic<int> failures{0};
    std::atomic<long> exchanges{0};
    StoppingThreads senders;   // stopped and joined on every way out
    for (auto &ss : sessions)
        senders.Start([&, sp = &ss] {
            while (!senders.Stopping()) {
                bool ok = false;
                if (Echo(sp->c, sp->hCard, nullptr, &ok) != 0 || !ok)
                    failures++;
                exchanges++;
            }
        });
    FPCSCRawClient watcher;
    ASSERT_TRUE(watcher.Connect((uint16_t)port_));
    uint32_t ctx = TimedEstablish(watcher);
    RecordProperty("establish_beside_the_busy_token_ms", (int)slowestMs_);
    ASSERT_NE(0u, ctx) << svc_.Output();
    auto countTokens = [&](const std::string &Prefix) {
        uint32_t err = 0;
        int n = 0;
        for (auto &r : List(watcher, ctx, &err))
            n += r.rfind("Token - " + Prefix, 0) == 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return exchanges.load() > 30; })) << svc_.Output();
    const int start = OpenDescriptors();
    ASSERT_GT(start, 0);
    int peak = start;   // with ten tokens listed: each holds descriptors of its own
    // three rounds of ten tokens, plugged at once and unplugged at once
    for (int round = 0; round < 3; round++) {
        std::vector<std::shared_ptr<SimCCIDToken>> more;
        for (int i = 0; i < 10; i++) {
            more.push_back(bed.PlugNew(1, 3 + 10 * round + i, "T" + std::to_string(round) + std::to_string(i)));
            ASSERT_TRUE(more.back());
        }
        auto plugged = std::chrono::steady_clock::now();
        // each look is a ListReaders the service answers beside the busy token
        int listed = 0;
        ASSERT_TRUE(WaitFor([&] { return (listed = countTokens("T" + std::to_string(round))) == 10; }, 20000, 50))
            << listed << " of 10 listed in round " << round << "\n" << svc_.Output();
        RecordProperty("listed_after_ms_round_" + std::to_string(round),
                       (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  plugged).count());
        peak = std::max(peak, OpenDescriptors());
        for (int i = 0; i < 10; i++)
            bed.Unplug(1, 3 + 10 * round + i);
        ASSERT_TRUE(WaitFor([&] { return countTokens("T") == 0; }, 20000, 50)) << svc_.Output();
    }
    // freed within a refresh or two (3 s on a quiet machine), while the senders go on
    auto unplugged = std::chrono::steady_clock::now();
    int now = -1;
    bool freed = WaitFor([&] { return (now = OpenDescriptors()) >= 0 && now <= start + 5; }, 20000);
    long freedMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               unplugged).count();
    RecordProperty("freed_after_ms", (int)freedMs);
    long during = exchanges.load();
    senders.StopAndJoin();
    RecordProperty("usb_requests", bed.RequestCount());
    RecordProperty("exchanges", (int)exchanges.load());
    RecordProperty("descriptors_start", start);
    RecordProperty("descriptors_with_ten_tokens", peak);
    EXPECT_GT(peak, start + 5) << "the tokens' descriptors are not seen: the check below would prove nothing";
    EXPECT_TRUE(freed) << "descriptors " << now << " against " << start << " at the start";
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(during, 30L);
}

// GetStatusChange on a token waits as on pcsc-lite's readers: an unchanging token runs the
// wait out (not before dwTimeout) and answers 0 with the record as it stands; a token unplugged during an
// unlimited wait ends it with the record marked changed and unknown.
TEST_F(ServiceUSB, StatusChangeWaitsOnAToken)
{
    UmockdevCCID &bed = Bed();
    auto token = std::make_shared<SimCCIDToken>();
    FPCSCRawClient c;
    uint32_t ctx = 0;
    std::string reader = StartWithToken(token, c, &ctx);
    ASSERT_FALSE(reader.empty()) << svc_.Output();
    std::vector<FPCSC_ReaderState32> st(1);
    ASSERT_EQ(0u, StatusChange(c, ctx, 0, {reader}, &st));   // not known yet: told at once
    EXPECT_NE(0u, st[0].dwEventState & 0x0002u);             // SCARD_STATE_CHANGED
    EXPECT_NE(0u, st[0].dwEventState & 0x0020u);             // SCARD_STATE_PRESENT
    st[0].dwCurrentState = st[0].dwEventState & ~0x0002u;

    auto t0 = std::chrono::steady_clock::now();
    // a wait that runs out answers 0 with the record: the token's state, not changed
    EXPECT_EQ(0u, StatusChange(c, ctx, 3000, {reader}, &st)) << svc_.Output();
    EXPECT_EQ(st[0].dwCurrentState & 0xFFFFu, st[0].dwEventState & 0xFFFFu);
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_GE(ms, 3000) << "answered before the wait ran out";
    EXPECT_LT(ms, 20000);

    // the service has taken the wait up before the token goes
    ASSERT_TRUE(StatusChangeTakenUp(c, ctx, 0xFFFFFFFFu, {reader}, &st)) << svc_.Output();
    auto waiter = std::async(std::launch::async, [&] { return StatusChangeAnswer(c, &st, 60000); });
    // it does not answer while nothing changes
    EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(500)))
        << "an unlimited wait on an unchanging token answered";
    bed.Unplug(1, 2);
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30))) << svc_.Output();
    EXPECT_EQ(0u, waiter.get());
    EXPECT_NE(0u, st[0].dwEventState & 0x0002u);   // SCARD_STATE_CHANGED
    EXPECT_NE(0u, st[0].dwEventState & 0x0004u);   // SCARD_STATE_UNKNOWN

    // The gone token's old name can never change again (plugged again, a token gets a new
    // name): an unlimited wait on it alone, its state known, is answered at once, as pcsc-lite
    // answers a name it does not list: the word for SCARD_E_UNKNOWN_READER (4), no records.
    st[0].dwCurrentState = st[0].dwEventState & ~0x0002u;
    t0 = std::chrono::steady_clock::now();
    auto gone = std::async(std::launch::async, [&] { return StatusChange(c, ctx, 0xFFFFFFFFu, {reader}, &st, 60000); });
    bool answered = gone.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!answered)
        c.Close();   // lets the waiter go
    ASSERT_TRUE(answered) << "a wait on a gone token's reader was not answered within 2 s";
    EXPECT_EQ(4u, gone.get());
}

// SIGTERM while a client waits without a limit for a change of a token: the stop ends the
// wait, and the service ends within 2 s with status 0.
TEST_F(ServiceUSB, StopEndsAStatusChangeWaitOnAToken)
{
    auto token = std::make_shared<SimCCIDToken>();
    FPCSCRawClient c;
    uint32_t ctx = 0;
    std::string reader = StartWithToken(token, c, &ctx);
    ASSERT_FALSE(reader.empty()) << svc_.Output();
    std::vector<FPCSC_ReaderState32> st(1);
    ASSERT_EQ(0u, StatusChange(c, ctx, 0, {reader}, &st));
    st[0].dwCurrentState = st[0].dwEventState & ~0x0002u;
    auto waiter = std::async(std::launch::async, [&] {
        std::vector<uint8_t> req;
        const char *names[1] = {reader.c_str()};
        FPCSC_BuildReqGetStatusChange(req, ctx, 0xFFFFFFFFu, st.data(), names, 1);
        return c.Call(FPCSC_SCardGetStatusChange, req, 30000);   // an answer or the connection's end
    });
    EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(500)));
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30)));
    auto a = waiter.get();
    if (a.ok)
        EXPECT_EQ(0u, a.InfoErro);   // the records as they stand
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    EXPECT_LT(ms, kStopMs) << svc_.Output();
}

// A session that waits on a token and on pcsc-lite's reader at once: a change on either side
// ends the wait.
TEST_F(ServiceUSB, StatusChangeOverTokenAndPcscLiteReaders)
{
    if (!PcscFixture::E2EEnabled())
        GTEST_SKIP() << "needs the PC/SC fixture (VARNO_E2E=1)";
    UmockdevCCID &bed = Bed();
    auto token = std::make_shared<SimCCIDToken>();
    FPCSCRawClient c;
    uint32_t ctx = 0;
    std::string tokenReader = StartWithToken(token, c, &ctx);
    ASSERT_FALSE(tokenReader.empty()) << svc_.Output();
    uint32_t err = 0;
    std::string pcscReader;
    for (auto &n : List(c, ctx, &err))
        if (n.rfind(PcscFixture::ReaderName(1) + " ", 0) == 0)
            pcscReader = n;
    ASSERT_FALSE(pcscReader.empty());
    std::vector<std::string> readers = {pcscReader, tokenReader};
    std::vector<FPCSC_ReaderState32> st(2);
    auto known = [&] {
        ASSERT_EQ(0u, StatusChange(c, ctx, 0, readers, &st));
        for (auto &r : st)
            r.dwCurrentState = r.dwEventState & ~0x0002u;
    };
    // pcsc-lite's reader: its card goes in when it is out, and out when it is in
    auto toggle = [&] { return st[0].dwCurrentState & 0x0020u ? PcscFixture::ViccOff(1) : PcscFixture::ViccOn(1); };
    const struct {
        const char *what;
        std::function<bool()> act;
        size_t changed;   // the record that must come back changed
    } cases[] = {
        {"pcsc-lite's reader", toggle, 0},
        {"pcsc-lite's reader again", toggle, 0},
        {"token unplugged", [&] { bed.Unplug(1, 2); return true; }, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        known();
        EXPECT_EQ(0u, StatusChange(c, ctx, 300, readers, &st));   // ran out: 0, nothing changed
        for (auto &r : st)
            EXPECT_EQ(0u, r.dwEventState & 0x0002u);
        auto waiter = std::async(std::launch::async, [&] { return StatusChange(c, ctx, 0xFFFFFFFFu, readers, &st, 60000); });
        ASSERT_TRUE(k.act());
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30))) << svc_.Output();
        EXPECT_EQ(0u, waiter.get());
        EXPECT_NE(0u, st[k.changed].dwEventState & 0x0002u);
    }
}

// Many clients waiting over pcsc-lite's reader and a token's reader: the service's threads
// stay at one a session plus a fixed few (the waits sleep as listeners of the token list and
// of one watcher of pcsc-lite for the whole service), none is answered before a change, and a
// card going in or out ends every wait. Then clients in a mix of waits (token only,
// pcsc-lite only, both) and SIGTERM: the service ends with 0 promptly and gives up on no
// session.
TEST_F(ServiceUSB, ManyWaitsOverTokenAndPcscLiteReadersCostNoThreadAndEndAtTheStop)
{
    if (!PcscFixture::E2EEnabled())
        GTEST_SKIP() << "needs the PC/SC fixture (VARNO_E2E=1)";
    // the log on: a session given up on at the stop is said there
    ASSERT_TRUE(env_->WriteFile("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/Log/values.reg",
                                "\"LOG_Enabled_Service\"=dword:00000001\n"));
    auto token = std::make_shared<SimCCIDToken>();
    FPCSCRawClient first;
    uint32_t firstCtx = 0;
    std::string tokenReader = StartWithToken(token, first, &firstCtx);
    ASSERT_FALSE(tokenReader.empty()) << svc_.Output();
    auto threads = [&] {
        int n = 0;
        DIR *d = opendir(("/proc/" + std::to_string(svc_.Pid()) + "/task").c_str());
        if (!d)
            return -1;
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    };
    struct Waiter {
        FPCSCRawClient c;
        uint32_t ctx = 0;
        std::vector<std::string> readers;
        std::vector<FPCSC_ReaderState32> st;
        std::future<uint32_t> answer;
    };
    // Opens a session that knows the readers of kind (0 both, 1 token, 2 pcsc-lite) and
    // their states; false when pcscd or the service turned it away (the fixture's pcscd
    // serves the whole suite's clients at once: it turns none of these away).
    auto open = [&](Waiter &w, int kind) {
        if (!w.c.Connect((uint16_t)port_))
            return false;
        w.ctx = Establish(w.c);
        uint32_t err = 0;
        std::string pcscReader, ownToken;   // the names as this session presents them
        for (auto &n : List(w.c, w.ctx, &err)) {
            if (n.rfind(PcscFixture::ReaderName(1) + " ", 0) == 0)
                pcscReader = n;
            if (IsToken(n))
                ownToken = n;
        }
        if (kind != 2) {
            if (ownToken.empty())
                return false;
            w.readers.push_back(ownToken);
        }
        if (kind != 1) {
            if (pcscReader.empty())
                return false;
            w.readers.push_back(pcscReader);
        }
        if (StatusChange(w.c, w.ctx, 0, w.readers, &w.st) != 0)
            return false;
        for (auto &r : w.st)
            r.dwCurrentState = r.dwEventState & ~0x0002u;
        return true;
    };
    auto start = [&](Waiter &w) {
        w.answer = std::async(std::launch::async, [&w, this] {
            std::vector<const char *> names;
            for (auto &r : w.readers)
                names.push_back(r.c_str());
            Bytes req;
            FPCSC_BuildReqGetStatusChange(req, w.ctx, 0xFFFFFFFFu, w.st.data(), names.data(), (uint32_t)names.size());
            auto a = w.c.Call(FPCSC_SCardGetStatusChange, req, 120000);
            return a.ok ? a.InfoErro : 0xFFFFFFFFu;
        });
    };

    const int kMixed = 60;
    std::vector<std::unique_ptr<Waiter>> mixed;
    for (int i = 0; i < kMixed; i++) {
        mixed.emplace_back(new Waiter);
        ASSERT_TRUE(open(*mixed.back(), 0)) << "session " << i << " " << svc_.Output();
    }
    int idle = threads();
    for (auto &w : mixed)
        start(*w);
    // none answers while nothing changes; by then every wait has begun on any machine but a
    // very busy one, where it would only count fewer threads
    for (auto &w : mixed)
        EXPECT_NE(std::future_status::ready, w->answer.wait_for(std::chrono::milliseconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int waiting = threads();
    for (auto &w : mixed)
        EXPECT_NE(std::future_status::ready, w->answer.wait_for(std::chrono::milliseconds(0))) << "answered early";
    std::printf("threads with %d sessions idle: %d, waiting over pcsc-lite and a token: %d\n", kMixed, idle, waiting);
    EXPECT_LE(waiting, idle + 4) << "waits took threads of their own";
    // the card goes in or out: every wait ends with 0
    bool present = (mixed[0]->st[1].dwCurrentState & 0x0020u) != 0;
    ASSERT_TRUE(present ? PcscFixture::ViccOff(1) : PcscFixture::ViccOn(1));
    for (auto &w : mixed) {
        ASSERT_EQ(std::future_status::ready, w->answer.wait_for(std::chrono::seconds(30))) << svc_.Output();
        EXPECT_EQ(0u, w->answer.get());
    }

    // The stop under 200 waiting clients in a mix of waits.
    mixed.clear();
    const int kStop = 200;
    std::vector<std::unique_ptr<Waiter>> all;
    int opened = 0;
    for (int i = 0; i < kStop; i++) {
        all.emplace_back(new Waiter);
        if (!open(*all.back(), i % 3)) {
            all.pop_back();
            break;
        }
        start(*all.back());
        opened++;
    }
    ASSERT_EQ(kStop, opened) << "session " << opened << " was turned away\n" << svc_.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto &w : all) {
        bool early = w->answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        EXPECT_FALSE(early) << "a wait on " << w->readers.size() << " readers (" << w->readers[0] << ") answered "
                            << (early ? w->answer.get() : 0u) << " before any change";
    }
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    std::printf("stop with %d waiting clients: %ld ms\n", opened, ms);
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    // a generous bound only (a sanitizer build on a busy machine); the stop's time is
    // measured by bench/stop_umockdev_bench
    EXPECT_LT(ms, 15000) << svc_.Output();
    const std::string logFile = env_->ReadFile("var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log");
    EXPECT_FALSE(logFile.empty()) << "the service's log was not written";
    std::string log = svc_.Output() + logFile;
    EXPECT_EQ(std::string::npos, log.find("abandonadas")) << log;
    for (auto &w : all)
        ASSERT_EQ(std::future_status::ready, w->answer.wait_for(std::chrono::seconds(30)));
}

// Three tokens of one batch plugged one after another in the order that would give their
// names one reference on the wire (the byte sum of "Token - TOK02 (0001)", "Token - TOK01
// (0002)" and "Token - TOK00 (0003)"): the names' references differ, and a wait on each
// reader ends with the record changed and unknown when that token, and no other, is
// unplugged.
TEST_F(ServiceUSB, TokensOfOneBatchEachEndTheirOwnWait)
{
    UmockdevCCID &bed = Bed();
    const char *serials[3] = {"TOK02", "TOK01", "TOK00"};
    std::shared_ptr<SimCCIDToken> tokens[3];
    for (int i = 0; i < 3; i++) {
        tokens[i] = std::make_shared<SimCCIDToken>();
        tokens[i]->Serial = serials[i];
    }
    ASSERT_TRUE(bed.Plug(tokens[0], 1, 2));
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    FPCSCRawClient c;
    ASSERT_TRUE(c.Connect((uint16_t)port_));
    uint32_t ctx = Establish(c);
    std::string readers[3];
    for (int i = 0; i < 3; i++) {
        if (i > 0)
            ASSERT_TRUE(bed.Plug(tokens[i], 1, 2 + i));
        ASSERT_TRUE(WaitFor([&] {
            uint32_t err = 0;
            readers[i] = ReaderOf(List(c, ctx, &err), serials[i]);
            return !readers[i].empty();
        }, 20000)) << svc_.Output();
    }
    std::set<uint32_t> refs;
    for (auto &r : readers)
        EXPECT_TRUE(refs.insert(FPCSC_ReaderReference(r.c_str())).second) << r << " shares its reference";
    // the middle one first, then the others
    for (int k : {1, 2, 0}) {
        SCOPED_TRACE(readers[k]);
        std::vector<FPCSC_ReaderState32> st(1);
        ASSERT_EQ(0u, StatusChange(c, ctx, 0, {readers[k]}, &st));
        st[0].dwCurrentState = st[0].dwEventState & ~0x0002u;
        // the service has taken the wait up before the token goes
        ASSERT_TRUE(StatusChangeTakenUp(c, ctx, 0xFFFFFFFFu, {readers[k]}, &st)) << svc_.Output();
        auto waiter = std::async(std::launch::async, [&] { return StatusChangeAnswer(c, &st, 60000); });
        EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(300)));
        bed.Unplug(1, 2 + k);
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30))) << svc_.Output();
        EXPECT_EQ(0u, waiter.get());
        EXPECT_NE(0u, st[0].dwEventState & 0x0002u);   // SCARD_STATE_CHANGED
        EXPECT_NE(0u, st[0].dwEventState & 0x0004u);   // SCARD_STATE_UNKNOWN
    }
}

// A token pulled while a Transmit waits for its answer: the Transmit answers that the reader
// is unavailable or the card removed, a Connect to its reader that the reader is unavailable,
// never the internal error.
TEST_F(ServiceUSB, TokenPulledDuringATransmit)
{
    auto token = std::make_shared<SimCCIDToken>();
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(token));
    Session s;
    OpenSession(s);
    std::string reader = WaitTokenReader(s.c, s.ctx);
    int xfrs = token->CountReceived(PC_to_RDR_XfrBlock);
    token->SetFault(SimCCIDToken::FaultLateAnswer, 1, 15000);
    auto inFlight = std::async(std::launch::async, [&] {
        bool ok = false;
        uint32_t r = Echo(s.c, s.hCard, nullptr, &ok, 60000);
        EXPECT_TRUE(ok);
        return r;
    });
    ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }, 10000));
    Bed().Unplug(1, 2);
    ASSERT_EQ(std::future_status::ready, inFlight.wait_for(std::chrono::seconds(30))) << svc_.Output();
    uint32_t err = inFlight.get();
    EXPECT_TRUE(err == (uint32_t)VNE_PCSC_READER_UNAVAILABLE || err == (uint32_t)VNE_PCSC_REMOVED_CARD)
        << std::hex << err;
    uint32_t connectErr = 0;
    EXPECT_EQ(0u, ConnectTo(s.c, s.ctx, reader, &connectErr));
    EXPECT_EQ((uint32_t)VNE_PCSC_READER_UNAVAILABLE, connectErr);
    EXPECT_EQ((uint32_t)VNE_PCSC_READER_UNAVAILABLE, Echo(s.c, s.hCard));
}

}  // namespace

namespace {

// A token unplugged while a Transmit waits for an answer that never comes: the service
// knows the token is gone and answers the Transmit within 2 s that the reader is
// unavailable, whether the device ends the transfer it had in flight or never gives it
// back; a session on another token is served all the while.
TEST_F(ServiceUSB, UnplugDuringATransmitThatIsNeverAnsweredEndsIt)
{
    const struct {
        const char *what;
        bool keepsTransfers;
    } cases[] = {
        {"the device ends its transfers", false},
        {"the device never gives its transfers back", true},
    };
    auto other = std::make_shared<SimCCIDToken>();
    other->Serial = "0B0B";
    ASSERT_TRUE(Bed().Plug(other, 1, 20));
    ASSERT_TRUE(svc_.Start(port_, env_->Path("service.out"))) << svc_.Output();
    FPCSCRawClient bystander;
    ASSERT_TRUE(bystander.Connect((uint16_t)port_));
    uint32_t bystanderCtx = Establish(bystander);
    std::string otherReader;
    ASSERT_TRUE(WaitFor([&] {
        uint32_t err = 0;
        otherReader = ReaderOf(List(bystander, bystanderCtx, &err), other->Serial);
        return !otherReader.empty();
    }, 20000)) << svc_.Output();
    uint32_t otherCard = ConnectTo(bystander, bystanderCtx, otherReader);
    ASSERT_NE(0u, otherCard) << svc_.Output();

    int address = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto token = std::make_shared<SimCCIDToken>();
        token->Serial = "0A0" + std::to_string(address);
        ASSERT_TRUE(Bed().Plug(token, 1, address));
        FPCSCRawClient client;
        ASSERT_TRUE(client.Connect((uint16_t)port_));
        uint32_t ctx = Establish(client);
        std::string reader;
        ASSERT_TRUE(WaitFor([&] {
            uint32_t err = 0;
            reader = ReaderOf(List(client, ctx, &err), token->Serial);
            return !reader.empty();
        }, 20000)) << svc_.Output();
        uint32_t hCard = ConnectTo(client, ctx, reader);
        ASSERT_NE(0u, hCard) << svc_.Output();
        ASSERT_EQ(0u, Echo(client, hCard));

        token->SetFault(SimCCIDToken::FaultSilence, -1);
        int xfrs = token->CountReceived(PC_to_RDR_XfrBlock);
        auto inFlight = std::async(std::launch::async, [&] {
            bool ok = false;
            uint32_t r = Echo(client, hCard, nullptr, &ok, 60000);
            EXPECT_TRUE(ok);
            return r;
        });
        ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }, 10000));
        auto unplugged = std::chrono::steady_clock::now();
        Bed().Unplug(1, address, c.keepsTransfers);
        Bytes resp;
        EXPECT_EQ(0u, Echo(bystander, otherCard, &resp));
        EXPECT_EQ(Bytes({1, 2, 3, 4, 0x90, 0x00}), resp);
        ASSERT_EQ(std::future_status::ready, inFlight.wait_for(std::chrono::seconds(30))) << svc_.Output();
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            unplugged)
                      .count();
        uint32_t err = inFlight.get();
        EXPECT_TRUE(err == (uint32_t)VNE_PCSC_READER_UNAVAILABLE || err == (uint32_t)VNE_PCSC_REMOVED_CARD)
            << std::hex << err;
        EXPECT_LT(ms, kAtOnceMs) << "the Transmit was answered " << ms << " ms after the unplug";
        EXPECT_EQ((uint32_t)VNE_PCSC_READER_UNAVAILABLE, Echo(client, hCard));
        EXPECT_EQ(0u, Echo(bystander, otherCard));
        address++;
    }
    int status = 0;
    long ms = 0;
    ASSERT_TRUE(svc_.Stop(SIGTERM, 20000, &status, &ms)) << svc_.Output();
    EXPECT_TRUE(WIFEXITED(status)) << svc_.Output();
    EXPECT_EQ(0, WEXITSTATUS(status)) << svc_.Output();
    EXPECT_LT(ms, kStopMs) << svc_.Output();
}

}  // namespace
