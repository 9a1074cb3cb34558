// Customisation files made independently of the program (tests/support/CustomizeFile.h),
// read into the table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CustomizeFile.h"
#include "HexUtil.h"
#include "TVarnoDebug.h"
#include "TVarnoMemory.h"
#include "TVarnoResource.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

using namespace HexUtil;
using namespace CustomizeFile;

namespace {

const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

std::vector<std::string> TableNames()
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < VNRP.MemListFileCustomize.Count(); i++)
        names.push_back(VNRP.MemListFileCustomize.GetName(i));
    return names;
}

std::string TableValue(const char *name, std::string *indice = nullptr)
{
    TVarnoMemory ind, val;
    if (TVarnoResource::GetCustomized(name, &ind, &val) != VNE_OK)
        return "<none>";
    if (indice)
        *indice = ind.GetTextSafe();
    return std::string((const char *)val.GetTextSafe(), val.LenFileData);
}

struct Customize : ::testing::Test {
    VarnoTestEnv env;
    void SetUp() override
    {
        VNRP.MemListFileCustomize.Clear();
        TVarnoResource::SetCustomizeKey(kKey, sizeof(kKey));
    }
    void TearDown() override
    {
        VNRP.MemListFileCustomize.Clear();
        TVarnoResource::SetCustomizeKey(nullptr, 0);
    }
    std::string Write(const std::string &file, const std::string &json, const uint8_t *key = kKey)
    {
        EXPECT_TRUE(env.WriteFile(file, Encipher(json, key)));
        return env.Path(file);
    }
};

}  // namespace

TEST_F(Customize, FileCases)
{
    const std::string v0 = "first value", v1 = std::string("bin\0\x01\xff", 6), v3 = "never read";
    const std::string sha39 = Sha1Hex(v0).substr(0, 39);
    const std::string shaBadDigit = "zz" + Sha1Hex(v0).substr(2);
    const std::string shaOther = Sha1Hex("something else");
    std::string crlf = HexOf(v0);
    crlf.insert(10, "\r\n");
    crlf.insert(4, "\r\n");
    std::string crlfEscaped = HexOf(v0);
    crlfEscaped.insert(8, "\\r\\n");
    const std::string empty;
    struct Case {
        const char *label;
        std::string json;
        VNError result;
        std::vector<std::string> names;
    } cases[] = {
        {"gap after 1", Document({{"0", Entry("a", "1", v0)}, {"1", Entry("b", "2", v1)}, {"3", Entry("c", "3", v3)}}),
         VNE_OK, {"a", "b"}},
        {"no entry 0", Document({{"1", Entry("b", "2", v1)}}), VNE_OK, {}},
        {"39-digit Sha1", Document({{"0", Entry("a", "1", v0, &sha39)}}), VNE_HASH_INVALID_LEN, {}},
        {"Sha1 not hex", Document({{"0", Entry("a", "1", v0, &shaBadDigit)}}), VNE_HASH_INVALID_LEN, {}},
        {"Sha1 of another value", Document({{"0", Entry("a", "1", v0, &shaOther)}}), VNE_HASH_INVALID_DATA, {}},
        {"empty Value", Document({{"0", Entry("a", "1", "", &shaOther, &empty)}}), VNE_HASH_INVALID_DATA, {}},
        {"damaged second entry empties all", Document({{"0", Entry("a", "1", v0)}, {"1", Entry("b", "2", v1, &shaOther)}}),
         VNE_HASH_INVALID_DATA, {}},
        {"CR LF inside Value", Document({{"0", Entry("a", "1", v0, nullptr, &crlf)}}), VNE_OK, {"a"}},
        {"escaped CR LF inside Value", Document({{"0", Entry("a", "1", v0, nullptr, &crlfEscaped)}}), VNE_OK, {"a"}},
        {"names in any case",
         "{\"0\":{\"NAME\":\"up\",\"indice\":\"i\",\"sha1\":\"" + Sha1Hex(v0) + "\",\"VALUE\":\"" + HexOf(v0) + "\"}}",
         VNE_OK, {"up"}},
        {"entry that is no object", "{\"0\":\"text\",\"1\":" + Entry("b", "2", v1) + "}", VNE_OK, {}},
        {"not JSON", "this is not json", VNE_RESOURCE_LOAD_FAIL, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        VNRP.MemListFileCustomize.Clear();
        std::string path = Write("var/c.VersionCustomized", c.json);
        EXPECT_EQ(c.result, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0));
        EXPECT_EQ(c.names, TableNames());
    }
    // the values and index texts of the first case
    VNRP.MemListFileCustomize.Clear();
    std::string path = Write("var/c.VersionCustomized", cases[0].json);
    ASSERT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0));
    std::string indice;
    EXPECT_EQ(v0, TableValue("a", &indice));
    EXPECT_EQ("1", indice);
    EXPECT_EQ(v1, TableValue("b", &indice));
    EXPECT_EQ("2", indice);
    EXPECT_EQ("<none>", TableValue("c"));
    // the CR LF case decodes as if written on one line
    VNRP.MemListFileCustomize.Clear();
    for (int i : {7, 8}) {
        VNRP.MemListFileCustomize.Clear();
        path = Write("var/c.VersionCustomized", cases[i].json);
        ASSERT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0));
        EXPECT_EQ(v0, TableValue("a")) << cases[i].label;
    }
}

TEST_F(Customize, ErrorLines)
{
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.Level = 0x0000000F;
    s.MemoryLog = &mem;
    dbg.Config_Add(&s);
    TVarnoDebug *saved = _VNDEBUG;
    _VNDEBUG = &dbg;
    const std::string v = "x", sha39 = Sha1Hex("x").substr(0, 39), other = Sha1Hex("y");
    std::string p1 = Write("var/a", Document({{"0", Entry("logo", "1", v, &sha39)}}));
    EXPECT_EQ(VNE_HASH_INVALID_LEN, TVarnoResource::LoadCustomizeJSON(p1.c_str(), 0));
    std::string p2 = Write("var/b", Document({{"0", Entry("icon", "1", v, &other)}}));
    EXPECT_EQ(VNE_HASH_INVALID_DATA, TVarnoResource::LoadCustomizeJSON(p2.c_str(), 0));
    EXPECT_EQ(VNE_INVALID_PARAM, TVarnoResource::LoadCustomizeJSON(nullptr, 0));
    std::string p3 = Write("var/c", "{}", (const uint8_t *)"0123456789abcdef");
    EXPECT_EQ(VNE_RESOURCE_LOAD_FAIL, TVarnoResource::LoadCustomizeJSON(p3.c_str(), 0));
    _VNDEBUG = saved;
    dbg.Close();
    std::string t(mem.GetTextSafe(), mem.GetLen());
    EXPECT_NE(std::string::npos,
              t.find("VersionCustomized: Arquivo Corrompido: VNE_HASH_INVALID_LEN FileName=[logo] LenFileData=[19][20]"))
        << t;
    EXPECT_NE(std::string::npos, t.find("VersionCustomized: Arquivo Corrompido: VNE_HASH_INVALID_DATA FileName=[icon]")) << t;
    EXPECT_NE(std::string::npos, t.find("VersionCustomized: Parametro invalido, FileNameCustomizeJSON=[(nil)]")) << t;
    EXPECT_NE(std::string::npos, t.find("VersionCustomized: Falha FileJSON.LoadFromFile, FileNameCustomizeJSON=[" + p3 + "]"))
        << t;
}

TEST_F(Customize, ProductThenModuleFile)
{
    const std::string a = "product value", b = "module value";
    std::string product = Write("var/Quonel.VersionCustomized", Document({{"0", Entry("a", "1", a)}}));
    std::string module = Write("var/QuonelCCID.VersionCustomized", Document({{"0", Entry("b", "2", b)}}));
    ASSERT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(product.c_str(), 0));
    ASSERT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(module.c_str(), 0));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), TableNames());
    // the clearing flag empties the table first
    ASSERT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(module.c_str(), 1));
    EXPECT_EQ((std::vector<std::string>{"b"}), TableNames());
    // a missing file changes nothing
    EXPECT_EQ(VNE_FILE_NOT_FOUND, TVarnoResource::LoadCustomizeJSON(env.Path("var/none").c_str(), 0));
    EXPECT_EQ((std::vector<std::string>{"b"}), TableNames());

    // a damaged module file after a good product file leaves the table empty
    const std::string bad = Sha1Hex("not b");
    module = Write("var/QuonelCCID.VersionCustomized", Document({{"0", Entry("b", "2", b, &bad)}}));
    ASSERT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(product.c_str(), 1));
    EXPECT_EQ(VNE_HASH_INVALID_DATA, TVarnoResource::LoadCustomizeJSON(module.c_str(), 0));
    EXPECT_TRUE(TableNames().empty());
}

TEST_F(Customize, KeySetting)
{
    const std::string v = "keyed";
    const std::string json = Document({{"0", Entry("k", "1", v)}});
    // a file made with another key fails to parse
    std::string path = Write("var/k", json, (const uint8_t *)"0123456789abcdef");
    EXPECT_EQ(VNE_RESOURCE_LOAD_FAIL, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0));
    EXPECT_TRUE(TableNames().empty());

    // the built-in default key, with no setting and no environment
    TVarnoResource::SetCustomizeKey(nullptr, 0);
    unsetenv("VARNO_CUSTOMIZE_KEY");
    path = Write("var/k", json, (const uint8_t *)VNRESOURCE_DEFAULT_KEY);
    EXPECT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(path.c_str(), 1));
    EXPECT_EQ(v, TableValue("k"));

    // the environment's key
    setenv("VARNO_CUSTOMIZE_KEY", ToHex(kKey, 16).c_str(), 1);
    path = Write("var/k", json, kKey);
    EXPECT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(path.c_str(), 1));
    EXPECT_EQ(v, TableValue("k"));
    // a key setting that is not 32 hex digits fails before reading
    for (const char *bad : {"0011", "zz112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff00"}) {
        SCOPED_TRACE(bad);
        setenv("VARNO_CUSTOMIZE_KEY", bad, 1);
        EXPECT_EQ(VNE_RESOURCE_CIPHER_FAIL, TVarnoResource::LoadCustomizeJSON(path.c_str(), 1));
    }
    unsetenv("VARNO_CUSTOMIZE_KEY");
    EXPECT_EQ(0, TVarnoResource::SetCustomizeKey(kKey, 15));
}

TEST_F(Customize, FilesOfAnySizeOrContent)
{
    struct Case {
        const char *label;
        std::string bytes;  // written as they are (no cipher)
    } cases[] = {
        {"empty file", ""},
        {"not whole blocks", "0123456789"},
        {"random blocks", std::string(4096, '\x5a')},
        {"zeros", std::string(64, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(env.WriteFile("var/raw", c.bytes));
        EXPECT_EQ(VNE_RESOURCE_LOAD_FAIL, TVarnoResource::LoadCustomizeJSON(env.Path("var/raw").c_str(), 0));
        EXPECT_TRUE(TableNames().empty());
    }
    // deeply nested and very many entries, enciphered
    std::string deep = "{\"0\":" + std::string(100000, '[') + "}";
    std::string path = Write("var/deep", deep);
    EXPECT_EQ(VNE_RESOURCE_LOAD_FAIL, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0));
    std::string many = "{";
    for (int i = 0; i < 3000; i++)
        many += (i ? "," : "") + ("\"" + std::to_string(i) + "\":{\"Name\":\"n\"}");
    many += "}";
    path = Write("var/many", many);
    uint32_t skipped = 0;
    EXPECT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0, &skipped));  // none has its texts
    EXPECT_EQ(3000u, skipped);
    EXPECT_TRUE(TableNames().empty());
    // larger than the limit: refused without reading it
    path = env.Path("var/huge");
    ASSERT_TRUE(env.WriteFile("var/huge", ""));
    ASSERT_EQ(0, truncate(path.c_str(), (off_t)VNRESOURCE_MAX_FILE + 16));
    EXPECT_EQ(VNE_RESOURCE_LOAD_FAIL, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0));
}

// An entry whose "Name", "Indice" or "Value" is null or missing is left out (and counted);
// the entries after it are still read. A null "Indice" with a matching "Sha1" is one of them.
TEST_F(Customize, EntriesWithoutATextAreLeftOut)
{
    const std::string v = "value bytes", sha = Sha1Hex(v), hex = HexOf(v);
    auto entry = [&](const std::string &name, const std::string &indice, const std::string &value) {
        std::string e = "{";
        if (!name.empty())
            e += "\"Name\":" + name + ",";
        if (!indice.empty())
            e += "\"Indice\":" + indice + ",";
        if (!value.empty())
            e += "\"Value\":" + value + ",";
        return e + "\"Sha1\":\"" + sha + "\"}";
    };
    const std::string hexText = "\"" + hex + "\"";
    struct Case {
        const char *label;
        std::string entry;
    } cases[] = {
        {"null Indice", entry("\"a\"", "null", hexText)},
        {"missing Indice", entry("\"a\"", "", hexText)},
        {"null Name", entry("null", "\"1\"", hexText)},
        {"missing Name", entry("", "\"1\"", hexText)},
        {"null Value", entry("\"a\"", "\"1\"", "null")},
        {"missing Value", entry("\"a\"", "\"1\"", "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        VNRP.MemListFileCustomize.Clear();
        std::string path =
            Write("var/c.VersionCustomized", Document({{"0", Entry("before", "0", v)}, {"1", c.entry}, {"2", Entry("after", "2", v)}}));
        uint32_t skipped = 99;
        EXPECT_EQ(VNE_OK, TVarnoResource::LoadCustomizeJSON(path.c_str(), 0, &skipped));
        EXPECT_EQ(1u, skipped);
        EXPECT_EQ((std::vector<std::string>{"before", "after"}), TableNames());
        std::string indice;
        EXPECT_EQ(v, TableValue("after", &indice));
        EXPECT_EQ("2", indice);
    }
}
