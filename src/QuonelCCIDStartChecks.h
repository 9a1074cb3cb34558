// The checks of the service's start: every setting it needs is read and checked (and the
// back-ends each session gets are made once) before anything is written, so that a start
// that cannot go on leaves the store, the log and the usage history as they were, and says
// why in one line that names the setting, its value and what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TVarnoCCIDServer;

inline constexpr const char *kProgram = "QuonelCCID";

// One network server that CCID_Server asks for.
struct ServerEntry {
    std::string Name;
    std::string Host;
    std::string Address;  // the address it listens on, dotted ("0.0.0.0": every one)
    uint32_t Port;
};

class StartCheck {
public:
    std::string Why;                     // what is wrong, when a check failed
    std::vector<ServerEntry> Servers;    // the network servers, in creation order
    std::vector<std::string> BackEnds;   // "VarnoDLL \"name\" (winscard.dll)", ...
    // Descriptors one session holds: its client connection, and one connection for each
    // back-end that reaches a daemon or a server (pcscd, a remote service).
    uint32_t DescriptorsPerSession = 1;
    // The sessions each server may hold (CCID_MaxSessions, or fewer when the descriptor
    // limit holds fewer; CapWarning then says so).
    uint32_t SessionCap = 0;
    std::string CapWarning;
    std::string LookupWarnings;          // the back-end hosts that do not resolve, one line each

    bool Store();
    // Why the store could not be written (or read) when the start refused without a reason.
    std::string NotWritten();
    // Every check of the settings, in order; false with Why at the first that fails.
    bool All()
    {
        return Store() && Ranges() && ServerConfig() && PCSCConfig() && RemoteBackEnds() && SessionBackEnds() &&
               MaxSessions() && WebInfo();
    }
    bool Ranges();
    bool ServerConfig();
    bool PCSCConfig();
    bool RemoteBackEnds();
    bool SessionBackEnds();
    bool MaxSessions();
    bool WebInfo();
};

// The settings as the start checked them, before it wrote anything (see CheckSettings).
extern StartCheck gCheck;
extern bool gCheckRan;
extern bool gCheckPassed;

// Run by the start before the store is opened: the root, store, log, work and configuration
// folders (and those above them) must be writable by the service's user alone; 1 when so.
int CheckFolders();
// A refused start leaves no folder of its own making: the levels of the root that
// CheckFolders made are removed again while they are empty.
void RemoveMadeFolders();

// Run by the start once the settings are loaded and before anything is written: 1 when the
// service can use them.
int CheckSettings(int Loaded);

// The back-ends a session would get, made once now; false with Why when they cannot be made.
// Warning says when pcsc-lite cannot reach pcscd (the service keeps running).
bool TrySessionBackEnds(TVarnoCCIDServer &Server, std::string &Why, std::string &Warning);
