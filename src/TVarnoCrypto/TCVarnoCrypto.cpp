// The cryptography module: digests, checksums, Base64, AES, DES/TDES and the hash context.
// Table-driven code: the tables are built at compile time.
#include "TCVarnoCrypto.h"

#include <cstring>

#include "TVarnoByteOrder.h"
#include "TVarnoDebug.h"  // level words

CVarnoCrypto_LogFunc CVarnoCrypto_LogHook = nullptr;

namespace {

inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << ((64 - n) & 63)); }

// Overwrites memory in a way the optimiser keeps.
void SecureZero(void *p, size_t n)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (n--) *v++ = 0;
}

// Buffered block hashing shared by MD5, SHA-1 and SHA-256: a leading partial block and a
// trailing remainder go through the block buffer, whole blocks straight from the caller.
template <typename Ctx, void (*Compress)(uint32_t *, const uint8_t *, size_t)>
void UpdateBlocks64(Ctx *ctx, const uint8_t *data, uint32_t len)
{
    size_t used = (size_t)(ctx->Count & 63);
    ctx->Count += len;
    if (used) {
        size_t fill = 64 - used;
        if (len < fill) {
            memcpy(ctx->Buffer + used, data, len);
            return;
        }
        memcpy(ctx->Buffer + used, data, fill);
        Compress(ctx->State, ctx->Buffer, 1);
        data += fill;
        len -= (uint32_t)fill;
    }
    size_t blocks = len / 64;
    if (blocks) {
        Compress(ctx->State, data, blocks);
        data += blocks * 64;
        len -= (uint32_t)(blocks * 64);
    }
    if (len) memcpy(ctx->Buffer, data, len);
}

// Pads the final block: 0x80, zeros, and the bit count (8 bytes, big- or little-endian).
template <typename Ctx, void (*Compress)(uint32_t *, const uint8_t *, size_t)>
void FinishBlocks64(Ctx *ctx, bool bigEndianLength)
{
    size_t used = (size_t)(ctx->Count & 63);
    uint64_t bits = ctx->Count << 3;
    ctx->Buffer[used++] = 0x80;
    if (used > 56) {
        memset(ctx->Buffer + used, 0, 64 - used);
        Compress(ctx->State, ctx->Buffer, 1);
        used = 0;
    }
    memset(ctx->Buffer + used, 0, 56 - used);
    if (bigEndianLength) {
        VNPutBE64(ctx->Buffer + 56, bits);
    } else {
        VNPutLE32(ctx->Buffer + 56, (uint32_t)bits);
        VNPutLE32(ctx->Buffer + 60, (uint32_t)(bits >> 32));
    }
    Compress(ctx->State, ctx->Buffer, 1);
}

// ---------------------------------------------------------------------------------------
// MD5 (RFC 1321)
// ---------------------------------------------------------------------------------------

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (uint32_t)(t); \
    (a) = Rotl32((a), (s)) + (b);

void MD5Compress(uint32_t *st, const uint8_t *p, size_t blocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; blocks; --blocks, p += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = VNGetLE32(p + 4 * i);
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        MD5_STEP(MD5_F, a, b, c, d, X[0], 0xd76aa478, 7)
        MD5_STEP(MD5_F, d, a, b, c, X[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070db, 17)
        MD5_STEP(MD5_F, b, c, d, a, X[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, a, b, c, d, X[4], 0xf57c0faf, 7)
        MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, c, d, a, b, X[6], 0xa8304613, 17)
        MD5_STEP(MD5_F, b, c, d, a, X[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098d8, 7)
        MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, c, d, a, b, X[10], 0xffff5bb1, 17)
        MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6b901122, 7)
        MD5_STEP(MD5_F, d, a, b, c, X[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, c, d, a, b, X[14], 0xa679438e, 17)
        MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49b40821, 22)

        MD5_STEP(MD5_G, a, b, c, d, X[1], 0xf61e2562, 5)
        MD5_STEP(MD5_G, d, a, b, c, X[6], 0xc040b340, 9)
        MD5_STEP(MD5_G, c, d, a, b, X[11], 0x265e5a51, 14)
        MD5_STEP(MD5_G, b, c, d, a, X[0], 0xe9b6c7aa, 20)
        MD5_STEP(MD5_G, a, b, c, d, X[5], 0xd62f105d, 5)
        MD5_STEP(MD5_G, d, a, b, c, X[10], 0x02441453, 9)
        MD5_STEP(MD5_G, c, d, a, b, X[15], 0xd8a1e681, 14)
        MD5_STEP(MD5_G, b, c, d, a, X[4], 0xe7d3fbc8, 20)
        MD5_STEP(MD5_G, a, b, c, d, X[9], 0x21e1cde6, 5)
        MD5_STEP(MD5_G, d, a, b, c, X[14], 0xc33707d6, 9)
        MD5_STEP(MD5_G, c, d, a, b, X[3], 0xf4d50d87, 14)
        MD5_STEP(MD5_G, b, c, d, a, X[8], 0x455a14ed, 20)
        MD5_STEP(MD5_G, a, b, c, d, X[13], 0xa9e3e905, 5)
        MD5_STEP(MD5_G, d, a, b, c, X[2], 0xfcefa3f8, 9)
        MD5_STEP(MD5_G, c, d, a, b, X[7], 0x676f02d9, 14)
        MD5_STEP(MD5_G, b, c, d, a, X[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, a, b, c, d, X[5], 0xfffa3942, 4)
        MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6d9d6122, 16)
        MD5_STEP(MD5_H, b, c, d, a, X[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, a, b, c, d, X[1], 0xa4beea44, 4)
        MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, c, d, a, b, X[7], 0xf6bb4b60, 16)
        MD5_STEP(MD5_H, b, c, d, a, X[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289b7ec6, 4)
        MD5_STEP(MD5_H, d, a, b, c, X[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, c, d, a, b, X[3], 0xd4ef3085, 16)
        MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, a, b, c, d, X[9], 0xd9d4d039, 4)
        MD5_STEP(MD5_H, d, a, b, c, X[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1fa27cf8, 16)
        MD5_STEP(MD5_H, b, c, d, a, X[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, a, b, c, d, X[0], 0xf4292244, 6)
        MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, c, d, a, b, X[14], 0xab9423a7, 15)
        MD5_STEP(MD5_I, b, c, d, a, X[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655b59c3, 6)
        MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, c, d, a, b, X[10], 0xffeff47d, 15)
        MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6fa87e4f, 6)
        MD5_STEP(MD5_I, d, a, b, c, X[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, c, d, a, b, X[6], 0xa3014314, 15)
        MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, a, b, c, d, X[4], 0xf7537e82, 6)
        MD5_STEP(MD5_I, d, a, b, c, X[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2ad7d2bb, 15)
        MD5_STEP(MD5_I, b, c, d, a, X[9], 0xeb86d391, 21)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

// ---------------------------------------------------------------------------------------
// SHA-1 (FIPS 180-4)
// ---------------------------------------------------------------------------------------

#define SHA1_W(i) (W[(i) & 15] = Rotl32(W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i) & 15], 1))
#define SHA1_R0(v, w, x, y, z, i) \
    z += ((w & (x ^ y)) ^ y) + W[i] + 0x5A827999 + Rotl32(v, 5); w = Rotl32(w, 30);
#define SHA1_R1(v, w, x, y, z, i) \
    z += ((w & (x ^ y)) ^ y) + SHA1_W(i) + 0x5A827999 + Rotl32(v, 5); w = Rotl32(w, 30);
#define SHA1_R2(v, w, x, y, z, i) \
    z += (w ^ x ^ y) + SHA1_W(i) + 0x6ED9EBA1 + Rotl32(v, 5); w = Rotl32(w, 30);
#define SHA1_R3(v, w, x, y, z, i) \
    z += (((w | x) & y) | (w & x)) + SHA1_W(i) + 0x8F1BBCDC + Rotl32(v, 5); w = Rotl32(w, 30);
#define SHA1_R4(v, w, x, y, z, i) \
    z += (w ^ x ^ y) + SHA1_W(i) + 0xCA62C1D6 + Rotl32(v, 5); w = Rotl32(w, 30);

void SHA1Compress(uint32_t *st, const uint8_t *p, size_t blocks)
{
    for (; blocks; --blocks, p += 64) {
        uint32_t W[16];
        for (int i = 0; i < 16; ++i) W[i] = VNGetBE32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        SHA1_R0(a, b, c, d, e, 0) SHA1_R0(e, a, b, c, d, 1) SHA1_R0(d, e, a, b, c, 2)
        SHA1_R0(c, d, e, a, b, 3) SHA1_R0(b, c, d, e, a, 4) SHA1_R0(a, b, c, d, e, 5)
        SHA1_R0(e, a, b, c, d, 6) SHA1_R0(d, e, a, b, c, 7) SHA1_R0(c, d, e, a, b, 8)
        SHA1_R0(b, c, d, e, a, 9) SHA1_R0(a, b, c, d, e, 10) SHA1_R0(e, a, b, c, d, 11)
        SHA1_R0(d, e, a, b, c, 12) SHA1_R0(c, d, e, a, b, 13) SHA1_R0(b, c, d, e, a, 14)
        SHA1_R0(a, b, c, d, e, 15) SHA1_R1(e, a, b, c, d, 16) SHA1_R1(d, e, a, b, c, 17)
        SHA1_R1(c, d, e, a, b, 18) SHA1_R1(b, c, d, e, a, 19)
        SHA1_R2(a, b, c, d, e, 20) SHA1_R2(e, a, b, c, d, 21) SHA1_R2(d, e, a, b, c, 22)
        SHA1_R2(c, d, e, a, b, 23) SHA1_R2(b, c, d, e, a, 24) SHA1_R2(a, b, c, d, e, 25)
        SHA1_R2(e, a, b, c, d, 26) SHA1_R2(d, e, a, b, c, 27) SHA1_R2(c, d, e, a, b, 28)
        SHA1_R2(b, c, d, e, a, 29) SHA1_R2(a, b, c, d, e, 30) SHA1_R2(e, a, b, c, d, 31)
        SHA1_R2(d, e, a, b, c, 32) SHA1_R2(c, d, e, a, b, 33) SHA1_R2(b, c, d, e, a, 34)
        SHA1_R2(a, b, c, d, e, 35) SHA1_R2(e, a, b, c, d, 36) SHA1_R2(d, e, a, b, c, 37)
        SHA1_R2(c, d, e, a, b, 38) SHA1_R2(b, c, d, e, a, 39)
        SHA1_R3(a, b, c, d, e, 40) SHA1_R3(e, a, b, c, d, 41) SHA1_R3(d, e, a, b, c, 42)
        SHA1_R3(c, d, e, a, b, 43) SHA1_R3(b, c, d, e, a, 44) SHA1_R3(a, b, c, d, e, 45)
        SHA1_R3(e, a, b, c, d, 46) SHA1_R3(d, e, a, b, c, 47) SHA1_R3(c, d, e, a, b, 48)
        SHA1_R3(b, c, d, e, a, 49) SHA1_R3(a, b, c, d, e, 50) SHA1_R3(e, a, b, c, d, 51)
        SHA1_R3(d, e, a, b, c, 52) SHA1_R3(c, d, e, a, b, 53) SHA1_R3(b, c, d, e, a, 54)
        SHA1_R3(a, b, c, d, e, 55) SHA1_R3(e, a, b, c, d, 56) SHA1_R3(d, e, a, b, c, 57)
        SHA1_R3(c, d, e, a, b, 58) SHA1_R3(b, c, d, e, a, 59)
        SHA1_R4(a, b, c, d, e, 60) SHA1_R4(e, a, b, c, d, 61) SHA1_R4(d, e, a, b, c, 62)
        SHA1_R4(c, d, e, a, b, 63) SHA1_R4(b, c, d, e, a, 64) SHA1_R4(a, b, c, d, e, 65)
        SHA1_R4(e, a, b, c, d, 66) SHA1_R4(d, e, a, b, c, 67) SHA1_R4(c, d, e, a, b, 68)
        SHA1_R4(b, c, d, e, a, 69) SHA1_R4(a, b, c, d, e, 70) SHA1_R4(e, a, b, c, d, 71)
        SHA1_R4(d, e, a, b, c, 72) SHA1_R4(c, d, e, a, b, 73) SHA1_R4(b, c, d, e, a, 74)
        SHA1_R4(a, b, c, d, e, 75) SHA1_R4(e, a, b, c, d, 76) SHA1_R4(d, e, a, b, c, 77)
        SHA1_R4(c, d, e, a, b, 78) SHA1_R4(b, c, d, e, a, 79)
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

// ---------------------------------------------------------------------------------------
// SHA-256 / SHA-224 (FIPS 180-4)
// ---------------------------------------------------------------------------------------

const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define S256_S0(x) (Rotr32((x), 2) ^ Rotr32((x), 13) ^ Rotr32((x), 22))
#define S256_S1(x) (Rotr32((x), 6) ^ Rotr32((x), 11) ^ Rotr32((x), 25))
#define S256_s0(x) (Rotr32((x), 7) ^ Rotr32((x), 18) ^ ((x) >> 3))
#define S256_s1(x) (Rotr32((x), 17) ^ Rotr32((x), 19) ^ ((x) >> 10))
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

// One round; the round index j is a compile-time constant after unrolling.
#define S256_ROUND(a, b, c, d, e, f, g, h, j, w) \
    { \
        uint32_t t1 = h + S256_S1(e) + SHA_CH(e, f, g) + K256[j] + (w); \
        d += t1; \
        h = t1 + S256_S0(a) + SHA_MAJ(a, b, c); \
    }
#define S256_EXPAND(j) \
    (W[(j) & 15] += S256_s1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + S256_s0(W[((j) + 1) & 15]))

void SHA256Compress(uint32_t *st, const uint8_t *p, size_t blocks)
{
    for (; blocks; --blocks, p += 64) {
        uint32_t W[16];
        for (int i = 0; i < 16; ++i) W[i] = VNGetBE32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        S256_ROUND(a, b, c, d, e, f, g, h, 0, W[0])
        S256_ROUND(h, a, b, c, d, e, f, g, 1, W[1])
        S256_ROUND(g, h, a, b, c, d, e, f, 2, W[2])
        S256_ROUND(f, g, h, a, b, c, d, e, 3, W[3])
        S256_ROUND(e, f, g, h, a, b, c, d, 4, W[4])
        S256_ROUND(d, e, f, g, h, a, b, c, 5, W[5])
        S256_ROUND(c, d, e, f, g, h, a, b, 6, W[6])
        S256_ROUND(b, c, d, e, f, g, h, a, 7, W[7])
        S256_ROUND(a, b, c, d, e, f, g, h, 8, W[8])
        S256_ROUND(h, a, b, c, d, e, f, g, 9, W[9])
        S256_ROUND(g, h, a, b, c, d, e, f, 10, W[10])
        S256_ROUND(f, g, h, a, b, c, d, e, 11, W[11])
        S256_ROUND(e, f, g, h, a, b, c, d, 12, W[12])
        S256_ROUND(d, e, f, g, h, a, b, c, 13, W[13])
        S256_ROUND(c, d, e, f, g, h, a, b, 14, W[14])
        S256_ROUND(b, c, d, e, f, g, h, a, 15, W[15])
        for (int j = 16; j < 64; j += 16) {
            S256_ROUND(a, b, c, d, e, f, g, h, j + 0, S256_EXPAND(0))
            S256_ROUND(h, a, b, c, d, e, f, g, j + 1, S256_EXPAND(1))
            S256_ROUND(g, h, a, b, c, d, e, f, j + 2, S256_EXPAND(2))
            S256_ROUND(f, g, h, a, b, c, d, e, j + 3, S256_EXPAND(3))
            S256_ROUND(e, f, g, h, a, b, c, d, j + 4, S256_EXPAND(4))
            S256_ROUND(d, e, f, g, h, a, b, c, j + 5, S256_EXPAND(5))
            S256_ROUND(c, d, e, f, g, h, a, b, j + 6, S256_EXPAND(6))
            S256_ROUND(b, c, d, e, f, g, h, a, j + 7, S256_EXPAND(7))
            S256_ROUND(a, b, c, d, e, f, g, h, j + 8, S256_EXPAND(8))
            S256_ROUND(h, a, b, c, d, e, f, g, j + 9, S256_EXPAND(9))
            S256_ROUND(g, h, a, b, c, d, e, f, j + 10, S256_EXPAND(10))
            S256_ROUND(f, g, h, a, b, c, d, e, j + 11, S256_EXPAND(11))
            S256_ROUND(e, f, g, h, a, b, c, d, j + 12, S256_EXPAND(12))
            S256_ROUND(d, e, f, g, h, a, b, c, j + 13, S256_EXPAND(13))
            S256_ROUND(c, d, e, f, g, h, a, b, j + 14, S256_EXPAND(14))
            S256_ROUND(b, c, d, e, f, g, h, a, j + 15, S256_EXPAND(15))
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}

// ---------------------------------------------------------------------------------------
// SHA-512 / SHA-384 (FIPS 180-4)
// ---------------------------------------------------------------------------------------

const uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

#define S512_S0(x) (Rotr64((x), 28) ^ Rotr64((x), 34) ^ Rotr64((x), 39))
#define S512_S1(x) (Rotr64((x), 14) ^ Rotr64((x), 18) ^ Rotr64((x), 41))
#define S512_s0(x) (Rotr64((x), 1) ^ Rotr64((x), 8) ^ ((x) >> 7))
#define S512_s1(x) (Rotr64((x), 19) ^ Rotr64((x), 61) ^ ((x) >> 6))
#define S512_ROUND(a, b, c, d, e, f, g, h, j, w) \
    { \
        uint64_t t1 = h + S512_S1(e) + SHA_CH(e, f, g) + K512[j] + (w); \
        d += t1; \
        h = t1 + S512_S0(a) + SHA_MAJ(a, b, c); \
    }
#define S512_EXPAND(j) \
    (W[(j) & 15] += S512_s1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + S512_s0(W[((j) + 1) & 15]))

void SHA512Compress(uint64_t *st, const uint8_t *p, size_t blocks)
{
    for (; blocks; --blocks, p += 128) {
        uint64_t W[16];
        for (int i = 0; i < 16; ++i) W[i] = VNGetBE64(p + 8 * i);
        uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        S512_ROUND(a, b, c, d, e, f, g, h, 0, W[0])
        S512_ROUND(h, a, b, c, d, e, f, g, 1, W[1])
        S512_ROUND(g, h, a, b, c, d, e, f, 2, W[2])
        S512_ROUND(f, g, h, a, b, c, d, e, 3, W[3])
        S512_ROUND(e, f, g, h, a, b, c, d, 4, W[4])
        S512_ROUND(d, e, f, g, h, a, b, c, 5, W[5])
        S512_ROUND(c, d, e, f, g, h, a, b, 6, W[6])
        S512_ROUND(b, c, d, e, f, g, h, a, 7, W[7])
        S512_ROUND(a, b, c, d, e, f, g, h, 8, W[8])
        S512_ROUND(h, a, b, c, d, e, f, g, 9, W[9])
        S512_ROUND(g, h, a, b, c, d, e, f, 10, W[10])
        S512_ROUND(f, g, h, a, b, c, d, e, 11, W[11])
        S512_ROUND(e, f, g, h, a, b, c, d, 12, W[12])
        S512_ROUND(d, e, f, g, h, a, b, c, 13, W[13])
        S512_ROUND(c, d, e, f, g, h, a, b, 14, W[14])
        S512_ROUND(b, c, d, e, f, g, h, a, 15, W[15])
        for (int j = 16; j < 80; j += 16) {
            S512_ROUND(a, b, c, d, e, f, g, h, j + 0, S512_EXPAND(0))
            S512_ROUND(h, a, b, c, d, e, f, g, j + 1, S512_EXPAND(1))
            S512_ROUND(g, h, a, b, c, d, e, f, j + 2, S512_EXPAND(2))
            S512_ROUND(f, g, h, a, b, c, d, e, j + 3, S512_EXPAND(3))
            S512_ROUND(e, f, g, h, a, b, c, d, j + 4, S512_EXPAND(4))
            S512_ROUND(d, e, f, g, h, a, b, c, j + 5, S512_EXPAND(5))
            S512_ROUND(c, d, e, f, g, h, a, b, j + 6, S512_EXPAND(6))
            S512_ROUND(b, c, d, e, f, g, h, a, j + 7, S512_EXPAND(7))
            S512_ROUND(a, b, c, d, e, f, g, h, j + 8, S512_EXPAND(8))
            S512_ROUND(h, a, b, c, d, e, f, g, j + 9, S512_EXPAND(9))
            S512_ROUND(g, h, a, b, c, d, e, f, j + 10, S512_EXPAND(10))
            S512_ROUND(f, g, h, a, b, c, d, e, j + 11, S512_EXPAND(11))
            S512_ROUND(e, f, g, h, a, b, c, d, j + 12, S512_EXPAND(12))
            S512_ROUND(d, e, f, g, h, a, b, c, j + 13, S512_EXPAND(13))
            S512_ROUND(c, d, e, f, g, h, a, b, j + 14, S512_EXPAND(14))
            S512_ROUND(b, c, d, e, f, g, h, a, j + 15, S512_EXPAND(15))
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}

// ---------------------------------------------------------------------------------------
// CRC tables: CRC-32 (reflected 0xEDB88320) sliced by 16, CRC-16/ARC (reflected 0xA001).
// ---------------------------------------------------------------------------------------

struct CrcTables {
    uint32_t T32[16][256];
    uint16_t T16[256];
    constexpr CrcTables() : T32(), T16()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            uint32_t c16 = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
                c16 = (c16 & 1) ? (c16 >> 1) ^ 0xA001u : (c16 >> 1);
            }
            T32[0][i] = c;
            T16[i] = (uint16_t)c16;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 16; ++s) T32[s][i] = (T32[s - 1][i] >> 8) ^ T32[0][T32[s - 1][i] & 0xFF];
    }
};
constexpr CrcTables kCrc{};

// Table T[k] advances a byte through k further zero bytes, so 16 input bytes are folded
// into the register with 16 independent look-ups.
uint32_t Crc32Run(uint32_t crc, const uint8_t *p, size_t len)
{
    const auto &T = kCrc.T32;
    while (len >= 16) {
        uint32_t w0 = VNGetLE32(p) ^ crc;
        uint32_t w1 = VNGetLE32(p + 4);
        uint32_t w2 = VNGetLE32(p + 8);
        uint32_t w3 = VNGetLE32(p + 12);
        crc = T[15][w0 & 0xFF] ^ T[14][(w0 >> 8) & 0xFF] ^ T[13][(w0 >> 16) & 0xFF] ^ T[12][w0 >> 24] ^
              T[11][w1 & 0xFF] ^ T[10][(w1 >> 8) & 0xFF] ^ T[9][(w1 >> 16) & 0xFF] ^ T[8][w1 >> 24] ^
              T[7][w2 & 0xFF] ^ T[6][(w2 >> 8) & 0xFF] ^ T[5][(w2 >> 16) & 0xFF] ^ T[4][w2 >> 24] ^
              T[3][w3 & 0xFF] ^ T[2][(w3 >> 8) & 0xFF] ^ T[1][(w3 >> 16) & 0xFF] ^ T[0][w3 >> 24];
        p += 16;
        len -= 16;
    }
    while (len--) crc = (crc >> 8) ^ T[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// ---------------------------------------------------------------------------------------
// AES tables (FIPS-197), T-table form, big-endian column words.
// ---------------------------------------------------------------------------------------

constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) r ^= a;
        uint8_t hi = a & 0x80;
        a = (uint8_t)(a << 1);
        if (hi) a ^= 0x1B;
        b >>= 1;
    }
    return r;
}
constexpr uint8_t Rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

struct AesTables {
    uint8_t S[256];
    uint8_t IS[256];
    uint32_t Te[4][256];
    uint32_t Td[4][256];
    constexpr AesTables() : S(), IS(), Te(), Td()
    {
        // Multiplicative inverses by walking the powers of the generator 3.
        uint8_t inv[256] = {};
        uint8_t pw[256] = {};
        uint8_t lg[256] = {};
        uint8_t x = 1;
        for (int i = 0; i < 255; ++i) {
            pw[i] = x;
            lg[x] = (uint8_t)i;
            x = GfMul(x, 3);
        }
        for (int i = 1; i < 256; ++i) inv[i] = pw[(255 - lg[i]) % 255];
        for (int i = 0; i < 256; ++i) {
            uint8_t b = inv[i];
            uint8_t s = (uint8_t)(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
            S[i] = s;
            IS[s] = (uint8_t)i;
        }
        for (int i = 0; i < 256; ++i) {
            uint8_t s = S[i];
            uint32_t e = ((uint32_t)GfMul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) |
                         (uint32_t)GfMul(s, 3);
            uint8_t si = IS[i];
            uint32_t d = ((uint32_t)GfMul(si, 14) << 24) | ((uint32_t)GfMul(si, 9) << 16) |
                         ((uint32_t)GfMul(si, 13) << 8) | (uint32_t)GfMul(si, 11);
            for (int k = 0; k < 4; ++k) {
                Te[k][i] = k ? ((e >> (8 * k)) | (e << (32 - 8 * k))) : e;
                Td[k][i] = k ? ((d >> (8 * k)) | (d << (32 - 8 * k))) : d;
            }
        }
    }
};
constexpr AesTables kAes{};

void AesEncryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    const auto &T = kAes.Te;
    const uint8_t *S = kAes.S;
    uint32_t s0 = VNGetBE32(in) ^ rk[0];
    uint32_t s1 = VNGetBE32(in + 4) ^ rk[1];
    uint32_t s2 = VNGetBE32(in + 8) ^ rk[2];
    uint32_t s3 = VNGetBE32(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
        t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
        t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
        t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    t0 = ((uint32_t)S[s0 >> 24] << 24) ^ ((uint32_t)S[(s1 >> 16) & 0xFF] << 16) ^
         ((uint32_t)S[(s2 >> 8) & 0xFF] << 8) ^ (uint32_t)S[s3 & 0xFF] ^ rk[0];
    t1 = ((uint32_t)S[s1 >> 24] << 24) ^ ((uint32_t)S[(s2 >> 16) & 0xFF] << 16) ^
         ((uint32_t)S[(s3 >> 8) & 0xFF] << 8) ^ (uint32_t)S[s0 & 0xFF] ^ rk[1];
    t2 = ((uint32_t)S[s2 >> 24] << 24) ^ ((uint32_t)S[(s3 >> 16) & 0xFF] << 16) ^
         ((uint32_t)S[(s0 >> 8) & 0xFF] << 8) ^ (uint32_t)S[s1 & 0xFF] ^ rk[2];
    t3 = ((uint32_t)S[s3 >> 24] << 24) ^ ((uint32_t)S[(s0 >> 16) & 0xFF] << 16) ^
         ((uint32_t)S[(s1 >> 8) & 0xFF] << 8) ^ (uint32_t)S[s2 & 0xFF] ^ rk[3];
    VNPutBE32(out, t0);
    VNPutBE32(out + 4, t1);
    VNPutBE32(out + 8, t2);
    VNPutBE32(out + 12, t3);
}

void AesDecryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    const auto &T = kAes.Td;
    const uint8_t *IS = kAes.IS;
    uint32_t s0 = VNGetBE32(in) ^ rk[0];
    uint32_t s1 = VNGetBE32(in + 4) ^ rk[1];
    uint32_t s2 = VNGetBE32(in + 8) ^ rk[2];
    uint32_t s3 = VNGetBE32(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[0];
        t1 = T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[1];
        t2 = T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[2];
        t3 = T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    t0 = ((uint32_t)IS[s0 >> 24] << 24) ^ ((uint32_t)IS[(s3 >> 16) & 0xFF] << 16) ^
         ((uint32_t)IS[(s2 >> 8) & 0xFF] << 8) ^ (uint32_t)IS[s1 & 0xFF] ^ rk[0];
    t1 = ((uint32_t)IS[s1 >> 24] << 24) ^ ((uint32_t)IS[(s0 >> 16) & 0xFF] << 16) ^
         ((uint32_t)IS[(s3 >> 8) & 0xFF] << 8) ^ (uint32_t)IS[s2 & 0xFF] ^ rk[1];
    t2 = ((uint32_t)IS[s2 >> 24] << 24) ^ ((uint32_t)IS[(s1 >> 16) & 0xFF] << 16) ^
         ((uint32_t)IS[(s0 >> 8) & 0xFF] << 8) ^ (uint32_t)IS[s3 & 0xFF] ^ rk[2];
    t3 = ((uint32_t)IS[s3 >> 24] << 24) ^ ((uint32_t)IS[(s2 >> 16) & 0xFF] << 16) ^
         ((uint32_t)IS[(s1 >> 8) & 0xFF] << 8) ^ (uint32_t)IS[s0 & 0xFF] ^ rk[3];
    VNPutBE32(out, t0);
    VNPutBE32(out + 4, t1);
    VNPutBE32(out + 8, t2);
    VNPutBE32(out + 12, t3);
}

uint32_t AesSubWord(uint32_t w)
{
    const uint8_t *S = kAes.S;
    return ((uint32_t)S[w >> 24] << 24) | ((uint32_t)S[(w >> 16) & 0xFF] << 16) |
           ((uint32_t)S[(w >> 8) & 0xFF] << 8) | (uint32_t)S[w & 0xFF];
}

// ---------------------------------------------------------------------------------------
// DES tables (FIPS 46-3). Bit positions are numbered 1..n from the most significant bit.
// ---------------------------------------------------------------------------------------

constexpr uint8_t kDesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kDesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kDesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                 10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                 63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kDesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                 41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kDesShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kDesS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

struct DesTables {
    uint32_t SP[8][64];      // S-box i for a 6-bit input, its output already through P
    uint64_t IP[8][256];     // initial permutation by input byte
    uint64_t FP[8][256];     // final permutation by input byte
    constexpr DesTables() : SP(), IP(), FP()
    {
        for (int i = 0; i < 8; ++i) {
            for (int x = 0; x < 64; ++x) {
                int row = ((x >> 4) & 2) | (x & 1);
                int col = (x >> 1) & 15;
                uint32_t pre = (uint32_t)kDesS[i][row * 16 + col] << (28 - 4 * i);
                uint32_t out = 0;
                for (int j = 0; j < 32; ++j)
                    if ((pre >> (32 - kDesP[j])) & 1) out |= 1u << (31 - j);
                SP[i][x] = out;
            }
        }
        uint8_t fp[64] = {};
        for (int j = 0; j < 64; ++j) fp[kDesIP[j] - 1] = (uint8_t)(j + 1);
        for (int pos = 0; pos < 8; ++pos) {
            for (int v = 0; v < 256; ++v) {
                uint64_t in = (uint64_t)v << (56 - 8 * pos);
                uint64_t oi = 0, of = 0;
                for (int j = 0; j < 64; ++j) {
                    if ((in >> (64 - kDesIP[j])) & 1) oi |= 1ULL << (63 - j);
                    if ((in >> (64 - fp[j])) & 1) of |= 1ULL << (63 - j);
                }
                IP[pos][v] = oi;
                FP[pos][v] = of;
            }
        }
    }
};
constexpr DesTables kDes{};

inline uint64_t DesPermute(const uint64_t (*T)[256], uint64_t x)
{
    return T[0][x >> 56] | T[1][(x >> 48) & 0xFF] | T[2][(x >> 40) & 0xFF] | T[3][(x >> 32) & 0xFF] |
           T[4][(x >> 24) & 0xFF] | T[5][(x >> 16) & 0xFF] | T[6][(x >> 8) & 0xFF] | T[7][x & 0xFF];
}

// One full DES pass under a 16-round schedule (ordered for its direction).
uint64_t DesRun(const uint8_t (*sched)[6], uint64_t block)
{
    uint64_t x = DesPermute(kDes.IP, block);
    uint32_t L = (uint32_t)(x >> 32), R = (uint32_t)x;
    for (int r = 0; r < 16; ++r) {
        const uint8_t *k = sched[r];
        uint64_t k48 = ((uint64_t)k[0] << 40) | ((uint64_t)k[1] << 32) | ((uint64_t)k[2] << 24) |
                       ((uint64_t)k[3] << 16) | ((uint64_t)k[4] << 8) | (uint64_t)k[5];
        uint32_t f = 0;
        for (int i = 0; i < 8; ++i) {
            uint32_t chunk = (Rotl32(R, (4 * i + 31) & 31) >> 26) & 0x3F;
            f |= kDes.SP[i][chunk ^ ((k48 >> (42 - 6 * i)) & 0x3F)];
        }
        uint32_t t = L ^ f;
        L = R;
        R = t;
    }
    return DesPermute(kDes.FP, ((uint64_t)R << 32) | L);
}

// The 16 round keys of one 8-byte key; reversed for deciphering.
void DesKeySchedule(const uint8_t *key, bool encipher, uint8_t (*sched)[6])
{
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
    uint32_t C = 0, D = 0;
    for (int j = 0; j < 28; ++j) {
        C = (C << 1) | (uint32_t)((k >> (64 - kDesPC1[j])) & 1);
        D = (D << 1) | (uint32_t)((k >> (64 - kDesPC1[j + 28])) & 1);
    }
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kDesShifts[r]; ++s) {
            C = ((C << 1) | (C >> 27)) & 0x0FFFFFFF;
            D = ((D << 1) | (D >> 27)) & 0x0FFFFFFF;
        }
        uint64_t cd = ((uint64_t)C << 28) | D;  // 56 bits
        uint64_t sub = 0;
        for (int j = 0; j < 48; ++j) sub = (sub << 1) | ((cd >> (56 - kDesPC2[j])) & 1);
        uint8_t *dst = sched[encipher ? r : 15 - r];
        for (int b = 0; b < 6; ++b) dst[b] = (uint8_t)(sub >> (40 - 8 * b));
    }
    SecureZero(&k, sizeof(k));
}

// ---------------------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------------------

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct B64Decode {
    uint8_t V[256];
    constexpr B64Decode() : V()
    {
        for (int i = 0; i < 64; ++i) V[(uint8_t)kB64Alphabet[i]] = (uint8_t)i;
    }
};
constexpr B64Decode kB64{};

}  // namespace

// =======================================================================================
// MD5
// =======================================================================================

int CVarnoMD5_Init(CVarnoMD5_CTX *ctx)
{
    if (!ctx) return 0;
    ctx->Count = 0;
    ctx->State[0] = 0x67452301;
    ctx->State[1] = 0xefcdab89;
    ctx->State[2] = 0x98badcfe;
    ctx->State[3] = 0x10325476;
    memset(ctx->Buffer, 0, sizeof(ctx->Buffer));
    return 1;
}

int CVarnoMD5_Update(CVarnoMD5_CTX *ctx, const uint8_t *data, uint32_t len)
{
    if (!ctx || !data) return 0;
    if (len) UpdateBlocks64<CVarnoMD5_CTX, MD5Compress>(ctx, data, len);
    return 1;
}

int CVarnoMD5_Final(CVarnoMD5_CTX *ctx, uint8_t *output)
{
    if (!ctx || !output) return 0;
    FinishBlocks64<CVarnoMD5_CTX, MD5Compress>(ctx, false);
    for (int i = 0; i < 4; ++i) VNPutLE32(output + 4 * i, ctx->State[i]);
    SecureZero(ctx, sizeof(*ctx));
    return 1;
}

// =======================================================================================
// SHA-1
// =======================================================================================

int CVarnoSHA1_Init(CVarnoSHA1_CTX *ctx)
{
    if (!ctx) return 0;
    ctx->Count = 0;
    ctx->State[0] = 0x67452301;
    ctx->State[1] = 0xEFCDAB89;
    ctx->State[2] = 0x98BADCFE;
    ctx->State[3] = 0x10325476;
    ctx->State[4] = 0xC3D2E1F0;
    memset(ctx->Buffer, 0, sizeof(ctx->Buffer));
    return 1;
}

int CVarnoSHA1_Update(CVarnoSHA1_CTX *ctx, const uint8_t *data, uint32_t len)
{
    if (!ctx || !data || !len) return 0;
    UpdateBlocks64<CVarnoSHA1_CTX, SHA1Compress>(ctx, data, len);
    return 1;
}

int CVarnoSHA1_Final(CVarnoSHA1_CTX *ctx, uint8_t *output)
{
    if (!ctx || !output) return 0;
    FinishBlocks64<CVarnoSHA1_CTX, SHA1Compress>(ctx, true);
    for (int i = 0; i < 5; ++i) VNPutBE32(output + 4 * i, ctx->State[i]);
    return 1;
}

// =======================================================================================
// SHA-256 / SHA-224
// =======================================================================================

int CVarnoSHA256_Init(CVarnoSHA256_CTX *ctx, int is224)
{
    static const uint32_t iv256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static const uint32_t iv224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                      0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    if (!ctx) return 0;
    ctx->Count = 0;
    memcpy(ctx->State, is224 ? iv224 : iv256, sizeof(ctx->State));
    memset(ctx->Buffer, 0, sizeof(ctx->Buffer));
    ctx->Is224 = is224 ? 1 : 0;
    return 1;
}

int CVarnoSHA256_Update(CVarnoSHA256_CTX *ctx, const uint8_t *data, uint32_t len)
{
    if (!ctx || !data || !len) return 0;
    UpdateBlocks64<CVarnoSHA256_CTX, SHA256Compress>(ctx, data, len);
    return 1;
}

int CVarnoSHA256_Final(CVarnoSHA256_CTX *ctx, uint8_t *output)
{
    if (!ctx || !output) return 0;
    FinishBlocks64<CVarnoSHA256_CTX, SHA256Compress>(ctx, true);
    int words = ctx->Is224 ? 7 : 8;
    for (int i = 0; i < words; ++i) VNPutBE32(output + 4 * i, ctx->State[i]);
    return 1;
}

int CVarnoSHA256_Calc(CVarnoSHA256_CTX *ctx, int is224, const uint8_t *data, uint32_t len,
                      uint8_t *output)
{
    if (!CVarnoSHA256_Init(ctx, is224)) return 0;
    if (!CVarnoSHA256_Update(ctx, data, len)) return 0;
    return CVarnoSHA256_Final(ctx, output);
}

// =======================================================================================
// SHA-512 / SHA-384
// =======================================================================================

int CVarnoSHA512_Init(CVarnoSHA512_CTX *ctx, int is384)
{
    static const uint64_t iv512[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                      0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                      0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    static const uint64_t iv384[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                      0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                      0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
    if (!ctx) return 0;
    ctx->Count[0] = ctx->Count[1] = 0;
    memcpy(ctx->State, is384 ? iv384 : iv512, sizeof(ctx->State));
    memset(ctx->Buffer, 0, sizeof(ctx->Buffer));
    ctx->Is384 = is384 ? 1 : 0;
    return 1;
}

int CVarnoSHA512_Update(CVarnoSHA512_CTX *ctx, const uint8_t *data, uint32_t len)
{
    if (!ctx || !data || !len) return 0;
    size_t used = (size_t)(ctx->Count[0] & 127);
    ctx->Count[0] += len;
    if (ctx->Count[0] < len) ctx->Count[1]++;
    if (used) {
        size_t fill = 128 - used;
        if (len < fill) {
            memcpy(ctx->Buffer + used, data, len);
            return 1;
        }
        memcpy(ctx->Buffer + used, data, fill);
        SHA512Compress(ctx->State, ctx->Buffer, 1);
        data += fill;
        len -= (uint32_t)fill;
    }
    size_t blocks = len / 128;
    if (blocks) {
        SHA512Compress(ctx->State, data, blocks);
        data += blocks * 128;
        len -= (uint32_t)(blocks * 128);
    }
    if (len) memcpy(ctx->Buffer, data, len);
    return 1;
}

int CVarnoSHA512_Final(CVarnoSHA512_CTX *ctx, uint8_t *output)
{
    if (!ctx || !output) return 0;
    size_t used = (size_t)(ctx->Count[0] & 127);
    uint64_t bitsLo = ctx->Count[0] << 3;
    uint64_t bitsHi = (ctx->Count[1] << 3) | (ctx->Count[0] >> 61);
    ctx->Buffer[used++] = 0x80;
    if (used > 112) {
        memset(ctx->Buffer + used, 0, 128 - used);
        SHA512Compress(ctx->State, ctx->Buffer, 1);
        used = 0;
    }
    memset(ctx->Buffer + used, 0, 112 - used);
    VNPutBE64(ctx->Buffer + 112, bitsHi);
    VNPutBE64(ctx->Buffer + 120, bitsLo);
    SHA512Compress(ctx->State, ctx->Buffer, 1);
    int words = ctx->Is384 ? 6 : 8;
    for (int i = 0; i < words; ++i) VNPutBE64(output + 8 * i, ctx->State[i]);
    return 1;
}

int CVarnoSHA512_Calc(CVarnoSHA512_CTX *ctx, int is384, const uint8_t *data, uint32_t len,
                      uint8_t *output)
{
    if (!CVarnoSHA512_Init(ctx, is384)) return 0;
    if (!CVarnoSHA512_Update(ctx, data, len)) return 0;
    return CVarnoSHA512_Final(ctx, output);
}

// =======================================================================================
// CRC-32 and CRC-16/ARC
// =======================================================================================

uint32_t CVarnoCrypto_ToBigEndian(uint32_t value, int size)
{
    if (size == 4) return __builtin_bswap32(value);
    if (size == 2) return (uint32_t)__builtin_bswap16((uint16_t)value);
    return value;
}

int CVarnoCRC32_Init(CVarnoCRC32_CTX *ctx)
{
    if (!ctx) return 0;
    ctx->Crc = 0xFFFFFFFFu;
    return 1;
}

int CVarnoCRC32_Update(CVarnoCRC32_CTX *ctx, const uint8_t *data, uint32_t len)
{
    if (!ctx || !data || !len) return 0;
    ctx->Crc = Crc32Run(ctx->Crc, data, len);
    return 1;
}

int CVarnoCRC32_Final(CVarnoCRC32_CTX *ctx, uint8_t *output)
{
    if (!ctx || !output) return 0;
    VNPutBE32(output, ~ctx->Crc);
    return 1;
}

uint32_t CVarnoCRC32_Calc(const uint8_t *data, uint32_t len)
{
    CVarnoCRC32_CTX ctx;
    uint8_t out[4] = {0, 0, 0, 0};
    CVarnoCRC32_Init(&ctx);
    if (!CVarnoCRC32_Update(&ctx, data, len)) return 0;
    CVarnoCRC32_Final(&ctx, out);
    return VNGetLE32(out);
}

int CVarnoCRC16_Init(CVarnoCRC16_CTX *ctx)
{
    if (!ctx) return 0;
    ctx->Crc = 0;
    return 1;
}

int CVarnoCRC16_Update(CVarnoCRC16_CTX *ctx, const uint8_t *data, uint32_t len)
{
    if (!ctx || !data || !len) return 0;
    uint16_t crc = ctx->Crc;
    for (uint32_t i = 0; i < len; ++i) crc = (uint16_t)((crc >> 8) ^ kCrc.T16[(crc ^ data[i]) & 0xFF]);
    ctx->Crc = crc;
    return 1;
}

int CVarnoCRC16_Final(CVarnoCRC16_CTX *ctx, uint8_t *output)
{
    if (!ctx || !output) return 0;
    output[0] = (uint8_t)(ctx->Crc >> 8);
    output[1] = (uint8_t)ctx->Crc;
    return 1;
}

uint16_t CVarnoCRC16_Calc(const uint8_t *data, uint32_t len)
{
    CVarnoCRC16_CTX ctx;
    uint8_t out[2] = {0, 0};
    CVarnoCRC16_Init(&ctx);
    if (!CVarnoCRC16_Update(&ctx, data, len)) return 0;
    CVarnoCRC16_Final(&ctx, out);
    return VNGetLE16(out);
}

// =======================================================================================
// Base64
// =======================================================================================

uint32_t CVarnoBase64_Encode(const uint8_t *src, uint32_t len, uint8_t *dst)
{
    uint64_t size64 = 4 * (((uint64_t)len + 2) / 3);
    if (size64 > 0xFFFFFFFFu) return 0;  // not representable as a 32-bit size
    uint32_t size = (uint32_t)size64;
    if (!src || !dst || !size) return size;
    uint32_t i = 0;
    uint8_t *o = dst;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = ((uint32_t)src[i] << 16) | ((uint32_t)src[i + 1] << 8) | src[i + 2];
        *o++ = (uint8_t)kB64Alphabet[v >> 18];
        *o++ = (uint8_t)kB64Alphabet[(v >> 12) & 63];
        *o++ = (uint8_t)kB64Alphabet[(v >> 6) & 63];
        *o++ = (uint8_t)kB64Alphabet[v & 63];
    }
    uint32_t rest = len - i;
    if (rest) {
        uint32_t v = (uint32_t)src[i] << 16;
        if (rest == 2) v |= (uint32_t)src[i + 1] << 8;
        *o++ = (uint8_t)kB64Alphabet[v >> 18];
        *o++ = (uint8_t)kB64Alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? (uint8_t)kB64Alphabet[(v >> 6) & 63] : (uint8_t)'=';
        *o++ = (uint8_t)'=';
    }
    return size;
}

uint32_t CVarnoBase64_Decode(const uint8_t *src, uint32_t len, uint8_t *dst)
{
    if (!src || !len || (len & 3)) return 0;
    uint32_t size = len / 4 * 3;
    if (src[len - 1] == '=') size--;
    if (src[len - 2] == '=') size--;
    if (!dst || !size) return size;
    uint32_t written = 0;
    for (uint32_t i = 0; i < len && written < size; i += 4) {
        uint32_t v = ((uint32_t)kB64.V[src[i]] << 18) | ((uint32_t)kB64.V[src[i + 1]] << 12) |
                     ((uint32_t)kB64.V[src[i + 2]] << 6) | (uint32_t)kB64.V[src[i + 3]];
        for (int k = 0; k < 3 && written < size; ++k) dst[written++] = (uint8_t)(v >> (16 - 8 * k));
    }
    return size;
}

// =======================================================================================
// AES
// =======================================================================================

int aes_Init(CVarnoAES_CTX *ctx, const uint8_t *key, uint8_t LenKey, uint8_t IsCipher)
{
    if (!ctx || !key || !LenKey) return TCR_INVALID_PARAM;
    SecureZero(ctx, sizeof(*ctx));
    if (LenKey != 16 && LenKey != 24 && LenKey != 32) return TCR_AES_KEYLEN;

    const int nk = LenKey / 4;
    const int rounds = nk + 6;
    const int total = 4 * (rounds + 1);
    uint32_t *w = ctx->RoundKey;
    for (int i = 0; i < nk; ++i) w[i] = VNGetBE32(key + 4 * i);
    uint32_t rcon = 0x01;
    for (int i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = AesSubWord(Rotl32(t, 8)) ^ (rcon << 24);
            rcon = GfMul((uint8_t)rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            t = AesSubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    if (!IsCipher) {
        // Equivalent inverse cipher: round keys in reverse order, InvMixColumns applied to
        // every round key but the first and the last.
        for (int i = 0, j = total - 4; i < j; i += 4, j -= 4)
            for (int k = 0; k < 4; ++k) {
                uint32_t t = w[i + k];
                w[i + k] = w[j + k];
                w[j + k] = t;
            }
        const uint8_t *S = kAes.S;
        for (int i = 4; i < total - 4; ++i) {
            uint32_t v = w[i];
            w[i] = kAes.Td[0][S[v >> 24]] ^ kAes.Td[1][S[(v >> 16) & 0xFF]] ^ kAes.Td[2][S[(v >> 8) & 0xFF]] ^
                   kAes.Td[3][S[v & 0xFF]];
        }
    }
    ctx->LenKey = LenKey;
    ctx->IsCipher = IsCipher;
    ctx->LastRoundKey = (uint8_t)(4 * rounds);
    ctx->IsInit = 1;
    return TCR_OK;
}

int aes_Block(CVarnoAES_CTX *ctx, const uint8_t *input, uint8_t *output)
{
    if (!ctx || !input || !output || ctx->IsInit != 1) return TCR_INVALID_PARAM;
    const int rounds = ctx->LastRoundKey / 4;
    if (ctx->IsCipher)
        AesEncryptBlock(ctx->RoundKey, rounds, input, output);
    else
        AesDecryptBlock(ctx->RoundKey, rounds, input, output);
    return TCR_OK;
}

int aes_CryptBuffer(CVarnoAES_CTX *ctx, const uint8_t *input, uint32_t len, uint8_t *output,
                    const uint8_t *IVin, uint8_t *IVout)
{
    if (!ctx || !input || !output || ctx->IsInit != 1) return TCR_INVALID_PARAM;
    if (len % 16) return TCR_LEN_NOT_MULTIPLE;
    uint8_t chain[16];
    uint8_t tmp[16];
    if (IVin)
        memcpy(chain, IVin, 16);
    else
        memset(chain, 0, 16);
    const int rounds = ctx->LastRoundKey / 4;
    for (uint32_t off = 0; off < len; off += 16) {
        if (ctx->IsCipher) {
            for (int k = 0; k < 16; ++k) tmp[k] = (uint8_t)(input[off + k] ^ chain[k]);
            AesEncryptBlock(ctx->RoundKey, rounds, tmp, output + off);
            memcpy(chain, output + off, 16);
        } else {
            uint8_t saved[16];
            memcpy(saved, input + off, 16);  // input and output may be the same area
            AesDecryptBlock(ctx->RoundKey, rounds, saved, tmp);
            for (int k = 0; k < 16; ++k) output[off + k] = (uint8_t)(tmp[k] ^ chain[k]);
            memcpy(chain, saved, 16);
        }
        if (IVout) memcpy(IVout, chain, 16);
    }
    SecureZero(tmp, sizeof(tmp));
    return TCR_OK;
}

int aes_Clear(CVarnoAES_CTX *ctx)
{
    if (!ctx) return TCR_INVALID_PARAM;
    SecureZero(ctx, sizeof(*ctx));
    return TCR_OK;
}

uint32_t XorWithKey(const uint8_t *key, uint32_t lenKey, const uint8_t *input, uint32_t count,
                    uint8_t *output)
{
    if (!key || !lenKey || !input || !count || !output) return 0;
    for (uint32_t i = 0, k = 0; i < count; ++i) {
        output[i] = (uint8_t)(input[i] ^ key[k]);
        if (++k == lenKey) k = 0;
    }
    return count;
}

// =======================================================================================
// DES and triple DES
// =======================================================================================

int des_Init(CVarnoDES_CTX *ctx, const uint8_t *key, uint8_t LenKey, uint8_t IsCipher)
{
    if (!ctx || !key) return TCR_INVALID_PARAM;
    if (LenKey != 8 && LenKey != 16 && LenKey != 24) {
        ctx->IsInit = 0;
        return TCR_DES_KEY;
    }
    SecureZero(ctx, sizeof(*ctx));
    const bool enc = IsCipher != 0;
    if (LenKey == 8) {
        DesKeySchedule(key, enc, ctx->Schedule[0]);
        ctx->CountSchedule = 1;
    } else {
        const uint8_t *k1 = key, *k2 = key + 8, *k3 = LenKey == 24 ? key + 16 : key;
        if (enc) {  // E(K1), D(K2), E(K3)
            DesKeySchedule(k1, true, ctx->Schedule[0]);
            DesKeySchedule(k2, false, ctx->Schedule[1]);
            DesKeySchedule(k3, true, ctx->Schedule[2]);
        } else {    // D(K3), E(K2), D(K1)
            DesKeySchedule(k3, false, ctx->Schedule[0]);
            DesKeySchedule(k2, true, ctx->Schedule[1]);
            DesKeySchedule(k1, false, ctx->Schedule[2]);
        }
        ctx->CountSchedule = 3;
    }
    ctx->IsInit = 1;
    return TCR_OK;
}

int des_Block(CVarnoDES_CTX *ctx, const uint8_t *input, uint8_t *output)
{
    if (!ctx) return TCR_INVALID_PARAM;
    if (ctx->IsInit != 1) return TCR_DES_KEY;
    if (!input || !output) return TCR_INVALID_PARAM;
    uint64_t b = ((uint64_t)VNGetBE32(input) << 32) | VNGetBE32(input + 4);
    int n = ctx->CountSchedule == 3 ? 3 : 1;
    for (int i = 0; i < n; ++i) b = DesRun(ctx->Schedule[i], b);
    VNPutBE64(output, b);
    return TCR_OK;
}

// =======================================================================================
// Names, classification and the hash context
// =======================================================================================

const char *CVarnoCrypto_NameType(int CryptoType)
{
    switch (CryptoType) {
    case TCT_Hash: return "TCT_Hash";
    case TCT_Encode: return "TCT_Encode";
    case TCT_Crypto: return "TCT_Crypto";
    default: return "UNKNOW";
    }
}

const char *CVarnoCrypto_NameAlgoritm(int CryptoAlgoritm)
{
    switch (CryptoAlgoritm) {
    case TCA_None: return "TCA_None";
    case TCA_MD5: return "TCA_MD5";
    case TCA_CRC16: return "TCA_CRC16";
    case TCA_CRC32: return "TCA_CRC32";
    case TCA_SHA: return "TCA_SHA";
    case TCA_Base64: return "TCA_Base64";
    case TCA_AES: return "TCA_AES";
    case TCA_DES: return "TCA_DES";
    case TCA_RSA: return "TCA_RSA";
    default: return "UNKNOW";
    }
}

const char *CVarnoCrypto_NameMode(int CipherMode)
{
    switch (CipherMode) {
    case TCM_ECB: return "TCM_ECB";
    case TCM_CBC: return "TCM_CBC";
    case TCM_MAC: return "TCM_MAC";
    default: return "UNKNOW";
    }
}

const char *CVarnoCrypto_NamePadding(int Padding)
{
    switch (Padding) {
    case TCP_None: return "TCP_None";
    case TCP_ZeroPadding: return "TCP_ZeroPadding";
    default: return "UNKNOW";
    }
}

int CVarnoCrypto_GetCryptoType(int CryptoAlgoritm)
{
    switch (CryptoAlgoritm) {
    case TCA_MD5:
    case TCA_CRC16:
    case TCA_CRC32:
    case TCA_SHA: return TCT_Hash;
    case TCA_Base64: return TCT_Encode;
    case TCA_AES:
    case TCA_DES:
    case TCA_RSA: return TCT_Crypto;
    default:
        CVNLOG(VNLVL_ERROR, "CVarnoCrypto_GetCryptoType", "SetCryptoAlgoritm=[%d] e Invalido\n", CryptoAlgoritm);
        return 0;
    }
}

static bool IsShaVariant(int v) { return v == 20 || v == 28 || v == 32 || v == 48 || v == 64; }

uint8_t CVarnoCrypto_GetCryptoSizeDigest(int CryptoAlgoritm, int CryptoAlgoritmSHA)
{
    static const char *const fn = "CVarnoCrypto_GetCryptoSizeDigest";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CryptoAlgoritm=[0x%02X] CryptoAlgoritmSHA=[0x%02X]>\n", fn,
           CryptoAlgoritm, CryptoAlgoritmSHA);
    uint8_t result = 0;
    switch (CryptoAlgoritm) {
    case TCA_MD5: result = VARNO_MD5_DIGEST_SIZE; break;
    case TCA_CRC16: result = VARNO_CRC16_DIGEST_SIZE; break;
    case TCA_CRC32: result = VARNO_CRC32_DIGEST_SIZE; break;
    case TCA_SHA:
        if (IsShaVariant(CryptoAlgoritmSHA))
            result = (uint8_t)CryptoAlgoritmSHA;
        else
            CVNLOG(VNLVL_ERROR, fn, "Algoritimo SHA não implementado, CryptoAlgoritmSHA=[0x%02X]\n",
                   CryptoAlgoritmSHA);
        break;
    default:
        CVNLOG(VNLVL_ERROR, fn, "Algoritimo SHA não implementado, CryptoAlgoritm=[0x%02X]\n", CryptoAlgoritm);
        break;
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

namespace {

enum HashStep { StepInit, StepUpdate, StepFinal };

// Runs one primitive of the configured hash. Returns the context-API result number.
int HashDispatch(CVarnoCrypto *ctx, HashStep step, const uint8_t *data, uint32_t len, uint8_t *out,
                 const char *fn)
{
    static const int failCode[3] = {TCR_HASH_INIT, TCR_HASH_UPDATE, TCR_HASH_FINAL};
    static const char *const stepName[3] = {"Init", "Update", "Final"};
    const char *prim = nullptr;
    int ok = 0;
    auto &hs = ctx->HashState;
    switch (ctx->CryptoAlgoritm) {
    case TCA_MD5:
        prim = "CVarnoMD5";
        ok = step == StepInit ? CVarnoMD5_Init(&hs.MD5)
             : step == StepUpdate ? CVarnoMD5_Update(&hs.MD5, data, len)
                                  : CVarnoMD5_Final(&hs.MD5, out);
        break;
    case TCA_CRC16:
        prim = "CVarnoCRC16";
        ok = step == StepInit ? CVarnoCRC16_Init(&hs.CRC16)
             : step == StepUpdate ? CVarnoCRC16_Update(&hs.CRC16, data, len)
                                  : CVarnoCRC16_Final(&hs.CRC16, out);
        break;
    case TCA_CRC32:
        prim = "CVarnoCRC32";
        ok = step == StepInit ? CVarnoCRC32_Init(&hs.CRC32)
             : step == StepUpdate ? CVarnoCRC32_Update(&hs.CRC32, data, len)
                                  : CVarnoCRC32_Final(&hs.CRC32, out);
        break;
    case TCA_SHA:
        switch (ctx->CryptoAlgoritmSHA) {
        case 20:
            prim = "CVarnoSHA1";
            ok = step == StepInit ? CVarnoSHA1_Init(&hs.SHA1)
                 : step == StepUpdate ? CVarnoSHA1_Update(&hs.SHA1, data, len)
                                      : CVarnoSHA1_Final(&hs.SHA1, out);
            break;
        case 28:
        case 32:
            prim = "CVarnoSHA256";
            ok = step == StepInit ? CVarnoSHA256_Init(&hs.SHA256, ctx->CryptoAlgoritmSHA == 28)
                 : step == StepUpdate ? CVarnoSHA256_Update(&hs.SHA256, data, len)
                                      : CVarnoSHA256_Final(&hs.SHA256, out);
            break;
        case 48:
        case 64:
            prim = "CVarnoSHA512";
            ok = step == StepInit ? CVarnoSHA512_Init(&hs.SHA512, ctx->CryptoAlgoritmSHA == 48)
                 : step == StepUpdate ? CVarnoSHA512_Update(&hs.SHA512, data, len)
                                      : CVarnoSHA512_Final(&hs.SHA512, out);
            break;
        default:
            CVNLOG(VNLVL_ERROR, fn, "Algoritimo SHA não implementado, CryptoAlgoritmSHA=[0x%02X]\n",
                   ctx->CryptoAlgoritmSHA);
            return TCR_NOT_IMPLEMENTED;
        }
        break;
    default:
        CVNLOG(VNLVL_ERROR, fn, "Algoritimo SHA não implementado, CryptoAlgoritm=[0x%02X]\n", ctx->CryptoAlgoritm);
        return TCR_NOT_IMPLEMENTED;
    }
    if (!ok) {
        CVNLOG(VNLVL_ERROR, fn, "Falha na %s_%s\n", prim, stepName[step]);
        return failCode[step];
    }
    return TCR_OK;
}

}  // namespace

int CVarnoCrypto_Init(CVarnoCrypto *ctx)
{
    static const char *const fn = "CVarnoCrypto_Init";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoCrypto=[%p]>\n", fn, (void *)ctx);
    int result = TCR_INVALID_PARAM;
    if (!ctx) {
        CVNLOG(VNLVL_ERROR, fn, "Parametro invalido, CVarnoCrypto=[%p]\n", (void *)ctx);
    } else {
        CVarnoCrypto_Clear(ctx);
        ctx->IsInit = 1;
        result = TCR_OK;
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int CVarnoCrypto_Clear(CVarnoCrypto *ctx)
{
    static const char *const fn = "CVarnoCrypto_Clear";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoCrypto=[%p]>\n", fn, (void *)ctx);
    int result = TCR_INVALID_PARAM;
    if (!ctx) {
        CVNLOG(VNLVL_ERROR, fn, "Parametro invalido, CVarnoCrypto=[%p]\n", (void *)ctx);
    } else {
        SecureZero(ctx, sizeof(*ctx));
        result = TCR_OK;
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int CVarnoCrypto_DataClear(CVarnoCrypto *ctx)
{
    static const char *const fn = "CVarnoCrypto_DataClear";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoCrypto=[%p]>\n", fn, (void *)ctx);
    int result = TCR_INVALID_PARAM;
    if (!ctx) {
        CVNLOG(VNLVL_ERROR, fn, "Parametro invalido, CVarnoCrypto=[%p]\n", (void *)ctx);
    } else if (!ctx->CryptoAlgoritm) {
        CVNLOG(VNLVL_ERROR, fn, "Crypto não foi configurada, CryptoAlgoritm=[0x%02X]\n", ctx->CryptoAlgoritm);
    } else {
        SecureZero(&ctx->HashState, sizeof(ctx->HashState));
        result = HashDispatch(ctx, StepInit, nullptr, 0, nullptr, fn);
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int CVarnoCrypto_DataAdd(CVarnoCrypto *ctx, const uint8_t *DataInput, uint16_t LenDataInput)
{
    static const char *const fn = "CVarnoCrypto_DataAdd";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoCrypto=[%p] DataInput=[%p] LenDataInput=[%d]>\n", fn, (void *)ctx,
           (const void *)DataInput, (int)LenDataInput);
    int result = TCR_INVALID_PARAM;
    if (!ctx || !LenDataInput) {
        CVNLOG(VNLVL_ERROR, fn, "Parametro invalido, CVarnoCrypto=[%p] LenDataInput=[%d]>\n", (void *)ctx,
               (int)LenDataInput);
    } else if (!ctx->CryptoAlgoritm) {
        CVNLOG(VNLVL_ERROR, fn, "Crypto não foi configurada, CryptoAlgoritm=[0x%02X]\n", ctx->CryptoAlgoritm);
    } else if (DataInput) {
        result = HashDispatch(ctx, StepUpdate, DataInput, LenDataInput, nullptr, fn);
    } else {
        // No data: LenDataInput zero bytes, one update per byte.
        static const uint8_t zero = 0;
        result = TCR_OK;
        for (uint32_t i = 0; i < LenDataInput && result == TCR_OK; ++i)
            result = HashDispatch(ctx, StepUpdate, &zero, 1, nullptr, fn);
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int CVarnoCrypto_ConfigHash(CVarnoCrypto *ctx, int CryptoAlgoritm, int CryptoAlgoritmSHA)
{
    static const char *const fn = "CVarnoCrypto_ConfigHash";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoCrypto=[%p] CryptoAlgoritm=[0x%02X] CryptoAlgoritmSHA=[0x%02X]>\n",
           fn, (void *)ctx, CryptoAlgoritm, CryptoAlgoritmSHA);
    int result = TCR_INVALID_PARAM;
    if (!ctx) {
        CVNLOG(VNLVL_ERROR, fn, "Parametro invalido, CVarnoCrypto=[%p]\n", (void *)ctx);
    } else {
        ctx->CryptoAlgoritm = CryptoAlgoritm;
        ctx->CryptoAlgoritmSHA = CryptoAlgoritmSHA;
        result = CVarnoCrypto_DataClear(ctx);
        if (result != TCR_OK) {
            ctx->CryptoAlgoritm = 0;
            ctx->CryptoAlgoritmSHA = 0;
        } else {
            ctx->SizeDigest = CVarnoCrypto_GetCryptoSizeDigest(CryptoAlgoritm, CryptoAlgoritmSHA);
        }
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int CVarnoCrypto_Compute(CVarnoCrypto *ctx, uint8_t *DataResult)
{
    static const char *const fn = "CVarnoCrypto_Compute";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoCrypto=[%p] DataResult=[%p]>\n", fn, (void *)ctx, (void *)DataResult);
    int result = TCR_INVALID_PARAM;
    if (!ctx || !DataResult) {
        CVNLOG(VNLVL_ERROR, fn, "Parametro invalido, CVarnoCrypto=[%p] DataResult=[%p]>\n", (void *)ctx,
               (void *)DataResult);
    } else if (!ctx->CryptoAlgoritm) {
        CVNLOG(VNLVL_ERROR, fn, "Crypto não foi configurada, CryptoAlgoritm=[0x%02X]\n", ctx->CryptoAlgoritm);
    } else {
        result = HashDispatch(ctx, StepFinal, nullptr, 0, DataResult, fn);
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}
