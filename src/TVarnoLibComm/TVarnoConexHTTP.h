#pragma once
// HTTP client with a JSON reply: the reply body of a successful request is decoded into a
// JSON document, from its first "{" on (a UTF-8 byte-order mark at its start is dropped).
#include "TVarnoConexHTTPPlatform_Linux.h"
#include "TVarnoJSON.h"

class TVarnoConexHTTP : public TVarnoConexHTTPPlatform {
public:
    TVarnoMemory Extra;  // not used by Request

    TVarnoConexHTTP();
    ~TVarnoConexHTTP();

    // Request_Platform without a multipart body; with a dataRecv the reply must decode as
    // JSON. 1 or 0.
    int Request(int IsPost, const char *URL, TVarnoMemory *dataSend, TVarnoJSON *dataRecv,
                TVarnoMemory *HeaderLine, const char *FileName_CAPeer);
};

// Installs the web-service client's maker, releaser and request of its HTTP client
// (TVarnoServiceWebInfo_CreateHTTPHook and the two beside it): a program calls it before
// TVarnoAPP_Start, so that the usage and exception reports can be sent.
void TVarnoConexHTTP_InstallWebInfoHooks();
