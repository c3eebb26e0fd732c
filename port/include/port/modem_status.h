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

extern "C" {

/* DISPATCH_LEVEL or below; takes the main spin lock. Takes the line bits (4 to 7) of NewStatus into
 * the modem-status byte with change bits for the lines that changed, and raises their wait events;
 * returns the new byte. The request is not looked at. */
UCHAR ORVAMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR NewStatus);
/* DISPATCH_LEVEL or below; takes the cancel spin lock unless CancelLockHeld. The events that pass
 * the wait mask join the event history; returns them. */
ULONG ORVAMODEM_SignalEvents(PortExtension *Port, ULONG Events, BOOLEAN CancelLockHeld);
/* The mask queue's start routine (SET_WAIT_MASK, WAIT_ON_MASK). */
SerialStartRoutine ORVAMODEM_StartMaskIrp;
/* The purge queue's start routine: one purge pass for each purge request. */
SerialStartRoutine ORVAMODEM_PurgeWorker;
/* One purge pass for the current purge request; returns its purge mask. */
ULONG ORVAMODEM_PurgeOnce(PortExtension *Port);

KDEFERRED_ROUTINE ORVAMODEM_ErrorAbortDpc;
KDEFERRED_ROUTINE ORVAMODEM_CompleteWaitDpc;
KDEFERRED_ROUTINE ORVAMODEM_PollTimerDpc;

/* PASSIVE_LEVEL, at creation on OsVersionCode 4 to 12: the poller's IRP, timer, DPC and event. */
NTSTATUS ORVAMODEM_InitStatusPoller(PDEVICE_OBJECT DeviceObject);

}  /* extern "C" */
