/* The port's idle check for selective suspend, as the framework's idle timer DPC calls it: a table
 * over the selective-suspend flags, the open count, the activity count, the telephony mark and
 * the byte counts against the snapshots of the previous check. */
#include "port_fixture.h"

#include <framework/selective_suspend.h>

namespace porttest {
namespace {

using IdleTest = PortTest;

struct IdleCase {
    const char *name;
    ULONG flags;
    ULONG openCount;
    LONG activity;
    bool telephonyMark;
    ULONG received, transmitted;   /* SERIALPERF_STATS now; the snapshots hold 10 and 20 */
    bool idle;
    LONG activityAfter;            /* bit 7 keeps the count and is cleared, else it becomes 0 */
};

TEST_F(IdleTest, TheIdleCheckAsOneTable)
{
    const ULONG on = SS_FLAG_IDLE_DETECTION;
    const IdleCase cases[] = {
        {"selective suspend off", 0, 0, 0, false, 10, 20, false, 0},
        {"nobody holds the port", on, 0, 0, false, 10, 20, true, 0},
        {"nobody holds it, whatever its counts", on, 0, 5, true, 99, 99, true, 0},
        {"bit 4 (a request in progress)", on | SS_FLAG_IO_IN_PROGRESS, 0, 0, false, 10, 20, false, 0},
        {"bit 7 (the timer restarted) keeps the count", on | SS_FLAG_TIMER_RESTARTED, 0, 2, false, 10, 20, false, 2},
        {"bit 8", on | SS_FLAG_STOP, 0, 0, false, 10, 20, false, 0},
        {"bit 9", on | SS_FLAG_REMOVAL, 0, 0, false, 10, 20, false, 0},
        {"bit 10", on | SS_FLAG_POWER_UP_IN_FLIGHT, 0, 0, false, 10, 20, false, 0},
        {"bit 11", on | SS_FLAG_POWER_ENDING_SUSPEND, 0, 0, false, 10, 20, false, 0},
        {"bits 1 to 3 do not count", on | SS_FLAG_RESUME_BITS, 0, 0, false, 10, 20, true, 0},
        {"open and quiet after one create", on, 1, 1, false, 10, 20, true, 0},
        {"open after two creates", on, 1, 2, false, 10, 20, false, 0},
        {"open with the telephony mark", on, 1, 0, true, 10, 20, false, 0},
        {"open, a byte received", on, 1, 0, false, 11, 20, false, 0},
        {"open, a byte sent", on, 1, 0, false, 10, 21, false, 0},
    };
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    FdoExtension *fdo = Fdo(device);
    PortExtension *port = Port(device);
    const ULONG savedFlags = fdo->SsActiveFlags;
    const ULONG savedHeuristics = port->EnableSelectiveSuspendHeuristics;
    for (const IdleCase &c : cases) {
        SCOPED_TRACE(c.name);
        fdo->SsActiveFlags = c.flags;
        fdo->OpenCount = c.openCount;
        fdo->SsActivityCount = c.activity;
        port->EnableSelectiveSuspendHeuristics = c.telephonyMark ? SELECTIVE_SUSPEND_TELEPHONY_MARK : 0;
        port->IdleReceivedSnapshot = 10;
        port->IdleTransmittedSnapshot = 20;
        port->Stats.ReceivedCount = c.received;
        port->Stats.TransmittedCount = c.transmitted;
        BOOLEAN idle = FALSE;
        ntm::RunAtIrql(DISPATCH_LEVEL, [&] { idle = ORVAMODEM_IsPortIdle(fdo); });
        EXPECT_EQ(idle != FALSE, c.idle);
        EXPECT_EQ(port->IdleReceivedSnapshot, c.received) << "the snapshots follow the counts";
        EXPECT_EQ(port->IdleTransmittedSnapshot, c.transmitted);
        EXPECT_EQ(fdo->SsActiveFlags & SS_FLAG_TIMER_RESTARTED, 0u);
        EXPECT_EQ(fdo->SsActiveFlags & ~SS_FLAG_TIMER_RESTARTED, c.flags & ~SS_FLAG_TIMER_RESTARTED);
        EXPECT_EQ(fdo->SsActivityCount, c.activityAfter);
    }
    /* A second check after a byte: the snapshot taken by the first makes it quiet again. */
    fdo->SsActiveFlags = SS_FLAG_IDLE_DETECTION;
    fdo->OpenCount = 1;
    port->EnableSelectiveSuspendHeuristics = 0;
    port->Stats.ReceivedCount++;
    BOOLEAN first = TRUE, second = FALSE;
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
        first = ORVAMODEM_IsPortIdle(fdo);
        second = ORVAMODEM_IsPortIdle(fdo);
    });
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    fdo->SsActiveFlags = savedFlags;
    fdo->OpenCount = 0;
    fdo->SsActivityCount = 0;
    port->EnableSelectiveSuspendHeuristics = savedHeuristics;
    Unplug(device);
}

/* The check replaces the framework's when selective suspend is on and the heuristics ask for it. */
TEST_F(IdleTest, TheCheckIsInstalledWhenSelectiveSuspendAndTheHeuristicsAskForIt)
{
    struct InstallCase {
        ULONG selectiveSuspend;
        ULONG heuristics;
        bool installed;
    };
    for (const InstallCase &c : {InstallCase{1, 1, true}, InstallCase{1, 4, false}, InstallCase{0, 1, false}}) {
        SCOPED_TRACE("EnableSelectiveSuspend " + std::to_string(c.selectiveSuspend) + ", heuristics " +
                     std::to_string(c.heuristics));
        PDEVICE_OBJECT device = Plug(PortPlug()
                                         .Dword(u"EnableSelectiveSuspend", c.selectiveSuspend)
                                         .Dword(u"EnableSelectiveSuspendHeuristics", c.heuristics));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Fdo(device)->SsIsIdle == ORVAMODEM_IsPortIdle, c.installed);
        Unplug(device);
    }
}

}  // namespace
}  // namespace porttest
