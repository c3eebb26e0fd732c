/*
 * The device interface classes a driver registers on its device (from its DeviceInterfaceList
 * records), their disabling, and unpublishing: withdrawing everything a device made visible.
 * The kernel routines are the ones the support driver finds.
 */
#include <framework/device.h>
#include <framework/strings.h>

namespace {

ULONG CountOf(const DeviceInterfaceList *List) { return List != NULL ? List->Count : 0; }

SIZE_T RecordSize(ULONG Count)
{
    return FIELD_OFFSET(InterfaceRegistrationRecord, Entries) + (SIZE_T)Count * sizeof(InterfaceRegistration);
}

/* Disables (when it was enabled) and frees one entry's link. */
NTSTATUS ReleaseEntry(InterfaceRegistration *Entry, IoSetDeviceInterfaceStateRoutine *SetState, BOOLEAN Enabled)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Enabled && SetState != NULL)
        status = SetState(&Entry->Link, FALSE);
    Entry->Guid = NULL;
    RtlFreeUnicodeString(&Entry->Link);
    return status;
}

}  // namespace

extern "C" {

/* A failure withdraws what this call registered: the interfaces enabled so far are disabled
 * and every link is freed with the record. */
NTSTATUS ORVAUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject, const DeviceInterfaceList *First,
                                          const DeviceInterfaceList *Second)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    IoRegisterDeviceInterfaceRoutine *registerInterface = NULL;
    IoSetDeviceInterfaceStateRoutine *setState = NULL;
    if (!NT_SUCCESS(ORVAWH_FindIoRegisterDeviceInterface(&registerInterface)) || registerInterface == NULL ||
        !NT_SUCCESS(ORVAWH_FindIoSetDeviceInterfaceState(&setState)) || setState == NULL || fdo == NULL)
        return STATUS_SUCCESS;
    const ULONG total = CountOf(First) + CountOf(Second);
    if (total == 0)
        return STATUS_SUCCESS;

    const SIZE_T size = RecordSize(total);
    auto *record = static_cast<InterfaceRegistrationRecord *>(ExAllocatePoolWithTag(NonPagedPool, size, fdo->PoolTag));
    if (record == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(record, size);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG enabled = 0;
    const DeviceInterfaceList *lists[] = {First, Second};
    for (const DeviceInterfaceList *list : lists) {
        for (ULONG i = 0; i < CountOf(list) && NT_SUCCESS(status); i++) {
            InterfaceRegistration *entry = &record->Entries[enabled];
            status = registerInterface(fdo->Pdo, list->Guids[i], NULL, &entry->Link);
            if (NT_SUCCESS(status))
                status = setState(&entry->Link, TRUE);
            if (NT_SUCCESS(status)) {
                entry->Guid = list->Guids[i];
                enabled++;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        for (ULONG i = 0; i < total; i++)
            ReleaseEntry(&record->Entries[i], setState, i < enabled);
        ExFreePoolWithTag(record, fdo->PoolTag);
        return status;
    }
    record->Count = total;
    fdo->InterfaceRegistrations = record;
    return STATUS_SUCCESS;
}

/* Every entry is released even after a failure, which is reported. Without the state routine
 * nothing can be disabled, but the record and links are still freed. */
NTSTATUS ORVAUSB_DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->InterfaceRegistrations == NULL)
        return STATUS_SUCCESS;
    IoSetDeviceInterfaceStateRoutine *setState = NULL;
    if (!NT_SUCCESS(ORVAWH_FindIoSetDeviceInterfaceState(&setState)))
        setState = NULL;
    InterfaceRegistrationRecord *record = fdo->InterfaceRegistrations;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < record->Count; i++) {
        if (record->Entries[i].Link.Buffer == NULL)
            continue;
        NTSTATUS status = ReleaseEntry(&record->Entries[i], setState, TRUE);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status))
            result = status;
    }
    fdo->InterfaceRegistrations = NULL;
    ExFreePool(record);
    return result;
}

NTSTATUS ORVAUSB_UnpublishDevice(FdoExtension *Fdo)
{
    if (Fdo == NULL)
        return STATUS_SUCCESS;
    const DriverDescriptor *descriptor = Fdo->Descriptor;
    if (descriptor != NULL && descriptor->UnpublishDevice != NULL) {
        descriptor->UnpublishDevice(Fdo->DeviceObject);
    } else if (descriptor == NULL || descriptor->PublishDevice == NULL) {
        PUNICODE_STRING links[] = {&Fdo->LinkName, &Fdo->SecondLinkName};
        for (PUNICODE_STRING link : links) {
            if (link->Buffer == NULL)
                continue;
            if (link->Length != 0)
                IoDeleteSymbolicLink(link);
            ORVAUSB_FreeUnicodeString(link);
        }
    }
    ORVAUSB_DisableDeviceInterfaces(Fdo->DeviceObject);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
