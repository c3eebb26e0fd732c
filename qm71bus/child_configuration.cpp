/*
 * The configuration descriptor a function's child is given: the header of the function's
 * configuration, then the block of every alternate setting of the function's interface and of
 * its members' interfaces (depth first, in ring order), with no interface association
 * descriptor, and the header's counts fixed. Any IRQL; the kept configuration copy is read
 * within its wTotalLength and the result is never written past its size.
 */
#include "bus.h"
#include "function_parts.h"

namespace {

/* What a child configuration may hold: wTotalLength and bNumInterfaces are 16 and 8 bits. */
constexpr ULONGLONG kMaximumTotalLength = 0xFFFF;
constexpr ULONG kMaximumInterfaces = 0xFF;
constexpr ULONG kNumInterfacesOffset = FIELD_OFFSET(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces);

BOOLEAN IsIad(const USB_COMMON_DESCRIPTOR *Descriptor)
{
    return Descriptor->bDescriptorType == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE;
}

/* The bytes from From (a descriptor of the copy, or its start) to Until (none: the end), less
 * the IAD bytes among them. */
ULONG LengthWithoutIads(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUCHAR From, PUCHAR Until)
{
    PUCHAR end = Until != NULL ? Until : reinterpret_cast<PUCHAR>(Configuration) + Configuration->wTotalLength;
    ULONG length = (ULONG)(end - From);
    for (PUSB_COMMON_DESCRIPTOR d = ORVAUSB_NextDescriptor(Configuration, From, DESCRIPTOR_MATCH_ANY);
         d != NULL && reinterpret_cast<PUCHAR>(d) < end; d = ORVAUSB_NextDescriptor(Configuration, d, DESCRIPTOR_MATCH_ANY)) {
        if (IsIad(d))
            length -= d->bLength;
    }
    return length;
}

/* The record after Record in a depth-first walk of Function and its members, or none. */
FunctionRecord *NextInFunction(FunctionRecord *Function, FunctionRecord *Record)
{
    if (Record->FirstChild != NULL)
        return Record->FirstChild;
    while (Record != Function) {
        FunctionRecord *parent = Record->Parent;
        if (Record->RingNext != parent->FirstChild)
            return Record->RingNext;
        Record = parent;
    }
    return NULL;
}

PUSB_CONFIGURATION_DESCRIPTOR ConfigurationOf(const FunctionRecord *Record)
{
    return Record->Interface != NULL && Record->Interface->Configuration != NULL
               ? Record->Interface->Configuration->Descriptor
               : NULL;
}

}  // namespace

extern "C" {

ULONG ORVACDCBUS_ConfigurationHeaderLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    PUSB_COMMON_DESCRIPTOR first = ORVAUSB_NextDescriptor(Configuration, NULL, USB_INTERFACE_DESCRIPTOR_TYPE);
    return LengthWithoutIads(Configuration, reinterpret_cast<PUCHAR>(Configuration), reinterpret_cast<PUCHAR>(first));
}

ULONG ORVACDCBUS_InterfaceBlockLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration, AlternateSettingNode *Setting)
{
    PUCHAR start = reinterpret_cast<PUCHAR>(Setting->Descriptor);
    PUSB_COMMON_DESCRIPTOR next = ORVAUSB_NextDescriptor(Configuration, start, USB_INTERFACE_DESCRIPTOR_TYPE);
    return LengthWithoutIads(Configuration, start, reinterpret_cast<PUCHAR>(next));
}

ULONGLONG ORVACDCBUS_FunctionDescriptorLength(FunctionRecord *Function, PULONG Interfaces)
{
    ULONGLONG length = 0;
    ULONG interfaces = 0;
    for (FunctionRecord *r = Function; r != NULL; r = NextInFunction(Function, r)) {
        PUSB_CONFIGURATION_DESCRIPTOR configuration = ConfigurationOf(r);
        if (configuration == NULL)
            continue;
        interfaces++;
        AlternateSettingNode *first = r->Interface->Settings;
        for (AlternateSettingNode *s = first; s != NULL; s = NextTreeNode(first, s))
            length += ORVACDCBUS_InterfaceBlockLength(configuration, s);
    }
    if (Interfaces != NULL)
        *Interfaces = interfaces;
    return length;
}

/* Each record adds one interface to bNumInterfaces of the header at the buffer's start. */
ULONG ORVACDCBUS_AppendFunctionDescriptors(PUCHAR Buffer, ULONG Capacity, ULONG Written, FunctionRecord *Function)
{
    for (FunctionRecord *r = Function; r != NULL; r = NextInFunction(Function, r)) {
        PUSB_CONFIGURATION_DESCRIPTOR configuration = ConfigurationOf(r);
        if (configuration == NULL)
            continue;
        if (Capacity > kNumInterfacesOffset)
            Buffer[kNumInterfacesOffset]++;
        AlternateSettingNode *first = r->Interface->Settings;
        for (AlternateSettingNode *s = first; s != NULL; s = NextTreeNode(first, s))
            Written = ORVACDCBUS_CopyWithoutIads(Buffer, Capacity, Written, configuration, s->Descriptor,
                                                 ORVACDCBUS_InterfaceBlockLength(configuration, s));
    }
    return Written;
}

/* Descriptor by descriptor from Source: IADs are passed over, the others taken until Count bytes
 * are; the walk ends early where the copy does. */
ULONG ORVACDCBUS_CopyWithoutIads(PUCHAR Buffer, ULONG Capacity, ULONG Written,
                                 PUSB_CONFIGURATION_DESCRIPTOR Configuration, const VOID *Source, ULONG Count)
{
    auto *d = static_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<VOID *>(Source));
    PUCHAR end = reinterpret_cast<PUCHAR>(Configuration) + Configuration->wTotalLength;
    ULONG taken = 0;
    while (d != NULL && taken < Count) {
        const PUCHAR bytes = reinterpret_cast<PUCHAR>(d);
        if (!IsIad(d)) {
            ULONG n = d->bLength;
            if (n > Count - taken)
                n = Count - taken;
            if (n > (ULONG)(end - bytes))
                n = (ULONG)(end - bytes);
            if (n > Capacity - Written)
                n = Capacity - Written;
            RtlCopyMemory(Buffer + Written, bytes, n);
            Written += n;
            taken += d->bLength;
        }
        d = ORVAUSB_NextDescriptor(Configuration, d, DESCRIPTOR_MATCH_ANY);
    }
    return Written;
}

/* A configuration that would not fit wTotalLength or bNumInterfaces is refused. */
PUSB_CONFIGURATION_DESCRIPTOR ORVACDCBUS_BuildChildConfiguration(NTSTATUS *Status, FunctionRecord *Function)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Function != NULL ? ConfigurationOf(Function) : NULL;
    if (configuration == NULL) {
        *Status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    ULONG interfaces = 0;
    const ULONG header = ORVACDCBUS_ConfigurationHeaderLength(configuration);
    const ULONGLONG size = header + ORVACDCBUS_FunctionDescriptorLength(Function, &interfaces);
    if (size == 0 || size > kMaximumTotalLength || interfaces > kMaximumInterfaces) {
        *Status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    ConfigurationTree *tree = Function->Interface->Configuration->Tree;
    FdoExtension *fdo = tree != NULL ? FdoOf(tree->DeviceObject) : NULL;
    const ULONG tag = fdo != NULL ? fdo->PoolTag : FRAMEWORK_POOL_TAG;
    auto *buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)size, tag));
    if (buffer == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    RtlZeroMemory(buffer, (SIZE_T)size);
    const ULONG capacity = (ULONG)size;
    ULONG written = ORVACDCBUS_CopyWithoutIads(buffer, capacity, 0, configuration, configuration, header);
    if (capacity > kNumInterfacesOffset)
        buffer[kNumInterfacesOffset] = 0;
    written = ORVACDCBUS_AppendFunctionDescriptors(buffer, capacity, written, Function);
    auto *result = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    if (written >= FIELD_OFFSET(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces))
        result->wTotalLength = (USHORT)written;
    *Status = STATUS_SUCCESS;
    return result;
}

}  /* extern "C" */
