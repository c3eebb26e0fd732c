/*
 * The write path: the write hook, the write queue's start and next routines, the transmit-empty
 * check and the write DPCs (context: the PortExtension). A write that cannot be sent (the port is
 * removed, not started, or has no way to send) completes at once with 0 bytes and the next queued
 * request starts.
 */
#include <port/dispatch.h>
#include <port/modem_status.h>
#include <port/read_write.h>

namespace {

UCHAR MajorOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction; }

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_Write(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = ORVAMODEM_ErrorAbortGate(NULL, DeviceObject, Irp);
    if (status != 0)
        return status;
    Irp->IoStatus.Information = 0;
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length == 0) {
        status = port == NULL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    return ORVAMODEM_StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWrite, ORVAMODEM_StartWrite);
}

/* The status of the first write handled is the result. */
NTSTATUS ORVAMODEM_StartWrite(PortExtension *Port)
{
    NTSTATUS first = STATUS_PENDING;
    PIRP write = Port->CurrentWrite;
    while (write != NULL) {
        /* Cancelled, not started or without a way to send: STATUS_CANCELLED; removed: delete pending. */
        NTSTATUS status = !write->Cancel && Port->Fdo->Removed ? STATUS_DELETE_PENDING : STATUS_CANCELLED;
        write->IoStatus.Status = status;
        write->IoStatus.Information = 0;
        if (first == STATUS_PENDING)
            first = status;
        ORVAMODEM_NextWrite(Port, &Port->CurrentWrite, &Port->WriteQueue, &write, TRUE);
    }
    return first;
}

VOID ORVAMODEM_NextWrite(PortExtension *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *NewCurrent, BOOLEAN Complete)
{
    KIRQL irql;
    for (;;) {
        PIRP old = *Current;
        if (old != NULL && MajorOf(old) == IRP_MJ_WRITE) {
            IoAcquireCancelSpinLock(&irql);
            Port->QueuedOutputCount -= IoGetCurrentIrpStackLocation(old)->Parameters.Write.Length;
            IoReleaseCancelSpinLock(irql);
        }
        PIRP next = NULL;
        ORVAMODEM_NextIrp(Port, Current, Queue, &next, Complete);
        if (next == NULL)
            break;
        if (MajorOf(next) != IRP_MJ_FLUSH_BUFFERS) {
            *NewCurrent = next;
            return;
        }
        next->IoStatus.Status = STATUS_SUCCESS;
        next->IoStatus.Information = 0;
    }
    *NewCurrent = NULL;
    IoAcquireCancelSpinLock(&irql);
    ORVAUSB_CallUnderSpinLock(&Port->SecondLock, ORVAMODEM_CheckTxEmpty, Port);
    IoReleaseCancelSpinLock(irql);
}

BOOLEAN ORVAMODEM_CheckTxEmpty(PVOID Context)
{
    auto *port = static_cast<PortExtension *>(Context);
    if ((port->WaitMask & SERIAL_EV_TXEMPTY) && port->TransmittedSinceEmptyCheck && port->ImmediateCharCount == 0 &&
        port->CurrentWrite == NULL && IsListEmpty(&port->WriteQueue))
        ORVAMODEM_SignalEvents(port, SERIAL_EV_TXEMPTY, TRUE);
    port->TransmittedSinceEmptyCheck = FALSE;
    return FALSE;
}

VOID ORVAMODEM_WriteCompleteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

VOID ORVAMODEM_WriteTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

}  /* extern "C" */
