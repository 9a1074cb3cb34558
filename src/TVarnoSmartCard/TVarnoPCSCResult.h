#pragma once
// PC/SC results used by the service: the Windows system codes that its PC/SC operations
// answer besides the SCARD_ codes (its VNError numbers are in TVarnoResult.h). The maps between
// the two and the result texts are static members of TVarnoPCSCBase (TVarnoPCSC.h).
#include <cstdint>
#include "TVarnoDefs.h"

// Windows system codes carried as PC/SC results.
enum : uint32_t {
    VNSC_ERROR_INVALID_HANDLE = 6,
    VNSC_ERROR_NOT_SUPPORTED = 50,
    VNSC_ERROR_INVALID_PARAMETER = 87,
    VNSC_ERROR_CALL_NOT_IMPLEMENTED = 120,
    VNSC_ERROR_INSUFFICIENT_BUFFER = 122,
    VNSC_ERROR_ALREADY_EXISTS = 183,
    VNSC_ERROR_INTERNAL_ERROR = 1359,
    VNSC_WSAEPFNOSUPPORT = 10046,
};

// SCARD_ codes as 32-bit values (the Windows numbering; pcsc-lite's own results pass
// through unchanged, e.g. its SCARD_E_UNSUPPORTED_FEATURE is 0x8010001F).
enum : uint32_t {
    VNSC_S_SUCCESS = 0x00000000u,
    VNSC_F_INTERNAL_ERROR = 0x80100001u,
    VNSC_E_CANCELLED = 0x80100002u,
    VNSC_E_INVALID_HANDLE = 0x80100003u,
    VNSC_E_INVALID_PARAMETER = 0x80100004u,
    VNSC_E_NO_MEMORY = 0x80100006u,
    VNSC_E_INSUFFICIENT_BUFFER = 0x80100008u,
    VNSC_E_UNKNOWN_READER = 0x80100009u,
    VNSC_E_TIMEOUT = 0x8010000Au,
    VNSC_E_NO_SMARTCARD = 0x8010000Cu,
    VNSC_E_NOT_READY = 0x80100010u,
    VNSC_E_INVALID_VALUE = 0x80100011u,
    VNSC_F_COMM_ERROR = 0x80100013u,
    VNSC_F_UNKNOWN_ERROR = 0x80100014u,
    VNSC_E_NOT_TRANSACTED = 0x80100016u,
    VNSC_E_READER_UNAVAILABLE = 0x80100017u,
    VNSC_E_NO_SERVICE = 0x8010001Du,
    VNSC_E_SERVICE_STOPPED = 0x8010001Eu,
    VNSC_E_NO_READERS_AVAILABLE = 0x8010002Eu,
    VNSC_W_UNPOWERED_CARD = 0x80100067u,
    VNSC_W_RESET_CARD = 0x80100068u,
    VNSC_W_REMOVED_CARD = 0x80100069u,
    // pcsc-lite's answer to an EstablishContext whose connection pcscd closed at once: its
    // client limit (--max-thread) is reached, or its access policy refused the caller.
    VNSC_W_SECURITY_VIOLATION = 0x8010006Au,
};
