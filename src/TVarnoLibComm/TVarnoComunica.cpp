#include "TVarnoComunica.h"
#include <new>
#include "TVarnoConexIP.h"
#include "TVarnoDebug.h"
#include "TVarnoSerial_Linux.h"

TVarnoComunica::TVarnoComunica()
    : IsConfigured(0), SocketType(0), TO_WaitNext(10), TO_WaitFirst(4), TO_WaitAux(10), UseBroadcast(0),
      VarnoSerial(nullptr), VarnoConexClient(nullptr), VarnoConexServer(nullptr), State(VNCOMUNICA_STATE_IDLE),
      PortNumber(0), TypeConexao(0), OnChangeState(nullptr), OnChangeStateData(nullptr)
{
}

TVarnoComunica::~TVarnoComunica()
{
    // A facade already disconnected has nothing to close (and nothing to complain about).
    if (IsConfigured || State != VNCOMUNICA_STATE_IDLE)
        (void)Disconnect();  // nothing is left to do with its result
}

void TVarnoComunica::ChangeState(uint32_t NewState)
{
    if (NewState == State) return;
    State = NewState;
    if (OnChangeState) OnChangeState(this);
}

VNError TVarnoComunica::Config(uint32_t SetTypeConexao, int32_t SetPortNumber, TVarnoMemory *SetHostName,
                               TVarnoConexServerBase *VarnoConexServerBaseParent)
{
    static const char *fn = "TVarnoComunica::Config";
    if (State != VNCOMUNICA_STATE_IDLE) {
        VNLOG(VNLVL_ERROR, fn, "Ja existe uma conexão '%s' State=[0x%02X]\n", fn, State);
        return VNE_COMUNICA_ALREADY_CONNECTED;
    }
    if (IsConfigured) return 0;
    PortNumber = SetPortNumber;
    TypeConexao = SetTypeConexao;
    HostName.Clear();
    if (SetHostName && SetHostName->LenFileData) HostName.AddMemory(SetHostName);
    else HostName.Add(nullptr, 0);
    switch (SetTypeConexao) {
    case 1:
    case 2: {
        TVarnoConexClientIP *client = new (std::nothrow) TVarnoConexClientIP();
        if (!client) {
            VNLOG(VNLVL_ERROR, fn, "Falha na new VarnoConexClientIP()\n");
            return VNE_ALLOC_FAIL;
        }
        SocketType = SetTypeConexao == 1 ? 1 : 2;
        // an unresolvable name shows when connecting (4)
        (void)client->Config(SocketType, HostName.GetTextSafe(), (uint32_t)PortNumber, 0);
        client->VarnoConexServerBaseParent = VarnoConexServerBaseParent;
        VarnoConexClient = client;
        break;
    }
    case 3:
    case 4: {
        TVarnoConexServerIP *server = new (std::nothrow) TVarnoConexServerIP();
        if (!server) {
            VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoConexServerIP()\n");
            return VNE_ALLOC_FAIL;
        }
        SocketType = SetTypeConexao == 3 ? 1 : 2;
        server->TO_WaitNext = TO_WaitNext;
        server->TO_WaitFirst = TO_WaitFirst;
        server->TO_WaitAux = TO_WaitAux;
        server->VarnoConexServerBaseParent = VarnoConexServerBaseParent;
        VarnoConexServer = server;
        break;
    }
    case 5:
    case 6:
        // The serial port object stays unconfigured: nothing is opened for these types.
        VarnoSerial = new (std::nothrow) TVarnoSerial();
        if (!VarnoSerial) {
            VNLOG(VNLVL_ERROR, fn, "Falha na new TVarnoSerial()\n");
            return VNE_ALLOC_FAIL;
        }
        break;
    default:
        VNLOG(VNLVL_ERROR, fn, "%s: Parametro invalido, TypeConexao=[%d]\n", fn, (int)SetTypeConexao);
        return VNE_INVALID_PARAM;
    }
    IsConfigured = 1;
    VNLOG(VNLVL_INFO_DETAIL, fn, "Configurando: HostName=[%s] PortNumber=[%d]\n", HostName.GetTextSafe(), PortNumber);
    return 0;
}

VNError TVarnoComunica::Connect()
{
    static const char *fn = "TVarnoComunica::Connect";
    if (State != VNCOMUNICA_STATE_IDLE) {
        VNLOG(VNLVL_ERROR, fn, "Ja existe uma conexão '%s' State=[0x%02X]\n", fn, State);
        return VNE_COMUNICA_ALREADY_CONNECTED;
    }
    if (!IsConfigured) {
        VNLOG(VNLVL_ERROR, fn, "Não existe nenhuma configuração para conectar\n");
        return VNE_COMUNICA_NOT_CONFIGURED;
    }
    ChangeState(VNCOMUNICA_STATE_CONNECTING);
    VNError result = 0;
    switch (TypeConexao) {
    case 1:
    case 2:
        result = VarnoConexClient ? VarnoConexClient->Connect() : VNE_COMUNICA_NOT_CONFIGURED;
        break;
    case 3:
    case 4:
        result = VarnoConexServer ? ((TVarnoConexServerIP *)VarnoConexServer)
                                        ->StartServer(SocketType, HostName.GetTextSafe(), (uint32_t)PortNumber,
                                                      UseBroadcast)
                                  : VNE_COMUNICA_NOT_CONFIGURED;
        if (result == 0) PortNumber = (int32_t)VarnoConexServer->PortNumber;
        break;
    case 5:
    case 6:
        break;
    default:
        VNLOG(VNLVL_ERROR, fn, "%s: Parametro invalido, TypeConexao=[%d]\n", fn, (int)TypeConexao);
        result = VNE_INVALID_PARAM;
    }
    if (result != 0) {
        (void)Disconnect();  // the failure above is the result
        return result;
    }
    ChangeState(VNCOMUNICA_STATE_CONNECTED);
    return 0;
}

VNError TVarnoComunica::Disconnect()
{
    static const char *fn = "TVarnoComunica::Disconnect";
    VNError result = 0;
    if (State != VNCOMUNICA_STATE_CONNECTED) {
        VNLOG(VNLVL_ERROR, fn, "Não existe nenhuma conexão ativa State=[0x%02X]\n", State);
        result = VNE_NO_CONNECTION;
    }
    if (IsConfigured) {
        delete VarnoSerial;
        VarnoSerial = nullptr;
        if (VarnoConexClient) {
            VarnoConexClient->Disconnect();
            delete VarnoConexClient;
        }
        if (VarnoConexServer) {
            VarnoConexServer->Disconnect();  // stops the accept thread and every session
            delete VarnoConexServer;
        }
        VarnoConexClient = nullptr;
        VarnoConexServer = nullptr;
        IsConfigured = 0;
    }
    ChangeState(VNCOMUNICA_STATE_IDLE);
    return result;
}
