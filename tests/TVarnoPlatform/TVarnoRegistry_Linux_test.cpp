#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "TVarnoRegistry.h"
#include "TVarnoRotPlatform.h"
#include "VarnoTestEnv.h"

namespace {

// A literal with every byte it spells, inner and final zeros included.
#define Bytes(lit, n) std::string(lit, sizeof(lit) - 1)

struct ValueCase {
    const char *label;
    uint32_t type;
    std::string data;
};

std::vector<ValueCase> Cases()
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += (char)i;
    return {
        {"plain text", VNREG_SZ, Bytes("abc\0", 4)},
        {"empty text", VNREG_SZ, Bytes("\0", 1)},
        {"json", VNREG_SZ,
         std::string("{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":"
                     "\"localhost\",\"PortNumber\":9001,\"TypeConexao\":3}]}") + '\0'},
        {"escapes", VNREG_SZ, Bytes("a\\b\"c\nd\re\tf\x01g\x7fh=[x];#\0", 24)},
        {"utf8", VNREG_SZ, std::string("S\xC3\xA3o Paulo") + '\0'},
        {"text without zero", VNREG_SZ, "abc"},
        {"text with inner zero", VNREG_SZ, Bytes("ab\0cd\0", 6)},
        {"dword", VNREG_DWORD, Bytes("\xfd\xff\xff\xff", 4)},
        {"qword", VNREG_QWORD, Bytes("\x1f\x00\x00\xf0\xff\xff\xff\xff", 8)},
        {"short dword", VNREG_DWORD, Bytes("\x01\x02", 2)},
        {"binary all bytes", VNREG_BINARY, all},
        {"empty binary", VNREG_BINARY, ""},
        {"other type", VNREG_MULTI_SZ, Bytes("a\0b\0\0", 5)},
    };
}

std::string ReadValue(VNHKEY key, const char *name, uint32_t *type)
{
    uint32_t size = 0;
    EXPECT_EQ(0, TVarnoRegistry::QueryValue(key, name, type, nullptr, &size)) << name;
    std::vector<char> buf(size + 1, 'X');
    uint32_t got = size;
    EXPECT_EQ(0, TVarnoRegistry::QueryValue(key, name, type, buf.data(), &got)) << name;
    EXPECT_EQ(size, got);
    return std::string(buf.data(), got);
}

class RegistryTest : public ::testing::Test {
protected:
    VarnoTestEnv env;
    void SetUp() override
    {
        TVarnoRegistry::SetRootFolder(nullptr);
        TVarnoRegistry::ForgetUnreadableLine();
    }
};

}  // namespace

TEST_F(RegistryTest, RootFollowsVarnoRoot)
{
    char buf[1024];
    ASSERT_GT(TVarnoRegistry::GetRootFolder(buf, sizeof(buf)), 0);
    EXPECT_EQ(env.Path("var/lib/Varno/Registry"), std::string(buf));
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Varno\\Quonel",
                                           VNKEY_READ_WRITE | VNKEY_WOW64_32KEY, &key));
    EXPECT_EQ(env.Path("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel"),
              std::string(TVarnoRegistry::KeyFolder(key)));
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, EveryValueSurvivesByteForByte)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\T", VNKEY_READ_WRITE, &key));
    for (const ValueCase &c : Cases())
        ASSERT_EQ(0, TVarnoRegistry::SetValue(key, c.label, c.type, c.data.data(),
                                              (uint32_t)c.data.size()))
            << c.label;
    TVarnoRegistry::CloseKey(key);

    // A fresh handle reads from the file only.
    ASSERT_EQ(0, TVarnoRegistry::OpenKey(VNHKEY_LOCAL_MACHINE, "software\\t", VNKEY_READ, &key));
    for (const ValueCase &c : Cases()) {
        uint32_t type = 0;
        EXPECT_EQ(c.data, ReadValue(key, c.label, &type)) << c.label;
        EXPECT_EQ(c.type, type) << c.label;
    }
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, FileIsReadableTextWithTypes)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Varno\\Quonel", VNKEY_READ_WRITE, &key));
    int32_t tz = -3;
    uint64_t level = 0xF000001Full;
    const char path[] = "C:\\Varno\\Quonel";
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "AppPathInstalled", VNREG_SZ, path, sizeof(path)));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "RTC_TimeZone_Hour", VNREG_DWORD, &tz, 4));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "LOG_Level", VNREG_QWORD, &level, 8));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "Bin", VNREG_BINARY, "\x01\xab", 2));
    std::string text = env.ReadFile(std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg");
    EXPECT_NE(std::string::npos, text.find("\"AppPathInstalled\"=\"C:\\\\Varno\\\\Quonel\"\n"));
    EXPECT_NE(std::string::npos, text.find("\"RTC_TimeZone_Hour\"=dword:fffffffd\n"));
    EXPECT_NE(std::string::npos, text.find("\"LOG_Level\"=qword:00000000f000001f\n"));
    EXPECT_NE(std::string::npos, text.find("\"Bin\"=hex(3):01,ab\n"));
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, FoldersAndFilesBelongToTheUserOnly)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Varno", VNKEY_READ_WRITE, &key));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "a", VNREG_SZ, "x", 2));
    struct stat st;
    ASSERT_EQ(0, stat(TVarnoRegistry::KeyFolder(key), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(env.Path("var/lib/Varno/Registry").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Varno", VNKEY_READ_WRITE, &key));
    int32_t one = 1, two = 2;
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "LOG_Flush", VNREG_DWORD, &one, 4));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "log_flush", VNREG_DWORD, &two, 4));
    int32_t n = 0;
    uint32_t size = 4;
    ASSERT_EQ(0, TVarnoRegistry::QueryValue(key, "Log_Flush", nullptr, &n, &size));
    EXPECT_EQ(2, n);
    std::string text = env.ReadFile(std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg");
    EXPECT_NE(std::string::npos, text.find("\"LOG_Flush\"=dword:00000002"));
    EXPECT_EQ(std::string::npos, text.find("log_flush"));
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, QuerySizeAndSmallBuffer)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "K", VNKEY_READ_WRITE, &key));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "t", VNREG_SZ, "hello", 6));
    uint32_t size = 0;
    EXPECT_EQ(0, TVarnoRegistry::QueryValue(key, "t", nullptr, nullptr, &size));
    EXPECT_EQ(6u, size);
    char buf[8] = "zzzzzzz";
    size = 3;
    EXPECT_EQ(ERANGE, TVarnoRegistry::QueryValue(key, "t", nullptr, buf, &size));
    EXPECT_EQ(6u, size);
    EXPECT_STREQ("zzzzzzz", buf);
    EXPECT_EQ(ENOENT, TVarnoRegistry::QueryValue(key, "missing", nullptr, nullptr, &size));
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, ReadOnlyNeitherCreatesNorWrites)
{
    VNHKEY key = nullptr;
    EXPECT_EQ(ENOENT, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", VNKEY_READ, &key));
    EXPECT_EQ(nullptr, key);
    EXPECT_FALSE(env.Exists("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Nope"));
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Yes", VNKEY_READ_WRITE, &key));
    TVarnoRegistry::CloseKey(key);
    ASSERT_EQ(0, TVarnoRegistry::OpenKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Yes", VNKEY_READ, &key));
    EXPECT_EQ(EACCES, TVarnoRegistry::SetValue(key, "a", VNREG_SZ, "x", 2));
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, OddKeyNamesStayInsideTheirParent)
{
    const char *names[] = {"..", ".", "a/b", "100%", "values.reg", ".hidden", "x\x01y"};
    for (const char *name : names) {
        VNHKEY key = nullptr;
        std::string path = std::string("SOFTWARE\\Odd\\") + name;
        ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, path.c_str(), VNKEY_READ_WRITE, &key)) << name;
        std::string folder = TVarnoRegistry::KeyFolder(key);
        std::string parent = env.Path("var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Odd/");
        EXPECT_EQ(0u, folder.find(parent)) << name;
        EXPECT_EQ(std::string::npos, folder.find('/', parent.size())) << name << " -> " << folder;
        ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "v", VNREG_SZ, name, (uint32_t)strlen(name) + 1));
        TVarnoRegistry::CloseKey(key);
        // Found again by its name.
        ASSERT_EQ(0, TVarnoRegistry::OpenKey(VNHKEY_LOCAL_MACHINE, path.c_str(), VNKEY_READ, &key)) << name;
        uint32_t type;
        EXPECT_EQ(std::string(name) + '\0', ReadValue(key, "v", &type));
        TVarnoRegistry::CloseKey(key);
    }
    // The parent's own values are not disturbed by a subkey named like its file.
    VNHKEY odd = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::OpenKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Odd", VNKEY_READ_WRITE, &odd));
    EXPECT_EQ(0, TVarnoRegistry::SetValue(odd, "p", VNREG_SZ, "q", 2));
    TVarnoRegistry::CloseKey(odd);
}

TEST_F(RegistryTest, TooLongKeyPathIsRefused)
{
    std::string path(VNREG_MAX_KEY_PATH + 1, 'a');
    VNHKEY key = nullptr;
    EXPECT_EQ(ENAMETOOLONG, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, path.c_str(), VNKEY_READ_WRITE, &key));
    std::string part(300, 'b');
    EXPECT_EQ(ENAMETOOLONG, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, part.c_str(), VNKEY_READ_WRITE, &key));
}

TEST_F(RegistryTest, BadLinesAreSkippedAndGoodOnesKept)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "B", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg";
    ASSERT_TRUE(env.WriteFile(file.substr(env.Root().size() + 1),
                              "; comment\r\n\"a\"=dword:0000000a\r\ngarbage\n\"b\"=dword:zz\n"
                              "\"c\"=hex(3):01,0\n\"d\"=\"unterminated\n\"e\"=\"ok\"\n"));
    int32_t n = 0;
    uint32_t size = 4;
    EXPECT_EQ(0, TVarnoRegistry::QueryValue(key, "a", nullptr, &n, &size));
    EXPECT_EQ(10, n);
    for (const char *bad : {"b", "c", "d"})
        EXPECT_EQ(ENOENT, TVarnoRegistry::QueryValue(key, bad, nullptr, nullptr, &size)) << bad;
    uint32_t type;
    EXPECT_EQ(std::string("ok") + '\0', ReadValue(key, "e", &type));
    // the file is the user's until mended: no write touches it, and the first bad line is
    // there for the program to name
    std::string before = env.ReadFile(file);
    EXPECT_EQ(EBADMSG, TVarnoRegistry::SetValue(key, "f", VNREG_SZ, "x", 2));
    EXPECT_EQ(EBADMSG, TVarnoRegistry::SetValue(key, "a", VNREG_DWORD, &n, 4));
    EXPECT_EQ(EBADMSG, TVarnoRegistry::DeleteValue(key, "e"));
    EXPECT_EQ(before, env.ReadFile(file));
    char path[1024], text[64];
    int line = 0;
    ASSERT_EQ(1, TVarnoRegistry::GetUnreadableLine(path, sizeof path, &line, text, sizeof text));
    EXPECT_EQ(file, path);
    EXPECT_EQ(3, line);
    EXPECT_STREQ("garbage", text);
    TVarnoRegistry::ForgetUnreadableLine();
    EXPECT_EQ(0, TVarnoRegistry::GetUnreadableLine(path, sizeof path, &line, text, sizeof text));
    TVarnoRegistry::CloseKey(key);
}

// A rewrite keeps comments, blank lines and untouched value lines byte for byte (line
// breaks and hand-written spelling included); a changed value is rewritten in its place
// and a new one goes at the end.
TEST_F(RegistryTest, RewriteKeepsCommentsAndUntouchedLines)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "K", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg";
    std::string text = "; my notes\r\n"
                       "\n"
                       "# port for the lab\n"
                       "\"A\"=dword:0000000A\r\n"
                       "\"b\"=\"old\"\n"
                       "\"c\"=hex(3):01,02";  // no final line break
    ASSERT_TRUE(env.WriteFile(file.substr(env.Root().size() + 1), text));
    int32_t ten = 10;
    EXPECT_EQ(0, TVarnoRegistry::SetValue(key, "a", VNREG_DWORD, &ten, 4));  // same value: no rewrite
    EXPECT_EQ(text, env.ReadFile(file));
    EXPECT_EQ(0, TVarnoRegistry::SetValue(key, "b", VNREG_SZ, "new", 4));
    EXPECT_EQ(0, TVarnoRegistry::SetValue(key, "d", VNREG_SZ, "x", 2));
    EXPECT_EQ("; my notes\r\n"
              "\n"
              "# port for the lab\n"
              "\"A\"=dword:0000000A\r\n"
              "\"b\"=\"new\"\n"
              "\"c\"=hex(3):01,02\n"
              "\"d\"=\"x\"\n",
              env.ReadFile(file));
    EXPECT_EQ(0, TVarnoRegistry::DeleteValue(key, "c"));
    EXPECT_EQ("; my notes\r\n"
              "\n"
              "# port for the lab\n"
              "\"A\"=dword:0000000A\r\n"
              "\"b\"=\"new\"\n"
              "\"d\"=\"x\"\n",
              env.ReadFile(file));
    TVarnoRegistry::CloseKey(key);
}

// A file written with CR LF keeps CR LF: a changed line, a new line and the break added
// after a last line that had none all take the file's own line break.
TEST_F(RegistryTest, RewriteKeepsTheFilesLineBreak)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "CRLF", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg";
    ASSERT_TRUE(env.WriteFile(file.substr(env.Root().size() + 1),
                              "; notes\r\n\"a\"=dword:00000001\r\n\"b\"=\"old\"\r\n\"c\"=\"last\""));
    int32_t two = 2;
    EXPECT_EQ(0, TVarnoRegistry::SetValue(key, "a", VNREG_DWORD, &two, 4));
    EXPECT_EQ(0, TVarnoRegistry::SetValue(key, "d", VNREG_SZ, "x", 2));
    EXPECT_EQ("; notes\r\n\"a\"=dword:00000002\r\n\"b\"=\"old\"\r\n\"c\"=\"last\"\r\n\"d\"=\"x\"\r\n",
              env.ReadFile(file));
    TVarnoRegistry::CloseKey(key);
}

// A value set on two lines of one file (names match without regard to case): both lines
// are named, reads see the first, and no write touches the file. LocateValue gives a
// value's line.
TEST_F(RegistryTest, ValueOnTwoLinesIsNamedAndTheFileKept)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "Twice", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg";
    std::string text = "\"Port\"=dword:00000001\n; comment\n\"other\"=\"x\"\n\"PORT\"=dword:00000002\n";
    ASSERT_TRUE(env.WriteFile(file.substr(env.Root().size() + 1), text));
    char path[1024] = "", name[64] = "";
    int first = 0, second = 0, line = 0;
    EXPECT_EQ(0, TVarnoRegistry::GetRepeatedValue(path, sizeof path, name, sizeof name, &first, &second));
    EXPECT_EQ(1, TVarnoRegistry::LocateValue(key, "other", path, sizeof path, &line));
    EXPECT_EQ(file, path);
    EXPECT_EQ(3, line);
    EXPECT_EQ(0, TVarnoRegistry::LocateValue(key, "nothere", path, sizeof path, &line));
    int32_t n = 0;
    uint32_t size = 4;
    EXPECT_EQ(0, TVarnoRegistry::QueryValue(key, "port", nullptr, &n, &size));
    EXPECT_EQ(1, n);
    ASSERT_EQ(1, TVarnoRegistry::GetRepeatedValue(path, sizeof path, name, sizeof name, &first, &second));
    EXPECT_EQ(file, path);
    EXPECT_STREQ("PORT", name);
    EXPECT_EQ(1, first);
    EXPECT_EQ(4, second);
    int32_t three = 3;
    EXPECT_EQ(EBADMSG, TVarnoRegistry::SetValue(key, "Port", VNREG_DWORD, &three, 4));
    EXPECT_EQ(EBADMSG, TVarnoRegistry::SetValue(key, "new", VNREG_SZ, "x", 2));
    EXPECT_EQ(EBADMSG, TVarnoRegistry::DeleteValue(key, "other"));
    EXPECT_EQ(text, env.ReadFile(file));
    TVarnoRegistry::ForgetUnreadableLine();
    EXPECT_EQ(0, TVarnoRegistry::GetRepeatedValue(path, sizeof path, name, sizeof name, &first, &second));
    TVarnoRegistry::CloseKey(key);
}

TEST_F(RegistryTest, DeleteValueAndKey)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "D\\E", VNKEY_READ_WRITE, &key));
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "a", VNREG_SZ, "x", 2));
    EXPECT_EQ(0, TVarnoRegistry::DeleteValue(key, "A"));
    EXPECT_EQ(ENOENT, TVarnoRegistry::DeleteValue(key, "a"));
    TVarnoRegistry::CloseKey(key);
    EXPECT_EQ(ENOTEMPTY, TVarnoRegistry::DeleteKey(VNHKEY_LOCAL_MACHINE, "D"));
    EXPECT_EQ(0, TVarnoRegistry::DeleteKey(VNHKEY_LOCAL_MACHINE, "D\\E"));
    EXPECT_EQ(0, TVarnoRegistry::DeleteKey(VNHKEY_LOCAL_MACHINE, "D"));
    EXPECT_EQ(ENOENT, TVarnoRegistry::OpenKey(VNHKEY_LOCAL_MACHINE, "D", VNKEY_READ, &key));
}

TEST_F(RegistryTest, BadHandlesAndArguments)
{
    uint32_t size = 0;
    EXPECT_EQ(EINVAL, TVarnoRegistry::QueryValue(nullptr, "a", nullptr, nullptr, &size));
    EXPECT_EQ(EINVAL, TVarnoRegistry::SetValue(VNHKEY_LOCAL_MACHINE, "a", VNREG_SZ, "x", 2));
    EXPECT_EQ(EINVAL, TVarnoRegistry::CreateKey(nullptr, "a", VNKEY_READ_WRITE, nullptr));
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "A", VNKEY_READ_WRITE, &key));
    EXPECT_EQ(EINVAL, TVarnoRegistry::SetValue(key, "a", VNREG_BINARY, nullptr, 4));
    char buf[4];
    EXPECT_EQ(EINVAL, TVarnoRegistry::QueryValue(key, "a", nullptr, buf, nullptr));
    TVarnoRegistry::CloseKey(key);
}

// A write that fails half-way (here: the file size limit) leaves the old file whole and no
// temporary file behind.
TEST_F(RegistryTest, FailedWriteLeavesOldFileWhole)
{
    std::string path = env.Path("target.txt");
    ASSERT_EQ(0, TVarnoRotPlatform::ReplaceFile(path.c_str(), "old contents\n", 13, 0600));
    std::string big(1 << 20, 'n');
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    struct rlimit small = old;
    small.rlim_cur = 4096;
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int rc = TVarnoRotPlatform::ReplaceFile(path.c_str(), big.data(), big.size(), 0600);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(EFBIG, rc);
    EXPECT_EQ("old contents\n", env.ReadFile(path));
    // Only the target is left in the folder.
    EXPECT_FALSE(env.Exists(".target.txt.XXXXXX"));
    int files = 0;
    std::string listing;
    if (DIR *d = opendir(env.Root().c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
                files++;
                listing += std::string(e->d_name) + " ";
            }
        closedir(d);
    }
    EXPECT_EQ(1, files) << listing;
}

TEST_F(RegistryTest, AtomicWriteKeepsAnExistingMode)
{
    std::string path = env.Path("m.txt");
    ASSERT_EQ(0, TVarnoRotPlatform::ReplaceFile(path.c_str(), "a", 1, 0600));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_EQ(0, TVarnoRotPlatform::ReplaceFile(path.c_str(), "b", 1, 0600));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ("b", env.ReadFile(path));
}

// A values file is read once and kept while it does not change; a change on disk is seen at
// the next read, also one made in place with the same size just after a read (the file
// times tick coarsely, so a file that new is read again), and one made a while after.
TEST_F(RegistryTest, ChangedFileIsReadAgain)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "C", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)).substr(env.Root().size() + 1) + "/values.reg";
    uint32_t type = 0;
    for (const char *v : {"one", "two", "six"}) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(env.WriteFile(file, std::string("\"a\"=\"") + v + "\"\n"));  // in place, same size
        EXPECT_EQ(std::string(v) + '\0', ReadValue(key, "a", &type));
    }
    // settled a minute back, read and kept; then changed in place with the same size
    struct timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, env.Path(file).c_str(), past, 0));
    EXPECT_EQ(std::string("six") + '\0', ReadValue(key, "a", &type));
    EXPECT_EQ(std::string("six") + '\0', ReadValue(key, "a", &type));
    ASSERT_TRUE(env.WriteFile(file, "\"a\"=\"ten\"\n"));
    EXPECT_EQ(std::string("ten") + '\0', ReadValue(key, "a", &type));
    // a write of this store is seen by the next read
    ASSERT_EQ(0, TVarnoRegistry::SetValue(key, "a", VNREG_SZ, "new", 4));
    EXPECT_EQ(std::string("new") + '\0', ReadValue(key, "a", &type));
    TVarnoRegistry::CloseKey(key);
}

// A values file that cannot be read answers its cause and is noted with its path; nothing
// waits on a pipe put in its place.
TEST_F(RegistryTest, UnreadableFileIsNamedWithItsCause)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "D", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)) + "/values.reg";
    struct Case {
        const char *Title;
        int Err;
    } cases[] = {{"folder", EISDIR}, {"pipe", ENODEV}, {"over 16 MiB", EFBIG}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Title);
        TVarnoRegistry::ForgetUnreadableLine();
        if (c.Err == EISDIR) {
            ASSERT_EQ(0, mkdir(file.c_str(), 0700));
        } else if (c.Err == ENODEV) {
            ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
        } else {
            ASSERT_TRUE(env.WriteFile(file.substr(env.Root().size() + 1), "\"a\"=\"b\"\n"));
            ASSERT_EQ(0, truncate(file.c_str(), VNREG_MAX_FILE_SIZE + 1));
        }
        uint32_t size = 0;
        EXPECT_EQ(c.Err, TVarnoRegistry::QueryValue(key, "a", nullptr, nullptr, &size));
        EXPECT_EQ(c.Err, TVarnoRegistry::SetValue(key, "a", VNREG_SZ, "x", 2));
        char path[1024];
        int err = 0, writing = -1;
        ASSERT_EQ(1, TVarnoRegistry::GetFault(path, sizeof path, &err, &writing));
        EXPECT_EQ(file, path);
        EXPECT_EQ(c.Err, err);
        EXPECT_EQ(0, writing);
        ASSERT_TRUE(VarnoTestEnv::RemoveTree(file));
    }
    TVarnoRegistry::CloseKey(key);
}

// Line ends: LF, CR LF and a lone CR each end a line; a zero byte in a name makes the line
// unreadable, so it never stands for the name before the zero.
TEST_F(RegistryTest, LineEndsAndZeroInAName)
{
    VNHKEY key = nullptr;
    ASSERT_EQ(0, TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "E", VNKEY_READ_WRITE, &key));
    std::string file = std::string(TVarnoRegistry::KeyFolder(key)).substr(env.Root().size() + 1) + "/values.reg";
    std::string text = "; cr\r\"a\"=dword:00000001\r\n\"b\"=dword:00000002\n\"c";
    text += '\0';
    text += "x\"=dword:00000009\r\"c\\x00y\"=dword:00000009\r\"c\"=dword:00000003\r";
    ASSERT_TRUE(env.WriteFile(file, text));
    uint32_t type = 0;
    int32_t n = 0;
    for (auto v : {std::make_pair("a", 1), std::make_pair("b", 2), std::make_pair("c", 3)}) {
        uint32_t size = 4;
        EXPECT_EQ(0, TVarnoRegistry::QueryValue(key, v.first, &type, &n, &size)) << v.first;
        EXPECT_EQ(v.second, n) << v.first;
    }
    char path[1024], bad[64];
    int line = 0;
    size_t len = 0;
    ASSERT_EQ(1, TVarnoRegistry::GetUnreadableLine(path, sizeof path, &line, bad, sizeof bad, &len));
    EXPECT_EQ(4, line);
    EXPECT_EQ(std::string("\"c\0x\"=dword:00000009", 20), std::string(bad, len));
    TVarnoRegistry::CloseKey(key);
}
