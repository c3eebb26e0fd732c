/*
 * The stop side of Plug and Play: query-stop (I/O held, the driver asked, requests in progress
 * drained), cancel-stop (I/O reopened) and stop. PASSIVE_LEVEL, at most one Plug and Play
 * request at a time; the waits account for the dispatcher's reference.
 */
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/selective_suspend.h>
#include <framework/usb_requests.h>

#include "pnp_internal.h"

namespace {

/* The driver's QueryStop hook, or: busy while open, else the StopDevice hook's answer. */
NTSTATUS AskDriverToStop(PnpRequest *Request)
{
    const DriverDescriptor *descriptor = Request->Fdo->Descriptor;
    if (descriptor->QueryStop != NULL)
        return descriptor->QueryStop(Request->DeviceObject);
    if (Request->Fdo->OpenCount != 0)
        return STATUS_DEVICE_BUSY;
    return descriptor->StopDevice != NULL ? descriptor->StopDevice(Request->DeviceObject) : STATUS_SUCCESS;
}

VOID ReopenIo(PnpRequest *Request)
{
    SetIoAcceptance(Request->Fdo, IoAcceptPass);
    ORVAUSB_ReleaseHeldIrps(Request->DeviceObject);
}

}  // namespace

/* New I/O is held while the driver decides; a refusal reopens it. */
NTSTATUS HandleQueryStopRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    if (!Request->Legacy) {
        SetIoAcceptance(fdo, IoAcceptHold);
        LARGE_INTEGER pause;
        pause.QuadPart = -PNP_QUERY_STOP_PAUSE_MS * TIMEOUT_UNITS_PER_MS;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    NTSTATUS status = AskDriverToStop(Request);
    if (!NT_SUCCESS(status)) {
        ReopenIo(Request);
        return CompletePnpRequest(Request, status);
    }
    return AcceptPnpQuery(Request, PnpStopPending, fdo->Descriptor->StopNotify);
}

/* Only a pending stop is cancelled; the stack below goes back first. */
NTSTATUS HandleCancelStopRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    if (fdo->PnpState != PnpStopPending)
        return SucceedAndPassPnpDown(Request);
    NTSTATUS status = ForwardPnpSync(Request);
    if (NT_SUCCESS(status)) {
        fdo->PnpState = fdo->PreviousPnpState;
        if (Request->Legacy)
            ReopenIo(Request);
        NotifyQuery(Request, fdo->Descriptor->StopNotify, FALSE);
        if (fdo->Descriptor->StartDevice != NULL)
            status = fdo->Descriptor->StartDevice(Request->DeviceObject);
        if (!Request->Legacy)
            ReopenIo(Request);
    }
    return CompletePnpRequest(Request, status);
}

/* A stop may not fail: the stack below is stopped whatever the framework's stop reported.
 * Acceptance stays as the query left it. */
NTSTATUS HandleStopRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    EnterPnpState(fdo, PnpStopped);
    if (!Request->Legacy) {
        RunSsTransitionBlock(Request, SS_DISABLE_FOR_STOP);
        CancelWaitWakeIfEnabled(fdo);
    }
    ORVAUSB_StopDevice(Request->DeviceObject);
    return SucceedAndPassPnpDown(Request);
}
