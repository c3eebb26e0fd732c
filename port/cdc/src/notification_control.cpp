/*
 * The resources of the notification pipe and the counted start and stop of its read loop. The
 * IRP and the two URBs live from the class start to the class free; the buffers from the first
 * start to the last stop. Start and stop are serialised by the object's KMUTEX at PASSIVE_LEVEL;
 * the spin lock guards the IRP's cancellation and the buffers against the loop, which runs in
 * completion context.
 */
#include "cdc_internal.h"

namespace {

constexpr LONGLONG kStopPollInterval = -100000LL;   /* 10 ms, relative */
constexpr PCSTR kStopLabel = "ORVACDC_StopNotificationProcessingExGen";

/* The first interrupt IN pipe of the communication interface's current setting, or none. */
PUSBD_PIPE_INFORMATION FindInterruptInPipe(const CdcClassObject *Object)
{
    AlternateSettingNode *setting =
        Object->CommunicationInterface != NULL ? Object->CommunicationInterface->CurrentSetting : NULL;
    EndpointNode *found = FindTreeNode(setting != NULL ? setting->Endpoints : NULL, [](EndpointNode *endpoint) {
        PUSBD_PIPE_INFORMATION pipe = endpoint->PipeInformation;
        return pipe != NULL && (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0 &&
               pipe->PipeType == UsbdPipeTypeInterrupt;
    });
    return found != NULL ? found->PipeInformation : NULL;
}

/* Frees the three buffers of a started loop; the caller holds the spin lock. */
VOID FreeLoopBuffers(CdcClassObject *Object)
{
    FreeAndClear(&Object->NotificationBuffer);
    FreeAndClear(&Object->ReassemblyBuffer);
    FreeAndClear(&Object->McpcBuffer);
}

/* The buffers of a first start, replacing any left: all or none. */
NTSTATUS AllocateLoopBuffers(CdcClassObject *Object, ULONG PacketSize)
{
    PUCHAR notification = static_cast<PUCHAR>(AllocateZeroed(Object->DeviceObject, PacketSize));
    PUCHAR reassembly = static_cast<PUCHAR>(AllocateZeroed(Object->DeviceObject, CDC_REASSEMBLY_BUFFER_SIZE));
    PUCHAR mcpc = static_cast<PUCHAR>(AllocateZeroed(Object->DeviceObject, CDC_MCPC_BUFFER_SIZE));
    if (notification == NULL || reassembly == NULL || mcpc == NULL) {
        FreeAndClear(&notification);
        FreeAndClear(&reassembly);
        FreeAndClear(&mcpc);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    FreeLoopBuffers(Object);
    Object->NotificationBuffer = notification;
    Object->ReassemblyBuffer = reassembly;
    Object->McpcBuffer = mcpc;
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    return STATUS_SUCCESS;
}

/* The first start, under the KMUTEX. */
NTSTATUS StartLoop(CdcClassObject *Object, FdoExtension *Fdo)
{
    Object->ReassemblyState = CdcReassemblyIdle;
    Object->ExpectedLength = 0;
    Object->CollectedLength = 0;
    Object->ContinuationPackets = 0;
    RtlZeroMemory(&Object->NotificationPipe, sizeof Object->NotificationPipe);
    PUSBD_PIPE_INFORMATION pipe = FindInterruptInPipe(Object);
    if (pipe == NULL)
        return STATUS_NO_SUCH_DEVICE;
    if (pipe->MaximumPacketSize == 0)
        return STATUS_INVALID_PARAMETER;
    Object->NotificationPipe = *pipe;
    NTSTATUS status = AllocateLoopBuffers(Object, pipe->MaximumPacketSize);
    if (!NT_SUCCESS(status))
        return status;
    KeClearEvent(&Object->StoppedEvent);
    Object->NotificationRetries = FrameworkParameterOf(Fdo, NotifyIoRetriesParam);
    /* Inside a device-power notification, and for ECM objects, the pipe is read at once. */
    const BOOLEAN resetFirst = Fdo->InPowerNotify == 0 && Object->EcmFlag == 0;
    ORVACDC_RestartNotification(Object, resetFirst);
    Object->NotificationOpenCount = 1;
    return STATUS_SUCCESS;
}

/* The last stop, under the KMUTEX: the loop is cancelled until it has ended, then every armed
 * slot is ended by its own armed routine, outside the spin lock. */
VOID StopLoop(CdcClassObject *Object, FdoExtension *Fdo)
{
    Object->Stopping = TRUE;
    NTSTATUS status;
    do {
        KIRQL irql;
        KeAcquireSpinLock(&Object->NotificationLock, &irql);
        IoCancelIrp(Object->NotificationIrp);
        KeReleaseSpinLock(&Object->NotificationLock, irql);
        LARGE_INTEGER timeout;
        timeout.QuadPart = kStopPollInterval;
        status = ORVAUSB_WaitForObject(&Object->StoppedEvent, &timeout, Fdo->DebugLevel, kStopLabel);
    } while (status == STATUS_TIMEOUT);

    for (ULONG i = 0; i < CDC_RESPONSE_SLOT_COUNT; i++) {
        KIRQL irql;
        KeAcquireSpinLock(&Object->NotificationLock, &irql);
        PendingResponseSlot *slot = Object->ResponseSlots[i];
        PendingSlotRoutine *routine = slot != NULL ? TakeArmedRoutine(slot) : NULL;
        KeReleaseSpinLock(&Object->NotificationLock, irql);
        if (routine != NULL)
            routine(Object, slot);
    }

    Object->Stopping = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    FreeLoopBuffers(Object);
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    Object->NotificationOpenCount = 0;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDC_AllocateNotification(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    if (Object == NULL)
        return STATUS_SUCCESS;
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->LowerDevice == NULL)
        return STATUS_INVALID_PARAMETER;
    KeInitializeSpinLock(&Object->NotificationLock);
    Object->NotificationOpenCount = 0;
    KeInitializeMutex(&Object->NotificationMutex, 0);
    KeInitializeEvent(&Object->StoppedEvent, NotificationEvent, FALSE);

    const CCHAR stackSize = (CCHAR)(fdo->LowerDevice->StackSize + 1);
    const USHORT irpSize = IoSizeOfIrp(stackSize);
    auto *irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, irpSize, CDC_IRP_POOL_TAG));
    PURB readUrb = static_cast<PURB>(AllocateZeroed(DeviceObject, CDC_URB_BLOCK_SIZE));
    PURB resetUrb = static_cast<PURB>(AllocateZeroed(DeviceObject, CDC_URB_BLOCK_SIZE));
    if (irp == NULL || readUrb == NULL || resetUrb == NULL) {
        FreeAndClear(&irp);
        FreeAndClear(&readUrb);
        FreeAndClear(&resetUrb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(irp, irpSize);
    IoInitializeIrp(irp, irpSize, stackSize);
    Object->NotificationIrp = irp;
    Object->NotificationUrb = readUrb;
    Object->PipeResetUrb = resetUrb;
    return STATUS_SUCCESS;
}

VOID ORVACDC_FreeNotification(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Object == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    FreeAndClear(&Object->NotificationIrp);
    FreeAndClear(&Object->NotificationUrb);
    FreeAndClear(&Object->PipeResetUrb);
    FreeLoopBuffers(Object);
    KeReleaseSpinLock(&Object->NotificationLock, irql);
}

NTSTATUS ORVACDC_StartNotificationProcessing(CdcClassObject *Object)
{
    FdoExtension *fdo = FdoOfObject(Object);
    if (fdo == NULL || Object->NotificationIrp == NULL || fdo->LowerDevice == NULL)
        return STATUS_UNSUCCESSFUL;
    if (KeWaitForSingleObject(&Object->NotificationMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    if (Object->NotificationOpenCount > 0) {
        Object->NotificationOpenCount++;
        status = STATUS_SUCCESS;
    } else if (Object->NotificationOpenCount < 0) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = StartLoop(Object, fdo);
    }
    KeReleaseMutex(&Object->NotificationMutex, FALSE);
    return status;
}

NTSTATUS ORVACDC_StopNotificationProcessingExGen(CdcClassObject *Object)
{
    FdoExtension *fdo = FdoOfObject(Object);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Object->NotificationIrp == NULL)
        return STATUS_UNSUCCESSFUL;
    if (KeWaitForSingleObject(&Object->NotificationMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (Object->NotificationOpenCount > 1)
        Object->NotificationOpenCount--;
    else if (Object->NotificationOpenCount == 1)
        StopLoop(Object, fdo);
    else
        status = STATUS_UNSUCCESSFUL;
    KeReleaseMutex(&Object->NotificationMutex, FALSE);
    return status;
}

}  /* extern "C" */
