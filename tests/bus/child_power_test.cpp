/*
 * A child's power requests sent straight to it, as the driver above would (the children's own
 * drivers keep selective suspend and remote wakeup off): states recorded and completed at once,
 * a D0 held while the bus device is suspended, the EnableCR3840 form, and the WAIT_WAKE requests
 * held for the bus device's own wait-wake.
 */
#include "suspend_fixture.h"

namespace bustest {
namespace {

class ChildPowerTest : public SuspendTest {
protected:
    ChildPowerTest() { QuietChildren(); }

    static usbsim::PowerScript SlowD0(LONGLONG delay, NTSTATUS status = STATUS_SUCCESS, int count = 1)
    {
        usbsim::PowerScript script;
        script.state = PowerDeviceD0;
        script.delay = delay;
        script.status = status;
        script.count = count;
        return script;
    }

    static std::vector<DEVICE_POWER_STATE> Reported(PDEVICE_OBJECT child) { return ntm::DevicePowerStatesSet(child); }
};

/* ---- Device power ---- */

TEST_F(ChildPowerTest, D3CompletesAtOnceWhateverTheBusDeviceIsIn)
{
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "bus suspended" : "bus in D0");
        PlugSuspending();
        if (suspended) {
            ASSERT_TRUE(SuspendThroughTestNotifications());
        }
        const DEVICE_POWER_STATE bus = port_->PowerState();
        ChildPowerRequestPtr d3 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD3);
        ASSERT_TRUE(d3->Done());
        EXPECT_EQ(d3->Returned(), STATUS_SUCCESS);
        EXPECT_EQ(d3->Status(), STATUS_SUCCESS);
        EXPECT_EQ(d3->StartNextCalls(), 1);
        EXPECT_EQ(FdoOf(children_[0])->DevicePowerState, (ULONG)PowerDeviceD3);
        EXPECT_EQ(Reported(children_[0]).back(), PowerDeviceD3);
        EXPECT_EQ(port_->PowerState(), bus) << "the bus device is not touched";
        ChildPowerRequestPtr query = ChildPowerRequest::Query(children_[1], PowerDeviceD3);
        ASSERT_TRUE(query->Done());
        EXPECT_EQ(query->Status(), STATUS_SUCCESS);
        EXPECT_EQ(query->StartNextCalls(), 1);
        EXPECT_EQ(FdoOf(children_[1])->TargetDeviceState, (ULONG)PowerDeviceD3);
        Unplug(port_);
        idle_.clear();
    }
    ExpectStartNextOnce();
}

/* A D0 waits while the bus device is suspended; the bus device is asked to power up and the D0
 * completes once it is in D0. */
TEST_F(ChildPowerTest, D0IsHeldUntilTheBusDeviceIsPowered)
{
    PlugSuspending();
    ASSERT_TRUE(SuspendThroughTestNotifications());
    port_->ScriptPower(SlowD0(2 * ntm::kSecond));
    ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    EXPECT_EQ(d0->Returned(), STATUS_PENDING);
    EXPECT_FALSE(d0->Done());
    EXPECT_NE(FunctionOf(children_[0])->HeldSetPowerIrp, nullptr);
    EXPECT_EQ(Bus(port_)->HeldPowerCount, 1);
    EXPECT_EQ(FdoOf(children_[0])->DevicePowerState, (ULONG)PowerDeviceD2);
    ASSERT_TRUE(ntm::RunUntil([&] { return d0->Done(); }, 10 * ntm::kSecond));
    EXPECT_EQ(d0->Status(), STATUS_SUCCESS);
    EXPECT_EQ(d0->StartNextCalls(), 1);
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    EXPECT_EQ(FdoOf(children_[0])->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(Reported(children_[0]).back(), PowerDeviceD0);
    EXPECT_EQ(Bus(port_)->HeldPowerCount, 0);
    ExpectStartNextOnce();
}

/* A bus device that cannot power up fails the held D0 with its status; the child stays in D2 and
 * tells the power manager nothing new. */
TEST_F(ChildPowerTest, AFailedBusPowerUpFailsTheHeldD0)
{
    PlugSuspending();
    ASSERT_TRUE(SuspendThroughTestNotifications());
    port_->ScriptPower(SlowD0(0, STATUS_IO_DEVICE_ERROR, -1));
    const size_t reported = Reported(children_[0]).size();
    ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    ntm::RunUntilIdle();
    ASSERT_TRUE(d0->Done());
    EXPECT_EQ(d0->Status(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(d0->StartNextCalls(), 1);
    EXPECT_EQ(FdoOf(children_[0])->DevicePowerState, (ULONG)PowerDeviceD2);
    EXPECT_EQ(FdoOf(children_[0])->TargetDeviceState, (ULONG)PowerDeviceD2);
    EXPECT_EQ(Reported(children_[0]).size(), reported);
    EXPECT_EQ(Bus(port_)->HeldPowerCount, 0);
    port_->ScriptPower(SlowD0(0, STATUS_SUCCESS, -1));
}

/* A second D0 held for the same function completes the first with success. */
TEST_F(ChildPowerTest, ASecondHeldD0CompletesTheFirst)
{
    PlugSuspending();
    ASSERT_TRUE(SuspendThroughTestNotifications());
    port_->ScriptPower(SlowD0(2 * ntm::kSecond));
    ChildPowerRequestPtr first = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    EXPECT_FALSE(first->Done());
    ChildPowerRequestPtr second = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    ASSERT_TRUE(first->Done());
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_FALSE(second->Done());
    EXPECT_EQ(Bus(port_)->HeldPowerCount, 1);
    ASSERT_TRUE(ntm::RunUntil([&] { return second->Done(); }, 10 * ntm::kSecond));
    EXPECT_EQ(second->Status(), STATUS_SUCCESS);
    EXPECT_EQ(first->StartNextCalls(), 1);
    EXPECT_EQ(second->StartNextCalls(), 1);
    ExpectStartNextOnce();
}

/* While the system shuts down, the next power request of any child releases every held D0. */
TEST_F(ChildPowerTest, ShutdownReleasesTheHeldD0s)
{
    PlugSuspending();
    ASSERT_TRUE(SuspendThroughTestNotifications());
    port_->ScriptPower(SlowD0(30 * ntm::kSecond));
    ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    EXPECT_FALSE(d0->Done());
    /* What the system's shutdown query leaves in the bus device. */
    Fdo(port_)->SystemStateInProgress = PowerSystemShutdown;
    ChildPowerRequestPtr query = ChildPowerRequest::Query(children_[1], PowerDeviceD3);
    ASSERT_TRUE(query->Done());
    ASSERT_TRUE(d0->Done());
    EXPECT_EQ(d0->Status(), STATUS_SUCCESS);
    EXPECT_EQ(FdoOf(children_[0])->DevicePowerState, (ULONG)PowerDeviceD0);
    Fdo(port_)->SystemStateInProgress = PowerSystemWorking;
    ntm::RunUntil([&] { return port_->PowerState() == PowerDeviceD0; }, 60 * ntm::kSecond);
}

/* With EnableCR3840 on OsVersionCode 7, a D0 while the bus device is out of D0 (a system sleep,
 * no selective suspend) waits for the bus device's D0; on code 6 it completes at once. */
TEST_F(ChildPowerTest, WithEnableCR3840OnCode7AD0WaitsForTheBusDevice)
{
    for (ULONG code : {7u, 6u}) {
        SCOPED_TRACE(code);
        ntm::SetOsVersionCode(code);
        values_[u"EnableCR3840"] = 1;
        values_[u"EnableSelectiveSuspend"] = 0;
        PlugSuspending();
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
        ntm::RunUntilIdle();
        ASSERT_NE(port_->PowerState(), PowerDeviceD0);
        ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
        EXPECT_EQ(d0->Done(), code != 7);
        if (code == 7) {
            EXPECT_EQ(FdoOf(children_[0])->TargetDeviceState, (ULONG)PowerDeviceD0);
            EXPECT_EQ(FdoOf(children_[0])->LastSsPowerRequest, (ULONG)PowerDeviceD0);
        }
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        ntm::RunUntilIdle();
        ASSERT_TRUE(d0->Done());
        EXPECT_EQ(d0->Status(), STATUS_SUCCESS);
        EXPECT_EQ(d0->StartNextCalls(), 1);
        ExpectAllInD0();
        Unplug(port_);
    }
}

/* The bus device's surprise removal fails a held D0 with STATUS_DELETE_PENDING. */
TEST_F(ChildPowerTest, TheBusDevicesSurpriseRemovalFailsAHeldD0)
{
    ntm::SetOsVersionCode(7);
    values_[u"EnableCR3840"] = 1;
    values_[u"EnableSelectiveSuspend"] = 0;
    PlugSuspending();
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    const ULONG before = FdoOf(children_[0])->DevicePowerState;
    ChildPowerRequestPtr d0 = ChildPowerRequest::SetDevice(children_[0], PowerDeviceD0);
    ASSERT_FALSE(d0->Done());
    EXPECT_EQ(SendToBus(port_, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    ASSERT_TRUE(d0->Done());
    EXPECT_EQ(d0->Status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(d0->StartNextCalls(), 1);
    EXPECT_EQ(Bus(port_)->HeldPowerCount, 0);
    EXPECT_EQ(FdoOf(children_[0])->DevicePowerState, before);
    Unplug(port_);
}

/* ---- WAIT_WAKE ---- */

struct WakeRefusal {
    const char *name;
    bool remoteWakeup;
    SYSTEM_POWER_STATE requested;
    NTSTATUS status;
};

TEST_F(ChildPowerTest, WaitWakeRefusals)
{
    const WakeRefusal cases[] = {
        {"remote wakeup off", false, PowerSystemWorking, STATUS_INVALID_PARAMETER},
        {"deeper than SystemWake", true, PowerSystemHibernate, STATUS_INVALID_DEVICE_STATE},
        {"bus deeper than DeviceWake", true, PowerSystemWorking, STATUS_INVALID_DEVICE_STATE},
    };
    for (const WakeRefusal &c : cases) {
        SCOPED_TRACE(c.name);
        values_[u"AllowRemoteWakeup"] = c.remoteWakeup ? 1 : 0;
        const bool shallowWake = std::string(c.name) == "bus deeper than DeviceWake";
        PlugSuspending({}, [shallowWake](usbsim::Port *p) {
            if (shallowWake)
                p->Capabilities().DeviceWake = PowerDeviceD1;
        });
        if (shallowWake) {
            ASSERT_TRUE(SuspendThroughTestNotifications());
        }
        ChildPowerRequestPtr wake = ChildPowerRequest::WaitWake(children_[0], c.requested);
        ASSERT_TRUE(wake->Done());
        EXPECT_EQ(wake->Status(), c.status);
        EXPECT_EQ(wake->StartNextCalls(), 1);
        EXPECT_EQ(FunctionOf(children_[0])->WaitWakeBusy, 0);
        EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 0);
        Unplug(port_);
        idle_.clear();
    }
}

/* A second WAIT_WAKE of a child is refused while the first is held; one already cancelled when
 * it arrives leaves no trace, so the next is accepted. */
TEST_F(ChildPowerTest, OneWaitWakePerChildAndACancelledOneLeavesRoom)
{
    PlugSuspending();
    ChildPowerRequestPtr cancelled = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking, true);
    ASSERT_TRUE(cancelled->Done());
    EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);
    EXPECT_EQ(FunctionOf(children_[0])->HeldWaitWakeIrp, nullptr);
    EXPECT_EQ(FunctionOf(children_[0])->WaitWakeBusy, 0);
    EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 0);

    ChildPowerRequestPtr held = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
    EXPECT_EQ(held->Returned(), STATUS_PENDING);
    EXPECT_FALSE(held->Done());
    EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 1);
    ChildPowerRequestPtr second = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
    ASSERT_TRUE(second->Done());
    EXPECT_EQ(second->Status(), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(held->Done());
    EXPECT_TRUE(held->Cancel());
    ntm::RunUntilIdle();
    ASSERT_TRUE(held->Done());
    EXPECT_EQ(held->Status(), STATUS_CANCELLED);
    for (const ChildPowerRequestPtr &r : {cancelled, held, second})
        EXPECT_EQ(r->StartNextCalls(), 1);
}

/* The handset's remote wake completes the bus device's wait-wake (the one its framework armed at
 * start), powers it up and completes both children's held WAIT_WAKEs with success; both can be
 * armed again. */
TEST_F(ChildPowerTest, ARemoteWakeCompletesTheChildrensWaitWakes)
{
    PlugSuspending();
    EXPECT_TRUE(port_->WaitWakeHeld()) << "armed by the bus device's framework at start";
    ChildPowerRequestPtr a = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
    ChildPowerRequestPtr b = ChildPowerRequest::WaitWake(children_[1], PowerSystemWorking);
    EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 2);
    ASSERT_TRUE(SuspendThroughTestNotifications());
    EXPECT_FALSE(a->Done());
    port_->RemoteWake();
    ntm::RunUntilIdle();
    for (const ChildPowerRequestPtr &r : {a, b}) {
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), STATUS_SUCCESS);
        EXPECT_EQ(r->StartNextCalls(), 1);
    }
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 0);

    ChildPowerRequestPtr again = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
    ChildPowerRequestPtr againB = ChildPowerRequest::WaitWake(children_[1], PowerSystemWorking);
    EXPECT_FALSE(again->Done());
    EXPECT_FALSE(againB->Done());
    EXPECT_TRUE(port_->WaitWakeHeld());
    EXPECT_TRUE(again->Cancel());
    ntm::RunUntilIdle();
    EXPECT_TRUE(againB->Done());
    ExpectStartNextOnce();
}

/* Cancelling one child's WAIT_WAKE cancels the bus device's, and so the other child's; the bus
 * device arms again for the next one, although the framework's canceller left its hand-off flag
 * set. */
TEST_F(ChildPowerTest, ACancelledWaitWakeCascadesAndTheBusArmsAgain)
{
    PlugSuspending();
    ChildPowerRequestPtr a = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
    ChildPowerRequestPtr b = ChildPowerRequest::WaitWake(children_[1], PowerSystemWorking);
    EXPECT_TRUE(a->Cancel());
    ntm::RunUntilIdle();
    for (const ChildPowerRequestPtr &r : {a, b}) {
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
        EXPECT_EQ(r->StartNextCalls(), 1);
    }
    EXPECT_FALSE(port_->WaitWakeHeld());
    EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 0);

    ChildPowerRequestPtr next = ChildPowerRequest::WaitWake(children_[2], PowerSystemWorking);
    EXPECT_FALSE(next->Done());
    EXPECT_TRUE(port_->WaitWakeHeld()) << "armed again for the children";
    ASSERT_TRUE(SuspendThroughTestNotifications());
    port_->RemoteWake();
    ntm::RunUntilIdle();
    ASSERT_TRUE(next->Done());
    EXPECT_EQ(next->Status(), STATUS_SUCCESS);
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    ExpectStartNextOnce();
}

/* A second WAIT_WAKE of the same child dispatched on another processor while the first is being
 * held finds the busy flag already taken: the test and the set are one exchange. */
TEST_F(ChildPowerTest, TwoWaitWakesOfOneChildAtOnceHoldOnlyOne)
{
    PlugSuspending();
    ChildPowerRequestPtr second;
    ntm::Forcing f = ntm::ForceAtCall(
        "IoAcquireCancelSpinLock",
        ntm::forced::Call([&] { second = ChildPowerRequest::WaitWakeFromDriver(children_[0], PowerSystemWorking); }));
    ChildPowerRequestPtr first = ChildPowerRequest::WaitWake(children_[0], PowerSystemWorking);
    ASSERT_TRUE(f.Ran());
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Done());
    EXPECT_EQ(second->Status(), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(first->Done());
    EXPECT_EQ(FunctionOf(children_[0])->HeldWaitWakeIrp, first->Irp());
    EXPECT_EQ(Bus(port_)->HeldWaitWakeCount, 1);
    EXPECT_TRUE(first->Cancel());
    ntm::RunUntilIdle();
    EXPECT_EQ(first->Status(), STATUS_CANCELLED);
}

}  // namespace
}  // namespace bustest
