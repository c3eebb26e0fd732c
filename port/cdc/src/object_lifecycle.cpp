/*
 * The class object's life after creation: start (the notification resources), free (one stop
 * of notification processing, its resources, the object) and the data pipes it hands to the
 * port. The plain forms work on the device's bound class object and keep the FdoExtension's
 * link to it right, so that a failed start followed by the framework's free frees once.
 * Start and free run at PASSIVE_LEVEL in the framework's start and stop paths.
 */
#include "cdc_internal.h"

namespace {

CdcClassObject *BoundObject(FdoExtension *Fdo)
{
    return Fdo != NULL ? static_cast<CdcClassObject *>(Fdo->ClassObject) : NULL;
}

/* Frees what the object holds and the object; its notification processing has ended. */
VOID FreeObjectNow(CdcClassObject *Object)
{
    ORVACDC_FreeNotification(Object->DeviceObject, Object);
    ExFreePool(Object);
}

}  // namespace

/* A pipe without information is skipped; of two in one direction the second is kept. */
NTSTATUS FillInterfacePipes(InterfaceNode *Interface, InterfacePipes *Pipes)
{
    if (Pipes == NULL)
        return STATUS_INVALID_PARAMETER;
    Pipes->Kind = CDC_PIPES_KIND;
    Pipes->InterfaceInformation = NULL;
    Pipes->InPipe = NULL;
    Pipes->OutPipe = NULL;
    AlternateSettingNode *setting = Interface != NULL ? Interface->CurrentSetting : NULL;
    if (setting == NULL)
        return STATUS_SUCCESS;
    Pipes->InterfaceInformation = setting->InterfaceInformation;
    EndpointNode *first = setting->Endpoints;
    if (first == NULL || first->PipeInformation == NULL)
        return STATUS_SUCCESS;
    EndpointNode *second = TreeNodeOf<EndpointNode>(first->Links.Next);
    EndpointNode *pair[2] = {first, second};
    for (EndpointNode *endpoint : pair) {
        PUSBD_PIPE_INFORMATION pipe = endpoint->PipeInformation;
        if (pipe == NULL)
            continue;
        if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)
            Pipes->InPipe = pipe;
        else
            Pipes->OutPipe = pipe;
    }
    return STATUS_SUCCESS;
}

extern "C" {

NTSTATUS ORVACDC_StartObjectEx(PVOID ClassObject)
{
    auto *object = static_cast<CdcClassObject *>(ClassObject);
    if (object == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ORVACDC_AllocateNotification(object->DeviceObject, object);
    if (!NT_SUCCESS(status))
        FreeObjectNow(object);
    return status;
}

NTSTATUS ORVACDC_StartObject(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    CdcClassObject *object = BoundObject(fdo);
    if (object == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ORVACDC_StartObjectEx(object);
    if (!NT_SUCCESS(status))
        fdo->ClassObject = NULL;
    return status;
}

NTSTATUS ORVACDC_FreeObjectEx(PVOID ClassObject)
{
    auto *object = static_cast<CdcClassObject *>(ClassObject);
    if (object == NULL)
        return STATUS_SUCCESS;
    ORVACDC_StopNotificationProcessingExGen(object);
    FreeObjectNow(object);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDC_FreeObject(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    CdcClassObject *object = BoundObject(fdo);
    fdo->ClassObject = NULL;
    return ORVACDC_FreeObjectEx(object);
}

NTSTATUS ORVACDC_GetPipesEx(PVOID ClassObject, InterfacePipes *Pipes)
{
    auto *object = static_cast<CdcClassObject *>(ClassObject);
    const BOOLEAN slave = object != NULL && object->UnionSlaveCount != 0;
    return FillInterfacePipes(slave ? object->UnionSlaves[0] : NULL, Pipes);
}

NTSTATUS ORVACDC_GetPipes(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes)
{
    return ORVACDC_GetPipesEx(BoundObject(FdoOf(DeviceObject)), Pipes);
}

}  /* extern "C" */
