/*
 * The routines of the support drivers qm71cm (imported by the port drivers) and qm71wh
 * (imported by the bus driver), as the drivers call them. Each ORVAWH_Find routine stores
 * the address of the kernel routine of the same name in the caller's slot. The same
 * declarations serve the Windows build (import libraries from the .def files) and the
 * model (the stand-ins in platform/support).
 */
#pragma once

#include <ntddk.h>

/* The kernel routines the lookups hand out, with the kernel's own parameters and results. */
typedef NTSTATUS PoCallDriverRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID PoStartNextPowerIrpRoutine(PIRP Irp);
typedef NTSTATUS PoRequestPowerIrpRoutine(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp);
typedef POWER_STATE PoSetPowerStateRoutine(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
typedef NTSTATUS IoOpenDeviceRegistryKeyRoutine(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
typedef NTSTATUS IoRegisterDeviceInterfaceRoutine(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID *InterfaceClassGuid,
                                                  PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
typedef NTSTATUS IoSetDeviceInterfaceStateRoutine(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
typedef PDEVICE_OBJECT IoGetAttachedDeviceReferenceRoutine(PDEVICE_OBJECT DeviceObject);

/* The handle of a serial-device registration: opaque to the port driver, possibly null. */
typedef PVOID SerialDeviceHandle;

extern "C" {

/* PASSIVE_LEVEL. Stores the OsVersionCode of the running system. */
NTSTATUS NTAPI ORVAWH_QuerySystemVersion(PULONG OsVersionCode);
/* Success selects the alternative system query-power handling. */
NTSTATUS NTAPI ORVAWH_QuerySystem98Gold(void);

NTSTATUS NTAPI ORVAWH_FindPoCallDriver(PoCallDriverRoutine **Routine);
NTSTATUS NTAPI ORVAWH_FindPoStartNextPowerIrp(PoStartNextPowerIrpRoutine **Routine);
NTSTATUS NTAPI ORVAWH_FindPoRequestPowerIrp(PoRequestPowerIrpRoutine **Routine);
NTSTATUS NTAPI ORVAWH_FindPoSetPowerState(PoSetPowerStateRoutine **Routine);
NTSTATUS NTAPI ORVAWH_FindIoOpenDeviceRegistryKey(IoOpenDeviceRegistryKeyRoutine **Routine);
NTSTATUS NTAPI ORVAWH_FindIoRegisterDeviceInterface(IoRegisterDeviceInterfaceRoutine **Routine);
NTSTATUS NTAPI ORVAWH_FindIoSetDeviceInterfaceState(IoSetDeviceInterfaceStateRoutine **Routine);
/* qm71wh only (the bus driver). */
NTSTATUS NTAPI ORVAWH_FindIoGetAttachedDeviceReference(IoGetAttachedDeviceReferenceRoutine **Routine);

/* qm71cm only (the port drivers). PASSIVE_LEVEL. The handle is kept by the port and given back
 * to the other two; RemoveSerialDevice is called once per non-null handle. */
SerialDeviceHandle NTAPI ORVACM_AddSerialDevice(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT Pdo);
NTSTATUS NTAPI ORVACM_ReestablishSerialConnection(SerialDeviceHandle Handle);
NTSTATUS NTAPI ORVACM_RemoveSerialDevice(SerialDeviceHandle Handle);

}  /* extern "C" */
