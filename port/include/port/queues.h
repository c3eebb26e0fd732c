/*
 * The port's request queues (read, write, mask, purge): start or queue, the next request,
 * completion of the current request by its last holder, and cancellation. While a request is the
 * current one of a queue, the fourth argument word of its stack location holds its reference bits
 * (SERIAL_REF_*), each a holder that must let go before it completes; the bits change under the
 * main spin lock, the queues and current requests under the cancel spin lock.
 */
#pragma once

#include "extension.h"

#include <framework/sync_calls.h>

/* A queue's start routine: starts the queue's new current request, which it completes or pends. */
typedef NTSTATUS SerialStartRoutine(PortExtension *Port);
/* A queue's next routine: makes the queue's next request current (*NewCurrent, or null) and
 * completes the old one when Complete is set. */
typedef VOID SerialNextRoutine(PortExtension *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *NewCurrent,
                               BOOLEAN Complete);

/* The reference word of a current request, and its changes under the main spin lock. */
inline ULONG_PTR ORVAMODEM_ReferenceWord(PIRP Irp)
{
    return reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4);
}
inline VOID ORVAMODEM_SetReferenceWord(PIRP Irp, ULONG_PTR Word)
{
    IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(Word);
}

extern "C" {

/* Below DISPATCH_LEVEL or at it; takes the cancel spin lock. Makes the request current and returns
 * the start routine's result when the queue is idle; otherwise queues it (STATUS_PENDING) or
 * completes it when it is already cancelled (STATUS_CANCELLED). A write's length joins the queued
 * output count. */
NTSTATUS ORVAMODEM_StartOrQueue(PortExtension *Port, PIRP Irp, SerialIrpQueue *Queue, PIRP *Current,
                                SerialStartRoutine *Start);
/* DISPATCH_LEVEL or below; takes the cancel spin lock. The plain next routine of every queue. */
SerialNextRoutine ORVAMODEM_NextIrp;
/* Called with the cancel spin lock held (acquired into CancelIrql), which it releases. Lets go of
 * ReferenceBit and of the holders it can take back (cancel routine, timers); the last holder
 * completes the request with Status, through Next and Start when given. */
VOID ORVAMODEM_CompleteCurrentIrp(PortExtension *Port, LockedRoutine *Synchronize, KIRQL CancelIrql, NTSTATUS Status,
                                  PIRP *Current, SerialIrpQueue *Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer,
                                  SerialStartRoutine *Start, SerialNextRoutine *Next, ULONG ReferenceBit);
/* DISPATCH_LEVEL or below. Cancels the waiting requests, last first, then the current one. */
VOID ORVAMODEM_CancelQueue(PDEVICE_OBJECT DeviceObject, SerialIrpQueue *Queue, PIRP *Current);
/* DISPATCH_LEVEL or below. The write, read, purge and mask queues, the held wait, and an OUT-pipe
 * reset that a halted pipe holds up. */
VOID ORVAMODEM_CancelAllIrps(PortExtension *Port);
/* The cancel routine of a waiting request: completes it with STATUS_CANCELLED. */
DRIVER_CANCEL ORVAMODEM_CancelQueuedIrp;

}  /* extern "C" */
