#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "TVarnoFileIni.h"
#include "VarnoTestEnv.h"

namespace {

std::string GetEntry(TVarnoFileIni &ini, const char *group, const char *name, int *found = nullptr)
{
    TVarnoMemory out;
    int r = ini.Get(group, name, &out);
    if (found)
        *found = r;
    return out.GetTextSafe();
}

void DecodeText(TVarnoFileIni &ini, const std::string &text)
{
    ini.FileText.LoadFromMemory(text.data(), (uint32_t)text.size());
    ASSERT_EQ(1, ini.Decode());
}

std::string EncodedText(TVarnoFileIni &ini)
{
    ini.Encode();
    return ini.FileText.GetTextSafe();
}

}  // namespace

TEST(TVarnoFileIni, DecodeLines)
{
    struct Case {
        const char *label;
        const char *text;
        const char *group;
        const char *name;
        int found;
        const char *value;
    } cases[] = {
        {"plain", "[G]\na=b\n", "G", "a", 1, "b"},
        {"more equals", "[G]\na=b=c\n", "G", "a", 1, "b=c"},
        {"spaces kept", "[G]\n a = b \n", "G", " a ", 1, " b "},
        {"crlf", "[G]\r\na=b\r\nc=d\r\n", "G", "c", 1, "d"},
        {"name case", "[G]\nKey=v\n", "g", "KEY", 1, "v"},
        {"brackets in value", "[G]\nKey=[1]\n", "G", "Key", 1, "[1]"},
        {"json value", "[G]\nj={\"a\":[{\"b\":1}]}\n", "G", "j", 1, "{\"a\":[{\"b\":1}]}"},
        {"not a header", "[G]\n x [H]\n", "H", "x", 0, ""},
        {"before first header", "a=1\n[G]\nb=2\n", "G", "a", 0, ""},
        {"no equals", "[G]\nnovalue\nk=v\n", "G", "novalue", 0, ""},
        {"empty value", "[G]\nk=\n", "G", "k", 1, ""},
        {"last line without lf", "[G]\nk=v", "G", "k", 1, "v"},
    };
    for (const Case &c : cases) {
        TVarnoFileIni ini;
        DecodeText(ini, c.text);
        int found = -1;
        EXPECT_EQ(c.value, GetEntry(ini, c.group, c.name, &found)) << c.label;
        EXPECT_EQ(c.found, found) << c.label;
    }
}

TEST(TVarnoFileIni, SameSectionIgnoringCaseTakesLastSpelling)
{
    TVarnoFileIni ini;
    DecodeText(ini, "[Log]\na=1\n[Other]\nx=y\n[log]\nb=2\n");
    EXPECT_EQ(2u, ini.Root.List.Count);
    EXPECT_EQ("1", GetEntry(ini, "LOG", "a"));
    EXPECT_EQ("2", GetEntry(ini, "Log", "b"));
    EXPECT_EQ("[log]\na=1\nb=2\n\n[Other]\nx=y\n", EncodedText(ini));
}

TEST(TVarnoFileIni, EncodeDropsLinesBeforeFirstHeader)
{
    TVarnoFileIni ini;
    DecodeText(ini, "lost=1\n[GERAL]\nk=v\n\n[Log]\n");
    EXPECT_EQ("[GERAL]\nk=v\n\n[Log]\n", EncodedText(ini));
}

TEST(TVarnoFileIni, EmptyTextLeavesTree)
{
    TVarnoFileIni ini;
    ini.Set("G", "k", "v");
    EXPECT_EQ(0, ini.Decode());
    EXPECT_EQ("v", GetEntry(ini, "G", "k"));
}

// Every value comes back from the text unchanged; values without line breaks (that do not
// both begin and end with a quote) are written byte for byte.
TEST(TVarnoFileIni, ValuesRoundTrip)
{
    struct Case {
        const char *value;
        bool plainInText;
    } cases[] = {
        {"{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\","
         "\"PortNumber\":9001,\"TypeConexao\":3}]}",
         true},
        {"{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}", true},
        {"[Log]", true},
        {"[x]=y", true},
        {"a=b", true},
        {"C:\\Varno\\Quonel", true},
        {"\\n is not a line break", true},
        {"\"", true},
        {"\"open", true},
        {"close\"", true},
        {"", true},
        {" lead and trail ", true},
        {"line1\nline2", false},
        {"\n[GERAL]\nAppUse=x\n", false},
        {"cr\ronly", false},
        {"crlf\r\n", false},
        {"\"quoted\"", false},
        {"\"\"", false},
        {"\"a\\\"b\"", false},
        {"back\\slash\nand \"quote\"", false},
    };
    TVarnoFileIni ini;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string name = "k" + std::to_string(i);
        ASSERT_EQ(1, ini.Set("G", name.c_str(), cases[i].value));
    }
    std::string text = EncodedText(ini);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string line = "\nk" + std::to_string(i) + "=" + cases[i].value + "\n";
        EXPECT_EQ(cases[i].plainInText, text.find(line) != std::string::npos) << cases[i].value;
    }
    TVarnoFileIni back;
    DecodeText(back, text);
    ASSERT_EQ(1u, back.Root.List.Count) << text;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        std::string name = "k" + std::to_string(i);
        EXPECT_EQ(cases[i].value, GetEntry(back, "G", name.c_str())) << name;
    }
    // And again: the coding is stable.
    EXPECT_EQ(text, EncodedText(back));
}

TEST(TVarnoFileIni, HandWrittenQuotesAreTolerated)
{
    TVarnoFileIni ini;
    DecodeText(ini, "[G]\na=\"x\"\nb=\"bad\\q\"\nc=\"in\"side\"\n");
    EXPECT_EQ("x", GetEntry(ini, "G", "a"));
    EXPECT_EQ("\"bad\\q\"", GetEntry(ini, "G", "b"));
    EXPECT_EQ("\"in\"side\"", GetEntry(ini, "G", "c"));
}

TEST(TVarnoFileIni, GetAppendsAndSetKeepsLastNameSpelling)
{
    TVarnoFileIni ini;
    EXPECT_EQ(1, ini.Set("G", "Key", "v1"));
    EXPECT_EQ(1, ini.Set("g", "KEY", nullptr));  // a null value keeps the value
    TVarnoMemory out;
    out.AddString("pre:");
    EXPECT_EQ(1, ini.Get("G", "key", &out));
    EXPECT_STREQ("pre:v1", out.GetTextSafe());
    EXPECT_EQ("[g]\nKEY=v1\n", EncodedText(ini));
}

TEST(TVarnoFileIni, InvalidArguments)
{
    TVarnoFileIni ini;
    TVarnoMemory out;
    EXPECT_EQ(0, ini.Set(nullptr, "k", "v"));
    EXPECT_EQ(0, ini.Set("G", nullptr, "v"));
    EXPECT_EQ(0, ini.Get("G", "k", nullptr));
    EXPECT_EQ(0, ini.Get("G", "k", &out));
    EXPECT_EQ(nullptr, ini.Root.Find(nullptr));
    EXPECT_EQ(nullptr, ini.Root.Set(nullptr, "v"));
    EXPECT_EQ(0, ini.LoadFromFile(nullptr));
    EXPECT_EQ(0, ini.SaveToFile(nullptr));
}

TEST(TVarnoFileIni, FileRoundTripAndMissingFile)
{
    VarnoTestEnv env;
    std::string path = env.Path("Quonel.conf");
    TVarnoFileIni ini;
    ini.Set("GERAL", "k", "v");
    EXPECT_EQ(1, ini.LoadFromFile(path.c_str()));  // missing: kept, created at the first save
    EXPECT_EQ("v", GetEntry(ini, "GERAL", "k"));
    EXPECT_STREQ(path.c_str(), ini.FileName.GetTextSafe());
    ini.Set("Log", "j", "a\nb");
    ASSERT_EQ(1, ini.SaveToFile(path.c_str()));
    EXPECT_EQ("[GERAL]\nk=v\n\n[Log]\nj=\"a\\nb\"\n", env.ReadFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    TVarnoFileIni back;
    ASSERT_EQ(1, back.LoadFromFile(path.c_str()));
    EXPECT_EQ("a\nb", GetEntry(back, "log", "J"));
}

TEST(TVarnoFileIni, EmptyFileAnswersZeroAndKeepsTree)
{
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile("e.conf", ""));
    TVarnoFileIni ini;
    ini.Set("G", "k", "v");
    EXPECT_EQ(0, ini.LoadFromFile(env.Path("e.conf").c_str()));
    EXPECT_EQ("v", GetEntry(ini, "G", "k"));
}

TEST(TVarnoFileIni, UnreadableFileIsNotTakenForMissing)
{
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile("u.conf", "[G]\nk=v\n"));
    ASSERT_EQ(0, chmod(env.Path("u.conf").c_str(), 0));
    std::string path = env.Path("u.conf");
    if (geteuid() != 0) {
        TVarnoFileIni ini;
        EXPECT_EQ(0, ini.LoadFromFile(path.c_str()));
        return;
    }
    // Root reads every file: the load runs in a child that has given up root, in a folder
    // it may pass through but whose file it may not read.
    ASSERT_EQ(0, chmod(env.Root().c_str(), 0711));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        TVarnoFileIni ini;
        _exit(ini.LoadFromFile(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the unreadable file was taken for a missing one";
}

TEST(TVarnoFileIni, FailedSaveLeavesOldFileWhole)
{
    VarnoTestEnv env;
    std::string path = env.Path("Quonel.conf");
    TVarnoFileIni ini;
    ini.Set("GERAL", "k", "old");
    ASSERT_EQ(1, ini.SaveToFile(path.c_str()));
    std::string before = env.ReadFile(path);
    ini.Set("GERAL", "big", std::string(1 << 20, 'x').c_str());
    struct rlimit old, small;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    small = old;
    small.rlim_cur = 4096;
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int r = ini.SaveToFile(path.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(0, r);
    EXPECT_EQ(before, env.ReadFile(path));
}
