/*
 * The device's capabilities as the stack below it answers IRP_MN_QUERY_CAPABILITIES: the
 * 64-byte record, or the 32-byte one of OsVersionCode 1, and the suspend state they imply.
 */
#include <framework/device.h>
#include <framework/sync_calls.h>

namespace {

constexpr ULONG kUnknownAddress = 0xFFFFFFFF;
static_assert(sizeof(LegacyDeviceCapabilities) == 32, "the legacy capabilities record is 32 bytes");

/* PASSIVE_LEVEL. A request of the lower device's stack size carrying the record; the result
 * is the request's final status. */
NTSTATUS SendQueryCapabilities(FdoExtension *Fdo, PVOID Record, BOOLEAN PresetNotSupported)
{
    if (Fdo->LowerDevice == NULL)
        return STATUS_INVALID_PARAMETER;
    PIRP irp = IoAllocateIrp(Fdo->LowerDevice->StackSize, FALSE);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (PresetNotSupported)
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(Record);
    NTSTATUS status = ORVAUSB_CallDriverSync(Fdo->LowerDevice, irp);
    IoFreeIrp(irp);
    return status;
}

ULONG OsVersionOf(const FdoExtension *Fdo) { return Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0; }

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_QueryCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Capabilities == NULL)
        return STATUS_INVALID_PARAMETER;
    if (OsVersionOf(fdo) == OS_VERSION_LEGACY)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(Capabilities, sizeof *Capabilities);
    Capabilities->Size = sizeof *Capabilities;
    Capabilities->Version = 1;
    Capabilities->Address = kUnknownAddress;
    Capabilities->UINumber = kUnknownAddress;
    return SendQueryCapabilities(fdo, Capabilities, TRUE);
}

NTSTATUS ORVAUSB_QueryLegacyCapabilities(PDEVICE_OBJECT DeviceObject, LegacyDeviceCapabilities *Capabilities)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Capabilities == NULL)
        return STATUS_INVALID_PARAMETER;
    if (OsVersionOf(fdo) != OS_VERSION_LEGACY)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(Capabilities, sizeof *Capabilities);
    Capabilities->Size = sizeof *Capabilities;
    Capabilities->Version = 1;
    return SendQueryCapabilities(fdo, Capabilities, FALSE);
}

DEVICE_POWER_STATE ORVAUSB_SuspendStateFromCapabilities(const DEVICE_CAPABILITIES *Capabilities)
{
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    BOOLEAN found = FALSE;
    for (int system = PowerSystemSleeping1; system <= PowerSystemSleeping3; system++) {
        if (Capabilities->DeviceState[system] < PowerDeviceD3) {
            state = Capabilities->DeviceState[system];
            found = TRUE;
        }
    }
    if (!found || state == PowerDeviceD0 || state == PowerDeviceUnspecified)
        return PowerDeviceD2;
    return state;
}

}  /* extern "C" */
