// Reads the input as a language file's text; when it parses, the table's saved form is one
// line and reads back to the same texts.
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    TVarnoLanguage lang;
    if (!lang.LoadText((const char *)data, (uint32_t)size))
        return 0;
    // the text Save writes, read back
    Check(lang.Table.Encode() == 1);
    TVarnoMemory line;
    line.AddMemory(&lang.Table.TextJSON);
    line.ChangeString("\n", "\\n");
    Check(memchr(line.GetTextSafe(), '\n', line.LenFileData) == nullptr);
    TVarnoLanguage back;
    Check(back.LoadText(line.GetTextSafe(), line.LenFileData) == 1);
    Check(back.Table.Encode() == 1);
    Check(back.Table.TextJSON.LenFileData == lang.Table.TextJSON.LenFileData);
    Check(memcmp(back.Table.TextJSON.GetTextSafe(), lang.Table.TextJSON.GetTextSafe(),
                 lang.Table.TextJSON.LenFileData) == 0);
    return 0;
}
