/*
 * The children's idle notifications sent by the test itself (the children's own drivers keep
 * selective suspend off): refusals, holding, the bus device's own request with the last one,
 * the hub's callback walking the children, a suspend abandoned, a cancel deferred while the bus
 * device suspends, the handset gone, a surprise-removed child, and the settle ticks.
 */
#include "suspend_fixture.h"

namespace bustest {
namespace {

class SuspendRequestTest : public SuspendTest {
protected:
    SuspendRequestTest() { QuietChildren(); }

    static PIRP HeldOf(PDEVICE_OBJECT child) { return FunctionOf(child)->HeldIdleIrp; }
};

/* ---- Refusals ---- */

struct RefusalCase {
    const char *name;
    ChildIdleOptions options;
    NTSTATUS status;
};

TEST_F(SuspendRequestTest, MalformedOrCancelledNotificationsAreRefused)
{
    PlugSuspending();
    ChildIdleOptions shortBuffer;
    shortBuffer.length = 8;
    ChildIdleOptions noInfo;
    noInfo.withInfo = false;
    ChildIdleOptions cancelled;
    cancelled.cancelFirst = true;
    const RefusalCase cases[] = {
        {"short buffer", shortBuffer, STATUS_INVALID_PARAMETER},
        {"no callback information", noInfo, STATUS_INVALID_PARAMETER},
        {"already cancelled", cancelled, STATUS_CANCELLED},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildIdleRequestPtr r = Idle(children_[0], c.options);
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), c.status);
        EXPECT_EQ(HeldOf(children_[0]), nullptr);
        EXPECT_EQ(FunctionOf(children_[0])->IdleBusy, 0) << "the next one is accepted";
    }
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
    ChildIdleRequestPtr held = Idle(children_[0]);
    EXPECT_EQ(held->Returned(), STATUS_PENDING);
    EXPECT_FALSE(held->Done());
    ChildIdleRequestPtr second = Idle(children_[0]);
    ASSERT_TRUE(second->Done());
    EXPECT_EQ(second->Status(), STATUS_DEVICE_BUSY);
    EXPECT_NE(HeldOf(children_[0]), nullptr) << "the first stays held";
    EXPECT_TRUE(held->Cancel());
    EXPECT_TRUE(held->Done());
    EXPECT_EQ(held->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
    EXPECT_EQ(FunctionOf(children_[0])->IdleState, (LONG)ChildIdleCompleted);
}

/* A cancel on another processor right after the notification is held (the first release of the
 * cancel spin lock) finds it held with its cancel routine: the hold and the routine's
 * installation are one step for a canceller, so it is completed, not left pending. */
TEST_F(SuspendRequestTest, ACancelRightAfterTheHoldCompletesTheNotification)
{
    PlugSuspending();
    ntm::Forcing f;
    ChildIdleOptions options;
    options.beforeSend = [&](PIRP irp) { f = ntm::ForceAtSpinLockRelease(ntm::CancelSpinLock(), ntm::forced::Cancel(irp)); };
    ChildIdleRequestPtr r = Idle(children_[0], options);
    EXPECT_TRUE(f.Ran());
    ASSERT_TRUE(r->Done());
    EXPECT_EQ(r->Returned(), STATUS_PENDING);
    EXPECT_EQ(r->Status(), STATUS_CANCELLED);
    EXPECT_EQ(HeldOf(children_[0]), nullptr);
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
    EXPECT_EQ(FunctionOf(children_[0])->IdleBusy, 0);
}

/* Accepted only while the bus device is started with selective suspend and the child is started. */
TEST_F(SuspendRequestTest, NotificationsOutsideTheStartedStateAreRefused)
{
    PlugSuspending();
    /* A child that is not started (its removal returns it to "added"). */
    ASSERT_EQ(ntm::pnp::RequestDeviceRemoval(children_[2]), STATUS_SUCCESS);
    ChildIdleRequestPtr unstarted = Idle(children_[2]);
    ASSERT_TRUE(unstarted->Done());
    EXPECT_EQ(unstarted->Status(), STATUS_INVALID_DEVICE_STATE);

    /* The bus device stopped, as a rebalance stops it before it starts it again. */
    ASSERT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Bus(port_)->SuspendStateCode, (ULONG)SuspendStateStopped);
    ChildIdleRequestPtr stopped = Idle(children_[0]);
    ASSERT_TRUE(stopped->Done());
    EXPECT_EQ(stopped->Status(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
    ASSERT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Bus(port_)->SuspendStateCode, (ULONG)SuspendStateStarted);
    ChildIdleRequestPtr restarted = Idle(children_[0]);
    EXPECT_FALSE(restarted->Done());
    EXPECT_TRUE(restarted->Cancel());
    EXPECT_EQ(restarted->Status(), STATUS_CANCELLED);
}

/* ---- The walk of the hub's callback ---- */

/* Two of three children idle keep the bus device awake; the third lets it send its own request,
 * whose callback calls every child's before the bus device powers down. */
TEST_F(SuspendRequestTest, OnlyTheLastNotificationLetsTheBusDeviceSuspend)
{
    PlugSuspending();
    ChildIdleRequestPtr first = Idle(children_[0]);
    ChildIdleRequestPtr second = Idle(children_[1]);
    ntm::AdvanceTime(30 * ntm::kSecond);
    EXPECT_EQ(HeldIdle(), "HH-");
    EXPECT_EQ(IdleStates(), "110");
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 2);
    EXPECT_EQ(BusIdleNotifications(), 0);
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);

    ChildIdleRequestPtr third = Idle(children_[2]);
    ASSERT_TRUE(RunUntilBusSuspended(10 * ntm::kSecond));
    EXPECT_EQ(BusIdleNotifications(), 1);
    for (const ChildIdleRequestPtr &r : {first, second, third}) {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->callbackIrql, PASSIVE_LEVEL) << "called with no lock held";
    }
    EXPECT_EQ(IdleStates(), "333");
    EXPECT_EQ(HeldIdle(), "HHH");
    EXPECT_EQ(port_->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2}));

    /* A child's D0 resumes the bus device, which cancels its own request; the children's
     * notifications complete with that status. */
    ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[1], PowerDeviceD0);
    ntm::RunUntilIdle();
    ASSERT_TRUE(d0->Done());
    EXPECT_EQ(d0->Status(), STATUS_SUCCESS);
    EXPECT_EQ(d0->StartNextCalls(), 1);
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    for (const ChildIdleRequestPtr &r : {first, second, third}) {
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
    }
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
    EXPECT_EQ((ULONG)Fdo(port_)->SelectiveSuspendState, (ULONG)SsIdleState);
    ExpectStartNextOnce();
}

/* A child whose callback leaves it short of its suspend state makes the bus device give up: every
 * notification completes (that child's with STATUS_CANCELLED) and the bus device stays in D0. */
TEST_F(SuspendRequestTest, AChildMissingItsSuspendStateAbandonsTheSuspend)
{
    PlugSuspending();
    ChildIdleRequestPtr a = Idle(children_[0]);
    ChildIdleOptions stays;
    stays.toD2 = false;
    ChildIdleRequestPtr b = Idle(children_[1], stays);
    ChildIdleRequestPtr c = Idle(children_[2]);
    ntm::RunUntil([&] { return c->Done(); }, 20 * ntm::kSecond);
    ntm::RunUntilIdle();
    for (const ChildIdleRequestPtr &r : {a, b, c}) {
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->calls, 1);
    }
    EXPECT_EQ(b->Status(), STATUS_CANCELLED) << "short of its suspend state";
    EXPECT_EQ(a->Status(), STATUS_SUCCESS) << "at D2";
    EXPECT_EQ(c->Status(), STATUS_SUCCESS) << "at D2";
    EXPECT_EQ(port_->PowerStates(), std::vector<DEVICE_POWER_STATE>{PowerDeviceD0});
    EXPECT_EQ((ULONG)Fdo(port_)->SelectiveSuspendState, (ULONG)SsIdleState);
    EXPECT_EQ(Bus(port_)->NotYetSuspendedCount, 0);
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
}

/* A cancel during the walk, while the bus device is on its way down, is completed only once the
 * bus device has resumed, with STATUS_CANCELLED. */
TEST_F(SuspendRequestTest, ACancelWhileTheBusSuspendsCompletesAfterTheResume)
{
    PlugSuspending({}, [](usbsim::Port *p) { p->SetIdleMode(usbsim::IdleMode::OnTrigger); });
    ChildIdleRequestPtr a = Idle(children_[0]);
    ChildIdleRequestPtr b = Idle(children_[1]);
    ChildIdleRequestPtr c = Idle(children_[2]);
    bool doneInsideCancel = true;
    LONG stateInsideCancel = 0;
    a->onCallback = [&] {
        c->Cancel();
        doneInsideCancel = c->Done();
        stateInsideCancel = FunctionOf(children_[2])->IdleState;
    };
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->IdleNotificationHeld(); }, 20 * ntm::kSecond));
    port_->TriggerIdle();
    ntm::RunUntil([&] { return c->Done(); }, 20 * ntm::kSecond);
    ntm::RunUntilIdle();
    EXPECT_FALSE(doneInsideCancel);
    EXPECT_EQ(stateInsideCancel, (LONG)ChildIdleCancelDeferred);
    ASSERT_TRUE(c->Done());
    EXPECT_EQ(c->Status(), STATUS_CANCELLED);
    EXPECT_EQ(c->calls, 0) << "its callback was never called";
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
}

/* With EnableCR9111 the children keep their cancel routines through the suspend: a child's
 * cancel of its notification resumes the suspended bus device. */
TEST_F(SuspendRequestTest, WithEnableCR9111AChildsCancelResumesTheBus)
{
    values_[u"EnableCR9111"] = 1;
    PlugSuspending();
    ASSERT_TRUE(SuspendThroughTestNotifications());
    ASSERT_TRUE(idle_[1]->Cancel());
    ntm::RunUntilIdle();
    ASSERT_TRUE(idle_[1]->Done());
    EXPECT_EQ(idle_[1]->Status(), STATUS_CANCELLED);
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    EXPECT_EQ(Fdo(port_)->DevicePowerState, (ULONG)PowerDeviceD0);
    for (size_t i : {0u, 2u}) {
        ASSERT_TRUE(idle_[i]->Done());
        EXPECT_EQ(idle_[i]->Status(), STATUS_CANCELLED) << "the bus device's own request was cancelled";
    }
}

/* Without it a cancel after the callback finds no routine: the notification stays until the
 * bus device resumes for another reason. */
TEST_F(SuspendRequestTest, WithoutEnableCR9111ACancelAfterTheCallbackWaits)
{
    PlugSuspending();
    ASSERT_TRUE(SuspendThroughTestNotifications());
    EXPECT_FALSE(idle_[1]->Cancel());
    ntm::RunUntilIdle();
    EXPECT_FALSE(idle_[1]->Done());
    EXPECT_TRUE(BusSuspended());
    ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    ntm::RunUntilIdle();
    EXPECT_TRUE(d0->Done());
    ASSERT_TRUE(idle_[1]->Done());
    EXPECT_EQ(idle_[1]->Status(), STATUS_CANCELLED);
}

/* ---- The handset gone ---- */

struct GoneCase {
    const char *name;
    NTSTATUS status;
};

/* The bus device's own request failing because the handset is gone ends every held request: the
 * notifications fail with its status, the held WAIT_WAKEs are cancelled, later notifications
 * are refused. */
TEST_F(SuspendRequestTest, TheHandsetGoneFailsEveryHeldRequest)
{
    const GoneCase cases[] = {{"no such device", STATUS_NO_SUCH_DEVICE},
                              {"not connected", STATUS_DEVICE_NOT_CONNECTED}};
    for (const GoneCase &gone : cases) {
        SCOPED_TRACE(gone.name);
        PlugSuspending({}, [](usbsim::Port *p) { p->SetIdleMode(usbsim::IdleMode::OnTrigger); });
        ChildPowerRequestPtr wake = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
        EXPECT_FALSE(wake->Done());
        for (PDEVICE_OBJECT child : children_)
            Idle(child);
        ASSERT_TRUE(ntm::RunUntil([&] { return port_->IdleNotificationHeld(); }, 20 * ntm::kSecond));
        ASSERT_TRUE(port_->CompleteIdleNotification(gone.status));
        ntm::RunUntilIdle();
        EXPECT_EQ(Bus(port_)->SuspendStateCode, (ULONG)SuspendStateDeviceGone);
        for (const ChildIdleRequestPtr &r : idle_) {
            ASSERT_TRUE(r->Done());
            EXPECT_EQ(r->Status(), gone.status);
        }
        ASSERT_TRUE(wake->Done());
        EXPECT_EQ(wake->Status(), STATUS_CANCELLED);
        ChildIdleRequestPtr later = Idle(children_[1]);
        ASSERT_TRUE(later->Done());
        EXPECT_EQ(later->Status(), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
        EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 0);
        Unplug(port_);
        idle_.clear();
    }
}

/* A child's surprise removal during the walk (the bus device is still in D0, so nothing wakes it):
 * the children already set to D2 get STATUS_DELETE_PENDING, the one being called back
 * STATUS_CANCELLED. */
TEST_F(SuspendRequestTest, ASurpriseRemovalDuringTheWalkGivesTheChildrenAtD2DeletePending)
{
    PlugSuspending({}, [](usbsim::Port *p) { p->SetIdleMode(usbsim::IdleMode::OnTrigger); });
    for (PDEVICE_OBJECT child : children_)
        Idle(child);
    NTSTATUS surprise = STATUS_PENDING;
    idle_[2]->onCallback = [&] {
        PIRP irp = ntm::BuildIrp(children_[0], IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
        surprise = ntm::SendIrpSyncTo(children_[0], irp);
    };
    ASSERT_TRUE(ntm::RunUntil([&] { return port_->IdleNotificationHeld(); }, 20 * ntm::kSecond));
    port_->TriggerIdle();
    ntm::RunUntilIdle();
    EXPECT_EQ(surprise, STATUS_SUCCESS);
    EXPECT_EQ(Bus(port_)->SuspendStateCode, (ULONG)SuspendStateDeviceGone);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(idle_[i]->Done());
        EXPECT_EQ(idle_[i]->Status(), i < 2 ? STATUS_DELETE_PENDING : STATUS_CANCELLED);
    }
    EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
}

/* ---- Settle ticks ---- */

TEST_F(SuspendRequestTest, SettleTicksCountFromCreationAndRemovalQueries)
{
    /* Every child created sets 6 (30 s of the 5 s idle timer); the last first start leaves 1. */
    PlugSuspending();
    EXPECT_EQ(Bus(port_)->IdleSettleTicks, 1u);
    EXPECT_EQ(Bus(port_)->NeverStartedChildren, 0);
    /* A removal query adds a child's share again, whatever its answer. */
    PIRP query = ntm::BuildIrp(children_[0], IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
    ASSERT_EQ(ntm::SendIrpSyncTo(children_[0], query), STATUS_SUCCESS);
    EXPECT_EQ(Bus(port_)->IdleSettleTicks, 7u);
    PIRP cancel = ntm::BuildIrp(children_[0], IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE);
    ASSERT_EQ(ntm::SendIrpSyncTo(children_[0], cancel), STATUS_SUCCESS);
    EXPECT_EQ(Bus(port_)->IdleSettleTicks, 7u);
}

/* A child that never started keeps the bus device awake until the ticks of its creation have run
 * out, about 30 s of idle-timer periods; with every child started it idles at once. */
TEST_F(SuspendRequestTest, AnUnstartedChildKeepsTheBusAwakeAboutThirtySeconds)
{
    for (bool unstarted : {true, false}) {
        SCOPED_TRACE(unstarted ? "one child without a driver" : "every child started");
        boundChildren_ = unstarted ? std::vector<ULONG>{0, 2} : std::vector<ULONG>{0, 2, 4};
        PlugSuspending();
        EXPECT_EQ(Bus(port_)->NeverStartedChildren, unstarted ? 1 : 0);
        EXPECT_EQ(Bus(port_)->IdleSettleTicks, unstarted ? 6u : 1u);
        const LONGLONG start = ntm::Now();
        Idle(children_[0]);
        Idle(children_[1]);
        if (!unstarted)
            Idle(children_[2]);
        ASSERT_TRUE(ntm::RunUntil([&] { return BusIdleNotifications() > 0; }, 120 * ntm::kSecond));
        const LONGLONG waited = ntm::Now() - start;
        if (unstarted) {
            EXPECT_GE(waited, 25 * ntm::kSecond);
            EXPECT_LE(waited, 40 * ntm::kSecond);
        } else {
            EXPECT_LE(waited, 10 * ntm::kSecond);
        }
        ASSERT_TRUE(RunUntilBusSuspended(10 * ntm::kSecond));
        ntm::pnp::ClearIrpLog();
        Unplug(port_);
        idle_.clear();
    }
}

}  // namespace
}  // namespace bustest
