#pragma once
// Start and end of the application: the application record, the program's configuration
// keys and their defaults, the seeded random generator, the exception state and the global
// PC/SC object (TVarnoAPP_Start), and their release (TVarnoAPP_Destroy).
#include "TVarnoAppConfig.h"
#include "TVarnoDefs.h"

class TVarnoPCSC;

// The program's configuration: the library's keys plus the group "QuonelCCID" with the
// keys CCID_PCSC and CCID_Server (their JSON defaults are written when they are empty).
class TModAppConfig : public TVarnoAppConfig {
public:
    // HoldWrites: as TVarnoAppConfig's (the start holds them until the settings are checked).
    explicit TModAppConfig(int HoldWrites = 0);
    ~TModAppConfig() override;
};

// Live client sessions a network server of the CCID server keeps at most unless
// "CCID_MaxSessions" says otherwise; a connection beyond them is closed at once.
#define VNCCID_DEFAULT_MAX_SESSIONS 1024

// Group of the service's own keys.
#define VNCFG_GRUPO_QUONELCCID 3
#define VNCFG_GRUPO_ATUALIZADOR 4
#define VNCFG_GRUPO_EXCEPT 2

// Default JSON texts of the keys PCSC, CCID_PCSC and CCID_Server, built as documents.
// Each fills Out with the encoded text; 1 on success.
int TVarnoAPP_DefaultJSON_PCSC(TVarnoMemory *Out);
int TVarnoAPP_DefaultJSON_CCID_PCSC(TVarnoMemory *Out);
int TVarnoAPP_DefaultJSON_CCID_Server(TVarnoMemory *Out);

// 1 when the logger and the configuration object exist afterwards, else 0. The settings are
// loaded with writes held and checked (TVarnoAPP_CheckSettingsHook) before anything is
// written: a start that refuses them writes nothing at all (no store file, no log, no usage
// report, no language file at the end).
int TVarnoAPP_Start(int ShowExceptionWindow);
// Releases what TVarnoAPP_Start created. The service's threads must have ended before.
void TVarnoAPP_Destroy();

// Step of the start: application record and configuration (keys, load, logger).
void TVarnoAPP_SetAppInfo();
// Fills VNRP's seed block and initialises the generator with it; 1 on success.
int TVarnoAPP_SeedRandom();
// Event type of the usage report from the first argument of VNRP.ParamArgv: 2 uninstall,
// 1 install, 3 otherwise (also without arguments).
int TVarnoAPP_UsageEventType();

// Fixed parts of the seed block.
#define VNAPP_SEED_FILLER 0x5A
#define VNAPP_SEED_IDENTITY "QuonelCCID-Seed-Ident-24"  // 24 characters

// Checks the loaded settings before the start writes anything; Loaded is 1 when every load
// read its keys. 1 lets the start go on; 0 refuses it (the program keeps and says why).
// Installed by the program; without it a start whose loads succeeded goes on.
extern int (*TVarnoAPP_CheckSettingsHook)(int Loaded);
// Checks the folders the program keeps its files in before the store is even opened; 0
// refuses the start (nothing is read or written). Installed by the program.
extern int (*TVarnoAPP_CheckFoldersHook)();
// 1 when the latest start refused: a load failed, the check said no, or the store could not
// be written (TVarnoRegistry::GetFault names the file); 0 otherwise.
extern int TVarnoAPP_StartRefused;

// The event type computed by the latest start's usage report (0 before any start).
extern int TVarnoAPP_LastUsageEvent;
// The global PC/SC object: created empty by the start, destroyed by the end.
extern TVarnoPCSC *VNPCSC;
// Its maker and releaser. The PC/SC classes live in the smart-card library, which this
// library does not depend on: the program installs them (TVarnoPCSC_InstallAppHooks) before
// TVarnoAPP_Start; without them the start creates no PC/SC object.
extern TVarnoPCSC *(*TVarnoAPP_CreatePCSCHook)();
extern void (*TVarnoAPP_DestroyPCSCHook)(TVarnoPCSC *PCSC);
