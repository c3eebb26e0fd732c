/*
 * IRP_MN_START_DEVICE: the stack below starts first, then the framework's start; a started
 * device accepts I/O, gets its held requests in arrival order, arms wait-wake and, from
 * OsVersionCode 5, restores selective suspend. PASSIVE_LEVEL.
 */
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/power.h>
#include <framework/selective_suspend.h>

#include "pnp_internal.h"

namespace {

VOID ClearWaitWakeSlot(FdoExtension *Fdo)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Fdo->WaitWakeIrp), NULL);
    InterlockedExchange(&Fdo->WaitWakeBusy, 0);
    InterlockedExchange(&Fdo->WaitWakeRequested, 0);
    InterlockedExchange(&Fdo->WaitWakeCancelHandOff, 0);
    InterlockedExchange(&Fdo->WaitWakeSucceeded, 0);
}

VOID OpenStartedDevice(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    EnterPnpState(fdo, PnpStarted);
    SetIoAcceptance(fdo, IoAcceptPass);
    if (!Request->Legacy) {
        ClearWaitWakeSlot(fdo);
        if (fdo->RemoteWakeupEnabled == PNP_REMOTE_WAKEUP_ENABLED)
            ORVAUSB_ArmWaitWake(fdo);
    }
    ORVAUSB_ReleaseHeldIrps(Request->DeviceObject);
    if (!Request->Legacy && PnpOsVersion(fdo) >= OS_VERSION_SELECTIVE_SUSPEND)
        ORVAUSB_SsRestoreAtStart(fdo);
}

}  // namespace

/* A failed start leaves the state as it was; ORVAUSB_StartDevice has stopped the device again
 * (and reports a step left pending as STATUS_UNSUCCESSFUL). */
NTSTATUS HandleStartRequest(PnpRequest *Request)
{
    NTSTATUS status = ForwardPnpSync(Request);
    if (NT_SUCCESS(status))
        status = ORVAUSB_StartDevice(Request->DeviceObject);
    if (NT_SUCCESS(status))
        OpenStartedDevice(Request);
    return CompletePnpRequest(Request, status);
}
