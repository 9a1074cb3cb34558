#pragma once
// A real HTTPS server on loopback for the tests of the HTTP and web-service clients.
//
// Start() makes a CA and a server certificate for "localhost" / 127.0.0.1 with openssl
// (in a fresh folder), starts Debian's /usr/bin/python3 with http.server and ssl on
// 127.0.0.1 port 0 and reads the port the server reports. Each POST or GET is recorded
// (path, Content-Type, User-Agent, method and the body) and answered with the reply set by SetReply.
//
//   HttpsTestServer srv;
//   ASSERT_TRUE(srv.Start());
//   srv.SetReply(200, "{\"result\":1}");
//   ... post to srv.BaseURL() + "/1/index.php", trusting srv.CAFile() ...
//   ASSERT_EQ(1, srv.RequestCount());
//   std::string body = srv.RequestBody(0);
#include <sys/types.h>

#include <string>

class HttpsTestServer {
public:
    HttpsTestServer();
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer &) = delete;
    HttpsTestServer &operator=(const HttpsTestServer &) = delete;

    // Certificates, then the server; true when it reported its port within 20 s.
    bool Start();
    void Stop();

    int Port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string BaseURL() const;
    // "https://localhost:<port>"
    std::string BaseURLByName() const;
    // PEM file of the test CA.
    std::string CAFile() const { return dir_ + "/ca.pem"; }
    // PEM file of a second CA that did not sign the server's certificate.
    std::string OtherCAFile() const { return dir_ + "/other-ca.pem"; }

    // Reply to the next requests: status, body bytes and a delay before answering.
    void SetReply(int Status, const std::string &Body, int DelayMs = 0);

    // Requests received so far.
    int RequestCount() const;
    // Waits up to TimeoutMs for at least Count requests; true when they came.
    bool WaitRequests(int Count, int TimeoutMs) const;
    std::string RequestBody(int Index) const;
    std::string RequestPath(int Index) const;
    std::string RequestContentType(int Index) const;
    std::string RequestUserAgent(int Index) const;
    std::string RequestMethod(int Index) const;

private:
    bool MakeCertificates();
    std::string Meta(int Index, int Line) const;

    std::string dir_;
    pid_t pid_;
    int port_;
    int lifeFd_;  // write end of the server's stdin: closing it (or dying) ends the server
};
