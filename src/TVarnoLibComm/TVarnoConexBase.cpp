#include "TVarnoConexBase.h"
#include <algorithm>
#include <cstring>
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPlatform.h"

// ---------------------------------------------------------------------------------------
// TVarnoConexBase

TVarnoConexBase::TVarnoConexBase()
    : VarnoConexServerBaseParent(nullptr), TO_WaitNext(10), TO_WaitFirst(4), TO_WaitAux(10),
      Connected(0), CommType(0), PortNumber(0), MaxBufferSize(1024), IsRunning(0), WorkerActive(0)
{
}

TVarnoConexBase::~TVarnoConexBase()
{
    WorkerJoin();
    if (WorkerThread.joinable()) WorkerThread.detach();  // destroyed on its own thread
}

VNError TVarnoConexBase::CheckConnected()
{
    return Connected.load() ? 0 : VNE_NO_CONNECTION;
}

void TVarnoConexBase::WorkerEntry(TVarnoConexBase *Self, TVarnoConexBase_FuncThread Func, void *Param)
{
    VNGUARD_BEGIN("TVarnoConexBase::WorkerEntry")
        Func(Param);
    VNGUARD_END
    Self->WorkerActive.store(0);
}

int TVarnoConexBase::WorkerStart(TVarnoConexBase_FuncThread Func, void *Param)
{
    static const char *fn = "TVarnoConexBase::WorkerStart";
    if (!Func) return 0;
    if (WorkerActive.load()) {
        VNLOG(VNLVL_ERROR, fn, "Thread ja esta em execução\n");
        return 0;
    }
    if (WorkerThread.joinable()) WorkerThread.join();  // the previous run has ended
    WorkerActive.store(1);
    try {
        WorkerThread = std::thread(WorkerEntry, this, Func, Param);
    } catch (...) {
        WorkerActive.store(0);
        VNLOG(VNLVL_ERROR, fn, "Falha ao criar thread\n");
        return 0;
    }
    return 1;
}

int TVarnoConexBase::WorkerIsRunning()
{
    return WorkerActive.load() ? 1 : 0;
}

void TVarnoConexBase::WorkerJoin()
{
    if (WorkerThread.joinable() && WorkerThread.get_id() != std::this_thread::get_id())
        WorkerThread.join();
}

// ---------------------------------------------------------------------------------------
// TVarnoConexClientBase

TVarnoConexClientBase::TVarnoConexClientBase() : IsBind(0), ConexServerBase(nullptr) {}

TVarnoConexClientBase::~TVarnoConexClientBase() {}

#define VN_BASE_CLASS_CALL(name)                                                                \
    VNLOG(VNLVL_ERROR, name, "Function '%s' called from Base Class\n", name);                   \
    return VNE_NOT_IMPLEMENTED

VNError TVarnoConexClientBase::Connect() { VN_BASE_CLASS_CALL("TVarnoConexClientBase::Connect"); }
VNError TVarnoConexClientBase::Disconnect() { VN_BASE_CLASS_CALL("TVarnoConexClientBase::Disconnect"); }
VNError TVarnoConexClientBase::WaitHandle(int, int, int, int)
{
    VN_BASE_CLASS_CALL("TVarnoConexClientBase::WaitHandle");
}
VNError TVarnoConexClientBase::SendBuff(const uint8_t *, uint32_t *)
{
    VN_BASE_CLASS_CALL("TVarnoConexClientBase::SendBuff");
}
VNError TVarnoConexClientBase::ReadBuff(uint8_t *, uint32_t *, int)
{
    VN_BASE_CLASS_CALL("TVarnoConexClientBase::ReadBuff");
}
VNError TVarnoConexClientBase::ReadBuffQueued(uint8_t *, uint32_t *) { return VNE_NOT_IMPLEMENTED; }
VNError TVarnoConexClientBase::Shutdown() { return 0; }
int TVarnoConexClientBase::IsStream() { return 1; }
int TVarnoConexClientBase::IsPeerGone() { return 0; }

VNError TVarnoConexClientBase::SendBuff(TVarnoMemory *BuffSend, int iSeg, int iMsSeg)
{
    if (!BuffSend) {
        VNLOG(VNLVL_ERROR, "TVarnoConexClientBase::SendBuff", "Parametro invalido, BuffSend=[%p]\n",
              (void *)BuffSend);
        return VNE_INVALID_PARAM;
    }
    uint32_t len = BuffSend->LenFileData;
    VNError result = SendBuff(BuffSend->FileData, &len, iSeg, iMsSeg);
    if (result == 0 && len > 0) BuffSend->DeleteBytes(0, std::min(len, BuffSend->LenFileData));
    return result;
}

VNError TVarnoConexClientBase::SendBuff(const uint8_t *BuffSend, uint32_t *LenBuffSend, int iSeg, int iMsSeg)
{
    VNError result = WaitHandle(0, 1, iSeg, iMsSeg);
    if (result == 0) result = SendBuff(BuffSend, LenBuffSend);
    return result;
}

VNError TVarnoConexClientBase::SendBuff(const uint8_t *BuffSend, uint32_t LenBuffSend, int iSeg, int iMsSeg)
{
    static const char *fn = "TVarnoConexClientBase::SendBuff";
    VNError result = 0;
    if (!BuffSend || LenBuffSend == 0) {
        VNLOG(VNLVL_ERROR, fn, " Parametros inválidos. buffRead=[%p]\n", (const void *)BuffSend);
        return VNE_INVALID_PARAM;
    }
    VNGUARD_BEGIN(fn)
        // The data is offered at once; the connection is waited on only while its send
        // queue is full, and never longer than the time given without the peer taking any
        // of it (a slow reader that keeps reading gets the whole buffer).
        int limit = VNConexWaitToMs(iSeg, iMsSeg);
        uint64_t deadline = limit >= 0 ? TVarnoRotPlatform::GetTickCount() + (uint64_t)limit : 0;
        result = CheckConnected();
        uint32_t sent = 0;
        int waited = 0;
        while (result == 0 && sent < LenBuffSend) {
            uint32_t now = LenBuffSend - sent;
            result = SendBuff(BuffSend + sent, &now);
            if (result != 0) break;
            if (now > 0) {
                sent += now;
                waited = 0;
                if (limit >= 0)
                    deadline = TVarnoRotPlatform::GetTickCount() + (uint64_t)limit;
                continue;
            }
            uint64_t tick = TVarnoRotPlatform::GetTickCount();
            if (limit >= 0 && tick >= deadline) {
                VNLOG(VNLVL_ERROR, fn, "Tempo esgotado no envio, enviados=[%u] de=[%u]\n", sent, LenBuffSend);
                result = VNE_TIMEOUT;
                break;
            }
            if (waited && limit < 0) {
                VNLOG(VNLVL_ERROR, fn, "SendBuff_Platform retornou LenBuffSendAtual=[ZERO]\n");
                result = VNE_COM_SEND_ZERO;
                break;
            }
            int left = limit >= 0 ? (int)(deadline - tick) : -1;
            result = WaitHandle(0, 1, left >= 0 ? left / 1000 : -1, left >= 0 ? left % 1000 : -1);
            waited = 1;
        }
    VNGUARD_END
    return result;
}

VNError TVarnoConexClientBase::ReadBuff(TVarnoMemory *BuffRead, int iSeg, int iMsSeg, int IsCheckConnection)
{
    if (!BuffRead) {
        VNLOG(VNLVL_ERROR, "TVarnoConexClientBase::ReadBuff", "Parametro invalido, BuffRead=[%p]\n",
              (void *)BuffRead);
        return VNE_INVALID_PARAM;
    }
    VNError result = WaitHandle(1, 0, iSeg, iMsSeg);
    if (result != 0) return result;
    if (BuffRead->LenFileData == 0 && !BuffRead->Alloc(MaxBufferSize)) return VNE_ALLOC_FAIL;
    uint32_t len = BuffRead->LenFileData;
    result = ReadBuff(BuffRead->FileData, &len, IsCheckConnection);
    if (result == 0 && len < BuffRead->LenFileData) BuffRead->DeleteEnd(BuffRead->LenFileData - len);
    return result;
}

VNError TVarnoConexClientBase::ReadBuff(uint8_t *BuffRead, uint32_t *LenBuffRecv, int iSeg, int iMsSeg,
                                        int IsCheckConnection)
{
    VNError result = WaitHandle(1, 0, iSeg, iMsSeg);
    if (result == 0) result = ReadBuff(BuffRead, LenBuffRecv, IsCheckConnection);
    return result;
}

VNError TVarnoConexClientBase::ReadBuffFull(uint8_t *BuffRead, uint32_t LenBuff, uint32_t *LenRead, int TimeoutMs)
{
    uint32_t got = 0;
    VNError result = 0;
    uint64_t deadline = TimeoutMs >= 0 ? TVarnoRotPlatform::GetTickCount() + (uint64_t)TimeoutMs : 0;
    if (!BuffRead && LenBuff) result = VNE_INVALID_PARAM;
    while (result == 0 && got < LenBuff) {
        int seg = -1, ms = -1;
        if (TimeoutMs >= 0) {
            uint64_t now = TVarnoRotPlatform::GetTickCount();
            if (now >= deadline) {
                result = VNE_TIMEOUT;
                break;
            }
            uint64_t left = deadline - now;
            seg = (int)(left / 1000);
            ms = (int)(left % 1000);
        }
        // what is already queued is taken at once; only what has yet to come is waited for
        uint32_t n = LenBuff - got;
        result = ReadBuffQueued(BuffRead + got, &n);
        if (result == 0 && n > 0) {
            if (n > LenBuff - got) n = LenBuff - got;
            got += n;
            continue;
        }
        if (result != 0 && result != VNE_NOT_IMPLEMENTED) break;
        result = WaitHandle(1, 0, seg, ms);
        if (result != 0) break;
        n = LenBuff - got;
        result = ReadBuff(BuffRead + got, &n, 0);
        if (result != 0) break;
        if (n > LenBuff - got) n = LenBuff - got;
        got += n;
    }
    if (LenRead) *LenRead = got;
    return result;
}

// ---------------------------------------------------------------------------------------
// TVarnoConexServerBaseDataClient

TVarnoConexServerBaseDataClient::TVarnoConexServerBaseDataClient(TVarnoConexServerBase *Server)
    : ConexServerBase(Server), ServerRegistered(Server)
{
    if (Server) {
        std::lock_guard<std::mutex> lock(Server->DataClientMutex);
        Server->DataClientList.push_back(this);
    }
}

TVarnoConexServerBaseDataClient::~TVarnoConexServerBaseDataClient()
{
    if (ServerRegistered) {
        std::lock_guard<std::mutex> lock(ServerRegistered->DataClientMutex);
        auto &l = ServerRegistered->DataClientList;
        auto it = std::find(l.begin(), l.end(), this);
        if (it != l.end()) l.erase(it);
    }
}

// ---------------------------------------------------------------------------------------
// TVarnoConexServerBase

TVarnoConexServerBase::TVarnoConexServerBase() : OnClientServeData(nullptr), OnClientServe(nullptr) {}

TVarnoConexServerBase::~TVarnoConexServerBase()
{
    Connected.store(0);
    IsRunning.store(0);
    WorkerJoin();
    StopAcceptedClients();
}

VNError TVarnoConexServerBase::DataClient_Create(TVarnoConexServerBaseDataClient **DataClient)
{
    if (!DataClient) {
        VNLOG(VNLVL_ERROR, "TVarnoConexServerBase::DataClient_Create", "Parametro invalido, DataClient=[%p]\n",
              (void *)DataClient);
        return VNE_INVALID_PARAM;
    }
    if (VarnoConexServerBaseParent) return VarnoConexServerBaseParent->DataClient_Create(DataClient);
    TVarnoConexServerBaseDataClient *dc = new (std::nothrow) TVarnoConexServerBaseDataClient(this);
    if (!dc) return VNE_ALLOC_FAIL;
    *DataClient = dc;
    return 0;
}

VNError TVarnoConexServerBase::DataClient_Destroy(TVarnoConexServerBaseDataClient *DataClient)
{
    if (!DataClient) {
        VNLOG(VNLVL_ERROR, "TVarnoConexServerBase::DataClient_Destroy", "Parametro invalido, DataClient=[%p]\n",
              (void *)DataClient);
        return VNE_INVALID_PARAM;
    }
    if (VarnoConexServerBaseParent) return VarnoConexServerBaseParent->DataClient_Destroy(DataClient);
    delete DataClient;
    return 0;
}

VNError TVarnoConexServerBase::ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *DataClient,
                                                         TVarnoComunicaMessageHeader *MessageRead,
                                                         TVarnoMemory *DataRead, TVarnoMemory *DataResp)
{
    static const char *fn = "TVarnoConexServerBase::ProcessaMessageFromClient";
    if (VarnoConexServerBaseParent)
        return VarnoConexServerBaseParent->ProcessaMessageFromClient(DataClient, MessageRead, DataRead, DataResp);
    VNLOG(VNLVL_ERROR, fn, "Função '%s' nao foi implemetnado na clase\n", fn);
    return VNE_NOT_IMPLEMENTED;
}

VNError TVarnoConexServerBase::AfterAnswer(TVarnoConexServerBaseDataClient *, TVarnoComunicaMessageHeader *,
                                           VNError, VNError ResultWrite)
{
    return ResultWrite;
}

VNError TVarnoConexServerBase::FuncClientProcessa(TVarnoConexClientBase *ConexClientBase)
{
    static const char *fn = "TVarnoConexServerBase::FuncClientProcessa";
    if (!ConexClientBase) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ConexClientBase=[%p]\n", (void *)ConexClientBase);
        return VNE_INVALID_PARAM;
    }
    VNTRACE_IN(VNLVL_TRACE_PROTO, fn);
    TVarnoConexServerBaseDataClient *DataClient = nullptr;
    VNError result = DataClient_Create(&DataClient);
    if (result != 0 || !DataClient) {
        VNLOG(VNLVL_ERROR, fn, "Falhan na DataClient_Create( &DataClient )\n");
        if (result == 0) result = VNE_INVALID_PARAM;
        VNTRACE_OUT_R(VNLVL_TRACE_PROTO, fn, result);
        return result;
    }
    VNGUARD_BEGIN(fn)
        TVarnoMemory DataRead, DataResp;
        DataClient->ConexServerBase = this;
        DataClient->ComunicaProtocol.IsServerSide = 1;
        DataClient->ComunicaProtocol.ConexClientBase = ConexClientBase;
        int First = 1;
        while (result == 0) {
            result = CheckConnected();
            if (result != 0) break;
            int Wait = First ? ConexClientBase->TO_WaitFirst : ConexClientBase->TO_WaitNext;
            result = ConexClientBase->WaitHandle(1, 0, Wait, Wait < 0 ? -1 : 0);
            if (result == VNE_TIMEOUT || result == VNE_EMPTY) {
                // idle notice; its own result does not matter, the session ends
                (void)DataClient->ComunicaProtocol.WriteMessage(VNCOM_VARNOLIB_CMD_IDLE, VNE_COM_IDLE_NOTICE,
                                                                nullptr, nullptr, 0);
                break;
            }
            if (result != 0) break;
            First = 0;
            TVarnoComunicaMessageHeader MessageRead;
            std::memset(&MessageRead, 0, sizeof(MessageRead));
            DataRead.Clear();
            result = DataClient->ComunicaProtocol.ReadMessage(&MessageRead, &DataRead, 0);
            if (result != 0) break;
            DataResp.Clear();
            VNError P = ProcessaMessageFromClient(DataClient, &MessageRead, &DataRead, &DataResp);
            VNError W = DataClient->ComunicaProtocol.WriteMessage(MessageRead.Comando, (uint32_t)P, &DataResp, 1);
            result = AfterAnswer(DataClient, &MessageRead, P, W);
        }
    VNGUARD_END
    DataClient_Destroy(DataClient);
    VNTRACE_OUT_R(VNLVL_TRACE_PROTO, fn, result);
    return result;
}

static int localFuncWaitClientConex(void *Param)
{
    static const char *fn = "localFuncWaitClientConex";
    VNLOG(VNLVL_TRACE_PROTO, fn, "<%s ConexServerBase=[%p]>\n", fn, Param);
    // a thread function's result is not used; the accept loop logs its failures
    (void)((TVarnoConexServerBase *)Param)->FuncWaitClientConex();
    VNTRACE_OUT(VNLVL_TRACE_PROTO, fn);
    return 0;
}

static int localFuncClientProcess(void *Param)
{
    static const char *fn = "localFuncClientProcess";
    TVarnoConexClientBase *NewClient = (TVarnoConexClientBase *)Param;
    VNLOG(VNLVL_TRACE_PROTO, fn, "<%s NewClient=[%p]>\n", fn, Param);
    if (NewClient && NewClient->ConexServerBase) {
        NewClient->Connected.store(1);
        NewClient->IsRunning.store(1);
        NewClient->ConexServerBase->FuncClientProcessa(NewClient);
        NewClient->Disconnect();
        NewClient->IsRunning.store(0);
    }
    VNTRACE_OUT(VNLVL_TRACE_PROTO, fn);
    return 0;
}

VNError TVarnoConexServerBase::StartServer()
{
    static const char *fn = "TVarnoConexServerBase::StartServer";
    // The flags are up before the thread exists, so a stop that follows at once is seen.
    Connected.store(1);
    IsRunning.store(1);
    if (!WorkerStart(localFuncWaitClientConex, this)) {
        Connected.store(0);
        IsRunning.store(0);
        VNLOG(VNLVL_ERROR, fn, "Falha ao criar thread, localThreadWaitClient\n");
        return VNE_CONEX_THREAD_FAIL;
    }
    return 0;
}

VNError TVarnoConexServerBase::WaitNewClient(TVarnoConexClientBase **SetNewClient)
{
    static const char *fn = "TVarnoConexServerBase::WaitNewClient";
    if (!SetNewClient) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetNewClient=[%p]\n", (void *)SetNewClient);
        return VNE_INVALID_PARAM;
    }
    if (!*SetNewClient) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, *SetNewClient=[%p]\n", (void *)*SetNewClient);
        return VNE_INVALID_PARAM;
    }
    std::lock_guard<std::mutex> lock(AcceptedMutex);
    AcceptedList.push_back(*SetNewClient);
    return 0;
}

VNError TVarnoConexServerBase::FuncWaitClientConex()
{
    static const char *fn = "TVarnoConexServerBase::FuncWaitClientConex";
    // Connected and IsRunning were raised by StartServer before this thread existed: raising
    // them here could undo a stop that came first.
    while (Connected.load() && IsRunning.load()) {
        ReapClients();
        TVarnoConexClientBase *NewClient = nullptr;
        VNError r = WaitNewClient(&NewClient);
        if (!Connected.load() || !IsRunning.load()) break;  // a recorded client is stopped by Disconnect
        if (r != 0) {
            for (int i = 0; i < 10 && Connected.load() && IsRunning.load(); i++) TVarnoRotPlatform::Sleep(10);
            VNLOG(VNLVL_ERROR, fn, "Falha na WaitNewClient result=[%d]\n", r);
            continue;
        }
        if (!NewClient) {
            VNLOG(VNLVL_ERROR, fn, "NewClient=[%p] é invalido, CommType=[%d]\n", (void *)NewClient, CommType);
            continue;
        }
        NewClient->ConexServerBase = this;
        NewClient->TO_WaitNext = TO_WaitNext;
        NewClient->TO_WaitFirst = TO_WaitFirst;
        NewClient->TO_WaitAux = TO_WaitAux;
        if (OnClientServe) {
            NewClient->Connected.store(1);
            NewClient->IsRunning.store(1);
            OnClientServe(NewClient, OnClientServeData);
            NewClient->Disconnect();
            NewClient->IsRunning.store(0);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(AcceptedMutex);
            ClientThreadList.push_back(NewClient);
        }
        if (!NewClient->WorkerStart(localFuncClientProcess, NewClient)) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao criar thread do cliente, NewClient=[%p]\n", (void *)NewClient);
            NewClient->Disconnect();  // reaped with the others: its worker never ran
        }
    }
    IsRunning.store(0);
    return 0;
}

uint32_t TVarnoConexServerBase::ReapClients()
{
    std::vector<TVarnoConexClientBase *> ended;
    {
        std::lock_guard<std::mutex> lock(AcceptedMutex);
        for (size_t i = 0; i < AcceptedList.size();) {
            TVarnoConexClientBase *c = AcceptedList[i];
            if (!c->WorkerIsRunning() && !c->IsRunning.load()) {
                ended.push_back(c);
                AcceptedList.erase(AcceptedList.begin() + (long)i);
                auto it = std::find(ClientThreadList.begin(), ClientThreadList.end(), c);
                if (it != ClientThreadList.end()) ClientThreadList.erase(it);
            } else {
                i++;
            }
        }
    }
    for (TVarnoConexClientBase *c : ended) {
        c->WorkerJoin();
        delete c;
    }
    return (uint32_t)ended.size();
}

uint32_t TVarnoConexServerBase::CountAccepted()
{
    std::lock_guard<std::mutex> lock(AcceptedMutex);
    return (uint32_t)AcceptedList.size();
}

uint32_t TVarnoConexServerBase::CountDataClients()
{
    std::lock_guard<std::mutex> lock(DataClientMutex);
    return (uint32_t)DataClientList.size();
}

void TVarnoConexServerBase::WakeAcceptedClients()
{
    std::lock_guard<std::mutex> lock(AcceptedMutex);
    for (TVarnoConexClientBase *c : AcceptedList) {
        c->Connected.store(0);
        c->Shutdown();
    }
}

uint32_t TVarnoConexServerBase::CountRunningClients()
{
    std::lock_guard<std::mutex> lock(AcceptedMutex);
    uint32_t n = 0;
    for (TVarnoConexClientBase *c : AcceptedList)
        if (c->WorkerIsRunning())
            n++;
    return n;
}

void TVarnoConexServerBase::StopAcceptedClients()
{
    std::vector<TVarnoConexClientBase *> all;
    {
        std::lock_guard<std::mutex> lock(AcceptedMutex);
        all.swap(AcceptedList);
        ClientThreadList.clear();
    }
    for (TVarnoConexClientBase *c : all) {
        c->Connected.store(0);
        c->Shutdown();   // wakes its session thread wherever it blocks
    }
    for (TVarnoConexClientBase *c : all) {
        c->WorkerJoin();
        delete c;        // its destructor closes the socket
    }
}

VNError TVarnoConexServerBase::Disconnect()
{
    static const char *fn = "TVarnoConexServerBase::Disconnect";
    VNLOG(VNLVL_ERROR, fn, "Function '%s' called from Base Class\n", fn);
    return DisconnectAccepted();
}

VNError TVarnoConexServerBase::DisconnectAccepted()
{
    Connected.store(0);
    IsRunning.store(0);
    WorkerJoin();
    StopAcceptedClients();
    return VNE_NOT_IMPLEMENTED;
}
