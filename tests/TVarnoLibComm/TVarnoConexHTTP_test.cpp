// The HTTP client against a real HTTPS server on loopback with a CA made for the test.
#include "HttpsTestServer.h"
#include "VarnoTestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include "TVarnoConexHTTP.h"
#include "TVarnoRotPadroes.h"

namespace {

class ConexHTTP : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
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
        ASSERT_GT(server_->Port(), 0);
        server_->SetReply(200, "{\"result\":1}");
        url_ = server_->BaseURL() + "/1/index.php";
        ca_ = server_->CAFile();
    }
    std::string DumpFile() const
    {
        TVarnoMemory dir;
        EXPECT_EQ(0, VNRP.AppGetPath(VNPATH_DUMP, &dir));
        return std::string(dir.GetTextSafe()) + "/ConexCurl_dataRecv.html";
    }

    static HttpsTestServer *server_;
    VarnoTestEnv env_;
    std::string url_;
    std::string ca_;
};
HttpsTestServer *ConexHTTP::server_ = nullptr;

// A transfer of these tests may take as long as a busy machine needs (the system's CA store
// and a TLS handshake under the sanitizers can pass the default 5 s): what they check is
// its outcome. The default limit and a transfer that runs out of its limit have tests of
// their own.
constexpr uint32_t kRoomMs = 60000;
template <class Client>
struct Roomy : Client {
    Roomy() { this->TimeOut_ms = kRoomMs; }
};

std::string Text(const TVarnoMemory &m)
{
    return std::string((const char *)m.FileData, m.GetLen());
}

TEST_F(ConexHTTP, PostSendsTheBodyAndKeepsTheReplyWithAZeroByte)
{
    TVarnoConexHTTPPlatform http;
    EXPECT_EQ(0, http.resultCurl);
    EXPECT_EQ(5000u, http.TimeOut_ms);
    http.TimeOut_ms = kRoomMs;
    TVarnoMemory send, recv, header;
    send.AddString("{\"a\":\"b\\u00e7\"}");
    header.AddString("X-Varno-Test: 1");
    server_->SetReply(200, "{\"result\":1,\"x\":\"y\"}");
    int before = server_->RequestCount();
    ASSERT_EQ(1, http.Request_Platform(1, url_.c_str(), &send, &recv, &header, ca_.c_str()));
    EXPECT_EQ(200, http.HttpCodeResponse);
    EXPECT_EQ(0, http.resultCurl);
    EXPECT_EQ(std::string("{\"result\":1,\"x\":\"y\"}", 20) + std::string(1, '\0'), Text(recv));
    ASSERT_EQ(before + 1, server_->RequestCount());
    EXPECT_EQ("{\"a\":\"b\\u00e7\"}", server_->RequestBody(before));
    EXPECT_EQ("/1/index.php", server_->RequestPath(before));
    EXPECT_EQ("application/json", server_->RequestContentType(before));
    EXPECT_EQ("Varno", server_->RequestUserAgent(before));
    EXPECT_EQ("POST", server_->RequestMethod(before));

    // The saved body ends with the zero byte and is readable by its owner only.
    EXPECT_EQ(Text(recv), env_.ReadFile(DumpFile()));
    struct stat st;
    ASSERT_EQ(0, stat(DumpFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

struct ReplyCase {
    const char *name;
    int status;
    std::string body;
    int platformResult;  // Request_Platform
    int jsonResult;      // TVarnoConexHTTP::Request
    const char *x;       // value of "x" after decoding, when it decodes
};

TEST_F(ConexHTTP, RepliesAsTheClientTakesThem)
{
    const std::string bom = "\xEF\xBB\xBF";
    const ReplyCase cases[] = {
        {"plain", 200, "{\"x\":\"v\"}", 1, 1, "v"},
        {"bom at start", 200, bom + "{\"x\":\"v\"}", 1, 1, "v"},
        {"text before the brace", 200, "garbage {\"x\":\"v\"}", 1, 1, "v"},
        {"bom inside stays", 200, "{\"x\":\"" + bom + "\"}", 1, 1, "\xEF\xBB\xBF"},
        {"no brace", 200, "result=1", 1, 0, nullptr},
        {"empty body", 200, "", 1, 0, nullptr},
        {"broken json", 200, "{\"x\":", 1, 0, nullptr},
        {"status 201", 201, "{\"x\":\"v\"}", 0, 0, nullptr},
        {"status 404", 404, "{\"x\":\"v\"}", 0, 0, nullptr},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        server_->SetReply(c.status, c.body);
        unlink(DumpFile().c_str());
        Roomy<TVarnoConexHTTPPlatform> raw;
        TVarnoMemory send, recv;
        send.AddString("{}");
        EXPECT_EQ(c.platformResult, raw.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, ca_.c_str()));
        EXPECT_EQ(c.status, raw.HttpCodeResponse);
        // A failed status saves nothing.
        EXPECT_EQ(c.platformResult == 1, env_.Exists(DumpFile()));

        Roomy<TVarnoConexHTTP> http;
        TVarnoJSON reply;
        EXPECT_EQ(c.jsonResult, http.Request(1, url_.c_str(), &send, &reply, nullptr, ca_.c_str()));
        if (c.x) {
            const char *x = reply.GetValue(0, "x");
            ASSERT_NE(nullptr, x);
            EXPECT_STREQ(c.x, x);
        }
    }
}

TEST_F(ConexHTTP, PeerIsVerifiedInEveryCase)
{
    int before = server_->RequestCount();
    TVarnoMemory send, recv;
    send.AddString("{}");
    {
        // A CA file that does not exist: no transfer at all.
        Roomy<TVarnoConexHTTPPlatform> http;
        std::string missing = env_.Path("no-such-ca.pem");
        EXPECT_EQ(0, http.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, missing.c_str()));
        EXPECT_EQ(0, http.HttpCodeResponse);
    }
    {
        // Another CA: the server's certificate is refused.
        Roomy<TVarnoConexHTTPPlatform> http;
        std::string other = server_->OtherCAFile();
        EXPECT_EQ(0, http.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, other.c_str()));
        EXPECT_EQ(60, http.resultCurl);  // CURLE_PEER_FAILED_VERIFICATION
    }
    {
        // No CA file: the system's store, which does not know the test CA.
        Roomy<TVarnoConexHTTPPlatform> http;
        EXPECT_EQ(0, http.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, nullptr));
        EXPECT_EQ(60, http.resultCurl);
    }
    EXPECT_EQ(before, server_->RequestCount());
    {
        // The certificate names localhost too.
        Roomy<TVarnoConexHTTPPlatform> http;
        std::string byName = server_->BaseURLByName() + "/1/index.php";
        EXPECT_EQ(1, http.Request_Platform(1, byName.c_str(), &send, &recv, nullptr, ca_.c_str()));
    }
}

TEST_F(ConexHTTP, OnlyHttpAndHttpsAreFollowed)
{
    Roomy<TVarnoConexHTTPPlatform> http;
    TVarnoMemory recv;
    EXPECT_EQ(0, http.Request_Platform(1, "file:///etc/hostname", nullptr, &recv, nullptr, nullptr));
    EXPECT_EQ(1, http.resultCurl);  // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_EQ(0u, recv.GetLen());
    EXPECT_EQ(0, http.Request_Platform(1, nullptr, nullptr, &recv, nullptr, nullptr));
    EXPECT_EQ(0, http.Request_Platform(1, "", nullptr, &recv, nullptr, nullptr));
}

TEST_F(ConexHTTP, ATransferEndsAtItsTimeLimit)
{
    server_->SetReply(200, "{\"result\":1}", 3000);
    Roomy<TVarnoConexHTTPPlatform> http;
    http.TimeOut_ms = 300;
    TVarnoMemory send, recv;
    send.AddString("{}");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, http.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, ca_.c_str()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(28, http.resultCurl);  // CURLE_OPERATION_TIMEDOUT
    EXPECT_LT(ms, 2500);
    server_->SetReply(200, "{\"result\":1}");
}

TEST_F(ConexHTTP, GetDoesNotSendTheBody)
{
    Roomy<TVarnoConexHTTPPlatform> http;
    TVarnoMemory send, recv;
    send.AddString("{\"secret\":1}");
    int before = server_->RequestCount();
    EXPECT_EQ(1, http.Request_Platform(0, url_.c_str(), &send, &recv, nullptr, ca_.c_str()));
    ASSERT_EQ(before + 1, server_->RequestCount());
    EXPECT_EQ("GET", server_->RequestMethod(before));
    EXPECT_EQ("", server_->RequestBody(before));
}

TEST_F(ConexHTTP, ContentTypeHeaderByItsNumber)
{
    const struct {
        uint8_t type;
        const char *header;
    } cases[] = {{0, ""}, {1, "application/json"}, {2, "text/xml"}, {3, "soap+xml"}, {5, ""}, {255, ""}};
    for (auto &c : cases) {
        SCOPED_TRACE((int)c.type);
        Roomy<TVarnoConexHTTPPlatform> http;
        http.ContentType = c.type;
        TVarnoMemory send, recv;
        send.AddString("<a/>");
        int before = server_->RequestCount();
        EXPECT_EQ(1, http.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, ca_.c_str()));
        ASSERT_EQ(before + 1, server_->RequestCount());
        std::string ct = server_->RequestContentType(before);
        if (*c.header)
            EXPECT_EQ(c.header, ct);
        else  // libcurl's own form type for a plain POST
            EXPECT_TRUE(ct.empty() || ct == "application/x-www-form-urlencoded") << ct;
    }
}

TEST_F(ConexHTTP, MultipartBodyCarriesEveryPairInOrder)
{
    Roomy<TVarnoConexHTTPPlatform> http;
    http.ContentType = 0;  // libcurl writes the multipart header with its boundary
    TVarnoMemoryListInfo parts;
    parts.Add("first", "one", -1);
    parts.Add("second", "two\0bytes", 9);
    TVarnoMemory recv;
    int before = server_->RequestCount();
    EXPECT_EQ(1, http.Request_Platform(1, url_.c_str(), nullptr, &recv, nullptr, ca_.c_str(), &parts));
    ASSERT_EQ(before + 1, server_->RequestCount());
    EXPECT_EQ(0u, server_->RequestContentType(before).find("multipart/form-data; boundary="));
    std::string body = server_->RequestBody(before);
    size_t a = body.find("name=\"first\"\r\n\r\none\r\n");
    size_t b = body.find(std::string("name=\"second\"\r\n\r\ntwo\0bytes\r\n", 28));
    EXPECT_NE(std::string::npos, a);
    EXPECT_NE(std::string::npos, b);
    EXPECT_LT(a, b);
}

int DropAll(void *, const void *, size_t) { return 0; }
int KeepAll(void *data, const void *, size_t count)
{
    *(size_t *)data += count;
    return 1;
}

TEST_F(ConexHTTP, WriteHandlerAndReplyLimit)
{
    char bytes[8] = "abcdefg";
    EXPECT_EQ(7u, web_writeFunc(bytes, 1, 7, nullptr));
    TVarnoMemory buf;
    TVarnoHTTPRecvContext drop = {&buf, DropAll, nullptr, 0, 0};
    EXPECT_EQ(7u, web_writeFunc(bytes, 7, 1, &drop));
    EXPECT_EQ(0u, buf.GetLen());
    size_t seen = 0;
    TVarnoHTTPRecvContext keep = {&buf, KeepAll, &seen, 10, 0};
    EXPECT_EQ(7u, web_writeFunc(bytes, 1, 7, &keep));
    EXPECT_EQ(7u, seen);
    EXPECT_EQ("abcdefg", Text(buf));
    EXPECT_EQ(0u, web_writeFunc(bytes, 1, 7, &keep));  // beyond the limit: the transfer ends
    EXPECT_EQ(1, keep.Overflow);

    // Over the wire: a reply longer than MaxRecv fails the request.
    server_->SetReply(200, "{\"x\":\"" + std::string(5000, 'a') + "\"}");
    Roomy<TVarnoConexHTTPPlatform> http;
    http.MaxRecv = 1000;
    TVarnoMemory send, recv;
    send.AddString("{}");
    EXPECT_EQ(0, http.Request_Platform(1, url_.c_str(), &send, &recv, nullptr, ca_.c_str()));
    EXPECT_EQ(23, http.resultCurl);  // CURLE_WRITE_ERROR
    // Without a receive buffer the body is dropped, not written to the standard output.
    Roomy<TVarnoConexHTTPPlatform> quiet;
    EXPECT_EQ(1, quiet.Request_Platform(1, url_.c_str(), &send, nullptr, nullptr, ca_.c_str()));
}

}  // namespace
