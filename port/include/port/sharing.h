/* The sharing interface a mobile-broadband client obtains from a port by a query-interface request,
 * and what the port hands back to the client: its indication codes and the client's callbacks. */
#pragma once

#include "extension.h"

/* What the client's indication routine is told. */
enum MbnIndicationCode : ULONG {
    MbnIndicationPortStopping = 1,        /* the port's stop hook; no text */
    MbnIndicationMessage = 2,             /* a message indication line */
    MbnIndicationNetworkRegistration = 3, /* a "+CREG:" line */
    MbnIndicationPacketRegistration = 4,  /* a "+CGREG:" line */
    MbnIndicationMessageListEntry = 5,    /* one "+CMGL:" header and its body */
};

/* (client handle, code, 0, text length, text); may be called at up to DISPATCH_LEVEL. */
typedef NTSTATUS MbnIndicationRoutine(PVOID ClientHandle, ULONG Code, ULONG Reserved, ULONG TextLength, PUCHAR Text);

#define MBN_CLIENT_CALLBACKS_MARK 0x923A1235u
#define MBN_CLIENT_CALLBACKS_END_MARK 0x9A3A1335u

/* The client's record of callbacks (24 bytes), accepted only when both marks and the size match. */
struct MbnClientCallbacks {
    ULONG Mark;                        /* MBN_CLIENT_CALLBACKS_MARK */
    ULONG Size;                        /* sizeof(MbnClientCallbacks) */
    MbnIndicationRoutine *Indication;  /* may be null */
    ULONG EndMark;                     /* MBN_CLIENT_CALLBACKS_END_MARK */
};

extern "C" {

/* The QueryInterface hook: a non-negative result becomes the request's status; the framework
 * passes the request down in every case. PASSIVE_LEVEL. */
NTSTATUS ORVAMODEM_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);

}  /* extern "C" */
