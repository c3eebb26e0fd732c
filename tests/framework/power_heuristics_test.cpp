/*
 * PowerHeuristics on the capabilities a hub answers for a device that can wake: the state
 * table only deepens and never gets lighter from working to hibernate, the wake pair follows
 * the mode, and any violation leaves the capabilities exactly as they were.
 */
#include <framework/framework.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

namespace {

/* D0, D2, D2, D2, D3, D3 for S0 to S5; wakes from D2 in S3. */
DEVICE_CAPABILITIES WakeCapable()
{
    DEVICE_CAPABILITIES c;
    memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    c.Version = 1;
    c.DeviceD2 = 1;
    c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    c.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    c.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    c.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    c.SystemWake = PowerSystemSleeping3;
    c.DeviceWake = PowerDeviceD2;
    return c;
}

/* The same with D1 in S1. */
DEVICE_CAPABILITIES WithD1()
{
    DEVICE_CAPABILITIES c = WakeCapable();
    c.DeviceD1 = 1;
    c.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    return c;
}

DEVICE_CAPABILITIES S2Unspecified()
{
    DEVICE_CAPABILITIES c = WakeCapable();
    c.DeviceState[PowerSystemSleeping2] = PowerDeviceUnspecified;
    return c;
}

DEVICE_CAPABILITIES NoWake()
{
    DEVICE_CAPABILITIES c = WakeCapable();
    c.SystemWake = PowerSystemUnspecified;
    c.DeviceWake = PowerDeviceUnspecified;
    return c;
}

using States = std::array<DEVICE_POWER_STATE, 5>;   /* S0 to hibernate */

struct HeuristicsCase {
    const char *name;
    ULONG heuristics;
    DEVICE_CAPABILITIES (*capabilities)();
    NTSTATUS status;
    States states;          /* after; unchanged for a refusal */
    SYSTEM_POWER_STATE systemWake;
    DEVICE_POWER_STATE deviceWake;
};

constexpr DEVICE_POWER_STATE D0 = PowerDeviceD0, D1 = PowerDeviceD1, D2 = PowerDeviceD2, D3 = PowerDeviceD3,
                             DU = PowerDeviceUnspecified;
constexpr SYSTEM_POWER_STATE S1 = PowerSystemSleeping1, S2 = PowerSystemSleeping2, S3 = PowerSystemSleeping3,
                             SU = PowerSystemUnspecified;

class PowerHeuristicsTable : public ::testing::TestWithParam<HeuristicsCase> {};

TEST_P(PowerHeuristicsTable, RemapsOrLeavesTheCapabilitiesUnchanged)
{
    const HeuristicsCase &c = GetParam();
    DEVICE_CAPABILITIES caps = c.capabilities();
    const DEVICE_CAPABILITIES before = caps;
    EXPECT_EQ(c.status, ORVAUSB_CheckPowerHeuristics(c.heuristics, &caps));
    for (int s = PowerSystemWorking; s <= PowerSystemHibernate; s++)
        EXPECT_EQ(c.states[s - PowerSystemWorking], caps.DeviceState[s]) << "system state S" << s - 1;
    EXPECT_EQ(before.DeviceState[PowerSystemShutdown], caps.DeviceState[PowerSystemShutdown]);
    EXPECT_EQ(c.systemWake, caps.SystemWake);
    EXPECT_EQ(c.deviceWake, caps.DeviceWake);
    if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(0, memcmp(&before, &caps, sizeof caps));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerHeuristicsTable,
    ::testing::Values(
        HeuristicsCase{"OffChangesNothing", 0, WakeCapable, STATUS_SUCCESS, {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"WakeFromD1WithoutD1IsRefused", 0x21, WakeCapable, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"WakeFromD1MovesSystemWakeToTheDeepestD1State", 0x21, WithD1, STATUS_SUCCESS,
                       {D0, D1, D2, D2, D3}, S1, D1},
        HeuristicsCase{"S2ToD3IsRefusedWhenS3StaysD2", 0x00040000, WakeCapable, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"S3ToD3MovesSystemWakeToS2", 0x00400000, WakeCapable, STATUS_SUCCESS, {D0, D2, D2, D3, D3},
                       S2, D2},
        HeuristicsCase{"SystemWakeS1TakesItsDeviceState", 0x20, WakeCapable, STATUS_SUCCESS, {D0, D2, D2, D2, D3},
                       S1, D2},
        HeuristicsCase{"SystemWakeBeyondTheCapabilityIsRefused", 0x50, WakeCapable, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"DeviceWakeDeeperThanTheCapabilityIsRefused", 0x41, WakeCapable, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"AnUnknownModeIsRefused", 0x22, WakeCapable, STATUS_INVALID_PARAMETER, {D0, D2, D2, D2, D3},
                       S3, D2},
        HeuristicsCase{"ANibbleAboveD3IsRefused", 0x00005000, WakeCapable, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"ALighterNibbleIsRefused", 0x00002000, WakeCapable, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, S3, D2},
        HeuristicsCase{"AnUnspecifiedCapabilityIsKept", 0x00040000, S2Unspecified, STATUS_SUCCESS,
                       {D0, D2, DU, D2, D3}, S3, D2},
        HeuristicsCase{"ATableWithoutAnyWakeStateIsRefused", 0x04000000, NoWake, STATUS_INVALID_PARAMETER,
                       {D0, D2, D2, D2, D3}, SU, DU}),
    [](const ::testing::TestParamInfo<HeuristicsCase> &info) { return std::string(info.param.name); });

}  // namespace
