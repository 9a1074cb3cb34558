#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TCVarnoRotPadroes.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

std::string MakeTempDir()
{
    char dir[] = "/tmp/vnrptestXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

void RemoveTree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(TVarnoRotPadroes, RingHandsOutFiveSlotsInTurn)
{
    char *p[6];
    for (int i = 0; i < 6; i++) {
        p[i] = VNRP.AllocControl_GetNextBuffer(32);
        ASSERT_NE(p[i], nullptr);
        for (int k = 0; k <= 32; k++)
            ASSERT_EQ(p[i][k], 0);
        memset(p[i], 'a' + i, 32);
    }
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 5; j++)
            EXPECT_NE(p[i], p[j]);
    EXPECT_EQ(p[5], p[0]);  // the sixth request reuses the first slot's storage
    EXPECT_EQ(VNRP.AllocControl_GetNextBuffer(VNRP_RING_MAX_SIZE + 1), nullptr);
}

TEST(TVarnoRotPadroes, EachThreadHasItsOwnRing)
{
    char *mine = VNRP.AllocControl_GetNextBuffer(8);
    strcpy(mine, "mine");
    char *theirs[10] = {};
    std::thread([&] {
        for (int i = 0; i < 10; i++) {
            theirs[i] = VNRP.AllocControl_GetNextBuffer(8);
            strcpy(theirs[i], "theirs");
        }
    }).join();
    EXPECT_STREQ(mine, "mine");
}

TEST(TVarnoRotPadroes, CharToHexAscii)
{
    const uint8_t b[] = {0x01, 0xAB, 0x00, 0xFF};
    EXPECT_STREQ(VNRP.CharToHexAscii(b, 4, 0, 0), "01AB00FF");
    EXPECT_STREQ(VNRP.CharToHexAscii(b, 4, 0, 1), "0x01,0xAB,0x00,0xFF");
    EXPECT_STREQ(VNRP.CharToHexAscii(b, 4, 2, 0), "01AB\n00FF");
    EXPECT_STREQ(VNRP.CharToHexAscii(b, 3, 2, 1), "0x01,0xAB,\n0x00");
    EXPECT_STREQ(VNRP.CharToHexAscii(nullptr, 4, 0, 0), "");
    EXPECT_STREQ(VNRP.CharToHexAscii(b, 0, 0, 0), "");
}

TEST(TVarnoRotPadroes, ConversionsTable)
{
    EXPECT_EQ(VNRP.ToInt("1234567890123456789012345"), INT32_MAX);  // first 19 digits, saturated
    EXPECT_EQ(VNRP.ToInt("-42abc"), -42);
    EXPECT_EQ(VNRP.ToInt("12345", 3), 123);
    EXPECT_EQ(VNRP.ToInt(nullptr), 0);
    TVarnoMemory m;
    EXPECT_EQ(VNRP.ToChar(4294967296ull, &m), 1);
    EXPECT_STREQ(m.GetTextSafe(), "4294967296");
    EXPECT_EQ(VNRP.ToChar(1, nullptr), 0);
    struct {
        const char *text;
        uint64_t value;
    } u64[] = {{"0", 0},
               {"18446744073709551615", (uint64_t)INT64_MAX},
               {"-5", (uint64_t)-5},
               {" +77x", 77},
               {"9223372036854775807", (uint64_t)INT64_MAX}};
    for (auto &c : u64) {
        uint64_t v = 1;
        EXPECT_EQ(VNRP.ToUint64(c.text, &v), 1);
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint64_t v;
    EXPECT_EQ(VNRP.ToUint64(nullptr, &v), 0);
    EXPECT_EQ(VNRP.Swap16(0x1234), 0x3412);
    EXPECT_EQ(VNRP.HexNibble('0'), 0);
    EXPECT_EQ(VNRP.HexNibble('f'), 15);
    EXPECT_EQ(VNRP.HexNibble('F'), 15);
    EXPECT_EQ(VNRP.HexNibble('g'), -1);
    EXPECT_EQ(VNRP.CheckHasOnlyHexNible("0aF9", 1), 1);
    EXPECT_EQ(VNRP.CheckHasOnlyHexNible("0aF", 1), 0);
    EXPECT_EQ(VNRP.CheckHasOnlyHexNible("0aF", 0), 1);
    EXPECT_EQ(VNRP.CheckHasOnlyHexNible("", 0), 0);
    EXPECT_EQ(VNRP.CheckHasOnlyHexNible("0x", 0), 0);
    m.Clear();
    EXPECT_EQ(VNRP.ToUpper("abc1z", &m), 1);
    EXPECT_STREQ(m.GetTextSafe(), "ABC1Z");
    char t[] = "hello";
    char d[8] = {};
    EXPECT_EQ(VNRP.ToUpper(t, 3, d), 3);
    EXPECT_STREQ(d, "HEL");
    EXPECT_EQ(VNRP.ToUpper(t, -1, nullptr), 5);
    EXPECT_STREQ(t, "HELLO");
    const uint16_t w[] = {0x41, 0x142, 0x43, 0};
    char n[8];
    EXPECT_EQ(VNRP.WideToChar(n, w, -1), 3);
    EXPECT_STREQ(n, "ABC");
    EXPECT_EQ(VNRP.WideToChar(n, w, 2), 2);
    EXPECT_STREQ(n, "AB");
    EXPECT_EQ(VNRP.StrLenMax("abcdef", 4), 4);
    EXPECT_EQ(VNRP.StrLenMax("ab", 4), 2);
    EXPECT_EQ(VNRP.StrLenMax((const char *)nullptr, 4), 0);
}

TEST(TVarnoRotPadroes, HostnameIsIPV4Table)
{
    struct {
        const char *text;
        int expected;
    } cases[] = {{"1.2.3.4", 1},     {"010.0.0.1", 1}, {"255.255.255.255", 1}, {"256.1.1.1", 0},
                 {"", 0},            {"1.2.3.", 0},    {"1.2.3.4.5", 0},        {"1.2.3", 0},
                 {"1.2.3.1234", 0},  {"a.b.c.d", 0},   {"1..2.3", 0},           {"-1.2.3.4", 0}};
    for (auto &c : cases)
        EXPECT_EQ(VNRP.HostnameIsIPV4(c.text), c.expected) << c.text;
    EXPECT_EQ(VNRP.HostnameIsIPV4(nullptr), 0);
}

TEST(TVarnoRotPadroes, BytesCopiesAndSums)
{
    uint8_t src[] = {1, 2, 3, 4, 5};
    uint8_t dst[5] = {};
    EXPECT_EQ(VNRP.CopyMemInverseBytes(dst, src, 5), 5);
    EXPECT_EQ(memcmp(dst, "\x05\x04\x03\x02\x01", 5), 0);
    EXPECT_EQ(VNRP.CopyMemInverseBytes(nullptr, src, 5), 0);
    EXPECT_EQ(CopyMemInverse(dst, src, 4), 4u);
    EXPECT_EQ(memcmp(dst, "\x04\x03\x02\x01", 4), 0);
    EXPECT_EQ(CopyMemInverse(src, src, 5), 5u);  // in place
    EXPECT_EQ(memcmp(src, "\x05\x04\x03\x02\x01", 5), 0);
    EXPECT_EQ(CopyMemInverse(dst, nullptr, 4), 0u);

    const uint8_t key[] = {0xFF, 0x0F, 0xF0};
    const uint8_t in[7] = {0, 0, 0, 0, 0, 0, 1};
    uint8_t out[7];
    EXPECT_EQ(VNRP.XorCopy(key, 3, in, 7, out), 1);
    EXPECT_EQ(memcmp(out, "\xFF\x0F\xF0\xFF\x0F\xF0\xFE", 7), 0);
    EXPECT_EQ(VNRP.XorCopy(key, 0, in, 7, out), 0);
    EXPECT_EQ(VNRP.XorCopy(key, 3, in, 0, out), 0);

    EXPECT_EQ(VNRP.SumBytes(10, "\xFF\xFF", 2), 520u);
    EXPECT_EQ(VNRP.SumBytesOfPointer((const void *)(uintptr_t)0x01020304u), 10u);
    EXPECT_EQ(VNRP.SumBytesOfPointer((const void *)(uintptr_t)0xFFFFFFFFu), 1020u);
    EXPECT_EQ(VNRP.SumBytesOfPointer(nullptr), 0u);
}

TEST(TVarnoRotPadroes, FilesAndFolders)
{
    std::string dir = MakeTempDir();
    std::string file = dir + "/a.bin";
    EXPECT_EQ(VNRP.FileExists(file.c_str()), 0);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(VNRP.LoadFileToMemory(file.c_str(), &data, &len), 0);
    EXPECT_EQ(VNRP.SaveFileToMemory(file.c_str(), "abc", 3), 1);
    EXPECT_EQ(VNRP.AppendSaveFileToMemory(file.c_str(), "\0de", 3, "ab"), 1);
    EXPECT_EQ(VNRP.FileExists(file.c_str()), 1);
    ASSERT_EQ(VNRP.LoadFileToMemory(file.c_str(), &data, &len), 1);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(memcmp(data, "abc\0de\0", 7), 0);
    free(data);
    // An empty file is refused.
    EXPECT_EQ(VNRP.SaveFileToMemory(file.c_str(), "", 0), 1);
    EXPECT_EQ(VNRP.LoadFileToMemory(file.c_str(), &data, &len), 0);

    std::string deep = dir + "//x///y/z";
    EXPECT_EQ(VNRP.CreateDir(deep.c_str(), 1), 1);
    EXPECT_EQ(VNRP.DirectoryExists((dir + "/x/y/z").c_str()), 1);
    EXPECT_EQ(VNRP.DirectoryExists(file.c_str()), 0);
    EXPECT_EQ(VNRP.CreateDir((dir + "/p/q").c_str(), 0), 0);  // not recursive: parent missing
    EXPECT_EQ(VNRP.CreateDir((dir + "/p").c_str(), 0), 1);

    TVarnoMemory m;
    m.AddString("//a///b/c//");
    EXPECT_EQ(VNRP.AdjustPath(&m), 1);
    EXPECT_STREQ(m.GetTextSafe(), "/a/b/c/");
    TVarnoMemory empty;
    EXPECT_EQ(VNRP.AdjustPath(&empty), 0);

    m.Clear();
    VNRP.GetFileNamePart("/var/log/file.log", &m);
    EXPECT_STREQ(m.GetTextSafe(), "file.log");
    m.Clear();
    VNRP.GetFileNamePart("plain", &m);
    EXPECT_STREQ(m.GetTextSafe(), "plain");

    struct {
        int type;
        const char *sub;
        const char *suffix;
    } kinds[] = {{VNPATH_LOG, nullptr, "/Log"},
                 {VNPATH_DATAFILE, nullptr, "/DataFile"},
                 {VNPATH_UPDATE, "s", "/Atualizador/s"},
                 {VNPATH_WORK, "w", "/w"},
                 {VNPATH_INSTALL, nullptr, ""}};
    for (auto &k : kinds) {
        m.Clear();
        m.AddString(dir.c_str());
        EXPECT_EQ(VNRP.AppGetPathSuffix(k.type, &m, k.sub), VNE_OK);
        EXPECT_EQ(std::string(m.GetTextSafe()), dir + k.suffix);
        EXPECT_EQ(VNRP.DirectoryExists(m.GetTextSafe()), 1);
    }
    EXPECT_EQ(VNRP.AppGetPathSuffix(VNPATH_LOG, nullptr), VNE_INVALID_PARAM);
    RemoveTree(dir);
}

TEST(TVarnoRotPadroes, FormattingAndSystemLog)
{
    char *t = VNRP.FormatStrF("%s-%d", "a", 5);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "a-5");
    free(t);
    EXPECT_EQ(VNRP.FormatStrF("%s", ""), nullptr);
    // The message is data: format characters inside it are not interpreted.
    EXPECT_EQ(VNRP.SysLog(0, "%s", "100%s %n %x test"), 1);
    EXPECT_EQ(VNRP.SysLog(0, "%s", ""), 0);
}

TEST(TVarnoRotPadroes, ApplicationRecordAndFacts)
{
    EXPECT_STREQ(VNRP.GetPlatformOS(), "LNX");
    EXPECT_STREQ(VNRP.GetPlatformArch(), "X64");
    EXPECT_EQ(VNRP.myAPP_ShowExceptionWindow, 0);
    EXPECT_NE(VNRP.RNGState, nullptr);
    TVarnoMemory m;
    EXPECT_EQ(VNRP.GetParamArgv(0, &m, 0), 0);  // the list is empty
    EXPECT_EQ(VNRP.GetParamArgv(0, nullptr, 0), 0);
    EXPECT_NE(VNRP.myAPP_InstanceFileVersion(), nullptr);

    uint64_t now = VNRP.GetTimeStamp_MS();
    EXPECT_EQ(now % 1000, 0u);
    EXPECT_GT(now, 1700000000000ull);
    VNRP.EmulClockBaseTime = 5000;
    VNRP.EmulClockBaseTick = VNRP.GetTickCount();
    VNRP.UseEmulClock = 1;
    uint64_t emul = VNRP.GetTimeStamp_MS();
    VNRP.UseEmulClock = 0;
    EXPECT_GE(emul, 5000u);
    EXPECT_LT(emul, 65000u);
}

// Reference CRC-32 (reflected, polynomial 0xEDB88320).
uint32_t RefCrc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(TVarnoRotPadroes, BuildStamp)
{
    uint8_t block[60];
    ASSERT_EQ(CalcBuildCRCInput("QCCID", 0, block), 1);
    std::string expected = std::string("QCCID:0:") + VNBuildDateText() + ":" + VNBuildTimeText();
    EXPECT_EQ(std::string((const char *)block), expected);
    for (size_t i = expected.size(); i < 60; i++)
        EXPECT_EQ(block[i], 0);
    EXPECT_EQ(strlen(VNBuildDateText()), 11u);  // "Mmm dd yyyy"
    EXPECT_EQ(strlen(VNBuildTimeText()), 8u);   // "hh:mm:ss"

    uint32_t stamp = 0, again = 0, other = 0;
    ASSERT_EQ(CalcBuildCRC("QCCID", 0, &stamp), 1);
    // The one-shot gives the CRC with its bytes most significant first in memory.
    EXPECT_EQ(stamp, __builtin_bswap32(RefCrc32(block, 60)));
    ASSERT_EQ(CalcBuildCRC("QCCID", 0, &again), 1);
    EXPECT_EQ(stamp, again);
    ASSERT_EQ(CalcBuildCRC("OTHER", 0, &other), 1);
    EXPECT_NE(stamp, other);
    EXPECT_EQ(CalcBuildCRC(nullptr, 0, &stamp), 0);
    EXPECT_EQ(stamp, 0u);
    // A long product code is cut inside the block, never past it.
    std::string longCode(200, 'P');
    ASSERT_EQ(CalcBuildCRCInput(longCode.c_str(), 0, block), 1);
    EXPECT_EQ(block[59], 0);
}

}  // namespace
