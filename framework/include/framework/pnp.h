/*
 * The Plug and Play handling of framework devices: the handlers drivers place in their Pnp
 * and LegacyPnp hooks, and stop-and-unpublish.
 */
#pragma once

#include "extension.h"

extern "C" {

/* PASSIVE_LEVEL. IRP_MJ_PNP, run inside ORVAUSB_DispatchPnp; owns the request. */
DRIVER_DISPATCH ORVAUSB_HandlePnp;
/* PASSIVE_LEVEL. The reduced form on OsVersionCode 1. */
DRIVER_DISPATCH ORVAUSB_HandleLegacyPnp;
/* PASSIVE_LEVEL. Stops the device, marks it removed and unpublishes its names. */
NTSTATUS ORVAUSB_StopAndUnpublish(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */
