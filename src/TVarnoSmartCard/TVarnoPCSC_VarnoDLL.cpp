// The back-end over the system PC/SC library (pcsc-lite), loaded at run time.
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoPCSC_VarnoDLLWatch.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TVarnoDebug.h"

namespace {

// pcsc-lite's entry points with its native types.
typedef LONG (*FnEstablish)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
typedef LONG (*FnContext)(SCARDCONTEXT);
typedef LONG (*FnConnect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
typedef LONG (*FnReconnect)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
typedef LONG (*FnCardDisposition)(SCARDHANDLE, DWORD);
typedef LONG (*FnCard)(SCARDHANDLE);
typedef LONG (*FnStatus)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
typedef LONG (*FnGetStatusChange)(SCARDCONTEXT, DWORD, SCARD_READERSTATE *, DWORD);
typedef LONG (*FnControl)(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD);
typedef LONG (*FnTransmit)(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE, DWORD, SCARD_IO_REQUEST *, LPBYTE,
                           LPDWORD);
typedef LONG (*FnListReaderGroups)(SCARDCONTEXT, LPSTR, LPDWORD);
typedef LONG (*FnListReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
typedef LONG (*FnFreeMemory)(SCARDCONTEXT, LPCVOID);
typedef LONG (*FnGetAttrib)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
typedef LONG (*FnSetAttrib)(SCARDHANDLE, DWORD, LPCBYTE, DWORD);

// pcsc-lite's limits.
constexpr uint32_t kMaxReaderStates = 16;
constexpr uint32_t kMaxRecvLength = MAX_BUFFER_SIZE_EXTENDED;
static_assert(MAX_ATR_SIZE == VNSC_MAX_ATR_SIZE, "ATR size of pcsc-lite's reader state");

const char *const kEntryNames[TVarnoPCSC_VarnoDLL::EP_Count] = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardIsValidContext", "SCardConnect",
    "SCardReconnect", "SCardDisconnect", "SCardBeginTransaction", "SCardEndTransaction",
    "SCardStatus", "SCardGetStatusChange", "SCardControl", "SCardTransmit",
    "SCardListReaderGroups", "SCardListReaders", "SCardFreeMemory", "SCardCancel",
    "SCardGetAttrib", "SCardSetAttrib",
};

// 32-bit interface length -> native length (SCARD_AUTOALLOCATE is all ones in both).
inline DWORD NativeLen(uint32_t len) { return len == VNSC_AUTOALLOCATE ? SCARD_AUTOALLOCATE : (DWORD)len; }
inline uint32_t Len32(DWORD len) { return len == SCARD_AUTOALLOCATE ? VNSC_AUTOALLOCATE : (uint32_t)len; }
inline uint32_t Result32(LONG rv) { return (uint32_t)rv; }

std::atomic<uint64_t> g_refusedClients{0};
std::atomic<uint64_t> g_unansweredClients{0};
std::atomic<uint32_t> g_cancelThreads{0};

// Which pcscd socket is at pcsc-lite's path (another pcscd makes another socket).
struct SocketId {
    bool Has = false;
    uint64_t Dev = 0;
    uint64_t Ino = 0;
    int64_t Made = 0;
    static SocketId Now()
    {
        SocketId id;
        id.Has = TVarnoPCSC_VarnoDLL::PcscdSocketId(&id.Dev, &id.Ino, &id.Made);
        return id;
    }
    bool operator==(const SocketId &o) const
    {
        return Has == o.Has && Dev == o.Dev && Ino == o.Ino && Made == o.Made;
    }
};


}  // namespace

std::atomic<uint32_t> TVarnoPCSC_VarnoDLL::AnswerLimitMs{10000};
std::atomic<uint32_t> TVarnoPCSC_VarnoDLL::IdleKeepMs{3000};
std::atomic<uint32_t> TVarnoPCSC_VarnoDLL::IdleCopiesMax{64};
std::atomic<bool> TVarnoPCSC_VarnoDLL::KeepCopiesLoaded{false};

// One SCardEstablishContext of pcsc-lite, made by a thread of EstablishThreads so that its
// caller waits a bounded time. Shared by the caller and that thread: either may be the last
// to let go of it. Until HasReturned the object's library instance is the thread's to use;
// when the object goes first, the instance and its open contexts come here, and the thread
// releases and unloads them once pcsc-lite's call has returned.
struct TVarnoPCSC_VarnoDLL::PendingEstablish {
    std::mutex Lock;
    std::condition_variable Done;
    bool HasReturned = false;
    bool IsAbandoned = false;  // the caller stopped waiting: a context that comes is released
    LONG Result = 0;
    SCARDCONTEXT Context = 0;
    TVarnoDLL Library;                   // the instance, once its object is gone
    std::vector<SCARDCONTEXT> Contexts;  // contexts of that object still open in it
    // the call
    FnEstablish Establish = nullptr;
    FnContext Release = nullptr;
    DWORD Scope = 0;
    TVarnoPCSC_VarnoDLL::LibraryCalls *Calls = nullptr;  // of the library
    uint64_t Round = 0;  // the gate's round in which the caller stopped waiting
    SocketId Socket;     // pcscd's socket when the call began
    // The object's cancel, when it had one: an instance handed here while that cancel is
    // still inside pcsc-lite goes on to it instead of being unloaded under it.
    std::shared_ptr<TVarnoPCSC_VarnoDLL::CancelSlot> CancelOf;
};

// An object's cancel as the library's cancel threads see it. Shared by the object and those
// threads: either may be the last to let go of it.
struct TVarnoPCSC_VarnoDLL::CancelSlot {
    std::mutex Lock;               // the fields below; never held across a call of pcsc-lite
    bool Queued = false;           // waits for a cancel thread
    uint32_t Inside = 0;           // cancels of this object inside pcsc-lite now
    bool Gone = false;             // the object went: no cancel of it begins any more
    SCARDCONTEXT Context = 0;      // the context to cancel (0: none any more)
    FnContext Cancel = nullptr;    // of the object's instance
    FnContext Release = nullptr;
    TVarnoDLL Library;                   // the instance, once its object is gone
    std::vector<SCARDCONTEXT> Contexts;  // contexts of that object still open in it
};

namespace {

// The library a file name stands for ("winscard.dll" and "libpcsclite.so.1" are one).
std::string LibraryKey(const char *FileName)
{
    char mapped[256];
    return TVarnoDLL::MapLibraryName(FileName, mapped, sizeof mapped) ? mapped : (FileName ? FileName : "");
}

}  // namespace

// The EstablishContexts of one library of the process: when pcscd last served one (steady
// clock, in ns), and the gate that calls given up shut. While a call whose caller stopped
// waiting is still inside pcsc-lite, pcscd does not answer, and every new EstablishContext
// is answered at once instead of waiting on it too. The gate opens again when those calls
// have returned, when pcscd serves another EstablishContext, or when pcscd's socket was
// replaced by a new one (another pcscd took the place of the one that hung, which may
// never let go of the calls it holds). Live for the process (a call left waiting in
// pcsc-lite may return up to the process's end).
struct TVarnoPCSC_VarnoDLL::LibraryCalls {
    std::atomic<int64_t> LastAnswer{0};
    std::atomic<bool> IsShut{false};  // Overdue != 0, read without the lock

    // A call is given up: the gate shuts with the socket the call went to when it began (a
    // pcscd that took the place since is not the one that hangs); its round. A call given up
    // on another socket than the calls before it begins a new round: those no longer count.
    uint64_t GiveUp(const SocketId &CallSocket)
    {
        std::lock_guard<std::mutex> g(Lock);
        if (Overdue != 0 && !(CallSocket == Socket))
            OpenLocked();
        if (Overdue++ == 0)
            Socket = CallSocket;
        IsShut.store(true, std::memory_order_release);
        return Round;
    }
    // A call given up in Round has returned.
    void Returned(uint64_t CallRound)
    {
        std::lock_guard<std::mutex> g(Lock);
        if (CallRound == Round && Overdue != 0 && --Overdue == 0)
            IsShut.store(false, std::memory_order_release);
    }
    // pcscd served a new client.
    void Answered()
    {
        if (!IsShut.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> g(Lock);
        OpenLocked();
    }
    // Whether a new EstablishContext may wait on pcscd. The socket is looked at only while
    // the gate is shut.
    bool MayCall()
    {
        if (!IsShut.load(std::memory_order_acquire))
            return true;
        SocketId now = SocketId::Now();
        std::lock_guard<std::mutex> g(Lock);
        if (Overdue == 0)
            return true;
        if (now.Has && !(now == Socket)) {
            OpenLocked();
            VNLOG(VNLVL_WARN, "TVarnoPCSC_VarnoDLL::SCardEstablishContext",
                  "Novo socket do pcscd: chamadas pendentes deixam de bloquear novos clientes\n");
            return true;
        }
        return false;
    }

private:
    // The cancels of the library's objects (see TVarnoPCSC_VarnoDLL.h): handed to a thread
    // that waits for one, or to a new thread while fewer than CancelThreadsMax are inside
    // pcsc-lite for pcscd's socket; else they wait their turn here (one per object at most).
public:
    void HandCancel(const std::shared_ptr<CancelSlot> &Slot)
    {
        bool spawn = false;
        uint64_t round = 0;
        {
            std::lock_guard<std::mutex> g(CancelLock);
            try {
                Cancels.push_back(Slot);
            } catch (const std::bad_alloc &) {
                std::lock_guard<std::mutex> s(Slot->Lock);
                Slot->Queued = false;  // the next cancel tries again
                return;
            }
            if (Cancels.size() <= CancelIdle) {
                CancelWake.notify_one();
                return;
            }
            if (CancelBusy >= CancelThreadsMax) {
                // the calls inside do not answer: when another pcscd took the socket meanwhile
                // they no longer count
                SocketId now = SocketId::Now();
                if (now.Has && !(now == CancelSocket)) {
                    CancelRound++;
                    CancelBusy = 0;
                }
            }
            spawn = CancelBusy < CancelThreadsMax;
            if (spawn) {
                if (CancelBusy == 0)
                    CancelSocket = SocketId::Now();
                CancelBusy++;
                round = CancelRound;
                g_cancelThreads.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (!spawn)
            return;
        try {
            std::thread(&LibraryCalls::CancelLoop, this, round).detach();
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> g(CancelLock);
            if (round == CancelRound)
                CancelBusy--;
            g_cancelThreads.fetch_sub(1, std::memory_order_relaxed);
            // left queued: the next cancel of any object of the library tries again
        }
    }

private:
    std::mutex CancelLock;
    std::condition_variable CancelWake;
    std::deque<std::shared_ptr<CancelSlot>> Cancels;
    uint32_t CancelIdle = 0;     // threads waiting for a cancel
    uint32_t CancelBusy = 0;     // threads of CancelRound starting or running a cancel
    uint64_t CancelRound = 0;    // grows when another pcscd took the socket of busy threads
    SocketId CancelSocket;       // pcscd's socket when the busy threads of CancelRound began

    // A cancel thread, started busy in Round.
    void CancelLoop(uint64_t Round)
    {
        std::unique_lock<std::mutex> g(CancelLock);
        for (;;) {
            if (Cancels.empty()) {
                if (Round == CancelRound)
                    CancelBusy--;
                CancelIdle++;
                const auto keep = std::chrono::milliseconds(TVarnoPCSC_VarnoDLL::IdleKeepMs.load(std::memory_order_relaxed));
                bool got = CancelWake.wait_for(g, keep, [&] { return !Cancels.empty(); });
                CancelIdle--;
                if (!got) {
                    g_cancelThreads.fetch_sub(1, std::memory_order_relaxed);
                    return;
                }
                Round = CancelRound;
                if (CancelBusy++ == 0)
                    CancelSocket = SocketId::Now();
            } else if (Round != CancelRound) {
                // back from a call of a pcscd that was replaced: counted in the new round
                Round = CancelRound;
                if (CancelBusy++ == 0)
                    CancelSocket = SocketId::Now();
            }
            std::shared_ptr<CancelSlot> slot = std::move(Cancels.front());
            Cancels.pop_front();
            g.unlock();
            RunCancel(*slot);
            slot.reset();
            g.lock();
        }
    }
    static void RunCancel(CancelSlot &Slot)
    {
        SCARDCONTEXT ctx;
        FnContext cancel;
        {
            std::lock_guard<std::mutex> g(Slot.Lock);
            Slot.Queued = false;
            if (Slot.Gone || Slot.Context == 0 || !Slot.Cancel)
                return;
            ctx = Slot.Context;
            cancel = Slot.Cancel;
            Slot.Inside++;
        }
        LONG rv = cancel(ctx);
        VNLOG(VNLVL_INFO_DETAIL, "TVarnoPCSC_VarnoDLL::SCardCancel", "hContext=[0x%04lX] result=[0x%08lX]\n",
              (unsigned long)ctx, (unsigned long)rv);
        TVarnoDLL library;
        std::vector<SCARDCONTEXT> contexts;
        FnContext release;
        {
            std::lock_guard<std::mutex> g(Slot.Lock);
            if (--Slot.Inside != 0 || !Slot.Library.IsLoaded)
                return;
            library.TakeOver(Slot.Library);
            contexts.swap(Slot.Contexts);
            release = Slot.Release;
        }
        // the object went during the call: what it left open goes, then the instance
        if (release)
            for (SCARDCONTEXT open : contexts)
                release(open);
        library.Close();
    }

    std::mutex Lock;           // the fields below; held only to read or change them
    uint32_t Overdue = 0;      // calls of this round given up and still inside pcsc-lite
    uint64_t Round = 0;        // grows each time the gate opens with calls still inside
    SocketId Socket;           // the socket the calls of this round went to

    void OpenLocked()
    {
        if (Overdue == 0)
            return;
        // the calls still inside pcsc-lite no longer count
        Round++;
        Overdue = 0;
        IsShut.store(false, std::memory_order_release);
    }
};

namespace {

int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TVarnoPCSC_VarnoDLL::LibraryCalls *CallsOf(const std::string &Library)
{
    static std::mutex *lock = new std::mutex;
    static std::map<std::string, TVarnoPCSC_VarnoDLL::LibraryCalls *> *all =
        new std::map<std::string, TVarnoPCSC_VarnoDLL::LibraryCalls *>;
    std::lock_guard<std::mutex> g(*lock);
    TVarnoPCSC_VarnoDLL::LibraryCalls *&n = (*all)[Library];
    if (!n)
        n = new TVarnoPCSC_VarnoDLL::LibraryCalls;
    return n;
}

// Makes one EstablishContext and hands its result to its caller, or, when the caller stopped
// waiting, releases what came (and what its object handed over meanwhile).
void RunEstablish(TVarnoPCSC_VarnoDLL::PendingEstablish &P)
{
    SCARDCONTEXT ctx = 0;
    LONG rv = P.Establish(P.Scope, nullptr, nullptr, &ctx);
    // pcscd served a new client (a refusal or a failed connection says nothing of the others)
    if (rv == SCARD_S_SUCCESS) {
        P.Calls->LastAnswer.store(SteadyNs(), std::memory_order_release);
        P.Calls->Answered();
    }
    bool abandoned;
    {
        std::lock_guard<std::mutex> g(P.Lock);
        P.Result = rv;
        P.Context = ctx;
        abandoned = P.IsAbandoned;
        if (!abandoned) {
            P.HasReturned = true;  // the caller takes the context
            P.Done.notify_one();
        }
    }
    if (!abandoned)
        return;
    // Nobody waits for this call any more: a context it got is released here, still while the
    // instance is this thread's (its object cannot hand it on before HasReturned).
    if (rv == SCARD_S_SUCCESS && P.Release)
        P.Release(ctx);
    bool objectGone;
    {
        std::lock_guard<std::mutex> g(P.Lock);
        P.HasReturned = true;
        objectGone = P.Library.IsLoaded != 0;
    }
    if (objectGone) {
        // the object went meanwhile: what it left open goes, then the instance (unless a
        // cancel of the object is still inside it: that call's thread unloads it)
        bool handed = false;
        if (P.CancelOf) {
            std::lock_guard<std::mutex> g(P.CancelOf->Lock);
            P.CancelOf->Gone = true;  // no cancel of the object begins in the instance any more
            if (P.CancelOf->Inside != 0) {
                P.CancelOf->Library.TakeOver(P.Library);
                P.CancelOf->Contexts.swap(P.Contexts);
                P.CancelOf->Release = P.Release;
                handed = true;
            }
        }
        if (!handed) {
            if (P.Release)
                for (SCARDCONTEXT open : P.Contexts)
                    P.Release(open);
            P.Contexts.clear();
            P.Library.Close();
        }
    }
    P.Calls->Returned(P.Round);
}

// The threads that make pcsc-lite's EstablishContexts for the sessions. A thread that has
// made one waits up to IdleKeepMs for the next before it ends; a call goes to the thread that
// waited least, or to a new thread when none waits. So calls run side by side, and a steady
// stream of sessions starts no thread.
class EstablishThreads {
public:
    static EstablishThreads &Get()
    {
        static EstablishThreads *t = new EstablishThreads;  // lives for the process, as its threads
        return *t;
    }
    // false: no thread to be had
    bool Run(std::shared_ptr<TVarnoPCSC_VarnoDLL::PendingEstablish> Job)
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_waiting.empty()) {
                Waiter *w = m_waiting.back();
                m_waiting.pop_back();
                w->Job = std::move(Job);
                w->Wake.notify_one();
                return true;
            }
        }
        try {
            m_count++;
            std::thread(&EstablishThreads::Loop, this, Job).detach();
        } catch (const std::system_error &) {
            m_count--;
            return false;
        }
        return true;
    }
    uint32_t Count() const { return m_count.load(); }

private:
    struct Waiter {
        std::condition_variable Wake;
        std::shared_ptr<TVarnoPCSC_VarnoDLL::PendingEstablish> Job;
    };
    std::mutex m_lock;
    std::vector<Waiter *> m_waiting;  // the last one waited least
    std::atomic<uint32_t> m_count{0};

    void Loop(std::shared_ptr<TVarnoPCSC_VarnoDLL::PendingEstablish> Job)
    {
        Waiter self;
        while (Job) {
            RunEstablish(*Job);
            Job.reset();
            std::unique_lock<std::mutex> g(m_lock);
            m_waiting.push_back(&self);
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(TVarnoPCSC_VarnoDLL::IdleKeepMs.load(std::memory_order_relaxed));
            self.Wake.wait_until(g, until, [&] { return self.Job != nullptr; });
            if (!self.Job) {
                for (size_t i = 0; i < m_waiting.size(); i++)
                    if (m_waiting[i] == &self) {
                        m_waiting.erase(m_waiting.begin() + (long)i);
                        break;
                    }
            }
            Job = std::move(self.Job);
            if (!Job)
                m_count--;  // still under the lock: Run sees it gone or gives it a call
        }
    }
};

// Library instances of ended sessions, kept for the next sessions: loading a copy of
// pcsc-lite is most of what a new session costs. An instance comes here only clean (every
// context it had released, no call inside it) and is taken by a session of the same library
// that would read the same pcscd socket name (pcsc-lite reads PCSCLITE_CSOCK_NAME once per
// instance). At most IdleCopiesMax wait here; one that waited IdleKeepMs is unloaded, by a
// thread that runs only while some wait, so a burst of sessions gives its memory back.
class IdleCopies {
public:
    static IdleCopies &Get()
    {
        static IdleCopies *p = new IdleCopies;  // lives for the process, as its thread
        return *p;
    }
    // An idle instance for Key, with its entry points; false when none waits.
    bool Take(const std::string &Key, TVarnoDLL &Into, std::atomic<void *> *Entries)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (size_t i = m_idle.size(); i-- > 0;) {
            Copy &c = m_idle[i];
            if (c.Key != Key)
                continue;
            Into.TakeOver(*c.Library);
            for (int e = 0; e < TVarnoPCSC_VarnoDLL::EP_Count; e++)
                Entries[e].store(c.Entries[e], std::memory_order_release);
            m_idle.erase(m_idle.begin() + (long)i);
            return true;
        }
        return false;
    }
    // Keeps the clean instance of From (which is left without one), or unloads it when the
    // pool is full.
    void Give(const std::string &Key, TVarnoDLL &From, const std::atomic<void *> *Entries)
    {
        std::unique_ptr<TVarnoDLL> lib(new (std::nothrow) TVarnoDLL);
        if (!lib) {
            From.Close();
            return;
        }
        lib->TakeOver(From);
        bool startTrimmer = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_idle.size() < TVarnoPCSC_VarnoDLL::IdleCopiesMax.load(std::memory_order_relaxed) ||
                TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.load()) {
                try {
                    Copy c;
                    c.Key = Key;
                    c.Since = std::chrono::steady_clock::now();
                    for (int e = 0; e < TVarnoPCSC_VarnoDLL::EP_Count; e++)
                        c.Entries[e] = Entries[e].load(std::memory_order_acquire);
                    c.Library = std::move(lib);
                    m_idle.push_back(std::move(c));
                } catch (const std::bad_alloc &) {
                }
                if (!m_idle.empty() && !m_trimming && !TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.load()) {
                    m_trimming = startTrimmer = true;
                }
            }
        }
        if (startTrimmer) {
            try {
                std::thread(&IdleCopies::Trim, this).detach();
            } catch (const std::system_error &) {
                std::lock_guard<std::mutex> g(m_lock);
                m_trimming = false;  // the next Give tries again
            }
        }
        // lib, when the pool had no room, is unloaded here, outside the lock
    }
    uint32_t Count()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return (uint32_t)m_idle.size();
    }
    void DropAll()
    {
        std::vector<Copy> gone;
        {
            std::lock_guard<std::mutex> g(m_lock);
            gone.swap(m_idle);
        }
        m_wake.notify_all();
    }

private:
    struct Copy {
        std::string Key;
        std::unique_ptr<TVarnoDLL> Library;
        void *Entries[TVarnoPCSC_VarnoDLL::EP_Count];
        std::chrono::steady_clock::time_point Since;
    };
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Copy> m_idle;  // oldest first; taken from the end
    bool m_trimming = false;   // the thread of Trim runs

    // Unloads every instance that waited IdleKeepMs; ends when none waits.
    void Trim()
    {
        std::unique_lock<std::mutex> g(m_lock);
        while (!m_idle.empty() && !TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.load()) {
            const auto keep = std::chrono::milliseconds(TVarnoPCSC_VarnoDLL::IdleKeepMs.load(std::memory_order_relaxed));
            const auto now = std::chrono::steady_clock::now();
            size_t expired = 0;
            while (expired < m_idle.size() && m_idle[expired].Since + keep <= now)
                expired++;
            if (expired == 0) {
                m_wake.wait_until(g, m_idle.front().Since + keep);
                continue;
            }
            std::vector<Copy> gone(std::make_move_iterator(m_idle.begin()),
                                   std::make_move_iterator(m_idle.begin() + (long)expired));
            m_idle.erase(m_idle.begin(), m_idle.begin() + (long)expired);
            g.unlock();
            gone.clear();  // unloaded outside the lock
            g.lock();
        }
        m_trimming = false;
    }
};

}  // namespace

uint32_t TVarnoPCSC_VarnoDLL::CountIdleCopies()
{
    return IdleCopies::Get().Count();
}

uint32_t TVarnoPCSC_VarnoDLL::CountEstablishThreads()
{
    return EstablishThreads::Get().Count();
}

uint32_t TVarnoPCSC_VarnoDLL::CountCancelThreads()
{
    return g_cancelThreads.load(std::memory_order_relaxed);
}

std::shared_ptr<TVarnoPCSC_VarnoDLL::CancelSlot> TVarnoPCSC_VarnoDLL::CancelSlotOf()
{
    std::lock_guard<std::mutex> g(m_cancelMake);
    if (!m_cancel) {
        try {
            m_cancel = std::make_shared<CancelSlot>();
        } catch (const std::bad_alloc &) {
        }
    }
    return m_cancel;
}

bool TVarnoPCSC_VarnoDLL::HandOverToCancel()
{
    std::shared_ptr<CancelSlot> slot;
    {
        std::lock_guard<std::mutex> g(m_cancelMake);
        slot = m_cancel;
    }
    if (!slot)
        return false;
    std::lock_guard<std::mutex> g(slot->Lock);
    slot->Gone = true;
    slot->Context = 0;
    if (slot->Inside == 0)
        return false;
    try {
        slot->Contexts.assign(m_open, m_open + m_openCount);
    } catch (const std::bad_alloc &) {
        slot->Contexts.clear();  // pcscd drops them with the connection when the copy goes
    }
    slot->Release = (FnContext)Entry(EP_ReleaseContext);
    slot->Library.TakeOver(library);
    return true;
}

void TVarnoPCSC_VarnoDLL::DropIdleCopies()
{
    IdleCopies::Get().DropAll();
}

uint64_t TVarnoPCSC_VarnoDLL::CountUnansweredClients()
{
    return g_unansweredClients.load(std::memory_order_relaxed);
}

bool TVarnoPCSC_VarnoDLL::EstablishInFlight() const
{
    if (!m_pending)
        return false;
    std::lock_guard<std::mutex> g(m_pending->Lock);
    return !m_pending->HasReturned;
}

bool TVarnoPCSC_VarnoDLL::HandOverToPendingEstablish()
{
    if (!m_pending)
        return false;
    std::lock_guard<std::mutex> g(m_pending->Lock);
    if (m_pending->HasReturned)
        return false;
    try {
        m_pending->Contexts.assign(m_open, m_open + m_openCount);
    } catch (const std::bad_alloc &) {
        m_pending->Contexts.clear();  // pcscd drops them with the connection when the copy goes
    }
    m_pending->Library.TakeOver(library);
    std::lock_guard<std::mutex> c(m_cancelMake);
    m_pending->CancelOf = m_cancel;
    return true;
}

void TVarnoPCSC_VarnoDLL::DropGivenUpCopy()
{
    if (HandOverToPendingEstablish()) {
        VNLOG(VNLVL_WARN, "TVarnoPCSC_VarnoDLL::SCardEstablishContext",
              "pcscd sem resposta: instancia da biblioteca entregue a chamada pendente, hContexts=[%u]\n",
              m_openCount);
    } else if (HandOverToCancel()) {
        VNLOG(VNLVL_WARN, "TVarnoPCSC_VarnoDLL::SCardEstablishContext",
              "pcscd sem resposta: instancia da biblioteca entregue ao cancelamento pendente, hContexts=[%u]\n",
              m_openCount);
    } else {
        // the call has returned meanwhile (its thread released what it got): what this object
        // has open goes now, then the instance
        void *release = Entry(EP_ReleaseContext);
        for (uint32_t i = 0; release && i < m_openCount; i++)
            ((FnContext)release)((SCARDCONTEXT)m_open[i]);
        library.Close();
    }
    {
        // the next instance's cancels begin anew
        std::lock_guard<std::mutex> g(m_cancelMake);
        m_cancel.reset();
    }
    m_openCount = 0;
    m_pending.reset();
    for (auto &e : m_entry)
        e.store(nullptr, std::memory_order_release);
    HasTriedLoad = 0;
    // contexts of the dropped instance are unknown to the next one
    m_hasDroppedCopy = true;
    m_givenUp.store(false, std::memory_order_release);
}

bool TVarnoPCSC_VarnoDLL::HoldsContext(uint32_t hContext) const
{
    for (uint32_t i = 0; i < m_openCount; i++)
        if (m_open[i] == hContext)
            return true;
    return false;
}

uint64_t TVarnoPCSC_VarnoDLL::CountRefusedClients()
{
    return g_refusedClients.load(std::memory_order_relaxed);
}

bool TVarnoPCSC_VarnoDLL::RememberContext(uint32_t hContext)
{
    if (m_openCount == m_openSize) {
        uint32_t size = m_openSize ? m_openSize * 2 : 4;
        uint32_t *grown = static_cast<uint32_t *>(realloc(m_open, size * sizeof(uint32_t)));
        if (!grown)
            return false;
        m_open = grown;
        m_openSize = size;
    }
    m_open[m_openCount++] = hContext;
    return true;
}

void TVarnoPCSC_VarnoDLL::ForgetContext(uint32_t hContext)
{
    for (uint32_t i = 0; i < m_openCount; i++) {
        if (m_open[i] == hContext) {
            m_open[i] = m_open[--m_openCount];
            return;
        }
    }
}

TVarnoPCSC_VarnoDLL::TVarnoPCSC_VarnoDLL(const char *FileName) : HasTriedLoad(0)
{
    TypePCSC = PCSC_BT_VarnoDLL;
    ContextBase = 0;
    FileNameDLL.AddString(FileName ? FileName : "winscard.dll");
    for (auto &e : m_entry)
        e.store(nullptr, std::memory_order_relaxed);
}

TVarnoPCSC_VarnoDLL::~TVarnoPCSC_VarnoDLL()
{
    if (m_givenUp.load(std::memory_order_acquire)) {
        // an instance whose call was given up never goes back to the idle ones
        CardClear(nullptr);
        DropGivenUpCopy();
        free(m_open);
        m_open = nullptr;
        return;
    }
    if (HandOverToPendingEstablish() || HandOverToCancel()) {
        // pcsc-lite is still inside an EstablishContext or a cancel of this instance (pcscd
        // does not answer): a release would wait for pcscd too, and the instance may not go
        // under that call. Its thread releases what is open and unloads the instance once
        // the call returns.
        CardClear(nullptr);
        VNLOG(VNLVL_WARN, "TVarnoPCSC_VarnoDLL::~TVarnoPCSC_VarnoDLL",
              "pcscd sem resposta: instancia da biblioteca entregue a chamada pendente, hContexts=[%u]\n",
              m_openCount);
        m_openCount = 0;
        free(m_open);
        m_open = nullptr;
        return;
    }
    // Cards and buffers of the interface first, while the library is still ours; the
    // library's own allocations were all returned by the multiplexer.
    CardClear(nullptr);
    // Then every context still open (its cards go with it in pcscd), before the library
    // instance is unloaded with the object, so no pcscd connection outlives the session that
    // made it. pcsc-lite forgets a context it knows whatever pcscd answers.
    bool clean = m_openCount == 0;
    if (m_openCount && CheckAndLoadFunctionExtern(EP_ReleaseContext)) {
        clean = true;
        for (uint32_t i = 0; i < m_openCount; i++) {
            LONG rv = ((FnContext)Entry(EP_ReleaseContext))((SCARDCONTEXT)m_open[i]);
            VNLOG(VNLVL_INFO, "TVarnoPCSC_VarnoDLL::~TVarnoPCSC_VarnoDLL", "Fechado hContext=[0x%04X] result=[0x%08X]\n",
                  m_open[i], (unsigned)rv);
        }
    }
    m_openCount = 0;
    free(m_open);
    m_open = nullptr;
    // nothing of this session is left in the instance: the next session may have it
    if (clean && library.IsLoaded && library.IsPrivate)
        IdleCopies::Get().Give(m_copyKey, library, m_entry);
}

const char *TVarnoPCSC_VarnoDLL::EntryPointName(EntryPoint Index)
{
    return (Index >= 0 && Index < EP_Count) ? kEntryNames[Index] : "";
}

int TVarnoPCSC_VarnoDLL::CheckAndLoadFunctionExtern(EntryPoint Index)
{
    if (Index < 0 || Index >= EP_Count)
        return 0;
    if (Entry(Index))
        return 1;
    TVarnoMutexLocker g(m_loadLock);
    if (!HasTriedLoad && !library.IsLoaded) {
        HasTriedLoad = 1;
        // a private instance: this object's contexts and cards share no state of the
        // library with another session's; one an ended session left clean, when one waits
        const std::string lib = LibraryKey(FileNameDLL.GetTextSafe());
        const char *socketName = std::getenv("PCSCLITE_CSOCK_NAME");
        m_copyKey = lib + '\n' + (socketName ? socketName : "");
        m_calls = CallsOf(lib);
        if (!IdleCopies::Get().Take(m_copyKey, library, m_entry) && !library.OpenPrivate(FileNameDLL.GetTextSafe()))
            VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoDLL::CheckAndLoadFunctionExtern", "Falha ao encontrar FileNameDLL=[%s]\n",
                  FileNameDLL.GetTextSafe());
    }
    int result = 0;
    if (library.IsLoaded) {
        HasTriedLoad = 1;
        void *addr = Entry(Index);
        if (addr || library.GetAddress(kEntryNames[Index], &addr)) {
            m_entry[Index].store(addr, std::memory_order_release);
            result = addr ? 1 : 0;
        }
    }
    if (!result)
        VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoDLL::CheckAndLoadFunctionExtern",
              "Erro critico, não foi resolvido a nomeFunction=[%s]\n", kEntryNames[Index]);
    return result;
}

#define VNDLL_BEGIN(ep, name)                                                  \
    static const char *const kFunc = "TVarnoPCSC_VarnoDLL::" name;             \
    VNTRACE_IN(VNLVL_TRACE_PCSC, kFunc);                                       \
    if (ep != EP_EstablishContext && m_givenUp.load(std::memory_order_acquire)) { \
        /* pcsc-lite still holds the instance in the call given up */          \
        VNTRACE_OUT_R(VNLVL_TRACE_PCSC, kFunc, (int)VNSC_E_NO_SERVICE);        \
        return VNSC_E_NO_SERVICE;                                              \
    }                                                                          \
    if (!CheckAndLoadFunctionExtern(ep)) {                                     \
        VNTRACE_OUT_R(VNLVL_TRACE_PCSC, kFunc, (int)VNSC_ERROR_CALL_NOT_IMPLEMENTED); \
        return VNSC_ERROR_CALL_NOT_IMPLEMENTED;                                \
    }

// A context handle of an instance this object dropped (its pcscd hung): unknown to the
// instance in use, and its connection to pcscd is lost, as pcsc-lite says of a context
// whose pcscd went away. Only after a drop: nothing is looked up otherwise.
#define VNDLL_CONTEXT(hContext)                                                \
    if (m_hasDroppedCopy && !HoldsContext(hContext)) {                         \
        VNTRACE_OUT_R(VNLVL_TRACE_PCSC, kFunc, (int)VNSC_E_NO_SERVICE);        \
        return VNSC_E_NO_SERVICE;                                              \
    }

#define VNDLL_END(result)                                 \
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, kFunc, (int)(result)); \
    return (result);

// One buffer argument with its in/out length. With SCARD_AUTOALLOCATE the library writes
// its own buffer into a local pointer, handed to the caller only on success; pcsc-lite may
// allocate and then fail (its SCardGetAttrib does), and that buffer is returned at once.
class TVarnoPCSC_VarnoDLL::AutoBuffer {
public:
    AutoBuffer(void *buffer, uint32_t *len) : m_buffer(buffer), m_len32(len)
    {
        m_auto = len && *len == VNSC_AUTOALLOCATE;
        m_len = len ? NativeLen(*len) : 0;
    }
    // an allocated buffer needs a place to go
    bool Valid() const { return !m_auto || m_buffer; }
    void *Target() { return m_auto ? static_cast<void *>(&m_local) : m_buffer; }
    DWORD *Len() { return m_len32 ? &m_len : nullptr; }
    void Finish(uint32_t result, TVarnoPCSC_VarnoDLL *owner, uint32_t hContext)
    {
        if (m_len32)
            *m_len32 = Len32(m_len);
        if (!m_auto)
            return;
        if (result == 0) {
            *static_cast<void **>(m_buffer) = m_local;
        } else if (m_local) {
            void *fn = owner->Entry(EP_FreeMemory);
            if (!fn || ((FnFreeMemory)fn)((SCARDCONTEXT)hContext, m_local) != SCARD_S_SUCCESS)
                free(m_local);  // pcsc-lite's buffers come from malloc
        }
    }

private:
    void *m_buffer;
    uint32_t *m_len32;
    bool m_auto;
    DWORD m_len;
    void *m_local = nullptr;
};

uint32_t TVarnoPCSC_VarnoDLL::EstablishBounded(uint32_t dwScope_, int64_t *Context, bool *Unanswered)
{
    *Unanswered = false;
    const uint32_t limit = AnswerLimitMs.load(std::memory_order_relaxed);
    if (EstablishInFlight() || !m_calls || !m_calls->MayCall()) {
        // the earlier call of this instance still waits for pcscd, holding the instance's
        // lock; or a call of the library ran past its wait: pcscd does not answer, and no
        // further call waits on it
        *Unanswered = true;
        return VNSC_E_TIMEOUT;
    }
    auto pending = std::make_shared<PendingEstablish>();
    pending->Socket = SocketId::Now();
    pending->Establish = (FnEstablish)Entry(EP_EstablishContext);
    pending->Release = CheckAndLoadFunctionExtern(EP_ReleaseContext) ? (FnContext)Entry(EP_ReleaseContext) : nullptr;
    pending->Scope = (DWORD)dwScope_;
    pending->Calls = m_calls;
    const auto start = std::chrono::steady_clock::now();
    const auto wait = std::chrono::milliseconds(limit);
    if (!EstablishThreads::Get().Run(pending))
        return VNSC_E_NO_MEMORY;  // no thread to be had
    m_pending = pending;
    std::unique_lock<std::mutex> g(pending->Lock);
    // The limit is on pcscd's silence: while pcscd serves other EstablishContexts of the
    // library (a busy pcscd working through many new clients), this call waits on, up to
    // MaxWaitFactor limits in all.
    auto deadline = start + wait;
    for (;;) {
        if (pending->Done.wait_until(g, deadline, [&] { return pending->HasReturned; }))
            break;
        const auto last = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(m_calls->LastAnswer.load(std::memory_order_acquire)));
        const auto later = std::min(last + wait, start + wait * MaxWaitFactor);
        if (later > deadline) {
            deadline = later;
            continue;
        }
        // counted under the call's lock: the thread counts it down only after it took that lock
        pending->IsAbandoned = true;
        pending->Round = m_calls->GiveUp(pending->Socket);
        g.unlock();
        // pcsc-lite's call goes on holding this instance's lock: nothing of this session
        // calls into the instance any more; the next EstablishContext takes another
        m_givenUp.store(true, std::memory_order_release);
        *Unanswered = true;
        g_unansweredClients.fetch_add(1, std::memory_order_relaxed);
        VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoDLL::SCardEstablishContext", "pcscd nao respondeu em [%u] ms\n",
              (unsigned)limit);
        return VNSC_E_TIMEOUT;
    }
    *Context = (int64_t)pending->Context;
    return Result32(pending->Result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardEstablishContext(uint32_t dwScope_, const void *pvReserved1,
                                                    const void *pvReserved2, uint32_t *phContext)
{
    // The instance whose last EstablishContext was given up is dropped (pcsc-lite may still
    // hold it in that call): this one is made in another.
    if (m_givenUp.load(std::memory_order_acquire))
        DropGivenUpCopy();
    VNDLL_BEGIN(EP_EstablishContext, "SCardEstablishContext");
    uint32_t result;
    if (!phContext) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        int64_t got = 0;
        bool unanswered = false;
        result = EstablishBounded(dwScope_, &got, &unanswered);
        SCARDCONTEXT ctx = (SCARDCONTEXT)got;
        (void)pvReserved1;  // reserved: pcsc-lite reads neither
        (void)pvReserved2;
        bool fits = ctx > 0 && (unsigned long)ctx <= 0xFFFFFFFFul;
        if (result == 0 && (!fits || !RememberContext((uint32_t)ctx))) {
            // the interface carries 32-bit handles; pcscd's fit, anything else is refused (as
            // is a context that could not be recorded for its release)
            if (CheckAndLoadFunctionExtern(EP_ReleaseContext))
                ((FnContext)Entry(EP_ReleaseContext))(ctx);
            result = fits ? VNSC_E_NO_MEMORY : VNSC_F_INTERNAL_ERROR;
        }
        if (result == 0) {
            *phContext = (uint32_t)ctx;
        } else if (unanswered) {
            // said once by the program; the session gets its error now
        } else if ((result == VNSC_W_SECURITY_VIOLATION || result == VNSC_E_NO_SERVICE ||
                    result == VNSC_F_COMM_ERROR) &&
                   m_pending && m_pending->Socket.Has && SocketId::Now() == m_pending->Socket &&
                   PcscdTakesConnections()) {
            // pcscd closed the new connection at once: it serves no more clients. pcsc-lite
            // says so with SCARD_W_SECURITY_VIOLATION when it read the end of the connection,
            // with SCARD_E_NO_SERVICE when its first message found it closed already, and with
            // SCARD_F_COMM_ERROR when the connection was reset under its read. Each is also
            // its answer when pcscd died or broke off (a pcscd killed, or restarted, during
            // the call), so only the pcscd that took the call, at the same socket and still
            // taking connections, has refused it. One answer for all: SCARD_W_SECURITY_VIOLATION.
            result = VNSC_W_SECURITY_VIOLATION;
            g_refusedClients.fetch_add(1, std::memory_order_relaxed);
            VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoDLL::SCardEstablishContext",
                  "pcscd recusou o cliente (limite de clientes, --max-thread), result=[0x%08X]\n", (unsigned)result);
        }
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardReleaseContext(uint32_t hContext)
{
    VNDLL_BEGIN(EP_ReleaseContext, "SCardReleaseContext");
    VNDLL_CONTEXT(hContext);
    {
        // a cancel not begun yet does not reach the context any more
        std::lock_guard<std::mutex> g(m_cancelMake);
        if (m_cancel) {
            std::lock_guard<std::mutex> c(m_cancel->Lock);
            if (m_cancel->Context == (SCARDCONTEXT)hContext)
                m_cancel->Context = 0;
        }
    }
    uint32_t result = Result32(((FnContext)Entry(EP_ReleaseContext))((SCARDCONTEXT)hContext));
    // pcsc-lite drops a context it knows whatever pcscd answered
    ForgetContext(hContext);
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardIsValidContext(uint32_t hContext)
{
    VNDLL_BEGIN(EP_IsValidContext, "SCardIsValidContext");
    VNDLL_CONTEXT(hContext);
    uint32_t result = Result32(((FnContext)Entry(EP_IsValidContext))((SCARDCONTEXT)hContext));
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardConnect(uint32_t hContext, const char *szReader, uint32_t dwShareMode,
                                           uint32_t dwPreferredProtocols, uint32_t *phCard,
                                           uint32_t *pdwActiveProtocol)
{
    VNDLL_BEGIN(EP_Connect, "SCardConnect");
    VNDLL_CONTEXT(hContext);
    uint32_t result;
    if (!phCard) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        SCARDHANDLE card = 0;
        DWORD proto = 0;
        result = Result32(((FnConnect)Entry(EP_Connect))((SCARDCONTEXT)hContext, szReader, dwShareMode,
                                                         dwPreferredProtocols, &card, &proto));
        if (result == 0 && (card <= 0 || (unsigned long)card > 0xFFFFFFFFul)) {
            if (CheckAndLoadFunctionExtern(EP_Disconnect))
                ((FnCardDisposition)Entry(EP_Disconnect))(card, SCARD_LEAVE_CARD);
            result = VNSC_F_INTERNAL_ERROR;
        }
        if (result == 0) {
            *phCard = (uint32_t)card;
            if (pdwActiveProtocol)
                *pdwActiveProtocol = (uint32_t)proto;
        }
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardReconnect(uint32_t hCard, uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                                             uint32_t dwInitialization, uint32_t *pdwActiveProtocol)
{
    VNDLL_BEGIN(EP_Reconnect, "SCardReconnect");
    DWORD proto = 0;
    uint32_t result = Result32(((FnReconnect)Entry(EP_Reconnect))((SCARDHANDLE)hCard, dwShareMode, dwPreferredProtocols,
                                                                  dwInitialization, &proto));
    if (pdwActiveProtocol)
        *pdwActiveProtocol = (uint32_t)proto;
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardDisconnect(uint32_t hCard, uint32_t dwDisposition)
{
    VNDLL_BEGIN(EP_Disconnect, "SCardDisconnect");
    uint32_t result = Result32(((FnCardDisposition)Entry(EP_Disconnect))((SCARDHANDLE)hCard, dwDisposition));
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardBeginTransaction(uint32_t hCard)
{
    VNDLL_BEGIN(EP_BeginTransaction, "SCardBeginTransaction");
    uint32_t result = Result32(((FnCard)Entry(EP_BeginTransaction))((SCARDHANDLE)hCard));
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardEndTransaction(uint32_t hCard, uint32_t dwDisposition)
{
    VNDLL_BEGIN(EP_EndTransaction, "SCardEndTransaction");
    uint32_t result = Result32(((FnCardDisposition)Entry(EP_EndTransaction))((SCARDHANDLE)hCard, dwDisposition));
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardStatus(uint32_t hCard, char *szReaderName, uint32_t *pcchReaderLen,
                                          uint32_t *pdwState, uint32_t *pdwProtocol, uint8_t *pbAtr,
                                          uint32_t *pcbAtrLen)
{
    VNDLL_BEGIN(EP_Status, "SCardStatus");
    uint32_t result;
    AutoBuffer name(szReaderName, pcchReaderLen), atr(pbAtr, pcbAtrLen);
    if (!name.Valid() || !atr.Valid()) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        DWORD state = 0, proto = 0;
        result = Result32(((FnStatus)Entry(EP_Status))((SCARDHANDLE)hCard, (LPSTR)name.Target(), name.Len(), &state,
                                                       &proto, (LPBYTE)atr.Target(), atr.Len()));
        name.Finish(result, this, ContextBase);
        atr.Finish(result, this, ContextBase);
        if (pdwState)
            *pdwState = (uint32_t)state;
        if (pdwProtocol)
            *pdwProtocol = (uint32_t)proto;
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                                   SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders)
{
    VNDLL_BEGIN(EP_GetStatusChange, "SCardGetStatusChange");
    VNDLL_CONTEXT(hContext);
    uint32_t result;
    if (cReaders > kMaxReaderStates) {
        result = VNSC_E_INVALID_VALUE;
    } else if (cReaders && !rgReaderStates) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        SCARD_READERSTATE native[kMaxReaderStates];
        memset(native, 0, sizeof native);
        for (uint32_t i = 0; i < cReaders; i++) {
            const SCARD_READERSTATE_32BITS &src = rgReaderStates[i];
            native[i].szReader = src.szReader;
            native[i].pvUserData = reinterpret_cast<void *>((uintptr_t)src.pvUserData);
            native[i].dwCurrentState = src.dwCurrentState;
            native[i].dwEventState = src.dwEventState;
            native[i].cbAtr = src.cbAtr <= MAX_ATR_SIZE ? src.cbAtr : MAX_ATR_SIZE;
            memcpy(native[i].rgbAtr, src.rgbAtr, MAX_ATR_SIZE);
        }
        result = Result32(((FnGetStatusChange)Entry(EP_GetStatusChange))((SCARDCONTEXT)hContext, dwTimeout,
                                                                         cReaders ? native : nullptr, cReaders));
        for (uint32_t i = 0; i < cReaders; i++) {
            SCARD_READERSTATE_32BITS &dst = rgReaderStates[i];
            dst.dwCurrentState = (uint32_t)native[i].dwCurrentState;
            dst.dwEventState = (uint32_t)native[i].dwEventState;
            dst.cbAtr = native[i].cbAtr <= MAX_ATR_SIZE ? (uint32_t)native[i].cbAtr : MAX_ATR_SIZE;
            memcpy(dst.rgbAtr, native[i].rgbAtr, MAX_ATR_SIZE);
        }
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                                           uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                                           uint32_t *lpBytesReturned)
{
    VNDLL_BEGIN(EP_Control, "SCardControl");
    DWORD returned = 0;
    uint32_t result = Result32(((FnControl)Entry(EP_Control))((SCARDHANDLE)hCard, dwControlCode, lpInBuffer,
                                                               cbInBufferSize, lpOutBuffer, cbOutBufferSize,
                                                               &returned));
    if (lpBytesReturned)
        *lpBytesReturned = (uint32_t)returned;
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                                            const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                                            SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                                            uint32_t *pcbRecvLength)
{
    VNDLL_BEGIN(EP_Transmit, "SCardTransmit");
    uint32_t result;
    if (!pioSendPci || !pcbRecvLength) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        SCARD_IO_REQUEST sendPci;
        sendPci.dwProtocol = pioSendPci->dwProtocol;
        sendPci.cbPciLength = sizeof(SCARD_IO_REQUEST);
        SCARD_IO_REQUEST recvPci;
        recvPci.dwProtocol = pioRecvPci ? pioRecvPci->dwProtocol : 0;
        recvPci.cbPciLength = sizeof(SCARD_IO_REQUEST);
        DWORD recvLen = NativeLen(*pcbRecvLength);
        // a caller buffer larger than pcsc-lite's largest answer is offered at that size
        if (recvLen != SCARD_AUTOALLOCATE && recvLen > kMaxRecvLength)
            recvLen = kMaxRecvLength;
        result = Result32(((FnTransmit)Entry(EP_Transmit))((SCARDHANDLE)hCard, &sendPci, pbSendBuffer, cbSendLength,
                                                           pioRecvPci ? &recvPci : nullptr, pbRecvBuffer, &recvLen));
        *pcbRecvLength = Len32(recvLen);
        if (pioRecvPci) {
            pioRecvPci->dwProtocol = (uint32_t)recvPci.dwProtocol;
            pioRecvPci->cbPciLength = sizeof(SCARD_IO_REQUEST_32BITS);
        }
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardListReaderGroups(uint32_t hContext, char *mszGroups, uint32_t *pcchGroups)
{
    VNDLL_BEGIN(EP_ListReaderGroups, "SCardListReaderGroups");
    VNDLL_CONTEXT(hContext);
    uint32_t result;
    AutoBuffer groups(mszGroups, pcchGroups);
    if (!groups.Valid()) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        result = Result32(((FnListReaderGroups)Entry(EP_ListReaderGroups))((SCARDCONTEXT)hContext,
                                                                           (LPSTR)groups.Target(), groups.Len()));
        groups.Finish(result, this, hContext);
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                                               uint32_t *pcchReaders)
{
    VNDLL_BEGIN(EP_ListReaders, "SCardListReaders");
    VNDLL_CONTEXT(hContext);
    uint32_t result;
    AutoBuffer readers(mszReaders, pcchReaders);
    if (!readers.Valid()) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        result = Result32(((FnListReaders)Entry(EP_ListReaders))((SCARDCONTEXT)hContext, mszGroups,
                                                                 (LPSTR)readers.Target(), readers.Len()));
        readers.Finish(result, this, hContext);
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardFreeMemory(uint32_t hContext, const void *pvMem)
{
    if (m_givenUp.load(std::memory_order_acquire)) {
        // pcsc-lite's SCardFreeMemory is free(); its instance is not called any more
        free(const_cast<void *>(pvMem));
        return 0;
    }
    VNDLL_BEGIN(EP_FreeMemory, "SCardFreeMemory");
    uint32_t result = Result32(((FnFreeMemory)Entry(EP_FreeMemory))((SCARDCONTEXT)hContext, pvMem));
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardCancel(uint32_t hContext)
{
    // From any thread: handed to the library's cancel threads (pcsc-lite's call may wait on
    // pcscd without limit), so it returns at once.
    VNDLL_BEGIN(EP_Cancel, "SCardCancel");
    uint32_t result = 0;
    std::shared_ptr<CancelSlot> slot = CancelSlotOf();
    if (!slot || !m_calls) {
        result = VNSC_E_NO_MEMORY;
    } else {
        bool hand;
        {
            std::lock_guard<std::mutex> g(slot->Lock);
            slot->Context = (SCARDCONTEXT)hContext;
            slot->Cancel = (FnContext)Entry(EP_Cancel);
            hand = !slot->Queued && !slot->Gone;
            slot->Queued = true;
        }
        if (hand)
            m_calls->HandCancel(slot);
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                                             uint32_t *pcbAttrLen)
{
    VNDLL_BEGIN(EP_GetAttrib, "SCardGetAttrib");
    uint32_t result;
    AutoBuffer attr(pbAttr, pcbAttrLen);
    if (!attr.Valid()) {
        result = VNSC_E_INVALID_PARAMETER;
    } else {
        result = Result32(((FnGetAttrib)Entry(EP_GetAttrib))((SCARDHANDLE)hCard, dwAttrId, (LPBYTE)attr.Target(),
                                                             attr.Len()));
        attr.Finish(result, this, ContextBase);
    }
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                                             uint32_t cbAttrLen)
{
    VNDLL_BEGIN(EP_SetAttrib, "SCardSetAttrib");
    uint32_t result = Result32(((FnSetAttrib)Entry(EP_SetAttrib))((SCARDHANDLE)hCard, dwAttrId, pbAttr, cbAttrLen));
    VNDLL_END(result);
}

uint32_t TVarnoPCSC_VarnoDLL::LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                                         bool *CanChange)
{
    if (!m_watch)
        m_watch = TVarnoPCSC_VarnoDLLWatch::For(FileNameDLL.GetTextSafe());
    if (!m_watch) {
        if (Changed)
            *Changed = false;
        if (CanChange)
            *CanChange = false;
        return VNSC_E_NO_MEMORY;
    }
    return m_watch->Look(rgReaderStates, cReaders, Changed, CanChange);
}

bool TVarnoPCSC_VarnoDLL::CountReaders(uint32_t *Count)
{
    if (!m_watch)
        m_watch = TVarnoPCSC_VarnoDLLWatch::For(FileNameDLL.GetTextSafe());
    return m_watch && m_watch->CountReaders(Count);
}

void TVarnoPCSC_VarnoDLL::AddWaitListener(TVarnoPCSCWaitListener *Listener)
{
    if (!m_watch)
        m_watch = TVarnoPCSC_VarnoDLLWatch::For(FileNameDLL.GetTextSafe());
    if (m_watch)
        m_watch->AddListener(Listener);
}

uint32_t TVarnoPCSC_VarnoDLL::FirstLookLeftMs()
{
    return m_watch ? m_watch->FirstLookLeftMs(PeerAnswerMs.load()) : 0;
}

void TVarnoPCSC_VarnoDLL::RemoveWaitListener(TVarnoPCSCWaitListener *Listener)
{
    if (m_watch)
        m_watch->RemoveListener(Listener);
}
