// The network server component of the CCID server: client sessions and the execution of
// the FPCSC command messages on each session's PC/SC multiplexer.
#include "TVarnoCCIDServer_VarnoComunica.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "TVarnoAppConfig.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoPCSC.h"
#include "TVarnoRotPlatform.h"

// ---------------------------------------------------------------------------------------
// TVarnoCCIDServerDataClient

TVarnoCCIDServerDataClient::TVarnoCCIDServerDataClient(TVarnoConexServerBase *Server)
    : TVarnoConexServerBaseDataClient(Server), SessionPCSC(nullptr), ComandoAtual(0), CancelPins(0)
{
}

TVarnoCCIDServerDataClient::~TVarnoCCIDServerDataClient()
{
    delete SessionPCSC;
    for (uint32_t i = 0; i < InfoList.Count; i++)
        delete static_cast<TVarnoCCIDServerDataClientInfo *>(InfoList.GetItem(i));
    InfoList.Clear(0);
}

// ---------------------------------------------------------------------------------------
// TVarnoCCIDServer_VarnoComunica

uint32_t TVarnoCCIDServer_VarnoComunica::SessionsThatFit = 0;

TVarnoCCIDServer_VarnoComunica::TVarnoCCIDServer_VarnoComunica()
    : OnSessionCreated(nullptr), OnSessionCreatedParam(nullptr), MaxSessions(VNCCID_DEFAULT_MAX_SESSIONS),
      IsStopping(0), AbandonedSessions(0), RefusedSessions(0)
{
    // A session waits for its client's next message for as long as the connection stays
    // open: the idle notice is never sent by this server.
    TVarnoComunica::TO_WaitFirst = -1;
    TVarnoComunica::TO_WaitNext = -1;
}

TVarnoCCIDServer_VarnoComunica::~TVarnoCCIDServer_VarnoComunica()
{
    // The session threads call this object's overrides: they end before it goes.
    (void)Stop();  // nothing is left to do with its result
}

VNError TVarnoCCIDServer_VarnoComunica::Start()
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::Start";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    IsStopping.store(0);
    int32_t cap = VNCONFIG != nullptr ? VNCONFIG->GetValueInt("CCID_MaxSessions") : -1;
    MaxSessions = cap > 0 ? (uint32_t)cap : VNCCID_DEFAULT_MAX_SESSIONS;
    if (SessionsThatFit != 0 && MaxSessions > SessionsThatFit)
        MaxSessions = SessionsThatFit;
    VNError result = TVarnoComunica::Connect();
    if (result == VNE_OK && !PeerWatch.joinable()) {
        PeerWatchStop = false;
        try {
            PeerWatch = std::thread(&TVarnoCCIDServer_VarnoComunica::PeerWatchLoop, this);
        } catch (...) {
            // without it, a session waiting for a card event notices its client only then
            VNLOG(VNLVL_WARN, fn, "Falha ao criar thread de vigilancia dos clientes\n");
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

void TVarnoCCIDServer_VarnoComunica::PeerWatchLoop()
{
    std::unique_lock<std::mutex> lock(PeerWatchMutex);
    while (!PeerWatchStop) {
        PeerWatchWake.wait_for(lock, std::chrono::milliseconds(500));
        if (PeerWatchStop)
            break;
        lock.unlock();
        (void)CancelSessionsOfGoneClients();  // each is cancelled again at the next look until it ends
        lock.lock();
    }
}

void TVarnoCCIDServer_VarnoComunica::StopPeerWatch()
{
    {
        std::lock_guard<std::mutex> lock(PeerWatchMutex);
        PeerWatchStop = true;
    }
    PeerWatchWake.notify_all();
    if (PeerWatch.joinable())
        PeerWatch.join();
}

void TVarnoCCIDServer_VarnoComunica::PinBusySessions(std::vector<TVarnoCCIDServerDataClient *> *Busy)
{
    Busy->clear();
    TVarnoMutexLocker lock(SessionsMutex);
    for (uint32_t i = 0; i < Sessions.Count; i++) {
        TVarnoCCIDServerDataClient *dc = static_cast<TVarnoCCIDServerDataClient *>(Sessions.GetItem(i));
        if (dc == nullptr || dc->SessionPCSC == nullptr || dc->ComandoAtual.load() == 0)
            continue;
        try {
            Busy->push_back(dc);
        } catch (...) {
            break;  // the others are looked at next time
        }
        dc->CancelPins.fetch_add(1);
    }
}

void TVarnoCCIDServer_VarnoComunica::Unpin(TVarnoCCIDServerDataClient *DataClient)
{
    DataClient->CancelPins.fetch_sub(1);
    {
        // an ending session that waits for it checks again
        std::lock_guard<std::mutex> lock(PinsMutex);
    }
    PinsWake.notify_all();
}

uint32_t TVarnoCCIDServer_VarnoComunica::CancelSessionsOfGoneClients()
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::CancelSessionsOfGoneClients";
    uint32_t gone = 0;
    std::vector<TVarnoCCIDServerDataClient *> busy;
    PinBusySessions(&busy);
    for (TVarnoCCIDServerDataClient *dc : busy) {
        // The command is read first: a session sets its connection before it takes one.
        // Any command may wait: a GetStatusChange on a card event, every command of a remote
        // back-end on its server.
        uint32_t code = dc->ComandoAtual.load();
        TVarnoConexClientBase *conex = dc->ComunicaProtocol.ConexClientBase;
        int peer = code != 0 && conex != nullptr ? conex->IsPeerGone() : 0;
        // A client that only shut down its sending side (as a client that has sent all its
        // requests does) still reads: the call under way is served and answered, and the
        // session ends once it finds the end of the requests. Only a wait for a card event
        // ends at once (answered with the readers as they stand), as a client that closed
        // looks the same and such a wait may last for ever. A broken connection ends any call.
        if (peer == VNPEER_GONE || (peer == VNPEER_SHUT && code == FPCSC_SCardGetStatusChange)) {
            gone++;
            VNLOG(VNLVL_WARN, fn, "Cliente desaparecido durante %s, espera cancelada\n",
                  FPCSC_FunctionName((uint16_t)code));
            (void)dc->SessionPCSC->CancelWaits();  // looked at again until the session ends
        }
        Unpin(dc);
    }
    return gone;
}

VNError TVarnoCCIDServer_VarnoComunica::Stop()
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::Stop";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    if (AbandonedSessions.load() != 0) {
        // An earlier stop left sessions inside PC/SC calls: their threads still use this
        // object, which stays as it is until the process ends.
        VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, 0);
        return VNE_OK;
    }
    // No new session, no new command. Every session is woken: an idle one ends at once
    // (its cards are left and its contexts released, which also ends its transactions), a
    // session waiting in GetStatusChange is cancelled, one waiting on a remote server has
    // its connection closed, and one that waits inside pcsc-lite for another client ends
    // when that call returns.
    IsStopping.store(1);
    StopPeerWatch();
    TVarnoConexServerBase *server = TVarnoComunica::VarnoConexServer;
    uint64_t deadline = TVarnoRotPlatform::GetTickCount() + kStopWaitMs;
    for (int round = 0;; round++) {
        uint32_t cancelled = CancelBlockedSessions();
        if (round == 0 && server != nullptr)
            server->WakeAcceptedClients();
        uint32_t running = server != nullptr ? server->CountRunningClients() : 0;
        if ((running == 0 && cancelled == 0) || TVarnoRotPlatform::GetTickCount() >= deadline)
            break;
        TVarnoRotPlatform::Sleep(10);
    }
    uint32_t stuck = server != nullptr ? server->CountRunningClients() : 0;
    if (stuck != 0) {
        // Still inside a call that only another client can end (a transaction held
        // elsewhere): those threads are left to the end of the process, which closes
        // their connections to pcscd, and so their cards. Nothing they use is released.
        AbandonedSessions.store(stuck);
        VNLOG(VNLVL_WARN, fn, "Sessoes aguardando no PC/SC abandonadas na parada, Count=[%u]\n", stuck);
        VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, 0);
        return VNE_OK;
    }
    // Closes the listener and joins the session threads, which have ended. What the
    // listener closed at once for want of a descriptor is kept: the listener goes below.
    if (server != nullptr) {
        (void)server->Disconnect();  // done again, harmlessly, by the facade's disconnect
        NoDescriptorAtStop.store(server->RefusedNoDescriptor.load());
    }
    if (TVarnoComunica::IsConfigured || TVarnoComunica::State != VNCOMUNICA_STATE_IDLE)
        (void)TVarnoComunica::Disconnect();  // the sessions are counted below either way
    uint32_t left = CountSessions();
    if (left != 0)
        VNLOG(VNLVL_WARN, fn, "Sessoes ainda ativas apos Stop, Count=[%u]\n", left);
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, 0);
    return VNE_OK;
}

uint32_t TVarnoCCIDServer_VarnoComunica::CountSessions()
{
    TVarnoMutexLocker lock(SessionsMutex);
    return Sessions.Count;
}

uint32_t TVarnoCCIDServer_VarnoComunica::CancelBlockedSessions()
{
    // A session sets ComandoAtual before it checks IsStopping, and Stop sets IsStopping
    // before it looks here: either the session refuses the command or it is seen here and
    // cancelled until it has left the call (a cancel that arrives before the wait starts
    // has no effect, hence the repetition by the caller). Any command may wait on a peer:
    // a GetStatusChange on a card event, every command of a remote back-end on its server.
    std::vector<TVarnoCCIDServerDataClient *> busy;
    PinBusySessions(&busy);
    for (TVarnoCCIDServerDataClient *dc : busy) {
        // (one that left its call meanwhile is not held up by the cancels of the others)
        if (dc->ComandoAtual.load() != 0)
            (void)dc->SessionPCSC->CancelWaits();  // repeated by the caller until the session has left the call
        Unpin(dc);
    }
    return (uint32_t)busy.size();
}

uint32_t TVarnoCCIDServer_VarnoComunica::CountAbandonedSessions()
{
    return AbandonedSessions.load();
}

VNError TVarnoCCIDServer_VarnoComunica::DataClient_Create(TVarnoConexServerBaseDataClient **DataClient)
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::DataClient_Create";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    VNError result = VNE_OK;
    TVarnoCCIDServerDataClient *dc = nullptr;
    TVarnoPCSC *pcsc = nullptr;
    VNGUARD_BEGIN(fn)
        TVarnoMemory configPCSC;
        if (DataClient == nullptr || VarnoCCIDServerParent == nullptr) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataClient=[%p] VarnoCCIDServerParent=[%p]\n",
                  (void *)DataClient, (void *)VarnoCCIDServerParent);
            result = VNE_INVALID_PARAM;
        } else if (IsStopping.load()) {
            VNLOG(VNLVL_ERROR, fn, "Servidor em parada, sessao recusada\n");
            result = VNE_NOT_READY;
        } else if (CountSessions() >= MaxSessions) {
            RefusedSessions.fetch_add(1);
            VNLOG(VNLVL_WARN, fn, "Limite de sessoes atingido, CCID_MaxSessions=[%u], conexao fechada\n", MaxSessions);
            result = VNE_NOT_READY;
        } else if ((dc = new (std::nothrow) TVarnoCCIDServerDataClient(TVarnoComunica::VarnoConexServer)) == nullptr) {
            VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoCCIDServerDataClient()\n");
            result = VNE_ALLOC_FAIL;
        } else if ((pcsc = new (std::nothrow) TVarnoPCSC()) == nullptr) {
            VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoPCSC()\n");
            result = VNE_ALLOC_FAIL;
        } else {
            pcsc->VarnoCCIDServer = static_cast<TVarnoCCIDServerBase *>(this);
            pcsc->IsServer = 1;
            if (VNCONFIG == nullptr || !VNCONFIG->GetValueMem("CCID_PCSC", &configPCSC)) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao ler 'CCID_PCSC'\n");
                result = VNE_SYSTEM_FAIL;
            } else {
                TVarnoCCIDServer_VarnoUSBList *usbList = VarnoCCIDServerParent->VarnoUSBList;
                result = pcsc->CreatePCSC(configPCSC.GetTextSafe(), usbList);
                if (result != VNE_OK) {
                    VNLOG(VNLVL_ERROR, fn, "Falha na PCSC.CreatePCSC - CCID_PCSC result=[%d]\n", result);
                } else {
                    pcsc->CCID_USBList = usbList;
                    dc->SessionPCSC = pcsc;
                    pcsc = nullptr;
                    if (OnSessionCreated != nullptr)
                        OnSessionCreated(dc, OnSessionCreatedParam);
                    TVarnoMutexLocker lock(SessionsMutex);
                    if (Sessions.Count >= MaxSessions) {
                        // others took the last places while this one was being made
                        RefusedSessions.fetch_add(1);
                        VNLOG(VNLVL_WARN, fn, "Limite de sessoes atingido, CCID_MaxSessions=[%u], conexao fechada\n",
                              MaxSessions);
                        result = VNE_NOT_READY;
                    } else if (!Sessions.Add(dc)) {
                        VNLOG(VNLVL_ERROR, fn, "Falha na Sessions.Add( DataClient )\n");
                        result = VNE_ALLOC_FAIL;
                    }
                }
            }
        }
        if (result == VNE_OK) {
            *DataClient = dc;
            dc = nullptr;
        }
    VNGUARD_END
    if (pcsc != nullptr) {
        (void)pcsc->ClosePCSC();  // released on a failed set-up: nothing to report
        delete pcsc;
    }
    if (dc != nullptr) {
        if (dc->SessionPCSC != nullptr)
            (void)dc->SessionPCSC->ClosePCSC();  // released on a failed set-up
        delete dc;
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::DataClient_Destroy(TVarnoConexServerBaseDataClient *DataClient)
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::DataClient_Destroy";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    if (DataClient == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, CCIDServerDataClient=[%p]\n", (void *)DataClient);
        VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, VNE_INVALID_PARAM);
        return VNE_INVALID_PARAM;
    }
    TVarnoCCIDServerDataClient *dc = static_cast<TVarnoCCIDServerDataClient *>(DataClient);
    {
        // From here on Stop and the watch no longer reach this session's PC/SC object...
        TVarnoMutexLocker lock(SessionsMutex);
        Sessions.Delete((void *)dc);
    }
    // ...once a cancel they began on it has returned (it only wakes a wait)
    {
        std::unique_lock<std::mutex> lock(PinsMutex);
        PinsWake.wait(lock, [dc] { return dc->CancelPins.load() == 0; });
    }
    VNGUARD_BEGIN(fn)
        TVarnoPCSC *pcsc = dc->SessionPCSC;
        if (pcsc != nullptr && IsStopping.load())
            pcsc->DropLinkAtStop();  // a remote server that no longer answers holds up no stop
        if (pcsc != nullptr) {
            // Cards first (left in the reader), then contexts; each handle once.
            for (uint32_t i = 0; i < dc->InfoList.Count;) {
                TVarnoCCIDServerDataClientInfo *info =
                    static_cast<TVarnoCCIDServerDataClientInfo *>(dc->InfoList.GetItem(i));
                if (info != nullptr && info->hCard != 0) {
                    uint32_t hCard = info->hCard;
                    pcsc->SCardDisconnect(hCard, 0 /* SCARD_LEAVE_CARD */);
                    (void)DataClient_DelInfo(dc, 0, hCard, 1);  // the record is found: it was just read
                } else {
                    i++;
                }
            }
            for (uint32_t i = 0; i < dc->InfoList.Count;) {
                TVarnoCCIDServerDataClientInfo *info =
                    static_cast<TVarnoCCIDServerDataClientInfo *>(dc->InfoList.GetItem(i));
                if (info != nullptr && info->hContext != 0) {
                    uint32_t hContext = info->hContext;
                    pcsc->SCardReleaseContext(hContext);
                    (void)DataClient_DelInfo(dc, hContext, 0, 1);  // likewise
                } else {
                    i++;
                }
            }
            (void)pcsc->ClosePCSC();  // the session ends whatever the back-ends answer
        }
    VNGUARD_END
    delete dc;
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, 0);
    return VNE_OK;
}

VNError TVarnoCCIDServer_VarnoComunica::DataClient_AddInfo(TVarnoCCIDServerDataClient *DataClient,
                                                           uint32_t hContext, uint32_t hCard)
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::DataClient_AddInfo";
    if (DataClient == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataClient=[%p]\n", (void *)DataClient);
        return VNE_INVALID_PARAM;
    }
    if (hContext == 0 && hCard == 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hContext=[0x%04X] hCard=[0x%04X]\n", hContext, hCard);
        return VNE_INVALID_PARAM;
    }
    TVarnoCCIDServerDataClientInfo *info = new (std::nothrow) TVarnoCCIDServerDataClientInfo{hContext, hCard};
    if (info == nullptr || !DataClient->InfoList.Add(info)) {
        delete info;
        VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoCCIDServerDataClientInfo()\n");
        return VNE_ALLOC_FAIL;
    }
    return VNE_OK;
}

VNError TVarnoCCIDServer_VarnoComunica::DataClient_DelInfo(TVarnoCCIDServerDataClient *DataClient,
                                                           uint32_t hContext, uint32_t hCard, int TryCloseAll)
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::DataClient_DelInfo";
    if (DataClient == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataClient=[%p]\n", (void *)DataClient);
        return VNE_INVALID_PARAM;
    }
    if (hContext == 0 && hCard == 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hContext=[0x%04X] hCard=[0x%04X]\n", hContext, hCard);
        return VNE_INVALID_PARAM;
    }
    for (uint32_t i = 0; i < DataClient->InfoList.Count;) {
        TVarnoCCIDServerDataClientInfo *info =
            static_cast<TVarnoCCIDServerDataClientInfo *>(DataClient->InfoList.GetItem(i));
        bool match = info != nullptr && ((hContext != 0 && info->hContext == hContext) ||
                                         (hCard != 0 && info->hCard == hCard));
        if (!match) {
            i++;
            continue;
        }
        DataClient->InfoList.Delete((int)i);
        delete info;
        if (!TryCloseAll)
            return VNE_OK;
    }
    return VNE_EMPTY;
}

// ---------------------------------------------------------------------------------------
// Command execution

static VNError InvalidLength(uint32_t Comando, size_t Len)
{
    VNLOG(VNLVL_ERROR, "TVarnoCCIDServer_VarnoComunica::ProcessaMessageFromClient",
          "%s: Msg recebida invalida, MsgRecv.LenFileData=[%llu]\n", FPCSC_FunctionName(Comando),
          (unsigned long long)Len);
    return VNE_INVALID_MSG_LEN;
}

VNError TVarnoCCIDServer_VarnoComunica::ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *DataClient,
                                                                  TVarnoComunicaMessageHeader *MessageRead,
                                                                  TVarnoMemory *DataRead, TVarnoMemory *DataResp)
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::ProcessaMessageFromClient";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    if (DataClient == nullptr || MessageRead == nullptr || DataRead == nullptr || DataResp == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataClient=[%p] MessageRead=[%p] DataRead=[%p] DataResp=[%p]\n",
              (void *)DataClient, (void *)MessageRead, (void *)DataRead, (void *)DataResp);
        VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, VNE_INVALID_PARAM);
        return VNE_INVALID_PARAM;
    }
    TVarnoCCIDServerDataClient *dc = static_cast<TVarnoCCIDServerDataClient *>(DataClient);
    uint32_t code = MessageRead->Comando;
    VNLOG(VNLVL_INFO, fn, "CCID_Processando[%d][%s]\n", (int)code, FPCSC_FunctionName(code));
    VNError result = VNE_OK;
    VNGUARD_BEGIN(fn)
        const uint8_t *data = DataRead->FileData;
        size_t len = DataRead->LenFileData;
        dc->ComandoAtual.store(code);
        if (IsStopping.load()) {
            VNLOG(VNLVL_ERROR, fn, "Servidor em parada, comando recusado\n");
            result = VNE_NOT_READY;
        } else if (dc->SessionPCSC == nullptr) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SessionPCSC=[%p]\n", (void *)dc->SessionPCSC);
            result = VNE_INVALID_PARAM;
        } else {
            switch (code) {
            case FPCSC_SCardEstablishContext: result = Cmd_EstablishContext(dc, data, len, DataResp); break;
            case FPCSC_SCardReleaseContext: result = Cmd_ReleaseContext(dc, data, len); break;
            case FPCSC_SCardIsValidContext: result = Cmd_IsValidContext(dc, data, len); break;
            case FPCSC_SCardConnect: result = Cmd_Connect(dc, data, len, DataResp); break;
            case FPCSC_SCardReconnect: result = Cmd_Reconnect(dc, data, len, DataResp); break;
            case FPCSC_SCardDisconnect: result = Cmd_Disconnect(dc, data, len); break;
            case FPCSC_SCardBeginTransaction: result = Cmd_BeginTransaction(dc, data, len); break;
            case FPCSC_SCardEndTransaction: result = Cmd_EndTransaction(dc, data, len); break;
            case FPCSC_SCardGetStatusChange: result = Cmd_GetStatusChange(dc, data, len, DataResp); break;
            case FPCSC_SCardTransmit: result = Cmd_Transmit(dc, data, len, DataResp); break;
            case FPCSC_SCardListReaders: result = Cmd_ListReaders(dc, data, len, DataResp); break;
            case FPCSC_SCardGetAttrib: result = Cmd_GetAttrib(dc, data, len, DataResp); break;
            case FPCSC_SCardFreeMemory:
                VNLOG(VNLVL_ERROR, fn, "FPCSC_SCardFreeMemory não supportado\n");
                result = VNE_PCSC_FREEMEMORY_NOT_SERVED;
                break;
            default:
                VNLOG(VNLVL_ERROR, fn, "MessageRead=[%d] não implementado\n", (int)code);
                result = VNE_NOT_IMPLEMENTED;
                break;
            }
        }
        dc->ComandoAtual.store(0);
    VNGUARD_END
    dc->ComandoAtual.store(0);
    // the answer was built in DataResp, from where it is sent
    if (result != VNE_OK)
        DataResp->Clear();
    VNLOG(result != VNE_OK ? VNLVL_ERROR : VNLVL_INFO, fn, "CCID_Processando[%d][%s] result=[%d]\n", (int)code,
          FPCSC_FunctionName(code), result);
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_EstablishContext(TVarnoCCIDServerDataClient *dc, const uint8_t *Data,
                                                             size_t Len, TVarnoMemory *Resp)
{
    uint32_t dwScope = 0;
    if (FPCSC_ParseReqU32(Data, Len, &dwScope) != VNE_OK)
        return InvalidLength(FPCSC_SCardEstablishContext, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    uint32_t hContext = 0;
    VNError result = pcsc->ResultToVNError(pcsc->SCardEstablishContext(dwScope, nullptr, nullptr, &hContext));
    if (result == VNE_OK) {
        pcsc->dwScope = dwScope;
        result = DataClient_AddInfo(dc, hContext, 0);
        if (result == VNE_OK)
            result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
                FPCSC_BuildAnsU32(w, hContext);
            });
    }
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_ReleaseContext(TVarnoCCIDServerDataClient *dc, const uint8_t *Data,
                                                           size_t Len)
{
    uint32_t hContext = 0;
    if (FPCSC_ParseReqU32(Data, Len, &hContext) != VNE_OK)
        return InvalidLength(FPCSC_SCardReleaseContext, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    VNError result = pcsc->ResultToVNError(pcsc->SCardReleaseContext(hContext));
    if (result == VNE_OK)
        result = DataClient_DelInfo(dc, hContext, 0, 0);
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_IsValidContext(TVarnoCCIDServerDataClient *dc, const uint8_t *Data,
                                                           size_t Len)
{
    uint32_t hContext = 0;
    if (FPCSC_ParseReqU32(Data, Len, &hContext) != VNE_OK)
        return InvalidLength(FPCSC_SCardIsValidContext, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    return pcsc->ResultToVNError(pcsc->SCardIsValidContext(hContext));
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_Connect(TVarnoCCIDServerDataClient *dc, const uint8_t *Data, size_t Len,
                                                    TVarnoMemory *Resp)
{
    FPCSC_ReqConnect req;
    if (FPCSC_ParseReqConnect(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardConnect, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    uint32_t hCard = 0, dwActiveProtocol = 0;
    VNError result = pcsc->ResultToVNError(pcsc->SCardConnect(req.hContext, req.szReader.c_str(), req.dwShareMode,
                                                              req.dwPreferredProtocols, &hCard, &dwActiveProtocol));
    if (result == VNE_OK) {
        result = DataClient_AddInfo(dc, 0, hCard);
        if (result == VNE_OK)
            result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
                FPCSC_BuildAnsConnect(w, hCard, dwActiveProtocol);
            });
    }
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_Reconnect(TVarnoCCIDServerDataClient *dc, const uint8_t *Data, size_t Len,
                                                      TVarnoMemory *Resp)
{
    FPCSC_ReqReconnect req;
    if (FPCSC_ParseReqReconnect(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardReconnect, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    uint32_t dwActiveProtocol = 0;
    VNError result = pcsc->ResultToVNError(pcsc->SCardReconnect(req.hCard, req.dwShareMode, req.dwPreferredProtocols,
                                                                req.dwInitialization, &dwActiveProtocol));
    if (result == VNE_OK)
        result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
            FPCSC_BuildAnsU32(w, dwActiveProtocol);
        });
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_Disconnect(TVarnoCCIDServerDataClient *dc, const uint8_t *Data, size_t Len)
{
    FPCSC_ReqCardDisposition req;
    if (FPCSC_ParseReqCardDisposition(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardDisconnect, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    VNError result = pcsc->ResultToVNError(pcsc->SCardDisconnect(req.hCard, req.dwDisposition));
    if (result == VNE_OK)
        result = DataClient_DelInfo(dc, 0, req.hCard, 0);
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_BeginTransaction(TVarnoCCIDServerDataClient *dc, const uint8_t *Data,
                                                             size_t Len)
{
    uint32_t hCard = 0;
    if (FPCSC_ParseReqU32(Data, Len, &hCard) != VNE_OK)
        return InvalidLength(FPCSC_SCardBeginTransaction, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    return pcsc->ResultToVNError(pcsc->SCardBeginTransaction(hCard));
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_EndTransaction(TVarnoCCIDServerDataClient *dc, const uint8_t *Data,
                                                           size_t Len)
{
    FPCSC_ReqCardDisposition req;
    if (FPCSC_ParseReqCardDisposition(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardEndTransaction, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    return pcsc->ResultToVNError(pcsc->SCardEndTransaction(req.hCard, req.dwDisposition));
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_GetStatusChange(TVarnoCCIDServerDataClient *dc, const uint8_t *Data,
                                                            size_t Len, TVarnoMemory *Resp)
{
    const char *fn = "TVarnoCCIDServer_VarnoComunica::ProcessaMessageFromClient";
    FPCSC_ReqGetStatusChange req;
    VNError result = FPCSC_ParseReqGetStatusChange(Data, Len, &req);
    if (result == VNE_INVALID_MSG_LEN) {
        if (Len < 12)
            return InvalidLength(FPCSC_SCardGetStatusChange, Len);
        VNLOG(VNLVL_ERROR, fn,
              "Msg recebida invalida, memReaderStates32.LenFileData=[%llu] SCARD_READERSTATE_32BITS=[%llu] cReaders=[%d]\n",
              (unsigned long long)(Len - 12), (unsigned long long)FPCSC_LEN_READERSTATE32, (int)req.cReaders);
        return result;
    }
    if (result != VNE_OK) {
        VNLOG(VNLVL_ERROR, fn, "FPCSC_SCardGetStatusChange: cReaders=[%u] acima do maximo=[%u]\n", req.cReaders,
              (unsigned)FPCSC_MAX_READERSTATES);
        return result;
    }
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    std::vector<SCARD_READERSTATE_32BITS> states(req.cReaders);
    for (uint32_t i = 0; i < req.cReaders; i++) {
        std::memset(&states[i], 0, sizeof states[i]);
        states[i].dwCurrentState = req.ReaderStates[i].dwCurrentState;
        states[i].dwEventState = req.ReaderStates[i].dwEventState;
    }
    // Each reader reference becomes the presented name it stands for; the reader list's
    // name ("\\?PnP?\Notification") is its own.
    const uint32_t pnp = FPCSC_ReaderReference(VNSC_PNP_NOTIFICATION);
    for (uint32_t i = 0; i < req.cReaders; i++) {
        states[i].szReader = pcsc->ReaderNameOfReference(req.ReaderStates[i].szReader);
        if (states[i].szReader == nullptr && req.ReaderStates[i].szReader == pnp)
            states[i].szReader = VNSC_PNP_NOTIFICATION;
    }
    uint32_t answer =
        pcsc->SCardGetStatusChange(req.hContext, req.dwTimeout, states.empty() ? nullptr : states.data(), req.cReaders);
    // A wait that ran out, or that the stop or the client's leaving ended, is no error on
    // the wire: it is answered 0 with the records as they stand, each with its reader's state.
    if (answer == VNSC_E_TIMEOUT || answer == VNSC_E_CANCELLED)
        answer = 0;
    result = pcsc->ResultToVNError(answer);
    if (result == VNE_OK) {
        for (uint32_t i = 0; i < req.cReaders; i++) {
            FPCSC_ReaderState32 &w = req.ReaderStates[i];
            w.dwCurrentState = states[i].dwCurrentState;
            w.dwEventState = states[i].dwEventState;
            w.cbAtr = states[i].cbAtr;
            std::memcpy(w.rgbAtr, states[i].rgbAtr, FPCSC_LEN_ATR);
        }
        result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
            FPCSC_BuildAnsReaderStates(w, req.ReaderStates.data(), req.cReaders);
        });
    }
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_Transmit(TVarnoCCIDServerDataClient *dc, const uint8_t *Data, size_t Len,
                                                     TVarnoMemory *Resp)
{
    FPCSC_ReqTransmit req;
    if (FPCSC_ParseReqTransmit(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardTransmit, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    // The response buffer never exceeds what PC/SC can return, whatever the client asked.
    uint32_t sizeRecv = FPCSC_TransmitRecvBufferSize(req.cbRecvLength);
    // The session's receive buffer grows to the largest response asked for and is kept.
    TVarnoMemory &recv = dc->Buffer;
    if (recv.LenFileData < sizeRecv + 1u) {
        recv.Clear();
        if (!recv.Alloc(sizeRecv + 1u))
            return VNE_ALLOC_FAIL;
    }
    SCARD_IO_REQUEST_32BITS sendPci{}, recvPci{};
    sendPci.dwProtocol = req.SendPci.dwProtocol;
    sendPci.cbPciLength = req.SendPci.cbPciLength;
    recvPci.dwProtocol = req.RecvPci.dwProtocol;
    recvPci.cbPciLength = req.RecvPci.cbPciLength;
    uint32_t cbRecvLength = sizeRecv;
    VNError result = pcsc->ResultToVNError(pcsc->SCardTransmit(req.hCard, &sendPci, req.pbSendBuffer, req.cbSendLength,
                                                               &recvPci, recv.FileData, &cbRecvLength));
    if (result == VNE_OK) {
        if (cbRecvLength > sizeRecv)
            cbRecvLength = sizeRecv;
        FPCSC_IORequest pci{(uint32_t)recvPci.dwProtocol, (uint32_t)recvPci.cbPciLength};
        result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
            FPCSC_BuildAnsTransmit(w, pci, recv.FileData, cbRecvLength);
        });
    }
    // the response stays in the answer only
    std::memset(recv.FileData, 0, std::min(cbRecvLength, sizeRecv));
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_ListReaders(TVarnoCCIDServerDataClient *dc, const uint8_t *Data, size_t Len,
                                                        TVarnoMemory *Resp)
{
    FPCSC_ReqListReaders req;
    if (FPCSC_ParseReqListReaders(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardListReaders, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    char *mszReaders = nullptr;
    uint32_t cchReaders = VNSC_AUTOALLOCATE;
    VNError result = pcsc->ResultToVNError(
        pcsc->SCardListReaders(req.hContext, req.mszGroups.c_str(), (char *)&mszReaders, &cchReaders));
    if (result == VNE_OK) {
        result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
            FPCSC_BuildAnsLenData(w, (const uint8_t *)mszReaders, mszReaders != nullptr ? cchReaders : 0);
        });
        pcsc->SCardFreeMemory(req.hContext, mszReaders);
    }
    return result;
}

VNError TVarnoCCIDServer_VarnoComunica::Cmd_GetAttrib(TVarnoCCIDServerDataClient *dc, const uint8_t *Data, size_t Len,
                                                      TVarnoMemory *Resp)
{
    FPCSC_ReqGetAttrib req;
    if (FPCSC_ParseReqGetAttrib(Data, Len, &req) != VNE_OK)
        return InvalidLength(FPCSC_SCardGetAttrib, Len);
    TVarnoPCSC *pcsc = dc->SessionPCSC;
    VNError result = pcsc->VerifyCard(req.hCard, nullptr);
    if (result != VNE_OK)
        return result;
    uint8_t *pbAttr = nullptr;
    uint32_t cbAttrLen = VNSC_AUTOALLOCATE;
    result = pcsc->ResultToVNError(pcsc->SCardGetAttrib(req.hCard, req.dwAttrId, (uint8_t *)&pbAttr, &cbAttrLen));
    if (result == VNE_OK) {
        result = FPCSC_BuildInto(Resp, [&](FPCSC_Writer w) {
            FPCSC_BuildAnsLenData(w, pbAttr, pbAttr != nullptr ? cbAttrLen : 0);
        });
        pcsc->SCardFreeMemory(pcsc->ContextBase, pbAttr);
    }
    return result;
}
