/*
 * The machine a program runs on: one table of profiles (every release a program may tell apart,
 * with its version texts, its processor and WOW64, the OsVersionCode the kernel's support-driver
 * stand-ins report on it, its ANSI code page and which run-time looked-up routines its DLLs
 * export), the clean machine each one starts as, and the version and system-information routines
 * that report it. Windows 8 and later report 6.2 to a program without a supported-OS manifest.
 */
#include "w32internal.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace w32 {

namespace {

// Short names for the platform and processor constants, which keep the table rows below narrow.
// Code further down compares a profile's platform or architecture against these same values.
constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
constexpr DWORD k9x = VER_PLATFORM_WIN32_WINDOWS;
constexpr WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr WORD kAmd64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr WORD kIa64 = PROCESSOR_ARCHITECTURE_IA64;

/* On 9x the high word of the build number holds the major and minor version. */
constexpr DWORD Build9x(DWORD major, DWORD minor, DWORD build) { return major << 24 | minor << 16 | build; }

// Packs a version as major in the high word and minor in the low word, so 5.81 becomes 5 << 16 |
// 81 and HIWORD and LOWORD take it apart again in CreateCleanFiles.
constexpr DWORD Version(WORD major, WORD minor) { return (DWORD)major << 16 | minor; }

/* The COMCTL32.DLL each release brings, as a program that asks for the 6.0 assembly in its
 * manifest finds it. */
DWORD CommonControlsVersion(DWORD platform, DWORD major, DWORD minor, DWORD build)
{
    // On 9x only the minor version and the low word of the build decide. The mask is needed
    // because Build9x puts the version in the upper bits: Windows 98 SE passes 4.10 with build
    // 2222 packed below 0x040A, and only the masked 2222 reaches the comparison that yields 5.80.
    if (platform == VER_PLATFORM_WIN32_WINDOWS) {
        // Build 950 gets 4.0, while OSR2 with build 1111 has the same minor version and gets 4.70.
        if (minor == 0)
            return (build & 0xFFFF) <= 950 ? Version(4, 0) : Version(4, 70);
        if (minor == 10)
            return (build & 0xFFFF) < 2222 ? Version(4, 72) : Version(5, 80);
        // Any other 9x minor version ends here; in the table that is Millennium Edition, with
        // minor 90.
        return Version(5, 81);
    }
    if (major < 5)
        return Version(4, 70);
    // Windows 2000 (5.0) gets 5.81; XP and Server 2003 (5.1 and 5.2) get 6.0.
    if (major == 5)
        return minor == 0 ? Version(5, 81) : Version(6, 0);
    return Version(6, 10);
}

// Builds one table row. The arguments are stored as given; the common-controls version and the
// three folders are derived from platform, version and processor, so a row cannot contradict
// itself on them. The last three arguments are all bool, so the compiler does not notice two of
// them swapped.
MachineProfile Make(const char *name, const char *product, DWORD platform, DWORD major, DWORD minor, DWORD build,
                    const char *csd, WORD servicePack, BYTE productType, WORD architecture, ULONG osVersionCode,
                    bool nativeSystemInfo, bool isWow64Process, bool uninstallOemInf)
{
    MachineProfile p;
    p.name = name;
    p.productName = product;
    p.platformId = platform;
    p.majorVersion = major;
    p.minorVersion = minor;
    p.buildNumber = build;
    p.csdVersion = csd;
    p.servicePackMajor = servicePack;
    p.productType = productType;
    p.nativeArchitecture = architecture;
    p.osVersionCode = osVersionCode;
    p.exportsGetNativeSystemInfo = nativeSystemInfo;
    p.exportsIsWow64Process = isWow64Process;
    p.exportsSetupUninstallOEMInf = uninstallOemInf;
    p.commonControlsVersion = CommonControlsVersion(platform, major, minor, build);
    // The platform has to be tested before the version: 9x has major version 4 like NT 4, and
    // would otherwise get the WINNT folders.
    if (platform == k9x) {
        p.windowsDir = "C:\\WINDOWS";
        p.systemDir = "C:\\WINDOWS\\SYSTEM";
    } else if (major < 5 || (major == 5 && minor == 0)) {
        p.windowsDir = "C:\\WINNT";
        p.systemDir = "C:\\WINNT\\system32";
    } else if (major == 5) {
        p.windowsDir = "C:\\WINDOWS";
        p.systemDir = "C:\\WINDOWS\\system32";
    } else {
        // From version 6 on only the spelling differs from XP, which shows in any text a program
        // builds from these folders.
        p.windowsDir = "C:\\Windows";
        p.systemDir = "C:\\Windows\\system32";
    }
    // Programs here are 32-bit, so on every processor but x86, Itanium included, their program
    // folder is the one with the (x86) suffix.
    p.programFilesDir = architecture == kX86 ? "C:\\Program Files" : "C:\\Program Files (x86)";
    return p;
}

constexpr BYTE kWorkstation = VER_NT_WORKSTATION;
constexpr BYTE kServer = VER_NT_SERVER;

/* name, product, platform, version, build, service-pack text and number, product type, processor,
 * OsVersionCode, exports GetNativeSystemInfo / IsWow64Process / SetupUninstallOEMInfA */
const std::vector<MachineProfile> &Table()
{
    // Built on the first call and kept until the program ends, so references into it stay valid,
    // and code that runs during static initialisation can use it too. The 8, 8.1 and 10 rows share
    // version 6.2 and build 9200; for one processor only the names and the OsVersionCode (13, 14,
    // 15) tell them apart. The 9x rows give 0 as product type, which is neither workstation nor
    // server.
    static const std::vector<MachineProfile> table = {
        Make("win95", "Windows 95", k9x, 4, 0, Build9x(4, 0, 950), "", 0, 0, kX86, 1, false, false, false),
        Make("win95osr2", "Windows 95 OSR2", k9x, 4, 0, Build9x(4, 0, 1111), " B", 0, 0, kX86, 1, false, false, false),
        Make("win98", "Windows 98", k9x, 4, 10, Build9x(4, 10, 1998), " ", 0, 0, kX86, 1, false, false, false),
        Make("win98se", "Windows 98 Second Edition", k9x, 4, 10, Build9x(4, 10, 2222), " A ", 0, 0, kX86, 2, false,
             false, false),
        Make("winme", "Windows Millennium Edition", k9x, 4, 90, Build9x(4, 90, 3000), " ", 0, 0, kX86, 3, false, false,
             false),
        Make("winnt4", "Windows NT Workstation 4.0", kNt, 4, 0, 1381, "Service Pack 6", 6, kWorkstation, kX86, 0, false,
             false, false),
        Make("win2000", "Windows 2000 Professional", kNt, 5, 0, 2195, "Service Pack 4", 4, kWorkstation, kX86, 4, false,
             false, false),
        Make("winxp", "Windows XP Professional", kNt, 5, 1, 2600, "Service Pack 3", 3, kWorkstation, kX86, 5, true,
             true, true),
        Make("win2003", "Windows Server 2003", kNt, 5, 2, 3790, "Service Pack 2", 2, kServer, kX86, 6, true, true,
             true),
        Make("winxp-x64", "Windows XP Professional x64 Edition", kNt, 5, 2, 3790, "Service Pack 2", 2, kWorkstation,
             kAmd64, 6, true, true, true),
        Make("win2003-ia64", "Windows Server 2003 for Itanium-based Systems", kNt, 5, 2, 3790, "Service Pack 2", 2,
             kServer, kIa64, 6, true, true, true),
        Make("vista", "Windows Vista Business", kNt, 6, 0, 6002, "Service Pack 2", 2, kWorkstation, kX86, 7, true,
             true, true),
        Make("vista-x64", "Windows Vista Business x64", kNt, 6, 0, 6002, "Service Pack 2", 2, kWorkstation, kAmd64, 7,
             true, true, true),
        Make("win2008-ia64", "Windows Server 2008 for Itanium-based Systems", kNt, 6, 0, 6002, "Service Pack 2", 2,
             kServer, kIa64, 7, true, true, true),
        Make("win7", "Windows 7 Professional", kNt, 6, 1, 7601, "Service Pack 1", 1, kWorkstation, kX86, 12, true,
             true, true),
        Make("win7-x64", "Windows 7 Professional x64", kNt, 6, 1, 7601, "Service Pack 1", 1, kWorkstation, kAmd64, 12,
             true, true, true),
        Make("win2008r2-ia64", "Windows Server 2008 R2 for Itanium-based Systems", kNt, 6, 1, 7601, "Service Pack 1",
             1, kServer, kIa64, 12, true, true, true),
        Make("win8", "Windows 8 Pro", kNt, 6, 2, 9200, "", 0, kWorkstation, kX86, 13, true, true, true),
        Make("win8-x64", "Windows 8 Pro x64", kNt, 6, 2, 9200, "", 0, kWorkstation, kAmd64, 13, true, true, true),
        Make("win81-x64", "Windows 8.1 Pro x64", kNt, 6, 2, 9200, "", 0, kWorkstation, kAmd64, 14, true, true, true),
        Make("win10", "Windows 10 Pro", kNt, 6, 2, 9200, "", 0, kWorkstation, kX86, 15, true, true, true),
        Make("win10-x64", "Windows 10 Pro x64", kNt, 6, 2, 9200, "", 0, kWorkstation, kAmd64, 15, true, true, true),
    };
    return table;
}

/* The DLLs every clean system folder holds (ntdll only on NT). */
const char *const kSystemFiles[] = {
    "kernel32.dll", "user32.dll",  "gdi32.dll",   "advapi32.dll", "setupapi.dll", "ole32.dll",
    "oleaut32.dll", "msvcrt.dll",  "shell32.dll", "shlwapi.dll",  "comctl32.dll", "version.dll",
};

/* Keys below HKEY_LOCAL_MACHINE that every installation has. */
const char16_t *const kCommonKeys[] = {
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};
// Created only for profiles with security; the 9x list below takes its place for the others.
const char16_t *const kNtKeys[] = {
    u"System\\CurrentControlSet\\Control\\Class",
    u"System\\CurrentControlSet\\Control\\DeviceClasses",
    u"System\\CurrentControlSet\\Control\\Session Manager",
    u"System\\CurrentControlSet\\Control\\UsbFlags",
};
const char16_t *const k9xKeys[] = {
    u"System\\CurrentControlSet\\Services\\Class",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name",
};

// Kernel names of the registry roots, as the model's registry routines take them;
// HKEY_LOCAL_MACHINE is the first.
const char16_t kMachineRoot[] = u"\\Registry\\Machine";
const char16_t kUsersRoot[] = u"\\Registry\\User";

struct MachineState {
    // A state that UseMachine has not set yet describes Windows 7 x86. Profile throws for an
    // unknown name, so the table must keep its "win7" row or no state can be constructed.
    MachineProfile profile = Profile("win7");
};

std::u16string Wide(const std::string &utf8) { return FromUtf8(utf8); }

/* Administrators and SYSTEM may do everything, Users may read; Administrators own the hive. */
KeySecurity HiveSecurity()
{
    KeySecurity s;
    s.owner = kAdministratorsSid;
    // CONTAINER_INHERIT_ACE passes each entry on to subkeys, so a descriptor on a root also
    // describes what is below it.
    s.dacl = {
        Ace{true, KEY_ALL_ACCESS, kSystemSid, CONTAINER_INHERIT_ACE},
        Ace{true, KEY_ALL_ACCESS, kAdministratorsSid, CONTAINER_INHERIT_ACE},
        Ace{true, KEY_READ, kUsersSid, CONTAINER_INHERIT_ACE},
    };
    return s;
}

// Writes the keys and values a fresh installation has. HasSecurity acts as the switch between NT
// and 9x, as it does in CreateCleanFiles and UseMachine.
void CreateCleanRegistry(const MachineProfile &p)
{
    for (const char16_t *key : kCommonKeys)
        ntm::reg::CreateKey(std::u16string(kMachineRoot) + u"\\" + key);
    std::u16string currentVersion = std::u16string(kMachineRoot) + u"\\Software\\Microsoft\\Windows\\CurrentVersion";
    ntm::reg::SetString(currentVersion, u"ProgramFilesDir", Wide(p.programFilesDir));
    // On NT the product name is written a second time below "Windows NT", so a program finds it
    // under either key.
    ntm::reg::SetString(currentVersion, u"ProductName", Wide(p.productName));
    if (p.HasSecurity()) {
        for (const char16_t *key : kNtKeys)
            ntm::reg::CreateKey(std::u16string(kMachineRoot) + u"\\" + key);
        std::u16string nt = std::u16string(kMachineRoot) + u"\\Software\\Microsoft\\Windows NT\\CurrentVersion";
        ntm::reg::SetString(nt, u"ProductName", Wide(p.productName));
        // Major and minor as decimal text, "6.1" for Windows 7. The build number next to it needs
        // no mask, since NT builds carry no version in their high word.
        ntm::reg::SetString(nt, u"CurrentVersion",
                            Wide(std::to_string(p.majorVersion) + "." + std::to_string(p.minorVersion)));
        ntm::reg::SetString(nt, u"CurrentBuildNumber", Wide(std::to_string(p.buildNumber)));
        // Without a service pack the value is absent rather than empty, so a query for it on the
        // Windows 8 and later profiles finds nothing.
        if (!p.csdVersion.empty())
            ntm::reg::SetString(nt, u"CSDVersion", Wide(p.csdVersion));
        SetKeySecurity(kMachineRoot, HiveSecurity());
        SetKeySecurity(kUsersRoot, HiveSecurity());
    } else {
        for (const char16_t *key : k9xKeys)
            ntm::reg::CreateKey(std::u16string(kMachineRoot) + u"\\" + key);
    }
}

// Lays out the folders first and the files in them afterwards.
void CreateCleanFiles(const MachineProfile &p)
{
    AddFolder(p.windowsDir);
    AddFolder(p.systemDir);
    AddFolder(p.windowsDir + "\\inf");
    AddFolder(p.programFilesDir);
    // A 64-bit machine has both program folders. On x86 this is the same path as the line before,
    // so AddFolder has to accept a folder that already exists.
    AddFolder("C:\\Program Files");
    if (p.HasSecurity()) {
        AddFolder(p.systemDir + "\\drivers");
        AddFile(p.systemDir + "\\ntdll.dll");
    } else {
        AddFolder(p.systemDir + "\\IOSUBSYS");
        AddFolder(p.systemDir + "\\VMM32");
    }
    for (const char *file : kSystemFiles)
        AddFile(p.systemDir + "\\" + file);
    // Comes after the loop that creates comctl32.dll, because it gives that file its version. The
    // packed value is split again: 5.81 becomes 5, 81, 0, 0.
    SetFileVersion(p.systemDir + "\\comctl32.dll",
                   FileVersion{HIWORD(p.commonControlsVersion), LOWORD(p.commonControlsVersion), 0, 0});
    if (!p.HasSecurity()) {
        AddFolder(p.windowsDir + "\\inf\\other");
        AddFolder(p.windowsDir + "\\System32\\Drivers");
        AddFile(p.windowsDir + "\\COMMAND.COM");
        WriteDriverDatabase();
    }
}

// Length rules shared by the ANSI directory routines. The length is taken after conversion, in
// bytes of the ANSI text. "C:\WINDOWS" has 10 characters: a size of 11 copies it and returns 10,
// while a size of 10 or a null buffer writes nothing and returns 11.
UINT CopyOutAnsi(const std::string &utf8, LPSTR buffer, UINT size)
{
    std::string text = ToAnsi(utf8);
    if (buffer == nullptr || size <= text.size())
        return (UINT)text.size() + 1;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return (UINT)text.size();
}

// The same rules as CopyOutAnsi, counted in UTF-16 units instead of bytes.
UINT CopyOutWideText(const std::string &utf8, LPWSTR buffer, UINT size)
{
    std::u16string text = FromUtf8(utf8);
    if (buffer == nullptr || size <= text.size())
        return (UINT)text.size() + 1;
    CopyOutWide(text, buffer, size);
    return (UINT)text.size();
}

/* The fields both OSVERSIONINFO forms share. */
template <class Info>
void FillVersion(Info *info)
{
    // dwOSVersionInfoSize is left alone, because GetVersionExA reads it again after this call to
    // choose the form. On 9x the build number goes out with the version in its high word: Windows
    // 98 reports 0x040A07CE, which is 4, 10 and 1998.
    const MachineProfile &m = Machine();
    info->dwMajorVersion = m.majorVersion;
    info->dwMinorVersion = m.minorVersion;
    info->dwBuildNumber = m.buildNumber;
    info->dwPlatformId = m.platformId;
}

void FillSystemInfo(LPSYSTEM_INFO info, WORD architecture)
{
    // Clears the fields not set below, such as the processor revision, so nothing from the
    // caller's memory remains in them.
    memset(info, 0, sizeof *info);
    info->wProcessorArchitecture = architecture;
    info->dwPageSize = 4096;
    // The usual 2 GB user range of a 32-bit process without its lowest and highest 64 KB. It does
    // not depend on the architecture argument.
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
    // The mask has one bit per processor and must agree with the count on the next line.
    info->dwActiveProcessorMask = 1;
    info->dwNumberOfProcessors = 1;
    // The documented processor type numbers for x64, Itanium and Pentium; anything that is neither
    // x64 nor Itanium counts as Pentium.
    info->dwProcessorType = architecture == kAmd64 ? 8664 : architecture == kIa64 ? 2200 : 586;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

}  // namespace

const std::vector<MachineProfile> &MachineProfiles() { return Table(); }

// Finds a profile by its exact, case-sensitive short name, such as "win7-x64". The reference
// points into the static table and stays valid; an unknown name throws instead of falling back to
// a default.
const MachineProfile &Profile(const std::string &name)
{
    for (const MachineProfile &p : Table())
        if (p.name == name)
            return p;
    throw std::invalid_argument("no machine profile named " + name);
}

// Turns the current boot into the given machine. The profile is copied, so the caller's object
// need not outlive the call. The version code and registry layout are set before files and keys
// are created, so the clean machine is built with the model already configured for it.
void UseMachine(const MachineProfile &profile)
{
    BootState<MachineState>().profile = profile;
    ntm::SetOsVersionCode(profile.osVersionCode);
    ntm::pnp::SetRegistryLayout(profile.HasSecurity() ? ntm::pnp::RegistryLayout::WindowsNt
                                                      : ntm::pnp::RegistryLayout::Windows9x);
    CreateCleanFiles(profile);
    CreateCleanRegistry(profile);
}

// Refers to the stored copy, not to the table, so a later UseMachine in the same boot changes what
// a held reference shows.
const MachineProfile &Machine() { return BootState<MachineState>().profile; }

}  // namespace w32

using namespace w32;

extern "C" {

/* Accepts the 148-byte OSVERSIONINFOA and the 156-byte OSVERSIONINFOEXA. */
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    // The caller must set the size member before the call, since it is the only sign of which form
    // was passed. The null test comes first so that the size is not read through a null pointer.
    if (lpVersionInformation == nullptr || (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                                            lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const MachineProfile &m = Machine();
    FillVersion(lpVersionInformation);
    // Clearing the whole array first supplies the terminator: the copy below takes at most one
    // byte less than the array holds and adds no zero of its own.
    memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    std::string csd = ToAnsi(m.csdVersion);
    memcpy(lpVersionInformation->szCSDVersion, csd.data(),
           std::min(csd.size(), sizeof lpVersionInformation->szCSDVersion - 1));
    // The extra fields lie behind the end of the short form, so writing them without this test
    // would overwrite the caller's memory.
    if (lpVersionInformation->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        auto *ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
        ex->wServicePackMajor = m.servicePackMajor;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = m.productType;
        ex->wReserved = 0;
    }
    return TRUE;
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    // Only the size of the plain wide form passes; the extended form's size fails like any other.
    if (lpVersionInformation == nullptr || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    FillVersion(lpVersionInformation);
    // 128 is the capacity of szCSDVersion in characters, not bytes.
    CopyOutWide(FromUtf8(Machine().csdVersion), lpVersionInformation->szCSDVersion, 128);
    return TRUE;
}

/* What a 32-bit process sees: x86, also under WOW64. */
void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) { FillSystemInfo(lpSystemInfo, PROCESSOR_ARCHITECTURE_INTEL); }

/* The system's own processor, also for a process under WOW64. */
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    // On an x64 profile this gives processor type 8664 where GetSystemInfo still gives 586; a
    // program can compare the two to recognise a 64-bit system.
    FillSystemInfo(lpSystemInfo, Machine().nativeArchitecture);
}

/* Only the current process's pseudo-handle is known. */
BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process)
{
    // Both failures set the same error and leave the result unwritten, so a caller must check the
    // return value before reading it.
    if (hProcess != GetCurrentProcess() || Wow64Process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *Wow64Process = Machine().Wow64() ? TRUE : FALSE;
    return TRUE;
}

/* The length without the terminator; the size needed (with it) when the buffer is too small. */
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) { return CopyOutAnsi(Machine().systemDir, lpBuffer, uSize); }
UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    // uSize counts characters here, and bytes in the ANSI form.
    return CopyOutWideText(Machine().systemDir, lpBuffer, uSize);
}
UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    // Same return rules as the system directory: a result of uSize or more means that nothing was
    // copied.
    return CopyOutAnsi(Machine().windowsDir, lpBuffer, uSize);
}
UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    return CopyOutWideText(Machine().windowsDir, lpBuffer, uSize);
}

}  // extern "C"
