// TVarnoSemaphore over a pthread mutex and a condition variable on the monotonic clock.
#include "TVarnoSemaphore_Linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "TVarnoDebug.h"
#include "TVarnoRotPlatform.h"

// "0x%08X: text" of an errno value.
static const char *SemErrorText(int err, char *buf, size_t size)
{
    char msg[256];
    msg[0] = 0;
#if (_POSIX_C_SOURCE >= 200112L) && !_GNU_SOURCE
    strerror_r(err, msg, sizeof msg);
    const char *text = msg;
#else
    const char *text = strerror_r(err, msg, sizeof msg);
#endif
    snprintf(buf, size, "0x%08X: %s", (unsigned)err, text ? text : "");
    return buf;
}

TVarnoSemaphore::TVarnoSemaphore() : hSemaphore(nullptr)
{
    static const char *fn = "TVarnoSemaphore::TVarnoSemaphore";
    TVarnoSemaphoreHandle *h = new (std::nothrow) TVarnoSemaphoreHandle;
    int err = ENOMEM;
    if (h) {
        h->Count = 0;
        err = pthread_mutex_init(&h->Lock, nullptr);
        if (err == 0) {
            pthread_condattr_t attr;
            err = pthread_condattr_init(&attr);
            if (err == 0) {
                err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
                if (err == 0)
                    err = pthread_cond_init(&h->Cond, &attr);
                pthread_condattr_destroy(&attr);
            }
            if (err != 0)
                pthread_mutex_destroy(&h->Lock);
        }
        if (err != 0) {
            delete h;
            h = nullptr;
        }
    }
    if (!h) {
        char buf[300];
        VNLOG(VNLVL_ERROR, fn, "Falha na CreateSemaphore error=[%s]\n",
              SemErrorText(err, buf, sizeof buf));
        return;
    }
    hSemaphore = h;
}

TVarnoSemaphore::~TVarnoSemaphore()
{
    if (hSemaphore) {
        pthread_cond_destroy(&hSemaphore->Cond);
        pthread_mutex_destroy(&hSemaphore->Lock);
        delete hSemaphore;
        hSemaphore = nullptr;
    }
}

int TVarnoSemaphore::Wait(int ms)
{
    static const char *fn = "TVarnoSemaphore::Wait";
    TVarnoSemaphoreHandle *h = hSemaphore;
    if (!h)
        return 0;
    struct timespec deadline = {0, 0};
    if (ms > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    int result = 0;
    int err = 0;
    pthread_mutex_lock(&h->Lock);
    while (h->Count == 0) {
        if (ms == 0) {
            err = ETIMEDOUT;
            break;
        }
        err = ms < 0 ? pthread_cond_wait(&h->Cond, &h->Lock)
                     : pthread_cond_timedwait(&h->Cond, &h->Lock, &deadline);
        if (err != 0 && err != EINTR)
            break;
        err = 0;
    }
    if (h->Count > 0) {
        h->Count--;
        result = 1;
        err = 0;
    }
    pthread_mutex_unlock(&h->Lock);
    if (!result && err != ETIMEDOUT) {
        char buf[300];
        VNLOG(VNLVL_ERROR, fn, "Falha na WaitForSingleObject - error=[%s]\n",
              SemErrorText(err, buf, sizeof buf));
    }
    return result;
}

int TVarnoSemaphore::Unlock()
{
    static const char *fn = "TVarnoSemaphore::Unlock";
    TVarnoSemaphoreHandle *h = hSemaphore;
    if (!h)
        return 0;
    int ok = 0;
    pthread_mutex_lock(&h->Lock);
    if (h->Count < VNSEMAPHORE_MAX_COUNT) {
        h->Count++;
        ok = 1;
        pthread_cond_signal(&h->Cond);
    }
    pthread_mutex_unlock(&h->Lock);
    if (!ok) {
        char buf[300];
        VNLOG(VNLVL_ERROR, fn, "Falha na ReleaseSemaphore error=[%s]\n",
              SemErrorText(EOVERFLOW, buf, sizeof buf));
        return 0;
    }
    TVarnoRotPlatform::Sleep(1);
    return 1;
}
