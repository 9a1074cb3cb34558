// The crypto class: configuration, hashing, Base64, ECB/CBC/CBC-MAC, the copy-out form and
// the multiple sizes; OpenSSL's libcrypto serves as the oracle for random inputs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TCVarnoRotPadroes.h"
#include "TVarnoDebug.h"
#include "TVarnoCrypto.h"
#include "HexUtil.h"

namespace {

using HexUtil::Bytes;
using HexUtil::FromHex;
using HexUtil::ToHex;
std::string Result(const TVarnoCrypto &c) { return ToHex(c.DataResult.FileData, c.DataResult.LenFileData); }

Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
}

Bytes OsslCipher(const EVP_CIPHER *cipher, bool enc, const Bytes &key, const uint8_t *iv, const Bytes &in)
{
    Bytes out(in.size() + 32);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv, enc ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n1, in.data(), (int)in.size()));
    EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(c);
    out.resize(n1 + n2);
    return out;
}

const char *kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char *kIV = "000102030405060708090a0b0c0d0e0f";
const char *kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *kCbc128 = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
const char *kEcb128 = "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                      "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4";

}  // namespace

TEST(TVarnoCrypto, ComputeBeforeConfigFailsAndKeepsResult)
{
    TVarnoCrypto c;
    EXPECT_EQ(0u, c.CryptoAlgoritm);
    EXPECT_EQ(0, c.LenMultiploData);
    c.DataResult.Add("xyz", 3);
    EXPECT_EQ(0, c.Compute("abc", 3, 0, nullptr, 0));
    EXPECT_EQ("78797a", Result(c));
    EXPECT_EQ(0, c.Compute(0, nullptr, 0));  // nothing added either
}

TEST(TVarnoCrypto, HashesAndChecksums)
{
    TVarnoCrypto c;
    const char *digits = "123456789";
    ASSERT_EQ(1, c.Config(TCA_CRC32, 0));
    ASSERT_EQ(1, c.Compute(digits, 9, 0, nullptr, 0));
    EXPECT_EQ("cbf43926", Result(c));
    ASSERT_EQ(1, c.Config(TCA_CRC16, 0));
    ASSERT_EQ(1, c.Compute(digits, 9, 0, nullptr, 0));
    EXPECT_EQ("bb3d", Result(c));
    ASSERT_EQ(1, c.Config(TCA_MD5, 0));
    ASSERT_EQ(1, c.Compute("abc", 3, 0, nullptr, 0));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Result(c));
    ASSERT_EQ(1, c.Config(TCA_SHA, 28));
    EXPECT_EQ(28u, c.SizeResult);
    ASSERT_EQ(1, c.Compute("abc", 3, 0, nullptr, 0));
    EXPECT_EQ("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", Result(c));
    // A digest size that is no SHA variant fails and keeps SHA-224.
    EXPECT_EQ(0, c.Config(TCA_SHA, 24));
    EXPECT_EQ((uint32_t)TCA_SHA, c.CryptoAlgoritm);
    EXPECT_EQ(28u, c.SizeResult);
    ASSERT_EQ(1, c.Compute("abc", 3, 0, nullptr, 0));
    EXPECT_EQ(56u, Result(c).size());
    // RSA is named but not supported; the configuration stays.
    EXPECT_EQ(0, c.Config(TCA_RSA, nullptr, 0, 1));
    EXPECT_EQ(0, c.Config(0x12, 0));
    EXPECT_EQ((uint32_t)TCA_SHA, c.CryptoAlgoritm);
}

TEST(TVarnoCrypto, HashesMatchOpenSSLOverAddedData)
{
    std::mt19937 rng(2024);
    const std::pair<int, const EVP_MD *> algs[] = {{0, EVP_md5()},     {20, EVP_sha1()},   {28, EVP_sha224()},
                                                   {32, EVP_sha256()}, {48, EVP_sha384()}, {64, EVP_sha512()}};
    for (const auto &a : algs) {
        for (int iter = 0; iter < 20; ++iter) {
            Bytes d = RandomBytes(rng, 1 + rng() % 3000);
            TVarnoCrypto c;
            ASSERT_EQ(1, a.first ? c.Config(TCA_SHA, a.first) : c.Config(TCA_MD5, 0));
            size_t cut = rng() % d.size();
            ASSERT_EQ(1, c.Add(d.data(), (int)cut));
            ASSERT_EQ(1, c.Add(d.data() + cut, (int)(d.size() - cut)));
            ASSERT_EQ(1, c.Compute(0, nullptr, 0));
            uint8_t md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            EVP_Digest(d.data(), d.size(), md, &n, a.second, nullptr);
            ASSERT_EQ(ToHex(md, n), Result(c));
            EXPECT_EQ(d.size(), c.DataInput.LenFileData);  // Compute does not empty DataInput
        }
    }
}

TEST(TVarnoCrypto, EmptyInputHashesToTheEmptyMessageDigest)
{
    const std::pair<int, const char *> table[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e"},
        {20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {28, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {48, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {64, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4"
             "7417a81a538327af927da3e"},
        {-16, "0000"},
        {-32, "00000000"},
    };
    for (const auto &row : table) {
        TVarnoCrypto c;
        int ok = row.first == 0 ? c.Config(TCA_MD5, 0)
                 : row.first == -16 ? c.Config(TCA_CRC16, 0)
                 : row.first == -32 ? c.Config(TCA_CRC32, 0)
                                    : c.Config(TCA_SHA, row.first);
        ASSERT_EQ(1, ok);
        ASSERT_EQ(1, c.Compute("", 0, 0, nullptr, 0)) << row.first;
        EXPECT_EQ(row.second, Result(c));
        ASSERT_EQ(1, c.Compute(nullptr, 0, 0, nullptr, 0)) << row.first;
        EXPECT_EQ(row.second, Result(c));
        ASSERT_EQ(1, c.Compute(0, nullptr, 0)) << row.first;  // nothing added
        EXPECT_EQ(row.second, Result(c));
    }
    // Encoding and ciphers still refuse empty input.
    TVarnoCrypto b;
    ASSERT_EQ(1, b.Config(TCA_Base64, nullptr, 0, 1));
    EXPECT_EQ(0, b.Compute("", 0, 0, nullptr, 0));
    TVarnoCrypto a;
    Bytes key = FromHex(kKey128);
    ASSERT_EQ(1, a.Config(TCA_AES, key.data(), 16, 1));
    a.DataResult.Add("x", 1);
    EXPECT_EQ(0, a.Compute("", 0, TCM_ECB, nullptr, 0));
    EXPECT_EQ(0u, a.DataResult.LenFileData);
}

TEST(TVarnoCrypto, Base64BothDirections)
{
    TVarnoCrypto enc, dec;
    ASSERT_EQ(1, enc.Config(TCA_Base64, nullptr, 0, 1));
    ASSERT_EQ(1, dec.Config(TCA_Base64, nullptr, 0, 0));
    const std::pair<const char *, const char *> table[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &row : table) {
        ASSERT_EQ(1, enc.Compute(row.first, (uint32_t)strlen(row.first), 0, nullptr, 0));
        EXPECT_STREQ(row.second, enc.DataResult.GetText());
        ASSERT_EQ(1, dec.Compute(row.second, (uint32_t)strlen(row.second), 0, nullptr, 0));
        EXPECT_STREQ(row.first, dec.DataResult.GetText());
    }
    EXPECT_EQ(0, dec.Compute("Zm9", 3, 0, nullptr, 0));  // not a multiple of 4
}

TEST(TVarnoCrypto, AesCbcAgainstSp80038aAndRoundTrip)
{
    Bytes key = FromHex(kKey128), iv = FromHex(kIV), pt = FromHex(kPlain);
    const Bytes ivCopy = iv;
    TVarnoCrypto enc, dec;
    ASSERT_EQ(1, enc.Config(TCA_AES, key.data(), 16, 1));
    ASSERT_EQ(1, dec.Config(TCA_AES, key.data(), 16, 0));
    EXPECT_EQ(16, enc.LenMultiploData);
    ASSERT_EQ(1, enc.Compute(pt.data(), 64, TCM_CBC, iv.data(), 16));
    EXPECT_EQ(kCbc128, Result(enc));
    Bytes ct(enc.DataResult.FileData, enc.DataResult.FileData + 64);
    ASSERT_EQ(1, dec.Compute(ct.data(), 64, TCM_CBC, iv.data(), 16));
    EXPECT_EQ(kPlain, Result(dec));
    EXPECT_EQ(ivCopy, iv);  // the caller's ICV is read, never written
    // The chaining value does not carry over: the same call gives the same output.
    ASSERT_EQ(1, enc.Compute(pt.data(), 64, TCM_CBC, iv.data(), 16));
    EXPECT_EQ(kCbc128, Result(enc));

    ASSERT_EQ(1, enc.Compute(pt.data(), 64, TCM_ECB, nullptr, 0));
    EXPECT_EQ(kEcb128, Result(enc));
    // ECB ignores an ICV of the right length and refuses one of the wrong length.
    ASSERT_EQ(1, enc.Compute(pt.data(), 64, TCM_ECB, iv.data(), 16));
    EXPECT_EQ(kEcb128, Result(enc));
    EXPECT_EQ(0, enc.Compute(pt.data(), 64, TCM_ECB, iv.data(), 8));
    EXPECT_EQ(0u, enc.DataResult.LenFileData);

    // 17 bytes is no multiple of the block; 0 bytes is no input.
    EXPECT_EQ(0, enc.Compute(pt.data(), 17, TCM_ECB, nullptr, 0));
    EXPECT_EQ(0, enc.Compute(pt.data(), 0, TCM_ECB, nullptr, 0));
}

TEST(TVarnoCrypto, CbcMacIsTheLastCbcBlock)
{
    Bytes key = FromHex(kKey128), iv = FromHex(kIV), pt = FromHex(kPlain);
    TVarnoCrypto enc, dec;
    ASSERT_EQ(1, enc.Config(TCA_AES, key.data(), 16, 1));
    ASSERT_EQ(1, enc.Compute(pt.data(), 48, TCM_MAC, iv.data(), 16));
    EXPECT_EQ(16u, enc.DataResult.LenFileData);
    EXPECT_EQ(std::string(kCbc128).substr(64, 32), Result(enc));
    // Deciphering in MAC mode leaves the last plaintext block.
    Bytes ct = FromHex(kCbc128);
    ASSERT_EQ(1, dec.Config(TCA_AES, key.data(), 16, 0));
    ASSERT_EQ(1, dec.Compute(ct.data(), 64, TCM_MAC, iv.data(), 16));
    EXPECT_EQ(std::string(kPlain).substr(96, 32), Result(dec));
}

TEST(TVarnoCrypto, CiphersMatchOpenSSL)
{
    std::mt19937 rng(7);
    struct Case {
        int alg;
        int lenKey;
        const EVP_CIPHER *ecb;
        const EVP_CIPHER *cbc;
    };
    const Case cases[] = {
        {TCA_AES, 16, EVP_aes_128_ecb(), EVP_aes_128_cbc()},
        {TCA_AES, 24, EVP_aes_192_ecb(), EVP_aes_192_cbc()},
        {TCA_AES, 32, EVP_aes_256_ecb(), EVP_aes_256_cbc()},
        {TCA_DES, 16, EVP_des_ede_ecb(), EVP_des_ede_cbc()},
        {TCA_DES, 24, EVP_des_ede3_ecb(), EVP_des_ede3_cbc()},
    };
    for (const auto &cs : cases) {
        const int B = cs.alg == TCA_AES ? 16 : 8;
        for (int iter = 0; iter < 20; ++iter) {
            Bytes key = RandomBytes(rng, cs.lenKey), iv = RandomBytes(rng, B);
            Bytes pt = RandomBytes(rng, B * (1 + rng() % 64));
            TVarnoCrypto enc, dec;
            ASSERT_EQ(1, enc.Config(cs.alg, key.data(), (uint8_t)cs.lenKey, 1));
            ASSERT_EQ(1, dec.Config(cs.alg, key.data(), (uint8_t)cs.lenKey, 0));
            EXPECT_EQ(B, enc.LenMultiploData);
            ASSERT_EQ(1, enc.Compute(pt.data(), (uint32_t)pt.size(), TCM_ECB, nullptr, 0));
            ASSERT_EQ(ToHex(OsslCipher(cs.ecb, true, key, nullptr, pt)), Result(enc));
            ASSERT_EQ(1, enc.Compute(pt.data(), (uint32_t)pt.size(), TCM_CBC, iv.data(), (uint8_t)B));
            Bytes ct = OsslCipher(cs.cbc, true, key, iv.data(), pt);
            ASSERT_EQ(ToHex(ct), Result(enc));
            ASSERT_EQ(1, dec.Compute(ct.data(), (uint32_t)ct.size(), TCM_CBC, iv.data(), (uint8_t)B));
            ASSERT_EQ(ToHex(pt), Result(dec));
            // CBC-MAC = last CBC block.
            ASSERT_EQ(1, enc.Compute(pt.data(), (uint32_t)pt.size(), TCM_MAC, iv.data(), (uint8_t)B));
            ASSERT_EQ(ToHex(ct.data() + ct.size() - B, B), Result(enc));
        }
    }
}

TEST(TVarnoCrypto, SingleDesKnownAnswerThroughTheClass)
{
    Bytes key = FromHex("133457799bbcdff1");
    TVarnoCrypto c;
    ASSERT_EQ(1, c.Config(TCA_DES, key.data(), 8, 1));
    EXPECT_EQ(8, c.LenMultiploData);
    Bytes pt = FromHex("0123456789abcdef0123456789abcdef");
    ASSERT_EQ(1, c.Compute(pt.data(), 16, TCM_ECB, nullptr, 0));
    EXPECT_EQ("85e813540f0ab40585e813540f0ab405", Result(c));
    EXPECT_EQ(0, c.Compute(pt.data(), 12, TCM_ECB, nullptr, 0));
}

TEST(TVarnoCrypto, FailedConfigKeepsThePreviousConfiguration)
{
    Bytes key = FromHex(kKey128), pt = FromHex(kPlain);
    uint8_t badKey[20] = {9};
    TVarnoCrypto c;
    ASSERT_EQ(1, c.Config(TCA_AES, key.data(), 16, 1));
    // A bad AES key and a bad DES key leave the AES key and direction in force.
    EXPECT_EQ(0, c.Config(TCA_AES, badKey, 20, 0));
    EXPECT_EQ(0, c.Config(TCA_DES, badKey, 12, 0));
    EXPECT_EQ(0, c.Config(TCA_AES, nullptr, 16, 0));
    EXPECT_EQ((uint32_t)TCA_AES, c.CryptoAlgoritm);
    EXPECT_EQ(1u, c.IsCipher);
    EXPECT_EQ(16, c.LenMultiploData);
    ASSERT_EQ(1, c.Compute(pt.data(), 64, TCM_ECB, nullptr, 0));
    EXPECT_EQ(kEcb128, Result(c));

    // Same for DES: the schedule survives a failed DES Config.
    Bytes dkey = FromHex("133457799bbcdff1");
    TVarnoCrypto d;
    ASSERT_EQ(1, d.Config(TCA_DES, dkey.data(), 8, 1));
    EXPECT_EQ(0, d.Config(TCA_DES, badKey, 12, 1));
    Bytes dpt = FromHex("0123456789abcdef");
    ASSERT_EQ(1, d.Compute(dpt.data(), 8, TCM_ECB, nullptr, 0));
    EXPECT_EQ("85e813540f0ab405", Result(d));
}

TEST(TVarnoCrypto, UnknownCipherModeIsRefused)
{
    Bytes key = FromHex(kKey128), iv = FromHex(kIV), pt = FromHex(kPlain);
    TVarnoCrypto enc, dec;
    ASSERT_EQ(1, enc.Config(TCA_AES, key.data(), 16, 1));
    ASSERT_EQ(1, dec.Config(TCA_AES, key.data(), 16, 0));
    const int bad[] = {0x8003, 0x8008, 1, -1};
    for (int mode : bad) {
        enc.DataResult.Add("x", 1);
        EXPECT_EQ(0, enc.Compute(pt.data(), 64, mode, iv.data(), 16)) << mode;
        EXPECT_EQ(0u, enc.DataResult.LenFileData);
        EXPECT_EQ(0, dec.Compute(pt.data(), 64, mode, nullptr, 0)) << mode;
    }
    // Mode 0 (what the copy-out form passes) is ECB and round-trips, ICV or not.
    ASSERT_EQ(1, enc.Compute(pt.data(), 64, 0, iv.data(), 16));
    EXPECT_EQ(kEcb128, Result(enc));
    Bytes ct(enc.DataResult.FileData, enc.DataResult.FileData + 64);
    ASSERT_EQ(1, dec.Compute(ct.data(), 64, 0, iv.data(), 16));
    EXPECT_EQ(kPlain, Result(dec));
    // Hashes ignore the mode.
    TVarnoCrypto h;
    ASSERT_EQ(1, h.Config(TCA_CRC32, 0));
    EXPECT_EQ(1, h.Compute("123456789", 9, 0x1234, nullptr, 0));
}

TEST(TVarnoCrypto, BlockSizeSurvivesALaterHashConfig)
{
    Bytes key = FromHex(kKey128);
    uint8_t icv[16] = {0};
    TVarnoCrypto c;
    ASSERT_EQ(1, c.Config(TCA_AES, key.data(), 16, 1));
    ASSERT_EQ(1, c.Config(TCA_MD5, 0));
    EXPECT_EQ(16, c.LenMultiploData);
    EXPECT_EQ(1, c.Compute("abc", 3, 0, icv, 16));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Result(c));
    EXPECT_EQ(0, c.Compute("abc", 3, 0, icv, 0));
    c.Clear();
    EXPECT_EQ(0, c.LenMultiploData);
    EXPECT_EQ(0u, c.CryptoAlgoritm);
}

TEST(TVarnoCrypto, GetCryptoMultipleOutput)
{
    struct Row {
        int alg;
        uint16_t lenKey;
        int sha;
        int ok;
        uint16_t value;
    };
    const Row rows[] = {
        {0x12, 0, 0, 1, 16},   {0x14, 0, 0, 1, 16},      {TCA_MD5, 0, 0, 1, 16},  {TCA_CRC16, 0, 0, 1, 2},
        {TCA_CRC32, 0, 0, 1, 4}, {TCA_SHA, 0, 48, 1, 48},  {TCA_SHA, 0, 24, 0, 0},  {TCA_AES, 32, 0, 1, 16},
        {TCA_DES, 24, 0, 1, 8},  {TCA_RSA, 256, 0, 1, 256}, {TCA_RSA, 100, 0, 0, 0}, {TCA_Base64, 0, 0, 0, 0},
        {0, 0, 0, 0, 0},         {0x13, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        uint16_t v = 0;
        EXPECT_EQ(r.ok, TVarnoCrypto::GetCryptoMultipleOutput(r.alg, r.lenKey, &v, r.sha)) << r.alg;
        if (r.ok) {
            EXPECT_EQ(r.value, v) << r.alg;
        }
    }
    EXPECT_EQ(0, TVarnoCrypto::GetCryptoMultipleOutput(TCA_AES, 16, nullptr, 0));
    EXPECT_EQ(3, TVarnoCrypto::GetCryptoType(TCA_DES));
    EXPECT_EQ(0, TVarnoCrypto::GetCryptoType(0));
}

TEST(TVarnoCrypto, CopyOutForm)
{
    TVarnoCrypto c;
    ASSERT_EQ(1, c.Config(TCA_SHA, 20));
    uint8_t *block = (uint8_t *)malloc(3);
    uint32_t len = 3;
    ASSERT_EQ(1, c.Compute("abc", 3, &block, &len));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(20u, len);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(block, len));
    free(block);

    uint8_t *fresh = nullptr;
    uint32_t freshLen = 0;
    ASSERT_EQ(1, c.Config(TCA_CRC32, 0));
    ASSERT_EQ(1, c.Compute("123456789", 9, &fresh, &freshLen));
    EXPECT_EQ("cbf43926", ToHex(fresh, freshLen));
    free(fresh);

    // Either out-pointer missing: the result stays in DataResult.
    ASSERT_EQ(1, c.Compute("123456789", 9, nullptr, &freshLen));
    EXPECT_EQ("cbf43926", Result(c));
    // A failed Compute leaves the caller's block alone.
    uint8_t *keep = nullptr;
    EXPECT_EQ(0, c.Compute(nullptr, 9, &keep, &freshLen));
    EXPECT_EQ(nullptr, keep);
}

TEST(TVarnoCrypto, AddForms)
{
    TVarnoCrypto c;
    ASSERT_EQ(1, c.Config(TCA_MD5, 0));
    EXPECT_EQ(1, c.Add("ab", -1));  // string length
    EXPECT_EQ(1, c.Add("cdef", 1));
    EXPECT_EQ(0, c.Add(nullptr, 3));
    EXPECT_EQ(0, c.Add((TVarnoMemory *)nullptr));
    EXPECT_EQ(3u, c.DataInput.LenFileData);
    ASSERT_EQ(1, c.Compute(0, nullptr, 0));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Result(c));
    TVarnoMemory more;
    more.Add("xyz", 3);
    EXPECT_EQ(1, c.Add(&more));
    EXPECT_EQ("abcxyz", std::string(c.DataInput.GetText()));
}

TEST(TVarnoCrypto, InputInsideTheResultBuffer)
{
    // Hashing the previous result: the input lies in DataResult, which Compute empties.
    TVarnoCrypto c;
    ASSERT_EQ(1, c.Config(TCA_SHA, 32));
    ASSERT_EQ(1, c.Compute("abc", 3, 0, nullptr, 0));
    ASSERT_EQ(1, c.Compute(c.DataResult.FileData, c.DataResult.LenFileData, 0, nullptr, 0));
    uint8_t first[32], md[32];
    unsigned int n = 0;
    EVP_Digest("abc", 3, first, &n, EVP_sha256(), nullptr);
    EVP_Digest(first, 32, md, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(ToHex(md, 32), Result(c));
}

// ---------------------------------------------------------------------------------------
// Seams: buffer hashing and the build stamp run on this module.
// ---------------------------------------------------------------------------------------

TEST(TVarnoCryptoSeams, MemoryHashCalc)
{
    TVarnoMemory m;
    EXPECT_EQ(0, m.HashCalc(TCA_SHA, 20));  // an empty buffer has no hash
    EXPECT_EQ(nullptr, m.HashResult);
    m.Add("abc", 3);
    ASSERT_EQ(1, m.HashCalc(TCA_SHA, 20));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(m.HashResult, m.LenHashResult));
    // The old block is resized to the new digest length.
    ASSERT_EQ(1, m.HashCalc(TCA_SHA, 64));
    EXPECT_EQ(64u, m.LenHashResult);
    EXPECT_EQ("ddaf35a193617aba", ToHex(m.HashResult, 8));
    ASSERT_EQ(1, m.HashCalc(TCA_MD5, 0));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", ToHex(m.HashResult, m.LenHashResult));
    ASSERT_EQ(1, m.HashCalc(TCA_CRC32, 0));
    EXPECT_EQ("352441c2", ToHex(m.HashResult, m.LenHashResult));
    // A failed Config leaves the last digest in place.
    EXPECT_EQ(0, m.HashCalc(TCA_AES, 16));
    EXPECT_EQ("352441c2", ToHex(m.HashResult, m.LenHashResult));
    m.Clear();
    EXPECT_EQ(nullptr, m.HashResult);
    EXPECT_EQ(0u, m.LenHashResult);
}

TEST(TVarnoCryptoSeams, BuildStampIsTheCrc32OfTheStampBlock)
{
    uint8_t block[60];
    ASSERT_EQ(1, CalcBuildCRCInput("QCCID", 0, block));
    uint32_t stamp = 0;
    ASSERT_EQ(1, CalcBuildCRC("QCCID", 0, &stamp));
    EXPECT_EQ(CVarnoCRC32_Calc(block, 60), stamp);
    // Independently: the stored number holds the CRC-32 of all 60 bytes most significant
    // byte first in memory.
    unsigned long ref = 0;
    {
        uint32_t c = 0xFFFFFFFFu;
        for (uint8_t b : block) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        ref = ~c;
    }
    uint8_t mem[4];
    memcpy(mem, &stamp, 4);
    EXPECT_EQ((uint32_t)ref, (uint32_t)mem[0] << 24 | (uint32_t)mem[1] << 16 | (uint32_t)mem[2] << 8 | mem[3]);
    EXPECT_NE(0u, stamp);
}

// ---------------------------------------------------------------------------------------
// Log lines of the failures and traces, captured by a memory log output.
// ---------------------------------------------------------------------------------------

TEST(TVarnoCryptoLog, ErrorAndTraceLines)
{
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebug *saved = _VNDEBUG;
    TVarnoDebugSetting s = {};
    s.TypeOut = VNDBG_OUT_MEMORY;
    s.HeadInfo = 0;
    s.Level = 0xF0000FFF;
    s.MemoryLog = &mem;
    ASSERT_NE(nullptr, dbg.Config_Add(&s));
    _VNDEBUG = &dbg;
    {
        TVarnoCrypto c;
        Bytes key = FromHex(kKey128);
        c.Compute("abc", 3, 0, nullptr, 0);
        c.Config(TCA_SHA, 24);
        c.Config(TCA_AES, key.data(), 20, 1);
        c.Config(TCA_RSA, 0);
        c.Config(TCA_AES, key.data(), 16, 1);
        c.Compute(key.data(), 15, TCM_ECB, nullptr, 0);
        c.Compute(key.data(), 0, TCM_ECB, nullptr, 0);
        c.Compute(key.data(), 16, TCM_CBC, key.data(), 8);
        uint16_t m;
        TVarnoCrypto::GetCryptoMultipleOutput(TCA_Base64, 0, &m, 0);
    }
    _VNDEBUG = saved;
    dbg.Close();
    const std::string text(mem.GetTextSafe(), mem.GetLen());
    const char *expected[] = {
        "SetCryptoAlgoritm=[0] e Invalido\n",
        "Parametro invalido, InputTouse=[",
        "SetCryptoAlgoritmSHA=[24] nao e valido\n",
        "Falha na aes_Init\n",
        "CRYPTO: SetCryptoAlgoritm=[112] nao suportado\n",
        "CryptoAlgoritm=[80]: Tamanho LenInputTouse=[15] nao e multiplo de LenMultiploData=[16]\n",
        "Nenhum dado foi adicionado para criptografia\n",
        "Tamanho LenICV=[8] e invalido do LenMultiploData=[16] \n",
        "Parametro invalido, SetCryptoAlgoritm=[0x40]\n",
        "<TVarnoCrypto::Config SetCryptoAlgoritm=[80] >\n",
        "</TVarnoCrypto::Config result=[1]>\n",
        "</TVarnoCrypto::Compute result=[0]>\n",
    };
    for (const char *e : expected) EXPECT_NE(std::string::npos, text.find(e)) << e << "\n--- log:\n" << text;
}
