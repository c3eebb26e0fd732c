/* FwTimer: re-arming, cancelling in every phase, and the passive layer. */
#include "framework_fixture.h"

#include <ntmodel/force.h>

namespace fwtest {
namespace {

using TimerTest = FrameworkTest;

struct Expiries {
    std::vector<LONGLONG> at;
    std::vector<KIRQL> irql;
};

void RecordExpiry(FwTimer *, PVOID context)
{
    auto *e = static_cast<Expiries *>(context);
    e->at.push_back(ntm::Now());
    e->irql.push_back(KeGetCurrentIrql());
}

TEST_F(TimerTest, APeriodicTimerReArmsAfterEachExpiryAndAOneShotDoesNot)
{
    Expiries periodic, once;
    FwTimer p, o;
    ORVAUSB_InitDpcTimer(&p, RecordExpiry, &periodic, nullptr);
    ORVAUSB_InitDpcTimer(&o, RecordExpiry, &once, nullptr);
    ORVAUSB_ArmTimer(&p, 100, TRUE);
    ORVAUSB_ArmTimer(&o, 100, FALSE);
    ntm::AdvanceTime(1050 * ntm::kMillisecond);
    ASSERT_GE(periodic.at.size(), 9u);
    for (size_t i = 1; i < periodic.at.size(); i++) {
        LONGLONG gap = periodic.at[i] - periodic.at[i - 1];
        EXPECT_GE(gap, 100 * ntm::kMillisecond);
        EXPECT_LT(gap, 120 * ntm::kMillisecond);
    }
    for (KIRQL irql : periodic.irql)
        EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_EQ(once.at.size(), 1u);
    EXPECT_EQ(o.InFlight, 0);
    EXPECT_EQ(p.InFlight, 1);
    ORVAUSB_CancelTimer(&p);
    EXPECT_EQ(p.InFlight, 0);
}

TEST_F(TimerTest, NoRearmStopsArmingAndReArming)
{
    Expiries e;
    FwTimer t;
    ORVAUSB_InitDpcTimer(&t, RecordExpiry, &e, nullptr);
    ORVAUSB_ArmTimer(&t, 50, TRUE);
    ntm::AdvanceTime(200 * ntm::kMillisecond);
    size_t before = e.at.size();
    EXPECT_GE(before, 2u);
    t.NoRearm = TRUE;
    ntm::AdvanceTime(200 * ntm::kMillisecond);
    EXPECT_EQ(e.at.size(), before + 1);  // the expiry already armed, then no more
    ORVAUSB_ArmTimer(&t, 10, FALSE);
    ntm::AdvanceTime(100 * ntm::kMillisecond);
    EXPECT_EQ(e.at.size(), before + 1);
    EXPECT_EQ(t.InFlight, 0);
}

TEST_F(TimerTest, CancelAfterTheDpcHasReArmedEndsTheTimer)
{
    Expiries e;
    FwTimer t;
    ORVAUSB_InitDpcTimer(&t, RecordExpiry, &e, nullptr);
    ORVAUSB_ArmTimer(&t, 100, TRUE);
    ntm::AdvanceTime(250 * ntm::kMillisecond);
    ASSERT_EQ(e.at.size(), 2u);
    ORVAUSB_CancelTimer(&t);
    EXPECT_EQ(t.InFlight, 0);
    ntm::AdvanceTime(500 * ntm::kMillisecond);
    EXPECT_EQ(e.at.size(), 2u);
}

/* A periodic timer whose second expiry is cancelled from another processor while its DPC,
 * done with the callback, is about to re-arm. */
struct ReArmRace {
    Expiries expiries;
    FwTimer *timer = nullptr;
    ntm::Forcing cancel;
    bool cancelReturned = false;
    LONG inFlightAtReturn = -1;
};

void ExpireAndCancelAtTheReArm(FwTimer *timer, PVOID context)
{
    auto *race = static_cast<ReArmRace *>(context);
    RecordExpiry(timer, &race->expiries);
    if (race->expiries.at.size() != 2)
        return;
    /* The DPC's next kernel call is the re-arm. */
    race->cancel = ntm::ForceAtCall("KeSetTimer", ntm::forced::Call([race] {
        ORVAUSB_CancelTimer(race->timer);
        race->cancelReturned = true;
        race->inFlightAtReturn = race->timer->InFlight;
    }));
}

/* The cancel finds the timer neither set nor queued while the DPC still runs: it returns only
 * once the DPC has re-armed and that expiry is taken back, so nothing of the timer runs after. */
TEST_F(TimerTest, ACancelWhileTheDpcReArmsOnAnotherProcessorWaitsAndTakesTheReArmBack)
{
    ReArmRace race;
    FwTimer t;
    race.timer = &t;
    ORVAUSB_InitDpcTimer(&t, ExpireAndCancelAtTheReArm, &race, nullptr);
    ORVAUSB_ArmTimer(&t, 100, TRUE);
    ntm::AdvanceTime(250 * ntm::kMillisecond);
    ASSERT_TRUE(race.cancel.Ran());
    ASSERT_TRUE(race.cancelReturned);
    EXPECT_EQ(race.inFlightAtReturn, 0) << "the cancel returned with the DPC still under way";
    ntm::AdvanceTime(500 * ntm::kMillisecond);
    EXPECT_EQ(race.expiries.at.size(), 2u) << "the timer ran after its cancel had returned";
    EXPECT_EQ(t.InFlight, 0);
}

/* At DISPATCH_LEVEL the timer has expired and its DPC waits on this processor for the IRQL to
 * drop: a cancel that spun until the DPC had run would never end, so it takes the DPC back. */
TEST_F(TimerTest, CancelAtDispatchLevelWhileItsDpcIsQueuedTakesTheDpcBack)
{
    Expiries e;
    FwTimer t;
    ORVAUSB_InitDpcTimer(&t, RecordExpiry, &e, nullptr);
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
        ORVAUSB_ArmTimer(&t, 0, FALSE);
        ASSERT_NE(t.Dpc.DpcData, nullptr);
        ORVAUSB_CancelTimer(&t);
        EXPECT_EQ(t.InFlight, 0);
    });
    ntm::RunUntilIdle();
    EXPECT_TRUE(e.at.empty());
    EXPECT_EQ(t.InFlight, 0);
}

struct PassiveRuns {
    int runs = 0;
    bool running = false;
    bool overlapped = false;
    KIRQL irql = HIGH_LEVEL;
    LONGLONG runTime = 0;
    LONGLONG lastEnd = 0;
};

void PassiveCallback(FwTimer *, PVOID context)
{
    auto *r = static_cast<PassiveRuns *>(context);
    r->overlapped = r->overlapped || r->running;
    r->running = true;
    r->irql = KeGetCurrentIrql();
    r->runs++;
    if (r->runTime > 0) {
        LARGE_INTEGER delay;
        delay.QuadPart = -r->runTime;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    r->running = false;
    r->lastEnd = ntm::Now();
}

/* The passive layer runs its callback at PASSIVE_LEVEL; the cancel waits until a run in
 * progress has ended. */
TEST_F(TimerTest, ThePassiveLayerRunsAtPassiveLevelAndItsCancelWaitsForTheRun)
{
    PassiveRuns r;
    r.runTime = 40 * ntm::kMillisecond;
    FwTimer t;
    ORVAUSB_InitTimer(&t, PassiveCallback, &r, nullptr);
    ORVAUSB_ArmPassiveTimer(&t, 100, TRUE);
    ntm::RunUntil([&] { return r.runs == 3 && r.running; });
    ASSERT_TRUE(r.running);
    EXPECT_EQ(r.irql, PASSIVE_LEVEL);
    ORVAUSB_CancelTimerAndWait(&t);
    EXPECT_FALSE(r.running);
    EXPECT_GE(ntm::Now() - r.lastEnd, 100 * ntm::kMillisecond);
    EXPECT_EQ(t.Busy, 0);
    ntm::AdvanceTime(1000 * ntm::kMillisecond);
    EXPECT_EQ(r.runs, 3);
}

/* Expiries that come faster than the passive callback runs do not queue its one work item
 * again while it is queued or running; the runs never overlap. */
TEST_F(TimerTest, ThePassiveWorkItemIsNeverQueuedTwice)
{
    PassiveRuns r;
    r.runTime = 50 * ntm::kMillisecond;
    FwTimer t;
    ORVAUSB_InitTimer(&t, PassiveCallback, &r, nullptr);
    ORVAUSB_ArmTimer(&t, 10, TRUE);
    ntm::AdvanceTime(300 * ntm::kMillisecond);
    EXPECT_GE(r.runs, 3);
    EXPECT_FALSE(r.overlapped);
    ORVAUSB_CancelTimerAndWait(&t);
    EXPECT_EQ(t.InFlight, 0);
    EXPECT_EQ(t.Busy, 0);
}

}  // namespace
}  // namespace fwtest
