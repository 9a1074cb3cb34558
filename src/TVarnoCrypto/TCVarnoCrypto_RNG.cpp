// CTR_DRBG over AES-128 with the block-cipher derivation function (no prediction
// resistance, no nonce, no personalization string).
#include "TCVarnoCrypto_RNG.h"

#include <cstring>

#include "TVarnoByteOrder.h"
#include "TVarnoDebug.h"  // level words

namespace {

void SecureZero(void *p, size_t n)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (n--) *v++ = 0;
}

// V := V + 1 as a 128-bit big-endian number.
void IncrementV(uint8_t *V)
{
    for (int i = 15; i >= 0; --i)
        if (++V[i]) break;
}

}  // namespace

int CVarnoRNG_DF(const uint8_t *input, uint32_t len, uint8_t *output)
{
    if (!output) return 0;
    if (len > VARNO_RNG_MAX_ENTROPY || (len && !input)) {
        SecureZero(output, VARNO_RNG_SEEDLEN);
        return 0;
    }
    // IV (16) || L (4) || N (4) || input || 0x80, zero-padded to a multiple of 16.
    uint8_t S[16 + 8 + VARNO_RNG_MAX_ENTROPY + 1 + 15];
    memset(S, 0, sizeof(S));
    VNPutBE32(S + 16, len);
    VNPutBE32(S + 20, VARNO_RNG_SEEDLEN);
    if (len) memcpy(S + 24, input, len);
    S[24 + len] = 0x80;
    uint32_t sLen = 8 + len + 1;
    sLen = (sLen + 15) / 16 * 16;
    const uint32_t total = 16 + sLen;

    static const uint8_t kDFKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    CVarnoAES_CTX key;
    uint8_t temp[32];
    uint8_t chain[16];
    int ok = aes_Init(&key, kDFKey, 16, 1) == TCR_OK;
    for (uint32_t i = 0; ok && i < 2; ++i) {
        VNPutBE32(S, i);  // IV_i: the counter in the first four bytes, then zeros
        memset(chain, 0, 16);
        for (uint32_t off = 0; ok && off < total; off += 16) {
            for (int k = 0; k < 16; ++k) chain[k] ^= S[off + k];
            ok = aes_Block(&key, chain, chain) == TCR_OK;
        }
        memcpy(temp + 16 * i, chain, 16);
    }
    if (ok) ok = aes_Init(&key, temp, 16, 1) == TCR_OK;
    if (ok) ok = aes_Block(&key, temp + 16, output) == TCR_OK;
    if (ok) ok = aes_Block(&key, output, output + 16) == TCR_OK;
    if (!ok) SecureZero(output, VARNO_RNG_SEEDLEN);
    SecureZero(S, sizeof(S));
    SecureZero(&key, sizeof(key));
    SecureZero(temp, sizeof(temp));
    SecureZero(chain, sizeof(chain));
    return ok ? 1 : 0;
}

int CVarnoRNG_Update(CVarnoRNG *state, const uint8_t *provided)
{
    if (!state || !provided) return 0;
    uint8_t temp[VARNO_RNG_SEEDLEN];
    for (int i = 0; i < 2; ++i) {
        IncrementV(state->V);
        if (aes_Block(&state->Key, state->V, temp + 16 * i) != TCR_OK) {
            SecureZero(temp, sizeof(temp));
            return 0;
        }
    }
    if (state->SetUpdateCounter && !state->SetUpdateCounter(state, state->SetUpdateCounterParam, 0)) {
        SecureZero(temp, sizeof(temp));
        return 0;
    }
    for (int i = 0; i < VARNO_RNG_SEEDLEN; ++i) temp[i] ^= provided[i];
    int ok = aes_Init(&state->Key, temp, 16, 1) == TCR_OK;
    memcpy(state->V, temp + 16, 16);
    SecureZero(temp, sizeof(temp));
    return ok ? 1 : 0;
}

int CVarnoRNG_Reseed(CVarnoRNG *state, const uint8_t *additional, uint32_t len)
{
    if (!state || !state->EntropyInput) return 0;
    const uint32_t lenEntropy = state->LenEntropyInput;
    if (lenEntropy < VARNO_RNG_MIN_ENTROPY || lenEntropy > VARNO_RNG_MAX_ENTROPY ||
        lenEntropy + len > VARNO_RNG_MAX_ENTROPY || (len && !additional))
        return 0;
    uint8_t seed[VARNO_RNG_MAX_ENTROPY];
    uint8_t seedDF[VARNO_RNG_SEEDLEN];
    memcpy(seed, state->EntropyInput, lenEntropy);  // read again now: the block may have changed
    if (len) memcpy(seed + lenEntropy, additional, len);
    int ok = CVarnoRNG_DF(seed, lenEntropy + len, seedDF);
    if (ok) ok = CVarnoRNG_Update(state, seedDF);
    if (ok) state->ReseedCounter = 1;
    SecureZero(seed, sizeof(seed));
    SecureZero(seedDF, sizeof(seedDF));
    return ok;
}

int CVarnoRNG_Instantiate(CVarnoRNG *state)
{
    if (!state) return 0;
    static const uint8_t zeroKey[16] = {0};
    if (aes_Init(&state->Key, zeroKey, 16, 1) != TCR_OK) return 0;
    return CVarnoRNG_Reseed(state, nullptr, 0);
}

int CVarnoRNG_Generate(CVarnoRNG *state, uint8_t *output, uint32_t len, const uint8_t *additional,
                       uint32_t lenAdditional)
{
    if (!state || (len && !output) || (lenAdditional && !additional)) return 0;
    if (len > VARNO_RNG_MAX_REQUEST || lenAdditional > VARNO_RNG_MAX_ADDITIONAL) return 0;
    if (state->ReseedCounter > VARNO_RNG_RESEED_INTERVAL) {
        if (!CVarnoRNG_Reseed(state, additional, lenAdditional)) return 0;
        lenAdditional = 0;
    }
    uint8_t add[VARNO_RNG_SEEDLEN];
    uint8_t block[16];
    memset(add, 0, sizeof(add));
    int ok = 1;
    if (lenAdditional) {
        ok = CVarnoRNG_DF(additional, lenAdditional, add);
        if (ok) ok = CVarnoRNG_Update(state, add);
    }
    for (uint32_t off = 0; ok && off < len; off += 16) {
        IncrementV(state->V);
        ok = aes_Block(&state->Key, state->V, block) == TCR_OK;
        if (ok) memcpy(output + off, block, len - off < 16 ? len - off : 16);
    }
    if (ok) ok = CVarnoRNG_Update(state, add);
    if (ok) state->ReseedCounter++;
    SecureZero(add, sizeof(add));
    SecureZero(block, sizeof(block));
    return ok;
}

int CVarnoRNG_Init(CVarnoRNG *state, const uint8_t *EntropyInput, uint16_t LenEntropyInput,
                   CVarnoRNG_UpdateCounterFunc SetUpdateCounter, void *SetUpdateCounterParam)
{
    static const char *const fn = "CVarnoRNG_Init";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn,
           "<%s CVarnoRNG=[%p] EntropyInput=[%p] LenEntropyInput=[%d] SetUpdateCounter=[%p] "
           "SetUpdateCounterParam=[%p]>\n",
           fn, (void *)state, (const void *)EntropyInput, (int)LenEntropyInput, (void *)SetUpdateCounter,
           SetUpdateCounterParam);
    int result = 0;
    if (!state) {
        // nothing stored
    } else if (!EntropyInput || !LenEntropyInput || LenEntropyInput > VARNO_RNG_MAX_ENTROPY) {
        state->IsInit = 0;
    } else {
        SecureZero(state, sizeof(*state));
        state->EntropyInput = EntropyInput;
        state->LenEntropyInput = LenEntropyInput;
        state->SetUpdateCounter = SetUpdateCounter;
        state->SetUpdateCounterParam = SetUpdateCounterParam;
        result = 1;
        if (SetUpdateCounter && !SetUpdateCounter(state, SetUpdateCounterParam, 1)) result = 0;
        if (result) result = CVarnoRNG_Instantiate(state);
        state->IsInit = (uint8_t)result;
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}

int CVarnoRNG_Random(CVarnoRNG *state, uint8_t *BuffReturn, uint32_t LenBuffreturn, uint8_t RemoveZeros)
{
    static const char *const fn = "CVarnoRNG_Random";
    CVNLOG(VNLVL_TRACE_CRYPTO, fn, "<%s CVarnoRNG=[%p] BuffReturn=[%p] LenBuffreturn=[%d] RemoveZeros=[%d]>\n", fn,
           (void *)state, (void *)BuffReturn, (int)LenBuffreturn, (int)RemoveZeros);
    int result = 0;
    if (state && state->IsInit == 1 && BuffReturn && LenBuffreturn) {
        result = 1;
        // Each chunk is generated twice into the same place: the caller gets the second.
        for (uint32_t off = 0; result && off < LenBuffreturn; off += VARNO_RNG_MAX_REQUEST) {
            uint32_t chunk = LenBuffreturn - off;
            if (chunk > VARNO_RNG_MAX_REQUEST) chunk = VARNO_RNG_MAX_REQUEST;
            for (int rep = 0; result && rep < 2; ++rep)
                result = CVarnoRNG_Generate(state, BuffReturn + off, chunk, nullptr, 0);
        }
        if (result && RemoveZeros) {
            uint8_t substitute = 0xFA;
            uint8_t firstNonZero = 0;
            for (uint32_t i = 0; i < LenBuffreturn; ++i) {
                if (BuffReturn[i]) {
                    if (!firstNonZero) firstNonZero = BuffReturn[i];
                    continue;
                }
                BuffReturn[i] = substitute--;
                if (!substitute) substitute = firstNonZero ? firstNonZero : 0xF0;
            }
        }
    }
    CVNTRACE_OUT_R(VNLVL_TRACE_CRYPTO, fn, result);
    return result;
}
