#include "TVarnoLanguage.h"

#include <cstring>
#include <string>

#include "TVarnoAppConfig.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoFile.h"
#include "TVarnoRegistry.h"
#include "TVarnoRotPadroes.h"

TVarnoLanguage VNLANGUAGE;

namespace {

// The file's one-line text back to JSON text: a "\n" between tokens is a line break again;
// inside a string every escape is left to the JSON reader, which turns "\n" into a line
// feed and keeps an escaped backslash followed by "n" as the two characters.
std::string UnfoldLines(const char *text, size_t len)
{
    // real line breaks are not part of the text
    std::string flat;
    flat.reserve(len);
    for (size_t i = 0; i < len; i++)
        if (text[i] != '\r' && text[i] != '\n')
            flat += text[i];
    std::string out;
    out.reserve(flat.size());
    bool inString = false;
    for (size_t i = 0; i < flat.size(); i++) {
        char c = flat[i];
        if (inString) {
            if (c == '\\' && i + 1 < flat.size()) {
                out += c;
                out += flat[++i];
                continue;
            }
            if (c == '"')
                inString = false;
            out += c;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '\\' && i + 1 < flat.size() && flat[i + 1] == 'n') {
            out += '\n';
            i++;
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

TVarnoLanguage::TVarnoLanguage()
{
    LanguageCode.AddString("pt_br");
}

TVarnoLanguage::~TVarnoLanguage() {}

int TVarnoLanguage::GetFilePath(TVarnoMemory *RetPath)
{
    if (!RetPath || VNRP.AppGetPath(VNPATH_ETC, RetPath) != VNE_OK)
        return 0;
    return RetPath->AddFormat("/%s.Language", VNRP.myAPP_ProductName ? VNRP.myAPP_ProductName : "");
}

int TVarnoLanguage::Load()
{
    static const char *fn = "TVarnoLanguage::Load";
    int result = 0;
    VNGUARD_BEGIN(fn)
        if (VNCONFIG) {
            const char *code = VNCONFIG->GetValueStr("SYS_Language");
            if (code) {
                LanguageCode.Clear();
                LanguageCode.AddString(code);
            }
        }
        TVarnoMemory path;
        if (GetFilePath(&path) && VNRP.FileExists(path.GetTextSafe())) {
            TVarnoFile f;
            f.Open(path.GetTextSafe(), "rb");
            int64_t size = f.IsOpen() ? f.GetSize() : -1;
            f.Close();
            TVarnoMemory text;
            if (size > (int64_t)VNLANGUAGE_MAX_FILE) {
                VNLOG(VNLVL_ERROR, fn, "Arquivo de idioma grande demais, FileName=[%s] Size=[%lld]\n",
                      path.GetTextSafe(), (long long)size);
            } else {
                if (size > 0)
                    text.LoadFromFile(path.GetTextSafe());
                result = LoadText(text.GetTextSafe(), text.LenFileData);
            }
        }
    VNGUARD_END
    return result;
}

int TVarnoLanguage::LoadText(const char *Text, uint32_t Len)
{
    if (!Text)
        return 0;
    std::string json = UnfoldLines(Text, Len);
    return Table.LoadFromMemory(json.c_str());
}

int TVarnoLanguage::Save()
{
    static const char *fn = "TVarnoLanguage::Save";
    int result = 0;
    VNGUARD_BEGIN(fn)
        TVarnoMemory path;
        if (GetFilePath(&path) && Table.Encode()) {
            TVarnoMemory text;
            text.AddMemory(&Table.TextJSON);
            text.ChangeString("\n", "\\n");
            int rc = TVarnoRegistry::WriteFileAtomic(path.GetTextSafe(), text.GetTextSafe(), text.LenFileData,
                                                     0644);
            if (rc != 0)
                VNLOG(VNLVL_ERROR, fn, "Falha ao gravar o arquivo de idioma, FileName=[%s] erro=[%s]\n",
                      path.GetTextSafe(), VNRP.GetErrorMessage((uint32_t)rc));
            result = rc == 0;
        }
    VNGUARD_END
    return result;
}
