/*
 * The PowerTraceRing writers: one record per call at the current position, which wraps
 * from 255 to 0, under the ring's own spin lock. Copies a record does not fill are zeroed.
 */
#include <framework/trace_ring.h>

namespace {

constexpr LONGLONG kMsPerDay = 24LL * 60 * 60 * 1000;

/* Event codes of a traced request packet. */
enum IrpEventCode {
    IrpWaitWakeCode = 0,
    IrpPowerSequenceCode = 1,
    IrpSetSystemFirstCode = 3,   /* S0 (working) to S5 (shutdown): 3 to 8 */
    IrpQuerySystemFirstCode = 9, /* 9 to 14 */
    IrpSetDeviceFirstCode = 15,  /* D0 to D3: 15 to 18 */
    IrpQueryDeviceFirstCode = 19, /* 19 to 22 */
    IrpNoRequestCode = 23,
    IrpOtherCode = 24,
};

/* Event codes of a power request the framework issues. */
enum PowerRequestCode { SetPowerFirstCode = 0, QueryPowerFirstCode = 4, WaitWakeCode = 8, OtherRequestCode = 9 };

/* The request's current stack location, or none while it is at no driver's location (not yet
 * sent, or a driver's own request back with its allocator). */
PIO_STACK_LOCATION CurrentLocationOf(PIRP Irp)
{
    if (Irp == NULL || Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount)
        return NULL;
    return IoGetCurrentIrpStackLocation(Irp);
}

ULONG IrpEventCodeOf(PIRP Irp)
{
    if (Irp == NULL)
        return IrpNoRequestCode;
    PIO_STACK_LOCATION stack = CurrentLocationOf(Irp);
    if (stack == NULL || stack->MajorFunction != IRP_MJ_POWER)
        return IrpOtherCode;
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE)
        return IrpWaitWakeCode;
    if (stack->MinorFunction == IRP_MN_POWER_SEQUENCE)
        return IrpPowerSequenceCode;
    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER)
        return IrpOtherCode;
    const BOOLEAN set = stack->MinorFunction == IRP_MN_SET_POWER;
    if (stack->Parameters.Power.Type == SystemPowerState) {
        ULONG s = stack->Parameters.Power.State.SystemState;
        if (s < PowerSystemWorking || s > PowerSystemShutdown)
            return IrpOtherCode;
        return (set ? IrpSetSystemFirstCode : IrpQuerySystemFirstCode) + (s - PowerSystemWorking);
    }
    ULONG d = stack->Parameters.Power.State.DeviceState;
    if (d < PowerDeviceD0 || d > PowerDeviceD3)
        return IrpOtherCode;
    return (set ? IrpSetDeviceFirstCode : IrpQueryDeviceFirstCode) + (d - PowerDeviceD0);
}

/* Fills the next record; Irp, when given, is copied with its current stack location. */
VOID Write(FdoExtension *Fdo, ULONG Kind, ULONG Label, ULONG EventCode, ULONGLONG Value, PVOID Object,
           PVOID SecondObject, PIRP Irp)
{
    if (Fdo == NULL || Fdo->TraceBlock == NULL)
        return;
    ULONG timeMs = ORVAUSB_GetTimeOfDayMs();
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Fdo->TraceLock);
    ULONG at = Fdo->TraceNext;
    PowerTraceBlock *block = Fdo->TraceBlock;
    PowerTraceRecord *record = &block->Records[at];
    record->Kind = Kind;
    record->Label = Label;
    record->TimeMs = timeMs;
    record->Value = Value;
    record->EventCode = EventCode;
    record->Object = Object;
    record->SecondObject = SecondObject;
    PIO_STACK_LOCATION stack = CurrentLocationOf(Irp);
    if (Irp != NULL)
        RtlCopyMemory(&block->Irps[at], Irp, sizeof(IRP));
    else
        RtlZeroMemory(&block->Irps[at], sizeof(IRP));
    if (stack != NULL)
        RtlCopyMemory(&block->Stacks[at], stack, sizeof(IO_STACK_LOCATION));
    else
        RtlZeroMemory(&block->Stacks[at], sizeof(IO_STACK_LOCATION));
    Fdo->TraceNext = (at + 1) % POWER_TRACE_ENTRIES;
    KeReleaseSpinLock(&Fdo->TraceLock, irql);
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_AllocateTraceRing(FdoExtension *Fdo)
{
    KeInitializeSpinLock(&Fdo->TraceLock);
    Fdo->TraceNext = 0;
    Fdo->TraceBlock = static_cast<PowerTraceBlock *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerTraceBlock), FRAMEWORK_TRACE_TAG));
    if (Fdo->TraceBlock == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(Fdo->TraceBlock, sizeof(PowerTraceBlock));
    return STATUS_SUCCESS;
}

VOID ORVAUSB_FreeTraceRing(FdoExtension *Fdo)
{
    if (Fdo->TraceBlock != NULL)
        ExFreePoolWithTag(Fdo->TraceBlock, FRAMEWORK_TRACE_TAG);
    Fdo->TraceBlock = NULL;
}

ULONG ORVAUSB_GetTimeOfDayMs(void)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG)((now.QuadPart / 10000) % kMsPerDay);
}

VOID ORVAUSB_TracePowerRequest(FdoExtension *Fdo, ULONG Label, UCHAR MinorFunction, DEVICE_POWER_STATE State,
                               ULONGLONG Value, PVOID Object)
{
    ULONG code = OtherRequestCode;
    const BOOLEAN deviceState = State >= PowerDeviceD0 && State <= PowerDeviceD3;
    if (MinorFunction == IRP_MN_SET_POWER && deviceState)
        code = SetPowerFirstCode + (State - PowerDeviceD0);
    else if (MinorFunction == IRP_MN_QUERY_POWER && deviceState)
        code = QueryPowerFirstCode + (State - PowerDeviceD0);
    else if (MinorFunction == IRP_MN_WAIT_WAKE)
        code = WaitWakeCode;
    Write(Fdo, TracePowerRequestKind, Label, code, Value, Object, Fdo != NULL ? Fdo->DeviceObject : NULL, NULL);
}

VOID ORVAUSB_TraceIrp(FdoExtension *Fdo, ULONG Label, PIRP Irp, ULONGLONG Value)
{
    Write(Fdo, TraceIrpKind, Label, IrpEventCodeOf(Irp), Value, Irp, Fdo != NULL ? Fdo->DeviceObject : NULL, Irp);
}

VOID ORVAUSB_TraceEvent(FdoExtension *Fdo, ULONG Kind, ULONG Label, ULONG StateCode, PIRP Irp, ULONGLONG Value)
{
    Write(Fdo, Kind, Label, StateCode, Value, Irp, Fdo != NULL ? Fdo->DeviceObject : NULL, Irp);
}

#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_InitTraceRing(FdoExtension *Fdo) { return ORVAUSB_AllocateTraceRing(Fdo); }

VOID ORVAUSB_TraceChildIrp(FdoExtension *Fdo, PIRP Irp, PDEVICE_OBJECT DeviceObject, ULONG Label)
{
    if (Irp == NULL)
        return;
    Write(Fdo, TraceIrpKind, Label, TRACE_CHILD_IRP_EVENT_CODE, (ULONGLONG)(ULONG_PTR)DeviceObject, Irp,
          DeviceObject, Irp);
}
#endif

}  /* extern "C" */
