#pragma once
// The USB token back-end of the PC/SC multiplexer: serves the PC/SC interface from the
// CCID tokens of the CCID server's USB-list server, without the system PC/SC library. Each
// device of the list is one reader, named by its USBNameExport; a card handle is the
// device's HandleCRC; the operations become commands of the token host.
//
// A device is looked up afresh (by name or handle, under the list's lock) by every
// operation and used while a use of that device is held (TVarnoUSBDeviceUse), so a token
// that is unplugged between two calls simply is not found by the second one, and one
// unplugged during a call is freed once the call has left it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TVarnoMemory.h"
#include "TVarnoPCSC.h"
#include "TVarnoThread.h"
#include "TVarnoUSB.h"

class TVarnoCCIDServer_VarnoUSBList;
class TVarnoUSBDeviceHostICCD;
class TVarnoUSBDeviceUse;
class TVarnoJSON;

// PC/SC attribute ids answered by SCardGetAttrib.
enum : uint32_t {
    VNSC_TAG_IFD_ATR = 0x00000303u,
    VNSC_ATTR_ATR_STRING = 0x00090303u,
    VNSC_TAG_IFD_SLOT_THREAD_SAFE = 0x00000FACu,
    VNSC_TAG_IFD_THREAD_SAFE = 0x00000FADu,
    VNSC_TAG_IFD_SLOTS_NUMBER = 0x00000FAEu,
    VNSC_TAG_IFD_SIMULTANEOUS_ACCESS = 0x00000FAFu,
    VNSC_TAG_IFD_POLLING_THREAD_KILLABLE = 0x00000FB1u,
    VNSC_ATTR_VENDOR_NAME = 0x00010100u,
    VNSC_ATTR_VENDOR_IFD_VERSION = 0x00010102u,
    VNSC_ATTR_VENDOR_IFD_SERIAL_NO = 0x00010103u,
    VNSC_ATTR_MAXINPUT = 0x0007A007u,
    VNSC_ATTR_DEVICE_FRIENDLY_NAME_A = 0x7FFF0003u,
    VNSC_ATTR_DEVICE_SYSTEM_NAME_A = 0x7FFF0004u,
    // SCardSetAttrib: protocol selection (8 bytes, TVarnoUSBSetProtocolInfo).
    VNSC_ATTR_SET_PROTOCOL = 0x43000001u,
};

// Control codes of SCardControl.
enum : uint32_t {
    VNSC_CM_IOCTL_GET_FEATURE_REQUEST = 0x00313520u,       // the platform's form
    VNSC_CM_IOCTL_GET_FEATURE_REQUEST_LITE = 0x42000D48u,  // pcsc-lite's form
    VNSC_IOCTL_SMARTCARD_VENDOR_IFD_EXCHANGE = 0x42000001u,
    VNSC_IOCTL_FEATURE_VERIFY_PIN_DIRECT = 0x42330006u,
    VNSC_IOCTL_FEATURE_MODIFY_PIN_DIRECT = 0x42330007u,
    VNSC_IOCTL_FEATURE_MCT_READER_DIRECT = 0x42330008u,
    VNSC_IOCTL_FEATURE_IFD_PIN_PROPERTIES = 0x4233000Au,
    VNSC_IOCTL_FEATURE_GET_TLV_PROPERTIES = 0x42330012u,
};

// Feature tags of the feature list.
enum : uint32_t {
    VNSC_FEATURE_VERIFY_PIN_DIRECT = 0x06,
    VNSC_FEATURE_MODIFY_PIN_DIRECT = 0x07,
    VNSC_FEATURE_GET_TLV_PROPERTIES = 0x12,
};

class TVarnoPCSC_VarnoUSBDeviceHost : public TVarnoPCSCBase, private TVarnoUSBChangeListener {
public:
    TVarnoMutex mutex;  // held for each whole operation
    // Card handles this back-end (one client session) has connected and holds; under mutex.
    // Each counts once among the holders of its token's card.
    std::vector<uint32_t> HeldCards;
    // Counts the cancels (SCardCancel, which does not take the mutex): a status-change wait
    // that one came to just before it began ends as cancelled.
    std::atomic<uint32_t> CancelCount;

    TVarnoPCSC_VarnoUSBDeviceHost();
    ~TVarnoPCSC_VarnoUSBDeviceHost() override;

    // Protocol numbers: PC/SC T=0 (1), T=1 (2), RAW (4) to the token's 0, 1, 4 (else 255),
    // and back (else 0).
    static uint32_t PCSCProtocolToICCD(uint32_t Protocol);
    static uint32_t ICCDProtocolToPCSC(uint32_t Protocol);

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
    // Waits, as pcsc-lite does, until a record's state differs from its dwCurrentState
    // (those records get SCARD_STATE_CHANGED; a reader that is gone answers
    // SCARD_STATE_UNKNOWN) or dwTimeout passes (SCARD_E_TIMEOUT, every record carrying its
    // reader's state); SCardCancel and the program's stop end it with SCARD_E_CANCELLED. A
    // wait whose records all name tokens that are gone (a token plugged again gets a new
    // name) answers at once. It sleeps as a listener of the USB list (TVarnoPCSCWaitRun)
    // until told of a change (a token listed or gone, a card in or out, powered or not),
    // then looks at the tokens again.
    uint32_t SCardGetStatusChange(uint32_t hContext, uint32_t dwTimeout,
                                  SCARD_READERSTATE_32BITS *rgReaderStates,
                                  uint32_t cReaders) override;
    // Ends the status-change waits under way on this back-end; not under the mutex.
    uint32_t SCardCancel(uint32_t hContext) override;

    // The token list keeps every reader's state: waits look at it and listen to its changes.
    bool KeepsReaderStates() override { return true; }
    // A reader found in the list can change; one that is gone never comes back under its
    // name. SCARD_E_CANCELLED once the list stops; 2 without a list.
    uint32_t LookStatus(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders, bool *Changed,
                        bool *CanChange) override;
    // A listener holds the list's device-use lock shared from its Add to its Remove (the
    // list's end, which wakes it first, waits for it); both on the waiting thread.
    bool CountReaders(uint32_t *Count) override;
    void AddWaitListener(TVarnoPCSCWaitListener *Listener) override;
    void RemoveWaitListener(TVarnoPCSCWaitListener *Listener) override;
    // cbOutBufferSize is the size of lpOutBuffer (or VNSC_AUTOALLOCATE); a longer answer is
    // refused with 122 and nothing is written.
    uint32_t SCardControl(uint32_t hCard, uint32_t dwControlCode, const void *lpInBuffer,
                          uint32_t cbInBufferSize, void *lpOutBuffer, uint32_t cbOutBufferSize,
                          uint32_t *lpBytesReturned) override;
    uint32_t SCardTransmit(uint32_t hCard, const SCARD_IO_REQUEST_32BITS *pioSendPci,
                           const uint8_t *pbSendBuffer, uint32_t cbSendLength,
                           SCARD_IO_REQUEST_32BITS *pioRecvPci, uint8_t *pbRecvBuffer,
                           uint32_t *pcbRecvLength) override;
    uint32_t SCardListReaders(uint32_t hContext, const char *mszGroups, char *mszReaders,
                              uint32_t *pcchReaders) override;
    uint32_t SCardFreeMemory(uint32_t hContext, const void *pvMem) override;
    uint32_t SCardGetAttrib(uint32_t hCard, uint32_t dwAttrId, uint8_t *pbAttr,
                            uint32_t *pcbAttrLen) override;
    uint32_t SCardSetAttrib(uint32_t hCard, uint32_t dwAttrId, const uint8_t *pbAttr,
                            uint32_t cbAttrLen) override;

    // 1 when this back-end holds hCard; ReleaseHeld also forgets it. Call under mutex.
    int IsHeld(uint32_t hCard) const;
    int ReleaseHeld(uint32_t hCard);

    // The USB-list server this back-end serves from (CCID_USBList), or null.
    TVarnoCCIDServer_VarnoUSBList *USBList() const;

    // Context check: 0, or 2 (handle 0, no USB-list server, not this back-end's handle).
    [[nodiscard]] VNError VerifyContextUSB(uint32_t hContext);
    // Card check: the listed token host whose HandleCRC is hCard, in *RetDevice. 0; 2
    // (handle 0); 98322 (no USB-list server); 98320, reader unavailable (the handle of a
    // token that has gone); 98323 (a handle never given); 4 (a device without its list).
    // Call with the device-use lock held shared; the device is taken into Use (given with
    // RetDevice) and stays valid until that is released.
    [[nodiscard]] VNError VerifyCardUSB(uint32_t hCard, TVarnoUSBDeviceHostICCD **RetDevice,
                                        TVarnoUSBDeviceUse *Use = nullptr);
    // The result of a token command that failed: a token that went away meanwhile (its
    // device closed or gone from the bus, or out of the list) answers that the reader is
    // unavailable, as pcsc-lite does, instead of the transport's own number.
    static VNError GoneTokenResult(TVarnoUSBDeviceHostICCD *Host, VNError Result);
    // The state of each record's reader now (dwEventState, cbAtr, rgbAtr), with
    // SCARD_STATE_CHANGED where it differs from dwCurrentState; the number of those.
    // *CanChange (when given): some record names a token listed now.
    uint32_t ReadReaderStates(SCARD_READERSTATE_32BITS *rgReaderStates, uint32_t cReaders,
                              bool *CanChange = nullptr);
    // Told by the USB list of a change: tells this back-end's wait listeners.
    void OnReaderChange() override;
    // The feature list answered to the feature request (TLV elements). 0 or 2.
    [[nodiscard]] static VNError BuildFeatureList(uint8_t bPINSupport, TVarnoMemory *RetList);
    // The answer to attribute dwAttrId of a token host. 0, or 98324 for an attribute
    // outside the table.
    [[nodiscard]] static VNError BuildAttrib(TVarnoUSBDeviceHostICCD *Device, uint32_t dwAttrId, TVarnoMemory *RetValue);

private:
    // Wait listeners; ListenerMu is taken inside the list's listener lock, and nothing is
    // taken inside it but each listener's own lock.
    std::mutex ListenerMu;
    std::vector<TVarnoPCSCWaitListener *> Listeners;
    // The list this back-end listens to (from its first wait to its end); under RegisterMu,
    // never taken inside a lock of the list.
    std::mutex RegisterMu;
    TVarnoCCIDServer_VarnoUSBList *ListeningTo = nullptr;
    // This back-end's own status-change waits, for SCardCancel; under ListenerMu.
    std::vector<TVarnoPCSCWaitRun *> OwnWaits;
};

// Creates a USB token back-end from entry IndexArray of the "VarnoUSBDeviceHost" section of
// a multiplexer configuration (the row of TVarnoPCSC::BackendTable for back-end type 2).
TVarnoPCSCBase *TVarnoPCSC_VarnoUSBDeviceHost_Create(TVarnoPCSC *Owner, TVarnoJSON *Config,
                                                     uint32_t IndexArray, const char *PCSCName,
                                                     VNError *RetError);
