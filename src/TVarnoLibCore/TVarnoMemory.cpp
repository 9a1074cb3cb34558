// TVarnoMemory: growable byte buffer. Every change of length goes to a new block of the
// exact size; the old block is overwritten with zeros before it is released, so keys and
// texts never stay behind in freed memory.
#include "TVarnoMemory.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "TCVarnoRotPadroes.h"
#include "TVarnoCrypto.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

namespace {

void DefaultFree(void *block, size_t)
{
    free(block);
}

std::atomic<TVarnoMemoryAllocFunc> gAllocFunc{malloc};
std::atomic<TVarnoMemoryFreeFunc> gFreeFunc{DefaultFree};

void *BlockAlloc(size_t size)
{
    return gAllocFunc.load(std::memory_order_relaxed)(size);
}

// Overwrites the block with zeros, then releases it.
void WipeFree(uint8_t *block, size_t size)
{
    if (!block)
        return;
    explicit_bzero(block, size);
    gFreeFunc.load(std::memory_order_relaxed)(block, size);
}

// Two characters to one byte; an invalid character counts as all bits set.
uint8_t HexPair(char hi, char lo)
{
    uint32_t h = (uint32_t)HexDigitValue(hi);
    uint32_t l = (uint32_t)HexDigitValue(lo);
    return (uint8_t)(((h << 4) | l) & 0xFFu);
}

// Digest of a block into a result block (resized or allocated on the C heap) through a
// local crypto object: its hash form of Config, then the copy-out form of Compute.
int MemoryHashCompute(uint32_t algorithm, uint32_t digestSize, const uint8_t *data, uint32_t len,
                      uint8_t **result, uint32_t *lenResult)
{
    TVarnoCrypto crypto;
    if (!crypto.Config((int)algorithm, (int)digestSize))
        return 0;
    return crypto.Compute(data, len, result, lenResult);
}

const char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

void TVarnoMemory_SetAllocator(TVarnoMemoryAllocFunc allocFunc, TVarnoMemoryFreeFunc freeFunc)
{
    gAllocFunc.store(allocFunc ? allocFunc : malloc);
    gFreeFunc.store(freeFunc ? freeFunc : DefaultFree);
}

TVarnoMemory::TVarnoMemory()
    : MaxSize(0), CutAtLine(0), FileData(nullptr), LenFileData(0), LineStart(0), LineSize(0),
      HashResult(nullptr), LenHashResult(0)
{
}

TVarnoMemory::~TVarnoMemory()
{
    Clear();
}

int TVarnoMemory::Clear()
{
    mutex.Lock();
    if (FileData)
        WipeFree(FileData, (size_t)LenFileData + 1);
    FileData = nullptr;
    LenFileData = 0;
    LineStart = 0;
    LineSize = 0;
    WipeFree(HashResult, LenHashResult);
    HashResult = nullptr;
    LenHashResult = 0;
    mutex.Unlock();
    return 1;
}

// Makes room for *srcCount more bytes (newLen = LenFileData + *srcCount). Applies the cap:
// the source may be cut to its last MaxSize bytes, and old bytes are dropped from the front
// (appends, whole first line with CutAtLine) or from the end (inserts). On success FileData
// is a new block of kept + *srcCount + 1 bytes with the kept bytes at its start and
// LenFileData = kept; the previous block is handed back through oldBlock/oldLen, because the
// source may lie inside it: the caller wipes and frees it after copying. A result above
// VNMEMORY_MAX_LEN fails with the buffer unchanged; an allocation failure clears the buffer.
int TVarnoMemory::Resize(uint64_t newLen, const uint8_t **src, uint32_t *srcCount, int insert,
                         uint8_t **oldBlock, uint32_t *oldLen)
{
    *oldBlock = nullptr;
    *oldLen = 0;
    uint32_t count = *srcCount;
    uint32_t keepFrom = 0;
    uint32_t keep = LenFileData;
    if (MaxSize != 0 && newLen > MaxSize) {
        if (count > MaxSize) {
            if (*src)
                *src += count - MaxSize;
            count = MaxSize;
        }
        uint64_t drop = newLen - MaxSize;
        if (!insert) {
            if (CutAtLine && LenFileData > 0 && FileData) {
                const char *text = reinterpret_cast<const char *>(FileData);
                const char *end = strchr(text, '\n');
                if (end) {
                    if (end[1] == '\r')
                        end++;
                } else {
                    end = strchr(text, '\r');
                    if (end && end[1] == '\n')
                        end++;
                }
                if (end) {
                    uint64_t after = (uint64_t)(end - text) + 1;
                    if (after > drop)
                        drop = after;
                }
            }
            if (drop > LenFileData)
                drop = LenFileData;
            keepFrom = (uint32_t)drop;
            keep = LenFileData - (uint32_t)drop;
        } else {
            if (drop > LenFileData)
                drop = LenFileData;
            keep = LenFileData - (uint32_t)drop;
        }
    }
    uint64_t total = (uint64_t)keep + count;
    if (total > VNMEMORY_MAX_LEN)
        return 0;
    uint8_t *block = static_cast<uint8_t *>(BlockAlloc((size_t)total + 1));
    if (!block) {
        Clear();
        return 0;
    }
    if (keep)
        memcpy(block, FileData + keepFrom, keep);
    block[keep] = 0;
    *oldBlock = FileData;
    *oldLen = LenFileData;
    *srcCount = count;
    FileData = block;
    LenFileData = keep;
    return 1;
}

int TVarnoMemory::AddWithXOR(const void *source, uint32_t count, const void *key,
                             uint32_t keyLen, int reversed)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemory::AddWithXOR")
    if (count <= VNMEMORY_MAX_LEN) {
        mutex.Lock();
        const uint8_t *src = static_cast<const uint8_t *>(source);
        uint32_t n = count;
        uint8_t *old = nullptr;
        uint32_t oldLen = 0;
        if (Resize((uint64_t)LenFileData + count, &src, &n, 0, &old, &oldLen)) {
            uint8_t *dst = FileData + LenFileData;
            const uint8_t *k = static_cast<const uint8_t *>(key);
            result = 1;
            if (!src) {
                memset(dst, 0, n);
            } else if (k && keyLen) {
                for (uint32_t i = 0; i < n; i++)
                    dst[i] = src[i] ^ k[i % keyLen];
                if (n == 0)
                    result = 0;
            } else if (reversed) {
                for (uint32_t i = 0; i < n; i++)
                    dst[i] = src[n - 1 - i];
            } else if (n) {
                memcpy(dst, src, n);
            }
            LenFileData += n;
            FileData[LenFileData] = 0;
            if (old)
                WipeFree(old, (size_t)oldLen + 1);
        }
        mutex.Unlock();
    }
    VNGUARD_END
    return result;
}

int TVarnoMemory::Alloc(uint32_t count)
{
    return AddWithXOR(nullptr, count, nullptr, 0, 0);
}

int TVarnoMemory::Add(const void *data, uint32_t count)
{
    return AddWithXOR(data, count, nullptr, 0, 0);
}

int TVarnoMemory::AddMemory(const TVarnoMemory *other)
{
    if (!other)
        return 0;
    return AddWithXOR(other->FileData ? other->FileData : reinterpret_cast<const uint8_t *>(""),
                      other->LenFileData, nullptr, 0, 0);
}

int TVarnoMemory::AddInverterBytes(const void *data, uint32_t count)
{
    if (!data)
        return 0;
    return AddWithXOR(data, count, nullptr, 0, 1);
}

int TVarnoMemory::AddString(const char *text)
{
    if (!text)
        return 0;
    size_t len = strlen(text);
    if (len > VNMEMORY_MAX_LEN)
        return 0;
    return AddWithXOR(text, (uint32_t)len, nullptr, 0, 0);
}

int TVarnoMemory::AddInt32(uint32_t value)
{
    uint8_t b[4];
    memcpy(b, &value, 4);
    return AddWithXOR(b, 4, nullptr, 0, 0);
}

int TVarnoMemory::AddByte(uint8_t value)
{
    return AddWithXOR(&value, 1, nullptr, 0, 0);
}

int TVarnoMemory::AddFormat(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = AddFormatV(fmt, args);
    va_end(args);
    return r;
}

int TVarnoMemory::AddFormatV(const char *fmt, va_list args)
{
    if (!fmt)
        return 0;
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len <= 0 || (uint32_t)len > VNMEMORY_MAX_LEN)
        return 0;
    char *text = static_cast<char *>(BlockAlloc((size_t)len + 1));
    if (!text)
        return 0;
    va_copy(copy, args);
    int len2 = vsnprintf(text, (size_t)len + 1, fmt, copy);
    va_end(copy);
    int r = 0;
    if (len2 == len)
        r = AddWithXOR(text, (uint32_t)len, nullptr, 0, 0);
    WipeFree(reinterpret_cast<uint8_t *>(text), (size_t)len + 1);
    return r;
}

int TVarnoMemory::AddHexAscii(const void *data, int count, int bytesPerLine, int prefixed)
{
    if (!data)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t n = count < 0 ? strlen(static_cast<const char *>(data)) : (size_t)count;
    // at most "0xHH," and a line feed per byte
    if (n > VNMEMORY_MAX_LEN / 6)
        return 0;
    char *text = static_cast<char *>(BlockAlloc(n * 6 + 1));
    if (!text)
        return 0;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (prefixed) {
            text[o++] = '0';
            text[o++] = 'x';
        }
        text[o++] = kHexUpper[p[i] >> 4];
        text[o++] = kHexUpper[p[i] & 0x0F];
        int more = i + 1 < n;
        if (prefixed && more)
            text[o++] = ',';
        if (bytesPerLine > 0 && i > 0 && more && (i + 1) % (size_t)bytesPerLine == 0)
            text[o++] = '\n';
    }
    int r = AddWithXOR(text, (uint32_t)o, nullptr, 0, 0);
    WipeFree(reinterpret_cast<uint8_t *>(text), n * 6 + 1);
    return r;
}

int TVarnoMemory::AddHexAsciiToChar(const char *hex, int count)
{
    if (!hex)
        return 0;
    size_t n = count < 0 ? strlen(hex) : (size_t)count;
    if (n == 0 || (n & 1) || n / 2 > VNMEMORY_MAX_LEN)
        return 0;
    int r = 0;
    uint8_t run[20];
    uint32_t used = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        run[used++] = HexPair(hex[i], hex[i + 1]);
        if (used == sizeof run || i + 2 >= n) {
            r = AddWithXOR(run, used, nullptr, 0, 0);
            used = 0;
            if (!r)
                break;
        }
    }
    return r;
}

int TVarnoMemory::AddHexString(const char *hex, int check)
{
    if (!hex)
        return 0;
    size_t n = strlen(hex);
    if (check) {
        if (n == 0)
            return 0;
        for (size_t i = 0; i < n; i++)
            if (HexDigitValue(hex[i]) < 0)
                return 0;
    }
    size_t bytes = n / 2;
    if (bytes == 0)
        return 1;
    if (bytes > VNMEMORY_MAX_LEN)
        return 0;
    uint8_t *tmp = static_cast<uint8_t *>(BlockAlloc(bytes));
    if (!tmp)
        return 0;
    for (size_t i = 0; i < bytes; i++)
        tmp[i] = HexPair(hex[2 * i], hex[2 * i + 1]);
    int r = AddWithXOR(tmp, (uint32_t)bytes, nullptr, 0, 0);
    WipeFree(tmp, bytes);
    return r;
}

int TVarnoMemory::AddWide(const uint16_t *text, int count)
{
    if (!text)
        return 0;
    size_t n;
    if (count < 0) {
        n = 0;
        while (text[n] && n <= VNMEMORY_MAX_LEN)
            n++;
    } else {
        n = (size_t)count;
    }
    if (n == 0 || n > VNMEMORY_MAX_LEN)
        return 0;
    uint8_t *tmp = static_cast<uint8_t *>(BlockAlloc(n));
    if (!tmp)
        return 0;
    for (size_t i = 0; i < n; i++)
        tmp[i] = (uint8_t)(text[i] & 0xFF);
    int r = AddWithXOR(tmp, (uint32_t)n, nullptr, 0, 0);
    WipeFree(tmp, n);
    return r;
}

int TVarnoMemory::Insert(uint32_t position, const void *data, uint32_t count)
{
    int result = 0;
    mutex.Lock();
    if (!FileData || LenFileData == 0 || position >= LenFileData) {
        result = AddWithXOR(data, count, nullptr, 0, 0);
    } else if (data && count && count <= VNMEMORY_MAX_LEN) {
        const uint8_t *src = static_cast<const uint8_t *>(data);
        uint32_t n = count;
        uint8_t *old = nullptr;
        uint32_t oldLen = 0;
        if (Resize((uint64_t)LenFileData + count, &src, &n, 1, &old, &oldLen)) {
            // when the cap cut the end below the position, the data goes at the end
            uint32_t pos = position < LenFileData ? position : LenFileData;
            memmove(FileData + pos + n, FileData + pos, LenFileData - pos);
            memcpy(FileData + pos, src, n);
            LenFileData += n;
            FileData[LenFileData] = 0;
            if (old)
                WipeFree(old, (size_t)oldLen + 1);
            result = 1;
        }
    }
    mutex.Unlock();
    return result;
}

int TVarnoMemory::LoadFromMemory(const void *data, uint32_t count)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemory::LoadFromMemory")
    if ((data || count == 0) && count <= VNMEMORY_MAX_LEN) {
        mutex.Lock();
        const uint8_t *src = static_cast<const uint8_t *>(data);
        uint8_t *copy = nullptr;
        int ok = 1;
        // data inside this buffer would be wiped by Clear: take a copy first
        uintptr_t s = reinterpret_cast<uintptr_t>(src);
        uintptr_t b = reinterpret_cast<uintptr_t>(FileData);
        if (src && count && FileData && s >= b && s <= b + LenFileData) {
            copy = static_cast<uint8_t *>(BlockAlloc(count));
            if (copy) {
                memcpy(copy, src, count);
                src = copy;
            } else {
                ok = 0;
            }
        }
        if (ok) {
            Clear();
            result = AddWithXOR(src, count, nullptr, 0, 0);
        }
        if (copy)
            WipeFree(copy, count);
        mutex.Unlock();
    }
    VNGUARD_END
    return result;
}

int TVarnoMemory::LoadFromFile(const char *fileName)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemory::LoadFromFile")
    // a regular file only: never a wait on a FIFO or a device in its place
    int fd = fileName ? TVarnoRotPlatform::OpenForReading(fileName) : -1;
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fd >= 0 && !f)
        close(fd);
    if (f) {
        uint8_t *block = nullptr;
        size_t len = 0;
        if (fseek(f, 0, SEEK_END) == 0) {
            long size = ftell(f);
            if (size > 0 && (unsigned long)size <= VNMEMORY_MAX_LEN && fseek(f, 0, SEEK_SET) == 0) {
                block = static_cast<uint8_t *>(BlockAlloc((size_t)size + 1));
                if (block) {
                    len = fread(block, 1, (size_t)size, f);
                    if (len != (size_t)size) {
                        WipeFree(block, (size_t)size + 1);
                        block = nullptr;
                    }
                }
            }
        }
        fclose(f);
        if (block) {
            result = LoadFromMemory(block, (uint32_t)len);
            WipeFree(block, len + 1);
        }
    }
    VNGUARD_END
    return result;
}

int TVarnoMemory::SaveToFile(const char *fileName)
{
    if (!fileName)
        return 0;
    // the whole file at once, where a regular file is (or none yet)
    return TVarnoRotPlatform::ReplaceFile(fileName, FileData, FileData ? LenFileData : 0, 0644) == 0 ? 1 : 0;
}

int TVarnoMemory::DeleteBytes(uint32_t position, uint32_t count)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemory::DeleteBytes")
    mutex.Lock();
    if ((uint64_t)position + count <= LenFileData) {
        if (count == 0) {
            result = 1;
        } else {
            uint32_t newLen = LenFileData - count;
            uint8_t *block = static_cast<uint8_t *>(BlockAlloc((size_t)newLen + 1));
            if (!block) {
                Clear();
            } else {
                memcpy(block, FileData, position);
                memcpy(block + position, FileData + position + count, newLen - position);
                block[newLen] = 0;
                WipeFree(FileData, (size_t)LenFileData + 1);
                FileData = block;
                LenFileData = newLen;
                result = 1;
            }
        }
    }
    mutex.Unlock();
    VNGUARD_END
    return result;
}

int TVarnoMemory::DeleteEnd(uint32_t count)
{
    if (count > LenFileData)
        return 0;
    return DeleteBytes(LenFileData - count, count);
}

int TVarnoMemory::DeleteString(const char *text)
{
    if (!text)
        return 0;
    int result = 1;
    VNGUARD_BEGIN("TVarnoMemory::DeleteString")
    size_t len = strlen(text);
    mutex.Lock();
    if (len && FileData && LenFileData) {
        for (;;) {
            const char *hit = strstr(reinterpret_cast<const char *>(FileData), text);
            if (!hit)
                break;
            if (!DeleteBytes((uint32_t)(hit - reinterpret_cast<const char *>(FileData)),
                             (uint32_t)len)) {
                result = 0;
                break;
            }
        }
    }
    mutex.Unlock();
    VNGUARD_END
    return result;
}

int TVarnoMemory::DeleteChar(char c)
{
    char text[2] = {c, 0};
    return DeleteString(text);
}

uint8_t *TVarnoMemory::FindInData(const char *text)
{
    uint8_t *found = nullptr;
    VNGUARD_BEGIN("TVarnoMemory::FindInData")
    if (text && *text && FileData && LenFileData) {
        size_t len = strlen(text);
        if (len <= LenFileData)
            found = static_cast<uint8_t *>(memmem(FileData, LenFileData, text, len));
    }
    VNGUARD_END
    return found;
}

int TVarnoMemory::FindInDataCount(const char *text)
{
    if (!text || !*text || !FileData || !LenFileData)
        return 0;
    size_t len = strlen(text);
    int n = 0;
    const char *p = reinterpret_cast<const char *>(FileData);
    while ((p = strstr(p, text)) != nullptr) {
        n++;
        p += len;
    }
    return n;
}

int TVarnoMemory::GetBetween(const char *startMark, const char *stopMark, TVarnoMemory *out,
                             uint8_t **retStartPos)
{
    if (!out || !FileData || out == this)
        return 0;
    char *text = reinterpret_cast<char *>(FileData);
    char *p = nullptr;
    char *q = nullptr;
    if (startMark) {
        p = strstr(text, startMark);
        if (p) {
            if (retStartPos)
                *retStartPos = reinterpret_cast<uint8_t *>(p);
            p += strlen(startMark);
        }
    } else {
        p = text;
        if (retStartPos)
            *retStartPos = FileData;
    }
    if (stopMark && p)
        q = strstr(p, stopMark);
    out->Clear();
    if (startMark && !stopMark) {
        if (!p)
            return 0;
        return out->AddWithXOR(p, (uint32_t)strlen(p), nullptr, 0, 0);
    }
    if (!p || !q)
        return 0;
    return out->AddWithXOR(p, (uint32_t)(q - p), nullptr, 0, 0);
}

int TVarnoMemory::ChangeString(const char *search, const char *replace)
{
    static const char *fn = "TVarnoMemory::ChangeString";
    if (!search) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, BuffSearch=[%p]\n", (const void *)search);
        return 0;
    }
    size_t slen = strlen(search);
    size_t rlen = replace ? strlen(replace) : 0;
    if (rlen > VNMEMORY_MAX_LEN)
        return 0;
    int result = 1;
    uint64_t offset = 0;
    while (slen && FileData && offset + slen <= LenFileData) {
        uint8_t *hit = static_cast<uint8_t *>(
            memmem(FileData + offset, LenFileData - (size_t)offset, search, slen));
        if (!hit)
            break;
        uint32_t at = (uint32_t)(hit - FileData);
        if (!DeleteBytes(at, (uint32_t)slen)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na DeleteBytes\n");
            return 0;
        }
        if (rlen) {
            if (!Insert(at, replace, (uint32_t)rlen)) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao inserir dados\n");
                return 0;
            }
        }
        offset = (uint64_t)at + rlen;
        result++;
    }
    return result;
}

int TVarnoMemory::SetMaxSize(uint32_t maxSize, int cutAtLine)
{
    MaxSize = maxSize;
    CutAtLine = cutAtLine;
    return 0;
}

int TVarnoMemory::ExtractBytes(TVarnoMemory *out, uint32_t count, uint32_t position)
{
    if (!out || count == 0 || out == this)
        return 0;
    out->Clear();
    if ((uint64_t)position + count > LenFileData)
        return 0;
    if (!out->AddWithXOR(FileData + position, count, nullptr, 0, 0))
        return 0;
    return DeleteBytes(position, count);
}

int TVarnoMemory::ExtractBytes(void *dest, uint32_t count, uint32_t position)
{
    if (!dest || count == 0)
        return 0;
    if ((uint64_t)position + count > LenFileData)
        return 0;
    memcpy(dest, FileData + position, count);
    return DeleteBytes(position, count);
}

int TVarnoMemory::ToUpper()
{
    if (!FileData || LenFileData == 0)
        return VNE_EMPTY;
    for (uint32_t i = 0; i < LenFileData; i++)
        FileData[i] = (uint8_t)toupper(FileData[i]);
    return 0;
}

void TVarnoMemory::FindLineEnd()
{
    const char *start = reinterpret_cast<const char *>(FileData) + LineStart;
    const char *nl = strchr(start, '\n');
    uint32_t end = nl ? (uint32_t)(nl - reinterpret_cast<const char *>(FileData)) : LenFileData;
    LineSize = end - LineStart;
}

int TVarnoMemory::FirstLine()
{
    LineStart = 0;
    LineSize = 0;
    if (FileData && LenFileData)
        FindLineEnd();
    return 1;
}

int TVarnoMemory::NextLine()
{
    static const char *fn = "TVarnoMemory::NextLine";
    if (!FileData || LineStart >= LenFileData)
        return 0;
    uint64_t next = (uint64_t)LineStart + LineSize + 1;
    if (next >= LenFileData) {
        LineStart = LenFileData;
        LineSize = 0;
        return 1;
    }
    LineStart = (uint32_t)next;
    FindLineEnd();
    VNLOG(VNLVL_INFO_DETAIL, fn,
          "FileData=[%p] LineStart=[%d] LenFileData=[%d] PosFimLine=[%d] LineSize=[%d]\n",
          (void *)FileData, (int)LineStart, (int)LenFileData, (int)(LineStart + LineSize),
          (int)LineSize);
    return 1;
}

int TVarnoMemory::GetLine(TVarnoMemory *out)
{
    if (!out || !FileData || LineStart >= LenFileData || out == this)
        return 0;
    uint32_t size = LineSize;
    if ((uint64_t)LineStart + size > LenFileData)
        size = LenFileData - LineStart;
    out->Clear();
    return out->AddWithXOR(FileData + LineStart, size, nullptr, 0, 0) ? 1 : 0;
}

const char *TVarnoMemory::GetHexAscii()
{
    static const char emptyText[1] = {0};
    size_t n = (FileData && LenFileData) ? LenFileData : 0;
    if (n > VNRP_RING_MAX_SIZE / 2)
        return emptyText;
    char *text = VNRP.AllocControl_GetNextBuffer((uint32_t)(n * 2));
    if (!text)
        return emptyText;
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = kHexUpper[FileData[i] >> 4];
        text[2 * i + 1] = kHexUpper[FileData[i] & 0x0F];
    }
    text[2 * n] = 0;
    return text;
}

int TVarnoMemory::HashCalc(uint32_t algorithm, uint32_t digestSize)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemory::HashCalc")
    if (FileData && LenFileData)
        result = MemoryHashCompute(algorithm, digestSize, FileData, LenFileData, &HashResult,
                                   &LenHashResult);
    VNGUARD_END
    return result;
}
