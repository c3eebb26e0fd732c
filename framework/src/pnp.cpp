/*
 * The frame of the Plug and Play handlers: the extension and major-function checks, the
 * handler's own I/O reference on top of the dispatcher's, the look-up of the minor function
 * in the handler's table, and the steps the rows share. Plug and Play requests arrive one at
 * a time at PASSIVE_LEVEL.
 */
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/power.h>
#include <framework/selective_suspend.h>
#include <framework/sync_calls.h>

#include "pnp_internal.h"

namespace {

PnpRowHandler *FindRow(const PnpMinorRow *Table, ULONG Count, UCHAR Minor)
{
    for (ULONG i = 0; i < Count; i++) {
        if (Table[i].Minor == Minor)
            return Table[i].Handler;
    }
    return PassPnpDown;
}

/* Requests without an extension are completed, so that their sender does not wait for ever. */
NTSTATUS HandleWithTable(PDEVICE_OBJECT DeviceObject, PIRP Irp, const PnpMinorRow *Table, ULONG Count,
                         BOOLEAN Legacy)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Irp == NULL) {
        if (Irp != NULL) {
            Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        }
        return STATUS_INVALID_PARAMETER;
    }
    ORVAUSB_AcquireIo(DeviceObject, Irp);
    PnpRequest request = {DeviceObject, fdo, Irp, IoGetCurrentIrpStackLocation(Irp), Legacy, TRUE};
    if (request.Stack->MajorFunction != IRP_MJ_PNP)
        return CompletePnpRequest(&request, STATUS_INVALID_PARAMETER);
    return FindRow(Table, Count, request.Stack->MinorFunction)(&request);
}

}  // namespace

ULONG PnpOsVersion(const FdoExtension *Fdo)
{
    return Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0;
}

VOID ReleasePnpReference(PnpRequest *Request)
{
    if (!Request->OwnReference)
        return;
    Request->OwnReference = FALSE;
    ORVAUSB_ReleaseIo(Request->DeviceObject, Request->Irp);
}

NTSTATUS CompletePnpRequest(PnpRequest *Request, NTSTATUS Status)
{
    PDEVICE_OBJECT device = Request->DeviceObject;
    BOOLEAN release = Request->OwnReference;
    Request->OwnReference = FALSE;
    Request->Irp->IoStatus.Status = Status;
    IoCompleteRequest(Request->Irp, IO_NO_INCREMENT);
    if (release)
        ORVAUSB_ReleaseIo(device, NULL);
    return Status;
}

NTSTATUS PassPnpDown(PnpRequest *Request)
{
    PDEVICE_OBJECT lower = Request->Fdo->LowerDevice;
    if (lower == NULL)
        return CompletePnpRequest(Request, STATUS_INVALID_PARAMETER);
    IoSkipCurrentIrpStackLocation(Request->Irp);
    NTSTATUS status = IoCallDriver(lower, Request->Irp);
    ReleasePnpReference(Request);
    return status;
}

NTSTATUS SucceedAndPassPnpDown(PnpRequest *Request)
{
    Request->Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassPnpDown(Request);
}

NTSTATUS PassPnpDownWithCompletion(PnpRequest *Request, PIO_COMPLETION_ROUTINE Completion)
{
    PDEVICE_OBJECT lower = Request->Fdo->LowerDevice;
    if (lower == NULL)
        return CompletePnpRequest(Request, STATUS_INVALID_PARAMETER);
    IoCopyCurrentIrpStackLocationToNext(Request->Irp);
    IoSetCompletionRoutine(Request->Irp, Completion, Request->DeviceObject, TRUE, TRUE, TRUE);
    /* From here the completion routine owns the reference. */
    Request->OwnReference = FALSE;
    return IoCallDriver(lower, Request->Irp);
}

NTSTATUS ForwardPnpSync(PnpRequest *Request)
{
    if (Request->Fdo->LowerDevice == NULL)
        return STATUS_INVALID_PARAMETER;
    return ORVAUSB_ForwardIrpSync(Request->Fdo->LowerDevice, Request->Irp);
}

VOID SetIoAcceptance(FdoExtension *Fdo, ULONG Acceptance)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Fdo->ExtensionLock);
    Fdo->IoAcceptance = Acceptance;
    Fdo->HeldIoFailure = STATUS_SUCCESS;
    KeReleaseSpinLock(&Fdo->ExtensionLock, irql);
}

VOID HoldAndDrainIo(PnpRequest *Request)
{
    SetIoAcceptance(Request->Fdo, IoAcceptHold);
    ReleasePnpReference(Request);
    KeWaitForSingleObject(&Request->Fdo->IoQuietEvent, Executive, KernelMode, FALSE, NULL);
}

VOID EnterPnpState(FdoExtension *Fdo, ULONG State)
{
    Fdo->PreviousPnpState = Fdo->PnpState;
    Fdo->PnpState = State;
}

VOID RunSsTransitionBlock(PnpRequest *Request, ULONG Reason)
{
    FdoExtension *fdo = Request->Fdo;
    BOOLEAN wasSuspended = FALSE;
    ORVAUSB_SsIoBegin(Request->DeviceObject, fdo, fdo->Globals, &wasSuspended);
    ORVAUSB_SsFinishPendingResume(Request->DeviceObject, fdo);
    ORVAUSB_SsIoEnd(fdo, fdo->Globals, wasSuspended, NULL);
    ORVAUSB_SsDisable(fdo, Reason);
}

VOID CancelWaitWakeIfEnabled(FdoExtension *Fdo)
{
    if (Fdo->RemoteWakeupEnabled == PNP_REMOTE_WAKEUP_ENABLED)
        ORVAUSB_CancelWaitWake(Fdo);
}

VOID NotifyQuery(PnpRequest *Request, QueryNotifyHook *Notify, BOOLEAN Queried)
{
    if (Notify != NULL)
        Notify(Request->DeviceObject, Queried);
}

NTSTATUS AcceptPnpQuery(PnpRequest *Request, ULONG State, QueryNotifyHook *Notify)
{
    EnterPnpState(Request->Fdo, State);
    if (!Request->Legacy) {
        CancelWaitWakeIfEnabled(Request->Fdo);
        RunSsTransitionBlock(Request, SS_DISABLE_FOR_REMOVAL);
    }
    Request->Irp->IoStatus.Status = STATUS_SUCCESS;
    HoldAndDrainIo(Request);
    NotifyQuery(Request, Notify, TRUE);
    return PassPnpDown(Request);
}

extern "C" {

NTSTATUS ORVAUSB_HandlePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return HandleWithTable(DeviceObject, Irp, PnpMinorTable, PnpMinorTableCount, FALSE);
}

NTSTATUS ORVAUSB_HandleLegacyPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return HandleWithTable(DeviceObject, Irp, LegacyPnpMinorTable, LegacyPnpMinorTableCount, TRUE);
}

}  /* extern "C" */
