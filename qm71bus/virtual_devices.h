/*
 * Virtual USB devices described in the registry (scenario 15): the VirtualDeviceCollection a bus
 * device owns, each VirtualDevice with its configuration tree built from registry descriptors,
 * its function list selected by its HID interface, and its ring of pending transfers. Creation
 * and destruction run at PASSIVE_LEVEL in the bus device's start and stop paths; the transfer
 * ring is used at up to DISPATCH_LEVEL.
 */
#pragma once

#include <framework/framework.h>

#include <usb.h>

struct BusExtension;
struct FunctionRecord;
struct VirtualDevice;
struct VirtualDeviceCollection;

/* The values under the driver key's "Scenarios\VirtualDevice". */
#define VIRTUAL_DEVICE_COUNT_PATH L"Scenarios\\VirtualDevice\\NoOfVirtualDevices"
#define VIRTUAL_DEVICE_TRIGGER_ONCE_PATH L"Scenarios\\VirtualDevice\\VirtualDeviceTriggerOnce"
#define VIRTUAL_DEVICE_KEY L"Scenarios\\VirtualDevice"
#define VIRTUAL_DEVICE_COUNT_VALUE L"NoOfVirtualDevices"
#define VIRTUAL_DEVICE_DESCRIPTOR_PATH L"Scenarios\\VirtualDevice\\Device%u\\DeviceDescriptor"
#define VIRTUAL_CONFIG_DESCRIPTOR_PATH L"Scenarios\\VirtualDevice\\Device%u\\ConfigDescriptor%u"
#define VIRTUAL_STRING_DESCRIPTOR_PATH L"Scenarios\\VirtualDevice\\Device%u\\StringDescriptor%u"
#define VIRTUAL_REPORT_DESCRIPTOR_PATH L"Scenarios\\VirtualDevice\\Device%u\\ReportDescriptor"

#define VIRTUAL_DEVICE_MAX_COUNT 10
/* Virtual devices exist below this OsVersionCode only. */
#define OS_VERSION_NO_VIRTUAL_DEVICES 7
#define VIRTUAL_DEVICE_DESCRIPTOR_LENGTH 18
#define VIRTUAL_STRING_DESCRIPTOR_MAX 255
#define HID_INTERFACE_CLASS 0x03

/* The identifier templates of every virtual function. */
#define VIRTUAL_DEVICE_ID_TEMPLATE L"USB\\Vid_$VID&Pid_$PID&Rev_$PID$,"
#define VIRTUAL_HARDWARE_ID_TEMPLATE \
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,USB\\Class_$CLASS$,$,"
#define VIRTUAL_COMPATIBLE_ID_TEMPLATE L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,$,"

/* The collection's operations. */
typedef VOID VirtualAcquireLockRoutine(VirtualDeviceCollection *Collection, PKIRQL OldIrql);
typedef VOID VirtualReleaseLockRoutine(VirtualDeviceCollection *Collection, KIRQL OldIrql);
typedef VOID VirtualAddDeviceRoutine(VirtualDeviceCollection *Collection, VirtualDevice *Device);
typedef VOID VirtualDestroyDevicesRoutine(VirtualDeviceCollection *Collection);
typedef VirtualDevice *VirtualCreateRecordRoutine(VirtualDeviceCollection *Collection, UCHAR Number);
typedef VOID VirtualFreeRecordRoutine(VirtualDevice *Device);
typedef VirtualDevice *VirtualCreateDeviceRoutine(VirtualDeviceCollection *Collection, UCHAR Number);
typedef BOOLEAN VirtualReferenceRoutine(VirtualDeviceCollection *Collection);

/* One per bus device in scenario 15 (non-paged pool, the bus device's tag, zeroed), owned through
 * its BusExtension; the last reference frees it. */
struct VirtualDeviceCollection {
    LONG ReferenceCount;
    UCHAR Alive;
    KSPIN_LOCK Lock;                     /* the reference count and the alive flag */
    VirtualDevice *Devices;              /* ring, first device or none */
    KSPIN_LOCK RingLock;                 /* the ring */
    BusExtension *Bus;
    FdoExtension *BusFdo;
    VirtualAcquireLockRoutine *AcquireRingLock;
    VirtualReleaseLockRoutine *ReleaseRingLock;
    VirtualAddDeviceRoutine *AddDevice;
    VirtualDestroyDevicesRoutine *DestroyDevices;
    VirtualCreateRecordRoutine *CreateRecord;
    VirtualFreeRecordRoutine *FreeRecord;
    VirtualCreateDeviceRoutine *CreateDevice;
    VirtualAcquireLockRoutine *AcquireLock;
    VirtualReleaseLockRoutine *ReleaseLock;
    VirtualReferenceRoutine *Reference;
};

/* The device's operations. */
typedef NTSTATUS VirtualBuildTreeRoutine(VirtualDevice *Device);
typedef ConfigurationNode *VirtualBuildConfigurationRoutine(VirtualDevice *Device, LONG Index, NTSTATUS *Status);
typedef PUSB_STRING_DESCRIPTOR VirtualReadStringRoutine(VirtualDevice *Device, UCHAR Index, USHORT LanguageId,
                                                       NTSTATUS *Status);
typedef NTSTATUS VirtualReadReportRoutine(VirtualDevice *Device, PUCHAR *Data, PULONG Length);
typedef NTSTATUS VirtualSelectConfigurationRoutine(VirtualDevice *Device);
typedef NTSTATUS VirtualBuildFunctionsRoutine(VirtualDevice *Device);
typedef BOOLEAN VirtualOwnsFunctionRoutine(VirtualDevice *Device, FunctionRecord *Function);
typedef BOOLEAN VirtualTestSettingRoutine(VirtualDevice *Device, AlternateSettingNode *Setting);
typedef VOID VirtualDestroyRoutine(VirtualDevice *Device);
typedef VOID VirtualFailTransfersRoutine(VirtualDevice *Device);
typedef NTSTATUS VirtualQueueTransferRoutine(VirtualDevice *Device, PIRP Irp);
typedef VOID VirtualCompleteTransferRoutine(VirtualDevice *Device, PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

/* One pending transfer (non-paged pool, the bus device's tag); its request's
 * Tail.Overlay.DriverContext[0] points back to it while it is queued. */
struct VirtualTransfer {
    VirtualTransfer *Next;
    VirtualTransfer *Previous;
    PIRP Irp;
    VirtualDevice *Device;
};

/* One per configured virtual device (non-paged pool, the bus device's tag, zeroed). */
struct VirtualDevice {
    VirtualDevice *Next;
    VirtualDevice *Previous;
    VirtualDeviceCollection *Collection;
    BusExtension *Bus;
    FdoExtension *BusFdo;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;               /* owned, 18 bytes */
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; /* the selected one, borrowed from the tree */
    UCHAR Number;                                          /* 1 to VIRTUAL_DEVICE_MAX_COUNT */
    ConfigurationTree *Tree;                               /* owned */
    FunctionRecord *FunctionList;                          /* owned root */
    VirtualBuildTreeRoutine *BuildTree;
    VirtualBuildConfigurationRoutine *BuildConfiguration;
    VirtualReadStringRoutine *ReadString;
    VirtualReadReportRoutine *ReadReport;
    VirtualSelectConfigurationRoutine *SelectConfiguration;
    VirtualBuildFunctionsRoutine *BuildFunctions;
    VirtualOwnsFunctionRoutine *OwnsFunction;
    VirtualTestSettingRoutine *TestSetting;
    VirtualDestroyRoutine *Destroy;
    VirtualTransfer *PendingTransfers;                     /* ring */
    KSPIN_LOCK PendingLock;                                /* the ring; taken after the cancel spin lock */
    VirtualFailTransfersRoutine *FailTransfers;
    VirtualQueueTransferRoutine *QueueTransfer;
    VirtualCompleteTransferRoutine *CompleteTransfer;
    ULONG Stopped;                                         /* set while no transfer is taken */
};

extern "C" {

/* PASSIVE_LEVEL, at the start that builds the function list in scenario 15. The collection of
 * NoOfVirtualDevices devices (none from OsVersionCode 7 on) in the BusExtension; none on failure. */
NTSTATUS ORVACDCBUS_CreateVirtualDevices(FdoExtension *BusFdo, BusExtension *Bus);
/* PASSIVE_LEVEL, at the bus device's stop. Takes the collection out of the BusExtension, then
 * destroys every device and releases the collection's reference. */
VOID ORVACDCBUS_EndVirtualDevices(BusExtension *Bus);
/* PASSIVE_LEVEL. Writes NoOfVirtualDevices into the driver key of Pdo. */
NTSTATUS ORVACDCBUS_WriteVirtualDeviceCount(PDEVICE_OBJECT Pdo, ULONG Count);
/* PASSIVE_LEVEL. An empty, alive collection without references, or none. */
VirtualDeviceCollection *ORVACDCBUS_CreateVirtualCollection(FdoExtension *BusFdo, BusExtension *Bus);
/* Up to DISPATCH_LEVEL. Drops one reference; the last one frees the collection. */
VOID ORVACDCBUS_ReleaseVirtualCollection(VirtualDeviceCollection *Collection);
/* Up to DISPATCH_LEVEL. One more reference while the collection is alive; FALSE otherwise. */
BOOLEAN ORVACDCBUS_ReferenceVirtualCollection(VirtualDeviceCollection *Collection);
VOID ORVACDCBUS_AcquireVirtualCollectionLock(VirtualDeviceCollection *Collection, PKIRQL OldIrql);
VOID ORVACDCBUS_ReleaseVirtualCollectionLock(VirtualDeviceCollection *Collection, KIRQL OldIrql);
VOID ORVACDCBUS_AcquireVirtualRingLock(VirtualDeviceCollection *Collection, PKIRQL OldIrql);
VOID ORVACDCBUS_ReleaseVirtualRingLock(VirtualDeviceCollection *Collection, KIRQL OldIrql);
/* Up to DISPATCH_LEVEL. Appends a device to the collection's ring (takes the ring lock). */
VOID ORVACDCBUS_AddVirtualDevice(VirtualDeviceCollection *Collection, VirtualDevice *Device);
/* PASSIVE_LEVEL. Takes every device off the ring, then destroys and frees it. */
VOID ORVACDCBUS_DestroyVirtualDevices(VirtualDeviceCollection *Collection);
/* A zeroed record linked to itself and to its collection, or none. */
VirtualDevice *ORVACDCBUS_CreateVirtualDeviceRecord(VirtualDeviceCollection *Collection, UCHAR Number);
VOID ORVACDCBUS_FreeVirtualDeviceRecord(VirtualDevice *Device);
/* PASSIVE_LEVEL. Creates and loads device Number: tree, HID selection, functions with their
 * identifiers; none when any of it fails (nothing is left then). */
VirtualDevice *ORVACDCBUS_CreateVirtualDevice(VirtualDeviceCollection *Collection, UCHAR Number);
/* Up to DISPATCH_LEVEL. The virtual device that created Function, on the bus device a child's
 * FdoExtension names; none when there is none. */
VirtualDevice *ORVACDCBUS_FindVirtualDevice(FdoExtension *ChildFdo, FunctionRecord *Function);
/* Up to DISPATCH_LEVEL. Fails the pending transfers of the function's virtual device. */
VOID ORVACDCBUS_StopVirtualDevice(FdoExtension *ChildFdo, FunctionRecord *Function);

/* The device operations (virtual_devices.cpp). */
NTSTATUS ORVACDCBUS_BuildVirtualTree(VirtualDevice *Device);
ConfigurationNode *ORVACDCBUS_BuildVirtualConfiguration(VirtualDevice *Device, LONG Index, NTSTATUS *Status);
/* PASSIVE_LEVEL. String Index as a new 255-byte pool block the caller frees; none when it is
 * missing or malformed. The registry holds one string per index: LanguageId selects nothing. */
PUSB_STRING_DESCRIPTOR ORVACDCBUS_ReadVirtualString(VirtualDevice *Device, UCHAR Index, USHORT LanguageId,
                                                    NTSTATUS *Status);
/* PASSIVE_LEVEL. The report descriptor as a new pool block the caller frees. */
NTSTATUS ORVACDCBUS_ReadVirtualReport(VirtualDevice *Device, PUCHAR *Data, PULONG Length);
NTSTATUS ORVACDCBUS_SelectVirtualConfiguration(VirtualDevice *Device);
NTSTATUS ORVACDCBUS_BuildVirtualFunctions(VirtualDevice *Device);
BOOLEAN ORVACDCBUS_IsVirtualFunction(VirtualDevice *Device, FunctionRecord *Function);
BOOLEAN ORVACDCBUS_IsHidSetting(VirtualDevice *Device, AlternateSettingNode *Setting);
/* PASSIVE_LEVEL. Fails the pending transfers, then frees what the device owns (not the record). */
VOID ORVACDCBUS_DestroyVirtualDevice(VirtualDevice *Device);

/* The transfer ring (virtual_transfers.cpp), up to DISPATCH_LEVEL. */
/* Completes every pending transfer with STATUS_UNSUCCESSFUL and information 0. */
VOID ORVACDCBUS_FailVirtualTransfers(VirtualDevice *Device);
/* Sets the device's stopped flag, so that it takes no more transfers, and fails the pending
 * ones; none is allowed. */
VOID ORVACDCBUS_StopVirtualTransfers(VirtualDevice *Device);
/* Queues the request (marked pending by the caller) with a cancel routine: STATUS_PENDING;
 * STATUS_CANCELLED when it was already cancelled and STATUS_INSUFFICIENT_RESOURCES without a
 * node, and the caller then completes it. */
NTSTATUS ORVACDCBUS_QueueVirtualTransfer(VirtualDevice *Device, PIRP Irp);
/* Completes one queued request, when it is still queued. */
VOID ORVACDCBUS_CompleteVirtualTransfer(VirtualDevice *Device, PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
/* The cancel routine of a queued request: unlinked and completed with STATUS_CANCELLED. */
DRIVER_CANCEL ORVACDCBUS_CancelVirtualTransfer;

}  /* extern "C" */
