/* The framework driver on a simulated USB device that the descriptor, configuration and
 * binding tests drive, with its recording interface class. */
#include "config_fixture.h"

#include <qm71support_control.h>

#include "usb_driver_test.h"

#include <cstdio>
#include <stdexcept>

namespace cfgtest {

namespace {

const char *const kService = "cfgtest";
ConfigTest *g_test = nullptr;

std::string Hex2(unsigned v)
{
    char text[8];
    snprintf(text, sizeof text, "%02x", v & 0xFF);
    return text;
}

}  // namespace

/* The test driver's routines, reaching the running test through g_test. */
struct FixtureAccess {
    static ConfigTest &T() { return *g_test; }

    static size_t RowIndex(const InterfaceBinding *row) { return (size_t)(row - T().table_.data()); }

    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
    {
        return ORVAUSB_DriverEntry(&T().descriptor_, driver, path);
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        ConfigTest &t = T();
        /* A device plugged again keeps its driver key: only this test's values stay in it. */
        const std::u16string key = ntm::pnp::DriverKeyPath(pdo);
        for (const ParameterTableEntry &entry : FrameworkParameterTable)
            ntm::reg::DeleteValue(key, ntm::U16(entry.Name));
        for (const auto &value : t.values_)
            ntm::reg::SetDword(key, value.first, value.second);
        usbsim::ClearLog();
        NTSTATUS status = ORVAUSB_AddDevice(&t.descriptor_, driver, pdo);
        if (NT_SUCCESS(status))
            t.device_ = pdo->AttachedDevice;
        return status;
    }

    /* The driver's per-device record is the test itself, so that the deletion tells it. */
    static NTSTATUS DeviceAdded(PDEVICE_OBJECT device)
    {
        FdoOf(device)->FakeMissingInterfaces = T().fakeMissingInterfaces_ ? TRUE : FALSE;
        FdoOf(device)->DriverExtension = &T();
        return STATUS_SUCCESS;
    }

    static NTSTATUS ChooseConfiguration(FdoExtension *fdo) { return T().chooseHook_(fdo); }

    static NTSTATUS ConfigureDevice(PDEVICE_OBJECT device) { return T().start_(device); }

    static NTSTATUS StartDevice(PDEVICE_OBJECT device) { return T().startHook_(device); }

    static VOID DeviceDeleted(PDEVICE_OBJECT device)
    {
        FdoOf(device)->DriverExtension = nullptr;
        if (T().device_ == device)
            T().device_ = nullptr;
    }

    /* The framework's handler; the outcome of each start is noted. */
    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp)
    {
        ConfigTest &t = T();
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        NTSTATUS status = ntm::OsVersionCode() == OS_VERSION_LEGACY ? ORVAUSB_HandleLegacyPnp(device, irp)
                                                                    : ORVAUSB_HandlePnp(device, irp);
        if (minor == IRP_MN_START_DEVICE) {
            t.starts_++;
            t.startStatus_ = status;
        }
        if (t.afterPnp_ && minor != IRP_MN_REMOVE_DEVICE)
            t.afterPnp_(device, minor);
        return status;
    }

    static NTSTATUS Create(PDEVICE_OBJECT device, AlternateSettingNode *setting, PVOID *object)
    {
        ConfigTest &t = T();
        t.events_.push_back("create " + NameOf(setting));
        NTSTATUS status = t.createResult_ ? t.createResult_(setting) : STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
            return status;
        UNREFERENCED_PARAMETER(device);
        *object = ExAllocatePoolWithTag(NonPagedPool, 16, FRAMEWORK_POOL_TAG);
        return *object != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }

    static NTSTATUS Start(PDEVICE_OBJECT)
    {
        T().events_.push_back("start");
        return T().classStartResult_;
    }

    static NTSTATUS Free(PDEVICE_OBJECT device)
    {
        ConfigTest &t = T();
        t.events_.push_back("free");
        FdoExtension *fdo = FdoOf(device);
        if (!t.freeLeaves_) {
            if (fdo->ClassObject != NULL)
                ExFreePool(fdo->ClassObject);
            fdo->ClassObject = NULL;
            fdo->BoundMatchKey = NULL;
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS Match(FdoExtension *, const InterfaceBinding *row, AlternateSettingNode *setting)
    {
        ConfigTest &t = T();
        size_t i = RowIndex(row);
        t.events_.push_back("match row" + std::to_string(i) + " " + NameOf(setting));
        return t.rows_[i].match(setting);
    }

    static NTSTATUS Bind(FdoExtension *, const InterfaceBinding *row, AlternateSettingNode *setting)
    {
        ConfigTest &t = T();
        size_t i = RowIndex(row);
        t.events_.push_back("bind row" + std::to_string(i) + " " + NameOf(setting));
        return t.rows_[i].bind(setting);
    }

    static NTSTATUS Unbind(FdoExtension *fdo)
    {
        T().events_.push_back("unbind row" + std::to_string(RowIndex(fdo->BoundBinding)));
        return STATUS_SUCCESS;
    }
};

std::shared_ptr<usbsim::Device> MakeDevice(const std::vector<Bytes> &configurations)
{
    desc::DeviceFields fields;
    fields.vendorId = kVendorId;
    fields.productId = kProductId;
    fields.numConfigurations = (uint8_t)configurations.size();
    auto device = std::make_shared<usbsim::Device>(fields);
    for (const Bytes &c : configurations)
        device->AddConfiguration(c);
    return device;
}

std::string NameOf(const AlternateSettingNode *setting)
{
    if (setting == nullptr || setting->Interface == nullptr)
        return "none";
    return "i" + std::to_string(setting->Interface->InterfaceNumber) + "a" + std::to_string(setting->AlternateSetting);
}

std::string ShapeOf(const ConfigurationTree *tree)
{
    if (tree == nullptr)
        return "none";
    std::string text;
    ConfigurationNode *firstConfiguration = tree->Configurations;
    for (ConfigurationNode *c = firstConfiguration; c != nullptr; c = NextTreeNode(firstConfiguration, c)) {
        if (!text.empty())
            text += " ";
        text += "#" + std::to_string(c->Index) + " v" + std::to_string(c->ConfigurationValue) + ":";
        InterfaceNode *firstInterface = c->Interfaces;
        for (InterfaceNode *i = firstInterface; i != nullptr; i = NextTreeNode(firstInterface, i)) {
            text += " i" + std::to_string(i->InterfaceNumber) + (i->Fake ? "*" : "") + "[";
            AlternateSettingNode *firstSetting = i->Settings;
            for (AlternateSettingNode *s = firstSetting; s != nullptr; s = NextTreeNode(firstSetting, s)) {
                text += (s == firstSetting ? "a" : " a") + std::to_string(s->AlternateSetting) + "(";
                EndpointNode *firstEndpoint = s->Endpoints;
                for (EndpointNode *e = firstEndpoint; e != nullptr; e = NextTreeNode(firstEndpoint, e))
                    text += (e == firstEndpoint ? "" : ",") + Hex2(e->Descriptor->bEndpointAddress);
                text += ")";
            }
            text += "]";
        }
    }
    return text;
}

Bytes BytesOf(const USB_CONFIGURATION_DESCRIPTOR *configuration)
{
    if (configuration == nullptr)
        return Bytes();
    auto *bytes = reinterpret_cast<const uint8_t *>(configuration);
    return Bytes(bytes, bytes + configuration->wTotalLength);
}

const InterfaceMatchKey *ConfigTest::RecordingKey(ULONG interfaceClass, SHORT subClass, SHORT protocol)
{
    InterfaceMatchKey key = {};
    key.Signature = INTERFACE_MATCH_KEY_SIGNATURE;
    key.InterfaceClass = interfaceClass;
    key.InterfaceSubClass = subClass;
    key.InterfaceProtocol = protocol;
    key.Unsupported = ORVAUSB_OpNotSupported;
    key.Create = FixtureAccess::Create;
    key.Start = FixtureAccess::Start;
    key.Free = FixtureAccess::Free;
    key.Unsupported5 = ORVAUSB_OpNotSupported;
    key.EndSignature = INTERFACE_MATCH_KEY_END_SIGNATURE;
    keys_.push_back(key);
    return &keys_.back();
}

void ConfigTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    g_test = this;
    qm71test::StartUsbDriverTest(kService, FixtureAccess::DriverEntry, kVendorId, kProductId);
}

void ConfigTest::TearDown()
{
    qm71test::StopUsbDriverTest(kService);
    g_test = nullptr;
    ModelTest::TearDown();
}

PDEVICE_OBJECT ConfigTest::Plug(std::shared_ptr<usbsim::Device> device,
                                const std::function<void(usbsim::Port *)> &beforeStart)
{
    descriptor_ = DriverDescriptor{};
    descriptor_.Signature = DRIVER_DESCRIPTOR_SIGNATURE;
    descriptor_.AddDevice = FixtureAccess::AddDevice;
    descriptor_.DeviceAdded = FixtureAccess::DeviceAdded;
    descriptor_.DeviceDeleted = FixtureAccess::DeviceDeleted;
    descriptor_.ChooseConfiguration = chooseHook_ ? FixtureAccess::ChooseConfiguration : NULL;
    descriptor_.ConfigureDevice = start_ ? FixtureAccess::ConfigureDevice : NULL;
    descriptor_.StartDevice = startHook_ ? FixtureAccess::StartDevice : NULL;
    descriptor_.DeviceType = FILE_DEVICE_UNKNOWN;
    descriptor_.Pnp = FixtureAccess::Pnp;
    descriptor_.LegacyPnp = FixtureAccess::Pnp;
    descriptor_.Reserved3 = 1;
    descriptor_.EndSignature = DRIVER_DESCRIPTOR_END_SIGNATURE;
    table_.clear();
    for (const Row &row : rows_) {
        InterfaceBinding b = {};
        b.MatchKey = row.key;
        b.Match = row.match ? FixtureAccess::Match : NULL;
        b.Bind = row.bind ? FixtureAccess::Bind : NULL;
        b.Unbind = row.unbind ? FixtureAccess::Unbind : NULL;
        table_.push_back(b);
    }
    table_.push_back(InterfaceBinding{});
    descriptor_.InterfaceBindings = table_.data();

    plugged_ = device;
    startStatus_ = STATUS_PENDING;
    qm71test::PlugUntilAdded(device, &port_, beforeStart);
    return device_;
}

void ConfigTest::Unplug()
{
    /* The removal sleeps RemoveDelayInMsec on the virtual clock. */
    if (port_ != nullptr && !qm71test::UnplugUntilRemoved(port_))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the device";
    ntm::RunUntilIdle();
}

NTSTATUS ConfigTest::AtPassive(const std::function<NTSTATUS()> &fn)
{
    bool returned = false;
    NTSTATUS status = qm71test::RunAtPassive(fn, 60 * ntm::kSecond, &returned);
    if (!returned)
        throw std::runtime_error("the driver call did not return");
    return status;
}

std::vector<usbsim::LogEntry> ConfigTest::Urbs(int function) const
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : usbsim::Log()) {
        if (e.kind == usbsim::EntryKind::Urb && e.function == function)
            out.push_back(e);
    }
    return out;
}

std::vector<ULONG> ConfigTest::DescriptorReads(UCHAR type) const
{
    std::vector<ULONG> out;
    for (const usbsim::LogEntry &e : Urbs(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)) {
        if (e.hasSetup && (e.setup.wValue >> 8) == type)
            out.push_back(e.setup.wLength);
    }
    return out;
}

}  // namespace cfgtest
