/*
 * The MCPC functions: an MCPC interface (subclass 0x88) gets one record per entry of its link-0
 * and link-1 lists (the class-specific descriptors of subtypes 0x11 and 0x12, whose bytes from
 * offset 4 on are mode values), each followed by disabled records of its Union's data
 * interfaces, and an McpcArbitration record with the initial mode. PASSIVE_LEVEL, in the list
 * build; descriptors come from the device and are read within their bLength.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

/* The mode entries of a list descriptor begin here; a shorter descriptor has none. */
constexpr UCHAR kListFirstEntry = 4;
constexpr UCHAR kUnionFirstSubordinate = 4;
constexpr UCHAR kSecondEntry = kListFirstEntry + 1;
constexpr ULONG kMcpcLinks = 2;
/* Union subordinates a descriptor can name (bLength 255, less its four header bytes). */
constexpr ULONG kMaximumSubordinates = 251;

UCHAR EntriesOf(const UCHAR *List) { return List != NULL && List[0] >= kListFirstEntry ? List[0] - kListFirstEntry : 0; }

/* The records of one link or mode entry: the entry's own record (Own, or a new one disabled
 * unless each entry may have a child), then a disabled record per alternate setting of every
 * subordinate. */
NTSTATUS PlaceEntry(FunctionRecord *Root, InterfaceNode *Interface, FunctionRecord *Own, ULONG Link, UCHAR Mode,
                    BOOLEAN PerFunction, InterfaceNode *const *Subordinates, ULONG SubordinateCount, ULONG Tag)
{
    FunctionRecord *entry = Own;
    if (entry == NULL) {
        entry = NewFunctionRecord(Root, Interface, Tag);
        if (entry == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        entry->Disabled = PerFunction ? 0 : 1;
    }
    entry->McpcLink = Link;
    entry->McpcMode = Mode;
    entry->McpcEntryMark = 1;
    AppendFunction(Root, entry);
    for (ULONG s = 0; s < SubordinateCount; s++) {
        InterfaceNode *subordinate = Subordinates[s];
        AlternateSettingNode *firstSetting = subordinate->Settings;
        for (AlternateSettingNode *a = firstSetting; a != NULL; a = NextTreeNode(firstSetting, a)) {
            FunctionRecord *record = NewFunctionRecord(Root, subordinate, Tag);
            if (record == NULL)
                return STATUS_INSUFFICIENT_RESOURCES;
            record->Disabled = 1;
            AppendFunction(Root, record);
        }
    }
    return STATUS_SUCCESS;
}

/* Disables every function of the ring whose interface is Interface. */
VOID DisableRecordsOf(FunctionRecord *Root, InterfaceNode *Interface)
{
    FunctionRecord *first = Root->FirstChild;
    for (FunctionRecord *r = first; r != NULL; r = FunctionRing::After(first, r)) {
        if (r->Interface == Interface)
            r->Disabled = 1;
    }
}

}  // namespace

extern "C" {

/* An empty link-0 list counts as none, so the interface's own record takes the first entry of
 * whichever list has one; a record no entry takes is freed. The caller's walk is not moved:
 * the subordinates taken here are the ones it skips. */
NTSTATUS ORVACDCBUS_GroupMcpcFunction(ConfigurationNode *Configuration, InterfaceNode **Current, FunctionRecord *Root,
                                      FunctionRecord *Record)
{
    ConfigurationTree *tree = Configuration != NULL ? Configuration->Tree : NULL;
    PUSB_CONFIGURATION_DESCRIPTOR kept = Configuration != NULL ? Configuration->Descriptor : NULL;
    FdoExtension *fdo = tree != NULL ? FdoOf(tree->DeviceObject) : NULL;
    BusExtension *bus = fdo != NULL ? static_cast<BusExtension *>(fdo->DriverExtension) : NULL;
    InterfaceNode *node = Current != NULL ? *Current : NULL;
    PUSB_INTERFACE_DESCRIPTOR own = FirstSettingOf(node);
    if (kept == NULL || bus == NULL || own == NULL || Root == NULL || Record == NULL) {
        if (Record != NULL)
            ExFreePool(Record);
        return STATUS_UNSUCCESSFUL;
    }

    InterfaceNode *subordinates[kMaximumSubordinates];
    ULONG subordinateCount = 0;
    if (Record->Iad == NULL) {
        PUSB_COMMON_DESCRIPTOR found = ORVAUSB_FindClassDescriptor(kept, own, CS_INTERFACE_DESCRIPTOR_TYPE,
                                                                   CDC_UNION_SUBTYPE);
        if (found != NULL && found->bLength >= kUnionFirstSubordinate) {
            const PUCHAR unionDescriptor = reinterpret_cast<PUCHAR>(found);
            for (ULONG i = kUnionFirstSubordinate; i < unionDescriptor[0]; i++) {
                InterfaceNode *s = ORVACDCBUS_FindInterfaceNode(tree->DeviceObject, Configuration, unionDescriptor[i]);
                if (s == NULL) {
                    ExFreePool(Record);
                    return STATUS_UNSUCCESSFUL;
                }
                subordinates[subordinateCount++] = s;
            }
        }
    }

    if (node->Auxiliary != NULL)
        ExFreePool(node->Auxiliary);
    node->Auxiliary = NULL;
    Record->McpcInterfaceMark = 1;

    PUCHAR lists[kMcpcLinks] = {
        reinterpret_cast<PUCHAR>(ORVAUSB_FindClassDescriptor(kept, own, DESCRIPTOR_MATCH_ANY, MCPC_LINK0_LIST_SUBTYPE)),
        reinterpret_cast<PUCHAR>(ORVAUSB_FindClassDescriptor(kept, own, DESCRIPTOR_MATCH_ANY, MCPC_LINK1_LIST_SUBTYPE)),
    };
    const UCHAR counts[kMcpcLinks] = {EntriesOf(lists[0]), EntriesOf(lists[1])};
    const ULONG ownLink = counts[0] != 0 ? 0 : 1;
    const BOOLEAN perFunction = bus->EnableChildPerTAMode != 0;
    BOOLEAN placed = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG link = 0; link < kMcpcLinks && NT_SUCCESS(status); link++) {
        for (ULONG i = 0; i < counts[link] && NT_SUCCESS(status); i++) {
            FunctionRecord *entryRecord = link == ownLink && i == 0 ? Record : NULL;
            status = PlaceEntry(Root, node, entryRecord, link, lists[link][kListFirstEntry + i], perFunction,
                                subordinates, subordinateCount, fdo->PoolTag);
            placed = placed || entryRecord != NULL;
        }
    }
    if (!placed) {
        ExFreePool(Record);
        Record = NULL;
    }
    if (!NT_SUCCESS(status))
        return status;

    auto *arbitration = static_cast<McpcArbitration *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(McpcArbitration), fdo->PoolTag));
    if (arbitration == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(arbitration, sizeof *arbitration);
    KeInitializeSpinLock(&arbitration->Lock);
    arbitration->Interface = node;
    arbitration->Link0Count = counts[0];
    arbitration->Link1Count = counts[1];
    arbitration->Link0List = lists[0];
    arbitration->Link1List = lists[1];
    node->Auxiliary = arbitration;

    status = ORVACDCBUS_ChooseInitialMcpcMode(tree->DeviceObject, arbitration);
    if (NT_SUCCESS(status)) {
        arbitration->Initialised = 1;
        if (perFunction) {
            arbitration->PerFunctionMode = 1;
            arbitration->PerFunctionModeAtGrouping = 1;
            arbitration->CurrentMode = MCPC_NO_MODE;
        } else {
            arbitration->CurrentMode = arbitration->InitialMode;
            arbitration->Owner = Record;
        }
    } else {
        DisableRecordsOf(Root, node);
    }
    return status;
}

/* The candidate stays when it conflicts and no list has a second entry. */
NTSTATUS ORVACDCBUS_ChooseInitialMcpcMode(PDEVICE_OBJECT DeviceObject, McpcArbitration *Arbitration)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Arbitration == NULL || Arbitration->Interface == NULL)
        return STATUS_INVALID_PARAMETER;
    const BOOLEAN fromLink0 = Arbitration->Link0Count != 0;
    const PUCHAR list = fromLink0 ? Arbitration->Link0List : Arbitration->Link1List;
    const UCHAR count = fromLink0 ? Arbitration->Link0Count : Arbitration->Link1Count;
    if (count == 0 || list[kListFirstEntry] == MCPC_NO_MODE) {
        Arbitration->InitialMode = MCPC_NO_MODE;
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR candidate = list[kListFirstEntry];
    ConfigurationNode *configuration = Arbitration->Interface->Configuration;
    InterfaceNode *conflict = FindTreeNode(configuration != NULL ? configuration->Interfaces : NULL, [&](InterfaceNode *n) {
        auto *other = static_cast<McpcArbitration *>(n->Auxiliary);
        return other != NULL && other != Arbitration && other->InitialMode == candidate;
    });
    if (conflict != NULL) {
        if (Arbitration->Link0Count >= 2)
            candidate = Arbitration->Link0List[kSecondEntry];
        else if (Arbitration->Link1Count >= 2)
            candidate = Arbitration->Link1List[kSecondEntry];
    }
    Arbitration->InitialMode = candidate;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
