#include <gtest/gtest.h>

#include <vector>

#include "TVarnoByteCursor.h"

namespace {

const uint8_t kBytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

enum Kind { U8, LE16, LE32, LE64, BE16, BE32, BE64, U8At, LE16At, LE32At, BE16At, BE32At, Take, Skip, Seek };
const char *const kKindNames[] = {"U8",     "LE16",   "LE32",   "LE64",   "BE16",  "BE32",  "BE64", "U8At",
                                  "LE16At", "LE32At", "BE16At", "BE32At", "Take", "Skip", "Seek"};

// Runs one read; the value read (for Take the offset of the bytes given, 0 for null) and
// whether it succeeded.
bool ReadOnce(TVarnoByteCursor &c, Kind k, size_t Arg, const uint8_t *Base, uint64_t *Value)
{
    uint8_t v8 = 0xEE;
    uint16_t v16 = 0xEEEE;
    uint32_t v32 = 0xEEEEEEEE;
    uint64_t v64 = ~0ull;
    bool ok = false;
    switch (k) {
    case U8: ok = c.U8(&v8), *Value = v8; break;
    case LE16: ok = c.LE16(&v16), *Value = v16; break;
    case LE32: ok = c.LE32(&v32), *Value = v32; break;
    case LE64: ok = c.LE64(&v64), *Value = v64; break;
    case BE16: ok = c.BE16(&v16), *Value = v16; break;
    case BE32: ok = c.BE32(&v32), *Value = v32; break;
    case BE64: ok = c.BE64(&v64), *Value = v64; break;
    case U8At: *Value = c.U8At(Arg), ok = c.Ok(); break;
    case LE16At: *Value = c.LE16At(Arg), ok = c.Ok(); break;
    case LE32At: *Value = c.LE32At(Arg), ok = c.Ok(); break;
    case BE16At: *Value = c.BE16At(Arg), ok = c.Ok(); break;
    case BE32At: *Value = c.BE32At(Arg), ok = c.Ok(); break;
    case Take: {
        const uint8_t *p = c.Take(Arg);
        *Value = p ? (uint64_t)(p - Base) : 0;
        ok = c.Ok();
        EXPECT_TRUE(ok ? p != nullptr || Base == nullptr : p == nullptr) << "null when the take fails";
        break;
    }
    case Skip: ok = c.Skip(Arg), *Value = 0; break;
    case Seek: ok = c.Seek(Arg), *Value = 0; break;
    }
    return ok;
}

size_t WidthOf(Kind k)
{
    switch (k) {
    case U8: return 1;
    case LE16: case BE16: return 2;
    case LE32: case BE32: return 4;
    default: return 8;
    }
}

struct Case {
    const uint8_t *data;
    size_t len;
    size_t skip;   // bytes skipped before the read
    Kind kind;
    size_t arg;    // offset or count, where the read takes one
    bool ok;
    uint64_t value;
    size_t pos;    // position after the read
};

}  // namespace

// Every read stays inside the range: in range it gives the value in its byte order and moves
// on; past the end it gives 0 (or null), moves nowhere and fails the cursor for good.
TEST(TVarnoByteCursor, ReadsInRangeAndFailsForGoodPastTheEnd)
{
    std::vector<Case> cases = {
        // in range
        {kBytes, 8, 0, U8, 0, true, 0x01, 1},
        {kBytes, 8, 1, LE16, 0, true, 0x0302, 3},
        {kBytes, 8, 0, LE32, 0, true, 0x04030201, 4},
        {kBytes, 8, 0, LE64, 0, true, 0x8807060504030201ull, 8},
        {kBytes, 8, 1, BE16, 0, true, 0x0203, 3},
        {kBytes, 8, 4, BE32, 0, true, 0x05060788, 8},
        {kBytes, 8, 0, BE64, 0, true, 0x0102030405060788ull, 8},
        {kBytes, 8, 6, U8At, 7, true, 0x88, 8},
        {kBytes, 8, 6, LE16At, 1, true, 0x0302, 3},
        {kBytes, 8, 0, LE32At, 4, true, 0x88070605, 8},
        {kBytes, 8, 0, BE16At, 6, true, 0x0788, 8},
        {kBytes, 8, 0, BE32At, 1, true, 0x02030405, 5},
        {kBytes, 8, 2, Take, 6, true, 2, 8},
        {kBytes, 8, 8, Take, 0, true, 8, 8},
        {kBytes, 8, 3, Skip, 5, true, 0, 8},
        {kBytes, 8, 5, Seek, 8, true, 0, 8},
        {kBytes, 8, 5, Seek, 0, true, 0, 0},
        // past the end: nothing read, the position stays
        {kBytes, 8, 0, U8At, 8, false, 0, 8},
        {kBytes, 8, 0, LE32At, 5, false, 0, 5},
        {kBytes, 8, 0, BE32At, 9, false, 0, 0},
        {kBytes, 8, 0, LE16At, SIZE_MAX, false, 0, 0},
        {kBytes, 8, 2, Take, 7, false, 0, 2},
        {kBytes, 8, 2, Take, SIZE_MAX, false, 0, 2},
        {kBytes, 8, 7, Skip, 2, false, 0, 7},
        {kBytes, 8, 1, Skip, SIZE_MAX, false, 0, 1},
        {kBytes, 8, 4, Seek, 9, false, 0, 4},
        // a shorter range over the same bytes ends where it says
        {kBytes, 3, 0, LE32, 0, false, 0, 0},
        {kBytes, 3, 0, LE16At, 1, true, 0x0302, 3},
        // zero-length ranges, with and without bytes behind them
        {kBytes, 0, 0, Take, 0, true, 0, 0},
        {kBytes, 0, 0, U8, 0, false, 0, 0},
        {nullptr, 0, 0, Take, 0, true, 0, 0},
        {nullptr, 0, 0, Seek, 0, true, 0, 0},
        {nullptr, 0, 0, U8, 0, false, 0, 0},
        {nullptr, 0, 0, BE64, 0, false, 0, 0},
        // no bytes behind a stated length: nothing can be read
        {nullptr, 4, 0, Take, 0, false, 0, 0},
        {nullptr, 4, 0, U8At, 0, false, 0, 0},
    };
    // each sequential width at the last offset where it fits, and one further
    for (Kind k : {U8, LE16, LE32, LE64, BE16, BE32, BE64}) {
        size_t w = WidthOf(k);
        cases.push_back({kBytes, 8, 8 - w, k, 0, true, 0, 8});
        cases.push_back({kBytes, 8, 9 - w, k, 0, false, 0, 9 - w});
    }

    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << kKindNames[t.kind] << "(" << t.arg << ") over " << t.len
                                        << (t.data ? " bytes" : " null bytes") << " after " << t.skip);
        TVarnoByteCursor c(t.data, t.len);
        if (t.skip > 0) {
            ASSERT_TRUE(c.Skip(t.skip));
        }
        uint64_t value = 0;
        bool ok = ReadOnce(c, t.kind, t.arg, t.data, &value);
        EXPECT_EQ(t.ok, ok);
        EXPECT_EQ(t.ok, c.Ok());
        if (t.value != 0 || !t.ok) {
            EXPECT_EQ(t.value, value);
        }
        EXPECT_EQ(t.pos, c.Pos());
        EXPECT_EQ(t.data ? t.len : 0, c.Len());
        EXPECT_EQ(c.Len() - c.Pos(), c.Left());
        if (!t.ok) {
            // sticky: even reads that would fit fail now
            EXPECT_FALSE(c.Seek(0));
            EXPECT_EQ(0u, c.U8At(0));
            EXPECT_EQ(nullptr, c.Take(0));
            EXPECT_FALSE(c.Skip(0));
            EXPECT_FALSE(c.Ok());
            EXPECT_EQ(t.pos, c.Pos()) << "a failed cursor does not move";
        }
    }
}

// A record of 32-bit fields fills from little-endian words in field order, or stays as it
// was when the words are not all there.
TEST(TVarnoByteCursor, WordRecordFillsWholeOrNotAtAll)
{
    struct Rec {
        uint32_t a, b;
    };
    Rec r{7, 7};
    TVarnoByteCursor whole(kBytes, 8);
    EXPECT_TRUE(whole.LE32Words(&r));
    EXPECT_EQ(0x04030201u, r.a);
    EXPECT_EQ(0x88070605u, r.b);
    Rec s{7, 7};
    TVarnoByteCursor part(kBytes, 7);
    EXPECT_FALSE(part.LE32Words(&s));
    EXPECT_EQ(7u, s.a);
    EXPECT_EQ(7u, s.b);
    EXPECT_FALSE(part.Ok());
}
