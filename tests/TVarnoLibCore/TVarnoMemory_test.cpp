#include "TVarnoMemory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Str(const TVarnoMemory &m)
{
    return m.FileData ? std::string(reinterpret_cast<const char *>(m.FileData), m.LenFileData)
                      : std::string();
}

std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back((char)c);
    return s;
}

void Load(TVarnoMemory &m, const std::string &s)
{
    ASSERT_EQ(1, m.LoadFromMemory(s.data(), (uint32_t)s.size()));
}

// The buffer's invariant: storage ends with a NUL right after the contents.
void ExpectTerminated(const TVarnoMemory &m)
{
    if (m.FileData)
        EXPECT_EQ(0, m.FileData[m.LenFileData]);
    else
        EXPECT_EQ(0u, m.LenFileData);
}

// Allocator that records every released block, failing on demand.
struct AllocWatch {
    static int failAfter;  // allocations left before failing; -1 = never
    static int releasedBlocks;
    static int releasedDirty;  // released blocks holding a non-zero byte
    static void *Alloc(size_t size)
    {
        if (failAfter == 0)
            return nullptr;
        if (failAfter > 0)
            failAfter--;
        return malloc(size);
    }
    static void Free(void *block, size_t size)
    {
        const uint8_t *p = static_cast<const uint8_t *>(block);
        for (size_t i = 0; i < size; i++)
            if (p[i]) {
                releasedDirty++;
                break;
            }
        releasedBlocks++;
        free(block);
    }
};
int AllocWatch::failAfter = -1;
int AllocWatch::releasedBlocks = 0;
int AllocWatch::releasedDirty = 0;

class TVarnoMemoryAllocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AllocWatch::failAfter = -1;
        AllocWatch::releasedBlocks = 0;
        AllocWatch::releasedDirty = 0;
        TVarnoMemory_SetAllocator(AllocWatch::Alloc, AllocWatch::Free);
    }
    void TearDown() override { TVarnoMemory_SetAllocator(nullptr, nullptr); }
};

}  // namespace

TEST(TVarnoMemory, NewBufferAndEmptyAdd)
{
    TVarnoMemory m;
    EXPECT_EQ(nullptr, m.FileData);
    EXPECT_EQ(0u, m.GetLen());
    EXPECT_EQ(1, m.Add("x", 0));
    ASSERT_NE(nullptr, m.FileData);
    EXPECT_EQ(0u, m.LenFileData);
    EXPECT_STREQ("", m.GetText());
    EXPECT_EQ(1, m.Clear());
    EXPECT_EQ(nullptr, m.FileData);
    EXPECT_EQ(1, m.LoadFromMemory(nullptr, 0));
    ASSERT_NE(nullptr, m.FileData);
    EXPECT_EQ(0, m.LoadFromMemory(nullptr, 3));
}

TEST(TVarnoMemory, Appends)
{
    TVarnoMemory m;
    EXPECT_EQ(1, m.AddString("ab"));
    EXPECT_EQ(0, m.AddString(nullptr));
    EXPECT_EQ(1, m.AddByte(0x00));
    EXPECT_EQ(1, m.AddInt32(0x11223344u));
    EXPECT_EQ(1, m.Alloc(2));
    EXPECT_EQ(1, m.AddInverterBytes("xyz", 3));
    EXPECT_EQ(0, m.AddInverterBytes(nullptr, 3));
    EXPECT_EQ(1, m.Add(nullptr, 1));
    EXPECT_EQ(Bytes({'a', 'b', 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 'z', 'y', 'x', 0}), Str(m));
    ExpectTerminated(m);
    TVarnoMemory other;
    EXPECT_EQ(1, other.AddMemory(&m));
    EXPECT_EQ(Str(m), Str(other));
    EXPECT_EQ(0, other.AddMemory(nullptr));
}

TEST(TVarnoMemory, AddWithXorKeyIsCyclic)
{
    TVarnoMemory m;
    const uint8_t src[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    const uint8_t key[2] = {0x01, 0xFF};
    EXPECT_EQ(1, m.AddWithXOR(src, 5, key, 2, 0));
    EXPECT_EQ(Bytes({0x11, 0xDF, 0x31, 0xBF, 0x51}), Str(m));
    // a key with count 0 reports 0
    EXPECT_EQ(0, m.AddWithXOR(src, 0, key, 2, 0));
    EXPECT_EQ(5u, m.LenFileData);
}

TEST(TVarnoMemory, AddFormat)
{
    TVarnoMemory m;
    EXPECT_EQ(1, m.AddFormat("%s=[%d]", "x", 42));
    EXPECT_EQ(0, m.AddFormat("%s", ""));
    EXPECT_EQ("x=[42]", Str(m));
}

struct CapCase {
    uint32_t max;
    int cutAtLine;
    const char *initial;
    std::string add;
    const char *expected;
};

class TVarnoMemoryCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(TVarnoMemoryCap, KeepsNewestBytes)
{
    const CapCase &c = GetParam();
    TVarnoMemory m;
    Load(m, c.initial);
    m.SetMaxSize(c.max, c.cutAtLine);
    EXPECT_EQ(1, m.Add(c.add.data(), (uint32_t)c.add.size()));
    EXPECT_EQ(c.expected, Str(m));
    ExpectTerminated(m);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryCap,
    ::testing::Values(CapCase{10, 0, "12345678", "abcde", "45678abcde"},
                      CapCase{10, 0, "12345678", "ABCDEFGHIJKLMNO", "FGHIJKLMNO"},
                      CapCase{10, 0, "", "ABCDEFGHIJKLMNO", "FGHIJKLMNO"},
                      CapCase{10, 0, "1234", "abc", "1234abc"},
                      CapCase{6, 1, "ab\ncd", "efg", "cdefg"},
                      CapCase{6, 1, "abcd", "efg", "bcdefg"},
                      CapCase{6, 1, "a\r\nbc", "de", "bcde"},
                      CapCase{6, 1, "a\n\rbc", "de", "bcde"},
                      CapCase{6, 1, "a\rbcd", "ef", "bcdef"},
                      // the first line is shorter than the excess: only the excess goes
                      CapCase{6, 1, "a\nbcde", "fgh", "cdefgh"}));

TEST(TVarnoMemory, LoadFromMemoryKeepsLastBytesUnderCap)
{
    TVarnoMemory m;
    m.SetMaxSize(10, 0);
    EXPECT_EQ(1, m.LoadFromMemory("0123456789ABCDE", 15));
    EXPECT_EQ("56789ABCDE", Str(m));
    // lowering the cap does not shorten the present contents
    m.SetMaxSize(4, 0);
    EXPECT_EQ(10u, m.LenFileData);
    EXPECT_EQ(0, m.SetMaxSize(0, 0));
}

TEST(TVarnoMemory, SourceInsideOwnBuffer)
{
    TVarnoMemory m;
    Load(m, "abcdef");
    EXPECT_EQ(1, m.AddMemory(&m));
    EXPECT_EQ("abcdefabcdef", Str(m));
    EXPECT_EQ(1, m.Add(m.FileData + 2, 3));
    EXPECT_EQ("abcdefabcdefcde", Str(m));
    EXPECT_EQ(1, m.Insert(1, m.FileData + 3, 2));
    EXPECT_EQ("adebcdefabcdefcde", Str(m));
    EXPECT_EQ(1, m.LoadFromMemory(m.FileData + 1, 4));
    EXPECT_EQ("debc", Str(m));
}

TEST(TVarnoMemory, Insert)
{
    TVarnoMemory m;
    Load(m, "abef");
    EXPECT_EQ(1, m.Insert(2, "cd", 2));
    EXPECT_EQ("abcdef", Str(m));
    EXPECT_EQ(1, m.Insert(0, "_", 1));
    EXPECT_EQ(1, m.Insert(100, "!", 1));  // beyond the end: appended
    EXPECT_EQ("_abcdef!", Str(m));
    EXPECT_EQ(0, m.Insert(1, nullptr, 2));
    EXPECT_EQ(0, m.Insert(1, "x", 0));
    EXPECT_EQ("_abcdef!", Str(m));
    TVarnoMemory e;
    EXPECT_EQ(1, e.Insert(5, "x", 1));  // empty buffer: an append
    EXPECT_EQ("x", Str(e));
    // an insert into a capped buffer drops bytes from the end
    TVarnoMemory c;
    Load(c, "abcdef");
    c.SetMaxSize(7, 0);
    EXPECT_EQ(1, c.Insert(1, "XY", 2));
    EXPECT_EQ("aXYbcde", Str(c));
    ExpectTerminated(c);
}

struct DeleteCase {
    uint32_t pos;
    uint32_t count;
    int ok;
    const char *expected;
};

class TVarnoMemoryDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(TVarnoMemoryDelete, RangeChecked)
{
    const DeleteCase &c = GetParam();
    TVarnoMemory m;
    Load(m, "abcde");
    EXPECT_EQ(c.ok, m.DeleteBytes(c.pos, c.count));
    EXPECT_EQ(c.expected, Str(m));
    ExpectTerminated(m);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryDelete,
    ::testing::Values(DeleteCase{1, 2, 1, "ade"}, DeleteCase{0, 5, 1, ""},
                      DeleteCase{3, 2, 1, "abc"}, DeleteCase{3, 3, 0, "abcde"},  // pos+count = len+1
                      DeleteCase{5, 0, 1, "abcde"},
                      // sums that wrap in 32 bits must not pass the range check
                      DeleteCase{0xFFFFFFFFu, 2, 0, "abcde"}, DeleteCase{2, 0xFFFFFFFFu, 0, "abcde"},
                      DeleteCase{0x80000000u, 0x80000001u, 0, "abcde"}));

TEST(TVarnoMemory, DeleteEndAndHugeCounts)
{
    TVarnoMemory m;
    Load(m, "abcde");
    EXPECT_EQ(0, m.DeleteEnd(6));
    EXPECT_EQ("abcde", Str(m));
    EXPECT_EQ(1, m.DeleteEnd(2));
    EXPECT_EQ("abc", Str(m));
    // caller-given sizes beyond the bound fail cleanly and change nothing
    EXPECT_EQ(0, m.Alloc(0xFFFFFFFFu));
    EXPECT_EQ(0, m.Alloc(VNMEMORY_MAX_LEN + 1));
    EXPECT_EQ(0, m.Add("x", 0xFFFFFFFFu));
    EXPECT_EQ(0, m.Insert(1, "x", 0xFFFFFFFFu));
    EXPECT_EQ(0, m.LoadFromMemory("x", 0xFFFFFFFFu));
    EXPECT_EQ("abc", Str(m));
    // the cap does not let a huge count through either
    m.SetMaxSize(8, 0);
    EXPECT_EQ(0, m.Alloc(0xFFFFFFF0u));
    EXPECT_EQ("abc", Str(m));
    char out[4] = {};
    EXPECT_EQ(0, m.ExtractBytes(out, 2, 0xFFFFFFFFu));
    TVarnoMemory o;
    EXPECT_EQ(0, m.ExtractBytes(&o, 0xFFFFFFFFu, 2));
    EXPECT_EQ("abc", Str(m));
}

TEST(TVarnoMemory, DeleteStringAndChar)
{
    TVarnoMemory m;
    Load(m, "aabb");
    EXPECT_EQ(1, m.DeleteString("ab"));
    EXPECT_EQ("", Str(m));
    Load(m, "a-b-c");
    EXPECT_EQ(1, m.DeleteChar('-'));
    EXPECT_EQ("abc", Str(m));
    EXPECT_EQ(0, m.DeleteString(nullptr));
    EXPECT_EQ(1, m.DeleteString(""));
    // the search stops at the first NUL byte
    Load(m, Bytes({'x', 0, 'x'}));
    EXPECT_EQ(1, m.DeleteString("x"));
    EXPECT_EQ(Bytes({0, 'x'}), Str(m));
}

TEST(TVarnoMemory, FindInData)
{
    TVarnoMemory m;
    EXPECT_EQ(nullptr, m.FindInData("a"));
    Load(m, Bytes({0, 'x', 'y'}));
    EXPECT_EQ(m.FileData + 1, m.FindInData("xy"));
    EXPECT_EQ(nullptr, m.FindInData("yz"));
    EXPECT_EQ(nullptr, m.FindInData(""));
    EXPECT_EQ(nullptr, m.FindInData(nullptr));
    EXPECT_EQ(0, m.FindInDataCount("xy"));  // string search stops at the NUL
    Load(m, "aaaa");
    EXPECT_EQ(2, m.FindInDataCount("aa"));
    EXPECT_EQ(0, m.FindInDataCount(""));
    EXPECT_EQ(nullptr, m.FindInData("aaaaa"));
}

struct ChangeCase {
    const char *initial;
    const char *search;
    const char *replace;
    int result;
    const char *expected;
};

class TVarnoMemoryChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(TVarnoMemoryChange, Replaces)
{
    const ChangeCase &c = GetParam();
    TVarnoMemory m;
    Load(m, c.initial);
    EXPECT_EQ(c.result, m.ChangeString(c.search, c.replace));
    EXPECT_EQ(c.expected, Str(m));
    ExpectTerminated(m);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryChange,
    ::testing::Values(ChangeCase{"aa", "a", "ba", 3, "baba"},
                      ChangeCase{"a\\b\\c", "\\", "\\\\", 3, "a\\\\b\\\\c"},
                      ChangeCase{"\\\\\\\\", "\\\\", "\\", 3, "\\\\"},
                      ChangeCase{"aabb", "ab", "", 2, "ab"},
                      ChangeCase{"aabb", "ab", nullptr, 2, "ab"},
                      ChangeCase{"abc", "x", "y", 1, "abc"},
                      ChangeCase{"abc", "c", "XYZ", 2, "abXYZ"},
                      ChangeCase{"abc", "abc", "", 2, ""},
                      ChangeCase{"abc", nullptr, "y", 0, "abc"}));

struct HexOutCase {
    std::string data;
    int perLine;
    int prefixed;
    const char *expected;
};

class TVarnoMemoryHexOut : public ::testing::TestWithParam<HexOutCase> {};

TEST_P(TVarnoMemoryHexOut, Formats)
{
    const HexOutCase &c = GetParam();
    TVarnoMemory m;
    EXPECT_EQ(1, m.AddHexAscii(c.data.data(), (int)c.data.size(), c.perLine, c.prefixed));
    EXPECT_EQ(c.expected, Str(m));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryHexOut,
    ::testing::Values(HexOutCase{Bytes({1, 2, 3}), 2, 1, "0x01,0x02,\n0x03"},
                      HexOutCase{Bytes({1, 2, 3}), 2, 0, "0102\n03"},
                      HexOutCase{Bytes({1}), 16, 1, "0x01"},
                      HexOutCase{Bytes({0xAB, 0xff}), 0, 0, "ABFF"},
                      HexOutCase{"", 16, 0, ""}));

TEST(TVarnoMemory, HexOutLineFeedsAndNegativeCount)
{
    TVarnoMemory m;
    std::string data(33, '\x5A');
    EXPECT_EQ(1, m.AddHexAscii(data.data(), 33, 16, 0));
    std::string s = Str(m);
    EXPECT_EQ(66u + 2u, s.size());
    EXPECT_EQ('\n', s[32]);
    EXPECT_EQ('\n', s[65]);
    m.Clear();
    EXPECT_EQ(1, m.AddHexAscii("AB", -1, 0, 0));
    EXPECT_EQ("4142", Str(m));
    EXPECT_EQ(0, m.AddHexAscii(nullptr, 1, 0, 0));
}

struct HexInCase {
    const char *text;
    int count;
    int result;
    std::string expected;
};

class TVarnoMemoryHexToChar : public ::testing::TestWithParam<HexInCase> {};

TEST_P(TVarnoMemoryHexToChar, Decodes)
{
    const HexInCase &c = GetParam();
    TVarnoMemory m;
    EXPECT_EQ(c.result, m.AddHexAsciiToChar(c.text, c.count));
    EXPECT_EQ(c.expected, Str(m));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryHexToChar,
    ::testing::Values(HexInCase{"0A1", -1, 0, ""}, HexInCase{"zz", -1, 1, Bytes({0xFF})},
                      HexInCase{"z5", -1, 1, Bytes({0xF5})}, HexInCase{"1z", -1, 1, Bytes({0xFF})},
                      HexInCase{"0aFf", -1, 1, Bytes({0x0A, 0xFF})},
                      HexInCase{"0102", 2, 1, Bytes({0x01})}, HexInCase{"", -1, 0, ""},
                      HexInCase{nullptr, 2, 0, ""},
                      // more than one run of 20 bytes
                      HexInCase{"000102030405060708090A0B0C0D0E0F101112131415", -1, 1,
                                Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21})}));

TEST(TVarnoMemory, AddHexString)
{
    struct Case {
        const char *text;
        int check;
        int result;
        std::string expected;
    } cases[] = {
        {"0A1", 0, 1, Bytes({0x0A})}, {"0A1", 1, 1, Bytes({0x0A})}, {"", 1, 0, ""},
        {"0G", 1, 0, ""},           {"0G", 0, 1, Bytes({0xFF})},  {"", 0, 1, ""},
        {"a", 0, 1, ""},            {nullptr, 0, 0, ""},
    };
    for (const Case &c : cases) {
        TVarnoMemory m;
        EXPECT_EQ(c.result, m.AddHexString(c.text, c.check)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.expected, Str(m)) << (c.text ? c.text : "null");
    }
}

TEST(TVarnoMemory, AddWide)
{
    TVarnoMemory m;
    const uint16_t w[] = {0x0041, 0x0142, 0x0043, 0};
    EXPECT_EQ(1, m.AddWide(w, -1));
    EXPECT_EQ("ABC", Str(m));
    EXPECT_EQ(1, m.AddWide(w, 1));
    EXPECT_EQ(0, m.AddWide(w, 0));
    EXPECT_EQ(0, m.AddWide(nullptr, 2));
    const uint16_t empty[] = {0};
    EXPECT_EQ(0, m.AddWide(empty, -1));
    EXPECT_EQ("ABCA", Str(m));
}

struct BetweenCase {
    const char *text;
    const char *start;
    const char *stop;
    int result;
    const char *expected;
    int startPosOffset;  // -1: not delivered
};

class TVarnoMemoryBetween : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(TVarnoMemoryBetween, Extracts)
{
    const BetweenCase &c = GetParam();
    TVarnoMemory m;
    Load(m, c.text);
    TVarnoMemory out;
    Load(out, "old");
    uint8_t *pos = nullptr;
    EXPECT_EQ(c.result, m.GetBetween(c.start, c.stop, &out, &pos));
    EXPECT_EQ(c.expected, Str(out));
    if (c.startPosOffset < 0)
        EXPECT_EQ(nullptr, pos);
    else
        EXPECT_EQ(m.FileData + c.startPosOffset, pos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryBetween,
    ::testing::Values(BetweenCase{"[grp] x", "[", "]", 1, "grp", 0},
                      BetweenCase{"key=value", nullptr, "=", 1, "key", 0},
                      BetweenCase{"key=value", "=", nullptr, 1, "value", 3},
                      BetweenCase{"key", "=", nullptr, 0, "", -1},
                      BetweenCase{"[grp", "[", "]", 0, "", 0},
                      BetweenCase{"abc", nullptr, nullptr, 0, "", 0}));

TEST(TVarnoMemory, GetBetweenWithoutStorageOrOutput)
{
    TVarnoMemory m, out;
    Load(out, "keep");
    EXPECT_EQ(0, m.GetBetween("[", "]", &out));
    EXPECT_EQ("keep", Str(out));
    Load(m, "[a]");
    EXPECT_EQ(0, m.GetBetween("[", "]", nullptr));
}

TEST(TVarnoMemory, ExtractBytes)
{
    TVarnoMemory m, out;
    Load(m, "abcdef");
    EXPECT_EQ(1, m.ExtractBytes(&out, 2, 1));
    EXPECT_EQ("bc", Str(out));
    EXPECT_EQ("adef", Str(m));
    Load(out, "x");
    EXPECT_EQ(0, m.ExtractBytes(&out, 2, 3));  // beyond the end: output emptied
    EXPECT_EQ("", Str(out));
    EXPECT_EQ("adef", Str(m));
    EXPECT_EQ(0, m.ExtractBytes(&out, 0, 0));
    EXPECT_EQ(0, m.ExtractBytes(static_cast<TVarnoMemory *>(nullptr), 1, 0));
    char dest[3] = {};
    EXPECT_EQ(1, m.ExtractBytes(dest, 2, 2));
    EXPECT_EQ(std::string("ef"), std::string(dest, 2));
    EXPECT_EQ("ad", Str(m));
}

TEST(TVarnoMemory, ToUpper)
{
    TVarnoMemory m;
    EXPECT_EQ(VNE_EMPTY, m.ToUpper());
    Load(m, "abc1");
    EXPECT_EQ(0, m.ToUpper());
    EXPECT_EQ("ABC1", Str(m));
}

class TVarnoMemoryLines : public ::testing::TestWithParam<std::pair<std::string, std::vector<std::string>>> {};

TEST_P(TVarnoMemoryLines, Cursor)
{
    TVarnoMemory m;
    if (!GetParam().first.empty())
        Load(m, GetParam().first);
    std::vector<std::string> lines;
    TVarnoMemory line;
    m.FirstLine();
    while (m.GetLine(&line) && lines.size() < 10) {
        lines.push_back(Str(line));
        m.NextLine();
    }
    EXPECT_EQ(GetParam().second, lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoMemoryLines,
    ::testing::Values(std::make_pair(std::string(), std::vector<std::string>{}),
                      std::make_pair(std::string("a"), std::vector<std::string>{"a"}),
                      std::make_pair(std::string("a\r\nb"), std::vector<std::string>{"a\r", "b"}),
                      std::make_pair(std::string("a\n\nb"), std::vector<std::string>{"a", "", "b"}),
                      std::make_pair(std::string("\nb"), std::vector<std::string>{"", "b"}),
                      std::make_pair(std::string("a\nb\n"), std::vector<std::string>{"a", "b"})));

TEST(TVarnoMemory, GetHexAsciiAndHash)
{
    TVarnoMemory m;
    EXPECT_STREQ("", m.GetHexAscii());
    Load(m, Bytes({0x00, 0xAB, 0x7f}));
    EXPECT_STREQ("00AB7F", m.GetHexAscii());
    // an invalid digest size fails without a result; SHA-1 gives its 20-byte digest
    EXPECT_EQ(0, m.HashCalc(0x30, 24));
    EXPECT_EQ(nullptr, m.HashResult);
    EXPECT_EQ(0u, m.LenHashResult);
    EXPECT_EQ(1, m.HashCalc(0x30, 20));
    ASSERT_EQ(20u, m.LenHashResult);
    EXPECT_EQ(0x4d, m.HashResult[0]);
    EXPECT_EQ(0x88, m.HashResult[19]);
    TVarnoMemory e;
    EXPECT_EQ(0, e.HashCalc(0x30, 20));
}

TEST(TVarnoMemory, FileRoundTrip)
{
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/vnmem_" + std::to_string(getpid()) + ".bin";
    TVarnoMemory m;
    Load(m, Bytes({'a', 0, 'b', '\r', '\n', 0xFF}));
    EXPECT_EQ(1, m.SaveToFile(path.c_str()));
    TVarnoMemory r;
    EXPECT_EQ(1, r.LoadFromFile(path.c_str()));
    EXPECT_EQ(Str(m), Str(r));
    ExpectTerminated(r);
    // missing or empty file: 0 and the buffer unchanged
    EXPECT_EQ(0, r.LoadFromFile((path + ".missing").c_str()));
    TVarnoMemory empty;
    EXPECT_EQ(1, empty.SaveToFile(path.c_str()));
    EXPECT_EQ(0, r.LoadFromFile(path.c_str()));
    EXPECT_EQ(Str(m), Str(r));
    EXPECT_EQ(0, r.LoadFromFile(nullptr));
    EXPECT_EQ(0, m.SaveToFile((dir + "/no/such/dir/x").c_str()));
    unlink(path.c_str());
}

TEST_F(TVarnoMemoryAllocTest, ReleasedStorageIsWipedOnEveryChange)
{
    {
        TVarnoMemory m;
        Load(m, "secret-key-bytes");
        m.AddString("more");                 // growth
        m.Insert(3, "ins", 3);               // insert
        m.DeleteBytes(0, 2);                 // shrink
        m.SetMaxSize(8, 0);
        m.AddString("tail");                 // cap
        m.ChangeString("e", "E");
        m.Clear();
        m.AddString("again");
    }
    EXPECT_GT(AllocWatch::releasedBlocks, 6);
    EXPECT_EQ(0, AllocWatch::releasedDirty);
}

TEST_F(TVarnoMemoryAllocTest, AllocationFailureClearsAndStaysUsable)
{
    TVarnoMemory m;
    Load(m, "abc");
    AllocWatch::failAfter = 0;
    EXPECT_EQ(0, m.AddString("def"));
    EXPECT_EQ(nullptr, m.FileData);
    EXPECT_EQ(0u, m.LenFileData);
    AllocWatch::failAfter = -1;
    EXPECT_EQ(1, m.AddString("xyz"));
    EXPECT_EQ("xyz", Str(m));
    AllocWatch::failAfter = 0;
    EXPECT_EQ(0, m.DeleteBytes(0, 1));
    EXPECT_EQ(0u, m.LenFileData);
    EXPECT_EQ(0, m.AddFormat("%d", 5));
    AllocWatch::failAfter = -1;
    EXPECT_EQ(0, AllocWatch::releasedDirty);
}
