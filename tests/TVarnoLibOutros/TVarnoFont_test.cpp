#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include "TVarnoDebug.h"
#include "TVarnoFont.h"
#include "MemoryLog.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

// A FreeType memory manager that counts the blocks it holds.
long liveBlocks = 0;
void *CountAlloc(FT_Memory, long size)
{
    liveBlocks++;
    return malloc((size_t)size);
}
void CountFree(FT_Memory, void *block)
{
    if (block)
        liveBlocks--;
    free(block);
}
void *CountRealloc(FT_Memory, long, long newSize, void *block)
{
    if (!block)
        liveBlocks++;
    return realloc(block, (size_t)newSize);
}

// A library on the counting manager; FT_Done_FreeType releases the manager's own record
// through the manager too, so it counts as one block.
FT_Library NewCountedLibrary()
{
    FT_Memory memory = (FT_Memory)malloc(sizeof(*memory));
    liveBlocks++;
    memory->user = nullptr;
    memory->alloc = CountAlloc;
    memory->free = CountFree;
    memory->realloc = CountRealloc;
    FT_Library library = nullptr;
    if (FT_New_Library(memory, &library) != 0) {
        liveBlocks--;
        free(memory);
        return nullptr;
    }
    FT_Add_Default_Modules(library);
    return library;
}

const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

using LineLog = MemoryLog;

}  // namespace

TEST(TVarnoFontList, NewListHoldsNothingAndReleasesNothing)
{
    LineLog log;
    TVarnoFontList fonts;
    EXPECT_EQ(nullptr, fonts.hFontFace);
    EXPECT_EQ(nullptr, fonts.hLibrary);
    EXPECT_EQ(0u, fonts.ListFont.Count);
    EXPECT_EQ(0, fonts.Clearibrary(0));
    EXPECT_EQ(0, fonts.Clearibrary(1));
    EXPECT_EQ(nullptr, fonts.hFontFace);
    EXPECT_EQ(nullptr, fonts.hLibrary);
    EXPECT_EQ(std::string::npos, log.Text().find("Falha")) << log.Text();
}

// The routines object is built before the program starts, when the font list's hooks are not
// installed yet: it holds one from the moment the program installs them, and keeps that one.
TEST(TVarnoFontList, TheRoutinesObjectHoldsOneOnceTheProgramInstallsTheHooks)
{
    if (!TVarnoRotPadroes_CreateFontListHook) {
        EXPECT_EQ(nullptr, VNRP.FontList);
    }
    TVarnoFontList_InstallAppHooks();
    TVarnoFontList *fonts = VNRP.FontList;
    ASSERT_NE(nullptr, fonts);
    EXPECT_EQ(nullptr, fonts->hFontFace);
    EXPECT_EQ(nullptr, fonts->hLibrary);
    TVarnoFontList_InstallAppHooks();
    EXPECT_EQ(fonts, VNRP.FontList);
    // released with the routines object at the end of the process, through the hook
}

TEST(TVarnoFontList, FaceGoesFirstLibraryWithTheObject)
{
    liveBlocks = 0;
    {
        TVarnoFontList fonts;
        FT_Library library = NewCountedLibrary();
        ASSERT_NE(nullptr, library);
        long withLibrary = liveBlocks;
        FT_Face face = nullptr;
        ASSERT_EQ(0, FT_New_Face(library, kFont, 0, &face)) << kFont;
        EXPECT_GT(liveBlocks, withLibrary);
        fonts.hLibrary = library;
        fonts.hFontFace = face;

        EXPECT_EQ(0, fonts.Clearibrary(0));
        EXPECT_EQ(nullptr, fonts.hFontFace);
        EXPECT_EQ(library, fonts.hLibrary);
        EXPECT_EQ(withLibrary, liveBlocks);  // the face's blocks are back, the library's kept
        // the library is still alive: it opens a face again
        ASSERT_EQ(0, FT_New_Face(library, kFont, 0, &face));
        fonts.hFontFace = face;
    }
    EXPECT_EQ(0, liveBlocks);  // the destructor released the face and the library
}

TEST(TVarnoFontList, ErrorTextsComeFromFreeTypesList)
{
    EXPECT_STREQ("no error", VNFontErrorText(FT_Err_Ok));
    EXPECT_STREQ("invalid face handle", VNFontErrorText(FT_Err_Invalid_Face_Handle));
    EXPECT_STREQ("cannot open resource", VNFontErrorText(FT_Err_Cannot_Open_Resource));
    EXPECT_STREQ("unknown error", VNFontErrorText(0x7777));
    EXPECT_STREQ("unknown error", VNFontErrorText(-1));
    // the text of a real failure
    EXPECT_EQ(FT_Err_Invalid_Face_Handle, FT_Done_Face(nullptr));
    EXPECT_STREQ("invalid face handle", VNFontErrorText(FT_Done_Face(nullptr)));
}
