/*
 * SetupAPI's installation side: the restart prompt (recorded; the user declines it), INF string
 * fields, and the removal of an OEM INF file with its precompiled .pnf from the Windows INF folder.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>
#include <setupapi.h>

namespace w32 {

namespace {

const char16_t kClassRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";

/* Whether a driver key of an installed device names the INF (its InfPath value). */
bool InfInUse(const std::u16string &name)
{
    for (const std::u16string &cls : ntm::reg::ListSubkeys(kClassRoot))
        for (const std::u16string &instance : ntm::reg::ListSubkeys(std::u16string(kClassRoot) + u"\\" + cls)) {
            std::optional<std::u16string> inf =
                ntm::reg::GetString(std::u16string(kClassRoot) + u"\\" + cls + u"\\" + instance, u"InfPath");
            if (inf && UpperAscii16(*inf) == UpperAscii16(name))
                return true;
        }
    return false;
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

/* The prompt asks the user to restart; the model records it and the user declines. */
INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND, BOOL ScanOnly)
{
    if (ScanOnly && FileQueue == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (ScanOnly)
        return 0;
    RestartRecord record;
    record.routine = "SetupPromptReboot";
    RecordRestart(record);
    return SPFILEQ_REBOOT_RECOMMENDED;
}

/* The model opens no INF file, so no context names one. */
BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD, PSTR, DWORD, PDWORD)
{
    SetLastError(Context == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
}

/* InfFileName is a file name in the Windows INF folder; an INF a device's driver key still names
 * stays unless SUOI_FORCEDELETE is given. */
BOOL WINAPI SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved)
{
    std::u16string name = FromAnsiZ(InfFileName);
    if (InfFileName == nullptr || Reserved != nullptr || name.empty() || name.find(u'\\') != std::u16string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string folder = FromUtf8(Machine().windowsDir) + u"\\inf\\";
    fs::Entry *inf = fs::Find(folder + name);
    if (inf == nullptr || inf->folder) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!(Flags & SUOI_FORCEDELETE) && InfInUse(name)) {
        SetLastError(ERROR_INF_IN_USE_BY_DEVICES);
        return FALSE;
    }
    fs::Remove(folder + name);
    size_t dot = name.rfind(u'.');
    fs::Remove(folder + (dot == std::u16string::npos ? name : name.substr(0, dot)) + u".pnf");
    return TRUE;
}

}  // extern "C"
