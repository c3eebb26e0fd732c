/*
 * Framework device objects: AddDevice (DriverGlobals on first use, the routing entries, the
 * device object with its FdoExtension), instance numbers and names, capabilities, the
 * driver's device interfaces, unpublishing, the presence check and deletion, which restores
 * the driver object's dispatch table when the last device of a driver object goes.
 */
#pragma once

#include "extension.h"

/* Instance numbers a driver object's devices may use: one bit each in a 1024-bit map. */
#define INSTANCE_NUMBER_LIMIT 1024u

/* The capabilities record of OsVersionCode 1 (32 bytes): the flag bits of DEVICE_CAPABILITIES
 * in one word at their positions there, the wake states and the device states of S0 to S3. */
struct LegacyDeviceCapabilities {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    DEVICE_POWER_STATE DeviceState[4];
};

extern "C" {

/* PASSIVE_LEVEL. Makes a framework device for the PDO; the descriptor's AddDevice calls it. On
 * failure nothing is left: no device, no pool, and the dispatch table as the driver entry left it. */
NTSTATUS ORVAUSB_AddDevice(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);

/* PASSIVE_LEVEL, from AddDevice. Chooses the instance number, builds the names, creates the
 * device object (counted in Globals and linked into its list) and publishes it. On failure
 * *DeviceObject is null and nothing of the device remains. */
NTSTATUS ORVAUSB_CreateDevice(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo,
                              DriverGlobals *Globals, PDEVICE_OBJECT *DeviceObject);
#ifdef ORVAUSB_BUS_VARIANT
/* PASSIVE_LEVEL. IoCreateDevice with a framework FdoExtension, zeroed, with its reference counts
 * 0, RemoveEvent not signalled and IoQuietEvent and PowerDrainEvent signalled. Every such device
 * object is created with FILE_DEVICE_SECURE_OPEN besides Characteristics. IoCreateDevice's
 * failure is returned unchanged. The bus device and the bus driver's child devices. */
NTSTATUS ORVAUSB_CreateDeviceObject(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, ULONG DeviceType,
                                    ULONG Characteristics, BOOLEAN Exclusive, PDEVICE_OBJECT *DeviceObject);
/* PASSIVE_LEVEL. IRP_MN_QUERY_ID (BusQueryInstanceID) on a request of its own, sent to the PDO
 * itself and waited for; on success *InstanceId is the PDO's answer, which the caller frees
 * with ExFreePool. The request is freed in every case. */
NTSTATUS ORVAUSB_QueryInstanceId(FdoExtension *Fdo, PWSTR *InstanceId);
/* A reference on the driver object's DriverGlobals for a device the framework does not count
 * itself (a bus driver's child), and its release: the last one frees the globals as the last
 * framework device does (GlobalsFreed hook, the driver entry's dispatch table restored). */
VOID ORVAUSB_ReferenceGlobals(DriverGlobals *Globals);
VOID ORVAUSB_ReleaseGlobals(const DriverDescriptor *Descriptor, DriverGlobals *Globals);
#endif
/* Writes Number into the name's own buffer in place of its trailing "###" (1 to 3 digits) or
 * over its last three characters (three digits); returns the new length in characters. */
ULONG ORVAUSB_FormatInstanceName(PUNICODE_STRING Name, ULONG Number);

/* PASSIVE_LEVEL. IRP_MN_QUERY_CAPABILITIES to the lower device into the 64-byte record; refused
 * with STATUS_UNSUCCESSFUL on OsVersionCode 1. */
NTSTATUS ORVAUSB_QueryCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities);
/* PASSIVE_LEVEL. The same with the 32-byte record, on OsVersionCode 1 only. */
NTSTATUS ORVAUSB_QueryLegacyCapabilities(PDEVICE_OBJECT DeviceObject, LegacyDeviceCapabilities *Capabilities);
/* The device state a selective suspend goes to: the last of the states of S1 to S3 lighter than
 * D3, or D2 when there is none or it is D0 or unspecified. */
DEVICE_POWER_STATE ORVAUSB_SuspendStateFromCapabilities(const DEVICE_CAPABILITIES *Capabilities);

/* PASSIVE_LEVEL, from a DeviceAdded hook. Registers and enables each class of both lists on the
 * PDO and keeps the links in InterfaceRegistrations. A failure leaves nothing registered. */
NTSTATUS ORVAUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject, const DeviceInterfaceList *First,
                                          const DeviceInterfaceList *Second);
/* PASSIVE_LEVEL. Disables every registered interface and frees the registrations; returns the
 * first failure. */
NTSTATUS ORVAUSB_DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. Withdraws the device's names (the UnpublishDevice hook, or the framework's own
 * links when the driver publishes nothing itself) and disables its interfaces. */
NTSTATUS ORVAUSB_UnpublishDevice(FdoExtension *Fdo);

/* PASSIVE_LEVEL. Reports the device gone once (DeviceGoneRoutine) when the port status says it
 * is no longer connected. */
VOID ORVAUSB_CheckDevicePresent(FdoExtension *Fdo);
/* The watchdog's passive callback; Context is the FdoExtension. */
VOID ORVAUSB_WatchdogTimerCallback(FwTimer *Timer, PVOID Context);

/* PASSIVE_LEVEL. Deletes the device, or, while it is open or a create is under way, marks it
 * DeleteOnLastClose and leaves the deletion to the driver's close path. STATUS_SUCCESS. */
NTSTATUS ORVAUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL, at the end of a create. A deletion deferred while the create was under way is
 * performed when the device is not open: a create that failed brings no close. */
VOID ORVAUSB_DeleteIfDeferred(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */
