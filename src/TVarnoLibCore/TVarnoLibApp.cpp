#include "TVarnoLibApp.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "TCVarnoCrypto_RNG.h"
#include "TCVarnoRotPadroes.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoJSON.h"
#include "TVarnoLanguage.h"
#include "TVarnoRegistry.h"
#include "TVarnoResource.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoServiceWebInfo.h"

int TVarnoAPP_LastUsageEvent = 0;
int (*TVarnoAPP_CheckSettingsHook)(int Loaded) = nullptr;
int (*TVarnoAPP_CheckFoldersHook)() = nullptr;
int TVarnoAPP_StartRefused = 0;
TVarnoPCSC *VNPCSC = nullptr;
TVarnoPCSC *(*TVarnoAPP_CreatePCSCHook)() = nullptr;
void (*TVarnoAPP_DestroyPCSCHook)(TVarnoPCSC *PCSC) = nullptr;

namespace {

const char *Safe(const char *s)
{
    return s ? s : "";
}

// Copies of the texts the record points at, so they outlive the configuration object.
char gVersionInstall[64] = "";

// {"<Section>":[{<entry>}]}: the entry stands inside an array, as the store keeps it.
int BuildSection(const char *Section, TVarnoJSON *Entry, TVarnoMemory *Out)
{
    TVarnoJSON doc;
    if (!doc.Add(Section, Entry, 1) || !doc.EncodeJSON(0))
        return 0;
    Out->Clear();
    return Out->AddString(doc.TextJSON.GetTextSafe()) ? 1 : 0;
}

// Stores the default text of a JSON key whose value is empty; a stored text stays.
void DefaultJSONWhenEmpty(TVarnoAppConfig *Config, const char *Name, int (*Build)(TVarnoMemory *))
{
    if (Config->HasValue(Name))
        return;
    TVarnoMemory text;
    if (Build(&text))
        Config->SetValue(Name, text.GetTextSafe());
}

// The usage report: counted in the history and sent when it is due (its result is only
// logged).
void SoftwareUsageReport()
{
    TVarnoAPP_LastUsageEvent = TVarnoAPP_UsageEventType();
    TVarnoServiceWebInfo webInfo;
    (void)webInfo.Software_Usage(TVarnoAPP_LastUsageEvent);  // a report that fails is logged and dropped
}

// One line on standard error, where the user sees it (the log is off by default).
void SayOnStderr(const char *Text)
{
    std::fprintf(stderr, "%s: %s\n", Safe(VNRP.myAPP_ModuleName), Text);
    std::fflush(stderr);
}

// The customisation file named after Name in the work folder: 1 when it was read. A file
// that is there but could not be used is said on standard error.
int LoadCustomizeFile(const char *Name, TVarnoMemory *Path)
{
    if (VNRP.AppGetPath(VNPATH_WORK, Path) != VNE_OK ||
        !Path->AddFormat("/%s.VersionCustomized", Name ? Name : ""))
        return 0;
    uint32_t skipped = 0;
    VNError rc = TVarnoResource::LoadCustomizeJSON(Path->GetTextSafe(), 0, &skipped);
    TVarnoMemory line;
    switch (rc) {
    case VNE_OK:
        break;
    case VNE_FILE_NOT_FOUND: {
        // something that is not a file stands there: skipped at once, never waited on
        const char *kind = "";
        char why[2048];
        if (TVarnoRotPlatform::LeftAloneWhy(Path->GetTextSafe(), why, sizeof(why)))
            line.AddFormat("the customisation file %s: it is not read", why);  // nothing behind the link is read
        else if (TVarnoRotPlatform::FileKind(Path->GetTextSafe(), &kind) == 2)
            line.AddFormat("the customisation file %s is %s, not a regular file: it is not read",
                           Path->GetTextSafe(), kind);
        break;
    }
    case VNE_RESOURCE_CIPHER_FAIL:
        break;  // the key: said once by LoadCustomizeFiles
    case VNE_HASH_INVALID_LEN:
    case VNE_HASH_INVALID_DATA:
        line.AddFormat("the customisation file %s has a damaged entry (its \"Sha1\" is not 40 hex digits, or does "
                       "not match its \"Value\"): no customisation entry is used",
                       Path->GetTextSafe());
        break;
    default:
        line.AddFormat("the customisation file %s cannot be read: it is not enciphered with the customisation "
                       "key (VARNO_CUSTOMIZE_KEY, else the built-in key), or it is damaged, empty or larger than "
                       "%u MiB; its entries are not used",
                       Path->GetTextSafe(), VNRESOURCE_MAX_FILE >> 20);
        break;
    }
    if (rc == VNE_OK && skipped)
        line.AddFormat("the customisation file %s: %u entr%s without a \"Name\", \"Indice\" or \"Value\" text "
                       "left out",
                       Path->GetTextSafe(), (unsigned)skipped, skipped == 1 ? "y" : "ies");
    if (line.GetLen())
        SayOnStderr(line.GetTextSafe());
    return rc == VNE_OK;
}

// The product's and the module's customisation files; their entries join the table.
void LoadCustomizeFiles()
{
    uint8_t key[VNRESOURCE_KEY_LEN];
    if (!TVarnoResource::GetCustomizeKey(key)) {
        SayOnStderr("VARNO_CUSTOMIZE_KEY is not 32 hex digits (16 bytes): the customisation files are not read");
    }
    std::memset(key, 0, sizeof(key));
    TVarnoMemory product, module;
    if (LoadCustomizeFile(VNRP.myAPP_ProductName, &product))
        VNLOG(VNLVL_INFO, "TVarnoAPP_Start", "VersionCustomized: Product FileTryOpen=[%s]\n", product.GetTextSafe());
    if (LoadCustomizeFile(VNRP.myAPP_ModuleName, &module))
        VNLOG(VNLVL_INFO, "TVarnoAPP_Start", "VersionCustomized: Module FileTryOpen=[%s]\n", module.GetTextSafe());
}

// The language table; a file that is there but was not read whole is said, and kept.
void LoadLanguage()
{
    VNLANGUAGE.Load();
    if (!VNLANGUAGE.NotReadWhy.GetLen())
        return;
    TVarnoMemory path, line;
    TVarnoLanguage::GetFilePath(&path);
    line.AddFormat("the language file %s was not read: %s; it is left exactly as it is (and not written at the "
                   "stop)",
                   path.GetTextSafe(), VNLANGUAGE.NotReadWhy.GetTextSafe());
    SayOnStderr(line.GetTextSafe());
}

}  // namespace

int TVarnoAPP_DefaultJSON_PCSC(TVarnoMemory *Out)
{
    TVarnoJSON e;
    e.AddString("Name", "Quonel PCSC Client");
    e.AddString("HostName", "localhost");
    e.AddInt("PortNumber", 9001);
    e.AddInt("TypeConexao", 1);
    return BuildSection("VarnoComunica", &e, Out);
}

int TVarnoAPP_DefaultJSON_CCID_PCSC(TVarnoMemory *Out)
{
    TVarnoJSON e;
    e.AddString("Name", "Quonel - Winscard");
    e.AddString("FileName", "winscard.dll");
    return BuildSection("VarnoDLL", &e, Out);
}

int TVarnoAPP_DefaultJSON_CCID_Server(TVarnoMemory *Out)
{
    TVarnoJSON e;
    e.AddString("Name", "Quonel PCSC Server");
    e.AddString("HostName", "localhost");
    e.AddInt("PortNumber", 9001);
    e.AddInt("TypeConexao", 3);
    return BuildSection("VarnoComunicaServer", &e, Out);
}

TModAppConfig::TModAppConfig(int HoldWrites) : TVarnoAppConfig(HoldWrites)
{
    SetGrupoName(VNCFG_GRUPO_QUONELCCID, "QuonelCCID");
    SetVariableStr(VNCFG_GRUPO_QUONELCCID, "CCID_PCSC", "");
    SetVariableStr(VNCFG_GRUPO_QUONELCCID, "CCID_Server", "");
    // Live client sessions of each network server; a connection beyond them is closed.
    SetVariableInt(VNCFG_GRUPO_QUONELCCID, "CCID_MaxSessions", VNCCID_DEFAULT_MAX_SESSIONS);
    if (!Load(0))
        return;
    DefaultJSONWhenEmpty(this, "CCID_PCSC", TVarnoAPP_DefaultJSON_CCID_PCSC);
    DefaultJSONWhenEmpty(this, "CCID_Server", TVarnoAPP_DefaultJSON_CCID_Server);
    Save(0);  // nothing while writes are held
}

TModAppConfig::~TModAppConfig() = default;

void TVarnoAPP_SetAppInfo()
{
    VNRP.myAPP_ModuleBundleIdentifier = "com.quonel.ccid";
    VNRP.myAPP_ProductVersion = "2.0.9";
    VNRP.myAPP_VersionMajor = 2;
    VNRP.myAPP_VersionMinor = 0;
    VNRP.myAPP_ModuleName = "QuonelCCID";
    VNRP.myAPP_ModuleDesc = "QuonelCCID";
    VNRP.myAPP_ModuleRegName = "Quonel";
    VNRP.myAPP_ConfigStoreType = 1;
    VNRP.myAPP_ProductCode = "KT552";
    VNRP.myAPP_ProductName = "Quonel";
    VNRP.myAPP_TitleShow = "QuonelCCID - 2.0.9";
    VNRP.myAPP_BuildBinaryExt = ".EXE";
    VNRP.myAPP_BuildIsDebug = 0;
    VNRP.myAPP_ServiceInfoOff = 0;

    // Nothing is written until every setting was read and checked: a start that refuses
    // them leaves the store as it found it.
    TVarnoAPP_StartRefused = 0;
    VNRP.FoldersMadeOnAsk = 0;  // until the settings are accepted
    TVarnoRegistry::DeferFolders(1);
    if (TVarnoAPP_CheckFoldersHook && !VNCONFIG && !TVarnoAPP_CheckFoldersHook())
        TVarnoAPP_StartRefused = 1;  // folders another user can write: the store is not opened
    else if (!VNCONFIG)
        VNCONFIG = new (std::nothrow) TModAppConfig(1);
    if (!VNCONFIG)
        TVarnoAPP_StartRefused = 1;
    if (VNCONFIG) {
        TVarnoAppConfig *c = VNCONFIG;
        c->HoldWrites = 1;
        c->SetVariableStr(VNCFG_GRUPO_GERAL, "VersionInstall", "2.0.9");
        c->SetVariableStr(VNCFG_GRUPO_GERAL, "PCSC", "");
        c->SetVariableStr(VNCFG_GRUPO_GERAL, "AppUse", "");
        c->SetVariableInt64(VNCFG_GRUPO_GERAL, "AppUseDate", 0);
        c->SetVariableStr(VNCFG_GRUPO_GERAL, TWI_CONFIG_URL, "");     // no reports by default
        c->SetVariableStr(VNCFG_GRUPO_GERAL, TWI_CONFIG_CAFILE, "");  // the system's CA store
        c->SetGrupoName(VNCFG_GRUPO_ATUALIZADOR, "Atualizador");
        c->SetVariableStr(VNCFG_GRUPO_ATUALIZADOR, "UPD_HostName", "");
        c->SetVariableInt(VNCFG_GRUPO_ATUALIZADOR, "UPD_TO_WaitCommandResp_SEC", 10);
        c->SetVariableInt(VNCFG_GRUPO_LOG, "LOG_SerPort", 1);
        c->SetGrupoName(VNCFG_GRUPO_EXCEPT, "Except");
        c->SetVariableInt(VNCFG_GRUPO_EXCEPT, "EXC_ReportEnabled", 1);
        c->SetVariableInt(VNCFG_GRUPO_EXCEPT, "EXC_ReportMemSize", 10240);
        c->SetVariableInt64(VNCFG_GRUPO_EXCEPT, "EXC_ReportLevel", (int64_t)0xFFFFFFFFF000001FULL);
        c->SetVariableInt64(VNCFG_GRUPO_EXCEPT, "EXC_ReportHeadInfo", 129);
        int loaded = c->Load(0);
        if (loaded)
            DefaultJSONWhenEmpty(c, "PCSC", TVarnoAPP_DefaultJSON_PCSC);
        int accepted = TVarnoAPP_CheckSettingsHook ? TVarnoAPP_CheckSettingsHook(loaded) : 1;
        c->HoldWrites = 0;
        // the keys the store lacks, written now (a store that takes them not is a refusal)
        if (!loaded || !accepted || !c->Save(0)) {
            TVarnoAPP_StartRefused = 1;
        } else {
            VNRP.FoldersMadeOnAsk = 1;
            TVarnoRegistry::DeferFolders(0);
            VNRP.LogEnabledService = c->GetValueInt("LOG_Enabled_Service");
            std::snprintf(gVersionInstall, sizeof(gVersionInstall), "%s", c->GetValueStr("VersionInstall"));
            VNRP.VersionInstall = gVersionInstall;
            // Never registered: the store's answer for an unknown key.
            VNRP.VersionCustomized = VNCFG_INVALID_FIELD;
            // the log's clock is set before its first line: one offset from first to last
            TVarnoDateTime::SetTimeZone_Hour(c->GetValueInt("RTC_TimeZone_Hour"));
            c->Config_Debug();
        }
    }
    uint32_t stamp = 0;
    if (CalcBuildCRC(VNRP.myAPP_ProductCode, 0, &stamp))
        VNRP.myAPP_FirmVersionBuild = stamp;
    TVarnoMemory installed, work;
    // for the log line only: a folder that is not known shows empty
    (void)VNRP.AppGetPath(VNPATH_INSTALL, &installed);
    (void)VNRP.AppGetPath(VNPATH_WORK, &work);
    VNRP.SysLog(VNLVL_ERROR, "Start %s: PathInstalled=[%s] PathWork=[%s]", VNRP.myAPP_ModuleName,
                installed.GetTextSafe(), work.GetTextSafe());
}

int TVarnoAPP_SeedRandom()
{
    TVarnoMutexLocker lock(VNRP.SeedMutex);
    uint8_t *b = VNRP.SeedBlock;
    std::memset(b, VNAPP_SEED_FILLER, sizeof(VNRP.SeedBlock));
    uint32_t tick = (uint32_t)VNRP.GetTickCount();
    uint32_t now = (uint32_t)std::time(nullptr);
    uint32_t thread = (uint32_t)VNRP.GetThreadId();
    uint32_t process = (uint32_t)VNRP.GetProcessId();
    std::memcpy(b + 0, &tick, 4);
    std::memcpy(b + 4, &now, 4);
    std::memcpy(b + 8, &thread, 4);
    std::memcpy(b + 12, &process, 4);
    static_assert(sizeof(VNAPP_SEED_IDENTITY) - 1 == 24, "identity text is 24 characters");
    std::memcpy(b + 16, VNAPP_SEED_IDENTITY, 24);
    if (!VNRP.RNGState)
        return 0;
    return CVarnoRNG_Init(VNRP.RNGState, b, sizeof(VNRP.SeedBlock), nullptr, nullptr);
}

int TVarnoAPP_UsageEventType()
{
    TVarnoMemory arg;
    if (VNRP.ParamArgv.Count() == 0 || !VNRP.GetParamArgv(0, &arg, 1))
        return 3;
    const char *s = arg.GetTextSafe();
    if (std::strstr(s, "UNINSTALL"))
        return 2;
    if (std::strstr(s, "INSTALL"))
        return 1;
    return 3;
}

int TVarnoAPP_Start(int ShowExceptionWindow)
{
    static const char *fn = "TVarnoAPP_Start";
    VNGUARD_BEGIN(fn)
    VNRP.myAPP_ShowExceptionWindow = ShowExceptionWindow;
    TVarnoAPP_SetAppInfo();
    TVarnoAPP_SeedRandom();
    if (!_VNEXCEPTION.load())
        _VNEXCEPTION.store(new (std::nothrow) TVarnoException());
    if (TVarnoException *e = _VNEXCEPTION.load())
        e->StartFlag = 1;
    TVarnoException::ReportHook = TVarnoServiceWebInfo_ExceptReport;
    if (!VNPCSC && TVarnoAPP_CreatePCSCHook)
        VNPCSC = TVarnoAPP_CreatePCSCHook();
    VNLOG(VNLVL_SYSLOG, fn, "START THE APPLICATION: PLATFORM=[%s] myAPP_ModuleName=[%s] myAPP_ModuleRegName=[%s]\n",
          VNRP.GetPlatformArch(), Safe(VNRP.myAPP_ModuleName), Safe(VNRP.myAPP_ModuleRegName));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ModuleBundleIdentifier:[%s]\n", Safe(VNRP.myAPP_ModuleBundleIdentifier));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ProductVersion........:[%s]\n", Safe(VNRP.myAPP_ProductVersion));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ModuleName............:[%s]\n", Safe(VNRP.myAPP_ModuleName));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ModuleDesc............:[%s]\n", Safe(VNRP.myAPP_ModuleDesc));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ModuleRegName.........:[%s]\n", Safe(VNRP.myAPP_ModuleRegName));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ProductCode...........:[%s]\n", Safe(VNRP.myAPP_ProductCode));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_ProductName...........:[%s]\n", Safe(VNRP.myAPP_ProductName));
    VNLOG(VNLVL_INFO, fn, "VNRP.myAPP_TitleShow.............:[%s]\n", Safe(VNRP.myAPP_TitleShow));
    if (!TVarnoAPP_StartRefused) {
        SoftwareUsageReport();
        LoadCustomizeFiles();
        LoadLanguage();
    }
    VNGUARD_END
    return (_VNDEBUG && VNCONFIG) ? 1 : 0;
}

void TVarnoAPP_Destroy()
{
    static const char *fn = "TVarnoAPP_Destroy";
    VNGUARD_BEGIN(fn)
    if (!TVarnoAPP_StartRefused)  // a refused start read no table and writes none
        VNLANGUAGE.Save();
    delete _VNEXCEPTION.exchange(nullptr);
    if (VNPCSC && TVarnoAPP_DestroyPCSCHook)
        TVarnoAPP_DestroyPCSCHook(VNPCSC);
    VNPCSC = nullptr;
    delete VNCONFIG;
    VNCONFIG = nullptr;
    VNRP.VersionInstall = nullptr;
    if (_VNDEBUG) {
        VNLOG(VNLVL_INFO, fn, "Disabling LOG\n");
        VNLOG(VNLVL_INFO, fn,
              "############################# STOPPING THE APPLICATION #############################\n");
        VNLOG(VNLVL_SYSLOG, fn, "STOPPING THE APPLICATION: PLATFORM=[%s] myAPP_ModuleName=[%s] myAPP_ModuleRegName=[%s]\n",
              VNRP.GetPlatformArch(), Safe(VNRP.myAPP_ModuleName), Safe(VNRP.myAPP_ModuleRegName));
        TVarnoDebug *d = _VNDEBUG;
        _VNDEBUG = nullptr;
        delete d;
    }
    VNGUARD_END
}
