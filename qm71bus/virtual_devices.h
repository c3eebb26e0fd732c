/*
 * Virtual USB devices described in the registry (scenario 15): their collection, owned by the
 * bus device and ended at its stop.
 */
#pragma once

#include <framework/framework.h>

struct BusExtension;
struct VirtualDeviceCollection;

extern "C" {

/* PASSIVE_LEVEL, from the scenario reads of scenario 15: the virtual devices the registry
 * describes, in a collection the BusExtension keeps. The caller ignores the result. */
NTSTATUS ORVACDCBUS_CreateVirtualDevices(FdoExtension *Fdo, BusExtension *Bus);
/* PASSIVE_LEVEL, from ORVACDCBUS_CreateChildPdos after the real children: the children of the
 * collection's devices. */
NTSTATUS ORVACDCBUS_CreateVirtualChildPdos(VirtualDeviceCollection *Collection);

/* PASSIVE_LEVEL, at the bus device's stop: every virtual device destroyed, then the
 * collection's reference dropped (the last one frees it). */
VOID ORVACDCBUS_DestroyVirtualDevices(VirtualDeviceCollection *Collection);
VOID ORVACDCBUS_ReleaseVirtualCollection(VirtualDeviceCollection *Collection);

}  /* extern "C" */
