// pthread implementation of TVarnoMutex and of the system half of TVarnoThread.
#include "TVarnoThreadPlatform.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <type_traits>

#include "TVarnoDebug.h"

static_assert(sizeof(pthread_mutex_t) <= VNMUTEX_HANDLE_SIZE && alignof(pthread_mutex_t) <= 16,
              "the system mutex fits in TVarnoMutex");
static_assert(std::is_integral<pthread_t>::value && sizeof(pthread_t) <= sizeof(uint64_t),
              "a thread id fits in TVarnoThreadPlatform::hThreadID");

// The system mutex kept inside a TVarnoMutex.
static pthread_mutex_t *SysMutex(TVarnoMutex *m)
{
    return reinterpret_cast<pthread_mutex_t *>(m->hMutex);
}

static pthread_t SysThread(const TVarnoThreadPlatform *rec)
{
    return (pthread_t)rec->hThreadID;
}

// ---------------------------------------------------------------------------------------
// TVarnoMutex: recursive pthread mutex

TVarnoMutex::TVarnoMutex() : HasMutex(0)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
        pthread_mutex_init(SysMutex(this), &attr) == 0)
        HasMutex = 1;
    pthread_mutexattr_destroy(&attr);
}

TVarnoMutex::~TVarnoMutex()
{
    if (HasMutex)
        pthread_mutex_destroy(SysMutex(this));
    HasMutex = 0;
}

int TVarnoMutex::Lock()
{
    return TryLock(-1);
}

int TVarnoMutex::TryLock(int ms)
{
    if (!HasMutex)
        return 0;
    if (ms < 0)
        return pthread_mutex_lock(SysMutex(this)) == 0 ? 1 : 0;
    if (ms == 0)
        return pthread_mutex_trylock(SysMutex(this)) == 0 ? 1 : 0;
    // timedlock measures against the realtime clock
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    do {
        rc = pthread_mutex_timedlock(SysMutex(this), &deadline);
    } while (rc == EINTR);
    return rc == 0 ? 1 : 0;
}

int TVarnoMutex::Unlock()
{
    if (HasMutex)
        pthread_mutex_unlock(SysMutex(this));
    return 1;
}

// ---------------------------------------------------------------------------------------
// TVarnoThreadPlatform

static thread_local TVarnoThreadPlatform *tlsCurrentThreadPlatform = nullptr;

TVarnoThreadPlatform *TVarnoThreadPlatform_Current()
{
    return tlsCurrentThreadPlatform;
}

TVarnoThreadPlatform::TVarnoThreadPlatform(TVarnoThread *owner, TVarnoThreadFunc func, void *param)
    : hThreadID(), HasThreadID(0), FuncParam(param), Owner(owner), FuncProcess(func), Joinable(0),
      Orphaned(0)
{
}

TVarnoThreadPlatform::~TVarnoThreadPlatform() {}

int TVarnoThreadPlatform::IsCurrentThread() const
{
    return tlsCurrentThreadPlatform == this ? 1 : 0;
}

int TVarnoThreadPlatform::Start()
{
    static const char *fn = "TVarnoThreadPlatform::Start";
    VNLOG(VNLVL_TRACE_THREAD, fn, "<%s HasThreadID=[%d]>\n", fn, HasThreadID.load());
    int result = 0;
    if (HasThreadID || Joinable) {
        VNLOG(VNLVL_ERROR, fn, "A thread ja esta em execução\n");
    } else {
        // set before the thread exists: it clears the flag when its function returns
        HasThreadID = 1;
        pthread_t id;
        if (pthread_create(&id, nullptr, TVarnoThreadPlatform_ProcessInternal, this) == 0) {
            hThreadID = (uint64_t)id;
            Joinable = 1;
            result = 1;
        } else {
            HasThreadID = 0;
            VNLOG(VNLVL_ERROR, fn, "Falha na CreateThread\n");
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_THREAD, fn, result);
    return result;
}

int TVarnoThreadPlatform::Terminate()
{
    static const char *fn = "TVarnoThreadPlatform::Terminate";
    VNLOG(VNLVL_TRACE_THREAD, fn, "<%s hThreadID=[%p]>\n", fn, (void *)(uintptr_t)hThreadID);
    int result;
    if (IsCurrentThread()) {
        // a thread function stopping its own owner: it ends by returning
        result = 1;
    } else {
        result = HasThreadID ? 1 : 0;
        if (Joinable) {
            pthread_join(SysThread(this), nullptr);
            Joinable = 0;
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_THREAD, fn, result);
    return result;
}

void TVarnoThreadPlatform::Release(TVarnoThreadPlatform *rec)
{
    if (!rec)
        return;
    if (rec->IsCurrentThread()) {
        // cannot join itself: detach, and the entry routine frees the record when the
        // function returns, touching the owner no more
        if (rec->Joinable) {
            pthread_detach(SysThread(rec));
            rec->Joinable = 0;
        }
        rec->Owner = nullptr;
        rec->Orphaned = 1;
        return;
    }
    if (rec->Joinable) {
        pthread_join(SysThread(rec), nullptr);
        rec->Joinable = 0;
    }
    delete rec;
}

void *TVarnoThreadPlatform_ProcessInternal(void *arg)
{
    static const char *fn = "TVarnoThreadPlatform_ProcessInternal";
    TVarnoThreadPlatform *rec = static_cast<TVarnoThreadPlatform *>(arg);
    VNLOG(VNLVL_TRACE_THREAD, fn, "<%s VarnoThreadPlatform=[%p]>\n", fn, (void *)rec);
    if (!rec) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, VarnoThreadPlatform=[%p]\n", (void *)rec);
        return nullptr;
    }
    TVarnoThread *owner = rec->Owner;
    if (!owner) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, VarnoThread=[%p]\n", (void *)owner);
        rec->HasThreadID = 0;
        return nullptr;
    }
    tlsCurrentThreadPlatform = rec;

    // A Stop that came before the function began still holds: the function is not run.
    owner->mutex.Lock();
    int run = (owner->Running && owner->hThreadPlatform == rec) ? 1 : 0;
    owner->mutex.Unlock();

    if (run)
        rec->FuncProcess(rec->FuncParam);

    tlsCurrentThreadPlatform = nullptr;
    if (rec->Orphaned) {
        // the owner released this record from inside the function (and may be gone)
        delete rec;
        return nullptr;
    }
    owner->mutex.Lock();
    if (owner->hThreadPlatform == rec)
        owner->Running = 0;
    rec->HasThreadID = 0;
    owner->mutex.Unlock();
    VNTRACE_OUT(VNLVL_TRACE_THREAD, fn);
    return nullptr;
}
