#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoMemory.h"

namespace {

// Nested scopes on two threads at once: each thread sees only its own chain, and an
// exception caught on one thread reports that thread's innermost frame.
TEST(TVarnoExceptionMt, NestedScopesOnTwoThreadsDoNotMix)
{
    TVarnoException state;
    _VNEXCEPTION = &state;
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.Level = 0xF000001F;
    s.MemoryLog = &mem;
    ASSERT_NE(dbg.Config_Add(&s), nullptr);
    TVarnoDebug *saved = _VNDEBUG;
    _VNDEBUG = &dbg;

    static std::atomic<int> turn{0};
    static const char *reported[2];
    turn = 0;
    reported[0] = reported[1] = nullptr;
    TVarnoException::ReportHook = [](int, uint32_t, VNTryFrame *cur) {
        reported[turn.load()] = cur ? cur->FuncName : nullptr;
    };
    std::atomic<int> mismatches{0};
    std::atomic<int> bothOpen{0};

    auto worker = [&](int id) {
        const char *outerName = id == 0 ? "T0::Outer" : "T1::Outer";
        const char *innerName = id == 0 ? "T0::Inner" : "T1::Inner";
        for (int round = 0; round < 200; round++) {
            VNTryFrame outer, inner;
            VNTry(&outer, 0, "mt.cpp", outerName, 1);
            VNTry(&inner, 0, "mt.cpp", innerName, 2);
            if (TVarnoException::CurrentExceptCall() != &inner || inner.prev != &outer)
                mismatches++;
            VNFinally(&inner);
            if (TVarnoException::CurrentExceptCall() != &outer)
                mismatches++;
            VNFinally(&outer);
            if (TVarnoException::CurrentExceptCall() != nullptr)
                mismatches++;
        }
        // Both threads hold nested scopes open; they throw one after the other.
        VNTryFrame outer;
        VNTry(&outer, 0, "mt.cpp", outerName, 3);
        int result = 0;
        VNGUARD_BEGIN(innerName)
            bothOpen++;
            while (bothOpen.load() < 2)
                std::this_thread::yield();
            while (turn.load() != id)
                std::this_thread::yield();
            result = 1;
            throw id;
        VNGUARD_END
        if (TVarnoException::CurrentExceptCall() != &outer)
            mismatches++;
        VNFinally(&outer);
        EXPECT_EQ(result, 1);
        turn = id + 1;
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    TVarnoException::ReportHook = nullptr;
    _VNDEBUG = saved;
    _VNEXCEPTION = nullptr;

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_STREQ(reported[0], "T0::Inner");
    EXPECT_STREQ(reported[1], "T1::Inner");
    std::string text(mem.GetTextSafe(), mem.GetLen());
    size_t f0 = text.find("FuncName............:[T0::Inner]");
    size_t f1 = text.find("FuncName............:[T1::Inner]");
    EXPECT_NE(f0, std::string::npos);
    EXPECT_NE(f1, std::string::npos);
    EXPECT_LT(f0, f1);
    EXPECT_EQ(text.find("Outer]"), std::string::npos);
}

}  // namespace
