/* Device objects as AddDevice makes them on a hub PDO: names, instance numbers, flags. */
#include "framework_fixture.h"

#include <ntmodel/registry.h>

namespace fwtest {
namespace {

using DeviceNamingTest = FrameworkTest;

const wchar_t kModemDevice[] = L"\\Device\\qm71mdm###";
const wchar_t kModemLink[] = L"\\DosDevices\\qm71mdm###";
const wchar_t kBusDevice[] = L"\\Device\\qm71bus#";
const wchar_t kBusLink[] = L"\\DosDevices\\qm71bus#";

DriverDescriptor WithTemplates(DriverDescriptor d, const wchar_t *device, const wchar_t *link)
{
    d.DeviceNameTemplate = device;
    d.DeviceNameBufferSize = (ntm::U16(device).size() + 1) * sizeof(WCHAR);
    d.LinkNameTemplate = link;
    d.LinkNameBufferSize = (ntm::U16(link).size() + 1) * sizeof(WCHAR);
    return d;
}

struct NamingCase {
    const char *name;
    bool bus;                       // the bus driver's templates, else the modem build's
    const char16_t *published;      // PublishedDeviceName, or null
    long savedInstance;             // SavedInstanceNumber, or -1 for none
    ULONG useInstanceForLink;       // UseInstanceNumberForSymLink, 0 for none
    const char *device;
    const char *link;
};

/* The names of a lone device of the driver object: the templates' "###" or last three
 * characters take the instance number, the link the number + 1 unless told otherwise. */
TEST_F(DeviceNamingTest, NamesComeFromTheTemplatesOrThePublishedName)
{
    const NamingCase cases[] = {
        {"modem build, no values", false, nullptr, -1, 0, "\\Device\\qm71mdm0", "\\DosDevices\\qm71mdm1"},
        {"published name with one #", false, u"Modem#", -1, 0, "\\Device\\Modem0", "\\DosDevices\\Modem1"},
        {"plain published name", false, u"Modem", -1, 0, "\\Device\\Modem000", "\\DosDevices\\Modem001"},
        {"published name with ###", false, u"Modem###", -1, 0, "\\Device\\Modem0", "\\DosDevices\\Modem1"},
        {"published name that is only ###", false, u"###", -1, 0, "\\Device\\###000", "\\DosDevices\\###001"},
        {"published name with ##", false, u"Modem##", -1, 0, "\\Device\\Modem##000", "\\DosDevices\\Modem##001"},
        {"link numbered like the device", false, nullptr, -1, 1, "\\Device\\qm71mdm0", "\\DosDevices\\qm71mdm0"},
        {"two digits", false, nullptr, 41, 0, "\\Device\\qm71mdm41", "\\DosDevices\\qm71mdm42"},
        {"the link reaches three digits", false, nullptr, 99, 0, "\\Device\\qm71mdm99", "\\DosDevices\\qm71mdm100"},
        {"beyond 999 the last three digits", false, nullptr, 1005, 0, "\\Device\\qm71mdm005",
         "\\DosDevices\\qm71mdm006"},
        {"999 and its link 1000", false, nullptr, 999, 0, "\\Device\\qm71mdm999", "\\DosDevices\\qm71mdm000"},
        {"bus template", true, nullptr, -1, 0, "\\Device\\qm71b000", "\\DosDevices\\qm71b001"},
        {"bus template, instance 1023", true, nullptr, 1023, 0, "\\Device\\qm71b023", "\\DosDevices\\qm71b024"},
        {"bus template, published name", true, u"Hub#", 7, 1, "\\Device\\Hub7", "\\DosDevices\\Hub7"},
    };
    PDRIVER_OBJECT modem = LoadFramework(WithTemplates(Descriptor({}), kModemDevice, kModemLink));
    PDRIVER_OBJECT bus = LoadFramework(WithTemplates(Descriptor({}), kBusDevice, kBusLink));
    for (const NamingCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.published != nullptr)
            ntm::reg::SetString(NextDriverKey(), u"PublishedDeviceName", c.published);
        if (c.savedInstance >= 0)
            ntm::reg::SetDword(NextDriverKey(), u"SavedInstanceNumber", (ULONG)c.savedInstance);
        if (c.useInstanceForLink != 0)
            ntm::reg::SetDword(NextDriverKey(), u"UseInstanceNumberForSymLink", c.useInstanceForLink);
        PDEVICE_OBJECT device = PlugFrameworkDevice(c.bus ? bus : modem);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(ntm::Narrow(&Fdo(device)->DeviceName), c.device);
        EXPECT_EQ(ntm::Narrow(&Fdo(device)->LinkName), c.link);
        EXPECT_EQ(ntm::LookupDevice(ntm::U16(c.device)), device);
        EXPECT_EQ(ntm::Narrow(ntm::LinkTarget(ntm::U16(c.link))), c.device);
        RemoveFrameworkDevice(device);
        EXPECT_TRUE(ntm::LinkTarget(ntm::U16(c.link)).empty()) << "the link goes with the device";
        EXPECT_EQ(ntm::LookupDevice(ntm::U16(c.device)), nullptr);
    }
}

/* One step of an instance scenario: plug a device (with a SavedInstanceNumber, or none) or
 * remove the device of an earlier step. */
struct InstanceStep {
    enum Kind { Plug, Remove } kind;
    long saved;          // Plug: SavedInstanceNumber written before, -1 for none; Remove: the step's index
    ULONG instance;      // Plug: the number the device gets
};

struct InstanceScenario {
    const char *name;
    std::vector<InstanceStep> steps;
    /* Per plug step, the SavedInstanceNumber its key holds at the end (-1: none). */
    std::vector<long> savedAtEnd;
};

/* Instance numbers: the wanted number unless a device of the driver object holds it, then the
 * lowest free one; once a second device exists every device keeps its number in its key. */
TEST_F(DeviceNamingTest, InstanceNumbersAndTheSavedNumbers)
{
    using S = InstanceStep;
    const InstanceScenario scenarios[] = {
        {"a lone device saves nothing", {{S::Plug, -1, 0}}, {-1}},
        {"a second device takes the lowest free number and both are saved",
         {{S::Plug, -1, 0}, {S::Plug, -1, 1}}, {0, 1}},
        {"a wanted number that is free is kept", {{S::Plug, -1, 0}, {S::Plug, -1, 1}, {S::Plug, 5, 5}}, {0, 1, 5}},
        {"a wanted number that is taken gives the lowest free one",
         {{S::Plug, -1, 0}, {S::Plug, 3, 3}, {S::Plug, 3, 1}}, {-1, 3, 3}},
        {"a gap left by a removed device is filled",
         {{S::Plug, -1, 0}, {S::Plug, -1, 1}, {S::Plug, -1, 2}, {S::Remove, 1, 0}, {S::Plug, -1, 1}},
         {0, 1, 2, 1}},
        {"eight devices in use give the ninth number 8",
         {{S::Plug, -1, 0}, {S::Plug, -1, 1}, {S::Plug, -1, 2}, {S::Plug, -1, 3}, {S::Plug, -1, 4},
          {S::Plug, -1, 5}, {S::Plug, -1, 6}, {S::Plug, -1, 7}, {S::Plug, -1, 8}},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a negative saved number counts as 0", {{S::Plug, -1, 0}, {S::Plug, 0xFFFFFFF0L, 1}}, {-1, 0xFFFFFFF0L}},
        {"saved numbers up to 1023 are kept", {{S::Plug, 1000, 1000}, {S::Plug, 1023, 1023}, {S::Plug, -1, 0}},
         {1000, 1023, 0}},
        /* A number the map cannot hold would make every later AddDevice of the driver fail. */
        {"a saved number of 1024 or more counts as absent",
         {{S::Plug, 1024, 0}, {S::Plug, 70000, 1}, {S::Plug, -1, 2}}, {1024, 1, 2}},
    };
    for (const InstanceScenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
        std::vector<PDEVICE_OBJECT> devices;
        std::vector<std::u16string> keys;
        for (const InstanceStep &step : scenario.steps) {
            if (step.kind == S::Remove) {
                RemoveFrameworkDevice(devices[(size_t)step.saved]);
                continue;
            }
            if (step.saved >= 0)
                ntm::reg::SetDword(NextDriverKey(), u"SavedInstanceNumber", (ULONG)step.saved);
            PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
            ASSERT_NE(device, nullptr) << "step " << devices.size();
            EXPECT_EQ(Fdo(device)->InstanceNumber, step.instance) << "step " << devices.size();
            devices.push_back(device);
            keys.push_back(ntm::pnp::DriverKeyPath(Fdo(device)->Pdo));
        }
        ASSERT_EQ(keys.size(), scenario.savedAtEnd.size());
        for (size_t i = 0; i < keys.size(); i++) {
            std::optional<ULONG> saved = ntm::reg::GetDword(keys[i], u"SavedInstanceNumber");
            if (scenario.savedAtEnd[i] < 0) {
                EXPECT_FALSE(saved.has_value()) << "device " << i;
            } else {
                EXPECT_EQ(saved.value_or(0xDEAD), (ULONG)scenario.savedAtEnd[i]) << "device " << i;
            }
        }
        for (PDEVICE_OBJECT device : devices)
            RemoveFrameworkDevice(device);
    }
}

/* The device object itself: secure open, the descriptor's type, the I/O and power flags of
 * the OsVersionCode, initialisation finished, and the hold mask the device-added hook chose. */
TEST_F(DeviceNamingTest, TheDeviceObjectsFlagsAndHoldMask)
{
    struct Case {
        ULONG osVersionCode;
        ULONG holdMaskOverride;
        ULONG expectedHoldMask;
    } cases[] = {
        {12, 0, 0x19},
        {12, 0x1 << IRP_MJ_WRITE, 0x1 << IRP_MJ_WRITE},
        {1, 0, 0x19},
    };
    static ULONG s_override;
    static ULONG s_maskDuringHook;
    for (const Case &c : cases) {
        SCOPED_TRACE("OsVersionCode " + std::to_string(c.osVersionCode));
        ntm::SetOsVersionCode(c.osVersionCode);
        s_override = c.holdMaskOverride;
        DriverDescriptor d = Descriptor({});
        d.DeviceType = FILE_DEVICE_UNKNOWN;
        d.DeviceAdded = [](PDEVICE_OBJECT device) {
            s_maskDuringHook = FdoOf(device)->HoldMask;
            EXPECT_NE(device->Flags & DO_DEVICE_INITIALIZING, 0u);
            FdoOf(device)->HoldMaskOverride = s_override;
            return STATUS_SUCCESS;
        };
        PDRIVER_OBJECT driver = LoadFramework(d);
        PlugOptions startHeld;
        startHeld.holdStart = true;
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver, startHeld);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->Characteristics & FILE_DEVICE_SECURE_OPEN, (ULONG)FILE_DEVICE_SECURE_OPEN);
        EXPECT_EQ(device->DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
        EXPECT_NE(device->Flags & DO_DIRECT_IO, 0u);
        EXPECT_EQ((device->Flags & DO_POWER_PAGABLE) != 0, c.osVersionCode != 1);
        EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
        EXPECT_EQ(s_maskDuringHook, ~0u) << "everything is held while the hook runs";
        EXPECT_EQ(Fdo(device)->HoldMask, c.expectedHoldMask);
        EXPECT_EQ(Fdo(device)->IoAcceptance, (ULONG)IoAcceptHold);
        EXPECT_TRUE(Fdo(device)->NotStarted);
        EXPECT_EQ(ntm::DevicePowerStatesSet(device), std::vector<DEVICE_POWER_STATE>{PowerDeviceD0});
        RemoveFrameworkDevice(device);
    }
}

}  // namespace
}  // namespace fwtest
