/* Reading and writing string values, and deleting a key with everything below it. Keys are below
 * HKEY_LOCAL_MACHINE unless an open key is passed. A text that does not fit its buffer is never
 * used cut: reading it fails, and a child path too long to build is left alone. */
#include "uninstall.h"

#include <string.h>

/* REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ (its first string); the text ends at the last byte read.
 * Any failure, a value that does not fit or another type leaves an empty text and gives FALSE. */
BOOL QueryStringValue(HKEY key, const char *valueName, char *buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
        return FALSE;
    DWORD type = REG_NONE, length = size;
    LONG result = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &length);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
        buffer[0] = 0;
        return FALSE;
    }
    buffer[length == 0 ? 0 : length - 1] = 0;
    return TRUE;
}

BOOL ReadStringValue(const char *keyPath, const char *valueName, char *buffer, DWORD size)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        if (buffer != nullptr && size != 0)
            buffer[0] = 0;
        return FALSE;
    }
    BOOL read = QueryStringValue(key, valueName, buffer, size);
    RegCloseKey(key);
    return read;
}

BOOL KeyExists(const char *keyPath)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    RegCloseKey(key);
    return TRUE;
}

BOOL SetStringValue(HKEY key, const char *valueName, const char *text)
{
    return RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                          (DWORD)strlen(text) + 1) == ERROR_SUCCESS;
}

/* The key must exist: it is opened, not created. */
BOOL WriteStringValue(const char *keyPath, const char *valueName, const char *text)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return FALSE;
    BOOL written = SetStringValue(key, valueName, text);
    RegCloseKey(key);
    return written;
}

BOOL DeleteRegistryValue(HKEY key, const char *valueName) { return RegDeleteValueA(key, valueName) == ERROR_SUCCESS; }

/* Deletes the subkeys depth first, then the key itself through its parent; true when the key itself
 * was deleted. A path without a backslash names no key that can be deleted: nothing below it is
 * deleted either. */
BOOL DeleteKeyTree(const char *keyPath)
{
    const char *slash = FindLastBackslash(keyPath);
    if (slash == nullptr || (size_t)(slash - keyPath) >= kPathSize)
        return FALSE;

    StringNode *subkeys = nullptr;
    ListSubkeys(keyPath, &subkeys);
    size_t pathLength = strlen(keyPath);
    for (StringNode *node = subkeys; node != nullptr; node = node->next) {
        char child[kPathSize];
        size_t nameLength = strlen(node->text);
        if (pathLength + 1 + nameLength + 1 > sizeof child)
            continue;
        memcpy(child, keyPath, pathLength);
        child[pathLength] = '\\';
        memcpy(child + pathLength + 1, node->text, nameLength + 1);
        DeleteKeyTree(child);
    }
    FreeStringList(subkeys);

    char parentPath[kPathSize];
    memcpy(parentPath, keyPath, (size_t)(slash - keyPath));
    parentPath[slash - keyPath] = 0;
    HKEY parent;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parentPath, 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS)
        return FALSE;
    BOOL deleted = RegDeleteKeyA(parent, slash + 1) == ERROR_SUCCESS;
    RegCloseKey(parent);
    return deleted;
}
