/*
 * The port's view of the modem lines and its wait events, the mask and purge queues' start
 * routines, the error abort, and the ModemStatusPoller of the converter personalities.
 */
#pragma once

#include "queues.h"

/* The modem-status byte, in the layout of the modem-status register: line states in bits 4 to 7,
 * the change of each since the last update in bits 0 to 3 (a change of RI either way for TERI). */
#define MODEM_STATUS_DCTS 0x01
#define MODEM_STATUS_DDSR 0x02
#define MODEM_STATUS_TERI 0x04
#define MODEM_STATUS_DDCD 0x08
#define MODEM_STATUS_CTS 0x10
#define MODEM_STATUS_DSR 0x20
#define MODEM_STATUS_RI 0x40
#define MODEM_STATUS_DCD 0x80
#define MODEM_STATUS_LINES 0xF0

/* Marks in the poll IRP's reference word: a poll is in flight (the control-request layer hands
 * such an IRP back to the poller), and the 50 ms re-arm timer is set. */
#define POLL_MARK_IN_FLIGHT 0x20u
#define POLL_MARK_TIMER_SET 0x08u
/* The re-arm: 50 ms, relative. */
#define POLL_INTERVAL (-500000LL)
/* The GET_MODEMSTATUS slot of a SerialIoctlTable, through which the poller polls. */
#define POLL_IOCTL_SLOT 25u

extern "C" {

/* DISPATCH_LEVEL or below; takes the main spin lock. Takes the line bits (4 to 7) of NewStatus into
 * the modem-status byte with change bits for the lines that changed, and raises their wait events;
 * returns the new byte. The request is not looked at. */
UCHAR ORVAMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR NewStatus);
/* DISPATCH_LEVEL or below; takes the cancel spin lock unless CancelLockHeld. The events that pass
 * the wait mask join the event history; returns them. */
ULONG ORVAMODEM_SignalEvents(PortExtension *Port, ULONG Events, BOOLEAN CancelLockHeld);
/* The mask queue's start routine (SET_WAIT_MASK, WAIT_ON_MASK); the status of the first request
 * it handled. A WAIT_ON_MASK becomes the held wait. */
SerialStartRoutine ORVAMODEM_StartMaskIrp;
/* Under the second spin lock (through ORVAUSB_CallUnderSpinLock) with the cancel spin lock held;
 * context the PortExtension; FALSE. Arming the held wait (the history delivered at once when there
 * is one), applying the current SET_WAIT_MASK (an armed wait completes with 0), and detaching a
 * cancelled wait that is still armed. */
LockedRoutine ORVAMODEM_ArmWait;
LockedRoutine ORVAMODEM_ApplyWaitMask;
LockedRoutine ORVAMODEM_DetachWaitIrp;
/* The held wait's cancel routine. */
DRIVER_CANCEL ORVAMODEM_CancelWait;
/* The purge queue's start routine: one purge pass for each purge request. */
SerialStartRoutine ORVAMODEM_PurgeWorker;
/* One purge pass for the current purge request; returns its purge mask. */
ULONG ORVAMODEM_PurgeOnce(PortExtension *Port);

KDEFERRED_ROUTINE ORVAMODEM_ErrorAbortDpc;
KDEFERRED_ROUTINE ORVAMODEM_CompleteWaitDpc;
KDEFERRED_ROUTINE ORVAMODEM_PollTimerDpc;

/* PASSIVE_LEVEL, at creation on OsVersionCode 4 to 12: the poller's IRP, timer, DPC and event. */
NTSTATUS ORVAMODEM_InitStatusPoller(PDEVICE_OBJECT DeviceObject);
/* DISPATCH_LEVEL or below. Starts the loop with one poll; its status (STATUS_PENDING: started). */
NTSTATUS ORVAMODEM_StartStatusPoller(FdoExtension *Fdo);
/* PASSIVE_LEVEL. Ends a loop that runs (a poll in flight is cancelled) and waits until it has;
 * STATUS_SUCCESS. */
NTSTATUS ORVAMODEM_StopStatusPoller(PDEVICE_OBJECT DeviceObject);
/* DISPATCH_LEVEL or below; takes the cancel and main spin locks. One poll through slot 25 of the
 * port's table on the poll IRP; its status. The after-poll routine given is not used. */
NTSTATUS ORVAMODEM_PollModemStatus(FdoExtension *Fdo, PollRoutine *AfterPoll);
/* The poll completion: the poll has ended (the poll IRP's status says how). Runs the after-poll
 * routine; STATUS_MORE_PROCESSING_REQUIRED always (the poll IRP stays the port's). */
PollRoutine ORVAMODEM_PollIrpDone;
/* The after-poll routine: success re-arms the 50 ms timer (STATUS_MORE_PROCESSING_REQUIRED); a
 * cancelled or failed poll ends the loop. */
PollRoutine ORVAMODEM_PollDone;

}  /* extern "C" */
