// HTTP client with a JSON reply.
#include "TVarnoConexHTTP.h"

#include <cstring>
#include <new>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoServiceWebInfo.h"

TVarnoConexHTTP::TVarnoConexHTTP() : TVarnoConexHTTPPlatform() {}

TVarnoConexHTTP::~TVarnoConexHTTP() = default;

int TVarnoConexHTTP::Request(int IsPost, const char *URL, TVarnoMemory *dataSend, TVarnoJSON *dataRecv,
                             TVarnoMemory *HeaderLine, const char *FileName_CAPeer)
{
    static const char *fn = "TVarnoConexHTTP::Request";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s dataSend=[%p] dataRecv=[%p]>\n", fn, (void *)dataSend, (void *)dataRecv);
    int result = 0;
    VNGUARD_BEGIN(fn)
        TVarnoMemory body;
        result = Request_Platform(IsPost, URL, dataSend, &body, HeaderLine, FileName_CAPeer);
        if (result && dataRecv) {
            static const uint8_t bom[3] = {0xEF, 0xBB, 0xBF};
            if (body.GetLen() >= 3 && std::memcmp(body.FileData, bom, 3) == 0)
                body.DeleteBytes(0, 3);
            if (!dataRecv->LoadFromMemory(body.GetTextSafe(), '{')) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao decodificar o JSON da resposta\n");
                result = 0;
            }
        }
    VNGUARD_END
    VNLOG(VNLVL_TRACE_CORE, fn, "</%s result=[%d]>\n", fn, result);
    return result;
}

static TVarnoConexHTTP *CreateWebInfoHTTP()
{
    return new (std::nothrow) TVarnoConexHTTP();
}

static void DestroyWebInfoHTTP(TVarnoConexHTTP *ConexHTTP)
{
    delete ConexHTTP;
}

static int RequestWebInfoHTTP(TVarnoConexHTTP *ConexHTTP, int IsPost, const char *URL, TVarnoMemory *dataSend,
                              TVarnoJSON *dataRecv, TVarnoMemory *HeaderLine, const char *FileName_CAPeer)
{
    return ConexHTTP->Request(IsPost, URL, dataSend, dataRecv, HeaderLine, FileName_CAPeer);
}

void TVarnoConexHTTP_InstallWebInfoHooks()
{
    TVarnoServiceWebInfo_CreateHTTPHook = CreateWebInfoHTTP;
    TVarnoServiceWebInfo_DestroyHTTPHook = DestroyWebInfoHTTP;
    TVarnoServiceWebInfo_RequestHTTPHook = RequestWebInfoHTTP;
}
