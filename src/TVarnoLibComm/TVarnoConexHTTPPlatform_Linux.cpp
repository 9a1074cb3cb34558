// HTTP client over libcurl's easy interface.
#include "TVarnoConexHTTPPlatform_Linux.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

namespace {

// libcurl's global start, once for the process; never stopped, so a request on one thread
// can never find it stopped by an object destroyed on another.
std::once_flag g_curlOnce;
CURLcode g_curlGlobal = CURLE_OK;

CURLcode CurlGlobalStart()
{
    std::call_once(g_curlOnce, [] { g_curlGlobal = curl_global_init(CURL_GLOBAL_ALL); });
    return g_curlGlobal;
}

// Type of the previous trace call, for the title lines (none at start).
std::atomic<int> g_lastTraceType{-1};

int CurlTrace(CURL *handle, curl_infotype type, char *data, size_t size, void *userptr)
{
    return web_traceFunc(handle, (int)type, data, size, userptr);
}

const char *ContentTypeHeader(uint8_t type)
{
    switch (type) {
    case VNHTTP_CT_JSON:
        return "Content-Type: application/json";
    case VNHTTP_CT_XML:
        return "Content-Type: text/xml";
    case VNHTTP_CT_SOAP:
        return "Content-Type: soap+xml";
    case VNHTTP_CT_MULTIPART:
        return "Content-Type: multipart/form-data";
    default:
        return nullptr;
    }
}

}  // namespace

size_t web_writeFunc(char *Bytes, size_t Size, size_t Count, void *Context)
{
    size_t n = Size * Count;
    TVarnoHTTPRecvContext *ctx = static_cast<TVarnoHTTPRecvContext *>(Context);
    if (!ctx)
        return n;
    if (ctx->WriteHandler && !ctx->WriteHandler(ctx->WriteHandlerData, Bytes, n))
        return n;
    if (ctx->dataRecv && n > 0) {
        uint64_t total = (uint64_t)ctx->dataRecv->GetLen() + n;
        if ((ctx->MaxRecv && total > ctx->MaxRecv) || total > VNMEMORY_MAX_LEN) {
            ctx->Overflow = 1;
            return 0;  // ends the transfer with a write error
        }
        if (!ctx->dataRecv->Add(Bytes, (uint32_t)n))
            return 0;
    }
    return n;
}

int web_traceFunc(void *Handle, int Type, char *Text, size_t Size, void *User)
{
    static const char *fn = "web_traceFunc";
    if (!_VNDEBUG)
        return 0;
    if (Type == CURLINFO_SSL_DATA_OUT) {
        int count = Size > 0x7FFFFFFF ? 0x7FFFFFFF : (int)Size;
        VNDUMP(VNLVL_INFO_HTTP, fn, "Send SSL data", Text, count);
        return 0;
    }
    if (Type < CURLINFO_TEXT || Type > CURLINFO_DATA_OUT)
        return 0;
    std::string text(Text ? Text : "", Text ? Size : 0);
    int previous = g_lastTraceType.exchange(Type);
    switch (Type) {
    case CURLINFO_TEXT:
        VNLOG(VNLVL_INFO_HTTP, fn, "CURLINFO_TEXT: %s", text.c_str());
        break;
    case CURLINFO_HEADER_IN:
        if (previous != Type)
            VNLOG(VNLVL_INFO_HTTP, fn, "<= Recv header:\n");
        VNLOG(VNLVL_INFO_HTTP, fn, "%s", text.c_str());
        break;
    case CURLINFO_HEADER_OUT:
        if (previous != Type)
            VNLOG(VNLVL_INFO_HTTP, fn, "=> Send header\n");
        VNLOG(VNLVL_INFO_HTTP, fn, "%s", text.c_str());
        break;
    case CURLINFO_DATA_IN:
        if (previous != Type)
            VNLOG(VNLVL_INFO_HTTP, fn, "<= Recv data\n");
        VNLOG(VNLVL_INFO_HTTP, fn, "%s\n", text.c_str());
        break;
    case CURLINFO_DATA_OUT:
        if (previous != Type)
            VNLOG(VNLVL_INFO_HTTP, fn, "=> Send data\n");
        VNLOG(VNLVL_INFO_HTTP, fn, "%s\n", text.c_str());
        break;
    default:
        break;
    }
    return 0;
}

const std::atomic<int> *TVarnoConexHTTPPlatform::StopFlag = nullptr;

namespace {

bool StopAsked()
{
    const std::atomic<int> *flag = TVarnoConexHTTPPlatform::StopFlag;
    return flag && flag->load() != 0;
}

// curl_easy_perform, but through a multi handle polled in short slices, so that a stop
// request ends a transfer whose server never answers (CURLE_ABORTED_BY_CALLBACK). The
// transfer's own time limits stay those set on the easy handle.
CURLcode Perform(CURL *curl)
{
    if (StopAsked())
        return CURLE_ABORTED_BY_CALLBACK;
    CURLM *multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    for (bool done = false; !done;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc == CURLM_OK) {
            int queued = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (!done && running == 0) {  // ended without a message: nothing more will come
                result = CURLE_RECV_ERROR;
                done = true;
            }
        } else {
            result = CURLE_OUT_OF_MEMORY;
            done = true;
        }
        if (done)
            break;
        if (StopAsked()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, TVarnoConexHTTPPlatform::kStopPollMs, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
}

}  // namespace

TVarnoConexHTTPPlatform::TVarnoConexHTTPPlatform()
    : resultCurl(0), TimeOut_ms(VNHTTP_TIMEOUT_MS_DEFAULT), ContentType(VNHTTP_CT_JSON),
      HttpCodeResponse(0), WriteHandler(nullptr), WriteHandlerData(nullptr), MaxRecv(VNHTTP_MAX_RECV)
{
    CURLcode rc = CurlGlobalStart();
    resultCurl = (int32_t)rc;
    if (rc != CURLE_OK)
        VNLOG(VNLVL_ERROR, "TVarnoConexHTTPPlatform::TVarnoConexHTTPPlatform",
              "Erro curl_global_init, resultCurl=[%d][%s]", (int)rc, curl_easy_strerror(rc));
}

TVarnoConexHTTPPlatform::~TVarnoConexHTTPPlatform() = default;

int TVarnoConexHTTPPlatform::Request_Platform(int IsPost, const char *URL, TVarnoMemory *dataSend,
                                              TVarnoMemory *dataRecv, TVarnoMemory *HeaderLine,
                                              const char *FileName_CAPeer)
{
    return Request_Platform(IsPost, URL, dataSend, dataRecv, HeaderLine, FileName_CAPeer, nullptr);
}

int TVarnoConexHTTPPlatform::Request_Platform(int IsPost, const char *URL, TVarnoMemory *dataSend,
                                              TVarnoMemory *dataRecv, TVarnoMemory *HeaderLine,
                                              const char *FileName_CAPeer,
                                              TVarnoMemoryListInfo *dataMimeSend)
{
    static const char *fn = "TVarnoConexHTTPPlatform::Request_Platform";
    VNLOG(VNLVL_TRACE_CORE, fn,
          "<%s IsPost=[%d] URL=[%s], dataSend=[%p] dataRecv=[%p] FileName_CAPeer=[%p] dataMimeSend=[%p]>\n", fn,
          IsPost, URL ? URL : "(null)", (void *)dataSend, (void *)dataRecv, (const void *)FileName_CAPeer,
          (void *)dataMimeSend);
    int result = 0;
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    curl_mime *mime = nullptr;
    TVarnoHTTPRecvContext recv = {dataRecv, WriteHandler, WriteHandlerData, MaxRecv, 0};
    HttpCodeResponse = 0;
    VNGUARD_BEGIN(fn)
    do {
        if (!URL || !*URL) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido URL=[%p]\n", (const void *)URL);
            break;
        }
        if (CurlGlobalStart() != CURLE_OK) {
            resultCurl = (int32_t)CurlGlobalStart();
            VNLOG(VNLVL_ERROR, fn, "Erro curl_global_init, resultCurl=[%d][%s]", (int)resultCurl,
                  curl_easy_strerror((CURLcode)resultCurl));
            break;
        }
        // 1. Easy handle.
        curl = curl_easy_init();
        if (!curl) {
            resultCurl = CURLE_FAILED_INIT;
            VNLOG(VNLVL_ERROR, fn, "Erro curl_easy_init, resultCurl=[%d][%s] URL=[%s]\n", (int)resultCurl,
                  curl_easy_strerror((CURLcode)resultCurl), URL);
            break;
        }
        // No signals (requests run on any thread); only http and https, no redirections.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // A name lookup still under way when the transfer ends (its time limit, a stop) is
        // left to finish on its own: the handle's clean-up would otherwise wait for it, as
        // long as the resolver takes (10 s and more with a DNS server that never answers).
#if LIBCURL_VERSION_NUM >= 0x075700
        curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
        // 2. Client certificate.
        if (ClientCert.GetLen() > 0) {
            curl_blob cert = {ClientCert.FileData, ClientCert.GetLen(), CURL_BLOB_COPY};
            curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
            curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
            if (ClientKey.GetLen() > 0) {
                curl_blob key = {ClientKey.FileData, ClientKey.GetLen(), CURL_BLOB_COPY};
                curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
                curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
            }
            if (ClientKeyPassword.GetLen() > 0)
                curl_easy_setopt(curl, CURLOPT_KEYPASSWD, ClientKeyPassword.GetText());
        }
        // 3. The peer and its host name are verified in every case.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (FileName_CAPeer) {
            if (!VNRP.FileExists(FileName_CAPeer)) {
                VNLOG(VNLVL_ERROR, fn, "Não foi possivel encontrar a CA para verificar o Peer, FileName_CAPeer=[%s]\n",
                      FileName_CAPeer);
                break;
            }
            curl_easy_setopt(curl, CURLOPT_CAINFO, FileName_CAPeer);
        }
        // 4. Tracing of the transfer.
        if (_VNDEBUG && _VNDEBUG->CheckLvl(VNLVL_INFO_HTTP)) {
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, CurlTrace);
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        }
        // 5. Body.
        if (dataSend && dataSend->GetLen() > 0) {
            if (IsPost) {
                // The text up to its first NUL byte; libcurl copies it.
                curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, dataSend->GetTextSafe());
            } else {
                VNLOG(VNLVL_ERROR, fn, "IMPLEMENTAR AQUI A PASSAGEM DE PARAMETROS NA URL\n");
            }
        }
        // 6. Header list.
        bool headerFailed = false;
        if (HeaderLine && HeaderLine->GetLen() > 0 && HeaderLine->GetTextSafe()[0]) {
            curl_slist *h = curl_slist_append(headers, HeaderLine->GetTextSafe());
            if (!h)
                headerFailed = true;
            else
                headers = h;
        }
        if (const char *ct = ContentTypeHeader(ContentType)) {
            curl_slist *h = curl_slist_append(headers, ct);
            if (!h)
                headerFailed = true;
            else
                headers = h;
        }
        if (headerFailed) {
            VNLOG(VNLVL_ERROR, fn, "Falha na curl_slist_append\n");
            break;
        }
        if (headers)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // 7. Receiving.
        // Without a buffer the body is dropped (libcurl's own default writes it to the
        // standard output).
        if (dataRecv)
            dataRecv->Clear();
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, web_writeFunc);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &recv);
        // 8. Multipart body.
        if (dataMimeSend && dataMimeSend->Count() > 0) {
            mime = curl_mime_init(curl);
            if (!mime) {
                VNLOG(VNLVL_ERROR, fn, "Falha na curl_mime_init\n");
                break;
            }
            bool partFailed = false;
            for (uint32_t i = 0; i < dataMimeSend->Count() && !partFailed; i++) {
                TVarnoMemory *value = dataMimeSend->GetValueItem(i);
                const char *name = dataMimeSend->GetName(i);
                curl_mimepart *part = curl_mime_addpart(mime);
                if (!part || curl_mime_name(part, name ? name : "") != CURLE_OK ||
                    curl_mime_data(part, value ? (const char *)value->FileData : "",
                                   value ? value->GetLen() : 0) != CURLE_OK)
                    partFailed = true;
            }
            if (partFailed) {
                VNLOG(VNLVL_ERROR, fn, "Falha na curl_mime_addpart\n");
                break;
            }
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        }
        // 9. Limits and address.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)TimeOut_ms);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)TimeOut_ms);
        curl_easy_setopt(curl, CURLOPT_URL, URL);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Varno");
        // 10. Transfer, watching the stop request.
        CURLcode rc = Perform(curl);
        resultCurl = (int32_t)rc;
        if (rc != CURLE_OK) {
            if (recv.Overflow)
                VNLOG(VNLVL_ERROR, fn, "Resposta maior que o limite, MaxRecv=[%u]\n", MaxRecv);
            VNLOG(VNLVL_ERROR, fn, "Erro curl_easy_perform, resultCurl=[%d][%s] URL=[%s]\n", (int)rc,
                  curl_easy_strerror(rc), URL);
            break;
        }
        // 11. Status.
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        HttpCodeResponse = (int32_t)code;
        if (code != 200) {
            VNLOG(VNLVL_ERROR, fn, "Erro curl_easy_getinfo, HttpCodeResponse=[%d][%02X]\n", (int)HttpCodeResponse,
                  (unsigned)HttpCodeResponse);
            break;
        }
        // 12. Success: the body ends with one zero byte.
        if (dataRecv && !dataRecv->AddByte(0))
            break;
        result = 1;
    } while (false);
    VNGUARD_END
    // 14. The transfer is over: release the handle, the header list and the MIME parts.
    if (curl)
        curl_easy_cleanup(curl);
    if (headers)
        curl_slist_free_all(headers);
    if (mime)
        curl_mime_free(mime);
    // 15. The reply body, for diagnosis (readable by the service's user only).
    if (result && dataRecv) {
        TVarnoMemory path;
        if (VNRP.AppGetPath(VNPATH_DUMP, &path) == VNE_OK && path.AddString("/" VNHTTP_DUMP_RECV))
            VNRP.SaveFileOwnerOnly(path.GetTextSafe(), dataRecv->FileData, dataRecv->GetLen());
    }
    VNLOG(VNLVL_TRACE_CORE, fn, "</%s result=[%d]>\n", fn, result);
    return result;
}
