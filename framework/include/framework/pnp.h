/*
 * The Plug and Play handling of framework devices: the handlers drivers place in their Pnp
 * and LegacyPnp hooks, which keep PnpState, start and stop the device, hold and drain I/O
 * around the query and cancel pairs and perform surprise removal and removal; the start and
 * stop routines; and the completion routines of the requests they pass down.
 */
#pragma once

#include "extension.h"

extern "C" {

/* PASSIVE_LEVEL. IRP_MJ_PNP, run inside ORVAUSB_DispatchPnp, whose I/O reference the removal
 * consumes; owns the request (completes it or passes it on). */
DRIVER_DISPATCH ORVAUSB_HandlePnp;
/* PASSIVE_LEVEL. The reduced form on OsVersionCode 1, run inside ORVAUSB_DispatchLegacyPnp;
 * also takes the device power requests of that code's old numbering. */
DRIVER_DISPATCH ORVAUSB_HandleLegacyPnp;
/* Completion routines of the legacy handler: the first only releases the handler's I/O
 * reference, the second also tells the driver the device is in D0 once the request succeeded.
 * Context is the device object. */
IO_COMPLETION_ROUTINE ORVAUSB_LegacyPnpCompletion;
IO_COMPLETION_ROUTINE ORVAUSB_LegacyStartCompletion;
/* Completion of IRP_MN_QUERY_CAPABILITIES on its way up (context: the device object): edits the
 * answer (Removable, SurpriseRemovalOK, PowerHeuristics, the wake fields), keeps it and the
 * suspend state it implies, and releases the handler's I/O reference. */
IO_COMPLETION_ROUTINE ORVAUSB_CapabilitiesCompletion;

/* PASSIVE_LEVEL. Configures the USB device (the ConfigureDevice hook or the framework's own
 * choice), starts the bound class object and calls the StartDevice hook; does nothing on a
 * started device. A failure stops the device again and releases a binding it made. */
NTSTATUS ORVAUSB_StartDevice(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. Stops a started device (the StopDevice hook, the class object's free, the
 * row's unbind) and drops and deselects the configuration unless the device is removed or the
 * system shuts down. The tree keeps its interface information. */
NTSTATUS ORVAUSB_StopDevice(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. Stops the device, marks it removed and unpublishes its names. */
NTSTATUS ORVAUSB_StopAndUnpublish(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. Stops the device, passes the removal down with success (or completes it when
 * there is no lower device), marks the device removed and unpublishes it; returns the
 * pass-down result. */
NTSTATUS ORVAUSB_RemoveAndPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);

}  /* extern "C" */
