#include <gtest/gtest.h>

#include <thread>

#include "TVarnoException.h"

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

}  // namespace
