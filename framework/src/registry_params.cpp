/*
 * Reading a device's registry parameters: DWORD values (REG_DWORD, or REG_BINARY of up to
 * four little-endian bytes), REG_SZ strings, parameter tables, and the DWORD writer; in the bus
 * build also values named by a subkey path, read through RtlQueryRegistryValues. Every open of
 * the PDO's key goes through the support driver's lookup of IoOpenDeviceRegistryKey.
 * Registry values are outside input: types, lengths and offsets are all checked.
 */
#include <framework/extension.h>
#include <framework/parameters.h>

namespace {

constexpr ULONG kDwordQueryBytes = 128;
constexpr ULONG kStringQueryBytes = 512;

/* The data of a full-information record, or null when the record does not hold it whole. */
const UCHAR *DataOf(const KEY_VALUE_FULL_INFORMATION *Info, ULONG Returned)
{
    if (Info->DataOffset > Returned || Info->DataLength > Returned - Info->DataOffset)
        return NULL;
    return reinterpret_cast<const UCHAR *>(Info) + Info->DataOffset;
}

NTSTATUS QueryFull(HANDLE Key, PCWSTR ValueName, PVOID Buffer, ULONG Length, const KEY_VALUE_FULL_INFORMATION **Info,
                   const UCHAR **Data)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG returned = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, Buffer, Length, &returned);
    if (!NT_SUCCESS(status))
        return status;
    *Info = static_cast<const KEY_VALUE_FULL_INFORMATION *>(Buffer);
    *Data = DataOf(*Info, returned < Length ? returned : Length);
    return *Data != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS OpenDeviceKey(PDEVICE_OBJECT Pdo, ULONG KeyType, ACCESS_MASK Access, PHANDLE Key)
{
    IoOpenDeviceRegistryKeyRoutine *open = NULL;
    NTSTATUS status = ORVAWH_FindIoOpenDeviceRegistryKey(&open);
    if (!NT_SUCCESS(status))
        return status;
    if (open == NULL)
        return STATUS_UNSUCCESSFUL;
    return open(Pdo, KeyType, Access, Key);
}

NTSTATUS WriteDeviceDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, const ULONG *Value)
{
    HANDLE key;
    NTSTATUS status = OpenDeviceKey(Pdo, KeyType, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    if (Value != NULL) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, ValueName);
        ULONG data = *Value;
        status = ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof data);
    } else {
        status = RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), ValueName);
    }
    ZwClose(key);
    return status;
}

NTSTATUS ReadDeviceString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, PWSTR *String)
{
    *String = NULL;
    HANDLE key;
    NTSTATUS status = OpenDeviceKey(Pdo, KeyType, KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = ORVAUSB_ReadKeyValueString(key, ValueName, String);
    ZwClose(key);
    return status;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_ReadKeyValueDword(HANDLE Key, PCWSTR ValueName, PULONG Value)
{
    ULONGLONG buffer[kDwordQueryBytes / sizeof(ULONGLONG)];
    const KEY_VALUE_FULL_INFORMATION *info;
    const UCHAR *data;
    NTSTATUS status = QueryFull(Key, ValueName, buffer, sizeof buffer, &info, &data);
    if (!NT_SUCCESS(status))
        return status;
    ULONG take;
    if (info->Type == REG_DWORD && info->DataLength >= sizeof(ULONG))
        take = sizeof(ULONG);
    else if (info->Type == REG_BINARY && info->DataLength >= 1)
        take = info->DataLength < sizeof(ULONG) ? info->DataLength : sizeof(ULONG);
    else
        return STATUS_UNSUCCESSFUL;
    ULONG value = 0;
    for (ULONG i = 0; i < take; i++)
        value |= (ULONG)data[i] << (8 * i);
    *Value = value;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_ReadKeyValueString(HANDLE Key, PCWSTR ValueName, PWSTR *String)
{
    *String = NULL;
    ULONGLONG buffer[kStringQueryBytes / sizeof(ULONGLONG)];
    const KEY_VALUE_FULL_INFORMATION *info;
    const UCHAR *data;
    NTSTATUS status = QueryFull(Key, ValueName, buffer, sizeof buffer, &info, &data);
    if (!NT_SUCCESS(status))
        return status;
    if (info->Type != REG_SZ)
        return STATUS_UNSUCCESSFUL;
    if (info->DataLength >= 0xFFFFFFFEu - sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    /* Odd-length data is rounded up to whole characters, so the terminator is one too. */
    ULONG bytes = (info->DataLength + 1) & ~1u;
    PWSTR copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), FRAMEWORK_STRING_TAG));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, bytes + sizeof(WCHAR));
    RtlCopyMemory(copy, data, info->DataLength);
    *String = copy;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_ReadParameterTable(ParameterValue **Values, const ParameterTableEntry *Table, ULONG Count, HANDLE Key)
{
    *Values = NULL;
    if (Count == 0)
        return STATUS_INVALID_PARAMETER;
    SIZE_T bytes = (SIZE_T)Count * sizeof(ParameterValue);
    auto *values = static_cast<ParameterValue *>(ExAllocatePoolWithTag(NonPagedPool, bytes, FRAMEWORK_POOL_TAG));
    if (values == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(values, bytes);
    *Values = values;
    for (ULONG i = 0; i < Count; i++) {
        values[i].Default = (ULONG)Table[i].Default;
        NTSTATUS status = ORVAUSB_ReadKeyValueDword(Key, Table[i].Name, &values[i].Value);
        if (NT_SUCCESS(status)) {
            values[i].Present = TRUE;
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            values[i].Value = values[i].Default;
            values[i].Present = FALSE;
        } else {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ORVAUSB_ReadDeviceParameters(ParameterValue **Values, const ParameterTableEntry *Table, ULONG Count,
                                      PDEVICE_OBJECT Pdo)
{
    *Values = NULL;
    HANDLE key;
    NTSTATUS status = OpenDeviceKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = ORVAUSB_ReadParameterTable(Values, Table, Count, key);
    ZwClose(key);
    return status;
}

NTSTATUS ORVAUSB_ReadDeviceRegistryDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, PULONG Value)
{
    HANDLE key;
    NTSTATUS status = OpenDeviceKey(Pdo, KeyType, KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = ORVAUSB_ReadKeyValueDword(key, ValueName, Value);
    ZwClose(key);
    return status;
}

/* The writer and string reader; the bus build's forms name their one value themselves. */
#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_WriteDeviceRegistryDword(PDEVICE_OBJECT Pdo, ULONG KeyType, const ULONG *Value)
{
    return WriteDeviceDword(Pdo, KeyType, L"SavedInstanceNumber", Value);
}

NTSTATUS ORVAUSB_ReadDeviceRegistryString(PDEVICE_OBJECT Pdo, ULONG KeyType, PWSTR *String)
{
    return ReadDeviceString(Pdo, KeyType, L"PublishedDeviceName", String);
}

NTSTATUS ORVAUSB_ReadFrameworkParameters(ParameterValue **Values, HANDLE Key)
{
    return ORVAUSB_ReadParameterTable(Values, FrameworkParameterTable, FrameworkParameterCount, Key);
}
#else
NTSTATUS ORVAUSB_WriteDeviceRegistryDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, const ULONG *Value)
{
    return WriteDeviceDword(Pdo, KeyType, ValueName, Value);
}

NTSTATUS ORVAUSB_ReadDeviceRegistryString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, PWSTR *String)
{
    return ReadDeviceString(Pdo, KeyType, ValueName, String);
}
#endif

}  /* extern "C" */

#ifdef ORVAUSB_BUS_VARIANT
namespace {

constexpr WCHAR kPathSeparator = L'\\';

/* The query table of a path reader: the subkey entry (when the path names one), the value
 * entry and the terminating entry. */
constexpr ULONG kPathQueryEntries = 3;

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_QueryDeviceRegistryPath(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PRTL_QUERY_REGISTRY_ROUTINE Routine,
                                         PVOID EntryContext)
{
    if (ValuePath == NULL)
        return STATUS_INVALID_PARAMETER;
    HANDLE key;
    NTSTATUS status = OpenDeviceKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;
    PCWSTR last = NULL;
    for (PCWSTR c = ValuePath; *c != 0; c++) {
        if (*c == kPathSeparator)
            last = c;
    }
    RTL_QUERY_REGISTRY_TABLE table[kPathQueryEntries];
    RtlZeroMemory(table, sizeof table);
    ULONG entry = 0;
    PWSTR subkey = NULL;
    PCWSTR name = ValuePath;
    if (last != NULL) {
        const SIZE_T chars = (SIZE_T)(last - ValuePath);
        subkey = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR),
                                                          FRAMEWORK_STRING_TAG));
        if (subkey == NULL) {
            ZwClose(key);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(subkey, ValuePath, chars * sizeof(WCHAR));
        subkey[chars] = 0;
        table[entry].Flags = RTL_QUERY_REGISTRY_SUBKEY;
        table[entry].Name = subkey;
        entry++;
        name = last + 1;
    }
    table[entry].QueryRoutine = Routine;
    table[entry].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[entry].Name = const_cast<PWSTR>(name);
    table[entry].EntryContext = EntryContext;
    status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, NULL, NULL);
    if (subkey != NULL)
        ExFreePoolWithTag(subkey, FRAMEWORK_STRING_TAG);
    ZwClose(key);
    return status;
}

NTSTATUS ORVAUSB_ReadDeviceRegistryPathDword(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PULONG Value)
{
    if (Value == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG read = *Value;
    NTSTATUS status = ORVAUSB_QueryDeviceRegistryPath(Pdo, ValuePath, ORVAUSB_DwordQueryRoutine, &read);
    if (NT_SUCCESS(status))
        *Value = read;
    return status;
}

NTSTATUS ORVAUSB_ReadDeviceRegistryPathBinary(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PVOID Buffer, PULONG Length)
{
    if (Length == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (Buffer == NULL) {
        ULONG length = 0;
        status = ORVAUSB_QueryDeviceRegistryPath(Pdo, ValuePath, ORVAUSB_BinaryLengthQueryRoutine, &length);
        *Length = NT_SUCCESS(status) ? length : 0;
    } else {
        BinaryQueryContext context = {Buffer, *Length, 0};
        status = ORVAUSB_QueryDeviceRegistryPath(Pdo, ValuePath, ORVAUSB_BinaryQueryRoutine, &context);
        *Length = NT_SUCCESS(status) ? context.Length : 0;
    }
    return status;
}

NTSTATUS NTAPI ORVAUSB_DwordQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                         PVOID Context, PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);
    ULONG take;
    if (ValueType == REG_DWORD && ValueLength >= sizeof(ULONG))
        take = sizeof(ULONG);
    else if (ValueType == REG_BINARY && ValueLength >= 1)
        take = ValueLength < sizeof(ULONG) ? ValueLength : sizeof(ULONG);
    else
        return STATUS_UNSUCCESSFUL;
    if (ValueData == NULL || EntryContext == NULL)
        return STATUS_UNSUCCESSFUL;
    const UCHAR *data = static_cast<const UCHAR *>(ValueData);
    ULONG value = 0;
    for (ULONG i = 0; i < take; i++)
        value |= (ULONG)data[i] << (8 * i);
    *static_cast<PULONG>(EntryContext) = value;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ORVAUSB_BinaryQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                          PVOID Context, PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);
    auto *context = static_cast<BinaryQueryContext *>(EntryContext);
    if (ValueType != REG_BINARY || ValueLength < 1 || ValueData == NULL || context == NULL)
        return STATUS_UNSUCCESSFUL;
    /* A value grown since its length was read does not fit the caller's buffer. */
    if (ValueLength > context->Capacity)
        return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(context->Buffer, ValueData, ValueLength);
    context->Length = ValueLength;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ORVAUSB_BinaryLengthQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength, PVOID Context, PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(ValueData);
    UNREFERENCED_PARAMETER(Context);
    if (ValueType != REG_BINARY || ValueLength < 1 || EntryContext == NULL)
        return STATUS_UNSUCCESSFUL;
    *static_cast<PULONG>(EntryContext) = ValueLength;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
#endif
