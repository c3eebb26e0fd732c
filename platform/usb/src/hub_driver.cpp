/*
 * The hub driver: a bus driver whose FDO sits on a root-enumerated device and whose
 * PDOs stand for the plugged devices. It routes each request by the device object it
 * arrives at: the FDO passes requests down and reports its children in BusRelations;
 * a PDO answers Plug and Play, power and internal device-control requests itself.
 */
#include "hub_internal.h"
#include "internal.h"

#include <ntmodel/model.h>

namespace usbsim {

namespace {

HubExtension *FdoExt(PDEVICE_OBJECT device)
{
    auto *ext = static_cast<HubExtension *>(device->DeviceExtension);
    return ext != nullptr && ext->magic == kFdoMagic ? ext : nullptr;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Passes a request to the root device below the hub. */
NTSTATUS PassDown(HubState &hub, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(hub.lower, irp);
}

NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* PASSIVE_LEVEL. Sends a request down and waits for it; the caller completes it. */
NTSTATUS ForwardAndWait(HubState &hub, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(hub.lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

void DeletePortPdo(Port::State *port)
{
    if (port->pdo == nullptr)
        return;
    FailOutstanding(port, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, STATUS_CANCELLED);
    PDEVICE_OBJECT pdo = port->pdo;
    static_cast<PdoExtension *>(pdo->DeviceExtension)->port = nullptr;
    port->pdo = nullptr;
    IoDeleteDevice(pdo);
}

NTSTATUS FdoPnp(HubState &hub, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(hub, irp);
        return CompleteWith(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == BusRelations) {
            PDEVICE_RELATIONS relations =
                BuildBusRelations(reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information));
            if (relations == nullptr)
                return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        }
        return PassDown(hub, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(hub, irp);
    case IRP_MN_REMOVE_DEVICE: {
        for (const auto &port : hub.ports)
            DeletePortPdo(port.get());
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = hub.lower;
        PDEVICE_OBJECT fdo = hub.fdo;
        NTSTATUS status = PassDown(hub, irp);
        IoDetachDevice(lower);
        hub.fdo = nullptr;
        hub.lower = nullptr;
        static_cast<HubExtension *>(fdo->DeviceExtension)->hub = nullptr;
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        return PassDown(hub, irp);
    }
}

NTSTATUS FdoPower(HubState &hub, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(hub.lower, irp);
}

NTSTATUS HubDispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    if (HubExtension *ext = FdoExt(device))
        return FdoPnp(*ext->hub, irp);
    Port::State *port = PortOfPdo(device);
    if (port == nullptr)
        return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    return PdoPnp(port, irp);
}

NTSTATUS HubDispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    if (HubExtension *ext = FdoExt(device))
        return FdoPower(*ext->hub, irp);
    Port::State *port = PortOfPdo(device);
    if (port == nullptr) {
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    }
    return PdoPower(port, irp);
}

NTSTATUS HubDispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    if (FdoExt(device) != nullptr)
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    Port::State *port = PortOfPdo(device);
    if (port == nullptr)
        return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    return PdoInternalIoctl(port, irp);
}

NTSTATUS HubDispatchCreateClose(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); }

NTSTATUS HubDispatchSystemControl(PDEVICE_OBJECT device, PIRP irp)
{
    if (HubExtension *ext = FdoExt(device))
        return PassDown(*ext->hub, irp);
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Any other major function: recorded at a PDO and refused. */
NTSTATUS HubDispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    if (HubExtension *ext = FdoExt(device))
        return PassDown(*ext->hub, irp);
    if (Port::State *port = PortOfPdo(device)) {
        size_t log = AddLog(port, EntryKind::Ioctl, irp);
        NoteCompletion(log, STATUS_INVALID_DEVICE_REQUEST, 0, 0, nullptr);
    }
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

VOID HubUnload(PDRIVER_OBJECT) {}

}  // namespace

Port::State *PortOfPdo(PDEVICE_OBJECT device)
{
    auto *ext = static_cast<PdoExtension *>(device->DeviceExtension);
    return ext != nullptr && ext->magic == kPdoMagic ? ext->port : nullptr;
}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = HubDispatchOther;
    driver->MajorFunction[IRP_MJ_CREATE] = HubDispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = HubDispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = HubDispatchCreateClose;
    driver->MajorFunction[IRP_MJ_PNP] = HubDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = HubDispatchPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubDispatchInternal;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = HubDispatchSystemControl;
    driver->DriverExtension->AddDevice = HubAddDevice;
    driver->DriverUnload = HubUnload;
    return STATUS_SUCCESS;
}

NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    HubState &hub = Hub();
    if (hub.fdo != nullptr)
        return STATUS_DEVICE_BUSY;
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(HubExtension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = static_cast<HubExtension *>(fdo->DeviceExtension);
    ext->magic = kFdoMagic;
    ext->hub = &hub;
    hub.lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (hub.lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    hub.fdo = fdo;
    hub.rootPdo = pdo;
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS CreatePortPdo(Port::State *port)
{
    HubState &hub = Hub();
    ntm::DriverScope scope(hub.driver);
    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(hub.driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = static_cast<PdoExtension *>(pdo->DeviceExtension);
    ext->magic = kPdoMagic;
    ext->port = port;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port->pdo = pdo;
    return STATUS_SUCCESS;
}

PDEVICE_RELATIONS BuildBusRelations(PDEVICE_RELATIONS existing)
{
    HubState &hub = Hub();
    ULONG count = existing != nullptr ? existing->Count : 0;
    for (const auto &port : hub.ports)
        count += port->reported && port->pdo != nullptr ? 1 : 0;
    size_t size = offsetof(DEVICE_RELATIONS, Objects) + sizeof(PDEVICE_OBJECT) * (count ? count : 1);
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kHubPoolTag));
    if (relations == nullptr)
        return nullptr;
    relations->Count = 0;
    if (existing != nullptr) {
        for (ULONG i = 0; i < existing->Count; i++)
            relations->Objects[relations->Count++] = existing->Objects[i];
        ExFreePool(existing);
    }
    for (const auto &port : hub.ports) {
        if (port->reported && port->pdo != nullptr) {
            port->enumerated = true;
            ObReferenceObject(port->pdo);
            relations->Objects[relations->Count++] = port->pdo;
        }
    }
    return relations;
}

}  // namespace usbsim
