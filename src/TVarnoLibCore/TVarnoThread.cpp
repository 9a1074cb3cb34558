// TVarnoThread: start, stop and state of a run; the system half lives in
// TVarnoThreadPlatform_Linux.
#include "TVarnoThread.h"

#include <new>

#include "TVarnoDebug.h"
#include "TVarnoThreadPlatform.h"

TVarnoThread::TVarnoThread() : Running(0), hThreadPlatform(nullptr) {}

TVarnoThread::~TVarnoThread()
{
    Stop();
    int self = IsCurrentThread();
    if (!self)
        JoinMutex.Lock();
    mutex.Lock();
    TVarnoThreadPlatform *rec = hThreadPlatform;
    hThreadPlatform = nullptr;
    mutex.Unlock();
    ReleasePlatform(rec);
    if (!self)
        JoinMutex.Unlock();
}

int TVarnoThread::IsCurrentThread()
{
    TVarnoThreadPlatform *cur = TVarnoThreadPlatform_Current();
    return (cur && cur->Owner == this) ? 1 : 0;
}

void TVarnoThread::ReleasePlatform(TVarnoThreadPlatform *rec)
{
    TVarnoThreadPlatform::Release(rec);
}

int TVarnoThread::Start(TVarnoThreadFunc SetFuncProcess, void *SetFuncParam)
{
    static const char *fn = "TVarnoThread::Start";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s SetFuncProcess=[%p], SetFuncParam=[%p]>\n", fn,
          (void *)SetFuncProcess, SetFuncParam);
    if (!SetFuncProcess) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetFuncProcess=[%p]\n", (void *)SetFuncProcess);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    int result = 0;
    // Waiting for the previous run happens under JoinMutex only, so that the ending thread
    // can still take the object's mutex.
    int self = IsCurrentThread();
    if (!self)
        JoinMutex.Lock();
    mutex.Lock();
    if (!Running && hThreadPlatform) {
        TVarnoThreadPlatform *old = hThreadPlatform;
        hThreadPlatform = nullptr;
        mutex.Unlock();
        ReleasePlatform(old);
        mutex.Lock();
    }
    if (Running) {
        VNLOG(VNLVL_ERROR, fn, "Thread ja esta em execução\n");
    } else {
        TVarnoThreadPlatform *rec =
            new (std::nothrow) TVarnoThreadPlatform(this, SetFuncProcess, SetFuncParam);
        if (!rec) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao criar TVarnoThreadPlatform\n");
        } else {
            hThreadPlatform = rec;
            Running = 1;
            if (rec->Start())
                result = 1;
            else
                Running = 0;
        }
    }
    // The new thread waits for the mutex before it begins; releasing it last makes sure this
    // object is touched no more once the function may run (and may destroy it).
    if (!self)
        JoinMutex.Unlock();
    mutex.Unlock();
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoThread::Stop()
{
    static const char *fn = "TVarnoThread::Stop";
    int self = IsCurrentThread();
    if (!self)
        JoinMutex.Lock();
    mutex.Lock();
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s hThreadPlatform=[%p]>\n", fn, (void *)hThreadPlatform);
    int was = Running ? 1 : 0;
    Running = 0;
    TVarnoThreadPlatform *rec = hThreadPlatform;
    mutex.Unlock();
    if (was && rec)
        rec->Terminate();
    if (!self)
        JoinMutex.Unlock();
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, was);
    return was;
}

int TVarnoThread::IsRunning()
{
    mutex.Lock();
    int r = Running ? 1 : 0;
    mutex.Unlock();
    return r;
}
