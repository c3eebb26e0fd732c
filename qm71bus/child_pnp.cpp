/*
 * A child's Plug and Play requests: its ChildPnpState, the bus device's child counters, the
 * capabilities and target relation it answers, the identifier and text queries it delegates,
 * and the few requests it passes down the bus device's stack. An orphan completes every request
 * with STATUS_DELETE_PENDING but its removal, which deletes it. PASSIVE_LEVEL, one request at
 * a time per child, from the Plug and Play manager; the counters are interlocked because the
 * idle timer reads them at DISPATCH_LEVEL.
 */
#include "bus.h"

namespace {

constexpr ULONG kUnknownNumber = 0xFFFFFFFF;
/* From this OsVersionCode on a child is never reported removable. */
constexpr ULONG kOsNeverRemovable = 12;

/* Skips the child's location and sends the request down the bus device's stack. */
NTSTATUS PassToLower(FdoExtension *Fdo, PIRP Irp)
{
    if (Fdo->LowerDevice == NULL)
        return CompleteBusRequest(Irp, Irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(Fdo->LowerDevice, Irp);
}

/* START: counted once among the started children until a STOP or REMOVE, and taken off the
 * never-started ones at its first start since creation or a counted removal. */
VOID CountStart(BusExtension *Bus, FdoExtension *Child)
{
    ULONG &counting = Child->ChildWords[CHILD_COUNTING_WORD];
    if (!(counting & CHILD_COUNTED_STARTED)) {
        counting |= CHILD_COUNTED_STARTED;
        InterlockedIncrement(&Bus->StartedChildren);
        InterlockedDecrement(&Bus->UnstartedChildren);
    }
    if (counting & CHILD_COUNTED_NEVER_STARTED) {
        counting &= ~CHILD_COUNTED_NEVER_STARTED;
        InterlockedDecrement(&Bus->NeverStartedChildren);
    }
    if (SelectiveSuspendActive(Bus->BusFdo) && Bus->NeverStartedChildren == 0 && Bus->IdleSettleTicks > 1)
        Bus->IdleSettleTicks = 1;
}

/* STOP or REMOVE of a counted child undoes its START once; a removal makes it never-started. */
VOID UncountStart(BusExtension *Bus, FdoExtension *Child, BOOLEAN Removal)
{
    ULONG &counting = Child->ChildWords[CHILD_COUNTING_WORD];
    counting &= ~CHILD_COUNTED_STARTED;
    InterlockedIncrement(&Bus->UnstartedChildren);
    if (Removal) {
        counting |= CHILD_COUNTED_NEVER_STARTED;
        InterlockedIncrement(&Bus->NeverStartedChildren);
    }
    if (InterlockedDecrement(&Bus->StartedChildren) == 0)
        KeSetEvent(&Bus->NoStartedChildrenEvent, IO_NO_INCREMENT, FALSE);
}

BOOLEAN IsCounted(const FdoExtension *Child) { return (Child->ChildWords[CHILD_COUNTING_WORD] & CHILD_COUNTED_STARTED) != 0; }

/* A request to a child of a suspended bus device first wakes the bus device, as the framework's
 * dispatchers would for a request of its own (the relations query excepted). */
VOID WakeBusDevice(BusExtension *Bus, UCHAR Minor, PIRP Irp)
{
    FdoExtension *bus = Bus->BusFdo;
    if (!SelectiveSuspendActive(bus) || Minor == IRP_MN_QUERY_DEVICE_RELATIONS || bus->SelectiveSuspendState == SsIdleState ||
        (bus->DevicePowerState != bus->SuspendDeviceState && bus->TargetDeviceState != bus->SuspendDeviceState))
        return;
    BOOLEAN wasSuspended = FALSE;
    ORVAUSB_SsIoBegin(Bus->BusDevice, bus, bus->Globals, &wasSuspended);
    ORVAUSB_SsFinishPendingResume(Bus->BusDevice, bus);
    ORVAUSB_SsIoEnd(bus, bus->Globals, wasSuspended, Irp);
    ORVAUSB_SsRearm(bus, bus->Globals, wasSuspended, Irp);
}

NTSTATUS HandleRemove(PDEVICE_OBJECT DeviceObject, BusExtension *Bus, FdoExtension *Fdo)
{
    if (IsCounted(Fdo)) {
        AddChildSettleTicks(Bus);
        UncountStart(Bus, Fdo, TRUE);
    }
    SetChildStartedMark(Fdo, 0);
    if (ChildIsMissing(Fdo)) {
        EnterChildState(Fdo, ChildDeleted);
        ORVACDCBUS_DeleteChildPdo(DeviceObject);
    } else {
        EnterChildState(Fdo, ChildAdded);
        NoteChildRemoved(Fdo);
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_ChildPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BusExtension *bus = fdo->Pdo != NULL ? BusOf(fdo->Pdo) : NULL;
    if (fdo->PnpState == ChildDeleted || bus == NULL)
        return ORVACDCBUS_OrphanPnp(DeviceObject, Irp, stack->MinorFunction);
    WakeBusDevice(bus, stack->MinorFunction, Irp);

    const BOOLEAN legacy = fdo->Globals->OsVersionCode == OS_VERSION_LEGACY;
    NTSTATUS status = Irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        EnterChildState(fdo, ChildStarted);
        NoteChildStarted(fdo);
        CountStart(bus, fdo);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        status = HandleRemove(DeviceObject, bus, fdo);
        break;
    case IRP_MN_STOP_DEVICE:
        if (IsCounted(fdo))
            UncountStart(bus, fdo, FALSE);
        SetChildStartedMark(fdo, 0);
        EnterChildState(fdo, ChildStopped);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = ORVACDCBUS_QueryTargetRelation(fdo, Irp, stack);
        break;
    case IRP_MN_QUERY_INTERFACE:
    case IRP_MN_QUERY_BUS_INFORMATION:
        return PassToLower(fdo, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        status = ORVACDCBUS_QueryChildCapabilities(fdo, Irp, stack);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (!legacy)
            status = ORVACDCBUS_QueryChildText(fdo, Irp, stack->Parameters.QueryDeviceText.DeviceTextType,
                                               stack->Parameters.QueryDeviceText.LocaleId);
        break;
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        if (legacy)
            return PassToLower(fdo, Irp);
        break;
    default:
        status = ORVACDCBUS_AnswerChildPnp(bus, fdo, Irp, stack);
        break;
    }
    return CompleteBusRequest(Irp, status);
}

/* The bus device's stack fills the record; the child then speaks for itself. */
NTSTATUS ORVACDCBUS_QueryChildCapabilities(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Fdo->LowerDevice == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ORVAUSB_ForwardIrpSync(Fdo->LowerDevice, Irp);
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    if (!NT_SUCCESS(status) || Fdo->Globals->OsVersionCode == OS_VERSION_LEGACY || capabilities == NULL)
        return status;
    ORVACDCBUS_AdjustChildCapabilities(Fdo, capabilities);
    return status;
}

VOID ORVACDCBUS_AdjustChildCapabilities(FdoExtension *Fdo, PDEVICE_CAPABILITIES Capabilities)
{
    PDEVICE_CAPABILITIES capabilities = Capabilities;
    const ULONG os = Fdo->Globals->OsVersionCode;
    auto *function = static_cast<FunctionRecord *>(Fdo->DriverExtension);
    FdoExtension *bus = FdoOf(Fdo->Pdo);
    capabilities->EjectSupported = 0;
    capabilities->D1Latency = 0;
    capabilities->D2Latency = 0;
    capabilities->D3Latency = 0;
    capabilities->Removable = os < kOsNeverRemovable && bus != NULL && bus->RemovableChildren != 0 ? 1 : 0;
    capabilities->SilentInstall = 0;
    capabilities->SurpriseRemovalOK = 0;
    capabilities->UINumber = kUnknownNumber;
    if (function != NULL && function->Interface != NULL)
        capabilities->Address = function->Interface->InterfaceNumber;
    capabilities->NoDisplayInUI = function != NULL && function->NoDisplayInUI ? 1 : 0;
    Fdo->SuspendDeviceState = ORVAUSB_SuspendStateFromCapabilities(capabilities);
}

NTSTATUS ORVACDCBUS_AnswerChildPnp(BusExtension *Bus, FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        AddChildSettleTicks(Bus);
        if (Fdo->InterfaceReferenceCount != 0)
            return STATUS_UNSUCCESSFUL;
        EnterChildState(Fdo, ChildRemovePending);
        return STATUS_SUCCESS;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        RestoreChildState(Fdo, ChildRemovePending);
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_STOP_DEVICE:
        EnterChildState(Fdo, ChildStopPending);
        return STATUS_SUCCESS;
    case IRP_MN_CANCEL_STOP_DEVICE:
        RestoreChildState(Fdo, ChildStopPending);
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_ID:
        return ORVACDCBUS_QueryChildId(Fdo, Irp, Stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        SetChildStartedMark(Fdo, 1);
        return Irp->IoStatus.Status;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return STATUS_UNSUCCESSFUL;
    case IRP_MN_SURPRISE_REMOVAL:
        EnterChildState(Fdo, ChildSurpriseRemoved);
        Bus->SuspendStateCode = SuspendStateDeviceGone;
        if (SelectiveSuspendActive(Bus->BusFdo))
            ORVACDCBUS_CompleteChildIdleIrps(Bus->BusFdo);
        SetChildStartedMark(Fdo, 0);
        return STATUS_SUCCESS;
    default:
        return Irp->IoStatus.Status;
    }
}

/* A deleted child answers STATUS_DELETE_PENDING (and its bus device notes it); the removal of a
 * child that has lost its parent deletes it; nothing else is done. */
NTSTATUS ORVACDCBUS_OrphanPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Minor)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo->PnpState == ChildDeleted) {
        if (fdo->Pdo != NULL && BusOf(fdo->Pdo) != NULL)
            BusOf(fdo->Pdo)->SuspendStateCode = SuspendStateDeleted;
        return CompleteBusRequest(Irp, STATUS_DELETE_PENDING);
    }
    if (Minor != IRP_MN_REMOVE_DEVICE)
        return CompleteBusRequest(Irp, STATUS_DELETE_PENDING);
    EnterChildState(FdoOf(DeviceObject), ChildDeleted);
    ORVACDCBUS_DeleteChildPdo(DeviceObject);
    return CompleteBusRequest(Irp, STATUS_SUCCESS);
}

/* A list a driver above placed is dropped with the references it holds. */
NTSTATUS ORVACDCBUS_QueryTargetRelation(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return Irp->IoStatus.Status;
    auto *placed = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    Irp->IoStatus.Information = 0;
    if (placed != NULL) {
        for (ULONG i = 0; i < placed->Count; i++)
            ObDereferenceObject(placed->Objects[i]);
        ExFreePool(placed);
    }
    auto *relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), Fdo->PoolTag));
    if (relations == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    relations->Count = 1;
    relations->Objects[0] = Fdo->DeviceObject;
    ObReferenceObject(Fdo->DeviceObject);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
