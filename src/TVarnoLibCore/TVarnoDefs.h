#pragma once
// Basic types and the library's result codes shared by every library folder.
#include <cstddef>
#include <cstdint>

// The library's integer result code: 0 for success.
typedef int VNError;

// VNError values shared by several classes; each class lists its own further numbers.
enum : int {
    VNE_OK = 0,
    VNE_INVALID_PARAM = 2,        // invalid parameter
    VNE_SYSTEM_FAIL = 4,          // a system call or step failed
    VNE_NOT_IMPLEMENTED = 9,      // not implemented by this class
    VNE_ALLOC_FAIL = 11,          // allocation failed
    VNE_DISCONNECTED = 18,        // disconnected
    VNE_NOT_READY = 24,           // not ready or not running
    VNE_ALREADY_EXISTS = 25,      // already exists or already running
    VNE_TIMEOUT = 30,             // a wait ran out
    VNE_EMPTY = 32,               // empty or not found
    VNE_INVALID_MSG_LEN = 36,     // invalid message length
    VNE_ALREADY_CREATED = 66,     // already created
    VNE_NO_CONNECTION = 147,      // no connection
};

// printf-style functions carry this so the compiler checks their formats.
#define VN_PRINTF(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))
