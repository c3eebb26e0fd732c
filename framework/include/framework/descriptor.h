/*
 * The constant record that makes a driver out of the framework: DriverDescriptor with its
 * hooks, name templates, tables and per-major-function handlers, and the OsVersionCode
 * scale the framework tests. A null hook selects the framework's default behaviour.
 */
#pragma once

#include <ntddk.h>

struct DriverGlobals;
struct FdoExtension;
struct InterfaceBinding;

/* OsVersionCode values the framework tests (the mapping to releases is the support driver's). */
#define OS_VERSION_LEGACY 1               /* legacy Plug and Play and power paths */
#define OS_VERSION_SYSTEM_CONTROL_FIRST 2 /* system-control dispatcher from here ... */
#define OS_VERSION_SYSTEM_CONTROL_LAST 12 /* ... to here */

#define DRIVER_DESCRIPTOR_SIGNATURE 0x598464c1u
#define DRIVER_DESCRIPTOR_END_SIGNATURE 0xb91811d1u
#define DEVICE_INTERFACE_HOLDER_HEAD 0xdeafcafeu
#define DEVICE_INTERFACE_HOLDER_TAIL 0xefacfaedu

/* A driver's constant list of the device interface classes it registers on its device. */
struct DeviceInterfaceList {
    ULONG Count;
    const GUID *const *Guids;
};

/* The holder the descriptor points at: {head word, list, second holder or null, tail word}. */
struct DeviceInterfaceHolder {
    ULONG Head;
    const DeviceInterfaceList *List;
    const DeviceInterfaceHolder *Next;
    ULONG Tail;
};

typedef NTSTATUS DriverInitHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef NTSTATUS ReservedStatusRoutine(void);
typedef VOID ReservedRoutine(void);
typedef NTSTATUS GlobalsCreatedHook(DriverGlobals *Globals);
typedef VOID GlobalsFreedHook(DriverGlobals *Globals);
/* Hooks on a device that return a status (DeviceAdded, StartDevice, StopDevice, PublishDevice,
 * QueryRemove, QueryStop, ConfigureDevice), and those that return nothing. */
typedef NTSTATUS DeviceStatusHook(PDEVICE_OBJECT DeviceObject);
typedef VOID DeviceHook(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS QueryDeviceRelationsHook(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete);
typedef NTSTATUS QueryDevicePowerHook(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                      DEVICE_POWER_STATE DeviceState);
typedef VOID DevicePowerChangedHook(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
typedef VOID DevicePowerNotifyHook(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy);
/* RemoveNotify and StopNotify: TRUE after a successful query, FALSE when it is cancelled. */
typedef VOID QueryNotifyHook(PDEVICE_OBJECT DeviceObject, BOOLEAN Queried);
typedef NTSTATUS QueryInterfaceHook(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);
typedef NTSTATUS ChooseConfigurationHook(FdoExtension *Fdo);
/* QueryId and QueryPnpDeviceState. */
typedef NTSTATUS DeviceRequestHook(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack);
typedef VOID AfterSetPowerHook(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID PowerIrpCompletedHook(PDEVICE_OBJECT DeviceObject, NTSTATUS Status);

/* One constant instance per driver; the framework only reads it. */
struct DriverDescriptor {
    ULONG Signature;                          /* DRIVER_DESCRIPTOR_SIGNATURE */
    DriverInitHook *DriverInit;               /* last step of the driver entry; its result is returned */
    PDRIVER_ADD_DEVICE AddDevice;             /* the driver's AddDevice: calls ORVAUSB_AddDevice */
    ReservedStatusRoutine *Reserved1;         /* never called */
    ReservedRoutine *Reserved2;               /* never called */
    GlobalsCreatedHook *GlobalsCreated;
    GlobalsFreedHook *GlobalsFreed;
    DeviceStatusHook *DeviceAdded;
    DeviceHook *DeviceDeleted;
    DeviceStatusHook *StartDevice;
    DeviceStatusHook *StopDevice;
    QueryDeviceRelationsHook *QueryDeviceRelations;
    DeviceHook *PrepareRemoval;
    DeviceStatusHook *PublishDevice;
    DeviceHook *UnpublishDevice;
    QueryDevicePowerHook *QueryDevicePower;
    DevicePowerChangedHook *DevicePowerChanged;
    DevicePowerNotifyHook *DevicePowerNotify;
    DeviceStatusHook *QueryRemove;
    QueryNotifyHook *RemoveNotify;
    DeviceStatusHook *QueryStop;
    QueryNotifyHook *StopNotify;
    QueryInterfaceHook *QueryInterface;
    DeviceHook *SurpriseRemoval;
    ChooseConfigurationHook *ChooseConfiguration;
    DeviceStatusHook *ConfigureDevice;
    DeviceRequestHook *QueryId;
    AfterSetPowerHook *AfterSetPower;
    DeviceRequestHook *QueryPnpDeviceState;
    PowerIrpCompletedHook *PowerIrpCompleted;
    PCWSTR LinkNameTemplate;                  /* such as "\DosDevices\qm71mdm###" */
    PCWSTR DeviceNameTemplate;                /* such as "\Device\qm71mdm###" */
    ULONGLONG LinkNameBufferSize;             /* bytes, with the terminating zero */
    ULONGLONG DeviceNameBufferSize;
    const InterfaceBinding *InterfaceBindings;
    ULONG DeviceType;                         /* of the created device object */
    /* Per-major-function hooks; a null one leaves that major function on ORVAUSB_PassDown. */
    PDRIVER_DISPATCH Create;
    PDRIVER_DISPATCH Close;
    PDRIVER_DISPATCH Cleanup;
    PDRIVER_DISPATCH DeviceControl;
    PDRIVER_DISPATCH InternalDeviceControl;
    PDRIVER_DISPATCH LegacyPnp;
    PDRIVER_DISPATCH Read;
    PDRIVER_DISPATCH Write;
    PDRIVER_DISPATCH QueryInformation;
    PDRIVER_DISPATCH SetInformation;
    PDRIVER_DISPATCH LegacyPower;
    PDRIVER_DISPATCH Power;
    PDRIVER_DISPATCH Pnp;
    PDRIVER_DISPATCH SystemControl;
    PDRIVER_DISPATCH FlushBuffers;
    const DeviceInterfaceHolder *DeviceInterfaces;
    ULONGLONG Reserved3;                      /* every driver sets 1; not read */
    ULONG EndSignature;                       /* DRIVER_DESCRIPTOR_END_SIGNATURE */
};
