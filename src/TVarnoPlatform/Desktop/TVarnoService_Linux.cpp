#include "TVarnoService_Linux.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <spawn.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

#include "TVarnoDebug.h"

extern char **environ;

std::atomic<int> VNServiceStopSignal{0};

namespace {

void OnStopSignal(int)
{
    VNServiceStopSignal.store(1);
}

const char *SwitchName(const char *arg)
{
    while (*arg == '/' || *arg == '-')
        arg++;
    return arg;
}

const char kSystemctl[] = "/bin/systemctl";

// Whether the unit folder is the one the running systemd reads (not a folder the tests
// chose) and systemctl is there to speak to it.
bool SystemdManagesUnits()
{
    return !std::getenv("VARNO_SYSTEMD_DIR") && access("/run/systemd/system", F_OK) == 0 &&
           access(kSystemctl, X_OK) == 0;
}

// Runs systemctl with Args (a fixed argument list, no shell) and waits for it; its exit
// code, -1 when it could not be run or did not exit.
int RunSystemctl(std::vector<std::string> Args)
{
    Args.insert(Args.begin(), "systemctl");
    std::vector<char *> argv;
    for (std::string &a : Args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, kSystemctl, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs "systemctl daemon-reload" when the unit lies in the system's own folder and systemd
// is there.
void SystemdReload()
{
    if (SystemdManagesUnits())
        (void)RunSystemctl({"daemon-reload"});  // systemd reads the folder at its next reload anyway
}

// Removes the links to the unit that enabling it made (<target>.wants/ and
// <target>.requires/ of the unit folder), which systemctl disable leaves where systemd does
// not run; how many were removed, -1 (with errno) when one could not be.
int RemoveUnitLinks(const TVarnoService *s)
{
    char folder[512];
    TVarnoServiceApplication::UnitFolder(folder, sizeof(folder));
    DIR *d = opendir(folder);
    if (!d)
        return 0;
    std::string unit = std::string(s->Name) + ".service";
    int removed = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        auto endsWith = [&](const char *tail) {
            size_t n = std::strlen(tail);
            return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
        };
        if (!endsWith(".wants") && !endsWith(".requires"))
            continue;
        std::string link = std::string(folder) + "/" + name + "/" + unit;
        struct stat st;
        if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (unlink(link.c_str()) != 0) {
            int err = errno;
            closedir(d);
            errno = err;
            return -1;
        }
        removed++;
    }
    closedir(d);
    return removed;
}

void UnitPath(const TVarnoService *s, char *out, size_t size)
{
    char folder[512];
    TVarnoServiceApplication::UnitFolder(folder, sizeof(folder));
    std::snprintf(out, size, "%s/%s.service", folder, s->Name);
}

// The unit's comment line that names the program copy install made; uninstall removes the
// file it names.
const char kCopyMark[] = "# Program installed by install, removed by uninstall: ";

// The copy named in the unit at UnitFile ("" when there is none or no unit).
std::string InstalledCopyOf(const char *UnitFile)
{
    std::string copy;
    FILE *f = std::fopen(UnitFile, "re");
    if (!f)
        return copy;
    char line[1200];
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, kCopyMark, sizeof(kCopyMark) - 1) != 0)
            continue;
        copy = line + sizeof(kCopyMark) - 1;
        while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r'))
            copy.pop_back();
        break;
    }
    std::fclose(f);
    return copy;
}

// Writes Len bytes to Fd; 0 or the errno of the failure.
int WriteAll(int Fd, const char *Data, size_t Len)
{
    size_t done = 0;
    while (done < Len) {
        ssize_t w = write(Fd, Data + done, Len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : EIO;
        done += (size_t)w;
    }
    return 0;
}

// Copies the file From to To (mode 0755) through a temporary file and a rename, so a
// service that runs the old copy meanwhile keeps it whole. 0 or the errno of the failure.
int CopyProgram(const char *From, const char *To)
{
    int in = open(From, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    std::string tmp = std::string(To) + ".tmp";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        if ((err = WriteAll(out, buf, (size_t)n)) != 0)
            break;
    }
    // the umask of whoever runs install must not take the unit's right to run it
    if (err == 0 && fchmod(out, 0755) != 0)
        err = errno;
    if (err == 0 && fsync(out) != 0)
        err = errno;
    close(in);
    close(out);
    if (err == 0 && rename(tmp.c_str(), To) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp.c_str());
    return err;
}

// True when the two paths name the same file.
bool SameFile(const char *A, const char *B)
{
    struct stat a, b;
    return stat(A, &a) == 0 && stat(B, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the unit's sandbox hides: ProtectHome=yes the home folders, PrivateTmp=yes the
// system's /tmp and /var/tmp (the service gets empty ones of its own). 1 with the reason in
// Why when Path lies in one of them.
int HiddenFromUnit(const char *Path, char *Why, size_t Size)
{
    static const struct {
        const char *Folder;
        const char *Setting;
    } kHidden[] = {
        {"/home", "ProtectHome=yes"}, {"/root", "ProtectHome=yes"}, {"/run/user", "ProtectHome=yes"},
        {"/tmp", "PrivateTmp=yes"},   {"/var/tmp", "PrivateTmp=yes"},
    };
    for (const auto &h : kHidden) {
        size_t n = std::strlen(h.Folder);
        if (std::strncmp(Path, h.Folder, n) == 0 && (Path[n] == '/' || Path[n] == 0)) {
            std::snprintf(Why, Size, "the unit cannot run a program under %s (its %s hides that folder from the service)",
                          h.Folder, h.Setting);
            return 1;
        }
    }
    return 0;
}

// Standard error as the journal's stream: each line written gets its priority in front
// ("<3>", "<4>", "<6>"). A line is held until its line feed comes, so that it is judged
// whole; a line that fills the held room is written as it stands so far (its priority in
// front) and the rest follows without one. The state has static storage and no destructor:
// stdio writes what is left at the very end of the program, after the static objects went.
struct JournalTagger {
    char Program[64];
    const char *const *Warnings;  // the program's warnings that do not say "warning:"
    char Held[16384];  // the line begun and not yet ended
    size_t HeldLen;
    int Priority;      // of the last line judged
    bool MidLine;      // a part of the held line was written already
};
JournalTagger gTagger;
FILE *gTaggedStderr = nullptr;

void WriteStderr(const std::string &Text)
{
    size_t done = 0;
    while (done < Text.size()) {
        ssize_t w = write(STDERR_FILENO, Text.data() + done, Text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;  // as a plain stderr: what cannot be written is lost, the program goes on
        done += (size_t)w;
    }
}

// Len held bytes from From to Out, with the priority in front unless they go on with a line
// begun already; Whole: a line feed ends them (it goes too).
void EmitHeld(JournalTagger *t, size_t From, size_t Len, bool Whole, std::string *Out)
{
    if (!t->MidLine) {
        t->Priority = TVarnoServiceApplication::StderrLinePriority(t->Program, t->Held + From, Len, t->Priority,
                                                                        t->Warnings);
        *Out += '<';
        *Out += (char)('0' + t->Priority);
        *Out += '>';
    }
    Out->append(t->Held + From, Whole ? Len + 1 : Len);
    t->MidLine = !Whole;
}

ssize_t JournalTaggerWrite(void *Cookie, const char *Data, size_t Size)
{
    auto *t = static_cast<JournalTagger *>(Cookie);
    std::string out;
    for (size_t at = 0; at < Size;) {
        size_t n = Size - at < sizeof(t->Held) - t->HeldLen ? Size - at : sizeof(t->Held) - t->HeldLen;
        std::memcpy(t->Held + t->HeldLen, Data + at, n);
        t->HeldLen += n;
        at += n;
        size_t from = 0;
        while (const void *nl = std::memchr(t->Held + from, '\n', t->HeldLen - from)) {
            size_t len = (size_t)(static_cast<const char *>(nl) - (t->Held + from));
            EmitHeld(t, from, len, true, &out);
            from += len + 1;
        }
        std::memmove(t->Held, t->Held + from, t->HeldLen - from);
        t->HeldLen -= from;
        if (t->HeldLen == sizeof(t->Held)) {
            EmitHeld(t, 0, t->HeldLen, false, &out);
            t->HeldLen = 0;
        }
    }
    WriteStderr(out);
    return (ssize_t)Size;
}

int JournalTaggerClose(void *Cookie)
{
    auto *t = static_cast<JournalTagger *>(Cookie);
    std::string out;
    if (t->HeldLen)
        EmitHeld(t, 0, t->HeldLen, false, &out);
    t->HeldLen = 0;
    WriteStderr(out);
    return 0;
}

// The file of the running program, for install to copy: /proc/self/exe, which stays the
// running program's own even when its path was replaced or removed since. Where /proc is
// not mounted (a chroot that builds an image), the path the program was started by
// (AT_EXECFN, as execve got it), its links resolved, and a line that says so. "" with a line
// on standard error that names what is missing when neither leads to it.
std::string OwnProgramFile(const TVarnoService *s)
{
    const char kSelf[] = "/proc/self/exe";
    int selfErr = access(kSelf, R_OK) == 0 ? 0 : errno;
    if (selfErr == 0)
        return kSelf;
    const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    char real[PATH_MAX];
    struct stat st;
    if (started && *started && realpath(started, real) && stat(real, &st) == 0 && S_ISREG(st.st_mode)) {
        std::printf("%s: install: %s cannot be read (%s: /proc is not mounted): the program is taken from the "
                    "path it was started by, %s\n",
                    s->Name, kSelf, std::strerror(selfErr), real);
        return real;
    }
    std::fprintf(stderr,
                 "%s: install: the program's own file cannot be found: %s cannot be read (%s: /proc is not "
                 "mounted; mount it with \"mount -t proc proc /proc\"), and the path it was started by (\"%s\") "
                 "does not lead to a file; run install with the program's full path, or with /proc mounted\n",
                 s->Name, kSelf, std::strerror(selfErr), started ? started : "");
    return "";
}

// Install's answer to a program folder that the unit's sandbox hides.
VNError RefuseFolder(const TVarnoService *s, const char *Why)
{
    std::fprintf(stderr,
                 "%s: install: %s; set VARNO_PROGRAM_DIR to a folder outside it, or leave it unset for "
                 "/usr/local/sbin, and run install again\n",
                 s->Name, Why);
    return VNE_INVALID_PARAM;
}

}  // namespace

void TVarnoService::ProcessRequests(int WaitForMessage)
{
    for (int waited = 0;; waited += 10) {
        if (VNServiceStopSignal.load()) {
            Controller(VNSERVICE_CONTROL_STOP);
            return;
        }
        if (!WaitForMessage || waited >= 100)
            return;
        usleep(10000);
    }
}

void TVarnoService::Controller(uint32_t Code)
{
    if (Code == VNSERVICE_CONTROL_STOP || Code == VNSERVICE_CONTROL_SHUTDOWN)
        Terminated.store(1);
}

int TVarnoServiceApplication::Initialize()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0)
        return 0;
    // A mask inherited from the parent (a shell, a supervisor) could hold the stop signals
    // back for ever: they are let through here, on the main thread before any other exists,
    // so every thread made later inherits the open mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (pthread_sigmask(SIG_UNBLOCK, &stop, nullptr) != 0)
        return 0;
    // A vanished peer must never end the process.
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

void TVarnoServiceApplication::UnitFolder(char *Out, size_t Size)
{
    const char *dir = std::getenv("VARNO_SYSTEMD_DIR");
    std::snprintf(Out, Size, "%s", (dir && *dir) ? dir : "/etc/systemd/system");
}

void TVarnoServiceApplication::ProgramFolder(char *Out, size_t Size)
{
    const char *dir = std::getenv("VARNO_PROGRAM_DIR");
    std::snprintf(Out, Size, "%s", (dir && *dir) ? dir : "/usr/local/sbin");
}

int TVarnoServiceApplication::UnitCannotRun(const char *Path, char *Why, size_t Size)
{
    if (HiddenFromUnit(Path, Why, Size))
        return 1;
    // The service's user is made by systemd (DynamicUser=yes): it is neither the owner nor
    // in the group of the program or its folders, so "others" must be able to reach them.
    std::string p = Path;
    for (size_t at = 0; at != std::string::npos;) {
        at = p.find('/', at + 1);
        bool last = at == std::string::npos;
        std::string part = last ? p : p.substr(0, at);
        struct stat st;
        if (stat(part.c_str(), &st) != 0) {
            std::snprintf(Why, Size, "%s cannot be read: %s", part.c_str(), std::strerror(errno));
            return 1;
        }
        if (!last && !(st.st_mode & S_IXOTH)) {
            std::snprintf(Why, Size,
                          "the folder %s is closed to other users (mode %03o), so the service's own user cannot "
                          "reach the program",
                          part.c_str(), (unsigned)(st.st_mode & 0777));
            return 1;
        }
        if (last && (!S_ISREG(st.st_mode) || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))) {
            std::snprintf(Why, Size, "%s is not a program other users may read and run (mode %03o)", part.c_str(),
                          (unsigned)(st.st_mode & 0777));
            return 1;
        }
    }
    return 0;
}

int TVarnoServiceApplication::BuildUnitText(const TVarnoService *s, const char *ExecPath,
                                            char *Out, size_t Size, const char *InstalledCopy)
{
    // The service runs as a dedicated user that systemd makes for it; its folders move under
    // its state folder. It tells systemd when its servers listen (Type=notify), so a start
    // that fails is reported as failed. pcscd is socket-activated: the service wants its
    // socket, and pcscd starts when the first client connects. The sandbox keeps what a
    // network daemon that talks to pcscd and to USB tokens needs: its state folder, TCP,
    // the pcscd socket (AF_UNIX), netlink for USB hot-plug, and USB device nodes.
    // A session holds about three descriptors (client socket, pcscd socket, its private
    // copy of pcsc-lite): 65536 holds the default session cap many times over.
    char mark[1200] = "";
    if (InstalledCopy && *InstalledCopy)
        std::snprintf(mark, sizeof(mark), "%s%s\n", kCopyMark, InstalledCopy);
    int n = std::snprintf(Out, Size,
                          "%s"
                          "[Unit]\n"
                          "Description=%s: lends this machine's smart-card readers to client programs over TCP\n"
                          "Wants=%s.socket\n"
                          "After=%s.socket network.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=notify\n"
                          "NotifyAccess=main\n"
                          "ExecStart=%s\n"
                          "DynamicUser=yes\n"
                          "User=%s\n"
                          "StateDirectory=%s\n"
                          "StateDirectoryMode=0700\n"
                          "Environment=VARNO_ROOT=/var/lib/%s\n"
                          "KillSignal=SIGTERM\n"
                          "TimeoutStopSec=30\n"
                          "LimitNOFILE=65536\n"
                          "Restart=on-failure\n"
                          "RestartPreventExitStatus=1 2\n"
                          "UMask=0077\n"
                          "NoNewPrivileges=yes\n"
                          "CapabilityBoundingSet=\n"
                          "AmbientCapabilities=\n"
                          "ProtectSystem=strict\n"
                          "ProtectHome=yes\n"
                          "PrivateTmp=yes\n"
                          "PrivateIPC=yes\n"
                          "PrivateMounts=yes\n"
                          "DevicePolicy=closed\n"
                          "DeviceAllow=char-usb_device rw\n"
                          "ProtectKernelTunables=yes\n"
                          "ProtectKernelModules=yes\n"
                          "ProtectKernelLogs=yes\n"
                          "ProtectControlGroups=yes\n"
                          "ProtectClock=yes\n"
                          "ProtectHostname=yes\n"
                          "ProtectProc=invisible\n"
                          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
                          "RestrictNamespaces=yes\n"
                          "RestrictRealtime=yes\n"
                          "RestrictSUIDSGID=yes\n"
                          "RemoveIPC=yes\n"
                          "LockPersonality=yes\n"
                          "MemoryDenyWriteExecute=yes\n"
                          "SystemCallArchitectures=native\n"
                          "SystemCallFilter=@system-service\n"
                          "SystemCallFilter=~@privileged @resources\n"
                          "SystemCallErrorNumber=EPERM\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n",
                          mark, s->DisplayName, s->Dependencies, s->Dependencies, ExecPath,
                          s->ServiceStartName, s->Name, s->Name);
    return n > 0 && (size_t)n < Size;
}

VNError TVarnoServiceApplication::InstallUnit(const TVarnoService *s, const char *ExecPath)
{
    static const char *fn = "TVarnoServiceApplication::InstallUnit";
    if (!s || !ExecPath || !*ExecPath || !s->Name || !*s->Name) {
        std::fprintf(stderr, "install: no program path or service name\n");
        return VNE_INVALID_PARAM;
    }
    const char *needsRoot = geteuid() != 0 ? " (install needs root: run it with sudo)" : "";

    // Where the program goes: the program folder, its links resolved (the unit's sandbox
    // judges the real path).
    char folderSet[512], folder[PATH_MAX], why[600];
    ProgramFolder(folderSet, sizeof(folderSet));
    if (HiddenFromUnit(folderSet, why, sizeof(why)))
        return RefuseFolder(s, why);
    if (mkdir(folderSet, 0755) == 0)
        chmod(folderSet, 0755);
    if (!realpath(folderSet, folder)) {
        int err = errno;
        std::fprintf(stderr, "%s: install: the program folder %s cannot be used: %s%s\n", s->Name, folderSet,
                     std::strerror(err), (err == EACCES || err == EPERM || err == EROFS) ? needsRoot : "");
        return VNE_SYSTEM_FAIL;
    }
    std::string target = std::string(folder) + "/" + s->Name;
    // A path with white space, a line break or a systemd specifier ('%') would change what
    // the unit runs.
    for (const char *p = target.c_str(); *p; p++)
        if (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t' || *p == '%') {
            std::fprintf(stderr,
                         "%s: install: the program's path \"%s\" holds a space, tab, line break or '%%', "
                         "which the unit's ExecStart= line cannot carry; set VARNO_PROGRAM_DIR to a folder "
                         "without them, or leave it unset for /usr/local/sbin, and run install again\n",
                         s->Name, target.c_str());
            return VNE_INVALID_PARAM;
        }
    // Refused before anything is written: a unit that could never start is no install.
    if (HiddenFromUnit(folder, why, sizeof(why)))
        return RefuseFolder(s, why);

    char path[700], tmp[720];
    UnitPath(s, path, sizeof(path));
    // Install copies the program unless it runs from its installed place already; a copy that
    // an earlier install made stays install's own.
    bool copied = false;
    std::string copy = InstalledCopyOf(path);
    if (!SameFile(ExecPath, target.c_str())) {
        int err = CopyProgram(ExecPath, target.c_str());
        if (err != 0) {
            VNLOG(VNLVL_ERROR, fn, "Erro ao copiar o programa, FileName=[%s] errno=[%d]\n", target.c_str(), err);
            std::fprintf(stderr, "%s: install: cannot copy the program to %s: %s%s\n", s->Name, target.c_str(),
                         std::strerror(err), (err == EACCES || err == EPERM || err == EROFS) ? needsRoot : "");
            return VNE_SYSTEM_FAIL;
        }
        copied = true;
        copy = target;
    } else if (copy != target) {
        copy.clear();
    }
    auto dropCopy = [&]() {
        if (copied)
            unlink(target.c_str());
    };
    if (UnitCannotRun(target.c_str(), why, sizeof(why))) {
        std::fprintf(stderr,
                     "%s: install: %s; set VARNO_PROGRAM_DIR to a folder that other users may read, or leave it "
                     "unset for /usr/local/sbin, and run install again\n",
                     s->Name, why);
        dropCopy();
        return VNE_INVALID_PARAM;
    }

    char text[4096];
    if (!BuildUnitText(s, target.c_str(), text, sizeof(text), copy.c_str())) {
        std::fprintf(stderr, "%s: install: the program's path \"%s\" is too long for the unit\n", s->Name,
                     target.c_str());
        dropCopy();
        return VNE_INVALID_PARAM;
    }
    char units[512];
    UnitFolder(units, sizeof(units));
    mkdir(units, 0755);
    std::snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        VNLOG(VNLVL_ERROR, fn, "Erro ao criar o arquivo, FileName=[%s] errno=[%d]\n", tmp, err);
        std::fprintf(stderr, "%s: install: cannot write the unit %s: %s%s\n", s->Name, path, std::strerror(err),
                     (err == EACCES || err == EPERM || err == EROFS) ? needsRoot : "");
        dropCopy();
        return VNE_SYSTEM_FAIL;
    }
    int err = WriteAll(fd, text, std::strlen(text));
    if (err == 0 && fchmod(fd, 0644) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp);
        VNLOG(VNLVL_ERROR, fn, "Erro ao gravar o arquivo, FileName=[%s]\n", path);
        std::fprintf(stderr, "%s: install: cannot write the unit %s: %s\n", s->Name, path, std::strerror(err));
        dropCopy();
        return VNE_SYSTEM_FAIL;
    }
    SystemdReload();
    if (copied)
        std::printf("%s: program copied to %s\n", s->Name, target.c_str());
    std::printf("%s: unit written to %s (it runs %s)\n", s->Name, path, target.c_str());
    return VNE_OK;
}

VNError TVarnoServiceApplication::UninstallUnit(const TVarnoService *s)
{
    if (!s || !s->Name || !*s->Name)
        return VNE_INVALID_PARAM;
    char path[700];
    UnitPath(s, path, sizeof(path));
    std::string copy = InstalledCopyOf(path);
    // only a file of the program's own name: the line is a comment anybody could edit
    size_t slash = copy.rfind('/');
    if (slash == std::string::npos || copy.compare(slash + 1, std::string::npos, s->Name) != 0)
        copy.clear();
    struct stat unitStat;
    if (lstat(path, &unitStat) == 0 && SystemdManagesUnits()) {
        // A unit that runs or is enabled is stopped and disabled first: removed as it is, it
        // would leave the service running from a deleted file and a link that enables it
        // again at the next install.
        std::string unit = std::string(s->Name) + ".service";
        int rc = RunSystemctl({"disable", "--now", "--quiet", unit});
        if (rc != 0) {
            std::fprintf(stderr,
                         "%s: uninstall: the unit could not be stopped and disabled (systemctl exited %d); "
                         "nothing was removed: run \"systemctl disable --now %s\" and uninstall again\n",
                         s->Name, rc, unit.c_str());
            return VNE_SYSTEM_FAIL;
        }
        std::printf("%s: unit %s stopped and disabled\n", s->Name, unit.c_str());
    }
    if (RemoveUnitLinks(s) < 0) {
        int err = errno;
        std::fprintf(stderr, "%s: uninstall: a link that enables the unit cannot be removed: %s; nothing else was "
                     "removed\n", s->Name, std::strerror(err));
        return VNE_SYSTEM_FAIL;
    }
    if (unlink(path) != 0) {
        int err = errno;
        if (err == ENOENT) {
            std::fprintf(stderr, "%s: uninstall: there is no unit %s (not installed, or already removed)\n",
                         s->Name, path);
            return VNE_EMPTY;
        }
        std::fprintf(stderr, "%s: uninstall: cannot remove the unit %s: %s%s\n", s->Name, path,
                     std::strerror(err),
                     (err == EACCES || err == EPERM || err == EROFS) && geteuid() != 0
                         ? " (uninstall needs root: run it with sudo)"
                         : "");
        return VNE_SYSTEM_FAIL;
    }
    SystemdReload();
    std::printf("%s: unit %s removed\n", s->Name, path);
    if (!copy.empty()) {
        if (unlink(copy.c_str()) == 0) {
            std::printf("%s: program %s removed\n", s->Name, copy.c_str());
        } else if (errno != ENOENT) {
            int err = errno;
            std::fprintf(stderr, "%s: uninstall: cannot remove the program %s: %s\n", s->Name, copy.c_str(),
                         std::strerror(err));
            return VNE_SYSTEM_FAIL;
        }
    }
    // The administrator's own drop-ins are theirs: said, and left where they are.
    std::string dropIns = std::string(path) + ".d";
    struct stat dropStat;
    if (lstat(dropIns.c_str(), &dropStat) == 0 && S_ISDIR(dropStat.st_mode))
        std::printf("%s: the folder %s (drop-ins of the unit, not made by install) is left in place; remove it "
                    "yourself if they are no longer wanted\n",
                    s->Name, dropIns.c_str());
    return VNE_OK;
}

int TVarnoServiceApplication::ParseSwitch(int argc, char **argv)
{
    if (argc < 2 || !argv[1])
        return VNSWITCH_RUN;
    const char *sw = SwitchName(argv[1]);
    if (strcasecmp(sw, "install") == 0)
        return VNSWITCH_INSTALL;
    if (strcasecmp(sw, "uninstall") == 0)
        return VNSWITCH_UNINSTALL;
    if (strcasecmp(sw, "help") == 0 || strcasecmp(sw, "h") == 0 || strcmp(sw, "?") == 0)
        return VNSWITCH_HELP;
    if (strcasecmp(sw, "version") == 0 || strcasecmp(sw, "v") == 0)
        return VNSWITCH_VERSION;
    return VNSWITCH_UNKNOWN;
}

void TVarnoServiceApplication::NotifyReady(const char *Status)
{
    sd_notifyf(0, "READY=1\nSTATUS=%s", Status ? Status : "");
}

void TVarnoServiceApplication::NotifyStatus(const char *Status)
{
    sd_notifyf(0, "STATUS=%s", Status ? Status : "");
}

void TVarnoServiceApplication::NotifyStopping()
{
    sd_notify(0, "STOPPING=1");
}

int TVarnoServiceApplication::IsJournalStream(int Fd)
{
    const char *env = std::getenv("JOURNAL_STREAM");
    if (!env || !*env)
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long dev = std::strtoull(env, &end, 10);
    if (errno != 0 || end == env || *end != ':')
        return 0;
    const char *ino = end + 1;
    unsigned long long inode = std::strtoull(ino, &end, 10);
    if (errno != 0 || end == ino || *end != 0)
        return 0;
    struct stat st;
    if (fstat(Fd, &st) != 0)
        return 0;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == inode ? 1 : 0;
}

int TVarnoServiceApplication::StderrLinePriority(const char *Program, const char *Line, size_t Len, int Previous,
                                                 const char *const *Warnings)
{
    static const struct {
        const char *Begins;
        const char *Priority;
    } kKinds[] = {
        {"cannot start:", SD_ERR},
        {"warning:", SD_WARNING},
    };
    size_t name = Program ? std::strlen(Program) : 0;
    if (!Line || Len < name + 2 || std::strncmp(Line, Program, name) != 0 || Line[name] != ':' ||
        Line[name + 1] != ' ')
        return Previous;
    const char *rest = Line + name + 2;
    size_t restLen = Len - name - 2;
    for (const auto &k : kKinds) {
        size_t n = std::strlen(k.Begins);
        if (restLen >= n && std::strncmp(rest, k.Begins, n) == 0)
            return k.Priority[1] - '0';
    }
    std::string rest0(rest, restLen);
    for (const char *const *w = Warnings; w && *w; w++)
        if (rest0.find(*w) != std::string::npos)
            return SD_WARNING[1] - '0';
    return SD_INFO[1] - '0';
}

int TVarnoServiceApplication::TagStderrForJournal(const char *Program, const char *const *Warnings)
{
    if (gTaggedStderr)
        return stderr == gTaggedStderr ? 1 : 0;
    if (!Program || !IsJournalStream(STDERR_FILENO))
        return 0;
    std::snprintf(gTagger.Program, sizeof(gTagger.Program), "%s", Program);
    gTagger.Warnings = Warnings;
    gTagger.HeldLen = 0;
    gTagger.Priority = SD_INFO[1] - '0';
    gTagger.MidLine = false;
    cookie_io_functions_t io{};
    io.write = JournalTaggerWrite;
    io.close = JournalTaggerClose;
    FILE *tagged = fopencookie(&gTagger, "w", io);
    if (!tagged)
        return 0;
    std::setvbuf(tagged, nullptr, _IOLBF, 0);
    std::fflush(stderr);
    gTaggedStderr = tagged;
    stderr = tagged;  // glibc's stderr is a variable; the old stream stays open on descriptor 2
    return 1;
}

int TVarnoServiceApplication::Run(TVarnoService *Service, int argc, char **argv)
{
    if (!Service)
        return 2;
    int sw = ParseSwitch(argc, argv);
    if (sw == VNSWITCH_INSTALL) {
        std::string self = OwnProgramFile(Service);
        return !self.empty() && InstallUnit(Service, self.c_str()) == VNE_OK ? 0 : 1;
    }
    if (sw == VNSWITCH_UNINSTALL)
        return UninstallUnit(Service) == VNE_OK ? 0 : 1;
    Service->ServiceExecute();
    return 0;
}
