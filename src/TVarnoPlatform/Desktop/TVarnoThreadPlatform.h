#pragma once
// System half of TVarnoThread. The declarations hold no system type; the implementation is
// the system's (TVarnoThreadPlatform_Linux.cpp, over pthreads).
#include <atomic>
#include <cstdint>
#include "TVarnoThread.h"

class TVarnoThreadPlatform {
public:
    uint64_t hThreadID;  // the system's thread id (pthread_t on Linux)
    std::atomic<int> HasThreadID;  // 1 while the system thread exists and runs the function
    void *FuncParam;
    TVarnoThread *Owner;
    TVarnoThreadFunc FuncProcess;
    int Joinable;  // created and neither joined nor detached
    int Orphaned;  // released from its own thread: the entry routine frees the record

    TVarnoThreadPlatform(TVarnoThread *owner, TVarnoThreadFunc func, void *param);
    ~TVarnoThreadPlatform();
    TVarnoThreadPlatform(const TVarnoThreadPlatform &) = delete;
    TVarnoThreadPlatform &operator=(const TVarnoThreadPlatform &) = delete;

    // Creates the system thread; 1 on success.
    int Start();
    // Waits until the system thread has ended (joins it); returns at once with 1 when called
    // from the thread itself; 0 when no thread was running.
    int Terminate();
    // 1 when the calling thread is this record's system thread.
    int IsCurrentThread() const;
    // Frees the record: joins the thread first, or, from the thread itself, detaches it and
    // leaves the freeing to the entry routine.
    static void Release(TVarnoThreadPlatform *rec);
};

// Entry routine of every system thread; the argument is the record.
void *TVarnoThreadPlatform_ProcessInternal(void *arg);

// The record whose function the calling thread runs, or null.
TVarnoThreadPlatform *TVarnoThreadPlatform_Current();
