#pragma once
// The back-end over the system PC/SC library, loaded at run time (never linked): on Linux
// pcsc-lite's libpcsclite.so.1 ("winscard.dll" in a configuration maps to it). Every value
// is converted between the interface's 32-bit form and pcsc-lite's native x86-64 types
// (64-bit DWORD, LONG and handles, its own SCARD_READERSTATE and SCARD_IO_REQUEST, its
// all-ones SCARD_AUTOALLOCATE). A missing library or entry point gives 120 from the
// operations that need it.
//
// pcsc-lite's client library keeps every context and card of the process in lists that its
// calls walk and change without a common lock: threads with their own contexts that connect,
// disconnect and release at the same time crash it. A lock of ours around those calls cannot
// help without stalling everyone, since SCardConnect, SCardReconnect, SCardDisconnect with a
// disposition other than leave, SCardBeginTransaction, SCardTransmit and SCardStatus all wait
// while another client holds the card in a transaction, and the lists change at the end of
// such a wait. Each object therefore loads its own private instance of the library
// (TVarnoDLL::OpenPrivate): its contexts and cards live in lists no other session touches, no
// lock of ours is held across any call, and a wait that pcsc-lite imposes holds up only the
// session that made the call. An object is used by one thread at a time (its session's),
// except SCardCancel, which may come from another thread while it waits in
// SCardGetStatusChange. pcsc-lite's SCardCancel opens a new connection to pcscd and waits
// for its answer without limit, so it is never made on the caller's thread: it is handed to
// the cancel threads of the library (at most CancelThreadsMax inside pcsc-lite per pcscd
// socket, kept IdleKeepMs for the next) and SCardCancel returns at once. A pcscd that does
// not answer holds up only the cancels of its own library, which wait their turn, one per
// object at most; when another pcscd has taken the socket, cancels go to it at once. An
// object destroyed while its cancel is inside pcsc-lite leaves its instance (and the
// contexts still open in it) to that call, whose thread releases and unloads them when the
// call returns.
//
// The contexts an object established and did not release are released when it is destroyed,
// so no pcscd connection outlives the session that made it; then its private library
// instance, clean again, waits for the next session of the same library (a new session
// neither copies nor loads the library while such an instance waits). Instances that nobody
// took for IdleKeepMs are unloaded, so a burst of sessions gives its memory back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "TVarnoDLL.h"
#include "TVarnoMemory.h"
#include "TVarnoPCSC.h"

class TVarnoPCSC_VarnoDLLWatch;

class TVarnoPCSC_VarnoDLL : public TVarnoPCSCBase {
public:
    // Entry points, in the order of the operations.
    enum EntryPoint {
        EP_EstablishContext, EP_ReleaseContext, EP_IsValidContext, EP_Connect, EP_Reconnect,
        EP_Disconnect, EP_BeginTransaction, EP_EndTransaction, EP_Status, EP_GetStatusChange,
        EP_Control, EP_Transmit, EP_ListReaderGroups, EP_ListReaders, EP_FreeMemory, EP_Cancel,
        EP_GetAttrib, EP_SetAttrib, EP_Count
    };

    uint32_t HasTriedLoad;         // the first load attempt was made (never repeated)
    TVarnoMemory FileNameDLL;      // library file name
    TVarnoDLL library;             // the loaded library

    // FileName null: "winscard.dll".
    explicit TVarnoPCSC_VarnoDLL(const char *FileName = nullptr);
    ~TVarnoPCSC_VarnoDLL() override;

    // Makes sure the library is loaded and the entry point of Index resolved; 1 usable, 0 not.
    int CheckAndLoadFunctionExtern(EntryPoint Index);
    // The entry-point name looked up for an operation (pcsc-lite's plain names).
    static const char *EntryPointName(EntryPoint Index);
    // Contexts established through this object and not released yet.
    uint32_t CountOpenContexts() const { return m_openCount; }
    // EstablishContexts of the process that pcscd refused (it closed the new connection at
    // once: its client limit, --max-thread, is reached), since the start.
    static uint64_t CountRefusedClients();
    // How long SCardEstablishContext, which opens a new connection to pcscd, waits for
    // pcscd's answer (pcsc-lite itself waits without limit: a pcscd out of descriptors or
    // stopped never takes the connection). pcsc-lite's call is made by a thread kept for such
    // calls (a thread that made one waits IdleKeepMs for the next), so the calls of all
    // sessions run side by side and each waits only for its own answer. The limit is on
    // pcscd's silence: while pcscd serves other EstablishContexts of the library within the
    // limit (many new clients at once on a busy machine), a call waits on, up to
    // MaxWaitFactor limits in all. Past it the call gives SCARD_E_TIMEOUT while pcsc-lite's
    // call goes on alone; a context it gets later is released at once. From then until
    // pcsc-lite's call has returned (pcscd answered or went away), pcscd served another
    // EstablishContext, or pcscd's socket was replaced by a new one (another pcscd took the
    // place of the hung one), every new SCardEstablishContext of that library gives
    // SCARD_E_TIMEOUT at once: however many sessions try meanwhile, only the calls made
    // before the first ran out wait on pcscd, each with its thread, pcscd connection and
    // library instance. An object destroyed meanwhile hands its instance (and the contexts
    // still open in it) to that call's thread, which releases them and unloads the instance
    // when the call returns; such an instance never goes back to the idle ones. 10000 ms by
    // default.
    static std::atomic<uint32_t> AnswerLimitMs;
    static constexpr int MaxWaitFactor = 6;
    // How long an idle library instance, and an idle thread of EstablishContext calls, wait
    // for a new session before they go (3000 ms by default); at most IdleCopiesMax idle
    // instances are kept (64 by default), one more is unloaded at once.
    static std::atomic<uint32_t> IdleKeepMs;
    static std::atomic<uint32_t> IdleCopiesMax;
    // Cancel threads of a library that may be inside pcsc-lite at once for one pcscd socket.
    static constexpr uint32_t CancelThreadsMax = 2;
    // Threads kept for cancels now, of every library (running one or waiting for the next).
    static uint32_t CountCancelThreads();
    // Idle library instances kept now, of every library; DropIdleCopies unloads them all.
    static uint32_t CountIdleCopies();
    static void DropIdleCopies();
    // While set (the service stops), the clean instance of an ending session joins the idle
    // ones whatever their number, and none is unloaded: an unload holds the loader's lock,
    // for which every other unload of the process waits, so hundreds of sessions ending at
    // once would end one after another. What stays loaded goes with the process.
    static std::atomic<bool> KeepCopiesLoaded;
    // Threads kept for EstablishContext calls now (making one or waiting for the next).
    static uint32_t CountEstablishThreads();
    // EstablishContexts of the process whose wait for pcscd ran out (AnswerLimitMs); those
    // answered at once while such a call still waits are not counted.
    static uint64_t CountUnansweredClients();
    // Whether pcscd takes connections on the socket pcsc-lite uses (a probe connection that
    // is closed at once; no wait). TVarnoPCSC_VarnoDLL_Linux.cpp.
    static bool PcscdTakesConnections();
    // The device, inode and change time of the socket pcsc-lite connects to (another pcscd
    // makes another socket); false when there is none. TVarnoPCSC_VarnoDLL_Linux.cpp.
    static bool PcscdSocketId(uint64_t *Dev, uint64_t *Ino, int64_t *MadeNs);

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
    // At most 16 records per call (pcsc-lite's limit): more gives SCARD_E_INVALID_VALUE.
    uint32_t SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                  SCARD_READERSTATE_32BITS *rgReaderStates,
                                  uint32_t cReaders) override;
    uint32_t SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                          uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                          uint32_t *lpBytesReturned) override;
    // A receive length above pcsc-lite's extended buffer size (65548) is offered as that size.
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                           const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                           uint32_t *pcbRecvLength) override;
    uint32_t SCardListReaderGroups(uint32_t hContext, char *mszGroups,
                                   uint32_t *pcchGroups) override;
    uint32_t SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                              uint32_t *pcchReaders) override;
    // Returns a buffer that this back-end's library allocated (SCARD_AUTOALLOCATE).
    uint32_t SCardFreeMemory(uint32_t hContext, const void *pvMem) override;
    uint32_t SCardCancel(uint32_t hContext) override;
    uint32_t SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                            uint32_t *pcbAttrLen) override;
    uint32_t SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                            uint32_t cbAttrLen) override;

    // A wait over these readers and those of other back-ends looks at the states that the
    // library's watcher keeps for the service (TVarnoPCSC_VarnoDLLWatch, started by the first
    // such wait), with pcsc-lite's reader names; a wait on these readers alone is
    // SCardGetStatusChange.
    uint32_t LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                        bool *CanChange) override;
    bool CountReaders(uint32_t *Count) override;
    void AddWaitListener(TVarnoPCSCWaitListener *Listener) override;
    uint32_t FirstLookLeftMs() override;
    void RemoveWaitListener(TVarnoPCSCWaitListener *Listener) override;

    // One EstablishContext made on behalf of an object, and what the EstablishContexts of
    // one library share (TVarnoPCSC_VarnoDLL.cpp).
    struct PendingEstablish;
    struct LibraryCalls;
    // This object's cancel, as handed to the library's cancel threads.
    struct CancelSlot;

private:
    std::shared_ptr<TVarnoPCSC_VarnoDLLWatch> m_watch;   // the session's thread only
    class AutoBuffer;
    // The last EstablishContext handed to a thread; null when none ran yet.
    std::shared_ptr<PendingEstablish> m_pending;
    // Made by the first SCardCancel (from any thread, under m_cancelMake); kept to the end.
    std::shared_ptr<CancelSlot> m_cancel;
    std::mutex m_cancelMake;
    std::shared_ptr<CancelSlot> CancelSlotOf();
    // Hands the library and the open contexts to a cancel of this object still inside
    // pcsc-lite; false when none is (then no cancel of this object begins any more).
    bool HandOverToCancel();
    bool EstablishInFlight() const;
    // Hands the library and the open contexts to a call of pcsc-lite that still waits; false
    // when none waits (the object then releases them itself).
    bool HandOverToPendingEstablish();
    // pcsc-lite's SCardEstablishContext, waited for at most AnswerLimitMs; *Unanswered when
    // pcscd did not answer (the result is then SCARD_E_TIMEOUT).
    uint32_t EstablishBounded(uint32_t dwScope, int64_t *Context, bool *Unanswered);
    void *Entry(EntryPoint Index) { return m_entry[Index].load(std::memory_order_acquire); }

    // Entry points of this object's library, resolved on first use.
    std::atomic<void *> m_entry[EP_Count];
    TVarnoMutex m_loadLock;
    // Which idle instances this object's may join or come from: the library and the pcscd
    // socket name it reads. Set with the first load.
    std::string m_copyKey;
    // The library's EstablishContexts (TVarnoPCSC_VarnoDLL.cpp). Set with the first load.
    LibraryCalls *m_calls = nullptr;
    // Contexts established and not yet released (the multiplexer keeps one, a direct caller
    // may keep more); grows by doubling, freed with the object.
    uint32_t *m_open = nullptr;
    uint32_t m_openCount = 0;
    uint32_t m_openSize = 0;
    bool RememberContext(uint32_t hContext);
    void ForgetContext(uint32_t hContext);
    bool HoldsContext(uint32_t hContext) const;
    // Set when this object's EstablishContext was given up while pcsc-lite's call goes on,
    // holding the instance's lock: until the next EstablishContext, which drops the instance
    // (DropGivenUpCopy) and takes another, every operation answers SCARD_E_NO_SERVICE
    // without calling the instance. Read by SCardCancel from other threads.
    std::atomic<bool> m_givenUp{false};
    // An instance was dropped: context handles it gave are answered SCARD_E_NO_SERVICE.
    bool m_hasDroppedCopy = false;
    void DropGivenUpCopy();
};
