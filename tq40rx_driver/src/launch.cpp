/* The settings file beside the program, and the start of the setup program it names. */
#include "front_end.h"

#include <shlwapi.h>

static_assert(sizeof(void *) != 4 || sizeof(STARTUPINFOW) == 68, "STARTUPINFOW size");

void GetModulePath(LPWSTR path, DWORD chars)
{
    DWORD length = GetModuleFileNameW(nullptr, path, chars);
    if (length == 0 || length >= chars)
        path[0] = 0;
}

void GetModuleDirectory(LPWSTR folder, DWORD chars)
{
    GetModulePath(folder, chars);
    if (folder[0] != 0)
        PathRemoveFileSpecW(folder);
}

/* Without a module folder, or when the settings file's path does not fit, nothing is read. */
void ReadLaunchCommand()
{
    g_frontEnd.launchCommand[0] = 0;
    if (g_frontEnd.moduleFolder[0] == 0 || !PathAppendW(g_frontEnd.moduleFolder, kSettingsFileName))
        return;
    GetPrivateProfileStringW(kSettingsSection, kSettingsKey, L"", g_frontEnd.launchCommand, kCommandChars,
                             g_frontEnd.moduleFolder);
}

void LaunchSetupProgram()
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    CreateProcessW(nullptr, g_frontEnd.launchCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
}
