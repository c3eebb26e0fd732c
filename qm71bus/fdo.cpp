/*
 * The bus device's own hooks: creation of its BusExtension, start, stop, query-remove, surprise
 * removal and deletion, its device interfaces, and its handling of the requests that reach it
 * (children's forwarded requests among them). PASSIVE_LEVEL, serialised per device by the Plug
 * and Play manager, unless a routine says otherwise.
 */
#include "bus.h"

namespace {

/* Trace code of the held SET_POWER requests completed at surprise removal. */
constexpr ULONG kTraceSurpriseRemoval = 0xB01;

/* The driver-wide values read at every start; TestMode keeps its earlier value when absent. */
struct StartValue {
    PCWSTR Name;
    ULONG BusExtension::*Field;
};
const StartValue StartValues[] = {
    {L"IdDescriptorHashPolicy", &BusExtension::IdDescriptorHashPolicy},
    {L"MultipleInstancePolicy", &BusExtension::MultipleInstancePolicy},
    {L"DisableCR7900", &BusExtension::DisableCR7900},
    {L"EnableChildPerTAMode", &BusExtension::EnableChildPerTAMode},
    {L"EnableCR9111", &BusExtension::EnableCR9111},
};
constexpr ULONG kTestModeIgnoresFailures = 1;

VOID ReadStartValues(BusExtension *Bus, PDEVICE_OBJECT Pdo)
{
    ULONG testMode = 0;
    if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, L"TestMode", &testMode)))
        Bus->TestMode = testMode;
    for (const StartValue &value : StartValues) {
        Bus->*value.Field = 0;
        ORVAUSB_ReadDeviceRegistryDword(Pdo, PLUGPLAY_REGKEY_DRIVER, value.Name, &(Bus->*value.Field));
    }
}

/* The filler switch of the scenario in force, when there is one. */
VOID ReadFakeMissingInterfaces(FdoExtension *Fdo)
{
    ULONG scenario = 0;
    if (!NT_SUCCESS(ORVAUSB_ReadDeviceRegistryPathDword(Fdo->Pdo, SCENARIO_NUMBER_PATH, &scenario)))
        return;
    UNICODE_STRING path = {0, 0, NULL};
    if (NT_SUCCESS(ORVAUSB_FormatUnicodeString(&path, TRUE, FAKE_MISSING_INTERFACES_PATH, scenario))) {
        ULONG fake = 0;
        if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryPathDword(Fdo->Pdo, path.Buffer, &fake)) && fake != 0)
            Fdo->FakeMissingInterfaces = TRUE;
    }
    ORVAUSB_FreeUnicodeString(&path);
}

/* The host settings, in their order; their failures are ignored. */
VOID AdjustHostSettings(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    ORVACDCBUS_AdjustTcpWindow(DeviceObject);
    ULONG window = 0;
    const ULONG os = Fdo->Globals->OsVersionCode;
    if (NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER, TCP_WINDOW_OVERRIDE_VALUE,
                                                   &window)) &&
        window != 0 && os >= OS_VERSION_TCP_OVERRIDE_FIRST && os <= OS_VERSION_TCP_OVERRIDE_LAST)
        ORVACDCBUS_WriteSystemValue(DeviceObject, TCPIP_PARAMETERS_PATH, TCP_WINDOW_SIZE_VALUE, REG_DWORD, window);
    ORVACDCBUS_AdjustMediaCenter(DeviceObject);
}

/* Closes one of the record keys when it is open; the first failure is kept in *Status. */
VOID CloseRecordKey(HANDLE *Key, NTSTATUS *Status)
{
    if (*Key == NULL)
        return;
    NTSTATUS status = ZwClose(*Key);
    *Key = NULL;
    if (NT_SUCCESS(*Status) && !NT_SUCCESS(status))
        *Status = status;
}

/* The function list and the identifiers of its functions; a list whose identifiers could not
 * be made is not kept, so that the next start builds it again. */
NTSTATUS BuildFunctions(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, BusExtension *Bus)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ConfigurationNode *selected = Fdo->Tree != NULL ? Fdo->Tree->SelectedConfiguration : NULL;
    FunctionRecord *root = ORVACDCBUS_BuildFunctionList(&status, selected);
    if (root == NULL)
        return status;
    status = ORVACDCBUS_ReadScenarioIds(DeviceObject, root->FirstChild, Bus);
    if (NT_SUCCESS(status))
        status = ORVACDCBUS_BuildFunctionIds(DeviceObject, root->FirstChild);
    if (!NT_SUCCESS(status)) {
        ORVACDCBUS_ReleaseMcpcArbitrations(selected);
        ORVACDCBUS_FreeFunctionList(root);
        return status;
    }
    Bus->FunctionList = root;
    return STATUS_SUCCESS;
}

/* Skips the stack location and sends the request to the bus device's lower device. */
NTSTATUS SendUnchanged(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(FdoOf(DeviceObject)->LowerDevice, Irp);
}

}  // namespace

extern "C" {

/* The record is linked before the first step that can fail after it, so that the deletion
 * finds and frees what was made. */
NTSTATUS ORVACDCBUS_DeviceAdded(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    DeviceObject->Flags |= DO_POWER_PAGABLE;
    auto *bus = static_cast<BusExtension *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BusExtension), fdo->PoolTag));
    if (bus == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(bus, sizeof *bus);
    NTSTATUS status = ORVAUSB_QueryInstanceId(fdo, &bus->ParentInstanceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(bus, fdo->PoolTag);
        return status;
    }
    fdo->DriverExtension = bus;
    bus->BusDevice = DeviceObject;
    bus->BusFdo = fdo;
    KeInitializeEvent(&bus->NoStartedChildrenEvent, NotificationEvent, FALSE);
    ORVACDCBUS_InitControlSerializer(&bus->Serializer, DeviceObject,
                                     fdo->FrameworkParameters[EnableRndisBug12630WorkaroundParam].Value != 0);

    status = ORVACDCBUS_RegisterInterfaces(DeviceObject);
    if (NT_SUCCESS(status))
        status = ORVACDCBUS_RegisterInstance(bus);
    if (!NT_SUCCESS(status))
        return status;
    ReadFakeMissingInterfaces(fdo);
    AdjustHostSettings(DeviceObject, fdo);

    CloseRecordKey(&bus->NewValuesKey, &status);
    CloseRecordKey(&bus->OriginalValuesKey, &status);
    if (!NT_SUCCESS(status))
        return status;

    if (fdo->SsConfiguredFlags != 0) {
        fdo->SsConfiguredFlags |= BUS_SS_FLAGS_ADDED;
        fdo->SsIsIdle = ORVACDCBUS_IsBusIdle;
        fdo->SsIdleTimerWork = ORVACDCBUS_IdleTimerWork;
    }
    fdo->WaitWakeDoneHook = ORVACDCBUS_FrameworkWakeDone;
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_RegisterInterfaces(PDEVICE_OBJECT DeviceObject)
{
    return ORVAUSB_RegisterDeviceInterfaces(DeviceObject, &BusInterfaceList, NULL);
}

NTSTATUS ORVACDCBUS_StartDevice(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return STATUS_INVALID_PARAMETER;
    ReadStartValues(bus, fdo->Pdo);
    if (fdo->Globals->OsVersionCode == OS_VERSION_LEGACY)
        return STATUS_NOT_SUPPORTED;
    bus->StartStatus = STATUS_SUCCESS;
    if (bus->FunctionList == NULL)
        bus->StartStatus = BuildFunctions(DeviceObject, fdo, bus);
    if (bus->TestMode != kTestModeIgnoresFailures && !NT_SUCCESS(bus->StartStatus)) {
        fdo->Descriptor->StopDevice(DeviceObject);
        return bus->StartStatus;
    }
    if (fdo->SsConfiguredFlags != 0)
        bus->SuspendStateCode = SuspendStateStarted;
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_StopDevice(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return STATUS_INVALID_PARAMETER;
    if (SelectiveSuspendActive(fdo))
        bus->SuspendStateCode = SuspendStateStopped;
    ORVACDCBUS_EndVirtualDevices(bus);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_QueryRemove(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    BusExtension *bus = BusOf(DeviceObject);
    if (bus != NULL && SelectiveSuspendActive(fdo))
        bus->SuspendStateCode = SuspendStateRemovalQueried;
    return STATUS_SUCCESS;
}

VOID ORVACDCBUS_SurpriseRemoved(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return;
    if (SelectiveSuspendActive(fdo))
        bus->SuspendStateCode = SuspendStateDeviceGone;
    if (bus->HeldPowerCount != 0)
        ORVACDCBUS_ReleaseChildPowerIrps(fdo, STATUS_DELETE_PENDING, kTraceSurpriseRemoval);
    ORVAUSB_DisableDeviceInterfaces(DeviceObject);
    ORVAUSB_UnpublishDevice(fdo);
}

/* The links to the record and to the function list are cleared before either is freed, so that
 * the bus interface's lookup, which walks the list without a lock, finds nothing. */
VOID ORVACDCBUS_DeviceDeleted(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    BusExtension *bus = BusOf(DeviceObject);
    if (bus == NULL)
        return;
    if (SelectiveSuspendActive(fdo))
        bus->SuspendStateCode = SuspendStateDeleted;
    ORVACDCBUS_RemoveChildren(DeviceObject);
    ORVACDCBUS_UnregisterInstance(bus);

    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&fdo->DriverExtension), NULL);
    auto *root = static_cast<FunctionRecord *>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&bus->FunctionList), NULL));
    if (bus->ParentInstanceId != NULL)
        ExFreePool(bus->ParentInstanceId);
    bus->ParentInstanceId = NULL;
    ORVACDCBUS_FreeFunctionList(root);
    ORVAUSB_DisableDeviceInterfaces(DeviceObject);
    ExFreePoolWithTag(bus, fdo->PoolTag);
}

NTSTATUS ORVACDCBUS_RefuseRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Information = 0;
    return CompleteBusRequest(Irp, STATUS_INVALID_PARAMETER);
}

/* Up to DISPATCH_LEVEL: the children's forwarded USB requests reach the hub this way. */
NTSTATUS ORVACDCBUS_PassDownInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return SendUnchanged(DeviceObject, Irp);
}

NTSTATUS ORVACDCBUS_FdoDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return SendUnchanged(DeviceObject, Irp);
}

}  /* extern "C" */
