/*
 * System sleep and wake of a framework device through the power manager: the device state a
 * system state becomes, the driver's power hooks in their order, I/O held while the device is
 * not in D0 and reopened once it is back, and each power request started exactly once.
 */
#include "power_fixture.h"

#include <ntmodel/registry.h>

namespace pwrtest {
namespace {

class SystemSleepTest : public PowerTest {
protected:
    SystemSleepTest()
    {
        /* The port driver's answer: a sleeping system may take the device down, open or not. */
        queryDevicePower_ = [](SYSTEM_POWER_STATE, DEVICE_POWER_STATE) { return STATUS_SUCCESS; };
    }
};

struct SleepCase {
    const char *name;
    bool open;
    bool remoteWakeup;
    DEVICE_POWER_STATE expected;
};

class SleepToS3 : public SystemSleepTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepToS3, RequestsTheDeviceStateOfItsHandlesAndWake)
{
    const SleepCase &c = GetParam();
    remoteWakeup_ = c.remoteWakeup;
    values_[u"AllowRemoteWakeup"] = c.remoteWakeup ? 1 : 0;
    ASSERT_NE(nullptr, Plug());
    if (c.open)
        Open();
    ntm::pnp::ClearIrpLog();

    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    EXPECT_EQ(c.expected, port_->PowerState());
    EXPECT_EQ((ULONG)c.expected, Fdo()->DevicePowerState);
    EXPECT_EQ((ULONG)PowerSystemSleeping3, Fdo()->SystemPowerState);
    EXPECT_EQ((ULONG)IoAcceptHold, Fdo()->IoAcceptance);

    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ((ULONG)PowerDeviceD0, Fdo()->DevicePowerState);
    EXPECT_EQ((ULONG)IoAcceptPass, Fdo()->IoAcceptance);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
    EXPECT_EQ(c.expected, ntm::DevicePowerStatesSet(device_).rbegin()[1]);
}

INSTANTIATE_TEST_SUITE_P(Handles, SleepToS3,
                         ::testing::Values(SleepCase{"OpenGoesToTheTableState", true, false, PowerDeviceD2},
                                           SleepCase{"ClosedWithoutWakeGoesToD3", false, false, PowerDeviceD3},
                                           SleepCase{"ClosedButWakeCapableKeepsTheTableState", false, true,
                                                     PowerDeviceD2}),
                         [](const ::testing::TestParamInfo<SleepCase> &info) { return std::string(info.param.name); });

TEST_F(SystemSleepTest, HooksHearTheQueryTheChangeAndTheNotificationsInOrder)
{
    devicePowerChanged_ = true;
    devicePowerNotify_ = true;
    ASSERT_NE(nullptr, Plug());
    Open();
    events_.clear();

    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    /* The system query, then the device query it becomes (asked in the working state), the
     * transition to D2, and back to D0 with the handle still open. */
    EXPECT_EQ((std::vector<std::string>{"QueryDevicePower(S3,D2)", "DevicePowerChanged(D2)", "QueryDevicePower(S0,D2)",
                                        "DevicePowerNotify(D2,idle)", "DevicePowerNotify(D0,busy)"}),
              events_);
}

TEST_F(SystemSleepTest, AReadWhileAsleepIsHeldAndReachesTheDriverOnceAwake)
{
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    std::shared_ptr<Request> read = Read();
    EXPECT_FALSE(read->done);
    EXPECT_EQ(0, reads_);

    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_TRUE(read->done);
    EXPECT_EQ(STATUS_SUCCESS, read->status);
    EXPECT_EQ(1, reads_);
}

TEST_F(SystemSleepTest, WithoutAQueryHookAnOpenDeviceRefusesToSleep)
{
    queryDevicePower_ = nullptr;
    ASSERT_NE(nullptr, Plug());
    Open();
    EXPECT_EQ(STATUS_DEVICE_BUSY, SetSystemPower(PowerSystemSleeping3));
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ((ULONG)IoAcceptPass, Fdo()->IoAcceptance);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

/* How long a system wake takes to come back while the device's D0 takes a second below. */
struct EarlyWakeCase {
    const char *name;
    ULONG os;
    ULONG cr3840;
    bool completesBeforeD0;
};

class EarlyWake : public SystemSleepTest, public ::testing::WithParamInterface<EarlyWakeCase> {};

TEST_P(EarlyWake, TheSystemWakeWaitsForD0UnlessEnableCR3840OnCode7)
{
    const EarlyWakeCase &c = GetParam();
    os_ = c.os;
    values_[u"EnableCR3840"] = c.cr3840;
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    port_->ScriptPower(usbsim::PowerScript{PowerDeviceD0, STATUS_SUCCESS, ntm::kSecond, 1});

    const LONGLONG before = ntm::Now();
    ASSERT_EQ(STATUS_SUCCESS, ntm::pnp::SetSystemPowerState(PowerSystemWorking));
    const LONGLONG took = ntm::Now() - before;
    if (c.completesBeforeD0)
        EXPECT_LT(took, ntm::kSecond);
    else
        EXPECT_GE(took, ntm::kSecond);
    ntm::AdvanceTime(2 * ntm::kSecond);
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ((ULONG)IoAcceptPass, Fdo()->IoAcceptance);
    EXPECT_EQ(0, Fdo()->PowerIoCount);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

INSTANTIATE_TEST_SUITE_P(Codes, EarlyWake,
                         ::testing::Values(EarlyWakeCase{"Code7WithCR3840", 7, 1, true},
                                           EarlyWakeCase{"Code6WithCR3840", 6, 1, false},
                                           EarlyWakeCase{"Code7Without", 7, 0, false}),
                         [](const ::testing::TestParamInfo<EarlyWakeCase> &info) { return std::string(info.param.name); });

/* A system wake whose early-completed D0 request cannot even be made: the driver hears of it
 * and the reference the request would have dropped is dropped, so the removal does not wait
 * for ever. */
TEST_F(SystemSleepTest, AnEarlyWakeWhoseDeviceRequestFailsDropsItsReference)
{
    os_ = 7;
    values_[u"EnableCR3840"] = 1;
    powerIrpCompleted_ = true;
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    events_.clear();
    ntm::InjectFailure("PoRequestPowerIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_EQ(std::vector<std::string>{"PowerIrpCompleted(0xC000009A)"}, EventsOf(events_, "PowerIrpCompleted"));
    EXPECT_EQ(0, Fdo()->PowerIoCount);
    EXPECT_EQ(0, Fdo()->IoCount);
    Close();
    Unplug();   /* fails the test when the removal waits for a reference nobody drops */
}

TEST_F(SystemSleepTest, EnableCR6394MarksTheDeviceRemovedAfterAnS3Wake)
{
    values_[u"EnableCR6394"] = 1;
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_TRUE(Fdo()->Removed);
    EXPECT_EQ((ULONG)IoAcceptFail, Fdo()->IoAcceptance);
    std::shared_ptr<Request> read = Read();
    EXPECT_TRUE(read->done);
    EXPECT_EQ(STATUS_DELETE_PENDING, read->status);
    EXPECT_EQ(0, reads_);
}

TEST_F(SystemSleepTest, EnableCR6394LeavesAnS1WakeAlone)
{
    values_[u"EnableCR6394"] = 1;
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping1));
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_FALSE(Fdo()->Removed);
    EXPECT_EQ(STATUS_SUCCESS, Read()->status);
}

/* A D0 that keeps failing below: each failure reaches PowerIrpCompleted with the device state
 * unchanged, the system request repeats it SSPwrUpRetries times and then ends with the failure. */
TEST_F(SystemSleepTest, AFailingD0IsRepeatedABoundedNumberOfTimes)
{
    powerIrpCompleted_ = true;
    values_[u"SSPwrUpRetries"] = 2;
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    port_->ScriptPower(usbsim::PowerScript{PowerDeviceD0, STATUS_UNSUCCESSFUL, 0, -1});
    events_.clear();
    ntm::pnp::ClearIrpLog();

    SetSystemPower(PowerSystemWorking);
    EXPECT_EQ(std::vector<std::string>(3, "PowerIrpCompleted(0xC0000001)"), events_);
    EXPECT_EQ((std::vector<std::string>{"SET_POWER(S0)", "SET_POWER(D0)", "SET_POWER(D0)", "SET_POWER(D0)"}),
              PowerRequests());
    EXPECT_EQ((ULONG)PowerDeviceD2, Fdo()->DevicePowerState);
    EXPECT_EQ(PowerDeviceD2, port_->PowerState());
    EXPECT_EQ(0, Fdo()->PowerIoCount);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
    port_->ScriptPower(usbsim::PowerScript{});
}

TEST_F(SystemSleepTest, TheAlternativeQueryAsksNoDeviceQuery)
{
    ntm::support::SetSystem98GoldStatus(STATUS_SUCCESS);
    ASSERT_NE(nullptr, Plug());
    Open();
    ntm::pnp::ClearIrpLog();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    EXPECT_EQ((std::vector<std::string>{"QUERY_POWER(S3)", "SET_POWER(S3)", "SET_POWER(D2)"}), PowerRequests());
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

/* The support driver finds none of the power routines: the kernel's serve, except for the
 * system-to-device translation, which needs the one found. */
TEST_F(SystemSleepTest, WithoutTheFoundRoutinesTheKernelsServeAndTheTranslationIsRefused)
{
    ntm::InjectFailureAlways("ORVAWH_FindPoCallDriver", STATUS_NOT_FOUND);
    ntm::InjectFailureAlways("ORVAWH_FindPoStartNextPowerIrp", STATUS_NOT_FOUND);
    ntm::InjectFailureAlways("ORVAWH_FindPoSetPowerState", STATUS_NOT_FOUND);
    ntm::InjectFailureAlways("ORVAWH_FindPoRequestPowerIrp", STATUS_NOT_FOUND);
    ASSERT_NE(nullptr, Plug());
    ntm::ClearInjectedFailures();
    Open();
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, SetSystemPower(PowerSystemSleeping3));
    EXPECT_EQ(PowerDeviceD0, port_->PowerState());
    EXPECT_EQ(0, Fdo()->PowerIoCount);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

TEST_F(SystemSleepTest, ShutdownStopsTheDeviceAndMarksItRemoved)
{
    ASSERT_NE(nullptr, Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemShutdown));
    EXPECT_EQ(PowerDeviceD3, port_->PowerState());
    EXPECT_TRUE(Fdo()->Removed);
    EXPECT_TRUE(Fdo()->NotStarted);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

/* Device queries the power manager or a driver above sends. */
struct DeviceQueryCase {
    const char *name;
    DEVICE_POWER_STATE state;
    bool open;
    NTSTATUS expected;
};

class DeviceQuery : public PowerTest, public ::testing::WithParamInterface<DeviceQueryCase> {};

TEST_P(DeviceQuery, WithoutAHookAnOpenDeviceRefusesEveryStateButD0)
{
    const DeviceQueryCase &c = GetParam();
    ASSERT_NE(nullptr, Plug());
    if (c.open)
        Open();
    std::shared_ptr<Request> query = Send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, [&](PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = c.state;
    });
    ASSERT_TRUE(query->done);
    EXPECT_EQ(c.expected, query->status);
    /* A query that went through holds I/O until the device is set to a state; put it back. */
    Send(IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = PowerDeviceD0;
    });
    EXPECT_EQ((ULONG)IoAcceptPass, Fdo()->IoAcceptance);
    EXPECT_EQ(0, Fdo()->PowerIoCount);
}

INSTANTIATE_TEST_SUITE_P(States, DeviceQuery,
                         ::testing::Values(DeviceQueryCase{"D2Open", PowerDeviceD2, true, STATUS_DEVICE_BUSY},
                                           DeviceQueryCase{"D3Open", PowerDeviceD3, true, STATUS_DEVICE_BUSY},
                                           DeviceQueryCase{"D0Open", PowerDeviceD0, true, STATUS_SUCCESS},
                                           DeviceQueryCase{"D2Closed", PowerDeviceD2, false, STATUS_SUCCESS}),
                         [](const ::testing::TestParamInfo<DeviceQueryCase> &info) { return std::string(info.param.name); });

/* With an AfterSetPower hook the system request waits in a work item: the system state is
 * recorded and the hook called before the request goes down and becomes a device request. */
TEST_F(SystemSleepTest, AfterSetPowerRunsBeforeTheDeviceRequest)
{
    devicePowerNotify_ = true;
    afterSetPower_ = [this](PIRP) {
        events_.push_back("system state " + SystemName((SYSTEM_POWER_STATE)Fdo()->SystemPowerState) +
                          ", previous " + SystemName((SYSTEM_POWER_STATE)Fdo()->PreviousSystemState));
    };
    ASSERT_NE(nullptr, Plug());
    Open();
    events_.clear();
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_EQ((std::vector<std::string>{"QueryDevicePower(S3,D2)", "QueryDevicePower(S0,D2)", "AfterSetPower(S3)",
                                        "system state S3, previous S0", "DevicePowerNotify(D2,idle)",
                                        "AfterSetPower(S0)", "system state S0, previous S3",
                                        "DevicePowerNotify(D0,busy)"}),
              events_);
    EXPECT_EQ(std::vector<std::string>{}, StartNextNotOnce());
}

TEST_F(SystemSleepTest, APowerSequenceRequestIsRefused)
{
    ASSERT_NE(nullptr, Plug());
    std::shared_ptr<Request> r = Send(IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, r->status);
    EXPECT_EQ(0, Fdo()->PowerIoCount);
}

}  // namespace
}  // namespace pwrtest
