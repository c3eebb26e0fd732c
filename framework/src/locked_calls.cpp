/* Two routines for work under a lock: a call under a spin lock, and a cancel under the cancel spin lock. */
#include <framework/sync_calls.h>

extern "C" {

BOOLEAN ORVAUSB_CallUnderSpinLock(PKSPIN_LOCK Lock, LockedRoutine *Routine, PVOID Context)
{
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    BOOLEAN result = Routine(Context);
    KeReleaseSpinLock(Lock, irql);
    return result;
}

BOOLEAN ORVAUSB_CancelIrpLocked(PIRP Irp, PKIRQL SavedIrql)
{
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    Irp->Cancel = TRUE;
    Irp->CancelIrql = *SavedIrql;
    if (routine == NULL)
        return FALSE;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    IoAcquireCancelSpinLock(SavedIrql);
    return TRUE;
}

}  /* extern "C" */
