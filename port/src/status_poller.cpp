/*
 * The ModemStatusPoller: the 50 ms loop through which the converter personalities learn their
 * modem lines while the port is open (OsVersionCode 4 to 12). Its IRP, timer, DPC and event are
 * made with the port; no poll is started.
 */
#include <port/modem_status.h>

#include <framework/device.h>

extern "C" {

NTSTATUS ORVAMODEM_InitStatusPoller(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    ModemStatusPoller *poller = &port->Poller;
    KeInitializeTimer(&poller->Timer);
    KeInitializeDpc(&poller->Dpc, ORVAMODEM_PollTimerDpc, port);
    KeInitializeEvent(&poller->DoneEvent, NotificationEvent, TRUE);
    const USHORT size = IoSizeOfIrp((CCHAR)(fdo->LowerDevice->StackSize + 1));
    poller->Irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, PORT_POLL_IRP_TAG));
    if (poller->Irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(poller->Irp, size);
    return STATUS_SUCCESS;
}

VOID ORVAMODEM_PollTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

}  /* extern "C" */
