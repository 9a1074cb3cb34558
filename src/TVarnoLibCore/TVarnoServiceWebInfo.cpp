// Client of the maker's JSON web service: exception and usage reports.
#include "TVarnoServiceWebInfo.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "TVarnoAppConfig.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoRotPadroes.h"

namespace {

const char *Safe(const char *s)
{
    return s ? s : "";
}

// Text of a registered key of the global configuration; "" when there is none.
const char *ConfigText(const char *Name)
{
    TVarnoAppConfig *cfg = VNCONFIG;
    if (!cfg || !cfg->FindField(Name))
        return "";
    return Safe(cfg->GetValueStr(Name));
}

// Path of a dump file in the dump folder; 0 when the folder is unknown.
int DumpPath(const char *Name, TVarnoMemory *Path)
{
    Path->Clear();
    return VNRP.AppGetPath(VNPATH_DUMP, Path) == VNE_OK && Path->AddFormat("/%s", Name);
}

void SaveDump(const char *Name, const TVarnoMemory &Text)
{
    TVarnoMemory path;
    if (DumpPath(Name, &path))
        VNRP.SaveFileOwnerOnly(path.GetTextSafe(), Text.FileData, Text.GetLen());
}

// The text of a document as written with EncodeJSON(0), or null.
const char *Encoded(TVarnoJSON *Doc)
{
    return Doc->EncodeJSON(0) ? Doc->TextJSON.GetTextSafe() : nullptr;
}

// Writes a line to the standard output, without waiting on a stalled reader.
void StdoutLine(const char *Text)
{
    VNDebugWriteStdout(Text, std::strlen(Text), 200);
}

}  // namespace

TVarnoConexHTTP *(*TVarnoServiceWebInfo_CreateHTTPHook)() = nullptr;
void (*TVarnoServiceWebInfo_DestroyHTTPHook)(TVarnoConexHTTP *ConexHTTP) = nullptr;
int (*TVarnoServiceWebInfo_RequestHTTPHook)(TVarnoConexHTTP *ConexHTTP, int IsPost, const char *URL,
                                            TVarnoMemory *dataSend, TVarnoJSON *dataRecv,
                                            TVarnoMemory *HeaderLine, const char *FileName_CAPeer) = nullptr;

TVarnoServiceWebInfo::TVarnoServiceWebInfo()
    : ConexHTTP(TVarnoServiceWebInfo_CreateHTTPHook ? TVarnoServiceWebInfo_CreateHTTPHook() : nullptr)
{
}

TVarnoServiceWebInfo::~TVarnoServiceWebInfo()
{
    if (ConexHTTP && TVarnoServiceWebInfo_DestroyHTTPHook)
        TVarnoServiceWebInfo_DestroyHTTPHook(ConexHTTP);
    ConexHTTP = nullptr;
}

int TVarnoServiceWebInfo::GetServiceURL(TVarnoMemory *URL)
{
    if (!URL)
        return 0;
    URL->Clear();
    const char *base = ConfigText(TWI_CONFIG_URL);
    size_t len = std::strlen(base);
    while (len > 0 && (base[len - 1] == '/' || base[len - 1] == ' '))
        len--;
    if (len == 0)
        return 0;
    return URL->Add(base, (uint32_t)len) && URL->AddString(TWI_URL_PATH);
}

VNError TVarnoServiceWebInfo::Request(int TypeWebInfo, TVarnoJSON *dataContent, TVarnoJSON *resultValue)
{
    static const char *fn = "TVarnoServiceWebInfo::Request";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s TypeWebInfo=[%d] dataContent=[%p] resultValue=[%p]>\n", fn, TypeWebInfo,
          (void *)dataContent, (void *)resultValue);
    VNError result = VNE_WEBINFO_REQUEST;
    resultMsg.Clear();
    resultEcho.Clear();
    if (resultValue)
        resultValue->Clear();
    VNGUARD_BEGIN(fn)
    do {
        if (!dataContent) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido dataContent=[%p]\n", (void *)dataContent);
            result = VNE_INVALID_PARAM;
            break;
        }
        TVarnoMemory url;
        if (!GetServiceURL(&url)) {
            VNLOG(VNLVL_INFO, fn, "WebInfo_URL vazio: relatorio TypeWebInfo=[%d] nao enviado\n", TypeWebInfo);
            result = VNE_EMPTY;
            break;
        }
        CodReport.Clear();
        CodReport.AddFormat("%06X", (unsigned)(uint32_t)VNRP.GetTickCount());

        const char *contentText = Encoded(dataContent);
        if (!contentText) {
            VNLOG(VNLVL_ERROR, fn, "Falha na dataContent->EncodeJSON()\n");
            result = VNE_WEBINFO_ENCODE;
            break;
        }
        TVarnoJSON reqValue;
        reqValue.AddString("CodReport", CodReport.GetTextSafe());
        reqValue.AddString("APP_ModuleVersion", Safe(VNRP.VersionInstall));
        reqValue.AddString("APP_ProductVersion", Safe(VNRP.myAPP_ProductVersion));
        reqValue.AddString("APP_ModuleName", Safe(VNRP.myAPP_ModuleName));
        reqValue.AddString("APP_ModuleDesc", Safe(VNRP.myAPP_ModuleDesc));
        reqValue.AddString("APP_ProductCode", Safe(VNRP.myAPP_ProductCode));
        reqValue.AddString("APP_ProductName", Safe(VNRP.myAPP_ProductName));
        reqValue.AddString("APP_TitleShow", Safe(VNRP.myAPP_TitleShow));
        reqValue.AddString("APP_BuildBinaryExt", Safe(VNRP.myAPP_BuildBinaryExt));
        reqValue.AddInt("APP_BuildIsDebug", VNRP.myAPP_BuildIsDebug);
        reqValue.AddString("APP_InstanceFileName", Safe(VNRP.myAPP_InstanceFileName(1)));
        reqValue.AddString("APP_InstanceFileVersion", Safe(VNRP.myAPP_InstanceFileVersion()));
        reqValue.AddString("PC_HostName", Safe(VNRP.myPC_HostName()));
        reqValue.AddString("PC_UserName", Safe(VNRP.myPC_UserName()));
        reqValue.AddString("PC_WorkGroup", Safe(VNRP.myPC_WorkGroup()));
        reqValue.AddString("PC_Version_OS", Safe(VNRP.myPC_Version_OS()));
        TVarnoMemory vnid;
        if (VNRP.myPC_UniqueVNID(TCA_SHA, 1, &vnid) && vnid.GetLen() > 0)
            reqValue.AddHex("PC_UniqueVNID", vnid.FileData, (int)vnid.GetLen());
        else
            reqValue.AddString("PC_UniqueVNID", "");
        if (TVarnoAppConfig *cfg = VNCONFIG) {
            reqValue.AddString("CNF_AppPathInstalled", ConfigText("AppPathInstalled"));
            reqValue.AddInt("CNF_RTC_TimeZone_Hour", cfg->GetValueInt("RTC_TimeZone_Hour"));
            reqValue.AddInt("CNF_LOG_Enabled", cfg->GetValueInt("LOG_Enabled"));
            reqValue.AddInt("CNF_LOG_Enabled_Service", cfg->GetValueInt("LOG_Enabled_Service"));
        }
        reqValue.AddHex("content", contentText, (int)std::strlen(contentText));
        const char *reqValueText = Encoded(&reqValue);
        if (!reqValueText) {
            VNLOG(VNLVL_ERROR, fn, "Falha na reqValue.EncodeJSON()\n");
            result = VNE_WEBINFO_ENCODE;
            break;
        }
        TVarnoJSON dataSendJson;
        dataSendJson.AddInt("reqType", TypeWebInfo);
        dataSendJson.AddHex("reqValue", reqValueText, (int)std::strlen(reqValueText));
        if (!Encoded(&dataSendJson)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na dataSendJson.EncodeJSON()\n");
            result = VNE_WEBINFO_ENCODE;
            break;
        }

        TVarnoMemory recvPath;
        if (DumpPath(TWI_DUMP_RECV, &recvPath))
            VNRP.DeleteFile(recvPath.GetTextSafe());
        SaveDump(TWI_DUMP_SEND, dataSendJson.TextJSON);

        const char *caFile = ConfigText(TWI_CONFIG_CAFILE);
        TVarnoJSON reply;
        int ok = 0;
        if (strncasecmp(url.GetTextSafe(), "https://", 8) != 0)
            VNLOG(VNLVL_ERROR, fn, "WebInfo_URL sem https, URL=[%s]\n", url.GetTextSafe());
        else if (ConexHTTP && TVarnoServiceWebInfo_RequestHTTPHook)
            ok = TVarnoServiceWebInfo_RequestHTTPHook(ConexHTTP, 1, url.GetTextSafe(), &dataSendJson.TextJSON,
                                                      &reply, nullptr, *caFile ? caFile : nullptr);
        SaveDump(TWI_DUMP_RECV, reply.TextJSON);
        if (!ok) {
            resultMsg.AddString("Erro requisição com servidor");
            result = VNE_WEBINFO_REQUEST;
            break;
        }
        if (resultValue && reply.HasValue(0, "result_value")) {
            if (!resultValue->LoadFromMemory(reply.GetValue(0, "result_value"))) {
                resultValue->Clear();
                resultMsg.AddString("Erro decode result_value");
                result = VNE_WEBINFO_DECODE_VALUE;
            } else {
                result = VNE_OK;
            }
            break;
        }
        if (const char *msg = reply.GetValue(0, "result_msg", nullptr))
            resultMsg.AddString(msg);
        if (const char *echo = reply.GetValue(0, "result_echo", nullptr))
            resultEcho.AddString(echo);
        if (resultMsg.GetLen() > 0) {
            VNLOG(VNLVL_ERROR, fn, "Servidor retorno mensagem de erro resultMsg=[%s]\n", resultMsg.GetTextSafe());
            result = VNE_WEBINFO_SERVER_MSG;
        } else if (reply.GetValue_Int(0, "result", 0) == 0) {
            resultMsg.AddString("Serviço executado no servidor com erro");
            result = VNE_WEBINFO_SERVER_ERROR;
        } else {
            result = VNE_OK;
        }
    } while (false);
    VNGUARD_END
    if (result != VNE_OK && result != VNE_EMPTY && resultMsg.GetLen() > 0)
        VNLOG(VNLVL_ERROR, fn, "%s\n", resultMsg.GetTextSafe());
    VNLOG(VNLVL_TRACE_CORE, fn, "</%s result=[%d]>\n", fn, result);
    return result;
}

VNError TVarnoServiceWebInfo::Except_Report(int CanShowWindow, int StateOfExceptionCall,
                                            VNTryFrame *CurrentExceptCall)
{
    static const char *fn = "TVarnoServiceWebInfo::Except_Report";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s CanShowWindow=[%d] StateOfExceptionCall=[%d] CurrentExceptCall=[%p]>\n", fn,
          CanShowWindow, StateOfExceptionCall, (void *)CurrentExceptCall);
    VNError result = VNE_WEBINFO_REQUEST;
    VNGUARD_BEGIN(fn)
    do {
        TVarnoMemory url;
        if (!GetServiceURL(&url)) {
            VNLOG(VNLVL_INFO, fn, "WebInfo_URL vazio: Exception Report nao enviado\n");
            result = VNE_EMPTY;
            break;
        }
        uint32_t memSize = TWI_REPORT_MEMSIZE_DEFAULT;
        if (TVarnoAppConfig *cfg = VNCONFIG) {
            VNLOG(VNLVL_ERROR, fn, "######## VNCONFIG.........:[%p]\n", (void *)cfg);
            int32_t v = cfg->GetValueInt("EXC_ReportMemSize");
            memSize = v > 0 ? (uint32_t)v : 0;
        }
        TVarnoJSON content;
        content.AddInt("ShowWindow", CanShowWindow);
        content.AddInt("StateOfExceptionCall", StateOfExceptionCall);
        if (CurrentExceptCall) {
            content.AddUInt("ExceptionCode", CurrentExceptCall->ExceptionCode);
            content.AddUInt("ExceptionFlags", CurrentExceptCall->ExceptionFlags);
            content.AddUInt64("ExceptionAddress", CurrentExceptCall->ExceptionAddress);
            content.AddString("File", Safe(CurrentExceptCall->FileName));
            content.AddString("Function", Safe(CurrentExceptCall->FuncName));
            content.AddUInt("Line", CurrentExceptCall->LineNumber);
        }
        if (memSize != 0) {
            // The newest memSize bytes of the exception memory log.
            TVarnoMemory log;
            log.AddMemory(&VNRP.MemExceptionLog);
            if (log.GetLen() > memSize)
                log.DeleteBytes(0, log.GetLen() - memSize);
            content.AddString("LogFile", log.GetTextSafe());
        }
        content.AddUInt("ReportMemSize", memSize);
        VNLOG(VNLVL_INFO, fn, "Executando Exception Report para ServiceWebInfo\n");
        StdoutLine("ANTES: Report para ServiceWebInfo\n");
        result = Request(TWI_App_Except_Report, &content, nullptr);
        if (result != VNE_OK)
            VNLOG(VNLVL_ERROR, fn, "Falha na ServiceWebInfo.Request - TWI_App_Except_Report, result=[%d]\n", result);
        StdoutLine("APOS: Report para ServiceWebInfo\n");
    } while (false);
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
    return result;
}

VNError TVarnoServiceWebInfo::Software_Usage(int UsageType)
{
    static const char *fn = "TVarnoServiceWebInfo::Software_Usage";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s UsageType=[0x%X]>\n", fn, (unsigned)UsageType);
    VNError result = VNE_SYSTEM_FAIL;
    VNGUARD_BEGIN(fn)
    do {
        TVarnoAppConfig *cfg = VNCONFIG;
        if (!cfg) {
            VNLOG(VNLVL_ERROR, fn, "Falha na VNCONFIG->SetValue - TWI_REGISTER_NAME_INFO\n");
            break;
        }
        const char *moduleName = Safe(VNRP.myAPP_ModuleName);
        // 1. Day key.
        TVarnoDateTime now;
        now.SetNow();
        char dayKey[16];
        std::snprintf(dayKey, sizeof(dayKey), "%04d-%02d-%02d", (int)now.Year, (int)now.Month, (int)now.Day);
        // 2. The history; whatever cannot be read starts empty.
        TVarnoJSON product, module, day;
        const char *text = ConfigText(TWI_REGISTER_NAME_INFO);
        if (*text && product.LoadFromMemory(text)) {
            const char *m = product.GetValue(0, moduleName, nullptr);
            if (m && *m && module.LoadFromMemory(m)) {
                const char *d = module.GetValue(0, dayKey, nullptr);
                if (d && *d && !day.LoadFromMemory(d))
                    day.Clear();
            } else {
                module.Clear();
            }
        } else {
            product.Clear();
        }
        // 3. Count the event.
        const char *counter = UsageType == TUI_Install     ? "TUI_Install"
                              : UsageType == TUI_Uninstall ? "TUI_Uninstall"
                              : UsageType == TUI_Open      ? "TUI_Open"
                                                           : nullptr;
        if (counter)
            day.IncrementInt(counter, 1, 0);
        // 4-5. Store it back: day under the module, module under the product.
        if (!module.Update(dayKey, &day, 1)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na HistoryModule.Update - HistoryDay\n");
            break;
        }
        if (!product.Update(moduleName, &module, 1)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na HistoryModule.Update - HistoryModule\n");
            break;
        }
        // 6. Keep it in AppUse.
        const char *history = Encoded(&product);
        if (!history) {
            VNLOG(VNLVL_ERROR, fn, "Falha na HistoryProduct.EncodeJSON()\n");
            result = VNE_WEBINFO_ENCODE;
            break;
        }
        if (!cfg->SetValue(TWI_REGISTER_NAME_INFO, history)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na VNCONFIG->SetValue - TWI_REGISTER_NAME_INFO\n");
            break;
        }
        result = VNE_OK;
        // 7. Decide whether to send.
        bool send = false;
        TVarnoMemory url;
        if (VNRP.myAPP_ServiceInfoOff) {
            send = false;
        } else if (!GetServiceURL(&url)) {
            VNLOG(VNLVL_INFO, fn, "WebInfo_URL vazio: relatorio de uso guardado e nao enviado\n");
        } else if (UsageType == TUI_Install || UsageType == TUI_Uninstall) {
            send = true;
        } else {
            TVarnoDateTime last;
            last.SetTimeStamp_MS((uint64_t)cfg->GetValueInt64(TWI_REGISTER_NAME_LAST_UPDATE));
            send = TVarnoDateTime::DiffHours(&last, &now) >= TWI_USAGE_INTERVAL_HOURS;
        }
        // 8. Send; on acceptance stamp AppUseDate and empty the history.
        if (send) {
            VNError rc = Request(TWI_App_Software_Usage, &product, nullptr);
            if (rc != VNE_OK) {
                VNLOG(VNLVL_ERROR, fn, "Falha na ServiceWebInfo.Request - TWI_App_Except_Report result=[%d]\n", rc);
                result = rc;
            } else if (!cfg->SetValue(TWI_REGISTER_NAME_LAST_UPDATE, (int64_t)VNRP.GetTimeStamp_MS())) {
                VNLOG(VNLVL_ERROR, fn, "Falha na VNCONFIG->SetValue - TWI_REGISTER_NAME_LAST_UPDATE\n");
                result = VNE_SYSTEM_FAIL;
            } else if (!cfg->SetValue(TWI_REGISTER_NAME_INFO, "")) {
                VNLOG(VNLVL_ERROR, fn, "Falha na VNCONFIG->SetValue - TWI_REGISTER_NAME_INFO\n");
                result = VNE_SYSTEM_FAIL;
            }
        }
        // 9. Save the configuration.
        cfg->Save(0);
    } while (false);
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
    return result;
}

void TVarnoServiceWebInfo_ExceptReport(int ShowWindow, uint32_t StateOfExceptionCall,
                                       VNTryFrame *CurrentExceptCall)
{
    TVarnoServiceWebInfo webInfo;
    (void)webInfo.Except_Report(ShowWindow, (int)StateOfExceptionCall, CurrentExceptCall);  // logged and dropped
}
