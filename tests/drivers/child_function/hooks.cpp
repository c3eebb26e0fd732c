/* The child function driver's hooks. PASSIVE_LEVEL: the framework's start path and its create
 * and close dispatchers. */
#include "child_function.h"

namespace {

/* A deletion the framework left to the last close (its removal came while the device was open),
 * performed from a delayed work item once the close has completed. */
struct DeletionWork {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT Device;
};

VOID DeleteFromWorkItem(PVOID Parameter)
{
    auto *work = static_cast<DeletionWork *>(Parameter);
    PDEVICE_OBJECT device = work->Device;
    ExFreePoolWithTag(work, CHILD_FUNCTION_POOL_TAG);
    ORVAUSB_DeleteDevice(device);
    ObDereferenceObject(device);
}

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

}  // namespace

/* No USB traffic: the bus driver's child is started when its stack is. */
NTSTATUS ChildFunctionConfigure(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    ULONG fail = 0;
    if (fdo != NULL &&
        NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(fdo->Pdo, PLUGPLAY_REGKEY_DEVICE, CHILD_FUNCTION_FAIL_START_VALUE,
                                                   &fail)) &&
        fail != 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS ChildFunctionCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoOf(DeviceObject)->OpenCount++;
    return CompleteWith(Irp, STATUS_SUCCESS);
}

/* The device object stays referenced until the work item has deleted it. */
NTSTATUS ChildFunctionClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    fdo->OpenCount--;
    CompleteWith(Irp, STATUS_SUCCESS);
    if (fdo->OpenCount != 0 || !fdo->DeleteOnLastClose)
        return STATUS_SUCCESS;
    auto *work = static_cast<DeletionWork *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DeletionWork), CHILD_FUNCTION_POOL_TAG));
    if (work == NULL)
        return STATUS_SUCCESS;
    ObReferenceObject(DeviceObject);
    work->Device = DeviceObject;
    ExInitializeWorkItem(&work->Item, DeleteFromWorkItem, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_SUCCESS;
}
