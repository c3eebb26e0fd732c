/*
 * The function list of the bus device's selected configuration: a record per interface, then the
 * grouping passes (interface association, audio-control header, CDC Union, WHCM) that merge
 * records into the functions that become children. Every descriptor it reads comes from the
 * device through the kept configuration copy: walks stay inside wTotalLength and each bLength,
 * and what does not parse leaves interfaces ungrouped. PASSIVE_LEVEL, in the start path.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

/* The interface association descriptor rule. */
constexpr UCHAR kIadFirstInterfaceOffset = 2;
constexpr UCHAR kIadMinimumLength = sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
constexpr ULONG kInterfaceNumberLimit = 255;
/* Offsets in the class-specific descriptors the passes read. */
constexpr UCHAR kUnionControlOffset = 3;
constexpr UCHAR kUnionFirstSubordinate = 4;
constexpr UCHAR kAudioHeaderCollectionOffset = 7;
constexpr UCHAR kAudioHeaderFirstInterface = 8;
/* Interface numbers are 8-bit: one bit each. */
constexpr ULONG kInterfaceMapBytes = 256 / 8;


/* Frees one record and what it owns. */
VOID FreeRecord(FunctionRecord *Record)
{
    ORVAUSB_FreeUnicodeString(&Record->DeviceIdList);
    ORVAUSB_FreeUnicodeString(&Record->HardwareIdList);
    ORVAUSB_FreeUnicodeString(&Record->CompatibleIdList);
    PVOID owned[] = {Record->DeviceIdTemplate, Record->HardwareIdTemplate, Record->CompatibleIdTemplate,
                     Record->SelectedConfiguration};
    for (PVOID block : owned) {
        if (block != NULL)
            ExFreePool(block);
    }
    ExFreePool(Record);
}

/* The interface association descriptor that starts at the record's interface, when one applies:
 * the first with a readable bFirstInterface equal to it, complete, of a non-zero count that
 * stays within the interface numbers. It may replace the class triple and the string index. */
VOID ApplyIadRule(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Record)
{
    const ULONG number = Record->Interface->InterfaceNumber;
    PUSB_COMMON_DESCRIPTOR found = NULL;
    for (PUSB_COMMON_DESCRIPTOR d = ORVAUSB_NextDescriptor(Configuration, NULL, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
         d != NULL; d = ORVAUSB_NextDescriptor(Configuration, d, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)) {
        if (d->bLength > kIadFirstInterfaceOffset && reinterpret_cast<PUCHAR>(d)[kIadFirstInterfaceOffset] == number) {
            found = d;
            break;
        }
    }
    if (found == NULL || found->bLength < kIadMinimumLength)
        return;
    auto *iad = reinterpret_cast<PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR>(found);
    if (iad->bInterfaceCount == 0 || (ULONG)iad->bFirstInterface + iad->bInterfaceCount > kInterfaceNumberLimit)
        return;
    Record->Iad = iad;
    if (iad->bFunctionClass != 0) {
        Record->Class = iad->bFunctionClass;
        Record->SubClass = iad->bFunctionSubClass;
        Record->Protocol = iad->bFunctionProtocol;
    }
    if (iad->iFunction != 0)
        Record->StringIndex = iad->iFunction;
}

/* The interface's own codes, from its first alternate setting (not an IAD's). */
BOOLEAN InterfaceIs(const FunctionRecord *Record, UCHAR Class, LONG SubClass)
{
    PUSB_INTERFACE_DESCRIPTOR d = Record != NULL ? FirstSettingOf(Record->Interface) : NULL;
    return d != NULL && d->bInterfaceClass == Class && (SubClass < 0 || d->bInterfaceSubClass == (UCHAR)SubClass);
}

/* Merges the record of interface Number into Owner when its interface has class Class. */
VOID MergeInterfaceOfClass(FunctionRecord *Root, FunctionRecord *Owner, ULONG Number, UCHAR Class)
{
    FunctionRecord *member = FunctionOfInterface(Root, Number);
    if (InterfaceIs(member, Class, DESCRIPTOR_MATCH_ANY))
        ORVACDCBUS_MergeFunction(Owner, member);
}

/* The class-specific descriptor of Subtype of the record's interface with at least MinLength
 * bytes, or none. */
PUCHAR ClassDescriptorOf(PUSB_CONFIGURATION_DESCRIPTOR Configuration, const FunctionRecord *Record, UCHAR Subtype,
                         UCHAR MinLength)
{
    PUSB_COMMON_DESCRIPTOR d = ORVAUSB_FindClassDescriptor(Configuration, FirstSettingOf(Record->Interface),
                                                           CS_INTERFACE_DESCRIPTOR_TYPE, Subtype);
    return d != NULL && d->bLength >= MinLength ? reinterpret_cast<PUCHAR>(d) : NULL;
}

/* A pass's step on one function; the passes visit the functions in list order (or backwards),
 * skipping records a step has merged into another. */
typedef VOID PassStep(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Root, FunctionRecord *Record);

VOID RunPass(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Root, PassStep *Step, BOOLEAN Backwards)
{
    for (FunctionRecord *r = Backwards ? Root->AllPrevious : Root->AllNext; r != Root;
         r = Backwards ? r->AllPrevious : r->AllNext) {
        if (r->Parent == Root)
            Step(Configuration, Root, r);
    }
}

VOID IadStep(PUSB_CONFIGURATION_DESCRIPTOR, FunctionRecord *Root, FunctionRecord *Record)
{
    const PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR iad = Record->Iad;
    if (iad == NULL)
        return;
    for (ULONG n = (ULONG)iad->bFirstInterface + 1; n < (ULONG)iad->bFirstInterface + iad->bInterfaceCount; n++)
        ORVACDCBUS_MergeFunction(Record, FunctionOfInterface(Root, n));
}

VOID AudioStep(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Root, FunctionRecord *Record)
{
    if (!InterfaceIs(Record, AUDIO_INTERFACE_CLASS, AUDIO_CONTROL_SUBCLASS))
        return;
    Record->Kind = FunctionAudioControl;
    PUCHAR header = Record->Iad == NULL ? ClassDescriptorOf(Configuration, Record, AUDIO_HEADER_SUBTYPE,
                                                            kAudioHeaderFirstInterface)
                                        : NULL;
    if (header == NULL)
        return;
    ULONG count = header[kAudioHeaderCollectionOffset];
    if (count > (ULONG)header[0] - kAudioHeaderFirstInterface)
        count = (ULONG)header[0] - kAudioHeaderFirstInterface;
    for (ULONG i = 0; i < count; i++)
        ORVACDCBUS_MergeFunction(Record, FunctionOfInterface(Root, header[kAudioHeaderFirstInterface + i]));
}

/* The Union grouping of the CDC and WHCM passes: the control interface when it has ControlClass,
 * then each subordinate of the data class. */
VOID MergeUnion(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Root, FunctionRecord *Record,
                UCHAR ControlClass)
{
    PUCHAR unionDescriptor = ClassDescriptorOf(Configuration, Record, CDC_UNION_SUBTYPE, kUnionFirstSubordinate);
    if (unionDescriptor == NULL)
        return;
    MergeInterfaceOfClass(Root, Record, unionDescriptor[kUnionControlOffset], ControlClass);
    for (ULONG i = kUnionFirstSubordinate; i < unionDescriptor[0]; i++)
        MergeInterfaceOfClass(Root, Record, unionDescriptor[i], CDC_DATA_INTERFACE_CLASS);
}

VOID CdcStep(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Root, FunctionRecord *Record)
{
    if (!InterfaceIs(Record, CDC_COMMUNICATION_INTERFACE_CLASS, DESCRIPTOR_MATCH_ANY) ||
        InterfaceIs(Record, CDC_COMMUNICATION_INTERFACE_CLASS, CDC_WHCM_SUBCLASS))
        return;
    Record->Kind = FunctionCdcCommunication;
    if (Record->Iad == NULL)
        MergeUnion(Configuration, Root, Record, CDC_DATA_INTERFACE_CLASS);
}

VOID WhcmStep(PUSB_CONFIGURATION_DESCRIPTOR Configuration, FunctionRecord *Root, FunctionRecord *Record)
{
    if (!InterfaceIs(Record, CDC_COMMUNICATION_INTERFACE_CLASS, CDC_WHCM_SUBCLASS))
        return;
    Record->Kind = FunctionCdcCommunication;
    if (Record->Iad == NULL && Record->Interface->Settings->NumEndpoints != 0)
        MergeUnion(Configuration, Root, Record, CDC_COMMUNICATION_INTERFACE_CLASS);
}

/* Marks the interfaces of the records made since Tail (the MCPC interface Own excepted): the
 * subordinates its grouping took, which get no record of their own. */
VOID NoteConsumedInterfaces(FunctionRecord *Root, FunctionRecord *Tail, InterfaceNode *Own, UCHAR *Consumed)
{
    for (FunctionRecord *r = Tail->AllNext; r != Root; r = r->AllNext) {
        if (r->Interface != Own && r->Interface->InterfaceNumber <= kInterfaceNumberLimit)
            Consumed[r->Interface->InterfaceNumber / 8] |= (UCHAR)(1u << (r->Interface->InterfaceNumber % 8));
    }
}

BOOLEAN IsConsumed(const UCHAR *Consumed, ULONG Number)
{
    return Number <= kInterfaceNumberLimit && (Consumed[Number / 8] & (1u << (Number % 8))) != 0;
}

}  // namespace

FunctionRecord *NewFunctionRecord(FunctionRecord *Root, InterfaceNode *Interface, ULONG Tag)
{
    auto *record = static_cast<FunctionRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FunctionRecord), Tag));
    if (record == NULL)
        return NULL;
    RtlZeroMemory(record, sizeof *record);
    record->Parent = Root;
    record->Interface = Interface;
    KeInitializeSpinLock(&record->Lock);
    PUSB_INTERFACE_DESCRIPTOR d = FirstSettingOf(Interface);
    if (d != NULL) {
        record->Class = d->bInterfaceClass;
        record->SubClass = d->bInterfaceSubClass;
        record->Protocol = d->bInterfaceProtocol;
        record->StringIndex = d->iInterface;
    }
    return record;
}

VOID AppendFunction(FunctionRecord *Root, FunctionRecord *Record)
{
    FunctionRecord *anchor = Root;
    AllRecordsRing::Append(&anchor, Record);
    FunctionRing::Append(&Root->FirstChild, Record);
}

FunctionRecord *FunctionOfInterface(FunctionRecord *Root, ULONG Number)
{
    FunctionRecord *first = Root->FirstChild;
    for (FunctionRecord *r = first; r != NULL; r = FunctionRing::After(first, r)) {
        if (r->Interface != NULL && r->Interface->InterfaceNumber == Number)
            return r;
    }
    return NULL;
}

extern "C" {

/* A subordinate of an MCPC interface that its grouping took gets no record of its own, also
 * when it comes before the MCPC interface: the walk never goes back. */
FunctionRecord *ORVACDCBUS_BuildFunctionList(NTSTATUS *Status, ConfigurationNode *Configuration)
{
    ConfigurationTree *tree = Configuration != NULL ? Configuration->Tree : NULL;
    PUSB_CONFIGURATION_DESCRIPTOR kept = Configuration != NULL ? Configuration->Descriptor : NULL;
    FdoExtension *fdo = tree != NULL ? FdoOf(tree->DeviceObject) : NULL;
    BusExtension *bus = fdo != NULL ? static_cast<BusExtension *>(fdo->DriverExtension) : NULL;
    *Status = STATUS_UNSUCCESSFUL;
    if (kept == NULL || bus == NULL || Configuration->Interfaces == NULL)
        return NULL;
    ORVACDCBUS_ReleaseMcpcArbitrations(Configuration);
    auto *root = static_cast<FunctionRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FunctionRecord), fdo->PoolTag));
    if (root == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    RtlZeroMemory(root, sizeof *root);
    FunctionRecord *anchor = NULL;
    AllRecordsRing::Append(&anchor, root);
    KeInitializeSpinLock(&root->Lock);
    bus->EnableWHCM = 0;
    ORVAUSB_ReadDeviceRegistryDword(fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, L"EnableWHCM", &bus->EnableWHCM);

    NTSTATUS status = STATUS_SUCCESS;
    UCHAR consumed[kInterfaceMapBytes] = {};
    InterfaceNode *firstInterface = Configuration->Interfaces;
    for (InterfaceNode *i = firstInterface; i != NULL; i = NextTreeNode(firstInterface, i)) {
        if (IsConsumed(consumed, i->InterfaceNumber))
            continue;
        FunctionRecord *record = NewFunctionRecord(root, i, fdo->PoolTag);
        if (record == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        ApplyIadRule(kept, record);
        if (record->SubClass == MCPC_SUBCLASS) {
            FunctionRecord *tail = root->AllPrevious;
            InterfaceNode *current = i;
            ORVACDCBUS_GroupMcpcFunction(Configuration, &current, root, record);
            NoteConsumedInterfaces(root, tail, i, consumed);
        } else {
            AppendFunction(root, record);
        }
    }
    if (NT_SUCCESS(status) && root->FirstChild == NULL)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        ORVACDCBUS_ReleaseMcpcArbitrations(Configuration);
        ORVACDCBUS_FreeFunctionList(root);
        *Status = status;
        return NULL;
    }

    RunPass(kept, root, IadStep, TRUE);
    RunPass(kept, root, AudioStep, FALSE);
    RunPass(kept, root, CdcStep, FALSE);
    RunPass(kept, root, WhcmStep, FALSE);
    *Status = STATUS_SUCCESS;
    return root;
}

VOID ORVACDCBUS_FreeFunctionList(FunctionRecord *Root)
{
    if (Root == NULL)
        return;
    FunctionRecord *r = Root->AllNext;
    while (r != Root) {
        FunctionRecord *next = r->AllNext;
        FreeRecord(r);
        r = next;
    }
    FreeRecord(Root);
}

VOID ORVACDCBUS_MergeFunction(FunctionRecord *Owner, FunctionRecord *Member)
{
    if (Owner == NULL || Member == NULL || Owner == Member || Owner->Parent != Member->Parent ||
        Member->Parent == NULL)
        return;
    FunctionRing::Remove(&Member->Parent->FirstChild, Member);
    FunctionRing::Append(&Owner->FirstChild, Member);
    Member->Parent = Owner;
}

InterfaceNode *ORVACDCBUS_FindInterfaceNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Configuration,
                                            ULONG InterfaceNumber)
{
    if (Configuration == NULL) {
        FdoExtension *fdo = FdoOf(DeviceObject);
        Configuration = fdo != NULL && fdo->Tree != NULL ? fdo->Tree->SelectedConfiguration : NULL;
    }
    return FindTreeNode(Configuration != NULL ? Configuration->Interfaces : NULL,
                        [&](InterfaceNode *node) { return node->InterfaceNumber == InterfaceNumber; });
}

VOID ORVACDCBUS_ReleaseMcpcArbitrations(ConfigurationNode *Configuration)
{
    InterfaceNode *first = Configuration != NULL ? Configuration->Interfaces : NULL;
    for (InterfaceNode *i = first; i != NULL; i = NextTreeNode(first, i)) {
        if (i->Auxiliary != NULL)
            ExFreePool(i->Auxiliary);
        i->Auxiliary = NULL;
    }
}

}  /* extern "C" */
