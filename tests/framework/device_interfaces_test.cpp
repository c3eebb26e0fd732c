/* The device interface classes a driver registers from its DeviceInterfaceList records. */
#include "framework_fixture.h"

namespace fwtest {
namespace {

using DeviceInterfaceTest = FrameworkTest;

const GUID kProductClass = {0x17164E14, 0xE08E, 0x4801, {0x84, 0x68, 0x6F, 0x25, 0x1B, 0x60, 0x08, 0x81}};
const GUID kSecondClass = {0x5A1D7E20, 0x6B3C, 0x4F2A, {0x9C, 0x11, 0x20, 0x33, 0x44, 0x55, 0x66, 0x01}};
const GUID kThirdClass = {0x5A1D7E20, 0x6B3C, 0x4F2A, {0x9C, 0x11, 0x20, 0x33, 0x44, 0x55, 0x66, 0x02}};
const GUID *const kFirstGuids[] = {&kProductClass};
const GUID *const kSecondGuids[] = {&kSecondClass, &kThirdClass};
const DeviceInterfaceList kFirstList = {1, kFirstGuids};
const DeviceInterfaceList kSecondList = {2, kSecondGuids};
const DeviceInterfaceList kEmptyList = {0, nullptr};

/* The lists the test driver's device-added hook registers, and what the registration returned. */
const DeviceInterfaceList *g_first = &kFirstList;
const DeviceInterfaceList *g_second = &kSecondList;
NTSTATUS g_registered = STATUS_PENDING;

DriverDescriptor Registering(DriverDescriptor d)
{
    d.DeviceAdded = [](PDEVICE_OBJECT device) {
        g_registered = ORVAUSB_RegisterDeviceInterfaces(device, g_first, g_second);
        return g_registered;
    };
    return d;
}

std::vector<bool> EnabledStates(const GUID &guid)
{
    std::vector<bool> states;
    for (const auto &i : ntm::pnp::DeviceInterfaces(guid, false))
        states.push_back(i.enabled);
    return states;
}

size_t DriverPool(PDRIVER_OBJECT driver)
{
    const std::string name = ntm::Narrow(&driver->DriverName);
    size_t n = 0;
    for (const ntm::PoolBlockInfo &b : ntm::PoolBlocks())
        n += name.find(b.driver) != std::string::npos && !b.driver.empty() ? 1 : 0;
    return n;
}

/* Each class of both lists is registered on the PDO and enabled at add, and disabled when the
 * device is unpublished; the record keeps them in list order. */
TEST_F(DeviceInterfaceTest, RegisteredAndEnabledAtAddDisabledWhenUnpublished)
{
    g_first = &kFirstList;
    g_second = &kSecondList;
    PDRIVER_OBJECT driver = LoadFramework(Registering(Descriptor({})));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(g_registered, STATUS_SUCCESS);
    const std::u16string path = ntm::pnp::FindNode(Fdo(device)->Pdo)->instancePath;
    for (const GUID *guid : {&kProductClass, &kSecondClass, &kThirdClass}) {
        auto enabled = ntm::pnp::DeviceInterfaces(*guid);
        ASSERT_EQ(enabled.size(), 1u);
        EXPECT_EQ(enabled[0].instancePath, path);
        EXPECT_TRUE(enabled[0].referenceString.empty());
    }
    InterfaceRegistrationRecord *record = Fdo(device)->InterfaceRegistrations;
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->Count, 3u);
    EXPECT_EQ(record->Entries[0].Guid, &kProductClass);
    EXPECT_EQ(record->Entries[1].Guid, &kSecondClass);
    EXPECT_EQ(record->Entries[2].Guid, &kThirdClass);

    RemoveFrameworkDevice(device);
    for (const GUID *guid : {&kProductClass, &kSecondClass, &kThirdClass})
        EXPECT_EQ(EnabledStates(*guid), std::vector<bool>{false});
}

struct RegistrationCase {
    const char *name;
    const DeviceInterfaceList *first, *second;
    const char *failRoutine;   // injected, or null
    int failNth;
    NTSTATUS status;           // what the registration returns
    bool recorded;             // a registration record is kept
};

/* A missing routine or empty lists register nothing and succeed; a failure part-way is returned
 * and leaves nothing behind: no interface left enabled, no link string, no record. */
TEST_F(DeviceInterfaceTest, LookupFailuresEmptyListsAndFailuresPartWay)
{
    const RegistrationCase cases[] = {
        {"register routine not found", &kFirstList, &kSecondList, "ORVAWH_FindIoRegisterDeviceInterface", 1,
         STATUS_SUCCESS, false},
        {"state routine not found", &kFirstList, &kSecondList, "ORVAWH_FindIoSetDeviceInterfaceState", 1,
         STATUS_SUCCESS, false},
        {"no lists", nullptr, nullptr, nullptr, 0, STATUS_SUCCESS, false},
        {"empty lists", &kEmptyList, &kEmptyList, nullptr, 0, STATUS_SUCCESS, false},
        {"second list only", nullptr, &kSecondList, nullptr, 0, STATUS_SUCCESS, true},
        {"the second registration fails", &kFirstList, &kSecondList, "IoRegisterDeviceInterface", 2,
         STATUS_INSUFFICIENT_RESOURCES, false},
        {"the last registration fails", &kFirstList, &kSecondList, "IoRegisterDeviceInterface", 3,
         STATUS_INVALID_DEVICE_REQUEST, false},
    };
    for (const RegistrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_first = c.first;
        g_second = c.second;
        PDRIVER_OBJECT driver = LoadFramework(Registering(Descriptor({})));
        PlugOptions options;
        if (c.failRoutine != nullptr) {
            options.atAdd = [c] { ntm::InjectFailure(c.failRoutine, c.failNth, c.status == STATUS_SUCCESS
                                                                                   ? STATUS_NOT_FOUND
                                                                                   : c.status); };
            options.afterAdd = [] { ntm::ClearInjectedFailures(); };
        }
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver, options);
        EXPECT_EQ(g_registered, c.status);
        for (const GUID *guid : {&kProductClass, &kSecondClass, &kThirdClass})
            EXPECT_TRUE(ntm::pnp::DeviceInterfaces(*guid).empty() || c.recorded) << "an interface left enabled";
        if (NT_SUCCESS(c.status)) {
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(Fdo(device)->InterfaceRegistrations != nullptr, c.recorded);
            RemoveFrameworkDevice(device);
        } else {
            EXPECT_EQ(device, nullptr);
            EXPECT_EQ(DriverPool(driver), 0u) << "pool of the driver left after the failed add";
        }
        for (const GUID *guid : {&kProductClass, &kSecondClass, &kThirdClass})
            EXPECT_TRUE(ntm::pnp::DeviceInterfaces(*guid).empty());
    }
}

/* Disabling goes through every entry even when one fails, returns the first failure and frees
 * every link with the record. */
TEST_F(DeviceInterfaceTest, DisablingContinuesPastAFailureAndFreesEverything)
{
    g_first = &kFirstList;
    g_second = &kSecondList;
    PDRIVER_OBJECT driver = LoadFramework(Registering(Descriptor({})));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    ASSERT_NE(device, nullptr);
    /* Someone else has disabled the second interface already: disabling it again fails. */
    PUNICODE_STRING secondLink = &Fdo(device)->InterfaceRegistrations->Entries[1].Link;
    ASSERT_EQ(AtPassive([&] { return IoSetDeviceInterfaceState(secondLink, FALSE); }), STATUS_SUCCESS);
    const size_t poolBefore = DriverPool(driver);

    EXPECT_EQ(AtPassive([&] { return ORVAUSB_DisableDeviceInterfaces(device); }), STATUS_OBJECT_NAME_NOT_FOUND);
    for (const GUID *guid : {&kProductClass, &kSecondClass, &kThirdClass})
        EXPECT_EQ(EnabledStates(*guid), std::vector<bool>{false});
    EXPECT_EQ(Fdo(device)->InterfaceRegistrations, nullptr);
    EXPECT_EQ(DriverPool(driver), poolBefore - 4) << "the record and its three links are freed";
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_DisableDeviceInterfaces(device); }), STATUS_SUCCESS);
    RemoveFrameworkDevice(device);
}

}  // namespace
}  // namespace fwtest
