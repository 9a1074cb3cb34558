#pragma once
// TCP and UDP connections (IPv4): the outgoing client, the listening connection of a
// server and each accepted connection (TVarnoConexClientIP); the TCP/UDP server
// (TVarnoConexServerIP); name resolution and the built-in DNS client (TVarnoConexIPUtil).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include "TVarnoConexBase.h"

#define VNCONEX_SOCKET_TCP 1u
#define VNCONEX_SOCKET_UDP 2u
#define VNCONEX_COMMTYPE_IPCLIENT 1u
#define VNCONEX_COMMTYPE_IPSERVER 3u
// 0: the system's maximum, so that a burst of clients connecting together never overflows
#define VNCONEX_LISTEN_BACKLOG 0

// IPv4 socket address, both fields in network byte order.
struct TVarnoIPv4Addr {
    uint16_t Family;   // 2 (IPv4) once filled, else 0
    uint16_t Port;
    uint32_t Address;
};

// Room for a resolved address text (dotted IPv4 and its NUL, with room to spare).
#define VNIP_TEXT_ROOM 255

class TVarnoConexIPUtil {
public:
    // Resolves a host name to dotted IPv4 text (IPReturn: room for 255 bytes); 1 or 0. A
    // name kept with KeepResolved is answered from what was kept, without a lookup.
    static int IP_ResolvName(const char *HostName, char *IPReturn);
    // Every IPv4 address of a host name, in the order a connection tries them: for a kept
    // name the kept addresses (the one a connection last reached first), else a lookup's.
    // 1 when there is at least one, else 0. *FirstWorks (when given): a connection reached
    // the first one and the name's lookups still give it.
    static int IP_ResolvNameAll(const char *HostName, std::vector<std::string> *Addresses,
                                bool *FirstWorks = nullptr);
    // Resolves Count names at once, each on a thread of its own, and waits for them at most
    // LimitMs in all, and no longer once *StopFlag (when given) is set: Resolved[i] is 1 with
    // the address at IPReturn + i * VNIP_TEXT_ROOM (room for Count of them), or 0 when the
    // name did not resolve within that time. A lookup still under way is left to end on its
    // own. Returns the number resolved.
    // AllAddresses (when given, room for Count) receives every address of each name found.
    static uint32_t IP_ResolvNamesWithin(uint32_t Count, const char *const *HostNames, char *IPReturn,
                                         int *Resolved, int LimitMs, const std::atomic<int> *StopFlag,
                                         std::vector<std::string> *AllAddresses = nullptr);
    // Keeps the outcome of a name's lookup for the rest of the process (the hosts a service
    // reaches for every session, resolved once at its start): IPv4 the address, or null
    // when the name did not resolve, which IP_ResolvName then answers at once with 0. The
    // kept address is answered at once; from RetryMs after the last lookup on, an answer also
    // starts a lookup in the background (one at a time, at most one per RetryMs) whose
    // address, once found, replaces the kept one (a lookup that fails keeps it).
    // A lookup keeps every address of the name; a connection tries them in turn, and the
    // one it reached stays first while the name's lookups still give it.
    static void KeepResolved(const char *HostName, const char *IPv4, uint32_t RetryMs = 30000);
    static void KeepResolved(const char *HostName, const std::vector<std::string> &Addresses,
                             uint32_t RetryMs = 30000);
    // The order in which a connection tries the addresses Found of a name: InUse (the one a
    // connection last reached) first while Found still holds it, then the others in Found's
    // order; each once.
    static std::vector<std::string> AddressesInTurn(const std::vector<std::string> &Found,
                                                    const std::string &InUse);
    // A connection to HostName reached IPv4: a kept name's connections try it first from now
    // on, while its lookups still give it.
    static void ConnectionMadeTo(const char *HostName, const char *IPv4);
    // A connection to HostName's kept address failed: the name is looked up again in the
    // background at once (at most once per 2 s), so that a host that moved is followed by the
    // next connection. A name that is not kept is left alone.
    static void ConnectionFailed(const char *HostName);
    // How long a TCP connect waits on an address before it tries the name's next one (the
    // last address, and an address a connection reached before, get the connection's whole
    // limit), in milliseconds: a live address takes a connection within a round trip, and a
    // session beside a dead first address is still set up within a second or two.
    static constexpr int NextAddressAfterMs = 500;
    // Forgets every kept name.
    static void ForgetResolved();
    // 1 when the dotted IPv4 text is an address of this machine (loopback, or one of its
    // network interfaces), so that a connection to it reaches a server listening on every
    // address.
    static int IsLocalAddress(const char *IPv4);
    // 1 when the dotted IPv4 text is a multicast or broadcast address (no server listens
    // there for one client).
    static int IsGroupAddress(const char *IPv4);
    // The built-in DNS client: one A query over UDP to the configured resolvers.
    static int GetHostByname_VarnoDnsClient(const char *HostName, char *returnIPV4);

    // Settings of the name resolution. UseDnsClient (0 by default) selects the built-in
    // DNS client; the resolver pair holds dotted IPv4 texts (empty: the built-in ones);
    // the port is 53 unless changed.
    static void SetUseDnsClient(int UseDnsClient);
    static int GetUseDnsClient();
    static void SetDnsServers(const char *First, const char *Second);
    static void SetDnsBuiltInServers(const char *First, const char *Second);
    static void SetDnsPort(uint16_t Port);
    // Builds the query for HostName into Query (room for 512 bytes); 0 on a bad name,
    // else the query's length. TransactionID is the identifier to put in.
    static uint32_t DnsBuildQuery(const char *HostName, uint16_t TransactionID, uint8_t *Query);
    // Checks an answer against the query and extracts the first A record; 1 when found.
    static int DnsParseAnswer(const uint8_t *Query, uint32_t LenQuery, const uint8_t *Answer,
                              uint32_t LenAnswer, char *returnIPV4);
    // The same check, with every A record's address into Addresses (in the answer's order);
    // the number found.
    static int DnsParseAnswers(const uint8_t *Query, uint32_t LenQuery, const uint8_t *Answer,
                               uint32_t LenAnswer, std::vector<std::string> *Addresses);
};

class TVarnoConexClientIP : public TVarnoConexIPUtil, public TVarnoConexClientBase {
public:
    std::atomic<int> hHandle;      // the socket; -1 when none
    uint32_t UseBroadcast;
    uint32_t IsConfigured;
    uint32_t SocketType;           // 1 TCP, 2 UDP
    TVarnoIPv4Addr AddrConfig;     // from HostIPV4 and PortNumber when the socket is made
    std::vector<std::string> HostAddresses;  // every address of HostName, in the order Connect tries them
    bool HostFirstWorks = false;             // a connection reached HostAddresses[0] before
    TVarnoIPv4Addr AddrPeer;       // peer of an accepted TCP connection, or last UDP sender
    uint32_t IsSharedHandle;       // an accepted UDP connection shares the listener's socket
    // How long a TCP Connect waits for the peer to take the connection, in milliseconds;
    // negative (the default): as long as the system tries.
    int32_t ConnectLimitMs = -1;

    TVarnoConexClientIP();
    ~TVarnoConexClientIP() override;

    using TVarnoConexClientBase::SendBuff;
    using TVarnoConexClientBase::ReadBuff;

    [[nodiscard]] VNError Config(uint32_t SetSocketType, const char *SetHostName, uint32_t SetPortNumber,
                   uint32_t SetUseBroadcast);
    [[nodiscard]] VNError ConfigAndConnect(uint32_t SetSocketType, const char *SetHostName,
                             uint32_t SetPortNumber, uint32_t SetUseBroadcast);
    [[nodiscard]] VNError CreateHandle(uint32_t SetSocketType, const char *SetHostName, uint32_t SetPortNumber,
                         uint32_t SetUseBroadcast);
    [[nodiscard]] VNError Bind();
    [[nodiscard]] VNError SetSocketBlocking(int IsBlocking);
    TVarnoIPv4Addr *GetAddrUDP_Platform(int IsSend);

    [[nodiscard]] VNError Connect() override;
    [[nodiscard]] VNError Disconnect() override;
    [[nodiscard]] VNError WaitHandle(int waitReceive, int waitSent, int iSeg, int iMsSeg) override;
    [[nodiscard]] VNError SendBuff(const uint8_t *BuffSend, uint32_t *LenBuffSend) override;
    [[nodiscard]] VNError ReadBuff(uint8_t *BuffRead, uint32_t *LenBuffRecv, int IsCheckConnection) override;
    [[nodiscard]] VNError ReadBuffQueued(uint8_t *BuffRead, uint32_t *LenBuffRecv) override;   // TCP only
    [[nodiscard]] VNError Shutdown() override;
    int IsStream() override;
    int IsPeerGone() override;  // TCP only; safe beside the owner's close

private:
    std::mutex HandleMutex;   // serialises closing, waking and another thread's look at the socket
    // Shutdown was asked (kept for good): a Connect under way tries no further address, and a
    // later one fails at once.
    std::atomic<int> ShutdownAsked{0};
    friend class TVarnoConexServerIP;
};

class TVarnoConexServerIP : public TVarnoConexServerBase {
public:
    TVarnoConexClientIP ConexListen;   // the listening connection, owned

    TVarnoConexServerIP();
    ~TVarnoConexServerIP() override;

    using TVarnoConexServerBase::StartServer;
    // Opens, binds and (TCP) listens once, then starts the accept thread. PortNumber 0
    // takes a free port, stored back in PortNumber.
    [[nodiscard]] VNError StartServer(uint32_t SocketType, const char *SetHostName, uint32_t SetPortNumber,
                        uint32_t SetUseBroadcast);
    [[nodiscard]] VNError WaitNewClient(TVarnoConexClientBase **SetNewClient) override;
    [[nodiscard]] VNError Disconnect() override;
    // TCP keepalive of every accepted connection and of every TCP connection a client
    // opens: a peer that vanished without closing (its link went down, it slept, a NAT
    // entry expired) is noticed after IdleSec without traffic and Count unanswered probes
    // IntervalSec apart (unacknowledged data gives up after as long), and the session or
    // the call waiting on it ends. Read at each accept and connect; a test may shorten them.
    struct KeepAliveTimes {
        uint32_t IdleSec;
        uint32_t IntervalSec;
        uint32_t Count;
    };
    static KeepAliveTimes ClientKeepAlive;  // 60 s, then 3 probes 10 s apart

    // Why the calling thread's last StartServer could not bind or listen: 1 with the
    // address (dotted IPv4, room for 16 bytes), the port and the system's error number;
    // 0 when its last StartServer got that far. Lets a program say why it cannot serve.
    static int LastListenFailure(char *Address, uint32_t *Port, int *SysError);
    // Whether the dotted IPv4 address is one of this machine's at this moment: 1 yes, 0 not
    // yet (a server listening there serves it once an interface gets it), -1 unknown.
    static int AddressIsHere(const char *IPv4);

private:
    // Held while the server listens (TCP): given up for a moment to accept and close a
    // connection when no other descriptor is left, so that no client waits unanswered.
    int SpareFd = -1;
    // Accepts the waiting connection and closes it at once, on the spare descriptor; 0 when
    // no descriptor could be had for it.
    int RefuseForLackOfDescriptors(int ListenFd);
};
