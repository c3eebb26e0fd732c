/*
 * I/O references (the requests inside the framework's dispatchers, so that stop, power-down
 * and removal can wait for them) and the HoldQueue that parks requests while a device does
 * not accept I/O. Both are guarded by the FdoExtension's ExtensionLock, which is never held
 * while a request is completed or re-dispatched, nor together with the cancel spin lock.
 */
#pragma once

#include "extension.h"

extern "C" {

/* DISPATCH_LEVEL or below. Each takes or drops one reference and updates the events. */
NTSTATUS ORVAUSB_AcquireIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ORVAUSB_AcquirePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ORVAUSB_ReleaseIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ORVAUSB_ReleasePowerIo(PDEVICE_OBJECT DeviceObject, PIRP Irp);
/* PASSIVE_LEVEL, once by the removal: drops the removal request's reference, waits until every
 * other request has released its own, then sleeps RemoveDelayInMsec. */
VOID ORVAUSB_ReleaseIoAndWaitForRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* DISPATCH_LEVEL or below. Parks the request in the HoldQueue with the routine that
 * re-dispatches it: STATUS_PENDING, or STATUS_CANCELLED (completed) when it was cancelled. */
NTSTATUS ORVAUSB_HoldIrp(FdoExtension *Fdo, PIRP Irp, PDRIVER_DISPATCH Redispatch);
/* The dispatchers' hold: decides and parks in one hold of ExtensionLock, so a request is never
 * parked after I/O has been reopened. Returns FALSE (nothing done) while the device accepts
 * requests of this major function; else *Status is ORVAUSB_HoldIrp's result, or the failure
 * of held I/O the request was completed with. */
BOOLEAN ORVAUSB_HoldIrpIfHeld(FdoExtension *Fdo, PIRP Irp, PDRIVER_DISPATCH Redispatch, BOOLEAN ResumeInProgress,
                              NTSTATUS *Status);
/* DISPATCH_LEVEL or below. Drains the HoldQueue while I/O is open: re-dispatches each request,
 * or fails it with STATUS_DELETE_PENDING after removal (or with the failure of held I/O);
 * cancelled ones get STATUS_CANCELLED. */
VOID ORVAUSB_ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject);
/* DISPATCH_LEVEL or below. While I/O is held, held requests and those that would be held fail
 * with Status (a failure status) instead of waiting, until the acceptance next changes. */
VOID ORVAUSB_FailHeldIo(PDEVICE_OBJECT DeviceObject, NTSTATUS Status);
/* The cancel routine of a held request. */
DRIVER_CANCEL ORVAUSB_CancelHeldIrp;

}  /* extern "C" */
