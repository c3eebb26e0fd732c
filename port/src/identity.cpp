/*
 * The private control codes, answered while the identity codes are on: IOCTL_PORT_GET_IDENTITY
 * returns the PortIdentityString, IOCTL_PORT_WAIT_DETACH is held until the handle is cleaned up,
 * the device is prepared for removal or surprise-removed. At most one wait is held: it is tested
 * and claimed in one hold of the cancel spin lock.
 */
#include <port/dispatch.h>

#include <framework/strings.h>

namespace {

// Pointer and flag change in one hold of MainLock, so the flag is set exactly when an IRP is
// stored. Callers already hold the cancel spin lock; the order is cancel lock first, then
// MainLock.
VOID SetWaitHeld(PortExtension *Port, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->IdentityWaitIrp = Irp;
    Port->IdentityWaitHeld = Irp != NULL;
    KeReleaseSpinLock(&Port->MainLock, irql);
}

// For an IRP that has no cancel routine set. The caller must have *Complete at 0, or the
// dispatcher would complete the IRP a second time.
NTSTATUS CompleteNow(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* The detachment wait: held (STATUS_PENDING) unless one is held already or it is cancelled. */
NTSTATUS HoldDetachWait(PortExtension *Port, PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // A second wait is refused at once and the first stays held.
    if (Port->IdentityWaitHeld) {
        IoReleaseCancelSpinLock(irql);
        return CompleteNow(Irp, STATUS_CANCELLED);
    }
    IoSetCancelRoutine(Irp, ORVAMODEM_CancelIdentityWait);
    // An IRP cancelled before the routine was set gets no cancel call, so it is taken back here. A
    // non-NULL return shows the routine was still in place and the IRP is ours to complete.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        IoReleaseCancelSpinLock(irql);
        return CompleteNow(Irp, STATUS_CANCELLED);
    }
    // Marking and storing precede the release: after it, a cancel or a detachment may complete the
    // IRP on another processor.
    IoMarkIrpPending(Irp);
    SetWaitHeld(Port, Irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

}  // namespace

extern "C" {

// STATUS_NOT_SUPPORTED leaves the IRP uncompleted; the dispatcher turns it into
// STATUS_INVALID_DEVICE_REQUEST and completes it.
NTSTATUS ORVAMODEM_DispatchPrivateIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || port->IdentityCodesOn == 0)
        return STATUS_NOT_SUPPORTED;
    return ORVAMODEM_IdentityIoctl(DeviceObject, Irp, Complete);
}

NTSTATUS ORVAMODEM_IdentityIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    PortExtension *port = PortOf(DeviceObject);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (port == NULL || port->IdentityCodesOn == 0)
        return STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG output = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PORT_GET_IDENTITY: {
        *Complete = 1;
        KIRQL irql;
        KeAcquireSpinLock(&port->MainLock, &irql);
        NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
        // With an IdentityLength of 20, an output buffer of 19 bytes fails with Information 0 and
        // one of 20 takes the whole string; nothing is truncated.
        if (output >= port->IdentityLength) {
            Irp->IoStatus.Information = ORVAUSB_CopyToBufferAt(Irp->AssociatedIrp.SystemBuffer, output, 0,
                                                               port->IdentityString, port->IdentityLength);
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&port->MainLock, irql);
        return status;
    }
    case IOCTL_PORT_WAIT_DETACH:
        // Tested before *Complete is cleared, so the dispatcher completes this failure. It also
        // guarantees room for the ULONG that ORVAMODEM_CompleteIdentityWait writes later.
        if (output < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        *Complete = 0;
        return HoldDetachWait(port, Irp);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Returns 0 when no wait is held, STATUS_PENDING when the cancel routine owns the IRP, otherwise
// the status the IRP was completed with.
NTSTATUS ORVAMODEM_CompleteIdentityWait(PortExtension *Port, NTSTATUS Status)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = Port->IdentityWaitIrp;
    if (irp == NULL) {
        if (Port->IdentityWaitHeld)
            SetWaitHeld(Port, NULL);
        IoReleaseCancelSpinLock(irql);
        return 0;
    }
    NTSTATUS result = Status;
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        /* Its cancel routine runs: that routine completes it. */
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    if (irp->Cancel)
        result = STATUS_CANCELLED;
    // Only success writes the buffer; any other status returns no bytes.
    if (result == STATUS_SUCCESS) {
        ULONG detached = PORT_DETACHED_VALUE;
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &detached, sizeof detached);
        irp->IoStatus.Information = sizeof detached;
    } else {
        irp->IoStatus.Information = 0;
    }
    irp->IoStatus.Status = result;
    // Emptied before the lock is released, so no other path can find an IRP about to be completed.
    SetWaitHeld(Port, NULL);
    IoReleaseCancelSpinLock(irql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result;
}

// Entered with the cancel spin lock held, which must be released at Irp->CancelIrql, after the
// slot is emptied and before the IRP is completed.
VOID ORVAMODEM_CancelIdentityWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port != NULL)
        SetWaitHeld(port, NULL);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

}  /* extern "C" */
