// QuonelCCID: lends this machine's smart-card readers to client programs over TCP.
// Without switches the program is the service: it runs in the foreground until SIGTERM or
// SIGINT. "install" / "uninstall" write or remove its systemd unit.
//
// The service speaks to whoever runs it on standard error (under systemd: the journal):
// one line for each server that listens, one naming the back-ends of CCID_PCSC, a warning
// when pcsc-lite cannot reach pcscd, one line when it stops. A start that cannot go on
// says why (which setting, its value, what is wrong) and exits 1; the diagnostic log
// (LOG_Enabled_Service) is off by default and is no place for that.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

#include "QuonelCCIDStartChecks.h"
#include "TVarnoAppConfig.h"
#include "TVarnoBuildInfo.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoConexHTTP.h"
#include "TVarnoConexHTTPPlatform_Linux.h"
#include "TVarnoConexIP.h"
#include "TVarnoDebug.h"
#include "TVarnoFont.h"
#include "TVarnoLanguage.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoRegistry.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoRotPlatform.h"
#include "TVarnoServiceWebInfo.h"
#include "TVarnoService_Linux.h"

namespace {

void Usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: %s [install | uninstall | --help | --version]\n"
                 "\n"
                 "Lends this machine's smart-card readers (through pcscd) to client programs over TCP,\n"
                 "by default on 127.0.0.1 port 9001.\n"
                 "\n"
                 "  (no argument)  run the service in the foreground until SIGTERM or SIGINT\n"
                 "  install        copy the program to /usr/local/sbin and write the systemd unit\n"
                 "                 %s.service that runs it (as root)\n"
                 "  uninstall      remove that unit and that copy (as root); drop-ins of your own in\n"
                 "                 /etc/systemd/system/%s.service.d/ are left in place\n"
                 "  -h, --help     show this text\n"
                 "  -v, --version  show the version\n"
                 "\n"
                 "Settings (port, back-ends, log) live in the values.reg files of the store below\n"
                 "$VARNO_ROOT/var/lib/Varno/Registry; see README.md. The port has no authentication\n"
                 "and no encryption: keep it on the local host or a trusted network.\n"
                 "\n"
                 "Folders, without VARNO_ROOT (so the service needs root): /var/lib/Varno (the settings\n"
                 "store in Registry/, the work folder and the log in Quonel/), /etc/Varno/Quonel (the\n"
                 "language file), /opt/Varno/Quonel (the installation folder), temporary files in $TMPDIR\n"
                 "or /tmp. The installed unit sets VARNO_ROOT=/var/lib/%s.\n"
                 "\n"
                 "Environment:\n"
                 "  VARNO_ROOT           moves every one of those folders under it (temporary files to\n"
                 "                       $VARNO_ROOT/tmp), e.g. VARNO_ROOT=/srv/qccid\n"
                 "  VARNO_CUSTOMIZE_KEY  the key of the customisation files, 32 hex digits (without it a\n"
                 "                       built-in key that protects nothing)\n"
                 "  VARNO_SYSTEMD_DIR    install and uninstall: the unit's folder instead of\n"
                 "                       /etc/systemd/system (systemctl is then not run)\n"
                 "  VARNO_PROGRAM_DIR    install: the folder the program is copied to instead of\n"
                 "                       /usr/local/sbin\n",
                 kProgram, kProgram, kProgram, kProgram);
}

// How to give pcscd room for the sessions of a server whose cap is Cap, as a drop-in for
// Debian's pcscd.service: clients (--max-thread) above the cap, as many card handles on one
// reader (--max-card-handle-per-reader), and the descriptors they take (LimitNOFILE: one
// per client, beside those of pcscd itself and its readers; a pcscd that runs out of them
// spins and answers no one). The packaged ExecStart= carries $PCSCD_ARGS (the options an
// administrator sets in /etc/default/pcscd, read through its EnvironmentFile=): the new one
// keeps them, before the limits, so that the limits hold. The restart that brings it in
// force ends what pcscd holds, the cards of every session included.
std::string PcscdAdvice(uint32_t Cap)
{
    uint64_t clients = (uint64_t)Cap + 200;
    char buf[1024];
    std::snprintf(buf, sizeof(buf),
                  "raise pcscd's limits above CCID_MaxSessions (%u) with a drop-in for pcscd.service "
                  "(/etc/systemd/system/pcscd.service.d/quonelccid.conf, then systemctl daemon-reload and "
                  "systemctl restart pcscd) of the lines \"[Service]\", \"LimitNOFILE=%" PRIu64
                  "\", \"ExecStart=\" and \"ExecStart=/usr/sbin/pcscd --foreground --auto-exit $PCSCD_ARGS "
                  "--max-thread=%" PRIu64 " --max-card-handle-per-reader=%" PRIu64
                  "\"; restarting pcscd fails every session that holds a card (its calls answer error 4, the "
                  "PC/SC service stopped): restart it when no client holds a card (a maintenance window), or "
                  "before this service starts",
                  (unsigned)Cap, clients + 1024, clients, clients);
    return buf;
}

// Connections the servers closed at once, said on standard error: each kind at most every
// 10 s while the service runs, and whatever was not said yet when it stops.
class ClosedAtOnceLines {
public:
    void Say(TVarnoCCIDServer &Server, bool AtStop)
    {
        uint64_t refused = 0, noDescriptor = 0;
        uint32_t cap = 0;
        Server.CountClosedAtOnce(&refused, &noDescriptor, &cap);
        uint64_t now = VNRP.GetTickCount();
        if (Due(refused, RefusedShown, LastRefusedMs, now, AtStop)) {
            std::fprintf(stderr,
                         "%s: CCID_MaxSessions (%u) sessions are open: %" PRIu64
                         " new connection%s closed at once\n",
                         kProgram, (unsigned)cap, refused - RefusedShown,
                         refused - RefusedShown == 1 ? " was" : "s were");
            RefusedShown = refused;
            LastRefusedMs = now;
        }
        // Likewise when the process ran out of descriptors before the cap was reached; the
        // limit is the one in force now (it may have been changed since the start).
        if (Due(noDescriptor, NoDescriptorShown, LastNoDescriptorMs, now, AtStop)) {
            uint64_t limit = TVarnoRotPlatform::DescriptorLimit();
            std::fprintf(stderr,
                         "%s: no descriptor is left (limit %" PRIu64 " open files): %" PRIu64
                         " new connection%s closed at once\n",
                         kProgram, limit, noDescriptor - NoDescriptorShown,
                         noDescriptor - NoDescriptorShown == 1 ? " was" : "s were");
            NoDescriptorShown = noDescriptor;
            LastNoDescriptorMs = now;
        }
        std::fflush(stderr);
    }

private:
    static bool Due(uint64_t Count, uint64_t Shown, uint64_t LastMs, uint64_t Now, bool AtStop)
    {
        return Count > Shown && (AtStop || LastMs == 0 || Now - LastMs >= 10000);
    }
    uint64_t RefusedShown = 0, NoDescriptorShown = 0;
    uint64_t LastRefusedMs = 0, LastNoDescriptorMs = 0;
};

// What writes of an earlier run left half-way when it was killed (the temporary files next
// to the files the service replaces whole): the store removes its own at its first write;
// these are the language file's and the report pages'. A write under way is never touched.
void RemoveAbandonedTempFiles()
{
    TVarnoMemory language;
    if (TVarnoLanguage::GetFilePath(&language))
        (void)TVarnoRotPlatform::RemoveAbandonedTemps(language.GetTextSafe());
    for (const char *page : {TWI_DUMP_SEND, TWI_DUMP_RECV, VNHTTP_DUMP_RECV}) {
        TVarnoMemory path;
        if (VNRP.AppGetPath(VNPATH_DUMP, &path) == VNE_OK && path.AddFormat("/%s", page))
            (void)TVarnoRotPlatform::RemoveAbandonedTemps(path.GetTextSafe());
    }
}

}  // namespace

// The service module: runs the CCID server until the service is told to stop.
class TQuonelCCID : public TVarnoService {
public:
    TQuonelCCID()
    {
        Name = "QuonelCCID";
        DisplayName = "QuonelCCID";
        AllowPause = 0;
        Dependencies = "pcscd";
        ServiceStartName = "quonelccid";
    }
    void ServiceExecute() override;
    // Result of the start (0 when the servers opened); StartFailure says why not.
    VNError StartResult = 0;
    // Sessions the stop left waiting inside PC/SC calls (see TVarnoCCIDServer).
    uint32_t AbandonedSessions = 0;
    std::string StartFailure;
};

TQuonelCCID *_QuonelCCID = nullptr;

// Control callback: passes the code to the module's controller.
static void ServiceController(uint32_t CtrlCode)
{
    if (_QuonelCCID)
        _QuonelCCID->Controller(CtrlCode);
}

typedef void (*TServiceController)(uint32_t CtrlCode);
TServiceController GetServiceController()
{
    return ServiceController;
}

void TQuonelCCID::ServiceExecute()
{
    static const char *fn = "TQuonelCCID::ServiceExecute";
    TVarnoCCIDServer server;
    VNLOG(VNLVL_INFO, fn, "<%s>\n", fn);
    // Where the settings are, first: a start that fails below is mended there.
    char store[1024] = "";
    TVarnoRegistry::GetRootFolder(store, sizeof(store));
    std::fprintf(stderr, "%s: settings in %s/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel\n", kProgram, store);
    StartCheck &check = gCheck;
    if (!gCheckRan && VNCONFIG) {
        gCheckRan = true;
        gCheckPassed = check.All();
    }
    VNError result = VNE_OK;
    if (!VNCONFIG || !gCheckPassed || TVarnoAPP_StartRefused) {
        // a refusal with no setting to blame: the store could not be read or written
        StartFailure = !check.Why.empty() ? check.Why
                       : !VNCONFIG        ? "the configuration could not be created"
                                          : check.NotWritten();
        result = VNE_INVALID_PARAM;
    }
    if (result == VNE_OK)
        RemoveAbandonedTempFiles();
    // A stop asked while the program started (during the usage report, say): no listener
    // is opened and nothing says "listening".
    ProcessRequests(0);
    bool stoppedEarly = result == VNE_OK && Terminated.load();
    if (stoppedEarly)
        result = VNE_NOT_READY;
    if (result == VNE_OK) {
        // Said before the servers open, so that it stands above the lines naming the cap.
        std::fputs(check.CapWarning.c_str(), stderr);
        TVarnoCCIDServer_VarnoComunica::SessionsThatFit = check.SessionCap;
        result = server.Start();
        if (result != VNE_OK) {
            char address[16] = "", buf[1024];
            uint32_t port = 0;
            int err = 0;
            if (TVarnoConexServerIP::LastListenFailure(address, &port, &err)) {
                std::string name = "?";
                for (const ServerEntry &e : check.Servers)
                    if (e.Port == port)
                        name = e.Name;
                std::snprintf(buf, sizeof(buf), "CCID_Server, server \"%s\": cannot listen on %s port %u: %s%s",
                              name.c_str(), address, (unsigned)port, std::strerror(err),
                              err == EADDRINUSE ? " (another program, or another copy of this service, holds "
                                                  "that port; stop it or change PortNumber)"
                              : err == EADDRNOTAVAIL ? " (HostName is not an address of this machine)"
                              : err == EACCES ? " (ports below 1024 need privileges)"
                                              : "");
                StartFailure = buf;
            } else {
                std::snprintf(buf, sizeof(buf), "the servers of CCID_Server could not be opened, result=[%d]",
                              (int)result);
                StartFailure = buf;
            }
        }
    }
    std::string warning;
    if (result == VNE_OK && !TrySessionBackEnds(server, StartFailure, warning))
        result = VNE_INVALID_PARAM;
    StartResult = stoppedEarly ? VNE_OK : result;
    if (result == VNE_OK) {
        std::string status;
        size_t n = 0;
        for (uint32_t i = 0; i < server.CCIDList.Count; i++) {
            auto *c = dynamic_cast<TVarnoCCIDServer_VarnoComunica *>(
                static_cast<TVarnoCCIDServerBase *>(server.CCIDList.GetItem(i)));
            if (!c || !c->VarnoConexServer)
                continue;
            const char *name = n < check.Servers.size() ? check.Servers[n].Name.c_str() : "";
            n++;
            const char *address = c->VarnoConexServer->HostIPV4.GetTextSafe();
            unsigned port = (unsigned)c->VarnoConexServer->PortNumber;
            std::fprintf(stderr, "%s: server \"%s\" listening on %s port %u (at most %u sessions)\n", kProgram,
                         name, *address ? address : "0.0.0.0", port, (unsigned)c->MaxSessions);
            if (*address && TVarnoConexServerIP::AddressIsHere(address) == 0)
                std::fprintf(stderr,
                             "%s: server \"%s\": %s is not an address of this machine yet: clients reach the "
                             "server once a network interface has it\n",
                             kProgram, name, address);
            char item[128];
            std::snprintf(item, sizeof(item), "%s%s:%u", status.empty() ? "listening on " : ", ",
                          *address ? address : "0.0.0.0", port);
            status += item;
        }
        std::string backEnds;
        for (const std::string &b : check.BackEnds)
            backEnds += (backEnds.empty() ? "" : ", ") + b;
        std::fprintf(stderr, "%s: back-ends of CCID_PCSC: %s\n", kProgram, backEnds.c_str());
        std::fputs(check.LookupWarnings.c_str(), stderr);
        std::fputs(warning.c_str(), stderr);
        std::fflush(stderr);
        TVarnoServiceApplication::NotifyReady(status.c_str());
    }
    ClosedAtOnceLines closedLines;
    bool pcscdLimitShown = false, pcscdSilentShown = false;
    while (result == 0 && !Terminated.load()) {
        ProcessRequests(0);
        if (Terminated.load())
            break;
        VNRP.Sleep(100);
        closedLines.Say(server, false);
        // pcscd serving no more clients is the real bound on the sessions that use readers,
        // and a pcscd out of descriptors answers no new client at all: each said once, with
        // the way to raise pcscd's limits.
        uint32_t cap = 0;
        server.CountClosedAtOnce(nullptr, nullptr, &cap);
        if (!pcscdLimitShown && TVarnoPCSC_VarnoDLL::CountRefusedClients() != 0) {
            std::fprintf(stderr,
                         "%s: pcscd refused a new client: its client limit (--max-thread, 200 by default) is "
                         "reached, and sessions that use readers are answered with an error until others end; "
                         "each such session is one pcscd client: %s\n",
                         kProgram, PcscdAdvice(cap).c_str());
            std::fflush(stderr);
            pcscdLimitShown = true;
        }
        if (!pcscdSilentShown && TVarnoPCSC_VarnoDLL::CountUnansweredClients() != 0) {
            std::fprintf(stderr,
                         "%s: pcscd did not answer a new client within %u s: sessions that use readers get "
                         "SCARD_E_TIMEOUT until it answers again; pcscd may have run out of descriptors "
                         "(\"Too many open files\" in its journal): %s\n",
                         kProgram, (unsigned)(TVarnoPCSC_VarnoDLL::AnswerLimitMs.load() / 1000),
                         PcscdAdvice(cap).c_str());
            std::fflush(stderr);
            pcscdSilentShown = true;
        }
    }
    if (result == VNE_OK)
        TVarnoServiceApplication::NotifyStopping();
    // The components end here, before the program's end releases the configuration and
    // the logger their threads use: listener closed, sessions ended (cards disconnected,
    // contexts released), threads joined.
    (void)server.Stop();  // the program ends either way; Stop logs its failures
    AbandonedSessions = server.AbandonedSessions;
    // The listeners are closed: what they closed at once and was not said yet is said now.
    if (result == VNE_OK)
        closedLines.Say(server, true);
    if (result == VNE_OK || stoppedEarly)
        std::fprintf(stderr, "%s: stopped\n", kProgram);
    VNLOG(VNLVL_INFO, fn, "</%s result=[%d]>\n", fn, (int)result);
}

// The lines that are warnings without saying "warning:" (their texts stay as users and
// scripts know them), by a text each holds: in the journal they are at priority warning.
const char *const kWarningLines[] = {
    " is not an address of this machine yet",      // a server's address no interface has yet
    " closed at once",                              // connections beyond the session cap or the descriptors
    "pcscd refused a new client",                   // pcscd's client limit
    "pcscd did not answer a new client",            // pcscd silent, out of descriptors
    "the descriptor limit (",                       // the descriptor limit holds fewer sessions than the cap
    "the customisation file ",                      // a customisation file not read, or in part
    "VARNO_CUSTOMIZE_KEY is not",                   // the customisation key
    "the language file ",                           // the language file not read, or not written
    " is left alone and not written",               // a file a write does not follow a link to
    " could not be written: ",                      // a store, log, page or language file not saved
    "the stop signals could not be installed",
    nullptr,
};

int main(int argc, char **argv)
{
    // Under systemd each line on standard error carries its priority for the journal.
    (void)TVarnoServiceApplication::TagStderrForJournal(kProgram, kWarningLines);
    int sw = TVarnoServiceApplication::ParseSwitch(argc, argv);
    if (sw == VNSWITCH_UNKNOWN || argc > 2) {
        std::fprintf(stderr, "%s: unknown switch \"%s\"\n\n", kProgram, argv[argc > 2 && sw != VNSWITCH_UNKNOWN ? 2 : 1]);
        Usage(stderr);
        return 2;
    }
    if (sw == VNSWITCH_HELP) {
        Usage(stdout);
        return 0;
    }
    if (sw == VNSWITCH_VERSION) {
        std::printf("%s %s\n", kProgram, VARNO_PRODUCT_VERSION);
        return 0;
    }
    if (sw == VNSWITCH_INSTALL || sw == VNSWITCH_UNINSTALL) {
        // Install and uninstall write the unit and the program, nothing else: the settings
        // store is the service's, made under its own folder when it first starts.
        TVarnoServiceApplication installer;
        TQuonelCCID service;
        return installer.Run(&service, argc, argv);
    }
    // Each client session holds descriptors: the whole hard limit is taken at once (what
    // it still cannot hold is said when the servers start).
    (void)TVarnoRotPlatform::RaiseDescriptorLimit(nullptr, nullptr);
    // The stop signals are taken from the very start: one that arrives while the program
    // starts ends the service loop at once.
    TVarnoServiceApplication app;
    if (!app.Initialize())
        std::fprintf(stderr, "%s: the stop signals could not be installed\n", kProgram);
    TVarnoFontList_InstallAppHooks();
    TVarnoConexHTTP_InstallWebInfoHooks();
    // A stop asked during the start-time report ends the report's wait at once.
    TVarnoConexHTTPPlatform::StopFlag = &VNServiceStopSignal;
    TVarnoPCSC_InstallAppHooks();
    TVarnoAPP_CheckFoldersHook = CheckFolders;
    TVarnoAPP_CheckSettingsHook = CheckSettings;
    TVarnoAPP_Start(1);
    int exitCode = 0;
    uint32_t abandoned = 0;
    try {
        TQuonelCCID service;
        _QuonelCCID = &service;
        exitCode = app.Run(&service, argc, argv);
        abandoned = service.AbandonedSessions;
        _QuonelCCID = nullptr;
        if (exitCode == 0 && service.StartResult != 0) {
            // Said here too: the log is off by default, and the caller (a user, systemd)
            // must see that the service did not run.
            std::fprintf(stderr, "%s: cannot start: %s\n", kProgram, service.StartFailure.c_str());
            exitCode = 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        _QuonelCCID = nullptr;
        exitCode = 1;
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected exception\n", kProgram);
        _QuonelCCID = nullptr;
        exitCode = 1;
    }
    if (exitCode != 0)
        RemoveMadeFolders();
    if (abandoned != 0) {
        // Session threads are still inside PC/SC calls and use the configuration and the
        // logger: the process ends here, and its end closes their connections to pcscd.
        // The lines queued for a serial port or standard output get a moment to go out.
        if (_VNDEBUG)
            for (int i = 0; i < _VNDEBUG->Count(); i++)
                if (TVarnoDebugConfig *out = _VNDEBUG->GetOutput(i))
                    (void)out->Drain(500);
        std::fflush(nullptr);
        _exit(exitCode);
    }
    TVarnoAPP_Destroy();
    return exitCode;
}
