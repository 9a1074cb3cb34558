#pragma once
// The logger entry points. Every function logs through showDEBUG; when no logger exists
// (_VNDEBUG null, the default) a call costs one pointer test and formats nothing.
#include <atomic>
#include <cstdint>

#include "TVarnoDefs.h"

// Level words: category in bits 28-31 (8 trace, 1 error, 2 information, 4 warning),
// area mask in bits 0-27.
#define VNLVL_ERROR          0x10000008u  // every error message
#define VNLVL_INFO           0x20000004u  // general messages and dumps
#define VNLVL_INFO_DETAIL    0x22000000u  // detailed messages
#define VNLVL_INFO_PROTO     0x20001000u  // message protocol dumps
#define VNLVL_INFO_IP        0x20004000u  // TCP/UDP connection messages
#define VNLVL_INFO_HTTP      0x20000020u  // HTTP client messages and dumps
#define VNLVL_WARN           0x40000002u  // general warnings
#define VNLVL_WARN_LOOKUP    0x41000000u  // a lookup that failed and its fallback
#define VNLVL_SYSLOG         0x24000000u  // start-up and stop banners (system log)
#define VNLVL_SYSLOG_ERROR   0x18000000u  // system-log error level
#define VNLVL_TRACE_CORE     0x80800000u  // core classes
#define VNLVL_TRACE_APP      0x80000001u  // start-up, configuration store, date and time, USB list
#define VNLVL_TRACE_CRYPTO   0x80000400u  // cryptography
#define VNLVL_TRACE_PROTO    0x80000800u  // message protocol, connection facade and base
#define VNLVL_TRACE_IP       0x80002000u  // TCP/UDP connections and socket routines
#define VNLVL_TRACE_CCID     0x80008000u  // CCID server and ICCD host
#define VNLVL_TRACE_PCSC     0x80010000u  // PC/SC interface and back-ends
#define VNLVL_TRACE_THREAD   0x80020000u  // system thread start and stop

class TVarnoDebug;
extern TVarnoDebug *_VNDEBUG;

int showDEBUG(uint32_t level, const char *file, const char *func, int line, const char *fmt, ...)
    VN_PRINTF(5, 6);
int showDUMP_HEX(uint32_t level, const char *file, const char *func, int line, const char *title,
                 const void *data, int count);

// Convenience forms: the arguments are not evaluated while no logger exists.
#define VNLOG(level, func, ...) \
    ((_VNDEBUG) ? showDEBUG((level), __FILE__, (func), __LINE__, __VA_ARGS__) : 0)
#define VNDUMP(level, func, title, data, count) \
    ((_VNDEBUG) ? showDUMP_HEX((level), __FILE__, (func), __LINE__, (title), (data), (count)) : 0)
// Entry and exit traces: "<name>\n", "</name>\n", "</name result=[%d]>\n".
#define VNTRACE_IN(level, func) VNLOG((level), (func), "<%s>\n", (func))
#define VNTRACE_OUT(level, func) VNLOG((level), (func), "</%s>\n", (func))
#define VNTRACE_OUT_R(level, func, result) \
    VNLOG((level), (func), "</%s result=[%d]>\n", (func), (int)(result))

// ---------------------------------------------------------------------------------------
// The logger and its outputs.

class TVarnoMutex;
class TVarnoList;
class TVarnoMemory;
class TVarnoFile;
class TVarnoSerial;

// Output types.
#define VNDBG_OUT_FILE    1
#define VNDBG_OUT_SERIAL  2
#define VNDBG_OUT_STDOUT  3
#define VNDBG_OUT_MEMORY  254

// Header bits of HeadInfo.
#define VNDBG_HEAD_CATEGORY  0x001  // "[DBHEAD]" / "[DBERRO]" / "[DBINFO]" / "[DBWARN]" / "[UNDEFI]"
#define VNDBG_HEAD_TID_PID   0x002  // "[TID_%04X][PID_%04X]"
#define VNDBG_HEAD_DATETIME  0x004  // "[%04d%02d%02d_%02d%02d%02d]"
#define VNDBG_HEAD_FILE      0x008  // "[file name]"
#define VNDBG_HEAD_LINE      0x020  // "[%d]"
#define VNDBG_HEAD_FUNC      0x040  // "[function]"
#define VNDBG_HEAD_COUNTER   0x080  // "[C%06d]"
#define VNDBG_HEAD_DELTA     0x100  // "[D%05d]"

#define VNDBG_FILEPATH_SIZE  256
// Bounds: the header of one line, and the text of one message (a longer message is cut).
#define VNDBG_MAX_HEADER     512
#define VNDBG_MAX_MESSAGE    65536
// Longest wait for the list mutex or an output to take a write, and the longest time the
// print mutex may be held before waiters give up on it. A stalled output never holds every
// logging thread: an output whose write cannot complete in time is closed, and a message
// whose thread finds the print mutex held that long by a stuck writer is dropped. A merely
// slow (busy) machine loses no message.
#define VNDBG_LOCK_WAIT_MS   2000
#define VNDBG_WRITE_WAIT_MS  2000
// Slice of the wait for the print mutex, between looks at how long its holder has held it.
#define VNDBG_LOCK_SLICE_MS  50

// One output's setting, filled by the configuration store and copied into the output.
struct TVarnoDebugSetting {
    int TypeOut;            // 1 file, 2 serial port, 3 standard output, 254 memory buffer
    int HeadInfo;           // header bits (261 for the log, 129 for the exception memory log)
    uint64_t LastTick;      // tick of this output's previous header; 0 in a new record
    uint64_t Level;         // accepted areas (low 32 bits compared); 0 leaves the output closed
    int Flush;              // flush after every write
    char FilePath[VNDBG_FILEPATH_SIZE];  // log file path (type 1), always NUL-terminated
    uint8_t SerPort;        // serial port number (type 2)
    TVarnoMemory *MemoryLog;  // receives the lines (type 254); not owned
};

// Builds the log file path "%s/%s-%s_%s.log" (folder, system tag, platform tag, module name)
// into dest of size cap. Returns 1 when the whole path fitted, 0 when it was cut or an
// argument is missing (dest always NUL-terminated when cap > 0).
int VNDebugMakeLogFilePath(char *dest, size_t cap, const char *folder, const char *osTag,
                           const char *archTag, const char *moduleName);

// The category tag and colour of a level word.
const char *VNDebugCategoryTag(uint32_t level);
const char *VNDebugCategoryColor(uint32_t level);
// 1 for the two system-log level words.
int VNDebugIsSysLogLevel(uint32_t level);

// Bytes an output that writes through its own thread (serial port, standard output) keeps
// waiting for its device; lines beyond them are dropped while the device is behind.
#define VNDBG_QUEUE_MAX      (256u * 1024u)

class TVarnoDebugWriter;

// One output. The serial port and standard output, whose far end can stop taking bytes,
// are written by a thread of their own: a line is queued and the caller goes on, so no
// lock that other threads wait for is held while such a device blocks. An output whose
// device takes nothing for its write limit (or fails) is closed for good, and standard
// error says so once.
class TVarnoDebugConfig {
public:
    int Opened;              // 1 while the output writes
    int IndentLevel;         // open trace lines, >= 0
    int LineCount;           // for "[C%06d]"
    TVarnoMutex *Mutex;      // held by Configure and Close
    TVarnoDebugSetting Setting;
    TVarnoFile *File;        // type 1
    TVarnoSerial *Serial;    // type 2, created by the first Configure of a serial output
    TVarnoMemory *MemoryLog; // type 254, not owned
    TVarnoDebugWriter *Writer;  // types 2 and 3 while open: the thread that writes the device

    TVarnoDebugConfig();
    ~TVarnoDebugConfig();
    TVarnoDebugConfig(const TVarnoDebugConfig &) = delete;
    TVarnoDebugConfig &operator=(const TVarnoDebugConfig &) = delete;

    // Opens the output: 1, or 0 for an unknown TypeOut.
    int Configure(const TVarnoDebugSetting *setting);
    int Close();
    int CheckLvl(uint32_t level);
    // Formats and writes one line (text may be null with len 0).
    int Write(uint32_t level, const char *file, const char *func, int line, const char *text,
              int len);
    // Writes the text unchanged (queued for types 2 and 3); 0 when the output is not open
    // or the write failed.
    int WriteRaw(const char *text);
    int WriteRaw(const char *text, size_t len);
    // Waits up to waitMs until the lines queued so far reached the device (and a serial
    // port's flush ran); 1 when they did, 0 on time-out or when the output failed.
    int Drain(int waitMs);
};

// The logger.
class TVarnoDebug {
public:
    TVarnoMutex *PrintMutex;  // held for a whole message
    TVarnoMutex *ListMutex;   // held by every operation on the outputs
    TVarnoList *Outputs;      // TVarnoDebugConfig pointers, owned

    TVarnoDebug();
    ~TVarnoDebug();
    TVarnoDebug(const TVarnoDebug &) = delete;
    TVarnoDebug &operator=(const TVarnoDebug &) = delete;

    TVarnoDebugConfig *Config_Add(const TVarnoDebugSetting *setting);
    int Config_Remove(TVarnoDebugConfig *output);
    int Close();
    int CheckLvl(uint32_t level);
    int Write(uint32_t level, const char *file, const char *func, int line, const char *text,
              int len);
    int showDUMP_HEX(uint32_t level, const char *file, const char *func, int line,
                     const char *title, const void *data, int count);
    // Number of outputs (taken under the list mutex).
    int Count();
    TVarnoDebugConfig *GetOutput(int index);

    // 0 when no output takes the level: the caller formats nothing and takes no lock.
    int MayTake(uint32_t level) const
    {
        return ((level & 0x0FFFFFFFu) & LevelsTaken.load(std::memory_order_relaxed)) != 0;
    }

    // Print mutex (re-entrant). The wait lasts as long as its holder makes progress; 0 when
    // the holder has kept it past the time an output may take to write (stuck).
    int LockPrint();
    void UnlockPrint();

private:
    int PrintDepth = 0;                          // nesting of the holder (changed by it only)
    std::atomic<uint32_t> LevelsTaken{0};        // the level bits of every output, or-ed
    void UpdateLevelsTaken();                    // under the list mutex, after each change
    std::atomic<uint64_t> PrintHeldSince{0};     // tick + 1 when the holder took it; 0 while free
};

// Bounded writes of the standard output (Linux): 1 when the whole text went out within
// waitMs, 0 when the reader stalled or is gone.
int VNDebugWriteFd(int fd, const char *text, size_t len, int waitMs);
int VNDebugWriteStdout(const char *text, size_t len, int waitMs);
int VNDebugWriteStderr(const char *text, size_t len, int waitMs);
