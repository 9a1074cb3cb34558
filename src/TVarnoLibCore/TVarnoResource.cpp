#include "TVarnoResource.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TCVarnoCrypto.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoFile.h"
#include "TVarnoJSON.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

TVarnoMutex keyMutex;
int keySet = 0;
uint8_t keyValue[VNRESOURCE_KEY_LEN];

// Table record of one entry, as the value buffer holds it: the "Indice" text and its NUL,
// the 32-bit length of the value bytes (machine order), then the value bytes.
int AddRecord(const char *name, const char *indice, const TVarnoMemory &value)
{
    if (!name || !indice)
        return 0;
    TVarnoMemory record;
    uint32_t len = value.LenFileData;
    if (!record.Add(indice, (uint32_t)strlen(indice) + 1) || !record.Add(&len, sizeof(len)) ||
        (len && !record.Add(value.FileData, len)))
        return 0;
    return VNRP.MemListFileCustomize.Add(name, record.FileData, (int)record.LenFileData);
}

// Size of a file, -1 when it cannot be opened.
int64_t FileSize(const char *fileName)
{
    TVarnoFile f;
    if (!f.Open(fileName, "rb") && !f.IsOpen())
        return -1;
    return f.GetSize();
}

// The text of an entry's field, or null when the field is missing or null.
const char *FieldText(TVarnoJSON &entry, const char *field)
{
    TValueJSON *v = entry.GetValueJSON(0, field);
    if (!v || !v->Value.FileData)
        return nullptr;
    return v->Value.GetTextSafe();
}

}  // namespace

int TVarnoResource::SetCustomizeKey(const void *Key, uint32_t LenKey)
{
    TVarnoMutexLocker lock(keyMutex);
    if (!Key) {
        keySet = 0;
        return 1;
    }
    if (LenKey != VNRESOURCE_KEY_LEN)
        return 0;
    memcpy(keyValue, Key, VNRESOURCE_KEY_LEN);
    keySet = 1;
    return 1;
}

int TVarnoResource::GetCustomizeKey(uint8_t *Key)
{
    if (!Key)
        return 0;
    TVarnoMutexLocker lock(keyMutex);
    if (keySet) {
        memcpy(Key, keyValue, VNRESOURCE_KEY_LEN);
        return 1;
    }
    const char *env = getenv("VARNO_CUSTOMIZE_KEY");
    if (env && *env) {
        if (strlen(env) != 2 * VNRESOURCE_KEY_LEN || !VNRP.CheckHasOnlyHexNible(env, 1))
            return 0;
        TVarnoMemory bytes;
        if (!bytes.AddHexString(env, 1) || bytes.LenFileData != VNRESOURCE_KEY_LEN)
            return 0;
        memcpy(Key, bytes.FileData, VNRESOURCE_KEY_LEN);
        return 1;
    }
    memcpy(Key, VNRESOURCE_DEFAULT_KEY, VNRESOURCE_KEY_LEN);
    return 1;
}

VNError TVarnoResource::LoadCustomizeJSON(const char *FileNameCustomizeJSON, int ClearMemListFileCustomize,
                                          uint32_t *SkippedEntries)
{
    static const char *fn = "TVarnoResource::LoadCustomizeJSON";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s FileNameCustomizeJSON=[%p] ClearMemListFileCustomize=[%d]>\n", fn,
          (const void *)FileNameCustomizeJSON, ClearMemListFileCustomize);
    VNError result = VNE_RESOURCE_LOAD_FAIL;
    VNGUARD_BEGIN(fn)
        if (ClearMemListFileCustomize)
            VNRP.MemListFileCustomize.Clear();
        uint8_t key[VNRESOURCE_KEY_LEN];
        TVarnoJSON file;
        int64_t size = -1;
        if (!FileNameCustomizeJSON) {
            VNLOG(VNLVL_ERROR, fn, "VersionCustomized: Parametro invalido, FileNameCustomizeJSON=[%p]\n",
                  (const void *)FileNameCustomizeJSON);
            result = VNE_INVALID_PARAM;
        } else if (!VNRP.FileExists(FileNameCustomizeJSON)) {
            result = VNE_FILE_NOT_FOUND;
        } else if (!GetCustomizeKey(key) || !file.SetKeyCipher(TCA_AES, key, sizeof(key))) {
            VNLOG(VNLVL_ERROR, fn, "VersionCustomized: Falha FileJSON.SetKeyCipher\n");
            result = VNE_RESOURCE_CIPHER_FAIL;
        } else if ((size = FileSize(FileNameCustomizeJSON)) <= 0 || size > (int64_t)VNRESOURCE_MAX_FILE ||
                   !file.LoadFromFile(FileNameCustomizeJSON)) {
            VNLOG(VNLVL_ERROR, fn, "VersionCustomized: Falha FileJSON.LoadFromFile, FileNameCustomizeJSON=[%s]\n",
                  FileNameCustomizeJSON);
            result = VNE_RESOURCE_LOAD_FAIL;
        } else {
            result = AddCustomizeEntries(&file, SkippedEntries);
        }
        memset(key, 0, sizeof(key));
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

VNError TVarnoResource::AddCustomizeEntries(TVarnoJSON *Document, uint32_t *SkippedEntries)
{
    static const char *fn = "TVarnoResource::LoadCustomizeJSON";
    if (SkippedEntries)
        *SkippedEntries = 0;
    if (!Document)
        return VNE_INVALID_PARAM;
    VNError result = VNE_OK;
    VNGUARD_BEGIN("TVarnoResource::AddCustomizeEntries")
        for (uint32_t n = 0; result == VNE_OK; n++) {
            char number[16];
            snprintf(number, sizeof(number), "%u", n);
            const char *entryText = Document->GetValueAny(number);
            TVarnoJSON entry;
            if (!entryText || !entry.LoadFromMemory(entryText))
                break;
            const char *name = FieldText(entry, "Name");
            const char *indice = FieldText(entry, "Indice");
            const char *valueText = FieldText(entry, "Value");
            if (!name || !indice || !valueText) {
                // an entry without one of its texts is left out; the others still count
                VNLOG(VNLVL_ERROR, fn, "VersionCustomized: Entrada ignorada, Entrada=[%u] Campo=[%s] ausente ou nulo\n",
                      n, !name ? "Name" : !indice ? "Indice" : "Value");
                if (SkippedEntries)
                    (*SkippedEntries)++;
                continue;
            }
            TVarnoMemory sha1;
            sha1.AddHexString(entry.GetValue(0, "Sha1", ""), 1);
            // the value's hex text may be split over lines
            TVarnoMemory hex, value;
            hex.AddString(valueText);
            hex.DeleteChar('\n');
            hex.DeleteChar('\r');
            value.AddHexString(hex.GetTextSafe(), 0);
            if (sha1.LenFileData != 20) {
                VNLOG(VNLVL_ERROR, fn,
                      "VersionCustomized: Arquivo Corrompido: VNE_HASH_INVALID_LEN FileName=[%s] LenFileData=[%llu][%d]\n",
                      name, (unsigned long long)sha1.LenFileData, 20);
                result = VNE_HASH_INVALID_LEN;
            } else if (!value.LenFileData || !value.HashCalc(TCA_SHA, 20) || value.LenHashResult != 20 ||
                       memcmp(value.HashResult, sha1.FileData, 20) != 0) {
                VNLOG(VNLVL_ERROR, fn, "VersionCustomized: Arquivo Corrompido: VNE_HASH_INVALID_DATA FileName=[%s]\n",
                      name);
                result = VNE_HASH_INVALID_DATA;
            } else if (!AddRecord(name, indice, value)) {
                break;  // no room for the entry: the table keeps what it had
            }
        }
        if (result == VNE_HASH_INVALID_LEN || result == VNE_HASH_INVALID_DATA)
            VNRP.MemListFileCustomize.Clear();
    VNGUARD_END
    return result;
}

VNError TVarnoResource::GetCustomized(const char *Name, TVarnoMemory *Indice, TVarnoMemory *Value)
{
    if (!Name)
        return VNE_INVALID_PARAM;
    TVarnoMemory *record = VNRP.MemListFileCustomize.Find(Name);
    if (!record || !record->FileData)
        return VNE_EMPTY;
    const uint8_t *p = record->FileData;
    uint32_t len = record->LenFileData;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, len));
    if (!nul)
        return VNE_EMPTY;
    uint32_t at = (uint32_t)(nul - p) + 1;
    uint32_t valueLen = 0;
    if (len - at < sizeof(valueLen))
        return VNE_EMPTY;
    memcpy(&valueLen, p + at, sizeof(valueLen));
    at += sizeof(valueLen);
    if (valueLen != len - at)
        return VNE_EMPTY;
    if (Indice) {
        Indice->Clear();
        Indice->Add(p, (uint32_t)(nul - p));
    }
    if (Value) {
        Value->Clear();
        if (valueLen)
            Value->Add(p + at, valueLen);
    }
    return VNE_OK;
}
