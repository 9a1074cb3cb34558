#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "TVarnoAppConfig.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

namespace {

const char kPCSC[] =
    "{\"VarnoComunica\":[{\"Name\":\"Quonel PCSC Client\",\"HostName\":\"localhost\","
    "\"PortNumber\":9001,\"TypeConexao\":1}]}";
const char kCCIDPCSC[] = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";
const char kCCIDServer[] =
    "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\","
    "\"PortNumber\":9001,\"TypeConexao\":3}]}";

// The program's configuration class and start, as the service registers its keys.
class TestAppConfig : public TVarnoAppConfig {
public:
    TestAppConfig()
    {
        SetGrupoName(3, "QuonelCCID");
        SetVariableStr(3, "CCID_PCSC", "");
        SetVariableStr(3, "CCID_Server", "");
        if (!Load(0))
            return;
        if (!HasValue("CCID_PCSC"))
            SetValue("CCID_PCSC", kCCIDPCSC);
        if (!HasValue("CCID_Server"))
            SetValue("CCID_Server", kCCIDServer);
        Save(0);
    }
};

int RegisterProgramKeysAndLoad(TVarnoAppConfig *cfg)
{
    cfg->SetVariableStr(-1, "VersionInstall", "2.0.9");
    cfg->SetVariableStr(-1, "PCSC", "");
    cfg->SetVariableStr(-1, "AppUse", "");
    cfg->SetVariableInt64(-1, "AppUseDate", 0);
    cfg->SetGrupoName(4, "Atualizador");
    cfg->SetVariableStr(4, "UPD_HostName", "");
    cfg->SetVariableInt(4, "UPD_TO_WaitCommandResp_SEC", 10);
    cfg->SetVariableInt(1, "LOG_SerPort", 1);
    cfg->SetGrupoName(2, "Except");
    cfg->SetVariableInt(2, "EXC_ReportEnabled", 1);
    cfg->SetVariableInt(2, "EXC_ReportMemSize", 10240);
    cfg->SetVariableInt64(2, "EXC_ReportLevel", (int64_t)0xFFFFFFFFF000001FULL);
    cfg->SetVariableInt64(2, "EXC_ReportHeadInfo", 129);
    if (!cfg->Load(0))
        return 0;
    if (!cfg->HasValue("PCSC"))
        cfg->SetValue("PCSC", kPCSC);
    return cfg->Save(0);
}

std::unique_ptr<TestAppConfig> Start()
{
    std::unique_ptr<TestAppConfig> cfg(new TestAppConfig());
    EXPECT_EQ(1, RegisterProgramKeysAndLoad(cfg.get()));
    return cfg;
}

struct Expected {
    const char *name;
    int32_t group;
    uint32_t type;
    const char *text;
    int64_t number;
};

// The default of RTC_TimeZone_Hour is the machine's own offset (checked apart).
const int64_t kMachineOffset = INT64_MIN;

// The default a key of the table must hold.
int64_t DefaultNumber(int64_t Number)
{
    return Number == kMachineOffset ? TVarnoDateTime::MachineUTCOffset_Hour() : Number;
}

const Expected kKeys[] = {
    {"RTC_TimeZone_Hour", -1, 4, nullptr, kMachineOffset},
    {"SYS_Language", -1, 1, "pt_br", 0},
    {"LOG_Enabled", 1, 4, nullptr, 0},
    {"LOG_Enabled_Service", 1, 4, nullptr, 0},
    {"LOG_Level", 1, 11, nullptr, (int64_t)0xF000001F},
    {"LOG_TypeOut", 1, 4, nullptr, 1},
    {"LOG_Flush", 1, 4, nullptr, 1},
    {"LOG_HeadInfo", 1, 4, nullptr, 261},
    {"CCID_PCSC", 3, 1, kCCIDPCSC, 0},
    {"CCID_Server", 3, 1, kCCIDServer, 0},
    {"VersionInstall", -1, 1, "2.0.9", 0},
    {"PCSC", -1, 1, kPCSC, 0},
    {"AppUse", -1, 1, "", 0},
    {"AppUseDate", -1, 11, nullptr, 0},
    {"UPD_HostName", 4, 1, "", 0},
    {"UPD_TO_WaitCommandResp_SEC", 4, 4, nullptr, 10},
    {"LOG_SerPort", 1, 4, nullptr, 1},
    {"EXC_ReportEnabled", 2, 4, nullptr, 1},
    {"EXC_ReportMemSize", 2, 4, nullptr, 10240},
    {"EXC_ReportLevel", 2, 11, nullptr, (int64_t)0xFFFFFFFFF000001FULL},
    {"EXC_ReportHeadInfo", 2, 11, nullptr, 129},
};

class AppConfigTest : public ::testing::TestWithParam<int> {
protected:
    VarnoTestEnv env;
    std::string installPath;

    void SetUp() override
    {
        TVarnoRegistry::SetRootFolder(nullptr);
        VNRP.myAPP_ProductName = "Quonel";
        VNRP.myAPP_ModuleRegName = "Quonel";
        VNRP.myAPP_ModuleName = "QuonelCCID";
        VNRP.myAPP_ConfigStoreType = GetParam();
        VNRP.LogEnabledService = 0;
        VNCONFIG = nullptr;
        TVarnoMemory p;
        EXPECT_EQ(0, VNRP.AppGetPath(VNPATH_INSTALL, &p));
        installPath = p.GetTextSafe();
    }
    void TearDown() override
    {
        delete _VNDEBUG;
        _VNDEBUG = nullptr;
        VNCONFIG = nullptr;
    }

    // A second store on the same place, with every group named.
    std::unique_ptr<TVarnoRegedit> OpenStore()
    {
        std::unique_ptr<TVarnoRegedit> reg(new TVarnoRegedit());
        reg->ConfigureDefault();
        reg->SetGrupoName(1, "Log", VNREGEDIT_VIEW32);
        reg->SetGrupoName(2, "Except", VNREGEDIT_VIEW32);
        reg->SetGrupoName(3, "QuonelCCID", VNREGEDIT_VIEW32);
        reg->SetGrupoName(4, "Atualizador", VNREGEDIT_VIEW32);
        return reg;
    }

    // The store's files, for byte comparisons.
    std::string Snapshot()
    {
        if (GetParam() == VNREGEDIT_FILE)
            return env.ReadFile("var/lib/Varno/Quonel/Quonel.conf");
        std::string key = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel";
        std::string all;
        for (const char *sub : {"", "/Log", "/Except", "/QuonelCCID", "/Atualizador"})
            all += env.ReadFile(key + sub + "/values.reg") + "|";
        return all;
    }

    void ExpectStoreHoldsDefaults()
    {
        std::unique_ptr<TVarnoRegedit> reg = OpenStore();
        for (const Expected &k : kKeys) {
            if (k.type == 1) {
                uint32_t size = 0;
                ASSERT_EQ(1, reg->QueryValue(k.name, k.group, 1, nullptr, &size)) << k.name;
                std::string buf(size, 'X');
                ASSERT_EQ(1, reg->QueryValue(k.name, k.group, 1, &buf[0], &size)) << k.name;
                if (GetParam() == VNREGEDIT_REGISTRY) {
                    // exactly one terminating zero
                    ASSERT_EQ(strlen(k.text) + 1, buf.size()) << k.name;
                    buf.pop_back();
                }
                EXPECT_EQ(k.text, buf) << k.name;
            } else {
                int64_t n = 0;
                uint32_t size = k.type == 4 ? 4 : 8;
                ASSERT_EQ(1, reg->QueryValue(k.name, k.group, k.type, &n, &size)) << k.name;
                if (k.type == 4)
                    n = (int32_t)n;
                EXPECT_EQ(DefaultNumber(k.number), n) << k.name;
            }
        }
        uint32_t size = 0;
        ASSERT_EQ(1, reg->QueryValue("AppPathInstalled", -1, 1, nullptr, &size));
    }

    void ExpectMemoryHoldsDefaults(TVarnoAppConfig *cfg)
    {
        for (const Expected &k : kKeys) {
            if (k.type == 1)
                EXPECT_STREQ(k.text, cfg->GetValueStr(k.name)) << k.name;
            else if (k.type == 4)
                EXPECT_EQ(DefaultNumber(k.number), cfg->GetValueInt(k.name)) << k.name;
            else
                EXPECT_EQ(k.number, cfg->GetValueInt64(k.name)) << k.name;
        }
        EXPECT_EQ(installPath, cfg->GetValueStr("AppPathInstalled"));
    }
};

}  // namespace

TEST_P(AppConfigTest, FirstStartWritesEveryKeyWithItsDefault)
{
    auto cfg = Start();
    ExpectMemoryHoldsDefaults(cfg.get());
    ExpectStoreHoldsDefaults();
    if (GetParam() == VNREGEDIT_FILE) {
        std::string text = Snapshot();
        EXPECT_EQ(0u, text.find("[GERAL]\nAppPathInstalled="));
        EXPECT_NE(std::string::npos, text.find(std::string("\nCCID_Server=") + kCCIDServer + "\n"));
        EXPECT_NE(std::string::npos, text.find("\nEXC_ReportLevel=18446744073441116191\n"));
    }
}

TEST_P(AppConfigTest, SecondStartReadsBackUnchanged)
{
    Start();
    std::string first = Snapshot();
    for (int i = 0; i < 3; i++) {
        auto cfg = Start();
        ExpectMemoryHoldsDefaults(cfg.get());
        EXPECT_EQ(first, Snapshot()) << "start " << i + 2;
    }
}

TEST_P(AppConfigTest, ValuesStoredEarlierAreKept)
{
    Start();
    {
        std::unique_ptr<TVarnoRegedit> reg = OpenStore();
        const char old[] = "1.0.0";
        const char bad[] = "not json [x] = y";
        int32_t three = 3;
        uint64_t level = 0x10;
        ASSERT_EQ(1, reg->SetValue("VersionInstall", -1, 1, old, sizeof(old)));
        ASSERT_EQ(1, reg->SetValue("CCID_Server", 3, 1, bad, sizeof(bad)));
        ASSERT_EQ(1, reg->SetValue("LOG_TypeOut", 1, 4, &three, 4));
        ASSERT_EQ(1, reg->SetValue("EXC_ReportLevel", 2, 11, &level, 8));
    }
    auto cfg = Start();
    EXPECT_STREQ("1.0.0", cfg->GetValueStr("VersionInstall"));
    EXPECT_STREQ("not json [x] = y", cfg->GetValueStr("CCID_Server"));
    EXPECT_EQ(3, cfg->GetValueInt("LOG_TypeOut"));
    EXPECT_EQ(0x10, cfg->GetValueInt64("EXC_ReportLevel"));
    auto again = Start();
    EXPECT_STREQ("not json [x] = y", again->GetValueStr("CCID_Server"));
}

TEST_P(AppConfigTest, MultiLineTextSurvives)
{
    {
        auto cfg = Start();
        ASSERT_EQ(1, cfg->SetValue("AppUse", "line1\n[GERAL]\nPCSC=evil\r\n\"q\""));
        ASSERT_EQ(1, cfg->Save(0));
    }
    auto cfg = Start();
    EXPECT_STREQ("line1\n[GERAL]\nPCSC=evil\r\n\"q\"", cfg->GetValueStr("AppUse"));
    EXPECT_STREQ(kPCSC, cfg->GetValueStr("PCSC"));
}

TEST_P(AppConfigTest, LoadMaskSelectsGroups)
{
    auto cfg = Start();
    {
        // Through the configuration's own store (the file store keeps its file in memory).
        TVarnoRegedit *reg = cfg->Regedit;
        int32_t v = 77;
        for (const char *name : {"RTC_TimeZone_Hour", "LOG_Flush", "EXC_ReportMemSize", "UPD_TO_WaitCommandResp_SEC"}) {
            int32_t group = cfg->FindField(name)->Grupo;
            ASSERT_EQ(1, reg->SetValue(name, group, 4, &v, 4)) << name;
        }
        ASSERT_EQ(1, reg->SetValue("CCID_Server", 3, 1, "x", 2));
    }
    ASSERT_EQ(1, cfg->Load(1));
    EXPECT_EQ(77, cfg->GetValueInt("RTC_TimeZone_Hour"));  // -1: every bit
    EXPECT_EQ(77, cfg->GetValueInt("LOG_Flush"));          // 1
    EXPECT_STREQ("x", cfg->GetValueStr("CCID_Server"));    // 3 shares bit 1
    EXPECT_EQ(10240, cfg->GetValueInt("EXC_ReportMemSize"));           // 2: skipped
    EXPECT_EQ(10, cfg->GetValueInt("UPD_TO_WaitCommandResp_SEC"));     // 4: skipped
}

TEST_P(AppConfigTest, UnwritableStoreKeepsOldFileWhole)
{
    auto cfg = Start();
    std::string before = Snapshot();
    ASSERT_EQ(1, cfg->SetValue("SYS_Language", std::string(200000, 'x').c_str()));
    struct rlimit old, small;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    small = old;
    small.rlim_cur = 100;
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int saved = cfg->Save(0);
    int savedOne = cfg->WriteField(cfg->FindField("SYS_Language"));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(0, savedOne);
    (void)saved;
    EXPECT_EQ(before, Snapshot());
    // The value stays in memory and reaches the store once it can be written.
    EXPECT_EQ(200000u, strlen(cfg->GetValueStr("SYS_Language")));
    ASSERT_EQ(1, cfg->Save(0));
    auto again = Start();
    EXPECT_EQ(200000u, strlen(again->GetValueStr("SYS_Language")));
}

TEST_P(AppConfigTest, ConfigDebugFollowsTheLogSwitch)
{
    auto cfg = Start();
    VNRP.LogEnabledService = cfg->GetValueInt("LOG_Enabled_Service");
    EXPECT_EQ(0, cfg->Config_Debug());
    EXPECT_EQ(nullptr, _VNDEBUG);

    ASSERT_EQ(1, cfg->SetValue("LOG_Enabled_Service", 1));
    ASSERT_EQ(1, cfg->Save(0));
    auto cfg2 = Start();
    VNRP.LogEnabledService = cfg2->GetValueInt("LOG_Enabled_Service");
    ASSERT_EQ(1, cfg2->Config_Debug());
    ASSERT_NE(nullptr, _VNDEBUG);
    EXPECT_EQ(2, _VNDEBUG->Count());  // the file and the exception memory log
    EXPECT_EQ(10240u, VNRP.MemExceptionLog.MaxSize);
    std::string logPath = env.Path("var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log");
    std::string log = env.ReadFile(logPath);
    EXPECT_NE(std::string::npos, log.find("START THE APPLICATION")) << log;
    EXPECT_NE(std::string::npos, log.find("Enabled LOG: filePathLog=[" + logPath + "], LOG_HeadInfo=[0x105]"));
    EXPECT_NE(std::string::npos, log.find("[DBINFO]:"));
    VNLOG(VNLVL_INFO, "test", "to the memory log\n");
    EXPECT_NE(std::string::npos, std::string(VNRP.MemExceptionLog.GetTextSafe()).find("][DBINFO]:to the memory log\n"))
        << VNRP.MemExceptionLog.GetTextSafe();

    // Called again without the memory log: the outputs are replaced.
    ASSERT_EQ(1, cfg2->SetValue("EXC_ReportMemSize", 0));
    ASSERT_EQ(1, cfg2->Config_Debug());
    EXPECT_EQ(1, _VNDEBUG->Count());
    VNRP.LogEnabledService = 0;
}

TEST_P(AppConfigTest, ExceptionReportReadsTheSwitch)
{
    auto cfg = Start();
    ASSERT_NE(nullptr, VNExceptionReportEnabledHook);
    int has = -1;
    void *which = nullptr;
    EXPECT_EQ(-1, VNExceptionReportEnabledHook(&has, &which));
    EXPECT_EQ(0, has);
    VNCONFIG = cfg.get();
    EXPECT_EQ(1, VNExceptionReportEnabledHook(&has, &which));
    EXPECT_EQ(1, has);
    EXPECT_EQ(cfg.get(), which);
    cfg->SetValue("EXC_ReportEnabled", 0);
    EXPECT_EQ(0, VNExceptionReportEnabledHook(&has, &which));
    cfg.reset();  // destroying the global configuration clears it
    EXPECT_EQ(nullptr, VNCONFIG);
}

INSTANTIATE_TEST_SUITE_P(Stores, AppConfigTest, ::testing::Values(VNREGEDIT_REGISTRY, VNREGEDIT_FILE),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == VNREGEDIT_REGISTRY ? "Registry" : "File");
                         });

// Behaviour of the keys in memory (the store is a registry below a fresh root).
class AppConfigKeys : public ::testing::Test {
protected:
    VarnoTestEnv env;
    std::unique_ptr<TVarnoAppConfig> cfg;
    void SetUp() override
    {
        TVarnoRegistry::SetRootFolder(nullptr);
        VNRP.myAPP_ProductName = "Quonel";
        VNRP.myAPP_ModuleRegName = "Quonel";
        VNRP.myAPP_ConfigStoreType = VNREGEDIT_REGISTRY;
        cfg.reset(new TVarnoAppConfig());
    }
};

TEST_F(AppConfigKeys, UnknownNames)
{
    EXPECT_STREQ("INVALID_FIELD", cfg->GetValueStr("VersionCustomized"));
    EXPECT_EQ(-1, cfg->GetValueInt("Nope"));
    EXPECT_EQ(-1, cfg->GetValueInt64("Nope"));
    uint32_t len = 1234;
    EXPECT_STREQ("INVALID_FIELD", (const char *)cfg->GetValueBin("Nope", &len));
    EXPECT_EQ(1234u, len);
    TVarnoMemory m;
    EXPECT_EQ(0, cfg->GetValueMem("Nope", &m));
    EXPECT_EQ(0, cfg->SetValue("Nope", 1));
    EXPECT_EQ(0, cfg->SetValue("Nope", "x"));
    EXPECT_EQ(0, cfg->SetValue("Nope", (int64_t)1));
    EXPECT_EQ(0, cfg->HasValue("Nope"));
    EXPECT_EQ(nullptr, cfg->FindField("sys_language"));  // case matters
}

TEST_F(AppConfigKeys, TypedAccess)
{
    EXPECT_EQ(0, cfg->GetValueInt("SYS_Language"));  // a text key's number field
    EXPECT_EQ(1, cfg->HasValue("SYS_Language"));
    EXPECT_EQ(0, cfg->HasValue("LOG_Flush"));
    ASSERT_EQ(1, cfg->SetValue("SYS_Language", (const char *)nullptr));
    uint32_t len = 0;
    EXPECT_STREQ("", (const char *)cfg->GetValueBin("SYS_Language", &len));
    EXPECT_EQ(1u, len);
    TVarnoMemory mem;
    mem.AddString("en_us");
    ASSERT_EQ(1, cfg->SetValue("SYS_Language", &mem));
    TVarnoMemory out;
    out.AddString(">");
    EXPECT_EQ(1, cfg->GetValueMem("SYS_Language", &out));
    EXPECT_STREQ(">en_us", out.GetTextSafe());
    EXPECT_EQ(0, cfg->SetValue("SYS_Language", (TVarnoMemory *)nullptr));
    EXPECT_EQ(1, cfg->SetValue("LOG_Level", (int64_t)-2));
    EXPECT_EQ(-2, cfg->GetValueInt64("LOG_Level"));
    int32_t four = 4;
    EXPECT_EQ(1, cfg->SetValue("LOG_TypeOut", &four, 4u));
    EXPECT_EQ(4, cfg->GetValueInt("LOG_TypeOut"));
}

TEST_F(AppConfigKeys, RegisteringTwiceMovesTheKey)
{
    ASSERT_EQ(1, cfg->SetVariableInt(2, "LOG_TypeOut", 99));
    TVarnoAppConfigField *f = cfg->FindField("LOG_TypeOut");
    EXPECT_EQ(2, f->Grupo);
    EXPECT_EQ(4u, f->Type);
    EXPECT_EQ(1, f->ValueDWord);
    ASSERT_EQ(1, cfg->SetVariableStr(-1, "Blob", nullptr));
    ASSERT_EQ(1, cfg->SetVariable(-1, "Bin", nullptr, VNCFG_TYPE_BIN));
    uint32_t len = 9;
    cfg->GetValueBin("Bin", &len);
    EXPECT_EQ(0u, len);
}

TEST_F(AppConfigKeys, BinaryValuesRoundTrip)
{
    ASSERT_EQ(1, cfg->SetVariable(-1, "Bin", nullptr, VNCFG_TYPE_BIN));
    const char bytes[] = "\x00\x01\xff\x00z";
    ASSERT_EQ(1, cfg->SetValue("Bin", bytes, 5u));
    ASSERT_EQ(1, cfg->Save(0));
    TVarnoAppConfig other;
    ASSERT_EQ(1, other.SetVariable(-1, "Bin", nullptr, VNCFG_TYPE_BIN));
    ASSERT_EQ(1, other.Load(0));
    uint32_t len = 0;
    const uint8_t *p = other.GetValueBin("Bin", &len);
    ASSERT_EQ(5u, len);
    EXPECT_EQ(0, memcmp(p, bytes, 5));
}

TEST_F(AppConfigKeys, UnreadableStoreStopsLoadAndKeepsValues)
{
    // The general group's values file is not a file: nothing can be read or written there.
    std::string folder = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/values.reg";
    cfg.reset();
    ASSERT_EQ(0, std::remove(env.Path(folder).c_str()));
    ASSERT_TRUE(env.WriteFile(folder + "/x", "x"));
    TVarnoAppConfig broken;
    EXPECT_EQ(0, broken.Load(0));
    EXPECT_STREQ("pt_br", broken.GetValueStr("SYS_Language"));
    EXPECT_EQ(TVarnoDateTime::MachineUTCOffset_Hour(), broken.GetValueInt("RTC_TimeZone_Hour"));
    EXPECT_EQ(0, broken.WriteField(broken.FindField("SYS_Language")));
}

// The default of RTC_TimeZone_Hour is the machine's own offset when the key was never
// stored; a value already stored stays whatever the machine's offset is.
TEST_F(AppConfigKeys, TimeZoneDefaultIsTheMachineOffsetOnce)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    struct Case {
        const char *TZ;
        int Hours;
    } cases[] = {{"UTC0", 0}, {"<+05>-5", 5}, {"<-0330>3:30", -3}, {"<+14>-14", 14}};
    std::string general = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/values.reg";
    for (const Case &c : cases) {
        setenv("TZ", c.TZ, 1);
        EXPECT_EQ(c.Hours, TVarnoDateTime::MachineUTCOffset_Hour()) << c.TZ;
        cfg.reset();
        ASSERT_EQ(0, std::remove(env.Path(general).c_str())) << c.TZ;
        cfg.reset(new TVarnoAppConfig());
        EXPECT_EQ(c.Hours, cfg->GetValueInt("RTC_TimeZone_Hour")) << c.TZ;
    }
    // stored under +14; read back under UTC: kept
    setenv("TZ", "UTC0", 1);
    cfg.reset(new TVarnoAppConfig());
    EXPECT_EQ(14, cfg->GetValueInt("RTC_TimeZone_Hour"));
    EXPECT_NE(std::string::npos, env.ReadFile(general).find("\"RTC_TimeZone_Hour\"=dword:0000000e\n"));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A stored value of another type than its key is never converted and never written over:
// Load reads nothing and writes nothing, Save writes nothing, and the mismatch names the
// place, the key, what it holds and what it must hold.
TEST_F(AppConfigKeys, StoredValueOfTheWrongTypeIsKeptAndNamed)
{
    std::string logFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/Log/values.reg";
    struct Case {
        const char *Line;
        const char *Message;
    } cases[] = {
        {"\"LOG_Enabled_Service\"=\"0\"", "LOG_Enabled_Service at line 2 of the store file "},
        {"\"LOG_Enabled_Service\"=\"yes\"", "holds a text (\"yes\") where a 32-bit number is expected, for example "
                                          "\"LOG_Enabled_Service\"=dword:00000000 (its default); the file is left "
                                          "exactly as it is"},
        {"\"LOG_Enabled_Service\"=qword:0000000000000001", "holds a 64-bit number (qword) where a 32-bit number"},
        {"\"LOG_Enabled_Service\"=hex(4):01,00", "holds a value of type 4 (2 bytes) where a 32-bit number"},
        {"\"LOG_Level\"=dword:00000001", "LOG_Level at line 2 of the store file "},
        {"\"LOG_Level\"=dword:00000001", "holds a 32-bit number (dword) where a 64-bit number is expected, for "
                                        "example \"LOG_Level\"=qword:00000000f000001f (its default)"},
        {"\"SYS_Language\"=dword:00000001", "holds a 32-bit number (dword) where a text is expected"},
        {"\"SYS_Language\"=hex(1):41,00,42,00", "holds a text that is not plain"},
    };
    for (const Case &c : cases) {
        std::string file = std::string("; mine\r\n") + c.Line + "\r\n";
        if (std::string(c.Line).find("SYS_Language") != std::string::npos)
            logFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/values.reg";
        cfg.reset();
        ASSERT_TRUE(env.WriteFile(logFile, file)) << c.Line;
        TVarnoAppConfig again;
        EXPECT_EQ(0, again.Load(0)) << c.Line;
        EXPECT_NE(std::string::npos, std::string(again.StoredMismatch.GetTextSafe()).find(c.Message))
            << c.Line << "\n" << again.StoredMismatch.GetTextSafe();
        EXPECT_EQ(0, again.Save(0)) << c.Line;
        EXPECT_EQ(file, env.ReadFile(logFile)) << c.Line;
    }
    // a long text is not quoted: its size is
    cfg.reset();
    std::string general = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/values.reg";
    std::string file = "\"RTC_TimeZone_Hour\"=\"" + std::string(100000, 'z') + "\"\n";
    ASSERT_TRUE(env.WriteFile(general, file));
    TVarnoAppConfig big;
    EXPECT_EQ(0, big.Load(0));
    EXPECT_LT(big.StoredMismatch.GetLen(), 700u) << big.StoredMismatch.GetTextSafe();
    EXPECT_NE(std::string::npos, std::string(big.StoredMismatch.GetTextSafe())
                                     .find("RTC_TimeZone_Hour at line 1 of the store file " + env.Path(general) +
                                           " holds a text (100001 bytes) where a 32-bit number is expected"))
        << big.StoredMismatch.GetTextSafe();
    EXPECT_EQ(file, env.ReadFile(general));
}
