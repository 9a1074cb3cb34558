#pragma once
// A small file-backed registry. A key is a folder below the registry root (the data
// folder's "Registry" folder, moved with VARNO_ROOT); the values of a key live in one text
// file of that folder ("values.reg"), one line a value with its type:
//   "Name"="text"                 REG_SZ with one terminating zero
//   "Name"=dword:fffffffd         REG_DWORD (4 bytes)
//   "Name"=qword:00000000f000001f REG_QWORD (8 bytes)
//   "Name"=hex(3):01,02,03        any other type or length, byte for byte
// Lines starting with ";" or "#" are comments; LF, CR LF and a lone CR each end a line.
// Every change rewrites the file atomically (temporary file, then rename; a values file that
// is a symbolic link keeps the link and its target is replaced), so a reader sees the old
// file or the new one, never a mix; a temporary file that a killed write left behind is
// removed by the next write to that key; comments, blank lines and the value lines that did not change are written back byte
// for byte. A file holding a line this store cannot read (a hand edit gone wrong) is never
// rewritten: its readable values still read, every write to it answers EBADMSG, and the
// line is remembered for the program to name (GetUnreadableLine); the same holds for a file
// that sets one value on two lines (GetRepeatedValue). New and changed lines take the line
// break the file mostly uses (CR LF, LF or CR). Folders are 0700, files 0600. Each version
// of a values file is read once: it is kept, parsed, until the file changes on disk.
// Key and value names are matched without regard to ASCII case, as the registry does.
// Results are 0 for success or an errno code (ENOENT missing key or value, EACCES access
// mask or file rights refuse it, ERANGE buffer too small, EINVAL bad argument,
// ENAMETOOLONG key path too long, EISDIR, ENODEV, EFBIG or the system's code for a values
// file that cannot be read (see GetFault), EBADMSG the values file holds a line that cannot
// be read and is left as it is).
#include <cstddef>
#include <cstdint>

// Value types (the registry's numbers).
#define VNREG_NONE 0
#define VNREG_SZ 1
#define VNREG_EXPAND_SZ 2
#define VNREG_BINARY 3
#define VNREG_DWORD 4
#define VNREG_MULTI_SZ 7
#define VNREG_QWORD 11

// Access rights of an open key.
#define VNKEY_QUERY_VALUE 0x0001u
#define VNKEY_SET_VALUE 0x0002u
#define VNKEY_CREATE_SUB_KEY 0x0004u
#define VNKEY_ENUMERATE_SUB_KEYS 0x0008u
#define VNKEY_WOW64_32KEY 0x0200u      // accepted and ignored: there is one view
#define VNKEY_READ 0x20019u
#define VNKEY_READ_WRITE 0x2001Fu
#define VNKEY_ALL_ACCESS 0xF003Fu

// Longest key path (root folder not counted) and largest values file read.
#define VNREG_MAX_KEY_PATH 1023
#define VNREG_MAX_FILE_SIZE (16u * 1024u * 1024u)
// Most bytes of an unreadable line kept to quote it (room for 200 characters and more).
#define VNREG_MAX_LINE_QUOTE 1024

class TVarnoRegistryKey;
typedef TVarnoRegistryKey *VNHKEY;

// Root keys, usable as the parent of CreateKey/OpenKey (never closed).
#define VNHKEY_CURRENT_USER ((VNHKEY)(uintptr_t)0x80000001u)
#define VNHKEY_LOCAL_MACHINE ((VNHKEY)(uintptr_t)0x80000002u)

class TVarnoRegistry {
public:
    // Sets the folder that holds the root keys; null or "" returns to the default, the
    // data folder's "Registry" folder (VARNO_ROOT moves it). Returns 1.
    static int SetRootFolder(const char *folder);
    // Copies the folder of the root keys into buf (size bytes, always terminated); returns
    // the text's length, or -1 when it does not fit.
    static int GetRootFolder(char *buf, size_t size);

    // Opens the key subKey ("A\\B\\C") below parent, creating every missing level when the
    // access holds VNKEY_SET_VALUE or VNKEY_CREATE_SUB_KEY; a read-only open of a missing
    // key gives ENOENT. An empty or null subKey opens parent's own key again.
    static int CreateKey(VNHKEY parent, const char *subKey, uint32_t access, VNHKEY *result);
    // Opens an existing key only.
    static int OpenKey(VNHKEY parent, const char *subKey, uint32_t access, VNHKEY *result);
    static int CloseKey(VNHKEY key);
    // Removes what writes that never ended left in the key's folder (their temporary files),
    // under the key's lock; a write does it too. 0 or errno.
    static int Tidy(VNHKEY key);
    // While On, a key created for writing whose folder is missing is only named (after a
    // check that the folder could be made): its first write makes the folder. A start that
    // checks its settings before it writes thus makes no folder when it is refused.
    static void DeferFolders(int On);

    // Writes one value (any type, len bytes kept as given). EACCES when the key was opened
    // without VNKEY_SET_VALUE.
    static int SetValue(VNHKEY key, const char *name, uint32_t type, const void *data,
                        uint32_t len);
    // Reads one value. type (may be null) receives its type. With data null, *len receives
    // the value's size; with data, *len is the buffer's size on entry and the value's size
    // on return; a buffer smaller than the value gives ERANGE (nothing copied).
    static int QueryValue(VNHKEY key, const char *name, uint32_t *type, void *data,
                          uint32_t *len);
    static int DeleteValue(VNHKEY key, const char *name);
    // Removes a key that has no subkeys, with its values.
    static int DeleteKey(VNHKEY parent, const char *subKey);

    // The folder of an open key (valid while the key is open); null for a root or null key.
    static const char *KeyFolder(VNHKEY key);
    // The first values-file line that could not be read since the start (or the last
    // ForgetUnreadableLine): 1 with the file's path, the line number (1-based) and the line's
    // first bytes (at most VNREG_MAX_LINE_QUOTE; zero bytes included, *textLen of them) copied
    // out (each may be null); 0 when every line read so far was readable.
    static int GetUnreadableLine(char *path, size_t pathSize, int *line, char *text,
                                 size_t textSize, size_t *textLen = nullptr);
    // The first file or folder of the store that could not be read or written since the start
    // (or the last ForgetUnreadableLine): 1 with its path, its cause (EISDIR a folder where the
    // values file belongs, ENODEV another kind of file there, EFBIG a file larger than
    // VNREG_MAX_FILE_SIZE, else the system's code) and whether writing failed (1; 0 reading);
    // 0 when none. Each may be null.
    static int GetFault(char *path, size_t pathSize, int *err, int *writing);
    static void ForgetUnreadableLine();
    // The first value written on two lines of one values file since the start (or the last
    // ForgetUnreadableLine): 1 with the file's path, the value's name and both line numbers
    // (each may be null); 0 when none. Such a file is never rewritten either (EBADMSG).
    static int GetRepeatedValue(char *path, size_t pathSize, char *name, size_t nameSize, int *first,
                                int *second);
    // Where a value stands: 1 with its values file's path and its line number (1-based),
    // 0 when the key has no such value.
    static int LocateValue(VNHKEY key, const char *name, char *path, size_t pathSize, int *line);
    // 1 when something (of any kind) exists at path, readable or not; 0 when nothing does.
    static int PathExists(const char *path);
};
