// Linux implementation of the operating-system routines of the routines object.
#include "TVarnoRotPlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>
#include <algorithm>
#include <atomic>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "TVarnoBuildInfo.h"
#include "TVarnoByteOrder.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoFile.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

const char *(*TVarnoRotPlatform::InstalledPathSource)() = nullptr;

namespace {

// Process-wide caches of the machine facts: filled once, kept for the process (never freed,
// so no static destructor can run before a late caller).
std::mutex g_cacheMutex;
TVarnoMemory *g_hostName = nullptr;
TVarnoMemory *g_userName = nullptr;
TVarnoMemory *g_workGroup = nullptr;
TVarnoMemory *g_versionOS = nullptr;
TVarnoMemory *g_modulePath = nullptr;
TVarnoMemory *g_moduleName = nullptr;

// Per-thread texts (the error text and the version text are replaced by the next call).
thread_local char t_errorText[1024];
thread_local char t_versionText[64];

TVarnoMemory *CacheSet(TVarnoMemory *&cache, const char *text)
{
    if (!cache)
        cache = new TVarnoMemory();
    cache->LoadFromMemory(text, (uint32_t)std::strlen(text));
    return cache;
}

std::string Trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (unsigned char)s[b] <= ' ')
        b++;
    while (e > b && (unsigned char)s[e - 1] <= ' ')
        e--;
    return s.substr(b, e - b);
}

// First line of a small text file, trimmed; empty when missing.
std::string ReadSmallFile(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::string();
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    std::string s(buf, std::strlen(buf));
    size_t nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    return Trim(s);
}

void CopyField(char *dest, const std::string &src)
{
    std::memset(dest, 0, 100);
    std::strncpy(dest, src.c_str(), 99);
}

// Creates the folder with every missing level; true when it exists afterwards.
bool CreateTree(TVarnoRotPlatform *rot, const std::string &path)
{
    if (TVarnoRotPlatform::IsDirectory(path.c_str()))
        return true;
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (part.empty() || part.back() == '/' || TVarnoRotPlatform::IsDirectory(part.c_str()))
            continue;
        if (!rot->DirectoryCreate(part.c_str()) && !TVarnoRotPlatform::IsDirectory(part.c_str()))
            return false;
    }
    return TVarnoRotPlatform::IsDirectory(path.c_str());
}

int ClampMs(int iSeg, int iMsSeg)
{
    // Both negative: no limit; one negative counts as 0.
    if (iSeg < 0 && iMsSeg < 0)
        return -1;
    long long ms = (long long)(iSeg < 0 ? 0 : iSeg) * 1000LL + (iMsSeg < 0 ? 0 : iMsSeg);
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

}  // namespace

// Notes that the folder Folder could not be made (Err, the errno of its mkdir), or was (0):
// a file that cannot be written there is said with that cause.
static void NoteFolderMade(const std::string &Folder, int Err);

TVarnoRotPlatform::TVarnoRotPlatform() {}
TVarnoRotPlatform::~TVarnoRotPlatform() {}

// ---------------------------------------------------------------------------------------
// Folders and files

int TVarnoRotPlatform::DirectoryCreate(const char *Path)
{
    if (!Path || !*Path)
        return 0;
    if (mkdir(Path, 0755) == 0) {
        NoteFolderMade(Path, 0);
        return 1;
    }
    int err = errno;
    if (err != EEXIST)
        NoteFolderMade(Path, err);
    errno = err;
    return 0;
}

int TVarnoRotPlatform::IsDirectory(const char *Path)
{
    struct stat st;
    return Path && stat(Path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int TVarnoRotPlatform::SaveFileOwnerOnly(const char *FileName, const void *Data, uint32_t Len)
{
    if (!FileName || (!Data && Len))
        return 0;
    int rc = ReplaceFile(FileName, Data, Len, 0600, 0);
    if (rc != 0)
        SayNotWritten(FileName, rc, "the file");
    return rc == 0 ? 1 : 0;
}

void (*TVarnoRotPlatform::FolderCheckedHook)(const char *Folder) = nullptr;

namespace {

const char *KindOf(mode_t Mode)
{
    if (S_ISDIR(Mode))
        return "a folder";
    if (S_ISCHR(Mode))
        return "a character device";
    if (S_ISBLK(Mode))
        return "a block device";
    if (S_ISFIFO(Mode))
        return "a FIFO";
    if (S_ISSOCK(Mode))
        return "a socket";
    return "not a regular file";
}

std::mutex gLeftAloneMutex;
std::map<std::string, std::string> gLeftAloneWhy;  // file -> why a write to it was not made
std::set<std::string> gSaid;                        // the files already said on standard error
std::map<std::string, int> gFolderNotMade;          // folder -> why its making failed (errno)

}  // namespace

static void NoteFolderMade(const std::string &Folder, int Err)
{
    std::lock_guard<std::mutex> lock(gLeftAloneMutex);
    if (Err)
        gFolderNotMade[Folder] = Err;
    else
        gFolderNotMade.erase(Folder);
}

namespace {

const char *ProgramName()
{
    return VNRP.myAPP_ModuleName ? VNRP.myAPP_ModuleName : "QuonelCCID";
}

// Puts Line on standard error once per file.
void SayOnce(const std::string &Path, const std::string &Line)
{
    {
        std::lock_guard<std::mutex> lock(gLeftAloneMutex);
        if (!gSaid.insert(Path).second)
            return;
    }
    std::fputs(Line.c_str(), stderr);
    std::fflush(stderr);
}

// Notes why a write to Path was not made, and says it once. While the start may still be
// refused (its folders not made yet) it is only noted: the refusal names it, in its own
// line. A read left alone (Reading) is only noted: its reader says it, in its own words.
void SayLeftAlone(const std::string &Path, const std::string &Target, const std::string &What, bool Reading = false)
{
    std::string why = Path;
    if (Target != Path)
        why += " leads to " + Target + ", which";
    why += " is " + What;
    {
        std::lock_guard<std::mutex> lock(gLeftAloneMutex);
        gLeftAloneWhy[Path] = why;
    }
    if (VNRP.FoldersMadeOnAsk && !Reading)
        SayOnce(Path, std::string(ProgramName()) + ": " + why + ": it is left alone and not written\n");
}

std::string FolderOf(const std::string &Path)
{
    size_t slash = Path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOf(const std::string &Path)
{
    size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string Absolute(const std::string &Path);
void UserNameOf(uid_t Uid, std::string &Name);

bool OwnUid(uid_t Uid)
{
    return Uid == geteuid() || Uid == 0;
}

bool OthersCanWrite(const struct stat &Folder)
{
    return (Folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether another user could change the name Entry of the folder Holder: any name in a
// folder of theirs or in one they can write, but in a sticky one only a name of theirs.
bool OthersCanChange(const struct stat &Holder, const struct stat &Entry)
{
    return !OwnUid(Holder.st_uid) ||
           (OthersCanWrite(Holder) && !((Holder.st_mode & S_ISVTX) && OwnUid(Entry.st_uid)));
}

// Where a file's name leads: the folder that holds the file (or its links' last target),
// opened by a walk from "/" (WalkFolder) and held by descriptor, and the file's name in it.
// Every later step (open, temporary file, rename, removal) is made on that descriptor, so
// that no folder swapped in on the way meanwhile can move it.
struct FilePlace {
    int Dir = -1;
    std::string Folder;  // the folder as walked, links resolved
    std::string Name;
    std::string Target;  // the path the name was reached by (Path, or where its links lead)
    bool Exists = false; // something is there (for a write: a regular file)
    struct stat DirSt = {};
    ~FilePlace() { TVarnoRotPlatform::CloseFolder(Dir); }
};

// Finds where Path leads into Place: 0, or the errno (ENOENT for a folder that is not
// there). A link is followed only where no other user could change it, checked on the
// folder that holds it; a link's target is walked to as Path was. Writing: the target must
// be a regular file, or be missing (through a link only in a folder of this user), in a
// folder that no other user owns or can write (a sticky one, such as /tmp, only for a file
// of this user); anything else is left alone, noted and said once (SayLeftAlone).
int Place(const std::string &Path, bool Writing, FilePlace &P)
{
    std::string at = Absolute(Path);
    bool viaLink = false, found = false;
    auto target = [&]() { return viaLink ? at : Path; };
    for (int hops = 0; hops < 40 && !found; hops++) {
        P.Name = NameOf(at);
        if (P.Name.empty() || P.Name == "." || P.Name == "..")
            return EISDIR;
        TVarnoRotPlatform::CloseFolder(P.Dir);
        P.Dir = -1;
        TVarnoFolderWalk walk;
        int reached = TVarnoRotPlatform::WalkFolder(FolderOf(at).c_str(), 0, walk);
        if (!reached) {
            if (walk.Refused == VNWALK_FOREIGN_LINK || walk.Refused == VNWALK_CHANGED) {
                SayLeftAlone(Path, target(), "reached through " + walk.Bad + ", a link that another user can change",
                             !Writing);
                return EACCES;
            }
            return walk.Err ? walk.Err : ENOENT;
        }
        P.Dir = walk.Fd;
        if (!walk.Missing.empty())
            return ENOENT;
        P.Folder = walk.Reached;
        P.Target = target();
        if (fstat(P.Dir, &P.DirSt) != 0)
            return errno;
        struct stat st;
        if (fstatat(P.Dir, P.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return errno;
            P.Exists = false;
            if (Writing && viaLink && P.DirSt.st_uid != geteuid()) {
                // a link to a file that is not there yet: made only in a folder of this user
                SayLeftAlone(Path, at, "a missing file in the folder " + P.Folder + " of another user");
                return EACCES;
            }
            found = true;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (OthersCanChange(P.DirSt, st)) {
                SayLeftAlone(Path, at, "a link that another user can change", !Writing);
                return EACCES;
            }
            std::vector<char> buf(PATH_MAX + 1);
            ssize_t n = readlinkat(P.Dir, P.Name.c_str(), buf.data(), buf.size() - 1);
            if (n <= 0)
                return n < 0 ? errno : ENOENT;
            std::string next(buf.data(), (size_t)n);
            at = next[0] == '/' ? next : (P.Folder == "/" ? "" : P.Folder) + "/" + next;
            viaLink = true;
            continue;
        }
        P.Exists = true;
        if (!Writing)
            return 0;  // the reader tells what else than a regular file it found
        if (!S_ISREG(st.st_mode)) {
            SayLeftAlone(Path, at, std::string(KindOf(st.st_mode)) + ", not a regular file");
            return S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        }
        if (OthersCanWrite(P.DirSt) && (P.DirSt.st_mode & S_ISVTX) && !OwnUid(st.st_uid)) {
            std::string owner;
            UserNameOf(st.st_uid, owner);
            SayLeftAlone(Path, target(),
                         "a file of another user (" + owner + ") in the folder " + P.Folder + ", which every user shares");
            return EACCES;
        }
        found = true;
    }
    if (!found) {
        SayLeftAlone(Path, at, "one of a loop of links", !Writing);
        return ELOOP;
    }
    if (!Writing)
        return 0;
    // the folder written in, as opened: no other user's, and written by no other user (in a
    // sticky one, such as /tmp, they cannot touch a name of this user)
    if (!OwnUid(P.DirSt.st_uid)) {
        std::string owner;
        UserNameOf(P.DirSt.st_uid, owner);
        SayLeftAlone(Path, P.Target, "in the folder " + P.Folder + " of another user (" + owner + ")");
        return EACCES;
    }
    if (OthersCanWrite(P.DirSt) && !(P.DirSt.st_mode & S_ISVTX)) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", (unsigned)(P.DirSt.st_mode & 07777));
        SayLeftAlone(Path, P.Target, "in the folder " + P.Folder + ", which other users can write (mode " + mode + ")");
        return EACCES;
    }
    if (TVarnoRotPlatform::FolderCheckedHook)
        TVarnoRotPlatform::FolderCheckedHook(P.Folder.c_str());
    return 0;
}

// Six letters or digits for a temporary file's name.
std::string RandomTail()
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        static std::atomic<uint64_t> counter{0};
        uint64_t v = TVarnoRotPlatform::GetTickCount() * 0x9E3779B97F4A7C15ull ^ ((uint64_t)getpid() << 32) ^
                     (counter++ * 0xBF58476D1CE4E5B9ull);
        for (unsigned char &b : bytes) {
            b = (unsigned char)v;
            v = (v >> 8) | (v << 56);
        }
    }
    std::string tail;
    for (unsigned char b : bytes)
        tail += kChars[b % (sizeof kChars - 1)];
    return tail;
}

}  // namespace

int TVarnoRotPlatform::DeleteFile(const char *FileName)
{
    if (!FileName || !*FileName)
        return 0;
    // the name itself, in its folder as walked to: only a regular file (never a link, whose
    // target another program may rely on), never followed
    std::string path = Absolute(FileName);
    TVarnoFolderWalk walk;
    int reached = WalkFolder(FolderOf(path).c_str(), 0, walk);
    int done = 0;
    struct stat st;
    std::string name = NameOf(path);
    if (reached && walk.Missing.empty() && !name.empty() &&
        fstatat(walk.Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        done = unlinkat(walk.Fd, name.c_str(), 0) == 0;
    CloseFolder(walk.Fd);
    return done;
}

int TVarnoRotPlatform::OpenForWriting(const char *FileName, int Append, unsigned Mode)
{
    if (!FileName || !*FileName) {
        errno = EINVAL;
        return -1;
    }
    int last = EAGAIN;
    for (int tries = 0; tries < 3; tries++) {
        FilePlace place;
        int err = Place(FileName, true, place);
        if (err != 0) {
            errno = err;
            return -1;
        }
        // O_NOFOLLOW and O_NONBLOCK: what was checked is what is opened, and a FIFO put there
        // meanwhile is not waited on
        int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (Append ? O_APPEND : 0) |
                    (place.Exists ? 0 : O_CREAT | O_EXCL);
        int fd;
        do
            fd = openat(place.Dir, place.Name.c_str(), flags, (mode_t)(Mode & 07777));
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            last = errno;
            if (errno == EEXIST || errno == ENOENT || errno == ELOOP)
                continue;  // changed between the look and the open: looked at again
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = ENODEV;
            return -1;
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        if (!Append && place.Exists && ftruncate(fd, 0) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = last;
    return -1;
}

namespace {

// One try of ReplaceFile: EAGAIN when its temporary file was taken away before its lock was
// held (a clean-up of leftovers that ran between the file's making and its lock).
int ReplaceOnce(const FilePlace &P, const void *Data, size_t Len, unsigned Mode, int KeepMode)
{
    std::string tmp;
    int fd = -1;
    for (int n = 0; n < 100 && fd < 0; n++) {
        tmp = "." + P.Name + VNTEMP_MARK + RandomTail();
        fd = openat(P.Dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    int rc = 0;
    // held while the file is written: RemoveAbandonedTemps takes only a file whose lock is free,
    // the leftover of a writer that ended before its rename
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
        close(fd);  // taken away before the lock: made again
        return EAGAIN;
    }
    struct stat old;
    mode_t newMode = KeepMode && P.Exists && fstatat(P.Dir, P.Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(old.st_mode)
                         ? (old.st_mode & 07777)
                         : (mode_t)(Mode & 07777);
    if (fchmod(fd, newMode) != 0)
        rc = errno;
    const char *p = (const char *)Data;
    size_t left = Len;
    while (rc == 0 && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    if (rc == 0 && fsync(fd) != 0)
        rc = errno;
    // renamed while its descriptor (and so its lock) is still held: a clean-up never takes
    // a file whose write has not ended
    if (rc == 0 && renameat(P.Dir, tmp.c_str(), P.Dir, P.Name.c_str()) != 0)
        rc = errno;
    if (rc != 0)
        unlinkat(P.Dir, tmp.c_str(), 0);
    close(fd);
    return rc;
}

}  // namespace

int TVarnoRotPlatform::ReplaceFile(const char *FileName, const void *Data, size_t Len, unsigned Mode, int KeepMode)
{
    if (!FileName || !*FileName || (Len && !Data))
        return EINVAL;
    FilePlace place;
    int rc = Place(FileName, true, place);
    if (rc != 0)
        return rc;
    for (int tries = 0; tries < 5; tries++) {
        rc = ReplaceOnce(place, Data, Len, Mode, KeepMode);
        if (rc != EAGAIN)
            break;
    }
    if (rc != 0)
        return rc;
    int dfd = openat(place.Dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

namespace {

// 1 when a process holds a lock of either kind on the open file Fd: flock (taken here, then
// given back) or fcntl/lockf (asked, never taken: taking one and closing any descriptor of the
// file would drop the locks of this process).
bool LockHeld(int Fd)
{
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc = fcntl(Fd, F_OFD_GETLK, &fl);
    if (rc != 0) {
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        rc = fcntl(Fd, F_GETLK, &fl);
    }
    return rc != 0 || fl.l_type != F_UNLCK;
}

// Removes from the folder Dir the temporary files of ReplaceFile for the file Base
// (".<Base>" VNTEMP_MARK and six letters or digits) whose writer is gone: a regular file of
// this user, not a link, on which no lock is held (a writer holds its file's lock until the
// rename).
int RemoveTempsIn(int Dir, const std::string &Base)
{
    int removed = 0;
    int dup = fcntl(Dir, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return 0;
    // a descriptor that can list the folder (the walk's is a path handle only)
    int list = openat(dup, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dup);
    if (list < 0)
        return 0;
    DIR *dir = fdopendir(list);
    if (!dir) {
        close(list);
        return 0;
    }
    const std::string prefix = "." + Base + VNTEMP_MARK;
    while (struct dirent *ent = readdir(dir)) {
        std::string name = ent->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool tail = std::all_of(name.begin() + (long)prefix.size(), name.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        if (!tail)
            continue;
        struct stat there;
        if (fstatat(list, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(there.st_mode) ||
            there.st_uid != geteuid())
            continue;
        int fd = openat(list, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat held, again;
        // a writer's own temporary file has one name: a file with more is also elsewhere
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() && held.st_nlink == 1 &&
            held.st_ino == there.st_ino && held.st_dev == there.st_dev && !LockHeld(fd) &&
            fstatat(list, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == held.st_ino &&
            again.st_dev == held.st_dev && unlinkat(list, name.c_str(), 0) == 0)
            removed++;
        close(fd);
    }
    closedir(dir);
    return removed;
}

// RemoveTempsIn for the folder Folder, reached by a strict walk: only a folder that no other
// user can write, on a way that no other user can change.
int RemoveTempsOf(const std::string &Folder, const std::string &Base)
{
    TVarnoFolderWalk walk;
    int removed = 0;
    if (TVarnoRotPlatform::WalkFolder(Folder.c_str(), 1, walk) && walk.Missing.empty())
        removed = RemoveTempsIn(walk.Fd, Base);
    TVarnoRotPlatform::CloseFolder(walk.Fd);
    return removed;
}

}  // namespace

int TVarnoRotPlatform::RemoveAbandonedTemps(const char *FileName)
{
    if (!FileName || !*FileName)
        return 0;
    std::string path = FileName;
    size_t slash = path.rfind('/');
    int removed = RemoveTempsOf(FolderOf(path), slash == std::string::npos ? path : path.substr(slash + 1));
    // a write through links lands next to the file they lead to
    std::string target;
    struct stat st;
    std::string at = path;
    for (int hops = 0; hops < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); hops++) {
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = readlink(at.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0)
            break;
        std::string next(buf.data(), (size_t)n);
        at = next[0] == '/' ? next : FolderOf(at) + "/" + next;
        target = at;
    }
    if (!target.empty() && target != path) {
        size_t s2 = target.rfind('/');
        removed += RemoveTempsOf(FolderOf(target), s2 == std::string::npos ? target : target.substr(s2 + 1));
    }
    return removed;
}

int TVarnoRotPlatform::OpenForReading(const char *FileName)
{
    if (!FileName || !*FileName) {
        errno = EINVAL;
        return -1;
    }
    FilePlace place;
    int err = Place(FileName, false, place);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int fd;
    do
        fd = openat(place.Dir, place.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        bool folder = S_ISDIR(st.st_mode);
        close(fd);
        errno = folder ? EISDIR : ENODEV;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int TVarnoRotPlatform::FileKind(const char *FileName, const char **Kind)
{
    struct stat st;
    if (!FileName || stat(FileName, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return 1;
    if (Kind)
        *Kind = KindOf(st.st_mode);
    return 2;
}

int TVarnoRotPlatform::LeftAloneWhy(const char *FileName, char *Why, uint32_t Size)
{
    if (!FileName)
        return 0;
    std::lock_guard<std::mutex> lock(gLeftAloneMutex);
    auto it = gLeftAloneWhy.find(FileName);
    if (it == gLeftAloneWhy.end())
        return 0;
    if (Why && Size)
        std::snprintf(Why, Size, "%s", it->second.c_str());
    return 1;
}

void TVarnoRotPlatform::SayNotWritten(const char *FileName, int Err, const char *What)
{
    if (!FileName)
        return;
    char why[2048];
    if (LeftAloneWhy(FileName, why, sizeof(why))) {
        SayOnce(FileName, std::string(ProgramName()) + ": " + why + ": it is left alone and not written\n");
        return;
    }
    // a file whose folder is not there: the cause is what kept the folder from being made
    std::string cause;
    std::string path = Absolute(FileName);
    for (std::string folder = FolderOf(path); ; folder = FolderOf(folder)) {
        struct stat st;
        if (lstat(folder.c_str(), &st) == 0)
            break;
        std::lock_guard<std::mutex> lock(gLeftAloneMutex);
        auto it = gFolderNotMade.find(folder);
        if (it != gFolderNotMade.end()) {
            cause = "the folder " + folder + " could not be made: ";
            Err = it->second;
        } else if (cause.empty() && Err == ENOENT) {
            cause = "the folder " + folder + " is not there";
        }
        if (folder == "/" || folder == ".")
            break;
    }
    std::string line = std::string(ProgramName()) + ": " + (What && *What ? What : "the file") + " " + FileName +
                       " could not be written: " + cause;
    if (cause.empty() || cause.back() == ' ')
        line += std::strerror(Err ? Err : EIO);
    if (Err == ENOSPC || Err == EDQUOT || Err == EFBIG)
        line += " (the disk, the user's quota or the file size limit is full: free some space)";
    line += "; what it held before is kept\n";
    SayOnce(FileName, line);
}

int TVarnoRotPlatform::LeadsNowhere(const char *FileName)
{
    struct stat st;
    if (!FileName || lstat(FileName, &st) != 0 || !S_ISLNK(st.st_mode))
        return 0;
    return stat(FileName, &st) != 0 && errno == ENOENT ? 1 : 0;
}

namespace {

// The names already looked up (a walk names the owner of every folder it reaches, and a
// look-up may read the whole user database): a few users at most, kept for the process.
std::mutex gUserNamesMutex;
std::map<uid_t, std::string> gUserNames;

void UserName(uid_t Uid, char *Name, uint32_t Size)
{
    if (!Name || !Size)
        return;
    {
        std::lock_guard<std::mutex> lock(gUserNamesMutex);
        auto it = gUserNames.find(Uid);
        if (it != gUserNames.end()) {
            std::snprintf(Name, Size, "%s", it->second.c_str());
            return;
        }
    }
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    bool known = getpwuid_r(Uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
    std::string name = known ? found->pw_name : "uid " + std::to_string((unsigned)Uid);
    std::snprintf(Name, Size, "%s", name.c_str());
    std::lock_guard<std::mutex> lock(gUserNamesMutex);
    if (known && gUserNames.size() < 64)
        gUserNames[Uid] = name;
}

void UserNameOf(uid_t Uid, std::string &Name)
{
    char buf[128];
    UserName(Uid, buf, sizeof buf);
    Name = buf;
}

// Path from the working folder when it is relative: a check looks at the folders the
// process will use, not at those above "/".
std::string Absolute(const std::string &Path)
{
    if (!Path.empty() && Path[0] == '/')
        return Path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return Path;
    std::string out = cwd;
    if (Path.empty() || Path == ".")
        return out;
    if (out.back() != '/')
        out += "/";
    return out + Path;
}

// Path's levels that are there, from the deepest up: Path itself, else its parent, ...
std::string DeepestThere(std::string Path)
{
    Path = Absolute(Path);
    struct stat st;
    while (!Path.empty() && stat(Path.c_str(), &st) != 0) {
        size_t slash = Path.rfind('/');
        Path = slash == std::string::npos || slash == 0 ? "/" : Path.substr(0, slash);
    }
    return Path.empty() ? "/" : Path;
}

}  // namespace

int TVarnoRotPlatform::FolderIsOwn(const char *Folder, const char *Top, char *Bad, uint32_t BadSize, char *Owner,
                                   uint32_t OwnerSize, uint32_t *Mode)
{
    if (!Folder)
        return 1;
    char real[PATH_MAX];
    if (!realpath(DeepestThere(*Folder ? Folder : "/").c_str(), real))
        return 1;  // cannot be told: the writes that follow say what fails
    std::string top;
    if (Top && *Top) {
        char t[PATH_MAX];
        if (realpath(DeepestThere(Top).c_str(), t))
            top = t;
        // the missing levels of Top keep their names below the deepest one that is there
        std::string whole = Absolute(Top), there = DeepestThere(Top);
        if (!top.empty() && whole.size() > there.size() && whole.compare(0, there.size(), there) == 0)
            top = (top == "/" ? std::string() : top) + whole.substr(there == "/" ? 0 : there.size());
    }
    uid_t me = geteuid();
    std::string path = real;
    // from the deepest level up to /
    for (;;) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            bool ownerOk = st.st_uid == me || st.st_uid == 0;
            // above Top, a sticky folder keeps its other users off what the service owns below
            bool above = !top.empty() && path != top && path != std::string(real) &&
                         (path == "/" ? top != "/" : top.compare(0, path.size() + 1, path + "/") == 0);
            bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !((st.st_mode & S_ISVTX) && above);
            if (!ownerOk || writable) {
                if (Bad && BadSize)
                    std::snprintf(Bad, BadSize, "%s", path.c_str());
                UserName(st.st_uid, Owner, OwnerSize);
                if (Mode)
                    *Mode = (uint32_t)(st.st_mode & 07777);
                return 0;
            }
        }
        if (path == "/")
            break;
        size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return 1;
}

int TVarnoRotPlatform::MakeOwnFolderAt(int DirFd, const char *Name, int *NewFd)
{
    if (NewFd)
        *NewFd = -1;
    if (DirFd < 0 || !Name || !*Name || std::strchr(Name, '/'))
        return EINVAL;
    if (mkdirat(DirFd, Name, 0700) != 0)
        return errno;
    // what stands there now must be the folder just made: a folder of this user, rights
    // 0700, not a link that another user put in its place between the two calls
    int fd = openat(DirFd, Name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ENOENT : EEXIST;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return EEXIST;
    }
    if (NewFd)
        *NewFd = fd;
    else
        close(fd);
    return 0;
}

int TVarnoRotPlatform::MakeOwnFolder(const char *Path)
{
    if (!Path || !*Path)
        return EINVAL;
    std::string path = Absolute(Path);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
    int dir = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    int err = MakeOwnFolderAt(dir, name.c_str(), nullptr);
    close(dir);
    return err;
}

void TVarnoRotPlatform::CloseFolder(int Fd)
{
    if (Fd >= 0)
        close(Fd);
}

namespace {

// One name on a walk's way; FromLink: a name of a link's target.
struct WalkStep {
    std::string Name;
    bool FromLink;
};

void PushPath(std::deque<WalkStep> &Steps, const std::string &Path, bool FromLink)
{
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= Path.size()) {
        size_t next = Path.find('/', at);
        if (next == std::string::npos)
            next = Path.size();
        std::string name = Path.substr(at, next - at);
        if (!name.empty() && name != ".")
            names.push_back(name);
        at = next + 1;
    }
    for (size_t i = names.size(); i-- > 0;)
        Steps.push_front({names[i], FromLink});
}

std::string Child(const std::string &Folder, const std::string &Name)
{
    return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

}  // namespace

int TVarnoRotPlatform::WalkFolder(const char *Path, int Strict, TVarnoFolderWalk &Walk)
{
    Walk = TVarnoFolderWalk();
    if (!Path || !*Path) {
        Walk.Refused = VNWALK_FAILED;
        Walk.Err = EINVAL;
        return 0;
    }
    // the folders passed, from "/" down (".." goes back up one)
    struct Level {
        int Fd;
        std::string Path;
        struct stat St;
    };
    std::vector<Level> levels;
    auto closeAll = [&levels](size_t Keep) {
        for (size_t i = 0; i < levels.size(); i++)
            if (i != Keep)
                close(levels[i].Fd);
        levels.clear();
    };
    auto stop = [&](int Refused, const std::string &Bad, int Err) {
        Walk.Refused = Refused;
        Walk.Bad = Bad;
        Walk.Err = Err;
        closeAll(SIZE_MAX);
        return 0;
    };
    Level top{open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/", {}};
    if (top.Fd < 0 || fstat(top.Fd, &top.St) != 0) {
        if (top.Fd >= 0)
            close(top.Fd);
        Walk.Refused = VNWALK_FAILED;
        Walk.Err = errno;
        Walk.Bad = "/";
        return 0;
    }
    levels.push_back(top);
    std::deque<WalkStep> steps;
    PushPath(steps, Absolute(Path), false);
    int hops = 0;
    while (!steps.empty()) {
        WalkStep step = steps.front();
        steps.pop_front();
        Level &here = levels.back();
        if (step.Name == "..") {
            if (levels.size() > 1) {
                close(here.Fd);
                levels.pop_back();
            }
            continue;
        }
        std::string path = Child(here.Path, step.Name);
        struct stat st;
        if (fstatat(here.Fd, step.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return stop(VNWALK_FAILED, path, errno);
            Walk.Missing.push_back(step.Name);
            Walk.MissingFromLink = step.FromLink;
            for (const WalkStep &rest : steps) {
                Walk.Missing.push_back(rest.Name);
                Walk.MissingFromLink = Walk.MissingFromLink || rest.FromLink;
            }
            break;
        }
        const struct stat &holder = here.St;
        bool holderSticky = (holder.st_mode & S_ISVTX) != 0;
        bool changeable = OthersCanChange(holder, st);
        if (changeable && (S_ISLNK(st.st_mode) || Strict)) {
            Walk.Holder = here.Path;
            UserNameOf(holder.st_uid, Walk.HolderOwner);
            Walk.HolderMode = (uint32_t)(holder.st_mode & 07777);
            UserNameOf(st.st_uid, Walk.Owner);
            Walk.Mode = (uint32_t)(st.st_mode & 07777);
            bool theLink = S_ISLNK(st.st_mode);
            // a strict walk names the folder that others can write, or the name of another
            // user in a sticky one
            std::string bad = theLink || (OwnUid(holder.st_uid) && holderSticky) ? path : here.Path;
            if (!theLink && bad == here.Path) {
                Walk.Owner = Walk.HolderOwner;
                Walk.Mode = Walk.HolderMode;
            }
            return stop(theLink ? VNWALK_FOREIGN_LINK : VNWALK_OPEN_FOLDER, bad, 0);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > 40)
                return stop(VNWALK_FAILED, path, ELOOP);
            std::vector<char> buf(PATH_MAX + 1);
            ssize_t n = readlinkat(here.Fd, step.Name.c_str(), buf.data(), buf.size() - 1);
            if (n <= 0)
                return stop(VNWALK_CHANGED, path, n < 0 ? errno : ENOENT);
            std::string target(buf.data(), (size_t)n);
            if (target[0] == '/') {
                while (levels.size() > 1) {
                    close(levels.back().Fd);
                    levels.pop_back();
                }
            }
            PushPath(steps, target, true);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return stop(VNWALK_FAILED, path, ENOTDIR);
        int fd = openat(here.Fd, step.Name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        if (fd < 0 || fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            int err = fd < 0 ? errno : ESTALE;
            if (fd >= 0)
                close(fd);
            return stop(VNWALK_CHANGED, path, err);
        }
        levels.push_back({fd, path, opened});
    }
    Level &last = levels.back();
    Walk.Reached = last.Path;
    Walk.ReachedUid = (uint32_t)last.St.st_uid;
    Walk.ReachedMode = (uint32_t)(last.St.st_mode & 07777);
    UserNameOf(last.St.st_uid, Walk.ReachedOwner);
    if (Strict && Walk.Missing.empty() &&
        (!OwnUid(last.St.st_uid) || OthersCanWrite(last.St))) {
        UserNameOf(last.St.st_uid, Walk.Owner);
        Walk.Mode = Walk.ReachedMode;
        return stop(VNWALK_OPEN_FOLDER, last.Path, 0);
    }
    Walk.Fd = last.Fd;
    closeAll(levels.size() - 1);
    return 1;
}

void TVarnoRotPlatform::ProcessUserName(char *Name, uint32_t Size)
{
    UserName(geteuid(), Name, Size);
}

int TVarnoRotPlatform::FileStamp(const char *FileName, uint64_t Stamp[5])
{
    struct stat st;
    if (!FileName || !Stamp || stat(FileName, &st) != 0) {
        if (Stamp)
            std::memset(Stamp, 0, 5 * sizeof(uint64_t));
        return 0;
    }
    Stamp[0] = (uint64_t)st.st_dev;
    Stamp[1] = (uint64_t)st.st_ino;
    Stamp[2] = (uint64_t)st.st_size;
    Stamp[3] = (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
    Stamp[4] = (uint64_t)st.st_ctim.tv_sec * 1000000000ull + (uint64_t)st.st_ctim.tv_nsec;
    return 1;
}

int TVarnoRotPlatform::FileWrittenSinceMade(const char *FileName)
{
    struct statx sx;
    if (!FileName || statx(AT_FDCWD, FileName, 0, STATX_MTIME | STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_MTIME))
        return -1;
    return sx.stx_btime.tv_sec == sx.stx_mtime.tv_sec && sx.stx_btime.tv_nsec == sx.stx_mtime.tv_nsec ? 0 : 1;
}

const char *TVarnoRotPlatform::GetRootPath()
{
    const char *root = std::getenv("VARNO_ROOT");
    return root ? root : "";
}

static std::string RootNoSlash(TVarnoRotPlatform *rot)
{
    std::string root = rot->GetRootPath();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        root.clear();
    return root;
}

VNError TVarnoRotPlatform::AppGetSystemPath(const char *ConventionalPath, TVarnoMemory *RetPath)
{
    if (!ConventionalPath || !RetPath) {
        VNLOG(VNLVL_ERROR, "TVarnoRotPlatform::AppGetSystemPath",
              "Parametro invalido, ConventionalPath=[%p] RetPath=[%p]\n", ConventionalPath,
              (void *)RetPath);
        return VNE_INVALID_PARAM;
    }
    std::string path = RootNoSlash(this);
    if (ConventionalPath[0] != '/')
        path += "/";
    path += ConventionalPath;
    RetPath->Clear();
    RetPath->AddString(path.c_str());
    return VNE_OK;
}

VNError TVarnoRotPlatform::AppGetPath(int PathType, TVarnoMemory *RetPath, const char *SubFolder)
{
    static const char *fn = "TVarnoRotPlatform::AppGetPath";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (!RetPath) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, RetPath=[%p]\n", (void *)RetPath);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, VNE_INVALID_PARAM);
        return VNE_INVALID_PARAM;
    }
    RetPath->Clear();

    const std::string root = RootNoSlash(this);
    const char *product = VNRP.myAPP_ProductName;
    std::string productPart = (product && *product) ? std::string("/") + product : std::string();
    std::string path;

    switch (PathType) {
    case VNPATH_INSTALL: {
        const char *installed = InstalledPathSource ? InstalledPathSource() : nullptr;
        if (installed && *installed)
            path = installed;
        else
            path = root + "/opt/Varno" + productPart;
        break;
    }
    case VNPATH_TEMP:
        if (!root.empty()) {
            path = root + "/tmp";
        } else {
            const char *tmp = std::getenv("TMPDIR");
            path = (tmp && tmp[0] == '/') ? tmp : "/tmp";
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
        }
        break;
    case VNPATH_ETC:
        path = root + "/etc/Varno" + productPart;
        break;
    default:
        path = root + "/var/lib/Varno" + productPart;
        break;
    }

    // The type's own sub-folder, then the caller's.
    if (PathType == VNPATH_LOG)
        path += "/Log";
    else if (PathType == VNPATH_DATAFILE)
        path += "/DataFile";
    else if (PathType == VNPATH_UPDATE)
        path += "/Atualizador";
    if (SubFolder && *SubFolder) {
        path += "/";
        path += SubFolder;
    }
    RetPath->AddString(path.c_str());

    if (FoldersMadeOnAsk && !CreateTree(this, path)) {
        // Reported, not fatal: the caller finds out when it uses the folder.
        VNRP.SysLog(VNLVL_SYSLOG_ERROR, "Erro create PathType=[%d] RetPath->FileData=[%s]\n",
                    PathType, path.c_str());
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, VNE_OK);
    return VNE_OK;
}

// ---------------------------------------------------------------------------------------
// Error texts

const char *TVarnoRotPlatform::GetErrorMessage(uint32_t ErrorCode)
{
    char sys[512];
    sys[0] = 0;
    const char *msg = strerror_r((int)ErrorCode, sys, sizeof(sys));
    if (!msg || !*msg || std::strncmp(msg, "Unknown error", 13) == 0)
        std::snprintf(t_errorText, sizeof(t_errorText), "0x%08X", ErrorCode);
    else
        std::snprintf(t_errorText, sizeof(t_errorText), "0x%08X: %s", ErrorCode, msg);
    return t_errorText;
}

const char *TVarnoRotPlatform::GetLastErrorMessage()
{
    return GetErrorMessage((uint32_t)errno);
}

// ---------------------------------------------------------------------------------------
// Socket wait

int TVarnoRotPlatform::PollHandles(TVarnoPollHandle *Handles, int Count, int TimeoutMs)
{
    if (!Handles || Count <= 0 || Count > VNPOLL_MAX_HANDLES) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd fds[VNPOLL_MAX_HANDLES];
    for (int i = 0; i < Count; i++) {
        // POLLRDHUP tells a peer that closed its side without reading from the socket
        fds[i].fd = Handles[i].Handle;
        fds[i].events = (short)(((Handles[i].Want & VNPOLL_READ) ? POLLIN : 0) |
                                ((Handles[i].Want & VNPOLL_WRITE) ? POLLOUT : 0) | POLLRDHUP);
        fds[i].revents = 0;
        Handles[i].Ready = 0;
    }
    uint64_t deadline = TimeoutMs >= 0 ? GetTickCount() + (uint64_t)TimeoutMs : 0;
    int rc;
    for (;;) {
        int wait = -1;
        if (TimeoutMs >= 0) {
            uint64_t now = GetTickCount();
            wait = now >= deadline ? 0 : (int)(deadline - now);
        }
        rc = poll(fds, (nfds_t)Count, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        break;
    }
    if (rc <= 0)
        return rc;
    for (int i = 0; i < Count; i++) {
        short r = fds[i].revents;
        Handles[i].Ready = ((r & (POLLIN | POLLPRI)) ? VNPOLL_READ : 0) |
                           ((r & POLLOUT) ? VNPOLL_WRITE : 0) |
                           ((r & (POLLHUP | POLLERR | POLLRDHUP)) ? VNPOLL_HUP : 0) |
                           ((r & POLLRDHUP) && !(r & (POLLHUP | POLLERR)) ? VNPOLL_PEER_SHUT : 0) |
                           ((r & POLLNVAL) ? VNPOLL_INVALID : 0);
    }
    return rc;
}

int TVarnoRotPlatform::PollHandle(int Handle, int Want, int TimeoutMs)
{
    TVarnoPollHandle h = {Handle, Want, 0};
    int rc = PollHandles(&h, 1, TimeoutMs);
    return rc > 0 ? h.Ready : rc;
}

int TVarnoRotPlatform::WaitHandleReady(int hRecv1, int hRecv2, int hSocketSend1, int iSeg,
                                       int iMsSeg, int *RetHandle)
{
    static const char *fn = "TVarnoRotPlatform::WaitHandle";
    int result = -1;
    if (RetHandle)
        *RetHandle = -1;
    VNGUARD_BEGIN(fn)
        TVarnoPollHandle hs[3];
        int nh = 0;
        int idxRecv1 = -1, idxRecv2 = -1, idxSend = -1;
        if (hRecv1 >= 0) {
            hs[nh] = {hRecv1, VNPOLL_READ, 0};
            idxRecv1 = nh++;
        }
        if (hRecv2 >= 0) {
            if (hRecv2 == hRecv1) {
                idxRecv2 = idxRecv1;
            } else {
                hs[nh] = {hRecv2, VNPOLL_READ, 0};
                idxRecv2 = nh++;
            }
        }
        if (hSocketSend1 >= 0) {
            // One entry per descriptor: a send socket that is also watched for reading
            // shares its entry.
            if (hSocketSend1 == hRecv1) {
                hs[idxRecv1].Want |= VNPOLL_WRITE;
                idxSend = idxRecv1;
            } else if (hSocketSend1 == hRecv2) {
                hs[idxRecv2].Want |= VNPOLL_WRITE;
                idxSend = idxRecv2;
            } else {
                hs[nh] = {hSocketSend1, VNPOLL_WRITE, 0};
                idxSend = nh++;
            }
        }
        if (nh == 0) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hRecv1=[%d] hRecv2=[%d] hSocketSend1=[%d]\n",
                  hRecv1, hRecv2, hSocketSend1);
        } else {
            int rc = PollHandles(hs, nh, ClampMs(iSeg, iMsSeg));
            if (rc == 0) {
                result = 0;
            } else if (rc < 0) {
                VNLOG(VNLVL_ERROR, fn, "Falha no poll, erro=[%s]\n", GetLastErrorMessage());
            } else {
                const int readMask = VNPOLL_READ | VNPOLL_HUP;
                const int writeMask = VNPOLL_WRITE | VNPOLL_HUP;
                int ready = -1;
                bool invalid = false;
                for (int i = 0; i < nh; i++)
                    if (hs[i].Ready & VNPOLL_INVALID)
                        invalid = true;
                if (invalid) {
                    VNLOG(VNLVL_ERROR, fn, "Handle invalido, hRecv1=[%d] hRecv2=[%d] hSocketSend1=[%d]\n",
                          hRecv1, hRecv2, hSocketSend1);
                } else if (idxRecv1 >= 0 && (hs[idxRecv1].Ready & readMask)) {
                    ready = hRecv1;
                } else if (idxRecv2 >= 0 && (hs[idxRecv2].Ready & readMask)) {
                    ready = hRecv2;
                } else if (idxSend >= 0 && (hs[idxSend].Ready & writeMask)) {
                    ready = hSocketSend1;
                } else {
                    VNLOG(VNLVL_ERROR, fn, "Não foi encontrado o handle selecionado\n");
                }
                if (ready >= 0) {
                    if (RetHandle)
                        *RetHandle = ready;
                    result = 1;
                }
            }
        }
    VNGUARD_END
    return result;
}

int TVarnoRotPlatform::WaitHandle(int hRecv1, int hRecv2, int hSocketSend1, int iSeg, int iMsSeg)
{
    static const char *fn = "TVarnoRotPlatform::WaitHandle";
    VNTRACE_IN(VNLVL_TRACE_IP, fn);
    int handle = -1;
    int rc = WaitHandleReady(hRecv1, hRecv2, hSocketSend1, iSeg, iMsSeg, &handle);
    int result = rc > 0 ? handle : rc;
    VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, result);
    return result;
}

// ---------------------------------------------------------------------------------------
// Name resolution

int TVarnoRotPlatform::IP_GetHostByname(const char *HostName, char *IP_Return)
{
    static const char *fn = "TVarnoRotPlatform::IP_GetHostByname";
    VNTRACE_IN(VNLVL_TRACE_IP, fn);
    int result = 0;
    if (!HostName || !*HostName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, HostName=[%p]\n", HostName);
        VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, 0);
        return 0;
    }
    VNGUARD_BEGIN(fn)
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        int rc = getaddrinfo(HostName, nullptr, &hints, &res);
        if (rc != 0 || !res) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao recuperar GetHostByName ERRO=[%s]\n",
                  rc == EAI_SYSTEM ? GetLastErrorMessage() : gai_strerror(rc));
        } else {
            const struct addrinfo *v4 = nullptr;
            for (const struct addrinfo *p = res; p; p = p->ai_next)
                if (p->ai_family == AF_INET) {
                    v4 = p;
                    break;
                }
            if (v4) {
                char text[INET_ADDRSTRLEN];
                const struct sockaddr_in *sin = (const struct sockaddr_in *)v4->ai_addr;
                if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
                    if (IP_Return)
                        std::memcpy(IP_Return, text, std::strlen(text) + 1);
                    VNLOG(VNLVL_INFO_DETAIL, fn, "Nome Resolvido, HostName=[%s], inet_ntoa=[%s]\n",
                          HostName, text);
                    result = 1;
                }
            } else {
                VNLOG(VNLVL_ERROR, fn,
                      "Nome resolvido é de tipo diferente de AF_INET, h_addrtype=[%d]\n",
                      res->ai_family);
            }
            freeaddrinfo(res);
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, result);
    return result;
}

// ---------------------------------------------------------------------------------------
// Threads, time

uint64_t TVarnoRotPlatform::GetThreadId()
{
    return (uint64_t)syscall(SYS_gettid);
}

uint64_t TVarnoRotPlatform::GetProcessId()
{
    return (uint64_t)getpid();
}

void TVarnoRotPlatform::Sleep(uint32_t Milliseconds)
{
    struct timespec req;
    req.tv_sec = Milliseconds / 1000u;
    req.tv_nsec = (long)(Milliseconds % 1000u) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

uint64_t TVarnoRotPlatform::GetTickCount()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// ---------------------------------------------------------------------------------------
// Machine facts

const char *TVarnoRotPlatform::myPC_HostName()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_hostName && g_hostName->FileData)
        return g_hostName->GetText();
    char buf[256];
    if (gethostname(buf, sizeof(buf)) != 0) {
        VNLOG(VNLVL_ERROR, "TVarnoRotPlatform::myPC_HostName",
              "Falha na GetComputerNameA, LenTmp=[%lu]\n", (unsigned long)sizeof(buf));
        return nullptr;
    }
    buf[sizeof(buf) - 1] = 0;
    return CacheSet(g_hostName, buf)->GetText();
}

const char *TVarnoRotPlatform::myPC_UserName()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_userName && g_userName->FileData)
        return g_userName->GetText();
    uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? (size_t)size : 16384);
    struct passwd pw, *found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    std::string name;
    if (rc == 0 && found && found->pw_name)
        name = found->pw_name;
    else
        name = std::to_string((unsigned long)uid);  // a user without a passwd entry
    if (name.size() > 254)
        name.resize(254);
    return CacheSet(g_userName, name.c_str())->GetText();
}

const char *TVarnoRotPlatform::myPC_WorkGroup()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_workGroup && g_workGroup->FileData && g_workGroup->LenFileData > 0)
        return g_workGroup->GetText();
    // The DNS domain: the part of the host name after its first dot, else the resolver's
    // "domain" line. No network query is made.
    std::string domain;
    char host[256];
    if (gethostname(host, sizeof(host)) == 0) {
        host[sizeof(host) - 1] = 0;
        const char *dot = std::strchr(host, '.');
        if (dot && dot[1])
            domain = dot + 1;
    }
    if (domain.empty()) {
        FILE *f = std::fopen("/etc/resolv.conf", "r");
        if (f) {
            char line[512];
            while (std::fgets(line, sizeof(line), f)) {
                if (std::strncmp(line, "domain", 6) == 0 && (line[6] == ' ' || line[6] == '\t')) {
                    domain = Trim(line + 7);
                    break;
                }
            }
            std::fclose(f);
        }
    }
    if (domain.empty())
        return "";  // outside a domain: asked again at the next call, the cache stays unset
    if (domain.size() > 254)
        domain.resize(254);
    return CacheSet(g_workGroup, domain.c_str())->GetText();
}

const char *TVarnoRotPlatform::myPC_Version_OS()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_versionOS && g_versionOS->FileData)
        return g_versionOS->GetText();
    CacheSet(g_versionOS, "Unknow");

    std::string name, version;
    FILE *f = std::fopen("/etc/os-release", "r");
    if (!f)
        f = std::fopen("/usr/lib/os-release", "r");
    if (f) {
        char line[512];
        while (std::fgets(line, sizeof(line), f)) {
            std::string l = Trim(line);
            std::string *dest = nullptr;
            size_t skip = 0;
            if (l.compare(0, 5, "NAME=") == 0) {
                dest = &name;
                skip = 5;
            } else if (l.compare(0, 11, "VERSION_ID=") == 0) {
                dest = &version;
                skip = 11;
            }
            if (!dest)
                continue;
            std::string v = l.substr(skip);
            if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
                v = v.substr(1, v.size() - 2);
            *dest = v.substr(0, 99);
        }
        std::fclose(f);
    }
    struct utsname u;
    std::string release, machine;
    if (uname(&u) == 0) {
        release = std::string(u.release).substr(0, 99);
        machine = std::string(u.machine).substr(0, 99);
    }
    if (name.empty() && version.empty() && release.empty())
        return g_versionOS->GetText();
    char text[512];
    std::snprintf(text, sizeof(text), "%s %s / %s.%s", name.c_str(), version.c_str(),
                  release.c_str(), machine.c_str());
    return CacheSet(g_versionOS, text)->GetText();
}

int TVarnoRotPlatform::myPC_GetDiskInfo(int SeqDisk, TVarnoDiskInfo *DiskInfo)
{
    static const char *fn = "TVarnoRotPlatform::myPC_GetDiskInfo";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    int result = 0;
    if (!DiskInfo) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DiskInfo=[%p]\n", (void *)DiskInfo);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    VNGUARD_BEGIN(fn)
        // Physical disks: the sorted block devices that are not loop, RAM, device-mapper,
        // software RAID or optical drives.
        std::vector<std::string> disks;
        DIR *d = opendir("/sys/block");
        if (d) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.empty() || n[0] == '.')
                    continue;
                if (n.compare(0, 4, "loop") == 0 || n.compare(0, 3, "ram") == 0 ||
                    n.compare(0, 4, "zram") == 0 || n.compare(0, 3, "dm-") == 0 ||
                    n.compare(0, 2, "md") == 0 || n.compare(0, 2, "sr") == 0)
                    continue;
                disks.push_back(n);
            }
            closedir(d);
        }
        std::sort(disks.begin(), disks.end());
        if (SeqDisk < 0 || (size_t)SeqDisk >= disks.size()) {
            VNLOG(VNLVL_ERROR, fn, "Falha no 'CreateFileA' do DiskFileName=[/sys/block #%d] GetLastError()=[%lu]\n",
                  SeqDisk, (unsigned long)ENOENT);
        } else {
            std::string base = "/sys/block/" + disks[(size_t)SeqDisk] + "/device/";
            CopyField(DiskInfo->Product, ReadSmallFile(base + "model"));
            CopyField(DiskInfo->Vendor, ReadSmallFile(base + "vendor"));
            std::string serial = ReadSmallFile(base + "serial");
            if (serial.empty())
                serial = ReadSmallFile("/sys/block/" + disks[(size_t)SeqDisk] + "/serial");
            CopyField(DiskInfo->SerialNumber, serial);
            result = 1;
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoRotPlatform::myPC_GetCPUInfo(int SeqDisk, TVarnoCPUInfo *CPUInfo)
{
    static const char *fn = "TVarnoRotPlatform::myPC_GetCPUInfo";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (!CPUInfo) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, CPUInfo=[%p]\n", (void *)CPUInfo);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    std::memset(CPUInfo->Name, 0, sizeof(CPUInfo->Name));
    std::memset(CPUInfo->Identifier, 0, sizeof(CPUInfo->Identifier));
    std::string name, ident;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int a = 0, b = 0, c = 0, dd = 0;
    if (__get_cpuid(0x80000000u, &a, &b, &c, &dd) && a >= 0x80000004u) {
        char brand[49];
        std::memset(brand, 0, sizeof(brand));
        for (unsigned int i = 0; i < 3; i++) {
            unsigned int r[4];
            __get_cpuid(0x80000002u + i, &r[0], &r[1], &r[2], &r[3]);
            std::memcpy(brand + 16 * i, r, 16);
        }
        name = Trim(brand);
    }
    char vendor[13];
    std::memset(vendor, 0, sizeof(vendor));
    if (__get_cpuid(0, &a, &b, &c, &dd)) {
        std::memcpy(vendor, &b, 4);
        std::memcpy(vendor + 4, &dd, 4);
        std::memcpy(vendor + 8, &c, 4);
    }
    if (__get_cpuid(1, &a, &b, &c, &dd)) {
        unsigned int stepping = a & 0xF;
        unsigned int model = (a >> 4) & 0xF;
        unsigned int family = (a >> 8) & 0xF;
        if (family == 0xF)
            family += (a >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF)
            model += ((a >> 16) & 0xF) << 4;
        const char *arch;
#if defined(__x86_64__)
        arch = std::strcmp(vendor, "GenuineIntel") == 0 ? "Intel64" : "AMD64";
#else
        arch = "x86";
#endif
        char text[100];
        std::snprintf(text, sizeof(text), "%s Family %u Model %u Stepping %u", arch, family,
                      model, stepping);
        ident = text;
    }
#endif
    if (name.empty()) {
        // Other processors: the kernel's description.
        FILE *f = std::fopen("/proc/cpuinfo", "r");
        if (f) {
            char line[512];
            while (std::fgets(line, sizeof(line), f)) {
                if (std::strncmp(line, "model name", 10) == 0 || std::strncmp(line, "Model", 5) == 0) {
                    const char *colon = std::strchr(line, ':');
                    if (colon) {
                        name = Trim(colon + 1);
                        break;
                    }
                }
            }
            std::fclose(f);
        }
    }
    CopyField(CPUInfo->Name, name);
    CopyField(CPUInfo->Identifier, ident);
    VNLOG(VNLVL_INFO_DETAIL, fn, "myPC_GetCPUInfo: CPU_Name=[%s] CPU_Identifier=[%s]\n",
          CPUInfo->Name, CPUInfo->Identifier);
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 1);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Running module and files

const char *TVarnoRotPlatform::myAPP_InstanceFileName(int IncludePath)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (!g_modulePath || !g_modulePath->FileData) {
        char buf[PATH_MAX + 1];
        ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
        if (n <= 0) {
            VNLOG(VNLVL_ERROR, "TVarnoRotPlatform::myAPP_InstanceFileName",
                  "Falha na GetModuleFileNameA, LenTmp=[%lu]\n", (unsigned long)PATH_MAX);
            return nullptr;
        }
        buf[n] = 0;
        CacheSet(g_modulePath, buf);
        const char *slash = std::strrchr(buf, '/');
        CacheSet(g_moduleName, slash ? slash + 1 : buf);
    }
    return IncludePath ? g_modulePath->GetText() : g_moduleName->GetText();
}

const char *TVarnoRotPlatform::GetAppVersion_FileName(const char *FileNameToGetVersion)
{
    static const char *fn = "TVarnoRotPlatform::GetAppVersion_FileName";
    std::snprintf(t_versionText, sizeof(t_versionText), "Unknow");
    if (!FileNameToGetVersion) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, FileNameToGetVersion=[%p]\n",
              FileNameToGetVersion);
        return t_versionText;
    }
    char resolved[PATH_MAX + 1];
    if (!realpath(FileNameToGetVersion, resolved))
        return t_versionText;
    // The running program carries the build's version.
    char self[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    if (n > 0) {
        self[n] = 0;
        if (std::strcmp(self, resolved) == 0) {
            std::snprintf(t_versionText, sizeof(t_versionText), "%d.%d.%d", VARNO_VERSION_MAJOR,
                          VARNO_VERSION_MINOR, VARNO_VERSION_PATCH);
            return t_versionText;
        }
    }
    // A shared library names its version: libname.so.A.B.C.
    const char *base = std::strrchr(resolved, '/');
    base = base ? base + 1 : resolved;
    const char *so = std::strstr(base, ".so.");
    if (so) {
        int parts[3] = {0, 0, 0};
        int count = 0;
        const char *p = so + 4;
        while (count < 3 && *p >= '0' && *p <= '9') {
            long v = 0;
            while (*p >= '0' && *p <= '9') {
                if (v < 100000)
                    v = v * 10 + (*p - '0');
                p++;
            }
            parts[count++] = (int)v;
            if (*p != '.')
                break;
            p++;
        }
        if (count > 0)
            std::snprintf(t_versionText, sizeof(t_versionText), "%d.%d.%d", parts[0], parts[1],
                          parts[2]);
    }
    return t_versionText;
}

namespace {

// What an ELF header tells: -1 not ELF, else sets kind and width.
int ReadElfKind(const char *fileName, int *isApp, int *isLib, int *width)
{
    int fd = open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char h[64];
    ssize_t n = pread(fd, h, sizeof(h), 0);
    int result = -1;
    if (n >= 8 && std::memcmp(h, "!<arch>\n", 8) == 0) {
        *isApp = 0;
        *isLib = 1;
        *width = 0;
        result = 1;
    } else if (n >= 52 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' &&
               (h[4] == 1 || h[4] == 2) && h[5] == 1 /* little-endian */) {
        bool is64 = h[4] == 2;
        uint16_t type = VNGetLE16(h + 16);
        bool hasInterp = false;
        if (type == 3 /* ET_DYN */ && (!is64 || n >= 64)) {
            uint64_t phoff = is64 ? VNGetLE64(h + 32) : VNGetLE32(h + 28);
            uint16_t phentsize = VNGetLE16(h + (is64 ? 54 : 42));
            uint16_t phnum = VNGetLE16(h + (is64 ? 56 : 44));
            for (uint16_t i = 0; i < phnum && i < 256 && phentsize >= 4; i++) {
                uint8_t ptype[4];
                if (pread(fd, ptype, 4, (off_t)(phoff + (uint64_t)i * phentsize)) != 4)
                    break;
                if (VNGetLE32(ptype) == 3 /* PT_INTERP */) {
                    hasInterp = true;
                    break;
                }
            }
        }
        bool app = type == 2 /* ET_EXEC */ || (type == 3 && hasInterp);
        *isApp = app ? 1 : 0;
        *isLib = app ? 0 : 1;
        *width = app ? (is64 ? 64 : 32) : 0;
        result = 1;
    }
    close(fd);
    return result;
}

uint64_t ToFileTime(const struct timespec &ts)
{
    // 100-ns units since 1601-01-01.
    return ((uint64_t)ts.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)ts.tv_nsec / 100u;
}

}  // namespace

int TVarnoRotPlatform::UpdateInfoFile(const char *FileName, TVarnoFileInfo *RetFileInfo)
{
    static const char *fn = "TVarnoRotPlatform::UpdateInfoFile";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (!FileName || !RetFileInfo) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, FileName=[%p] RetFileInfo=[%p]\n", FileName,
              (void *)RetFileInfo);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    struct stat st;
    if (stat(FileName, &st) != 0) {
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    RetFileInfo->FileName.Clear();
    RetFileInfo->FileName.AddString(FileName);
    const char *part = std::strrchr(FileName, '/');
    RetFileInfo->FileNamePart.Clear();
    RetFileInfo->FileNamePart.AddString(part ? part + 1 : FileName);
    RetFileInfo->CreationTime.SetFileTime(ToFileTime(st.st_ctim));
    RetFileInfo->LastAccessTime.SetFileTime(ToFileTime(st.st_atim));
    RetFileInfo->LastWriteTime.SetFileTime(ToFileTime(st.st_mtim));
    RetFileInfo->Attributes = (uint32_t)st.st_mode;

    // Executables and libraries: their kind, width and version (when known).
    int isApp = 0, isLib = 0, width = 0;
    if (S_ISREG(st.st_mode) && ReadElfKind(FileName, &isApp, &isLib, &width) > 0) {
        RetFileInfo->IsApplication = isApp;
        RetFileInfo->IsLibrary = isLib;
        RetFileInfo->BinaryWidth = width;
        RetFileInfo->IsDebugBuild = 0;
        const char *version = GetAppVersion_FileName(FileName);
        if (std::strcmp(version, "Unknow") != 0) {
            RetFileInfo->FileVersion.Clear();
            RetFileInfo->FileVersion.AddString(version);
            RetFileInfo->ProductVersion.Clear();
            RetFileInfo->ProductVersion.AddString(version);
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 1);
    return 1;
}

// ---------------------------------------------------------------------------------------
// System log

int TVarnoRotPlatform::SysLogWrite(const char *Message)
{
    if (!Message)
        return 0;
    syslog(LOG_DAEMON | LOG_INFO, "%s", Message);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Descriptors

uint64_t TVarnoRotPlatform::SystemDescriptorCeiling()
{
    uint64_t value = 0;
    int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32];
        ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
        if (n > 0) {
            buf[n] = 0;
            value = std::strtoull(buf, nullptr, 10);
        }
        ::close(fd);
    }
    return value > 0 ? value : 1048576u;
}

int TVarnoRotPlatform::RaiseDescriptorLimit(uint64_t *Soft, uint64_t *Hard)
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        if (Soft)
            *Soft = 0;
        if (Hard)
            *Hard = 0;
        return 0;
    }
    if (rl.rlim_cur != rl.rlim_max) {
        struct rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (want.rlim_cur == RLIM_INFINITY || want.rlim_cur > SystemDescriptorCeiling())
            want.rlim_cur = (rlim_t)SystemDescriptorCeiling();
        if (want.rlim_cur > rl.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &want) == 0)
            rl = want;
    }
    auto asU64 = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : (uint64_t)v; };
    if (Soft)
        *Soft = asU64(rl.rlim_cur);
    if (Hard)
        *Hard = asU64(rl.rlim_max);
    return rl.rlim_cur == rl.rlim_max || rl.rlim_cur >= (rlim_t)SystemDescriptorCeiling();
}

uint64_t TVarnoRotPlatform::DescriptorLimit()
{
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : (uint64_t)rl.rlim_cur;
}

uint32_t TVarnoRotPlatform::CountOpenDescriptors()
{
    DIR *d = ::opendir("/proc/self/fd");
    if (!d)
        return 0;
    uint32_t n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            n++;
    ::closedir(d);
    return n > 0 ? n - 1 : 0;  // the folder's own descriptor is not the caller's
}
