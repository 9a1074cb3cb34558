#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "TVarnoFile.h"

namespace {

struct TempFile : ::testing::Test {
    std::string dir, path;
    void SetUp() override
    {
        char d[] = "/tmp/vnfiletestXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        path = dir + "/data.log";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        unlink((dir + "/other.bin").c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(TempFile, MissingFileAndClosedObject)
{
    TVarnoFile f;
    EXPECT_EQ(f.Open(path.c_str(), "rb"), 0);
    EXPECT_FALSE(f.IsOpen());
    char b[4];
    EXPECT_EQ(f.Read(b, 4), -1);
    EXPECT_EQ(f.Write("ab", 2), 0);
    EXPECT_EQ(f.GetSize(), -1);
    EXPECT_EQ(f.Flush(), 0);
    EXPECT_EQ(f.Close(), 1);
    EXPECT_EQ(f.Open(nullptr, "rb"), 0);
}

TEST_F(TempFile, SizeKeepsThePosition)
{
    TVarnoFile f;
    f.Open(path.c_str(), "wb");
    ASSERT_TRUE(f.IsOpen());
    std::string data;
    for (int i = 0; i < 100; i++)
        data.push_back((char)i);
    EXPECT_EQ(f.Write(data.data(), 100), 1);
    EXPECT_EQ(f.Write(data.data(), 0), 0);
    EXPECT_EQ(f.Flush(), 1);
    f.Open(path.c_str(), "rb");  // closes the first stream
    ASSERT_TRUE(f.IsOpen());
    char b[10];
    EXPECT_EQ(f.Read(b, 10), 10);
    EXPECT_EQ(f.GetSize(), 100);
    EXPECT_EQ(f.Read(b, 1), 1);
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(f.GetPosition(), 11);
}

TEST_F(TempFile, InformationIsFilledAtOpen)
{
    TVarnoFile f;
    f.Open(path.c_str(), "ab");
    ASSERT_TRUE(f.IsOpen());
    EXPECT_STREQ(f.Info.FileName.GetTextSafe(), path.c_str());
    EXPECT_STREQ(f.Info.FileNamePart.GetTextSafe(), "data.log");
    EXPECT_GE(f.Info.LastWriteTime.Year, 2024);
}

// Offsets and sizes are 64-bit: a file beyond 4 GiB (sparse) reports its size.
TEST_F(TempFile, SixtyFourBitOffsets)
{
    std::string big = dir + "/other.bin";
    TVarnoFile f;
    f.Open(big.c_str(), "wb");
    ASSERT_TRUE(f.IsOpen());
    const int64_t where = 5000000000LL;
    ASSERT_EQ(f.Seek(where), 1);
    EXPECT_EQ(f.Write("z", 1), 1);
    EXPECT_EQ(f.GetSize(), where + 1);
    EXPECT_EQ(f.GetPosition(), where + 1);
    f.Close();
    unlink(big.c_str());
}

}  // namespace
