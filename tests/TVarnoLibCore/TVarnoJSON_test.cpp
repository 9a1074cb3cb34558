#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "TVarnoCrypto.h"
#include "TVarnoJSON.h"
#include "VarnoTestEnv.h"

namespace {

std::string Text(const TVarnoMemory &m)
{
    return m.FileData ? std::string(reinterpret_cast<const char *>(m.FileData), m.LenFileData)
                      : std::string();
}

std::string Encoded(TVarnoJSON &doc, int force = 0)
{
    EXPECT_EQ(1, doc.EncodeJSON(force));
    return Text(doc.TextJSON);
}

// Parses text into doc, returns the parse result.
int Parse(TVarnoJSON &doc, const std::string &text)
{
    TVarnoMemory m;
    m.Add(text.data(), (uint32_t)text.size());
    return doc.LoadFromMemory(&m);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writer

TEST(TVarnoJSONWriter, CompactObjectAndArrays)
{
    TVarnoJSON doc;
    EXPECT_EQ("", Encoded(doc));
    EXPECT_EQ("[]", Encoded(doc, 1));

    doc.AddInt("a", 1);
    doc.AddString("b", "x");
    EXPECT_EQ("{\"a\":1,\"b\":\"x\"}", Encoded(doc));
    EXPECT_EQ("[{\"a\":1,\"b\":\"x\"}]", Encoded(doc, 1));

    doc.NewArray();
    doc.AddInt("c", -5);
    EXPECT_EQ("[{\"a\":1,\"b\":\"x\"},{\"c\":-5}]", Encoded(doc));
    EXPECT_EQ(Text(doc.TextJSON), Text(doc.DataJSON));
}

TEST(TVarnoJSONWriter, NumbersAndNulls)
{
    TVarnoJSON doc;
    doc.AddString("empty", "");
    doc.AddString("none", nullptr);
    doc.AddInt("neg", -5);
    doc.AddUInt("u", 4294967295u);
    doc.AddUInt64("big", UINT64_MAX);
    doc.AddHex("hex", "\x01\xAB\x00\xFF", 4);
    EXPECT_EQ("{\"empty\":null,\"none\":null,\"neg\":-5,\"u\":4294967295,"
              "\"big\":18446744073709551615,\"hex\":\"01AB00FF\"}",
              Encoded(doc));
    // the empty string and the null value stay apart in memory
    EXPECT_STREQ("", doc.GetValue(0, "empty"));
    EXPECT_EQ(nullptr, doc.GetValue(0, "none", "dflt"));
    EXPECT_EQ(0, doc.HasValue("none"));
    EXPECT_EQ(1, doc.HasValue("empty"));
}

TEST(TVarnoJSONWriter, EscapesQuotesBackslashesAndControls)
{
    TVarnoJSON doc;
    doc.AddString("path", "C:\\dir");
    doc.AddString("q", "say \"hi\"");
    doc.AddString("ctl", "a\nb\tc\r\x01\x1f");
    doc.AddString("na\"me", "v");
    EXPECT_EQ("{\"path\":\"C:\\\\dir\",\"q\":\"say \\\"hi\\\"\","
              "\"ctl\":\"a\\nb\\tc\\r\\u0001\\u001f\",\"na\\\"me\":\"v\"}",
              Encoded(doc));
}

TEST(TVarnoJSONWriter, ScapeUnicodeValues)
{
    TVarnoJSON doc;
    doc.UseScapeUnicode = 1;
    doc.AddString("a", "a b(c)");
    doc.AddString("b", "\xE9");
    doc.AddString("c", "a:b");
    doc.AddInt("n", 7);  // raw values are never escaped
    EXPECT_STREQ("a b(c)", doc.GetValue(0, "a"));
    EXPECT_STREQ("\\u00e9", doc.GetValue(0, "b"));
    EXPECT_EQ("{\"a\":\"a b(c)\",\"b\":\"\\\\u00e9\",\"c\":\"a\\\\u003ab\",\"n\":7}", Encoded(doc));

    TVarnoMemory out;
    EXPECT_EQ(0, TValueJSON::ScapeUnicode(nullptr, &out));
    EXPECT_EQ(1, TValueJSON::ScapeUnicode("\"", &out));
    EXPECT_EQ("\\u0022", Text(out));
}

TEST(TVarnoJSONWriter, UpdateReplacesInPlaceOrAppends)
{
    TVarnoJSON doc;
    doc.AddString("a", "1");
    doc.AddString("b", "2");
    EXPECT_EQ(1, doc.Update("A", "9", "\"", 0));
    EXPECT_EQ(1, doc.Update("c", "3", "\"", 0));
    EXPECT_EQ("{\"A\":\"9\",\"b\":\"2\",\"c\":\"3\"}", Encoded(doc));
    EXPECT_EQ(1, doc.UpdateInt("b", 42));
    EXPECT_EQ(42, doc.GetValue_Int("b", 0));

    // counters saturate instead of wrapping
    doc.UpdateInt("n", INT32_MAX - 1);
    doc.IncrementInt("n", 5, 0);
    EXPECT_EQ(INT32_MAX, doc.GetValue_Int("n", 0));
    doc.IncrementInt("m", -3, INT32_MIN);
    EXPECT_EQ(INT32_MIN, doc.GetValue_Int("m", 0));
    doc.IncrementInt("k", 2, 10);
    EXPECT_EQ(12, doc.GetValue_Int("k", 0));
}

TEST(TVarnoJSONWriter, NestedDocumentsAndForceArray)
{
    TVarnoJSON entry;
    entry.AddString("Name", "Quonel - Winscard");
    entry.AddString("FileName", "winscard.dll");
    TVarnoJSON doc;
    EXPECT_EQ(1, doc.Add("VarnoDLL", &entry));  // the two-argument form forces the array
    EXPECT_EQ("{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}",
              Encoded(doc));
    EXPECT_EQ(1, doc.Add("obj", &entry, 0));
    EXPECT_EQ(1, doc.Update("obj", &entry, 1));
    EXPECT_EQ(0, doc.Add("x", (TVarnoJSON *)nullptr, 1));
    TValueJSON *v = doc.GetValueJSON(0, "obj");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1, v->IsObjectValue);
    EXPECT_EQ("[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]", Text(v->Value));
}

// ---------------------------------------------------------------------------------------
// Lookup

TEST(TVarnoJSONLookup, CaseBlindFirstMatchAndDefaults)
{
    TVarnoJSON doc;
    ASSERT_EQ(1, Parse(doc, "{\"HostName\":\"h1\",\"hostname\":\"h2\",\"n\":\"12abc\",\"s\":\"abc\"}"));
    EXPECT_STREQ("h1", doc.GetValue(0, "Hostname"));
    EXPECT_EQ(4u, doc.GetListValue(0)->Count);  // duplicate names are kept
    EXPECT_STREQ("dflt", doc.GetValue(0, "missing", "dflt"));
    EXPECT_STREQ("dflt", doc.GetValue(5, "HostName", "dflt"));
    EXPECT_EQ(nullptr, doc.GetValue(0, nullptr, "dflt"));
    EXPECT_EQ(12, doc.GetValue_Int(0, "n", -1));
    EXPECT_EQ(0, doc.GetValue_Int(0, "s", -1));
    EXPECT_EQ(-1, doc.GetValue_Int(0, "missing", -1));
}

TEST(TVarnoJSONLookup, NumbersSaturateNeverWrap)
{
    struct Case {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967297", INT32_MAX},  // would wrap to 1
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"18446744073709551615", INT32_MAX},
        {"9999999999999999999999999", INT32_MAX},
        {"-5", -5},
        {"+7", 7},
        {"0012", 12},
        {"1e3", 1},
    };
    for (const Case &c : cases) {
        TVarnoJSON doc;
        ASSERT_EQ(1, Parse(doc, std::string("{\"v\":") + c.text + "}")) << c.text;
        EXPECT_STREQ(c.text, doc.GetValue(0, "v")) << c.text;
        EXPECT_EQ(c.expected, doc.GetValue_Int("v", 0)) << c.text;
    }
}

TEST(TVarnoJSONLookup, GetValueAnySearchesEveryObject)
{
    TVarnoJSON doc;
    ASSERT_EQ(1, Parse(doc, "[{\"a\":1,\"b\":null},{\"b\":\"two\"}]"));
    EXPECT_EQ(2u, doc.Count());
    EXPECT_STREQ("two", doc.GetValueAny("B"));
    EXPECT_STREQ("1", doc.GetValueAny("a"));
    EXPECT_EQ(nullptr, doc.GetValueAny("c"));
}

// ---------------------------------------------------------------------------------------
// Round trips

TEST(TVarnoJSONRoundTrip, AnyTextSurvivesWriteAndRead)
{
    const std::vector<std::string> texts = {
        "plain",
        "C:\\Varno\\Quonel",
        "\\\\server\\share",
        "four \\\\\\\\ backslashes",
        "quote \" inside",
        "\"fully quoted\"",
        "ends with backslash \\",
        "line\nfeed\r\nand\ttab",
        std::string("ctl \x01\x02\x1f\x7f"),
        "Leitor A\xC3\xA7\x61\xC3\xAD 00 01",  // UTF-8
        "\xE9\xFF raw high bytes",
        "{not nested",
        "[x]",
        "{\"a\":1}",
        "}",
        ",",
        ":",
        "  leading spaces",
        "trailing spaces  ",
        "true",
        "null",
        "FALSE",
        "\\u0041 literal escape text",
        "Virtual PCD 00 00 0001",
    };
    for (const std::string &t : texts) {
        TVarnoJSON doc;
        doc.AddString("Name \"x\"", t.c_str());
        doc.AddInt("n", 3);
        std::string json = Encoded(doc);
        TVarnoJSON back;
        ASSERT_EQ(1, back.LoadFromMemory(json.c_str())) << json;
        const char *v = back.GetValue(0, "Name \"x\"");
        ASSERT_NE(nullptr, v) << json;
        EXPECT_EQ(t, std::string(v)) << json;
        EXPECT_EQ(3, back.GetValue_Int("n", 0));
        EXPECT_EQ(json, Text(back.TextJSON));  // re-encoding gives the same text
    }
}

TEST(TVarnoJSONRoundTrip, ServiceDefaultsReadBackUnchanged)
{
    const char *defaults[] = {
        "{\"VarnoComunica\":[{\"Name\":\"Quonel PCSC Client\",\"HostName\":\"localhost\",\"PortNumber\":9001,\"TypeConexao\":1}]}",
        "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}",
        "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\",\"PortNumber\":9001,\"TypeConexao\":3}]}",
    };
    for (const char *text : defaults) {
        TVarnoJSON doc;
        ASSERT_EQ(1, doc.LoadFromMemory(text)) << text;
        EXPECT_EQ(std::string(text), Text(doc.TextJSON));
        EXPECT_EQ(std::string(text), Text(doc.DataJSON));
    }

    // Built as the start-up builds them: the entry added with the array form of Add.
    TVarnoJSON entry, doc;
    entry.AddString("Name", "Quonel PCSC Server");
    entry.AddString("HostName", "localhost");
    entry.AddInt("PortNumber", 9001);
    entry.AddInt("TypeConexao", 3);
    doc.Add("VarnoComunicaServer", &entry);
    EXPECT_EQ(std::string(defaults[2]), Encoded(doc));

    // and read the way the server reads them: the section, then each entry
    TVarnoJSON parsed;
    ASSERT_EQ(1, parsed.LoadFromMemory(defaults[2]));
    TVarnoJSON list;
    ASSERT_EQ(1, list.LoadFromMemory(parsed.GetValue(0, "VarnoComunicaServer")));
    ASSERT_EQ(1u, list.Count());
    EXPECT_STREQ("Quonel PCSC Server", list.GetValue(0, "name"));
    EXPECT_EQ(9001, list.GetValue_Int(0, "PortNumber", 0));
    EXPECT_EQ(3, list.GetValue_Int(0, "TypeConexao", 0));
}

TEST(TVarnoJSONRoundTrip, FileSaveAndLoad)
{
    VarnoTestEnv env;
    std::string file = env.Path("doc.json");
    TVarnoJSON doc;
    doc.AddString("path", "/var/lib/Varno \"Quonel\"");
    doc.Encode();
    ASSERT_EQ(1, doc.SaveToFile(file.c_str()));
    TVarnoJSON back;
    ASSERT_EQ(1, back.LoadFromFile(file.c_str()));
    EXPECT_STREQ("/var/lib/Varno \"Quonel\"", back.GetValue(0, "path"));
    EXPECT_EQ(0, back.LoadFromFile(env.Path("missing.json").c_str()));
    EXPECT_EQ(0u, back.Count());
}

// ---------------------------------------------------------------------------------------
// Parser

TEST(TVarnoJSONParser, TableOfTexts)
{
    struct Case {
        const char *text;
        int result;
        uint32_t objects;
        const char *reencoded;  // null: not checked
    } cases[] = {
        {"{\"a\":1}", 1, 1, "{\"a\":1}"},
        {"[{\"a\":1},{\"b\":2}]", 1, 2, "[{\"a\":1},{\"b\":2}]"},
        {"{\"a\":1} trailing ignored", 1, 1, "{\"a\":1}"},
        {"  {  \"a\" :  \"x\" , \"b\":2}", 1, 1, "{\"a\":\"x\",\"b\":2}"},
        {"[ {\"a\":1} , {\"b\":2} ]", 1, 2, nullptr},
        {"{\"a\":1 }", 1, 1, "{\"a\":1 }"},  // a bare value keeps a following space
        {"{\"a\":1\\}", 1, 1, "{\"a\":1\\}"},  // bare values are written back as they came
        {"{\"\":1}", 1, 1, "{\"\":1}"},
        {"{\"a\":\"\"}", 1, 1, "{\"a\":null}"},
        {"{\"a\":null}", 1, 1, "{\"a\":null}"},
        {"{\"t\":true,\"f\":FALSE,\"T\":True}", 1, 1, "{\"t\":1,\"f\":0,\"T\":1}"},
        {"{\"o\":{\"x\":[1,2,{\"y\":\"}\"}], \"z\" : 3}}", 1, 1,
         "{\"o\":{\"x\":[1,2,{\"y\":\"}\"}], \"z\" : 3}}"},
        {"{\"o\":\" {\"x\":1}\"}", 1, 1, "{\"o\":{\"x\":1}}"},  // nested value inside quotes
        {"{\"a\":\"x\\\"y\",\"b\":2}", 1, 1, "{\"a\":\"x\\\"y\",\"b\":2}"},
        {"{\"u\":\"\\u00e9\\ud83d\\ude00\\/\"}", 1, 1, "{\"u\":\"\xC3\xA9\xF0\x9F\x98\x80/\"}"},
        // malformed
        {"", 0, 0, nullptr},
        {"   ", 0, 0, nullptr},
        {"{}", 0, 1, nullptr},
        {"[]", 0, 0, nullptr},
        {"[[{\"a\":1}]]", 0, 0, nullptr},
        {"{\"a\":1,}", 0, 1, nullptr},
        {"{\"a\":1,\n\"b\":2}", 0, 1, nullptr},
        {"{\"a\"\n:1}", 0, 1, nullptr},
        {"{\"a\":1", 0, 1, nullptr},
        {"{\"a\":\"unterminated}", 0, 1, nullptr},
        {"{\"a\":[1,2}", 0, 1, nullptr},
        {"{\"a\":{\"b\":1]}", 0, 1, nullptr},
        {"{\"a\":,\"b\":1}", 0, 1, nullptr},
        {"{\"a\":\"x\" junk}", 0, 1, nullptr},
        {"{\"a\" 1}", 0, 1, nullptr},
        {"{a:1}", 0, 1, nullptr},
        {"{\"a\":\"\\u0000\"}", 0, 1, nullptr},
        {"{\"a\":\"\\u12\"}", 0, 1, nullptr},
        {"[{\"a\":1} {\"b\":2}]", 0, 1, nullptr},
        {"[{\"a\":1},]", 0, 1, nullptr},
        {"x{\"a\":1}", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        TVarnoJSON doc;
        EXPECT_EQ(c.result, Parse(doc, c.text)) << c.text;
        EXPECT_EQ(c.objects, doc.Count()) << c.text;
        if (c.reencoded) {
            EXPECT_EQ(std::string(c.reencoded), Text(doc.TextJSON)) << c.text;
        }
    }
}

TEST(TVarnoJSONParser, ValueKinds)
{
    TVarnoJSON doc;
    ASSERT_EQ(1, Parse(doc, "{\"s\":\"  padded\",\"n\":12,\"o\":{\"k\": \"v\"},\"q\":\"true\",\"z\":\"null\"}"));
    TValueJSON *s = doc.GetValueJSON(0, "s");
    TValueJSON *n = doc.GetValueJSON(0, "n");
    TValueJSON *o = doc.GetValueJSON(0, "o");
    ASSERT_TRUE(s && n && o);
    EXPECT_EQ("  padded", Text(s->Value));
    EXPECT_EQ("\"", Text(s->ScapeValue));
    EXPECT_EQ(0, s->IsObjectValue);
    EXPECT_EQ("", Text(n->ScapeValue));
    EXPECT_EQ("{\"k\": \"v\"}", Text(o->Value));
    EXPECT_EQ(1, o->IsObjectValue);
    // strings stay strings; as numbers, booleans still read as 1/0
    EXPECT_STREQ("true", doc.GetValue(0, "q"));
    EXPECT_EQ(1, doc.GetValue_Int("q", -1));
    EXPECT_STREQ("null", doc.GetValue(0, "z"));
}

TEST(TVarnoJSONParser, FirstCharacterSkipsPrefix)
{
    TVarnoJSON doc;
    EXPECT_EQ(1, doc.LoadFromMemory("HTTP body: {\"a\":\"b\"}", '{'));
    EXPECT_STREQ("b", doc.GetValue(0, "a"));
    EXPECT_EQ(0, doc.LoadFromMemory("no brace here", '{'));
    EXPECT_EQ(0, doc.LoadFromMemory((const char *)nullptr));
    EXPECT_EQ(0, doc.LoadFromMemory((TVarnoMemory *)nullptr));
}

TEST(TVarnoJSONParser, NestingDepthIsBounded)
{
    auto nested = [](int depth) {
        std::string s = "{\"a\":";
        s += std::string((size_t)depth, '[');
        s += "1";
        s += std::string((size_t)depth, ']');
        s += "}";
        return s;
    };
    TVarnoJSON doc;
    EXPECT_EQ(1, Parse(doc, nested(VNJSON_MAX_DEPTH)));
    EXPECT_EQ(0, Parse(doc, nested(VNJSON_MAX_DEPTH + 1)));
    EXPECT_EQ(0, Parse(doc, "{\"a\":" + std::string(100000, '[')));
}

TEST(TVarnoJSONParser, PairAndObjectCountsAreBounded)
{
    auto pairs = [](int n) {
        std::string s = "{";
        for (int i = 0; i < n; i++)
            s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
        return s + "}";
    };
    TVarnoJSON doc;
    EXPECT_EQ(1, Parse(doc, pairs(VNJSON_MAX_PAIRS)));
    EXPECT_EQ((uint32_t)VNJSON_MAX_PAIRS, doc.GetListValue(0)->Count);
    EXPECT_EQ(0, Parse(doc, pairs(VNJSON_MAX_PAIRS + 1)));

    std::string objects = "[";
    for (int i = 0; i <= VNJSON_MAX_OBJECTS; i++)
        objects += i ? ",{\"a\":1}" : "{\"a\":1}";
    objects += "]";
    EXPECT_EQ(0, Parse(doc, objects));
    EXPECT_EQ((uint32_t)VNJSON_MAX_OBJECTS, doc.Count());
}

TEST(TVarnoJSONParser, EveryPrefixOfAValidTextFailsCleanly)
{
    const std::string text =
        "[{\"Name\":\"A \\\"b\\\" \\\\ \\u00e9\",\"n\":-12,\"o\":{\"x\":[1,{\"y\":\"]\"}]},\"t\":true},"
        "{\"q\":\" {\\\"k\\\":1}\",\"z\":null}]";
    TVarnoJSON full;
    ASSERT_EQ(1, Parse(full, text));
    for (size_t len = 0; len < text.size(); len++) {
        // exact-size heap copy: reading past it is caught by the address sanitizer
        std::vector<uint8_t> bytes(text.begin(), text.begin() + (long)len);
        TVarnoMemory m;
        m.Add(bytes.data(), (uint32_t)bytes.size());
        TVarnoJSON doc;
        EXPECT_EQ(0, doc.LoadFromMemory(&m)) << len;
    }
}

// A buffer's text ends at its first NUL byte: what follows is never parsed, and an escape
// cut by it is an error (found by the fuzz target: the value was accepted and written back
// as text that no longer parsed).
TEST(TVarnoJSONParser, TextEndsAtTheFirstNulByte)
{
    TVarnoJSON doc;
    EXPECT_EQ(0, Parse(doc, std::string("{\"a\":\"x\\\0yz\"}", 13)));
    EXPECT_EQ(0, Parse(doc, std::string("{\"a\":\"x\"\\\"[:\\\0\"}]}", 16)));
    ASSERT_EQ(1, Parse(doc, std::string("{\"a\":\"x\"}\0\0\0", 12)));
    EXPECT_STREQ("x", doc.GetValue(0, "a", ""));
}

TEST(TVarnoJSONParser, ReparsesItsOwnOutput)
{
    TVarnoJSON doc;
    ASSERT_EQ(1, Parse(doc, "[{\"a\":\"x\\\\y\",\"b\":[1,2]},{\"c\":{\"d\":\"e\\\"f\"}}]"));
    std::string first = Text(doc.TextJSON);
    TVarnoJSON again;
    ASSERT_EQ(1, Parse(again, first));
    EXPECT_EQ(first, Text(again.TextJSON));
    EXPECT_STREQ("x\\y", again.GetValue(0, "a"));
    TVarnoJSON inner;
    ASSERT_EQ(1, inner.LoadFromMemory(again.GetValue(1, "c")));
    EXPECT_STREQ("e\"f", inner.GetValue(0, "d"));
}

// ---------------------------------------------------------------------------------------
// Cipher

TEST(TVarnoJSONCipher, SetKeyCipherRules)
{
    TVarnoJSON doc;
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(1, doc.SetKeyCipher(TCA_AES, key, 16));
    EXPECT_EQ((uint32_t)TCA_AES, doc.CryptoAlgoritm);
    EXPECT_EQ(0, doc.SetKeyCipher(0x70, key, 16));  // refused; the AES key stays
    EXPECT_EQ((uint32_t)TCA_AES, doc.CryptoAlgoritm);
    EXPECT_EQ(16u, doc.KeyCipher.LenFileData);
    EXPECT_EQ(1, doc.SetKeyCipher(TCA_AES, nullptr, 0));  // no key: cipher off
    EXPECT_EQ(0u, doc.CryptoAlgoritm);
}

TEST(TVarnoJSONCipher, AesRoundTripAndPadding)
{
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    TVarnoJSON doc;
    ASSERT_EQ(1, doc.SetKeyCipher(TCA_AES, key, 16));
    doc.AddString("ab", "cdefg");  // {"ab":"cdefg"} = 14 bytes
    ASSERT_EQ(1, doc.Encode());
    EXPECT_EQ(14u, doc.TextJSON.LenFileData);
    EXPECT_EQ(16u, doc.DataJSON.LenFileData);
    doc.Clear();
    doc.AddString("abc", "defghij");  // 17 bytes -> 32
    ASSERT_EQ(1, doc.Encode());
    EXPECT_EQ(17u, doc.TextJSON.LenFileData);
    EXPECT_EQ(32u, doc.DataJSON.LenFileData);

    TVarnoMemory cipher;
    cipher.Add(doc.DataJSON.FileData, doc.DataJSON.LenFileData);
    TVarnoJSON back;
    ASSERT_EQ(1, back.SetKeyCipher(TCA_AES, key, 16));
    ASSERT_EQ(1, back.LoadFromMemory(&cipher));
    EXPECT_STREQ("defghij", back.GetValue(0, "abc"));

    uint8_t wrong[16];
    std::memcpy(wrong, key, 16);
    wrong[0] ^= 1;
    TVarnoMemory cipher2;
    cipher2.Add(doc.DataJSON.FileData, doc.DataJSON.LenFileData);
    TVarnoJSON bad;
    bad.SetKeyCipher(TCA_AES, wrong, 16);
    EXPECT_EQ(0, bad.LoadFromMemory(&cipher2));

    // cipher text must come in whole blocks
    TVarnoMemory odd;
    odd.Add(doc.DataJSON.FileData, 31);
    EXPECT_EQ(0, back.LoadFromMemory(&odd));
}
