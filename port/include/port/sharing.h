/* The sharing interface a mobile-broadband client obtains from a port by a query-interface request. */
#pragma once

#include "extension.h"

extern "C" {

/* The QueryInterface hook: a non-negative result becomes the request's status; the framework
 * passes the request down in every case. PASSIVE_LEVEL. */
NTSTATUS ORVAMODEM_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);

}  /* extern "C" */
