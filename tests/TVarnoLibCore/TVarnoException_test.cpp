#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

struct ExceptionStateScope {
    TVarnoException state;
    ExceptionStateScope() { _VNEXCEPTION = &state; }
    ~ExceptionStateScope() { _VNEXCEPTION = nullptr; }
};

TEST(TVarnoException, NestedScopesChainPerThread)
{
    ExceptionStateScope scope;
    VNTryFrame outer, inner;
    VNTry(&outer, 0, "a.cpp", "Outer", 10);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), &outer);
    EXPECT_EQ(TVarnoException::StateOfExceptionCall(), 1u);
    VNTry(&inner, 0, "a.cpp", "Inner", 20);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), &inner);
    EXPECT_EQ(inner.prev, &outer);

    // Another thread sees its own chain only.
    std::thread([] {
        EXPECT_EQ(TVarnoException::CurrentExceptCall(), nullptr);
        EXPECT_EQ(TVarnoException::StateOfExceptionCall(), 0u);
    }).join();

    VNFinally(&inner);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), &outer);
    EXPECT_EQ(TVarnoException::StateOfExceptionCall(), 1u);
    VNFinally(&outer);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), nullptr);
    EXPECT_EQ(TVarnoException::StateOfExceptionCall(), (uint32_t)EXC_HaveAllocatedButDontHaveInUse);
    EXPECT_STREQ(TVarnoException::LastExceptionCall().FuncName, "Inner");
}

int reports = 0;
VNTryFrame *reportedFrame = nullptr;
void CountReport(int, uint32_t, VNTryFrame *current)
{
    reports++;
    reportedFrame = current;
}

TEST(TVarnoException, CaughtExceptionMarksInnermostFrameAndProgramGoesOn)
{
    ExceptionStateScope scope;
    TVarnoException::ReportHook = CountReport;
    reports = 0;
    int result = 0;
    VNGUARD_BEGIN("Guarded")
        result = 1;
        throw 42;
    VNGUARD_END
    EXPECT_EQ(result, 1);
    EXPECT_EQ(reports, 1);
    EXPECT_NE(reportedFrame, nullptr);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), nullptr);
    TVarnoException::ReportHook = nullptr;
}

TEST(TVarnoException, NoStateObjectLeavesFramesUnchained)
{
    VNTryFrame f;
    VNTry(&f, 7, "b.cpp", "X", 3);
    EXPECT_EQ(f.prev, nullptr);
    EXPECT_EQ(f.value, 7);
    VNExceptionCaught();  // nothing happens
    VNFinally(&f);
}


// A logger with a memory output for the error and trace lines of the report.
struct ReportLog {
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebug *saved;
    ReportLog()
    {
        TVarnoDebugSetting s = {};
        s.TypeOut = VNDBG_OUT_MEMORY;
        s.HeadInfo = 0;
        s.Level = 0xF000001F;
        s.MemoryLog = &mem;
        dbg.Config_Add(&s);
        saved = _VNDEBUG;
        _VNDEBUG = &dbg;
    }
    ~ReportLog() { _VNDEBUG = saved; }
    std::string Text() { return std::string(mem.GetTextSafe(), mem.GetLen()); }
};

std::string FrameLines(const char *file, const char *func, int line)
{
    char b[1024];
    snprintf(b, sizeof(b),
             "######## ExceptionCode.......:[0x0]\n"
             "######## ExceptionFlags......:[0x0]\n"
             "######## ExceptionAddress....:[%p]\n"
             "######## LineNumber..........:[%d]\n"
             "######## FileName............:[%s]\n"
             "######## FuncName............:[%s]\n",
             (void *)nullptr, line, file, func);
    return b;
}

TEST(TVarnoException, CaughtExceptionLogsTheInnermostFrame)
{
    ExceptionStateScope scope;
    ReportLog log;
    int sent = 0;
    static int *sentPtr;
    sentPtr = &sent;
    TVarnoException::ReportHook = [](int, uint32_t, VNTryFrame *) { (*sentPtr)++; };
    VNTryFrame outer, inner;
    VNTry(&outer, 0, "outer.cpp", "Outer::Run", 10);
    VNTry(&inner, 0, "inner.cpp", "Inner::Run", 20);
    try {
        throw std::runtime_error("x");
    } catch (...) {
        VNExceptionCaught();
    }
    VNFinally(&inner);
    VNFinally(&outer);
    TVarnoException::ReportHook = nullptr;
    EXPECT_EQ(inner.happened, 1);
    EXPECT_EQ(outer.happened, 0);
    EXPECT_EQ(sent, 1);
    char b[256];
    snprintf(b, sizeof(b), "######## CurrentExceptCall...:[%p]\n", (void *)&inner);
    std::string expected =
        std::string(" <TVarnoException::Exception myAPP_ShowExceptionWindow=[0]>\n") +
        "  ################################ Ocorreu um Exception  ################################\n"
        "  ######## myAPP_ShowExceptionWindow.......:[0]\n"
        "  ######## StateOfExceptionCall:[0x1]\n";
    std::string text = log.Text();
    EXPECT_EQ(text.compare(0, expected.size(), expected), 0) << text;
    EXPECT_NE(text.find(std::string("  ") + b), std::string::npos);
    // Every frame line, indented under the open trace.
    std::string frame = FrameLines("inner.cpp", "Inner::Run", 20);
    size_t pos = 0;
    while (pos < frame.size()) {
        size_t nl = frame.find('\n', pos);
        std::string ln = "  " + frame.substr(pos, nl - pos + 1);
        EXPECT_NE(text.find(ln), std::string::npos) << ln;
        pos = nl + 1;
    }
    EXPECT_NE(text.find("  ######## EXC_ReportEnabled...:[-1]\n"), std::string::npos);
    EXPECT_EQ(text.find("VNCONFIG"), std::string::npos);
    EXPECT_NE(text.find(" </TVarnoException::Exception>\n"), std::string::npos);
}

TEST(TVarnoException, ExceptionOutsideAnyScopeShowsTheLastFrame)
{
    ExceptionStateScope scope;
    ReportLog log;
    VNTryFrame f;
    VNTry(&f, 0, "last.cpp", "Last::Func", 77);
    VNFinally(&f);
    VNExceptionCaught();
    std::string text = log.Text();
    EXPECT_NE(text.find("######## StateOfExceptionCall:[0x2]\n"), std::string::npos);
    EXPECT_NE(text.find("######## WARNING: Showing the LastExceptionCall / StateOfExceptionCall == "
                        "EXC_HaveAllocatedButDontHaveInUse\n"),
              std::string::npos);
    EXPECT_NE(text.find("######## WARNING: Ocorreu exception fora de um VNTry e VNFinally\n"),
              std::string::npos);
    EXPECT_NE(text.find("######## FuncName............:[Last::Func]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("######## LineNumber..........:[77]\n"), std::string::npos);
}

TEST(TVarnoException, ReportSwitchOffAndShowWindowFromTheApplicationRecord)
{
    ExceptionStateScope scope;
    ReportLog log;
    static int sent;
    sent = 0;
    static int configObject;
    TVarnoException::ReportHook = [](int, uint32_t, VNTryFrame *) { sent++; };
    VNExceptionReportEnabledHook = [](int *hasConfig, void **config) {
        *hasConfig = 1;
        *config = &configObject;
        return 0;
    };
    VNRP.myAPP_ShowExceptionWindow = 1;
    VNGUARD_BEGIN("Guarded::Op")
        throw 1;
    VNGUARD_END
    VNRP.myAPP_ShowExceptionWindow = 0;
    VNExceptionReportEnabledHook = nullptr;
    TVarnoException::ReportHook = nullptr;
    EXPECT_EQ(sent, 0);
    std::string text = log.Text();
    char b[128];
    snprintf(b, sizeof(b), "######## VNCONFIG............:[%p]\n", (void *)&configObject);
    EXPECT_NE(text.find(b), std::string::npos);
    EXPECT_NE(text.find("######## EXC_ReportEnabled...:[0]\n"), std::string::npos);
    EXPECT_NE(text.find("######## myAPP_ShowExceptionWindow.......:[1]\n"), std::string::npos);
    EXPECT_NE(text.find("Implementar a chamada do FormSysException e DefaultVarnoGUI\n"),
              std::string::npos);
}

TEST(TVarnoException, ExceptionDuringTheReportIsNotReported)
{
    ExceptionStateScope scope;
    ReportLog log;
    static int sent;
    sent = 0;
    TVarnoException::ReportHook = [](int, uint32_t, VNTryFrame *) {
        sent++;
        VNGUARD_BEGIN("Report::Send")
            throw 2;
        VNGUARD_END
    };
    int reached = 0;
    VNGUARD_BEGIN("Outer::Op")
        throw 1;
    VNGUARD_END
    reached = 1;
    TVarnoException::ReportHook = nullptr;
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(sent, 1);
    std::string text = log.Text();
    size_t first = text.find("Ocorreu um Exception");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Ocorreu um Exception", first + 1), std::string::npos);
    EXPECT_EQ(scope.state.Busy.load(), 0u);
}

TEST(TVarnoException, StateGoneMidScopeLeavesNoDanglingFrame)
{
    VNTryFrame *seen = nullptr;
    {
        ExceptionStateScope scope;
        VNTryFrame f;
        VNTry(&f, 0, "a.cpp", "A", 1);
        _VNEXCEPTION = nullptr;  // the end routine ran while the scope was open
        VNFinally(&f);
        seen = TVarnoException::CurrentExceptCall();
    }
    EXPECT_EQ(seen, nullptr);
    // A frame pushed without a state object is not popped once one exists.
    ExceptionStateScope scope;
    VNTryFrame outer, loose;
    VNTry(&outer, 0, "o.cpp", "O", 1);
    VNTryFrame *before = TVarnoException::CurrentExceptCall();
    loose = VNTryFrame{};
    VNFinally(&loose);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), before);
    VNFinally(&outer);
    EXPECT_EQ(TVarnoException::CurrentExceptCall(), nullptr);
}

}  // namespace
