/* The bus driver's DriverDescriptor and the device interface classes it registers. */
#include "bus.h"

namespace {

/* {AF7C1151-C905-4400-A894-CF3006BAB6AD} */
const GUID BusInterfaceClass = {0xaf7c1151, 0xc905, 0x4400, {0xa8, 0x94, 0xcf, 0x30, 0x06, 0xba, 0xb6, 0xad}};
/* {17164E14-E08E-4801-8468-6F251B600881}: the product class every driver registers. */
const GUID ProductInterfaceClass = {0x17164e14, 0xe08e, 0x4801, {0x84, 0x68, 0x6f, 0x25, 0x1b, 0x60, 0x08, 0x81}};
/* {13ABBA03-301B-4A8A-ABE9-E92A993C92FC} */
const GUID CompositeInterfaceClass = {0x13abba03, 0x301b, 0x4a8a, {0xab, 0xe9, 0xe9, 0x2a, 0x99, 0x3c, 0x92, 0xfc}};

// The order here is the index noted beside each row, and the list built over this array carries
// its own element count, so adding or dropping a class means changing that count as well.
const GUID *const InterfaceClasses[] = {
    &BusInterfaceClass,                /* 0 */
    &ProductInterfaceClass,            /* 1 */
    &CompositeInterfaceClass,          /* 2 */
};

// Wraps the class list between its head and tail markers. It takes the address of BusInterfaceList
// ahead of that object's definition, so it relies on an earlier declaration from the header.
const DeviceInterfaceHolder InterfaceHolder = {DEVICE_INTERFACE_HOLDER_HEAD, &BusInterfaceList, NULL,
                                               DEVICE_INTERFACE_HOLDER_TAIL};

}  // namespace

// The 3 is written by hand and must equal the number of rows in InterfaceClasses: a larger value
// would let a reader run past the array, a smaller one would hide the last class.
// ORVACDCBUS_RegisterInterfaces passes this same list when the device is added.
const DeviceInterfaceList BusInterfaceList = {3, InterfaceClasses};

// Initialisers are positional, so a NULL row must stay to keep later rows in their slots. Both
// buffer sizes are bytes including the terminator: the link template has 20 characters, (20 + 1) *
// 2 = 42, and the device template has 16, (16 + 1) * 2 = 34; renaming a template means recomputing
// its size. The DevicePowerChanged slot holds the empty ORVACDCBUS_IgnorePowerChange, while
// ORVACDCBUS_DevicePowerChanged sits in DevicePowerNotify. Create, close, cleanup, read and write
// share one routine that completes them with STATUS_INVALID_PARAMETER. ORVACDCBUS_StartDevice
// reaches StopDevice through this table when building functions fails, so that slot cannot be
// NULL.
const DriverDescriptor BusDescriptor = {
    DRIVER_DESCRIPTOR_SIGNATURE,       /* Signature */
    ORVACDCBUS_DriverInit,             /* DriverInit */
    ORVACDCBUS_AddDevice,              /* AddDevice */
    ORVACDCBUS_Reserved1,              /* Reserved1 */
    ORVACDCBUS_Reserved2,              /* Reserved2 */
    ORVACDCBUS_GlobalsCreated,         /* GlobalsCreated */
    ORVACDCBUS_GlobalsFreed,           /* GlobalsFreed */
    ORVACDCBUS_DeviceAdded,            /* DeviceAdded */
    ORVACDCBUS_DeviceDeleted,          /* DeviceDeleted */
    ORVACDCBUS_StartDevice,            /* StartDevice */
    ORVACDCBUS_StopDevice,             /* StopDevice */
    ORVACDCBUS_QueryBusRelations,      /* QueryDeviceRelations */
    ORVACDCBUS_RemoveChildren,         /* PrepareRemoval */
    NULL,                              /* PublishDevice */
    NULL,                              /* UnpublishDevice */
    ORVACDCBUS_QueryDevicePower,       /* QueryDevicePower */
    ORVACDCBUS_IgnorePowerChange,      /* DevicePowerChanged */
    ORVACDCBUS_DevicePowerChanged,     /* DevicePowerNotify */
    ORVACDCBUS_QueryRemove,            /* QueryRemove */
    NULL,                              /* RemoveNotify */
    NULL,                              /* QueryStop */
    NULL,                              /* StopNotify */
    ORVACDCBUS_QueryInterface,         /* QueryInterface */
    ORVACDCBUS_SurpriseRemoved,        /* SurpriseRemoval */
    ORVACDCBUS_ChooseConfiguration,    /* ChooseConfiguration */
    ORVACDCBUS_ConfigureDevice,        /* ConfigureDevice */
    NULL,                              /* QueryId */
    NULL,                              /* AfterSetPower */
    NULL,                              /* QueryPnpDeviceState */
    ORVACDCBUS_PowerIrpDone,           /* PowerIrpCompleted */
    L"\\DosDevices\\qm71bus#",         /* LinkNameTemplate */
    L"\\Device\\qm71bus#",             /* DeviceNameTemplate */
    42,                                /* LinkNameBufferSize */
    34,                                /* DeviceNameBufferSize */
    BusBindings,                       /* InterfaceBindings */
    FILE_DEVICE_UNKNOWN,               /* DeviceType */
    ORVACDCBUS_RefuseRequest,          /* Create */
    ORVACDCBUS_RefuseRequest,          /* Close */
    ORVACDCBUS_RefuseRequest,          /* Cleanup */
    ORVACDCBUS_FdoDeviceControl,       /* DeviceControl */
    ORVACDCBUS_PassDownInternalIoctl,  /* InternalDeviceControl */
    ORVAUSB_HandleLegacyPnp,           /* LegacyPnp */
    ORVACDCBUS_RefuseRequest,          /* Read */
    ORVACDCBUS_RefuseRequest,          /* Write */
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
