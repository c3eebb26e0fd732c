/* The one matching rule for hardware ids: an id belongs to the product when, in lower case, it
 * holds the pattern of one of the USB ids or one of the enumerator names. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kVendorIdLength = 4;
constexpr size_t kProductIdOffset = 5;   // after "VVVV/"

/* "vid_vvvv" for a bare vendor id, "vid_vvvv&pid_pppp" for VVVV/PPPP, in lower case; FALSE when
 * the entry does not fit the pattern's buffer. */
BOOL UsbIdPattern(const char *entry, char *pattern, size_t size)
{
    const char *slash = strchr(entry, '/');
    int length;
    if (slash == nullptr) {
        length = snprintf(pattern, size, "vid_%s", entry);
    } else {
        const char *productId = strlen(entry) >= kProductIdOffset ? entry + kProductIdOffset : "";
        length = snprintf(pattern, size, "vid_%.*s&pid_%s", (int)(slash - entry), entry, productId);
    }
    if (length < 0 || (size_t)length >= size)
        return FALSE;
    LowerText(pattern);
    return TRUE;
}

}  // namespace

/* The hardware id is matched on its first 1023 characters; either list may be empty. */
BOOL HardwareIdMatches(const char *hardwareId, const StringNode *vidPids, const StringNode *enumeratorNames)
{
    static_assert(kVendorIdLength < kProductIdOffset, "the product id follows the vendor id and its '/'");
    char id[kNodeTextSize];
    snprintf(id, sizeof id, "%s", hardwareId);
    LowerText(id);
    for (const StringNode *entry = vidPids; entry != nullptr; entry = entry->next) {
        char pattern[kNodeTextSize + 16];
        if (UsbIdPattern(entry->text, pattern, sizeof pattern) && ContainsText(id, pattern))
            return TRUE;
    }
    for (const StringNode *name = enumeratorNames; name != nullptr; name = name->next) {
        char pattern[kNodeTextSize];
        snprintf(pattern, sizeof pattern, "%s", name->text);
        LowerText(pattern);
        if (ContainsText(id, pattern))
            return TRUE;
    }
    return FALSE;
}
