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

TEST_F(SuspendCycleTest, TheBusSuspendsAfterItsChildrenAndAnOpenResumesEverything)
{
    PlugSuspending();
    ASSERT_EQ(children_.size(), 3u);
    for (PDEVICE_OBJECT c : children_)
        ASSERT_NE(c, nullptr);
    EXPECT_EQ(Bus(port_)->SuspendStateCode, (ULONG)SuspendStateStarted);
    ASSERT_TRUE(RunUntilBusSuspended());
    EXPECT_EQ(BusIdleNotifications(), 1);
    EXPECT_EQ(HeldIdle(), "HHH");
    EXPECT_EQ(IdleStates(), "333");
    for (PDEVICE_OBJECT c : children_)
        EXPECT_EQ(FdoOf(c)->DevicePowerState, (ULONG)PowerDeviceD2);

    HANDLE h = OpenChild(children_[1]);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ExpectAllInD0();
    EXPECT_TRUE(CloseHandle(h));
    ExpectStartNextOnce();
}

}  // namespace
}  // namespace bustest
