/*
 * The internal device-control requests of a hub PDO other than URBs: port status, the
 * idle notification (held with a cancel routine; its callback runs at PASSIVE_LEVEL
 * from a worker when the hub decides the port may suspend), port cycle and reset, and
 * the hub queries that bus drivers pass through. All are recorded in the log.
 */
#include "hub_internal.h"
#include "internal.h"
#include "pool.h"

#include <ntmodel/model.h>

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

const char16_t kHubName[] = u"USB#ROOT_HUB#QM71#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char16_t kControllerName[] = u"\\Device\\USBFDO-0";
/* IOCTL_INTERNAL_USB_GET_BUSGUID_INFO: the GUID of the model's one bus. */
const GUID kBusGuid = {0x6B2E3C71, 0x9A10, 0x4F3E, {0x8C, 0x51, 0x71, 0x0D, 0x3E, 0x2A, 0x55, 0x01}};

VOID CancelIdleNotification(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port::State *port = PortOfPdo(device);
    if (port != nullptr && port->idleIrp == irp) {
        port->idleIrp = nullptr;
        port->idleCallbackCalled = false;
        NoteCompletion(port->idleLog, STATUS_CANCELLED, 0, 0, nullptr);
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

NTSTATUS SubmitIdleNotification(Port::State *port, PIRP irp, size_t log)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    auto *info = static_cast<PUSB_IDLE_CALLBACK_INFO>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
    LogAt(log).requestedLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    if (info == nullptr || sp->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        info->IdleCallback == nullptr)
        return CompleteNow(port, irp, nullptr, log, STATUS_INVALID_PARAMETER, 0);
    if (!port->connected)
        return CompleteNow(port, irp, nullptr, log, STATUS_DEVICE_NOT_CONNECTED, 0);
    if (port->idleIrp != nullptr)
        return CompleteNow(port, irp, nullptr, log, STATUS_DEVICE_BUSY, 0);
    Transfer probe;
    Match what = Match::Ioctl(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
    ApplyRules(port, probe, what);
    if (probe.fault && probe.fault->kind == Fault::Kind::Status)
        return CompleteNow(port, irp, nullptr, log, probe.fault->status, 0);
    IoMarkIrpPending(irp);
    port->idleIrp = irp;
    port->idleLog = log;
    port->idleInfo = *info;
    port->idleCallbackCalled = false;
    IoSetCancelRoutine(irp, CancelIdleNotification);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        port->idleIrp = nullptr;
        CompleteNow(port, irp, nullptr, log, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    if (port->idleMode == IdleMode::Immediate)
        ScheduleIdleCallback(port);
    return STATUS_PENDING;
}

void WriteName(PIRP irp, const char16_t *name, size_t chars)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    auto *out = static_cast<PUSB_HUB_NAME>(irp->AssociatedIrp.SystemBuffer);
    ULONG needed = (ULONG)(sizeof(ULONG) + chars * sizeof(WCHAR));
    if (out == nullptr || outLength < sizeof(ULONG)) {
        irp->IoStatus.Information = 0;
        return;
    }
    out->ActualLength = needed;
    ULONG room = (outLength - (ULONG)sizeof(ULONG)) / sizeof(WCHAR);
    ULONG n = (ULONG)std::min<size_t>(room, chars);
    for (ULONG i = 0; i < n; i++)
        out->HubName[i] = (WCHAR)name[i];
    irp->IoStatus.Information = sizeof(ULONG) + n * sizeof(WCHAR);
}

/* What each hub query does when it runs; returns its status. */
NTSTATUS RunIoctl(Port::State *port, PIRP irp, ULONG code)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PVOID arg1 = sp->Parameters.Others.Argument1;
    PVOID arg2 = sp->Parameters.Others.Argument2;
    PVOID arg4 = sp->Parameters.Others.Argument4;
    HubState &hub = Hub();
    switch (code) {
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        if (arg1 == nullptr)
            return STATUS_INVALID_PARAMETER;
        *static_cast<PULONG>(arg1) = port->handle.PortStatus();
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        if (port->cycleMode == CycleMode::Reenumerate) {
            Port::State *p = port;
            ntm::QueueModelWork(DelayedWorkQueue, [p] { CyclePort(p); });
        }
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (!port->connected)
            return STATUS_DEVICE_NOT_CONNECTED;
        if (port->configurationValue != 0) {
            uint8_t value = port->configurationValue;
            port->device->Reset();
            port->device->HandleControl(SetupPacket{0x00, 0x09, value, 0, 0}, Bytes());
            for (const auto &a : port->alternates) {
                if (a.second != 0)
                    port->device->HandleControl(SetupPacket{0x01, 0x0B, a.second, a.first, 0}, Bytes());
            }
        } else {
            port->device->Reset();
        }
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT:
        if (arg1 == nullptr)
            return STATUS_INVALID_PARAMETER;
        ++*static_cast<PULONG>(arg1);
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO:
        if (arg1 != nullptr)
            *static_cast<PVOID *>(arg1) = hub.rootPdo != nullptr ? hub.rootPdo : hub.fdo;
        if (arg2 != nullptr)
            *static_cast<PVOID *>(arg2) = hub.fdo;
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO:
        if (arg1 != nullptr)
            *static_cast<PVOID *>(arg1) = hub.fdo;
        if (arg2 != nullptr)
            *static_cast<PULONG>(arg2) = (ULONG)port->number;
        if (arg4 != nullptr)
            *static_cast<PULONG>(arg4) = 0;
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_GET_HUB_NAME:
        WriteName(irp, kHubName, sizeof kHubName / sizeof kHubName[0] - 1);
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
        WriteName(irp, kControllerName, sizeof kControllerName / sizeof kControllerName[0] - 1);
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_GET_BUS_INFO: {
        auto *info = static_cast<PUSB_BUS_NOTIFICATION>(irp->AssociatedIrp.SystemBuffer);
        if (info == nullptr || sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(USB_BUS_NOTIFICATION))
            return STATUS_BUFFER_TOO_SMALL;
        info->NotificationType = AcquireBusInfo;
        info->TotalBandwidth = port->device->speed == Speed::High ? 480000 : 12000;
        info->ConsumedBandwidth = 0;
        info->ControllerNameLength = (ULONG)(sizeof kControllerName - sizeof(char16_t));
        irp->IoStatus.Information = sizeof(USB_BUS_NOTIFICATION);
        return STATUS_SUCCESS;
    }
    case IOCTL_INTERNAL_USB_GET_BUSGUID_INFO: {
        auto *guid = static_cast<GUID *>(irp->AssociatedIrp.SystemBuffer);
        if (guid == nullptr || sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(GUID))
            return STATUS_BUFFER_TOO_SMALL;
        *guid = kBusGuid;
        irp->IoStatus.Information = sizeof(GUID);
        return STATUS_SUCCESS;
    }
    case IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE:
    case IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE_EX:
    case IOCTL_INTERNAL_USB_GET_TT_DEVICE_HANDLE:
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS:
    case IOCTL_INTERNAL_USB_GET_DEVICE_CONFIG_INFO:
    case IOCTL_INTERNAL_USB_RECORD_FAILURE:
    case IOCTL_INTERNAL_USB_REQ_GLOBAL_SUSPEND:
    case IOCTL_INTERNAL_USB_REQ_GLOBAL_RESUME:
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS PdoInternalIoctl(Port::State *port, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB)
        return SubmitUrb(port, irp, static_cast<PURB>(sp->Parameters.Others.Argument1));
    size_t log = AddLog(port, EntryKind::Ioctl, irp);
    if (port->pdoRemoved)
        return CompleteNow(port, irp, nullptr, log, STATUS_NO_SUCH_DEVICE, 0);
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
        return SubmitIdleNotification(port, irp, log);
    auto t = NewTransfer(port, irp, nullptr, Transfer::Kind::Ioctl, log);
    t->execute = [code](Transfer &x) {
        x.status = RunIoctl(x.port, x.irp, code);
        x.usbd = 0;
    };
    ApplyRules(port, *t, Match::Ioctl(code));
    return Dispatch(t);
}

void ScheduleIdleCallback(Port::State *port)
{
    if (port->idleIrp == nullptr || port->idleCallbackDue || port->idleCallbackCalled)
        return;
    port->idleCallbackDue = true;
    PIRP irp = port->idleIrp;
    ntm::QueueModelWork(DelayedWorkQueue, [port, irp] {
        port->idleCallbackDue = false;
        if (port->idleIrp != irp || port->idleCallbackCalled)
            return;
        port->idleCallbackCalled = true;
        port->idleCallbacks++;
        USB_IDLE_CALLBACK_INFO info = port->idleInfo;
        PDEVICE_OBJECT above = port->pdo != nullptr ? port->pdo->AttachedDevice : nullptr;
        ntm::DriverScope scope(above != nullptr ? above->DriverObject : nullptr);
        info.IdleCallback(info.IdleContext);
    });
}

void CompleteIdleNotification(Port::State *port, NTSTATUS status)
{
    PIRP irp = port->idleIrp;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return;
    port->idleIrp = nullptr;
    port->idleCallbackCalled = false;
    CompleteNow(port, irp, nullptr, port->idleLog, status, 0);
}

}  // namespace usbsim
