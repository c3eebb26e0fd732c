/*
 * Control requests on the default pipe: the asynchronous vendor and class requests a personality
 * puts on the request it was given (an application's, or the status poller's IRP) and finishes
 * through a finishing routine of its own, and the synchronous ones that wait at PASSIVE_LEVEL.
 * Every request is an URB_CONTROL_VENDOR_OR_CLASS_REQUEST; an interface request goes to the data
 * interface number the port keeps, a class request built on the bound CdcClassObject to its
 * communication interface. The layer owns the ControlRequestContext, its URB and a buffer it
 * allocated, and frees them on every path; a finishing routine frees neither.
 */
#pragma once

#include "extension.h"

/* Bytes of the URB of a control request. */
#define CONTROL_REQUEST_URB_BYTES 152u
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) <= CONTROL_REQUEST_URB_BYTES,
              "a control request's URB block holds its URB");
/* The UART bridge's properties block, read by ORVAMODEM_SyncVendorRequestIn. */
#define BRIDGE_PROPERTIES_REQUEST 0x0F
#define BRIDGE_PROPERTIES_LENGTH 576u
/* The feature selector of SET_COMM_FEATURE and CLEAR_COMM_FEATURE (ABSTRACT_STATE). */
#define CDC_ABSTRACT_STATE_SELECTOR 1
/* EnableSurpriseRemovalHeuristics: a failed request is checked against the port status; then a
 * device found not connected waits for the surprise removal. */
#define SURPRISE_REMOVAL_CHECK_PORT 0x2u
#define SURPRISE_REMOVAL_WAIT_FOR_REMOVAL 0x4u

struct ControlRequestContext;

/* A personality's finishing routine: (port, request, URB or none, context, data buffer, bytes the
 * device transferred; 0 when nothing was sent). It reads the request's status for the outcome and
 * returns the status the request completes with; STATUS_MORE_PROCESSING_REQUIRED keeps the request
 * (then neither completed nor handed on here). It frees neither the context nor the URB. */
typedef NTSTATUS ControlRequestFinisher(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                        PVOID Buffer, ULONG Transferred);

/* One asynchronous request (non-paged pool, PORT_POOL_TAG, zeroed), from the sending routine to
 * the end of its finishing. Fields in order. */
struct ControlRequestContext {
    ControlRequestFinisher *Finisher;   /* may be none */
    PVOID Buffer;
    ULONG BufferLength;
    BOOLEAN BufferOwned;                /* allocated here (vendor IN), freed after the finishing */
    ULONG_PTR CallerValue;              /* passed through to the finishing routine */
    PURB Urb;                           /* CONTROL_REQUEST_URB_BYTES, freed with the context */
    PortExtension *Port;
};

/* The device check of a failed request (non-paged pool, PORT_POOL_TAG, zeroed). */
struct DeviceCheckRecord {
    PDEVICE_OBJECT DeviceObject;
    ControlRequestContext *Context;
    PIRP Irp;
    WORK_QUEUE_ITEM WorkItem;           /* ORVAMODEM_CheckDeviceWork, parameter this record */
};

/* Any IRQL up to DISPATCH_LEVEL. A zeroed URB block of CONTROL_REQUEST_URB_BYTES (PORT_POOL_TAG),
 * or null; and the fields of its control request. */
inline PURB ORVAMODEM_AllocateControlUrb()
{
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, CONTROL_REQUEST_URB_BYTES, PORT_POOL_TAG));
    if (urb != NULL)
        RtlZeroMemory(urb, CONTROL_REQUEST_URB_BYTES);
    return urb;
}
inline VOID ORVAMODEM_BuildControlUrb(PURB Urb, USHORT Function, ULONG TransferFlags, UCHAR Request, USHORT Value,
                                      USHORT Index, PVOID Buffer, ULONG Length)
{
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = Urb->UrbControlVendorClassRequest;
    r.Hdr.Length = (USHORT)sizeof r;
    r.Hdr.Function = Function;
    r.TransferFlags = TransferFlags;
    r.TransferBufferLength = Length;
    r.TransferBuffer = Buffer;
    r.Request = Request;
    r.Value = Value;
    r.Index = Index;
}

extern "C" {

/* Up to DISPATCH_LEVEL, no lock. The caller has cleared the dispatcher's complete flag and hands
 * the request over. Sent: marked pending, STATUS_PENDING. Not sent (the framework's removed mark:
 * STATUS_CANCELLED; an allocation: STATUS_INSUFFICIENT_RESOURCES): the finishing routine still runs
 * (no URB, a temporary context, length 0), then a poll IRP goes to the status poller and any other
 * request completes with the reason unless the finishing routine kept it; the result is the status
 * it completed with, or STATUS_MORE_PROCESSING_REQUIRED when it was kept. */
/* Vendor IN to the interface, wValue 0, into a zeroed buffer of Length the layer allocates. */
NTSTATUS ORVAMODEM_VendorRequestIn(PortExtension *Port, PIRP Irp, UCHAR Request, ULONG Length,
                                   ControlRequestFinisher *Finisher);
/* Vendor OUT to the interface from the caller's buffer (not freed here). */
NTSTATUS ORVAMODEM_VendorRequestOut(PortExtension *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer,
                                    ULONG Length, ULONG_PTR CallerValue, ControlRequestFinisher *Finisher);
/* Class OUT to the bound CdcClassObject's communication interface from the caller's buffer. */
NTSTATUS ORVAMODEM_ClassRequest(PortExtension *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer,
                                ULONG Length, ControlRequestFinisher *Finisher);

/* Completion routine of the three (context: the ControlRequestContext), up to DISPATCH_LEVEL. */
IO_COMPLETION_ROUTINE ORVAMODEM_ControlRequestDone;
/* Up to DISPATCH_LEVEL. Runs the finishing routine, frees the context, URB and owned buffer, and
 * returns the status the request completes with (a device that has gone counts as success), or
 * STATUS_MORE_PROCESSING_REQUIRED for a kept request and for a poll IRP, which it hands to the
 * status poller instead. */
NTSTATUS ORVAMODEM_FinishControlRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, ControlRequestContext *Context);
/* Work routine (delayed work queue, PASSIVE_LEVEL; parameter the DeviceCheckRecord, which it frees):
 * a failed request against the port status, then finished and completed. */
VOID ORVAMODEM_CheckDeviceWork(PVOID Parameter);

/* PASSIVE_LEVEL (above it nothing is sent: STATUS_NONCONTINUABLE_EXCEPTION). Through
 * ORVAUSB_CallUSBD_UnStall_Timed with the default time-out; STATUS_INVALID_PARAMETER without a port
 * or FdoExtension, STATUS_CANCELLED after the framework's removed mark, STATUS_INSUFFICIENT_RESOURCES
 * without an URB; the URB is freed before return. The transferred length is not returned. */
/* IN with the given URB function, wValue and wIndex. */
NTSTATUS ORVAMODEM_SyncRequestIn(PortExtension *Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                                 ULONG Length, USHORT Function);
/* Class OUT to wIndex with the ABSTRACT_STATE selector as wValue. */
NTSTATUS ORVAMODEM_SyncClassRequestOut(PortExtension *Port, UCHAR Request, USHORT Index, PVOID Buffer, ULONG Length);
/* Vendor OUT to the interface. */
NTSTATUS ORVAMODEM_SyncVendorRequestOut(PortExtension *Port, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length);
/* Vendor IN to the interface: the bridge's properties block into a buffer of
 * BRIDGE_PROPERTIES_LENGTH bytes. */
NTSTATUS ORVAMODEM_SyncVendorRequestIn(PortExtension *Port, PVOID Buffer);

/* Finishing routines the personalities share. A request that succeeded keeps its status. */
/* A refusal by the device (a stall) is STATUS_INVALID_PARAMETER, any other failure
 * STATUS_DELETE_PENDING; a halted URB status reads as a stall afterwards. */
ControlRequestFinisher ORVAMODEM_MapRequestStatus;
/* Any failure is STATUS_SUCCESS (a halted URB status reads as a stall afterwards). */
ControlRequestFinisher ORVAMODEM_MapRequestStatusEx;
/* Frees the data buffer (the line coding the caller allocated); STATUS_SUCCESS. */
ControlRequestFinisher ORVAMODEM_LineCodingDone;

}  /* extern "C" */
