/*
 * Power on OsVersionCode 1: only the bookkeeping of the target device state, asked of the
 * QueryDevicePower hook (or the default busy rule) and told to DevicePowerChanged, for the
 * old system transitions the manager sends and for power requests a driver above sends.
 */
#include "power_fixture.h"

namespace pwrtest {
namespace {

class LegacyPowerTest : public PowerTest {
protected:
    LegacyPowerTest() { os_ = 1; }

    std::shared_ptr<Request> SendPower(ULONG type, ULONG state)
    {
        return Send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, [type, state](PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->Parameters.Power.Type = (POWER_STATE_TYPE)type;
            sp->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)state;
        });
    }
};

TEST_F(LegacyPowerTest, TheOldSystemTransitionAsksTheHookForD3)
{
    queryDevicePower_ = [](SYSTEM_POWER_STATE, DEVICE_POWER_STATE) { return STATUS_SUCCESS; };
    devicePowerChanged_ = true;
    ASSERT_NE(nullptr, Plug());
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemSleeping3));
    EXPECT_EQ((std::vector<std::string>{"QueryDevicePower(S3,D3)"}), EventsOf(events_, "QueryDevicePower"));
    EXPECT_EQ((std::vector<std::string>{"DevicePowerChanged(D3)"}), EventsOf(events_, "DevicePowerChanged"));
    ASSERT_EQ(STATUS_SUCCESS, SetSystemPower(PowerSystemWorking));
    EXPECT_EQ((ULONG)PowerDeviceD0, Fdo()->TargetDeviceState);
}

struct LegacyCase {
    const char *name;
    ULONG type;
    ULONG state;
    bool hook;
    bool open;
    NTSTATUS status;
    const char *asked;     /* the hook's call, or "" */
    ULONG target;          /* the target device state afterwards */
};

class LegacyRequest : public LegacyPowerTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyRequest, RecordsTheTargetOrRefuses)
{
    const LegacyCase &c = GetParam();
    if (c.hook)
        queryDevicePower_ = [](SYSTEM_POWER_STATE, DEVICE_POWER_STATE) { return STATUS_SUCCESS; };
    ASSERT_NE(nullptr, Plug());
    if (c.open)
        Open();
    events_.clear();
    std::shared_ptr<Request> r = SendPower(c.type, c.state);
    ASSERT_TRUE(r->done);
    EXPECT_EQ(c.status, r->status);
    EXPECT_EQ(std::string(c.asked).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked},
              EventsOf(events_, "QueryDevicePower"));
    EXPECT_EQ(c.target, Fdo()->TargetDeviceState);
    EXPECT_EQ(0, Fdo()->IoCount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyRequest,
    ::testing::Values(
        LegacyCase{"DeviceD2OpenWithoutHook", DevicePowerState, PowerDeviceD2, false, true, STATUS_DEVICE_BUSY, "",
                   PowerDeviceD0},
        LegacyCase{"DeviceD2Closed", DevicePowerState, PowerDeviceD2, false, false, STATUS_SUCCESS, "", PowerDeviceD2},
        LegacyCase{"DeviceD3AskedWithoutSystemState", DevicePowerState, PowerDeviceD3, true, true, STATUS_SUCCESS,
                   "QueryDevicePower(S?,D3)", PowerDeviceD3},
        LegacyCase{"S1IsD2", SystemPowerState, PowerSystemSleeping1, true, false, STATUS_SUCCESS,
                   "QueryDevicePower(S1,D2)", PowerDeviceD2},
        LegacyCase{"HibernateIsD3", SystemPowerState, PowerSystemHibernate, true, false, STATUS_SUCCESS,
                   "QueryDevicePower(S4,D3)", PowerDeviceD3},
        LegacyCase{"S3OpenWithoutHook", SystemPowerState, PowerSystemSleeping3, false, true, STATUS_DEVICE_BUSY, "",
                   PowerDeviceD0},
        LegacyCase{"TheValuePastShutdownIsD3", SystemPowerState, 7, true, false, STATUS_SUCCESS,
                   "QueryDevicePower(S?,D3)", PowerDeviceD3},
        LegacyCase{"ShutdownIsRefused", SystemPowerState, PowerSystemShutdown, true, false, STATUS_INVALID_PARAMETER,
                   "", PowerDeviceD0},
        LegacyCase{"AnUnknownTypeIsRefused", 2, PowerDeviceD2, true, false, STATUS_INVALID_PARAMETER, "",
                   PowerDeviceD0}),
    [](const ::testing::TestParamInfo<LegacyCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pwrtest
