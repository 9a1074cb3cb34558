#pragma once
// Basic types shared by every library folder; the result codes are in TVarnoResult.h.
#include <cstddef>
#include <cstdint>
#include "TVarnoResult.h"

// printf-style functions carry this so the compiler checks their formats.
#define VN_PRINTF(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))
