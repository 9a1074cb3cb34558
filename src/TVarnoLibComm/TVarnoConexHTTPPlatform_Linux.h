#pragma once
// One HTTP or HTTPS request per call over libcurl's easy interface; the reply body is
// collected in a byte buffer. libcurl's global state is started once for the process and
// kept until it ends, so no request of another thread ever finds it stopped.
//
// The peer and its host name are always verified: against FileName_CAPeer when one is
// given, else against the TLS library's default CA store. Only http and https URLs are
// followed; redirections are not.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"

// Write handler: called with the reply bytes as they arrive; 0 drops them, any other value
// keeps them.
typedef int (*TVarnoHTTPWriteHandler)(void *HandlerData, const void *Bytes, size_t Count);

// Receiving context of web_writeFunc.
struct TVarnoHTTPRecvContext {
    TVarnoMemory *dataRecv;              // may be null
    TVarnoHTTPWriteHandler WriteHandler;  // may be null
    void *WriteHandlerData;
    uint32_t MaxRecv;                     // most bytes kept in dataRecv; 0 = no limit
    int Overflow;                         // set when the reply went beyond MaxRecv
};

// Content-Type header chosen by ContentType.
enum : uint8_t {
    VNHTTP_CT_NONE = 0,
    VNHTTP_CT_JSON = 1,       // "Content-Type: application/json"
    VNHTTP_CT_XML = 2,        // "Content-Type: text/xml"
    VNHTTP_CT_SOAP = 3,       // "Content-Type: soap+xml"
    VNHTTP_CT_MULTIPART = 4,  // "Content-Type: multipart/form-data"
};

#define VNHTTP_TIMEOUT_MS_DEFAULT 5000
// Largest reply body kept: a longer reply ends its transfer with a failure.
#define VNHTTP_MAX_RECV (1u << 20)
// Name of the saved reply body in the dump folder.
#define VNHTTP_DUMP_RECV "ConexCurl_dataRecv.html"

class TVarnoConexHTTPPlatform {
public:
    // The process's stop request: while it points at a non-zero value a request in progress
    // ends within a tenth of a second (result 0) and a new one is not sent. The program sets
    // it to its stop-signal flag before the first request; null (the default) never stops.
    static const std::atomic<int> *StopFlag;
    // Most time a transfer waits on the network before it looks at StopFlag again.
    static constexpr int kStopPollMs = 50;

    int32_t resultCurl;           // last libcurl result (first that of the global start)
    uint32_t TimeOut_ms;          // limit of a whole transfer
    uint8_t ContentType;          // VNHTTP_CT_*
    TVarnoMemory ClientCert;      // PEM client certificate; empty = none
    TVarnoMemory ClientKey;       // PEM private key of the certificate
    TVarnoMemory ClientKeyPassword;
    int32_t HttpCodeResponse;     // HTTP status of the last transfer
    TVarnoHTTPWriteHandler WriteHandler;
    void *WriteHandlerData;
    uint32_t MaxRecv;             // VNHTTP_MAX_RECV

    TVarnoConexHTTPPlatform();
    ~TVarnoConexHTTPPlatform();
    TVarnoConexHTTPPlatform(const TVarnoConexHTTPPlatform &) = delete;
    TVarnoConexHTTPPlatform &operator=(const TVarnoConexHTTPPlatform &) = delete;

    // One request. dataSend, dataRecv, HeaderLine, FileName_CAPeer and dataMimeSend may be
    // null. On success (status 200) dataRecv holds the body followed by one zero byte that
    // counts in its length, and is saved as VNHTTP_DUMP_RECV in the dump folder. 1 or 0.
    int Request_Platform(int IsPost, const char *URL, TVarnoMemory *dataSend, TVarnoMemory *dataRecv,
                         TVarnoMemory *HeaderLine, const char *FileName_CAPeer,
                         TVarnoMemoryListInfo *dataMimeSend);
    int Request_Platform(int IsPost, const char *URL, TVarnoMemory *dataSend, TVarnoMemory *dataRecv,
                         TVarnoMemory *HeaderLine, const char *FileName_CAPeer);
};

// libcurl's write callback: keeps the bytes (unless the write handler drops them) and
// answers the count offered; a reply beyond the context's MaxRecv answers 0, which ends the
// transfer.
size_t web_writeFunc(char *Bytes, size_t Size, size_t Count, void *Context);
// libcurl's debug callback (type is libcurl's information type): writes the transfer to the
// log at level 0x20000020. Always 0.
int web_traceFunc(void *Handle, int Type, char *Text, size_t Size, void *User);
