#pragma once
// The network server component of the CCID server and its client sessions. The component
// is a connection facade configured as a TCP server; the facade's server object accepts
// clients and calls back here to create a session, execute each FPCSC command message on
// the session's own PC/SC multiplexer, and destroy the session. A session records every
// context and card its client opened and closes them when it ends.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "TVarnoCCIDServer.h"
#include "TVarnoComunica.h"
#include "TVarnoConexBase.h"
#include "TVarnoLibApp.h"  // VNCCID_DEFAULT_MAX_SESSIONS
#include "TVarnoList.h"
#include "TVarnoPCSCMessages.h"
#include "TVarnoThread.h"

class TVarnoPCSC;
class TVarnoCCIDServer_VarnoComunica;

// One handle opened by a session: exactly one of the two is non-zero.
class TVarnoCCIDServerDataClientInfo {
public:
    uint32_t hContext;
    uint32_t hCard;
};

class TVarnoCCIDServerDataClient : public TVarnoConexServerBaseDataClient {
public:
    TVarnoPCSC *SessionPCSC;  // owned; IsServer set
    TVarnoList InfoList;      // TVarnoCCIDServerDataClientInfo*, owned, in opening order
    // FPCSC code being executed by the session's thread, 0 between messages; read by Stop
    // to cancel a blocking GetStatusChange.
    std::atomic<uint32_t> ComandoAtual;
    // Cancels of the watch or the stop under way on this session, made without the
    // sessions' lock: the session's end waits for them before it closes its PC/SC object.
    std::atomic<uint32_t> CancelPins;

    explicit TVarnoCCIDServerDataClient(TVarnoConexServerBase *Server);
    ~TVarnoCCIDServerDataClient() override;
};

// Called once a session's PC/SC object has been created, before the session is used.
typedef void (*TVarnoCCIDServer_OnSessionCreated)(TVarnoCCIDServerDataClient *DataClient, void *Param);

class TVarnoCCIDServer_VarnoComunica : public TVarnoCCIDServerBase,
                                       public TVarnoComunica,
                                       public TVarnoConexServerBase {
public:
    TVarnoCCIDServer_OnSessionCreated OnSessionCreated;  // none after construction
    void *OnSessionCreatedParam;

    // Sets both message waits of the facade to no limit.
    TVarnoCCIDServer_VarnoComunica();
    // Stops the component first (listener, sessions, threads).
    ~TVarnoCCIDServer_VarnoComunica() override;

    // Opens the listening server configured by TVarnoComunica::Config.
    [[nodiscard]] VNError Start() override;
    // Closes the listener, ends every session (cards disconnected, then contexts released,
    // then the session's PC/SC object closed) and joins their threads. A session blocked in
    // a GetStatusChange is cancelled, one waiting on a remote server has its connection
    // closed. A session still inside a PC/SC call after
    // kStopWaitMs (it waits for a card that another client holds) is abandoned: its thread
    // is not joined, and this object and the session stay as they are for the rest of the
    // process (CountAbandonedSessions). 0.
    [[nodiscard]] VNError Stop() override;
    // Sessions a stop left inside PC/SC calls; while not 0 this object must not be
    // destroyed, and the process ends without releasing what those threads use.
    uint32_t CountAbandonedSessions();
    // How long a stop waits for the sessions to end.
    static constexpr uint32_t kStopWaitMs = 1000;

    [[nodiscard]] VNError DataClient_Create(TVarnoConexServerBaseDataClient **DataClient) override;
    [[nodiscard]] VNError DataClient_Destroy(TVarnoConexServerBaseDataClient *DataClient) override;
    [[nodiscard]] VNError ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *DataClient,
                                      TVarnoComunicaMessageHeader *MessageRead,
                                      TVarnoMemory *DataRead, TVarnoMemory *DataResp) override;

    [[nodiscard]] VNError DataClient_AddInfo(TVarnoCCIDServerDataClient *DataClient, uint32_t hContext, uint32_t hCard);
    [[nodiscard]] VNError DataClient_DelInfo(TVarnoCCIDServerDataClient *DataClient, uint32_t hContext, uint32_t hCard,
                               int TryCloseAll);

    // Number of live sessions of this component.
    uint32_t CountSessions();
    // Connections closed at once because MaxSessions sessions were live.
    uint64_t CountRefusedSessions() const { return RefusedSessions.load(); }
    // Connections closed at once because the process had no descriptor left for them (the
    // count stays after Stop).
    uint64_t CountRefusedNoDescriptor() const
    {
        return TVarnoComunica::VarnoConexServer ? TVarnoComunica::VarnoConexServer->RefusedNoDescriptor.load()
                                                : NoDescriptorAtStop.load();
    }
    // The session cap, taken from "CCID_MaxSessions" by Start (VNCCID_DEFAULT_MAX_SESSIONS
    // when the key is missing or below 1), and never above SessionsThatFit.
    uint32_t MaxSessions;
    // The sessions each server's descriptors can hold, set by the program at start from
    // the process's descriptor limit; 0 (the default) bounds nothing.
    static uint32_t SessionsThatFit;

private:
    TVarnoMutex SessionsMutex;          // guards Sessions
    TVarnoList Sessions;                // live TVarnoCCIDServerDataClient*, not owned
    std::atomic<uint32_t> IsStopping;   // set by Stop: no new session, no new command
    std::atomic<uint32_t> AbandonedSessions;
    std::atomic<uint64_t> RefusedSessions;
    std::atomic<uint64_t> NoDescriptorAtStop{0};

    // Cancels the waits of the sessions inside a command; how many there were.
    uint32_t CancelBlockedSessions();
    // The sessions inside a command, each pinned (CancelPins) so that it stays whole while
    // it is looked at and cancelled without the sessions' lock, which new sessions and the
    // ending ones need: a cancel may wait on a back-end. Unpin releases one; an ending
    // session waits on PinsWake until none holds it (PinsMutex is held only to check).
    void PinBusySessions(std::vector<TVarnoCCIDServerDataClient *> *Busy);
    void Unpin(TVarnoCCIDServerDataClient *DataClient);
    std::mutex PinsMutex;
    std::condition_variable PinsWake;

    // A session inside a command (a GetStatusChange waiting for a card event, any call that
    // a remote back-end waits on its server for) reads nothing from its client meanwhile: a
    // thread looks at those clients twice a second and cancels the waits of one that is gone
    // (its connection reset, or found unreachable by keepalive), so that its session ends
    // and releases its cards and transactions, on every back-end. Of a client that shut down
    // its sending side (or closed: the two look the same) only a wait for a card event is
    // ended; any other call is answered, and the session ends after it.
    std::thread PeerWatch;
    std::mutex PeerWatchMutex;
    std::condition_variable PeerWatchWake;
    bool PeerWatchStop = false;
    void PeerWatchLoop();
    void StopPeerWatch();
    // Cancels the waits of the sessions whose client is gone; how many there were.
    uint32_t CancelSessionsOfGoneClients();

    [[nodiscard]] VNError Cmd_EstablishContext(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                                 TVarnoMemory *Resp);
    [[nodiscard]] VNError Cmd_ReleaseContext(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len);
    [[nodiscard]] VNError Cmd_IsValidContext(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len);
    [[nodiscard]] VNError Cmd_Connect(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                        TVarnoMemory *Resp);
    [[nodiscard]] VNError Cmd_Reconnect(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                          TVarnoMemory *Resp);
    [[nodiscard]] VNError Cmd_Disconnect(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len);
    [[nodiscard]] VNError Cmd_BeginTransaction(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len);
    [[nodiscard]] VNError Cmd_EndTransaction(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len);
    [[nodiscard]] VNError Cmd_GetStatusChange(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                                TVarnoMemory *Resp);
    [[nodiscard]] VNError Cmd_Transmit(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                         TVarnoMemory *Resp);
    [[nodiscard]] VNError Cmd_ListReaders(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                            TVarnoMemory *Resp);
    [[nodiscard]] VNError Cmd_GetAttrib(TVarnoCCIDServerDataClient *DataClient, const uint8_t *Data, size_t Len,
                          TVarnoMemory *Resp);
};
