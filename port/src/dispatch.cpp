/*
 * The port's per-major hooks for device control, internal device control, query and set
 * information, flush and the legacy Plug and Play path. A serial control code goes to the bound
 * personality's SerialIoctlTable (DefaultSerialIoctlTable before a personality is bound, and once
 * the port is removed every serial code fails with STATUS_DELETE_PENDING); any other code to the
 * private codes.
 */
#include <port/control_codes.h>
#include <port/dispatch.h>
#include <port/personality.h>
#include <port/queues.h>
#include <port/read_write.h>

#include <framework/dispatch.h>
#include <framework/pnp.h>

namespace {

constexpr ULONG kNotASlot = 0xFFFFFFFFu;
/* The slot of a serial control code (its function number - 1), or kNotASlot for any other code. */
constexpr ULONG SlotOf(ULONG IoControlCode)
{
    return (IoControlCode & ~SERIAL_CODE_FUNCTION_MASK) != SERIAL_CODE_BASE
               ? kNotASlot
               : ((IoControlCode & SERIAL_CODE_FUNCTION_MASK) >> SERIAL_CODE_FUNCTION_SHIFT) - 1u;
}
static_assert(SlotOf(IOCTL_SERIAL_SET_BAUD_RATE) == 0 && SlotOf(IOCTL_SERIAL_GET_COMMCONFIG) == 32 &&
                  SlotOf(IOCTL_SERIAL_SET_COMMCONFIG) == 33 &&
                  SlotOf(IOCTL_SERIAL_CLEAR_STATS) == SERIAL_IOCTL_SLOT_COUNT - 1,
              "the serial control codes' slots");

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    return Status;
}

BOOLEAN RemovedOf(PortExtension *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    BOOLEAN removed = Port->Removed;
    KeReleaseSpinLock(&Port->MainLock, irql);
    return removed;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UCHAR complete = 1;
    NTSTATUS status = ORVAMODEM_ErrorAbortGate(NULL, DeviceObject, Irp);
    if (status != 0)
        return status;
    Irp->IoStatus.Information = 0;
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    const BOOLEAN removed = RemovedOf(port);

    const ULONG slot = SlotOf(IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
    /* Before the first start no personality is bound: the generic table answers. */
    const PortPersonality *personality = port->Personality;
    SerialIoctlHandler *const *table = personality != NULL ? personality->IoctlTable : port->DefaultIoctlTable;
    const ULONG count = personality != NULL ? personality->IoctlSlotCount : port->DefaultIoctlSlotCount;
    if (!removed && slot < count && table[slot] != NULL) {
        status = table[slot](DeviceObject, Irp, &complete);
    } else if (removed && slot < SERIAL_IOCTL_SLOT_COUNT) {
        status = STATUS_DELETE_PENDING;
    } else {
        status = ORVAMODEM_DispatchPrivateIoctl(DeviceObject, Irp, &complete);
        if (status == STATUS_NOT_SUPPORTED) {
            status = STATUS_INVALID_DEVICE_REQUEST;
            complete = 1;
        }
    }
    if (complete && status != STATUS_PENDING)
        Complete(Irp, status);
    return status;
}

NTSTATUS ORVAMODEM_DispatchInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (fdo == NULL || stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    PortExtension *port = PortOf(DeviceObject);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    Irp->IoStatus.Information = 0;
    if (port != NULL && (code == IOCTL_PORT_TSP_ACTIVE || code == IOCTL_PORT_TSP_INACTIVE)) {
        if (code == IOCTL_PORT_TSP_INACTIVE)
            port->EnableSelectiveSuspendHeuristics &= ~SELECTIVE_SUSPEND_TELEPHONY_MARK;
        else if (port->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_TELEPHONY_DETECTION)
            port->EnableSelectiveSuspendHeuristics |= SELECTIVE_SUSPEND_TELEPHONY_MARK;
        return Complete(Irp, STATUS_SUCCESS);
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(fdo->LowerDevice, Irp);
}

NTSTATUS ORVAMODEM_QueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAMODEM_ErrorAbortGate(ORVAUSB_HandleQueryInformation, DeviceObject, Irp);
}

NTSTATUS ORVAMODEM_SetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAMODEM_ErrorAbortGate(ORVAUSB_HandleSetInformation, DeviceObject, Irp);
}

/* A flush completes once every write queued before it has completed. */
NTSTATUS ORVAMODEM_FlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    NTSTATUS status = ORVAMODEM_ErrorAbortGate(NULL, DeviceObject, Irp);
    if (status < 0)
        return status;
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return Complete(Irp, STATUS_INVALID_PARAMETER);
    return ORVAMODEM_StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWrite, ORVAMODEM_StartFlush);
}

NTSTATUS ORVAMODEM_StartFlush(PortExtension *Port)
{
    Port->CurrentWrite->IoStatus.Status = STATUS_SUCCESS;
    PIRP next = NULL;
    ORVAMODEM_NextWrite(Port, &Port->CurrentWrite, &Port->WriteQueue, &next, TRUE);
    if (next != NULL)
        ORVAMODEM_StartWrite(Port);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_DispatchLegacyPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAUSB_HandleLegacyPnp(DeviceObject, Irp);
}

}  /* extern "C" */
