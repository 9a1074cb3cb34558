// The CTR_DRBG generator against SP 800-90A CTR_DRBG (AES-128, derivation function): a
// small independent reference written here over OpenSSL's AES, itself checked against a
// NIST CAVP vector, plus the generator's own steps (two requests per chunk, zero removal).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TCVarnoCrypto_RNG.h"
#include "HexUtil.h"

namespace {

using HexUtil::Bytes;
using HexUtil::FromHex;
using HexUtil::ToHex;

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// AES-128 enciphering of one block with OpenSSL.
void OsslAes128(const uint8_t *key, const uint8_t *in, uint8_t *out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out, &n, in, 16);
    EVP_CIPHER_CTX_free(c);
}

// Reference CTR_DRBG (SP 800-90A 10.2.1 with Block_Cipher_df of 10.3.2), AES-128, seedlen 32.
struct RefDrbg {
    uint8_t K[16] = {};
    uint8_t V[16] = {};
    uint32_t counter = 0;

    static Bytes BCC(const uint8_t *key, const Bytes &data)
    {
        uint8_t chain[16] = {};
        for (size_t off = 0; off < data.size(); off += 16) {
            uint8_t x[16];
            for (int i = 0; i < 16; ++i) x[i] = chain[i] ^ data[off + i];
            OsslAes128(key, x, chain);
        }
        return Bytes(chain, chain + 16);
    }

    static Bytes DF(const Bytes &input)
    {
        Bytes S;
        uint32_t L = (uint32_t)input.size(), N = 32;
        for (int s = 24; s >= 0; s -= 8) S.push_back((uint8_t)(L >> s));
        for (int s = 24; s >= 0; s -= 8) S.push_back((uint8_t)(N >> s));
        S = Cat(S, input);
        S.push_back(0x80);
        while (S.size() % 16) S.push_back(0);
        uint8_t key[16];
        for (int i = 0; i < 16; ++i) key[i] = (uint8_t)i;
        Bytes temp;
        for (uint32_t i = 0; temp.size() < 32; ++i) {
            Bytes IV(16, 0);
            IV[0] = (uint8_t)(i >> 24);
            IV[1] = (uint8_t)(i >> 16);
            IV[2] = (uint8_t)(i >> 8);
            IV[3] = (uint8_t)i;
            temp = Cat(temp, BCC(key, Cat(IV, S)));
        }
        uint8_t X[16], out[32];
        memcpy(X, temp.data() + 16, 16);
        OsslAes128(temp.data(), X, out);
        OsslAes128(temp.data(), out, out + 16);
        return Bytes(out, out + 32);
    }

    void Inc()
    {
        for (int i = 15; i >= 0; --i)
            if (++V[i]) break;
    }

    void Update(const Bytes &provided)
    {
        uint8_t temp[32];
        for (int i = 0; i < 2; ++i) {
            Inc();
            OsslAes128(K, V, temp + 16 * i);
        }
        for (int i = 0; i < 32; ++i) temp[i] ^= provided[i];
        memcpy(K, temp, 16);
        memcpy(V, temp + 16, 16);
    }

    void Instantiate(const Bytes &seedMaterial)
    {
        memset(K, 0, 16);
        memset(V, 0, 16);
        Update(DF(seedMaterial));
        counter = 1;
    }

    void Reseed(const Bytes &entropy, const Bytes &additional)
    {
        Update(DF(Cat(entropy, additional)));
        counter = 1;
    }

    Bytes Generate(size_t n, Bytes additional = {}, const Bytes *entropyForReseed = nullptr)
    {
        if (entropyForReseed && counter > 2000000) {
            Reseed(*entropyForReseed, additional);
            additional.clear();
        }
        Bytes add(32, 0);
        if (!additional.empty()) {
            add = DF(additional);
            Update(add);
        }
        Bytes out;
        while (out.size() < n) {
            Inc();
            uint8_t blk[16];
            OsslAes128(K, V, blk);
            out.insert(out.end(), blk, blk + 16);
        }
        out.resize(n);
        Update(add);
        counter++;
        return out;
    }
};

// NIST CAVP CTR_DRBG, [AES-128 use df] [PredictionResistance = False], COUNT = 0, with the
// intermediate values of the test file.
const char *kCavpEntropy = "0f65da13dca407999d4773c2b4a11d85";
const char *kCavpNonce = "5209e5b4ed82a234";
const char *kCavpInstKey = "0c42ea6804303954deb197a07e6dbdd2";
const char *kCavpInstV = "80941680713df715056fb2a3d2e998b2";
const char *kCavpReseedEntropy = "1dea0a12c52bf64339dd291c80d8ca89";
const char *kCavpReseedKey = "32fbfd0109f364ed21ef21a6e5c763e7";
const char *kCavpReseedV = "f2bacbb233252fba35fb0582f9286179";
const char *kCavpGen1Key = "757c8eb766f9aaa4650d6500b58624a3";
const char *kCavpGen1V = "99003d630bba500fe17c37f8c7331bf6";
const char *kCavpReturned =
    "2859cc468a76b08661ffd23b28547ffd0997ad526a0f51261b99ed3a37bd407b"
    "f418dbe6c6c3e26ed0ddefcb7474d899bd99f3655427519fc5b4057bcaf306d4";
const char *kCavpGen2Key = "e421ff2445e04992faf36cf9a5eaf1f9";
const char *kCavpGen2V = "5907ab447a88e5106753507cc97e0fd5";

// The DRBG key K of our state, read back from its expanded schedule (first four words).
std::string KeyOf(const CVarnoRNG &s)
{
    uint8_t k[16];
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) k[4 * i + b] = (uint8_t)(s.Key.RoundKey[i] >> (24 - 8 * b));
    return ToHex(k, 16);
}

Bytes Seed64(uint8_t base)
{
    Bytes s(64);
    for (int i = 0; i < 64; ++i) s[i] = (uint8_t)(base + 7 * i);
    return s;
}

struct CallbackLog {
    int flag1 = 0;
    int flag0 = 0;
    int failAtFlag0Call = -1;  // answer 0 at this flag-0 call (0-based), -1 never
    bool failFlag1 = false;
};

uint8_t CountingCallback(CVarnoRNG *, void *param, uint8_t flag)
{
    auto *log = (CallbackLog *)param;
    if (flag) {
        log->flag1++;
        return log->failFlag1 ? 0 : 1;
    }
    int idx = log->flag0++;
    return idx == log->failAtFlag0Call ? 0 : 1;
}

// The zero removal, written from its description.
void RefRemoveZeros(Bytes &b)
{
    int sub = 0xFA;
    int remembered = 0;
    for (auto &x : b) {
        if (x) {
            if (!remembered) remembered = x;
            continue;
        }
        x = (uint8_t)sub;
        if (--sub == 0) sub = remembered ? remembered : 0xF0;
    }
}

}  // namespace

TEST(TCVarnoCryptoRNG, ReferenceMatchesCavpVector)
{
    RefDrbg ref;
    ref.Instantiate(Cat(FromHex(kCavpEntropy), FromHex(kCavpNonce)));
    EXPECT_EQ(kCavpInstKey, ToHex(ref.K, 16));
    EXPECT_EQ(kCavpInstV, ToHex(ref.V, 16));
    ref.Reseed(FromHex(kCavpReseedEntropy), {});
    EXPECT_EQ(kCavpReseedKey, ToHex(ref.K, 16));
    EXPECT_EQ(kCavpReseedV, ToHex(ref.V, 16));
    ref.Generate(64);
    EXPECT_EQ(kCavpGen1Key, ToHex(ref.K, 16));
    EXPECT_EQ(kCavpGen1V, ToHex(ref.V, 16));
    EXPECT_EQ(kCavpReturned, ToHex(ref.Generate(64)));
    EXPECT_EQ(kCavpGen2Key, ToHex(ref.K, 16));
    EXPECT_EQ(kCavpGen2V, ToHex(ref.V, 16));
}

TEST(TCVarnoCryptoRNG, StepsMatchCavpVector)
{
    // The vector's seeds are shorter than the generator's 64-byte minimum, so its steps are
    // driven one by one here.
    CVarnoRNG s;
    memset(&s, 0, sizeof(s));
    const uint8_t zeroKey[16] = {};
    ASSERT_EQ(0, aes_Init(&s.Key, zeroKey, 16, 1));
    Bytes seed = Cat(FromHex(kCavpEntropy), FromHex(kCavpNonce));
    uint8_t df[32];
    ASSERT_EQ(1, CVarnoRNG_DF(seed.data(), (uint32_t)seed.size(), df));
    ASSERT_EQ(1, CVarnoRNG_Update(&s, df));
    EXPECT_EQ(kCavpInstKey, KeyOf(s));
    EXPECT_EQ(kCavpInstV, ToHex(s.V, 16));
    Bytes reseed = FromHex(kCavpReseedEntropy);
    ASSERT_EQ(1, CVarnoRNG_DF(reseed.data(), (uint32_t)reseed.size(), df));
    ASSERT_EQ(1, CVarnoRNG_Update(&s, df));
    s.ReseedCounter = 1;
    EXPECT_EQ(kCavpReseedKey, KeyOf(s));
    EXPECT_EQ(kCavpReseedV, ToHex(s.V, 16));
    uint8_t out[64];
    ASSERT_EQ(1, CVarnoRNG_Generate(&s, out, 64, nullptr, 0));
    EXPECT_EQ(kCavpGen1Key, KeyOf(s));
    EXPECT_EQ(kCavpGen1V, ToHex(s.V, 16));
    ASSERT_EQ(1, CVarnoRNG_Generate(&s, out, 64, nullptr, 0));
    EXPECT_EQ(kCavpReturned, ToHex(out, 64));
    EXPECT_EQ(kCavpGen2Key, KeyOf(s));
    EXPECT_EQ(kCavpGen2V, ToHex(s.V, 16));
    EXPECT_EQ(3u, s.ReseedCounter);
}

TEST(TCVarnoCryptoRNG, DerivationFunctionMatchesReference)
{
    std::mt19937 rng(1);
    const uint32_t lens[] = {1, 15, 16, 17, 55, 56, 64, 100, 383, 384};
    for (uint32_t n : lens) {
        Bytes in(n);
        for (auto &x : in) x = (uint8_t)rng();
        uint8_t out[32];
        ASSERT_EQ(1, CVarnoRNG_DF(in.data(), n, out));
        EXPECT_EQ(ToHex(RefDrbg::DF(in)), ToHex(out, 32)) << n;
    }
    Bytes big(385, 1);
    uint8_t out[32];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(0, CVarnoRNG_DF(big.data(), 385, out));
    EXPECT_EQ(std::string(64, '0'), ToHex(out, 32));  // zeroed on failure
}

TEST(TCVarnoCryptoRNG, RandomIsTheSecondOfTwoRequestsPerChunk)
{
    const uint32_t lens[] = {1, 15, 16, 17, 1000, 1024, 1025, 2048, 3000};
    for (uint32_t n : lens) {
        Bytes seed = Seed64(3);
        CVarnoRNG s;
        ASSERT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 64, nullptr, nullptr));
        EXPECT_EQ(1, s.IsInit);
        EXPECT_EQ(1u, s.ReseedCounter);
        RefDrbg ref;
        ref.Instantiate(seed);
        ASSERT_EQ(ToHex(ref.K, 16), KeyOf(s));
        ASSERT_EQ(ToHex(ref.V, 16), ToHex(s.V, 16));

        Bytes out(n);
        ASSERT_EQ(1, CVarnoRNG_Random(&s, out.data(), n, 0));
        Bytes expected;
        for (uint32_t off = 0; off < n; off += 1024) {
            size_t chunk = std::min<size_t>(1024, n - off);
            ref.Generate(chunk);
            expected = Cat(expected, ref.Generate(chunk));
        }
        EXPECT_EQ(ToHex(expected), ToHex(out)) << n;
        EXPECT_EQ(ref.counter, s.ReseedCounter) << n;  // two requests per chunk
        EXPECT_EQ(ToHex(ref.V, 16), ToHex(s.V, 16));
    }
}

TEST(TCVarnoCryptoRNG, RandomEqualsSecondGenerateOnSameState)
{
    Bytes seed = Seed64(9);
    CVarnoRNG a, b;
    ASSERT_EQ(1, CVarnoRNG_Init(&a, seed.data(), 64, nullptr, nullptr));
    b = a;
    uint8_t ra[1024], g1[1024], g2[1024];
    ASSERT_EQ(1, CVarnoRNG_Random(&a, ra, 1024, 0));
    ASSERT_EQ(1, CVarnoRNG_Generate(&b, g1, 1024, nullptr, 0));
    ASSERT_EQ(1, CVarnoRNG_Generate(&b, g2, 1024, nullptr, 0));
    EXPECT_EQ(0, memcmp(ra, g2, 1024));
    EXPECT_NE(0, memcmp(g1, g2, 1024));
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
}

TEST(TCVarnoCryptoRNG, InitLimits)
{
    Bytes seed(400, 0x5A);
    CVarnoRNG s;
    EXPECT_EQ(0, CVarnoRNG_Init(&s, seed.data(), 32, nullptr, nullptr));  // a reseed needs 64
    EXPECT_EQ(0, s.IsInit);
    EXPECT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 64, nullptr, nullptr));
    EXPECT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 384, nullptr, nullptr));
    // 385: refused, the flag cleared and nothing else touched.
    CVarnoRNG before = s;
    EXPECT_EQ(0, CVarnoRNG_Init(&s, seed.data(), 385, nullptr, nullptr));
    EXPECT_EQ(0, s.IsInit);
    before.IsInit = 0;
    EXPECT_EQ(0, memcmp(&before, &s, sizeof(s)));
    EXPECT_EQ(0, CVarnoRNG_Init(&s, nullptr, 64, nullptr, nullptr));
    EXPECT_EQ(0, CVarnoRNG_Init(&s, seed.data(), 0, nullptr, nullptr));
    EXPECT_EQ(0, CVarnoRNG_Init(nullptr, seed.data(), 64, nullptr, nullptr));

    uint8_t buf[16];
    EXPECT_EQ(0, CVarnoRNG_Random(&s, buf, 16, 0));  // not initialised
    ASSERT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 64, nullptr, nullptr));
    EXPECT_EQ(0, CVarnoRNG_Random(&s, nullptr, 16, 0));
    EXPECT_EQ(0, CVarnoRNG_Random(&s, buf, 0, 0));
    EXPECT_EQ(0, CVarnoRNG_Random(nullptr, buf, 16, 0));

    // Request limits.
    std::vector<uint8_t> out(1025), add(257, 1);
    EXPECT_EQ(0, CVarnoRNG_Generate(&s, out.data(), 1025, nullptr, 0));
    EXPECT_EQ(0, CVarnoRNG_Generate(&s, out.data(), 16, add.data(), 257));
    EXPECT_EQ(1, CVarnoRNG_Generate(&s, out.data(), 1024, add.data(), 256));
}

TEST(TCVarnoCryptoRNG, AdditionalInputMatchesReference)
{
    Bytes seed = Seed64(77);
    CVarnoRNG s;
    ASSERT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 64, nullptr, nullptr));
    RefDrbg ref;
    ref.Instantiate(seed);
    Bytes add(100);
    for (size_t i = 0; i < add.size(); ++i) add[i] = (uint8_t)(i * 3);
    uint8_t out[48];
    ASSERT_EQ(1, CVarnoRNG_Generate(&s, out, 48, add.data(), (uint32_t)add.size()));
    EXPECT_EQ(ToHex(ref.Generate(48, add)), ToHex(out, 48));
    EXPECT_EQ(ToHex(ref.K, 16), KeyOf(s));
}

TEST(TCVarnoCryptoRNG, SameSeedSameOutputAndSeedReadAgainAtReseed)
{
    Bytes seedA = Seed64(1), seedB = Seed64(1);
    CVarnoRNG a, b;
    ASSERT_EQ(1, CVarnoRNG_Init(&a, seedA.data(), 64, nullptr, nullptr));
    ASSERT_EQ(1, CVarnoRNG_Init(&b, seedB.data(), 64, nullptr, nullptr));
    // Changing b's seed block after Init has no effect until a reseed.
    seedB[0] ^= 0xFF;
    uint8_t oa[100], ob[100];
    ASSERT_EQ(1, CVarnoRNG_Random(&a, oa, 100, 0));
    ASSERT_EQ(1, CVarnoRNG_Random(&b, ob, 100, 0));
    EXPECT_EQ(0, memcmp(oa, ob, 100));

    // Past the reseed interval the next request reseeds from the block as it is now.
    RefDrbg ref;
    ref.Instantiate(Seed64(1));
    ref.Generate(100);
    ref.Generate(100);
    a.ReseedCounter = b.ReseedCounter = ref.counter = VARNO_RNG_RESEED_INTERVAL + 1;
    ASSERT_EQ(1, CVarnoRNG_Random(&a, oa, 100, 0));
    ASSERT_EQ(1, CVarnoRNG_Random(&b, ob, 100, 0));
    EXPECT_NE(0, memcmp(oa, ob, 100));
    ref.Generate(100, {}, &seedB);
    EXPECT_EQ(ToHex(ref.Generate(100)), ToHex(ob, 100));
    EXPECT_EQ(3u, b.ReseedCounter);  // 1 after the reseed, +1 per request

    // Reseeding with additional input uses it for the reseed only.
    CVarnoRNG c;
    ASSERT_EQ(1, CVarnoRNG_Init(&c, seedA.data(), 64, nullptr, nullptr));
    RefDrbg refC;
    refC.Instantiate(seedA);
    c.ReseedCounter = refC.counter = VARNO_RNG_RESEED_INTERVAL + 1;
    Bytes add(20, 0x33);
    uint8_t oc[32];
    ASSERT_EQ(1, CVarnoRNG_Generate(&c, oc, 32, add.data(), 20));
    EXPECT_EQ(ToHex(refC.Generate(32, add, &seedA)), ToHex(oc, 32));
}

TEST(TCVarnoCryptoRNG, CallbackCallsAndFailures)
{
    Bytes seed = Seed64(5);
    CVarnoRNG s;
    CallbackLog log;
    ASSERT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 64, CountingCallback, &log));
    EXPECT_EQ(1, log.flag1);
    EXPECT_EQ(1, log.flag0);  // the instantiation's reseed
    uint8_t buf[2048];
    ASSERT_EQ(1, CVarnoRNG_Random(&s, buf, 1024, 0));
    EXPECT_EQ(3, log.flag0);
    ASSERT_EQ(1, CVarnoRNG_Random(&s, buf, 2048, 0));
    EXPECT_EQ(7, log.flag0);
    ASSERT_EQ(1, CVarnoRNG_Generate(&s, buf, 16, buf + 100, 10));  // additional input: one more
    EXPECT_EQ(9, log.flag0);

    CallbackLog refuse;
    refuse.failFlag1 = true;
    EXPECT_EQ(0, CVarnoRNG_Init(&s, seed.data(), 64, CountingCallback, &refuse));
    EXPECT_EQ(0, s.IsInit);
    EXPECT_EQ(0, refuse.flag0);

    CallbackLog later;
    later.failAtFlag0Call = 2;  // the second Update of the first Random
    ASSERT_EQ(1, CVarnoRNG_Init(&s, seed.data(), 64, CountingCallback, &later));
    EXPECT_EQ(0, CVarnoRNG_Random(&s, buf, 16, 0));
}

TEST(TCVarnoCryptoRNG, RemoveZeros)
{
    // 256 KiB of output holds about a thousand zero bytes: enough to run the substitute down
    // through 0x01 and restart it at the remembered byte.
    const uint32_t n = 256 * 1024;
    Bytes seed = Seed64(11);
    CVarnoRNG a, b;
    ASSERT_EQ(1, CVarnoRNG_Init(&a, seed.data(), 64, nullptr, nullptr));
    b = a;
    Bytes raw(n), clean(n);
    ASSERT_EQ(1, CVarnoRNG_Random(&a, raw.data(), n, 0));
    ASSERT_EQ(1, CVarnoRNG_Random(&b, clean.data(), n, 1));
    size_t zeros = 0;
    std::vector<size_t> zeroAt;
    for (size_t i = 0; i < n; ++i)
        if (!raw[i]) zeroAt.push_back(i), zeros++;
    ASSERT_GT(zeros, 300u);
    for (uint8_t x : clean) ASSERT_NE(0, x);
    EXPECT_EQ(0xFA, clean[zeroAt[0]]);
    EXPECT_EQ(0xF9, clean[zeroAt[1]]);
    Bytes expected = raw;
    RefRemoveZeros(expected);
    EXPECT_EQ(expected, clean);
    // The 251st zero restarts at the first non-zero byte of the buffer.
    size_t firstNonZero = 0;
    while (!raw[firstNonZero]) ++firstNonZero;
    EXPECT_EQ(raw[firstNonZero], clean[zeroAt[250]]);
}
