#include "TVarnoLanguage.h"

#include <cstring>
#include <ctime>
#include <string>

#include "TVarnoAppConfig.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoFile.h"
#include "TVarnoRegistry.h"
#include "TVarnoRotPadroes.h"

TVarnoLanguage VNLANGUAGE;

namespace {

// How long Load waits for a file that keeps changing under it to hold still.
const uint64_t kStillWithinMs = 3000;
const uint64_t kPagesStillMs = 20;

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

// 1 when nothing but spaces follows the first JSON object (or array) of the text: the
// reader stops at its closing bracket, and what follows would be lost by a save.
bool NothingAfterDocument(const std::string &json)
{
    size_t i = json.find_first_not_of(" \t\n");
    if (i == std::string::npos || (json[i] != '{' && json[i] != '['))
        return true;  // no document: the reader refuses it anyway
    size_t depth = 0;
    bool inString = false;
    for (; i < json.size(); i++) {
        char c = json[i];
        if (inString) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
            return json.find_first_not_of(" \t\n", i + 1) == std::string::npos;
        }
    }
    return true;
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

namespace {

// Why the platform left the file Path alone, without the path it starts with ("it leads to
// ..., which is ..."): 1 with it added to Why, 0 when it did not.
int LeftAlone(const char *Path, TVarnoMemory *Why)
{
    char text[2048];
    if (!TVarnoRotPlatform::LeftAloneWhy(Path, text, sizeof(text)))
        return 0;
    size_t len = std::strlen(Path);
    const char *rest = std::strncmp(text, Path, len) == 0 ? text + len : text;
    while (*rest == ' ')
        rest++;
    Why->AddFormat("it %s", rest);
    return 1;
}

}  // namespace

int TVarnoLanguage::Load()
{
    static const char *fn = "TVarnoLanguage::Load";
    int result = 0;
    NotReadWhy.Clear();
    TextAtLoad.Clear();
    TVarnoMemory path;
    VNGUARD_BEGIN(fn)
        if (VNCONFIG) {
            const char *code = VNCONFIG->GetValueStr("SYS_Language");
            if (code) {
                LanguageCode.Clear();
                LanguageCode.AddString(code);
            }
        }
        const char *kind = "";
        int found = 0;
        if (GetFilePath(&path)) {
            found = TVarnoRotPlatform::FileKind(path.GetTextSafe(), &kind);
            FileAtLoad = TVarnoRotPlatform::FileStamp(path.GetTextSafe(), StampAtLoad);
        }
        if (!path.GetLen()) {
            // no path: nothing can be read, and nothing will be written
            NotReadWhy.AddString("its path is not known");
        } else if (found == 2) {
            // a FIFO would hold the start, a device give endless or no text: never opened
            NotReadWhy.AddFormat("it is %s, not a regular file", kind);
        } else if (found == 1 && VNRP.FileExists(path.GetTextSafe())) {
            // one whole version of the file: read again while it changes under the read, and
            // while it is empty since this very moment (an editor that empties it, then
            // writes it), for at most kStillWithinMs
            int64_t size = -1;
            TVarnoMemory text;
            bool changed = false;
            uint64_t started = TVarnoRotPlatform::GetTickCount(), stillSince = started;
            uint64_t last[5] = {0, 0, 0, 0, 0};
            for (;;) {
                uint64_t before[5], after[5];
                int there = TVarnoRotPlatform::FileStamp(path.GetTextSafe(), before);
                TVarnoFile f;
                f.Open(path.GetTextSafe(), "rb");
                size = f.IsOpen() ? f.GetSize() : -1;
                f.Close();
                text.Clear();
                bool read = size >= 0 && size <= (int64_t)VNLANGUAGE_MAX_FILE &&
                            (size == 0 || text.LoadFromFile(path.GetTextSafe()));
                there = there && TVarnoRotPlatform::FileStamp(path.GetTextSafe(), after);
                changed = !there || std::memcmp(before, after, sizeof(before)) != 0 ||
                          (read && size > 0 && (int64_t)text.LenFileData != size);
                // a text of whole pages (none at all after an editor emptied the file) of a file
                // changed this very moment may be a write half done: taken once it held still
                // for kPagesStillMs (an empty one: once it is a second old). An empty file that
                // was never written since it was made (what a save of an empty table leaves,
                // the stop's just before this start) is no editor's first step: taken at once.
                uint64_t now = TVarnoRotPlatform::GetTickCount();
                if (std::memcmp(after, last, sizeof(after)) != 0)
                    stillSince = now;
                std::memcpy(last, after, sizeof(after));
                bool recent = after[3] / 1000000000ull + 1 >= (uint64_t)std::time(nullptr);
                bool justEmptied =
                    read && !changed && size % 4096 == 0 && recent &&
                    (size == 0 ? TVarnoRotPlatform::FileWrittenSinceMade(path.GetTextSafe()) != 0
                               : now - stillSince < kPagesStillMs);
                if (read && !changed) {
                    std::memcpy(StampAtLoad, after, sizeof(after));
                    FileAtLoad = 1;
                }
                if (!(changed || justEmptied) || TVarnoRotPlatform::GetTickCount() - started >= kStillWithinMs)
                    break;
                TVarnoRotPlatform::Sleep(10);
            }
            if (changed && size > 0)
                text.Clear();  // never a mix of two versions
            if (size > (int64_t)VNLANGUAGE_MAX_FILE) {
                VNLOG(VNLVL_ERROR, fn, "Arquivo de idioma grande demais, FileName=[%s] Size=[%lld]\n",
                      path.GetTextSafe(), (long long)size);
                NotReadWhy.AddFormat("it is larger than %u MiB (%lld bytes)", VNLANGUAGE_MAX_FILE >> 20,
                                     (long long)size);
            } else if (changed) {
                NotReadWhy.AddFormat("it kept changing while it was read (for %u s: a program or an editor is "
                                     "writing it)",
                                     (unsigned)(kStillWithinMs / 1000));
            } else if (size < 0 && LeftAlone(path.GetTextSafe(), &NotReadWhy)) {
                // reached through a link another user can change: nothing behind it was read
            } else if (size < 0 || (size > 0 && (int64_t)text.LenFileData != size)) {
                NotReadWhy.AddString("it cannot be read");
            } else if (size == 0) {
                // what Save writes for an empty table: nothing in it to lose
                Table.Clear();
                result = 1;
            } else {
                result = LoadText(text.GetTextSafe(), text.LenFileData);
                if (!result) {
                    NotReadWhy.AddString("it is not a JSON object this service can read");
                    if (Table.ParseErrorWhat)
                        NotReadWhy.AddFormat(" (%s)", Table.ParseErrorWhat);
                    else
                        NotReadWhy.AddString(" (it is cut short, nested too deeply, or holds a name or text that "
                                             "cannot be kept)");
                }
            }
        } else if (TVarnoRegistry::PathExists(path.GetTextSafe()) &&
                   !TVarnoRotPlatform::LeadsNowhere(path.GetTextSafe())) {
            // (a link to a file not made yet is a missing file: the stop writes it through
            // the link, where the writers' rules let it)
            // there, but not a file this user can open (or reached through a link another user
            // can change): it is not ours to replace
            if (!LeftAlone(path.GetTextSafe(), &NotReadWhy))
                NotReadWhy.AddString("it cannot be opened for reading");
        }
    VNGUARD_END
    if (!result && !NotReadWhy.GetLen() && VNRP.FileExists(path.GetTextSafe()))
        NotReadWhy.AddString("reading it failed");
    if (!NotReadWhy.GetLen() && Table.Encode())
        TextAtLoad.AddMemory(&Table.TextJSON);
    return result;
}

int TVarnoLanguage::LoadText(const char *Text, uint32_t Len)
{
    if (!Text)
        return 0;
    std::string json = UnfoldLines(Text, Len);
    int result = Table.LoadFromMemory(json.c_str());
    if (result && !NothingAfterDocument(json)) {
        Table.ParseErrorWhat = "text follows the end of its JSON object";
        result = 0;
    }
    return result;
}

int TVarnoLanguage::Save()
{
    static const char *fn = "TVarnoLanguage::Save";
    int result = 0;
    if (NotReadWhy.GetLen()) {
        // the file was not read whole: writing the table would replace what it holds
        VNLOG(VNLVL_ERROR, fn, "Arquivo de idioma nao lido, mantido como esta: %s\n", NotReadWhy.GetTextSafe());
        return 0;
    }
    VNGUARD_BEGIN(fn)
        TVarnoMemory path;
        uint64_t now[5];
        int there = 0;
        bool same = false;
        if (GetFilePath(&path) && Table.Encode()) {
            there = TVarnoRotPlatform::FileStamp(path.GetTextSafe(), now);
            same = Table.TextJSON.GetLen() == TextAtLoad.GetLen() &&
                   std::memcmp(Table.TextJSON.GetTextSafe(), TextAtLoad.GetTextSafe(), TextAtLoad.GetLen()) == 0;
        }
        if (there && (!FileAtLoad || std::memcmp(now, StampAtLoad, sizeof(now)) != 0)) {
            // made or edited since it was read: the user's text stays
            VNLOG(VNLVL_INFO, fn, "Arquivo de idioma mudou desde a leitura, mantido: %s\n", path.GetTextSafe());
        } else if (there && same) {
            result = 1;  // the file already holds the table
        } else if (path.GetLen()) {
            TVarnoMemory text;
            text.AddMemory(&Table.TextJSON);
            text.ChangeString("\n", "\\n");
            int rc = TVarnoRotPlatform::ReplaceFile(path.GetTextSafe(), text.GetTextSafe(), text.LenFileData,
                                                     0644);
            if (rc != 0) {
                VNLOG(VNLVL_ERROR, fn, "Falha ao gravar o arquivo de idioma, FileName=[%s] erro=[%s]\n",
                      path.GetTextSafe(), VNRP.GetErrorMessage((uint32_t)rc));
                TVarnoRotPlatform::SayNotWritten(path.GetTextSafe(), rc, "the language file");
            }
            result = rc == 0;
        }
    VNGUARD_END
    return result;
}
