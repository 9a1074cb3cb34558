// The service-wide watcher of a pcsc-lite library's readers.
#include "TVarnoPCSC_VarnoDLLWatch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "TVarnoDebug.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"

namespace {

// pcsc-lite's name of the reader list in a status-change wait.
const char kPnPName[] = "\\\\?PnP?\\Notification";
const uint32_t kScopeSystem = 2;

struct Registry {
    std::mutex Lock;
    std::map<std::string, std::shared_ptr<TVarnoPCSC_VarnoDLLWatch>> Watches;
};

Registry &Watches()
{
    static Registry *r = new Registry;  // outlives every static object
    return *r;
}

std::atomic<uint32_t> g_running{0};

}  // namespace

std::shared_ptr<TVarnoPCSC_VarnoDLLWatch> TVarnoPCSC_VarnoDLLWatch::For(const char *FileName)
{
    Registry &r = Watches();
    std::lock_guard<std::mutex> g(r.Lock);
    std::shared_ptr<TVarnoPCSC_VarnoDLLWatch> &w = r.Watches[FileName ? FileName : ""];
    if (!w) {
        try {
            w = std::make_shared<TVarnoPCSC_VarnoDLLWatch>(FileName);
            w->Start();
        } catch (...) {
            VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoDLLWatch::For", "Falha ao criar o observador de leitores\n");
            r.Watches.erase(FileName ? FileName : "");
            return nullptr;
        }
    }
    return w;
}

void TVarnoPCSC_VarnoDLLWatch::StopAll()
{
    std::map<std::string, std::shared_ptr<TVarnoPCSC_VarnoDLLWatch>> all;
    {
        Registry &r = Watches();
        std::lock_guard<std::mutex> g(r.Lock);
        all.swap(r.Watches);
    }
    for (auto &w : all)
        w.second->Stop();
}

uint32_t TVarnoPCSC_VarnoDLLWatch::CountRunning() { return g_running.load(); }

TVarnoPCSC_VarnoDLLWatch::TVarnoPCSC_VarnoDLLWatch(const char *Name)
    : FileName(Name ? Name : ""), Pcsc(new TVarnoPCSC_VarnoDLL(Name))
{
}

TVarnoPCSC_VarnoDLLWatch::~TVarnoPCSC_VarnoDLLWatch()
{
    Stop();
}

void TVarnoPCSC_VarnoDLLWatch::Start()
{
    g_running.fetch_add(1);
    try {
        // the thread keeps the watcher until it ends (a stop may leave it in pcsc-lite)
        Thread = std::thread([self = shared_from_this()] { self->Main(); });
    } catch (...) {
        g_running.fetch_sub(1);
        throw;
    }
}

void TVarnoPCSC_VarnoDLLWatch::Stop()
{
    {
        std::lock_guard<std::mutex> l(Lock);
        Stopping = true;
    }
    StopWake.notify_all();
    if (!Thread.joinable())
        return;
    // The watcher's wait on pcscd ends with a cancel of its context; one that came just
    // before the wait began is lost (as in pcsc-lite), so it is sent again until the thread
    // has ended or the stop's bound has passed.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(StopWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> c(CancelLock);
            uint32_t ctx;
            {
                std::lock_guard<std::mutex> l(Lock);
                ctx = Context;
            }
            if (ctx != 0)
                (void)Pcsc->SCardCancel(ctx);
        }
        std::unique_lock<std::mutex> l(Lock);
        if (StopWake.wait_for(l, std::chrono::milliseconds(20), [this] { return Stopped; }))
            break;
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    bool ended;
    {
        std::lock_guard<std::mutex> l(Lock);
        ended = Stopped;
    }
    if (ended) {
        Thread.join();
    } else {
        // inside pcsc-lite with a pcscd that does not answer: it ends on its own, keeping
        // this object (and its library instance) until then
        VNLOG(VNLVL_WARN, "TVarnoPCSC_VarnoDLLWatch::Stop", "Observador de leitores sem resposta do pcscd, FileName=[%s]\n",
              FileName.c_str());
        Thread.detach();
    }
}

bool TVarnoPCSC_VarnoDLLWatch::IsStopping()
{
    std::lock_guard<std::mutex> l(Lock);
    return Stopping;
}

bool TVarnoPCSC_VarnoDLLWatch::Pause(uint32_t Ms)
{
    std::unique_lock<std::mutex> l(Lock);
    return StopWake.wait_for(l, std::chrono::milliseconds(Ms), [this] { return Stopping; });
}

void TVarnoPCSC_VarnoDLLWatch::Notify()
{
    std::lock_guard<std::mutex> l(ListenerLock);
    for (TVarnoPCSCWaitListener *listener : Listeners)
        listener->OnReaderStatesChanged();
}

void TVarnoPCSC_VarnoDLLWatch::SetAway()
{
    bool told;
    {
        std::lock_guard<std::mutex> l(Lock);
        told = Ready && Away;
        Readers.clear();
        Ready = true;
        Away = true;
    }
    StopWake.notify_all();
    if (!told)
        Notify();
}

void TVarnoPCSC_VarnoDLLWatch::Main()
{
    TVarnoWatchRetry retry(RetryFirstMs, RetryMostMs);
    while (!IsStopping()) {
        uint32_t ctx = 0;
        Call(true);
        uint32_t r = Pcsc->SCardEstablishContext(kScopeSystem, nullptr, nullptr, &ctx);
        Call(false, r == 0);
        if (r == 0) {
            bool stopping;
            {
                std::lock_guard<std::mutex> l(Lock);
                stopping = Stopping;
                if (!stopping)
                    Context = ctx;
            }
            if (!stopping)
                Watch(ctx, &retry);
            {
                std::lock_guard<std::mutex> c(CancelLock);
                std::lock_guard<std::mutex> l(Lock);
                Context = 0;
            }
            (void)Pcsc->SCardReleaseContext(ctx);
            if (IsStopping())
                break;
        } else if (retry.Failures == 0) {
            VNLOG(VNLVL_WARN, "TVarnoPCSC_VarnoDLLWatch::Main", "pcscd indisponivel, result=[0x%08lX]\n",
                  (unsigned long)r);
        }
        SetAway();
        if (Pause(retry.Failed()))
            break;
    }
    {
        std::lock_guard<std::mutex> l(Lock);
        Readers.clear();
        Stopped = true;
    }
    StopWake.notify_all();
    Notify();   // the waits looking at this watcher end
    g_running.fetch_sub(1);
}

void TVarnoPCSC_VarnoDLLWatch::Watch(uint32_t Ctx, TVarnoWatchRetry *Retry)
{
    const char *fn = "TVarnoPCSC_VarnoDLLWatch::Watch";
    uint32_t pnpState = 0;
    bool saidTooMany = false;
    while (!IsStopping()) {
        // The reader list.
        std::vector<std::string> names;
        char *list = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        Call(true);
        uint32_t r = Pcsc->SCardListReaders(Ctx, nullptr, reinterpret_cast<char *>(&list), &len);
        Call(false, r == 0 || r == VNSC_E_NO_READERS_AVAILABLE);
        if (r == 0 && list != nullptr) {
            for (uint32_t pos = 0; pos < len && list[pos]; pos += (uint32_t)strlen(list + pos) + 1)
                names.emplace_back(list + pos);
            (void)Pcsc->SCardFreeMemory(Ctx, list);
        } else if (r != VNSC_E_NO_READERS_AVAILABLE) {
            VNLOG(VNLVL_WARN, fn, "Falha na SCardListReaders, result=[0x%08lX]\n", (unsigned long)r);
            return;
        }
        // pcsc-lite takes at most MaxRecords records in a wait: with fewer readers the list is
        // watched with them ("\\?PnP?\Notification"); with that many, the readers alone are
        // watched, and the list is asked again after every wait of at most ListEveryMs.
        const bool pnp = names.size() < MaxRecords;
        if (names.size() > MaxRecords) {
            if (!saidTooMany)
                VNLOG(VNLVL_WARN, fn, "Leitores demais para observar, Count=[%u]: observados os %u primeiros\n",
                      (unsigned)names.size(), (unsigned)MaxRecords);
            saidTooMany = true;
            names.resize(MaxRecords);
        }
        std::vector<SCARD_READERSTATE_32BITS> records(names.size() + (pnp ? 1 : 0));
        bool listChanged;
        {
            std::lock_guard<std::mutex> l(Lock);
            listChanged = Away || !Ready || Readers.size() != names.size();
            // the readers no longer listed are forgotten; new ones are not known yet
            std::map<std::string, Reader> kept;
            for (size_t i = 0; i < names.size(); i++) {
                Reader &reader = kept[names[i]];
                auto it = Readers.find(names[i]);
                if (it != Readers.end())
                    reader = it->second;
                else
                    listChanged = true;
                memset(&records[i], 0, sizeof records[i]);
                records[i].szReader = names[i].c_str();
                records[i].dwCurrentState = reader.Known ? reader.Event : 0;
            }
            Readers.swap(kept);
            Away = false;
            if (names.empty())
                Ready = true;   // nothing to look at
        }
        StopWake.notify_all();
        if (listChanged)
            Notify();   // readers gone from the list are unknown now
        if (names.empty())
            Retry->Succeeded();
        if (pnp) {
            SCARD_READERSTATE_32BITS &last = records.back();
            memset(&last, 0, sizeof last);
            last.szReader = kPnPName;
            last.dwCurrentState = pnpState;
        }
        const uint32_t watched = (uint32_t)names.size();
        // Waits until a reader or the list changes; each answer is kept and told.
        bool relist = false;
        while (!relist) {
            PcscWaits.fetch_add(1);
            Call(true);
            // pcsc-lite does not wake a wait for a new user of a card: the wait runs out now
            // and then, and its answer still tells the readers' states
            r = Pcsc->SCardGetStatusChange(Ctx, pnp ? LookAgainMs : ListEveryMs, records.data(),
                                           (uint32_t)records.size());
            Call(false);
            if (IsStopping())
                return;
            if (r == VNSC_E_CANCELLED)
                continue;
            if (r == VNSC_E_UNKNOWN_READER)
                break;   // a reader went between the list and the wait
            if (r != 0 && r != VNSC_E_TIMEOUT) {
                VNLOG(VNLVL_WARN, fn, "Falha na SCardGetStatusChange, result=[0x%08lX]\n", (unsigned long)r);
                return;
            }
            // a whole round (list and wait) succeeded
            Retry->Succeeded();
            bool told = r == 0;
            {
                std::lock_guard<std::mutex> l(Lock);
                for (uint32_t i = 0; i < watched; i++) {
                    SCARD_READERSTATE_32BITS &rs = records[i];
                    rs.dwCurrentState = rs.dwEventState & ~VNSC_STATE_CHANGED;
                    Reader &reader = Readers[names[i]];
                    told = told || !reader.Known || reader.Event != rs.dwCurrentState;
                    reader.Known = !(rs.dwEventState & VNSC_STATE_UNKNOWN);
                    reader.Event = rs.dwCurrentState;
                    reader.cbAtr = rs.cbAtr <= VNSC_MAX_ATR_SIZE ? rs.cbAtr : VNSC_MAX_ATR_SIZE;
                    memcpy(reader.Atr, rs.rgbAtr, sizeof reader.Atr);
                    if (rs.dwEventState & VNSC_STATE_UNKNOWN)
                        relist = true;   // gone from pcscd's list
                }
                Ready = true;
            }
            StopWake.notify_all();
            if (!pnp) {
                relist = true;   // the list is asked again
            } else if (records.back().dwEventState & VNSC_STATE_CHANGED) {
                pnpState = records.back().dwEventState & ~VNSC_STATE_CHANGED;
                relist = told = true;
            }
            if (told)
                Notify();
        }
    }
}

uint32_t TVarnoPCSC_VarnoDLLWatch::Look(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                                        bool *CanChange)
{
    bool changed = false, can = false;
    uint32_t result = 0;
    {
        std::lock_guard<std::mutex> l(Lock);
        if (Stopped || Stopping)
            result = VNSC_E_CANCELLED;
        else if (Away)
            result = VNSC_E_NO_SERVICE;
        for (uint32_t i = 0; result == 0 && i < cReaders; i++) {
            SCARD_READERSTATE_32BITS &rs = rgReaderStates[i];
            if (rs.dwCurrentState & VNSC_STATE_IGNORE)
                continue;
            auto it = rs.szReader ? Readers.find(rs.szReader) : Readers.end();
            if (!Ready || (it != Readers.end() && !it->second.Known)) {
                // not looked at yet: unknown, which is not a change, until the watcher's look
                rs.dwEventState = VNSC_STATE_UNKNOWN;
                rs.cbAtr = 0;
                memset(rs.rgbAtr, 0, sizeof rs.rgbAtr);
                can = true;
                continue;
            }
            // a reader pcscd does not list may come back under its name
            can = true;
            if (it == Readers.end()) {
                rs.dwEventState = VNSC_STATE_UNKNOWN;
                rs.cbAtr = 0;
                memset(rs.rgbAtr, 0, sizeof rs.rgbAtr);
                if (TVarnoPCSCBase::StateChanged(rs.dwCurrentState, rs.dwEventState)) {
                    rs.dwEventState |= VNSC_STATE_CHANGED;
                    changed = true;
                }
                continue;
            }
            const Reader &reader = it->second;
            const bool differs = TVarnoPCSCBase::StateChanged(rs.dwCurrentState, reader.Event);
            rs.dwEventState = reader.Event | (differs ? (uint32_t)VNSC_STATE_CHANGED : 0u);
            rs.cbAtr = reader.cbAtr;
            memcpy(rs.rgbAtr, reader.Atr, sizeof rs.rgbAtr);
            changed = changed || differs;
        }
    }
    if (Changed)
        *Changed = changed;
    if (CanChange)
        *CanChange = can;
    return result;
}

void TVarnoPCSC_VarnoDLLWatch::AddListener(TVarnoPCSCWaitListener *Listener)
{
    std::lock_guard<std::mutex> l(ListenerLock);
    Listeners.push_back(Listener);
}

uint32_t TVarnoPCSC_VarnoDLLWatch::FirstLookLeftMs(uint32_t PeerAnswerMs)
{
    std::lock_guard<std::mutex> l(Lock);
    if (Ready || Stopping || Stopped)
        return 0;
    return Calls.LeftMs(PeerAnswerMs);
}

void TVarnoPCSC_VarnoDLLWatch::Call(bool Now, bool Answered)
{
    std::lock_guard<std::mutex> l(Lock);
    if (Now)
        Calls.Begin();
    else
        Calls.End(Answered);
}

void TVarnoPCSC_VarnoDLLWatch::RemoveListener(TVarnoPCSCWaitListener *Listener)
{
    std::lock_guard<std::mutex> l(ListenerLock);
    auto it = std::find(Listeners.begin(), Listeners.end(), Listener);
    if (it != Listeners.end())
        Listeners.erase(it);
}

bool TVarnoPCSC_VarnoDLLWatch::CountReaders(uint32_t *Count)
{
    std::lock_guard<std::mutex> l(Lock);
    if (!Ready || Count == nullptr)
        return false;
    *Count = Away ? 0 : (uint32_t)Readers.size();
    return true;
}
