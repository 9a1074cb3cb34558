#pragma once
// Token host for USB smart-card tokens of the CCID class: the bulk message exchange, the
// card record with its answer-to-reset parser, the slot logic and the interrupt polling
// thread. The bytes travel over the device's transfer operations (USBWrite, USBRead,
// USBInterruptRead).
#include "TVarnoByteOrder.h"
#include "TVarnoDateTime.h"
#include "TVarnoUSB_Linux.h"

// ---------------------------------------------------------------------------------------
// CCID bulk message: a 10-byte header and dwLength data bytes; multi-byte fields are
// little-endian.
#define CCID_OFF_MESSAGE_TYPE   0
#define CCID_OFF_LENGTH         1   // dwLength, 4 bytes
#define CCID_OFF_SLOT           5
#define CCID_OFF_SEQ            6
#define CCID_OFF_STATUS         7   // answer: bStatus; SetParameters: bProtocolNum
#define CCID_OFF_ERROR          8   // answer: bError
#define CCID_OFF_SPECIFIC       9
#define CCID_OFF_DATA           10
#define CCID_LEN_HEADER         10
#define CCID_LEN_MIN_SEND       7   // a message must carry at least type, length, slot and sequence
#define CCID_LEN_MIN_ANSWER     9   // shortest answer looked at

// Message types.
#define PC_to_RDR_SetParameters  0x61
#define PC_to_RDR_IccPowerOn     0x62
#define PC_to_RDR_IccPowerOff    0x63
#define PC_to_RDR_GetSlotStatus  0x65
#define PC_to_RDR_XfrBlock       0x6F
#define RDR_to_PC_DataBlock      0x80
#define RDR_to_PC_SlotStatus     0x81
#define RDR_to_PC_Parameters     0x82
#define RDR_to_PC_Escape         0x83
#define RDR_to_PC_DataRateAndClockFrequency 0x84
#define RDR_to_PC_NotifySlotChange 0x50

// bStatus: bits 0-1 bmICCStatus, bits 6-7 bmCommandStatus.
#define CCID_ICC_STATUS(b)      ((b) & 0x03)
#define CCID_COMMAND_STATUS(b)  (((b) >> 6) & 0x03)
#define CCID_ICC_ACTIVE         0
#define CCID_ICC_INACTIVE       1
#define CCID_CMD_FAILED         1
#define CCID_CMD_TIME_EXTENSION 2

// Interrupt message.
#define CCID_OFF_INT_TYPE       0
#define CCID_OFF_INT_SLOT_STATE 1
#define CCID_LEN_INT_MIN        2
#define CCID_SLOT_PRESENT       0x01
#define CCID_SLOT_CHANGED       0x02

// Protocol data structures of PC_to_RDR_SetParameters.
#define CCID_LEN_PARAM_T0       5
#define CCID_LEN_PARAM_T1       7

// CCID class descriptor (type 0x21) of the reader's interface.
#define CCID_DESC_TYPE                  0x21
#define CCID_DESC_LEN                   54
#define CCID_DESC_OFF_MAX_SLOT_INDEX    4
#define CCID_DESC_OFF_VOLTAGE_SUPPORT   5
#define CCID_DESC_OFF_PROTOCOLS         6
#define CCID_DESC_OFF_DEFAULT_CLOCK     10
#define CCID_DESC_OFF_MAX_CLOCK         14
#define CCID_DESC_OFF_DATA_RATE         19
#define CCID_DESC_OFF_MAX_DATA_RATE     23
#define CCID_DESC_OFF_MAX_IFSD          28
#define CCID_DESC_OFF_FEATURES          40
#define CCID_DESC_OFF_MAX_MESSAGE_LEN   44
#define CCID_DESC_OFF_PIN_SUPPORT       52
#define CCID_DESC_OFF_MAX_BUSY_SLOTS    53

// ATR bounds: the longest answer-to-reset taken (one less than ISO/IEC 7816-3 allows).
#define ICCD_MAX_ATR 32
// Largest data block accepted from a reader: an extended response APDU and its status word.
#define ICCD_MAX_DATA_BLOCK (65536 + 2)

// Reader descriptor: the values of the reader's CCID class descriptor.
class TVarnoUSBInfoICCD {
public:
    uint32_t dwMaxCCIDMessageLength;
    uint8_t bPINSupport;
    uint8_t bMaxSlotIndex;
    uint8_t bVoltageSupport;
    uint32_t dwProtocols;
    uint32_t dwDefaultClock;
    uint32_t dwMaximumClock;
    uint32_t dwDataRate;
    uint32_t dwMaxDataRate;
    uint32_t dwMaxIFSD;
    uint32_t dwFeatures;
    uint8_t bMaxCCIDBusySlots;
    uint8_t IFD_bcdDevice;

    TVarnoUSBInfoICCD() { Clear(); }
    void Clear();
    // Fills the values from a class descriptor; 0, or 36 when it is shorter than 54 bytes.
    [[nodiscard]] VNError LoadFromDescriptor(const uint8_t *Desc, uint32_t LenDesc);
};

// The 8-byte record of a protocol selection.
struct TVarnoUSBSetProtocolInfo {
    int32_t Protocol;    // 0 T=0, 1 T=1
    uint32_t Reserved;
};

// The card in the slot: flags, ATR and its parsed values.
class TVarnoUSBDeviceCardInfo {
public:
    uint8_t IsPresent;
    uint8_t IsActive;
    uint8_t HasError;
    uint32_t bProtocolNum;     // 0 T=0, 1 T=1; 255 after a failed parse
    uint8_t Convention;        // 0 direct, 2 inverse
    uint8_t Parameters[CCID_LEN_PARAM_T1];
    TVarnoMemory ATR;
    uint8_t T0;
    uint8_t TA[4];
    uint8_t TB[4];
    uint8_t TC[4];
    uint8_t TD[4];
    uint8_t TCK;
    uint8_t FiDi;
    uint8_t GuardTime;
    uint8_t WI;
    uint8_t BWI;
    uint8_t CWI;
    uint32_t EDC;              // 0 LRC, 1 CRC
    uint8_t NAD;
    uint8_t IFSC;
    uint8_t IFSD;

    TVarnoUSBDeviceCardInfo() { Clear(0); }
    void Clear(int Keep);
};

// 1 when the interface character named by Code (high nibble A/B/C/D, low nibble group 1-4)
// is present.
int ICCD_HasInterfaceByte(const TVarnoUSBDeviceCardInfo *Card, uint8_t Code);
// XOR of the bytes.
uint8_t ICCD_CalcTCK(const uint8_t *Data, uint16_t Count);

class TVarnoUSBDeviceHostICCD : public TVarnoUSBDevice {
public:
    uint32_t bInterfaceProtocol;   // 0 CCID, 1 ICCD version A, 2 ICCD version B
    uint8_t bSeq;
    uint8_t bSlot;
    TVarnoMutex CommandLock;
    std::atomic<uint8_t> IsUpdating;   // written under CommandLock, read before taking it
    std::atomic<uint32_t> UpdateCount; // updates ended; written under CommandLock
    uint32_t CardHolders;              // client connections that hold the card; under CommandLock
    uint32_t StaleBytesPending;        // bytes still due of an answer given up mid-way; under CommandLock
    TVarnoUSBDeviceCardInfo Card;
    // Set under the state lock when an answer or a notification changed whether the card is
    // present or powered; TellCardChange passes that on to the list's change listeners once
    // the command that saw it has ended (so the new state is whole, its ATR included).
    std::atomic<int> CardChanged;
    uint32_t CommandDepth;             // commands under way inside CommandLock; under it
    TVarnoUSBInfoICCD InfoICCD;    // reader descriptor
    TVarnoThread thInterruptPolling;

    TVarnoUSBDeviceHostICCD();
    ~TVarnoUSBDeviceHostICCD() override;

    TVarnoUSBDeviceHostICCD *GetHostICCD() override { return this; }

    // Message exchange.
    [[nodiscard]] VNError ICCD_ProcessCommand(TVarnoMemory *DataSend, uint8_t MsgWaitTypeRecv, TVarnoMemory *DataResp,
                                TVarnoMemory *DataRespContent = nullptr);
    [[nodiscard]] VNError ICCD_ProcessCommand(uint8_t MsgTypeSend, uint8_t *MsgSend, uint32_t LenMsgSend, uint8_t MsgWaitTypeRecv,
                                TVarnoMemory *DataResp, TVarnoMemory *DataSend = nullptr,
                                TVarnoMemory *DataRespContent = nullptr);
    // Clock and LimitMS: the wait for the answer (since the command, or since the card's
    // last time extension), which the continuation reads of a data block also keep
    // (without a clock each waits its own continuation limit).
    [[nodiscard]] VNError ICCD_VerifyAnswerDefault(uint8_t MsgWaitTypeRecv, TVarnoMemory *DataResp,
                                     TVarnoMemory *DataRespContent = nullptr, const TVarnoTimeout *Clock = nullptr,
                                     uint32_t LimitMS = 0);

    // Slot commands.
    [[nodiscard]] VNError ICCD_GetSlotStatus();
    [[nodiscard]] VNError ICCD_PowerOff();
    [[nodiscard]] VNError ICCD_PowerOn();
    [[nodiscard]] VNError ICCD_SetParameters();
    [[nodiscard]] VNError ICCD_XfrBlock(TVarnoMemory *DataSend, TVarnoMemory *DataRecv);
    [[nodiscard]] VNError ICCD_SetProtocol(TVarnoUSBSetProtocolInfo *USBSetProtocolInfo);
    [[nodiscard]] VNError ICCD_ParseATR();

    // Slot logic.
    [[nodiscard]] VNError ICCD_UpdateAfterSlotChange(int FromInterrupt, int KeepConnected, int PreferredProtocol);
    [[nodiscard]] VNError ICCD_InterruptRead(uint32_t Value);
    // A client connection to the card: the first one brings the card up
    // (ICCD_UpdateAfterSlotChange, kept powered); while others hold a card that is still
    // active, it is shared as it is, with no power cycle. Counted only when the result is 0
    // and the card is active, and not again for a connection already counted (AlreadyHeld).
    [[nodiscard]] VNError ICCD_ConnectCard(int PreferredProtocol, int AlreadyHeld = 0);
    // The end of a client connection counted by ICCD_ConnectCard: the last one powers the
    // card off; while others hold it, nothing is sent.
    [[nodiscard]] VNError ICCD_DisconnectCard();
    [[nodiscard]] VNError ThreadInterruptPolling();
    static int local_ThreadInterruptPolling(void *Param);

    [[nodiscard]] VNError OnDeviceCreated() override;
    [[nodiscard]] VNError OnDeviceDestroy() override;

    // Tells the list's change listeners (status-change waits) of a card change seen since
    // the last time, if any. Called as the outermost command or slot operation ends.
    void TellCardChange();

    // The slot as the last answer or notification left it, read under the state lock (for
    // callers that do not hold the command lock); Atr may be null.
    void GetCardState(uint8_t *RetIsPresent, uint8_t *RetIsActive, TVarnoMemory *RetAtr);

    // Largest data block this reader may send: its maximum message length when it states
    // one, never more than an extended response APDU.
    uint32_t MaxDataBlockLength() const;

protected:
    // 1 when Data starts with an answer header carrying Seq.
    static int IsAnswerTo(const TVarnoMemory *Data, uint8_t Seq);
    // Milliseconds left of LimitMS since Clock started; 0 when none.
    static uint32_t RemainingMS(const TVarnoTimeout &Clock, uint32_t LimitMS);
    // Drops the rest of an answer that is not the awaited one (its continuations, as its
    // dwLength states), within the command's limit.
    [[nodiscard]] VNError SkipRestOfAnswer(TVarnoMemory *First, const TVarnoTimeout &Clock, uint32_t LimitMS);

    void OnClassDescriptor(const uint8_t *Desc, uint32_t LenDesc, uint8_t SetInterfaceProtocol) override;
    uint32_t MaxBulkInLength() override { return CCID_LEN_HEADER + MaxDataBlockLength(); }
};
