#pragma once
// A logger with one memory output, installed as the process's logger for the life of the
// object (the one before it comes back afterwards): the log lines of a test, as text.
#include <cstdint>
#include <string>

#include "TVarnoDebug.h"
#include "TVarnoMemory.h"

struct MemoryLog {
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebug *saved;
    explicit MemoryLog(uint32_t Level = 0x0FFFFFFF) : saved(_VNDEBUG)
    {
        TVarnoDebugSetting s = {};
        s.TypeOut = VNDBG_OUT_MEMORY;
        s.Level = Level;
        s.MemoryLog = &mem;
        dbg.Config_Add(&s);
        _VNDEBUG = &dbg;
    }
    ~MemoryLog()
    {
        _VNDEBUG = saved;
        dbg.Close();
    }
    MemoryLog(const MemoryLog &) = delete;
    MemoryLog &operator=(const MemoryLog &) = delete;
    std::string Text() const { return std::string(mem.GetTextSafe(), mem.GetLen()); }
    bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }
};
