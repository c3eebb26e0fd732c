/*
 * The read and write paths: the read and write hooks, the write queue's start and next routines
 * and the transmit-empty check, and the DPCs of both paths (context: the PortExtension).
 */
#pragma once

#include "queues.h"

extern "C" {

DRIVER_DISPATCH ORVAMODEM_Read;
DRIVER_DISPATCH ORVAMODEM_Write;

/* The write queue's start routine, for the current write and each next one it finishes itself. */
SerialStartRoutine ORVAMODEM_StartWrite;
/* The write queue's next routine: a write leaving the queue leaves the queued output count, a
 * flush that becomes current completes at once, and an emptied queue gets the transmit-empty check. */
SerialNextRoutine ORVAMODEM_NextWrite;
/* Under the second spin lock (with the cancel spin lock held): SERIAL_EV_TXEMPTY when the queue
 * has run empty after a transmission. FALSE. */
BOOLEAN ORVAMODEM_CheckTxEmpty(PVOID Port);

KDEFERRED_ROUTINE ORVAMODEM_ReadCompleteDpc;
KDEFERRED_ROUTINE ORVAMODEM_ReadTotalTimeoutDpc;
KDEFERRED_ROUTINE ORVAMODEM_ReadIntervalTimeoutDpc;
KDEFERRED_ROUTINE ORVAMODEM_WriteCompleteDpc;
KDEFERRED_ROUTINE ORVAMODEM_WriteTimeoutDpc;

}  /* extern "C" */
