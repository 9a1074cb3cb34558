// The PC/SC interface's bookkeeping and the multiplexer, against small fake back-ends.
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoJSON.h"

#include <gtest/gtest.h>

#include "WaitFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A back-end whose answers a test sets. Its reader list comes from its own ExtAlloc, so
// its SCardFreeMemory (the interface's) must see each list exactly once.
class FakeBackend : public TVarnoPCSCBase {
public:
    uint32_t establishResult = 0;
    uint32_t nextContext = 0x1F4;
    uint32_t releaseResult = 0;
    std::vector<uint32_t> listResults;   // consumed in order; then 0
    std::string readers;                 // native names, each followed by its NUL
    uint32_t connectResult = 0;
    uint32_t cardHandle = 0x77;
    uint32_t gscResult = 0;
    std::vector<uint32_t> gscResults;    // consumed in order, one a call; then gscResult
    bool gscWaits = false;               // a call that answers SCARD_E_TIMEOUT waits its timeout first
    uint32_t gscDelayMs = 0;             // any other answer comes after this wait (a cancel ends it)
    int cancelsToMiss = 0;               // cancels that come before the wait began: lost
    std::vector<uint32_t> gscTimeouts;   // the timeout of each call
    std::mutex waitMu;
    std::condition_variable waitCv;      // a cancel ends a wait
    uint32_t gscEvent = 0x22;
    uint32_t typeConexao = 0;
    int establishCalls = 0, releaseCalls = 0, freeCalls = 0, gscCalls = 0, transmitCalls = 0;
    int disconnectCalls = 0, cancelCalls = 0;
    std::string lastConnectName;
    std::vector<std::string> gscNames;
    std::set<const void *> *destroyed = nullptr;

    ~FakeBackend() override
    {
        if (destroyed)
            destroyed->insert(this);
    }

    uint32_t SCardEstablishContext(uint32_t, const void *, const void *, uint32_t *ph) override
    {
        establishCalls++;
        if (establishResult == 0)
            *ph = nextContext;
        return establishResult;
    }
    uint32_t SCardReleaseContext(uint32_t) override
    {
        releaseCalls++;
        return releaseResult;
    }
    uint32_t SCardIsValidContext(uint32_t) override { return 0; }
    uint32_t SCardListReaders(uint32_t, const char *, char *msz, uint32_t *pcch) override
    {
        uint32_t r = 0;
        if (!listResults.empty()) {
            r = listResults.front();
            listResults.erase(listResults.begin());
        }
        if (r != 0)
            return r;
        std::string all = readers + '\0';
        return VNErrorToResult(ExtAlloc_Add(all.data(), (uint32_t)all.size(), msz, pcch));
    }
    uint32_t SCardFreeMemory(uint32_t h, const void *p) override
    {
        freeCalls++;
        return TVarnoPCSCBase::SCardFreeMemory(h, p);
    }
    uint32_t SCardConnect(uint32_t, const char *name, uint32_t, uint32_t, uint32_t *ph, uint32_t *pp) override
    {
        lastConnectName = name;
        if (connectResult == 0) {
            *ph = cardHandle;
            if (pp)
                *pp = 2;
        }
        return connectResult;
    }
    uint32_t SCardDisconnect(uint32_t, uint32_t) override
    {
        disconnectCalls++;
        return 0;
    }
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *, const uint8_t *, uint32_t,
                           SCARD_IO_REQUEST_32BITS *, uint8_t *out, uint32_t *pcb) override
    {
        transmitCalls++;
        out[0] = (uint8_t)hCard;
        *pcb = 1;
        return 0;
    }
    uint32_t SCardGetStatusChange(uint32_t, uint32_t timeout, SCARD_READERSTATE_32BITS *rs, uint32_t n) override
    {
        gscCalls++;
        gscTimeouts.push_back(timeout);
        uint32_t result = gscResult;
        if (!gscResults.empty()) {
            result = gscResults.front();
            gscResults.erase(gscResults.begin());
        }
        if ((gscWaits && result == VNSC_E_TIMEOUT) || gscDelayMs) {
            std::unique_lock<std::mutex> l(waitMu);
            int cancels = cancelCalls;
            uint32_t ms = result == VNSC_E_TIMEOUT ? (timeout == VNSC_INFINITE ? 60000 : timeout) : gscDelayMs;
            bool cancelled =
                waitCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return cancelCalls != cancels; });
            if (cancelled)
                return VNSC_E_CANCELLED;
        }
        for (uint32_t i = 0; i < n && gscCalls == 1; i++)
            gscNames.push_back(rs[i].szReader);
        if (result != 0)
            return result;
        for (uint32_t i = 0; i < n; i++) {
            rs[i].dwEventState = gscEvent;
            rs[i].pvUserData = 0xDEAD;  // must not reach the caller
            rs[i].cbAtr = 33;
            for (int k = 0; k < 33; k++)
                rs[i].rgbAtr[k] = (uint8_t)(k + 1);
        }
        return 0;
    }
    uint32_t SCardGetAttrib(uint32_t, uint32_t, uint8_t *attr, uint32_t *pcb) override
    {
        const uint8_t v[3] = {1, 2, 3};
        return VNErrorToResult(ExtAlloc_Add(v, 3, attr, pcb));
    }
    uint32_t SCardCancel(uint32_t) override
    {
        {
            std::lock_guard<std::mutex> l(waitMu);
            if (cancelsToMiss > 0) {
                cancelsToMiss--;
                return 0;
            }
            cancelCalls++;
        }
        waitCv.notify_all();
        return 0;
    }
    uint32_t GetTypeConexao() const override { return typeConexao; }

    // Kept reader states, looked at by a wait that sleeps as a listener: native name ->
    // dwEventState (under waitMu). keeps: a wait on this back-end alone looks too.
    bool keeps = false;
    std::map<std::string, uint32_t> kept;
    uint32_t lookResult = 0;             // a failed look makes the readers unknown
    std::set<std::string> goneForGood;   // unlisted names that never come back
    std::atomic<int> lookCalls{0};
    std::function<void(int)> afterLook;  // runs after look n (from 1), outside the fake's locks
    std::mutex listenMu;
    std::vector<TVarnoPCSCWaitListener *> listeners;
    bool KeepsReaderStates() override { return keeps; }
    uint32_t LookStatus(SCARD_READERSTATE_32BITS *rs, uint32_t n, bool *changed, bool *can) override
    {
        *changed = false;
        *can = false;
        int call = ++lookCalls;
        {
            std::lock_guard<std::mutex> l(waitMu);
            if (lookResult == 0) {
                for (uint32_t i = 0; i < n; i++) {
                    if (rs[i].dwCurrentState & 1)
                        continue;
                    auto it = kept.find(rs[i].szReader);
                    rs[i].cbAtr = 0;
                    if (it == kept.end()) {
                        rs[i].dwEventState = 0x4 | ((rs[i].dwCurrentState & 0x4) ? 0 : 0x2);
                        *can = *can || !goneForGood.count(rs[i].szReader);
                    } else {
                        uint32_t cur = rs[i].dwCurrentState & ~0x2u;
                        rs[i].dwEventState = it->second | ((cur == 0 || cur != it->second) ? 0x2 : 0);
                        rs[i].cbAtr = 33;
                        for (int k = 0; k < 33; k++)
                            rs[i].rgbAtr[k] = (uint8_t)(k + 1);
                        *can = true;
                    }
                    *changed = *changed || (rs[i].dwEventState & 0x2);
                }
            }
        }
        if (afterLook)
            afterLook(call);
        return lookResult;
    }
    void AddWaitListener(TVarnoPCSCWaitListener *l) override
    {
        std::lock_guard<std::mutex> g(listenMu);
        listeners.push_back(l);
    }
    void RemoveWaitListener(TVarnoPCSCWaitListener *l) override
    {
        std::lock_guard<std::mutex> g(listenMu);
        listeners.erase(std::find(listeners.begin(), listeners.end(), l));
    }
    size_t Listening()
    {
        std::lock_guard<std::mutex> g(listenMu);
        return listeners.size();
    }
    // A reader's kept state changes: the listeners are told.
    void Set(const std::string &name, uint32_t event)
    {
        {
            std::lock_guard<std::mutex> l(waitMu);
            kept[name] = event;
        }
        std::lock_guard<std::mutex> g(listenMu);
        for (auto *l : listeners)
            l->OnReaderStatesChanged();
    }

    // The number of readers it lists, as a back-end that keeps its states counts them; -1:
    // it keeps none.
    int64_t readerCount = -1;
    bool CountReaders(uint32_t *c) override
    {
        std::lock_guard<std::mutex> l(waitMu);
        if (readerCount < 0)
            return false;
        *c = (uint32_t)readerCount;
        return true;
    }
    // A reader comes or goes: the listeners are told.
    void SetCount(int64_t n)
    {
        {
            std::lock_guard<std::mutex> l(waitMu);
            readerCount = n;
        }
        std::lock_guard<std::mutex> g(listenMu);
        for (auto *l : listeners)
            l->OnReaderStatesChanged();
    }

    bool cancelReaches = true;   // false: a cancel of the waits misses this back-end's wait
    uint32_t CancelWaits() override { return cancelReaches ? TVarnoPCSCBase::CancelWaits() : 0; }
};

// A multiplexer with the given fake back-ends (owned by it), created from an empty text.
struct Mux {
    TVarnoPCSC pcsc;
    std::vector<FakeBackend *> fakes;
    explicit Mux(int n)
    {
        EXPECT_EQ(0, pcsc.CreatePCSC("{\"Unused\":0}", nullptr));
        for (int i = 0; i < n; i++) {
            FakeBackend *f = new FakeBackend;
            f->nextContext = 0x1F4 + (uint32_t)i;
            fakes.push_back(f);
            EXPECT_EQ(0, pcsc.AddBackend(f));
        }
    }
    uint32_t Establish()
    {
        uint32_t h = 0;
        EXPECT_EQ(0u, pcsc.SCardEstablishContext(2, nullptr, nullptr, &h));
        return h;
    }
    // Reader "A" on the first back-end and "B" on the second, established and listed
    // ("A 01F4", "B 01F5"): the context handle, the presented names in *names.
    uint32_t EstablishAB(std::vector<std::string> *names = nullptr)
    {
        fakes[0]->readers = std::string("A") + '\0';
        fakes[1]->readers = std::string("B") + '\0';
        uint32_t h = Establish();
        std::vector<std::string> listed;
        EXPECT_EQ(0u, List(h, names ? names : &listed));
        return h;
    }
    // The presented names of a ListReaders with SCARD_AUTOALLOCATE.
    uint32_t List(uint32_t h, std::vector<std::string> *names, uint32_t *len = nullptr)
    {
        char *msz = nullptr;
        uint32_t n = VNSC_AUTOALLOCATE;
        uint32_t r = pcsc.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n);
        names->clear();
        if (r == 0) {
            for (const char *p = msz; *p; p += strlen(p) + 1)
                names->push_back(p);
            if (len)
                *len = n;
            EXPECT_EQ(0u, pcsc.SCardFreeMemory(h, msz));
        }
        return r;
    }
};

}  // namespace

TEST(TVarnoPCSCBase, ContextBaseUniqueAndNeverZero)
{
    std::vector<TVarnoPCSC *> objs;
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        objs.push_back(new TVarnoPCSC);
        EXPECT_NE(0u, objs.back()->ContextBase);
        EXPECT_TRUE(seen.insert(objs.back()->ContextBase).second) << "duplicate " << objs.back()->ContextBase;
    }
    for (auto *o : objs)
        delete o;
    TVarnoPCSC_VarnoDLL dll;
    EXPECT_EQ(0u, dll.ContextBase);
    EXPECT_EQ((uint32_t)PCSC_BT_VarnoDLL, dll.TypePCSC);
}

TEST(TVarnoPCSCBase, DefaultOperationsAreNotImplemented)
{
    TVarnoPCSCBase b;
    uint32_t h = 0, n = 0;
    EXPECT_EQ(120u, b.SCardEstablishContext(0, nullptr, nullptr, &h));
    EXPECT_EQ(120u, b.SCardTransmit(1, nullptr, nullptr, 0, nullptr, nullptr, &n));
    EXPECT_EQ(120u, b.SCardGetStatusChange(1, 0, nullptr, 0));
    EXPECT_EQ(120u, b.SCardCancel(1));
    EXPECT_EQ(120u, b.SCardSetAttrib(1, 0, nullptr, 0));
    // FreeMemory frees from ExtAlloc: an unknown buffer gives 6, mapped 1359
    int x;
    EXPECT_EQ(1359u, b.SCardFreeMemory(0, &x));
}

TEST(TVarnoPCSCBase, VerifyContext)
{
    TVarnoPCSCBase b;
    EXPECT_EQ(2, b.VerifyContext(0));
    EXPECT_EQ(2, b.VerifyContext(b.ContextBase + 1));
    EXPECT_EQ(0, b.VerifyContext(b.ContextBase));
}

TEST(TVarnoPCSCBase, CardRecords)
{
    TVarnoPCSCBase b, other;
    EXPECT_EQ(2, b.VerifyCard(0));
    EXPECT_EQ(32, b.VerifyCard(5));
    EXPECT_EQ(2, b.CardAdd(nullptr, 5, 1, "R"));
    EXPECT_EQ(2, b.CardAdd(&other, 0, 1, "R"));
    EXPECT_EQ(2, b.CardAdd(&other, 5, 1, nullptr));
    EXPECT_EQ(0, b.CardAdd(&other, 5, 1, "Reader A"));
    EXPECT_EQ(25, b.CardAdd(&b, 5, 9, "Reader B"));  // first record untouched
    TVarnoPCSCCard *card = nullptr;
    ASSERT_EQ(0, b.VerifyCard(5, &card));
    EXPECT_EQ(&other, card->PCSCContext);
    EXPECT_STREQ("Reader A", card->ReaderName.GetTextSafe());
    EXPECT_EQ(1u, card->hContext);
    EXPECT_EQ(0, b.CardAdd(&b, 6, 1, "R"));
    EXPECT_EQ(0, b.CardAdd(&other, 7, 1, "R"));
    b.CardClear(&other);  // drops 5 and 7
    EXPECT_EQ(32, b.VerifyCard(5));
    EXPECT_EQ(32, b.VerifyCard(7));
    EXPECT_EQ(0, b.VerifyCard(6));
    EXPECT_EQ(0, b.CardDelete(6));
    EXPECT_EQ(32, b.CardDelete(6));
    EXPECT_EQ(0u, b.CardList.Count);
}

TEST(TVarnoPCSCBase, ExtAllocCopyAndAutoallocate)
{
    TVarnoPCSCBase b;
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint32_t len = 4;
    uint8_t out[16] = {};
    EXPECT_EQ(2, b.ExtAlloc_Add(nullptr, 10, out, &len));
    EXPECT_EQ(2, b.ExtAlloc_Add(data, 0, out, &len));
    EXPECT_EQ(2, b.ExtAlloc_Add(data, 10, out, nullptr));
    // a short caller buffer gets nothing and learns the length needed
    EXPECT_EQ(15, b.ExtAlloc_Add(data, 10, out, &len));
    EXPECT_EQ(10u, len);
    EXPECT_EQ(0, out[1]);
    // length query
    len = 0;
    EXPECT_EQ(0, b.ExtAlloc_Add(data, 10, nullptr, &len));
    EXPECT_EQ(10u, len);
    len = 16;
    EXPECT_EQ(0, b.ExtAlloc_Add(data, 10, out, &len));
    EXPECT_EQ(10u, len);
    EXPECT_EQ(0, memcmp(out, data, 10));

    uint8_t *p = nullptr;
    len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0, b.ExtAlloc_Add(data, 10, &p, &len));
    EXPECT_EQ(10u, len);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, memcmp(p, data, 10));
    EXPECT_EQ(0u, b.SCardFreeMemory(0, p));
    EXPECT_EQ(1359u, b.SCardFreeMemory(0, p));  // 6, mapped
    EXPECT_EQ(2, b.ExtAlloc_Delete(nullptr, 0));

    // buffers still held are freed with the object (the sanitizer sees a leak otherwise)
    for (int i = 0; i < 3; i++) {
        len = VNSC_AUTOALLOCATE;
        ASSERT_EQ(0, b.ExtAlloc_Add(data, 10, &p, &len));
    }
}

TEST(TVarnoPCSCBase, MountListReaders)
{
    TVarnoPCSCBase b;
    b.ContextBase = 0x1F4;
    TVarnoMemory out;
    EXPECT_EQ(2, b.MountListReaders(nullptr, 4, &out));
    EXPECT_EQ(2, b.MountListReaders("A\0", 0, &out));
    ASSERT_EQ(0, b.MountListReaders("A\0B\0\0", 5, &out));
    ASSERT_EQ(14u, out.LenFileData);
    EXPECT_EQ(0, memcmp("A 01F4\0B 01F4\0", out.FileData, 14));
    EXPECT_STREQ("A", b.ReaderNames.GetValue("A 01F4"));
    EXPECT_STREQ("B", b.ReaderNames.GetValue("B 01F4"));
    // a list without its final NUL never reads past the length; the table is renewed
    b.ContextBase = 0x12345;
    ASSERT_EQ(0, b.MountListReaders("Reader X", 6, nullptr));
    EXPECT_EQ(1u, b.ReaderNames.Count());
    EXPECT_STREQ("Reader", b.ReaderNames.GetValue("Reader 12345"));
}

// Bytes the buffers allocate, counted while a test holds the allocator.
uint64_t g_allocatedBytes = 0;
void *CountingAlloc(size_t Size)
{
    g_allocatedBytes += Size;
    return malloc(Size);
}
void CountingFree(void *Block, size_t)
{
    free(Block);
}

// A list of many names costs in proportion to its length: four times the names take about
// four times the bytes (a list grown one name at a time copies all it holds at each name,
// sixteen times the bytes).
TEST(TVarnoPCSC, ReaderNamesAreCollectedInLinearTime)
{
    auto bytesFor = [](uint32_t Count) -> uint64_t {
        Mux m(1);
        for (uint32_t i = 0; i < Count; i++)
            m.fakes[0]->readers += std::string("R") + '\0';
        uint32_t h = m.Establish();
        std::vector<std::string> names;
        g_allocatedBytes = 0;
        TVarnoMemory_SetAllocator(CountingAlloc, CountingFree);
        uint32_t r = m.List(h, &names);
        TVarnoMemory_SetAllocator(nullptr, nullptr);
        EXPECT_EQ(0u, r);
        EXPECT_EQ(Count, names.size());
        EXPECT_EQ(Count, m.fakes[0]->ReaderNames.Count());
        return g_allocatedBytes;
    };
    uint64_t few = bytesFor(5000), many = bytesFor(20000);
    RecordProperty("bytes_5000_names", (int)few);
    RecordProperty("bytes_20000_names", (int)many);
    EXPECT_LT(many, few * 6) << few << " bytes for 5000 names, " << many << " for 20000";
}

TEST(TVarnoPCSC, EstablishWithoutConfigurationFails)
{
    TVarnoPCSC p;  // no configuration object exists here: the key cannot be read
    uint32_t h = 0;
    EXPECT_EQ(87u, p.SCardEstablishContext(2, nullptr, nullptr, nullptr));
    EXPECT_EQ(1359u, p.SCardEstablishContext(2, nullptr, nullptr, &h));
    EXPECT_EQ(0u, p.HasCreatedPCSC);
}

TEST(TVarnoPCSC, CreateFromConfiguration)
{
    {
        TVarnoPCSC p;
        EXPECT_EQ(0, p.CreatePCSC("{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"},"
                                  "{\"Name\":\"second\"},{\"NoName\":1},{\"Name\":\"after gap\"}]}",
                                  nullptr));
        ASSERT_EQ(2u, p.BackendCount());
        auto *a = static_cast<TVarnoPCSC_VarnoDLL *>(p.GetBackend(0));
        auto *b = static_cast<TVarnoPCSC_VarnoDLL *>(p.GetBackend(1));
        EXPECT_STREQ("winscard.dll", a->FileNameDLL.GetTextSafe());
        EXPECT_STREQ("winscard.dll", b->FileNameDLL.GetTextSafe());
        EXPECT_EQ(0u, a->HasTriedLoad);  // nothing is loaded before the first operation
        EXPECT_EQ(4, p.CreatePCSC("{}", nullptr));
    }
    {
        TVarnoPCSC p;  // a single entry object
        EXPECT_EQ(0, p.CreatePCSC("{\"VarnoDLL\":{\"Name\":\"one\",\"FileName\":\"libpcsclite.so.1\"}}", nullptr));
        EXPECT_EQ(1u, p.BackendCount());
    }
    {
        TVarnoPCSC p;
        EXPECT_EQ(4, p.CreatePCSC("{not json", nullptr));
        EXPECT_EQ(1u, p.HasCreatedPCSC);
        uint32_t h = 0;
        EXPECT_EQ(0u, p.SCardEstablishContext(2, nullptr, nullptr, &h));  // no back-ends, still 0
        EXPECT_EQ(p.ContextBase, h);
    }
    {
        TVarnoPCSC p;  // USB entries need a server session
        EXPECT_EQ(2, p.CreatePCSC("{\"VarnoDLL\":{\"Name\":\"d\"},\"VarnoUSBDeviceHost\":{\"Name\":\"u\"}}", nullptr));
        EXPECT_EQ(1u, p.BackendCount());  // the back-ends made before stay
    }
    {
        TVarnoPCSC p;
        p.IsServer = 1;  // connection type 7 (the default) is refused in a server session
        EXPECT_EQ(2, p.CreatePCSC("{\"VarnoComunica\":[{\"Name\":\"r\",\"PortNumber\":9001}]}", nullptr));
    }
}

TEST(TVarnoPCSC, BackendTableCreatesRemoteEntries)
{
    static uint32_t seenType;
    auto saved = TVarnoPCSC::BackendTable[2].Create;
    TVarnoPCSC::BackendTable[2].Create = [](TVarnoPCSC *, TVarnoJSON *cfg, uint32_t i, const char *,
                                            VNError *err) -> TVarnoPCSCBase * {
        auto *f = new FakeBackend;
        f->TypePCSC = PCSC_BT_VarnoComunica;
        f->typeConexao = (uint32_t)cfg->GetValue_Int(i, "TypeConexao", 7);
        seenType = f->typeConexao;
        *err = 0;
        return f;
    };
    {
        TVarnoPCSC p;  // not a server: type 7 is accepted
        EXPECT_EQ(0, p.CreatePCSC("{\"VarnoComunica\":{\"Name\":\"Quonel PCSC Client\",\"PortNumber\":9001}}", nullptr));
        EXPECT_EQ(1u, p.BackendCount());
        EXPECT_EQ(7u, seenType);
    }
    {
        TVarnoPCSC p;
        p.IsServer = 1;
        EXPECT_EQ(0, p.CreatePCSC("{\"VarnoComunica\":{\"Name\":\"c\",\"TypeConexao\":1}}", nullptr));
        ASSERT_EQ(1u, p.BackendCount());
        // the back-end type attribute of a card of that back-end
        auto *f = static_cast<FakeBackend *>(p.GetBackend(0));
        f->readers = std::string("R") + '\0';
        uint32_t h = 0;
        ASSERT_EQ(0u, p.SCardEstablishContext(2, nullptr, nullptr, &h));
        char *msz = nullptr;
        uint32_t n = VNSC_AUTOALLOCATE;
        ASSERT_EQ(0u, p.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n));
        char presented[32];
        snprintf(presented, sizeof presented, "R %04X", f->ContextBase);
        uint32_t card = 0;
        ASSERT_EQ(0u, p.SCardConnect(h, presented, 2, 3, &card, nullptr));
        uint8_t *attr = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        ASSERT_EQ(0u, p.SCardGetAttrib(card, VNSC_ATTR_BACKEND_TYPE, reinterpret_cast<uint8_t *>(&attr), &len));
        ASSERT_EQ(8u, len);
        const uint8_t want[8] = {3, 0, 0, 0, 1, 0, 0, 0};
        EXPECT_EQ(0, memcmp(want, attr, 8));
        EXPECT_EQ(0u, p.SCardFreeMemory(h, attr));
        EXPECT_EQ(0u, p.SCardFreeMemory(h, msz));
    }
    TVarnoPCSC::BackendTable[2].Create = saved;
    {
        TVarnoPCSC p;  // a server session creates the USB back-end
        p.IsServer = 1;
        EXPECT_EQ(0, p.CreatePCSC("{\"VarnoUSBDeviceHost\":{\"Name\":\"u\"}}", nullptr));
        ASSERT_EQ(1u, p.BackendCount());
        EXPECT_EQ(PCSC_BT_VarnoUSBDeviceHost, p.GetBackend(0)->TypePCSC);
    }
}

TEST(TVarnoPCSC, EstablishListAndPresentedNames)
{
    Mux m(1);
    m.fakes[0]->readers = std::string("A") + '\0' + "B" + '\0';
    uint32_t h = m.Establish();
    EXPECT_EQ(m.pcsc.ContextBase, h);
    EXPECT_EQ(1u, m.fakes[0]->OpenCount);
    EXPECT_EQ(0x1F4u, m.fakes[0]->ContextBase);
    EXPECT_EQ(2u, m.fakes[0]->dwScope);

    std::vector<std::string> names;
    uint32_t len = 0;
    ASSERT_EQ(0u, m.List(h, &names, &len));
    EXPECT_EQ((std::vector<std::string>{"A 01F4", "B 01F4"}), names);
    EXPECT_EQ(15u, len);
    EXPECT_EQ(1, m.fakes[0]->freeCalls);  // the back-end's list went back to it

    // caller buffers: too small -> 122 and the size needed; large enough -> the list
    char buf[64];
    uint32_t n = 10;
    EXPECT_EQ(122u, m.pcsc.SCardListReaders(h, nullptr, buf, &n));
    EXPECT_EQ(15u, n);
    n = sizeof buf;
    ASSERT_EQ(0u, m.pcsc.SCardListReaders(h, nullptr, buf, &n));
    EXPECT_EQ(0, memcmp("A 01F4\0B 01F4\0\0", buf, 15));

    // wrong context handles
    EXPECT_EQ(87u, m.pcsc.SCardListReaders(h + 1, nullptr, buf, &n));
    EXPECT_EQ(87u, m.pcsc.SCardListReaders(0, nullptr, buf, &n));
    EXPECT_EQ(0x80100003u, m.pcsc.SCardListReaders(h, nullptr, buf, nullptr));
}

TEST(TVarnoPCSC, EveryBackendFailingStillEstablishes)
{
    Mux m(2);
    m.fakes[0]->establishResult = 0x8010001Du;
    m.fakes[1]->establishResult = 0x8010001Du;
    uint32_t h = m.Establish();
    EXPECT_NE(0u, h);
    EXPECT_EQ(0u, m.fakes[0]->OpenCount);
    std::vector<std::string> names;
    EXPECT_EQ(0x8010002Eu, m.List(h, &names));
    EXPECT_EQ(0, m.fakes[0]->freeCalls);
}

TEST(TVarnoPCSC, NoReadersAndUnavailableAreSkipped)
{
    Mux m(3);
    m.fakes[0]->listResults = {0x8010002Eu};
    m.fakes[1]->listResults = {0x80100017u};
    m.fakes[2]->readers = std::string("C") + '\0';
    uint32_t h = m.Establish();
    std::vector<std::string> names;
    ASSERT_EQ(0u, m.List(h, &names));
    EXPECT_EQ((std::vector<std::string>{"C 01F6"}), names);
    // another failure leaves that back-end out, and the others are still listed
    m.fakes[0]->listResults = {0x80100006u};
    ASSERT_EQ(0u, m.List(h, &names));
    EXPECT_EQ((std::vector<std::string>{"C 01F6"}), names);
}

// A back-end that fails in ListReaders is left out of the answer; the others are listed.
// Only when every open back-end failed is the first failure the answer.
TEST(TVarnoPCSC, FailingBackendIsLeftOutOfTheList)
{
    const uint32_t kCommError = 0x80100013u, kNoMemory = 0x80100006u;  // two failures
    const uint32_t kNoReaders = 0x8010002Eu;
    struct Case {
        const char *Title;
        std::vector<uint32_t> Results;  // one per back-end; 0 lists its reader
        uint32_t Answer;
        std::vector<std::string> Names;
    } cases[] = {
        {"first fails", {kCommError, 0, 0}, 0, {"B 01F5", "C 01F6"}},
        {"middle fails", {0, kCommError, 0}, 0, {"A 01F4", "C 01F6"}},
        {"last fails", {0, 0, kNoMemory}, 0, {"A 01F4", "B 01F5"}},
        {"every one fails: the first failure", {kNoMemory, kCommError, kCommError}, kNoMemory, {}},
        {"the others have no readers", {kNoReaders, kCommError, kNoReaders}, kNoReaders, {}},
    };
    for (const Case &c : cases) {
        Mux m(3);
        const char *readers[] = {"A", "B", "C"};
        for (int i = 0; i < 3; i++)
            m.fakes[i]->readers = std::string(readers[i]) + '\0';
        uint32_t h = m.Establish();
        for (int i = 0; i < 3; i++)
            m.fakes[i]->listResults = {c.Results[i]};
        std::vector<std::string> names;
        EXPECT_EQ(c.Answer, m.List(h, &names)) << c.Title;
        EXPECT_EQ(c.Names, names) << c.Title;
        // the next call asks every back-end again
        std::vector<std::string> all = {"A 01F4", "B 01F5", "C 01F6"};
        ASSERT_EQ(0u, m.List(h, &names)) << c.Title;
        EXPECT_EQ(all, names) << c.Title;
    }
}

TEST(TVarnoPCSC, ServiceStoppedIsReestablishedOnceThenSkipped)
{
    for (uint32_t code : {0x8010001Eu, 0x8010001Du}) {  // stopped, or pcsc-lite's no service
        Mux m(2);
        m.fakes[0]->readers = std::string("A") + '\0';
        m.fakes[1]->readers = std::string("B") + '\0';
        uint32_t h = m.Establish();
        // the daemon restarted: the old context cannot even be released cleanly
        m.fakes[0]->listResults = {code};
        m.fakes[0]->releaseResult = 0x8010001Du;
        m.fakes[0]->nextContext = 0x2A0;
        std::vector<std::string> names;
        ASSERT_EQ(0u, m.List(h, &names));
        EXPECT_EQ((std::vector<std::string>{"A 02A0", "B 01F5"}), names);
        EXPECT_EQ(2, m.fakes[0]->establishCalls);
        EXPECT_EQ(1, m.fakes[0]->releaseCalls);

        // twice in a row: re-established once, then skipped; the other back-end still lists
        m.fakes[0]->listResults = {code, code};
        m.fakes[0]->releaseResult = 0;
        ASSERT_EQ(0u, m.List(h, &names));
        EXPECT_EQ((std::vector<std::string>{"B 01F5"}), names);
        EXPECT_EQ(3, m.fakes[0]->establishCalls);

        // a re-establish that fails leaves that back-end out; the other one still lists
        m.fakes[0]->listResults = {code};
        m.fakes[0]->establishResult = 0x8010001Du;
        ASSERT_EQ(0u, m.List(h, &names));
        EXPECT_EQ((std::vector<std::string>{"B 01F5"}), names);
    }
}

TEST(TVarnoPCSC, ConnectRoutesByPresentedNameAndCardOperations)
{
    Mux m(2);
    m.fakes[0]->readers = std::string("A") + '\0';
    m.fakes[1]->readers = std::string("A") + '\0';  // same native name on both
    m.fakes[1]->cardHandle = 0x88;
    uint32_t h = m.Establish();
    std::vector<std::string> names;
    ASSERT_EQ(0u, m.List(h, &names));
    ASSERT_EQ((std::vector<std::string>{"A 01F4", "A 01F5"}), names);

    uint32_t card = 0, proto = 0;
    EXPECT_EQ(0x80100010u, m.pcsc.SCardConnect(h, "A", 2, 3, &card, &proto));  // native name
    EXPECT_EQ(87u, m.pcsc.SCardConnect(h, nullptr, 2, 3, &card, &proto));
    EXPECT_EQ(87u, m.pcsc.SCardConnect(h + 1, "A 01F5", 2, 3, &card, &proto));
    ASSERT_EQ(0u, m.pcsc.SCardConnect(h, "A 01F5", 2, 3, &card, &proto));
    EXPECT_EQ(0x88u, card);
    EXPECT_EQ(2u, proto);
    EXPECT_EQ("A", m.fakes[1]->lastConnectName);
    EXPECT_EQ("", m.fakes[0]->lastConnectName);

    SCARD_IO_REQUEST_32BITS pci{2, 8};
    uint8_t apdu[5] = {0, 0xA4, 4, 0, 0}, resp[8];
    uint32_t n = sizeof resp;
    ASSERT_EQ(0u, m.pcsc.SCardTransmit(card, &pci, apdu, 5, nullptr, resp, &n));
    EXPECT_EQ(0x88, resp[0]);
    EXPECT_EQ(1, m.fakes[1]->transmitCalls);
    EXPECT_EQ(87u, m.pcsc.SCardTransmit(0, &pci, apdu, 5, nullptr, resp, &n));
    EXPECT_EQ(1359u, m.pcsc.SCardTransmit(0x99, &pci, apdu, 5, nullptr, resp, &n));

    // two back-ends handing out the same card handle: the second is refused with 183
    m.fakes[0]->cardHandle = 0x88;
    uint32_t card2 = 0;
    EXPECT_EQ(183u, m.pcsc.SCardConnect(h, "A 01F4", 2, 3, &card2, nullptr));
    EXPECT_EQ(0, m.fakes[0]->disconnectCalls);

    ASSERT_EQ(0u, m.pcsc.SCardDisconnect(card, 0));
    EXPECT_EQ(1, m.fakes[1]->disconnectCalls);
    EXPECT_EQ(1359u, m.pcsc.SCardDisconnect(card, 0));  // record gone: 32, mapped
    EXPECT_EQ(0x80100004u, m.pcsc.SCardGetAttrib(card, 1, nullptr, nullptr));
}

TEST(TVarnoPCSC, GetAttribHandsOutTheBackendBytes)
{
    Mux m(1);
    m.fakes[0]->readers = std::string("A") + '\0';
    uint32_t h = m.Establish();
    std::vector<std::string> names;
    ASSERT_EQ(0u, m.List(h, &names));
    uint32_t card = 0;
    ASSERT_EQ(0u, m.pcsc.SCardConnect(h, names[0].c_str(), 2, 3, &card, nullptr));
    int freesBefore = m.fakes[0]->freeCalls;
    uint8_t *attr = nullptr;
    uint32_t len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, m.pcsc.SCardGetAttrib(card, 0x90303, reinterpret_cast<uint8_t *>(&attr), &len));
    ASSERT_EQ(3u, len);
    EXPECT_EQ(3, attr[2]);
    EXPECT_EQ(freesBefore + 1, m.fakes[0]->freeCalls);
    EXPECT_EQ(0u, m.pcsc.SCardFreeMemory(h, attr));
    // the library back-end's own type attribute
    len = VNSC_AUTOALLOCATE;
    ASSERT_EQ(0u, m.pcsc.SCardGetAttrib(card, VNSC_ATTR_BACKEND_TYPE, reinterpret_cast<uint8_t *>(&attr), &len));
    ASSERT_EQ(8u, len);
    EXPECT_EQ(0, memcmp(attr, "\0\0\0\0\0\0\0\0", 8));  // fake keeps TypePCSC 0
    EXPECT_EQ(0u, m.pcsc.SCardFreeMemory(h, attr));
    EXPECT_EQ(87u, m.pcsc.SCardFreeMemory(h + 1, attr));
}

TEST(TVarnoPCSC, GetStatusChangeRoutesRecords)
{
    Mux m(2);
    std::vector<std::string> names;
    uint32_t h = m.EstablishAB(&names);

    SCARD_READERSTATE_32BITS rs[4] = {};
    rs[0].szReader = "B 01F5";
    rs[1].szReader = "unknown";
    rs[2].szReader = nullptr;  // no reader found for its reference
    rs[3].szReader = "A 01F4";
    for (int i = 0; i < 4; i++) {
        rs[i].pvUserData = 100 + i;
        rs[i].dwCurrentState = 0x10;
        rs[i].dwEventState = 0x99;
    }
    EXPECT_EQ(0x80100003u, m.pcsc.SCardGetStatusChange(0, 0, rs, 4));
    EXPECT_EQ(0x80100003u, m.pcsc.SCardGetStatusChange(h, 0, nullptr, 4));
    EXPECT_EQ(0x80100003u, m.pcsc.SCardGetStatusChange(h, 0, rs, 0));
    EXPECT_EQ(87u, m.pcsc.SCardGetStatusChange(h + 1, 0, rs, 4));

    // records of one back-end that waits in its own way: its own wait, with native names
    ASSERT_EQ(0u, m.pcsc.SCardGetStatusChange(h, 100, &rs[3], 1));
    EXPECT_EQ((std::vector<std::string>{"A"}), m.fakes[0]->gscNames);
    EXPECT_EQ(0x22u, rs[3].dwEventState);
    EXPECT_EQ(0, m.fakes[0]->lookCalls.load());

    // records of two back-ends: each looked at with its native names, never waited on
    m.fakes[0]->Set("A", 0x20);
    m.fakes[1]->Set("B", 0x20);
    rs[3].dwEventState = 0x99;
    ASSERT_EQ(0u, m.pcsc.SCardGetStatusChange(h, 100, rs, 4));
    EXPECT_EQ(1, m.fakes[0]->gscCalls);
    EXPECT_EQ(0, m.fakes[1]->gscCalls);
    for (int i : {0, 3}) {
        EXPECT_EQ(0x22u, rs[i].dwEventState);
        EXPECT_EQ(33u, rs[i].cbAtr);
        EXPECT_EQ(33, rs[i].rgbAtr[32]);
        EXPECT_EQ(100u + i, rs[i].pvUserData);
    }
    EXPECT_STREQ("B 01F5", rs[0].szReader);
    for (int i : {1, 2})
        EXPECT_EQ(0x99u, rs[i].dwEventState);
    // every listener is gone once the call has returned
    EXPECT_EQ(0u, m.fakes[0]->Listening());
    EXPECT_EQ(0u, m.fakes[1]->Listening());

    // one back-end unchanged, the other changed: 0, each record with its reader's state
    rs[0].dwCurrentState = rs[3].dwCurrentState = 0x20;
    m.fakes[0]->Set("A", 0x10);
    ASSERT_EQ(0u, m.pcsc.SCardGetStatusChange(h, 0, rs, 4));
    EXPECT_EQ(0x20u, rs[0].dwEventState);
    EXPECT_EQ(0x12u, rs[3].dwEventState);
}

// A back-end that fails (its service gone, a nonsense answer) makes its readers unknown. A
// wait on its readers alone ends with them SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED and 0;
// in a wait with another back-end's readers a record is CHANGED only when its caller did not
// know the reader to be unknown already, as pcsc-lite marks a reader it does not list: such
// a record does not end the wait while the other back-end's readers can still change.
TEST(TVarnoPCSC, GetStatusChangeMarksTheReadersOfAFailedBackendUnknown)
{
    struct Case {
        const char *what;
        uint32_t asked;            // 1: only the first back-end's reader
        uint32_t gscFirst;         // the first back-end's own wait (asked 1)
        uint32_t lookFirst;        // the first back-end's look (asked 2)
        uint32_t currentA;
        uint32_t want;
        uint32_t eventA, eventB;
    };
    const uint32_t stopped = 0x8010001Eu, noService = 0x8010001Du, timeout = 0x8010000Au, cancelled = 0x80100002u;
    const uint32_t asSent = 0x99;
    const Case cases[] = {
        {"alone, service stopped", 1, stopped, 0, 0x10, 0, 0x6, asSent},
        {"alone, 1359", 1, 1359, 0, 0x10, 0, 0x6, asSent},
        {"alone, runs out", 1, timeout, 0, 0x10, timeout, asSent, asSent},
        {"alone, cancelled", 1, cancelled, 0, 0x10, cancelled, asSent, asSent},
        {"two, the first's service gone", 2, 0, noService, 0x10, 0, 0x6, 0x20},
        {"two, the first's service gone, known unknown", 2, 0, noService, 0x4, timeout, 0x4, 0x20},
        {"two, the first's service stopped, unaware", 2, 0, stopped, 0, 0, 0x6, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mux m(2);
        std::vector<std::string> names;
        uint32_t h = m.EstablishAB(&names);
        ASSERT_EQ(2u, names.size());
        m.fakes[0]->gscResult = c.gscFirst;
        m.fakes[0]->lookResult = c.lookFirst;
        m.fakes[0]->Set("A", 0x20);
        m.fakes[1]->Set("B", 0x20);
        SCARD_READERSTATE_32BITS rs[2] = {};
        rs[0].szReader = names[0].c_str();
        rs[1].szReader = names[1].c_str();
        rs[0].dwCurrentState = c.currentA;
        rs[1].dwCurrentState = 0x20;
        for (auto &r : rs) {
            r.dwEventState = asSent;
            r.cbAtr = 3;
        }
        EXPECT_EQ(c.want, m.pcsc.SCardGetStatusChange(h, c.asked == 1 ? 0 : 300, rs, c.asked));
        EXPECT_EQ(c.eventA, rs[0].dwEventState);
        EXPECT_EQ(c.eventA == asSent ? 3u : 0u, rs[0].cbAtr);
        if (c.asked == 2)
            EXPECT_EQ(c.eventB, rs[1].dwEventState);
    }
}

// A back-end whose reader stays unknown, and whose caller knows it (the usual client loop:
// the current state is the last answer without CHANGED), does not end a wait over it and
// another back-end's reader: nothing is answered until the other reader changes.
TEST(TVarnoPCSC, ReaderKnownToBeUnknownDoesNotEndTheWait)
{
    Mux m(2);
    uint32_t h = m.EstablishAB();
    m.fakes[0]->lookResult = 0x8010001Du;   // A's service is gone
    m.fakes[1]->Set("B", 0x20);
    SCARD_READERSTATE_32BITS rs[2] = {};
    rs[0].szReader = "A 01F4";
    rs[1].szReader = "B 01F5";
    rs[0].dwCurrentState = 0x4;
    rs[1].dwCurrentState = 0x20;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VNSC_E_TIMEOUT, m.pcsc.SCardGetStatusChange(h, 5000, rs, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
    EXPECT_EQ(0x4u, rs[0].dwEventState);
    EXPECT_EQ(0x20u, rs[1].dwEventState);
    // ... and a change of B ends it at once
    auto waiter = std::async(std::launch::async, [&] { return m.pcsc.SCardGetStatusChange(h, VNSC_INFINITE, rs, 2); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m.fakes[1]->Listening() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    m.fakes[1]->Set("B", 0x10);
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0u, waiter.get());
    EXPECT_EQ(0x12u, rs[1].dwEventState);
}

// How a wait that sleeps as a listener ends, with the records of one back-end that keeps its
// states or of two: a change told by either ends it with 0; a wait that runs out answers
// SCARD_E_TIMEOUT, never before dwTimeout; a cancel from another thread ends an unlimited
// one; records none of which names a reader listed (names gone for good) are answered at
// once with SCARD_E_UNKNOWN_READER, as they were given. No back-end is ever waited on or
// cancelled: the caller's thread only sleeps.
TEST(TVarnoPCSC, WaitThatListensEndsByAChangeTheTimeOrACancel)
{
    const uint32_t T = VNSC_E_TIMEOUT, I = VNSC_INFINITE;
    const struct {
        const char *what;
        int backends;
        int changing;        // -1 none, else the back-end whose reader changes 200 ms in
        uint32_t timeout;
        bool cancel;
        bool goneA, goneB;   // the reader's name is gone for good
        uint32_t want;
        uint32_t eventA, eventB;
    } cases[] = {
        {"one, a change", 1, 0, I, false, false, false, 0, 0x12, 0x20},
        {"one, runs out", 1, -1, 300, false, false, false, T, 0x20, 0x20},
        {"one, no wait at all", 1, -1, 0, false, false, false, T, 0x20, 0x20},
        {"one, 1 ms", 1, -1, 1, false, false, false, T, 0x20, 0x20},
        {"one, cancelled", 1, -1, I, true, false, false, VNSC_E_CANCELLED, 0x20, 0x20},
        {"one, gone for good", 1, -1, I, false, true, false, VNSC_E_UNKNOWN_READER, 0x20, 0x20},
        {"two, a change on the first", 2, 0, I, false, false, false, 0, 0x12, 0x20},
        {"two, a change on the second", 2, 1, I, false, false, false, 0, 0x20, 0x12},
        {"two, both run out", 2, -1, 1000, false, false, false, T, 0x20, 0x20},
        {"two, cancelled", 2, -1, I, true, false, false, VNSC_E_CANCELLED, 0x20, 0x20},
        {"two, both gone for good", 2, -1, I, false, true, true, VNSC_E_UNKNOWN_READER, 0x20, 0x20},
        {"two, one gone for good, the other changes", 2, 1, I, false, true, false, 0, 0x4, 0x12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Mux m(2);
        uint32_t h = m.EstablishAB();
        for (auto *f : m.fakes)
            f->keeps = true;
        const char *native[2] = {"A", "B"};
        for (int i = 0; i < 2; i++) {
            bool gone = i == 0 ? c.goneA : c.goneB;
            if (gone)
                m.fakes[i]->goneForGood.insert(native[i]);
            else
                m.fakes[i]->Set(native[i], 0x20);
        }
        SCARD_READERSTATE_32BITS rs[2] = {};
        rs[0].szReader = "A 01F4";
        rs[1].szReader = "B 01F5";
        rs[0].dwCurrentState = c.goneA ? 0x4 : 0x20;
        rs[1].dwCurrentState = c.goneB ? 0x4 : 0x20;
        for (auto &r : rs)
            r.dwEventState = 0x20;
        auto t0 = std::chrono::steady_clock::now();
        auto waiter = std::async(std::launch::async,
                                 [&] { return m.pcsc.SCardGetStatusChange(h, c.timeout, rs, (uint32_t)c.backends); });
        if (c.changing >= 0 || c.cancel) {
            // once the waiter listens, nothing but the change or the cancel ends it
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (m.fakes[c.changing > 0 ? 1 : 0]->Listening() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(200)));
            if (c.cancel)
                EXPECT_EQ(0u, m.pcsc.CancelWaits());
            else
                m.fakes[c.changing]->Set(native[c.changing], 0x10);
        }
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(c.want, waiter.get());
        EXPECT_EQ(c.eventA, rs[0].dwEventState);
        if (c.backends == 2)
            EXPECT_EQ(c.eventB, rs[1].dwEventState);
        if (c.want == T)
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.timeout));
        for (auto *f : m.fakes) {
            EXPECT_EQ(0, f->gscCalls);
            EXPECT_EQ(0, f->cancelCalls);
            EXPECT_EQ(0u, f->Listening());
        }
    }
}

// A change told right after a look, before the waiter sleeps, is not lost: the listener is
// in place before the first look and the change counter is noted before each look.
TEST(TVarnoPCSC, ChangeBetweenTheLookAndTheSleepIsNotLost)
{
    for (int changing : {0, 1}) {
        SCOPED_TRACE(changing);
        Mux m(2);
        uint32_t h = m.EstablishAB();
        m.fakes[0]->Set("A", 0x20);
        m.fakes[1]->Set("B", 0x20);
        FakeBackend *f = m.fakes[(size_t)changing];
        const char *name = changing ? "B" : "A";
        f->afterLook = [f, name](int call) {
            if (call == 1)
                f->Set(name, 0x10);   // the reader changes just after the first look
        };
        SCARD_READERSTATE_32BITS rs[2] = {};
        rs[0].szReader = "A 01F4";
        rs[1].szReader = "B 01F5";
        rs[0].dwCurrentState = rs[1].dwCurrentState = 0x20;
        auto waiter = std::async(std::launch::async, [&] { return m.pcsc.SCardGetStatusChange(h, VNSC_INFINITE, rs, 2); });
        bool ended = waiter.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended)
            m.pcsc.CancelWaits();   // lets the waiter go, so that the test can end
        ASSERT_TRUE(ended);
        EXPECT_EQ(0u, waiter.get());
        EXPECT_EQ(0x12u, rs[changing].dwEventState);
    }
}

// A cancel that comes while the wait looks, before it sleeps, still ends it; a reader named
// twice and a reader of unknown state (current 0) are each answered.
TEST(TVarnoPCSC, CancelBeforeTheWaitAndRecordsOfOneReader)
{
    Mux m(2);
    uint32_t h = m.EstablishAB();
    m.fakes[0]->Set("A", 0x20);
    m.fakes[1]->Set("B", 0x20);
    SCARD_READERSTATE_32BITS rs[3] = {};
    rs[0].szReader = "A 01F4";
    rs[1].szReader = "B 01F5";
    rs[2].szReader = "A 01F4";
    for (auto &r : rs)
        r.dwCurrentState = 0x20;
    // the cancel lands during the first look
    m.fakes[0]->afterLook = [&](int call) {
        if (call == 1)
            m.pcsc.CancelWaits();
    };
    EXPECT_EQ(VNSC_E_CANCELLED, m.pcsc.SCardGetStatusChange(h, VNSC_INFINITE, rs, 3));
    m.fakes[0]->afterLook = nullptr;
    rs[2].dwCurrentState = 0;   // unaware
    EXPECT_EQ(0u, m.pcsc.SCardGetStatusChange(h, VNSC_INFINITE, rs, 3));
    EXPECT_EQ(0x20u, rs[0].dwEventState);
    EXPECT_EQ(0x20u, rs[1].dwEventState);
    EXPECT_EQ(0x22u, rs[2].dwEventState);
}

TEST(TVarnoPCSC, ReleaseKeepsHandleAndCancelReachesBackends)
{
    Mux m(2);
    uint32_t h = m.Establish();
    EXPECT_EQ(0u, m.pcsc.SCardIsValidContext(h));
    EXPECT_EQ(87u, m.pcsc.SCardIsValidContext(h + 1));
    EXPECT_EQ(0u, m.pcsc.SCardCancel(h));
    EXPECT_EQ(1, m.fakes[0]->cancelCalls);
    EXPECT_EQ(120u, m.pcsc.SCardListReaderGroups(h, nullptr, nullptr));

    m.fakes[1]->releaseResult = 0x80100003u;
    EXPECT_EQ(0x80100003u, m.pcsc.SCardReleaseContext(h));  // the last visited back-end's
    EXPECT_EQ(0u, m.fakes[0]->OpenCount);
    EXPECT_EQ(1u, m.fakes[1]->OpenCount);  // failed: stays open
    EXPECT_EQ(0, m.pcsc.VerifyContext(h));  // the handle stays valid
    m.fakes[1]->releaseResult = 0;
    EXPECT_EQ(0u, m.pcsc.SCardReleaseContext(h));
    EXPECT_EQ(0u, m.fakes[1]->OpenCount);
    EXPECT_EQ(0u, m.pcsc.SCardReleaseContext(h));  // none open
    EXPECT_EQ(1u, m.fakes[0]->releaseCalls);
}

TEST(TVarnoPCSC, CloseDestroysBackendsAndTheirCards)
{
    std::set<const void *> destroyed;
    Mux m(2);
    for (auto *f : m.fakes) {
        f->destroyed = &destroyed;
        f->readers = std::string("A") + '\0';
    }
    uint32_t h = m.Establish();
    std::vector<std::string> names;
    ASSERT_EQ(0u, m.List(h, &names));
    uint32_t card = 0;
    ASSERT_EQ(0u, m.pcsc.SCardConnect(h, names[0].c_str(), 2, 3, &card, nullptr));
    EXPECT_EQ(0, m.pcsc.ClosePCSC());
    EXPECT_EQ(2u, destroyed.size());
    EXPECT_EQ(0u, m.pcsc.BackendCount());
    // the card's back-end is gone: the record went with it, nothing calls freed memory
    uint8_t resp[4];
    uint32_t n = 4;
    EXPECT_EQ(1359u, m.pcsc.SCardTransmit(card, nullptr, nullptr, 0, nullptr, resp, &n));
    uint32_t h2 = 0;
    EXPECT_EQ(0u, m.pcsc.SCardEstablishContext(2, nullptr, nullptr, &h2));
    EXPECT_EQ(h, h2);
    EXPECT_EQ(0x8010002Eu, m.List(h, &names));
}

// A session that establishes again while its context is open keeps one context per back-end:
// the back-end is asked once, its handle stays, each release takes one count back and the
// last one releases the back-end's context. A later establish opens a new one.
TEST(TVarnoPCSC, RepeatedEstablishCountsOneBackendContext)
{
    struct Case {
        int Establishes;
        int Releases;
    };
    for (const Case &k : {Case{1, 1}, Case{2, 0}, Case{2, 1}, Case{2, 2}, Case{3, 1}, Case{3, 3}, Case{2, 4}}) {
        SCOPED_TRACE(std::to_string(k.Establishes) + " establishes, " + std::to_string(k.Releases) + " releases");
        Mux m(2);
        uint32_t h = 0;
        for (int e = 0; e < k.Establishes; e++) {
            uint32_t got = m.Establish();
            if (h)
                EXPECT_EQ(h, got);
            h = got;
            for (auto *f : m.fakes)
                f->nextContext += 0x100;  // a second context of the back-end would show
        }
        for (int r = 0; r < k.Releases; r++)
            EXPECT_EQ(0u, m.pcsc.SCardReleaseContext(h));
        int left = k.Establishes > k.Releases ? k.Establishes - k.Releases : 0;
        for (size_t i = 0; i < m.fakes.size(); i++) {
            FakeBackend *f = m.fakes[i];
            EXPECT_EQ(1, f->establishCalls);
            EXPECT_EQ(0x1F4u + (uint32_t)i, f->ContextBase);
            EXPECT_EQ((uint32_t)left, f->OpenCount);
            EXPECT_EQ(left ? 0 : 1, f->releaseCalls);
        }
        if (!left) {
            m.Establish();
            EXPECT_EQ(2, m.fakes[0]->establishCalls);
            EXPECT_EQ(1u, m.fakes[0]->OpenCount);
        }
    }
}

// pcscd refusing the client (pcsc-lite's SCARD_W_SECURITY_VIOLATION at establish: its client
// limit) is the establish's answer when no back-end opened; any other failure, or another
// back-end that opened, keeps the answer 0.
TEST(TVarnoPCSC, RefusedClientIsTheAnswerWhenNothingOpened)
{
    struct Case {
        std::vector<uint32_t> Results;  // each back-end's establish result
        uint32_t Expected;
    };
    const Case cases[] = {
        {{0x8010006Au}, 0x8010006Au},
        {{0x8010006Au, 0x8010001Du}, 0x8010006Au},
        {{0x8010001Du, 0x8010006Au}, 0x8010006Au},
        {{0x8010006Au, 0}, 0},
        {{0, 0x8010006Au}, 0},
        {{0x8010001Du}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.Results));
        Mux m((int)k.Results.size());
        for (size_t i = 0; i < k.Results.size(); i++)
            m.fakes[i]->establishResult = k.Results[i];
        uint32_t h = 0;
        EXPECT_EQ(k.Expected, m.pcsc.SCardEstablishContext(2, nullptr, nullptr, &h));
        EXPECT_EQ(k.Expected ? 0u : m.pcsc.ContextBase, h);
        // served again once pcscd takes the client
        for (auto *f : m.fakes)
            f->establishResult = 0;
        EXPECT_EQ(m.pcsc.ContextBase, m.Establish());
        for (auto *f : m.fakes)
            EXPECT_GE(f->OpenCount, 1u);
    }
}

// pcsc-lite's rule for SCARD_STATE_CHANGED, case by case: (what the caller knows, the state
// pcsc-lite answers) -> CHANGED or not.
TEST(TVarnoPCSCBase, StateChangedAsPcscLite)
{
    const uint32_t U = VNSC_STATE_UNKNOWN, UA = VNSC_STATE_UNAVAILABLE, E = VNSC_STATE_EMPTY, P = VNSC_STATE_PRESENT,
                   X = VNSC_STATE_EXCLUSIVE, IU = VNSC_STATE_INUSE, M = VNSC_STATE_MUTE, PW = VNSC_STATE_UNPOWERED;
    const uint32_t c1 = 1u << 16, c2 = 2u << 16;
    const struct {
        const char *what;
        uint32_t current, event;
        bool changed;
    } cases[] = {
        {"unaware, card in", 0, P | c1, true},
        {"unaware, reader not listed", 0, U, true},
        {"present, no counter given", P, P | c1, false},
        {"present, no counter given, card gone and back (counter moved)", P, P | c2, false},
        {"present, its counter", P | c1, P | c1, false},
        {"present, an older counter (out and in)", P | c1, P | c2, true},
        {"empty, its counter", E | c1, E | c1, false},
        {"present, card out", P | c1, E | c2, true},
        {"present without counter, card out", P, E | c1, true},
        {"empty, card in", E, P | c1, true},
        {"a wrong state: empty, card present", E | c1, P | c1, true},
        {"neither empty nor present given, card present", PW, P | c1, false},
        {"power alone is not compared", P | c1, P | PW | c1, false},
        {"another client connects shared", P | c1, P | IU | c1, false},
        {"another client connects exclusive", P | c1, P | X | c1, false},
        {"the shared client leaves", P | IU | c1, P | c1, true},
        {"the exclusive client leaves", P | X | c1, P | c1, true},
        {"shared becomes exclusive", P | IU | c1, P | X | c1, true},
        {"exclusive becomes shared", P | X | c1, P | IU | c1, true},
        {"shared, still shared", P | IU | c1, P | IU | c1, false},
        {"exclusive, still exclusive", P | X | c1, P | X | c1, false},
        {"card turns mute", P | c1, P | M | c1, true},
        {"mute card no longer mute", P | M | c1, P | c1, true},
        {"reader unavailable", P | c1, UA, true},
        {"reader unavailable, known", UA, UA, false},
        {"reader available again", UA, P | c1, true},
        {"reader not listed", P | c1, U, true},
        {"reader not listed, known", U, U, false},
        {"reader listed again", U, E | c1, true},
        {"changed bit of the last answer kept in current", P | VNSC_STATE_CHANGED | c1, P | c1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.changed, TVarnoPCSCBase::StateChanged(c.current, c.event));
    }
    EXPECT_TRUE(TVarnoPCSCBase::IsPnPName("\\\\?PnP?\\Notification"));
    EXPECT_TRUE(TVarnoPCSCBase::IsPnPName("\\\\?pnp?\\notification"));
    EXPECT_FALSE(TVarnoPCSCBase::IsPnPName("\\\\?PnP?\\Notification "));
    EXPECT_FALSE(TVarnoPCSCBase::IsPnPName("\\\\?PnP?"));
    EXPECT_FALSE(TVarnoPCSCBase::IsPnPName(nullptr));
}

// Records the multiplexer answers as pcsc-lite does without a reader's state: all ignored
// (0 at once), names no back-end lists (SCARD_E_UNKNOWN_READER at once, records as given),
// and the reader list ("\\?PnP?\Notification"), which waits for a reader of any back-end
// to come or go: CHANGED then, the time-out while the count stays. With pcsc-lite as the only
// back-end its own wait answers the reader list.
TEST(TVarnoPCSC, ReaderListAndUnknownNamesAsPcscLite)
{
    const char *pnp = "\\\\?PnP?\\Notification";
    const uint32_t T = VNSC_E_TIMEOUT, UR = VNSC_E_UNKNOWN_READER;
    const struct {
        const char *what;
        std::vector<const char *> names;
        std::vector<uint32_t> current;
        int comes;            // -1: no reader comes; else the back-end where one comes 200 ms in
        uint32_t timeout;
        uint32_t want;
        uint32_t pnpEvent;    // the reader-list record's event (last record)
        bool waits;           // answered no sooner than the time-out or the change
    } cases[] = {
        {"all ignored", {"A 01F4", "nowhere"}, {1, 1}, -1, 1000, 0, 0x99, false},
        {"a name no back-end lists", {"nowhere"}, {0x4}, -1, 1000, UR, 0x99, false},
        {"two names no back-end lists, one ignored", {"nowhere", "gone"}, {0x20, 1}, -1, 1000, UR, 0x99, false},
        {"a null name", {nullptr}, {0}, -1, 1000, UR, 0x99, false},
        {"reader list, unchanged", {pnp}, {0}, -1, 500, T, 0, true},
        {"reader list with its last answer, unchanged", {pnp}, {0x2}, -1, 500, T, 0, true},
        {"reader list, a reader comes on the first back-end", {pnp}, {0}, 0, VNSC_INFINITE, 0, 0x2, true},
        {"reader list, a reader comes on the second back-end", {pnp}, {0}, 1, VNSC_INFINITE, 0, 0x2, true},
        {"reader list beside a reader, unchanged", {"A 01F4", pnp}, {0x20, 0}, -1, 500, T, 0, true},
        {"reader list beside a name no back-end lists", {"nowhere", pnp}, {0x4, 0}, 1, VNSC_INFINITE, 0, 0x2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Mux m(2);
        uint32_t h = m.EstablishAB();
        for (auto *f : m.fakes) {
            f->keeps = true;
            f->readerCount = 1;
        }
        m.fakes[0]->Set("A", 0x20);
        m.fakes[1]->Set("B", 0x20);
        std::vector<SCARD_READERSTATE_32BITS> rs(c.names.size());
        for (size_t i = 0; i < rs.size(); i++) {
            rs[i] = SCARD_READERSTATE_32BITS{};
            rs[i].szReader = c.names[i];
            rs[i].dwCurrentState = c.current[i];
            rs[i].dwEventState = 0x99;
        }
        auto t0 = std::chrono::steady_clock::now();
        auto waiter = std::async(std::launch::async,
                                 [&] { return m.pcsc.SCardGetStatusChange(h, c.timeout, rs.data(), (uint32_t)rs.size()); });
        if (c.comes >= 0) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (m.fakes[(size_t)c.comes]->Listening() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::milliseconds(200)));
            m.fakes[(size_t)c.comes]->SetCount(2);
        }
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(c.want, waiter.get());
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.want == T)
            EXPECT_GE(took, std::chrono::milliseconds(c.timeout));
        if (!c.waits)
            EXPECT_LT(took, std::chrono::milliseconds(c.timeout));
        EXPECT_EQ(c.pnpEvent, rs.back().dwEventState);
        if (c.want == UR)
            for (const auto &r : rs)
                EXPECT_EQ(0x99u, r.dwEventState);
        for (auto *f : m.fakes) {
            EXPECT_EQ(0, f->gscCalls);
            EXPECT_EQ(0u, f->Listening());
        }
    }

    // pcsc-lite, the session's only back-end: its own wait answers the reader list with the
    // reader beside it (and nothing when the reader is another back-end's too)
    Mux one(1);
    one.fakes[0]->readers = std::string("A") + '\0';
    uint32_t h = one.Establish();
    std::vector<std::string> names;
    ASSERT_EQ(0u, one.List(h, &names));
    SCARD_READERSTATE_32BITS rs[2] = {};
    rs[0].szReader = "A 01F4";
    rs[1].szReader = pnp;
    one.fakes[0]->gscResult = T;
    EXPECT_EQ(T, one.pcsc.SCardGetStatusChange(h, 0, rs, 2));
    EXPECT_EQ((std::vector<std::string>{"A", pnp}), one.fakes[0]->gscNames);
    EXPECT_EQ(0, one.fakes[0]->lookCalls.load());
}

// A first look's allowance for a watcher's call: FirstLookMs for a peer that answers at once,
// more for one whose answers (the session's or the watcher's own) take longer, never past
// FirstLookMostMs; an answer time fades with every faster answer; a call under way uses up
// its allowance, counted from the peer's last answer to another connection when that came
// during the call.
TEST(TVarnoFirstLookClock, GivesAPeerTheTimeItsAnswersTakeAndNoMore)
{
    const uint32_t first = TVarnoPCSCBase::FirstLookMs, factor = TVarnoPCSCBase::FirstLookSlowFactor,
                   most = TVarnoPCSCBase::FirstLookMostMs;
    struct Case {
        const char *Name;
        uint32_t AnswerMs, Allowance;
    };
    const Case allowances[] = {
        {"answers at once", 0, first},
        {"answers in 5 ms", 5, first + factor * 5},
        {"a loaded peer", 800, first + factor * 800},
        {"a very slow peer", 60000, most},
        {"the largest figure", UINT32_MAX, most},
    };
    for (const Case &c : allowances)
        EXPECT_EQ(c.Allowance, TVarnoFirstLookClock::AllowanceMs(c.AnswerMs)) << c.Name;

    // the slowest recent answer: a slower one counts at once, a faster one takes a quarter off
    uint32_t recent = 0;
    const uint64_t answers[] = {10, 800, 100, 100, 100, 1000, 5, 0};
    const uint32_t figures[] = {10, 800, 600, 450, 338, 1000, 750, 563};
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; i++) {
        recent = TVarnoFirstLookClock::Recent(recent, answers[i]);
        EXPECT_EQ(figures[i], recent) << "after an answer of " << answers[i] << " ms";
    }
    EXPECT_EQ(UINT32_MAX, TVarnoFirstLookClock::Recent(0, UINT64_MAX));

    // between two calls the whole allowance, from the session's or the watcher's answers
    TVarnoFirstLookClock clock;
    EXPECT_EQ(first, clock.LeftMs(0));
    EXPECT_EQ(first + factor * 800, clock.LeftMs(800));
    // a call under way: never more than its allowance, and nothing once that is used up
    clock.Begin();
    EXPECT_LE(clock.LeftMs(0), first);
    EXPECT_TRUE(WaitFor([&] { return clock.LeftMs(0) == 0; }, 20000)) << clock.LeftMs(0);
    EXPECT_GT(clock.LeftMs(60000), 0u) << "a slower peer's allowance is not used up yet";
    // the peer answered another connection of the process just now: the call is given its
    // allowance from that answer; an answer from before the call counts for nothing
    TVarnoTimeout now;
    now.Start();
    EXPECT_GT(clock.LeftMs(0, now.StartTick), 0u);
    EXPECT_LE(clock.LeftMs(0, now.StartTick), first);
    EXPECT_EQ(0u, clock.LeftMs(0, 1));
    // a call that is no answer at once (a wait) tells nothing of the peer's pace
    clock.End(false);
    EXPECT_EQ(first, clock.LeftMs(0));
    // one it answered at once counts as the watcher's own answer time
    clock.Begin();
    ASSERT_TRUE(WaitFor([&] { return clock.LeftMs(0) == 0; }, 20000));
    clock.End(true);
    EXPECT_GE(clock.LeftMs(0), first + factor * first);
}

// A watcher's pause before it tries its server again: it grows with every failure up to its
// most, whatever failed, and goes back to the first only after a whole round succeeded.
TEST(TVarnoWatchRetry, GrowsWithEveryFailureAndStartsOverOnlyAfterARound)
{
    struct Case {
        const char *Name;
        uint32_t First, Most;
        // 'f': a failure, whose pause is the next number of Pauses; 's': a round succeeded
        const char *Steps;
        std::vector<uint32_t> Pauses;
    };
    const Case cases[] = {
        {"doubles up to the most", 250, 4000, "fffffff", {250, 500, 1000, 2000, 4000, 4000, 4000}},
        {"a most not a power of two of the first", 100, 500, "fffff", {100, 200, 400, 500, 500}},
        {"a round that succeeded starts over", 250, 4000, "fffsff", {250, 500, 1000, 250, 500}},
        // a server that answers the first call of every round and fails the next: the
        // pause is never reset, as no round succeeded
        {"failures with no round between keep growing", 250, 4000, "ffffff", {250, 500, 1000, 2000, 4000, 4000}},
        {"first equal to most", 300, 300, "fff", {300, 300, 300}},
        {"a round before any failure changes nothing", 100, 500, "ssff", {100, 200}},
    };
    for (const Case &c : cases) {
        TVarnoWatchRetry retry(c.First, c.Most);
        std::vector<uint32_t> got;
        uint32_t failures = 0;
        for (const char *p = c.Steps; *p; p++) {
            if (*p == 'f') {
                got.push_back(retry.Failed());
                EXPECT_EQ(++failures, retry.Failures) << c.Name;
            } else {
                retry.Succeeded();
                failures = 0;
                EXPECT_EQ(0u, retry.Failures) << c.Name;
            }
        }
        EXPECT_EQ(c.Pauses, got) << c.Name;
    }
}
