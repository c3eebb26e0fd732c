/*
 * The read and write paths: the read and write hooks, the read and write queues' start routines,
 * the copy from the ring into a read, the feeding of a waiting read, the write pieces and their
 * completion, the OUT-pipe reset and abort, and the DPCs of both paths (context: the
 * PortExtension).
 */
#pragma once

#include "creation.h"
#include "queues.h"

extern "C" {

DRIVER_DISPATCH ORVAMODEM_Read;
DRIVER_DISPATCH ORVAMODEM_Write;
/* The read and write hooks' common part: the error-abort gate, Information 0, a zero Length
 * completed at once with STATUS_SUCCESS, otherwise the read or the write queue. */
NTSTATUS ORVAMODEM_QueueTransferRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Length, BOOLEAN Write);
/* -10 000 x Milliseconds in 100-ns units (a relative due time), saturated at the longest one. */
LONGLONG ORVAMODEM_RelativeDueTime(ULONGLONG Milliseconds);

/* The read queue's start routine, for the current read and each next one it completes itself. */
SerialStartRoutine ORVAMODEM_StartRead;
/* DISPATCH_LEVEL or below; takes the main spin lock around the positions, copies outside it.
 * Copies from the ring into the current read; a chunk whose read position moved meanwhile (a
 * purge) is dropped. Returns the bytes copied. */
ULONG ORVAMODEM_CopyRingToRead(PortExtension *Port);
/* DISPATCH_LEVEL or below; the caller has taken the read-waiting-for-data mark (cleared it under
 * the main spin lock). Copies into the current read, then sets the mark again while the read needs
 * bytes or queues its completion when it has them; when another holder has decided the read
 * meanwhile, lets go of the read's data reference itself. */
VOID ORVAMODEM_FeedRead(PortExtension *Port);
/* Under the cancel and main spin locks: arms a waiting read (mark, interval state, reference bits
 * 0x1 and 0x2, the cancel routine). FALSE. */
BOOLEAN ORVAMODEM_SetReadCancel(PortExtension *Port);
/* Under the second spin lock (ORVAMODEM_CompleteCurrentIrp): the data reference goes with the
 * mark when no feed holds it. FALSE. */
BOOLEAN ORVAMODEM_ReleaseReadRef(PVOID Port);
/* The cancel routine of a waiting read. */
DRIVER_CANCEL ORVAMODEM_CancelRead;

/* The write queue's start routine, for the current write and each next one it finishes itself. */
SerialStartRoutine ORVAMODEM_StartWrite;
/* The write queue's next routine: a write leaving the queue leaves the queued output count, a
 * flush that becomes current completes at once, and an emptied queue gets the transmit-empty check. */
SerialNextRoutine ORVAMODEM_NextWrite;
/* Called with the cancel spin lock held, which it releases: sends the current write's first
 * piece. STATUS_PENDING. */
NTSTATUS ORVAMODEM_TransmitWrite(PortExtension *Port, KIRQL CancelIrql);
/* DISPATCH_LEVEL or below. Fill the transmit URB for the next piece of Length bytes at Data (or a
 * zero-length packet) and set up the write request's next location;
 * STATUS_MORE_PROCESSING_REQUIRED: the personality has taken the request over. */
NTSTATUS ORVAMODEM_BuildTxUrb(PDEVICE_OBJECT DeviceObject, PIRP Write, PURB Urb, PUCHAR Data, ULONG Length);
NTSTATUS ORVAMODEM_BuildZeroLengthUrb(PDEVICE_OBJECT DeviceObject, PIRP Write, PURB Urb);
NTSTATUS ORVAMODEM_BuildPaddedTxUrb(PortExtension *Port, PIRP Write, PURB Urb, PUCHAR Data, ULONG Length);
/* Completion of the write request's pieces (context: the PortExtension). */
IO_COMPLETION_ROUTINE ORVAMODEM_WriteUrbDone;
/* After a piece: counts what it delivered and sends the next one, or finishes the write through the
 * write-complete DPC. STATUS_MORE_PROCESSING_REQUIRED. */
NTSTATUS ORVAMODEM_ContinueWrite(PDEVICE_OBJECT DeviceObject, PIRP Write, PortExtension *Port);
/* Under the second spin lock (with the cancel spin lock held): SERIAL_EV_TXEMPTY when the queue
 * has run empty after a transmission. FALSE. */
BOOLEAN ORVAMODEM_CheckTxEmpty(PVOID Port);

/* DISPATCH_LEVEL or below. Resets the OUT pipe, one reset at a time (STATUS_UNSUCCESSFUL while
 * another is under way); its completion goes on with the current write unless the port's reset
 * without continuation is set. */
NTSTATUS ORVAMODEM_ResetTxPipe(FdoExtension *Fdo);
/* The same, TRUE when the reset's completion has run or will run (the write goes on there). */
BOOLEAN ORVAMODEM_StartOutReset(FdoExtension *Fdo);
/* Completion of the OUT-pipe reset (context: the FdoExtension). */
IO_COMPLETION_ROUTINE ORVAMODEM_ResetTxPipeDone;
/* Aborts the OUT pipe's transfers; at PASSIVE_LEVEL waits until the abort has completed. */
NTSTATUS ORVAMODEM_AbortTxPipe(PDEVICE_OBJECT DeviceObject);
/* Completion of the abort (context: the PortExtension): frees its request and URB. */
IO_COMPLETION_ROUTINE ORVAMODEM_AbortTxPipeDone;

KDEFERRED_ROUTINE ORVAMODEM_ReadCompleteDpc;
KDEFERRED_ROUTINE ORVAMODEM_ReadTotalTimeoutDpc;
KDEFERRED_ROUTINE ORVAMODEM_ReadIntervalTimeoutDpc;
KDEFERRED_ROUTINE ORVAMODEM_WriteCompleteDpc;
KDEFERRED_ROUTINE ORVAMODEM_WriteTimeoutDpc;

}  /* extern "C" */
