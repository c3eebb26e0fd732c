/*
 * The host settings the bus device adjusts when it is added: the TCP receive window, the TCP
 * window override and the Media Center telephony values, each change recorded in the driver
 * key's SystemUpdates_OriginalValues and SystemUpdates_NewValues before the host value is
 * written, so that the uninstaller can restore every value the driver changed. Host values are
 * outside input: one of a type the reader does not take, or that cannot be read, is left alone.
 * PASSIVE_LEVEL, inside the device-added hook of one bus device.
 */
#include "bus.h"

namespace {

/* Decimal digits of a 32-bit number, with room for the terminator. */
constexpr ULONG kDigitsChars = 11;

/* The data of one recorded or written value: a REG_DWORD number or its REG_SZ decimal digits
 * without the terminator. */
struct SystemValueData {
    ULONG Number;
    WCHAR Digits[kDigitsChars];
    UNICODE_STRING Text;
};

NTSTATUS MakeValueData(SystemValueData *Data, ULONG Type, ULONG Number)
{
    Data->Number = Number;
    if (Type == REG_DWORD)
        return STATUS_SUCCESS;
    Data->Text.Buffer = Data->Digits;
    Data->Text.Length = 0;
    Data->Text.MaximumLength = sizeof Data->Digits;
    return RtlIntegerToUnicodeString(Number, 10, &Data->Text);
}

PVOID BytesOf(SystemValueData *Data, ULONG Type)
{
    return Type == REG_DWORD ? static_cast<PVOID>(&Data->Number) : static_cast<PVOID>(Data->Digits);
}

ULONG LengthOf(const SystemValueData *Data, ULONG Type)
{
    return Type == REG_DWORD ? (ULONG)sizeof Data->Number : Data->Text.Length;
}

/* The record name of a host value: key path, backslash, value name; a name that does not fit
 * whole in RECORD_NAME_MAX_CHARS fails, so that no record is ever made under a cut name. */
NTSTATUS BuildRecordName(PUNICODE_STRING Name, PWSTR Buffer, PCWSTR KeyPath, PCWSTR ValueName)
{
    Name->Buffer = Buffer;
    Name->Length = 0;
    Name->MaximumLength = RECORD_NAME_MAX_CHARS * sizeof(WCHAR);
    NTSTATUS status = RtlAppendUnicodeToString(Name, KeyPath);
    if (NT_SUCCESS(status))
        status = RtlAppendUnicodeToString(Name, L"\\");
    if (NT_SUCCESS(status))
        status = RtlAppendUnicodeToString(Name, ValueName);
    return status;
}

NTSTATUS SetRecord(HANDLE Key, PUNICODE_STRING Name, ULONG Type, SystemValueData *Data)
{
    return ZwSetValueKey(Key, Name, 0, Type, BytesOf(Data, Type), LengthOf(Data, Type));
}

/* Creates or opens one record subkey below the driver key, when it is not open yet. */
NTSTATUS CreateRecordKey(HANDLE DriverKey, PCWSTR Name, HANDLE *Key)
{
    return *Key != NULL ? STATUS_SUCCESS : ORVACDCBUS_CreateSubkey(DriverKey, Name, KEY_ALL_ACCESS, Key);
}

/* Whether Media Center is on the host: its key with a readable "Ident", which may be absent;
 * a text longer than the probe's buffer still counts. A value that is no string is not
 * stored (its data would not go into a counted string). */
NTSTATUS ProbeMediaCenter()
{
    WCHAR text[MEDIA_CENTER_PROBE_BYTES / sizeof(WCHAR)];
    UNICODE_STRING ident = {0, MEDIA_CENTER_PROBE_BYTES, text};
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(MEDIA_CENTER_IDENT_VALUE);
    table[0].EntryContext = &ident;
    table[0].DefaultType = (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, MEDIA_CENTER_PATH, table, NULL, NULL);
    return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
}

/* The Media Center key path below one user hive, formatted into *Path (the caller frees it). */
NTSTATUS FormatUserHivePath(PUNICODE_STRING Path, const KEY_BASIC_INFORMATION *Hive)
{
    *Path = {0, 0, NULL};
    return ORVAUSB_FormatUnicodeString(Path, TRUE, L"%lb\\%lb\\%ls", USER_HIVES_PATH,
                                       (ULONGLONG)(sizeof USER_HIVES_PATH / sizeof(WCHAR) - 1), Hive->Name,
                                       (ULONGLONG)(Hive->NameLength / sizeof(WCHAR)), USER_MEDIA_CENTER_SUBPATH);
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_AdjustTcpWindow(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG minimum = 0;
    ORVAUSB_ReadDeviceRegistryDword(fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, TCP_WINDOW_MINIMUM_VALUE, &minimum);
    if (minimum == 0)
        return STATUS_SUCCESS;
    const TcpWindowTarget *target = NULL;
    for (ULONG i = 0; i < TcpWindowTargetCount; i++) {
        if (TcpWindowTargets[i].OsVersionCode == fdo->Globals->OsVersionCode)
            target = &TcpWindowTargets[i];
    }
    if (target == NULL)
        return STATUS_SUCCESS;
    ULONG current = 0;
    if (!NT_SUCCESS(ORVACDCBUS_ReadSystemValue(DeviceObject, target->KeyPath, target->ValueName, &current)))
        current = 0;
    if (current >= minimum)
        return STATUS_SUCCESS;
    return ORVACDCBUS_WriteSystemValue(DeviceObject, target->KeyPath, target->ValueName, target->Type, minimum);
}

NTSTATUS ORVACDCBUS_AdjustMediaCenter(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG fix = 0;
    ORVAUSB_ReadDeviceRegistryDword(fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, MEDIA_CENTER_FIX_VALUE, &fix);
    if (fix == 0)
        return STATUS_SUCCESS;
    NTSTATUS status = ProbeMediaCenter();
    if (!NT_SUCCESS(status))
        return status;
    if ((fix & MEDIA_CENTER_FIX_USER_HIVES) != 0) {
        status = ORVACDCBUS_AdjustUserHives(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }
    if ((fix & MEDIA_CENTER_FIX_MACHINE) != 0)
        status = ORVACDCBUS_WriteSystemValue(DeviceObject, MEDIA_CENTER_SERVICE_PATH, USE_TELEPHONY_VALUE, REG_DWORD, 0);
    return status;
}

NTSTATUS ORVACDCBUS_AdjustUserHives(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, USER_HIVES_PATH);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE hives = NULL;
    NTSTATUS status = ZwOpenKey(&hives, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    auto *hive = static_cast<PKEY_BASIC_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, USER_HIVE_ENUMERATION_BYTES, fdo->PoolTag));
    if (hive == NULL) {
        ZwClose(hives);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BOOLEAN written = FALSE;
    for (ULONG index = 0;; index++) {
        ULONG returned = 0;
        status = ZwEnumerateKey(hives, index, KeyBasicInformation, hive, USER_HIVE_ENUMERATION_BYTES, &returned);
        if (!NT_SUCCESS(status))
            break;
        UNICODE_STRING path;
        if (NT_SUCCESS(FormatUserHivePath(&path, hive)) &&
            NT_SUCCESS(ORVACDCBUS_WriteSystemValue(DeviceObject, path.Buffer, TELEPHONY_NOTIFICATIONS_VALUE, REG_DWORD,
                                                   0)))
            written = TRUE;
        ORVAUSB_FreeUnicodeString(&path);
    }
    ExFreePoolWithTag(hive, fdo->PoolTag);
    ZwClose(hives);
    return written ? STATUS_SUCCESS : status;
}

/* Both records are made before the host value changes, and taken back when the change fails:
 * a change is never left without its records, and an original the records cannot hold means
 * no change (the uninstaller would otherwise delete a value that existed). */
NTSTATUS ORVACDCBUS_WriteSystemValue(PDEVICE_OBJECT DeviceObject, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                     ULONG Value)
{
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL || KeyPath == NULL || ValueName == NULL || (Type != REG_DWORD && Type != REG_SZ))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (bus->OriginalValuesKey == NULL || bus->NewValuesKey == NULL)
        status = ORVACDCBUS_OpenUpdateRecordKeys(DeviceObject);
    if (!NT_SUCCESS(status))
        return status;

    ULONG original = 0;
    status = ORVACDCBUS_ReadSystemValue(DeviceObject, KeyPath, ValueName, &original);
    if (NT_SUCCESS(status) && original == Value)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
        return status;
    const BOOLEAN hasOriginal = NT_SUCCESS(status);

    WCHAR nameBuffer[RECORD_NAME_BUFFER_BYTES / sizeof(WCHAR)];
    UNICODE_STRING name;
    status = BuildRecordName(&name, nameBuffer, KeyPath, ValueName);
    SystemValueData newData, originalData;
    if (NT_SUCCESS(status))
        status = MakeValueData(&newData, Type, Value);
    if (NT_SUCCESS(status))
        status = MakeValueData(&originalData, Type, original);
    if (!NT_SUCCESS(status))
        return status;

    if (hasOriginal) {
        status = SetRecord(bus->OriginalValuesKey, &name, Type, &originalData);
        if (!NT_SUCCESS(status))
            return status;
    }
    status = SetRecord(bus->NewValuesKey, &name, Type, &newData);
    if (!NT_SUCCESS(status))
        return status;
    status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, ValueName, Type, BytesOf(&newData, Type),
                                   LengthOf(&newData, Type));
    if (!NT_SUCCESS(status)) {
        ZwDeleteValueKey(bus->NewValuesKey, &name);
        if (hasOriginal)
            ZwDeleteValueKey(bus->OriginalValuesKey, &name);
    }
    return status;
}

NTSTATUS ORVACDCBUS_OpenUpdateRecordKeys(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return STATUS_INVALID_PARAMETER;
    HANDLE driverKey = NULL;
    NTSTATUS status = ORVACDCBUS_OpenDriverKey(fdo->Pdo, KEY_CREATE_SUB_KEY, &driverKey);
    if (!NT_SUCCESS(status))
        return status;
    status = CreateRecordKey(driverKey, ORIGINAL_VALUES_KEY, &bus->OriginalValuesKey);
    if (NT_SUCCESS(status))
        status = CreateRecordKey(driverKey, NEW_VALUES_KEY, &bus->NewValuesKey);
    ZwClose(driverKey);
    return status;
}

NTSTATUS ORVACDCBUS_OpenDriverKey(PDEVICE_OBJECT Pdo, ACCESS_MASK Access, PHANDLE Key)
{
    IoOpenDeviceRegistryKeyRoutine *open = NULL;
    NTSTATUS status = ORVAWH_FindIoOpenDeviceRegistryKey(&open);
    if (NT_SUCCESS(status) && open == NULL)
        status = STATUS_UNSUCCESSFUL;
    return NT_SUCCESS(status) ? open(Pdo, PLUGPLAY_REGKEY_DRIVER, Access, Key) : status;
}

NTSTATUS ORVACDCBUS_CreateSubkey(HANDLE Parent, PCWSTR Name, ACCESS_MASK Access, PHANDLE Key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Parent, NULL);
    return ZwCreateKey(Key, Access, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
}

/* The value's own type is what the query routine sees: nothing is expanded or split. */
NTSTATUS ORVACDCBUS_ReadSystemValue(PDEVICE_OBJECT DeviceObject, PCWSTR KeyPath, PCWSTR ValueName, PULONG Value)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (KeyPath == NULL || ValueName == NULL || Value == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    table[0].QueryRoutine = ORVACDCBUS_SystemValueQueryRoutine;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(ValueName);
    table[0].EntryContext = &value;
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, KeyPath, table, NULL, NULL);
    if (NT_SUCCESS(status))
        *Value = value;
    return status;
}

/* EntryContext is the ULONG result; anything but a 4-byte-or-longer REG_DWORD, a REG_BINARY or
 * a REG_SZ of decimal text is refused. */
NTSTATUS NTAPI ORVACDCBUS_SystemValueQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                  ULONG ValueLength, PVOID Context, PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);
    auto *value = static_cast<PULONG>(EntryContext);
    const auto *bytes = static_cast<const UCHAR *>(ValueData);
    if (value == NULL || (bytes == NULL && ValueLength != 0))
        return STATUS_UNSUCCESSFUL;
    switch (ValueType) {
    case REG_DWORD:
        if (ValueLength < sizeof(ULONG))
            return STATUS_UNSUCCESSFUL;
        RtlCopyMemory(value, bytes, sizeof(ULONG));
        return STATUS_SUCCESS;
    case REG_BINARY: {
        ULONG number = 0;
        for (ULONG i = 0; i < ValueLength && i < sizeof(ULONG); i++)
            number |= (ULONG)bytes[i] << (8 * i);
        *value = number;
        return STATUS_SUCCESS;
    }
    case REG_SZ: {
        UNICODE_STRING text;
        text.Buffer = static_cast<PWSTR>(ValueData);
        text.Length = (USHORT)(ValueLength < MAXUSHORT ? ValueLength & ~1u : MAXUSHORT & ~1u);
        text.MaximumLength = text.Length;
        return RtlUnicodeStringToInteger(&text, 10, value);
    }
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

}  /* extern "C" */
