#include "TVarnoConexIP.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>
#include "TVarnoByteCursor.h"
#include "TVarnoByteOrder.h"
#include "TVarnoConexIP_Linux.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoRotPlatform.h"

static const char *kNotSupported = "%s: SocketType=[%02X] não suportado.\n";

// ---------------------------------------------------------------------------------------
// Name resolution settings

static std::mutex gDnsMutex;
static std::string gDnsServer1, gDnsServer2;
static std::string gDnsBuiltIn1 = "8.8.8.8", gDnsBuiltIn2 = "1.1.1.1";
static uint16_t gDnsPort = 53;

void TVarnoConexIPUtil::SetUseDnsClient(int UseDnsClient) { VNRP.UseDnsClient = UseDnsClient; }
int TVarnoConexIPUtil::GetUseDnsClient() { return VNRP.UseDnsClient; }

void TVarnoConexIPUtil::SetDnsServers(const char *First, const char *Second)
{
    std::lock_guard<std::mutex> lock(gDnsMutex);
    gDnsServer1 = First ? First : "";
    gDnsServer2 = Second ? Second : "";
}

void TVarnoConexIPUtil::SetDnsBuiltInServers(const char *First, const char *Second)
{
    std::lock_guard<std::mutex> lock(gDnsMutex);
    gDnsBuiltIn1 = First ? First : "";
    gDnsBuiltIn2 = Second ? Second : "";
}

void TVarnoConexIPUtil::SetDnsPort(uint16_t Port)
{
    std::lock_guard<std::mutex> lock(gDnsMutex);
    gDnsPort = Port;
}

// Names resolved once and kept, so that no session waits on a lookup. A kept name is looked
// up again in the background, never by a caller: when a caller asks for it and RetryMs have
// passed since the last lookup (a name that did not resolve, because its name server came up
// late, is then found without a restart; a host that moved is followed), and when a
// connection to its address failed (at most once per kAfterFailureMs). The address found
// list replaces the kept one, with the address the sessions reached still first while the
// name gives it; a lookup that fails keeps the addresses the sessions use.
struct KeptName {
    std::vector<std::string> Addresses;  // in the order connections try them; none while the name did not resolve
    bool FirstWorks;      // a connection reached Addresses[0]
    uint64_t NextTry;     // tick count from which a caller's ask starts a lookup again
    uint64_t LastTry;     // tick count of the last lookup's start in the background; 0: none
    uint32_t RetryMs;
    bool Trying;          // a lookup in the background is under way
};
static std::map<std::string, KeptName> gKeptNames;
static const uint32_t kAfterFailureMs = 2000;

static void LookUpAgainInTheBackground(const char *HostName);

void TVarnoConexIPUtil::KeepResolved(const char *HostName, const char *IPv4, uint32_t RetryMs)
{
    std::vector<std::string> addresses;
    if (IPv4 && *IPv4)
        addresses.push_back(IPv4);
    KeepResolved(HostName, addresses, RetryMs);
}

void TVarnoConexIPUtil::KeepResolved(const char *HostName, const std::vector<std::string> &Addresses,
                                     uint32_t RetryMs)
{
    if (!HostName)
        return;
    std::vector<std::string> inTurn = AddressesInTurn(Addresses, "");
    std::lock_guard<std::mutex> lock(gDnsMutex);
    uint64_t now = TVarnoRotPlatform::GetTickCount();
    gKeptNames[HostName] = KeptName{std::move(inTurn), false, now + RetryMs, 0, RetryMs, false};
}

std::vector<std::string> TVarnoConexIPUtil::AddressesInTurn(const std::vector<std::string> &Found,
                                                            const std::string &InUse)
{
    std::vector<std::string> order;
    if (!InUse.empty() && std::find(Found.begin(), Found.end(), InUse) != Found.end())
        order.push_back(InUse);
    for (const std::string &a : Found)
        if (!a.empty() && std::find(order.begin(), order.end(), a) == order.end())
            order.push_back(a);
    return order;
}

void TVarnoConexIPUtil::ConnectionMadeTo(const char *HostName, const char *IPv4)
{
    if (!HostName || !IPv4)
        return;
    std::lock_guard<std::mutex> lock(gDnsMutex);
    auto found = gKeptNames.find(HostName);
    if (found == gKeptNames.end())
        return;
    std::vector<std::string> &addresses = found->second.Addresses;
    if (!addresses.empty() && addresses[0] != IPv4)
        addresses = AddressesInTurn(addresses, IPv4);
    found->second.FirstWorks = !addresses.empty() && addresses[0] == IPv4;
}

void TVarnoConexIPUtil::ForgetResolved()
{
    std::lock_guard<std::mutex> lock(gDnsMutex);
    gKeptNames.clear();
}

// Under gDnsMutex: whether a lookup of the kept name starts now (it is then marked as under way).
// A name that is its own address (an address text) never moves and is not looked up.
static bool StartLookupIfDue(const std::string &Name, KeptName &Kept, uint64_t Now, uint64_t DueAt)
{
    if (Kept.Trying || Now < DueAt || (Kept.Addresses.size() == 1 && Kept.Addresses[0] == Name))
        return false;
    Kept.Trying = true;
    Kept.LastTry = Now;
    Kept.NextTry = Now + Kept.RetryMs;
    return true;
}

void TVarnoConexIPUtil::ConnectionFailed(const char *HostName)
{
    if (!HostName)
        return;
    bool tryAgain = false;
    {
        std::lock_guard<std::mutex> lock(gDnsMutex);
        auto found = gKeptNames.find(HostName);
        if (found == gKeptNames.end())
            return;
        KeptName &k = found->second;
        tryAgain = StartLookupIfDue(found->first, k, TVarnoRotPlatform::GetTickCount(),
                                    k.LastTry ? k.LastTry + kAfterFailureMs : 0);
    }
    if (tryAgain) {
        VNLOG(VNLVL_INFO, "TVarnoConexIPUtil::ConnectionFailed", "HostName=[%s] procurado de novo apos falha de conexao\n",
              HostName);
        LookUpAgainInTheBackground(HostName);
    }
}

static int DnsLookUp(const char *HostName, std::vector<std::string> *Addresses);

// The lookup itself, past the kept names: every address, in the resolver's order.
static int LookUpAddresses(const char *HostName, std::vector<std::string> *Addresses)
{
    Addresses->clear();
    if (VNRP.UseDnsClient)
        return DnsLookUp(HostName, Addresses);
    const int kMost = 16;
    char ips[kMost][16];
    int n = VNSock_LookUpIPv4(HostName, ips, kMost);
    for (int i = 0; i < n; i++)
        Addresses->push_back(ips[i]);
    if (n == 0)
        VNLOG(VNLVL_ERROR, "TVarnoConexIPUtil::IP_ResolvName", "HostName=[%s] sem endereco IPv4\n", HostName);
    return n > 0 ? 1 : 0;
}

int TVarnoConexIPUtil::IP_ResolvNameAll(const char *HostName, std::vector<std::string> *Addresses,
                                        bool *FirstWorks)
{
    if (FirstWorks)
        *FirstWorks = false;
    if (!HostName || !Addresses) return 0;
    Addresses->clear();
    bool kept = false, tryAgain = false;
    {
        std::lock_guard<std::mutex> lock(gDnsMutex);
        auto found = gKeptNames.find(HostName);
        if (found != gKeptNames.end()) {
            KeptName &k = found->second;
            kept = true;
            *Addresses = k.Addresses;
            if (FirstWorks)
                *FirstWorks = k.FirstWorks;
            tryAgain = StartLookupIfDue(found->first, k, TVarnoRotPlatform::GetTickCount(), k.NextTry);
        }
    }
    if (!kept)
        return LookUpAddresses(HostName, Addresses);
    if (Addresses->empty())
        VNLOG(VNLVL_ERROR, "TVarnoConexIPUtil::IP_ResolvName", "HostName=[%s] nao resolvido (nova tentativa=[%d])\n",
              HostName, tryAgain ? 1 : 0);
    if (tryAgain)
        LookUpAgainInTheBackground(HostName);
    return Addresses->empty() ? 0 : 1;
}

int TVarnoConexIPUtil::IP_ResolvName(const char *HostName, char *IPReturn)
{
    if (!HostName || !IPReturn) return 0;
    std::vector<std::string> addresses;
    if (!IP_ResolvNameAll(HostName, &addresses))
        return 0;
    const std::string &first = addresses[0];
    size_t n = std::min(first.size(), (size_t)VNIP_TEXT_ROOM - 1);
    std::memcpy(IPReturn, first.c_str(), n);
    IPReturn[n] = 0;
    return 1;
}

namespace {

// One lookup on a thread of its own. The caller and the thread share it; whichever of the
// two is done with it last frees it: the thread, when the caller stopped waiting first.
struct ResolveJob {
    TVarnoThread Thread;
    TVarnoSemaphore Ended;
    TVarnoMutex mutex;
    std::string HostName;
    char IP[VNIP_TEXT_ROOM] = {0};
    std::vector<std::string> All;
    int Resolved = 0;
    int Finished = 0;
    int Abandoned = 0;
    int Keep = 0;  // a kept name looked up again: its outcome goes to the kept names
};

int ResolveJobRun(void *Param)
{
    ResolveJob *job = static_cast<ResolveJob *>(Param);
    char ip[VNIP_TEXT_ROOM] = {0};
    std::vector<std::string> all;
    int resolved = job->Keep ? LookUpAddresses(job->HostName.c_str(), &all)
                             : TVarnoConexIPUtil::IP_ResolvNameAll(job->HostName.c_str(), &all);
    if (resolved)
        std::snprintf(ip, sizeof ip, "%s", all[0].c_str());
    if (job->Keep) {
        std::string was, now;
        bool moved = false;
        {
            std::lock_guard<std::mutex> lock(gDnsMutex);
            auto kept = gKeptNames.find(job->HostName);
            if (kept != gKeptNames.end()) {
                KeptName &k = kept->second;
                k.Trying = false;
                if (resolved) {
                    // the address the sessions reach stays first while the name still gives it
                    was = k.Addresses.empty() ? "" : k.Addresses[0];
                    k.Addresses = TVarnoConexIPUtil::AddressesInTurn(all, was);
                    now = k.Addresses[0];
                    moved = now != was;
                    if (moved)
                        k.FirstWorks = false;
                }
            }
        }
        if (moved)
            VNLOG(VNLVL_INFO, "TVarnoConexIPUtil::IP_ResolvName", "HostName=[%s] agora em [%s] (antes [%s])\n",
                  job->HostName.c_str(), now.c_str(), was.c_str());
    }
    job->mutex.Lock();
    std::memcpy(job->IP, ip, sizeof ip);
    job->All = std::move(all);
    job->Resolved = resolved;
    job->Finished = 1;
    int abandoned = job->Abandoned;
    if (!abandoned)
        job->Ended.Unlock();
    job->mutex.Unlock();
    if (abandoned)
        delete job;  // released from its own thread: the thread ends detached
    return 0;
}

}  // namespace

static void LookUpAgainInTheBackground(const char *HostName)
{
    ResolveJob *job = new (std::nothrow) ResolveJob;
    if (job) {
        job->HostName = HostName;
        job->Keep = 1;
        if (job->Thread.Start(ResolveJobRun, job)) {
            // nobody waits for it: the job frees itself at its end, or here when it is over
            job->mutex.Lock();
            int finished = job->Finished;
            job->Abandoned = 1;
            job->mutex.Unlock();
            if (finished)
                delete job;
            return;
        }
        delete job;
    }
    std::lock_guard<std::mutex> lock(gDnsMutex);
    auto kept = gKeptNames.find(HostName);
    if (kept != gKeptNames.end())
        kept->second.Trying = false;
}

uint32_t TVarnoConexIPUtil::IP_ResolvNamesWithin(uint32_t Count, const char *const *HostNames, char *IPReturn,
                                                 int *Resolved, int LimitMs, const std::atomic<int> *StopFlag,
                                                 std::vector<std::string> *AllAddresses)
{
    static const char *fn = "TVarnoConexIPUtil::IP_ResolvNamesWithin";
    if (Count == 0 || !HostNames || !IPReturn || !Resolved)
        return 0;
    std::vector<ResolveJob *> jobs(Count, nullptr);
    for (uint32_t i = 0; i < Count; i++) {
        Resolved[i] = 0;
        IPReturn[i * VNIP_TEXT_ROOM] = 0;
        if (AllAddresses)
            AllAddresses[i].clear();
        if (!HostNames[i])
            continue;
        ResolveJob *job = new (std::nothrow) ResolveJob;
        if (!job)
            continue;
        job->HostName = HostNames[i];
        if (!job->Thread.Start(ResolveJobRun, job)) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao iniciar a resolucao de HostName=[%s]\n", HostNames[i]);
            delete job;
            continue;
        }
        jobs[i] = job;
    }
    const uint64_t deadline = TVarnoRotPlatform::GetTickCount() + (uint64_t)(LimitMs > 0 ? LimitMs : 0);
    const int kSliceMs = 50;  // how soon a stop is seen
    uint32_t found = 0;
    for (uint32_t i = 0; i < Count; i++) {
        ResolveJob *job = jobs[i];
        if (!job)
            continue;
        for (;;) {
            if (StopFlag && StopFlag->load())
                break;
            uint64_t now = TVarnoRotPlatform::GetTickCount();
            if (now >= deadline)
                break;
            uint64_t left = deadline - now;
            if (job->Ended.Wait((int)std::min<uint64_t>(left, kSliceMs)))
                break;
        }
        job->mutex.Lock();
        int finished = job->Finished;
        if (finished) {
            Resolved[i] = job->Resolved;
            std::memcpy(IPReturn + i * VNIP_TEXT_ROOM, job->IP, sizeof job->IP);
            if (AllAddresses)
                AllAddresses[i] = job->All;
        } else {
            job->Abandoned = 1;
            VNLOG(VNLVL_ERROR, fn, "HostName=[%s] nao resolvido em %d ms\n", HostNames[i], LimitMs);
        }
        job->mutex.Unlock();
        if (finished)
            delete job;  // its thread is at its end: joined here
        found += Resolved[i] ? 1 : 0;
    }
    return found;
}

int TVarnoConexIPUtil::IsLocalAddress(const char *IPv4)
{
    return TVarnoConexServerIP::AddressIsHere(IPv4) == 1;
}

int TVarnoConexIPUtil::IsGroupAddress(const char *IPv4)
{
    uint32_t addr = 0;
    return IPv4 && VNSock_ParseIPv4(IPv4, &addr) && VNSock_AddressIsGroup(addr) == 1;
}

// ---------------------------------------------------------------------------------------
// DNS client

// The DNS message header and resource records (RFC 1035, section 4.1; big-endian)
static const uint32_t VNDNS_HEADER_SIZE = 12;
static const uint32_t VNDNS_OFS_ID = 0;       // 2 bytes
static const uint32_t VNDNS_OFS_FLAGS = 2;    // 2 bytes: QR..RD, then RA..RCODE
static const uint32_t VNDNS_OFS_QDCOUNT = 4;  // 2 bytes
static const uint32_t VNDNS_OFS_ANCOUNT = 6;  // 2 bytes, then NSCOUNT and ARCOUNT
static const uint8_t VNDNS_FLAG_RESPONSE = 0x80;        // first flags byte: QR
static const uint8_t VNDNS_FLAG_RECUR_DESIRED = 0x01;   // first flags byte: RD
static const uint8_t VNDNS_FLAG_RECUR_AVAILABLE = 0x80; // second flags byte: RA
static const uint8_t VNDNS_POINTER_MASK = 0xC0;         // a name's compression pointer
static const uint16_t VNDNS_TYPE_A = 1;
static const uint16_t VNDNS_TYPE_CNAME = 5;
static const uint16_t VNDNS_CLASS_IN = 1;

uint32_t TVarnoConexIPUtil::DnsBuildQuery(const char *HostName, uint16_t TransactionID, uint8_t *Query)
{
    static const char *fn = "TVarnoConexIPUtil::GetHostByname_VarnoDnsClient";
    size_t lenName = std::strlen(HostName);
    if (lenName > 253) {
        VNLOG(VNLVL_ERROR, fn, "DNS: Formato do HostName=[%s] não é compativel, tamanho superior a 253\n", HostName);
        return 0;
    }
    VNPutBE16(Query + VNDNS_OFS_ID, TransactionID);
    Query[VNDNS_OFS_FLAGS] = VNDNS_FLAG_RECUR_DESIRED;
    Query[VNDNS_OFS_FLAGS + 1] = 0x00;
    VNPutBE16(Query + VNDNS_OFS_QDCOUNT, 1);  // one question
    std::memset(Query + VNDNS_OFS_ANCOUNT, 0, VNDNS_HEADER_SIZE - VNDNS_OFS_ANCOUNT);
    uint32_t pos = VNDNS_HEADER_SIZE;
    size_t start = 0;
    for (size_t i = 0; i <= lenName; i++) {
        if (HostName[i] != '.' && HostName[i] != 0) continue;
        size_t part = i - start;
        if (part > 63) {
            VNLOG(VNLVL_ERROR, fn, "DNS: Formato do HostName=[%s] não é compativel, parcial octetos é superior a 0x3F\n",
                  HostName);
            return 0;
        }
        if (part == 0) {
            VNLOG(VNLVL_ERROR, fn, "DNS: Formato do HostName=[%s] não é compativel, parcial octetos é igual a zero.\n",
                  HostName);
            return 0;
        }
        Query[pos++] = (uint8_t)part;
        std::memcpy(Query + pos, HostName + start, part);
        pos += (uint32_t)part;
        start = i + 1;
    }
    Query[pos++] = 0;
    VNPutBE16(Query + pos, VNDNS_TYPE_A);
    VNPutBE16(Query + pos + 2, VNDNS_CLASS_IN);
    return pos + 4;
}

int TVarnoConexIPUtil::DnsParseAnswer(const uint8_t *Query, uint32_t LenQuery, const uint8_t *Answer,
                                      uint32_t LenAnswer, char *returnIPV4)
{
    std::vector<std::string> addresses;
    if (DnsParseAnswers(Query, LenQuery, Answer, LenAnswer, &addresses) == 0)
        return 0;
    std::snprintf(returnIPV4, 255, "%s", addresses[0].c_str());
    return 1;
}

int TVarnoConexIPUtil::DnsParseAnswers(const uint8_t *Query, uint32_t LenQuery, const uint8_t *Answer,
                                       uint32_t LenAnswer, std::vector<std::string> *Addresses)
{
    if (!Addresses)
        return 0;
    Addresses->clear();
    static const char *fn = "TVarnoConexIPUtil::GetHostByname_VarnoDnsClient";
    if (!Query || !Answer || LenQuery < VNDNS_HEADER_SIZE || LenAnswer < VNDNS_HEADER_SIZE) {
        VNLOG(VNLVL_ERROR, fn, "DNS: Resposta curta, LenAnswer=[%u]\n", LenAnswer);
        return 0;
    }
    TVarnoByteCursor q(Query, LenQuery), a(Answer, LenAnswer);
    if (a.BE16At(VNDNS_OFS_ID) != q.BE16At(VNDNS_OFS_ID)) {
        VNLOG(VNLVL_ERROR, fn, "DNS: TransactionID Invalido, Recebido=[%02X], Enviado=[%02X]\n",
              a.BE16At(VNDNS_OFS_ID), q.BE16At(VNDNS_OFS_ID));
        return 0;
    }
    if (!(a.U8At(VNDNS_OFS_FLAGS) & VNDNS_FLAG_RESPONSE)) {
        VNLOG(VNLVL_ERROR, fn, "DNS: Flags.RESPONSE=[%d] Invalido.\n", 0);
        return 0;
    }
    if (!(a.U8At(VNDNS_OFS_FLAGS + 1) & VNDNS_FLAG_RECUR_AVAILABLE)) {
        VNLOG(VNLVL_ERROR, fn, "DNS: Flags.RECUR_AVAILABLE=[%d] Invalido.\n", 0);
        return 0;
    }
    if (a.BE16At(VNDNS_OFS_QDCOUNT) != q.BE16At(VNDNS_OFS_QDCOUNT)) {
        VNLOG(VNLVL_ERROR, fn, "DNS: QtdQuestions Invalido, Recebido=[%02X], Enviado=[%02X]\n",
              a.BE16At(VNDNS_OFS_QDCOUNT), q.BE16At(VNDNS_OFS_QDCOUNT));
        return 0;
    }
    uint16_t count = a.BE16At(VNDNS_OFS_ANCOUNT);
    if (count < 1) {
        VNLOG(VNLVL_ERROR, fn, "DNS: QtdAnswer Invalido, Recebido=[%02X], Enviado=[%02X]\n", count,
              q.BE16At(VNDNS_OFS_ANCOUNT));
        return 0;
    }
    // the answer repeats the question section as it was sent
    if (LenAnswer < LenQuery ||
        std::memcmp(Answer + VNDNS_HEADER_SIZE, Query + VNDNS_HEADER_SIZE, LenQuery - VNDNS_HEADER_SIZE) != 0) {
        VNLOG(VNLVL_ERROR, fn, "Queries send is diferente with received\n");
        return 0;
    }
    (void)a.Seek(LenQuery);  // within the answer: checked above
    while (count > 0) {
        // owner name: labels up to a zero byte, or up to a two-byte compression pointer
        uint8_t b = 0;
        while (a.U8(&b) && b != 0) {
            if ((b & VNDNS_POINTER_MASK) == VNDNS_POINTER_MASK) {
                (void)a.Skip(1);  // a failure shows in Ok() below
                break;
            }
            (void)a.Skip(b);
        }
        uint16_t type = 0, cls = 0, dlen = 0;
        uint32_t ttl = 0;
        if (!a.BE16(&type) || !a.BE16(&cls) || !a.BE32(&ttl) || !a.BE16(&dlen)) {
            VNLOG(VNLVL_ERROR, fn, "DNS: Resposta curta, LenAnswer=[%u]\n", LenAnswer);
            return (int)Addresses->size();  // the records before a bad one stand
        }
        const uint8_t *data = a.Take(dlen);
        if (!data) {
            VNLOG(VNLVL_ERROR, fn, "DNS: answerResp->DataLenght=[%d] Invalido.\n", dlen);
            return (int)Addresses->size();  // the records before a bad one stand
        }
        if (type != VNDNS_TYPE_A && type != VNDNS_TYPE_CNAME) {
            VNLOG(VNLVL_ERROR, fn, "DNS: answerResp->Type=[%d] Invalido.\n", type);
            return (int)Addresses->size();  // the records before a bad one stand
        }
        if (cls != VNDNS_CLASS_IN) {
            VNLOG(VNLVL_ERROR, fn, "DNS: Type=[%d] answerResp->Class=[%d] Invalido.\n", type, cls);
            return (int)Addresses->size();  // the records before a bad one stand
        }
        if (type == VNDNS_TYPE_A) {
            if (dlen != 4) {
                VNLOG(VNLVL_ERROR, fn, "DNS: answerResp->DataLenght=[%d] Invalido.\n", dlen);
                return (int)Addresses->size();  // the records before a bad one stand
            }
            char text[16];
            std::snprintf(text, sizeof text, "%d.%d.%d.%d", data[0], data[1], data[2], data[3]);
            if (std::find(Addresses->begin(), Addresses->end(), text) == Addresses->end())
                Addresses->push_back(text);
        }
        count--;  // a CNAME is followed by its A records
    }
    return (int)Addresses->size();
}

int TVarnoConexIPUtil::GetHostByname_VarnoDnsClient(const char *HostName, char *returnIPV4)
{
    static const char *fn = "TVarnoConexIPUtil::GetHostByname_VarnoDnsClient";
    if (!HostName || !returnIPV4) {
        VNLOG(VNLVL_ERROR, fn, "DNS: Parametros invalidos, HostName=[%p] returnIPV4=[%p]\n", (const void *)HostName,
              (void *)returnIPV4);
        return 0;
    }
    std::vector<std::string> addresses;
    if (!DnsLookUp(HostName, &addresses))
        return 0;
    std::snprintf(returnIPV4, 255, "%s", addresses[0].c_str());
    return 1;
}

// The built-in DNS client's lookup: every A record of the first resolver that answers.
static int DnsLookUp(const char *HostName, std::vector<std::string> *Addresses)
{
    static const char *fn = "TVarnoConexIPUtil::GetHostByname_VarnoDnsClient";
    VNLOG(VNLVL_TRACE_IP, fn, "<%s HostName=[%s]>\n", fn, HostName ? HostName : "(null)");
    int result = 0;
    Addresses->clear();
    if (!HostName)
        return 0;
    VNGUARD_BEGIN(fn)
        if (VNRP.HostnameIsIPV4(HostName)) {
            Addresses->push_back(HostName);
            result = 1;
        } else {
            uint8_t query[512];
            uint32_t lenQuery = TVarnoConexIPUtil::DnsBuildQuery(HostName, VNSock_Random16(), query);
            if (lenQuery) {
                std::string servers[2];
                uint16_t port;
                {
                    std::lock_guard<std::mutex> lock(gDnsMutex);
                    servers[0] = gDnsServer1;
                    servers[1] = gDnsServer2;
                    if (servers[0].empty() && !servers[1].empty()) servers[0].swap(servers[1]);
                    if (servers[0].empty()) servers[0] = gDnsBuiltIn1;
                    if (servers[1].empty()) servers[1] = gDnsBuiltIn2;
                    port = gDnsPort;
                }
                for (int idx = 0; idx < 2 && !result; idx++) {
                    if (!VNRP.HostnameIsIPV4(servers[idx].c_str())) {
                        VNLOG(VNLVL_INFO_IP, fn, "DNS: Server is not valid IPV4, idxServerAtual=[%d] serverAtual=[%s]\n",
                              idx, servers[idx].c_str());
                        continue;
                    }
                    TVarnoConexClientIP udp;
                    if (udp.ConfigAndConnect(VNCONEX_SOCKET_UDP, servers[idx].c_str(), port, 0) != 0) continue;
                    uint32_t len = lenQuery;
                    if (udp.SendBuff(query, &len) != 0) continue;
                    if (udp.WaitHandle(1, 0, 2, 0) != 0) continue;
                    uint8_t answer[1024];
                    uint32_t lenAnswer = udp.MaxBufferSize < sizeof(answer) ? udp.MaxBufferSize : sizeof(answer);
                    if (udp.ReadBuff(answer, &lenAnswer, 1) != 0) continue;
                    result = TVarnoConexIPUtil::DnsParseAnswers(query, lenQuery, answer, lenAnswer, Addresses) > 0 ? 1 : 0;
                    (void)udp.Disconnect();  // the answer is in; closing cannot change it
                }
            }
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, result);
    return result;
}

// ---------------------------------------------------------------------------------------
// TVarnoConexClientIP

TVarnoConexClientIP::TVarnoConexClientIP()
    : hHandle(-1), UseBroadcast(0), IsConfigured(0), SocketType(0), IsSharedHandle(0)
{
    CommType = VNCONEX_COMMTYPE_IPCLIENT;
    std::memset(&AddrConfig, 0, sizeof(AddrConfig));
    std::memset(&AddrPeer, 0, sizeof(AddrPeer));
}

TVarnoConexClientIP::~TVarnoConexClientIP()
{
    (void)Disconnect();  // nothing is left to do with its result
}

VNError TVarnoConexClientIP::Config(uint32_t SetSocketType, const char *SetHostName, uint32_t SetPortNumber,
                                    uint32_t SetUseBroadcast)
{
    static const char *fn = "TVarnoConexClientIP::Config";
    if (!SetHostName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetHostName=[%p]\n", (const void *)SetHostName);
        return VNE_INVALID_PARAM;
    }
    std::vector<std::string> addresses;
    bool firstWorks = false;
    if (!IP_ResolvNameAll(SetHostName, &addresses, &firstWorks)) {
        VNLOG(VNLVL_ERROR, fn, "Falha na IP_ResolvName\n");
        return VNE_SYSTEM_FAIL;
    }
    HostAddresses = std::move(addresses);
    HostFirstWorks = firstWorks;
    SocketType = SetSocketType;
    PortNumber = SetPortNumber;
    UseBroadcast = SetUseBroadcast;
    HostName.Clear();
    HostName.AddString(SetHostName);
    HostIPV4.Clear();
    HostIPV4.AddString(HostAddresses[0].c_str());
    IsConfigured = 1;
    return 0;
}

VNError TVarnoConexClientIP::ConfigAndConnect(uint32_t SetSocketType, const char *SetHostName, uint32_t SetPortNumber,
                                              uint32_t SetUseBroadcast)
{
    VNError r = Config(SetSocketType, SetHostName, SetPortNumber, SetUseBroadcast);
    if (r == 0) r = Connect();
    return r;
}

VNError TVarnoConexClientIP::CreateHandle(uint32_t, const char *, uint32_t, uint32_t SetUseBroadcast)
{
    static const char *fn = "TVarnoConexClientIP::CreateHandle";
    VNError result = 0;
    VNGUARD_BEGIN(fn)
        std::lock_guard<std::mutex> lock(HandleMutex);
        if (hHandle.load() >= 0) {
            VNLOG(VNLVL_ERROR, fn, "Já existe um hHandle criado\n");
            result = VNE_ALREADY_CREATED;
        } else if (SocketType != VNCONEX_SOCKET_TCP && SocketType != VNCONEX_SOCKET_UDP) {
            VNLOG(VNLVL_ERROR, fn, kNotSupported, fn, SocketType);
            result = VNE_INVALID_PARAM;
        } else {
            int fd = VNSock_Create(SocketType);
            if (fd < 0) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao criar o PLAT_SOCKET, PLAT_SOCKET_LASTERROR=[%d]\n", VNSock_LastError());
                result = VNE_CONEX_SOCKET_FAIL;
            } else {
                hHandle.store(fd);
                if (SetUseBroadcast && VNSock_SetBroadcast(fd) != 0) {
                    VNLOG(VNLVL_ERROR, fn, "Falha no setsockopt para setar na SO_BROADCASTPLAT_SOCKET_LASTERROR=[%d]\n",
                          VNSock_LastError());
                    result = VNE_SYSTEM_FAIL;
                } else {
                    uint32_t addr = 0;
                    if (!VNSock_ParseIPv4(HostIPV4.GetTextSafe(), &addr)) addr = 0;
                    AddrConfig.Family = 2;
                    AddrConfig.Port = VNHostToNet16((uint16_t)PortNumber);
                    AddrConfig.Address = addr;
                    VNLOG(VNLVL_INFO, fn, "SOCKET: SocketType=[%d] HostIPV4=[%s] PortNumber=[%d]\n", SocketType,
                          HostIPV4.GetTextSafe(), PortNumber);
                }
            }
        }
    VNGUARD_END
    return result;
}

namespace {
// The last bind or listen failure of a server start on this thread.
struct ListenFailure {
    int SysError = 0;
    uint32_t Port = 0;
    char Address[16] = "";
};
thread_local ListenFailure tLastListenFailure;

void NoteListenFailure(int SysError, const TVarnoIPv4Addr &Addr)
{
    tLastListenFailure.SysError = SysError;
    tLastListenFailure.Port = (uint32_t)(((Addr.Port & 0xFF) << 8) | ((Addr.Port >> 8) & 0xFF));
    VNSock_FormatIPv4(Addr.Address, tLastListenFailure.Address);
}
}  // namespace

int TVarnoConexServerIP::LastListenFailure(char *Address, uint32_t *Port, int *SysError)
{
    if (tLastListenFailure.SysError == 0)
        return 0;
    if (Address)
        std::memcpy(Address, tLastListenFailure.Address, sizeof(tLastListenFailure.Address));
    if (Port)
        *Port = tLastListenFailure.Port;
    if (SysError)
        *SysError = tLastListenFailure.SysError;
    return 1;
}

int TVarnoConexServerIP::AddressIsHere(const char *IPv4)
{
    uint32_t addr = 0;
    if (!IPv4 || !VNSock_ParseIPv4(IPv4, &addr))
        return -1;
    return VNSock_AddressIsLocal(addr);
}

VNError TVarnoConexClientIP::Bind()
{
    static const char *fn = "TVarnoConexClientIP::Bind";
    int fd = hHandle.load();
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    if (SocketType == VNCONEX_SOCKET_TCP) VNSock_SetReuseAddr(fd);
    // A server's address may come up after the service (an interface that DHCP configures
    // late at boot): its socket binds it now and serves it once it is there.
    if (IsBind) VNSock_SetFreeBind(fd);
    if (VNSock_Bind(fd, &AddrConfig) != 0) {
        if (IsBind)
            NoteListenFailure(VNSock_LastError(), AddrConfig);
        VNLOG(VNLVL_ERROR, fn, "Falha no BIND, HostName=[%s], GetLastError=[%s]\n", HostName.GetTextSafe(),
              std::strerror(VNSock_LastError()));
        return VNE_SYSTEM_FAIL;
    }
    TVarnoIPv4Addr local;
    if (VNSock_GetLocalAddr(fd, &local) == 0) {
        AddrConfig.Port = local.Port;
        PortNumber = VNNetToHost16(local.Port);
    }
    return 0;
}

VNError TVarnoConexClientIP::SetSocketBlocking(int IsBlocking)
{
    static const char *fn = "TVarnoConexClientIP::SetSocketBlocking";
    if (!Connected.load()) {
        VNLOG(VNLVL_WARN, fn, "A conexão não esta ativa\n");
        return VNE_DISCONNECTED;
    }
    int fd = hHandle.load();
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    if (VNSock_SetBlocking(fd, IsBlocking) != 0) {
        VNLOG(VNLVL_ERROR, fn, "Falha no ioctlsocket do FIONBIO, IsBlocking=[%d]\n", IsBlocking);
        return VNE_SYSTEM_FAIL;
    }
    return 0;
}

TVarnoIPv4Addr *TVarnoConexClientIP::GetAddrUDP_Platform(int)
{
    return IsBind ? &AddrPeer : &AddrConfig;
}

VNError TVarnoConexClientIP::Connect()
{
    static const char *fn = "TVarnoConexClientIP::Connect";
    VNTRACE_IN(VNLVL_TRACE_IP, fn);
    if (!IsConfigured) {
        VNLOG(VNLVL_ERROR, fn, "Não foi configurado conexao\n");
        VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, VNE_SYSTEM_FAIL);
        return VNE_SYSTEM_FAIL;
    }
    // A TCP connection tries each address of the name in turn: one that does not take the
    // connection within NextAddressAfterMs (or refuses it) is left for the next; the last
    // one, and the first when a connection reached it before, get the whole ConnectLimitMs.
    // A Shutdown asked of this object, also before the connect began, is never forgotten:
    // its owner is going away, and the connect fails at once.
    if (ShutdownAsked.load()) {
        VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, VNE_CONEX_CONNECT_FAIL);
        return VNE_CONEX_CONNECT_FAIL;
    }
    std::vector<std::string> addresses = HostAddresses;
    if (addresses.empty() || SocketType != VNCONEX_SOCKET_TCP)
        addresses.assign(1, HostIPV4.GetTextSafe());
    VNError result = 0;
    for (size_t i = 0; i < addresses.size(); i++) {
        const bool last = i + 1 == addresses.size();
        HostIPV4.Clear();
        HostIPV4.AddString(addresses[i].c_str());
        result = CreateHandle(SocketType, HostIPV4.GetTextSafe(), PortNumber, UseBroadcast);
        if (result != 0)
            break;
        int fd = hHandle.load();
        if (SocketType == VNCONEX_SOCKET_TCP) {
            // The same keepalive as an accepted connection: a peer that vanishes (its link
            // went down, it hangs with its packets lost) ends a call waiting on it with an
            // error instead of holding it for ever.
            const TVarnoConexServerIP::KeepAliveTimes &ka = TVarnoConexServerIP::ClientKeepAlive;
            VNSock_SetKeepAlive(fd, ka.IdleSec, ka.IntervalSec, ka.Count);
            if (ShutdownAsked.load()) {
                result = VNE_CONEX_CONNECT_FAIL;  // the caller is going away
                break;
            }
            int limit = ConnectLimitMs;
            if (!last && !(i == 0 && HostFirstWorks) && (limit < 0 || limit > NextAddressAfterMs))
                limit = NextAddressAfterMs;
            if (VNSock_Connect(fd, &AddrConfig, limit) != 0) {
                VNLOG(VNLVL_ERROR, fn, "Falha no CONNECT, HostIPV4=[%s] PLAT_SOCKET_LASTERROR=[%d]\n",
                      HostIPV4.GetTextSafe(), VNSock_LastError());
                result = VNE_CONEX_CONNECT_FAIL;
                if (ShutdownAsked.load()) {
                    // the caller is going away: no other address is tried
                } else if (last) {
                    ConnectionFailed(HostName.GetTextSafe());  // the host may have moved
                } else {
                    (void)Disconnect();  // this address's socket; the next one gets a new one
                    continue;
                }
            } else {
                VNSock_SetNoDelay(fd);
                ConnectionMadeTo(HostName.GetTextSafe(), HostIPV4.GetTextSafe());
            }
        } else if (SocketType != VNCONEX_SOCKET_UDP) {
            VNLOG(VNLVL_ERROR, fn, kNotSupported, fn, SocketType);
            result = VNE_CONEX_BAD_SOCKTYPE;
        }
        break;
    }
    if (result != 0) {
        Disconnect();
    } else {
        VNLOG(VNLVL_INFO, fn,
              "IP: Connected CommType=[%d] HostName=[%s] HostIPV4=[%s] PortNumber=[%d] MaxBufferSize=[%llu]\n",
              CommType, HostName.GetTextSafe(), HostIPV4.GetTextSafe(), PortNumber,
              (unsigned long long)MaxBufferSize);
        Connected.store(1);
    }
    VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, result);
    return result;
}

VNError TVarnoConexClientIP::Disconnect()
{
    static const char *fn = "TVarnoConexClientIP::Disconnect";
    std::lock_guard<std::mutex> lock(HandleMutex);
    VNError result = 0;
    int fd = hHandle.load();
    if (!Connected.load()) {
        result = VNE_DISCONNECTED;
    } else if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        result = VNE_NO_HANDLE;
    }
    if (fd >= 0 && !IsSharedHandle) {
        if (VNSock_Close(fd) != 0) {
            VNLOG(VNLVL_ERROR, fn, "Falha no CLOSESOCKET, PLAT_SOCKET_LASTERROR=[%d]\n", VNSock_LastError());
            result = VNE_SYSTEM_FAIL;
        }
    }
    hHandle.store(-1);
    Connected.store(0);
    return result;
}

VNError TVarnoConexClientIP::Shutdown()
{
    std::lock_guard<std::mutex> lock(HandleMutex);
    ShutdownAsked.store(1);
    int fd = hHandle.load();
    if (fd >= 0 && !IsSharedHandle) VNSock_Shutdown(fd);
    return 0;
}

int TVarnoConexClientIP::IsStream()
{
    return SocketType == VNCONEX_SOCKET_TCP ? 1 : 0;
}

int TVarnoConexClientIP::IsPeerGone()
{
    // Called from another thread than the connection's owner: under the lock that its close
    // takes, so that the socket looked at is still this connection's (a closed descriptor may
    // already belong to another). Nothing here waits.
    std::lock_guard<std::mutex> lock(HandleMutex);
    int fd = hHandle.load();
    if (fd < 0 || SocketType != VNCONEX_SOCKET_TCP)
        return 0;
    int r = TVarnoRotPlatform::PollHandle(fd, VNPOLL_READ, 0);
    if (r < 0 || (r & (VNPOLL_HUP | VNPOLL_INVALID)))
        return 1;
    if (!(r & VNPOLL_READ))
        return 0;
    uint8_t b;
    long n = VNSock_Recv(fd, &b, 1, 1 /* peek */, 1 /* do not wait */);
    return n == 0 || (n < 0 && !VNSock_ErrIsWouldBlock(VNSock_LastError()));
}

VNError TVarnoConexClientIP::WaitHandle(int waitReceive, int waitSent, int iSeg, int iMsSeg)
{
    static const char *fn = "TVarnoConexClientIP::WaitHandle";
    int fd = hHandle.load();
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    if (SocketType == VNCONEX_SOCKET_TCP) {
        int want = (waitReceive ? VNPOLL_READ : 0) | (waitSent ? VNPOLL_WRITE : 0);
        int r = TVarnoRotPlatform::PollHandle(fd, want, VNConexWaitToMs(iSeg, iMsSeg));
        if (r < 0) {
            VNLOG(VNLVL_ERROR, fn, "Falha no poll, PLAT_SOCKET_LASTERROR=[%d]\n", VNSock_LastError());
            return VNE_SYSTEM_FAIL;
        }
        if (r == 0 && waitReceive) return VNE_TIMEOUT;
        // Ready with no hang-up or error reported: the check below could only find a
        // queued byte or nothing, both a live connection, so it is not made.
        if (!(r & (VNPOLL_HUP | VNPOLL_INVALID)) &&
            ((waitReceive && (r & VNPOLL_READ)) || (!waitReceive && waitSent && (r & VNPOLL_WRITE))))
            return 0;
        // check the connection: a queued byte stays queued; a closed peer closes this side
        uint8_t b;
        uint32_t n = 1;
        VNError result = 0;
        VNGUARD_BEGIN(fn)
            result = ReadBuff(&b, &n, 1);
        VNGUARD_END
        return result;
    }
    if (SocketType == VNCONEX_SOCKET_UDP) {
        if (!waitReceive) return 0;
        int limit = VNConexWaitToMs(iSeg, iMsSeg);
        uint64_t start = TVarnoRotPlatform::GetTickCount();
        for (;;) {
            uint32_t count = 0;
            VNError r = ReadBuff(nullptr, &count, 0);
            if (r != 0) return r;
            if (count > 0) return 0;
            if (!Connected.load()) return VNE_DISCONNECTED;
            if (limit >= 0 && TVarnoRotPlatform::GetTickCount() - start >= (uint64_t)limit) return VNE_TIMEOUT;
            // a datagram wakes the poll at once; the slice keeps the stop flag watched
            TVarnoRotPlatform::PollHandle(fd, VNPOLL_READ, 10);
        }
    }
    VNLOG(VNLVL_ERROR, fn, kNotSupported, fn, SocketType);
    return VNE_INVALID_PARAM;
}

VNError TVarnoConexClientIP::SendBuff(const uint8_t *BuffSend, uint32_t *LenBuffSend)
{
    static const char *fn = "TVarnoConexClientIP::SendBuff";
    if (!BuffSend || !LenBuffSend) {
        VNLOG(VNLVL_ERROR, fn, "Parametros inválidos, BuffSend=[%p] LenBuffSend=[%p]\n)", (const void *)BuffSend,
              (void *)LenBuffSend);
        return VNE_INVALID_PARAM;
    }
    int fd = hHandle.load();
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    long n;
    if (SocketType == VNCONEX_SOCKET_TCP) {
        n = VNSock_Send(fd, BuffSend, *LenBuffSend);
    } else if (SocketType == VNCONEX_SOCKET_UDP) {
        n = VNSock_SendTo(fd, BuffSend, *LenBuffSend, GetAddrUDP_Platform(1));
    } else {
        VNLOG(VNLVL_ERROR, fn, kNotSupported, fn, SocketType);
        Disconnect();
        return VNE_INVALID_PARAM;
    }
    if (n > 0) {
        *LenBuffSend = (uint32_t)n;
        VNDUMP(VNLVL_INFO_PROTO, fn, "IP_SENT:", BuffSend, (int)n);
        return 0;
    }
    int err = VNSock_LastError();
    if (n < 0 && SocketType == VNCONEX_SOCKET_TCP && VNSock_ErrIsWouldBlock(err)) {
        *LenBuffSend = 0;  // the send queue is full: the caller waits for room
        return 0;
    }
    VNLOG(VNLVL_ERROR, fn, "Falha no SEND, PLAT_SOCKET_LASTERROR=[%d]\n", err);
    Disconnect();
    return VNE_COM_SEND_ZERO;
}

VNError TVarnoConexClientIP::ReadBuff(uint8_t *BuffRead, uint32_t *LenBuffRecv, int IsCheckConnection)
{
    static const char *fn = "TVarnoConexClientIP::ReadBuff";
    int fd = hHandle.load();
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    if (!LenBuffRecv) {
        VNLOG(VNLVL_ERROR, fn, " Parametros inválidos, LenBuffRecv=[%p]\n)", (void *)LenBuffRecv);
        return VNE_INVALID_PARAM;
    }
    if (!BuffRead) {
        if (VNSock_QueuedBytes(fd, LenBuffRecv) != 0) {
            VNLOG(VNLVL_INFO_IP, fn, "Falha no ioctlsocket do comando FIONREAD, PLAT_SOCKET_LASTERROR=[%d]\n",
                  VNSock_LastError());
            Disconnect();
            return VNE_SYSTEM_FAIL;
        }
        return 0;
    }
    long n;
    int udp = SocketType == VNCONEX_SOCKET_UDP;
    if (SocketType == VNCONEX_SOCKET_TCP) {
        n = VNSock_Recv(fd, BuffRead, *LenBuffRecv, IsCheckConnection, IsCheckConnection);
    } else if (udp) {
        n = VNSock_RecvFrom(fd, BuffRead, *LenBuffRecv, IsCheckConnection, IsCheckConnection, GetAddrUDP_Platform(0));
    } else {
        VNLOG(VNLVL_ERROR, fn, kNotSupported, fn, SocketType);
        Disconnect();
        return VNE_INVALID_PARAM;
    }
    if (n > 0) {
        *LenBuffRecv = (uint32_t)n;
        if (!IsCheckConnection) VNDUMP(VNLVL_INFO_PROTO, fn, "IP_RECV:", BuffRead, (int)n);
        return 0;
    }
    if (n == 0 && !(udp && *LenBuffRecv == 0)) {
        if (udp) {  // an empty datagram
            *LenBuffRecv = 0;
            return 0;
        }
        VNLOG(VNLVL_INFO_IP, fn, "Desconectou, PLAT_SOCKET_LASTERROR=[%d]\n", VNSock_LastError());
        Disconnect();
        return VNE_DISCONNECTED;
    }
    int err = VNSock_LastError();
    if (n == 0 || VNSock_ErrIsWouldBlock(err) || (IsCheckConnection && err == 0) ||
        (IsCheckConnection && udp && VNSock_ErrIsMsgSize(err))) {
        *LenBuffRecv = 0;  // nothing was read
        return 0;
    }
    if (VNSock_ErrIsConnReset(err)) {
        VNLOG(VNLVL_WARN, fn, "Host remoto desconectou, erro=[0x%04x]\n", err);
        Disconnect();
        return VNE_DISCONNECTED;
    }
    VNLOG(VNLVL_ERROR, fn, "Falha no RECV, PLAT_SOCKET_LASTERROR=[%d]\n", err);
    Disconnect();
    return VNE_CONEX_RECV_FAIL;
}

VNError TVarnoConexClientIP::ReadBuffQueued(uint8_t *BuffRead, uint32_t *LenBuffRecv)
{
    static const char *fn = "TVarnoConexClientIP::ReadBuff";
    if (SocketType != VNCONEX_SOCKET_TCP || !BuffRead || !LenBuffRecv || *LenBuffRecv == 0)
        return VNE_NOT_IMPLEMENTED;
    int fd = hHandle.load();
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    long n = VNSock_Recv(fd, BuffRead, *LenBuffRecv, 0, 1);
    if (n > 0) {
        *LenBuffRecv = (uint32_t)n;
        VNDUMP(VNLVL_INFO_PROTO, fn, "IP_RECV:", BuffRead, (int)n);
        return 0;
    }
    if (n == 0) {
        VNLOG(VNLVL_INFO_IP, fn, "Desconectou, PLAT_SOCKET_LASTERROR=[%d]\n", VNSock_LastError());
        Disconnect();
        return VNE_DISCONNECTED;
    }
    int err = VNSock_LastError();
    if (VNSock_ErrIsWouldBlock(err)) {
        *LenBuffRecv = 0;  // nothing queued yet
        return 0;
    }
    if (VNSock_ErrIsConnReset(err)) {
        VNLOG(VNLVL_WARN, fn, "Host remoto desconectou, erro=[0x%04x]\n", err);
        Disconnect();
        return VNE_DISCONNECTED;
    }
    VNLOG(VNLVL_ERROR, fn, "Falha no RECV, PLAT_SOCKET_LASTERROR=[%d]\n", err);
    Disconnect();
    return VNE_CONEX_RECV_FAIL;
}

// ---------------------------------------------------------------------------------------
// TVarnoConexServerIP

TVarnoConexServerIP::KeepAliveTimes TVarnoConexServerIP::ClientKeepAlive = {60, 10, 3};

TVarnoConexServerIP::TVarnoConexServerIP()
{
    CommType = VNCONEX_COMMTYPE_IPSERVER;
}

int TVarnoConexServerIP::RefuseForLackOfDescriptors(int ListenFd)
{
    static const char *fn = "TVarnoConexServerIP::RefuseForLackOfDescriptors";
    if (SpareFd < 0)
        SpareFd = VNSock_OpenSpare();
    if (SpareFd < 0)
        return 0;  // none to give up
    VNSock_Close(SpareFd);
    SpareFd = -1;
    int fd = VNSock_Accept(ListenFd, nullptr);
    if (fd >= 0) {
        VNSock_Close(fd);
        RefusedNoDescriptor.fetch_add(1);
        VNLOG(VNLVL_WARN, fn, "Sem descritores livres, conexao fechada\n");
    }
    SpareFd = VNSock_OpenSpare();
    return fd >= 0;
}

TVarnoConexServerIP::~TVarnoConexServerIP()
{
    (void)Disconnect();  // nothing is left to do with its result
}

VNError TVarnoConexServerIP::StartServer(uint32_t SetSocketType, const char *SetHostName, uint32_t SetPortNumber,
                                         uint32_t SetUseBroadcast)
{
    static const char *fn = "TVarnoConexServerIP::StartServer";
    VNTRACE_IN(VNLVL_TRACE_IP, fn);
    VNError result = 0;
    if (Connected.load()) {
        VNLOG(VNLVL_ERROR, fn, "Servidor já criado\n");
        result = VNE_ALREADY_CREATED;
    } else if (!SetHostName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetHostName=[%p]\n", (const void *)SetHostName);
        result = VNE_INVALID_PARAM;
    }
    tLastListenFailure.SysError = 0;
    if (result == 0) result = ConexListen.Config(SetSocketType, SetHostName, SetPortNumber, SetUseBroadcast);
    if (result == 0) {
        HostName.Clear();
        HostName.AddString(SetHostName);
        HostIPV4.Clear();
        HostIPV4.AddMemory(&ConexListen.HostIPV4);
        ConexListen.IsBind = 1;
        result = ConexListen.CreateHandle(SetSocketType, SetHostName, SetPortNumber, SetUseBroadcast);
    }
    if (result == 0) result = ConexListen.Bind();
    if (result == 0 && SetSocketType == VNCONEX_SOCKET_TCP) {
        // listening once, with a real backlog, so that clients that connect together queue
        if (VNSock_Listen(ConexListen.hHandle.load(), VNCONEX_LISTEN_BACKLOG) != 0) {
            NoteListenFailure(VNSock_LastError(), ConexListen.AddrConfig);
            VNLOG(VNLVL_ERROR, fn, "Falha no LISTEN, PLAT_SOCKET_LASTERROR=[%d]\n", VNSock_LastError());
            result = VNE_CONEX_LISTEN_FAIL;
        }
    }
    if (result == 0 && SetSocketType == VNCONEX_SOCKET_TCP && SpareFd < 0)
        SpareFd = VNSock_OpenSpare();  // without it, a connection found with no descriptor left waits
    if (result == 0) {
        PortNumber = ConexListen.PortNumber;
        ConexListen.Connected.store(1);
        result = TVarnoConexServerBase::StartServer();
    }
    VNTRACE_OUT_R(VNLVL_TRACE_IP, fn, result);
    return result;
}

VNError TVarnoConexServerIP::WaitNewClient(TVarnoConexClientBase **SetNewClient)
{
    static const char *fn = "TVarnoConexServerIP::WaitNewClient";
    if (!SetNewClient) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ClientIPC=[%p]\n", (void *)SetNewClient);
        return VNE_INVALID_PARAM;
    }
    *SetNewClient = nullptr;
    int lfd = ConexListen.hHandle.load();
    if (lfd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Handle hHandle is INVALID_SOCKET\n");
        return VNE_NO_HANDLE;
    }
    uint32_t type = ConexListen.SocketType;
    if (type != VNCONEX_SOCKET_TCP && type != VNCONEX_SOCKET_UDP) {
        VNLOG(VNLVL_ERROR, fn, kNotSupported, fn, type);
        return VNE_INVALID_PARAM;
    }
    // Wait in slices, so that ended sessions are reaped while no client comes and a stop is
    // seen at once (stopping also shuts the listening socket down, which wakes the poll).
    int fd = -1;
    TVarnoIPv4Addr peer{};
    for (;;) {
        if (!Connected.load() || !IsRunning.load()) return VNE_DISCONNECTED;
        ReapClients();
        if (type == VNCONEX_SOCKET_UDP) {
            // one session at a time on the shared socket, started when a datagram is queued
            bool busy;
            {
                std::lock_guard<std::mutex> lock(AcceptedMutex);
                busy = !ClientThreadList.empty();
            }
            if (busy) {
                TVarnoRotPlatform::Sleep(20);
                continue;
            }
        }
        int r = TVarnoRotPlatform::PollHandle(lfd, VNPOLL_READ, 500);
        if (r < 0) return VNE_SYSTEM_FAIL;
        if (r & (VNPOLL_HUP | VNPOLL_INVALID)) return VNE_DISCONNECTED;
        if (!(r & VNPOLL_READ)) continue;
        if (type != VNCONEX_SOCKET_TCP) break;
        fd = VNSock_Accept(lfd, &peer);
        if (fd >= 0) break;
        int err = VNSock_LastError();
        if (VNSock_ErrIsNoDescriptor(err)) {
            // Never left waiting unanswered: closed at once, counted like the cap's. When
            // another thread took the spare first, the next try comes a moment later (the
            // connection stays queued; no loop spins meanwhile).
            if (!RefuseForLackOfDescriptors(lfd))
                TVarnoRotPlatform::Sleep(20);
            continue;
        }
        if (VNSock_ErrIsWouldBlock(err)) continue;  // the client gave up before it was taken
        VNLOG(VNLVL_ERROR, fn, "Falha no ACCEPT PLAT_SOCKET_LASTERROR=[%d]\n ", err);
        return VNE_NO_HANDLE;
    }
    TVarnoConexClientIP *client = new (std::nothrow) TVarnoConexClientIP();
    if (!client) {
        VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoConexClientIP()\n");
        if (fd >= 0) VNSock_Close(fd);
        return VNE_ALLOC_FAIL;
    }
    client->Connected.store(1);
    client->SocketType = type;
    client->IsConfigured = 1;
    client->PortNumber = ConexListen.PortNumber;
    if (type == VNCONEX_SOCKET_TCP) {
        client->AddrPeer = peer;
        if (SpareFd < 0)
            SpareFd = VNSock_OpenSpare();  // taken back as soon as one is free again
        VNSock_SetNoDelay(fd);
        VNSock_SetKeepAlive(fd, ClientKeepAlive.IdleSec, ClientKeepAlive.IntervalSec, ClientKeepAlive.Count);
        client->hHandle.store(fd);
        char ip[16];
        VNSock_FormatIPv4(client->AddrPeer.Address, ip);
        client->HostIPV4.AddString(ip);
    } else {
        client->hHandle.store(lfd);
        client->IsSharedHandle = 1;
        client->IsBind = 1;   // answers go to the sender of the last datagram
    }
    TVarnoConexClientBase *nc = client;
    VNError result = TVarnoConexServerBase::WaitNewClient(&nc);
    if (result != 0) {
        delete client;
        return result;
    }
    *SetNewClient = client;
    return 0;
}

VNError TVarnoConexServerIP::Disconnect()
{
    Connected.store(0);
    IsRunning.store(0);
    (void)ConexListen.Shutdown();   // wakes the accept thread; the disconnect below reports
    WorkerJoin();
    // sessions first: accepted UDP connections share the listening socket (the base work
    // without the base body's complaint: this is the class that implements the stop)
    VNError result = DisconnectAccepted();
    (void)ConexListen.Disconnect();  // the sessions' result is the one reported
    if (SpareFd >= 0) {
        VNSock_Close(SpareFd);
        SpareFd = -1;
    }
    return result;
}
