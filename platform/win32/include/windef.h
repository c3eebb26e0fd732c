/*
 * The Win32 model's windef.h: the handle types, message parameters and geometry records every
 * Win32 header shares. x64 widths, as the model runs.
 */
#pragma once

#include "winnt.h"

#define WINAPI
#define WINBASEAPI
#define WINUSERAPI
#define WINADVAPI
#define WINGDIAPI
#define APIENTRY
#define CALLBACK

typedef LONG_PTR INT_PTR, *PINT_PTR;
typedef ULONG_PTR UINT_PTR, *PUINT_PTR;
typedef UINT *PUINT;
/* Pointer-wide on x64, so messages can carry addresses; storing one in a DWORD would drop the
   upper half. */
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

/* Gives each handle its own pointer type, so passing an HFONT for an HBRUSH fails to compile. The
   struct is only a tag, and its member is not for use. */
#define DECLARE_HANDLE(name) \
    struct name##__ {        \
        int unused;          \
    };                       \
    typedef struct name##__ *name

DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HFONT);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HRSRC);
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HKEY *PHKEY;

typedef INT_PTR(WINAPI *FARPROC)();

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

/* Two DWORDs need only 4-byte alignment, so copy both halves into a 64-bit integer instead of
   casting the address. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
