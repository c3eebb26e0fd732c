/*
 * The configuration step of the bus device's start: the scenario's readiness poll and start
 * command, sent on the default pipe before the configuration is chosen, and the mapping of a
 * SETUP packet to its URB. PASSIVE_LEVEL in the start path of one bus device. Neither the poll
 * nor the command can fail the start: the configuration choice decides.
 */
#include "bus.h"

namespace {

// KeDelayExecutionThread counts in units of 100 ns, and 10000 of them make one millisecond.
constexpr LONGLONG kUnitsPerMs = 10000;

/* The scenario number, when the driver key names one. */
BOOLEAN ReadScenarioNumber(FdoExtension *Fdo, PULONG Scenario)
{
    // A read that fails for whatever reason counts as no scenario, and both hooks then go straight
    // to the configuration step.
    return NT_SUCCESS(ORVAUSB_ReadDeviceRegistryPathDword(Fdo->Pdo, SCENARIO_NUMBER_PATH, Scenario));
}

/* The path of one value of scenario Scenario, formatted into *Path (the caller frees it). */
NTSTATUS FormatScenarioPath(PUNICODE_STRING Path, ULONG Scenario, PCWSTR ValueName)
{
    *Path = {0, 0, NULL};
    NTSTATUS status = ORVAUSB_FormatUnicodeString(Path, TRUE, SCENARIO_VALUE_PATH, Scenario, ValueName);
    // The path is freed here on failure, so SendScenarioStartCommand can return at once without
    // freeing it.
    if (!NT_SUCCESS(status))
        ORVAUSB_FreeUnicodeString(Path);
    return status;
}

/* A DWORD of the scenario; Default when it is absent or unreadable. */
ULONG ReadScenarioDword(FdoExtension *Fdo, ULONG Scenario, PCWSTR ValueName, ULONG Default)
{
    // Seeded before the read because the read's status is not looked at: when the path cannot be
    // formatted or nothing is stored, Default is what the caller gets.
    ULONG value = Default;
    UNICODE_STRING path;
    if (NT_SUCCESS(FormatScenarioPath(&path, Scenario, ValueName)))
        ORVAUSB_ReadDeviceRegistryPathDword(Fdo->Pdo, path.Buffer, &value);
    ORVAUSB_FreeUnicodeString(&path);
    return value;
}

/* Sends the scenario's start command when it has one; the result is ignored by the caller. */
NTSTATUS SendScenarioStartCommand(FdoExtension *Fdo, ULONG Scenario)
{
    UNICODE_STRING path;
    NTSTATUS status = FormatScenarioPath(&path, Scenario, START_COMMAND_VALUE);
    if (!NT_SUCCESS(status))
        return status;
    ULONG length = 0;
    // With no buffer this call only asks for the size. A value of length 0 is no command: the
    // block below is skipped and the status stays a success.
    status = ORVAUSB_ReadDeviceRegistryPathBinary(Fdo->Pdo, path.Buffer, NULL, &length);
    if (NT_SUCCESS(status) && length != 0) {
        auto *value = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, Fdo->PoolTag));
        if (value == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(value, length);
            // length is passed by address again, so the command goes out with the length this
            // second read leaves in it.
            status = ORVAUSB_ReadDeviceRegistryPathBinary(Fdo->Pdo, path.Buffer, value, &length);
            if (NT_SUCCESS(status))
                status = ORVACDCBUS_SendDeviceStartCommand(Fdo->DeviceObject, value, length);
            // The URB's data pointer leads into this buffer, so it may be freed only once the
            // synchronous send has returned.
            ExFreePoolWithTag(value, Fdo->PoolTag);
        }
    }
    ORVAUSB_FreeUnicodeString(&path);
    return status;
}

/* A zeroed URB of the driver's tag, or none. */
PURB AllocateUrb(FdoExtension *Fdo)
{
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), Fdo->PoolTag));
    // ORVACDCBUS_BuildSetupUrb writes only the fields its form needs; the zeroing is what gives
    // the remaining ones a defined value.
    if (urb != NULL)
        RtlZeroMemory(urb, sizeof(URB));
    return urb;
}

/* One readiness request into Reply (READINESS_REPLY_LENGTH bytes); *Transferred is what came back. */
NTSTATUS SendOneReadinessRequest(FdoExtension *Fdo, USHORT Value, USHORT Index, PUCHAR Reply, PULONG Transferred)
{
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    RtlZeroMemory(&setup, sizeof setup);
    setup.bmRequestType.B = READINESS_REQUEST_TYPE;
    setup.bRequest = READINESS_REQUEST;
    setup.wValue.W = Value;
    setup.wIndex.W = Index;
    setup.wLength = READINESS_REPLY_LENGTH;
    // Bytes the handset does not deliver read as 0, which lies outside the ready range.
    RtlZeroMemory(Reply, READINESS_REPLY_LENGTH);
    PURB urb = AllocateUrb(Fdo);
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ORVACDCBUS_BuildSetupUrb(Fdo->DeviceObject, urb, &setup, Reply, READINESS_REPLY_LENGTH);
    if (NT_SUCCESS(status))
        status = ORVAUSB_CallUSBD_UnStall_Timed(Fdo->DeviceObject, urb);
    *Transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, Fdo->PoolTag);
    return status;
}

/* The row of the mapping that takes this type and request, or none. */
const SetupUrbRow *FindSetupUrbRow(UCHAR Type, UCHAR Request)
{
    // The first match wins, so a row for one particular request must stand before a
    // SETUP_ANY_REQUEST row of the same type. The wildcard is 0xFFFF and Request is a UCHAR, so a
    // real request of 0xFF is not mistaken for it.
    for (ULONG i = 0; i < SetupUrbRowCount; i++) {
        const SetupUrbRow &row = SetupUrbRows[i];
        if (row.Type == Type && (row.Request == SETUP_ANY_REQUEST || row.Request == Request))
            return &row;
    }
    return NULL;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_ConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    // The poll's status is dropped, so a handset that does not become ready delays the start but
    // does not end it.
    if (ReadScenarioNumber(fdo, &scenario))
        ORVACDCBUS_PollDeviceReadiness(fdo, scenario);
    return ORVAUSB_ChooseConfiguration(DeviceObject);
}

NTSTATUS ORVACDCBUS_ChooseConfiguration(FdoExtension *Fdo)
{
    ULONG scenario = 0;
    // The scenario number is read afresh, as nothing is kept from ORVACDCBUS_ConfigureDevice. The
    // command goes first because the default pipe already works on a device that has no
    // configuration yet.
    if (ReadScenarioNumber(Fdo, &scenario))
        SendScenarioStartCommand(Fdo, scenario);
    return ORVAUSB_SelectConfigurationByNumber(Fdo);
}

NTSTATUS ORVACDCBUS_PollDeviceReadiness(FdoExtension *Fdo, ULONG Scenario)
{
    // An absent value reads as 0, so a scenario has to ask for the poll; otherwise no request is
    // sent.
    if (ReadScenarioDword(Fdo, Scenario, READINESS_ENABLE_VALUE, 0) == 0)
        return STATUS_SUCCESS;
    ULONG value = ReadScenarioDword(Fdo, Scenario, READINESS_VALUE_VALUE, READINESS_DEFAULT_VALUE);
    ULONG index = ReadScenarioDword(Fdo, Scenario, READINESS_INDEX_VALUE, READINESS_DEFAULT_INDEX);
    ULONG delay = ReadScenarioDword(Fdo, Scenario, READINESS_DELAY_VALUE, READINESS_DEFAULT_DELAY_MS);
    ULONG attempts = ReadScenarioDword(Fdo, Scenario, READINESS_ATTEMPTS_VALUE, READINESS_DEFAULT_ATTEMPTS);
    return ORVACDCBUS_SendReadinessRequest(Fdo, value, index, delay, attempts);
}

/* An attempt count of 0 makes one attempt, so that the poll is always bounded and always asks. */
NTSTATUS ORVACDCBUS_SendReadinessRequest(FdoExtension *Fdo, ULONG Value, ULONG Index, ULONG DelayMs, ULONG Attempts)
{
    if (Attempts == 0)
        Attempts = 1;
    for (ULONG attempt = 0; attempt < Attempts; attempt++) {
        UCHAR reply[READINESS_REPLY_LENGTH];
        ULONG transferred = 0;
        // The registry values are DWORDs but the SETUP fields hold 16 bits, so the upper half is
        // cut off: 0x10002 is sent as 0x0002.
        NTSTATUS status = SendOneReadinessRequest(Fdo, (USHORT)Value, (USHORT)Index, reply, &transferred);
        // A failed transfer ends the poll without another attempt; only a complete answer that
        // says not ready is retried.
        if (!NT_SUCCESS(status))
            return status;
        // Checked before the state byte is used: with 2 bytes back, reply[2] would be the zero
        // stored beforehand and not the handset's answer.
        if (transferred != READINESS_REPLY_LENGTH)
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        const UCHAR state = reply[READINESS_STATE_OFFSET];
        if (state >= READINESS_STATE_READY_FIRST && state <= READINESS_STATE_READY_LAST)
            return STATUS_SUCCESS;
        LARGE_INTEGER delay;
        // A negative value is a wait relative to now. The cast comes before the minus because
        // DelayMs is unsigned; 1024 ms gives -10240000.
        delay.QuadPart = -(LONGLONG)DelayMs * kUnitsPerMs;
        // The wait also follows the last attempt, so with the defaults a handset that stays not
        // ready costs 3 * 1024 = 3072 ms besides the requests themselves.
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    // Running out of attempts looks the same as ready to the caller.
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_SendDeviceStartCommand(PDEVICE_OBJECT DeviceObject, const UCHAR *Value, ULONG Length)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    // The minimum length must be established before the SETUP packet is copied out of Value.
    if (fdo == NULL || Value == NULL || Length < SETUP_PACKET_LENGTH)
        return STATUS_INVALID_PARAMETER;
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    RtlCopyMemory(&setup, Value, SETUP_PACKET_LENGTH);
    // The length must match exactly: with wLength 4 only 12 bytes are taken, 11 and 13 are
    // refused. Device-to-host packets are refused too, since the data stage would then write into
    // the caller's const buffer.
    if (Length != SETUP_PACKET_LENGTH + (ULONG)setup.wLength || (setup.bmRequestType.B & SETUP_DIRECTION_IN) != 0)
        return STATUS_INVALID_PARAMETER;
    PURB urb = AllocateUrb(fdo);
    if (urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The URB takes a non-const pointer, but a host-to-device transfer only reads from it. Without
    // data the pointer is NULL, as Value + 8 would lie just past the end.
    PVOID data = setup.wLength != 0 ? const_cast<PUCHAR>(Value + SETUP_PACKET_LENGTH) : NULL;
    NTSTATUS status = ORVACDCBUS_BuildSetupUrb(DeviceObject, urb, &setup, data, setup.wLength);
    if (NT_SUCCESS(status))
        status = ORVAUSB_CallUSBD_UnStall_Timed(DeviceObject, urb);
    ExFreePoolWithTag(urb, fdo->PoolTag);
    return status;
}

NTSTATUS ORVACDCBUS_BuildSetupUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, const USB_DEFAULT_PIPE_SETUP_PACKET *Setup,
                                  PVOID Data, ULONG DataLength)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Urb == NULL || Setup == NULL)
        return STATUS_INVALID_PARAMETER;
    const UCHAR requestType = Setup->bmRequestType.B;
    // For 0xC0 the shift gives 6 and the mask 2, a vendor request; its recipient is 0, the device,
    // and its direction bit is set. 0x21 gives type 1, recipient 1 and host to device.
    const UCHAR type = (requestType >> SETUP_TYPE_SHIFT) & SETUP_TYPE_MASK;
    const UCHAR recipient = requestType & SETUP_RECIPIENT_MASK;
    const BOOLEAN deviceToHost = (requestType & SETUP_DIRECTION_IN) != 0;
    const SetupUrbRow *row = FindSetupUrbRow(type, Setup->bRequest);
    // The recipient field can hold 0 to 31 but Functions has four entries, so the range test must
    // come before the lookup.
    if (row == NULL || recipient >= SETUP_RECIPIENT_COUNT || row->Functions[recipient] == SETUP_NO_FUNCTION ||
        (row->DeviceToHostOnly && !deviceToHost))
        return STATUS_INVALID_PARAMETER;

    Urb->UrbHeader.Length = SETUP_URB_LENGTH;
    Urb->UrbHeader.Function = row->Functions[recipient];
    switch (row->Form) {
    case SetupFormVendorOrClass: {
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = Urb->UrbControlVendorClassRequest;
        // The direction has to be given here, because the same vendor or class function serves
        // both ways.
        r.TransferFlags = deviceToHost ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
        r.TransferBuffer = Data;
        r.TransferBufferLength = DataLength;
        r.RequestTypeReservedBits = requestType;
        r.Request = Setup->bRequest;
        r.Value = Setup->wValue.W;
        r.Index = Setup->wIndex.W;
        break;
    }
    case SetupFormDescriptor: {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST &r = Urb->UrbControlDescriptorRequest;
        r.TransferBuffer = Data;
        r.TransferBufferLength = DataLength;
        // A descriptor request packs two numbers into wValue: 0x0302 is descriptor type 3, index
        // 2.
        r.Index = Setup->wValue.LowByte;
        r.DescriptorType = Setup->wValue.HiByte;
        r.LanguageId = Setup->wIndex.W;
        break;
    }
    // A feature request has no data stage, so Data and DataLength are not used.
    case SetupFormFeature:
        Urb->UrbControlFeatureRequest.FeatureSelector = Setup->wValue.W;
        Urb->UrbControlFeatureRequest.Index = Setup->wIndex.W;
        break;
    case SetupFormStatus:
        Urb->UrbControlGetStatusRequest.TransferBuffer = Data;
        Urb->UrbControlGetStatusRequest.TransferBufferLength = DataLength;
        Urb->UrbControlGetStatusRequest.Index = Setup->wIndex.W;
        break;
    // Only the buffer is taken over; wValue and wIndex are ignored.
    case SetupFormConfiguration:
        Urb->UrbControlGetConfigurationRequest.TransferBuffer = Data;
        Urb->UrbControlGetConfigurationRequest.TransferBufferLength = DataLength;
        break;
    case SetupFormInterface:
        Urb->UrbControlGetInterfaceRequest.TransferBuffer = Data;
        Urb->UrbControlGetInterfaceRequest.TransferBufferLength = DataLength;
        Urb->UrbControlGetInterfaceRequest.Interface = Setup->wIndex.W;
        break;
    default:
        // The header is already filled at this point, so a URB may be sent only when this routine
        // returned success, as both callers check.
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  /* extern "C" */
