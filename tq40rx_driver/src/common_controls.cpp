/* The common controls, initialised by COMCTL32's version: before 4.70 with InitCommonControls,
 * from 4.70 on with InitCommonControlsEx, which older versions lack and so is looked up. */
#include "front_end.h"

#include <commctrl.h>

namespace {

typedef BOOL(WINAPI *InitCommonControlsExRoutine)(const INITCOMMONCONTROLSEX *);

}  // namespace

DWORD GetFileVersionMs(LPCWSTR fileName)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(fileName, &handle);
    if (size == 0)
        return 0;
    void *block = HeapAlloc(GetProcessHeap(), 0, size);
    if (block == nullptr)
        return 0;
    DWORD versionMs = 0;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoW(fileName, handle, size, block) &&
        VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID *>(&fixed), &length) && length >= sizeof *fixed)
        versionMs = fixed->dwFileVersionMS;
    HeapFree(GetProcessHeap(), 0, block);
    return versionMs;
}

void InitCommonControlsByVersion()
{
    g_frontEnd.commonControls = LoadLibraryW(kCommonControlsName);
    if (g_frontEnd.commonControls == nullptr)
        return;
    if (GetFileVersionMs(kCommonControlsName) < kCommonControlsExVersion) {
        InitCommonControls();
        return;
    }
    auto initEx = reinterpret_cast<InitCommonControlsExRoutine>(
        reinterpret_cast<void *>(GetProcAddress(g_frontEnd.commonControls, kInitCommonControlsExName)));
    if (initEx == nullptr)
        return;
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_INTERNET_CLASSES};
    initEx(&classes);
}
