/* String lists and the registry enumerations that fill them. Every list grows at the head. A
 * name that does not fit the enumeration buffer is skipped, never cut. */
#include "uninstall.h"

#include <string.h>

StringNode *FreeStringList(StringNode *list) { return FreeNodes(list); }

BOOL PushString(StringNode **list, const char *text)
{
    size_t length = strlen(text);
    if (length >= kNodeTextSize)
        return FALSE;
    StringNode *node = static_cast<StringNode *>(LocalAlloc(LPTR, sizeof(StringNode)));
    if (node == nullptr)
        return FALSE;
    memcpy(node->text, text, length + 1);
    node->next = *list;
    *list = node;
    return TRUE;
}

BOOL PushKeyValue(KeyValueNode **list, const char *keyPath, const char *valueName)
{
    size_t keyLength = strlen(keyPath), nameLength = strlen(valueName);
    if (keyLength >= kKeyPathSize || nameLength >= kNodeTextSize)
        return FALSE;
    KeyValueNode *node = static_cast<KeyValueNode *>(LocalAlloc(LPTR, sizeof(KeyValueNode)));
    if (node == nullptr)
        return FALSE;
    memcpy(node->keyPath, keyPath, keyLength + 1);
    memcpy(node->valueName, valueName, nameLength + 1);
    node->next = *list;
    *list = node;
    return TRUE;
}

/* Each subkey name from index 0 on, until the enumeration ends or fails; true when at least one
 * name was added. */
BOOL EnumSubkeysToList(HKEY key, StringNode **list)
{
    BOOL added = FALSE;
    for (DWORD index = 0;; index++) {
        char name[kNodeTextSize];
        DWORD length = sizeof name;
        LONG result = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_MORE_DATA)
            continue;
        if (result != ERROR_SUCCESS)
            return added;
        if (PushString(list, name))
            added = TRUE;
    }
}

/* Each value name from index 0 on, until ERROR_NO_MORE_ITEMS (or another failure); true when the
 * key has at least one value. */
BOOL EnumValuesToList(HKEY key, StringNode **list)
{
    BOOL any = FALSE;
    for (DWORD index = 0;; index++) {
        char name[kNodeTextSize];
        DWORD length = sizeof name;
        LONG result = RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_MORE_DATA) {
            any = TRUE;
            continue;
        }
        if (result != ERROR_SUCCESS)
            return any;
        any = TRUE;
        PushString(list, name);
    }
}

namespace {

/* One enumeration over the key at keyPath, opened for reading; FALSE when it does not open. */
BOOL EnumerateKey(const char *keyPath, BOOL (*enumerate)(HKEY, StringNode **), StringNode **list)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    BOOL result = enumerate(key, list);
    RegCloseKey(key);
    return result;
}

}  // namespace

BOOL ListSubkeys(const char *keyPath, StringNode **list) { return EnumerateKey(keyPath, EnumSubkeysToList, list); }

BOOL ListValueNames(const char *keyPath, StringNode **list) { return EnumerateKey(keyPath, EnumValuesToList, list); }
