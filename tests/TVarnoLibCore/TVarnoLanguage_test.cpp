#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "TVarnoLanguage.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

namespace {

struct Language : ::testing::Test {
    VarnoTestEnv env;
    const char *savedProduct = nullptr;
    std::string file;
    void SetUp() override
    {
        savedProduct = VNRP.myAPP_ProductName;
        VNRP.myAPP_ProductName = "Quonel";
        TVarnoMemory path;
        ASSERT_EQ(1, TVarnoLanguage::GetFilePath(&path));
        file = path.GetTextSafe();
    }
    void TearDown() override { VNRP.myAPP_ProductName = savedProduct; }
};

}  // namespace

TEST_F(Language, FileIsNamedAfterTheProductInTheConfigurationFolder)
{
    EXPECT_EQ(env.Path("etc/Varno/Quonel/Quonel.Language"), file);
    TVarnoLanguage lang;
    EXPECT_STREQ("pt_br", lang.LanguageCode.GetTextSafe());
    EXPECT_EQ(0u, lang.Table.Count());
}

TEST_F(Language, RoundTripKeepsLineBreaksAndBackslashes)
{
    struct Pair {
        const char *name;
        const char *value;
    } pairs[] = {
        {"plain", "Cartão inserido"},
        {"two lines", "first line\nsecond line"},
        {"crlf", "a\r\nb"},
        {"backslash n", "C:\\new\\name"},
        {"escaped look", "literal \\n stays"},
        {"quotes", "say \"hi\""},
    };
    TVarnoLanguage out;
    for (const Pair &p : pairs)
        out.Table.AddString(p.name, p.value);
    ASSERT_EQ(1, out.Save());
    std::string text = env.ReadFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find('\n')) << text;  // one line

    TVarnoLanguage in;
    ASSERT_EQ(1, in.Load());
    for (const Pair &p : pairs)
        EXPECT_STREQ(p.value, in.Table.GetValue(0, p.name, "<missing>")) << p.name;
}

TEST_F(Language, RealAndEscapedLineBreaksLoadAlike)
{
    struct Case {
        const char *label;
        std::string text;
    } cases[] = {
        {"one line", "{\"a\":\"x\",\"b\":\"y\\nz\"}"},
        {"real breaks between tokens", "{\r\n  \"a\": \"x\",\r\n  \"b\": \"y\\nz\"\r\n}\r\n"},
        {"real break inside a value is dropped", "{\"a\":\"x\",\"b\":\"y\\n\nz\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(env.WriteFile("etc/Varno/Quonel/Quonel.Language", c.text));
        TVarnoLanguage lang;
        ASSERT_EQ(1, lang.Load());
        EXPECT_STREQ("x", lang.Table.GetValue(0, "a", "<missing>"));
        EXPECT_STREQ("y\nz", lang.Table.GetValue(0, "b", "<missing>"));
    }
}

TEST_F(Language, MissingFileLeavesTheTable)
{
    TVarnoLanguage lang;
    lang.Table.AddString("kept", "yes");
    ASSERT_FALSE(env.Exists(file));
    EXPECT_EQ(0, lang.Load());
    EXPECT_STREQ("yes", lang.Table.GetValue(0, "kept", "<missing>"));
    // saving an empty table still writes the (empty) encoded text
    TVarnoLanguage empty;
    ASSERT_EQ(1, empty.Save());
    EXPECT_TRUE(env.Exists(file));
    EXPECT_EQ("", env.ReadFile(file));
}

TEST_F(Language, FilesOfAnySizeOrContent)
{
    struct Case {
        const char *label;
        std::string text;
    } cases[] = {
        {"garbage", std::string("\x01\xff\0\\n\\\\n\"", 9)},
        {"unterminated string", "{\"a\":\"x"},
        {"deep nesting", "{\"a\":" + std::string(200000, '[') + "}"},
        {"backslash at the end", "{\"a\":\"x\\"},
        {"escaped break everywhere", std::string(100000, '\\') + "n"},
        {"a second object after the first", "{\"a\":\"1\"} {\"b\":\"}\"}"},
        {"text after the object", "{\"a\":[1,{\"x\":\"]\\\"}\"}]}\\nlost"},
    };
    // a file not read whole says why and is never written over
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(env.WriteFile("etc/Varno/Quonel/Quonel.Language", c.text));
        TVarnoLanguage lang;
        EXPECT_EQ(0, lang.Load());
        EXPECT_NE(0u, lang.NotReadWhy.GetLen());
        EXPECT_EQ(0, lang.Save());
        EXPECT_EQ(c.text, env.ReadFile(file));
    }
    // spaces and line breaks after the object are no loss
    ASSERT_TRUE(env.WriteFile("etc/Varno/Quonel/Quonel.Language", "{\"a\":\"}\"}\\n \r\n"));
    {
        TVarnoLanguage lang;
        EXPECT_EQ(1, lang.Load());
        EXPECT_EQ(0u, lang.NotReadWhy.GetLen());
    }
    // an empty file is an empty table (what Save writes for one): read whole, saved again
    ASSERT_TRUE(env.WriteFile("etc/Varno/Quonel/Quonel.Language", ""));
    {
        TVarnoLanguage lang;
        EXPECT_EQ(1, lang.Load());
        EXPECT_EQ(0u, lang.NotReadWhy.GetLen());
        lang.Table.AddString("new", "1");
        EXPECT_EQ(1, lang.Save());
        EXPECT_EQ("{\"new\":\"1\"}", env.ReadFile(file));
    }
    // larger than the limit: not read, the table stays, the file too
    ASSERT_TRUE(env.WriteFile("etc/Varno/Quonel/Quonel.Language", ""));
    ASSERT_EQ(0, truncate(file.c_str(), (off_t)VNLANGUAGE_MAX_FILE + 1));
    TVarnoLanguage lang;
    lang.Table.AddString("kept", "yes");
    EXPECT_EQ(0, lang.Load());
    EXPECT_STREQ("yes", lang.Table.GetValue(0, "kept", "<missing>"));
    EXPECT_NE(std::string::npos, std::string(lang.NotReadWhy.GetTextSafe()).find("larger than 16 MiB"));
    EXPECT_EQ(0, lang.Save());
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ((off_t)VNLANGUAGE_MAX_FILE + 1, st.st_size);
}

TEST_F(Language, FailedSaveKeepsTheOldFile)
{
    TVarnoLanguage first;
    first.Table.AddString("a", "old");
    ASSERT_EQ(1, first.Save());
    std::string before = env.ReadFile(file);

    // the disk refuses the new text part-way (file size limit): the old file stays whole
    TVarnoLanguage second;
    second.Table.AddString("a", std::string(64 * 1024, 'n').c_str());
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int r = second.Save();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(0, r);
    EXPECT_EQ(before, env.ReadFile(file));
    TVarnoLanguage back;
    ASSERT_EQ(1, back.Load());
    EXPECT_STREQ("old", back.Table.GetValue(0, "a", "<missing>"));
}
