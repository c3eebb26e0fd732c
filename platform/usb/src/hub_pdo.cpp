/*
 * A hub PDO's own answers. Plug and Play: START, the identifiers, texts, capabilities
 * (from a programmable table), bus information and the target relation; QUERY_INTERFACE
 * and other minors keep their carried status. Power: device SET_POWER states (scripted
 * failure or delay, recorded), system requests, and WAIT_WAKE held until the device
 * signals remote wake or the request is cancelled. Legacy forms on OsVersionCode 1.
 */
#include "hub_internal.h"
#include "internal.h"
#include "pool.h"

#include <ntmodel/model.h>

#include <cstring>

namespace usbsim {

namespace {

// Answers the Plug and Play and power requests that reach a port's PDO. PdoPnp and PdoPower first
// log the request and then look for a script on the port that changes its status or delays it;
// AnswerPnp and ApplyDevicePower do the ordinary work. The log number travels with the request,
// through delays and cancellation, so that NoteCompletion can find its entry. A wait-wake request
// is held in port->waitWakeIrp, and whoever takes its cancel routine away completes it. Power
// requests call PoStartNextPowerIrp before they are completed.
constexpr UCHAR kLegacyDevicePower = 0x17;   // OsVersionCode 1: old numbering, in IRP_MJ_PNP
constexpr UCHAR kLegacySetPower = 0x18;
constexpr USHORT kLegacyCapabilitiesSize = 32;
constexpr USHORT kRemoteWakeupFeature = 1;
/* PNP_BUS_INFORMATION.BusTypeGuid of a device on a USB bus (GUID_BUS_TYPE_USB). */
const GUID kBusTypeUsb = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

/* The capabilities record of OsVersionCode 1 (32 bytes): the flag bits of DEVICE_CAPABILITIES
 * at the same positions, the wake states, and the device states of S0 to S3. */
struct LegacyCapabilities {
    USHORT size;
    USHORT version;
    ULONG flags;
    SYSTEM_POWER_STATE systemWake;
    DEVICE_POWER_STATE deviceWake;
    DEVICE_POWER_STATE deviceState[4];
};
// AnswerCapabilities writes this record into a caller's buffer that may be just 32 bytes long, so
// a larger struct would write past its end.
static_assert(sizeof(LegacyCapabilities) == 32, "legacy capabilities record");

// The status is returned from the parameter, not read back from the IRP, because the IRP may be
// gone once IoCompleteRequest returns.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes a request this PDO does not answer with the status it arrived with, which is how a bus
// driver shows that it did not handle it. The status is read first because the IRP must not be
// touched after completion.
NTSTATUS CompleteCarried(PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Copies the strings one after another into paged pool, each with its terminator, and adds one
// more terminator for a multi-string list. The strings AB and C as a list need 3 + 2 + 1 = 6
// characters. Returns null when the pool is exhausted; otherwise the buffer passes to the
// requester through IoStatus.Information.
PWCHAR PoolString(const std::vector<std::u16string> &strings, bool multi)
{
    size_t chars = 0;
    for (const auto &s : strings)
        chars += s.size() + 1;
    chars += multi ? 1 : 0;
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kHubPoolTag));
    if (buffer == nullptr)
        return nullptr;
    size_t pos = 0;
    for (const auto &s : strings) {
        for (char16_t c : s)
            buffer[pos++] = (WCHAR)c;
        buffer[pos++] = 0;
    }
    if (multi)
        buffer[pos++] = 0;
    return buffer;
}

// An identifier type for which DeviceIds gives nothing leaves the request's status as it came.
// Hardware and compatible identifiers are lists and need the double terminator; the other types
// are single strings.
NTSTATUS AnswerQueryId(Port::State *port, PIRP irp, BUS_QUERY_ID_TYPE type)
{
    std::vector<std::u16string> ids = DeviceIds(port, type);
    if (ids.empty())
        return CompleteCarried(irp);
    bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    PWCHAR buffer = PoolString(ids, multi);
    if (buffer == nullptr)
        return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

NTSTATUS AnswerCapabilities(Port::State *port, PIRP irp)
{
    // A programmed failure answers before the caller's buffer is looked at, and leaves Information
    // unchanged.
    if (!NT_SUCCESS(port->capabilitiesStatus))
        return CompleteWith(irp, port->capabilitiesStatus, irp->IoStatus.Information);
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr)
        return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
    const DEVICE_CAPABILITIES &table = port->capabilities;
    // Bytes taken by Size and Version, which the copy below skips; the flag bits start right after
    // them.
    const size_t head = offsetof(DEVICE_CAPABILITIES, Version) + sizeof(caps->Version);
    if (caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
        /* Size and Version stay the caller's. */
        memcpy(reinterpret_cast<char *>(caps) + head, reinterpret_cast<const char *>(&table) + head,
               sizeof(DEVICE_CAPABILITIES) - head);
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    }
    // A buffer too small for the full structure is accepted only on OsVersionCode 1 and from 32
    // bytes up; other short sizes fail with STATUS_INVALID_PARAMETER.
    if (caps->Size >= kLegacyCapabilitiesSize && ntm::OsVersionCode() == 1) {
        auto *legacy = reinterpret_cast<LegacyCapabilities *>(caps);
        memcpy(&legacy->flags, reinterpret_cast<const char *>(&table) + head, sizeof legacy->flags);
        legacy->systemWake = table.SystemWake;
        legacy->deviceWake = table.DeviceWake;
        // The old record starts at S0 while the table is indexed by SYSTEM_POWER_STATE, hence the
        // offset: s = 0 reads PowerSystemWorking and s = 3 reads PowerSystemSleeping3. Hibernate
        // and shutdown have no place in it.
        for (int s = 0; s < 4; s++)
            legacy->deviceState[s] = table.DeviceState[PowerSystemWorking + s];
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    }
    return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
}

// An empty text still yields a buffer holding a lone terminator, so success comes with a valid
// string.
NTSTATUS AnswerText(Port::State *port, PIRP irp, DEVICE_TEXT_TYPE type)
{
    PWCHAR buffer = PoolString({DeviceText(port, type)}, false);
    if (buffer == nullptr)
        return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

NTSTATUS AnswerBusInformation(PIRP irp)
{
    auto *info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kHubPoolTag));
    if (info == nullptr)
        return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    info->BusTypeGuid = kBusTypeUsb;
    info->LegacyBusType = PNPBus;
    info->BusNumber = 0;
    return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

NTSTATUS AnswerTargetRelation(Port::State *port, PIRP irp)
{
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubPoolTag));
    if (relations == nullptr)
        return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    // The requester drops one reference for each object in the relations it receives, so the
    // reference must be taken before the request is completed. DEVICE_RELATIONS already has room
    // for the one object.
    ObReferenceObject(port->pdo);
    relations->Count = 1;
    relations->Objects[0] = port->pdo;
    return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

void SetRemoteWake(Port::State *port, bool enable)
{
    if (!port->connected || port->device == nullptr)
        return;
    // A standard device request without data: 0x03 is SET_FEATURE and 0x01 is CLEAR_FEATURE. It
    // goes straight to the device model, so it makes no log entry and takes no bus time.
    SetupPacket setup{0x00, (uint8_t)(enable ? 0x03 : 0x01), kRemoteWakeupFeature, 0, 0};
    port->device->HandleControl(setup, Bytes());
}

/* A device power state takes effect: recorded, reported, and felt by the device. */
void ApplyDevicePower(Port::State *port, PIRP irp, DEVICE_POWER_STATE state, NTSTATUS status, size_t log)
{
    // With a failing status the port keeps its old power state and the device is not told; the
    // request is only logged and completed.
    if (NT_SUCCESS(status)) {
        port->power = state;
        port->powerStates.push_back(state);
        POWER_STATE ps;
        ps.DeviceState = state;
        PoSetPowerState(port->pdo, DevicePowerState, ps);
        // D1, D2 and D3 all count as suspended. This must come before ServiceInPipes below, which
        // does nothing while the device is suspended.
        if (port->device != nullptr && port->connected)
            port->device->SetSuspended(state != PowerDeviceD0);
        if (state == PowerDeviceD0) {
            // Returning to D0 ends the idle request with success only if its callback has already
            // been called; otherwise it stays held. Going to D3 ends it with an error, while D1
            // and D2 leave it alone.
            if (port->idleIrp != nullptr && port->idleCallbackCalled)
                CompleteIdleNotification(port, STATUS_SUCCESS);
            ServiceInPipes(port);
        } else if (state == PowerDeviceD3 && port->idleIrp != nullptr) {
            CompleteIdleNotification(port, STATUS_POWER_STATE_INVALID);
        }
    }
    NoteCompletion(log, status, 0, 0, nullptr);
    PoStartNextPowerIrp(irp);
    CompleteWith(irp, status, 0);
}

// Runs when the holder of a wait-wake request cancels it. The IRP is completed in each case, but
// the port is updated only if it still holds this very IRP, since it may have been detached from
// the PDO.
VOID CancelWaitWake(PDEVICE_OBJECT device, PIRP irp)
{
    // The I/O manager calls a cancel routine with the cancel spin lock held; it must be released
    // before the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port::State *port = PortOfPdo(device);
    if (port != nullptr && port->waitWakeIrp == irp) {
        port->waitWakeIrp = nullptr;
        SetRemoteWake(port, false);
        NoteCompletion(port->waitWakeLog, STATUS_CANCELLED, 0, 0, nullptr);
    }
    PoStartNextPowerIrp(irp);
    CompleteWith(irp, STATUS_CANCELLED, 0);
}

// Holds the request until the device signals, the PDO is removed or the request is cancelled. Only
// one can be held, so a second gets STATUS_DEVICE_BUSY. A system state deeper than the
// capabilities allow is refused: with SystemWake at PowerSystemSleeping3, a request for
// PowerSystemHibernate fails with STATUS_INVALID_DEVICE_STATE.
NTSTATUS WaitWake(Port::State *port, PIRP irp, size_t log)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS refusal = STATUS_SUCCESS;
    SYSTEM_POWER_STATE requested = sp->Parameters.WaitWake.PowerState;
    if (port->waitWakeIrp != nullptr)
        refusal = STATUS_DEVICE_BUSY;
    else if (!port->device->RemoteWakeCapable() || port->capabilities.SystemWake == PowerSystemUnspecified ||
             requested > port->capabilities.SystemWake)
        refusal = STATUS_INVALID_DEVICE_STATE;
    if (refusal != STATUS_SUCCESS) {
        NoteCompletion(log, refusal, 0, 0, nullptr);
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, refusal, 0);
    }
    IoMarkIrpPending(irp);
    port->waitWakeIrp = irp;
    port->waitWakeLog = log;
    SetRemoteWake(port, true);
    IoSetCancelRoutine(irp, CancelWaitWake);
    // The request may have been cancelled before the routine was set. Getting the routine back
    // means it will not run, so the request is completed here; getting null means the routine has
    // it. The IRP is marked pending by now, so STATUS_PENDING is returned either way.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        port->waitWakeIrp = nullptr;
        SetRemoteWake(port, false);
        NoteCompletion(log, STATUS_CANCELLED, 0, 0, nullptr);
        PoStartNextPowerIrp(irp);
        CompleteWith(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

/* The PnP answer proper, once scripts have had their say. */
NTSTATUS AnswerPnp(Port::State *port, PIRP irp, size_t log)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = sp->MinorFunction;
    if (ntm::OsVersionCode() == 1 && (minor == kLegacyDevicePower || minor == kLegacySetPower)) {
        /* Two 32-bit words: the state type (1: a device state) and the state. */
        const ULONG *words = reinterpret_cast<const ULONG *>(&sp->Parameters);
        LogAt(log).detail = words[0];
        LogAt(log).powerState = words[1];
        // Only a device state from D0 to D3 takes effect. Other words are still logged and the
        // request still succeeds.
        if (words[0] == DevicePowerState && words[1] >= PowerDeviceD0 && words[1] <= PowerDeviceD3) {
            port->power = (DEVICE_POWER_STATE)words[1];
            port->powerStates.push_back(port->power);
            port->device->SetSuspended(port->power != PowerDeviceD0);
        }
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    }
    switch (minor) {
    case IRP_MN_START_DEVICE:
        port->pdoStarted = true;
        port->pdoRemoved = false;
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_STOP_DEVICE:
        port->pdoStarted = false;
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        // Only the idle request ends here. Transfers and a held wait-wake stay until
        // IRP_MN_REMOVE_DEVICE.
        CompleteIdleNotification(port, STATUS_CANCELLED);
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
        port->pdoStarted = false;
        port->pdoRemoved = true;
        // Everything the PDO still holds is ended before the remove request itself, because the
        // PDO may be deleted below.
        FailOutstanding(port, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, STATUS_CANCELLED);
        CompleteWaitWake(port, STATUS_NO_SUCH_DEVICE);
        PDEVICE_OBJECT pdo = port->pdo;
        // A device that is still reported keeps its PDO, which a later START can bring back; one
        // no longer reported loses it. Both values are read before the request is completed.
        bool gone = !port->reported;
        NTSTATUS status = CompleteWith(irp, STATUS_SUCCESS, 0);
        if (gone) {
            // Both links between port and PDO are cut before the deletion, so that neither leads
            // to a dead object.
            static_cast<PdoExtension *>(pdo->DeviceExtension)->port = nullptr;
            port->pdo = nullptr;
            IoDeleteDevice(pdo);
        }
        return status;
    }
    case IRP_MN_QUERY_ID:
        LogAt(log).detail = sp->Parameters.QueryId.IdType;
        return AnswerQueryId(port, irp, sp->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_TEXT:
        LogAt(log).detail = sp->Parameters.QueryDeviceText.DeviceTextType;
        return AnswerText(port, irp, sp->Parameters.QueryDeviceText.DeviceTextType);
    case IRP_MN_QUERY_CAPABILITIES:
        return AnswerCapabilities(port, irp);
    case IRP_MN_QUERY_BUS_INFORMATION:
        return AnswerBusInformation(irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        LogAt(log).detail = sp->Parameters.QueryDeviceRelations.Type;
        // A PDO answers only for itself; other relation types keep their carried status.
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            return AnswerTargetRelation(port, irp);
        return CompleteCarried(irp);
    default:
        return CompleteCarried(irp);
    }
}

}  // namespace

// Fills the table that AnswerCapabilities copies from and WaitWake checks. A device capable of
// remote wake gets D2 as its wake state and S3 as the deepest system state; any other gets
// unspecified states, which make WaitWake refuse. The port's device may be null and then counts as
// not capable.
void FillDefaultCapabilities(Port::State *port)
{
    DEVICE_CAPABILITIES &c = port->capabilities;
    memset(&c, 0, sizeof c);
    c.Size = sizeof(DEVICE_CAPABILITIES);
    c.Version = 1;
    c.DeviceD2 = 1;
    c.Removable = 1;
    c.Address = (ULONG)port->number;
    c.UINumber = (ULONG)port->number;
    c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    c.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    c.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    c.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    bool wake = port->device != nullptr && port->device->RemoteWakeCapable();
    c.WakeFromD2 = wake ? 1 : 0;
    c.SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
    c.DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
}

// The null pipe selects the transfers of all pipes, the default pipe included. The idle request
// has a status of its own because it is not a transfer.
void FailOutstanding(Port::State *port, NTSTATUS status, LONG usbd, NTSTATUS idleStatus)
{
    CancelPipeTransfers(port, nullptr, status, usbd);
    CompleteIdleNotification(port, idleStatus);
}

// Does nothing when no request is held. A null cancel routine means cancellation has begun, and
// CancelWaitWake then completes the request; completing it here too would end it twice.
void CompleteWaitWake(Port::State *port, NTSTATUS status)
{
    PIRP irp = port->waitWakeIrp;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return;
    port->waitWakeIrp = nullptr;
    SetRemoteWake(port, false);
    NoteCompletion(port->waitWakeLog, status, 0, 0, nullptr);
    PoStartNextPowerIrp(irp);
    CompleteWith(irp, status, 0);
}

// Has an effect only while a wait-wake is held and remote wake is enabled on the device. The
// system wake is signalled at once, but the request is completed from a device event and not on
// the caller's stack.
void Port::State::WakeSignal()
{
    if (waitWakeIrp == nullptr || device == nullptr || !device->RemoteWakeEnabled())
        return;
    State *self = this;
    PIRP irp = waitWakeIrp;
    SignalSystemWake(pdo);
    ntm::ScheduleDeviceEvent(ntm::Now(), [self, irp] {
        // The request may have been cancelled or replaced before the event runs, so it is
        // completed only if it is still the one held.
        if (self->waitWakeIrp == irp)
            CompleteWaitWake(self, STATUS_SUCCESS);
    });
}

NTSTATUS PdoPnp(Port::State *port, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    size_t log = AddLog(port, EntryKind::Pnp, irp);
    // Recorded here as well as in AnswerPnp, because a script that overrides the status completes
    // the request without going there.
    if (sp->MinorFunction == IRP_MN_QUERY_ID)
        LogAt(log).detail = sp->Parameters.QueryId.IdType;
    for (Port::State::ActivePnpScript &s : port->pnpScripts) {
        if (s.script.minor != sp->MinorFunction)
            continue;
        if (s.script.idType >= 0 && (sp->MinorFunction != IRP_MN_QUERY_ID || (int)sp->Parameters.QueryId.IdType != s.script.idType))
            continue;
        // A request passed over or beyond the count goes on to the next script, and the first one
        // that applies ends the search. With skip 1 and count 2, the first match passes, the
        // second and third are changed, and the fourth is not. A negative count has no limit.
        if (s.passed < s.script.skip) {
            s.passed++;
            continue;
        }
        if (s.script.count >= 0 && s.applied >= s.script.count)
            continue;
        s.applied++;
        // The delayed answer captures this copy, so it does not depend on the port's script list
        // later on.
        PnpScript script = s.script;
        if (script.delay > 0) {
            /* Answered later from a worker, at PASSIVE_LEVEL as Plug and Play requests are. */
            IoMarkIrpPending(irp);
            ntm::ScheduleDeviceEvent(ntm::Now() + script.delay, [port, irp, script, log] {
                ntm::QueueModelWork(DelayedWorkQueue, [port, irp, script, log] {
                    if (script.overrideStatus) {
                        NoteCompletion(log, script.status, 0, 0, nullptr);
                        CompleteWith(irp, script.status, irp->IoStatus.Information);
                    } else {
                        NTSTATUS status = AnswerPnp(port, irp, log);
                        NoteCompletion(log, status, 0, 0, nullptr);
                    }
                });
            });
            return STATUS_PENDING;
        }
        if (script.overrideStatus) {
            NoteCompletion(log, script.status, 0, 0, nullptr);
            return CompleteWith(irp, script.status, irp->IoStatus.Information);
        }
        // A script with neither delay nor status still uses up one application, and the ordinary
        // answer follows.
        break;
    }
    // AnswerPnp has completed the IRP when it returns, so only the log number and the returned
    // status may be used from here on.
    NTSTATUS status = AnswerPnp(port, irp, log);
    NoteCompletion(log, status, 0, 0, nullptr);
    return status;
}

NTSTATUS PdoPower(Port::State *port, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    size_t log = AddLog(port, EntryKind::Power, irp);
    LogEntry &e = LogAt(log);
    switch (sp->MinorFunction) {
    case IRP_MN_SET_POWER: {
        e.detail = sp->Parameters.Power.Type;
        e.powerState = sp->Parameters.Power.State.DeviceState;
        // System power requests succeed at once: they meet no script and leave port->power
        // unchanged.
        if (sp->Parameters.Power.Type != DevicePowerState) {
            NoteCompletion(log, STATUS_SUCCESS, 0, 0, nullptr);
            PoStartNextPowerIrp(irp);
            return CompleteWith(irp, STATUS_SUCCESS, 0);
        }
        DEVICE_POWER_STATE state = sp->Parameters.Power.State.DeviceState;
        NTSTATUS status = STATUS_SUCCESS;
        LONGLONG delay = 0;
        for (Port::State::ActivePowerScript &s : port->powerScripts) {
            // PowerDeviceUnspecified in a script stands for each device state. The first script
            // that fits and still has applications left decides both status and delay.
            if (s.script.state != PowerDeviceUnspecified && s.script.state != state)
                continue;
            if (s.script.count >= 0 && s.applied >= s.script.count)
                continue;
            s.applied++;
            status = s.script.status;
            delay = s.script.delay;
            break;
        }
        if (delay > 0) {
            IoMarkIrpPending(irp);
            ntm::ScheduleDeviceEvent(ntm::Now() + delay,
                                     [port, irp, state, status, log] { ApplyDevicePower(port, irp, state, status, log); });
            return STATUS_PENDING;
        }
        ApplyDevicePower(port, irp, state, status, log);
        // The local status is returned because the IRP is already completed.
        return status;
    }
    case IRP_MN_QUERY_POWER:
        e.detail = sp->Parameters.Power.Type;
        e.powerState = sp->Parameters.Power.State.DeviceState;
        NoteCompletion(log, STATUS_SUCCESS, 0, 0, nullptr);
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_WAIT_WAKE:
        e.powerState = sp->Parameters.WaitWake.PowerState;
        return WaitWake(port, irp, log);
    default: {
        NTSTATUS status = irp->IoStatus.Status;
        NoteCompletion(log, status, 0, 0, nullptr);
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

}  // namespace usbsim
