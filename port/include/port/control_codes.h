/*
 * The generic serial control-code handlers of DefaultSerialIoctlTable and the routines the
 * personalities' own handlers share: the generic SERIAL_COMMPROP, the conversions of line
 * settings and baud rates into SERIAL_* capability bits, and the baud-rate check. Handlers keep the
 * serial settings in the PortExtension under its main spin lock and talk to no device. A handler
 * checks the request's buffer lengths first (STATUS_BUFFER_TOO_SMALL, Information 0, nothing
 * changed), reads at most InputBufferLength bytes and writes at most OutputBufferLength bytes of
 * the system buffer, sets Information to the bytes it returns, and clears *Complete when it hands
 * the request on. They run below DISPATCH_LEVEL, GET_MODEMSTATUS also at it.
 */
#pragma once

#include "extension.h"

/* The generic SERIAL_COMMPROP. */
#define PORT_COMMPROP_BYTES 64u
#define PORT_COMMPROP_VERSION 2
#define PORT_PROVIDER_CAPABILITIES 0xFFu    /* DTR/DSR to interval time-outs */
#define PORT_SETTABLE_PARAMETERS 0x7Fu      /* parity to carrier detect */
#define PORT_SETTABLE_BAUD 0x1007FFFFu      /* SERIAL_BAUD_075 to SERIAL_BAUD_57600, SERIAL_BAUD_USER */
#define PORT_SETTABLE_DATA 0x000Fu          /* 5 to 8 data bits */
#define PORT_SETTABLE_STOP_PARITY 0x1F07u   /* 1, 1.5, 2 stop bits; no, odd, even, mark, space parity */

extern "C" {

/* Slot n is the handler of the serial control code of function number n + 1. */
extern SerialIoctlHandler *const DefaultSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT];

SerialIoctlHandler ORVAMODEM_SetBaudRate;
SerialIoctlHandler ORVAMODEM_SetQueueSize;
SerialIoctlHandler ORVAMODEM_SetLineControl;
SerialIoctlHandler ORVAMODEM_SetBreak;
SerialIoctlHandler ORVAMODEM_ImmediateChar;
SerialIoctlHandler ORVAMODEM_SetTimeouts;
SerialIoctlHandler ORVAMODEM_GetTimeouts;
SerialIoctlHandler ORVAMODEM_SetDtr;
SerialIoctlHandler ORVAMODEM_SetRts;
SerialIoctlHandler ORVAMODEM_SetXoffXon;
SerialIoctlHandler ORVAMODEM_GetWaitMask;
SerialIoctlHandler ORVAMODEM_SetWaitMask;
SerialIoctlHandler ORVAMODEM_WaitOnMask;
SerialIoctlHandler ORVAMODEM_Purge;
SerialIoctlHandler ORVAMODEM_GetBaudRate;
SerialIoctlHandler ORVAMODEM_GetLineControl;
SerialIoctlHandler ORVAMODEM_GetChars;
SerialIoctlHandler ORVAMODEM_SetChars;
SerialIoctlHandler ORVAMODEM_GetHandflow;
SerialIoctlHandler ORVAMODEM_SetHandflow;
SerialIoctlHandler ORVAMODEM_GetModemStatus;
SerialIoctlHandler ORVAMODEM_GetCommStatus;
SerialIoctlHandler ORVAMODEM_XoffCounter;
SerialIoctlHandler ORVAMODEM_GetProperties;
SerialIoctlHandler ORVAMODEM_GetDtrRts;
SerialIoctlHandler ORVAMODEM_LsrMstInsert;
SerialIoctlHandler ORVAMODEM_ConfigSize;
SerialIoctlHandler ORVAMODEM_NotSupported;
SerialIoctlHandler ORVAMODEM_GetStats;
SerialIoctlHandler ORVAMODEM_ClearStats;

/* Any IRQL up to DISPATCH_LEVEL; no lock. The generic SERIAL_COMMPROP into a 64-byte buffer. */
VOID ORVAMODEM_FillProperties(PortExtension *Port, PVOID Buffer);
/* STATUS_SUCCESS when the generic SERIAL_COMMPROP allows the line's data bits, parity and stop
 * bits, else STATUS_INVALID_PARAMETER. */
NTSTATUS ORVAMODEM_CheckLineControl(PortExtension *Port, const SERIAL_LINE_CONTROL *Line);
/* Any IRQL. TRUE when the word length, parity and stop bits each have their bit in the settable
 * masks given (a converter's properties). */
BOOLEAN ORVAMODEM_LineControlAllowed(const SERIAL_LINE_CONTROL *Line, ULONG SettableData, ULONG SettableStopParity);
/* Main spin lock held. Stores the line's settings and the data mask they give (0xFF with
 * SuppressDataMasking). */
VOID ORVAMODEM_StoreLineControl(PortExtension *Port, const SERIAL_LINE_CONTROL *Line);
/* The line-state bits (LINE_STATE_DTR, LINE_STATE_RTS) that a handflow's DTR and RTS modes assert. */
ULONG ORVAMODEM_LineStateOf(const SERIAL_HANDFLOW *Handflow);
/* The SERIAL_DATABITS_* bit of a word length (5, 6, 7, 8, 16), 0 for any other. */
ULONG ORVAMODEM_DataBitsToMask(UCHAR WordLength);
/* The SERIAL_PARITY_* bit of a parity code (0 none to 4 space), 0 for any other. */
ULONG ORVAMODEM_ParityToMask(UCHAR Parity);
/* The SERIAL_BAUD_* bit of a rate; SERIAL_BAUD_USER for a rate without one (never 0). */
ULONG ORVAMODEM_BaudToMask(ULONG Rate);
/* STATUS_SUCCESS when the rate is one the settable-baud mask allows, else STATUS_INVALID_PARAMETER.
 * A single-bit mask names a maximum (SERIAL_BAUD_USER: none): the standard rates up to it. */
NTSTATUS ORVAMODEM_CheckBaudRate(ULONG Rate, ULONG SettableBaud);

}  /* extern "C" */
