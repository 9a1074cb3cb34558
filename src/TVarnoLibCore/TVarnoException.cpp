#include "TVarnoException.h"

#include <cstring>

#include "TVarnoDebug.h"

std::atomic<TVarnoException *> _VNEXCEPTION{nullptr};
std::atomic<TVarnoException::ReportFunc> TVarnoException::ReportHook{nullptr};

// Hooks filled by the routines object and the configuration store, so that this file
// depends on neither: the application record's myAPP_ShowExceptionWindow and the value of
// EXC_ReportEnabled (-1 when there is no configuration object or no such key).
int (*VNExceptionShowWindowHook)() = nullptr;
int (*VNExceptionReportEnabledHook)(int *hasConfig, void **config) = nullptr;

namespace {
// Each thread has its own chain of open scopes.
thread_local uint32_t tlsState = 0;
thread_local VNTryFrame *tlsCurrent = nullptr;
thread_local VNTryFrame tlsLast = {};
}  // namespace

void VNTry(VNTryFrame *frame, int32_t value, const char *FileName, const char *FuncName,
           uint32_t LineNumber)
{
    if (!frame)
        return;
    std::memset(frame, 0, sizeof(*frame));
    frame->value = value;
    frame->FileName = FileName;
    frame->FuncName = FuncName;
    frame->LineNumber = LineNumber;
    if (!_VNEXCEPTION.load(std::memory_order_relaxed))
        return;
    frame->prev = tlsCurrent;
    tlsCurrent = frame;
    tlsState = 1;
    tlsLast = *frame;
}

void VNFinally(VNTryFrame *frame)
{
    // Only the thread's innermost frame is popped. A frame that was never chained (pushed
    // while no state object existed) changes nothing, and a chained frame is popped even
    // when the state object went away meanwhile, so the chain never keeps a frame whose
    // function has returned.
    if (!frame || tlsCurrent != frame)
        return;
    tlsCurrent = frame->prev;
    if (!tlsCurrent)
        tlsState = EXC_HaveAllocatedButDontHaveInUse;
}

TVarnoException::TVarnoException() : StartFlag(0), Busy(0)
{
    Reset();
}

TVarnoException::~TVarnoException() = default;

void TVarnoException::Reset()
{
    tlsState = 0;
    tlsLast = VNTryFrame{};
    Busy = 0;
}

uint32_t TVarnoException::StateOfExceptionCall() { return tlsState; }
VNTryFrame *TVarnoException::CurrentExceptCall() { return tlsCurrent; }
const VNTryFrame &TVarnoException::LastExceptionCall() { return tlsLast; }

static void LogFrame(const VNTryFrame &f)
{
    static const char *fn = "TVarnoException::Exception";
    VNLOG(VNLVL_ERROR, fn, "######## ExceptionCode.......:[0x%X]\n", f.ExceptionCode);
    VNLOG(VNLVL_ERROR, fn, "######## ExceptionFlags......:[0x%X]\n", f.ExceptionFlags);
    VNLOG(VNLVL_ERROR, fn, "######## ExceptionAddress....:[%p]\n", (void *)(uintptr_t)f.ExceptionAddress);
    VNLOG(VNLVL_ERROR, fn, "######## LineNumber..........:[%d]\n", (int)f.LineNumber);
    VNLOG(VNLVL_ERROR, fn, "######## FileName............:[%s]\n", f.FileName ? f.FileName : "NULL");
    VNLOG(VNLVL_ERROR, fn, "######## FuncName............:[%s]\n", f.FuncName ? f.FuncName : "NULL");
}

void TVarnoException::Exception()
{
    static const char *fn = "TVarnoException::Exception";
    uint32_t expected = 0;
    if (!Busy.compare_exchange_strong(expected, 1))
        return;  // an exception raised while a report is being made is not reported
    // The thread's chain as the exception found it: the lines below log through guarded
    // scopes of their own, which would otherwise replace the last frame.
    const uint32_t state = tlsState;
    VNTryFrame *const current = tlsCurrent;
    const VNTryFrame last = tlsLast;
    int showWindow = VNExceptionShowWindowHook ? VNExceptionShowWindowHook() : 0;
    VNLOG(VNLVL_TRACE_APP, fn, "<%s myAPP_ShowExceptionWindow=[%d]>\n", fn, showWindow);
    VNLOG(VNLVL_ERROR, fn,
          "################################ Ocorreu um Exception  ################################\n");
    VNLOG(VNLVL_ERROR, fn, "######## myAPP_ShowExceptionWindow.......:[%d]\n", showWindow);
    VNLOG(VNLVL_ERROR, fn, "######## StateOfExceptionCall:[0x%X]\n", state);
    VNLOG(VNLVL_ERROR, fn, "######## CurrentExceptCall...:[%p]\n", (void *)current);
    if (state == EXC_HaveAllocatedButDontHaveInUse) {
        VNLOG(VNLVL_ERROR, fn,
              "######## WARNING: Showing the LastExceptionCall / StateOfExceptionCall == "
              "EXC_HaveAllocatedButDontHaveInUse\n");
        VNLOG(VNLVL_ERROR, fn, "######## WARNING: Ocorreu exception fora de um VNTry e VNFinally\n");
        LogFrame(last);
    } else if (current) {
        current->happened = 1;
        LogFrame(*current);
    }
    int reportEnabled = -1;
    int hasConfig = 0;
    void *config = nullptr;
    if (VNExceptionReportEnabledHook)
        reportEnabled = VNExceptionReportEnabledHook(&hasConfig, &config);
    if (hasConfig)
        VNLOG(VNLVL_ERROR, fn, "######## VNCONFIG............:[%p]\n", config);
    VNLOG(VNLVL_ERROR, fn, "######## EXC_ReportEnabled...:[%d]\n", reportEnabled);
    VNLOG(VNLVL_ERROR, fn,
          "#######################################################################################\n");
    if (reportEnabled != 0) {
        ReportFunc report = ReportHook.load();
        if (report)
            report(showWindow, state, current);
    }
    if (showWindow)
        VNLOG(VNLVL_ERROR, fn, "Implementar a chamada do FormSysException e DefaultVarnoGUI\n");
    VNLOG(VNLVL_TRACE_APP, fn, "</%s>\n", fn);
    Busy = 0;
}

void VNExceptionCaught()
{
    TVarnoException *state = _VNEXCEPTION.load();
    if (state)
        state->Exception();
}
