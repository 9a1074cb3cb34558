// First calls of the machine identifier from several threads at once: the facts are read
// once and every thread gets the same digest.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoCrypto.h"
#include "TVarnoRotPadroes.h"

namespace {

std::atomic<int> g_diskReads{0};

const TVarnoMachineFacts kFacts = {
    [] { return "mt-host"; },
    [] { return "mt-user"; },
    [](int, TVarnoDiskInfo *d) {
        g_diskReads++;
        std::strcpy(d->Product, "Disk");
        std::strcpy(d->SerialNumber, "S1");
        return 1;
    },
    [](TVarnoCPUInfo *c) {
        std::strcpy(c->Name, "CPU");
        return 1;
    },
};

TEST(UniqueVNIDThreads, ConcurrentFirstCallsFillTheCacheOnce)
{
    VNRP.myPC_FactsSource = &kFacts;
    for (int round = 0; round < 20; round++) {
        VNRP.myPC_UniqueVNIDReset();
        g_diskReads = 0;
        const int n = 8;
        std::vector<std::string> got(n);
        std::vector<std::thread> threads;
        std::atomic<int> go{0};
        for (int i = 0; i < n; i++)
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                TVarnoMemory out;
                const int algs[3] = {TCA_MD5, TCA_CRC32, TCA_SHA};
                VNRP.myPC_UniqueVNID(algs[i % 3], 1, nullptr);
                if (VNRP.myPC_UniqueVNID(TCA_SHA, 1, &out))
                    got[i].assign((const char *)out.FileData, out.GetLen());
            });
        go = 1;
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(1, g_diskReads.load());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(32u, got[i].size());
            EXPECT_EQ(got[0], got[i]);
        }
    }
    VNRP.myPC_FactsSource = nullptr;
    VNRP.myPC_UniqueVNIDReset();
}

}  // namespace
