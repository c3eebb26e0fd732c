/* The modem build's DriverDescriptor: the port driver's hooks, names, binding table and device
 * interfaces handed to the framework. A null hook selects the framework's default. */
#include "qm71mdm.h"

extern "C" const DriverDescriptor ModemDriverDescriptor = {
    DRIVER_DESCRIPTOR_SIGNATURE,          /* Signature */
    ORVAMODEM_ReturnSuccess,              /* DriverInit */
    ORVAMODEM_AddDevice,                  /* AddDevice */
    ORVAMODEM_ReturnSuccess,              /* Reserved1 */
    ORVAMODEM_NoOperation,                /* Reserved2 */
    ORVAMODEM_ReturnSuccess,              /* GlobalsCreated */
    ORVAMODEM_NoOperation,                /* GlobalsFreed (a slot without a result) */
    ORVAMODEM_CreatePort,                 /* DeviceAdded */
    ORVAMODEM_DeletePort,                 /* DeviceDeleted */
    ORVAMODEM_StartPort,                  /* StartDevice */
    ORVAMODEM_StopPort,                   /* StopDevice */
    ORVAMODEM_PassRelationsDown,          /* QueryDeviceRelations */
    ORVAMODEM_PrepareRemoval,             /* PrepareRemoval */
    ORVAMODEM_ReturnSuccess,              /* PublishDevice: the framework creates no link of its own */
    ORVAMODEM_UnpublishPort,              /* UnpublishDevice */
    ORVAMODEM_QueryDevicePower,           /* QueryDevicePower */
    ORVAMODEM_NoOperation,                /* DevicePowerChanged */
    ORVAMODEM_DevicePowerChanged,         /* DevicePowerNotify */
    ORVAMODEM_QueryRemovePort,            /* QueryRemove */
    NULL,                                 /* RemoveNotify */
    NULL,                                 /* QueryStop */
    NULL,                                 /* StopNotify */
    ORVAMODEM_QueryInterface,             /* QueryInterface */
    ORVAMODEM_SurpriseRemovePort,         /* SurpriseRemoval */
    NULL,                                 /* ChooseConfiguration */
    NULL,                                 /* ConfigureDevice */
    NULL,                                 /* QueryId */
    ORVAMODEM_NoOperation,                /* AfterSetPower */
    NULL,                                 /* QueryPnpDeviceState */
    NULL,                                 /* PowerIrpCompleted */
    L"\\DosDevices\\qm71mdm###",          /* LinkNameTemplate */
    L"\\Device\\qm71mdm###",              /* DeviceNameTemplate */
    46,                                   /* LinkNameBufferSize */
    38,                                   /* DeviceNameBufferSize */
    ModemInterfaceBindings,               /* InterfaceBindings */
    FILE_DEVICE_SERIAL_PORT,              /* DeviceType */
    ORVAMODEM_Create,                     /* Create */
    ORVAMODEM_Close,                      /* Close */
    ORVAMODEM_Cleanup,                    /* Cleanup */
    ORVAMODEM_DispatchDeviceControl,      /* DeviceControl */
    ORVAMODEM_DispatchInternalControl,    /* InternalDeviceControl */
    ORVAMODEM_DispatchLegacyPnp,          /* LegacyPnp */
    ORVAMODEM_Read,                       /* Read */
    ORVAMODEM_Write,                      /* Write */
    ORVAMODEM_QueryInformation,           /* QueryInformation */
    ORVAMODEM_SetInformation,             /* SetInformation */
    ORVAUSB_HandleLegacyPower,            /* LegacyPower */
    ORVAUSB_HandlePower,                  /* Power */
    ORVAUSB_HandlePnp,                    /* Pnp */
    ORVAUSB_HandleSystemControl,          /* SystemControl */
    ORVAMODEM_FlushBuffers,               /* FlushBuffers */
    &ModemDeviceInterfaces,               /* DeviceInterfaces */
    1,                                    /* Reserved3 */
    DRIVER_DESCRIPTOR_END_SIGNATURE,      /* EndSignature */
};
