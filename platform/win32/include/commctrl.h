/*
 * The Win32 model's commctrl.h: initialising the common controls of COMCTL32. InitCommonControls
 * is exported by every version (ordinal 17); InitCommonControlsEx from 4.70 on, so a program that
 * runs on older systems looks it up at run time.
 */
#pragma once

#include "windows.h"

#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_WIN95_CLASSES 0x000000FF
#define ICC_INTERNET_CLASSES 0x00000800

typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

extern "C" {

/* The common controls (comctl32.cpp) */
WINBASEAPI void WINAPI InitCommonControls(void);
WINBASEAPI BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce);

}  // extern "C"
