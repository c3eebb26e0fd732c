/*
 * The UART bridge's purge queue: each purge request purges locally, then, unless suppressed or
 * held back by the rate limit, carries the purge mask to the device (forgiving). The purge times
 * change only here, one request at a time. Up to DISPATCH_LEVEL.
 */
#include "converters.h"

namespace {

/* Whether this purge goes to the device; with the rate limit, now becomes the last purge time. */
BOOLEAN DevicePurgeDue(UartBridgeContext *Context)
{
    if (Context->SuppressDevicePurge != 0)
        return FALSE;
    if (Context->RateLimitPurgeMS == 0)
        return TRUE;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    const LONGLONG now = ticks.QuadPart * Context->TimeIncrement;
    Context->LastPurgeTime = now;
    if (now < Context->NextPurgeTime)
        return FALSE;
    Context->NextPurgeTime = now + (LONGLONG)Context->RateLimitPurgeMS * TIMEOUT_UNITS_PER_MS;
    return TRUE;
}

}  // namespace

extern "C" {

/* A request sent to the device leaves the queue first and completes with the device's answer;
 * the others complete from the queue. The result is the first request's. */
NTSTATUS ORVAMODEM_BridgePurgeWorker(PortExtension *Port)
{
    UartBridgeContext *context = BridgeContextOf(Port);
    PIRP irp = Port->CurrentPurge;
    NTSTATUS first = STATUS_SUCCESS;
    BOOLEAN isFirst = TRUE;
    while (irp != NULL) {
        const ULONG mask = ORVAMODEM_PurgeOnce(Port);
        NTSTATUS status = STATUS_SUCCESS;
        if (DevicePurgeDue(context)) {
            PIRP sent = irp;
            ORVAMODEM_NextIrp(Port, &Port->CurrentPurge, &Port->PurgeQueue, &irp, FALSE);
            status = ORVAMODEM_VendorRequestOut(Port, sent, BRIDGE_REQUEST_PURGE, (USHORT)mask, NULL, 0, 0,
                                                ORVAMODEM_MapRequestStatusEx);
        } else {
            ORVAMODEM_NextIrp(Port, &Port->CurrentPurge, &Port->PurgeQueue, &irp, TRUE);
        }
        if (isFirst)
            first = status;
        isFirst = FALSE;
    }
    return first;
}

}  /* extern "C" */
