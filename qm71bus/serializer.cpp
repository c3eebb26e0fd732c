/*
 * The control-request serializer of the bus device's children: one request current on the
 * handset's default pipe, the others waiting in arrival order, each waiting one cancellable.
 * The spin lock guards the current request, the wait list, the flags and the recorded owner;
 * sends and completions happen outside it. The draining flag lets one thread at a time start
 * waiting requests; the current request's reference count lets its cancellation and its
 * completion race: whoever drops the last reference finishes it. A waiting request holds the
 * serializer and its owner in its driver context; once sent, the hub may use that context, so
 * the serializer keeps the owner itself. Up to DISPATCH_LEVEL.
 */
#include "bus.h"

namespace {

PIRP IrpOfEntry(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry); }

/* Makes Irp the current request (lock held): one reference, its owner recorded, not waiting. */
VOID MakeCurrent(ControlSerializer *Serializer, PIRP Irp)
{
    Serializer->Current = Irp;
    InterlockedExchange(&Serializer->CurrentReferences, 1);
    Serializer->Started(Serializer, Irp);
    Irp->Tail.Overlay.DriverContext[SERIALIZER_WAIT_WORD] = NULL;
}

/* Takes the first waiting request whose cancel routine can be taken back off the list (lock
 * held); one being cancelled stays there for its cancel routine. */
PIRP TakeNextWaiting(ControlSerializer *Serializer)
{
    for (PLIST_ENTRY e = Serializer->WaitList.Flink; e != &Serializer->WaitList; e = e->Flink) {
        PIRP irp = IrpOfEntry(e);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(e);
            return irp;
        }
    }
    return NULL;
}

/* Claims the drain (lock held): FALSE while another thread drains. */
BOOLEAN ClaimDrain(ControlSerializer *Serializer)
{
    if (Serializer->Draining)
        return FALSE;
    Serializer->Draining = TRUE;
    return TRUE;
}

/* The caller has claimed the drain. While no request is current, the next waiting one becomes
 * current and is sent outside the lock (a send that completes at once lets the loop go on);
 * the drain ends when one stays current or none waits. */
VOID DrainWaitingRequests(ControlSerializer *Serializer)
{
    KIRQL irql;
    KeAcquireSpinLock(&Serializer->Lock, &irql);
    for (;;) {
        PIRP next = Serializer->Current == NULL ? TakeNextWaiting(Serializer) : NULL;
        if (next == NULL)
            break;
        MakeCurrent(Serializer, next);
        KeReleaseSpinLock(&Serializer->Lock, irql);
        Serializer->Send(Serializer, Serializer->Target, next, IoGetCurrentIrpStackLocation(next), TRUE);
        KeAcquireSpinLock(&Serializer->Lock, &irql);
    }
    Serializer->Draining = FALSE;
    KeReleaseSpinLock(&Serializer->Lock, irql);
}

/* Completes a request that is no longer counted as queued with STATUS_CANCELLED, unless it
 * already has a final status. */
VOID CompleteCancelled(ControlSerializer *Serializer, PIRP Irp)
{
    InterlockedDecrement(&Serializer->RequestCount);
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

/* Whether a request the serializer is about to send is a URB that may reach the hub only at
 * PASSIVE_LEVEL (its next stack location is the one the hub will see). */
BOOLEAN MustSendAtPassive(PIRP Irp)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        next->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return FALSE;
    auto *urb = static_cast<PURB>(next->Parameters.Others.Argument1);
    return urb != NULL && urb->UrbHeader.Function < CHILD_URB_FUNCTION_COUNT &&
           (ChildUrbTable[urb->UrbHeader.Function].Flags & CHILD_URB_PASSIVE) != 0;
}

}  // namespace

extern "C" {

VOID ORVACDCBUS_InitControlSerializer(ControlSerializer *Serializer, PDEVICE_OBJECT Target, BOOLEAN DpcCompletion)
{
    RtlZeroMemory(Serializer, sizeof *Serializer);
    Serializer->Target = Target;
    KeInitializeSpinLock(&Serializer->Lock);
    InitializeListHead(&Serializer->WaitList);
    Serializer->Send = ORVACDCBUS_SendSerializedRequest;
    Serializer->Started = ORVACDCBUS_SerializerStarted;
    Serializer->DpcCompletion = DpcCompletion;
    KeInitializeDpc(&Serializer->Dpc, ORVACDCBUS_SerializerDpc, Serializer);
    InitializeListHead(&Serializer->DoneList);
    KeInitializeSpinLock(&Serializer->DoneLock);
}

/* A request that waits is marked pending before it is listed; one found cancelled there is
 * completed at once, and STATUS_PENDING stays the result since it was marked. */
NTSTATUS ORVACDCBUS_QueueControlRequest(ControlSerializer *Serializer, PDEVICE_OBJECT Target, PIRP Irp)
{
    InterlockedIncrement(&Serializer->RequestCount);
    KIRQL irql;
    KeAcquireSpinLock(&Serializer->Lock, &irql);
    if (Serializer->Current != NULL || Serializer->Draining) {
        IoMarkIrpPending(Irp);
        Irp->IoStatus.Status = STATUS_PENDING;
        Irp->Tail.Overlay.DriverContext[SERIALIZER_WAIT_WORD] = Serializer;
        InsertTailList(&Serializer->WaitList, &Irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(Irp, ORVACDCBUS_CancelQueuedRequest);
        const BOOLEAN cancelled = Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL;
        if (cancelled) {
            RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
            Irp->Tail.Overlay.DriverContext[SERIALIZER_WAIT_WORD] = NULL;
        }
        KeReleaseSpinLock(&Serializer->Lock, irql);
        if (cancelled)
            CompleteCancelled(Serializer, Irp);
        return STATUS_PENDING;
    }
    MakeCurrent(Serializer, Irp);
    Serializer->Draining = TRUE;
    KeReleaseSpinLock(&Serializer->Lock, irql);
    NTSTATUS status = Serializer->Send(Serializer, Target, Irp, IoGetCurrentIrpStackLocation(Irp), FALSE);
    DrainWaitingRequests(Serializer);
    return status;
}

/* From a child's dispatch the request is marked pending and STATUS_PENDING returned, whatever
 * the send did; a drain gets the send's own result. */
NTSTATUS ORVACDCBUS_SendSerializedRequest(ControlSerializer *Serializer, PDEVICE_OBJECT Target, PIRP Irp,
                                          PIO_STACK_LOCATION Stack, BOOLEAN FromDrain)
{
    UNREFERENCED_PARAMETER(Stack);
    BusExtension *bus = CONTAINING_RECORD(Serializer, BusExtension, Serializer);
    IoSetCompletionRoutine(Irp, ORVACDCBUS_SerializedRequestDone, bus, TRUE, TRUE, TRUE);
    if (!FromDrain)
        IoMarkIrpPending(Irp);
    NTSTATUS status;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && MustSendAtPassive(Irp)) {
        status = ORVAUSB_QueuePassiveForward(Target, Irp, NULL);
        if (NT_SUCCESS(status)) {
            status = STATUS_PENDING;
        } else {
            static_cast<PURB>(IoGetNextIrpStackLocation(Irp)->Parameters.Others.Argument1)->UrbHeader.Status =
                USBD_STATUS_NO_MEMORY;
            Irp->IoStatus.Information = 0;
            Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            status = ORVACDCBUS_FinishSerializedRequest(Serializer, Irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    } else {
        status = IofCallDriver(Target, Irp);
    }
    return FromDrain ? status : STATUS_PENDING;
}

VOID ORVACDCBUS_SerializerStarted(ControlSerializer *Serializer, PIRP Irp)
{
    Serializer->CurrentOwner =
        Irp != NULL ? static_cast<FunctionRecord *>(Irp->Tail.Overlay.DriverContext[SERIALIZER_OWNER_WORD]) : NULL;
}

NTSTATUS ORVACDCBUS_SerializedRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    ORVACDCBUS_FinishSerializedRequest(&static_cast<BusExtension *>(Context)->Serializer, Irp, Irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* While a cancellation of the current request holds a reference, the holder finishes it. */
NTSTATUS ORVACDCBUS_FinishSerializedRequest(ControlSerializer *Serializer, PIRP Irp, NTSTATUS Status)
{
    KIRQL irql;
    KeAcquireSpinLock(&Serializer->Lock, &irql);
    if (Serializer->Current != Irp) {
        KeReleaseSpinLock(&Serializer->Lock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    if (InterlockedDecrement(&Serializer->CurrentReferences) > 0) {
        KeReleaseSpinLock(&Serializer->Lock, irql);
        return STATUS_PENDING;
    }
    Serializer->Current = NULL;
    Serializer->Started(Serializer, NULL);
    const BOOLEAN drain = ClaimDrain(Serializer);
    KeReleaseSpinLock(&Serializer->Lock, irql);

    if (Status != STATUS_MORE_PROCESSING_REQUIRED && Irp->IoStatus.Status == STATUS_PENDING)
        Irp->IoStatus.Status = Status;
    const NTSTATUS result = Irp->IoStatus.Status;
    InterlockedDecrement(&Serializer->RequestCount);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    if (drain)
        DrainWaitingRequests(Serializer);
    return result;
}

/* With the DPC completion flag the request is completed from the serializer's DPC, which
 * holds one I/O reference of the bus device per run. A cancellation that leaves nothing
 * current starts the waiting requests itself. */
VOID ORVACDCBUS_CancelQueuedRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto *serializer = static_cast<ControlSerializer *>(Irp->Tail.Overlay.DriverContext[SERIALIZER_WAIT_WORD]);
    KIRQL irql;
    KeAcquireSpinLock(&serializer->Lock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    Irp->Tail.Overlay.DriverContext[SERIALIZER_WAIT_WORD] = NULL;
    const BOOLEAN drain =
        serializer->Current == NULL && !IsListEmpty(&serializer->WaitList) && ClaimDrain(serializer);
    KeReleaseSpinLock(&serializer->Lock, irql);

    if (!serializer->DpcCompletion || !NT_SUCCESS(ORVAUSB_AcquireIo(serializer->Target, Irp))) {
        CompleteCancelled(serializer, Irp);
    } else {
        InterlockedDecrement(&serializer->RequestCount);
        if (Irp->IoStatus.Status == STATUS_PENDING) {
            Irp->IoStatus.Status = STATUS_CANCELLED;
            Irp->IoStatus.Information = 0;
        }
        KeAcquireSpinLock(&serializer->DoneLock, &irql);
        InsertTailList(&serializer->DoneList, &Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&serializer->DoneLock, irql);
        if (!KeInsertQueueDpc(&serializer->Dpc, NULL, NULL))
            ORVAUSB_ReleaseIo(serializer->Target, NULL);
    }
    if (drain)
        DrainWaitingRequests(serializer);
}

VOID ORVACDCBUS_SerializerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto *serializer = static_cast<ControlSerializer *>(DeferredContext);
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&serializer->DoneLock, &irql);
        PLIST_ENTRY entry = IsListEmpty(&serializer->DoneList) ? NULL : RemoveHeadList(&serializer->DoneList);
        KeReleaseSpinLock(&serializer->DoneLock, irql);
        if (entry == NULL)
            break;
        IoCompleteRequest(IrpOfEntry(entry), IO_NO_INCREMENT);
    }
    ORVAUSB_ReleaseIo(serializer->Target, NULL);
}

/* The current request is cancelled outside the lock with a reference held; when its
 * completion came meanwhile, this routine finishes it and then starts the waiting requests. */
VOID ORVACDCBUS_CancelPipeRequests(ControlSerializer *Serializer, SerializerOwnerTest *Test, FunctionRecord *Owner)
{
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&Serializer->Lock, &irql);
    for (PLIST_ENTRY e = Serializer->WaitList.Flink; e != &Serializer->WaitList;) {
        PLIST_ENTRY following = e->Flink;
        PIRP irp = IrpOfEntry(e);
        if (Test(Serializer, irp, Owner) && IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(e);
            irp->Tail.Overlay.DriverContext[SERIALIZER_WAIT_WORD] = NULL;
            InsertTailList(&cancelled, e);
        }
        e = following;
    }
    PIRP current = Serializer->Current != NULL && Test(Serializer, Serializer->Current, Owner) ? Serializer->Current : NULL;
    if (current != NULL)
        InterlockedIncrement(&Serializer->CurrentReferences);
    KeReleaseSpinLock(&Serializer->Lock, irql);

    BOOLEAN drain = FALSE;
    if (current != NULL) {
        IoCancelIrp(current);
        BOOLEAN finish = FALSE;
        KeAcquireSpinLock(&Serializer->Lock, &irql);
        if (InterlockedDecrement(&Serializer->CurrentReferences) == 0) {
            Serializer->Current = NULL;
            Serializer->Started(Serializer, NULL);
            finish = TRUE;
            drain = ClaimDrain(Serializer);
        }
        KeReleaseSpinLock(&Serializer->Lock, irql);
        if (finish)
            CompleteCancelled(Serializer, current);
    }
    while (!IsListEmpty(&cancelled))
        CompleteCancelled(Serializer, IrpOfEntry(RemoveHeadList(&cancelled)));
    if (drain)
        DrainWaitingRequests(Serializer);
}

BOOLEAN ORVACDCBUS_IsRequestOfFunction(ControlSerializer *Serializer, PIRP Irp, FunctionRecord *Owner)
{
    if (Irp == Serializer->Current)
        return Serializer->CurrentOwner == Owner;
    return Irp->Tail.Overlay.DriverContext[SERIALIZER_OWNER_WORD] == Owner;
}

}  /* extern "C" */
