#pragma once
// The configuration's store: named values, each in a group, kept either in the registry
// (store type 1; a group is a subkey of the product key, the general group -1 the product
// key itself) or in an INI ".conf" file (store type 2; a group is a section).
#include "TVarnoDefs.h"
#include "TVarnoFileIni.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoRegistry.h"

// Store types.
#define VNREGEDIT_NONE 0
#define VNREGEDIT_REGISTRY 1
#define VNREGEDIT_FILE 2

// Access masks of the store.
#define VNREGEDIT_ACCESS_RW 0x2001Fu  // read and write (after construction)
#define VNREGEDIT_ACCESS_RO 0x20019u  // read only
#define VNREGEDIT_VIEW32 0x200u       // the configuration's extra option on every group open

// One group: a registry subkey or an INI section.
class TGrupoRegedit {
public:
    int32_t Grupo;           // group number (a bit mask; -1 the general group)
    TVarnoMemory DescGrupo;  // its name
    VNHKEY RegKey;           // its open key (registry store); null when not open

    TGrupoRegedit();
    ~TGrupoRegedit();
};

class TVarnoRegedit {
public:
    int TypeRegEdit;             // 0 not configured, 1 registry, 2 .conf file
    TVarnoFileIni FileIni;       // the file store's contents
    VNHKEY RegKeyType;           // root key
    TVarnoMemory Path;           // key path or file name built by GetPath
    uint32_t PermissionOptions;  // access mask of the group keys
    TVarnoList ListGrupo;        // owned TGrupoRegedit, in the order opened
    TVarnoMemory BasePath;       // registry: the key under the root; file store: the folder
    TVarnoMemory ProductPart;    // registry: the product subkey; file: name without module
    TVarnoMemory ModulePart;     // file store: the file name
    int FileDirty;               // file store: the last write failed, the file lags behind
    int FileLocked;              // file store: the file is there but unreadable; never replaced

    TVarnoRegedit();
    ~TVarnoRegedit();

    // Store type 0, the root key, access 0x2001F.
    void Reset(VNHKEY RootKey);
    // Sets the store up; opens the general group "GERAL" when asked (always for the file
    // store, which loads its file then). Returns 1.
    int Configure(int TypeStore, const char *Base, const char *Product, const char *Module,
                  int OpenGeneral);
    // Configures from the application record (product, module name, store type, work
    // folder), with an optional sub-name below the product.
    int ConfigureDefault(const char *SubName = nullptr);
    // Builds and returns the key path (registry) or the file name (file store).
    const char *GetPath();
    // Registers and opens a group; an existing number keeps its first name. 1 on success.
    int SetGrupoName(int32_t Grupo, const char *DescGrupo, uint32_t ExtraOptions);
    // The first group with the number; with the fallback flag the first group of the list
    // when none has it; else null.
    TGrupoRegedit *GetGrupo(int32_t Grupo, int Fallback);
    // Writes one value; 1 on success.
    int SetValue(const char *lpValueName, int32_t Grupo, uint32_t dwType, const void *lpData,
                 uint32_t cbData);
    // Reads one value, or its size when lpData is null; 1 on success.
    int QueryValue(const char *lpValueName, int32_t Grupo, uint32_t dwType, void *lpData,
                   uint32_t *lpcbData);
    // The stored type, size and bytes of a value as the registry store keeps them: 1 with
    // them, 0 when the value is missing or the store keeps no types (file store: every
    // value is text there). Data (may be null) receives the bytes when there are at most
    // MaxData of them.
    int QueryStored(const char *lpValueName, int32_t Grupo, uint32_t *Type, uint32_t *Size, TVarnoMemory *Data,
                    uint32_t MaxData);
    // Where a value stands, for messages: "line <n> of the store file <path>" (registry
    // store), "the store file <path>" (file store), or "the store". Always fills Where.
    void DescribeWhere(const char *lpValueName, int32_t Grupo, TVarnoMemory *Where);
    // Closes every group's key and destroys the groups; 1.
    int CloseGroups();
    // Removes the temporary files that writes which never ended left in each open group.
    void Tidy();
};
