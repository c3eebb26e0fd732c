/*
 * The purge queue: each purge request cancels the writes and reads it names and empties the
 * receive ring (within the purge heuristics); it never fails once queued.
 */
#include <port/modem_status.h>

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
        KIRQL irql;
        KeAcquireSpinLock(&Port->MainLock, &irql);
        const ULONG heuristics = Port->EnablePurgeHeuristics;
        if (heuristics == 0 || ((heuristics & kPurgeHeuristicsWhenReported) && Port->LastReportedInQueue != 0))
            Port->Ring->Read = Port->Ring->Write;
        KeReleaseSpinLock(&Port->MainLock, irql);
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
