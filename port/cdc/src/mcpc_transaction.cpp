/*
 * MCPC link and mode transactions: one vendor request to the communication interface whose
 * confirmation (vendor notification 0x31) is awaited in the transaction's own
 * PendingResponseSlot. The transaction holds up to four references (sender, slot completion,
 * answer timer, URB), changed only by locked operations; the last release reports one final
 * status to the final callback and frees it. The caller learns STATUS_SUCCESS only for a request
 * accepted and confirmed. Sending runs at PASSIVE_LEVEL; the rest up to DISPATCH_LEVEL.
 */
#include "cdc_internal.h"

namespace {

/* Ends a request that could not be set up: the wait record learns why. */
NTSTATUS FailSetup(McpcWaitRecord *Waiter, NTSTATUS Status)
{
    if (Waiter != NULL) {
        Waiter->Status = Status;
        KeSetEvent(&Waiter->Event, IO_NO_INCREMENT, FALSE);
    }
    return Status;
}

/* Builds, arms and sends one request; Data is copied into the transaction, whose payload the
 * URB carries. */
NTSTATUS SendTransaction(CdcClassObject *Object, UCHAR Request, USHORT Value, const VOID *Data, ULONG Length,
                         PendingSlotRoutine *Answered, McpcWaitRecord *Waiter)
{
    if (Object == NULL || FdoOfObject(Object) == NULL || Length > sizeof(McpcTransaction::Payload) ||
        (Length != 0 && Data == NULL))
        return FailSetup(Waiter, STATUS_INVALID_PARAMETER);
    auto *transaction = static_cast<McpcTransaction *>(AllocateZeroed(Object->DeviceObject, sizeof(McpcTransaction)));
    if (transaction == NULL)
        return FailSetup(Waiter, STATUS_INSUFFICIENT_RESOURCES);
    if (Length != 0)
        RtlCopyMemory(transaction->Payload, Data, Length);
    NTSTATUS status;
    PURB urb = ORVACDC_BuildRequest(Object, &status, CDC_REQUEST_TYPE_VENDOR, Request, Value,
                                    Length != 0 ? transaction->Payload : NULL, Length);
    if (urb == NULL) {
        ExFreePool(transaction);
        return FailSetup(Waiter, status);
    }
    transaction->DeviceObject = Object->DeviceObject;
    transaction->AwaitedNotification = MCPC_CONFIRMATION_NOTIFICATION;
    transaction->RequestValue = Value;
    transaction->Object = Object;
    transaction->Waiter = Waiter;
    transaction->FinalCallback = ORVACDC_SignalWaiter;
    PendingResponseSlot &slot = transaction->Slot;
    slot.RequestType = MCPC_CONFIRMATION_REQUEST_TYPE;
    slot.Notification = MCPC_CONFIRMATION_NOTIFICATION;
    slot.CompletionRoutine = Answered;
    slot.OwnerReferences = &transaction->References;
    /* One reference for this routine, one for the slot's completion. */
    transaction->References = 2;

    status = ORVACDC_ArmPendingSlot(Object, &slot);
    if (!NT_SUCCESS(status)) {
        /* The slot's completion has run with the arming status. */
        ExFreePool(urb);
        InterlockedExchange(&transaction->RequestStatus, STATUS_UNSUCCESSFUL);
    } else {
        InterlockedIncrement(&transaction->References);
        status = ORVAUSB_CallUSBD_UnStall_Async_Timed(Object->DeviceObject, urb, ORVACDC_VendorRequestDone, transaction,
                                                      MCPC_REQUEST_TIMEOUT);
    }
    ORVACDC_ReleaseTransaction(transaction, FALSE);
    return status;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_SendActivateLink(CdcClassObject *Object, USHORT Link, ULONG Length, const VOID *Data,
                                  McpcWaitRecord *Waiter)
{
    return SendTransaction(Object, MCPC_OPERATIONAL_LINK_REQUEST, Link, Data, Length, ORVACDC_ActivateLinkAnswered,
                           Waiter);
}

NTSTATUS ORVACDC_SendDeactivateLink(CdcClassObject *Object, USHORT Link, McpcWaitRecord *Waiter)
{
    return SendTransaction(Object, MCPC_LINK_RELEASE_REQUEST, Link, NULL, 0, ORVACDC_DeactivateLinkAnswered, Waiter);
}

NTSTATUS ORVACDC_SendModeRequest(CdcClassObject *Object, USHORT Mode, McpcWaitRecord *Waiter)
{
    return SendTransaction(Object, MCPC_MODE_REQUEST, Mode, NULL, 0, ORVACDC_ModeAnswered, Waiter);
}

/* Up to DISPATCH_LEVEL (PASSIVE_LEVEL after stall recovery). A refused request will get no
 * confirmation: its slot is ended now. The URB is freed last; the transaction may be gone. */
VOID ORVACDC_VendorRequestDone(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                               BOOLEAN Completed)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *transaction = static_cast<McpcTransaction *>(Context);
    if (!NT_SUCCESS(IoStatus->Status)) {
        InterlockedCompareExchange(&transaction->RequestStatus, IoStatus->Status, STATUS_SUCCESS);
        ORVACDC_FirePendingSlot(&transaction->Slot);
    }
    ORVACDC_ReleaseTransaction(transaction, Completed);
    if (Urb != NULL)
        ExFreePool(Urb);
}

/* The first failure recorded is the final status; otherwise the slot's (STATUS_SUCCESS after a
 * confirmation, STATUS_CANCELLED after a stop). */
VOID ORVACDC_ReleaseTransaction(McpcTransaction *Transaction, BOOLEAN Completed)
{
    if (InterlockedDecrement(&Transaction->References) > 0)
        return;
    NTSTATUS status = Transaction->RequestStatus;
    ULONG length = 0;
    if (NT_SUCCESS(status)) {
        status = Transaction->Slot.Status;
        length = (ULONG)Transaction->Slot.ResponseLength;
    }
    Transaction->ResultLength = length;
    if (Transaction->FinalCallback != NULL)
        Transaction->FinalCallback(Transaction->Object, Transaction->Waiter, status, Completed, length);
    ExFreePool(Transaction);
}

/* The waiter may go on as soon as the event is set: nothing is touched after. */
VOID ORVACDC_SignalWaiter(CdcClassObject *Object, McpcWaitRecord *Waiter, NTSTATUS Status, BOOLEAN Completed,
                          ULONG Length)
{
    UNREFERENCED_PARAMETER(Object);
    UNREFERENCED_PARAMETER(Completed);
    UNREFERENCED_PARAMETER(Length);
    if (Waiter == NULL)
        return;
    Waiter->Status = Status;
    KeSetEvent(&Waiter->Event, IO_NO_INCREMENT, FALSE);
}

VOID ORVACDC_ActivateLinkAnswered(CdcClassObject *Object, PendingResponseSlot *Slot)
{
    McpcTransaction *transaction = TransactionOfSlot(Slot);
    if (Slot->Status == STATUS_SUCCESS) {
        Object->LinkActive = 1;
        Object->ConfirmedLink = transaction->RequestValue;
    }
    ORVACDC_ReleaseTransaction(transaction, TRUE);
}

/* A release, confirmed or not, leaves the link and the mode inactive. */
VOID ORVACDC_DeactivateLinkAnswered(CdcClassObject *Object, PendingResponseSlot *Slot)
{
    Object->ConfirmedMode = 0;
    Object->ModeActive = 0;
    Object->LinkActive = 0;
    ORVACDC_ReleaseTransaction(TransactionOfSlot(Slot), TRUE);
}

VOID ORVACDC_ModeAnswered(CdcClassObject *Object, PendingResponseSlot *Slot)
{
    McpcTransaction *transaction = TransactionOfSlot(Slot);
    if (Slot->Status == STATUS_SUCCESS) {
        Object->ModeActive = 1;
        Object->ConfirmedMode = (UCHAR)(transaction->RequestValue & 0xFF);
    }
    ORVACDC_ReleaseTransaction(transaction, TRUE);
}

}  /* extern "C" */
