#include "TVarnoRegedit.h"

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

// ---------------------------------------------------------------------------------------
// TGrupoRegedit

TGrupoRegedit::TGrupoRegedit() : Grupo(0), RegKey(nullptr) {}

TGrupoRegedit::~TGrupoRegedit()
{
    if (RegKey)
        TVarnoRegistry::CloseKey(RegKey);
    RegKey = nullptr;
}

// ---------------------------------------------------------------------------------------
// TVarnoRegedit

TVarnoRegedit::TVarnoRegedit()
    : TypeRegEdit(VNREGEDIT_NONE), RegKeyType(VNHKEY_LOCAL_MACHINE),
      PermissionOptions(VNREGEDIT_ACCESS_RW), FileDirty(0), FileLocked(0)
{
    Reset(VNHKEY_LOCAL_MACHINE);
}

TVarnoRegedit::~TVarnoRegedit()
{
    CloseGroups();
}

void TVarnoRegedit::Reset(VNHKEY RootKey)
{
    TypeRegEdit = VNREGEDIT_NONE;
    RegKeyType = RootKey;
    PermissionOptions = VNREGEDIT_ACCESS_RW;
}

static void CopyText(TVarnoMemory &dest, const char *text)
{
    dest.Clear();
    if (text)
        dest.LoadFromMemory(text, (uint32_t)strlen(text));
}

int TVarnoRegedit::Configure(int TypeStore, const char *Base, const char *Product,
                             const char *Module, int OpenGeneral)
{
    static const char *fn = "TVarnoRegedit::Configure";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    CloseGroups();
    FileDirty = 0;
    FileLocked = 0;
    TypeRegEdit = TypeStore;
    Path.Clear();
    CopyText(BasePath, Base);
    CopyText(ProductPart, Product);
    CopyText(ModulePart, Module);
    if (TypeStore == VNREGEDIT_FILE) {
        if (BasePath.GetLen() == 0)
            (void)VNRP.AppGetPath(VNPATH_CONFSTORE, &BasePath);  // empty on failure: no store opens
        OpenGeneral = 1;
    } else if (TypeStore == VNREGEDIT_REGISTRY && BasePath.GetLen() == 0) {
        CopyText(BasePath, "SOFTWARE\\Varno");
    }
    if (OpenGeneral)
        SetGrupoName(-1, "GERAL", VNREGEDIT_VIEW32);
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 1);
    return 1;
}

int TVarnoRegedit::ConfigureDefault(const char *SubName)
{
    TVarnoMemory product;
    product.AddString(VNRP.myAPP_ProductName ? VNRP.myAPP_ProductName : "");
    if (SubName) {
        product.AddString("\\");
        product.AddString(SubName);
    }
    int type = VNRP.myAPP_ConfigStoreType;
    TVarnoMemory base;
    if (type != VNREGEDIT_REGISTRY)
        (void)VNRP.AppGetPath(VNPATH_WORK, &base);  // empty on failure: the default base
    return Configure(type, base.GetLen() ? base.GetTextSafe() : nullptr, product.GetTextSafe(),
                     VNRP.myAPP_ModuleRegName, 1);
}

const char *TVarnoRegedit::GetPath()
{
    Path.Clear();
    Path.Add(BasePath.GetTextSafe(), BasePath.GetLen());
    if (TypeRegEdit == VNREGEDIT_FILE) {
        if (RegKeyType == VNHKEY_CURRENT_USER) {
            const char *user = VNRP.myPC_UserName();
            Path.AddString("/");
            Path.AddString(user ? user : "");
        }
        if (Path.GetLen())
            VNRP.CreateDir(Path.GetTextSafe(), 1);
        Path.AddString("/");
        if (ModulePart.GetLen())
            Path.AddMemory(&ModulePart);
        else if (ProductPart.GetLen())
            Path.AddMemory(&ProductPart);
        else
            Path.AddString("Unknow");
        Path.AddString(".conf");
    } else if (TypeRegEdit == VNREGEDIT_REGISTRY) {
        if (ProductPart.GetLen()) {
            Path.AddString("\\");
            Path.AddMemory(&ProductPart);
        }
    }
    if (!Path.FileData)
        Path.Add(nullptr, 0);
    return Path.GetTextSafe();
}

int TVarnoRegedit::SetGrupoName(int32_t Grupo, const char *DescGrupo, uint32_t ExtraOptions)
{
    static const char *fn = "TVarnoRegedit::SetGrupoName";
    if (!DescGrupo)
        return 0;
    if (GetGrupo(Grupo, 0))
        return 1;
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s Grupo=[%d] DescGrupo=[%s]>\n", fn, Grupo, DescGrupo);
    int result = 0;
    TGrupoRegedit *group = new (std::nothrow) TGrupoRegedit();
    if (!group || !ListGrupo.Add(group)) {
        delete group;
        VNLOG(VNLVL_ERROR, fn, "Falha ao alocar memoria para grupoRegedit\n");
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    group->Grupo = Grupo;
    CopyText(group->DescGrupo, DescGrupo);
    if (TypeRegEdit == VNREGEDIT_FILE) {
        if (Grupo == -1) {
            const char *path = GetPath();
            result = FileIni.LoadFromFile(path);
            // A file that is there but cannot be read is left alone: writing the values in
            // memory over it would lose what it holds. An empty file may be filled.
            FileLocked = !result && TVarnoRegistry::PathExists(path) && !VNRP.FileExists(path);
        } else {
            result = 1;
        }
    } else if (TypeRegEdit == VNREGEDIT_REGISTRY) {
        TVarnoMemory keyPath;
        keyPath.AddString(GetPath());
        if (Grupo != -1) {
            keyPath.AddString("\\");
            keyPath.AddString(DescGrupo);
        }
        uint32_t access = PermissionOptions | ExtraOptions;
        VNHKEY key = nullptr;
        int rc = TVarnoRegistry::CreateKey(RegKeyType, keyPath.GetTextSafe(), access, &key);
        if (rc == 0) {
            group->RegKey = key;
            result = 1;
        } else {
            VNLOG(VNLVL_ERROR, fn,
                  "Falha no RegOpenKeyEx, RegKeyType=[%p] resultTmp=[%lu] RegNameGrupo=[%s] "
                  "PermissionOptions=[0x%X] ExtraOptions=[0x%X] error=[%s]\n",
                  (void *)RegKeyType, (unsigned long)rc, keyPath.GetTextSafe(), PermissionOptions,
                  ExtraOptions, VNRP.GetErrorMessage((uint32_t)rc));
        }
    } else {
        result = 1;
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

TGrupoRegedit *TVarnoRegedit::GetGrupo(int32_t Grupo, int Fallback)
{
    for (uint32_t i = 0; i < ListGrupo.Count; i++) {
        TGrupoRegedit *group = static_cast<TGrupoRegedit *>(ListGrupo.GetItem(i));
        if (group && group->Grupo == Grupo)
            return group;
    }
    if (Fallback && ListGrupo.Count)
        return static_cast<TGrupoRegedit *>(ListGrupo.GetItem(0));
    return nullptr;
}

int TVarnoRegedit::SetValue(const char *lpValueName, int32_t Grupo, uint32_t dwType,
                            const void *lpData, uint32_t cbData)
{
    static const char *fn = "TVarnoRegedit::SetValue";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s lpValueName=[%p] Grupo=[%d] dwType=[%d] lpData=[%p] cbData=[%d]>\n",
          fn, (const void *)lpValueName, Grupo, (int)dwType, lpData, (int)cbData);
    int result = 0;
    TGrupoRegedit *group = GetGrupo(Grupo, 1);
    if (!lpValueName || !group) {
        result = 0;
    } else if (TypeRegEdit == VNREGEDIT_REGISTRY) {
        if (group->RegKey)
            result = TVarnoRegistry::SetValue(group->RegKey, lpValueName, dwType, lpData, cbData) == 0;
    } else if (TypeRegEdit == VNREGEDIT_FILE && FileLocked) {
        VNLOG(VNLVL_ERROR, fn, "Arquivo ilegivel nao sera sobrescrito, FileName=[%s]\n", GetPath());
    } else if (TypeRegEdit == VNREGEDIT_FILE) {
        const uint8_t *data = static_cast<const uint8_t *>(lpData);
        TVarnoMemory text;
        if (dwType == VNREG_DWORD) {
            int32_t n = 0;
            if (data)
                memcpy(&n, data, cbData < 4 ? cbData : 4);
            text.AddFormat("%d", n);
        } else if (dwType == VNREG_QWORD) {
            uint64_t n = 0;
            if (data)
                memcpy(&n, data, cbData < 8 ? cbData : 8);
            if (!VNRP.ToChar(n, &text))
                VNLOG(VNLVL_ERROR, fn, "Falha na VNRP.ToChar - CDT_UINT64\n");
        } else if (data) {
            // A text, or binary data as the text up to its first zero byte.
            const void *zero = memchr(data, 0, cbData);
            uint32_t len = zero ? (uint32_t)(static_cast<const uint8_t *>(zero) - data) : cbData;
            text.Add(data, len);
        }
        if (!text.FileData)
            text.Add(nullptr, 0);
        VNLOG(VNLVL_INFO_DETAIL, fn, "DescGrupo=[%s] lpValueName=[%s] lpData=[%p]\n",
              group->DescGrupo.GetTextSafe(), lpValueName, lpData);
        const char *section = group->DescGrupo.GetTextSafe();
        // The whole file is written after each change; an unchanged value of a file that
        // is on disk needs no write.
        TVarnoMemory current;
        bool unchanged = FileIni.Get(section, lpValueName, &current) &&
                         current.GetLen() == text.GetLen() &&
                         memcmp(current.GetTextSafe(), text.GetTextSafe(), text.GetLen()) == 0 &&
                         FileIni.FileName.GetLen() && !FileDirty;
        if (unchanged) {
            result = 1;
        } else if (FileIni.Set(section, lpValueName, text.GetTextSafe())) {
            result = FileIni.SaveToFile(GetPath());
            FileDirty = result ? 0 : 1;
            if (result)
                FileIni.FileName.LoadFromMemory(Path.GetTextSafe(), Path.GetLen());
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

// The decimal text of a 64-bit value as the file store writes it: the whole unsigned range
// (a signed reading would cut values from 2^63 up, such as 0xFFFFFFFFF000001F), an
// optional sign (a negative text wraps as two's complement), digits up to the first other
// character; a value too large saturates. 0 for a text without digits.
static int ParseUint64(const char *text, uint64_t *out)
{
    *out = 0;
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    if (*text < '0' || *text > '9')
        return 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        uint64_t digit = (uint64_t)(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            value = UINT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    *out = negative ? (uint64_t)0 - value : value;
    return 1;
}

int TVarnoRegedit::QueryValue(const char *lpValueName, int32_t Grupo, uint32_t dwType,
                              void *lpData, uint32_t *lpcbData)
{
    static const char *fn = "TVarnoRegedit::QueryValue";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s lpValueName=[%p] Grupo=[%d] dwType=[%d] lpData=[%p] cbData=[%d]>\n",
          fn, (const void *)lpValueName, Grupo, (int)dwType, lpData,
          lpcbData ? (int)*lpcbData : -1);
    int result = 0;
    TGrupoRegedit *group = GetGrupo(Grupo, 1);
    if (!lpValueName || !group) {
        result = 0;
    } else if (TypeRegEdit == VNREGEDIT_REGISTRY) {
        if (group->RegKey && (lpcbData || !lpData))
            result = TVarnoRegistry::QueryValue(group->RegKey, lpValueName, nullptr, lpData,
                                                lpcbData) == 0;
    } else if (TypeRegEdit == VNREGEDIT_FILE) {
        TVarnoMemory text;
        if (FileIni.Get(group->DescGrupo.GetTextSafe(), lpValueName, &text)) {
            uint32_t textLen = text.GetLen();
            result = 1;
            if (lpData && lpcbData) {
                uint8_t *out = static_cast<uint8_t *>(lpData);
                if (dwType == VNREG_DWORD) {
                    int32_t n = (int32_t)atol(text.GetTextSafe());
                    memcpy(out, &n, *lpcbData < 4 ? *lpcbData : 4);
                } else if (dwType == VNREG_QWORD) {
                    uint64_t n = 0;
                    if (!ParseUint64(text.GetTextSafe(), &n))
                        VNLOG(VNLVL_ERROR, fn, "Falha na VNRP.ToUint64 - CDT_UINT64\n");
                    memcpy(out, &n, *lpcbData < 8 ? *lpcbData : 8);
                } else if (*lpcbData >= textLen) {
                    memcpy(out, text.GetTextSafe(), textLen);
                } else {
                    // Too small a buffer: nothing copied, and said so (with the size needed).
                    *lpcbData = textLen;
                    result = 0;
                }
            } else if (lpcbData) {
                *lpcbData = textLen;
            }
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoRegedit::QueryStored(const char *lpValueName, int32_t Grupo, uint32_t *Type, uint32_t *Size,
                               TVarnoMemory *Data, uint32_t MaxData)
{
    TGrupoRegedit *group = GetGrupo(Grupo, 1);
    if (!lpValueName || !group || TypeRegEdit != VNREGEDIT_REGISTRY || !group->RegKey)
        return 0;
    // type, size and bytes from one read, so from one version of the file: a value larger
    // than the room held is asked again with room for the size it had (an edit may have made
    // it larger still meanwhile)
    uint32_t type = 0, size = 0;
    std::vector<uint8_t> buf;
    bool haveData = false;
    if (!Data || MaxData == 0) {
        if (TVarnoRegistry::QueryValue(group->RegKey, lpValueName, &type, nullptr, &size) != 0)
            return 0;
    } else {
        buf.assign(std::min<uint32_t>(MaxData, 4096), 0);
        for (int tries = 0;; tries++) {
            uint32_t got = (uint32_t)buf.size();
            int rc = TVarnoRegistry::QueryValue(group->RegKey, lpValueName, &type, buf.data(), &got);
            if (rc == 0) {
                size = got;
                haveData = true;
                break;
            }
            if (rc != ERANGE)
                return 0;
            size = got;
            if (size > MaxData || tries >= 16)
                break;  // the size is known, the bytes are not kept
            buf.assign(size, 0);
        }
    }
    if (Type)
        *Type = type;
    if (Size)
        *Size = size;
    if (Data) {
        Data->Clear();
        if (haveData)
            Data->Add(buf.data(), size);
    }
    return 1;
}

void TVarnoRegedit::DescribeWhere(const char *lpValueName, int32_t Grupo, TVarnoMemory *Where)
{
    if (!Where)
        return;
    Where->Clear();
    TGrupoRegedit *group = GetGrupo(Grupo, 1);
    char path[1024] = "";
    int line = 0;
    if (TypeRegEdit == VNREGEDIT_REGISTRY && group && group->RegKey && lpValueName &&
        TVarnoRegistry::LocateValue(group->RegKey, lpValueName, path, sizeof(path), &line))
        Where->AddFormat("line %d of the store file %s", line, path);
    else if (TypeRegEdit == VNREGEDIT_FILE)
        Where->AddFormat("the store file %s", GetPath());
    else
        Where->AddString("the store");
}

void TVarnoRegedit::Tidy()
{
    for (uint32_t i = 0; i < ListGrupo.Count; i++)
        if (TGrupoRegedit *g = static_cast<TGrupoRegedit *>(ListGrupo.GetItem(i)))
            if (g->RegKey)
                (void)TVarnoRegistry::Tidy(g->RegKey);
}

int TVarnoRegedit::CloseGroups()
{
    for (uint32_t i = 0; i < ListGrupo.Count; i++)
        delete static_cast<TGrupoRegedit *>(ListGrupo.GetItem(i));
    ListGrupo.Clear(0);
    return 1;
}
