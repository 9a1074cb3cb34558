#pragma once
// Connection facade: turns a connection setting (TypeConexao, HostName, PortNumber) into a
// connection object, opens it and tracks its state.
//   TypeConexao 1 TCP client, 2 UDP client, 3 TCP server, 4 UDP server, 5 and 6 serial
//   port (a TVarnoSerial is created but not opened; Connect reports success).
//   State 0 idle, 1 connecting, 2 connected.
#include "TVarnoDefs.h"
#include "TVarnoMemory.h"

class TVarnoConexClientBase;
class TVarnoConexServerBase;
class TVarnoComunica;
class TVarnoSerial;

#define VNCOMUNICA_STATE_IDLE 0u
#define VNCOMUNICA_STATE_CONNECTING 1u
#define VNCOMUNICA_STATE_CONNECTED 2u

typedef void (*TVarnoComunica_OnChangeState)(TVarnoComunica *VarnoComunica);

class TVarnoComunica {
public:
    uint32_t IsConfigured;
    uint32_t SocketType;      // 1 TCP, 2 UDP
    int32_t TO_WaitNext;      // 10
    int32_t TO_WaitFirst;     // 4
    int32_t TO_WaitAux;       // 10
    uint32_t UseBroadcast;
    TVarnoSerial *VarnoSerial;  // types 5 and 6: the serial-port object, owned
    TVarnoConexClientBase *VarnoConexClient;  // types 1 and 2, owned
    TVarnoConexServerBase *VarnoConexServer;  // types 3 and 4, owned
    uint32_t State;
    int32_t PortNumber;
    uint32_t TypeConexao;
    TVarnoMemory HostName;
    TVarnoComunica_OnChangeState OnChangeState;
    void *OnChangeStateData;  // free for the owner of the callback

    TVarnoComunica();
    ~TVarnoComunica();
    TVarnoComunica(const TVarnoComunica &) = delete;
    TVarnoComunica &operator=(const TVarnoComunica &) = delete;

    [[nodiscard]] VNError Config(uint32_t SetTypeConexao, int32_t SetPortNumber, TVarnoMemory *SetHostName,
                   TVarnoConexServerBase *VarnoConexServerBaseParent);
    [[nodiscard]] VNError Connect();
    [[nodiscard]] VNError Disconnect();
    void ChangeState(uint32_t NewState);
};
