/*
 * Two small WDM drivers for the Plug and Play, power and application-side tests, driven by
 * the model's managers as Windows drives drivers:
 *   - testbus: a bus driver. Its FDO reports the children a test plugs in BusRelations; each
 *     child PDO answers its identifiers, texts, capabilities and bus information, holds one
 *     WAIT_WAKE (and then asks for one on its own PDO, as a bus does), and is deleted at the
 *     REMOVE that follows its disappearance (or at the bus's own REMOVE).
 *   - testfunc: a function driver. Its FDO forwards START synchronously, registers and enables
 *     a device interface, can veto query-stop and query-remove, is the power policy owner of its
 *     stack (system power IRPs become device IRPs through PoRequestPowerIrp) and gives the other
 *     major functions to handlers a test sets.
 * The records of both live until the test process ends, so a test can read them after removal.
 */
#pragma once

#include <ntmodel/model.h>

#include "model_test.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pnptest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// Tags the pool blocks this header allocates. PnP answers built under it pass to whoever reads
// IoStatus.Information, and nothing here frees them.
constexpr ULONG kTestTag = ntm::MakeTag("tPnP");

/* {6A0F7A2C-5B1D-4C7E-9E3A-1F2D3C4B5A69}: the bus type the test bus reports. */
constexpr GUID kTestBusType = {0x6A0F7A2C, 0x5B1D, 0x4C7E, {0x9E, 0x3A, 0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69}};
/* {0C7E1D2B-3A4F-4B5C-8D6E-7F8091A2B3C4}: the interface class the function driver registers. */
constexpr GUID kTestInterface = {0x0C7E1D2B, 0x3A4F, 0x4B5C, {0x8D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC4}};

// The capabilities a child reports unless its spec replaces them: D0 when working, D2 in S3, D3 in
// the other sleep and shutdown states, with wake possible from D2 and no deeper than S3.
// SystemPowerBack applies the same mapping from constants of its own, so a changed DeviceState
// here or in a spec does not change the device state an FDO requests.
inline DEVICE_CAPABILITIES DefaultChildCapabilities()
{
    DEVICE_CAPABILITIES c{};
    c.Size = sizeof c;
    c.Version = 1;
    c.Removable = 1;
    c.SurpriseRemovalOK = 1;
    c.UniqueID = 1;
    c.Address = 3;
    c.UINumber = 7;
    c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Fills every state from S1 up to shutdown with D3; the S3 entry must be overwritten after
    // this loop, not before it. Index 0, the unspecified state, keeps its zero.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++)
        c.DeviceState[s] = PowerDeviceD3;
    c.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    c.DeviceD2 = 1;
    c.WakeFromD2 = 1;
    c.SystemWake = PowerSystemSleeping3;
    c.DeviceWake = PowerDeviceD2;
    return c;
}

// What one child PDO answers. CreateChild copies it into the child's record, so later changes to
// the caller's spec have no effect; a test changes a live child through Child::spec.
struct ChildSpec {
    std::u16string deviceId = u"TESTBUS\\CHILD";
    std::u16string instanceId = u"1";
    std::vector<std::u16string> hardwareIds = {u"TESTBUS\\CHILD&REV_01", u"TESTBUS\\CHILD"};
    std::vector<std::u16string> compatibleIds = {u"TESTBUS\\CLASS_02"};
    std::u16string description = u"Test child";
    std::u16string location = u"Port 3";
    DEVICE_CAPABILITIES capabilities = DefaultChildCapabilities();
    NTSTATUS startStatus = STATUS_SUCCESS;
    /* Malformed answers: these characters exactly, in a block of their size, nothing added. */
    std::u16string exactDeviceId;
    // When not empty, this is sent in place of hardwareIds without any terminator, so a test that
    // wants nulls must put them into the string itself.
    std::u16string exactHardwareIds;
};

struct BusDevice;

/* How a PnP request reached a child PDO while the PDO was alone in its stack. */
struct Arrival {
    UCHAR minor;
    NTSTATUS status;
    ULONG_PTR information;
    CCHAR stackCount;
    DEVICE_CAPABILITIES capabilities;   // QUERY_CAPABILITIES: the record as it arrived
};

// The bus driver's record of one PDO. It outlives the PDO: after IoDeleteDevice the pdo pointer
// stays set but must not be dereferenced, and deleted tells the two cases apart.
struct Child {
    ChildSpec spec;
    std::vector<Arrival> arrivals;
    PDEVICE_OBJECT pdo = nullptr;
    BusDevice *bus = nullptr;
    bool present = true;          // reported in BusRelations
    bool removeSeen = false;      // got a REMOVE while still present
    bool deleted = false;         // IoDeleteDevice was called for the PDO
    PIRP waitWake = nullptr;      // the WAIT_WAKE the PDO holds
    // Each PnP and power request the PDO received, in order, as "PNP:<minor>" or "POWER:<name>".
    std::vector<std::string> seen;
};

// One bus FDO. lower is the device it attached to and the target of its forwarding, while pdo is
// the bottom of the stack, used for relations and power requests. The two differ when something
// sits between them. The children listed here are owned by the Registry.
struct BusDevice {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<Child *> children;
    PIRP ownWaitWake = nullptr;   // the WAIT_WAKE it asked for on its own PDO
    // Goes back to STATUS_PENDING each time a new WAIT_WAKE is requested, then takes the final
    // status in BusWaitWakeDone.
    NTSTATUS ownWaitWakeStatus = STATUS_PENDING;
    bool deleted = false;
};

// Per-device behaviour, copied from Registry::nextFunction in AddDevice. The strings are held as
// plain pointers and read again at START and REMOVE, so they must stay valid for the life of the
// device; literals do.
struct FunctionOptions {
    const wchar_t *deviceName = nullptr;   // a named FDO, e.g. L"\\Device\\TestPort0"
    const wchar_t *dosName = nullptr;      // its \DosDevices link, e.g. L"\\DosDevices\\COM9"
    bool registerInterface = true;
    const wchar_t *referenceString = nullptr;
    ULONG ioFlags = DO_BUFFERED_IO;        // DO_BUFFERED_IO, DO_DIRECT_IO or 0
    bool exclusive = false;
    bool powerPagable = true;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS restartStatus = STATUS_SUCCESS;   // START after a STOP
    NTSTATUS queryStopStatus = STATUS_SUCCESS;
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    NTSTATUS queryPowerStatus = STATUS_SUCCESS;  // system QUERY_POWER
    PNP_DEVICE_STATE deviceState = 0;            // answered to QUERY_PNP_DEVICE_STATE
    bool deleteAtLastClose = false;              // a REMOVE while open leaves detach and delete to the last close
};

// One function FDO and what happened to it. The record stays in the Registry after the device is
// deleted, so lookups for a live device have to check deleted.
struct FunctionDevice {
    FunctionOptions options;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    UNICODE_STRING link{};
    bool linkEnabled = false;
    bool started = false;
    bool everStopped = false;
    bool deleted = false;
    int opens = 0;                               // creates minus closes (the default handlers)
    bool removedWhileOpen = false;
    // Indexed by major function. A set handler replaces the default handling of that major
    // entirely, PnP and power included: nothing is then added to seen, opens is not counted, and
    // the handler has to complete or forward the IRP.
    Handler handlers[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::vector<std::string> seen;               // "PNP:<minor>" and "POWER:<minor>(<state>)"
    std::vector<DEVICE_POWER_STATE> deviceStates;  // device SET_POWER it received
    PIRP waitWake = nullptr;                     // the WAIT_WAKE it asked for
    NTSTATUS waitWakeStatus = STATUS_PENDING;    // its final status, from the callback
    KIRQL waitWakeCallbackIrql = 0;
};

// State shared by both drivers and the tests. Records sit behind unique_ptr so that the raw
// pointers held by tests, callbacks and bus child lists stay valid while the vectors grow.
struct Registry {
    std::vector<std::unique_ptr<BusDevice>> buses;
    std::vector<std::unique_ptr<Child>> children;
    std::vector<std::unique_ptr<FunctionDevice>> functions;
    FunctionOptions nextFunction;           // applied to the next function FDO AddDevice makes
    std::vector<ChildSpec> initialChildren; // what a new bus FDO reports at once
    bool invalidateAtStart = false;         // the bus FDO invalidates its relations inside START
    int busUnloads = 0;
    int functionUnloads = 0;
};

// Being a static of an inline function, the registry is one object for every source file that
// includes this header.
inline Registry &Drivers()
{
    static Registry r;
    return r;
}

// Ends the IRP here. The status is returned from the argument because the IRP may be gone once
// IoCompleteRequest returns; callers must not touch it afterwards either. Information is reset to
// 0 unless given.
inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// For requests the PDO does not handle: the status and information that arrived go back as they
// are. The status is read before completion, while the IRP is still valid.
inline NTSTATUS CompleteUnchanged(PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Builds the text used in the seen lists. Both enumerations start at 1 for the working state, so 1
// is subtracted: PowerSystemSleeping3 is 4 and prints as "SET_POWER(S3)", PowerDeviceD0 is 1 and
// prints as "SET_POWER(D0)". WAIT_WAKE carries no state in the text.
inline std::string PowerName(PIO_STACK_LOCATION sp)
{
    static const char *const minors[] = {"WAIT_WAKE", "POWER_SEQUENCE", "SET_POWER", "QUERY_POWER"};
    std::string name = sp->MinorFunction < 4 ? minors[sp->MinorFunction] : "?";
    if (sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER) {
        bool system = sp->Parameters.Power.Type == SystemPowerState;
        int state = system ? sp->Parameters.Power.State.SystemState - 1 : sp->Parameters.Power.State.DeviceState - 1;
        name += std::string("(") + (system ? "S" : "D") + std::to_string(state) + ")";
    }
    return name;
}

// Copies s to paged pool with its terminator, or with two nulls for a multi-string. The memset
// supplies the nulls. The receiver of the answer owns the block.
inline PWSTR PoolString(const std::u16string &s, bool multi)
{
    size_t chars = s.size() + (multi ? 2 : 1);
    auto *p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kTestTag));
    memset(p, 0, chars * sizeof(WCHAR));
    memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return p;
}

// Copies the characters with no terminator and no spare room, so a reader that looks for a null
// runs off the end of the block. Callers check for an empty string first, which keeps the size
// above zero.
inline PWSTR PoolExact(const std::u16string &s)
{
    auto *p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, s.size() * sizeof(WCHAR), kTestTag));
    memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return p;
}

// Puts a null after each string: {"AB", "C"} becomes AB, null, C, null, 5 characters. PoolString
// with multi set then adds two more. An empty list gives an empty string, and those two nulls
// alone form a valid empty multi-string.
inline std::u16string Joined(const std::vector<std::u16string> &list)
{
    std::u16string out;
    for (const std::u16string &s : list) {
        out += s;
        out.push_back(0);
    }
    return out;
}

/* ---- Forwarding ---- */

inline NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* PASSIVE_LEVEL. Sends the IRP down and waits until it is back; the caller completes it. */
inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A copy rather than a skip, because the completion routine is stored in the next stack
    // location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    // The routine runs for success, error and cancel, so the wait ends in each case. When the
    // lower driver did not return pending, the IRP has already come back and no wait is needed.
    // The event lives on this stack frame, so returning before a pending IRP is back would leave
    // the routine a dead pointer.
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Taken from the IRP because IoCallDriver's own result may be STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Hands the IRP to the lower driver with no completion routine, so this driver does not see it
// again. A status for the lower driver must be set before the call, and the IRP must not be used
// after it.
inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

/* ---- Power policy shared by both FDOs ---- */

/* A device power IRP the FDO asked for has completed: the system IRP it serves completes. */
inline VOID DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto *systemIrp = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = status->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

/* A system power IRP is back from below: ask for the device state it maps to. */
inline NTSTATUS SystemPowerBack(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *pdo = static_cast<PDEVICE_OBJECT>(context);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // A failure below ends the sequence: no device IRP is requested and the system IRP goes on
    // completing with its status. This path still owes the PoStartNextPowerIrp call.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }
    UNREFERENCED_PARAMETER(device);
    POWER_STATE d;
    SYSTEM_POWER_STATE s = sp->Parameters.Power.State.SystemState;
    // S0 gives D0, S3 gives D2, and anything else D3. An S3 query thus becomes a D2 query and an
    // S3 set a D2 set, since the minor function is carried over.
    d.DeviceState = s == PowerSystemWorking ? PowerDeviceD0 : s == PowerSystemSleeping3 ? PowerDeviceD2 : PowerDeviceD3;
    // The request goes to the top of the stack over pdo, so this same FDO meets the device IRP in
    // PolicyOwnerPower. DevicePowerDone may run before this call returns; after a success the
    // system IRP must therefore not be touched here.
    NTSTATUS status = PoRequestPowerIrp(pdo, sp->MinorFunction, d, DevicePowerDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        return STATUS_SUCCESS;
    }
    // Holds the system IRP until DevicePowerDone completes it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The power dispatch of a policy-owning FDO: system IRPs become device IRPs, device IRPs and
 * everything else pass down; PoStartNextPowerIrp once for every power IRP. */
inline NTSTATUS PolicyOwnerPower(PDEVICE_OBJECT lower, PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS queryStatus,
                                 std::vector<DEVICE_POWER_STATE> *deviceStates)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    bool setOrQuery = sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER;
    if (setOrQuery && sp->Parameters.Power.Type == SystemPowerState) {
        // Only a system query can be vetoed. It is completed here without reaching the lower
        // drivers, and no device IRP follows.
        if (sp->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(queryStatus)) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, queryStatus);
        }
        // The IRP must be marked before it is sent, since this routine returns STATUS_PENDING
        // whatever PoCallDriver returns. From here SystemPowerBack or DevicePowerDone makes the
        // PoStartNextPowerIrp call.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemPowerBack, pdo, TRUE, TRUE, TRUE);
        PoCallDriver(lower, irp);
        return STATUS_PENDING;
    }
    // System IRPs have returned above, so a SET_POWER that gets here holds a device state. The bus
    // passes null and keeps no such list.
    if (sp->MinorFunction == IRP_MN_SET_POWER && deviceStates != nullptr)
        deviceStates->push_back(sp->Parameters.Power.State.DeviceState);
    // Must come before the IRP is passed on, because this driver no longer owns it afterwards.
    // WAIT_WAKE also takes this path down to the PDO.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

/* ---- The test bus ---- */

inline BusDevice *BusOf(PDEVICE_OBJECT device)
{
    for (auto &b : Drivers().buses) {
        if (b->fdo == device)
            return b.get();
    }
    return nullptr;
}

// Deleted children are matched too, which lets a REMOVE that reaches an orphaned PDO find its
// record.
inline Child *ChildOf(PDEVICE_OBJECT device)
{
    for (auto &c : Drivers().children) {
        if (c->pdo == device)
            return c.get();
    }
    return nullptr;
}

// Skips deleted devices, unlike the lookup inside FunctionDispatch.
inline FunctionDevice *FunctionOf(PDEVICE_OBJECT device)
{
    for (auto &f : Drivers().functions) {
        if (f->fdo == device && !f->deleted)
            return f.get();
    }
    return nullptr;
}

/* PASSIVE_LEVEL. A new child PDO on bus (not reported until the relations are invalidated). */
inline Child *CreateChild(BusDevice *bus, const ChildSpec &spec)
{
    PDEVICE_OBJECT pdo = nullptr;
    // A PDO needs a device name, and the flag has the I/O manager generate one, so any number of
    // children can exist without clashes.
    if (!NT_SUCCESS(IoCreateDevice(bus->fdo->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    pdo->Flags |= DO_POWER_PAGABLE;
    // IoCreateDevice sets this flag and only clears it by itself for devices made in DriverEntry,
    // so a driver must do it here.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    auto child = std::make_unique<Child>();
    child->spec = spec;
    child->pdo = pdo;
    child->bus = bus;
    Child *raw = child.get();
    Drivers().children.push_back(std::move(child));
    bus->children.push_back(raw);
    return raw;
}

// Takes the child off the bus's list first so that no later relations answer or wake completion
// reaches a deleted PDO. The record stays in the Registry with deleted set.
inline void DeleteChildPdo(Child *c)
{
    auto &list = c->bus->children;
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    c->deleted = true;
    IoDeleteDevice(c->pdo);
}

/* Plugs a child into bus and tells the PnP manager; ntm::RunUntilIdle lets it enumerate. */
inline Child *PlugChild(BusDevice *bus, const ChildSpec &spec)
{
    Child *c = CreateChild(bus, spec);
    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return c;
}

/* The child is gone: the bus stops reporting it. */
inline void UnplugChild(Child *c)
{
    // Must be cleared before the invalidation so that the next answer omits the child. The PDO
    // itself lives on until its REMOVE, where ChildPnp sees present false and deletes it.
    c->present = false;
    IoInvalidateDeviceRelations(c->bus->pdo, BusRelations);
}

/* The bus's own WAIT_WAKE completed: a child's held WAIT_WAKE completes with it. */
inline VOID BusWaitWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto *bus = static_cast<BusDevice *>(context);
    // Cleared before any child IRP completes: a driver that arms again from its completion must
    // find no bus request outstanding, so that ChildPower asks for a new one.
    bus->ownWaitWake = nullptr;
    bus->ownWaitWakeStatus = status->Status;
    for (Child *c : bus->children) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        PIRP held = c->waitWake;
        // A null result from IoSetCancelRoutine means cancellation has already claimed the IRP and
        // ChildCancelWaitWake will complete it. Completing it here as well would complete it
        // twice.
        if (held == nullptr || IoSetCancelRoutine(held, nullptr) == nullptr) {
            IoReleaseCancelSpinLock(irql);
            continue;
        }
        c->waitWake = nullptr;
        // The lock is released before completion, which calls other drivers' routines. With
        // waitWake cleared and the cancel routine removed, nothing else can claim the IRP by then.
        IoReleaseCancelSpinLock(irql);
        PoStartNextPowerIrp(held);
        // The child gets the bus's result, so a wake that succeeds on the bus succeeds for each
        // child still waiting.
        Complete(held, status->Status);
    }
}

// Entered with the cancel spin lock held, as the I/O manager calls cancel routines. The record is
// updated under that lock, and the lock is released at the IRP's saved CancelIrql before anything
// is completed.
inline VOID ChildCancelWaitWake(PDEVICE_OBJECT device, PIRP irp)
{
    Child *c = ChildOf(device);
    if (c != nullptr && c->waitWake == irp)
        c->waitWake = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BusDevice *bus = c != nullptr ? c->bus : nullptr;
    PoStartNextPowerIrp(irp);
    Complete(irp, STATUS_CANCELLED);
    // The bus armed its own wait on behalf of its children, so it is withdrawn too.
    // BusWaitWakeDone then passes its final status to any child still holding one.
    if (bus != nullptr && bus->ownWaitWake != nullptr)
        IoCancelIrp(bus->ownWaitWake);
}

// Bottom of the child's stack: power IRPs are completed here or, for WAIT_WAKE, held. Each path
// that completes calls PoStartNextPowerIrp first; for a held IRP the cancel routine or
// BusWaitWakeDone does so.
inline NTSTATUS ChildPower(Child *c, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    c->seen.push_back("POWER:" + PowerName(sp));
    if (sp->MinorFunction == IRP_MN_WAIT_WAKE) {
        // A higher value is a deeper sleep. With the default SystemWake of S3 (4), arming from S3
        // passes and arming from hibernation (5) is refused.
        if (sp->Parameters.WaitWake.PowerState > c->spec.capabilities.SystemWake) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_INVALID_DEVICE_STATE);
        }
        // A PDO holds one WAIT_WAKE at a time; the second is refused and the first stays armed.
        if (c->waitWake != nullptr) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_DEVICE_BUSY);
        }
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, ChildCancelWaitWake);
        c->waitWake = irp;
        BusDevice *bus = c->bus;
        // One request on the bus's PDO serves all its children, so only the first child to arm
        // sends it. If the request fails, the pointer is reset so the next child to arm tries
        // again, while this child's IRP stays held.
        if (bus->ownWaitWake == nullptr) {
            POWER_STATE s;
            s.SystemState = sp->Parameters.WaitWake.PowerState;
            bus->ownWaitWakeStatus = STATUS_PENDING;
            if (!NT_SUCCESS(PoRequestPowerIrp(bus->pdo, IRP_MN_WAIT_WAKE, s, BusWaitWakeDone, bus, &bus->ownWaitWake)))
                bus->ownWaitWake = nullptr;
        }
        return STATUS_PENDING;
    }
    // Tells the power manager the new device state; system IRPs leave it alone.
    if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(c->pdo, DevicePowerState, sp->Parameters.Power.State);
    // Set and query succeed for every state. Other minors keep the status they came with.
    NTSTATUS status = sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER
                          ? STATUS_SUCCESS
                          : irp->IoStatus.Status;
    PoStartNextPowerIrp(irp);
    return Complete(irp, status, irp->IoStatus.Information);
}

inline NTSTATUS ChildPnp(Child *c, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    c->seen.push_back("PNP:" + std::to_string(sp->MinorFunction));
    // No device is attached yet, so the request came straight from the sender with no function or
    // filter driver having altered it. This has to be recorded before the switch, which completes
    // the IRP.
    if (c->pdo->AttachedDevice == nullptr) {
        Arrival a{sp->MinorFunction, irp->IoStatus.Status, irp->IoStatus.Information, irp->StackCount, {}};
        if (sp->MinorFunction == IRP_MN_QUERY_CAPABILITIES)
            memcpy(&a.capabilities, sp->Parameters.DeviceCapabilities.Capabilities,
                   std::min<size_t>(sizeof a.capabilities, sp->Parameters.DeviceCapabilities.Capabilities->Size));
        c->arrivals.push_back(a);
    }
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Complete(irp, c->spec.startStatus);
    case IRP_MN_QUERY_ID: {
        switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            if (!c->spec.exactDeviceId.empty())
                return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolExact(c->spec.exactDeviceId));
            return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolString(c->spec.deviceId, false));
        case BusQueryInstanceID:
            return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolString(c->spec.instanceId, false));
        case BusQueryHardwareIDs:
            if (!c->spec.exactHardwareIds.empty())
                return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolExact(c->spec.exactHardwareIds));
            return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolString(Joined(c->spec.hardwareIds), true));
        case BusQueryCompatibleIDs:
            return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolString(Joined(c->spec.compatibleIds), true));
        default:
            return CompleteUnchanged(irp);
        }
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        // Any text type other than the description gets the location.
        const std::u16string &text =
            sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription ? c->spec.description : c->spec.location;
        return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)PoolString(text, false));
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
        if (caps->Size < sizeof(DEVICE_CAPABILITIES))
            return Complete(irp, STATUS_SUCCESS);   // the 32-byte legacy record: keep its defaults
        *caps = c->spec.capabilities;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto *info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTestTag));
        info->BusTypeGuid = kTestBusType;
        info->LegacyBusType = PNPBus;
        info->BusNumber = 4;
        return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)info);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTestTag));
            // Each PDO in a relations answer carries a reference that the receiver drops. Without
            // it that release would take the count below what the device needs to stay alive.
            ObReferenceObject(c->pdo);
            rel->Count = 1;
            rel->Objects[0] = c->pdo;
            return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)rel);
        }
        return CompleteUnchanged(irp);
    case IRP_MN_REMOVE_DEVICE:
        // Completed before the PDO is deleted; after this line only the child's record is used,
        // not the IRP.
        Complete(irp, STATUS_SUCCESS);
        if (c->deleted)
            return STATUS_SUCCESS;   // an orphan whose bus went first
        // An unreported child is finished and its PDO goes. One still present, for example when
        // only its driver is being removed, keeps its PDO so it can be started again.
        if (!c->present)
            DeleteChildPdo(c);
        else
            c->removeSeen = true;
        return STATUS_SUCCESS;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    default:
        return CompleteUnchanged(irp);
    }
}

// Lists the children still present. The answer is set in the IRP and then passed down, not
// completed here, as the drivers below have to see the query as well.
inline NTSTATUS BusRelationsAnswer(BusDevice *bus, PIRP irp)
{
    std::vector<Child *> present;
    for (Child *c : bus->children) {
        if (c->present)
            present.push_back(c);
    }
    // DEVICE_RELATIONS already has room for one pointer: three children need two more, one needs
    // none. The check for an empty list keeps size() - 1 from wrapping around.
    size_t size = sizeof(DEVICE_RELATIONS) + (present.empty() ? 0 : (present.size() - 1) * sizeof(PDEVICE_OBJECT));
    auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTestTag));
    rel->Count = (ULONG)present.size();
    for (size_t i = 0; i < present.size(); i++) {
        ObReferenceObject(present[i]->pdo);
        rel->Objects[i] = present[i]->pdo;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = (ULONG_PTR)rel;
    return PassDown(bus->lower, irp);
}

inline NTSTATUS BusFdoPnp(BusDevice *bus, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower drivers must have started before the bus creates children, so START is
        // forwarded and finished on the way back up.
        NTSTATUS status = ForwardAndWait(bus->lower, irp);
        if (NT_SUCCESS(status)) {
            // The children exist before START completes, so the relations query that follows it
            // finds them without an invalidation.
            for (const ChildSpec &spec : Drivers().initialChildren)
                CreateChild(bus, spec);
            if (Drivers().invalidateAtStart)
                IoInvalidateDeviceRelations(bus->pdo, BusRelations);
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == BusRelations)
            return BusRelationsAnswer(bus, irp);
        return PassDown(bus->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP goes down first and belongs to the lower drivers from then on. lower is still
        // needed for the detach, so the teardown comes after it.
        NTSTATUS status = PassDown(bus->lower, irp);
        // A copy, because DeleteChildPdo erases from bus->children during the loop.
        std::vector<Child *> children = bus->children;
        for (Child *c : children)
            DeleteChildPdo(c);
        // The child list is empty by now, so BusWaitWakeDone has no child IRPs to complete.
        if (bus->ownWaitWake != nullptr)
            IoCancelIrp(bus->ownWaitWake);
        IoDetachDevice(bus->lower);
        bus->deleted = true;
        IoDeleteDevice(bus->fdo);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // A driver that handles these minors sets success before passing them down; the initial
        // status would otherwise mark them as unsupported.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(bus->lower, irp);
    default:
        return PassDown(bus->lower, irp);
    }
}

// One driver object owns both the FDOs and the child PDOs, so each request is sorted by device
// first. An FDO forwards what it does not handle; a PDO has nothing below it and must complete
// everything.
inline NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (BusDevice *bus = BusOf(device)) {
        if (major == IRP_MJ_PNP)
            return BusFdoPnp(bus, irp);
        if (major == IRP_MJ_POWER)
            return PolicyOwnerPower(bus->lower, bus->pdo, irp, STATUS_SUCCESS, nullptr);
        return PassDown(bus->lower, irp);
    }
    Child *c = ChildOf(device);
    if (c == nullptr)
        return Complete(irp, STATUS_NO_SUCH_DEVICE);
    if (major == IRP_MJ_PNP)
        return ChildPnp(c, irp);
    if (major == IRP_MJ_POWER)
        return ChildPower(c, irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Makes the FDO and attaches it over pdo. The record joins the Registry only once attached, so a
// failure leaves neither a device nor a record.
inline NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto bus = std::make_unique<BusDevice>();
    bus->fdo = fdo;
    bus->pdo = pdo;
    bus->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (bus->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    Drivers().buses.push_back(std::move(bus));
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

inline VOID BusUnload(PDRIVER_OBJECT) { Drivers().busUnloads++; }

// Routes every major function to BusDispatch, so no request falls to the I/O manager's default
// handler.
inline NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = BusDispatch;
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

/* ---- The test function driver ---- */

inline void DisableInterface(FunctionDevice *f)
{
    if (f->linkEnabled) {
        IoSetDeviceInterfaceState(&f->link, FALSE);
        f->linkEnabled = false;
    }
}

// A null Buffer means the interface was never registered, for example when START failed or
// registerInterface is false.
inline void FreeInterface(FunctionDevice *f)
{
    DisableInterface(f);
    if (f->link.Buffer != nullptr)
        RtlFreeUnicodeString(&f->link);
}

inline NTSTATUS FunctionPnp(FunctionDevice *f, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    f->seen.push_back("PNP:" + std::to_string(sp->MinorFunction));
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(f->lower, irp);
        // The configured failure applies only after the lower drivers have started. everStopped
        // selects the restart status, so a test can let the first START pass and fail the one
        // after a STOP.
        if (NT_SUCCESS(status))
            status = f->everStopped ? f->options.restartStatus : f->options.startStatus;
        if (NT_SUCCESS(status) && f->options.registerInterface) {
            // Registered once per device. STOP leaves the link registered and enabled, so a
            // restart skips both steps.
            if (f->link.Buffer == nullptr) {
                UNICODE_STRING ref;
                if (f->options.referenceString != nullptr)
                    RtlInitUnicodeString(&ref, f->options.referenceString);
                status = IoRegisterDeviceInterface(f->pdo, &kTestInterface, f->options.referenceString ? &ref : nullptr,
                                                   &f->link);
            }
            if (NT_SUCCESS(status) && !f->linkEnabled) {
                status = IoSetDeviceInterfaceState(&f->link, TRUE);
                f->linkEnabled = NT_SUCCESS(status);
            }
        }
        f->started = NT_SUCCESS(status);
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // A veto completes the IRP here, so the drivers below never see the query; QUERY_REMOVE
        // works the same way.
        if (!NT_SUCCESS(f->options.queryStopStatus))
            return Complete(irp, f->options.queryStopStatus);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(f->lower, irp);
    case IRP_MN_STOP_DEVICE:
        f->started = false;
        f->everStopped = true;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(f->lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!NT_SUCCESS(f->options.queryRemoveStatus))
            return Complete(irp, f->options.queryRemoveStatus);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(f->lower, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(f->lower, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        DisableInterface(f);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(f->lower, irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (f->options.deviceState != 0) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            // ORed in to keep bits other drivers in the stack may have set.
            irp->IoStatus.Information |= f->options.deviceState;
        }
        return PassDown(f->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The interface is closed off before the stack comes down, so that nobody can find the
        // device through it while it is being removed.
        FreeInterface(f);
        // The waiting IRP is held further down the stack and must be back before this device goes.
        // FunctionWaitWakeDone clears the pointer.
        if (f->waitWake != nullptr)
            IoCancelIrp(f->waitWake);
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(f->lower, irp);
        if (f->options.dosName != nullptr) {
            UNICODE_STRING dos;
            RtlInitUnicodeString(&dos, f->options.dosName);
            IoDeleteSymbolicLink(&dos);
        }
        // With handles still open the FDO stays attached and able to take requests.
        // FunctionDispatch detaches and deletes it at the close that brings opens to 0.
        if (f->options.deleteAtLastClose && f->opens > 0) {
            f->removedWhileOpen = true;
            return status;
        }
        IoDetachDevice(f->lower);
        f->deleted = true;
        IoDeleteDevice(f->fdo);
        return status;
    }
    default:
        return PassDown(f->lower, irp);
    }
}

inline NTSTATUS FunctionDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    FunctionDevice *f = nullptr;
    // The loop does not stop at a match, so the most recently added record wins if an address has
    // been reused.
    for (auto &candidate : Drivers().functions) {
        if (candidate->fdo == device)
            f = candidate.get();
    }
    if (f == nullptr)
        return Complete(irp, STATUS_NO_SUCH_DEVICE);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = sp->MajorFunction;
    if (f->handlers[major])
        return f->handlers[major](device, irp);
    if (major == IRP_MJ_PNP)
        return FunctionPnp(f, irp);
    if (major == IRP_MJ_POWER) {
        f->seen.push_back("POWER:" + PowerName(sp));
        return PolicyOwnerPower(f->lower, f->pdo, irp, f->options.queryPowerStatus, &f->deviceStates);
    }
    if (major == IRP_MJ_CREATE)
        f->opens++;
    // The count drops on each close, as the test order shows. With two opens and a REMOVE in
    // between, the first close leaves 1 and completes normally; the second reaches 0 and tears the
    // device down.
    if (major == IRP_MJ_CLOSE && --f->opens == 0 && f->removedWhileOpen) {
        // The close completes before its device is deleted, and f stays usable because the
        // Registry owns it.
        Complete(irp, STATUS_SUCCESS);
        IoDetachDevice(f->lower);
        f->deleted = true;
        IoDeleteDevice(f->fdo);
        return STATUS_SUCCESS;
    }
    return Complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS FunctionAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // Copied now, so a test can change nextFunction for the next device without affecting this
    // one.
    FunctionOptions options = Drivers().nextFunction;
    UNICODE_STRING name;
    if (options.deviceName != nullptr)
        RtlInitUnicodeString(&name, options.deviceName);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, options.deviceName ? &name : nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     options.exclusive ? TRUE : FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    // The link points at the device name, so dosName needs deviceName to be set as well.
    if (options.dosName != nullptr) {
        UNICODE_STRING dos;
        RtlInitUnicodeString(&dos, options.dosName);
        IoCreateSymbolicLink(&dos, &name);
    }
    auto f = std::make_unique<FunctionDevice>();
    f->options = options;
    f->fdo = fdo;
    f->pdo = pdo;
    f->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The I/O flags must be in place before the device accepts requests, as they decide how read
    // and write buffers reach the driver.
    fdo->Flags |= options.ioFlags | (options.powerPagable ? DO_POWER_PAGABLE : 0);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Drivers().functions.push_back(std::move(f));
    return STATUS_SUCCESS;
}

inline VOID FunctionUnload(PDRIVER_OBJECT) { Drivers().functionUnloads++; }

inline NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = FunctionDispatch;
    driver->DriverExtension->AddDevice = FunctionAddDevice;
    driver->DriverUnload = FunctionUnload;
    return STATUS_SUCCESS;
}

/* The function device attached above pdo, or null. */
inline FunctionDevice *FunctionAbove(PDEVICE_OBJECT pdo)
{
    for (auto &f : Drivers().functions) {
        if (f->pdo == pdo && !f->deleted)
            return f.get();
    }
    return nullptr;
}

// Turns the PDO that AddBus returns into its bus record, as PlugChild needs. Null once the bus has
// been removed.
inline BusDevice *BusAbove(PDEVICE_OBJECT pdo)
{
    for (auto &b : Drivers().buses) {
        if (b->pdo == pdo && !b->deleted)
            return b.get();
    }
    return nullptr;
}

/* The function driver asks for a WAIT_WAKE on its PDO, as a policy owner arming wake does. */
inline VOID FunctionWaitWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto *f = static_cast<FunctionDevice *>(context);
    f->waitWakeStatus = status->Status;
    f->waitWakeCallbackIrql = KeGetCurrentIrql();
    f->waitWake = nullptr;
}

// Returns STATUS_PENDING when the request was sent. A refusal by the PDO, such as
// STATUS_DEVICE_BUSY, shows in waitWakeStatus instead.
inline NTSTATUS ArmWaitWake(FunctionDevice *f, SYSTEM_POWER_STATE wakeFrom = PowerSystemSleeping3)
{
    POWER_STATE s;
    s.SystemState = wakeFrom;
    // Reset before the request, since the callback may already have run when PoRequestPowerIrp
    // returns and its status must not be overwritten.
    f->waitWakeStatus = STATUS_PENDING;
    return PoRequestPowerIrp(f->pdo, IRP_MN_WAIT_WAKE, s, FunctionWaitWakeDone, f, &f->waitWake);
}

/* ---- The fixture of the Plug and Play, power and application-side tests ---- */

class PnpTest : public qm71test::ModelTest {
protected:
    void SetUp() override
    {
        qm71test::ModelTest::SetUp();
        // Drops the records, options and counters of the previous test, so pointers to its devices
        // end here.
        Drivers() = Registry();
    }

    /* Root devices still present are removed in order before the leak check. */
    void TearDown() override
    {
        // Skipped when the model is not booted or has recorded a stop, as removal needs a running
        // system.
        if (ntm::Booted() && ntm::Stops().empty()) {
            for (const ntm::pnp::NodeInfo &n : ntm::pnp::DeviceTree()) {
                // Only roots are removed, their children going with them. The node is looked up
                // again because an earlier removal in this loop may have changed the tree.
                if (n.parent == nullptr && !n.orphan && ntm::pnp::FindNode(n.pdo)) {
                    EXPECT_EQ(ntm::pnp::RemoveRootDevice(n.pdo), STATUS_SUCCESS) << ntm::Narrow(n.instancePath);
                }
            }
        }
        qm71test::ModelTest::TearDown();
    }

    /* A root device bound to the test bus, reporting children. */
    PDEVICE_OBJECT AddBus(const std::vector<ChildSpec> &children = {})
    {
        ntm::pnp::BindDriver(u"TestBus", "testbus", BusEntry);
        // Set before the device is added, because the bus reads it during START. The list is
        // shared: a second AddBus replaces it for any bus started later. Returns the bus's PDO.
        Drivers().initialChildren = children;
        return ntm::pnp::AddRootDevice(u"ROOT\\TESTBUS\\0000", {u"TestBus"});
    }

    /* The test function driver for an identifier. */
    void BindFunction(const std::u16string &id, const std::string &service = "testfunc")
    {
        ntm::pnp::BindDriver(id, service, FunctionEntry);
    }

    /* The node's PDO of the first child of the node of pdo. */
    static PDEVICE_OBJECT FirstChild(PDEVICE_OBJECT pdo)
    {
        auto node = ntm::pnp::FindNode(pdo);
        return node && !node->children.empty() ? node->children.front() : nullptr;
    }

    /* The requests of major sent to each of the given nodes, in the order sent, as
     * "<tag>:<name>" (tags pair with the PDOs). */
    static std::vector<std::string> Sequence(const std::vector<std::pair<std::string, PDEVICE_OBJECT>> &nodes,
                                             UCHAR major, bool includeDriverRequests = false)
    {
        std::vector<std::string> out;
        for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
            // Requests made by drivers, such as the device power IRPs from PoRequestPowerIrp, are
            // left out by default, so that only those of the managers are compared.
            if (r.major != major || (r.requestedByDriver && !includeDriverRequests))
                continue;
            for (const auto &n : nodes) {
                if (n.second == r.pdo)
                    out.push_back(n.first + ":" + r.name);
            }
        }
        return out;
    }
};

}  // namespace pnptest
