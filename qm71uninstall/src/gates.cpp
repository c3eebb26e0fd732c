/* The tests the main flow makes before it removes anything: an administrator runs the program,
 * and no device of the product's interface class is connected. */
#include "uninstall.h"

/* Below Windows 2000 every user counts as an administrator. */
BOOL IsAdministrator(OsCode osCode)
{
    if (osCode < kOsWindows2000)
        return TRUE;
    return IsTokenInAlias(DOMAIN_ALIAS_RID_ADMINS);
}

/* Whether the built-in alias S-1-5-32-<relativeId> is an enabled group of the process token; a
 * group held for deny only does not count. */
BOOL IsTokenInAlias(DWORD relativeId)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return FALSE;
    BOOL member = FALSE;
    DWORD size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    TOKEN_GROUPS *groups = size != 0 ? static_cast<TOKEN_GROUPS *>(LocalAlloc(LPTR, size)) : nullptr;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID alias = nullptr;
    if (groups != nullptr && GetTokenInformation(token, TokenGroups, groups, size, &size) &&
        AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, relativeId, 0, 0, 0, 0, 0, 0,
                                 &alias)) {
        for (DWORD i = 0; i < groups->GroupCount && !member; i++)
            member = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) && EqualSid(groups->Groups[i].Sid, alias);
        FreeSid(alias);
    }
    if (groups != nullptr)
        LocalFree(groups);
    CloseHandle(token);
    return member;
}

/* Whether a present device has an interface of the class the GUID text names. */
BOOL IsDevicePresent(const char *guidText)
{
    GUID guid;
    if (!StringToGuid(guidText, &guid))
        return FALSE;
    DeviceList *list = nullptr;
    BOOL present = BuildDeviceList(&list, &guid, TRUE, FALSE) && list->count > 0;
    FreeDeviceList(list);
    return present;
}
