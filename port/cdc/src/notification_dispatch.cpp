/*
 * Reassembly and dispatch of notifications. A notification may span several interrupt packets:
 * its first packet carries the 8-byte header, and it is complete once 8 + wLength bytes have
 * come (more in the first packet are cut), or early with a short or zero-length packet (the
 * first one included). A
 * complete notification goes to the port's client table and to the pending-response slot that
 * waits for it. Packets come from the device: at most CDC_REASSEMBLY_BUFFER_SIZE bytes are
 * kept (a longer notification is read to its announced end and cut), and handlers see only the
 * data bytes that arrived. DISPATCH_LEVEL, in the read's completion; the spin lock guards the
 * matched slot and the slot table; slots are completed outside it.
 */
#include "cdc_internal.h"

namespace {

constexpr ULONG kRequestTypeOffset = 0;
constexpr ULONG kNotificationOffset = 1;
constexpr ULONG kValueOffset = 2;
constexpr ULONG kIndexOffset = 4;
constexpr ULONG kLengthOffset = 6;
constexpr UCHAR kDirectionIn = 0x80;
constexpr UCHAR kRecipientMask = 0x1F;
constexpr UCHAR kRecipientInterface = 1;
constexpr ULONG kSerialStateDataLength = 2;

/* The dispatch code of a notification: its type bits above its bNotification. */
constexpr ULONG DispatchCode(UCHAR Type, UCHAR Notification) { return (ULONG)Type << 8 | Notification; }

/* Bytes of the notification the reassembly buffer holds. */
ULONG StoredLength(const CdcClassObject *Object)
{
    return Object->CollectedLength < CDC_REASSEMBLY_BUFFER_SIZE ? Object->CollectedLength : CDC_REASSEMBLY_BUFFER_SIZE;
}

/* Appends received bytes to the buffer as far as it has room. */
VOID Keep(CdcClassObject *Object, const UCHAR *Data, ULONG Length)
{
    const ULONG stored = StoredLength(Object);
    const ULONG room = CDC_REASSEMBLY_BUFFER_SIZE - stored;
    RtlCopyMemory(Object->ReassemblyBuffer + stored, Data, Length < room ? Length : room);
}

/* The first packet of a notification; TRUE when it is complete already. */
BOOLEAN BeginNotification(CdcClassObject *Object, const UCHAR *Data, ULONG Length)
{
    if (Length < CDC_NOTIFICATION_HEADER_LENGTH)
        return FALSE;
    const ULONG announced = WordAt(Data, kLengthOffset);
    const ULONG received = Length - CDC_NOTIFICATION_HEADER_LENGTH;
    if (received < announced && received < (announced >> 8))
        return FALSE;
    const UCHAR type = ByteAt(Data, kRequestTypeOffset);
    if ((type & kRecipientMask) != kRecipientInterface || (type & kDirectionIn) == 0)
        return FALSE;
    Object->CollectedLength = 0;
    Keep(Object, Data, Length);
    Object->ContinuationPackets = 0;
    Object->ExpectedLength = announced + CDC_NOTIFICATION_HEADER_LENGTH;
    /* More than announced is cut: the notification ends here. */
    Object->CollectedLength = Length < Object->ExpectedLength ? Length : Object->ExpectedLength;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    Object->MatchedSlot = Object->ResponseSlots[ResponseSlotIndex(type, ByteAt(Data, kNotificationOffset))];
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    /* A short packet ends a notification, the first one too. */
    const BOOLEAN complete =
        Object->CollectedLength == Object->ExpectedLength || Length < Object->NotificationPipe.MaximumPacketSize;
    Object->ReassemblyState = complete ? CdcReassemblyComplete : CdcReassemblyCollecting;
    return complete;
}

/* A continuation packet; TRUE when the notification is complete. One that grows past its
 * announced length is dropped. */
BOOLEAN ContinueNotification(CdcClassObject *Object, const UCHAR *Data, ULONG Length)
{
    Object->ContinuationPackets++;
    if (Object->CollectedLength + Length > Object->ExpectedLength) {
        Object->ReassemblyState = CdcReassemblyIdle;
        return FALSE;
    }
    Keep(Object, Data, Length);
    Object->CollectedLength += Length;
    if (Object->CollectedLength == Object->ExpectedLength || Length == 0 ||
        Length < Object->NotificationPipe.MaximumPacketSize) {
        Object->ReassemblyState = CdcReassemblyComplete;
        return TRUE;
    }
    return FALSE;
}

/* Calls the client table for a complete notification; FALSE when it is dropped before any
 * call (a SERIAL_STATE without its two data bytes), which leaves the matched slot as it is. */
BOOLEAN CallClient(CdcClassObject *Object, PUCHAR Notification, USHORT DataLength)
{
    const UCHAR type = ByteAt(Notification, kRequestTypeOffset) & CDC_REQUEST_TYPE_MASK;
    const UCHAR code = ByteAt(Notification, kNotificationOffset);
    const USHORT value = WordAt(Notification, kValueOffset);
    const USHORT index = WordAt(Notification, kIndexOffset);
    PUCHAR data = Notification + CDC_NOTIFICATION_HEADER_LENGTH;
    const CdcNotificationClientTable *client = Object->NotificationClient;
    PVOID device = Object->DeviceObject;

    /* The first five: the object slot instead of the device slot. */
    auto value5 = [&](CdcValueNotification *deviceSlot, CdcValueNotification *objectSlot, USHORT argument) {
        if (objectSlot != NULL)
            objectSlot(Object, index, argument);
        else if (deviceSlot != NULL)
            deviceSlot(device, index, argument);
    };
    auto index5 = [&](CdcIndexNotification *deviceSlot, CdcIndexNotification *objectSlot) {
        if (objectSlot != NULL)
            objectSlot(Object, index);
        else if (deviceSlot != NULL)
            deviceSlot(device, index);
    };
    /* The last three: both, object slot first. */
    auto data3 = [&](CdcDataNotification *deviceSlot, CdcDataNotification *objectSlot) {
        if (objectSlot != NULL)
            objectSlot(Object, index, DataLength, data);
        if (deviceSlot != NULL)
            deviceSlot(device, index, DataLength, data);
    };

    switch (DispatchCode(type, code)) {
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_SERIAL_STATE):
        if (DataLength < kSerialStateDataLength)
            return FALSE;
        if (client != NULL)
            value5(client->SerialState, client->ObjectSerialState, WordAt(data, 0));
        return TRUE;
    case DispatchCode(CDC_REQUEST_TYPE_VENDOR, MCPC_STATUS_NOTIFICATION):
        Object->StatusNotificationFlag = 1;
        Object->StatusNotificationValue = (UCHAR)value;
        return TRUE;
    case DispatchCode(CDC_REQUEST_TYPE_VENDOR, MCPC_CONFIRMATION_NOTIFICATION):
    case DispatchCode(CDC_REQUEST_TYPE_VENDOR, MCPC_IGNORED_NOTIFICATION):
        return TRUE;
    default:
        break;
    }
    if (client == NULL)
        return TRUE;
    switch (DispatchCode(type, code)) {
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_NETWORK_CONNECTION):
        value5(client->NetworkConnection, client->ObjectNetworkConnection, value);
        break;
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_RESPONSE_AVAILABLE):
        index5(client->ResponseAvailable, client->ObjectResponseAvailable);
        break;
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_AUX_JACK_HOOK_STATE):
        value5(client->AuxJackHookState, client->ObjectAuxJackHookState, value);
        break;
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_RING_DETECT):
        index5(client->RingDetect, client->ObjectRingDetect);
        break;
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_CALL_STATE_CHANGE):
        data3(client->CallStateChange, client->ObjectCallStateChange);
        break;
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_LINE_STATE_CHANGE):
        data3(client->LineStateChange, client->ObjectLineStateChange);
        break;
    case DispatchCode(CDC_REQUEST_TYPE_CLASS, CDC_CONNECTION_SPEED_CHANGE):
        data3(client->ConnectionSpeedChange, client->ObjectConnectionSpeedChange);
        break;
    default:
        if (client->OtherNotification != NULL) {
            UCHAR handled = 0;
            client->OtherNotification(device, Notification, &handled);
        }
        break;
    }
    return TRUE;
}

/* The slot that waited for this notification, taken from the table with its armed routine:
 * whoever takes that routine completes the slot. */
VOID CompleteMatchedSlot(CdcClassObject *Object)
{
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    PendingResponseSlot *slot = Object->MatchedSlot;
    Object->MatchedSlot = NULL;
    if (slot != NULL) {
        if (KeCancelTimer(&slot->Timer) && slot->OwnerReferences != NULL)
            InterlockedDecrement(slot->OwnerReferences);
        if (TakeArmedRoutine(slot) != NULL)
            Object->ResponseSlots[ResponseSlotIndex(slot->RequestType, slot->Notification)] = NULL;
        else
            slot = NULL;
    }
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    if (slot == NULL)
        return;
    const ULONG stored = StoredLength(Object);
    slot->Status = STATUS_SUCCESS;
    slot->ResponseLength = stored;
    if (slot->ResponseBuffer != NULL)
        RtlCopyMemory(slot->ResponseBuffer, Object->ReassemblyBuffer,
                      slot->ResponseCapacity < stored ? slot->ResponseCapacity : stored);
    slot->CompletionRoutine(Object, slot);
}

}  // namespace

extern "C" {

VOID ORVACDC_DispatchNotification(CdcClassObject *Object, PUCHAR Data, ULONG Length)
{
    if (Object == NULL || Object->ReassemblyBuffer == NULL || (Data == NULL && Length != 0))
        return;
    const BOOLEAN complete = Object->ReassemblyState == CdcReassemblyCollecting
                                 ? ContinueNotification(Object, Data, Length)
                                 : BeginNotification(Object, Data, Length);
    if (!complete)
        return;
    Object->ReassemblyState = CdcReassemblyIdle;
    /* Handlers see the data bytes that arrived and were kept; the header says so too. */
    const ULONG stored = StoredLength(Object);
    const ULONG announced = WordAt(Object->ReassemblyBuffer, kLengthOffset);
    const ULONG kept = stored - CDC_NOTIFICATION_HEADER_LENGTH;
    const USHORT dataLength = (USHORT)(announced < kept ? announced : kept);
    Object->ReassemblyBuffer[kLengthOffset] = (UCHAR)(dataLength & 0xFF);
    Object->ReassemblyBuffer[kLengthOffset + 1] = (UCHAR)(dataLength >> 8);
    if (CallClient(Object, Object->ReassemblyBuffer, dataLength))
        CompleteMatchedSlot(Object);
}

}  /* extern "C" */
