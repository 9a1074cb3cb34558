#pragma once
// TVarnoFile wraps one C library file stream and keeps a description of the file
// (names, times, attributes, version texts), refreshed at every Open. Offsets and sizes
// are 64-bit.
#include <cstdio>

#include "TVarnoDefs.h"
#include "TVarnoDateTime.h"
#include "TVarnoMemory.h"

// What the platform routines' UpdateInfoFile knows about a file.
class TVarnoFileInfo {
public:
    TVarnoMemory FileName;         // the name passed to Open
    TVarnoMemory FileNamePart;     // the text after the last path separator
    TVarnoDateTime CreationTime;   // creation (status change on Linux)
    TVarnoDateTime LastAccessTime;
    TVarnoDateTime LastWriteTime;
    uint32_t Attributes;           // the system's file attribute (mode) bits
    TVarnoMemory FileVersion;      // "%d.%d.%d" when the file carries a version
    TVarnoMemory ProductVersion;   // likewise
    int IsDebugBuild;
    int IsApplication;
    int IsLibrary;
    int BinaryWidth;               // 32, 16 or 64 for an application of that kind, else 0

    TVarnoFileInfo();
};

class TVarnoFile {
public:
    FILE *Stream;  // null while closed
    TVarnoFileInfo Info;

    TVarnoFile();
    ~TVarnoFile();
    TVarnoFile(const TVarnoFile &) = delete;
    TVarnoFile &operator=(const TVarnoFile &) = delete;

    // Closes any open stream and opens fileName with the C library mode ("rb", "wb", "ab"...).
    // 0 when it cannot be opened, else the result of refreshing the information (the stream
    // stays open either way).
    int Open(const char *fileName, const char *mode);
    int Close();  // always 1
    int IsOpen() const { return Stream != nullptr; }
    // Bytes read; -1 when closed.
    int64_t Read(void *dest, int64_t count);
    // 1 when the whole block was written, else 0 (also when closed or count is 0).
    int Write(const void *data, int64_t count);
    // Size in bytes, keeping the position; -1 when closed.
    int64_t GetSize();
    // Current position; -1 when closed.
    int64_t GetPosition();
    // Moves to an absolute position; 1 on success.
    int Seek(int64_t position);
    // 1 on success; 0 on failure or when closed.
    int Flush();
};
