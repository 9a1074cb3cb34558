#include "TVarnoRotPadroes.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "TCVarnoRotPadroes.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoFile.h"

TVarnoFontList *(*TVarnoRotPadroes_CreateFontListHook)() = nullptr;
void (*TVarnoRotPadroes_DestroyFontListHook)(TVarnoFontList *FontList) = nullptr;

TVarnoRotPadroes VNRP;

// ---------------------------------------------------------------------------------------
// Ring of temporary texts: one ring per thread, so a thread's text is never handed to
// another thread. The ring's storage is released when its thread ends.

namespace {

struct TempRing {
    char *slot[VNRP_RING_SLOTS];
    uint32_t cap[VNRP_RING_SLOTS];
    int index;
};

// Plain (trivially destructible) so it can be reached at any point of a thread's life.
thread_local TempRing tlsRing = {};

struct TempRingReleaser {
    ~TempRingReleaser()
    {
        for (int i = 0; i < VNRP_RING_SLOTS; i++) {
            free(tlsRing.slot[i]);
            tlsRing.slot[i] = nullptr;
            tlsRing.cap[i] = 0;
        }
        tlsRing.index = 0;
    }
    void Touch() {}
};
thread_local TempRingReleaser tlsRingReleaser;

int ShowExceptionWindowValue()
{
    return VNRP.myAPP_ShowExceptionWindow;
}

}  // namespace

char *TVarnoRotPadroes::AllocControl_GetNextBuffer(uint32_t size)
{
    if (size > VNRP_RING_MAX_SIZE)
        return nullptr;
    tlsRingReleaser.Touch();
    TempRing &r = tlsRing;
    if (r.index < 0 || r.index >= VNRP_RING_SLOTS)
        r.index = 0;
    int i = r.index;
    uint32_t need = size + 1;
    // A slot keeps its storage for the next turn; it grows when needed and gives back
    // storage that is far larger than asked for.
    if (!r.slot[i] || r.cap[i] < need || (r.cap[i] > 65536 && need < r.cap[i] / 4)) {
        char *p = (char *)realloc(r.slot[i], need);
        if (!p)
            return nullptr;
        r.slot[i] = p;
        r.cap[i] = need;
    }
    r.index = i + 1;
    memset(r.slot[i], 0, need);
    return r.slot[i];
}

// ---------------------------------------------------------------------------------------

TVarnoRotPadroes::TVarnoRotPadroes()
    : LogEnabledService(0), VersionInstall(nullptr), myAPP_ProductVersion(nullptr),
      myAPP_VersionMajor(0), myAPP_VersionMinor(0), myAPP_ModuleName(nullptr),
      myAPP_ModuleDesc(nullptr), myAPP_ModuleRegName(nullptr), myAPP_ConfigStoreType(0),
      myAPP_ProductCode(nullptr), myAPP_ProductName(nullptr), myAPP_TitleShow(nullptr),
      myAPP_BuildBinaryExt(nullptr), myAPP_BuildIsDebug(0), myAPP_ServiceInfoOff(0),
      myAPP_ShowExceptionWindow(0), myAPP_FirmVersionBuild(0), VersionCustomized(nullptr),
      myAPP_ModuleBundleIdentifier(nullptr), RNGState(nullptr), EmulClockBaseTime(0),
      EmulClockBaseTick(0), UseDnsClient(0), UseEmulClock(0), FontList(nullptr),
      myPC_UniqueVNIDValid(0)
{
    memset(SeedBlock, 0, sizeof(SeedBlock));
    RNGState = (CVarnoRNG *)calloc(1, sizeof(CVarnoRNG));
    FontList = TVarnoRotPadroes_CreateFontListHook ? TVarnoRotPadroes_CreateFontListHook() : nullptr;
    EmulClockBaseTick = GetTickCount();
    VNExceptionShowWindowHook = ShowExceptionWindowValue;
}

TVarnoRotPadroes::~TVarnoRotPadroes()
{
    if (VNExceptionShowWindowHook == ShowExceptionWindowValue)
        VNExceptionShowWindowHook = nullptr;
    if (FontList && TVarnoRotPadroes_DestroyFontListHook)
        TVarnoRotPadroes_DestroyFontListHook(FontList);
    FontList = nullptr;
    if (RNGState) {
        volatile uint8_t *p = (volatile uint8_t *)RNGState;
        for (size_t i = 0; i < sizeof(CVarnoRNG); i++)
            p[i] = 0;
        free(RNGState);
        RNGState = nullptr;
    }
    memset(SeedBlock, 0, sizeof(SeedBlock));
}

// ---------------------------------------------------------------------------------------
// Copies and bytes.

int TVarnoRotPadroes::CopyMemInverseBytes(void *dest, const void *src, uint32_t len)
{
    if (!dest || !src) {
        VNLOG(VNLVL_ERROR, "TVarnoRotPadroes::CopyMemInverseBytes",
              "Parametro invalido na Falha CopyMemInverseBytes, buffDest=[%p] buffOrigem=[%p]\n",
              dest, src);
        return 0;
    }
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    if (d == s) {
        for (uint32_t i = 0; i < len / 2; i++) {
            uint8_t t = d[i];
            d[i] = d[len - 1 - i];
            d[len - 1 - i] = t;
        }
    } else {
        for (uint32_t i = 0; i < len; i++)
            d[len - 1 - i] = s[i];
    }
    return (int)len;
}

int TVarnoRotPadroes::XorCopy(const uint8_t *key, uint32_t keyLen, const uint8_t *src,
                              uint32_t count, uint8_t *dest)
{
    if (!key || !src || !dest || keyLen == 0 || count == 0)
        return 0;
    for (uint32_t i = 0; i < count; i++)
        dest[i] = src[i] ^ key[i % keyLen];
    return 1;
}

int TVarnoRotPadroes::HexNibble(char c)
{
    return HexDigitValue(c);
}

int TVarnoRotPadroes::CheckHasOnlyHexNible(const char *text, int even)
{
    if (!text || !*text)
        return 0;
    size_t n = 0;
    for (; text[n]; n++)
        if (HexNibble(text[n]) < 0)
            return 0;
    if (even && (n % 2) != 0)
        return 0;
    return 1;
}

char *TVarnoRotPadroes::CharToHexAscii(const void *buff, uint64_t len, int bytesPerLine, int prefix)
{
    static const char *fn = "TVarnoRotPadroes::CharToHexAscii";
    static char emptyText[1] = {0};
    if (!buff || len == 0) {
        VNLOG(VNLVL_ERROR, fn, "%s: Parametro invalido, buff=[%p] lenBuff=[%llu]\n", "CharToHexAscii",
              buff, (unsigned long long)len);
        char *e = AllocControl_GetNextBuffer(0);
        return e ? e : emptyText;
    }
    uint64_t extra = bytesPerLine > 0 ? len / (uint64_t)bytesPerLine + 10 : 0;
    uint64_t size = (len <= VNRP_RING_MAX_SIZE)
                        ? (extra + (prefix ? 4 * len : len)) * 2 + 2
                        : (uint64_t)VNRP_RING_MAX_SIZE + 1;
    char *out = size <= VNRP_RING_MAX_SIZE ? AllocControl_GetNextBuffer((uint32_t)size) : nullptr;
    if (!out) {
        VNLOG(VNLVL_ERROR, fn, "Erro no AllocControl_GetNextBuffer na %s\n", "CharToHexAscii");
        char *e = AllocControl_GetNextBuffer(0);
        return e ? e : emptyText;
    }
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t *b = (const uint8_t *)buff;
    char *p = out;
    for (uint64_t i = 0; i < len; i++) {
        if (prefix) {
            *p++ = '0';
            *p++ = 'x';
        }
        *p++ = digits[b[i] >> 4];
        *p++ = digits[b[i] & 0x0F];
        int more = i + 1 < len;
        if (prefix && more)
            *p++ = ',';
        if (bytesPerLine > 0 && i > 0 && more && ((i + 1) % (uint64_t)bytesPerLine) == 0)
            *p++ = '\n';
    }
    *p = 0;
    return out;
}

uint16_t TVarnoRotPadroes::Swap16(uint16_t value)
{
    return (uint16_t)((value << 8) | (value >> 8));
}

uint32_t TVarnoRotPadroes::SumBytes(uint32_t start, const void *data, uint32_t count)
{
    if (!data)
        return start;
    const uint8_t *b = (const uint8_t *)data;
    uint32_t sum = start;
    for (uint32_t i = 0; i < count; i++)
        sum += b[i];
    return sum;
}

uint32_t TVarnoRotPadroes::SumBytesOfPointer(const void *address)
{
    uintptr_t v = (uintptr_t)address;
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(v); i++) {
        sum += (uint32_t)(v & 0xFF);
        v >>= 8;
    }
    return sum;
}

// ---------------------------------------------------------------------------------------
// Files and folders.

int TVarnoRotPadroes::FileExists(const char *fileName)
{
    if (!fileName)
        return 0;
    TVarnoFile f;
    f.Open(fileName, "rb");
    int exists = f.IsOpen();
    f.Close();
    return exists;
}

int TVarnoRotPadroes::LoadFileToMemory(const char *fileName, uint8_t **data, uint32_t *len)
{
    static const char *fn = "TVarnoRotPadroes::LoadFileToMemory";
    if (!fileName || !data || !len) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, FileName=[%p]\n", (const void *)fileName);
        return 0;
    }
    *data = nullptr;
    *len = 0;
    int result = 0;
    uint8_t *block = nullptr;
    VNGUARD_BEGIN("TVarnoRotPadroes::LoadFileToMemory")
        TVarnoFile f;
        f.Open(fileName, "rb");
        if (f.IsOpen()) {
            int64_t size = f.GetSize();
            if (size > 0 && size <= (int64_t)VNRP_MAX_FILE_LOAD) {
                block = (uint8_t *)malloc((size_t)size + 1);
                if (!block) {
                    VNLOG(VNLVL_ERROR, fn, "Falha no malloc FileData, LenFileData=[%d]\n", (int)size);
                } else if (f.Read(block, size) == size) {
                    block[size] = 0;
                    *data = block;
                    *len = (uint32_t)size;
                    block = nullptr;
                    result = 1;
                }
            }
        }
    VNGUARD_END
    free(block);
    return result;
}

int TVarnoRotPadroes::AppendSaveFileToMemory(const char *fileName, const void *data, uint32_t len,
                                             const char *mode)
{
    if (!fileName || !data || !mode) {
        VNLOG(VNLVL_ERROR, "TVarnoRotPadroes::AppendSaveFileToMemory",
              "Parametro invalido, FileName=[%p] FileData=[%p]\n", (const void *)fileName, data);
        return 0;
    }
    int result = 0;
    VNGUARD_BEGIN("TVarnoRotPadroes::AppendSaveFileToMemory")
        TVarnoFile f;
        f.Open(fileName, mode);
        if (f.IsOpen()) {
            result = len == 0 ? 1 : f.Write(data, len);
            if (!f.Flush())
                result = 0;
        }
    VNGUARD_END
    return result;
}

int TVarnoRotPadroes::SaveFileToMemory(const char *fileName, const void *data, uint32_t len)
{
    return AppendSaveFileToMemory(fileName, data, len, "wb");
}

int TVarnoRotPadroes::DirectoryExists(const char *path)
{
    if (!path || !*path)
        return 0;
    return IsDirectory(path);
}

int TVarnoRotPadroes::AdjustPath(TVarnoMemory *path)
{
    if (!path || path->GetLen() == 0)
        return 0;
    // Every run of separators becomes one.
    std::string t;
    const char *s = path->GetTextSafe();
    for (uint32_t i = 0; i < path->GetLen(); i++) {
        if (s[i] == '/' && !t.empty() && t.back() == '/')
            continue;
        t.push_back(s[i]);
    }
    return path->LoadFromMemory(t.data(), (uint32_t)t.size());
}

int TVarnoRotPadroes::CreateDir(const char *path, int recursive)
{
    if (!path || !*path)
        return 0;
    TVarnoMemory full;
    full.AddString(path);
    full.AddString("/");
    AdjustPath(&full);
    const char *text = full.GetTextSafe();
    if (!recursive) {
        std::string whole(text);
        if (whole.size() > 1 && whole.back() == '/')
            whole.pop_back();
        if (DirectoryExists(whole.c_str()))
            return 1;
        return DirectoryCreate(whole.c_str());
    }
    std::string t(text);
    for (size_t pos = t.find('/'); pos != std::string::npos; pos = t.find('/', pos + 1)) {
        std::string part = t.substr(0, pos);
        if (part.empty() || part.back() == ':' || DirectoryExists(part.c_str()))
            continue;
        if (!DirectoryCreate(part.c_str()) && !DirectoryExists(part.c_str()))
            return 0;
    }
    return 1;
}

int TVarnoRotPadroes::GetFileNamePart(const char *path, TVarnoMemory *out)
{
    if (!path || !out)
        return 0;
    const char *p = strrchr(path, '/');
    return out->AddString(p ? p + 1 : path);
}

VNError TVarnoRotPadroes::AppGetPathSuffix(int pathType, TVarnoMemory *path, const char *subFolder)
{
    if (!path) {
        VNLOG(VNLVL_ERROR, "TVarnoRotPadroes::AppGetPathSuffix", "Parametro invalido, RetPath=[%p]\n",
              (void *)path);
        return VNE_INVALID_PARAM;
    }
    switch (pathType) {
    case VNPATH_LOG: path->AddString("/Log"); break;
    case VNPATH_DATAFILE: path->AddString("/DataFile"); break;
    case VNPATH_UPDATE: path->AddString("/Atualizador"); break;
    default: break;
    }
    if (subFolder)
        path->AddFormat("/%s", subFolder);
    if (!DirectoryExists(path->GetTextSafe()) && !CreateDir(path->GetTextSafe(), 1))
        SysLog(VNLVL_SYSLOG_ERROR, "Erro create PathType=[%d] RetPath->FileData=[%s]\n", pathType,
               path->GetTextSafe());
    return VNE_OK;
}

// ---------------------------------------------------------------------------------------
// Formatting.

char *TVarnoRotPadroes::FormatStr(const char *fmt, va_list args)
{
    if (!fmt)
        return nullptr;
    char *text = nullptr;
    VNGUARD_BEGIN("TVarnoRotPadroes::FormatStr")
        va_list measure;
        va_copy(measure, args);
        int n = vsnprintf(nullptr, 0, fmt, measure);
        va_end(measure);
        if (n > 0) {
            text = (char *)malloc((size_t)n + 1);
            if (text) {
                va_list again;
                va_copy(again, args);
                int m = vsnprintf(text, (size_t)n + 1, fmt, again);
                va_end(again);
                if (m != n) {
                    free(text);
                    text = nullptr;
                }
            }
        }
    VNGUARD_END
    return text;
}

char *TVarnoRotPadroes::FormatStrF(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *t = FormatStr(fmt, ap);
    va_end(ap);
    return t;
}

int TVarnoRotPadroes::SysLog(uint32_t level, const char *fmt, ...)
{
    (void)level;
    va_list ap;
    va_start(ap, fmt);
    char *text = FormatStr(fmt, ap);
    va_end(ap);
    if (!text)
        return 0;
    // The text is handed on as data: the writer passes it to "%s", never as a format.
    int r = SysLogWrite(text);
    free(text);
    return r;
}

// ---------------------------------------------------------------------------------------
// Conversions.

int TVarnoRotPadroes::HostnameIsIPV4(const char *hostName)
{
    static const char *fn = "TVarnoRotPadroes::HostnameIsIPV4";
    VNTRACE_IN(VNLVL_TRACE_IP, fn);
    if (!hostName) {
        VNLOG(VNLVL_ERROR, fn, "Parametros invalidos, HostName=[%p]\n", (const void *)hostName);
        VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, 0);
        return 0;
    }
    int parts = 0;
    int ok = 1;
    const char *start = hostName;
    for (const char *p = hostName;; p++) {
        if (*p == '.' || *p == 0) {
            int n = (int)(p - start);
            if (n < 1 || n > 3) {
                ok = 0;
                break;
            }
            for (int i = 0; i < n; i++)
                if (start[i] < '0' || start[i] > '9')
                    ok = 0;
            if (!ok)
                break;
            int v = ToInt(start, n);
            if (v < 0 || v > 255) {
                ok = 0;
                break;
            }
            parts++;
            start = p + 1;
            if (*p == 0)
                break;
        }
    }
    int result = ok && parts == 4;
    VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, result);
    return result;
}

int32_t TVarnoRotPadroes::ToInt(const char *text, int len)
{
    if (!text)
        return 0;
    char buf[20];
    size_t n = 0;
    size_t max = len < 0 ? 19 : (size_t)(len < 19 ? len : 19);
    while (n < max && text[n]) {
        buf[n] = text[n];
        n++;
    }
    buf[n] = 0;
    long long v = strtoll(buf, nullptr, 10);
    // A value beyond 32 bits saturates rather than wrapping.
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

int TVarnoRotPadroes::ToChar(uint64_t value, TVarnoMemory *out)
{
    if (!out)
        return 0;
    out->Clear();
    char buf[24];
    snprintf(buf, sizeof(buf), "%llu", (unsigned long long)value);
    return out->AddString(buf);
}

int TVarnoRotPadroes::ToUint64(const char *text, uint64_t *out)
{
    if (!text || !out)
        return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    int neg = 0;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    uint64_t v = 0;
    uint64_t limit = neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint64_t d = (uint64_t)(*p - '0');
        if (v > (limit - d) / 10) {
            v = limit;  // saturates like the C library's 64-bit conversion
            break;
        }
        v = v * 10 + d;
    }
    *out = neg ? (uint64_t)(0 - v) : v;
    return 1;
}

int TVarnoRotPadroes::ToUpper(TVarnoMemory *buf)
{
    if (!buf)
        return 0;
    for (uint32_t i = 0; i < buf->GetLen(); i++)
        buf->FileData[i] = (uint8_t)toupper(buf->FileData[i]);
    return 1;
}

int TVarnoRotPadroes::ToUpper(const char *text, TVarnoMemory *buf)
{
    if (!text || !buf)
        return 0;
    if (text != buf->GetText()) {
        buf->Clear();
        buf->AddString(text);
    }
    return ToUpper(buf);
}

int TVarnoRotPadroes::ToUpper(char *text, int len, char *dest)
{
    if (!text)
        return 0;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    char *d = dest ? dest : text;
    for (size_t i = 0; i < n; i++)
        d[i] = (char)toupper((unsigned char)text[i]);
    return (int)n;
}

int TVarnoRotPadroes::WideToChar(char *dest, const uint16_t *wide, int len)
{
    if (!dest || !wide)
        return 0;
    int n = 0;
    if (len < 0) {
        while (wide[n]) {
            dest[n] = (char)(wide[n] & 0xFF);
            n++;
        }
    } else {
        for (; n < len; n++)
            dest[n] = (char)(wide[n] & 0xFF);
    }
    dest[n] = 0;
    return n;
}

int TVarnoRotPadroes::StrLenMax(const char *text, int max)
{
    if (!text)
        return 0;
    if (max < 0)
        return (int)strlen(text);
    return (int)strnlen(text, (size_t)max);
}

int TVarnoRotPadroes::StrLenMax(TVarnoMemory *buf, int max)
{
    if (!buf || !buf->FileData)
        return 0;
    if (max < 0)
        max = (int)(buf->GetLen() > (uint32_t)INT32_MAX ? INT32_MAX : buf->GetLen());
    return (int)strnlen(buf->GetText(), (size_t)max);
}

int TVarnoRotPadroes::GetParamArgv(int index, TVarnoMemory *out, int upper)
{
    static const char *fn = "TVarnoRotPadroes::GetParamArgv";
    if (!out) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, RetValue=[%p]\n", (void *)out);
        return 0;
    }
    out->Clear();
    if (index < 0 || index > 255 || (uint32_t)index >= ParamArgv.Count()) {
        VNLOG(VNLVL_WARN, fn,
              "Falha ao recuperar ARGV, IndiceArgv=[%d] ParamArgv.Count()=[%llu]\n", index,
              (unsigned long long)ParamArgv.Count());
        return 0;
    }
    TVarnoMemory *item = ParamArgv.GetItem((uint32_t)index);
    if (!item || !out->AddMemory(item))
        return 0;
    if (upper)
        ToUpper(out);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Application facts.

const char *TVarnoRotPadroes::myAPP_InstanceFileVersion()
{
    // Computed once for the process (the platform's version text is shared and replaced by
    // the next request, so a copy is kept).
    static const std::string version = [this]() {
        const char *path = myAPP_InstanceFileName(1);
        const char *v = path ? GetAppVersion_FileName(path) : nullptr;
        return std::string(v ? v : "Unknow");
    }();
    return version.c_str();
}

uint64_t TVarnoRotPadroes::GetTimeStamp_MS()
{
    if (UseEmulClock)
        return EmulClockBaseTime + (GetTickCount() - EmulClockBaseTick);
    return (uint64_t)time(nullptr) * 1000u;
}
