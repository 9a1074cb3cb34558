// Readers used from another machine, configured as the README shows: service A lends this
// machine's readers (pcscd with the virtual reader); service B's CCID_PCSC names the remote
// back-end with A's address and port, so B's clients see and use A's readers. Both are the
// real program, each with its own store.
#include "PcscFixture.h"
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"
#include "VpcdCard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"

namespace {

const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";

using ServiceProcess::Quoted;

using ServiceProcess::ServerJSON;

TEST(QuonelCCIDRemote, ServiceWhoseCCIDPCSCNamesAnotherServiceLendsItsReaders)
{
    VARNO_REQUIRE_E2E();
    VarnoTestEnv env;
    PcscFixture::Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(1, false)) << "slot 1 must be empty before the test";
    VpcdCard card;
    ASSERT_TRUE(pc.InsertCard(card, 1));

    ServiceProcess::ReservedPort portA, portB;
    ASSERT_GT(portA.Port(), 0);
    ASSERT_GT(portB.Port(), 0);
    // A: the default back-end (pcsc-lite)
    ASSERT_TRUE(env.WriteFile("a/" + std::string(kGroupFile),
                              "\"CCID_PCSC\"=" +
                                  Quoted("{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}") +
                                  "\n\"CCID_Server\"=" + Quoted(ServerJSON(portA.Port())) + "\n"));
    // B: A's readers through the remote back-end, a TCP client (TypeConexao 1)
    ASSERT_TRUE(env.WriteFile("b/" + std::string(kGroupFile),
                              "\"CCID_PCSC\"=" +
                                  Quoted("{\"VarnoComunica\":[{\"Name\":\"Readers of A\",\"HostName\":\"127.0.0.1\","
                                         "\"PortNumber\":" +
                                         std::to_string(portA.Port()) + ",\"TypeConexao\":1}]}") +
                                  "\n\"CCID_Server\"=" + Quoted(ServerJSON(portB.Port())) + "\n"));
    ServiceProcess::Service a, b;
    setenv("VARNO_ROOT", env.Path("a").c_str(), 1);
    bool startedA = a.Start(portA.Port(), env.Path("a.out"));
    setenv("VARNO_ROOT", env.Path("b").c_str(), 1);
    bool startedB = startedA && b.Start(portB.Port(), env.Path("b.out"));
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    ASSERT_TRUE(startedA) << a.Output();
    ASSERT_TRUE(startedB) << b.Output();
    EXPECT_TRUE(b.WaitOutput("QuonelCCID: back-ends of CCID_PCSC: VarnoComunica \"Readers of A\" (127.0.0.1 port " +
                                 std::to_string(portA.Port()) + ")\n",
                             10000))
        << b.Output();

    // a client of B (its PCSC setting names B's port)
    TVarnoAPP_Start(1);
    ASSERT_NE(nullptr, VNCONFIG);
    ASSERT_TRUE(ServiceProcess::SeedPort(portB.Port()));
    {
        TVarnoPCSC client;
        uint32_t ctx = 0;
        ASSERT_EQ(0u, client.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx));
        char *list = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        ASSERT_EQ(0u, client.SCardListReaders(ctx, nullptr, (char *)&list, &len));
        ASSERT_NE(nullptr, list);
        std::string reader, prefix = PcscFixture::ReaderName(1) + " ";
        for (uint32_t i = 0; i < len && list[i];) {
            std::string n(list + i);
            if (n.compare(0, prefix.size(), prefix) == 0)
                reader = n;
            i += (uint32_t)n.size() + 1;
        }
        EXPECT_EQ(0u, client.SCardFreeMemory(ctx, list));
        ASSERT_FALSE(reader.empty());
        // the name carries a suffix for each hop: A's back-end, B's remote back-end, the client's
        std::istringstream suffixes(reader.substr(prefix.size()));
        std::vector<std::string> hops;
        for (std::string h; suffixes >> h;)
            hops.push_back(h);
        EXPECT_EQ(3u, hops.size()) << reader;

        uint32_t h = 0, proto = 0;
        ASSERT_EQ(0u, client.SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto));
        const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        uint8_t buf[258];
        uint32_t n = sizeof buf;
        SCARD_IO_REQUEST_32BITS sendPci = {proto, 8}, recvPci = {proto, 8};
        ASSERT_EQ(0u, client.SCardTransmit(h, &sendPci, select, sizeof select, &recvPci, buf, &n));
        EXPECT_EQ((std::vector<uint8_t>{0x90, 0x00}), std::vector<uint8_t>(buf, buf + n));
        EXPECT_EQ(1u, card.ApduCount());
        EXPECT_EQ(0u, client.SCardDisconnect(h, SCARD_LEAVE_CARD));
        EXPECT_EQ(0u, client.SCardReleaseContext(ctx));
    }
    TVarnoAPP_Destroy();

    for (ServiceProcess::Service *s : {&b, &a}) {
        int status = 0;
        long ms = 0;
        ASSERT_TRUE(s->Stop(SIGTERM, 10000, &status, &ms));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s->Output();
        EXPECT_NE(std::string::npos, s->Output().find("QuonelCCID: stopped\n")) << s->Output();
    }
    card.Stop();
    pc.WaitCard(1, false);
}

}  // namespace
