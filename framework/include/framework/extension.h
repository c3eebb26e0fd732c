/*
 * The framework's per-driver-object and per-device records: DriverGlobals, shared by the
 * devices of one driver object, and FdoExtension, the device extension of every framework
 * device object. Groups of fields that other concerns own are named here and used there.
 */
#pragma once

#include <ntddk.h>

#include "descriptor.h"
#include "parameters.h"
#include <qm71support.h>
#include "timer.h"

struct ConfigurationTree;
struct InterfaceMatchKey;
struct PowerTraceBlock;
struct _USB_DEVICE_DESCRIPTOR;
struct _USB_CONFIGURATION_DESCRIPTOR;

#define FRAMEWORK_MAJOR_COUNT (IRP_MJ_MAXIMUM_FUNCTION + 1) /* 28 dispatch entries */

/* Pool tags of the framework: general, duplicated strings, trace ring. */
#define FRAMEWORK_POOL_TAG 'gF7Q'
#define FRAMEWORK_STRING_TAG 's7FQ'
#define FRAMEWORK_TRACE_TAG 't7FQ'

/* IoAcceptance: what the dispatchers do with a request. */
enum IoAcceptanceState { IoAcceptHold = 0, IoAcceptPass = 1, IoAcceptFail = 2 };

/* PnpState and PreviousPnpState. */
enum PnpStateCode {
    PnpNotStarted = 0,
    PnpStarted = 1,
    PnpStopPending = 2,
    PnpStopped = 3,
    PnpRemovePending = 4,
    PnpSurpriseRemoved = 5,
    PnpRemoving = 6,
    PnpRemovedState = 7,
};

/* The default HoldMask: IRP_MJ_CREATE, IRP_MJ_READ and IRP_MJ_WRITE. */
#define DEFAULT_HOLD_MASK ((1u << IRP_MJ_CREATE) | (1u << IRP_MJ_READ) | (1u << IRP_MJ_WRITE))

/* One per driver object, shared by its devices (non-paged pool, zeroed). */
struct DriverGlobals {
    PDRIVER_OBJECT DriverObject;
    LONG DeviceCount;                                /* interlocked: devices pointing here */
    KEVENT Event;                                    /* notification, not signalled */
    PoCallDriverRoutine *PoCallDriverFn;             /* found through the support driver */
    PoStartNextPowerIrpRoutine *PoStartNextPowerIrpFn;
    PoRequestPowerIrpRoutine *PoRequestPowerIrpFn;
    PoSetPowerStateRoutine *PoSetPowerStateFn;
    ULONG OsVersionCode;
    LIST_ENTRY FrameworkDeviceList;                  /* the devices' FrameworkDeviceLink */
    LIST_ENTRY SecondDeviceList;                     /* stays empty */
    PDRIVER_DISPATCH SavedDispatch[FRAMEWORK_MAJOR_COUNT]; /* as the driver entry left them */
};

typedef VOID DeviceGoneCallback(FdoExtension *Fdo);
typedef BOOLEAN SsIsIdleRoutine(FdoExtension *Fdo);
/* Told how the device's own armed WAIT_WAKE ended, after the framework's steps (bus build). */
typedef VOID WaitWakeDoneRoutine(FdoExtension *Fdo, PIO_STATUS_BLOCK IoStatus);

/* One registered device interface: its class and symbolic link. */
struct InterfaceRegistration {
    const GUID *Guid;
    UNICODE_STRING Link;
};

/* The registration record of a device's interfaces (pool, tagged). */
struct InterfaceRegistrationRecord {
    ULONG Count;
    InterfaceRegistration Entries[1];
};

/* The device extension of every framework device object (zeroed at creation). */
struct FdoExtension {
    /* links */
    PDRIVER_OBJECT DriverObject;
    DriverGlobals *Globals;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;                      /* from IoAttachDeviceToDeviceStack */
    PDEVICE_OBJECT DeviceObject;
    ULONG InstanceNumber;
    ULONG OpenCount;                                 /* kept by the driver's create and close hooks */
    LONG CreatesInProgress;                          /* interlocked */
    PVOID DriverExtension;                           /* the driver's per-device record */
    BOOLEAN DeviceAddedCalled;                       /* the DeviceAdded hook ran, whatever it returned */
    const DriverDescriptor *Descriptor;
    ParameterValue *FrameworkParameters;             /* FrameworkParameterCount records */

    /* bound interface */
    const InterfaceBinding *BoundBinding;
    const InterfaceMatchKey *BoundMatchKey;
    PVOID ClassObject;

    /* capabilities */
    PVOID LegacyCapabilities;                        /* 32-byte record, OsVersionCode 1 */
    PDEVICE_CAPABILITIES Capabilities;               /* 64-byte record */

    /* power states */
    ULONG SystemPowerState;
    ULONG SystemStateInProgress;
    ULONG PreviousSystemState;
    ULONG SuspendDeviceState;
    ULONG DevicePowerState;
    ULONG TargetDeviceState;
    ULONG PreviousDeviceState;
    LONG PowerRequestRetriesLeft;                    /* repeats left of a failing device SET_POWER */

    ULONG PnpState;
    ULONG PreviousPnpState;

    /* PowerTraceRing header */
    KSPIN_LOCK TraceLock;
    ULONG TraceNext;                                 /* 0 to 255 */
    PowerTraceBlock *TraceBlock;

    KMUTEX PowerMutex;
    FwTimer WatchdogTimer;
    DeviceGoneCallback *DeviceGoneRoutine;
    BOOLEAN DeviceGoneReported;
    BOOLEAN DeviceFailed;                            /* a USB request ran into the default time-out */
    ULONG ChildWords[2];                             /* the bus driver's child devices only */

    /* descriptors and configuration */
    struct _USB_DEVICE_DESCRIPTOR *DeviceDescriptor;
    struct _USB_CONFIGURATION_DESCRIPTOR *ConfigurationDescriptor;
    ULONG MinimumIntPipeInterval;                    /* capped at 32 */
    PVOID ConfigurationHandle;
    ConfigurationTree *Tree;
    BOOLEAN RemoteWakeupCapable;
    BOOLEAN FakeMissingInterfaces;                   /* fill gaps in the interface numbering (bus driver) */

    BOOLEAN NotStarted;                              /* from creation until the first successful start */
    BOOLEAN Removed;
    BOOLEAN DeleteOnLastClose;

    /* names, owned by the extension */
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    UNICODE_STRING InterfaceLinkName;
    UNICODE_STRING SecondLinkName;
    InterfaceRegistrationRecord *InterfaceRegistrations;

    LONGLONG UrbTimeout;                             /* 100 ns units; 0 = the default */
    ULONG PoolTag;

    /* I/O references, acceptance and the hold queue, all under ExtensionLock */
    LONG IoCount;
    LONG PowerIoCount;
    KEVENT IoQuietEvent;                             /* signalled while IoCount is at most 1 */
    KEVENT RemoveEvent;                              /* the last release while removing */
    KEVENT PowerDrainEvent;                          /* signalled while every reference is a power one */
    ULONG IoAcceptance;                              /* IoAcceptanceState */
    ULONG HoldMask;                                  /* bit n: hold major function n */
    ULONG HoldMaskOverride;
    LIST_ENTRY HoldQueue;                            /* through Tail.Overlay.ListEntry */
    NTSTATUS HeldIoFailure;                          /* while held: what held requests fail with instead */
    KSPIN_LOCK ExtensionLock;

    UCHAR InPowerNotify;
    ULONG RemovableChildren;
    LONG InterfaceReferenceCount;                    /* interlocked: bus interfaces handed out on this device */

    /* selective suspend */
    ULONG SsActiveFlags;                             /* 0: selective suspend off */
    ULONG SsConfiguredFlags;
    ULONG SsIdleIntervalMs;
    LONGLONG MinSsElapsedTime;                       /* 100 ns units */
    SsIsIdleRoutine *SsIsIdle;
    PWORKER_THREAD_ROUTINE SsIdleTimerWork;
    PWORKER_THREAD_ROUTINE SsIdleDoneWork;
    PIRP IdleIrp;
    PVOID IdleInfo;                                  /* USB_IDLE_CALLBACK_INFO */
    LONG IdlePending;
    LONG IdleIrpReferences;
    KSPIN_LOCK IdleLock;
    KEVENT IdleRequestDoneEvent;
    ULONG SelectiveSuspendState;
    ULONG LastSsPowerRequest;
    ULONG PreviousSsPowerRequest;
    KSPIN_LOCK SuspendPowerLock;
    ULONG SuspendPowerState;
    BOOLEAN SsUpMark;
    BOOLEAN SsPowerUpAfterDown;
    BOOLEAN SsPowerDownBlocked;
    BOOLEAN SsStopMark;
    LONG SsPowerUpRetriesLeft;
    KEVENT SsPowerDownDoneEvent;
    KEVENT SsPowerSettledEvent;
    LARGE_INTEGER SuspendTime;
    LONG ResumeGate;
    LONG SsActivityCount;
    KEVENT IdleTimerUsersEvent;
    KEVENT IdleDoneEvent;
    BOOLEAN ResumePending;
    LONG ResumeToken;
    ULONG AllowRemoteWakeup;
    PIRP WaitWakeIrp;
    LONG WaitWakeBusy;
    LONG WaitWakeRequested;
    LONG WaitWakeCancelHandOff;
    LONG WaitWakeSucceeded;
    ULONG RemoteWakeupEnabled;
    WaitWakeDoneRoutine *WaitWakeDoneHook;           /* bus build only; none: nothing more */
    FwTimer IdleTimer;                               /* timer layer only */

    /* copies of single values and parameters */
    ULONG EnableCR3329;
    ULONG EnableCR6394;
    ULONG EnableCUSBDTimeout;
    ULONG EnableCUSBDTimeoutDbg;
    ULONG MinSSElapsedTimeInMS;
    ULONG DebugLevel;
    ULONG EnableAssert;

    LIST_ENTRY FrameworkDeviceLink;
    ULONG UseInstanceNumberForSymLink;
    PDRIVER_DISPATCH DispatchTable[FRAMEWORK_MAJOR_COUNT];
    ULONG PowerHeuristics;
};

/* The FdoExtension of a framework device object, or null when it has none. */
inline FdoExtension *FdoOf(PDEVICE_OBJECT DeviceObject)
{
    return DeviceObject != NULL ? static_cast<FdoExtension *>(DeviceObject->DeviceExtension) : NULL;
}
