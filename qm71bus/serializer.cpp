/*
 * The control-request serializer of the bus device's children. Until the children send their
 * control requests through it, a request it is given goes straight to its target.
 */
#include "bus.h"

extern "C" {

VOID ORVACDCBUS_InitControlSerializer(ControlSerializer *Serializer, PDEVICE_OBJECT Target, BOOLEAN DpcCompletion)
{
    RtlZeroMemory(Serializer, sizeof *Serializer);
    Serializer->Target = Target;
    KeInitializeSpinLock(&Serializer->Lock);
    InitializeListHead(&Serializer->WaitList);
    Serializer->Send = ORVACDCBUS_SendSerializedRequest;
    Serializer->Started = ORVACDCBUS_SerializerStarted;
    Serializer->DpcCompletion = DpcCompletion;
    KeInitializeDpc(&Serializer->Dpc, ORVACDCBUS_SerializerDpc, Serializer);
    InitializeListHead(&Serializer->DoneList);
    KeInitializeSpinLock(&Serializer->DoneLock);
}

/* Up to DISPATCH_LEVEL. The stack location is the request's current one. */
NTSTATUS ORVACDCBUS_SendSerializedRequest(ControlSerializer *Serializer, PDEVICE_OBJECT Target, PIRP Irp,
                                          PIO_STACK_LOCATION Stack, BOOLEAN FromDrain)
{
    UNREFERENCED_PARAMETER(Serializer);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(FromDrain);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Target, Irp);
}

VOID ORVACDCBUS_SerializerStarted(ControlSerializer *Serializer, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    Serializer->CurrentOwner = NULL;
}

VOID ORVACDCBUS_SerializerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}

}  /* extern "C" */
