/*
 * The removal side of Plug and Play: query-remove and its cancel, surprise removal and
 * removal (I/O failed, the requests in progress and the configured delay waited for, the
 * device stopped, unpublished and deleted), and the reduced removal of OsVersionCode 1.
 * PASSIVE_LEVEL; the removal consumes the dispatcher's I/O reference.
 */
#include <framework/device.h>
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/power.h>
#include <framework/selective_suspend.h>
#include <framework/timer.h>

#include "pnp_internal.h"

namespace {

NTSTATUS AskDriverToRemove(PnpRequest *Request)
{
    const DriverDescriptor *descriptor = Request->Fdo->Descriptor;
    if (descriptor->QueryRemove != NULL)
        return descriptor->QueryRemove(Request->DeviceObject);
    return Request->Fdo->OpenCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

/* From here every request but close, cleanup and the removal fails; the held ones at once. */
VOID FailIo(PnpRequest *Request)
{
    SetIoAcceptance(Request->Fdo, IoAcceptFail);
    ORVAUSB_ReleaseHeldIrps(Request->DeviceObject);
}

}  // namespace

NTSTATUS HandleQueryRemoveRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    NTSTATUS status = AskDriverToRemove(Request);
    if (!NT_SUCCESS(status))
        return CompletePnpRequest(Request, status);
    return AcceptPnpQuery(Request, PnpRemovePending, fdo->Descriptor->RemoveNotify);
}

/* Only a pending removal is cancelled; the stack below goes back first. */
NTSTATUS HandleCancelRemoveRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    if (fdo->PnpState != PnpRemovePending)
        return SucceedAndPassPnpDown(Request);
    NTSTATUS status = ForwardPnpSync(Request);
    if (NT_SUCCESS(status)) {
        SetIoAcceptance(fdo, IoAcceptPass);
        fdo->PnpState = fdo->PreviousPnpState;
        ORVAUSB_ReleaseHeldIrps(Request->DeviceObject);
        NotifyQuery(Request, fdo->Descriptor->RemoveNotify, FALSE);
    }
    return CompletePnpRequest(Request, status);
}

/* The device is gone: its names go at once, its held requests fail; the removal follows. */
NTSTATUS HandleSurpriseRemovalRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    if (fdo->WatchdogTimer.Owner != NULL)
        ORVAUSB_CancelTimerAndWait(&fdo->WatchdogTimer);
    SetIoAcceptance(fdo, IoAcceptFail);
    EnterPnpState(fdo, PnpSurpriseRemoved);
    CancelWaitWakeIfEnabled(fdo);
    ORVAUSB_SsStopPowerRequests(fdo);
    fdo->Removed = TRUE;
    if (fdo->Descriptor->SurpriseRemoval != NULL)
        fdo->Descriptor->SurpriseRemoval(Request->DeviceObject);
    else
        ORVAUSB_UnpublishDevice(fdo);
    ORVAUSB_ReleaseHeldIrps(Request->DeviceObject);
    return SucceedAndPassPnpDown(Request);
}

/* Consumes the dispatcher's reference; the device is deleted (or left to its last close) and
 * not touched afterwards. */
NTSTATUS HandleRemoveRequest(PnpRequest *Request)
{
    PDEVICE_OBJECT device = Request->DeviceObject;
    FdoExtension *fdo = Request->Fdo;
    SetIoAcceptance(fdo, IoAcceptFail);
    EnterPnpState(fdo, PnpRemoving);
    CancelWaitWakeIfEnabled(fdo);
    RunSsTransitionBlock(Request, SS_DISABLE_FOR_REMOVAL);
    if (fdo->SsConfiguredFlags != 0 && PnpOsVersion(fdo) >= OS_VERSION_SELECTIVE_SUSPEND) {
        fdo->IdleTimer.NoRearm = TRUE;
        ORVAUSB_CancelTimer(&fdo->IdleTimer);
    }
    ORVAUSB_ReleaseHeldIrps(device);
    ReleasePnpReference(Request);
    ORVAUSB_ReleaseIoAndWaitForRemove(device, Request->Irp);
    NTSTATUS status = ORVAUSB_RemoveAndPassDown(device, Request->Irp);
    fdo->PnpState = PnpRemovedState;
    fdo->PreviousPnpState = PnpRemoving;
    ORVAUSB_DeleteDevice(device);
    return status;
}

/* OsVersionCode 1: the device goes before the request is passed on to the lower device it was
 * attached to. Held requests fail first, as they would at any other removal. */
NTSTATUS HandleLegacyRemoveRequest(PnpRequest *Request)
{
    PDEVICE_OBJECT device = Request->DeviceObject;
    FdoExtension *fdo = Request->Fdo;
    PIRP irp = Request->Irp;
    FailIo(Request);
    EnterPnpState(fdo, PnpRemoving);
    ReleasePnpReference(Request);
    ORVAUSB_ReleaseIoAndWaitForRemove(device, irp);
    fdo->Removed = TRUE;
    ORVAUSB_StopAndUnpublish(device);
    PDEVICE_OBJECT lower = fdo->LowerDevice;
    ORVAUSB_DeleteDevice(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    if (lower == NULL) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}
