/*
 * The wait mask and its events: SET_WAIT_MASK and WAIT_ON_MASK on the mask queue, the event
 * history, and the wait DPC (context: the PortExtension). A WAIT_ON_MASK that would wait for an
 * event is refused with STATUS_NOT_SUPPORTED; one with events already in the history receives
 * them at once.
 */
#include <port/modem_status.h>

namespace {

ULONG CodeOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode; }

/* A new mask drops the history bits outside it (cancel spin lock held). */
VOID ApplyWaitMask(PortExtension *Port, PIRP Irp)
{
    const ULONG mask = *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer);
    Port->EventHistory &= mask;
    Port->WaitMask = mask;
    Irp->IoStatus.Status = STATUS_SUCCESS;
}

/* A wait is answered with the history, which is cleared (cancel spin lock held). */
VOID AnswerWait(PortExtension *Port, PIRP Irp)
{
    if (Port->WaitMask == 0 || Port->WaitIrp != NULL) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    } else if (Irp->Cancel) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
    } else if (Port->EventHistory != 0) {
        *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer) = Port->EventHistory;
        Port->EventHistory = 0;
        Irp->IoStatus.Information = sizeof(ULONG);
        Irp->IoStatus.Status = STATUS_SUCCESS;
    } else {
        Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

extern "C" {

ULONG ORVAMODEM_SignalEvents(PortExtension *Port, ULONG Events, BOOLEAN CancelLockHeld)
{
    const ULONG passed = Events & Port->WaitMask;
    if (passed == 0)
        return 0;
    KIRQL irql = PASSIVE_LEVEL;
    if (!CancelLockHeld)
        IoAcquireCancelSpinLock(&irql);
    Port->EventHistory |= passed;
    if (!CancelLockHeld)
        IoReleaseCancelSpinLock(irql);
    return passed;
}

/* The status of the first request it handled is the result. */
NTSTATUS ORVAMODEM_StartMaskIrp(PortExtension *Port)
{
    NTSTATUS first = STATUS_PENDING;
    PIRP irp = Port->CurrentMask;
    while (irp != NULL) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (CodeOf(irp) == IOCTL_SERIAL_SET_WAIT_MASK)
            ApplyWaitMask(Port, irp);
        else
            AnswerWait(Port, irp);
        IoReleaseCancelSpinLock(irql);
        if (first == STATUS_PENDING)
            first = irp->IoStatus.Status;
        ORVAMODEM_NextIrp(Port, &Port->CurrentMask, &Port->MaskQueue, &irp, TRUE);
    }
    return first;
}

VOID ORVAMODEM_CompleteWaitDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

}  /* extern "C" */
