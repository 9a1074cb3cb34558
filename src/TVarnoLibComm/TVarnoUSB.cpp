#include "TVarnoUSB.h"
#include <cstring>
#include <set>
#include <new>
#include "TVarnoDebug.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoUSBDeviceHostICCD.h"

// ---------------------------------------------------------------------------------------
// Filters

TVarnoUSBFilter::TVarnoUSBFilter() : Kind(0), USBVendorID(0), USBProductID(0)
{
    memset(Reserved, 0, sizeof Reserved);
}

TVarnoUSBFilterList::~TVarnoUSBFilterList()
{
    (void)Clear();  // nothing to report from a destructor
}

TVarnoUSBFilter *TVarnoUSBFilterList::Create()
{
    static const char *fn = "TVarnoUSBFilterList::Create";
    TVarnoUSBFilter *f = new (std::nothrow) TVarnoUSBFilter();
    if (!f || !List.Add(f)) {
        delete f;
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, result=[%p]\n", (void *)nullptr);
        return nullptr;
    }
    return f;
}

VNError TVarnoUSBFilterList::Delete(TVarnoUSBFilter *USBFilter)
{
    static const char *fn = "TVarnoUSBFilterList::Delete";
    if (!USBFilter || List.IndexOf(USBFilter) < 0 || !List.Delete((void *)USBFilter)) {
        VNLOG(VNLVL_ERROR, fn, "Item não encontrado, USBFilter=[%p]\n", (void *)USBFilter);
        return VNE_EMPTY;
    }
    delete USBFilter;
    return VNE_OK;
}

TVarnoUSBFilter *TVarnoUSBFilterList::GetItem(uint32_t Index)
{
    static const char *fn = "TVarnoUSBFilterList::GetItem";
    uint32_t count = List.Count;
    if (Index >= count) {
        VNLOG(VNLVL_ERROR, fn, "Item não encontrado, Indice=[%llu] Count=[%llu]\n", (unsigned long long)Index,
              (unsigned long long)count);
        return nullptr;
    }
    return (TVarnoUSBFilter *)List.GetItem(Index);
}

VNError TVarnoUSBFilterList::Clear()
{
    VNError result = VNE_OK;
    while (result == VNE_OK && List.Count > 0)
        result = Delete((TVarnoUSBFilter *)List.GetItem(0));
    return result;
}

// ---------------------------------------------------------------------------------------
// Device

TVarnoUSBDeviceBase::TVarnoUSBDeviceBase()
    : IsNew(1), MarkToDelete(0), IsProcessing(0), ProcessInThread(1), HandleCRC(0), IsPublished(0),
      UseCount(0), IsGone(0), WaitsForClaim(0), HasAnnounceThread(0), USBList(nullptr),
      TO_FirstAnswerMS(VNUSB_TO_FIRST_ANSWER_MS), TO_ContinuationMS(VNUSB_TO_CONTINUATION_MS),
      TO_ThirdMS(VNUSB_TO_THIRD_MS), USBBus(0), USBAddress(0), USBClass(0), USBSubClass(0),
      USBDeviceProtocol(0), USBVendorID(0), USBProductID(0)
{
    static const char *fn = "TVarnoUSBDeviceBase::TVarnoUSBDeviceBase";
    // a device made outside a list keeps this value; a list gives its devices their own
    HandleCRC = VNRP.SumBytesOfPointer(this);
    (void)TVarnoUSBDeviceBase::USBClear();  // the base's clear of plain fields cannot fail
    VNLOG(VNLVL_TRACE_APP, fn, "</%s HandleCRC=[0x%04X]>\n", fn, HandleCRC);
}

TVarnoUSBDeviceBase::~TVarnoUSBDeviceBase()
{
    (void)TVarnoUSBDeviceBase::USBClear();  // likewise
}

VNError TVarnoUSBDeviceBase::BaseClassCall(const char *FuncName)
{
    VNLOG(VNLVL_ERROR, FuncName, "Function '%s' called from Base Class\n", FuncName);
    return VNE_NOT_IMPLEMENTED;
}

VNError TVarnoUSBDeviceBase::USBClear()
{
    USBBus = 0;
    USBAddress = 0;
    USBVendorID = 0;
    USBProductID = 0;
    MarkToDelete = 0;
    USBName.Clear();
    USBSerialNumber.Clear();
    USBManufacturer.Clear();
    return VNE_OK;
}

VNError TVarnoUSBDeviceBase::UpdateInfo()
{
    static const char *fn = "TVarnoUSBDeviceBase::UpdateInfo";
    // The names are read from the device first; client sessions look devices up by their
    // reader name under the list lock, so the fields change only under it.
    TVarnoMemory manufacturer, name, serial;
    VNError result = USBGetProperty(VNUSB_PROP_MANUFACTURER, &manufacturer);
    if (result == VNE_OK)
        result = USBGetProperty(VNUSB_PROP_NAME, &name);
    if (result == VNE_OK)
        result = USBGetProperty(VNUSB_PROP_SERIAL, &serial);
    if (result != VNE_OK)
        return result;
    if (USBList)
        USBList->ListLock.Lock();
    if (IsPublished) {
        // Sessions read the names of a listed device without the list lock: they stay as
        // they were when it was announced (the same device gives the same names).
        MarkToDelete = 0;
        if (USBList)
            USBList->ListLock.Unlock();
        return VNE_OK;
    }
    USBManufacturer.Clear();
    USBManufacturer.AddMemory(&manufacturer);
    USBName.Clear();
    USBName.AddMemory(&name);
    USBSerialNumber.Clear();
    USBSerialNumber.AddMemory(&serial);
    // The handle in the name is chosen so that no two readers of the list travel under
    // the same reference; it stays while the device is listed.
    if (USBList)
        HandleCRC = USBList->ChooseReaderHandle(this, USBName.GetTextSafe(), USBSerialNumber.GetTextSafe());
    FormatReaderName(&USBNameExport, USBName.GetTextSafe(), USBSerialNumber.GetTextSafe(), HandleCRC);
    MarkToDelete = 0;
    if (USBList)
        USBList->ListLock.Unlock();
    VNLOG(VNLVL_INFO_DETAIL, fn, "USBName........: %s\n", name.GetTextSafe());
    VNLOG(VNLVL_INFO_DETAIL, fn, "USBNameExport..: %s\n", USBNameExport.GetTextSafe());
    VNLOG(VNLVL_INFO_DETAIL, fn, "USBSerialNumber: %s\n", serial.GetTextSafe());
    VNLOG(VNLVL_INFO_DETAIL, fn, "USBManufacturer: %s\n", manufacturer.GetTextSafe());
    return VNE_OK;
}

void TVarnoUSBDeviceBase::FormatReaderName(TVarnoMemory *Out, const char *Name, const char *Serial, uint32_t Handle)
{
    Out->Clear();
    Out->AddFormat("%s - %s (%04X)", Name ? Name : "", Serial ? Serial : "", Handle);
}

VNError TVarnoUSBDeviceBase::USBGetProperty(uint32_t, TVarnoMemory *, uint16_t *)
{
    return BaseClassCall("TVarnoUSBDeviceBase::USBGetProperty");
}
VNError TVarnoUSBDeviceBase::USBControl()
{
    return BaseClassCall("TVarnoUSBDeviceBase::USBControl");
}
VNError TVarnoUSBDeviceBase::USBWrite(TVarnoMemory *)
{
    return BaseClassCall("TVarnoUSBDeviceBase::USBWrite");
}
VNError TVarnoUSBDeviceBase::USBRead(TVarnoMemory *, uint32_t)
{
    return BaseClassCall("TVarnoUSBDeviceBase::USBRead");
}
VNError TVarnoUSBDeviceBase::USBInterruptRead(TVarnoMemory *, uint32_t)
{
    return BaseClassCall("TVarnoUSBDeviceBase::USBInterruptRead");
}
VNError TVarnoUSBDeviceBase::USBInterruptStop()
{
    return BaseClassCall("TVarnoUSBDeviceBase::USBInterruptStop");
}
VNError TVarnoUSBDeviceBase::PrepareDeviceToCreate()
{
    return BaseClassCall("TVarnoUSBDeviceBase::PrepareDeviceToCreate");
}
VNError TVarnoUSBDeviceBase::OnDeviceCreated()
{
    return BaseClassCall("TVarnoUSBDeviceBase::OnDeviceCreated");
}
VNError TVarnoUSBDeviceBase::OnDeviceDestroy()
{
    return BaseClassCall("TVarnoUSBDeviceBase::OnDeviceDestroy");
}

// ---------------------------------------------------------------------------------------
// List

TVarnoUSBListBase::TVarnoUSBListBase()
    : HandleCRC(0), HasThreadRunning(0), TimeWaitUpdateMS(0), IsStopping(0), AnnounceInBackground(0), NextHandle(1)
{
    HandleCRC = VNRP.SumBytesOfPointer(this);
}

TVarnoUSBListBase::~TVarnoUSBListBase()
{
    (void)DeleteAllDevices();  // nothing to report from a destructor
}

VNError TVarnoUSBListBase::RequestUpdateDevice(uint32_t TimeOutWaitUpdateMS)
{
    static const char *fn = "TVarnoUSBListBase::RequestUpdateDevice";
    if (!HasThreadRunning) {
        VNLOG(VNLVL_ERROR, fn, "Não esta em execução, HasThreadRunning=[%d]\n", (int)HasThreadRunning);
        return VNE_NOT_READY;
    }
    SemRequestUpdate.Unlock();
    SemUpdateDone.Wait((int)(TimeOutWaitUpdateMS > 0x7FFFFFFFu ? 0x7FFFFFFFu : TimeOutWaitUpdateMS));
    return VNE_OK;
}

VNError TVarnoUSBListBase::HasChangedDeviceList()
{
    VNLOG(VNLVL_ERROR, "TVarnoUSBListBase::HasChangedDeviceList", "Function '%s' called from Base Class\n",
          "TVarnoUSBListBase::HasChangedDeviceList");
    return VNE_NOT_IMPLEMENTED;
}

VNError TVarnoUSBListBase::UpdateDeviceList(int, TVarnoList *)
{
    VNLOG(VNLVL_ERROR, "TVarnoUSBListBase::UpdateDeviceList", "Function '%s' called from Base Class\n",
          "TVarnoUSBListBase::UpdateDeviceList");
    return VNE_NOT_IMPLEMENTED;
}

TVarnoUSBDeviceBase *TVarnoUSBListBase::USDBDevice_Get(const char *USBDevicePath, uint16_t USBBus,
                                                       uint16_t USBAddress, uint16_t USBVendorID,
                                                       uint16_t USBProductID)
{
    TVarnoMutexLocker lock(ListLock);
    for (uint32_t i = 0; i < DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
        if (!d)
            continue;
        if (USBDevicePath) {
            if (d->USBDevicePath.GetLen() > 0 && strcmp(d->USBDevicePath.GetTextSafe(), USBDevicePath) == 0)
                return d;
        } else if (d->USBBus == USBBus && d->USBAddress == USBAddress && d->USBVendorID == USBVendorID &&
                   d->USBProductID == USBProductID) {
            return d;
        }
    }
    return nullptr;
}

TVarnoUSBDeviceBase *TVarnoUSBListBase::NewUSBDevice(uint16_t USBVendorID, uint16_t)
{
    if (USBVendorID == VNUSB_VENDOR_TOKEN_1 || USBVendorID == VNUSB_VENDOR_TOKEN_2)
        return new (std::nothrow) TVarnoUSBDeviceHostICCD();
    return new (std::nothrow) TVarnoUSBDevice();
}

uint32_t TVarnoUSBListBase::NewHandle()
{
    // Handles print as four hex digits in the reader name and 0 is no handle. A handle is
    // not given again while unused ones are left, so a session that still holds the
    // handle of a gone token never reaches another one.
    if (NextHandle <= 0xFFFF)
        return NextHandle++;
    while (!FreeHandles.empty()) {
        uint32_t h = FreeHandles.front();
        FreeHandles.pop_front();
        int live = 0;
        for (uint32_t i = 0; i < DeviceList.Count && !live; i++) {
            TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
            live = d && d->HandleCRC == h;
        }
        if (!live)
            return h;
    }
    return 0;
}

uint32_t TVarnoUSBListBase::ChooseReaderHandle(TVarnoUSBDeviceBase *Device, const char *Name, const char *Serial)
{
    static const char *fn = "TVarnoUSBListBase::ChooseReaderHandle";
    TVarnoMutexLocker lock(ListLock);
    // A reader travels on the wire as the byte sum of its name (the back-end's suffix, the
    // same for all of its readers, comes on top): the sums of the other names are taken.
    std::set<uint32_t> taken;
    for (uint32_t i = 0; i < DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
        if (d && d != Device && d->USBNameExport.GetLen() > 0)
            taken.insert(VNRP.SumBytes(0, d->USBNameExport.FileData, d->USBNameExport.GetLen()));
    }
    auto isFree = [&](uint32_t Handle) {
        TVarnoMemory name;
        TVarnoUSBDeviceBase::FormatReaderName(&name, Name, Serial, Handle);
        return taken.count(VNRP.SumBytes(0, name.FileData, name.GetLen())) == 0;
    };
    const uint32_t own = Device->HandleCRC;
    if (own != 0 && isFree(own))
        return own;
    // Each further handle moves the sum of its four digits; few are passed over, and those
    // are given again only after every unused handle.
    std::vector<uint32_t> passed;
    uint32_t chosen = 0;
    for (uint32_t tries = 0; tries < VNUSB_HANDLE_TRIES && chosen == 0; tries++) {
        uint32_t h = NewHandle();
        if (h == 0)
            break;
        if (isFree(h))
            chosen = h;
        else
            passed.push_back(h);
    }
    if (chosen == 0) {
        VNLOG(VNLVL_WARN, fn, "Nenhum HandleCRC com referencia livre, USBName=[%s] USBSerialNumber=[%s]\n",
              Name ? Name : "", Serial ? Serial : "");
        chosen = own;
    } else if (own != 0) {
        passed.push_back(own);
    }
    for (uint32_t h : passed)
        if (h != chosen)
            FreeHandles.push_back(h);
    return chosen;
}

int TVarnoUSBListBase::WasHandleIssued(uint32_t Handle)
{
    TVarnoMutexLocker lock(ListLock);
    return Handle != 0 && Handle < NextHandle;
}

TVarnoUSBDeviceBase *TVarnoUSBListBase::USBDevice_Create(const char *USBDevicePath, uint32_t USBClass,
                                                         uint32_t USBSubClass, uint32_t USBDeviceProtocol,
                                                         uint16_t USBBus, uint16_t USBAddress,
                                                         uint16_t USBVendorID, uint16_t USBProductID)
{
    static const char *fn = "TVarnoUSBListBase::USBDevice_Create";
    TVarnoMutexLocker lock(ListLock);
    TVarnoUSBDeviceBase *d = NewUSBDevice(USBVendorID, USBProductID);
    if (!d) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao criar o dispositivo USBVendorID=[0x%04X]\n", USBVendorID);
        return nullptr;
    }
    d->USBList = this;
    d->USBDevicePath.Clear();
    if (USBDevicePath)
        d->USBDevicePath.AddString(USBDevicePath);
    d->USBClass = USBClass;
    d->USBSubClass = USBSubClass;
    d->USBDeviceProtocol = USBDeviceProtocol;
    d->USBBus = USBBus;
    d->USBAddress = USBAddress;
    d->USBVendorID = USBVendorID;
    d->USBProductID = USBProductID;
    d->IsNew = 1;
    d->HandleCRC = NewHandle();
    if (d->HandleCRC == 0) {
        VNLOG(VNLVL_ERROR, fn, "Nenhum HandleCRC livre, DeviceList.Count=[%u]\n", DeviceList.Count);
        delete d;
        return nullptr;
    }
    if (!DeviceList.Add(d)) {
        FreeHandles.push_back(d->HandleCRC);
        delete d;
        return nullptr;
    }
    return d;
}

TVarnoUSBDeviceBase *TVarnoUSBListBase::GetOrCreateUSDBDevice(const char *USBDevicePath, uint32_t USBClass,
                                                              uint32_t USBSubClass, uint32_t USBDeviceProtocol,
                                                              uint16_t USBBus, uint16_t USBAddress,
                                                              uint16_t USBVendorID, uint16_t USBProductID)
{
    TVarnoMutexLocker lock(ListLock);
    TVarnoUSBDeviceBase *d = USDBDevice_Get(USBDevicePath, USBBus, USBAddress, USBVendorID, USBProductID);
    if (!d) {
        d = USBDevice_Create(USBDevicePath, USBClass, USBSubClass, USBDeviceProtocol, USBBus, USBAddress,
                             USBVendorID, USBProductID);
        if (d)
            d->MarkToDelete = 1;
    }
    return d;
}

VNError TVarnoUSBListBase::MarkAlLToDelete()
{
    TVarnoMutexLocker lock(ListLock);
    for (uint32_t i = 0; i < DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
        if (d) {
            // one that waits for its claim is still to be announced
            d->IsNew = d->WaitsForClaim ? 1 : 0;
            d->MarkToDelete = 1;
        }
    }
    return VNE_OK;
}

VNError TVarnoUSBListBase::DeleteIfMarkToDelete()
{
    static const char *fn = "TVarnoUSBListBase::DeleteIfMarkToDelete";
    // Only the thread that runs the passes adds or removes devices, so positions stay put
    // while the list lock is released: a new device is prepared and announced without it,
    // and so without holding up the sessions that look devices up.
    VNError result = VNE_OK;
    uint32_t pos = 0;
    for (;;) {
        TVarnoUSBDeviceBase *d = nullptr;
        {
            TVarnoMutexLocker lock(ListLock);
            if (result != VNE_OK || pos >= DeviceList.Count)
                break;
            d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(pos);
            if (!d) {
                DeviceList.Delete((int)pos);
                continue;
            }
            if (d->MarkToDelete) {
                RetireDeviceLocked(d);  // the next device moves into this position
                continue;
            }
            if (!d->IsNew) {
                d->MarkToDelete = 0;
                pos++;
                continue;
            }
        }
        VNError r = d->PrepareDeviceToCreate();
        if (r == VNE_NOT_READY) {
            // Another driver holds it: not listed, prepared again at the next pass.
            if (!d->WaitsForClaim)
                VNLOG(VNLVL_WARN, fn, "Dispositivo em uso por outro driver, USBNameExport=[%s]\n",
                      d->USBNameExport.GetTextSafe());
            TVarnoMutexLocker lock(ListLock);
            d->WaitsForClaim = 1;
            d->MarkToDelete = 0;
            pos++;
            continue;
        }
        {
            TVarnoMutexLocker lock(ListLock);
            d->WaitsForClaim = 0;
        }
        if (r == VNE_OK) {
            if (AnnounceInBackground && d->thAnnounce.Start(local_AnnounceDevice, d))
                d->HasAnnounceThread = 1;
            else
                r = AnnounceDevice(d);
        }
        TVarnoMutexLocker lock(ListLock);
        result = r;
        d->IsNew = 0;
        d->MarkToDelete = 0;
        pos++;
    }
    FreeRetiredDevices(0);
    return result;
}

int TVarnoUSBListBase::local_AnnounceDevice(void *Param)
{
    TVarnoUSBDeviceBase *d = static_cast<TVarnoUSBDeviceBase *>(Param);
    (void)d->USBList->AnnounceDevice(d);  // logged there; the device is listed either way
    return 0;
}

VNError TVarnoUSBListBase::AnnounceDevice(TVarnoUSBDeviceBase *Device)
{
    static const char *fn = "TVarnoUSBListBase::AnnounceDevice";
    VNError r = Device->OnDeviceCreated();
    if (r != VNE_OK)
        VNLOG(VNLVL_ERROR, fn, "Falha na OnDeviceCreated result=[%d] USBNameExport=[%s]\n", r,
              Device->USBNameExport.GetTextSafe());
    {
        TVarnoMutexLocker lock(ListLock);
        if (DeviceList.IndexOf(Device) >= 0)
            Device->IsPublished = 1;
    }
    NotifyReaderChange();   // a reader appeared
    return r;
}

void TVarnoUSBListBase::RetireDeviceLocked(TVarnoUSBDeviceBase *Device)
{
    DeviceList.Delete((void *)Device);
    Device->IsGone.store(1);   // a session still inside it gets its answer now
    int wasListed = Device->IsPublished.exchange(0);
    if (Device->HandleCRC != 0)
        FreeHandles.push_back(Device->HandleCRC);
    RetiredDevices.push_back(Device);
    if (wasListed)
        NotifyReaderChange();   // its reader is gone
}

void TVarnoUSBListBase::StopTransfers()
{
    IsStopping.store(1);
    NotifyReaderChange();
}

void TVarnoUSBListBase::AddChangeListener(TVarnoUSBChangeListener *Listener)
{
    std::lock_guard<std::mutex> l(ListenerLock);
    Listeners.insert(Listener);
}

void TVarnoUSBListBase::RemoveChangeListener(TVarnoUSBChangeListener *Listener)
{
    std::lock_guard<std::mutex> l(ListenerLock);
    Listeners.erase(Listener);
}

void TVarnoUSBListBase::NotifyReaderChange()
{
    std::lock_guard<std::mutex> l(ListenerLock);
    for (TVarnoUSBChangeListener *listener : Listeners)
        listener->OnReaderChange();
}

void TVarnoUSBDeviceUse::Take(TVarnoUSBDeviceBase *SetDevice)
{
    Release();
    Device = SetDevice;
    if (Device)
        Device->UseCount.fetch_add(1);
}

void TVarnoUSBDeviceUse::Release()
{
    if (Device)
        Device->UseCount.fetch_sub(1);
    Device = nullptr;
}

void TVarnoUSBListBase::FreeRetiredDevices(int Force)
{
    // Every device here left the list under the list lock, and a use is taken only under
    // that lock on a device still in the list: a device with no use now gets none later.
    std::vector<TVarnoUSBDeviceBase *> go;
    {
        TVarnoMutexLocker lock(ListLock);
        std::vector<TVarnoUSBDeviceBase *> keep;
        for (TVarnoUSBDeviceBase *d : RetiredDevices)
            (Force || d->UseCount.load() == 0 ? go : keep).push_back(d);
        RetiredDevices.swap(keep);
    }
    for (TVarnoUSBDeviceBase *d : go)
        (void)DeleteUSBDevice(d);  // out of the list either way
}

int TVarnoUSBListBase::HasPendingDevices()
{
    TVarnoMutexLocker lock(ListLock);
    for (uint32_t i = 0; i < DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
        if (d && d->WaitsForClaim)
            return 1;
    }
    return 0;
}

VNError TVarnoUSBListBase::GetDeviceFromName(const char *USBNameExport, TVarnoUSBDeviceBase **RetUSBDeviceBase)
{
    static const char *fn = "TVarnoUSBListBase::GetDeviceFromName";
    if (!USBNameExport) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, USBNameExport=[%p]\n", (const void *)USBNameExport);
        return VNE_INVALID_PARAM;
    }
    TVarnoMutexLocker lock(ListLock);
    for (uint32_t i = 0; i < DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
        if (d && d->IsPublished && d->USBNameExport.GetLen() > 0 &&
            strcmp(d->USBNameExport.GetTextSafe(), USBNameExport) == 0) {
            if (RetUSBDeviceBase)
                *RetUSBDeviceBase = d;
            return VNE_OK;
        }
    }
    return VNE_USB_NOT_FOUND;
}

VNError TVarnoUSBListBase::GetDeviceFromHandle(uint32_t Handle, TVarnoUSBDeviceBase **RetUSBDeviceBase)
{
    if (Handle == 0)
        return VNE_INVALID_PARAM;
    TVarnoMutexLocker lock(ListLock);
    for (uint32_t i = 0; i < DeviceList.Count; i++) {
        TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(i);
        if (d && d->IsPublished && d->HandleCRC == Handle) {
            if (RetUSBDeviceBase)
                *RetUSBDeviceBase = d;
            return VNE_OK;
        }
    }
    return VNE_USB_NOT_FOUND;
}

VNError TVarnoUSBListBase::DeleteUSBDevice(TVarnoUSBDeviceBase *Device)
{
    if (!Device)
        return VNE_INVALID_PARAM;
    {
        TVarnoMutexLocker lock(ListLock);
        if (DeviceList.IndexOf(Device) >= 0) {
            DeviceList.Delete((void *)Device);
            if (Device->HandleCRC != 0)
                FreeHandles.push_back(Device->HandleCRC);
        }
        for (size_t i = 0; i < RetiredDevices.size(); i++) {
            if (RetiredDevices[i] == Device) {
                RetiredDevices.erase(RetiredDevices.begin() + (long)i);
                break;
            }
        }
        if (Device->IsPublished.exchange(0))
            NotifyReaderChange();
    }
    // Out of service first (a waiting transfer ends at its next slice), so that an
    // announcement still running ends; then once more for what that announcement started.
    (void)Device->OnDeviceDestroy();
    if (Device->HasAnnounceThread) {
        Device->thAnnounce.Stop();
        Device->HasAnnounceThread = 0;
        (void)Device->OnDeviceDestroy();
    }
    delete Device;
    return VNE_OK;
}

VNError TVarnoUSBListBase::DeleteAllDevices(int Force)
{
    {
        TVarnoMutexLocker lock(ListLock);
        while (DeviceList.Count > 0) {
            TVarnoUSBDeviceBase *d = (TVarnoUSBDeviceBase *)DeviceList.GetItem(0);
            if (d)
                RetireDeviceLocked(d);
            else
                DeviceList.Delete(0);
        }
    }
    FreeRetiredDevices(Force);
    return VNE_OK;
}
