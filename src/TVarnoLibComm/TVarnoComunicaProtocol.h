#pragma once
// One end of a framed message link over a byte-stream connection: writes and reads
// messages (16-byte header, extra header words, data in plain or enciphered blocks),
// keeps the sequence byte and the session cipher, serves the library commands and runs
// request/answer exchanges. One thread drives an object at a time; it carries no lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include "TCVarnoComunicaProtocol.h"
#include "TVarnoMemory.h"

class TVarnoConexClientBase;
class TVarnoCrypto;

// Block source: with DataWrite null, a length query (store the total data length in
// *LenDataWrite); otherwise copy the data that starts at DataOffset into DataWrite (room
// *LenDataWrite bytes, zero-filled) and store the count copied. Every block but the last
// must be filled completely. A non-zero result ends the write.
typedef VNError (*TVarnoComunicaProtocol_FuncDataBlockWrite)(uint32_t DataOffset,
                                                             uint8_t *DataWrite,
                                                             uint32_t *LenDataWrite, void *Param);
// Block sink: receives each block's plain bytes in order; a non-zero result ends the read.
typedef VNError (*TVarnoComunicaProtocol_FuncDataBlockRead)(uint32_t DataOffset,
                                                            const uint8_t *DataRead,
                                                            uint32_t LenDataRead, void *Param);

// Block source over a TVarnoMemory (Param) and block sink appending to a TVarnoMemory.
[[nodiscard]] VNError TVarnoComunicaProtocol_ProcessDataBlockWrite(uint32_t DataOffset, uint8_t *DataWrite,
                                                     uint32_t *LenDataWrite, void *MemDataWrite);
[[nodiscard]] VNError TVarnoComunicaProtocol_ProcessDataBlockRead(uint32_t DataOffset, const uint8_t *DataRead,
                                                    uint32_t LenDataRead, void *MemDataRead);

// When a peer last answered a request on any connection of the process to it, shared by
// those connections (TVarnoComunicaProtocol::PeerHeard). A wait for an answer with a limit
// is a limit on the peer's silence: while the peer answers the others (a loaded peer working
// through many requests), the wait goes on, up to MaxWaitFactor limits in all.
struct TVarnoPeerHeard {
    static constexpr int MaxWaitFactor = 6;
    std::atomic<uint64_t> LastTick{0};  // TVarnoTimeout's tick of the last answer; 0: none
};

class TVarnoComunicaProtocol {
public:
    TCVarnoComunicaProtocol CVarnoComunicaProtocol;
    uint32_t IsServerSide;          // 1 on a server's per-client session
    uint16_t MaxLenDataBlock;       // plain block size; 0 means 256
    TVarnoConexClientBase *ConexClientBase;  // not owned
    uint8_t CodSequence;            // last sequence value used
    uint16_t LenDataBlockUse;       // block size of the message being written or read
    uint32_t HasCryptoEnabled;
    uint32_t HasKeySessionEnabled;
    uint32_t EnableKeySessionNextSent;
    uint32_t DisableKeySessionNextSent;
    uint16_t CryptoLenDataBlockUse;
    uint32_t CryptoAlgoritm;
    TVarnoMemory CryptoICVRead;
    TVarnoMemory CryptoICVWrite;
    TVarnoCrypto *CryptoRead;       // owned, deciphers received blocks
    TVarnoCrypto *CryptoWrite;      // owned, enciphers sent blocks
    TVarnoMemory HANDSHAKE_CryptoKey;
    uint32_t HANDSHAKE_CryptoAlgoritm;
    TVarnoMemory FIRMUPDATE_CryptoKey;
    uint32_t FIRMUPDATE_CryptoAlgoritm;
    uint32_t HasKeyFirmUpdate;

    // Shared with the other connections to the same peer (null: none); with PeerPaced, the
    // limit of SendAndReceiveMessage's wait for the answer is on the peer's silence
    // (TVarnoPeerHeard). Every answer read is marked in it.
    std::shared_ptr<TVarnoPeerHeard> PeerHeard;
    bool PeerPaced = true;

    // Largest data length a received message may announce; a longer one is refused (36)
    // and the connection closed before anything of that size is allocated.
    uint32_t MaxLenMessage;
    // Deadline in milliseconds for each complete read (header, extra words, one block).
    int32_t TO_ReadPart_MS;

    TVarnoComunicaProtocol();
    ~TVarnoComunicaProtocol();
    TVarnoComunicaProtocol(const TVarnoComunicaProtocol &) = delete;
    TVarnoComunicaProtocol &operator=(const TVarnoComunicaProtocol &) = delete;

    void ConfigureMessage(TVarnoComunicaMessageHeader *Message, int CanAddCodSequence);

    [[nodiscard]] VNError WriteMessage(uint16_t Comando, uint32_t InfoErro,
                         TVarnoComunicaProtocol_FuncDataBlockWrite ProcessDataBlockWrite,
                         void *ProcessDataBlockWriteParam, int IsAnswer);
    [[nodiscard]] VNError WriteMessage(uint16_t Comando, uint32_t InfoErro, TVarnoMemory *DataWrite, int IsAnswer);

    [[nodiscard]] VNError ReadMessage(TVarnoComunicaMessageHeader *Message,
                        TVarnoComunicaProtocol_FuncDataBlockRead ProcessDataBlockRead,
                        void *ProcessDataBlockReadParam, int IsAnwser);
    [[nodiscard]] VNError ReadMessage(TVarnoComunicaMessageHeader *Message, TVarnoMemory *DataRead, int IsAnwser);
    [[nodiscard]] VNError ReadMessage_InfoHeader(TVarnoComunicaMessageHeader *Message, uint16_t *LenHeaderReaded,
                                   uint32_t *DataInfo);

    [[nodiscard]] VNError CryptoConfig(uint32_t SetCryptoAlgoritm, TVarnoMemory *SetCryptoKey);

    // Library commands (bit 15 set) and the session-key handshake.
    [[nodiscard]] VNError VNCOM_VARNOLIB_ProcessaMessage(TVarnoComunicaMessageHeader *MessageRead,
                                           TVarnoMemory *DataRead, TVarnoMemory *DataResp,
                                           int *IsRepeat);
    [[nodiscard]] VNError VNCOM_VARNOLIB_CMD_ConfigCrypto(TVarnoComunicaMessageHeader *MessageRead, int IsNewKey,
                                            TVarnoMemory *DataRead, TVarnoMemory *DataResp);

    // Request and answer: sends one request and returns when the matching answer is read.
    [[nodiscard]] VNError SendAndReceiveMessage(uint16_t Comando, TVarnoMemory *DataWrite, TVarnoMemory *DataRead,
                                  int iSeg, int iMsSeg);

    // Firmware-update key used to decipher the key carried by 0x8002. None by default,
    // so every 0x8002 fails with 88 until a key is provisioned.
    [[nodiscard]] VNError SetFirmUpdateKey(uint32_t Algoritm, const uint8_t *Key, uint32_t LenKey);
    // Process-wide setting copied into every protocol object at construction (none by
    // default). A null key or length 0 removes it.
    [[nodiscard]] static VNError SetDefaultFirmUpdateKey(uint32_t Algoritm, const uint8_t *Key, uint32_t LenKey);

private:
    // Header and data of the message being written, gathered for as few sends as possible.
    std::vector<uint8_t> SendGather;

    [[nodiscard]] VNError SendGathered();
    // The wait for an answer of SendAndReceiveMessage (see PeerHeard).
    [[nodiscard]] VNError WaitAnswer(int iSeg, int iMsSeg);
    [[nodiscard]] VNError ReadFull(uint8_t *Buff, uint32_t LenBuff, uint32_t *LenRead);
    [[nodiscard]] VNError SendAll(const uint8_t *Buff, uint32_t LenBuff);
    [[nodiscard]] VNError FailRead(VNError result);
    [[nodiscard]] VNError ReadMessageInto(TVarnoComunicaMessageHeader *Message,
                                          TVarnoComunicaProtocol_FuncDataBlockRead ProcessDataBlockRead,
                                          void *ProcessDataBlockReadParam, TVarnoMemory *Into);
    [[nodiscard]] VNError ReadDataInto(TVarnoComunicaMessageHeader *Message, TVarnoMemory *Into);
    [[nodiscard]] VNError DecipherBlock(const uint8_t *Block, uint32_t Got, uint32_t Plain);
};
