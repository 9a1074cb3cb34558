#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StoppingThreads.h"
#include "TVarnoDebug.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

// The program's log is Dbg while it lives; the one before comes back on every way out of the
// test (declare it before the threads that log, so that they are joined first).
class LogIn {
public:
    explicit LogIn(TVarnoDebug *Dbg) : saved_(_VNDEBUG) { _VNDEBUG = Dbg; }
    ~LogIn() { _VNDEBUG = saved_; }
    LogIn(const LogIn &) = delete;
    LogIn &operator=(const LogIn &) = delete;

private:
    TVarnoDebug *saved_;
};

// Many threads log lines and dumps at once: every line arrives whole, and the rows of one
// dump are never separated by another thread's lines.
TEST(TVarnoDebugMt, ConcurrentLinesAndDumpsStayWhole)
{
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.HeadInfo = VNDBG_HEAD_COUNTER | VNDBG_HEAD_CATEGORY;
    s.Level = 0xF000001F;
    s.MemoryLog = &mem;
    ASSERT_NE(dbg.Config_Add(&s), nullptr);
    LogIn logIn(&dbg);

    const int threads = 6, lines = 300;
    StoppingThreads ts;
    for (int t = 0; t < threads; t++)
        ts.Start([t] {
            uint8_t data[40];
            for (int i = 0; i < 40; i++)
                data[i] = (uint8_t)t;
            for (int i = 0; i < lines; i++) {
                VNLOG(VNLVL_ERROR, "w", "thread=%d line=%d %s\n", t, i,
                      VNRP.CharToHexAscii(data, 8, 0, 0));
                if (i % 50 == 0)
                    VNDUMP(VNLVL_INFO, "w", "TX:", data, 40);
            }
        });
    // Outputs come and go while the threads log.
    for (int i = 0; i < 20; i++) {
        TVarnoDebugSetting o = {};
        o.TypeOut = VNDBG_OUT_MEMORY;
        o.Level = 0x10;
        TVarnoMemory other;
        o.MemoryLog = &other;
        TVarnoDebugConfig *c = dbg.Config_Add(&o);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(dbg.Config_Remove(c), 1);
    }
    ts.Join();

    std::string text(mem.GetTextSafe(), mem.GetLen());
    int seen[threads] = {};
    int counter = 0;
    size_t pos = 0;
    int dumpRowsLeft = 0, dumpThread = -1;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string ln = text.substr(pos, nl - pos);
        pos = nl + 1;
        char head[32];
        snprintf(head, sizeof(head), "[C%06d]", counter++);
        ASSERT_EQ(ln.compare(0, 9, head), 0) << ln;
        std::string body = ln.substr(9);
        int t = -1, i = -1;
        if (dumpRowsLeft > 0) {
            char row[32];
            snprintf(row, sizeof(row), "0x%02X,", dumpThread);
            ASSERT_EQ(body.compare(0, 15, "[DBINFO]:---> ["), 0) << ln;
            EXPECT_NE(body.find(row), std::string::npos);
            dumpRowsLeft--;
            continue;
        }
        if (sscanf(body.c_str(), "[DBERRO]:thread=%d line=%d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < threads);
            EXPECT_EQ(i, seen[t]);
            seen[t]++;
            char hex[32];
            snprintf(hex, sizeof(hex), " %02X%02X%02X%02X%02X%02X%02X%02X", t, t, t, t, t, t, t, t);
            EXPECT_EQ(body.substr(body.size() - 17), hex) << ln;
        } else {
            ASSERT_EQ(body.compare(0, 15, "[DBINFO]:-> TX:"), 0) << ln;
            dumpRowsLeft = 3;
            size_t pct = body.find("buffDump=");
            ASSERT_NE(pct, std::string::npos);
            dumpThread = -1;
            // The thread's lines before this dump tell whose dump it is: its rows say it.
            size_t rowStart = pos;
            size_t rowEnd = text.find('\n', rowStart);
            std::string firstRow = text.substr(rowStart, rowEnd - rowStart);
            unsigned v = 0;
            ASSERT_EQ(sscanf(firstRow.c_str() + firstRow.find("]:0x") + 2, "0x%02X", &v), 1);
            dumpThread = (int)v;
        }
    }
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(seen[t], lines);
}

// An output stalls (standard output to a pipe nobody reads): the logging threads all get
// through within a bounded time instead of hanging behind it.
TEST(TVarnoDebugMt, StalledOutputDoesNotHoldEveryThread)
{
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_STDOUT;
    s.Level = 0xF000001F;
    ASSERT_NE(dbg.Config_Add(&s), nullptr);
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.MemoryLog = &mem;
    ASSERT_NE(dbg.Config_Add(&s), nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    // standard output goes back, and the pipe is closed, before the checks (which print
    // there) and on every way out
    struct Redirect {
        int fds[2];
        int savedOut;
        bool back;
        void Back()
        {
            if (back)
                return;
            back = true;
            dup2(savedOut, STDOUT_FILENO);
            close(savedOut);
            close(fds[0]);
            close(fds[1]);
        }
        ~Redirect() { Back(); }
    } redirect{{fds[0], fds[1]}, dup(STDOUT_FILENO), false};
    dup2(fds[1], STDOUT_FILENO);
    LogIn logIn(&dbg);

    auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> done{0};
    std::string big(3000, 'b');
    StoppingThreads ts;
    for (int t = 0; t < 4; t++)
        ts.Start([&, t] {
            for (int i = 0; i < 20; i++)
                VNLOG(VNLVL_ERROR, "w", "t%d %s\n", t, big.c_str());
            done++;
        });
    ts.Join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    redirect.Back();
    EXPECT_EQ(done.load(), 4);
    // A stall costs one write limit, not one per line: 80 lines each waiting out the limit
    // would take 80 of them; the bound leaves room for a slow, busy machine.
    EXPECT_LT(secs, 20.0 * VNDBG_WRITE_WAIT_MS / 1000.0);
    // The memory output went on receiving lines after standard output gave up.
    EXPECT_GT(mem.GetLen(), 40u * 3000u);
}

// A line of a level no output takes is dropped before the print lock: a thread holding
// that lock (writing a long line) does not slow the others' untaken lines, and the taken
// levels still reach the outputs, including after the outputs change.
TEST(TVarnoDebugMt, UntakenLevelsPassAHeldPrintLock)
{
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.MemoryLog = &mem;
    s.Level = VNLVL_ERROR & 0x0FFFFFFFu;
    TVarnoDebugConfig *out = dbg.Config_Add(&s);
    ASSERT_NE(out, nullptr);
    LogIn logIn(&dbg);

    ASSERT_EQ(1, dbg.LockPrint());  // another thread's line in progress
    std::atomic<int> done{0};
    StoppingThreads other;
    other.OnStop([&] { dbg.UnlockPrint(); });   // (once: the test's own unlock is this)
    other.Start([&] {
        for (int i = 0; i < 1000; i++) {
            VNLOG(VNLVL_TRACE_CCID, "t", "<%s>\n", "untaken");
            VNDUMP(VNLVL_INFO_PROTO, "t", "untaken", "abc", 3);
        }
        done = 1;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, done.load()) << "an untaken line waited for the print lock";
    other.StopAndJoin();   // the print lock is let go, then the thread joined

    VNLOG(VNLVL_ERROR, "t", "taken %d\n", 1);
    VNLOG(VNLVL_INFO, "t", "untaken %d\n", 2);
    std::string text((const char *)mem.FileData, mem.GetLen());
    EXPECT_NE(text.find("taken 1"), std::string::npos);
    EXPECT_EQ(text.find("untaken"), std::string::npos);

    // another output takes INFO: its lines pass; once it goes, they are dropped again
    TVarnoMemory mem2;
    s.MemoryLog = &mem2;
    s.Level = VNLVL_INFO & 0x0FFFFFFFu;
    TVarnoDebugConfig *out2 = dbg.Config_Add(&s);
    ASSERT_NE(out2, nullptr);
    VNLOG(VNLVL_INFO, "t", "info %d\n", 3);
    EXPECT_NE(std::string((const char *)mem2.FileData, mem2.GetLen()).find("info 3"), std::string::npos);
    EXPECT_EQ(0, dbg.MayTake(VNLVL_TRACE_CCID));
    EXPECT_EQ(1, dbg.Config_Remove(out2));
    EXPECT_EQ(0, dbg.MayTake(VNLVL_INFO));
    EXPECT_EQ(1, dbg.MayTake(VNLVL_ERROR));
    EXPECT_EQ(1, dbg.Close());
    EXPECT_EQ(0, dbg.MayTake(VNLVL_ERROR));
}

}  // namespace
