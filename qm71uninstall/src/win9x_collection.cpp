/* The Windows 9x planning: the product's hardware keys below HKLM\Enum, the driver keys below
 * Services\Class that their Driver values name, the INF files those name in inf\other, and the
 * setup engine's "OEM Name" values that carry the product's file prefix. Paths are below
 * HKEY_LOCAL_MACHINE; a path that does not fit its buffer is skipped. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kEnumKey[] = "Enum";
constexpr char kEnumRoot[] = "Enum\\Root";
constexpr char kEnumSoftware[] = "Enum\\SW";
constexpr char kEnumUsbStorage[] = "Enum\\USBSTOR";
constexpr char kEnumPci[] = "Enum\\PCI";
constexpr char kEnumOrvaCeb[] = "Enum\\ORVACEB";
constexpr char kClassKey[] = "System\\CurrentControlSet\\Services\\Class";
constexpr char kOemNameKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
constexpr char kOtherInfFolder[] = "inf\\other";
constexpr size_t kInfPathSize = 128;
constexpr char kMicrosoft[] = "Microsoft";

/* Runs visit for each subkey of the key (its full path), the list freed afterwards. */
template <class Visit>
void ForEachSubkey(const char *keyPath, Visit visit)
{
    StringNode *subkeys = nullptr;
    ListSubkeys(keyPath, &subkeys);
    for (StringNode *sub = subkeys; sub != nullptr; sub = sub->next) {
        char path[kNodeTextSize];
        if (JoinPath(path, sizeof path, keyPath, sub->text))
            visit(path, sub->text);
    }
    FreeStringList(subkeys);
}

}  // namespace

/* Each instance subkey's Driver value goes to the list. */
BOOL CollectDriverValues(const char *deviceKeyPath, StringNode **list)
{
    BOOL added = FALSE;
    ForEachSubkey(deviceKeyPath, [&](const char *instance, char *) {
        char driver[kNodeTextSize];
        if (ReadStringValue(instance, "Driver", driver, sizeof driver) && PushString(list, driver))
            added = TRUE;
    });
    return added;
}

BOOL CollectEnumerator(const char *enumeratorName, UninstallContext *context)
{
    char path[kNodeTextSize];
    if (!JoinPath(path, sizeof path, kEnumKey, enumeratorName) || !KeyExists(path))
        return FALSE;
    PushString(&context->keysToDelete, path);
    ForEachSubkey(path, [&](const char *device, char *) { CollectDriverValues(device, &context->driverValues); });
    return TRUE;
}

BOOL CollectEnumKey(const char *base, const char *name, UninstallContext *context)
{
    char path[kNodeTextSize];
    if (!JoinPath(path, sizeof path, base, name) || !KeyExists(path))
        return FALSE;
    PushString(&context->keysToDelete, path);
    return CollectDriverValues(path, &context->driverValues);
}

/* The name, upper-cased in place, read as "VID_%x&PID_%x"; an entry "%x/%x" matches with the
 * vendor id alone, or with both ids when the name has both. */
BOOL EnumKeyNameMatchesVidPid(char *deviceKeyName, const StringNode *vidPids)
{
    UpperText(deviceKeyName);
    unsigned vendor = 0, product = 0;
    int read = sscanf(deviceKeyName, "VID_%x&PID_%x", &vendor, &product);
    if (read < 1)
        return FALSE;
    for (const StringNode *entry = vidPids; entry != nullptr; entry = entry->next) {
        unsigned entryVendor = 0, entryProduct = 0;
        int entryRead = sscanf(entry->text, "%x/%x", &entryVendor, &entryProduct);
        if (entryRead == 1 && entryVendor == vendor)
            return TRUE;
        if (entryRead == 2 && read == 2 && entryVendor == vendor && entryProduct == product)
            return TRUE;
    }
    return FALSE;
}

BOOL CollectVidPidEnumKeys(UninstallContext *context)
{
    BOOL collected = FALSE;
    ForEachSubkey(kEnumKey, [&](const char *bus, char *) {
        ForEachSubkey(bus, [&](const char *, char *name) {
            char path[kNodeTextSize];
            if (!EnumKeyNameMatchesVidPid(name, context->vidPids) || !JoinPath(path, sizeof path, bus, name))
                return;
            PushString(&context->keysToDelete, path);
            if (CollectDriverValues(path, &context->driverValues))
                collected = TRUE;
        });
    });
    return collected;
}

/* The "OEM Name" values whose names hold the file prefix (letter case aside); the key stays. */
int CollectOemNameValues(UninstallContext *context)
{
    char prefix[kNodeTextSize];
    snprintf(prefix, sizeof prefix, "%s", context->descriptor->filePrefix);
    LowerText(prefix);
    StringNode *names = nullptr;
    ListValueNames(kOemNameKey, &names);
    for (StringNode *name = names; name != nullptr; name = name->next) {
        char lower[kNodeTextSize];
        snprintf(lower, sizeof lower, "%s", name->text);
        LowerText(lower);
        if (ContainsText(lower, prefix))
            PushKeyValue(&context->valuesToDelete, kOemNameKey, name->text);
    }
    FreeStringList(names);
    return 0;
}

/* Instances whose HardwareId holds an enumerator name (no USB ids); their Driver values. */
BOOL CollectMatchingInstances(const char *deviceKeyPath, const StringNode *enumeratorNames, StringNode **list)
{
    BOOL matched = FALSE;
    ForEachSubkey(deviceKeyPath, [&](const char *instance, char *) {
        char hardwareId[kNodeTextSize], driver[kNodeTextSize];
        if (!ReadStringValue(instance, "HardwareId", hardwareId, sizeof hardwareId) ||
            !HardwareIdMatches(hardwareId, nullptr, enumeratorNames))
            return;
        matched = TRUE;
        if (ReadStringValue(instance, "Driver", driver, sizeof driver))
            PushString(list, driver);
    });
    return matched;
}

BOOL CollectBusDevices(const char *busKeyPath, UninstallContext *context)
{
    BOOL matched = FALSE;
    ForEachSubkey(busKeyPath, [&](const char *device, char *) {
        if (CollectMatchingInstances(device, context->enumeratorNames, &context->driverValues)) {
            PushString(&context->keysToDelete, device);
            matched = TRUE;
        }
    });
    return matched;
}

/* Every driver key a Driver value names is deleted; its INF in inf\other only when the key has the
 * marker subkey or a provider other than Microsoft (and an InfPath). */
BOOL CollectClassKeys(UninstallContext *context)
{
    BOOL taken = FALSE;
    for (const StringNode *driver = context->driverValues; driver != nullptr; driver = driver->next) {
        char classKey[kNodeTextSize], marker[kNodeTextSize];
        if (!JoinPath(classKey, sizeof classKey, kClassKey, driver->text))
            continue;
        PushString(&context->keysToDelete, classKey);
        char infPath[kInfPathSize], provider[kPathSize];
        ReadStringValue(classKey, "InfPath", infPath, sizeof infPath);
        BOOL product = (JoinPath(marker, sizeof marker, classKey, context->descriptor->productGuid) &&
                        KeyExists(marker)) ||
                       (ReadStringValue(classKey, "ProviderName", provider, sizeof provider) &&
                        !EqualNoCase(provider, kMicrosoft));
        char folder[kPathSize], path[kPathSize];
        if (product && infPath[0] != 0 && JoinPath(folder, sizeof folder, context->windowsDir, kOtherInfFolder) &&
            JoinPath(path, sizeof path, folder, infPath) && PushString(&context->filesToDelete, path))
            taken = TRUE;
    }
    return taken;
}

/* The collection, in its order. */
void CollectWindows9xKeys(UninstallContext *context)
{
    for (const StringNode *name = context->enumeratorNames; name != nullptr; name = name->next) {
        CollectEnumerator(name->text, context);
        CollectEnumKey(kEnumRoot, name->text, context);
        CollectEnumKey(kEnumSoftware, name->text, context);
    }
    CollectVidPidEnumKeys(context);
    CollectOemNameValues(context);
    if (context->osCode == kOsWindowsMe)
        CollectBusDevices(kEnumUsbStorage, context);
    CollectBusDevices(kEnumPci, context);
    CollectBusDevices(kEnumOrvaCeb, context);
    CollectClassKeys(context);
}
