#pragma once
// Polls a condition until it holds or a deadline passes: a deadline sized for a busy
// machine, never a measure. True when the condition held.
#include <chrono>
#include <thread>

// EveryMs: the pause between looks (a look that costs the program under test work, such as
// a request to it, is better made less often).
template <class F>
bool WaitFor(F cond, int ms = 20000, int EveryMs = 2)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(EveryMs));
    }
    return cond();
}
