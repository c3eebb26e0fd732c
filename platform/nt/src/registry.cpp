/*
 * The registry manager: one tree of keys and values, the key handles that ZwOpenKey and
 * ZwCreateKey hand out, the Zw key routines and the Rtl registry helpers, with the
 * failure injection and write log that tests read. Every kernel routine here runs at
 * PASSIVE_LEVEL; the store lock is never held across a caller's QueryRoutine.
 */
#include <ntmodel/registry.h>

#include "faults.h"
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace ntm::reg {

namespace {

/* KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 and KEY_NAME_INFORMATION: their fixed parts. */
constexpr ULONG kPartialAlign64DataOffset = 8;
constexpr ULONG kKeyNameInformationNameOffset = 4;
/* Where KeyValueFull* puts the data: after the name, on an 8-byte boundary (as x64 does). */
constexpr ULONG kFullInformationDataAlignment = 8;
constexpr ULONG kNoClassOffset = 0xFFFFFFFF;

/* Kernel handles look like kernel handles (high bit set) and are never reused in a boot. */
constexpr uint64_t kHandleBase = 0xFFFFFFFF80000000ull;
constexpr uint64_t kHandleStride = 4;

const char16_t kRegistryRootName[] = u"Registry";

struct Key {
    std::u16string name;
    Key *parent = nullptr;
    std::vector<std::shared_ptr<Key>> subkeys;  // creation order
    std::vector<Value> values;                  // creation order
    std::u16string className;
    std::vector<uint8_t> security;
    bool deleted = false;
    std::u16string deletedPath;
    LONGLONG lastWrite = 0;
};

struct KeyHandle {
    std::shared_ptr<Key> key;
    ACCESS_MASK access = 0;
    std::string opener;  // driver name, or "" for model code
};

struct Store {
    std::recursive_mutex lock;
    std::shared_ptr<Key> root;
    std::map<uint64_t, KeyHandle> handles;
    uint64_t nextHandle = 1;
    std::vector<WriteRecord> log;
};

void SetupStandardKeys();

/* The store, set up as Reset leaves it the first time it is used. */
Store &S()
{
    static Store *store = new Store;
    static bool setUp = false;
    if (!setUp) {
        setUp = true;
        SetupStandardKeys();
    }
    return *store;
}

using Guard = std::lock_guard<std::recursive_mutex>;

const char *const kInjectableRoutines[] = {
    "ZwOpenKey",          "ZwCreateKey",           "ZwQueryValueKey",        "ZwSetValueKey",
    "ZwDeleteValueKey",   "ZwEnumerateKey",        "ZwEnumerateValueKey",    "RtlQueryRegistryValues",
    "RtlWriteRegistryValue", "RtlDeleteRegistryValue", "RtlCreateRegistryKey", "OpenKeyHandle",
};

/* ---- Names and paths ---- */

bool SameName(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpcaseUnicodeChar((WCHAR)a[i]) != UpcaseUnicodeChar((WCHAR)b[i]))
            return false;
    return true;
}

std::u16string FromWide(PCWSTR s, size_t chars)
{
    std::u16string out(chars, u'\0');
    for (size_t i = 0; i < chars; ++i)
        out[i] = (char16_t)s[i];
    return out;
}

std::u16string FromWideZ(PCWSTR s)
{
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0)
            ++n;
    return FromWide(s, n);
}

/* A counted name; false when its length is odd or it has no buffer. */
bool FromCounted(PCUNICODE_STRING s, std::u16string *out)
{
    if (s == nullptr || s->Length == 0) {
        out->clear();
        return true;
    }
    if ((s->Length & 1) != 0 || s->Buffer == nullptr)
        return false;
    *out = FromWide(s->Buffer, s->Length / sizeof(WCHAR));
    return true;
}

/* Splits a relative path ("A\B\C") into its names; false for an empty name inside it.
 * A trailing backslash is accepted. */
bool SplitRelative(const std::u16string &path, std::vector<std::u16string> *parts)
{
    parts->clear();
    if (path.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string part = path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (part.empty())
            return end == std::u16string::npos && !parts->empty();
        parts->push_back(part);
        if (end == std::u16string::npos)
            return true;
        start = end + 1;
        if (start == path.size())
            return true;
    }
}

/* Splits an absolute path ("\Registry\...") into its names below \Registry. */
bool SplitAbsolute(const std::u16string &path, std::vector<std::u16string> *parts)
{
    if (path.empty() || path[0] != u'\\')
        return false;
    if (!SplitRelative(path.substr(1), parts) || parts->empty() || !SameName((*parts)[0], kRegistryRootName))
        return false;
    parts->erase(parts->begin());
    return true;
}

std::u16string FullPath(const Key &key)
{
    if (key.deleted)
        return key.deletedPath;
    std::vector<const Key *> chain;
    for (const Key *k = &key; k != nullptr; k = k->parent)
        chain.push_back(k);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path += u"\\" + (*it)->name;
    return path;
}

std::shared_ptr<Key> FindSubkey(const Key &key, const std::u16string &name)
{
    for (const std::shared_ptr<Key> &sub : key.subkeys)
        if (SameName(sub->name, name))
            return sub;
    return nullptr;
}

Value *FindValue(Key &key, const std::u16string &name)
{
    for (Value &v : key.values)
        if (SameName(v.name, name))
            return &v;
    return nullptr;
}

std::shared_ptr<Key> Walk(std::shared_ptr<Key> base, const std::vector<std::u16string> &parts, size_t count)
{
    for (size_t i = 0; i < count && base != nullptr; ++i)
        base = FindSubkey(*base, parts[i]);
    return base;
}

std::shared_ptr<Key> FindKey(const std::u16string &path)
{
    std::vector<std::u16string> parts;
    if (!SplitAbsolute(path, &parts))
        return nullptr;
    return Walk(S().root, parts, parts.size());
}

std::string NarrowText(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
        out += (c >= 0x20 && c < 0x7F) ? (char)c : '?';
    return out;
}

/* ---- Changes, all logged ---- */

LONGLONG Stamp()
{
    if (!ntm::Booted())
        return 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

void Log(WriteKind kind, const char *routine, const std::u16string &keyPath, const std::u16string &valueName = u"",
         ULONG type = REG_NONE, const uint8_t *data = nullptr, size_t size = 0)
{
    WriteRecord r;
    r.kind = kind;
    r.routine = routine;
    r.driver = CurrentDriverName();
    r.keyPath = keyPath;
    r.valueName = valueName;
    r.type = type;
    if (size != 0)
        r.data.assign(data, data + size);
    S().log.push_back(std::move(r));
}

/* Adds a subkey; path, when given, is the new key's full path (saves walking up to log it). */
std::shared_ptr<Key> AddSubkey(Key &parent, const std::u16string &name, const char *routine,
                               const std::u16string *path = nullptr)
{
    auto key = std::make_shared<Key>();
    key->name = name;
    key->parent = &parent;
    key->lastWrite = Stamp();
    parent.subkeys.push_back(key);
    parent.lastWrite = key->lastWrite;
    if (routine != nullptr)
        Log(WriteKind::CreateKey, routine, path != nullptr ? *path : FullPath(*key));
    return key;
}

/* Creates the missing keys of parts below base (under the lock); the path of each new key
 * is built on its parent's, so a deep path costs time linear in its length. */
std::shared_ptr<Key> CreatePath(std::shared_ptr<Key> base, const std::vector<std::u16string> &parts,
                                const char *routine)
{
    std::u16string path;  // set at the first new key; every key below it is new as well
    for (const std::u16string &part : parts) {
        std::shared_ptr<Key> next = path.empty() ? FindSubkey(*base, part) : nullptr;
        if (next == nullptr) {
            if (path.empty())
                path = FullPath(*base);
            path += u"\\" + part;
            next = AddSubkey(*base, part, routine, &path);
        }
        base = next;
    }
    return base;
}

void StoreValue(Key &key, const std::u16string &name, ULONG type, const void *data, size_t size, const char *routine)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    Value *v = FindValue(key, name);
    if (v == nullptr) {
        key.values.push_back(Value{name, type, {}});
        v = &key.values.back();
    }
    v->type = type;
    v->data.assign(bytes, bytes + size);
    key.lastWrite = Stamp();
    Log(WriteKind::SetValue, routine, FullPath(key), v->name, type, bytes, size);
}

bool RemoveValue(Key &key, const std::u16string &name, const char *routine)
{
    for (auto it = key.values.begin(); it != key.values.end(); ++it) {
        if (SameName(it->name, name)) {
            std::u16string stored = it->name;
            key.values.erase(it);
            key.lastWrite = Stamp();
            Log(WriteKind::DeleteValue, routine, FullPath(key), stored);
            return true;
        }
    }
    return false;
}

void MarkDeleted(Key &key)
{
    key.deletedPath = FullPath(key);
    for (const std::shared_ptr<Key> &sub : key.subkeys)
        MarkDeleted(*sub);
    key.deleted = true;
}

/* Unlinks key and everything below it; handles to them stay valid objects but fail. */
void RemoveKey(Key &key, const char *routine)
{
    Key *parent = key.parent;
    Log(WriteKind::DeleteKey, routine, FullPath(key));
    MarkDeleted(key);
    key.parent = nullptr;
    auto &siblings = parent->subkeys;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&](const std::shared_ptr<Key> &k) { return k.get() == &key; }),
                   siblings.end());
    parent->lastWrite = Stamp();
}

/* ---- Failure injection ---- */

/* The status an injected failure gives this call of routine, or STATUS_SUCCESS; the key path
 * and the value names are the subjects a failure's match text is looked for in. */
NTSTATUS InjectedFailure(const char *routine, const std::u16string &keyPath,
                         const std::vector<std::u16string> &valueNames = {})
{
    std::vector<std::u16string> subjects{keyPath};
    subjects.insert(subjects.end(), valueNames.begin(), valueNames.end());
    NTSTATUS status = STATUS_SUCCESS;
    return ShouldFailCall(routine, &status, subjects) ? status : STATUS_SUCCESS;
}

void AddFailure(const std::string &routine, int nth, bool always, NTSTATUS status, const std::u16string &match)
{
    bool known = false;
    for (const char *name : kInjectableRoutines)
        known = known || routine == name;
    if (!known)
        throw std::invalid_argument("registry failure injection: unknown routine " + routine);
    if (!always && nth < 1)
        throw std::invalid_argument("registry failure injection: nth must be 1 or more");
    if (always)
        InjectFailureAlways(routine, status, match);
    else
        InjectFailure(routine, nth, status, match);
}

/* ---- Handles ---- */

ACCESS_MASK MapGenericAccess(ACCESS_MASK access)
{
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ)
        mapped |= KEY_READ;
    if (access & GENERIC_WRITE)
        mapped |= KEY_WRITE;
    if (access & GENERIC_EXECUTE)
        mapped |= KEY_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        mapped |= KEY_ALL_ACCESS;
    return mapped;
}

HANDLE NewHandle(std::shared_ptr<Key> key, ACCESS_MASK access)
{
    Store &s = S();
    uint64_t serial = s.nextHandle++;
    s.handles[serial] = KeyHandle{std::move(key), MapGenericAccess(access), CurrentDriverName()};
    return (HANDLE)(uintptr_t)(kHandleBase + serial * kHandleStride);
}

KeyHandle *FindHandle(HANDLE handle)
{
    uint64_t v = (uint64_t)(uintptr_t)handle;
    if (v < kHandleBase || (v - kHandleBase) % kHandleStride != 0)
        return nullptr;
    auto it = S().handles.find((v - kHandleBase) / kHandleStride);
    return it == S().handles.end() ? nullptr : &it->second;
}

/* The key behind handle when the handle grants need and the key still exists. */
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK need, std::shared_ptr<Key> *key)
{
    KeyHandle *h = FindHandle(handle);
    if (h == nullptr)
        return STATUS_INVALID_HANDLE;
    if ((need & ~h->access) != 0)
        return STATUS_ACCESS_DENIED;
    if (h->key->deleted)
        return STATUS_KEY_DELETED;
    *key = h->key;
    return STATUS_SUCCESS;
}

void RequireArgument(bool present, const char *routine, const char *what)
{
    if (!present)
        Stop(Rule::InvalidParameter, routine, std::string(what) + " is null");
}

/* ---- Information records ---- */

/* Builds a variable-length information record: its fixed part, then names and data. */
class Record {
public:
    void U32(ULONG v) { Put(&v, sizeof v); }
    void I64(LONGLONG v) { Put(&v, sizeof v); }
    void Name(const std::u16string &s)
    {
        for (char16_t c : s) {
            WCHAR w = (WCHAR)c;
            Put(&w, sizeof w);
        }
    }
    void Bytes(const std::vector<uint8_t> &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void PadTo(size_t size) { bytes_.resize(std::max(bytes_.size(), size), 0); }
    void PatchU32(size_t offset, ULONG v) { std::memcpy(&bytes_[offset], &v, sizeof v); }
    size_t Size() const { return bytes_.size(); }

    /* Hands the record to the caller as the query routines do: nothing when Length cannot
     * hold the fixed part (STATUS_BUFFER_TOO_SMALL), the record cut at Length when it holds
     * the fixed part but not all (STATUS_BUFFER_OVERFLOW); ResultLength is always the size
     * of the whole record. */
    NTSTATUS CopyOut(size_t fixedSize, PVOID buffer, ULONG length, PULONG resultLength, const char *routine) const
    {
        *resultLength = (ULONG)bytes_.size();
        if (length < fixedSize)
            return STATUS_BUFFER_TOO_SMALL;
        RequireArgument(buffer != nullptr, routine, "the information buffer");
        std::memcpy(buffer, bytes_.data(), std::min<size_t>(length, bytes_.size()));
        return length < bytes_.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

private:
    void Put(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    std::vector<uint8_t> bytes_;
};

ULONG NameBytes(const std::u16string &s) { return (ULONG)(s.size() * sizeof(WCHAR)); }

bool Aligned8(PVOID p) { return ((uintptr_t)p & 7) == 0; }

NTSTATUS ReturnValueInformation(const Value &v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                                PULONG resultLength, const char *routine)
{
    Record r;
    ULONG dataLength = (ULONG)v.data.size();
    switch (cls) {
    case KeyValueBasicInformation:
        r.U32(0);  // TitleIndex
        r.U32(v.type);
        r.U32(NameBytes(v.name));
        r.Name(v.name);
        return r.CopyOut(offsetof(KEY_VALUE_BASIC_INFORMATION, Name), buffer, length, resultLength, routine);
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        if (cls == KeyValueFullInformationAlign64 && !Aligned8(buffer))
            return STATUS_DATATYPE_MISALIGNMENT;
        ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        ULONG dataOffset = (ULONG)ALIGN_UP_BY(fixed + NameBytes(v.name), kFullInformationDataAlignment);
        r.U32(0);  // TitleIndex
        r.U32(v.type);
        r.U32(dataOffset);
        r.U32(dataLength);
        r.U32(NameBytes(v.name));
        r.Name(v.name);
        r.PadTo(dataOffset);
        r.Bytes(v.data);
        return r.CopyOut(fixed, buffer, length, resultLength, routine);
    }
    case KeyValuePartialInformation:
        r.U32(0);  // TitleIndex
        r.U32(v.type);
        r.U32(dataLength);
        r.Bytes(v.data);
        return r.CopyOut(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), buffer, length, resultLength, routine);
    case KeyValuePartialInformationAlign64:
        if (!Aligned8(buffer))
            return STATUS_DATATYPE_MISALIGNMENT;
        r.U32(v.type);
        r.U32(dataLength);
        r.Bytes(v.data);
        return r.CopyOut(kPartialAlign64DataOffset, buffer, length, resultLength, routine);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ReturnKeyInformation(const Key &key, KEY_INFORMATION_CLASS cls, bool enumerating, PVOID buffer,
                              ULONG length, PULONG resultLength, const char *routine)
{
    Record r;
    ULONG classBytes = NameBytes(key.className);
    switch (cls) {
    case KeyBasicInformation:
        r.I64(key.lastWrite);
        r.U32(0);  // TitleIndex
        r.U32(NameBytes(key.name));
        r.Name(key.name);
        return r.CopyOut(offsetof(KEY_BASIC_INFORMATION, Name), buffer, length, resultLength, routine);
    case KeyNodeInformation: {
        ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
        r.I64(key.lastWrite);
        r.U32(0);  // TitleIndex
        r.U32(classBytes != 0 ? fixed + NameBytes(key.name) : kNoClassOffset);
        r.U32(classBytes);
        r.U32(NameBytes(key.name));
        r.Name(key.name);
        r.Name(key.className);
        return r.CopyOut(fixed, buffer, length, resultLength, routine);
    }
    case KeyFullInformation: {
        ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
        ULONG maxName = 0, maxClass = 0, maxValueName = 0, maxValueData = 0;
        for (const std::shared_ptr<Key> &sub : key.subkeys) {
            maxName = std::max(maxName, NameBytes(sub->name));
            maxClass = std::max(maxClass, NameBytes(sub->className));
        }
        for (const Value &v : key.values) {
            maxValueName = std::max(maxValueName, NameBytes(v.name));
            maxValueData = std::max(maxValueData, (ULONG)v.data.size());
        }
        r.I64(key.lastWrite);
        r.U32(0);  // TitleIndex
        r.U32(classBytes != 0 ? fixed : kNoClassOffset);
        r.U32(classBytes);
        r.U32((ULONG)key.subkeys.size());
        r.U32(maxName);
        r.U32(maxClass);
        r.U32((ULONG)key.values.size());
        r.U32(maxValueName);
        r.U32(maxValueData);
        r.Name(key.className);
        return r.CopyOut(fixed, buffer, length, resultLength, routine);
    }
    case KeyNameInformation: {
        if (enumerating)
            return STATUS_INVALID_PARAMETER;
        std::u16string path = FullPath(key);
        r.U32(NameBytes(path));
        r.Name(path);
        return r.CopyOut(kKeyNameInformationNameOffset, buffer, length, resultLength, routine);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

/* ---- ZwOpenKey / ZwCreateKey ---- */

NTSTATUS OpenKeyByAttributes(const char *routine, PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa,
                             bool create, PUNICODE_STRING keyClass, PULONG disposition)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(keyHandle != nullptr, routine, "KeyHandle");
    RequireArgument(oa != nullptr, routine, "ObjectAttributes");
    if (oa->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    std::u16string name, cls;
    if (!FromCounted(oa->ObjectName, &name))
        return STATUS_OBJECT_NAME_INVALID;
    if (create && !FromCounted(keyClass, &cls))
        return STATUS_INVALID_PARAMETER;

    Guard g(S().lock);
    std::shared_ptr<Key> base;
    std::vector<std::u16string> parts;
    if (oa->RootDirectory != nullptr) {
        NTSTATUS status = ReferenceKey(oa->RootDirectory, 0, &base);
        if (!NT_SUCCESS(status))
            return status;
        if (!name.empty() && name[0] == u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (!SplitRelative(name, &parts))
            return STATUS_OBJECT_NAME_INVALID;
    } else {
        if (name.empty() || name[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (!SplitRelative(name.substr(1), &parts))
            return STATUS_OBJECT_NAME_INVALID;
        if (parts.empty() || !SameName(parts[0], kRegistryRootName))
            return STATUS_OBJECT_NAME_NOT_FOUND;  // another part of the object namespace
        parts.erase(parts.begin());
        base = S().root;
    }
    std::u16string fullPath = FullPath(*base);
    for (const std::u16string &part : parts)
        fullPath += u"\\" + part;
    NTSTATUS injected = InjectedFailure(routine, fullPath);
    if (injected != STATUS_SUCCESS)
        return injected;

    std::shared_ptr<Key> key = base;
    ULONG result = REG_OPENED_EXISTING_KEY;
    if (!parts.empty()) {
        std::shared_ptr<Key> parent = Walk(base, parts, parts.size() - 1);
        if (parent == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        key = FindSubkey(*parent, parts.back());
        if (key == nullptr) {
            if (!create)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            key = AddSubkey(*parent, parts.back(), routine);
            key->className = cls;
            result = REG_CREATED_NEW_KEY;
        }
    }
    *keyHandle = NewHandle(key, access);
    if (disposition != nullptr)
        *disposition = result;
    return STATUS_SUCCESS;
}

/* ---- Rtl registry helpers ---- */

const char16_t *RelativeRoot(ULONG relativeTo)
{
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE: return u"";
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.DEFAULT";
    default: return nullptr;
    }
}

/* The absolute path RelativeTo and Path name (without RTL_REGISTRY_HANDLE). A relative
 * Path may be null or empty (the root itself); leading backslashes are dropped from it. */
NTSTATUS RtlPathOf(ULONG relativeTo, PCWSTR path, std::u16string *fullPath)
{
    const char16_t *root = RelativeRoot(relativeTo & ~RTL_REGISTRY_OPTIONAL);
    if (root == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string rel = FromWideZ(path);
    if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) == RTL_REGISTRY_ABSOLUTE) {
        if (rel.empty() || rel[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *fullPath = rel;
        return STATUS_SUCCESS;
    }
    size_t skip = rel.find_first_not_of(u'\\');
    rel = skip == std::u16string::npos ? std::u16string() : rel.substr(skip);
    *fullPath = rel.empty() ? std::u16string(root) : std::u16string(root) + u"\\" + rel;
    return STATUS_SUCCESS;
}

/* What an Rtl routine works on: the key (null when absent) and its path. */
struct RtlTarget {
    std::shared_ptr<Key> key;
    std::u16string path;
};

/* Resolves RelativeTo/Path for an Rtl routine. With RTL_REGISTRY_HANDLE, Path is a handle
 * that must grant need. An absent key is not an error here (key stays null). */
NTSTATUS ResolveRtlTarget(ULONG relativeTo, PCWSTR path, ACCESS_MASK need, RtlTarget *target)
{
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        NTSTATUS status = ReferenceKey((HANDLE)path, need, &target->key);
        if (NT_SUCCESS(status))
            target->path = FullPath(*target->key);
        return status;
    }
    NTSTATUS status = RtlPathOf(relativeTo, path, &target->path);
    if (!NT_SUCCESS(status))
        return status;
    std::vector<std::u16string> parts;
    if (!SplitAbsolute(target->path, &parts))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    target->key = Walk(S().root, parts, parts.size());
    return STATUS_SUCCESS;
}

/* Opens the key at target.path, creating its last name when only that is missing, as
 * RtlWriteRegistryValue and RtlCreateRegistryKey do. */
NTSTATUS CreateLastKey(RtlTarget *target, const char *routine)
{
    if (target->key != nullptr)
        return STATUS_SUCCESS;
    std::vector<std::u16string> parts;
    if (!SplitAbsolute(target->path, &parts) || parts.empty())
        return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<Key> parent = Walk(S().root, parts, parts.size() - 1);
    if (parent == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    target->key = AddSubkey(*parent, parts.back(), routine);
    return STATUS_SUCCESS;
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::vector<uint8_t> StringBytes(const std::u16string &s)
{
    std::vector<uint8_t> out((s.size() + 1) * sizeof(WCHAR), 0);
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR w = (WCHAR)s[i];
        std::memcpy(&out[i * sizeof(WCHAR)], &w, sizeof w);
    }
    return out;
}

/* The characters of string data up to its first terminator. */
std::u16string StringFromData(const std::vector<uint8_t> &data)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < data.size(); i += sizeof(WCHAR)) {
        WCHAR w;
        std::memcpy(&w, &data[i], sizeof w);
        if (w == 0)
            break;
        s += (char16_t)w;
    }
    return s;
}

std::vector<std::u16string> SplitMultiString(const std::vector<uint8_t> &data)
{
    std::vector<std::u16string> out;
    std::u16string current;
    for (size_t i = 0; i + 1 < data.size(); i += sizeof(WCHAR)) {
        WCHAR w;
        std::memcpy(&w, &data[i], sizeof w);
        if (w != 0) {
            current += (char16_t)w;
            continue;
        }
        if (current.empty())
            return out;
        out.push_back(current);
        current.clear();
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

/* RTL_QUERY_REGISTRY_DIRECT: stores one piece of value data at EntryContext.
 * String types go to the UNICODE_STRING there: its Length is the data without one
 * trailing terminator, and the buffer always receives a terminator. With a null Buffer
 * the buffer is allocated (pool tag 'RtlS', freed with RtlFreeUnicodeString); with the
 * caller's buffer, MaximumLength must hold the string and its terminator, otherwise
 * the string is left as it was and STATUS_BUFFER_TOO_SMALL ends the query.
 * Other data of up to four bytes is copied to EntryContext itself; longer data goes to
 * the length-prefixed buffer the documentation describes. */
NTSTATUS StoreDirect(PVOID entryContext, ULONG type, const std::vector<uint8_t> &data)
{
    RequireArgument(entryContext != nullptr, "RtlQueryRegistryValues", "EntryContext of a DIRECT entry");
    if (IsStringType(type)) {
        PUNICODE_STRING us = static_cast<PUNICODE_STRING>(entryContext);
        size_t bytes = data.size() & ~(size_t)1;
        if (bytes >= sizeof(WCHAR) && data[bytes - 1] == 0 && data[bytes - 2] == 0)
            bytes -= sizeof(WCHAR);
        size_t need = bytes + sizeof(WCHAR);
        if (need > MAXUSHORT)
            return STATUS_BUFFER_TOO_SMALL;
        if (us->Buffer == nullptr) {
            us->Buffer = AllocateRtlStringBuffer(need);
            if (us->Buffer == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            us->MaximumLength = (USHORT)need;
        } else if (us->MaximumLength < need) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(us->Buffer, data.data(), bytes);
        us->Buffer[bytes / sizeof(WCHAR)] = 0;
        us->Length = (USHORT)bytes;
        return STATUS_SUCCESS;
    }
    if (data.size() <= sizeof(ULONG)) {
        std::memcpy(entryContext, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    LONG header;
    std::memcpy(&header, entryContext, sizeof header);
    uint8_t *out = static_cast<uint8_t *>(entryContext);
    if (header < 0) {
        if ((int64_t)data.size() > -(int64_t)header)
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    if ((int64_t)data.size() + 2 * (int64_t)sizeof(ULONG) > (int64_t)header)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG length = (ULONG)data.size();
    std::memcpy(out, &length, sizeof length);
    std::memcpy(out + sizeof(ULONG), &type, sizeof type);
    std::memcpy(out + 2 * sizeof(ULONG), data.data(), data.size());
    return STATUS_SUCCESS;
}

/* Hands one value (found, or the entry's default) to the entry: REG_EXPAND_SZ expanded and
 * REG_MULTI_SZ split into REG_SZ pieces unless NOEXPAND, then the QueryRoutine or the
 * DIRECT store. A QueryRoutine's STATUS_BUFFER_TOO_SMALL is ignored, as documented. */
NTSTATUS DeliverValue(const RTL_QUERY_REGISTRY_TABLE &entry, PWSTR valueName, ULONG type,
                      const std::vector<uint8_t> &data, PVOID context)
{
    bool noExpand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    bool direct = (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    std::vector<std::vector<uint8_t>> pieces;
    ULONG pieceType = type;
    if (type == REG_MULTI_SZ && !noExpand) {
        if (direct)
            return STATUS_INVALID_PARAMETER;  // documented: DIRECT needs NOEXPAND for REG_MULTI_SZ
        for (const std::u16string &s : SplitMultiString(data))
            pieces.push_back(StringBytes(s));
        pieceType = REG_SZ;
    } else if (type == REG_EXPAND_SZ && !noExpand) {
        pieces.push_back(StringBytes(ExpandEnvironment(StringFromData(data))));
        pieceType = REG_SZ;
    } else {
        pieces.push_back(data);
    }
    for (std::vector<uint8_t> &piece : pieces) {
        NTSTATUS status;
        if (direct) {
            status = StoreDirect(entry.EntryContext, pieceType, piece);
        } else {
            status = entry.QueryRoutine(valueName, pieceType, piece.empty() ? nullptr : piece.data(),
                                        (ULONG)piece.size(), context, entry.EntryContext);
            if (status == STATUS_BUFFER_TOO_SMALL)
                status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

std::vector<uint8_t> DefaultDataOf(const RTL_QUERY_REGISTRY_TABLE &entry, ULONG type)
{
    const uint8_t *p = static_cast<const uint8_t *>(entry.DefaultData);
    size_t length = entry.DefaultLength;
    if (p == nullptr)
        return {};
    if (length == 0 && IsStringType(type)) {
        PCWSTR w = static_cast<PCWSTR>(entry.DefaultData);
        size_t n = 0;
        if (type == REG_MULTI_SZ) {
            while (w[n] != 0 || w[n + 1] != 0)
                ++n;
            n += 2;
        } else {
            while (w[n] != 0)
                ++n;
            n += 1;
        }
        length = n * sizeof(WCHAR);
    }
    return std::vector<uint8_t>(p, p + length);
}

std::vector<WCHAR> WideZ(const std::u16string &s)
{
    std::vector<WCHAR> out(s.size() + 1, 0);
    for (size_t i = 0; i < s.size(); ++i)
        out[i] = (WCHAR)s[i];
    return out;
}

ULONG ExpectedType(const RTL_QUERY_REGISTRY_TABLE &entry)
{
    return entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
}
ULONG DefaultTypeOf(const RTL_QUERY_REGISTRY_TABLE &entry) { return entry.DefaultType & 0xFF; }

/* One value a query entry reads, copied out of the tree so that no lock is held while the
 * caller's routine runs. */
struct QueriedValue {
    std::vector<WCHAR> name;
    ULONG type;
    std::vector<uint8_t> data;
};

/* Processes one value-reading entry against key (null when absent). */
NTSTATUS QueryEntry(const RTL_QUERY_REGISTRY_TABLE &entry, const std::shared_ptr<Key> &key, PVOID context)
{
    const char *routine = "RtlQueryRegistryValues";
    bool required = (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0;
    bool typeCheck = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
    std::vector<QueriedValue> found;
    {
        Guard g(S().lock);
        if (key != nullptr && key->deleted)
            return STATUS_KEY_DELETED;
        if (entry.Name == nullptr) {
            if (key != nullptr)
                for (const Value &v : key->values)
                    found.push_back(QueriedValue{WideZ(v.name), v.type, v.data});
            if (found.empty())
                return required ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
        } else {
            Value *v = key != nullptr ? FindValue(*key, FromWideZ(entry.Name)) : nullptr;
            if (v != nullptr)
                found.push_back(QueriedValue{{}, v->type, v->data});
        }
    }
    if (found.empty()) {
        if (required)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        ULONG type = DefaultTypeOf(entry);
        if (type == REG_NONE)
            return STATUS_SUCCESS;
        return DeliverValue(entry, entry.Name, type, DefaultDataOf(entry, type), context);
    }
    for (QueriedValue &v : found) {
        if (typeCheck && v.type != ExpectedType(entry))
            return STATUS_OBJECT_TYPE_MISMATCH;
        PWSTR name = entry.Name != nullptr ? entry.Name : v.name.data();
        NTSTATUS status = DeliverValue(entry, name, v.type, v.data, context);
        if (!NT_SUCCESS(status))
            return status;
        if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) {
            Guard g(S().lock);
            if (key != nullptr && !key->deleted)
                RemoveValue(*key, FromWideZ(name), routine);
        }
    }
    return STATUS_SUCCESS;
}

bool IsTableEnd(const RTL_QUERY_REGISTRY_TABLE &entry)
{
    /* The documented terminator: null QueryRoutine and null Name. A TOPKEY entry needs
     * neither, so it is not taken for the end. */
    return entry.QueryRoutine == nullptr && entry.Name == nullptr && (entry.Flags & RTL_QUERY_REGISTRY_TOPKEY) == 0;
}

void SetupStandardKeys()
{
    Store &s = S();
    s.root = std::make_shared<Key>();
    s.root->name = kRegistryRootName;
    static const char16_t *const kStandardKeys[] = {
        u"Machine\\System\\CurrentControlSet\\Services",
        u"Machine\\System\\CurrentControlSet\\Control",
        u"Machine\\System\\CurrentControlSet\\Enum",
        u"Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"Machine\\Hardware\\DeviceMap",
        u"User\\.DEFAULT",
    };
    for (const char16_t *path : kStandardKeys) {
        std::vector<std::u16string> parts;
        SplitRelative(path, &parts);
        CreatePath(s.root, parts, nullptr);
    }
    std::shared_ptr<Key> currentVersion =
        FindKey(u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion");
    std::vector<uint8_t> systemRoot = StringBytes(u"C:\\Windows");
    currentVersion->values.push_back(Value{u"SystemRoot", REG_SZ, systemRoot});
}

constexpr const char *kApi = "ntm::reg";

}  // namespace

/* ---- The store API ---- */

void Reset()
{
    Store &s = S();
    Guard g(s.lock);
    s.handles.clear();
    s.nextHandle = 1;
    SetupStandardKeys();
    s.log.clear();
    ClearFailures();
}

bool CreateKey(const std::u16string &path)
{
    Guard g(S().lock);
    std::vector<std::u16string> parts;
    if (!SplitAbsolute(path, &parts))
        return false;
    CreatePath(S().root, parts, kApi);
    return true;
}

bool DeleteKeyTree(const std::u16string &path)
{
    Guard g(S().lock);
    std::shared_ptr<Key> key = FindKey(path);
    if (key == nullptr || key == S().root)
        return false;
    RemoveKey(*key, kApi);
    return true;
}

bool KeyExists(const std::u16string &path)
{
    Guard g(S().lock);
    return FindKey(path) != nullptr;
}

bool SetValue(const std::u16string &path, const std::u16string &name, ULONG type, const void *data, size_t size)
{
    Guard g(S().lock);
    std::vector<std::u16string> parts;
    if (!SplitAbsolute(path, &parts))
        return false;
    StoreValue(*CreatePath(S().root, parts, kApi), name, type, data, size, kApi);
    return true;
}

bool SetDword(const std::u16string &path, const std::u16string &name, ULONG value)
{
    return SetValue(path, name, REG_DWORD, &value, sizeof value);
}

bool SetString(const std::u16string &path, const std::u16string &name, const std::u16string &value, ULONG type)
{
    std::vector<uint8_t> bytes = StringBytes(value);
    return SetValue(path, name, type, bytes.data(), bytes.size());
}

bool SetMultiString(const std::u16string &path, const std::u16string &name, const std::vector<std::u16string> &values)
{
    std::vector<uint8_t> bytes;
    for (const std::u16string &s : values) {
        std::vector<uint8_t> one = StringBytes(s);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return SetValue(path, name, REG_MULTI_SZ, bytes.data(), bytes.size());
}

bool DeleteValue(const std::u16string &path, const std::u16string &name)
{
    Guard g(S().lock);
    std::shared_ptr<Key> key = FindKey(path);
    return key != nullptr && RemoveValue(*key, name, kApi);
}

bool ValueExists(const std::u16string &path, const std::u16string &name) { return GetValue(path, name).has_value(); }

std::optional<Value> GetValue(const std::u16string &path, const std::u16string &name)
{
    Guard g(S().lock);
    std::shared_ptr<Key> key = FindKey(path);
    Value *v = key != nullptr ? FindValue(*key, name) : nullptr;
    if (v == nullptr)
        return std::nullopt;
    return *v;
}

std::optional<ULONG> GetDword(const std::u16string &path, const std::u16string &name)
{
    std::optional<Value> v = GetValue(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG out;
    std::memcpy(&out, v->data.data(), sizeof out);
    return out;
}

std::optional<std::u16string> GetString(const std::u16string &path, const std::u16string &name)
{
    std::optional<Value> v = GetValue(path, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ))
        return std::nullopt;
    return StringFromData(v->data);
}

std::optional<std::vector<std::u16string>> GetMultiString(const std::u16string &path, const std::u16string &name)
{
    std::optional<Value> v = GetValue(path, name);
    if (!v || v->type != REG_MULTI_SZ)
        return std::nullopt;
    return SplitMultiString(v->data);
}

std::vector<std::u16string> ListSubkeys(const std::u16string &path)
{
    Guard g(S().lock);
    std::vector<std::u16string> out;
    if (std::shared_ptr<Key> key = FindKey(path))
        for (const std::shared_ptr<Key> &sub : key->subkeys)
            out.push_back(sub->name);
    return out;
}

std::vector<Value> ListValues(const std::u16string &path)
{
    Guard g(S().lock);
    std::shared_ptr<Key> key = FindKey(path);
    return key != nullptr ? key->values : std::vector<Value>();
}

std::vector<uint8_t> KeySecurity(const std::u16string &path)
{
    Guard g(S().lock);
    std::shared_ptr<Key> key = FindKey(path);
    return key != nullptr ? key->security : std::vector<uint8_t>();
}

bool SetKeySecurity(const std::u16string &path, const std::vector<uint8_t> &descriptor)
{
    Guard g(S().lock);
    std::shared_ptr<Key> key = FindKey(path);
    if (key == nullptr)
        return false;
    key->security = descriptor;
    return true;
}

std::u16string ExpandEnvironment(const std::u16string &s)
{
    static const struct {
        const char16_t *name;
        const char16_t *value;
    } kVariables[] = {
        {u"SystemRoot", u"C:\\Windows"},
    };
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t close = s[i] == u'%' ? s.find(u'%', i + 1) : std::u16string::npos;
        if (close == std::u16string::npos) {
            out += s[i++];
            continue;
        }
        std::u16string name = s.substr(i + 1, close - i - 1);
        const char16_t *value = nullptr;
        for (const auto &v : kVariables)
            if (SameName(name, v.name))
                value = v.value;
        if (value == nullptr) {
            out += s[i++];
            continue;
        }
        out += value;
        i = close + 1;
    }
    return out;
}

/* ---- Handles ---- */

NTSTATUS OpenKeyHandle(const std::u16string &path, ACCESS_MASK access, bool create, HANDLE *handle)
{
    RequireArgument(handle != nullptr, "OpenKeyHandle", "handle");
    Guard g(S().lock);
    std::vector<std::u16string> parts;
    if (!SplitAbsolute(path, &parts))
        return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS injected = InjectedFailure("OpenKeyHandle", path);
    if (injected != STATUS_SUCCESS)
        return injected;
    std::shared_ptr<Key> key =
        create ? CreatePath(S().root, parts, "OpenKeyHandle") : Walk(S().root, parts, parts.size());
    if (key == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *handle = NewHandle(key, access);
    return STATUS_SUCCESS;
}

std::u16string HandlePath(HANDLE handle)
{
    Guard g(S().lock);
    KeyHandle *h = FindHandle(handle);
    return h != nullptr && !h->key->deleted ? FullPath(*h->key) : std::u16string();
}

size_t OpenHandleCount()
{
    Guard g(S().lock);
    return S().handles.size();
}

std::vector<std::string> LeakReport()
{
    Guard g(S().lock);
    std::vector<std::string> lines;
    for (const auto &[serial, h] : S().handles) {
        std::ostringstream line;
        line << "registry key handle " << Hex((uint64_t)(kHandleBase + serial * kHandleStride), 16) << " left open on "
             << NarrowText(FullPath(*h.key)) << (h.key->deleted ? " (deleted)" : "") << ", access "
             << Hex(h.access, 8) << ", opened by " << (h.opener.empty() ? "the model" : h.opener);
        lines.push_back(line.str());
    }
    return lines;
}

/* ---- Failure injection and the write log ---- */

void FailCall(const std::string &routine, int nth, NTSTATUS status, const std::u16string &match)
{
    AddFailure(routine, nth, false, status, match);
}

void FailAllCalls(const std::string &routine, NTSTATUS status, const std::u16string &match)
{
    AddFailure(routine, 0, true, status, match);
}

void ClearFailures()
{
    ClearInjectedFailures(std::vector<std::string>(std::begin(kInjectableRoutines), std::end(kInjectableRoutines)));
}

const std::vector<WriteRecord> &WriteLog() { return S().log; }

void ClearWriteLog()
{
    Guard g(S().lock);
    S().log.clear();
}

}  // namespace ntm::reg

/* ---- The kernel routines ---- */

using namespace ntm;
using namespace ntm::reg;

extern "C" {

/* PASSIVE_LEVEL. Opens an existing key; the caller closes the handle with ZwClose. */
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    return OpenKeyByAttributes("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, nullptr);
}

/* PASSIVE_LEVEL. Opens or creates a key (never the keys above it); the caller closes the handle.
 * The model keeps nothing on disk, so REG_OPTION_VOLATILE changes nothing. */
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(CreateOptions);
    return OpenKeyByAttributes("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, true, Class, Disposition);
}

/* PASSIVE_LEVEL. Needs KEY_QUERY_VALUE. */
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    const char *routine = "ZwQueryValueKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ValueName != nullptr, routine, "ValueName");
    RequireArgument(ResultLength != nullptr, routine, "ResultLength");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    if (!FromCounted(ValueName, &name))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = InjectedFailure(routine, FullPath(*key), {name});
    if (injected != STATUS_SUCCESS)
        return injected;
    const Value *v = FindValue(*key, name);
    if (v == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return ReturnValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength, routine);
}

/* PASSIVE_LEVEL. Needs KEY_QUERY_VALUE; values in creation order. */
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    const char *routine = "ZwEnumerateValueKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ResultLength != nullptr, routine, "ResultLength");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name = Index < key->values.size() ? key->values[Index].name : std::u16string();
    NTSTATUS injected = InjectedFailure(routine, FullPath(*key), {name});
    if (injected != STATUS_SUCCESS)
        return injected;
    if (Index >= key->values.size())
        return STATUS_NO_MORE_ENTRIES;
    return ReturnValueInformation(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                  ResultLength, routine);
}

/* PASSIVE_LEVEL. Needs KEY_SET_VALUE; replaces a value in place, appends a new one. */
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    const char *routine = "ZwSetValueKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ValueName != nullptr, routine, "ValueName");
    RequireArgument(Data != nullptr || DataSize == 0, routine, "Data");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    if (!FromCounted(ValueName, &name))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = InjectedFailure(routine, FullPath(*key), {name});
    if (injected != STATUS_SUCCESS)
        return injected;
    StoreValue(*key, name, Type, Data, DataSize, routine);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Needs KEY_SET_VALUE. */
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    const char *routine = "ZwDeleteValueKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ValueName != nullptr, routine, "ValueName");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    if (!FromCounted(ValueName, &name))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = InjectedFailure(routine, FullPath(*key), {name});
    if (injected != STATUS_SUCCESS)
        return injected;
    return RemoveValue(*key, name, routine) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

/* PASSIVE_LEVEL. Needs DELETE; a key with subkeys stays. Every handle to the key then
 * fails until it is closed. */
NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    const char *routine = "ZwDeleteKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(status))
        return status;
    if (!key->subkeys.empty() || key == S().root || key->parent == S().root.get())
        return STATUS_CANNOT_DELETE;
    RemoveKey(*key, routine);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Needs KEY_ENUMERATE_SUB_KEYS; subkeys in creation order. */
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    const char *routine = "ZwEnumerateKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ResultLength != nullptr, routine, "ResultLength");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string path = FullPath(*key);
    if (Index < key->subkeys.size())
        path += u"\\" + key->subkeys[Index]->name;
    NTSTATUS injected = InjectedFailure(routine, path);
    if (injected != STATUS_SUCCESS)
        return injected;
    if (Index >= key->subkeys.size())
        return STATUS_NO_MORE_ENTRIES;
    return ReturnKeyInformation(*key->subkeys[Index], KeyInformationClass, true, KeyInformation, Length,
                                ResultLength, routine);
}

/* PASSIVE_LEVEL. Needs KEY_QUERY_VALUE, except for KeyNameInformation. */
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    const char *routine = "ZwQueryKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ResultLength != nullptr, routine, "ResultLength");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    return ReturnKeyInformation(*key, KeyInformationClass, false, KeyInformation, Length, ResultLength, routine);
}

/* PASSIVE_LEVEL. The model's tree is never on disk: nothing to write. */
NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
    Guard g(S().lock);
    std::shared_ptr<Key> key;
    return ReferenceKey(KeyHandle, 0, &key);
}

/* PASSIVE_LEVEL. Closes a key handle (also one whose key was deleted). */
NTSTATUS ZwClose(HANDLE Handle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    Guard g(S().lock);
    uint64_t v = (uint64_t)(uintptr_t)Handle;
    if (FindHandle(Handle) == nullptr)
        return STATUS_INVALID_HANDLE;
    S().handles.erase((v - kHandleBase) / kHandleStride);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Walks QueryTable against the key RelativeTo and Path name; see DeliverValue
 * and StoreDirect for what each entry receives. The first failing entry ends the query. */
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment)
{
    UNREFERENCED_PARAMETER(Environment);
    const char *routine = "RtlQueryRegistryValues";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(QueryTable != nullptr, routine, "QueryTable");
    RtlTarget top;
    {
        Guard g(S().lock);
        NTSTATUS status = ResolveRtlTarget(RelativeTo, Path, KEY_QUERY_VALUE, &top);
        if (!NT_SUCCESS(status))
            return status;
        std::vector<std::u16string> names;
        for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; !IsTableEnd(*e); ++e)
            if (e->Name != nullptr)
                names.push_back(FromWideZ(e->Name));
        NTSTATUS injected = InjectedFailure(routine, top.path, names);
        if (injected != STATUS_SUCCESS)
            return injected;
        if (top.key == nullptr)
            return (RelativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::shared_ptr<Key> current = top.key;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; !IsTableEnd(*entry); ++entry) {
        ULONG flags = entry->Flags;
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry->Name == nullptr)
                return STATUS_INVALID_PARAMETER;
            Guard g(S().lock);
            std::vector<std::u16string> parts;
            if (!SplitRelative(FromWideZ(entry->Name), &parts))
                return STATUS_OBJECT_NAME_INVALID;
            current = top.key->deleted ? nullptr : Walk(top.key, parts, parts.size());
            if (current == nullptr && (flags & RTL_QUERY_REGISTRY_REQUIRED))
                return STATUS_OBJECT_NAME_NOT_FOUND;
            continue;
        }
        if (flags & RTL_QUERY_REGISTRY_TOPKEY) {
            current = top.key;
            continue;
        }
        bool direct = (flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        if ((direct && (entry->Name == nullptr || (flags & RTL_QUERY_REGISTRY_NOVALUE))) ||
            (!direct && entry->QueryRoutine == nullptr))
            return STATUS_INVALID_PARAMETER;
        NTSTATUS status;
        if (flags & RTL_QUERY_REGISTRY_NOVALUE) {
            status = entry->QueryRoutine(entry->Name, REG_NONE, nullptr, 0, Context, entry->EntryContext);
            if (status == STATUS_BUFFER_TOO_SMALL)
                status = STATUS_SUCCESS;
        } else {
            status = QueryEntry(*entry, current, Context);
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Creates the key when only its last name is missing. */
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    const char *routine = "RtlWriteRegistryValue";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ValueName != nullptr, routine, "ValueName");
    RequireArgument(ValueData != nullptr || ValueLength == 0, routine, "ValueData");
    Guard g(S().lock);
    RtlTarget target;
    NTSTATUS status = ResolveRtlTarget(RelativeTo, Path, KEY_SET_VALUE, &target);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name = FromWideZ(ValueName);
    NTSTATUS injected = InjectedFailure(routine, target.path, {name});
    if (injected != STATUS_SUCCESS)
        return injected;
    status = CreateLastKey(&target, routine);
    if (!NT_SUCCESS(status))
        return status;
    StoreValue(*target.key, name, ValueType, ValueData, ValueLength, routine);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    const char *routine = "RtlDeleteRegistryValue";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireArgument(ValueName != nullptr, routine, "ValueName");
    Guard g(S().lock);
    RtlTarget target;
    NTSTATUS status = ResolveRtlTarget(RelativeTo, Path, KEY_SET_VALUE, &target);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name = FromWideZ(ValueName);
    NTSTATUS injected = InjectedFailure(routine, target.path, {name});
    if (injected != STATUS_SUCCESS)
        return injected;
    if (target.key == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return RemoveValue(*target.key, name, routine) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

/* PASSIVE_LEVEL. Creates only the last key of Path; succeeds when it already exists. */
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    const char *routine = "RtlCreateRegistryKey";
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    Guard g(S().lock);
    RtlTarget target;
    NTSTATUS status = ResolveRtlTarget(RelativeTo, Path, 0, &target);
    if (!NT_SUCCESS(status))
        return status;
    NTSTATUS injected = InjectedFailure(routine, target.path);
    if (injected != STATUS_SUCCESS)
        return injected;
    return CreateLastKey(&target, routine);
}

/* PASSIVE_LEVEL. With RTL_REGISTRY_HANDLE the handle is closed, as documented. */
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    Guard g(S().lock);
    RtlTarget target;
    NTSTATUS status = ResolveRtlTarget(RelativeTo, Path, 0, &target);
    if (!NT_SUCCESS(status))
        return status;
    if (RelativeTo & RTL_REGISTRY_HANDLE)
        return ZwClose((HANDLE)Path);
    return target.key != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

} /* extern "C" */
