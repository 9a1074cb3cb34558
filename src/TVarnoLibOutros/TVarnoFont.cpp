#include "TVarnoFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <new>

#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

namespace {

struct FontErrorText {
    int code;
    const char *text;
};

// FreeType's own list of errors and their texts.
#undef FTERRORS_H_
#undef FT_ERR_PREFIX
#define FT_ERR_PREFIX FT_Err_
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST const FontErrorText kFontErrors[] = {
#define FT_ERROR_END_LIST {0, nullptr}};
#include FT_ERRORS_H

}  // namespace

const char *VNFontErrorText(int error)
{
    // Debian's FreeType is built without error strings (FT_Error_String gives null).
    const char *text = FT_Error_String((FT_Error)error);
    if (text)
        return text;
    for (const FontErrorText *e = kFontErrors; e->text; e++)
        if (e->code == error)
            return e->text;
    return "unknown error";
}

TVarnoFontList::TVarnoFontList() : hFontFace(nullptr), hLibrary(nullptr)
{
    VNTRACE_IN(VNLVL_TRACE_APP, "TVarnoFontList::TVarnoFontList");
    Clearibrary(0);
    VNTRACE_OUT(VNLVL_TRACE_APP, "TVarnoFontList::TVarnoFontList");
}

TVarnoFontList::~TVarnoFontList()
{
    VNTRACE_IN(VNLVL_TRACE_APP, "TVarnoFontList::~TVarnoFontList");
    Clearibrary(1);
    VNTRACE_OUT(VNLVL_TRACE_APP, "TVarnoFontList::~TVarnoFontList");
}

int TVarnoFontList::Clearibrary(int ClearLibrary)
{
    static const char *fn = "TVarnoFontList::Clearibrary";
    VNLOG(VNLVL_TRACE_CORE, fn, "<%s ClearLibrary=[%d] hFontFace=[%p] hLibrary=[%p]>\n", fn, ClearLibrary,
          (void *)hFontFace, (void *)hLibrary);
    VNGUARD_BEGIN(fn)
        if (hFontFace) {
            FT_Face face = hFontFace;
            hFontFace = nullptr;
            FT_Error err = FT_Done_Face(face);
            if (err)
                VNLOG(VNLVL_ERROR, fn, "Falha na FT_Done_Face, hFontFace=[%p] erro=[%s]\n", (void *)face,
                      VNFontErrorText(err));
        }
        if (ClearLibrary && hLibrary) {
            FT_Library library = hLibrary;
            hLibrary = nullptr;
            FT_Error err = FT_Done_FreeType(library);
            if (err)
                VNLOG(VNLVL_ERROR, fn, "Falha na FT_Done_FreeType, hLibrary=[%p] erro=[%s]\n", (void *)library,
                      VNFontErrorText(err));
        }
    VNGUARD_END
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
    return 0;
}

static TVarnoFontList *CreateAppFontList()
{
    return new (std::nothrow) TVarnoFontList;
}

static void DestroyAppFontList(TVarnoFontList *FontList)
{
    delete FontList;
}

void TVarnoFontList_InstallAppHooks()
{
    TVarnoRotPadroes_CreateFontListHook = CreateAppFontList;
    TVarnoRotPadroes_DestroyFontListHook = DestroyAppFontList;
    if (!VNRP.FontList)
        VNRP.FontList = CreateAppFontList();
}
