#include "TVarnoDebug.h"

// No logger until the configuration creates one.
TVarnoDebug *_VNDEBUG = nullptr;

int showDEBUG(uint32_t, const char *, const char *, int, const char *, ...)
{
    return 0;
}

int showDUMP_HEX(uint32_t, const char *, const char *, int, const char *, const void *, int)
{
    return 0;
}
