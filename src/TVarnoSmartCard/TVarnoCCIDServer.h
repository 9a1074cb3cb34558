#pragma once
// The CCID server: reads the key CCID_Server (a JSON text) and creates, starts and keeps
// the server components it describes: a network server over the message protocol for each
// "VarnoComunicaServer" entry, and the single USB-list server of a "VarnoUSBDeviceHost"
// entry.
#include "TVarnoDefs.h"
#include "TVarnoList.h"

class TVarnoCCIDServer;
class TVarnoCCIDServer_VarnoUSBList;

// Server component types, in the order the configuration sections are processed.
#define CCID_ST_VarnoUSBDeviceHost 2
#define CCID_ST_VarnoComunicaServer 1

// Abstract server component.
class TVarnoCCIDServerBase {
public:
    TVarnoCCIDServer *VarnoCCIDServerParent;  // set once CreateCCID has added the component

    TVarnoCCIDServerBase();
    [[nodiscard]] virtual VNError Start();
    [[nodiscard]] virtual VNError Stop();
    virtual ~TVarnoCCIDServerBase();
    TVarnoCCIDServerBase(const TVarnoCCIDServerBase &) = delete;
    TVarnoCCIDServerBase &operator=(const TVarnoCCIDServerBase &) = delete;
};

class TVarnoCCIDServer {
public:
    uint32_t HasStarted;       // 1 after a successful Start, 0 after Stop
    uint32_t HasCreateCCID;    // set by the first CreateCCID that got a configuration text
    TVarnoList CCIDList;       // TVarnoCCIDServerBase*, owned, in creation order
    TVarnoCCIDServer_VarnoUSBList *VarnoUSBList;  // the USB-list server or null (also in CCIDList)
    // Sessions that a stop had to leave inside PC/SC calls (waiting for a card another
    // client holds): their components were kept, not destroyed. When not 0 the process must
    // end without releasing the configuration and the logger those threads use.
    uint32_t AbandonedSessions;
    // The components a stop kept for those sessions (a network server and the USB-list
    // server their back-ends use); never destroyed.
    TVarnoList KeptComponents;

    TVarnoCCIDServer();
    [[nodiscard]] virtual VNError Start();
    [[nodiscard]] virtual VNError Stop();
    // Stops and destroys the components that are still held (CloseCCID).
    virtual ~TVarnoCCIDServer();
    TVarnoCCIDServer(const TVarnoCCIDServer &) = delete;
    TVarnoCCIDServer &operator=(const TVarnoCCIDServer &) = delete;

    // Creates and starts the components that SetConfigJSON describes, or the key
    // CCID_Server when it is null. Runs once per object.
    [[nodiscard]] VNError CreateCCID(const char *SetConfigJSON);
    // Stops and destroys every component; 0.
    [[nodiscard]] VNError CloseCCID();

    // Connections the network servers closed at once since the start, those of servers
    // already stopped included: Refused for want of a session (CCID_MaxSessions was
    // reached), NoDescriptor for want of a descriptor. Cap (may be null): the session cap
    // of the last network server, 0 when there is none.
    void CountClosedAtOnce(uint64_t *Refused, uint64_t *NoDescriptor, uint32_t *Cap);

private:
    // What the servers already stopped had closed at once, and the last cap seen.
    uint64_t StoppedRefused = 0;
    uint64_t StoppedNoDescriptor = 0;
    uint32_t LastCap = 0;
};
