/*
 * The Win32 model's shlwapi.h: the path routines programs use on buffers of MAX_PATH characters.
 */
#pragma once

#include "windows.h"

extern "C" {

/* Paths (shlwapi.cpp) */
WINBASEAPI BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
WINBASEAPI BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);

}  // extern "C"

#ifdef UNICODE
#define PathRemoveFileSpec PathRemoveFileSpecW
#define PathAppend PathAppendW
#endif
