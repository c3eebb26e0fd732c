/*
 * The pending transfers of a virtual device: requests that carry no data and end only when they
 * are failed (abort, power and removal events, the device's end) or cancelled. The system cancel
 * spin lock is taken before the device's pending lock everywhere, so that a cancel routine and
 * the routines taking a request off the ring never both own it. Up to DISPATCH_LEVEL.
 */
#include "bus.h"
#include "rings.h"

namespace {

using TransferRing = Ring<VirtualTransfer, &VirtualTransfer::Next, &VirtualTransfer::Previous>;

VirtualTransfer *&TransferOf(PIRP Irp)
{
    return reinterpret_cast<VirtualTransfer *&>(Irp->Tail.Overlay.DriverContext[0]);
}

/* Takes the request's node off the ring and clears its cancel routine; the caller holds the
 * cancel spin lock and the pending lock. */
VOID UnlinkTransfer(VirtualDevice *Device, VirtualTransfer *Transfer)
{
    TransferRing::Remove(&Device->PendingTransfers, Transfer);
    IoSetCancelRoutine(Transfer->Irp, NULL);
    TransferOf(Transfer->Irp) = NULL;
}

VOID FinishTransfer(VirtualTransfer *Transfer, ULONG Tag, NTSTATUS Status, ULONG_PTR Information)
{
    PIRP irp = Transfer->Irp;
    ExFreePoolWithTag(Transfer, Tag);
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = Information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Takes the first pending transfer off the ring, or none. */
VirtualTransfer *TakeFirstTransfer(VirtualDevice *Device)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&Device->PendingLock);
    VirtualTransfer *transfer = Device->PendingTransfers;
    if (transfer != NULL)
        UnlinkTransfer(Device, transfer);
    KeReleaseSpinLockFromDpcLevel(&Device->PendingLock);
    IoReleaseCancelSpinLock(cancelIrql);
    return transfer;
}

}  // namespace

extern "C" {

VOID ORVACDCBUS_FailVirtualTransfers(VirtualDevice *Device)
{
    while (VirtualTransfer *transfer = TakeFirstTransfer(Device))
        FinishTransfer(transfer, Device->BusFdo->PoolTag, STATUS_UNSUCCESSFUL, 0);
}

VOID ORVACDCBUS_StopVirtualTransfers(VirtualDevice *Device)
{
    if (Device == NULL)
        return;
    Device->Stopped = 1;
    Device->FailTransfers(Device);
}

NTSTATUS ORVACDCBUS_QueueVirtualTransfer(VirtualDevice *Device, PIRP Irp)
{
    auto *transfer = static_cast<VirtualTransfer *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VirtualTransfer), Device->BusFdo->PoolTag));
    if (transfer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(transfer, sizeof *transfer);
    transfer->Irp = Irp;
    transfer->Device = Device;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (Irp->Cancel) {
        IoReleaseCancelSpinLock(cancelIrql);
        ExFreePoolWithTag(transfer, Device->BusFdo->PoolTag);
        return STATUS_CANCELLED;
    }
    KeAcquireSpinLockAtDpcLevel(&Device->PendingLock);
    TransferOf(Irp) = transfer;
    TransferRing::Append(&Device->PendingTransfers, transfer);
    IoSetCancelRoutine(Irp, ORVACDCBUS_CancelVirtualTransfer);
    KeReleaseSpinLockFromDpcLevel(&Device->PendingLock);
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_PENDING;
}

VOID ORVACDCBUS_CompleteVirtualTransfer(VirtualDevice *Device, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&Device->PendingLock);
    VirtualTransfer *transfer = TransferOf(Irp);
    if (transfer != NULL && transfer->Device == Device)
        UnlinkTransfer(Device, transfer);
    else
        transfer = NULL;
    KeReleaseSpinLockFromDpcLevel(&Device->PendingLock);
    IoReleaseCancelSpinLock(cancelIrql);
    if (transfer != NULL)
        FinishTransfer(transfer, Device->BusFdo->PoolTag, Status, Information);
}

/* DISPATCH_LEVEL, called with the cancel spin lock held, which it releases. The device is alive:
 * it fails its transfers, under the same lock, before it goes. */
VOID ORVACDCBUS_CancelVirtualTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    VirtualTransfer *transfer = TransferOf(Irp);
    VirtualDevice *device = transfer->Device;
    const ULONG tag = device->BusFdo->PoolTag;
    KeAcquireSpinLockAtDpcLevel(&device->PendingLock);
    TransferRing::Remove(&device->PendingTransfers, transfer);
    TransferOf(Irp) = NULL;
    KeReleaseSpinLockFromDpcLevel(&device->PendingLock);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    FinishTransfer(transfer, tag, STATUS_CANCELLED, 0);
}

}  /* extern "C" */
