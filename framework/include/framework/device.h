/*
 * Framework device objects: AddDevice (DriverGlobals on first use, the routing entries, the
 * device object with its FdoExtension) and deletion.
 */
#pragma once

#include "extension.h"

extern "C" {

/* PASSIVE_LEVEL. Makes a framework device for the PDO; the descriptor's AddDevice calls it. */
NTSTATUS ORVAUSB_AddDevice(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
/* PASSIVE_LEVEL. Deletes the device (after its last close when it is still open). */
NTSTATUS ORVAUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */
