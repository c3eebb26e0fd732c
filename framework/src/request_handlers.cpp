/*
 * Small request handlers drivers place in their descriptor hooks: system control passed
 * down, and the query- and set-information classes a serial device answers.
 */
#include <framework/dispatch.h>
#include <framework/strings.h>

#include "request_completion.h"

extern "C" {

/* Sends the request unchanged to the lower device, which completes it. */
NTSTATUS ORVAUSB_HandleSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (Irp == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo == NULL || fdo->LowerDevice == NULL)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(fdo->LowerDevice, Irp);
}

/* FileStandardInformation and FilePositionInformation are answered with zeroed records, cut
 * to the caller's buffer; other classes fail. Completes the request. */
NTSTATUS ORVAUSB_HandleQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG size;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
        size = sizeof(FILE_STANDARD_INFORMATION);
        break;
    case FilePositionInformation:
        size = sizeof(FILE_POSITION_INFORMATION);
        break;
    default:
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    ULONG placed = ORVAUSB_CopyToBufferAt(Irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryFile.Length, 0,
                                          NULL, size);
    return CompleteRequest(Irp, STATUS_SUCCESS, placed);
}

/* FileEndOfFileInformation is accepted (and ignored); other classes fail. Completes the request. */
NTSTATUS ORVAUSB_HandleSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation
                          ? STATUS_SUCCESS
                          : STATUS_INVALID_PARAMETER;
    return CompleteRequest(Irp, status, 0);
}

}  /* extern "C" */
