// Reads the input as a language file's text; when it parses, the table's saved form is one
// line and reads back to the same texts (see below for the one case that settles once).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TVarnoLanguage.h"

namespace {
void Check(bool ok)
{
    if (!ok)
        abort();
}

// The table's text as Save writes it, read back and encoded again.
bool SaveAndReload(TVarnoLanguage &from, TVarnoLanguage &to)
{
    if (from.Table.Encode() != 1)
        return false;
    TVarnoMemory line;
    line.AddMemory(&from.Table.TextJSON);
    line.ChangeString("\n", "\\n");
    Check(memchr(line.GetTextSafe(), '\n', line.LenFileData) == nullptr);
    return to.LoadText(line.GetTextSafe(), line.LenFileData) == 1 && to.Table.Encode() == 1;
}

bool SameText(TVarnoLanguage &a, TVarnoLanguage &b)
{
    return a.Table.TextJSON.LenFileData == b.Table.TextJSON.LenFileData &&
           memcmp(a.Table.TextJSON.GetTextSafe(), b.Table.TextJSON.GetTextSafe(), a.Table.TextJSON.LenFileData) == 0;
}
}  // namespace

// A table read from any text survives Save and Load: exactly, when its encoded text holds no
// line break (the encoder writes every line feed of a string as an escape); when it does
// (a value kept as raw JSON text with a line feed in its quotes, which the one-line file
// cannot tell from the escape), the first reload settles it and later ones keep it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    TVarnoLanguage lang;
    if (!lang.LoadText((const char *)data, (uint32_t)size))
        return 0;
    TVarnoLanguage back, again;
    Check(SaveAndReload(lang, back));
    bool rawBreak = memchr(lang.Table.TextJSON.GetTextSafe(), '\n', lang.Table.TextJSON.LenFileData) != nullptr;
    if (!rawBreak) {
        Check(SameText(lang, back));
    } else {
        Check(SaveAndReload(back, again));
        Check(SameText(back, again));
    }
    return 0;
}
