/*
 * The AT-command engine: one command at a time written to the port's OUT pipe with a carriage
 * return appended, its answer recognised in what the receive engine gets from the IN pipe. Two
 * senders: ORVAMODEM_SendAtCmd (the CDC personality's send operation: OK or not) and
 * ORVAMODEM_MBNSpecificSendAtCmd (the mobile-broadband client's: any final result, the answer left
 * in the response buffer). In mobile-broadband mode every received chunk goes through the MBN line
 * parser, which also reports the unsolicited indications to the client.
 *
 * Hand-over between the two sides: the transmit and response events, the in-flight flags, and the
 * empty request (a sender never writes the accumulator itself: it asks the collector, the one
 * writer, to empty it before it appends the next chunk).
 */
#pragma once

#include "extension.h"

/* The class of one received line, by the table in at_result_table.cpp (first match wins). */
enum AtResultCode : ULONG {
    AtResultNone = 0,
    AtResultOk = 1,
    AtResultError = 2,
    AtResultBusy = 3,
    AtResultConnect = 4,
    AtResultNoAnswer = 5,
    AtResultNoDialtone = 6,
    AtResultNoCarrier = 7,
    AtResultTextPrompt = 8,
    AtResultMessageIndication = 9,
    AtResultNetworkRegistration = 10,
    AtResultPacketRegistration = 11,
    AtResultMessageListEntry = 12,
};
#define AT_RESULT_FINAL_FIRST AtResultOk
#define AT_RESULT_FINAL_LAST AtResultTextPrompt
#define AT_RESULT_INDICATION_FIRST AtResultMessageIndication
#define AT_RESULT_INDICATION_LAST AtResultPacketRegistration

/* One row of the classification table: a line that begins with Text (and is at least as long)
 * has this class. */
struct AtResultPattern {
    const char *Text;
    ULONG Length;
    AtResultCode Code;
};
extern "C" const AtResultPattern AtResultTable[];
extern "C" const ULONG AtResultTableCount;

/* The longest command ORVAMODEM_SendAtCmd takes: its echo copy and terminator fill the echo buffer. */
#define AT_COMMAND_MAXIMUM_LENGTH (AT_BUFFER_BYTES - 1)
/* Time-outs of the senders, in ms. */
#define AT_TRANSMIT_TIMEOUT_MS 500u
#define AT_DEFAULT_ANSWER_TIMEOUT_MS 5000u
#define AT_MBN_ANSWER_TIMEOUT_MS 300000u
/* The debug level the senders' waits carry. */
#define AT_WAIT_DEBUG_LEVEL 0x10u

extern "C" {

/* The senders: PASSIVE_LEVEL (above it refused with STATUS_NONCONTINUABLE_EXCEPTION, nothing sent);
 * take the AT mutex for the whole command. ORVAMODEM_SendAtCmd, the CDC personality's send
 * operation (declared with it in cdc_modem.h): STATUS_SUCCESS when the answer ended in "OK\r\n",
 * STATUS_UNSUCCESSFUL for another end or none in time (TimeoutMs, 0: the AtCmdTimeOutInMs copy, or
 * 5000 ms when that is 0), STATUS_IO_TIMEOUT when the command was not sent in 500 ms,
 * STATUS_INVALID_PARAMETER for a command longer than 4095 bytes. */
/* STATUS_SUCCESS when a final result came (the answer in the response buffer), STATUS_TIMEOUT when
 * none came in 300 s, STATUS_UNSUCCESSFUL when the OUT transfer failed or was aborted or the port was
 * ended by a surprise removal or a failed reception instead of an answer, STATUS_IO_TIMEOUT when it did not complete in 500 ms. Unused is not read. */
NTSTATUS ORVAMODEM_MBNSpecificSendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, const UCHAR *Command, ULONG Unused);
/* PASSIVE_LEVEL. Brings a selectively suspended device (or one bound for suspension) back. */
VOID ORVAMODEM_WakeForMbnCommand(PDEVICE_OBJECT DeviceObject);

/* DISPATCH_LEVEL or below. Sends Bytes on the OUT pipe with the port's own request and URB; the
 * transfer owns Bytes (pool, PORT_POOL_TAG) from here and its completion frees them, as this routine
 * does when it fails. The in-flight flags are set before the transfer goes down and cleared again
 * when it could not be sent. STATUS_SUCCESS, STATUS_PENDING (the personality sent it itself). */
NTSTATUS ORVAMODEM_TransmitAtCmd(PortExtension *Port, PUCHAR Bytes, ULONG Length);
/* Its completion (context: the PortExtension): the OUT pipe reset after a halt, the transmit status
 * and event; frees request, URB and bytes. STATUS_MORE_PROCESSING_REQUIRED. */
IO_COMPLETION_ROUTINE ORVAMODEM_TransmitAtCmdDone;

/* The line routines, DISPATCH_LEVEL or below, no lock. FindAtLine: the line at the start of Text
 * (callers pass at least 3 bytes), its length with the terminator in *LineLength; null and 0 when
 * Text holds no complete line. */
PUCHAR ORVAMODEM_FindAtLine(PUCHAR Text, ULONG Length, PULONG LineLength);
AtResultCode ORVAMODEM_ClassifyAtLine(const UCHAR *Line, ULONG Length);
/* Passes an indication line to the client (MbnIndicationCode by class): STATUS_SUCCESS when it is
 * taken (or nobody is told), the routine's failure for a registration line it refused,
 * STATUS_UNSUCCESSFUL for a message-list header. */
NTSTATUS ORVAMODEM_ReportIndication(PortExtension *Port, AtResultCode Class, PUCHAR Line, ULONG Length);
/* Reports each complete indication line of Text; removes nothing. */
VOID ORVAMODEM_ScanIndications(PortExtension *Port, PUCHAR Text, ULONG Length);
/* The MBN line parser over the accumulator: reports and removes the indications and message-list
 * entries it finds; TRUE when a final result ends the answer, which is then the accumulator's
 * first *AnswerLength bytes, the bytes from *KeptFrom on (an incomplete line) to stay after it. */
BOOLEAN ORVAMODEM_ParseMbnResponse(PortExtension *Port, PULONG AnswerLength, PULONG KeptFrom);

/* The receive engine's hand-over (declared for it in receive.h): ORVAMODEM_CollectAtResponse while
 * a command is in flight outside mobile-broadband mode, ORVAMODEM_CollectMbnRx for every chunk in it. */

}  /* extern "C" */
