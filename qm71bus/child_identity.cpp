/*
 * A child's answers to the identifier and device-text queries: copies of its function's lists,
 * its instance identifier (the parent's, with the interface number and, by policy, a hash of the
 * device's descriptors) and its texts from the device's strings or the scenario values. What a
 * request already held is freed when the answer replaces it. PASSIVE_LEVEL, in the child's Plug
 * and Play requests; the bus device exists (an orphan's requests never come here).
 */
#include "bus.h"

namespace {

constexpr WCHAR kPathSeparator = L'\\';
constexpr UCHAR kStringHeaderBytes = 2;
constexpr UCHAR kShortestString = 3;
constexpr ULONG kWholeText = MAXULONG;
/* The parent instance identifiers (their last part) that ask for the hash form. */
const WCHAR kSerialNumberName[] = L"SERIAL NUMBER";
const WCHAR kDummyName[] = L"DUMMY";
const WCHAR kInstancePrefix[] = L"INST_";
constexpr ULONG kInstancePrefixLength = sizeof kInstancePrefix / sizeof(WCHAR) - 1;

/* Stores Answer (or none) as the request's information, freeing what it held. */
VOID ReplaceInformation(PIRP Irp, PVOID Answer)
{
    auto *held = reinterpret_cast<PVOID>(Irp->IoStatus.Information);
    if (held != NULL && held != Answer)
        ExFreePool(held);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(Answer);
}

BusExtension *ParentBusOf(FdoExtension *Child) { return Child->Pdo != NULL ? BusOf(Child->Pdo) : NULL; }

NTSTATUS QueryInstanceId(FdoExtension *Fdo, PIRP Irp, FunctionRecord *Function)
{
    BusExtension *bus = ParentBusOf(Fdo);
    if (bus == NULL || Function->Interface == NULL)
        return STATUS_SUCCESS;
    PCWSTR parent = bus->ParentInstanceId != NULL ? bus->ParentInstanceId : L"";
    const ULONG number = Function->Interface->InterfaceNumber;
    UNICODE_STRING id = {0, 0, NULL};
    NTSTATUS status;
    if (ORVACDCBUS_UseDescriptorHash(Fdo, bus->ParentInstanceId)) {
        PUSB_DEVICE_DESCRIPTOR device = bus->BusFdo->DeviceDescriptor;
        PUSB_CONFIGURATION_DESCRIPTOR kept =
            Function->Interface->Configuration != NULL ? Function->Interface->Configuration->Descriptor : NULL;
        USHORT hash = 0;
        if (device != NULL)
            hash = ORVACDCBUS_Crc16(device, device->bLength < sizeof *device ? device->bLength : sizeof *device, 0);
        if (kept != NULL)
            hash = ORVACDCBUS_Crc16(kept, kept->wTotalLength, hash);
        status = ORVAUSB_FormatUnicodeString(&id, TRUE, L"%ls&Hash_%04x&Ifc_%02x", parent, hash, number);
    } else {
        status = ORVAUSB_FormatUnicodeString(&id, TRUE, L"%ls_%02x", parent, number);
    }
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeUnicodeString(&id);
        ReplaceInformation(Irp, NULL);
        return status;
    }
    ReplaceInformation(Irp, id.Buffer);
    return STATUS_SUCCESS;
}

/* String Index of the device in the locale's language as a text of its characters ("%B"), or
 * none when the device has no such string or it holds no character; a failed read fails. */
NTSTATUS ReadStringText(PDEVICE_OBJECT BusDevice, UCHAR Index, LCID Locale, PWSTR *Text)
{
    *Text = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_STRING_DESCRIPTOR string = ORVAUSB_GetStringDescriptor(&status, BusDevice, Index, (USHORT)Locale);
    if (string == NULL)
        return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
    status = ORVACDCBUS_StringDescriptorText(string, Text);
    ExFreePool(string);
    return status;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_StringDescriptorText(const USB_STRING_DESCRIPTOR *String, PWSTR *Text)
{
    *Text = NULL;
    if (String->bLength < kShortestString)
        return STATUS_SUCCESS;
    UNICODE_STRING text = {0, 0, NULL};
    const ULONGLONG chars = (ULONGLONG)(String->bLength - kStringHeaderBytes) / sizeof(WCHAR);
    NTSTATUS status = ORVAUSB_FormatUnicodeString(&text, TRUE, L"%B", String->bString, chars);
    if (NT_SUCCESS(status))
        *Text = text.Buffer;
    else
        ORVAUSB_FreeUnicodeString(&text);
    return status;
}

NTSTATUS ORVACDCBUS_QueryChildId(FdoExtension *Fdo, PIRP Irp, BUS_QUERY_ID_TYPE IdType)
{
    auto *function = Fdo != NULL ? static_cast<FunctionRecord *>(Fdo->DriverExtension) : NULL;
    if (function == NULL)
        return Irp->IoStatus.Status;
    switch (IdType) {
    case BusQueryDeviceID:
        return ORVACDCBUS_CopyIdList(Irp, &function->DeviceIdList, FALSE);
    case BusQueryHardwareIDs:
        return ORVACDCBUS_CopyIdList(Irp, &function->HardwareIdList, TRUE);
    case BusQueryCompatibleIDs:
        return ORVACDCBUS_CopyIdList(Irp, &function->CompatibleIdList, TRUE);
    case BusQueryInstanceID:
        return QueryInstanceId(Fdo, Irp, function);
    default:
        return Irp->IoStatus.Status;
    }
}

/* A list expanded from a template without its final "$,$," would reach the system as a
 * multi-string without its end: the copy supplies the missing NULs. */
NTSTATUS ORVACDCBUS_CopyIdList(PIRP Irp, PCUNICODE_STRING List, BOOLEAN MultiString)
{
    const ULONG chars = List->Buffer != NULL ? List->Length / sizeof(WCHAR) : 0;
    if (chars == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG missing = 0;
    if (MultiString) {
        const BOOLEAN lastNul = List->Buffer[chars - 1] == 0;
        const BOOLEAN secondNul = chars >= 2 && List->Buffer[chars - 2] == 0;
        missing = !lastNul ? 2 : !secondNul ? 1 : 0;
    }
    const SIZE_T bytes = ((SIZE_T)chars + missing) * sizeof(WCHAR);
    auto *copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, FRAMEWORK_POOL_TAG));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, List->Buffer, (SIZE_T)chars * sizeof(WCHAR));
    for (ULONG i = 0; i < missing; i++)
        copy[chars + i] = 0;
    ReplaceInformation(Irp, copy);
    return STATUS_SUCCESS;
}

BOOLEAN ORVACDCBUS_UseDescriptorHash(FdoExtension *Fdo, PCWSTR ParentInstanceId)
{
    BusExtension *bus = Fdo != NULL ? ParentBusOf(Fdo) : NULL;
    if (bus == NULL)
        return FALSE;
    if (bus->IdDescriptorHashPolicy == ID_HASH_ALWAYS)
        return TRUE;
    if (bus->IdDescriptorHashPolicy != ID_HASH_BY_PARENT_ID)
        return FALSE;
    if (ParentInstanceId == NULL)
        return TRUE;
    PCWSTR last = ParentInstanceId;
    for (PCWSTR c = ParentInstanceId; *c != 0; c++) {
        if (*c == kPathSeparator)
            last = c + 1;
    }
    return ORVACDCBUS_EqualTextNoCase(last, kSerialNumberName, kWholeText) ||
           ORVACDCBUS_EqualTextNoCase(last, kDummyName, kWholeText) ||
           ORVACDCBUS_EqualTextNoCase(last, kInstancePrefix, kInstancePrefixLength);
}

BOOLEAN ORVACDCBUS_EqualTextNoCase(PCWSTR Text, PCWSTR Other, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        if (RtlUpcaseUnicodeChar(Text[i]) != RtlUpcaseUnicodeChar(Other[i]))
            return FALSE;
        if (Text[i] == 0)
            return TRUE;
    }
    return TRUE;
}

USHORT ORVACDCBUS_Crc16(const VOID *Bytes, ULONG Count, USHORT Start)
{
    const UCHAR *b = static_cast<const UCHAR *>(Bytes);
    USHORT crc = Start;
    for (ULONG i = 0; i < Count; i++) {
        const UCHAR x = (UCHAR)(crc ^ b[i]);
        crc = (USHORT)((crc >> 8) ^ Crc16LowNibble[x & 0x0F] ^ Crc16HighNibble[x >> 4]);
    }
    return crc;
}

/* A failed location read fails the request; the description falls back from the function's
 * string to the scenario values, and succeeds without a text. */
NTSTATUS ORVACDCBUS_QueryChildText(FdoExtension *Fdo, PIRP Irp, DEVICE_TEXT_TYPE TextType, LCID Locale)
{
    auto *function = Fdo != NULL ? static_cast<FunctionRecord *>(Fdo->DriverExtension) : NULL;
    BusExtension *bus = Fdo != NULL ? ParentBusOf(Fdo) : NULL;
    if (function == NULL || bus == NULL)
        return Irp->IoStatus.Status;
    PWSTR text = NULL;
    NTSTATUS status;
    if (TextType == DeviceTextLocationInformation) {
        PUSB_DEVICE_DESCRIPTOR device = bus->BusFdo->DeviceDescriptor;
        status = STATUS_SUCCESS;
        if (device != NULL && device->iProduct != 0)
            status = ReadStringText(bus->BusDevice, device->iProduct, Locale, &text);
    } else if (TextType == DeviceTextDescription) {
        if (function->StringIndex != 0)
            ReadStringText(bus->BusDevice, function->StringIndex, Locale, &text);
        status = STATUS_SUCCESS;
        if (text == NULL && !NT_SUCCESS(ORVACDCBUS_ReadScenarioDescription(bus->BusDevice, function, &text, Locale)))
            status = Irp->IoStatus.Status;
    } else {
        return Irp->IoStatus.Status;
    }
    if (!NT_SUCCESS(status)) {
        if (text != NULL)
            ExFreePool(text);
        return status;
    }
    ReplaceInformation(Irp, text);
    return status;
}

}  /* extern "C" */
