/*
 * Wait-wake of a framework device whose configuration offers remote wakeup: armed at start,
 * completed by a remote wake, cancelled when the system goes deeper than it can wake from,
 * and completion and cancel in either order ending the request exactly once. A second
 * WAIT_WAKE sent down while one is armed is refused and the armed one stays.
 */
#include "power_fixture.h"

namespace pwrtest {
namespace {

class WaitWakeTest : public PowerTest {
protected:
    WaitWakeTest()
    {
        remoteWakeup_ = true;
        values_[u"AllowRemoteWakeup"] = 1;
        queryDevicePower_ = [](SYSTEM_POWER_STATE, DEVICE_POWER_STATE) { return STATUS_SUCCESS; };
    }

    /* The WAIT_WAKE requests the power manager sent for the driver, with their final status. */
    std::vector<NTSTATUS> WaitWakeStatuses() const
    {
        std::vector<NTSTATUS> out;
        for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
            if (r.pdo == port_->Pdo() && r.major == IRP_MJ_POWER && r.minor == IRP_MN_WAIT_WAKE)
                out.push_back(r.status);
        }
        return out;
    }

    /* A WAIT_WAKE for a system state, sent down the stack as a driver above would. */
    std::shared_ptr<Request> SendWaitWake(SYSTEM_POWER_STATE state)
    {
        return Send(IRP_MJ_POWER, IRP_MN_WAIT_WAKE, [state](PIRP irp) {
            IoGetNextIrpStackLocation(irp)->Parameters.WaitWake.PowerState = state;
        });
    }
};

TEST_F(WaitWakeTest, ArmedAtStartACompletedRemoteWakeWakesTheSystemAndTheDevice)
{
    ASSERT_NE(nullptr, Plug());
    Open();
    EXPECT_TRUE(port_->WaitWakeHeld());
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    EXPECT_EQ(PowerDeviceD2, port_->PowerState());
    EXPECT_TRUE(port_->WaitWakeHeld());

    port_->RemoteWake();
    ntm::RunUntilIdle();
    EXPECT_EQ(PowerSystemWorking, ntm::pnp::CurrentSystemPowerState());
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_SUCCESS}, WaitWakeStatuses());
    EXPECT_EQ(nullptr, Fdo()->WaitWakeIrp);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());

    /* The next sleep arms it again. */
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    EXPECT_TRUE(port_->WaitWakeHeld());
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
}

struct RefusalCase {
    const char *name;
    ULONG allow;
    SYSTEM_POWER_STATE state;
    NTSTATUS expected;
};

class WaitWakeRefusal : public WaitWakeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WaitWakeRefusal, IsCompletedWithItsStatusAndLeavesTheArmedOneAlone)
{
    const RefusalCase &c = GetParam();
    values_[u"AllowRemoteWakeup"] = c.allow;
    ASSERT_NE(nullptr, Plug());
    const bool armed = port_->WaitWakeHeld();
    std::shared_ptr<Request> r = SendWaitWake(c.state);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(c.expected, r->status);
    EXPECT_EQ(armed, port_->WaitWakeHeld());
    EXPECT_EQ(0, armed ? Fdo()->PowerIoCount - 1 : Fdo()->PowerIoCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitWakeRefusal,
                         ::testing::Values(RefusalCase{"RemoteWakeupNotAllowed", 0, PowerSystemSleeping3,
                                                       STATUS_INVALID_PARAMETER},
                                           RefusalCase{"DeeperThanSystemWake", 1, PowerSystemHibernate,
                                                       STATUS_INVALID_DEVICE_STATE},
                                           RefusalCase{"ASecondWhileOneIsArmed", 1, PowerSystemSleeping3,
                                                       STATUS_CANCELLED}),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

/* The second WAIT_WAKE is refused without taking the first one's place: the first one, still
 * pending below, completes when the device wakes the system. */
TEST_F(WaitWakeTest, TheArmedRequestSurvivesASecondOneAndCompletesOnWake)
{
    ASSERT_NE(nullptr, Plug());
    Open();
    PIRP armed = ntm::pnp::PendingWaitWake(port_->Pdo());
    ASSERT_NE(nullptr, armed);
    EXPECT_EQ(STATUS_CANCELLED, SendWaitWake(PowerSystemSleeping3)->status);
    EXPECT_EQ(armed, Fdo()->WaitWakeIrp);

    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    port_->RemoteWake();
    ntm::RunUntilIdle();
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_SUCCESS}, WaitWakeStatuses());
    EXPECT_EQ(nullptr, ntm::pnp::PendingWaitWake(port_->Pdo()));
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

/* A system state deeper than SystemWake cancels the armed request: the lower driver completes
 * it inside the cancel, after the canceller has taken it from the slot, so the canceller ends
 * it. */
TEST_F(WaitWakeTest, ACancelBeforeTheCompletionEndsTheRequestOnce)
{
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemHibernate));
    EXPECT_FALSE(port_->WaitWakeHeld());
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_CANCELLED}, WaitWakeStatuses());
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ(0, Fdo()->PowerIoCount);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

/* The wake completes the request first; the removal's cancel then finds nothing to cancel. */
TEST_F(WaitWakeTest, ACompletionBeforeTheCancelEndsTheRequestOnce)
{
    ASSERT_NE(nullptr, Plug());
    port_->RemoteWake();
    ntm::RunUntilIdle();
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_SUCCESS}, WaitWakeStatuses());
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
    EXPECT_EQ(STATUS_SUCCESS, ntm::pnp::RequestDeviceRemoval(port_->Pdo()));
    device_ = nullptr;
    ntm::RunUntilIdle();
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_SUCCESS}, WaitWakeStatuses());
}

/* Armed and cancelled before the power manager has even delivered the request: the handler
 * finds it taken from the slot and completes it cancelled; nothing stays pending below. */
TEST_F(WaitWakeTest, ACancelBeforeTheRequestArrivesCompletesItCancelled)
{
    ASSERT_NE(nullptr, Plug());
    port_->RemoteWake();   /* the request armed at start completes: the slot is free */
    ntm::RunUntilIdle();
    ntm::pnp::ClearIrpLog();
    FdoExtension *fdo = Fdo();
    EXPECT_EQ(STATUS_PENDING, AtPassive([fdo] {
                  NTSTATUS status = ORVAUSB_ArmWaitWake(fdo);
                  ORVAUSB_CancelWaitWake(fdo);
                  return status;
              }));
    ntm::RunUntilIdle();
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_CANCELLED}, WaitWakeStatuses());
    EXPECT_FALSE(port_->WaitWakeHeld());
    EXPECT_EQ(nullptr, fdo->WaitWakeIrp);
    EXPECT_EQ(0, fdo->WaitWakeRequested);
    EXPECT_EQ(0, fdo->PowerIoCount);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
    /* and the slot takes the next one */
    EXPECT_EQ(STATUS_PENDING, AtPassive([fdo] { return ORVAUSB_ArmWaitWake(fdo); }));
    ntm::RunUntilIdle();
    EXPECT_TRUE(port_->WaitWakeHeld());
}

}  // namespace
}  // namespace pwrtest
