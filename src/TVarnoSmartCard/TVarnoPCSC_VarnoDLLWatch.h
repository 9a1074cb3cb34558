#pragma once
// The watcher of one pcsc-lite library for the whole service: one thread with its own
// instance of the library (a TVarnoPCSC_VarnoDLL of its own) and one context, waiting without
// limit on every reader pcscd lists and on its reader list ("\\?PnP?\Notification"). It keeps
// each reader's state as pcsc-lite last told it (event counter included) and its ATR, and
// tells its listeners of every change. A wait of a session over pcsc-lite readers and the
// readers of other back-ends looks at these states and sleeps as a listener, so it costs no
// thread, no pcscd client and no library instance of its own.
//
// When pcscd goes away (or does not answer), every reader is unknown, the listeners are told,
// and the watcher tries again, first after RetryFirstMs and then twice as long each time, up
// to RetryMostMs, until a whole round of list and wait succeeds (TVarnoWatchRetry). StopAll
// (the service's stop) ends every watcher.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoDateTime.h"
#include "TVarnoPCSC.h"

class TVarnoPCSC_VarnoDLL;

class TVarnoPCSC_VarnoDLLWatch : public std::enable_shared_from_this<TVarnoPCSC_VarnoDLLWatch> {
public:
    // The pause before pcscd is tried again (TVarnoWatchRetry). A failed try costs a look
    // at pcscd's socket: while pcscd is away it is looked at often, so that a wait over
    // pcsc-lite readers and another back-end's sees pcscd back as soon as a wait on
    // pcsc-lite readers alone does.
    static constexpr uint32_t RetryFirstMs = 100;
    static constexpr uint32_t RetryMostMs = 500;
    // How long StopAll waits for a watcher's thread (one stuck in a pcscd that does not
    // answer is left to end on its own).
    static constexpr uint32_t StopWaitMs = 500;
    // pcsc-lite does not end a wait when another client begins to use a card (INUSE or
    // EXCLUSIVE appear): the watcher's wait runs out after this long, so that it learns them.
    static constexpr uint32_t LookAgainMs = 1000;
    // pcsc-lite's limit of records in one wait: with fewer readers the watcher watches them
    // and the reader list; with this many, the readers alone, listing them again after every
    // wait of at most ListEveryMs.
    static constexpr uint32_t MaxRecords = 16;
    static constexpr uint32_t ListEveryMs = 1000;

    // The watcher of library FileName (as a configuration names it), started at its first use.
    static std::shared_ptr<TVarnoPCSC_VarnoDLLWatch> For(const char *FileName);
    // Ends every watcher's thread; a later For starts a new watcher.
    static void StopAll();
    // Watchers whose thread runs now.
    static uint32_t CountRunning();

    explicit TVarnoPCSC_VarnoDLLWatch(const char *FileName);
    ~TVarnoPCSC_VarnoDLLWatch();
    TVarnoPCSC_VarnoDLLWatch(const TVarnoPCSC_VarnoDLLWatch &) = delete;
    TVarnoPCSC_VarnoDLLWatch &operator=(const TVarnoPCSC_VarnoDLLWatch &) = delete;

    // TVarnoPCSCBase::LookStatus from the kept states (pcsc-lite's reader names). Before the
    // watcher's first look at pcscd a record is unknown (no change, can change; see
    // FirstLookLeftMs); while pcscd is away the answer is SCARD_E_NO_SERVICE; once stopped,
    // SCARD_E_CANCELLED.
    uint32_t Look(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed, bool *CanChange);
    // The number of readers pcscd lists, as last looked at (0 while pcscd is away); false
    // before the watcher's first look.
    bool CountReaders(uint32_t *Count);
    void AddListener(TVarnoPCSCWaitListener *Listener);
    // TVarnoPCSCBase::FirstLookLeftMs of this watcher, for a session whose pcscd answers took
    // PeerAnswerMs (TVarnoFirstLookClock).
    uint32_t FirstLookLeftMs(uint32_t PeerAnswerMs);
    void RemoveListener(TVarnoPCSCWaitListener *Listener);
    // Waits of the watcher's own on pcscd so far (one per change it was told).
    uint64_t CountPcscWaits() const { return PcscWaits.load(); }

private:
    struct Reader {
        bool Known = false;          // pcsc-lite has told its state
        uint32_t Event = 0;          // pcsc-lite's dwEventState without CHANGED
        uint32_t cbAtr = 0;
        uint8_t Atr[VNSC_MAX_ATR_SIZE] = {};
    };

    void Start();
    void Stop();
    void Main();
    // Watches while pcscd answers on Context; Retry is told of every whole round that
    // succeeded.
    void Watch(uint32_t Context, TVarnoWatchRetry *Retry);
    // Sleeps Ms unless the stop comes first; true when it came.
    bool Pause(uint32_t Ms);
    bool IsStopping();
    // Marks a call to pcscd under way (Now true) or over (Answered: one pcscd answers at
    // once, and it answered).
    void Call(bool Now, bool Answered = false);
    void SetAway();
    void Notify();

    std::string FileName;
    std::unique_ptr<TVarnoPCSC_VarnoDLL> Pcsc;

    std::mutex Lock;                 // guards the fields below but the listeners
    std::condition_variable StopWake;
    std::map<std::string, Reader> Readers;
    bool Ready = false;              // pcscd's readers were looked at (or pcscd found away)
    bool Away = false;               // pcscd went away or never answered
    bool Stopping = false;
    bool Stopped = false;            // the thread has ended
    uint32_t Context = 0;            // the watcher's context, 0 when none
    TVarnoFirstLookClock Calls;      // the calls to pcscd, for a first look

    std::mutex CancelLock;           // a stop's cancel and the release of Context never overlap
    std::mutex ListenerLock;
    std::vector<TVarnoPCSCWaitListener *> Listeners;
    std::thread Thread;
    std::atomic<uint64_t> PcscWaits{0};
};
