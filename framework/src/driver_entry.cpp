/*
 * The framework's driver entry and unload: a driver's DriverEntry hands its descriptor here,
 * which installs one framework dispatcher per hook the descriptor sets.
 */
#include <framework/device.h>
#include <framework/dispatch.h>
#include <framework/pnp.h>

namespace {

BOOLEAN InstallsSystemControl(ULONG osVersionCode)
{
    return osVersionCode >= OS_VERSION_SYSTEM_CONTROL_FIRST && osVersionCode <= OS_VERSION_SYSTEM_CONTROL_LAST;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_DriverEntry(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject,
                             PUNICODE_STRING RegistryPath)
{
    ULONG osVersionCode = 0;
    NTSTATUS status = ORVAWH_QuerySystemVersion(&osVersionCode);
    if (!NT_SUCCESS(status))
        return status;

    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; major++)
        DriverObject->MajorFunction[major] = ORVAUSB_PassDown;
    DriverObject->DriverUnload = ORVAUSB_DriverUnload;
    DriverObject->DriverExtension->AddDevice = Descriptor->AddDevice;

    PDRIVER_DISPATCH *major = DriverObject->MajorFunction;
    const BOOLEAN legacy = osVersionCode == OS_VERSION_LEGACY;
    if (Descriptor->Create != NULL)
        major[IRP_MJ_CREATE] = ORVAUSB_DispatchCreate;
    if (Descriptor->Close != NULL)
        major[IRP_MJ_CLOSE] = ORVAUSB_DispatchClose;
    if (Descriptor->Cleanup != NULL)
        major[IRP_MJ_CLEANUP] = ORVAUSB_DispatchCleanup;
    if (Descriptor->DeviceControl != NULL)
        major[IRP_MJ_DEVICE_CONTROL] = ORVAUSB_DispatchDeviceControl;
    if (Descriptor->InternalDeviceControl != NULL)
        major[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ORVAUSB_DispatchInternalDeviceControl;
    if (legacy ? Descriptor->LegacyPower != NULL : Descriptor->Power != NULL)
        major[IRP_MJ_POWER] = legacy ? ORVAUSB_DispatchLegacyPower : ORVAUSB_DispatchPower;
    if (legacy ? Descriptor->LegacyPnp != NULL : Descriptor->Pnp != NULL)
        major[IRP_MJ_PNP] = legacy ? ORVAUSB_DispatchLegacyPnp : ORVAUSB_DispatchPnp;
    if (Descriptor->Read != NULL)
        major[IRP_MJ_READ] = ORVAUSB_DispatchRead;
    if (Descriptor->Write != NULL)
        major[IRP_MJ_WRITE] = ORVAUSB_DispatchWrite;
    if (Descriptor->QueryInformation != NULL)
        major[IRP_MJ_QUERY_INFORMATION] = ORVAUSB_DispatchQueryInformation;
    if (Descriptor->SetInformation != NULL)
        major[IRP_MJ_SET_INFORMATION] = ORVAUSB_DispatchSetInformation;
    if (Descriptor->SystemControl != NULL && InstallsSystemControl(osVersionCode))
        major[IRP_MJ_SYSTEM_CONTROL] = ORVAUSB_DispatchSystemControl;
    if (Descriptor->FlushBuffers != NULL)
        major[IRP_MJ_FLUSH_BUFFERS] = ORVAUSB_DispatchFlushBuffers;

    return Descriptor->DriverInit != NULL ? Descriptor->DriverInit(DriverObject, RegistryPath) : STATUS_SUCCESS;
}

VOID ORVAUSB_DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PDEVICE_OBJECT device = DriverObject->DeviceObject;
    while (device != NULL) {
        PDEVICE_OBJECT next = device->NextDevice;
        ORVAUSB_StopAndUnpublish(device);
        ORVAUSB_DeleteDevice(device);
        device = next;
    }
}

}  /* extern "C" */
