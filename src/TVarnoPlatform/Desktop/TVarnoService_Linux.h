#pragma once
// The service framework on Linux: the program runs as a foreground daemon (systemd starts it
// with Type=notify and hears from it once its servers listen, and again when it stops);
// SIGTERM and SIGINT are the stop request. The install switch copies the program to where
// the unit's sandbox lets it run (/usr/local/sbin) and writes the systemd unit; uninstall
// stops and disables the unit, then removes both; each says on standard error why it could
// not.
#include <atomic>
#include <cstdint>

#include "TVarnoDefs.h"

// Control codes handed to TVarnoService::Controller.
enum : uint32_t {
    VNSERVICE_CONTROL_STOP = 1,
    VNSERVICE_CONTROL_INTERROGATE = 4,
    VNSERVICE_CONTROL_SHUTDOWN = 5,
};

// What the program's first argument asks for (TVarnoServiceApplication::ParseSwitch).
enum {
    VNSWITCH_RUN = 0,    // no argument: run the service
    VNSWITCH_INSTALL,    // "install" (also "/install", "-install", "--install", any case)
    VNSWITCH_UNINSTALL,  // "uninstall", likewise
    VNSWITCH_HELP,       // "--help", "-h", "help", "-?"
    VNSWITCH_VERSION,    // "--version", "-v", "version"
    VNSWITCH_UNKNOWN,    // anything else
};

// One service module: its stored properties and its execute handler.
class TVarnoService {
public:
    const char *Name = "";
    const char *DisplayName = "";
    int AllowPause = 0;
    // The system service this one needs running first (the PC/SC daemon).
    const char *Dependencies = "";
    // The account the installed service runs under: a dedicated user of its own.
    const char *ServiceStartName = "";
    std::atomic<int> Terminated{0};

    virtual ~TVarnoService() = default;
    // Runs the service until Terminated is set.
    virtual void ServiceExecute() = 0;
    // Takes the pending control requests (a stop signal that arrived) without waiting; with
    // WaitForMessage, waits up to 100 ms for one.
    void ProcessRequests(int WaitForMessage);
    // Handles one control code: stop and shutdown set Terminated.
    void Controller(uint32_t Code);
};

// The application around the service modules: switches, signal handling and the run.
class TVarnoServiceApplication {
public:
    // Installs the stop-signal handlers (SIGTERM, SIGINT) and ignores SIGPIPE; 1 on success.
    int Initialize();
    // Runs the module: with an install or uninstall switch as the first argument writes or
    // removes the unit and returns (a failure says why on standard error); otherwise runs
    // ServiceExecute on the calling thread until it returns. Result: the process exit code
    // (0 success, 1 failure).
    int Run(TVarnoService *Service, int argc, char **argv);
    // The meaning of the first argument (VNSWITCH_*).
    static int ParseSwitch(int argc, char **argv);

    // Tell systemd (when it started the program with a notify socket; nothing otherwise):
    // the service is ready, with a one-line status; a new status; the service stops.
    static void NotifyReady(const char *Status);
    static void NotifyStatus(const char *Status);
    static void NotifyStopping();

    // Standard error and the journal. systemd connects a service's standard error to the
    // journal and names that stream in JOURNAL_STREAM ("<device>:<inode>", decimal); the
    // journal then reads a "<N>" at the start of a line as its priority (sd-daemon.h's
    // SD_ERR "<3>", SD_WARNING "<4>", SD_INFO "<6>").
    // 1 when descriptor Fd is the stream JOURNAL_STREAM names.
    static int IsJournalStream(int Fd);
    // The priority of one line (Line, Len bytes, without its line feed) of a program that
    // begins its lines with "<Program>: ": "<Program>: cannot start: ..." an error (3),
    // "<Program>: warning: ..." a warning (4), as is a line that holds one of the texts of
    // Warnings (a list ended by nullptr: the program's warnings that do not say "warning:"),
    // any other such line information (6); a line that does not begin with "<Program>: "
    // goes on with the message above it and keeps Previous, that line's priority.
    static int StderrLinePriority(const char *Program, const char *Line, size_t Len, int Previous,
                                  const char *const *Warnings = nullptr);
    // From now on, when standard error is the journal's stream, every line written to
    // stderr carries its priority (StderrLinePriority, with Warnings, which must outlive the
    // program); on a terminal, a pipe or a file the lines stay as they are. 1 when stderr
    // now marks its lines. Called once, at the start of the program, before other threads
    // write.
    static int TagStderrForJournal(const char *Program, const char *const *Warnings = nullptr);

    // The unit file's folder: VARNO_SYSTEMD_DIR when set (tests), else /etc/systemd/system.
    static void UnitFolder(char *Out, size_t Size);
    // The folder install puts the program in: VARNO_PROGRAM_DIR when set (tests), else
    // /usr/local/sbin.
    static void ProgramFolder(char *Out, size_t Size);
    // Why the unit cannot run the program at Path: a folder its sandbox hides (home folders,
    // /tmp), or a folder or file its dynamic user may not read. Writes the reason into Why
    // and returns 1; returns 0 when the unit can run it.
    static int UnitCannotRun(const char *Path, char *Why, size_t Size);
    // Puts the program at ExecPath into the program folder as "<Name>" (a copy, unless it is
    // that file already) and writes "<Name>.service" (atomic: temporary file, then rename)
    // that runs the copy. Refuses, with a line that says why and what to do, a program folder
    // the unit cannot run from. VNError 0, 2 for bad arguments or an unreachable folder, 4
    // when a file cannot be written.
    [[nodiscard]] static VNError InstallUnit(const TVarnoService *Service, const char *ExecPath);
    // Removes the unit file and the program copy that install put in the program folder.
    // Under a running systemd the unit is first stopped and disabled (systemctl disable
    // --now); when that fails nothing is removed and a line says what to run. Links that
    // enable the unit (<target>.wants/, <target>.requires/ of the unit folder) go with it;
    // its drop-in folder (<Name>.service.d/, the administrator's) stays, and a line names it.
    // 0, or 32 when there is no unit, 4 when it cannot be stopped or removed.
    [[nodiscard]] static VNError UninstallUnit(const TVarnoService *Service);
    // The unit text for the module; InstalledCopy (may be null) is the program file that
    // install put in place and uninstall removes.
    static int BuildUnitText(const TVarnoService *Service, const char *ExecPath, char *Out,
                             size_t Size, const char *InstalledCopy = nullptr);
};

// Set by the stop-signal handler; read by ProcessRequests.
extern std::atomic<int> VNServiceStopSignal;
