// Reads the input as the deciphered text of a customisation file and adds its entries: any
// text gives one of the three results, a damaged entry leaves the table empty, and every
// entry kept holds a value whose SHA-1 matched.
//
// The first byte chooses how the input becomes a document, so that the entry parsing is
// reached and not only the digest check in front of it:
//   0  the rest is the document's text, as it stands;
//   1  the rest is the document's text, and every entry's "Sha1" is then replaced by the
//      SHA-1 of its "Value", so entries pass the digest check;
//   2  the rest is cut into entries: per entry a flags byte says which of "Name", "Indice",
//      "Value" and "Sha1" are there, null, or texts taken from the input, and whether the
//      "Sha1" matches the value; a matching digest is computed here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TCVarnoCrypto.h"
#include "TVarnoJSON.h"
#include "TVarnoMemory.h"
#include "TVarnoResource.h"
#include "TVarnoRotPadroes.h"

namespace {
void Check(bool ok)
{
    if (!ok)
        abort();
}

// The SHA-1 of a value text as the file reading decodes it (line breaks dropped, two hex
// digits a byte), in hex; empty when the value decodes to no bytes.
std::string DigestOf(const char *ValueText)
{
    TVarnoMemory hex, value;
    hex.AddString(ValueText ? ValueText : "");
    hex.DeleteChar('\n');
    hex.DeleteChar('\r');
    value.AddHexString(hex.GetTextSafe(), 0);
    if (!value.LenFileData || !value.HashCalc(TCA_SHA, 20) || value.LenHashResult != 20)
        return std::string();
    return VNRP.CharToHexAscii(value.HashResult, 20, 0, 0);
}

// Mode 1: every entry "n" gets the digest of its own value.
void FixDigests(TVarnoJSON &Doc)
{
    for (uint32_t n = 0; n < 64; n++) {
        char number[16];
        snprintf(number, sizeof(number), "%u", n);
        const char *entryText = Doc.GetValueAny(number);
        TVarnoJSON entry;
        if (!entryText || !entry.LoadFromMemory(entryText))
            return;
        std::string digest = DigestOf(entry.GetValue(0, "Value"));
        if (digest.empty())
            continue;
        entry.Update("Sha1", digest.c_str(), "\"", 0);
        if (!entry.Encode())
            return;
        std::string text = entry.TextJSON.GetTextSafe();
        Doc.Update(number, text.c_str(), "", 1);
    }
    Doc.Encode();
}

// Mode 2: entries made from the input bytes.
void BuildEntries(const uint8_t *Data, size_t Size, TVarnoJSON &Doc)
{
    size_t at = 0;
    // a text of the input: a length byte, then that many bytes (hex digits for values)
    auto take = [&](bool Hex) {
        std::string out;
        if (at >= Size)
            return out;
        size_t len = Data[at++] % 24;
        for (size_t i = 0; i < len && at < Size; i++, at++) {
            if (Hex)
                out += "0123456789abcdef\n"[Data[at] % 17];
            else
                out += (char)(Data[at] ? Data[at] : '?');
        }
        return out;
    };
    for (uint32_t n = 0; n < 16 && at < Size; n++) {
        uint8_t flags = Data[at++];
        TVarnoJSON entry;
        // two bits a field: 0 missing, 1 null, 2 or 3 a text
        static const char *const kFields[3] = {"Name", "Indice", "Value"};
        std::string value;
        bool valueSet = false;
        for (int f = 0; f < 3; f++) {
            int kind = (flags >> (2 * f)) & 3;
            if (kind == 0)
                continue;
            if (kind == 1) {
                entry.AddString(kFields[f], nullptr);
                continue;
            }
            std::string text = take(f == 2);
            if (f == 2) {
                value = text;
                valueSet = true;
            }
            entry.AddString(kFields[f], text.c_str());
        }
        // the top bits: a matching digest, a wrong one, or none
        int sha = flags >> 6;
        if (sha == 1 || sha == 2) {
            std::string digest = DigestOf(valueSet ? value.c_str() : "");
            entry.AddString("Sha1", digest.empty() ? "00" : digest.c_str());
        } else if (sha == 3) {
            entry.AddString("Sha1", take(true).c_str());
        }
        if (!entry.Encode())
            return;
        char number[16];
        snprintf(number, sizeof(number), "%u", n);
        std::string text = entry.TextJSON.GetTextSafe();
        Doc.Add(number, text.c_str(), "", 1);
    }
    Doc.Encode();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000 || size == 0)
        return 0;
    int mode = data[0] % 3;
    data++;
    size--;
    VNRP.MemListFileCustomize.Clear();
    TVarnoJSON doc;
    if (mode == 2) {
        BuildEntries(data, size, doc);
    } else {
        TVarnoMemory text;
        text.LoadFromMemory(data, (uint32_t)size);
        if (!doc.LoadFromMemory(&text))
            return 0;
        if (mode == 1)
            FixDigests(doc);
    }
    uint32_t skipped = 0;
    VNError r = TVarnoResource::AddCustomizeEntries(&doc, &skipped);
    Check(r == VNE_OK || r == VNE_HASH_INVALID_LEN || r == VNE_HASH_INVALID_DATA);
    if (r != VNE_OK)
        Check(VNRP.MemListFileCustomize.Count() == 0);
    for (uint32_t i = 0; i < VNRP.MemListFileCustomize.Count(); i++) {
        TVarnoMemory value;
        Check(TVarnoResource::GetCustomized(VNRP.MemListFileCustomize.GetName(i), nullptr, &value) == VNE_OK);
        Check(value.LenFileData > 0);
    }
    VNRP.MemListFileCustomize.Clear();
    return 0;
}
