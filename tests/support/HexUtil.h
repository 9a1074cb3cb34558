#pragma once
// Hex text to bytes and back, for tests that compare against published vectors.
//
//   using namespace HexUtil;
//   Bytes key = FromHex("000102");     // {0x00, 0x01, 0x02}
//   std::string s = ToHex(key);        // "000102" (lower case)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace HexUtil {

using Bytes = std::vector<uint8_t>;

// Pairs of hex digits to bytes; an odd last digit is ignored.
inline Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Lower-case hex text of n bytes.
inline std::string ToHex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

}  // namespace HexUtil
