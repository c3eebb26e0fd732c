/*
 * PowerTraceRing: an in-memory history of power and selective-suspend events per device,
 * for debugging. 256 records with copies of the request and its stack location; nothing in
 * the drivers reads it.
 */
#pragma once

#include "extension.h"

#define POWER_TRACE_ENTRIES 256

enum PowerTraceKind {
    TracePowerRequestKind = 1,  /* a power request the framework issues */
    TraceIrpKind = 2,           /* a request packet */
    TraceSsStateKind = 3,       /* selective-suspend state changes */
    TraceSsEventKind = 4,       /* selective-suspend events */
};

struct PowerTraceRecord {
    ULONG Kind;
    ULONG Label;                /* fixed per call site */
    ULONG TimeMs;               /* milliseconds since midnight, UTC */
    ULONGLONG Value;
    ULONG EventCode;
    PVOID Object;               /* request or device object */
    PVOID SecondObject;
};

struct PowerTraceBlock {
    PowerTraceRecord Records[POWER_TRACE_ENTRIES];
    IRP Irps[POWER_TRACE_ENTRIES];
    IO_STACK_LOCATION Stacks[POWER_TRACE_ENTRIES];
};

extern "C" {

/* Allocates and resets the device's ring (FRAMEWORK_TRACE_TAG); ORVAUSB_FreeTraceRing frees it. */
NTSTATUS ORVAUSB_AllocateTraceRing(FdoExtension *Fdo);
VOID ORVAUSB_FreeTraceRing(FdoExtension *Fdo);

#ifdef ORVAUSB_BUS_VARIANT
/* Event code of the kind-2 records of ORVAUSB_TraceChildIrp (never one of the framework's own). */
#define TRACE_CHILD_IRP_EVENT_CODE 2

/* PASSIVE_LEVEL. The ring of a bus or child device: every record empty, position 0; on failure
 * STATUS_INSUFFICIENT_RESOURCES. */
NTSTATUS ORVAUSB_InitTraceRing(FdoExtension *Fdo);
/* DISPATCH_LEVEL or below. A kind-2 record of a child's request: Label, event code 2, the device
 * object in the value field, and copies of the request and its current stack location. Irp is
 * required; nothing is written without it or without a ring. */
VOID ORVAUSB_TraceChildIrp(FdoExtension *Fdo, PIRP Irp, PDEVICE_OBJECT DeviceObject, ULONG Label);
#endif

ULONG ORVAUSB_GetTimeOfDayMs(void);
/* DISPATCH_LEVEL or below. One record each; nothing without a ring. */
VOID ORVAUSB_TracePowerRequest(FdoExtension *Fdo, ULONG Label, UCHAR MinorFunction, DEVICE_POWER_STATE State,
                               ULONGLONG Value, PVOID Object);
VOID ORVAUSB_TraceIrp(FdoExtension *Fdo, ULONG Label, PIRP Irp, ULONGLONG Value);
VOID ORVAUSB_TraceEvent(FdoExtension *Fdo, ULONG Kind, ULONG Label, ULONG StateCode, PIRP Irp, ULONGLONG Value);

}  /* extern "C" */
