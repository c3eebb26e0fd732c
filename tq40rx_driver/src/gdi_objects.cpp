/* The terms text's background brush and the two fonts. */
#include "front_end.h"

namespace {

// Makes the GDI objects held in g_frontEnd; the fonts must exist before CreateControl runs, since
// it sends their handles with WM_SETFONT.
constexpr int kFontHeight = 13;

HFONT CreateFrontEndFont()
{
    // A positive height is matched against the cell height; a negative one would mean character
    // height.
    return CreateFontW(kFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, VARIABLE_PITCH, kFontFace);
}

}  // namespace

void DeleteBackgroundBrush()
{
    if (g_frontEnd.termsBrush != nullptr)
        DeleteObject(g_frontEnd.termsBrush);
    g_frontEnd.termsBrush = nullptr;
}

void CreateBackgroundBrush()
{
    // Frees any earlier brush, so a repeated call leaks none.
    DeleteBackgroundBrush();
    g_frontEnd.termsBrush = CreateSolidBrush(kTermsBackground);
}

void CreateFonts()
{
    g_frontEnd.textFont = CreateFrontEndFont();
    g_frontEnd.buttonFont = CreateFrontEndFont();
}
