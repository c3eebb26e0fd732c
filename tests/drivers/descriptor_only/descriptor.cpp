/* The descriptor-only driver's DriverDescriptor: the framework's handlers and defaults throughout. */
#include "descriptor_only.h"

namespace {

/* {17164E14-E08E-4801-8468-6F251B600881}: the product class every driver registers. */
const GUID ProductInterfaceClass = {0x17164e14, 0xe08e, 0x4801, {0x84, 0x68, 0x6f, 0x25, 0x1b, 0x60, 0x08, 0x81}};
const GUID *const InterfaceClasses[] = {&ProductInterfaceClass};
const DeviceInterfaceList Interfaces = {1, InterfaceClasses};
const DeviceInterfaceHolder InterfaceHolder = {DEVICE_INTERFACE_HOLDER_HEAD, &Interfaces, NULL,
                                               DEVICE_INTERFACE_HOLDER_TAIL};

}  // namespace

const DriverDescriptor DescriptorOnlyDescriptor = {
    DRIVER_DESCRIPTOR_SIGNATURE,       /* Signature */
    NULL,                              /* DriverInit */
    DescriptorOnlyAddDevice,           /* AddDevice */
    DescriptorOnlyReserved1,           /* Reserved1 */
    DescriptorOnlyReserved2,           /* Reserved2 */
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
    L"\\DosDevices\\qm71desc###",      /* LinkNameTemplate */
    L"\\Device\\qm71desc###",          /* DeviceNameTemplate */
    sizeof(L"\\DosDevices\\qm71desc###"), /* LinkNameBufferSize */
    sizeof(L"\\Device\\qm71desc###"),  /* DeviceNameBufferSize */
    NULL,                              /* InterfaceBindings */
    FILE_DEVICE_UNKNOWN,               /* DeviceType */
    NULL,                              /* Create */
    NULL,                              /* Close */
    NULL,                              /* Cleanup */
    NULL,                              /* DeviceControl */
    NULL,                              /* InternalDeviceControl */
    ORVAUSB_HandleLegacyPnp,           /* LegacyPnp */
    NULL,                              /* Read */
    NULL,                              /* Write */
    ORVAUSB_HandleQueryInformation,    /* QueryInformation */
    ORVAUSB_HandleSetInformation,      /* SetInformation */
    ORVAUSB_HandleLegacyPower,         /* LegacyPower */
    ORVAUSB_HandlePower,               /* Power */
    ORVAUSB_HandlePnp,                 /* Pnp */
    ORVAUSB_HandleSystemControl,       /* SystemControl */
    NULL,                              /* FlushBuffers */
    &InterfaceHolder,                  /* DeviceInterfaces */
    1,                                 /* Reserved3 */
    DRIVER_DESCRIPTOR_END_SIGNATURE,   /* EndSignature */
};
