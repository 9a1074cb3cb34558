// Start and end of the application on a fresh store, and the service program's switches.
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoRotPadroes.h"

namespace {

const char *kStore = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/";

// As the program does before its start.
const bool kPCSCHooks = (TVarnoPCSC_InstallAppHooks(), true);

TEST(TVarnoLibApp, FirstStartWritesEveryKeyWithItsDefault)
{
    VarnoTestEnv env;
    EXPECT_EQ(0, TVarnoAPP_Start(1));  // no logger with LOG_Enabled_Service 0
    ASSERT_NE(nullptr, VNCONFIG);
    EXPECT_EQ(nullptr, _VNDEBUG);
    EXPECT_NE(nullptr, VNPCSC);
    EXPECT_NE(nullptr, _VNEXCEPTION.load());
    EXPECT_EQ(3, TVarnoAPP_LastUsageEvent);
    EXPECT_STREQ("INVALID_FIELD", VNRP.VersionCustomized);
    EXPECT_STREQ("2.0.9", VNRP.VersionInstall);
    EXPECT_STREQ("QuonelCCID - 2.0.9", VNRP.myAPP_TitleShow);

    std::string gen = env.ReadFile(env.Path(std::string(kStore) + "values.reg"));
    std::string upd = env.ReadFile(env.Path(std::string(kStore) + "Atualizador/values.reg"));
    std::string log = env.ReadFile(env.Path(std::string(kStore) + "Log/values.reg"));
    std::string exc = env.ReadFile(env.Path(std::string(kStore) + "Except/values.reg"));
    std::string ccid = env.ReadFile(env.Path(std::string(kStore) + "QuonelCCID/values.reg"));
    const std::pair<const std::string *, const char *> want[] = {
        {&gen, "\"VersionInstall\"=\"2.0.9\""},
        {&gen, "\"PCSC\"=\"{\\\"VarnoComunica\\\":[{\\\"Name\\\":\\\"Quonel PCSC Client\\\",\\\"HostName\\\":"
               "\\\"localhost\\\",\\\"PortNumber\\\":9001,\\\"TypeConexao\\\":1}]}\""},
        // the start's own open, counted and not sent (no web-service address)
        {&gen, "\"AppUse\"=\"{\\\"QuonelCCID\\\":[{\\\""},
        {&gen, "\"WebInfo_URL\"=\"\""},
        {&gen, "\"WebInfo_CAFile\"=\"\""},
        {&gen, "\"AppUseDate\"=qword:0000000000000000"},
        {&upd, "\"UPD_HostName\"=\"\""},
        {&upd, "\"UPD_TO_WaitCommandResp_SEC\"=dword:0000000a"},
        {&log, "\"LOG_SerPort\"=dword:00000001"},
        {&log, "\"LOG_Enabled_Service\"=dword:00000000"},
        {&exc, "\"EXC_ReportEnabled\"=dword:00000001"},
        {&exc, "\"EXC_ReportMemSize\"=dword:00002800"},
        {&exc, "\"EXC_ReportLevel\"=qword:fffffffff000001f"},
        {&exc, "\"EXC_ReportHeadInfo\"=qword:0000000000000081"},
        {&ccid, "\"CCID_PCSC\"=\"{\\\"VarnoDLL\\\":[{\\\"Name\\\":\\\"Quonel - Winscard\\\",\\\"FileName\\\":"
                "\\\"winscard.dll\\\"}]}\""},
        {&ccid, "\"CCID_Server\"=\"{\\\"VarnoComunicaServer\\\":[{\\\"Name\\\":\\\"Quonel PCSC Server\\\","
                "\\\"HostName\\\":\\\"localhost\\\",\\\"PortNumber\\\":9001,\\\"TypeConexao\\\":3}]}\""},
    };
    for (auto &w : want)
        EXPECT_NE(std::string::npos, w.first->find(w.second)) << w.second << "\nin:\n" << *w.first;

    TVarnoAPP_Destroy();
    EXPECT_EQ(nullptr, VNCONFIG);
    EXPECT_EQ(nullptr, VNPCSC);
    EXPECT_EQ(nullptr, _VNEXCEPTION.load());
}

TEST(TVarnoLibApp, WithoutTheSmartCardHooksTheStartMakesNoPCSCObject)
{
    VarnoTestEnv env;
    TVarnoAPP_CreatePCSCHook = nullptr;
    TVarnoAPP_DestroyPCSCHook = nullptr;
    TVarnoAPP_Start(1);
    EXPECT_NE(nullptr, VNCONFIG);
    EXPECT_EQ(nullptr, VNPCSC);
    TVarnoAPP_Destroy();
    TVarnoPCSC_InstallAppHooks();
    EXPECT_TRUE(kPCSCHooks);
}

TEST(TVarnoLibApp, StoredValuesStayOnALaterStart)
{
    VarnoTestEnv env;
    TVarnoAPP_Start(1);
    ASSERT_NE(nullptr, VNCONFIG);
    VNCONFIG->SetValue("VersionInstall", "1.0.0");
    VNCONFIG->SetValue("CCID_Server", "not json");
    VNCONFIG->Save(0);
    TVarnoAPP_Destroy();

    TVarnoAPP_Start(1);
    ASSERT_NE(nullptr, VNCONFIG);
    EXPECT_STREQ("1.0.0", VNCONFIG->GetValueStr("VersionInstall"));
    EXPECT_STREQ("1.0.0", VNRP.VersionInstall);
    EXPECT_STREQ("not json", VNCONFIG->GetValueStr("CCID_Server"));
    TVarnoAPP_Destroy();
}

TEST(TVarnoLibApp, SeedBlockLayout)
{
    ASSERT_EQ(1, TVarnoAPP_SeedRandom());
    const uint8_t *b = VNRP.SeedBlock;
    uint32_t pid = 0;
    std::memcpy(&pid, b + 12, 4);
    EXPECT_EQ((uint32_t)getpid(), pid);
    EXPECT_EQ(0, std::memcmp(b + 16, VNAPP_SEED_IDENTITY, 24));
    for (int i = 40; i < 64; i++)
        EXPECT_EQ(VNAPP_SEED_FILLER, b[i]) << i;
    uint8_t r1[16], r2[16];
    ASSERT_EQ(1, CVarnoRNG_Random(VNRP.RNGState, r1, sizeof r1, 0));
    ASSERT_EQ(1, CVarnoRNG_Random(VNRP.RNGState, r2, sizeof r2, 0));
    EXPECT_NE(0, std::memcmp(r1, r2, sizeof r1));
}

TEST(TVarnoLibApp, UsageEventFromTheFirstArgument)
{
    EXPECT_EQ(3, TVarnoAPP_UsageEventType());
    VNRP.ParamArgv.AddText("/uninstall", -1);
    EXPECT_EQ(2, TVarnoAPP_UsageEventType());
    VNRP.ParamArgv.Clear();
    VNRP.ParamArgv.AddText("-install", -1);
    EXPECT_EQ(1, TVarnoAPP_UsageEventType());
    VNRP.ParamArgv.Clear();
    VNRP.ParamArgv.AddText("run", -1);
    EXPECT_EQ(3, TVarnoAPP_UsageEventType());
    VNRP.ParamArgv.Clear();
}

// The program started as a user starts it: a refused server entry stops it at once with exit
// code 1 and a message (the log is off by default).
TEST(QuonelCCIDProgram, RefusedServerEntryStopsAtOnce)
{
    VarnoTestEnv env;
    TVarnoAPP_Start(1);
    ASSERT_NE(nullptr, VNCONFIG);
    VNCONFIG->SetValue("CCID_Server", "{\"VarnoComunicaServer\":[{\"Name\":\"x\",\"HostName\":\"localhost\","
                                      "\"PortNumber\":9001,\"TypeConexao\":8}]}");
    VNCONFIG->Save(0);
    TVarnoAPP_Destroy();
    ServiceProcess::Service svc;
    auto t0 = std::chrono::steady_clock::now();
    // never listens; exits by itself (a wait status only then), long before the deadline
    EXPECT_FALSE(svc.Start(1, env.Path("out.txt"), 20000));
    RecordProperty("exit_ms", (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0).count());
    std::string out = env.ReadFile(env.Path("out.txt"));
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
    ASSERT_TRUE(WIFEXITED(svc.ExitStatus())) << svc.ExitStatus();
    EXPECT_EQ(1, WEXITSTATUS(svc.ExitStatus()));
    EXPECT_NE(std::string::npos, out.find("cannot start: CCID_Server, server \"x\": TypeConexao is \"8\"")) << out;
}

// install / uninstall write and remove the unit in VARNO_SYSTEMD_DIR, and the program copy
// in VARNO_PROGRAM_DIR (a folder the unit could run from: not the temporary folder).
TEST(QuonelCCIDProgram, InstallAndUninstallTheUnit)
{
    VarnoTestEnv env;
    std::string dir = env.Path("systemd");
    char programDir[] = "/dev/shm/varno-program-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(programDir));
    ASSERT_EQ(0, ::chmod(programDir, 0755));
    const std::string program = std::string(programDir) + "/QuonelCCID";
    setenv("VARNO_SYSTEMD_DIR", dir.c_str(), 1);
    setenv("VARNO_PROGRAM_DIR", programDir, 1);
    std::string cmd = std::string(VARNO_SERVICE_BIN) + " install >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::string unit = env.ReadFile(dir + "/QuonelCCID.service");
    EXPECT_NE(std::string::npos, unit.find("Description=QuonelCCID")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Wants=pcscd.socket\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("After=pcscd.socket")) << unit;
    EXPECT_NE(std::string::npos, unit.find("DynamicUser=yes\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("ExecStart=" + program + "\n")) << unit;
    EXPECT_TRUE(env.Exists(program));
    EXPECT_EQ(std::string::npos, unit.find("ExecReload")) << unit;
    cmd = std::string(VARNO_SERVICE_BIN) + " /UNINSTALL >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    EXPECT_FALSE(env.Exists(dir + "/QuonelCCID.service"));
    EXPECT_FALSE(env.Exists(program));
    EXPECT_NE(0, std::system(cmd.c_str()));  // nothing left to remove
    unsetenv("VARNO_PROGRAM_DIR");
    unsetenv("VARNO_SYSTEMD_DIR");
    VarnoTestEnv::RemoveTree(programDir);
}

}  // namespace
