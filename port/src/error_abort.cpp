/*
 * The error abort: while the handflow asks for SERIAL_ERROR_ABORT and an error is recorded, the
 * gate refuses every request but IOCTL_SERIAL_GET_COMMSTATUS (which clears the error word), and the
 * error-abort DPC cancels the reads and writes in progress.
 */
#include <port/dispatch.h>
#include <port/modem_status.h>
#include <port/queues.h>

extern "C" {

/* Below DISPATCH_LEVEL or at it; takes the main spin lock for the test. */
NTSTATUS ORVAMODEM_ErrorAbortGate(ErrorAbortHandler *Handler, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&port->MainLock, &irql);
        const BOOLEAN aborting = (port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && port->ErrorWord != 0;
        KeReleaseSpinLock(&port->MainLock, irql);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        const BOOLEAN commStatus = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                                   stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS;
        if (aborting && !commStatus) {
            Irp->IoStatus.Status = STATUS_CANCELLED;
            Irp->IoStatus.Information = 0;
            IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
            return STATUS_CANCELLED;
        }
    }
    return Handler != NULL ? Handler(DeviceObject, Irp) : 0;
}

/* DISPATCH_LEVEL; context: the PortExtension. */
VOID ORVAMODEM_ErrorAbortDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    ORVAMODEM_CancelQueue(port->DeviceObject, &port->WriteQueue, &port->CurrentWrite);
    ORVAMODEM_CancelQueue(port->DeviceObject, &port->ReadQueue, &port->CurrentRead);
}

}  /* extern "C" */
