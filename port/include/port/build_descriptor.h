/*
 * The DriverDescriptor every build of the port driver hands to the framework: the port's hooks
 * (a null hook selects the framework's default) with the build's AddDevice, name templates,
 * binding table and device interfaces. A constant expression, so a build's descriptor is
 * constant data.
 */
#pragma once

#include "port.h"

constexpr DriverDescriptor PortDriverDescriptor(PDRIVER_ADD_DEVICE AddDevice, PCWSTR LinkNameTemplate,
                                                ULONGLONG LinkNameBufferSize, PCWSTR DeviceNameTemplate,
                                                ULONGLONG DeviceNameBufferSize,
                                                const InterfaceBinding *InterfaceBindings,
                                                const DeviceInterfaceHolder *DeviceInterfaces)
{
    return DriverDescriptor{
        DRIVER_DESCRIPTOR_SIGNATURE,          /* Signature */
        ORVAMODEM_ReturnSuccess,              /* DriverInit */
        AddDevice,                            /* AddDevice: the build's */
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
        LinkNameTemplate,                     /* LinkNameTemplate */
        DeviceNameTemplate,                   /* DeviceNameTemplate */
        LinkNameBufferSize,                   /* LinkNameBufferSize */
        DeviceNameBufferSize,                 /* DeviceNameBufferSize */
        InterfaceBindings,                    /* InterfaceBindings */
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
        DeviceInterfaces,                     /* DeviceInterfaces */
        1,                                    /* Reserved3 */
        DRIVER_DESCRIPTOR_END_SIGNATURE,      /* EndSignature */
};
}
