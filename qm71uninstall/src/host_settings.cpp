/* Restoring the host settings the bus driver changed. Its records live in the device's driver key:
 * SystemUpdates_NewValues holds what it wrote, SystemUpdates_OriginalValues what was there before
 * (absent when the host value did not exist). A record's name is the host value's kernel path,
 * "\Registry\" + "Machine" or "User" + "\" + key path + "\" + value name. A host value is put back
 * (or deleted, when it had no original) only while it still holds what the bus driver wrote, so a
 * value the user changed since stays. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kNewValuesKey[] = "SystemUpdates_NewValues";
constexpr char kOriginalValuesKey[] = "SystemUpdates_OriginalValues";
constexpr char kClassKey9x[] = "System\\CurrentControlSet\\Services\\Class";
constexpr char kClassKeyNt[] = "System\\CurrentControlSet\\Control\\Class";
constexpr char kKernelRoot[] = "\\Registry\\";
constexpr char kMachineHive[] = "Machine";
constexpr char kUserHive[] = "User";
constexpr size_t kRecordPathSize = 1024;
constexpr DWORD kRecordNameSize = 1024;
constexpr DWORD kRecordDataSize = 1024;

/* The record key's path: the driver key below the class key (or a full path), then the subkey. */
BOOL RecordKeyPath(const UninstallContext *context, const char *keyPath, BOOL fullPath, const char *subkey,
                   char *out)
{
    const char *base = context->osCode >= kOsWindows98 && context->osCode <= kOsWindowsMe ? kClassKey9x : kClassKeyNt;
    int length = fullPath ? snprintf(out, kRecordPathSize, "%s\\%s", keyPath, subkey)
                          : snprintf(out, kRecordPathSize, "%s\\%s\\%s", base, keyPath, subkey);
    return length >= 0 && (size_t)length < kRecordPathSize;
}

/* Splits a recorded name into its hive, key path and value name; FALSE for any other form. */
BOOL SplitRecordedName(char *name, HKEY *hive, const char **keyPath, const char **valueName)
{
    size_t rootLength = strlen(kKernelRoot);
    if (!StartsWithNoCase(name, kKernelRoot))
        return FALSE;
    char *hiveWord = name + rootLength;
    char *rest = strchr(hiveWord, '\\');
    if (rest == nullptr || rest[1] == 0)
        return FALSE;
    *rest++ = 0;
    char *lastSlash = const_cast<char *>(FindLastBackslash(rest));
    if (lastSlash == nullptr || lastSlash == rest || lastSlash[1] == 0)
        return FALSE;
    *lastSlash = 0;
    if (EqualNoCase(hiveWord, kMachineHive))
        *hive = HKEY_LOCAL_MACHINE;
    else if (EqualNoCase(hiveWord, kUserHive))
        *hive = HKEY_USERS;
    else
        return FALSE;
    *keyPath = rest;
    *valueName = lastSlash + 1;
    return TRUE;
}

}  // namespace

/* Restores every record of the driver key (a path below the class key, or with fullPath a full
 * HKLM path). A record whose name or data does not fit the buffers is skipped. The last status,
 * ERROR_BUFFER_OVERFLOW when a path does not fit, or the error of opening the new-values key. */
DWORD RestoreSystemUpdates(UninstallContext *context, const char *keyPath, BOOL fullPath)
{
    char newPath[kRecordPathSize], oldPath[kRecordPathSize];
    if (!RecordKeyPath(context, keyPath, fullPath, kNewValuesKey, newPath) ||
        !RecordKeyPath(context, keyPath, fullPath, kOriginalValuesKey, oldPath))
        return ERROR_BUFFER_OVERFLOW;
    HKEY newValues, oldValues = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, newPath, 0, KEY_READ, &newValues);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, oldPath, 0, KEY_READ, &oldValues) != ERROR_SUCCESS)
        oldValues = nullptr;
    DWORD result = ERROR_SUCCESS;
    for (DWORD index = 0;; index++) {
        char name[kRecordNameSize];
        BYTE data[kRecordDataSize], oldData[kRecordDataSize];
        DWORD nameLength = sizeof name, type = REG_NONE, size = sizeof data;
        LONG read = RegEnumValueA(newValues, index, name, &nameLength, nullptr, &type, data, &size);
        if (read == ERROR_MORE_DATA) {
            result = ERROR_MORE_DATA;
            continue;
        }
        if (read != ERROR_SUCCESS)
            break;
        DWORD oldType = REG_NONE, oldSize = sizeof oldData;
        LONG oldRead = oldValues != nullptr
                           ? RegQueryValueExA(oldValues, name, nullptr, &oldType, oldData, &oldSize)
                           : ERROR_FILE_NOT_FOUND;
        if (oldRead == ERROR_SUCCESS)
            result = RestoreSystemUpdateValue(context, name, type, data, size, oldType, oldData, oldSize);
        else if (oldRead == ERROR_FILE_NOT_FOUND)
            result = RestoreSystemUpdateValue(context, name, type, data, size, REG_NONE, nullptr, 0);
        else
            result = (DWORD)oldRead;
    }
    if (oldValues != nullptr)
        RegCloseKey(oldValues);
    RegCloseKey(newValues);
    return result;
}

/* One record: the host value is written back with its old type and data, or deleted when it had
 * none, only while it still has the recorded new type and data (0 when it differs). */
DWORD RestoreSystemUpdateValue(UninstallContext *, const char *recordedName, DWORD newType, const BYTE *newData,
                               DWORD newSize, DWORD oldType, const BYTE *oldData, DWORD oldSize)
{
    char name[kRecordNameSize];
    if (recordedName == nullptr || strlen(recordedName) >= sizeof name)
        return ERROR_BUFFER_OVERFLOW;
    memcpy(name, recordedName, strlen(recordedName) + 1);
    HKEY hive;
    const char *keyPath, *valueName;
    if (!SplitRecordedName(name, &hive, &keyPath, &valueName))
        return ERROR_PATH_NOT_FOUND;
    HKEY key;
    LONG status = RegOpenKeyExA(hive, keyPath, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    BYTE live[kRecordDataSize];
    DWORD liveType = REG_NONE, liveSize = sizeof live;
    status = RegQueryValueExA(key, valueName, nullptr, &liveType, live, &liveSize);
    bool unchanged = status == ERROR_SUCCESS && liveType == newType && liveSize == newSize &&
                     (newSize == 0 || (newData != nullptr && memcmp(live, newData, newSize) == 0));
    if (status == ERROR_SUCCESS && !unchanged)
        status = ERROR_SUCCESS;
    else if (unchanged && oldData != nullptr && oldSize != 0)
        status = RegSetValueExA(key, valueName, 0, oldType, oldData, oldSize);
    else if (unchanged)
        status = RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    return (DWORD)status;
}
