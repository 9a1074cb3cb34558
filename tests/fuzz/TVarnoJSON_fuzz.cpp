// Fuzz target of the JSON parser: any bytes must parse or fail cleanly, never read past the
// input; a text that parses must re-encode to a text that parses to the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TVarnoJSON.h"

namespace {

// Documents the edits below start from, so that even plain random input reaches deep into
// the parser.
const char *const kSeeds[] = {
    "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}",
    "[{\"a\":1,\"b\":\"x\\\"y\\\\z\"},{\"c\":{\"d\":[1,2,{\"e\":\"]\"}]},\"t\":TRUE}]",
    "{\"o\":\" {\"x\":1}\",\"u\":\"\\u00e9\\ud83d\\ude00\",\"n\":-2147483649 }",
    "{\"s\":\"  padded \",\"z\":null,\"e\":\"\",\"f\":false}",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    TVarnoMemory input;
    if (size >= 1 && data[0] < 0x40) {
        // Edit a seed: each following pair of bytes is (position, new byte); a position
        // with its top bit set inserts the byte instead of replacing one.
        const size_t nSeeds = sizeof(kSeeds) / sizeof(kSeeds[0]);
        std::string text = kSeeds[data[0] % nSeeds];
        for (size_t i = 1; i + 1 < size; i += 2) {
            size_t pos = (data[i] & 0x7F) % (text.size() + 1);
            if (data[i] & 0x80 || pos == text.size())
                text.insert(text.begin() + (long)pos, (char)data[i + 1]);
            else
                text[pos] = (char)data[i + 1];
        }
        input.Add(text.data(), (uint32_t)text.size());
    } else {
        input.Add(data, (uint32_t)size);
    }
    TVarnoJSON doc;
    if (doc.LoadFromMemory(&input) != 1)
        return 0;

    // Walk every pair through the getters.
    for (uint32_t i = 0; i < doc.Count(); i++) {
        TVarnoList *list = doc.GetListValue(i);
        if (!list)
            std::abort();
        for (uint32_t j = 0; j < list->Count; j++) {
            TValueJSON *pair = static_cast<TValueJSON *>(list->GetItem(j));
            if (!pair || !pair->NameVar.FileData)
                std::abort();
            const char *name = pair->NameVar.GetText();
            (void)doc.GetValue(i, name, "");
            (void)doc.GetValue_Int(i, name, 0);
        }
    }

    std::string first(doc.TextJSON.GetTextSafe(), doc.TextJSON.LenFileData);
    TVarnoJSON again;
    if (again.LoadFromMemory(first.c_str()) != 1) {
        std::fprintf(stderr, "re-encoded text does not parse: %s\n", first.c_str());
        std::abort();
    }
    std::string second(again.TextJSON.GetTextSafe(), again.TextJSON.LenFileData);
    if (first != second) {
        std::fprintf(stderr, "re-encoding changed:\n%s\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}
