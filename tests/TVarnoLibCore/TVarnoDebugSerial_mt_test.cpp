// The logger's serial port output against a pseudo-terminal standing in for the port (also
// run under ThreadSanitizer: the port logs its own failures outside its lock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <chrono>
#include <string>
#include <thread>

#include "SerialPty.h"
#include "TVarnoDebug.h"
#include "TVarnoSerial_Linux.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

struct SerialLogger : ::testing::Test {
    VarnoTestEnv env;
    SerialPty pty{env, 3};
    TVarnoDebug dbg;
    TVarnoDebug *saved = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        saved = _VNDEBUG;
        _VNDEBUG = &dbg;
    }
    void TearDown() override
    {
        _VNDEBUG = saved;
        dbg.Close();
    }
    TVarnoDebugConfig *AddSerial(int headInfo, int flush, uint8_t port = 3)
    {
        TVarnoDebugSetting s = {};
        s.TypeOut = VNDBG_OUT_SERIAL;
        s.HeadInfo = headInfo;
        s.Level = 0xF000001F;
        s.Flush = flush;
        s.SerPort = port;
        return dbg.Config_Add(&s);
    }
    int Waiting()
    {
        int n = 0;
        ioctl(pty.Slave, FIONREAD, &n);
        return n;
    }
};

std::string Digits9(std::string s)
{
    for (char &c : s)
        if (c >= '0' && c <= '9')
            c = '9';
    return s;
}

}  // namespace

TEST_F(SerialLogger, LinesReachThePortWithColourAndLineEnds)
{
    TVarnoDebugConfig *out = AddSerial(0, 0);
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(1, out->Opened);
    EXPECT_EQ(B115200, pty.Speed());

    VNLOG(VNLVL_INFO, "f", "abc\n");
    std::string want = "\033[0;32mabc\n\r";
    EXPECT_EQ(want, pty.Receive(want.size(), 2000));
    VNLOG(VNLVL_ERROR, "f", "Falha x=[%d]\r", 7);
    want = "\033[0;31mFalha x=[7]\r\n";
    EXPECT_EQ(want, pty.Receive(want.size(), 2000));
    VNLOG(VNLVL_WARN, "f", "both\r\n");
    want = "\033[0;33mboth\r\n";
    EXPECT_EQ(want, pty.Receive(want.size(), 2000));
    // a level the output does not take sends nothing
    VNLOG(0x80800000u, "f", "core trace\n");
    EXPECT_EQ("", pty.Receive(1, 100));
}

TEST_F(SerialLogger, HeaderedTraceLines)
{
    ASSERT_NE(nullptr, AddSerial(261, 0));
    VNTRACE_IN(VNLVL_TRACE_APP, "Outer");
    VNLOG(VNLVL_INFO, "Outer", "inside\n");
    VNTRACE_OUT(VNLVL_TRACE_APP, "Outer");
    // dates and deltas differ from run to run: every digit compares as '9'
    std::string want = "\033[0;35m[20250101_120000][D00000][DBHEAD]: <Outer>\n\r"
                       "\033[0;32m[20250101_120000][D00000][DBINFO]:  inside\n\r"
                       "\033[0;35m[20250101_120000][D00000][DBHEAD]: </Outer>\n\r";
    std::string text = pty.Receive(want.size(), 2000);
    EXPECT_EQ(Digits9(want), Digits9(text)) << text;
}

TEST_F(SerialLogger, FlushDropsWhatThePortReceived)
{
    TVarnoDebugConfig *kept = AddSerial(0, 0);
    ASSERT_NE(nullptr, kept);
    ASSERT_TRUE(pty.Send("noise"));
    ASSERT_TRUE(WaitFor([&] { return Waiting() == 5; }, 10000)) << Waiting() << " bytes reached the port";
    VNLOG(VNLVL_INFO, "f", "one\n");
    ASSERT_EQ(1, kept->Drain(10000));  // written, and nothing flushed
    EXPECT_EQ(5, Waiting());
    pty.Receive(64, 200);

    dbg.Close();
    TVarnoDebugConfig *out = AddSerial(0, 1);
    ASSERT_NE(nullptr, out);
    VNLOG(VNLVL_INFO, "f", "two\n");
    ASSERT_EQ(1, out->Drain(10000));  // written, and the port flushed after it
    EXPECT_EQ(0, Waiting());
    std::string want = "\033[0;32mtwo\n\r";
    EXPECT_EQ(want, pty.Receive(want.size(), 2000));
}

TEST_F(SerialLogger, PortThatGoesAwayClosesTheOutput)
{
    TVarnoDebugConfig *out = AddSerial(0, 1);
    ASSERT_NE(nullptr, out);
    VNLOG(VNLVL_INFO, "f", "before\n");
    pty.CloseMaster();
    auto t0 = std::chrono::steady_clock::now();
    // The port's writer finds it gone; the line after that closes the output.
    for (int i = 0; out->Opened && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10); i++) {
        VNLOG(VNLVL_INFO, "f", "after %d\n", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(3));
    EXPECT_EQ(0, out->Opened);
    EXPECT_EQ(1, dbg.Count());
}

// The far end stops reading (nobody reads the pseudo-terminal): the threads that log are
// never held up, the port's write limit closes the output, and standard error says so once.
TEST_F(SerialLogger, StalledFarEndHoldsUpNoCaller)
{
    std::string errPath = env.Path("stderr.txt");
    fflush(stderr);
    int savedErr = dup(STDERR_FILENO);
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
    dup2(errFd, STDERR_FILENO);
    close(errFd);

    TVarnoDebugConfig *out = AddSerial(261, 0);
    ASSERT_NE(nullptr, out);
    std::string big(2000, 'x');
    std::atomic<bool> closed{false};
    std::atomic<long> slowestUs{0};
    auto t0 = std::chrono::steady_clock::now();
    auto giveUp = t0 + std::chrono::milliseconds(5 * VNSERIAL_WRITE_TIMEOUT_MS);
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; !closed.load() && std::chrono::steady_clock::now() < giveUp; i++) {
                auto c0 = std::chrono::steady_clock::now();
                VNLOG(VNLVL_INFO, "session", "t%d line %d %s\n", t, i, big.c_str());
                long us = (long)std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - c0)
                              .count();
                long prev = slowestUs.load();
                while (us > prev && !slowestUs.compare_exchange_weak(prev, us)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // The output closes once the port took nothing for its write limit.
    while (std::chrono::steady_clock::now() < giveUp && !closed.load()) {
        closed = dbg.CheckLvl(VNLVL_INFO) == 0;  // closed by the line logged after the failure
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    closed = true;
    for (auto &t : ts)
        t.join();
    // More lines after the close go nowhere and say nothing more.
    for (int i = 0; i < 5; i++)
        VNLOG(VNLVL_INFO, "session", "late %d\n", i);
    fflush(stderr);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);

    EXPECT_EQ(0, out->Opened);
    RecordProperty("slowest_call_us", (int)slowestUs.load());
    // a call that waited for the port takes its whole write limit (2 s); the bound leaves
    // room for a busy machine
    EXPECT_LT(slowestUs.load(), VNDBG_WRITE_WAIT_MS * 1000L / 2) << "a logging thread waited for the stalled port";
    std::string err = env.ReadFile("stderr.txt");
    const std::string said = "the log output serial port COM3 took nothing for";
    size_t at = err.find(said);
    EXPECT_NE(std::string::npos, at) << err;
    if (at != std::string::npos)
        EXPECT_EQ(std::string::npos, err.find(said, at + 1)) << "said more than once:\n" << err;
}

TEST_F(SerialLogger, MissingPortLeavesAClosedOutput)
{
    // a name under the root with no device behind it (never a real port of this machine)
    ASSERT_EQ(0, symlink("/nonexistent/tty", env.Path("dev/ttyS8").c_str()));
    TVarnoDebugConfig *out = AddSerial(0, 0, 9);
    ASSERT_NE(nullptr, out);  // a known type stays in the list, closed
    EXPECT_EQ(0, out->Opened);
    VNLOG(VNLVL_INFO, "f", "nothing goes out\n");
    EXPECT_EQ(0, out->Opened);
}
