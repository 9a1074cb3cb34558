// FPCSC command messages: names, reader references, the 53-byte record, length rules.
#include <gtest/gtest.h>

#include <cstring>

#include "FPCSCRawClient.h"
#include "TVarnoPCSCMessages.h"

namespace {

TEST(FPCSCMessages, FunctionNames)
{
    EXPECT_STREQ("FPCSC_SCardEstablishContext", FPCSC_FunctionName(1));
    EXPECT_STREQ("FPCSC_SCardGetStatusChange", FPCSC_FunctionName(10));
    EXPECT_STREQ("FPCSC_SCardTransmit", FPCSC_FunctionName(12));
    EXPECT_STREQ("FPCSC_SCardFreeMemory", FPCSC_FunctionName(15));
    EXPECT_STREQ("FPCSC_SCardSetAttrib", FPCSC_FunctionName(18));
    for (uint32_t c : {0u, 19u, 0x8000u, 0x8002u, 0xFFFFFFFFu})
        EXPECT_STREQ("FPCSC_Unknow", FPCSC_FunctionName(c)) << c;
}

TEST(FPCSCMessages, ReaderReferenceIsUnsignedByteSum)
{
    EXPECT_EQ(0u, FPCSC_ReaderReference(""));
    EXPECT_EQ(0u, FPCSC_ReaderReference((const char *)nullptr));
    EXPECT_EQ((uint32_t)('A' + ' ' + '0' + '1' + 'F' + '4'), FPCSC_ReaderReference("A 01F4"));
    // bytes above 127 count as 128-255, not negative
    const char hi[] = {(char)0xFF, (char)0x80, 0};
    EXPECT_EQ(0xFFu + 0x80u, FPCSC_ReaderReference(hi));
    // two names with the same sum are not told apart
    EXPECT_EQ(FPCSC_ReaderReference("ab"), FPCSC_ReaderReference("ba"));
}

TEST(FPCSCMessages, ReaderStateRecordLayout)
{
    FPCSC_ReaderState32 rec{};
    rec.szReader = 0x01020304;
    rec.pvUserData = 0xA0B0C0D0;
    rec.dwCurrentState = 0x10;
    rec.dwEventState = 0x22;
    rec.cbAtr = 33;
    for (int i = 0; i < 33; i++)
        rec.rgbAtr[i] = (uint8_t)(0x40 + i);
    uint8_t raw[53];
    FPCSC_ReaderStateEncode(rec, raw);
    const uint8_t head[20] = {4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 0x10, 0, 0, 0, 0x22, 0, 0, 0, 33, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(head, raw, 20));
    EXPECT_EQ(0x40, raw[20]);
    EXPECT_EQ(0x60, raw[52]);
    FPCSC_ReaderState32 back{};
    FPCSC_ReaderStateDecode(raw, &back);
    EXPECT_EQ(0, std::memcmp(&rec, &back, sizeof rec));
}

// The length rule of every request code, in one table: the lengths that pass (from Min to
// Max) for a payload whose third word is 1 (cReaders) and fourth word 5 (cbSendLength),
// checked through the shared rule and through the code's own parser where it has one.
TEST(FPCSCMessages, LengthRuleOfEveryRequestCode)
{
    using Parse = VNError (*)(const uint8_t *, size_t);
    const size_t kAny = SIZE_MAX;
    Parse u32 = [](const uint8_t *d, size_t n) { uint32_t v; return FPCSC_ParseReqU32(d, n, &v); };
    Parse disposition = [](const uint8_t *d, size_t n) { FPCSC_ReqCardDisposition r; return FPCSC_ParseReqCardDisposition(d, n, &r); };
    struct Case {
        uint16_t code;
        size_t min, max;  // lengths that pass; 0..kAny: not executed, any length
        Parse parse;
    };
    const Case cases[] = {
        {FPCSC_SCardEstablishContext, 4, 4, u32},
        {FPCSC_SCardReleaseContext, 4, 4, u32},
        {FPCSC_SCardIsValidContext, 4, 4, u32},
        {FPCSC_SCardConnect, 13, kAny, [](const uint8_t *d, size_t n) { FPCSC_ReqConnect r; return FPCSC_ParseReqConnect(d, n, &r); }},
        {FPCSC_SCardReconnect, 16, 16, [](const uint8_t *d, size_t n) { FPCSC_ReqReconnect r; return FPCSC_ParseReqReconnect(d, n, &r); }},
        {FPCSC_SCardDisconnect, 8, 8, disposition},
        {FPCSC_SCardBeginTransaction, 4, 4, u32},
        {FPCSC_SCardEndTransaction, 8, 8, disposition},
        {FPCSC_SCardStatus, 0, kAny, nullptr},
        {FPCSC_SCardGetStatusChange, 12 + 53, 12 + 53,
         [](const uint8_t *d, size_t n) { FPCSC_ReqGetStatusChange r; return FPCSC_ParseReqGetStatusChange(d, n, &r); }},
        {FPCSC_SCardControl, 0, kAny, nullptr},
        {FPCSC_SCardTransmit, 28 + 5, kAny, [](const uint8_t *d, size_t n) { FPCSC_ReqTransmit r; return FPCSC_ParseReqTransmit(d, n, &r); }},
        {FPCSC_SCardListReaderGroups, 0, kAny, nullptr},
        {FPCSC_SCardListReaders, 9, kAny, [](const uint8_t *d, size_t n) { FPCSC_ReqListReaders r; return FPCSC_ParseReqListReaders(d, n, &r); }},
        {FPCSC_SCardFreeMemory, 0, kAny, nullptr},
        {FPCSC_SCardCancel, 0, kAny, nullptr},
        {FPCSC_SCardGetAttrib, 12, 12, [](const uint8_t *d, size_t n) { FPCSC_ReqGetAttrib r; return FPCSC_ParseReqGetAttrib(d, n, &r); }},
        {FPCSC_SCardSetAttrib, 0, kAny, nullptr},
    };
    ASSERT_EQ(18u, sizeof cases / sizeof cases[0]);
    std::vector<uint8_t> buf(100, 0x11);
    std::memcpy(buf.data() + 8, "\x01\0\0\0\x05\0\0\0", 8);
    for (const Case &c : cases) {
        EXPECT_EQ(c.parse == nullptr, FPCSC_RequestLayoutOf(c.code).Rule == FPCSC_RULE_NOT_SERVED) << c.code;
        for (size_t n = 0; n <= buf.size(); n++) {
            VNError want = (n >= c.min && n <= c.max) ? VNE_OK : VNE_INVALID_MSG_LEN;
            EXPECT_EQ(want, FPCSC_CheckRequestLength(c.code, buf.data(), n)) << FPCSC_FunctionName(c.code) << " " << n;
            if (c.parse) {
                EXPECT_EQ(want, c.parse(buf.data(), n)) << FPCSC_FunctionName(c.code) << " " << n;
            }
        }
    }
    // no payload at all
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_CheckRequestLength(FPCSC_SCardTransmit, nullptr, 0));
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_CheckRequestLength(FPCSC_SCardTransmit, nullptr, 40));
}

// The cursor never reads past its range, and once a read fails every later one does.
TEST(FPCSCMessages, CursorStopsAtTheEnd)
{
    const uint8_t b[6] = {1, 0, 0, 0, 9, 9};
    TVarnoByteCursor cur(b, sizeof b);
    uint32_t v = 7;
    EXPECT_TRUE(cur.LE32(&v));
    EXPECT_EQ(1u, v);
    EXPECT_FALSE(cur.LE32(&v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(nullptr, cur.Take(1)) << "stays failed";
    EXPECT_FALSE(cur.Ok());
    TVarnoByteCursor whole(b, sizeof b);
    EXPECT_EQ(b + 0, whole.Take(6));
    EXPECT_EQ(0u, whole.Left());
    EXPECT_EQ(nullptr, TVarnoByteCursor(nullptr, 4).Take(1));
}

// A span writer fills its room exactly and never passes it; the measuring pass counts.
TEST(FPCSCMessages, WriterKeepsToItsRoom)
{
    const uint8_t apdu[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    FPCSC_Span measure{nullptr, 0, 0, false};
    FPCSC_BuildReqTransmit(measure, 1, {2, 8}, apdu, 5, {2, 8}, 258);
    EXPECT_EQ(28u + 5, measure.Length);
    std::vector<uint8_t> room(40, 0xEE);
    FPCSC_Span small{room.data(), 30, 0, false};
    FPCSC_BuildReqTransmit(small, 1, {2, 8}, apdu, 5, {2, 8}, 258);
    EXPECT_TRUE(small.Overflow);
    EXPECT_EQ(0xEE, room[30]) << "nothing past the room";
    TVarnoMemory m;
    m.AddString("ab");
    ASSERT_EQ(VNE_OK, FPCSC_BuildInto(&m, [&](FPCSC_Writer w) { FPCSC_BuildReqTransmit(w, 1, {2, 8}, apdu, 5, {2, 8}, 258); }));
    std::vector<uint8_t> v;
    FPCSC_BuildReqTransmit(v, 1, {2, 8}, apdu, 5, {2, 8}, 258);
    ASSERT_EQ(2u + v.size(), m.LenFileData);
    EXPECT_EQ(0, std::memcmp(m.FileData + 2, v.data(), v.size()));
}

TEST(FPCSCMessages, ConnectNeedsANameByte)
{
    FPCSC_ReqConnect req;
    auto p = U32s({7, 2, 3});
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqConnect(p.data(), p.size(), &req));
    std::vector<uint8_t> b;
    FPCSC_BuildReqConnect(b, 7, 2, 3, "Virtual PCD 00 00 01F4");
    ASSERT_EQ(12u + 22u, b.size());
    ASSERT_EQ(VNE_OK, FPCSC_ParseReqConnect(b.data(), b.size(), &req));
    EXPECT_EQ(7u, req.hContext);
    EXPECT_EQ(2u, req.dwShareMode);
    EXPECT_EQ(3u, req.dwPreferredProtocols);
    EXPECT_EQ("Virtual PCD 00 00 01F4", req.szReader);
}

TEST(FPCSCMessages, GetStatusChangeLengthRules)
{
    FPCSC_ReqGetStatusChange req;
    // cReaders 0 with exactly 12 bytes passes
    auto p = U32s({5, 1000, 0});
    EXPECT_EQ(VNE_OK, FPCSC_ParseReqGetStatusChange(p.data(), p.size(), &req));
    EXPECT_EQ(0u, req.ReaderStates.size());
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqGetStatusChange(p.data(), 11, &req));
    // one record of 52, 53 and 54 bytes
    for (size_t recLen : {52u, 53u, 54u}) {
        auto q = U32s({5, 1000, 1});
        q.resize(12 + recLen, 0);
        EXPECT_EQ(recLen == 53 ? VNE_OK : VNE_INVALID_MSG_LEN, FPCSC_ParseReqGetStatusChange(q.data(), q.size(), &req)) << recLen;
    }
    // a count that would wrap a 32-bit product does not match a short payload
    auto w = U32s({5, 1000, 0x04D4873Fu});  // 0x04D4873F * 53 wraps to a small number in 32 bits
    w.resize(12 + (size_t)(uint32_t)(0x04D4873Fu * 53u), 0);
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqGetStatusChange(w.data(), w.size(), &req));
    // more than 16 records: refused before anything is allocated
    auto m = U32s({5, 1000, 17});
    m.resize(12 + 17 * 53, 0);
    EXPECT_EQ(VNE_PCSC_INVALID_VALUE, FPCSC_ParseReqGetStatusChange(m.data(), m.size(), &req));
    EXPECT_TRUE(req.ReaderStates.empty());
}

TEST(FPCSCMessages, GetStatusChangeRoundTrip)
{
    FPCSC_ReaderState32 st[2]{};
    st[0].pvUserData = 9;
    st[0].dwCurrentState = 0x10;
    st[0].cbAtr = 40;  // clipped to 33 by the builder
    st[1].dwCurrentState = 0x1;
    const char *names[2] = {"Reader A 0001", nullptr};
    std::vector<uint8_t> b;
    FPCSC_BuildReqGetStatusChange(b, 0x11, 500, st, names, 2);
    ASSERT_EQ(12u + 2 * 53, b.size());
    FPCSC_ReqGetStatusChange req;
    ASSERT_EQ(VNE_OK, FPCSC_ParseReqGetStatusChange(b.data(), b.size(), &req));
    EXPECT_EQ(0x11u, req.hContext);
    EXPECT_EQ(500u, req.dwTimeout);
    ASSERT_EQ(2u, req.ReaderStates.size());
    EXPECT_EQ(FPCSC_ReaderReference("Reader A 0001"), req.ReaderStates[0].szReader);
    EXPECT_EQ(9u, req.ReaderStates[0].pvUserData);
    EXPECT_EQ(33u, req.ReaderStates[0].cbAtr);
    EXPECT_EQ(0u, req.ReaderStates[1].szReader);
    std::vector<uint8_t> ans;
    FPCSC_BuildAnsReaderStates(ans, req.ReaderStates.data(), 2);
    std::vector<FPCSC_ReaderState32> back;
    EXPECT_EQ(VNE_OK, FPCSC_ParseAnsReaderStates(ans.data(), ans.size(), 2, &back));
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseAnsReaderStates(ans.data(), ans.size(), 3, &back));
}

TEST(FPCSCMessages, TransmitLengthRulesAndRecvCap)
{
    FPCSC_ReqTransmit req;
    const uint8_t apdu[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    std::vector<uint8_t> b;
    FPCSC_BuildReqTransmit(b, 0x1234, {2, 8}, apdu, 5, {2, 8}, 258);
    ASSERT_EQ(28u + 5, b.size());
    ASSERT_EQ(VNE_OK, FPCSC_ParseReqTransmit(b.data(), b.size(), &req));
    EXPECT_EQ(0x1234u, req.hCard);
    EXPECT_EQ(2u, req.SendPci.dwProtocol);
    EXPECT_EQ(8u, req.RecvPci.cbPciLength);
    EXPECT_EQ(5u, req.cbSendLength);
    EXPECT_EQ(258u, req.cbRecvLength);
    EXPECT_EQ(0, std::memcmp(apdu, req.pbSendBuffer, 5));
    // cbSendLength larger than the bytes present
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqTransmit(b.data(), b.size() - 1, &req));
    // 28 bytes with cbSendLength 0 is valid; 27 is not
    std::vector<uint8_t> e;
    FPCSC_BuildReqTransmit(e, 1, {2, 8}, nullptr, 0, {2, 8}, 0xFFFFFFFFu);
    ASSERT_EQ(28u, e.size());
    EXPECT_EQ(VNE_OK, FPCSC_ParseReqTransmit(e.data(), e.size(), &req));
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqTransmit(e.data(), 27, &req));
    // a cbSendLength near 2^32 cannot wrap past the check
    e[12] = e[13] = e[14] = e[15] = 0xFF;
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqTransmit(e.data(), e.size(), &req));
    // the response buffer is capped at pcsc-lite's extended APDU size
    EXPECT_EQ(65548u, FPCSC_TransmitRecvBufferSize(0xFFFFFFFFu));
    EXPECT_EQ(65548u, FPCSC_TransmitRecvBufferSize(65549u));
    EXPECT_EQ(258u, FPCSC_TransmitRecvBufferSize(258u));
    EXPECT_EQ(0u, FPCSC_TransmitRecvBufferSize(0u));
}

TEST(FPCSCMessages, ListReadersNeedsAGroupByte)
{
    FPCSC_ReqListReaders req;
    auto p = U32s({5, 100});
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseReqListReaders(p.data(), p.size(), &req));
    std::vector<uint8_t> b;
    FPCSC_BuildReqListReaders(b, 5, 100, nullptr);
    ASSERT_EQ(VNE_OK, FPCSC_ParseReqListReaders(b.data(), b.size(), &req));
    EXPECT_EQ("SCard$AllReaders", req.mszGroups);
    EXPECT_EQ(100u, req.cchReaders);
}

TEST(FPCSCMessages, AnswerLengths)
{
    std::vector<uint8_t> a;
    FPCSC_BuildAnsConnect(a, 0x55, 2);
    uint32_t h = 0, proto = 0;
    EXPECT_EQ(VNE_OK, FPCSC_ParseAnsConnect(a.data(), a.size(), &h, &proto));
    EXPECT_EQ(0x55u, h);
    EXPECT_EQ(2u, proto);
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseAnsConnect(a.data(), 7, &h, &proto));

    const uint8_t resp[2] = {0x90, 0x00};
    std::vector<uint8_t> t;
    FPCSC_BuildAnsTransmit(t, {1, 8}, resp, 2);
    ASSERT_EQ(14u, t.size());
    FPCSC_IORequest pci{};
    const uint8_t *rb = nullptr;
    uint32_t rl = 0;
    ASSERT_EQ(VNE_OK, FPCSC_ParseAnsTransmit(t.data(), t.size(), &pci, &rb, &rl));
    EXPECT_EQ(1u, pci.dwProtocol);
    EXPECT_EQ(2u, rl);
    EXPECT_EQ(0x90, rb[0]);
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseAnsTransmit(t.data(), t.size() - 1, &pci, &rb, &rl));
    t.push_back(0);
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseAnsTransmit(t.data(), t.size(), &pci, &rb, &rl));

    std::vector<uint8_t> l;
    FPCSC_BuildAnsLenData(l, (const uint8_t *)"A\0\0", 3);
    const uint8_t *v = nullptr;
    uint32_t lv = 0;
    EXPECT_EQ(VNE_OK, FPCSC_ParseAnsLenData(l.data(), l.size(), &v, &lv));
    EXPECT_EQ(3u, lv);
    EXPECT_EQ(VNE_OK, FPCSC_ParseAnsEmpty(nullptr, 0));
    EXPECT_EQ(VNE_INVALID_MSG_LEN, FPCSC_ParseAnsEmpty(l.data(), 1));
}

}  // namespace
