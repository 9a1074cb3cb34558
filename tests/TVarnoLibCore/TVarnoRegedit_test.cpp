#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TVarnoRegedit.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

namespace {

class RegeditTest : public ::testing::TestWithParam<int> {
protected:
    VarnoTestEnv env;
    TVarnoRegedit reg;

    void SetUp() override
    {
        TVarnoRegistry::SetRootFolder(nullptr);
        VNRP.myAPP_ProductName = "Quonel";
        VNRP.myAPP_ModuleRegName = "Quonel";
        ASSERT_EQ(1, reg.Configure(GetParam(), nullptr, "Quonel", "Quonel", 1));
    }

    std::string WorkFolder() { return env.Path("var/lib/Varno/Quonel"); }
    std::string KeyFolder() { return env.Path("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel"); }

    std::string ReadText(const char *name, int32_t group)
    {
        uint32_t size = 0;
        if (!reg.QueryValue(name, group, VNREG_SZ, nullptr, &size))
            return "<missing>";
        std::string buf(size, '\0');
        if (!reg.QueryValue(name, group, VNREG_SZ, &buf[0], &size))
            return "<unreadable>";
        return buf.substr(0, strnlen(buf.c_str(), buf.size()));
    }
};

}  // namespace

TEST_P(RegeditTest, NumbersAndTextsRoundTrip)
{
    ASSERT_EQ(1, reg.SetGrupoName(1, "Log", VNREGEDIT_VIEW32));
    int32_t tz = -3;
    int64_t big = (int64_t)1 << 40;
    uint64_t level = 0xFFFFFFFFF000001Full;
    const char json[] = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";
    EXPECT_EQ(1, reg.SetValue("RTC_TimeZone_Hour", -1, VNREG_DWORD, &tz, 4));
    EXPECT_EQ(1, reg.SetValue("Big", 1, VNREG_QWORD, &big, 8));
    EXPECT_EQ(1, reg.SetValue("EXC_ReportLevel", 1, VNREG_QWORD, &level, 8));
    EXPECT_EQ(1, reg.SetValue("CCID_PCSC", 1, VNREG_SZ, json, sizeof(json)));

    int32_t n = 0;
    uint32_t size = 4;
    ASSERT_EQ(1, reg.QueryValue("RTC_TimeZone_Hour", -1, VNREG_DWORD, &n, &size));
    EXPECT_EQ(-3, n);
    int64_t q = 0;
    size = 8;
    ASSERT_EQ(1, reg.QueryValue("Big", 1, VNREG_QWORD, &q, &size));
    EXPECT_EQ(big, q);
    uint64_t l = 0;
    size = 8;
    ASSERT_EQ(1, reg.QueryValue("EXC_ReportLevel", 1, VNREG_QWORD, &l, &size));
    EXPECT_EQ(level, l);
    EXPECT_EQ(json, ReadText("CCID_PCSC", 1));
    EXPECT_EQ(0, reg.QueryValue("Missing", 1, VNREG_SZ, nullptr, &size));
}

TEST_P(RegeditTest, UnnamedGroupFallsBackToGeneral)
{
    const char v[] = "x";
    ASSERT_EQ(1, reg.SetValue("Eight", 8, VNREG_SZ, v, sizeof(v)));
    EXPECT_EQ("x", ReadText("Eight", -1));
    if (GetParam() == VNREGEDIT_FILE)
        EXPECT_NE(std::string::npos, env.ReadFile(WorkFolder() + "/Quonel.conf").find("[GERAL]\nEight=x\n"));
    else
        EXPECT_NE(std::string::npos, env.ReadFile(KeyFolder() + "/values.reg").find("\"Eight\"=\"x\""));
}

TEST_P(RegeditTest, GroupKeepsItsFirstNameAndPercentIsLiteral)
{
    ASSERT_EQ(1, reg.SetGrupoName(2, "Except", VNREGEDIT_VIEW32));
    ASSERT_EQ(1, reg.SetGrupoName(2, "Other", VNREGEDIT_VIEW32));
    EXPECT_STREQ("Except", reg.GetGrupo(2, 0)->DescGrupo.GetTextSafe());
    ASSERT_EQ(1, reg.SetGrupoName(16, "100%s%d", VNREGEDIT_VIEW32));
    int32_t one = 1;
    ASSERT_EQ(1, reg.SetValue("P", 16, VNREG_DWORD, &one, 4));
    if (GetParam() == VNREGEDIT_FILE)
        EXPECT_NE(std::string::npos, env.ReadFile(WorkFolder() + "/Quonel.conf").find("[100%s%d]\nP=1\n"));
    else
        EXPECT_TRUE(env.Exists(KeyFolder() + "/100%25s%25d/values.reg"));
    EXPECT_EQ(nullptr, reg.GetGrupo(99, 0));
    EXPECT_EQ(-1, reg.GetGrupo(99, 1)->Grupo);
}

TEST_P(RegeditTest, LayoutOnDisk)
{
    ASSERT_EQ(1, reg.SetGrupoName(1, "Log", VNREGEDIT_VIEW32));
    int32_t v = 261;
    ASSERT_EQ(1, reg.SetValue("LOG_HeadInfo", 1, VNREG_DWORD, &v, 4));
    if (GetParam() == VNREGEDIT_FILE) {
        EXPECT_EQ(WorkFolder() + "/Quonel.conf", std::string(reg.GetPath()));
        EXPECT_EQ("[Log]\nLOG_HeadInfo=261\n", env.ReadFile(WorkFolder() + "/Quonel.conf"));
    } else {
        EXPECT_STREQ("SOFTWARE\\Varno\\Quonel", reg.GetPath());
        EXPECT_NE(std::string::npos,
                  env.ReadFile(KeyFolder() + "/Log/values.reg").find("\"LOG_HeadInfo\"=dword:00000105\n"));
    }
}

TEST_P(RegeditTest, TextReadIntoSmallBufferFails)
{
    const char v[] = "hello";
    ASSERT_EQ(1, reg.SetValue("T", -1, VNREG_SZ, v, sizeof(v)));
    char buf[4] = {'z', 'z', 'z', 'z'};
    uint32_t size = 3;
    EXPECT_EQ(0, reg.QueryValue("T", -1, VNREG_SZ, buf, &size));
    EXPECT_EQ('z', buf[0]);
    EXPECT_GE(size, 5u);  // the size the value needs
}

INSTANTIATE_TEST_SUITE_P(Stores, RegeditTest, ::testing::Values(VNREGEDIT_REGISTRY, VNREGEDIT_FILE),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == VNREGEDIT_REGISTRY ? "Registry" : "File");
                         });

TEST(TVarnoRegedit, ReadOnlyRegistryStoreRefusesWrites)
{
    VarnoTestEnv env;
    TVarnoRegistry::SetRootFolder(nullptr);
    {
        TVarnoRegedit rw;
        rw.Configure(VNREGEDIT_REGISTRY, "SYSTEM\\Info", nullptr, nullptr, 0);
        ASSERT_EQ(1, rw.SetGrupoName(0, "CurrentVersion", 0));
        const char name[] = "Linux";
        ASSERT_EQ(1, rw.SetValue("ProductName", 0, VNREG_SZ, name, sizeof(name)));
    }
    TVarnoRegedit ro;
    ro.PermissionOptions = VNREGEDIT_ACCESS_RO;
    ro.Configure(VNREGEDIT_REGISTRY, "SYSTEM\\Info", nullptr, nullptr, 0);
    EXPECT_EQ(0u, ro.ListGrupo.Count);
    ASSERT_EQ(1, ro.SetGrupoName(0, "CurrentVersion", 0));
    char buf[100] = {0};
    uint32_t size = 99;
    ASSERT_EQ(1, ro.QueryValue("ProductName", 0, VNREG_SZ, buf, &size));
    EXPECT_STREQ("Linux", buf);
    EXPECT_EQ(0, ro.SetValue("ProductName", 0, VNREG_SZ, "x", 2));
    // A missing key is not created by a read-only store: the group stays without a key.
    EXPECT_EQ(0, ro.SetGrupoName(1, "Missing", 0));
    EXPECT_EQ(nullptr, ro.GetGrupo(1, 0)->RegKey);
    EXPECT_FALSE(env.Exists("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SYSTEM/Info/Missing"));
    EXPECT_EQ(0, ro.QueryValue("ProductName", 1, VNREG_SZ, nullptr, &size));
}

TEST(TVarnoRegedit, UnconfiguredStoreAnswersZero)
{
    TVarnoRegedit reg;
    uint32_t size = 0;
    EXPECT_EQ(1, reg.SetGrupoName(-1, "GERAL", 0));
    EXPECT_EQ(0, reg.SetValue("a", -1, VNREG_SZ, "x", 2));
    EXPECT_EQ(0, reg.QueryValue("a", -1, VNREG_SZ, nullptr, &size));
}
