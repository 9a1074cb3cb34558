#include "TVarnoComunicaProtocol.h"
#include "TVarnoByteOrder.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include "TVarnoConexBase.h"
#include "TVarnoCrypto.h"
#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

// A message leaves in one write when header and data fit in this many bytes; a longer one
// leaves in pieces of about this size.
static const size_t kSendGatherMax = 256u * 1024u;
// Wait for a send to become possible before the (blocking) send itself.
static const int kSendWaitSeg = 10;
// Plain data read straight into a buffer is asked for in reads of at most this many bytes,
// each with its own deadline.
static const uint32_t kReadChunk = 64u * 1024u;

// Process-wide firmware-update key (none by default).
static std::mutex gFirmKeyMutex;
static uint32_t gFirmKeyAlgoritm = 0;
static std::vector<uint8_t> gFirmKey;

VNError TVarnoComunicaProtocol_ProcessDataBlockWrite(uint32_t DataOffset, uint8_t *DataWrite,
                                                     uint32_t *LenDataWrite, void *MemDataWrite)
{
    static const char *fn = "TVarnoComunicaProtocol_ProcessDataBlockWrite";
    TVarnoMemory *mem = (TVarnoMemory *)MemDataWrite;
    if (!mem || !LenDataWrite) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, MemDataWrite=[%p] LenDataWrite=[%p]\n", MemDataWrite,
              (void *)LenDataWrite);
        return VNE_INVALID_PARAM;
    }
    if (!DataWrite) {  // length query
        *LenDataWrite = std::min(*LenDataWrite, mem->LenFileData);
        return 0;
    }
    if (DataOffset >= mem->LenFileData) {
        VNLOG(VNLVL_ERROR, fn, "Overfllow no DataOffset=[%d] LenFileData=[%llu]\n", (int)DataOffset,
              (unsigned long long)mem->LenFileData);
        return VNE_COM_DATA_OVERFLOW;
    }
    *LenDataWrite = std::min(*LenDataWrite, mem->LenFileData - DataOffset);
    std::memcpy(DataWrite, mem->FileData + DataOffset, *LenDataWrite);
    return 0;
}

VNError TVarnoComunicaProtocol_ProcessDataBlockRead(uint32_t, const uint8_t *DataRead, uint32_t LenDataRead,
                                                    void *MemDataRead)
{
    TVarnoMemory *mem = (TVarnoMemory *)MemDataRead;
    if (!mem) {
        VNLOG(VNLVL_ERROR, "TVarnoComunicaProtocol_ProcessDataBlockRead", "Parametro invalido, DataRead=[%p]\n",
              MemDataRead);
        return VNE_INVALID_PARAM;
    }
    if (LenDataRead && !mem->Add(DataRead, LenDataRead)) return VNE_ALLOC_FAIL;
    return 0;
}

TVarnoComunicaProtocol::TVarnoComunicaProtocol()
    : IsServerSide(0), MaxLenDataBlock(256), ConexClientBase(nullptr), CodSequence(0), LenDataBlockUse(0),
      HasCryptoEnabled(0), HasKeySessionEnabled(0), EnableKeySessionNextSent(0), DisableKeySessionNextSent(0),
      CryptoLenDataBlockUse(0), CryptoAlgoritm(0), CryptoRead(new TVarnoCrypto()), CryptoWrite(new TVarnoCrypto()),
      HANDSHAKE_CryptoAlgoritm(0), FIRMUPDATE_CryptoAlgoritm(0), HasKeyFirmUpdate(0),
      MaxLenMessage(VNCOM_MAX_MESSAGE_DEFAULT), TO_ReadPart_MS(5000)
{
    TCVarnoComunicaProtocol_Init(&CVarnoComunicaProtocol);
    std::lock_guard<std::mutex> lock(gFirmKeyMutex);
    if (!gFirmKey.empty()) {
        FIRMUPDATE_CryptoAlgoritm = gFirmKeyAlgoritm;
        FIRMUPDATE_CryptoKey.LoadFromMemory(gFirmKey.data(), (uint32_t)gFirmKey.size());
    }
}

TVarnoComunicaProtocol::~TVarnoComunicaProtocol()
{
    delete CryptoRead;
    delete CryptoWrite;
}

VNError TVarnoComunicaProtocol::SetFirmUpdateKey(uint32_t Algoritm, const uint8_t *Key, uint32_t LenKey)
{
    FIRMUPDATE_CryptoKey.Clear();
    FIRMUPDATE_CryptoAlgoritm = 0;
    if (!Key || LenKey == 0) return 0;
    if (LenKey > 255) return VNE_INVALID_PARAM;
    if (!FIRMUPDATE_CryptoKey.LoadFromMemory(Key, LenKey)) return VNE_ALLOC_FAIL;
    FIRMUPDATE_CryptoAlgoritm = Algoritm;
    return 0;
}

VNError TVarnoComunicaProtocol::SetDefaultFirmUpdateKey(uint32_t Algoritm, const uint8_t *Key, uint32_t LenKey)
{
    std::lock_guard<std::mutex> lock(gFirmKeyMutex);
    std::fill(gFirmKey.begin(), gFirmKey.end(), 0);
    gFirmKey.clear();
    gFirmKeyAlgoritm = 0;
    if (!Key || LenKey == 0) return 0;
    if (LenKey > 255) return VNE_INVALID_PARAM;
    gFirmKey.assign(Key, Key + LenKey);
    gFirmKeyAlgoritm = Algoritm;
    return 0;
}

void TVarnoComunicaProtocol::ConfigureMessage(TVarnoComunicaMessageHeader *Message, int CanAddCodSequence)
{
    LenDataBlockUse = MaxLenDataBlock ? MaxLenDataBlock : 256;
    if (CanAddCodSequence) CodSequence = (uint8_t)(CodSequence + 1);
    if (CodSequence == 0 || CodSequence == 255) CodSequence = 1;
    if (Message) {
        if (Message->Flags.HasInfoCrypto) LenDataBlockUse = CryptoLenDataBlockUse;
        Message->CodSequence = CodSequence;
    }
}

VNError TVarnoComunicaProtocol::SendAll(const uint8_t *Buff, uint32_t LenBuff)
{
    if (LenBuff == 0) return 0;
    return ConexClientBase->SendBuff(Buff, LenBuff, kSendWaitSeg, 0);
}

VNError TVarnoComunicaProtocol::SendGathered()
{
    VNError result = SendAll(SendGather.data(), (uint32_t)SendGather.size());
    // the sent bytes leave no copy behind
    std::fill(SendGather.begin(), SendGather.end(), 0);
    SendGather.clear();
    return result;
}

VNError TVarnoComunicaProtocol::ReadFull(uint8_t *Buff, uint32_t LenBuff, uint32_t *LenRead)
{
    return ConexClientBase->ReadBuffFull(Buff, LenBuff, LenRead, TO_ReadPart_MS);
}

VNError TVarnoComunicaProtocol::WriteMessage(uint16_t Comando, uint32_t InfoErro,
                                             TVarnoComunicaProtocol_FuncDataBlockWrite ProcessDataBlockWrite,
                                             void *ProcessDataBlockWriteParam, int IsAnswer)
{
    static const char *fn = "TVarnoComunicaProtocol::WriteMessage";
    if (!CVarnoComunicaProtocol.HasInit) {
        VNLOG(VNLVL_ERROR, fn, "Não foi inicializado, ComunicaProtocol.HasInit=[%d]\n", CVarnoComunicaProtocol.HasInit);
        return VNE_NOT_READY;
    }
    if (!ConexClientBase) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ConexClientBase=[%p]\n", (void *)ConexClientBase);
        return VNE_INVALID_PARAM;
    }
    VNError result = 0;
    VNGUARD_BEGIN(fn)
        TVarnoComunicaMessageHeader rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.Magic = VNCOM_MAGIC;
        rec.Comando = Comando;
        rec.myAPP_FirmVersionBuild = VNRP.myAPP_FirmVersionBuild;
        rec.Flags.HasInfoCrypto = HasKeySessionEnabled ? 1 : 0;
        rec.Flags.HasInfoErro = InfoErro != 0 ? 1 : 0;
        ConfigureMessage(&rec, !IsAnswer);
        uint32_t words = (uint32_t)rec.Flags.HasInfoCrypto + (uint32_t)rec.Flags.HasInfoErro;
        rec.InfoErro = InfoErro;
        rec.CryptoAlgoritm = CryptoAlgoritm;
        uint32_t len = 0;
        if (ProcessDataBlockWrite) {
            len = VNCOM_LENGTH_MASK;
            result = ProcessDataBlockWrite(0, nullptr, &len, ProcessDataBlockWriteParam);
        }
        if (result == 0) {
            len &= VNCOM_LENGTH_MASK;
            TCVarnoComunicaProtocol_SetLenght(&rec, (words << 28) | len);
            uint8_t hdr[VNCOM_HEADER_SIZE + 8];
            uint32_t lenHdr = TCVarnoComunicaProtocol_EncodeHeader(&rec, hdr);
            VNLOG(VNLVL_INFO_PROTO, fn, "Comando=[0x%04X] myAPP_FirmVersionBuild=[0x%04X] Lenght.val=[0x%02X]\n",
                  rec.Comando, rec.myAPP_FirmVersionBuild, TCVarnoComunicaProtocol_GetLenght(&rec));
            uint32_t block = LenDataBlockUse;
            int enciphered = rec.Flags.HasInfoCrypto;
            int stream = ConexClientBase->IsStream();
            if (len > 0 && block == 0) {
                VNLOG(VNLVL_ERROR, fn, "Tamanho de bloco invalido, LenDataBlockUse=[%d]\n", (int)block);
                result = VNE_COM_CRYPTO_CONFIG;
            }
            // Header, extra words and data are gathered so that a message leaves in as few
            // sends as possible; a datagram link sends header and each block on their own.
            // kept between messages, so that it is allocated once
            std::vector<uint8_t> &out = SendGather;
            out.clear();
            std::vector<uint8_t> buf;  // an enciphered block before its encryption
            if (enciphered && block) buf.resize(block);
            if (result == 0) {
                size_t wire = lenHdr + (size_t)len + block;
                out.reserve(std::min(wire, kSendGatherMax + block + lenHdr));
                out.insert(out.end(), hdr, hdr + lenHdr);
                if (!stream) result = SendGathered();
            }
            uint32_t offset = 0;
            while (result == 0 && offset < len) {
                // plain blocks are filled where they are sent from
                size_t at = out.size();
                uint8_t *dst = buf.data();
                if (!enciphered) {
                    out.resize(at + block);
                    dst = out.data() + at;
                } else {
                    std::memset(dst, 0, block);
                }
                uint32_t room = block;
                result = ProcessDataBlockWrite(offset, dst, &room, ProcessDataBlockWriteParam);
                if (room > block) room = block;
                if (room > len - offset) room = len - offset;
                if (!enciphered) out.resize(at + (result == 0 ? room : 0));
                if (result != 0) break;
                if (room == 0) {
                    VNLOG(VNLVL_ERROR, fn, "Bloco vazio no DataOffset=[%u] Lenght.val=[%u]\n", offset, len);
                    result = VNE_COM_DATA_OVERFLOW;
                    break;
                }
                if (enciphered) {
                    CryptoWrite->DataResult.Clear();
                    const uint8_t *icv = CryptoICVWrite.LenFileData ? CryptoICVWrite.FileData : nullptr;
                    int ok = CryptoICVWrite.LenFileData <= 255 &&
                             CryptoWrite->Compute(buf.data(), block, TCM_CBC, icv, (uint8_t)CryptoICVWrite.LenFileData);
                    if (!ok || CryptoWrite->DataResult.LenFileData != block) {
                        VNLOG(VNLVL_ERROR, fn, "Falha na CryptoWrite.Compute\n");
                        result = VNE_COM_CIPHER_FAIL;
                        break;
                    }
                    out.insert(out.end(), CryptoWrite->DataResult.FileData, CryptoWrite->DataResult.FileData + block);
                }
                offset += room;
                if (!stream || out.size() >= kSendGatherMax) result = SendGathered();
            }
            if (result == 0 && !out.empty()) result = SendGathered();
            std::fill(out.begin(), out.end(), 0);  // what was not sent leaves no copy either
            out.clear();
        }
        if (result == 0) {
            if (EnableKeySessionNextSent) {
                EnableKeySessionNextSent = 0;
                DisableKeySessionNextSent = 0;
                if (HasCryptoEnabled) {
                    HasKeySessionEnabled = 1;
                } else {
                    VNLOG(VNLVL_ERROR, fn, "Habilitando HasKeySessionEnabled sem ter HasCryptoEnabled\n");
                    result = VNE_COM_CRYPTO_CONFIG;
                }
            } else if (DisableKeySessionNextSent) {
                DisableKeySessionNextSent = 0;
                if (HasCryptoEnabled) {
                    result = CryptoConfig(0, nullptr);
                } else {
                    VNLOG(VNLVL_ERROR, fn, "Não existe criptografia habilitada para DisableKeySessionNextSent\n");
                    result = VNE_COM_CRYPTO_CONFIG;
                }
            }
        }
    VNGUARD_END
    if (result != 0) VNLOG(VNLVL_ERROR, fn, "Falha ao enviar mensagem, Comando=[0x%04X] result=[%d]\n", Comando, result);
    return result;
}

VNError TVarnoComunicaProtocol::WriteMessage(uint16_t Comando, uint32_t InfoErro, TVarnoMemory *DataWrite, int IsAnswer)
{
    return WriteMessage(Comando, InfoErro, TVarnoComunicaProtocol_ProcessDataBlockWrite, DataWrite, IsAnswer);
}

VNError TVarnoComunicaProtocol::ReadMessage_InfoHeader(TVarnoComunicaMessageHeader *Message, uint16_t *LenHeaderReaded,
                                                       uint32_t *DataInfo)
{
    static const char *fn = "TVarnoComunicaProtocol::ReadMessage_InfoHeader";
    if (!Message || !LenHeaderReaded || !DataInfo) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, Message=[%p] LenHeaderReaded=[%p] DataInfo=[%p]\n", (void *)Message,
              (void *)LenHeaderReaded, (void *)DataInfo);
        return VNE_INVALID_PARAM;
    }
    if ((uint32_t)*LenHeaderReaded + 4u > 4u * Message->Lenght.Header) {
        VNLOG(VNLVL_ERROR, fn, "Invalid Parse read Info *LenHeaderReaded=[%d] Lenght.Header=[%d]\n", *LenHeaderReaded,
              (int)Message->Lenght.Header);
        return VNE_COM_BAD_INFOHEADER;
    }
    uint8_t w[4];
    uint32_t got = 0;
    VNError r = ReadFull(w, 4, &got);
    if (r != 0 && !(r == VNE_TIMEOUT && got > 0)) {
        VNLOG(VNLVL_ERROR, fn, "Falha na leitura ReadMessage_InfoHeader\n");
        return r;
    }
    if (got < 4) return VNE_COM_BAD_INFOHEADER;
    *DataInfo = VNGetLE32(w);
    *LenHeaderReaded = (uint16_t)(*LenHeaderReaded + 4);
    return 0;
}

VNError TVarnoComunicaProtocol::FailRead(VNError result)
{
    // the stream cannot be resynchronised: close it so nothing more is read from it
    if (ConexClientBase) ConexClientBase->Disconnect();
    return result;
}

VNError TVarnoComunicaProtocol::ReadMessage(TVarnoComunicaMessageHeader *Message,
                                            TVarnoComunicaProtocol_FuncDataBlockRead ProcessDataBlockRead,
                                            void *ProcessDataBlockReadParam, int)
{
    return ReadMessageInto(Message, ProcessDataBlockRead, ProcessDataBlockReadParam, nullptr);
}

// Data of a message read straight into a buffer: sized once from the header (already
// bounded by MaxLenMessage) and filled in place, plain data in large reads.
VNError TVarnoComunicaProtocol::ReadDataInto(TVarnoComunicaMessageHeader *Message, TVarnoMemory *Into)
{
    static const char *fn = "TVarnoComunicaProtocol::ReadMessage";
    uint32_t total = Message->Lenght.val;
    uint32_t at = Into->LenFileData;
    if (!Into->Alloc(total)) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao alocar dados da mensagem, Lenght.val=[%u]\n", total);
        return VNE_ALLOC_FAIL;
    }
    uint8_t *dst = Into->FileData + at;
    int enciphered = Message->Flags.HasInfoCrypto;
    uint32_t block = LenDataBlockUse;
    std::vector<uint8_t> buf(enciphered ? block : 0);
    VNError result = 0;
    uint32_t offset = 0;
    while (result == 0 && offset < total) {
        uint32_t due = total - offset;
        uint32_t n = 0;
        if (!enciphered) {
            result = ReadFull(dst + offset, std::min(due, kReadChunk), &n);
            offset += n;
            if (result != 0) VNLOG(VNLVL_ERROR, fn, "Falha na leitura dos dados de retorno\n");
            continue;
        }
        VNError r = ReadFull(buf.data(), block, &n);
        if (r != 0 && r != VNE_TIMEOUT) {
            VNLOG(VNLVL_ERROR, fn, "Falha na leitura dos dados de retorno\n");
            result = r;
            break;
        }
        uint32_t plain = std::min(block, due);
        result = DecipherBlock(buf.data(), n, plain);
        if (result == 0) std::memcpy(dst + offset, CryptoRead->DataResult.FileData, plain);
        offset += plain;
    }
    // what did not arrive is not kept
    if (offset < total) Into->DeleteEnd(total - offset);
    return result;
}

// One enciphered block of the read (Got bytes arrived) into CryptoRead's result, of which
// the first Plain bytes are data.
VNError TVarnoComunicaProtocol::DecipherBlock(const uint8_t *Block, uint32_t Got, uint32_t Plain)
{
    static const char *fn = "TVarnoComunicaProtocol::ReadMessage";
    if (Got != CryptoLenDataBlockUse) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao ler os dados criptografados, LenByteRead=[%llu] CryptoLenDataBlockUse=[%d]\n",
              (unsigned long long)Got, CryptoLenDataBlockUse);
        return VNE_COM_BAD_CRYPTO_BLOCK;
    }
    CryptoRead->DataResult.Clear();
    const uint8_t *icv = CryptoICVRead.LenFileData ? CryptoICVRead.FileData : nullptr;
    int ok = CryptoICVRead.LenFileData <= 255 &&
             CryptoRead->Compute(Block, Got, TCM_CBC, icv, (uint8_t)CryptoICVRead.LenFileData);
    if (!ok || CryptoRead->DataResult.LenFileData < Plain) {
        VNLOG(VNLVL_ERROR, fn, "Falha na CryptoVarno.Compute\n");
        return VNE_COM_CIPHER_FAIL;
    }
    return 0;
}

VNError TVarnoComunicaProtocol::ReadMessageInto(TVarnoComunicaMessageHeader *Message,
                                                TVarnoComunicaProtocol_FuncDataBlockRead ProcessDataBlockRead,
                                                void *ProcessDataBlockReadParam, TVarnoMemory *Into)
{
    static const char *fn = "TVarnoComunicaProtocol::ReadMessage";
    if (!CVarnoComunicaProtocol.HasInit) {
        VNLOG(VNLVL_ERROR, fn, "Não foi inicializado, ComunicaProtocol.HasInit=[%d]\n", CVarnoComunicaProtocol.HasInit);
        return VNE_NOT_READY;
    }
    if (!ConexClientBase) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ConexClientBase=[%p]\n", (void *)ConexClientBase);
        return VNE_INVALID_PARAM;
    }
    if (!Message) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, Message=[%p]\n", (void *)Message);
        return VNE_INVALID_PARAM;
    }
    std::memset(Message, 0, sizeof(*Message));
    VNError result = 0;
    VNGUARD_BEGIN(fn)
        uint8_t hdr[VNCOM_HEADER_SIZE];
        uint32_t got = 0;
        result = ReadFull(hdr, VNCOM_HEADER_SIZE, &got);
        if (result != 0 && !(result == VNE_TIMEOUT && got > 0)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na leitura do HEADER\n");
        } else if (got < VNCOM_HEADER_SIZE) {
            VNLOG(VNLVL_ERROR, fn, "HEADER incompleto, LenByteRead=[%u]\n", got);
            result = VNE_COM_SHORT_HEADER;
        } else {
            result = TCVarnoComunicaProtocol_DecodeHeader(hdr, Message);
            if (result != 0) VNLOG(VNLVL_ERROR, fn, "Magic invalido=[0x%02X]\n", Message->Magic);
        }
        if (result == 0 && Message->Lenght.val > MaxLenMessage) {
            // refused before anything of that size is read or allocated
            VNLOG(VNLVL_ERROR, fn, "Tamanho da mensagem invalido, Lenght.val=[%u] MaxLenMessage=[%u]\n",
                  (uint32_t)Message->Lenght.val, MaxLenMessage);
            result = VNE_INVALID_MSG_LEN;
        }
        if (result == 0 && Message->Lenght.Header != 0) {
            uint16_t LenHeaderReaded = 0;
            if (Message->Flags.HasInfoErro)
                result = ReadMessage_InfoHeader(Message, &LenHeaderReaded, &Message->InfoErro);
            if (result == 0 && Message->Flags.HasInfoCrypto)
                result = ReadMessage_InfoHeader(Message, &LenHeaderReaded, &Message->CryptoAlgoritm);
            uint32_t want = 4u * Message->Lenght.Header;
            if (result == 0 && LenHeaderReaded < want) {
                uint8_t skip[VNCOM_HEADER_MAX_WORDS * 4];
                uint32_t rest = want - LenHeaderReaded;
                uint32_t n = 0;
                VNError r = ReadFull(skip, rest, &n);
                if (r != 0 || n < rest) {
                    VNLOG(VNLVL_ERROR, fn,
                          "Falha ao descartar DataInfo não tratado por esta versão, Lenght.Header=[%d] "
                          "LenHeaderReaded=[%d] LenByteRead=[%llu]\n",
                          (int)want, LenHeaderReaded, (unsigned long long)n);
                    result = (r != 0 && r != VNE_TIMEOUT) ? r : VNE_COM_BAD_INFOHEADER;
                }
            }
        }
        uint32_t total = Message->Lenght.val;
        if (result == 0 && total != 0) {
            int enciphered = Message->Flags.HasInfoCrypto;
            if (enciphered && !HasKeySessionEnabled) {
                VNLOG(VNLVL_ERROR, fn,
                      "Criptografia desabiltiada ao processar dados recebidos, HasInfoCrypto=[%d] "
                      "HasKeySessionEnabled=[%d]\n",
                      enciphered, HasKeySessionEnabled);
                result = VNE_COM_CRYPTO_DISABLED;
            } else {
                ConfigureMessage(Message, 0);
                uint32_t block = LenDataBlockUse;
                if (block == 0) {
                    VNLOG(VNLVL_ERROR, fn, "Falha ao ler os dados criptografados, LenByteRead=[%llu] CryptoLenDataBlockUse=[%d]\n",
                          0ull, CryptoLenDataBlockUse);
                    result = VNE_COM_BAD_CRYPTO_BLOCK;
                }
                if (result == 0 && Into) {
                    result = ReadDataInto(Message, Into);
                    total = 0;  // read
                }
                // each block, plain or enciphered, lands here before the callback
                std::vector<uint8_t> buf(block ? block : 1);
                uint32_t offset = 0;
                while (result == 0 && offset < total) {
                    uint32_t due = total - offset;
                    uint32_t want = enciphered ? block : std::min(block, due);
                    uint32_t n = 0;
                    VNError r = ReadFull(buf.data(), want, &n);
                    if (r != 0 && !(enciphered && r == VNE_TIMEOUT)) {
                        VNLOG(VNLVL_ERROR, fn, "Falha na leitura dos dados de retorno\n");
                        // plain bytes that arrived before the failure are kept, as a
                        // buffer read keeps them
                        if (!enciphered && n > 0 && ProcessDataBlockRead)
                            (void)ProcessDataBlockRead(offset, buf.data(), n, ProcessDataBlockReadParam);
                        result = r;
                        break;
                    }
                    if (enciphered) {
                        uint32_t plain = std::min(block, due);
                        if (n != CryptoLenDataBlockUse) {
                            result = DecipherBlock(buf.data(), n, plain);  // refuses the short block
                            break;
                        }
                        if (ProcessDataBlockRead) {
                            result = DecipherBlock(buf.data(), n, plain);
                            if (result != 0) break;
                            result = ProcessDataBlockRead(offset, CryptoRead->DataResult.FileData, plain,
                                                          ProcessDataBlockReadParam);
                        }
                        offset += plain;
                    } else {
                        if (ProcessDataBlockRead) result = ProcessDataBlockRead(offset, buf.data(), n, ProcessDataBlockReadParam);
                        offset += n;
                    }
                }
            }
        }
    VNGUARD_END
    // Whatever went wrong once reading began (a bad header, a part that did not arrive in
    // time, data refused), the rest of that message may still come: the stream is out of
    // step and is closed, so the next request starts on a new connection.
    if (result != 0) result = FailRead(result);
    return result;
}

VNError TVarnoComunicaProtocol::ReadMessage(TVarnoComunicaMessageHeader *Message, TVarnoMemory *DataRead, int IsAnwser)
{
    if (!DataRead) {
        VNLOG(VNLVL_ERROR, "TVarnoComunicaProtocol::ReadMessage", "Parametro invalido, DataRead=[%p]\n", (void *)DataRead);
        return VNE_INVALID_PARAM;
    }
    (void)IsAnwser;
    // A capped buffer keeps only its newest bytes: it takes the blocks one by one.
    if (DataRead->MaxSize != 0)
        return ReadMessageInto(Message, TVarnoComunicaProtocol_ProcessDataBlockRead, DataRead, nullptr);
    return ReadMessageInto(Message, TVarnoComunicaProtocol_ProcessDataBlockRead, DataRead, DataRead);
}

VNError TVarnoComunicaProtocol::CryptoConfig(uint32_t SetCryptoAlgoritm, TVarnoMemory *SetCryptoKey)
{
    static const char *fn = "TVarnoComunicaProtocol::CryptoConfig";
    if (!SetCryptoKey && SetCryptoAlgoritm != 0) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetCryptoKey=[%p] SetCryptoAlgoritm=[%d]\n", (void *)SetCryptoKey,
              (int)SetCryptoAlgoritm);
        return VNE_INVALID_PARAM;
    }
    CryptoAlgoritm = SetCryptoAlgoritm;
    HasCryptoEnabled = 0;
    HasKeySessionEnabled = 0;
    EnableKeySessionNextSent = 0;
    DisableKeySessionNextSent = 0;
    if (SetCryptoAlgoritm == 0) {
        CryptoLenDataBlockUse = 0;
    } else {
        if (SetCryptoAlgoritm != TCA_AES && SetCryptoAlgoritm != TCA_DES && SetCryptoAlgoritm != TCA_RSA) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetCryptoAlgoritm=[%d]\n", (int)SetCryptoAlgoritm);
            return VNE_COM_CRYPTO_CONFIG;
        }
        uint8_t lenKey = (uint8_t)SetCryptoKey->LenFileData;
        if (!CryptoRead->Config((int)SetCryptoAlgoritm, SetCryptoKey->FileData, lenKey, 0)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na CryptoRead.Config\n");
            return VNE_COM_CRYPTO_CONFIG;
        }
        if (!CryptoWrite->Config((int)SetCryptoAlgoritm, SetCryptoKey->FileData, lenKey, 1)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na CryptoWrite.Config\n");
            return VNE_COM_CRYPTO_CONFIG;
        }
        uint16_t mult = 0;
        if (!TVarnoCrypto::GetCryptoMultipleOutput((int)SetCryptoAlgoritm, lenKey, &mult, 0)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na CryptoVarno.GetCryptoMultipleOutput\n");
            return VNE_COM_CRYPTO_CONFIG;
        }
        CryptoLenDataBlockUse = mult;
    }
    HasCryptoEnabled = SetCryptoAlgoritm != 0 ? 1 : 0;
    CryptoICVRead.Clear();
    CryptoICVWrite.Clear();
    return 0;
}

VNError TVarnoComunicaProtocol::VNCOM_VARNOLIB_ProcessaMessage(TVarnoComunicaMessageHeader *MessageRead,
                                                               TVarnoMemory *DataRead, TVarnoMemory *DataResp,
                                                               int *IsRepeat)
{
    static const char *fn = "TVarnoComunicaProtocol::VNCOM_VARNOLIB_ProcessaMessage";
    if (!MessageRead || !DataRead || !DataResp) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, MessageRead=[%p] DataRead=[%p] DataResp=[%p]\n", (void *)MessageRead,
              (void *)DataRead, (void *)DataResp);
        return VNE_INVALID_PARAM;
    }
    if (!(MessageRead->Comando & VNCOM_LIBCMD_BIT)) {
        VNLOG(VNLVL_ERROR, fn, "Comando não é da VarnoLib Comando=[%02X]\n", MessageRead->Comando);
        return VNE_COM_NOT_LIBCMD;
    }
    if (MessageRead->Comando == VNCOM_VARNOLIB_CMD_CRYPTO || MessageRead->Comando == VNCOM_VARNOLIB_CMD_CRYPTO_NEWKEY)
        return VNCOM_VARNOLIB_CMD_ConfigCrypto(MessageRead, MessageRead->Comando == VNCOM_VARNOLIB_CMD_CRYPTO_NEWKEY,
                                               DataRead, DataResp);
    if (IsRepeat) *IsRepeat = 0;
    return 0;
}

VNError TVarnoComunicaProtocol::VNCOM_VARNOLIB_CMD_ConfigCrypto(TVarnoComunicaMessageHeader *MessageRead, int IsNewKey,
                                                                TVarnoMemory *DataRead, TVarnoMemory *DataResp)
{
    static const char *fn = "TVarnoComunicaProtocol::VNCOM_VARNOLIB_CMD_ConfigCrypto";
    if (!MessageRead || !DataRead || !DataResp) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, MessageRead=[%p] DataRead=[%p] DataResp=[%p]\n", (void *)MessageRead,
              (void *)DataRead, (void *)DataResp);
        return VNE_INVALID_PARAM;
    }
    if (!(MessageRead->Comando & VNCOM_LIBCMD_BIT)) {
        VNLOG(VNLVL_ERROR, fn, "Comando não é da VarnoLib Comando=[%02X]\n", MessageRead->Comando);
        return VNE_COM_NOT_LIBCMD;
    }
    if (IsNewKey) {
        uint8_t KeyTmp[32];
        if (DataRead->LenFileData < 32 || !DataRead->ExtractBytes(KeyTmp, 32, 0)) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao recuperar KeyTmp\n");
            return VNE_COM_CRYPTO_CONFIG;
        }
        TVarnoCrypto CryptoFirmUpdate;
        if (!CryptoFirmUpdate.Config((int)FIRMUPDATE_CryptoAlgoritm, FIRMUPDATE_CryptoKey.FileData,
                                     (uint8_t)FIRMUPDATE_CryptoKey.LenFileData, 0)) {
            VNLOG(VNLVL_ERROR, fn, "Falha na CryptoFirmUpdate.Config\n");
            std::memset(KeyTmp, 0, sizeof(KeyTmp));
            return VNE_COM_FIRMKEY_CONFIG;
        }
        int ok = CryptoFirmUpdate.Compute(KeyTmp, 32, TCM_ECB, nullptr, 0);
        std::memset(KeyTmp, 0, sizeof(KeyTmp));
        if (!ok || CryptoFirmUpdate.DataResult.LenFileData < 32) {
            VNLOG(VNLVL_ERROR, fn, "Falha na CryptoFirmUpdate.Compute\n");
            return VNE_COM_CRYPTO_COMPUTE;
        }
        const uint8_t *k = CryptoFirmUpdate.DataResult.FileData;
        uint32_t n = 0;
        while (n < 32 && k[n] != 0) n++;
        HANDSHAKE_CryptoKey.Clear();
        HANDSHAKE_CryptoKey.Add(k, n);
        HasKeyFirmUpdate = 1;
    }
    uint8_t w[4];
    if (DataRead->LenFileData < 4 || !DataRead->ExtractBytes(w, 4, 0)) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao recuperar ValDesafio\n");
        return VNE_COM_CRYPTO_CONFIG;
    }
    DataResp->Add(w, 4);
    if (DataRead->LenFileData < 4 || !DataRead->ExtractBytes(w, 4, 0)) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao recuperar ValCryptoAlgoritm\n");
        return VNE_COM_CRYPTO_CONFIG;
    }
    uint32_t ValCryptoAlgoritm = VNGetLE32(w);
    TVarnoMemory *ValKeySession = DataRead;  // the rest
    if (ValCryptoAlgoritm == 0 && !HasKeySessionEnabled) {
        VNLOG(VNLVL_ERROR, fn, "Não exise criptografia habiltiada, ValCryptoAlgoritm=[%d] HasKeySessionEnabled=[%d]\n",
              (int)ValCryptoAlgoritm, (int)HasKeySessionEnabled);
        return VNE_COM_CRYPTO_DISABLED;
    }
    if (ValCryptoAlgoritm != 0 && HasKeySessionEnabled) {
        VNLOG(VNLVL_ERROR, fn, "á exise criptografia habiltiada, ValCryptoAlgoritm=[%d] HasKeySessionEnabled=[%d]\n",
              (int)ValCryptoAlgoritm, (int)HasKeySessionEnabled);
        return VNE_COM_SESSION_ACTIVE;
    }
    if (ValCryptoAlgoritm == 0) return CryptoConfig(0, nullptr);
    if (IsNewKey) HANDSHAKE_CryptoAlgoritm = ValCryptoAlgoritm;
    if (HANDSHAKE_CryptoAlgoritm != ValCryptoAlgoritm) {
        VNLOG(VNLVL_ERROR, fn, "Chave invalida, HANDSHAKE_CryptoAlgoritm=[%d] ValCryptoAlgoritm=[%d]\n",
              (int)HANDSHAKE_CryptoAlgoritm, (int)ValCryptoAlgoritm);
        return VNE_COM_BAD_KEY;
    }
    if (ValKeySession->LenFileData != HANDSHAKE_CryptoKey.LenFileData) {
        VNLOG(VNLVL_ERROR, fn, "Chave invalida, HANDSHAKE_CryptoKey.LenFileData=[%llu] ValKeySession.LenFileData=[%llu]\n",
              (unsigned long long)HANDSHAKE_CryptoKey.LenFileData, (unsigned long long)ValKeySession->LenFileData);
        return VNE_COM_BAD_KEY;
    }
    VNError r = CryptoConfig(HANDSHAKE_CryptoAlgoritm, &HANDSHAKE_CryptoKey);
    if (r != 0) return r;
    CryptoRead->DataResult.Clear();
    if (!CryptoRead->Compute(ValKeySession->FileData, ValKeySession->LenFileData, TCM_ECB, nullptr, 0)) {
        VNLOG(VNLVL_ERROR, fn, "Falha na CryptoVarno.Compute\n");
        return VNE_COM_CRYPTO_COMPUTE;
    }
    CryptoICVRead.LoadFromMemory(CryptoRead->DataResult.FileData, CryptoRead->DataResult.LenFileData);
    CryptoICVWrite.LoadFromMemory(CryptoRead->DataResult.FileData, CryptoRead->DataResult.LenFileData);
    HasKeySessionEnabled = 1;
    return 0;
}

VNError TVarnoComunicaProtocol::WaitAnswer(int iSeg, int iMsSeg)
{
    const int limit = VNConexWaitToMs(iSeg, iMsSeg);
    if (limit < 0 || !PeerHeard || !PeerPaced)
        return ConexClientBase->WaitHandle(1, 0, iSeg, iMsSeg);
    // The limit is on the peer's silence: while it answers other connections of the process
    // within the limit, this wait goes on, up to MaxWaitFactor limits in all.
    TVarnoTimeout call;
    call.Start();
    const uint64_t most = (uint64_t)limit * TVarnoPeerHeard::MaxWaitFactor;  // from the call's start
    uint64_t deadline = (uint64_t)limit;
    for (;;) {
        const uint64_t now = call.Elapsed();
        const int left = deadline > now ? (int)std::min<uint64_t>(deadline - now, 0x7FFFFFFF) : 0;
        VNError result = ConexClientBase->WaitHandle(1, 0, 0, left);
        if (result != VNE_TIMEOUT)
            return result;
        // the peer's last answer, as time since this call's start (0 when before it)
        const uint64_t heard = PeerHeard->LastTick.load(std::memory_order_acquire);
        const uint64_t heardAt = heard > call.StartTick ? heard - call.StartTick : 0;
        const uint64_t later = std::min(heardAt + (uint64_t)limit, most);
        if (later <= deadline)
            return VNE_TIMEOUT;
        deadline = later;
    }
}

VNError TVarnoComunicaProtocol::SendAndReceiveMessage(uint16_t Comando, TVarnoMemory *DataWrite, TVarnoMemory *DataRead,
                                                      int iSeg, int iMsSeg)
{
    static const char *fn = "TVarnoComunicaProtocol::SendAndReceiveMessage";
    if (!CVarnoComunicaProtocol.HasInit) {
        VNLOG(VNLVL_ERROR, fn, "Não foi inicializado, ComunicaProtocol.HasInit=[%d]\n", CVarnoComunicaProtocol.HasInit);
        return VNE_NOT_READY;
    }
    if (!ConexClientBase) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ConexClientBase=[%p]\n", (void *)ConexClientBase);
        return VNE_INVALID_PARAM;
    }
    if (!DataWrite || !DataRead) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataWrite=[%p] DataRead=[%p]\n", (void *)DataWrite, (void *)DataRead);
        return VNE_INVALID_PARAM;
    }
    HasKeyFirmUpdate = 0;
    VNError result = ConexClientBase->CheckConnected();
    if (result == VNE_NO_CONNECTION) result = ConexClientBase->Connect();
    if (result != 0) return result;
    uint16_t cmdSend = Comando;
    TVarnoMemory *dataSend = DataWrite;
    TVarnoMemory reply;
    int repeat = 1;
    while (result == 0 && repeat) {
        repeat = 0;
        result = WriteMessage(cmdSend, 0, dataSend, 0);
        if (result != 0) break;
        dataSend = &reply;
        result = WaitAnswer(iSeg, iMsSeg);
        if (result != 0) break;
        DataRead->Clear();
        TVarnoComunicaMessageHeader hdr;
        std::memset(&hdr, 0, sizeof(hdr));
        result = ReadMessage(&hdr, DataRead, 1);
        if (result != 0) break;
        if (PeerHeard) {
            TVarnoTimeout now;
            now.Start();
            PeerHeard->LastTick.store(now.StartTick, std::memory_order_release);
        }
        if (hdr.Flags.HasInfoErro) {
            result = (VNError)hdr.InfoErro;
            if (result != 0) {
                VNLOG(VNLVL_ERROR, fn, "Servidor Retorno InfoErro=[%d]\n", result);
                break;
            }
        }
        if ((hdr.Comando & VNCOM_LIBCMD_BIT) && !IsServerSide) {
            repeat = 1;
            reply.Clear();
            cmdSend = hdr.Comando;
            result = VNCOM_VARNOLIB_ProcessaMessage(&hdr, DataRead, &reply, &repeat);
            continue;
        }
        if (hdr.Comando != Comando) {
            VNLOG(VNLVL_ERROR, fn, "Resposta recebida não é esperada, Esperado=[0x%02X] Recebida=[0x%02X]\n", Comando,
                  hdr.Comando);
            result = VNE_COM_UNEXPECTED_ANSWER;
        }
    }
    return result;
}
