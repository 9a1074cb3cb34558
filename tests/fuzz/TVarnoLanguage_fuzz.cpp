// Reads the input as a language file's text; when it parses, the file that a save writes is
// one line, and a start and stop with that file (load, then save) write it again unchanged.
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

// The one-line text Save writes for the table.
bool SavedLine(TVarnoLanguage &lang, TVarnoMemory *line)
{
    if (lang.Table.Encode() != 1)
        return false;
    line->Clear();
    line->AddMemory(&lang.Table.TextJSON);
    line->ChangeString("\n", "\\n");
    Check(memchr(line->GetTextSafe(), '\n', line->LenFileData) == nullptr);
    return true;
}

bool SameBytes(TVarnoMemory &a, TVarnoMemory &b)
{
    return a.LenFileData == b.LenFileData && memcmp(a.GetTextSafe(), b.GetTextSafe(), a.LenFileData) == 0;
}
}  // namespace

// A table read from any text is saved as one line, and that line survives every later start
// and stop byte for byte. (The table in memory may differ after the first reload: a "\n"
// that the file cannot tell from a folded line break is unfolded where the first text kept
// it; nothing reads the texts, and the file written stays the same.)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    TVarnoLanguage lang;
    if (!lang.LoadText((const char *)data, (uint32_t)size))
        return 0;
    TVarnoMemory first, second;
    Check(SavedLine(lang, &first));
    TVarnoLanguage back;
    Check(back.LoadText(first.GetTextSafe(), first.LenFileData) == 1);
    Check(SavedLine(back, &second));
    Check(SameBytes(first, second));
    return 0;
}
