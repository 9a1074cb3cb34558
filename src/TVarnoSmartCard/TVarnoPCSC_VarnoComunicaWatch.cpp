#include "TVarnoPCSC_VarnoComunicaWatch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include "TVarnoConexBase.h"
#include "TVarnoConexIP.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoPCSCMessages.h"
#include "TVarnoPCSC_VarnoComunica.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"  // the SCARD_STATE_ bits

namespace {

const char *kAllReaders = "SCard$AllReaders";

// The watchers that run, by server; an entry whose watcher has ended is replaced.
using WatchKey = std::tuple<uint32_t, int32_t, std::string>;
std::mutex &RegistryLock()
{
    static std::mutex lock;
    return lock;
}
std::map<WatchKey, std::weak_ptr<TVarnoRemoteReaderWatch>> &Registry()
{
    static std::map<WatchKey, std::weak_ptr<TVarnoRemoteReaderWatch>> registry;
    return registry;
}

// When each server last answered, by server, shared by the connections of the process to it.
std::mutex &HeardLock()
{
    static std::mutex lock;
    return lock;
}
std::map<WatchKey, std::weak_ptr<TVarnoPeerHeard>> &Heard()
{
    static std::map<WatchKey, std::weak_ptr<TVarnoPeerHeard>> heard;
    return heard;
}

}  // namespace

std::shared_ptr<TVarnoPeerHeard> TVarnoRemoteReaderWatch::PeerHeardOf(uint32_t TypeConexao, int32_t PortNumber,
                                                                      const std::string &HostName)
{
    std::lock_guard<std::mutex> g(HeardLock());
    try {
        std::weak_ptr<TVarnoPeerHeard> &slot = Heard()[WatchKey(TypeConexao, PortNumber, HostName)];
        std::shared_ptr<TVarnoPeerHeard> heard = slot.lock();
        if (!heard) {
            heard = std::make_shared<TVarnoPeerHeard>();
            slot = heard;
        }
        return heard;
    } catch (const std::bad_alloc &) {
        return nullptr;  // its waits are limited by their own silence only
    }
}

std::vector<std::string> TVarnoRemoteReaderWatch::SplitNames(const uint8_t *Data, uint32_t Len)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < Len && Data[i];) {
        size_t n = strnlen((const char *)Data + i, Len - i);
        names.emplace_back((const char *)Data + i, n);
        i += (uint32_t)n + 1;
    }
    return names;
}

std::string TVarnoRemoteReaderWatch::ReaderPart(const std::string &Name)
{
    size_t blank = Name.rfind(' ');
    return blank == std::string::npos ? Name : Name.substr(0, blank);
}

std::shared_ptr<TVarnoRemoteReaderWatch> TVarnoRemoteReaderWatch::Acquire(uint32_t TypeConexao, int32_t PortNumber,
                                                                         const std::string &HostName)
{
    std::lock_guard<std::mutex> g(RegistryLock());
    try {
        std::weak_ptr<TVarnoRemoteReaderWatch> &slot = Registry()[WatchKey(TypeConexao, PortNumber, HostName)];
        std::shared_ptr<TVarnoRemoteReaderWatch> watch = slot.lock();
        if (!watch) {
            watch = std::make_shared<TVarnoRemoteReaderWatch>(TypeConexao, PortNumber, HostName);
            slot = watch;
        }
        return watch;
    } catch (const std::bad_alloc &) {
        VNLOG(VNLVL_ERROR, "TVarnoRemoteReaderWatch::Acquire", "Falha ao criar o observador, HostName=[%s]\n",
              HostName.c_str());
        return nullptr;
    }
}

void TVarnoRemoteReaderWatch::RetryIfRunning(uint32_t TypeConexao, int32_t PortNumber, const std::string &HostName,
                                             bool Listed)
{
    std::shared_ptr<TVarnoRemoteReaderWatch> watch;
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        auto it = Registry().find(WatchKey(TypeConexao, PortNumber, HostName));
        if (it != Registry().end())
            watch = it->second.lock();
    }
    if (watch)
        watch->Retry(Listed);
    // should the last holder let it go meanwhile, it ends here (its exchange is shut down)
}

TVarnoRemoteReaderWatch::TVarnoRemoteReaderWatch(uint32_t SetTypeConexao, int32_t SetPortNumber,
                                                 const std::string &SetHostName)
    : TypeConexao(SetTypeConexao), PortNumber(SetPortNumber)
{
    HostName.AddString(SetHostName.c_str());
    Protocol.PeerHeard = PeerHeardOf(TypeConexao, PortNumber, SetHostName);  // set once, before the thread
    try {
        Thread = std::thread(&TVarnoRemoteReaderWatch::Run, this);
    } catch (...) {
        VNLOG(VNLVL_ERROR, "TVarnoRemoteReaderWatch", "Falha ao criar thread do observador\n");
        std::lock_guard<std::mutex> g(Lock);
        State = LinkDown;  // never reached: its readers stay unknown
    }
}

TVarnoRemoteReaderWatch::~TVarnoRemoteReaderWatch()
{
    {
        std::lock_guard<std::mutex> g(Lock);
        Stopping = true;
    }
    Pause.notify_all();
    {
        // wakes an exchange under way; the thread then closes the connection
        std::lock_guard<std::mutex> c(ConexLock);
        if (Comunica.VarnoConexClient != nullptr)
            (void)Comunica.VarnoConexClient->Shutdown();
    }
    if (Thread.joinable())
        Thread.join();
    Drop();
    // the registry's entry has expired with this watcher; a later Acquire replaces it
    std::lock_guard<std::mutex> g(RegistryLock());
    auto it = Registry().find(WatchKey(TypeConexao, PortNumber, HostName.GetTextSafe()));
    if (it != Registry().end() && it->second.expired())
        Registry().erase(it);
}

void TVarnoRemoteReaderWatch::AddListener(TVarnoPCSCWaitListener *Listener)
{
    std::lock_guard<std::mutex> l(ListenLock);
    Listeners.push_back(Listener);
}

void TVarnoRemoteReaderWatch::RemoveListener(TVarnoPCSCWaitListener *Listener)
{
    std::lock_guard<std::mutex> l(ListenLock);
    auto it = std::find(Listeners.begin(), Listeners.end(), Listener);
    if (it != Listeners.end()) {
        *it = Listeners.back();
        Listeners.pop_back();
    }
}

void TVarnoRemoteReaderWatch::Tell()
{
    {
        std::lock_guard<std::mutex> g(Lock);
        ChangeCount++;
    }
    std::lock_guard<std::mutex> l(ListenLock);
    for (TVarnoPCSCWaitListener *listener : Listeners)
        listener->OnReaderStatesChanged();
}

int TVarnoRemoteReaderWatch::Find(const std::string &Part, uint32_t Place, LinkState *Link, Reader *Out)
{
    std::lock_guard<std::mutex> g(Lock);
    *Link = State;
    if (State != LinkUp)
        return 0;
    for (const Reader &r : Readers) {
        if (r.Place == Place && r.Part == Part) {
            *Out = r;
            return 1;
        }
    }
    return 0;
}

bool TVarnoRemoteReaderWatch::CountReaders(uint32_t *Count)
{
    std::lock_guard<std::mutex> g(Lock);
    if (State == LinkStarting)
        return false;
    *Count = State == LinkUp ? (uint32_t)Readers.size() : 0;
    return true;
}

bool TVarnoRemoteReaderWatch::HeardLocked() const
{
    if (Stopping || State == LinkDown)
        return true;
    if (State != LinkUp)
        return false;
    for (const Reader &r : Readers)
        if (!r.Known)
            return false;
    return true;
}

uint32_t TVarnoRemoteReaderWatch::FirstLookLeftMs(uint32_t PeerAnswerMs)
{
    std::lock_guard<std::mutex> g(Lock);
    if (HeardLocked())
        return 0;
    const std::shared_ptr<TVarnoPeerHeard> &heard = Protocol.PeerHeard;
    return Calls.LeftMs(PeerAnswerMs, heard ? heard->LastTick.load(std::memory_order_acquire) : 0);
}

TVarnoRemoteReaderWatch::LinkState TVarnoRemoteReaderWatch::Link()
{
    std::lock_guard<std::mutex> g(Lock);
    return State;
}

uint64_t TVarnoRemoteReaderWatch::Changes()
{
    std::lock_guard<std::mutex> g(Lock);
    return ChangeCount;
}

void TVarnoRemoteReaderWatch::Retry(bool Listed)
{
    {
        std::lock_guard<std::mutex> g(Lock);
        // a watcher whose context lists no readers while a session's lists some makes a new
        // context too: its own was made while the server's PC/SC service was away
        if (State != LinkDown && !(Listed && State == LinkUp && Readers.empty()))
            return;
        State = LinkStarting;
        RetryNow = true;
    }
    Pause.notify_all();
}

bool TVarnoRemoteReaderWatch::PauseFor(uint32_t Ms)
{
    std::unique_lock<std::mutex> g(Lock);
    Pause.wait_for(g, std::chrono::milliseconds(Ms), [this] { return Stopping || RetryNow; });
    RetryNow = false;
    return Stopping;
}

void TVarnoRemoteReaderWatch::Drop()
{
    std::lock_guard<std::mutex> c(ConexLock);
    Protocol.ConexClientBase = nullptr;
    (void)Comunica.Disconnect();  // 147 when it never connected; it is freed either way
    Context = 0;
}

VNError TVarnoRemoteReaderWatch::Exchange(uint16_t Code, TVarnoMemory *Send, TVarnoMemory *Recv, int32_t LimitSec)
{
    Recv->Clear();
    {
        std::lock_guard<std::mutex> g(Lock);
        Calls.Begin();
    }
    // the wait at the server has a limit of its own time and a margin: it is no answer
    // given at once, and a loaded server's answers to others do not lengthen it
    Protocol.PeerPaced = Code != FPCSC_SCardGetStatusChange;
    VNError result = Protocol.SendAndReceiveMessage(Code, Send, Recv, LimitSec, LimitSec < 0 ? -1 : 0);
    std::lock_guard<std::mutex> g(Lock);
    Calls.End(result == 0 && LimitSec >= 0);  // only what the server answers at once tells its pace
    return result;
}

VNError TVarnoRemoteReaderWatch::Open()
{
    static const char *fn = "TVarnoRemoteReaderWatch::Open";
    Drop();
    VNError result;
    {
        std::lock_guard<std::mutex> c(ConexLock);
        {
            std::lock_guard<std::mutex> g(Lock);
            if (Stopping)
                return VNE_NO_CONNECTION;
        }
        result = Comunica.Config(TypeConexao, PortNumber, &HostName, nullptr);
        if (result == VNE_OK) {
            Protocol.ConexClientBase = Comunica.VarnoConexClient;
            if (auto *ip = dynamic_cast<TVarnoConexClientIP *>(Comunica.VarnoConexClient))
                ip->ConnectLimitMs = TVarnoPCSC_VarnoComunica::AnswerLimitSec * 1000;
        }
    }
    TVarnoMemory send, recv;
    uint32_t context = 0;
    if (result == VNE_OK)
        result = FPCSC_BuildInto(&send, [&](FPCSC_Writer w) { FPCSC_BuildReqU32(w, 2); });  // SCARD_SCOPE_SYSTEM
    if (result == VNE_OK)
        result = Exchange(FPCSC_SCardEstablishContext, &send, &recv, TVarnoPCSC_VarnoComunica::AnswerLimitSec);
    if (result == VNE_OK && FPCSC_ParseAnsU32(recv.FileData, recv.LenFileData, &context) != VNE_OK)
        result = VNE_INVALID_MSG_LEN;
    if (result != VNE_OK) {
        VNLOG(VNLVL_WARN, fn, "Servidor nao alcancado, HostName=[%s] PortNumber=[%d] result=[%d]\n",
              HostName.GetTextSafe(), PortNumber, result);
        Drop();
        return result;
    }
    Context = context;
    VNLOG(VNLVL_INFO, fn, "Observando os leitores do servidor, HostName=[%s] PortNumber=[%d]\n",
          HostName.GetTextSafe(), PortNumber);
    return VNE_OK;
}

VNError TVarnoRemoteReaderWatch::List(std::vector<std::string> *Names)
{
    TVarnoMemory send, recv;
    VNError result = FPCSC_BuildInto(&send, [&](FPCSC_Writer w) {
        FPCSC_BuildReqListReaders(w, Context, VNSC_AUTOALLOCATE, kAllReaders);
    });
    if (result == VNE_OK)
        result = Exchange(FPCSC_SCardListReaders, &send, &recv, TVarnoPCSC_VarnoComunica::AnswerLimitSec);
    Names->clear();
    if (result == VNE_PCSC_NO_READERS)
        return VNE_OK;  // the server lists none now
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    if (result == VNE_OK && FPCSC_ParseAnsLenData(recv.FileData, recv.LenFileData, &data, &len) != VNE_OK)
        result = VNE_INVALID_MSG_LEN;
    if (result == VNE_OK)
        *Names = SplitNames(data, len);
    return result;
}

void TVarnoRemoteReaderWatch::SetList(const std::vector<std::string> &Names)
{
    std::vector<Reader> next;
    next.reserve(Names.size());
    bool changed;
    {
        std::lock_guard<std::mutex> g(Lock);
        for (const std::string &name : Names) {
            Reader r;
            r.Part = ReaderPart(name);
            for (const Reader &n : next)
                r.Place += n.Part == r.Part ? 1 : 0;
            r.Name = name;
            // a reader listed before keeps its state; its name stays the same on this session
            for (const Reader &old : Readers)
                if (old.Name == name)
                    r = old;
            next.push_back(r);
        }
        changed = State != LinkUp || next.size() != Readers.size();
        for (size_t i = 0; !changed && i < next.size(); i++)
            changed = next[i].Name != Readers[i].Name;
        Readers.swap(next);
        State = LinkUp;
    }
    if (changed)
        Tell();
}

void TVarnoRemoteReaderWatch::SetDown()
{
    bool changed;
    {
        std::lock_guard<std::mutex> g(Lock);
        changed = State != LinkDown;
        State = LinkDown;
        Readers.clear();
    }
    if (changed)
        Tell();
}

VNError TVarnoRemoteReaderWatch::Wait(bool *Changed, uint32_t *TimeoutMs)
{
    static const char *fn = "TVarnoRemoteReaderWatch::Wait";
    // The readers to wait on, with the states known of them; a request holds at most
    // FPCSC_MAX_READERSTATES records, so more readers are waited on a batch at a time.
    std::vector<std::string> names;
    std::vector<FPCSC_ReaderState32> states;
    uint32_t timeout = WatchWaitMs;
    *Changed = false;
    {
        std::lock_guard<std::mutex> g(Lock);
        const uint32_t batches = (uint32_t)((Readers.size() + FPCSC_MAX_READERSTATES - 1) / FPCSC_MAX_READERSTATES);
        if (batches == 0)
            return VNE_OK;
        if (batches > 1)
            timeout = std::max<uint32_t>(100, WatchWaitMs / batches);
        *TimeoutMs = timeout;
        const size_t first = (size_t)(Batch++ % batches) * FPCSC_MAX_READERSTATES;
        for (size_t i = first; i < Readers.size() && names.size() < FPCSC_MAX_READERSTATES; i++) {
            const Reader &r = Readers[i];
            FPCSC_ReaderState32 st;
            std::memset(&st, 0, sizeof st);
            st.dwCurrentState = r.Known ? r.EventState : 0;
            names.push_back(r.Name);
            states.push_back(st);
        }
    }
    std::vector<const char *> wire(names.size());
    for (size_t i = 0; i < names.size(); i++)
        wire[i] = names[i].c_str();
    TVarnoMemory send, recv;
    VNError result = FPCSC_BuildInto(&send, [&](FPCSC_Writer w) {
        FPCSC_BuildReqGetStatusChange(w, Context, timeout, states.data(), wire.data(), (uint32_t)states.size());
    });
    if (result == VNE_OK)
        result = Exchange(FPCSC_SCardGetStatusChange, &send, &recv,
                          (int32_t)(timeout / 1000 + 1) + TVarnoPCSC_VarnoComunica::WaitMarginSec);
    if (result == VNE_PCSC_TIMEOUT)
        return VNE_OK;  // a server of the version before: nothing changed
    std::vector<FPCSC_ReaderState32> ans;
    if (result == VNE_OK &&
        FPCSC_ParseAnsReaderStates(recv.FileData, recv.LenFileData, (uint32_t)states.size(), &ans) != VNE_OK)
        result = VNE_INVALID_MSG_LEN;
    for (size_t i = 0; result == VNE_OK && i < ans.size(); i++)
        if (ans[i].szReader != FPCSC_ReaderReference(wire[i]))
            result = VNE_INVALID_MSG_LEN;
    if (result != VNE_OK) {
        VNLOG(VNLVL_ERROR, fn, "Erro na %s result=[%d]\n", FPCSC_FunctionName(FPCSC_SCardGetStatusChange), result);
        return result;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(Lock);
        for (size_t i = 0; i < ans.size(); i++) {
            const FPCSC_ReaderState32 &a = ans[i];
            const uint32_t event = a.dwEventState & ~(uint32_t)(VNSC_STATE_CHANGED | VNSC_STATE_IGNORE);
            const uint32_t n = a.cbAtr < VNSC_MAX_ATR_SIZE ? a.cbAtr : (uint32_t)VNSC_MAX_ATR_SIZE;
            for (Reader &r : Readers) {
                if (r.Name != names[i])
                    continue;
                if (!r.Known || r.EventState != event || r.cbAtr != n || std::memcmp(r.rgbAtr, a.rgbAtr, n) != 0) {
                    r.Known = true;
                    r.EventState = event;
                    r.cbAtr = n;
                    std::memset(r.rgbAtr, 0, sizeof r.rgbAtr);
                    std::memcpy(r.rgbAtr, a.rgbAtr, n);
                    changed = true;
                }
                break;
            }
        }
    }
    *Changed = changed;
    if (changed)
        Tell();
    return VNE_OK;
}

void TVarnoRemoteReaderWatch::Run()
{
    static const char *fn = "TVarnoRemoteReaderWatch::Run";
    TVarnoWatchRetry retry(ReconnectFirstMs, ReconnectMostMs);
    TVarnoTimeout opened;  // since the context was made
    for (;;) {
        bool renew;
        {
            std::lock_guard<std::mutex> g(Lock);
            if (Stopping)
                break;
            renew = State == LinkStarting && Context != 0;  // Retry asked for a new context
        }
        if (renew)
            Drop();
        VNError result = VNE_OK;
        if (Context == 0) {
            result = Open();
            if (result == VNE_OK) {
                opened.Start();
                std::lock_guard<std::mutex> g(Lock);
                RetryNow = false;
            }
        }
        TVarnoTimeout clock;
        clock.Start();
        std::vector<std::string> names;
        if (result == VNE_OK)
            result = List(&names);
        if (result == VNE_OK) {
            SetList(names);
            if (names.empty()) {
                // nothing to wait on: the list is asked again after a wait's time, and now and
                // then on a new context, which lists the readers that a new session would (a
                // context made while the server's own PC/SC service was away lists none)
                retry.Succeeded();
                if (opened.Elapsed() >= ReconnectMostMs)
                    Drop();
                if (PauseFor(WatchWaitMs))
                    break;
                continue;
            }
            bool changed = false;
            uint32_t asked = WatchWaitMs;
            result = Wait(&changed, &asked);
            if (result == VNE_OK) {
                retry.Succeeded();
                // a server that answers a wait before its time without a change is not asked
                // again before that time
                const uint64_t spent = clock.Elapsed();
                if (!changed && spent < asked && PauseFor((uint32_t)(asked - spent)))
                    break;
                continue;
            }
        }
        // The link is lost, the answer unreadable, or the server refuses the watcher's calls
        // (its context there no longer works, as after a restart of the server's own PC/SC
        // service): a new connection and context are made, as a new session would make them,
        // after a pause that grows with every failure. Every reader is unknown meanwhile; only
        // after a single refusal by a server that answered until then are the states kept
        // until the new context has listed the readers.
        TVarnoConexClientBase *conex = Protocol.ConexClientBase;
        const bool refused = Context != 0 && conex != nullptr && conex->CheckConnected() == 0 &&
                             result != VNE_TIMEOUT && result != VNE_INVALID_MSG_LEN;
        if (Context != 0)
            VNLOG(VNLVL_WARN, fn, "%s, HostName=[%s] result=[%d]\n",
                  refused ? "Chamada recusada pelo servidor, novo contexto" : "Conexao com o servidor perdida",
                  HostName.GetTextSafe(), result);
        Drop();
        if (!refused || retry.Failures > 0)
            SetDown();
        if (PauseFor(retry.Failed()))
            break;
    }
    Drop();
}
