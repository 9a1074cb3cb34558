#pragma once
// Bounded reading of a received message. One cursor walks a byte range front to back (or
// jumps to a named offset) and reads integers of each width and byte order, byte runs and
// word records, never outside the range. A read that does not fit gives 0 (or null) and
// fails the cursor; once failed, every later read fails too, so a parser may read a whole
// record and look at Ok() once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "TVarnoByteOrder.h"

class TVarnoByteCursor {
public:
    // A null Data with a nonzero Len cannot be read: the cursor starts failed.
    TVarnoByteCursor(const uint8_t *Data, size_t Len)
        : m_data(Data), m_len(Data ? Len : 0), m_pos(0), m_ok(Data != nullptr || Len == 0)
    {
    }

    // Reads at the position, which then moves past what was read.
    bool U8(uint8_t *Value) { return Read<uint8_t, GetU8>(Value); }
    bool LE16(uint16_t *Value) { return Read<uint16_t, VNGetLE16>(Value); }
    bool LE32(uint32_t *Value) { return Read<uint32_t, VNGetLE32>(Value); }
    bool LE64(uint64_t *Value) { return Read<uint64_t, VNGetLE64>(Value); }
    bool BE16(uint16_t *Value) { return Read<uint16_t, VNGetBE16>(Value); }
    bool BE32(uint32_t *Value) { return Read<uint32_t, VNGetBE32>(Value); }
    bool BE64(uint64_t *Value) { return Read<uint64_t, VNGetBE64>(Value); }

    // Fills a record made only of 32-bit fields from as many little-endian words, in field
    // order; on failure the record is left as it was.
    template <class T>
    bool LE32Words(T *Rec)
    {
        static_assert(sizeof(T) % 4 == 0, "a word record is made of 32-bit fields");
        uint32_t w[sizeof(T) / 4];
        for (uint32_t &x : w)
            if (!LE32(&x))
                return false;
        std::memcpy(Rec, w, sizeof(T));
        return true;
    }

    // The next Count bytes, or null when fewer are left.
    const uint8_t *Take(size_t Count)
    {
        const uint8_t *p = m_data + m_pos;  // m_data is null only with nothing to read
        return Skip(Count) ? p : nullptr;
    }
    bool Skip(size_t Count)
    {
        if (!m_ok || Count > m_len - m_pos) {
            m_ok = false;
            return false;
        }
        m_pos += Count;
        return true;
    }
    // Moves to Offset from the start; the end itself is a valid position.
    bool Seek(size_t Offset)
    {
        if (!m_ok || Offset > m_len) {
            m_ok = false;
            return false;
        }
        m_pos = Offset;
        return true;
    }

    // A field at its named offset from the start (the position moves past it); 0 when it
    // does not fit.
    uint8_t U8At(size_t Offset) { return At<uint8_t, GetU8>(Offset); }
    uint16_t LE16At(size_t Offset) { return At<uint16_t, VNGetLE16>(Offset); }
    uint32_t LE32At(size_t Offset) { return At<uint32_t, VNGetLE32>(Offset); }
    uint16_t BE16At(size_t Offset) { return At<uint16_t, VNGetBE16>(Offset); }
    uint32_t BE32At(size_t Offset) { return At<uint32_t, VNGetBE32>(Offset); }

    size_t Pos() const { return m_pos; }
    size_t Len() const { return m_len; }
    size_t Left() const { return m_len - m_pos; }
    bool Ok() const { return m_ok; }

private:
    static uint8_t GetU8(const uint8_t *p) { return *p; }

    template <class T, T (*Get)(const uint8_t *)>
    bool Read(T *Value)
    {
        const uint8_t *p = Take(sizeof(T));
        *Value = p ? Get(p) : 0;
        return p != nullptr;
    }
    template <class T, T (*Get)(const uint8_t *)>
    T At(size_t Offset)
    {
        T v = 0;
        if (Seek(Offset))
            Read<T, Get>(&v);
        return v;
    }

    const uint8_t *m_data;
    size_t m_len;
    size_t m_pos;   // never past m_len
    bool m_ok;
};
