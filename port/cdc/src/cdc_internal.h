/*
 * Small shared pieces of the CDC class library: the framework records an object reaches, its
 * pool, the functional-descriptor lookup with its length rule, and the slot index of a
 * notification.
 */
#pragma once

#include <cdc/cdc_class.h>

/* The FdoExtension of the object's device, or none. */
inline FdoExtension *FdoOfObject(const CdcClassObject *Object)
{
    return Object != NULL ? FdoOf(Object->DeviceObject) : NULL;
}

/* The framework parameter Index of the device (its default without an extension's table). */
inline ULONG FrameworkParameterOf(const FdoExtension *Fdo, FrameworkParameterIndex Index)
{
    if (Fdo != NULL && Fdo->FrameworkParameters != NULL)
        return Fdo->FrameworkParameters[Index].Value;
    return (ULONG)FrameworkParameterTable[Index].Default;
}

inline ULONG OsVersionCodeOf(const FdoExtension *Fdo)
{
    return Fdo != NULL && Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0;
}

/* A zeroed non-paged block with the device's pool tag. */
inline PVOID AllocateZeroed(PDEVICE_OBJECT DeviceObject, SIZE_T Size)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, fdo != NULL ? fdo->PoolTag : FRAMEWORK_POOL_TAG);
    if (block != NULL)
        RtlZeroMemory(block, Size);
    return block;
}

/* Frees a block and clears the pointer to it. */
template <typename T>
inline VOID FreeAndClear(T **Block)
{
    if (*Block != NULL) {
        ExFreePool(*Block);
        *Block = NULL;
    }
}

/* The functional descriptor of Type and Subtype that follows the setting's interface descriptor
 * (before the next interface descriptor), or none; one shorter than MinimumLength counts as
 * missing. ORVAUSB_FindClassDescriptor keeps it within wTotalLength. */
inline PUSB_COMMON_DESCRIPTOR FindFunctionalDescriptor(const AlternateSettingNode *Setting, UCHAR Type, UCHAR Subtype,
                                                       ULONG MinimumLength)
{
    if (Setting == NULL || Setting->Descriptor == NULL || Setting->Interface == NULL ||
        Setting->Interface->Configuration == NULL)
        return NULL;
    PUSB_COMMON_DESCRIPTOR found = ORVAUSB_FindClassDescriptor(Setting->Interface->Configuration->Descriptor,
                                                               Setting->Descriptor, Type, Subtype);
    return found != NULL && found->bLength >= MinimumLength ? found : NULL;
}

/* A byte and a little-endian word of a descriptor or notification. */
inline UCHAR ByteAt(const VOID *Base, ULONG Offset) { return static_cast<const UCHAR *>(Base)[Offset]; }
inline USHORT WordAt(const VOID *Base, ULONG Offset)
{
    const UCHAR *bytes = static_cast<const UCHAR *>(Base);
    return (USHORT)(bytes[Offset] | bytes[Offset + 1] << 8);
}

/* The response-slot index of a notification of bmRequestType and bNotification. */
inline ULONG ResponseSlotIndex(UCHAR RequestType, UCHAR Notification)
{
    return ((RequestType & CDC_REQUEST_TYPE_MASK) == CDC_REQUEST_TYPE_VENDOR ? CDC_VENDOR_SLOT_BASE : 0) + Notification;
}

/* Takes a slot's armed routine by atomic exchange: who gets it non-null ends the slot. */
inline PendingSlotRoutine *TakeArmedRoutine(PendingResponseSlot *Slot)
{
    return reinterpret_cast<PendingSlotRoutine *>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Slot->ArmedRoutine), NULL));
}

/* The transaction a slot is embedded in. */
inline McpcTransaction *TransactionOfSlot(PendingResponseSlot *Slot)
{
    return CONTAINING_RECORD(Slot, McpcTransaction, Slot);
}

/* Any IRQL. Kind 2, the interface information of Interface's current setting and its first two
 * endpoints' pipes sorted into IN and OUT; empty without an interface or a current setting. */
NTSTATUS FillInterfacePipes(InterfaceNode *Interface, InterfacePipes *Pipes);
