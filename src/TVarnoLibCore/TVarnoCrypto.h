#pragma once
// TVarnoCrypto: the object through which the system hashes, encodes and enciphers.
// Configure with Config, optionally feed with Add, run Compute, read DataResult.
// No lock: an object is used by one thread at a time.
#include "TVarnoDefs.h"
#include "TVarnoMemory.h"
#include "TCVarnoCrypto.h"

class TVarnoCrypto {
public:
    CVarnoAES_CTX *AESContext;  // owned; key schedule of the last successful AES Config
    CVarnoDES_CTX *DESContext;  // owned; key schedule of the last successful DES Config
    TVarnoMemory DataResult;    // output of the last Compute
    TVarnoMemory DataInput;     // bytes collected by Add
    uint32_t IsCipher;          // non-zero: encipher / encode; 0: decipher / decode
    uint16_t LenMultiploData;   // block size of the configured cipher: 16 AES, 8 DES; 0 after Clear
    uint32_t CryptoAlgoritm;    // configured TCA_ value; 0 = not configured
    uint32_t SizeResult;        // digest size for TCA_SHA: 20, 28, 32, 48 or 64

    TVarnoCrypto();
    ~TVarnoCrypto();
    TVarnoCrypto(const TVarnoCrypto &) = delete;
    TVarnoCrypto &operator=(const TVarnoCrypto &) = delete;

    // Back to the unconfigured state (the key contexts keep their memory); always 1.
    int Clear();

    // Selects the algorithm (1/0). A failed Config leaves the previous configuration in force.
    int Config(int SetCryptoAlgoritm, const void *key, uint8_t LenKey, int IsCipher,
               int SetCryptoAlgoritmSHA);
    // Hash form: no key, IsCipher 1.
    int Config(int SetCryptoAlgoritm, int SetCryptoAlgoritmSHA);
    // Key form: SetCryptoAlgoritmSHA 0.
    int Config(int SetCryptoAlgoritm, const void *key, uint8_t LenKey, int IsCipher);

    // Appends to DataInput; a negative LenBuff means the string length of Buff.
    int Add(const void *Buff, int LenBuff);
    int Add(TVarnoMemory *Buff);

    // Runs the configured algorithm over the input into DataResult. CipherMode (ciphers only):
    // TCM_ECB, TCM_CBC, TCM_MAC, or 0 (same as TCM_ECB); ICV is read, never written.
    int Compute(const void *InputTouse, uint32_t LenInputTouse, int CipherMode,
                const uint8_t *ICV, uint8_t LenICV);
    // Compute over the bytes collected by Add (DataInput is not emptied).
    int Compute(int CipherMode, const uint8_t *ICV, uint8_t LenICV);
    // Compute with CipherMode 0 and no ICV; on success, when both out-pointers are given, the
    // output is copied into a heap block (realloc of *ResultTosave, or malloc when it is null;
    // the caller frees it) and its length stored in *LenResultTosave.
    int Compute(const void *InputTouse, uint32_t LenInputTouse, uint8_t **ResultTosave,
                uint32_t *LenResultTosave);

    // The multiple that inputs (ciphers) or outputs (hashes) come in; uses no object state.
    static int GetCryptoMultipleOutput(int SetCryptoAlgoritm, uint16_t LenKey,
                                       uint16_t *LenMultiple, int SetCryptoAlgoritmSHA);
    // 1 hash, 2 encode, 3 crypto, 0 unknown.
    static int GetCryptoType(int SetCryptoAlgoritm);
};
