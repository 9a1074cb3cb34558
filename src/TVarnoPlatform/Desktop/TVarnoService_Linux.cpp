#include "TVarnoService_Linux.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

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

// Runs "systemctl daemon-reload" when the unit lies in the system's own folder and systemd
// is there; a fixed argument list, no shell.
void SystemdReload()
{
    if (std::getenv("VARNO_SYSTEMD_DIR") || access("/run/systemd/system", F_OK) != 0)
        return;
    const char *path = "/bin/systemctl";
    if (access(path, X_OK) != 0)
        return;
    char arg0[] = "systemctl";
    char arg1[] = "daemon-reload";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void UnitPath(const TVarnoService *s, char *out, size_t size)
{
    char folder[512];
    TVarnoServiceApplication::UnitFolder(folder, sizeof(folder));
    std::snprintf(out, size, "%s/%s.service", folder, s->Name);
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

int TVarnoServiceApplication::BuildUnitText(const TVarnoService *s, const char *ExecPath,
                                            char *Out, size_t Size)
{
    // The service runs as a dedicated user that systemd makes for it; its folders move under
    // its state folder. It tells systemd when its servers listen (Type=notify), so a start
    // that fails is reported as failed. pcscd is socket-activated: the service wants its
    // socket, and pcscd starts when the first client connects. The sandbox keeps what a
    // network daemon that talks to pcscd and to USB tokens needs: its state folder, TCP,
    // the pcscd socket (AF_UNIX), netlink for USB hot-plug, and USB device nodes.
    int n = std::snprintf(Out, Size,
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
                          s->DisplayName, s->Dependencies, s->Dependencies, ExecPath,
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
    // A path with white space, a line break or a systemd specifier ('%') would change what
    // the unit runs.
    for (const char *p = ExecPath; *p; p++)
        if (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t' || *p == '%') {
            std::fprintf(stderr,
                         "%s: install: the program's path \"%s\" holds a space, tab, line break or '%%', "
                         "which the unit's ExecStart= line cannot carry; move the program to a path "
                         "without them and run install again\n",
                         s->Name, ExecPath);
            return VNE_INVALID_PARAM;
        }
    char text[4096];
    if (!BuildUnitText(s, ExecPath, text, sizeof(text))) {
        std::fprintf(stderr, "%s: install: the program's path \"%s\" is too long for the unit\n", s->Name,
                     ExecPath);
        return VNE_INVALID_PARAM;
    }
    char folder[512], path[700], tmp[720];
    UnitFolder(folder, sizeof(folder));
    mkdir(folder, 0755);
    UnitPath(s, path, sizeof(path));
    std::snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        VNLOG(VNLVL_ERROR, fn, "Erro ao criar o arquivo, FileName=[%s] errno=[%d]\n", tmp, err);
        std::fprintf(stderr, "%s: install: cannot write the unit %s: %s%s\n", s->Name, path, std::strerror(err),
                     (err == EACCES || err == EPERM || err == EROFS) && geteuid() != 0
                         ? " (install needs root: run it with sudo)"
                         : "");
        return VNE_SYSTEM_FAIL;
    }
    size_t len = std::strlen(text), done = 0;
    int err = 0;
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += (size_t)w;
    }
    if (done == len && fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp);
        VNLOG(VNLVL_ERROR, fn, "Erro ao gravar o arquivo, FileName=[%s]\n", path);
        std::fprintf(stderr, "%s: install: cannot write the unit %s: %s\n", s->Name, path, std::strerror(err));
        return VNE_SYSTEM_FAIL;
    }
    SystemdReload();
    std::printf("%s: unit written to %s\n", s->Name, path);
    return VNE_OK;
}

VNError TVarnoServiceApplication::UninstallUnit(const TVarnoService *s)
{
    if (!s || !s->Name || !*s->Name)
        return VNE_INVALID_PARAM;
    char path[700];
    UnitPath(s, path, sizeof(path));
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

int TVarnoServiceApplication::Run(TVarnoService *Service, int argc, char **argv)
{
    if (!Service)
        return 2;
    int sw = ParseSwitch(argc, argv);
    if (sw == VNSWITCH_INSTALL) {
        char exe[1024];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0) {
            std::fprintf(stderr, "%s: install: the program's own path cannot be read: %s\n", Service->Name,
                         std::strerror(errno));
            return 1;
        }
        exe[n] = 0;
        return InstallUnit(Service, exe) == VNE_OK ? 0 : 1;
    }
    if (sw == VNSWITCH_UNINSTALL)
        return UninstallUnit(Service) == VNE_OK ? 0 : 1;
    Service->ServiceExecute();
    return 0;
}
