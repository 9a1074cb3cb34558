// The test card emulator plugged into slot 1 through pcscd, driven by pcsc-lite directly.
#include "PcscFixture.h"
#include "VpcdCard.h"

#include <gtest/gtest.h>

#include <cstring>

using PcscFixture::Direct;

TEST(VpcdCard, AnswersThroughPcscdAndLeavesOnStop)
{
    VARNO_REQUIRE_E2E();
    Direct pc;
    ASSERT_TRUE(pc.Loaded());
    ASSERT_TRUE(pc.WaitCard(1, false)) << "slot 1 must be empty before the test";

    VpcdCard card;
    ASSERT_TRUE(pc.InsertCard(card, 1));

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Establish(&ctx));
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Connect(ctx, PcscFixture::ReaderName(1), &h, &proto));
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), proto);

    std::vector<uint8_t> resp;
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Transmit(h, proto, {0x00, 0xA4, 0x04, 0x00, 0x00}, &resp));
    EXPECT_EQ((std::vector<uint8_t>{0x90, 0x00}), resp);

    // echo of a short APDU with 200 data bytes
    std::vector<uint8_t> apdu = {0x80, 0xEE, 0x00, 0x00, 200};
    for (int i = 0; i < 200; i++)
        apdu.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(SCARD_S_SUCCESS, pc.Transmit(h, proto, apdu, &resp));
    ASSERT_EQ(202u, resp.size());
    EXPECT_EQ(0, memcmp(resp.data(), apdu.data() + 5, 200));
    EXPECT_GE(card.ApduCount(), 2u);

    EXPECT_EQ(SCARD_S_SUCCESS, pc.Disconnect(h));
    EXPECT_EQ(SCARD_S_SUCCESS, pc.Release(ctx));

    card.Stop();
    card.Stop();
    EXPECT_FALSE(card.IsRunning());
    EXPECT_TRUE(pc.WaitCard(1, false));
}

TEST(VpcdCard, DefaultAnswers)
{
    using B = VpcdCard::Bytes;
    EXPECT_EQ((B{0x90, 0x00}), VpcdCard::DefaultAnswer({0x00, 0xA4, 0x04, 0x00}));
    B ch = VpcdCard::DefaultAnswer({0x00, 0x84, 0x00, 0x00, 0x00});
    EXPECT_EQ(258u, ch.size());
    EXPECT_EQ((B{0x67, 0x00}), VpcdCard::DefaultAnswer({0x80, 0xEE, 0x00, 0x00, 0x05, 0x01}));
    EXPECT_EQ((B{0x6D, 0x00}), VpcdCard::DefaultAnswer({0x00, 0xB0, 0x00, 0x00}));
}
