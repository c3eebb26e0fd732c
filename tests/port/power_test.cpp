/* The port's power hooks through the power manager: whether a lower device state is granted, and
 * an open port across a system sleep: closed and stopped before the device leaves D0, started and
 * reopened at D0 with its registration re-established. */
#include "port_fixture.h"

#include <ntmodel/pnp.h>

namespace porttest {
namespace {

using PowerTest = PortTest;
using Ops = std::vector<std::string>;

struct QueryCase {
    const char *name;
    ULONG osVersion;
    std::function<void(PortPlug &)> setup;
    bool open;
    NTSTATUS status;    /* of the system's way to S3 */
};

/* The device query for the sleep state (D2 here): granted unless the port is open and low power
 * while open is not allowed (EnableSuspendHibernateHeuristics bits 31 and 2 on code 4). */
TEST_F(PowerTest, ALowerDeviceStateIsGrantedUnlessAnOpenPortForbidsIt)
{
    const QueryCase cases[] = {
        {"closed", 12, [](PortPlug &) {}, false, STATUS_SUCCESS},
        {"open", 12, [](PortPlug &) {}, true, STATUS_SUCCESS},
        {"open, bits 31 and 2 on code 4", 4,
         [](PortPlug &p) { p.Dword(u"EnableSuspendHibernateHeuristics", 0x80000004u); }, true, STATUS_DEVICE_BUSY},
        {"closed, bits 31 and 2 on code 4", 4,
         [](PortPlug &p) { p.Dword(u"EnableSuspendHibernateHeuristics", 0x80000004u); }, false, STATUS_SUCCESS},
        {"open, bits 31 and 2 on code 12", 12,
         [](PortPlug &p) { p.Dword(u"EnableSuspendHibernateHeuristics", 0x80000004u); }, true, STATUS_SUCCESS},
        {"open, bit 2 alone on code 4", 4, [](PortPlug &p) { p.Dword(u"EnableSuspendHibernateHeuristics", 4); },
         true, STATUS_SUCCESS},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersion);
        PortPlug plug;
        c.setup(plug);
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        HANDLE h = c.open ? Open(device) : INVALID_HANDLE_VALUE;
        EXPECT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), c.status);
        ntm::RunUntilIdle();
        EXPECT_EQ(Fdo(device)->DevicePowerState != PowerDeviceD0, NT_SUCCESS(c.status));
        EXPECT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        ntm::RunUntilIdle();
        EXPECT_EQ(Fdo(device)->DevicePowerState, (ULONG)PowerDeviceD0);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        Unplug(device);
    }
}

/* Asleep in the device's suspend state for the system's sleep, the port refuses every lower state,
 * open or not, until it is back in D0. */
TEST_F(PowerTest, WhileAsleepForTheSystemALowerStateIsRefused)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    auto query = [device](DEVICE_POWER_STATE state) {
        return qm71test::RunAtPassive(
            [device, state] { return ORVAMODEM_QueryDevicePower(device, PowerSystemUnspecified, state); });
    };
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    ASSERT_EQ(Fdo(device)->DevicePowerState, Fdo(device)->SuspendDeviceState);
    EXPECT_TRUE(Port(device)->EnableSuspendHibernateHeuristics & SUSPEND_HIBERNATE_SYSTEM_SLEEP);
    EXPECT_EQ(query(PowerDeviceD3), STATUS_DEVICE_BUSY);
    EXPECT_EQ(query(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(query(PowerDeviceD3), STATUS_DEVICE_BUSY) << "closed too";
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_FALSE(Port(device)->EnableSuspendHibernateHeuristics & SUSPEND_HIBERNATE_SYSTEM_SLEEP);
    EXPECT_EQ(query(PowerDeviceD3), STATUS_SUCCESS);
    Unplug(device);
}

/* S3 and back with the port open: closed and stopped before D2, started and reopened at D0 (the
 * open count as it was), the registration re-established; a failed re-establishment drops the
 * handle and the port works on. An open while the system sleeps waits until D0. */
TEST_F(PowerTest, AnOpenPortIsClosedAndStoppedBeforeSleepAndReopenedAtWake)
{
    for (NTSTATUS reestablish : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(StatusText(reestablish));
        ntm::support::Reset();
        ntm::support::SetReestablishStatus(reestablish);
        PDEVICE_OBJECT device = Plug();
        ASSERT_NE(device, nullptr);
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const SerialDeviceHandle handle = Port(device)->SerialHandle;
        ASSERT_NE(handle, nullptr);
        TakeOperations();
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
        ntm::RunUntilIdle();
        EXPECT_EQ(TakeOperations(), (Ops{"stop receive", "close", "stop"}));
        EXPECT_EQ(Port(device)->PersonalityOpenCount, 1) << "the open is kept across the sleep";
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        ntm::RunUntilIdle();
        EXPECT_EQ(TakeOperations(), (Ops{"start", "get data pipes", "open data interface", "open", "start receive"}));
        EXPECT_EQ(Fdo(device)->OpenCount, 1u);
        const std::vector<ntm::support::SerialCall> &calls = ntm::support::SerialCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().kind, ntm::support::SerialCallKind::Reestablish);
        EXPECT_EQ(calls.back().handle, handle);
        EXPECT_EQ(Port(device)->SerialHandle, NT_SUCCESS(reestablish) ? handle : nullptr);
        ULONG baud = 0;
        EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud).status, STATUS_SUCCESS);
        EXPECT_TRUE(CloseHandle(h));
        const size_t removals = [] {
            size_t n = 0;
            for (const ntm::support::SerialCall &c : ntm::support::SerialCalls())
                n += c.kind == ntm::support::SerialCallKind::Remove;
            return n;
        }();
        EXPECT_EQ(removals, 0u);
        Unplug(device);
    }
}

/* Writes text on a synchronous handle and reads it back from the modem's loopback. */
std::string EchoThrough(HANDLE h, const std::string &text)
{
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr));
    EXPECT_EQ(n, text.size());
    std::string back(text.size(), '\0');
    n = 0;
    EXPECT_TRUE(ReadFile(h, back.data(), (DWORD)back.size(), &n, nullptr));
    back.resize(n);
    return back;
}

/* The transfers of the port on one endpoint that match a URB function. */
size_t UrbsOn(usbsim::Port *port, uint8_t endpoint, USHORT function)
{
    size_t n = 0;
    for (const usbsim::LogEntry &e : port->Log())
        n += e.kind == usbsim::EntryKind::Urb && e.endpoint == endpoint && e.function == function;
    return n;
}

/* Data flows again after S3 with the port held open: the line comes back through the modem's
 * loopback before and after the sleep. The reopen at D0 keeps the pipes as they were: no IN reset
 * before its first transfer (an application's first open has one) and no repeat of the start's
 * OUT reset that NeedInitialTxPipeReset asks for. */
TEST_F(PowerTest, DataFlowsAgainAfterTheSystemWakes)
{
    PortPlug plug = PortPlug().Dword(u"NeedInitialTxPipeReset", 1);
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) {
        modem.SetDataMode(true);
        modem.Data().SetLoopback();
    };
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    usbsim::Port *usb = UsbPortOf(device);
    const uint8_t out = ModemOf(device).DataOut(), in = ModemOf(device).DataIn();
    HANDLE h = Open(device, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 1000;
    ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
    EXPECT_EQ(EchoThrough(h, "before the sleep"), "before the sleep");
    const size_t outResets = UrbsOn(usb, out, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(outResets, 1u) << "the start's reset";
    const size_t inResets = UrbsOn(usb, in, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(inResets, 1u) << "the first open's reset";

    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(Fdo(device)->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(EchoThrough(h, "after the wake"), "after the wake");
    EXPECT_EQ(UrbsOn(usb, in, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), inResets)
        << "the reopen keeps the IN pipe as it was";
    EXPECT_EQ(UrbsOn(usb, out, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), outResets) << "no OUT reset at D0";
    EXPECT_TRUE(CloseHandle(h));
    Unplug(device);
}

TEST_F(PowerTest, AnOpenDuringTheSleepWaitsForD0)
{
    PDEVICE_OBJECT device = Plug(PortPlug().DeviceString(u"PortName", u"COM7"));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    TakeOperations();
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool done = false;
    ntm::Thread opener = ntm::StartThread("opener", [&] {
        handle = CreateFileW(L"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        done = true;
    });
    ntm::RunUntilIdle();
    EXPECT_FALSE(done) << "the create is held while the device sleeps";
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_TRUE(ntm::RunUntil([&] { return done; }, ntm::kSecond));
    EXPECT_TRUE(opener.Done());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(TakeOperations(), (Ops{"start", "get data pipes", "open data interface", "open", "start receive"}));
    EXPECT_TRUE(CloseHandle(handle));
    Unplug(device);
}

}  // namespace
}  // namespace porttest
