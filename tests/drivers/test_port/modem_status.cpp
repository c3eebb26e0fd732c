/* The test personality's converter-style modem status: slot 25 asks the device for its lines with
 * a vendor IN request on the request it is given, the status poller's included. The finishing
 * routine runs in the request's completion (DISPATCH_LEVEL or below). */
#include "test_port.h"

extern "C" {

NTSTATUS TestPortGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *Complete = 0;
    return ORVAMODEM_VendorRequestIn(PortOf(DeviceObject), Irp, TEST_PORT_MODEM_STATUS_REQUEST,
                                     TEST_PORT_MODEM_STATUS_LENGTH, TestPortModemStatusDone);
}

NTSTATUS TestPortModemStatusDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                 PVOID Buffer, ULONG Transferred)
{
    UNREFERENCED_PARAMETER(Context);
    TestPortFinish &note = TestPort.Finishes[TestPort.FinishCount++ % TEST_PORT_FINISH_LOG_SIZE];
    note.IrpStatus = Irp->IoStatus.Status;
    note.Transferred = Transferred;
    note.HadUrb = Urb != NULL;
    note.Poll = Irp == Port->Poller.Irp;
    if (!NT_SUCCESS(Irp->IoStatus.Status))
        return Irp->IoStatus.Status;
    if (Transferred < TEST_PORT_MODEM_STATUS_LENGTH)
        return STATUS_DEVICE_DATA_ERROR;
    const UCHAR lines = (UCHAR)(static_cast<PUCHAR>(Buffer)[0] & MODEM_STATUS_LINES);
    const UCHAR status = ORVAMODEM_UpdateModemStatus(Port->DeviceObject, Irp, lines);
    *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer) = status;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
