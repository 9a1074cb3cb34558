// A pcscd of the test's own (two virtual readers, no card) that hangs under clients waiting
// on its readers: stopped (SIGSTOP), its socket taken by a process that takes connections and
// never answers, or killed with such a process left on its socket. Clients that leave while
// their wait is inside pcsc-lite, new clients and SIGTERM are each answered within their
// bounds: a cancel of a wait (pcsc-lite opens a new connection to pcscd for it, and waits
// for the answer without limit) holds up nothing but its own session.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ManyReadersPcscd.h"
#include "WaitClient.h"
#include "WaitFor.h"

namespace {

using namespace WaitClient;
using Clock = std::chrono::steady_clock;

int ThreadsOf(pid_t Pid)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

// A socket at Path that takes connections (into its backlog) and never answers.
int SilentListener(const std::string &Path)
{
    ::unlink(Path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, Path.c_str(), sizeof sa.sun_path - 1);
    if (fd < 0 || ::bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || ::listen(fd, 256) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

struct Case {
    const char *What;
    int Clients;   // waiting INFINITE on the first reader
    int Leaving;   // of them, leave once pcscd hangs
    // what becomes of pcscd's socket once pcscd is stopped, before the clients leave: a
    // silent listener takes it (the leaving clients' cancels go there)
    bool SilenceFirst;
    // after the clients left: pcscd is killed and a silent listener takes its socket
    bool KillThenSilence;
};

// pcscd stops answering under waiting clients; some leave; a new client comes; SIGTERM. A
// new client is answered within 20 s, SIGTERM ends the service within 10 s with exit code
// 0, and the leaving clients' cancels start no thread per client.
TEST(QuonelCCIDPcscdHangs, LeavingClientsNewClientsAndTheStopWhilePcscdHangsUnderWaits)
{
    VARNO_REQUIRE_E2E();
    const Case cases[] = {
        {"2 clients, 1 leaves, pcscd stopped", 2, 1, false, false},
        {"20 clients, 10 leave, pcscd stopped", 20, 10, false, false},
        {"20 clients, pcscd stopped and its socket taken by a silent listener, 10 leave", 20, 10, true, false},
        {"20 clients, pcscd stopped, 10 leave, pcscd killed and a silent listener on its socket", 20, 10, false,
         true},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        VarnoTestEnv env;
        ManyReadersPcscd pcscd(env.Path("pcscd"), 2);
        if (!pcscd.Started())
            GTEST_SKIP() << "no pcscd of the test's own here (namespaces need root):\n" << pcscd.Log();
        Svc a;
        ASSERT_TRUE(a.Start(env, "a" + std::to_string(row++), "{\"VarnoDLL\":[" + kDLL + "]}", pcscd.Launcher()))
            << a.Process.Output();
        const std::string reader0 = ManyReadersPcscd::ReaderName(0);
        std::vector<std::unique_ptr<Session>> clients;
        std::string reader;
        for (int i = 0; i < c.Clients; i++) {
            clients.emplace_back(new Session);
            Session &s = *clients.back();
            ASSERT_TRUE(s.Establish(a.Port.Port())) << "client " << i << "\n" << a.Process.Output();
            // pcscd brings its readers up one after another
            ASSERT_TRUE(WaitFor([&] { return s.List() && !(reader = PresentedReader(s.Names, reader0, 1)).empty(); },
                                20000, 50))
                << ::testing::PrintToString(s.Names) << "\n" << pcscd.Log();
            std::vector<uint32_t> known = s.Learn({reader});
            ASSERT_EQ(1u, known.size());
            ASSERT_TRUE(s.Send(0xFFFFFFFFu, {reader}, known));
        }
        // (a wait that has not reached pcscd yet when it stops waits there all the same)
        ASSERT_EQ(0, kill(pcscd.Pid(), SIGSTOP));
        int silent = -1;
        if (c.SilenceFirst) {
            silent = SilentListener(pcscd.Socket());
            ASSERT_GE(silent, 0);
        }
        const pid_t pid = a.Process.Pid();
        const int threadsBefore = ThreadsOf(pid);
        for (int i = 0; i < c.Leaving; i++)
            clients[i]->C.Close();
        if (c.KillThenSilence) {
            pcscd.Kill();
            silent = SilentListener(pcscd.Socket());
            ASSERT_GE(silent, 0);
        }
        // A new client, while the watch on departing clients (twice a second) cancels the
        // waits of those that left: answered (an error, pcscd hangs) within 20 s.
        const auto t0 = Clock::now();
        Session late;
        ASSERT_TRUE(late.C.Connect((uint16_t)a.Port.Port()));
        FPCSCRawClient::Answer ans = late.C.Call(FPCSC_SCardEstablishContext, U32s({2}), 20000);
        const long lateMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_TRUE(ans.ok) << "the new client got no answer within 20 s\n" << a.Process.Output();
        // the leaving clients' cancels: no thread each (the new client's session and its
        // EstablishContext have one each)
        const int threadsAfter = ThreadsOf(pid);
        EXPECT_LE(threadsAfter, threadsBefore + 6) << "threads before the clients left: " << threadsBefore;

        int status = 0;
        long stopMs = 0;
        const bool stopped = a.Process.Stop(SIGTERM, 10000, &status, &stopMs);
        EXPECT_TRUE(stopped) << "SIGTERM did not end the service within 10 s\n" << a.Process.Output();
        if (stopped) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << a.Process.Output();
        }
        EXPECT_EQ(std::string::npos, a.Process.Output().find("Sanitizer")) << a.Process.Output();
        std::printf("%s: the new client answered in %ld ms (word %u), threads %d -> %d, SIGTERM ended the service "
                    "in %ld ms\n",
                    c.What, lateMs, ans.ok ? ans.InfoErro : 0xFFFFFFFFu, threadsBefore, threadsAfter,
                    stopped ? stopMs : -1L);
        if (silent >= 0)
            ::close(silent);
        if (!stopped) {
            // let it go, so that the next row does not meet it
            ::kill(pcscd.Pid(), SIGCONT);
            (void)a.Process.Stop(SIGKILL, 10000, &status, &stopMs);
        }
    }
}

}  // namespace
