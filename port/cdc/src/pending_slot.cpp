/*
 * PendingResponseSlots: a wait for one notification in the object's table, with a one-second
 * answer timer. Exactly one of the confirmation (notification dispatch), the time-out, the
 * request's failure and the notification stop ends a slot: whoever takes its armed routine by
 * atomic exchange. The timer holds one owner reference while it is set; a cancel that finds it
 * still pending gives that reference back. The table is guarded by the object's spin lock.
 */
#include "cdc_internal.h"

namespace {

VOID GiveBackTimerReference(PendingResponseSlot *Slot)
{
    if (Slot->OwnerReferences != NULL)
        InterlockedDecrement(Slot->OwnerReferences);
}

}  // namespace

extern "C" {

/* DISPATCH_LEVEL or below. The timer and its reference are ready before the slot enters the
 * table, and the timer is set in the same hold of the lock, so that nothing that finds the slot
 * there can meet an unprepared timer. */
NTSTATUS ORVACDC_ArmPendingSlot(CdcClassObject *Object, PendingResponseSlot *Slot)
{
    if (Slot == NULL || Slot->CompletionRoutine == NULL)
        return STATUS_INVALID_PARAMETER;
    FdoExtension *fdo = FdoOfObject(Object);
    Slot->ResponseLength = 0;
    Slot->DeviceObject = Object != NULL ? Object->DeviceObject : NULL;
    Slot->Status = STATUS_PENDING;
    Slot->Object = Object;
    if (fdo == NULL) {
        Slot->Status = STATUS_INVALID_PARAMETER;
        Slot->CompletionRoutine(Object, Slot);
        return STATUS_INVALID_PARAMETER;
    }
    KeInitializeTimer(&Slot->Timer);
    KeInitializeDpc(&Slot->Dpc, ORVACDC_PendingTimeoutDpc, Slot);
    if (Slot->OwnerReferences != NULL)
        InterlockedIncrement(Slot->OwnerReferences);

    NTSTATUS status = STATUS_SUCCESS;
    if (fdo->Removed || Object->Stopping) {
        status = STATUS_CANCELLED;
    } else {
        const ULONG index = ResponseSlotIndex(Slot->RequestType, Slot->Notification);
        KIRQL irql;
        KeAcquireSpinLock(&Object->NotificationLock, &irql);
        if (Object->ResponseSlots[index] != NULL) {
            status = STATUS_DEVICE_BUSY;
        } else {
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Slot->ArmedRoutine),
                                       reinterpret_cast<PVOID>(ORVACDC_CancelPendingSlot));
            if (Object->Stopping) {
                TakeArmedRoutine(Slot);
                status = STATUS_CANCELLED;
            } else {
                Object->ResponseSlots[index] = Slot;
                LARGE_INTEGER due;
                due.QuadPart = MCPC_ANSWER_TIMEOUT;
                KeSetTimer(&Slot->Timer, due, &Slot->Dpc);
            }
        }
        KeReleaseSpinLock(&Object->NotificationLock, irql);
    }
    if (!NT_SUCCESS(status)) {
        GiveBackTimerReference(Slot);
        Slot->Status = status;
        Slot->CompletionRoutine(Object, Slot);
    }
    return status;
}

/* The armed routine, run by whoever took it. */
VOID ORVACDC_CancelPendingSlot(CdcClassObject *Object, PendingResponseSlot *Slot)
{
    if (KeCancelTimer(&Slot->Timer))
        GiveBackTimerReference(Slot);
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    const ULONG index = ResponseSlotIndex(Slot->RequestType, Slot->Notification);
    if (Object->ResponseSlots[index] == Slot)
        Object->ResponseSlots[index] = NULL;
    if (Object->MatchedSlot == Slot)
        Object->MatchedSlot = NULL;
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    Slot->Status = STATUS_CANCELLED;
    Slot->CompletionRoutine(Object, Slot);
}

BOOLEAN ORVACDC_FirePendingSlot(PendingResponseSlot *Slot)
{
    CdcClassObject *object = Slot->Object;
    KIRQL irql;
    KeAcquireSpinLock(&object->NotificationLock, &irql);
    PendingSlotRoutine *routine = TakeArmedRoutine(Slot);
    KeReleaseSpinLock(&object->NotificationLock, irql);
    if (routine == NULL)
        return FALSE;
    routine(object, Slot);
    return TRUE;
}

/* DISPATCH_LEVEL. The answer did not come in time: the transaction ends with STATUS_IO_TIMEOUT
 * unless something else ended the slot first; the timer's reference goes last. */
VOID ORVACDC_PendingTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto *slot = static_cast<PendingResponseSlot *>(DeferredContext);
    McpcTransaction *transaction = TransactionOfSlot(slot);
    if (ORVACDC_FirePendingSlot(slot))
        InterlockedCompareExchange(&transaction->RequestStatus, STATUS_IO_TIMEOUT, STATUS_SUCCESS);
    ORVACDC_ReleaseTransaction(transaction, TRUE);
}

}  /* extern "C" */
