#pragma once
// Test helpers of the message-link tests: an in-memory byte-stream connection that hands
// its input out in pieces of a chosen size and records everything sent.
#include <cstdint>
#include <cstring>
#include <vector>
#include "TVarnoConexBase.h"

class MemConex : public TVarnoConexClientBase {
public:
    std::vector<uint8_t> In;    // bytes the peer "sent"
    size_t Pos = 0;
    size_t Chunk = 0;           // 0: as much as asked
    std::vector<uint8_t> Out;   // bytes written
    std::vector<size_t> Sends;  // size of each send
    int Connects = 0;

    MemConex() { Connected.store(1); }
    void Feed(const std::vector<uint8_t> &b) { In.insert(In.end(), b.begin(), b.end()); }
    VNError Connect() override { Connects++; Connected.store(1); return 0; }
    VNError Disconnect() override { Connected.store(0); return 0; }
    VNError WaitHandle(int waitReceive, int, int, int) override
    {
        if (!Connected.load()) return VNE_NO_HANDLE;
        if (waitReceive && Pos >= In.size()) return VNE_DISCONNECTED;  // the peer is gone
        return 0;
    }
    VNError SendBuff(const uint8_t *b, uint32_t *len) override
    {
        Out.insert(Out.end(), b, b + *len);
        Sends.push_back(*len);
        return 0;
    }
    VNError ReadBuff(uint8_t *b, uint32_t *len, int check) override
    {
        if (Pos >= In.size()) return VNE_DISCONNECTED;
        size_t n = std::min<size_t>(*len, In.size() - Pos);
        if (Chunk && n > Chunk) n = Chunk;
        if (b) std::memcpy(b, In.data() + Pos, n);
        if (!check) Pos += n;
        *len = (uint32_t)n;
        return 0;
    }
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int x : l) v.push_back((uint8_t)x);
    return v;
}

inline void PutLE32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// A raw header: magic, sequence, command, build, flags, length word.
inline std::vector<uint8_t> RawHeader(uint16_t cmd, uint32_t flags, uint32_t lenword, uint8_t seq = 1,
                                      uint32_t build = 0)
{
    std::vector<uint8_t> v = {0xDC, seq, (uint8_t)cmd, (uint8_t)(cmd >> 8)};
    PutLE32(v, build);
    PutLE32(v, flags);
    PutLE32(v, lenword);
    return v;
}
