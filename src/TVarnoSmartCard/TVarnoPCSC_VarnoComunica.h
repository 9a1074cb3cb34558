#pragma once
// The remote back-end of the PC/SC multiplexer: each supported operation travels as one
// FPCSC command message to a server of the message protocol (another instance of this
// service, for example) and its answer is turned back into the operation's outputs and
// PC/SC result. Status, Control, ListReaderGroups, Cancel and SetAttrib are not served
// (120, nothing sent); FreeMemory is local.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "TVarnoComunica.h"
#include "TVarnoComunicaProtocol.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoPCSC.h"

class TVarnoJSON;

class TVarnoPCSC_VarnoComunica : public TVarnoPCSCBase {
public:
    int32_t PortNumber;        // server port
    uint32_t TypeConexao;      // facade connection type: 1 TCP, 2 UDP
    TVarnoMemory HostName;     // server host name or address
    TVarnoList MemFreeList;    // owned TVarnoMemory* handed out for SCARD_AUTOALLOCATE answers
    TVarnoComunica Comunica;   // builds and owns the client connection
    TVarnoComunicaProtocol ComunicaProtocol;  // frames the messages on that connection

    TVarnoPCSC_VarnoComunica();
    ~TVarnoPCSC_VarnoComunica() override;

    uint32_t SCardEstablishContext(uint32_t dwScope, const void *pvReserved1,
                                   const void *pvReserved2, uint32_t *phContext) override;
    uint32_t SCardReleaseContext(uint32_t hContext) override;
    uint32_t SCardIsValidContext(uint32_t hContext) override;
    uint32_t SCardConnect(uint32_t hContext, const char *szReader, uint32_t dwShareMode,
                          uint32_t dwPreferredProtocols, uint32_t *phCard,
                          uint32_t *pdwActiveProtocol) override;
    uint32_t SCardReconnect(uint32_t hCard, uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                            uint32_t dwInitialization, uint32_t *pdwActiveProtocol) override;
    uint32_t SCardDisconnect(uint32_t hCard, uint32_t dwDisposition) override;
    uint32_t SCardBeginTransaction(uint32_t hCard) override;
    uint32_t SCardEndTransaction(uint32_t hCard, uint32_t dwDisposition) override;
    uint32_t SCardStatus(uint32_t hCard, char *szReaderName, uint32_t *pcchReaderLen,
                         uint32_t *pdwState, uint32_t *pdwProtocol, uint8_t *pbAtr,
                         uint32_t *pcbAtrLen) override;
    uint32_t SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                  SCARD_READERSTATE_32BITS *rgReaderStates,
                                  uint32_t cReaders) override;
    uint32_t SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                          uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                          uint32_t *lpBytesReturned) override;
    // The response is copied into pbRecvBuffer up to the *pcbRecvLength the caller gave;
    // a longer response is refused with SCARD_E_INSUFFICIENT_BUFFER and *pcbRecvLength set
    // to the length the server announced.
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                           const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                           uint32_t *pcbRecvLength) override;
    uint32_t SCardListReaderGroups(uint32_t hContext, char *mszGroups,
                                   uint32_t *pcchGroups) override;
    uint32_t SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                              uint32_t *pcchReaders) override;
    uint32_t SCardFreeMemory(uint32_t hContext, const void *pvMem) override;
    uint32_t SCardCancel(uint32_t hContext) override;
    uint32_t SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                            uint32_t *pcbAttrLen) override;
    uint32_t SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                            uint32_t cbAttrLen) override;

    uint32_t GetTypeConexao() const override { return TypeConexao; }

    // Shuts the connection down, which ends an exchange waiting on the server; the server
    // takes it as this client gone, ends that session and frees its contexts and cards.
    // From then on every exchange fails at once as with no connection, so that the ending
    // session does not wait on the server again.
    uint32_t CancelWaits() override;

    // One exchange: CodeFunction with MsgSend, the answer's data in MsgRecv. TimeOutSeg
    // negative: no limit. VNError.
    // One request of one or two words (hCard, and dwDisposition when given) without answer
    // data, run as the operation fn; 147 becomes Replace147.
    [[nodiscard]] VNError SimpleCall(const char *fn, uint16_t Code, VNError Replace147, uint32_t hCard,
                                     const uint32_t *dwDisposition);
    [[nodiscard]] VNError ProcessaMessage(uint16_t CodeFunction, TVarnoMemory *MsgSend, TVarnoMemory *MsgRecv,
                            int32_t TimeOutSeg);
    // Hands an answer's bytes to the caller: BuffOrigem the received bytes (*LenBuffToCopy
    // of them); BuffToCopy the caller's buffer of LenBuffToCopyOld bytes, or with
    // LenBuffToCopyOld SCARD_AUTOALLOCATE the place for a pointer to a new buffer of
    // MemFreeList. VNError.
    [[nodiscard]] VNError MemFreeList_Alloc(const uint8_t *BuffOrigem, void *BuffToCopy,
                              uint32_t LenBuffToCopyOld, uint32_t *LenBuffToCopy);
    // Frees the handed-out buffer Buff, or every buffer with ClearAll. VNError: 0 found,
    // 6 not in the list (also at the end of ClearAll).
    [[nodiscard]] VNError MemFreeList_Free(int ClearAll, const void *Buff);

private:
    // Guards the facade's client object (made by Config, freed by Disconnect) against
    // CancelWaits from another thread; never held across an exchange.
    std::mutex LinkMutex;
    std::atomic<bool> IsAbandoned{false};  // set by CancelWaits

    // Configures the facade (once, or again after it was disconnected) and points the
    // protocol at its client. VNError.
    [[nodiscard]] VNError LinkConfig();
    // Disconnects the facade, which frees the client object.
    void LinkDrop();
    // 1 while the client connection is open.
    int LinkIsUp();
};

// Creates a remote back-end from entry IndexArray of the "VarnoComunica" section of a
// multiplexer configuration (the row of TVarnoPCSC::BackendTable for back-end type 3).
TVarnoPCSCBase *TVarnoPCSC_VarnoComunica_Create(TVarnoPCSC *Owner, TVarnoJSON *Config,
                                                uint32_t IndexArray, const char *PCSCName,
                                                VNError *RetError);
