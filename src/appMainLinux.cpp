// QuonelCCID: lends this machine's smart-card readers to client programs over TCP.
// Without switches the program is the service: it runs in the foreground until SIGTERM or
// SIGINT. "install" / "uninstall" write or remove its systemd unit.
#include <cstdio>
#include <cstring>
#include <exception>
#include <strings.h>

#include "TVarnoBuildInfo.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoDebug.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoService_Linux.h"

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
    // Result of the CCID server's start (0 when its servers opened).
    VNError StartResult = 0;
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
    VNError result = server.Start();
    StartResult = result;
    while (result == 0 && !Terminated.load()) {
        ProcessRequests(0);
        if (Terminated.load())
            break;
        VNRP.Sleep(100);
    }
    // The components end here, before the program's end releases the configuration and
    // the logger their threads use: listener closed, sessions ended (cards disconnected,
    // contexts released), threads joined.
    (void)server.Stop();  // the program ends either way; Stop logs its failures
    VNLOG(VNLVL_INFO, fn, "</%s result=[%d]>\n", fn, (int)result);
}

int main(int argc, char **argv)
{
    if (argc > 1 && argv[1] &&
        (strcasecmp(argv[1], "--version") == 0 || strcasecmp(argv[1], "-v") == 0)) {
        std::printf("QuonelCCID %s\n", VARNO_PRODUCT_VERSION);
        return 0;
    }
    // The stop signals are taken from the very start: one that arrives while the program
    // starts ends the service loop at once.
    TVarnoServiceApplication app;
    if (!app.Initialize())
        std::fprintf(stderr, "QuonelCCID: the stop signals could not be installed\n");
    TVarnoPCSC_InstallAppHooks();
    TVarnoAPP_Start(1);
    int exitCode = 0;
    try {
        TQuonelCCID service;
        _QuonelCCID = &service;
        exitCode = app.Run(&service, argc, argv);
        _QuonelCCID = nullptr;
        if (exitCode == 0 && service.StartResult != 0) {
            // Said here too: the log is off by default, and the caller (a user, systemd)
            // must see that the service did not run.
            std::fprintf(stderr, "QuonelCCID: the servers of CCID_Server could not be opened, result=[%d]\n",
                         (int)service.StartResult);
            exitCode = 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "QuonelCCID: %s\n", e.what());
        _QuonelCCID = nullptr;
    } catch (...) {
        std::fprintf(stderr, "QuonelCCID: unexpected exception\n");
        _QuonelCCID = nullptr;
    }
    TVarnoAPP_Destroy();
    return exitCode;
}
