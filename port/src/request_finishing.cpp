/*
 * The finishing routines the personalities share for their control requests: how a failure on
 * the bus reaches the application. Up to DISPATCH_LEVEL, no lock.
 */
#include <port/control_requests.h>

namespace {

/* A halted URB status is read as a stall from here on. */
VOID ReadHaltAsStall(PURB Urb)
{
    if (Urb != NULL && USBD_HALTED(Urb->UrbHeader.Status))
        Urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_MapRequestStatus(PortExtension *, PIRP Irp, PURB Urb, ControlRequestContext *, PVOID, ULONG)
{
    if (NT_SUCCESS(Irp->IoStatus.Status))
        return Irp->IoStatus.Status;
    if (Urb == NULL)
        return STATUS_DELETE_PENDING;
    if (UsbdStatusIs(Urb->UrbHeader.Status, USBD_STATUS_STALL_PID))   /* the device refused it */
        return STATUS_INVALID_PARAMETER;
    ReadHaltAsStall(Urb);
    return STATUS_DELETE_PENDING;
}

NTSTATUS ORVAMODEM_MapRequestStatusEx(PortExtension *, PIRP Irp, PURB Urb, ControlRequestContext *, PVOID, ULONG)
{
    if (NT_SUCCESS(Irp->IoStatus.Status))
        return Irp->IoStatus.Status;
    ReadHaltAsStall(Urb);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_LineCodingDone(PortExtension *, PIRP, PURB, ControlRequestContext *, PVOID Buffer, ULONG)
{
    if (Buffer != NULL)
        ExFreePool(Buffer);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
