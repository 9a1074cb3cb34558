#pragma once
// Threads of a test that run until told to stop (senders, pollers): when the object goes,
// on every way out of the test (a failed assertion returns at once), the stop flag is
// raised and every thread joined, so no thread is left joinable or using what the test
// frees. Declare it after what the threads use.
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

class StoppingThreads {
public:
    StoppingThreads() = default;
    StoppingThreads(const StoppingThreads &) = delete;
    StoppingThreads &operator=(const StoppingThreads &) = delete;
    ~StoppingThreads() { StopAndJoin(); }

    // Runs Body on a thread of its own; Body watches Stopping().
    template <class F>
    void Start(F &&Body)
    {
        threads_.emplace_back(std::forward<F>(Body));
    }
    bool Stopping() const { return stop_.load() != 0; }
    // Raises the stop flag and waits for every thread.
    void StopAndJoin()
    {
        stop_.store(1);
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
    }

private:
    std::atomic<int> stop_{0};
    std::vector<std::thread> threads_;
};
