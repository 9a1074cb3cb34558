// Readers of a store that another thread keeps rewriting see the old value or the new one,
// never a half-written file; writers of one registry key do not lose each other's values.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoppingThreads.h"
#include "TVarnoFileIni.h"
#include "TVarnoRegedit.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

namespace {

const int kWrites = 150;
const int kReaders = 3;

std::string ValueA()
{
    std::string v;
    while (v.size() < 60000)
        v += "{\"VarnoComunicaServer\":[{\"Name\":\"A [x]=y\",\"PortNumber\":9001}]}";
    return v;
}

std::string ValueB()
{
    return std::string(20000, 'b') + "=[B]";
}

class RegeditConcurrency : public ::testing::TestWithParam<int> {
protected:
    VarnoTestEnv env;
    void SetUp() override
    {
        TVarnoRegistry::SetRootFolder(nullptr);
        VNRP.myAPP_ProductName = "Quonel";
        VNRP.myAPP_ModuleRegName = "Quonel";
    }
    std::unique_ptr<TVarnoRegedit> NewStore() { return NewStoreOfType(GetParam()); }
    static std::unique_ptr<TVarnoRegedit> NewStoreOfType(int type)
    {
        std::unique_ptr<TVarnoRegedit> reg(new TVarnoRegedit());
        reg->Configure(type, nullptr, "Quonel", "Quonel", 1);
        return reg;
    }
};

// Several objects writing one registry key at once (a .conf store is one object's file,
// written by its owner only, so this holds for the registry store alone).
class RegistryWriters : public RegeditConcurrency {
protected:
    std::unique_ptr<TVarnoRegedit> NewStore() { return NewStoreOfType(VNREGEDIT_REGISTRY); }
};

}  // namespace

TEST_P(RegeditConcurrency, ReadersNeverSeeAHalfWrittenStore)
{
    const std::string a = ValueA(), b = ValueB();
    std::unique_ptr<TVarnoRegedit> writer = NewStore();
    ASSERT_EQ(1, writer->SetValue("Small", -1, VNREG_SZ, "s", 2));
    ASSERT_EQ(1, writer->SetValue("Big", -1, VNREG_SZ, a.c_str(), (uint32_t)a.size() + 1));
    std::string confPath = writer->GetPath();

    // Readers open their own stores before the threads start.
    std::vector<std::unique_ptr<TVarnoRegedit>> stores;
    for (int i = 0; i < kReaders; i++)
        stores.push_back(NewStore());

    std::atomic<int> reads{0}, bad{0};
    StoppingThreads readers;   // stopped and joined on every way out
    for (int i = 0; i < kReaders; i++) {
        TVarnoRegedit *reg = stores[i].get();
        readers.Start([&, reg] {
            std::vector<char> buf(a.size() + b.size() + 16);
            while (!readers.Stopping()) {
                std::string big, small;
                if (GetParam() == VNREGEDIT_REGISTRY) {
                    uint32_t size = (uint32_t)buf.size();
                    if (!reg->QueryValue("Big", -1, VNREG_SZ, buf.data(), &size)) {
                        bad++;
                        continue;
                    }
                    big.assign(buf.data(), size ? size - 1 : 0);
                    size = (uint32_t)buf.size();
                    if (reg->QueryValue("Small", -1, VNREG_SZ, buf.data(), &size))
                        small.assign(buf.data(), size ? size - 1 : 0);
                } else {
                    // A fresh reading of the file each time.
                    TVarnoFileIni ini;
                    TVarnoMemory vb, vs;
                    if (!ini.LoadFromFile(confPath.c_str()) || !ini.Get("GERAL", "Big", &vb)) {
                        bad++;
                        continue;
                    }
                    ini.Get("GERAL", "Small", &vs);
                    big = vb.GetTextSafe();
                    small = vs.GetTextSafe();
                }
                if ((big != a && big != b) || small != "s")
                    bad++;
                reads++;
            }
        });
    }
    for (int i = 0; i < kWrites; i++) {
        const std::string &v = i % 2 ? a : b;
        ASSERT_EQ(1, writer->SetValue("Big", -1, VNREG_SZ, v.c_str(), (uint32_t)v.size() + 1));
    }
    readers.StopAndJoin();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(reads.load(), 0);
}

TEST_F(RegistryWriters, WritersOfOneKeyKeepEachOthersValues)
{
    const int kWriters = 3, kEach = 30;
    std::vector<std::unique_ptr<TVarnoRegedit>> stores;
    for (int i = 0; i < kWriters; i++)
        stores.push_back(NewStore());
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < kWriters; w++) {
        TVarnoRegedit *reg = stores[w].get();
        writers.emplace_back([&, reg, w] {
            for (int i = 0; i < kEach; i++) {
                std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
                int32_t v = w * 1000 + i;
                if (!reg->SetValue(name.c_str(), -1, VNREG_DWORD, &v, 4))
                    failed++;
            }
        });
    }
    for (std::thread &t : writers)
        t.join();
    EXPECT_EQ(0, failed.load());
    std::unique_ptr<TVarnoRegedit> reader = NewStore();
    for (int w = 0; w < kWriters; w++)
        for (int i = 0; i < kEach; i++) {
            std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
            int32_t v = -1;
            uint32_t size = 4;
            ASSERT_EQ(1, reader->QueryValue(name.c_str(), -1, VNREG_DWORD, &v, &size)) << name;
            EXPECT_EQ(w * 1000 + i, v);
        }
}

INSTANTIATE_TEST_SUITE_P(Stores, RegeditConcurrency, ::testing::Values(VNREGEDIT_REGISTRY, VNREGEDIT_FILE),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == VNREGEDIT_REGISTRY ? "Registry" : "File");
                         });
