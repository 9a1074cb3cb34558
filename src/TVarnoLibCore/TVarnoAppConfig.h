#pragma once
// The program's configuration: typed keys with a group, a default and a value in memory,
// loaded from and saved to the store (TVarnoRegedit). Register keys, then Load: every key
// the store lacks is written back with its value in memory. The one instance is VNCONFIG.
#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoRegedit.h"

// Key types (the registry's value types).
#define VNCFG_TYPE_STR 1     // text
#define VNCFG_TYPE_BIN 3     // raw bytes
#define VNCFG_TYPE_DWORD 4   // signed 32-bit
#define VNCFG_TYPE_QWORD 11  // 64-bit

// Groups (bit masks; -1 the general group).
#define VNCFG_GRUPO_GERAL (-1)
#define VNCFG_GRUPO_LOG 1

// Answer of the text getters for a name that was never registered.
#define VNCFG_INVALID_FIELD "INVALID_FIELD"

// Most characters of a setting's value (or of a line of the store) that a message quotes; a
// longer text is cut there, on a character boundary, and shown with "\xE2\x80\xA6" (an
// ellipsis) after it.
#define VNCFG_QUOTE_MAX 200

// One key.
class TVarnoAppConfigField {
public:
    TVarnoMemory Value;        // text or binary value
    int32_t ValueDWord;        // value of a type 4 key
    int64_t ValueQWord;        // value of a type 11 key
    uint32_t LenValue;         // stored length: text characters + 1, binary byte count
    const char *DefaultStr;    // default as registered (copied into the value, not kept)
    int64_t DefaultQWord;
    int32_t DefaultDWord;
    int32_t Grupo;             // group mask
    const char *Name;          // the caller's name text (not copied)
    uint32_t Type;             // 1, 3, 4 or 11
    // 1 once a Load read the key from the store or found it missing there, or a setter gave
    // it its value: only such a key is saved (a key not read yet may hold in the store a
    // value the memory does not know).
    int IsLoaded;
    // 1 when the store is to take the value at the next Save: a setter gave it, or a Load found
    // the key missing in the store. A value read from the store is never written back, so an
    // edit made in the store meanwhile stays.
    int NeedsSave;

    TVarnoAppConfigField();
    ~TVarnoAppConfigField();

    // Takes a value of the key's type: a text's characters, 4 or 8 bytes; 0 for binary keys.
    int SetValue(const void *data);
    // Takes count bytes, by type (text: LenValue = count + 1); 0 for an unknown type.
    int SetData(const void *data, uint32_t count);
    const char *GetString();  // the value text, or an empty text
    int32_t GetInt();
    int64_t GetInt64();
    uint32_t GetLen();
};

class TVarnoAppConfig {
public:
    TVarnoRegedit *Regedit;  // the store, owned
    TVarnoList ListField;    // owned TVarnoAppConfigField, in registration order

    // While not 0, Load only reads (a key the store lacks keeps its value in memory, and the
    // first Save after the hold writes it) and Save writes nothing: a program checks what it
    // loaded before anything of the store changes.
    int HoldWrites;
    // 1 once the first Save after the hold tidied the store's folders.
    int Tidied = 0;

    // Creates and configures the store, registers the library's keys and loads them (with
    // writes held from the start when HoldWrites is not 0).
    explicit TVarnoAppConfig(int HoldWrites = 0);

    // Slot order matters to nobody outside, but follows the library's layout.
    virtual int Load(int32_t GrupoMask);
    virtual int Save(int32_t GrupoMask);
    virtual ~TVarnoAppConfig();
    virtual const char *GetValueStr(const char *Name);
    virtual int32_t GetValueInt(const char *Name);
    virtual int64_t GetValueInt64(const char *Name);
    virtual const uint8_t *GetValueBin(const char *Name, uint32_t *LenOut);
    virtual int GetValueMem(const char *Name, TVarnoMemory *Out);
    virtual int SetValue(const char *Name, int32_t Value);
    virtual int SetValue(const char *Name, TVarnoMemory *Value);
    virtual int SetValue(const char *Name, int64_t Value);
    virtual int SetValue(const char *Name, const char *Value);
    virtual int SetValue(const char *Name, const void *Data, uint32_t Len);

    // Registers the library's keys (called by the constructor).
    void RegisterDefaults();
    // Names a group in the store; 1 when the store exists and the name is not null.
    int SetGrupoName(int32_t Grupo, const char *GrupoDesc);
    // Registers a key; Default points to the default of the type (text characters, an
    // int32_t or an int64_t; may be null). An existing name only takes the new group.
    int SetVariable(int32_t Grupo, const char *Name, const void *Default, uint32_t Type);
    int SetVariableStr(int32_t Grupo, const char *Name, const char *Default);
    int SetVariableInt(int32_t Grupo, const char *Name, int32_t Default);
    int SetVariableInt64(int32_t Grupo, const char *Name, int64_t Default);
    // 1 when the key exists and its text is not empty.
    int HasValue(const char *Name);
    // The first key with exactly that name; null when none.
    TVarnoAppConfigField *FindField(const char *Name);
    // Writes one key to the store; 1 on success.
    int WriteField(TVarnoAppConfigField *Field);
    // Creates the logger and its outputs from the LOG_ and EXC_ keys when the application
    // record's log switch is set. Returns 1 when a logger exists afterwards.
    int Config_Debug();

    // A stored value whose type does not fit its key (a text where a number is expected, a
    // 64-bit number for a 32-bit key, ...) is never converted and never written over: Load
    // then reads nothing and writes nothing, answers 0, and keeps here one line that names
    // the value's place, the key, what it holds and what it must hold; from then on Save
    // writes nothing either. Empty while every stored value fits.
    TVarnoMemory StoredMismatch;
    // Appends Text (Len bytes; Len < 0: its string length) to Out as a message shows it: cut
    // after VNCFG_QUOTE_MAX characters with an ellipsis after it (never inside a UTF-8
    // sequence), control characters and bytes that are no UTF-8 character written \xNN. 1 on
    // success.
    static int QuoteExcerpt(const char *Text, int64_t Len, TVarnoMemory *Out);
    // The bytes of Text's first MaxChars characters (a byte that is no UTF-8 character counts
    // as one).
    static size_t CharsPrefix(const char *Text, size_t Len, size_t MaxChars);
    // Appends Len bytes of Text as QuoteExcerpt shows them, uncut; with ValuesFileForm the
    // quote and the backslash are escaped too, as a values file writes a text. Returns the
    // columns appended.
    static size_t AppendShown(const char *Text, size_t Len, TVarnoMemory *Out, int ValuesFileForm = 0);

private:
    // Checks the stored type of every key of the mask (first pass of Load); 0 and
    // StoredMismatch filled at the first that does not fit.
    int CheckStoredTypes(int32_t GrupoMask);
    TVarnoMemory PathInstalledDefault;  // default text of AppPathInstalled
};

// The global configuration object (created by the program's start).
extern TVarnoAppConfig *VNCONFIG;
