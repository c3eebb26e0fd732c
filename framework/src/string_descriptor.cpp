/*
 * String descriptors, read on demand in the device's first language: string 0 (the language
 * list) first, then the string itself. A string answer is outside input and used only when
 * it is well formed. PASSIVE_LEVEL.
 */
#include "descriptor_internal.h"

namespace {

/* A well-formed answer: at least the two header bytes, exactly bLength bytes, an even count,
 * type STRING. */
BOOLEAN IsValidString(const USB_STRING_DESCRIPTOR *String, ULONG Transferred)
{
    return Transferred >= 2 && Transferred == String->bLength && (Transferred & 1) == 0 &&
           String->bDescriptorType == USB_STRING_DESCRIPTOR_TYPE;
}

/* The first language of the device's list; 0 when the list is empty, unreadable or malformed. */
USHORT FirstLanguage(PDEVICE_OBJECT DeviceObject, PUSB_STRING_DESCRIPTOR Buffer)
{
    ULONG transferred = 0;
    NTSTATUS status = ORVAUSB_GetDescriptor(DeviceObject, 0, 0, Buffer, &transferred);
    if (!NT_SUCCESS(status) || !IsValidString(Buffer, transferred) || transferred < 4)
        return 0;
    const PUCHAR bytes = reinterpret_cast<PUCHAR>(Buffer);
    return (USHORT)(bytes[2] | bytes[3] << 8);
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

PUSB_STRING_DESCRIPTOR ORVAUSB_GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index)
{
    NTSTATUS status = STATUS_SUCCESS;
    auto *buffer = static_cast<PUSB_STRING_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, STRING_DESCRIPTOR_BUFFER_SIZE, FRAMEWORK_POOL_TAG));
    if (buffer == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(buffer, STRING_DESCRIPTOR_BUFFER_SIZE);
        const USHORT language = FirstLanguage(DeviceObject, buffer);
        RtlZeroMemory(buffer, STRING_DESCRIPTOR_BUFFER_SIZE);
        ULONG transferred = 0;
        status = ORVAUSB_GetDescriptor(DeviceObject, Index, language, buffer, &transferred);
        if (!NT_SUCCESS(status) || !IsValidString(buffer, transferred)) {
            status = STATUS_UNSUCCESSFUL;
            ExFreePool(buffer);
            buffer = NULL;
        }
    }
    if (Status != NULL)
        *Status = status;
    return buffer;
}

}  /* extern "C" */
