/*
 * The advapi32 registry API, A forms, on the kernel model's one tree (HKEY_LOCAL_MACHINE is
 * \Registry\Machine, HKEY_USERS \Registry\User). An open key is a kernel key handle holding the
 * rights the access check granted: every open is checked against the key's security and the
 * calling process's token on systems with security; model and test code have every right. Names
 * and string data convert through the machine's ANSI code page; other data is stored as given.
 * Deleting a key with subkeys fails on NT and deletes the whole tree on 9x, as documented.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

#include <cstring>

namespace w32 {

namespace {

// OpenChecked adds an entry for each handle it hands out and RegCloseKey removes it. Being in this
// map is what makes a handle an open key for KeyPathOf and KeyRef; the predefined keys are
// recognised by value instead. The stored mask serves RegGetKeySecurity and RegSetKeySecurity,
// which compare it with the rights they need.
struct RegistryState {
    std::map<HKEY, ACCESS_MASK> open;   // the keys RegOpenKeyEx and RegCreateKeyEx handed out
};

RegistryState &State() { return BootState<RegistryState>(); }

// Both roots are written without a trailing backslash because Join puts the separator in itself.
const char16_t kMachineRoot[] = u"\\Registry\\Machine";
const char16_t kUsersRoot[] = u"\\Registry\\User";

// The types whose data is converted between ANSI and UTF-16, by DataForProgram on the way out and
// DataFromProgram on the way in.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Returns ERROR_SUCCESS when no failure is injected. That is zero, so callers can write "if (LONG
// r = Fail(...)) return r;" and carry on otherwise.
LONG Fail(const char *routine, const std::vector<std::u16string> &subjects)
{
    // Left unset here, so it may be read only after InjectedFailure has returned true.
    DWORD error;
    return InjectedFailure(routine, &error, subjects) ? (LONG)error : ERROR_SUCCESS;
}

/* path\sub without a trailing backslash; false for a sub-key that begins with one. */
bool Join(const std::u16string &base, LPCSTR subKey, std::u16string *path)
{
    std::u16string sub = FromAnsiZ(subKey);
    if (!sub.empty() && sub[0] == u'\\')
        return false;
    // "Software\" under \Registry\Machine gives \Registry\Machine\Software, while an empty sub-key
    // gives the base path itself, so a routine called with "" works on the key it was handed.
    while (!sub.empty() && sub.back() == u'\\')
        sub.pop_back();
    *path = sub.empty() ? base : base + u"\\" + sub;
    return true;
}

/* The path a (key, sub-key) argument pair of routine names, after its injected failure. */
LONG SubkeyPath(const char *routine, HKEY key, LPCSTR subKey, std::u16string *path)
{
    std::u16string base = KeyPathOf(key);
    // An empty path has two causes: a handle still in the map whose key has no path any more, and
    // a handle that was not handed out here. The map tells them apart.
    if (base.empty())
        return State().open.count(key) != 0 ? ERROR_KEY_DELETED : ERROR_INVALID_HANDLE;
    if (!Join(base, subKey, path))
        return ERROR_BAD_PATHNAME;
    // Runs last because the injection is matched against the full path, which is not known until
    // Join has succeeded.
    return Fail(routine, {*path});
}

/* The rights the current process gets on the key at path, or false when it is denied. */
bool CheckKeyAccess(const std::u16string &path, REGSAM desired, ACCESS_MASK *granted)
{
    // The WOW64 flags choose a registry view and are not rights, so they are taken out before the
    // mask reaches the access check or the generic mapping.
    ACCESS_MASK wanted = desired & ~(ACCESS_MASK)(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    Process *p = CurrentProcess();
    // Without security or a calling process the caller gets what it asked for, not more: KEY_READ
    // stays KEY_READ. MAXIMUM_ALLOWED is a request rather than a right, so it is replaced by
    // KEY_ALL_ACCESS. The null test also has to come before p->token is read below.
    if (!Machine().HasSecurity() || p == nullptr) {
        *granted = MapGenericKeyAccess((wanted & MAXIMUM_ALLOWED) ? (wanted & ~MAXIMUM_ALLOWED) | KEY_ALL_ACCESS
                                                                  : wanted);
        return true;
    }
    return AccessCheck(EffectiveKeySecurityRecord(path), *p->token, wanted, MapGenericKeyAccess, granted);
}

/* Opens the key at path for the current process as an HKEY it owns. */
LONG OpenChecked(const std::u16string &path, REGSAM desired, PHKEY result)
{
    ACCESS_MASK granted = 0;
    // The check comes before the kernel open, and the handle is opened with the granted mask
    // instead of the desired one, so MAXIMUM_ALLOWED or generic bits have already become concrete
    // key rights.
    if (!CheckKeyAccess(path, desired, &granted))
        return ERROR_ACCESS_DENIED;
    HANDLE h = nullptr;
    NTSTATUS status = ntm::reg::OpenKeyHandle(path, granted, false, &h);
    if (!NT_SUCCESS(status))
        return (LONG)Win32ErrorOf(status);
    // The HKEY is the kernel handle's own value, which lets KeyRef and RegCloseKey cast it back.
    // The cleanup given to Track goes through RegCloseKey, so running it drops the map entry as
    // well. The caller's result is written only on success.
    HKEY key = reinterpret_cast<HKEY>(h);
    State().open[key] = granted;
    Track("registry key", key, Utf8(path), [key] { RegCloseKey(key); });
    *result = key;
    return ERROR_SUCCESS;
}

/* A kernel handle for a value or enumeration call: the open key itself, or for a predefined key
 * a handle opened for this call after the access check. */
class KeyRef {
public:
    // Closes only a handle that Open made for this call; a program's open key stays open. An
    // object with a temporary handle must not be copied, since both copies would close it.
    ~KeyRef()
    {
        if (temporary_)
            ZwClose(handle_);
    }
    // The need mask counts for predefined keys only. A key from the map is used through its
    // existing handle, with the rights fixed when it was opened, and is not checked again.
    LONG Open(HKEY key, ACCESS_MASK need)
    {
        if (State().open.count(key) != 0) {
            handle_ = reinterpret_cast<HANDLE>(key);
            path_ = ntm::reg::HandlePath(handle_);
            return ERROR_SUCCESS;
        }
        path_ = KeyPathOf(key);
        if (path_.empty())
            return ERROR_INVALID_HANDLE;
        ACCESS_MASK granted;
        if (!CheckKeyAccess(path_, need, &granted))
            return ERROR_ACCESS_DENIED;
        NTSTATUS status = ntm::reg::OpenKeyHandle(path_, granted, false, &handle_);
        if (!NT_SUCCESS(status))
            return (LONG)Win32ErrorOf(status);
        // Set only once the open has succeeded, so the destructor never closes a handle that was
        // not obtained.
        temporary_ = true;
        return ERROR_SUCCESS;
    }
    HANDLE Handle() const { return handle_; }
    const std::u16string &Path() const { return path_; }

private:
    HANDLE handle_ = nullptr;
    bool temporary_ = false;
    std::u16string path_;
};

// A UNICODE_STRING with its storage. The string points into buffer, so the object must outlive the
// kernel call, and a copy would still point at the original's buffer. Lengths are in bytes and
// Length leaves out the terminator: "Run" gives Length 6 and MaximumLength 8.
struct CountedName {
    std::vector<WCHAR> buffer;
    UNICODE_STRING string{};
    explicit CountedName(const std::u16string &text) : buffer(text.size() + 1, 0)
    {
        for (size_t i = 0; i < text.size(); i++)
            buffer[i] = (WCHAR)text[i];
        string.Buffer = buffer.data();
        string.Length = (USHORT)(text.size() * sizeof(WCHAR));
        string.MaximumLength = (USHORT)(buffer.size() * sizeof(WCHAR));
    }
};

/* Stored value data as a program sees it: string types in the ANSI code page. */
std::string DataForProgram(DWORD type, const uint8_t *data, size_t size)
{
    if (!IsStringType(type))
        return std::string(reinterpret_cast<const char *>(data), size);
    // Whole characters only: 5 stored bytes give 2 characters and the odd byte is dropped. Each is
    // put together from its low and high byte, so the data needs no alignment. No terminator is
    // added; one is present in the result only if it was stored.
    std::u16string wide(size / sizeof(WCHAR), u'\0');
    for (size_t i = 0; i < wide.size(); i++)
        wide[i] = (char16_t)(data[2 * i] | data[2 * i + 1] << 8);
    return Encode(wide, CP_ACP);
}

// The reverse of DataForProgram. The size alone sets the length, so terminators inside it are
// converted and stored too: "A" with its terminator, 2 bytes, becomes 41 00 00 00. Null data or a
// zero size gives an empty value whatever the type.
std::vector<uint8_t> DataFromProgram(DWORD type, const BYTE *data, DWORD size)
{
    if (data == nullptr || size == 0)
        return {};
    if (!IsStringType(type))
        return std::vector<uint8_t>(data, data + size);
    std::u16string wide = Decode(std::string(reinterpret_cast<const char *>(data), size), CP_ACP);
    std::vector<uint8_t> out;
    for (char16_t c : wide) {
        out.push_back((uint8_t)(c & 0xFF));
        out.push_back((uint8_t)(c >> 8));
    }
    return out;
}

/* Hands value data to the caller as RegQueryValueEx does: the size alone without a buffer,
 * ERROR_MORE_DATA with the size needed when it does not fit. */
LONG CopyData(const std::string &data, LPBYTE out, LPDWORD size)
{
    // A null size is accepted only together with a null buffer; RegQueryValueExA and RegEnumValueA
    // reject the other combination before they get here, so the code below can read *size.
    if (out == nullptr) {
        if (size != nullptr)
            *size = (DWORD)data.size();
        return ERROR_SUCCESS;
    }
    // On entry *size is the buffer's capacity. With 4 bytes of data and a capacity of 3, the
    // buffer is left untouched and *size becomes 4.
    if (*size < data.size()) {
        *size = (DWORD)data.size();
        return ERROR_MORE_DATA;
    }
    memcpy(out, data.data(), data.size());
    *size = (DWORD)data.size();
    return ERROR_SUCCESS;
}

/* A name into a character buffer with its terminator; ERROR_MORE_DATA when it does not fit. */
LONG CopyName(const std::u16string &name, LPSTR out, LPDWORD chars)
{
    std::string ansi = Encode(name, CP_ACP);
    if (out == nullptr || chars == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Equality fails too, because the terminator needs a place: "Run" needs *chars to be 4 and
    // comes back with 3. Unlike CopyData, a failure leaves *chars as it was, so the caller does
    // not learn the size needed.
    if (*chars <= ansi.size())
        return ERROR_MORE_DATA;
    memcpy(out, ansi.c_str(), ansi.size() + 1);
    *chars = (DWORD)ansi.size();
    return ERROR_SUCCESS;
}

// Fetches a variable-length kernel record in two calls, the first for its size and the second for
// its content. The query is a plain function pointer, so the lambdas passed in capture nothing and
// get their argument through context. Callers must test status before they cast the record, which
// is empty when the first call fails for any other reason than size.
std::vector<uint8_t> QueryRecord(NTSTATUS (*query)(HANDLE, PVOID, ULONG, PULONG, void *), HANDLE key, void *context,
                                 NTSTATUS *status)
{
    ULONG size = 0;
    *status = query(key, nullptr, 0, &size, context);
    if (*status != STATUS_BUFFER_TOO_SMALL && *status != STATUS_BUFFER_OVERFLOW)
        return {};
    std::vector<uint8_t> record(size, 0);
    *status = query(key, record.data(), size, &size, context);
    return record;
}

/* Deletes the one key at path (one with subkeys stays). */
LONG DeleteOneKey(const std::u16string &path)
{
    // Opens with DELETE without an access check of its own, so a caller on a system with security
    // must have made that check first.
    HANDLE h;
    NTSTATUS status = ntm::reg::OpenKeyHandle(path, DELETE, false, &h);
    if (NT_SUCCESS(status)) {
        // The deletion's status is the one reported; the handle is closed whether or not the key
        // could be deleted.
        status = ZwDeleteKey(h);
        ZwClose(h);
    }
    return (LONG)Win32ErrorOf(status);
}

/* Deletes the tree below and at path, deepest first (9x's RegDeleteKey). */
LONG DeleteTree(const std::u16string &path)
{
    // Subkeys go first because DeleteOneKey refuses a key that still has some. The first failure
    // stops the walk, and what was deleted up to then stays deleted.
    for (const std::u16string &sub : ntm::reg::ListSubkeys(path)) {
        LONG r = DeleteTree(path + u"\\" + sub);
        if (r != ERROR_SUCCESS)
            return r;
    }
    return DeleteOneKey(path);
}

}  // namespace

// Answers for a key that may not exist yet by checking the nearest existing key above it. If only
// \Registry\Machine\Software exists, a question about \Registry\Machine\Software\A\B is decided by
// the security of Software. When nothing on the way up exists, the path itself is checked.
bool MayAccessKey(const std::u16string &path, REGSAM desired)
{
    std::u16string existing = path;
    while (!existing.empty() && !ntm::reg::KeyExists(existing)) {
        size_t slash = existing.rfind(u'\\');
        existing = slash == std::u16string::npos ? std::u16string() : existing.substr(0, slash);
    }
    ACCESS_MASK granted;
    return CheckKeyAccess(existing.empty() ? path : existing, desired, &granted);
}

// Gives an empty string for a handle that is neither predefined nor in the map; callers take empty
// as failure.
std::u16string KeyPathOf(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return kMachineRoot;
    if (key == HKEY_USERS)
        return kUsersRoot;
    if (State().open.count(key) != 0)
        return ntm::reg::HandlePath(reinterpret_cast<HANDLE>(key));
    return std::u16string();
}

}  // namespace w32

using namespace w32;

extern "C" {

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::u16string path;
    if (LONG r = SubkeyPath("RegOpenKeyExA", hKey, lpSubKey, &path))
        return r;
    // Existence is tested before access, so a missing key is reported as not found whatever rights
    // were asked for.
    if (!ntm::reg::KeyExists(path))
        return ERROR_FILE_NOT_FOUND;
    return OpenChecked(path, samDesired, phkResult);
}

/* Creates the key and the keys missing above it; creating needs KEY_CREATE_SUB_KEY on the nearest
 * key that exists. */
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::u16string path;
    if (LONG r = SubkeyPath("RegCreateKeyExA", hKey, lpSubKey, &path))
        return r;
    if (ntm::reg::KeyExists(path)) {
        // Written before the open, so the caller sees the disposition even when access is then
        // denied.
        if (lpdwDisposition != nullptr)
            *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return OpenChecked(path, samDesired, phkResult);
    }
    // Drops one path component at a time until a key is found. The loop has no stop for an empty
    // path, so it depends on some key above existing.
    std::u16string existing = path;
    while (!ntm::reg::KeyExists(existing))
        existing = existing.substr(0, existing.rfind(u'\\'));
    ACCESS_MASK granted;
    // One check covers the whole chain: the keys between existing and path are all made by the
    // single CreateKey call below.
    if (!CheckKeyAccess(existing, KEY_CREATE_SUB_KEY, &granted))
        return ERROR_ACCESS_DENIED;
    if (!ntm::reg::CreateKey(path))
        return ERROR_BAD_PATHNAME;
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = REG_CREATED_NEW_KEY;
    // The new key is opened with a check of its own for samDesired. If that is denied, the call
    // fails but the created key remains.
    return OpenChecked(path, samDesired, phkResult);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // Predefined keys have no handle to release, so closing them succeeds and changes nothing.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS)
        return ERROR_SUCCESS;
    auto it = State().open.find(hKey);
    if (it == State().open.end())
        return ERROR_INVALID_HANDLE;
    // The entry goes before the handle is closed, because the kernel may give the same handle
    // value out again and a stale entry would then describe the wrong key.
    State().open.erase(it);
    Untrack("registry key", hKey);
    return (LONG)Win32ErrorOf(ZwClose(reinterpret_cast<HANDLE>(hKey)));
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyRef key;
    if (LONG r = key.Open(hKey, KEY_QUERY_VALUE))
        return r;
    std::u16string name = FromAnsiZ(lpValueName);
    // Comes after Open because the injection is matched on the key's path as well as the value
    // name; a bad handle or denied access is therefore reported first.
    if (LONG r = Fail("RegQueryValueExA", {key.Path(), name}))
        return r;
    CountedName counted(name);
    NTSTATUS status;
    std::vector<uint8_t> record = QueryRecord(
        [](HANDLE h, PVOID buffer, ULONG length, PULONG result, void *context) {
            return ZwQueryValueKey(h, static_cast<PUNICODE_STRING>(context), KeyValuePartialInformation, buffer,
                                   length, result);
        },
        key.Handle(), &counted.string, &status);
    if (!NT_SUCCESS(status))
        return (LONG)Win32ErrorOf(status);
    const auto *info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION *>(record.data());
    // Set before the data is copied, so the type is also returned for a size query or when the
    // buffer is too small.
    if (lpType != nullptr)
        *lpType = info->Type;
    // Sizes are counted after conversion: a REG_SZ stored as 8 bytes of UTF-16 for "abc" and its
    // terminator is reported as 4.
    return CopyData(DataForProgram(info->Type, info->Data, info->DataLength), lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData, DWORD cbData)
{
    KeyRef key;
    if (LONG r = key.Open(hKey, KEY_SET_VALUE))
        return r;
    std::u16string name = FromAnsiZ(lpValueName);
    if (LONG r = Fail("RegSetValueExA", {key.Path(), name}))
        return r;
    CountedName counted(name);
    std::vector<uint8_t> data = DataFromProgram(dwType, lpData, cbData);
    // An empty value is passed as an explicit null pointer with size 0, since data() of an empty
    // vector need not be null.
    return (LONG)Win32ErrorOf(
        ZwSetValueKey(key.Handle(), &counted.string, 0, dwType, data.empty() ? nullptr : data.data(), (ULONG)data.size()));
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    KeyRef key;
    if (LONG r = key.Open(hKey, KEY_SET_VALUE))
        return r;
    std::u16string name = FromAnsiZ(lpValueName);
    if (LONG r = Fail("RegDeleteValueA", {key.Path(), name}))
        return r;
    CountedName counted(name);
    return (LONG)Win32ErrorOf(ZwDeleteValueKey(key.Handle(), &counted.string));
}

/* Needs DELETE on the key itself. */
LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    // An empty sub-key would make Join return hKey's own path, and the call would delete that key.
    if (lpSubKey == nullptr || lpSubKey[0] == 0)
        return ERROR_INVALID_PARAMETER;
    std::u16string path;
    if (LONG r = SubkeyPath("RegDeleteKeyA", hKey, lpSubKey, &path))
        return r;
    if (!ntm::reg::KeyExists(path))
        return ERROR_FILE_NOT_FOUND;
    // Without security there is no right to check, and the subkeys are deleted too; the path below
    // deletes a single key.
    if (!Machine().HasSecurity())
        return DeleteTree(path);
    ACCESS_MASK granted;
    if (!CheckKeyAccess(path, DELETE, &granted))
        return ERROR_ACCESS_DENIED;
    return DeleteOneKey(path);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    KeyRef key;
    if (LONG r = key.Open(hKey, KEY_ENUMERATE_SUB_KEYS))
        return r;
    if (LONG r = Fail("RegEnumKeyExA", {key.Path()}))
        return r;
    NTSTATUS status;
    std::vector<uint8_t> record = QueryRecord(
        [](HANDLE h, PVOID buffer, ULONG length, PULONG result, void *context) {
            return ZwEnumerateKey(h, *static_cast<DWORD *>(context), KeyBasicInformation, buffer, length, result);
        },
        key.Handle(), &dwIndex, &status);
    if (!NT_SUCCESS(status))
        return (LONG)Win32ErrorOf(status);
    const auto *info = reinterpret_cast<const KEY_BASIC_INFORMATION *>(record.data());
    // NameLength is in bytes and the name has no terminator, so 6 means 3 characters.
    std::u16string name(info->NameLength / sizeof(WCHAR), u'\0');
    for (size_t i = 0; i < name.size(); i++)
        name[i] = (char16_t)info->Name[i];
    // The class is always reported as empty.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    // The 64-bit time is split into its low and high 32 bits. It is filled in before the name is
    // copied, so it is set even if the name does not fit.
    if (lpftLastWriteTime != nullptr) {
        lpftLastWriteTime->dwLowDateTime = (DWORD)info->LastWriteTime.QuadPart;
        lpftLastWriteTime->dwHighDateTime = (DWORD)(info->LastWriteTime.QuadPart >> 32);
    }
    return CopyName(name, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyRef key;
    if (LONG r = key.Open(hKey, KEY_QUERY_VALUE))
        return r;
    if (LONG r = Fail("RegEnumValueA", {key.Path()}))
        return r;
    NTSTATUS status;
    std::vector<uint8_t> record = QueryRecord(
        [](HANDLE h, PVOID buffer, ULONG length, PULONG result, void *context) {
            // The full form is used because one record then holds both the name and the data of
            // the value at this index.
            return ZwEnumerateValueKey(h, *static_cast<DWORD *>(context), KeyValueFullInformation, buffer, length,
                                       result);
        },
        key.Handle(), &dwIndex, &status);
    if (!NT_SUCCESS(status))
        return (LONG)Win32ErrorOf(status);
    const auto *info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION *>(record.data());
    std::u16string name(info->NameLength / sizeof(WCHAR), u'\0');
    for (size_t i = 0; i < name.size(); i++)
        name[i] = (char16_t)info->Name[i];
    // A name that does not fit ends the call before type or data are written. In the opposite
    // case, data that does not fit, the name and type have already been returned.
    if (LONG r = CopyName(name, lpValueName, lpcchValueName))
        return r;
    if (lpType != nullptr)
        *lpType = info->Type;
    // DataOffset counts from the start of the record, not from the end of the name.
    return CopyData(DataForProgram(info->Type, record.data() + info->DataOffset, info->DataLength), lpData, lpcbData);
}

/* READ_CONTROL needed; the descriptor comes back self-relative with the parts asked for. Systems
 * without security do not implement it. */
LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor)
{
    if (!Machine().HasSecurity())
        return ERROR_CALL_NOT_IMPLEMENTED;
    if (lpcbSecurityDescriptor == nullptr)
        return ERROR_INVALID_PARAMETER;
    // A predefined key is not in the map, so the iterator is end() and the rights test below is
    // skipped for it. KeyPathOf does not change the map, so the iterator stays valid.
    auto it = State().open.find(hKey);
    std::u16string path = KeyPathOf(hKey);
    if (path.empty())
        return ERROR_INVALID_HANDLE;
    if (LONG r = Fail("RegGetKeySecurity", {path}))
        return r;
    if (it != State().open.end() && (it->second & READ_CONTROL) == 0)
        return ERROR_ACCESS_DENIED;
    std::vector<uint8_t> bytes = WriteSelfRelative(EffectiveKeySecurityRecord(path), SecurityInformation);
    // Asking for the size with a null buffer gives ERROR_INSUFFICIENT_BUFFER here, where CopyData
    // gives ERROR_SUCCESS.
    if (pSecurityDescriptor == nullptr || *lpcbSecurityDescriptor < bytes.size()) {
        *lpcbSecurityDescriptor = (DWORD)bytes.size();
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(pSecurityDescriptor, bytes.data(), bytes.size());
    *lpcbSecurityDescriptor = (DWORD)bytes.size();
    return ERROR_SUCCESS;
}

/* WRITE_DAC needed for the DACL, WRITE_OWNER for the owner; the key keeps what is not replaced. */
LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor)
{
    if (!Machine().HasSecurity())
        return ERROR_CALL_NOT_IMPLEMENTED;
    auto it = State().open.find(hKey);
    std::u16string path = KeyPathOf(hKey);
    if (path.empty())
        return ERROR_INVALID_HANDLE;
    if (LONG r = Fail("RegSetKeySecurity", {path}))
        return r;
    ACCESS_MASK need = ((SecurityInformation & DACL_SECURITY_INFORMATION) ? WRITE_DAC : 0) |
                       ((SecurityInformation & OWNER_SECURITY_INFORMATION) ? WRITE_OWNER : 0);
    // Every needed right must be held: replacing both DACL and owner on a key opened with
    // WRITE_DAC alone is denied and changes neither.
    if (it != State().open.end() && (it->second & need) != need)
        return ERROR_ACCESS_DENIED;
    SecurityRecord given;
    if (!ReadSecurityDescriptor(pSecurityDescriptor, &given))
        return ERROR_INVALID_SECURITY_DESCR;
    // Starts from the key's present security and overlays the selected parts, so the record stored
    // is complete. daclPresent travels with the DACL because an absent DACL grants everyone access
    // while an empty one grants nobody.
    SecurityRecord record = EffectiveKeySecurityRecord(path);
    if (SecurityInformation & DACL_SECURITY_INFORMATION) {
        record.daclPresent = given.daclPresent;
        record.dacl = given.dacl;
    }
    if (SecurityInformation & OWNER_SECURITY_INFORMATION)
        record.owner = given.owner;
    StoreKeySecurityRecord(path, record);
    return ERROR_SUCCESS;
}

}  // extern "C"
