#pragma once
// Lowest layer of the message protocol: the header record, its wire encoding and the
// C-level state block. Every multi-byte value on the wire is little-endian.
//
// Header on the wire (16 bytes), then the extra header words:
//   0  magic 0xDC
//   1  sequence byte (1..254)
//   2  command word (bit 15: library command)
//   4  sender's build value
//   8  flags: bit 0 the InfoErro word follows, bit 1 the data is enciphered and the
//      CryptoAlgoritm word follows
//   12 length word: bits 28-31 count of extra 4-byte header words, bits 0-27 data length
#include "TVarnoDefs.h"

#define VNCOM_MAGIC              0xDC
#define VNCOM_HEADER_SIZE        16u
// Offsets of the header's fields (all little-endian)
#define VNCOM_OFS_MAGIC          0u   // 1 byte
#define VNCOM_OFS_CODSEQUENCE    1u   // 1 byte
#define VNCOM_OFS_COMANDO        2u   // 2 bytes
#define VNCOM_OFS_FIRMVERSION    4u   // 4 bytes
#define VNCOM_OFS_FLAGS          8u   // 4 bytes
#define VNCOM_OFS_LENGHT         12u  // 4 bytes: extra words (top 4 bits) and data length
#define VNCOM_HEADER_MAX_WORDS   15u
#define VNCOM_HEADER_MAX_SIZE    (VNCOM_HEADER_SIZE + 4u * VNCOM_HEADER_MAX_WORDS)
#define VNCOM_LENGTH_MASK        0x0FFFFFFFu
#define VNCOM_FLAG_INFOERRO      0x00000001u
#define VNCOM_FLAG_INFOCRYPTO    0x00000002u
#define VNCOM_LIBCMD_BIT         0x8000u

// Library commands.
#define VNCOM_VARNOLIB_CMD_IDLE          0x8000u  // the server's idle notice
#define VNCOM_VARNOLIB_CMD_CRYPTO        0x8001u  // switch the session cipher on or off
#define VNCOM_VARNOLIB_CMD_CRYPTO_NEWKEY 0x8002u  // install a new session key, then as 0x8001

// Default upper bound of the data length a reader accepts (far above the largest
// legitimate message: a 65,544-byte Transmit or 16 reader states).
#define VNCOM_MAX_MESSAGE_DEFAULT (1u << 20)

#pragma pack(push, 1)
// The 16 header bytes exactly as on the wire, then the InfoErro and CryptoAlgoritm words
// (each 0 when absent).
struct TVarnoComunicaMessageHeader {
    uint8_t Magic;
    uint8_t CodSequence;
    uint16_t Comando;
    uint32_t myAPP_FirmVersionBuild;
    struct {
        uint32_t HasInfoErro : 1;
        uint32_t HasInfoCrypto : 1;
        uint32_t Reserved : 30;
    } Flags;
    struct {
        uint32_t val : 28;
        uint32_t Header : 4;
    } Lenght;
    uint32_t InfoErro;
    uint32_t CryptoAlgoritm;
};
#pragma pack(pop)
static_assert(sizeof(TVarnoComunicaMessageHeader) == 24, "header record layout");

// C-level state block; only HasInit carries meaning.
struct TCVarnoComunicaProtocol {
    uint8_t HasInit;
    uint8_t Reserved[63];
};

int TCVarnoComunicaProtocol_Init(TCVarnoComunicaProtocol *ComunicaProtocol);
int TCVarnoComunicaProtocol_SetCryptoConfig(TCVarnoComunicaProtocol *ComunicaProtocol,
                                            uint32_t CryptoAlgoritm, const uint8_t *BuffKey,
                                            uint32_t LenBuffKey);
int TCVarnoComunicaProtocol_EncodeMessage(TCVarnoComunicaProtocol *ComunicaProtocol,
                                          TVarnoComunicaMessageHeader *Message,
                                          uint8_t *DataMessage, uint32_t LenDataMessage);
int TCVarnoComunicaProtocol_DecodeMessage(TCVarnoComunicaProtocol *ComunicaProtocol,
                                          TVarnoComunicaMessageHeader *Message,
                                          uint8_t *DataMessage, uint32_t LenDataMessage);

// Pure frame codec (no connection, no state).
// Flags word of a record and its value from a raw word.
uint32_t TCVarnoComunicaProtocol_GetFlags(const TVarnoComunicaMessageHeader *Message);
uint32_t TCVarnoComunicaProtocol_GetLenght(const TVarnoComunicaMessageHeader *Message);
void TCVarnoComunicaProtocol_SetFlags(TVarnoComunicaMessageHeader *Message, uint32_t Flags);
void TCVarnoComunicaProtocol_SetLenght(TVarnoComunicaMessageHeader *Message, uint32_t Lenght);
// Writes the 16 header bytes followed by the InfoErro word (flag bit 0) and the
// CryptoAlgoritm word (flag bit 1) into Out (room for 24 bytes); returns the byte count.
uint32_t TCVarnoComunicaProtocol_EncodeHeader(const TVarnoComunicaMessageHeader *Message,
                                              uint8_t *Out);
// Fills the first 16 bytes of the record from In (16 bytes); InfoErro and CryptoAlgoritm
// are set to 0. Returns 0, or 152 when the magic byte is wrong (the record is still filled).
[[nodiscard]] VNError TCVarnoComunicaProtocol_DecodeHeader(const uint8_t *In, TVarnoComunicaMessageHeader *Message);
