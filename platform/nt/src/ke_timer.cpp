/*
 * Timers, DPCs and time. Timers expire on clock ticks of the virtual clock (a timer
 * due between ticks fires at the next tick, as on hardware); a DPC queued below
 * DISPATCH_LEVEL runs at once, otherwise when the IRQL drops below it.
 */
#include "scheduler.h"
#include "pool.h"

#include <map>
#include <set>
#include <tuple>

using namespace ntm;

namespace {

// Orders timers by expiry, then by the order in which they were inserted. The sequence number also
// keeps keys unique: two timers due at the same tick would otherwise overwrite each other in the
// queue.
struct TimerKey {
    LONGLONG expiry;
    uint64_t seq;
    bool operator<(const TimerKey &o) const { return expiry != o.expiry ? expiry < o.expiry : seq < o.seq; }
};

// Two views of the same set timers: the queue finds the earliest, the other map finds a timer's
// key by its address. Change them only through InsertTimer and RemoveTimer, which keep them and
// Header.Inserted in step.
std::map<TimerKey, PKTIMER> g_timerQueue;
std::map<PKTIMER, TimerKey> g_timerKeys;
uint64_t g_timerSeq = 0;

/* Initialised DPCs by address, forgotten when their memory is freed. A queued DPC's run
 * carries the generation it was queued with; one counter for all, so that a DPC at a reused
 * address never matches a run queued for its predecessor. */
struct DpcState {
    uint64_t generation = 0;
    bool queued = false;
    // The driver that was current when the DPC was initialised; RunDpc opens its scope for the
    // deferred routine, whoever queued the DPC.
    PDRIVER_OBJECT driver = nullptr;
};
std::map<PKDPC, DpcState> g_dpcs;
uint64_t g_dpcGeneration = 0;

bool RemoveTimer(PKTIMER timer)
{
    auto it = g_timerKeys.find(timer);
    if (it == g_timerKeys.end())
        return false;
    // The queue entry goes first, because its key is read from the entry erased next.
    g_timerQueue.erase(it->second);
    g_timerKeys.erase(it);
    timer->Header.Inserted = 0;
    return true;
}

// The timer must not be set already: a second insert would replace its key and leave the old queue
// entry behind. The callers remove it first.
void InsertTimer(PKTIMER timer, LONGLONG expiry)
{
    TimerKey key{RoundUpToTick(expiry), g_timerSeq++};
    g_timerQueue[key] = timer;
    g_timerKeys[timer] = key;
    timer->Header.Inserted = 1;
    timer->DueTime.QuadPart = (ULONGLONG)key.expiry;
}

// Runs the DPC only if the queuing that asked for it still stands. Queued with generation 5,
// removed (6) and queued again (7), the run carrying 5 returns and the run carrying 7 calls the
// routine.
void RunDpc(PKDPC dpc, uint64_t generation)
{
    auto it = g_dpcs.find(dpc);
    if (it == g_dpcs.end() || !it->second.queued || it->second.generation != generation)
        return;
    // Cleared before the call so that the routine can queue its own DPC again.
    it->second.queued = false;
    dpc->DpcData = nullptr;
    DriverScope scope(it->second.driver);
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
}

void Expire(PKTIMER timer, LONGLONG expiry)
{
    RemoveTimer(timer);
    timer->Header.SignalState = 1;
    ReleaseWaiters(timer);   /* a synchronization timer goes to its first waiter and stays not signalled */
    // The next period counts from the expiry being handled, not from the clock, so late handling
    // does not push it back. Inserting before the DPC is queued lets that DPC cancel the timer.
    if (timer->Period > 0)
        InsertTimer(timer, expiry + (LONGLONG)timer->Period * kMillisecond);
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // The system time is passed in two halves as the arguments. If the DPC is still queued
        // from an earlier expiry, this call changes nothing and one run serves both.
        KeInsertQueueDpc(timer->Dpc, (PVOID)(ULONG_PTR)now.LowPart, (PVOID)(ULONG_PTR)(ULONG)now.HighPart);
    }
}

}  // namespace

namespace ntm {

void ExpireTimers()
{
    // The head is fetched anew each round because Expire alters the queue. A periodic timer that
    // is several periods behind comes round again until its next expiry lies in the future.
    while (!g_timerQueue.empty() && g_timerQueue.begin()->first.expiry <= Sched().Now()) {
        auto first = g_timerQueue.begin();
        Expire(first->second, first->first.expiry);
    }
}

// Returns -1 when no timer is set.
LONGLONG NextTimerExpiry() { return g_timerQueue.empty() ? -1 : g_timerQueue.begin()->first.expiry; }

void ExpireTimerNow(PKTIMER timer)
{
    auto it = g_timerKeys.find(timer);
    if (it == g_timerKeys.end())
        return;
    // Copied out because Expire erases the entry that holds it.
    LONGLONG expiry = it->second.expiry;
    Sched().AdvanceClockTo(expiry);
    Expire(timer, expiry);
    // At DISPATCH_LEVEL or above Expire leaves the DPC queued, so it is forced here; if it has
    // already run, RunDpcNow does nothing.
    if (timer->Dpc != nullptr)
        RunDpcNow(timer->Dpc);
}

void RunDpcNow(PKDPC dpc)
{
    auto it = g_dpcs.find(dpc);
    // Passing the current generation makes RunDpc accept the call. The work still held by the
    // scheduler later finds the queued flag cleared and returns.
    if (it != g_dpcs.end() && it->second.queued)
        RunDpc(dpc, it->second.generation);
}

void ResetTimersAndDpcs()
{
    g_timerQueue.clear();
    g_timerKeys.clear();
    g_dpcs.clear();
    g_timerSeq = 0;
    g_dpcGeneration = 0;
}

/* Looks up only the freed range: a set timer or a queued DPC in it is a stop; the other DPCs
 * there are forgotten (their memory may become anything, a new DPC included). */
void CheckFreedTimersAndDpcs(const char *begin, size_t size)
{
    // The range is half open: 0x40 bytes at 0x1000 cover an object starting at 0x103F but not one
    // at 0x1040. Both maps are ordered by address, so the search starts at the first entry inside.
    char *first = const_cast<char *>(begin), *end = first + size;
    auto timer = g_timerKeys.lower_bound(reinterpret_cast<PKTIMER>(first));
    if (timer != g_timerKeys.end() && timer->first < reinterpret_cast<PKTIMER>(end))
        Stop(Rule::PoolFreeWithActiveObject, "KTIMER@" + Hex(timer->first), "freed pool holds a set timer");
    auto dpc = g_dpcs.lower_bound(reinterpret_cast<PKDPC>(first));
    while (dpc != g_dpcs.end() && dpc->first < reinterpret_cast<PKDPC>(end)) {
        if (dpc->second.queued)
            Stop(Rule::PoolFreeWithActiveObject, "KDPC@" + Hex(dpc->first), "freed pool holds a queued DPC");
        dpc = g_dpcs.erase(dpc);
    }
}

}  // namespace ntm

extern "C" {

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    // Going on would clear Inserted and the due time while both maps still list the timer.
    if (g_timerKeys.count(Timer))
        Stop(Rule::InvalidParameter, "KTIMER@" + Hex(Timer), "KeInitializeTimer on a timer that is set");
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer");
    if (Period < 0)
        Stop(Rule::InvalidParameter, "KeSetTimerEx", "negative period");
    // Setting a timer that is already set replaces its due time; the old entry must be gone before
    // InsertTimer or Expire runs.
    BOOLEAN wasSet = RemoveTimer(Timer) ? TRUE : FALSE;
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    LONGLONG now = Sched().Now();
    // Negative is relative, zero is at once, positive is an absolute system time, turned into
    // clock time by subtracting the boot time. With the clock at 5000, -10000 gives 15000.
    LONGLONG t = DueTime.QuadPart;
    /* A relative time beyond the clock's range expires at its end, never at once. */
    LONGLONG expiry = t < 0 ? (now > MAXLONGLONG + t ? MAXLONGLONG : now - t) : t == 0 ? now : t - BootSystemTime();
    // A time already reached expires inside this call, without waiting for a tick; a period then
    // counts from now.
    if (expiry <= now)
        Expire(Timer, now);
    else
        InsertTimer(Timer, expiry);
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    // Only the timer is taken out: a DPC it has already queued still runs, and the signal state is
    // kept.
    return RemoveTimer(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    auto it = g_dpcs.find(Dpc);
    if (it != g_dpcs.end() && it->second.queued)
        Stop(Rule::InvalidParameter, "KDPC@" + Hex(Dpc), "KeInitializeDpc on a queued DPC");
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Next = nullptr;
    Dpc->ProcessorHistory = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    DpcState &state = g_dpcs[Dpc];
    state.queued = false;
    // A fresh generation keeps runs queued before this initialisation from matching.
    state.generation = ++g_dpcGeneration;
    state.driver = CurrentDriver();
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    NoteRoutineCalled("KeInsertQueueDpc");
    auto it = g_dpcs.find(Dpc);
    if (it == g_dpcs.end())
        Stop(Rule::InvalidParameter, "KDPC@" + Hex(Dpc), "KeInsertQueueDpc on a DPC never initialised");
    // A DPC is queued once at a time; the arguments of the first call stay in force.
    if (it->second.queued)
        return FALSE;
    it->second.queued = true;
    uint64_t generation = it->second.generation = ++g_dpcGeneration;
    Dpc->DpcData = Dpc;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    // This comes last because below DISPATCH_LEVEL the DPC may run inside this call and needs the
    // flag, generation and arguments in place.
    Sched().QueueDpcWork([Dpc, generation] { RunDpc(Dpc, generation); }, Dpc->Importance == 2);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    NoteRoutineCalled("KeRemoveQueueDpc");
    auto it = g_dpcs.find(Dpc);
    if (it == g_dpcs.end() || !it->second.queued)
        return FALSE;
    it->second.queued = false;
    // The scheduler's work item is not withdrawn; the new generation makes it do nothing, even if
    // the DPC is queued again before it runs.
    it->second.generation = ++g_dpcGeneration;
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs(void)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    Sched().RunPendingDpcs();
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = BootSystemTime() + Sched().Now(); }

// Counts whole ticks since boot; a part of a tick is dropped.
VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = Sched().Now() / kTimeIncrement; }

ULONG KeQueryTimeIncrement(void) { return (ULONG)kTimeIncrement; }

ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)Sched().Now(); }

}  // extern "C"
