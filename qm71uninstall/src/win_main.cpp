/* The program's entry: the ids of the dialog and its controls go into the product's descriptor,
 * and the run's result becomes the process exit code. */
#include "uninstall.h"

#include "../resource.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    ProductDescriptor.dialogId = IDD_UNINSTALL;
    ProductDescriptor.textControlId = IDC_UNINSTALL_TEXT;
    ProductDescriptor.uninstallButtonId = IDC_UNINSTALL_BUTTON;
    ProductDescriptor.cancelButtonId = IDC_CANCEL_BUTTON;
    return RunUninstaller(&ProductDescriptor, instance, previous, commandLine, showCommand);
}
