#include "TCVarnoComunicaProtocol.h"
#include <cstring>
#include "TVarnoByteCursor.h"
#include "TVarnoByteOrder.h"
#include "TVarnoDebug.h"

int TCVarnoComunicaProtocol_Init(TCVarnoComunicaProtocol *ComunicaProtocol)
{
    static const char *fn = "TCVarnoComunicaProtocol_Init";
    if (!ComunicaProtocol) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ComunicaProtocol=[%p]\n", (void *)ComunicaProtocol);
        return VNE_INVALID_PARAM;
    }
    std::memset(ComunicaProtocol, 0, sizeof(*ComunicaProtocol));
    ComunicaProtocol->HasInit = 1;
    return 0;
}

static int CheckState(const char *fn, TCVarnoComunicaProtocol *st, int withMessage,
                      TVarnoComunicaMessageHeader *Message)
{
    if (!st) {
        if (withMessage)
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ComunicaProtocol=[%p] Message=[%p]\n", (void *)st,
                  (void *)Message);
        else
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ComunicaProtocol=[%p]\n", (void *)st);
        return VNE_INVALID_PARAM;
    }
    if (withMessage && !Message) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, ComunicaProtocol=[%p] Message=[%p]\n", (void *)st,
              (void *)Message);
        return VNE_INVALID_PARAM;
    }
    if (st->HasInit == 0) {
        VNLOG(VNLVL_ERROR, fn, "Não foi inicializado, ComunicaProtocol->HasInit=[%d]\n", st->HasInit);
        return VNE_NOT_READY;
    }
    return 0;
}

int TCVarnoComunicaProtocol_SetCryptoConfig(TCVarnoComunicaProtocol *ComunicaProtocol, uint32_t,
                                            const uint8_t *, uint32_t)
{
    return CheckState("TCVarnoComunicaProtocol_SetCryptoConfig", ComunicaProtocol, 0, nullptr);
}

int TCVarnoComunicaProtocol_EncodeMessage(TCVarnoComunicaProtocol *ComunicaProtocol,
                                          TVarnoComunicaMessageHeader *Message, uint8_t *, uint32_t)
{
    return CheckState("TCVarnoComunicaProtocol_EncodeMessage", ComunicaProtocol, 1, Message);
}

int TCVarnoComunicaProtocol_DecodeMessage(TCVarnoComunicaProtocol *ComunicaProtocol,
                                          TVarnoComunicaMessageHeader *Message, uint8_t *, uint32_t)
{
    return CheckState("TCVarnoComunicaProtocol_DecodeMessage", ComunicaProtocol, 1, Message);
}

uint32_t TCVarnoComunicaProtocol_GetFlags(const TVarnoComunicaMessageHeader *Message)
{
    return (uint32_t)Message->Flags.HasInfoErro | ((uint32_t)Message->Flags.HasInfoCrypto << 1) |
           ((uint32_t)Message->Flags.Reserved << 2);
}

uint32_t TCVarnoComunicaProtocol_GetLenght(const TVarnoComunicaMessageHeader *Message)
{
    return ((uint32_t)Message->Lenght.Header << 28) | ((uint32_t)Message->Lenght.val & VNCOM_LENGTH_MASK);
}

void TCVarnoComunicaProtocol_SetFlags(TVarnoComunicaMessageHeader *Message, uint32_t Flags)
{
    Message->Flags.HasInfoErro = Flags & 1u;
    Message->Flags.HasInfoCrypto = (Flags >> 1) & 1u;
    Message->Flags.Reserved = Flags >> 2;
}

void TCVarnoComunicaProtocol_SetLenght(TVarnoComunicaMessageHeader *Message, uint32_t Lenght)
{
    Message->Lenght.val = Lenght & VNCOM_LENGTH_MASK;
    Message->Lenght.Header = Lenght >> 28;
}

uint32_t TCVarnoComunicaProtocol_EncodeHeader(const TVarnoComunicaMessageHeader *Message, uint8_t *Out)
{
    Out[VNCOM_OFS_MAGIC] = Message->Magic;
    Out[VNCOM_OFS_CODSEQUENCE] = Message->CodSequence;
    VNPutLE16(Out + VNCOM_OFS_COMANDO, Message->Comando);
    VNPutLE32(Out + VNCOM_OFS_FIRMVERSION, Message->myAPP_FirmVersionBuild);
    VNPutLE32(Out + VNCOM_OFS_FLAGS, TCVarnoComunicaProtocol_GetFlags(Message));
    VNPutLE32(Out + VNCOM_OFS_LENGHT, TCVarnoComunicaProtocol_GetLenght(Message));
    uint32_t n = VNCOM_HEADER_SIZE;
    if (Message->Flags.HasInfoErro) {
        VNPutLE32(Out + n, Message->InfoErro);
        n += 4;
    }
    if (Message->Flags.HasInfoCrypto) {
        VNPutLE32(Out + n, Message->CryptoAlgoritm);
        n += 4;
    }
    return n;
}

VNError TCVarnoComunicaProtocol_DecodeHeader(const uint8_t *In, TVarnoComunicaMessageHeader *Message)
{
    TVarnoByteCursor c(In, VNCOM_HEADER_SIZE);
    Message->Magic = c.U8At(VNCOM_OFS_MAGIC);
    Message->CodSequence = c.U8At(VNCOM_OFS_CODSEQUENCE);
    Message->Comando = c.LE16At(VNCOM_OFS_COMANDO);
    Message->myAPP_FirmVersionBuild = c.LE32At(VNCOM_OFS_FIRMVERSION);
    TCVarnoComunicaProtocol_SetFlags(Message, c.LE32At(VNCOM_OFS_FLAGS));
    TCVarnoComunicaProtocol_SetLenght(Message, c.LE32At(VNCOM_OFS_LENGHT));
    Message->InfoErro = 0;
    Message->CryptoAlgoritm = 0;
    return Message->Magic == VNCOM_MAGIC ? 0 : VNE_COM_BAD_MAGIC;
}
