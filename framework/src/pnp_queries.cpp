/*
 * The Plug and Play queries the driver may answer through its hooks (relations, interfaces,
 * identifiers, device state) and the capabilities query, whose answer the framework edits on
 * its way up and keeps. PASSIVE_LEVEL; the capabilities completion at up to DISPATCH_LEVEL.
 */
#include <framework/device.h>
#include <framework/io_references.h>
#include <framework/pnp.h>
#include <framework/power.h>

#include "pnp_internal.h"

namespace {

constexpr ULONG kUnknownAddress = 0xFFFFFFFF;

/* A non-negative hook result becomes the request's status. */
VOID TakeHookStatus(PnpRequest *Request, NTSTATUS Status)
{
    if (NT_SUCCESS(Status))
        Request->Irp->IoStatus.Status = Status;
}

}  // namespace

/* With the hook's flag still set the framework completes the request; either way the hook's
 * result is returned. */
NTSTATUS HandleQueryRelationsRequest(PnpRequest *Request)
{
    FdoExtension *fdo = Request->Fdo;
    if (!Request->Legacy && Request->Stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation &&
        fdo->DeviceGoneRoutine != NULL)
        ORVAUSB_CheckDevicePresent(fdo);
    QueryDeviceRelationsHook *hook = fdo->Descriptor->QueryDeviceRelations;
    if (hook == NULL)
        return PassPnpDown(Request);
    BOOLEAN complete = TRUE;
    NTSTATUS status = hook(fdo, Request->Irp, Request->Stack, &complete);
    if (complete) {
        Request->Irp->IoStatus.Status = status;
        IoCompleteRequest(Request->Irp, IO_NO_INCREMENT);
    }
    ReleasePnpReference(Request);
    return status;
}

/* OsVersionCode 1 completes a request the hook answered instead of passing it on. */
NTSTATUS HandleQueryInterfaceRequest(PnpRequest *Request)
{
    QueryInterfaceHook *hook = Request->Fdo->Descriptor->QueryInterface;
    if (hook != NULL) {
        NTSTATUS status = hook(Request->Fdo, Request->Irp, Request->Stack);
        if (Request->Legacy && NT_SUCCESS(status))
            return CompletePnpRequest(Request, status);
        TakeHookStatus(Request, status);
    }
    return PassPnpDown(Request);
}

/* The hook owns the request. */
NTSTATUS HandleQueryIdRequest(PnpRequest *Request)
{
    DeviceRequestHook *hook = Request->Fdo->Descriptor->QueryId;
    if (hook == NULL)
        return PassPnpDown(Request);
    NTSTATUS status = hook(Request->DeviceObject, Request->Irp, Request->Stack);
    ReleasePnpReference(Request);
    return status;
}

NTSTATUS HandleQueryDeviceStateRequest(PnpRequest *Request)
{
    DeviceRequestHook *hook = Request->Fdo->Descriptor->QueryPnpDeviceState;
    if (hook != NULL)
        TakeHookStatus(Request, hook(Request->DeviceObject, Request->Irp, Request->Stack));
    return PassPnpDown(Request);
}

/* A record nobody filled in is made a proper one before the stack below answers into it. */
NTSTATUS HandleQueryCapabilitiesRequest(PnpRequest *Request)
{
    PDEVICE_CAPABILITIES capabilities = Request->Stack->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities != NULL && capabilities->Size == 0 && capabilities->Version == 0) {
        RtlZeroMemory(capabilities, sizeof *capabilities);
        capabilities->Size = sizeof *capabilities;
        capabilities->Version = 1;
        capabilities->Address = kUnknownAddress;
        capabilities->UINumber = kUnknownAddress;
    }
    return PassPnpDownWithCompletion(Request, ORVAUSB_CapabilitiesCompletion);
}

extern "C" {

/* The framework keeps the answer as PowerHeuristics remaps it; the system is then told that a
 * device without remote wakeup cannot wake. */
NTSTATUS ORVAUSB_CapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Context);
    FdoExtension *fdo = FdoOf(device);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (capabilities != NULL) {
        if (PnpOsVersion(fdo) < PNP_OS_VERSION_KEEPS_REMOVABLE)
            capabilities->Removable = 0;
        capabilities->SurpriseRemovalOK = 1;
        if (fdo->PowerHeuristics != 0)
            ORVAUSB_CheckPowerHeuristics(fdo->PowerHeuristics, capabilities);
        if (NT_SUCCESS(Irp->IoStatus.Status)) {
            fdo->SuspendDeviceState = ORVAUSB_SuspendStateFromCapabilities(capabilities);
            if (fdo->Capabilities != NULL && capabilities->Size >= sizeof *fdo->Capabilities)
                *fdo->Capabilities = *capabilities;
        }
        if (fdo->RemoteWakeupEnabled != PNP_REMOTE_WAKEUP_ENABLED) {
            capabilities->WakeFromD0 = 0;
            capabilities->WakeFromD1 = 0;
            capabilities->WakeFromD2 = 0;
            capabilities->WakeFromD3 = 0;
            capabilities->DeviceWake = PowerDeviceUnspecified;
            capabilities->SystemWake = PowerSystemUnspecified;
        }
    }
    ORVAUSB_ReleaseIo(device, Irp);
    return Irp->IoStatus.Status;
}

}  /* extern "C" */
