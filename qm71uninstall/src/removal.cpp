/* The removal of what the plan holds, in its order: the devices (disabled, then removed with their
 * host settings restored) and the IgnoreHWSerNum values, or on Windows 9x the driver database;
 * the planned key trees and values; the planned files and OEM INF files; the installation folder;
 * the network components. No step stops the removal; what cannot be removed stays. */
#include "uninstall.h"

#include <string.h>

namespace {

typedef BOOL(WINAPI *UninstallOemInfRoutine)(PCSTR, DWORD, PVOID);

constexpr char kSetupApiModule[] = "SETUPAPI.DLL";
constexpr char kUninstallOemInfRoutine[] = "SetupUninstallOEMInfA";
constexpr char kDriverIndexFile[] = "inf\\drvidx.bin";
constexpr char kDriverDataFile[] = "inf\\drvdata.bin";

bool UsesOemInfRemoval(OsCode code) { return code >= kOsVista && code <= kOsWindows7 + 2; }

/* The devices of Windows 2000 and later. FALSE when a device of the product's interface class could
 * not be disabled (or the set could not be opened): then no device is removed. */
BOOL RemoveDevices(UninstallContext *context)
{
    BOOL disabled = DisableInterfaceDevices(context);
    if (disabled) {
        RemoveMatchingDevices(context);
        if (!context->leaveServiceRegistryKey)
            context->rebootNeeded = 1;
    }
    if (!context->leaveIgnoreHwSerNum && DeleteIgnoreHwSerNumValues(context->vidPids) &&
        !context->leaveServiceRegistryKey)
        context->rebootNeeded = 1;
    return disabled;
}

void DeleteDriverDatabase(UninstallContext *context)
{
    const char *const files[] = {kDriverIndexFile, kDriverDataFile};
    for (const char *file : files) {
        char path[kPathSize];
        if (JoinPath(path, sizeof path, context->windowsDir, file))
            ForceDeleteFile(path);
    }
    context->rebootNeeded = 1;
}

void DeleteKeys(UninstallContext *context)
{
    for (const StringNode *key = context->keysToDelete; key != nullptr; key = key->next) {
        if (context->osCode < kOsWindows2000)
            RestoreSystemUpdates(context, key->text, TRUE);
        DeleteKeyTree(key->text);
    }
}

/* The planned files: with -removepnfsonly only the ".pnf" ones; on Vista and 7 an OEM INF goes
 * through SetupUninstallOEMInfA (which takes its .pnf with it), and when that routine is missing
 * neither is touched. */
void DeleteFiles(UninstallContext *context)
{
    HMODULE setupApi = nullptr;
    UninstallOemInfRoutine uninstallOemInf = nullptr;
    bool oemRemoval = UsesOemInfRemoval(context->osCode);
    if (oemRemoval && (setupApi = LoadLibraryA(kSetupApiModule)) != nullptr)
        uninstallOemInf = reinterpret_cast<UninstallOemInfRoutine>(
            reinterpret_cast<void *>(GetProcAddress(setupApi, kUninstallOemInfRoutine)));
    for (const StringNode *file = context->filesToDelete; file != nullptr; file = file->next) {
        char lower[kNodeTextSize];
        memcpy(lower, file->text, sizeof lower);
        LowerText(lower);
        if (context->removePnfsOnly) {
            if (ContainsText(lower, ".pnf"))
                ForceDeleteFile(file->text);
        } else if (oemRemoval && ContainsText(lower, ".inf")) {
            if (uninstallOemInf != nullptr)
                uninstallOemInf(FileNamePart(file->text), 0, nullptr);
        } else if (!oemRemoval || !ContainsText(lower, ".pnf")) {
            ForceDeleteFile(file->text);
        }
    }
    if (setupApi != nullptr)
        FreeLibrary(setupApi);
}

/* Each list in order, until its first component that does not go. */
void RemoveNetComponents(UninstallContext *context)
{
    const DriverSetDescriptor *d = context->descriptor;
    const WideTextList lists[] = {d->netComponentsA, d->netComponentsB};
    for (WideTextList list : lists)
        for (WideTextList id = list; id != nullptr && *id != nullptr; id++)
            if (RemoveNetComponent(*id, context, &context->rebootNeeded) != S_OK)
                break;
}

}  // namespace

/* 0, or kExitDeviceConnected when a device of the product's interface class could not be disabled
 * (the rest of the removal is done all the same); a needed restart is reported in rebootNeeded. */
int PerformRemoval(UninstallContext *context)
{
    BOOL devicesRemoved = TRUE;
    if (context->osCode >= kOsWindows2000)
        devicesRemoved = RemoveDevices(context);
    else
        DeleteDriverDatabase(context);
    DeleteKeys(context);
    DeleteCollectedValues(context->valuesToDelete);
    DeleteFiles(context);
    if (!context->leaveSource && context->installPath[0] != 0)
        RemoveInstallFolder(context);
    RemoveNetComponents(context);
    return devicesRemoved ? kExitSuccess : kExitDeviceConnected;
}

BOOL DeleteCollectedValues(const KeyValueNode *values)
{
    BOOL all = TRUE;
    for (const KeyValueNode *value = values; value != nullptr; value = value->next)
        if (!DeleteValueForced(value->keyPath, value->valueName))
            all = FALSE;
    return all;
}

BOOL ForceDeleteFile(const char *path)
{
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileA(path);
}
