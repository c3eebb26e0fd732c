/*
 * The IRP engine: allocation and initialisation, IoCallDriver with its stack-location
 * numbering, completion by the SL_INVOKE_* flags with STATUS_MORE_PROCESSING_REQUIRED
 * and pending propagation, cancellation under the cancel spin lock, and the I/O
 * manager's own requests (built for a stack's top, finished when they reach it).
 */
#include "irp.h"
#include "faults.h"
#include "io_internal.h"
#include "pool.h"
#include "power.h"
#include "scheduler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <set>
#include <unordered_map>

using namespace ntm;

namespace {

constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kSystemBufferTag = 'fBoI';

/* Idle: owned by its allocator, not sent. Outstanding: in a driver. Completing: completion
 * routines are running. Returned: a completion routine took it back. Completed: past the top. */
enum class IrpState { Idle, Outstanding, Completing, Returned, Completed };
enum class IrpKind { Allocated, Initialized, IoManager };

struct IrpTrack {
    IrpState state = IrpState::Idle;
    IrpKind kind = IrpKind::Allocated;
    PDRIVER_OBJECT owner = nullptr;
    std::function<void(PIRP)> finish;   // I/O manager requests: runs when completion reaches the top
    uint64_t serial = 0;                // IrpLabel's number
};

/* One active IoCallDriver: the location it filled, whether the IRP was passed on from it,
 * and whether completion has passed it (with the pending mark and the status it carried then). */
struct CallFrame {
    PIRP irp;
    CCHAR location;
    bool passedOn = false;
    bool processed = false;
    bool marked = false;
    NTSTATUS statusPassed = STATUS_SUCCESS;
};

/* A dispatch routine returned before completion passed its location: when completion
 * passes it, the pending mark must agree with what the routine returned. */
struct PendingCheck {
    PIRP irp;
    CCHAR location;
    bool returnedPending;
    std::string driver;
};

/* Live IRPs by address (a freed pool block is looked up by its range). */
std::map<PIRP, IrpTrack> g_irps;
uint64_t g_lastIrpSerial = 0;
constexpr size_t kFreedIrpsKept = 4096;
RecentAddresses g_freedIrps(kFreedIrpsKept);
std::vector<CallFrame *> g_frames;
std::vector<PendingCheck> g_pendingChecks;
/* IRPs whose completion routines are running (how deeply nested: a routine that completes its
 * IRP again runs the upper routines inside itself), and those a running routine completed again,
 * with the depth of that routine (a routine may go on completing its IRP if it then returns
 * STATUS_MORE_PROCESSING_REQUIRED; the upper routines it runs answer only for themselves). */
std::unordered_map<PIRP, int> g_inRoutine;
std::set<std::pair<PIRP, int>> g_completedInRoutine;
KSPIN_LOCK g_cancelLock = 0;

IrpTrack &Track(PIRP irp, const char *routine)
{
    if (irp == nullptr)
        Stop(Rule::InvalidParameter, routine, "null IRP");
    auto it = g_irps.find(irp);
    if (it == g_irps.end()) {
        if (g_freedIrps.Contains(irp))
            Stop(Rule::IrpCompletedTwice, "IRP@" + Hex(irp), std::string(routine) + " on an IRP already completed and freed");
        Stop(Rule::InvalidParameter, "IRP@" + Hex(irp), std::string(routine) + " on an IRP the I/O manager does not know");
    }
    return it->second;
}

void InitializeIrp(PIRP irp, USHORT size, CCHAR stackSize)
{
    memset(irp, 0, size);
    irp->Type = 6;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

void CheckPendingAgrees(const std::string &driver, PIRP irp, bool returnedPending, bool marked, NTSTATUS status)
{
    if (returnedPending && !marked)
        Stop(Rule::IrpPendingNotMarked, driver,
             "returned STATUS_PENDING for IRP@" + Hex(irp) + " without IoMarkIrpPending");
    if (!returnedPending && marked)
        Stop(Rule::IrpMarkedNotPending, driver,
             "marked IRP@" + Hex(irp) + " pending but returned " + Hex((ULONG)status));
}

void NoteLocationPassed(PIRP irp, CCHAR location, UCHAR control)
{
    bool marked = (control & SL_PENDING_RETURNED) != 0;
    for (CallFrame *f : g_frames) {
        if (f->irp == irp && f->location == location && !f->processed) {
            f->processed = true;
            f->marked = marked;
            f->statusPassed = irp->IoStatus.Status;
        }
    }
    for (size_t i = 0; i < g_pendingChecks.size(); i++) {
        PendingCheck c = g_pendingChecks[i];
        if (c.irp == irp && c.location == location) {
            g_pendingChecks.erase(g_pendingChecks.begin() + (long)i);
            CheckPendingAgrees(c.driver, irp, c.returnedPending, marked, c.returnedPending ? STATUS_PENDING : STATUS_SUCCESS);
            break;
        }
    }
}

void DropPendingChecks(PIRP irp)
{
    g_pendingChecks.erase(std::remove_if(g_pendingChecks.begin(), g_pendingChecks.end(),
                                         [irp](const PendingCheck &c) { return c.irp == irp; }),
                          g_pendingChecks.end());
}

/* IoCallDriver is passing irp on: the innermost active call that holds it passed it on. */
void NotePassedOn(PIRP irp)
{
    for (size_t i = g_frames.size(); i-- > 0;) {
        if (g_frames[i]->irp == irp) {
            g_frames[i]->passedOn = true;
            return;
        }
    }
}

/* What a dispatch routine may return for the IRP of its call: when completion passed its
 * location during the call, the status the IRP carried there (or STATUS_PENDING with the mark);
 * otherwise only STATUS_PENDING, with the mark on its location unless it passed the IRP on (then
 * a completion routine may still mark it, checked when completion passes the location). */
void CheckDispatchReturn(const std::string &driver, const CallFrame &frame, NTSTATUS status)
{
    PIRP irp = frame.irp;
    bool pending = status == STATUS_PENDING;
    if (frame.processed) {
        CheckPendingAgrees(driver, irp, pending, frame.marked, status);
        if (!pending && status != frame.statusPassed)
            Stop(Rule::IrpReturnedWrongStatus, "IRP@" + Hex(irp),
                 "a dispatch routine returned " + Hex((ULONG)status) + ", completed with " +
                     Hex((ULONG)frame.statusPassed) + " at its stack location");
        return;
    }
    auto it = g_irps.find(irp);
    if (it == g_irps.end() || it->second.state == IrpState::Completed)
        return;   /* gone without passing this location: nothing left to check it against */
    if (!pending)
        Stop(Rule::IrpPendingNotMarked, "IRP@" + Hex(irp),
             "a dispatch routine returned " + Hex((ULONG)status) +
                 " but the request has not completed (a request kept must be marked pending)");
    if (frame.passedOn) {
        g_pendingChecks.push_back(PendingCheck{irp, frame.location, true, driver});
        return;
    }
    PIO_STACK_LOCATION own = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (frame.location - 1);
    if (!(own->Control & SL_PENDING_RETURNED))
        Stop(Rule::IrpPendingNotMarked, "IRP@" + Hex(irp),
             "a dispatch routine returned STATUS_PENDING without IoMarkIrpPending");
}

void ClearLocation(PIO_STACK_LOCATION sp)
{
    sp->MinorFunction = 0;
    sp->Flags = 0;
    sp->Control = 0;
    memset(&sp->Parameters, 0, sizeof sp->Parameters);
    sp->FileObject = nullptr;
    sp->CompletionRoutine = nullptr;
    sp->Context = nullptr;
}

/* A request for the trace: its major and minor function, or its control code. */
std::string RequestText(PIO_STACK_LOCATION sp)
{
    std::string text = MajorFunctionName(sp->MajorFunction);
    std::string minor = MinorFunctionName(sp->MajorFunction, sp->MinorFunction);
    if (!minor.empty())
        text += " " + minor;
    if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL || sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        text += " " + ControlCodeName(sp->Parameters.DeviceIoControl.IoControlCode);
    return text;
}

/* IoStatus.Information for the trace: a count, or where the request returns a buffer (the
 * Plug and Play queries) whether it did, without its address, which differs from run to run. */
std::string InformationText(PIRP irp)
{
    ULONG_PTR information = irp->IoStatus.Information;
    PIO_STACK_LOCATION top = irp->StackCount >= 1 ? reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + irp->StackCount - 1
                                                 : nullptr;
    bool pointer = top != nullptr && top->MajorFunction == IRP_MJ_PNP;
    if (!pointer)
        return std::to_string(information);
    return information != 0 ? "(a buffer)" : "0";
}

void FreeTracked(PIRP irp)
{
    DropPendingChecks(irp);
    ForgetPowerIrp(irp);
    g_irps.erase(irp);
    g_freedIrps.Note(irp);
    ExFreePoolWithTag(irp, kIrpTag);
}

/* Completion has reached the top of the IRP's stack. */
void FinishAtTop(PIRP irp)
{
    IrpTrack &t = g_irps[irp];
    t.state = IrpState::Completed;
    if (t.kind != IrpKind::IoManager)
        Stop(Rule::IrpDriverCompletedToTop, "IRP@" + Hex(irp),
             "a driver's own IRP was completed past its last stack location (no completion routine took it back)");
    std::function<void(PIRP)> finish = std::move(t.finish);
    if (finish)
        finish(irp);
    else
        FreeIoManagerIrp(irp);
}

}  // namespace

namespace ntm {

PIRP AllocateIoManagerIrp(CCHAR stackSize, std::function<void(PIRP)> finish)
{
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    IrpTrack &t = g_irps[irp];
    t.kind = IrpKind::IoManager;
    t.finish = std::move(finish);
    return irp;
}

void FreeIoManagerIrp(PIRP irp)
{
    if (irp->MdlAddress != nullptr) {
        PMDL mdl = irp->MdlAddress;
        while (mdl != nullptr) {
            PMDL next = mdl->Next;
            IoFreeMdl(mdl);
            mdl = next;
        }
        irp->MdlAddress = nullptr;
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    FreeTracked(irp);
}

void CopyBufferedOutput(PIRP irp, ULONG outputLength)
{
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) &&
        irp->UserBuffer != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
        size_t n = std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength);
        memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
}

void ResetIrps()
{
    g_irps.clear();
    g_lastIrpSerial = 0;
    g_freedIrps.Clear();
    g_frames.clear();
    g_pendingChecks.clear();
    g_inRoutine.clear();
    g_completedInRoutine.clear();
    g_cancelLock = 0;
}

std::vector<std::string> IrpLeaks()
{
    std::vector<std::string> out;
    for (const auto &i : g_irps) {
        PIRP irp = i.first;
        if (i.second.state != IrpState::Outstanding)
            continue;
        std::string where = irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount
                                ? " (" + MajorFunctionName(IoGetCurrentIrpStackLocation(irp)->MajorFunction) + ")"
                                : "";
        out.push_back(IrpLabel(irp) + " still outstanding" + where);
    }
    return out;
}

std::string IrpLabel(PIRP irp)
{
    auto it = g_irps.find(irp);
    return it != g_irps.end() ? "IRP#" + std::to_string(it->second.serial) : "IRP@" + Hex(irp);
}

void CheckFreedIrps(const char *begin, size_t size)
{
    const PIRP first = reinterpret_cast<PIRP>(const_cast<char *>(begin));
    const PIRP end = reinterpret_cast<PIRP>(const_cast<char *>(begin + size));
    for (auto it = g_irps.lower_bound(first); it != g_irps.end() && it->first < end;) {
        if (it->second.state == IrpState::Outstanding)
            Stop(Rule::IrpFreedInUse, "IRP@" + Hex(it->first), "freed while a driver still holds it");
        if (it->second.kind == IrpKind::Allocated)
            Stop(Rule::IrpFreedInUse, "IRP@" + Hex(it->first), "an IoAllocateIrp IRP freed without IoFreeIrp");
        DropPendingChecks(it->first);
        ForgetPowerIrp(it->first);
        g_freedIrps.Note(it->first);
        it = g_irps.erase(it);
    }
}

PKSPIN_LOCK CancelSpinLock() { return &g_cancelLock; }

bool IsCancelLockHeldByCurrent() { return g_cancelLock == (ULONG_PTR)Sched().Current()->id + 1; }

PIRP BuildIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, CCHAR stackSize)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    PIRP irp = AllocateIoManagerIrp(stackSize ? stackSize : top->StackSize, nullptr);
    if (irp == nullptr)
        throw std::runtime_error("BuildIrp: allocation failed");
    PresetManagerIrp(irp, major, minor, major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS);
    return irp;
}

PIO_STACK_LOCATION PresetManagerIrp(PIRP irp, UCHAR major, UCHAR minor, NTSTATUS preset)
{
    SetPoolBlockDriver(irp, nullptr);
    irp->IoStatus.Status = preset;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    return sp;
}

NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information)
{
    return SendIrpSyncTo(IoGetAttachedDevice(device), irp, information);
}

NTSTATUS SendIrpSyncTo(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information)
{
    struct Result {
        KEVENT done;
        IO_STATUS_BLOCK iosb;
    };
    auto result = std::make_shared<Result>();
    KeInitializeEvent(&result->done, NotificationEvent, FALSE);
    g_irps[irp].finish = [result](PIRP p) {
        result->iosb = p->IoStatus;
        FreeIoManagerIrp(p);
        KeSetEvent(&result->done, IO_NO_INCREMENT, FALSE);
    };
    IoCallDriver(device, irp);
    /* As for the I/O manager's own requests, the final status is the one completion left. */
    KeWaitForSingleObject(&result->done, Executive, KernelMode, FALSE, nullptr);
    if (information != nullptr)
        *information = result->iosb.Information;
    return result->iosb.Status;
}

}  // namespace ntm

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1)
        Stop(Rule::InvalidParameter, "IoAllocateIrp", "stack size " + std::to_string(StackSize));
    if (ShouldFailCall("IoAllocateIrp", nullptr))
        return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr)
        return nullptr;
    InitializeIrp(irp, size, StackSize);
    g_freedIrps.Forget(irp);
    IrpTrack &t = g_irps[irp];
    t = IrpTrack();
    t.kind = IrpKind::Allocated;
    t.owner = CurrentDriver();
    t.serial = ++g_lastIrpSerial;
    return irp;
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    if (PacketSize < IoSizeOfIrp(StackSize))
        Stop(Rule::InvalidParameter, "IoInitializeIrp", "packet of " + std::to_string(PacketSize) +
                                                            " bytes for " + std::to_string(StackSize) + " locations");
    auto it = g_irps.find(Irp);
    if (it != g_irps.end() && it->second.state == IrpState::Outstanding)
        Stop(Rule::IrpFreedInUse, "IRP@" + Hex(Irp), "IoInitializeIrp on an IRP a driver still holds");
    InitializeIrp(Irp, PacketSize, StackSize);
    g_freedIrps.Forget(Irp);
    IrpTrack &t = g_irps[Irp];
    t = IrpTrack();
    t.kind = IrpKind::Initialized;
    t.owner = CurrentDriver();
    t.serial = ++g_lastIrpSerial;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IrpTrack &t = Track(Irp, "IoReuseIrp");
    if (t.state == IrpState::Outstanding)
        Stop(Rule::IrpFreedInUse, "IRP@" + Hex(Irp), "IoReuseIrp on an IRP a driver still holds");
    UCHAR flags = Irp->AllocationFlags;
    InitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
    t.state = IrpState::Idle;
}

VOID IoFreeIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    IrpTrack &t = Track(Irp, "IoFreeIrp");
    if (t.kind == IrpKind::Initialized)
        Stop(Rule::IrpFreedInUse, "IRP@" + Hex(Irp), "IoFreeIrp on an IRP initialised in the driver's own pool");
    if (t.state == IrpState::Outstanding)
        Stop(Rule::IrpFreedInUse, "IRP@" + Hex(Irp), "IoFreeIrp on an IRP a driver still holds");
    if (Irp->CancelRoutine != nullptr)
        Stop(Rule::IrpFreedInUse, "IRP@" + Hex(Irp), "IoFreeIrp with a cancel routine set");
    FreeTracked(Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    if (DeviceObject == nullptr)
        Stop(Rule::InvalidParameter, "IoCallDriver", "null device object");
    IrpTrack &t = Track(Irp, "IoCallDriver");
    if (t.state == IrpState::Completed)
        Stop(Rule::InvalidParameter, "IRP@" + Hex(Irp), "IoCallDriver on an IRP that has completed");
    if (Irp->CancelRoutine != nullptr)
        Stop(Rule::IrpCalledWithCancelRoutine, "IRP@" + Hex(Irp), "IoCallDriver with its cancel routine still set");
    NotePassedOn(Irp);
    t.state = IrpState::Outstanding;
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        Stop(Rule::IrpStackOverrun, "IRP@" + Hex(Irp),
             "no stack location left for " + Narrow(&DeviceObject->DriverObject->DriverName) + " (StackCount " +
                 std::to_string(Irp->StackCount) + ")");
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sp = Irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = DeviceObject;
    if (sp->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        Stop(Rule::InvalidParameter, "IRP@" + Hex(Irp), "major function " + std::to_string(sp->MajorFunction));

    if (Tracing(kTraceIrp))
        Trace(kTraceIrp, "call " + DeviceLabel(DeviceObject) + " " + RequestText(sp) + " " + IrpLabel(Irp) +
                             " at IRQL " + std::to_string(KeGetCurrentIrql()));
    Context *self = Sched().Current();
    KIRQL entryIrql = self->irql;
    size_t entryLocks = self->heldLocks.size();
    CallFrame frame{Irp, Irp->CurrentLocation};
    g_frames.push_back(&frame);
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[sp->MajorFunction];
    /* The device may be deleted inside its dispatch routine (removal): nothing reads it after. */
    PDRIVER_OBJECT callee = DeviceObject->DriverObject;
    std::string who = Narrow(&callee->DriverName);
    NTSTATUS status;
    try {
        DriverScope scope(DeviceObject->DriverObject);
        status = dispatch(DeviceObject, Irp);
    } catch (...) {
        g_frames.erase(std::find(g_frames.begin(), g_frames.end(), &frame));
        throw;
    }
    g_frames.erase(std::find(g_frames.begin(), g_frames.end(), &frame));
    if (self->irql != entryIrql || self->heldLocks.size() != entryLocks)
        Stop(Rule::IrqlNotLowered, who, "a dispatch routine returned at IRQL " + std::to_string(self->irql) +
                                            " (entered at " + std::to_string(entryIrql) + ")" +
                                            (self->heldLocks.size() != entryLocks ? " holding a spin lock" : ""));
    {
        DriverScope scope(callee);
        CheckDispatchReturn(who, frame, status);
    }
    return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    IrpTrack &t = Track(Irp, "IoCompleteRequest");
    bool fromItsRoutine = t.state == IrpState::Completing && g_inRoutine.count(Irp) != 0;
    if (t.state == IrpState::Completed || (t.state == IrpState::Completing && !fromItsRoutine))
        Stop(Rule::IrpCompletedTwice, "IRP@" + Hex(Irp), "IoCompleteRequest on an IRP already completed");
    /* A routine at its last location took it back: nothing below holds it any more. */
    if (t.state == IrpState::Returned && Irp->CurrentLocation > Irp->StackCount)
        Stop(Rule::IrpCompletedTwice, "IRP@" + Hex(Irp),
             "IoCompleteRequest on an IRP whose completion routine already took it back");
    if (fromItsRoutine)
        g_completedInRoutine.insert({Irp, g_inRoutine[Irp]});
    if (Irp->CancelRoutine != nullptr)
        Stop(Rule::IrpCompletedWithCancelRoutine, "IRP@" + Hex(Irp), "completed with its cancel routine still set");
    if (Irp->IoStatus.Status == STATUS_PENDING || Irp->IoStatus.Status == (NTSTATUS)0xFFFFFFFF)
        Stop(Rule::IrpCompletedWithPendingStatus, "IRP@" + Hex(Irp), "completed with status " + Hex((ULONG)Irp->IoStatus.Status));
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        Stop(Rule::IrpStackOverrun, "IRP@" + Hex(Irp), "completed with no stack location");
    t.state = IrpState::Completing;
    PDRIVER_OBJECT owner = t.owner;
    if (Tracing(kTraceIrp))
        Trace(kTraceIrp, "complete " + IrpLabel(Irp) + " " + StatusName(Irp->IoStatus.Status) + " information " +
                             InformationText(Irp));

    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION sp = Irp->Tail.Overlay.CurrentStackLocation;
        CCHAR passed = Irp->CurrentLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NoteLocationPassed(Irp, passed, sp->Control);
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = (NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                      (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL));
        if (invoke && sp->CompletionRoutine != nullptr) {
            PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
            PVOID context = sp->Context;
            ClearLocation(sp);
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            Context *self = Sched().Current();
            KIRQL entryIrql = self->irql;
            NTSTATUS result;
            const int depth = ++g_inRoutine[Irp];
            {
                DriverScope scope(device != nullptr ? device->DriverObject : owner);
                result = routine(device, Irp, context);
            }
            if (--g_inRoutine[Irp] == 0)
                g_inRoutine.erase(Irp);
            if (self->irql != entryIrql)
                Stop(Rule::IrqlNotLowered, "IRP@" + Hex(Irp),
                     "a completion routine returned at IRQL " + std::to_string(self->irql));
            if (g_completedInRoutine.erase({Irp, depth}) != 0) {
                /* The routine went on with the completion itself; the IRP may be gone. */
                if (result != STATUS_MORE_PROCESSING_REQUIRED)
                    Stop(Rule::IrpCompletedTwice, "IRP@" + Hex(Irp),
                         "a completion routine completed its IRP again and did not return "
                         "STATUS_MORE_PROCESSING_REQUIRED");
                return;
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                auto it = g_irps.find(Irp);
                if (it != g_irps.end() && it->second.state == IrpState::Completing)
                    it->second.state = IrpState::Returned;
                return;
            }
        } else {
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
                IoMarkIrpPending(Irp);
            ClearLocation(sp);
        }
    }
    FinishAtTop(Irp);
}

/* The cancel routine gets the device object of the IRP's current location: NULL when the IRP is
 * held at a location of its own allocator's (no IoCallDriver filled it), which then answers for it. */
BOOLEAN IoCancelIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    PDRIVER_OBJECT allocator = Track(Irp, "IoCancelIrp").owner;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount)
        Stop(Rule::InvalidParameter, "IRP@" + Hex(Irp), "a cancel routine set on an IRP that is in no driver");
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
    {
        DriverScope scope(device != nullptr ? device->DriverObject : allocator);
        routine(device, Irp);
    }
    if (IsCancelLockHeldByCurrent())
        Stop(Rule::IrqlNotLowered, "IRP@" + Hex(Irp), "a cancel routine returned holding the cancel spin lock");
    return TRUE;
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    NoteRoutineCalled("IoAcquireCancelSpinLock");
    *Irql = KeAcquireSpinLockRaiseToDpc(&g_cancelLock);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    PIRP irp = AllocateIoManagerIrp(DeviceObject->StackSize, nullptr);
    if (irp == nullptr)
        return nullptr;
    g_irps[irp].owner = CurrentDriver();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        ULONG length = std::max(InputBufferLength, OutputBufferLength);
        if (length != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, kSystemBufferTag);
            if (buffer == nullptr) {
                FreeIoManagerIrp(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr && InputBufferLength != 0)
                memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer != nullptr && OutputBufferLength != 0)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer != nullptr && InputBufferLength != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, kSystemBufferTag);
            if (buffer == nullptr) {
                FreeIoManagerIrp(irp);
                return nullptr;
            }
            memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != nullptr && OutputBufferLength != 0) {
            if (IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp) == nullptr) {
                FreeIoManagerIrp(irp);
                return nullptr;
            }
            MmBuildMdlForNonPagedPool(irp->MdlAddress);
        }
        irp->UserBuffer = OutputBuffer;
        break;
    default:
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();   /* the request belongs to the calling thread */
    g_irps[irp].finish = [OutputBufferLength](PIRP p) {
        CopyBufferedOutput(p, OutputBufferLength);
        PIO_STATUS_BLOCK iosb = p->UserIosb;
        PKEVENT event = p->UserEvent;
        IO_STATUS_BLOCK status = p->IoStatus;
        FreeIoManagerIrp(p);
        if (iosb != nullptr)
            *iosb = status;
        if (event != nullptr)
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    };
    return irp;
}

}  // extern "C"
