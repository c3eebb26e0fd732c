/*
 * The model's one simulated processor. Every passive-level context (the test's own
 * thread, application threads, system worker threads) is an OS thread, but only the
 * context holding the baton runs. A context gives the processor up only by waiting;
 * the scheduler then runs queued DPCs, fires due timers and device events, readies
 * satisfied waits in a fixed order, and advances the virtual clock when nothing can run.
 */
#pragma once

#include "internal.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ntm {

/* Unwinds a context the model has aborted (shutdown, or a verifier stop in it). */
struct ContextAbort {};

enum class ContextKind { Main, Thread, Worker };
enum class ContextState { Running, Ready, Blocked, Finished };

/* What a blocked context waits for. */
struct WaitSpec {
    std::vector<PVOID> objects;        // dispatcher objects (events, mutexes, timers)
    WAIT_TYPE type = WaitAny;
    bool hasDeadline = false;          // a time-out, in interrupt time
    LONGLONG deadline = 0;
    std::function<bool()> condition;   // a model condition (work queue, test predicate)
    bool idle = false;                 // satisfied when the system is idle up to idleHorizon
    LONGLONG idleHorizon = 0;
    std::string what;                  // for deadlock reports
};

struct Context {
    int id = 0;
    std::string name;
    ContextKind kind = ContextKind::Main;
    ContextState state = ContextState::Running;
    KIRQL irql = PASSIVE_LEVEL;

    std::condition_variable cv;
    bool baton = false;
    bool abort = false;     // unwind at the next resume
    bool started = false;
    std::thread thread;
    std::function<void()> body;

    WaitSpec wait;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    uint64_t waitSeq = 0;                  // when the current wait began (waiters are served in this order)

    std::vector<PKSPIN_LOCK> heldLocks;
    std::vector<PDRIVER_OBJECT> drivers;   // driver attribution stack
    LONGLONG stallAtDispatch = 0;          // stall time since the IRQL was last below DISPATCH

    bool forced = false;                   // runs forced work while the context it interrupted is held
    int workQueue = -1;                    // for workers: the queue served
    bool idleWorker = false;               // for workers: waiting for an item
    std::function<void()> workItem;        // for workers: the item handed over
};

class Scheduler {
public:
    Context *Current() const { return current_; }
    Context *Main() const { return main_; }
    LONGLONG Now() const { return now_; }

    /* Blocks the current context until its wait is satisfied; returns the wait status. */
    NTSTATUS Block(WaitSpec spec);

    /* A context whose wait has just been satisfied becomes ready (used by the wait engine). */
    void MakeReady(Context *ctx, NTSTATUS status);

    Context *CreateContext(const std::string &name, ContextKind kind, std::function<void()> body);

    /* DPC-level work: KDPCs and model events, run in the current context at DISPATCH_LEVEL. */
    void QueueDpcWork(std::function<void()> fn, bool front = false);
    void RunPendingDpcs();
    bool DpcsPending() const { return !dpcs_.empty(); }

    /* Model events at a given interrupt time (device events; expiring timers register too). */
    void ScheduleAt(LONGLONG at, std::function<void()> fn);
    /* Runs the earliest scheduled event now in the current context, the clock moved on to its
     * time if that is later; false when none is scheduled. */
    bool RunNextEventNow();
    /* Moves the clock on to `at` if that is later (forced work that happens early). */
    void AdvanceClockTo(LONGLONG at);

    /* Holds the current context, as another processor interrupts nothing but runs beside it: body
     * runs in a new context (name) until it returns or waits, then the held context goes on first.
     * False (body not run) where the model cannot hold the current context. */
    bool RunBeside(const std::string &name, std::function<void()> body);

    void Boot(int workersPerQueue);
    void Shutdown();

    std::vector<Context *> Contexts() const;
    void NoteStopInOtherContext();

    /* Livelock guard for stalls at DISPATCH_LEVEL. */
    void NoteDispatchStall(LONGLONG delta);

private:
    void Reschedule();
    void HandOff(Context *next, std::unique_lock<std::mutex> &lk);
    void ThreadEntry(Context *ctx);
    bool AdvanceClock();
    [[noreturn]] void ReportDeadlock(const char *why);
    LONGLONG NextEventTime();
    void RunDueEvents();

    std::mutex mutex_;
    Context *current_ = nullptr;
    Context *main_ = nullptr;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::deque<Context *> ready_;
    std::deque<std::function<void()>> dpcs_;
    struct Timed {
        LONGLONG at;
        uint64_t seq;
        std::function<void()> fn;
    };
    std::vector<Timed> events_;   // kept sorted by (at, seq)
    uint64_t eventSeq_ = 0;
    uint64_t waitSeq_ = 0;
    LONGLONG now_ = 0;
    LONGLONG lastPassiveRun_ = 0;
    uint64_t dpcsWithoutProgress_ = 0;
    bool shuttingDown_ = false;
    bool inWaitSweep_ = false;
    int nextId_ = 0;
    bool inDpcs_ = false;
};

Scheduler &Sched();

/* The parts of the kernel the scheduler calls back into. */
bool TrySatisfyWait(Context *ctx);   // dispatcher waits: consumes what it waited for
bool SatisfyWaitObjects(Context *ctx, const WaitSpec &w);   // the objects part alone
void ReleaseWaiters(PVOID object);   // an object was signalled: hand it to its waiters
void ExpireTimers();                 // timers due by now: signal and queue their DPCs
LONGLONG NextTimerExpiry();          // interrupt time of the next expiry, or -1
bool GrowWorkers();                  // adds a worker to a queue whose workers are all blocked

/* The interrupt-time tick at which a timer due at `due` expires (the first tick at or after it). */
LONGLONG RoundUpToTick(LONGLONG due);
constexpr LONGLONG kTimeIncrement = 156250;  // 15.625 ms, the clock tick
/* System time (100 ns since 1601) at boot. */
LONGLONG BootSystemTime();

}  // namespace ntm
