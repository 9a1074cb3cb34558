#include "TVarnoTLV.h"

#include <cstring>
#include <new>

#include "TVarnoDebug.h"
#include "TVarnoException.h"

TVarnoTLV::TVarnoTLV()
    : TagValueLenBytes(0), TagNumberLenBytes(0), TagNumber(0), TagValueLen(0), TagClass(0),
      TagConstructed(0), Depth(0)
{
    VNTRACE_IN(VNLVL_TRACE_CORE, "TVarnoTLV::TVarnoTLV");
    Clear();
    VNTRACE_OUT(VNLVL_TRACE_CORE, "TVarnoTLV::TVarnoTLV");
}

TVarnoTLV::~TVarnoTLV()
{
    VNTRACE_IN(VNLVL_TRACE_CORE, "TVarnoTLV::~TVarnoTLV");
    Clear();
    VNTRACE_OUT(VNLVL_TRACE_CORE, "TVarnoTLV::~TVarnoTLV");
}

TVarnoTLV *TVarnoTLV::GetItem(uint32_t index)
{
    return static_cast<TVarnoTLV *>(ListTAG.GetItem(index));
}

int TVarnoTLV::Clear()
{
    static const char *fn = "TVarnoTLV::Clear";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s ListTAG.Count=[%llu]>\n", fn, (unsigned long long)ListTAG.Count);
    int result = 0;
    VNGUARD_BEGIN(fn)
        for (uint32_t i = 0; i < ListTAG.Count; i++)
            delete static_cast<TVarnoTLV *>(ListTAG.GetItem(i));
        ListTAG.Clear(0);
        TagValueLenBytes = 0;
        TagNumberLenBytes = 0;
        TagNumber = 0;
        TagValueLen = 0;
        TagClass = 0;
        TagConstructed = 0;
        result = 1;
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoTLV::AddTag(uint32_t SetTagNumber, const void *SetTagValue, uint32_t SetLenTagValue,
                      int reverse, int decode)
{
    static const char *fn = "TVarnoTLV::AddTag";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s SetTagNumber=[%d] SetTagValue=[%p] SetLenTagValue=[%llu]>\n",
          fn, (int)SetTagNumber, SetTagValue, (unsigned long long)SetLenTagValue);
    int result = 0;
    VNGUARD_BEGIN(fn)
        TVarnoTLV *child = new (std::nothrow) TVarnoTLV();
        if (child) {
            child->Depth = Depth + 1;
            if (child->SetValue(SetTagNumber, SetTagValue, SetLenTagValue, reverse, decode) &&
                ListTAG.Add(child))
                result = 1;
            else
                delete child;
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoTLV::AddTagUInt32(uint32_t SetTagNumber, uint32_t value, int reverse)
{
    uint8_t bytes[4];
    memcpy(bytes, &value, sizeof bytes);
    return AddTag(SetTagNumber, bytes, sizeof bytes, reverse, 1);
}

int TVarnoTLV::SetValue(uint32_t SetTagNumber, const void *SetDataValue, uint32_t SetTagValueLen,
                        int reverse, int decode)
{
    static const char *fn = "TVarnoTLV::SetValue";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s SetTagNumber=[%d] SetDataValue=[%p] SetTagValueLen=[%d]>\n",
          fn, (int)SetTagNumber, SetDataValue, (int)SetTagValueLen);
    int result = 0;
    VNGUARD_BEGIN(fn)
        Clear();
        uint8_t numberLen = 4;
        while (numberLen && ((SetTagNumber >> (8 * (numberLen - 1))) & 0xFF) == 0)
            numberLen--;
        TagNumberLenBytes = numberLen;
        if (!numberLen) {
            VNLOG(VNLVL_ERROR, fn, "Falha ao calcular TagNumberLenBytes=[%d], SetTagNumber=[%d]\n",
                  (int)TagNumberLenBytes, (int)SetTagNumber);
        } else if (!SetDataValue && SetTagValueLen) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetDataValue=[%p] SetTagValueLen=[%d]\n",
                  SetDataValue, (int)SetTagValueLen);
        } else {
            uint8_t first = (uint8_t)(SetTagNumber >> (8 * (numberLen - 1)));
            uint32_t tagClass = (first >> 6) & 0x03;
            uint32_t constructed = (first >> 5) & 0x01;
            if (SetTagValueLen < 128)
                TagValueLenBytes = 1;
            else if (SetTagValueLen < 256)
                TagValueLenBytes = 2;
            else if (SetTagValueLen < 65536)
                TagValueLenBytes = 3;
            else
                TagValueLenBytes = 4;
            TagValue.Clear();
            int added = 1;
            if (SetTagValueLen) {
                if (reverse && !constructed)
                    added = TagValue.AddInverterBytes(SetDataValue, SetTagValueLen);
                else
                    added = TagValue.Add(SetDataValue, SetTagValueLen);
            }
            if (added) {
                TagClass = tagClass;
                TagNumber = SetTagNumber;
                TagValueLen = SetTagValueLen;
                TagConstructed = constructed;
                if (constructed && decode)
                    result = Decode(&TagValue);
                else
                    result = 1;
            }
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoTLV::Decode(TVarnoMemory *DataToParse)
{
    static const char *fn = "TVarnoTLV::Decode";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s DataToParse=[%p]>\n", fn, (const void *)DataToParse);
    int result = 0;
    VNGUARD_BEGIN(fn)
        int ok = 0;
        if (!DataToParse) {
            VNLOG(VNLVL_ERROR, fn, "Parametro invalido, DataToParse=[%p]\n", (const void *)DataToParse);
        } else if (DataToParse != &TagValue && !TagValue.LoadFromMemory(DataToParse->FileData, DataToParse->LenFileData)) {
            // the copy failed: nothing to parse
        } else if (!TagValue.LenFileData || !TagValue.FileData) {
            VNLOG(VNLVL_ERROR, fn, "TagValue não possui dados\n");
        } else if (Depth >= VNTLV_MAX_DEPTH) {
            VNLOG(VNLVL_ERROR, fn, "Elementos aninhados demais, Depth=[%u]\n", (unsigned)Depth);
        } else {
            const uint8_t *data = TagValue.FileData;
            const uint64_t len = TagValue.LenFileData;
            uint64_t count = 0;
            ok = 1;
            while (ok && count < len) {
                // tag: one byte, or a first byte with its low five bits set and further
                // bytes up to the one whose bit 8 is clear (four bytes at most)
                uint32_t tag = data[count++];
                int tagBytes = 1;
                if ((tag & 0x1F) == 0x1F) {
                    for (;;) {
                        if (tagBytes >= 4) {
                            VNLOG(VNLVL_ERROR, fn, "Falha ao executar o parse, não foi possivel finalizar o Parse da TagNumber, quantidade de caracters invalidos.\n");
                            ok = 0;
                            break;
                        }
                        if (count >= len) {
                            VNLOG(VNLVL_ERROR, fn, "Não foi possivel recuperar byte para formar o TagNumber, count=[%d] countByteParse=[%d]\n",
                                  (int)count, tagBytes);
                            ok = 0;
                            break;
                        }
                        uint8_t b = data[count++];
                        tag = (tag << 8) + b;
                        tagBytes++;
                        if (!(b & 0x80))
                            break;
                    }
                    if (!ok)
                        break;
                }
                // length: short form, or 0x8n followed by n bytes (1 to 4)
                if (count >= len) {
                    VNLOG(VNLVL_ERROR, fn, "Não foi possivel recuperar o len do TLV, count=[%d] LenFileData=[%llu]\n",
                          (int)count, (unsigned long long)len);
                    ok = 0;
                    break;
                }
                uint8_t lenByte = data[count++];
                uint64_t valueLen = lenByte;
                if (lenByte & 0x80) {
                    uint32_t lenBytes = lenByte & 0x7F;
                    if (lenBytes > 4) {
                        VNLOG(VNLVL_ERROR, fn, "Numero bytes no len do TLV é superior a 4 bytes, TagLenTmp=[%02X] QtdBytesOfLen=[%d]\n",
                              lenByte, (int)lenBytes);
                        ok = 0;
                        break;
                    }
                    if (!lenBytes) {
                        VNLOG(VNLVL_ERROR, fn, "Comprimento indefinido não suportado, TagLenTmp=[%02X]\n", lenByte);
                        ok = 0;
                        break;
                    }
                    if (len - count < lenBytes) {
                        VNLOG(VNLVL_ERROR, fn, "Não foi possivel recuperar o len do TLV, count=[%d] LenFileData=[%llu]\n",
                              (int)count, (unsigned long long)len);
                        ok = 0;
                        break;
                    }
                    valueLen = 0;
                    for (uint32_t i = 0; i < lenBytes; i++)
                        valueLen = (valueLen << 8) | data[count++];
                }
                // value: never beyond the bytes left
                if (valueLen > len - count) {
                    VNLOG(VNLVL_ERROR, fn, "Não foi possivel recuperar valor, TagLenTmp=[%d] + count=[%d] maior que LenFileData=[%llu]\n",
                          (int)valueLen, (int)count, (unsigned long long)len);
                    ok = 0;
                    break;
                }
                if (!AddTag(tag, data + count, (uint32_t)valueLen, 0, 1)) {
                    ok = 0;
                    break;
                }
                count += valueLen;
            }
            if (ok && count != len) {
                VNLOG(VNLVL_ERROR, fn, "Falha no Parse, tamanho recebido não é esperado, count=[%d] LenFileData=[%llu]\n",
                      (int)count, (unsigned long long)len);
                ok = 0;
            }
        }
        if (!ok)
            TagValue.Clear();
        result = ok;
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoTLV::Encode()
{
    static const char *fn = "TVarnoTLV::Encode";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    int result = 0;
    VNGUARD_BEGIN(fn)
        TagValue.Clear();
        int ok = 1;
        for (uint32_t i = 0; ok && i < ListTAG.Count; i++) {
            TVarnoTLV *child = GetItem(i);
            if (!child || !child->TagNumberLenBytes || child->TagNumberLenBytes > 4) {
                ok = 0;
                break;
            }
            // the length field announces the bytes that actually follow
            uint32_t valueLen = child->TagValue.LenFileData;
            if (valueLen > VNTLV_MAX_ENCODE_LEN) {
                VNLOG(VNLVL_ERROR, fn, "Valor grande demais para o TLV, TagNumber=[%d] Len=[%llu]\n",
                      (int)child->TagNumber, (unsigned long long)valueLen);
                ok = 0;
                break;
            }
            uint8_t header[4 + 4];
            uint32_t n = 0;
            for (int b = child->TagNumberLenBytes - 1; b >= 0; b--)
                header[n++] = (uint8_t)(child->TagNumber >> (8 * b));
            int lenBytes = valueLen < 128 ? 0 : valueLen < 256 ? 1 : valueLen < 65536 ? 2 : 3;
            if (!lenBytes) {
                header[n++] = (uint8_t)valueLen;
            } else {
                header[n++] = (uint8_t)(0x80 | lenBytes);
                for (int b = lenBytes - 1; b >= 0; b--)
                    header[n++] = (uint8_t)(valueLen >> (8 * b));
            }
            ok = TagValue.Add(header, n);
            if (ok && valueLen)
                ok = TagValue.Add(child->TagValue.FileData, valueLen);
        }
        if (!ok)
            TagValue.Clear();
        result = ok;
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}
