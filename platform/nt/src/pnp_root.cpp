/*
 * The manager's root driver (\Driver\PnpManager): the bus driver of root-enumerated devices.
 * Its PDOs answer their identifiers, texts and capabilities from the device node, their target
 * relation, and power requests; they hold one WAIT_WAKE each until a remote wake or a cancel;
 * every request they do not handle is completed with the status it carries. A root PDO is
 * deleted at the REMOVE that ends its device.
 */
#include "pnp_internal.h"

#include <cstring>

namespace ntm::pnp {

namespace {

constexpr ULONG kRootTag = MakeTag("PnpR");
constexpr const char *kRootService = "PnpManager";

PDRIVER_OBJECT g_rootDriver = nullptr;

PWSTR PoolString(const std::u16string &s)
{
    auto *p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (s.size() + 1) * sizeof(WCHAR), kRootTag));
    if (p != nullptr) {
        memcpy(p, s.data(), s.size() * sizeof(WCHAR));
        p[s.size()] = 0;
    }
    return p;
}

PWSTR PoolMultiString(const std::vector<std::u16string> &list)
{
    std::u16string joined;
    for (const std::u16string &s : list) {
        joined += s;
        joined.push_back(0);
    }
    auto *p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (joined.size() + 1) * sizeof(WCHAR), kRootTag));
    if (p != nullptr) {
        memcpy(p, joined.data(), joined.size() * sizeof(WCHAR));
        p[joined.size()] = 0;
    }
    return p;
}

/* Answers a string through Information, or leaves the request's status when there is none. */
void AnswerString(PIRP irp, const std::u16string &s)
{
    if (s.empty())
        return;
    PWSTR p = PoolString(s);
    irp->IoStatus.Status = p != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = (ULONG_PTR)p;
}

void AnswerQueryId(DeviceNode *node, PIRP irp, BUS_QUERY_ID_TYPE type)
{
    size_t split = node->instancePath.rfind(u'\\');
    std::u16string deviceId = split == std::u16string::npos ? node->instancePath : node->instancePath.substr(0, split);
    std::u16string instanceId = split == std::u16string::npos ? u"0000" : node->instancePath.substr(split + 1);
    switch (type) {
    case BusQueryDeviceID:
        AnswerString(irp, deviceId);
        break;
    case BusQueryInstanceID:
        AnswerString(irp, instanceId);
        break;
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs: {
        const std::vector<std::u16string> &ids = type == BusQueryHardwareIDs ? node->hardwareIds : node->compatibleIds;
        if (ids.empty())
            break;
        PWSTR p = PoolMultiString(ids);
        irp->IoStatus.Status = p != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = (ULONG_PTR)p;
        break;
    }
    default:
        break;
    }
}

void AnswerCapabilities(DeviceNode *node, PIRP irp, PIO_STACK_LOCATION sp)
{
    PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
    const DEVICE_CAPABILITIES &mine = node->rootOptions.capabilities;
    if (caps->Size == sizeof(LegacyDeviceCapabilities)) {
        auto *legacy = reinterpret_cast<LegacyDeviceCapabilities *>(caps);
        memcpy(&legacy->Flags, reinterpret_cast<const char *>(&mine) + 4, sizeof legacy->Flags);
        legacy->SystemWake = mine.SystemWake;
        legacy->DeviceWake = mine.DeviceWake;
        for (int s = 0; s < 4; s++)
            legacy->DeviceState[s] = mine.DeviceState[PowerSystemWorking + s];
    } else {
        USHORT size = caps->Size, version = caps->Version;
        *caps = mine;
        caps->Size = size;
        caps->Version = version;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
}

void AnswerTargetRelation(PDEVICE_OBJECT device, PIRP irp)
{
    auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRootTag));
    if (rel == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    ObReferenceObject(device);
    rel->Count = 1;
    rel->Objects[0] = device;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = (ULONG_PTR)rel;
}

/* PASSIVE_LEVEL. The root PDO's Plug and Play requests. */
NTSTATUS RootPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    DeviceNode *node = NodeOf(device);
    bool deleteAfter = false;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:   // on code 1 this minor is a device power request: success too
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        deleteAfter = node == nullptr || node->gone;
        if (node != nullptr && node->rootWaitWake != nullptr)
            CompleteRootWaitWake(node, STATUS_NO_SUCH_DEVICE);
        break;
    case IRP_MN_QUERY_ID:
        if (node != nullptr)
            AnswerQueryId(node, irp, sp->Parameters.QueryId.IdType);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (node != nullptr)
            AnswerString(irp, sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                  ? node->rootOptions.description
                                  : node->rootOptions.location);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        if (node != nullptr)
            AnswerCapabilities(node, irp, sp);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            AnswerTargetRelation(device, irp);
        break;
    case kLegacySetPowerMinor:
        if (OsVersionCode() == 1)
            irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (deleteAfter)
        IoDeleteDevice(device);
    return status;
}

/* DISPATCH_LEVEL, under the cancel spin lock. Completes the WAIT_WAKE the root PDO holds. */
VOID RootCancelWaitWake(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceNode *node = NodeOf(device);
    if (node != nullptr && node->rootWaitWake == irp)
        node->rootWaitWake = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS HoldWaitWake(DeviceNode *node, PIRP irp)
{
    IoMarkIrpPending(irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, RootCancelWaitWake);
    node->rootWaitWake = irp;
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

/* PASSIVE_LEVEL or DISPATCH_LEVEL. The root PDO's power requests. */
NTSTATUS RootPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    DeviceNode *node = NodeOf(device);
    switch (sp->MinorFunction) {
    case IRP_MN_WAIT_WAKE: {
        const DEVICE_CAPABILITIES *caps = node != nullptr ? &node->rootOptions.capabilities : nullptr;
        if (caps == nullptr || caps->SystemWake == PowerSystemUnspecified || caps->DeviceWake == PowerDeviceUnspecified)
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        else if (sp->Parameters.WaitWake.PowerState > caps->SystemWake)
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        else if (node->rootWaitWake != nullptr)
            irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        else
            return HoldWaitWake(node, irp);
        break;
    }
    case IRP_MN_SET_POWER:
        if (sp->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(device, DevicePowerState, sp->Parameters.Power.State);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    NTSTATUS status = irp->IoStatus.Status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
    driver->MajorFunction[IRP_MJ_POWER] = RootPower;
    return STATUS_SUCCESS;
}

}  // namespace

PDEVICE_OBJECT CreateRootPdo()
{
    if (g_rootDriver == nullptr) {
        g_rootDriver = LoadDriver(kRootService, RootEntry);
        NoteLoadedByManager(g_rootDriver, kRootService);
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status;
    {
        DriverScope scope(g_rootDriver);
        status = IoCreateDevice(g_rootDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    }
    if (!NT_SUCCESS(status))
        return nullptr;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

bool IsRootDriver(PDRIVER_OBJECT driver) { return driver != nullptr && driver == g_rootDriver; }

void ResetRootDriver() { g_rootDriver = nullptr; }

void CompleteRootWaitWake(DeviceNode *node, NTSTATUS status)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = node->rootWaitWake;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    node->rootWaitWake = nullptr;
    IoReleaseCancelSpinLock(irql);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        DriverScope scope(g_rootDriver);
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
}

}  // namespace ntm::pnp
