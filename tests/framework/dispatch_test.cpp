/* The framework dispatchers: creates, requests after removal, requests at DISPATCH_LEVEL, power. */
#include "framework_fixture.h"

namespace fwtest {
namespace {

using DispatchTest = FrameworkTest;

/* A create that reaches the hook holds the device's one create slot: a second create at the
 * same moment is refused, not queued, and both release their references. */
TEST_F(DispatchTest, TwoCreatesAtTheSameMomentOneIsRefused)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Create}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    hooks_[IRP_MJ_CREATE] = [&release](PDEVICE_OBJECT, PIRP irp) {
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    auto first = Send(device, IRP_MJ_CREATE);
    auto second = Send(device, IRP_MJ_CREATE);
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(second->status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Fdo(device)->IoCount, 1);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    ntm::RunUntilIdle();
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(Fdo(device)->IoCount, 0);
    EXPECT_EQ(Fdo(device)->CreatesInProgress, 0);
    EXPECT_EQ(Send(device, IRP_MJ_CREATE)->status, STATUS_SUCCESS);
}

/* After removal (a surprise removal of a device still open, so that the removal leaves it to
 * its last close): reads, creates and other PnP requests fail; the removal reached the Pnp hook,
 * and the close still reaches its hook. */
TEST_F(DispatchTest, RequestsAfterRemoval)
{
    PDRIVER_OBJECT driver = LoadFramework(
        Descriptor({HookSlot::Create, HookSlot::Close, HookSlot::Read, HookSlot::QueryInformation, HookSlot::Pnp}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    std::vector<UCHAR> pnpMinors;
    hooks_[IRP_MJ_PNP] = [&pnpMinors](PDEVICE_OBJECT d, PIRP irp) {
        pnpMinors.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
        return ORVAUSB_HandlePnp(d, irp);
    };
    hooks_[IRP_MJ_CREATE] = [](PDEVICE_OBJECT d, PIRP irp) {
        FdoOf(d)->OpenCount++;
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    hooks_[IRP_MJ_CLOSE] = [](PDEVICE_OBJECT d, PIRP irp) {
        FdoOf(d)->OpenCount--;
        CompleteIrp(irp, STATUS_SUCCESS);
        ORVAUSB_DeleteIfDeferred(d);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(Send(device, IRP_MJ_CREATE)->status, STATUS_SUCCESS);
    RemoveFrameworkDevice(device);
    ASSERT_TRUE(Exists(driver, device));
    EXPECT_EQ(pnpMinors, (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    struct Case {
        UCHAR major, minor;
        NTSTATUS status;
        bool reachesHook;
    };
    const Case cases[] = {
        {IRP_MJ_READ, 0, STATUS_DELETE_PENDING, false},
        {IRP_MJ_QUERY_INFORMATION, 0, STATUS_DELETE_PENDING, false},
        {IRP_MJ_CREATE, 0, STATUS_ACCESS_DENIED, false},
        {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_DELETE_PENDING, false},
        {IRP_MJ_CLOSE, 0, STATUS_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("major " + std::to_string(c.major) + " minor " + std::to_string(c.minor));
        size_t before = calls_.size();
        auto request = Send(device, c.major, c.minor);
        /* The last close ends in the deletion, whose end the request waits for. */
        EXPECT_TRUE(ntm::RunUntil([&] { return request->done; }, ntm::kSecond));
        EXPECT_EQ(request->status, c.status);
        EXPECT_EQ(calls_.size() - before, c.reachesHook ? 1u : 0u);
        if (c.major != IRP_MJ_CLOSE) {
            EXPECT_EQ(Fdo(device)->IoCount, 0);
        }
    }
    EXPECT_FALSE(Exists(driver, device)) << "the last close deletes the removed device";
}

/* At DISPATCH_LEVEL a device that is not in D0 cannot take a request: it fails at once, the
 * power request starts the next one, and no reference is left behind. */
TEST_F(DispatchTest, RequestsAtDispatchLevelWhileNotInD0FailNotReady)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read, HookSlot::Power, HookSlot::InternalDeviceControl}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    Fdo(device)->DevicePowerState = PowerDeviceD2;
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_WRITE, IRP_MJ_POWER}) {
        SCOPED_TRACE("major " + std::to_string(major));
        PIRP irp = ntm::BuildIrp(device, major, major == IRP_MJ_POWER ? IRP_MN_SET_POWER : 0);
        NTSTATUS status = STATUS_SUCCESS;
        ntm::RunAtIrql(DISPATCH_LEVEL, [&] { status = IoCallDriver(device, irp); });
        EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(Fdo(device)->IoCount, 0);
        EXPECT_EQ(Fdo(device)->PowerIoCount, 0);
    }
    EXPECT_EQ(ntm::StartNextPowerIrpCount(device), 1);
    EXPECT_TRUE(calls_.empty());

    /* At PASSIVE_LEVEL, or back in D0, the same requests go through. */
    EXPECT_EQ(Send(device, IRP_MJ_READ)->status, STATUS_SUCCESS);
    Fdo(device)->DevicePowerState = PowerDeviceD0;
    PIRP irp = ntm::BuildIrp(device, IRP_MJ_READ);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { status = IoCallDriver(device, irp); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(calls_.size(), 2u);
}

/* A system power request before the device has started only travels on to the PDO. */
TEST_F(DispatchTest, SystemPowerBeforeStartIsPassedOn)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Power}));
    PlugOptions startHeld;
    startHeld.holdStart = true;
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver, startHeld);
    int below = 0;
    Lower(device)->handlers[IRP_MJ_POWER] = [&below](PDEVICE_OBJECT, PIRP irp) {
        below++;
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    auto query = Send(device, IRP_MJ_POWER, IRP_MN_QUERY_POWER, [](PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->Parameters.Power.Type = SystemPowerState;
        sp->Parameters.Power.State.SystemState = PowerSystemSleeping3;
    });
    EXPECT_EQ(query->status, STATUS_SUCCESS);
    EXPECT_EQ(below, 1);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(ntm::StartNextPowerIrpCount(device), 1);
    EXPECT_EQ(Fdo(device)->PowerIoCount, 0);

    /* Started, the same request reaches the power hook. */
    ReleaseBelow(device);
    Send(device, IRP_MJ_POWER, IRP_MN_QUERY_POWER, [](PIRP irp) {
        IoGetNextIrpStackLocation(irp)->Parameters.Power.Type = SystemPowerState;
    });
    EXPECT_EQ(calls_.size(), 1u);
}

/* The close hook may delete its own device (the last close after a removal): the dispatcher
 * touches neither the device nor the driver's globals once the hook has returned. */
TEST_F(DispatchTest, ACloseThatDeletesTheDeviceLeavesItAlone)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Close}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    hooks_[IRP_MJ_CLOSE] = [this](PDEVICE_OBJECT d, PIRP irp) {
        CompleteIrp(irp, STATUS_SUCCESS);
        DeleteFrameworkDevice(d);
        return STATUS_SUCCESS;
    };
    auto close = Send(device, IRP_MJ_CLOSE);
    ASSERT_TRUE(ntm::RunUntil([&] { return close->done; }));
    EXPECT_EQ(close->status, STATUS_SUCCESS);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLOSE], ORVAUSB_DispatchClose);
}

struct InformationCase {
    ULONG informationClass;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR placed;
};

TEST_F(DispatchTest, QueryInformationAnswersTheStandardAndPositionClasses)
{
    DriverDescriptor d = Descriptor({});
    d.QueryInformation = ORVAUSB_HandleQueryInformation;
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(d));
    const InformationCase cases[] = {
        {FileStandardInformation, 24, STATUS_SUCCESS, 24},
        {FileStandardInformation, 10, STATUS_SUCCESS, 10},
        {FileStandardInformation, 0, STATUS_SUCCESS, 0},
        {FilePositionInformation, 24, STATUS_SUCCESS, 8},
        {FileBasicInformation, 40, STATUS_INVALID_PARAMETER, 0},
        {FileEndOfFileInformation, 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const InformationCase &c : cases) {
        SCOPED_TRACE("class " + std::to_string(c.informationClass) + " length " + std::to_string(c.length));
        std::vector<UCHAR> buffer(32, 0xAA);
        auto request = Send(device, IRP_MJ_QUERY_INFORMATION, 0, [&](PIRP irp) {
            irp->AssociatedIrp.SystemBuffer = buffer.data();
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->Parameters.QueryFile.Length = c.length;
            sp->Parameters.QueryFile.FileInformationClass = (FILE_INFORMATION_CLASS)c.informationClass;
        });
        EXPECT_EQ(request->status, c.status);
        EXPECT_EQ(request->information, c.placed);
        for (size_t i = 0; i < buffer.size(); i++)
            EXPECT_EQ(buffer[i], i < c.placed ? 0x00 : 0xAA) << "byte " << i;
    }
}

TEST_F(DispatchTest, SetInformationAcceptsEndOfFileOnly)
{
    DriverDescriptor d = Descriptor({});
    d.SetInformation = ORVAUSB_HandleSetInformation;
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(d));
    for (auto c : {std::make_pair(FileEndOfFileInformation, STATUS_SUCCESS),
                   std::make_pair(FileAllocationInformation, STATUS_INVALID_PARAMETER),
                   std::make_pair(FilePositionInformation, STATUS_INVALID_PARAMETER)}) {
        auto request = Send(device, IRP_MJ_SET_INFORMATION, 0, [&](PIRP irp) {
            IoGetNextIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass = c.first;
        });
        EXPECT_EQ(request->status, c.second) << "class " << c.first;
        EXPECT_EQ(request->information, 0u);
    }
}

/* System control goes down unchanged through the framework's handler. */
TEST_F(DispatchTest, SystemControlIsPassedToTheLowerDevice)
{
    DriverDescriptor d = Descriptor({});
    d.SystemControl = ORVAUSB_HandleSystemControl;
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(d));
    UCHAR minorBelow = 0xFF;
    Lower(device)->handlers[IRP_MJ_SYSTEM_CONTROL] = [&minorBelow](PDEVICE_OBJECT, PIRP irp) {
        minorBelow = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    };
    EXPECT_EQ(Send(device, IRP_MJ_SYSTEM_CONTROL, IRP_MN_REGINFO)->status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(minorBelow, IRP_MN_REGINFO);
}

}  // namespace
}  // namespace fwtest
