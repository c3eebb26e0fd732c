/*
 * The HoldQueue: requests parked while a device does not accept I/O, each with the
 * dispatcher that runs it again (in DriverContext[0]), released in arrival order when I/O
 * is reopened, or failed after removal. Cancellation is safe in every phase.
 */
#include <framework/io_references.h>

#include "request_completion.h"

namespace {

PLIST_ENTRY EntryOf(PIRP Irp) { return &Irp->Tail.Overlay.ListEntry; }
PIRP IrpOf(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry); }

/* Under ExtensionLock: queues the request, or takes it back when it was already cancelled
 * (then TRUE: the caller completes it with STATUS_CANCELLED after releasing the lock). */
BOOLEAN EnqueueLocked(FdoExtension *Fdo, PIRP Irp, PDRIVER_DISPATCH Redispatch)
{
    Irp->Tail.Overlay.DriverContext[0] = (PVOID)Redispatch;
    InsertTailList(&Fdo->HoldQueue, EntryOf(Irp));
    IoSetCancelRoutine(Irp, ORVAUSB_CancelHeldIrp);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(EntryOf(Irp));
        return TRUE;
    }
    IoMarkIrpPending(Irp);
    return FALSE;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_HoldIrp(FdoExtension *Fdo, PIRP Irp, PDRIVER_DISPATCH Redispatch)
{
    if (Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Fdo->ExtensionLock);
    BOOLEAN cancelled = EnqueueLocked(Fdo, Irp, Redispatch);
    KeReleaseSpinLock(&Fdo->ExtensionLock, irql);
    if (cancelled) {
        CompleteRequest(Irp, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
}

BOOLEAN ORVAUSB_HoldIrpIfHeld(FdoExtension *Fdo, PIRP Irp, PDRIVER_DISPATCH Redispatch, BOOLEAN ResumeInProgress,
                              NTSTATUS *Status)
{
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Fdo->ExtensionLock);
    if (Fdo->IoAcceptance != IoAcceptHold || !(Fdo->HoldMask & (1u << major)) || ResumeInProgress) {
        KeReleaseSpinLock(&Fdo->ExtensionLock, irql);
        return FALSE;
    }
    const NTSTATUS failure = Fdo->HeldIoFailure;
    if (!NT_SUCCESS(failure)) {
        KeReleaseSpinLock(&Fdo->ExtensionLock, irql);
        *Status = CompleteRequest(Irp, failure);
        return TRUE;
    }
    BOOLEAN cancelled = EnqueueLocked(Fdo, Irp, Redispatch);
    KeReleaseSpinLock(&Fdo->ExtensionLock, irql);
    if (cancelled)
        CompleteRequest(Irp, STATUS_CANCELLED);
    *Status = cancelled ? STATUS_CANCELLED : STATUS_PENDING;
    return TRUE;
}

VOID ORVAUSB_ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return;
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    for (;;) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&fdo->ExtensionLock);
        const BOOLEAN held = fdo->IoAcceptance == IoAcceptHold && NT_SUCCESS(fdo->HeldIoFailure);
        if (held || IsListEmpty(&fdo->HoldQueue)) {
            KeReleaseSpinLock(&fdo->ExtensionLock, irql);
            break;
        }
        PIRP irp = IrpOf(RemoveHeadList(&fdo->HoldQueue));
        BOOLEAN ownsCancel = IoSetCancelRoutine(irp, NULL) != NULL;
        if (irp->Cancel) {
            if (ownsCancel) {
                InsertTailList(&cancelled, EntryOf(irp));
            } else {
                /* Its cancel routine is running and will unlink and complete it. */
                InitializeListHead(EntryOf(irp));
            }
            KeReleaseSpinLock(&fdo->ExtensionLock, irql);
            continue;
        }
        const NTSTATUS failure = fdo->IoAcceptance == IoAcceptFail   ? STATUS_DELETE_PENDING
                                 : fdo->IoAcceptance == IoAcceptHold ? fdo->HeldIoFailure
                                                                     : STATUS_SUCCESS;
        KeReleaseSpinLock(&fdo->ExtensionLock, irql);
        if (!NT_SUCCESS(failure)) {
            CompleteRequest(irp, failure);
        } else {
            PDRIVER_DISPATCH redispatch = (PDRIVER_DISPATCH)irp->Tail.Overlay.DriverContext[0];
            redispatch(DeviceObject, irp);
        }
    }
    while (!IsListEmpty(&cancelled))
        CompleteRequest(IrpOf(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
}

VOID ORVAUSB_FailHeldIo(PDEVICE_OBJECT DeviceObject, NTSTATUS Status)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || NT_SUCCESS(Status))
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&fdo->ExtensionLock);
    if (fdo->IoAcceptance == IoAcceptHold)
        fdo->HeldIoFailure = Status;
    KeReleaseSpinLock(&fdo->ExtensionLock, irql);
    ORVAUSB_ReleaseHeldIrps(DeviceObject);
}

/* Called with the cancel spin lock held; releases it before taking ExtensionLock. */
VOID ORVAUSB_CancelHeldIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&fdo->ExtensionLock);
    RemoveEntryList(EntryOf(Irp));
    KeReleaseSpinLock(&fdo->ExtensionLock, irql);
    CompleteRequest(Irp, STATUS_CANCELLED);
}

}  /* extern "C" */
