#include "TVarnoService_Linux.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // its state folder. Reload and pause are not offered.
    int n = std::snprintf(Out, Size,
                          "[Unit]\n"
                          "Description=%s\n"
                          "Requires=%s.service\n"
                          "After=%s.service %s.socket network.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=%s\n"
                          "DynamicUser=yes\n"
                          "SupplementaryGroups=dialout\n"
                          "User=%s\n"
                          "StateDirectory=%s\n"
                          "Environment=VARNO_ROOT=/var/lib/%s\n"
                          "KillSignal=SIGTERM\n"
                          "Restart=on-failure\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n",
                          s->DisplayName, s->Dependencies, s->Dependencies, s->Dependencies,
                          ExecPath, s->ServiceStartName, s->Name, s->Name);
    return n > 0 && (size_t)n < Size;
}

VNError TVarnoServiceApplication::InstallUnit(const TVarnoService *s, const char *ExecPath)
{
    static const char *fn = "TVarnoServiceApplication::InstallUnit";
    if (!s || !ExecPath || !*ExecPath || !s->Name || !*s->Name)
        return VNE_INVALID_PARAM;
    // A path with white space, a line break or a systemd specifier ('%') would change what
    // the unit runs.
    for (const char *p = ExecPath; *p; p++)
        if (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t' || *p == '%')
            return VNE_INVALID_PARAM;
    char text[4096];
    if (!BuildUnitText(s, ExecPath, text, sizeof(text)))
        return VNE_INVALID_PARAM;
    char folder[512], path[700], tmp[720];
    UnitFolder(folder, sizeof(folder));
    mkdir(folder, 0755);
    UnitPath(s, path, sizeof(path));
    std::snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Erro ao criar o arquivo, FileName=[%s] errno=[%d]\n", tmp, errno);
        return VNE_SYSTEM_FAIL;
    }
    size_t len = std::strlen(text), done = 0;
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    int ok = done == len && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        VNLOG(VNLVL_ERROR, fn, "Erro ao gravar o arquivo, FileName=[%s]\n", path);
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
    if (unlink(path) != 0)
        return errno == ENOENT ? VNE_EMPTY : VNE_SYSTEM_FAIL;
    SystemdReload();
    std::printf("%s: unit %s removed\n", s->Name, path);
    return VNE_OK;
}

int TVarnoServiceApplication::Run(TVarnoService *Service, int argc, char **argv)
{
    if (!Service)
        return 2;
    if (argc > 1 && argv[1]) {
        const char *sw = SwitchName(argv[1]);
        if (strcasecmp(sw, "install") == 0) {
            char exe[1024];
            ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
            if (n <= 0)
                return 1;
            exe[n] = 0;
            return InstallUnit(Service, exe) == VNE_OK ? 0 : 1;
        }
        if (strcasecmp(sw, "uninstall") == 0)
            return UninstallUnit(Service) == VNE_OK ? 0 : 1;
    }
    Service->ServiceExecute();
    return 0;
}
