/*
 * ControlSerializer: the one path by which the children's control-pipe requests reach the
 * handset, one at a time. The bus device's record; the routines take and finish the requests.
 */
#pragma once

#include <framework/framework.h>

struct ControlSerializer;
struct FunctionRecord;

/* Sends a request that has become current (from-drain flag set when a drain sends it). */
typedef NTSTATUS SerializerSendRoutine(ControlSerializer *Serializer, PDEVICE_OBJECT Target, PIRP Irp,
                                       PIO_STACK_LOCATION Stack, BOOLEAN FromDrain);
/* Records the owner of the request that became current (none: no current request). */
typedef VOID SerializerStartRoutine(ControlSerializer *Serializer, PIRP Irp);

struct ControlSerializer {
    PDEVICE_OBJECT Target;                  /* the bus device object */
    KSPIN_LOCK Lock;                        /* everything below but the counters and the done list */
    LIST_ENTRY WaitList;                    /* through Tail.Overlay.ListEntry */
    PIRP Current;
    LONG CurrentReferences;                 /* interlocked: 1 while current, +1 while it is cancelled */
    LONG RequestCount;                      /* interlocked: queued or current */
    SerializerSendRoutine *Send;
    SerializerStartRoutine *Started;
    BOOLEAN Draining;
    BOOLEAN DpcCompletion;                  /* EnableRndisBug12630Workaround */
    KDPC Dpc;                               /* ORVACDCBUS_SerializerDpc */
    LIST_ENTRY DoneList;
    KSPIN_LOCK DoneLock;
    FunctionRecord *CurrentOwner;
};

/* The owner test of ORVACDCBUS_CancelPipeRequests: whether Irp (waiting or current) is Owner's.
 * Called with the serializer's lock held. */
typedef BOOLEAN SerializerOwnerTest(ControlSerializer *Serializer, PIRP Irp, FunctionRecord *Owner);

extern "C" {

/* PASSIVE_LEVEL, from the device-added hook. The serializer's initial state: Target, both lists
 * empty, its send and start routines and its DPC; DpcCompletion as given. */
VOID ORVACDCBUS_InitControlSerializer(ControlSerializer *Serializer, PDEVICE_OBJECT Target, BOOLEAN DpcCompletion);

/* Up to DISPATCH_LEVEL, from a child's dispatch: the request (its next stack location prepared,
 * its owner in the driver context) is sent now or waits its turn; the serializer completes it.
 * STATUS_PENDING unless it was sent at once and the send's own result is returned. */
NTSTATUS ORVACDCBUS_QueueControlRequest(ControlSerializer *Serializer, PDEVICE_OBJECT Target, PIRP Irp);
/* Sends a request that has become current (from-drain flag set when a drain sends it); a URB
 * that must go down at PASSIVE_LEVEL is sent from a critical work item when the IRQL is raised. */
SerializerSendRoutine ORVACDCBUS_SendSerializedRequest;
SerializerStartRoutine ORVACDCBUS_SerializerStarted;
/* Completion routine of a sent request (context: the BusExtension). */
IO_COMPLETION_ROUTINE ORVACDCBUS_SerializedRequestDone;
/* Up to DISPATCH_LEVEL. Ends the current request with Status (unless it is
 * STATUS_MORE_PROCESSING_REQUIRED, or the request already has a final status) and starts the
 * waiting ones; a request that is not current is left alone (STATUS_INVALID_PARAMETER). */
NTSTATUS ORVACDCBUS_FinishSerializedRequest(ControlSerializer *Serializer, PIRP Irp, NTSTATUS Status);
/* The cancel routine of a waiting request. */
DRIVER_CANCEL ORVACDCBUS_CancelQueuedRequest;
/* Completes the requests on the done list, then releases one I/O reference of the bus device. */
KDEFERRED_ROUTINE ORVACDCBUS_SerializerDpc;
/* Up to DISPATCH_LEVEL. Cancels every waiting and the current request that Test gives to Owner;
 * the others go on in their order. */
VOID ORVACDCBUS_CancelPipeRequests(ControlSerializer *Serializer, SerializerOwnerTest *Test, FunctionRecord *Owner);
SerializerOwnerTest ORVACDCBUS_IsRequestOfFunction;

}  /* extern "C" */
