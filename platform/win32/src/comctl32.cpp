/*
 * COMCTL32's initialisation of the common controls. Both routines only record their call (with
 * InitCommonControlsEx's size and classes): the model's controls need no registration.
 */
#include "w32internal.h"

#include <commctrl.h>

#include <cstdio>

using namespace w32;

extern "C" {

void WINAPI InitCommonControls(void) { LogCall("InitCommonControls"); }

/* The record must be the documented 8 bytes. */
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce)
{
    if (picce == nullptr) {
        LogCall("InitCommonControlsEx", "null -> 0");
        return FALSE;
    }
    char detail[48];
    snprintf(detail, sizeof detail, "{%u, 0x%X} -> %d", (unsigned)picce->dwSize, (unsigned)picce->dwICC,
             picce->dwSize == sizeof(INITCOMMONCONTROLSEX));
    LogCall("InitCommonControlsEx", detail);
    return picce->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

}  // extern "C"
