// The USB token back-end: PC/SC operations served by the CCID tokens of the USB-list server.
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"
#include "TVarnoRotPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "TVarnoByteOrder.h"
#include "TVarnoCCIDServer_VarnoUSBList.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoTLV.h"
#include "TVarnoUSBDeviceHostICCD.h"

namespace {

const char *Safe(const char *s) { return s ? s : ""; }

// The token host behind a device of the list, or null for a plain USB device.
TVarnoUSBDeviceHostICCD *AsTokenHost(TVarnoUSBDeviceBase *Device)
{
    return Device != nullptr ? Device->GetHostICCD() : nullptr;
}

// Card flags and ATR of a token host, read under its state lock.
struct CardSnapshot {
    uint32_t IsPresent = 0;
    uint32_t IsActive = 0;
    uint32_t HasError = 0;
    uint32_t bProtocolNum = 0;
    std::vector<uint8_t> Atr;
};

CardSnapshot ReadCard(TVarnoUSBDeviceHostICCD *Device)
{
    CardSnapshot s;
    TVarnoMutexLocker g(Device->StateLock);
    s.IsPresent = Device->Card.IsPresent ? 1 : 0;
    s.IsActive = Device->Card.IsActive ? 1 : 0;
    s.HasError = Device->Card.HasError ? 1 : 0;
    s.bProtocolNum = Device->Card.bProtocolNum;
    const TVarnoMemory &atr = Device->Card.ATR;
    if (atr.FileData != nullptr && atr.LenFileData > 0)
        s.Atr.assign(atr.FileData, atr.FileData + atr.LenFileData);
    return s;
}

void PutU32(std::vector<uint8_t> &Out, uint32_t v) { VNAppendLE32(Out, v); }

}  // namespace

TVarnoPCSC_VarnoUSBDeviceHost::TVarnoPCSC_VarnoUSBDeviceHost() : CancelCount(0)
{
    TypePCSC = PCSC_BT_VarnoUSBDeviceHost;
}

TVarnoPCSC_VarnoUSBDeviceHost::~TVarnoPCSC_VarnoUSBDeviceHost()
{
    std::lock_guard<std::mutex> r(RegisterMu);
    if (ListeningTo != nullptr)
        ListeningTo->RemoveChangeListener(this);
}

int TVarnoPCSC_VarnoUSBDeviceHost::IsHeld(uint32_t hCard) const
{
    for (uint32_t h : HeldCards)
        if (h == hCard)
            return 1;
    return 0;
}

int TVarnoPCSC_VarnoUSBDeviceHost::ReleaseHeld(uint32_t hCard)
{
    for (size_t i = 0; i < HeldCards.size(); i++) {
        if (HeldCards[i] == hCard) {
            HeldCards.erase(HeldCards.begin() + (long)i);
            return 1;
        }
    }
    return 0;
}

TVarnoCCIDServer_VarnoUSBList *TVarnoPCSC_VarnoUSBDeviceHost::USBList() const
{
    return static_cast<TVarnoCCIDServer_VarnoUSBList *>(CCID_USBList);
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::PCSCProtocolToICCD(uint32_t Protocol)
{
    switch (Protocol) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 4;
    default: return 255;
    }
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::ICCDProtocolToPCSC(uint32_t Protocol)
{
    switch (Protocol) {
    case 0: return 1;
    case 1: return 2;
    case 4: return 4;
    default: return 0;
    }
}

VNError TVarnoPCSC_VarnoUSBDeviceHost::VerifyContextUSB(uint32_t hContext)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::VerifyContext";
    if (hContext == 0 || CCID_USBList == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hContext=[0x%04X] CCID_USBList=[%p]\n", hContext, CCID_USBList);
        return VNE_INVALID_PARAM;
    }
    if (hContext != ContextBase) {
        VNLOG(VNLVL_ERROR, fn, "Contexto invalido, hContext=[0x%04X] ContextBase=[0x%04X]\n", hContext, ContextBase);
        return VNE_INVALID_PARAM;
    }
    return VNE_OK;
}

VNError TVarnoPCSC_VarnoUSBDeviceHost::VerifyCardUSB(uint32_t hCard, TVarnoUSBDeviceHostICCD **RetDevice,
                                                     TVarnoUSBDeviceUse *Use)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::VerifyCard";
    if (hCard == 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hCard=[0x%04X]\n", hCard);
        return VNE_INVALID_PARAM;
    }
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    if (list == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Serviço nao habilitado, CCID_USBList=[%p]\n", CCID_USBList);
        return VNE_PCSC_USB_NOT_ENABLED;
    }
    TVarnoMutexLocker g(list->ListLock);
    for (uint32_t i = 0; i < list->DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *device = static_cast<TVarnoUSBDeviceBase *>(list->DeviceList.GetItem(i));
        if (device == nullptr || !device->IsPublished || device->HandleCRC != hCard)
            continue;
        TVarnoUSBDeviceHostICCD *host = AsTokenHost(device);
        if (host == nullptr)
            break;  // a plain USB device is no card
        if (host->USBList == nullptr) {
            VNLOG(VNLVL_ERROR, fn, "Não foi definido USBDeviceHostICCD->USBList, hCard=[0x%04X]\n", hCard);
            return VNE_SYSTEM_FAIL;
        }
        if (RetDevice)
            *RetDevice = host;
        if (Use)
            Use->Take(host);   // under the list lock: the device cannot be freed meanwhile
        return VNE_OK;
    }
    if (list->WasHandleIssued(hCard)) {
        // The handle of a token that has gone: handles are not given again, so it never
        // reaches another token.
        VNLOG(VNLVL_ERROR, fn, "Token removido, hCard=[0x%04X]\n", hCard);
        return VNE_PCSC_READER_UNAVAILABLE;
    }
    VNLOG(VNLVL_ERROR, fn, "Nenhum token com hCard=[0x%04X]\n", hCard);
    return VNE_PCSC_USB_NO_CARD;
}

// ---------------------------------------------------------------------------------------
// Context operations

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardEstablishContext(uint32_t, const void *, const void *,
                                                              uint32_t *phContext)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardEstablishContext";
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    VNError result = VNE_OK;
    if (phContext == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, phContext=[%p]\n", (void *)phContext);
        result = VNE_INVALID_PARAM;
    } else {
        TVarnoCCIDServer_VarnoUSBList *list = USBList();
        if (list == nullptr) {
            VNLOG(VNLVL_ERROR, fn, "Nao foi definido VarnoCCIDServer=[%p]\n", VarnoCCIDServer);
            result = VNE_PCSC_NO_CONTEXT;
        } else {
            // The first refresh of the device list may still be running: it is waited for
            // with no lock held, and answered as soon as it ends. A refresh waits on no
            // token, so a token that is slow to answer does not delay it; one that is still
            // under way after the wait gives the context too, and its devices are listed
            // once it ends.
            if (!list->WaitFirstUpdate(2000)) {
                VNLOG(VNLVL_ERROR, fn, "Não encontrado HasUpdateDeviceList\n");
                result = VNE_NOT_READY;
            } else {
                TVarnoMutexLocker g(mutex);
                *phContext = ContextBase;
                VNLOG(VNLVL_INFO, fn, "Returning *phContext=[0x%04X]\n", *phContext);
            }
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, result);
    return VNErrorToResult(result);
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardReleaseContext(uint32_t hContext)
{
    TVarnoMutexLocker g(mutex);
    return VNErrorToResult(VerifyContextUSB(hContext));
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardIsValidContext(uint32_t hContext)
{
    TVarnoMutexLocker g(mutex);
    return VNErrorToResult(VerifyContextUSB(hContext));
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardFreeMemory(uint32_t hContext, const void *pvMem)
{
    TVarnoMutexLocker g(mutex);
    uint32_t result = VNErrorToResult(VerifyContextUSB(hContext));
    if (result == 0)
        result = TVarnoPCSCBase::SCardFreeMemory(hContext, pvMem);
    return result;
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardListReaders(uint32_t hContext, const char *, char *mszReaders,
                                                         uint32_t *pcchReaders)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardListReaders";
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    VNError result = VNE_OK;
    if (pcchReaders == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, pcchReaders=[%p]\n", (void *)pcchReaders);
        result = VNE_INVALID_PARAM;
    } else {
        TVarnoMutexLocker g(mutex);
        result = VerifyContextUSB(hContext);
        if (result == VNE_OK) {
            TVarnoCCIDServer_VarnoUSBList *list = USBList();
            TVarnoMemory names;
            uint32_t count = 0;
            {
                TVarnoMutexLocker l(list->ListLock);
                count = list->DeviceList.Count;
                for (uint32_t i = 0; i < list->DeviceList.Count; i++) {
                    TVarnoUSBDeviceBase *device = static_cast<TVarnoUSBDeviceBase *>(list->DeviceList.GetItem(i));
                    // Only token hosts are readers; a device still without a name is not
                    // listed (it could not be found by it).
                    if (AsTokenHost(device) == nullptr || !device->IsPublished ||
                        device->USBNameExport.LenFileData == 0)
                        continue;
                    names.Add(device->USBNameExport.FileData, device->USBNameExport.LenFileData);
                    names.AddByte(0);
                }
            }
            if (names.LenFileData == 0 || count == 0) {
                VNLOG(VNLVL_WARN, fn, "Nenhuma leitora disponivel, LenFileData=[%llu] VarnoUSBList->Count=[%llu]\n",
                      (unsigned long long)names.LenFileData, (unsigned long long)count);
                result = VNE_PCSC_NO_READERS;
            } else {
                names.AddByte(0);  // the NUL that ends the list
                result = ExtAlloc_Add(names.FileData, names.LenFileData, mszReaders, pcchReaders);
            }
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, result);
    return VNErrorToResult(result);
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::ReadReaderStates(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders,
                                                         bool *CanChange)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardGetStatusChange";
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    uint32_t changed = 0;
    // Read under the list lock: a device found in the list is not freed while it is held.
    TVarnoMutexLocker l(list->ListLock);
    for (uint32_t i = 0; i < cReaders; i++) {
        SCARD_READERSTATE_32BITS &rs = rgReaderStates[i];
        if (rs.dwCurrentState & VNSC_STATE_IGNORE)
            continue;
        rs.dwEventState = 0;
        rs.cbAtr = 0;
        std::memset(rs.rgbAtr, 0, sizeof rs.rgbAtr);
        TVarnoUSBDeviceBase *device = nullptr;
        TVarnoUSBDeviceHostICCD *host = nullptr;
        if (rs.szReader != nullptr && list->GetDeviceFromName(rs.szReader, &device) == VNE_OK)
            host = AsTokenHost(device);
        if (host == nullptr) {
            rs.dwEventState |= VNSC_STATE_UNKNOWN;   // a reader that is gone, for good
        } else {
            if (CanChange)
                *CanChange = true;
            CardSnapshot card = ReadCard(host);
            rs.dwEventState |= card.IsPresent ? VNSC_STATE_PRESENT : VNSC_STATE_EMPTY;
            if (!card.IsActive)
                rs.dwEventState |= VNSC_STATE_UNPOWERED;
            rs.cbAtr = (uint32_t)(card.Atr.size() < VNSC_MAX_ATR_SIZE ? card.Atr.size() : VNSC_MAX_ATR_SIZE);
            if (rs.cbAtr)
                std::memcpy(rs.rgbAtr, card.Atr.data(), rs.cbAtr);
        }
        if (StateChanged(rs.dwCurrentState, rs.dwEventState)) {
            rs.dwEventState |= VNSC_STATE_CHANGED;
            changed++;
        }
        VNDUMP(VNLVL_INFO_DETAIL, fn, "rgbAtr", rs.rgbAtr, (int)rs.cbAtr);
        VNLOG(VNLVL_INFO_DETAIL, fn, "dwEventState=[0x%04X] dwCurrentState=[0x%04X] cbAtr=[%d]\n", rs.dwEventState,
              rs.dwCurrentState, (int)rs.cbAtr);
    }
    return changed;
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                                             SCARD_READERSTATE_32BITS *rgReaderStates,
                                                             uint32_t cReaders)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardGetStatusChange";
    if (hContext == 0 || rgReaderStates == nullptr || cReaders == 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hContext=[0x%04X] ReaderName=[%p] hCard=[0x%04X]\n", hContext,
              (void *)rgReaderStates, cReaders);
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    // Cancels that come once the wait has begun end it (those before do not, as with
    // pcsc-lite); read before the mutex, which a cancel does not take.
    const uint32_t cancelsBefore = CancelCount.load();
    TVarnoMutexLocker g(mutex);
    VNError result = VerifyContextUSB(hContext);
    if (result != VNE_OK)
        return VNErrorToResult(result);
    TVarnoPCSCWaitRun run;
    {
        std::lock_guard<std::mutex> l(ListenerMu);
        OwnWaits.push_back(&run);
    }
    if (CancelCount.load() != cancelsBefore)
        run.Cancel();
    TVarnoPCSCWaitRun::Group grp{this, rgReaderStates, cReaders, 0};
    uint32_t answer = run.Run(&grp, 1, dwTimeout);
    {
        std::lock_guard<std::mutex> l(ListenerMu);
        OwnWaits.erase(std::find(OwnWaits.begin(), OwnWaits.end(), &run));
    }
    if (answer == VNSC_E_CANCELLED)
        VNLOG(VNLVL_INFO, fn, "Espera cancelada, hContext=[0x%04X]\n", hContext);
    return answer;
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders,
                                                   bool *Changed, bool *CanChange)
{
    bool can = false;
    uint32_t changed = 0;
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    uint32_t result = 0;
    if (list == nullptr)
        result = VNErrorToResult(VNE_INVALID_PARAM);
    else if (list->IsStopping.load())
        result = VNSC_E_CANCELLED;
    else
        changed = ReadReaderStates(rgReaderStates, cReaders, &can);
    if (Changed)
        *Changed = changed > 0;
    if (CanChange)
        *CanChange = can;
    return result;
}

bool TVarnoPCSC_VarnoUSBDeviceHost::CountReaders(uint32_t *Count)
{
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    if (list == nullptr || Count == nullptr)
        return false;
    uint32_t n = 0;
    {
        // the readers SCardListReaders lists
        TVarnoMutexLocker l(list->ListLock);
        for (uint32_t i = 0; i < list->DeviceList.Count; i++) {
            TVarnoUSBDeviceBase *device = static_cast<TVarnoUSBDeviceBase *>(list->DeviceList.GetItem(i));
            if (AsTokenHost(device) != nullptr && device->IsPublished && device->USBNameExport.LenFileData != 0)
                n++;
        }
    }
    *Count = n;
    return true;
}

void TVarnoPCSC_VarnoUSBDeviceHost::AddWaitListener(TVarnoPCSCWaitListener *Listener)
{
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    if (list == nullptr || Listener == nullptr)
        return;
    list->DeviceUseLock.lock_shared();   // released by RemoveWaitListener
    {
        std::lock_guard<std::mutex> l(ListenerMu);
        Listeners.push_back(Listener);
    }
    // Listening to the list from the first wait on: a change before this is seen by the
    // wait's first look, which comes after.
    std::lock_guard<std::mutex> r(RegisterMu);
    if (ListeningTo == nullptr) {
        list->AddChangeListener(this);
        ListeningTo = list;
    }
}

void TVarnoPCSC_VarnoUSBDeviceHost::RemoveWaitListener(TVarnoPCSCWaitListener *Listener)
{
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    if (list == nullptr || Listener == nullptr)
        return;
    bool found = false;
    {
        std::lock_guard<std::mutex> l(ListenerMu);
        auto it = std::find(Listeners.begin(), Listeners.end(), Listener);
        if (it != Listeners.end()) {
            Listeners.erase(it);
            found = true;
        }
    }
    if (found)
        list->DeviceUseLock.unlock_shared();
}

void TVarnoPCSC_VarnoUSBDeviceHost::OnReaderChange()
{
    std::lock_guard<std::mutex> l(ListenerMu);
    for (TVarnoPCSCWaitListener *listener : Listeners)
        listener->OnReaderStatesChanged();
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardCancel(uint32_t hContext)
{
    // Not under the mutex, which the wait holds.
    VNError result = VerifyContextUSB(hContext);
    if (result != VNE_OK)
        return VNErrorToResult(result);
    CancelCount.fetch_add(1);
    std::lock_guard<std::mutex> l(ListenerMu);
    for (TVarnoPCSCWaitRun *run : OwnWaits)
        run->Cancel();
    return VNErrorToResult(VNE_OK);
}

VNError TVarnoPCSC_VarnoUSBDeviceHost::GoneTokenResult(TVarnoUSBDeviceHostICCD *Host, VNError Result)
{
    if (Result == VNE_OK || Host == nullptr)
        return Result;
    if (Result == VNE_DISCONNECTED || Result == VNE_NO_CONNECTION || !Host->IsProcessing.load() ||
        !Host->IsPublished.load()) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoUSBDeviceHost::GoneTokenResult",
              "Token indisponivel, HandleCRC=[0x%04X] result=[%d]\n", Host->HandleCRC, Result);
        return VNE_PCSC_READER_UNAVAILABLE;
    }
    return Result;
}

// ---------------------------------------------------------------------------------------
// Card operations

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardConnect(uint32_t hContext, const char *szReader, uint32_t,
                                                     uint32_t dwPreferredProtocols, uint32_t *phCard,
                                                     uint32_t *pdwActiveProtocol)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardConnect";
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    if (szReader == nullptr || phCard == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, szReader=[%p] phCard=[%p]\n", (const void *)szReader,
              (void *)phCard);
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    TVarnoMutexLocker g(mutex);
    VNError result = VerifyContextUSB(hContext);
    if (result != VNE_OK)
        return VNErrorToResult(result);
    TVarnoCCIDServer_VarnoUSBList *list = USBList();
    TVarnoUSBDeviceUseLocker use(list);
    TVarnoUSBDeviceBase *device = nullptr;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    TVarnoUSBDeviceUse inside;
    {
        TVarnoMutexLocker l(list->ListLock);   // the lookup and the use are one step
        result = list->GetDeviceFromName(szReader, &device);
        host = result == VNE_OK ? AsTokenHost(device) : nullptr;
        if (host != nullptr)
            inside.Take(host);
    }
    if (result == VNE_OK && host == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Dispositivo nao e um token, szReader=[%s]\n", szReader);
        result = VNE_USB_NOT_FOUND;
    }
    if (result == VNE_USB_NOT_FOUND) {
        // The multiplexer routes here only names this back-end listed: the token has gone
        // since (or the name is of a device that is no token).
        VNLOG(VNLVL_ERROR, fn, "Leitora indisponivel, szReader=[%s]\n", szReader);
        result = VNE_PCSC_READER_UNAVAILABLE;
    }
    int held = 0;
    if (result == VNE_OK) {
        held = IsHeld(host->HandleCRC);
        // The first connection brings the card up; one made while other sessions hold the
        // card shares it as it is (no power cycle under them).
        result = GoneTokenResult(host, host->ICCD_ConnectCard((int)PCSCProtocolToICCD(dwPreferredProtocols), held));
    }
    if (result == VNE_OK) {
        CardSnapshot card = ReadCard(host);
        if (!card.IsActive) {
            // No card in the slot (or it did not power up): there is nothing to connect to.
            VNLOG(VNLVL_ERROR, fn, "Sem cartao ativo, szReader=[%s] Card.IsPresent=[%d]\n", szReader,
                  (int)card.IsPresent);
            result = VNE_PCSC_NO_SMARTCARD;
        } else {
            *phCard = host->HandleCRC;
            if (!held)
                HeldCards.push_back(host->HandleCRC);
            if (pdwActiveProtocol != nullptr)
                *pdwActiveProtocol = ICCDProtocolToPCSC(card.bProtocolNum);
        }
    }
    uint32_t resultSC = VNErrorToResult(result);
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, (int)resultSC);
    return resultSC;
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardReconnect(uint32_t hCard, uint32_t, uint32_t, uint32_t,
                                                       uint32_t *pdwActiveProtocol)
{
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    TVarnoUSBDeviceUse inside;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    VNError result = VerifyCardUSB(hCard, &host, &inside);
    if (result == VNE_OK)
        result = GoneTokenResult(host, host->ICCD_PowerOn());
    if (result == VNE_OK && pdwActiveProtocol != nullptr)
        *pdwActiveProtocol = ICCDProtocolToPCSC(ReadCard(host).bProtocolNum);
    return VNErrorToResult(result);
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardDisconnect(uint32_t hCard, uint32_t)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardDisconnect";
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    TVarnoUSBDeviceUse inside;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    VNError result = VerifyCardUSB(hCard, &host, &inside);
    int held = ReleaseHeld(hCard);
    if (result == VNE_OK) {
        // The card is powered off when the last session that holds it lets it go; a handle
        // this session does not hold leaves the card to those that do.
        if (held)
            result = GoneTokenResult(host, host->ICCD_DisconnectCard());
        else
            VNLOG(VNLVL_WARN, fn, "hCard=[0x%04X] nao conectado nesta sessao, cartao mantido\n", hCard);
    }
    if (result == VNE_PCSC_USB_NO_CARD || result == VNE_PCSC_READER_UNAVAILABLE) {
        // The token was unplugged: its card is no longer connected anywhere, so the handle
        // is released (else the caller could never drop it).
        VNLOG(VNLVL_WARN, fn, "Token removido, hCard=[0x%04X] liberado\n", hCard);
        result = VNE_OK;
    }
    return VNErrorToResult(result);
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardBeginTransaction(uint32_t hCard)
{
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    return VNErrorToResult(VerifyCardUSB(hCard, nullptr));
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardEndTransaction(uint32_t hCard, uint32_t)
{
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    return VNErrorToResult(VerifyCardUSB(hCard, nullptr));
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                                                      const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                                                      SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                                                      uint32_t *pcbRecvLength)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardTransmit";
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || pioRecvPci == nullptr || pbRecvBuffer == nullptr ||
        pcbRecvLength == nullptr) {
        VNLOG(VNLVL_ERROR, fn,
              "Parametro invalido, pioSendPci=[%p] pbSendBuffer=[%p] pioRecvPci=[%p] pbRecvBuffer=[%p] "
              "pcbRecvLength=[%p]\n",
              (const void *)pioSendPci, (const void *)pbSendBuffer, (void *)pioRecvPci, (void *)pbRecvBuffer,
              (void *)pcbRecvLength);
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    TVarnoUSBDeviceUse inside;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    VNError result = VerifyCardUSB(hCard, &host, &inside);
    if (result != VNE_OK)
        return VNErrorToResult(result);
    TVarnoMemory send, recv;
    if (cbSendLength > 0 && !send.LoadFromMemory(pbSendBuffer, cbSendLength))
        return VNErrorToResult(VNE_ALLOC_FAIL);
    result = host->ICCD_XfrBlock(&send, &recv);
    if (result != VNE_OK) {
        // a token pulled during the exchange: the reader is unavailable
        result = GoneTokenResult(host, result);
        VNLOG(VNLVL_ERROR, fn, "Falha na ICCD_XfrBlock, hCard=[0x%04X] result=[%d]\n", hCard, result);
        return VNErrorToResult(result);
    }
    CardSnapshot card = ReadCard(host);
    if (!card.IsActive) {
        // The answer says the card left the slot or lost its power during the exchange.
        VNLOG(VNLVL_ERROR, fn, "Cartao nao ativo, hCard=[0x%04X] Card.IsPresent=[%d]\n", hCard, (int)card.IsPresent);
        return VNErrorToResult(card.IsPresent ? VNE_PCSC_UNPOWERED_CARD : VNE_PCSC_REMOVED_CARD);
    }
    if (card.HasError) {
        // The reader reports the exchange with the card failed (a mute card, a parity
        // error): no response APDU came.
        VNLOG(VNLVL_ERROR, fn, "Falha na troca com o cartao, hCard=[0x%04X] Card.HasError=[%d]\n", hCard,
              (int)card.HasError);
        return VNErrorToResult(VNE_PCSC_NOT_TRANSACTED);
    }
    return VNErrorToResult(ExtAlloc_Add(recv.FileData, recv.LenFileData, pbRecvBuffer, pcbRecvLength));
}

VNError TVarnoPCSC_VarnoUSBDeviceHost::BuildFeatureList(uint8_t bPINSupport, TVarnoMemory *RetList)
{
    // Each element: the feature's tag, 4, its control code most significant byte first.
    struct Feature {
        uint32_t Tag, Code;
        int Present;
    } table[] = {
        {VNSC_FEATURE_VERIFY_PIN_DIRECT, VNSC_IOCTL_FEATURE_VERIFY_PIN_DIRECT, (bPINSupport & 0x01) != 0},
        {VNSC_FEATURE_MODIFY_PIN_DIRECT, VNSC_IOCTL_FEATURE_MODIFY_PIN_DIRECT, (bPINSupport & 0x02) != 0},
        {VNSC_FEATURE_GET_TLV_PROPERTIES, VNSC_IOCTL_FEATURE_GET_TLV_PROPERTIES, 1},
    };
    TVarnoTLV features;
    for (const Feature &f : table) {
        if (!f.Present)
            continue;
        uint8_t code[4];
        VNPutBE32(code, f.Code);
        if (!features.AddTag(f.Tag, code, sizeof code, 0, 1))
            return VNE_INVALID_PARAM;
    }
    RetList->Clear();
    if (!features.Encode() || features.TagValue.LenFileData == 0)
        return VNE_INVALID_PARAM;
    if (!RetList->Add(features.TagValue.FileData, features.TagValue.LenFileData))
        return VNE_ALLOC_FAIL;
    return VNE_OK;
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *, uint32_t,
                                                     void *lpOutBuffer, uint32_t cbOutBufferSize,
                                                     uint32_t *lpBytesReturned)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardControl";
    if (hCard == 0 || lpBytesReturned == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, hCard=[0x%04X] lpBytesReturned=[%p]\n", hCard,
              (void *)lpBytesReturned);
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    TVarnoUSBDeviceUse inside;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    VNError result = VerifyCardUSB(hCard, &host, &inside);
    if (result != VNE_OK)
        return VNErrorToResult(result);
    // Control codes a token knows but does not serve: each is named in the log and refused.
    static const struct {
        uint32_t Code;
        const char *Name;
    } kRefused[] = {
        {VNSC_IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE, "IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE"},
        {VNSC_IOCTL_FEATURE_VERIFY_PIN_DIRECT, "IOCTL_FEATURE_VERIFY_PIN_DIRECT"},
        {VNSC_IOCTL_FEATURE_MODIFY_PIN_DIRECT, "IOCTL_FEATURE_MODIFY_PIN_DIRECT"},
        {VNSC_IOCTL_FEATURE_MCT_READER_DIRECT, "IOCTL_FEATURE_MCT_READER_DIRECT"},
        {VNSC_IOCTL_FEATURE_IFD_PIN_PROPERTIES, "IOCTL_FEATURE_IFD_PIN_PROPERTIES"},
        {VNSC_IOCTL_FEATURE_GET_TLV_PROPERTIES, "IOCTL_FEATURE_GET_TLV_PROPERTIES"},
    };
    TVarnoMemory answer;
    if (dwControlCode == VNSC_CM_IOCTL_GET_FEATURE_REQUEST ||
        dwControlCode == VNSC_CM_IOCTL_GET_FEATURE_REQUEST_LITE) {
        VNLOG(VNLVL_INFO, fn, "CM_IOCTL_GET_FEATURE_REQUEST\n");
        result = BuildFeatureList((uint8_t)host->InfoICCD.bPINSupport, &answer);
    } else {
        const char *known = nullptr;
        for (const auto &r : kRefused)
            if (r.Code == dwControlCode)
                known = r.Name;
        if (known)
            VNLOG(VNLVL_INFO, fn, "%s\n", known);
        else
            VNLOG(VNLVL_ERROR, fn, "dwControlCode=[0x%04x] não suportado\n", dwControlCode);
        result = VNE_INVALID_PARAM;
    }
    if (result != VNE_OK) {
        VNLOG(VNLVL_ERROR, fn, "Falha na dwControlCode=[0x%04X] result=[%d]\n", dwControlCode, result);
        return VNErrorToResult(result);
    }
    if (answer.LenFileData > cbOutBufferSize) {
        VNLOG(VNLVL_ERROR, fn,
              "Memoria alocada é menor que solicitada, cbRecvLength=[%d] DataResp.LenFileData=[%llu]\n",
              (int)cbOutBufferSize, (unsigned long long)answer.LenFileData);
        return VNErrorToResult(VNE_PCSC_BUFFER_TOO_SMALL);
    }
    *lpBytesReturned = cbOutBufferSize;
    result = ExtAlloc_Add(answer.FileData, answer.LenFileData, lpOutBuffer, lpBytesReturned);
    if (result == VNE_OK)
        VNDUMP(VNLVL_INFO, fn, "PARAM VALUE", answer.FileData, (int)answer.LenFileData);
    return VNErrorToResult(result);
}

VNError TVarnoPCSC_VarnoUSBDeviceHost::BuildAttrib(TVarnoUSBDeviceHostICCD *Device, uint32_t dwAttrId,
                                                   TVarnoMemory *RetValue)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardGetAttrib";
    std::vector<uint8_t> v;
    const TVarnoMemory *text = nullptr;
    switch (dwAttrId) {
    case VNSC_TAG_IFD_ATR:
    case VNSC_ATTR_ATR_STRING: {
        CardSnapshot card = ReadCard(Device);
        v = card.Atr;
        break;
    }
    case VNSC_TAG_IFD_SLOT_THREAD_SAFE:
        VNLOG(VNLVL_INFO, fn, "TAG_IFD_SLOT_THREAD_SAFE\n");
        v.push_back(1);
        break;
    case VNSC_TAG_IFD_THREAD_SAFE:
        VNLOG(VNLVL_INFO, fn, "TAG_IFD_THREAD_SAFE\n");
        v.push_back(1);
        break;
    case VNSC_TAG_IFD_SLOTS_NUMBER:
        VNLOG(VNLVL_INFO, fn, "TAG_IFD_SLOTS_NUMBER: bMaxSlotIndex=[%d]\n", (int)Device->InfoICCD.bMaxSlotIndex);
        PutU32(v, (uint32_t)Device->InfoICCD.bMaxSlotIndex);
        break;
    case VNSC_TAG_IFD_SIMULTANEOUS_ACCESS:
        VNLOG(VNLVL_INFO, fn, "TAG_IFD_SIMULTANEOUS_ACCESS: IFD_MULTIPLE_ACCESS=[%d]\n", 16);
        v.push_back(16);
        break;
    case VNSC_TAG_IFD_POLLING_THREAD_KILLABLE:
        VNLOG(VNLVL_INFO, fn, "TAG_IFD_POLLING_THREAD_KILLABLE: bInterfaceProtocol=[%d]\n",
              (int)Device->bInterfaceProtocol);
        v.push_back(Device->bInterfaceProtocol == 1 || Device->bInterfaceProtocol == 2 ? 1 : 0);
        break;
    case VNSC_ATTR_VENDOR_NAME:
    case VNSC_ATTR_DEVICE_FRIENDLY_NAME_A:
        text = &Device->USBName;
        break;
    case VNSC_ATTR_VENDOR_IFD_VERSION:
        VNLOG(VNLVL_INFO, fn, "SCARD_ATTR_VENDOR_IFD_VERSION: IFD_bcdDevice=[%d]\n", (int)Device->InfoICCD.IFD_bcdDevice);
        PutU32(v, (uint32_t)Device->InfoICCD.IFD_bcdDevice << 16);
        break;
    case VNSC_ATTR_VENDOR_IFD_SERIAL_NO:
        text = &Device->USBSerialNumber;
        break;
    case VNSC_ATTR_MAXINPUT: {
        uint32_t max = Device->InfoICCD.dwMaxCCIDMessageLength;
        VNLOG(VNLVL_INFO, fn, "SCARD_ATTR_MAXINPUT: dwMaxCCIDMessageLength=[%d]\n", (int)max);
        // a descriptor that announces less than a message header leaves no room for data
        PutU32(v, max > 10 ? max - 10 : 0);
        break;
    }
    case VNSC_ATTR_DEVICE_SYSTEM_NAME_A: {
        const char *name = Safe(VNRP.myAPP_ModuleName);
        v.assign(name, name + std::strlen(name));
        break;
    }
    default:
        VNLOG(VNLVL_ERROR, fn, "Atributo nao implementado na SCardGetAttrib, dwAttrId=[%d]\n", (int)dwAttrId);
        return VNE_PCSC_USB_ATTRIB;
    }
    RetValue->Clear();
    if (text != nullptr) {
        if (text->LenFileData > 0 && !RetValue->Add(text->FileData, text->LenFileData))
            return VNE_ALLOC_FAIL;
    } else if (!v.empty() && !RetValue->Add(v.data(), (uint32_t)v.size())) {
        return VNE_ALLOC_FAIL;
    }
    return VNE_OK;
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                                                       uint32_t *pcbAttrLen)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardGetAttrib";
    if (pcbAttrLen == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, pcbAttrLen=[%p]\n", (void *)pcbAttrLen);
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    TVarnoUSBDeviceUse inside;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    VNError result = VerifyCardUSB(hCard, &host, &inside);
    TVarnoMemory value;
    if (result == VNE_OK)
        result = BuildAttrib(host, dwAttrId, &value);
    if (result == VNE_OK)
        result = ExtAlloc_Add(value.FileData, value.LenFileData, pbAttr, pcbAttrLen);
    return VNErrorToResult(result);
}

uint32_t TVarnoPCSC_VarnoUSBDeviceHost::SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                                                       uint32_t cbAttrLen)
{
    const char *fn = "TVarnoPCSC_VarnoUSBDeviceHost::SCardSetAttrib";
    TVarnoMutexLocker g(mutex);
    TVarnoUSBDeviceUseLocker use(USBList());
    TVarnoUSBDeviceUse inside;
    TVarnoUSBDeviceHostICCD *host = nullptr;
    VNError result = VerifyCardUSB(hCard, &host, &inside);
    if (result != VNE_OK)
        return VNErrorToResult(result);
    if (dwAttrId != VNSC_ATTR_SET_PROTOCOL) {
        VNLOG(VNLVL_ERROR, fn, "Atributo nao implementado na SCardSetAttrib, dwAttrId=[%d]\n", (int)dwAttrId);
        return VNErrorToResult(VNE_PCSC_USB_ATTRIB);
    }
    if (cbAttrLen != sizeof(TVarnoUSBSetProtocolInfo) || pbAttr == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, cbAttrLen=[%d] !=  sizeof( TVarnoUSBSetProtocolInfo )=[%llu]\n",
              (int)cbAttrLen, (unsigned long long)sizeof(TVarnoUSBSetProtocolInfo));
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    TVarnoUSBSetProtocolInfo info;
    std::memcpy(&info, pbAttr, sizeof info);
    return VNErrorToResult(host->ICCD_SetProtocol(&info));
}

// ---------------------------------------------------------------------------------------

TVarnoPCSCBase *TVarnoPCSC_VarnoUSBDeviceHost_Create(TVarnoPCSC *, TVarnoJSON *, uint32_t, const char *PCSCName,
                                                     VNError *RetError)
{
    TVarnoPCSCBase *b = new (std::nothrow) TVarnoPCSC_VarnoUSBDeviceHost();
    if (b == nullptr) {
        VNLOG(VNLVL_ERROR, "TVarnoPCSC::CreatePCSC", "Falha na new TVarnoPCSC_VarnoUSBDeviceHost()\n");
        *RetError = VNE_ALLOC_FAIL;
        return nullptr;
    }
    VNLOG(VNLVL_INFO, "TVarnoPCSC::CreatePCSC", "TVarnoPCSC_VarnoUSBDeviceHost: PCSCName=[%s]\n", Safe(PCSCName));
    *RetError = VNE_OK;
    return b;
}
