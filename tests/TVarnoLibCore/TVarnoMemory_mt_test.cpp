#include "TVarnoList.h"
#include "TVarnoMemory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Appends hold the buffer's mutex: concurrent appends lose nothing and keep whole records.
TEST(TVarnoMemoryMt, ConcurrentAppends)
{
    TVarnoMemory m;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&m, t] {
            char rec[8];
            for (int i = 0; i < 500; i++) {
                snprintf(rec, sizeof rec, "%d%04d;", t, i);
                m.Add(rec, 6);
            }
        });
    for (auto &t : ts)
        t.join();
    ASSERT_EQ(4u * 500u * 6u, m.LenFileData);
    EXPECT_EQ(2000, m.FindInDataCount(";"));
    for (uint32_t i = 0; i < m.LenFileData; i += 6)
        ASSERT_EQ(';', m.FileData[i + 5]) << i;
}

// A capped log buffer written by several threads stays within its cap and line-aligned.
TEST(TVarnoMemoryMt, ConcurrentCappedLines)
{
    TVarnoMemory m;
    m.SetMaxSize(1000, 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&m] {
            for (int i = 0; i < 300; i++)
                m.AddString("line of text\n");
        });
    for (auto &t : ts)
        t.join();
    EXPECT_LE(m.LenFileData, 1000u);
    ASSERT_GT(m.LenFileData, 0u);
    EXPECT_EQ(0u, m.LenFileData % 13);
    EXPECT_EQ('l', m.FileData[0]);
}

TEST(TVarnoListMt, ConcurrentAddAndDelete)
{
    TVarnoList l;
    static int items[4][200];
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&l, t] {
            for (int i = 0; i < 200; i++)
                ASSERT_EQ(1, l.Add(&items[t][i]));
            for (int i = 0; i < 200; i += 2)
                ASSERT_EQ(1, l.Delete(static_cast<void *>(&items[t][i])));
        });
    for (auto &t : ts)
        t.join();
    ASSERT_EQ(400u, l.Count);
    for (int t = 0; t < 4; t++)
        for (int i = 1; i < 200; i += 2)
            EXPECT_GE(l.IndexOf(&items[t][i]), 0);
}

TEST(TVarnoListValueMt, PairsStayInStep)
{
    TVarnoListValue v;
    static int keys[4][100];
    static int vals[4][100];
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&v, t] {
            for (int i = 0; i < 100; i++)
                ASSERT_EQ(1, v.AddPair(&keys[t][i], &vals[t][i]));
            for (int i = 0; i < 100; i += 3)
                ASSERT_EQ(1, v.DeletePair(&keys[t][i]));
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(v.Keys.Count, v.Values.Count);
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 100; i++) {
            void *value = nullptr;
            int found = v.FindPair(&keys[t][i], &value);
            EXPECT_EQ(i % 3 != 0, found == 1);
            if (found) {
                EXPECT_EQ(&vals[t][i], value);
            }
        }
}
