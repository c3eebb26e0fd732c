/* Whether the product's driver is installed: a driver of the USB setup class whose
 * MatchingDeviceId holds one of the product's USB ids, or else an INF path recorded in the
 * product key (always under the company key ORVA). */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kUsbClass9x[] = "SYSTEM\\CurrentControlSet\\Services\\Class\\USB";
constexpr char kUsbClassNt[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
constexpr char kFallbackKeyFormat[] = "SOFTWARE\\ORVA\\%s";
constexpr char kFirstInfValue[] = "0000";
constexpr size_t kIdLength = 4;
constexpr size_t kProductIdOffset = 5;

/* "vid_" and the entry's first four characters, "&pid_" and the four from its sixth on (the fixed
 * places of VVVV/PPPP), in lower case; a shorter entry gives what it has. */
void MatchingIdPattern(const char *entry, char *pattern, size_t size)
{
    size_t length = strlen(entry);
    const char *product = length > kProductIdOffset ? entry + kProductIdOffset : "";
    snprintf(pattern, size, "vid_%.*s&pid_%.*s", (int)kIdLength, entry, (int)kIdLength, product);
    LowerText(pattern);
}

const char *UsbClassKey(OsCode osCode)
{
    if (osCode >= kOsWindows98 && osCode <= kOsWindowsMe)
        return kUsbClass9x;
    if (osCode >= kOsWindows2000 && osCode <= kOsWindows7 + 2)
        return kUsbClassNt;
    return nullptr;
}

BOOL UsbDriverMatches(const char *classKey, const char *pattern)
{
    StringNode *drivers = nullptr;
    ListSubkeys(classKey, &drivers);
    BOOL matched = FALSE;
    for (StringNode *driver = drivers; driver != nullptr && !matched; driver = driver->next) {
        char path[kNodeTextSize], matchingId[kPathSize];
        if (driver->text[0] == 0 || !JoinPath(path, sizeof path, classKey, driver->text) ||
            !ReadStringValue(path, "MatchingDeviceId", matchingId, sizeof matchingId))
            continue;
        LowerText(matchingId);
        matched = ContainsText(matchingId, pattern);
    }
    FreeStringList(drivers);
    return matched;
}

}  // namespace

int CheckInstalledDriver(StringNode *vidPids, OsCode osCode, const char *productGuid)
{
    const char *classKey = UsbClassKey(osCode);
    for (const StringNode *entry = vidPids; entry != nullptr && classKey != nullptr; entry = entry->next) {
        char pattern[32];
        if (entry->text[0] == 0)
            continue;
        MatchingIdPattern(entry->text, pattern, sizeof pattern);
        if (UsbDriverMatches(classKey, pattern))
            return 1;
    }
    char productKey[kPathSize], firstInf[kPathSize];
    int length = snprintf(productKey, sizeof productKey, kFallbackKeyFormat, productGuid);
    if (length < 0 || (size_t)length >= sizeof productKey)
        return 0;
    return KeyExists(productKey) && ReadStringValue(productKey, kFirstInfValue, firstInf, sizeof firstInf) &&
                   firstInf[0] != 0
               ? 1
               : 0;
}
