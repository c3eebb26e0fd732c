/*
 * The KLSI converter personality's binding, start, open and close: the context kept from bind to
 * unbind, the register fix-up at start, the double SET_DATA of the first open and DTR driven at
 * open and close for the later generations. PASSIVE_LEVEL unless a routine says otherwise.
 */
#include "converters.h"

namespace {

constexpr ULONG kMinimumEndpoints = 3;
// This is compared with the configured protocol parameter, not with the bInterfaceProtocol that
// selects the variant.
constexpr ULONG kRequiredKlsiProtocol = 1;

/* The register fix-up: the register whose one value is rewritten, and the bit the others get. */
constexpr USHORT kFixupRegister = 0x046A;
// Clearing kFixupBit turns this value into 0xC024DFFF, the one replacement written to
// kFixupRegister.
constexpr ULONG kFixupExpected = 0xC024FFFF;
constexpr USHORT kControlRegisterA = 0xC024;
constexpr USHORT kControlRegisterB = 0xC028;
constexpr ULONG kFixupBit = 0x2000;
// These five bytes precede a two-byte register and a four-byte value, which gives 5 + 2 + 4 =
// KLSI_REGISTER_WRITE_BYTES.
constexpr UCHAR kRegisterWriteHead[5] = {0xB6, 0xC3, 0x04, 0x00, 0x00};

/* The rates of the first open: 1200 opens at 9600; the temporary rate before the current one. */
constexpr ULONG kLowestOpenRate = 1200;
constexpr ULONG kOpenRate = 9600;
constexpr ULONG kTemporaryRateAt9600 = 19200;

// Accepts a context whose frame buffer was never allocated, so a failed bind can use it too. The
// buffer goes first because its pointer lives in the context. Setting and ReceiveBuffer are
// borrowed pointers and are not freed here.
VOID FreeContext(KlsiContext *Context)
{
    if (Context->FrameBuffer != NULL)
        ExFreePoolWithTag(Context->FrameBuffer, PORT_POOL_TAG);
    ExFreePoolWithTag(Context, PORT_POOL_TAG);
}

// Returns null on failure. The caller releases the block with PORT_POOL_TAG.
PVOID AllocateZeroed(SIZE_T Bytes)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, PORT_POOL_TAG);
    if (block != NULL)
        RtlZeroMemory(block, Bytes);
    return block;
}

/* Writes Value to Register through the 11-byte block. */
NTSTATUS WriteRegisterValue(PortExtension *Port, USHORT Register, ULONG Value)
{
    UCHAR block[KLSI_REGISTER_WRITE_BYTES];
    RtlCopyMemory(block, kRegisterWriteHead, sizeof kRegisterWriteHead);
    // Register and value both go low byte first: register 0x046A becomes 6A 04, and value
    // 0xC024DFFF becomes FF DF 24 C0.
    block[5] = (UCHAR)Register;
    block[6] = (UCHAR)(Register >> 8);
    for (int i = 0; i < 4; i++)
        block[7 + i] = (UCHAR)(Value >> (8 * i));
    return ORVAMODEM_KlsiWriteRegister(Port, block);
}

/* Reads Register and writes it back with the fix-up bit set. */
NTSTATUS SetFixupBit(PortExtension *Port, USHORT Register)
{
    ULONG value = 0;
    NTSTATUS status = ORVAMODEM_KlsiReadRegister(Port, Register, &value);
    // The OR keeps the other bits just read; after a failed read nothing is written.
    return NT_SUCCESS(status) ? WriteRegisterValue(Port, Register, value | kFixupBit) : status;
}

/* One SET_DATA on a request of its own, waited for without a bound; its mapped status. */
NTSTATUS SendSetDataAndWait(PortExtension *Port)
{
    NTSTATUS status;
    PIRP irp = ORVAMODEM_AllocateIrp(Port->Fdo, &status);
    if (irp == NULL)
        return status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The return value can be ignored: with an event, the outcome is in the request's IoStatus,
    // and the paths that do not reach the device set the event as well.
    ORVAMODEM_KlsiSendSetData(Port, irp, &done);
    // The event is on this stack and the finisher holds a pointer to it, so returning before it is
    // set would leave that pointer dangling.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    // The status has to be copied out before the request is freed. Freeing it here is right
    // because the finisher keeps a request with an event from being completed.
    status = irp->IoStatus.Status;
    ExFreePoolWithTag(irp, PORT_POOL_TAG);
    return status;
}

VOID StoreRate(PortExtension *Port, ULONG Rate)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->BaudRate = Rate;
    KeReleaseSpinLock(&Port->MainLock, irql);
}

/* Sets or clears DTR in the line-state word and sends it synchronously (request 3). */
NTSTATUS DriveDtr(PortExtension *Port, BOOLEAN On)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->LineState = On ? (Port->LineState | LINE_STATE_DTR) : (Port->LineState & ~LINE_STATE_DTR);
    // The word to send is taken under the same lock as the change, so it matches the stored state.
    // The lock is released before the synchronous request, which waits and cannot run at the
    // raised IRQL. The stored bit stays changed even if the request fails.
    const USHORT value = (USHORT)(Port->LineState & (LINE_STATE_DTR | LINE_STATE_RTS));
    KeReleaseSpinLock(&Port->MainLock, irql);
    return ORVAMODEM_SyncVendorRequestOut(Port, KLSI_REQUEST_LINE_STATE, value, NULL, 0);
}

}  // namespace

extern "C" {

// Any protocol without its own variant, such as 0, 1 or 3, gets V1, so the result is never null.
const KlsiVariant *ORVAMODEM_KlsiVariantOf(UCHAR Protocol)
{
    if (Protocol == KLSI_PROTOCOL_V2)
        return &KlsiVariantV2;
    if (Protocol == KLSI_PROTOCOL_V3)
        return &KlsiVariantV3;
    return &KlsiVariantV1;
}

// Linear search for an exact match. With rates {A, B, C}, B gives 1 and an unlisted rate gives 3,
// so a caller that must reject unknown rates compares the result with RateCount.
ULONG ORVAMODEM_KlsiRateCode(const KlsiVariant *Variant, ULONG Rate)
{
    ULONG code = 0;
    while (code < Variant->RateCount && Variant->Rates[code] != Rate)
        code++;
    return code;
}

NTSTATUS ORVAMODEM_KlsiMatch(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Row);
    // Without a setting the descriptor checks are skipped and the parameter alone decides.
    if (Setting != NULL) {
        const PUSB_INTERFACE_DESCRIPTOR d = Setting->Descriptor;
        if (d == NULL || Setting->NumEndpoints < kMinimumEndpoints || !ConverterClassAccepted(d->bInterfaceClass) ||
            !ConverterClassAccepted(d->bInterfaceSubClass))
            return STATUS_UNSUCCESSFUL;
    }
    PortExtension *port = ConverterPortOf(Fdo);
    // An absent parameter accepts the device; a present one must equal kRequiredKlsiProtocol.
    if (port != NULL && port->Parameters[KlsiProtocolParam].Present &&
        port->Parameters[KlsiProtocolParam].Value != kRequiredKlsiProtocol)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

/* The new transmit URB replaces the port's only once everything was allocated. */
NTSTATUS ORVAMODEM_KlsiBind(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Row);
    PortExtension *port = ConverterPortOf(Fdo);
    if (Setting == NULL || Setting->Descriptor == NULL || port == NULL)
        return STATUS_UNSUCCESSFUL;
    auto *urb = static_cast<PURB>(AllocateZeroed(PORT_URB_BYTES));
    auto *context = static_cast<KlsiContext *>(AllocateZeroed(sizeof(KlsiContext)));
    if (context != NULL)
        context->FrameBuffer = static_cast<PUCHAR>(AllocateZeroed(KLSI_FRAME_BUFFER_BYTES));
    // One test covers the three allocations, so any mix of successes is undone here and the port
    // keeps its old transmit URB.
    if (urb == NULL || context == NULL || context->FrameBuffer == NULL) {
        if (context != NULL)
            FreeContext(context);
        if (urb != NULL)
            ExFreePoolWithTag(urb, PORT_POOL_TAG);
        port->PersonalityContext = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (port->TransmitUrb != NULL)
        ExFreePoolWithTag(port->TransmitUrb, PORT_POOL_TAG);
    port->TransmitUrb = urb;
    context->Setting = Setting;
    context->Protocol = Setting->Descriptor->bInterfaceProtocol;
    context->Variant = ORVAMODEM_KlsiVariantOf(context->Protocol);
    context->StrictSetHandflow = port->Parameters[StrictSetHandflowParam].Value != 0;
    context->SuppressSetFlowControl = port->Parameters[SuppressSetFlowControlParam].Value != 0;
    // Published last, so the port never points to a half-filled context.
    port->PersonalityContext = context;
    return STATUS_SUCCESS;
}

// Clearing the pointer makes a second unbind a no-op and lets later calls see a null context. The
// transmit URB stays with the port.
NTSTATUS ORVAMODEM_KlsiUnbind(FdoExtension *Fdo)
{
    PortExtension *port = ConverterPortOf(Fdo);
    if (port == NULL || port->PersonalityContext == NULL)
        return STATUS_SUCCESS;
    FreeContext(KlsiContextOf(port));
    port->PersonalityContext = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_KlsiStartDevice(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    // The fix-up reports nothing, so a converter that refuses it still starts.
    ORVAMODEM_KlsiFixRegisters(port);
    /* The line is set up before reception starts, whatever WantClearFeaturePriorToClassOpen says. */
    port->OpenOrder = TRUE;
    return STATUS_SUCCESS;
}

VOID ORVAMODEM_KlsiFixRegisters(PortExtension *Port)
{
    ULONG value = 0;
    if (!NT_SUCCESS(ORVAMODEM_KlsiReadRegister(Port, kFixupRegister, &value)))
        return;
    // Only an exact match is rewritten; any other value goes straight on to the two control
    // registers. A failed rewrite ends the sequence before they are touched.
    if (value == kFixupExpected && !NT_SUCCESS(WriteRegisterValue(Port, kFixupRegister, kFixupExpected & ~kFixupBit)))
        return;
    if (!NT_SUCCESS(SetFixupBit(Port, kControlRegisterA)))
        return;
    SetFixupBit(Port, kControlRegisterB);
}

NTSTATUS ORVAMODEM_KlsiReadRegister(PortExtension *Port, USHORT Register, PULONG Value)
{
    if (Port->Fdo->Removed)
        return STATUS_CANCELLED;
    PURB urb = ORVAMODEM_AllocateControlUrb();
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR bytes[4] = {0, 0, 0, 0};
    ORVAMODEM_BuildControlUrb(urb, URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                              KLSI_REQUEST_REGISTER, KLSI_REGISTER_READ_VALUE, Register, bytes, sizeof bytes);
    NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(Port->DeviceObject, urb);
    // USBD_SHORT_TRANSFER_OK lets a short answer count as success, so the length is checked here;
    // otherwise the zeroed tail of the array would pass as register data.
    if (NT_SUCCESS(status) && urb->UrbControlVendorClassRequest.TransferBufferLength < sizeof bytes)
        status = STATUS_DEVICE_DATA_ERROR;
    ExFreePoolWithTag(urb, PORT_POOL_TAG);
    // Assembled low byte first: FF FF 24 C0 reads as 0xC024FFFF. On failure the caller's value is
    // left as it was.
    if (NT_SUCCESS(status))
        *Value = (ULONG)bytes[0] | (ULONG)bytes[1] << 8 | (ULONG)bytes[2] << 16 | (ULONG)bytes[3] << 24;
    return status;
}

NTSTATUS ORVAMODEM_KlsiWriteRegister(PortExtension *Port, const UCHAR *Block)
{
    if (Port->Fdo->Removed)
        return STATUS_CANCELLED;
    PURB urb = ORVAMODEM_AllocateControlUrb();
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR bytes[KLSI_REGISTER_WRITE_BYTES];
    RtlCopyMemory(bytes, Block, sizeof bytes);
    ORVAMODEM_BuildControlUrb(urb, URB_FUNCTION_VENDOR_INTERFACE, 0, KLSI_REQUEST_REGISTER, 0, 0, bytes, sizeof bytes);
    const NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Timed(Port->DeviceObject, urb);
    ExFreePoolWithTag(urb, PORT_POOL_TAG);
    return status;
}

/* A failure after the poller started stops it again: the shared open does not close a
 * personality whose open failed. */
NTSTATUS ORVAMODEM_KlsiOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    KlsiContext *context = KlsiContextOf(port);
    if (context == NULL || port->InPipe == NULL)
        return STATUS_INVALID_PARAMETER;
    // Close repeats this version test, so the poller is stopped under the same condition that
    // started it.
    const BOOLEAN poll = OsVersionInPortRange(PortOsVersion(port->Fdo));
    NTSTATUS status = STATUS_SUCCESS;
    if (poll) {
        status = ORVAMODEM_StartStatusPoller(port->Fdo);
        if (status == STATUS_PENDING)
            status = STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
            return status;
        port->Poller.Started = TRUE;
    }
    status = ORVAMODEM_KlsiInitLine(port);
    // Only the line set-up can fail the open here; the result of driving DTR is ignored. The test
    // is a range, so protocol 3 gets DTR although it uses the V1 variant.
    if (NT_SUCCESS(status) && context->Protocol >= KLSI_PROTOCOL_DTR_FIRST)
        DriveDtr(port, TRUE);
    // A 64-byte pipe gives 2 * 64 = 128 bytes. A packet size of zero fails the open instead of
    // asking for an empty buffer.
    const ULONG bytes = KLSI_RECEIVE_PACKETS * port->InPipe->MaximumPacketSize;
    if (NT_SUCCESS(status) && bytes == 0)
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        if (port->SideBuffer != NULL)
            ExFreePoolWithTag(port->SideBuffer, PORT_POOL_TAG);
        port->SideBuffer = static_cast<PUCHAR>(AllocateZeroed(bytes));
        // The port owns this buffer and the context only borrows it. The length is zero whenever
        // the pointer is null.
        context->ReceiveBuffer = port->SideBuffer;
        context->ReceiveBufferBytes = port->SideBuffer != NULL ? bytes : 0;
        if (port->SideBuffer == NULL)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status) && poll)
        ORVAMODEM_StopStatusPoller(DeviceObject);
    return status;
}

VOID ORVAMODEM_KlsiClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    KlsiContext *context = KlsiContextOf(port);
    if (OsVersionInPortRange(PortOsVersion(port->Fdo)))
        ORVAMODEM_StopStatusPoller(DeviceObject);
    // The context can already be gone when the port was unbound, and then DTR is left alone.
    if (context != NULL && context->Protocol >= KLSI_PROTOCOL_DTR_FIRST)
        DriveDtr(port, FALSE);
}

NTSTATUS ORVAMODEM_KlsiInitLine(PortExtension *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    // This replacement is lasting, since the restored rate is read after it.
    if (Port->BaudRate == kLowestOpenRate)
        Port->BaudRate = kOpenRate;
    const ULONG restore = Port->BaudRate;
    // The temporary rate always differs from the one restored: 9600 sends 19200 then 9600, 115200
    // sends 9600 then 115200, and 1200 behaves like 9600. It is stored in the port because
    // ORVAMODEM_KlsiSendSetData takes the rate from there.
    Port->BaudRate = restore == kOpenRate ? kTemporaryRateAt9600 : kOpenRate;
    KeReleaseSpinLock(&Port->MainLock, irql);
    NTSTATUS status = SendSetDataAndWait(Port);
    // Restored before the status is looked at, so a failed first request does not leave the
    // temporary rate behind.
    StoreRate(Port, restore);
    if (NT_SUCCESS(status))
        status = SendSetDataAndWait(Port);
    return status;
}

/* The request is handed over on every path: one that cannot be sent (no block, or the converter
 * unbound) is finished as a request that was not sent (the event set, or the request completed). */
NTSTATUS ORVAMODEM_KlsiSendSetData(PortExtension *Port, PIRP Irp, PKEVENT Event)
{
    const KlsiContext *context = KlsiContextOf(Port);
    auto *block = context != NULL
                      ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, KLSI_SET_DATA_BYTES, PORT_POOL_TAG))
                      : NULL;
    if (block == NULL) {
        const NTSTATUS reason = context != NULL ? STATUS_INSUFFICIENT_RESOURCES : STATUS_CANCELLED;
        // IoStatus is filled in before the event is set, because the waiter reads it and frees the
        // request as soon as it wakes.
        Irp->IoStatus.Status = reason;
        Irp->IoStatus.Information = 0;
        if (Event != NULL) {
            KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        // Returned from the local copy, since the request must not be touched after
        // IoCompleteRequest.
        return reason;
    }
    const KlsiVariant *variant = context->Variant;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    // Rate and format are copied under one lock, so the block never mixes two settings. The table
    // search works on the copy after the lock is released.
    const ULONG rate = Port->BaudRate;
    block[0] = (UCHAR)KLSI_SET_DATA_BYTES;
    block[2] = Port->WordLength;
    block[3] = Port->ParityCode;
    block[4] = Port->StopBitsCode;
    KeReleaseSpinLock(&Port->MainLock, irql);
    // An unlisted rate is not refused here: the list's length is sent as its code.
    block[1] = (UCHAR)ORVAMODEM_KlsiRateCode(variant, rate);
    // From here the block belongs to ORVAMODEM_KlsiSetDataDone, which frees it. The event travels
    // as the caller value, zero when there is none.
    return ORVAMODEM_VendorRequestOut(Port, Irp, KLSI_REQUEST_SET_DATA, 0, block, KLSI_SET_DATA_BYTES,
                                      reinterpret_cast<ULONG_PTR>(Event), ORVAMODEM_KlsiSetDataDone);
}

/* Frees only its block: the request layer owns the context and the URB on every path. With an
 * event the waiter owns the request and frees it. */
NTSTATUS ORVAMODEM_KlsiSetDataDone(PortExtension *Port, PIRP Irp, PURB Urb, ControlRequestContext *Context,
                                   PVOID Buffer, ULONG Transferred)
{
    const NTSTATUS mapped = ORVAMODEM_MapRequestStatus(Port, Irp, Urb, Context, Buffer, Transferred);
    // Stored before the event is set, because the waiter takes its result from the request.
    Irp->IoStatus.Status = mapped;
    if (Buffer != NULL)
        ExFreePoolWithTag(Buffer, PORT_POOL_TAG);
    auto *event = reinterpret_cast<PKEVENT>(Context->CallerValue);
    if (event == NULL)
        return mapped;
    // Once the event is set, the waiter may free the request and leave the stack frame holding the
    // event, so neither is used afterwards.
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    // Stops completion of the request, which the waiter now owns.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  /* extern "C" */
