/*
 * Dispatcher objects and waits: notification and synchronization events, mutexes
 * (recursive for their owner), waits with relative and absolute time-outs, and
 * delays. Signalling an object hands it to its waiters at once, in the order they began waiting.
 */
#include "scheduler.h"

#include <algorithm>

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

/* Whether the objects of a wait are satisfied for ctx; if so, takes what it waits for (all of
 * them at once for WaitAll, the first signalled for WaitAny) and sets ctx's wait status. */
bool ntm::SatisfyWaitObjects(Context *ctx, const WaitSpec &w)
{
    if (w.objects.empty())
        return false;
    if (w.type == WaitAny) {
        for (size_t i = 0; i < w.objects.size(); i++) {
            if (Signaled(w.objects[i], ctx)) {
                Consume(w.objects[i], ctx);
                ctx->waitStatus = (NTSTATUS)(STATUS_WAIT_0 + i);
                return true;
            }
        }
        return false;
    }
    for (PVOID o : w.objects) {
        if (!Signaled(o, ctx))
            return false;
    }
    for (PVOID o : w.objects)
        Consume(o, ctx);
    ctx->waitStatus = STATUS_SUCCESS;
    return true;
}

/* Checks a blocked context's wait; on success consumes what it waited for. */
bool ntm::TrySatisfyWait(Context *ctx)
{
    WaitSpec &w = ctx->wait;
    if (w.condition && w.condition()) {
        ctx->waitStatus = STATUS_SUCCESS;
        return true;
    }
    if (SatisfyWaitObjects(ctx, w))
        return true;
    if (w.hasDeadline && Sched().Now() >= w.deadline) {
        ctx->waitStatus = STATUS_TIMEOUT;
        return true;
    }
    return false;
}

/* An object has just been signalled: the contexts blocked on it are served in the order they
 * began waiting, each taking what its wait needs at once, until the object is no longer signalled
 * (a synchronization event or timer goes to one waiter, a mutex to its new owner). */
void ntm::ReleaseWaiters(PVOID object)
{
    std::vector<Context *> waiters;
    for (Context *c : Sched().Contexts()) {
        if (c->state == ContextState::Blocked &&
            std::find(c->wait.objects.begin(), c->wait.objects.end(), object) != c->wait.objects.end())
            waiters.push_back(c);
    }
    std::sort(waiters.begin(), waiters.end(), [](Context *a, Context *b) { return a->waitSeq < b->waitSeq; });
    for (Context *c : waiters) {
        if (static_cast<PDISPATCHER_HEADER>(object)->SignalState <= 0)
            break;
        if (SatisfyWaitObjects(c, c->wait))
            Sched().MakeReady(c, c->waitStatus);
    }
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
    NoteRoutineCalled(routine);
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
    if (SatisfyWaitObjects(self, spec))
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

/* With Wait TRUE the caller's next call is a wait, so it must run at APC_LEVEL or below; the model
 * keeps the caller's IRQL, so that wait is checked at the caller's own IRQL. */
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN Wait)
{
    RequireIrqlAtMost(Wait ? APC_LEVEL : DISPATCH_LEVEL, "KeSetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    ReleaseWaiters(Event);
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
    /* Waiters already blocked on the event are released before it is reset. */
    LONG previous = KeSetEvent(Event, Increment, Wait);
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

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    RequireIrqlAtMost(Wait ? APC_LEVEL : DISPATCH_LEVEL, "KeReleaseMutex");
    if (Mutex->OwnerThread != ThreadOf(Sched().Current()))
        Stop(Rule::MutexNotOwner, "KMUTEX@" + Hex(Mutex), "KeReleaseMutex by a context that does not own it");
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        ReleaseWaiters(Mutex);   /* the first waiter becomes the owner at once */
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    return WaitFor("KeWaitForSingleObject", 1, &Object, WaitAny, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray)
{
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS)
        Stop(Rule::InvalidParameter, "KeWaitForMultipleObjects", "object count " + std::to_string(Count));
    /* Only THREAD_WAIT_OBJECTS fit the thread's own wait blocks (Windows bug-checks with
     * MAXIMUM_WAIT_OBJECTS_EXCEEDED). */
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
        Stop(Rule::InvalidParameter, "KeWaitForMultipleObjects",
             std::to_string(Count) + " objects without a wait-block array (MAXIMUM_WAIT_OBJECTS_EXCEEDED)");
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
