/*
 * The children of the virtual devices: one per function of a virtual device, created with the
 * real children and reported in the same bus relations. To the driver above, a virtual child
 * looks like a USB device answered entirely from its virtual device's model: descriptors,
 * configuration selection, the HID class requests, and data transfers that stay pending until
 * they are aborted or the device stops. Nothing is sent to the handset.
 */
#pragma once

#include <framework/framework.h>

#include "child_urbs.h"

struct VirtualDeviceCollection;
struct VirtualDevice;
struct FunctionRecord;

/* The URB status words a virtual child writes as they stand. */
#define VIRTUAL_URB_STATUS_UNSUCCESSFUL ((USBD_STATUS)0xC0000001L)
#define VIRTUAL_URB_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC00000BBL)

/* The HID class requests a virtual child agrees to. */
#define HID_SET_REPORT_REQUEST 0x09
#define HID_SET_IDLE_REQUEST 0x0A
#define HID_REPORT_DESCRIPTOR_TYPE 0x22

/* The handles a virtual selection gives: the configuration's, then the interfaces' from 2 and
 * the pipes' from 3, counted across the request's entries. */
#define VIRTUAL_CONFIGURATION_HANDLE 1
#define VIRTUAL_FIRST_INTERFACE_HANDLE 2
#define VIRTUAL_FIRST_PIPE_HANDLE 3

/* A selection's entries are read while more than this many bytes of the URB remain. */
#define VIRTUAL_SELECTION_ENTRY_ROOM 47

/* The bus type a virtual child reports: PNPBus with this GUID and the bus device's number. */
extern const GUID VirtualBusTypeGuid;

extern const PDRIVER_DISPATCH VirtualDispatchTable[FRAMEWORK_MAJOR_COUNT];
/* The codes of ChildIoctlTable, sorted the same way. */
extern const ChildIoctlEntry VirtualIoctlTable[CHILD_IOCTL_COUNT];
/* Indexed by URB function: ChildUrbTable's minimum lengths and N flags, the virtual handlers. */
extern const ChildUrbEntry VirtualUrbTable[CHILD_URB_FUNCTION_COUNT];

extern "C" {

/* ---- Creation and the plain entries (virtual_children.cpp) ---- */

/* PASSIVE_LEVEL, from ORVACDCBUS_CreateChildPdos. The children of the collection's devices, in
 * ring order; each function then moves into the bus device's function list (a function whose
 * child could not be made is disabled). A device whose last function failed ends the walk; the
 * result is the last creation's. */
NTSTATUS ORVACDCBUS_CreateVirtualChildPdos(VirtualDeviceCollection *Collection);
/* PASSIVE_LEVEL. As a real child, on the virtual device's bus device, with the virtual dispatch
 * table; the bus device's idle settle ticks are left alone. */
NTSTATUS ORVACDCBUS_CreateVirtualChildPdo(VirtualDevice *Device, FunctionRecord *Function);
/* Up to DISPATCH_LEVEL. Every other major function: completed with the status it carries,
 * which is returned. */
DRIVER_DISPATCH ORVACDCBUS_VirtualDefault;
/* Up to DISPATCH_LEVEL. Marked pending, completed with STATUS_INVALID_PARAMETER: STATUS_PENDING. */
DRIVER_DISPATCH ORVACDCBUS_VirtualDeviceControl;

/* ---- Plug and Play and power (virtual_pnp.cpp, virtual_power.cpp) ---- */

/* PASSIVE_LEVEL. As a real child's, without waking the bus device or counting starts; the
 * requests that concern the virtual device fail its pending transfers. */
DRIVER_DISPATCH ORVACDCBUS_VirtualPnp;
/* Up to DISPATCH_LEVEL. Agrees to every power request, completing it; sleeping and D3 fail the
 * virtual device's pending transfers, D0 lets it take transfers again. */
DRIVER_DISPATCH ORVACDCBUS_VirtualPower;
NTSTATUS ORVACDCBUS_QueryVirtualRelations(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS ORVACDCBUS_QueryVirtualCapabilities(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack);
/* The location from the virtual device descriptor's iProduct, the description from the
 * function's string, each only when the request has no text yet. */
NTSTATUS ORVACDCBUS_QueryVirtualText(FdoExtension *Child, PIRP Irp, DEVICE_TEXT_TYPE TextType, LCID Locale);

/* ---- The request path (virtual_urbs.cpp), up to DISPATCH_LEVEL ---- */

DRIVER_DISPATCH ORVACDCBUS_VirtualInternalIoctl;
ChildIoctlHandler ORVACDCBUS_VirtualSubmitUrb;
/* The internal codes a virtual child does not take: STATUS_UNSUCCESSFUL. */
ChildIoctlHandler ORVACDCBUS_VirtualUnsupported;
/* The linked-URB check against VirtualUrbTable. */
BOOLEAN ORVACDCBUS_CheckLinkedVirtualUrb(PURB Urb, PULONG Function, const ChildUrbEntry **Entry);
/* Writes Status into the URB: STATUS_SUCCESS for 0, STATUS_INVALID_PARAMETER for
 * USBD_STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL for anything else. */
NTSTATUS ORVACDCBUS_SetUrbStatus(PURB Urb, USBD_STATUS Status);

ChildUrbHandler ORVACDCBUS_VirtualSelectConfiguration;
ChildUrbHandler ORVACDCBUS_VirtualSelectInterface;
ChildUrbHandler ORVACDCBUS_VirtualAbortPipe;
ChildUrbHandler ORVACDCBUS_VirtualTransfer;
ChildUrbHandler ORVACDCBUS_VirtualGetDescriptor;
ChildUrbHandler ORVACDCBUS_VirtualSucceed;
ChildUrbHandler ORVACDCBUS_VirtualClassInterface;
ChildUrbHandler ORVACDCBUS_VirtualGetConfiguration;
ChildUrbHandler ORVACDCBUS_VirtualGetInterfaceDescriptor;
ChildUrbHandler ORVACDCBUS_VirtualRefuseUrb;

}  /* extern "C" */
