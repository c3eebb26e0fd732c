/*
 * The InstanceRegistry: per driver object, a ring of nodes, one per driver key name, each with
 * the ring of the bus devices registered under that name. A bus device alone under its name may
 * create its children; when it leaves, a survivor left alone is asked for its relations again.
 * PASSIVE_LEVEL; the registry's mutex guards both kinds of ring.
 */
#include "bus.h"
#include "rings.h"

/* The registry's client identification is the address of this text. */
const char InstanceRegistryTag[] = "CDCBUS-Instance-Tag";

namespace {

constexpr SIZE_T kNameTerminatorBytes = sizeof(WCHAR);
/* A name's property size must leave room for its terminator in a counted string. */
constexpr ULONG kMaximumNameBytes = 0xFFFC;

PVOID RegistryKey() { return const_cast<char *>(InstanceRegistryTag); }

/* The PDO's driver key name as a counted string in pool (zeroed, one character longer). */
NTSTATUS ReadDriverKeyName(BusExtension *Bus, PUNICODE_STRING Name)
{
    RtlZeroMemory(Name, sizeof *Name);
    PDEVICE_OBJECT pdo = Bus->BusFdo->Pdo;
    ULONG size = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, NULL, &size);
    if (status != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(status))
        return status;
    if (size == 0 || size > kMaximumNameBytes)
        return STATUS_UNSUCCESSFUL;
    const SIZE_T bytes = size + kNameTerminatorBytes;
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, Bus->BusFdo->PoolTag));
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, bytes);
    ULONG returned = 0;
    status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, size, buffer, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePool(buffer);
        return status;
    }
    ULONG chars = 0;
    while (chars < size / sizeof(WCHAR) && buffer[chars] != 0)
        chars++;
    Name->Buffer = buffer;
    Name->Length = (USHORT)(chars * sizeof(WCHAR));
    Name->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

using NodeRing = Ring<InstanceNode, &InstanceNode::Next, &InstanceNode::Previous>;
using InstanceRing = Ring<BusExtension, &BusExtension::InstanceNext, &BusExtension::InstancePrevious>;

InstanceNode *FindNode(InstanceRegistry *Registry, PCUNICODE_STRING Name)
{
    InstanceNode *head = Registry->Nodes;
    for (InstanceNode *node = head; node != NULL; node = NodeRing::After(head, node)) {
        if (RtlEqualUnicodeString(&node->DriverKeyName, Name, TRUE))
            return node;
    }
    return NULL;
}

}  // namespace

extern "C" {

/* Two bus devices may create the registry at once: the one that finds it taken takes it. */
InstanceRegistry *ORVACDCBUS_GetInstanceRegistry(BusExtension *Bus)
{
    PDRIVER_OBJECT driver = Bus->BusFdo->DriverObject;
    auto *registry = static_cast<InstanceRegistry *>(IoGetDriverObjectExtension(driver, RegistryKey()));
    if (registry == NULL) {
        PVOID block = NULL;
        NTSTATUS status = IoAllocateDriverObjectExtension(driver, RegistryKey(), sizeof(InstanceRegistry), &block);
        if (NT_SUCCESS(status)) {
            registry = static_cast<InstanceRegistry *>(block);
            RtlZeroMemory(registry, sizeof *registry);
            KeInitializeMutex(&registry->Mutex, 0);
            registry->DriverObject = driver;
        } else if (status == STATUS_OBJECT_NAME_COLLISION) {
            registry = static_cast<InstanceRegistry *>(IoGetDriverObjectExtension(driver, RegistryKey()));
        }
        if (registry == NULL)
            return NULL;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return NULL;
    if (KeWaitForSingleObject(&registry->Mutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS)
        return NULL;
    return registry;
}

NTSTATUS ORVACDCBUS_RegisterInstance(BusExtension *Bus)
{
    UNICODE_STRING name;
    NTSTATUS status = ReadDriverKeyName(Bus, &name);
    if (!NT_SUCCESS(status))
        return status;
    InstanceRegistry *registry = ORVACDCBUS_GetInstanceRegistry(Bus);
    if (registry == NULL) {
        ExFreePool(name.Buffer);
        return STATUS_SUCCESS;
    }
    InstanceNode *node = FindNode(registry, &name);
    if (node != NULL) {
        InstanceRing::Append(&node->FirstMember, Bus);
        Bus->Instance = node;
        ExFreePool(name.Buffer);
    } else {
        node = static_cast<InstanceNode *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(InstanceNode), Bus->BusFdo->PoolTag));
        if (node == NULL) {
            ExFreePool(name.Buffer);
            KeReleaseMutex(&registry->Mutex, FALSE);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(node, sizeof *node);
        node->Registry = registry;
        node->DriverKeyName = name;
        NodeRing::Append(&registry->Nodes, node);
        InstanceRing::Append(&node->FirstMember, Bus);
        Bus->Instance = node;
    }
    KeReleaseMutex(&registry->Mutex, FALSE);
    return STATUS_SUCCESS;
}

VOID ORVACDCBUS_UnregisterInstance(BusExtension *Bus)
{
    if (Bus == NULL || Bus->InstanceNext == NULL)
        return;
    InstanceRegistry *registry = ORVACDCBUS_GetInstanceRegistry(Bus);
    if (registry == NULL)
        return;
    InstanceNode *node = Bus->Instance;
    InstanceRing::Remove(&node->FirstMember, Bus);
    Bus->Instance = NULL;
    BusExtension *first = node->FirstMember;
    if (first == NULL) {
        ExFreePool(node->DriverKeyName.Buffer);
        RtlZeroMemory(&node->DriverKeyName, sizeof node->DriverKeyName);
        NodeRing::Remove(&registry->Nodes, node);
        ExFreePool(node);
    } else if (first->InstanceNext == first) {
        IoInvalidateDeviceRelations(first->BusFdo->Pdo, BusRelations);
    }
    KeReleaseMutex(&registry->Mutex, FALSE);
}

}  /* extern "C" */
