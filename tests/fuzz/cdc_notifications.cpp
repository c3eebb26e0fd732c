/*
 * Fuzz target: arbitrary interrupt packets through the CDC notification reassembly and dispatch.
 * A class object of a framework device has a recording client table (every slot) and up to
 * three armed pending-response slots (vendor 0x31, class SERIAL_STATE, class 0x2B); each packet
 * of the input, cut to the pipe's packet size as the read loop cuts it and held in a pool block
 * of exactly its length, goes through ORVACDC_DispatchNotification. Handlers must never be given
 * more data than the notification holds, a slot is completed at most once, and everything is
 * given back at the end; each input boots the model and shuts it down, so the leak check stays on.
 *
 * Input: the pipe's packet size (0 counts as 8), a byte whose bits 0-2 arm the three slots, then
 * packets as a length byte followed by that many bytes.
 */
#include <cdc/cdc_class.h>
#include <ntmodel/model.h>

#include "fuzz_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kSlots = 3;
const UCHAR kSlotTypes[kSlots] = {0xC1, 0xA1, 0xA1};
const UCHAR kSlotCodes[kSlots] = {0x31, 0x20, 0x2B};

DriverGlobals g_globals;
PDEVICE_OBJECT g_device = nullptr;
CdcClassObject *g_object = nullptr;
int g_completions[kSlots];

NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp) { return CompleteFuzzRequest(irp, STATUS_NOT_SUPPORTED); }

/* Data handed to a handler lies within the kept notification. */
void CheckData(USHORT length, PUCHAR data)
{
    PUCHAR start = g_object->ReassemblyBuffer + CDC_NOTIFICATION_HEADER_LENGTH;
    if (data != start || (ULONG)length > CDC_REASSEMBLY_BUFFER_SIZE - CDC_NOTIFICATION_HEADER_LENGTH)
        __builtin_trap();
    volatile UCHAR sum = 0;
    for (USHORT i = 0; i < length; i++)
        sum = (UCHAR)(sum + data[i]);
}

VOID OnValue(PVOID, USHORT, USHORT) {}
VOID OnIndex(PVOID, USHORT) {}
VOID OnData(PVOID, USHORT, USHORT length, PUCHAR data) { CheckData(length, data); }
VOID OnOther(PVOID, PUCHAR notification, PUCHAR handled)
{
    if (notification != g_object->ReassemblyBuffer || *handled != 0)
        __builtin_trap();
    CheckData((USHORT)(notification[6] | notification[7] << 8), notification + CDC_NOTIFICATION_HEADER_LENGTH);
}

const CdcNotificationClientTable kClient = {
    CDC_CLIENT_TABLE_SIGNATURE, OnValue, OnIndex, OnValue, OnIndex, OnValue, OnData, OnData, OnData,
    OnValue, OnIndex, OnValue, OnIndex, OnValue, OnData, OnData, OnData, OnOther,
    CDC_CLIENT_TABLE_END_SIGNATURE,
};

/* A slot's completion: counted, and its owner's reference given back. */
VOID SlotDone(CdcClassObject *, PendingResponseSlot *slot)
{
    for (int i = 0; i < kSlots; i++) {
        if (slot->Notification == kSlotCodes[i] && slot->RequestType == kSlotTypes[i])
            g_completions[i]++;
    }
    ORVACDC_ReleaseTransaction(CONTAINING_RECORD(slot, McpcTransaction, Slot), TRUE);
}

McpcTransaction *ArmSlot(int i)
{
    auto *t = static_cast<McpcTransaction *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(McpcTransaction), 'zzuF'));
    memset(t, 0, sizeof *t);
    t->Object = g_object;
    t->DeviceObject = g_device;
    /* One reference for the owner (this target), one for the slot's completion. */
    t->References = 2;
    t->Slot.RequestType = kSlotTypes[i];
    t->Slot.Notification = kSlotCodes[i];
    t->Slot.CompletionRoutine = SlotDone;
    t->Slot.OwnerReferences = &t->References;
    UCHAR *response = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, 16, 'zzuF'));
    t->Slot.ResponseBuffer = response;
    t->Slot.ResponseCapacity = 16;
    if (!NT_SUCCESS(ORVACDC_ArmPendingSlot(g_object, &t->Slot)))
        __builtin_trap();
    return t;
}

/* Each input boots the model with one device and its class object, and shuts it down again. */
void BootWithObject()
{
    ntm::Boot();
    g_globals.OsVersionCode = 12;
    g_device = CreateFuzzDevice(&g_globals, LowerInternalControl);
    g_object = static_cast<CdcClassObject *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CdcClassObject), 'jbuF'));
    memset(g_object, 0, sizeof *g_object);
    g_object->DeviceObject = g_device;
    g_object->NotificationClient = &kClient;
    KeInitializeSpinLock(&g_object->NotificationLock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    BootWithObject();
    const size_t before = ntm::PoolBlocks().size();
    g_object->NotificationPipe.MaximumPacketSize = data[0] != 0 ? data[0] : 8;
    g_object->ReassemblyState = CdcReassemblyIdle;
    g_object->ReassemblyBuffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, CDC_REASSEMBLY_BUFFER_SIZE, 'zzuF'));
    memset(g_object->ReassemblyBuffer, 0, CDC_REASSEMBLY_BUFFER_SIZE);
    McpcTransaction *armed[kSlots] = {};
    PUCHAR responses[kSlots] = {};
    for (int i = 0; i < kSlots; i++) {
        g_completions[i] = 0;
        if (data[1] & (1 << i)) {
            armed[i] = ArmSlot(i);
            responses[i] = armed[i]->Slot.ResponseBuffer;
        }
    }

    for (size_t at = 2; at < size;) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        size_t delivered = n < g_object->NotificationPipe.MaximumPacketSize ? n : g_object->NotificationPipe.MaximumPacketSize;
        auto *packet = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, delivered != 0 ? delivered : 1, 'zzuF'));
        memcpy(packet, data + at, delivered);
        ORVACDC_DispatchNotification(g_object, packet, (ULONG)delivered);
        ExFreePool(packet);
        at += n;
    }

    /* What is still armed is cancelled; every slot ends exactly once. */
    for (int i = 0; i < kSlots; i++) {
        if (armed[i] == nullptr)
            continue;
        ORVACDC_FirePendingSlot(&armed[i]->Slot);
        if (g_completions[i] != 1)
            __builtin_trap();
        ExFreePool(responses[i]);
        armed[i]->FinalCallback = nullptr;
        ORVACDC_ReleaseTransaction(armed[i], FALSE);
    }
    for (PendingResponseSlot *slot : g_object->ResponseSlots) {
        if (slot != nullptr)
            __builtin_trap();
    }
    if (g_object->MatchedSlot != nullptr)
        __builtin_trap();
    ExFreePool(g_object->ReassemblyBuffer);
    g_object->ReassemblyBuffer = nullptr;

    if (ntm::PoolBlocks().size() != before || !ntm::Stops().empty())
        __builtin_trap();
    ExFreePool(g_object);
    g_object = nullptr;
    DeleteFuzzDevice(g_device);
    g_device = nullptr;
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
