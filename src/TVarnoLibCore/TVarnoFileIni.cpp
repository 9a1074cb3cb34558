#include "TVarnoFileIni.h"

#include <cstring>
#include <new>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRegistry.h"
#include "TVarnoRotPadroes.h"

// ---------------------------------------------------------------------------------------
// TVarnoFileIniGroup

TVarnoFileIniGroup::TVarnoFileIniGroup() {}

TVarnoFileIniGroup::~TVarnoFileIniGroup()
{
    Clear();
}

TVarnoFileIniGroup *TVarnoFileIniGroup::Find(const char *NameSearch)
{
    static const char *fn = "TVarnoFileIniGroup::Find";
    if (!NameSearch) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, NameSearch=[%p]\n", (const void *)NameSearch);
        return nullptr;
    }
    TVarnoFileIniGroup *found = nullptr;
    VNGUARD_BEGIN(fn)
        TVarnoMemory upper;
        upper.LoadFromMemory(NameSearch, (uint32_t)strlen(NameSearch));
        upper.ToUpper();
        VNLOG(VNLVL_INFO_DETAIL, fn, "NameSearch=[%s] NameUpperSearch=[%s] List.Count=[%llu]\n",
              NameSearch, upper.GetTextSafe(), (unsigned long long)List.Count);
        for (uint32_t i = 0; i < List.Count && !found; i++) {
            TVarnoFileIniGroup *child = static_cast<TVarnoFileIniGroup *>(List.GetItem(i));
            if (child && strcmp(child->NameUpper.GetTextSafe(), upper.GetTextSafe()) == 0)
                found = child;
        }
    VNGUARD_END
    return found;
}

TVarnoFileIniGroup *TVarnoFileIniGroup::Set(const char *SetName, const char *SetValue)
{
    static const char *fn = "TVarnoFileIniGroup::Set";
    if (!SetName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro Invalido, SetName=[%p]\n", (const void *)SetName);
        return nullptr;
    }
    TVarnoFileIniGroup *child = Find(SetName);
    if (!child) {
        child = new (std::nothrow) TVarnoFileIniGroup();
        if (!child)
            return nullptr;
        if (!List.Add(child)) {
            delete child;
            return nullptr;
        }
    }
    uint32_t len = (uint32_t)strlen(SetName);
    child->Name.LoadFromMemory(SetName, len);
    child->NameUpper.LoadFromMemory(SetName, len);
    child->NameUpper.ToUpper();
    if (SetValue)
        child->Value.LoadFromMemory(SetValue, (uint32_t)strlen(SetValue));
    return child;
}

int TVarnoFileIniGroup::Clear()
{
    for (uint32_t i = 0; i < List.Count; i++) {
        TVarnoFileIniGroup *child = static_cast<TVarnoFileIniGroup *>(List.GetItem(i));
        delete child;
    }
    List.Clear(0);
    return 1;
}

// ---------------------------------------------------------------------------------------
// TVarnoFileIni

TVarnoFileIni::TVarnoFileIni() {}

TVarnoFileIni::~TVarnoFileIni()
{
    Clear();
}

int TVarnoFileIni::Clear()
{
    return Root.Clear();
}

// A value is coded when a plain line could not carry it back: it holds a line break, or it
// already looks like a coded value ("...").
static bool NeedsCoding(const char *value, size_t len)
{
    if (memchr(value, '\n', len) || memchr(value, '\r', len))
        return true;
    return len >= 2 && value[0] == '"' && value[len - 1] == '"';
}

int TVarnoFileIni::EncodeValue(const char *value, TVarnoMemory *out)
{
    if (!out)
        return 0;
    if (!value)
        value = "";
    size_t len = strlen(value);
    if (!NeedsCoding(value, len))
        return len ? out->Add(value, (uint32_t)len) : 1;
    TVarnoMemory coded;
    coded.AddByte('"');
    for (size_t i = 0; i < len; i++) {
        switch (value[i]) {
        case '\\': coded.Add("\\\\", 2); break;
        case '"': coded.Add("\\\"", 2); break;
        case '\n': coded.Add("\\n", 2); break;
        case '\r': coded.Add("\\r", 2); break;
        default: coded.AddByte((uint8_t)value[i]);
        }
    }
    coded.AddByte('"');
    return out->AddMemory(&coded);
}

int TVarnoFileIni::DecodeValue(const char *text, uint32_t len, TVarnoMemory *out)
{
    if (!out || (!text && len))
        return 0;
    out->Clear();
    if (len >= 2 && text[0] == '"' && text[len - 1] == '"') {
        TVarnoMemory plain;
        plain.Add(nullptr, 0);
        bool ok = true;
        for (uint32_t i = 1; i + 1 < len && ok; i++) {
            char c = text[i];
            if (c == '"') {
                ok = false;  // a bare quote inside: not a coded value
            } else if (c != '\\') {
                plain.AddByte((uint8_t)c);
            } else if (i + 2 < len) {
                char e = text[++i];
                switch (e) {
                case '\\': plain.AddByte('\\'); break;
                case '"': plain.AddByte('"'); break;
                case 'n': plain.AddByte('\n'); break;
                case 'r': plain.AddByte('\r'); break;
                default: ok = false;
                }
            } else {
                ok = false;
            }
        }
        if (ok)
            return out->AddMemory(&plain);
    }
    // A plain value, taken as it stands.
    return out->Add(text, len);
}

int TVarnoFileIni::Decode()
{
    static const char *fn = "TVarnoFileIni::Decode";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (FileText.LenFileData == 0) {
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    int result = 1;
    VNGUARD_BEGIN(fn)
        Clear();
        FileText.ChangeString("\r", "\n");
        const char *text = FileText.GetTextSafe();
        uint32_t total = FileText.LenFileData;
        TVarnoFileIniGroup *section = nullptr;
        TVarnoMemory name, value;
        uint32_t pos = 0;
        while (pos < total) {
            const char *lineStart = text + pos;
            const char *eol = static_cast<const char *>(memchr(lineStart, '\n', total - pos));
            uint32_t lineLen = eol ? (uint32_t)(eol - lineStart) : total - pos;
            pos += lineLen + 1;
            if (lineLen == 0)
                continue;
            if (_VNDEBUG) {
                name.LoadFromMemory(lineStart, lineLen);
                VNLOG(VNLVL_INFO_DETAIL, fn, "Line=[%s]\n", name.GetTextSafe());
            }
            // A section header is a whole line "[name]"; anything else is an entry.
            if (lineLen >= 2 && lineStart[0] == '[' && lineStart[lineLen - 1] == ']') {
                name.LoadFromMemory(lineStart + 1, lineLen - 2);
                VNLOG(VNLVL_INFO_DETAIL, fn, "NameGroupTmp=[%s]\n", name.GetTextSafe());
                section = Root.Set(name.GetTextSafe(), nullptr);
                continue;
            }
            if (!section)
                continue;  // lines before the first section header are dropped
            const char *eq = static_cast<const char *>(memchr(lineStart, '=', lineLen));
            if (!eq) {
                VNLOG(VNLVL_ERROR, fn, "Parametro Invalido, SetName=[%p]\n", (const void *)nullptr);
                continue;
            }
            uint32_t nameLen = (uint32_t)(eq - lineStart);
            name.LoadFromMemory(lineStart, nameLen);
            DecodeValue(eq + 1, lineLen - nameLen - 1, &value);
            VNLOG(VNLVL_INFO_DETAIL, fn, "Variavel=[%s] Value=[%s]\n", name.GetTextSafe(),
                  value.GetTextSafe());
            section->Set(name.GetTextSafe(), value.GetTextSafe());
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoFileIni::Encode()
{
    static const char *fn = "TVarnoFileIni::Encode";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    FileText.Clear();
    for (uint32_t i = 0; i < Root.List.Count; i++) {
        TVarnoFileIniGroup *section = static_cast<TVarnoFileIniGroup *>(Root.List.GetItem(i));
        if (!section)
            continue;
        if (FileText.LenFileData)
            FileText.AddByte('\n');
        FileText.AddByte('[');
        FileText.Add(section->Name.GetTextSafe(), section->Name.LenFileData);
        FileText.Add("]\n", 2);
        for (uint32_t j = 0; j < section->List.Count; j++) {
            TVarnoFileIniGroup *entry = static_cast<TVarnoFileIniGroup *>(section->List.GetItem(j));
            if (!entry)
                continue;
            FileText.Add(entry->Name.GetTextSafe(), entry->Name.LenFileData);
            FileText.AddByte('=');
            EncodeValue(entry->Value.GetTextSafe(), &FileText);
            FileText.AddByte('\n');
        }
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 1);
    return 1;
}

int TVarnoFileIni::LoadFromFile(const char *SetFileName)
{
    static const char *fn = "TVarnoFileIni::LoadFromFile";
    if (!SetFileName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, SetFileName=[%p]\n", (const void *)SetFileName);
        return 0;
    }
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    int result = 0;
    FileText.Clear();
    FileName.Clear();
    // A file that is there but cannot be read is never taken for a missing one, or the
    // first save would replace it.
    if (TVarnoRegistry::PathExists(SetFileName)) {
        if (FileText.LoadFromFile(SetFileName)) {
            Decode();
            result = 1;
        } else {
            VNLOG(VNLVL_ERROR, fn, "Falha ao abrir arquivo, SetFileName=[%s]\n", SetFileName);
        }
    } else {
        VNLOG(VNLVL_WARN, fn, "SetFileName=[%s] nao existe sera criado\n", SetFileName);
        result = 1;
    }
    if (result)
        FileName.LoadFromMemory(SetFileName, (uint32_t)strlen(SetFileName));
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoFileIni::SaveToFile(const char *SetFileName)
{
    static const char *fn = "TVarnoFileIni::SaveToFile";
    if (!SetFileName)
        return 0;
    Encode();
    int rc = TVarnoRotPlatform::ReplaceFile(SetFileName, FileText.FileData, FileText.LenFileData,
                                             0600);
    if (rc != 0) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao gravar arquivo, FileName=[%s] error=[%s]\n", SetFileName,
              VNRP.GetErrorMessage((uint32_t)rc));
        return 0;
    }
    return 1;
}

int TVarnoFileIni::Set(const char *Group, const char *Variable, const char *Value)
{
    static const char *fn = "TVarnoFileIni::Set";
    if (!Group || !Variable) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, Group=[%p] Variable=[%p] Value=[%p]\n",
              (const void *)Group, (const void *)Variable, (const void *)Value);
        return 0;
    }
    TVarnoFileIniGroup *section = Root.Set(Group, nullptr);
    if (!section)
        return 0;
    return section->Set(Variable, Value) ? 1 : 0;
}

int TVarnoFileIni::SetValue(const char *Group, const char *Variable, const char *Value)
{
    return Set(Group, Variable, Value);
}

int TVarnoFileIni::Get(const char *Group, const char *Variable, TVarnoMemory *Value)
{
    static const char *fn = "TVarnoFileIni::Get";
    if (!Group || !Variable || !Value) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, Group=[%p] Variable=[%p] Value=[%p]\n",
              (const void *)Group, (const void *)Variable, (const void *)Value);
        return 0;
    }
    TVarnoFileIniGroup *section = Root.Find(Group);
    if (!section)
        return 0;
    TVarnoFileIniGroup *entry = section->Find(Variable);
    if (!entry)
        return 0;
    if (entry->Value.LenFileData == 0)
        return 1;
    return Value->Add(entry->Value.FileData, entry->Value.LenFileData);
}
