/*
 * The scheduler of the one simulated processor: baton passing between contexts,
 * the DPC queue, device events on the virtual clock, satisfied waits readied in a
 * fixed order, the clock advanced only when nothing can run, and deadlock and
 * livelock reports.
 */
#include "scheduler.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace ntm {

namespace {
Scheduler g_scheduler;
bool g_mainStopPending = false;

/* Time without passive-level progress after which waiting only on periodic timers is a deadlock. */
constexpr LONGLONG kPeriodicOnlyBound = 3600 * kSecond;
/* DPC runs at one virtual instant without passive progress after which the model reports a livelock. */
constexpr uint64_t kDpcLivelockBound = 200000;
/* Stall time at DISPATCH_LEVEL after which the model reports a livelock. */
constexpr LONGLONG kDispatchStallBound = kSecond;
}  // namespace

Scheduler &Sched() { return g_scheduler; }

LONGLONG RoundUpToTick(LONGLONG due)
{
    if (due <= 0)
        return 0;
    if (due > MAXLONGLONG - kTimeIncrement)
        return (MAXLONGLONG / kTimeIncrement) * kTimeIncrement;   /* the last tick the clock can reach */
    return ((due + kTimeIncrement - 1) / kTimeIncrement) * kTimeIncrement;
}

LONGLONG BootSystemTime()
{
    /* 2026-01-01 00:00:00 UTC in 100-ns units since 1601-01-01. */
    return 134118144000000000LL;
}

void Scheduler::Boot(int /*workersPerQueue*/)
{
    contexts_.clear();
    ready_.clear();
    dpcs_.clear();
    events_.clear();
    eventSeq_ = 0;
    waitSeq_ = 0;
    now_ = 0;
    lastPassiveRun_ = 0;
    dpcsWithoutProgress_ = 0;
    shuttingDown_ = false;
    nextId_ = 0;
    inDpcs_ = false;
    inWaitSweep_ = false;
    g_mainStopPending = false;
    auto main = std::make_unique<Context>();
    main->id = nextId_++;
    main->name = "test";
    main->kind = ContextKind::Main;
    main->state = ContextState::Running;
    main->baton = true;
    main->started = true;
    main_ = main.get();
    current_ = main_;
    contexts_.push_back(std::move(main));
}

Context *Scheduler::CreateContext(const std::string &name, ContextKind kind, std::function<void()> body)
{
    auto ctx = std::make_unique<Context>();
    ctx->id = nextId_++;
    ctx->name = name;
    ctx->kind = kind;
    ctx->state = ContextState::Ready;
    ctx->body = std::move(body);
    Context *raw = ctx.get();
    contexts_.push_back(std::move(ctx));
    ready_.push_back(raw);
    return raw;
}

std::vector<Context *> Scheduler::Contexts() const
{
    std::vector<Context *> out;
    for (const auto &c : contexts_)
        out.push_back(c.get());
    return out;
}

void Scheduler::MakeReady(Context *ctx, NTSTATUS status)
{
    ctx->waitStatus = status;
    ctx->state = ContextState::Ready;
    ctx->wait = WaitSpec();
    ready_.push_back(ctx);
}

NTSTATUS Scheduler::Block(WaitSpec spec)
{
    Context *self = current_;
    self->wait = std::move(spec);
    self->waitSeq = waitSeq_++;
    self->waitStatus = STATUS_PENDING;
    self->state = ContextState::Blocked;
    Reschedule();
    return self->waitStatus;
}

void Scheduler::QueueDpcWork(std::function<void()> fn, bool front)
{
    if (front)
        dpcs_.push_front(std::move(fn));
    else
        dpcs_.push_back(std::move(fn));
    if (current_ != nullptr && current_->irql < DISPATCH_LEVEL && !inDpcs_)
        RunPendingDpcs();
}

/* The DPC queue belongs to the processor: forced work beside a held context leaves it alone. */
void Scheduler::RunPendingDpcs()
{
    if (inDpcs_ || dpcs_.empty() || current_ == nullptr || current_->forced)
        return;
    Context *self = current_;
    KIRQL saved = self->irql;
    size_t locks = self->heldLocks.size();
    size_t drivers = self->drivers.size();
    inDpcs_ = true;
    self->irql = DISPATCH_LEVEL;
    struct Restore {
        Scheduler *s;
        Context *c;
        KIRQL irql;
        ~Restore()
        {
            s->inDpcs_ = false;
            c->irql = irql;
        }
    } restore{this, self, saved};
    while (!dpcs_.empty()) {
        std::function<void()> fn = std::move(dpcs_.front());
        dpcs_.pop_front();
        fn();
        if (self->irql != DISPATCH_LEVEL || self->heldLocks.size() != locks) {
            Stop(Rule::IrqlNotLowered, "", "a DPC returned at IRQL " + std::to_string(self->irql) +
                                               (self->heldLocks.size() != locks ? " holding a spin lock" : ""));
        }
        self->drivers.resize(drivers);
        if (++dpcsWithoutProgress_ > kDpcLivelockBound)
            Stop(Rule::Livelock, "", "DPCs keep running without the clock or any passive context moving");
    }
}

void Scheduler::ScheduleAt(LONGLONG at, std::function<void()> fn)
{
    Timed t{at, eventSeq_++, std::move(fn)};
    auto pos = std::upper_bound(events_.begin(), events_.end(), t, [](const Timed &a, const Timed &b) {
        return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    events_.insert(pos, std::move(t));
}

bool Scheduler::RunNextEventNow()
{
    if (events_.empty())
        return false;
    Timed t = std::move(events_.front());
    events_.erase(events_.begin());
    AdvanceClockTo(t.at);
    t.fn();
    return true;
}

void Scheduler::AdvanceClockTo(LONGLONG at)
{
    if (at > now_)
        now_ = at;
}

bool Scheduler::RunBeside(const std::string &name, std::function<void()> body)
{
    Context *self = current_;
    if (self == nullptr || shuttingDown_ || inWaitSweep_)
        return false;
    Context *other = CreateContext(name, ContextKind::Thread, std::move(body));
    ready_.pop_back();
    other->forced = true;
    other->state = ContextState::Running;
    /* Held, not waiting: whatever state it was in (a wait it was about to begin, running the DPCs
     * on its way to it) is put back when it goes on. */
    ContextState savedState = self->state;
    WaitSpec savedWait = std::move(self->wait);
    NTSTATUS savedStatus = self->waitStatus;
    self->state = ContextState::Ready;
    self->wait = WaitSpec();
    ready_.push_front(self);
    {
        std::unique_lock<std::mutex> lk(mutex_);
        HandOff(other, lk);
    }
    other->forced = false;
    self->state = savedState;
    self->wait = std::move(savedWait);
    self->waitStatus = savedStatus;
    return true;
}

/* Due timers expire, then due device events run (each its DPC), in order of time and, at one
 * instant, of scheduling; when both fall due at one instant the boot's seed may let the device
 * events go first, as an interrupt on another processor could. */
void Scheduler::RunDueEvents()
{
    LONGLONG timer = NextTimerExpiry();
    bool eventsDue = !events_.empty() && events_.front().at <= now_;
    bool eventsFirst = eventsDue && timer >= 0 && timer <= now_ && PerturbedChoice(2) == 1;
    if (!eventsFirst)
        ExpireTimers();
    while (!events_.empty() && events_.front().at <= now_) {
        std::function<void()> fn = std::move(events_.front().fn);
        events_.erase(events_.begin());
        QueueDpcWork(std::move(fn));
    }
    if (eventsFirst)
        ExpireTimers();
}

LONGLONG Scheduler::NextEventTime()
{
    LONGLONG next = -1;
    auto consider = [&next](LONGLONG t) {
        if (t >= 0 && (next < 0 || t < next))
            next = t;
    };
    if (!events_.empty())
        consider(events_.front().at);
    consider(NextTimerExpiry());
    for (const auto &c : contexts_) {
        if (c->state == ContextState::Blocked && c->wait.hasDeadline)
            consider(c->wait.deadline);
    }
    return next;
}

bool Scheduler::AdvanceClock()
{
    LONGLONG next = NextEventTime();
    if (next < 0)
        return false;
    bool mainUnbounded = main_->state == ContextState::Blocked && !main_->wait.hasDeadline && !main_->wait.idle;
    if (mainUnbounded && next - lastPassiveRun_ > kPeriodicOnlyBound)
        return false;
    if (next > now_) {
        now_ = next;
        dpcsWithoutProgress_ = 0;
    }
    return true;
}

void Scheduler::NoteDispatchStall(LONGLONG delta)
{
    Context *self = current_;
    now_ += delta;
    self->stallAtDispatch += delta;
    if (self->stallAtDispatch > kDispatchStallBound) {
        self->stallAtDispatch = 0;
        Stop(Rule::Livelock, "", "a stall loop at DISPATCH_LEVEL passed one virtual second");
    }
}

void Scheduler::ReportDeadlock(const char *why)
{
    std::ostringstream out;
    out << why << ":";
    for (const auto &c : contexts_) {
        if (c->state != ContextState::Blocked || c->idleWorker)
            continue;
        out << " [" << c->name << " waits for " << (c->wait.what.empty() ? "?" : c->wait.what) << "]";
    }
    Stop(Rule::Deadlock, "", out.str());
}

void Scheduler::NoteStopInOtherContext()
{
    g_mainStopPending = true;
    if (main_->state == ContextState::Blocked) {
        main_->waitStatus = STATUS_ABANDONED;
        main_->state = ContextState::Ready;
        main_->wait = WaitSpec();
        ready_.push_front(main_);
    }
}

void Scheduler::Reschedule()
{
    Context *self = current_;
    for (;;) {
        if (shuttingDown_) {
            Context *next = main_;
            std::unique_lock<std::mutex> lk(mutex_);
            HandOff(next, lk);
            return;
        }
        /* A context spinning at DISPATCH_LEVEL, or running beside a held one, runs no DPCs. */
        bool runsDpcs = self->irql < DISPATCH_LEVEL && !self->forced && !inDpcs_;
        if (runsDpcs)
            RunPendingDpcs();
        RunDueEvents();
        if (runsDpcs && DpcsPending())
            continue;
        {
            inWaitSweep_ = true;
            struct Sweep {
                bool &flag;
                ~Sweep() { flag = false; }
            } sweep{inWaitSweep_};
            for (const auto &c : contexts_) {
                if (c->state == ContextState::Blocked && !c->wait.idle && TrySatisfyWait(c.get()))
                    MakeReady(c.get(), c->waitStatus);
            }
        }
        if (!ready_.empty()) {
            /* The first ready context, or, with a seed, any of them: ready contexts would run
             * on other processors in an order nobody fixes. A pending stop goes first, and so
             * does the context that forced work was run beside. */
            size_t pick = g_mainStopPending || self->forced ? 0 : (size_t)PerturbedChoice(ready_.size());
            Context *next = ready_[pick];
            ready_.erase(ready_.begin() + (long)pick);
            next->state = ContextState::Running;
            if (!(next->kind == ContextKind::Worker && next->idleWorker))
                lastPassiveRun_ = now_;
            dpcsWithoutProgress_ = 0;
            if (next == self) {
                if (self->kind == ContextKind::Main && g_mainStopPending) {
                    g_mainStopPending = false;
                    throw VerifierStop(Stops().back());
                }
                if (self->abort)
                    throw ContextAbort();
                return;
            }
            std::unique_lock<std::mutex> lk(mutex_);
            HandOff(next, lk);
            return;
        }
        if (GrowWorkers())
            continue;
        if (main_->state == ContextState::Blocked && main_->wait.idle) {
            LONGLONG next = NextEventTime();
            if (next < 0 || next > main_->wait.idleHorizon) {
                MakeReady(main_, STATUS_SUCCESS);
                continue;
            }
        }
        if (!AdvanceClock()) {
            if (main_->state == ContextState::Blocked) {
                try {
                    ReportDeadlock("deadlock: every context waits and nothing can wake it");
                } catch (const ContextAbort &) {
                    /* The stop has readied the test's context; hand over to it. */
                } catch (const VerifierStop &) {
                    throw;
                }
                continue;
            }
            /* Only a finished context is left holding the processor: give it to the test. */
            std::unique_lock<std::mutex> lk(mutex_);
            HandOff(main_, lk);
            return;
        }
    }
}

void Scheduler::HandOff(Context *next, std::unique_lock<std::mutex> &lk)
{
    Context *self = current_;
    self->baton = false;
    next->baton = true;
    current_ = next;
    if (!next->started) {
        next->started = true;
        next->thread = std::thread(&Scheduler::ThreadEntry, this, next);
    } else {
        next->cv.notify_one();
    }
    if (self->state == ContextState::Finished)
        return;
    self->cv.wait(lk, [self] { return self->baton; });
    lk.unlock();
    if (self->kind == ContextKind::Main && g_mainStopPending && !shuttingDown_) {
        g_mainStopPending = false;
        throw VerifierStop(Stops().back());
    }
    if (self->abort)
        throw ContextAbort();
}

void Scheduler::ThreadEntry(Context *ctx)
{
    {
        std::unique_lock<std::mutex> lk(mutex_);
        ctx->cv.wait(lk, [ctx] { return ctx->baton; });
    }
    try {
        if (!ctx->abort)
            ctx->body();
    } catch (const ContextAbort &) {
    } catch (const VerifierStop &) {
    }
    ctx->state = ContextState::Finished;
    ctx->irql = PASSIVE_LEVEL;
    ctx->heldLocks.clear();
    ctx->drivers.clear();
    try {
        Reschedule();
    } catch (const ContextAbort &) {
    } catch (const VerifierStop &) {
    }
}

void Scheduler::Shutdown()
{
    shuttingDown_ = true;
    dpcs_.clear();
    events_.clear();
    for (const auto &c : contexts_) {
        Context *ctx = c.get();
        if (ctx == main_ || ctx->state == ContextState::Finished)
            continue;
        ctx->abort = true;
        if (!ctx->started) {
            ctx->state = ContextState::Finished;
            continue;
        }
        main_->state = ContextState::Blocked;
        std::unique_lock<std::mutex> lk(mutex_);
        HandOff(ctx, lk);
        main_->state = ContextState::Running;
    }
    for (const auto &c : contexts_) {
        if (c->thread.joinable())
            c->thread.join();
    }
    contexts_.clear();
    ready_.clear();
    main_ = nullptr;
    current_ = nullptr;
    shuttingDown_ = false;
}

/* ---- Test-facing controls ---- */

LONGLONG Now() { return Sched().Now(); }

void RunUntilIdle(LONGLONG horizon)
{
    WaitSpec spec;
    spec.idle = true;
    spec.idleHorizon = Sched().Now() + horizon;
    spec.what = "the system to go idle";
    Sched().Block(std::move(spec));
}

void AdvanceTime(LONGLONG delta)
{
    WaitSpec spec;
    spec.hasDeadline = true;
    spec.deadline = Sched().Now() + delta;
    spec.what = "the test's clock advance";
    Sched().Block(std::move(spec));
}

bool RunUntil(const std::function<bool()> &pred, LONGLONG timeout)
{
    if (pred())
        return true;
    WaitSpec spec;
    spec.condition = pred;
    spec.hasDeadline = true;
    spec.deadline = Sched().Now() + timeout;
    spec.what = "a test condition";
    return Sched().Block(std::move(spec)) == STATUS_SUCCESS;
}

bool Thread::Done() const { return ctx_ == nullptr || static_cast<Context *>(ctx_)->state == ContextState::Finished; }

void Thread::Join()
{
    Context *ctx = static_cast<Context *>(ctx_);
    if (ctx == nullptr || ctx->state == ContextState::Finished)
        return;
    WaitSpec spec;
    spec.condition = [ctx] { return ctx->state == ContextState::Finished; };
    spec.what = "thread " + ctx->name + " to return";
    Sched().Block(std::move(spec));
}

Thread StartThread(const std::string &name, std::function<void()> body)
{
    Thread t;
    t.ctx_ = Sched().CreateContext(name, ContextKind::Thread, std::move(body));
    return t;
}

void ScheduleDeviceEvent(LONGLONG at, std::function<void()> fn) { Sched().ScheduleAt(at, std::move(fn)); }

void RunAtIrql(KIRQL irql, const std::function<void()> &fn)
{
    KIRQL old;
    KeRaiseIrql(irql, &old);
    fn();
    KeLowerIrql(old);
}

}  // namespace ntm
