/*
 * The built-in control classes, as their own window procedures: every control keeps the font
 * WM_SETFONT gives it and asks its parent for its colours when it paints (a static control and a
 * read-only edit control with WM_CTLCOLORSTATIC, an edit control otherwise with
 * WM_CTLCOLOREDIT, a button with WM_CTLCOLORBTN). A button takes the focus when the left button
 * goes down on it and sends BN_CLICKED to its parent when it comes up. A multiline edit control
 * scrolls with its own keys (Up and Down move its caret line, Page Up and Page Down its caret and
 * its view by a page; the view follows the caret); lines end at CR LF and are not wrapped.
 */
#include "w32internal.h"

#include <algorithm>

namespace w32 {

namespace {

constexpr int kDefaultLineHeight = 16;

/* The messages every control answers alike; true when msg was one of them. */
bool CommonControlMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, UINT colorMessage, LRESULT *result)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return false;
    switch (msg) {
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wParam);
        LogWindowChange(*w, WindowEvent::FontSet, std::u16string(), (LONG_PTR)wParam);
        if (LOWORD(lParam))
            w->invalid = true;
        *result = 0;
        return true;
    case WM_GETFONT:
        *result = reinterpret_cast<LRESULT>(w->font);
        return true;
    case WM_PAINT: {
        HDC dc = BeginPaintContext(window);
        AskParentForColors(window, dc, colorMessage);
        EndPaintContext(dc);
        *result = 0;
        return true;
    }
    default:
        return false;
    }
}

LRESULT CALLBACK StaticProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    LRESULT result;
    if (CommonControlMessage(window, msg, wParam, lParam, WM_CTLCOLORSTATIC, &result))
        return result;
    return DefWindowProcW(window, msg, wParam, lParam);
}

LRESULT CALLBACK ButtonProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    LRESULT result;
    if (CommonControlMessage(window, msg, wParam, lParam, WM_CTLCOLORBTN, &result))
        return result;
    Window *w = FindWindow(window);
    switch (msg) {
    case WM_LBUTTONDOWN:
        SetFocus(window);
        if ((w = FindWindow(window)) != nullptr)
            w->pressed = true;
        return 0;
    case WM_LBUTTONUP:
        if (w != nullptr && w->pressed) {
            w->pressed = false;
            SendMessageW(w->parent, WM_COMMAND, MAKEWPARAM(w->id, BN_CLICKED), reinterpret_cast<LPARAM>(window));
        }
        return 0;
    default:
        return DefWindowProcW(window, msg, wParam, lParam);
    }
}

int LineCount(const std::u16string &text)
{
    int lines = 1;
    for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at + 2))
        lines++;
    return lines;
}

int VisibleLines(const Window &w)
{
    int height = FontCellHeight(w.font);
    return std::max(1, (int)ClientRectOf(w).bottom / (height > 0 ? height : kDefaultLineHeight));
}

/* Moves the caret line by delta (and the first visible line by scroll) and scrolls so that the
 * caret stays in view. */
void MoveCaretLine(Window *w, int delta, int scroll = 0)
{
    int lines = LineCount(w->text), visible = VisibleLines(*w);
    w->caretLine = std::max(0, std::min(w->caretLine + delta, lines - 1));
    w->firstLine += scroll;
    if (w->caretLine < w->firstLine)
        w->firstLine = w->caretLine;
    if (w->caretLine >= w->firstLine + visible)
        w->firstLine = w->caretLine - visible + 1;
    w->firstLine = std::max(0, std::min(w->firstLine, std::max(0, lines - visible)));
}

LRESULT CALLBACK EditProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(window);
    bool readOnly = w != nullptr && (w->style & (ES_READONLY | WS_DISABLED));
    LRESULT result;
    if (CommonControlMessage(window, msg, wParam, lParam, readOnly ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT, &result))
        return result;
    bool multiline = w != nullptr && (w->style & ES_MULTILINE);
    switch (msg) {
    case WM_LBUTTONDOWN: SetFocus(window); return 0;
    case WM_KEYDOWN:
        if (!multiline)
            return 0;
        switch (wParam) {
        case VK_UP: MoveCaretLine(w, -1); break;
        case VK_DOWN: MoveCaretLine(w, 1); break;
        case VK_PRIOR: MoveCaretLine(w, -VisibleLines(*w), -VisibleLines(*w)); break;
        case VK_NEXT: MoveCaretLine(w, VisibleLines(*w), VisibleLines(*w)); break;
        default: break;
        }
        return 0;
    case EM_GETFIRSTVISIBLELINE: return multiline ? w->firstLine : 0;
    case EM_GETLINECOUNT: return w != nullptr ? LineCount(w->text) : 0;
    default: return DefWindowProcW(window, msg, wParam, lParam);
    }
}

}  // namespace

WNDPROC BuiltInClassProcedure(const std::u16string &className)
{
    std::u16string name = UpperAscii16(className);
    if (name == u"BUTTON")
        return ButtonProc;
    if (name == u"EDIT")
        return EditProc;
    if (name == u"STATIC")
        return StaticProc;
    return nullptr;
}

}  // namespace w32
