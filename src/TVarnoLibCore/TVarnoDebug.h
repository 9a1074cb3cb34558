#pragma once
// The logger entry points. Every function logs through showDEBUG; when no logger exists
// (_VNDEBUG null, the default) a call costs one pointer test and formats nothing.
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
