/*
 * GDI objects and the device contexts controls paint with. A font or brush a process creates is
 * recorded with the arguments it was made from and is the process's until DeleteObject (the
 * launcher reports the ones left); stock objects are the system's and never go. A device context
 * lives while a control paints: its background mode starts OPAQUE, and the brush and mode its
 * parent's WM_CTLCOLOR answer left are recorded.
 */
#include "w32internal.h"

#include <cstdlib>
#include <ostream>

namespace w32 {

namespace {

// Keeps the records of fonts, brushes and painting contexts that the GDI calls work on.
// CreateFontW and CreateSolidBrush go through AddObject, which numbers, stores and tracks the
// object; GetStockObject records a stock object on its first request, and DeleteObject marks a
// record but leaves it in the list. For painting, BeginPaintContext comes first, then
// AskParentForColors, whose message gives the parent its chance to call SetBkMode on the context,
// and EndPaintContext comes last. These calls share one GdiState.
constexpr uintptr_t kFirstObject = 0x0A010010;
constexpr uintptr_t kFirstStockObject = 0x01900010;
constexpr uintptr_t kFirstContext = 0x01010010;
constexpr uintptr_t kHandleStride = 4;
constexpr int kStockObjects = 20;

struct Context {
    HWND window;
    int backgroundMode;
};

// byHandle holds positions in objects, not pointers, because a growing vector may move its
// elements. Records are only appended, so a position stays right.
struct GdiState {
    std::vector<GdiObjectInfo> objects;
    std::map<HGDIOBJ, size_t> byHandle;
    uintptr_t next = kFirstObject;
    std::map<HDC, Context> contexts;
    uintptr_t nextContext = kFirstContext;
    std::vector<ColorAnswer> answers;
};

GdiState &State() { return BootState<GdiState>(); }

// The pointer is good only until the next object is recorded, as push_back may move the elements.
// Deleted objects are found too, so a caller that cares must test deleted.
GdiObjectInfo *Find(HGDIOBJ object)
{
    auto it = State().byHandle.find(object);
    return it == State().byHandle.end() ? nullptr : &State().objects[it->second];
}

HGDIOBJ AddObject(GdiObjectInfo info, const std::string &what)
{
    GdiState &s = State();
    HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(s.next);
    s.next += kHandleStride;
    info.handle = handle;
    info.process = CurrentProcess() != nullptr ? CurrentProcess()->id : 0;
    s.byHandle[handle] = s.objects.size();
    s.objects.push_back(info);
    // The callback keeps the handle and looks the record up when it runs, since a pointer taken
    // now could be stale by then.
    Track("GDI object", handle, what, [handle] {
        if (GdiObjectInfo *o = Find(handle))
            o->deleted = true;
    });
    return handle;
}

bool IsBrushStock(int index) { return index >= WHITE_BRUSH && index <= NULL_BRUSH; }

}  // namespace

// The face name is compared byte for byte, so "Arial" and "arial" count as different fonts.
bool FontArguments::operator==(const FontArguments &o) const
{
    return height == o.height && width == o.width && escapement == o.escapement && orientation == o.orientation &&
           weight == o.weight && italic == o.italic && underline == o.underline && strikeOut == o.strikeOut &&
           charSet == o.charSet && outPrecision == o.outPrecision && clipPrecision == o.clipPrecision &&
           quality == o.quality && pitchAndFamily == o.pitchAndFamily && face == o.face;
}

std::ostream &operator<<(std::ostream &out, const FontArguments &f)
{
    return out << "{" << f.height << ", " << f.width << ", " << f.escapement << ", " << f.orientation << ", "
               << f.weight << ", " << f.italic << ", " << f.underline << ", " << f.strikeOut << ", " << f.charSet
               << ", " << f.outPrecision << ", " << f.clipPrecision << ", " << f.quality << ", " << f.pitchAndFamily
               << ", \"" << f.face << "\"}";
}

const std::vector<GdiObjectInfo> &GdiObjects() { return State().objects; }

// Returns a copy, which stays valid when more objects are recorded but does not show a later
// deletion.
std::optional<GdiObjectInfo> FindGdiObject(HGDIOBJ object)
{
    GdiObjectInfo *o = Find(object);
    if (o == nullptr)
        return std::nullopt;
    return *o;
}

const std::vector<ColorAnswer> &ColorAnswers() { return State().answers; }

// CreateFontW takes negative heights as well, so the sign is dropped: -13 gives 13. An unknown
// handle or a brush gives 0.
int FontCellHeight(HFONT font)
{
    GdiObjectInfo *o = Find(font);
    return o != nullptr && o->kind == GdiKind::Font ? std::abs(o->font.height) : 0;
}

// Handles count up by 4 (0x01010010, then 0x01010014) and are not reused, so the handle of an
// ended context does not come to name a later one.
HDC BeginPaintContext(HWND window)
{
    GdiState &s = State();
    HDC dc = reinterpret_cast<HDC>(s.nextContext);
    s.nextContext += kHandleStride;
    s.contexts[dc] = Context{window, OPAQUE};
    return dc;
}

void EndPaintContext(HDC dc) { State().contexts.erase(dc); }

HBRUSH AskParentForColors(HWND control, HDC dc, UINT message)
{
    HWND parent = GetParent(control);
    if (parent == nullptr)
        return nullptr;
    auto brush = reinterpret_cast<HBRUSH>(
        DeliverMessage(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    // The context is looked up only after the parent has answered, because its handler may have
    // changed the mode: if it called SetBkMode(dc, TRANSPARENT), the answer records TRANSPARENT
    // and not the initial OPAQUE. A context that is gone by now records 0.
    auto it = State().contexts.find(dc);
    State().answers.push_back(
        ColorAnswer{control, GetDlgCtrlID(control), message, brush, it != State().contexts.end() ? it->second.backgroundMode : 0});
    return brush;
}

}  // namespace w32

using namespace w32;

extern "C" {

HFONT WINAPI CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                         DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                         DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName)
{
    GdiObjectInfo info;
    info.kind = GdiKind::Font;
    // The values are matched to the fields by position, so their order must follow the declaration
    // of FontArguments.
    info.font = FontArguments{cHeight,   cWidth,        cEscapement,    cOrientation, cWeight,
                              bItalic,   bUnderline,    bStrikeOut,     iCharSet,     iOutPrecision,
                              iClipPrecision, iQuality, iPitchAndFamily, Utf8(FromWideZ(pszFaceName))};
    auto font = reinterpret_cast<HFONT>(AddObject(info, "font \"" + info.font.face + "\""));
    LogCall("CreateFontW", "\"" + info.font.face + "\" " + std::to_string(cHeight) + " -> " + Hex(font));
    return font;
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color)
{
    GdiObjectInfo info;
    info.kind = GdiKind::Brush;
    info.color = color;
    char text[16];
    // A COLORREF keeps red in its lowest byte, so RGB(255, 128, 0) is written as 0x0080FF. Even
    // eight hex digits need only 11 bytes with the prefix and the terminator.
    snprintf(text, sizeof text, "0x%06X", (unsigned)color);
    auto brush = reinterpret_cast<HBRUSH>(AddObject(info, std::string("solid brush ") + text));
    LogCall("CreateSolidBrush", std::string(text) + " -> " + Hex(brush));
    return brush;
}

/* The brushes WHITE_BRUSH to NULL_BRUSH and the system fonts; null for any other index. */
HGDIOBJ WINAPI GetStockObject(int i)
{
    if (i < 0 || i >= kStockObjects || i == 6 || i == 7 || i == 8 || i == 9) {
        LogCall("GetStockObject", std::to_string(i) + " -> 0");
        return nullptr;
    }
    // The handle follows from the index, so repeated requests return the same one: index 5 gives
    // 0x01900010 + 5 * 4 = 0x01900024. Only the first request adds a record, and it is not passed
    // to Track, as no process has to delete it.
    HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(kFirstStockObject + (uintptr_t)i * kHandleStride);
    GdiState &s = State();
    if (s.byHandle.count(handle) == 0) {
        GdiObjectInfo info;
        info.handle = handle;
        info.kind = IsBrushStock(i) ? GdiKind::Brush : GdiKind::Font;
        info.stockIndex = i;
        s.byHandle[handle] = s.objects.size();
        s.objects.push_back(info);
    }
    LogCall("GetStockObject", std::to_string(i) + " -> " + Hex(handle));
    return handle;
}

/* A stock object is not deleted (and that is no error). */
BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    GdiObjectInfo *o = Find(ho);
    LogCall("DeleteObject", Hex(ho));
    if (o == nullptr || o->deleted)
        return FALSE;
    if (o->stockIndex >= 0)
        return TRUE;
    if (!Untrack("GDI object", ho))
        return FALSE;
    // The record stays in the list with its mark, so a second DeleteObject of this handle returns
    // FALSE.
    o->deleted = true;
    return TRUE;
}

int WINAPI SetBkMode(HDC hdc, int mode)
{
    auto it = State().contexts.find(hdc);
    // 0 can stand for failure because TRANSPARENT is 1 and OPAQUE is 2; a valid previous mode is
    // never 0.
    if (it == State().contexts.end() || (mode != TRANSPARENT && mode != OPAQUE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int previous = it->second.backgroundMode;
    it->second.backgroundMode = mode;
    return previous;
}

int WINAPI GetBkMode(HDC hdc)
{
    auto it = State().contexts.find(hdc);
    return it != State().contexts.end() ? it->second.backgroundMode : 0;
}

}  // extern "C"
