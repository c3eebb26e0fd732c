/*
 * The synchronous control requests: an URB of their own, sent with the framework's synchronous
 * call with stall recovery and waited for at PASSIVE_LEVEL; the URB is freed before they return.
 */
#include <port/control_requests.h>

#include <framework/usb_requests.h>

namespace {

/* Builds, sends and frees one request; wIndex as given. */
NTSTATUS SendSyncRequest(PortExtension *Port, USHORT Function, ULONG Flags, UCHAR Request, USHORT Value, USHORT Index,
                         PVOID Buffer, ULONG Length)
{
    if (Port == NULL || Port->Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Port->Fdo->Removed)
        return STATUS_CANCELLED;
    PURB urb = ORVAMODEM_AllocateControlUrb();
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    ORVAMODEM_BuildControlUrb(urb, Function, Flags, Request, Value, Index, Buffer, Length);
    const NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(Port->DeviceObject, urb);
    ExFreePoolWithTag(urb, PORT_POOL_TAG);
    return status;
}

/* The interface number of the port's vendor requests (a port without a record has none). */
USHORT InterfaceOf(const PortExtension *Port) { return Port != NULL ? Port->DataInterfaceNumber : 0; }

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_SyncRequestIn(PortExtension *Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                                 ULONG Length, USHORT Function)
{
    return SendSyncRequest(Port, Function, USBD_TRANSFER_DIRECTION_IN, Request, Value, Index, Buffer, Length);
}

NTSTATUS ORVAMODEM_SyncClassRequestOut(PortExtension *Port, UCHAR Request, USHORT Index, PVOID Buffer, ULONG Length)
{
    return SendSyncRequest(Port, URB_FUNCTION_CLASS_INTERFACE, 0, Request, CDC_ABSTRACT_STATE_SELECTOR, Index, Buffer,
                           Length);
}

NTSTATUS ORVAMODEM_SyncVendorRequestOut(PortExtension *Port, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length)
{
    return SendSyncRequest(Port, URB_FUNCTION_VENDOR_INTERFACE, 0, Request, Value, InterfaceOf(Port), Buffer, Length);
}

NTSTATUS ORVAMODEM_SyncVendorRequestIn(PortExtension *Port, PVOID Buffer)
{
    return SendSyncRequest(Port, URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, BRIDGE_PROPERTIES_REQUEST, 0,
                           InterfaceOf(Port), Buffer, BRIDGE_PROPERTIES_LENGTH);
}

}  /* extern "C" */
