#pragma once
// Loads one shared library at run time and looks up its exported symbols (on Linux with
// dlopen/dlsym, TVarnoDLL_Linux.cpp).
// Only libraries of the system library folders are loaded: a folder part in the name is
// dropped, and a Windows name of a system library is mapped to its Linux counterpart
// ("winscard.dll" is pcsc-lite's "libpcsclite.so.1"). A library once loaded stays mapped
// for the life of the process, so an address handed out by GetAddress never outlives it.
//
// OpenPrivate loads a private instance instead: a copy of the library with static data of
// its own, shared with no other instance. A library whose global state is not safe when
// several threads use it (pcsc-lite's client library keeps every context and card of the
// process in lists that its calls change without a common lock) is then safe when each
// instance is used by one thread at a time. Close unloads a private instance: its code and
// data go, and with them every address GetAddress gave for it, so its user must have left
// all its calls first. A copy therefore lives exactly as long as its user needs it.
#include <cstdint>
#include "TVarnoDefs.h"

class TVarnoDLL {
public:
    void *hLibrary;        // the loaded library; null when none
    uint32_t IsLoaded;     // 1 after a successful Open, 0 after construction and Close
    uint32_t IsPrivate;    // 1 while hLibrary is a private instance (OpenPrivate)

    TVarnoDLL();
    ~TVarnoDLL();

    // Loads FileName from the system library folders (ForceWow64Directory has no meaning
    // on Linux: the native folders are the system's). 1 on success, 0 on failure.
    int Open(const char *FileName, int ForceWow64Directory = 0);
    // Loads a private instance of FileName (found as Open finds it). 1 on success, 0 on
    // failure.
    int OpenPrivate(const char *FileName);
    // Looks up NameObject and stores its address through RetAddress; 1 found, 0 otherwise
    // (RetAddress unchanged).
    int GetAddress(const char *NameObject, void **RetAddress);
    // Releases the handle (a library of the system folders stays mapped; a private instance
    // is unloaded); always safe to call twice.
    int Close();
    // Takes over the library of From (which is left without one), after closing its own: for
    // an instance that must outlive its first owner (a thread of the process is still inside
    // it), unloaded by whoever holds it last.
    void TakeOver(TVarnoDLL &From);

    // The Linux file name a library name maps to (Windows system names translated, folder
    // part dropped): "winscard.dll" -> "libpcsclite.so.1". Writes at most RetSize bytes,
    // the zero included, into RetName; 1 on success.
    static int MapLibraryName(const char *FileName, char *RetName, size_t RetSize);

    // Number of private instances made so far.
    static uint32_t CountPrivateInstances();
    // Number of private instances loaded now.
    static uint32_t CountLoadedPrivateInstances();

private:
    TVarnoDLL(const TVarnoDLL &) = delete;
    TVarnoDLL &operator=(const TVarnoDLL &) = delete;
};
