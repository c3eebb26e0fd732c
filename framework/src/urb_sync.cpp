/*
 * The synchronous USB calls: each sends its request through the layer and waits on a
 * SyncWaitRecord for the final status, at PASSIVE_LEVEL only (above it nothing is sent).
 */
#include "urb_internal.h"

namespace {

/* The refusal of every synchronous call made above PASSIVE_LEVEL. */
BOOLEAN AbovePassive() { return KeGetCurrentIrql() > PASSIVE_LEVEL; }

SyncWaitRecord *AllocateWaitRecord(FdoExtension *Fdo, PDEVICE_OBJECT DeviceObject)
{
    auto *record =
        static_cast<SyncWaitRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SyncWaitRecord), Fdo->PoolTag));
    if (record != NULL)
        ORVAUSB_InitSyncWaitRecord(record, DeviceObject);
    return record;
}

/* The frame of a synchronous URB call: the refusals, a wait record in pool, the request that
 * Start sends (STATUS_PENDING once it will signal the record), and the labelled wait. */
template <typename Start>
NTSTATUS CallAndWait(PDEVICE_OBJECT DeviceObject, PURB Urb, PCSTR Label, Start start)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Urb == NULL)
        return STATUS_INVALID_PARAMETER;
    if (AbovePassive())
        return STATUS_NONCONTINUABLE_EXCEPTION;
    SyncWaitRecord *record = AllocateWaitRecord(fdo, DeviceObject);
    if (record == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = start(fdo, record);
    if (status == STATUS_PENDING)
        status = ORVAUSB_WaitForCompletion(record, fdo->DebugLevel, Label);
    ExFreePool(record);
    return status;
}

}  // namespace

extern "C" {

VOID ORVAUSB_InitSyncWaitRecord(SyncWaitRecord *Record, PDEVICE_OBJECT DeviceObject)
{
    Record->IoStatus.Status = STATUS_PENDING;
    Record->IoStatus.Information = 0;
    KeInitializeEvent(&Record->Event, NotificationEvent, FALSE);
    Record->DeviceObject = DeviceObject;
    Record->Irp = NULL;
}

/* Any IRQL up to DISPATCH_LEVEL. */
VOID ORVAUSB_SignalSyncWait(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                            BOOLEAN Completed)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Completed);
    auto *record = static_cast<SyncWaitRecord *>(Context);
    record->IoStatus = *IoStatus;
    KeSetEvent(&record->Event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS ORVAUSB_WaitForCompletion(SyncWaitRecord *Record, ULONG DebugLevel, PCSTR Label)
{
    UNREFERENCED_PARAMETER(DebugLevel);
    UNREFERENCED_PARAMETER(Label);
    if (AbovePassive())
        return STATUS_NONCONTINUABLE_EXCEPTION;
    for (;;) {
        NTSTATUS status = KeWaitForSingleObject(&Record->Event, Executive, KernelMode, FALSE, NULL);
        if (status != STATUS_SUCCESS)
            return status;
        if (Record->IoStatus.Status != STATUS_PENDING)
            return Record->IoStatus.Status;
        KeClearEvent(&Record->Event);
    }
}

NTSTATUS ORVAUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    return CallAndWait(DeviceObject, Urb, "ORVAUSB_CallUSBD", [&](FdoExtension *fdo, SyncWaitRecord *record) {
        ORVAUSB_SubmitUrb(DeviceObject, Urb, ORVAUSB_SignalSyncWait, record, fdo->UrbTimeout, &record->Irp);
        return STATUS_PENDING;
    });
}

NTSTATUS ORVAUSB_CallUSBD_UnStall_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    return CallAndWait(DeviceObject, Urb, "ORVAUSB_CallUSBD_UnStall_Timed", [&](FdoExtension *, SyncWaitRecord *record) {
        return ORVAUSB_SubmitUnStallRequest(DeviceObject, Urb, NULL, record, 0);
    });
}

/* The port-status query of both builds: its final status. */
NTSTATUS ORVAUSB_QueryPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || PortStatus == NULL)
        return STATUS_INVALID_PARAMETER;
    if (AbovePassive())
        return STATUS_NONCONTINUABLE_EXCEPTION;
    SyncWaitRecord record;
    ORVAUSB_InitSyncWaitRecord(&record, DeviceObject);
    ORVAUSB_SendInternalIoctl(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus, ORVAUSB_SignalSyncWait,
                              &record);
    return ORVAUSB_WaitForCompletion(&record, fdo->DebugLevel, "ORVAUSB_GetPortStatus");
}

#ifdef ORVAUSB_BUS_VARIANT
BOOLEAN ORVAUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
    ULONG bits = 0;
    BOOLEAN connected = NT_SUCCESS(ORVAUSB_QueryPortStatus(DeviceObject, &bits)) && (bits & USBD_PORT_CONNECTED) != 0;
    if (PortStatus != NULL)
        *PortStatus = bits;
    return connected;
}
#else
NTSTATUS ORVAUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
    return ORVAUSB_QueryPortStatus(DeviceObject, PortStatus);
}
#endif

}  /* extern "C" */
