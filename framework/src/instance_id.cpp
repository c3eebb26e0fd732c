/*
 * The bus build's query of its USB device's instance identifier: a Plug and Play request of its
 * own, built in pool for the PDO's stack and sent to the PDO itself rather than down the stack.
 * PASSIVE_LEVEL, from AddDevice.
 */
#include <framework/device.h>
#include <framework/sync_calls.h>

#ifdef ORVAUSB_BUS_VARIANT

namespace {

/* EnableAssert bit 0: the framework's consistency checks break into the debugger. */
constexpr ULONG kAssertChecks = 0x1;

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_QueryInstanceId(FdoExtension *Fdo, PWSTR *InstanceId)
{
    if (Fdo == NULL || Fdo->Pdo == NULL || InstanceId == NULL)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = Fdo->Pdo;
    const USHORT size = IoSizeOfIrp(pdo->StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, Fdo->PoolTag));
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoInitializeIrp(irp, size, pdo->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = BusQueryInstanceID;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, ORVAUSB_SyncIrpCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS sent = IoCallDriver(pdo, irp);
    if (sent == STATUS_PENDING) {
        while (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        }
    }
    const NTSTATUS status = irp->IoStatus.Status;
    if ((Fdo->EnableAssert & kAssertChecks) != 0 && sent != STATUS_PENDING && sent != status)
        DbgBreakPoint();
    if (NT_SUCCESS(status))
        *InstanceId = reinterpret_cast<PWSTR>(irp->IoStatus.Information);
    ExFreePool(irp);
    return status;
}

}  /* extern "C" */

#endif
