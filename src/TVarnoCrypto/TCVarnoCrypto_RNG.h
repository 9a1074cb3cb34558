#pragma once
// Deterministic random bit generator: CTR_DRBG over AES-128 with the block-cipher derivation
// function (no prediction resistance, no nonce). The caller owns the state and serialises
// access to it.
#include "TCVarnoCrypto.h"

#define VARNO_RNG_SEEDLEN 32                 // key 16 + block 16
#define VARNO_RNG_MAX_ENTROPY 384            // entropy block (plus additional input) at most
#define VARNO_RNG_MIN_ENTROPY 64             // entropy needed by every (re)seed
#define VARNO_RNG_MAX_ADDITIONAL 256         // additional input per request
#define VARNO_RNG_MAX_REQUEST 1024           // bytes per Generate request
#define VARNO_RNG_RESEED_INTERVAL 2000000u   // reseed once the counter exceeds this

struct CVarnoRNG;

// Called with flag 1 once inside CVarnoRNG_Init and with flag 0 inside every Update;
// answering 0 fails the operation in progress.
typedef uint8_t (*CVarnoRNG_UpdateCounterFunc)(CVarnoRNG *state, void *param, uint8_t flag);

struct CVarnoRNG {
    uint8_t IsInit;                               // 1 when ready
    CVarnoAES_CTX Key;                            // DRBG key K, expanded for enciphering
    uint8_t V[16];                                // counter block (128-bit big-endian)
    uint16_t LenEntropyInput;
    const uint8_t *EntropyInput;                  // kept by pointer: read again at each reseed
    void *SetUpdateCounterParam;
    CVarnoRNG_UpdateCounterFunc SetUpdateCounter;
    uint32_t ReseedCounter;
};

// 1 success, 0 failure. The entropy block must stay valid for the life of the state.
int CVarnoRNG_Init(CVarnoRNG *state, const uint8_t *EntropyInput, uint16_t LenEntropyInput,
                   CVarnoRNG_UpdateCounterFunc SetUpdateCounter, void *SetUpdateCounterParam);
// Fills the buffer; with RemoveZeros non-zero the result holds no zero byte. 1 or 0.
int CVarnoRNG_Random(CVarnoRNG *state, uint8_t *BuffReturn, uint32_t LenBuffreturn,
                     uint8_t RemoveZeros);

// Steps of the generator, used by CVarnoRNG_Init and CVarnoRNG_Random (declared here for the
// module's own tests; nothing else calls them). All return 1 or 0.
int CVarnoRNG_DF(const uint8_t *input, uint32_t len, uint8_t *output /* 32 bytes */);
int CVarnoRNG_Update(CVarnoRNG *state, const uint8_t *provided /* 32 bytes */);
int CVarnoRNG_Reseed(CVarnoRNG *state, const uint8_t *additional, uint32_t len);
int CVarnoRNG_Instantiate(CVarnoRNG *state);
int CVarnoRNG_Generate(CVarnoRNG *state, uint8_t *output, uint32_t len, const uint8_t *additional,
                       uint32_t lenAdditional);
