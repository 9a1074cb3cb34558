#include <gtest/gtest.h>

#include <cstring>

#include "TVarnoByteOrder.h"

TEST(TVarnoByteOrder, ReadsAndWritesEachWidthInItsOrder)
{
    const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(0x0201u, VNGetLE16(b));
    EXPECT_EQ(0x04030201u, VNGetLE32(b));
    EXPECT_EQ(0x8807060504030201ull, VNGetLE64(b));
    EXPECT_EQ(0x0102u, VNGetBE16(b));
    EXPECT_EQ(0x01020304u, VNGetBE32(b));
    EXPECT_EQ(0x0102030405060788ull, VNGetBE64(b));

    uint8_t out[8];
    struct Case {
        void (*put)(uint8_t *);
        int len;
    };
    const Case cases[] = {
        {[](uint8_t *p) { VNPutLE16(p, 0x0201); }, 2},
        {[](uint8_t *p) { VNPutLE32(p, 0x04030201u); }, 4},
        {[](uint8_t *p) { VNPutBE16(p, 0x0102); }, 2},
        {[](uint8_t *p) { VNPutBE32(p, 0x01020304u); }, 4},
        {[](uint8_t *p) { VNPutBE64(p, 0x0102030405060788ull); }, 8},
    };
    for (const Case &c : cases) {
        std::memset(out, 0xEE, sizeof(out));
        c.put(out);
        EXPECT_EQ(0, std::memcmp(out, b, c.len)) << c.len;
        if (c.len < 8) {
            EXPECT_EQ(0xEE, out[c.len]) << "writes no further than its width";
        }
    }

    std::vector<uint8_t> v = {0xAA};
    VNAppendLE32(v, 0x04030201u);
    EXPECT_EQ((std::vector<uint8_t>{0xAA, 1, 2, 3, 4}), v);
}

TEST(TVarnoByteOrder, NetworkOrderPortLiesMostSignificantFirst)
{
    uint16_t n = VNHostToNet16(9001);  // 0x2329
    uint8_t b[2];
    std::memcpy(b, &n, 2);
    EXPECT_EQ(0x23, b[0]);
    EXPECT_EQ(0x29, b[1]);
    EXPECT_EQ(9001, VNNetToHost16(n));
}
