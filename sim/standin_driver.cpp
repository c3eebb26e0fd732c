/*
 * The simulator's framework stand-in driver. Its descriptor gives the framework's own Plug and
 * Play and power handling, create and close hooks that keep the open count (so an open wakes a
 * suspended device and selective suspend waits for the last close), and the CDC binding row of
 * the test driver, so the framework chooses and selects the handset's configuration itself.
 */
#include "standin_driver.h"

#include <cdc_binding.h>

#include <usbdlib.h>

namespace qm71sim {

namespace {

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS StandInCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    InterlockedIncrement(reinterpret_cast<LONG *>(&FdoOf(DeviceObject)->OpenCount));
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS StandInClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    InterlockedDecrement(reinterpret_cast<LONG *>(&FdoOf(DeviceObject)->OpenCount));
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS StandInCleanup(PDEVICE_OBJECT, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS); }

NTSTATUS StandInAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS StandInReserved1(void) { return STATUS_SUCCESS; }
VOID StandInReserved2(void) {}

const InterfaceBinding Bindings[] = {
    {&CdcBindingMatchKey, NULL, NULL, NULL, NULL}, /* the CDC communication interface */
    {NULL, NULL, NULL, NULL, NULL},                /* end of the table */
};

const DriverDescriptor StandInDescriptor = {
    DRIVER_DESCRIPTOR_SIGNATURE,       /* Signature */
    NULL,                              /* DriverInit */
    StandInAddDevice,                  /* AddDevice */
    StandInReserved1,                  /* Reserved1 */
    StandInReserved2,                  /* Reserved2 */
    NULL,                              /* GlobalsCreated */
    NULL,                              /* GlobalsFreed */
    NULL,                              /* DeviceAdded */
    NULL,                              /* DeviceDeleted */
    NULL,                              /* StartDevice */
    NULL,                              /* StopDevice */
    NULL,                              /* QueryDeviceRelations */
    NULL,                              /* PrepareRemoval */
    NULL,                              /* PublishDevice */
    NULL,                              /* UnpublishDevice */
    NULL,                              /* QueryDevicePower */
    NULL,                              /* DevicePowerChanged */
    NULL,                              /* DevicePowerNotify */
    NULL,                              /* QueryRemove */
    NULL,                              /* RemoveNotify */
    NULL,                              /* QueryStop */
    NULL,                              /* StopNotify */
    NULL,                              /* QueryInterface */
    NULL,                              /* SurpriseRemoval */
    NULL,                              /* ChooseConfiguration */
    NULL,                              /* ConfigureDevice */
    NULL,                              /* QueryId */
    NULL,                              /* AfterSetPower */
    NULL,                              /* QueryPnpDeviceState */
    NULL,                              /* PowerIrpCompleted */
    L"\\DosDevices\\qm71sim###",       /* LinkNameTemplate */
    L"\\Device\\qm71sim###",           /* DeviceNameTemplate */
    sizeof(L"\\DosDevices\\qm71sim###"), /* LinkNameBufferSize */
    sizeof(L"\\Device\\qm71sim###"),   /* DeviceNameBufferSize */
    Bindings,                          /* InterfaceBindings */
    FILE_DEVICE_UNKNOWN,               /* DeviceType */
    StandInCreate,                     /* Create */
    StandInClose,                      /* Close */
    StandInCleanup,                    /* Cleanup */
    NULL,                              /* DeviceControl */
    NULL,                              /* InternalDeviceControl */
    ORVAUSB_HandleLegacyPnp,           /* LegacyPnp */
    NULL,                              /* Read */
    NULL,                              /* Write */
    NULL,                              /* QueryInformation */
    NULL,                              /* SetInformation */
    ORVAUSB_HandleLegacyPower,         /* LegacyPower */
    ORVAUSB_HandlePower,               /* Power */
    ORVAUSB_HandlePnp,                 /* Pnp */
    NULL,                              /* SystemControl */
    NULL,                              /* FlushBuffers */
    NULL,                              /* DeviceInterfaces */
    1,                                 /* Reserved3 */
    DRIVER_DESCRIPTOR_END_SIGNATURE,   /* EndSignature */
};

NTSTATUS StandInAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    return ORVAUSB_AddDevice(&StandInDescriptor, DriverObject, Pdo);
}

}  // namespace

NTSTATUS StandInDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return ORVAUSB_DriverEntry(&StandInDescriptor, DriverObject, RegistryPath);
}

ModemPipes FindModemPipes(PDEVICE_OBJECT device)
{
    ModemPipes pipes;
    FdoExtension *fdo = FdoOf(device);
    ConfigurationNode *config = fdo != nullptr && fdo->Tree ? fdo->Tree->SelectedConfiguration : nullptr;
    if (config == nullptr || config->Interfaces == nullptr)
        return pipes;
    InterfaceNode *first = config->Interfaces;
    InterfaceNode *node = first;
    do {
        AlternateSettingNode *setting = node->CurrentSetting;
        if (setting != nullptr && setting->Descriptor->bInterfaceClass == 0x0A && setting->InterfaceInformation) {
            PUSBD_INTERFACE_INFORMATION info = setting->InterfaceInformation;
            for (ULONG i = 0; i < info->NumberOfPipes; i++) {
                if (info->Pipes[i].PipeType != UsbdPipeTypeBulk)
                    continue;
                if (info->Pipes[i].EndpointAddress & 0x80)
                    pipes.in = info->Pipes[i].PipeHandle;
                else
                    pipes.out = info->Pipes[i].PipeHandle;
                pipes.packet = info->Pipes[i].MaximumPacketSize;
            }
            return pipes;
        }
        node = reinterpret_cast<InterfaceNode *>(node->Links.Next);
    } while (node != nullptr && node != first);
    return pipes;
}

NTSTATUS BulkTransfer(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe, bool in, void *buffer, ULONG length,
                      ULONG *moved)
{
    URB urb;
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           nullptr, length,
                                           in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                                              : USBD_TRANSFER_DIRECTION_OUT,
                                           nullptr);
    NTSTATUS status = ORVAUSB_CallUSBD(device, &urb);
    if (moved != nullptr)
        *moved = NT_SUCCESS(status) ? urb.UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    return status;
}

}  // namespace qm71sim
