#pragma once
// JSON document: an array of objects, each a flat list of name/value pairs whose values are
// kept as text; a nested object or array is kept as its raw JSON text. Names are looked up
// without regard to case. EncodeJSON writes compact JSON (optionally enciphered with AES or
// DES in ECB mode); LoadFromMemory deciphers with the same key and parses.
//
// Text is valid JSON both ways: quotes, backslashes and control characters of names and
// string values are escaped on writing and unescaped on reading, so any text round-trips.
// The parser never reads past its input, bounds the nesting depth of nested values
// (VNJSON_MAX_DEPTH) and fails cleanly on malformed text.
#include "TVarnoDefs.h"
#include "TVarnoMemory.h"
#include "TVarnoList.h"

// Deepest nesting of brackets accepted inside a value.
#define VNJSON_MAX_DEPTH 256
// Most objects in a parsed document, and most pairs in one parsed object: a text beyond
// them fails (the lists grow one item at a time, so the bound keeps parsing time in check).
#define VNJSON_MAX_OBJECTS 8192
#define VNJSON_MAX_PAIRS 8192

// One name/value pair.
class TValueJSON {
public:
    TVarnoMemory NameVar;      // the name
    TVarnoMemory Value;        // the value's text; no storage (FileData null) for a null value
    TVarnoMemory ScapeValue;   // delimiter written on both sides: "\"" for strings, else empty
    uint8_t IsObjectValue;     // raw JSON text (number, literal, nested object or array)

    TValueJSON();
    ~TValueJSON();
    TValueJSON(const TValueJSON &) = delete;
    TValueJSON &operator=(const TValueJSON &) = delete;

    int Clear();
    // Escape: the value (when not raw) is stored through ScapeUnicode.
    int SetValue(const char *SetNameVar, const char *SetValueVar, const char *SetScapeValue,
                 int SetIsObjectValue, int Escape);
    // Every byte outside the safe set (space ( ) + , - . / digits = letters) as "\\u%04x".
    static int ScapeUnicode(const char *DataInput, TVarnoMemory *DataOutput);
};

class TVarnoJSON {
public:
    TVarnoList ListArray;        // objects: each a TVarnoList (ListValue) of TValueJSON*; owned
    uint32_t IndiceAddArray;     // index of the object new pairs go to
    TVarnoMemory DataJSON;       // text of the last EncodeJSON (cipher text when a key is set)
    TVarnoMemory TextJSON;       // plain JSON text of the last EncodeJSON
    int UseScapeUnicode;         // string values are escaped (ScapeUnicode) as they are added
    TVarnoMemory KeyCipher;      // cipher key
    uint32_t CryptoAlgoritm;     // 0, 0x50 (TCA_AES) or 0x60 (TCA_DES)
    // Where the last parse stopped on malformed text: the byte offset (the text's length
    // when it ended early) and what was expected there; -1 and null after a whole document.
    int64_t ParseErrorAt;
    const char *ParseErrorWhat;

    TVarnoJSON();
    ~TVarnoJSON();
    TVarnoJSON(const TVarnoJSON &) = delete;
    TVarnoJSON &operator=(const TVarnoJSON &) = delete;

    int Clear();
    int NewArray();
    TVarnoList *GetListValue(uint32_t IndexArray);
    // Number of objects.
    uint32_t Count() const { return ListArray.Count; }
    int SetKeyCipher(uint32_t SetCryptoAlgoritm, const void *SetKey, uint32_t SetLenKey);

    // Core add: a new pair in the object at IndiceAddArray, or ValueTmp updated in place.
    int Add(const char *NameVar, const char *Value, const char *ScapeValue, int IsObjectValue,
            TValueJSON *ValueTmp = nullptr);
    int AddString(const char *NameVar, const char *Value);
    int AddInt(const char *NameVar, int32_t Value);
    int AddUInt(const char *NameVar, uint32_t Value);
    int AddUInt64(const char *NameVar, uint64_t Value);
    // count < 0: string length of Data.
    int AddHex(const char *NameVar, const void *Data, int Count);
    // The child document's text as a raw value; the two-argument form forces the array.
    int Add(const char *NameVar, TVarnoJSON *Value, int ForceArray);
    int Add(const char *NameVar, TVarnoJSON *Value);

    int Update(const char *NameVar, const char *Value, const char *ScapeValue, int IsObjectValue);
    int Update(const char *NameVar, TVarnoJSON *Value, int ForceArray);
    int UpdateInt(const char *NameVar, int32_t Value);
    // Adds Delta to the value of object 0 (Default when missing); saturates at the 32-bit limits.
    int IncrementInt(const char *NameVar, int32_t Delta, int32_t Default);

    TValueJSON *GetValueJSON(uint32_t IndexArray, const char *NameVar);
    const char *GetValue(uint32_t IndexArray, const char *NameVar, const char *Default);
    const char *GetValue(uint32_t IndexArray, const char *NameVar);
    // Decimal value (at most 19 characters read, saturated at the 32-bit limits); a value
    // "true"/"false" reads as 1/0; a missing or null value gives Default.
    int32_t GetValue_Int(uint32_t IndexArray, const char *NameVar, int32_t Default);
    int32_t GetValue_Int(const char *NameVar, int32_t Default);
    int HasValue(uint32_t IndexArray, const char *NameVar);
    int HasValue(const char *NameVar);
    const char *GetValueAny(const char *NameVar);

    int EncodeJSON(int ForceArray);
    int Encode();

    // Parsing; every form starts with Clear and ends with Encode. 1 when a whole document
    // was read.
    int LoadFromMemory(TVarnoMemory *BuffParse);
    int LoadFromMemory(const char *BuffInput);
    int LoadFromMemory(const char *BuffInput, char FindFirstChar);
    int SaveToFile(const char *FileName);
    int LoadFromFile(const char *FileName);

private:
    int Cipher(int IsCipher, const uint8_t *Data, uint32_t Len, TVarnoMemory *Out);
    // The encoded text of a document given as a value, or null (logged under fn).
    static const char *EncodeValue(const char *fn, TVarnoJSON *Value, int ForceArray);
};
