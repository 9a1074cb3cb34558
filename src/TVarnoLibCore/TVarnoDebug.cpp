#include "TVarnoDebug.h"

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "TCVarnoCrypto.h"
#include "TVarnoDateTime.h"
#include "TVarnoException.h"
#include "TVarnoFile.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoSerial_Linux.h"
#include "TVarnoThread.h"

// No logger until the configuration creates one.
TVarnoDebug *_VNDEBUG = nullptr;

// The cryptography module, below this library, logs through showDEBUG from the start.
[[maybe_unused]] static const bool gCryptoLogInstalled = (CVarnoCrypto_LogHook = showDEBUG, true);

// Indentation written for at most this many open trace lines (the count itself goes on).
#define VNDBG_MAX_INDENT 64

namespace {

// A bounded text: appends are cut at the capacity, never overflow.
struct BoundedText {
    char *buf;
    size_t cap;  // including the NUL
    size_t len;
    BoundedText(char *b, size_t c) : buf(b), cap(c), len(0) { buf[0] = 0; }
    void Add(const char *s)
    {
        if (!s)
            s = "NULL";
        while (*s && len + 1 < cap)
            buf[len++] = *s++;
        buf[len] = 0;
    }
    void Format(const char *fmt, ...) VN_PRINTF(2, 3)
    {
        if (len + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len += ((size_t)n < cap - len) ? (size_t)n : cap - len - 1;
        buf[len] = 0;
    }
};

// Formats into a new heap text of at most VNDBG_MAX_MESSAGE bytes. A longer message is cut;
// when the format ends a line, the cut text still ends with the line feed.
char *FormatBounded(const char *fmt, va_list ap, int *outLen) __attribute__((format(printf, 1, 0)));
char *FormatBounded(const char *fmt, va_list ap, int *outLen)
{
    *outLen = 0;
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n <= 0)
        return nullptr;
    size_t size = (size_t)n;
    int cut = 0;
    if (size > VNDBG_MAX_MESSAGE) {
        size = VNDBG_MAX_MESSAGE;
        cut = 1;
    }
    char *text = (char *)malloc(size + 1);
    if (!text)
        return nullptr;
    vsnprintf(text, size + 1, fmt, ap);
    size = strlen(text);
    if (cut && size > 0) {
        size_t fl = strlen(fmt);
        if (fl > 0 && fmt[fl - 1] == '\n')
            text[size - 1] = '\n';
    }
    *outLen = (int)size;
    return text;
}

const char *AfterLastSeparator(const char *path)
{
    if (!path)
        return "NULL";
    const char *p = path;
    for (const char *s = path; *s; s++)
        if (*s == '/' || *s == '\\')
            p = s + 1;
    return p;
}

int LockBounded(TVarnoMutex *m)
{
    return m && m->TryLock(VNDBG_LOCK_WAIT_MS);
}

}  // namespace

// ---------------------------------------------------------------------------------------

int VNDebugIsSysLogLevel(uint32_t level)
{
    return level == VNLVL_SYSLOG || level == VNLVL_SYSLOG_ERROR;
}

const char *VNDebugCategoryTag(uint32_t level)
{
    switch (level >> 28) {
    case 0x8: return "[DBHEAD]";
    case 0x1: return "[DBERRO]";
    case 0x2: return "[DBINFO]";
    case 0x4: return "[DBWARN]";
    default: return "[UNDEFI]";
    }
}

const char *VNDebugCategoryColor(uint32_t level)
{
    switch (level >> 28) {
    case 0x8: return "\033[0;35m";
    case 0x1: return "\033[0;31m";
    case 0x2: return "\033[0;32m";
    case 0x4: return "\033[0;33m";
    default: return "\033[0m";
    }
}

int VNDebugMakeLogFilePath(char *dest, size_t cap, const char *folder, const char *osTag,
                           const char *archTag, const char *moduleName)
{
    if (!dest || cap == 0)
        return 0;
    dest[0] = 0;
    if (!folder || !osTag || !archTag || !moduleName)
        return 0;
    int n = snprintf(dest, cap, "%s/%s-%s_%s.log", folder, osTag, archTag, moduleName);
    return n > 0 && (size_t)n < cap;
}

// ---------------------------------------------------------------------------------------
// One output.

namespace {
// Set on an output's writer thread: what the device's own code logs there (a failing
// port's error line) is dropped, so the writer never waits for the logger's locks, and a
// thread that holds them while it stops the writer never waits for it in turn.
thread_local int onWriterThread = 0;
}  // namespace

// The thread that writes one output's device, and the bytes queued for it.
class TVarnoDebugWriter {
public:
    TVarnoDebugWriter(int typeOut, TVarnoSerial *serial, int flush, int serPort)
        : typeOut_(typeOut), serial_(serial), flush_(flush), serPort_(serPort)
    {
    }
    ~TVarnoDebugWriter() { Stop(); }
    TVarnoDebugWriter(const TVarnoDebugWriter &) = delete;
    TVarnoDebugWriter &operator=(const TVarnoDebugWriter &) = delete;

    // 1 when the thread runs.
    int Start()
    {
        try {
            worker_ = std::thread(&TVarnoDebugWriter::Run, this);
        } catch (...) {
            return 0;
        }
        return 1;
    }

    // Queues the bytes: 1, or 0 once the device failed. While the device is behind by
    // VNDBG_QUEUE_MAX bytes, more bytes are dropped (the caller never waits for it).
    int Push(const char *text, size_t len)
    {
        if (failed_.load())
            return 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_)
                return 0;
            if (pending_.size() + len > VNDBG_QUEUE_MAX)
                return 1;
            pending_.append(text, len);
        }
        wake_.notify_one();
        return 1;
    }

    int Drain(int waitMs)
    {
        std::unique_lock<std::mutex> lock(m_);
        auto done = [this] { return failed_.load() || (pending_.empty() && !busy_); };
        if (waitMs < 0)
            drained_.wait(lock, done);
        else
            drained_.wait_for(lock, std::chrono::milliseconds(waitMs), done);
        return !failed_.load() && pending_.empty() && !busy_;
    }

    // Writes what is queued (each write within the device's limit), then ends the thread.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }

private:
    void Run()
    {
        onWriterThread = 1;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty())
                break;  // stopping, and everything was written
            std::string chunk;
            chunk.swap(pending_);
            busy_ = true;
            lock.unlock();
            int ok = WriteDevice(chunk.data(), chunk.size());
            if (!ok)
                SayClosed();
            lock.lock();
            busy_ = false;
            if (!ok) {
                failed_.store(1);
                pending_.clear();
                drained_.notify_all();
                break;
            }
            if (pending_.empty())
                drained_.notify_all();
        }
    }

    int WriteDevice(const char *text, size_t len)
    {
        int ok = 0;
        VNGUARD_BEGIN("TVarnoDebugWriter::WriteDevice")
            if (typeOut_ == VNDBG_OUT_SERIAL) {
                ok = serial_ && serial_->Write(text, (uint32_t)len);
                if (ok && flush_)
                    serial_->Flush(1);
            } else {
                ok = VNDebugWriteStdout(text, len, VNDBG_WRITE_WAIT_MS);
            }
        VNGUARD_END
        return ok;
    }

    // Once, when the output closes for good: the log itself cannot say it.
    void SayClosed()
    {
        char what[64];
        if (typeOut_ == VNDBG_OUT_SERIAL)
            snprintf(what, sizeof(what), "serial port COM%d", serPort_);
        else
            snprintf(what, sizeof(what), "standard output");
        char line[320];
        int n = snprintf(line, sizeof(line),
                         "%s: the log output %s took nothing for %d ms or failed: it is closed, and later "
                         "log lines do not reach it\n",
                         VNRP.myAPP_ModuleName && *VNRP.myAPP_ModuleName ? VNRP.myAPP_ModuleName : "log", what,
                         VNDBG_WRITE_WAIT_MS);
        if (n > 0)
            VNDebugWriteStderr(line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1, 500);
    }

    const int typeOut_;
    TVarnoSerial *const serial_;
    const int flush_;
    const int serPort_;
    std::mutex m_;
    std::condition_variable wake_;     // bytes queued, or stop
    std::condition_variable drained_;  // the queue emptied, or the device failed
    std::string pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<int> failed_{0};
    std::thread worker_;
};

TVarnoDebugConfig::TVarnoDebugConfig()
    : Opened(0), IndentLevel(0), LineCount(0), Mutex(new TVarnoMutex), File(new TVarnoFile),
      Serial(nullptr), MemoryLog(nullptr), Writer(nullptr)
{
    memset(&Setting, 0, sizeof(Setting));
}

TVarnoDebugConfig::~TVarnoDebugConfig()
{
    Close();
    delete Serial;
    delete File;
    delete Mutex;
}

int TVarnoDebugConfig::Drain(int waitMs)
{
    // Under the output's mutex: the writer is not closed under the wait.
    Mutex->Lock();
    int result = Writer ? Writer->Drain(waitMs) : 1;
    Mutex->Unlock();
    return result;
}

int TVarnoDebugConfig::Configure(const TVarnoDebugSetting *setting)
{
    if (!setting)
        return 0;
    int result = 1;
    Mutex->Lock();
    VNGUARD_BEGIN("TVarnoDebugConfig::Configure")
        delete Writer;  // what it has queued is written first
        Writer = nullptr;
        File->Close();
        MemoryLog = nullptr;
        Opened = 0;
        if (setting->Level != 0) {
            switch (setting->TypeOut) {
            case VNDBG_OUT_FILE: {
                char path[VNDBG_FILEPATH_SIZE];
                memcpy(path, setting->FilePath, sizeof(path));
                path[sizeof(path) - 1] = 0;
                errno = 0;
                File->Open(path, "ab");
                Opened = File->IsOpen();
                if (!Opened)  // no free inode, no rights, ...: said once, naming the file
                    TVarnoRotPlatform::SayNotWritten(path, errno, "the log file");
                break;
            }
            case VNDBG_OUT_SERIAL:
                if (!Serial)
                    Serial = new (std::nothrow) TVarnoSerial;
                if (Serial) {
                    Serial->Close();
                    Opened = Serial->Open(setting->SerPort, 115200);
                }
                break;
            case VNDBG_OUT_STDOUT:
                Opened = 1;
                break;
            case VNDBG_OUT_MEMORY:
                MemoryLog = setting->MemoryLog;
                Opened = MemoryLog != nullptr;
                break;
            default:
                result = 0;
                break;
            }
            if (Opened && (setting->TypeOut == VNDBG_OUT_SERIAL || setting->TypeOut == VNDBG_OUT_STDOUT)) {
                Writer = new (std::nothrow)
                    TVarnoDebugWriter(setting->TypeOut, Serial, setting->Flush, (int)setting->SerPort);
                if (!Writer || !Writer->Start()) {
                    delete Writer;
                    Writer = nullptr;
                    if (Serial)
                        Serial->Close();
                    Opened = 0;
                }
            }
            if (Opened) {
                Setting = *setting;
                Setting.FilePath[sizeof(Setting.FilePath) - 1] = 0;
            }
        }
    VNGUARD_END
    Mutex->Unlock();
    return result;
}

int TVarnoDebugConfig::Close()
{
    Mutex->Lock();
    VNGUARD_BEGIN("TVarnoDebugConfig::Close")
        delete Writer;  // what it has queued is written first, within the device's limit
        Writer = nullptr;
        File->Close();
        if (Serial)
            Serial->Close();
        MemoryLog = nullptr;
        Opened = 0;
    VNGUARD_END
    Mutex->Unlock();
    return 1;
}

int TVarnoDebugConfig::CheckLvl(uint32_t level)
{
    if (!Opened && !VNDebugIsSysLogLevel(level))
        return 0;
    return ((level & 0x0FFFFFFFu) & (uint32_t)Setting.Level) != 0;
}

int TVarnoDebugConfig::WriteRaw(const char *text)
{
    return WriteRaw(text, text ? strlen(text) : 0);
}

int TVarnoDebugConfig::WriteRaw(const char *text, size_t len)
{
    if (!Opened || !text)
        return 0;
    int result = 0;
    VNGUARD_BEGIN("TVarnoDebugConfig::WriteRaw")
        switch (Setting.TypeOut) {
        case VNDBG_OUT_FILE:
            errno = 0;
            result = File->Write(text, (int64_t)len);
            if (result && Setting.Flush)
                result = File->Flush();
            if (!result && len)  // a full disk, say: the log keeps what it holds, and says it once
                TVarnoRotPlatform::SayNotWritten(Setting.FilePath, errno, "the log file");
            break;
        case VNDBG_OUT_SERIAL:
        case VNDBG_OUT_STDOUT:
            // Queued for the output's writer thread (the port, with a flush after each
            // write when asked; the descriptor, with a bounded wait): a device that stops
            // taking bytes holds no caller. 0 once that device failed.
            result = !Writer ? 0 : len == 0 ? 1 : Writer->Push(text, len);
            break;
        case VNDBG_OUT_MEMORY:
            result = MemoryLog ? (len == 0 ? 1 : MemoryLog->Add(text, (uint32_t)len)) : 0;
            break;
        default:
            result = 0;
            break;
        }
    VNGUARD_END
    return result;
}

int TVarnoDebugConfig::Write(uint32_t level, const char *file, const char *func, int line,
                             const char *text, int len)
{
    if (VNDebugIsSysLogLevel(level)) {
        if (text && len > 0)
            VNRP.SysLogWrite(text);
        return 1;
    }
    if (!Opened) {
        Close();
        return 1;
    }
    if (!text || len < 0)
        len = 0;
    int result = 1;
    VNGUARD_BEGIN("TVarnoDebugConfig::Write")
        int isTrace = (level & 0x80000000u) != 0;
        int isSerial = Setting.TypeOut == VNDBG_OUT_SERIAL;
        if (isSerial)
            result = WriteRaw(VNDebugCategoryColor(level));

        int head = Setting.HeadInfo;
        if ((len > 0 || isTrace) && head != 0) {
            char hbuf[VNDBG_MAX_HEADER];
            BoundedText h(hbuf, sizeof(hbuf));
            if (head & VNDBG_HEAD_COUNTER)
                h.Format("[C%06d]", LineCount++);
            if (head & VNDBG_HEAD_TID_PID)
                h.Format("[TID_%04llX][PID_%04llX]", (unsigned long long)VNRP.GetThreadId(),
                         (unsigned long long)VNRP.GetProcessId());
            if (head & VNDBG_HEAD_DATETIME) {
                TVarnoDateTime now;
                if (now.SetNow())
                    h.Format("[%04d%02d%02d_%02d%02d%02d]", (int)now.Year, (int)now.Month,
                             (int)now.Day, (int)now.Hour, (int)now.Minute, (int)now.Second);
            }
            if (head & VNDBG_HEAD_DELTA) {
                uint64_t tick = VNRP.GetTickCount();
                if (Setting.LastTick == 0)
                    Setting.LastTick = tick;
                uint64_t delta = tick >= Setting.LastTick ? tick - Setting.LastTick : 0;
                if (delta > 99999999u)
                    delta = 99999999u;
                Setting.LastTick = tick;
                h.Format("[D%05d]", (int)delta);
            }
            if (head & VNDBG_HEAD_CATEGORY)
                h.Add(VNDebugCategoryTag(level));
            if (head & VNDBG_HEAD_FILE) {
                h.Add("[");
                h.Add(AfterLastSeparator(file));
                h.Add("]");
            }
            if (head & VNDBG_HEAD_FUNC) {
                h.Add("[");
                h.Add(func ? func : "NULL");
                h.Add("]");
            }
            if (head & VNDBG_HEAD_LINE)
                h.Format("[%d]", line);
            if (h.len > 0) {
                h.Add(":");
                result = WriteRaw(h.buf, h.len);
            }
        }

        int closing = len >= 2 && text[0] == '<' && text[1] == '/';
        if (isTrace && len > 0 && closing && IndentLevel > 0)
            IndentLevel--;

        if (result && IndentLevel > 0) {
            static const char spaces[2 * VNDBG_MAX_INDENT + 1] =
                "                                                                "
                "                                                                ";
            int n = IndentLevel > VNDBG_MAX_INDENT ? VNDBG_MAX_INDENT : IndentLevel;
            result = WriteRaw(spaces, (size_t)(2 * n));
        }

        if (result && len > 0) {
            if (isTrace)
                result = WriteRaw(" ", 1);
            if (result)
                result = WriteRaw(text, (size_t)len);
            if (result && isSerial) {
                int hasLf = memchr(text, '\n', (size_t)len) != nullptr;
                int hasCr = memchr(text, '\r', (size_t)len) != nullptr;
                if (hasLf && !hasCr)
                    result = WriteRaw("\r", 1);
                else if (hasCr && !hasLf)
                    result = WriteRaw("\n", 1);
            }
        }

        if (isTrace && len > 0 && !closing)
            IndentLevel++;
    VNGUARD_END
    // An output that fails to write stays silent until it is configured again.
    if (!result)
        Close();
    return result;
}

// ---------------------------------------------------------------------------------------
// The logger.

TVarnoDebug::TVarnoDebug()
    : PrintMutex(new TVarnoMutex), ListMutex(new TVarnoMutex), Outputs(new TVarnoList)
{
}

TVarnoDebug::~TVarnoDebug()
{
    // When the outputs cannot be taken (a writer is stuck in one), they are left as they
    // are rather than freed under it.
    if (!Close())
        return;
    delete Outputs;
    delete ListMutex;
    delete PrintMutex;
}

int TVarnoDebug::LockPrint()
{
    for (;;) {
        if (PrintMutex->TryLock(VNDBG_LOCK_SLICE_MS)) {
            if (PrintDepth++ == 0)
                PrintHeldSince.store(TVarnoRotPlatform::GetTickCount() + 1, std::memory_order_relaxed);
            return 1;
        }
        // A holder that keeps it past an output's write limit is stuck: give up on this
        // message. One that is only slow (a busy machine) is waited for.
        uint64_t since = PrintHeldSince.load(std::memory_order_relaxed);  // tick + 1
        uint64_t now = TVarnoRotPlatform::GetTickCount() + 1;
        if (since != 0 && now > since && now - since > VNDBG_LOCK_WAIT_MS)
            return 0;
    }
}

void TVarnoDebug::UnlockPrint()
{
    if (--PrintDepth == 0)
        PrintHeldSince.store(0, std::memory_order_relaxed);
    PrintMutex->Unlock();
}

TVarnoDebugConfig *TVarnoDebug::Config_Add(const TVarnoDebugSetting *setting)
{
    if (!setting)
        return nullptr;
    TVarnoDebugConfig *out = new (std::nothrow) TVarnoDebugConfig;
    if (!out)
        return nullptr;
    if (!out->Configure(setting)) {
        delete out;
        return nullptr;
    }
    int added = 0;
    if (LockBounded(ListMutex)) {
        VNGUARD_BEGIN("TVarnoDebug::Config_Add")
            added = Outputs->Add(out);
            UpdateLevelsTaken();
        VNGUARD_END
        ListMutex->Unlock();
    }
    if (!added) {
        delete out;
        return nullptr;
    }
    return out;
}

// Outputs leave the list under the list mutex and are destroyed after it is released: an
// output's end may wait for its device to take the last queued lines, and logging threads
// must not wait for that.

int TVarnoDebug::Config_Remove(TVarnoDebugConfig *output)
{
    if (!output || !LockBounded(ListMutex))
        return 0;
    int result = 0;
    VNGUARD_BEGIN("TVarnoDebug::Config_Remove")
        int idx = Outputs->IndexOf(output);
        if (idx >= 0 && Outputs->Delete(idx))
            result = 1;
        UpdateLevelsTaken();
    VNGUARD_END
    ListMutex->Unlock();
    if (result)
        delete output;
    return result;
}

int TVarnoDebug::Close()
{
    if (!LockBounded(ListMutex))
        return 0;
    int result = 1;
    TVarnoList removed;
    VNGUARD_BEGIN("TVarnoDebug::Close")
        while (Outputs->Count > 0) {
            TVarnoDebugConfig *out = (TVarnoDebugConfig *)Outputs->GetItem(Outputs->Count - 1);
            if (!Outputs->Delete((int)(Outputs->Count - 1))) {
                result = 0;
                break;
            }
            if (!removed.Add(out))
                delete out;  // no room to keep it for later: destroyed here
        }
        UpdateLevelsTaken();
    VNGUARD_END
    ListMutex->Unlock();
    for (uint32_t i = 0; i < removed.Count; i++)
        delete (TVarnoDebugConfig *)removed.GetItem(i);
    return result;
}

void TVarnoDebug::UpdateLevelsTaken()
{
    // Every output counts, open or not: the mask only lets a line past to the exact check.
    uint32_t bits = 0;
    for (uint32_t i = 0; i < Outputs->Count; i++) {
        TVarnoDebugConfig *out = (TVarnoDebugConfig *)Outputs->GetItem(i);
        if (out)
            bits |= (uint32_t)out->Setting.Level & 0x0FFFFFFFu;
    }
    LevelsTaken.store(bits, std::memory_order_relaxed);
}

int TVarnoDebug::Count()
{
    if (!LockBounded(ListMutex))
        return 0;
    int n = (int)Outputs->Count;
    ListMutex->Unlock();
    return n;
}

TVarnoDebugConfig *TVarnoDebug::GetOutput(int index)
{
    if (index < 0 || !LockBounded(ListMutex))
        return nullptr;
    TVarnoDebugConfig *out = (TVarnoDebugConfig *)Outputs->GetItem((uint32_t)index);
    ListMutex->Unlock();
    return out;
}

int TVarnoDebug::CheckLvl(uint32_t level)
{
    if (!LockBounded(ListMutex))
        return 0;
    int result = 0;
    VNGUARD_BEGIN("TVarnoDebug::CheckLvl")
        for (uint32_t i = 0; i < Outputs->Count && !result; i++) {
            TVarnoDebugConfig *out = (TVarnoDebugConfig *)Outputs->GetItem(i);
            if (out && out->CheckLvl(level))
                result = 1;
        }
    VNGUARD_END
    ListMutex->Unlock();
    return result;
}

int TVarnoDebug::Write(uint32_t level, const char *file, const char *func, int line,
                       const char *text, int len)
{
    if (!LockBounded(ListMutex))
        return 0;
    int result = 0;
    VNGUARD_BEGIN("TVarnoDebug::Write")
        for (uint32_t i = 0; i < Outputs->Count; i++) {
            TVarnoDebugConfig *out = (TVarnoDebugConfig *)Outputs->GetItem(i);
            if (out && out->CheckLvl(level))
                result = out->Write(level, file, func, line, text, len);
        }
    VNGUARD_END
    ListMutex->Unlock();
    return result;
}

// The body of showDEBUG on a given logger.
static int DebugPrintV(TVarnoDebug *dbg, uint32_t level, const char *file, const char *func,
                       int line, const char *fmt, va_list ap) __attribute__((format(printf, 6, 0)));
static int DebugPrintV(TVarnoDebug *dbg, uint32_t level, const char *file, const char *func,
                       int line, const char *fmt, va_list ap)
{
    if (!dbg || onWriterThread || !dbg->MayTake(level) || !dbg->LockPrint())
        return 0;
    int result = 0;
    if (dbg->CheckLvl(level)) {
        if (!fmt || !*fmt) {
            result = dbg->Write(level, file, func, line, nullptr, 0);
        } else {
            int len = 0;
            char *text = FormatBounded(fmt, ap, &len);
            if (text && len > 0)
                result = dbg->Write(level, file, func, line, text, len);
            free(text);
        }
    }
    dbg->UnlockPrint();
    return result;
}

static int DebugPrint(TVarnoDebug *dbg, uint32_t level, const char *file, const char *func,
                      int line, const char *fmt, ...) VN_PRINTF(6, 7);
static int DebugPrint(TVarnoDebug *dbg, uint32_t level, const char *file, const char *func,
                      int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = DebugPrintV(dbg, level, file, func, line, fmt, ap);
    va_end(ap);
    return r;
}

int TVarnoDebug::showDUMP_HEX(uint32_t level, const char *file, const char *func, int line,
                              const char *title, const void *data, int count)
{
    if (onWriterThread || !MayTake(level) || !LockPrint())
        return 0;
    int result = 0;
    if (CheckLvl(level)) {
        result = DebugPrint(this, level, file, func, line, "-> %s, buffDump=[%p], lenDump=[%d]\n",
                            title ? title : "(null)", data, count);
        const uint8_t *bytes = (const uint8_t *)data;
        int offset = 0;
        while (result && bytes && offset < count) {
            char row[128];
            BoundedText r(row, sizeof(row));
            r.Format("---> [0x%04X]:", (unsigned)offset);
            for (int i = 0; i < 16 && offset < count; i++, offset++)
                r.Format("0x%02X,", bytes[offset]);
            r.Add("\n");
            result = Write(level, file, func, line, r.buf, (int)r.len);
        }
    }
    UnlockPrint();
    return result;
}

int showDEBUG(uint32_t level, const char *file, const char *func, int line, const char *fmt, ...)
{
    TVarnoDebug *dbg = _VNDEBUG;
    if (!dbg)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int r = DebugPrintV(dbg, level, file, func, line, fmt, ap);
    va_end(ap);
    return r;
}

int showDUMP_HEX(uint32_t level, const char *file, const char *func, int line, const char *title,
                 const void *data, int count)
{
    TVarnoDebug *dbg = _VNDEBUG;
    if (!dbg)
        return 0;
    return dbg->showDUMP_HEX(level, file, func, line, title, data, count);
}
