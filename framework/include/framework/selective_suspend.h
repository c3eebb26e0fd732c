/*
 * Selective suspend of framework devices, as far as the dispatchers take part: the steps
 * around a request that wake an idle-suspended device and re-arm the idle detection.
 */
#pragma once

#include "extension.h"

/* Bits of the selective-suspend flags that the dispatchers use. */
#define SS_FLAG_IO_IN_PROGRESS 0x10u         /* bit 4 */
#define SS_FLAG_POWER_ENDING_SUSPEND 0x800u  /* bit 11 */

/* SelectiveSuspendState */
enum SelectiveSuspendStateCode {
    SsIdleState = 0,
    SsIdleRequestPending = 1,
    SsPoweringDown = 2,
    SsSuspended = 3,
    SsResuming = 4,
    SsIdleRequestCompleted = 5,
};

extern "C" {

/* DISPATCH_LEVEL or below. Before a request: resumes a suspended device (*WasSuspended set). */
VOID ORVAUSB_SsIoBegin(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, DriverGlobals *Globals,
                       BOOLEAN *WasSuspended);
/* Reopens I/O after a resume whose power-up has finished, when no one has yet. */
VOID ORVAUSB_SsFinishPendingResume(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo);
/* Around the driver's hook, and after it; both touch nothing unless WasSuspended is set. */
VOID ORVAUSB_SsIoEnd(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp);
VOID ORVAUSB_SsRearm(FdoExtension *Fdo, DriverGlobals *Globals, BOOLEAN WasSuspended, PIRP Irp);
/* TRUE while a resume has powered the device up but not yet reopened I/O: requests then go on
 * to the hook instead of the hold queue. */
BOOLEAN ORVAUSB_SsResumeInProgress(FdoExtension *Fdo);

}  /* extern "C" */
