#include "TVarnoRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "TCVarnoRotPadroes.h"
#include "TVarnoDebug.h"
#include "TVarnoRotPadroes.h"

namespace {

const uint32_t kKeyMagic = 0x52454759u;  // "REGY"
const char *const kValuesFile = "values.reg";
const char *const kLockFile = ".lock";

std::mutex gRootMutex;
std::string gRootOverride;
// While set, a key opened to be written whose folder is missing is only named: its folder
// is made by its first write (a start that is refused makes none).
std::atomic<bool> gDeferFolders{false};

void NoteFault(const std::string &path, int err, int writing);

}  // namespace

// An open key: its folder and the rights it was opened with.
class TVarnoRegistryKey {
public:
    uint32_t Magic;
    uint32_t Access;
    std::string Folder;  // absolute folder of the key
    std::string Path;    // root name and key path, for messages
};

namespace {

struct RegValue {
    std::string Name;
    uint32_t Type;
    std::string Data;
};

bool IsRoot(VNHKEY key)
{
    return key == VNHKEY_CURRENT_USER || key == VNHKEY_LOCAL_MACHINE;
}

const char *RootName(VNHKEY key)
{
    return key == VNHKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

bool IsValidKey(VNHKEY key)
{
    return key && !IsRoot(key) && key->Magic == kKeyMagic;
}

std::string RootFolder()
{
    {
        std::lock_guard<std::mutex> lock(gRootMutex);
        if (!gRootOverride.empty())
            return gRootOverride;
    }
    const char *root = VNRP.GetRootPath();
    std::string folder = root ? root : "";
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    folder += "/var/lib/Varno/Registry";
    return folder;
}

// Whether the folder could be made now: 0, or the errno making it would meet (the deepest
// level that is there is not a folder, or cannot be written).
int CouldMake(std::string folder)
{
    struct stat st;
    while (!folder.empty() && stat(folder.c_str(), &st) != 0) {
        size_t slash = folder.rfind('/');
        folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    }
    if (folder.empty() || stat(folder.c_str(), &st) != 0)
        return ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// Creates every missing level of an absolute folder with mode 0700.
int MakeFolders(const std::string &folder)
{
    if (folder.empty())
        return EINVAL;
    std::string part;
    size_t pos = 0;
    while (pos <= folder.size()) {
        size_t next = folder.find('/', pos);
        if (next == std::string::npos)
            next = folder.size();
        part = folder.substr(0, next);
        pos = next + 1;
        if (part.empty())
            continue;
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return ENOTDIR;
            continue;
        }
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// A key name as a folder name: "/" and "%" and control bytes as %XX, a leading "." and the
// values file's name escaped too, so no key can clash with the files of its parent.
std::string EncodeComponent(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = (unsigned char)name[i];
        bool escape = c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.') ||
                      (i == 0 && strcasecmp(name.c_str(), kValuesFile) == 0);
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string DecodeComponent(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '%' && i + 2 < name.size() && HexDigitValue(name[i + 1]) >= 0 &&
            HexDigitValue(name[i + 2]) >= 0) {
            out += (char)(HexDigitValue(name[i + 1]) * 16 + HexDigitValue(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The folder of one key level below parent, matched without regard to case; empty when
// there is none.
std::string FindSubFolder(const std::string &parent, const std::string &name)
{
    std::string exact = parent + "/" + EncodeComponent(name);
    if (TVarnoRotPlatform::IsDirectory(exact.c_str()))
        return exact;
    DIR *dir = opendir(parent.c_str());
    if (!dir)
        return std::string();
    std::string found;
    while (struct dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.')
            continue;
        std::string decoded = DecodeComponent(ent->d_name);
        if (strcasecmp(decoded.c_str(), name.c_str()) != 0)
            continue;
        std::string candidate = parent + "/" + ent->d_name;
        if (TVarnoRotPlatform::IsDirectory(candidate.c_str())) {
            found = candidate;
            break;
        }
    }
    closedir(dir);
    return found;
}

int OpenOrCreate(VNHKEY parent, const char *subKey, uint32_t access, VNHKEY *result, bool create)
{
    if (!result)
        return EINVAL;
    *result = nullptr;
    std::string folder;
    std::string path;
    if (IsRoot(parent)) {
        folder = RootFolder() + "/" + RootName(parent);
        path = RootName(parent);
        if (!TVarnoRotPlatform::IsDirectory(folder.c_str())) {
            if (!create)
                return ENOENT;
            int rc = gDeferFolders ? CouldMake(folder) : MakeFolders(folder);
            if (rc != 0) {
                NoteFault(folder, rc, 1);
                return rc;
            }
        }
    } else if (IsValidKey(parent)) {
        folder = parent->Folder;
        path = parent->Path;
    } else {
        return EINVAL;
    }
    const char *text = subKey ? subKey : "";
    if (strlen(text) > VNREG_MAX_KEY_PATH)
        return ENAMETOOLONG;
    std::string name;
    const char *p = text;
    for (;;) {
        if (*p == '\\' || *p == 0) {
            if (!name.empty()) {
                if (name.size() > 255)
                    return ENAMETOOLONG;
                std::string next = FindSubFolder(folder, name);
                if (next.empty()) {
                    if (!create)
                        return ENOENT;
                    next = folder + "/" + EncodeComponent(name);
                    int rc = 0;
                    if (gDeferFolders) {
                        rc = CouldMake(next);
                    } else {
                        rc = mkdir(next.c_str(), 0700) != 0 && errno != EEXIST ? errno : 0;
                        if (rc == 0 && !TVarnoRotPlatform::IsDirectory(next.c_str()))
                            rc = ENOTDIR;
                    }
                    if (rc != 0) {
                        NoteFault(next, rc, 1);
                        return rc;
                    }
                }
                folder = next;
                path += "\\" + name;
                name.clear();
            }
            if (*p == 0)
                break;
        } else {
            name += *p;
        }
        p++;
    }
    TVarnoRegistryKey *key = new (std::nothrow) TVarnoRegistryKey();
    if (!key)
        return ENOMEM;
    key->Magic = kKeyMagic;
    key->Access = access;
    key->Folder = folder;
    key->Path = path;
    *result = key;
    return 0;
}

// Quoted text with \\ \" \n \r \t and \xHH escapes.
void AppendQuoted(std::string &out, const char *data, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

// Reads a quoted text at p (just at the opening quote); advances p behind the closing one.
bool ParseQuoted(const char *&p, const char *end, std::string &out)
{
    if (p >= end || *p != '"')
        return false;
    p++;
    out.clear();
    while (p < end) {
        char c = *p++;
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (p >= end)
            return false;
        char e = *p++;
        switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            if (end - p < 2 || HexDigitValue(p[0]) < 0 || HexDigitValue(p[1]) < 0)
                return false;
            out += (char)(HexDigitValue(p[0]) * 16 + HexDigitValue(p[1]));
            p += 2;
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

bool ParseHexNumber(const char *p, const char *end, size_t digits, uint64_t &value)
{
    if ((size_t)(end - p) != digits)
        return false;
    value = 0;
    for (size_t i = 0; i < digits; i++) {
        int v = HexDigitValue(p[i]);
        if (v < 0)
            return false;
        value = (value << 4) | (uint64_t)v;
    }
    return true;
}

bool ParseLine(const char *p, const char *end, RegValue &value)
{
    // a name holding a zero byte would be matched as the name before it
    if (!ParseQuoted(p, end, value.Name) || value.Name.find('\0') != std::string::npos)
        return false;
    if (p >= end || *p != '=')
        return false;
    p++;
    value.Data.clear();
    if (p < end && *p == '"') {
        std::string text;
        if (!ParseQuoted(p, end, text) || p != end)
            return false;
        value.Type = VNREG_SZ;
        value.Data = text;
        value.Data += '\0';
        return true;
    }
    uint64_t number = 0;
    if (end - p >= 6 && memcmp(p, "dword:", 6) == 0) {
        if (!ParseHexNumber(p + 6, end, 8, number))
            return false;
        uint32_t v = (uint32_t)number;
        value.Type = VNREG_DWORD;
        value.Data.assign((const char *)&v, 4);
        return true;
    }
    if (end - p >= 6 && memcmp(p, "qword:", 6) == 0) {
        if (!ParseHexNumber(p + 6, end, 16, number))
            return false;
        value.Type = VNREG_QWORD;
        value.Data.assign((const char *)&number, 8);
        return true;
    }
    if (end - p >= 4 && memcmp(p, "hex(", 4) == 0) {
        p += 4;
        uint64_t type = 0;
        int digits = 0;
        while (p < end && HexDigitValue(*p) >= 0 && digits < 8) {
            type = type * 16 + (uint64_t)HexDigitValue(*p++);
            digits++;
        }
        if (digits == 0 || end - p < 2 || p[0] != ')' || p[1] != ':')
            return false;
        p += 2;
        value.Type = (uint32_t)type;
        while (p < end) {
            if (end - p < 2 || HexDigitValue(p[0]) < 0 || HexDigitValue(p[1]) < 0)
                return false;
            value.Data += (char)(HexDigitValue(p[0]) * 16 + HexDigitValue(p[1]));
            p += 2;
            if (p < end) {
                if (*p != ',' || p + 1 >= end)
                    return false;
                p++;
            }
        }
        return true;
    }
    return false;
}

std::string ValuesPath(VNHKEY key)
{
    return key->Folder + "/" + kValuesFile;
}

// One line of a values file. Comments, blank lines and lines this store cannot read are
// kept as they came (Raw, line break included) and written back byte for byte; so is a
// value line that nothing changed.
struct RegLine {
    std::string Raw;  // the line as read; empty for a value added or changed since
    bool IsValue = false;
    RegValue Value;
};

struct RegFile {
    std::vector<RegLine> Lines;
    int BadLine = 0;  // first line (1-based) that could not be read; 0 when none
    std::string BadText;  // its first bytes (VNREG_MAX_LINE_QUOTE at most)
    std::string DupName;  // the value set twice
    // first value set on two lines: the earlier line and the later one; 0 when none
    int DupFirst = 0;
    int DupSecond = 0;
    bool IsNew = true;  // there was no file (or an empty one): it starts with the key's path
    const char *Eol = "\n";  // line break of new or changed lines: the one the file mostly uses
};

// The first unreadable line met by any read, for the program to report.
std::mutex gBadLineMutex;
std::string gBadLinePath;
std::string gBadLineText;
int gBadLineNumber = 0;

// The first value met twice in one file by any read.
std::string gDupPath;
std::string gDupName;
int gDupFirst = 0;
int gDupSecond = 0;

// The first file or folder of the store that could not be read or written.
std::string gFaultPath;
int gFaultErr = 0;
int gFaultWriting = 0;

void NoteBadLine(const std::string &path, int line, const std::string &text)
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    if (gBadLineNumber != 0)
        return;
    gBadLinePath = path;
    gBadLineNumber = line;
    gBadLineText = text;
}

void NoteFault(const std::string &path, int err, int writing)
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    if (gFaultErr != 0 || err == 0)
        return;
    gFaultPath = path;
    gFaultErr = err;
    gFaultWriting = writing;
}

void NoteDuplicate(const std::string &path, const std::string &name, int first, int second)
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    if (gDupFirst != 0)
        return;
    gDupPath = path;
    gDupName = name;
    gDupFirst = first;
    gDupSecond = second;
}

// A value name as matched: ASCII letters folded.
std::string FoldedName(const std::string &name)
{
    std::string out = name;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

// Splits a values file's text into its lines: LF, CR LF and a lone CR each end a line.
void ParseValues(const std::string &path, const std::string &text, RegFile &file)
{
    file.IsNew = text.empty();
    size_t pos = 0;
    int number = 0;
    size_t crlf = 0, lf = 0, cr = 0;
    std::unordered_map<std::string, int> seen;  // folded value name -> its line
    while (pos < text.size()) {
        size_t eol = text.find_first_of("\r\n", pos);
        size_t end = eol == std::string::npos ? text.size() : eol;
        size_t next = text.size();
        if (eol != std::string::npos) {
            if (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') {
                next = eol + 2;
                crlf++;
            } else {
                next = eol + 1;
                (text[eol] == '\r' ? cr : lf)++;
            }
        }
        RegLine line;
        line.Raw = text.substr(pos, next - pos);
        number++;
        const char *b = text.data() + pos;
        const char *e = text.data() + end;
        pos = next;
        if (b != e && *b != ';' && *b != '#') {
            if (ParseLine(b, e, line.Value)) {
                line.IsValue = true;
                auto at = seen.emplace(FoldedName(line.Value.Name), number);
                if (!at.second && file.DupFirst == 0) {
                    file.DupFirst = at.first->second;
                    file.DupSecond = number;
                    file.DupName = line.Value.Name;
                    VNLOG(VNLVL_WARN, "TVarnoRegistry::ReadValues",
                          "Valor repetido mantido, File=[%s] Line=[%d] Line=[%d]\n", path.c_str(), file.DupFirst,
                          file.DupSecond);
                }
            } else if (file.BadLine == 0) {
                file.BadLine = number;
                file.BadText.assign(b, std::min((size_t)(e - b), (size_t)VNREG_MAX_LINE_QUOTE));
                VNLOG(VNLVL_WARN, "TVarnoRegistry::ReadValues", "Linha ilegivel mantida, File=[%s] Line=[%d]\n",
                      path.c_str(), number);
            }
        }
        file.Lines.push_back(std::move(line));
    }
    file.Eol = cr > crlf && cr > lf ? "\r" : crlf > lf ? "\r\n" : "\n";
}

// What tells one version of a file from another: a change in place moves its times, a
// replacement (temporary file and rename) its inode.
struct FileStamp {
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = -1;
    struct timespec Modified = {0, 0};
    struct timespec Changed = {0, 0};

    explicit FileStamp(const struct stat &st)
        : Dev(st.st_dev), Ino(st.st_ino), Size(st.st_size), Modified(st.st_mtim), Changed(st.st_ctim)
    {
    }
    bool operator==(const FileStamp &o) const
    {
        return Dev == o.Dev && Ino == o.Ino && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
               Modified.tv_nsec == o.Modified.tv_nsec && Changed.tv_sec == o.Changed.tv_sec &&
               Changed.tv_nsec == o.Changed.tv_nsec;
    }
};

struct CachedFile {
    FileStamp Stamp;
    std::shared_ptr<const RegFile> File;
    struct timespec ReadAt;  // the clock when it was read
};

// A file changed less than this before it was read may change again without its stamp
// showing it (the file times tick coarsely): it is read again, until it is older.
const time_t kSettledSeconds = 1;

bool Settled(const CachedFile &c)
{
    return c.Stamp.Modified.tv_sec + kSettledSeconds < c.ReadAt.tv_sec ||
           (c.Stamp.Modified.tv_sec + kSettledSeconds == c.ReadAt.tv_sec &&
            c.Stamp.Modified.tv_nsec < c.ReadAt.tv_nsec);
}

// How long a read waits for a values file that keeps changing under it (an editor that
// empties it, then writes it) to hold still.
const int kStillWithinMs = 3000;
// What a write copies at a time (a page; larger pages are whole numbers of it), and how long
// a text of whole pages of a file changed this moment must hold still to be taken.
const size_t kPageBytes = 4096;
const long kPagesStillMs = 20;

bool SameStamp(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One read of the whole values file at path into text (st: its stamp as read): 0; ENOENT
// when it is not there; EAGAIN when it changed while it was read (the stamp before and after
// differ, or the name now leads to another file); else the cause.
int ReadOnce(const std::string &path, std::string &text, struct stat &st)
{
    text.clear();
    // no wait on a pipe or a device put there (only a regular file is read), and nothing read
    // through a link that another user could change
    int fd = TVarnoRotPlatform::OpenForReading(path.c_str());
    if (fd < 0)
        return errno;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = ENODEV;
    else if (st.st_size > (off_t)VNREG_MAX_FILE_SIZE)
        err = EFBIG;
    if (err == 0) {
        // to the end, whatever the size said: a file that grew meanwhile is seen whole
        text.resize((size_t)st.st_size + 1);
        size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (text.size() > (size_t)VNREG_MAX_FILE_SIZE)
                    break;
                text.resize(std::min(text.size() * 2, (size_t)VNREG_MAX_FILE_SIZE + 1));
            }
            ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                err = errno;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        text.resize(got);
        struct stat after, named;
        if (err == 0 && fstat(fd, &after) == 0 &&
            (!SameStamp(st, after) || got != (size_t)after.st_size || stat(path.c_str(), &named) != 0 ||
             named.st_ino != after.st_ino || named.st_dev != after.st_dev))
            err = EAGAIN;
    }
    close(fd);
    return err;
}

// The whole values file at path as one version of it: a file that changes while it is read
// is read again; an empty one changed this very moment may be an editor's first step (it
// empties the file, then writes it) and is read again until it holds still. Both for at most
// kStillWithinMs; then EAGAIN. readAt: the clock when the kept text was read.
int ReadWhole(const std::string &path, std::string &text, struct stat &st, struct timespec &readAt)
{
    auto msSince = [](const struct timespec &t0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (long)(now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    };
    struct timespec start, stillSince;
    clock_gettime(CLOCK_MONOTONIC, &start);
    stillSince = start;
    struct stat last = {};
    for (int round = 0;; round++) {
        clock_gettime(CLOCK_REALTIME, &readAt);
        int err = ReadOnce(path, text, st);
        // a write copies its bytes a page at a time and the size follows each page: a read
        // between two pages sees a whole number of pages (none at all after an editor emptied
        // the file), with no change before or after it while the writer waits for the
        // processor. Such a text of a file changed this very moment is taken once it has held
        // still for kPagesStillMs (an empty one: once it is older than kSettledSeconds).
        bool recent = st.st_mtim.tv_sec + kSettledSeconds > readAt.tv_sec ||
                      (st.st_mtim.tv_sec + kSettledSeconds == readAt.tv_sec && st.st_mtim.tv_nsec >= readAt.tv_nsec);
        bool unsure = err == 0 && text.size() % kPageBytes == 0 && recent;
        if (round == 0 || !SameStamp(st, last))
            clock_gettime(CLOCK_MONOTONIC, &stillSince);
        else if (unsure && !text.empty() && msSince(stillSince) >= kPagesStillMs)
            unsure = false;
        last = st;
        if (err != EAGAIN && !unsure)
            return err;
        if (msSince(start) >= kStillWithinMs)
            return unsure ? 0 : EAGAIN;
        struct timespec pause = {0, (round < 10 ? 1 : 5) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// Values files as last read, by path: a start asks for each of its settings, and a large
// file is read and parsed once, not once for every setting it holds.
std::mutex gCacheMutex;
std::unordered_map<std::string, CachedFile> gCache;

void ForgetCached(const std::string &path)
{
    std::lock_guard<std::mutex> lock(gCacheMutex);
    gCache.erase(path);
}

// The lines of the values file at path; a missing file is a key without values. A file
// that cannot be read (a folder, larger than VNREG_MAX_FILE_SIZE, no rights) answers its
// cause (EISDIR, ENODEV for another kind of file, EFBIG, the system's code) and is noted
// for the program to name.
int LoadValues(const std::string &path, std::shared_ptr<const RegFile> &out)
{
    out.reset();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        auto it = gCache.find(path);
        if (it != gCache.end() && it->second.Stamp == FileStamp(st) && Settled(it->second))
            out = it->second.File;
    }
    if (!out) {
        auto file = std::make_shared<RegFile>();
        struct timespec readAt = {0, 0};
        std::string text;
        int err = ReadWhole(path, text, st, readAt);
        if (err == ENOENT) {
            ForgetCached(path);
            out = file;
            return 0;
        }
        if (err != 0) {
            ForgetCached(path);
            NoteFault(path, err, 0);
            return err;
        }
        ParseValues(path, text, *file);
        out = file;
        if (text.size() == (size_t)st.st_size) {
            std::lock_guard<std::mutex> lock(gCacheMutex);
            gCache.erase(path);
            gCache.emplace(path, CachedFile{FileStamp(st), out, readAt});
        }
    }
    // said again after ForgetUnreadableLine, whether read now or before
    if (out->BadLine != 0)
        NoteBadLine(path, out->BadLine, out->BadText);
    if (out->DupFirst != 0)
        NoteDuplicate(path, out->DupName, out->DupFirst, out->DupSecond);
    return 0;
}

void FormatValueLine(std::string &out, const RegValue &v, const char *eol)
{
    char buf[64];
    AppendQuoted(out, v.Name.data(), v.Name.size());
    out += '=';
    const std::string &d = v.Data;
    bool cleanText = v.Type == VNREG_SZ && !d.empty() && d.back() == '\0' &&
                     memchr(d.data(), 0, d.size() - 1) == nullptr;
    if (cleanText) {
        AppendQuoted(out, d.data(), d.size() - 1);
    } else if (v.Type == VNREG_DWORD && d.size() == 4) {
        uint32_t n;
        memcpy(&n, d.data(), 4);
        snprintf(buf, sizeof(buf), "dword:%08x", n);
        out += buf;
    } else if (v.Type == VNREG_QWORD && d.size() == 8) {
        uint64_t n;
        memcpy(&n, d.data(), 8);
        snprintf(buf, sizeof(buf), "qword:%016llx", (unsigned long long)n);
        out += buf;
    } else {
        snprintf(buf, sizeof(buf), "hex(%x):", v.Type);
        out += buf;
        for (size_t i = 0; i < d.size(); i++) {
            snprintf(buf, sizeof(buf), i ? ",%02x" : "%02x", (unsigned char)d[i]);
            out += buf;
        }
    }
    out += eol;
}

std::string FormatValues(VNHKEY key, const RegFile &file)
{
    std::string out;
    if (file.IsNew) {
        out = "; ";
        out += key->Path;
        out += "\n";
    }
    for (const RegLine &line : file.Lines) {
        // a kept last line without a line break gets one before anything follows it
        if (!out.empty() && out.back() != '\n' && out.back() != '\r')
            out += file.Eol;
        if (!line.Raw.empty())
            out += line.Raw;
        else if (line.IsValue)
            FormatValueLine(out, line.Value, file.Eol);
    }
    return out;
}

template <typename File>
auto FindValue(File &file, const char *name) -> decltype(&file.Lines[0].Value)
{
    for (auto &line : file.Lines)
        if (line.IsValue && strcasecmp(line.Value.Name.c_str(), name) == 0)
            return &line.Value;
    return nullptr;
}

// Serialises writers of one key (threads and processes alike: each call opens its own
// lock descriptor).
class KeyLock {
public:
    explicit KeyLock(VNHKEY key)
    {
        std::string path = key->Folder + "/" + kLockFile;
        fd = TVarnoRotPlatform::OpenForWriting(path.c_str(), 1, 0600);
        if (fd < 0) {
            err = errno;
            return;
        }
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    ~KeyLock()
    {
        if (fd >= 0)
            close(fd);  // releases the lock
    }
    int fd = -1;
    int err = 0;
};

// Temporary files of a write that never ended (the process was killed between writing one
// and renaming it): the values file's name behind a dot, a dot and six letters or digits.
// Called under the key's lock, so that no write of another thread or process is under way
// in the folder; once a folder for each process.
void RemoveLeftovers(VNHKEY key)
{
    static std::mutex doneMutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        if (!done.insert(key->Folder).second)
            return;
    }
    // next to the values file, and next to the file it leads to when it is a link
    if (TVarnoRotPlatform::RemoveAbandonedTemps(ValuesPath(key).c_str()) > 0)
        VNLOG(VNLVL_WARN, "TVarnoRegistry::RemoveLeftovers", "Arquivos temporarios abandonados removidos, Key=[%s]\n",
              key->Folder.c_str());
}

// A store file that could not be written, said once on standard error once the start is
// past its checks (before, a refused start names it in its refusal).
void SayNotWrittenOnce(const std::string &Path, int Err)
{
    if (!gDeferFolders)
        TVarnoRotPlatform::SayNotWritten(Path.c_str(), Err, "the settings store file");
}

// Changes the values file under the key's lock: change() edits the lines and answers
// whether anything changed. A file with a line this store cannot read is never rewritten:
// the user's text stays as it is until the user mends it.
template <typename F>
int RewriteValues(VNHKEY key, F change)
{
    if (!TVarnoRotPlatform::IsDirectory(key->Folder.c_str())) {
        // a key opened while folders were deferred: made at its first write
        int made = MakeFolders(key->Folder);
        if (made != 0) {
            NoteFault(key->Folder, made, 1);
            return made;
        }
    }
    KeyLock lock(key);
    if (lock.err) {
        NoteFault(key->Folder + "/" + kLockFile, lock.err, 1);
        SayNotWrittenOnce(key->Folder + "/" + kLockFile, lock.err);
        return lock.err;
    }
    RemoveLeftovers(key);
    std::string path = ValuesPath(key);
    std::shared_ptr<const RegFile> read;
    int rc = LoadValues(path, read);
    if (rc != 0)
        return rc;
    if (read->BadLine != 0 || read->DupFirst != 0)
        return EBADMSG;
    RegFile file = *read;
    read.reset();
    bool changed = false;
    rc = change(file, changed);
    if (rc != 0 || !changed)
        return rc;
    std::string text = FormatValues(key, file);
    rc = TVarnoRotPlatform::ReplaceFile(path.c_str(), text.data(), text.size(), 0600);
    ForgetCached(path);
    if (rc != 0) {
        NoteFault(path, rc, 1);
        SayNotWrittenOnce(path, rc);
    }
    return rc;
}

}  // namespace

int TVarnoRegistry::SetRootFolder(const char *folder)
{
    std::lock_guard<std::mutex> lock(gRootMutex);
    gRootOverride = folder ? folder : "";
    while (gRootOverride.size() > 1 && gRootOverride.back() == '/')
        gRootOverride.pop_back();
    return 1;
}

int TVarnoRegistry::GetRootFolder(char *buf, size_t size)
{
    std::string folder = RootFolder();
    if (!buf || folder.size() + 1 > size)
        return -1;
    memcpy(buf, folder.c_str(), folder.size() + 1);
    return (int)folder.size();
}

int TVarnoRegistry::CreateKey(VNHKEY parent, const char *subKey, uint32_t access, VNHKEY *result)
{
    bool create = (access & (VNKEY_SET_VALUE | VNKEY_CREATE_SUB_KEY)) != 0;
    return OpenOrCreate(parent, subKey, access, result, create);
}

int TVarnoRegistry::OpenKey(VNHKEY parent, const char *subKey, uint32_t access, VNHKEY *result)
{
    return OpenOrCreate(parent, subKey, access, result, false);
}

int TVarnoRegistry::CloseKey(VNHKEY key)
{
    if (IsRoot(key))
        return 0;
    if (!IsValidKey(key))
        return EINVAL;
    key->Magic = 0;
    delete key;
    return 0;
}

int TVarnoRegistry::SetValue(VNHKEY key, const char *name, uint32_t type, const void *data,
                             uint32_t len)
{
    if (!IsValidKey(key) || (len && !data) || len > VNREG_MAX_FILE_SIZE / 4)
        return EINVAL;
    if (!(key->Access & VNKEY_SET_VALUE))
        return EACCES;
    const char *valueName = name ? name : "";
    std::string bytes((const char *)data, data ? len : 0);
    return RewriteValues(key, [&](RegFile &file, bool &changed) {
        for (RegLine &line : file.Lines) {
            if (!line.IsValue || strcasecmp(line.Value.Name.c_str(), valueName) != 0)
                continue;
            changed = line.Value.Type != type || line.Value.Data != bytes;
            if (changed) {
                line.Value.Type = type;
                line.Value.Data = bytes;
                line.Raw.clear();
            }
            return 0;
        }
        RegLine line;
        line.IsValue = true;
        line.Value = RegValue{valueName, type, bytes};
        file.Lines.push_back(std::move(line));
        changed = true;
        return 0;
    });
}

int TVarnoRegistry::QueryValue(VNHKEY key, const char *name, uint32_t *type, void *data,
                               uint32_t *len)
{
    if (!IsValidKey(key) || (data && !len))
        return EINVAL;
    if (!(key->Access & VNKEY_QUERY_VALUE))
        return EACCES;
    std::shared_ptr<const RegFile> file;
    int rc = LoadValues(ValuesPath(key), file);
    if (rc != 0)
        return rc;
    const RegValue *v = FindValue(*file, name ? name : "");
    if (!v)
        return ENOENT;
    if (type)
        *type = v->Type;
    uint32_t size = (uint32_t)v->Data.size();
    if (data) {
        if (*len < size) {
            *len = size;
            return ERANGE;
        }
        memcpy(data, v->Data.data(), size);
    }
    if (len)
        *len = size;
    return 0;
}

int TVarnoRegistry::DeleteValue(VNHKEY key, const char *name)
{
    if (!IsValidKey(key))
        return EINVAL;
    if (!(key->Access & VNKEY_SET_VALUE))
        return EACCES;
    const char *valueName = name ? name : "";
    return RewriteValues(key, [&](RegFile &file, bool &changed) {
        std::vector<RegLine> kept;
        for (RegLine &line : file.Lines) {
            if (line.IsValue && strcasecmp(line.Value.Name.c_str(), valueName) == 0)
                changed = true;
            else
                kept.push_back(std::move(line));
        }
        file.Lines.swap(kept);
        return changed ? 0 : ENOENT;
    });
}

int TVarnoRegistry::DeleteKey(VNHKEY parent, const char *subKey)
{
    if (!subKey || !*subKey)
        return EINVAL;
    VNHKEY key = nullptr;
    int rc = OpenKey(parent, subKey, VNKEY_ALL_ACCESS, &key);
    if (rc != 0)
        return rc;
    std::string folder = key->Folder;
    CloseKey(key);
    // the key's folder as the walk to it opened it, and every removal made on it: a folder
    // swapped in on the way meanwhile loses nothing
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash + 1 == folder.size())
        return EINVAL;
    std::string name = folder.substr(slash + 1);
    TVarnoFolderWalk walk;
    if (!TVarnoRotPlatform::WalkFolder(slash == 0 ? "/" : folder.substr(0, slash).c_str(), 0, walk) ||
        !walk.Missing.empty()) {
        int err = walk.Missing.empty() ? (walk.Err ? walk.Err : EACCES) : ENOENT;
        TVarnoRotPlatform::CloseFolder(walk.Fd);
        return err;
    }
    int holder = walk.Fd;
    int fd = openat(holder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        TVarnoRotPlatform::CloseFolder(holder);
        return err;
    }
    bool hasSubKeys = false;
    while (struct dirent *ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0 ||
            strcmp(ent->d_name, kValuesFile) == 0 || strcmp(ent->d_name, kLockFile) == 0)
            continue;
        hasSubKeys = true;
    }
    rc = 0;
    if (hasSubKeys) {
        rc = ENOTEMPTY;
    } else {
        unlinkat(dirfd(dir), kValuesFile, 0);
        unlinkat(dirfd(dir), kLockFile, 0);
        if (unlinkat(holder, name.c_str(), AT_REMOVEDIR) != 0)
            rc = errno;
    }
    closedir(dir);
    TVarnoRotPlatform::CloseFolder(holder);
    return rc;
}

const char *TVarnoRegistry::KeyFolder(VNHKEY key)
{
    return IsValidKey(key) ? key->Folder.c_str() : nullptr;
}

void TVarnoRegistry::DeferFolders(int On)
{
    gDeferFolders = On != 0;
}

int TVarnoRegistry::Tidy(VNHKEY key)
{
    if (!IsValidKey(key))
        return EINVAL;
    KeyLock lock(key);
    if (lock.err)
        return lock.err;
    RemoveLeftovers(key);
    return 0;
}

int TVarnoRegistry::GetUnreadableLine(char *path, size_t pathSize, int *line, char *text,
                                      size_t textSize, size_t *textLen)
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    if (gBadLineNumber == 0)
        return 0;
    if (path && pathSize)
        snprintf(path, pathSize, "%s", gBadLinePath.c_str());
    if (line)
        *line = gBadLineNumber;
    size_t n = 0;
    if (text && textSize) {
        // byte for byte: the line may hold zero bytes
        n = std::min(gBadLineText.size(), textSize - 1);
        memcpy(text, gBadLineText.data(), n);
        text[n] = 0;
    }
    if (textLen)
        *textLen = n;
    return 1;
}

int TVarnoRegistry::GetFault(char *path, size_t pathSize, int *err, int *writing)
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    if (gFaultErr == 0)
        return 0;
    if (path && pathSize)
        snprintf(path, pathSize, "%s", gFaultPath.c_str());
    if (err)
        *err = gFaultErr;
    if (writing)
        *writing = gFaultWriting;
    return 1;
}

void TVarnoRegistry::ForgetUnreadableLine()
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    gBadLineNumber = 0;
    gBadLinePath.clear();
    gBadLineText.clear();
    gDupFirst = gDupSecond = 0;
    gDupPath.clear();
    gDupName.clear();
    gFaultErr = 0;
    gFaultWriting = 0;
    gFaultPath.clear();
}

int TVarnoRegistry::GetRepeatedValue(char *path, size_t pathSize, char *name, size_t nameSize, int *first,
                                     int *second)
{
    std::lock_guard<std::mutex> lock(gBadLineMutex);
    if (gDupFirst == 0)
        return 0;
    if (path && pathSize)
        snprintf(path, pathSize, "%s", gDupPath.c_str());
    if (name && nameSize)
        snprintf(name, nameSize, "%s", gDupName.c_str());
    if (first)
        *first = gDupFirst;
    if (second)
        *second = gDupSecond;
    return 1;
}

int TVarnoRegistry::LocateValue(VNHKEY key, const char *name, char *path, size_t pathSize, int *line)
{
    if (!IsValidKey(key) || !name)
        return 0;
    std::shared_ptr<const RegFile> file;
    if (LoadValues(ValuesPath(key), file) != 0)
        return 0;
    int number = 0;
    for (const RegLine &l : file->Lines) {
        number++;
        if (!l.IsValue || strcasecmp(l.Value.Name.c_str(), name) != 0)
            continue;
        if (path && pathSize)
            snprintf(path, pathSize, "%s", ValuesPath(key).c_str());
        if (line)
            *line = number;
        return 1;
    }
    return 0;
}

int TVarnoRegistry::PathExists(const char *path)
{
    struct stat st;
    return path && lstat(path, &st) == 0 ? 1 : 0;
}
