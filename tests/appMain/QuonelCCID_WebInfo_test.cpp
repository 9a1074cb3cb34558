// The service program's usage report: a start posts it to the configured web service (a
// real HTTPS server on loopback), a second start within the day posts none, and without an
// address nothing is sent.
#include "HexUtil.h"
#include "HttpsTestServer.h"
#include "ServiceProcess.h"
#include "SilentDNS.h"
#include "VarnoTestEnv.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "TVarnoAppConfig.h"
#include "TVarnoConexHTTP.h"
#include "TVarnoDateTime.h"
#include "TVarnoJSON.h"
#include "TVarnoLibApp.h"

namespace {

const char *kGeneral = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/values.reg";

// Value text of a key in the store file ("AppUse"="..." or "AppUseDate"=qword:...).
std::string StoredValue(const VarnoTestEnv &env, const std::string &key)
{
    std::string text = env.ReadFile(kGeneral);
    std::string mark = "\"" + key + "\"=";
    size_t p = text.find(mark);
    if (p == std::string::npos)
        return "<missing>";
    size_t e = text.find('\n', p);
    return text.substr(p + mark.size(), e == std::string::npos ? std::string::npos : e - p - mark.size());
}

std::string FromHexText(const std::string &hex)
{
    HexUtil::Bytes b = HexUtil::FromHex(hex);
    return std::string(b.begin(), b.end());
}

class ServiceWebInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.Start());
        port_ = reserved_.Port();
        ASSERT_GT(port_, 0);
    }
    // The store as an installed service would find it, with the web service's address.
    void Seed(const std::string &url)
    {
        TVarnoAPP_Start(1);
        ASSERT_NE(nullptr, VNCONFIG);
        ASSERT_TRUE(ServiceProcess::SeedPort(port_));
        ASSERT_EQ(1, VNCONFIG->SetValue("WebInfo_URL", url.c_str()));
        ASSERT_EQ(1, VNCONFIG->SetValue("WebInfo_CAFile", server_.CAFile().c_str()));
        ASSERT_EQ(1, VNCONFIG->SetValue("AppUse", ""));
        ASSERT_EQ(1, VNCONFIG->SetValue("AppUseDate", (int64_t)0));
        ASSERT_EQ(1, VNCONFIG->Save(0));
        TVarnoAPP_Destroy();
    }
    // One start and stop of the service program; the time until it listened.
    long RunOnce()
    {
        ServiceProcess::Service svc;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(svc.Start(port_, env_.Path("out.txt"), 20000)) << svc.Output();
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        int st = 0;
        long stopMs = 0;
        EXPECT_TRUE(svc.Stop(SIGTERM, 10000, &st, &stopMs));
        return ms;
    }
    std::string Today() const
    {
        // The service's day: its clock plus the configured offset (RTC_TimeZone_Hour, stored
        // at the first start as the machine's own offset).
        TVarnoDateTime::SetTimeZone_Hour(TVarnoDateTime::MachineUTCOffset_Hour());
        TVarnoDateTime now;
        now.SetTimeStamp_MS((uint64_t)std::time(nullptr) * 1000u);
        char day[16];
        std::snprintf(day, sizeof day, "%04d-%02d-%02d", now.Year, now.Month, now.Day);
        return day;
    }

    VarnoTestEnv env_;
    HttpsTestServer server_;
    ServiceProcess::ReservedPort reserved_;  // held for the service, never guessed
    int port_ = -1;
};

TEST_F(ServiceWebInfo, OneUsageReportPerDay)
{
    ASSERT_NO_FATAL_FAILURE(Seed(server_.BaseURL()));
    uint64_t before = (uint64_t)std::time(nullptr) * 1000u;
    RunOnce();
    // Sent during the start, before the service listened.
    ASSERT_EQ(1, server_.RequestCount());
    TVarnoJSON body, inner;
    ASSERT_EQ(1, body.LoadFromMemory(server_.RequestBody(0).c_str()));
    EXPECT_EQ(9001, body.GetValue_Int(0, "reqType", -1));
    ASSERT_EQ(1, inner.LoadFromMemory(FromHexText(body.GetValue(0, "reqValue")).c_str()));
    std::string day = Today();
    EXPECT_EQ("{\"QuonelCCID\":[{\"" + day + "\":[{\"TUI_Open\":1}]}]}",
              FromHexText(inner.GetValue(0, "content")));
    // Accepted: the history is emptied and the time stamped.
    EXPECT_EQ("\"\"", StoredValue(env_, "AppUse"));
    std::string date = StoredValue(env_, "AppUseDate");
    ASSERT_EQ(0u, date.find("qword:")) << date;
    uint64_t stamped = std::stoull(date.substr(6), nullptr, 16);
    EXPECT_GE(stamped, before - 1000);
    EXPECT_LE(stamped, (uint64_t)std::time(nullptr) * 1000u + 1000);

    // A second start within 24 hours posts nothing and keeps its open in the history.
    RunOnce();
    EXPECT_EQ(1, server_.RequestCount());
    EXPECT_NE(std::string::npos, StoredValue(env_, "AppUse").find("TUI_Open\\\":1"));
    EXPECT_EQ(date, StoredValue(env_, "AppUseDate"));
}

TEST_F(ServiceWebInfo, WithoutAnAddressNothingIsSentAndNothingWaits)
{
    ASSERT_NO_FATAL_FAILURE(Seed(""));
    // A service that would never answer, were it asked.
    server_.SetReply(200, "{\"result\":1}", 30000);
    long ms = RunOnce();
    EXPECT_EQ(0, server_.RequestCount());
    EXPECT_LT(ms, 4000);
    EXPECT_EQ("qword:0000000000000000", StoredValue(env_, "AppUseDate"));
    EXPECT_NE(std::string::npos, StoredValue(env_, "AppUse").find("TUI_Open\\\":1"));
}

TEST_F(ServiceWebInfo, StopDuringTheUsageReportEndsItAndNeverListens)
{
    ASSERT_NO_FATAL_FAILURE(Seed(server_.BaseURL()));
    // A report server that takes the request and never answers within the test.
    server_.SetReply(200, "{\"result\":1}", 60000);
    ServiceProcess::Service svc;
    ASSERT_TRUE(svc.Launch(env_.Path("out.txt")));
    // The request has reached the server: the service waits for the answer now.
    ASSERT_TRUE(server_.WaitRequests(1, 20000)) << svc.Output();
    int st = 0;
    long stopMs = 0;
    ASSERT_TRUE(svc.Stop(SIGTERM, 10000, &st, &stopMs)) << svc.Output();
    RecordProperty("stop_ms", (int)stopMs);
    // Ended by the stop, not by the report's own time limit, which would have ended the wait
    // (and the service after it) close to a whole limit after the request: the stop takes
    // a fraction of it even on a busy machine.
    EXPECT_LT(stopMs, VNHTTP_TIMEOUT_MS_DEFAULT / 2) << svc.Output();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(0, WEXITSTATUS(st)) << svc.Output();
    std::string out = svc.Output();
    EXPECT_EQ(std::string::npos, out.find("listening")) << out;
    EXPECT_NE(std::string::npos, out.find("QuonelCCID: stopped")) << out;
    EXPECT_FALSE(ServiceProcess::PortAccepts(port_));
    // The report was never answered, so never taken as accepted.
    EXPECT_EQ(1, server_.RequestCount());
    EXPECT_EQ("qword:0000000000000000", StoredValue(env_, "AppUseDate"));
}

// A report whose host only a DNS server that never answers could name: the report's 5 s
// limit holds for the name lookup too, and the start then listens; the report is kept.
TEST_F(ServiceWebInfo, ReportWhoseHostNeverResolvesHoldsTheStartNoLongerThanItsLimit)
{
    SilentDNS dns(env_.Root());
    if (!dns.Ready())
        GTEST_SKIP() << "needs root and mount namespaces for a resolver of the test's own";
    ASSERT_NO_FATAL_FAILURE(Seed("https://reports.invalid"));
    ServiceProcess::StartOptions options;
    options.Launcher = dns.Launcher();
    ServiceProcess::Service svc;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.Start(port_, env_.Path("out.txt"), 60000, options)) << svc.Output();
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                  .count();
    RecordProperty("listen_ms", (int)ms);
    EXPECT_GT(dns.Queries("reports.invalid"), 0) << "the report never looked its host up";
    // a lookup waited for to its end (30 s) would have held the start past these 25 s
    EXPECT_LT(ms, 25000);
    int st = 0;
    long stopMs = 0;
    ASSERT_TRUE(svc.Stop(SIGTERM, 10000, &st, &stopMs)) << svc.Output();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << svc.Output();
    EXPECT_EQ(0, server_.RequestCount());
    EXPECT_EQ("qword:0000000000000000", StoredValue(env_, "AppUseDate"));
    EXPECT_NE(std::string::npos, StoredValue(env_, "AppUse").find("TUI_Open\\\":1"));
}

}  // namespace
