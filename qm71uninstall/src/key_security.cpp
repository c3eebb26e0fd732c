/* Deleting a value from a key whose access list shuts the administrator out: the list is saved,
 * replaced for a moment by one that gives the Administrators group the rights asked for, and put
 * back. */
#include "uninstall.h"

/* The key's DACL as a self-relative descriptor the caller frees with LocalFree. */
BOOL GetKeyDacl(const char *keyPath, PSECURITY_DESCRIPTOR *descriptor)
{
    *descriptor = nullptr;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, READ_CONTROL, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD size = 0;
    PSECURITY_DESCRIPTOR buffer = nullptr;
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size) == ERROR_INSUFFICIENT_BUFFER &&
        (buffer = LocalAlloc(LPTR, size)) != nullptr &&
        RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer, &size) == ERROR_SUCCESS) {
        *descriptor = buffer;
        buffer = nullptr;
    }
    if (buffer != nullptr)
        LocalFree(buffer);
    RegCloseKey(key);
    return *descriptor != nullptr;
}

BOOL SetKeyDacl(const char *keyPath, PSECURITY_DESCRIPTOR descriptor)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, WRITE_DAC, &key) != ERROR_SUCCESS)
        return FALSE;
    BOOL set = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
    RegCloseKey(key);
    return set;
}

/* Replaces the key's DACL by one entry that allows the Administrators group accessMask. (The
 * name is kept from when the entry was for the INTERACTIVE group, which would have opened the key
 * to every user at the console.) */
BOOL GrantInteractiveAccess(const char *keyPath, DWORD accessMask)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, WRITE_DAC, &key) != ERROR_SUCCESS)
        return FALSE;
    BOOL granted = FALSE;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                 0, 0, &administrators)) {
        /* The list's header and one entry, whose SID takes the place of its SidStart word. */
        DWORD aclSize = GetLengthSid(administrators) + sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
        PACL acl = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
        SECURITY_DESCRIPTOR descriptor;
        if (acl != nullptr && InitializeAcl(acl, aclSize, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, accessMask, administrators) &&
            InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
            granted = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
        if (acl != nullptr)
            LocalFree(acl);
        FreeSid(administrators);
    }
    RegCloseKey(key);
    return granted;
}

/* True when the value was deleted and, if the DACL had to be replaced, the saved DACL was put back;
 * a DACL that cannot be saved is not replaced. */
BOOL DeleteValueForced(const char *keyPath, const char *valueName)
{
    HKEY key = nullptr;
    PSECURITY_DESCRIPTOR saved = nullptr;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key);
    if (opened == ERROR_ACCESS_DENIED && GetKeyDacl(keyPath, &saved) && GrantInteractiveAccess(keyPath, KEY_ALL_ACCESS))
        opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key);
    BOOL deleted = opened == ERROR_SUCCESS && DeleteRegistryValue(key, valueName);
    if (saved != nullptr) {
        if (!SetKeyDacl(keyPath, saved))
            deleted = FALSE;
        LocalFree(saved);
    }
    if (opened == ERROR_SUCCESS)
        RegCloseKey(key);
    return deleted;
}
