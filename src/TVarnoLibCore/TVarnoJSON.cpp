// JSON document, its writer and its parser.
#include "TVarnoJSON.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "TCVarnoRotPadroes.h"
#include "TVarnoCrypto.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"

namespace {

const char *kQuote = "\"";

// Whole-text comparison without regard to case (byte by byte, C toupper).
bool SameNameNoCase(const TVarnoMemory &stored, const char *name)
{
    size_t len = std::strlen(name);
    if (!stored.FileData || stored.LenFileData != len)
        return false;
    const unsigned char *a = stored.FileData;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0; i < len; i++)
        if (std::toupper(a[i]) != std::toupper(b[i]))
            return false;
    return true;
}

// Appends text as the inside of a JSON string: quote, backslash and control characters
// escaped, every other byte (UTF-8 included) as it is.
void AppendEscaped(std::string &out, const uint8_t *text, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = text[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof(u), "\\u%04x", c);
                out += u;
            } else {
                out += (char)c;
            }
        }
    }
}

bool EqualsNoCase(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i]))
            return false;
    return true;
}

// Decimal value of at most the first 19 characters (atol rules), saturated at the limits
// of a signed 32-bit number.
int32_t TextToInt32(const char *text)
{
    const char *p = text;
    const char *end = text + std::strlen(text);
    if (end - text > 19)
        end = text + 19;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    int64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > (int64_t)INT32_MAX + 1)
            value = (int64_t)INT32_MAX + 1;  // saturated; further digits change nothing
        p++;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

int32_t SaturatedAdd(int32_t a, int32_t b)
{
    int64_t s = (int64_t)a + (int64_t)b;
    if (s > INT32_MAX)
        return INT32_MAX;
    if (s < INT32_MIN)
        return INT32_MIN;
    return (int32_t)s;
}

}  // namespace

// =======================================================================================
// TValueJSON

TValueJSON::TValueJSON() : IsObjectValue(0) {}

TValueJSON::~TValueJSON()
{
    Clear();
}

int TValueJSON::Clear()
{
    NameVar.Clear();
    Value.Clear();
    ScapeValue.Clear();
    IsObjectValue = 0;
    return 1;
}

int TValueJSON::SetValue(const char *SetNameVar, const char *SetValueVar, const char *SetScapeValue,
                         int SetIsObjectValue, int Escape)
{
    static const char *fn = "TValueJSON::SetValue";
    VNLOG(VNLVL_TRACE_CORE, fn,
          "<%s SetNameVar=[%p] SetValueVar=[%p] SetScapeValue=[%p] SetIsObjectValue=[%d]>\n", fn,
          SetNameVar, SetValueVar, SetScapeValue, SetIsObjectValue);
    Clear();
    if (!SetNameVar)
        return 0;
    if (!NameVar.Add(SetNameVar, (uint32_t)std::strlen(SetNameVar)))
        return 0;
    if (SetValueVar) {
        if (SetIsObjectValue || !Escape) {
            if (!Value.Add(SetValueVar, (uint32_t)std::strlen(SetValueVar)))
                return 0;
        } else if (!ScapeUnicode(SetValueVar, &Value)) {
            VNLOG(VNLVL_ERROR, fn, "Falha no ScapeUnicode SetValue=[%s]\n", SetValueVar);
            return 0;
        }
        if (!Value.FileData)
            Value.Add("", 0);  // an empty text, not a null value
    }
    if (SetScapeValue)
        ScapeValue.Add(SetScapeValue, (uint32_t)std::strlen(SetScapeValue));
    IsObjectValue = SetIsObjectValue ? 1 : 0;
    return 1;
}

int TValueJSON::ScapeUnicode(const char *DataInput, TVarnoMemory *DataOutput)
{
    if (!DataInput || !DataOutput) {
        VNLOG(VNLVL_ERROR, "TValueJSON::ScapeUnicode", "Parametro invalido, DataInput=[%p] DataOutput=[%p]",
              DataInput, (void *)DataOutput);
        return 0;
    }
    DataOutput->Clear();
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(DataInput); *p; p++) {
        unsigned char c = *p;
        bool safe = c == ' ' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' ||
                    c == '.' || c == '/' || c == '=' || (c >= '0' && c <= '9') ||
                    (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (safe) {
            out += (char)c;
        } else {
            char u[8];
            std::snprintf(u, sizeof(u), "\\u%04x", c);
            out += u;
        }
    }
    return DataOutput->Add(out.data(), (uint32_t)out.size());
}

// =======================================================================================
// TVarnoJSON: building and lookup

TVarnoJSON::TVarnoJSON()
    : IndiceAddArray(0), UseScapeUnicode(0), CryptoAlgoritm(0), ParseErrorAt(-1), ParseErrorWhat(nullptr)
{
}

TVarnoJSON::~TVarnoJSON()
{
    Clear();
}

int TVarnoJSON::Clear()
{
    for (uint32_t i = 0; i < ListArray.Count; i++) {
        TVarnoList *list = static_cast<TVarnoList *>(ListArray.GetItem(i));
        if (!list)
            continue;
        for (uint32_t j = 0; j < list->Count; j++)
            delete static_cast<TValueJSON *>(list->GetItem(j));
        list->Clear(0);
        delete list;
    }
    ListArray.Clear(0);
    DataJSON.Clear();
    TextJSON.Clear();
    IndiceAddArray = 0;
    return 1;
}

int TVarnoJSON::NewArray()
{
    TVarnoList *list = new (std::nothrow) TVarnoList();
    if (!list)
        return 0;
    if (!ListArray.Add(list)) {
        delete list;
        return 0;
    }
    IndiceAddArray = ListArray.Count - 1;
    return 1;
}

TVarnoList *TVarnoJSON::GetListValue(uint32_t IndexArray)
{
    return static_cast<TVarnoList *>(ListArray.GetItem(IndexArray));
}

int TVarnoJSON::SetKeyCipher(uint32_t SetCryptoAlgoritm, const void *SetKey, uint32_t SetLenKey)
{
    static const char *fn = "TVarnoJSON::SetKeyCipher";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s SetCryptoAlgoritm=[%x] SetKey=[%p] SetLenKey=[%llu]>\n", fn,
          SetCryptoAlgoritm, SetKey, (unsigned long long)SetLenKey);
    if (SetCryptoAlgoritm != 0 && SetCryptoAlgoritm != TCA_AES && SetCryptoAlgoritm != TCA_DES) {
        VNLOG(VNLVL_ERROR, fn, "SetCryptoAlgoritm=[%x] invalid\n", SetCryptoAlgoritm);
        return 0;
    }
    KeyCipher.Clear();
    CryptoAlgoritm = 0;
    if (SetKey && SetLenKey > 0) {
        if (!KeyCipher.Add(SetKey, SetLenKey))
            return 0;
        CryptoAlgoritm = SetCryptoAlgoritm;
    }
    return 1;
}

int TVarnoJSON::Add(const char *NameVar, const char *Value, const char *ScapeValue,
                    int IsObjectValue, TValueJSON *ValueTmp)
{
    static const char *fn = "TVarnoJSON::Add";
    VNLOG(VNLVL_TRACE_CORE, fn,
          "<%s NameVar=[%p] Value=[%p] ScapeValue=[%p] IsObjectValue=[%d] ValueTmp=[%p]>\n", fn,
          NameVar, Value, ScapeValue, IsObjectValue, (void *)ValueTmp);
    int result = 0;
    TValueJSON *created = nullptr;
    VNGUARD_BEGIN(fn)
        if (ListArray.Count == 0)
            NewArray();
        TVarnoList *target = GetListValue(IndiceAddArray);
        if (target) {
            TValueJSON *pair = ValueTmp;
            if (!pair) {
                pair = created = new (std::nothrow) TValueJSON();
                if (!pair)
                    VNLOG(VNLVL_ERROR, fn, "Falha ao alocar TValueJSON\n");
            }
            if (pair && pair->SetValue(NameVar, Value, ScapeValue, IsObjectValue, UseScapeUnicode)) {
                if (!created) {
                    result = 1;
                } else if (target->Add(created)) {
                    created = nullptr;  // now owned by the object
                    result = 1;
                } else {
                    VNLOG(VNLVL_ERROR, fn, "Falha na ListValue->Add do JSON\n");
                }
            }
        }
    VNGUARD_END
    delete created;
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoJSON::AddString(const char *NameVar, const char *Value)
{
    return Add(NameVar, Value, kQuote, 0);
}

int TVarnoJSON::AddInt(const char *NameVar, int32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", Value);
    return Add(NameVar, text, nullptr, 1);
}

int TVarnoJSON::AddUInt(const char *NameVar, uint32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u", Value);
    return Add(NameVar, text, nullptr, 1);
}

int TVarnoJSON::AddUInt64(const char *NameVar, uint64_t Value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", (unsigned long long)Value);
    return Add(NameVar, text, nullptr, 1);
}

int TVarnoJSON::AddHex(const char *NameVar, const void *Data, int Count)
{
    if (!Data)
        return 0;
    TVarnoMemory hex;
    if (Count < 0)
        Count = (int)std::strlen(static_cast<const char *>(Data));
    if (Count > 0 && !hex.AddHexAscii(Data, Count, 0, 0))
        return 0;
    return AddString(NameVar, hex.GetTextSafe());
}

const char *TVarnoJSON::EncodeValue(const char *fn, TVarnoJSON *Value, int ForceArray)
{
    if (!Value) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido Value=[%p]\n", (void *)Value);
        return nullptr;
    }
    if (!Value->EncodeJSON(ForceArray)) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao criar JSON do value passado\n");
        return nullptr;
    }
    return Value->DataJSON.GetTextSafe();
}

int TVarnoJSON::Add(const char *NameVar, TVarnoJSON *Value, int ForceArray)
{
    const char *text = EncodeValue("TVarnoJSON::Add", Value, ForceArray);
    return text ? Add(NameVar, text, nullptr, 1) : 0;
}

int TVarnoJSON::Add(const char *NameVar, TVarnoJSON *Value)
{
    return Add(NameVar, Value, 1);
}

int TVarnoJSON::Update(const char *NameVar, const char *Value, const char *ScapeValue,
                       int IsObjectValue)
{
    TValueJSON *existing = NameVar ? GetValueJSON(0, NameVar) : nullptr;
    return Add(NameVar, Value, ScapeValue, IsObjectValue, existing);
}

int TVarnoJSON::Update(const char *NameVar, TVarnoJSON *Value, int ForceArray)
{
    const char *text = EncodeValue("TVarnoJSON::Update", Value, ForceArray);
    return text ? Update(NameVar, text, nullptr, 1) : 0;
}

int TVarnoJSON::UpdateInt(const char *NameVar, int32_t Value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d", Value);
    return Update(NameVar, text, nullptr, 1);
}

int TVarnoJSON::IncrementInt(const char *NameVar, int32_t Delta, int32_t Default)
{
    return UpdateInt(NameVar, SaturatedAdd(Delta, GetValue_Int(0, NameVar, Default)));
}

TValueJSON *TVarnoJSON::GetValueJSON(uint32_t IndexArray, const char *NameVar)
{
    VNLOG(VNLVL_TRACE_CORE, "TVarnoJSON::GetValueJSON", "<%s IndexArray=[%u] NameVar=[%s]>\n",
          "TVarnoJSON::GetValueJSON", IndexArray, NameVar ? NameVar : "(null)");
    if (!NameVar)
        return nullptr;
    TVarnoList *list = GetListValue(IndexArray);
    if (!list)
        return nullptr;
    for (uint32_t i = 0; i < list->Count; i++) {
        TValueJSON *pair = static_cast<TValueJSON *>(list->GetItem(i));
        if (pair && SameNameNoCase(pair->NameVar, NameVar))
            return pair;
    }
    return nullptr;
}

const char *TVarnoJSON::GetValue(uint32_t IndexArray, const char *NameVar, const char *Default)
{
    if (!NameVar)
        return nullptr;
    TValueJSON *pair = GetValueJSON(IndexArray, NameVar);
    if (!pair) {
        VNLOG(VNLVL_WARN_LOOKUP, "TVarnoJSON::GetValue",
              "Nao foi encontrado a NameVar=[%s], retornando valor default\n", NameVar);
        return Default;
    }
    return pair->Value.GetText();  // null for a null value
}

const char *TVarnoJSON::GetValue(uint32_t IndexArray, const char *NameVar)
{
    return GetValue(IndexArray, NameVar, nullptr);
}

int32_t TVarnoJSON::GetValue_Int(uint32_t IndexArray, const char *NameVar, int32_t Default)
{
    const char *text = GetValue(IndexArray, NameVar);
    if (!text)
        return Default;
    // Booleans read as numbers, also when they were given as strings.
    if (strcasecmp(text, "true") == 0)
        return 1;
    if (strcasecmp(text, "false") == 0)
        return 0;
    return TextToInt32(text);
}

int32_t TVarnoJSON::GetValue_Int(const char *NameVar, int32_t Default)
{
    return GetValue_Int(0, NameVar, Default);
}

int TVarnoJSON::HasValue(uint32_t IndexArray, const char *NameVar)
{
    return GetValue(IndexArray, NameVar) ? 1 : 0;
}

int TVarnoJSON::HasValue(const char *NameVar)
{
    return HasValue(0, NameVar);
}

const char *TVarnoJSON::GetValueAny(const char *NameVar)
{
    if (!NameVar)
        return nullptr;
    for (uint32_t i = 0; i < ListArray.Count; i++) {
        TValueJSON *pair = GetValueJSON(i, NameVar);
        if (pair && pair->Value.FileData)
            return pair->Value.GetText();
    }
    return nullptr;
}

// =======================================================================================
// Writer

int TVarnoJSON::Cipher(int IsCipher, const uint8_t *Data, uint32_t Len, TVarnoMemory *Out)
{
    static const char *fn = "TVarnoJSON::Cipher";
    uint16_t multiple = 0;
    if (!TVarnoCrypto::GetCryptoMultipleOutput((int)CryptoAlgoritm, (uint16_t)KeyCipher.LenFileData,
                                               &multiple, 0) ||
        multiple == 0) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao pegar GetCryptoMultipleOutput\n");
        return 0;
    }
    TVarnoCrypto crypto;
    if (!crypto.Add(Data, (int)Len))
        return 0;
    uint32_t rest = Len % multiple;
    if (rest != 0) {
        if (!IsCipher)
            return 0;  // cipher text always comes in whole blocks
        static const uint8_t zeros[32] = {0};
        if (!crypto.Add(zeros, (int)(multiple - rest)))
            return 0;
    }
    if (!crypto.Config((int)CryptoAlgoritm, KeyCipher.FileData, (uint8_t)KeyCipher.LenFileData,
                       IsCipher))
        return 0;
    if (!crypto.Compute(TCM_ECB, nullptr, 0))
        return 0;
    return Out->LoadFromMemory(crypto.DataResult.FileData, crypto.DataResult.LenFileData);
}

int TVarnoJSON::EncodeJSON(int ForceArray)
{
    static const char *fn = "TVarnoJSON::EncodeJSON";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    int result = 0;
    DataJSON.Clear();
    TextJSON.Clear();
    VNGUARD_BEGIN(fn)
        std::string text;
        bool brackets = ListArray.Count > 1 || ForceArray;
        bool ok = true;
        if (brackets)
            text += "[";
        for (uint32_t i = 0; ok && i < ListArray.Count; i++) {
            TVarnoList *list = GetListValue(i);
            if (!list) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao recuperar a lista countArray=[%llu]\n",
                      (unsigned long long)i);
                ok = false;
                break;
            }
            if (i > 0)
                text += ",";
            text += "{";
            for (uint32_t j = 0; j < list->Count; j++) {
                TValueJSON *pair = static_cast<TValueJSON *>(list->GetItem(j));
                if (!pair) {
                    VNLOG(VNLVL_ERROR, fn, "Falha ao recuperar Valor, ValueTmp is NULL count=[%llu]\n",
                          (unsigned long long)j);
                    ok = false;
                    break;
                }
                if (j > 0)
                    text += ",";
                text += "\"";
                AppendEscaped(text, pair->NameVar.FileData, pair->NameVar.LenFileData);
                text += "\":";
                if (pair->Value.LenFileData == 0) {
                    text += "null";
                } else {
                    const char *delim = pair->ScapeValue.GetTextSafe();
                    text += delim;
                    if (pair->IsObjectValue)
                        text.append(reinterpret_cast<const char *>(pair->Value.FileData),
                                    pair->Value.LenFileData);  // raw JSON, as it is
                    else
                        AppendEscaped(text, pair->Value.FileData, pair->Value.LenFileData);
                    text += delim;
                }
            }
            if (ok)
                text += "}";
        }
        if (ok) {
            if (brackets)
                text += "]";
            if (TextJSON.Add(text.data(), (uint32_t)text.size())) {
                if (CryptoAlgoritm != 0 && TextJSON.LenFileData > 0)
                    result = Cipher(1, TextJSON.FileData, TextJSON.LenFileData, &DataJSON);
                else
                    result = DataJSON.Add(TextJSON.FileData, TextJSON.LenFileData);
                if (!result)
                    DataJSON.Clear();
            }
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoJSON::Encode()
{
    return EncodeJSON(0);
}

int TVarnoJSON::SaveToFile(const char *FileName)
{
    if (!FileName)
        return 0;
    return DataJSON.SaveToFile(FileName);
}

// =======================================================================================
// Parser

namespace {

// One pass over the bytes [0, len) of the input; never reads beyond len.
class JSONParser {
public:
    JSONParser(TVarnoJSON *doc, const uint8_t *data, size_t len)
        : doc_(doc), p_(data), len_(len), pos_(0) {}

    // 1 complete, 0 incomplete or invalid.
    int Run();

private:
    enum { S_OBJECT = 0, S_NAME = 1, S_COLON = 2, S_VALUE = 3, S_AFTER_VALUE = 4, S_AFTER_OBJECT = 5 };

    TVarnoJSON *doc_;
    const uint8_t *p_;
    size_t len_;
    size_t pos_;

    bool AtEnd() const { return pos_ >= len_; }
    void SkipSpaces()
    {
        while (pos_ < len_ && p_[pos_] == ' ')
            pos_++;
    }
    // Logs the invalid byte (nothing when the text ended early); always false.
    bool Invalid(int state, size_t at);
    bool ParseString(size_t &pos, std::string &out, size_t &errAt);
    bool ScanNested(size_t start, size_t &end, size_t &errAt);
    bool ParseValue(std::string &value, const char *&delim, int &raw, bool &bare);
};

bool JSONParser::Invalid(int state, size_t at)
{
    static const char *const kExpected[] = {
        "'{' expected", "a name in double quotes expected", "':' expected",
        "a value expected (a text in double quotes, a number, true, false, null, an object or an array)",
        "',' or '}' expected", "',' or ']' expected"};
    if (doc_->ParseErrorAt < 0 && at < len_) {
        doc_->ParseErrorAt = (int64_t)at;
        doc_->ParseErrorWhat = kExpected[state];
    }
    if (at >= len_)
        return false;  // the text ended early: no message
    unsigned char c = p_[at];
    char shown = (c >= 0x20 && c < 0x7F) ? (char)c : '.';
    if (state == S_NAME)
        VNLOG(VNLVL_ERROR, "TVarnoJSON::LoadFromMemory",
              "Parse JSON, Caracteres Invalidos, StepParse=[%d], count=[%llu], BuffAtual=[%c][%02X]\n",
              state, (unsigned long long)at, shown, c);
    else
        VNLOG(VNLVL_ERROR, "TVarnoJSON::LoadFromMemory",
              "Parse JSON, Caracteres invalido, StepParse=[%d], count=[%llu], BuffAtual=[%c][%02X]\n",
              state, (unsigned long long)at, shown, c);
    return false;
}

static void AppendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// pos at an opening quote: reads the string up to its closing quote, unescaping it; pos
// ends just after the closing quote. On failure errAt is the offending index (len_ when
// the text ended first). Logs nothing.
bool JSONParser::ParseString(size_t &pos, std::string &out, size_t &errAt)
{
    out.clear();
    size_t i = pos + 1;
    while (i < len_) {
        uint8_t c = p_[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c == 0) {
            errAt = i;  // texts cannot hold a NUL
            return false;
        }
        if (c != '\\') {
            out += (char)c;
            i++;
            continue;
        }
        if (i + 1 >= len_)
            break;
        uint8_t e = p_[i + 1];
        i += 2;
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (i + 4 > len_) {
                errAt = len_;
                return false;
            }
            uint32_t cp = 0;
            for (int k = 0; k < 4; k++) {
                int h = HexDigitValue(p_[i + k]);
                if (h < 0) {
                    errAt = i + k;
                    return false;
                }
                cp = cp * 16 + (uint32_t)h;
            }
            if (cp == 0) {
                errAt = i + 3;  // texts cannot hold a NUL
                return false;
            }
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // a high surrogate pairs with the low one that follows
                uint32_t low = 0;
                bool paired = i + 6 <= len_ && p_[i] == '\\' && p_[i + 1] == 'u';
                for (int k = 2; paired && k < 6; k++) {
                    int h = HexDigitValue(p_[i + k]);
                    if (h < 0)
                        paired = false;
                    else
                        low = low * 16 + (uint32_t)h;
                }
                if (paired && low >= 0xDC00 && low <= 0xDFFF) {
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            AppendUtf8(out, cp);
            break;
        }
        default:
            // Not a JSON escape: kept as written.
            out += '\\';
            out += (char)e;
            break;
        }
    }
    errAt = len_;
    return false;
}

// At "{" or "[": finds the end of the nested value (brackets matched by kind, strings
// skipped, depth bounded); end = index just after the closing bracket.
bool JSONParser::ScanNested(size_t start, size_t &end, size_t &errAt)
{
    char stack[VNJSON_MAX_DEPTH];
    int depth = 0;
    size_t i = start;
    while (i < len_) {
        uint8_t c = p_[i];
        if (c == '"') {
            i++;
            while (i < len_ && p_[i] != '"') {
                if (p_[i] == 0) {
                    errAt = i;
                    return false;
                }
                i += p_[i] == '\\' ? 2 : 1;
            }
            if (i >= len_)
                break;
            i++;
            continue;
        }
        if (c == '{' || c == '[') {
            if (depth >= VNJSON_MAX_DEPTH) {
                VNLOG(VNLVL_ERROR, "TVarnoJSON::LoadFromMemory",
                      "Parse JSON, profundidade maxima excedida, count=[%llu]\n", (unsigned long long)i);
                errAt = len_;  // already reported
                return false;
            }
            stack[depth++] = c == '{' ? '}' : ']';
        } else if (c == '}' || c == ']') {
            if (depth == 0 || stack[depth - 1] != (char)c) {
                errAt = i;
                return false;
            }
            if (--depth == 0) {
                end = i + 1;
                return true;
            }
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            errAt = i;
            return false;
        }
        i++;
    }
    errAt = len_;
    return false;
}

// At the first byte of a value (not a space).
bool JSONParser::ParseValue(std::string &value, const char *&delim, int &raw, bool &bare)
{
    bare = false;
    raw = 0;
    delim = "";
    size_t errAt = len_;
    uint8_t c = p_[pos_];
    if (c == '"') {
        size_t open = pos_;
        size_t after = pos_;
        bool okString = ParseString(after, value, errAt);
        if (okString) {
            size_t next = after;
            while (next < len_ && p_[next] == ' ')
                next++;
            if (next >= len_ || p_[next] == ',' || p_[next] == '}') {
                pos_ = after;
                delim = kQuote;
                return true;
            }
            errAt = next;
        }
        // A nested object or array written inside quotes: kept raw, its quotes dropped.
        size_t q = open + 1;
        while (q < len_ && p_[q] == ' ')
            q++;
        size_t end = 0, nestedErr = len_;
        if (q < len_ && (p_[q] == '{' || p_[q] == '[') && ScanNested(q, end, nestedErr)) {
            size_t close = end;
            while (close < len_ && p_[close] == ' ')
                close++;
            if (close < len_ && p_[close] == '"') {
                value.assign(reinterpret_cast<const char *>(p_ + q), end - q);
                pos_ = close + 1;
                raw = 1;
                return true;
            }
        }
        return Invalid(okString ? S_AFTER_VALUE : S_VALUE, errAt);
    }
    if (c == '{' || c == '[') {
        size_t end = 0;
        if (!ScanNested(pos_, end, errAt))
            return Invalid(S_VALUE, errAt);
        value.assign(reinterpret_cast<const char *>(p_ + pos_), end - pos_);
        pos_ = end;
        raw = 1;
        return true;
    }
    // A bare value (number or literal) runs up to the next "," or "}".
    size_t start = pos_;
    while (pos_ < len_ && p_[pos_] != ',' && p_[pos_] != '}') {
        uint8_t b = p_[pos_];
        if (b < 0x20 || b == '"' || b == '{' || b == '[' || b == ']' || b == ':')
            return Invalid(S_VALUE, pos_);
        pos_++;
    }
    if (pos_ >= len_)
        return false;  // ended early
    if (pos_ == start)
        return Invalid(S_VALUE, pos_);
    value.assign(reinterpret_cast<const char *>(p_ + start), pos_ - start);
    bare = true;
    raw = 1;  // raw JSON text (a number): written back as it came
    return true;
}

int JSONParser::Run()
{
    bool arrayMode = false;
    SkipSpaces();
    if (!AtEnd() && p_[pos_] == '[') {
        arrayMode = true;
        pos_++;
    }
    for (;;) {
        // state 0: an object
        SkipSpaces();
        if (AtEnd())
            return 0;
        if (p_[pos_] != '{') {
            Invalid(S_OBJECT, pos_);
            return 0;
        }
        if (doc_->Count() >= VNJSON_MAX_OBJECTS) {
            VNLOG(VNLVL_ERROR, "TVarnoJSON::LoadFromMemory",
                  "Parse JSON, objetos demais, count=[%llu]\n", (unsigned long long)pos_);
            return 0;
        }
        pos_++;
        if (!doc_->NewArray())
            return 0;
        uint32_t pairs = 0;
        for (;;) {
            // state 1: a name
            SkipSpaces();
            if (AtEnd())
                return 0;
            if (p_[pos_] != '"') {
                Invalid(S_NAME, pos_);
                return 0;
            }
            std::string name;
            size_t errAt = len_;
            if (!ParseString(pos_, name, errAt)) {
                Invalid(S_NAME, errAt);
                return 0;
            }
            // state 2: the colon
            SkipSpaces();
            if (AtEnd())
                return 0;
            if (p_[pos_] != ':') {
                Invalid(S_COLON, pos_);
                return 0;
            }
            pos_++;
            // state 3: the value
            SkipSpaces();
            if (AtEnd())
                return 0;
            std::string value;
            const char *delim = "";
            int raw = 0;
            bool bare = false;
            if (!ParseValue(value, delim, raw, bare))
                return 0;
            // state 4: after the value
            SkipSpaces();
            if (AtEnd())
                return 0;
            uint8_t sep = p_[pos_];
            if (sep != ',' && sep != '}') {
                Invalid(S_AFTER_VALUE, pos_);
                return 0;
            }
            pos_++;
            int added;
            if (bare && EqualsNoCase(value, "TRUE"))
                added = doc_->AddInt(name.c_str(), 1);
            else if (bare && EqualsNoCase(value, "FALSE"))
                added = doc_->AddInt(name.c_str(), 0);
            else if (bare && EqualsNoCase(value, "NULL"))
                added = doc_->AddString(name.c_str(), nullptr);
            else
                added = doc_->Add(name.c_str(), value.c_str(), delim, raw);
            if (!added)
                return 0;
            if (++pairs > VNJSON_MAX_PAIRS) {
                VNLOG(VNLVL_ERROR, "TVarnoJSON::LoadFromMemory",
                      "Parse JSON, pares demais, count=[%llu]\n", (unsigned long long)pos_);
                return 0;
            }
            if (sep == '}')
                break;
        }
        if (!arrayMode)
            return 1;  // whatever follows the closing brace is not read
        // state 5: after an object of the array
        SkipSpaces();
        if (AtEnd())
            return 0;
        if (p_[pos_] == ']')
            return 1;
        if (p_[pos_] != ',') {
            Invalid(S_AFTER_OBJECT, pos_);
            return 0;
        }
        pos_++;
    }
}

}  // namespace

int TVarnoJSON::LoadFromMemory(TVarnoMemory *BuffParse)
{
    static const char *fn = "TVarnoJSON::LoadFromMemory";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s BuffParse=[%p]>\n", fn, (void *)BuffParse);
    int result = 0;
    Clear();
    ParseErrorAt = -1;
    ParseErrorWhat = nullptr;
    VNGUARD_BEGIN(fn)
        if (BuffParse) {
            bool ready = true;
            if (CryptoAlgoritm != 0) {
                TVarnoMemory plain;
                ready = BuffParse->LenFileData > 0 &&
                        Cipher(0, BuffParse->FileData, BuffParse->LenFileData, &plain) &&
                        BuffParse->LoadFromMemory(plain.FileData, plain.LenFileData);
            }
            if (ready && BuffParse->FileData) {
                // The text ends at its first NUL byte, as it does for the text forms (and
                // the zero padding of a deciphered text is no part of it).
                const void *nul = std::memchr(BuffParse->FileData, 0, BuffParse->LenFileData);
                uint32_t len = nul ? (uint32_t)((const uint8_t *)nul - BuffParse->FileData)
                                   : BuffParse->LenFileData;
                JSONParser parser(this, BuffParse->FileData, len);
                if (parser.Run() == 1) {
                    result = Encode();
                } else if (ParseErrorAt < 0) {
                    ParseErrorAt = (int64_t)len;
                    ParseErrorWhat = "the text ends before the document is complete";
                }
            }
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoJSON::LoadFromMemory(const char *BuffInput)
{
    static const char *fn = "TVarnoJSON::LoadFromMemory";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s BuffInput=[%p]>\n", fn, BuffInput);
    if (!BuffInput) {
        Clear();
        return 0;
    }
    TVarnoMemory buff;
    if (!buff.Add(BuffInput, (uint32_t)std::strlen(BuffInput))) {
        Clear();
        return 0;
    }
    return LoadFromMemory(&buff);
}

int TVarnoJSON::LoadFromMemory(const char *BuffInput, char FindFirstChar)
{
    static const char *fn = "TVarnoJSON::LoadFromMemory";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s BuffInput=[%p], FindFirstChar=[%x]>\n", fn, BuffInput,
          (unsigned)(unsigned char)FindFirstChar);
    const char *first = BuffInput && FindFirstChar ? std::strchr(BuffInput, FindFirstChar) : nullptr;
    if (!first) {
        Clear();
        return 0;
    }
    return LoadFromMemory(first);
}

int TVarnoJSON::LoadFromFile(const char *FileName)
{
    TVarnoMemory buff;
    if (!FileName || !buff.LoadFromFile(FileName)) {
        Clear();
        return 0;
    }
    return LoadFromMemory(&buff);
}
