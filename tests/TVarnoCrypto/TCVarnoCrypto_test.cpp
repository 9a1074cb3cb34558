// The algorithm module against the standards' vectors and, for random inputs, against
// OpenSSL's libcrypto (used here as an independent oracle only).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TCVarnoCrypto.h"
#include "HexUtil.h"

namespace {

using HexUtil::Bytes;
using HexUtil::FromHex;
using HexUtil::ToHex;

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
}

// Our digest of one algorithm (by SHA size, 16 for MD5), fed in the given pieces.
Bytes OurDigest(int size, const Bytes &data, const std::vector<size_t> &pieces = {})
{
    Bytes out(size);
    std::vector<size_t> parts = pieces;
    if (parts.empty()) parts.push_back(data.size());
    size_t off = 0;
    auto feed = [&](auto updateFn, auto *ctx) {
        for (size_t p : parts) {
            if (p) {
                EXPECT_EQ(1, updateFn(ctx, data.data() + off, (uint32_t)p));
            }
            off += p;
        }
    };
    switch (size) {
    case 16: {
        CVarnoMD5_CTX c;
        CVarnoMD5_Init(&c);
        feed(CVarnoMD5_Update, &c);
        CVarnoMD5_Final(&c, out.data());
        break;
    }
    case 20: {
        CVarnoSHA1_CTX c;
        CVarnoSHA1_Init(&c);
        feed(CVarnoSHA1_Update, &c);
        CVarnoSHA1_Final(&c, out.data());
        break;
    }
    case 28:
    case 32: {
        CVarnoSHA256_CTX c;
        CVarnoSHA256_Init(&c, size == 28);
        feed(CVarnoSHA256_Update, &c);
        CVarnoSHA256_Final(&c, out.data());
        break;
    }
    default: {
        CVarnoSHA512_CTX c;
        CVarnoSHA512_Init(&c, size == 48);
        feed(CVarnoSHA512_Update, &c);
        CVarnoSHA512_Final(&c, out.data());
        break;
    }
    }
    return out;
}

const EVP_MD *OsslMd(int size)
{
    switch (size) {
    case 16: return EVP_md5();
    case 20: return EVP_sha1();
    case 28: return EVP_sha224();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    default: return EVP_sha512();
    }
}

Bytes OsslDigest(int size, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, OsslMd(size), nullptr));
    out.resize(n);
    return out;
}

// Bit-by-bit references of the two CRCs, independent of the table code.
uint32_t RefCrc32(const Bytes &d)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : d) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}
uint16_t RefCrc16(const Bytes &d)
{
    uint16_t c = 0;
    for (uint8_t b : d) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (uint16_t)((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
    }
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Digests
// ---------------------------------------------------------------------------------------

struct DigestVector {
    int size;           // 16 = MD5, else the SHA digest size
    const char *input;
    int repeat;         // the input repeated this many times
    const char *expected;
};

// RFC 1321 appendix A.5 and FIPS 180-4 example messages (plus the empty message).
const DigestVector kDigestVectors[] = {
    {16, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {16, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {16, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {16, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {16, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {16, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {16, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {20, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {20, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {20, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {20, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {28, "", 1, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {28, "abc", 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {28, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {32, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {32, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {32, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {32, "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {48, "", 1, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {48, "abc", 1, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {48,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {64, "", 1,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {64, "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {64,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

TEST(TCVarnoCryptoDigest, StandardVectors)
{
    for (const auto &v : kDigestVectors) {
        std::string msg;
        for (int i = 0; i < v.repeat; ++i) msg += v.input;
        EXPECT_EQ(v.expected, ToHex(OurDigest(v.size, Str(msg)))) << "size " << v.size << " input " << v.input;
    }
}

TEST(TCVarnoCryptoDigest, RandomInputsAndSplitUpdatesMatchOpenSSL)
{
    std::mt19937 rng(12345);
    const int sizes[] = {16, 20, 28, 32, 48, 64};
    for (int size : sizes) {
        for (int iter = 0; iter < 300; ++iter) {
            size_t n = iter < 260 ? (size_t)iter : (size_t)(rng() % 5000);
            Bytes data = RandomBytes(rng, n);
            // Random split into pieces, including pieces that straddle block boundaries.
            std::vector<size_t> pieces;
            for (size_t left = n; left;) {
                size_t p = 1 + rng() % (left < 200 ? left : 200);
                pieces.push_back(p);
                left -= p;
            }
            Bytes expected = OsslDigest(size, data);
            ASSERT_EQ(ToHex(expected), ToHex(OurDigest(size, data))) << "size " << size << " n " << n;
            ASSERT_EQ(ToHex(expected), ToHex(OurDigest(size, data, pieces))) << "split, size " << size << " n " << n;
        }
        // A large buffer fed in one call (whole blocks straight from the caller's data).
        Bytes big = RandomBytes(rng, (1 << 20) + 77);
        EXPECT_EQ(ToHex(OsslDigest(size, big)), ToHex(OurDigest(size, big)));
    }
}

TEST(TCVarnoCryptoDigest, ZeroLengthAndNullArguments)
{
    uint8_t b = 0;
    CVarnoMD5_CTX m;
    CVarnoMD5_Init(&m);
    EXPECT_EQ(1, CVarnoMD5_Update(&m, &b, 0));  // accepted, changes nothing
    EXPECT_EQ(0, CVarnoMD5_Update(&m, nullptr, 1));
    EXPECT_EQ(0, CVarnoMD5_Update(nullptr, &b, 1));
    uint8_t out[64];
    ASSERT_EQ(1, CVarnoMD5_Final(&m, out));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", ToHex(out, 16));

    CVarnoSHA1_CTX s1;
    CVarnoSHA1_Init(&s1);
    EXPECT_EQ(0, CVarnoSHA1_Update(&s1, &b, 0));
    CVarnoSHA256_CTX s2;
    CVarnoSHA256_Init(&s2, 0);
    EXPECT_EQ(0, CVarnoSHA256_Update(&s2, &b, 0));
    CVarnoSHA512_CTX s5;
    CVarnoSHA512_Init(&s5, 0);
    EXPECT_EQ(0, CVarnoSHA512_Update(&s5, &b, 0));
    ASSERT_EQ(1, CVarnoSHA512_Final(&s5, out));
    EXPECT_EQ(kDigestVectors[21].expected, ToHex(out, 64));  // state unchanged: empty message
    CVarnoCRC32_CTX c32;
    CVarnoCRC32_Init(&c32);
    EXPECT_EQ(0, CVarnoCRC32_Update(&c32, &b, 0));
    EXPECT_EQ(0xFFFFFFFFu, c32.Crc);
    CVarnoCRC16_CTX c16;
    CVarnoCRC16_Init(&c16);
    EXPECT_EQ(0, CVarnoCRC16_Update(&c16, &b, 0));

    EXPECT_EQ(0, CVarnoSHA1_Init(nullptr));
    EXPECT_EQ(0, CVarnoSHA256_Final(&s2, nullptr));
    EXPECT_EQ(0, CVarnoCRC32_Final(nullptr, out));
}

TEST(TCVarnoCryptoDigest, Md5FinalWipesTheContext)
{
    CVarnoMD5_CTX m;
    CVarnoMD5_Init(&m);
    CVarnoMD5_Update(&m, (const uint8_t *)"abc", 3);
    uint8_t d1[16], d2[16];
    ASSERT_EQ(1, CVarnoMD5_Final(&m, d1));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", ToHex(d1, 16));
    const uint8_t zeros[sizeof(m)] = {};
    EXPECT_EQ(0, memcmp(&m, zeros, sizeof(m)));
    ASSERT_EQ(1, CVarnoMD5_Final(&m, d2));  // digest of a zeroed state, not the same again
    EXPECT_NE(ToHex(d1, 16), ToHex(d2, 16));
}

TEST(TCVarnoCryptoDigest, Sha224And384AreTruncatedVariants)
{
    uint8_t out[64];
    memset(out, 0xEE, sizeof(out));
    CVarnoSHA256_CTX c;
    ASSERT_EQ(1, CVarnoSHA256_Calc(&c, 1, (const uint8_t *)"abc", 3, out));
    EXPECT_EQ(kDigestVectors[12].expected, ToHex(out, 28));
    EXPECT_EQ(0xEE, out[28]);  // only 28 bytes written
    CVarnoSHA512_CTX c5;
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(1, CVarnoSHA512_Calc(&c5, 1, (const uint8_t *)"abc", 3, out));
    EXPECT_EQ(kDigestVectors[19].expected, ToHex(out, 48));
    EXPECT_EQ(0xEE, out[48]);
    EXPECT_EQ(0, CVarnoSHA256_Calc(&c, 0, (const uint8_t *)"abc", 0, out));
}

// ---------------------------------------------------------------------------------------
// CRCs
// ---------------------------------------------------------------------------------------

TEST(TCVarnoCryptoCRC, CatalogueCheckValuesAndByteOrder)
{
    const uint8_t *digits = (const uint8_t *)"123456789";
    EXPECT_EQ(0x2639F4CBu, CVarnoCRC32_Calc(digits, 9));  // CRC 0xCBF43926, bytes reversed
    EXPECT_EQ(0x3DBBu, CVarnoCRC16_Calc(digits, 9));      // CRC 0xBB3D, bytes reversed
    uint32_t v = CVarnoCRC32_Calc(digits, 9);
    uint8_t mem[4];
    memcpy(mem, &v, 4);
    EXPECT_EQ("cbf43926", ToHex(mem, 4));

    CVarnoCRC32_CTX c;
    uint8_t out[4];
    CVarnoCRC32_Init(&c);
    CVarnoCRC32_Update(&c, digits, 4);
    CVarnoCRC32_Update(&c, digits + 4, 5);
    ASSERT_EQ(1, CVarnoCRC32_Final(&c, out));
    EXPECT_EQ("cbf43926", ToHex(out, 4));
    CVarnoCRC16_CTX c16;
    CVarnoCRC16_Init(&c16);
    CVarnoCRC16_Update(&c16, digits, 9);
    ASSERT_EQ(1, CVarnoCRC16_Final(&c16, out));
    EXPECT_EQ("bb3d", ToHex(out, 2));

    EXPECT_EQ(0u, CVarnoCRC32_Calc(digits, 0));
    EXPECT_EQ(0u, CVarnoCRC32_Calc(nullptr, 9));
    EXPECT_EQ(0u, CVarnoCRC16_Calc(digits, 0));
    EXPECT_EQ(0xCBF43926u, CVarnoCrypto_ToBigEndian(0x2639F4CBu, 4));
    EXPECT_EQ(0xBB3Du, CVarnoCrypto_ToBigEndian(0x3DBBu, 2));
}

TEST(TCVarnoCryptoCRC, RandomInputsMatchBitwiseReference)
{
    std::mt19937 rng(777);
    for (int iter = 0; iter < 400; ++iter) {
        size_t n = iter < 100 ? iter + 1 : 1 + rng() % 20000;
        Bytes d = RandomBytes(rng, n);
        // Unaligned starts exercise the head loop of the sliced CRC.
        size_t skip = rng() % 8;
        if (skip >= n) skip = 0;
        Bytes tail(d.begin() + skip, d.end());
        uint32_t crc32 = RefCrc32(tail);
        EXPECT_EQ(__builtin_bswap32(crc32), CVarnoCRC32_Calc(d.data() + skip, (uint32_t)tail.size())) << n;
        EXPECT_EQ(__builtin_bswap16(RefCrc16(tail)), CVarnoCRC16_Calc(d.data() + skip, (uint32_t)tail.size()));
        // Split updates give the same register.
        CVarnoCRC32_CTX c;
        CVarnoCRC32_Init(&c);
        size_t cut = rng() % tail.size();
        if (cut) CVarnoCRC32_Update(&c, tail.data(), (uint32_t)cut);
        CVarnoCRC32_Update(&c, tail.data() + cut, (uint32_t)(tail.size() - cut));
        uint8_t out[4];
        CVarnoCRC32_Final(&c, out);
        EXPECT_EQ(crc32, (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 | out[3]);
    }
}

// ---------------------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------------------

TEST(TCVarnoCryptoBase64, Rfc4648Section10)
{
    const std::pair<const char *, const char *> table[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &row : table) {
        std::string in = row.first, enc = row.second;
        uint8_t buf[16];
        memset(buf, 0xEE, sizeof(buf));
        ASSERT_EQ(enc.size(), CVarnoBase64_Encode((const uint8_t *)in.data(), (uint32_t)in.size(), nullptr));
        ASSERT_EQ(enc.size(), CVarnoBase64_Encode((const uint8_t *)in.data(), (uint32_t)in.size(), buf));
        EXPECT_EQ(enc, std::string((char *)buf, enc.size()));
        EXPECT_EQ(0xEE, buf[enc.size()]);  // no terminator written
        memset(buf, 0xEE, sizeof(buf));
        ASSERT_EQ(in.size(), CVarnoBase64_Decode((const uint8_t *)enc.data(), (uint32_t)enc.size(), nullptr));
        ASSERT_EQ(in.size(), CVarnoBase64_Decode((const uint8_t *)enc.data(), (uint32_t)enc.size(), buf));
        EXPECT_EQ(in, std::string((char *)buf, in.size()));
        EXPECT_EQ(0xEE, buf[in.size()]);
    }
    // The empty string encodes to the empty string.
    EXPECT_EQ(0u, CVarnoBase64_Encode((const uint8_t *)"", 0, nullptr));
}

TEST(TCVarnoCryptoBase64, DecodeEdges)
{
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(0u, CVarnoBase64_Decode((const uint8_t *)"Zm9", 3, buf));
    EXPECT_EQ(0u, CVarnoBase64_Decode((const uint8_t *)"Zm9vY", 5, buf));
    EXPECT_EQ(0u, CVarnoBase64_Decode((const uint8_t *)"", 0, buf));
    EXPECT_EQ(0u, CVarnoBase64_Decode(nullptr, 4, buf));
    EXPECT_EQ(0xEE, buf[0]);
    // Characters outside the alphabet decode as value 0, exactly like 'A'.
    uint8_t a[3], b[3];
    ASSERT_EQ(3u, CVarnoBase64_Decode((const uint8_t *)"Z*9v", 4, a));
    ASSERT_EQ(3u, CVarnoBase64_Decode((const uint8_t *)"ZA9v", 4, b));
    EXPECT_EQ(0, memcmp(a, b, 3));
    EXPECT_EQ(1u, CVarnoBase64_Decode((const uint8_t *)"Zg==", 4, nullptr));
}

TEST(TCVarnoCryptoBase64, RandomRoundTripMatchesOpenSSL)
{
    std::mt19937 rng(99);
    for (int iter = 0; iter < 300; ++iter) {
        size_t n = iter < 100 ? iter : rng() % 3000;
        Bytes d = RandomBytes(rng, n);
        std::vector<uint8_t> ossl(4 * ((n + 2) / 3) + 1);
        int on = EVP_EncodeBlock(ossl.data(), d.data(), (int)n);
        Bytes enc(CVarnoBase64_Encode(d.data(), (uint32_t)n, nullptr));
        ASSERT_EQ((size_t)on, enc.size());
        if (n) CVarnoBase64_Encode(d.data(), (uint32_t)n, enc.data());
        ASSERT_EQ(std::string((char *)ossl.data(), on), std::string(enc.begin(), enc.end()));
        if (!n) continue;
        Bytes dec(CVarnoBase64_Decode(enc.data(), (uint32_t)enc.size(), nullptr));
        ASSERT_EQ(n, dec.size());
        CVarnoBase64_Decode(enc.data(), (uint32_t)enc.size(), dec.data());
        ASSERT_EQ(d, dec);
    }
}

// ---------------------------------------------------------------------------------------
// AES
// ---------------------------------------------------------------------------------------

TEST(TCVarnoCryptoAES, Fips197AppendixC)
{
    const Bytes pt = FromHex("00112233445566778899aabbccddeeff");
    const std::pair<const char *, const char *> table[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto &row : table) {
        Bytes key = FromHex(row.first);
        CVarnoAES_CTX enc, dec;
        ASSERT_EQ(0, aes_Init(&enc, key.data(), (uint8_t)key.size(), 1));
        ASSERT_EQ(0, aes_Init(&dec, key.data(), (uint8_t)key.size(), 0));
        EXPECT_EQ(4 * (key.size() / 4 + 6), enc.LastRoundKey);
        uint8_t out[16], back[16];
        ASSERT_EQ(0, aes_Block(&enc, pt.data(), out));
        EXPECT_EQ(row.second, ToHex(out, 16));
        ASSERT_EQ(0, aes_Block(&dec, out, back));
        EXPECT_EQ(ToHex(pt), ToHex(back, 16));
        // In place.
        uint8_t buf[16];
        memcpy(buf, pt.data(), 16);
        ASSERT_EQ(0, aes_Block(&enc, buf, buf));
        EXPECT_EQ(row.second, ToHex(buf, 16));
        ASSERT_EQ(0, aes_Block(&dec, buf, buf));
        EXPECT_EQ(ToHex(pt), ToHex(buf, 16));
    }
}

struct ModeVector {
    const char *key;
    bool cbc;
    const char *ct;
};

// NIST SP 800-38A F.1.1, F.1.3, F.1.5 (ECB) and F.2.1, F.2.3, F.2.5 (CBC).
const char *kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const ModeVector kSp80038a[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", false,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", false,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", false,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"2b7e151628aed2a6abf7158809cf4f3c", true,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", true,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", true,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(TCVarnoCryptoAES, Sp80038aEcbAndCbc)
{
    const Bytes pt = FromHex(kSp80038aPlain);
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    for (const auto &v : kSp80038a) {
        Bytes key = FromHex(v.key);
        CVarnoAES_CTX enc, dec;
        ASSERT_EQ(0, aes_Init(&enc, key.data(), (uint8_t)key.size(), 1));
        ASSERT_EQ(0, aes_Init(&dec, key.data(), (uint8_t)key.size(), 0));
        Bytes out(64), back(64);
        if (v.cbc) {
            uint8_t ivOut[16];
            ASSERT_EQ(0, aes_CryptBuffer(&enc, pt.data(), 64, out.data(), iv.data(), ivOut));
            EXPECT_EQ(v.ct, ToHex(out));
            EXPECT_EQ(ToHex(out.data() + 48, 16), ToHex(ivOut, 16));
            ASSERT_EQ(0, aes_CryptBuffer(&dec, out.data(), 64, back.data(), iv.data(), nullptr));
            // Deciphering in place.
            Bytes inplace = out;
            ASSERT_EQ(0, aes_CryptBuffer(&dec, inplace.data(), 64, inplace.data(), iv.data(), nullptr));
            EXPECT_EQ(ToHex(pt), ToHex(inplace));
        } else {
            for (int b = 0; b < 4; ++b) {
                ASSERT_EQ(0, aes_Block(&enc, pt.data() + 16 * b, out.data() + 16 * b));
                ASSERT_EQ(0, aes_Block(&dec, out.data() + 16 * b, back.data() + 16 * b));
            }
            EXPECT_EQ(v.ct, ToHex(out));
        }
        EXPECT_EQ(ToHex(pt), ToHex(back));
    }
}

TEST(TCVarnoCryptoAES, RandomBlocksMatchOpenSSL)
{
    std::mt19937 rng(4242);
    const EVP_CIPHER *ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    for (int k = 0; k < 3; ++k) {
        for (int iter = 0; iter < 50; ++iter) {
            Bytes key = RandomBytes(rng, 16 + 8 * k);
            Bytes pt = RandomBytes(rng, 16 * (1 + rng() % 8));
            Bytes ossl(pt.size() + 16);
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            int n1 = 0;
            ASSERT_EQ(1, EVP_EncryptInit_ex(c, ciphers[k], nullptr, key.data(), nullptr));
            EVP_CIPHER_CTX_set_padding(c, 0);
            ASSERT_EQ(1, EVP_EncryptUpdate(c, ossl.data(), &n1, pt.data(), (int)pt.size()));
            EVP_CIPHER_CTX_free(c);
            ossl.resize(n1);
            CVarnoAES_CTX enc, dec;
            aes_Init(&enc, key.data(), (uint8_t)key.size(), 1);
            aes_Init(&dec, key.data(), (uint8_t)key.size(), 0);
            Bytes out(pt.size()), back(pt.size());
            for (size_t off = 0; off < pt.size(); off += 16) {
                aes_Block(&enc, pt.data() + off, out.data() + off);
                aes_Block(&dec, out.data() + off, back.data() + off);
            }
            ASSERT_EQ(ToHex(ossl), ToHex(out));
            ASSERT_EQ(pt, back);
        }
    }
}

TEST(TCVarnoCryptoAES, InitAndBufferErrors)
{
    uint8_t key[32] = {1, 2, 3};
    uint8_t blk[48] = {0};
    CVarnoAES_CTX ctx;
    EXPECT_EQ(3, aes_Init(&ctx, key, 20, 1));
    EXPECT_EQ(0, ctx.IsInit);
    EXPECT_EQ(2, aes_Block(&ctx, blk, blk));
    EXPECT_EQ(2, aes_Init(&ctx, key, 0, 1));
    EXPECT_EQ(2, aes_Init(&ctx, nullptr, 16, 1));
    EXPECT_EQ(2, aes_Init(nullptr, key, 16, 1));
    ASSERT_EQ(0, aes_Init(&ctx, key, 16, 1));
    EXPECT_EQ(97, aes_CryptBuffer(&ctx, blk, 40, blk, nullptr, nullptr));
    EXPECT_EQ(2, aes_CryptBuffer(&ctx, nullptr, 16, blk, nullptr, nullptr));
    // Without IV in the chain starts at zero: the first block equals the ECB block.
    uint8_t cbc[48], ecb[16], ivOut[16];
    ASSERT_EQ(0, aes_CryptBuffer(&ctx, blk, 48, cbc, nullptr, ivOut));
    ASSERT_EQ(0, aes_Block(&ctx, blk, ecb));
    EXPECT_EQ(0, memcmp(cbc, ecb, 16));
    EXPECT_EQ(0, memcmp(ivOut, cbc + 32, 16));  // third output block
    EXPECT_EQ(0, aes_Clear(&ctx));
    EXPECT_EQ(2, aes_Block(&ctx, blk, blk));
    EXPECT_EQ(2, aes_Clear(nullptr));
}

// ---------------------------------------------------------------------------------------
// DES and triple DES
// ---------------------------------------------------------------------------------------

struct DesVector {
    const char *key;
    const char *pt;
    const char *ct;
};

// FIPS 46 worked example, SP 800-17 known answers (variable plaintext / variable key),
// and the SP 800-67 triple-DES example ("The qufck brown fox jump").
const DesVector kDesVectors[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    {"0123456789abcdef23456789abcdef01456789abcdef0123",
     "5468652071756663", "a826fd8ce53b855f"},
    {"0123456789abcdef23456789abcdef01456789abcdef0123",
     "6b2062726f776e20", "cce21c8112256fe6"},
    {"0123456789abcdef23456789abcdef01456789abcdef0123",
     "666f78206a756d70", "68d5c05dd9b6b900"},
};

TEST(TCVarnoCryptoDES, KnownAnswers)
{
    for (const auto &v : kDesVectors) {
        Bytes key = FromHex(v.key), pt = FromHex(v.pt);
        CVarnoDES_CTX enc, dec;
        ASSERT_EQ(0, des_Init(&enc, key.data(), (uint8_t)key.size(), 1));
        ASSERT_EQ(0, des_Init(&dec, key.data(), (uint8_t)key.size(), 0));
        EXPECT_EQ(key.size() == 8 ? 1 : 3, enc.CountSchedule);
        uint8_t out[8], back[8];
        ASSERT_EQ(0, des_Block(&enc, pt.data(), out));
        EXPECT_EQ(v.ct, ToHex(out, 8)) << v.key << " " << v.pt;
        ASSERT_EQ(0, des_Block(&dec, out, back));
        EXPECT_EQ(v.pt, ToHex(back, 8));
        memcpy(back, pt.data(), 8);
        ASSERT_EQ(0, des_Block(&enc, back, back));  // in place
        EXPECT_EQ(v.ct, ToHex(back, 8));
    }
}

TEST(TCVarnoCryptoDES, ParityIgnoredAndDegenerateTripleKeys)
{
    std::mt19937 rng(5);
    for (int iter = 0; iter < 20; ++iter) {
        Bytes k = RandomBytes(rng, 8), pt = RandomBytes(rng, 8);
        Bytes kFlip = k;
        for (auto &b : kFlip) b ^= (uint8_t)(rng() & 1);  // least significant bits only
        CVarnoDES_CTX a, b, t2, t3;
        des_Init(&a, k.data(), 8, 1);
        des_Init(&b, kFlip.data(), 8, 1);
        Bytes k16 = k;
        k16.insert(k16.end(), k.begin(), k.end());
        Bytes k24 = k16;
        k24.insert(k24.end(), k.begin(), k.end());
        des_Init(&t2, k16.data(), 16, 1);
        des_Init(&t3, k24.data(), 24, 1);
        uint8_t oa[8], ob[8], o2[8], o3[8];
        des_Block(&a, pt.data(), oa);
        des_Block(&b, pt.data(), ob);
        des_Block(&t2, pt.data(), o2);
        des_Block(&t3, pt.data(), o3);
        EXPECT_EQ(ToHex(oa, 8), ToHex(ob, 8));
        EXPECT_EQ(ToHex(oa, 8), ToHex(o2, 8));
        EXPECT_EQ(ToHex(oa, 8), ToHex(o3, 8));
    }
}

TEST(TCVarnoCryptoDES, InitErrors)
{
    uint8_t key[24] = {0};
    uint8_t blk[8] = {0};
    CVarnoDES_CTX ctx;
    ASSERT_EQ(0, des_Init(&ctx, key, 8, 1));
    EXPECT_EQ(158, des_Init(&ctx, key, 12, 1));
    EXPECT_EQ(0, ctx.IsInit);
    EXPECT_EQ(158, des_Block(&ctx, blk, blk));
    EXPECT_EQ(158, des_Init(&ctx, key, 0, 1));
    EXPECT_EQ(2, des_Init(&ctx, nullptr, 8, 1));
    EXPECT_EQ(2, des_Init(nullptr, key, 8, 1));
    EXPECT_EQ(2, des_Block(nullptr, blk, blk));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(TCVarnoCryptoDES, RandomBlocksMatchOpenSSL)
{
    std::mt19937 rng(31337);
    for (int iter = 0; iter < 300; ++iter) {
        int lenKey = iter % 3 == 0 ? 8 : iter % 3 == 1 ? 16 : 24;
        Bytes key = RandomBytes(rng, lenKey), pt = RandomBytes(rng, 8);
        DES_cblock kb[3];
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i) {
            int src = lenKey == 8 ? 0 : (lenKey == 16 && i == 2 ? 0 : i);
            memcpy(kb[i], key.data() + 8 * src, 8);
            DES_set_key_unchecked(&kb[i], &ks[i]);
        }
        DES_cblock in, ossl, osslBack;
        memcpy(in, pt.data(), 8);
        if (lenKey == 8)
            DES_ecb_encrypt(&in, &ossl, &ks[0], DES_ENCRYPT);
        else
            DES_ecb3_encrypt(&in, &ossl, &ks[0], &ks[1], &ks[2], DES_ENCRYPT);
        CVarnoDES_CTX enc, dec;
        ASSERT_EQ(0, des_Init(&enc, key.data(), (uint8_t)lenKey, 1));
        ASSERT_EQ(0, des_Init(&dec, key.data(), (uint8_t)lenKey, 0));
        uint8_t out[8], back[8];
        des_Block(&enc, pt.data(), out);
        ASSERT_EQ(ToHex(ossl, 8), ToHex(out, 8)) << lenKey;
        // Deciphering a random block matches OpenSSL's deciphering too.
        if (lenKey == 8)
            DES_ecb_encrypt(&in, &osslBack, &ks[0], DES_DECRYPT);
        else
            DES_ecb3_encrypt(&in, &osslBack, &ks[0], &ks[1], &ks[2], DES_DECRYPT);
        des_Block(&dec, pt.data(), back);
        ASSERT_EQ(ToHex(osslBack, 8), ToHex(back, 8)) << lenKey;
    }
}
#pragma GCC diagnostic pop

TEST(TCVarnoCryptoCipher, XorWithKey)
{
    const uint8_t key[3] = {0x01, 0x02, 0x04};
    const uint8_t in[7] = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(7u, XorWithKey(key, 3, in, 7, out));
    EXPECT_EQ("11121411121411", ToHex(out, 7));
    EXPECT_EQ(0xEE, out[7]);
    EXPECT_EQ(0u, XorWithKey(key, 0, in, 7, out));
    EXPECT_EQ(0u, XorWithKey(key, 3, in, 0, out));
    EXPECT_EQ(0u, XorWithKey(nullptr, 3, in, 7, out));
}

// ---------------------------------------------------------------------------------------
// Names, classification and the hash context
// ---------------------------------------------------------------------------------------

TEST(TCVarnoCryptoContext, NamesAndClassification)
{
    EXPECT_STREQ("TCA_MD5", CVarnoCrypto_NameAlgoritm(21));
    EXPECT_STREQ("TCA_RSA", CVarnoCrypto_NameAlgoritm(0x70));
    EXPECT_STREQ("TCA_None", CVarnoCrypto_NameAlgoritm(0));
    EXPECT_STREQ("UNKNOW", CVarnoCrypto_NameAlgoritm(0x12));
    EXPECT_STREQ("TCT_Encode", CVarnoCrypto_NameType(2));
    EXPECT_STREQ("UNKNOW", CVarnoCrypto_NameType(4));
    EXPECT_STREQ("TCM_MAC", CVarnoCrypto_NameMode(0x8004));
    EXPECT_STREQ("UNKNOW", CVarnoCrypto_NameMode(0x8003));
    EXPECT_STREQ("TCP_ZeroPadding", CVarnoCrypto_NamePadding(1));
    EXPECT_STREQ("UNKNOW", CVarnoCrypto_NamePadding(2));

    const std::pair<int, int> types[] = {{TCA_MD5, 1}, {TCA_CRC16, 1}, {TCA_CRC32, 1}, {TCA_SHA, 1}, {TCA_Base64, 2},
                                         {TCA_AES, 3}, {TCA_DES, 3},   {TCA_RSA, 3},   {0, 0},       {0x12, 0}};
    for (const auto &t : types) EXPECT_EQ(t.second, CVarnoCrypto_GetCryptoType(t.first)) << t.first;

    EXPECT_EQ(16, CVarnoCrypto_GetCryptoSizeDigest(TCA_MD5, 0));
    EXPECT_EQ(2, CVarnoCrypto_GetCryptoSizeDigest(TCA_CRC16, 0));
    EXPECT_EQ(4, CVarnoCrypto_GetCryptoSizeDigest(TCA_CRC32, 0));
    EXPECT_EQ(48, CVarnoCrypto_GetCryptoSizeDigest(TCA_SHA, 48));
    EXPECT_EQ(0, CVarnoCrypto_GetCryptoSizeDigest(TCA_SHA, 24));
    EXPECT_EQ(0, CVarnoCrypto_GetCryptoSizeDigest(TCA_AES, 0));
}

TEST(TCVarnoCryptoContext, ConfigureAddCompute)
{
    CVarnoCrypto ctx;
    ASSERT_EQ(0, CVarnoCrypto_Init(&ctx));
    EXPECT_EQ(1, ctx.IsInit);

    // A cipher is no hash: 92, and the record stays unconfigured.
    EXPECT_EQ(92, CVarnoCrypto_ConfigHash(&ctx, TCA_AES, 0));
    EXPECT_EQ(0, ctx.CryptoAlgoritm);
    EXPECT_EQ(92, CVarnoCrypto_ConfigHash(&ctx, TCA_SHA, 24));
    EXPECT_EQ(0, ctx.CryptoAlgoritmSHA);
    uint8_t b = 1;
    EXPECT_EQ(2, CVarnoCrypto_DataAdd(&ctx, &b, 1));  // not configured
    EXPECT_EQ(2, CVarnoCrypto_DataClear(&ctx));

    // SHA-384 by its digest size.
    ASSERT_EQ(0, CVarnoCrypto_ConfigHash(&ctx, TCA_SHA, 48));
    EXPECT_EQ(48, ctx.SizeDigest);
    ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, (const uint8_t *)"a", 1));
    ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, (const uint8_t *)"bc", 2));
    uint8_t out[64];
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(0, CVarnoCrypto_Compute(&ctx, out));
    EXPECT_EQ(kDigestVectors[19].expected, ToHex(out, 48));
    EXPECT_EQ(0xEE, out[48]);

    // Length 0 is refused even when configured; a null output is refused.
    EXPECT_EQ(2, CVarnoCrypto_DataAdd(&ctx, &b, 0));
    EXPECT_EQ(2, CVarnoCrypto_Compute(&ctx, nullptr));

    // A null input feeds zero bytes: CRC-32 of 00 00 00.
    ASSERT_EQ(0, CVarnoCrypto_ConfigHash(&ctx, TCA_CRC32, 0));
    ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, nullptr, 3));
    ASSERT_EQ(0, CVarnoCrypto_Compute(&ctx, out));
    uint32_t expected = RefCrc32(Bytes(3, 0));
    EXPECT_EQ(expected, (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 | out[3]);

    // DataClear starts a new digest with the same configuration; with nothing added the
    // result is the digest of the empty message.
    ASSERT_EQ(0, CVarnoCrypto_ConfigHash(&ctx, TCA_MD5, 0));
    ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, (const uint8_t *)"xyz", 3));
    ASSERT_EQ(0, CVarnoCrypto_DataClear(&ctx));
    ASSERT_EQ(0, CVarnoCrypto_Compute(&ctx, out));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", ToHex(out, 16));

    // The context API agrees with the primitives for every hash.
    std::mt19937 rng(8);
    Bytes data = RandomBytes(rng, 1000);
    const int sizes[] = {20, 28, 32, 48, 64};
    for (int s : sizes) {
        ASSERT_EQ(0, CVarnoCrypto_ConfigHash(&ctx, TCA_SHA, s));
        ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, data.data(), 333));
        ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, data.data() + 333, 667));
        ASSERT_EQ(0, CVarnoCrypto_Compute(&ctx, out));
        EXPECT_EQ(ToHex(OsslDigest(s, data)), ToHex(out, s));
    }
    ASSERT_EQ(0, CVarnoCrypto_ConfigHash(&ctx, TCA_CRC16, 0));
    ASSERT_EQ(0, CVarnoCrypto_DataAdd(&ctx, (const uint8_t *)"123456789", 9));
    ASSERT_EQ(0, CVarnoCrypto_Compute(&ctx, out));
    EXPECT_EQ("bb3d", ToHex(out, 2));

    EXPECT_EQ(0, CVarnoCrypto_Clear(&ctx));
    EXPECT_EQ(0, ctx.IsInit);
    EXPECT_EQ(2, CVarnoCrypto_Init(nullptr));
    EXPECT_EQ(2, CVarnoCrypto_Clear(nullptr));
    EXPECT_EQ(2, CVarnoCrypto_ConfigHash(nullptr, TCA_MD5, 0));
}
