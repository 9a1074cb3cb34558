#pragma once
// The watcher of a remote server's readers, shared by every remote back-end of the process
// that uses the same server (host, port and connection type): one connection and one context
// at the server, on one thread, keep the states of all its readers. The server's list is
// asked again between waits of at most WatchWaitMs, so readers it adds or drops are seen
// within about that time. A lost link, an unreadable answer or a call the server refuses (its
// context there no longer works) makes every reader unknown at once, and a new connection and
// context are made after a pause that grows with every failure (ReconnectFirstMs to
// ReconnectMostMs, TVarnoWatchRetry) until a whole round of list and wait succeeds.
// Listeners (the waits of the back-ends) are told of every change.
//
// A back-end finds its readers in the table by their reader part (the server's presented
// name without the blank and the suffix of that server session) and their place among the
// names with that part: the server presents each reader under another suffix in every one of
// its sessions.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoComunica.h"
#include "TVarnoComunicaProtocol.h"
#include "TVarnoMemory.h"
#include "TVarnoDateTime.h"
#include "TVarnoPCSC.h"

class TVarnoRemoteReaderWatch {
public:
    // The longest wait the watcher asks of the server before it lists the readers again.
    static constexpr uint32_t WatchWaitMs = 1000;
    static constexpr uint32_t ReconnectFirstMs = 250;
    static constexpr uint32_t ReconnectMostMs = 4000;

    enum LinkState : uint32_t {
        LinkStarting = 0,  // the server not heard yet: no reader's state is known
        LinkUp = 1,        // the table holds the server's readers
        LinkDown = 2,      // the server cannot be reached: every reader of it is unknown
    };

    // One reader of the server as the watcher last heard it.
    struct Reader {
        std::string Part;        // the reader part of its presented name
        uint32_t Place = 0;      // among the server's names with that part
        std::string Name;        // its presented name on the watcher's session
        bool Known = false;      // the server has told its state
        uint32_t EventState = 0; // as the server told it, without CHANGED
        uint32_t cbAtr = 0;
        uint8_t rgbAtr[VNSC_MAX_ATR_SIZE] = {};
    };

    // The watcher of that server, made and started when none runs; shared by its holders and
    // ended (its thread joined, its connection closed) when the last holder lets it go.
    // Null only when memory runs out.
    static std::shared_ptr<TVarnoRemoteReaderWatch> Acquire(uint32_t TypeConexao, int32_t PortNumber,
                                                           const std::string &HostName);

    // When that server last answered any connection of the process to it
    // (TVarnoComunicaProtocol::PeerHeard), shared while held. Null only when memory runs out.
    static std::shared_ptr<TVarnoPeerHeard> PeerHeardOf(uint32_t TypeConexao, int32_t PortNumber,
                                                        const std::string &HostName);

    // Retry of the watcher of that server, when one runs.
    static void RetryIfRunning(uint32_t TypeConexao, int32_t PortNumber, const std::string &HostName, bool Listed);

    explicit TVarnoRemoteReaderWatch(uint32_t TypeConexao, int32_t PortNumber, const std::string &HostName);
    ~TVarnoRemoteReaderWatch();
    TVarnoRemoteReaderWatch(const TVarnoRemoteReaderWatch &) = delete;
    TVarnoRemoteReaderWatch &operator=(const TVarnoRemoteReaderWatch &) = delete;

    // Told of every change of the table or the link; see TVarnoPCSCWaitListener.
    void AddListener(TVarnoPCSCWaitListener *Listener);
    void RemoveListener(TVarnoPCSCWaitListener *Listener);

    // The link's state and, when the server lists the reader (Part, Place), its record.
    // Returns 1 when found.
    int Find(const std::string &Part, uint32_t Place, LinkState *Link, Reader *Out);
    LinkState Link();
    // The number of readers the server lists (0 while it cannot be reached); false before the
    // watcher has heard it.
    bool CountReaders(uint32_t *Count);
    // A session has just been answered by the server (Listed: with readers): while the link
    // is down, or while the watcher's context lists no readers and the session's does, the
    // watcher makes a new connection and context at once instead of after its pause, and its
    // readers count as not heard of yet until it has.
    void Retry(bool Listed);
    // TVarnoPCSCBase::FirstLookLeftMs of this watcher: 0 once it has heard the server (every
    // reader it lists has its state, or the server cannot be reached) or stops. PeerAnswerMs:
    // how long the server took to answer the asking session (TVarnoFirstLookClock).
    uint32_t FirstLookLeftMs(uint32_t PeerAnswerMs);
    // Changes told so far (tests and figures).
    uint64_t Changes();

    // A presented name's reader part: the name before its last blank.
    static std::string ReaderPart(const std::string &Name);
    // The names of a reader list (NUL-separated names of Len bytes, an empty name ends it).
    static std::vector<std::string> SplitNames(const uint8_t *Data, uint32_t Len);

private:
    const uint32_t TypeConexao;
    const int32_t PortNumber;
    TVarnoMemory HostName;

    // Lock guards the table, the link state and the stop flag; never held across an exchange.
    std::mutex Lock;
    std::condition_variable Pause;    // the pause between tries, ended by the stop
    std::vector<Reader> Readers;
    LinkState State = LinkStarting;
    uint64_t ChangeCount = 0;
    bool Stopping = false;
    bool RetryNow = false;            // Retry came during a pause
    TVarnoFirstLookClock Calls;       // the calls to the server, for a first look

    // Guards the listener list; held while they are told.
    std::mutex ListenLock;
    std::vector<TVarnoPCSCWaitListener *> Listeners;

    // The watcher's connection and context, used by its thread only; ConexLock guards the
    // client object against the stop's shutdown from another thread.
    std::mutex ConexLock;
    TVarnoComunica Comunica;
    TVarnoComunicaProtocol Protocol;
    uint32_t Context = 0;
    uint32_t Batch = 0;     // the next batch of readers to wait on, when they fill more than one request

    std::thread Thread;

    void Run();
    void Tell();
    bool HeardLocked() const;
    // Pauses up to Ms unless the watcher stops; 1 when it stops.
    bool PauseFor(uint32_t Ms);
    [[nodiscard]] VNError Open();
    void Drop();
    [[nodiscard]] VNError Exchange(uint16_t Code, TVarnoMemory *Send, TVarnoMemory *Recv, int32_t LimitSec);
    [[nodiscard]] VNError List(std::vector<std::string> *Names);
    // One wait at the server on the readers listed (a batch of them); *Changed: a state
    // changed; *TimeoutMs: the dwTimeout asked.
    [[nodiscard]] VNError Wait(bool *Changed, uint32_t *TimeoutMs);
    void SetDown();
    void SetList(const std::vector<std::string> &Names);
};
