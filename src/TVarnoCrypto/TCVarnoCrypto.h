#pragma once
// The cryptography module: algorithm identifiers, the incremental hash-context API, the
// message digests (MD5, SHA-1/224/256/384/512), the checksums (CRC-16/ARC, CRC-32), Base64
// and the block ciphers (AES-128/192/256, DES, two- and three-key triple DES).
// Plain functions over caller-owned context records; no function keeps state of its own.
#include "TVarnoDefs.h"

// ---------------------------------------------------------------------------------------
// Logging. The module sits below the core library and logs through this entry, which the
// core's logger installs (showDEBUG) before the program starts; while it is null the module's
// log calls do nothing.
// ---------------------------------------------------------------------------------------

typedef int (*CVarnoCrypto_LogFunc)(uint32_t level, const char *file, const char *func, int line,
                                    const char *fmt, ...) VN_PRINTF(5, 6);
extern CVarnoCrypto_LogFunc CVarnoCrypto_LogHook;

// The module's log calls, with the level words of the logger (TVarnoDebug.h).
#define CVNLOG(level, func, ...) \
    ((CVarnoCrypto_LogHook) ? CVarnoCrypto_LogHook((level), __FILE__, (func), __LINE__, __VA_ARGS__) : 0)
#define CVNTRACE_OUT_R(level, func, result) CVNLOG((level), (func), "</%s result=[%d]>\n", (func), (int)(result))

// ---------------------------------------------------------------------------------------
// Identifiers shared by the whole system (kept in 32-bit fields).
// ---------------------------------------------------------------------------------------

// Algorithm identifiers (CryptoAlgoritm).
enum : int32_t {
    TCA_None = 0x00,
    TCA_MD5 = 0x15,     // 21
    TCA_CRC16 = 0x20,   // 32, CRC-16/ARC
    TCA_CRC32 = 0x21,   // 33
    TCA_SHA = 0x30,     // 48, variant by CryptoAlgoritmSHA (digest size in bytes)
    TCA_Base64 = 0x40,  // 64
    TCA_AES = 0x50,     // 80
    TCA_DES = 0x60,     // 96, DES and triple DES
    TCA_RSA = 0x70,     // 112, named only
};

// Crypto types.
enum : int32_t {
    TCT_Hash = 1,
    TCT_Encode = 2,
    TCT_Crypto = 3,
};

// Cipher modes.
enum : int32_t {
    TCM_ECB = 0x8001,
    TCM_CBC = 0x8002,
    TCM_MAC = 0x8004,  // CBC-MAC: the result is the last block alone
};

// Paddings (names only: callers pad with zero bytes themselves).
enum : int32_t {
    TCP_None = 0,
    TCP_ZeroPadding = 1,
};

// Result numbers of the module's C functions (not VNError values).
enum : int {
    TCR_OK = 0,
    TCR_INVALID_PARAM = 2,      // invalid parameter, not configured, context not initialised
    TCR_AES_KEYLEN = 3,         // AES key length not 16, 24 or 32
    TCR_HASH_INIT = 88,         // a hash initialisation failed
    TCR_HASH_UPDATE = 89,       // a hash update failed
    TCR_HASH_FINAL = 90,        // a hash finalisation failed
    TCR_NOT_IMPLEMENTED = 92,   // algorithm or SHA variant not implemented
    TCR_LEN_NOT_MULTIPLE = 97,  // buffer length not a multiple of the block
    TCR_DES_KEY = 158,          // DES key length not 8, 16 or 24, or DES context not initialised
};

// Digest and block sizes.
#define VARNO_MD5_DIGEST_SIZE 16
#define VARNO_SHA1_DIGEST_SIZE 20
#define VARNO_SHA224_DIGEST_SIZE 28
#define VARNO_SHA256_DIGEST_SIZE 32
#define VARNO_SHA384_DIGEST_SIZE 48
#define VARNO_SHA512_DIGEST_SIZE 64
#define VARNO_CRC16_DIGEST_SIZE 2
#define VARNO_CRC32_DIGEST_SIZE 4
#define VARNO_AES_BLOCK_SIZE 16
#define VARNO_DES_BLOCK_SIZE 8

// ---------------------------------------------------------------------------------------
// Digest and checksum contexts (owned by the caller).
// ---------------------------------------------------------------------------------------

struct CVarnoMD5_CTX {
    uint64_t Count;       // bytes hashed so far
    uint32_t State[4];
    uint8_t Buffer[64];
};

struct CVarnoSHA1_CTX {
    uint64_t Count;
    uint32_t State[5];
    uint8_t Buffer[64];
};

struct CVarnoSHA256_CTX {
    uint64_t Count;
    uint32_t State[8];
    uint8_t Buffer[64];
    uint8_t Is224;        // non-zero: SHA-224
};

struct CVarnoSHA512_CTX {
    uint64_t Count[2];    // 128-bit byte count: [0] low, [1] high
    uint64_t State[8];
    uint8_t Buffer[128];
    uint8_t Is384;        // non-zero: SHA-384
};

struct CVarnoCRC32_CTX {
    uint32_t Crc;
};

struct CVarnoCRC16_CTX {
    uint16_t Crc;
};

// All functions below return 1 on success, 0 on failure (null pointers; a zero length for
// the SHA and CRC updates), except the one-shot CRCs and Base64.
int CVarnoMD5_Init(CVarnoMD5_CTX *ctx);
int CVarnoMD5_Update(CVarnoMD5_CTX *ctx, const uint8_t *data, uint32_t len);  // len 0 accepted
int CVarnoMD5_Final(CVarnoMD5_CTX *ctx, uint8_t *output);  // 16 bytes; wipes the context

int CVarnoSHA1_Init(CVarnoSHA1_CTX *ctx);
int CVarnoSHA1_Update(CVarnoSHA1_CTX *ctx, const uint8_t *data, uint32_t len);
int CVarnoSHA1_Final(CVarnoSHA1_CTX *ctx, uint8_t *output);  // 20 bytes

int CVarnoSHA256_Init(CVarnoSHA256_CTX *ctx, int is224);
int CVarnoSHA256_Update(CVarnoSHA256_CTX *ctx, const uint8_t *data, uint32_t len);
int CVarnoSHA256_Final(CVarnoSHA256_CTX *ctx, uint8_t *output);  // 28 or 32 bytes
int CVarnoSHA256_Calc(CVarnoSHA256_CTX *ctx, int is224, const uint8_t *data, uint32_t len,
                      uint8_t *output);

int CVarnoSHA512_Init(CVarnoSHA512_CTX *ctx, int is384);
int CVarnoSHA512_Update(CVarnoSHA512_CTX *ctx, const uint8_t *data, uint32_t len);
int CVarnoSHA512_Final(CVarnoSHA512_CTX *ctx, uint8_t *output);  // 48 or 64 bytes
int CVarnoSHA512_Calc(CVarnoSHA512_CTX *ctx, int is384, const uint8_t *data, uint32_t len,
                      uint8_t *output);

int CVarnoCRC32_Init(CVarnoCRC32_CTX *ctx);
int CVarnoCRC32_Update(CVarnoCRC32_CTX *ctx, const uint8_t *data, uint32_t len);
int CVarnoCRC32_Final(CVarnoCRC32_CTX *ctx, uint8_t *output);  // 4 bytes, most significant first
// One-shot: the 4 output bytes (most significant first) read as a little-endian number, so
// "123456789" gives 0x2639F4CB (bytes CB F4 39 26); 0 for null data or length 0.
uint32_t CVarnoCRC32_Calc(const uint8_t *data, uint32_t len);

int CVarnoCRC16_Init(CVarnoCRC16_CTX *ctx);
int CVarnoCRC16_Update(CVarnoCRC16_CTX *ctx, const uint8_t *data, uint32_t len);
int CVarnoCRC16_Final(CVarnoCRC16_CTX *ctx, uint8_t *output);  // 2 bytes, most significant first
// One-shot: "123456789" gives 0x3DBB (bytes BB 3D); 0 for null data or length 0.
uint16_t CVarnoCRC16_Calc(const uint8_t *data, uint32_t len);

// The value whose little-endian bytes are value's bytes most significant first (size 2 or 4).
uint32_t CVarnoCrypto_ToBigEndian(uint32_t value, int size);

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks, no terminating NUL written).
// Encode returns 4 * ceil(len / 3) and writes only when src and dst are both given.
uint32_t CVarnoBase64_Encode(const uint8_t *src, uint32_t len, uint8_t *dst);
// Decode returns the decoded size (0 for a null source or a length that is not a positive
// multiple of 4); a null dst asks for the size only. Foreign characters decode as zero bits.
uint32_t CVarnoBase64_Decode(const uint8_t *src, uint32_t len, uint8_t *dst);

// ---------------------------------------------------------------------------------------
// Block ciphers.
// ---------------------------------------------------------------------------------------

struct CVarnoAES_CTX {
    uint8_t IsInit;         // 1 after a successful aes_Init
    uint8_t IsCipher;       // direction: non-zero encipher, 0 decipher
    uint8_t LenKey;         // 16, 24 or 32
    uint32_t RoundKey[60];  // key expansion (for deciphering, in equivalent-inverse form)
    uint8_t LastRoundKey;   // 4 * rounds: 40, 48 or 56
};

struct CVarnoDES_CTX {
    uint8_t IsInit;              // 1 after a successful des_Init
    uint8_t CountSchedule;       // 1 single DES, 3 triple DES
    uint8_t Schedule[3][16][6];  // 48-bit round keys, each schedule ordered for its direction
                                 // (reversed for deciphering), applied in this order
};

int aes_Init(CVarnoAES_CTX *ctx, const uint8_t *key, uint8_t LenKey, uint8_t IsCipher);
int aes_Block(CVarnoAES_CTX *ctx, const uint8_t *input, uint8_t *output);  // may be in place
// CBC over a whole buffer; IVin/IVout optional (IVout ends as the last cipher block).
int aes_CryptBuffer(CVarnoAES_CTX *ctx, const uint8_t *input, uint32_t len, uint8_t *output,
                    const uint8_t *IVin, uint8_t *IVout);
int aes_Clear(CVarnoAES_CTX *ctx);

int des_Init(CVarnoDES_CTX *ctx, const uint8_t *key, uint8_t LenKey, uint8_t IsCipher);
int des_Block(CVarnoDES_CTX *ctx, const uint8_t *input, uint8_t *output);  // may be in place

// output[i] = input[i] ^ key[i % lenKey]; returns count (0 for null pointers or zero sizes).
uint32_t XorWithKey(const uint8_t *key, uint32_t lenKey, const uint8_t *input, uint32_t count,
                    uint8_t *output);

// ---------------------------------------------------------------------------------------
// Algorithm names, classification and the incremental hash context.
// ---------------------------------------------------------------------------------------

struct CVarnoCrypto {
    uint8_t IsInit;
    uint16_t SizeDigest;
    int32_t CryptoAlgoritm;     // 0 = not configured
    int32_t CryptoAlgoritmSHA;  // SHA variant = digest size
    union {
        CVarnoMD5_CTX MD5;
        CVarnoCRC16_CTX CRC16;
        CVarnoCRC32_CTX CRC32;
        CVarnoSHA1_CTX SHA1;
        CVarnoSHA256_CTX SHA256;
        CVarnoSHA512_CTX SHA512;
    } HashState;
};

const char *CVarnoCrypto_NameType(int CryptoType);
const char *CVarnoCrypto_NameAlgoritm(int CryptoAlgoritm);
const char *CVarnoCrypto_NameMode(int CipherMode);
const char *CVarnoCrypto_NamePadding(int Padding);

// 1 hash, 2 encode, 3 crypto, 0 unknown (logged).
int CVarnoCrypto_GetCryptoType(int CryptoAlgoritm);
// Digest size of a hash algorithm (SHA: the variant); 0 when it is not one.
uint8_t CVarnoCrypto_GetCryptoSizeDigest(int CryptoAlgoritm, int CryptoAlgoritmSHA);

// Context API; results are the TCR_ numbers above.
int CVarnoCrypto_Init(CVarnoCrypto *ctx);
int CVarnoCrypto_Clear(CVarnoCrypto *ctx);
int CVarnoCrypto_DataClear(CVarnoCrypto *ctx);
int CVarnoCrypto_DataAdd(CVarnoCrypto *ctx, const uint8_t *DataInput, uint16_t LenDataInput);
int CVarnoCrypto_ConfigHash(CVarnoCrypto *ctx, int CryptoAlgoritm, int CryptoAlgoritmSHA);
int CVarnoCrypto_Compute(CVarnoCrypto *ctx, uint8_t *DataResult);
