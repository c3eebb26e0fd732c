/* Restart handling: running once more after the next start of Windows, the restart prompt, and a
 * restart without asking. */
#include "uninstall.h"

#include <stdio.h>

namespace {

constexpr char kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr char kRunOnceSwitch[] = "-ignore_before_reboot_cmd";

}  // namespace

/* Writes the RunOnce value: the module path in quotes (so that a path with blanks starts this
 * program), a blank and the switch that keeps the next run from deferring again. False when the
 * path is empty or the data would not fit the RunOnce buffer, or the write fails. */
BOOL RegisterRunAfterReboot(const char *valueName, const char *modulePath)
{
    if (modulePath == nullptr || modulePath[0] == 0)
        return FALSE;
    char data[kPathSize];
    int length = snprintf(data, sizeof data, "\"%s\" %s", modulePath, kRunOnceSwitch);
    if (length < 0 || (size_t)length >= sizeof data)
        return FALSE;
    return WriteStringValue(kRunOnceKey, valueName, data);
}

void PromptReboot() { SetupPromptReboot(nullptr, nullptr, FALSE); }

/* Enables the shutdown privilege where the system has one (not on 98, 98 SE and Me), then restarts
 * at once; failures are not reported. */
void ForceReboot(OsCode osCode)
{
    if (osCode != kOsWindows98 && osCode != kOsWindows98Se && osCode != kOsWindowsMe) {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            TOKEN_PRIVILEGES privileges;
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid))
                AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
            CloseHandle(token);
        }
    }
    ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
}
