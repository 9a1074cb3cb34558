#pragma once
// Byte order: reading and writing fixed-size integers at a byte address, whatever the
// machine's own order and alignment. Every wire format, file format and algorithm of the
// library reads and writes its integers through these (the compiler turns each into a
// single load or store, with a byte swap where the orders differ).
#include <cstdint>
#include <cstring>
#include <vector>

// Little-endian (least significant byte first) -------------------------------------------

inline uint16_t VNGetLE16(const uint8_t *p)
{
    return (uint16_t)((uint16_t)p[0] | ((uint16_t)p[1] << 8));
}

inline uint32_t VNGetLE32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t VNGetLE64(const uint8_t *p)
{
    return (uint64_t)VNGetLE32(p) | ((uint64_t)VNGetLE32(p + 4) << 32);
}

inline void VNPutLE16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void VNPutLE32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Appends the four little-endian bytes of v.
inline void VNAppendLE32(std::vector<uint8_t> &Out, uint32_t v)
{
    uint8_t b[4];
    VNPutLE32(b, v);
    Out.insert(Out.end(), b, b + 4);
}

// Big-endian (most significant byte first, the network order) ------------------------------

inline uint16_t VNGetBE16(const uint8_t *p)
{
    return (uint16_t)(((uint16_t)p[0] << 8) | (uint16_t)p[1]);
}

inline uint32_t VNGetBE32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline uint64_t VNGetBE64(const uint8_t *p)
{
    return ((uint64_t)VNGetBE32(p) << 32) | (uint64_t)VNGetBE32(p + 4);
}

inline void VNPutBE16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

inline void VNPutBE32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

inline void VNPutBE64(uint8_t *p, uint64_t v)
{
    VNPutBE32(p, (uint32_t)(v >> 32));
    VNPutBE32(p + 4, (uint32_t)v);
}

// A 16-bit value in memory in network order (what a socket address holds as its port), and
// back.
inline uint16_t VNHostToNet16(uint16_t v)
{
    uint8_t b[2];
    VNPutBE16(b, v);
    uint16_t r;
    std::memcpy(&r, b, sizeof(r));
    return r;
}

inline uint16_t VNNetToHost16(uint16_t v)
{
    uint8_t b[2];
    std::memcpy(b, &v, sizeof(v));
    return VNGetBE16(b);
}
