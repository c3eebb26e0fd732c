/* AddDevice on a hub PDO from start to failure: the driver object's routing entries, what a
 * failure at any step leaves (nothing), the capabilities and the settings taken at add. */
#include "framework_fixture.h"

#include <ntmodel/registry.h>

#include <map>

namespace fwtest {
namespace {

using DeviceLifecycleTest = FrameworkTest;

constexpr ULONG kRecordTag = ntm::MakeTag("rcFW");

/* What the test driver's hooks saw, in order. */
std::vector<std::string> g_events;
NTSTATUS g_globalsCreatedStatus = STATUS_SUCCESS;
NTSTATUS g_publishStatus = STATUS_SUCCESS;
NTSTATUS g_deviceAddedStatus = STATUS_SUCCESS;
/* Whether the DeviceAdded hook gets as far as linking its record (a hook can fail, or even
 * succeed, before it has one). */
bool g_deviceAddedLinks = true;

/* A driver that keeps a per-device record and notes every hook; the hooks' results are set by
 * the test. */
DriverDescriptor RecordingDriver(DriverDescriptor d, bool publishItself = false)
{
    d.GlobalsCreated = [](DriverGlobals *) {
        g_events.push_back("globals created");
        return g_globalsCreatedStatus;
    };
    d.GlobalsFreed = [](DriverGlobals *) { g_events.push_back("globals freed"); };
    d.DeviceAdded = [](PDEVICE_OBJECT device) {
        FdoExtension *fdo = FdoOf(device);
        EXPECT_NE(fdo->LowerDevice, nullptr) << "the device is attached before the driver sees it";
        EXPECT_NE(fdo->Capabilities != nullptr || fdo->LegacyCapabilities != nullptr, false);
        if (g_deviceAddedLinks)
            fdo->DriverExtension = ExAllocatePoolWithTag(NonPagedPool, 32, kRecordTag);
        g_events.push_back("device added");
        return g_deviceAddedStatus;
    };
    d.PrepareRemoval = [](PDEVICE_OBJECT device) {
        g_events.push_back(FdoOf(device)->LowerDevice != nullptr ? "prepare removal (attached)"
                                                                 : "prepare removal (detached)");
    };
    d.DeviceDeleted = [](PDEVICE_OBJECT device) {
        FdoExtension *fdo = FdoOf(device);
        g_events.push_back(fdo->LowerDevice == nullptr && fdo->Tree == nullptr ? "device deleted (detached)"
                                                                                 : "device deleted (attached)");
        if (fdo->DriverExtension != nullptr)
            ExFreePoolWithTag(fdo->DriverExtension, kRecordTag);
        fdo->DriverExtension = nullptr;
    };
    if (publishItself) {
        d.PublishDevice = [](PDEVICE_OBJECT) {
            g_events.push_back("publish");
            return g_publishStatus;
        };
    }
    return d;
}

std::vector<PDRIVER_DISPATCH> TableOf(PDRIVER_OBJECT driver)
{
    return std::vector<PDRIVER_DISPATCH>(driver->MajorFunction, driver->MajorFunction + FRAMEWORK_MAJOR_COUNT);
}

std::vector<PDRIVER_DISPATCH> RoutingTable()
{
    std::vector<PDRIVER_DISPATCH> table;
    for (int major = 0; major < FRAMEWORK_MAJOR_COUNT; major++)
        table.push_back(RoutingThunk[major] != nullptr ? RoutingThunk[major] : ORVAUSB_RouteByMajorCode);
    return table;
}

class Baseline {
public:
    Baseline()
    {
        for (ULONG tag : kTags)
            blocks_[tag] = ntm::PoolBlocksInUse(tag);
        links_ = Ours(ntm::ListNames(u"\\DosDevices"));
        devices_ = Ours(ntm::ListNames(u"\\Device"));
    }
    void ExpectUnchanged() const
    {
        for (ULONG tag : kTags)
            EXPECT_EQ(ntm::PoolBlocksInUse(tag), blocks_.at(tag)) << "pool tagged " << ntm::TagText(tag);
        EXPECT_EQ(Ours(ntm::ListNames(u"\\DosDevices")), links_);
        EXPECT_EQ(Ours(ntm::ListNames(u"\\Device")), devices_);
    }

private:
    /* The names the test drivers' devices take ("fwtest..."), not those of the hub's PDOs. */
    static std::vector<std::u16string> Ours(const std::vector<std::u16string> &names)
    {
        std::vector<std::u16string> ours;
        for (const std::u16string &n : names) {
            if (n.find(u"fwtest") != std::u16string::npos)
                ours.push_back(n);
        }
        return ours;
    }
    static constexpr ULONG kTags[] = {FRAMEWORK_POOL_TAG, FRAMEWORK_STRING_TAG, FRAMEWORK_TRACE_TAG, kRecordTag};
    std::map<ULONG, size_t> blocks_;
    std::vector<std::u16string> links_, devices_;
};

/* The first device saves the driver entry's table and routes every major function; each
 * device dispatches through a copy of the saved table; the last one puts the table back, and
 * the next first device routes again. The driver's hooks run in their order. */
TEST_F(DeviceLifecycleTest, TheFirstDeviceInstallsTheRoutingEntriesAndTheLastPutsTheTableBack)
{
    g_events.clear();
    PDRIVER_OBJECT driver = LoadFramework(RecordingDriver(Descriptor({HookSlot::Read, HookSlot::Create})));
    const std::vector<PDRIVER_DISPATCH> entryTable = TableOf(driver);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        g_events.clear();
        PDEVICE_OBJECT first = PlugFrameworkDevice(driver);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(TableOf(driver), RoutingTable());
        DriverGlobals *globals = Fdo(first)->Globals;
        EXPECT_EQ(std::vector<PDRIVER_DISPATCH>(globals->SavedDispatch, globals->SavedDispatch + FRAMEWORK_MAJOR_COUNT),
                  entryTable);
        EXPECT_EQ(std::vector<PDRIVER_DISPATCH>(Fdo(first)->DispatchTable,
                                                Fdo(first)->DispatchTable + FRAMEWORK_MAJOR_COUNT),
                  entryTable);
        EXPECT_EQ(globals->OsVersionCode, ntm::OsVersionCode());
        EXPECT_NE(globals->PoCallDriverFn, nullptr);

        PDEVICE_OBJECT second = PlugFrameworkDevice(driver);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(Fdo(second)->Globals, globals);
        EXPECT_EQ(globals->DeviceCount, 2);
        RemoveFrameworkDevice(first);
        EXPECT_EQ(TableOf(driver), RoutingTable());
        EXPECT_EQ(globals->DeviceCount, 1);
        RemoveFrameworkDevice(second);
        EXPECT_EQ(TableOf(driver), entryTable);
        EXPECT_EQ(g_events, (std::vector<std::string>{"globals created", "device added", "device added",
                                                      "prepare removal (attached)", "device deleted (detached)",
                                                      "prepare removal (attached)", "device deleted (detached)",
                                                      "globals freed"}));
    }
}

/* A driver whose DeviceAdded hook keeps no record of its own still hears of the removal. */
TEST_F(DeviceLifecycleTest, TheDeletionHooksRunForADeviceWithoutADriverRecord)
{
    g_globalsCreatedStatus = g_publishStatus = g_deviceAddedStatus = STATUS_SUCCESS;
    g_deviceAddedLinks = false;
    PDRIVER_OBJECT driver = LoadFramework(RecordingDriver(Descriptor({HookSlot::Read})));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    g_deviceAddedLinks = true;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Fdo(device)->DriverExtension, nullptr);
    g_events.clear();
    RemoveFrameworkDevice(device);
    EXPECT_EQ(g_events, (std::vector<std::string>{"prepare removal (attached)", "device deleted (detached)",
                                                  "globals freed"}));
}

struct AddFailureCase {
    const char *name;
    std::function<void(PlugOptions &)> arrange;
    NTSTATUS status;
    bool publishItself;
    bool driverSawDevice;     // the DeviceAdded hook ran, so its deletion hooks run too
    bool firstDeviceOnly;     // a step of creating DriverGlobals
    bool linksRecord = true;  // the DeviceAdded hook links its record before it fails
};

/* Whatever step of AddDevice fails, its status is the result and nothing stays behind: no
 * device object, no name or link, no pool, the driver's record freed by its own hook (and its
 * hooks not called for a device it never saw), and the driver object as it was. */
TEST_F(DeviceLifecycleTest, AFailureAtAnyStepOfAddDeviceLeavesNothingBehind)
{
    auto inject = [](const char *routine, NTSTATUS status) {
        return [routine, status](PlugOptions &o) {
            o.atAdd = [routine, status] { ntm::InjectFailure(routine, 1, status); };
            o.afterAdd = [] { ntm::ClearInjectedFailures(); };
        };
    };
    const AddFailureCase cases[] = {
        /* name, arrange, status, publishItself, driverSawDevice, firstDeviceOnly */
        {"version query", inject("ORVAWH_QuerySystemVersion", STATUS_NOT_IMPLEMENTED), STATUS_NOT_IMPLEMENTED, false,
         false, true},
        {"globals-created hook", [](PlugOptions &) { g_globalsCreatedStatus = STATUS_DEVICE_CONFIGURATION_ERROR; },
         STATUS_DEVICE_CONFIGURATION_ERROR, false, false, true},
        {"device object", inject("IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES), STATUS_INSUFFICIENT_RESOURCES, false,
         false, false},
        {"symbolic link", inject("IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION), STATUS_OBJECT_NAME_COLLISION,
         false, false, false},
        {"publish hook", [](PlugOptions &) { g_publishStatus = STATUS_ACCESS_DENIED; }, STATUS_ACCESS_DENIED, true,
         false, false},
        {"driver key",
         [](PlugOptions &o) {
             o.atAdd = [] { ntm::InjectFailureAlways("IoOpenDeviceRegistryKey", STATUS_ACCESS_DENIED); };
             o.afterAdd = [] { ntm::ClearInjectedFailures(); };
         },
         STATUS_ACCESS_DENIED, false, false, false},
        {"a parameter of another type",
         [this](PlugOptions &) { ntm::reg::SetString(NextDriverKey(), u"CUSBDTimeoutInMsec", u"30000"); },
         STATUS_UNSUCCESSFUL, false, false, false},
        {"attach", inject("IoAttachDeviceToDeviceStack", STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL, false, false,
         false},
        {"capabilities request", inject("IoAllocateIrp", STATUS_INSUFFICIENT_RESOURCES), STATUS_INSUFFICIENT_RESOURCES,
         false, false, false},
        {"capabilities answer",
         [](PlugOptions &o) { o.beforeAdd = [](usbsim::Port *port) { port->FailCapabilities(STATUS_IO_DEVICE_ERROR); }; },
         STATUS_IO_DEVICE_ERROR, false, false, false},
        {"device-added hook", [](PlugOptions &) { g_deviceAddedStatus = STATUS_INSUFFICIENT_RESOURCES; },
         STATUS_INSUFFICIENT_RESOURCES, false, true, false},
        {"device-added hook before its record", [](PlugOptions &) { g_deviceAddedStatus = STATUS_INSUFFICIENT_RESOURCES; },
         STATUS_INSUFFICIENT_RESOURCES, false, true, false, false},
    };
    for (bool withOther : {false, true}) {
        for (const AddFailureCase &c : cases) {
            if (withOther && c.firstDeviceOnly)
                continue;
            SCOPED_TRACE(std::string(c.name) + (withOther ? ", a second device" : ", the first device"));
            g_globalsCreatedStatus = g_publishStatus = g_deviceAddedStatus = STATUS_SUCCESS;
            g_deviceAddedLinks = true;
            PDRIVER_OBJECT driver = LoadFramework(RecordingDriver(Descriptor({HookSlot::Read}), c.publishItself));
            const std::vector<PDRIVER_DISPATCH> entryTable = TableOf(driver);
            PlugOptions plain;
            plain.scriptedLower = false;
            PDEVICE_OBJECT other = withOther ? PlugFrameworkDevice(driver, plain) : nullptr;
            Baseline baseline;
            g_events.clear();
            PlugOptions options = plain;
            c.arrange(options);
            g_deviceAddedLinks = c.linksRecord;
            EXPECT_EQ(PlugFrameworkDevice(driver, options), nullptr);
            g_deviceAddedLinks = true;
            EXPECT_EQ(addStatus_, c.status);
            baseline.ExpectUnchanged();
            EXPECT_EQ(driver->DeviceObject, other);
            EXPECT_EQ(TableOf(driver), withOther ? RoutingTable() : entryTable);
            if (other != nullptr) {
                EXPECT_EQ(Fdo(other)->Globals->DeviceCount, 1);
            }
            const bool hooked = std::find(g_events.begin(), g_events.end(), "device deleted (detached)") != g_events.end();
            EXPECT_EQ(hooked, c.driverSawDevice);
            EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "prepare removal (attached)"),
                      c.driverSawDevice ? 1 : 0);
            if (other != nullptr)
                RemoveFrameworkDevice(other);
            EXPECT_EQ(TableOf(driver), entryTable);
        }
    }
}

/* Every allocation AddDevice makes can fail: each failure is returned and leaves nothing. */
TEST_F(DeviceLifecycleTest, AnAllocationFailureAnywhereInAddDeviceLeavesNothingBehind)
{
    g_globalsCreatedStatus = g_publishStatus = g_deviceAddedStatus = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = LoadFramework(RecordingDriver(Descriptor({HookSlot::Read})));
    const std::vector<PDRIVER_DISPATCH> entryTable = TableOf(driver);
    int failures = 0;
    for (int nth = 1;; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        ASSERT_LT(nth, 400) << "AddDevice never succeeded";
        Baseline baseline;
        PlugOptions options;
        options.scriptedLower = false;
        options.atAdd = [nth] { ntm::FailPoolAllocation(nth); };
        options.afterAdd = [] { ntm::ClearPoolFailures(); };
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver, options);
        if (device != nullptr) {
            EXPECT_EQ(addStatus_, STATUS_SUCCESS);
            RemoveFrameworkDevice(device);
            break;
        }
        failures++;
        EXPECT_FALSE(NT_SUCCESS(addStatus_));
        baseline.ExpectUnchanged();
        EXPECT_EQ(driver->DeviceObject, nullptr);
        EXPECT_EQ(TableOf(driver), entryTable);
    }
    EXPECT_GT(failures, 4);
}

struct SuspendStateCase {
    DEVICE_POWER_STATE s1, s2, s3;
    DEVICE_POWER_STATE suspend;
};

/* The suspend state is the last of the S1 to S3 device states lighter than D3, or D2. */
TEST_F(DeviceLifecycleTest, TheSuspendStateComesFromTheCapabilities)
{
    const SuspendStateCase cases[] = {
        {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2},
        {PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, PowerDeviceD1},
        {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2},
        {PowerDeviceD2, PowerDeviceD1, PowerDeviceD3, PowerDeviceD1},
        {PowerDeviceD3, PowerDeviceD3, PowerDeviceD1, PowerDeviceD1},
        {PowerDeviceD0, PowerDeviceD0, PowerDeviceD0, PowerDeviceD2},
        {PowerDeviceD1, PowerDeviceD1, PowerDeviceUnspecified, PowerDeviceD2},
    };
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
    for (const SuspendStateCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.s1) + " " + std::to_string(c.s2) + " " + std::to_string(c.s3));
        PlugOptions options;
        options.beforeAdd = [c](usbsim::Port *port) {
            port->Capabilities().DeviceState[PowerSystemSleeping1] = c.s1;
            port->Capabilities().DeviceState[PowerSystemSleeping2] = c.s2;
            port->Capabilities().DeviceState[PowerSystemSleeping3] = c.s3;
        };
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver, options);
        ASSERT_NE(device, nullptr);
        ASSERT_NE(Fdo(device)->Capabilities, nullptr);
        EXPECT_EQ(Fdo(device)->Capabilities->Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(Fdo(device)->Capabilities->DeviceState[PowerSystemSleeping3], c.s3);
        EXPECT_EQ(Fdo(device)->SuspendDeviceState, (ULONG)c.suspend);
        EXPECT_EQ(Fdo(device)->LegacyCapabilities, nullptr);
        RemoveFrameworkDevice(device);
    }
}

/* On OsVersionCode 1 the 32-byte record is asked for instead. */
TEST_F(DeviceLifecycleTest, TheLegacyCodeAsksForTheShortCapabilitiesRecord)
{
    ntm::SetOsVersionCode(1);
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    ASSERT_NE(device, nullptr);
    auto *legacy = static_cast<LegacyDeviceCapabilities *>(Fdo(device)->LegacyCapabilities);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->Size, 32);
    EXPECT_EQ(legacy->DeviceState[0], PowerDeviceD0) << "S0 comes first";
    EXPECT_EQ(Fdo(device)->Capabilities, nullptr);
    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_QueryCapabilities(device, &caps); }), STATUS_UNSUCCESSFUL);
    RemoveFrameworkDevice(device);
}

struct SettingsCase {
    const char *name;
    ULONG osVersionCode;
    std::vector<std::pair<const char16_t *, ULONG>> values;
    ULONG ssConfigured, ssIntervalMs;
    LONGLONG minSsElapsed;     // 100-ns units
    ULONG intPipeInterval, cr3329;
    LONGLONG urbTimeout;       // 100-ns units
};

/* What AddDevice takes from the driver key, by the rules of each value. */
TEST_F(DeviceLifecycleTest, SettingsTakenAtAdd)
{
    const SettingsCase cases[] = {
        {"defaults", 12, {}, 0, 0, 0, 0, 0, 0},
        {"selective suspend without a resume bit gets bit 1", 5,
         {{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 500}}, 0x3, 5000, 500 * ntm::kMillisecond, 0,
         0, 0},
        {"selective suspend with its own resume bit", 12,
         {{u"EnableSelectiveSuspend", 0x9}, {u"SSIdleDetectionInterval", 60000}, {u"MinSSElapsedTimeInMS", 700}},
         0x9, 60000, 700 * ntm::kMillisecond, 0, 0, 0},
        {"an interval below 1000 ms", 12, {{u"EnableSelectiveSuspend", 0x11}, {u"SSIdleDetectionInterval", 999}},
         0x13, 5000, 500 * ntm::kMillisecond, 0, 0, 0},
        {"no selective suspend on code 4", 4, {{u"EnableSelectiveSuspend", 1}, {u"EnableCR3329", 1}}, 0, 0, 0, 0, 1,
         0},
        {"EnableCR3329 is not read on code 3", 3, {{u"EnableCR3329", 1}}, 0, 0, 0, 0, 0, 0},
        {"the interrupt interval is capped", 12, {{u"MinimumIntPipeInterval", 40}}, 0, 0, 0, 32, 0, 0},
        {"an own USB time-out", 12, {{u"EnableCUSBDTimeout", 200}}, 0, 0, 0, 0, 0, 200 * ntm::kMillisecond},
        {"the own USB time-out is capped", 12, {{u"EnableCUSBDTimeout", 200000}}, 0, 0, 0, 0, 0,
         120000 * ntm::kMillisecond},
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersionCode);
        PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
        for (const auto &v : c.values)
            ntm::reg::SetDword(NextDriverKey(), v.first, v.second);
        PlugOptions startHeld;
        startHeld.holdStart = true;
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver, startHeld);
        ASSERT_NE(device, nullptr);
        FdoExtension *fdo = Fdo(device);
        EXPECT_EQ(fdo->SsConfiguredFlags, c.ssConfigured);
        EXPECT_EQ(fdo->SsActiveFlags, 0u);
        if (c.ssConfigured != 0) {
            EXPECT_EQ(fdo->SsIdleIntervalMs, c.ssIntervalMs);
            EXPECT_EQ(fdo->MinSsElapsedTime, c.minSsElapsed);
        }
        EXPECT_EQ(fdo->MinimumIntPipeInterval, c.intPipeInterval);
        EXPECT_EQ(fdo->EnableCR3329, c.cr3329);
        EXPECT_EQ(fdo->UrbTimeout, c.urbTimeout);
        RemoveFrameworkDevice(device);
    }
}

}  // namespace
}  // namespace fwtest
