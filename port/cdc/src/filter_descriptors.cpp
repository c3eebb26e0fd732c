/*
 * The filtered copy of a configuration descriptor that the class's configuration request
 * carries: the 9-byte configuration header, then the descriptors that follow it, only the
 * interface and endpoint descriptors on OsVersionCode 1. The source may come from a device:
 * a descriptor shorter than 2 bytes or running past wTotalLength refuses the whole copy. Any
 * IRQL; the copy is pool the caller frees.
 */
#include "cdc_internal.h"

namespace {

constexpr ULONG kConfigurationHeaderLength = 9;
constexpr ULONG kLegacyOsVersionCode = 1;

/* Whether the descriptor type goes into the copy on this OsVersionCode. */
BOOLEAN KeepsDescriptor(UCHAR Type, ULONG OsVersionCode)
{
    return OsVersionCode != kLegacyOsVersionCode || Type == USB_INTERFACE_DESCRIPTOR_TYPE ||
           Type == USB_ENDPOINT_DESCRIPTOR_TYPE;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_FilterDescriptors(PUSB_CONFIGURATION_DESCRIPTOR *Copy, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                   ULONG OsVersionCode)
{
    if (Copy == NULL)
        return STATUS_INVALID_PARAMETER;
    *Copy = NULL;
    if (Configuration == NULL || Configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        Configuration->bLength < kConfigurationHeaderLength || Configuration->wTotalLength < kConfigurationHeaderLength)
        return STATUS_INVALID_PARAMETER;
    const ULONG total = Configuration->wTotalLength;
    auto *copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, FRAMEWORK_POOL_TAG));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, total);
    const PUCHAR source = reinterpret_cast<PUCHAR>(Configuration);
    RtlCopyMemory(copy, source, kConfigurationHeaderLength);
    copy[0] = kConfigurationHeaderLength;
    ULONG length = kConfigurationHeaderLength;
    for (ULONG at = Configuration->bLength; at < total;) {
        const UCHAR size = source[at];
        if (size < 2 || size > total - at) {
            ExFreePool(copy);
            return STATUS_INVALID_PARAMETER;
        }
        if (KeepsDescriptor(source[at + 1], OsVersionCode)) {
            RtlCopyMemory(copy + length, source + at, size);
            length += size;
        }
        at += size;
    }
    reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy)->wTotalLength = (USHORT)length;
    *Copy = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
