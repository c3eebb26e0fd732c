/*
 * A minimal WDM function driver. It builds unchanged as minimal.sys (Windows, x86_64) and as
 * a shared object the kernel model loads, which proves both build paths: it creates one
 * unnamed device per PDO, passes Plug and Play and power requests down, and completes
 * create and close itself.
 */
#include <ntddk.h>

namespace {

/* The device extension of the one device object this driver makes for each PDO. */
struct MinimalDeviceExtension {
    PDEVICE_OBJECT LowerDevice;  // the device this one is attached to
};

MinimalDeviceExtension *ExtensionOf(PDEVICE_OBJECT deviceObject)
{
    return static_cast<MinimalDeviceExtension *>(deviceObject->DeviceExtension);
}

/* PASSIVE_LEVEL. Called when the last device is gone; there is nothing left to free. */
VOID NTAPI MinimalUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
}

/* PASSIVE_LEVEL. Creates the unnamed device and attaches it to the PDO's stack; on failure
 * nothing is left behind. */
NTSTATUS NTAPI MinimalAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PDEVICE_OBJECT deviceObject = NULL;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(MinimalDeviceExtension), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &deviceObject);
    if (!NT_SUCCESS(status))
        return status;

    MinimalDeviceExtension *extension = ExtensionOf(deviceObject);
    extension->LowerDevice = IoAttachDeviceToDeviceStack(deviceObject, physicalDeviceObject);
    if (extension->LowerDevice == NULL) {
        IoDeleteDevice(deviceObject);
        return STATUS_NO_SUCH_DEVICE;
    }

    deviceObject->Flags |= extension->LowerDevice->Flags & DO_POWER_PAGABLE;
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Completes create and close with success. */
NTSTATUS NTAPI MinimalCreateClose(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UNREFERENCED_PARAMETER(deviceObject);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Passes every Plug and Play request down; after passing the remove request
 * down, detaches and deletes the device. The lower driver completes the IRP. */
NTSTATUS NTAPI MinimalPnp(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PDEVICE_OBJECT lowerDevice = ExtensionOf(deviceObject)->LowerDevice;
    UCHAR minorFunction = IoGetCurrentIrpStackLocation(irp)->MinorFunction;

    if (minorFunction == IRP_MN_REMOVE_DEVICE)
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lowerDevice, irp);

    if (minorFunction == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lowerDevice);
        IoDeleteDevice(deviceObject);
    }
    return status;
}

/* PASSIVE_LEVEL or DISPATCH_LEVEL. Starts the next power IRP and passes this one down;
 * the lower driver completes it. */
NTSTATUS NTAPI MinimalPower(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(deviceObject)->LowerDevice, irp);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

/* PASSIVE_LEVEL. Fills in the driver object's entry points. */
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    driverObject->DriverUnload = MinimalUnload;
    driverObject->DriverExtension->AddDevice = MinimalAddDevice;
    driverObject->MajorFunction[IRP_MJ_CREATE] = MinimalCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = MinimalCreateClose;
    driverObject->MajorFunction[IRP_MJ_PNP] = MinimalPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = MinimalPower;
    return STATUS_SUCCESS;
}
