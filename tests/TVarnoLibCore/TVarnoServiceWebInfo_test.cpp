// The web-service client against a real HTTPS server on loopback: request format, reply
// handling, the usage history with its 24-hour rule, and the exception report.
#include "HexUtil.h"
#include "HttpsTestServer.h"
#include "VarnoTestEnv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstring>
#include <stdexcept>
#include <string>

#include "TVarnoAppConfig.h"
#include "TVarnoConexHTTP.h"
#include "TVarnoCrypto.h"
#include "TVarnoException.h"
#include "TVarnoLibApp.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoServiceWebInfo.h"

namespace {

const uint64_t kDay1Noon = 1773144000000ull;  // 2026-03-10 12:00:00 UTC
const uint64_t kHourMs = 3600ull * 1000ull;

// Fixed machine facts, so the identifier in the reports is known.
const TVarnoMachineFacts kFacts = {
    [] { return "fake-host"; },
    [] { return "fake-user"; },
    [](int, TVarnoDiskInfo *d) {
        std::memset(d, 0, sizeof *d);
        std::strcpy(d->Product, "FakeDisk");
        std::strcpy(d->SerialNumber, "SN1");
        return 1;
    },
    [](TVarnoCPUInfo *c) {
        std::memset(c, 0, sizeof *c);
        std::strcpy(c->Name, "FakeCPU");
        return 1;
    },
};

std::string UpperHex(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string FromHexText(const std::string &hex)
{
    HexUtil::Bytes b = HexUtil::FromHex(hex);
    return std::string(b.begin(), b.end());
}

// A JSON string value as the document writes it (an empty text is written as null).
std::string Str(const char *v)
{
    if (!v || !*v)
        return "null";
    return std::string("\"") + v + "\"";
}

// One decoded request.
struct Sent {
    std::string body;
    int reqType = 0;
    std::string inner;    // text of reqValue
    std::string content;  // text of the inner "content"
    TVarnoJSON innerDoc;
    TVarnoJSON contentDoc;
};

void Decode(const std::string &body, Sent *s)
{
    s->body = body;
    TVarnoJSON doc;
    ASSERT_EQ(1, doc.LoadFromMemory(body.c_str())) << body;
    s->reqType = doc.GetValue_Int(0, "reqType", -1);
    const char *rv = doc.GetValue(0, "reqValue");
    ASSERT_NE(nullptr, rv);
    s->inner = FromHexText(rv);
    ASSERT_EQ(1, s->innerDoc.LoadFromMemory(s->inner.c_str())) << s->inner;
    const char *content = s->innerDoc.GetValue(0, "content");
    ASSERT_NE(nullptr, content);
    s->content = FromHexText(content);
    ASSERT_EQ(1, s->contentDoc.LoadFromMemory(s->content.c_str())) << s->content;
}

class WebInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TVarnoConexHTTP_InstallWebInfoHooks();  // as the program does at its start
        server_ = new HttpsTestServer();
        ASSERT_TRUE(server_->Start());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, server_);
        server_->SetReply(200, "{\"result\":1}");
        VNRP.myPC_FactsSource = &kFacts;
        VNRP.myPC_UniqueVNIDReset();
        SetClock(kDay1Noon);
        TVarnoAPP_Start(1);  // no URL yet: nothing is sent
        ASSERT_NE(nullptr, VNCONFIG);
        ASSERT_EQ(1, VNCONFIG->SetValue("AppUse", ""));
        ASSERT_EQ(1, VNCONFIG->SetValue("AppUseDate", (int64_t)0));
        SetURL(server_->BaseURL());
    }
    void TearDown() override
    {
        TVarnoAPP_Destroy();
        TVarnoException::ReportHook = nullptr;
        VNRP.UseEmulClock = 0;
        VNRP.myPC_FactsSource = nullptr;
        VNRP.myPC_UniqueVNIDReset();
        VNRP.MemExceptionLog.Clear();
    }
    void SetURL(const std::string &url, bool trusted = true)
    {
        ASSERT_EQ(1, VNCONFIG->SetValue("WebInfo_URL", url.c_str()));
        ASSERT_EQ(1, VNCONFIG->SetValue("WebInfo_CAFile", trusted ? server_->CAFile().c_str() : ""));
    }
    static void SetClock(uint64_t ms)
    {
        VNRP.UseEmulClock = 1;
        VNRP.EmulClockBaseTime = ms;
        VNRP.EmulClockBaseTick = VNRP.GetTickCount();
    }
    std::string Dump(const char *name) const
    {
        TVarnoMemory dir;
        EXPECT_EQ(0, VNRP.AppGetPath(VNPATH_DUMP, &dir));
        return std::string(dir.GetTextSafe()) + "/" + name;
    }
    std::string AppUse() const { return VNCONFIG->GetValueStr("AppUse"); }
    int64_t AppUseDate() const { return VNCONFIG->GetValueInt64("AppUseDate"); }

    static HttpsTestServer *server_;
    VarnoTestEnv env_;
};
HttpsTestServer *WebInfo::server_ = nullptr;

TEST_F(WebInfo, RequestBodyByteForByte)
{
    TVarnoJSON content;
    content.AddString("k", "v \"q\"");
    content.AddInt("n", -5);
    TVarnoServiceWebInfo wi;
    int before = server_->RequestCount();
    ASSERT_EQ(0, wi.Request(1234, &content, nullptr));
    ASSERT_EQ(before + 1, server_->RequestCount());
    EXPECT_EQ("/1/index.php", server_->RequestPath(before));
    EXPECT_EQ("application/json", server_->RequestContentType(before));

    Sent s;
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(before), &s));
    EXPECT_EQ(1234, s.reqType);
    EXPECT_EQ("{\"reqType\":1234,\"reqValue\":\"" + UpperHex(s.inner) + "\"}", s.body);
    EXPECT_EQ("{\"k\":\"v \\\"q\\\"\",\"n\":-5}", s.content);

    // The machine identifier: SHA-256 of the facts with the user name.
    std::string facts = "fake-hostfake-userFakeDiskSN1FakeCPU";
    unsigned char md[32];
    unsigned int mdLen = 0;
    EVP_Digest(facts.data(), facts.size(), md, &mdLen, EVP_sha256(), nullptr);
    std::string vnid = UpperHex(std::string((const char *)md, mdLen));

    const char *cod = s.innerDoc.GetValue(0, "CodReport");
    ASSERT_NE(nullptr, cod);
    EXPECT_GE(std::strlen(cod), 6u);
    EXPECT_STREQ(cod, wi.CodReport.GetTextSafe());
    std::string expected = std::string("{") + "\"CodReport\":" + Str(cod) +
                           ",\"APP_ModuleVersion\":\"2.0.9\",\"APP_ProductVersion\":\"2.0.9\","
                           "\"APP_ModuleName\":\"QuonelCCID\",\"APP_ModuleDesc\":\"QuonelCCID\","
                           "\"APP_ProductCode\":\"KT552\",\"APP_ProductName\":\"Quonel\","
                           "\"APP_TitleShow\":\"QuonelCCID - 2.0.9\",\"APP_BuildBinaryExt\":\".EXE\","
                           "\"APP_BuildIsDebug\":0," +
                           "\"APP_InstanceFileName\":" + Str(VNRP.myAPP_InstanceFileName(1)) +
                           ",\"APP_InstanceFileVersion\":" + Str(VNRP.myAPP_InstanceFileVersion()) +
                           ",\"PC_HostName\":" + Str(VNRP.myPC_HostName()) +
                           ",\"PC_UserName\":" + Str(VNRP.myPC_UserName()) +
                           ",\"PC_WorkGroup\":" + Str(VNRP.myPC_WorkGroup()) +
                           ",\"PC_Version_OS\":" + Str(VNRP.myPC_Version_OS()) +
                           ",\"PC_UniqueVNID\":\"" + vnid + "\"" +
                           ",\"CNF_AppPathInstalled\":" + Str(VNCONFIG->GetValueStr("AppPathInstalled")) +
                           ",\"CNF_RTC_TimeZone_Hour\":" + std::to_string(VNCONFIG->GetValueInt("RTC_TimeZone_Hour")) +
                           ",\"CNF_LOG_Enabled\":" + std::to_string(VNCONFIG->GetValueInt("LOG_Enabled")) +
                           ",\"CNF_LOG_Enabled_Service\":0" + ",\"content\":\"" + UpperHex(s.content) + "\"}";
    EXPECT_EQ(expected, s.inner);

    // The dump files hold the request and the reply, for the service's user only.
    EXPECT_EQ(s.body, env_.ReadFile(Dump("WebInfo_Send.html")));
    EXPECT_EQ("{\"result\":1}", env_.ReadFile(Dump("WebInfo_Recv.html")));
    for (const char *f : {"WebInfo_Send.html", "WebInfo_Recv.html", "ConexCurl_dataRecv.html"}) {
        struct stat st;
        ASSERT_EQ(0, stat(Dump(f).c_str(), &st)) << f;
        EXPECT_EQ(0600u, st.st_mode & 0777) << f;
    }
}

TEST_F(WebInfo, RepliesOfTheService)
{
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char *name;
        int status;
        std::string body;
        int result;
        const char *msg;
    } cases[] = {
        {"accepted", 200, "{\"result\":1}", 0, ""},
        {"accepted with bom", 200, bom + "{\"result\":1}", 0, ""},
        {"refused", 200, "{\"result\":0}", 51, "Serviço executado no servidor com erro"},
        {"message", 200, "{\"result\":1,\"result_msg\":\"x\"}", 57, "x"},
        {"empty message", 200, "{\"result\":1,\"result_msg\":\"\",\"result_echo\":\"e\"}", 0, ""},
        {"no result", 200, "{\"result_echo\":\"e\"}", 51, "Serviço executado no servidor com erro"},
        {"status 201", 201, "{\"result\":1}", 49, "Erro requisição com servidor"},
        {"status 404", 404, "{\"result\":1}", 49, "Erro requisição com servidor"},
        {"no brace", 200, "result=1", 49, "Erro requisição com servidor"},
    };
    TVarnoJSON content;
    content.AddInt("a", 1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_->SetReply(c.status, c.body);
        TVarnoServiceWebInfo wi;
        int before = server_->RequestCount();
        EXPECT_EQ(c.result, wi.Request(9001, &content, nullptr));
        EXPECT_EQ(before + 1, server_->RequestCount());
        EXPECT_STREQ(c.msg, wi.resultMsg.GetTextSafe());
    }
    // The echo, and a result value handed back.
    server_->SetReply(200, "{\"result\":1,\"result_echo\":\"hello\"}");
    TVarnoServiceWebInfo echo;
    EXPECT_EQ(0, echo.Request(9001, &content, nullptr));
    EXPECT_STREQ("hello", echo.resultEcho.GetTextSafe());

    server_->SetReply(200, "{\"result\":1,\"result_value\":{\"v\":7}}");
    TVarnoServiceWebInfo value;
    TVarnoJSON got;
    EXPECT_EQ(0, value.Request(9001, &content, &got));
    EXPECT_EQ(7, got.GetValue_Int(0, "v", -1));

    server_->SetReply(200, "{\"result\":1,\"result_value\":\"not json\"}");
    TVarnoServiceWebInfo bad;
    EXPECT_EQ(64, bad.Request(9001, &content, &got));
    EXPECT_STREQ("Erro decode result_value", bad.resultMsg.GetTextSafe());
    EXPECT_EQ(0u, got.Count());
}

TEST_F(WebInfo, EndpointSettings)
{
    TVarnoJSON content;
    content.AddInt("a", 1);
    int before = server_->RequestCount();
    {
        // Empty: nothing is sent and nothing waits.
        SetURL("");
        TVarnoServiceWebInfo wi;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(32, wi.Request(9001, &content, nullptr));
        EXPECT_EQ(32, wi.Except_Report(0, 1, nullptr));
        EXPECT_EQ(0, wi.Software_Usage(1));
        // no transfer waited (one would take up to its limit); the rest is room for a busy machine
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(VNHTTP_TIMEOUT_MS_DEFAULT));
        EXPECT_FALSE(env_.Exists(Dump("WebInfo_Send.html")));
        EXPECT_NE(std::string::npos, AppUse().find("\"TUI_Install\":1"));  // counted, kept
    }
    {
        // Only https.
        SetURL("http://127.0.0.1:" + std::to_string(server_->Port()));
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(49, wi.Request(9001, &content, nullptr));
    }
    {
        // Without the CA setting the system's store is used, which does not know the test CA.
        SetURL(server_->BaseURL(), false);
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(49, wi.Request(9001, &content, nullptr));
        ASSERT_NE(nullptr, wi.ConexHTTP);
        EXPECT_EQ(60, wi.ConexHTTP->resultCurl);
    }
    EXPECT_EQ(before, server_->RequestCount());
    {
        // A trailing slash of the endpoint, and a host name.
        SetURL(server_->BaseURLByName() + "/");
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Request(9001, &content, nullptr));
        ASSERT_EQ(before + 1, server_->RequestCount());
        EXPECT_EQ("/1/index.php", server_->RequestPath(before));
    }
}

TEST_F(WebInfo, AServiceThatDoesNotAnswerCostsAtMostTheTimeLimit)
{
    server_->SetReply(200, "{\"result\":1}", 9000);
    TVarnoJSON content;
    content.AddInt("a", 1);
    TVarnoServiceWebInfo wi;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(49, wi.Request(9001, &content, nullptr));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 4500);
    // ended by the limit (result 28), before the answer would have come
    EXPECT_LT(ms, 9000);
    ASSERT_NE(nullptr, wi.ConexHTTP);
    EXPECT_EQ(28, wi.ConexHTTP->resultCurl);
    server_->SetReply(200, "{\"result\":1}");
}

TEST_F(WebInfo, UsageHistoryAcrossDaysAndTheDailyRule)
{
    int base = server_->RequestCount();
    // Day 1: the first open is sent (AppUseDate 0), the service refuses it: kept.
    server_->SetReply(200, "{\"result\":0}");
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(51, wi.Software_Usage(3));
    }
    EXPECT_EQ("{\"QuonelCCID\":[{\"2026-03-10\":[{\"TUI_Open\":1}]}]}", AppUse());
    EXPECT_EQ(0, AppUseDate());
    ASSERT_EQ(base + 1, server_->RequestCount());

    // Day 2, still refused: both days are kept.
    SetClock(kDay1Noon + 24 * kHourMs);
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(51, wi.Software_Usage(3));
    }
    EXPECT_EQ("{\"QuonelCCID\":[{\"2026-03-10\":[{\"TUI_Open\":1}],\"2026-03-11\":[{\"TUI_Open\":1}]}]}", AppUse());

    // Accepted: the report carries the history; AppUse is emptied and AppUseDate stamped.
    server_->SetReply(200, "{\"result\":1}");
    const std::string history =
        "{\"QuonelCCID\":[{\"2026-03-10\":[{\"TUI_Open\":1}],\"2026-03-11\":[{\"TUI_Open\":2}]}]}";
    uint64_t stamp = kDay1Noon + 24 * kHourMs;
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(3));
    }
    ASSERT_EQ(base + 3, server_->RequestCount());
    Sent s;
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base + 2), &s));
    EXPECT_EQ(9001, s.reqType);
    EXPECT_EQ(history, s.content);
    EXPECT_EQ("", AppUse());
    EXPECT_GE((uint64_t)AppUseDate(), stamp);
    EXPECT_LT((uint64_t)AppUseDate(), stamp + 60000);
    stamp = (uint64_t)AppUseDate();

    // 23 h 59 min later: counted, not sent.
    SetClock(stamp + 24 * kHourMs - 60000);
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(3));
    }
    EXPECT_EQ(base + 3, server_->RequestCount());
    EXPECT_EQ("{\"QuonelCCID\":[{\"2026-03-12\":[{\"TUI_Open\":1}]}]}", AppUse());
    // An install is sent whatever AppUseDate says.
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(1));
    }
    ASSERT_EQ(base + 4, server_->RequestCount());
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base + 3), &s));
    EXPECT_EQ("{\"QuonelCCID\":[{\"2026-03-12\":[{\"TUI_Open\":1,\"TUI_Install\":1}]}]}", s.content);
    EXPECT_EQ("", AppUse());
    stamp = (uint64_t)AppUseDate();

    // An uninstall too; then 24 hours after the last stamp an open is sent again.
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(2));
    }
    ASSERT_EQ(base + 5, server_->RequestCount());
    stamp = (uint64_t)AppUseDate();
    SetClock(stamp + 24 * kHourMs);
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(3));
    }
    EXPECT_EQ(base + 6, server_->RequestCount());
    EXPECT_EQ("", AppUse());

    // Within the day nothing more is sent; the history survives in the store and a later
    // start adds its own open to it.
    SetClock(stamp + 25 * kHourMs);
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(3));
    }
    EXPECT_EQ(base + 6, server_->RequestCount());
    TVarnoAPP_Destroy();
    TVarnoAPP_Start(1);
    ASSERT_NE(nullptr, VNCONFIG);
    EXPECT_EQ(base + 6, server_->RequestCount());
    EXPECT_EQ("{\"QuonelCCID\":[{\"2026-03-13\":[{\"TUI_Open\":2}]}]}", AppUse());
    // Anything else than 1, 2 or 3 counts nothing.
    {
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(0, wi.Software_Usage(7));
    }
    EXPECT_EQ("{\"QuonelCCID\":[{\"2026-03-13\":[{\"TUI_Open\":2}]}]}", AppUse());
}

// A guarded operation whose body throws; *Line receives the line of its scope.
void Throwing(int *Line)
{
    *Line = __LINE__; VNGUARD_BEGIN("WebInfoTest::Throwing")
        throw std::runtime_error("boom");
    VNGUARD_END
}

std::string JsonEscaped(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

TEST_F(WebInfo, ExceptionReportFromAGuardedScope)
{
    VNRP.MemExceptionLog.Clear();
    VNRP.MemExceptionLog.AddString("line one\nline \"two\"\n");
    const std::string log = JsonEscaped("line one\nline \"two\"\n");
    int base = server_->RequestCount();
    int line = 0;

    // With a frame: the scope that caught.
    Throwing(&line);
    ASSERT_EQ(base + 1, server_->RequestCount());
    Sent s;
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base), &s));
    EXPECT_EQ(9000, s.reqType);
    EXPECT_EQ(std::string("{\"ShowWindow\":1,\"StateOfExceptionCall\":1,\"ExceptionCode\":0,\"ExceptionFlags\":0,"
                          "\"ExceptionAddress\":0,\"File\":\"") +
                  __FILE__ + "\",\"Function\":\"WebInfoTest::Throwing\",\"Line\":" + std::to_string(line) +
                  ",\"LogFile\":\"" + log + "\",\"ReportMemSize\":10240}",
              s.content);

    // Without a frame: an exception reported when no scope is open.
    VNExceptionCaught();
    ASSERT_EQ(base + 2, server_->RequestCount());
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base + 1), &s));
    EXPECT_EQ("{\"ShowWindow\":1,\"StateOfExceptionCall\":2,\"LogFile\":\"" + log + "\",\"ReportMemSize\":10240}",
              s.content);

    // A smaller memory size keeps the newest bytes; 0 sends no log at all.
    ASSERT_EQ(1, VNCONFIG->SetValue("EXC_ReportMemSize", (int32_t)6));
    VNExceptionCaught();
    ASSERT_EQ(base + 3, server_->RequestCount());
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base + 2), &s));
    EXPECT_EQ("{\"ShowWindow\":1,\"StateOfExceptionCall\":2,\"LogFile\":\"" + JsonEscaped("\"two\"\n") +
                  "\",\"ReportMemSize\":6}",
              s.content);
    ASSERT_EQ(1, VNCONFIG->SetValue("EXC_ReportMemSize", (int32_t)0));
    Throwing(&line);
    ASSERT_EQ(base + 4, server_->RequestCount());
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base + 3), &s));
    EXPECT_EQ(std::string::npos, s.content.find("LogFile"));
    EXPECT_NE(std::string::npos, s.content.find("\"Line\":" + std::to_string(line) + ",\"ReportMemSize\":0}"));

    // Reports switched off: nothing is sent.
    ASSERT_EQ(1, VNCONFIG->SetValue("EXC_ReportEnabled", (int32_t)0));
    Throwing(&line);
    EXPECT_EQ(base + 4, server_->RequestCount());
}

// Without the HTTP client's hooks (a program that did not install them) a report that is due
// fails as a failed request and nothing is sent; the guarded operation goes on.
TEST_F(WebInfo, WithoutTheHTTPClientHooksNothingIsSent)
{
    struct Hooks {
        decltype(TVarnoServiceWebInfo_CreateHTTPHook) create = TVarnoServiceWebInfo_CreateHTTPHook;
        decltype(TVarnoServiceWebInfo_DestroyHTTPHook) destroy = TVarnoServiceWebInfo_DestroyHTTPHook;
        decltype(TVarnoServiceWebInfo_RequestHTTPHook) request = TVarnoServiceWebInfo_RequestHTTPHook;
        ~Hooks()
        {
            TVarnoServiceWebInfo_CreateHTTPHook = create;
            TVarnoServiceWebInfo_DestroyHTTPHook = destroy;
            TVarnoServiceWebInfo_RequestHTTPHook = request;
        }
    } saved;
    TVarnoJSON content;
    content.AddInt("a", 1);
    int base = server_->RequestCount();
    // none of the three, or only the request missing
    for (int onlyRequestMissing = 0; onlyRequestMissing < 2; onlyRequestMissing++) {
        TVarnoServiceWebInfo_CreateHTTPHook = onlyRequestMissing ? saved.create : nullptr;
        TVarnoServiceWebInfo_DestroyHTTPHook = onlyRequestMissing ? saved.destroy : nullptr;
        TVarnoServiceWebInfo_RequestHTTPHook = nullptr;
        TVarnoServiceWebInfo wi;
        EXPECT_EQ(onlyRequestMissing != 0, wi.ConexHTTP != nullptr);
        EXPECT_EQ(49, wi.Request(9001, &content, nullptr));
        EXPECT_STREQ("Erro requisição com servidor", wi.resultMsg.GetTextSafe());
        EXPECT_EQ(49, wi.Except_Report(0, 1, nullptr));
        int line = 0;
        Throwing(&line);
    }
    EXPECT_EQ(base, server_->RequestCount());

    // Installed again: the same client sends.
    TVarnoConexHTTP_InstallWebInfoHooks();
    TVarnoServiceWebInfo wi;
    EXPECT_EQ(0, wi.Request(9001, &content, nullptr));
    EXPECT_EQ(base + 1, server_->RequestCount());
}

// Machine facts that throw while the identifier is computed, with reports configured: the
// guarded scope's report asks for the identifier again on the same thread. The call comes
// back (no identifier) within the report's time limit, the report is sent without an
// identifier, and later calls are not blocked either.
const TVarnoMachineFacts kThrowingFacts = {
    [] { return "fake-host"; },
    [] { return "fake-user"; },
    [](int, TVarnoDiskInfo *) -> int { throw std::runtime_error("disk"); },
    [](TVarnoCPUInfo *) { return 1; },
};

TEST_F(WebInfo, IdentifierWhoseFactsThrowDoesNotLockItsOwnThread)
{
    VNRP.myPC_FactsSource = &kThrowingFacts;
    VNRP.myPC_UniqueVNIDReset();
    int base = server_->RequestCount();
    for (int round = 0; round < 2; round++) {
        auto done = std::make_shared<std::atomic<int>>(-1);
        std::thread([done] {
            TVarnoMemory out;
            done->store(VNRP.myPC_UniqueVNID(TCA_SHA, 1, &out));
        }).detach();  // a locked thread must not hold the test: it is left behind
        // the report's time limit is 5 s; a busy machine gets room beyond it
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done->load() < 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0, done->load()) << "round " << round << ": the call did not come back";
    }
    // each failed computation was reported, with an empty identifier
    ASSERT_EQ(base + 2, server_->RequestCount());
    Sent s;
    ASSERT_NO_FATAL_FAILURE(Decode(server_->RequestBody(base), &s));
    EXPECT_EQ(9000, s.reqType);
    EXPECT_EQ(nullptr, s.innerDoc.GetValue(0, "PC_UniqueVNID")) << s.inner;
    // good facts afterwards: the identifier is computed as usual
    VNRP.myPC_FactsSource = &kFacts;
    TVarnoMemory out;
    EXPECT_EQ(1, VNRP.myPC_UniqueVNID(TCA_SHA, 1, &out));
    EXPECT_EQ(32u, out.GetLen());
}

TEST_F(WebInfo, AFailingExceptionReportDoesNotHoldTheOperation)
{
    // No service at the address: the guarded operation goes on after the failed report.
    SetURL("https://127.0.0.1:1");
    int line = 0;
    auto t0 = std::chrono::steady_clock::now();
    Throwing(&line);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5500));
    EXPECT_EQ(0u, _VNEXCEPTION.load()->Busy.load());
}

}  // namespace
