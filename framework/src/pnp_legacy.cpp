/*
 * What only the OsVersionCode 1 handler does: the capabilities query passed on untouched, and
 * the device power requests of that code's old numbering, whose parameters begin with two
 * 32-bit words (the state type, then the state). PASSIVE_LEVEL; completions at up to
 * DISPATCH_LEVEL.
 */
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/power.h>

#include "pnp_internal.h"

namespace {

struct LegacyPowerWords {
    ULONG Type;    /* DevicePowerState for a device state */
    ULONG State;
};

const LegacyPowerWords *PowerWordsOf(PIO_STACK_LOCATION Stack)
{
    return reinterpret_cast<const LegacyPowerWords *>(&Stack->Parameters);
}

/* The device state the driver is told of and the framework records. */
VOID EnterDevicePowerState(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, DEVICE_POWER_STATE State)
{
    ORVAUSB_NotifyDevicePower(DeviceObject, State, State == PowerDeviceD0 && Fdo->OpenCount != 0);
    Fdo->DevicePowerState = State;
    Fdo->TargetDeviceState = State;
}

VOID PropagatePending(PIRP Irp)
{
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
}

}  // namespace

NTSTATUS HandleLegacyQueryCapabilitiesRequest(PnpRequest *Request)
{
    return PassPnpDownWithCompletion(Request, ORVAUSB_LegacyPnpCompletion);
}

/* D0 is entered once the stack below has powered up; a lower state (anything but D1 to D3
 * counts as D3) at once, before it goes down. */
NTSTATUS HandleLegacyDevicePowerRequest(PnpRequest *Request)
{
    const LegacyPowerWords *words = PowerWordsOf(Request->Stack);
    if (words->Type != DevicePowerState)
        return PassPnpDown(Request);
    if (words->State == PowerDeviceD0)
        return PassPnpDownWithCompletion(Request, ORVAUSB_LegacyStartCompletion);
    DEVICE_POWER_STATE state = words->State >= PowerDeviceD1 && words->State <= PowerDeviceD3
                                   ? (DEVICE_POWER_STATE)words->State
                                   : PowerDeviceD3;
    EnterDevicePowerState(Request->DeviceObject, Request->Fdo, state);
    return PassPnpDown(Request);
}

NTSTATUS HandleLegacySetPowerRequest(PnpRequest *Request)
{
    NTSTATUS status = ORVAUSB_LegacySetPowerState(Request->DeviceObject, Request->Irp);
    if (!NT_SUCCESS(status))
        return CompletePnpRequest(Request, status);
    return PassPnpDown(Request);
}

extern "C" {

NTSTATUS ORVAUSB_LegacyPnpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PropagatePending(Irp);
    ORVAUSB_ReleaseIo(static_cast<PDEVICE_OBJECT>(Context), Irp);
    return Irp->IoStatus.Status;
}

NTSTATUS ORVAUSB_LegacyStartCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    FdoExtension *fdo = FdoOf(device);
    PropagatePending(Irp);
    if (fdo != NULL && NT_SUCCESS(Irp->IoStatus.Status))
        EnterDevicePowerState(device, fdo, PowerDeviceD0);
    ORVAUSB_ReleaseIo(device, Irp);
    return Irp->IoStatus.Status;
}

}  /* extern "C" */
