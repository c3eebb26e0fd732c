/*
 * The end of a selective suspension when the device below gives the idle request back only
 * after the D0 request has completed (the hub completes it while it handles the D0; a bus
 * driver's child may answer the D0 first): the power-up then leaves the reopening of I/O to
 * the resume, and the request that woke the device completes it.
 */
#include "framework_fixture.h"

#include <ntmodel/registry.h>
#include <usbioctl.h>

namespace fwtest {
namespace {

using SelectiveSuspendResumeTest = FrameworkTest;

std::vector<std::string> g_notified;
PIRP g_heldIdle = nullptr;

VOID NotePowerNotify(PDEVICE_OBJECT, DEVICE_POWER_STATE state, BOOLEAN busy)
{
    g_notified.push_back("D" + std::to_string(state - PowerDeviceD0) + (busy ? ",busy" : ",idle"));
}

/* The device below keeps the completed idle request until the test gives it back. */
NTSTATUS HoldIdleCompletion(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    g_heldIdle = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

size_t Reads(const std::vector<HookCall> &calls)
{
    return std::count_if(calls.begin(), calls.end(), [](const HookCall &c) { return c.major == IRP_MJ_READ; });
}

TEST_F(SelectiveSuspendResumeTest, AnIdleRequestGivenBackAfterTheD0LetsTheWakingRequestReopenIo)
{
    g_notified.clear();
    g_heldIdle = nullptr;
    ntm::reg::SetDword(NextDriverKey(), u"EnableSelectiveSuspend", 1);
    ntm::reg::SetDword(NextDriverKey(), u"SSIdleDetectionInterval", 1000);
    DriverDescriptor descriptor = Descriptor({HookSlot::Power, HookSlot::Read});
    descriptor.DevicePowerNotify = NotePowerNotify;
    hooks_[IRP_MJ_POWER] = ORVAUSB_HandlePower;
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(descriptor));
    ASSERT_NE(device, nullptr);
    qm71test::ScriptedDevice *below = Lower(device);
    below->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [below](PDEVICE_OBJECT, PIRP irp) {
        const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        IoCopyCurrentIrpStackLocationToNext(irp);
        if (code != IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
            return IoCallDriver(below->lower, irp);
        IoSetCompletionRoutine(irp, HoldIdleCompletion, nullptr, TRUE, TRUE, TRUE);
        IoMarkIrpPending(irp);
        IoCallDriver(below->lower, irp);
        return STATUS_PENDING;
    };
    FdoExtension *fdo = Fdo(device);
    ASSERT_TRUE(ntm::RunUntil(
        [&] { return PortOf(device)->PowerState() == PowerDeviceD2 && fdo->SelectiveSuspendState == SsSuspended; },
        10 * ntm::kSecond))
        << "the device never suspended";
    ntm::RunUntilIdle();
    g_notified.clear();

    /* The read wakes the device: D0 completes while the idle request is still held below. */
    auto read = Send(device, IRP_MJ_READ);
    ASSERT_NE(g_heldIdle, nullptr);
    EXPECT_EQ(PortOf(device)->PowerState(), PowerDeviceD0);
    EXPECT_EQ(fdo->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_TRUE(fdo->ResumePending) << "the power-up leaves the reopening to the resume";
    EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptHold);
    EXPECT_FALSE(read->done);
    EXPECT_TRUE(g_notified.empty());

    ntm::RunAtIrql(DISPATCH_LEVEL, [] { IoCompleteRequest(g_heldIdle, IO_NO_INCREMENT); });
    ASSERT_TRUE(ntm::RunUntil([&] { return read->done; }, ntm::kSecond));
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(Reads(calls_), 1u);
    EXPECT_EQ(g_notified, std::vector<std::string>{"D0,busy"}) << "the resume's own notification, once";
    EXPECT_FALSE(fdo->ResumePending);
    EXPECT_EQ(fdo->ResumeToken, 0);
    EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptPass);
    EXPECT_EQ(fdo->IdleIrp, nullptr);
    EXPECT_NE(KeReadStateEvent(&fdo->IdleRequestDoneEvent), 0);
    EXPECT_EQ(fdo->PowerIoCount, 0);

    /* Another read goes straight through. */
    EXPECT_EQ(Send(device, IRP_MJ_READ)->status, STATUS_SUCCESS);
    EXPECT_EQ(Reads(calls_), 2u);
    RemoveFrameworkDevice(device);
}

}  // namespace
}  // namespace fwtest
