/* Request routing: driver object entries to the device's own dispatch table, and its checks. */
#include "framework_fixture.h"

namespace fwtest {
namespace {

using RoutingTest = FrameworkTest;

TEST_F(RoutingTest, FewerStackLocationsThanTheDeviceNeedsAreRefused)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    ASSERT_GE(device->StackSize, 2);

    auto shortRequest = Send(device, IRP_MJ_READ, 0, nullptr, (CCHAR)(device->StackSize - 1));
    EXPECT_TRUE(shortRequest->done);
    EXPECT_EQ(shortRequest->status, STATUS_INVALID_PARAMETER);
    auto fullRequest = Send(device, IRP_MJ_READ);
    EXPECT_EQ(fullRequest->status, STATUS_SUCCESS);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].irp, fullRequest->irp);
}

/* Each device routes through its own table, so one driver object can serve devices that
 * handle a major function differently. */
TEST_F(RoutingTest, EachDeviceRoutesThroughItsOwnDispatchTable)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT first = PlugFrameworkDevice(driver);
    PDEVICE_OBJECT second = PlugFrameworkDevice(driver);
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        EXPECT_EQ(driver->MajorFunction[major], RoutingThunk[major]);
    static PDEVICE_OBJECT s_seen;
    s_seen = nullptr;
    Fdo(second)->DispatchTable[IRP_MJ_READ] = [](PDEVICE_OBJECT d, PIRP irp) {
        s_seen = d;
        return CompleteIrp(irp, STATUS_END_OF_FILE);
    };
    EXPECT_EQ(Send(first, IRP_MJ_READ)->status, STATUS_SUCCESS);
    EXPECT_EQ(Send(second, IRP_MJ_READ)->status, STATUS_END_OF_FILE);
    EXPECT_EQ(s_seen, second);
    EXPECT_EQ(calls_.size(), 1u);
}

/* A device of the driver object without a framework extension: the routing entries complete
 * the request rather than leave its sender waiting. */
TEST_F(RoutingTest, ADeviceWithoutExtensionHasItsRequestsCompleted)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT framework = PlugFrameworkDevice(driver);
    PDEVICE_OBJECT bare = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bare), STATUS_SUCCESS);
    bare->Flags &= ~DO_DEVICE_INITIALIZING;

    auto viaThunk = Send(bare, IRP_MJ_READ);
    EXPECT_TRUE(viaThunk->done);
    EXPECT_EQ(viaThunk->status, STATUS_INVALID_PARAMETER);

    driver->MajorFunction[IRP_MJ_WRITE] = ORVAUSB_RouteByMajorCode;
    auto viaMajorCode = Send(bare, IRP_MJ_WRITE);
    EXPECT_TRUE(viaMajorCode->done);
    EXPECT_EQ(viaMajorCode->status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(calls_.empty());

    IoDeleteDevice(bare);
    RemoveFrameworkDevice(framework);
}

/* The last device gone, the driver object gets back the entries its driver entry installed. */
TEST_F(RoutingTest, TheLastDeviceGoneRestoresTheDriverEntriesDispatchers)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT first = PlugFrameworkDevice(driver);
    PDEVICE_OBJECT second = PlugFrameworkDevice(driver);
    EXPECT_EQ(Fdo(second)->DispatchTable[IRP_MJ_READ], ORVAUSB_DispatchRead);
    RemoveFrameworkDevice(first);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], RoutingThunk[IRP_MJ_READ]);
    RemoveFrameworkDevice(second);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], ORVAUSB_DispatchRead);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_WRITE], ORVAUSB_PassDown);
}

}  // namespace
}  // namespace fwtest
