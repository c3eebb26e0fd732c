/*
 * The wait mask and its events: SET_WAIT_MASK and WAIT_ON_MASK on the mask queue, the event
 * history, the held wait (armed, or answered and waiting for its DPC), its cancel routine and the
 * wait DPC (context: the PortExtension). Events that pass the mask collect in the history while no
 * wait is armed; the next WAIT_ON_MASK takes them at once. The held wait completes only from the
 * wait DPC or its cancel routine, through ORVAMODEM_CompleteCurrentIrp, never under a spin lock.
 */
#include <port/modem_status.h>

namespace {

ULONG CodeOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode; }

/* Changes the held wait's reference bits (main spin lock). */
VOID ChangeReferences(PortExtension *Port, PIRP Irp, ULONG Set, ULONG Clear)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    ORVAMODEM_SetReferenceWord(Irp, (ORVAMODEM_ReferenceWord(Irp) & ~(ULONG_PTR)Clear) | Set);
    KeReleaseSpinLock(&Port->MainLock, irql);
}

/* The armed wait is answered with Events (cancel spin lock held): its output, 4 bytes, and the
 * wait DPC that completes it. */
VOID AnswerArmedWait(PortExtension *Port, ULONG Events)
{
    *Port->ArmedWaitResult = Events;
    Port->ArmedWaitResult = NULL;
    Port->WaitIrp->IoStatus.Information = sizeof(ULONG);
    KeInsertQueueDpc(&Port->CompleteWaitDpc, NULL, NULL);
}

/* A WAIT_ON_MASK becomes the held wait (cancel spin lock held): pending, its cancel routine set,
 * then armed under the second lock. */
VOID HoldWait(PortExtension *Port, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    ORVAMODEM_SetReferenceWord(Irp, 0);
    KeReleaseSpinLock(&Port->MainLock, irql);
    IoSetCancelRoutine(Irp, ORVAMODEM_CancelWait);
    ChangeReferences(Port, Irp, SERIAL_REF_CANCEL, 0);
    Port->WaitIrp = Irp;
    ORVAUSB_CallUnderSpinLock(&Port->SecondLock, ORVAMODEM_ArmWait, Port);
}

/* What the mask queue does with its current request (cancel spin lock held); TRUE when the
 * request stays (the held wait), FALSE when it completes as the queue moves on. */
BOOLEAN HandleMaskIrp(PortExtension *Port, PIRP Irp)
{
    if (CodeOf(Irp) == IOCTL_SERIAL_SET_WAIT_MASK) {
        ORVAUSB_CallUnderSpinLock(&Port->SecondLock, ORVAMODEM_ApplyWaitMask, Port);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return FALSE;
    }
    if (Port->WaitMask == 0 || Port->WaitIrp != NULL) {
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    if (Irp->Cancel) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        return FALSE;
    }
    HoldWait(Port, Irp);
    return TRUE;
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
    if (Port->ArmedWaitResult != NULL) {
        const ULONG history = Port->EventHistory;
        Port->EventHistory = 0;
        AnswerArmedWait(Port, history);
    }
    if (!CancelLockHeld)
        IoReleaseCancelSpinLock(irql);
    return passed;
}

NTSTATUS ORVAMODEM_StartMaskIrp(PortExtension *Port)
{
    NTSTATUS first = STATUS_PENDING;
    BOOLEAN firstSeen = FALSE;
    PIRP irp = Port->CurrentMask;
    while (irp != NULL) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        const BOOLEAN held = HandleMaskIrp(Port, irp);
        IoReleaseCancelSpinLock(irql);
        if (!firstSeen) {
            first = held ? STATUS_PENDING : irp->IoStatus.Status;
            firstSeen = TRUE;
        }
        ORVAMODEM_NextIrp(Port, &Port->CurrentMask, &Port->MaskQueue, &irp, !held);
    }
    return first;
}

BOOLEAN ORVAMODEM_ArmWait(PVOID Context)
{
    auto *port = static_cast<PortExtension *>(Context);
    PIRP wait = port->WaitIrp;
    ChangeReferences(port, wait, SERIAL_REF_PROCESSING, 0);
    if (port->EventHistory != 0) {
        port->ArmedWaitResult = static_cast<PULONG>(wait->AssociatedIrp.SystemBuffer);
        const ULONG history = port->EventHistory;
        port->EventHistory = 0;
        wait->IoStatus.Status = STATUS_SUCCESS;
        AnswerArmedWait(port, history);
    } else {
        port->ArmedWaitResult = static_cast<PULONG>(wait->AssociatedIrp.SystemBuffer);
    }
    return FALSE;
}

BOOLEAN ORVAMODEM_ApplyWaitMask(PVOID Context)
{
    auto *port = static_cast<PortExtension *>(Context);
    const ULONG mask = *static_cast<PULONG>(port->CurrentMask->AssociatedIrp.SystemBuffer);
    if (port->ArmedWaitResult != NULL)
        AnswerArmedWait(port, 0);
    port->EventHistory &= mask;
    port->WaitMask = mask;
    return FALSE;
}

BOOLEAN ORVAMODEM_DetachWaitIrp(PVOID Context)
{
    auto *port = static_cast<PortExtension *>(Context);
    if (port->ArmedWaitResult != NULL) {
        *port->ArmedWaitResult = 0;
        port->ArmedWaitResult = NULL;
        port->WaitIrp->IoStatus.Information = sizeof(ULONG);
        ChangeReferences(port, port->WaitIrp, 0, SERIAL_REF_PROCESSING);
    }
    return FALSE;
}

/* A wait whose event has fired keeps its processing bit: the wait DPC completes it with its
 * events. One still armed is detached and completes cancelled, with 0 bytes. */
VOID ORVAMODEM_CancelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortExtension *port = PortOf(DeviceObject);
    ORVAMODEM_CompleteCurrentIrp(port, ORVAMODEM_DetachWaitIrp, Irp->CancelIrql, STATUS_CANCELLED, &port->WaitIrp,
                                 NULL, NULL, NULL, NULL, NULL, SERIAL_REF_CANCEL);
}

/* DISPATCH_LEVEL; context: the PortExtension. */
VOID ORVAMODEM_CompleteWaitDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ORVAMODEM_CompleteCurrentIrp(port, NULL, irql, STATUS_SUCCESS, &port->WaitIrp, NULL, NULL, NULL, NULL, NULL,
                                 SERIAL_REF_PROCESSING);
}

}  /* extern "C" */
