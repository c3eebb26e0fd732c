/*
 * Dispatcher objects and waits: notification and synchronization events, mutexes
 * (recursive for their owner), waits with relative and absolute time-outs, and
 * delays. A waiter is readied by the scheduler when its objects are signalled.
 */
#include "scheduler.h"

using namespace ntm;

namespace {

PKTHREAD ThreadOf(Context *ctx) { return reinterpret_cast<PKTHREAD>(ctx); }

bool IsDispatcherType(UCHAR type)
{
    return type == EventNotificationObject || type == EventSynchronizationObject || type == MutantObject ||
           type == TimerNotificationObject || type == TimerSynchronizationObject;
}

bool Signaled(PVOID object, Context *ctx)
{
    auto *header = static_cast<PDISPATCHER_HEADER>(object);
    if (header->Type == MutantObject) {
        auto *mutex = static_cast<PKMUTEX>(object);
        return header->SignalState > 0 || mutex->OwnerThread == ThreadOf(ctx);
    }
    return header->SignalState > 0;
}

void Consume(PVOID object, Context *ctx)
{
    auto *header = static_cast<PDISPATCHER_HEADER>(object);
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case MutantObject: {
        auto *mutex = static_cast<PKMUTEX>(object);
        header->SignalState--;
        mutex->OwnerThread = ThreadOf(ctx);
        break;
    }
    default:
        break;
    }
}

}  // namespace

/* Checks a blocked context's wait; on success consumes what it waited for. */
bool ntm::TrySatisfyWait(Context *ctx)
{
    WaitSpec &w = ctx->wait;
    if (w.condition && w.condition()) {
        ctx->waitStatus = STATUS_SUCCESS;
        return true;
    }
    if (!w.objects.empty()) {
        if (w.type == WaitAny) {
            for (size_t i = 0; i < w.objects.size(); i++) {
                if (Signaled(w.objects[i], ctx)) {
                    Consume(w.objects[i], ctx);
                    ctx->waitStatus = (NTSTATUS)(STATUS_WAIT_0 + i);
                    return true;
                }
            }
        } else {
            bool all = true;
            for (PVOID o : w.objects)
                all = all && Signaled(o, ctx);
            if (all) {
                for (PVOID o : w.objects)
                    Consume(o, ctx);
                ctx->waitStatus = STATUS_SUCCESS;
                return true;
            }
        }
    }
    if (w.hasDeadline && Sched().Now() >= w.deadline) {
        ctx->waitStatus = STATUS_TIMEOUT;
        return true;
    }
    return false;
}

namespace {

/* Converts a wait time-out (NULL, relative negative, absolute positive) to a deadline. */
bool DeadlineOf(PLARGE_INTEGER timeout, LONGLONG *deadline)
{
    if (timeout == nullptr)
        return false;
    LONGLONG t = timeout->QuadPart;
    LONGLONG due = t < 0 ? Sched().Now() - t : t - BootSystemTime();
    *deadline = RoundUpToTick(due);
    if (*deadline < Sched().Now())
        *deadline = Sched().Now();
    return true;
}

void CheckWaitAllowed(const char *routine, PLARGE_INTEGER timeout)
{
    Context *self = Sched().Current();
    bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
    if (self->irql > DISPATCH_LEVEL)
        Stop(Rule::IrqlTooHigh, routine, "wait at IRQL " + std::to_string(self->irql));
    if (mayBlock && !self->heldLocks.empty())
        Stop(Rule::SpinLockHeldAcrossWait, Hex(self->heldLocks.back()), std::string(routine) + " while holding it");
    if (mayBlock && self->irql == DISPATCH_LEVEL)
        Stop(Rule::WaitAtDispatchWithTimeout, routine, "a wait at DISPATCH_LEVEL with a non-zero time-out");
}

std::string Describe(PVOID object)
{
    auto *header = static_cast<PDISPATCHER_HEADER>(object);
    const char *kind = header->Type == MutantObject ? "KMUTEX" : header->Type >= TimerNotificationObject ? "KTIMER" : "KEVENT";
    return std::string(kind) + "@" + Hex(object);
}

NTSTATUS WaitFor(const char *routine, ULONG count, PVOID *objects, WAIT_TYPE type, PLARGE_INTEGER timeout)
{
    CheckWaitAllowed(routine, timeout);
    Context *self = Sched().Current();
    for (ULONG i = 0; i < count; i++) {
        if (objects[i] == nullptr || !IsDispatcherType(static_cast<PDISPATCHER_HEADER>(objects[i])->Type))
            Stop(Rule::InvalidParameter, Hex(objects[i]), std::string(routine) + " on something that is not a dispatcher object");
    }
    WaitSpec spec;
    spec.objects.assign(objects, objects + count);
    spec.type = type;
    spec.hasDeadline = DeadlineOf(timeout, &spec.deadline);
    for (ULONG i = 0; i < count; i++)
        spec.what += (i ? ", " : "") + Describe(objects[i]);
    /* Satisfied at once? (The objects only: the time-out is for blocking.) */
    WaitSpec probe;
    probe.objects = spec.objects;
    probe.type = type;
    self->wait = probe;
    bool now = TrySatisfyWait(self);
    self->wait = WaitSpec();
    if (now)
        return self->waitStatus;
    if (timeout != nullptr && timeout->QuadPart == 0)
        return STATUS_TIMEOUT;
    return Sched().Block(std::move(spec));
}

}  // namespace

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) { Event->Header.SignalState = 0; }

LONG KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    LONG previous = KeSetEvent(Event, Increment, Wait);
    /* Waiters already blocked on the event are released before it is reset. */
    for (Context *c : Sched().Contexts()) {
        if (c->state == ContextState::Blocked && !c->wait.objects.empty() && TrySatisfyWait(c))
            Sched().MakeReady(c, c->waitStatus);
    }
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    if (Mutex->OwnerThread != ThreadOf(Sched().Current()))
        Stop(Rule::MutexNotOwner, "KMUTEX@" + Hex(Mutex), "KeReleaseMutex by a context that does not own it");
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1)
        Mutex->OwnerThread = nullptr;
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    return WaitFor("KeWaitForSingleObject", 1, &Object, WaitAny, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK)
{
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS)
        Stop(Rule::InvalidParameter, "KeWaitForMultipleObjects", "object count " + std::to_string(Count));
    return WaitFor("KeWaitForMultipleObjects", Count, Object, WaitType, Timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    Context *self = Sched().Current();
    if (!self->heldLocks.empty())
        Stop(Rule::SpinLockHeldAcrossWait, Hex(self->heldLocks.back()), "KeDelayExecutionThread while holding it");
    WaitSpec spec;
    spec.hasDeadline = DeadlineOf(Interval, &spec.deadline);
    if (!spec.hasDeadline)
        Stop(Rule::InvalidParameter, "KeDelayExecutionThread", "null interval");
    spec.what = "KeDelayExecutionThread";
    Sched().Block(std::move(spec));
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread(void) { return ThreadOf(Sched().Current()); }

}  // extern "C"
