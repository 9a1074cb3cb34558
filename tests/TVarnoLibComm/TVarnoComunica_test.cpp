#include <gtest/gtest.h>

#include <vector>

#include "TVarnoComunica.h"
#include "TVarnoSerial_Linux.h"

namespace {
std::vector<uint32_t> states;
void OnState(TVarnoComunica *c)
{
    states.push_back(c->State);
}
}  // namespace

TEST(TVarnoComunicaSerial, SerialTypesBuildAnUnopenedPort)
{
    for (uint32_t type : {5u, 6u}) {
        SCOPED_TRACE(type);
        TVarnoComunica c;
        c.OnChangeState = OnState;
        states.clear();
        ASSERT_EQ(0, c.Config(type, 0, nullptr, nullptr));
        ASSERT_NE(nullptr, c.VarnoSerial);
        EXPECT_EQ(0, c.VarnoSerial->IsOpened());
        EXPECT_EQ(nullptr, c.VarnoConexClient);
        EXPECT_EQ(nullptr, c.VarnoConexServer);
        ASSERT_EQ(0, c.Connect());
        EXPECT_EQ(VNCOMUNICA_STATE_CONNECTED, c.State);
        EXPECT_EQ(0, c.VarnoSerial->IsOpened());
        EXPECT_EQ(0, c.Disconnect());
        EXPECT_EQ(nullptr, c.VarnoSerial);
        EXPECT_EQ(0u, c.IsConfigured);
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 0}), states);
    }
    // configured but never connected: the object is freed by Disconnect (147) or at the end
    TVarnoComunica c;
    ASSERT_EQ(0, c.Config(5, 0, nullptr, nullptr));
    EXPECT_EQ(VNE_NO_CONNECTION, c.Disconnect());
    EXPECT_EQ(nullptr, c.VarnoSerial);
    TVarnoComunica d;
    ASSERT_EQ(0, d.Config(6, 0, nullptr, nullptr));
}
