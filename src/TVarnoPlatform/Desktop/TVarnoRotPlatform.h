#pragma once
// Operating-system routines of the routines object VNRP (TVarnoRotPadroes derives from this
// class): folders and files, error texts, the socket wait, name resolution, thread and
// process ids, sleeping, the tick counter, machine facts, the running module, file
// information and the application's folders. The declarations hold no system type; each
// system has its own implementation file (TVarnoRotPlatform_Linux.cpp).
//
// The clock, the sleep and the handle wait are static: code without the routines object
// (the platform layer itself, the socket layer, the logger's outputs) calls them as
// TVarnoRotPlatform::GetTickCount() and so on; they are the only ones in the library.
//
// Folders: every folder comes from AppGetPath. Without VARNO_ROOT they follow the Linux
// conventions (installation /opt/Varno/<product>, work folder /var/lib/Varno/<product>,
// configuration /etc/Varno/<product>, temporary $TMPDIR or /tmp); with VARNO_ROOT=R every
// one of them moves under R (R/opt/Varno/<product>, R/var/lib/Varno/<product>, R/tmp ...).
// A folder is created (with every missing level) when it is asked for.
#include <cstdint>
#include <string>
#include <vector>
#include "TVarnoDefs.h"

class TVarnoMemory;
class TVarnoFileInfo;

// Path types of AppGetPath.
enum : int {
    VNPATH_WORK = 0,        // work folder
    VNPATH_INSTALL = 1,     // installation folder (AppPathInstalled when the configuration sets it)
    VNPATH_LOG = 2,         // work folder + "/Log"
    VNPATH_DATAFILE = 3,    // work folder + "/DataFile"
    VNPATH_DUMP = 4,        // work folder (dump files of the HTTP and web-service clients)
    VNPATH_CONFSTORE = 5,   // work folder (.conf store without a base path)
    VNPATH_UPDATE = 6,      // work folder + "/Atualizador"
    VNPATH_TEMP = 7,        // the system's temporary folder
    VNPATH_ETC = 8,         // configuration folder, /etc/Varno/<product> (Linux only)
};

// One handle of a PollHandles wait.
#define VNPOLL_READ    1  // Want / Ready: data to read (an ended stream counts: the read tells)
#define VNPOLL_WRITE   2  // Want / Ready: room to write
#define VNPOLL_HUP     4  // Ready: the peer closed its side, or the handle is in error
#define VNPOLL_INVALID 8  // Ready: not an open handle
#define VNPOLL_PEER_SHUT 16  // Ready: the peer shut down its sending side only (with VNPOLL_HUP); it may
                             // still read, and a peer that closed looks the same until sent to
#define VNPOLL_MAX_HANDLES 8
struct TVarnoPollHandle {
    int Handle;  // descriptor; a negative one is left out of the wait
    int Want;    // VNPOLL_READ and/or VNPOLL_WRITE
    int Ready;   // VNPOLL_* bits, set by the wait
};

// First disk facts; each text zero-filled, at most 99 characters.
struct TVarnoDiskInfo {
    char Product[100];
    char Vendor[100];
    char SerialNumber[100];
};

// Processor facts; each text zero-filled, at most 99 characters.
struct TVarnoCPUInfo {
    char Name[100];
    char Identifier[100];
};

// The name part that marks ReplaceFile's temporary files: ".<name>" VNTEMP_MARK "XXXXXX"
// (six letters or digits) next to the file <name>; no other program makes such a name.
#define VNTEMP_MARK ".varno-tmp-"

// What WalkFolder found on its way down a folder's path.
enum : int {
    VNWALK_OK = 0,
    VNWALK_FOREIGN_LINK = 1,  // a link that another user could change (Bad, in the folder Holder)
    VNWALK_OPEN_FOLDER = 2,   // (strict walk) a folder another user owns or can write (Bad)
    VNWALK_CHANGED = 3,       // a level changed between its look and its open (Bad)
    VNWALK_FAILED = 4,        // a level is not a folder, a loop of links, or a system error (Bad, Err)
};
struct TVarnoFolderWalk {
    int Fd = -1;                        // the deepest folder reached (the caller closes it)
    std::string Reached;                // its path, links resolved
    uint32_t ReachedUid = 0, ReachedMode = 0;
    std::string ReachedOwner;           // its owner's name
    std::vector<std::string> Missing;   // the levels below it that are not there, in order
    bool MissingFromLink = false;       // a missing level is part of where a link leads
    int Refused = VNWALK_OK;
    std::string Bad, Holder;            // what stopped the walk, and the folder that holds it
    std::string Owner, HolderOwner;     // their owners' names
    uint32_t Mode = 0, HolderMode = 0;  // their rights
    int Err = 0;
};

class TVarnoRotPlatform {
public:
    TVarnoRotPlatform();
    ~TVarnoRotPlatform();

    // Folders and files ------------------------------------------------------------------
    // Creates one folder; 1 on success (0 also when it already exists; errno tells). A
    // failure other than EEXIST is noted for SayNotWritten.
    int DirectoryCreate(const char *Path);
    // Removes one regular file (never a link or what it leads to), by name in its folder as
    // WalkFolder reaches it; 1 on success.
    int DeleteFile(const char *FileName);
    // Writes Len bytes as the whole file (ReplaceFile), readable and writable by the owner
    // only; 1 on success.
    int SaveFileOwnerOnly(const char *FileName, const void *Data, uint32_t Len);

    // Every file this process writes goes through these. A write lands on FileName, or on
    // what its symbolic links lead to, only where a regular file is, or where none is yet: a
    // missing file is created, but through a link only in a folder that this process's user
    // owns. The folder written in is walked to from "/" (WalkFolder: no link that another user
    // could change is followed, on the way or at the file's name) and held open: the file is
    // opened, made, renamed and removed on that descriptor alone, so that no folder swapped in
    // meanwhile can move a write. That folder must belong to this process's user or root and
    // be written by no other user; in a sticky one every user shares (such as /tmp) only a
    // file of this user or root is written. Any other target (a device, a FIFO, a socket, a
    // folder, a loop of links, a missing file in another user's folder, a file in a folder
    // another user owns or can write) is left alone: the call fails with the reason in errno
    // (ENODEV, EISDIR, ELOOP, EACCES) and the file is named once on standard error (while the
    // start may still be refused, only noted: LeftAloneWhy gives it to the refusal).
    // Opens FileName for writing: Append 1 writes at its end, 0 empties it first; a missing
    // file is created with the rights Mode. The descriptor, or -1 with errno.
    static int OpenForWriting(const char *FileName, int Append, unsigned Mode);
    // Replaces FileName's whole contents with Len bytes: written to a new file in the
    // target's folder and renamed over the target, so that a reader sees the old text or the
    // new one, never a mix. The target keeps its rights (KeepMode 0: it gets Mode); a new file
    // gets Mode. 0, or the errno.
    static int ReplaceFile(const char *FileName, const void *Data, size_t Len, unsigned Mode, int KeepMode = 1);
    // Called (when set) once a write's folder is open and checked, before anything is made
    // in it, with the folder's path: a test's moment to swap the folder's name.
    static void (*FolderCheckedHook)(const char *Folder);
    // Why a write to FileName was left alone (the text of its line, without the program's
    // name): 1 with it in Why, 0 when no write to it was left alone.
    static int LeftAloneWhy(const char *FileName, char *Why, uint32_t Size);
    // Says once per file on standard error that FileName (What names it for the reader, such
    // as "the language file") could not be written, with the cause Err, or why it was left
    // alone; a file whose folder is not there is said with the folder and what kept it from
    // being made (DirectoryCreate's errno); a file already said is not said again.
    static void SayNotWritten(const char *FileName, int Err, const char *What);
    // 1 when FileName is a symbolic link (or a chain of them) to a name where nothing is.
    static int LeadsNowhere(const char *FileName);
    // Removes what writes of ReplaceFile to FileName left when their process ended before
    // the rename (".<name>.varno-tmp-XXXXXX" next to FileName, and next to the file its links
    // lead to): only such a name, a regular file of this process's user on which no process
    // holds a lock (flock or fcntl: a write under way holds one) and that has no other name
    // (a hard link elsewhere: never a writer's own file), in a folder that no other
    // user can write, reached without a link that another user could change (a strict
    // WalkFolder). Nothing else is ever removed. The number removed.
    static int RemoveAbandonedTemps(const char *FileName);
    // Walks the folder Path down from "/", one level at a time, each opened relative to the
    // one above it without following a link in its place: a name changed meanwhile stops the
    // walk, it is never followed. A symbolic link is followed only when the folder that holds
    // it belongs to this process's user or root and no other user can write it, or it is
    // sticky and the link belongs to this user or root (as fs.protected_symlinks has it, but
    // whatever that setting says): any other link stops the walk (VNWALK_FOREIGN_LINK).
    // Strict: every folder on the way, and Path itself, must also belong to this user or root
    // and be written by no other user (a sticky folder is passed only through a folder or
    // link of this user or root). A relative Path is taken from the working folder.
    // 1 when the walk reached Path or the deepest level of it that is there (Walk.Missing
    // names the levels below); 0 when it was stopped (Walk.Refused and the rest say why).
    // Walk.Fd holds the deepest folder reached either way, or -1.
    static int WalkFolder(const char *Path, int Strict, TVarnoFolderWalk &Walk);
    // Makes the folder Name in the folder DirFd for this process's user alone (0700) and
    // opens it without following a link put there meanwhile: its descriptor in *NewFd. 0, or
    // the errno (EEXIST also when what stands there is not the folder just made).
    static int MakeOwnFolderAt(int DirFd, const char *Name, int *NewFd);
    // Closes a descriptor of WalkFolder or MakeOwnFolderAt (a negative one is skipped).
    static void CloseFolder(int Fd);
    // Opens FileName for reading without waiting on it (a FIFO or a device is never opened
    // for good): only a regular file, links followed where no other user could change them
    // (reached as a write's file is). The descriptor, or -1 with errno (ENODEV for something
    // other than a regular file, EISDIR for a folder, EACCES for a link another user could
    // change: nothing behind it is read, and LeftAloneWhy tells it).
    static int OpenForReading(const char *FileName);
    // What FileName holds now, links followed: 0 nothing (or it cannot be told), 1 a regular
    // file, 2 something else, which Kind (when given) names ("a FIFO", "a folder", ...).
    static int FileKind(const char *FileName, const char **Kind = nullptr);
    // Whether Folder (or, while it is missing, the deepest level of it that is there) and
    // every folder above it, links followed, are writable by this process's user alone:
    // each one owned by that user or by root, and written by no one else; a sticky folder
    // above Top (such as /tmp) is fine, as its other users cannot touch what is below. 1 when
    // so; else 0 with the first folder that fails in Bad, its owner's name in Owner and its
    // rights in Mode (the checks read only: nothing is made).
    static int FolderIsOwn(const char *Folder, const char *Top, char *Bad, uint32_t BadSize, char *Owner,
                           uint32_t OwnerSize, uint32_t *Mode);
    // Makes the one folder Path (its parent must be there) for this process's user alone
    // (0700), and checks with lstat that what stands there afterwards is that folder; 0, or
    // the errno (EEXIST also when something else took the name between the two calls).
    // A relative path (here and in FolderIsOwn) is taken from the working folder.
    static int MakeOwnFolder(const char *Path);
    // The name of this process's user ("uid N" when it has none).
    static void ProcessUserName(char *Name, uint32_t Size);
    // The file's identity and last change (device, inode, size, modification and change
    // times, links followed) in Stamp; 0 when there is no file. Two equal stamps: unchanged.
    static int FileStamp(const char *FileName, uint64_t Stamp[5]);
    // Whether FileName (links followed) was written since it was made: 0 when its contents
    // are as its making left them (its last change is its birth: a file made whole by a
    // rename, as ReplaceFile makes it, and never written in place since), 1 when it was
    // written since (an editor that empties a file in place), -1 when that cannot be told
    // (no file, or a file system that keeps no birth time).
    static int FileWrittenSinceMade(const char *FileName);
    // 1 when Path names an existing folder, else 0.
    static int IsDirectory(const char *Path);
    // The folder of the path type, created with every missing level; sub-folder optional.
    // VNError 0, 2 for a null RetPath, 4 when the temporary folder is unknown.
    [[nodiscard]] VNError AppGetPath(int PathType, TVarnoMemory *RetPath, const char *SubFolder = nullptr);
    // While 0, AppGetPath only names the folder and makes none (a start that may still be
    // refused writes nothing).
    int FoldersMadeOnAsk = 1;
    // The root every folder moves under: the value of VARNO_ROOT, "" when it is not set.
    // Read at each call, so a test can point it at a fresh folder.
    const char *GetRootPath();
    // RetPath := the root followed by an absolute conventional path (such as
    // "/etc/systemd/system"); VNError 0, or 2 for a null argument. Nothing is created.
    [[nodiscard]] VNError AppGetSystemPath(const char *ConventionalPath, TVarnoMemory *RetPath);
    // Set by the configuration store once it exists: the text of its key AppPathInstalled
    // (null or empty: the built-in installation folder).
    static const char *(*InstalledPathSource)();

    // Error texts ------------------------------------------------------------------------
    // "0x%08X: %s" with the code and the system's text ("0x%08X" when it has none); one
    // process-wide text, overwritten by the next call. Codes are errno values.
    const char *GetErrorMessage(uint32_t ErrorCode);
    // GetErrorMessage of the calling thread's errno.
    const char *GetLastErrorMessage();

    // Socket wait ------------------------------------------------------------------------
    // Waits until hRecv1 or hRecv2 is readable or hSocketSend1 writable (negative: none).
    // Limit iSeg seconds + iMsSeg milliseconds; both negative: no limit; one negative counts
    // as 0. Result: the first ready handle in the order hRecv1, hRecv2, hSocketSend1; 0 when
    // the limit ran out; -1 on failure (or no handle at all). A peer that closed or a socket
    // in error counts as readable (the read then reports it).
    int WaitHandle(int hRecv1, int hRecv2, int hSocketSend1, int iSeg, int iMsSeg);
    // The same wait with the outcome told apart from the handle number (a handle may be 0 on
    // Linux): 1 ready (*RetHandle = the ready handle), 0 time-out, -1 failure.
    int WaitHandleReady(int hRecv1, int hRecv2, int hSocketSend1, int iSeg, int iMsSeg,
                        int *RetHandle);

    // Name resolution --------------------------------------------------------------------
    // Resolves HostName to IPv4 dotted text into IP_Return (at least 16 bytes, may be null);
    // 1 on success, 0 on failure.
    int IP_GetHostByname(const char *HostName, char *IP_Return);

    // Threads, time ----------------------------------------------------------------------
    uint64_t GetThreadId();
    uint64_t GetProcessId();
    // Suspends the calling thread for at least the given milliseconds.
    static void Sleep(uint32_t Milliseconds);
    // Milliseconds since the system started (monotonic, 64-bit, never wraps): the clock every
    // time limit and stopwatch is measured with.
    static uint64_t GetTickCount();
    // Waits until at least one handle is ready as wanted, or TimeoutMs ran out (negative: no
    // limit); a wait interrupted by a signal goes on with the time left. Result: the number
    // of entries with Ready bits, 0 when the time ran out, -1 on failure (errno tells).
    // At most VNPOLL_MAX_HANDLES entries.
    static int PollHandles(TVarnoPollHandle *Handles, int Count, int TimeoutMs);
    // PollHandles for one handle: its Ready bits, 0 when the time ran out, -1 on failure.
    static int PollHandle(int Handle, int Want, int TimeoutMs);

    // Descriptors -------------------------------------------------------------------------
    // Raises the process's soft descriptor limit to its hard limit (where the hard limit has
    // no bound, to the most the system lets a process hold). 1 when the soft limit is the
    // hard one afterwards; *Soft and *Hard (may be null) get the limits in force.
    static int RaiseDescriptorLimit(uint64_t *Soft, uint64_t *Hard);
    // The soft descriptor limit in force now (another program may have changed it since
    // the start); UINT64_MAX for no limit, 0 when it cannot be read.
    static uint64_t DescriptorLimit();
    // Descriptors the process holds now (0 when they cannot be counted).
    static uint32_t CountOpenDescriptors();
    // The most descriptors the system lets any process hold (fs.nr_open; 1048576 when it
    // cannot be read).
    static uint64_t SystemDescriptorCeiling();

    // Machine facts (cached for the process; null when the system call fails) ------------
    const char *myPC_HostName();
    const char *myPC_UserName();
    // The machine's DNS domain; empty outside a domain (asked again at each call then).
    const char *myPC_WorkGroup();
    // "<name> <version> / <kernel release>.<machine>", "Unknow" when nothing is known.
    const char *myPC_Version_OS();
    // Disk SeqDisk of the sorted block devices (0 = first); empty texts where sysfs has none.
    int myPC_GetDiskInfo(int SeqDisk, TVarnoDiskInfo *DiskInfo);
    // Processor brand text and "... Family %d Model %d Stepping %d"; SeqDisk is not used.
    int myPC_GetCPUInfo(int SeqDisk, TVarnoCPUInfo *CPUInfo);

    // Running module and files -----------------------------------------------------------
    // Full path of the running program (IncludePath not 0) or its name after the last "/".
    const char *myAPP_InstanceFileName(int IncludePath);
    // "%d.%d.%d" version of a file: the build's version for the running program, the
    // version in a shared library's file name (libx.so.1.9.9), else "Unknow". Shared text,
    // replaced by the next call.
    const char *GetAppVersion_FileName(const char *FileNameToGetVersion);
    // Names, times, attributes (st_mode) and, for ELF files, the kind and width; 1 on success.
    int UpdateInfoFile(const char *FileName, TVarnoFileInfo *RetFileInfo);

    // System log -------------------------------------------------------------------------
    // Writes the message to syslog (as an argument of "%s", never as the format); 1, or 0
    // for a null message.
    int SysLogWrite(const char *Message);

private:
    TVarnoRotPlatform(const TVarnoRotPlatform &) = delete;
    TVarnoRotPlatform &operator=(const TVarnoRotPlatform &) = delete;
};
