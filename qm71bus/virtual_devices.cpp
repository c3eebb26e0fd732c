/*
 * Virtual USB devices of scenario 15: the collection a bus device owns and each device built
 * from the registry values under "Scenarios\VirtualDevice" as a real device's tree is built from
 * its descriptors, selected by its HID interface, with a function list of its own. Registry
 * descriptors are outside input: a device descriptor must be 18 bytes, a configuration's
 * descriptors must stay inside its wTotalLength and that inside the value, a string must be a
 * well-formed string descriptor. PASSIVE_LEVEL unless a routine says otherwise.
 */
#include "bus.h"
#include "rings.h"

namespace {

using DeviceRing = Ring<VirtualDevice, &VirtualDevice::Next, &VirtualDevice::Previous>;

// ExFreePoolWithTag must be given the tag its block was allocated with. The collection and its
// device records are allocated with BusFdo->PoolTag, which this reads back, so BusFdo has to stay
// valid until the last of them is freed.
ULONG TagOf(VirtualDeviceCollection *Collection) { return Collection->BusFdo->PoolTag; }

PDEVICE_OBJECT BusDeviceOf(VirtualDevice *Device) { return Device->BusFdo->DeviceObject; }

/* A byte-array value of the device's driver key, named by Format with the device number and
 * Second, as a new pool block (*Data, *Length) the caller frees. */
NTSTATUS ReadVirtualValue(VirtualDevice *Device, PCWSTR Format, ULONG Second, PUCHAR *Data, PULONG Length)
{
    *Data = NULL;
    *Length = 0;
    // The path starts out empty because it is handed to ORVAUSB_FreeUnicodeString below on every
    // route, including the one where formatting fails.
    UNICODE_STRING path = {0, 0, NULL};
    // Both numbers are passed whatever Format is; callers that have nothing to index pass 0 as
    // Second.
    NTSTATUS status = ORVAUSB_FormatUnicodeString(&path, TRUE, Format, (ULONG)Device->Number, Second);
    ULONG length = 0;
    // The value is read twice: this pass has no buffer and obtains the length, the second fills a
    // block of that length. The second pass gets the same length variable, so *Length reports what
    // that read left in it.
    if (NT_SUCCESS(status))
        status = ORVAUSB_ReadDeviceRegistryPathBinary(Device->BusFdo->Pdo, path.Buffer, NULL, &length);
    PUCHAR data = NULL;
    if (NT_SUCCESS(status)) {
        data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, Device->BusFdo->PoolTag));
        if (data == NULL)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
        status = ORVAUSB_ReadDeviceRegistryPathBinary(Device->BusFdo->Pdo, path.Buffer, data, &length);
    ORVAUSB_FreeUnicodeString(&path);
    // On failure the block is freed here and *Data stays NULL, so callers free nothing after an
    // unsuccessful return.
    if (!NT_SUCCESS(status)) {
        if (data != NULL)
            ExFreePool(data);
        return status;
    }
    *Data = data;
    *Length = length;
    return STATUS_SUCCESS;
}

/* Whether Length bytes hold a whole configuration: its header, a wTotalLength within them, and
 * descriptors that each lie inside wTotalLength. */
BOOLEAN IsWholeConfiguration(const UCHAR *Bytes, ULONG Length)
{
    // The total length sits in bytes 2 and 3, so the header has to be present before either is
    // read.
    if (Length < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return FALSE;
    // wTotalLength is little-endian and is put together bytewise: 0x22, 0x01 gives 0x0122, or 290.
    const ULONG total = (ULONG)Bytes[2] | (ULONG)Bytes[3] << 8;
    // Length may exceed the total; the bytes after it are left unchecked. A 40-byte value with a
    // total of 34 passes, a 30-byte value with that total does not.
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total > Length || Bytes[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return FALSE;
    // Each descriptor's first byte is its length and leads to the next. With a total of 34 and
    // lengths 9, 9, 9 and 7, the offset goes 0, 9, 18, 27, 34 and the walk ends exactly on the
    // total. A last length of 8 would be refused, since 7 bytes remain at offset 27.
    for (ULONG at = 0; at < total;) {
        const ULONG length = Bytes[at];
        // The room for a two-byte header is tested along with the length byte. A length of 0 must
        // be refused here, or the offset would stop advancing and the loop would not end.
        if (total - at < sizeof(USB_COMMON_DESCRIPTOR) || length < sizeof(USB_COMMON_DESCRIPTOR) || length > total - at)
            return FALSE;
        at += length;
    }
    return TRUE;
}

/* A copy of Template with one more terminator, into the empty Slot. */
NTSTATUS SetTemplate(PWSTR *Slot, PCWSTR Template, ULONG Tag)
{
    // A slot that already holds a template is kept and counts as success, so templates set while
    // the function list was built take precedence over the virtual ones.
    if (*Slot != NULL)
        return STATUS_SUCCESS;
    SIZE_T chars = 0;
    while (Template[chars] != 0)
        chars++;
    // Room for two terminators, which makes the copy readable both as a plain string and as a list
    // of one string. "AB" takes (2 + 2) * 2 = 8 bytes: 4 are copied, and the 4 zeroed ones after
    // them end the string and the list.
    const SIZE_T bytes = (chars + 2) * sizeof(WCHAR);
    auto *copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, Tag));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, bytes);
    RtlCopyMemory(copy, Template, chars * sizeof(WCHAR));
    *Slot = copy;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

/* ---- The collection ---- */

/* Only a missing count means none; the collection holds its reference before the devices are
 * made, so that a failure's release frees it. */
NTSTATUS ORVACDCBUS_CreateVirtualDevices(FdoExtension *BusFdo, BusExtension *Bus)
{
    if (BusFdo == NULL || Bus == NULL)
        return STATUS_INVALID_PARAMETER;
    // Cleared first, so that every failure below leaves the bus device without a collection.
    Bus->VirtualDevices = NULL;
    ULONG count = 0;
    // The preset status stands for a missing count. From OS_VERSION_NO_VIRTUAL_DEVICES on, the
    // registry is not asked at all, and the result is the same as with no count: an empty
    // collection and success.
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (BusFdo->Globals->OsVersionCode < OS_VERSION_NO_VIRTUAL_DEVICES)
        status = ORVAUSB_ReadDeviceRegistryPathDword(BusFdo->Pdo, VIRTUAL_DEVICE_COUNT_PATH, &count);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
        return status;
    if (NT_SUCCESS(status)) {
        // With the trigger-once value set, the stored count is reset to 0 while the local count
        // keeps what was read. This run still makes its devices and the next read of the count
        // finds 0. If the reset cannot be written, no devices are made.
        ULONG once = 0;
        if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryPathDword(BusFdo->Pdo, VIRTUAL_DEVICE_TRIGGER_ONCE_PATH, &once)) &&
            once != 0) {
            status = ORVACDCBUS_WriteVirtualDeviceCount(BusFdo->Pdo, 0);
            if (!NT_SUCCESS(status))
                return status;
        }
        if (count > VIRTUAL_DEVICE_MAX_COUNT)
            return STATUS_INVALID_PARAMETER;
    }
    VirtualDeviceCollection *collection = ORVACDCBUS_CreateVirtualCollection(BusFdo, Bus);
    if (collection == NULL)
        return STATUS_NO_MEMORY;
    collection->Reference(collection);
    // Device numbers start at 1 and become part of the registry paths, so a count of 3 reads the
    // values of devices 1, 2 and 3.
    for (ULONG n = 1; n <= count; n++) {
        VirtualDevice *device = collection->CreateDevice(collection, (UCHAR)n);
        // It is all or nothing. CreateDevice has already cleaned up the device that failed, which
        // was not yet in the ring; the earlier ones are destroyed through the ring, and the
        // release then drops the sole reference and frees the collection.
        if (device == NULL) {
            collection->DestroyDevices(collection);
            ORVACDCBUS_ReleaseVirtualCollection(collection);
            return STATUS_UNSUCCESSFUL;
        }
        collection->AddDevice(collection, device);
    }
    // Published last, so that ORVACDCBUS_FindVirtualDevice does not come upon a collection whose
    // devices are still being built.
    Bus->VirtualDevices = collection;
    return STATUS_SUCCESS;
}

VOID ORVACDCBUS_EndVirtualDevices(BusExtension *Bus)
{
    // The exchange takes the pointer out of the bus extension in one step, so a repeated call
    // finds NULL and returns, and the creator's reference is dropped once.
    auto *collection = static_cast<VirtualDeviceCollection *>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Bus->VirtualDevices), NULL));
    if (collection == NULL)
        return;
    // Devices go before the reference: freeing a device record reads its tag through
    // Device->Collection, so the collection must outlive its records.
    collection->DestroyDevices(collection);
    ORVACDCBUS_ReleaseVirtualCollection(collection);
}

NTSTATUS ORVACDCBUS_WriteVirtualDeviceCount(PDEVICE_OBJECT Pdo, ULONG Count)
{
    HANDLE driverKey = NULL;
    NTSTATUS status = ORVACDCBUS_OpenDriverKey(Pdo, KEY_ALL_ACCESS, &driverKey);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE key = NULL;
    // The result is that of the subkey or of the value write, whichever came last; the driver key
    // is closed either way.
    status = ORVACDCBUS_CreateSubkey(driverKey, VIRTUAL_DEVICE_KEY, KEY_ALL_ACCESS, &key);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, VIRTUAL_DEVICE_COUNT_VALUE);
        status = ZwSetValueKey(key, &name, 0, REG_DWORD, &Count, sizeof Count);
        ZwClose(key);
    }
    ZwClose(driverKey);
    return status;
}

VirtualDeviceCollection *ORVACDCBUS_CreateVirtualCollection(FdoExtension *BusFdo, BusExtension *Bus)
{
    // Nonpaged, because the block contains the two spin locks and is touched while they are held
    // at DISPATCH_LEVEL.
    auto *collection = static_cast<VirtualDeviceCollection *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VirtualDeviceCollection), BusFdo->PoolTag));
    if (collection == NULL)
        return NULL;
    RtlZeroMemory(collection, sizeof *collection);
    // Reference refuses a collection that is not alive, so this has to be set before the first
    // reference. The zeroed ReferenceCount means that the creator holds none yet and must take
    // one.
    collection->Alive = TRUE;
    // Lock guards ReferenceCount and Alive, RingLock the Devices ring. No routine here holds both
    // at once, so there is no order between them to keep.
    KeInitializeSpinLock(&collection->Lock);
    KeInitializeSpinLock(&collection->RingLock);
    collection->Bus = Bus;
    collection->BusFdo = BusFdo;
    collection->AcquireRingLock = ORVACDCBUS_AcquireVirtualRingLock;
    collection->ReleaseRingLock = ORVACDCBUS_ReleaseVirtualRingLock;
    collection->AddDevice = ORVACDCBUS_AddVirtualDevice;
    collection->DestroyDevices = ORVACDCBUS_DestroyVirtualDevices;
    collection->CreateRecord = ORVACDCBUS_CreateVirtualDeviceRecord;
    collection->FreeRecord = ORVACDCBUS_FreeVirtualDeviceRecord;
    collection->CreateDevice = ORVACDCBUS_CreateVirtualDevice;
    collection->AcquireLock = ORVACDCBUS_AcquireVirtualCollectionLock;
    collection->ReleaseLock = ORVACDCBUS_ReleaseVirtualCollectionLock;
    collection->Reference = ORVACDCBUS_ReferenceVirtualCollection;
    return collection;
}

VOID ORVACDCBUS_ReleaseVirtualCollection(VirtualDeviceCollection *Collection)
{
    if (Collection == NULL)
        return;
    KIRQL irql;
    Collection->AcquireLock(Collection, &irql);
    // The outcome is kept in a local because the lock lies inside the block: it must be released
    // before the block is freed. Typically the count goes to 1 at creation, to 2 and back during a
    // lookup, and to 0 in ORVACDCBUS_EndVirtualDevices, which frees it.
    const BOOLEAN last = --Collection->ReferenceCount == 0;
    if (last)
        Collection->Alive = FALSE;
    Collection->ReleaseLock(Collection, irql);
    if (last)
        ExFreePoolWithTag(Collection, TagOf(Collection));
}

BOOLEAN ORVACDCBUS_ReferenceVirtualCollection(VirtualDeviceCollection *Collection)
{
    KIRQL irql;
    Collection->AcquireLock(Collection, &irql);
    const BOOLEAN alive = Collection->Alive;
    if (alive)
        Collection->ReferenceCount++;
    Collection->ReleaseLock(Collection, irql);
    // On FALSE no reference was taken, and the caller must not release one.
    return alive;
}

VOID ORVACDCBUS_AcquireVirtualCollectionLock(VirtualDeviceCollection *Collection, PKIRQL OldIrql)
{
    KeAcquireSpinLock(&Collection->Lock, OldIrql);
}

VOID ORVACDCBUS_ReleaseVirtualCollectionLock(VirtualDeviceCollection *Collection, KIRQL OldIrql)
{
    KeReleaseSpinLock(&Collection->Lock, OldIrql);
}

VOID ORVACDCBUS_AcquireVirtualRingLock(VirtualDeviceCollection *Collection, PKIRQL OldIrql)
{
    KeAcquireSpinLock(&Collection->RingLock, OldIrql);
}

VOID ORVACDCBUS_ReleaseVirtualRingLock(VirtualDeviceCollection *Collection, KIRQL OldIrql)
{
    KeReleaseSpinLock(&Collection->RingLock, OldIrql);
}

// The ring takes over the device; from here ORVACDCBUS_DestroyVirtualDevices frees it. Appending
// keeps the ring in device-number order, which is also the order in which the children are made.
VOID ORVACDCBUS_AddVirtualDevice(VirtualDeviceCollection *Collection, VirtualDevice *Device)
{
    KIRQL irql;
    Collection->AcquireRingLock(Collection, &irql);
    DeviceRing::Append(&Collection->Devices, Device);
    Collection->ReleaseRingLock(Collection, irql);
}

VOID ORVACDCBUS_DestroyVirtualDevices(VirtualDeviceCollection *Collection)
{
    if (Collection == NULL)
        return;
    // One device is unlinked under the ring lock in each pass and destroyed after the lock is
    // released, since destruction runs at PASSIVE_LEVEL. The head is read afresh every time, so no
    // link is carried across the unlocked part. Three devices take four passes, the last finding
    // the ring empty.
    for (;;) {
        KIRQL irql;
        Collection->AcquireRingLock(Collection, &irql);
        VirtualDevice *device = Collection->Devices;
        if (device != NULL)
            DeviceRing::Remove(&Collection->Devices, device);
        Collection->ReleaseRingLock(Collection, irql);
        if (device == NULL)
            return;
        // Destroy frees what the device owns but not the record itself, which FreeRecord still
        // needs to find the pool tag.
        device->Destroy(device);
        Collection->FreeRecord(device);
    }
}

VirtualDevice *ORVACDCBUS_CreateVirtualDeviceRecord(VirtualDeviceCollection *Collection, UCHAR Number)
{
    auto *device =
        static_cast<VirtualDevice *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VirtualDevice), TagOf(Collection)));
    if (device == NULL)
        return NULL;
    RtlZeroMemory(device, sizeof *device);
    // A record outside the collection is a ring of one, linked to itself.
    device->Next = device;
    device->Previous = device;
    device->Collection = Collection;
    device->Bus = Collection->Bus;
    device->BusFdo = Collection->BusFdo;
    device->Number = Number;
    device->BuildTree = ORVACDCBUS_BuildVirtualTree;
    device->BuildConfiguration = ORVACDCBUS_BuildVirtualConfiguration;
    device->ReadString = ORVACDCBUS_ReadVirtualString;
    device->ReadReport = ORVACDCBUS_ReadVirtualReport;
    device->SelectConfiguration = ORVACDCBUS_SelectVirtualConfiguration;
    device->BuildFunctions = ORVACDCBUS_BuildVirtualFunctions;
    device->OwnsFunction = ORVACDCBUS_IsVirtualFunction;
    device->TestSetting = ORVACDCBUS_IsHidSetting;
    device->Destroy = ORVACDCBUS_DestroyVirtualDevice;
    KeInitializeSpinLock(&device->PendingLock);
    device->FailTransfers = ORVACDCBUS_FailVirtualTransfers;
    device->QueueTransfer = ORVACDCBUS_QueueVirtualTransfer;
    device->CompleteTransfer = ORVACDCBUS_CompleteVirtualTransfer;
    return device;
}

VOID ORVACDCBUS_FreeVirtualDeviceRecord(VirtualDevice *Device)
{
    // The tag is reached through the collection, so this has to run while the collection still
    // exists.
    if (Device != NULL)
        ExFreePoolWithTag(Device, TagOf(Device->Collection));
}

VirtualDevice *ORVACDCBUS_CreateVirtualDevice(VirtualDeviceCollection *Collection, UCHAR Number)
{
    VirtualDevice *device = Collection->CreateRecord(Collection, Number);
    if (device == NULL)
        return NULL;
    // The three steps build on one another: SelectConfiguration searches the tree, and
    // BuildFunctions works from the configuration selected in it. The first failure skips the
    // rest.
    NTSTATUS status = device->BuildTree(device);
    if (NT_SUCCESS(status))
        status = device->SelectConfiguration(device);
    if (NT_SUCCESS(status))
        status = device->BuildFunctions(device);
    // Destroy copes with a half-built device because the record was zeroed: a tree or descriptor
    // that was not reached is NULL and is passed over. The exact status is dropped, and the caller
    // sees just NULL.
    if (!NT_SUCCESS(status)) {
        device->Destroy(device);
        Collection->FreeRecord(device);
        return NULL;
    }
    // The identifiers come last, once BuildFunctions has given each function its templates.
    ORVACDCBUS_BuildFunctionIds(BusDeviceOf(device), device->FunctionList->FirstChild);
    return device;
}

/* The collection is referenced while its ring is walked. */
VirtualDevice *ORVACDCBUS_FindVirtualDevice(FdoExtension *ChildFdo, FunctionRecord *Function)
{
    // A missing child, bus extension or collection all give NULL, the same answer as a function
    // that belongs to no virtual device.
    BusExtension *bus = ChildFdo != NULL ? BusOf(ChildFdo->Pdo) : NULL;
    VirtualDeviceCollection *collection = bus != NULL ? bus->VirtualDevices : NULL;
    if (collection == NULL || Function == NULL || !collection->Reference(collection))
        return NULL;
    VirtualDevice *found = NULL;
    KIRQL irql;
    collection->AcquireRingLock(collection, &irql);
    VirtualDevice *first = collection->Devices;
    for (VirtualDevice *d = first; d != NULL && found == NULL; d = DeviceRing::After(first, d)) {
        // This runs under the ring lock at DISPATCH_LEVEL, so an OwnsFunction routine must not
        // wait or touch paged memory.
        if (d->OwnsFunction(d, Function))
            found = d;
    }
    collection->ReleaseRingLock(collection, irql);
    ORVACDCBUS_ReleaseVirtualCollection(collection);
    return found;
}

VOID ORVACDCBUS_StopVirtualDevice(FdoExtension *ChildFdo, FunctionRecord *Function)
{
    // A real device's function matches no virtual tree, so the call does nothing for it.
    VirtualDevice *device = ORVACDCBUS_FindVirtualDevice(ChildFdo, Function);
    if (device != NULL)
        device->FailTransfers(device);
}

/* ---- One device ---- */

NTSTATUS ORVACDCBUS_BuildVirtualTree(VirtualDevice *Device)
{
    PUCHAR descriptor = NULL;
    ULONG length = 0;
    NTSTATUS status = ReadVirtualValue(Device, VIRTUAL_DEVICE_DESCRIPTOR_PATH, 0, &descriptor, &length);
    if (!NT_SUCCESS(status))
        return STATUS_UNSUCCESSFUL;
    // The length is checked before the block is viewed as a descriptor, so the bNumConfigurations
    // read below lies inside it.
    if (length != VIRTUAL_DEVICE_DESCRIPTOR_LENGTH) {
        ExFreePool(descriptor);
        return STATUS_UNSUCCESSFUL;
    }
    // From here the device owns the block. The later failures leave it in place, and
    // ORVACDCBUS_DestroyVirtualDevice frees it.
    Device->DeviceDescriptor = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(descriptor);
    auto *tree = static_cast<ConfigurationTree *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ConfigurationTree), Device->BusFdo->PoolTag));
    if (tree == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(tree, sizeof *tree);
    // The tree and the device point to the same descriptor block.
    tree->DeviceDescriptor = Device->DeviceDescriptor;
    tree->NumConfigurations = Device->DeviceDescriptor->bNumConfigurations;
    tree->DeviceObject = BusDeviceOf(Device);
    // Set before the loop because BuildConfiguration copies Device->Tree into each node;
    // ORVACDCBUS_IsVirtualFunction later compares that pointer.
    Device->Tree = tree;
    // Configurations are numbered from 1 in the registry paths. With bNumConfigurations 0 the loop
    // does not run and the build succeeds; ORVACDCBUS_SelectVirtualConfiguration then refuses the
    // empty tree.
    for (ULONG index = 1; index <= tree->NumConfigurations; index++) {
        ConfigurationNode *node = Device->BuildConfiguration(Device, (LONG)index, &status);
        if (node == NULL)
            break;
        InsertTreeNode(&tree->Configurations, node, (ConfigurationNode *)NULL);
    }
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeConfigurationTree(tree->DeviceObject, tree);
        ExFreePool(tree);
        // Cleared so that Destroy, which runs next for a failed device, does not free the tree
        // again.
        Device->Tree = NULL;
    }
    return status;
}

/* As the framework builds a configuration node, from the registry's descriptor. */
ConfigurationNode *ORVACDCBUS_BuildVirtualConfiguration(VirtualDevice *Device, LONG Index, NTSTATUS *Status)
{
    PUCHAR descriptor = NULL;
    ULONG length = 0;
    NTSTATUS status = ReadVirtualValue(Device, VIRTUAL_CONFIG_DESCRIPTOR_PATH, (ULONG)Index, &descriptor, &length);
    // The check comes before the descriptor is searched, because the interface search below works
    // on the descriptor without being given the value's length.
    if (NT_SUCCESS(status) && !IsWholeConfiguration(descriptor, length)) {
        ExFreePool(descriptor);
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        *Status = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    auto *node = static_cast<ConfigurationNode *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ConfigurationNode), Device->BusFdo->PoolTag));
    if (node == NULL) {
        ExFreePool(descriptor);
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    RtlZeroMemory(node, sizeof *node);
    node->Tree = Device->Tree;
    // The node takes the descriptor over; from here the failure path passes on the node alone.
    node->Descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor);
    node->Index = Index;
    node->ConfigurationValue = node->Descriptor->bConfigurationValue;
    node->NumInterfaces = node->Descriptor->bNumInterfaces;

    PUSB_INTERFACE_DESCRIPTOR previous = NULL;
    // Each search starts from the interface found before it. Finding none before bNumInterfaces is
    // reached fails the configuration.
    for (ULONG position = 0; position < node->NumInterfaces && NT_SUCCESS(status); position++) {
        PUSB_INTERFACE_DESCRIPTOR d = ORVAUSB_FindInterfaceDescriptor(node->Descriptor, previous, DESCRIPTOR_MATCH_ANY, 0);
        if (d == NULL) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        previous = d;
        InterfaceNode *interfaceNode =
            ORVAUSB_BuildInterfaceNode(BusDeviceOf(Device), d->bInterfaceNumber, position, node, &status);
        if (interfaceNode != NULL)
            InsertTreeNode(&node->Interfaces, interfaceNode, (InterfaceNode *)NULL);
    }
    // One more match means that the descriptors hold more interfaces than the header states. With
    // bNumInterfaces 2, one match fails in the loop, three fail here, and exactly two pass.
    if (NT_SUCCESS(status) && ORVAUSB_FindInterfaceDescriptor(node->Descriptor, previous, DESCRIPTOR_MATCH_ANY, 0) != NULL)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        ORVAUSB_FreeConfigurationNode(BusDeviceOf(Device), node);
        node = NULL;
    }
    *Status = status;
    return node;
}

PUSB_STRING_DESCRIPTOR ORVACDCBUS_ReadVirtualString(VirtualDevice *Device, UCHAR Index, USHORT LanguageId,
                                                    NTSTATUS *Status)
{
    // The registry keeps one string per index, so every language gets the same text.
    UNREFERENCED_PARAMETER(LanguageId);
    NTSTATUS ignored;
    // Status is optional; a local stands in for it so that the code below can write through the
    // pointer unconditionally.
    NTSTATUS *status = Status != NULL ? Status : &ignored;
    auto *bytes = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, VIRTUAL_STRING_DESCRIPTOR_MAX, Device->BusFdo->PoolTag));
    if (bytes == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    RtlZeroMemory(bytes, VIRTUAL_STRING_DESCRIPTOR_MAX);
    UNICODE_STRING path = {0, 0, NULL};
    ULONG length = VIRTUAL_STRING_DESCRIPTOR_MAX;
    *status = ORVAUSB_FormatUnicodeString(&path, TRUE, VIRTUAL_STRING_DESCRIPTOR_PATH, (ULONG)Device->Number,
                                          (ULONG)Index);
    if (NT_SUCCESS(*status))
        *status = ORVAUSB_ReadDeviceRegistryPathBinary(Device->BusFdo->Pdo, path.Buffer, bytes, &length);
    ORVAUSB_FreeUnicodeString(&path);
    // The stored size must equal the descriptor's own length byte and be even: two header bytes
    // and two for each character. "AB" is 6 bytes long and begins with 6. The size test stands
    // first, so the header bytes are compared only when they were read.
    if (NT_SUCCESS(*status) &&
        (length < sizeof(USB_COMMON_DESCRIPTOR) || length != bytes[0] || (length & 1) != 0 ||
         bytes[1] != USB_STRING_DESCRIPTOR_TYPE))
        *status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*status)) {
        ExFreePool(bytes);
        return NULL;
    }
    return reinterpret_cast<PUSB_STRING_DESCRIPTOR>(bytes);
}

NTSTATUS ORVACDCBUS_ReadVirtualReport(VirtualDevice *Device, PUCHAR *Data, PULONG Length)
{
    return ReadVirtualValue(Device, VIRTUAL_REPORT_DESCRIPTOR_PATH, 0, Data, Length);
}

// Takes the first configuration, in tree order, that has an interface with a setting TestSetting
// accepts. If the first configuration has no HID interface and the second has one, the second is
// selected. The matching interface is recorded as bound, and later matches are not looked for.
NTSTATUS ORVACDCBUS_SelectVirtualConfiguration(VirtualDevice *Device)
{
    ConfigurationTree *tree = Device->Tree;
    if (tree->NumConfigurations == 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    ConfigurationNode *firstConfiguration = tree->Configurations;
    for (ConfigurationNode *c = firstConfiguration; c != NULL; c = NextTreeNode(firstConfiguration, c)) {
        InterfaceNode *firstInterface = c->Interfaces;
        for (InterfaceNode *i = firstInterface; i != NULL; i = NextTreeNode(firstInterface, i)) {
            AlternateSettingNode *setting =
                FindTreeNode(i->Settings, [&](AlternateSettingNode *s) { return Device->TestSetting(Device, s); });
            if (setting != NULL) {
                tree->SelectedConfiguration = c;
                c->BoundInterface = i;
                // Borrowed from the selected node, not a copy, so it is valid just as long as the
                // tree.
                Device->ConfigurationDescriptor = c->Descriptor;
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ORVACDCBUS_BuildVirtualFunctions(VirtualDevice *Device)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The list's root is a head record; the device's functions hang below it from FirstChild.
    FunctionRecord *root = ORVACDCBUS_BuildFunctionList(&status, Device->Tree->SelectedConfiguration);
    if (root == NULL)
        return status;
    Device->FunctionList = root;
    const ULONG tag = Device->BusFdo->PoolTag;
    FunctionRecord *first = root->FirstChild;
    // The ring has no NULL end: the walk stops when RingNext comes back to the first function, or
    // at the first template that cannot be allocated.
    for (FunctionRecord *f = first; f != NULL && NT_SUCCESS(status); f = f->RingNext != first ? f->RingNext : NULL) {
        status = SetTemplate(&f->DeviceIdTemplate, VIRTUAL_DEVICE_ID_TEMPLATE, tag);
        if (NT_SUCCESS(status))
            status = SetTemplate(&f->HardwareIdTemplate, VIRTUAL_HARDWARE_ID_TEMPLATE, tag);
        if (NT_SUCCESS(status))
            status = SetTemplate(&f->CompatibleIdTemplate, VIRTUAL_COMPATIBLE_ID_TEMPLATE, tag);
    }
    if (!NT_SUCCESS(status)) {
        // Detached before it is freed, or Destroy would free the same list again.
        Device->FunctionList = NULL;
        ORVACDCBUS_FreeFunctionList(root);
    }
    return status;
}

BOOLEAN ORVACDCBUS_IsVirtualFunction(VirtualDevice *Device, FunctionRecord *Function)
{
    InterfaceNode *i = Function->Interface;
    // Ownership is decided by the tree the function's interface belongs to, not by the list it is
    // in. It therefore still holds after the function has moved into the bus device's list, and a
    // function whose Interface was cleared belongs to no virtual device.
    return i != NULL && i->Configuration != NULL && Device->Tree != NULL && i->Configuration->Tree == Device->Tree;
}

BOOLEAN ORVACDCBUS_IsHidSetting(VirtualDevice *Device, AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Device);
    // The class alone decides; subclass and protocol are not looked at.
    return Setting->Descriptor != NULL && Setting->Descriptor->bInterfaceClass == HID_INTERFACE_CLASS;
}

/* No transfer outlives its device: the device is stopped and the pending ones failed first.
 * Its functions that moved into the bus device's list outlive it too: they lose their links into
 * its tree and are disabled, so that no child is made for them again. */
VOID ORVACDCBUS_DestroyVirtualDevice(VirtualDevice *Device)
{
    ORVACDCBUS_StopVirtualTransfers(Device);
    FunctionRecord *busRoot = Device->Bus != NULL ? Device->Bus->FunctionList : NULL;
    // The walk covers every record in the bus device's ring, members too, and ends at the root. It
    // must come before the tree is freed, since OwnsFunction follows each record's interface into
    // that tree.
    for (FunctionRecord *r = busRoot != NULL ? busRoot->AllNext : NULL; r != NULL && r != busRoot; r = r->AllNext) {
        if (Device->OwnsFunction(Device, r)) {
            r->Interface = NULL;
            r->Iad = NULL;
            r->Disabled = 1;
        }
    }
    if (Device->Tree != NULL) {
        ORVAUSB_FreeConfigurationTree(BusDeviceOf(Device), Device->Tree);
        ExFreePool(Device->Tree);
        Device->Tree = NULL;
    }
    // It pointed into the tree just freed.
    Device->ConfigurationDescriptor = NULL;
    if (Device->DeviceDescriptor != NULL)
        ExFreePool(Device->DeviceDescriptor);
    Device->DeviceDescriptor = NULL;
    // What is left here is the root with the functions that did not move: all of them if creation
    // failed before any children were made.
    FunctionRecord *root = Device->FunctionList;
    Device->FunctionList = NULL;
    ORVACDCBUS_FreeFunctionList(root);
}

}  /* extern "C" */
