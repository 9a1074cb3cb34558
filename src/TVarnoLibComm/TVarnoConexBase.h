#pragma once
// Abstract connection classes: TVarnoConexBase (settings, state, worker thread),
// TVarnoConexClientBase (byte-stream connection with connect, disconnect, wait, send and
// read), TVarnoConexServerBase (listening server with an accept thread and one session
// thread per client running the read-process-answer loop) and the per-client session
// object TVarnoConexServerBaseDataClient.
//
// Waits are iSeg seconds plus iMsSeg milliseconds; both negative means no limit; a wait
// that runs out gives 30.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include "TVarnoDefs.h"
#include "TVarnoMemory.h"
#include "TVarnoComunicaProtocol.h"

class TVarnoConexServerBase;
class TVarnoConexServerBaseDataClient;

// Thread function of a connection's worker thread.
typedef int (*TVarnoConexBase_FuncThread)(void *Param);

class TVarnoConexBase {
public:
    TVarnoConexServerBase *VarnoConexServerBaseParent;  // does the per-client work; not owned
    int32_t TO_WaitNext;     // seconds; a server's wait for a client's next message (10)
    int32_t TO_WaitFirst;    // seconds; a server's wait for a client's first message (4)
    int32_t TO_WaitAux;      // third wait value (10), handed on with the two waits
    std::atomic<uint32_t> Connected;
    uint32_t CommType;       // 1 IP client, 3 IP server, 0 in the base
    TVarnoMemory HostName;
    TVarnoMemory HostIPV4;
    uint32_t PortNumber;
    uint32_t MaxBufferSize;  // 1024: how many bytes a read into an empty buffer asks for
    std::atomic<uint32_t> IsRunning;  // 1 while a thread runs this object's loop

    TVarnoConexBase();
    virtual ~TVarnoConexBase();
    TVarnoConexBase(const TVarnoConexBase &) = delete;
    TVarnoConexBase &operator=(const TVarnoConexBase &) = delete;

    [[nodiscard]] virtual VNError CheckConnected();

    // Worker thread: accept thread of a server, client thread of an accepted connection.
    int WorkerStart(TVarnoConexBase_FuncThread Func, void *Param);
    int WorkerIsRunning();   // 1 from WorkerStart until the function has returned
    void WorkerJoin();       // waits for the function to return (not from the thread itself)

private:
    std::thread WorkerThread;
    std::atomic<uint32_t> WorkerActive;
    static void WorkerEntry(TVarnoConexBase *Self, TVarnoConexBase_FuncThread Func, void *Param);
};

// A wait given in seconds and milliseconds, in milliseconds; both negative: no limit.
inline int VNConexWaitToMs(int iSeg, int iMsSeg)
{
    if (iSeg < 0 && iMsSeg < 0) return -1;
    long ms = (long)(iSeg > 0 ? iSeg : 0) * 1000L + (iMsSeg > 0 ? iMsSeg : 0);
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

// Answers of TVarnoConexClientBase::IsPeerGone besides 0.
#define VNPEER_GONE 1
#define VNPEER_SHUT 2

class TVarnoConexClientBase : public TVarnoConexBase {
public:
    uint32_t IsBind;                         // set on a server's listening connection
    TVarnoConexServerBase *ConexServerBase;  // the server that accepted it; not owned

    TVarnoConexClientBase();
    ~TVarnoConexClientBase() override;

    [[nodiscard]] virtual VNError Connect();
    [[nodiscard]] virtual VNError Disconnect();
    [[nodiscard]] virtual VNError WaitHandle(int waitReceive, int waitSent, int iSeg, int iMsSeg);
    [[nodiscard]] virtual VNError SendBuff(const uint8_t *BuffSend, uint32_t *LenBuffSend);
    [[nodiscard]] virtual VNError ReadBuff(uint8_t *BuffRead, uint32_t *LenBuffRecv, int IsCheckConnection);
    // Reads what is already queued, without waiting: *LenBuffRecv becomes the count read,
    // 0 when nothing is queued; a closed or failed connection gives the error ReadBuff
    // gives. Base: VNE_NOT_IMPLEMENTED, nothing read (the caller waits and reads instead).
    [[nodiscard]] virtual VNError ReadBuffQueued(uint8_t *BuffRead, uint32_t *LenBuffRecv);
    // Wakes every thread blocked on this connection (wait, read, send) without releasing
    // it; the owner joins those threads and then disconnects. Base: 0, nothing to wake.
    [[nodiscard]] virtual VNError Shutdown();
    // 1 for a byte stream (a message may leave in one write), 0 for datagrams.
    virtual int IsStream();
    // Without waiting and without taking any byte: VNPEER_GONE when the connection failed
    // (reset, or keepalive found the peer unreachable), VNPEER_SHUT when the peer shut down
    // its sending side (it may still read the answers to what it sent; a peer that closed
    // looks the same until something is sent to it), else 0 (also while requests it sent
    // are queued). May be called from another thread than the one that uses and closes the
    // connection. Base: 0, nothing known.
    virtual int IsPeerGone();

    // Send and read helpers: each waits first, then calls the virtual operations.
    [[nodiscard]] VNError SendBuff(TVarnoMemory *BuffSend, int iSeg, int iMsSeg);
    [[nodiscard]] VNError SendBuff(const uint8_t *BuffSend, uint32_t *LenBuffSend, int iSeg, int iMsSeg);
    [[nodiscard]] VNError SendBuff(const uint8_t *BuffSend, uint32_t LenBuffSend, int iSeg, int iMsSeg);
    [[nodiscard]] VNError ReadBuff(TVarnoMemory *BuffRead, int iSeg, int iMsSeg, int IsCheckConnection);
    [[nodiscard]] VNError ReadBuff(uint8_t *BuffRead, uint32_t *LenBuffRecv, int iSeg, int iMsSeg,
                     int IsCheckConnection);
    // Complete read: LenBuff bytes, waiting for each further piece until TimeoutMs has
    // passed since the call (negative: no limit). *LenRead receives the count read, also
    // on failure. A deadline that passes gives 30.
    [[nodiscard]] VNError ReadBuffFull(uint8_t *BuffRead, uint32_t LenBuff, uint32_t *LenRead, int TimeoutMs);
};

// Per-client handler used instead of a client thread (runs on the accept thread).
typedef void (*TVarnoConexServerBase_FuncClientServe)(TVarnoConexClientBase *Client, void *Data);

class TVarnoConexServerBase : public TVarnoConexBase {
public:
    std::vector<TVarnoConexClientBase *> ClientThreadList;  // connections with a client thread
    std::mutex DataClientMutex;
    std::vector<TVarnoConexServerBaseDataClient *> DataClientList;  // live sessions, not owned
    void *OnClientServeData;
    TVarnoConexServerBase_FuncClientServe OnClientServe;
    std::mutex AcceptedMutex;
    std::vector<TVarnoConexClientBase *> AcceptedList;  // every accepted connection, owned
    // Connections closed at once because the process had no descriptor left for them.
    std::atomic<uint64_t> RefusedNoDescriptor{0};

    TVarnoConexServerBase();
    // A derived server whose threads call its own overrides must stop them (Disconnect)
    // in its own destructor.
    ~TVarnoConexServerBase() override;

    [[nodiscard]] virtual VNError DataClient_Create(TVarnoConexServerBaseDataClient **DataClient);
    [[nodiscard]] virtual VNError DataClient_Destroy(TVarnoConexServerBaseDataClient *DataClient);
    [[nodiscard]] virtual VNError ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *DataClient,
                                              TVarnoComunicaMessageHeader *MessageRead,
                                              TVarnoMemory *DataRead, TVarnoMemory *DataResp);
    [[nodiscard]] virtual VNError FuncClientProcessa(TVarnoConexClientBase *ConexClientBase);
    [[nodiscard]] virtual VNError AfterAnswer(TVarnoConexServerBaseDataClient *DataClient,
                                TVarnoComunicaMessageHeader *MessageRead, VNError ResultProcessa,
                                VNError ResultWrite);
    [[nodiscard]] virtual VNError StartServer();
    [[nodiscard]] virtual VNError WaitNewClient(TVarnoConexClientBase **SetNewClient);
    [[nodiscard]] virtual VNError Disconnect();

    // The accept loop run by the worker thread.
    [[nodiscard]] VNError FuncWaitClientConex();
    // Destroys the accepted connections whose session has ended (joined first). The accept
    // thread calls it, so a long-running server holds only its live sessions.
    uint32_t ReapClients();
    // Number of accepted connections held (live and not yet reaped).
    uint32_t CountAccepted();
    // Number of live sessions.
    uint32_t CountDataClients();
    // Wakes every accepted connection's thread wherever it blocks (as a stop does) without
    // waiting for it: a session ends at its next read or write. Stop them with Disconnect.
    void WakeAcceptedClients();
    // Number of accepted connections whose thread still runs.
    uint32_t CountRunningClients();

protected:
    // Stops every accepted connection: wakes it, joins its thread, destroys it.
    void StopAcceptedClients();
    // The work of the base Disconnect (accept thread stopped, accepted connections
    // destroyed) for a derived server's own Disconnect; the same result.
    [[nodiscard]] VNError DisconnectAccepted();
};

class TVarnoConexServerBaseDataClient {
public:
    TVarnoMemory Buffer;                          // owned; not used by these classes
    TVarnoConexServerBase *ConexServerBase;       // the server it is registered with
    TVarnoComunicaProtocol ComunicaProtocol;      // the session's message endpoint

    explicit TVarnoConexServerBaseDataClient(TVarnoConexServerBase *Server);
    virtual ~TVarnoConexServerBaseDataClient();
    TVarnoConexServerBaseDataClient(const TVarnoConexServerBaseDataClient &) = delete;
    TVarnoConexServerBaseDataClient &operator=(const TVarnoConexServerBaseDataClient &) = delete;

private:
    // The server whose list holds this session (ConexServerBase may be changed later by
    // the session loop; the registration is undone where it was made).
    TVarnoConexServerBase *ServerRegistered;
};
