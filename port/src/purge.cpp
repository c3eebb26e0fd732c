/*
 * The purge queue: each purge request cancels the writes and reads it names and empties the
 * receive ring (within the purge heuristics), restarting a reception that a full ring paused; it
 * never fails once queued. There is no transmit buffer to clear.
 */
#include <port/modem_status.h>

#include <port/personality.h>

namespace {

constexpr ULONG kPurgeHeuristicsWhenReported = 0x1;   /* empty the ring only after a reported count */

}  // namespace

extern "C" {

ULONG ORVAMODEM_PurgeOnce(PortExtension *Port)
{
    PIRP irp = Port->CurrentPurge;
    const ULONG mask = *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
    if (mask & SERIAL_PURGE_TXABORT)
        ORVAMODEM_CancelQueue(Port->DeviceObject, &Port->WriteQueue, &Port->CurrentWrite);
    if (mask & SERIAL_PURGE_RXABORT)
        ORVAMODEM_CancelQueue(Port->DeviceObject, &Port->ReadQueue, &Port->CurrentRead);
    /* SERIAL_PURGE_TXCLEAR: there is no transmit buffer. */
    if (mask & SERIAL_PURGE_RXCLEAR) {
        /* The receive flags are the cancel spin lock's, the ring the main lock's: one hold of both. */
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        KIRQL irql;
        KeAcquireSpinLock(&Port->MainLock, &irql);
        const ULONG heuristics = Port->EnablePurgeHeuristics;
        if (heuristics == 0 || ((heuristics & kPurgeHeuristicsWhenReported) && Port->LastReportedInQueue != 0))
            Port->Ring->Read = Port->Ring->Write;
        const BOOLEAN paused = Port->ReceiveStarted && !Port->ReceiveArmed;
        KeReleaseSpinLock(&Port->MainLock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        /* The restart claims the armed flag itself, so a read restarting it too sends one transfer. */
        const PortPersonality *p = Port->Personality;
        if (paused && p != NULL && p->RestartReceive != NULL &&
            (p->CheckReceiveSpace == NULL || p->CheckReceiveSpace(Port->DeviceObject, 0) == STATUS_SUCCESS))
            p->RestartReceive(Port->DeviceObject);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return mask;
}

NTSTATUS ORVAMODEM_PurgeWorker(PortExtension *Port)
{
    PIRP irp = Port->CurrentPurge;
    while (irp != NULL) {
        ORVAMODEM_PurgeOnce(Port);
        ORVAMODEM_NextIrp(Port, &Port->CurrentPurge, &Port->PurgeQueue, &irp, TRUE);
    }
    return STATUS_SUCCESS;
}

}  /* extern "C" */
