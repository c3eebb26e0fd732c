/*
 * IRQL, spin locks and processor stalls. Each context has its own IRQL; lowering it
 * below DISPATCH_LEVEL delivers queued DPCs. A spin lock records its owner context.
 */
#include "scheduler.h"

#include <algorithm>

using namespace ntm;

namespace {

// The value kept in a held lock's word. Zero means free, so the id is shifted by one: context 0
// stores 1, context 4 stores 5, and Acquire subtracts 1 again when it prints the id.
ULONG_PTR OwnerMark(Context *ctx) { return (ULONG_PTR)ctx->id + 1; }

// Call this only after the new IRQL is stored, because it reads self->irql to decide. At
// DISPATCH_LEVEL or above it leaves the queued DPCs and the stall total alone.
void NoteLowered(Context *self)
{
    if (self->irql < DISPATCH_LEVEL) {
        self->stallAtDispatch = 0;
        Sched().RunPendingDpcs();
    }
}

/* The context that holds lock, or null. */
Context *HolderOf(PKSPIN_LOCK lock)
{
    for (Context *c : Sched().Contexts()) {
        // The word alone is no proof, since a stray value can equal a mark; the context's own list
        // must name the lock too. Finished contexts are passed over because they can no longer
        // release anything.
        if (OwnerMark(c) == *lock && c->state != ContextState::Finished &&
            std::find(c->heldLocks.begin(), c->heldLocks.end(), lock) != c->heldLocks.end())
            return c;
    }
    return nullptr;
}

/* A lock held by another context (one held while forced work runs beside it, as another
 * processor's) is spun on until that context lets it go. */
void Acquire(PKSPIN_LOCK lock, const char *routine)
{
    if (lock == nullptr)
        Stop(Rule::InvalidParameter, routine, "null spin lock");
    Context *self = Sched().Current();
    // Tested before the loop, which would otherwise wait on a lock that only this context can
    // free.
    if (*lock == OwnerMark(self))
        Stop(Rule::SpinLockRecursive, Hex(lock), std::string(routine) + " on a lock this context holds");
    // The word is tested again after each wait, since another waiter may have taken the lock
    // first; the holder is then looked up afresh.
    while (*lock != 0) {
        Context *holder = HolderOf(lock);
        if (holder == nullptr)
            Stop(Rule::InvalidParameter, Hex(lock),
                 std::string(routine) + " on a lock that is not initialised or is held by context " +
                     std::to_string(*lock - 1));
        WaitSpec spec;
        spec.condition = [lock] { return *lock == 0; };
        spec.what = "spin lock " + Hex(lock) + " held by " + holder->name;
        Sched().Block(std::move(spec));
    }
    *lock = OwnerMark(self);
    self->heldLocks.push_back(lock);
}

void Release(PKSPIN_LOCK lock, const char *routine)
{
    if (lock == nullptr)
        Stop(Rule::InvalidParameter, routine, "null spin lock");
    Context *self = Sched().Current();
    // This also catches the release of a free lock, whose word is 0 while marks start at 1.
    if (*lock != OwnerMark(self))
        Stop(Rule::SpinLockNotOwner, Hex(lock), std::string(routine) + " by a context that does not hold it");
    if (self->irql < DISPATCH_LEVEL)
        Stop(Rule::SpinLockWrongIrql, Hex(lock), std::string(routine) + " below DISPATCH_LEVEL");
    *lock = 0;
    // Searched from the newest entry, which suits nested locks, yet any order of release works.
    // The test before the decrement keeps the unsigned index from wrapping when the list is empty.
    for (size_t i = self->heldLocks.size(); i-- > 0;) {
        if (self->heldLocks[i] == lock) {
            self->heldLocks.erase(self->heldLocks.begin() + (long)i);
            break;
        }
    }
    NoteSpinLockReleased(lock);
}

}  // namespace

extern "C" {

KIRQL KeGetCurrentIrql(void)
{
    // With no context running, the answer is PASSIVE_LEVEL.
    Context *self = Sched().Current();
    return self == nullptr ? PASSIVE_LEVEL : self->irql;
}

KIRQL KfRaiseIrql(KIRQL NewIrql)
{
    Context *self = Sched().Current();
    KIRQL old = self->irql;
    // Raising to the present level is allowed and changes nothing; the returned level is what the
    // caller later hands to KeLowerIrql.
    if (NewIrql < old)
        Stop(Rule::InvalidParameter, "KeRaiseIrql",
             "raise to " + std::to_string(NewIrql) + " from higher IRQL " + std::to_string(old));
    self->irql = NewIrql;
    return old;
}

KIRQL KeRaiseIrqlToDpcLevel(void) { return KfRaiseIrql(DISPATCH_LEVEL); }

VOID KeLowerIrql(KIRQL NewIrql)
{
    Context *self = Sched().Current();
    if (NewIrql > self->irql)
        Stop(Rule::InvalidParameter, "KeLowerIrql",
             "lower to " + std::to_string(NewIrql) + " from lower IRQL " + std::to_string(self->irql));
    self->irql = NewIrql;
    // Reached even when the level did not change, so lowering from PASSIVE_LEVEL to PASSIVE_LEVEL
    // still runs pending DPCs.
    NoteLowered(self);
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    Context *self = Sched().Current();
    KIRQL old = self->irql;
    // Raised before the lock is tried, so a context that has to wait does so at DISPATCH_LEVEL.
    // The old level goes back to the caller, who must pass it to the release.
    self->irql = DISPATCH_LEVEL;
    Acquire(SpinLock, "KeAcquireSpinLock");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Context *self = Sched().Current();
    if (self->irql != DISPATCH_LEVEL)
        Stop(Rule::SpinLockWrongIrql, Hex(SpinLock), "KeReleaseSpinLock at IRQL " + std::to_string(self->irql));
    Release(SpinLock, "KeReleaseSpinLock");
    // DISPATCH_LEVEL itself is valid here, for a lock that was acquired at that level; NoteLowered
    // then delivers nothing.
    if (NewIrql > DISPATCH_LEVEL)
        Stop(Rule::SpinLockWrongIrql, Hex(SpinLock), "KeReleaseSpinLock to IRQL " + std::to_string(NewIrql));
    self->irql = NewIrql;
    // The lock is already free at this point, so a DPC run from here can acquire the same lock.
    NoteLowered(self);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    NoteRoutineCalled("KeAcquireSpinLockAtDpcLevel");
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        Stop(Rule::SpinLockWrongIrql, Hex(SpinLock), "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

// The IRQL stays as it is, so no DPC is delivered here; that waits until the caller lowers the
// level.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        Stop(Rule::SpinLockWrongIrql, Hex(SpinLock), "KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
    Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    // The handle carries both the lock and the old IRQL to the release, which takes nothing else,
    // so it must stay unchanged until then. Waiters are not queued through it: the lock is
    // acquired like an ordinary one.
    LockHandle->LockQueue[0] = SpinLock;
    LockHandle->LockQueue[1] = nullptr;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(static_cast<PKSPIN_LOCK>(LockHandle->LockQueue[0]), LockHandle->OldIrql);
}

/* Below DISPATCH_LEVEL a stall lets everything else run, as other processors would; at
 * DISPATCH_LEVEL or above it only advances the clock. */
VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // Microseconds to clock units of 100 ns: a stall of 50 becomes 500. Widening first keeps a
    // large ULONG from overflowing.
    LONGLONG delta = (LONGLONG)MicroSeconds * 10;
    Scheduler &s = Sched();
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        s.NoteDispatchStall(delta);
        return;
    }
    // The wait has a deadline and no condition, so time alone ends it.
    WaitSpec spec;
    spec.hasDeadline = true;
    spec.deadline = s.Now() + delta;
    spec.what = "KeStallExecutionProcessor";
    s.Block(std::move(spec));
}

}  // extern "C"
