/* The controls of the window: the two prompts, the two buttons and the terms text, each created
 * from its row of the control table with its font, then given its text; the buttons and the terms
 * text are subclassed. */
#include "front_end.h"

#include <cstring>

namespace {

constexpr BYTE kByteOrderMark[2] = {0xFF, 0xFE};

HWND CreateTextControl(HWND parent, const ControlSpec &spec)
{
    HWND control = CreateControl(parent, spec);
    WCHAR text[kPromptChars];
    if (LoadStringW(g_frontEnd.instance, spec.textId, text, kPromptChars) == 0)
        text[0] = 0;
    SetDlgItemTextW(parent, spec.id, text);
    return control;
}

/* Keeps the procedure the subclass replaces. */
void Subclass(HWND control, WNDPROC procedure, WNDPROC FrontEnd::*previous)
{
    g_frontEnd.*previous =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure)));
}

}  // namespace

HWND CreateControl(HWND parent, const ControlSpec &spec)
{
    HWND control = CreateWindowExW(spec.exStyle, spec.className, L"", spec.style, spec.x, spec.y, spec.width,
                                   spec.height, parent, reinterpret_cast<HMENU>((INT_PTR)spec.id),
                                   g_frontEnd.instance, nullptr);
    HFONT font = spec.font == ControlFont::Text ? g_frontEnd.textFont : g_frontEnd.buttonFont;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), MAKELPARAM(TRUE, 0));
    return control;
}

void CreatePrompts(HWND window)
{
    g_frontEnd.readPrompt = CreateTextControl(window, kReadPromptSpec);
    g_frontEnd.agreePrompt = CreateTextControl(window, kAgreePromptSpec);
}

void CreateButtons(HWND window)
{
    g_frontEnd.agreeButton = CreateTextControl(window, kAgreeButtonSpec);
    g_frontEnd.disagreeButton = CreateTextControl(window, kDisagreeButtonSpec);
    Subclass(g_frontEnd.agreeButton, AgreeButtonProc, &FrontEnd::agreeButtonPrevious);
    Subclass(g_frontEnd.disagreeButton, DisagreeButtonProc, &FrontEnd::disagreeButtonPrevious);
}

/* The resource has no terminator of its own: the copy is zero-filled, its size rounded up to
 * whole characters and a terminator added, so that an odd-sized resource is read in bounds. A
 * missing resource gives an empty text; one that does not begin with the byte-order mark is
 * shown from its first byte. */
void LoadAgreementText(HWND window)
{
    g_frontEnd.termsText = CreateControl(window, kTermsTextSpec);
    HRSRC resource = FindResourceW(g_frontEnd.instance, MAKEINTRESOURCEW(IDR_TERMS), kTermsType);
    DWORD size = resource != nullptr ? SizeofResource(g_frontEnd.instance, resource) : 0;
    HGLOBAL loaded = resource != nullptr ? LoadResource(g_frontEnd.instance, resource) : nullptr;
    const BYTE *data = loaded != nullptr ? static_cast<const BYTE *>(LockResource(loaded)) : nullptr;
    if (data == nullptr)
        size = 0;
    SIZE_T bytes = (((SIZE_T)size + 1) & ~(SIZE_T)1) + sizeof(WCHAR);
    BYTE *copy = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
    if (copy != nullptr) {
        if (size != 0)
            memcpy(copy, data, size);
        const BYTE *text = copy;
        if (size >= sizeof kByteOrderMark && memcmp(copy, kByteOrderMark, sizeof kByteOrderMark) == 0)
            text += sizeof kByteOrderMark;
        SetWindowTextW(g_frontEnd.termsText, reinterpret_cast<LPCWSTR>(text));
        HeapFree(GetProcessHeap(), 0, copy);
    }
    Subclass(g_frontEnd.termsText, AgreementEditProc, &FrontEnd::termsTextPrevious);
}
