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

/* No USB traffic unless the driver key asks for the configuration: the bus driver's child is
 * started when its stack is. */
NTSTATUS ChildFunctionConfigure(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_SUCCESS;
    ULONG value = 0;
    if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(fdo->Pdo, PLUGPLAY_REGKEY_DEVICE, CHILD_FUNCTION_FAIL_START_VALUE,
                                                   &value)) &&
        value != 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    value = 0;
    if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(fdo->Pdo, PLUGPLAY_REGKEY_DRIVER,
                                                   CHILD_FUNCTION_READ_CONFIGURATION_VALUE, &value)) &&
        value != 0)
        return ORVAUSB_ChooseConfiguration(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS ChildFunctionSelectConfiguration(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject)
{
    *ClassObject = NULL;
    if (Setting == NULL || Setting->Interface == NULL || Setting->Interface->Configuration == NULL)
        return STATUS_INVALID_PARAMETER;
    return ORVAUSB_SelectConfiguration(DeviceObject, Setting->Interface->Configuration->Descriptor);
}

NTSTATUS ChildFunctionMatchFirstInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Row);
    return Setting != NULL && Setting->Interface != NULL && Setting->Interface->Configuration != NULL &&
                   Setting->Interface == Setting->Interface->Configuration->Interfaces
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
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
