/* The hold queue: requests parked while a device does not accept I/O, re-dispatched or failed. */
#include "framework_fixture.h"

#include <ntmodel/force.h>

#include <ntddser.h>
#include <usbioctl.h>

namespace fwtest {
namespace {

using HoldQueueTest = FrameworkTest;

std::function<void(PIRP)> IoControl(ULONG code)
{
    return [code](PIRP irp) { IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = code; };
}

/* The device is added; its start waits below until the test lets it go on. */
PlugOptions StartHeld()
{
    PlugOptions options;
    options.holdStart = true;
    return options;
}

/* With the default hold mask, create, read and write wait for the start and then reach their
 * hooks in arrival order; control requests are not held. */
TEST_F(HoldQueueTest, CreateReadAndWriteWaitForTheStartInArrivalOrder)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Create, HookSlot::Read, HookSlot::Write,
                                                      HookSlot::DeviceControl, HookSlot::InternalDeviceControl}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());

    auto write = Send(device, IRP_MJ_WRITE);
    auto create = Send(device, IRP_MJ_CREATE);
    auto read = Send(device, IRP_MJ_READ);
    auto control = Send(device, IRP_MJ_DEVICE_CONTROL, 0, IoControl(IOCTL_SERIAL_SET_BAUD_RATE));
    auto portStatus = Send(device, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IoControl(IOCTL_INTERNAL_USB_GET_PORT_STATUS));
    auto urb = Send(device, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IoControl(IOCTL_INTERNAL_USB_SUBMIT_URB));

    EXPECT_FALSE(write->done);
    EXPECT_FALSE(create->done);
    EXPECT_FALSE(read->done);
    EXPECT_TRUE(control->done);
    EXPECT_TRUE(portStatus->done);
    EXPECT_TRUE(urb->done);
    ASSERT_EQ(calls_.size(), 3u);
    /* Only the start in progress holds references: its dispatcher's and its handler's. */
    EXPECT_EQ(Fdo(device)->IoCount, 2);

    ReleaseBelow(device);
    ASSERT_EQ(calls_.size(), 6u);
    EXPECT_EQ(calls_[3].irp, write->irp);
    EXPECT_EQ(calls_[4].irp, create->irp);
    EXPECT_EQ(calls_[5].irp, read->irp);
    for (auto &r : {write, create, read})
        EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(Fdo(device)->IoCount, 0);
}

/* A descriptor with only a read hook: everything else travels down unchanged to the PDO. */
TEST_F(HoldQueueTest, MajorFunctionsWithoutHookPassDownUnchanged)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());
    std::vector<UCHAR> below;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL, IRP_MJ_WRITE})
        Lower(device)->handlers[major] = [&below](PDEVICE_OBJECT, PIRP irp) {
            below.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
            return CompleteIrp(irp, STATUS_ALERTED);
        };
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL, IRP_MJ_WRITE})
        EXPECT_EQ(Send(device, major)->status, STATUS_ALERTED);
    EXPECT_EQ(below, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL, IRP_MJ_WRITE}));
    auto read = Send(device, IRP_MJ_READ);
    EXPECT_FALSE(read->done);
    ReleaseBelow(device);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(HoldQueueTest, AHeldRequestCancelledBySenderIsGoneWhenIoReopens)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());
    auto first = Send(device, IRP_MJ_READ);
    auto second = Send(device, IRP_MJ_READ);
    EXPECT_TRUE(IoCancelIrp(first->irp));
    ntm::RunUntilIdle();
    EXPECT_TRUE(first->done);
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_FALSE(second->done);
    ReleaseBelow(device);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].irp, second->irp);
}

TEST_F(HoldQueueTest, ARequestCancelledBeforeItIsHeldCompletesCancelled)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());
    auto read = Send(device, IRP_MJ_READ, 0, [](PIRP irp) { irp->Cancel = TRUE; });
    EXPECT_TRUE(read->done);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&Fdo(device)->HoldQueue));
    ReleaseBelow(device);
    EXPECT_TRUE(calls_.empty());
}

/* The start fails below, so the Plug and Play manager removes the device: what it held fails. */
TEST_F(HoldQueueTest, HeldRequestsFailWithDeletePendingAtRemoval)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read, HookSlot::Write}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());
    auto read = Send(device, IRP_MJ_READ);
    auto write = Send(device, IRP_MJ_WRITE);
    EXPECT_FALSE(read->done);
    ReleaseBelow(device, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
    EXPECT_EQ(read->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(write->status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(calls_.empty());
}

/* A custom hold mask from the device-added hook replaces the default one. */
TEST_F(HoldQueueTest, TheHoldMaskChoosesWhatIsHeld)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read, HookSlot::DeviceControl}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());
    Fdo(device)->HoldMask = 1u << IRP_MJ_DEVICE_CONTROL;
    auto read = Send(device, IRP_MJ_READ);
    auto control = Send(device, IRP_MJ_DEVICE_CONTROL, 0, IoControl(IOCTL_SERIAL_SET_BAUD_RATE));
    EXPECT_TRUE(read->done);
    EXPECT_FALSE(control->done);
    ReleaseBelow(device);
    EXPECT_EQ(control->status, STATUS_SUCCESS);
}

/* The dispatchers decide to hold and park in one hold of the extension lock. Another processor
 * reopens I/O and releases what is held right after a read's dispatcher has let the lock go:
 * the read is found and re-dispatched there. A decision taken in one hold and a parking in a
 * second would park it after the release, where nothing would ever run it. */
TEST_F(HoldQueueTest, ARequestIsOnlyParkedWhileIoIsHeld)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, StartHeld());
    FdoExtension *fdo = Fdo(device);
    /* The first release is the read's I/O reference, the second ends its hold decision. */
    ntm::Forcing reopen = ntm::ForceAtSpinLockRelease(&fdo->ExtensionLock, ntm::forced::Call([device, fdo] {
        ORVAUSB_SetAcceptance(fdo, IoAcceptPass);
        ORVAUSB_ReleaseHeldIrps(device);
    }), 2);
    auto read = Send(device, IRP_MJ_READ);
    ASSERT_TRUE(reopen.Ran());
    EXPECT_TRUE(read->done) << "parked after the held requests were released";
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(IsListEmpty(&fdo->HoldQueue));

    /* I/O open: a read is not parked at all. */
    ReleaseBelow(device);
    EXPECT_EQ(Send(device, IRP_MJ_READ)->status, STATUS_SUCCESS);
    EXPECT_EQ(calls_.size(), 2u);
}

}  // namespace
}  // namespace fwtest
