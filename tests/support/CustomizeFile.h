#pragma once
// Customisation files made independently of the program: OpenSSL's AES-128 in ECB mode over
// the JSON text padded with zero bytes, and OpenSSL's SHA-1 of each entry's value.
//
//   std::string json = CustomizeFile::Document({{"0", CustomizeFile::Entry("logo", "1", bytes)}});
//   env.WriteFile("var/x.VersionCustomized", CustomizeFile::Encipher(json, key));
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <utility>
#include <vector>

#include "HexUtil.h"

namespace CustomizeFile {

inline std::string Encipher(const std::string &plain, const uint8_t *key16)
{
    std::string padded = plain;
    padded.resize((plain.size() + 15) / 16 * 16, '\0');
    std::string out(padded.size(), '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key16, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (!padded.empty())
        EVP_EncryptUpdate(ctx, (uint8_t *)&out[0], &len, (const uint8_t *)padded.data(), (int)padded.size());
    EVP_EncryptFinal_ex(ctx, (uint8_t *)&out[0] + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline std::string Sha1Hex(const std::string &value)
{
    uint8_t d[20];
    SHA1((const uint8_t *)value.data(), value.size(), d);
    return HexUtil::ToHex(d, 20);
}

inline std::string HexOf(const std::string &value)
{
    return HexUtil::ToHex((const uint8_t *)value.data(), value.size());
}

// One entry object's JSON text; sha1 and valueHex replace the computed texts when given.
inline std::string Entry(const std::string &name, const std::string &indice, const std::string &value,
                         const std::string *sha1 = nullptr, const std::string *valueHex = nullptr)
{
    return "{\"Name\":\"" + name + "\",\"Indice\":\"" + indice + "\",\"Sha1\":\"" +
           (sha1 ? *sha1 : Sha1Hex(value)) + "\",\"Value\":\"" + (valueHex ? *valueHex : HexOf(value)) + "\"}";
}

// {"<number>":<entry>,...} in the order given.
inline std::string Document(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string doc = "{";
    for (size_t i = 0; i < entries.size(); i++)
        doc += (i ? "," : "") + ("\"" + entries[i].first + "\":") + entries[i].second;
    return doc + "}";
}

}  // namespace CustomizeFile
