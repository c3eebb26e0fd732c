/* The child function driver's DriverDescriptor: the framework's Plug and Play and power
 * handlers, the configure, create and close hooks, and nothing else. */
#include "child_function.h"

namespace {

/* The function's first interface, whatever its class; its create selects the configuration. */
const InterfaceMatchKey FirstInterfaceKey = {
    INTERFACE_MATCH_KEY_SIGNATURE,     /* Signature */
    0,                                 /* InterfaceClass */
    INTERFACE_MATCH_ANY,               /* InterfaceSubClass */
    INTERFACE_MATCH_ANY,               /* InterfaceProtocol */
    NULL,                              /* Unsupported */
    ChildFunctionSelectConfiguration,  /* Create */
    NULL,                              /* Start */
    NULL,                              /* Free */
    NULL,                              /* GetPipes */
    NULL,                              /* Unsupported5 */
    NULL,                              /* CreateEx */
    NULL,                              /* StartEx */
    NULL,                              /* FreeEx */
    NULL,                              /* GetPipesEx */
    INTERFACE_MATCH_KEY_END_SIGNATURE, /* EndSignature */
};

const InterfaceBinding Bindings[] = {
    /* MatchKey           Personality  Match                              Bind  Unbind */
    {&FirstInterfaceKey,  NULL,        ChildFunctionMatchFirstInterface,  NULL, NULL},
    {NULL,                NULL,        NULL,                              NULL, NULL},   /* end */
};

}  // namespace

const DriverDescriptor ChildFunctionDescriptor = {
    DRIVER_DESCRIPTOR_SIGNATURE,       /* Signature */
    NULL,                              /* DriverInit */
    ChildFunctionAddDevice,            /* AddDevice */
    ChildFunctionReserved1,            /* Reserved1 */
    ChildFunctionReserved2,            /* Reserved2 */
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
    ChildFunctionConfigure,            /* ConfigureDevice */
    NULL,                              /* QueryId */
    NULL,                              /* AfterSetPower */
    NULL,                              /* QueryPnpDeviceState */
    NULL,                              /* PowerIrpCompleted */
    L"\\DosDevices\\qm71chfn###",      /* LinkNameTemplate */
    L"\\Device\\qm71chfn###",          /* DeviceNameTemplate */
    sizeof(L"\\DosDevices\\qm71chfn###"), /* LinkNameBufferSize */
    sizeof(L"\\Device\\qm71chfn###"),  /* DeviceNameBufferSize */
    Bindings,                          /* InterfaceBindings */
    FILE_DEVICE_UNKNOWN,               /* DeviceType */
    ChildFunctionCreate,               /* Create */
    ChildFunctionClose,                /* Close */
    NULL,                              /* Cleanup */
    NULL,                              /* DeviceControl */
    NULL,                              /* InternalDeviceControl */
    NULL,                              /* LegacyPnp */
    NULL,                              /* Read */
    NULL,                              /* Write */
    NULL,                              /* QueryInformation */
    NULL,                              /* SetInformation */
    NULL,                              /* LegacyPower */
    ORVAUSB_HandlePower,               /* Power */
    ORVAUSB_HandlePnp,                 /* Pnp */
    NULL,                              /* SystemControl */
    NULL,                              /* FlushBuffers */
    NULL,                              /* DeviceInterfaces */
    1,                                 /* Reserved3 */
    DRIVER_DESCRIPTOR_END_SIGNATURE,   /* EndSignature */
};
