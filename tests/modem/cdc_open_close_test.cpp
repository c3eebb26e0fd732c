/* The CDC modem personality's start, open and close as the heuristics shape them: the comm
 * feature, the control lines, the data interface's setting and the notification reads, on the
 * wire of a simulated CDC modem; and the DTR an open raises. */
#include "modem_fixture.h"

#include <algorithm>

namespace porttest {
namespace {

using CdcOpenCloseTest = ModemTest;
using Requests = std::vector<std::string>;

/* The modem's data interface 1: setting 0 without endpoints, setting 1 with the bulk pair. */
const char *const kSelectData = "SELECT_INTERFACE 1 1";
const char *const kDeselectData = "SELECT_INTERFACE 1 0";

struct OpenCloseCase {
    const char *name;
    ULONG idle;               /* EnableSetClearFeatureIdle */
    ULONG selectiveSuspend;   /* EnableSelectiveSuspendHeuristics: bit 1 keeps the state */
    ULONG closeProcessing;    /* EnableCloseProcessingHeuristics */
    Requests start, open, close;
    uint8_t acmCapabilities = 0x07;
};

TEST_F(CdcOpenCloseTest, StartOpenAndCloseFollowTheKeptStateAndHeuristics)
{
    const OpenCloseCase cases[] = {
        {"plain", 0, 0, 0, {}, {kSelectData}, {"SET_CONTROL_LINE_STATE 0", kDeselectData}},
        {"idle feature", 1, 0, 0,
         {"CLEAR_COMM_FEATURE", "GET_COMM_FEATURE", "SET_COMM_FEATURE 0003"},
         {kSelectData, "GET_COMM_FEATURE", "SET_COMM_FEATURE 0002"},
         {"SET_CONTROL_LINE_STATE 0", "GET_COMM_FEATURE", "SET_COMM_FEATURE 0003", kDeselectData}},
        {"idle feature, lines left at close", 1, 0, 1,
         {"CLEAR_COMM_FEATURE", "GET_COMM_FEATURE", "SET_COMM_FEATURE 0003"},
         {kSelectData, "GET_COMM_FEATURE", "SET_COMM_FEATURE 0002"},
         {kDeselectData}},
        {"kept state", 1, 2, 0, {}, {kSelectData}, {"SET_CONTROL_LINE_STATE 0", kDeselectData}},
        {"kept state and lines", 1, 2, 2, {}, {kSelectData}, {}},
        {"close bit 1 without kept state", 0, 0, 2, {}, {kSelectData}, {"SET_CONTROL_LINE_STATE 0", kDeselectData}},
        {"idle feature without the comm-feature requests", 1, 0, 0, {}, {kSelectData},
         {"SET_CONTROL_LINE_STATE 0", kDeselectData}, 0x06},
    };
    for (const OpenCloseCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortPlug plug;
        plug.Dword(u"EnableSetClearFeatureIdle", c.idle)
            .Dword(u"EnableSelectiveSuspendHeuristics", c.selectiveSuspend)
            .Dword(u"EnableCloseProcessingHeuristics", c.closeProcessing);
        plug.modem.dataAlternates = true;
        plug.modem.acmCapabilities = c.acmCapabilities;
        usbsim::ClearLog();
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        /* The framework's own configuration requests come first; the personality's start follows. */
        Requests start = Wire(device);
        start.erase(std::remove_if(start.begin(), start.end(), [](const std::string &s) { return s.rfind("SELECT", 0) == 0; }),
                    start.end());
        EXPECT_EQ(start, c.start);
        size_t mark = LogSize(device);
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Wire(device, mark), c.open);
        mark = LogSize(device);
        CloseHandle(h);
        ntm::RunUntilIdle();
        EXPECT_EQ(Wire(device, mark), c.close);
        Unplug(device);
    }
}

/* With EnableOpenCloseNotificationControl the notifications are read only while the port is open;
 * without it from the start. */
TEST_F(CdcOpenCloseTest, OpenCloseNotificationControlReadsNotificationsOnlyWhileOpen)
{
    for (ULONG control : {0u, 1u}) {
        SCOPED_TRACE(control);
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"EnableOpenCloseNotificationControl", control));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(ObjectOf(device)->NotificationOpenCount, control ? 0 : 1);
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ObjectOf(device)->NotificationOpenCount, 1);
        ModemOf(device).SendSerialState(0x0001);
        ntm::AdvanceTime(50 * ntm::kMillisecond);
        EXPECT_EQ(ModemStatus(h), (DWORD)(MS_CTS_ON | MS_RLSD_ON));
        CloseHandle(h);
        ntm::RunUntilIdle();
        EXPECT_EQ(ObjectOf(device)->NotificationOpenCount, control ? 0 : 1);
        Unplug(device);
    }
}

/* The first open raises no DTR (the framework's open count rises only after the open); the
 * reopen of the open port at D0 after a sleep does (RTS dropped by the close before the sleep). */
TEST_F(CdcOpenCloseTest, OnlyTheReopenAtD0RaisesDtr)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ModemOf(device).ControlLineHistory().empty()) << "nothing sent at the first open";
    ASSERT_TRUE(EscapeCommFunction(h, SETRTS));
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(ModemOf(device).ControlLineHistory(), (std::vector<uint16_t>{3, 0, 1}))
        << "SETRTS (DTR as the port was created), the close before the sleep, the reopen at D0";
    DWORD lines = 0;
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof lines).status, STATUS_SUCCESS);
    EXPECT_EQ(lines, (DWORD)SERIAL_DTR_STATE);
    CloseHandle(h);
}

}  // namespace
}  // namespace porttest
