/*
 * Suspend across the bus: the default handset's three children under child_function with
 * selective suspend on in every driver key. The children's notifications are held one by one;
 * the bus device sends its own only with the last; the hub's callback runs every child's
 * callback, the children go to D2 and then the bus device to its suspend state; an open, a
 * cancel, a child's D0 or a remote wake brings everything back to D0 with the notifications
 * completed and sent again.
 */
#include "suspend_fixture.h"

#include <windows.h>

namespace bustest {
namespace {

using SuspendCycleTest = SuspendTest;

VOID NTAPI IgnorePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}

/* What ends a suspension of the bus device. */
enum class Resume { Open, ChildCancel, ChildD0, RemoteWake };

struct ResumeCase {
    const char *name;
    Resume how;
};

/* The whole cycle on its own: no handle, so every child's framework idles; the last held
 * notification lets the bus device send its own; every child goes to D2, then the bus device;
 * each way of resuming ends with everything in D0, the notifications completed and sent again,
 * and I/O reopened once. */
TEST_F(SuspendCycleTest, EachResumeEndsWithEverythingInD0AndTheNotificationsSentAgain)
{
    const ResumeCase cases[] = {
        {"an open of a child's device", Resume::Open},
        {"a child's cancel", Resume::ChildCancel},
        {"a child's D0", Resume::ChildD0},
        {"a remote wake", Resume::RemoteWake},
    };
    for (const ResumeCase &c : cases) {
        SCOPED_TRACE(c.name);
        values_[u"EnableCR9111"] = c.how == Resume::ChildCancel ? 1 : 0;
        PlugSuspending();
        const int earlier = BusIdleNotifications();   /* the port's log outlives an unplug */
        ASSERT_EQ(Bus(port_)->SuspendStateCode, (ULONG)SuspendStateStarted);
        ASSERT_TRUE(RunUntilBusSuspended());
        EXPECT_EQ(BusIdleNotifications() - earlier, 1);
        EXPECT_EQ(HeldIdle(), "HHH");
        EXPECT_EQ(IdleStates(), "333");
        EXPECT_EQ(port_->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2}));
        for (PDEVICE_OBJECT child : children_) {
            EXPECT_EQ(FdoOf(child)->DevicePowerState, (ULONG)PowerDeviceD2);
            EXPECT_EQ(AboveFdo(child)->SelectiveSuspendState, (ULONG)SsSuspended) << "its callback ran";
            EXPECT_NE(FunctionOf(child)->HeldWaitWakeIrp, nullptr) << "its wait-wake is held";
        }
        EXPECT_TRUE(port_->WaitWakeHeld());

        HANDLE handle = INVALID_HANDLE_VALUE;
        switch (c.how) {
        case Resume::Open:
            handle = OpenChild(children_[1]);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            break;
        case Resume::ChildCancel:
            ASSERT_TRUE(IoCancelIrp(FunctionOf(children_[1])->HeldIdleIrp));
            break;
        case Resume::ChildD0: {
            POWER_STATE d0;
            d0.DeviceState = PowerDeviceD0;
            ASSERT_EQ(PoRequestPowerIrp(children_[0], IRP_MN_SET_POWER, d0, IgnorePowerDone, nullptr, nullptr),
                      STATUS_PENDING);
            break;
        }
        case Resume::RemoteWake:
            port_->RemoteWake();
            break;
        }
        ExpectAllInD0();
        EXPECT_EQ(port_->PowerStates(),
                  (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2, PowerDeviceD0}));
        EXPECT_EQ(HeldIdle(), "---") << "every notification completed";
        EXPECT_EQ(Bus(port_)->HeldIdleCount, 0);
        for (PDEVICE_OBJECT child : children_) {
            EXPECT_EQ(AboveFdo(child)->IoAcceptance, (ULONG)IoAcceptPass);
            std::vector<DEVICE_POWER_STATE> reported = ntm::DevicePowerStatesSet(child);
            ASSERT_GE(reported.size(), 2u);
            EXPECT_EQ(reported[reported.size() - 2], PowerDeviceD2);
            EXPECT_EQ(reported.back(), PowerDeviceD0) << "one power-up";
        }
        if (c.how == Resume::RemoteWake) {
            for (PDEVICE_OBJECT child : children_)
                EXPECT_EQ(AboveFdo(child)->WaitWakeSucceeded, 1) << "its WAIT_WAKE completed with success";
        }
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
        }

        /* The children send their notifications again and the cycle repeats, wait-wakes armed again. */
        ASSERT_TRUE(RunUntilBusSuspended());
        EXPECT_EQ(HeldIdle(), "HHH");
        EXPECT_EQ(BusIdleNotifications() - earlier, 2);
        for (PDEVICE_OBJECT child : children_)
            EXPECT_NE(FunctionOf(child)->HeldWaitWakeIrp, nullptr);
        ExpectStartNextOnce();
        Unplug(port_);
    }
}

/* A system sleep and wake, with the children suspended or not, ends with every child and the bus
 * device in D0. */
TEST_F(SuspendCycleTest, ASystemSleepAndWakeEndsInD0)
{
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended first" : "awake");
        PlugSuspending();
        if (suspended) {
            ASSERT_TRUE(RunUntilBusSuspended());
        }
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
        ntm::RunUntilIdle();
        EXPECT_NE(port_->PowerState(), PowerDeviceD0);
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        ExpectAllInD0();
        for (PDEVICE_OBJECT child : children_)
            EXPECT_EQ(AboveFdo(child)->IoAcceptance, (ULONG)IoAcceptPass);
        ExpectStartNextOnce();
        Unplug(port_);
    }
}

/* A child whose function driver fails its start and a child restarted by a rebalance leave the
 * counters the idle check reads consistent: the bus device still suspends with the started
 * children only, after the failed child's settle ticks. */
TEST_F(SuspendCycleTest, CountersStayConsistentThroughStartFailuresAndRestarts)
{
    ntm::reg::SetDword(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\Vid_4d71&Pid_0701&Mi_04\\"
                       u"0123456789_04\\Device Parameters",
                       u"FailStart", 1);
    PlugSuspending();
    BusExtension *bus = Bus(port_);
    auto suspendsWithTwo = [&] {
        EXPECT_EQ(bus->StartedChildren, 2);
        EXPECT_EQ(bus->UnstartedChildren, 1);
        EXPECT_EQ(bus->NeverStartedChildren, 1);
        ASSERT_TRUE(RunUntilBusSuspended());
        EXPECT_EQ(HeldIdle(), "HH-");
        EXPECT_EQ(bus->HeldIdleCount, 2);
    };
    suspendsWithTwo();
    ASSERT_EQ(ntm::pnp::Rebalance(children_[0]), STATUS_SUCCESS);
    ExpectAllInD0Of({children_[0], children_[1]});
    suspendsWithTwo();
    ExpectStartNextOnce();
}

}  // namespace
}  // namespace bustest
