#pragma once
// Growable byte buffer for raw data and text. The contents are always followed by one NUL
// byte, the storage is resized to the exact length on every change, an optional cap keeps
// the newest bytes, and released storage is overwritten with zeros first.
#include <cstdarg>
#include "TVarnoDefs.h"
#include "TVarnoThread.h"

// Largest buffer (and largest single change) accepted: larger requests fail cleanly.
#define VNMEMORY_MAX_LEN 0x10000000u

// Allocation of every buffer block. Tests may replace them (before any buffer is in use by
// other threads) to simulate allocation failure or to see released blocks, which arrive
// already overwritten with zeros; null restores malloc/free.
typedef void *(*TVarnoMemoryAllocFunc)(size_t size);
typedef void (*TVarnoMemoryFreeFunc)(void *block, size_t size);
void TVarnoMemory_SetAllocator(TVarnoMemoryAllocFunc allocFunc, TVarnoMemoryFreeFunc freeFunc);

class TVarnoMemory {
public:
    TVarnoMutex mutex;
    uint32_t MaxSize;        // size cap in bytes; 0 = no cap
    int CutAtLine;           // the cap drops whole leading lines
    uint8_t *FileData;       // contents + NUL; null while there is no storage
    uint32_t LenFileData;    // bytes held, NUL not counted
    uint32_t LineStart;      // line cursor: offset of the current line
    uint32_t LineSize;       // line cursor: length of the current line without its "\n"
    uint8_t *HashResult;     // result of the last HashCalc
    uint32_t LenHashResult;

    TVarnoMemory();
    ~TVarnoMemory();
    TVarnoMemory(const TVarnoMemory &) = delete;
    TVarnoMemory &operator=(const TVarnoMemory &) = delete;

    // Contents as text (null while there is no storage) / never null.
    char *GetText() const { return reinterpret_cast<char *>(FileData); }
    const char *GetTextSafe() const { return FileData ? reinterpret_cast<const char *>(FileData) : ""; }

    int Clear();
    int LoadFromMemory(const void *data, uint32_t count);
    int LoadFromFile(const char *fileName);
    int SaveToFile(const char *fileName);

    // Core append: zeros for a null source, XOR with a cyclic key, reversed, or a plain copy.
    int AddWithXOR(const void *source, uint32_t count, const void *key, uint32_t keyLen,
                   int reversed);
    int Alloc(uint32_t count);
    int Add(const void *data, uint32_t count);
    int AddMemory(const TVarnoMemory *other);
    int AddInverterBytes(const void *data, uint32_t count);
    int AddString(const char *text);
    int AddInt32(uint32_t value);
    int AddByte(uint8_t value);
    int AddFormat(const char *fmt, ...) VN_PRINTF(2, 3);
    int AddFormatV(const char *fmt, va_list args) VN_PRINTF(2, 0);
    // count < 0: string length of data.
    int AddHexAscii(const void *data, int count, int bytesPerLine, int prefixed);
    int AddHexAsciiToChar(const char *hex, int count);
    int AddHexString(const char *hex, int check);
    // Low byte of each of count UTF-16 units (count < 0: up to the first zero unit).
    int AddWide(const uint16_t *text, int count);
    int Insert(uint32_t position, const void *data, uint32_t count);

    uint32_t GetLen() const { return LenFileData; }
    int DeleteBytes(uint32_t position, uint32_t count);
    int DeleteEnd(uint32_t count);
    int DeleteString(const char *text);
    int DeleteChar(char c);

    uint8_t *FindInData(const char *text);
    int FindInDataCount(const char *text);
    int GetBetween(const char *startMark, const char *stopMark, TVarnoMemory *out,
                   uint8_t **retStartPos = nullptr);
    // 1 + the number of replacements on success, 0 on failure.
    int ChangeString(const char *search, const char *replace);
    int SetMaxSize(uint32_t maxSize, int cutAtLine);

    int ExtractBytes(TVarnoMemory *out, uint32_t count, uint32_t position);
    int ExtractBytes(void *dest, uint32_t count, uint32_t position);
    // 0, or VNE_EMPTY (32) for an empty buffer.
    int ToUpper();

    int FirstLine();
    int NextLine();
    int GetLine(TVarnoMemory *out);

    // Upper-case hex text of the contents in a short-lived temporary text (copy it at once).
    const char *GetHexAscii();
    int HashCalc(uint32_t algorithm, uint32_t digestSize);

private:
    int Resize(uint64_t newLen, const uint8_t **src, uint32_t *srcCount, int insert,
               uint8_t **oldBlock, uint32_t *oldLen);
    void FindLineEnd();
};
