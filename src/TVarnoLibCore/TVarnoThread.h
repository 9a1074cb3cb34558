#pragma once
// Mutex, semaphore and thread: thin classes over the system's primitives. The tick counter
// and sleeping are TVarnoRotPlatform::GetTickCount and TVarnoRotPlatform::Sleep.
#include <cstdint>
#include "TVarnoDefs.h"

// Room for the system's mutex inside a TVarnoMutex (no allocation per mutex); the platform
// checks at compile time that its mutex fits.
#define VNMUTEX_HANDLE_SIZE 64

// Re-entrant lock: a thread that holds it may lock it again; it is free after as many
// unlocks as locks.
class TVarnoMutex {
public:
    alignas(16) unsigned char hMutex[VNMUTEX_HANDLE_SIZE];  // the system mutex, opaque here
    int HasMutex;  // 0 when the system mutex could not be created

    TVarnoMutex();
    ~TVarnoMutex();
    TVarnoMutex(const TVarnoMutex &) = delete;
    TVarnoMutex &operator=(const TVarnoMutex &) = delete;

    // TryLock without a time limit; callers lock and unlock in pairs.
    int Lock();
    // 1 when acquired within the time (ms; -1 = no limit, 0 = do not wait), else 0.
    int TryLock(int ms);
    // Releases one level of ownership; always 1.
    int Unlock();
};

// Locks a TVarnoMutex for the lifetime of a scope.
class TVarnoMutexLocker {
public:
    explicit TVarnoMutexLocker(TVarnoMutex &m) : m_(m) { m_.Lock(); }
    ~TVarnoMutexLocker() { m_.Unlock(); }
    TVarnoMutexLocker(const TVarnoMutexLocker &) = delete;
    TVarnoMutexLocker &operator=(const TVarnoMutexLocker &) = delete;

private:
    TVarnoMutex &m_;
};

#define VNSEMAPHORE_MAX_COUNT 1024

struct TVarnoSemaphoreHandle;

// Counting signal: initial count 0, maximum count 1024.
class TVarnoSemaphore {
public:
    TVarnoSemaphoreHandle *hSemaphore;  // null when creation failed

    TVarnoSemaphore();
    ~TVarnoSemaphore();
    TVarnoSemaphore(const TVarnoSemaphore &) = delete;
    TVarnoSemaphore &operator=(const TVarnoSemaphore &) = delete;

    // 1 when a count was taken within the time (ms; -1 = no limit), 0 on time-out or error.
    int Wait(int ms);
    // Adds one to the count (then sleeps 1 ms); 0 when the count is already at its maximum.
    int Unlock();
};

// The body run by a TVarnoThread; its result is not used.
typedef int (*TVarnoThreadFunc)(void *param);

class TVarnoThreadPlatform;

// Runs one function with one parameter on a new system thread. Stop asks the run to end
// (clears the running flag) and waits for the function to return; called from the thread
// itself it returns at once. The system thread is always joined, or detached when the
// object is released from its own thread.
class TVarnoThread {
public:
    TVarnoMutex mutex;                      // guards Start, Stop and IsRunning
    uint8_t Running;                        // 1 from Start until the function returned or Stop
    TVarnoThreadPlatform *hThreadPlatform;  // system half of the current or last run, owned
    TVarnoMutex JoinMutex;                  // serialises waiting for and releasing the record

    TVarnoThread();
    ~TVarnoThread();
    TVarnoThread(const TVarnoThread &) = delete;
    TVarnoThread &operator=(const TVarnoThread &) = delete;

    // 1 when the system thread was created; 0 while a run is in progress or on failure.
    int Start(TVarnoThreadFunc SetFuncProcess, void *SetFuncParam);
    // Returns whether the thread was running.
    int Stop();
    int IsRunning();
    // 1 when the calling thread is the one running this object's function.
    int IsCurrentThread();

private:
    void ReleasePlatform(TVarnoThreadPlatform *rec);
};
