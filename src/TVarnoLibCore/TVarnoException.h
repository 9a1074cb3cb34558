#pragma once
// Guarded scopes: VNTry pushes a frame naming the source file, function and line onto the
// calling thread's chain; VNFinally pops it. A catch-all handler calls
// TVarnoException::Exception, which logs the innermost frame and sends the exception report.
#include <atomic>
#include "TVarnoDefs.h"

#define EXC_HaveAllocatedButDontHaveInUse 2

struct VNTryFrame {
    VNTryFrame *prev;
    int32_t value;
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    uint64_t ExceptionAddress;
    const char *FileName;
    const char *FuncName;
    uint32_t LineNumber;
    uint8_t happened;
};

void VNTry(VNTryFrame *frame, int32_t value, const char *FileName, const char *FuncName,
           uint32_t LineNumber);
void VNFinally(VNTryFrame *frame);

class TVarnoException {
public:
    // Sends the exception report; set by the web-service client once it exists. Arguments:
    // myAPP_ShowExceptionWindow, StateOfExceptionCall, CurrentExceptCall.
    typedef void (*ReportFunc)(int showWindow, uint32_t state, VNTryFrame *current);
    static std::atomic<ReportFunc> ReportHook;

    uint32_t StartFlag;
    std::atomic<uint32_t> Busy;

    TVarnoException();
    ~TVarnoException();
    void Reset();
    void Exception();

    // The calling thread's chain.
    static uint32_t StateOfExceptionCall();
    static VNTryFrame *CurrentExceptCall();
    static const VNTryFrame &LastExceptionCall();
};

// The process's exception state (null before the start routine and after the end routine).
extern std::atomic<TVarnoException *> _VNEXCEPTION;

// Hooks that feed the report without making this file depend on their owners: the
// application record's myAPP_ShowExceptionWindow (set by the routines object), and the
// value of EXC_ReportEnabled (set by the configuration store; it fills *hasConfig and
// *config when a configuration object exists and answers -1 for a missing key). Without a
// configuration hook the report switch is on.
extern int (*VNExceptionShowWindowHook)();
extern int (*VNExceptionReportEnabledHook)(int *hasConfig, void **config);

// Reports a caught exception through the process's state object, when there is one.
void VNExceptionCaught();

// Usage in a guarded operation:
//   VNGUARD_BEGIN("TVarnoMemory::Add")
//       ... body ...
//   VNGUARD_END
//   return result;
#define VNGUARD_BEGIN(funcName)                                 \
    {                                                           \
        VNTryFrame vnTryFrame_;                                 \
        VNTry(&vnTryFrame_, 0, __FILE__, (funcName), __LINE__); \
        try {
#define VNGUARD_END              \
        }                        \
        catch (...)              \
        {                        \
            VNExceptionCaught(); \
        }                        \
        VNFinally(&vnTryFrame_); \
    }
