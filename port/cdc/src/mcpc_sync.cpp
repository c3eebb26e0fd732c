/*
 * The synchronous MCPC wrappers that the port's start, stop and power hooks call: each sends
 * one transaction and waits, without a time-out, for its final status, which the transaction
 * always reports within about a second (the answer timer). PASSIVE_LEVEL only; above it nothing
 * is sent.
 */
#include "cdc_internal.h"

namespace {

VOID InitWaitRecord(McpcWaitRecord *Waiter)
{
    KeInitializeEvent(&Waiter->Event, NotificationEvent, FALSE);
    Waiter->Status = STATUS_PENDING;
}

NTSTATUS WaitForTransaction(McpcWaitRecord *Waiter)
{
    KeWaitForSingleObject(&Waiter->Event, Executive, KernelMode, FALSE, NULL);
    return Waiter->Status;
}

/* An object the wrappers act on: with its device, the device's extension and the MCPC flag. */
BOOLEAN IsMcpcObject(const CdcClassObject *Object)
{
    return FdoOfObject(Object) != NULL && Object->McpcFlag != 0;
}

}  // namespace

extern "C" {

/* The link and mode come from MCPCOperationalLink and MCPCOperationalMode; the request carries
 * its own two data bytes, so no notification buffer is needed. Success shows as LinkActive. */
VOID ORVACDC_ActivateLinkSync(CdcClassObject *Object)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL || !IsMcpcObject(Object))
        return;
    FdoExtension *fdo = FdoOfObject(Object);
    Object->LinkToSend = (USHORT)FrameworkParameterOf(fdo, MCPCOperationalLinkParam);
    Object->ModeToSend = (UCHAR)FrameworkParameterOf(fdo, MCPCOperationalModeParam);
    const UCHAR data[MCPC_OPERATIONAL_LINK_DATA_LENGTH] = {MCPC_OPERATIONAL_LINK_MARK, Object->ModeToSend};
    McpcWaitRecord waiter;
    InitWaitRecord(&waiter);
    ORVACDC_SendActivateLink(Object, Object->LinkToSend, sizeof data, data, &waiter);
    WaitForTransaction(&waiter);
}

/* Whether or not a release was sent, notification processing is stopped once. */
NTSTATUS ORVACDC_DeactivateLinkSync(CdcClassObject *Object)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_NONCONTINUABLE_EXCEPTION;
    if (!IsMcpcObject(Object))
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (Object->LinkActive) {
        McpcWaitRecord waiter;
        InitWaitRecord(&waiter);
        ORVACDC_SendDeactivateLink(Object, Object->LinkToSend, &waiter);
        status = WaitForTransaction(&waiter);
    }
    ORVACDC_StopNotificationProcessingExGen(Object);
    return status;
}

/* The MCPC flag is the caller's to check. */
NTSTATUS ORVACDC_SetModeSync(CdcClassObject *Object, USHORT Mode)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_NONCONTINUABLE_EXCEPTION;
    McpcWaitRecord waiter;
    InitWaitRecord(&waiter);
    ORVACDC_SendModeRequest(Object, Mode, &waiter);
    return WaitForTransaction(&waiter);
}

}  /* extern "C" */
