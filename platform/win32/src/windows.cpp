/*
 * The window tree and window classes: each window's class, text, styles, id, parent, children,
 * rectangle, visibility, font and stack of window procedures, with a log of every change a test
 * can read. Classes a process registers are its own; the built-in control classes are everyone's.
 * Nothing is drawn; a window's visibility is its WS_VISIBLE bit together with its parents'. Frames
 * have fixed sizes, so client rectangles are exact. Text is kept wide; the A routines convert it
 * through the machine's ANSI code page. Messages sent to a window are delivered in the calling
 * context (the model's programs send only to their own windows).
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace w32 {

namespace {

// Handles count up from here in steps of kWindowStride: 0x10010, 0x10012, 0x10014.
// CreateWindowRecord never steps back, so the handle of a destroyed window is not given to a later
// one.
constexpr uintptr_t kFirstWindow = 0x10010;
constexpr uintptr_t kWindowStride = 2;
constexpr ATOM kFirstClassAtom = 0xC000;

/* Fixed frame sizes. */
constexpr int kDialogFrame = 3;
constexpr int kBorder = 1;
constexpr int kClientEdge = 2;
constexpr int kScrollBar = 17;
constexpr int kMinTrackWidth = 112;
constexpr int kMinTrackHeight = 27;
// Added to the screen size for the largest size a window may be dragged to: a 1024 by 768 screen
// gives 1036 by 780.
constexpr int kMaxTrackMargin = 12;

// wc is a plain copy, so its string pointers still point at the caller's memory; name and menuName
// are owned copies that outlive it.
struct ClassRecord {
    WNDCLASSW wc{};
    std::u16string name;
    std::u16string menuName;
};

// windows and order hold the same handles and must change together. A map does not move its
// elements, so a Window pointer stays good while other windows come and go, and dies only when its
// own record is erased.
struct WindowState {
    std::map<HWND, Window> windows;
    std::vector<HWND> order;
    uintptr_t next = kFirstWindow;
    std::vector<WindowChange> log;
    std::map<std::pair<DWORD, std::u16string>, ClassRecord> classes;   // by process and upper-case name
    std::vector<WindowClassInfo> registered;
    ATOM nextAtom = kFirstClassAtom;
    SIZE screen{1024, 768};
};

WindowState &State() { return BootState<WindowState>(); }

// Climbs the parents until one lacks the bit or the top is reached; a parent that no longer exists
// counts as hidden. It searches the map directly, so the last error is left alone.
bool Visible(const Window &w)
{
    if (!(w.style & WS_VISIBLE))
        return false;
    if (w.parent == nullptr)
        return true;
    auto it = State().windows.find(w.parent);
    return it != State().windows.end() && Visible(it->second);
}

// The bottom entry is the procedure the window was created with, so a stack of three procedures is
// a depth of 2, and one or none is 0.
int SubclassDepth(const Window &w) { return w.procedures.empty() ? 0 : (int)w.procedures.size() - 1; }

// A copy taken at the moment of the call: visible, client and subclassDepth are worked out now and
// do not follow later changes.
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
    info.client = ClientRectOf(w);
    info.children = w.children;
    info.font = w.font;
    info.subclassDepth = SubclassDepth(w);
    return info;
}

// The line positions go back to 0 because they refer to the old text and could lie past the end of
// the new one.
void SetText(Window *w, const std::u16string &text)
{
    w->text = text;
    w->firstLine = w->caretLine = 0;
    w->invalid = true;
    LogWindowChange(*w, WindowEvent::TextSet, text, 0);
}

// Replaces the whole style. A WS_VISIBLE bit changed this way is logged as a style change only: no
// WM_SHOWWINDOW is sent and nothing is activated, unlike in ShowWindow.
void SetStyle(Window *w, DWORD style)
{
    w->style = style;
    LogWindowChange(*w, WindowEvent::StyleSet, std::u16string(), (LONG_PTR)style);
}

/* A new window procedure: the one below the top of the stack unstacks the top (a subclass is
 * undone); any other procedure of the stack is a chain restored out of order, which is a problem
 * of the run; a new one is stacked. */
void SetProcedure(Window *w, WNDPROC procedure)
{
    // With a stack of A, B, C: setting B pops C; setting A reports a problem and leaves only A;
    // setting D gives A, B, C, D. The entry below the top must be tested first, since the search
    // that follows would find it too and report an ordinary undo.
    std::vector<WNDPROC> &stack = w->procedures;
    if (stack.size() >= 2 && stack[stack.size() - 2] == procedure) {
        stack.pop_back();
    } else if (std::find(stack.begin(), stack.end(), procedure) != stack.end()) {
        ReportProblem("the window procedure of " + Utf8(w->className) + " " + std::to_string(w->id) +
                      " was set back to one deeper in its chain than the procedure it replaced");
        // Everything above the procedure is cut and the procedure itself stays, so the top of the
        // stack is again the one in use.
        stack.erase(std::find(stack.begin(), stack.end(), procedure) + 1, stack.end());
    } else {
        stack.push_back(procedure);
    }
    w->windowProc = procedure;
    LogWindowChange(*w, WindowEvent::ProcedureSet, std::u16string(), SubclassDepth(*w));
}

/* One slot of a window's longs: the old value is returned. The window procedure slots take the
 * pointer forms only (a LONG cannot hold a pointer on x64). */
bool SetLong(HWND window, int index, LONG_PTR value, bool pointerForm, LONG_PTR *old)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return false;
    switch (index) {
    // The cast through LONG extends the sign, so on x64 an old style of 0x80000000 is returned as
    // 0xFFFFFFFF80000000.
    case GWL_STYLE: *old = (LONG_PTR)(LONG)w->style; SetStyle(w, (DWORD)value); return true;
    case GWL_EXSTYLE: *old = (LONG_PTR)(LONG)w->exStyle; w->exStyle = (DWORD)value; return true;
    case GWL_ID: *old = w->id; w->id = (int)value; return true;
    case GWL_USERDATA: *old = w->userData; w->userData = value; return true;
    // A dialog, a LONG form or a null procedure falls out of the switch and fails with
    // ERROR_INVALID_INDEX.
    case GWL_WNDPROC:
        if (!pointerForm || w->dialogProc != nullptr || value == 0)
            break;
        *old = reinterpret_cast<LONG_PTR>(w->windowProc);
        // The old procedure has to be read before this call, which overwrites windowProc; a
        // subclass needs it to pass messages on.
        SetProcedure(w, reinterpret_cast<WNDPROC>(value));
        return true;
    default:
        // The dialog slots exist only for a window with a dialog procedure; on any other window
        // the same indexes are invalid.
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
    // Reached only for a refused slot. An unknown window has returned above with the error
    // FindWindow set, so the caller can tell the two apart.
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
    // These three slots hold pointers, so the result is pointerForm itself: the LONG forms get
    // false and hand 0 to their caller.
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
    // A max of 0 must be turned away here, because max - 1 below is unsigned and would wrap to a
    // huge count.
    if (out == nullptr || max <= 0)
        return 0;
    std::string ansi = Encode(text, CP_ACP);
    // One byte is kept for the terminator: "Hello" with a max of 4 is copied as "Hel" and 3 is
    // returned. A max of 1 gives an empty string.
    size_t n = std::min(ansi.size(), (size_t)max - 1);
    memcpy(out, ansi.data(), n);
    out[n] = 0;
    return (int)n;
}

/* The border on each side of the client area. */
struct Frame {
    int left, top, right, bottom;
};

Frame FrameOf(DWORD style, DWORD exStyle)
{
    // Only one of the three border kinds counts, the sizing frame before the dialog frame before
    // the thin border; the client edge is then added to it. A WS_BORDER window with
    // WS_EX_CLIENTEDGE has 1 + 2 = 3 on each side.
    int border = 0;
    if (style & WS_THICKFRAME)
        border = kSizingFrame;
    else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        border = kDialogFrame;
    else if (style & WS_BORDER)
        border = kBorder;
    if (exStyle & WS_EX_CLIENTEDGE)
        border += kClientEdge;
    Frame f{border, border, border, border};
    // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so both bits are compared; testing for
    // either would give a caption to a window with just a border.
    if ((style & WS_CAPTION) == WS_CAPTION)
        f.top += kCaptionHeight;
    // Scroll bars take their room from the right and the bottom: a dialog frame with a vertical
    // bar has 3 + 17 = 20 on the right.
    if (style & WS_VSCROLL)
        f.right += kScrollBar;
    if (style & WS_HSCROLL)
        f.bottom += kScrollBar;
    return f;
}

/* The limits the system gives a top-level window's size, then the window's own answer. */
MINMAXINFO QueryMinMax(HWND window)
{
    SIZE screen = ScreenSize();
    MINMAXINFO mm{};
    // A maximized window is larger than the screen by a frame on each side and starts a frame
    // above and left of it, so its borders fall outside and the inside fills the screen.
    mm.ptMaxSize = POINT{screen.cx + 2 * kSizingFrame, screen.cy + 2 * kSizingFrame};
    mm.ptMaxPosition = POINT{-kSizingFrame, -kSizingFrame};
    mm.ptMinTrackSize = POINT{kMinTrackWidth, kMinTrackHeight};
    mm.ptMaxTrackSize = POINT{screen.cx + kMaxTrackMargin, screen.cy + kMaxTrackMargin};
    // The procedure may change any field through the pointer, which is good only during this call.
    // It may also destroy the window, so the caller has to look the window up again.
    DeliverMessage(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    return mm;
}

// The lower limit wins when the limits cross: Clamp(200, 112, 50) is 112.
LONG Clamp(LONG value, LONG low, LONG high) { return std::max(low, std::min(value, high)); }

/* The messages a window gets as CreateWindowEx makes it, in their documented order; false when
 * its procedure refused (the window is then gone). */
bool SendCreationMessages(HWND handle, CREATESTRUCTW *cs)
{
    // A zero answer refuses the window. It is removed without WM_DESTROY, since it never received
    // WM_CREATE.
    if (!DeliverMessage(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(cs))) {
        DestroyWindowTree(handle, false);
        return false;
    }
    // Any message can make the procedure destroy the window, which frees the record, so the
    // pointer is fetched again after each delivery and never kept across one.
    Window *w = FindWindow(handle);
    if (w == nullptr)
        return false;
    // The procedure gets a copy: what it writes to the rectangle is dropped, and the client area
    // still comes from FrameOf.
    RECT rect = w->rect;
    DeliverMessage(handle, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&rect));
    // Only -1 refuses here; 0 and other values go on. The window has seen WM_CREATE by now, so it
    // is destroyed with its messages.
    if (DeliverMessage(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(cs)) == -1) {
        if (FindWindow(handle) != nullptr)
            DestroyWindowTree(handle, true);
        return false;
    }
    if ((w = FindWindow(handle)) == nullptr)
        return false;
    // Measured after WM_CREATE, because the handler may have moved the window or changed its
    // style.
    RECT client = ClientRectOf(*w);
    DeliverMessage(handle, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    if ((w = FindWindow(handle)) == nullptr)
        return false;
    // WM_MOVE carries the corner of the client area, not of the window: a window at (10, 20) with
    // a border of 1 reports (11, 21).
    Frame f = FrameOf(w->style, w->exStyle);
    DeliverMessage(handle, WM_MOVE, 0, MAKELPARAM(w->rect.left + f.left, w->rect.top + f.top));
    if ((w = FindWindow(handle)) == nullptr)
        return false;
    // Only a window with a parent gets this far, and WS_EX_NOPARENTNOTIFY keeps the parent from
    // being told. The child's id travels in the high word beside WM_CREATE.
    if (w->parent != nullptr && !(w->exStyle & WS_EX_NOPARENTNOTIFY))
        DeliverMessage(w->parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, w->id), reinterpret_cast<LPARAM>(handle));
    return FindWindow(handle) != nullptr;
}

/* WM_DESTROY goes to a window before its children, while they all still exist. */
void SendDestroy(HWND window)
{
    DeliverMessage(window, WM_DESTROY, 0, 0);
    Window *w = FindWindow(window);
    if (w == nullptr)
        return;
    // A copy, because a handler may destroy a child and so change the list being walked; children
    // already gone are skipped.
    std::vector<HWND> children = w->children;
    for (HWND child : children)
        if (FindWindow(child) != nullptr)
            SendDestroy(child);
}

/* The records go children first. */
void RemoveTree(HWND window)
{
    WindowState &s = State();
    auto it = s.windows.find(window);
    if (it == s.windows.end())
        return;
    // Each child takes itself out of this list as it is removed, so the loop has to run over a
    // copy.
    std::vector<HWND> children = it->second.children;
    for (HWND child : children)
        RemoveTree(child);
    it = s.windows.find(window);
    if (it == s.windows.end())
        return;
    // The handle must leave the parent's list: GetDlgItem indexes the map with what it finds there
    // and would create an empty record for a dead child.
    if (Window *parent = it->second.parent != nullptr ? FindWindow(it->second.parent) : nullptr) {
        auto &siblings = parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    }
    // Forgetting, logging and untracking come before the erase, since the log entry reads the
    // record's id, class and stack.
    ForgetWindowInput(window);
    LogWindowChange(it->second, WindowEvent::Destroyed, std::u16string(), SubclassDepth(it->second));
    Untrack("window", window);
    s.windows.erase(it);
    s.order.erase(std::remove(s.order.begin(), s.order.end(), window), s.order.end());
}

/* ShowWindow's commands that activate a top-level window. */
bool Activates(int command)
{
    // Any command not named here activates, SW_SHOW and SW_SHOWNORMAL among them.
    return command != SW_HIDE && command != SW_SHOWNOACTIVATE && command != SW_SHOWMINNOACTIVE &&
           command != SW_SHOWNA;
}

std::string ClassNameText(LPCWSTR name)
{
    // A name that is really an atom has no characters to read, so its number is shown: atom 49152
    // becomes "#49152", and a null name "#0".
    if (IS_INTRESOURCE(name))
        return "#" + std::to_string((WORD)reinterpret_cast<ULONG_PTR>(name));
    return Utf8(FromWideZ(name));
}

// The name is upper-cased just as RegisterClassW does for its key, so "MyClass" and "MYCLASS" find
// the same record. Null means this process has no such class; built-in classes are not looked up
// here.
const ClassRecord *FindClass(DWORD process, const std::u16string &name)
{
    auto it = State().classes.find({process, UpperAscii16(name)});
    return it == State().classes.end() ? nullptr : &it->second;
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
    case WindowEvent::Moved: return "moved";
    case WindowEvent::FontSet: return "font set";
    case WindowEvent::ProcedureSet: return "procedure set";
    case WindowEvent::Focused: return "focused";
    }
    return "?";
}

// Makes and links the record but sends no message; the caller sends what creation calls for. The
// caller also answers for the parent being a real window.
HWND CreateWindowRecord(const WindowSpec &spec)
{
    WindowState &s = State();
    HWND handle = reinterpret_cast<HWND>(s.next);
    s.next += kWindowStride;
    Window w;
    w.handle = handle;
    w.process = CurrentProcess() != nullptr ? CurrentProcess()->id : 0;
    w.thread = KeGetCurrentThread();
    w.className = spec.className;
    w.text = spec.text;
    w.style = spec.style;
    w.exStyle = spec.exStyle;
    w.id = spec.id;
    w.parent = spec.parent;
    w.rect = spec.rect;
    w.instance = spec.instance;
    w.classStyle = spec.classStyle;
    // A procedure in the spec wins over the built-in one of the same class name. If both are null
    // the stack stays empty and DeliverMessage falls back to DefWindowProcW.
    w.windowProc = spec.procedure != nullptr ? spec.procedure : BuiltInClassProcedure(spec.className);
    if (w.windowProc != nullptr)
        w.procedures.push_back(w.windowProc);
    w.invalid = true;
    // Stored before the parent is linked and the change logged, so that the handle can be found by
    // anyone who meets it there.
    s.windows[handle] = w;
    s.order.push_back(handle);
    if (Window *parent = spec.parent != nullptr ? FindWindow(spec.parent) : nullptr)
        parent->children.push_back(handle);
    LogWindowChange(s.windows[handle], WindowEvent::Created, spec.text, (LONG_PTR)spec.style);
    // The clean-up holds the handle, not a pointer, so it does nothing when the window is already
    // gone; it destroys without sending messages.
    Track("window", handle, Utf8(spec.className) + " \"" + Utf8(spec.text) + "\"",
          [handle] { DestroyWindowTree(handle, false); });
    return handle;
}

// The miss sets the last error, which the API routines rely on when they just return FALSE or 0.
// The pointer is good until the window is destroyed: look it up again after anything that can run
// a window procedure.
Window *FindWindow(HWND window)
{
    auto it = State().windows.find(window);
    if (it == State().windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// With notify the window and its children hear of their end through ShowWindow and WM_DESTROY;
// without it they vanish silently. The records are removed in both cases, and a handler that
// already destroyed the window does no harm.
void DestroyWindowTree(HWND window, bool notify)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return;
    if (notify) {
        /* A visible top-level window is hidden first, which deactivates it and takes the focus. */
        if (w->parent == nullptr && (w->style & WS_VISIBLE))
            ShowWindow(window, SW_HIDE);
        if (FindWindow(window) != nullptr)
            SendDestroy(window);
    }
    RemoveTree(window);
}

// A dialog procedure comes first, then the window procedure, then the default. The window is not
// touched after the call, since the procedure may have destroyed it. An unknown window answers 0.
LRESULT DeliverMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return 0;
    if (w->dialogProc != nullptr)
        return w->dialogProc(window, message, wParam, lParam);
    if (w->windowProc != nullptr)
        return w->windowProc(window, message, wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

void LogWindowChange(const Window &window, WindowEvent event, const std::u16string &text, LONG_PTR value)
{
    // The length of the registry write log is stored with the change, which places it among the
    // registry writes: a value of 3 means three writes had been logged by then.
    WindowChange change{window.handle, window.id, Utf8(window.className), event, Utf8(text), value, RECT{},
                        ntm::reg::WriteLog().size()};
    // Other events keep an all-zero rectangle, which therefore does not mean the window is at the
    // origin.
    if (event == WindowEvent::Created || event == WindowEvent::Moved)
        change.rect = window.rect;
    State().log.push_back(change);
}

// The origin is (0, 0), so right and bottom are the width and height. A 200 by 100 window with a
// border of 1 gives 198 by 98; one smaller than its frame gives 0, not a negative size.
RECT ClientRectOf(const Window &window)
{
    Frame f = FrameOf(window.style, window.exStyle);
    LONG width = window.rect.right - window.rect.left - f.left - f.right;
    LONG height = window.rect.bottom - window.rect.top - f.top - f.bottom;
    return RECT{0, 0, std::max<LONG>(width, 0), std::max<LONG>(height, 0)};
}

// Returns the window itself when it has no parent, and null when the window or one of its parents
// is unknown.
HWND TopLevelOf(HWND window)
{
    Window *w = FindWindow(window);
    while (w != nullptr && w->parent != nullptr) {
        window = w->parent;
        w = FindWindow(window);
    }
    return w != nullptr ? window : nullptr;
}

bool UserCanReach(HWND window)
{
    Window *w = FindWindow(window);
    return w != nullptr && Visible(*w) && !(w->style & WS_DISABLED);
}

// Searches each child and everything below it before the next sibling, so with duplicate ids the
// first in that order wins. GetDlgItem, by contrast, looks at direct children only.
HWND FindControl(HWND window, int id)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return nullptr;
    for (HWND child : w->children) {
        Window *c = FindWindow(child);
        if (c != nullptr && c->id == id)
            return child;
        if (HWND below = FindControl(child, id))
            return below;
    }
    return nullptr;
}

void PlaceWindow(HWND window, const RECT &rect, bool repaint)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return;
    // Both comparisons need the old rectangle, so they come before it is overwritten. The change
    // is logged even when neither is true.
    bool moved = rect.left != w->rect.left || rect.top != w->rect.top;
    bool sized = rect.right - rect.left != w->rect.right - w->rect.left ||
                 rect.bottom - rect.top != w->rect.bottom - w->rect.top;
    w->rect = rect;
    LogWindowChange(*w, WindowEvent::Moved, std::u16string(), 0);
    // Either redraw style asks for a repaint on any change of size, in width or in height.
    if (repaint || (sized && (w->classStyle & (CS_HREDRAW | CS_VREDRAW))))
        InvalidateTree(window);
    Frame f = FrameOf(w->style, w->exStyle);
    if (moved)
        DeliverMessage(window, WM_MOVE, 0, MAKELPARAM(rect.left + f.left, rect.top + f.top));
    // The WM_MOVE handler may have destroyed or resized the window, so it is looked up and
    // measured again.
    if (sized && (w = FindWindow(window)) != nullptr) {
        RECT client = ClientRectOf(*w);
        DeliverMessage(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    }
}

SIZE ScreenSize() { return State().screen; }

// Counts for later queries and new windows; existing windows are neither moved nor told.
void SetScreenSize(int width, int height) { State().screen = SIZE{width, height}; }

// This is the live log, not a copy: later changes appear in it, and pointers to its entries may
// not survive an addition.
const std::vector<WindowChange> &WindowLog() { return State().log; }

// Avoids FindWindow so that a test looking at a window does not disturb the program's last error.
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
    // Oldest window first. Indexing the map is sound only because order never names a window that
    // has been removed.
    for (HWND h : State().order)
        out.push_back(InfoOf(State().windows[h]));
    return out;
}

const std::vector<WindowClassInfo> &RegisteredClasses() { return State().registered; }

}  // namespace w32

using namespace w32;

extern "C" {

/* A class of the calling process; another of the same name (any letter case) is refused. */
ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass)
{
    // The error for a bad argument; the duplicate check and an injected failure replace it with
    // their own.
    DWORD error = ERROR_INVALID_PARAMETER;
    std::u16string name = lpWndClass != nullptr ? FromWideZ(lpWndClass->lpszClassName) : std::u16string();
    DWORD process = CurrentProcess() != nullptr ? CurrentProcess()->id : 0;
    bool valid = lpWndClass != nullptr && lpWndClass->lpfnWndProc != nullptr && !name.empty() &&
                 !IS_INTRESOURCE(lpWndClass->lpszClassName);
    if (valid && FindClass(process, name) != nullptr) {
        valid = false;
        error = ERROR_CLASS_ALREADY_EXISTS;
    }
    // Asked only for a call that would otherwise succeed, so real errors come before injected
    // ones.
    if (valid && InjectedFailure("RegisterClassW", &error, {name}))
        valid = false;
    if (!valid) {
        SetLastError(error);
        LogCall("RegisterClassW", Utf8(name) + " -> 0");
        return 0;
    }
    WindowState &s = State();
    ClassRecord record;
    record.wc = *lpWndClass;
    record.name = name;
    record.menuName = IS_INTRESOURCE(lpWndClass->lpszMenuName) ? std::u16string() : FromWideZ(lpWndClass->lpszMenuName);
    s.classes[{process, UpperAscii16(name)}] = record;
    WindowClassInfo info;
    info.process = process;
    info.name = Utf8(name);
    info.style = lpWndClass->style;
    info.procedure = lpWndClass->lpfnWndProc;
    info.classExtra = lpWndClass->cbClsExtra;
    info.windowExtra = lpWndClass->cbWndExtra;
    info.instance = lpWndClass->hInstance;
    info.icon = DescribeIconOrCursor(lpWndClass->hIcon);
    info.cursor = DescribeIconOrCursor(lpWndClass->hCursor);
    info.background = lpWndClass->hbrBackground;
    // A menu given by number is shown as "#101" for resource 101. A null menu also passes
    // IS_INTRESOURCE, so the second test keeps it an empty name instead of "#0".
    info.menuName = IS_INTRESOURCE(lpWndClass->lpszMenuName) && lpWndClass->lpszMenuName != nullptr
                        ? "#" + std::to_string((WORD)reinterpret_cast<ULONG_PTR>(lpWndClass->lpszMenuName))
                        : Utf8(record.menuName);
    s.registered.push_back(info);
    ATOM atom = s.nextAtom++;
    LogCall("RegisterClassW", info.name + " -> " + std::to_string(atom));
    return atom;
}

/* The class is the process's own or a built-in control; a child's hMenu is its control id. A
 * visible window is shown at the end, and a top-level one activated. */
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam)
{
    std::u16string className = IS_INTRESOURCE(lpClassName) ? std::u16string() : FromWideZ(lpClassName);
    std::string detail = ClassNameText(lpClassName) + " \"" + Utf8(FromWideZ(lpWindowName)) + "\"";
    auto fail = [&](DWORD error) -> HWND {
        SetLastError(error);
        LogCall("CreateWindowExW", detail + " -> 0");
        return nullptr;
    };
    DWORD error;
    if (InjectedFailure("CreateWindowExW", &error, {className}))
        return fail(error);
    DWORD process = CurrentProcess() != nullptr ? CurrentProcess()->id : 0;
    // The process's own class is looked up first, so it hides a built-in one of the same name.
    const ClassRecord *record = FindClass(process, className);
    if (record == nullptr && BuiltInClassProcedure(className) == nullptr)
        return fail(ERROR_CANNOT_FIND_WND_CLASS);
    bool child = (dwStyle & WS_CHILD) != 0;
    // The lookup sets its own last error on a miss; fail replaces it with the one meant for a
    // child without a parent.
    if (child && FindWindow(hWndParent) == nullptr)
        return fail(ERROR_TLW_WITH_WSCHILD);
    WindowSpec spec;
    // The spelling used at registration is kept, not the letter case of this call.
    spec.className = record != nullptr ? record->name : className;
    spec.text = FromWideZ(lpWindowName);
    spec.style = dwStyle;
    spec.exStyle = dwExStyle;
    // For a window that is not a child hMenu is a real menu, so the id stays 0.
    spec.id = child ? (int)reinterpret_cast<INT_PTR>(hMenu) : 0;
    spec.parent = hWndParent;
    spec.rect = RECT{X, Y, X + nWidth, Y + nHeight};
    spec.instance = hInstance;
    spec.procedure = record != nullptr ? record->wc.lpfnWndProc : nullptr;
    spec.classStyle = record != nullptr ? record->wc.style : 0;
    HWND handle = CreateWindowRecord(spec);
    Window *w = FindWindow(handle);
    // With the bit left on, ShowWindow below would see no change of visibility and send no
    // WM_SHOWWINDOW. The log entry made on creation still carries the requested style.
    w->style &= ~(DWORD)WS_VISIBLE;   // until it is shown below
    // Only sizable or non-popup top-level windows are held to the limits; a child or a fixed popup
    // keeps the size it asked for.
    if (!child && ((dwStyle & WS_THICKFRAME) || !(dwStyle & WS_POPUP))) {
        MINMAXINFO mm = QueryMinMax(handle);
        if ((w = FindWindow(handle)) == nullptr)
            return fail(ERROR_INVALID_WINDOW_HANDLE);
        // With the default limits on a 1024-wide screen, a width of 50 becomes 112 and one of 2000
        // becomes 1036.
        w->rect.right = w->rect.left + Clamp(nWidth, mm.ptMinTrackSize.x, mm.ptMaxTrackSize.x);
        w->rect.bottom = w->rect.top + Clamp(nHeight, mm.ptMinTrackSize.y, mm.ptMaxTrackSize.y);
    }
    // The structure lists height before width and y before x. It holds the requested size and
    // style, not the clamped size or the cleared WS_VISIBLE bit.
    CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X, (LONG)dwStyle,
                     lpWindowName, lpClassName, dwExStyle};
    if (!SendCreationMessages(handle, &cs))
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (dwStyle & WS_VISIBLE)
        ShowWindow(handle, SW_SHOW);
    // Showing and activating run the window's procedure, which may have destroyed it; a dead
    // handle must not be returned as a success.
    if (FindWindow(handle) == nullptr)
        return fail(ERROR_INVALID_WINDOW_HANDLE);
    LogCall("CreateWindowExW", detail + " -> " + Hex(handle));
    return handle;
}

/* The documented defaults: a close destroys the window, the close command closes it, activation
 * gives it the focus, creation goes on. */
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM)
{
    switch (Msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_SYSCOMMAND:
        // The system uses the low four bits of the command for itself, so they are masked off:
        // 0xF063 still counts as SC_CLOSE, 0xF060.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE)
            SetFocus(hWnd);
        return 0;
    default: return 0;
    }
}

// How a subclass passes a message on to the procedure it replaced. The procedure is called
// directly, without going through the window's stack, where it would reach the subclass again.
LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (lpPrevWndFunc == nullptr)
        return 0;
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    if (FindWindow(hWnd) == nullptr)
        return FALSE;
    PlaceWindow(hWnd, RECT{X, Y, X + nWidth, Y + nHeight}, bRepaint != FALSE);
    return TRUE;
}

// Uses the same constants as FrameOf and QueryMinMax, so a program that adds up frame sizes gets
// the client area it asked for. An unlisted index gives 0.
int WINAPI GetSystemMetrics(int nIndex)
{
    SIZE screen = ScreenSize();
    switch (nIndex) {
    case SM_CXSCREEN: return screen.cx;
    case SM_CYSCREEN: return screen.cy;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return kScrollBar;
    case SM_CYCAPTION: return kCaptionHeight;
    case SM_CXBORDER:
    case SM_CYBORDER: return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return kDialogFrame;
    case SM_CXFRAME:
    case SM_CYFRAME: return kSizingFrame;
    case SM_CXMINTRACK: return kMinTrackWidth;
    case SM_CYMINTRACK: return kMinTrackHeight;
    case SM_CXEDGE:
    case SM_CYEDGE: return kClientEdge;
    case SM_CXMAXTRACK: return screen.cx + kMaxTrackMargin;
    case SM_CYMAXTRACK: return screen.cy + kMaxTrackMargin;
    default: return 0;
    }
}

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

// Null stands both for a top-level window and for an unknown one; only the second sets the last
// error.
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

/* Returns whether the window was visible before. A change of visibility sends WM_SHOWWINDOW; a
 * top-level window shown is activated (unless the command says not to), one hidden while active
 * is deactivated. */
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    // This is the window's own bit: a child shown inside a hidden parent counts as having been
    // visible.
    bool was = (w->style & WS_VISIBLE) != 0;
    bool show = nCmdShow != SW_HIDE;
    if (show != was) {
        // Changed before the message goes out, so the handler already sees the new state.
        w->style = show ? (w->style | WS_VISIBLE) : (w->style & ~(DWORD)WS_VISIBLE);
        LogWindowChange(*w, show ? WindowEvent::Shown : WindowEvent::Hidden, std::u16string(), (LONG_PTR)nCmdShow);
        DeliverMessage(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
        if (show)
            InvalidateTree(hWnd);
    }
    // Outside the test above on purpose of effect: SW_SHOW on a window that is visible but not
    // active still activates it. The lookup is repeated because WM_SHOWWINDOW may have destroyed
    // it.
    if ((w = FindWindow(hWnd)) != nullptr && w->parent == nullptr) {
        if (show && Activates(nCmdShow) && GetActiveWindow() != hWnd)
            ActivateWindow(hWnd, WA_ACTIVE, true);
        else if (!show && GetActiveWindow() == hWnd)
            DeactivateContext(true);
    }
    LogCall("ShowWindow", Hex(hWnd) + " " + std::to_string(nCmdShow) + " -> " + std::to_string(was));
    return was ? TRUE : FALSE;
}

/* Paints the window now when it is to be painted (its children paint from the message loop). */
BOOL WINAPI UpdateWindow(HWND hWnd)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    LogCall("UpdateWindow", Hex(hWnd));
    if (w->invalid && IsWindowVisible(hWnd)) {
        // Cleared before the paint, so an invalidation made by the paint handler itself is kept. A
        // window hidden by itself or a parent stays invalid.
        w->invalid = false;
        DeliverMessage(hWnd, WM_PAINT, 0, 0);
    }
    return TRUE;
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return FALSE;
    // The text is changed directly and the window's procedure is not called; WM_SETTEXT sent
    // through SendMessageA ends up here too.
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
    // The count is checked before the cast, which would turn a negative one into a huge size.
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

// A result of 0 means either failure or an old value of 0. The new value is sign-extended to
// pointer width, and false marks the form that may not touch the window procedure.
LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong)
{
    LONG_PTR old = 0;
    return SetLong(hWnd, nIndex, dwNewLong, false, &old) ? (LONG)old : 0;
}

// The slots hold numbers and pointers, not text, so the A and W forms are the same.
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
 * parents' client origins. */
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return FALSE;
    *lpRect = w->rect;
    // A child at (5, 5) in a top-level window at (100, 50) with a border of 3 and no caption comes
    // out at (108, 58). All four edges move by the same amount, so the size is kept.
    for (Window *p = w->parent != nullptr ? FindWindow(w->parent) : nullptr; p != nullptr;
         p = p->parent != nullptr ? FindWindow(p->parent) : nullptr) {
        Frame f = FrameOf(p->style, p->exStyle);
        LONG dx = p->rect.left + f.left, dy = p->rect.top + f.top;
        lpRect->left += dx;
        lpRect->right += dx;
        lpRect->top += dy;
        lpRect->bottom += dy;
    }
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return FALSE;
    *lpRect = ClientRectOf(*w);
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
    // Counted in bytes of the ANSI text, without the terminator; SendMessageW counts UTF-16 units,
    // so a character of two ANSI bytes is 2 here and 1 there.
    case WM_GETTEXTLENGTH: return (LRESULT)Encode(w->text, CP_ACP).size();
    default: return DeliverMessage(hWnd, Msg, wParam, lParam);
    }
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return 0;
    // These three never reach the window's procedure, so a subclass does not see them; the rest go
    // through DeliverMessage.
    switch (Msg) {
    case WM_SETTEXT: return SetWindowTextW(hWnd, reinterpret_cast<LPCWSTR>(lParam));
    case WM_GETTEXT: return GetWindowTextW(hWnd, reinterpret_cast<LPWSTR>(lParam), (int)wParam);
    case WM_GETTEXTLENGTH: return (LRESULT)w->text.size();
    default: return DeliverMessage(hWnd, Msg, wParam, lParam);
    }
}

}  // extern "C"
