/*
 * Forced races: armed points (the nth release of a spin lock, the nth call of a kernel routine)
 * and the work another processor runs there, in a context of its own beside the held one.
 */
#include <ntmodel/force.h>

#include "pool.h"
#include "scheduler.h"

#include <stdexcept>
#include <vector>

namespace ntm {

namespace {

struct ArmedPoint {
    PKSPIN_LOCK lock;        // a release point, or null for a call point
    std::string routine;     // a call point
    int remaining;           // reached when it drops to zero
    ForcedWork work;
    std::shared_ptr<Forcing::State> state;
};

std::vector<ArmedPoint> g_points;
size_t g_callPoints = 0;
size_t g_lockPoints = 0;

/* The work itself, in the context beside the held one. */
void RunWork(const ForcedWork &work)
{
    KIRQL old;
    switch (work.kind) {
    case ForcedWork::Kind::TimerExpiry:
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExpireTimerNow(static_cast<PKTIMER>(work.object));
        KeLowerIrql(old);
        break;
    case ForcedWork::Kind::Dpc:
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        RunDpcNow(static_cast<PKDPC>(work.object));
        KeLowerIrql(old);
        break;
    case ForcedWork::Kind::DeviceEvent:
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Sched().RunNextEventNow();
        KeLowerIrql(old);
        break;
    case ForcedWork::Kind::Cancel:
        IoCancelIrp(static_cast<PIRP>(work.object));
        break;
    case ForcedWork::Kind::WorkItem:
        RunWorkItemNow(work.queue);
        break;
    case ForcedWork::Kind::Call:
        work.call();
        break;
    }
    Context *self = Sched().Current();
    if (self->irql != PASSIVE_LEVEL || !self->heldLocks.empty())
        Stop(Rule::IrqlNotLowered, "", "forced work (" + work.What() + ") returned at IRQL " +
                                           std::to_string(self->irql) +
                                           (self->heldLocks.empty() ? "" : " holding a spin lock"));
}

/* Reaches point i: it is disarmed, and its work runs beside the current context. */
void Reach(size_t i)
{
    ArmedPoint point = std::move(g_points[i]);
    g_points.erase(g_points.begin() + (long)i);
    (point.lock != nullptr ? g_lockPoints : g_callPoints)--;
    std::string where = point.lock != nullptr ? "release of spin lock " + Hex(point.lock) : point.routine;
    ForcedWork work = point.work;
    std::shared_ptr<Forcing::State> state = point.state;
    bool ran = Sched().RunBeside("forced " + work.What() + " at " + where, [work, state] {
        state->ran = true;
        RunWork(work);
    });
    if (!ran) {
        /* The model cannot hold this context here: the point stays armed for its next reach. */
        point.remaining = 1;
        (point.lock != nullptr ? g_lockPoints : g_callPoints)++;
        g_points.insert(g_points.begin() + (long)i, std::move(point));
    }
}

/* Counts a reach of every matching point; the first whose count runs out is reached (another
 * that runs out at the same reach waits for the next one). */
template <typename Matches>
void NoteReach(Matches matches)
{
    if (Sched().Current() == nullptr)
        return;
    size_t reached = g_points.size();
    for (size_t i = 0; i < g_points.size(); i++) {
        if (!matches(g_points[i]) || --g_points[i].remaining > 0)
            continue;
        if (reached == g_points.size())
            reached = i;
        else
            g_points[i].remaining = 1;
    }
    if (reached != g_points.size())
        Reach(reached);
}

Forcing Arm(PKSPIN_LOCK lock, const std::string &routine, ForcedWork work, int nth)
{
    auto state = std::make_shared<Forcing::State>();
    g_points.push_back(ArmedPoint{lock, routine, nth < 1 ? 1 : nth, std::move(work), state});
    (lock != nullptr ? g_lockPoints : g_callPoints)++;
    return Forcing(state);
}

}  // namespace

std::string ForcedWork::What() const
{
    switch (kind) {
    case Kind::TimerExpiry: return "expiry of KTIMER@" + Hex(object);
    case Kind::Dpc: return "KDPC@" + Hex(object);
    case Kind::DeviceEvent: return "device event";
    case Kind::Cancel: return "cancel of IRP@" + Hex(object);
    case Kind::WorkItem: return "work item";
    case Kind::Call: return "test callback";
    }
    return "?";
}

namespace forced {

ForcedWork TimerExpiry(PKTIMER timer) { return ForcedWork{ForcedWork::Kind::TimerExpiry, timer, -1, nullptr}; }
ForcedWork Dpc(PKDPC dpc) { return ForcedWork{ForcedWork::Kind::Dpc, dpc, -1, nullptr}; }
ForcedWork DeviceEvent() { return ForcedWork{ForcedWork::Kind::DeviceEvent, nullptr, -1, nullptr}; }
ForcedWork Cancel(PIRP irp) { return ForcedWork{ForcedWork::Kind::Cancel, irp, -1, nullptr}; }
ForcedWork WorkItem(int queue) { return ForcedWork{ForcedWork::Kind::WorkItem, nullptr, queue, nullptr}; }
ForcedWork Call(std::function<void()> fn) { return ForcedWork{ForcedWork::Kind::Call, nullptr, -1, std::move(fn)}; }

}  // namespace forced

Forcing ForceAtSpinLockRelease(PKSPIN_LOCK lock, ForcedWork work, int nth)
{
    if (lock == nullptr)
        throw std::invalid_argument("ForceAtSpinLockRelease: null lock");
    return Arm(lock, "", std::move(work), nth);
}

Forcing ForceAtCall(const std::string &routine, ForcedWork work, int nth)
{
    return Arm(nullptr, routine, std::move(work), nth);
}

void ClearForcing()
{
    g_points.clear();
    g_callPoints = g_lockPoints = 0;
}

void NoteSpinLockReleased(PKSPIN_LOCK lock)
{
    if (g_lockPoints != 0)
        NoteReach([lock](const ArmedPoint &p) { return p.lock == lock; });
}

void NoteRoutineCalled(const char *routine)
{
    if (g_callPoints != 0)
        NoteReach([routine](const ArmedPoint &p) { return p.lock == nullptr && p.routine == routine; });
}

}  // namespace ntm
