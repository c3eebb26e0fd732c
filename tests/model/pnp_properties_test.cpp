/* What the I/O manager answers drivers about their devices: properties, registry keys, device
 * interfaces, and device object pointers by name. */
#include "pnp_test_drivers.h"

#include <ntmodel/registry.h>

#include <cstring>

using namespace pnptest;
using ntm::pnp::FindNode;

namespace {

std::vector<uint8_t> Bytes(const std::u16string &s, bool multi = false)
{
    std::u16string t = s;
    t.push_back(0);
    if (multi)
        t.push_back(0);
    std::vector<uint8_t> out(t.size() * sizeof(char16_t));
    memcpy(out.data(), t.data(), out.size());
    return out;
}

std::vector<uint8_t> Bytes(ULONG v)
{
    std::vector<uint8_t> out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

std::vector<uint8_t> Bytes(const GUID &g)
{
    std::vector<uint8_t> out(sizeof g);
    memcpy(out.data(), &g, sizeof g);
    return out;
}

/* The bus with one child whose function driver registers the test interface. */
class PnpPropertiesTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        BindFunction(u"TESTBUS\\CHILD");
        Drivers().nextFunction.deviceName = L"\\Device\\TestFunction0";
        bus_ = AddBus({ChildSpec()});
        child_ = FirstChild(bus_);
        ASSERT_NE(child_, nullptr);
    }

    PDEVICE_OBJECT bus_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
};

}  // namespace

TEST_F(PnpPropertiesTest, PropertiesAnswerWhatTheDeviceReportedAfterASizeQuery)
{
    const std::u16string otherClass = u"{4d36e97e-e325-11ce-bfc1-08002be10318}";
    struct Case {
        DEVICE_REGISTRY_PROPERTY property;
        const char *name;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {DevicePropertyDriverKeyName, "DriverKeyName", Bytes(otherClass + u"\\0001")},  // the bus has 0000
        {DevicePropertyHardwareID, "HardwareID", Bytes(u"TESTBUS\\CHILD&REV_01" + std::u16string(1, 0) + u"TESTBUS\\CHILD", true)},
        {DevicePropertyCompatibleIDs, "CompatibleIDs", Bytes(u"TESTBUS\\CLASS_02", true)},
        {DevicePropertyDeviceDescription, "DeviceDescription", Bytes(u"Test child")},
        {DevicePropertyClassGuid, "ClassGuid", Bytes(otherClass)},
        {DevicePropertyEnumeratorName, "EnumeratorName", Bytes(u"TESTBUS")},
        {DevicePropertyPhysicalDeviceObjectName, "PhysicalDeviceObjectName", Bytes(ntm::DeviceName(child_))},
        {DevicePropertyLocationInformation, "LocationInformation", Bytes(u"Port 3")},
        {DevicePropertyAddress, "Address", Bytes(3u)},
        {DevicePropertyUINumber, "UINumber", Bytes(7u)},
        {DevicePropertyBusTypeGuid, "BusTypeGuid", Bytes(kTestBusType)},
        {DevicePropertyLegacyBusType, "LegacyBusType", Bytes((ULONG)PNPBus)},
        {DevicePropertyBusNumber, "BusNumber", Bytes(4u)},
        {DevicePropertyRemovalPolicy, "RemovalPolicy", Bytes(3u)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG needed = 0;
        EXPECT_EQ(IoGetDeviceProperty(child_, c.property, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(needed, c.expected.size());
        std::vector<uint8_t> buffer(needed + 8, 0xCC);
        ULONG got = 0;
        if (needed > 1) {
            EXPECT_EQ(IoGetDeviceProperty(child_, c.property, needed - 1, buffer.data(), &got), STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(got, needed);
        }
        EXPECT_EQ(IoGetDeviceProperty(child_, c.property, needed, buffer.data(), &got), STATUS_SUCCESS);
        EXPECT_EQ(got, needed);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + needed), c.expected);
        EXPECT_EQ(buffer[needed], 0xCC) << "nothing is written past what was asked for";
    }
}

TEST_F(PnpPropertiesTest, PropertyQueriesThatCannotBeAnswered)
{
    ULONG length = 0;
    char buffer[64];
    FunctionDevice *f = FunctionAbove(child_);
    EXPECT_EQ(IoGetDeviceProperty(f->fdo, DevicePropertyDriverKeyName, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoGetDeviceProperty(child_, (DEVICE_REGISTRY_PROPERTY)0x40, sizeof buffer, buffer, &length),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(IoGetDeviceProperty(child_, DevicePropertyFriendlyName, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoGetDeviceProperty(bus_, DevicePropertyBusTypeGuid, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "a root device reports no bus";
}

TEST_F(PnpPropertiesTest, DeviceAndDriverRegistryKeysOpenWithTheirFailureInjectable)
{
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(child_, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    EXPECT_EQ(ntm::reg::HandlePath(key), ntm::pnp::DeviceKeyPath(child_) + u"\\Device Parameters");
    ULONG value = 5;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"SettingOne");
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(ntm::reg::GetDword(ntm::pnp::DeviceKeyPath(child_) + u"\\Device Parameters", u"SettingOne"), 5u);

    ASSERT_EQ(IoOpenDeviceRegistryKey(child_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ntm::reg::HandlePath(key), ntm::pnp::DriverKeyPath(child_));
    ZwClose(key);

    EXPECT_EQ(IoOpenDeviceRegistryKey(child_, 8, KEY_READ, &key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoOpenDeviceRegistryKey(FunctionAbove(child_)->fdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);

    ntm::InjectFailure("IoOpenDeviceRegistryKey", 1, STATUS_INSUFFICIENT_RESOURCES, u"Device Parameters");
    EXPECT_EQ(IoOpenDeviceRegistryKey(child_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS)
        << "the failure is for the device key only";
    ZwClose(key);
    EXPECT_EQ(IoOpenDeviceRegistryKey(child_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(IoOpenDeviceRegistryKey(child_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(PnpPropertiesTest, AnEnabledInterfaceIsALinkToThePdoAndRepeatedCallsAnswerAsDocumented)
{
    auto interfaces = ntm::pnp::DeviceInterfaces(kTestInterface);
    ASSERT_EQ(interfaces.size(), 1u);
    const ntm::pnp::InterfaceInfo &i = interfaces[0];
    EXPECT_EQ(ntm::Narrow(i.symbolicLink), "\\??\\TESTBUS#CHILD#1#{0c7e1d2b-3a4f-4b5c-8d6e-7f8091a2b3c4}");
    EXPECT_EQ(ntm::Narrow(i.path), "\\\\?\\TESTBUS#CHILD#1#{0c7e1d2b-3a4f-4b5c-8d6e-7f8091a2b3c4}");
    EXPECT_EQ(i.pdo, child_);
    EXPECT_EQ(ntm::LinkTarget(i.symbolicLink), ntm::DeviceName(child_));
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
                         u"{0c7e1d2b-3a4f-4b5c-8d6e-7f8091a2b3c4}\\##?#TESTBUS#CHILD#1#{0c7e1d2b-3a4f-4b5c-8d6e-7f8091a2b3c4}";
    EXPECT_EQ(ntm::Narrow(ntm::reg::GetString(key, u"DeviceInstance").value_or(u"")), "TESTBUS\\CHILD\\1");
    EXPECT_EQ(ntm::reg::GetString(key + u"\\#", u"SymbolicLink").value_or(u""), i.path);
    EXPECT_EQ(ntm::reg::GetDword(key + u"\\#\\Control", u"Linked"), 1u);

    UNICODE_STRING link;
    EXPECT_EQ(IoRegisterDeviceInterface(child_, &kTestInterface, nullptr, &link), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(ntm::U16(&link), i.symbolicLink);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(ntm::LinkTarget(i.symbolicLink).empty());
    EXPECT_EQ(ntm::reg::GetDword(key + u"\\#\\Control", u"Linked"), 0u);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);

    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, L"\\??\\NOT#REGISTERED#0#{0c7e1d2b-3a4f-4b5c-8d6e-7f8091a2b3c4}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING badReference;
    RtlInitUnicodeString(&badReference, L"a\\b");
    EXPECT_EQ(IoRegisterDeviceInterface(child_, &kTestInterface, &badReference, &link), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoRegisterDeviceInterface(FunctionAbove(child_)->fdo, &kTestInterface, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PnpPropertiesTest, TheManagerDisablesTheInterfacesOfARemovedDevice)
{
    const GUID other = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    UNICODE_STRING reference, link;
    RtlInitUnicodeString(&reference, L"Extra");
    ASSERT_EQ(IoRegisterDeviceInterface(child_, &other, &reference, &link), STATUS_SUCCESS);
    EXPECT_EQ(ntm::Narrow(&link), "\\??\\TESTBUS#CHILD#1#{11111111-2222-3333-4444-555555555555}\\Extra");
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(ntm::LinkTarget(ntm::U16(&link)), ntm::DeviceName(child_) + u"\\Extra");
    /* Enablings are ordered across classes: the test class (enabled at start) came first. */
    const uint64_t first = ntm::pnp::DeviceInterfaces(kTestInterface).at(0).enableOrder;
    const uint64_t second = ntm::pnp::DeviceInterfaces(other).at(0).enableOrder;
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, first);

    UnplugChild(ChildOf(child_));
    ntm::RunUntilIdle();
    EXPECT_TRUE(ntm::pnp::DeviceInterfaces(other).empty());
    auto all = ntm::pnp::DeviceInterfaces(other, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].enabled);
    EXPECT_EQ(all[0].enableOrder, second) << "the order of its enabling stays";
    EXPECT_EQ(all[0].pdo, nullptr);
    EXPECT_TRUE(ntm::LinkTarget(ntm::U16(&link)).empty());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_INVALID_DEVICE_REQUEST) << "its device is gone";
    RtlFreeUnicodeString(&link);
}

TEST_F(PnpPropertiesTest, AFailedInterfaceRegistrationFailsTheStart)
{
    ChildSpec second;
    second.instanceId = u"2";
    ntm::InjectFailure("IoRegisterDeviceInterface", 1, STATUS_INSUFFICIENT_RESOURCES, u"CHILD\\2");
    Drivers().nextFunction.deviceName = L"\\Device\\TestFunction1";
    Child *c = PlugChild(BusAbove(bus_), second);
    ntm::RunUntilIdle();
    auto node = FindNode(c->pdo);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, ntm::pnp::NodeState::StartFailed);
    EXPECT_EQ(ntm::pnp::DeviceInterfaces(kTestInterface).size(), 1u) << "only the first child's";
}

TEST_F(PnpPropertiesTest, DeviceObjectPointerOpensClosesItsHandleAndClosesAtTheLastReference)
{
    FunctionDevice *f = FunctionAbove(child_);
    std::vector<UCHAR> majors;
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        f->handlers[m] = [&majors](PDEVICE_OBJECT, PIRP irp) {
            majors.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
            return Complete(irp, STATUS_SUCCESS);
        };
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\TestFunction0");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, f->fdo);
    EXPECT_EQ(file->DeviceObject, f->fdo);
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    ObDereferenceObject(file);
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));

    RtlInitUnicodeString(&name, L"\\Device\\NoSuchDevice");
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
}
