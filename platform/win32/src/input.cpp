/*
 * Focus, activation and what the user does. Each context has one focus window and one active
 * top-level window. SetFocus first activates the top-level window of the window that gets the
 * focus; activation sends WM_ACTIVATE (WA_INACTIVE to the window that loses it first), and an
 * activation by the user or by showing a window gives the window itself the focus when its
 * WM_ACTIVATE left the focus elsewhere. The user's steps arrive as input: a click is the left
 * button going down and up on a control, a key goes down and up on the window with the focus
 * (with Shift held around it), and GetKeyState reports the Shift state of the input message
 * being handled.
 */
#include "w32internal.h"

#include <algorithm>

namespace w32 {

namespace {

constexpr LPARAM kKeyDownFlags = 1;            // one repeat
constexpr LPARAM kKeyUpFlags = (LPARAM)0xC0000001;   // one repeat, previously down, being released
constexpr SHORT kKeyDown = (SHORT)0xFF80;

/* Moves the focus (the window must belong to the calling context, or be null). */
HWND MoveFocus(ContextInput &input, HWND window)
{
    HWND previous = input.focus;
    if (previous == window)
        return previous;
    input.focus = window;
    if (window != nullptr)
        if (Window *w = FindWindow(window))
            LogWindowChange(*w, WindowEvent::Focused, std::u16string(), 0);
    if (previous != nullptr && IsWindow(previous))
        DeliverMessage(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window != nullptr && input.focus == window)
        DeliverMessage(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

void ClickControl(HWND target, int id)
{
    HWND control = FindControl(target, id);
    Window *t = FindWindow(target);
    std::string where = t != nullptr ? "\"" + Utf8(t->text) + "\"" : "no window";
    if (control == nullptr || !UserCanReach(control)) {
        ReportProblem("the script presses control " + std::to_string(id) + " of " + where + ", which " +
                      (control == nullptr ? "it does not have" : "the user cannot reach"));
        return;
    }
    PostInputMessage(control, WM_LBUTTONDOWN, MK_LBUTTON, 0, false);
    PostInputMessage(control, WM_LBUTTONUP, 0, 0, false);
}

void PressKey(WORD key, bool shift)
{
    ContextInput &input = InputOf();
    if (input.active == nullptr) {
        ReportProblem("the script presses key " + std::to_string(key) + " while no window of the program is active");
        return;
    }
    if (shift)
        PostInputMessage(nullptr, WM_KEYDOWN, VK_SHIFT, kKeyDownFlags, true);
    PostInputMessage(nullptr, WM_KEYDOWN, key, kKeyDownFlags, shift);
    PostInputMessage(nullptr, WM_KEYUP, key, kKeyUpFlags, shift);
    if (shift)
        PostInputMessage(nullptr, WM_KEYUP, VK_SHIFT, kKeyUpFlags, false);
}

/* The user drags the frame: the window's limits apply, and the window is repainted. */
void ResizeWindow(HWND target, int width, int height)
{
    Window *w = FindWindow(target);
    if (w == nullptr || w->parent != nullptr || !(w->style & WS_THICKFRAME)) {
        ReportProblem("the script resizes a window that has no sizing frame");
        return;
    }
    MINMAXINFO mm{};
    SIZE screen = ScreenSize();
    mm.ptMaxSize = POINT{screen.cx + 2 * kSizingFrame, screen.cy + 2 * kSizingFrame};
    mm.ptMaxPosition = POINT{-kSizingFrame, -kSizingFrame};
    mm.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
    mm.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    DeliverMessage(target, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    if ((w = FindWindow(target)) == nullptr)
        return;
    LONG cx = std::max(mm.ptMinTrackSize.x, std::min((LONG)width, mm.ptMaxTrackSize.x));
    LONG cy = std::max(mm.ptMinTrackSize.y, std::min((LONG)height, mm.ptMaxTrackSize.y));
    RECT rect{w->rect.left, w->rect.top, w->rect.left + cx, w->rect.top + cy};
    if (rect.right != w->rect.right || rect.bottom != w->rect.bottom)
        PlaceWindow(target, rect, true);
}

/* The close box: a dialog gets WM_CLOSE (unhandled, the dialog manager turns it into the Cancel
 * command); a window gets the close command. */
void CloseWindowByUser(HWND target)
{
    Window *w = FindWindow(target);
    if (w == nullptr) {
        ReportProblem("the script closes a window, and the program shows none");
        return;
    }
    if (DLGPROC proc = w->dialogProc) {
        if (!proc(target, WM_CLOSE, 0, 0))
            proc(target, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(target, IDCANCEL)));
        return;
    }
    DeliverMessage(target, WM_SYSCOMMAND, SC_CLOSE, 0);
}

}  // namespace

void ActivateWindow(HWND window, WORD how, bool userActivation)
{
    ContextInput &input = InputOf();
    HWND previous = input.active;
    if (previous == window || FindWindow(window) == nullptr)
        return;
    input.active = window;
    input.lastActive = window;
    if (previous != nullptr && IsWindow(previous))
        DeliverMessage(previous, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(window));
    if (input.active != window)
        return;
    DeliverMessage(window, WM_ACTIVATE, MAKEWPARAM(how, 0), reinterpret_cast<LPARAM>(previous));
    if (userActivation && input.active == window && IsWindow(window) &&
        (input.focus == nullptr || TopLevelOf(input.focus) != window))
        MoveFocus(input, window);
}

void DeactivateContext(bool notify)
{
    ContextInput &input = InputOf();
    HWND previous = input.active;
    if (previous == nullptr)
        return;
    input.active = nullptr;
    if (notify)
        DeliverMessage(previous, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
    HWND focus = input.focus;
    input.focus = nullptr;
    if (notify && focus != nullptr && IsWindow(focus))
        DeliverMessage(focus, WM_KILLFOCUS, 0, 0);
}

void ForgetWindowInput(HWND window)
{
    Window *w = FindWindow(window);
    if (w == nullptr)
        return;
    ContextInput &input = InputOf(w->thread);
    if (input.focus == window)
        input.focus = nullptr;
    if (input.active == window)
        input.active = nullptr;
    if (input.lastActive == window)
        input.lastActive = nullptr;
}

HWND UserTargetWindow()
{
    ContextInput &input = InputOf();
    return input.active != nullptr ? input.active : input.lastActive;
}

void PerformUserStep(const UserStep &step, HWND target)
{
    switch (step.kind) {
    case StepKind::PressButton: ClickControl(target, step.value); break;
    case StepKind::PressKey: PressKey((WORD)step.value, step.second != 0); break;
    case StepKind::SwitchAway: DeactivateContext(true); break;
    case StepKind::SwitchBack:
        if (target == nullptr || GetActiveWindow() == target)
            ReportProblem("the script switches back to the program, which is not in the background");
        else
            ActivateWindow(target, step.second ? WA_CLICKACTIVE : WA_ACTIVE, true);
        break;
    case StepKind::Resize: ResizeWindow(target, step.value, step.second); break;
    case StepKind::Close: CloseWindowByUser(target); break;
    case StepKind::Inspect: step.look(target); break;
    default: ReportProblem("the script's step \"" + DescribeStep(step) + "\" came while the program waited for input"); break;
    }
}

}  // namespace w32

using namespace w32;

extern "C" {

/* The focus moves within the calling context; a window of another context is refused. */
HWND WINAPI SetFocus(HWND hWnd)
{
    ContextInput &input = InputOf();
    if (hWnd == nullptr) {
        LogCall("SetFocus", "0");
        return MoveFocus(input, nullptr);
    }
    Window *w = FindWindow(hWnd);
    if (w == nullptr)
        return nullptr;
    if (w->thread != KeGetCurrentThread()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    LogCall("SetFocus", Hex(hWnd));
    HWND top = TopLevelOf(hWnd);
    if (input.active != top) {
        ActivateWindow(top, WA_ACTIVE, false);
        if (!IsWindow(hWnd) || input.active != top)
            return nullptr;
    }
    return MoveFocus(input, hWnd);
}

HWND WINAPI GetFocus(void) { return InputOf().focus; }

HWND WINAPI GetActiveWindow(void) { return InputOf().active; }

/* Only Shift is held by the model's user. */
SHORT WINAPI GetKeyState(int nVirtKey) { return nVirtKey == VK_SHIFT && InputOf().shift ? kKeyDown : 0; }

}  // extern "C"
