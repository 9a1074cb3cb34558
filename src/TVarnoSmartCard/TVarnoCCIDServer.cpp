// The CCID server: creates the configured server components and keeps them.
#include "TVarnoCCIDServer.h"

#include <new>

#include "TVarnoAppConfig.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoCCIDServer_VarnoUSBList.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoJSON.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoPCSC_VarnoDLLWatch.h"

// ---------------------------------------------------------------------------------------
// TVarnoCCIDServerBase

TVarnoCCIDServerBase::TVarnoCCIDServerBase() : VarnoCCIDServerParent(nullptr) {}

TVarnoCCIDServerBase::~TVarnoCCIDServerBase() {}

VNError TVarnoCCIDServerBase::Start()
{
    VNLOG(VNLVL_ERROR, "TVarnoCCIDServerBase::Start", "Função '%s' não implementada\n",
          "TVarnoCCIDServerBase::Start");
    return VNE_NOT_IMPLEMENTED;
}

VNError TVarnoCCIDServerBase::Stop()
{
    VNLOG(VNLVL_ERROR, "TVarnoCCIDServerBase::Stop", "Função '%s' não implementada\n",
          "TVarnoCCIDServerBase::Stop");
    return VNE_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------------------
// TVarnoCCIDServer

namespace {

struct CCIDServerType {
    const char *ConfigName;
    int Type;
};

// The order in which the sections are processed.
const CCIDServerType CCIDServerTypes[] = {
    {"VarnoUSBDeviceHost", CCID_ST_VarnoUSBDeviceHost},
    {"VarnoComunicaServer", CCID_ST_VarnoComunicaServer},
};

}  // namespace

TVarnoCCIDServer::TVarnoCCIDServer() : HasStarted(0), HasCreateCCID(0), VarnoUSBList(nullptr), AbandonedSessions(0) {}

TVarnoCCIDServer::~TVarnoCCIDServer()
{
    // The components hold this object as their parent: they must not outlive it.
    (void)CloseCCID();  // nothing is left to do with its result
}

VNError TVarnoCCIDServer::Start()
{
    const char *fn = "TVarnoCCIDServer::Start";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    VNError result = CreateCCID(nullptr);
    if (result == VNE_OK)
        HasStarted = 1;
    else
        VNLOG(VNLVL_ERROR, fn, "Falha na CreateCCID result=[%d]\n", result);
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

VNError TVarnoCCIDServer::Stop()
{
    const char *fn = "TVarnoCCIDServer::Stop";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    (void)CloseCCID();  // the components are closed whatever one of them answers
    HasStarted = 0;
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, 0);
    return VNE_OK;
}

VNError TVarnoCCIDServer::CreateCCID(const char *SetConfigJSON)
{
    const char *fn = "TVarnoCCIDServer::CreateCCID";
    VNTRACE_IN(VNLVL_TRACE_CCID, fn);
    VNError result = VNE_OK;
    VNGUARD_BEGIN(fn)
        TVarnoMemory configText;
        if (HasCreateCCID) {
            VNLOG(VNLVL_ERROR, fn, "CreateCCID ja foi chamada\n");
            result = VNE_SYSTEM_FAIL;
        } else if (SetConfigJSON == nullptr) {
            if (VNCONFIG == nullptr || !VNCONFIG->GetValueMem("CCID_Server", &configText)) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao ler 'CCID_Server'\n");
                result = VNE_SYSTEM_FAIL;
            } else {
                SetConfigJSON = configText.GetTextSafe();
            }
        }
        if (result == VNE_OK) {
            HasCreateCCID = 1;
            TVarnoJSON CCIDConfig;
            if (!CCIDConfig.LoadFromMemory(SetConfigJSON)) {
                VNLOG(VNLVL_ERROR, fn, "Falha na CCIDConfig.LoadFromMemory 'SetConfigJSON=[%s]'\n",
                      SetConfigJSON);
                result = VNE_SYSTEM_FAIL;
            }
            for (const CCIDServerType &row : CCIDServerTypes) {
                if (result != VNE_OK)
                    break;
                VNLOG(VNLVL_INFO, fn, "CCID: ConfigName=[%s] HasValue=[%d]\n", row.ConfigName,
                      CCIDConfig.HasValue(0, row.ConfigName) ? 1 : 0);
                const char *sectionText = CCIDConfig.GetValue(0, row.ConfigName);
                TVarnoJSON section;
                if (sectionText == nullptr || !section.LoadFromMemory(sectionText))
                    continue;
                for (uint32_t i = 0; result == VNE_OK && section.HasValue(i, "Name"); i++) {
                    const char *name = section.GetValue(i, "Name");
                    VNLOG(VNLVL_INFO, fn, "CCID: Loading Name=[%s]\n", name ? name : "");
                    TVarnoCCIDServerBase *component = nullptr;
                    if (row.Type == CCID_ST_VarnoComunicaServer) {
                        int32_t typeConexao = section.GetValue_Int(i, "TypeConexao", 8);
                        if (typeConexao != 8 && typeConexao != 3) {
                            VNLOG(VNLVL_ERROR, fn, "TypeConexao=[%d] não permitido\n", typeConexao);
                            result = VNE_INVALID_PARAM;
                        } else {
                            TVarnoCCIDServer_VarnoComunica *server =
                                new (std::nothrow) TVarnoCCIDServer_VarnoComunica();
                            if (server == nullptr) {
                                VNLOG(VNLVL_ERROR, fn, "Falha no new TVarnoCCIDServer_VarnoComunica()\n");
                                result = VNE_ALLOC_FAIL;
                            } else {
                                component = server;
                                // The parent is set before the listener opens, so that a
                                // client arriving at once already gets a session.
                                server->VarnoCCIDServerParent = this;
                                TVarnoMemory hostName;
                                const char *host = section.GetValue(i, "Hostname", "");
                                hostName.AddString(host ? host : "");
                                result = server->TVarnoComunica::Config(
                                    (uint32_t)typeConexao, section.GetValue_Int(i, "PortNumber", 9001),
                                    &hostName, static_cast<TVarnoConexServerBase *>(server));
                                if (result == VNE_OK)
                                    result = server->Start();
                            }
                        }
                    } else if (row.Type == CCID_ST_VarnoUSBDeviceHost) {
                        TVarnoCCIDServer_VarnoUSBList *usbList = nullptr;
                        if (VarnoUSBList != nullptr) {
                            VNLOG(VNLVL_ERROR, fn, "Ja existe VarnoUSBList\n");
                            result = VNE_CCID_USBLIST_FAIL;
                        } else if ((usbList = new (std::nothrow) TVarnoCCIDServer_VarnoUSBList()) == nullptr) {
                            VNLOG(VNLVL_ERROR, fn, "Falha no new TVarnoCCIDServer_VarnoUSBList()\n");
                            result = VNE_CCID_USBLIST_FAIL;
                        } else {
                            component = usbList;
                            result = usbList->Config(&section);
                            if (result == VNE_OK)
                                result = usbList->Start(500);
                            if (result == VNE_OK)
                                VarnoUSBList = usbList;
                        }
                    } else {
                        VNLOG(VNLVL_ERROR, fn, "ConfigType=[%d] nao suportado\n", row.Type);
                        result = VNE_INVALID_PARAM;
                    }
                    if (result == VNE_OK) {
                        // a started server's sessions already read it: written only when unset
                        if (component->VarnoCCIDServerParent != this)
                            component->VarnoCCIDServerParent = this;
                        if (!CCIDList.Add(component)) {
                            VNLOG(VNLVL_ERROR, fn, "Falha na CCIDList.Add( component )\n");
                            result = VNE_ALLOC_FAIL;
                        }
                    }
                    if (result != VNE_OK && component != nullptr) {
                        if (component == static_cast<TVarnoCCIDServerBase *>(VarnoUSBList))
                            VarnoUSBList = nullptr;
                        delete component;
                    }
                }
            }
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, result);
    return result;
}

void TVarnoCCIDServer::CountClosedAtOnce(uint64_t *Refused, uint64_t *NoDescriptor, uint32_t *Cap)
{
    uint64_t refused = StoppedRefused, noDescriptor = StoppedNoDescriptor;
    uint32_t cap = LastCap;
    for (uint32_t i = 0; i < CCIDList.Count; i++) {
        auto *net = dynamic_cast<TVarnoCCIDServer_VarnoComunica *>(
            static_cast<TVarnoCCIDServerBase *>(CCIDList.GetItem(i)));
        if (!net)
            continue;
        refused += net->CountRefusedSessions();
        noDescriptor += net->CountRefusedNoDescriptor();
        cap = net->MaxSessions;
    }
    if (Refused)
        *Refused = refused;
    if (NoDescriptor)
        *NoDescriptor = noDescriptor;
    if (Cap)
        *Cap = cap;
}

VNError TVarnoCCIDServer::CloseCCID()
{
    const char *fn = "TVarnoCCIDServer::CloseCCID";
    VNLOG(VNLVL_TRACE_CCID, fn, "<%s CCIDList.Count=[%llu]>\n", fn, (unsigned long long)CCIDList.Count);
    // A session inside a token that does not answer gives up at its next transfer slice,
    // so that the sessions end within the stop's wait.
    if (VarnoUSBList != nullptr)
        VarnoUSBList->StopTransfers();
    // The sessions end together: their library instances stay loaded to the process's end
    // rather than being unloaded one after another within the stop's wait.
    TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.store(true);
    // Newest first, so that the network servers stop before a USB-list server they use.
    while (CCIDList.Count > 0) {
        uint32_t last = CCIDList.Count - 1;
        TVarnoCCIDServerBase *component = static_cast<TVarnoCCIDServerBase *>(CCIDList.GetItem(last));
        CCIDList.Delete((int)last);
        TVarnoCCIDServer_VarnoComunica *net = dynamic_cast<TVarnoCCIDServer_VarnoComunica *>(component);
        if (net != nullptr) {
            net->Stop();
            // the listener is closed: these counts are final
            StoppedRefused += net->CountRefusedSessions();
            StoppedNoDescriptor += net->CountRefusedNoDescriptor();
            LastCap = net->MaxSessions;
            uint32_t abandoned = net->CountAbandonedSessions();
            if (abandoned != 0) {
                // its threads still run in it: kept for the rest of the process
                AbandonedSessions += abandoned;
                (void)KeptComponents.Add(component);  // a record only: kept either way
                continue;
            }
        }
        TVarnoCCIDServer_VarnoUSBList *usb = dynamic_cast<TVarnoCCIDServer_VarnoUSBList *>(component);
        if (usb != nullptr && AbandonedSessions != 0) {
            // An abandoned session still reaches its tokens through this list when its call
            // returns (its end disconnects its cards): the list and its devices are kept for
            // the rest of the process; only its update thread ends.
            if (usb->HasThreadRunning || usb->thProcessUSB.IsRunning())
                (void)usb->Stop();  // ended either way
            (void)KeptComponents.Add(component);  // a record only: kept either way
            continue;
        }
        delete component;
    }
    VarnoUSBList = nullptr;
    CCIDList.Clear(0);
    // the sessions have ended: so do the watchers of the pcsc-lite libraries
    TVarnoPCSC_VarnoDLLWatch::StopAll();
    TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.store(false);
    VNTRACE_OUT_R(VNLVL_TRACE_CCID, fn, 0);
    return VNE_OK;
}
