// TVarnoCrypto: hashing, Base64 and block ciphers (ECB, CBC, CBC-MAC) over the module's
// algorithm functions.
#include "TVarnoCrypto.h"
#include "TVarnoByteOrder.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "TVarnoDebug.h"
#include "TVarnoException.h"

namespace {

void SecureZero(void *p, size_t n)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (n--) *v++ = 0;
}

bool IsShaSize(int v) { return v == 20 || v == 28 || v == 32 || v == 48 || v == 64; }

}  // namespace

TVarnoCrypto::TVarnoCrypto()
    : AESContext(nullptr), DESContext(nullptr), IsCipher(0), LenMultiploData(0), CryptoAlgoritm(0), SizeResult(0)
{
    static const char *const fn = "TVarnoCrypto::TVarnoCrypto";
    VNTRACE_IN(VNLVL_TRACE_CRYPTO, fn);
    AESContext = new CVarnoAES_CTX();
    DESContext = new CVarnoDES_CTX();
    CryptoAlgoritm = 0;
    Clear();
    VNTRACE_OUT(VNLVL_TRACE_CRYPTO, fn);
}

TVarnoCrypto::~TVarnoCrypto()
{
    static const char *const fn = "TVarnoCrypto::~TVarnoCrypto";
    VNTRACE_IN(VNLVL_TRACE_CRYPTO, fn);
    Clear();
    if (AESContext) {
        SecureZero(AESContext, sizeof(*AESContext));
        delete AESContext;
        AESContext = nullptr;
    }
    if (DESContext) {
        SecureZero(DESContext, sizeof(*DESContext));
        delete DESContext;
        DESContext = nullptr;
    }
    VNTRACE_OUT(VNLVL_TRACE_CRYPTO, fn);
}

int TVarnoCrypto::Clear()
{
    static const char *const fn = "TVarnoCrypto::Clear";
    VNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CryptoAlgoritm=[%d]>\n", fn, (int)CryptoAlgoritm);
    IsCipher = 0;
    CryptoAlgoritm = 0;
    LenMultiploData = 0;
    SizeResult = 0;
    DataInput.Clear();
    DataResult.Clear();
    VNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, 1);
    return 1;
}

int TVarnoCrypto::Config(int SetCryptoAlgoritm, const void *key, uint8_t LenKey, int SetIsCipher,
                         int SetCryptoAlgoritmSHA)
{
    static const char *const fn = "TVarnoCrypto::Config";
    VNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s SetCryptoAlgoritm=[%d] >\n", fn, SetCryptoAlgoritm);
    int result = 0;
    VNGUARD_BEGIN(fn)
    switch (SetCryptoAlgoritm) {
    case TCA_MD5:
    case TCA_CRC16:
    case TCA_CRC32:
        result = 1;
        break;
    case TCA_SHA:
        if (IsShaSize(SetCryptoAlgoritmSHA)) {
            SizeResult = (uint32_t)SetCryptoAlgoritmSHA;
            result = 1;
        } else {
            VNLOG(VNLVL_ERROR, fn, "SetCryptoAlgoritmSHA=[%d] nao e valido\n", SetCryptoAlgoritmSHA);
        }
        break;
    case TCA_Base64:
        IsCipher = (uint32_t)SetIsCipher;
        result = 1;
        break;
    case TCA_AES: {
        // The new key is expanded aside, so a failure leaves the previous key in force.
        CVarnoAES_CTX tmp;
        if (aes_Init(&tmp, (const uint8_t *)key, LenKey, SetIsCipher ? 1 : 0) == TCR_OK) {
            *AESContext = tmp;
            IsCipher = (uint32_t)SetIsCipher;
            LenMultiploData = VARNO_AES_BLOCK_SIZE;
            result = 1;
        } else {
            VNLOG(VNLVL_ERROR, fn, "Falha na aes_Init\n");
        }
        SecureZero(&tmp, sizeof(tmp));
        break;
    }
    case TCA_DES: {
        CVarnoDES_CTX tmp;
        if (des_Init(&tmp, (const uint8_t *)key, LenKey, SetIsCipher ? 1 : 0) == TCR_OK) {
            *DESContext = tmp;
            IsCipher = (uint32_t)SetIsCipher;
            LenMultiploData = VARNO_DES_BLOCK_SIZE;
            result = 1;
        } else {
            VNLOG(VNLVL_ERROR, fn, "Falha na des_Init\n");
        }
        SecureZero(&tmp, sizeof(tmp));
        break;
    }
    default:
        VNLOG(VNLVL_ERROR, fn, "CRYPTO: SetCryptoAlgoritm=[%d] nao suportado\n", SetCryptoAlgoritm);
        break;
    }
    if (result) CryptoAlgoritm = (uint32_t)SetCryptoAlgoritm;
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int TVarnoCrypto::Config(int SetCryptoAlgoritm, int SetCryptoAlgoritmSHA)
{
    return Config(SetCryptoAlgoritm, nullptr, 0, 1, SetCryptoAlgoritmSHA);
}

int TVarnoCrypto::Config(int SetCryptoAlgoritm, const void *key, uint8_t LenKey, int SetIsCipher)
{
    return Config(SetCryptoAlgoritm, key, LenKey, SetIsCipher, 0);
}

int TVarnoCrypto::Add(const void *Buff, int LenBuff)
{
    static const char *const fn = "TVarnoCrypto::Add";
    VNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s Buff=[%p] LenBuff=[%d]>\n", fn, Buff, LenBuff);
    int result = 0;
    VNGUARD_BEGIN(fn)
    if (!Buff) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido Buff=[%p] LenBuff=[%d]\n", Buff, LenBuff);
    } else {
        uint32_t len = LenBuff < 0 ? (uint32_t)strlen((const char *)Buff) : (uint32_t)LenBuff;
        result = DataInput.Add(Buff, len);
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int TVarnoCrypto::Add(TVarnoMemory *Buff)
{
    if (!Buff) return 0;
    int result = 0;
    VNGUARD_BEGIN("TVarnoCrypto::Add")
    result = DataInput.AddMemory(Buff);
    VNGUARD_END
    return result;
}

int TVarnoCrypto::Compute(const void *InputTouseArg, uint32_t LenInputTouse, int CipherMode, const uint8_t *ICV,
                          uint8_t LenICV)
{
    static const char *const fn = "TVarnoCrypto::Compute";
    VNLOG(VNLVL_TRACE_CRYPTO, fn,
          "<%s CryptoAlgoritm=[%d] InputTouse=[%p] LenInputTouse=[%llu] CipherMode=[%d] ICV=[%p] LenICV=[%d]>\n", fn,
          (int)CryptoAlgoritm, InputTouseArg, (unsigned long long)LenInputTouse, CipherMode, (const void *)ICV,
          (int)LenICV);
    int result = 0;
    VNGUARD_BEGIN(fn)
    const uint8_t *InputTouse = (const uint8_t *)InputTouseArg;
    const int type = CVarnoCrypto_GetCryptoType((int)CryptoAlgoritm);
    // The empty message is a valid input for a digest, with or without a data pointer.
    const bool emptyHash = type == TCT_Hash && LenInputTouse == 0;
    std::vector<uint8_t> inputCopy;
    if ((!InputTouse && !emptyHash) || type == 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, InputTouse=[%p] CryptoAlgoritm=[%d] CryptoType=[%d]\n",
              (const void *)InputTouse, (int)CryptoAlgoritm, type);
        goto done;
    }
    // Input that lies inside DataResult would be freed by the step below: work on a copy.
    if (InputTouse && DataResult.FileData && LenInputTouse && InputTouse >= DataResult.FileData &&
        InputTouse < DataResult.FileData + DataResult.LenFileData + 1) {
        inputCopy.assign(InputTouse, InputTouse + LenInputTouse);
        InputTouse = inputCopy.data();
    }
    DataResult.Clear();
    if (LenInputTouse == 0 && !emptyHash) {
        VNLOG(VNLVL_ERROR, fn, "Nenhum dado foi adicionado para criptografia\n");
        goto done;
    }
    if ((CryptoAlgoritm == TCA_AES || CryptoAlgoritm == TCA_DES) &&
        (LenMultiploData == 0 || LenInputTouse % LenMultiploData)) {
        VNLOG(VNLVL_ERROR, fn, "CryptoAlgoritm=[%d]: Tamanho LenInputTouse=[%llu] nao e multiplo de LenMultiploData=[%d]\n",
              (int)CryptoAlgoritm, (unsigned long long)LenInputTouse, (int)LenMultiploData);
        goto done;
    }
    if (type == TCT_Crypto && CipherMode != 0 && CipherMode != TCM_ECB && CipherMode != TCM_CBC &&
        CipherMode != TCM_MAC) {
        VNLOG(VNLVL_ERROR, fn, "CipherMode=[%d] nao suportado\n", CipherMode);
        goto done;
    }
    if (ICV && LenICV != LenMultiploData) {
        VNLOG(VNLVL_ERROR, fn, "ICV=[%p] Tamanho LenICV=[%d] e invalido do LenMultiploData=[%d] \n", (const void *)ICV,
              (int)LenICV, (int)LenMultiploData);
        goto done;
    }

    if (type == TCT_Hash) {
        uint8_t digest[VARNO_SHA512_DIGEST_SIZE];
        uint32_t size = 0;
        switch (CryptoAlgoritm) {
        case TCA_MD5: {
            CVarnoMD5_CTX ctx;
            CVarnoMD5_Init(&ctx);
            if (LenInputTouse) CVarnoMD5_Update(&ctx, InputTouse, LenInputTouse);
            CVarnoMD5_Final(&ctx, digest);
            size = VARNO_MD5_DIGEST_SIZE;
            break;
        }
        case TCA_CRC16: {
            uint16_t v = CVarnoCRC16_Calc(InputTouse, LenInputTouse);
            VNPutLE16(digest, v);  // the one-shot's value lies in memory most significant first
            size = VARNO_CRC16_DIGEST_SIZE;
            break;
        }
        case TCA_CRC32: {
            uint32_t v = CVarnoCRC32_Calc(InputTouse, LenInputTouse);
            VNPutLE32(digest, v);
            size = VARNO_CRC32_DIGEST_SIZE;
            break;
        }
        case TCA_SHA: {
            const char *prim = nullptr;
            const char *step = nullptr;
            if (SizeResult == 20) {
                CVarnoSHA1_CTX ctx;
                prim = "CVarnoSHA1";
                if (!CVarnoSHA1_Init(&ctx)) step = "Init";
                else if (LenInputTouse && !CVarnoSHA1_Update(&ctx, InputTouse, LenInputTouse)) step = "Update";
                else if (!CVarnoSHA1_Final(&ctx, digest)) step = "Final";
                SecureZero(&ctx, sizeof(ctx));
            } else if (SizeResult == 28 || SizeResult == 32) {
                CVarnoSHA256_CTX ctx;
                prim = "CVarnoSHA256";
                if (!CVarnoSHA256_Init(&ctx, SizeResult == 28)) step = "Init";
                else if (LenInputTouse && !CVarnoSHA256_Update(&ctx, InputTouse, LenInputTouse)) step = "Update";
                else if (!CVarnoSHA256_Final(&ctx, digest)) step = "Final";
                SecureZero(&ctx, sizeof(ctx));
            } else if (SizeResult == 48 || SizeResult == 64) {
                CVarnoSHA512_CTX ctx;
                prim = "CVarnoSHA512";
                if (!CVarnoSHA512_Init(&ctx, SizeResult == 48)) step = "Init";
                else if (LenInputTouse && !CVarnoSHA512_Update(&ctx, InputTouse, LenInputTouse)) step = "Update";
                else if (!CVarnoSHA512_Final(&ctx, digest)) step = "Final";
                SecureZero(&ctx, sizeof(ctx));
            } else {
                VNLOG(VNLVL_ERROR, fn, "TCA_SHA: SetCryptoAlgoritmSHA=[%d] nao e valido\n", (int)SizeResult);
                goto done;
            }
            if (step) {
                VNLOG(VNLVL_ERROR, fn, "Falha na %s_%s\n", prim, step);
                goto done;
            }
            size = SizeResult;
            break;
        }
        default:
            goto done;
        }
        if (!DataResult.Add(digest, size)) {
            if (CryptoAlgoritm == TCA_SHA && SizeResult == 20)
                VNLOG(VNLVL_ERROR, fn, "Falha na DataResult.Alloc - VARNO_SHA1_DIGEST_SIZE\n");
            else
                VNLOG(VNLVL_ERROR, fn, "Falha na DataResult.Alloc - SizeResult=[%d]\n", (int)size);
            SecureZero(digest, sizeof(digest));
            goto done;
        }
        SecureZero(digest, sizeof(digest));
        result = 1;
    } else if (type == TCT_Encode) {
        if (CryptoAlgoritm != TCA_Base64) goto done;
        uint32_t size = IsCipher ? CVarnoBase64_Encode(InputTouse, LenInputTouse, nullptr)
                                 : CVarnoBase64_Decode(InputTouse, LenInputTouse, nullptr);
        if (!size) {
            VNLOG(VNLVL_ERROR, fn,
                  "Falha ao pegar tamanho para BASE64, LenBuffRespTmp=[%llu] IsCipher=[%d] LenInputTouse=[%llu]\n",
                  (unsigned long long)size, (int)IsCipher, (unsigned long long)LenInputTouse);
            goto done;
        }
        if (!DataResult.Alloc(size)) goto done;
        uint32_t written = IsCipher ? CVarnoBase64_Encode(InputTouse, LenInputTouse, DataResult.FileData)
                                    : CVarnoBase64_Decode(InputTouse, LenInputTouse, DataResult.FileData);
        if (written != size) {
            VNLOG(VNLVL_ERROR, fn, "Falha na BASE64, LenBuffRespTmp=[%llu] IsCipher=[%d]\n",
                  (unsigned long long)size, (int)IsCipher);
            goto done;
        }
        result = 1;
    } else {  // TCT_Crypto
        const bool isAES = CryptoAlgoritm == TCA_AES;
        if (!isAES && CryptoAlgoritm != TCA_DES) {
            VNLOG(VNLVL_ERROR, fn, "CRYPTO: SetCryptoAlgoritm=[%d] nao suportado\n", (int)CryptoAlgoritm);
            goto done;
        }
        const uint32_t B = LenMultiploData;
        const bool chained = CipherMode == TCM_CBC || CipherMode == TCM_MAC;
        const bool mac = CipherMode == TCM_MAC;
        uint8_t chain[16] = {0};
        uint8_t tmp[16];
        if (ICV && chained) memcpy(chain, ICV, B);
        if (!DataResult.Alloc(mac ? B : LenInputTouse)) goto done;
        uint8_t *out = DataResult.FileData;
        uint32_t produced = 0;
        result = 1;
        for (uint32_t off = 0; off < LenInputTouse; off += B) {
            const uint8_t *in = InputTouse + off;
            uint8_t *dst = mac ? out : out + off;
            int rc;
            if (IsCipher) {
                for (uint32_t k = 0; k < B; ++k) tmp[k] = (uint8_t)(in[k] ^ chain[k]);
                rc = isAES ? aes_Block(AESContext, tmp, dst) : des_Block(DESContext, tmp, dst);
                if (rc == TCR_OK && chained) memcpy(chain, dst, B);
            } else {
                rc = isAES ? aes_Block(AESContext, in, dst) : des_Block(DESContext, in, dst);
                if (rc == TCR_OK && chained) {
                    for (uint32_t k = 0; k < B; ++k) dst[k] ^= chain[k];
                    memcpy(chain, in, B);
                }
            }
            if (rc != TCR_OK) {
                result = 0;
                break;
            }
            produced = mac ? B : off + B;
        }
        if (!result && DataResult.LenFileData > produced) DataResult.DeleteEnd(DataResult.LenFileData - produced);
        SecureZero(chain, sizeof(chain));
        SecureZero(tmp, sizeof(tmp));
    }
done:;
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int TVarnoCrypto::Compute(int CipherMode, const uint8_t *ICV, uint8_t LenICV)
{
    return Compute(DataInput.FileData, DataInput.LenFileData, CipherMode, ICV, LenICV);
}

int TVarnoCrypto::Compute(const void *InputTouse, uint32_t LenInputTouse, uint8_t **ResultTosave,
                          uint32_t *LenResultTosave)
{
    static const char *const fn = "TVarnoCrypto::Compute";
    VNLOG(VNLVL_TRACE_CRYPTO, fn,
          "<%s CryptoAlgoritm=[%d] InputTouse=[%p] LenInputTouse=[%llu] ResultTosave=[%p] LenResultTosave=[%p]>\n", fn,
          (int)CryptoAlgoritm, InputTouse, (unsigned long long)LenInputTouse, (void *)ResultTosave,
          (void *)LenResultTosave);
    int result = 0;
    VNGUARD_BEGIN(fn)
    result = Compute(InputTouse, LenInputTouse, 0, nullptr, 0);
    if (result && ResultTosave && LenResultTosave) {
        const uint32_t len = DataResult.LenFileData;
        const size_t allocLen = len ? len : 1;
        uint8_t *block = *ResultTosave ? (uint8_t *)realloc(*ResultTosave, allocLen) : (uint8_t *)malloc(allocLen);
        if (!block) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao alocar ResultTosave\n");
            result = 0;
        } else {
            *ResultTosave = block;
            *LenResultTosave = len;
            if (len) memcpy(block, DataResult.FileData, len);
        }
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int TVarnoCrypto::GetCryptoMultipleOutput(int SetCryptoAlgoritm, uint16_t LenKey, uint16_t *LenMultiple,
                                          int SetCryptoAlgoritmSHA)
{
    static const char *const fn = "TVarnoCrypto::GetCryptoMultipleOutput";
    VNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s SetCryptoAlgoritm=[%d] LenKey=[%d] LenMultiple=[%p] SetCryptoAlgoritmSHA=[%d]>\n",
          fn, SetCryptoAlgoritm, (int)LenKey, (void *)LenMultiple, SetCryptoAlgoritmSHA);
    int result = 0;
    VNGUARD_BEGIN(fn)
    if (!SetCryptoAlgoritm || !LenMultiple) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetCryptoAlgoritm=[0x%X] LenMultiple=[%p]\n", SetCryptoAlgoritm,
              (void *)LenMultiple);
    } else {
        switch (SetCryptoAlgoritm) {
        case 0x12:
        case 0x14:
        case TCA_MD5: *LenMultiple = 16; result = 1; break;
        case TCA_CRC16: *LenMultiple = 2; result = 1; break;
        case TCA_CRC32: *LenMultiple = 4; result = 1; break;
        case TCA_SHA:
            if (IsShaSize(SetCryptoAlgoritmSHA)) {
                *LenMultiple = (uint16_t)SetCryptoAlgoritmSHA;
                result = 1;
            } else {
                VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetCryptoAlgoritmSHA=[0x%X]\n", SetCryptoAlgoritmSHA);
            }
            break;
        case TCA_AES: *LenMultiple = 16; result = 1; break;
        case TCA_DES: *LenMultiple = 8; result = 1; break;
        case TCA_RSA:
            if (LenKey == 128 || LenKey == 256 || LenKey == 512) {
                *LenMultiple = LenKey;
                result = 1;
            } else {
                VNLOG(VNLVL_ERROR, fn, "Parametro invalido, LenKey=[%d]\n", (int)LenKey);
            }
            break;
        default:
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetCryptoAlgoritm=[0x%X]\n", SetCryptoAlgoritm);
            break;
        }
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int TVarnoCrypto::GetCryptoType(int SetCryptoAlgoritm)
{
    return CVarnoCrypto_GetCryptoType(SetCryptoAlgoritm);
}
