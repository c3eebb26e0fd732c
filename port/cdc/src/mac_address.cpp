/*
 * The MAC address of an ECM interface: the string that iMACAddress of its Ethernet Networking
 * descriptor names, read in the device's first language, exactly twelve characters whose low
 * bytes are upper-case hex digits, high nibble first. The string comes from the device and is
 * used only when it is exactly that. PASSIVE_LEVEL.
 */
#include "cdc_internal.h"

namespace {

constexpr ULONG kMacStringOffset = 3;   /* iMACAddress in the Ethernet Networking descriptor */
constexpr ULONG kMacStringLength = 2 + 2 * 2 * CDC_MAC_ADDRESS_LENGTH;   /* 26: header and 12 characters */
constexpr ULONG kStringHeaderLength = 2;

/* The value of an upper-case hex digit, or -1. */
LONG HexDigit(UCHAR Character)
{
    if (Character >= '0' && Character <= '9')
        return Character - '0';
    if (Character >= 'A' && Character <= 'F')
        return Character - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_ReadMacAddress(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    if (Object == NULL || Object->EthernetDescriptor == NULL)
        return STATUS_UNSUCCESSFUL;
    const UCHAR index = ByteAt(Object->EthernetDescriptor, kMacStringOffset);
    if (index == 0)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PUSB_STRING_DESCRIPTOR string = ORVAUSB_GetStringDescriptor(&status, DeviceObject, index);
    if (string == NULL)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    const PUCHAR bytes = reinterpret_cast<PUCHAR>(string);
    UCHAR mac[CDC_MAC_ADDRESS_LENGTH];
    status = string->bLength == kMacStringLength ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    for (ULONG digit = 0; NT_SUCCESS(status) && digit < 2 * CDC_MAC_ADDRESS_LENGTH; digit++) {
        const LONG value = HexDigit(bytes[kStringHeaderLength + 2 * digit]);
        if (value < 0)
            status = STATUS_UNSUCCESSFUL;
        else if ((digit & 1) == 0)
            mac[digit / 2] = (UCHAR)(value << 4);
        else
            mac[digit / 2] |= (UCHAR)value;
    }
    if (NT_SUCCESS(status))
        RtlCopyMemory(Object->MacAddress, mac, sizeof mac);
    ExFreePool(string);
    return status;
}

}  /* extern "C" */
