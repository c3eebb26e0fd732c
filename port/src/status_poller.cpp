/*
 * The ModemStatusPoller: the 50 ms loop through which the converter personalities learn their
 * modem lines while the port is open (OsVersionCode 4 to 12). Each poll sends the port's own IRP
 * through slot 25 of the port's SerialIoctlTable, marked in flight; the control-request layer hands
 * it back to ORVAMODEM_PollIrpDone instead of completing it, so the poll IRP never leaves the port.
 * A successful poll re-arms the timer; a failed or cancelled one ends the loop (the done event is
 * set) until the next start. The flags change under the cancel spin lock.
 */
#include <port/modem_status.h>

#include <port/creation.h>
#include <port/personality.h>

#include <framework/device.h>

namespace {

VOID SetRunning(ModemStatusPoller *Poller, BOOLEAN Running)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Poller->Running = Running;
    IoReleaseCancelSpinLock(irql);
}

VOID ChangeMarks(PIRP Irp, ULONG Set, ULONG Clear)
{
    ORVAMODEM_SetReferenceWord(Irp, (ORVAMODEM_ReferenceWord(Irp) & ~(ULONG_PTR)Clear) | Set);
}

/* The poll IRP as slot 25 receives it: a GET_MODEMSTATUS into the poll output. */
VOID PreparePollRequest(ModemStatusPoller *Poller, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
    stack->Parameters.DeviceIoControl.InputBufferLength = 0;
    stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    Irp->AssociatedIrp.SystemBuffer = &Poller->Output;
    Irp->IoStatus.Information = 0;
}

/* A poll that ends without reaching the device (cancelled, or no slot to poll through). */
NTSTATUS EndPollAtOnce(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    ORVAMODEM_PollIrpDone(DeviceObject, Irp, Fdo);
    return Status;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_InitStatusPoller(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    ModemStatusPoller *poller = &port->Poller;
    KeInitializeTimer(&poller->Timer);
    KeInitializeDpc(&poller->Dpc, ORVAMODEM_PollTimerDpc, port);
    KeInitializeEvent(&poller->DoneEvent, NotificationEvent, TRUE);
    poller->AfterPoll = ORVAMODEM_PollDone;
    poller->PollCompletion = ORVAMODEM_PollIrpDone;
    const USHORT size = IoSizeOfIrp((CCHAR)(fdo->LowerDevice->StackSize + 1));
    poller->Irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, PORT_POLL_IRP_TAG));
    if (poller->Irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(poller->Irp, size);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_StartStatusPoller(FdoExtension *Fdo)
{
    auto *port = static_cast<PortExtension *>(Fdo->DriverExtension);
    SetRunning(&port->Poller, TRUE);
    const NTSTATUS status = ORVAMODEM_PollModemStatus(Fdo, ORVAMODEM_PollDone);
    if (!NT_SUCCESS(status))
        SetRunning(&port->Poller, FALSE);
    return status;
}

/* A slot that gives the request back at once has finished the poll itself. */
NTSTATUS ORVAMODEM_PollModemStatus(FdoExtension *Fdo, PollRoutine *AfterPoll)
{
    UNREFERENCED_PARAMETER(AfterPoll);
    PDEVICE_OBJECT device = Fdo->DeviceObject;
    auto *port = static_cast<PortExtension *>(Fdo->DriverExtension);
    ModemStatusPoller *poller = &port->Poller;
    PIRP irp = poller->Irp;

    KeClearEvent(&poller->DoneEvent);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN stopRequested = poller->StopRequested;
    poller->AfterPoll = ORVAMODEM_PollDone;
    poller->InFlight = TRUE;
    IoReleaseCancelSpinLock(irql);
    KeAcquireSpinLock(&port->MainLock, &irql);
    const BOOLEAN removed = port->Removed;
    KeReleaseSpinLock(&port->MainLock, irql);

    ORVAMODEM_ReinitializeIrp(Fdo, irp);
    ORVAMODEM_SetReferenceWord(irp, POLL_MARK_IN_FLIGHT);
    poller->PollCompletion = ORVAMODEM_PollIrpDone;
    PreparePollRequest(poller, irp);
    if (stopRequested || removed)
        return EndPollAtOnce(device, Fdo, irp, STATUS_CANCELLED);

    const PortPersonality *p = port->Personality;
    SerialIoctlHandler *const *table = p != NULL ? p->IoctlTable : port->DefaultIoctlTable;
    const ULONG count = p != NULL ? p->IoctlSlotCount : port->DefaultIoctlSlotCount;
    /* A table without the slot cannot poll: the loop ends as after any failed poll. */
    if (count <= POLL_IOCTL_SLOT || table[POLL_IOCTL_SLOT] == NULL)
        return EndPollAtOnce(device, Fdo, irp, STATUS_UNSUCCESSFUL);
    UCHAR complete = 1;
    const NTSTATUS status = table[POLL_IOCTL_SLOT](device, irp, &complete);
    if (complete && status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        ORVAMODEM_PollIrpDone(device, irp, Fdo);
    }
    return status;
}

NTSTATUS ORVAMODEM_PollIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, FdoExtension *Fdo)
{
    auto *port = static_cast<PortExtension *>(Fdo->DriverExtension);
    ModemStatusPoller *poller = &port->Poller;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    poller->InFlight = FALSE;
    ChangeMarks(Irp, 0, POLL_MARK_IN_FLIGHT);
    IoReleaseCancelSpinLock(irql);
    if (poller->AfterPoll(DeviceObject, Irp, Fdo) != STATUS_MORE_PROCESSING_REQUIRED)
        KeSetEvent(&poller->DoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ORVAMODEM_PollDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, FdoExtension *Fdo)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *port = static_cast<PortExtension *>(Fdo->DriverExtension);
    ModemStatusPoller *poller = &port->Poller;
    const NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_CANCELLED) {
        SetRunning(poller, FALSE);
        return STATUS_CANCELLED;
    }
    if (!NT_SUCCESS(status)) {
        SetRunning(poller, FALSE);
        return STATUS_SUCCESS;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ChangeMarks(Irp, POLL_MARK_TIMER_SET, 0);
    IoReleaseCancelSpinLock(irql);
    LARGE_INTEGER due;
    due.QuadPart = POLL_INTERVAL;
    KeSetTimer(&poller->Timer, due, &poller->Dpc);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* DISPATCH_LEVEL; context: the PortExtension. */
VOID ORVAMODEM_PollTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ChangeMarks(port->Poller.Irp, 0, POLL_MARK_TIMER_SET);
    IoReleaseCancelSpinLock(irql);
    ORVAMODEM_StartStatusPoller(port->Fdo);
}

/* A loop between polls notices the stop when its timer fires, within 50 ms. */
NTSTATUS ORVAMODEM_StopStatusPoller(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || port->Poller.Irp == NULL)
        return STATUS_SUCCESS;
    ModemStatusPoller *poller = &port->Poller;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (poller->Started == 1)
        poller->Started = poller->Running;
    const BOOLEAN running = poller->Started == 1;
    if (running)
        poller->StopRequested = TRUE;
    const BOOLEAN inFlight = running && poller->InFlight;
    IoReleaseCancelSpinLock(irql);
    if (!running)
        return STATUS_SUCCESS;
    if (inFlight)
        IoCancelIrp(poller->Irp);
    KeWaitForSingleObject(&poller->DoneEvent, Executive, KernelMode, FALSE, NULL);
    IoAcquireCancelSpinLock(&irql);
    poller->StopRequested = FALSE;
    poller->Started = FALSE;
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
