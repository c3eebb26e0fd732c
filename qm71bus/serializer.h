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

extern "C" {

/* PASSIVE_LEVEL, from the device-added hook. The serializer's initial state: Target, both lists
 * empty, its send and start routines and its DPC; DpcCompletion as given. */
VOID ORVACDCBUS_InitControlSerializer(ControlSerializer *Serializer, PDEVICE_OBJECT Target, BOOLEAN DpcCompletion);

SerializerSendRoutine ORVACDCBUS_SendSerializedRequest;
SerializerStartRoutine ORVACDCBUS_SerializerStarted;
KDEFERRED_ROUTINE ORVACDCBUS_SerializerDpc;

}  /* extern "C" */
