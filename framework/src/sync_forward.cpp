/*
 * Synchronous forwarding of a request to the lower device, and the labelled timed wait that
 * refuses to block above PASSIVE_LEVEL.
 */
#include <framework/sync_calls.h>

extern "C" {

/* Invoked on success, error and cancel: the waiting caller takes the request back. */
NTSTATUS ORVAUSB_SyncIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ORVAUSB_CallDriverSync(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, ORVAUSB_SyncIrpCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(LowerDevice, Irp) == STATUS_PENDING) {
        while (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        }
    }
    return Irp->IoStatus.Status;
}

NTSTATUS ORVAUSB_ForwardIrpSync(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return ORVAUSB_CallDriverSync(LowerDevice, Irp);
}

NTSTATUS ORVAUSB_WaitForObject(PVOID Object, PLARGE_INTEGER Timeout, ULONG DebugLevel, PCSTR Label)
{
    UNREFERENCED_PARAMETER(DebugLevel);
    UNREFERENCED_PARAMETER(Label);
    const BOOLEAN poll = Timeout != NULL && Timeout->QuadPart == 0;
    KIRQL irql = KeGetCurrentIrql();
    if (poll ? irql > DISPATCH_LEVEL : irql > PASSIVE_LEVEL)
        return STATUS_NONCONTINUABLE_EXCEPTION;
    return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, Timeout);
}

}  /* extern "C" */
