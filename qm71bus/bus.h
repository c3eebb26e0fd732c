/*
 * The composite-device bus driver: its descriptor and entry points, the bus device's record
 * (BusExtension) and hooks, the InstanceRegistry relating bus devices of one device instance,
 * and the private bus interface (ChildLookupInterface). Every hook runs at PASSIVE_LEVEL in the
 * Plug and Play paths unless it says otherwise.
 */
#pragma once

#include <framework/framework.h>

#include "child_devices.h"
#include "child_urbs.h"
#include "child_identity.h"
#include "function_model.h"
#include "host_settings.h"
#include "serializer.h"
#include "start_commands.h"
#include "suspend.h"
#include "virtual_devices.h"
#include "virtual_children.h"

/* {829F33B5-4A97-49B2-9DC4-6A6532DDE7AF}: the bus interface a query-interface request obtains. */
extern const GUID ChildLookupInterfaceGuid;

/* Pool tag of the bus interface's lookup contexts. */
#define LOOKUP_CONTEXT_POOL_TAG 'DIfc'

/* SuspendStateCode: children's idle notifications are accepted only in state 1. */
enum SuspendStateCode {
    SuspendStateNone = 0,
    SuspendStateStarted = 1,
    SuspendStateStopped = 3,
    SuspendStateRemovalQueried = 4,
    SuspendStateDeviceGone = 5,
    SuspendStateDeleted = 6,
};

/* The scenario tree's per-scenario filler switch (the number value: child_identity.h). */
#define FAKE_MISSING_INTERFACES_PATH L"Scenarios\\scenario_%u\\FakeMissingInterfaces"

/* The selective-suspend flag the bus device adds to its configured ones: a power-up never ends
 * a suspension by itself. */
#define BUS_SS_FLAGS_ADDED SS_FLAG_NORMAL_POWER_UP

struct InstanceNode;

/* One per bus device (non-paged pool, the driver's tag, zeroed), the driver's record of its
 * FdoExtension; made by ORVACDCBUS_DeviceAdded, freed by ORVACDCBUS_DeviceDeleted. */
struct BusExtension {
    PDEVICE_OBJECT BusDevice;
    FdoExtension *BusFdo;
    PWSTR ParentInstanceId;              /* owned: the USB device's instance identifier */
    FunctionRecord *FunctionList;        /* owned: the root, from the first successful start */
    ULONG EnableWHCM;
    ULONG TestMode;
    ULONG IdDescriptorHashPolicy;
    ULONG MultipleInstancePolicy;
    ULONG EnableChildPerTAMode;
    ULONG EnableCR9111;
    NTSTATUS StartStatus;                /* of the list and identifiers at the last start */
    ULONG ChildCount;                    /* children that exist, real and virtual */
    LONG HeldWaitWakeCount;              /* interlocked */
    LONG HeldIdleCount;                  /* interlocked */
    LONG NotYetSuspendedCount;           /* interlocked */
    ULONG SuspendStateCode;
    NTSTATUS ParentIdleStatus;
    ULONG IdleSettleTicks;
    LONG HeldPowerCount;                 /* interlocked */
    ControlSerializer Serializer;
    LONG StartedChildren;                /* interlocked */
    LONG UnstartedChildren;              /* interlocked */
    LONG NeverStartedChildren;           /* interlocked */
    KEVENT NoStartedChildrenEvent;       /* notification: the started count reached 0 */
    ULONG DisableCR7900;
    InstanceNode *Instance;              /* the node of this device's driver key */
    BusExtension *InstanceNext;          /* ring of the node's bus devices; none while unregistered */
    BusExtension *InstancePrevious;
    VirtualDeviceCollection *VirtualDevices;   /* owned */
    HANDLE NewValuesKey;                 /* open only while DeviceAdded changes host settings */
    HANDLE OriginalValuesKey;
};

/* One per driver object, its driver-object extension (client identification: the address of
 * InstanceRegistryTag). Mutex guards the node ring and every instance ring. */
struct InstanceRegistry {
    InstanceNode *Nodes;                 /* node ring, none when empty */
    PDRIVER_OBJECT DriverObject;
    KMUTEX Mutex;
};

/* One per driver key name with registered bus devices (non-paged pool, the driver's tag). */
struct InstanceNode {
    InstanceNode *Next;
    InstanceNode *Previous;
    InstanceRegistry *Registry;
    UNICODE_STRING DriverKeyName;        /* buffer owned */
    BusExtension *FirstMember;
};

extern const char InstanceRegistryTag[];

typedef PDEVICE_OBJECT ChildLookupGetChildPdo(PVOID Context, LONG InterfaceNumber);
typedef VOID ChildLookupDereferenceObject(PDEVICE_OBJECT DeviceObject);

/* The bus interface: the system's INTERFACE header, then two routines. */
struct ChildLookupInterface {
    INTERFACE Header;                    /* Size 48, Version 1, Context: a LookupContext */
    ChildLookupGetChildPdo *GetChildPdo;
    ChildLookupDereferenceObject *DereferenceObject;
};
static_assert(sizeof(ChildLookupInterface) == 48, "the bus interface is 48 bytes on x64");

#define CHILD_LOOKUP_INTERFACE_SIZE 48
#define CHILD_LOOKUP_INTERFACE_VERSION 1

/* The context of one handed-out bus interface (non-paged pool, LOOKUP_CONTEXT_POOL_TAG). */
struct LookupContext {
    LONG References;                     /* interlocked, 1 at creation */
    PDEVICE_OBJECT BusDevice;            /* referenced while the context lives */
};

/* The bus driver's DriverDescriptor and its constant parts. */
extern const DriverDescriptor BusDescriptor;
extern const DeviceInterfaceList BusInterfaceList;
extern const InterfaceBinding BusBindings[];
extern const ChildLookupInterface ChildLookupTemplate;

extern "C" {

/* ---- Entry points (entry.cpp) ---- */

/* PASSIVE_LEVEL. The bus driver's driver entry: the framework's with BusDescriptor. */
NTSTATUS ORVACDCBUS_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS ORVACDCBUS_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
/* The descriptor's hooks that have nothing to do. */
NTSTATUS ORVACDCBUS_DriverInit(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS ORVACDCBUS_GlobalsCreated(DriverGlobals *Globals);
VOID ORVACDCBUS_GlobalsFreed(DriverGlobals *Globals);
NTSTATUS ORVACDCBUS_QueryDevicePower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                     DEVICE_POWER_STATE DeviceState);
VOID ORVACDCBUS_IgnorePowerChange(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
NTSTATUS ORVACDCBUS_Reserved1(void);
VOID ORVACDCBUS_Reserved2(void);
/* The binding row's match: every interface. */
NTSTATUS ORVACDCBUS_MatchAnyInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);

/* ---- The bus device (fdo.cpp) ---- */

/* Makes and links the BusExtension, reads the instance identifier, sets up the serializer,
 * registers interfaces and instance, applies the host settings. A failure after the link
 * leaves the record for ORVACDCBUS_DeviceDeleted. */
NTSTATUS ORVACDCBUS_DeviceAdded(PDEVICE_OBJECT DeviceObject);
/* Children removed, instance unregistered, the record's links cleared before what they led to
 * is freed. */
VOID ORVACDCBUS_DeviceDeleted(PDEVICE_OBJECT DeviceObject);
/* After configuration: the driver-wide values, and the function list with its identifiers once. */
NTSTATUS ORVACDCBUS_StartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDCBUS_StopDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDCBUS_QueryRemove(PDEVICE_OBJECT DeviceObject);
VOID ORVACDCBUS_SurpriseRemoved(PDEVICE_OBJECT DeviceObject);
/* The device interface classes of BusInterfaceList on the USB device's PDO; a failure leaves
 * none registered. */
NTSTATUS ORVACDCBUS_RegisterInterfaces(PDEVICE_OBJECT DeviceObject);
/* Dispatch hooks: create, close, cleanup, read and write are refused with
 * STATUS_INVALID_PARAMETER; internal and plain device control go down unchanged. */
DRIVER_DISPATCH ORVACDCBUS_RefuseRequest;
DRIVER_DISPATCH ORVACDCBUS_PassDownInternalIoctl;
DRIVER_DISPATCH ORVACDCBUS_FdoDeviceControl;

/* ---- Bus relations (relations.cpp) ---- */

/* Creates the children when it may (BusRelations only) and reports them, after any objects a
 * driver above placed; always sends the request down itself. */
NTSTATUS ORVACDCBUS_QueryBusRelations(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete);

/* ---- Instance registry (instance_registry.cpp) ---- */

/* PASSIVE_LEVEL only: the driver object's registry with its mutex held, or none. */
InstanceRegistry *ORVACDCBUS_GetInstanceRegistry(BusExtension *Bus);
NTSTATUS ORVACDCBUS_RegisterInstance(BusExtension *Bus);
VOID ORVACDCBUS_UnregisterInstance(BusExtension *Bus);

/* ---- Bus interface (bus_interface.cpp) ---- */

NTSTATUS ORVACDCBUS_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS ORVACDCBUS_QueryChildLookupInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);
/* Up to DISPATCH_LEVEL. The interface's reference counting on its context. */
VOID NTAPI ORVACDCBUS_InterfaceReference(PVOID Context);
VOID NTAPI ORVACDCBUS_InterfaceDereference(PVOID Context);
/* The child of the function whose first interface is InterfaceNumber, referenced; none when
 * there is none or the bus device is going. */
PDEVICE_OBJECT ORVACDCBUS_GetChildPdo(PVOID Context, LONG InterfaceNumber);
VOID ORVACDCBUS_DereferenceObject(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */

/* Completes a request the bus driver answers itself (IO_NO_INCREMENT) with Status, which it
 * returns; Information stays as the answer left it. */
inline NTSTATUS CompleteBusRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* Whether selective suspend is active on a device (its active flags are not 0). */
inline BOOLEAN SelectiveSuspendActive(const FdoExtension *Fdo) { return Fdo->SsActiveFlags != 0; }

/* The BusExtension of a bus device, or none. */
inline BusExtension *BusOf(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    return fdo != NULL ? static_cast<BusExtension *>(fdo->DriverExtension) : NULL;
}

/* A removal query of a child adds its settle ticks to the bus device's. */
inline VOID AddChildSettleTicks(BusExtension *Bus)
{
    ULONG ticks = 0;
    if (ChildSettleTicks(Bus->BusFdo, &ticks))
        Bus->IdleSettleTicks += ticks;
}

/* The started mark of a child's function, when it has one. */
inline VOID SetChildStartedMark(FdoExtension *Child, UCHAR Mark)
{
    auto *function = static_cast<FunctionRecord *>(Child->DriverExtension);
    if (function != NULL)
        function->StartedMark = Mark;
}
