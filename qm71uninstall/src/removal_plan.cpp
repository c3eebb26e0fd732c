/* Planning of the removal: what of the product is on the system goes into the context's lists;
 * nothing on the system changes. The product's Uninstall entry and product key, the driver
 * binaries in the system folders, the extra keys, and then the devices, INF files and services
 * (on Windows 9x the collection of its registry). Every missing key, value or file only leaves its
 * list shorter; a text that does not fit its buffer is skipped, never used cut. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kUninstallStringValue[] = "UninstallString";
constexpr char kDefaultCompanyKey[] = "ORVA";
constexpr size_t kSwitchValueSize = 1024;
constexpr size_t kVidPidValueSize = 32;
constexpr DWORD kMaxNumberedValues = 0x10000;   // the names have four hexadecimal digits

/* The system folders a driver binary may be in, tried in this order. */
const char *const kNineXDriverFolders[] = {"System", "System32", "System32\\Drivers", "System\\Iosubsys",
                                           "System\\Vmm32", nullptr};
const char *const kNtDriverFolders[] = {"System32\\Drivers", "System32", nullptr};

void AddEntries(StringNode **list, TextList entries)
{
    for (TextList entry = entries; entry != nullptr && *entry != nullptr; entry++)
        PushString(list, *entry);
}

/* A folder or module path that did not fit its buffer is left empty, never used cut. */
void ReadSystemPaths(UninstallContext *context)
{
    UINT length = GetWindowsDirectoryA(context->windowsDir, sizeof context->windowsDir);
    if (length == 0 || length >= sizeof context->windowsDir)
        context->windowsDir[0] = 0;
    DWORD moduleLength = GetModuleFileNameA(nullptr, context->modulePath, sizeof context->modulePath);
    if (moduleLength == 0 || moduleLength >= sizeof context->modulePath)
        context->modulePath[0] = 0;
}

/* The first Uninstall entry (in the list's order, the reverse of enumeration) whose UninstallString
 * has this program's file name (both texts must hold a backslash) goes to keysToDelete. */
void FindOwnUninstallEntry(UninstallContext *context)
{
    const char *ownSlash = FindLastBackslash(context->modulePath);
    if (ownSlash == nullptr)
        return;
    StringNode *entries = nullptr;
    ListSubkeys(kUninstallKey, &entries);
    for (StringNode *entry = entries; entry != nullptr; entry = entry->next) {
        char path[kNodeTextSize], command[kPathSize];
        if (!JoinPath(path, sizeof path, kUninstallKey, entry->text) ||
            !ReadStringValue(path, kUninstallStringValue, command, sizeof command))
            continue;
        const char *slash = FindLastBackslash(command);
        if (slash != nullptr && EqualNoCase(slash, ownSlash)) {
            PushString(&context->keysToDelete, path);
            break;
        }
    }
    FreeStringList(entries);
}

/* Reads the values named by the prefix and the numbers 0, 1, ... as four lower-case hexadecimal
 * digits, into size bytes each (at most kPathSize), until the first missing or unreadable one; each
 * text goes through add. */
template <class Add>
void ReadNumberedValues(HKEY key, const char *prefix, DWORD size, Add add)
{
    for (DWORD index = 0; index < kMaxNumberedValues; index++) {
        char name[32], text[kPathSize];
        snprintf(name, sizeof name, "%s%4.4x", prefix, (unsigned)index);
        if (!QueryStringValue(key, name, text, size))
            return;
        add(text);
    }
}

/* The installation folder from the product's Uninstall entry: its UninstallString up to its last
 * backslash (the whole text when it has none). */
void ReadInstallPathFromUninstallEntry(UninstallContext *context)
{
    char path[kNodeTextSize];
    if (!JoinPath(path, sizeof path, kUninstallKey, context->descriptor->productName) ||
        !ReadStringValue(path, kUninstallStringValue, context->installPath, sizeof context->installPath))
        return;
    char *slash = const_cast<char *>(FindLastBackslash(context->installPath));
    if (slash != nullptr)
        *slash = 0;
}

/* Each driver binary of the list that exists in one of the system folders (the first that has it). */
void PlanDriverFiles(UninstallContext *context, TextList files)
{
    const char *const *folders = context->osCode < kOsWindows2000 ? kNineXDriverFolders : kNtDriverFolders;
    for (TextList name = files; name != nullptr && *name != nullptr; name++) {
        for (const char *const *folder = folders; *folder != nullptr; folder++) {
            char path[kPathSize];
            int length = snprintf(path, sizeof path, "%s\\%s\\%s", context->windowsDir, *folder, *name);
            if (length < 0 || (size_t)length >= sizeof path)
                continue;
            if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
                PushString(&context->filesToDelete, path);
                break;
            }
        }
    }
}

/* '-' limits an entry to OsCode 6 and below, '+' to 7 and above; the sign is not part of the path. */
void PlanExtraKeys(UninstallContext *context)
{
    for (TextList entry = context->descriptor->extraKeys; entry != nullptr && *entry != nullptr; entry++) {
        const char *key = *entry;
        if (key[0] == '-') {
            if (context->osCode <= kOsWindowsNt4)
                PushString(&context->keysToDelete, key + 1);
        } else if (key[0] == '+') {
            if (context->osCode >= kOsWindows2000)
                PushString(&context->keysToDelete, key + 1);
        } else {
            PushString(&context->keysToDelete, key);
        }
    }
}

}  // namespace

/* 1 when the product key exists (its values read into the context), 0 when the installation
 * folder came from the product's Uninstall entry instead. */
int ReadProductKey(UninstallContext *context)
{
    const DriverSetDescriptor *d = context->descriptor;
    const char *company = d->companyKeyName != nullptr && d->companyKeyName[0] != 0 ? d->companyKeyName
                                                                                   : kDefaultCompanyKey;
    int length = snprintf(context->productKeyPath, sizeof context->productKeyPath, "Software\\%s\\%s", company,
                          d->productGuid);
    HKEY key;
    if (length < 0 || (size_t)length >= sizeof context->productKeyPath ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, context->productKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        if (length < 0 || (size_t)length >= sizeof context->productKeyPath)
            context->productKeyPath[0] = 0;
        ReadInstallPathFromUninstallEntry(context);
        return 0;
    }
    PushString(&context->keysToDelete, context->productKeyPath);
    QueryStringValue(key, "InstallPath", context->installPath, sizeof context->installPath);
    context->hasCreatedPath = QueryStringValue(key, "CreatedPath", context->createdPath, sizeof context->createdPath);
    char switches[kSwitchValueSize];
    if (QueryStringValue(key, "UninstallerCmdLineSwitch", switches, sizeof switches))
        ParseSwitches(switches, context);
    ReadNumberedValues(key, "", kPathSize, [&](const char *infPath) {
        PushString(&context->filesToDelete, infPath);
        char pnf[kPathSize];
        if (context->osCode >= kOsWindows2000 && PnfCompanion(pnf, sizeof pnf, infPath))
            PushString(&context->filesToDelete, pnf);
    });
    ReadNumberedValues(key, "VIDPID", kVidPidValueSize, [&](const char *vidPid) {
        if (PushString(&context->vidPids, vidPid))
            context->vidPidsFromRegistry = 1;
    });
    ReadNumberedValues(key, "FILES", kPathSize, [&](const char *file) {
        if (PushString(&context->installFiles, file))
            context->filesFromRegistry = 1;
    });
    RegCloseKey(key);
    return 1;
}

/* The whole planning, once per run after the switches are parsed; it never fails. */
int PlanRemoval(UninstallContext *context)
{
    const DriverSetDescriptor *d = context->descriptor;
    ReadSystemPaths(context);
    FindOwnUninstallEntry(context);
    ReadProductKey(context);
    if (context->vidPids == nullptr)
        AddEntries(&context->vidPids, d->vidPidList);
    AddEntries(&context->enumeratorNames, d->enumeratorNames);
    PlanDriverFiles(context, d->driverFiles);
    PlanDriverFiles(context, d->moreDriverFiles);
    PlanExtraKeys(context);
    if (context->osCode < kOsWindows2000) {
        CollectWindows9xKeys(context);
    } else {
        CollectInstalledInfs(context);
        if (!context->leaveServiceRegistryKey)
            CollectServiceKeys(context);
    }
    return 0;
}

void FreeRemovalPlan(UninstallContext *context)
{
    context->vidPids = FreeStringList(context->vidPids);
    context->installFiles = FreeStringList(context->installFiles);
    context->enumeratorNames = FreeStringList(context->enumeratorNames);
    context->driverValues = FreeStringList(context->driverValues);
    context->filesToDelete = FreeStringList(context->filesToDelete);
    context->keysToDelete = FreeStringList(context->keysToDelete);
    context->valuesToDelete = FreeNodes(context->valuesToDelete);
    context->driverKeys = FreeStringList(context->driverKeys);
}
