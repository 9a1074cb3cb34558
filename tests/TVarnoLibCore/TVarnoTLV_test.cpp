#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "HexUtil.h"
#include "TVarnoDebug.h"
#include "TVarnoTLV.h"
#include "MemoryLog.h"

using namespace HexUtil;

namespace {

std::string ValueHex(const TVarnoTLV &node)
{
    return ToHex(node.TagValue.FileData, node.TagValue.LenFileData);
}

void Fill(TVarnoMemory &m, const Bytes &b)
{
    m.LoadFromMemory(b.data(), (uint32_t)b.size());
}

int DecodeHex(TVarnoTLV &node, const std::string &hex)
{
    Bytes b = FromHex(hex);
    TVarnoMemory m;
    m.LoadFromMemory(b.data(), (uint32_t)b.size());
    return node.Decode(&m);
}

// The error lines of a test.
struct ErrorLog : MemoryLog {
    ErrorLog() : MemoryLog(0x0000000F) {}
};

}  // namespace

TEST(TVarnoTLV, SetValueFields)
{
    struct Case {
        const char *label;
        uint32_t tag;
        uint32_t len;
        int result;
        uint8_t tagBytes, lenBytes;
        uint32_t cls, constructed;
    } cases[] = {
        {"tag zero", 0x00, 1, 0, 0, 0, 0, 0},
        {"one-byte primitive", 0x06, 4, 1, 1, 1, 0, 0},
        {"application class", 0x5A, 1, 1, 1, 1, 1, 0},
        {"context class constructed", 0xA1, 0, 1, 1, 1, 2, 1},
        {"private class", 0xC3, 0, 1, 1, 1, 3, 0},
        {"two-byte tag", 0x9F1A, 127, 1, 2, 1, 2, 0},
        {"three-byte tag", 0x5F8101, 128, 1, 3, 2, 1, 0},
        {"four-byte tag", 0x7F818101, 256, 1, 4, 3, 1, 1},
        {"len 255", 0x04, 255, 1, 1, 2, 0, 0},
        {"len 65535", 0x04, 65535, 1, 1, 3, 0, 0},
        {"len 65536", 0x04, 65536, 1, 1, 4, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> value(c.len, 0xA5);
        TVarnoTLV node;
        // constructed values here are not parsed (decode flag 0)
        EXPECT_EQ(c.result, node.SetValue(c.tag, value.data(), c.len, 0, 0));
        EXPECT_EQ(c.tagBytes, node.TagNumberLenBytes);
        if (!c.result)
            continue;
        EXPECT_EQ(c.tag, node.TagNumber);
        EXPECT_EQ(c.lenBytes, node.TagValueLenBytes);
        EXPECT_EQ(c.len, node.TagValueLen);
        EXPECT_EQ(c.len, node.TagValue.LenFileData);
        EXPECT_EQ(c.cls, node.TagClass);
        EXPECT_EQ(c.constructed, node.TagConstructed);
    }
}

TEST(TVarnoTLV, SetValueReversesOnlyPrimitives)
{
    const uint8_t v[] = {0x01, 0x02, 0x03};
    TVarnoTLV node;
    ASSERT_EQ(1, node.SetValue(0x04, v, 3, 1, 0));
    EXPECT_EQ("030201", ValueHex(node));
    ASSERT_EQ(1, node.SetValue(0x24, v, 3, 1, 0));
    EXPECT_EQ("010203", ValueHex(node));
    // a null value with a length is refused
    EXPECT_EQ(0, node.SetValue(0x04, nullptr, 3, 0, 0));
    EXPECT_EQ(1, node.SetValue(0x04, nullptr, 0, 0, 0));
}

TEST(TVarnoTLV, ConstructedValueDecodedAtOnce)
{
    const uint8_t v[] = {0x06, 0x01, 0xAA, 0x07, 0x00};
    TVarnoTLV node;
    ASSERT_EQ(1, node.SetValue(0x21, v, sizeof v, 0, 1));
    EXPECT_EQ(1u, node.TagConstructed);
    ASSERT_EQ(2u, node.Count());
    EXPECT_EQ(6u, node.GetItem(0)->TagNumber);
    EXPECT_EQ("aa", ValueHex(*node.GetItem(0)));
    EXPECT_EQ(7u, node.GetItem(1)->TagNumber);
    EXPECT_EQ(0u, node.GetItem(1)->TagValue.LenFileData);
    // a second SetValue drops the children
    ASSERT_EQ(1, node.SetValue(0x04, v, 1, 0, 1));
    EXPECT_EQ(0u, node.Count());
    // bad contents fail the constructed element itself
    const uint8_t bad[] = {0x06, 0x05, 0x00};
    EXPECT_EQ(0, node.SetValue(0x21, bad, sizeof bad, 0, 1));
}

TEST(TVarnoTLV, EncodeLengthForms)
{
    struct Case {
        uint32_t len;
        const char *header;
    } cases[] = {
        {0, "0400"},
        {127, "047f"},
        {128, "048180"},
        {255, "0481ff"},
        {256, "04820100"},
        {65535, "0482ffff"},
        {65536, "0483010000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> value(c.len, 0x5C);
        TVarnoTLV list;
        ASSERT_EQ(1, list.AddTag(0x04, value.data(), c.len, 0, 1));
        ASSERT_EQ(1, list.Encode());
        std::string header = c.header;
        ASSERT_EQ(header.size() / 2 + c.len, list.TagValue.LenFileData);
        EXPECT_EQ(header, ToHex(list.TagValue.FileData, header.size() / 2));
    }
}

TEST(TVarnoTLV, EncodeExampleAndRepeat)
{
    TVarnoTLV list;
    const uint8_t a[] = {0x00, 0x01, 0x02, 0x03};
    std::vector<uint8_t> b(200);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)i;
    ASSERT_EQ(1, list.AddTag(0x06, a, 4, 0, 1));
    ASSERT_EQ(1, list.AddTag(0x9F1A, b.data(), 200, 0, 1));
    ASSERT_EQ(1, list.Encode());
    std::string first = ValueHex(list);
    EXPECT_EQ("060400010203" "9f1a81c8" + ToHex(b), first);
    ASSERT_EQ(1, list.Encode());
    EXPECT_EQ(first, ValueHex(list));
    // an empty list encodes to nothing
    TVarnoTLV empty;
    EXPECT_EQ(1, empty.Encode());
    EXPECT_EQ(0u, empty.TagValue.LenFileData);
}

TEST(TVarnoTLV, AddTagUInt32KeepsMemoryOrder)
{
    TVarnoTLV list;
    ASSERT_EQ(1, list.AddTagUInt32(0x12, htonl(0x42330012u), 0));
    ASSERT_EQ(1, list.Encode());
    EXPECT_EQ("120442330012", ValueHex(list));
    // a failing child is not appended
    EXPECT_EQ(0, list.AddTagUInt32(0, 1, 0));
    EXPECT_EQ(1u, list.Count());
}

TEST(TVarnoTLV, DecodeCases)
{
    struct Case {
        const char *label;
        const char *hex;
        int result;
        uint32_t children;     // children left after the call
        uint32_t firstTag;
        const char *firstValue;
    } cases[] = {
        {"one element", "060400010203", 1, 1, 0x06, "00010203"},
        {"two-byte tag", "9f1a01aa", 1, 1, 0x9F1A, "aa"},
        {"three-byte tag", "5f810101aa", 1, 1, 0x5F8101, "aa"},
        {"four-byte tag", "5f81810101aa", 1, 1, 0x5F818101, "aa"},
        {"two elements", "0601aa0700", 1, 2, 0x06, "aa"},
        {"long form len", "04820003010203", 1, 1, 0x04, "010203"},
        {"four length bytes", "048400000001aa", 1, 1, 0x04, "aa"},
        {"nested", "e1050603010203", 1, 1, 0xE1, "0603010203"},
        {"value beyond data", "06050001", 0, 0, 0, ""},
        {"tag without length", "0601aabb", 0, 1, 0x06, "aa"},
        {"five length bytes", "06850000000001", 0, 0, 0, ""},
        {"length bytes cut short", "068200", 0, 0, 0, ""},
        {"huge length", "0684ffffffff00", 0, 0, 0, ""},
        {"indefinite length", "0680aa0000", 0, 0, 0, ""},
        {"tag of five bytes", "5f81818181aa", 0, 0, 0, ""},
        {"data ends inside tag", "5f81", 0, 0, 0, ""},
        {"tag zero", "0000", 0, 0, 0, ""},
        {"nested bad child", "e1020605", 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TVarnoTLV node;
        EXPECT_EQ(c.result, DecodeHex(node, c.hex));
        ASSERT_EQ(c.children, node.Count());
        if (!c.result)
            EXPECT_EQ(0u, node.TagValue.LenFileData);
        else
            EXPECT_EQ(c.hex, ValueHex(node));
        if (c.children) {
            EXPECT_EQ(c.firstTag, node.GetItem(0)->TagNumber);
            EXPECT_EQ(c.firstValue, ValueHex(*node.GetItem(0)));
        }
    }
}

TEST(TVarnoTLV, DecodeNestedTree)
{
    TVarnoTLV node;
    ASSERT_EQ(1, DecodeHex(node, "e1080601aae2030701bb"));
    ASSERT_EQ(1u, node.Count());
    TVarnoTLV *outer = node.GetItem(0);
    ASSERT_EQ(2u, outer->Count());
    EXPECT_EQ("aa", ValueHex(*outer->GetItem(0)));
    TVarnoTLV *inner = outer->GetItem(1);
    EXPECT_EQ(0xE2u, inner->TagNumber);
    ASSERT_EQ(1u, inner->Count());
    EXPECT_EQ(7u, inner->GetItem(0)->TagNumber);
    EXPECT_EQ("bb", ValueHex(*inner->GetItem(0)));
}

TEST(TVarnoTLV, DecodeErrorLines)
{
    ErrorLog log;
    TVarnoTLV node;
    EXPECT_EQ(0, node.Decode(nullptr));
    EXPECT_EQ(0, DecodeHex(node, ""));
    EXPECT_EQ(0, DecodeHex(node, "06050001"));
    EXPECT_EQ(0, DecodeHex(node, "06850000000001"));
    std::string t = log.Text();
    EXPECT_NE(std::string::npos, t.find("Parametro invalido, DataToParse=[(nil)]")) << t;
    EXPECT_NE(std::string::npos, t.find("TagValue não possui dados")) << t;
    EXPECT_NE(std::string::npos, t.find("Não foi possivel recuperar valor, TagLenTmp=[5] + count=[2] maior que LenFileData=[4]")) << t;
    EXPECT_NE(std::string::npos, t.find("Numero bytes no len do TLV é superior a 4 bytes, TagLenTmp=[85] QtdBytesOfLen=[5]")) << t;
}

TEST(TVarnoTLV, DecodeTwiceAppends)
{
    TVarnoTLV node;
    Bytes b = FromHex("0601aa0701bb");
    TVarnoMemory m;
    Fill(m, b);
    ASSERT_EQ(1, node.Decode(&m));
    ASSERT_EQ(1, node.Decode(&m));
    EXPECT_EQ(4u, node.Count());
    // parsing its own value appends again
    ASSERT_EQ(1, node.Decode(&node.TagValue));
    EXPECT_EQ(6u, node.Count());
    EXPECT_EQ(1, node.Clear());
    EXPECT_EQ(0u, node.Count());
}

TEST(TVarnoTLV, EncodeDecodeRoundTrip)
{
    struct Child {
        uint32_t tag;
        size_t len;
    } children[] = {{0x04, 0}, {0x9F1A, 3}, {0x5F8101, 200}, {0x1F8101, 70000}, {0x5F818101, 1}, {0x06, 127}};
    TVarnoTLV list;
    std::vector<Bytes> values;
    for (const Child &c : children) {
        Bytes v(c.len);
        for (size_t i = 0; i < c.len; i++)
            v[i] = (uint8_t)(i * 7 + c.tag);
        ASSERT_EQ(1, list.AddTag(c.tag, v.data(), (uint32_t)c.len, 0, 1));
        values.push_back(v);
    }
    ASSERT_EQ(1, list.Encode());
    TVarnoTLV back;
    ASSERT_EQ(1, back.Decode(&list.TagValue));
    ASSERT_EQ(values.size(), back.Count());
    for (uint32_t i = 0; i < back.Count(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(children[i].tag, back.GetItem(i)->TagNumber);
        EXPECT_EQ(ToHex(values[i]), ValueHex(*back.GetItem(i)));
    }
}

TEST(TVarnoTLV, InnerNodeEncodedFirstAnnouncesItsBytes)
{
    // a deeper tree: the inner node is encoded first, then the outer list
    TVarnoTLV list;
    ASSERT_EQ(1, list.AddTag(0xA1, nullptr, 0, 0, 0));
    TVarnoTLV *inner = list.GetItem(0);
    const uint8_t v[] = {0x11, 0x22};
    ASSERT_EQ(1, inner->AddTag(0x80, v, 2, 0, 1));
    ASSERT_EQ(1, inner->Encode());
    ASSERT_EQ(1, list.Encode());
    EXPECT_EQ("a10480021122", ValueHex(list));
    TVarnoTLV back;
    ASSERT_EQ(1, back.Decode(&list.TagValue));
    ASSERT_EQ(1u, back.GetItem(0)->Count());
    EXPECT_EQ("1122", ValueHex(*back.GetItem(0)->GetItem(0)));
}

TEST(TVarnoTLV, DeepNestingFailsCleanly)
{
    // 2000 nested constructed elements (21 82 hi lo), each holding the rest, around 04 00
    const int levels = 2000;
    Bytes b;
    for (int i = 0; i < levels; i++) {
        uint32_t rest = (uint32_t)(levels - 1 - i) * 4 + 2;
        b.insert(b.end(), {0x21, 0x82, (uint8_t)(rest >> 8), (uint8_t)rest});
    }
    b.insert(b.end(), {0x04, 0x00});
    TVarnoTLV node;
    TVarnoMemory m;
    Fill(m, b);
    EXPECT_EQ(0, node.Decode(&m));
    EXPECT_EQ(0u, node.TagValue.LenFileData);

    // nesting within the limit still parses
    Bytes ok = FromHex("04" "00");
    for (int i = 0; i < VNTLV_MAX_DEPTH - 2; i++) {
        Bytes outer = {0x21, (uint8_t)ok.size()};
        outer.insert(outer.end(), ok.begin(), ok.end());
        ok = outer;
    }
    ASSERT_LT(ok.size(), 128u);
    TVarnoTLV good;
    TVarnoMemory gm;
    Fill(gm, ok);
    EXPECT_EQ(1, good.Decode(&gm));
}
