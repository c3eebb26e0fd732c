/* The CDC binding driver's DriverDescriptor: the framework's Plug and Play handler, one binding
 * row, and no other hook. */
#include "cdc_binding.h"

namespace {

const InterfaceBinding Bindings[] = {
    {&CdcBindingMatchKey, NULL, NULL, NULL, NULL}, /* the CDC communication interface */
    {NULL, NULL, NULL, NULL, NULL},                /* end of the table */
};

}  // namespace

const DriverDescriptor CdcBindingDescriptor = {
    DRIVER_DESCRIPTOR_SIGNATURE,       /* Signature */
    NULL,                              /* DriverInit */
    CdcBindingAddDevice,               /* AddDevice */
    CdcBindingReserved1,               /* Reserved1 */
    CdcBindingReserved2,               /* Reserved2 */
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
    L"\\DosDevices\\qm71cdct###",      /* LinkNameTemplate */
    L"\\Device\\qm71cdct###",          /* DeviceNameTemplate */
    sizeof(L"\\DosDevices\\qm71cdct###"), /* LinkNameBufferSize */
    sizeof(L"\\Device\\qm71cdct###"),  /* DeviceNameBufferSize */
    Bindings,                          /* InterfaceBindings */
    FILE_DEVICE_UNKNOWN,               /* DeviceType */
    NULL,                              /* Create */
    NULL,                              /* Close */
    NULL,                              /* Cleanup */
    NULL,                              /* DeviceControl */
    NULL,                              /* InternalDeviceControl */
    NULL,                              /* LegacyPnp */
    NULL,                              /* Read */
    NULL,                              /* Write */
    NULL,                              /* QueryInformation */
    NULL,                              /* SetInformation */
    NULL,                              /* LegacyPower */
    NULL,                              /* Power */
    ORVAUSB_HandlePnp,                 /* Pnp */
    NULL,                              /* SystemControl */
    NULL,                              /* FlushBuffers */
    NULL,                              /* DeviceInterfaces */
    1,                                 /* Reserved3 */
    DRIVER_DESCRIPTOR_END_SIGNATURE,   /* EndSignature */
};
