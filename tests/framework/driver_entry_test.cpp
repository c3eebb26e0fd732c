/* Driver entry: which framework dispatcher each major function gets, over OsVersionCode and hooks. */
#include "framework_fixture.h"

#include <map>

namespace fwtest {
namespace {

using EntryTest = FrameworkTest;

const std::initializer_list<HookSlot> kEveryHook = {
    HookSlot::Create, HookSlot::Close, HookSlot::Cleanup, HookSlot::DeviceControl, HookSlot::InternalDeviceControl,
    HookSlot::LegacyPnp, HookSlot::Read, HookSlot::Write, HookSlot::QueryInformation, HookSlot::SetInformation,
    HookSlot::LegacyPower, HookSlot::Power, HookSlot::Pnp, HookSlot::SystemControl, HookSlot::FlushBuffers};

/* The dispatchers every descriptor hook installs, whatever the OsVersionCode. */
std::map<int, PDRIVER_DISPATCH> CommonDispatchers()
{
    return {{IRP_MJ_CREATE, ORVAUSB_DispatchCreate},
            {IRP_MJ_CLOSE, ORVAUSB_DispatchClose},
            {IRP_MJ_CLEANUP, ORVAUSB_DispatchCleanup},
            {IRP_MJ_DEVICE_CONTROL, ORVAUSB_DispatchDeviceControl},
            {IRP_MJ_INTERNAL_DEVICE_CONTROL, ORVAUSB_DispatchInternalDeviceControl},
            {IRP_MJ_READ, ORVAUSB_DispatchRead},
            {IRP_MJ_WRITE, ORVAUSB_DispatchWrite},
            {IRP_MJ_QUERY_INFORMATION, ORVAUSB_DispatchQueryInformation},
            {IRP_MJ_SET_INFORMATION, ORVAUSB_DispatchSetInformation},
            {IRP_MJ_FLUSH_BUFFERS, ORVAUSB_DispatchFlushBuffers}};
}

struct EntryCase {
    ULONG osVersionCode;
    PDRIVER_DISPATCH power;
    PDRIVER_DISPATCH pnp;
    PDRIVER_DISPATCH systemControl;  // null: left on ORVAUSB_PassDown
};

TEST_F(EntryTest, InstallsADispatcherForEachHookByOsVersionCode)
{
    const EntryCase cases[] = {
        {1, ORVAUSB_DispatchLegacyPower, ORVAUSB_DispatchLegacyPnp, nullptr},
        {2, ORVAUSB_DispatchPower, ORVAUSB_DispatchPnp, ORVAUSB_DispatchSystemControl},
        {12, ORVAUSB_DispatchPower, ORVAUSB_DispatchPnp, ORVAUSB_DispatchSystemControl},
        {13, ORVAUSB_DispatchPower, ORVAUSB_DispatchPnp, nullptr},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE("OsVersionCode " + std::to_string(c.osVersionCode));
        ntm::SetOsVersionCode(c.osVersionCode);
        PDRIVER_OBJECT driver = LoadFramework(Descriptor(kEveryHook));
        ASSERT_NE(driver, nullptr);
        std::map<int, PDRIVER_DISPATCH> expected = CommonDispatchers();
        expected[IRP_MJ_POWER] = c.power;
        expected[IRP_MJ_PNP] = c.pnp;
        expected[IRP_MJ_SYSTEM_CONTROL] = c.systemControl;
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
            PDRIVER_DISPATCH want = expected.count(major) && expected[major] ? expected[major] : ORVAUSB_PassDown;
            EXPECT_EQ(driver->MajorFunction[major], want) << "major " << major;
        }
        EXPECT_EQ(driver->DriverUnload, ORVAUSB_DriverUnload);
    }
}

TEST_F(EntryTest, WithoutHooksEveryMajorFunctionPassesDown)
{
    for (ULONG code : {1u, 2u, 12u, 13u}) {
        ntm::SetOsVersionCode(code);
        DriverDescriptor d = Descriptor({});
        d.AddDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; };
        d.Pnp = nullptr;
        d.LegacyPnp = nullptr;
        PDRIVER_OBJECT driver = LoadFramework(d);
        ASSERT_NE(driver, nullptr);
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
            EXPECT_EQ(driver->MajorFunction[major], ORVAUSB_PassDown) << "code " << code << " major " << major;
        EXPECT_EQ(driver->DriverExtension->AddDevice, d.AddDevice);
    }
}

/* On code 1 only the legacy hooks count; elsewhere only the current ones. */
TEST_F(EntryTest, PowerAndPnpDispatchersFollowTheHookOfTheirGeneration)
{
    ntm::SetOsVersionCode(1);
    PDRIVER_OBJECT legacyOnCurrentHooks = LoadFramework(Descriptor({HookSlot::Power, HookSlot::Pnp}));
    EXPECT_EQ(legacyOnCurrentHooks->MajorFunction[IRP_MJ_POWER], ORVAUSB_PassDown);
    EXPECT_EQ(legacyOnCurrentHooks->MajorFunction[IRP_MJ_PNP], ORVAUSB_PassDown);
    ntm::SetOsVersionCode(12);
    PDRIVER_OBJECT currentOnLegacyHooks = LoadFramework(Descriptor({HookSlot::LegacyPower, HookSlot::LegacyPnp}));
    EXPECT_EQ(currentOnLegacyHooks->MajorFunction[IRP_MJ_POWER], ORVAUSB_PassDown);
    EXPECT_EQ(currentOnLegacyHooks->MajorFunction[IRP_MJ_PNP], ORVAUSB_PassDown);
}

TEST_F(EntryTest, AFailedVersionQueryOrInitHookIsTheResult)
{
    ntm::InjectFailure("ORVAWH_QuerySystemVersion", 1, STATUS_NOT_SUPPORTED);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(LoadFramework(Descriptor({HookSlot::Read}), &status), nullptr);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);

    static int initCalls;
    initCalls = 0;
    DriverDescriptor failing = Descriptor({HookSlot::Read});
    failing.DriverInit = [](PDRIVER_OBJECT, PUNICODE_STRING) {
        initCalls++;
        return STATUS_INSUFFICIENT_RESOURCES;
    };
    EXPECT_EQ(LoadFramework(failing, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(initCalls, 1);

    DriverDescriptor succeeding = Descriptor({HookSlot::Read});
    succeeding.DriverInit = [](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
        /* The hook runs last: the dispatchers are in place. */
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], ORVAUSB_DispatchRead);
        EXPECT_NE(path, nullptr);
        return STATUS_SUCCESS;
    };
    EXPECT_NE(LoadFramework(succeeding, &status), nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

/* The driver image that is nothing but a descriptor loads; its hooked majors have their own
 * dispatchers, and every other major shares the one pass-down routine. */
TEST_F(EntryTest, TheDescriptorOnlyDriverImageLoads)
{
    for (ULONG code : {1u, 12u}) {
        SCOPED_TRACE("OsVersionCode " + std::to_string(code));
        ntm::SetOsVersionCode(code);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDRIVER_OBJECT driver = ntm::LoadDriverImage("descriptor_only", &status);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_NE(driver->DriverUnload, nullptr);
        EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
        const std::vector<int> hooked = code == 1
                                            ? std::vector<int>{IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
                                                               IRP_MJ_POWER, IRP_MJ_PNP}
                                            : std::vector<int>{IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
                                                               IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP};
        PDRIVER_DISPATCH passDown = driver->MajorFunction[IRP_MJ_CREATE];
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
            bool isHooked = std::find(hooked.begin(), hooked.end(), major) != hooked.end();
            if (isHooked) {
                EXPECT_NE(driver->MajorFunction[major], passDown) << "major " << major;
            } else {
                EXPECT_EQ(driver->MajorFunction[major], passDown) << "major " << major;
            }
        }
        EXPECT_TRUE(ntm::UnloadDriver(driver));
    }
}

}  // namespace
}  // namespace fwtest
