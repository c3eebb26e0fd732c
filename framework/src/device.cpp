/*
 * AddDevice and deletion of framework devices, with the DriverGlobals they share: created
 * with the first device of a driver object (which then routes every major function through
 * the routing entries), released with the last (which puts the driver entry's table back).
 */
#include <framework/descriptors.h>
#include <framework/device.h>
#include <framework/dispatch.h>
#include <framework/pnp.h>
#include <framework/selective_suspend.h>
#include <framework/strings.h>
#include <framework/trace_ring.h>
#include <framework/usb_requests.h>

namespace {

constexpr ULONG kMaxMinimumIntPipeInterval = 32;
constexpr ULONG kSsIntervalLowMs = 1000;
constexpr ULONG kSsIntervalHighMs = 60000;
constexpr ULONG kSsIntervalDefaultMs = 5000;
constexpr ULONG kMinSsElapsedDefaultMs = 500;
constexpr ULONG kSsResumeBits = 0xE;        /* bits 1 to 3 of the configured flags */
constexpr ULONG kSsDefaultResumeBit = 0x2;  /* bit 1 */
constexpr ULONG kOsVersionReadsCr3329 = 3;  /* EnableCR3329 above this code */
constexpr ULONG kOsVersionSelectiveSuspend = 4; /* selective suspend above this code */

/* The first framework device of the driver object leads to its DriverGlobals. */
DriverGlobals *FindGlobals(PDRIVER_OBJECT DriverObject)
{
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != NULL; device = device->NextDevice) {
        FdoExtension *fdo = FdoOf(device);
        if (fdo != NULL && fdo->Globals != NULL)
            return fdo->Globals;
    }
    return NULL;
}

VOID RestoreDispatch(DriverGlobals *Globals)
{
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; major++)
        Globals->DriverObject->MajorFunction[major] = Globals->SavedDispatch[major];
}

/* PASSIVE_LEVEL. On failure the driver object is as it was. */
NTSTATUS CreateGlobals(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, DriverGlobals **Globals)
{
    *Globals = NULL;
    auto *globals = static_cast<DriverGlobals *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverGlobals),
                                                                      FRAMEWORK_POOL_TAG));
    if (globals == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(globals, sizeof *globals);
    globals->DriverObject = DriverObject;
    InitializeListHead(&globals->FrameworkDeviceList);
    InitializeListHead(&globals->SecondDeviceList);
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; major++) {
        globals->SavedDispatch[major] = DriverObject->MajorFunction[major];
        DriverObject->MajorFunction[major] =
            RoutingThunk[major] != NULL ? RoutingThunk[major] : ORVAUSB_RouteByMajorCode;
    }
    KeInitializeEvent(&globals->Event, NotificationEvent, FALSE);
    ORVAWH_FindPoCallDriver(&globals->PoCallDriverFn);
    ORVAWH_FindPoStartNextPowerIrp(&globals->PoStartNextPowerIrpFn);
    ORVAWH_FindPoRequestPowerIrp(&globals->PoRequestPowerIrpFn);
    ORVAWH_FindPoSetPowerState(&globals->PoSetPowerStateFn);
    NTSTATUS status = ORVAWH_QuerySystemVersion(&globals->OsVersionCode);
    if (NT_SUCCESS(status) && Descriptor->GlobalsCreated != NULL)
        status = Descriptor->GlobalsCreated(globals);
    if (!NT_SUCCESS(status)) {
        RestoreDispatch(globals);
        ExFreePoolWithTag(globals, FRAMEWORK_POOL_TAG);
        return status;
    }
    *Globals = globals;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The last device is gone: the driver hears it, the dispatch table comes back. */
VOID ReleaseGlobals(const DriverDescriptor *Descriptor, DriverGlobals *Globals)
{
    if (Descriptor != NULL && Descriptor->GlobalsFreed != NULL)
        Descriptor->GlobalsFreed(Globals);
    RestoreDispatch(Globals);
    ExFreePoolWithTag(Globals, FRAMEWORK_POOL_TAG);
}

/* Drops one device's reference on the globals; the last one releases them. */
VOID DropGlobalsReference(const DriverDescriptor *Descriptor, DriverGlobals *Globals)
{
    if (InterlockedDecrement(&Globals->DeviceCount) == 0)
        ReleaseGlobals(Descriptor, Globals);
}

ULONG Parameter(const FdoExtension *Fdo, FrameworkParameterIndex Index) { return Fdo->FrameworkParameters[Index].Value; }

/* A single value of the driver key, or Default when it cannot be read. */
ULONG ReadSingleValue(PDEVICE_OBJECT Pdo, PCWSTR Name, ULONG Default)
{
    ULONG value = 0;
    return NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, Name, &value)) ? value : Default;
}

/* The small copies of AddDevice and the selective-suspend settings: the idle timer and, when
 * selective suspend is configured, the default idle hooks. */
VOID SetUpSelectiveSuspend(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, ULONG OsVersionCode)
{
    ULONG interval = Parameter(Fdo, MinimumIntPipeIntervalParam);
    Fdo->MinimumIntPipeInterval = interval > kMaxMinimumIntPipeInterval ? kMaxMinimumIntPipeInterval : interval;
    Fdo->EnableCR3329 = OsVersionCode > kOsVersionReadsCr3329 ? ReadSingleValue(Fdo->Pdo, L"EnableCR3329", 0) : 0;
    Fdo->AllowRemoteWakeup = Parameter(Fdo, AllowRemoteWakeupParam);
    Fdo->SsActiveFlags = 0;
    Fdo->SsConfiguredFlags = 0;

    /* Power-up bookkeeping and the selective-suspend events, in their resting states. */
    KeInitializeSpinLock(&Fdo->SuspendPowerLock);
    Fdo->SuspendPowerState = 0;
    Fdo->SsUpMark = TRUE;
    KeInitializeEvent(&Fdo->SsPowerSettledEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Fdo->SsPowerDownDoneEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Fdo->IdleLock);
    KeInitializeEvent(&Fdo->IdleRequestDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Fdo->IdleTimerUsersEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Fdo->IdleDoneEvent, NotificationEvent, TRUE);
    ORVAUSB_InitDpcTimer(&Fdo->IdleTimer, ORVAUSB_IdleTimerDpc, DeviceObject, Fdo);

    if (OsVersionCode <= kOsVersionSelectiveSuspend)
        return;
    ULONG flags = Parameter(Fdo, EnableSelectiveSuspendParam);
    if (flags == 0)
        return;
    ULONG idle = Parameter(Fdo, SSIdleDetectionIntervalParam);
    Fdo->SsIdleIntervalMs = idle < kSsIntervalLowMs || idle > kSsIntervalHighMs ? kSsIntervalDefaultMs : idle;
    Fdo->MinSSElapsedTimeInMS = ReadSingleValue(Fdo->Pdo, L"MinSSElapsedTimeInMS", kMinSsElapsedDefaultMs);
    Fdo->MinSsElapsedTime = (LONGLONG)Fdo->MinSSElapsedTimeInMS * TIMEOUT_UNITS_PER_MS;
    if ((flags & kSsResumeBits) == 0)
        flags |= kSsDefaultResumeBit;
    Fdo->SsConfiguredFlags = flags;
    /* selective suspend: the replaceable idle hooks start as the framework's own */
    Fdo->SsIsIdle = ORVAUSB_DefaultIsIdle;
    Fdo->SsIdleTimerWork = ORVAUSB_IdleTimerWork;
    Fdo->SsIdleDoneWork = ORVAUSB_IdleDoneWork;
}

/* The capabilities record of the device's OsVersionCode, kept in the extension. */
NTSTATUS LearnCapabilities(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, ULONG OsVersionCode)
{
    if (OsVersionCode == OS_VERSION_LEGACY) {
        auto *legacy = static_cast<LegacyDeviceCapabilities *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(LegacyDeviceCapabilities), Fdo->PoolTag));
        if (legacy == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        Fdo->LegacyCapabilities = legacy;
        return ORVAUSB_QueryLegacyCapabilities(DeviceObject, legacy);
    }
    auto *caps = static_cast<PDEVICE_CAPABILITIES>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_CAPABILITIES), Fdo->PoolTag));
    if (caps == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    Fdo->Capabilities = caps;
    NTSTATUS status = ORVAUSB_QueryCapabilities(DeviceObject, caps);
    if (NT_SUCCESS(status))
        Fdo->SuspendDeviceState = ORVAUSB_SuspendStateFromCapabilities(caps);
    return status;
}

/* AddDevice on the created device, up to the driver's hook. A failure leaves the device for
 * deletion. */
NTSTATUS InitializeDevice(PDEVICE_OBJECT DeviceObject, const DriverDescriptor *Descriptor, PDEVICE_OBJECT Pdo)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    DriverGlobals *globals = fdo->Globals;
    const ULONG os = globals->OsVersionCode;

    fdo->Descriptor = Descriptor;
    KeInitializeMutex(&fdo->PowerMutex, 0);
    fdo->DeviceGoneRoutine = NULL;
    fdo->DeviceGoneReported = FALSE;
    fdo->DeviceFailed = FALSE;
    DeviceObject->Flags |= DO_DIRECT_IO;
    if (os != OS_VERSION_LEGACY)
        DeviceObject->Flags |= DO_POWER_PAGABLE;
    fdo->Pdo = Pdo;
    fdo->PoolTag = FRAMEWORK_POOL_TAG;

    NTSTATUS status = ORVAUSB_ReadDeviceParameters(&fdo->FrameworkParameters, FrameworkParameterTable,
                                                   FrameworkParameterCount, Pdo);
    if (!NT_SUCCESS(status))
        return status;
    status = ORVAUSB_AllocateTraceRing(fdo);
    if (!NT_SUCCESS(status))
        return STATUS_INSUFFICIENT_RESOURCES;
    ORVAUSB_InitTimer(&fdo->WatchdogTimer, ORVAUSB_WatchdogTimerCallback, fdo, fdo);
    SetUpSelectiveSuspend(DeviceObject, fdo, os);
    fdo->RemovableChildren = Parameter(fdo, RemovableChildrenParam);
    fdo->EnableCR6394 = Parameter(fdo, EnableCR6394Param);
    fdo->PowerHeuristics = Parameter(fdo, PowerHeuristicsParam);

    fdo->HoldMask = ~0u;
    fdo->IoAcceptance = IoAcceptHold;
    InitializeListHead(&fdo->HoldQueue);

    fdo->LowerDevice = IoAttachDeviceToDeviceStack(DeviceObject, Pdo);
    if (fdo->LowerDevice == NULL)
        return STATUS_UNSUCCESSFUL;

    fdo->DebugLevel = Parameter(fdo, DebugLevelParam);
    if (fdo->FrameworkParameters[EnableAssertParam].Present)
        fdo->EnableAssert = Parameter(fdo, EnableAssertParam);
    fdo->SystemPowerState = PowerSystemWorking;
    fdo->SystemStateInProgress = PowerSystemWorking;
    fdo->PreviousSystemState = PowerSystemWorking;
    fdo->DevicePowerState = PowerDeviceD0;
    fdo->TargetDeviceState = PowerDeviceD0;
    fdo->PreviousDeviceState = PowerDeviceD0;
    if (fdo->SsConfiguredFlags != 0)
        fdo->SuspendDeviceState = PowerDeviceD0;   /* selective suspend: until the capabilities say */
    if (globals->PoSetPowerStateFn != NULL) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        globals->PoSetPowerStateFn(DeviceObject, DevicePowerState, state);
    }

    status = LearnCapabilities(DeviceObject, fdo, os);
    if (!NT_SUCCESS(status))
        return status;

    ULONG timeoutMs = ReadSingleValue(Pdo, L"EnableCUSBDTimeout", 0);
    if (timeoutMs > URB_MAXIMUM_EXPLICIT_TIMEOUT_MS)
        timeoutMs = URB_MAXIMUM_EXPLICIT_TIMEOUT_MS;
    fdo->EnableCUSBDTimeout = timeoutMs;
    if (timeoutMs != 0)
        fdo->UrbTimeout = (LONGLONG)timeoutMs * TIMEOUT_UNITS_PER_MS;
    fdo->EnableCUSBDTimeoutDbg = ReadSingleValue(Pdo, L"EnableCUSBDTimeoutDbg", 0);

    if (Descriptor->DeviceAdded != NULL) {
        fdo->DeviceAddedCalled = TRUE;
        status = Descriptor->DeviceAdded(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }

    DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo->HoldMask = fdo->HoldMaskOverride != 0 ? fdo->HoldMaskOverride : DEFAULT_HOLD_MASK;
    return STATUS_SUCCESS;
}

VOID FreePool(PVOID *Block)
{
    if (*Block != NULL)
        ExFreePool(*Block);
    *Block = NULL;
}

/* The deletion proper. Every step undoes only what AddDevice got to, so a device
 * whose AddDevice failed half-way is deleted the same way. */
VOID DestroyDevice(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    const DriverDescriptor *descriptor = Fdo->Descriptor;
    /* The driver hears of the deletion of every device its DeviceAdded hook was called for,
     * even one it failed to set up, so that it can undo whatever it got to. */
    const BOOLEAN driverKnowsIt = descriptor != NULL && Fdo->DeviceAddedCalled;
    if (driverKnowsIt && descriptor->PrepareRemoval != NULL)
        descriptor->PrepareRemoval(DeviceObject);

    if (Fdo->LowerDevice != NULL)
        IoDetachDevice(Fdo->LowerDevice);
    Fdo->LowerDevice = NULL;
    Fdo->Pdo = NULL;

    if (Fdo->Tree != NULL) {
        ORVAUSB_FreeConfigurationTree(DeviceObject, Fdo->Tree);
        ExFreePool(Fdo->Tree);
        Fdo->Tree = NULL;
    }
    FreePool(reinterpret_cast<PVOID *>(&Fdo->ConfigurationDescriptor));
    FreePool(reinterpret_cast<PVOID *>(&Fdo->DeviceDescriptor));

    if (driverKnowsIt && descriptor->DeviceDeleted != NULL)
        descriptor->DeviceDeleted(DeviceObject);

    DriverGlobals *globals = Fdo->Globals;
    if (globals != NULL) {
        RemoveEntryList(&Fdo->FrameworkDeviceLink);
        Fdo->Globals = NULL;
        DropGlobalsReference(descriptor, globals);
    }

    FreePool(reinterpret_cast<PVOID *>(&Fdo->Capabilities));
    FreePool(&Fdo->LegacyCapabilities);
    ORVAUSB_FreeUnicodeString(&Fdo->DeviceName);
    ORVAUSB_FreeUnicodeString(&Fdo->InterfaceLinkName);
    /* Names a driver's own publishing left with the extension, which owns them. */
    ORVAUSB_FreeUnicodeString(&Fdo->LinkName);
    ORVAUSB_FreeUnicodeString(&Fdo->SecondLinkName);
    if (Fdo->WatchdogTimer.Owner != NULL)
        ORVAUSB_CancelTimer(&Fdo->WatchdogTimer);

    ORVAUSB_FreeTraceRing(Fdo);
    FreePool(reinterpret_cast<PVOID *>(&Fdo->FrameworkParameters));
    IoDeleteDevice(DeviceObject);
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_AddDevice(const DriverDescriptor *Descriptor, PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    DriverGlobals *globals = FindGlobals(DriverObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (globals == NULL) {
        status = CreateGlobals(Descriptor, DriverObject, &globals);
        if (!NT_SUCCESS(status))
            return status;
    }
    PDEVICE_OBJECT device = NULL;
    status = ORVAUSB_CreateDevice(Descriptor, DriverObject, Pdo, globals, &device);
    if (!NT_SUCCESS(status)) {
        if (globals->DeviceCount == 0)
            ReleaseGlobals(Descriptor, globals);
        return status;
    }
    status = InitializeDevice(device, Descriptor, Pdo);
    if (!NT_SUCCESS(status)) {
        ORVAUSB_StopAndUnpublish(device);
        ORVAUSB_DeleteDevice(device);
    }
    return status;
}

#ifdef ORVAUSB_BUS_VARIANT
VOID ORVAUSB_ReferenceGlobals(DriverGlobals *Globals) { InterlockedIncrement(&Globals->DeviceCount); }

VOID ORVAUSB_ReleaseGlobals(const DriverDescriptor *Descriptor, DriverGlobals *Globals)
{
    DropGlobalsReference(Descriptor, Globals);
}
#endif

NTSTATUS ORVAUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_SUCCESS;
    if (fdo->WatchdogTimer.Owner != NULL)
        ORVAUSB_CancelTimerAndWait(&fdo->WatchdogTimer);
    /* The raised count keeps any create out from here on. */
    if (InterlockedIncrement(&fdo->CreatesInProgress) != 1 || fdo->OpenCount != 0) {
        InterlockedDecrement(&fdo->CreatesInProgress);
        fdo->DeleteOnLastClose = TRUE;
        return STATUS_SUCCESS;
    }
    DestroyDevice(DeviceObject, fdo);
    return STATUS_SUCCESS;
}

VOID ORVAUSB_DeleteIfDeferred(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo != NULL && fdo->DeleteOnLastClose && fdo->OpenCount == 0 && fdo->CreatesInProgress == 0)
        ORVAUSB_DeleteDevice(DeviceObject);
}

}  /* extern "C" */
