/* The operating-system code of the running system, its native processor architecture, and
 * whether this 32-bit program runs under WOW64. The two routines that not every system has are
 * looked up at run time. */
#include "uninstall.h"

#include <string.h>

namespace {

typedef VOID(WINAPI *GetNativeSystemInfoRoutine)(LPSYSTEM_INFO);
typedef BOOL(WINAPI *IsWow64ProcessRoutine)(HANDLE, PBOOL);

constexpr char kKernel32File[] = "\\kernel32.dll";
constexpr WORD kArchitectureUnknown = 0xFFFF;

/* The code of an NT 5.2 to 6.1 release: the x86 code, one more on AMD64, two more on IA64. */
OsCode ByArchitecture(OsCode x86Code)
{
    switch (GetNativeProcessorArchitecture()) {
    case PROCESSOR_ARCHITECTURE_INTEL: return x86Code;
    case PROCESSOR_ARCHITECTURE_AMD64: return x86Code + 1;
    case PROCESSOR_ARCHITECTURE_IA64: return x86Code + 2;
    default: return kOsUnsupported;
    }
}

OsCode Windows9xCode(const OSVERSIONINFOA &version)
{
    char servicePack = version.szCSDVersion[1];
    if (version.dwMajorVersion == 4 && version.dwMinorVersion == 0)
        return servicePack == 'B' || servicePack == 'C' ? kOsWindows95Osr2 : kOsWindows95;
    if (version.dwMajorVersion == 4 && version.dwMinorVersion == 10) {
        if (servicePack == 'A')
            return kOsWindows98Se;
        return LOWORD(version.dwBuildNumber) == 3000 ? kOsWindowsMe : kOsWindows98;
    }
    if (version.dwMajorVersion == 4 && version.dwMinorVersion == 90)
        return kOsWindowsMe;
    return kOsUnsupported;
}

OsCode WindowsNtCode(const OSVERSIONINFOA &version)
{
    DWORD major = version.dwMajorVersion, minor = version.dwMinorVersion;
    if (major <= 4)
        return kOsWindowsNt4;
    if (major == 5 && minor == 0)
        return kOsWindows2000;
    if (major == 5 && minor == 1)
        return kOsWindowsXp;
    if (major == 5 && minor == 2)
        return ByArchitecture(kOsServer2003);
    if (major == 6 && minor == 0)
        return ByArchitecture(kOsVista);
    if (major == 6 && minor == 1)
        return ByArchitecture(kOsWindows7);
    if (major >= 7)
        return kOsLaterNt;
    return kOsUnsupported;
}

}  // namespace

OsCode GetOsCode()
{
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version))
        return kOsUnsupported;
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
        return Windows9xCode(version);
    if (version.dwPlatformId == VER_PLATFORM_WIN32_NT)
        return WindowsNtCode(version);
    return kOsUnsupported;
}

/* What GetNativeSystemInfo of the system folder's kernel32.dll reports; 0xFFFF when the folder or
 * the routine is not there. */
WORD GetNativeProcessorArchitecture()
{
    char path[kPathSize];
    UINT length = GetSystemDirectoryA(path, sizeof path);
    if (length == 0 || length + sizeof kKernel32File > sizeof path)
        return kArchitectureUnknown;
    memcpy(path + length, kKernel32File, sizeof kKernel32File);
    HMODULE kernel32 = GetModuleHandleA(path);
    if (kernel32 == nullptr)
        return kArchitectureUnknown;
    auto routine = reinterpret_cast<GetNativeSystemInfoRoutine>(
        reinterpret_cast<void *>(GetProcAddress(kernel32, "GetNativeSystemInfo")));
    if (routine == nullptr)
        return kArchitectureUnknown;
    SYSTEM_INFO info;
    memset(&info, 0, sizeof info);
    routine(&info);
    return info.wProcessorArchitecture;
}

/* IsWow64Process for this process, when "kernel32" has it; FALSE otherwise. */
BOOL IsRunningUnderWow64()
{
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    if (kernel32 == nullptr)
        return FALSE;
    auto routine =
        reinterpret_cast<IsWow64ProcessRoutine>(reinterpret_cast<void *>(GetProcAddress(kernel32, "IsWow64Process")));
    BOOL wow64 = FALSE;
    if (routine == nullptr || !routine(GetCurrentProcess(), &wow64))
        return FALSE;
    return wow64 ? TRUE : FALSE;
}
