/*
 * Access tokens: each process has one, made from the launcher's token options (an elevated
 * administrator, an administrator's filtered token with Administrators for deny only, or a
 * standard user), with groups and their attributes and privileges that start disabled (the
 * shutdown privilege among them) until AdjustTokenPrivileges enables them. Systems without
 * security (9x) have no tokens.
 */
#include "w32internal.h"

#include <cstring>

namespace w32 {

namespace {

// SIDs in text form, which MakeToken turns into bytes with SidFromText. The user SID is the same
// for every kind of token, so an elevated, a filtered and a standard token differ only in groups,
// owner and privileges.
const char kUserSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
const char kLocalSid[] = "S-1-2-0";
const char kAuthenticatedUsersSid[] = "S-1-5-11";
const char kLogonSid[] = "S-1-5-5-0-74123";

// Ordinary membership: the group is on from the start and counts for allow and deny entries alike.
// A deny-only group must not carry these bits, or it would grant access again.
constexpr DWORD kMandatoryEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Holds just the low half of the LUID; the high half is zero wherever the model makes or compares
// one.
struct PrivilegeName {
    const char *name;
    DWORD luid;
};

/* The privileges the model knows, by their documented local identifiers. */
const PrivilegeName kPrivileges[] = {
    {"SeSecurityPrivilege", 8},      {"SeTakeOwnershipPrivilege", 9}, {"SeLoadDriverPrivilege", 10},
    {"SeSystemtimePrivilege", 12},   {"SeBackupPrivilege", 17},       {"SeRestorePrivilege", 18},
    {"SeShutdownPrivilege", 19},     {"SeDebugPrivilege", 20},        {"SeChangeNotifyPrivilege", 23},
    {"SeUndockPrivilege", 25},
};

// These must agree with the table above, since callers look a LUID up by name and
// AdjustTokenPrivileges then matches it against the token's entries.
constexpr DWORD kChangeNotifyPrivilege = 23;
constexpr DWORD kUndockPrivilege = 25;

// HighPart keeps the zero TokenPrivilege starts with, which PrivilegeEnabled requires for a match.
TokenPrivilege Privilege(DWORD luid, DWORD attributes)
{
    TokenPrivilege p;
    p.luid.LowPart = luid;
    p.attributes = attributes;
    return p;
}

// Resolves a handle for the routines below, setting the error itself so that they just return
// FALSE on null. The pointer is borrowed from the handle entry's shared token and must not be
// deleted or kept.
Token *TokenOf(HANDLE handle, ACCESS_MASK need)
{
    HandleEntry *e = FindHandle(handle);
    if (e == nullptr || e->kind != HandleKind::Token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Every bit of need must have been granted; a plain non-zero test would accept a partial
    // match.
    if ((e->access & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return e->token.get();
}

/* Hands a variable-length record to the caller: ERROR_INSUFFICIENT_BUFFER with the size when it
 * does not fit. */
BOOL CopyRecord(const std::vector<uint8_t> &record, LPVOID out, DWORD length, PDWORD returnLength)
{
    if (returnLength == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *returnLength = (DWORD)record.size();
    // The size is already stored at this point, so a caller can ask with a null buffer first,
    // allocate, and call again.
    if (out == nullptr || length < record.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(out, record.data(), record.size());
    return TRUE;
}

/* SID_AND_ATTRIBUTES entries after a fixed part, the SIDs after the entries, pointers into the
 * caller's buffer (the record is built for out). */
std::vector<uint8_t> SidArrayRecord(size_t fixed, const std::vector<TokenGroup> &entries, uintptr_t out)
{
    // With 4-byte pointers, a fixed part of 4 and two SIDs of 12 and 16 bytes, the entries take 16
    // bytes, the SIDs start at 20 and 32, and the record is 48 bytes.
    size_t size = fixed + entries.size() * sizeof(SID_AND_ATTRIBUTES);
    for (const TokenGroup &g : entries)
        size += g.sid.size();
    std::vector<uint8_t> record(size, 0);
    size_t sidOffset = fixed + entries.size() * sizeof(SID_AND_ATTRIBUTES);
    for (size_t i = 0; i < entries.size(); i++) {
        SID_AND_ATTRIBUTES sa;
        // Points into the caller's buffer, not into this temporary vector, which is gone by the
        // time the caller reads it. For a null buffer the value is meaningless, but CopyRecord
        // then fails before copying anything.
        sa.Sid = reinterpret_cast<PSID>(out + sidOffset);
        sa.Attributes = entries[i].attributes;
        memcpy(&record[fixed + i * sizeof sa], &sa, sizeof sa);
        memcpy(&record[sidOffset], entries[i].sid.data(), entries[i].sid.size());
        sidOffset += entries[i].sid.size();
    }
    return record;
}

}  // namespace

std::shared_ptr<Token> MakeToken(const TokenOptions &options)
{
    auto t = std::make_shared<Token>();
    t->user = SidFromText(kUserSid);
    t->owner = t->user;
    DWORD admins = 0;
    // The kind decides the Administrators attributes and the default owner: only the elevated
    // administrator's objects belong to the group, the others' to the user. A standard user leaves
    // admins at 0, which keeps the group out of the token altogether.
    switch (options.kind) {
    case TokenKind::Administrator:
        admins = kMandatoryEnabled | SE_GROUP_OWNER;
        t->owner = SidFromText(kAdministratorsSid);
        break;
    case TokenKind::FilteredAdministrator: admins = SE_GROUP_USE_FOR_DENY_ONLY; break;
    case TokenKind::StandardUser: break;
    }
    t->groups.push_back(TokenGroup{SidFromText(kEveryoneSid), kMandatoryEnabled});
    if (admins != 0)
        t->groups.push_back(TokenGroup{SidFromText(kAdministratorsSid), admins});
    t->groups.push_back(TokenGroup{SidFromText(kUsersSid), kMandatoryEnabled});
    if (options.interactive)
        t->groups.push_back(TokenGroup{SidFromText(kInteractiveSid), kMandatoryEnabled});
    t->groups.push_back(TokenGroup{SidFromText(kAuthenticatedUsersSid), kMandatoryEnabled});
    t->groups.push_back(TokenGroup{SidFromText(kLocalSid), kMandatoryEnabled});
    t->groups.push_back(TokenGroup{SidFromText(kLogonSid), kMandatoryEnabled | SE_GROUP_LOGON_ID});
    // The order of these entries is the order in which GetTokenInformation and PreviousState
    // report them.
    t->privileges.push_back(Privilege(kShutdownPrivilege, 0));
    // The one privilege that starts enabled.
    t->privileges.push_back(
        Privilege(kChangeNotifyPrivilege, SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED));
    t->privileges.push_back(Privilege(kUndockPrivilege, 0));
    // Together with the three above, an elevated administrator holds all ten privileges of the
    // table. The other kinds can still look up a name such as SeDebugPrivilege, but enabling it
    // reports ERROR_NOT_ALL_ASSIGNED.
    if (options.kind == TokenKind::Administrator)
        for (DWORD luid : {8u, 9u, 10u, 12u, 17u, 18u, 20u})
            t->privileges.push_back(Privilege(luid, 0));
    return t;
}

// A privilege that is held but disabled gives false, just like one the token lacks.
bool PrivilegeEnabled(const Token &token, DWORD privilegeLowPart)
{
    for (const TokenPrivilege &p : token.privileges)
        if (p.luid.LowPart == privilegeLowPart && p.luid.HighPart == 0)
            return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

}  // namespace w32

using namespace w32;

extern "C" {

/* The current process's token only (its pseudo-handle); not on 9x. */
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (!Machine().HasSecurity()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    Process *p = CurrentProcess();
    if (ProcessHandle != GetCurrentProcess() || p == nullptr || TokenHandle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HandleEntry entry{};
    entry.kind = HandleKind::Token;
    // The handle shares the process's token instead of copying it, so a privilege enabled through
    // one handle is enabled for the process and for its other token handles.
    entry.token = p->token;
    // The rights are stored as asked and tested later by TokenOf, when the handle is used.
    entry.access = (DesiredAccess & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : DesiredAccess;
    *TokenHandle = AddHandle(entry);
    return TRUE;
}

/* TokenUser, TokenGroups, TokenPrivileges and TokenOwner; TOKEN_QUERY needed. */
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength)
{
    Token *t = TokenOf(TokenHandle, TOKEN_QUERY);
    if (t == nullptr)
        return FALSE;
    uintptr_t out = reinterpret_cast<uintptr_t>(TokenInformation);
    std::vector<uint8_t> record;
    switch (TokenInformationClass) {
    case TokenUser:
        // TOKEN_USER is a single entry without a count, hence no fixed part.
        record = SidArrayRecord(0, {TokenGroup{t->user, 0}}, out);
        break;
    case TokenGroups: {
        record = SidArrayRecord(offsetof(TOKEN_GROUPS, Groups), t->groups, out);
        // SidArrayRecord leaves the fixed part zero, so the count has to be filled in here.
        DWORD count = (DWORD)t->groups.size();
        memcpy(record.data(), &count, sizeof count);
        break;
    }
    case TokenPrivileges: {
        // Three privileges give 4 + 3 * 12 = 40 bytes, ten give 124. There are no pointers in this
        // record, so it does not depend on the caller's address.
        record.assign(offsetof(TOKEN_PRIVILEGES, Privileges) + t->privileges.size() * sizeof(LUID_AND_ATTRIBUTES), 0);
        DWORD count = (DWORD)t->privileges.size();
        memcpy(record.data(), &count, sizeof count);
        for (size_t i = 0; i < t->privileges.size(); i++) {
            LUID_AND_ATTRIBUTES la{t->privileges[i].luid, t->privileges[i].attributes};
            memcpy(&record[offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof la], &la, sizeof la);
        }
        break;
    }
    case TokenOwner: {
        // One pointer followed by the SID it points to, again at its place in the caller's buffer.
        record.assign(sizeof(TOKEN_OWNER) + t->owner.size(), 0);
        PSID sid = reinterpret_cast<PSID>(out + sizeof(TOKEN_OWNER));
        memcpy(record.data(), &sid, sizeof sid);
        memcpy(&record[sizeof(TOKEN_OWNER)], t->owner.data(), t->owner.size());
        break;
    }
    // Fails before CopyRecord, so ReturnLength stays untouched.
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CopyRecord(record, TokenInformation, TokenInformationLength, ReturnLength);
}

/* The local system only; names compare without regard to case. */
BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
    if ((lpSystemName != nullptr && lpSystemName[0] != 0) || lpName == nullptr || lpLuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const PrivilegeName &p : kPrivileges) {
        if (UpperAscii(p.name) == UpperAscii(lpName)) {
            lpLuid->LowPart = p.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

// FromWideZ makes null an empty text, so the original pointers are tested to pass null on.
// Otherwise a null name would fail as an unknown privilege instead of an invalid parameter.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid)
{
    std::string system = Utf8(FromWideZ(lpSystemName));
    std::string name = Utf8(FromWideZ(lpName));
    return LookupPrivilegeValueA(lpSystemName != nullptr ? system.c_str() : nullptr,
                                 lpName != nullptr ? name.c_str() : nullptr, lpLuid);
}

/* Enables or disables privileges the token holds; one it does not hold gives TRUE with
 * ERROR_NOT_ALL_ASSIGNED, as documented. TOKEN_ADJUST_PRIVILEGES needed. */
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    Token *t = TokenOf(TokenHandle, TOKEN_ADJUST_PRIVILEGES);
    if (t == nullptr)
        return FALSE;
    if (!DisableAllPrivileges && NewState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The snapshot lists every privilege held, changed or not, and is taken before any change, so
    // handing it back as NewState restores the enabled states. A buffer that is too small fails
    // here with the token still unchanged.
    if (PreviousState != nullptr) {
        DWORD need = (DWORD)(offsetof(TOKEN_PRIVILEGES, Privileges) + t->privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
        if (ReturnLength != nullptr)
            *ReturnLength = need;
        if (BufferLength < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        PreviousState->PrivilegeCount = (DWORD)t->privileges.size();
        for (size_t i = 0; i < t->privileges.size(); i++)
            PreviousState->Privileges[i] = LUID_AND_ATTRIBUTES{t->privileges[i].luid, t->privileges[i].attributes};
    }
    bool all = true;
    if (DisableAllPrivileges) {
        // NewState is ignored in this case. Only the enabled bit goes; the enabled-by-default bit
        // stays.
        for (TokenPrivilege &p : t->privileges)
            p.attributes &= ~(DWORD)SE_PRIVILEGE_ENABLED;
    } else {
        for (DWORD i = 0; i < NewState->PrivilegeCount; i++) {
            const LUID_AND_ATTRIBUTES &want = NewState->Privileges[i];
            bool held = false;
            for (TokenPrivilege &p : t->privileges) {
                if (p.luid.LowPart != want.Luid.LowPart || p.luid.HighPart != want.Luid.HighPart)
                    continue;
                held = true;
                // Only the enabled bit of the request counts; its other attributes are ignored.
                // Disabling SeChangeNotifyPrivilege takes its attributes from 3 to 1.
                if (want.Attributes & SE_PRIVILEGE_ENABLED)
                    p.attributes |= SE_PRIVILEGE_ENABLED;
                else
                    p.attributes &= ~(DWORD)SE_PRIVILEGE_ENABLED;
            }
            // A privilege not held does not stop the loop, so the held ones in the same request
            // still change.
            all = all && held;
        }
    }
    // Set on full success too, because the result is TRUE either way and callers can tell the
    // cases apart only by GetLastError.
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

}  // extern "C"
