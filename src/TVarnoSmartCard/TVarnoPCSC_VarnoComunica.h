#pragma once
// The remote back-end of the PC/SC multiplexer: each supported operation travels as one
// FPCSC command message to a server of the message protocol (another instance of this
// service, for example) and its answer is turned back into the operation's outputs and
// PC/SC result. Status, Control, ListReaderGroups and SetAttrib are not served (120,
// nothing sent); FreeMemory is local. Status-change waits send nothing on the session's
// connection: the readers' states come from the watcher of that server that every remote
// back-end of the process shares (TVarnoRemoteReaderWatch), and Cancel only wakes the wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TVarnoComunica.h"
#include "TVarnoComunicaProtocol.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoPCSC.h"

class TVarnoJSON;
class TVarnoRemoteReaderWatch;

class TVarnoPCSC_VarnoComunica : public TVarnoPCSCBase, private TVarnoPCSCWaitListener {
public:
    // How long an exchange that the server answers at once (opening, checking and closing a
    // context, listing readers) waits for its answer, and a TCP connect for the server to
    // take the connection, in seconds; past it the connection is closed (the server frees
    // that session's contexts and cards) and the operation fails, so that the multiplexer
    // goes on without this back-end. The limit is on the server's silence: while the server
    // answers the process's other connections to it within the limit (a loaded server, whose
    // own pcscd may keep it waiting), the exchange waits on, up to
    // TVarnoPeerHeard::MaxWaitFactor limits in all. A healthy server answers these in
    // milliseconds; the limit keeps a session's set-up beside a silent server within a few
    // seconds, since a session's back-ends are opened at once. The exchanges that reach a card or may wait
    // on another client's transaction there have no limit; they end when the session ends
    // or the link dies.
    static constexpr int32_t AnswerLimitSec = 3;
    // The same limit in a client program, whose server is a service that itself gives each
    // of its own back-ends up to AnswerLimitSec before it answers: more than that, so that a
    // service that waits on a silent back-end of its own is not cut by its clients.
    static constexpr int32_t ClientAnswerLimitSec = 10;
    // What the watcher's status-change wait at the server may take beyond its own dwTimeout
    // before the server counts as gone.
    static constexpr int32_t WaitMarginSec = 5;

    int32_t PortNumber;        // server port
    int32_t LimitSec = AnswerLimitSec;  // AnswerLimitSec in a service, ClientAnswerLimitSec in a client program
    uint32_t TypeConexao;      // facade connection type: 1 TCP, 2 UDP
    TVarnoMemory HostName;     // server host name or address
    TVarnoList MemFreeList;    // owned TVarnoMemory* handed out for SCARD_AUTOALLOCATE answers
    TVarnoComunica Comunica;   // builds and owns the client connection
    TVarnoComunicaProtocol ComunicaProtocol;  // frames the messages on that connection

    TVarnoPCSC_VarnoComunica();
    ~TVarnoPCSC_VarnoComunica() override;

    uint32_t SCardEstablishContext(uint32_t dwScope, const void *pvReserved1,
                                   const void *pvReserved2, uint32_t *phContext) override;
    uint32_t SCardReleaseContext(uint32_t hContext) override;
    uint32_t SCardIsValidContext(uint32_t hContext) override;
    uint32_t SCardConnect(uint32_t hContext, const char *szReader, uint32_t dwShareMode,
                          uint32_t dwPreferredProtocols, uint32_t *phCard,
                          uint32_t *pdwActiveProtocol) override;
    uint32_t SCardReconnect(uint32_t hCard, uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                            uint32_t dwInitialization, uint32_t *pdwActiveProtocol) override;
    uint32_t SCardDisconnect(uint32_t hCard, uint32_t dwDisposition) override;
    uint32_t SCardBeginTransaction(uint32_t hCard) override;
    uint32_t SCardEndTransaction(uint32_t hCard, uint32_t dwDisposition) override;
    uint32_t SCardStatus(uint32_t hCard, char *szReaderName, uint32_t *pcchReaderLen,
                         uint32_t *pdwState, uint32_t *pdwProtocol, uint8_t *pbAtr,
                         uint32_t *pcbAtrLen) override;
    // Looks at the watcher's states (LookStatus) and sleeps until the watcher tells of a
    // change, dwTimeout runs out, SCardCancel or CancelWaits comes; nothing is sent on the
    // session's connection, and no thread or connection is taken for the wait. 0 when a
    // record changed, or at once when no record can change any more (each names a reader
    // the server, reached, does not list, and the caller knows it unknown); SCARD_E_TIMEOUT
    // and SCARD_E_CANCELLED with the records' states as looked. A server that cannot be
    // reached makes its readers SCARD_STATE_UNKNOWN.
    uint32_t SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                  SCARD_READERSTATE_32BITS *rgReaderStates,
                                  uint32_t cReaders) override;
    uint32_t SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                          uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                          uint32_t *lpBytesReturned) override;
    // The response is copied into pbRecvBuffer up to the *pcbRecvLength the caller gave;
    // a longer response is refused with SCARD_E_INSUFFICIENT_BUFFER and *pcbRecvLength set
    // to the length the server announced.
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                           const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                           uint32_t *pcbRecvLength) override;
    uint32_t SCardListReaderGroups(uint32_t hContext, char *mszGroups,
                                   uint32_t *pcchGroups) override;
    uint32_t SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                              uint32_t *pcchReaders) override;
    uint32_t SCardFreeMemory(uint32_t hContext, const void *pvMem) override;
    // Ends a status-change wait under way (wakes it). Not under any lock the wait holds.
    uint32_t SCardCancel(uint32_t hContext) override;
    uint32_t SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                            uint32_t *pcbAttrLen) override;
    uint32_t SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                            uint32_t cbAttrLen) override;

    uint32_t GetTypeConexao() const override { return TypeConexao; }

    // The server's readers' states are kept by the shared watcher, started by the first of
    // these calls (or the first wait) of the back-end and kept while the back-end lives.
    bool KeepsReaderStates() override { return true; }
    // Records name the server's readers as this session's list (its last ListReaders) gives
    // them. While the watcher has not heard the server yet, a record keeps the state the
    // caller gave and can change (listeners are told once it has). A reader of a server
    // that cannot be reached is SCARD_STATE_UNKNOWN and can change (the server may list it
    // again); one the server, reached, does not list is UNKNOWN and cannot.
    uint32_t LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                        bool *CanChange) override;
    bool CountReaders(uint32_t *Count) override;
    void AddWaitListener(TVarnoPCSCWaitListener *Listener) override;
    uint32_t FirstLookLeftMs() override;
    void RemoveWaitListener(TVarnoPCSCWaitListener *Listener) override;
    // The watcher of this back-end's server, started when none runs; null when memory runs out.
    TVarnoRemoteReaderWatch *Watcher();

    // Shuts the connection down, which ends an exchange waiting on the server; the server
    // takes it as this client gone, ends that session and frees its contexts and cards.
    // From then on every exchange fails at once as with no connection, so that the ending
    // session does not wait on the server again.
    uint32_t CancelWaits() override;
    // The same at the stop, so that the session's teardown sends nothing to a server that
    // may not answer.
    void DropLinkAtStop() override { (void)CancelWaits(); }

    // One exchange: CodeFunction with MsgSend, the answer's data in MsgRecv. TimeOutSeg
    // negative: no limit. VNError.
    // One request of one or two words (hCard, and dwDisposition when given) without answer
    // data, run as the operation fn; 147 becomes Replace147.
    [[nodiscard]] VNError SimpleCall(const char *fn, uint16_t Code, VNError Replace147, uint32_t hCard,
                                     const uint32_t *dwDisposition);
    [[nodiscard]] VNError ProcessaMessage(uint16_t CodeFunction, TVarnoMemory *MsgSend, TVarnoMemory *MsgRecv,
                            int32_t TimeOutSeg);
    // Hands an answer's bytes to the caller: BuffOrigem the received bytes (*LenBuffToCopy
    // of them); BuffToCopy the caller's buffer of LenBuffToCopyOld bytes, or with
    // LenBuffToCopyOld SCARD_AUTOALLOCATE the place for a pointer to a new buffer of
    // MemFreeList. VNError.
    [[nodiscard]] VNError MemFreeList_Alloc(const uint8_t *BuffOrigem, void *BuffToCopy,
                              uint32_t LenBuffToCopyOld, uint32_t *LenBuffToCopy);
    // Frees the handed-out buffer Buff, or every buffer with ClearAll. VNError: 0 found,
    // 6 not in the list (also at the end of ClearAll).
    [[nodiscard]] VNError MemFreeList_Free(int ClearAll, const void *Buff);

private:
    // Guards the facade's client object (made by Config, freed by Disconnect) against
    // CancelWaits from another thread; never held across an exchange.
    std::mutex LinkMutex;
    std::atomic<bool> IsAbandoned{false};  // set by CancelWaits

    // The shared watcher of the server, once a wait or a look has needed it.
    std::shared_ptr<TVarnoRemoteReaderWatch> Watch;
    // The server's reader names on the session's own connection (its last ListReaders):
    // a wait's record names one of them.
    std::vector<std::string> MainReaders;

    // The back-end's own waits sleep on WaitWake; WaitChanges counts the watcher's news and
    // WaitCancelCount the cancels, both changed under WaitMutex.
    std::mutex WaitMutex;
    std::condition_variable WaitWake;
    uint64_t WaitChanges = 0;
    std::atomic<uint32_t> WaitCancelCount{0};
    void OnReaderStatesChanged() override;
    // LookStatus, and *Settled: 0 while some record's reader has not been heard of yet.
    uint32_t Look(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed, bool *CanChange,
                  bool *Settled);

    // Configures the facade (once, or again after it was disconnected) and points the
    // protocol at its client. VNError.
    [[nodiscard]] VNError LinkConfig();
    // Disconnects the facade, which frees the client object.
    void LinkDrop();
    // 1 while the client connection is open.
    int LinkIsUp();
};

// Creates a remote back-end from entry IndexArray of the "VarnoComunica" section of a
// multiplexer configuration (the row of TVarnoPCSC::BackendTable for back-end type 3).
TVarnoPCSCBase *TVarnoPCSC_VarnoComunica_Create(TVarnoPCSC *Owner, TVarnoJSON *Config,
                                                uint32_t IndexArray, const char *PCSCName,
                                                VNError *RetError);
