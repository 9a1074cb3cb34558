// Requests from several threads at once, each with its own client object, while other
// objects are made and destroyed: libcurl's global state is never stopped under a transfer.
#include "HttpsTestServer.h"
#include "VarnoTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoConexHTTP.h"

namespace {

TEST(ConexHTTPThreads, ParallelRequestsEachWithItsOwnObject)
{
    VarnoTestEnv env;
    HttpsTestServer server;
    ASSERT_TRUE(server.Start());
    server.SetReply(200, "{\"result\":1,\"x\":\"y\"}");
    const std::string url = server.BaseURL() + "/1/index.php";
    const std::string ca = server.CAFile();
    const int threads = 4, each = 5;
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                { TVarnoConexHTTPPlatform shortLived; }  // made and destroyed meanwhile
                TVarnoConexHTTP http;
                TVarnoMemory send;
                send.AddFormat("{\"t\":%d,\"i\":%d}", t, i);
                TVarnoJSON reply;
                if (http.Request(1, url.c_str(), &send, &reply, nullptr, ca.c_str()) &&
                    std::string(reply.GetValue(0, "x", "")) == "y")
                    ok++;
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(threads * each, ok.load());
    EXPECT_EQ(threads * each, server.RequestCount());
}

}  // namespace
