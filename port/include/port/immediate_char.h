/*
 * The immediate character sent as a bulk OUT transfer that the request itself carries: the CDC
 * personalities' IMMEDIATE_CHAR and the KLSI converter's, whose transfer is a framed one. One
 * such transfer is outstanding at a time; the held request and URB are the port's in-flight mark.
 */
#pragma once

#include "extension.h"

extern "C" {

/* Below DISPATCH_LEVEL; takes the main spin lock. Sends Length bytes of Data (copied) on the
 * port's OUT pipe on Irp and clears *Complete: STATUS_PENDING, and ORVAMODEM_ImmediateCharDone
 * completes the request with the transfer's status. Refused before anything is sent: without an OUT
 * pipe STATUS_CANCELLED, while another is in flight STATUS_INVALID_PARAMETER (both tested and the
 * new one recorded in one hold of the main spin lock), STATUS_INSUFFICIENT_RESOURCES. */
NTSTATUS ORVAMODEM_SendImmediateTransfer(PortExtension *Port, PIRP Irp, PUCHAR Complete, const UCHAR *Data,
                                         ULONG Length);
/* Completion of that transfer (context: the PortExtension), DISPATCH_LEVEL or below: frees the
 * URB and the data, clears the in-flight mark, Information 0; the request completes with the
 * transfer's status. */
IO_COMPLETION_ROUTINE ORVAMODEM_ImmediateCharDone;

}  /* extern "C" */
