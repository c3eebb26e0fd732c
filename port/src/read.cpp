/*
 * The read path: the read hook and the DPCs of the read queue (context: the PortExtension).
 * Reads are refused with STATUS_NOT_SUPPORTED; no DPC is armed.
 */
#include <port/dispatch.h>
#include <port/read_write.h>

extern "C" {

NTSTATUS ORVAMODEM_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = ORVAMODEM_ErrorAbortGate(NULL, DeviceObject, Irp);
    if (status != 0)
        return status;
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

VOID ORVAMODEM_ReadCompleteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

VOID ORVAMODEM_ReadTotalTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

VOID ORVAMODEM_ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
}

}  /* extern "C" */
