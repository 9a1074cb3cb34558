#include "TVarnoRotPlatform.h"
#include "TVarnoThread.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <thread>

// ---------------------------------------------------------------------------------------
// Mutex

TEST(TVarnoMutex, TryLockAcrossThreadsAndRecursion)
{
    TVarnoMutex m;
    EXPECT_EQ(1, m.Lock());
    EXPECT_EQ(1, m.TryLock(0));  // the owner may lock again
    int other = -1;
    std::thread([&] { other = m.TryLock(0); }).join();
    EXPECT_EQ(0, other);
    EXPECT_EQ(1, m.Unlock());
    std::thread([&] { other = m.TryLock(0); }).join();
    EXPECT_EQ(0, other);  // still held once
    EXPECT_EQ(1, m.Unlock());
    std::thread([&] {
        other = m.TryLock(0);
        if (other)
            m.Unlock();
    }).join();
    EXPECT_EQ(1, other);
}

TEST(TVarnoMutex, TimedLockRunsOutAndSucceedsWhenReleased)
{
    TVarnoMutex m;
    m.Lock();
    int r = -1;
    uint64_t elapsed = 0;
    std::thread([&] {
        uint64_t t0 = TVarnoRotPlatform::GetTickCount();
        r = m.TryLock(60);
        elapsed = TVarnoRotPlatform::GetTickCount() - t0;
    }).join();
    EXPECT_EQ(0, r);
    EXPECT_GE(elapsed, 50u);
    std::atomic<int> got{-1};
    std::thread t([&] {
        got = m.TryLock(5000);
        if (got == 1)
            m.Unlock();
    });
    TVarnoRotPlatform::Sleep(20);
    m.Unlock();
    t.join();
    EXPECT_EQ(1, got.load());
}

TEST(TVarnoMutex, GuardsACounter)
{
    TVarnoMutex m;
    long counter = 0;
    std::thread ts[4];
    for (auto &t : ts)
        t = std::thread([&] {
            for (int i = 0; i < 10000; i++) {
                TVarnoMutexLocker lock(m);
                counter++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(40000, counter);
}

// ---------------------------------------------------------------------------------------
// Semaphore

TEST(TVarnoSemaphore, CountsSignals)
{
    TVarnoSemaphore s;
    ASSERT_NE(nullptr, s.hSemaphore);
    EXPECT_EQ(0, s.Wait(0));
    EXPECT_EQ(1, s.Unlock());
    EXPECT_EQ(1, s.Wait(0));
    EXPECT_EQ(0, s.Wait(0));
    EXPECT_EQ(0, s.Wait(30));  // runs out
}

TEST(TVarnoSemaphore, MaximumCount)
{
    TVarnoSemaphore s;
    for (int i = 0; i < VNSEMAPHORE_MAX_COUNT; i++)
        ASSERT_EQ(1, s.Unlock()) << i;
    EXPECT_EQ(0, s.Unlock());  // the 1025th
    EXPECT_EQ(1, s.Wait(0));
    EXPECT_EQ(1, s.Unlock());
}

TEST(TVarnoSemaphore, WakesAWaiterOnAnotherThread)
{
    TVarnoSemaphore request, done;
    std::atomic<int> served{0};
    std::thread worker([&] {
        for (int i = 0; i < 5; i++) {
            if (request.Wait(-1)) {
                served++;
                done.Unlock();
            }
        }
    });
    for (int i = 0; i < 5; i++) {
        request.Unlock();
        EXPECT_EQ(1, done.Wait(5000));
    }
    worker.join();
    EXPECT_EQ(5, served.load());
}

// ---------------------------------------------------------------------------------------
// Thread

namespace {

struct Gate {
    TVarnoSemaphore started;
    TVarnoSemaphore release;
    std::atomic<int> runs{0};
};

int GatedFunc(void *p)
{
    Gate *g = static_cast<Gate *>(p);
    g->runs++;
    g->started.Unlock();
    g->release.Wait(-1);
    return 0;
}

int ReturnAtOnce(void *p)
{
    static_cast<std::atomic<int> *>(p)->fetch_add(1);
    return 0;
}

// Runs until its owner's running flag is cleared, as the system's workers do.
struct Poller {
    TVarnoThread *thread;
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};
};

int PollUntilStopped(void *p)
{
    Poller *w = static_cast<Poller *>(p);
    w->runs++;
    while (w->thread->IsRunning())
        TVarnoRotPlatform::Sleep(1);
    w->finished++;
    return 0;
}

}  // namespace

TEST(TVarnoThread, StartTwiceFailsWhileRunningThenRestarts)
{
    TVarnoThread th;
    Gate g;
    EXPECT_EQ(0, th.IsRunning());
    ASSERT_EQ(1, th.Start(GatedFunc, &g));
    ASSERT_EQ(1, g.started.Wait(5000));
    EXPECT_EQ(1, th.IsRunning());
    EXPECT_EQ(0, th.Start(GatedFunc, &g));
    g.release.Unlock();
    EXPECT_TRUE(WaitFor([&] { return th.IsRunning() == 0; }));
    ASSERT_EQ(1, th.Start(GatedFunc, &g));
    ASSERT_EQ(1, g.started.Wait(5000));
    g.release.Unlock();
    EXPECT_TRUE(WaitFor([&] { return th.IsRunning() == 0; }));
    EXPECT_EQ(2, g.runs.load());
}

TEST(TVarnoThread, FunctionReturningAtOnceLeavesNotRunning)
{
    TVarnoThread th;
    std::atomic<int> runs{0};
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(WaitFor([&] { return th.IsRunning() == 0; }));
        ASSERT_EQ(1, th.Start(ReturnAtOnce, &runs));
    }
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 20; }));
    EXPECT_TRUE(WaitFor([&] { return th.IsRunning() == 0; }));
}

TEST(TVarnoThread, StopOnIdleAndNullFunction)
{
    TVarnoThread th;
    EXPECT_EQ(0, th.Stop());
    EXPECT_EQ(0, th.Start(nullptr, nullptr));
    EXPECT_EQ(0, th.IsRunning());
}

TEST(TVarnoThread, StopEndsAPollingWorkerAndWaits)
{
    TVarnoThread th;
    Poller w;
    w.thread = &th;
    ASSERT_EQ(1, th.Start(PollUntilStopped, &w));
    ASSERT_TRUE(WaitFor([&] { return w.runs.load() == 1; }));
    EXPECT_EQ(1, th.Stop());
    // Stop returned only after the function did
    EXPECT_EQ(1, w.finished.load());
    EXPECT_EQ(0, th.IsRunning());
    EXPECT_EQ(0, th.Stop());
}

// A Stop that comes before the thread function begins must hold: the worker may not set
// itself running again and poll forever (Stop would then never return).
TEST(TVarnoThread, StopBeforeTheFunctionBeginsHolds)
{
    for (int i = 0; i < 200; i++) {
        TVarnoThread th;
        Poller w;
        w.thread = &th;
        if (i % 2) {
            // keep the new thread from beginning while Stop is requested on another thread
            // (locks taken in the object's own order)
            th.JoinMutex.Lock();
            th.mutex.Lock();
            ASSERT_EQ(1, th.Start(PollUntilStopped, &w));
            std::thread stopper([&] { th.Stop(); });
            th.JoinMutex.Unlock();
            TVarnoRotPlatform::Sleep(1);
            th.mutex.Unlock();
            stopper.join();
        } else {
            ASSERT_EQ(1, th.Start(PollUntilStopped, &w));
            EXPECT_EQ(1, th.Stop());
        }
        EXPECT_EQ(0, th.IsRunning());
        EXPECT_EQ(w.runs.load(), w.finished.load());
        // the function never starts after Stop returned
        int runs = w.runs.load();
        TVarnoRotPlatform::Sleep(1);
        EXPECT_EQ(runs, w.runs.load());
    }
}

namespace {

struct SelfStop {
    TVarnoThread *thread;
    std::atomic<int> stopResult{-1};
    std::atomic<int> after{0};
};

int StopsItself(void *p)
{
    SelfStop *s = static_cast<SelfStop *>(p);
    s->stopResult = s->thread->Stop();
    s->after = s->thread->IsRunning() ? 2 : 1;
    return 0;
}

struct SelfDelete {
    TVarnoThread *thread;
    TVarnoSemaphore *done;
};

int DeletesItsOwner(void *p)
{
    SelfDelete *s = static_cast<SelfDelete *>(p);
    delete s->thread;  // the owner goes while its function still runs
    s->done->Unlock();
    return 0;
}

struct SlowWork {
    TVarnoSemaphore started;
    std::atomic<int> done{0};
};

int SlowFunc(void *p)
{
    SlowWork *w = static_cast<SlowWork *>(p);
    w->started.Unlock();
    TVarnoRotPlatform::Sleep(50);
    w->done = 1;
    return 0;
}

}  // namespace

TEST(TVarnoThread, StopFromInsideReturnsAtOnce)
{
    TVarnoThread th;
    SelfStop s;
    s.thread = &th;
    ASSERT_EQ(1, th.Start(StopsItself, &s));
    ASSERT_TRUE(WaitFor([&] { return s.after.load() != 0; }));
    EXPECT_EQ(1, s.stopResult.load());
    EXPECT_EQ(1, s.after.load());
    EXPECT_TRUE(WaitFor([&] { return th.IsRunning() == 0; }));
}

TEST(TVarnoThread, DestructorWaitsForTheFunction)
{
    SlowWork w;
    {
        TVarnoThread th;
        ASSERT_EQ(1, th.Start(SlowFunc, &w));
        ASSERT_EQ(1, w.started.Wait(5000));
    }
    // the object is gone only after its function returned
    EXPECT_EQ(1, w.done.load());
}

// Threads of this process (its tasks in /proc).
int ThreadCount()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

TEST(TVarnoThread, DestroyedFromItsOwnThread)
{
    // a first thread of the process may bring runtime threads of its own (the thread
    // sanitizer's): count after one has come and gone
    std::thread([] {}).join();
    int before = ThreadCount();
    TVarnoSemaphore done;
    SelfDelete s;
    s.thread = new TVarnoThread;
    s.done = &done;
    ASSERT_EQ(1, s.thread->Start(DeletesItsOwner, &s));
    EXPECT_EQ(1, done.Wait(5000));
    // the detached thread frees its record and ends by itself
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; }));
}

TEST(TVarnoThread, ConcurrentStopsAndStarts)
{
    TVarnoThread th;
    Poller w;
    w.thread = &th;
    std::atomic<int> stopSum{0};
    for (int round = 0; round < 50; round++) {
        ASSERT_TRUE(WaitFor([&] { return th.Start(PollUntilStopped, &w) == 1; }));
        std::thread a([&] { stopSum += th.Stop(); });
        std::thread b([&] { stopSum += th.Stop(); });
        a.join();
        b.join();
        EXPECT_EQ(0, th.IsRunning());
    }
    EXPECT_EQ(50, stopSum.load());  // exactly one Stop per run saw it running
    EXPECT_EQ(w.runs.load(), w.finished.load());
}

TEST(TVarnoTick, IsMonotonicMilliseconds)
{
    uint64_t a = TVarnoRotPlatform::GetTickCount();
    TVarnoRotPlatform::Sleep(20);
    uint64_t b = TVarnoRotPlatform::GetTickCount();
    EXPECT_GE(b - a, 19u);
    EXPECT_GT(a, 0u);
}
