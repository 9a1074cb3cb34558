#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoFile.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

// A logger with one memory output, installed as the process's logger for the test.
struct MemLogger : ::testing::Test {
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebug *saved = nullptr;
    void SetUp() override
    {
        saved = _VNDEBUG;
        _VNDEBUG = &dbg;
    }
    void TearDown() override
    {
        dbg.Close();
        _VNDEBUG = saved;
    }
    TVarnoDebugConfig *AddMemory(int headInfo, uint64_t level = 0xF000001F)
    {
        TVarnoDebugSetting s = {};
        s.TypeOut = VNDBG_OUT_MEMORY;
        s.HeadInfo = headInfo;
        s.Level = level;
        s.MemoryLog = &mem;
        return dbg.Config_Add(&s);
    }
    std::string Text() { return std::string(mem.GetTextSafe(), mem.GetLen()); }
};

int evaluated = 0;
int Touch()
{
    evaluated++;
    return 1;
}

TEST(TVarnoDebugNoLogger, CallsReturnZeroAndFormatNothing)
{
    TVarnoDebug *saved = _VNDEBUG;
    _VNDEBUG = nullptr;
    evaluated = 0;
    EXPECT_EQ(showDEBUG(VNLVL_ERROR, __FILE__, "f", 1, "x=%d\n", 1), 0);
    EXPECT_EQ(showDUMP_HEX(VNLVL_INFO, __FILE__, "f", 1, "TX:", "ab", 2), 0);
    EXPECT_EQ(VNLOG(VNLVL_ERROR, "f", "%d\n", Touch()), 0);
    EXPECT_EQ(evaluated, 0);
    _VNDEBUG = saved;
}

// Level words against the default accepted areas 0xF000001F, with the category header.
TEST_F(MemLogger, LevelWordsAndCategoryTags)
{
    ASSERT_NE(AddMemory(VNDBG_HEAD_CATEGORY), nullptr);
    struct Case {
        uint32_t level;
        const char *expected;  // null: not written
    } cases[] = {
        {VNLVL_ERROR, "[DBERRO]:msg\n"},
        {VNLVL_INFO, "[DBINFO]:msg\n"},
        {VNLVL_INFO_DETAIL, nullptr},
        {VNLVL_INFO_PROTO, nullptr},
        {VNLVL_INFO_IP, nullptr},
        {VNLVL_INFO_HTTP, nullptr},
        {VNLVL_WARN, "[DBWARN]:msg\n"},
        {VNLVL_WARN_LOOKUP, nullptr},
        {VNLVL_TRACE_CORE, nullptr},
        {VNLVL_TRACE_CRYPTO, nullptr},
        {VNLVL_TRACE_PROTO, nullptr},
        {VNLVL_TRACE_IP, nullptr},
        {VNLVL_TRACE_CCID, nullptr},
        {VNLVL_TRACE_PCSC, nullptr},
        {VNLVL_TRACE_THREAD, nullptr},
        {0x30000001u, "[UNDEFI]:msg\n"},
        {0x00000010u, "[UNDEFI]:msg\n"},
        // last: a trace line opens a level, so the lines after it are indented
        {VNLVL_TRACE_APP, "[DBHEAD]: msg\n"},
    };
    for (const Case &c : cases) {
        mem.Clear();
        int r = showDEBUG(c.level, __FILE__, "F", 1, "%s\n", "msg");
        SCOPED_TRACE(testing::Message() << std::hex << c.level);
        if (c.expected) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(Text(), c.expected);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(Text(), "");
        }
    }
    // The same area with every category bit: area 0x00800000 is not accepted, 0x01 is.
    EXPECT_EQ(dbg.CheckLvl(0x80800000u), 0);
    EXPECT_EQ(dbg.CheckLvl(0x80000001u), 1);
}

TEST_F(MemLogger, HeaderParts)
{
    struct Case {
        int head;
        const char *expected;
    } cases[] = {
        {0, "text\n"},
        {VNDBG_HEAD_FILE, "[TVarnoDebug_test.cpp]:text\n"},
        {VNDBG_HEAD_FUNC, "[My::Func]:text\n"},
        {VNDBG_HEAD_LINE, "[4321]:text\n"},
        {VNDBG_HEAD_CATEGORY | VNDBG_HEAD_FILE | VNDBG_HEAD_FUNC | VNDBG_HEAD_LINE,
         "[DBINFO][TVarnoDebug_test.cpp][My::Func][4321]:text\n"},
        {VNDBG_HEAD_DELTA | VNDBG_HEAD_CATEGORY, "[D00000][DBINFO]:text\n"},
    };
    for (const Case &c : cases) {
        dbg.Close();
        mem.Clear();
        ASSERT_NE(AddMemory(c.head), nullptr);
        showDEBUG(VNLVL_INFO, "/some/dir/TVarnoDebug_test.cpp", "My::Func", 4321, "text\n");
        EXPECT_EQ(Text(), c.expected) << c.head;
    }
}

TEST_F(MemLogger, LineCounterThreadIdsAndDate)
{
    ASSERT_NE(AddMemory(VNDBG_HEAD_COUNTER), nullptr);
    showDEBUG(VNLVL_INFO, __FILE__, "f", 1, "a\n");
    showDEBUG(VNLVL_INFO, __FILE__, "f", 1, "b\n");
    EXPECT_EQ(Text(), "[C000000]:a\n[C000001]:b\n");

    dbg.Close();
    mem.Clear();
    ASSERT_NE(AddMemory(VNDBG_HEAD_TID_PID), nullptr);
    showDEBUG(VNLVL_INFO, __FILE__, "f", 1, "a\n");
    char expect[128];
    snprintf(expect, sizeof(expect), "[TID_%04llX][PID_%04llX]:a\n",
             (unsigned long long)VNRP.GetThreadId(), (unsigned long long)VNRP.GetProcessId());
    EXPECT_EQ(Text(), expect);

    // The date in the process's time zone, from the routines object's clock.
    dbg.Close();
    mem.Clear();
    ASSERT_NE(AddMemory(VNDBG_HEAD_DATETIME), nullptr);
    VNRP.EmulClockBaseTime = 1735732800000ull;  // 2025-01-01 12:00:00 UTC
    VNRP.EmulClockBaseTick = VNRP.GetTickCount();
    VNRP.UseEmulClock = 1;
    int32_t tz = TimeZoneUTC_Sec;
    TimeZoneUTC_Sec = 0;
    showDEBUG(VNLVL_INFO, __FILE__, "f", 1, "a\n");
    VNRP.UseEmulClock = 0;
    TimeZoneUTC_Sec = tz;
    EXPECT_EQ(Text(), "[20250101_120000]:a\n");
}

TEST_F(MemLogger, NestedTracesIndentByTwoSpaces)
{
    ASSERT_NE(AddMemory(VNDBG_HEAD_CATEGORY), nullptr);
    VNTRACE_IN(VNLVL_TRACE_APP, "Outer");
    VNTRACE_IN(VNLVL_TRACE_APP, "Inner");
    VNLOG(VNLVL_ERROR, "Inner", "Parametro invalido, x=[%d]\n", 7);
    VNTRACE_OUT_R(VNLVL_TRACE_APP, "Inner", 3);
    VNTRACE_OUT(VNLVL_TRACE_APP, "Outer");
    VNLOG(VNLVL_INFO, "x", "after\n");
    EXPECT_EQ(Text(),
              "[DBHEAD]: <Outer>\n"
              "[DBHEAD]:   <Inner>\n"
              "[DBERRO]:    Parametro invalido, x=[7]\n"
              "[DBHEAD]:   </Inner result=[3]>\n"
              "[DBHEAD]: </Outer>\n"
              "[DBINFO]:after\n");
}

TEST_F(MemLogger, UnbalancedClosingTraceNeverGoesBelowZero)
{
    ASSERT_NE(AddMemory(0), nullptr);
    VNTRACE_OUT(VNLVL_TRACE_APP, "X");
    VNTRACE_OUT(VNLVL_TRACE_APP, "X");
    VNTRACE_IN(VNLVL_TRACE_APP, "Y");
    VNLOG(VNLVL_INFO, "x", "i\n");
    EXPECT_EQ(Text(), " </X>\n </X>\n <Y>\n  i\n");
}

TEST_F(MemLogger, EmptyFormatWritesHeaderOnlyForTraces)
{
    ASSERT_NE(AddMemory(VNDBG_HEAD_CATEGORY), nullptr);
    EXPECT_EQ(showDEBUG(VNLVL_INFO, __FILE__, "f", 1, nullptr), 1);
    EXPECT_EQ(Text(), "");
    showDEBUG(VNLVL_TRACE_APP, __FILE__, "f", 1, nullptr);
    EXPECT_EQ(Text(), "[DBHEAD]:");
}

TEST_F(MemLogger, DumpOfSeventeenBytes)
{
    ASSERT_NE(AddMemory(VNDBG_HEAD_CATEGORY), nullptr);
    uint8_t data[17];
    for (int i = 0; i < 17; i++)
        data[i] = (uint8_t)(i * 16 + 1);
    EXPECT_EQ(showDUMP_HEX(VNLVL_INFO, __FILE__, "f", 1, "TX:", data, 17), 1);
    char title[128];
    snprintf(title, sizeof(title), "[DBINFO]:-> TX:, buffDump=[%p], lenDump=[17]\n", (void *)data);
    std::string expected = std::string(title) +
                           "[DBINFO]:---> [0x0000]:0x01,0x11,0x21,0x31,0x41,0x51,0x61,0x71,0x81,"
                           "0x91,0xA1,0xB1,0xC1,0xD1,0xE1,0xF1,\n"
                           "[DBINFO]:---> [0x0010]:0x01,\n";
    EXPECT_EQ(Text(), expected);

    mem.Clear();
    showDUMP_HEX(VNLVL_INFO, __FILE__, "f", 1, "RX:", nullptr, 5);
    snprintf(title, sizeof(title), "[DBINFO]:-> RX:, buffDump=[%p], lenDump=[5]\n", (void *)nullptr);
    EXPECT_EQ(Text(), title);

    mem.Clear();
    EXPECT_EQ(showDUMP_HEX(VNLVL_INFO_PROTO, __FILE__, "f", 1, "RX:", data, 17), 0);
    EXPECT_EQ(Text(), "");
}

TEST_F(MemLogger, CappedMemoryLogKeepsWholeRecentLines)
{
    mem.SetMaxSize(10240, 1);
    ASSERT_NE(AddMemory(VNDBG_HEAD_COUNTER), nullptr);
    for (int i = 0; i < 2000; i++)
        showDEBUG(VNLVL_ERROR, __FILE__, "f", 1, "line number %d of the log\n", i);
    std::string t = Text();
    EXPECT_LE(t.size(), 10240u);
    ASSERT_GT(t.size(), 100u);
    EXPECT_EQ(t.rfind("[C001999]:line number 1999 of the log\n"), t.size() - 38);
    EXPECT_EQ(t.compare(0, 3, "[C0"), 0);  // starts at a whole line
}

TEST_F(MemLogger, LongMessageIsCutAndStillEndsTheLine)
{
    ASSERT_NE(AddMemory(0), nullptr);
    std::string big(VNDBG_MAX_MESSAGE * 2, 'x');
    EXPECT_EQ(showDEBUG(VNLVL_INFO, __FILE__, "f", 1, "v=[%s]\n", big.c_str()), 1);
    std::string t = Text();
    ASSERT_EQ(t.size(), (size_t)VNDBG_MAX_MESSAGE);
    EXPECT_EQ(t.compare(0, 3, "v=["), 0);
    EXPECT_EQ(t.back(), '\n');
    // A long function name and file name are cut in the header, never overflow it.
    dbg.Close();
    mem.Clear();
    ASSERT_NE(AddMemory(VNDBG_HEAD_FUNC | VNDBG_HEAD_FILE), nullptr);
    std::string longName(5000, 'n');
    showDEBUG(VNLVL_INFO, longName.c_str(), longName.c_str(), 1, "ok\n");
    t = Text();
    EXPECT_EQ(t.size(), (size_t)VNDBG_MAX_HEADER - 1 + 3);
    EXPECT_EQ(t.substr(t.size() - 3), "ok\n");
}

TEST_F(MemLogger, OutputsAndTheirSettings)
{
    TVarnoDebugSetting s = {};
    s.HeadInfo = 0;
    s.Level = 0xF000001F;
    // Unknown type: no output.
    s.TypeOut = 7;
    EXPECT_EQ(dbg.Config_Add(&s), nullptr);
    // Serial port: cannot open on this platform; stays in the list, closed, writes nothing.
    s.TypeOut = VNDBG_OUT_SERIAL;
    s.SerPort = 3;
    TVarnoDebugConfig *serial = dbg.Config_Add(&s);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->Opened, 0);
    // Level 0: stays closed.
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.MemoryLog = &mem;
    s.Level = 0;
    TVarnoDebugConfig *zero = dbg.Config_Add(&s);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->Opened, 0);
    // Memory without a buffer: closed.
    s.Level = 0xF000001F;
    s.MemoryLog = nullptr;
    TVarnoDebugConfig *nobuf = dbg.Config_Add(&s);
    ASSERT_NE(nobuf, nullptr);
    EXPECT_EQ(nobuf->Opened, 0);
    // A file that cannot be opened: in the list, closed.
    s.TypeOut = VNDBG_OUT_FILE;
    snprintf(s.FilePath, sizeof(s.FilePath), "/nonexistent-dir/x/y.log");
    TVarnoDebugConfig *badFile = dbg.Config_Add(&s);
    ASSERT_NE(badFile, nullptr);
    EXPECT_EQ(badFile->Opened, 0);
    EXPECT_EQ(dbg.Count(), 4);
    EXPECT_EQ(dbg.CheckLvl(VNLVL_ERROR), 0);
    EXPECT_EQ(showDEBUG(VNLVL_ERROR, __FILE__, "f", 1, "x\n"), 0);
    EXPECT_EQ(Text(), "");

    EXPECT_EQ(dbg.Config_Remove(serial), 1);
    EXPECT_EQ(dbg.Config_Remove(serial), 0);
    EXPECT_EQ(dbg.Count(), 3);
    EXPECT_EQ(dbg.Close(), 1);
    EXPECT_EQ(dbg.Count(), 0);
}

TEST_F(MemLogger, SystemLogLevelsGoToTheSystemLogOnly)
{
    ASSERT_NE(AddMemory(VNDBG_HEAD_CATEGORY, 0xF400001F), nullptr);
    EXPECT_EQ(showDEBUG(VNLVL_SYSLOG, __FILE__, "f", 1, "banner %s\n", "start"), 1);
    EXPECT_EQ(Text(), "");
    // Not accepted by the default areas.
    dbg.Close();
    ASSERT_NE(AddMemory(VNDBG_HEAD_CATEGORY), nullptr);
    EXPECT_EQ(showDEBUG(VNLVL_SYSLOG, __FILE__, "f", 1, "banner\n"), 0);
}

TEST(TVarnoDebugFile, FileOutputAppendsLinesAndNameIsBuilt)
{
    char dir[] = "/tmp/vnlogtestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char path[VNDBG_FILEPATH_SIZE];
    ASSERT_EQ(VNDebugMakeLogFilePath(path, sizeof(path), dir, VNRP.GetPlatformOS(),
                                     VNRP.GetPlatformArch(), "QuonelCCID"),
              1);
    EXPECT_EQ(std::string(path), std::string(dir) + "/LNX-X64_QuonelCCID.log");

    TVarnoDebug dbg;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_FILE;
    s.HeadInfo = VNDBG_HEAD_CATEGORY;
    s.Level = 0xF000001F;
    s.Flush = 1;
    memcpy(s.FilePath, path, sizeof(path));
    TVarnoDebugConfig *out = dbg.Config_Add(&s);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Opened, 1);
    TVarnoDebug *saved = _VNDEBUG;
    _VNDEBUG = &dbg;
    showDEBUG(VNLVL_ERROR, __FILE__, "f", 1, "abc\n");
    showDEBUG(VNLVL_WARN, __FILE__, "f", 1, "def %d\n", 5);
    _VNDEBUG = saved;
    dbg.Close();
    TVarnoFile f;
    f.Open(path, "rb");
    ASSERT_TRUE(f.IsOpen());
    char buf[256] = {};
    int64_t n = f.Read(buf, sizeof(buf) - 1);
    EXPECT_EQ(std::string(buf, (size_t)n), "[DBERRO]:abc\n[DBWARN]:def 5\n");
    f.Close();
    unlink(path);
    rmdir(dir);
}

TEST(TVarnoDebugFile, LogFilePathIsBounded)
{
    std::string longDir(400, 'd');
    char path[VNDBG_FILEPATH_SIZE];
    memset(path, 'z', sizeof(path));
    EXPECT_EQ(VNDebugMakeLogFilePath(path, sizeof(path), longDir.c_str(), "LNX", "X64", "m"), 0);
    EXPECT_EQ(strlen(path), sizeof(path) - 1);
    EXPECT_EQ(VNDebugMakeLogFilePath(path, sizeof(path), nullptr, "LNX", "X64", "m"), 0);
    EXPECT_EQ(path[0], 0);
    // A setting whose path fills the field without a terminator is still read safely.
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_FILE;
    s.Level = 1;
    memset(s.FilePath, 'a', sizeof(s.FilePath));
    memcpy(s.FilePath, "/proc/", 6);  // a place where the file cannot be created
    TVarnoDebugConfig out;
    EXPECT_EQ(out.Configure(&s), 1);
    EXPECT_EQ(out.Opened, 0);
}

// Standard output that nobody reads: the write gives up after a bounded wait and the output
// closes, instead of holding the logger.
TEST(TVarnoDebugStdout, StalledReaderClosesTheOutput)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    int savedOut = dup(STDOUT_FILENO);
    ASSERT_GE(savedOut, 0);
    dup2(fds[1], STDOUT_FILENO);

    TVarnoDebug dbg;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_STDOUT;
    s.Level = 0xF000001F;
    TVarnoDebugConfig *out = dbg.Config_Add(&s);
    ASSERT_NE(out, nullptr);
    TVarnoDebug *saved = _VNDEBUG;
    _VNDEBUG = &dbg;
    std::string line(1000, 'q');
    auto t0 = std::chrono::steady_clock::now();
    auto giveUp = t0 + std::chrono::milliseconds(10 * VNDBG_WRITE_WAIT_MS);
    int failed = 0;
    double slowestCall = 0;
    // Lines are queued for the output's own thread: no call waits for the stalled reader;
    // once the write limit passed the output fails, and the next line says so (0).
    while (!failed && std::chrono::steady_clock::now() < giveUp) {
        auto c0 = std::chrono::steady_clock::now();
        failed = showDEBUG(VNLVL_ERROR, __FILE__, "f", 1, "%s\n", line.c_str()) == 0;
        double call = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
        slowestCall = call > slowestCall ? call : slowestCall;
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    _VNDEBUG = saved;

    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(failed);
    EXPECT_EQ(out->Opened, 0);
    EXPECT_LT(secs, 3.0 * VNDBG_WRITE_WAIT_MS / 1000.0);
    // a call that waited for the stalled reader takes the whole write limit; a queued line
    // takes microseconds (the bound leaves room for a busy machine)
    EXPECT_LT(slowestCall, VNDBG_WRITE_WAIT_MS / 2000.0);
    // A reader that went away: no SIGPIPE, the write just fails.
    int p2[2];
    ASSERT_EQ(pipe(p2), 0);
    close(p2[0]);
    EXPECT_EQ(VNDebugWriteFd(p2[1], "x", 1, 100), 0);
    close(p2[1]);
}

TEST(TVarnoDebugStdout, StdoutLinesArePrinted)
{
    TVarnoDebug dbg;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_STDOUT;
    s.HeadInfo = VNDBG_HEAD_CATEGORY;
    s.Level = 0xF000001F;
    TVarnoDebugConfig *out = dbg.Config_Add(&s);
    ASSERT_NE(out, nullptr);
    TVarnoDebug *saved = _VNDEBUG;
    _VNDEBUG = &dbg;
    testing::internal::CaptureStdout();
    showDEBUG(VNLVL_INFO, __FILE__, "f", 1, "hello %s\n", "world");
    EXPECT_EQ(1, out->Drain(10000));
    std::string got = testing::internal::GetCapturedStdout();
    _VNDEBUG = saved;
    EXPECT_EQ(got, "[DBINFO]:hello world\n");
}

}  // namespace
