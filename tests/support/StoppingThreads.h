#pragma once
// The threads a test starts: when the object goes, on every way out of the test (a failed
// assertion returns at once), the stop flag is raised, the stop actions run (what ends the
// threads' waits: a server stopped, a token unplugged, a release given) and every thread is
// joined, so that no thread is left joinable (std::terminate would end the whole program
// and its other tests) or using what the test frees. Declare it after what the threads and
// the stop actions use, so that it goes first.
//
//   StoppingThreads threads;
//   threads.OnStop([&] { release = 1; });
//   threads.Start([&] { while (!threads.Stopping()) Send(); });
//   threads.Start([&] { Transmit(); });   // a thread that ends by itself
//   ASSERT_TRUE(...);                     // a failure stops and joins them
//   threads.StopAndJoin();                // the test's own way
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

class StoppingThreads {
public:
    StoppingThreads() = default;
    StoppingThreads(const StoppingThreads &) = delete;
    StoppingThreads &operator=(const StoppingThreads &) = delete;
    ~StoppingThreads() { StopAndJoin(); }

    // Runs Body on a thread of its own; Body watches Stopping() or ends by itself.
    template <class F>
    void Start(F &&Body)
    {
        threads_.emplace_back(std::forward<F>(Body));
    }
    // Action run by the stop, after the flag is raised and before the joins (once; actions
    // run in the order given).
    void OnStop(std::function<void()> Action) { actions_.push_back(std::move(Action)); }
    bool Stopping() const { return stop_.load() != 0; }
    // Raises the stop flag, runs the stop actions and waits for every thread.
    void StopAndJoin()
    {
        stop_.store(1);
        std::vector<std::function<void()>> actions;
        actions.swap(actions_);
        for (auto &a : actions)
            a();
        Join();
    }
    // Waits for every thread, which ends by itself (no flag raised, no action run).
    void Join()
    {
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
    }

private:
    std::atomic<int> stop_{0};
    std::vector<std::function<void()>> actions_;
    std::vector<std::thread> threads_;
};
