/*
 * String descriptors, read on demand: string 0 (the language list) first, then the string in the
 * device's first language, or in the bus build in the language the caller wants when the device
 * lists it. A string answer is outside input and used only when it is well formed. PASSIVE_LEVEL.
 */
#include "descriptor_internal.h"

namespace {

#ifdef ORVAUSB_BUS_VARIANT
/* The language ids asked for as they are before the language list is read. */
constexpr USHORT kNeutralLanguage = 0;
constexpr USHORT kAnyLanguage = 0xFFFF;
#endif

/* A well-formed answer: at least the two header bytes, exactly bLength bytes, an even count,
 * type STRING. */
BOOLEAN IsValidString(const USB_STRING_DESCRIPTOR *String, ULONG Transferred)
{
    return Transferred >= 2 && Transferred == String->bLength && (Transferred & 1) == 0 &&
           String->bDescriptorType == USB_STRING_DESCRIPTOR_TYPE;
}

/* The language of the device's list to read a string in: Wanted when the list holds it (and
 * MatchWanted is set), else the first listed one; 0 when the list is empty, unreadable or
 * malformed. Buffer is scratch space. */
USHORT ListedLanguage(PDEVICE_OBJECT DeviceObject, PUSB_STRING_DESCRIPTOR Buffer, BOOLEAN MatchWanted, USHORT Wanted)
{
    RtlZeroMemory(Buffer, STRING_DESCRIPTOR_BUFFER_SIZE);
    ULONG transferred = 0;
    NTSTATUS status = ORVAUSB_GetDescriptor(DeviceObject, 0, 0, Buffer, &transferred);
    if (!NT_SUCCESS(status) || !IsValidString(Buffer, transferred) || transferred < 4)
        return 0;
    const PUCHAR bytes = reinterpret_cast<PUCHAR>(Buffer);
    for (ULONG at = 2; MatchWanted && at + 1 < transferred; at += 2) {
        if ((USHORT)(bytes[at] | bytes[at + 1] << 8) == Wanted)
            return Wanted;
    }
    return (USHORT)(bytes[2] | bytes[3] << 8);
}

/* Reads string Index in Language into Buffer: the request's status, and whether the answer is
 * well formed. */
NTSTATUS ReadString(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT Language, PUSB_STRING_DESCRIPTOR Buffer,
                    BOOLEAN *WellFormed)
{
    RtlZeroMemory(Buffer, STRING_DESCRIPTOR_BUFFER_SIZE);
    ULONG transferred = 0;
    NTSTATUS status = ORVAUSB_GetDescriptor(DeviceObject, Index, Language, Buffer, &transferred);
    *WellFormed = NT_SUCCESS(status) && IsValidString(Buffer, transferred);
    return status;
}

PUSB_STRING_DESCRIPTOR AllocateStringBuffer()
{
    return static_cast<PUSB_STRING_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, STRING_DESCRIPTOR_BUFFER_SIZE, FRAMEWORK_POOL_TAG));
}

/* The caller's result: the buffer on success, else none (the buffer freed). */
PUSB_STRING_DESCRIPTOR FinishString(NTSTATUS *Status, NTSTATUS Result, PUSB_STRING_DESCRIPTOR Buffer)
{
    if (!NT_SUCCESS(Result) && Buffer != NULL) {
        ExFreePool(Buffer);
        Buffer = NULL;
    }
    if (Status != NULL)
        *Status = Result;
    return Buffer;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_GetDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                               PULONG Transferred)
{
    ULONG transferred = 0;
    if (Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ReadDescriptorFromDevice(DeviceObject, USB_STRING_DESCRIPTOR_TYPE, Index, LanguageId, Buffer,
                                               STRING_DESCRIPTOR_BUFFER_SIZE, &transferred);
    if (Transferred != NULL)
        *Transferred = transferred;
    return status;
}

#ifdef ORVAUSB_BUS_VARIANT
PUSB_STRING_DESCRIPTOR ORVAUSB_GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index,
                                                   USHORT LanguageId)
{
    PUSB_STRING_DESCRIPTOR buffer = AllocateStringBuffer();
    if (buffer == NULL)
        return FinishString(Status, STATUS_INSUFFICIENT_RESOURCES, NULL);
    BOOLEAN wellFormed = FALSE;
    if (LanguageId == kNeutralLanguage || LanguageId == kAnyLanguage) {
        /* A well-formed answer is taken, a failed request ends it; a malformed one falls through. */
        NTSTATUS status = ReadString(DeviceObject, Index, LanguageId, buffer, &wellFormed);
        if (!NT_SUCCESS(status) || wellFormed)
            return FinishString(Status, status, buffer);
    }
    const USHORT language = ListedLanguage(DeviceObject, buffer, TRUE, LanguageId);
    NTSTATUS status = ReadString(DeviceObject, Index, language, buffer, &wellFormed);
    return FinishString(Status, !NT_SUCCESS(status) || wellFormed ? status : STATUS_UNSUCCESSFUL, buffer);
}
#else
PUSB_STRING_DESCRIPTOR ORVAUSB_GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index)
{
    PUSB_STRING_DESCRIPTOR buffer = AllocateStringBuffer();
    if (buffer == NULL)
        return FinishString(Status, STATUS_INSUFFICIENT_RESOURCES, NULL);
    const USHORT language = ListedLanguage(DeviceObject, buffer, FALSE, 0);
    BOOLEAN wellFormed = FALSE;
    ReadString(DeviceObject, Index, language, buffer, &wellFormed);
    return FinishString(Status, wellFormed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, buffer);
}
#endif

}  /* extern "C" */
