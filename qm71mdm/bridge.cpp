/*
 * The UART-bridge personality's binding, start, open and close, the special device and the cache
 * of rates the bridge refused. PASSIVE_LEVEL unless a routine says otherwise.
 */
#include "converters.h"

namespace {

constexpr ULONG kBridgeEndpoints = 2;
/* The multiplier of the rate hash and the shift that leaves its top five of sixteen bits. */
constexpr ULONG kRateHashMultiplier = 31413;
constexpr ULONG kRateHashShift = 11;
/* The flow block of the open: DTR control, RTS control, no limits. */
constexpr ULONG kOpenControlHandShake = SERIAL_DTR_CONTROL;
constexpr ULONG kOpenFlowReplace = SERIAL_RTS_CONTROL;
/* The modem status the start reports: the line-state bits with CTS and DSR. */
constexpr ULONG kStartLines = MODEM_STATUS_CTS | MODEM_STATUS_DSR;

}  // namespace

extern "C" {

ULONG ORVAMODEM_BridgeRateHashBit(ULONG Rate)
{
    // The product may wrap at 32 bits without harm, since only its low sixteen bits are used. The
    // shift leaves 0 to 31, so exactly one bit is set: 250000 gives a low half of 5584, 5584 >> 11
    // is 2, and the mask is 0x4.
    return 1u << (((Rate * kRateHashMultiplier) & 0xFFFFu) >> kRateHashShift);
}

BOOLEAN ORVAMODEM_BridgeRateRejected(const RejectedRateCache *Cache, ULONG Rate)
{
    // A clear filter bit proves the rate is not cached and saves the scan. A set bit proves
    // nothing, as two rates can share a hash, so the list decides.
    if ((Cache->Filter & ORVAMODEM_BridgeRateHashBit(Rate)) == 0)
        return FALSE;
    for (ULONG i = 0; i < Cache->Count; i++) {
        if (Cache->Rates[i] == Rate)
            return TRUE;
    }
    return FALSE;
}

VOID ORVAMODEM_BridgeRememberRejectedRate(RejectedRateCache *Cache, ULONG Rate)
{
    if (Cache->Count < BRIDGE_REJECTED_RATES) {
        Cache->Rates[Cache->Count++] = Rate;
        Cache->Filter |= ORVAMODEM_BridgeRateHashBit(Rate);
        return;
    }
    // With the cache full, the oldest rate at index 0 drops out and the others move down, so
    // entries stay in order of arrival and Count stays at its limit.
    for (ULONG i = 1; i < BRIDGE_REJECTED_RATES; i++)
        Cache->Rates[i - 1] = Cache->Rates[i];
    Cache->Rates[BRIDGE_REJECTED_RATES - 1] = Rate;
    // The filter is rebuilt because the dropped rate's bit may also belong to a rate that stays;
    // clearing just that bit would make the lookup miss it.
    Cache->Filter = 0;
    for (ULONG i = 0; i < BRIDGE_REJECTED_RATES; i++)
        Cache->Filter |= ORVAMODEM_BridgeRateHashBit(Cache->Rates[i]);
}

BOOLEAN ORVAMODEM_BridgeIsSpecialDevice(const FdoExtension *Fdo)
{
    const USB_DEVICE_DESCRIPTOR *d = Fdo->DeviceDescriptor;
    // A device without a descriptor counts as ordinary. Vendor and release decide; the product ID
    // plays no part.
    return d != NULL && d->idVendor == BRIDGE_SPECIAL_VENDOR && d->bcdDevice <= BRIDGE_SPECIAL_LAST_RELEASE;
}

NTSTATUS ORVAMODEM_BridgeMatch(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Row);
    if (Setting == NULL)
        return STATUS_SUCCESS;
    const PUSB_INTERFACE_DESCRIPTOR d = Setting->Descriptor;
    if (d == NULL || Setting->NumEndpoints != kBridgeEndpoints || !ConverterClassAccepted(d->bInterfaceClass) ||
        !ConverterClassAccepted(d->bInterfaceSubClass))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_BridgeBind(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting)
{
    UNREFERENCED_PARAMETER(Row);
    PortExtension *port = ConverterPortOf(Fdo);
    if (Setting == NULL || port == NULL)
        return STATUS_UNSUCCESSFUL;
    // Nonpaged, as the handlers reach the rate cache at DISPATCH_LEVEL with a spin lock held.
    auto *context =
        static_cast<UartBridgeContext *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UartBridgeContext), PORT_POOL_TAG));
    // Stored before the check, so a failed allocation leaves NULL, which unbind takes as nothing
    // to free.
    port->PersonalityContext = context;
    if (context == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing also makes the rejected-rate cache valid and empty: Count 0 and no filter bit set.
    RtlZeroMemory(context, sizeof *context);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_BridgeUnbind(FdoExtension *Fdo)
{
    PortExtension *port = ConverterPortOf(Fdo);
    if (port == NULL || port->PersonalityContext == NULL)
        return STATUS_SUCCESS;
    ExFreePoolWithTag(port->PersonalityContext, PORT_POOL_TAG);
    port->PersonalityContext = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_BridgeStartDevice(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    UartBridgeContext *context = BridgeContextOf(port);
    context->SuppressDevicePurge = port->Parameters[SuppressDevicePurgeParam].Value;
    context->RateLimitPurgeMS = port->Parameters[RateLimitPurgeMSParam].Value;
    if (context->RateLimitPurgeMS > BRIDGE_RATE_LIMIT_PURGE_MAX_MS)
        context->RateLimitPurgeMS = BRIDGE_RATE_LIMIT_PURGE_MAX_MS;
    context->SendRequestForCommStatus = port->Parameters[SendRequestForCommStatusParam].Value;
    if (context->RateLimitPurgeMS != 0) {
        context->TimeIncrement = KeQueryTimeIncrement();
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        context->LastPurgeTime = ticks.QuadPart * context->TimeIncrement;
        // Both times are in 100 ns units, ticks times the tick length. The cast widens the product
        // to 64 bits before it is added. The first interval counts from the start of the device;
        // with a limit of 0 the clock fields are not set up at all.
        context->NextPurgeTime = context->LastPurgeTime + (LONGLONG)context->RateLimitPurgeMS * TIMEOUT_UNITS_PER_MS;
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    // DTR and RTS keep their state, other line bits are dropped, and CTS and DSR read as on. Both
    // fields get the same word under one lock, so no difference between them can pass for a
    // modem-status change.
    const ULONG lines = (port->LineState & (LINE_STATE_DTR | LINE_STATE_RTS)) | kStartLines;
    port->LineState = lines;
    port->ReportedModemStatus = lines;
    KeReleaseSpinLock(&port->MainLock, irql);
    return STATUS_SUCCESS;
}

/* A request ending STATUS_CANCELLED (the device was removed) ends the sequence; other failures are
 * not looked at, and a failed properties request is made good by the generic properties. */
NTSTATUS ORVAMODEM_BridgeOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    UartBridgeContext *context = BridgeContextOf(port);
    const BOOLEAN special = ORVAMODEM_BridgeIsSpecialDevice(port->Fdo);
    NTSTATUS status;
    if (!special) {
        status = ORVAMODEM_SyncVendorRequestOut(port, BRIDGE_REQUEST_RESET, 0, NULL, 0);
        if (status == STATUS_CANCELLED)
            return status;
    }
    status = ORVAMODEM_SyncVendorRequestOut(port, BRIDGE_REQUEST_ENABLE, 1, NULL, 0);
    if (status == STATUS_CANCELLED)
        return status;
    SERIAL_HANDFLOW flow;
    RtlZeroMemory(&flow, sizeof flow);
    flow.ControlHandShake = kOpenControlHandShake;
    flow.FlowReplace = kOpenFlowReplace;
    status = ORVAMODEM_SyncVendorRequestOut(port, BRIDGE_REQUEST_FLOW_CONTROL, 0, &flow, sizeof flow);
    if (status == STATUS_CANCELLED)
        return status;
    // The baud-rate and line-control handlers check requests against this block, so it has to be
    // filled before the open succeeds.
    status = ORVAMODEM_SyncVendorRequestIn(port, context->Properties);
    if (status == STATUS_CANCELLED)
        return status;
    // The block is cleared first because a failed transfer may have left part of an answer in it.
    // The failure then no longer counts against the open.
    if (!NT_SUCCESS(status)) {
        RtlZeroMemory(context->Properties, sizeof context->Properties);
        ORVAMODEM_FillProperties(port, context->Properties);
        status = STATUS_SUCCESS;
    }
    if (!special && OsVersionInPortRange(PortOsVersion(port->Fdo))) {
        status = ORVAMODEM_StartStatusPoller(port->Fdo);
        // STATUS_PENDING passes NT_SUCCESS too, but left as it is it would become the open's own
        // result. A poller that fails to start fails the open.
        if (status == STATUS_PENDING)
            status = STATUS_SUCCESS;
        if (NT_SUCCESS(status))
            port->Poller.Started = TRUE;
    }
    return status;
}

VOID ORVAMODEM_BridgeClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    // The poller stops before the disable request, so it does not go on asking a UART that has
    // been switched off.
    if (OsVersionInPortRange(PortOsVersion(port->Fdo)))
        ORVAMODEM_StopStatusPoller(DeviceObject);
    ORVAMODEM_SyncVendorRequestOut(port, BRIDGE_REQUEST_ENABLE, 0, NULL, 0);
}

}  /* extern "C" */
