#pragma once
// The PC/SC interface of the service (TVarnoPCSCBase) and the multiplexer (TVarnoPCSC) that
// presents the readers of several back-ends as one PC/SC object with one context handle.
//
// The interface speaks 32-bit values: handles, lengths, flags and results are uint32_t,
// whatever the width of the platform's PC/SC types; a back-end converts at its own edge
// (TVarnoPCSC_VarnoDLL for pcsc-lite's 64-bit DWORD and handles). A length argument of
// VNSC_AUTOALLOCATE (0xFFFFFFFF) means: the buffer argument is the address of a pointer
// that receives a buffer allocated by the called object, returned later with SCardFreeMemory
// of the same object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include "TVarnoDateTime.h"
#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoPCSCResult.h"
#include "TVarnoThread.h"

class TVarnoTimeout;

#define VNSC_AUTOALLOCATE 0xFFFFFFFFu
#define VNSC_MAX_ATR_SIZE 33
// dwTimeout of SCardGetStatusChange that sets no limit.
#define VNSC_INFINITE 0xFFFFFFFFu
// Attribute id of the multiplexer's back-end type attribute (8 bytes: TypePCSC and the
// remote back-end's TypeConexao, little-endian).
#define VNSC_ATTR_BACKEND_TYPE 0x0007A999u

// SCARD_STATE_ bits of a reader state (dwCurrentState, dwEventState); pcsc-lite keeps its
// event counter in the upper 16 bits.
enum : uint32_t {
    VNSC_STATE_UNAWARE = 0x0000u,
    VNSC_STATE_IGNORE = 0x0001u,
    VNSC_STATE_CHANGED = 0x0002u,
    VNSC_STATE_UNKNOWN = 0x0004u,
    VNSC_STATE_UNAVAILABLE = 0x0008u,
    VNSC_STATE_EMPTY = 0x0010u,
    VNSC_STATE_PRESENT = 0x0020u,
    VNSC_STATE_ATRMATCH = 0x0040u,
    VNSC_STATE_EXCLUSIVE = 0x0080u,
    VNSC_STATE_INUSE = 0x0100u,
    VNSC_STATE_MUTE = 0x0200u,
    VNSC_STATE_UNPOWERED = 0x0400u,
};
// The name of the reader list in a status-change wait: its record changes when a reader
// comes or goes.
#define VNSC_PNP_NOTIFICATION "\\\\?PnP?\\Notification"

// Kinds of PC/SC objects (TypePCSC).
enum : uint32_t {
    PCSC_BT_Multiplexer = 0,
    PCSC_BT_VarnoDLL = 1,
    PCSC_BT_VarnoUSBDeviceHost = 2,
    PCSC_BT_VarnoComunica = 3,
};

// One reader state of SCardGetStatusChange, in memory. The fields are those of the 53-byte
// packed record of the wire (FPCSC_ReaderState32, TVarnoPCSCMessages.h), except szReader:
// here the address of the NUL-terminated reader name (may be null: no known reader), on the
// wire the byte sum of the name.
struct SCARD_READERSTATE_32BITS {
    const char *szReader;
    uint32_t pvUserData;
    uint32_t dwCurrentState;   // SCARD_STATE_ bits the caller knows; 0x0001 = ignore
    uint32_t dwEventState;     // SCARD_STATE_ bits found
    uint32_t cbAtr;            // valid bytes of rgbAtr, at most 33
    uint8_t rgbAtr[VNSC_MAX_ATR_SIZE];
};

// Protocol control information header of SCardTransmit (8 bytes, as on the wire).
struct SCARD_IO_REQUEST_32BITS {
    uint32_t dwProtocol;
    uint32_t cbPciLength;
};

class TVarnoPCSCBase;

// The pause a watcher of readers (a thread that keeps the states of a server's or a library's
// readers for every session) takes before it tries again: FirstMs after a failure, twice as
// long after each further one, up to MostMs. Every failure counts, a refused or unreadable
// answer as much as a lost link; the pause goes back to FirstMs only once a whole round of
// the watcher's work (the list of readers and a wait on them) has succeeded, so that a server
// that answers the first call and fails the next is not asked again at once.
class TVarnoWatchRetry {
public:
    TVarnoWatchRetry(uint32_t FirstMs, uint32_t MostMs) : First(FirstMs), Most(MostMs), Next(FirstMs) {}
    // A try failed: the pause to take before the next one.
    uint32_t Failed();
    // A whole round succeeded: the next failure pauses FirstMs.
    void Succeeded() { Next = First; Failures = 0; }
    // Failures since the last round that succeeded.
    uint32_t Failures = 0;

private:
    uint32_t First;
    uint32_t Most;
    uint32_t Next;
};

// The calls of a watcher (of a remote server or of pcscd) to its peer, as its first look
// measures them: a first look waits for the call under way while it has waited less than
// TVarnoPCSCBase::FirstLookMs plus FirstLookSlowFactor times what the peer's answers take
// now (the slowest recent one of the watcher's own calls that the peer answers at once, or
// of the session's, PeerAnswerMs), counted from the peer's last answer to any connection of
// the process when that came while the call waited. A peer that answers, however loaded, is
// given the time its answers take; one that has answered nothing within that is not waited
// for. Kept under its watcher's lock.
class TVarnoFirstLookClock {
public:
    // A call to the peer goes out.
    void Begin();
    // The call came back; Answered: it is one the peer answers at once and it answered
    // (opening a context, listing readers), so its time tells how fast the peer answers.
    void End(bool Answered);
    // How much longer a first look waits for the call under way (the whole allowance
    // between two calls); 0 once it has waited its allowance. HeardTick: the peer's last
    // answer to any connection of the process (TVarnoTimeout's tick; 0: not known).
    uint32_t LeftMs(uint32_t PeerAnswerMs, uint64_t HeardTick = 0) const;
    // The allowance itself, from how long the peer's answers take.
    static uint32_t AllowanceMs(uint32_t AnswerMs);
    // Mixes a new answer time into a slowest-recent figure: the new one when slower, else
    // three quarters of the old one (one slow answer does not count for ever).
    static uint32_t Recent(uint32_t Old, uint64_t NewMs);

private:
    bool Calling = false;
    TVarnoTimeout Clock;       // since the call under way went out
    uint32_t AnsweredMs = 0;   // the watcher's own calls' answers (Recent)
};

// Told by a back-end that keeps its readers' states (TVarnoPCSCBase::KeepsReaderStates)
// when one of them may have changed, when its link to its readers is lost or found again,
// and when it stops. Called on the back-end's own thread with the back-end's listener lock
// held: it only takes the listener's own lock, marks the change and wakes the waiter, and
// never calls back into the back-end. A waiter removes itself without holding its own lock,
// and once RemoveWaitListener has returned it is never called again.
class TVarnoPCSCWaitListener {
public:
    virtual ~TVarnoPCSCWaitListener() = default;
    virtual void OnReaderStatesChanged() = 0;
};

// One card opened through a PC/SC object.
class TVarnoPCSCCard {
public:
    uint32_t hCard;                // the card handle the back-end returned
    uint32_t hContext;             // the back-end's context handle at connect time
    TVarnoMemory ReaderName;       // the native reader name
    TVarnoPCSCBase *PCSCContext;   // the back-end that opened the card

    TVarnoPCSCCard() : hCard(0), hContext(0), PCSCContext(nullptr) {}
};

class TVarnoPCSCBase {
public:
    uint32_t OpenCount;            // contexts the multiplexer established on this object
    // Context handle that the multiplexer and the USB back-end hand out: unique among the
    // living objects and never 0 (the library back-end sets it to 0 and then keeps its
    // current context handle in it).
    uint32_t ContextBase;
    uint32_t TypePCSC;             // PCSC_BT_*
    void *VarnoCCIDServer;         // the server component owning the session, or null
    void *CCID_USBList;            // the CCID server's USB-list server, or null
    uint8_t HasTriedReconnect;     // multiplexer's SCardListReaders: no (further) re-establish
    uint32_t dwScope;              // scope of the latest establish
    uint32_t AttribTypeInfo[2];    // answer buffer of the back-end type attribute
    TVarnoListValue ExtAlloc;      // handed-out address -> owned TVarnoMemory
    TVarnoMemoryListInfo ReaderNames;  // presented reader name -> native reader name
    TVarnoList CardList;           // TVarnoPCSCCard records, owned

    TVarnoPCSCBase();
    virtual ~TVarnoPCSCBase();
    TVarnoPCSCBase(const TVarnoPCSCBase &) = delete;
    TVarnoPCSCBase &operator=(const TVarnoPCSCBase &) = delete;

    // The 18 operations, in the order of the FPCSC command codes 1 to 18. The interface's
    // own implementation logs "not implemented" and answers 120, except SCardFreeMemory,
    // which frees a buffer of ExtAlloc.
    virtual uint32_t SCardEstablishContext(uint32_t dwScope, const void *pvReserved1,
                                           const void *pvReserved2, uint32_t *phContext);
    virtual uint32_t SCardReleaseContext(uint32_t hContext);
    virtual uint32_t SCardIsValidContext(uint32_t hContext);
    virtual uint32_t SCardConnect(uint32_t hContext, const char *szReader, uint32_t dwShareMode,
                                  uint32_t dwPreferredProtocols, uint32_t *phCard,
                                  uint32_t *pdwActiveProtocol);
    virtual uint32_t SCardReconnect(uint32_t hCard, uint32_t dwShareMode,
                                    uint32_t dwPreferredProtocols, uint32_t dwInitialization,
                                    uint32_t *pdwActiveProtocol);
    virtual uint32_t SCardDisconnect(uint32_t hCard, uint32_t dwDisposition);
    virtual uint32_t SCardBeginTransaction(uint32_t hCard);
    virtual uint32_t SCardEndTransaction(uint32_t hCard, uint32_t dwDisposition);
    // szReaderName / pbAtr: caller buffers of *pcchReaderLen / *pcbAtrLen bytes, or (length
    // VNSC_AUTOALLOCATE) addresses of pointers receiving allocated buffers.
    virtual uint32_t SCardStatus(uint32_t hCard, char *szReaderName, uint32_t *pcchReaderLen,
                                 uint32_t *pdwState, uint32_t *pdwProtocol, uint8_t *pbAtr,
                                 uint32_t *pcbAtrLen);
    virtual uint32_t SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                          SCARD_READERSTATE_32BITS *rgReaderStates,
                                          uint32_t cReaders);
    virtual uint32_t SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                                  uint32_t cbInBufferSize, void *lpOutBuffer,
                                  uint32_t cbOutBufferSize, uint32_t *lpBytesReturned);
    virtual uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                                   const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                                   SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                                   uint32_t *pcbRecvLength);
    virtual uint32_t SCardListReaderGroups(uint32_t hContext, char *mszGroups,
                                           uint32_t *pcchGroups);
    virtual uint32_t SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                                      uint32_t *pcchReaders);
    virtual uint32_t SCardFreeMemory(uint32_t hContext, const void *pvMem);
    virtual uint32_t SCardCancel(uint32_t hContext);
    virtual uint32_t SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                                    uint32_t *pcbAttrLen);
    virtual uint32_t SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                                    uint32_t cbAttrLen);

    // 1 when the back-end keeps its readers' states without a call of this session (a list
    // or a watcher shared by every session): every wait on its readers, alone or with other
    // back-ends', looks at them with LookStatus and sleeps as a listener, with no thread or
    // connection of its own. 0 (pcsc-lite): a wait on its readers alone is its own
    // SCardGetStatusChange, exactly as it answers; in a wait with other back-ends' readers it
    // still answers LookStatus and tells listeners, from a watcher of its library shared by
    // the service.
    virtual bool KeepsReaderStates() { return false; }
    // Without waiting, sets each record's dwEventState (native reader names) from the kept
    // state of its reader, with VNSC_STATE_CHANGED where it differs from dwCurrentState as
    // pcsc-lite compares them (state bits and event counter; a current state of 0 always
    // differs), and cbAtr/rgbAtr; a record with VNSC_STATE_IGNORE is left as it is. A reader
    // not listed now is VNSC_STATE_UNKNOWN, CHANGED unless dwCurrentState already says
    // UNKNOWN. *Changed: some record got CHANGED. *CanChange: some record can still change (a
    // reader listed now, or one this back-end may list again under the same name); 0 when
    // every record names a reader gone for good. Answers 0; SCARD_E_CANCELLED when the
    // back-end stops (the wait ends as cancelled); any other failure makes every reader of
    // the back-end unknown.
    virtual uint32_t LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders,
                                bool *Changed, bool *CanChange);
    // Registers a listener; never waits.
    virtual void AddWaitListener(TVarnoPCSCWaitListener *Listener);
    virtual void RemoveWaitListener(TVarnoPCSCWaitListener *Listener);
    // While the watcher behind the kept states has not heard its readers yet (it has just
    // started, or is reaching its server again), LookStatus gives their records
    // VNSC_STATE_UNKNOWN, not CHANGED, as all that is known, and the listeners are told once
    // it has heard them. A wait gives it its own dwTimeout, and beyond that only while the
    // watcher's call under way has waited less than its allowance (TVarnoFirstLookClock:
    // FirstLookMs and FirstLookSlowFactor times what the peer's answers take now, so that a
    // server or pcscd that answers, loaded or not, is given the time its answers take; one
    // that has not answered a call within that is not waited for), FirstLookMostMs in all.
    // This is how much longer it waits now; 0 once the watcher has heard its readers or its
    // call is stuck.
    virtual uint32_t FirstLookLeftMs() { return 0; }
    static constexpr uint32_t FirstLookMs = 300;
    static constexpr uint32_t FirstLookSlowFactor = 8;
    static constexpr uint32_t FirstLookMostMs = 7000;
    // How long the back-end's peer took to answer this session's latest calls that it
    // answers at once (opening the context, listing readers), as the multiplexer measured
    // them (TVarnoFirstLookClock::Recent); 0 before any. A loaded peer's watcher calls take
    // as long, and its first look is given that time (TVarnoFirstLookClock).
    std::atomic<uint32_t> PeerAnswerMs{0};

    // The number of readers the back-end lists now, from the states it keeps (its watcher or
    // its device list), without asking its peer; false when it keeps none or has not heard
    // its peer yet.
    virtual bool CountReaders(uint32_t *Count) { (void)Count; return false; }

    // pcsc-lite's rule for SCARD_STATE_CHANGED: whether a reader whose state is Event differs
    // from the state its caller knows, Current. Event is the state as pcsc-lite answers it
    // (CHANGED not set, the event counter in the upper 16 bits; VNSC_STATE_UNKNOWN for a
    // reader not listed). A current state of 0 (unaware) always differs; the counter only when
    // the caller gives one (upper 16 bits not 0); a card out or in, a mute card, a reader
    // unavailable or back; another client that leaves a card the caller knew in use, or
    // changes between shared and exclusive use, but not one that merely connects.
    static bool StateChanged(uint32_t Current, uint32_t Event);
    // Whether Name is the reader list's name in a wait (VNSC_PNP_NOTIFICATION in any case).
    static bool IsPnPName(const char *Name);

    // Connection type of a remote back-end (its TypeConexao); 0 for every other kind.
    virtual uint32_t GetTypeConexao() const { return 0; }

    // Ends, from another thread, a call of this object that waits on its peer, because the
    // session using the object is ending (its client has gone, or the service stops). Not
    // under the object's mutex, which the waiting call holds. The interface's own:
    // CancelOpenContext.
    virtual uint32_t CancelWaits() { return CancelOpenContext(); }
    // The service stops: a session about to release what it holds on this object will not
    // wait on a peer for it. A remote back-end closes its connection at once (its server
    // frees the session's contexts and cards, leaving them, as the release would have);
    // the others have nothing to do here.
    virtual void DropLinkAtStop() {}
    // From any thread: SCardCancel of the context the multiplexer has open on this object
    // (PublishCancelContext), when there is one. OpenCount and ContextBase belong to the
    // thread of the session and are not read.
    uint32_t CancelOpenContext();
    // The multiplexer's side, on the session's thread: the context a cancel may reach from
    // now on (0: none). WithdrawCancelContext is called before the context is released or
    // the object destroyed: it returns once no cancel that may still reach the context is
    // inside the object, so a cancel never reaches a released context. No lock is held
    // across SCardCancel.
    void PublishCancelContext(uint32_t hContext) { CancelContext.store(hContext); }
    void WithdrawCancelContext();

    // Helpers (VNError results).
    [[nodiscard]] VNError VerifyContext(uint32_t hContext);
    [[nodiscard]] VNError VerifyCard(uint32_t hCard, TVarnoPCSCCard **RetPCSCCard = nullptr);
    [[nodiscard]] VNError CardAdd(TVarnoPCSCBase *PCSCContext, uint32_t hCard, uint32_t hContext,
                    const char *ReaderName);
    [[nodiscard]] VNError CardDelete(uint32_t hCard);
    void CardClear(TVarnoPCSCBase *FilterPCSCContext);
    // Hands LenValue bytes to a caller. *RetLenMemPoint VNSC_AUTOALLOCATE: a buffer owned
    // by this object is stored through RetMemPoint (a void **). Otherwise RetMemPoint is the
    // caller's buffer of *RetLenMemPoint bytes; when it is shorter than the data nothing is
    // copied, *RetLenMemPoint gets the length needed and the answer is 15. RetMemPoint null:
    // only the length is set.
    [[nodiscard]] VNError ExtAlloc_Add(const void *Value, uint32_t LenValue, void *RetMemPoint,
                         uint32_t *RetLenMemPoint);
    [[nodiscard]] VNError ExtAlloc_Delete(const void *MemPoint, int DeleteAll);
    // Presents the native names of a multi-string as "%s %04X" (name, ContextBase), fills
    // ReaderNames and appends each presented name with its NUL to RetReaderName when given.
    [[nodiscard]] VNError MountListReaders(const char *ReaderNameAtual, uint32_t LenReaderNameAtual,
                             TVarnoMemory *RetReaderName);

    // Result maps and texts (TVarnoPCSCResult.cpp).
    static uint32_t VNErrorToResult(VNError Error);
    // Milliseconds a status-change wait begun at Clock with dwTimeout has left (not
    // VNSC_INFINITE); 0 once the wait has run out, never before dwTimeout has passed.
    static uint64_t WaitLeftMS(const TVarnoTimeout &Clock, uint32_t dwTimeout);
    [[nodiscard]] static VNError ResultToVNError(uint32_t ResultSC);
    static const char *ResultSCToText(uint32_t ResultSC);
    [[nodiscard]] static VNError DebugError(const char *RoutineName, uint32_t ResultSC, VNError Result);

protected:
    uint32_t NotImplemented(const char *Name);

private:
    uint32_t ContextBaseId;        // the unique value allocated at construction
    std::atomic<uint32_t> CancelContext{0};   // see PublishCancelContext
    std::atomic<uint32_t> CancelsInside{0};   // CancelOpenContext calls under way
};

class TVarnoPCSC;
class TVarnoJSON;

// One status-change wait that sleeps as a listener of the back-ends it looks at: its own
// lock, condition and change counter, on the caller's thread only (no thread of its own).
class TVarnoPCSCWaitRun : public TVarnoPCSCWaitListener {
public:
    // The records of one back-end (native reader names), looked at in place.
    struct Group {
        TVarnoPCSCBase *Backend;
        SCARD_READERSTATE_32BITS *Records;
        uint32_t Count;
        uint32_t Failure;   // the back-end's last failed look, 0 when none
    };

    // Registers on every group's back-end, then looks at them all and sleeps until told of a
    // change, again and again, until a record is CHANGED or none can change any more (0),
    // dwTimeout passes (SCARD_E_TIMEOUT; never before it has), Cancel is called or a
    // back-end stops (SCARD_E_CANCELLED). Removes itself from every back-end before it returns.
    // As pcsc-lite: records all ignored are answered 0 at once, and records none of whose
    // readers is listed at the first look SCARD_E_UNKNOWN_READER. PnP: the reader-list records
    // (VNSC_PNP_NOTIFICATION), CHANGED once the number of readers the groups' back-ends list
    // (CountReaders) differs from the number at the first look; a group may have no records
    // of its own, so that its back-end's readers are counted and heard.
    uint32_t Run(Group *Groups, size_t Count, uint32_t dwTimeout,
                 SCARD_READERSTATE_32BITS **PnP = nullptr, size_t PnPCount = 0);
    // From any thread: ends the wait (also one that has not begun to sleep yet).
    void Cancel();
    void OnReaderStatesChanged() override;

private:
    std::mutex Lock;
    std::condition_variable Wake;
    uint64_t Changes = 0;
    bool Cancelled = false;
};

// A row of the multiplexer's back-end table: the configuration section that lists entries
// of this kind and the function that creates one back-end from an entry (null while the
// kind is not built in: its entries are refused with 9).
struct TVarnoPCSCBackendRow {
    const char *SectionKey;
    uint32_t TypePCSC;
    // Entry: index IndexArray of Config. Returns the back-end or null with *RetError set.
    TVarnoPCSCBase *(*Create)(TVarnoPCSC *Owner, TVarnoJSON *Config, uint32_t IndexArray,
                              const char *PCSCName, VNError *RetError);
};

class TVarnoPCSC : public TVarnoPCSCBase {
public:
    uint32_t HasCreatedPCSC;       // CreatePCSC has run (never reset)
    uint32_t IsServer;             // belongs to a server session
    TVarnoList PCSCList;           // back-ends in creation order, owned
    TVarnoMutex mutex;             // held for the whole of each operation
    // Counts SCardCancel and CancelWaits calls (not under the mutex): a status-change wait
    // that one of them came to just before it began ends as cancelled.
    std::atomic<uint32_t> CancelCount;

    TVarnoPCSC();
    ~TVarnoPCSC() override;

    // SetConfigJSON null: the text of the key "PCSC". 0, 2, 4, 9 or 11.
    [[nodiscard]] VNError CreatePCSC(const char *SetConfigJSON, void *SetCCID_USBList);
    // Destroys every back-end; 0.
    [[nodiscard]] VNError ClosePCSC();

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
    // Routes each record to the back-end that knows its reader. Records of one back-end that
    // does not keep its readers' states (pcsc-lite) only: its own wait, with the caller's
    // dwTimeout. Any other wait runs on the caller's thread alone (TVarnoPCSCWaitRun): it
    // looks at every back-end's kept states and sleeps as their listener until one of them
    // tells of a change, dwTimeout passes, or a cancel (SCardCancel, CancelWaits) comes. It
    // answers 0 as soon as a record is CHANGED, and also when no record can change any more
    // (each names a reader gone for good). On return every record carries its reader's
    // state; the records of a back-end that failed (its service gone, a nonsense answer) are
    // SCARD_STATE_UNKNOWN, CHANGED only where the caller did not know that already, so that a
    // reader known to be gone does not end a wait in which others can still change. A wait
    // that runs out answers SCARD_E_TIMEOUT, one that is cancelled SCARD_E_CANCELLED, both
    // with the records as they stand.
    uint32_t SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                  SCARD_READERSTATE_32BITS *rgReaderStates,
                                  uint32_t cReaders) override;
    uint32_t SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                          uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                          uint32_t *lpBytesReturned) override;
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                           const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                           uint32_t *pcbRecvLength) override;
    uint32_t SCardListReaderGroups(uint32_t hContext, char *mszGroups,
                                   uint32_t *pcchGroups) override;
    uint32_t SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                              uint32_t *pcchReaders) override;
    uint32_t SCardFreeMemory(uint32_t hContext, const void *pvMem) override;
    uint32_t SCardCancel(uint32_t hContext) override;
    uint32_t SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                            uint32_t *pcbAttrLen) override;
    uint32_t SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                            uint32_t cbAttrLen) override;

    // The back-end table, in the order back-ends are created and visited. Tests and later
    // back-ends may set a row's Create function (before any multiplexer is created).
    static TVarnoPCSCBackendRow BackendTable[3];

    uint32_t BackendCount() { return PCSCList.Count; }
    TVarnoPCSCBase *GetBackend(uint32_t Index) { return static_cast<TVarnoPCSCBase *>(PCSCList.GetItem(Index)); }
    // Appends a back-end made outside the table (owned from now on); 0 or 2/21.
    [[nodiscard]] VNError AddBackend(TVarnoPCSCBase *Backend);

    // The presented reader name of the readers listed so far whose reader reference (the
    // byte sum of the name, as FPCSC messages carry it) is Reference, or null. Within a
    // back-end the first match counts; across back-ends the last one with a match wins.
    const char *ReaderNameOfReference(uint32_t Reference);
    // Ends the waits of every back-end (see TVarnoPCSCBase::CancelWaits): a GetStatusChange
    // on a local reader is cancelled, a remote back-end closes its connection.
    uint32_t CancelWaits() override;
    // Every back-end's DropLinkAtStop, on the session's own thread before its teardown.
    void DropLinkAtStop() override;

private:
    // The status-change wait under way that sleeps as a listener, told of a cancel from
    // another thread; guarded by WaitRunLock, which is never held across a wait.
    std::mutex WaitRunLock;
    TVarnoPCSCWaitRun *WaitRun = nullptr;
    // Wakes that wait to end it; false when none runs.
    bool CancelWaitRun();
    // A back-end whose context went with its daemon (SCARD_E_NO_SERVICE): the context is
    // released and a new one made in its place; 0 or the failure of the new one.
    uint32_t RenewContext(TVarnoPCSCBase *Backend);
};

// Installs the start routine's maker and releaser of the global PC/SC object VNPCSC
// (TVarnoAPP_CreatePCSCHook / TVarnoAPP_DestroyPCSCHook): a program calls it before
// TVarnoAPP_Start.
void TVarnoPCSC_InstallAppHooks();
