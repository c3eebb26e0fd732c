/* The start and stop of a device around its binding: whatever step of the start fails, the
 * start request fails with that status, the binding it made is released once (the class's free,
 * then the row's unbind) and nothing is left; a stop always reaches the stack below, and the
 * tree keeps the interface information across it. */
#include "config_fixture.h"

namespace cfgtest {
namespace {

using Events = std::vector<std::string>;

NTSTATUS AcceptVendor(AlternateSettingNode *s)
{
    return s->Descriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

Bytes VendorInterface(bool outPipe)
{
    desc::Config c(1);
    c.Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, desc::kBulk, 64);
    if (outPipe)
        c.Endpoint(0x02, desc::kBulk, 64);
    else
        c.Endpoint(0x83, desc::kInterrupt, 16, 8);
    return c.Build();
}

using StartTest = ConfigTest;

struct FailureCase {
    const char *name;
    std::function<void()> arrange;
    NTSTATUS status;
    Events events;
};

TEST_F(StartTest, AFailedStartReleasesWhatItBoundAndLeavesNothing)
{
    const Events released = {"create i0a0", "start", "free", "unbind row0"};
    std::function<void(usbsim::Port *)> beforeStart;
    const FailureCase cases[] = {
        {"the stack below refuses the start",
         [&] {
             usbsim::PnpScript refuse;
             refuse.minor = IRP_MN_START_DEVICE;
             refuse.status = STATUS_DEVICE_NOT_CONNECTED;
             beforeStart = [refuse](usbsim::Port *port) { port->ScriptPnp(refuse); };
         },
         STATUS_DEVICE_NOT_CONNECTED, {}},
        {"no interface binds", [this] { rows_[0].key = RecordingKey(0x0A); }, STATUS_UNSUCCESSFUL, {}},
        {"the class start fails", [this] { classStartResult_ = STATUS_DEVICE_DATA_ERROR; }, STATUS_DEVICE_DATA_ERROR,
         released},
        {"the start hook fails", [this] { startHook_ = [](PDEVICE_OBJECT) { return STATUS_INSUFFICIENT_RESOURCES; }; },
         STATUS_INSUFFICIENT_RESOURCES, released},
        {"the start is left pending", [this] { startHook_ = [](PDEVICE_OBJECT) { return STATUS_PENDING; }; },
         STATUS_UNSUCCESSFUL, released},
        {"the configure hook binds, then fails",
         [this] {
             start_ = [](PDEVICE_OBJECT device) {
                 EXPECT_EQ(ORVAUSB_ChooseConfiguration(device), STATUS_SUCCESS);
                 return STATUS_DEVICE_CONFIGURATION_ERROR;
             };
         },
         STATUS_DEVICE_CONFIGURATION_ERROR, {"create i0a0", "free", "unbind row0"}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Row row{RecordingKey(0xFF)};
        row.unbind = true;
        rows_ = {row};
        classStartResult_ = STATUS_SUCCESS;
        startHook_ = nullptr;
        start_ = nullptr;
        beforeStart = nullptr;
        events_.clear();
        c.arrange();
        const size_t poolBefore = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
        Plug(MakeDevice({VendorInterface(true)}), beforeStart);
        EXPECT_TRUE(ntm::RunUntil([this] { return device_ == nullptr; }, ntm::kSecond)) << "removed after the failure";
        EXPECT_EQ(startStatus_, c.status);
        EXPECT_EQ(events_, c.events);
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), poolBefore);
        Unplug();
    }
}

/* The vendor class selects at create and fails its start without an OUT pipe: the failed start
 * frees its object and deselects what the create selected. */
TEST_F(StartTest, AFailedStartDeselectsTheConfigurationItSelected)
{
    rows_ = {{&VendorMatchKey, AcceptVendor}};
    const size_t poolBefore = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
    Plug(MakeDevice({VendorInterface(false)}));
    EXPECT_TRUE(ntm::RunUntil([this] { return device_ == nullptr; }, ntm::kSecond)) << "removed after the failure";
    EXPECT_EQ(startStatus_, STATUS_NO_SUCH_DEVICE);
    std::vector<usbsim::LogEntry> selects = Urbs(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[1].urbLength, sizeof(struct _URB_SELECT_CONFIGURATION)) << "the deselection";
    EXPECT_EQ(plugged_->Configuration(), 0);
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), poolBefore);
}

/* A stop whose deselection fails still stops the stack below; the stop keeps the tree's
 * interface information, which the restart's selection then replaces. */
TEST_F(StartTest, AStopReachesTheStackBelowAndKeepsTheInterfaceInformation)
{
    rows_ = {{&VendorMatchKey, AcceptVendor}};
    ASSERT_NE(Plug(MakeDevice({VendorInterface(true)})), nullptr);
    AlternateSettingNode *setting = Fdo()->Tree->Configurations->Interfaces->CurrentSetting;
    ASSERT_NE(setting, nullptr);
    ASSERT_NE(setting->InterfaceInformation, nullptr);
    const ULONG pipes = setting->InterfaceInformation->NumberOfPipes;
    PUSBD_INTERFACE_INFORMATION afterStop = nullptr;
    PVOID handleAfterStop = &afterStop;
    afterPnp_ = [&](PDEVICE_OBJECT device, UCHAR minor) {
        if (minor != IRP_MN_STOP_DEVICE)
            return;
        afterStop = setting->InterfaceInformation;
        handleAfterStop = FdoOf(device)->ConfigurationHandle;
        if (afterStop != nullptr) {
            EXPECT_EQ(afterStop->NumberOfPipes, pipes) << "the copy is intact";
        }
    };
    port_->Inject(usbsim::Match::Urb(URB_FUNCTION_SELECT_CONFIGURATION),
                  usbsim::Fault::Fail(STATUS_DEVICE_DATA_ERROR, USBD_STATUS_REQUEST_FAILED));
    ntm::pnp::ClearIrpLog();
    ASSERT_EQ(ntm::pnp::Rebalance(port_->Pdo()), STATUS_SUCCESS);
    afterPnp_ = nullptr;

    EXPECT_NE(afterStop, nullptr) << "the stop freed the tree's interface information";
    EXPECT_EQ(handleAfterStop, nullptr);
    bool stopCompleted = false;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog())
        stopCompleted |= r.name == "STOP_DEVICE" && r.status == STATUS_SUCCESS;
    EXPECT_TRUE(stopCompleted);
    bool stopWentDown = false;
    for (const usbsim::LogEntry &e : port_->Log())
        stopWentDown |= e.kind == usbsim::EntryKind::Pnp && e.minor == IRP_MN_STOP_DEVICE;
    EXPECT_TRUE(stopWentDown) << "the stack below was not stopped";
    EXPECT_EQ(starts_, 2);
    EXPECT_EQ(startStatus_, STATUS_SUCCESS);
    EXPECT_NE(Fdo()->ConfigurationHandle, nullptr);
    auto *object = static_cast<VendorClassObject *>(Fdo()->ClassObject);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->InterfaceInformation, setting->InterfaceInformation);
    Unplug();
}

}  // namespace
}  // namespace cfgtest
