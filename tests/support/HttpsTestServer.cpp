#include "HttpsTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "VarnoTestEnv.h"

extern char **environ;

namespace {

const char *kServerScript = R"PY(
import http.server, os, ssl, sys, threading, time
d = sys.argv[1]
lock = threading.Lock()

def read(name, default):
    try:
        with open(os.path.join(d, name), 'rb') as f:
            return f.read()
    except OSError:
        return default

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def setup(self):
        # the TLS handshake runs in this request's thread: a slow or refusing client never
        # holds up the accept loop and the clients after it
        self.request.do_handshake()
        super().setup()
    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n > 0 else b''
        with lock:
            i = len([f for f in os.listdir(d) if f.startswith('req_') and f.endswith('.bin')])
            meta = '%s\n%s\n%s\n%s\n' % (self.path, self.headers.get('Content-Type', ''),
                                         self.headers.get('User-Agent', ''), self.command)
            with open(os.path.join(d, 'req_%04d.meta' % i), 'w') as f:
                f.write(meta)
            with open(os.path.join(d, 'req_%04d.tmp' % i), 'wb') as f:
                f.write(body)
            os.rename(os.path.join(d, 'req_%04d.tmp' % i), os.path.join(d, 'req_%04d.bin' % i))
        delay = int(read('reply_delay', b'0') or b'0')
        if delay > 0:
            time.sleep(delay / 1000.0)
        status = int(read('reply_status', b'200') or b'200')
        reply = read('reply_body', b'{"result":1}')
        try:
            self.send_response(status)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        except OSError:
            pass
    do_GET = do_POST
    def log_message(self, *args):
        pass

def watch_parent():
    # stdin is a pipe from the test: its end means the test is gone
    while sys.stdin.buffer.read(1):
        pass
    os._exit(0)
threading.Thread(target=watch_parent, daemon=True).start()

srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
srv.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(d, 'server.pem'), os.path.join(d, 'server.key'))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
srv.handle_error = lambda request, address: None  # a client that refused the certificate
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), (std::streamsize)text.size());
    return (bool)f;
}

std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Run(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

HttpsTestServer::HttpsTestServer() : pid_(-1), port_(-1), lifeFd_(-1)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varno-https-XXXXXX";
    if (mkdtemp(&pattern[0]))
        dir_ = pattern;
}

HttpsTestServer::~HttpsTestServer()
{
    Stop();
    if (!dir_.empty())
        VarnoTestEnv::RemoveTree(dir_);
}

bool HttpsTestServer::MakeCertificates()
{
    const std::string d = dir_;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    WriteText(d + "/server.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    return Run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
               "/ca.pem -days 2 -subj /CN=Varno-Test-CA") &&
           Run("openssl req -x509" + ec + " -keyout " + d + "/other-ca.key -out " + d +
               "/other-ca.pem -days 2 -subj /CN=Varno-Other-CA") &&
           Run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost") &&
           Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext");
}

bool HttpsTestServer::Start()
{
    if (dir_.empty() || !MakeCertificates() || !WriteText(dir_ + "/server.py", kServerScript))
        return false;
    SetReply(200, "{\"result\":1}");
    int fds[2], life[2];
    if (pipe(fds) != 0)
        return false;
    if (pipe2(life, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    lifeFd_ = life[1];  // kept open while the server should run
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, life[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string script = dir_ + "/server.py";
    char *argv[] = {(char *)"/usr/bin/python3", (char *)script.c_str(), (char *)dir_.c_str(), nullptr};
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    close(life[0]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        return false;
    }
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, (size_t)n);
    }
    close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        Stop();
        return false;
    }
    return true;
}

void HttpsTestServer::Stop()
{
    if (lifeFd_ >= 0) {
        close(lifeFd_);
        lifeFd_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

std::string HttpsTestServer::BaseURL() const
{
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsTestServer::BaseURLByName() const
{
    return "https://localhost:" + std::to_string(port_);
}

void HttpsTestServer::SetReply(int Status, const std::string &Body, int DelayMs)
{
    WriteText(dir_ + "/reply_status", std::to_string(Status));
    WriteText(dir_ + "/reply_body", Body);
    WriteText(dir_ + "/reply_delay", std::to_string(DelayMs));
}

int HttpsTestServer::RequestCount() const
{
    int n = 0;
    char name[64];
    for (;;) {
        std::snprintf(name, sizeof name, "/req_%04d.bin", n);
        struct stat st;
        if (stat((dir_ + name).c_str(), &st) != 0)
            return n;
        n++;
    }
}

bool HttpsTestServer::WaitRequests(int Count, int TimeoutMs) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (RequestCount() < Count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string HttpsTestServer::RequestBody(int Index) const
{
    char name[64];
    std::snprintf(name, sizeof name, "/req_%04d.bin", Index);
    return ReadText(dir_ + name);
}

std::string HttpsTestServer::Meta(int Index, int Line) const
{
    char name[64];
    std::snprintf(name, sizeof name, "/req_%04d.meta", Index);
    std::istringstream in(ReadText(dir_ + name));
    std::string l;
    for (int i = 0; i <= Line && std::getline(in, l); i++) {
    }
    return l;
}

std::string HttpsTestServer::RequestPath(int Index) const { return Meta(Index, 0); }
std::string HttpsTestServer::RequestContentType(int Index) const { return Meta(Index, 1); }
std::string HttpsTestServer::RequestUserAgent(int Index) const { return Meta(Index, 2); }
std::string HttpsTestServer::RequestMethod(int Index) const { return Meta(Index, 3); }
