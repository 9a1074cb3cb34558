#include "TVarnoPCSC_VarnoComunica.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TVarnoConexBase.h"
#include "TVarnoConexIP.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoJSON.h"
#include "TVarnoDateTime.h"
#include "TVarnoPCSCMessages.h"
#include "TVarnoPCSC_VarnoComunicaWatch.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"  // the SCARD_STATE_ bits

namespace {

const char *kAllReaders = "SCard$AllReaders";

// A failed exchange: 147 is replaced by the operation's own value, any other failure is
// logged with the operation's name.
VNError ExchangeFailure(VNError result, uint16_t code, VNError replace147)
{
    if (result == VNE_NO_CONNECTION)
        return replace147;
    VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoComunica", "Erro na %s result=[%d]\n",
          FPCSC_FunctionName(code), result);
    return result;
}

// A server that does not take the connection (its host drops the SYNs) is given the same
// time as one that does not answer.
void LimitConnect(TVarnoConexClientBase *Client, int32_t LimitSec = TVarnoPCSC_VarnoComunica::AnswerLimitSec)
{
    if (auto *ip = dynamic_cast<TVarnoConexClientIP *>(Client))
        ip->ConnectLimitMs = LimitSec * 1000;
}

// The result of an exchange: the server's word, or a failure of the link. Word 4 (a
// failure with no PC/SC result of its own, as the server's pcsc-lite answered a result
// outside the map) is SCARD_F_UNKNOWN_ERROR, which this service sends its own clients as
// word 4 again: a chain of services answers what the first one answered.
uint32_t ResultOfWord(VNError Word)
{
    return Word == VNE_SYSTEM_FAIL ? (uint32_t)VNSC_F_UNKNOWN_ERROR : TVarnoPCSCBase::VNErrorToResult(Word);
}

VNError BadLength(uint16_t code, uint32_t expected, const TVarnoMemory &recv)
{
    VNLOG(VNLVL_ERROR, "TVarnoPCSC_VarnoComunica",
          "Len Recebido invalido, '%s', LenWaitRecv=[%d] MsgRecv.LenFileData=[%llu]\n",
          FPCSC_FunctionName(code), (int)expected, (unsigned long long)recv.LenFileData);
    return VNE_INVALID_MSG_LEN;
}

// How long operation Code waits for the server's answer, in seconds (-1: no limit). Only
// what a server answers at once whatever its other clients do has a limit: opening,
// checking and closing a context and listing its readers (pcsc-lite answers them from its
// own tables), and the card's status. Everything that reaches a card or waits on another
// client's transaction there has none, as in pcsc-lite: Connect, Reconnect and Disconnect
// wait until another client's transaction ends, BeginTransaction until it may begin,
// EndTransaction, Transmit, Control and the attributes until the card or reader answers
// (a PIN typed at a pad, a slow card). They end when the client leaves, the session ends or
// the link dies. Status-change waits are not sent on the session's link: the shared
// watcher's have a limit of their own (TVarnoRemoteReaderWatch).
int32_t AnswerLimitOf(const TVarnoPCSC_VarnoComunica *Backend, uint16_t Code)
{
    switch (Code) {
    case FPCSC_SCardEstablishContext:
    case FPCSC_SCardReleaseContext:
    case FPCSC_SCardIsValidContext:
    case FPCSC_SCardListReaders:
    case FPCSC_SCardListReaderGroups:
    case FPCSC_SCardStatus:
        return Backend->LimitSec;
    default:
        return -1;
    }
}

// One exchange of operation Code: the request that Build writes (built in the buffer it is
// sent from) goes out and the answer lands in Recv. A failure is mapped and logged by
// ExchangeFailure.
template <class Build>
VNError Exchange(TVarnoPCSC_VarnoComunica *Backend, uint16_t Code, VNError Replace147, TVarnoMemory *Recv,
                 Build build)
{
    TVarnoMemory send;
    VNError result = FPCSC_BuildInto(&send, build);
    if (result == 0)
        result = Backend->ProcessaMessage(Code, &send, Recv, AnswerLimitOf(Backend, Code));
    if (result != 0)
        result = ExchangeFailure(result, Code, Replace147);
    return result;
}

}  // namespace

TVarnoPCSC_VarnoComunica::TVarnoPCSC_VarnoComunica() : PortNumber(0), TypeConexao(0)
{
    TypePCSC = PCSC_BT_VarnoComunica;
}

TVarnoPCSC_VarnoComunica::~TVarnoPCSC_VarnoComunica()
{
    (void)MemFreeList_Free(1, nullptr);  // frees every buffer; nothing is left to report
    LinkDrop();
    Watch.reset();  // the last back-end of the server ends its watcher
}

VNError TVarnoPCSC_VarnoComunica::LinkConfig()
{
    std::lock_guard<std::mutex> lock(LinkMutex);
    VNError result = Comunica.Config(TypeConexao, PortNumber, &HostName, nullptr);
    if (result == 0) {
        ComunicaProtocol.ConexClientBase = Comunica.VarnoConexClient;
        if (!ComunicaProtocol.PeerHeard)
            ComunicaProtocol.PeerHeard =
                TVarnoRemoteReaderWatch::PeerHeardOf(TypeConexao, PortNumber, HostName.GetTextSafe());
        LimitConnect(Comunica.VarnoConexClient, LimitSec);
    }
    return result;
}

void TVarnoPCSC_VarnoComunica::LinkDrop()
{
    std::lock_guard<std::mutex> lock(LinkMutex);
    // The protocol must not point at the client object that the facade frees.
    ComunicaProtocol.ConexClientBase = nullptr;
    (void)Comunica.Disconnect();  // 147 when it never connected; it is freed either way
}

int TVarnoPCSC_VarnoComunica::LinkIsUp()
{
    TVarnoConexClientBase *conex = ComunicaProtocol.ConexClientBase;
    return conex != nullptr && conex->CheckConnected() == 0;
}

uint32_t TVarnoPCSC_VarnoComunica::CancelWaits()
{
    std::lock_guard<std::mutex> lock(LinkMutex);
    IsAbandoned.store(true);
    if (Comunica.VarnoConexClient != nullptr)
        (void)Comunica.VarnoConexClient->Shutdown();  // wakes the exchange; it then closes the connection
    {
        // a status-change wait sees IsAbandoned once woken
        std::lock_guard<std::mutex> w(WaitMutex);
    }
    WaitWake.notify_all();
    return 0;
}

VNError TVarnoPCSC_VarnoComunica::ProcessaMessage(uint16_t CodeFunction, TVarnoMemory *MsgSend,
                                                  TVarnoMemory *MsgRecv, int32_t TimeOutSeg)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::ProcessaMessage";
    if (!MsgSend || !MsgRecv) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, MsgSend=[%p] MsgRecv=[%p]\n", (void *)MsgSend,
              (void *)MsgRecv);
        return VNE_INVALID_PARAM;
    }
    if (IsAbandoned.load()) {
        VNLOG(VNLVL_WARN, fn, "Sessao encerrada, nada enviado, CodeFunction=[%d]\n", CodeFunction);
        return VNE_NO_CONNECTION;
    }
    if (CodeFunction != FPCSC_SCardEstablishContext && OpenCount == 0) {
        VNLOG(VNLVL_ERROR, fn, "Contexto nao estabelecido, CodeFunction=[%d] OpenCount=[%u]\n",
              CodeFunction, OpenCount);
        return VNE_PCSC_NO_CONTEXT;
    }
    VNError result = 0;
    if (!Comunica.IsConfigured) {
        result = LinkConfig();
        if (result != 0)
            return result;
    }
    // The server frees a session's contexts and cards when its connection closes: once the
    // connection on which they were made is gone, only a new EstablishContext (which
    // connects again) makes sense.
    const int contextHeld = CodeFunction != FPCSC_SCardEstablishContext && OpenCount != 0;
    if (contextHeld && !LinkIsUp()) {
        VNLOG(VNLVL_ERROR, fn, "Conexao com o servidor perdida, contexto descartado, CodeFunction=[%d]\n",
              CodeFunction);
        return VNE_PCSC_CONTEXT_LOST;
    }
    MsgRecv->Clear();
    VNDUMP(VNLVL_INFO_DETAIL, fn, "PCSC_SND:", MsgSend->FileData, (int)MsgSend->LenFileData);
    result = ComunicaProtocol.SendAndReceiveMessage(CodeFunction, MsgSend, MsgRecv, TimeOutSeg,
                                                    TimeOutSeg < 0 ? -1 : 0);
    if (result == VNE_TIMEOUT) {
        // The server did not answer in time: its late answer would be taken for the next
        // one's, so the connection goes (the server then frees this session's contexts and
        // cards), and the caller is left without this back-end for the call.
        VNLOG(VNLVL_ERROR, fn, "Servidor nao respondeu em %d s, conexao fechada, CodeFunction=[%d]\n", TimeOutSeg,
              CodeFunction);
        LinkDrop();
    }
    if (result != 0 && contextHeld && !LinkIsUp()) {
        VNLOG(VNLVL_ERROR, fn, "Conexao com o servidor perdida, result=[%d] CodeFunction=[%d]\n", result,
              CodeFunction);
        result = VNE_PCSC_CONTEXT_LOST;
    }
    VNLOG(VNLVL_INFO_DETAIL, fn, "PCSC_Processando[%d][%s] result=[%d] MsgRecv->LenFileData=[%llu]\n",
          CodeFunction, FPCSC_FunctionName(CodeFunction), result,
          (unsigned long long)MsgRecv->LenFileData);
    if (MsgRecv->LenFileData)
        VNDUMP(VNLVL_INFO_DETAIL, fn, "PCSC_RCV:", MsgRecv->FileData, (int)MsgRecv->LenFileData);
    return result;
}

uint32_t TVarnoPCSC_VarnoComunica::SCardEstablishContext(uint32_t dwScope, const void *, const void *,
                                                         uint32_t *phContext)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardEstablishContext";
    VNError result = VNE_SYSTEM_FAIL;
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    VNGUARD_BEGIN(fn)
    if (!phContext) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, phContext=[%p]\n", (void *)phContext);
        result = VNE_INVALID_PARAM;
    } else {
        *phContext = 0;
        TVarnoMemory recv;
        result = Exchange(this, FPCSC_SCardEstablishContext, VNE_NO_CONNECTION, &recv,
                          [&](FPCSC_Writer w) { FPCSC_BuildReqU32(w, dwScope); });
        if (result == 0 && FPCSC_ParseAnsU32(recv.FileData, recv.LenFileData, phContext) != VNE_OK)
            result = BadLength(FPCSC_SCardEstablishContext, FPCSC_LEN_WORD, recv);
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, result);
    return ResultOfWord(result);
}

uint32_t TVarnoPCSC_VarnoComunica::SCardReleaseContext(uint32_t hContext)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardReleaseContext";
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    VNGUARD_BEGIN(fn)
    TVarnoMemory recv;
    VNError result = Exchange(this, FPCSC_SCardReleaseContext, 0, &recv,
                              [&](FPCSC_Writer w) { FPCSC_BuildReqU32(w, hContext); });
    if (result != 0) {
        // The last context is gone with a broken link: drop the connection; the next
        // EstablishContext configures a new one.
        if (OpenCount == 1)
            LinkDrop();  // the link is broken already
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, 0);
    return 0;
}

uint32_t TVarnoPCSC_VarnoComunica::SCardIsValidContext(uint32_t hContext)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardIsValidContext";
    VNError result = VNE_SYSTEM_FAIL;
    VNGUARD_BEGIN(fn)
    TVarnoMemory recv;
    result = Exchange(this, FPCSC_SCardIsValidContext, VNE_PCSC_INVALID_HANDLE, &recv,
                      [&](FPCSC_Writer w) { FPCSC_BuildReqU32(w, hContext); });
    VNGUARD_END
    return ResultOfWord(result);
}

uint32_t TVarnoPCSC_VarnoComunica::SCardConnect(uint32_t hContext, const char *szReader,
                                                uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                                                uint32_t *phCard, uint32_t *pdwActiveProtocol)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardConnect";
    VNError result = VNE_SYSTEM_FAIL;
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    VNGUARD_BEGIN(fn)
    if (!szReader || !phCard) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, szReader=[%p] phCard=[%p]\n", (const void *)szReader,
              (void *)phCard);
        result = VNE_INVALID_PARAM;
    } else {
        TVarnoMemory recv;
        uint32_t hCard = 0, dwActiveProtocol = 0;
        result = Exchange(this, FPCSC_SCardConnect, VNE_PCSC_NOT_READY, &recv, [&](FPCSC_Writer w) {
            FPCSC_BuildReqConnect(w, hContext, dwShareMode, dwPreferredProtocols, szReader);
        });
        if (result == 0 &&
            FPCSC_ParseAnsConnect(recv.FileData, recv.LenFileData, &hCard, &dwActiveProtocol) != VNE_OK) {
            result = BadLength(FPCSC_SCardConnect, FPCSC_LEN_ANS_CONNECT, recv);
        } else if (result == 0) {
            *phCard = hCard;
            if (pdwActiveProtocol)
                *pdwActiveProtocol = dwActiveProtocol;
        }
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, result);
    return ResultOfWord(result);
}

uint32_t TVarnoPCSC_VarnoComunica::SCardReconnect(uint32_t hCard, uint32_t dwShareMode,
                                                  uint32_t dwPreferredProtocols, uint32_t dwInitialization,
                                                  uint32_t *pdwActiveProtocol)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardReconnect";
    VNError result = VNE_SYSTEM_FAIL;
    VNGUARD_BEGIN(fn)
    if (!pdwActiveProtocol) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, pdwActiveProtocol=[%p]\n", (void *)pdwActiveProtocol);
        result = VNE_INVALID_PARAM;
    } else {
        TVarnoMemory recv;
        result = Exchange(this, FPCSC_SCardReconnect, VNE_PCSC_NOT_READY, &recv, [&](FPCSC_Writer w) {
            FPCSC_BuildReqReconnect(w, hCard, dwShareMode, dwPreferredProtocols, dwInitialization);
        });
        if (result == 0 && FPCSC_ParseAnsU32(recv.FileData, recv.LenFileData, pdwActiveProtocol) != VNE_OK)
            result = BadLength(FPCSC_SCardReconnect, FPCSC_LEN_WORD, recv);
    }
    VNGUARD_END
    return ResultOfWord(result);
}

// Operations with a request of one or two words and no answer data.
VNError TVarnoPCSC_VarnoComunica::SimpleCall(const char *fn, uint16_t Code, VNError Replace147,
                                             uint32_t hCard, const uint32_t *dwDisposition)
{
    VNError result = VNE_SYSTEM_FAIL;
    VNGUARD_BEGIN(fn)
    TVarnoMemory recv;
    result = Exchange(this, Code, Replace147, &recv, [&](FPCSC_Writer w) {
        if (dwDisposition)
            FPCSC_BuildReqCardDisposition(w, hCard, *dwDisposition);
        else
            FPCSC_BuildReqU32(w, hCard);
    });
    VNGUARD_END
    return result;
}

uint32_t TVarnoPCSC_VarnoComunica::SCardDisconnect(uint32_t hCard, uint32_t dwDisposition)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardDisconnect";
    return ResultOfWord(SimpleCall(fn, FPCSC_SCardDisconnect, 0, hCard, &dwDisposition));
}

uint32_t TVarnoPCSC_VarnoComunica::SCardBeginTransaction(uint32_t hCard)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardBeginTransaction";
    return ResultOfWord(SimpleCall(fn, FPCSC_SCardBeginTransaction, VNE_PCSC_NOT_READY, hCard, nullptr));
}

uint32_t TVarnoPCSC_VarnoComunica::SCardEndTransaction(uint32_t hCard, uint32_t dwDisposition)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardEndTransaction";
    return ResultOfWord(SimpleCall(fn, FPCSC_SCardEndTransaction, VNE_PCSC_NOT_READY, hCard, &dwDisposition));
}

uint32_t TVarnoPCSC_VarnoComunica::SCardStatus(uint32_t, char *, uint32_t *, uint32_t *, uint32_t *,
                                               uint8_t *, uint32_t *)
{
    return NotImplemented("TVarnoPCSC_VarnoComunica::SCardStatus");
}

// ---------------------------------------------------------------------------------------
// Status-change waits: the readers' states come from the server's shared watcher; a wait
// looks at them and sleeps until the watcher tells of a change.

namespace {

// The reader a presented name of Names stands for, in every session of the server: its
// reader part and its place among the names with that part. 0 when Name is not in Names.
int ReaderKey(const std::vector<std::string> &Names, const char *Name, std::string *Part, uint32_t *Place)
{
    if (Name == nullptr)
        return 0;
    *Part = TVarnoRemoteReaderWatch::ReaderPart(Name);
    *Place = 0;
    for (const std::string &n : Names) {
        if (n == Name)
            return 1;
        *Place += TVarnoRemoteReaderWatch::ReaderPart(n) == *Part ? 1 : 0;
    }
    return 0;
}

void SetUnknown(SCARD_READERSTATE_32BITS &r)
{
    r.dwEventState = VNSC_STATE_UNKNOWN;
    r.cbAtr = 0;
    std::memset(r.rgbAtr, 0, sizeof r.rgbAtr);
}

}  // namespace

TVarnoRemoteReaderWatch *TVarnoPCSC_VarnoComunica::Watcher()
{
    if (!Watch)
        Watch = TVarnoRemoteReaderWatch::Acquire(TypeConexao, PortNumber, HostName.GetTextSafe());
    return Watch.get();
}

void TVarnoPCSC_VarnoComunica::AddWaitListener(TVarnoPCSCWaitListener *Listener)
{
    if (TVarnoRemoteReaderWatch *watch = Watcher())
        watch->AddListener(Listener);
}

uint32_t TVarnoPCSC_VarnoComunica::FirstLookLeftMs()
{
    TVarnoRemoteReaderWatch *watch = Watcher();
    return watch == nullptr ? 0 : watch->FirstLookLeftMs(PeerAnswerMs.load());
}

bool TVarnoPCSC_VarnoComunica::CountReaders(uint32_t *Count)
{
    TVarnoRemoteReaderWatch *watch = Watcher();
    return watch != nullptr && Count != nullptr && watch->CountReaders(Count);
}

void TVarnoPCSC_VarnoComunica::RemoveWaitListener(TVarnoPCSCWaitListener *Listener)
{
    if (Watch)
        Watch->RemoveListener(Listener);
}

void TVarnoPCSC_VarnoComunica::OnReaderStatesChanged()
{
    {
        std::lock_guard<std::mutex> w(WaitMutex);
        WaitChanges++;
    }
    WaitWake.notify_all();
}

uint32_t TVarnoPCSC_VarnoComunica::LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders,
                                              bool *Changed, bool *CanChange)
{
    bool settled = true;
    return Look(rgReaderStates, cReaders, Changed, CanChange, &settled);
}

uint32_t TVarnoPCSC_VarnoComunica::Look(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                                        bool *CanChange, bool *Settled)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::LookStatus";
    bool changed = false, canChange = false, settled = true;
    TVarnoRemoteReaderWatch *watch = Watcher();
    if (watch == nullptr) {
        if (Changed)
            *Changed = false;
        if (CanChange)
            *CanChange = false;
        *Settled = true;
        return VNErrorToResult(VNE_ALLOC_FAIL);
    }
    for (uint32_t i = 0; rgReaderStates != nullptr && i < cReaders; i++) {
        SCARD_READERSTATE_32BITS &r = rgReaderStates[i];
        if (r.dwCurrentState & VNSC_STATE_IGNORE)
            continue;
        std::string part;
        uint32_t place = 0;
        TVarnoRemoteReaderWatch::LinkState link = TVarnoRemoteReaderWatch::LinkUp;
        TVarnoRemoteReaderWatch::Reader reader;
        int found = 0;
        const int ours = ReaderKey(MainReaders, r.szReader, &part, &place);
        if (ours)
            found = watch->Find(part, place, &link, &reader);
        if (ours && (link == TVarnoRemoteReaderWatch::LinkStarting || (found && !reader.Known))) {
            // not heard of yet: unknown, which is not a change, until the watcher tells
            SetUnknown(r);
            settled = false;
            canChange = true;
            continue;
        }
        if (found) {
            r.dwEventState = reader.EventState;
            r.cbAtr = reader.cbAtr;
            std::memset(r.rgbAtr, 0, sizeof r.rgbAtr);
            std::memcpy(r.rgbAtr, reader.rgbAtr, reader.cbAtr);
            canChange = true;
        } else {
            // the server cannot be reached (it may list the reader again), or it does not
            // list the reader now, or the name is none of the server's. A reader of the
            // server that the caller already knows unknown may be listed again (the watcher
            // tells): answering it at once would tell the caller nothing, and a client that
            // passes its last state back would be answered again and again, as while the
            // watcher's new context at a server whose PC/SC service restarted lists none yet.
            SetUnknown(r);
            canChange = canChange || (ours && (link == TVarnoRemoteReaderWatch::LinkDown ||
                                               (r.dwCurrentState & VNSC_STATE_UNKNOWN) != 0));
        }
        if (StateChanged(r.dwCurrentState, r.dwEventState)) {
            r.dwEventState |= VNSC_STATE_CHANGED;
            changed = true;
        }
        VNLOG(VNLVL_INFO_DETAIL, fn, "szReader=[%s] dwCurrentState=[0x%08X] dwEventState=[0x%08X] link=[%u]\n",
              r.szReader ? r.szReader : "", r.dwCurrentState, r.dwEventState, (unsigned)link);
    }
    if (Changed)
        *Changed = changed;
    if (CanChange)
        *CanChange = canChange;
    *Settled = settled;
    return 0;
}

uint32_t TVarnoPCSC_VarnoComunica::SCardGetStatusChange(uint32_t, uint32_t dwTimeout,
                                                        SCARD_READERSTATE_32BITS *rgReaderStates,
                                                        uint32_t cReaders)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardGetStatusChange";
    if (!rgReaderStates || cReaders == 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, rgReaderStates=[%p] cReaders=[%d]\n", (void *)rgReaderStates,
              (int)cReaders);
        return VNErrorToResult(VNE_INVALID_PARAM);
    }
    if (OpenCount == 0) {
        VNLOG(VNLVL_ERROR, fn, "Contexto nao estabelecido, OpenCount=[%u]\n", OpenCount);
        return VNErrorToResult(VNE_PCSC_NO_CONTEXT);
    }
    // Cancels from here on end the wait.
    const uint32_t cancelsBefore = WaitCancelCount.load();
    auto cancelled = [&] { return IsAbandoned.load() || WaitCancelCount.load() != cancelsBefore; };
    TVarnoRemoteReaderWatch *watch = Watcher();
    if (watch == nullptr)
        return VNErrorToResult(VNE_ALLOC_FAIL);
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    struct Listening {
        TVarnoRemoteReaderWatch *Watch;
        TVarnoPCSCWaitListener *Listener;
        ~Listening() { Watch->RemoveListener(Listener); }
    } listening{watch, this};
    watch->AddListener(this);
    TVarnoTimeout clock;
    clock.Start();
    uint32_t answer;
    bool watched = false;
    for (uint32_t i = 0; i < cReaders; i++)
        watched = watched || !(rgReaderStates[i].dwCurrentState & VNSC_STATE_IGNORE);
    bool first = true;   // no look has heard every record yet
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> w(WaitMutex);
            seen = WaitChanges;
        }
        bool changed = false, canChange = false, settled = true;
        answer = Look(rgReaderStates, cReaders, &changed, &canChange, &settled);
        // records not heard of yet are given the watcher's first calls (FirstLookLeftMs)
        const uint32_t firstLook = settled || clock.Elapsed() >= FirstLookMostMs ? 0 : watch->FirstLookLeftMs(PeerAnswerMs.load());
        if (answer == 0 && firstLook == 0 && first && watched && settled && !canChange) {
            answer = VNSC_E_UNKNOWN_READER;   // no record names a reader the server lists
            break;
        }
        if (settled)
            first = false;
        if (answer != 0 || (firstLook == 0 && (changed || (settled && !canChange))))
            break;
        if (cancelled()) {
            VNLOG(VNLVL_INFO, fn, "Espera cancelada\n");
            answer = VNSC_E_CANCELLED;
            break;
        }
        auto ends = [&] { return WaitChanges != seen || cancelled(); };
        std::unique_lock<std::mutex> w(WaitMutex);
        if (dwTimeout == VNSC_INFINITE && firstLook == 0) {
            WaitWake.wait(w, ends);
            continue;
        }
        uint64_t left = firstLook;
        if (dwTimeout != VNSC_INFINITE)
            left = std::max<uint64_t>(left, TVarnoPCSCBase::WaitLeftMS(clock, dwTimeout));
        if (left == 0) {
            answer = VNSC_E_TIMEOUT;
            break;
        }
        WaitWake.wait_for(w, std::chrono::milliseconds(left), ends);
    }
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, (int)answer);
    return answer;
}

uint32_t TVarnoPCSC_VarnoComunica::SCardControl(uint32_t, uint32_t, const void *, uint32_t, void *,
                                                uint32_t, uint32_t *)
{
    return NotImplemented("TVarnoPCSC_VarnoComunica::SCardControl");
}

uint32_t TVarnoPCSC_VarnoComunica::SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                                                 const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                                                 SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                                                 uint32_t *pcbRecvLength)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardTransmit";
    VNError result = VNE_SYSTEM_FAIL;
    uint32_t scResult = 0;  // a PC/SC result decided here, not through the map
    VNGUARD_BEGIN(fn)
    if (!pioSendPci || !pbSendBuffer || !pioRecvPci || !pbRecvBuffer || !pcbRecvLength) {
        VNLOG(VNLVL_ERROR, fn,
              "Parametro invalido, pioSendPci=[%p] pbSendBuffer=[%p] pioRecvPci=[%p] pbRecvBuffer=[%p] "
              "pcbRecvLength=[%p]\n",
              (const void *)pioSendPci, (const void *)pbSendBuffer, (void *)pioRecvPci,
              (void *)pbRecvBuffer, (void *)pcbRecvLength);
        result = VNE_INVALID_PARAM;
    } else if (*pcbRecvLength == VNSC_AUTOALLOCATE) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, pcbRecvLength==[SCARD_AUTOALLOCATE]\n");
        result = VNE_INVALID_PARAM;
    } else {
        const uint32_t room = *pcbRecvLength;
        FPCSC_IORequest sendPci = {pioSendPci->dwProtocol, pioSendPci->cbPciLength};
        FPCSC_IORequest recvPci = {pioRecvPci->dwProtocol, pioRecvPci->cbPciLength};
        TVarnoMemory recv;
        result = Exchange(this, FPCSC_SCardTransmit, VNE_PCSC_NOT_READY, &recv, [&](FPCSC_Writer w) {
            FPCSC_BuildReqTransmit(w, hCard, sendPci, pbSendBuffer, cbSendLength, recvPci, room);
        });
        if (result == 0 && recv.LenFileData < FPCSC_LEN_ANS_TRANSMIT) {
            result = BadLength(FPCSC_SCardTransmit, FPCSC_LEN_ANS_TRANSMIT, recv);
        } else if (result == 0) {
            FPCSC_IORequest ansPci;
            const uint8_t *data = nullptr;
            uint32_t len = 0;
            if (FPCSC_ParseAnsTransmit(recv.FileData, recv.LenFileData, &ansPci, &data, &len) != VNE_OK) {
                VNLOG(VNLVL_ERROR, fn,
                      "Len Recebido invalido, '%s', *pcbRecvLength=[%d] MsgRecv.LenFileData=[%llu]\n",
                      FPCSC_FunctionName(FPCSC_SCardTransmit),
                      (int)VNGetLE32(recv.FileData + offsetof(FPCSC_AnsTransmitFixed, cbRecvLength)),
                      (unsigned long long)recv.LenFileData);
                result = VNE_INVALID_MSG_LEN;
            } else if (len > room) {
                // Never write past the caller's buffer: report the length needed instead.
                VNLOG(VNLVL_ERROR, fn, "Resposta maior que o buffer, LenResp=[%u] pcbRecvLength=[%u]\n",
                      len, room);
                *pcbRecvLength = len;
                scResult = VNSC_E_INSUFFICIENT_BUFFER;
            } else {
                pioRecvPci->dwProtocol = ansPci.dwProtocol;
                pioRecvPci->cbPciLength = ansPci.cbPciLength;
                *pcbRecvLength = len;
                if (len)
                    std::memcpy(pbRecvBuffer, data, len);
            }
        }
    }
    VNGUARD_END
    return scResult ? scResult : ResultOfWord(result);
}

uint32_t TVarnoPCSC_VarnoComunica::SCardListReaderGroups(uint32_t, char *, uint32_t *)
{
    return NotImplemented("TVarnoPCSC_VarnoComunica::SCardListReaderGroups");
}

uint32_t TVarnoPCSC_VarnoComunica::SCardListReaders(uint32_t hContext, const char *mszGroups,
                                                    char *mszReaders, uint32_t *pcchReaders)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardListReaders";
    VNError result = VNE_SYSTEM_FAIL;
    VNTRACE_IN(VNLVL_TRACE_PCSC, fn);
    VNGUARD_BEGIN(fn)
    if (!pcchReaders) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, pcchReaders=[%p]\n", (void *)pcchReaders);
        result = VNE_INVALID_PARAM;
    } else {
        const uint32_t given = *pcchReaders;
        TVarnoMemory recv;
        result = Exchange(this, FPCSC_SCardListReaders, VNE_PCSC_NO_READERS, &recv, [&](FPCSC_Writer w) {
            FPCSC_BuildReqListReaders(w, hContext, given, mszGroups ? mszGroups : kAllReaders);
        });
        if (result == 0) {
            const uint8_t *data = nullptr;
            uint32_t len = 0;
            if (FPCSC_ParseAnsLenData(recv.FileData, recv.LenFileData, &data, &len) != VNE_OK) {
                VNLOG(VNLVL_ERROR, fn,
                      "Len Recebido invalido, '%s', *pcchReaders=[%d] MsgRecv.LenFileData=[%llu]\n",
                      FPCSC_FunctionName(FPCSC_SCardListReaders),
                      recv.LenFileData >= 4 ? (int)VNGetLE32(recv.FileData) : 0,
                      (unsigned long long)recv.LenFileData);
                result = VNE_INVALID_MSG_LEN;
            } else {
                *pcchReaders = len;
                result = MemFreeList_Alloc(data, mszReaders, given, pcchReaders);
                MainReaders = TVarnoRemoteReaderWatch::SplitNames(data, len);  // what the waits' names are matched against
                // the server answers: a watcher that lost it reaches it again now
                TVarnoRemoteReaderWatch::RetryIfRunning(TypeConexao, PortNumber, HostName.GetTextSafe(),
                                                        !MainReaders.empty());
            }
        }
    }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_PCSC, fn, result);
    return ResultOfWord(result);
}

uint32_t TVarnoPCSC_VarnoComunica::SCardFreeMemory(uint32_t, const void *pvMem)
{
    return VNErrorToResult(MemFreeList_Free(0, pvMem));
}

uint32_t TVarnoPCSC_VarnoComunica::SCardCancel(uint32_t)
{
    // Not under any lock a wait holds: the wait is woken and ends with SCARD_E_CANCELLED.
    {
        std::lock_guard<std::mutex> w(WaitMutex);
        WaitCancelCount.fetch_add(1);
    }
    WaitWake.notify_all();
    return 0;
}

uint32_t TVarnoPCSC_VarnoComunica::SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                                                  uint32_t *pcbAttrLen)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::SCardGetAttrib";
    VNError result = VNE_SYSTEM_FAIL;
    VNGUARD_BEGIN(fn)
    if (!pcbAttrLen) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, pcbAttrLen=[%p]\n", (void *)pcbAttrLen);
        result = VNE_INVALID_PARAM;
    } else {
        const uint32_t given = *pcbAttrLen;
        TVarnoMemory recv;
        result = Exchange(this, FPCSC_SCardGetAttrib, VNE_PCSC_NOT_READY, &recv,
                          [&](FPCSC_Writer w) { FPCSC_BuildReqGetAttrib(w, hCard, dwAttrId, given); });
        if (result == 0) {
            const uint8_t *data = nullptr;
            uint32_t len = 0;
            if (FPCSC_ParseAnsLenData(recv.FileData, recv.LenFileData, &data, &len) != VNE_OK) {
                VNLOG(VNLVL_ERROR, fn,
                      "Len Recebido invalido, '%s', *pcbAttrLen=[%d] MsgRecv.LenFileData=[%llu]\n",
                      FPCSC_FunctionName(FPCSC_SCardGetAttrib),
                      recv.LenFileData >= 4 ? (int)VNGetLE32(recv.FileData) : 0,
                      (unsigned long long)recv.LenFileData);
                result = VNE_INVALID_MSG_LEN;
            } else {
                *pcbAttrLen = len;
                result = MemFreeList_Alloc(data, pbAttr, given, pcbAttrLen);
            }
        }
    }
    VNGUARD_END
    return ResultOfWord(result);
}

uint32_t TVarnoPCSC_VarnoComunica::SCardSetAttrib(uint32_t, uint32_t, const uint8_t *, uint32_t)
{
    return NotImplemented("TVarnoPCSC_VarnoComunica::SCardSetAttrib");
}

VNError TVarnoPCSC_VarnoComunica::MemFreeList_Alloc(const uint8_t *BuffOrigem, void *BuffToCopy,
                                                    uint32_t LenBuffToCopyOld, uint32_t *LenBuffToCopy)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::MemFreeList_Alloc";
    if (!BuffOrigem || !LenBuffToCopy) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, BuffOrigem=[%p] LenBuffToCopy=[%p]\n",
              (const void *)BuffOrigem, (void *)LenBuffToCopy);
        return VNE_INVALID_PARAM;
    }
    const uint32_t len = *LenBuffToCopy;
    if (!BuffToCopy || len == 0)
        return VNE_OK;  // a length query
    if (LenBuffToCopyOld == VNSC_AUTOALLOCATE) {
        TVarnoMemory *mem = new (std::nothrow) TVarnoMemory();
        if (!mem || !mem->Add(BuffOrigem, len)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoMemory()\n");
            delete mem;
            return VNE_ALLOC_FAIL;
        }
        if (!MemFreeList.Add(mem)) {
            delete mem;
            return VNE_ALLOC_FAIL;
        }
        *(uint8_t **)BuffToCopy = mem->FileData;
        return VNE_OK;
    }
    uint32_t n = LenBuffToCopyOld < len ? LenBuffToCopyOld : len;
    if (n)
        std::memcpy(BuffToCopy, BuffOrigem, n);
    return VNE_OK;
}

VNError TVarnoPCSC_VarnoComunica::MemFreeList_Free(int ClearAll, const void *Buff)
{
    static const char *fn = "TVarnoPCSC_VarnoComunica::MemFreeList_Free";
    if (!ClearAll && !Buff) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ClearAll=[%d] Buff=[%p]\n", ClearAll, Buff);
        return VNE_INVALID_PARAM;
    }
    for (uint32_t i = 0; i < MemFreeList.Count;) {
        TVarnoMemory *mem = static_cast<TVarnoMemory *>(MemFreeList.GetItem(i));
        if (ClearAll || (mem && mem->FileData == Buff)) {
            MemFreeList.Delete((int)i);
            delete mem;
            if (!ClearAll)
                return VNE_OK;
            continue;
        }
        i++;
    }
    return VNE_NO_HANDLE;
}

TVarnoPCSCBase *TVarnoPCSC_VarnoComunica_Create(TVarnoPCSC *Owner, TVarnoJSON *Config, uint32_t IndexArray,
                                                const char *PCSCName, VNError *RetError)
{
    static const char *fn = "TVarnoPCSC::CreatePCSC";
    VNError dummy;
    if (!RetError)
        RetError = &dummy;
    if (!Owner || !Config) {
        *RetError = VNE_INVALID_PARAM;
        return nullptr;
    }
    uint32_t type = (uint32_t)Config->GetValue_Int(IndexArray, "TypeConexao", 7);
    if (Owner->IsServer && type == 7) {
        VNLOG(VNLVL_ERROR, fn, "IsServer=[%d] TypeConexao=[%d] não permitido para PCSC_BT_VarnoComunica\n",
              (int)Owner->IsServer, (int)type);
        *RetError = VNE_INVALID_PARAM;
        return nullptr;
    }
    TVarnoPCSC_VarnoComunica *b = new (std::nothrow) TVarnoPCSC_VarnoComunica();
    if (!b) {
        VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoPCSC_VarnoComunica()\n");
        *RetError = VNE_ALLOC_FAIL;
        return nullptr;
    }
    b->TypeConexao = type;
    b->LimitSec = Owner->IsServer ? TVarnoPCSC_VarnoComunica::AnswerLimitSec
                                  : TVarnoPCSC_VarnoComunica::ClientAnswerLimitSec;
    b->PortNumber = Config->GetValue_Int(IndexArray, "PortNumber", 9001);
    const char *host = Config->GetValue(IndexArray, "Hostname", "");
    b->HostName.Clear();
    b->HostName.AddString(host ? host : "");
    VNLOG(VNLVL_INFO_DETAIL, fn, "TVarnoPCSC_VarnoComunica: PCSCName=[%s] HostName=[%s] PortNumber=[%d] TypeConexao=[%d]\n",
          PCSCName ? PCSCName : "", b->HostName.GetTextSafe(), b->PortNumber, (int)b->TypeConexao);
    *RetError = VNE_OK;
    return b;
}
