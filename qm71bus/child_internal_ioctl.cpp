/*
 * A child's internal device-control requests (the USB requests of the driver above): the code
 * table's search, the URB check against ChildUrbTable with the chain rules, the private codes,
 * and the copy of an answer into the caller's buffer. Up to DISPATCH_LEVEL, no lock; an orphan
 * completes every request with STATUS_DELETE_PENDING and reads nothing of the bus side.
 */
#include "bus.h"

#include <qm71probe.h>

extern "C" {

/* A binary search on the codes without their access field (the first probe is entry 9 of 18). */
ChildIoctlHandler *ORVACDCBUS_FindIoctlHandler(const ChildIoctlEntry *Table, ULONG Count, ULONG IoControlCode,
                                               ChildIoctlHandler *Otherwise)
{
    const ULONG masked = IoControlCode & ~CONTROL_CODE_ACCESS_MASK;
    ULONG low = 0, high = Count;
    while (low < high) {
        const ULONG middle = (low + high) / 2;
        const ChildIoctlEntry &entry = Table[middle];
        const ULONG code = entry.IoControlCode & ~CONTROL_CODE_ACCESS_MASK;
        if (code == masked)
            return entry.IoControlCode == IoControlCode && entry.Handler != NULL ? entry.Handler : Otherwise;
        if (code < masked)
            low = middle + 1;
        else
            high = middle;
    }
    return Otherwise;
}

const ChildUrbEntry *ORVACDCBUS_EntryOfUrb(const ChildUrbEntry *Table, PURB Urb)
{
    if (Urb == NULL || Urb->UrbHeader.Length < sizeof(struct _URB_HEADER) ||
        Urb->UrbHeader.Function >= CHILD_URB_FUNCTION_COUNT)
        return NULL;
    const ChildUrbEntry *entry = &Table[Urb->UrbHeader.Function];
    return Urb->UrbHeader.Length >= entry->MinimumLength ? entry : NULL;
}

/* A link is read only from a URB that holds one. */
BOOLEAN ORVACDCBUS_CheckUrbChain(PURB Head, ULONG Length, LinkedUrbCheck *Check, BOOLEAN *Serialized)
{
    PURB urb = Head;
    for (ULONG links = 0;; links++) {
        PURB next = Length >= URB_LINK_END ? urb->UrbControlTransfer.UrbLink : NULL;
        if (next == NULL)
            return TRUE;
        ULONG function = 0;
        const ChildUrbEntry *entry = NULL;
        if (links == CHILD_URB_CHAIN_LIMIT || !Check(next, &function, &entry) ||
            (entry->Flags & CHILD_URB_NOT_LINKED) != 0)
            return FALSE;
        if ((entry->Flags & CHILD_URB_SERIALIZED) != 0)
            *Serialized = TRUE;
        Length = next->UrbHeader.Length != 0 ? next->UrbHeader.Length : entry->MinimumLength;
        urb = next;
    }
}

/* The handler's result is completed here while its complete flag is still set. */
NTSTATUS ORVACDCBUS_ChildInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo->Pdo == NULL)
        return CompleteBusRequest(Irp, STATUS_DELETE_PENDING);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ChildIoctlHandler *handler = ORVACDCBUS_FindIoctlHandler(ChildIoctlTable, CHILD_IOCTL_COUNT,
                                                             stack->Parameters.DeviceIoControl.IoControlCode,
                                                             ORVACDCBUS_ForwardHubRequest);
    BOOLEAN complete = TRUE;
    NTSTATUS status = handler(fdo, Irp, stack, &complete);
    if (complete)
        CompleteBusRequest(Irp, status);
    return status;
}

/* A URB that is not the child's to check, and one that needs neither an answer nor the
 * serializer, go to the bus device with the stack location skipped. A serialized request keeps
 * its owner in the request until it is sent. */
NTSTATUS ORVACDCBUS_SubmitChildUrb(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    auto *urb = static_cast<PURB>(Stack->Parameters.Others.Argument1);
    const ChildUrbEntry *entry = ORVACDCBUS_EntryOfUrb(ChildUrbTable, urb);
    if (entry == NULL) {
        *Complete = FALSE;
        return ORVACDCBUS_ForwardToParent(Child->DeviceObject, Irp);
    }
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    BOOLEAN serialized = (entry->Flags & CHILD_URB_SERIALIZED) != 0;
    /* A refused chain had a link, so the head holds the transfer length. */
    if ((entry->Flags & CHILD_URB_NOT_LINKED) == 0 && !ORVACDCBUS_CheckUrbChain(urb, urb->UrbHeader.Length, ORVACDCBUS_CheckLinkedUrb, &serialized)) {
        urb->UrbControlTransfer.TransferBufferLength = 0;
        urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_NOT_SUPPORTED;
    }
    if (entry->Handler != NULL) {
        NTSTATUS status = entry->Handler(Child, Irp, urb, Complete);
        if (status != STATUS_MORE_PROCESSING_REQUIRED || !*Complete)
            return status;
    }
    *Complete = FALSE;
    if (!serialized)
        return ORVACDCBUS_ForwardToParent(Child->DeviceObject, Irp);
    Irp->Tail.Overlay.DriverContext[SERIALIZER_OWNER_WORD] = Child->DriverExtension;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return ORVACDCBUS_QueueControlRequest(&BusOf(Child->Pdo)->Serializer, Child->Pdo, Irp);
}

BOOLEAN ORVACDCBUS_CheckLinkedUrb(PURB Urb, PULONG Function, const ChildUrbEntry **Entry)
{
    return ORVACDCBUS_CheckLinkedUrbIn(ChildUrbTable, Urb, Function, Entry);
}

BOOLEAN ORVACDCBUS_CheckLinkedUrbIn(const ChildUrbEntry *Table, PURB Urb, PULONG Function, const ChildUrbEntry **Entry)
{
    const ULONG length = Urb->UrbHeader.Length;
    const ULONG function = Urb->UrbHeader.Function;
    *Function = function;
    *Entry = NULL;
    if (function >= CHILD_URB_FUNCTION_COUNT)
        return FALSE;
    *Entry = &Table[function];
    return length == 0 || (length >= sizeof(struct _URB_HEADER) && length >= (*Entry)->MinimumLength);
}

NTSTATUS ORVACDCBUS_IgnoreResetPort(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_InvalidParameter(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_INVALID_PARAMETER;
}

/* The request becomes the system's cycle request and goes to the bus device, whose internal
 * dispatch passes it down to the hub. */
NTSTATUS ORVACDCBUS_CyclePortPrivate(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Stack);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_CYCLE_PORT;
    *Complete = FALSE;
    return IofCallDriver(Child->Pdo, Irp);
}

/* At most the output length goes to the system buffer; Information is what was copied. */
NTSTATUS ORVACDCBUS_GetFullConfiguration(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Complete);
    FdoExtension *bus = FdoOf(Child->Pdo);
    ConfigurationNode *selected = bus->Tree != NULL ? bus->Tree->SelectedConfiguration : NULL;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = selected != NULL ? selected->Descriptor : NULL;
    Irp->IoStatus.Information = 0;
    if (configuration == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    ULONG count = 0;
    NTSTATUS status = ORVACDCBUS_CopyToTransferBuffer(Irp->AssociatedIrp.SystemBuffer, NULL,
                                                      Stack->Parameters.DeviceIoControl.OutputBufferLength, &count,
                                                      configuration, configuration->wTotalLength);
    Irp->IoStatus.Information = count;
    return status;
}

/* An MDL that is locked or describes non-paged pool is used at its system address; only one
 * that is neither (a caller's unlocked pages) is probed and locked here, and unlocked after. */
NTSTATUS ORVACDCBUS_CopyToTransferBuffer(PVOID Buffer, PMDL Mdl, ULONG Length, PULONG Count, const VOID *Source,
                                         ULONG SourceLength)
{
    *Count = 0;
    if (Buffer != NULL) {
        *Count = ORVAUSB_CopyToBufferAt(Buffer, Length, 0, Source, SourceLength);
        return STATUS_SUCCESS;
    }
    if (Mdl == NULL)
        return Length != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    const BOOLEAN lockHere = (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0;
    if (lockHere) {
        NTSTATUS status = QM71_ProbeAndLockPages(Mdl, KernelMode, IoWriteAccess);
        if (!NT_SUCCESS(status))
            return status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PVOID address = MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
    if (address == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        const ULONG room = Length < MmGetMdlByteCount(Mdl) ? Length : MmGetMdlByteCount(Mdl);
        *Count = ORVAUSB_CopyToBufferAt(address, room, 0, Source, SourceLength);
    }
    if (lockHere)
        MmUnlockPages(Mdl);
    return status;
}

NTSTATUS ORVACDCBUS_UrbStatusFromNtStatus(PURB Urb, NTSTATUS Status)
{
    if (Status == STATUS_PENDING)
        Urb->UrbHeader.Status = USBD_STATUS_PENDING;
    else if (!NT_SUCCESS(Status))
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    else
        Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return Status;
}

}  /* extern "C" */
