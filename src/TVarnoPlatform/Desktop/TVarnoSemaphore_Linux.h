#pragma once
// System state of TVarnoSemaphore: a count guarded by a mutex, with a condition variable on
// the monotonic clock for time-limited waits.
#include <pthread.h>
#include "TVarnoThread.h"

struct TVarnoSemaphoreHandle {
    pthread_mutex_t Lock;
    pthread_cond_t Cond;
    uint32_t Count;
};
