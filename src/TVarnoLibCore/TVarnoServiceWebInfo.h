#pragma once
// Client of the maker's JSON web service: every report is wrapped in one request
// {"reqType": type, "reqValue": upper-case hex of the inner JSON text}, posted over HTTPS
// and its reply checked. Two reports use it: the exception report (9000) and the usage
// report (9001), kept as a per-day history in the key AppUse and sent at most once a day
// (AppUseDate) or at once for an install or uninstall.
//
// The endpoint is the text key WebInfo_URL of the general group (scheme, host and optional
// port, such as "https://reports.example:8443"), to which "/1/index.php" is appended; only
// https is accepted. Empty (the default) means no report is sent. WebInfo_CAFile names a
// CA file to trust instead of the system's store. The last request and reply are kept in
// the dump folder, readable by the service's user only.
#include "TVarnoDefs.h"
#include "TVarnoException.h"
#include "TVarnoJSON.h"
#include "TVarnoMemory.h"

class TVarnoConexHTTP;

// Report types.
#define TWI_App_Except_Report 9000
#define TWI_App_Software_Usage 9001

// Usage events.
#define TUI_Install 1
#define TUI_Uninstall 2
#define TUI_Open 3

// Configuration keys.
#define TWI_REGISTER_NAME_INFO "AppUse"
#define TWI_REGISTER_NAME_LAST_UPDATE "AppUseDate"
#define TWI_CONFIG_URL "WebInfo_URL"
#define TWI_CONFIG_CAFILE "WebInfo_CAFile"

// Path of the service below the endpoint, and the dump files.
#define TWI_URL_PATH "/1/index.php"
#define TWI_DUMP_SEND "WebInfo_Send.html"
#define TWI_DUMP_RECV "WebInfo_Recv.html"

// Memory size reported when there is no configuration object.
#define TWI_REPORT_MEMSIZE_DEFAULT 10240
// Hours between two usage reports of open events.
#define TWI_USAGE_INTERVAL_HOURS 24

// The HTTP client lives in the communication library, which this library does not depend
// on: the program installs its maker, releaser and request (TVarnoConexHTTP_InstallWebInfoHooks)
// before the first report. Without them an object holds no client, and a report that is due
// fails as a failed request (VNE_WEBINFO_REQUEST) without sending anything.
extern TVarnoConexHTTP *(*TVarnoServiceWebInfo_CreateHTTPHook)();
extern void (*TVarnoServiceWebInfo_DestroyHTTPHook)(TVarnoConexHTTP *ConexHTTP);
extern int (*TVarnoServiceWebInfo_RequestHTTPHook)(TVarnoConexHTTP *ConexHTTP, int IsPost, const char *URL,
                                                   TVarnoMemory *dataSend, TVarnoJSON *dataRecv,
                                                   TVarnoMemory *HeaderLine, const char *FileName_CAPeer);

class TVarnoServiceWebInfo {
public:
    TVarnoConexHTTP *ConexHTTP;  // owned; made by TVarnoServiceWebInfo_CreateHTTPHook, or null
    TVarnoMemory resultMsg;   // the service's message, or this client's failure text
    TVarnoMemory resultEcho;  // the service's "result_echo"
    TVarnoMemory CodReport;   // code of the request being made

    TVarnoServiceWebInfo();
    ~TVarnoServiceWebInfo();
    TVarnoServiceWebInfo(const TVarnoServiceWebInfo &) = delete;
    TVarnoServiceWebInfo &operator=(const TVarnoServiceWebInfo &) = delete;

    // Posts one report; resultValue (may be null) receives the reply's "result_value".
    // 0 accepted, VNE_EMPTY when no endpoint is configured (nothing sent), else one of the
    // VNE_WEBINFO_ codes.
    [[nodiscard]] VNError Request(int TypeWebInfo, TVarnoJSON *dataContent, TVarnoJSON *resultValue);
    // The exception report of the innermost scope (CurrentExceptCall may be null).
    [[nodiscard]] VNError Except_Report(int CanShowWindow, int StateOfExceptionCall, VNTryFrame *CurrentExceptCall);
    // Counts the usage event in AppUse and sends the history when it is due.
    [[nodiscard]] VNError Software_Usage(int UsageType);

    // The service's URL (endpoint + TWI_URL_PATH) into URL; 0 when no endpoint is set.
    static int GetServiceURL(TVarnoMemory *URL);
};

// The exception handler's report: sends Except_Report with a client of its own.
void TVarnoServiceWebInfo_ExceptReport(int ShowWindow, uint32_t StateOfExceptionCall,
                                       VNTryFrame *CurrentExceptCall);
