/*
 * The names an application reaches the port by, as serial drivers publish them on OsVersionCode
 * 4 to 12: the COM name from the device key as a "\DosDevices\" link, the SERIALCOMM value, the
 * COM-port interface and, once per OverrideDefaultPortSettings, the port's default line settings
 * in the system's "Ports" key; their withdrawal; and the clean-stop marker. PASSIVE_LEVEL.
 * Registry values are outside input: a name of another type or too long counts as missing.
 */
/* GUID_DEVINTERFACE_COMPORT is defined here. */
#include <initguid.h>

#include <ntddk.h>
#include <ntddser.h>

#include <port/com_name.h>

#include <framework/parameters.h>
#include <framework/strings.h>
#include <framework/usb_requests.h>

namespace {

const WCHAR kSerialCommKey[] = L"SerialComm";
const WCHAR kPortsKey[] = L"Ports";
const WCHAR kPortNameValue[] = L"PortName";
const WCHAR kIdentifierValue[] = L"Identifier";
const WCHAR kOverrideDefaultsValue[] = L"OverrideDefaultPortSettings";
const WCHAR kCleanStopValue[] = L"SuccesfulStop";
const WCHAR kDosDevicesPrefix[] = L"\\DosDevices\\";
/* The parity letters by parity code. */
const WCHAR kParityLetters[] = L"NOEMS";
const CHAR kCyclePortLabel[] = "ORVAUSB_CyclePort";

/* SuccesfulStop: 0 while the device runs, 1 after a clean removal. */
constexpr ULONG kRunning = 0;
constexpr ULONG kStoppedCleanly = 1;

/* The COM name from the device key: PortName, else Identifier; null when neither is a usable
 * REG_SZ. The caller frees it with ExFreePool. */
PWSTR ReadComName(PDEVICE_OBJECT Pdo)
{
    const PCWSTR names[] = {kPortNameValue, kIdentifierValue};
    for (PCWSTR name : names) {
        PWSTR text = NULL;
        NTSTATUS status = ORVAUSB_ReadDeviceRegistryString(Pdo, PLUGPLAY_REGKEY_DEVICE, name, &text);
        if (NT_SUCCESS(status) && text != NULL && text[0] != 0)
            return text;
        if (text != NULL)
            ExFreePool(text);
    }
    return NULL;
}

PCWSTR StopBitsText(UCHAR StopBitsCode)
{
    switch (StopBitsCode) {
    case STOP_BITS_1_5: return L"1.5";
    case STOP_BITS_2: return L"2";
    default: return L"1";
    }
}

/* When the driver key holds OverrideDefaultPortSettings (any value): the value goes and the
 * port's line settings at creation become its default settings in "Ports". Failures are ignored. */
VOID WriteDefaultPortSettings(PortExtension *Port, PCWSTR ComName)
{
    PDEVICE_OBJECT pdo = Port->Fdo->Pdo;
    ULONG ignored;
    if (!NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, kOverrideDefaultsValue, &ignored)))
        return;
    ORVAUSB_WriteDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, kOverrideDefaultsValue, NULL);
    const WCHAR parity = Port->ParityCode < sizeof kParityLetters / sizeof(WCHAR) - 1 ? kParityLetters[Port->ParityCode]
                                                                                      : kParityLetters[NO_PARITY];
    UNICODE_STRING data = {0, 0, NULL};
    UNICODE_STRING name = {0, 0, NULL};
    if (NT_SUCCESS(ORVAUSB_FormatUnicodeString(&data, TRUE, L"%lu,%lc,%ld,%ls", Port->BaudRate, parity,
                                               (LONG)Port->WordLength, StopBitsText(Port->StopBitsCode))) &&
        NT_SUCCESS(ORVAUSB_FormatUnicodeString(&name, TRUE, L"%ls:", ComName)))
        RtlWriteRegistryValue(RTL_REGISTRY_WINDOWS_NT, kPortsKey, name.Buffer, REG_SZ, data.Buffer, data.Length);
    ORVAUSB_FreeUnicodeString(&name);
    ORVAUSB_FreeUnicodeString(&data);
}

/* LinkName becomes "\DosDevices\" + the COM name (the framework's name is freed) and the link is
 * made; the link's own result is not used. */
VOID PublishComLink(FdoExtension *Fdo, PCWSTR ComName)
{
    UNICODE_STRING prefix, name, none = {0, 0, NULL}, link;
    RtlInitUnicodeString(&prefix, kDosDevicesPrefix);
    RtlInitUnicodeString(&name, ComName);
    if (!NT_SUCCESS(ORVAUSB_ConcatUnicodeStrings(&link, &prefix, &name, &none)))
        return;
    ORVAUSB_FreeUnicodeString(&Fdo->LinkName);
    Fdo->LinkName = link;
    IoCreateUnprotectedSymbolicLink(&Fdo->LinkName, &Fdo->DeviceName);
}

/* The part of a name after its last backslash. */
PCWSTR LastComponent(PCUNICODE_STRING Name)
{
    const ULONG chars = Name->Length / sizeof(WCHAR);
    ULONG start = 0;
    for (ULONG i = 0; i < chars; i++) {
        if (Name->Buffer[i] == L'\\')
            start = i + 1;
    }
    return Name->Buffer + start;
}

/* The SERIALCOMM value's name: the whole device name on OsVersionCode 4 to 12, else its last
 * component. */
PCWSTR SerialCommValueName(const FdoExtension *Fdo)
{
    return OsVersionInPortRange(PortOsVersion(Fdo)) ? Fdo->DeviceName.Buffer : LastComponent(&Fdo->DeviceName);
}

/* The SERIALCOMM value: the link's last component, with its terminating zero. */
NTSTATUS WriteSerialCommValue(FdoExtension *Fdo)
{
    if (Fdo->LinkName.Buffer == NULL || Fdo->DeviceName.Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    PCWSTR comName = LastComponent(&Fdo->LinkName);
    const ULONG chars = (ULONG)(Fdo->LinkName.Buffer + Fdo->LinkName.Length / sizeof(WCHAR) - comName);
    return RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, SerialCommValueName(Fdo), REG_SZ,
                                 const_cast<PWSTR>(comName), (chars + 1) * sizeof(WCHAR));
}

VOID DeleteLink(PUNICODE_STRING Link)
{
    if (Link->Buffer == NULL)
        return;
    IoDeleteSymbolicLink(Link);
    ORVAUSB_FreeUnicodeString(Link);
}

/* Sends IOCTL_INTERNAL_USB_CYCLE_PORT to the lower device and waits for it; its status. */
NTSTATUS CyclePort(FdoExtension *Fdo)
{
    SyncWaitRecord record;
    ORVAUSB_InitSyncWaitRecord(&record, Fdo->DeviceObject);
    NTSTATUS status =
        ORVAUSB_SubmitInternalIoctl(Fdo->DeviceObject, IOCTL_INTERNAL_USB_CYCLE_PORT, NULL, ORVAUSB_SignalSyncWait, &record);
    if (record.IoStatus.Status == STATUS_PENDING && !NT_SUCCESS(status) && status != STATUS_PENDING)
        return status;   /* never sent, and the callback was not called */
    return ORVAUSB_WaitForCompletion(&record, Fdo->DebugLevel, kCyclePortLabel);
}

}  // namespace

extern "C" {

/* Nothing is done outside OsVersionCode 4 to 12 or when a lookup fails. A failed SERIALCOMM
 * write skips the interface; without a COM name no link is made and SERIALCOMM names the
 * framework's link. */
NTSTATUS ORVAMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    IoRegisterDeviceInterfaceRoutine *registerInterface = NULL;
    IoSetDeviceInterfaceStateRoutine *setState = NULL;
    if (!OsVersionInPortRange(PortOsVersion(fdo)) ||
        !NT_SUCCESS(ORVAWH_FindIoRegisterDeviceInterface(&registerInterface)) || registerInterface == NULL ||
        !NT_SUCCESS(ORVAWH_FindIoSetDeviceInterfaceState(&setState)) || setState == NULL)
        return STATUS_SUCCESS;

    PWSTR comName = ReadComName(fdo->Pdo);
    if (comName != NULL) {
        if (port != NULL)
            WriteDefaultPortSettings(port, comName);
        PublishComLink(fdo, comName);
        ExFreePool(comName);
    }

    NTSTATUS status = WriteSerialCommValue(fdo);
    if (!NT_SUCCESS(status))
        return status;
    status = registerInterface(fdo->Pdo, &GUID_DEVINTERFACE_COMPORT, NULL, &fdo->InterfaceLinkName);
    if (!NT_SUCCESS(status))
        return status;
    return setState(&fdo->InterfaceLinkName, TRUE);
}

VOID ORVAMODEM_UnpublishPort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return;
    DeleteLink(&fdo->LinkName);
    DeleteLink(&fdo->SecondLinkName);
}

/* The COM-port interface is disabled, then the SERIALCOMM value deleted. */
NTSTATUS ORVAMODEM_DeleteSerialCommValue(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ORVAMODEM_DisableComInterface(port);
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo->DeviceName.Buffer == NULL || port->DisableCommPortRegistration != 0)
        return status;
    return RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, SerialCommValueName(fdo));
}

/* The interface's link is freed and cleared, so a later call finds nothing to do. */
NTSTATUS ORVAMODEM_DisableComInterface(PortExtension *Port)
{
    if (Port == NULL || Port->Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    FdoExtension *fdo = Port->Fdo;
    IoSetDeviceInterfaceStateRoutine *setState = NULL;
    if (!OsVersionInPortRange(PortOsVersion(fdo)) || !NT_SUCCESS(ORVAWH_FindIoSetDeviceInterfaceState(&setState)) ||
        setState == NULL || fdo->InterfaceLinkName.Buffer == NULL)
        return STATUS_SUCCESS;
    NTSTATUS status = setState(&fdo->InterfaceLinkName, FALSE);
    RtlFreeUnicodeString(&fdo->InterfaceLinkName);
    RtlZeroMemory(&fdo->InterfaceLinkName, sizeof fdo->InterfaceLinkName);
    return status;
}

/* A missing SuccesfulStop or 1 becomes 0; any other value becomes 1 and the port is cycled once. */
NTSTATUS ORVAMODEM_CheckCleanStop(FdoExtension *Fdo)
{
    if (Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG marker = 0;
    NTSTATUS status = ORVAUSB_ReadDeviceRegistryDword(Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, kCleanStopValue, &marker);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
        return status;
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || marker == kStoppedCleanly) {
        const ULONG running = kRunning;
        return ORVAUSB_WriteDeviceRegistryDword(Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, kCleanStopValue, &running);
    }
    const ULONG stopped = kStoppedCleanly;
    status = ORVAUSB_WriteDeviceRegistryDword(Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, kCleanStopValue, &stopped);
    if (!NT_SUCCESS(status))
        return status;
    return CyclePort(Fdo);
}

/* At a clean removal. */
NTSTATUS ORVAMODEM_MarkCleanStop(FdoExtension *Fdo)
{
    const ULONG stopped = kStoppedCleanly;
    return ORVAUSB_WriteDeviceRegistryDword(Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, kCleanStopValue, &stopped);
}

}  /* extern "C" */
