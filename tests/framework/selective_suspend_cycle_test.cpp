/*
 * Selective suspend of a started framework device with EnableSelectiveSuspend in its driver
 * key, on the virtual clock: the idle timer, the idle request and the hub's callback take a
 * closed, quiet device to D2; a request resumes it to D0 and reopens I/O exactly once; the
 * idle detection is re-armed. Power-up retries, a power-up asked for during the power-down,
 * the minimum time in suspend, the idle request's completion statuses, stop and removal of a
 * suspended device, and the settings that keep it from ever suspending.
 */
#include "power_fixture.h"

#include <usbioctl.h>

namespace pwrtest {
namespace {

constexpr LONGLONG kMs = ntm::kMillisecond;
/* Two periods of the default 5 s idle timer: the first check after the start only clears
 * the timer's restart bit, the second finds the device idle. */
constexpr LONGLONG kUntilSuspended = 11 * ntm::kSecond;

class SelectiveSuspendTest : public PowerTest {
protected:
    SelectiveSuspendTest()
    {
        values_[u"EnableSelectiveSuspend"] = 1;
        devicePowerNotify_ = true;
    }

    bool Suspended() const
    {
        return port_->PowerState() == PowerDeviceD2 && Fdo()->SelectiveSuspendState == SsSuspended;
    }

    void SuspendDevice()
    {
        ASSERT_TRUE(ntm::RunUntil([this] { return Suspended(); }, 60 * ntm::kSecond)) << "the device never suspended";
        ntm::RunUntilIdle();
    }

    /* The idle notifications the device sent to the hub. */
    int IdleNotifications() const
    {
        int n = 0;
        for (const usbsim::LogEntry &e : port_->Log()) {
            if (e.kind == usbsim::EntryKind::Ioctl && e.ioctl == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
                n++;
        }
        return n;
    }

    /* The device SET_POWER requests the hub received for a state, in order. */
    std::vector<usbsim::LogEntry> SetPowers(DEVICE_POWER_STATE state) const
    {
        std::vector<usbsim::LogEntry> out;
        for (const usbsim::LogEntry &e : port_->Log()) {
            if (e.kind == usbsim::EntryKind::Power && e.minor == IRP_MN_SET_POWER && e.detail == DevicePowerState &&
                e.powerState == (ULONG)state)
                out.push_back(e);
        }
        return out;
    }

    /* No selective-suspend work is left over once the device is back in D0. */
    void ExpectSettledInD0()
    {
        EXPECT_EQ(PowerDeviceD0, port_->PowerState());
        EXPECT_EQ((ULONG)PowerDeviceD0, Fdo()->DevicePowerState);
        EXPECT_EQ((ULONG)IoAcceptPass, Fdo()->IoAcceptance);
        EXPECT_EQ(nullptr, Fdo()->IdleIrp);
        EXPECT_EQ(nullptr, Fdo()->IdleInfo);
        EXPECT_EQ(0, Fdo()->PowerIoCount);
        EXPECT_NE(0, KeReadStateEvent(&Fdo()->IdleRequestDoneEvent));
        EXPECT_NE(0, KeReadStateEvent(&Fdo()->SsPowerSettledEvent));
    }
};

TEST_F(SelectiveSuspendTest, AQuietClosedDeviceSuspendsAndAReadResumesItOnce)
{
    ASSERT_NE(nullptr, Plug());
    EXPECT_EQ(0x3u, Fdo()->SsConfiguredFlags);
    Advance(6 * ntm::kSecond);
    EXPECT_EQ(0, IdleNotifications());
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());

    Advance(5 * ntm::kSecond);
    ASSERT_TRUE(Suspended());
    EXPECT_EQ(1, IdleNotifications());
    EXPECT_TRUE(port_->IdleNotificationHeld());
    EXPECT_EQ(1, port_->IdleCallbacks());
    EXPECT_EQ((ULONG)IoAcceptHold, Fdo()->IoAcceptance);
    EXPECT_EQ(std::vector<std::string>{"DevicePowerNotify(D2,idle)"}, EventsOf(events_, "DevicePowerNotify"));

    events_.clear();
    std::shared_ptr<Request> read = Read();
    ASSERT_TRUE(read->done);
    EXPECT_EQ(STATUS_SUCCESS, read->status);
    EXPECT_EQ(1, reads_);
    EXPECT_EQ((std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2, PowerDeviceD0}), PdoStates());
    EXPECT_EQ((std::vector<std::string>{"DevicePowerNotify(D0,idle)", "Read"}), events_);
    EXPECT_EQ((ULONG)SsIdleState, Fdo()->SelectiveSuspendState);
    EXPECT_FALSE(port_->IdleNotificationHeld());
    ExpectSettledInD0();

    /* Re-armed: the next quiet period suspends it again. */
    Advance(kUntilSuspended);
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(2, IdleNotifications());
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

TEST_F(SelectiveSuspendTest, AnOpenWakesTheDeviceAndAnOpenDeviceStaysUp)
{
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    Open();
    ExpectSettledInD0();
    Advance(60 * ntm::kSecond);
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ(1, IdleNotifications());
    Close();
    Advance(kUntilSuspended);
    EXPECT_TRUE(Suspended());
}

struct RetryCase {
    const char *name;
    int failures;
    ULONG retries;
    size_t d0Requests;
    const char *completed;
    bool resumed;
};

class PowerUpRetries : public SelectiveSuspendTest, public ::testing::WithParamInterface<RetryCase> {};

/* A D0 that fails below is tried again SSPwrUpRetries times while the device is started;
 * PowerIrpCompleted hears the outcome once. A device left down fails the held read, and every
 * later one, with the power-up's status instead of keeping them for ever; it stays down until
 * the next power-up, a system wake say, reopens its I/O. */
TEST_P(PowerUpRetries, ReportTheFinalOutcomeOnce)
{
    const RetryCase &c = GetParam();
    values_[u"SSPwrUpRetries"] = c.retries;
    powerIrpCompleted_ = true;
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    port_->ScriptPower(usbsim::PowerScript{PowerDeviceD0, STATUS_UNSUCCESSFUL, 0, c.failures});
    events_.clear();

    std::shared_ptr<Request> read = Read();
    EXPECT_EQ(c.d0Requests, SetPowers(PowerDeviceD0).size());
    EXPECT_EQ(std::vector<std::string>{c.completed}, EventsOf(events_, "PowerIrpCompleted"));
    ASSERT_TRUE(read->done);
    EXPECT_EQ(0, Fdo()->IoCount);
    if (c.resumed) {
        EXPECT_EQ(STATUS_SUCCESS, read->status);
        ExpectSettledInD0();
    } else {
        EXPECT_EQ(STATUS_UNSUCCESSFUL, read->status) << "the power-up's status";
        EXPECT_EQ(0, reads_);
        EXPECT_EQ(PowerDeviceD2, port_->PowerState());
        EXPECT_NE(0, KeReadStateEvent(&Fdo()->SsPowerSettledEvent));
        std::shared_ptr<Request> later = Read();
        ASSERT_TRUE(later->done) << "a later read does not wait for ever either";
        EXPECT_EQ(STATUS_UNSUCCESSFUL, later->status);
        std::shared_ptr<Request> open = Send(IRP_MJ_CREATE);
        ASSERT_TRUE(open->done);
        EXPECT_EQ(STATUS_UNSUCCESSFUL, open->status);
        EXPECT_EQ(c.d0Requests, SetPowers(PowerDeviceD0).size());
        EXPECT_EQ(std::vector<std::string>{c.completed}, EventsOf(events_, "PowerIrpCompleted"));

        /* A system sleep and wake powers it up again: I/O is back. */
        EXPECT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
        EXPECT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
        EXPECT_EQ(PowerDeviceD0, port_->PowerState());
        EXPECT_EQ(STATUS_SUCCESS, Read()->status);
        EXPECT_EQ(1, reads_);
    }
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerUpRetries,
                         ::testing::Values(RetryCase{"ThirdFailureWithTwoRetries", 3, 2, 3,
                                                     "PowerIrpCompleted(0xC0000001)", false},
                                           RetryCase{"SuccessAfterTwoFailures", 2, 2, 3,
                                                     "PowerIrpCompleted(0x00000000)", true},
                                           RetryCase{"NoRetries", 1, 0, 1, "PowerIrpCompleted(0xC0000001)", false}),
                         [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

TEST_F(SelectiveSuspendTest, APowerUpAskedForDuringThePowerDownIsSentWhenItEnds)
{
    beforeAdd_ = [](usbsim::Port *port) {
        port->ScriptPower(usbsim::PowerScript{PowerDeviceD2, STATUS_SUCCESS, 100 * kMs, 1});
    };
    ASSERT_NE(nullptr, Plug());
    ASSERT_TRUE(ntm::RunUntil([this] { return !SetPowers(PowerDeviceD2).empty(); }, 20 * ntm::kSecond));
    ASSERT_FALSE(SetPowers(PowerDeviceD2)[0].completed);

    std::shared_ptr<Request> read = Read();
    EXPECT_FALSE(read->done);
    Advance(200 * kMs);
    ASSERT_TRUE(read->done);
    EXPECT_EQ(STATUS_SUCCESS, read->status);
    std::vector<usbsim::LogEntry> down = SetPowers(PowerDeviceD2);
    std::vector<usbsim::LogEntry> up = SetPowers(PowerDeviceD0);
    ASSERT_EQ(1u, down.size());
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(down[0].completedAt, up[0].time);
    EXPECT_EQ((ULONG)SsIdleState, Fdo()->SelectiveSuspendState);
    ExpectSettledInD0();
}

struct MinimumTimeCase {
    const char *name;
    ULONG os;
    LONGLONG afterSuspend;
    LONGLONG expectedWait;
};

class MinimumTimeInSuspend : public SelectiveSuspendTest, public ::testing::WithParamInterface<MinimumTimeCase> {};

/* On OsVersionCode 5 a device leaves suspension no sooner than MinSSElapsedTimeInMS after it
 * entered it: the rest plus 1 ms, at most 100 ms. */
TEST_P(MinimumTimeInSuspend, DelaysTheResumeOnCode5Only)
{
    const MinimumTimeCase &c = GetParam();
    os_ = c.os;
    values_[u"MinSSElapsedTimeInMS"] = 500;
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    const LONGLONG suspendedAt = SetPowers(PowerDeviceD2)[0].completedAt;
    Advance(suspendedAt + c.afterSuspend - ntm::Now());
    const LONGLONG readAt = ntm::Now();
    std::shared_ptr<Request> read = Read();
    Advance(200 * kMs);
    ASSERT_TRUE(read->done);
    ASSERT_EQ(1u, SetPowers(PowerDeviceD0).size());
    EXPECT_NEAR((double)c.expectedWait, (double)(SetPowers(PowerDeviceD0)[0].time - readAt), (double)kMs / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinimumTimeInSuspend,
    ::testing::Values(MinimumTimeCase{"Code5At100msWaitsTheCap", 5, 100 * kMs, 100 * kMs},
                      MinimumTimeCase{"Code5At450msWaitsTheRestAndOne", 5, 450 * kMs, 51 * kMs},
                      MinimumTimeCase{"Code5AfterTheMinimumDoesNotWait", 5, 600 * kMs, 0},
                      MinimumTimeCase{"Code6DoesNotWait", 6, 100 * kMs, 0}),
    [](const ::testing::TestParamInfo<MinimumTimeCase> &info) { return std::string(info.param.name); });

struct CompletionCase {
    const char *name;
    NTSTATUS status;
    DEVICE_POWER_STATE after;
    int notificationsLater;
};

class IdleRequestCompletes : public SelectiveSuspendTest, public ::testing::WithParamInterface<CompletionCase> {};

/* The hub completes the idle request of a suspended device: it is brought back to D0 and the
 * idle timer restarts, except for the statuses that end selective suspend for the device. */
TEST_P(IdleRequestCompletes, DecidesWhetherTheIdleTimerRestarts)
{
    const CompletionCase &c = GetParam();
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    ASSERT_TRUE(port_->CompleteIdleNotification(c.status));
    ntm::RunUntilIdle();
    EXPECT_EQ(c.after, port_->PowerState());
    EXPECT_EQ(nullptr, Fdo()->IdleIrp);
    EXPECT_NE(0, KeReadStateEvent(&Fdo()->IdleRequestDoneEvent));
    Advance(30 * ntm::kSecond);
    EXPECT_EQ(c.notificationsLater, IdleNotifications());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, IdleRequestCompletes,
    ::testing::Values(CompletionCase{"Success", STATUS_SUCCESS, PowerDeviceD0, 2},
                      CompletionCase{"Cancelled", STATUS_CANCELLED, PowerDeviceD0, 2},
                      CompletionCase{"InvalidDeviceState", STATUS_INVALID_DEVICE_STATE, PowerDeviceD0, 1},
                      CompletionCase{"PowerStateInvalid", STATUS_POWER_STATE_INVALID, PowerDeviceD0, 1},
                      CompletionCase{"DeletePending", STATUS_DELETE_PENDING, PowerDeviceD2, 1}),
    [](const ::testing::TestParamInfo<CompletionCase> &info) { return std::string(info.param.name); });

/* A rebalance of a suspended device: the query-stop and the stop bring it back and switch
 * selective suspend off; the restart switches it on again. */
TEST_F(SelectiveSuspendTest, AStopResumesASuspendedDeviceAndTheRestartRearmsIt)
{
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    EXPECT_EQ(STATUS_SUCCESS, ntm::pnp::Rebalance(port_->Pdo()));
    ntm::RunUntilIdle();
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ((ULONG)PnpStarted, Fdo()->PnpState);
    EXPECT_EQ(Fdo()->SsConfiguredFlags, Fdo()->SsActiveFlags & ~SS_FLAG_TIMER_RESTARTED);
    ExpectSettledInD0();
    Advance(kUntilSuspended);
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

struct RemovalCase {
    const char *name;
    bool surprise;
    NTSTATUS idleDisconnectStatus;
};

class SuspendedRemoval : public SelectiveSuspendTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(SuspendedRemoval, LeavesNothingBehind)
{
    const RemovalCase &c = GetParam();
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    std::shared_ptr<Request> read = Read();
    if (c.surprise) {
        port_->SetIdleDisconnectStatus(c.idleDisconnectStatus);
        Unplug();
    } else {
        EXPECT_EQ(STATUS_SUCCESS, ntm::pnp::RequestDeviceRemoval(port_->Pdo()));
        device_ = nullptr;
        ntm::RunUntilIdle();
    }
    EXPECT_TRUE(read->done);
}

INSTANTIATE_TEST_SUITE_P(Ways, SuspendedRemoval,
                         ::testing::Values(RemovalCase{"Orderly", false, STATUS_SUCCESS},
                                           RemovalCase{"UnpluggedIdleDisconnected", true, STATUS_DEVICE_NOT_CONNECTED},
                                           RemovalCase{"UnpluggedIdleDeletePending", true, STATUS_DELETE_PENDING}),
                         [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

struct SettingCase {
    const char *name;
    ULONG os;
    ULONG enable;
    ULONG interval;   /* 0: not written */
    bool suspendedAfter3s;
    bool suspendedAfter11s;
};

class SuspendSettings : public SelectiveSuspendTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SuspendSettings, DecideWhetherAndWhenTheDeviceSuspends)
{
    const SettingCase &c = GetParam();
    os_ = c.os;
    values_[u"EnableSelectiveSuspend"] = c.enable;
    if (c.interval != 0)
        values_[u"SSIdleDetectionInterval"] = c.interval;
    ASSERT_NE(nullptr, Plug());
    Advance(3 * ntm::kSecond);
    EXPECT_EQ(c.suspendedAfter3s, port_->PowerState() == PowerDeviceD2);
    Advance(8 * ntm::kSecond);
    EXPECT_EQ(c.suspendedAfter11s, port_->PowerState() == PowerDeviceD2);
    if (!c.suspendedAfter11s) {
        EXPECT_EQ(0, IdleNotifications());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuspendSettings,
    ::testing::Values(SettingCase{"Default", 12, 1, 0, false, true},
                      SettingCase{"OneSecondInterval", 12, 1, 1000, true, true},
                      SettingCase{"IntervalBelowTheRangeIsFiveSeconds", 12, 1, 500, false, true},
                      SettingCase{"WithoutIdleDetection", 12, 8, 0, false, false},
                      SettingCase{"Code4HasNoSelectiveSuspend", 4, 1, 0, false, false},
                      SettingCase{"Code5HasIt", 5, 1, 0, false, true}),
    [](const ::testing::TestParamInfo<SettingCase> &info) { return std::string(info.param.name); });

TEST_F(SelectiveSuspendTest, AnIdleRequestThatCannotBeBuiltLeavesNothingAndIsTriedAgain)
{
    ASSERT_NE(nullptr, Plug());
    ntm::InjectFailure("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    Advance(kUntilSuspended);
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ(0, IdleNotifications());
    EXPECT_EQ(0, Fdo()->IdlePending);
    EXPECT_NE(0, KeReadStateEvent(&Fdo()->IdleRequestDoneEvent));
    Advance(5 * ntm::kSecond);
    EXPECT_TRUE(Suspended());
}

/* The framework's bookkeeping goes to D2 before the request goes down: a D2 the hub refuses
 * leaves the device counted as suspended, and the next request brings it back as usual. */
TEST_F(SelectiveSuspendTest, APowerDownRefusedBelowIsUndoneByTheNextRequest)
{
    beforeAdd_ = [](usbsim::Port *port) {
        port->ScriptPower(usbsim::PowerScript{PowerDeviceD2, STATUS_UNSUCCESSFUL, 0, 1});
    };
    ASSERT_NE(nullptr, Plug());
    Advance(kUntilSuspended);
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ((ULONG)SsSuspended, Fdo()->SelectiveSuspendState);
    std::shared_ptr<Request> read = Read();
    ASSERT_TRUE(read->done);
    EXPECT_EQ(STATUS_SUCCESS, read->status);
    ExpectSettledInD0();
}

/* A suspended device's remote wake completes its WAIT_WAKE: the device comes back to D0, and
 * its next suspension arms wait-wake again. */
TEST_F(SelectiveSuspendTest, ARemoteWakeResumesASuspendedDevice)
{
    remoteWakeup_ = true;
    values_[u"AllowRemoteWakeup"] = 1;
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    EXPECT_TRUE(port_->WaitWakeHeld());
    port_->RemoteWake();
    ntm::RunUntilIdle();
    ExpectSettledInD0();
    Advance(kUntilSuspended);
    EXPECT_TRUE(Suspended());
    EXPECT_TRUE(port_->WaitWakeHeld());
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

/* A system sleep while the device is suspended resumes it first; after the wake the device
 * counts as idle again and suspends after the idle period. A critical sleep comes without the
 * query, so only the system SET_POWER ends the suspension. */
class SleepWhileSuspended : public SelectiveSuspendTest, public ::testing::WithParamInterface<bool> {
protected:
    NTSTATUS SetSystemWithoutQuery(SYSTEM_POWER_STATE state)
    {
        std::shared_ptr<Request> r = Send(IRP_MJ_POWER, IRP_MN_SET_POWER, [state](PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->Parameters.Power.Type = SystemPowerState;
            sp->Parameters.Power.State.SystemState = state;
        });
        Advance(100 * kMs);
        return r->done ? r->status : STATUS_PENDING;
    }
};

TEST_P(SleepWhileSuspended, LeavesSelectiveSuspendWorking)
{
    const bool queried = GetParam();
    ASSERT_NE(nullptr, Plug());
    SuspendDevice();
    if (queried) {
        ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    } else {
        ASSERT_EQ(STATUS_SUCCESS, SetSystemWithoutQuery(PowerSystemSleeping3));
    }
    EXPECT_EQ(PowerDeviceD3, port_->PowerState());
    if (queried) {
        ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    } else {
        ASSERT_EQ(STATUS_SUCCESS, SetSystemWithoutQuery(PowerSystemWorking));
    }
    ExpectSettledInD0();
    EXPECT_EQ(0u, Fdo()->SsActiveFlags & (SS_FLAG_IO_IN_PROGRESS | SS_FLAG_POWER_ENDING_SUSPEND));
    Advance(kUntilSuspended);
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

INSTANTIATE_TEST_SUITE_P(Transitions, SleepWhileSuspended, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Queried" : "Critical");
                         });

}  // namespace
}  // namespace pwrtest
