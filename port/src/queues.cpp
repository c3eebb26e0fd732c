/*
 * The port's request queues: start or queue, the next request, completion of the current request
 * by the last of its holders, and cancellation. A request whose cancel routine has already started
 * is left to that routine: the paths here take the routine back with an atomic exchange, and only
 * the side that gets it completes the request.
 */
#include <port/queues.h>

#include <port/dispatch.h>
#include <port/read_write.h>

namespace {

// Keeps each kind of request in a waiting list plus one current slot, both guarded by the cancel
// spin lock. StartOrQueue fills an idle slot and starts the request or appends it to the list;
// NextIrp moves the next waiting request into the slot. A current request may be held by several
// parties, each a bit in its reference word, and CompleteCurrentIrp ends it once the word is zero.
// The word is changed under MainLock, which is taken inside the cancel spin lock and not the other
// way round.
PIRP IrpOfEntry(PLIST_ENTRY Entry) { return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry); }

/* A write's share of the queued output count (0 for any other request). */
ULONG WriteShare(PIRP Irp)
{
    // Reads the current stack location, so it must be called before the request is completed.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 0;
}

/* Takes a request off its queue so that a later unlink of it changes nothing. */
VOID Unlink(PIRP Irp)
{
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    // An entry linked to itself can be removed again harmlessly. NextIrp relies on this when it
    // unlinks a request whose cancel routine then unlinks it too.
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
}

VOID ClearReference(PortExtension *Port, PIRP Irp, ULONG Bit)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    // The cast comes before the complement: a 32-bit complement would widen with zeros and clear
    // the upper half of a 64-bit word.
    ORVAMODEM_SetReferenceWord(Irp, ORVAMODEM_ReferenceWord(Irp) & ~(ULONG_PTR)Bit);
    KeReleaseSpinLock(&Port->MainLock, irql);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_StartOrQueue(PortExtension *Port, PIRP Irp, SerialIrpQueue *Queue, PIRP *Current,
                                SerialStartRoutine *Start)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const ULONG share = WriteShare(Irp);
    // Counted for started and queued writes alike; the cancelled paths take the share off again.
    Port->QueuedOutputCount += share;
    // The slot is filled under the lock, so a request arriving meanwhile sees the port busy and
    // queues. Start runs after the release and finds its request in the slot.
    if (IsListEmpty(Queue) && *Current == NULL) {
        *Current = Irp;
        IoReleaseCancelSpinLock(irql);
        return Start(Port);
    }
    // A cancel that came before a routine was set would find nothing to call and leave the request
    // waiting. Cancelling also takes this lock, so none can slip in between this test and
    // IoSetCancelRoutine.
    if (Irp->Cancel) {
        Port->QueuedOutputCount -= share;
        IoReleaseCancelSpinLock(irql);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    // Marked before the lock is released: from then on another thread may complete the request, so
    // it is not touched again and the return value is a constant.
    IoMarkIrpPending(Irp);
    InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, ORVAMODEM_CancelQueuedIrp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

NTSTATUS ORVAMODEM_QueueTransferRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Length, BOOLEAN Write)
{
    NTSTATUS status = ORVAMODEM_ErrorAbortGate(NULL, DeviceObject, Irp);
    // Compared with 0 and not by NT_SUCCESS: a status such as STATUS_PENDING is a success code but
    // also ends the handling here.
    if (status != 0)
        return status;
    Irp->IoStatus.Information = 0;
    PortExtension *port = PortOf(DeviceObject);
    // An empty transfer completes at once with success and never takes a place in the queue.
    if (port == NULL || Length == 0) {
        status = port == NULL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    if (Write)
        return ORVAMODEM_StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWrite, ORVAMODEM_StartWrite);
    return ORVAMODEM_StartOrQueue(port, Irp, &port->ReadQueue, &port->CurrentRead, ORVAMODEM_StartRead);
}

// Entered with the cancel spin lock held, which covers both the unlink and the count; it is
// released before the completion.
VOID ORVAMODEM_CancelQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortExtension *port = PortOf(DeviceObject);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Unlink(Irp);
    if (port != NULL)
        port->QueuedOutputCount -= WriteShare(Irp);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

/* A waiting request whose cancel routine is already running is skipped: that routine ends it. */
VOID ORVAMODEM_NextIrp(PortExtension *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *NewCurrent, BOOLEAN Complete)
{
    UNREFERENCED_PARAMETER(Port);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP old = *Current;
    *Current = NULL;
    while (!IsListEmpty(Queue)) {
        PIRP next = IrpOfEntry(Queue->Flink);
        // Unlinked before the exchange is tried, so a skipped request leaves the list and the loop
        // moves on. If A is being cancelled and B waits behind it, A is dropped and B becomes
        // current.
        Unlink(next);
        if (IoSetCancelRoutine(next, NULL) != NULL) {
            *Current = next;
            break;
        }
    }
    // Null when nothing is left, which ends loops such as PurgeWorker's.
    if (NewCurrent != NULL)
        *NewCurrent = *Current;
    IoReleaseCancelSpinLock(irql);
    // Completed without the lock and after the slot is refilled. With Complete false, the old
    // request stays the caller's to end.
    if (Complete && old != NULL)
        IoCompleteRequest(old, IO_SERIAL_INCREMENT);
}

// Entered with the cancel spin lock held at CancelIrql and returns with it released on every path.
VOID ORVAMODEM_CompleteCurrentIrp(PortExtension *Port, LockedRoutine *Synchronize, KIRQL CancelIrql, NTSTATUS Status,
                                  PIRP *Current, SerialIrpQueue *Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer,
                                  SerialStartRoutine *Start, SerialNextRoutine *Next, ULONG ReferenceBit)
{
    PIRP irp = *Current;
    if (irp == NULL) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }
    ClearReference(Port, irp, ReferenceBit);
    if (Synchronize != NULL)
        ORVAUSB_CallUnderSpinLock(&Port->SecondLock, Synchronize, Port);
    // A null result means that no routine was there to take back; the cancel bit then stays for a
    // routine already running.
    if (IoSetCancelRoutine(irp, NULL) != NULL)
        ClearReference(Port, irp, SERIAL_REF_CANCEL);
    // KeCancelTimer returns false once the timer has expired. Its bit then stays, and the request
    // waits for the timer's DPC to let go.
    if (IntervalTimer != NULL && KeCancelTimer(IntervalTimer))
        ClearReference(Port, irp, SERIAL_REF_INTERVAL_TIMER);
    if (TotalTimer != NULL && KeCancelTimer(TotalTimer))
        ClearReference(Port, irp, SERIAL_REF_TOTAL_TIMER);

    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    // The word must equal the interval bit alone: if the total timer's bit is set too, the request
    // stays held.
    if (!OsVersionInPortRange(PortOsVersion(Port->Fdo)) &&
        ORVAMODEM_ReferenceWord(irp) == SERIAL_REF_INTERVAL_TIMER && Port->Timeouts.ReadIntervalTimeout != 0 &&
        Port->Timeouts.ReadIntervalTimeout != MAXULONG) {
        /* Only the interval timer holds it: the interval DPC returns without completing. */
        Port->ReadIntervalState = READ_INTERVAL_WAIT_DROPPED;
        ORVAMODEM_SetReferenceWord(irp, 0);
    }
    const BOOLEAN held = ORVAMODEM_ReferenceWord(irp) != 0;
    KeReleaseSpinLock(&Port->MainLock, irql);
    // Status is dropped here and the slot stays filled; the request ends with the status the last
    // holder passes.
    if (held) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }

    irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED)
        irp->IoStatus.Information = 0;
    if (Next != NULL) {
        // Released first because NextIrp takes this lock itself. The slot still holds the old
        // request meanwhile, so new arrivals queue rather than start.
        IoReleaseCancelSpinLock(CancelIrql);
        PIRP next = NULL;
        Next(Port, Current, Queue, &next, TRUE);
        if (next != NULL && Start != NULL)
            Start(Port);
        return;
    }
    *Current = NULL;
    IoReleaseCancelSpinLock(CancelIrql);
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

/* A waiting request without a cancel routine is being cancelled already: it is only unlinked. */
VOID ORVAMODEM_CancelQueue(PDEVICE_OBJECT DeviceObject, SerialIrpQueue *Queue, PIRP *Current)
{
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(Queue)) {
        // The tail is read anew on each turn, and the loop ends because each request leaves the
        // list, through its cancel routine or the unlink below.
        PIRP last = IrpOfEntry(Queue->Blink);
        if (!ORVAUSB_CancelIrpLocked(last, &irql))
            Unlink(last);
    }
    // Cancelled after the waiting ones, so that its completion does not start one of them.
    if (*Current != NULL)
        ORVAUSB_CancelIrpLocked(*Current, &irql);
    if (port != NULL && port->CurrentRead == NULL)
        port->ReadIntervalState = READ_INTERVAL_CANCELLED;
    IoReleaseCancelSpinLock(irql);
}

VOID ORVAMODEM_CancelAllIrps(PortExtension *Port)
{
    PDEVICE_OBJECT device = Port->DeviceObject;
    ORVAMODEM_CancelQueue(device, &Port->WriteQueue, &Port->CurrentWrite);
    ORVAMODEM_CancelQueue(device, &Port->ReadQueue, &Port->CurrentRead);
    ORVAMODEM_CancelQueue(device, &Port->PurgeQueue, &Port->CurrentPurge);
    ORVAMODEM_CancelQueue(device, &Port->MaskQueue, &Port->CurrentMask);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The wait request has no list, so it is cancelled here by itself.
    if (Port->WaitIrp != NULL)
        ORVAUSB_CancelIrpLocked(Port->WaitIrp, &irql);
    // The reset request is cancelled only while a reset is under way after a halted OUT transfer.
    if (PortPipeHalted(Port->LastOutStatus) && Port->OutResetIrp != NULL && Port->OutResetsUnderWay > 0)
        ORVAUSB_CancelIrpLocked(Port->OutResetIrp, &irql);
    IoReleaseCancelSpinLock(irql);
}

}  /* extern "C" */
