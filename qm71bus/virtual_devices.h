/*
 * Virtual USB devices described in the registry (scenario 15): their collection, owned by the
 * bus device and ended at its stop.
 */
#pragma once

#include <framework/framework.h>

struct VirtualDeviceCollection;

extern "C" {

/* PASSIVE_LEVEL, at the bus device's stop: every virtual device destroyed, then the
 * collection's reference dropped (the last one frees it). */
VOID ORVACDCBUS_DestroyVirtualDevices(VirtualDeviceCollection *Collection);
VOID ORVACDCBUS_ReleaseVirtualCollection(VirtualDeviceCollection *Collection);

}  /* extern "C" */
