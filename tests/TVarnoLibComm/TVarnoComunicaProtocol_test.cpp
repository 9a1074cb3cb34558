// Message frame, library commands and request/answer over an in-memory connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include "ComunicaTestUtil.h"
#include "TCVarnoCrypto.h"
#include "TVarnoComunicaProtocol.h"
#include "TVarnoRotPadroes.h"

namespace {

std::vector<uint8_t> AesEcb(const std::vector<uint8_t> &key, const std::vector<uint8_t> &in, bool enc)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
    EVP_CipherFinal_ex(c, out.data() + n, &f);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)(n + f));
    return out;
}

// One enciphered block as the frame carries it: AES(block XOR IV), IV restarting per block.
std::vector<uint8_t> EncBlock(const std::vector<uint8_t> &key, std::vector<uint8_t> block, const std::vector<uint8_t> &iv)
{
    block.resize(16, 0);
    for (int i = 0; i < 16; i++) block[i] ^= iv[i];
    return AesEcb(key, block, true);
}

const std::vector<uint8_t> kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                   0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const std::vector<uint8_t> kIV = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct Fixture : ::testing::Test {
    MemConex conn;
    TVarnoComunicaProtocol proto;
    uint32_t savedBuild = 0;
    void SetUp() override
    {
        savedBuild = VNRP.myAPP_FirmVersionBuild;
        VNRP.myAPP_FirmVersionBuild = 0xA1B2C3D4;
        proto.ConexClientBase = &conn;
    }
    void TearDown() override { VNRP.myAPP_FirmVersionBuild = savedBuild; }
    void SessionOn(TVarnoComunicaProtocol &p)
    {
        TVarnoMemory key;
        key.Add(kKey.data(), 16);
        ASSERT_EQ(0, p.CryptoConfig(TCA_AES, &key));
        p.CryptoICVRead.LoadFromMemory(kIV.data(), 16);
        p.CryptoICVWrite.LoadFromMemory(kIV.data(), 16);
        p.HasKeySessionEnabled = 1;
    }
};

using Frame = Fixture;

TEST_F(Frame, PlainMessageWithoutDataIsExactly16Bytes)
{
    ASSERT_EQ(0, proto.WriteMessage(0x0004, 0, nullptr, nullptr, 0));
    EXPECT_EQ(VNE_INVALID_PARAM, proto.WriteMessage(0x0004, 0, (TVarnoMemory *)nullptr, 0));
    EXPECT_EQ(Bytes({0xDC, 0x01, 0x04, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0}), conn.Out);
}

TEST_F(Frame, ErrorWordAnswerIs20Bytes)
{
    TVarnoMemory none;
    ASSERT_EQ(0, proto.WriteMessage(0x0011, 5, &none, 1));
    EXPECT_EQ(Bytes({0xDC, 0x01, 0x11, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 1, 0, 0, 0, 0, 0, 0, 0x10, 5, 0, 0, 0}), conn.Out);
    EXPECT_EQ(1u, conn.Sends.size());
}

TEST_F(Frame, PlainDataLeavesInOneWriteWithHeader)
{
    TVarnoMemory data;
    for (int i = 0; i < 300; i++) data.AddByte((uint8_t)i);
    ASSERT_EQ(0, proto.WriteMessage(0x000C, 0, &data, 0));
    std::vector<uint8_t> want = {0xDC, 0x01, 0x0C, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0x2C, 0x01, 0, 0};
    want.insert(want.end(), data.FileData, data.FileData + 300);
    EXPECT_EQ(want, conn.Out);
    EXPECT_EQ(1u, conn.Sends.size()) << "header and data gathered into one send";
}

TEST_F(Frame, EncipheredDataIsPaddedPerBlockWithRestartingIV)
{
    SessionOn(proto);
    TVarnoMemory data;
    std::vector<uint8_t> plain;
    for (int i = 0; i < 20; i++) plain.push_back((uint8_t)(0xA0 + i));
    data.Add(plain.data(), 20);
    ASSERT_EQ(0, proto.WriteMessage(0x000C, 0, &data, 0));
    std::vector<uint8_t> want = {0xDC, 0x01, 0x0C, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 0, 0, 20, 0, 0, 0x10, 0x50, 0, 0, 0};
    auto b1 = EncBlock(kKey, std::vector<uint8_t>(plain.begin(), plain.begin() + 16), kIV);
    auto b2 = EncBlock(kKey, std::vector<uint8_t>(plain.begin() + 16, plain.end()), kIV);
    want.insert(want.end(), b1.begin(), b1.end());
    want.insert(want.end(), b2.begin(), b2.end());
    EXPECT_EQ(want, conn.Out);

    // the reader hands 16 and then 4 bytes to its sink
    MemConex in;
    in.Feed(conn.Out);
    TVarnoComunicaProtocol reader;
    reader.ConexClientBase = &in;
    SessionOn(reader);
    std::vector<uint32_t> pieces;
    TVarnoMemory got;
    struct Ctx { std::vector<uint32_t> *p; TVarnoMemory *m; } ctx{&pieces, &got};
    TVarnoComunicaMessageHeader h;
    ASSERT_EQ(0, reader.ReadMessage(&h,
                                    [](uint32_t, const uint8_t *d, uint32_t n, void *c) -> VNError {
                                        ((Ctx *)c)->p->push_back(n);
                                        ((Ctx *)c)->m->Add(d, n);
                                        return 0;
                                    },
                                    &ctx, 0));
    EXPECT_EQ((std::vector<uint32_t>{16, 4}), pieces);
    EXPECT_EQ(plain, std::vector<uint8_t>(got.FileData, got.FileData + got.LenFileData));
    EXPECT_EQ(0x50u, h.CryptoAlgoritm);
}

TEST_F(Frame, SequenceRunsFrom1To254AndAnswersCarryTheCurrentValue)
{
    TVarnoComunicaMessageHeader h{};
    proto.ConfigureMessage(&h, 0);
    EXPECT_EQ(1, h.CodSequence);
    std::vector<int> seen;
    for (int i = 0; i < 256; i++) {
        proto.ConfigureMessage(&h, 1);
        seen.push_back(h.CodSequence);
    }
    EXPECT_EQ(2, seen[0]);
    EXPECT_EQ(254, seen[252]);
    EXPECT_EQ(1, seen[253]);
    for (int s : seen) EXPECT_TRUE(s >= 1 && s <= 254);
}

TEST_F(Frame, MaxLenDataBlockZeroMeans256)
{
    proto.MaxLenDataBlock = 0;
    proto.ConfigureMessage(nullptr, 0);
    EXPECT_EQ(256, proto.LenDataBlockUse);
}

struct ReadCase {
    const char *name;
    std::vector<uint8_t> bytes;
    VNError result;
    uint32_t infoErro;
    std::vector<uint8_t> data;
};

TEST_F(Frame, ReaderTable)
{
    std::vector<ReadCase> cases;
    {   // three extra words with only flag bit 0: InfoErro read, 8 bytes dropped, then data
        auto b = RawHeader(5, 1, (3u << 28) | 2);
        PutLE32(b, 87); PutLE32(b, 0xEEEEEEEE); PutLE32(b, 0xFFFFFFFF);
        b.push_back(0x61); b.push_back(0x62);
        cases.push_back({"skip-extra-words", b, 0, 87, {0x61, 0x62}});
    }
    {   // flags 0 and 1 with one extra word: 154
        auto b = RawHeader(5, 3, (1u << 28));
        PutLE32(b, 7);
        cases.push_back({"words-inconsistent", b, VNE_COM_BAD_INFOHEADER, 7, {}});
    }
    {   // flag 0 without extra words: no word read
        auto b = RawHeader(5, 1, 1);
        b.push_back(0x33);
        cases.push_back({"flag-without-word", b, 0, 0, {0x33}});
    }
    cases.push_back({"bad-magic", {0xDD, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, VNE_COM_BAD_MAGIC, 0, {}});
    cases.push_back({"short-header", {0xDC, 1, 5, 0, 0, 0}, VNE_DISCONNECTED, 0, {}});
    {   // enciphered data while the session is off
        auto b = RawHeader(5, 2, (1u << 28) | 16);
        PutLE32(b, 0x50);
        b.resize(b.size() + 16, 0);
        cases.push_back({"crypto-while-off", b, VNE_COM_CRYPTO_DISABLED, 0, {}});
    }
    {   // a length word far beyond what a session accepts: refused before reading
        auto b = RawHeader(5, 0, 0x0FFFFFFF);
        cases.push_back({"oversize", b, VNE_INVALID_MSG_LEN, 0, {}});
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemConex in;
        in.Feed(c.bytes);
        TVarnoComunicaProtocol p;
        p.ConexClientBase = &in;
        TVarnoMemory data;
        TVarnoComunicaMessageHeader h;
        EXPECT_EQ(c.result, p.ReadMessage(&h, &data, 0));
        EXPECT_EQ(c.infoErro, h.InfoErro);
        if (c.result == 0) {
            EXPECT_EQ(c.data, std::vector<uint8_t>(data.FileData, data.FileData + data.LenFileData));
        }
        if (c.result == VNE_INVALID_MSG_LEN) {
            EXPECT_EQ(0u, data.LenFileData);
        }
        // a message that could not be read leaves the stream out of step: it is closed
        EXPECT_EQ(c.result == 0 ? 1u : 0u, in.Connected.load()) << "connection state";
    }
}

TEST_F(Frame, FrameDeliveredInSmallPiecesIsReadWhole)
{
    TVarnoMemory data;
    for (int i = 0; i < 1000; i++) data.AddByte((uint8_t)(i * 7));
    ASSERT_EQ(0, proto.WriteMessage(0x000C, 87, &data, 1));
    for (size_t chunk : {1u, 3u, 5u, 17u}) {
        MemConex in;
        in.Chunk = chunk;
        in.Feed(conn.Out);
        TVarnoComunicaProtocol p;
        p.ConexClientBase = &in;
        TVarnoMemory got;
        TVarnoComunicaMessageHeader h;
        ASSERT_EQ(0, p.ReadMessage(&h, &got, 0)) << chunk;
        EXPECT_EQ(87u, h.InfoErro);
        EXPECT_EQ(1000u, got.LenFileData);
        EXPECT_EQ(0, std::memcmp(got.FileData, data.FileData, 1000));
    }
}

// A buffer reader takes the data in place: the same bytes as the block sink, appended to
// what the buffer held, for plain and enciphered data of every size around the block and
// read-chunk boundaries; a message cut short keeps only what arrived. A capped buffer
// (room for all of it here) takes the same bytes block by block through the sink.
TEST_F(Frame, BufferReadMatchesTheBlockSinkAndKeepsOnlyWhatArrived)
{
    for (int capped : {0, 1})
    for (int enciphered : {0, 1}) {
        for (uint32_t size : {0u, 1u, 255u, 256u, 257u, 4096u, 65535u, 65536u, 65537u, 200000u}) {
            SCOPED_TRACE(std::to_string(capped) + "/" + std::to_string(enciphered) + "/" + std::to_string(size));
            MemConex out;
            TVarnoComunicaProtocol w;
            w.ConexClientBase = &out;
            if (enciphered) SessionOn(w);
            TVarnoMemory data;
            data.Alloc(size);
            for (uint32_t i = 0; i < size; i++) data.FileData[i] = (uint8_t)(i * 31 + 5);
            ASSERT_EQ(0, w.WriteMessage(0x000C, 0, &data, 1));
            for (size_t cut : {(size_t)0, (size_t)10}) {
                if (cut && size < 32) continue;
                MemConex in;
                in.Chunk = 70000;  // the peer's bytes arrive in pieces
                in.Feed(std::vector<uint8_t>(out.Out.begin(), out.Out.end() - (long)cut));
                TVarnoComunicaProtocol r;
                r.ConexClientBase = &in;
                if (enciphered) SessionOn(r);
                TVarnoMemory got;
                got.AddString("pre");
                if (capped) got.MaxSize = size + 64;
                TVarnoComunicaMessageHeader h;
                VNError res = r.ReadMessage(&h, &got, 0);
                if (cut == 0) {
                    ASSERT_EQ(0, res);
                    ASSERT_EQ(3u + size, got.LenFileData);
                    EXPECT_EQ(0, std::memcmp(got.FileData, "pre", 3));
                    EXPECT_EQ(0, size ? std::memcmp(got.FileData + 3, data.FileData, size) : 0);
                    EXPECT_EQ(0, got.FileData[got.LenFileData]) << "the terminator follows the data";
                } else {
                    EXPECT_NE(0, res);
                    // whole blocks only when enciphered; every byte that came when plain
                    uint32_t arrived = enciphered ? (size - 1) / 16 * 16 : size - 10;
                    ASSERT_GE(got.LenFileData, 3u);
                    EXPECT_LE(got.LenFileData - 3, arrived);
                    if (!enciphered) {
                        EXPECT_EQ(arrived, got.LenFileData - 3);
                    }
                    EXPECT_EQ(0, std::memcmp(got.FileData + 3, data.FileData, got.LenFileData - 3));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Request and answer

using Request = Fixture;

std::vector<uint8_t> Answer(uint16_t cmd, uint32_t infoErro, const std::vector<uint8_t> &data)
{
    MemConex out;
    TVarnoComunicaProtocol p;
    p.ConexClientBase = &out;
    TVarnoMemory m;
    m.Add(data.data(), (uint32_t)data.size());
    (void)p.WriteMessage(cmd, infoErro, &m, 1);  // the callers check the bytes written
    return out.Out;
}

TEST_F(Request, ConnectsFirstWhenNotConnected)
{
    conn.Connected.store(0);
    conn.Feed(Answer(4, 0, {1, 2}));
    TVarnoMemory w, r;
    EXPECT_EQ(0, proto.SendAndReceiveMessage(4, &w, &r, 1, 0));
    EXPECT_EQ(1, conn.Connects);
    EXPECT_EQ(2u, r.LenFileData);
}

TEST_F(Request, AnswerTable)
{
    struct C { const char *name; uint16_t cmd; uint32_t info; std::vector<uint8_t> data; VNError result; size_t len; };
    std::vector<C> cases = {
        {"match", 4, 0, {9, 9, 9}, 0, 3},
        {"error-word-with-data", 4, 87, {1, 2}, 87, 2},
        {"other-command", 5, 0, {}, VNE_COM_UNEXPECTED_ANSWER, 0},
        {"idle-notice", 0x8000, 155, {}, VNE_COM_IDLE_NOTICE, 0},
        {"other-library-command", 0x8003, 0, {7, 7}, 0, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemConex io;
        io.Feed(Answer(c.cmd, c.info, c.data));
        TVarnoComunicaProtocol p;
        p.ConexClientBase = &io;
        TVarnoMemory w, r;
        w.AddString("req");
        EXPECT_EQ(c.result, p.SendAndReceiveMessage(4, &w, &r, 1, 0));
        EXPECT_EQ(c.len, (size_t)r.LenFileData);
        // the request went out as one frame: header then the three bytes
        ASSERT_EQ(19u, io.Out.size());
        EXPECT_EQ(3u, io.Out[12]);
    }
}

// ---------------------------------------------------------------------------------------
// Library commands and the session-key handshake

using Handshake = Fixture;

const std::vector<uint8_t> kFirmKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

std::vector<uint8_t> KeyTmpFor(const std::vector<uint8_t> &handshakeKey)
{
    std::vector<uint8_t> k = handshakeKey;
    k.resize(32, 0);
    return AesEcb(kFirmKey, k, true);
}

std::vector<uint8_t> CmdData(const std::vector<uint8_t> &keyTmp, uint32_t challenge, uint32_t alg,
                             const std::vector<uint8_t> &valKeySession)
{
    std::vector<uint8_t> d = keyTmp;
    PutLE32(d, challenge);
    PutLE32(d, alg);
    d.insert(d.end(), valKeySession.begin(), valKeySession.end());
    return d;
}

VNError RunCmd(TVarnoComunicaProtocol &p, uint16_t cmd, const std::vector<uint8_t> &data, TVarnoMemory *resp)
{
    TVarnoComunicaMessageHeader h{};
    h.Comando = cmd;
    TVarnoMemory in;
    in.Add(data.data(), (uint32_t)data.size());
    int repeat = 1;
    return p.VNCOM_VARNOLIB_ProcessaMessage(&h, &in, resp, &repeat);
}

TEST_F(Handshake, WithoutProvisionedKeyNewKeyFailsWith88ThenSwitchOnWith158)
{
    TVarnoMemory resp;
    EXPECT_EQ(VNE_COM_FIRMKEY_CONFIG, RunCmd(proto, 0x8002, CmdData(KeyTmpFor(kKey), 1, 0x50, kIV), &resp));
    resp.Clear();
    EXPECT_EQ(VNE_COM_BAD_KEY, RunCmd(proto, 0x8001, CmdData({}, 1, 0x50, kIV), &resp));
    EXPECT_EQ(0u, proto.HasKeySessionEnabled);
}

TEST_F(Handshake, EdgeCasesWithProvisionedKey)
{
    ASSERT_EQ(0, proto.SetFirmUpdateKey(TCA_AES, kFirmKey.data(), 16));
    TVarnoMemory resp;
    // 35 bytes: 32 went to KeyTmp, 3 remain for the challenge; the new key stays installed
    auto d = KeyTmpFor(kKey);
    d.insert(d.end(), {1, 2, 3});
    EXPECT_EQ(VNE_COM_CRYPTO_CONFIG, RunCmd(proto, 0x8002, d, &resp));
    EXPECT_EQ(1u, proto.HasKeyFirmUpdate);
    EXPECT_EQ(kKey, std::vector<uint8_t>(proto.HANDSHAKE_CryptoKey.FileData, proto.HANDSHAKE_CryptoKey.FileData + 16));

    // switch-off while off: 159
    resp.Clear();
    EXPECT_EQ(VNE_COM_CRYPTO_DISABLED, RunCmd(proto, 0x8001, CmdData({}, 1, 0, {}), &resp));

    // switch on with a new key: the IV is ValKeySession deciphered with the handshake key
    resp.Clear();
    auto valKeySession = AesEcb(kKey, kIV, true);
    ASSERT_EQ(0, RunCmd(proto, 0x8002, CmdData(KeyTmpFor(kKey), 0xCAFEBABE, 0x50, valKeySession), &resp));
    EXPECT_EQ(1u, proto.HasKeySessionEnabled);
    EXPECT_EQ(kIV, std::vector<uint8_t>(proto.CryptoICVWrite.FileData, proto.CryptoICVWrite.FileData + 16));
    EXPECT_EQ(Bytes({0xBE, 0xBA, 0xFE, 0xCA}), std::vector<uint8_t>(resp.FileData, resp.FileData + 4));
    TVarnoMemory echoData;
    echoData.AddMemory(&resp);

    // switch-on while on: 157
    resp.Clear();
    EXPECT_EQ(VNE_COM_SESSION_ACTIVE, RunCmd(proto, 0x8001, CmdData({}, 1, 0x50, valKeySession), &resp));

    // the echo of a switch-on goes out as one enciphered 16-byte block
    conn.Out.clear();
    ASSERT_EQ(0, proto.WriteMessage(0x8002, 0, &echoData, 0));
    ASSERT_EQ(20u + 16u, conn.Out.size());
    std::vector<uint8_t> echo(conn.Out.begin() + 20, conn.Out.end());
    EXPECT_EQ(EncBlock(kKey, {0xBE, 0xBA, 0xFE, 0xCA}, kIV), echo);

    // switch-off while on: session off, the echo then goes out plain
    resp.Clear();
    ASSERT_EQ(0, RunCmd(proto, 0x8001, CmdData({}, 0x01020304, 0, {}), &resp));
    EXPECT_EQ(0u, proto.HasKeySessionEnabled);
    EXPECT_EQ(0u, proto.CryptoICVRead.LenFileData);
    conn.Out.clear();
    ASSERT_EQ(0, proto.WriteMessage(0x8001, 0, &resp, 0));
    EXPECT_EQ(Bytes({4, 3, 2, 1}), std::vector<uint8_t>(conn.Out.begin() + 16, conn.Out.end()));

    // 0x8002 announcing DES, then 0x8001 with AES: 158
    resp.Clear();
    RunCmd(proto, 0x8002, CmdData(KeyTmpFor(kKey), 1, 0x60, std::vector<uint8_t>(16, 1)), &resp);
    EXPECT_EQ(0x60u, proto.HANDSHAKE_CryptoAlgoritm);
    (void)proto.CryptoConfig(0, nullptr);  // back to plain for the next case
    resp.Clear();
    EXPECT_EQ(VNE_COM_BAD_KEY, RunCmd(proto, 0x8001, CmdData({}, 1, 0x50, valKeySession), &resp));

    // other library commands: no effect, 0
    resp.Clear();
    EXPECT_EQ(0, RunCmd(proto, 0x8005, {}, &resp));
    EXPECT_EQ(VNE_COM_NOT_LIBCMD, RunCmd(proto, 0x0005, {}, &resp));
}

TEST_F(Handshake, AKeyLongerThanOneBlockGivesAnIVTheCipherRefuses)
{
    ASSERT_EQ(0, proto.SetFirmUpdateKey(TCA_AES, kFirmKey.data(), 16));
    std::vector<uint8_t> longKey(32);
    for (int i = 0; i < 32; i++) longKey[i] = (uint8_t)(i + 1);
    // KeyTmp carries 32 non-zero bytes: the whole of it becomes the handshake key
    auto keyTmp = AesEcb(kFirmKey, longKey, true);
    TVarnoMemory resp;
    VNError r = RunCmd(proto, 0x8002, CmdData(keyTmp, 1, 0x50, std::vector<uint8_t>(32, 7)), &resp);
    EXPECT_EQ(32u, proto.HANDSHAKE_CryptoKey.LenFileData);
    if (r == 0) {
        TVarnoMemory data;
        data.AddString("abcd");
        EXPECT_EQ(VNE_COM_CIPHER_FAIL, proto.WriteMessage(0x10, 0, &data, 0));
    }
}

TEST_F(Handshake, ClientServesNewKeyDuringARequestAndReadsTheEncipheredAnswer)
{
    ASSERT_EQ(0, proto.SetFirmUpdateKey(TCA_AES, kFirmKey.data(), 16));
    // the server's side: 0x8002 (plain), then the answer enciphered with the new key and IV
    MemConex srvOut;
    TVarnoComunicaProtocol srv;
    srv.ConexClientBase = &srvOut;
    TVarnoMemory cmd;
    auto d = CmdData(KeyTmpFor(kKey), 0x11223344, 0x50, AesEcb(kKey, kIV, true));
    cmd.Add(d.data(), (uint32_t)d.size());
    ASSERT_EQ(0, srv.WriteMessage(0x8002, 0, &cmd, 0));
    SessionOn(srv);
    TVarnoMemory ans;
    ans.AddString("secret answer!");
    ASSERT_EQ(0, srv.WriteMessage(0x0C, 0, &ans, 1));
    conn.Feed(srvOut.Out);

    TVarnoMemory w, r;
    w.AddString("q");
    ASSERT_EQ(0, proto.SendAndReceiveMessage(0x0C, &w, &r, 1, 0));
    EXPECT_EQ(std::string("secret answer!"), std::string(r.GetTextSafe()));
    EXPECT_EQ(1u, proto.HasKeyFirmUpdate);
    // what the client sent: the plain request (17 bytes), then the echo in one enciphered block
    ASSERT_EQ(17u + 20u + 16u, conn.Out.size());
    EXPECT_EQ(2, conn.Out[17 + 8]);  // flags: enciphered
    std::vector<uint8_t> echo(conn.Out.begin() + 37, conn.Out.end());
    EXPECT_EQ(EncBlock(kKey, {0x44, 0x33, 0x22, 0x11}, kIV), echo);
}

}  // namespace
