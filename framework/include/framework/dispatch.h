/*
 * Driver entry, the two-level request routing (a routing entry per major function in the
 * driver object, then the device's own dispatch table of 28 entries), the framework
 * dispatchers that wrap a driver's per-major hooks, pass-down, three small request
 * handlers for the hooks, and unload.
 */
#pragma once

#include "extension.h"

extern "C" {

/* PASSIVE_LEVEL. Queries the OsVersionCode, points every major function at ORVAUSB_PassDown,
 * installs a framework dispatcher for each hook the descriptor has, sets the unload and
 * AddDevice routines and returns the DriverInit hook's result. */
NTSTATUS ORVAUSB_DriverEntry(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject,
                             PUNICODE_STRING RegistryPath);
/* PASSIVE_LEVEL. Stops, unpublishes and deletes every remaining device of the driver object. */
VOID ORVAUSB_DriverUnload(PDRIVER_OBJECT DriverObject);

/* The routing entries placed in the driver object while it has framework devices: entry n
 * calls entry n of the device's DispatchTable after checking its extension and stack location.
 * A null entry of the table stands for ORVAUSB_RouteByMajorCode. A request for a device object
 * without an extension (or, at entry n, with too few stack locations left) is completed here
 * with STATUS_INVALID_PARAMETER and that status returned: the caller must not complete it. */
extern const PDRIVER_DISPATCH RoutingThunk[FRAMEWORK_MAJOR_COUNT];
DRIVER_DISPATCH ORVAUSB_RouteByMajorCode;
DRIVER_DISPATCH ORVAUSB_RouteMajor00, ORVAUSB_RouteMajor01, ORVAUSB_RouteMajor02, ORVAUSB_RouteMajor03,
    ORVAUSB_RouteMajor04, ORVAUSB_RouteMajor05, ORVAUSB_RouteMajor06, ORVAUSB_RouteMajor07, ORVAUSB_RouteMajor08,
    ORVAUSB_RouteMajor09, ORVAUSB_RouteMajor10, ORVAUSB_RouteMajor11, ORVAUSB_RouteMajor12, ORVAUSB_RouteMajor13,
    ORVAUSB_RouteMajor14, ORVAUSB_RouteMajor15, ORVAUSB_RouteMajor16, ORVAUSB_RouteMajor17, ORVAUSB_RouteMajor18,
    ORVAUSB_RouteMajor19, ORVAUSB_RouteMajor20, ORVAUSB_RouteMajor21, ORVAUSB_RouteMajor22, ORVAUSB_RouteMajor23,
    ORVAUSB_RouteMajor24, ORVAUSB_RouteMajor25, ORVAUSB_RouteMajor26, ORVAUSB_RouteMajor27;

/* The framework dispatchers: each takes an I/O reference, fails requests at DISPATCH_LEVEL
 * while the device is not in D0, holds or fails what the device's acceptance says and
 * otherwise calls the descriptor's hook, whose result it returns. Each owns the request it is
 * given: one for a device object without an extension is completed with
 * STATUS_INVALID_PARAMETER (the power one also starts the next power request), and that status
 * returned; the caller must not complete it again. */
DRIVER_DISPATCH ORVAUSB_DispatchCreate;
DRIVER_DISPATCH ORVAUSB_DispatchClose;
DRIVER_DISPATCH ORVAUSB_DispatchCleanup;
DRIVER_DISPATCH ORVAUSB_DispatchDeviceControl;
DRIVER_DISPATCH ORVAUSB_DispatchInternalDeviceControl;
DRIVER_DISPATCH ORVAUSB_DispatchLegacyPnp;
DRIVER_DISPATCH ORVAUSB_DispatchRead;
DRIVER_DISPATCH ORVAUSB_DispatchWrite;
DRIVER_DISPATCH ORVAUSB_DispatchQueryInformation;
DRIVER_DISPATCH ORVAUSB_DispatchSetInformation;
DRIVER_DISPATCH ORVAUSB_DispatchLegacyPower;
DRIVER_DISPATCH ORVAUSB_DispatchPower;
DRIVER_DISPATCH ORVAUSB_DispatchPnp;
DRIVER_DISPATCH ORVAUSB_DispatchSystemControl;
DRIVER_DISPATCH ORVAUSB_DispatchFlushBuffers;

/* The default dispatch routine: fails the request after removal and at DISPATCH_LEVEL while
 * not in D0, else sends it unchanged to the lower device. Drivers call it too. It owns the
 * request: without an extension it completes it with STATUS_INVALID_PARAMETER. */
DRIVER_DISPATCH ORVAUSB_PassDown;

/* Request handlers for a descriptor's hooks. Each owns and completes (or passes on) the request. */
DRIVER_DISPATCH ORVAUSB_HandleSystemControl;
DRIVER_DISPATCH ORVAUSB_HandleQueryInformation;
DRIVER_DISPATCH ORVAUSB_HandleSetInformation;

}  /* extern "C" */
