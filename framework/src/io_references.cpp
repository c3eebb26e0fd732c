/*
 * I/O references: IoCount counts the requests inside the framework's dispatchers and
 * handlers, PowerIoCount those of them that are power requests. The events let stop,
 * power-down and removal wait: IoQuietEvent for "only the waiter's own reference left",
 * RemoveEvent for the last release during removal, PowerDrainEvent for "only power
 * references left". Every change happens in one hold of ExtensionLock.
 */
#include <framework/io_references.h>

namespace {

/* Under ExtensionLock. */
VOID UpdatePowerDrain(FdoExtension *Fdo)
{
    if (Fdo->PowerIoCount >= Fdo->IoCount)
        KeSetEvent(&Fdo->PowerDrainEvent, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&Fdo->PowerDrainEvent);
}

/* Under ExtensionLock. */
VOID Increment(FdoExtension *Fdo)
{
    if (Fdo->IoCount < 0)
        return;
    if (InterlockedIncrement(&Fdo->IoCount) == 2)
        KeClearEvent(&Fdo->IoQuietEvent);
}

/* Under ExtensionLock. */
VOID Decrement(FdoExtension *Fdo)
{
    if (Fdo->IoCount <= 0)
        return;
    LONG now = InterlockedDecrement(&Fdo->IoCount);
    if (now == 1)
        KeSetEvent(&Fdo->IoQuietEvent, IO_NO_INCREMENT, FALSE);
    else if (now == 0 && Fdo->PnpState == PnpRemoving)
        KeSetEvent(&Fdo->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS Acquire(PDEVICE_OBJECT DeviceObject, BOOLEAN Power)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&fdo->ExtensionLock);
    Increment(fdo);
    if (Power)
        InterlockedIncrement(&fdo->PowerIoCount);
    UpdatePowerDrain(fdo);
    KeReleaseSpinLock(&fdo->ExtensionLock, irql);
    return STATUS_SUCCESS;
}

VOID Release(PDEVICE_OBJECT DeviceObject, BOOLEAN Power)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&fdo->ExtensionLock);
    if (Power && fdo->PowerIoCount > 0)
        InterlockedDecrement(&fdo->PowerIoCount);
    Decrement(fdo);
    UpdatePowerDrain(fdo);
    KeReleaseSpinLock(&fdo->ExtensionLock, irql);
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_AcquireIo(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return Acquire(DeviceObject, FALSE);
}

NTSTATUS ORVAUSB_AcquirePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    return Acquire(DeviceObject, TRUE);
}

VOID ORVAUSB_ReleaseIo(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    Release(DeviceObject, FALSE);
}

VOID ORVAUSB_ReleasePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    Release(DeviceObject, TRUE);
}

VOID ORVAUSB_ReleaseIoAndWaitForRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return;
    KeClearEvent(&fdo->RemoveEvent);
    if (fdo->IoCount < 1)
        return;
    if (InterlockedDecrement(&fdo->IoCount) >= 1)
        KeWaitForSingleObject(&fdo->RemoveEvent, Executive, KernelMode, FALSE, NULL);
    ULONG delayMs = fdo->FrameworkParameters != NULL ? fdo->FrameworkParameters[RemoveDelayInMsecParam].Value
                                                     : (ULONG)FrameworkParameterTable[RemoveDelayInMsecParam].Default;
    LARGE_INTEGER delay;
    delay.QuadPart = -(LONGLONG)delayMs * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

}  /* extern "C" */
