// The PC/SC interface's shared bookkeeping (context check value, card records, buffers
// handed out for SCARD_AUTOALLOCATE, presented reader names) and the multiplexer.
#include "TVarnoPCSC.h"
#include "TVarnoPCSCMessages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "TVarnoAppConfig.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoJSON.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC_VarnoComunica.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"

namespace {

// Context handles handed out by the objects: unique among the living objects and never 0.
struct ContextBaseRegistry {
    std::mutex lock;
    std::set<uint32_t> live;
    uint32_t next = 0;
};

ContextBaseRegistry &Registry()
{
    static ContextBaseRegistry *r = new ContextBaseRegistry;  // outlives every static object
    return *r;
}

uint32_t AllocContextBase()
{
    ContextBaseRegistry &r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    do {
        r.next++;
    } while (r.next == 0 || r.live.count(r.next));
    r.live.insert(r.next);
    return r.next;
}

void FreeContextBase(uint32_t v)
{
    ContextBaseRegistry &r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.live.erase(v);
}

const char *Safe(const char *s) { return s ? s : ""; }

}  // namespace

// ---------------------------------------------------------------------------------------
// TVarnoPCSCBase

TVarnoPCSCBase::TVarnoPCSCBase()
    : OpenCount(0), ContextBase(0), TypePCSC(PCSC_BT_Multiplexer), VarnoCCIDServer(nullptr),
      CCID_USBList(nullptr), HasTriedReconnect(0), dwScope(0), AttribTypeInfo{0, 0}
{
    ContextBaseId = AllocContextBase();
    ContextBase = ContextBaseId;
    VNLOG(VNLVL_INFO_DETAIL, "TVarnoPCSCBase::TVarnoPCSCBase", "ContextBase=[0x%04X]\n", ContextBase);
}

TVarnoPCSCBase::~TVarnoPCSCBase()
{
    CardClear(nullptr);
    (void)ExtAlloc_Delete(nullptr, 1);  // frees every buffer; nothing is left to report
    FreeContextBase(ContextBaseId);
}

uint32_t TVarnoPCSCBase::CancelOpenContext()
{
    // Counted in before the context is read: a withdrawal that follows either is seen here
    // (no context, no call) or waits for this call to leave.
    CancelsInside.fetch_add(1);
    uint32_t hContext = CancelContext.load();
    uint32_t result = hContext != 0 ? SCardCancel(hContext) : 0;
    CancelsInside.fetch_sub(1);
    return result;
}

void TVarnoPCSCBase::WithdrawCancelContext()
{
    CancelContext.store(0);
    // A cancel that read the context before is inside SCardCancel, which only wakes a wait
    // (pcsc-lite's own, which waits on pcscd, is handed to a thread of the back-end): it is
    // over in a moment.
    for (int spins = 0; CancelsInside.load() != 0; spins++) {
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint32_t TVarnoPCSCBase::NotImplemented(const char *Name)
{
    VNLOG(VNLVL_ERROR, Name, "Função '%s' não implementada\n", Name);
    return VNErrorToResult(VNE_NOT_IMPLEMENTED);
}

uint32_t TVarnoPCSCBase::SCardEstablishContext(uint32_t, const void *, const void *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardEstablishContext");
}
uint32_t TVarnoPCSCBase::SCardReleaseContext(uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardReleaseContext");
}
uint32_t TVarnoPCSCBase::SCardIsValidContext(uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardIsValidContext");
}
uint32_t TVarnoPCSCBase::SCardConnect(uint32_t, const char *, uint32_t, uint32_t, uint32_t *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardConnect");
}
uint32_t TVarnoPCSCBase::SCardReconnect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardReconnect");
}
uint32_t TVarnoPCSCBase::SCardDisconnect(uint32_t, uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardDisconnect");
}
uint32_t TVarnoPCSCBase::SCardBeginTransaction(uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardBeginTransaction");
}
uint32_t TVarnoPCSCBase::SCardEndTransaction(uint32_t, uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardEndTransaction");
}
uint32_t TVarnoPCSCBase::SCardStatus(uint32_t, char *, uint32_t *, uint32_t *, uint32_t *, uint8_t *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardStatus");
}
uint32_t TVarnoPCSCBase::LookStatus(SCARD_READERSTATE_32BITS *, uint32_t, bool *Changed, bool *CanChange)
{
    if (Changed)
        *Changed = false;
    if (CanChange)
        *CanChange = false;
    return NotImplemented("TVarnoPCSCBase::LookStatus");
}

void TVarnoPCSCBase::AddWaitListener(TVarnoPCSCWaitListener *) {}

void TVarnoPCSCBase::RemoveWaitListener(TVarnoPCSCWaitListener *) {}

uint32_t TVarnoPCSCBase::SCardGetStatusChange(uint32_t, uint32_t, SCARD_READERSTATE_32BITS *, uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardGetStatusChange");
}
uint32_t TVarnoPCSCBase::SCardControl(uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardControl");
}
uint32_t TVarnoPCSCBase::SCardTransmit(uint32_t, const SCARD_IO_REQUEST_32BITS *, const uint8_t *, uint32_t,
                                       SCARD_IO_REQUEST_32BITS *, uint8_t *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardTransmit");
}
uint32_t TVarnoPCSCBase::SCardListReaderGroups(uint32_t, char *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardListReaderGroups");
}
uint32_t TVarnoPCSCBase::SCardListReaders(uint32_t, const char *, char *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardListReaders");
}
uint32_t TVarnoPCSCBase::SCardFreeMemory(uint32_t, const void *pvMem)
{
    return VNErrorToResult(ExtAlloc_Delete(pvMem, 0));
}
uint32_t TVarnoPCSCBase::SCardCancel(uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardCancel");
}
uint32_t TVarnoPCSCBase::SCardGetAttrib(uint32_t, uint32_t, uint8_t *, uint32_t *)
{
    return NotImplemented("TVarnoPCSCBase::SCardGetAttrib");
}
uint32_t TVarnoPCSCBase::SCardSetAttrib(uint32_t, uint32_t, const uint8_t *, uint32_t)
{
    return NotImplemented("TVarnoPCSCBase::SCardSetAttrib");
}

VNError TVarnoPCSCBase::VerifyContext(uint32_t hContext)
{
    if (hContext == 0) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::VerifyContext", "Parametro invalido, hContext=[0x%04X]\n", hContext);
        return VNE_INVALID_PARAM;
    }
    if (hContext != ContextBase) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::VerifyContext", "Contexto invalido, hContext=[0x%04X] ContextBase=[%d]\n",
              hContext, (int)ContextBase);
        return VNE_INVALID_PARAM;
    }
    return VNE_OK;
}

VNError TVarnoPCSCBase::VerifyCard(uint32_t hCard, TVarnoPCSCCard **RetPCSCCard)
{
    if (hCard == 0) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::VerifyCard", "Parametro invalido, hCard=[0x%04X]\n", hCard);
        return VNE_INVALID_PARAM;
    }
    TVarnoMutexLocker g(CardList.mutex);
    for (uint32_t i = 0; i < CardList.Count; i++) {
        TVarnoPCSCCard *card = static_cast<TVarnoPCSCCard *>(CardList.GetItem(i));
        if (!card || card->hCard != hCard)
            continue;
        if (!card->PCSCContext) {
            VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::VerifyCard", "Nao foi definido PCSCCard->PCSCContext\n");
            return VNE_SYSTEM_FAIL;
        }
        if (RetPCSCCard)
            *RetPCSCCard = card;
        return VNE_OK;
    }
    return VNE_EMPTY;
}

VNError TVarnoPCSCBase::CardAdd(TVarnoPCSCBase *PCSCContext, uint32_t hCard, uint32_t hContext,
                                const char *ReaderName)
{
    if (!PCSCContext || !ReaderName || hCard == 0) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::CardAdd",
              "Parametro invalido, PCSCContext=[%p] ReaderName=[%p] hCard=[0x%04X]\n",
              (void *)PCSCContext, (const void *)ReaderName, hCard);
        return VNE_INVALID_PARAM;
    }
    TVarnoMutexLocker g(CardList.mutex);
    VNError r = VerifyCard(hCard);
    if (r == VNE_OK) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::CardAdd", "Ja existe o hCard=[0x%04X]\n", hCard);
        return VNE_ALREADY_EXISTS;
    }
    if (r != VNE_EMPTY)
        return r;
    TVarnoPCSCCard *card = new (std::nothrow) TVarnoPCSCCard;
    if (!card) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::CardAdd", "Falha ao criar TVarnoPCSCCard\n");
        return VNE_ALLOC_FAIL;
    }
    card->hCard = hCard;
    card->hContext = hContext;
    card->PCSCContext = PCSCContext;
    if (!card->ReaderName.AddString(ReaderName) && ReaderName[0]) {
        delete card;
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::CardAdd", "Falha ao criar TVarnoPCSCCard\n");
        return VNE_ALLOC_FAIL;
    }
    if (!CardList.Add(card)) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::CardAdd", "Falha na CardList.Add( PCSCCard )\n");
        delete card;
        return VNE_PCSC_ADD_FAILED;
    }
    return VNE_OK;
}

VNError TVarnoPCSCBase::CardDelete(uint32_t hCard)
{
    TVarnoMutexLocker g(CardList.mutex);
    TVarnoPCSCCard *card = nullptr;
    VNError r = VerifyCard(hCard, &card);
    if (r != VNE_OK)
        return r;
    if (!CardList.Delete(static_cast<void *>(card))) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::CardDelete", "Falha na CardList.Delete, PCSCCard=[%p]\n", (void *)card);
        return VNE_PCSC_DELETE_FAILED;
    }
    delete card;
    return VNE_OK;
}

void TVarnoPCSCBase::CardClear(TVarnoPCSCBase *FilterPCSCContext)
{
    TVarnoMutexLocker g(CardList.mutex);
    uint32_t i = 0;
    while (i < CardList.Count) {
        TVarnoPCSCCard *card = static_cast<TVarnoPCSCCard *>(CardList.GetItem(i));
        if (!card) {
            // a slot without a record cannot be looked up by handle: drop it
            if (!CardList.Delete((int)i))
                break;
            continue;
        }
        if (FilterPCSCContext && card->PCSCContext != FilterPCSCContext) {
            i++;
            continue;
        }
        if (card->hCard == 0 || !card->PCSCContext) {
            if (!CardList.Delete((int)i))
                break;
            delete card;
            continue;
        }
        if (CardDelete(card->hCard) != VNE_OK)
            break;
    }
}

VNError TVarnoPCSCBase::ExtAlloc_Add(const void *Value, uint32_t LenValue, void *RetMemPoint,
                                     uint32_t *RetLenMemPoint)
{
    if (!Value || LenValue == 0 || !RetLenMemPoint) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ExtAlloc_Add", "Parametro invalido, Value=[%p] LenValue=[%llu]\n",
              Value, (unsigned long long)LenValue);
        return VNE_INVALID_PARAM;
    }
    bool autoAllocate = *RetLenMemPoint == VNSC_AUTOALLOCATE;
    if (!RetMemPoint) {
        *RetLenMemPoint = LenValue;  // the caller only asked for the length
        return VNE_OK;
    }
    if (!autoAllocate) {
        if (*RetLenMemPoint < LenValue) {
            // never hand out a cut list or attribute as a success
            VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ExtAlloc_Add", "Buffer pequeno, *RetLenMemPoint=[%u] LenValue=[%u]\n",
                  *RetLenMemPoint, LenValue);
            *RetLenMemPoint = LenValue;
            return VNE_PCSC_BUFFER_TOO_SMALL;
        }
        memcpy(RetMemPoint, Value, LenValue);
        *RetLenMemPoint = LenValue;
        VNLOG(VNLVL_INFO, "TVarnoPCSCBase::ExtAlloc_Add", "ExtAlloc COPY: RetMemPoint[%p] Value=[%p] *RetLenMemPoint=[%d]\n",
              RetMemPoint, Value, (int)*RetLenMemPoint);
        return VNE_OK;
    }
    TVarnoMemory *mem = new (std::nothrow) TVarnoMemory;
    if (!mem || !mem->LoadFromMemory(Value, LenValue) || !mem->FileData) {
        delete mem;
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ExtAlloc_Add", "Falha na new TVarnoMemory()\n");
        return VNE_ALLOC_FAIL;
    }
    if (!ExtAlloc.AddPair(mem->FileData, mem)) {
        delete mem;
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ExtAlloc_Add", "Falha na new TVarnoMemory()\n");
        return VNE_ALLOC_FAIL;
    }
    *static_cast<void **>(RetMemPoint) = mem->FileData;
    *RetLenMemPoint = LenValue;
    VNLOG(VNLVL_INFO, "TVarnoPCSCBase::ExtAlloc_Add", "ExtAlloc_ListMemFree: Added[%p] MemLocal=[%p]\n",
          (void *)mem->FileData, (void *)mem);
    return VNE_OK;
}

VNError TVarnoPCSCBase::ExtAlloc_Delete(const void *MemPoint, int DeleteAll)
{
    if (!MemPoint && !DeleteAll) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ExtAlloc_Delete", "Parametro invalido, MemPoint=[%p] DeleteAll=[%d]\n",
              MemPoint, DeleteAll);
        return VNE_INVALID_PARAM;
    }
    TVarnoMutexLocker g(ExtAlloc.mutex);
    if (DeleteAll) {
        for (uint32_t i = 0; i < ExtAlloc.Values.Count; i++)
            delete static_cast<TVarnoMemory *>(ExtAlloc.Values.GetItem(i));
        ExtAlloc.Values.Clear(0);
        ExtAlloc.Keys.Clear(0);
        return VNE_OK;
    }
    void *value = nullptr;
    if (!ExtAlloc.FindPair(const_cast<void *>(MemPoint), &value)) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ExtAlloc_Delete",
              "ExtAlloc_ListMemFree: MemPoint=[%p] nao encontrado na lista\n", MemPoint);
        return VNE_NO_HANDLE;
    }
    ExtAlloc.DeletePair(const_cast<void *>(MemPoint));
    delete static_cast<TVarnoMemory *>(value);
    return VNE_OK;
}

VNError TVarnoPCSCBase::MountListReaders(const char *ReaderNameAtual, uint32_t LenReaderNameAtual,
                                         TVarnoMemory *RetReaderName)
{
    if (!ReaderNameAtual || LenReaderNameAtual == 0) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::MountListReaders",
              "Parametro invalido, ReaderNameAtual=[%p] LenReaderNameAtual=[%d]\n",
              (const void *)ReaderNameAtual, (int)LenReaderNameAtual);
        return VNE_INVALID_PARAM;
    }
    ReaderNames.Clear();
    char suffix[16];
    int lenSuffix = std::snprintf(suffix, sizeof suffix, " %04X", ContextBase);
    // The names and the presented list are built in one pass each and handed over at once:
    // a list of many names costs time in proportion to its length (a buffer or list grown
    // by one name at a time is copied whole at each name).
    std::vector<TVarnoMemory *> natives, presented;
    uint64_t lenPresented = 0;
    VNError result = VNE_OK;
    uint32_t pos = 0;
    while (pos < LenReaderNameAtual && ReaderNameAtual[pos]) {
        // a name runs to its NUL, but never past the given length
        const void *end = memchr(ReaderNameAtual + pos, 0, LenReaderNameAtual - pos);
        uint32_t len = end ? (uint32_t)((const char *)end - (ReaderNameAtual + pos)) : LenReaderNameAtual - pos;
        TVarnoMemory *native = new (std::nothrow) TVarnoMemory;
        TVarnoMemory *shown = new (std::nothrow) TVarnoMemory;
        if (native)
            natives.push_back(native);
        if (shown)
            presented.push_back(shown);
        if (!native || !shown || !native->LoadFromMemory(ReaderNameAtual + pos, len) ||
            !shown->Alloc(len + (uint32_t)lenSuffix)) {
            result = VNE_ALLOC_FAIL;
            break;
        }
        memcpy(shown->FileData, native->FileData, len);
        memcpy(shown->FileData + len, suffix, (size_t)lenSuffix);
        lenPresented += shown->LenFileData + 1;
        pos += len + 1;
    }
    if (result == VNE_OK && RetReaderName && lenPresented) {
        uint32_t at = RetReaderName->LenFileData;
        if (lenPresented > VNMEMORY_MAX_LEN || !RetReaderName->Alloc((uint32_t)lenPresented)) {
            result = VNE_ALLOC_FAIL;
        } else {
            for (TVarnoMemory *shown : presented) {
                memcpy(RetReaderName->FileData + at, shown->FileData, shown->LenFileData + 1);
                at += shown->LenFileData + 1;
            }
        }
    }
    if (result == VNE_OK && !ReaderNames.Names.AddTaken(presented.data(), (uint32_t)presented.size()))
        result = VNE_ALLOC_FAIL;
    if (result == VNE_OK) {
        presented.clear();  // the table owns them now
        if (!ReaderNames.Values.AddTaken(natives.data(), (uint32_t)natives.size())) {
            ReaderNames.Clear();
            result = VNE_ALLOC_FAIL;
        } else {
            natives.clear();
        }
    }
    for (TVarnoMemory *m : natives)
        delete m;
    for (TVarnoMemory *m : presented)
        delete m;
    if (result != VNE_OK)
        VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::MountListReaders", "Falha ao alocar os nomes dos leitores\n");
    return result;
}

// ---------------------------------------------------------------------------------------
// TVarnoPCSC: the multiplexer

static TVarnoPCSCBase *CreateVarnoDLL(TVarnoPCSC *, TVarnoJSON *Config, uint32_t IndexArray,
                                      const char *PCSCName, VNError *RetError)
{
    const char *fileName = Config->HasValue(IndexArray, "FileName") ? Config->GetValue(IndexArray, "FileName") : nullptr;
    TVarnoPCSCBase *b = new (std::nothrow) TVarnoPCSC_VarnoDLL(fileName);
    if (!b) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC", "Falha na new TVarnoPCSC_VarnoDLL()\n");
        *RetError = VNE_ALLOC_FAIL;
        return nullptr;
    }
    VNLOG(VNLVL_INFO, "TVarnoPCSC::CreatePCSC", "TVarnoPCSC_VarnoDLL: PCSCName=[%s] FileName=[%s]\n", Safe(PCSCName),
          static_cast<TVarnoPCSC_VarnoDLL *>(b)->FileNameDLL.GetTextSafe());
    *RetError = VNE_OK;
    return b;
}

TVarnoPCSCBackendRow TVarnoPCSC::BackendTable[3] = {
    {"VarnoDLL", PCSC_BT_VarnoDLL, CreateVarnoDLL},
    {"VarnoUSBDeviceHost", PCSC_BT_VarnoUSBDeviceHost, TVarnoPCSC_VarnoUSBDeviceHost_Create},
    {"VarnoComunica", PCSC_BT_VarnoComunica, TVarnoPCSC_VarnoComunica_Create},
};

TVarnoPCSC::TVarnoPCSC() : HasCreatedPCSC(0), IsServer(0), CancelCount(0) { TypePCSC = PCSC_BT_Multiplexer; }

static TVarnoPCSC *CreateAppPCSC()
{
    return new (std::nothrow) TVarnoPCSC();
}

static void DestroyAppPCSC(TVarnoPCSC *PCSC)
{
    delete PCSC;
}

void TVarnoPCSC_InstallAppHooks()
{
    TVarnoAPP_CreatePCSCHook = CreateAppPCSC;
    TVarnoAPP_DestroyPCSCHook = DestroyAppPCSC;
}

TVarnoPCSC::~TVarnoPCSC()
{
    (void)ClosePCSC();  // nothing is left to do with its result
}

VNError TVarnoPCSC::AddBackend(TVarnoPCSCBase *Backend)
{
    if (!Backend)
        return VNE_INVALID_PARAM;
    TVarnoMutexLocker g(mutex);
    Backend->VarnoCCIDServer = VarnoCCIDServer;
    Backend->CCID_USBList = CCID_USBList;
    if (!PCSCList.Add(Backend))
        return VNE_PCSC_ADD_FAILED;
    return VNE_OK;
}

VNError TVarnoPCSC::CreatePCSC(const char *SetConfigJSON, void *SetCCID_USBList)
{
    VNTRACE_IN(VNLVL_TRACE_PCSC, "TVarnoPCSC::CreatePCSC");
    TVarnoMutexLocker g(mutex);
    VNError result = VNE_OK;
    TVarnoMemory text;
    if (HasCreatedPCSC) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC", "CreatePCSC ja foi chamada\n");
        result = VNE_SYSTEM_FAIL;
    } else if (!SetConfigJSON) {
        const char *v = VNCONFIG ? VNCONFIG->GetValueStr("PCSC") : nullptr;
        if (!v) {
            VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC", "Falha ao ler 'PCSC'\n");
            result = VNE_SYSTEM_FAIL;
        } else {
            text.AddString(v);
        }
    } else {
        text.AddString(SetConfigJSON);
    }
    if (result == VNE_OK) {
        HasCreatedPCSC = 1;
        CCID_USBList = SetCCID_USBList;
        TVarnoJSON config;
        if (!config.LoadFromMemory(text.GetTextSafe())) {
            VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC", "Falha na PCSCConfig.LoadFromMemory 'SetConfigJSON=[%s]'\n",
                  text.GetTextSafe());
            result = VNE_SYSTEM_FAIL;
        }
        for (const TVarnoPCSCBackendRow &row : BackendTable) {
            if (result != VNE_OK)
                break;
            if (!config.HasValue(0, row.SectionKey))
                continue;
            TVarnoJSON section;
            const char *sectionText = config.GetValue(0, row.SectionKey);
            if (!sectionText || !section.LoadFromMemory(sectionText))
                continue;
            VNLOG(VNLVL_INFO_DETAIL, "TVarnoPCSC::CreatePCSC", "ConfigName=[%s] PCSCName=[%s]\n", row.SectionKey,
                  Safe(section.GetValue(0, "Name")));
            for (uint32_t i = 0; result == VNE_OK && i < section.Count() && section.HasValue(i, "Name"); i++) {
                const char *name = section.GetValue(i, "Name");
                if (row.TypePCSC == PCSC_BT_VarnoUSBDeviceHost && !IsServer) {
                    VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC",
                          "IsServer=[%d] não permitido para PCSC_BT_VarnoUSBDeviceHost\n", (int)IsServer);
                    result = VNE_INVALID_PARAM;
                    break;
                }
                if (row.TypePCSC == PCSC_BT_VarnoComunica) {
                    int32_t typeConexao = section.GetValue_Int(i, "TypeConexao", 7);
                    if (IsServer && typeConexao == 7) {
                        VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC",
                              "IsServer=[%d] TypeConexao=[%d] não permitido para PCSC_BT_VarnoComunica\n",
                              (int)IsServer, (int)typeConexao);
                        result = VNE_INVALID_PARAM;
                        break;
                    }
                }
                if (!row.Create) {
                    VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC", "Função '%s' não implementada\n", row.SectionKey);
                    result = VNE_NOT_IMPLEMENTED;
                    break;
                }
                VNError err = VNE_SYSTEM_FAIL;
                TVarnoPCSCBase *b = row.Create(this, &section, i, name, &err);
                if (!b) {
                    result = err != VNE_OK ? err : VNE_SYSTEM_FAIL;
                    break;
                }
                b->VarnoCCIDServer = VarnoCCIDServer;
                b->CCID_USBList = CCID_USBList;
                if (!PCSCList.Add(b)) {
                    delete b;
                    result = VNE_PCSC_ADD_FAILED;
                }
            }
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, "TVarnoPCSC::CreatePCSC", result);
    return result;
}

VNError TVarnoPCSC::ClosePCSC()
{
    TVarnoMutexLocker g(mutex);
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        CardClear(b);  // the records of its cards would point at a destroyed back-end
        b->WithdrawCancelContext();
        delete b;
    }
    PCSCList.Clear(0);
    return VNE_OK;
}

uint32_t TVarnoPCSC::SCardEstablishContext(uint32_t dwScope_, const void *pvReserved1,
                                           const void *pvReserved2, uint32_t *phContext)
{
    VNTRACE_IN(VNLVL_TRACE_PCSC, "TVarnoPCSC::SCardEstablishContext");
    if (!phContext) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardEstablishContext", "Parametro invaido, phContext=[%p]\n", (void *)phContext);
        return VNSC_ERROR_INVALID_PARAMETER;
    }
    TVarnoMutexLocker g(mutex);
    uint32_t result = 0;
    if (!HasCreatedPCSC)
        result = VNErrorToResult(CreatePCSC(nullptr, nullptr));
    if (result == 0) {
        // The back-ends not open yet are asked at once, each on a thread of its own but the
        // first (on this one), so that one that is slow to answer (a remote server that does
        // not answer, a pcscd that does not take the connection: each bounded by its own
        // limit) does not hold up the others. The threads touch only their back-end.
        std::vector<uint32_t> answers(PCSCList.Count, 0), contexts(PCSCList.Count, 0);
        {
            std::vector<uint32_t> toOpen;
            for (uint32_t i = 0; i < PCSCList.Count; i++)
                if (!GetBackend(i)->OpenCount)
                    toOpen.push_back(i);
            auto open = [&](uint32_t i) {
                TVarnoPCSCBase *b = GetBackend(i);
                TVarnoTimeout took;
                took.Start();
                answers[i] = b->SCardEstablishContext(dwScope_, pvReserved1, pvReserved2, &contexts[i]);
                if (answers[i] == 0)
                    b->PeerAnswerMs = TVarnoFirstLookClock::Recent(b->PeerAnswerMs.load(), took.Elapsed());
            };
            std::vector<std::thread> threads;
            for (size_t k = 1; k < toOpen.size(); k++) {
                try {
                    threads.emplace_back(open, toOpen[k]);
                } catch (...) {
                    open(toOpen[k]);  // no thread for it: asked here, after the others started
                }
            }
            if (!toOpen.empty())
                open(toOpen[0]);
            for (std::thread &t : threads)
                t.join();
        }
        uint32_t opened = 0, refused = 0;
        for (uint32_t i = 0; i < PCSCList.Count; i++) {
            TVarnoPCSCBase *b = GetBackend(i);
            if (b->OpenCount) {
                // One context per back-end however often the session establishes: a further
                // establish counts on the open one, and each release takes one count back.
                // (A second context of its own would be one more pcscd client, and the back-end
                // keeps only one handle to release.)
                b->OpenCount++;
                b->dwScope = dwScope_;
                opened++;
                VNLOG(VNLVL_INFO, "TVarnoPCSC::SCardEstablishContext", "Reusado ContextBase=[0x%04X] OpenCount=[%u]\n",
                      b->ContextBase, b->OpenCount);
                continue;
            }
            uint32_t ctx = contexts[i];
            uint32_t r = answers[i];
            if (r == 0) {
                b->ContextBase = ctx;
                b->OpenCount++;
                b->dwScope = dwScope_;
                b->PublishCancelContext(ctx);
                opened++;
                VNLOG(VNLVL_INFO, "TVarnoPCSC::SCardEstablishContext", "Criado ContextBase=[0x%04X]\n", ctx);
            } else if (r == VNSC_W_SECURITY_VIOLATION || r == VNSC_E_TIMEOUT) {
                refused = r;
            }
        }
        // A back-end that is unreachable stays closed and the session goes on with the others;
        // but when pcscd refused this client (or did not answer it) and nothing else opened,
        // the session has no readers at all for its whole life: that is answered, not hidden
        // behind a success.
        if (opened == 0 && refused != 0)
            result = refused;
        else
            *phContext = ContextBase;
    }
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, "TVarnoPCSC::SCardEstablishContext", (int)result);
    return result;
}

uint32_t TVarnoPCSC::SCardReleaseContext(uint32_t hContext)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (!b->OpenCount)
            continue;
        if (b->OpenCount > 1) {
            // other establishes of the session still count on this context
            b->OpenCount--;
            result = 0;
            continue;
        }
        b->WithdrawCancelContext();
        result = b->SCardReleaseContext(b->ContextBase);
        if (result != 0) {
            // logged only: the other back-ends are released all the same; no cancel reaches
            // the context any more (pcsc-lite forgets a context whatever pcscd answered)
            (void)DebugError("PCSCContext->SCardReleaseContext", result, VNE_SYSTEM_FAIL);
        } else {
            VNLOG(VNLVL_INFO, "TVarnoPCSC::SCardReleaseContext", "Fechado ContextBase=[0x%04X]\n", b->ContextBase);
            b->OpenCount--;
        }
    }
    return result;
}

uint32_t TVarnoPCSC::SCardIsValidContext(uint32_t hContext)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (b->OpenCount)
            b->SCardIsValidContext(b->ContextBase);
    }
    return result;
}

uint32_t TVarnoPCSC::SCardConnect(uint32_t hContext, const char *szReader, uint32_t dwShareMode,
                                  uint32_t dwPreferredProtocols, uint32_t *phCard,
                                  uint32_t *pdwActiveProtocol)
{
    if (!szReader || !phCard) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardConnect", "Parametro invalido, szReader=[%p] phCard=[%p]\n",
              (const void *)szReader, (void *)phCard);
        return VNSC_ERROR_INVALID_PARAMETER;
    }
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    result = VNSC_E_NOT_READY;
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (!b->OpenCount)
            continue;
        TVarnoMemory *native = b->ReaderNames.Find(szReader);
        if (!native)
            continue;
        VNLOG(VNLVL_INFO_DETAIL, "TVarnoPCSC::SCardConnect",
              "Encontrou szReader=[%s] NameReader=[%s] no PCSCContext=[%p] count=[%llu]\n", szReader,
              native->GetTextSafe(), (void *)b, (unsigned long long)i);
        result = b->SCardConnect(b->ContextBase, native->GetTextSafe(), dwShareMode, dwPreferredProtocols, phCard,
                                 pdwActiveProtocol);
        if (result == 0)
            result = VNErrorToResult(CardAdd(b, *phCard, b->ContextBase, native->GetTextSafe()));
        break;
    }
    return result;
}

// The card check of the card operations: the record, or the mapped failure in *Result.
static TVarnoPCSCCard *CardOf(TVarnoPCSCBase *self, uint32_t hCard, uint32_t *Result)
{
    TVarnoPCSCCard *card = nullptr;
    VNError r = self->VerifyCard(hCard, &card);
    *Result = TVarnoPCSCBase::VNErrorToResult(r);
    return r == VNE_OK ? card : nullptr;
}

uint32_t TVarnoPCSC::SCardReconnect(uint32_t hCard, uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                                    uint32_t dwInitialization, uint32_t *pdwActiveProtocol)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardReconnect(card->hCard, dwShareMode, dwPreferredProtocols, dwInitialization,
                                             pdwActiveProtocol);
}

uint32_t TVarnoPCSC::SCardDisconnect(uint32_t hCard, uint32_t dwDisposition)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    result = card->PCSCContext->SCardDisconnect(card->hCard, dwDisposition);
    if (result == 0)
        result = VNErrorToResult(CardDelete(hCard));
    return result;
}

uint32_t TVarnoPCSC::SCardBeginTransaction(uint32_t hCard)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardBeginTransaction(card->hCard);
}

uint32_t TVarnoPCSC::SCardEndTransaction(uint32_t hCard, uint32_t dwDisposition)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardEndTransaction(card->hCard, dwDisposition);
}

uint32_t TVarnoPCSC::SCardStatus(uint32_t hCard, char *szReaderName, uint32_t *pcchReaderLen, uint32_t *pdwState,
                                 uint32_t *pdwProtocol, uint8_t *pbAtr, uint32_t *pcbAtrLen)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardStatus(card->hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr,
                                          pcbAtrLen);
}

uint32_t TVarnoPCSC::SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                                  uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                                  uint32_t *lpBytesReturned)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardControl(card->hCard, dwControlCode, lpInBuffer, cbInBufferSize, lpOutBuffer,
                                           cbOutBufferSize, lpBytesReturned);
}

uint32_t TVarnoPCSC::SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                                   const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                                   SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                                   uint32_t *pcbRecvLength)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardTransmit(card->hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci,
                                            pbRecvBuffer, pcbRecvLength);
}

uint32_t TVarnoPCSC::SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr, uint32_t cbAttrLen)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    return card->PCSCContext->SCardSetAttrib(card->hCard, dwAttrId, pbAttr, cbAttrLen);
}

void TVarnoFirstLookClock::Begin()
{
    Calling = true;
    Clock.Start();
}

void TVarnoFirstLookClock::End(bool Answered)
{
    if (Calling && Answered)
        AnsweredMs = Recent(AnsweredMs, Clock.Elapsed());
    Calling = false;
}

uint32_t TVarnoFirstLookClock::AllowanceMs(uint32_t AnswerMs)
{
    const uint64_t ms = TVarnoPCSCBase::FirstLookMs + (uint64_t)TVarnoPCSCBase::FirstLookSlowFactor * AnswerMs;
    return (uint32_t)std::min<uint64_t>(ms, TVarnoPCSCBase::FirstLookMostMs);
}

uint32_t TVarnoFirstLookClock::Recent(uint32_t Old, uint64_t NewMs)
{
    const uint32_t now = (uint32_t)std::min<uint64_t>(NewMs, UINT32_MAX);
    return std::max(now, Old - Old / 4);
}

uint32_t TVarnoFirstLookClock::LeftMs(uint32_t PeerAnswerMs, uint64_t HeardTick) const
{
    const uint32_t allowance = AllowanceMs(std::max(PeerAnswerMs, AnsweredMs));
    if (!Calling)
        return allowance;  // between two calls
    uint64_t waited = Clock.Elapsed();
    if (HeardTick > Clock.StartTick)
        waited = std::min<uint64_t>(waited, waited - (HeardTick - Clock.StartTick));  // since that answer
    return waited < allowance ? (uint32_t)(allowance - waited) : 0;
}

uint32_t TVarnoWatchRetry::Failed()
{
    const uint32_t pause = Next;
    Next = Next > Most / 2 ? Most : Next * 2;
    if (Next < First)
        Next = First;
    Failures++;
    return pause < Most ? pause : Most;
}

uint64_t TVarnoPCSCBase::WaitLeftMS(const TVarnoTimeout &Clock, uint32_t dwTimeout)
{
    // The clock counts whole milliseconds, so its count can run up to one ahead of the time
    // really passed: the wait ends only once the count is past dwTimeout.
    if (dwTimeout == 0)
        return 0;
    uint64_t elapsed = Clock.Elapsed();
    return elapsed > dwTimeout ? 0 : dwTimeout - elapsed + 1;
}

// ---------------------------------------------------------------------------------------
// Status-change waits

bool TVarnoPCSCBase::StateChanged(uint32_t Current, uint32_t Event)
{
    if (Current == VNSC_STATE_UNAWARE)
        return true;
    if (Event & VNSC_STATE_UNKNOWN)   // not listed: a change unless the caller knows it
        return !(Current & VNSC_STATE_UNKNOWN);
    if (Current & VNSC_STATE_UNKNOWN)   // listed again
        return true;
    if ((Current & 0xFFFF0000u) != 0 && (Current >> 16) != (Event >> 16))
        return true;
    if (((Event ^ Current) & VNSC_STATE_UNAVAILABLE) != 0)
        return true;
    if (Event & VNSC_STATE_EMPTY) {
        if (Current & VNSC_STATE_PRESENT)
            return true;
    } else if (Event & VNSC_STATE_PRESENT) {
        if ((Current & VNSC_STATE_EMPTY) || ((Event ^ Current) & VNSC_STATE_MUTE))
            return true;
    }
    // Sharing: what the caller knew in use and is not any more, or changed between shared
    // and exclusive use; a client that connects to a card the caller knew free is no change.
    if (Event & VNSC_STATE_EXCLUSIVE)
        return (Current & VNSC_STATE_INUSE) != 0;
    if (Event & VNSC_STATE_INUSE)
        return (Current & VNSC_STATE_EXCLUSIVE) != 0;
    return (Current & (VNSC_STATE_INUSE | VNSC_STATE_EXCLUSIVE)) != 0;
}

bool TVarnoPCSCBase::IsPnPName(const char *Name)
{
    if (Name == nullptr)
        return false;
    const char *p = VNSC_PNP_NOTIFICATION;
    for (; *p != 0 && *Name != 0; p++, Name++) {
        const char a = (*p >= 'A' && *p <= 'Z') ? (char)(*p - 'A' + 'a') : *p;
        const char b = (*Name >= 'A' && *Name <= 'Z') ? (char)(*Name - 'A' + 'a') : *Name;
        if (a != b)
            return false;
    }
    return *p == 0 && *Name == 0;
}

void TVarnoPCSCWaitRun::OnReaderStatesChanged()
{
    {
        std::lock_guard<std::mutex> l(Lock);
        Changes++;
    }
    Wake.notify_all();
}

void TVarnoPCSCWaitRun::Cancel()
{
    {
        std::lock_guard<std::mutex> l(Lock);
        Cancelled = true;
    }
    Wake.notify_all();
}

uint32_t TVarnoPCSCWaitRun::Run(Group *Groups, size_t Count, uint32_t dwTimeout, SCARD_READERSTATE_32BITS **PnP,
                                size_t PnPCount)
{
    bool watched = PnPCount > 0;
    for (size_t g = 0; !watched && g < Count; g++)
        for (uint32_t k = 0; !watched && k < Groups[g].Count; k++)
            watched = !(Groups[g].Records[k].dwCurrentState & VNSC_STATE_IGNORE);
    if (!watched)
        return 0;   // every record ignored: nothing to wait for
    for (size_t p = 0; p < PnPCount; p++)
        PnP[p]->dwEventState = 0;
    // Each group's reader count at the first look it was known (PnP).
    std::vector<int64_t> counted(PnPCount ? Count : 0, -1);
    bool first = true;
    // Each back-end's listener is in place before its first look: a change that comes after
    // the look moves the counter, and the sleep does not begin.
    size_t listening = 0;
    for (; listening < Count; listening++)
        Groups[listening].Backend->AddWaitListener(this);
    TVarnoTimeout clock;
    clock.Start();
    uint32_t answer = VNSC_E_TIMEOUT;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> l(Lock);
            seen = Changes;
            if (Cancelled) {
                answer = VNSC_E_CANCELLED;
                break;
            }
        }
        bool changed = false, canChange = false, stopped = false;
        for (size_t g = 0; g < Count; g++) {
            Group &grp = Groups[g];
            bool ch = false, can = false;
            uint32_t r = grp.Backend->LookStatus(grp.Records, grp.Count, &ch, &can);
            if (r == VNSC_E_CANCELLED) {
                stopped = true;   // the back-end stops: so does the wait
                break;
            }
            if (r != 0) {
                // Its readers are unknown now; a record whose caller already knows that is
                // not a change (it would end every wait at once while the back-end is away),
                // and such readers may come back.
                if (grp.Failure != r)
                    VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardGetStatusChange",
                          "Falha ao consultar o PCSCContext=[%p], result=[0x%08lX]: leitores desconhecidos\n",
                          (void *)grp.Backend, (unsigned long)r);
                grp.Failure = r;
                for (uint32_t k = 0; k < grp.Count; k++) {
                    SCARD_READERSTATE_32BITS &rs = grp.Records[k];
                    if (rs.dwCurrentState & VNSC_STATE_IGNORE)
                        continue;
                    rs.dwEventState = VNSC_STATE_UNKNOWN;
                    rs.cbAtr = 0;
                    memset(rs.rgbAtr, 0, sizeof rs.rgbAtr);
                    if (TVarnoPCSCBase::StateChanged(rs.dwCurrentState, rs.dwEventState)) {
                        rs.dwEventState |= VNSC_STATE_CHANGED;
                        ch = true;
                    }
                }
                can = true;
            } else {
                grp.Failure = 0;
            }
            changed = changed || ch;
            canChange = canChange || can;
        }
        if (stopped) {
            answer = VNSC_E_CANCELLED;
            break;
        }
        // A watcher that has not heard its readers yet, and whose server answers, is given
        // the time of its first calls: the answer then carries every reader's state, as
        // pcsc-lite's does.
        uint64_t firstLook = 0;
        if (clock.Elapsed() < TVarnoPCSCBase::FirstLookMostMs)
            for (size_t g = 0; g < Count; g++)
                firstLook = std::max<uint64_t>(firstLook, Groups[g].Backend->FirstLookLeftMs());
        if (firstLook == 0 && first && PnPCount == 0 && !canChange) {
            // no record names a reader listed now: pcsc-lite's answer for a name it does not
            // know, the records as the caller gave them
            answer = VNSC_E_UNKNOWN_READER;
            break;
        }
        if (firstLook == 0)
            first = false;
        if (PnPCount > 0) {
            bool listChanged = false;
            for (size_t g = 0; g < Count; g++) {
                uint32_t n = 0;
                if (!Groups[g].Backend->CountReaders(&n))
                    continue;
                if (counted[g] < 0)
                    counted[g] = n;
                else if (counted[g] != (int64_t)n)
                    listChanged = true;
            }
            if (listChanged) {
                for (size_t p = 0; p < PnPCount; p++)
                    PnP[p]->dwEventState |= VNSC_STATE_CHANGED;
                changed = true;
            }
            canChange = true;
        }
        if ((changed || !canChange) && firstLook == 0) {
            // a change, or records none of which can change any more: answered now
            answer = 0;
            break;
        }
        uint64_t left = firstLook;
        if (dwTimeout != VNSC_INFINITE || firstLook != 0) {
            if (dwTimeout != VNSC_INFINITE)
                left = std::max<uint64_t>(left, TVarnoPCSCBase::WaitLeftMS(clock, dwTimeout));
            if (left == 0)
                break;   // every record carries its reader's state as last looked at
        }
        std::unique_lock<std::mutex> l(Lock);
        auto moved = [&] { return Changes != seen || Cancelled; };
        if (left == 0)
            Wake.wait(l, moved);   // no limit, and no first look under way
        else
            Wake.wait_for(l, std::chrono::milliseconds(left), moved);
    }
    while (listening > 0)
        Groups[--listening].Backend->RemoveWaitListener(this);
    return answer;
}

uint32_t TVarnoPCSC::SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                          SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders)
{
    if (hContext == 0 || !rgReaderStates || cReaders == 0) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardGetStatusChange",
              "Parametro invalido, hContext=[0x%04X] ReaderName=[%p] hCard=[0x%04X]\n", hContext,
              (void *)rgReaderStates, cReaders);
        return VNSC_E_INVALID_HANDLE;
    }
    const uint32_t cancelsBefore = CancelCount.load();
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    // The records of each open back-end, copied with their native reader names.
    struct Copies {
        TVarnoPCSCBase *Backend;
        std::vector<SCARD_READERSTATE_32BITS> Work;
        std::vector<uint32_t> Origin;   // the caller's record of each copy
    };
    std::vector<Copies> groups;
    uint32_t matched = 0;
    try {
        groups.reserve(PCSCList.Count);
        for (uint32_t i = 0; i < PCSCList.Count && matched < cReaders; i++) {
            TVarnoPCSCBase *b = GetBackend(i);
            if (!b->OpenCount)
                continue;
            Copies grp;
            grp.Backend = b;
            for (uint32_t k = 0; k < cReaders && matched < cReaders; k++) {
                if (!rgReaderStates[k].szReader)
                    continue;
                TVarnoMemory *native = b->ReaderNames.Find(rgReaderStates[k].szReader);
                if (!native)
                    continue;
                grp.Work.push_back(rgReaderStates[k]);
                grp.Work.back().szReader = native->GetTextSafe();
                grp.Origin.push_back(k);
                matched++;
            }
            if (!grp.Work.empty())
                groups.push_back(std::move(grp));
        }
    } catch (const std::bad_alloc &) {
        return VNErrorToResult(VNE_ALLOC_FAIL);
    }
    // As pcsc-lite: records all ignored are answered at once, and so are records none of
    // which names a reader listed (SCARD_E_UNKNOWN_READER); records of the reader list
    // (PnP) wait for a reader of any back-end to come or go. Records no back-end knows, in
    // a wait with others, come back as they were given.
    bool watched = false;
    std::vector<SCARD_READERSTATE_32BITS *> pnp;
    std::vector<TVarnoPCSCBase *> open;
    try {
        for (uint32_t k = 0; k < cReaders; k++) {
            if (rgReaderStates[k].dwCurrentState & VNSC_STATE_IGNORE)
                continue;
            watched = true;
            if (IsPnPName(rgReaderStates[k].szReader))
                pnp.push_back(&rgReaderStates[k]);
        }
        for (uint32_t i = 0; i < PCSCList.Count; i++)
            if (GetBackend(i)->OpenCount)
                open.push_back(GetBackend(i));
    } catch (const std::bad_alloc &) {
        return VNErrorToResult(VNE_ALLOC_FAIL);
    }
    if (!watched)
        return result;
    if (groups.empty() && pnp.empty())
        return VNSC_E_UNKNOWN_READER;
    uint32_t answer = 0;
    // pcsc-lite alone answers the reader list too when it is the session's only back-end.
    bool direct = groups.size() == 1 && !groups[0].Backend->KeepsReaderStates() &&
                  (pnp.empty() || (open.size() == 1 && open[0] == groups[0].Backend));
    const size_t named = groups.empty() ? 0 : groups[0].Work.size();
    uint32_t waitMs = dwTimeout;
    bool listen = !direct;
    if (direct && !pnp.empty()) {
        try {
            for (SCARD_READERSTATE_32BITS *rs : pnp) {
                groups[0].Work.push_back(*rs);
                groups[0].Origin.push_back((uint32_t)(rs - rgReaderStates));
            }
        } catch (const std::bad_alloc &) {
            return VNErrorToResult(VNE_ALLOC_FAIL);
        }
    }
    if (direct) {
        // Only readers of a back-end that waits in its own way (pcsc-lite): its own wait
        // answers, exactly as it does; a cancel reaches it through the back-end.
        TVarnoPCSCBase *b = groups[0].Backend;
        TVarnoTimeout clock;
        clock.Start();
        answer = b->SCardGetStatusChange(b->ContextBase, dwTimeout, groups[0].Work.data(),
                                         (uint32_t)groups[0].Work.size());
        if (answer != 0 && answer != VNSC_E_TIMEOUT && answer != VNSC_E_CANCELLED && answer != VNSC_E_UNKNOWN_READER) {
            // the back-end failed: its readers are unknown now
            VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardGetStatusChange",
                  "Falha na SCardGetStatusChange do PCSCContext=[%p], result=[0x%08lX]: leitores desconhecidos\n",
                  (void *)b, (unsigned long)answer);
            // A context that went with its pcscd (restarted, or gone; or one whose renewal
            // found no pcscd) fails every call at once from now on: the session's next calls
            // get a new one, made here.
            if (answer == VNSC_E_NO_SERVICE || answer == VNSC_E_SERVICE_STOPPED || answer == VNSC_E_INVALID_HANDLE)
                (void)RenewContext(b);   // when pcscd is not back yet, the next failure tries again
            bool changed = false;
            for (SCARD_READERSTATE_32BITS &rs : groups[0].Work) {
                if (rs.dwCurrentState & VNSC_STATE_IGNORE)
                    continue;
                rs.dwEventState = VNSC_STATE_UNKNOWN;
                rs.cbAtr = 0;
                memset(rs.rgbAtr, 0, sizeof rs.rgbAtr);
                if (TVarnoPCSCBase::StateChanged(rs.dwCurrentState, rs.dwEventState)) {
                    rs.dwEventState |= VNSC_STATE_CHANGED;
                    changed = true;
                }
            }
            answer = 0;
            if (!changed) {
                // The caller already knows them unknown: not a change, and no answer at once
                // (a client that passes its last state back would be answered again and again).
                // The rest of the wait listens to the back-end's watcher, which tells when its
                // readers are back.
                if (dwTimeout != VNSC_INFINITE)
                    waitMs = (uint32_t)TVarnoPCSCBase::WaitLeftMS(clock, dwTimeout);
                if (dwTimeout == VNSC_INFINITE || waitMs != 0) {
                    groups[0].Work.resize(named);
                    groups[0].Origin.resize(named);
                    if (groups[0].Work.empty())
                        groups.clear();
                    listen = true;
                } else {
                    answer = VNSC_E_TIMEOUT;
                }
            }
        }
    }
    if (listen) {
        // Every back-end keeps its readers' states (or watches them for the service): the
        // wait looks at them and sleeps as their listener, on no thread but the caller's.
        TVarnoPCSCWaitRun run;
        std::vector<TVarnoPCSCWaitRun::Group> looks;
        try {
            looks.reserve(groups.size());
        } catch (const std::bad_alloc &) {
            return VNErrorToResult(VNE_ALLOC_FAIL);
        }
        try {
            for (Copies &grp : groups)
                looks.push_back({grp.Backend, grp.Work.data(), (uint32_t)grp.Work.size(), 0});
            // the reader list: every open back-end is counted and heard, records or not
            for (size_t i = 0; !pnp.empty() && i < open.size(); i++) {
                bool has = false;
                for (const Copies &grp : groups)
                    has = has || grp.Backend == open[i];
                if (!has)
                    looks.push_back({open[i], nullptr, 0, 0});
            }
        } catch (const std::bad_alloc &) {
            return VNErrorToResult(VNE_ALLOC_FAIL);
        }
        {
            std::lock_guard<std::mutex> l(WaitRunLock);
            WaitRun = &run;
        }
        if (CancelCount.load() != cancelsBefore)
            run.Cancel();   // came before this wait could be told of it
        answer = run.Run(looks.data(), looks.size(), waitMs, pnp.data(), pnp.size());
        {
            std::lock_guard<std::mutex> l(WaitRunLock);
            WaitRun = nullptr;
        }
        if (answer == VNSC_E_UNKNOWN_READER)
            return answer;   // the records as the caller gave them
    }
    // Every record goes back with its reader's state, also when the wait ran out or was
    // cancelled.
    for (Copies &grp : groups) {
        for (size_t j = 0; j < grp.Work.size(); j++) {
            SCARD_READERSTATE_32BITS &dst = rgReaderStates[grp.Origin[j]];
            dst.dwCurrentState = grp.Work[j].dwCurrentState;
            dst.dwEventState = grp.Work[j].dwEventState;
            dst.cbAtr = grp.Work[j].cbAtr <= VNSC_MAX_ATR_SIZE ? grp.Work[j].cbAtr : VNSC_MAX_ATR_SIZE;
            memcpy(dst.rgbAtr, grp.Work[j].rgbAtr, sizeof dst.rgbAtr);
        }
    }
    if (answer == 0)
        return result;
    if (answer == VNSC_E_TIMEOUT && CancelCount.load() != cancelsBefore)
        return VNSC_E_CANCELLED;
    return answer;
}

uint32_t TVarnoPCSC::SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                                      uint32_t *pcchReaders)
{
    VNTRACE_IN(VNLVL_TRACE_PCSC, "TVarnoPCSC::SCardListReaders");
    if (!pcchReaders) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardListReaders", "Parametro invalido, pcchReaders=[%p]\n", (void *)pcchReaders);
        return VNSC_E_INVALID_HANDLE;
    }
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        b->HasTriedReconnect = b->OpenCount ? 0 : 1;
    }
    // A back-end that fails is left out of this answer and the others are still listed, as
    // one that could not establish a context is; only when every open back-end failed is
    // the first failure the answer.
    TVarnoMemory collected;
    uint32_t failure = 0;
    bool answered = false;
    for (uint32_t i = 0; i < PCSCList.Count && result == 0; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (!b->OpenCount)
            continue;
        uint32_t failed = 0;
        for (;;) {
            char *list = nullptr;
            uint32_t len = VNSC_AUTOALLOCATE;
            TVarnoTimeout took;
            took.Start();
            uint32_t r = b->SCardListReaders(b->ContextBase, mszGroups, reinterpret_cast<char *>(&list), &len);
            if (r == 0 || r == VNSC_E_NO_READERS_AVAILABLE)
                b->PeerAnswerMs = TVarnoFirstLookClock::Recent(b->PeerAnswerMs.load(), took.Elapsed());
            VNLOG(VNLVL_INFO_DETAIL, "TVarnoPCSC::SCardListReaders",
                  "SCardListReaders: result=[%lu] scListNameReaders=[%p] scLenListNameReaders=[%d]\n",
                  (unsigned long)r, (void *)list, (int)len);
            if (r == VNSC_E_NO_READERS_AVAILABLE || r == VNSC_E_READER_UNAVAILABLE) {
                b->ReaderNames.Clear();
                answered = true;
            } else if (r == VNSC_E_SERVICE_STOPPED || r == VNSC_E_NO_SERVICE) {
                // pcsc-lite reports a stopped or restarted daemon as SCARD_E_NO_SERVICE
                if (b->HasTriedReconnect) {
                    VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardListReaders",
                          "Falha na SCardListReaders, retornou SCARD_E_SERVICE_STOPPED\n");
                    answered = true;
                } else {
                    b->HasTriedReconnect = 1;
                    uint32_t rr = RenewContext(b);
                    if (rr == 0)
                        continue;  // ask the same back-end again
                    VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardListReaders", "Falha ao tentar reconectar context, result=[%lu]\n",
                          (unsigned long)rr);
                    failed = rr;
                }
            } else if (r == 0) {
                result = VNErrorToResult(b->MountListReaders(list, len, &collected));
                if (list)
                    b->SCardFreeMemory(b->ContextBase, list);
                answered = true;
            } else {
                failed = r;
            }
            break;
        }
        if (failed != 0) {
            VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardListReaders",
                  "Falha na SCardListReaders do PCSCContext=[%p], result=[0x%08lX]: seus leitores ficam fora da lista\n",
                  (void *)b, (unsigned long)failed);
            if (failure == 0)
                failure = failed;
        }
    }
    if (result == 0) {
        if (collected.LenFileData == 0) {
            result = !answered && failure != 0 ? failure : VNSC_E_NO_READERS_AVAILABLE;
        } else {
            collected.AddByte(0);  // the NUL that ends the list
            result = VNErrorToResult(ExtAlloc_Add(collected.FileData, collected.LenFileData, mszReaders, pcchReaders));
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, "TVarnoPCSC::SCardListReaders", (int)result);
    return result;
}

uint32_t TVarnoPCSC::RenewContext(TVarnoPCSCBase *b)
{
    b->WithdrawCancelContext();
    uint32_t rr = b->SCardReleaseContext(b->ContextBase);
    // the context of a stopped daemon cannot be released cleanly: renew it anyway
    if (rr == 0 || rr == VNSC_E_NO_SERVICE || rr == VNSC_E_SERVICE_STOPPED || rr == VNSC_E_INVALID_HANDLE) {
        uint32_t ctx = 0;
        rr = b->SCardEstablishContext(b->dwScope, nullptr, nullptr, &ctx);
        if (rr == 0) {
            b->ContextBase = ctx;
            b->PublishCancelContext(ctx);
        }
    }
    return rr;
}

uint32_t TVarnoPCSC::SCardFreeMemory(uint32_t hContext, const void *pvMem)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    return TVarnoPCSCBase::SCardFreeMemory(hContext, pvMem);
}

uint32_t TVarnoPCSC::SCardListReaderGroups(uint32_t hContext, char *, uint32_t *)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    return NotImplemented("TVarnoPCSC::SCardListReaderGroups");
}

uint32_t TVarnoPCSC::SCardCancel(uint32_t hContext)
{
    // Not under the mutex: a cancel must reach a wait that holds it.
    uint32_t result = VNErrorToResult(VerifyContext(hContext));
    if (result != 0)
        return result;
    CancelCount.fetch_add(1);   // a wait about to begin sees it
    if (CancelWaitRun())
        return result;          // a wait that sleeps as a listener: woken, nothing else to end
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (b)
            (void)b->CancelOpenContext();  // the session's thread may change its context meanwhile
    }
    return result;
}

bool TVarnoPCSC::CancelWaitRun()
{
    std::lock_guard<std::mutex> l(WaitRunLock);
    if (WaitRun == nullptr)
        return false;
    WaitRun->Cancel();
    return true;
}

uint32_t TVarnoPCSC::CancelWaits()
{
    // Not under the mutex: the wait to end holds it. The list itself changes only under
    // ClosePCSC, which the session's own thread runs after its last call. A wait that
    // sleeps as a listener is only woken: its back-ends are not waiting for it.
    CancelCount.fetch_add(1);   // a wait about to begin sees it
    if (CancelWaitRun())
        return 0;
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (b)
            (void)b->CancelWaits();  // each back-end ends its own wait; nothing to report
    }
    return 0;
}

void TVarnoPCSC::DropLinkAtStop()
{
    for (uint32_t i = 0; i < PCSCList.Count; i++) {
        TVarnoPCSCBase *b = GetBackend(i);
        if (b)
            b->DropLinkAtStop();
    }
}

const char *TVarnoPCSC::ReaderNameOfReference(uint32_t Reference)
{
    TVarnoMutexLocker g(mutex);
    const char *found = nullptr;
    for (uint32_t b = 0; b < PCSCList.Count; b++) {
        TVarnoPCSCBase *backend = GetBackend(b);
        if (backend == nullptr || backend->OpenCount == 0)
            continue;
        for (uint32_t k = 0; k < backend->ReaderNames.Count(); k++) {
            const char *name = backend->ReaderNames.GetName(k);
            if (name != nullptr && FPCSC_ReaderReference(name) == Reference) {
                found = name;
                break;
            }
        }
    }
    return found;
}

uint32_t TVarnoPCSC::SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr, uint32_t *pcbAttrLen)
{
    if (!pcbAttrLen) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::SCardGetAttrib", "Parametro invalido, pcbAttrLen=[%p]\n", (void *)pcbAttrLen);
        return VNSC_E_INVALID_PARAMETER;
    }
    TVarnoMutexLocker g(mutex);
    uint32_t result;
    TVarnoPCSCCard *card = CardOf(this, hCard, &result);
    if (!card)
        return result;
    TVarnoPCSCBase *b = card->PCSCContext;
    if (dwAttrId == VNSC_ATTR_BACKEND_TYPE) {
        b->AttribTypeInfo[0] = b->TypePCSC;
        b->AttribTypeInfo[1] = b->TypePCSC == PCSC_BT_VarnoComunica ? b->GetTypeConexao() : 0;
        uint8_t le[8];
        for (int k = 0; k < 2; k++)
            for (int j = 0; j < 4; j++)
                le[k * 4 + j] = (uint8_t)(b->AttribTypeInfo[k] >> (8 * j));
        return VNErrorToResult(ExtAlloc_Add(le, sizeof le, pbAttr, pcbAttrLen));
    }
    uint8_t *attr = nullptr;
    uint32_t len = VNSC_AUTOALLOCATE;
    result = b->SCardGetAttrib(card->hCard, dwAttrId, reinterpret_cast<uint8_t *>(&attr), &len);
    if (result == 0) {
        if (attr && len)
            result = VNErrorToResult(ExtAlloc_Add(attr, len, pbAttr, pcbAttrLen));
        else
            *pcbAttrLen = 0;
        if (attr)
            b->SCardFreeMemory(b->ContextBase, attr);
    }
    return result;
}
