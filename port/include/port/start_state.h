/* What a CDC personality's start sets on the port: the lines it reports on, and the identity
 * codes with their PortIdentityString. */
#pragma once

#include "extension.h"

/* CTS and DSR, the lines a CDC personality's start reports on. */
#define START_LINES 0x30u

extern "C" {

/* Any IRQL up to DISPATCH_LEVEL; takes the main spin lock. The line-state word keeps DTR and RTS
 * and gains CTS and DSR; the reported modem status follows. */
VOID ORVAMODEM_ReportStartLines(PortExtension *Port);
/* Any IRQL up to DISPATCH_LEVEL; takes the main spin lock. The identity control codes answer with
 * the PortIdentityString from now on (IdentityCodesOn is the caller's). */
VOID ORVAMODEM_SetPortIdentity(PortExtension *Port);

}  /* extern "C" */
