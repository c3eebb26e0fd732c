/*
 * Reads of the device and configuration descriptors from the device, each a
 * GET_DESCRIPTOR_FROM_DEVICE request through the stall-recovering synchronous call. PASSIVE_LEVEL.
 */
#include <framework/usb_requests.h>

#include <usbdlib.h>

#include "descriptor_internal.h"

namespace {

PVOID AllocateZeroed(ULONG Size)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, FRAMEWORK_POOL_TAG);
    if (block != NULL)
        RtlZeroMemory(block, Size);
    return block;
}

}  // namespace

NTSTATUS ReadDescriptorFromDevice(PDEVICE_OBJECT DeviceObject, UCHAR Type, UCHAR Index, USHORT LanguageId,
                                  PVOID Buffer, ULONG Length, PULONG Transferred)
{
    URB urb;
    RtlZeroMemory(&urb, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index, LanguageId,
                                 Buffer, NULL, Length, NULL);
    NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(DeviceObject, &urb);
    *Transferred = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    return status;
}

extern "C" {

/* The copy is always a whole zero-padded descriptor, so its fields can be read whatever bLength
 * the device gave. */
NTSTATUS ORVAUSB_ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->DeviceDescriptor != NULL)
        return STATUS_SUCCESS;
    auto *buffer = static_cast<PUCHAR>(AllocateZeroed(DEVICE_DESCRIPTOR_LENGTH));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG transferred = 0;
    NTSTATUS status = ReadDescriptorFromDevice(DeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, DEVICE_DESCRIPTOR_LENGTH,
                                     &transferred);
    if (NT_SUCCESS(status) && transferred < DEVICE_DESCRIPTOR_LENGTH)
        status = STATUS_UNSUCCESSFUL;
    else if (NT_SUCCESS(status) && buffer[0] == 0)
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        auto *copy = static_cast<PUCHAR>(AllocateZeroed(DEVICE_DESCRIPTOR_LENGTH));
        if (copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(copy, buffer, buffer[0] < DEVICE_DESCRIPTOR_LENGTH ? buffer[0] : DEVICE_DESCRIPTOR_LENGTH);
            fdo->DeviceDescriptor = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(copy);
        }
    }
    ExFreePool(buffer);
    return status;
}

/* Reads the 9-byte header, then the whole set at its wTotalLength; the buffer is always as long
 * as the wTotalLength it ends up with, so the normaliser's walk stays inside it. */
NTSTATUS ORVAUSB_ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, LONG Index,
                                             PUSB_CONFIGURATION_DESCRIPTOR *Copy)
{
    if (Copy == NULL)
        return STATUS_INVALID_PARAMETER;
    *Copy = NULL;
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Index < 1 || Index > 0x100)
        return STATUS_INVALID_PARAMETER;
    ULONG length = CONFIGURATION_DESCRIPTOR_LENGTH;
    PUSB_CONFIGURATION_DESCRIPTOR raw = NULL;
    NTSTATUS status;
    for (;;) {
        raw = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateZeroed(length));
        if (raw == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG transferred = 0;
        status = ReadDescriptorFromDevice(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)(Index - 1), 0, raw, length,
                                &transferred);
        if (!NT_SUCCESS(status) || transferred == 0 || raw->wTotalLength <= length)
            break;
        length = raw->wTotalLength;
        ExFreePool(raw);
    }
    if (NT_SUCCESS(status))
        status = ORVAUSB_NormalizeConfigurationDescriptor(Copy, fdo, raw, fdo->FakeMissingInterfaces);
    ExFreePool(raw);
    return status;
}

}  /* extern "C" */
