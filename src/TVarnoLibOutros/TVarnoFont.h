#pragma once
// The font list: a FreeType font face and the FreeType library instance behind it. Nothing
// in this program loads a font, so both handles normally stay null; Clearibrary releases
// whatever is set, the face always before its library.
#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoThread.h"

struct FT_FaceRec_;
struct FT_LibraryRec_;

// FreeType's text for one of its error codes, from FreeType's own error list; never null
// ("unknown error" for a code outside the list).
const char *VNFontErrorText(int error);

class TVarnoFontList {
public:
    TVarnoMutex mutex;            // not taken by the operations below
    TVarnoList ListFont;          // fonts; nothing adds to it
    FT_FaceRec_ *hFontFace;       // the open face (FT_Face), or null
    FT_LibraryRec_ *hLibrary;     // its library instance (FT_Library), or null

    TVarnoFontList();
    ~TVarnoFontList();
    TVarnoFontList(const TVarnoFontList &) = delete;
    TVarnoFontList &operator=(const TVarnoFontList &) = delete;

    // Releases the face and, when ClearLibrary is not 0, the library; errors are logged and
    // the handles dropped all the same. Returns 0.
    int Clearibrary(int ClearLibrary);
};

// Installs the routines object's maker and releaser of its font list
// (TVarnoRotPadroes_CreateFontListHook / TVarnoRotPadroes_DestroyFontListHook) and gives VNRP
// its font list when it has none: a program calls it at its start, before TVarnoAPP_Start.
void TVarnoFontList_InstallAppHooks();
