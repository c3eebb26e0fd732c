/* The main window's procedure: its controls at creation, their layout at every size, its smallest
 * size, the focus kept across deactivation, the commands of the buttons, the colours of the terms
 * text and the prompts, and the end. Every message it handles returns 1. */
#include "front_end.h"

namespace {

constexpr int kMargin = 25;                // left and right of the prompts and the terms text
constexpr int kPromptHeight = 40;
constexpr int kTermsTextHeightLess = 160;  // the terms text is the client height less this
constexpr int kAgreePromptFromBottom = 100;
constexpr int kButtonsFromBottom = 50;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 23;

LRESULT AnswerStaticColors(WPARAM dc, LPARAM control)
{
    switch (GetDlgCtrlID(reinterpret_cast<HWND>(control))) {
    case IDC_TERMS_TEXT: return reinterpret_cast<LRESULT>(g_frontEnd.termsBrush);
    case IDC_READ_PROMPT:
    case IDC_AGREE_PROMPT:
        SetBkMode(reinterpret_cast<HDC>(dc), TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    default: return 0;
    }
}

}  // namespace

void LayoutControls(int width, int height)
{
    MoveWindow(g_frontEnd.readPrompt, kReadPromptSpec.x, kReadPromptSpec.y, width - 2 * kMargin, kPromptHeight, TRUE);
    MoveWindow(g_frontEnd.termsText, kTermsTextSpec.x, kTermsTextSpec.y, width - 2 * kMargin,
               height - kTermsTextHeightLess, TRUE);
    MoveWindow(g_frontEnd.agreePrompt, kMargin, height - kAgreePromptFromBottom, width - 2 * kMargin, kPromptHeight,
               TRUE);
    MoveWindow(g_frontEnd.agreeButton, width / 4, height - kButtonsFromBottom, kButtonWidth, kButtonHeight, TRUE);
    MoveWindow(g_frontEnd.disagreeButton, (width / 4) * 3 - kButtonWidth, height - kButtonsFromBottom, kButtonWidth,
               kButtonHeight, TRUE);
}

void HandleAgreementCommand(HWND, WORD command)
{
    switch (command) {
    case IDC_AGREE:
        LaunchSetupProgram();
        PostQuitMessage(0);
        break;
    case IDC_DISAGREE: PostQuitMessage(0); break;
    default: break;
    }
}

LRESULT CALLBACK AgreementWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        CreatePrompts(window);
        CreateButtons(window);
        LoadAgreementText(window);
        SetFocus(g_frontEnd.termsText);
        return 1;
    case WM_SIZE:
        LayoutControls(LOWORD(lParam), HIWORD(lParam));
        return 1;
    case WM_GETMINMAXINFO:
        reinterpret_cast<MINMAXINFO *>(lParam)->ptMinTrackSize.x = kWindowWidth;
        reinterpret_cast<MINMAXINFO *>(lParam)->ptMinTrackSize.y = kWindowHeight;
        return 1;
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE)
            g_frontEnd.focusWhenDeactivated = GetFocus();
        else
            SetFocus(g_frontEnd.focusWhenDeactivated);
        return 1;
    case WM_COMMAND:
        HandleAgreementCommand(window, LOWORD(wParam));
        return 1;
    case WM_CTLCOLORSTATIC:
        if (LRESULT brush = AnswerStaticColors(wParam, lParam))
            return brush;
        break;
    case WM_DESTROY:
        SetWindowLongPtrW(g_frontEnd.termsText, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_frontEnd.termsTextPrevious));
        SetWindowLongPtrW(g_frontEnd.agreeButton, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(g_frontEnd.agreeButtonPrevious));
        SetWindowLongPtrW(g_frontEnd.disagreeButton, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(g_frontEnd.disagreeButtonPrevious));
        PostQuitMessage(0);
        return 1;
    default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
