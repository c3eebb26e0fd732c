/* The uninstall dialog: the product's texts in dialog template 102, then, on the Uninstall button,
 * the removal itself inside the button's message, with the progress text shown and both buttons
 * hidden. */
#include "uninstall.h"

namespace {

/* The template's style without the system menu (and with it the close box) and the font flag. */
constexpr DWORD kRemovalDialogStyle = WS_POPUP | WS_CAPTION | DS_CENTER | DS_SETFOREGROUND | DS_MODALFRAME;
static_assert(kRemovalDialogStyle == 0x80C00A80, "the dialog's style");

constexpr char kDefaultProgressText[] = "Uninstalling...";

/* The run the open dialog belongs to (one dialog per run). */
UninstallContext *g_dialogContext = nullptr;

}  // namespace

int ShowUninstallDialog(HINSTANCE instance, UninstallContext *context)
{
    return (int)DialogBoxParamA(instance, MAKEINTRESOURCEA(context->descriptor->dialogId), nullptr, UninstallDlgProc,
                                reinterpret_cast<LPARAM>(context));
}

/* The removal runs synchronously inside WM_COMMAND and ends the dialog with its result; Cancel and
 * a close end it with kExitCancelled. */
INT_PTR CALLBACK UninstallDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        g_dialogContext = reinterpret_cast<UninstallContext *>(lParam);
        const DriverSetDescriptor *d = g_dialogContext->descriptor;
        SetWindowLongA(dialog, GWL_STYLE, (LONG)kRemovalDialogStyle);
        SetWindowTextA(dialog, d->dialogTitle);
        SetDlgItemTextA(dialog, d->textControlId, d->dialogText);
        SetDlgItemTextA(dialog, d->uninstallButtonId, d->uninstallCaption);
        SetDlgItemTextA(dialog, d->cancelButtonId, d->cancelCaption);
        return FALSE;
    }
    case WM_COMMAND: {
        if (g_dialogContext == nullptr)
            return FALSE;
        const DriverSetDescriptor *d = g_dialogContext->descriptor;
        WORD id = LOWORD(wParam);
        if (id == d->uninstallButtonId) {
            SetDlgItemTextA(dialog, d->textControlId, d->progressText != nullptr ? d->progressText : kDefaultProgressText);
            ShowWindow(GetDlgItem(dialog, d->uninstallButtonId), SW_HIDE);
            ShowWindow(GetDlgItem(dialog, d->cancelButtonId), SW_HIDE);
            UpdateWindow(dialog);
            EndDialog(dialog, PerformRemoval(g_dialogContext));
            return TRUE;
        }
        if (id == d->cancelButtonId) {
            EndDialog(dialog, kExitCancelled);
            return TRUE;
        }
        return FALSE;
    }
    case WM_CLOSE:
        if (g_dialogContext == nullptr)
            return FALSE;
        EndDialog(dialog, kExitCancelled);
        return TRUE;
    default:
        return FALSE;
    }
}
