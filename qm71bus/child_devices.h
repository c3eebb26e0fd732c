/*
 * The child devices of the bus device: one per enabled function, created when the bus
 * relations are answered and removed with the bus device.
 */
#pragma once

#include <framework/framework.h>

struct BusExtension;

extern "C" {

/* PASSIVE_LEVEL. Creates the missing children of every function of the list; the first failure
 * is the result. */
NTSTATUS ORVACDCBUS_CreateChildPdos(BusExtension *Bus);
/* PASSIVE_LEVEL. The bus device's prepare-removal hook (and once more at its deletion): its
 * children are deleted, or orphaned when they were surprise-removed. */
VOID ORVACDCBUS_RemoveChildren(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */
