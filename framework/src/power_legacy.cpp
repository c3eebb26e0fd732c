/*
 * Power on OsVersionCode 1: no device requests of the framework's own, only the bookkeeping of
 * the target device state (the QueryDevicePower hook or the default busy rule, and
 * DevicePowerChanged on a change), then the request goes down.
 */
#include <framework/power.h>
#include <framework/io_references.h>

#include "request_completion.h"

namespace {

/* The old numbering's system value past shutdown that still maps to D3. */
constexpr ULONG kLegacyMaximumSystemState = 7;

/* The device state a legacy system state maps to, or unspecified for one the path refuses. */
DEVICE_POWER_STATE LegacyDeviceStateFor(ULONG System)
{
    switch (System) {
    case PowerSystemWorking:
        return PowerDeviceD0;
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
        return PowerDeviceD2;
    case PowerSystemSleeping3:
    case PowerSystemHibernate:
    case kLegacyMaximumSystemState:
        return PowerDeviceD3;
    default:
        return PowerDeviceUnspecified;
    }
}

/* The state type and state a legacy request carries: IRP_MJ_POWER's own fields, or the two
 * 32-bit words at the start of the parameters of the old Plug and Play codes. */
VOID ReadLegacyState(PIO_STACK_LOCATION Stack, ULONG *Type, ULONG *State)
{
    if (Stack->MajorFunction == IRP_MJ_POWER) {
        /* Outside input: read as numbers, not as the enumerations they should hold. */
        RtlCopyMemory(Type, &Stack->Parameters.Power.Type, sizeof *Type);
        RtlCopyMemory(State, &Stack->Parameters.Power.State, sizeof *State);
        return;
    }
    const ULONG *words = reinterpret_cast<const ULONG *>(&Stack->Parameters);
    *Type = words[0];
    *State = words[1];
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_LegacySetPowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Irp == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG type = 0;
    ULONG state = 0;
    ReadLegacyState(IoGetCurrentIrpStackLocation(Irp), &type, &state);
    if (type == DevicePowerState)
        return ORVAUSB_AskDevicePower(DeviceObject, fdo, PowerSystemUnspecified, (DEVICE_POWER_STATE)state);
    if (type != SystemPowerState)
        return STATUS_INVALID_PARAMETER;
    DEVICE_POWER_STATE device = LegacyDeviceStateFor(state);
    if (device == PowerDeviceUnspecified)
        return STATUS_INVALID_PARAMETER;
    return ORVAUSB_AskDevicePower(DeviceObject, fdo, (SYSTEM_POWER_STATE)state, device);
}

/* Owns the request: passed down when the bookkeeping agrees, completed with its failure otherwise. */
NTSTATUS ORVAUSB_HandleLegacyPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->LowerDevice == NULL)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = ORVAUSB_AcquireIo(DeviceObject, Irp);
    if (!NT_SUCCESS(status))
        return CompleteRequest(Irp, status);
    const BOOLEAN power = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER;
    status = ORVAUSB_LegacySetPowerState(DeviceObject, Irp);
    if (power)
        ORVAUSB_StartNextPowerIrp(fdo, Irp);
    if (NT_SUCCESS(status)) {
        IoSkipCurrentIrpStackLocation(Irp);
        status = power ? ORVAUSB_CallPowerDriver(fdo, fdo->LowerDevice, Irp) : IoCallDriver(fdo->LowerDevice, Irp);
    } else {
        CompleteRequest(Irp, status);
    }
    ORVAUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}

}  /* extern "C" */
