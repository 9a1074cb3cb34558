// The USB-list server: the device list of the CCID server and its update thread.
#include "TVarnoCCIDServer_VarnoUSBList.h"
#include "TVarnoRotPlatform.h"

#include <chrono>
#include <mutex>

#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoJSON.h"

TVarnoCCIDServer_VarnoUSBList::TVarnoCCIDServer_VarnoUSBList()
    : HasUpdateDeviceList(0), IsRefreshing(0), IsStopRequested(0)
{
    // A token that does not answer its first update must hold up neither the refresh nor
    // the other tokens.
    AnnounceInBackground = 1;
}

TVarnoCCIDServer_VarnoUSBList::~TVarnoCCIDServer_VarnoUSBList()
{
    // The thread creates and destroys devices: it has ended before the list part destroys
    // them, and no back-end is inside a device when they go. Transfers that wait on a
    // token end at their next slice, so nobody waits out a silent token.
    StopTransfers();
    IsStopRequested.store(1);
    HasThreadRunning = 0;
    HasUpdateDeviceList.store(0);
    NotifyUpdate();
    SemRequestUpdate.Unlock();
    thProcessUSB.Stop();
    // Waits for a back-end that is still inside a device, then destroys the devices.
    std::unique_lock<std::shared_mutex> use(DeviceUseLock);
    (void)DeleteAllDevices();  // nothing to report from a destructor
}

VNError TVarnoCCIDServer_VarnoUSBList::Config(TVarnoJSON *ConfigJSON)
{
    const char *fn = "TVarnoCCIDServer_VarnoUSBList::Config";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    if (ConfigJSON == nullptr) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ConfigJSON=[%p]\n", (void *)ConfigJSON);
        VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, VNE_INVALID_PARAM);
        return VNE_INVALID_PARAM;
    }
    VNError result = VNE_OK;
    VNGUARD_BEGIN(fn)
        const char *filterText = ConfigJSON->GetValueAny("Filter");
        TVarnoJSON filters;
        if (filterText != nullptr && filters.LoadFromMemory(filterText)) {
            for (uint32_t i = 0; i < filters.Count() && filters.HasValue(i, "Filter"); i++) {
                TVarnoUSBFilter *filter = FilterList.Create();
                if (filter == nullptr) {
                    VNLOG(VNLVL_ERROR, fn, "Falha na USBFilter.Create()\n");
                    result = VNE_ALLOC_FAIL;
                    break;
                }
                filter->Kind = (uint32_t)filters.GetValue_Int(i, "Filter", 0);
                filter->USBVendorID = (uint16_t)filters.GetValue_Int(i, "USBVendorID", 0);
                filter->USBProductID = (uint16_t)filters.GetValue_Int(i, "USBProductID", 0);
            }
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoCCIDServer_VarnoUSBList::Start()
{
    return TVarnoCCIDServerBase::Start();
}

VNError TVarnoCCIDServer_VarnoUSBList::Start(uint32_t SetTimeWaitUpdateMS)
{
    const char *fn = "TVarnoCCIDServer_VarnoUSBList::Start";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    VNError result = VNE_OK;
    if (HasThreadRunning || thProcessUSB.IsRunning()) {
        VNLOG(VNLVL_ERROR, fn, "Já esta em execução, HasThreadRunning=[%d]\n", (int)HasThreadRunning);
        result = VNE_ALREADY_EXISTS;
    } else {
        TimeWaitUpdateMS = SetTimeWaitUpdateMS;
        IsStopRequested.store(0);
        if (!thProcessUSB.Start(local_ProcessUSB, this)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na thProcessUSB.Start()\n");
            result = VNE_ALLOC_FAIL;
        } else {
            TVarnoTimeout wait;
            wait.Start();
            while (!HasThreadRunning && !wait.Expired(1000))
                TVarnoRotPlatform::Sleep(1);
            if (!HasThreadRunning) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao iniciar processamento do local_ProcessUSB\n");
                result = VNE_SYSTEM_FAIL;
            } else {
                result = RequestUpdateDevice(0);
            }
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoCCIDServer_VarnoUSBList::Stop()
{
    const char *fn = "TVarnoCCIDServer_VarnoUSBList::Stop";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    VNError result = VNE_OK;
    if (!HasThreadRunning && !thProcessUSB.IsRunning()) {
        VNLOG(VNLVL_ERROR, fn, "Não esta em execução, HasThreadRunning=[%d]\n", (int)HasThreadRunning);
        result = VNE_NOT_READY;
    } else {
        IsStopRequested.store(1);
        HasThreadRunning = 0;
        SemRequestUpdate.Unlock();
        HasUpdateDeviceList.store(0);
        // Waits for the loop to return, so that nothing touches the list after Stop.
        thProcessUSB.Stop();
        HasThreadRunning = 0;
        HasUpdateDeviceList.store(0);
        NotifyUpdate();
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

int TVarnoCCIDServer_VarnoUSBList::local_ProcessUSB(void *Param)
{
    (void)static_cast<TVarnoCCIDServer_VarnoUSBList *>(Param)->ProcessUSB();  // the thread's end is its outcome
    return 0;
}

VNError TVarnoCCIDServer_VarnoUSBList::ProcessUSB()
{
    const char *fn = "TVarnoCCIDServer_VarnoUSBList::ProcessUSB";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    VNError result = VNE_OK;
    // A Stop that came before the thread got here must not be undone.
    if (!IsStopRequested.load())
        HasThreadRunning = 1;
    VNGUARD_BEGIN(fn)
        while (result == VNE_OK && HasThreadRunning && !IsStopRequested.load()) {
            SemRequestUpdate.Wait((int)TimeWaitUpdateMS);
            if (!HasThreadRunning || IsStopRequested.load())
                break;
            // devices that left the list go, each once no back-end is inside it
            FreeRetiredDevices(0);
            VNError changed = HasChangedDeviceList();
            if (changed == VNE_EMPTY)
                continue;
            if (changed != VNE_OK) {
                result = changed;
                break;
            }
            // No lock shared with the sessions is held here: the pass takes the list lock
            // for its list operations only, and waits on no device.
            IsRefreshing.store(1);
            result = UpdateDeviceList(1, nullptr);
            IsRefreshing.store(0);
            if (result != VNE_OK) {
                VNLOG(VNLVL_ERROR, fn, "Erro na USBList.UpdateDeviceList, result=[%d]\n", result);
                break;
            }
            if (HasUpdateDeviceList.exchange(1) == 0)
                NotifyUpdate();
            SemUpdateDone.Unlock();
        }
    VNGUARD_END
    HasUpdateDeviceList.store(0);
    NotifyUpdate();
    SemUpdateDone.Unlock();
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

void TVarnoCCIDServer_VarnoUSBList::NotifyUpdate()
{
    { std::lock_guard<std::mutex> l(UpdateMutex); }
    UpdateCond.notify_all();
}

int TVarnoCCIDServer_VarnoUSBList::WaitFirstUpdate(uint32_t TimeOutMS)
{
    std::unique_lock<std::mutex> l(UpdateMutex);
    UpdateCond.wait_for(l, std::chrono::milliseconds(TimeOutMS), [this] {
        return HasUpdateDeviceList.load() != 0 || IsStopRequested.load() != 0;
    });
    return HasUpdateDeviceList.load() != 0 || (IsRefreshing.load() != 0 && IsStopRequested.load() == 0);
}

