#pragma once
// Customisation files: an AES-128 (ECB) enciphered JSON object whose entries "0", "1", ...
// each carry "Name", "Indice", "Value" (hex) and "Sha1" (hex SHA-1 of the value bytes).
// Entries whose digest matches join the customised-resource table of VNRP
// (MemListFileCustomize), keyed by name; a damaged entry empties the whole table.
//
// The key is a setting: SetCustomizeKey, else the environment variable
// VARNO_CUSTOMIZE_KEY (32 hex digits), else the built-in default VNRESOURCE_DEFAULT_KEY.
// Files made for this program are enciphered with the same key.
#include "TVarnoDefs.h"

class TVarnoMemory;
class TVarnoJSON;

#define VNRESOURCE_KEY_LEN 16
// The built-in key: the 16 bytes of this text.
#define VNRESOURCE_DEFAULT_KEY "Quonel.Custom.K1"
// Largest customisation file read; a larger one fails like a damaged file (65).
#define VNRESOURCE_MAX_FILE (16u << 20)

class TVarnoResource {
public:
    // Reads one file into the table (after emptying it when ClearMemListFileCustomize is
    // not 0). 0, 2 (null name), 82, 87, 65, 73 or 74 (the table is then empty).
    // SkippedEntries (may be null) receives the number of entries left out (below).
    [[nodiscard]] static VNError LoadCustomizeJSON(const char *FileNameCustomizeJSON, int ClearMemListFileCustomize,
                                                   uint32_t *SkippedEntries = nullptr);

    // The entries "0", "1", ... of a read document into the table: 0 (up to the first
    // missing number), 73 or 74 (the table is then empty). An entry whose "Name", "Indice"
    // or "Value" is missing or null is left out with a log line, and counted in
    // SkippedEntries (may be null); the entries after it are still read.
    [[nodiscard]] static VNError AddCustomizeEntries(TVarnoJSON *Document, uint32_t *SkippedEntries = nullptr);

    // The key setting: 16 bytes, or null to go back to the environment / default.
    static int SetCustomizeKey(const void *Key, uint32_t LenKey);
    // The key in use into Key (16 bytes): 1, or 0 when VARNO_CUSTOMIZE_KEY is set but is
    // not 32 hex digits.
    static int GetCustomizeKey(uint8_t *Key);

    // One entry of the table: its "Indice" text and value bytes (either may be null).
    // 0, 2 for a null name, 32 when no entry has that name.
    [[nodiscard]] static VNError GetCustomized(const char *Name, TVarnoMemory *Indice, TVarnoMemory *Value);
};
