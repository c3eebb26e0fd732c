/*
 * The model's registry store, as the rest of the model, the Win32 model, the tests and
 * the simulator see it: one tree of keys and values, reset at every boot. Drivers reach
 * the same tree through the Zw and Rtl routines of reg.h.
 *
 * Paths are absolute native paths ("\Registry\Machine\System\..."); key and value names
 * compare case-insensitively and keep the case they were created with. Subkeys and values
 * enumerate in the order they were created. Model, simulator and test code only.
 */
#pragma once

#include <wdm.h>

#include <optional>
#include <string>
#include <vector>

namespace ntm::reg {

/* ---- The tree ---- */

/* Empties the tree, closes every handle, clears failures and the write log, and creates the
 * standard keys (CurrentControlSet\Services, \Control, \Enum, Windows NT\CurrentVersion,
 * Hardware\DeviceMap, \Registry\User\.DEFAULT). Boot calls it. */
void Reset();

struct Value {
    std::u16string name;        // "" is the key's default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;  // raw bytes, as stored
};

/* Creates the key and any missing key above it; true when it exists afterwards. */
bool CreateKey(const std::u16string &path);
/* Deletes the key with everything below it; false when it does not exist. Open handles to
 * deleted keys stay open but fail every operation but ZwClose. */
bool DeleteKeyTree(const std::u16string &path);
bool KeyExists(const std::u16string &path);

/* Writers create the key path when it is missing; false only for a malformed path. */
bool SetValue(const std::u16string &path, const std::u16string &name, ULONG type, const void *data, size_t size);
bool SetDword(const std::u16string &path, const std::u16string &name, ULONG value);
/* Stores the string with its terminator; type is REG_SZ or REG_EXPAND_SZ. */
bool SetString(const std::u16string &path, const std::u16string &name, const std::u16string &value,
               ULONG type = REG_SZ);
/* Stores each string with its terminator, then the closing terminator. */
bool SetMultiString(const std::u16string &path, const std::u16string &name,
                    const std::vector<std::u16string> &values);
bool DeleteValue(const std::u16string &path, const std::u16string &name);

bool ValueExists(const std::u16string &path, const std::u16string &name);
std::optional<Value> GetValue(const std::u16string &path, const std::u16string &name);
/* A REG_DWORD value; empty when absent or of another type. */
std::optional<ULONG> GetDword(const std::u16string &path, const std::u16string &name);
/* A REG_SZ or REG_EXPAND_SZ value up to its terminator (unexpanded). */
std::optional<std::u16string> GetString(const std::u16string &path, const std::u16string &name);
/* A REG_MULTI_SZ value split into its strings. */
std::optional<std::vector<std::u16string>> GetMultiString(const std::u16string &path, const std::u16string &name);

/* Names of the direct subkeys, in creation order; empty when the key does not exist. */
std::vector<std::u16string> ListSubkeys(const std::u16string &path);
/* The key's values, in creation order. */
std::vector<Value> ListValues(const std::u16string &path);

/* The security descriptor kept with a key (opaque bytes, as the Win32 model writes them); empty when
 * the key has none or does not exist. It goes with the key when the key is deleted. */
std::vector<uint8_t> KeySecurity(const std::u16string &path);
/* False when the key does not exist. */
bool SetKeySecurity(const std::u16string &path, const std::vector<uint8_t> &descriptor);

/* Expands the environment references the model knows (%SystemRoot% -> C:\Windows);
 * any other %NAME% stays as it is. */
std::u16string ExpandEnvironment(const std::u16string &s);

/* ---- Registry text (.reg files) ---- */

/* Maps HKEY_LOCAL_MACHINE\..., HKEY_USERS\..., HKEY_CURRENT_USER\..., HKEY_CLASSES_ROOT\...
 * and HKEY_CURRENT_CONFIG\... (and HKLM, HKU, HKCU, HKCR, HKCC) to native paths; a native
 * path is returned as it is; empty for an unknown root. */
std::u16string NativePath(const std::u16string &path);

struct LoadResult {
    bool ok = true;
    std::string error;  // "line N: what is wrong" (LoadRegFile: "FILE: what is wrong") when !ok
};

/* The deepest key a fragment may name: levels below its root key, as Windows allows. */
constexpr size_t kMaxKeyDepth = 512;

/* What a parsed fragment does, in the order of its lines. */
struct FragmentOperation {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    std::u16string path;  // native path of the key
    std::u16string name;  // the value's name (SetValue, DeleteValue)
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    int line = 0;         // the line it came from
};
struct Fragment {
    std::vector<FragmentOperation> operations;
};

/* Parses a registry fragment ("REGEDIT4" or "Windows Registry Editor Version 5.00"; UTF-8,
 * or UTF-16LE with its byte-order mark) without changing the registry. The file form refuses,
 * with one message each, a missing file, a directory or other non-regular file, a file that
 * cannot be read (with the reason) and text that is not a registry fragment. */
LoadResult ParseRegText(const std::string &text, Fragment *fragment);
LoadResult ParseRegFile(const std::string &fileName, Fragment *fragment);
/* Carries out a parsed fragment's operations in order. */
void ApplyFragment(const Fragment &fragment);

/* Parse and apply: nothing is applied when any line is bad. */
LoadResult LoadRegText(const std::string &text);
LoadResult LoadRegFile(const std::string &fileName);

/* The subtree at path in "Windows Registry Editor Version 5.00" form (UTF-8), which
 * LoadRegText reads back; empty when the key does not exist. */
std::string DumpRegText(const std::u16string &path);

/* ---- Key handles ---- */

/* For the PnP manager: opens a kernel handle to the key at path with the given access,
 * creating it and the keys above it when create is set. Counted like ZwOpenKey's handles;
 * the caller closes it with ZwClose. STATUS_OBJECT_NAME_NOT_FOUND without create. */
NTSTATUS OpenKeyHandle(const std::u16string &path, ACCESS_MASK access, bool create, HANDLE *handle);

/* The path of the key a handle refers to; empty when it is not an open key handle. */
std::u16string HandlePath(HANDLE handle);

size_t OpenHandleCount();
/* One line per key handle still open: the handle, its key path, its access and who opened it. */
std::vector<std::string> LeakReport();

/* ---- Failure injection ---- */

/* Makes the nth call from now (1 = the next one) of routine fail with status. With match
 * set, only calls whose key path or value name contains it (case-insensitive) count.
 * Routines: ZwOpenKey, ZwCreateKey, ZwQueryValueKey, ZwSetValueKey, ZwDeleteValueKey,
 * ZwEnumerateKey, ZwEnumerateValueKey, RtlQueryRegistryValues, RtlWriteRegistryValue,
 * RtlDeleteRegistryValue, RtlCreateRegistryKey, OpenKeyHandle; another name throws
 * std::invalid_argument. */
void FailCall(const std::string &routine, int nth, NTSTATUS status, const std::u16string &match = u"");
/* Fails every matching call of routine from now until cleared. */
void FailAllCalls(const std::string &routine, NTSTATUS status, const std::u16string &match = u"");
void ClearFailures();

/* ---- Write log ---- */

enum class WriteKind { CreateKey, DeleteKey, SetValue, DeleteValue };

struct WriteRecord {
    WriteKind kind;
    std::string routine;       // the kernel routine, or "ntm::reg" for this header's writers
    std::string driver;        // the driver whose code ran, or ""
    std::u16string keyPath;
    std::u16string valueName;  // for value records
    ULONG type = REG_NONE;     // for SetValue
    std::vector<uint8_t> data; // for SetValue
};

/* Every change to the tree since boot (or the last ClearWriteLog), in order. */
const std::vector<WriteRecord> &WriteLog();
void ClearWriteLog();

}  // namespace ntm::reg
