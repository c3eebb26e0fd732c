/*
 * Modules: the system DLLs every process has loaded, each with the export table of the routines
 * programs look up at run time (by name or ordinal; some present only on the systems whose
 * profile says they export them), and the program's own module, whose resources resources.cpp
 * serves. A system DLL a test breaks (SetLibraryLoads) does not load.
 */
#include "w32internal.h"

#include <commctrl.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace w32 {

namespace {

struct SystemDll {
    const char16_t *name;
    uintptr_t base;
};

/* The DLLs the model's processes have loaded, at the bases their handles name. */
const SystemDll kSystemDlls[] = {
    {u"ntdll.dll", 0x7C900000},    {u"kernel32.dll", 0x7C800000}, {u"user32.dll", 0x7E410000},
    {u"gdi32.dll", 0x77F10000},    {u"advapi32.dll", 0x77DD0000}, {u"setupapi.dll", 0x77920000},
    {u"ole32.dll", 0x774E0000},    {u"oleaut32.dll", 0x77120000}, {u"msvcrt.dll", 0x77C10000},
    {u"shell32.dll", 0x7C9C0000},  {u"shlwapi.dll", 0x77F60000},  {u"comctl32.dll", 0x5D090000},
    {u"version.dll", 0x77C00000},
};

struct Export {
    const char16_t *dll;
    const char *name;
    WORD ordinal;                     // 0: found by name only
    FARPROC routine;
    bool MachineProfile::*exported;   // null: every system exports it
};

template <class F>
FARPROC Routine(F *f)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(f));
}

/* The routines a program finds with GetProcAddress; any other name is not found. */
const Export kExports[] = {
    {u"kernel32.dll", "GetNativeSystemInfo", 0, Routine(&GetNativeSystemInfo),
     &MachineProfile::exportsGetNativeSystemInfo},
    {u"kernel32.dll", "IsWow64Process", 0, Routine(&IsWow64Process), &MachineProfile::exportsIsWow64Process},
    {u"setupapi.dll", "SetupUninstallOEMInfA", 0, Routine(&SetupUninstallOEMInfA),
     &MachineProfile::exportsSetupUninstallOEMInf},
    {u"comctl32.dll", "InitCommonControls", 17, Routine(&InitCommonControls), nullptr},
    {u"comctl32.dll", "InitCommonControlsEx", 0, Routine(&InitCommonControlsEx), nullptr},
};

struct ModuleState {
    std::set<std::u16string> broken;   // upper-case names of the system DLLs that do not load
};

ModuleState &State() { return BootState<ModuleState>(); }

const SystemDll *DllOf(HMODULE module)
{
    for (const SystemDll &d : kSystemDlls)
        if (reinterpret_cast<HMODULE>(d.base) == module)
            return &d;
    return nullptr;
}

std::u16string FileNameOf(const std::u16string &path)
{
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

/* The module a name stands for: ".dll" is added to a name without an extension (a trailing '.'
 * means none); a name with a folder must be the module's full path. */
HMODULE ModuleNamed(std::u16string name)
{
    if (!name.empty() && name.back() == u'.')
        name.pop_back();
    else if (FileNameOf(name).find(u'.') == std::u16string::npos)
        name += u".dll";
    bool full = name.find(u'\\') != std::u16string::npos;
    std::u16string wanted = UpperAscii16(full ? fs::Normalize(name) : name);
    std::u16string systemDir = FromUtf8(Machine().systemDir);
    for (const SystemDll &d : kSystemDlls) {
        std::u16string candidate = full ? fs::Normalize(systemDir + u"\\" + d.name) : std::u16string(d.name);
        if (UpperAscii16(candidate) == wanted)
            return reinterpret_cast<HMODULE>(d.base);
    }
    if (Process *p = CurrentProcess()) {
        std::u16string own = full ? fs::Normalize(p->modulePath) : FileNameOf(p->modulePath);
        if (UpperAscii16(own) == wanted)
            return ProgramModule();
    }
    return nullptr;
}

/* GetModuleHandle: the program's own module for no name. */
HMODULE ModuleHandle(bool own, const std::u16string &name)
{
    if (own)
        return ProgramModule();
    HMODULE m = ModuleNamed(name);
    if (m == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return m;
}

std::u16string ModulePath(HMODULE module, bool *known)
{
    *known = true;
    if (module == nullptr || module == ProgramModule()) {
        Process *p = CurrentProcess();
        return p != nullptr ? p->modulePath : std::u16string();
    }
    if (const SystemDll *d = DllOf(module))
        return FromUtf8(Machine().systemDir) + u"\\" + d->name;
    *known = false;
    return std::u16string();
}

/* Only the system DLLs are there to load; each load is the process's until FreeLibrary. */
HMODULE LoadSystemLibrary(const char *routine, bool named, const std::u16string &name)
{
    HMODULE m = named ? ModuleNamed(name) : nullptr;
    if (m == nullptr || m == ProgramModule() || !LibraryLoads(DllOf(m)->name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        LogCall(routine, Utf8(name) + " -> 0");
        return nullptr;
    }
    Track("library", m, Utf8(DllOf(m)->name), [m] { FreeLibrary(m); });
    LogCall(routine, Utf8(name) + " -> " + Hex(m));
    return m;
}

}  // namespace

bool LibraryLoads(const std::u16string &dllName) { return State().broken.count(UpperAscii16(dllName)) == 0; }

void SetLibraryLoads(const std::string &dll, bool loads)
{
    std::u16string name = UpperAscii16(FromUtf8(dll));
    if (loads)
        State().broken.erase(name);
    else
        State().broken.insert(name);
}

}  // namespace w32

using namespace w32;

extern "C" {

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    return ModuleHandle(lpModuleName == nullptr, FromAnsiZ(lpModuleName));
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    return ModuleHandle(lpModuleName == nullptr, FromWideZ(lpModuleName));
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    return LoadSystemLibrary("LoadLibraryW", lpLibFileName != nullptr, FromWideZ(lpLibFileName));
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    return LoadSystemLibrary("LoadLibraryA", lpLibFileName != nullptr, FromAnsiZ(lpLibFileName));
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    LogCall("FreeLibrary", Hex(hLibModule));
    if (DllOf(hLibModule) == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    Untrack("library", hLibModule);
    return TRUE;
}

/* By name, or by ordinal (a value below 0x10000). */
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    const SystemDll *dll = DllOf(hModule);
    if (dll == nullptr && hModule != ProgramModule()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    bool byOrdinal = IS_INTRESOURCE(lpProcName);
    std::string what = byOrdinal ? "#" + std::to_string((WORD)reinterpret_cast<ULONG_PTR>(lpProcName)) : lpProcName;
    if (dll != nullptr && lpProcName != nullptr) {
        for (const Export &e : kExports) {
            bool named = byOrdinal ? e.ordinal != 0 && e.ordinal == (WORD)reinterpret_cast<ULONG_PTR>(lpProcName)
                                   : strcmp(e.name, lpProcName) == 0;
            if (std::u16string(e.dll) == dll->name && named && (e.exported == nullptr || Machine().*e.exported)) {
                LogCall("GetProcAddress", what + " -> found");
                return e.routine;
            }
        }
    }
    LogCall("GetProcAddress", what + " -> 0");
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

/* A path longer than the buffer is cut: on NT 6 and later it is terminated and the call sets
 * ERROR_INSUFFICIENT_BUFFER; earlier systems leave it unterminated. Either way the result is nSize.
 * The same for the W form. */
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    bool known;
    std::string path = Encode(ModulePath(hModule, &known), CP_ACP);
    if (!known) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        memcpy(lpFilename, path.c_str(), path.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return (DWORD)path.size();
    }
    bool terminates = Machine().platformId == VER_PLATFORM_WIN32_NT && Machine().majorVersion >= 6;
    memcpy(lpFilename, path.data(), terminates ? nSize - 1 : nSize);
    if (terminates) {
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    return nSize;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    bool known;
    std::u16string path = ModulePath(hModule, &known);
    LogCall("GetModuleFileNameW", Utf8(path));
    if (!known) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        CopyOutWide(path, lpFilename, nSize);
        SetLastError(ERROR_SUCCESS);
        return (DWORD)path.size();
    }
    bool terminates = Machine().platformId == VER_PLATFORM_WIN32_NT && Machine().majorVersion >= 6;
    std::copy(path.begin(), path.begin() + (terminates ? nSize - 1 : nSize), lpFilename);
    if (terminates) {
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    return nSize;
}

}  // extern "C"
