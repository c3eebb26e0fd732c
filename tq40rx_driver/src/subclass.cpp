/* The subclass procedures of Agree, Disagree and the terms text: the focused button looks like the
 * default button, and the keys move the focus, press a button or end the program. Each passes
 * every message on to the procedure it replaced afterwards. */
#include "front_end.h"

namespace {

// The three window procedures differ only in the SubclassSpec they pass to
// HandleSubclassedMessage, which changes the button look on focus changes and looks up pressed
// keys in the spec's table. The spec's member pointer leads to the replaced procedure in
// g_frontEnd, which Subclass must have stored.
void SetDefaultLook(HWND button, bool isDefault)
{
    LONG style = GetWindowLongW(button, GWL_STYLE);
    // BS_PUSHBUTTON is 0 and BS_DEFPUSHBUTTON is 1, so this one bit switches between the two
    // looks.
    SetWindowLongW(button, GWL_STYLE, isDefault ? style | BS_DEFPUSHBUTTON : style & ~(LONG)BS_DEFPUSHBUTTON);
}

void PerformKeyAction(HWND window, KeyAction action)
{
    switch (action) {
    case KeyAction::None: break;
    case KeyAction::FocusAgree: SetFocus(g_frontEnd.agreeButton); break;
    case KeyAction::FocusDisagree: SetFocus(g_frontEnd.disagreeButton); break;
    case KeyAction::FocusTerms: SetFocus(g_frontEnd.termsText); break;
    case KeyAction::EnterAgree:
        OutputDebugStringW(kEnterDebugText);
        // Sent rather than posted, so the parent has finished the command before the replaced
        // procedure sees the Enter key.
        SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(IDC_AGREE, 0), 0);
        break;
    case KeyAction::CommandDisagree: SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(IDC_DISAGREE, 0), 0); break;
    // Only requests the end: the key still goes to the replaced procedure, and the message loop
    // stops later with exit code 0.
    case KeyAction::Quit: PostQuitMessage(0); break;
    }
}

}  // namespace

LRESULT HandleSubclassedMessage(const SubclassSpec &spec, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        if (spec.showsDefault)
            SetDefaultLook(window, message == WM_SETFOCUS);
        break;
    case WM_KEYDOWN:
        // A key without a rule, such as Down in the terms text, is simply left to the replaced
        // procedure.
        for (size_t i = 0; i < spec.keyCount; i++) {
            if (spec.keys[i].key == wParam) {
                // A negative state means Shift is down: Tab on Agree then gives FocusTerms instead
                // of FocusDisagree. SetFocus sends the focus messages at once, so this function
                // can be re-entered before the call returns.
                PerformKeyAction(window, GetKeyState(VK_SHIFT) < 0 ? spec.keys[i].withShift : spec.keys[i].action);
                break;
            }
        }
        break;
    default: break;
    }
    return CallWindowProcW(g_frontEnd.*spec.previous, window, message, wParam, lParam);
}

LRESULT CALLBACK AgreeButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return HandleSubclassedMessage(kAgreeButtonSubclass, window, message, wParam, lParam);
}

LRESULT CALLBACK DisagreeButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return HandleSubclassedMessage(kDisagreeButtonSubclass, window, message, wParam, lParam);
}

LRESULT CALLBACK AgreementEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return HandleSubclassedMessage(kTermsTextSubclass, window, message, wParam, lParam);
}
