#include "TVarnoAppConfig.h"

#include <cstring>
#include <new>
#include <vector>
#include <cwchar>

#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

TVarnoAppConfig *VNCONFIG = nullptr;

// The exception report's switch: EXC_ReportEnabled of the global configuration (-1 for
// a missing key or no configuration, which counts as on).
static int VNConfigReportEnabled(int *hasConfig, void **config)
{
    TVarnoAppConfig *cfg = VNCONFIG;
    if (hasConfig)
        *hasConfig = cfg ? 1 : 0;
    if (config)
        *config = cfg;
    return cfg ? cfg->GetValueInt("EXC_ReportEnabled") : -1;
}

// The installation folder the platform routines report: AppPathInstalled of the global
// configuration (null when there is none, so the built-in folder is used).
static const char *VNConfigInstalledPath()
{
    TVarnoAppConfig *cfg = VNCONFIG;
    return cfg ? cfg->GetValueStr("AppPathInstalled") : nullptr;
}

// ---------------------------------------------------------------------------------------
// TVarnoAppConfigField

TVarnoAppConfigField::TVarnoAppConfigField()
    : ValueDWord(0), ValueQWord(0), LenValue(0), DefaultStr(nullptr), DefaultQWord(0),
      DefaultDWord(0), Grupo(0), Name(nullptr), Type(0), IsLoaded(0), NeedsSave(0)
{
}

TVarnoAppConfigField::~TVarnoAppConfigField() {}

int TVarnoAppConfigField::SetValue(const void *data)
{
    switch (Type) {
    case VNCFG_TYPE_STR: {
        const char *text = data ? static_cast<const char *>(data) : "";
        return SetData(text, (uint32_t)strlen(text));
    }
    case VNCFG_TYPE_DWORD:
        return SetData(data, 4);
    case VNCFG_TYPE_QWORD:
        return SetData(data, 8);
    default:
        return 0;  // a binary key has no length to take
    }
}

int TVarnoAppConfigField::SetData(const void *data, uint32_t count)
{
    switch (Type) {
    case VNCFG_TYPE_STR:
    case VNCFG_TYPE_BIN: {
        if (!data && count)
            return 0;
        if (!Value.LoadFromMemory(data ? data : "", count))
            return 0;
        LenValue = Type == VNCFG_TYPE_STR ? count + 1 : count;
        return 1;
    }
    case VNCFG_TYPE_DWORD: {
        // Fewer than 4 bytes are taken as the low bytes of the number.
        int32_t n = 0;
        if (data)
            memcpy(&n, data, count < 4 ? count : 4);
        ValueDWord = n;
        return 1;
    }
    case VNCFG_TYPE_QWORD: {
        int64_t n = 0;
        if (data)
            memcpy(&n, data, count < 8 ? count : 8);
        ValueQWord = n;
        return 1;
    }
    default:
        return 0;
    }
}

const char *TVarnoAppConfigField::GetString()
{
    return Value.GetTextSafe();
}

int32_t TVarnoAppConfigField::GetInt()
{
    return ValueDWord;
}

int64_t TVarnoAppConfigField::GetInt64()
{
    return ValueQWord;
}

uint32_t TVarnoAppConfigField::GetLen()
{
    return LenValue;
}

// ---------------------------------------------------------------------------------------
// TVarnoAppConfig

TVarnoAppConfig::TVarnoAppConfig(int HoldWrites) : Regedit(nullptr), HoldWrites(HoldWrites)
{
    static const char *fn = "TVarnoAppConfig::TVarnoAppConfig";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s this=[%p]>\n", fn, (void *)this);
    VNExceptionReportEnabledHook = VNConfigReportEnabled;
    Regedit = new (std::nothrow) TVarnoRegedit();
    if (Regedit)
        Regedit->ConfigureDefault(nullptr);
    RegisterDefaults();
    TVarnoAppConfig::Load(0);
    // Registered with its default first: the default is the platform's own folder.
    TVarnoRotPlatform::InstalledPathSource = VNConfigInstalledPath;
    VNLOG(VNLVL_TRACE_APP, fn, "</%s this=[%p]>\n", fn, (void *)this);
}

TVarnoAppConfig::~TVarnoAppConfig()
{
    for (uint32_t i = 0; i < ListField.Count; i++)
        delete static_cast<TVarnoAppConfigField *>(ListField.GetItem(i));
    ListField.Clear(0);
    delete Regedit;
    Regedit = nullptr;
    if (VNCONFIG == this) {
        VNCONFIG = nullptr;
        TVarnoRotPlatform::InstalledPathSource = nullptr;
    }
}

void TVarnoAppConfig::RegisterDefaults()
{
    // The installation folder as the platform gives it now (no AppPathInstalled yet).
    PathInstalledDefault.Clear();
    // a failure leaves the path empty, which is handled below
    (void)VNRP.AppGetPath(VNPATH_INSTALL, &PathInstalledDefault);
    if (!PathInstalledDefault.FileData)
        PathInstalledDefault.Add(nullptr, 0);
    SetVariableStr(VNCFG_GRUPO_GERAL, "AppPathInstalled", PathInstalledDefault.GetTextSafe());
    // Never stored yet: the machine's own offset now, so the log shows the machine's time.
    SetVariableInt(VNCFG_GRUPO_GERAL, "RTC_TimeZone_Hour", TVarnoDateTime::MachineUTCOffset_Hour());
    SetVariableStr(VNCFG_GRUPO_GERAL, "SYS_Language", "pt_br");
    SetGrupoName(VNCFG_GRUPO_LOG, "Log");
    SetVariableInt(VNCFG_GRUPO_LOG, "LOG_Enabled", 0);
    SetVariableInt(VNCFG_GRUPO_LOG, "LOG_Enabled_Service", 0);
    SetVariableInt64(VNCFG_GRUPO_LOG, "LOG_Level", (int64_t)0xF000001FLL);
    SetVariableInt(VNCFG_GRUPO_LOG, "LOG_TypeOut", 1);
    SetVariableInt(VNCFG_GRUPO_LOG, "LOG_Flush", 1);
    SetVariableInt(VNCFG_GRUPO_LOG, "LOG_HeadInfo", 261);
}

int TVarnoAppConfig::SetGrupoName(int32_t Grupo, const char *GrupoDesc)
{
    if (!Regedit || !GrupoDesc)
        return 0;
    Regedit->SetGrupoName(Grupo, GrupoDesc, VNREGEDIT_VIEW32);
    return 1;
}

TVarnoAppConfigField *TVarnoAppConfig::FindField(const char *Name)
{
    if (!Name)
        return nullptr;
    for (uint32_t i = 0; i < ListField.Count; i++) {
        TVarnoAppConfigField *f = static_cast<TVarnoAppConfigField *>(ListField.GetItem(i));
        if (f && f->Name && strcmp(f->Name, Name) == 0)
            return f;
    }
    return nullptr;
}

int TVarnoAppConfig::SetVariable(int32_t Grupo, const char *Name, const void *Default,
                                 uint32_t Type)
{
    if (!Name)
        return 0;
    TVarnoAppConfigField *f = FindField(Name);
    if (f) {
        f->Grupo = Grupo;
        f->Name = Name;
        return 1;
    }
    f = new (std::nothrow) TVarnoAppConfigField();
    if (!f)
        return 0;
    f->Grupo = Grupo;
    f->Name = Name;
    f->Type = Type;
    switch (Type) {
    case VNCFG_TYPE_STR:
        f->DefaultStr = static_cast<const char *>(Default);
        f->SetValue(f->DefaultStr);
        break;
    case VNCFG_TYPE_BIN:
        f->DefaultStr = static_cast<const char *>(Default);
        f->Value.Add(nullptr, 0);  // registration gives no length: no bytes
        f->LenValue = 0;
        break;
    case VNCFG_TYPE_DWORD:
        if (Default)
            memcpy(&f->DefaultDWord, Default, 4);
        f->ValueDWord = f->DefaultDWord;
        break;
    case VNCFG_TYPE_QWORD:
        if (Default)
            memcpy(&f->DefaultQWord, Default, 8);
        f->ValueQWord = f->DefaultQWord;
        break;
    default:
        break;
    }
    if (!ListField.Add(f)) {
        delete f;
        return 0;
    }
    return 1;
}

int TVarnoAppConfig::SetVariableStr(int32_t Grupo, const char *Name, const char *Default)
{
    return SetVariable(Grupo, Name, Default, VNCFG_TYPE_STR);
}

int TVarnoAppConfig::SetVariableInt(int32_t Grupo, const char *Name, int32_t Default)
{
    return SetVariable(Grupo, Name, &Default, VNCFG_TYPE_DWORD);
}

int TVarnoAppConfig::SetVariableInt64(int32_t Grupo, const char *Name, int64_t Default)
{
    return SetVariable(Grupo, Name, &Default, VNCFG_TYPE_QWORD);
}

int TVarnoAppConfig::HasValue(const char *Name)
{
    TVarnoAppConfigField *f = FindField(Name);
    return f && f->Value.GetTextSafe()[0] != 0 ? 1 : 0;
}

static bool InMask(int32_t mask, int32_t grupo)
{
    return mask == 0 || (mask & grupo) != 0;
}

int TVarnoAppConfig::WriteField(TVarnoAppConfigField *Field)
{
    if (!Regedit || !Field)
        return 0;
    switch (Field->Type) {
    case VNCFG_TYPE_STR: {
        // The text with its one terminating zero.
        uint32_t len = Field->LenValue;
        if (len > Field->Value.GetLen() + 1)
            len = Field->Value.GetLen() + 1;
        return Regedit->SetValue(Field->Name, Field->Grupo, Field->Type, Field->Value.GetTextSafe(),
                                 len);
    }
    case VNCFG_TYPE_BIN: {
        uint32_t len = Field->LenValue;
        if (len > Field->Value.GetLen())
            len = Field->Value.GetLen();
        return Regedit->SetValue(Field->Name, Field->Grupo, Field->Type, Field->Value.GetTextSafe(),
                                 len);
    }
    case VNCFG_TYPE_DWORD:
        return Regedit->SetValue(Field->Name, Field->Grupo, Field->Type, &Field->ValueDWord, 4);
    case VNCFG_TYPE_QWORD:
        return Regedit->SetValue(Field->Name, Field->Grupo, Field->Type, &Field->ValueQWord, 8);
    default:
        return 0;
    }
}

namespace {

// The length of the UTF-8 character at p (left bytes there); 0 for a byte that starts none.
size_t CharLen(const unsigned char *p, size_t left)
{
    unsigned char c = p[0];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > left)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

}  // namespace

size_t TVarnoAppConfig::CharsPrefix(const char *Text, size_t Len, size_t MaxChars)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(Text ? Text : "");
    size_t at = 0;
    for (size_t chars = 0; at < Len && chars < MaxChars; chars++) {
        size_t n = CharLen(p + at, Len - at);
        at += n ? n : 1;
    }
    return at;
}

size_t TVarnoAppConfig::AppendShown(const char *Text, size_t Len, TVarnoMemory *Out, int ValuesFileForm)
{
    if (!Out)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(Text ? Text : "");
    size_t columns = 0;
    for (size_t at = 0; at < Len;) {
        size_t n = CharLen(p + at, Len - at);
        // C0 controls, DEL, the C1 controls (U+0080 to U+009F) and stray bytes: never raw
        // to a terminal or the journal
        bool control = n == 0 || (n == 1 && (p[at] < 0x20 || p[at] == 0x7F)) ||
                       (n == 2 && p[at] == 0xC2 && p[at + 1] < 0xA0);
        if (!control && ValuesFileForm && (p[at] == '"' || p[at] == '\\')) {
            Out->Add("\\", 1);
            columns++;
        }
        if (control) {
            for (size_t i = 0; i < (n ? n : 1); i++)
                Out->AddFormat("\\x%02x", (unsigned)p[at + i]);
            columns += 4 * (n ? n : 1);
        } else {
            Out->Add(p + at, (uint32_t)n);
            columns++;
        }
        at += n ? n : 1;
    }
    return columns;
}

int TVarnoAppConfig::QuoteExcerpt(const char *Text, int64_t Len, TVarnoMemory *Out)
{
    if (!Out)
        return 0;
    if (!Text)
        Text = "";
    size_t len = Len < 0 ? strlen(Text) : (size_t)Len;
    size_t cut = CharsPrefix(Text, len, VNCFG_QUOTE_MAX);
    if (!Out->FileData)
        Out->Add(nullptr, 0);
    AppendShown(Text, cut, Out);
    return cut < len ? Out->AddString("\xE2\x80\xA6") : 1;
}

namespace {

const char *ExpectedText(uint32_t Type)
{
    switch (Type) {
    case VNCFG_TYPE_STR: return "a text";
    case VNCFG_TYPE_BIN: return "raw bytes";
    case VNCFG_TYPE_DWORD: return "a 32-bit number";
    case VNCFG_TYPE_QWORD: return "a 64-bit number";
    default: return "a value of its own type";
    }
}

// A text as a values file writes it between double quotes (" and \ escaped), cut as
// QuoteExcerpt cuts.
void AddQuotedText(TVarnoMemory *Out, const char *Text, int64_t Len)
{
    if (!Text)
        Text = "";
    size_t len = Len < 0 ? strlen(Text) : (size_t)Len;
    size_t cut = TVarnoAppConfig::CharsPrefix(Text, len, VNCFG_QUOTE_MAX);
    Out->AddString("\"");
    TVarnoAppConfig::AppendShown(Text, cut, Out, 1);
    if (cut < len)
        Out->AddString("\xE2\x80\xA6");
    Out->AddString("\"");
}

}  // namespace

int TVarnoAppConfig::CheckStoredTypes(int32_t GrupoMask)
{
    if (!Regedit)
        return 0;
    if (StoredMismatch.GetLen())
        return 0;
    for (uint32_t i = 0; i < ListField.Count; i++) {
        TVarnoAppConfigField *f = static_cast<TVarnoAppConfigField *>(ListField.GetItem(i));
        if (!f || !InMask(GrupoMask, f->Grupo))
            continue;
        uint32_t type = 0, len = 0;
        TVarnoMemory data;
        // the bytes matter for a text (and for quoting one); a number needs its size only
        bool wantBytes = f->Type == VNCFG_TYPE_STR;
        if (!Regedit->QueryStored(f->Name, f->Grupo, &type, &len, &data, wantBytes ? VNMEMORY_MAX_LEN : 0))
            continue;  // missing (written with its default), or a store without types
        if (!wantBytes && type == VNREG_SZ && len <= VNCFG_QUOTE_MAX + 1)
            Regedit->QueryStored(f->Name, f->Grupo, &type, &len, &data, len);  // a short text, to quote it
        if (wantBytes && type == VNREG_SZ && data.GetLen() != len)
            continue;  // its bytes could not be read after its size (the store noted why): no mismatch known
        if (data.GetLen() != len)
            data.Clear();
        const char *bytes = reinterpret_cast<const char *>(data.FileData ? data.FileData : (const uint8_t *)"");
        bool haveBytes = len > 0 && data.GetLen() == len;
        bool plainText =
            type == VNREG_SZ && haveBytes && bytes[len - 1] == 0 && memchr(bytes, 0, len - 1) == nullptr;
        bool fits = false;
        switch (f->Type) {
        case VNCFG_TYPE_STR: fits = plainText; break;
        case VNCFG_TYPE_BIN: fits = type == VNREG_BINARY; break;
        case VNCFG_TYPE_DWORD: fits = type == VNREG_DWORD && len == 4; break;
        case VNCFG_TYPE_QWORD: fits = type == VNREG_QWORD && len == 8; break;
        default: fits = true; break;
        }
        if (fits)
            continue;
        TVarnoMemory where, held, example;
        Regedit->DescribeWhere(f->Name, f->Grupo, &where);
        if (plainText) {
            held.AddString("a text (");
            AddQuotedText(&held, bytes, len - 1);
            held.AddString(")");
        } else if (type == VNREG_SZ && !haveBytes) {
            held.AddFormat("a text (%u bytes)", (unsigned)len);
        } else if (type == VNREG_SZ) {
            held.AddString("a text that is not plain (a zero byte inside it, or none at its end)");
        } else if (type == VNREG_DWORD && len == 4) {
            held.AddString("a 32-bit number (dword)");
        } else if (type == VNREG_QWORD && len == 8) {
            held.AddString("a 64-bit number (qword)");
        } else {
            held.AddFormat("a value of type %u (%u bytes)", (unsigned)type, (unsigned)len);
        }
        example.AddFormat("\"%s\"=", f->Name);
        switch (f->Type) {
        case VNCFG_TYPE_STR:
            AddQuotedText(&example, f->DefaultStr ? f->DefaultStr : "", -1);
            break;
        case VNCFG_TYPE_DWORD:
            example.AddFormat("dword:%08x", (unsigned)f->DefaultDWord);
            break;
        case VNCFG_TYPE_QWORD:
            example.AddFormat("qword:%016llx", (unsigned long long)f->DefaultQWord);
            break;
        default:
            example.AddString("hex(3):00");
            break;
        }
        StoredMismatch.Clear();
        StoredMismatch.AddFormat("%s at %s holds %s where %s is expected, for example %s%s; the file is left "
                                 "exactly as it is",
                                 f->Name, where.GetTextSafe(), held.GetTextSafe(), ExpectedText(f->Type),
                                 example.GetTextSafe(), f->Type == VNCFG_TYPE_BIN ? "" : " (its default)");
        VNLOG(VNLVL_ERROR, "TVarnoAppConfig::Load", "Valor de tipo errado mantido, Name=[%s] Type=[%u]\n", f->Name,
              (unsigned)type);
        return 0;
    }
    return 1;
}

int TVarnoAppConfig::Load(int32_t GrupoMask)
{
    static const char *fn = "TVarnoAppConfig::Load";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s GrupoMask=[%d]>\n", fn, GrupoMask);
    // Nothing is read or written while a stored value does not fit its key.
    int result = Regedit && CheckStoredTypes(GrupoMask) ? 1 : 0;
    // A key the store lacks is written back with its value in memory; while writes are
    // held it only waits for the Save that follows.
    auto writeBack = [this](TVarnoAppConfigField *f) {
        f->NeedsSave = 1;
        if (HoldWrites)
            return 1;
        int written = WriteField(f);
        if (written)
            f->NeedsSave = 0;
        return written;
    };
    for (uint32_t i = 0; i < ListField.Count && result == 1; i++) {
        TVarnoAppConfigField *f = static_cast<TVarnoAppConfigField *>(ListField.GetItem(i));
        if (!f || !InMask(GrupoMask, f->Grupo))
            continue;
        switch (f->Type) {
        case VNCFG_TYPE_DWORD: {
            int32_t n = 0;
            uint32_t size = 4;
            if (Regedit->QueryValue(f->Name, f->Grupo, f->Type, &n, &size)) {
                f->ValueDWord = n;
                f->NeedsSave = 0;
            } else
                result = writeBack(f);
            break;
        }
        case VNCFG_TYPE_QWORD: {
            int64_t n = 0;
            uint32_t size = 8;
            if (Regedit->QueryValue(f->Name, f->Grupo, f->Type, &n, &size)) {
                f->ValueQWord = n;
                f->NeedsSave = 0;
            } else
                result = writeBack(f);
            break;
        }
        case VNCFG_TYPE_STR:
        case VNCFG_TYPE_BIN: {
            uint32_t size = 0;
            if (!Regedit->QueryValue(f->Name, f->Grupo, f->Type, nullptr, &size)) {
                result = writeBack(f);
                break;
            }
            if (size > VNMEMORY_MAX_LEN) {
                VNLOG(VNLVL_ERROR, fn, "Valor grande demais, Name=[%s] size=[%u]\n", f->Name, size);
                result = 0;
                break;
            }
            std::vector<uint8_t> buf;
            uint32_t got = size;
            int read = 0;
            for (int tries = 0; tries < 16; tries++) {
                buf.assign((size_t)size + 1, 0);
                got = size;
                read = Regedit->QueryValue(f->Name, f->Grupo, f->Type, buf.data(), &got);
                // a value that grew since its size was asked (an edit meanwhile) is asked
                // again with room for what it holds now
                if (read || got <= size || got > VNMEMORY_MAX_LEN)
                    break;
                size = got;
            }
            result = read;
            if (!read) {
                // A failed read keeps the value in memory.
                VNLOG(VNLVL_ERROR, fn, "Falha ao ler valor, Name=[%s]\n", f->Name);
                break;
            }
            if (got > size)
                got = size;
            f->NeedsSave = 0;
            if (f->Type == VNCFG_TYPE_STR) {
                uint32_t count = (uint32_t)strnlen(reinterpret_cast<const char *>(buf.data()), got);
                f->SetData(buf.data(), count);
            } else {
                f->SetData(buf.data(), got);
            }
            break;
        }
        default:
            result = 0;
            break;
        }
        if (result == 1)
            f->IsLoaded = 1;
    }
    VNLOG(VNLVL_TRACE_APP, fn, "</%s result=[%d]>\n", fn, result);
    return result;
}

int TVarnoAppConfig::Save(int32_t GrupoMask)
{
    static const char *fn = "TVarnoAppConfig::Save";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s GrupoMask=[%d]>\n", fn, GrupoMask);
    int result = 1;
    if (StoredMismatch.GetLen()) {
        // the user's value of the wrong type stays as it is: nothing is written
        VNLOG(VNLVL_TRACE_APP, fn, "</%s result=[%d]>\n", fn, 0);
        return 0;
    }
    // Held: nothing is written yet. Otherwise every key that a setter changed or that the
    // store lacked, in registration order, up to the first write that fails (the store then
    // lacks keys, which the answer says). A value read from the store is not written back:
    // the store may hold a newer one by now (a hand edit made while the program started).
    if (!HoldWrites && !Tidied && Regedit) {
        // what writes killed half-way left, also in groups that nothing is written to now
        Regedit->Tidy();
        Tidied = 1;
    }
    for (uint32_t i = 0; i < ListField.Count && result && !HoldWrites; i++) {
        TVarnoAppConfigField *f = static_cast<TVarnoAppConfigField *>(ListField.GetItem(i));
        if (f && f->IsLoaded && f->NeedsSave && InMask(GrupoMask, f->Grupo)) {
            result = WriteField(f);
            if (result)
                f->NeedsSave = 0;
        }
    }
    VNLOG(VNLVL_TRACE_APP, fn, "</%s result=[%d]>\n", fn, result);
    return result;
}

const char *TVarnoAppConfig::GetValueStr(const char *Name)
{
    TVarnoAppConfigField *f = FindField(Name);
    return f ? f->Value.GetTextSafe() : VNCFG_INVALID_FIELD;
}

int32_t TVarnoAppConfig::GetValueInt(const char *Name)
{
    TVarnoAppConfigField *f = FindField(Name);
    return f ? f->ValueDWord : -1;
}

int64_t TVarnoAppConfig::GetValueInt64(const char *Name)
{
    TVarnoAppConfigField *f = FindField(Name);
    return f ? f->ValueQWord : -1;
}

const uint8_t *TVarnoAppConfig::GetValueBin(const char *Name, uint32_t *LenOut)
{
    TVarnoAppConfigField *f = FindField(Name);
    if (!f)
        return reinterpret_cast<const uint8_t *>(VNCFG_INVALID_FIELD);
    if (LenOut)
        *LenOut = f->LenValue;
    return reinterpret_cast<const uint8_t *>(f->Value.GetTextSafe());
}

int TVarnoAppConfig::GetValueMem(const char *Name, TVarnoMemory *Out)
{
    TVarnoAppConfigField *f = FindField(Name);
    if (!f || !Out)
        return 0;
    const char *text = f->Value.GetTextSafe();
    size_t len = strlen(text);
    if (len == 0)
        return 1;
    return Out->Add(text, (uint32_t)len);
}

int TVarnoAppConfig::SetValue(const char *Name, int32_t Value)
{
    TVarnoAppConfigField *f = FindField(Name);
    if (!f)
        return 0;
    if (f->Type == VNCFG_TYPE_DWORD)
        f->ValueDWord = Value;
    else if (f->Type == VNCFG_TYPE_QWORD)
        f->ValueQWord = Value;
    else
        return 0;  // a number does not replace a text or binary value
    f->IsLoaded = 1;
    f->NeedsSave = 1;
    return 1;
}

int TVarnoAppConfig::SetValue(const char *Name, int64_t Value)
{
    TVarnoAppConfigField *f = FindField(Name);
    if (!f)
        return 0;
    if (f->Type != VNCFG_TYPE_QWORD)
        return 0;  // never cut a 64-bit number into a smaller key
    f->ValueQWord = Value;
    f->IsLoaded = 1;
    f->NeedsSave = 1;
    return 1;
}

int TVarnoAppConfig::SetValue(const char *Name, TVarnoMemory *Value)
{
    if (!Value)
        return 0;
    const char *text = Value->GetTextSafe();
    uint32_t len = (uint32_t)strnlen(text, Value->GetLen());
    return SetValue(Name, static_cast<const void *>(text), len);
}

int TVarnoAppConfig::SetValue(const char *Name, const char *Value)
{
    const char *text = Value ? Value : "";
    return SetValue(Name, static_cast<const void *>(text), (uint32_t)strlen(text));
}

int TVarnoAppConfig::SetValue(const char *Name, const void *Data, uint32_t Len)
{
    TVarnoAppConfigField *f = FindField(Name);
    if (!f || !f->SetData(Data, Len))
        return 0;
    f->IsLoaded = 1;
    f->NeedsSave = 1;
    return 1;
}

int TVarnoAppConfig::Config_Debug()
{
    static const char *fn = "TVarnoAppConfig::Config_Debug";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s this=[%p]>\n", fn, (void *)this);
    if (!VNRP.LogEnabledService) {
        VNLOG(VNLVL_TRACE_APP, fn, "</%s this=[%p]>\n", fn, (void *)this);
        return 0;
    }
    if (!_VNDEBUG)
        _VNDEBUG = new (std::nothrow) TVarnoDebug();

    TVarnoDebugSetting logSetting;
    memset(&logSetting, 0, sizeof(logSetting));
    TVarnoMemory logFolder;
    (void)VNRP.AppGetPath(VNPATH_LOG, &logFolder);  // empty on failure: no folder is made
    VNRP.CreateDir(logFolder.GetTextSafe(), 1);
    VNDebugMakeLogFilePath(logSetting.FilePath, sizeof(logSetting.FilePath), logFolder.GetTextSafe(),
                           VNRP.GetPlatformOS(), VNRP.GetPlatformArch(),
                           VNRP.myAPP_ModuleName ? VNRP.myAPP_ModuleName : "");
    logSetting.HeadInfo = GetValueInt("LOG_HeadInfo");
    logSetting.TypeOut = GetValueInt("LOG_TypeOut");
    logSetting.Level = (uint64_t)GetValueInt64("LOG_Level");
    logSetting.Flush = GetValueInt("LOG_Flush");
    logSetting.SerPort = (uint8_t)GetValueInt("LOG_SerPort");
    VNLOG(VNLVL_INFO, fn, "_VNDEBUG=[%p] logSetting.HeadInfo=[0x%02X]\n", (void *)_VNDEBUG,
          logSetting.HeadInfo);

    if (_VNDEBUG) {
        _VNDEBUG->Close();
        _VNDEBUG->Config_Add(&logSetting);
        VNLOG(VNLVL_INFO, fn, "\n\n");
        VNLOG(VNLVL_INFO, fn,
              "############################# START THE APPLICATION #############################\n");
        VNLOG(VNLVL_INFO, fn,
              "Enabled LOG: filePathLog=[%s], LOG_HeadInfo=[0x%X], LOG_TypeOut=[0x%X], "
              "LOG_Level=[%llu], LOG_Flush=[%d]\n",
              logSetting.FilePath, logSetting.HeadInfo, logSetting.TypeOut,
              (unsigned long long)logSetting.Level, logSetting.Flush);
        VNLOG(VNLVL_INFO, fn, "PLATFORM=[%s] myAPP_ModuleName=[%s] myAPP_ModuleRegName=[%s]\n",
              VNRP.GetPlatformArch(), VNRP.myAPP_ModuleName ? VNRP.myAPP_ModuleName : "",
              VNRP.myAPP_ModuleRegName ? VNRP.myAPP_ModuleRegName : "");
        VNLOG(VNLVL_INFO, fn,
              "DWORD=[%llu], WORD=[%llu] uint8_t=[%llu] uint16_t=[%llu] uint32_t=[%llu] "
              "uint64_t=[%llu] LONG=[%llu] ULONG=[%llu] ULONG_PTR=[%llu] WCHAR=[%llu] "
              "ALG_ID=[%llu] VOID*=[%llu]\n",
              (unsigned long long)sizeof(uint32_t), (unsigned long long)sizeof(uint16_t),
              (unsigned long long)sizeof(uint8_t), (unsigned long long)sizeof(uint16_t),
              (unsigned long long)sizeof(uint32_t), (unsigned long long)sizeof(uint64_t),
              (unsigned long long)sizeof(long), (unsigned long long)sizeof(unsigned long),
              (unsigned long long)sizeof(uintptr_t), (unsigned long long)sizeof(wchar_t),
              (unsigned long long)sizeof(unsigned int), (unsigned long long)sizeof(void *));
#ifndef NDEBUG
        VNLOG(VNLVL_INFO, fn, "AppConfig: '_BUILD_DEBUG' Is Defined\n");
#endif

        int32_t memSize = GetValueInt("EXC_ReportMemSize");
        if (GetValueInt("EXC_ReportEnabled") != 0 && memSize > 0) {
            TVarnoDebugSetting excSetting;
            memset(&excSetting, 0, sizeof(excSetting));
            excSetting.TypeOut = VNDBG_OUT_MEMORY;
            excSetting.Level = (uint64_t)GetValueInt64("EXC_ReportLevel");
            excSetting.HeadInfo = (int)(uint32_t)(uint64_t)GetValueInt64("EXC_ReportHeadInfo");
            excSetting.MemoryLog = &VNRP.MemExceptionLog;
            VNRP.MemExceptionLog.SetMaxSize((uint32_t)memSize, 1);
            _VNDEBUG->Config_Add(&excSetting);
        }
    }
    VNLOG(VNLVL_TRACE_APP, fn, "</%s this=[%p]>\n", fn, (void *)this);
    return _VNDEBUG ? 1 : 0;
}
