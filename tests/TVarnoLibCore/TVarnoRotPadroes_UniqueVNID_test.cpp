// The machine identifier from fixed machine facts, against OpenSSL's digests.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "TVarnoCrypto.h"
#include "TVarnoRotPadroes.h"

namespace {

struct FakeFacts {
    std::string host = "fake-host-01";
    std::string user = "fake-user";
    std::string product = "FakeDisk 2000";
    std::string vendor = "FakeVendor";
    std::string serial = "SN-0123456789";
    std::string cpuName = "Fake CPU @ 1.00GHz";
    std::string cpuIdent = "Intel64 Family 6 Model 1 Stepping 2";
    bool diskFails = false;
    bool cpuFails = false;
    int diskReads = 0;
    int cpuReads = 0;
};
FakeFacts g_facts;

void Put(char (&field)[100], const std::string &text)
{
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size() < 100 ? text.size() : 100);  // may fill all 100
}

const TVarnoMachineFacts kFake = {
    [] { return g_facts.host.c_str(); },
    [] { return g_facts.user.c_str(); },
    [](int seq, TVarnoDiskInfo *d) {
        g_facts.diskReads++;
        if (g_facts.diskFails || seq != 0)
            return 0;
        Put(d->Product, g_facts.product);
        Put(d->Vendor, g_facts.vendor);
        Put(d->SerialNumber, g_facts.serial);
        return 1;
    },
    [](TVarnoCPUInfo *c) {
        g_facts.cpuReads++;
        if (g_facts.cpuFails)
            return 0;
        Put(c->Name, g_facts.cpuName);
        Put(c->Identifier, g_facts.cpuIdent);
        return 1;
    },
};

std::string Digest(const EVP_MD *md, const std::string &in)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
    return std::string((const char *)out, n);
}

std::string Crc32(const std::string &in)
{
    TVarnoCrypto c;
    c.Config(TCA_CRC32, 0);
    c.Compute(in.data(), (uint32_t)in.size(), 0, nullptr, 0);
    return std::string((const char *)c.DataResult.FileData, c.DataResult.GetLen());
}

std::string Bytes(const TVarnoMemory &m)
{
    return std::string((const char *)m.FileData, m.GetLen());
}

class UniqueVNID : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_facts = FakeFacts();
        VNRP.myPC_FactsSource = &kFake;
        VNRP.myPC_UniqueVNIDReset();
    }
    void TearDown() override
    {
        VNRP.myPC_FactsSource = nullptr;
        VNRP.myPC_UniqueVNIDReset();
    }
    std::string Input(bool withUser) const
    {
        return g_facts.host + (withUser ? g_facts.user : "") + g_facts.product + g_facts.vendor + g_facts.serial +
               g_facts.cpuName + g_facts.cpuIdent;
    }
};

TEST_F(UniqueVNID, DigestsOfTheFactsInOrder)
{
    for (int user : {0, 1}) {
        SCOPED_TRACE(user);
        std::string in = Input(user != 0);
        TVarnoMemory out;
        ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_MD5, user, &out));
        EXPECT_EQ(Digest(EVP_md5(), in), Bytes(out));
        ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_CRC32, user, &out));
        EXPECT_EQ(Crc32(in), Bytes(out));
        EXPECT_EQ(4u, out.GetLen());
        ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_SHA, user, &out));
        EXPECT_EQ(Digest(EVP_sha256(), in), Bytes(out));
    }
    // The two variants differ; any non-zero UseUserLogin is the variant with the user.
    TVarnoMemory a, b, c;
    VNRP.myPC_UniqueVNID(TCA_SHA, 0, &a);
    VNRP.myPC_UniqueVNID(TCA_SHA, 1, &b);
    VNRP.myPC_UniqueVNID(TCA_SHA, 5, &c);
    EXPECT_NE(Bytes(a), Bytes(b));
    EXPECT_EQ(Bytes(b), Bytes(c));
}

TEST_F(UniqueVNID, FactsAreReadOnceAndKept)
{
    TVarnoMemory out;
    ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_SHA, 1, nullptr));  // fills the cache only
    EXPECT_EQ(1, g_facts.diskReads);
    EXPECT_EQ(1, g_facts.cpuReads);
    std::string expected = Digest(EVP_sha256(), Input(true));
    g_facts.host = "another-host";  // a change after the first call is not seen
    ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_MD5, 0, &out));
    ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_SHA, 1, &out));
    EXPECT_EQ(expected, Bytes(out));
    EXPECT_EQ(1, g_facts.diskReads);
    EXPECT_EQ(1, g_facts.cpuReads);
}

TEST_F(UniqueVNID, UnknownAlgorithmIsRefusedWithAValidCache)
{
    TVarnoMemory out;
    ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_SHA, 0, nullptr));
    out.AddString("untouched");
    EXPECT_EQ(0, VNRP.myPC_UniqueVNID(0x20, 0, &out));  // CRC-16
    EXPECT_EQ("untouched", Bytes(out));
    EXPECT_EQ(0, VNRP.myPC_UniqueVNID(0x50, 1, &out));
    EXPECT_EQ(1, VNRP.myPC_UniqueVNIDValid);
}

TEST_F(UniqueVNID, UnreadableFactsGiveNoIdentifierAndAreTriedAgain)
{
    for (bool disk : {true, false}) {
        SCOPED_TRACE(disk ? "disk" : "processor");
        SetUp();
        g_facts.diskFails = disk;
        g_facts.cpuFails = !disk;
        TVarnoMemory out;
        out.AddString("untouched");
        EXPECT_EQ(0, VNRP.myPC_UniqueVNID(TCA_SHA, 1, &out));
        EXPECT_EQ(0, VNRP.myPC_UniqueVNID(TCA_SHA, 1, nullptr));
        EXPECT_EQ("untouched", Bytes(out));
        EXPECT_EQ(2, disk ? g_facts.diskReads : g_facts.cpuReads);
        // Once the facts can be read, the identifier is there.
        g_facts.diskFails = g_facts.cpuFails = false;
        ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_SHA, 1, &out));
        EXPECT_EQ(Digest(EVP_sha256(), Input(true)), Bytes(out));
    }
}

TEST_F(UniqueVNID, EmptyTextsAddNothingAndLongOnesAreCut)
{
    g_facts.vendor = "";
    g_facts.user = "";
    g_facts.serial = std::string(100, 'S');  // fills the whole field, no terminator
    TVarnoMemory with, without;
    ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_MD5, 1, &with));
    ASSERT_EQ(1, VNRP.myPC_UniqueVNID(TCA_MD5, 0, &without));
    EXPECT_EQ(Bytes(with), Bytes(without));
    g_facts.serial = std::string(99, 'S');
    EXPECT_EQ(Digest(EVP_md5(), Input(false)), Bytes(with));
}

}  // namespace
