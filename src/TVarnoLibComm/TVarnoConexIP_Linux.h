#pragma once
// POSIX socket calls behind the IP connection classes (IPv4 only). Every send carries
// MSG_NOSIGNAL. Calls interrupted by a signal are repeated. Waiting on a socket is
// TVarnoRotPlatform::PollHandle, resolving a name to one address TVarnoRotPlatform::IP_GetHostByname
// (to every address, VNSock_LookUpIPv4).
#include <cstddef>
#include <cstdint>

struct TVarnoIPv4Addr;

int VNSock_LastError();
// Socket of the type (1 stream, 2 datagram), close-on-exec; -1 on failure.
int VNSock_Create(uint32_t SocketType);
int VNSock_Close(int fd);
// Wakes every thread blocked on the socket (accept, poll, recv, send).
int VNSock_Shutdown(int fd);
int VNSock_SetBroadcast(int fd);
int VNSock_SetNoDelay(int fd);
int VNSock_SetReuseAddr(int fd);
// A listening socket may bind an address that no interface has yet (IP_FREEBIND): it
// serves that address from the moment an interface gets it.
int VNSock_SetFreeBind(int fd);
// Whether the IPv4 address (network order) is one of this machine's now: 1 yes, 0 no, -1
// when it cannot be told.
int VNSock_AddressIsLocal(uint32_t Address);
// Whether the IPv4 address (network order) reaches a group, not one host: multicast
// (224.0.0.0/4), the limited broadcast 255.255.255.255, or an address the kernel takes as
// the broadcast address of one of this machine's networks (its local routing table's
// broadcast routes, besides the interfaces' broadcast fields). A server cannot be reached
// there.
int VNSock_AddressIsGroup(uint32_t Address);
int VNSock_SetBlocking(int fd, int IsBlocking);
int VNSock_Bind(int fd, const TVarnoIPv4Addr *Addr);
int VNSock_GetLocalAddr(int fd, TVarnoIPv4Addr *Addr);
// Backlog 0 or less: the system's maximum (VNSock_MaxBacklog).
int VNSock_Listen(int fd, int Backlog);
// The largest listen backlog the system grants (net.core.somaxconn, else SOMAXCONN).
int VNSock_MaxBacklog();
// LimitMs negative: no limit of ours; otherwise a connect not made within it fails (ETIMEDOUT).
int VNSock_Connect(int fd, const TVarnoIPv4Addr *Addr, int LimitMs);
// Accepted socket (close-on-exec) or -1.
int VNSock_Accept(int fd, TVarnoIPv4Addr *Peer);
// TCP keepalive: after IdleSec without traffic, Count probes IntervalSec apart; a peer that
// answers none (and data it never acknowledges for as long) ends the connection with an
// error. 0 on success.
int VNSock_SetKeepAlive(int fd, uint32_t IdleSec, uint32_t IntervalSec, uint32_t Count);
// A spare descriptor (close-on-exec) kept so that a connection can still be accepted and
// closed when the process has no other descriptor left; -1 on failure.
int VNSock_OpenSpare();
// 1 for the errors of a process (or system) out of descriptors.
int VNSock_ErrIsNoDescriptor(int Err);
// Never waits: a full send queue gives -1 with a would-block error.
long VNSock_Send(int fd, const void *Buff, size_t Len);
long VNSock_SendTo(int fd, const void *Buff, size_t Len, const TVarnoIPv4Addr *To);
long VNSock_Recv(int fd, void *Buff, size_t Len, int Peek, int DontWait);
long VNSock_RecvFrom(int fd, void *Buff, size_t Len, int Peek, int DontWait, TVarnoIPv4Addr *From);
int VNSock_QueuedBytes(int fd, uint32_t *Count);
int VNSock_ErrIsWouldBlock(int Err);
int VNSock_ErrIsConnReset(int Err);
int VNSock_ErrIsMsgSize(int Err);
// Dotted IPv4 text to address (network order); 1 or 0.
int VNSock_ParseIPv4(const char *Text, uint32_t *Address);
// Address (network order) to dotted text (room for 16 bytes).
void VNSock_FormatIPv4(uint32_t Address, char *Out);
uint16_t VNSock_Random16();
// Every IPv4 address of HostName (the system's resolver), in its order and each once, as
// dotted text into IPs (room for Max of them); the number found, 0 when none.
int VNSock_LookUpIPv4(const char *HostName, char (*IPs)[16], int Max);
