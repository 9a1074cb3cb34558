#pragma once
// Loads one shared library at run time and looks up its exported symbols (on Linux with
// dlopen/dlsym, TVarnoDLL_Linux.cpp).
// Only libraries of the system library folders are loaded: a folder part in the name is
// dropped, and a Windows name of a system library is mapped to its Linux counterpart
// ("winscard.dll" is pcsc-lite's "libpcsclite.so.1"). A library once loaded stays mapped
// for the life of the process, so an address handed out by GetAddress never outlives it.
#include <cstdint>
#include "TVarnoDefs.h"

class TVarnoDLL {
public:
    void *hLibrary;        // the loaded library; null when none
    uint32_t IsLoaded;     // 1 after a successful Open, 0 after construction and Close

    TVarnoDLL();
    ~TVarnoDLL();

    // Loads FileName from the system library folders (ForceWow64Directory has no meaning
    // on Linux: the native folders are the system's). 1 on success, 0 on failure.
    int Open(const char *FileName, int ForceWow64Directory = 0);
    // Looks up NameObject and stores its address through RetAddress; 1 found, 0 otherwise
    // (RetAddress unchanged).
    int GetAddress(const char *NameObject, void **RetAddress);
    // Releases the handle (the library itself stays mapped); always safe to call twice.
    int Close();

    // The Linux file name a library name maps to (Windows system names translated, folder
    // part dropped): "winscard.dll" -> "libpcsclite.so.1". Writes at most RetSize bytes,
    // the zero included, into RetName; 1 on success.
    static int MapLibraryName(const char *FileName, char *RetName, size_t RetSize);

private:
    TVarnoDLL(const TVarnoDLL &) = delete;
    TVarnoDLL &operator=(const TVarnoDLL &) = delete;
};
