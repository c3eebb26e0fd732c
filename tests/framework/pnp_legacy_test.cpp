/* The reduced Plug and Play handling of OsVersionCode 1, through the Plug and Play manager of
 * that code: system power transitions as the old numbering's device power requests, the query
 * and cancel of a stop without the pause, and the removal, which deletes the device before it
 * passes the request on. */
#include "pnp_fixture.h"

namespace fwtest {
namespace {

using Log = std::vector<std::string>;

class LegacyPnpTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        ntm::SetOsVersionCode(OS_VERSION_LEGACY);
    }
};

std::vector<DEVICE_POWER_STATE> Tail(std::vector<DEVICE_POWER_STATE> states, size_t from)
{
    return std::vector<DEVICE_POWER_STATE>(states.begin() + (long)from, states.end());
}

struct SleepCase {
    SYSTEM_POWER_STATE sleep;
    DEVICE_POWER_STATE device;
};

/* Down: the query of the system state, then the device state at once; up: the working state,
 * then D0 once the stack below has powered up. The driver hears each state. */
TEST_F(LegacyPnpTest, SystemTransitionsReachTheDriverAsDevicePowerRequests)
{
    const SleepCase cases[] = {{PowerSystemSleeping1, PowerDeviceD2}, {PowerSystemSleeping3, PowerDeviceD3}};
    for (const SleepCase &c : cases) {
        SCOPED_TRACE("S" + std::to_string(c.sleep - 1));
        PDEVICE_OBJECT device = PlugRecordingDevice(PnpTest::PowerHooks);
        ASSERT_NE(device, nullptr);
        usbsim::Port *port = PortOf(device);
        const size_t statesBefore = port->PowerStates().size();
        TakeLog();
        const std::string sleep = c.sleep == PowerSystemSleeping1 ? "S1" : "S3";
        const std::string state = c.device == PowerDeviceD2 ? "D2" : "D3";

        ASSERT_EQ(AtPassive([&] { return ntm::pnp::SetSystemPowerState(c.sleep); }), STATUS_SUCCESS);
        EXPECT_EQ(TakeLog(), (Log{"QueryDevicePower(" + sleep + "," + state + ")", "DevicePowerChanged(" + state + ")",
                                  "DevicePowerNotify(" + state + ",idle)"}));
        EXPECT_EQ(Fdo(device)->DevicePowerState, (ULONG)c.device);
        EXPECT_EQ(Fdo(device)->TargetDeviceState, (ULONG)c.device);

        ASSERT_EQ(AtPassive([] { return ntm::pnp::SetSystemPowerState(PowerSystemWorking); }), STATUS_SUCCESS);
        EXPECT_EQ(TakeLog(),
                  (Log{"QueryDevicePower(S0,D0)", "DevicePowerChanged(D0)", "DevicePowerNotify(D0,idle)"}));
        EXPECT_EQ(Fdo(device)->DevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(Tail(port->PowerStates(), statesBefore), (std::vector<DEVICE_POWER_STATE>{c.device, PowerDeviceD0}));
        EXPECT_EQ(Fdo(device)->IoCount, 0);
        RemoveFrameworkDevice(device);
        TakeLog();
    }
}

/* The driver refuses the query: the request fails there, the device keeps its state and no
 * device power request follows. */
TEST_F(LegacyPnpTest, ARefusedQueryKeepsTheDeviceUp)
{
    PDEVICE_OBJECT device = PlugRecordingDevice(PnpTest::PowerHooks);
    ASSERT_NE(device, nullptr);
    usbsim::Port *port = PortOf(device);
    const size_t statesBefore = port->PowerStates().size();
    TakeLog();
    results_["QueryDevicePower(S3,D3)"] = STATUS_DEVICE_BUSY;
    EXPECT_EQ(AtPassive([] { return ntm::pnp::SetSystemPowerState(PowerSystemSleeping3); }), STATUS_DEVICE_BUSY);
    EXPECT_EQ(TakeLog(), (Log{"QueryDevicePower(S3,D3)"}));
    EXPECT_EQ(Fdo(device)->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_TRUE(Tail(port->PowerStates(), statesBefore).empty());
    EXPECT_EQ(Fdo(device)->IoCount, 0);
}

struct DevicePowerCase {
    const char *name;
    ULONG type;
    ULONG state;
    Log log;
    ULONG after;
};

/* The device power request as it arrives: a state out of D1 to D3 counts as D3; another type of
 * state is passed on untouched. */
TEST_F(LegacyPnpTest, TheDevicePowerRequestReadsItsTwoWords)
{
    PDEVICE_OBJECT device = PlugRecordingDevice(PnpTest::PowerHooks);
    ASSERT_NE(device, nullptr);
    const DevicePowerCase cases[] = {
        {"D1", DevicePowerState, PowerDeviceD1, {"DevicePowerNotify(D1,idle)"}, PowerDeviceD1},
        {"D0 again", DevicePowerState, PowerDeviceD0, {"DevicePowerNotify(D0,idle)"}, PowerDeviceD0},
        {"a state beyond D3", DevicePowerState, PowerDeviceMaximum, {"DevicePowerNotify(D3,idle)"}, PowerDeviceD3},
        {"D0 from there", DevicePowerState, PowerDeviceD0, {"DevicePowerNotify(D0,idle)"}, PowerDeviceD0},
        {"a system state", SystemPowerState, PowerSystemSleeping1, {}, PowerDeviceD0},
    };
    for (const DevicePowerCase &c : cases) {
        SCOPED_TRACE(c.name);
        TakeLog();
        auto request = Send(device, IRP_MJ_PNP, ntm::pnp::kLegacyDevicePowerMinor, [&c](PIRP irp) {
            auto *words = reinterpret_cast<ULONG *>(&IoGetNextIrpStackLocation(irp)->Parameters);
            words[0] = c.type;
            words[1] = c.state;
        });
        EXPECT_EQ(request->status, STATUS_SUCCESS);
        EXPECT_EQ(TakeLog(), c.log);
        EXPECT_EQ(Fdo(device)->DevicePowerState, c.after);
        EXPECT_EQ(Fdo(device)->IoCount, 0);
    }
}

/* No pause before the driver is asked, and I/O held only once the query has succeeded; a cancel
 * reopens I/O before the driver hears of it, where the current codes reopen it after. */
TEST_F(LegacyPnpTest, AQueryStopHasNoPauseAndItsCancelReopensIoFirst)
{
    struct Case {
        ULONG osVersionCode;
        bool open;
        bool pause;
        ULONG acceptanceAtCancelNotice;
    };
    const Case cases[] = {
        {1, false, false, IoAcceptPass},
        {1, true, false, IoAcceptPass},
        {12, false, true, IoAcceptHold},
        {12, true, true, IoAcceptPass},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("OsVersionCode " + std::to_string(c.osVersionCode) + (c.open ? ", open" : ", closed"));
        ntm::SetOsVersionCode(c.osVersionCode);
        PDEVICE_OBJECT device = PlugRecordingDevice();
        ASSERT_NE(device, nullptr);
        FdoExtension *fdo = Fdo(device);
        HANDLE handle = c.open ? Open(device) : INVALID_HANDLE_VALUE;
        ULONG acceptance = 0xFF;
        ULONG acceptanceWhenAsked = 0xFF;
        onHook_ = [&](const std::string &hook) {
            if (hook == "StopNotify(0)")
                acceptance = fdo->IoAcceptance;
            if (hook == "StopDevice")
                acceptanceWhenAsked = fdo->IoAcceptance;
        };
        if (!c.open)
            HoldNextBelow(device, IRP_MN_QUERY_STOP_DEVICE);
        const LONGLONG startedAt = ntm::Now();
        auto call = StartManagerCall([fdo] { return ntm::pnp::Rebalance(fdo->Pdo); });
        if (!c.open) {
            ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
            ReleaseBelow(device, STATUS_UNSUCCESSFUL);
        }
        ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
        EXPECT_EQ(call->status, c.open ? STATUS_DEVICE_BUSY : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(call->endedAt - startedAt >= 100 * ntm::kMillisecond, c.pause);
        if (!c.open) {
            EXPECT_EQ(acceptanceWhenAsked, c.pause ? (ULONG)IoAcceptHold : (ULONG)IoAcceptPass);
            EXPECT_EQ(acceptance, c.acceptanceAtCancelNotice);
        }
        EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptPass);
        EXPECT_EQ(fdo->PnpState, (ULONG)PnpStarted);
        onHook_ = nullptr;
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        RemoveFrameworkDevice(device);
        TakeLog();
    }
}

/* The removal of this code: requests held when it comes fail (none is left behind in a deleted
 * device), the device is stopped and deleted, and only then does the request go on down. */
TEST_F(LegacyPnpTest, TheRemovalFailsHeldRequestsAndDeletesBeforePassingOn)
{
    PlugOptions startHeld;
    startHeld.holdStart = true;
    PDEVICE_OBJECT device = PlugRecordingDevice(0, startHeld);
    ASSERT_NE(device, nullptr);
    PDRIVER_OBJECT driver = device->DriverObject;
    usbsim::Port *port = PortOf(device);
    auto first = Send(device, IRP_MJ_READ);
    auto second = Send(device, IRP_MJ_READ);
    EXPECT_FALSE(first->done);
    ReleaseBelow(device, STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
    EXPECT_EQ(first->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(second->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(TakeLog(), (Log{"PrepareRemoval", "DeviceDeleted"}));

    /* A started device: stopped, deleted, and the removal reaches the stack below afterwards. */
    PDEVICE_OBJECT started = PlugRecordingDevice();
    ASSERT_NE(started, nullptr);
    port = PortOf(started);
    TakeLog();
    size_t removedAt = 0;
    onHook_ = [&](const std::string &hook) {
        if (hook == "DeviceDeleted")
            removedAt = port->Log().size();
    };
    RemoveFrameworkDevice(started);
    EXPECT_FALSE(Exists(driver, started));
    EXPECT_EQ(TakeLog(), (Log{"StopDevice", "class free", "unbind", "PrepareRemoval", "DeviceDeleted"}));
    std::vector<usbsim::LogEntry> log = port->Log();
    bool removeAfterDeletion = false;
    for (size_t i = removedAt; i < log.size(); i++)
        removeAfterDeletion |= log[i].kind == usbsim::EntryKind::Pnp && log[i].minor == IRP_MN_REMOVE_DEVICE;
    EXPECT_TRUE(removeAfterDeletion);
    onHook_ = nullptr;
}

}  // namespace
}  // namespace fwtest
