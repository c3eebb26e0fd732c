/*
 * The queued passive-level forwarding of a request: a driver that must send a prepared
 * request but runs above PASSIVE_LEVEL hands it to a critical work item.
 */
#include <framework/sync_calls.h>

extern "C" {

NTSTATUS ORVAUSB_QueuePassiveForward(PDEVICE_OBJECT DeviceObject, PIRP Irp, PassiveForwardCallback *Callback)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Irp == NULL)
        return STATUS_INVALID_PARAMETER;
    auto *block = static_cast<PassiveForwardBlock *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PassiveForwardBlock), FRAMEWORK_POOL_TAG));
    if (block == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    ExInitializeWorkItem(&block->WorkItem, ORVAUSB_WorkItemPassDown, block);
    block->DeviceObject = DeviceObject;
    block->Irp = Irp;
    block->Callback = Callback;
    ExQueueWorkItem(&block->WorkItem, CriticalWorkQueue);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The block goes to its callback or is freed first, so everything this routine
 * needs is taken from it before. A request of a device that is not started ends with
 * STATUS_DEVICE_BUSY through its prepared completion routine; one that came from above is
 * then completed, one the driver allocated itself is left to that routine. */
VOID ORVAUSB_WorkItemPassDown(PVOID Parameter)
{
    auto *block = static_cast<PassiveForwardBlock *>(Parameter);
    PDEVICE_OBJECT device = block->DeviceObject;
    PIRP irp = block->Irp;
    if (block->Callback != NULL)
        block->Callback(block);
    else
        ExFreePoolWithTag(block, FRAMEWORK_POOL_TAG);

    FdoExtension *fdo = FdoOf(device);
    if (fdo == NULL)
        return;
    if (!fdo->NotStarted) {
        IoCallDriver(fdo->LowerDevice, irp);
        return;
    }
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    NTSTATUS result = STATUS_SUCCESS;
    if (next->CompletionRoutine != NULL && (next->Control & SL_INVOKE_ON_ERROR))
        result = next->CompletionRoutine(fdo->LowerDevice, irp, next->Context);
    if (result != STATUS_MORE_PROCESSING_REQUIRED && irp->CurrentLocation <= irp->StackCount)
        IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

}  /* extern "C" */
