/*
 * The window tree: each window's class, text, styles, id, parent, children, rectangle and
 * visibility, with a log of every change a test can read. Nothing is drawn; a window's visibility
 * is its WS_VISIBLE bit together with its parents'. Text is kept wide; the A routines convert it
 * through the machine's ANSI code page.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

#include <algorithm>
#include <cstring>

namespace w32 {

namespace {

constexpr uintptr_t kFirstWindow = 0x10010;
constexpr uintptr_t kWindowStride = 2;

struct WindowState {
    std::map<HWND, Window> windows;
    std::vector<HWND> order;
    uintptr_t next = kFirstWindow;
    std::vector<WindowChange> log;
};

WindowState &State() { return BootState<WindowState>(); }

bool Visible(const Window &w)
{
    if (!(w.style & WS_VISIBLE))
        return false;
    if (w.parent == nullptr)
        return true;
    auto it = State().windows.find(w.parent);
    return it != State().windows.end() && Visible(it->second);
}

WindowInfo InfoOf(const Window &w)
{
    WindowInfo info;
    info.handle = w.handle;
    info.className = Utf8(w.className);
    info.text = Utf8(w.text);
    info.style = w.style;
    info.exStyle = w.exStyle;
    info.id = w.id;
    info.parent = w.parent;
    info.visible = Visible(w);
    info.rect = w.rect;
    info.children = w.children;
    return info;
}

void SetText(Window *w, const std::u16string &text)
{
    w->text = text;
    LogWindowChange(*w, WindowEvent::TextSet, text, 0);
}

void SetStyle(Window *w, DWORD style)
{
    w->style = style;
    LogWindowChange(*w, WindowEvent::StyleSet, std::u16string(), (LONG_PTR)style);
}

/* One slot of a window's longs: the old value is returned. The window procedure slots take the
 * pointer forms only (a LONG cannot hold a pointer on x64). */
bool SetLong(HWND window, int index, LONG_PTR value, bool pointerForm, LONG_PTR *old)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return false;
    switch (index) {
    case GWL_STYLE: *old = (LONG_PTR)(LONG)w->style; SetStyle(w, (DWORD)value); return true;
    case GWL_EXSTYLE: *old = (LONG_PTR)(LONG)w->exStyle; w->exStyle = (DWORD)value; return true;
    case GWL_ID: *old = w->id; w->id = (int)value; return true;
    case GWL_USERDATA: *old = w->userData; w->userData = value; return true;
    case GWL_WNDPROC:
        if (!pointerForm || w->dialogProc != nullptr)
            break;
        *old = reinterpret_cast<LONG_PTR>(w->windowProc);
        w->windowProc = reinterpret_cast<WNDPROC>(value);
        return true;
    default:
        if (w->dialogProc == nullptr)
            break;
        if (index == (int)DWLP_MSGRESULT) {
            *old = w->messageResult;
            w->messageResult = value;
            return true;
        }
        if (index == (int)DWLP_USER) {
            *old = w->dialogUser;
            w->dialogUser = value;
            return true;
        }
        break;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return false;
}

bool GetLong(HWND window, int index, bool pointerForm, LONG_PTR *value)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return false;
    switch (index) {
    case GWL_STYLE: *value = (LONG_PTR)(LONG)w->style; return true;
    case GWL_EXSTYLE: *value = (LONG_PTR)(LONG)w->exStyle; return true;
    case GWL_ID: *value = w->id; return true;
    case GWL_USERDATA: *value = w->userData; return true;
    case GWL_HWNDPARENT: *value = reinterpret_cast<LONG_PTR>(w->parent); return pointerForm;
    case GWL_HINSTANCE: *value = reinterpret_cast<LONG_PTR>(w->instance); return pointerForm;
    case GWL_WNDPROC: *value = reinterpret_cast<LONG_PTR>(w->windowProc); return pointerForm;
    default:
        if (w->dialogProc != nullptr && index == (int)DWLP_MSGRESULT) {
            *value = w->messageResult;
            return true;
        }
        if (w->dialogProc != nullptr && index == (int)DWLP_USER) {
            *value = w->dialogUser;
            return true;
        }
        break;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return false;
}

int CopyTextAnsi(const std::u16string &text, LPSTR out, int max)
{
    if (out == nullptr || max <= 0)
        return 0;
    std::string ansi = Encode(text, CP_ACP);
    size_t n = std::min(ansi.size(), (size_t)max - 1);
    memcpy(out, ansi.data(), n);
    out[n] = 0;
    return (int)n;
}

}  // namespace

const char *WindowEventName(WindowEvent event)
{
    switch (event) {
    case WindowEvent::Created: return "created";
    case WindowEvent::Destroyed: return "destroyed";
    case WindowEvent::TextSet: return "text set";
    case WindowEvent::StyleSet: return "style set";
    case WindowEvent::Shown: return "shown";
    case WindowEvent::Hidden: return "hidden";
    case WindowEvent::DialogEnded: return "dialog ended";
    }
    return "?";
}

HWND CreateWindowRecord(const WindowSpec &spec)
{
    WindowState &s = State();
    HWND handle = reinterpret_cast<HWND>(s.next);
    s.next += kWindowStride;
    Window w;
    w.handle = handle;
    w.process = CurrentProcess() != nullptr ? CurrentProcess()->id : 0;
    w.className = spec.className;
    w.text = spec.text;
    w.style = spec.style;
    w.exStyle = spec.exStyle;
    w.id = spec.id;
    w.parent = spec.parent;
    w.rect = spec.rect;
    w.instance = spec.instance;
    s.windows[handle] = w;
    s.order.push_back(handle);
    if (Window *parent = spec.parent != nullptr ? FindWindow(spec.parent) : nullptr)
        parent->children.push_back(handle);
    LogWindowChange(s.windows[handle], WindowEvent::Created, spec.text, (LONG_PTR)spec.style);
    Track("window", handle, Utf8(spec.className) + " \"" + Utf8(spec.text) + "\"",
          [handle] { DestroyWindowTree(handle, false); });
    return handle;
}

Window *FindWindow(HWND window)
{
    auto it = State().windows.find(window);
    if (it == State().windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return &it->second;
}

void DestroyWindowTree(HWND window, bool notify)
{
    WindowState &s = State();
    auto it = s.windows.find(window);
    if (it == s.windows.end())
        return;
    std::vector<HWND> children = it->second.children;
    for (HWND child : children)
        DestroyWindowTree(child, notify);
    if (notify)
        DeliverMessage(window, WM_DESTROY, 0, 0);
    it = s.windows.find(window);
    if (it == s.windows.end())
        return;
    if (Window *parent = it->second.parent != nullptr ? FindWindow(it->second.parent) : nullptr) {
        auto &siblings = parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    }
    LogWindowChange(it->second, WindowEvent::Destroyed, std::u16string(), 0);
    Untrack("window", window);
    s.windows.erase(it);
    s.order.erase(std::remove(s.order.begin(), s.order.end(), window), s.order.end());
}

LRESULT DeliverMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return 0;
    if (w->dialogProc != nullptr)
        return w->dialogProc(window, message, wParam, lParam);
    if (w->windowProc != nullptr)
        return w->windowProc(window, message, wParam, lParam);
    return 0;
}

void LogWindowChange(const Window &window, WindowEvent event, const std::u16string &text, LONG_PTR value)
{
    State().log.push_back(WindowChange{window.handle, window.id, Utf8(window.className), event, Utf8(text), value,
                                       ntm::reg::WriteLog().size()});
}

const std::vector<WindowChange> &WindowLog() { return State().log; }

std::optional<WindowInfo> FindWindowInfo(HWND window)
{
    auto it = State().windows.find(window);
    if (it == State().windows.end())
        return std::nullopt;
    return InfoOf(it->second);
}

std::vector<WindowInfo> Windows()
{
    std::vector<WindowInfo> out;
    for (HWND h : State().order)
        out.push_back(InfoOf(State().windows[h]));
    return out;
}

}  // namespace w32

using namespace w32;

extern "C" {

BOOL WINAPI IsWindow(HWND hWnd) { return State().windows.count(hWnd) != 0 ? TRUE : FALSE; }

BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    auto it = State().windows.find(hWnd);
    return it != State().windows.end() && Visible(it->second) ? TRUE : FALSE;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    if (FindWindow(hWnd) == nullptr)
        return FALSE;
    DestroyWindowTree(hWnd, true);
    return TRUE;
}

HWND WINAPI GetParent(HWND hWnd)
{
    Window *w = FindWindow(hWnd);
    return w != nullptr ? w->parent : nullptr;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    Window *w = FindWindow(hDlg);
    if (w == nullptr)
        return nullptr;
    for (HWND child : w->children)
        if (State().windows[child].id == nIDDlgItem)
            return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd)
{
    Window *w = FindWindow(hWnd);
    return w != nullptr ? w->id : 0;
}

/* Returns whether the window was visible before. */
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    bool was = (w->style & WS_VISIBLE) != 0;
    bool show = nCmdShow != SW_HIDE;
    if (show != was) {
        w->style = show ? (w->style | WS_VISIBLE) : (w->style & ~(DWORD)WS_VISIBLE);
        LogWindowChange(*w, show ? WindowEvent::Shown : WindowEvent::Hidden, std::u16string(), (LONG_PTR)nCmdShow);
    }
    return was ? TRUE : FALSE;
}

BOOL WINAPI UpdateWindow(HWND hWnd) { return FindWindow(hWnd) != nullptr ? TRUE : FALSE; }

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    SetText(w, FromAnsiZ(lpString));
    return TRUE;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    SetText(w, FromWideZ(lpString));
    return TRUE;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    Window *w = FindWindow(hWnd);
    return w != nullptr ? CopyTextAnsi(w->text, lpString, nMaxCount) : 0;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    Window *w = FindWindow(hWnd);
    return w != nullptr && nMaxCount > 0 ? (int)CopyOutWide(w->text, lpString, (size_t)nMaxCount) : 0;
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SetWindowTextA(item, lpString) : FALSE;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr ? SetWindowTextW(item, lpString) : FALSE;
}

LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong)
{
    LONG_PTR old = 0;
    return SetLong(hWnd, nIndex, dwNewLong, false, &old) ? (LONG)old : 0;
}

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) { return SetWindowLongA(hWnd, nIndex, dwNewLong); }

LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex)
{
    LONG_PTR value = 0;
    return GetLong(hWnd, nIndex, false, &value) ? (LONG)value : 0;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) { return GetWindowLongA(hWnd, nIndex); }

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    LONG_PTR old = 0;
    return SetLong(hWnd, nIndex, dwNewLong, true, &old) ? old : 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    return SetWindowLongPtrA(hWnd, nIndex, dwNewLong);
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex)
{
    LONG_PTR value = 0;
    return GetLong(hWnd, nIndex, true, &value) ? value : 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) { return GetWindowLongPtrA(hWnd, nIndex); }

/* A child's rectangle is kept in its parent's client area; the screen rectangle adds the
 * parents' origins. */
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return FALSE;
    *lpRect = w->rect;
    for (Window *p = w->parent != nullptr ? FindWindow(w->parent) : nullptr; p != nullptr;
         p = p->parent != nullptr ? FindWindow(p->parent) : nullptr) {
        lpRect->left += p->rect.left;
        lpRect->right += p->rect.left;
        lpRect->top += p->rect.top;
        lpRect->bottom += p->rect.top;
    }
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return FALSE;
    *lpRect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

/* Text messages are answered by the window manager; every other message goes to the window's
 * procedure. */
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return 0;
    switch (Msg) {
    case WM_SETTEXT: return SetWindowTextA(hWnd, reinterpret_cast<LPCSTR>(lParam));
    case WM_GETTEXT: return GetWindowTextA(hWnd, reinterpret_cast<LPSTR>(lParam), (int)wParam);
    case WM_GETTEXTLENGTH: return (LRESULT)Encode(w->text, CP_ACP).size();
    default: return DeliverMessage(hWnd, Msg, wParam, lParam);
    }
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return 0;
    switch (Msg) {
    case WM_SETTEXT: return SetWindowTextW(hWnd, reinterpret_cast<LPCWSTR>(lParam));
    case WM_GETTEXT: return GetWindowTextW(hWnd, reinterpret_cast<LPWSTR>(lParam), (int)wParam);
    case WM_GETTEXTLENGTH: return (LRESULT)w->text.size();
    default: return DeliverMessage(hWnd, Msg, wParam, lParam);
    }
}

}  // extern "C"
