/* Installing a device from an INF binding: before AddDevice the Plug and Play manager writes what
 * Windows' device installation writes (the driver key in the INF's class with InfPath, InfSection,
 * ProviderName, MatchingDeviceId and the HKR lines; the service key of AddService; a Ports-class
 * device's COM name), once; and on the 9x layout the device and driver keys live where 9x keeps
 * them. */
#include "model_test.h"

#include <ntddk.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>

#include <optional>

namespace {

struct Seen {
    std::optional<std::u16string> infPath, switchValue, portName, driverKey;
};
Seen g_seen;

struct Lower {
    PDEVICE_OBJECT lower;
};

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    /* What the driver finds in its keys when it is added. */
    g_seen.driverKey = ntm::pnp::DriverKeyPath(pdo);
    g_seen.infPath = ntm::reg::GetString(*g_seen.driverKey, u"InfPath");
    g_seen.switchValue = ntm::reg::GetString(*g_seen.driverKey + u"\\Settings", u"Switch");
    g_seen.portName = ntm::reg::GetString(ntm::pnp::DeviceKeyPath(pdo) + u"\\Device Parameters", u"PortName");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Lower), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    static_cast<Lower *>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT lower = static_cast<Lower *>(device->DeviceExtension)->lower;
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_REMOVE_DEVICE)
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<Lower *>(device->DeviceExtension)->lower, irp);
}

VOID Unload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    return STATUS_SUCCESS;
}

constexpr GUID kPorts = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

ntm::pnp::DriverInstallation PortInstallation()
{
    ntm::pnp::DriverInstallation inf;
    inf.classGuid = kPorts;
    inf.className = u"Ports";
    inf.infPath = u"oem7.inf";
    inf.infSection = u"Port.NT";
    inf.providerName = u"zo";
    inf.description = u"A port";
    ntm::pnp::RegistryLine marker;
    marker.subkey = u"{17164E14-E08E-4801-8468-6F251B600881}";
    marker.keyOnly = true;
    ntm::pnp::RegistryLine setting;
    setting.subkey = u"Settings";
    setting.name = u"Switch";
    const char16_t on[] = u"on";
    setting.data.assign(reinterpret_cast<const uint8_t *>(on), reinterpret_cast<const uint8_t *>(on) + sizeof on);
    inf.driverKeyLines = {marker, setting};
    inf.service.name = "qm71porttest";
    inf.service.imagePath = u"\\SystemRoot\\System32\\drivers\\qm71port.sys";
    inf.service.displayName = u"A port";
    inf.assignsPortName = true;
    return inf;
}

class PnpInstallTest : public qm71test::ModelTest {
protected:
    void TearDown() override
    {
        for (PDEVICE_OBJECT pdo : devices_)
            ntm::pnp::RemoveRootDevice(pdo);
        ModelTest::TearDown();
    }
    PDEVICE_OBJECT Plug(const char16_t *instance)
    {
        devices_.push_back(ntm::pnp::AddRootDevice(instance, {u"ROOT\\QM71PORT"}));
        return devices_.back();
    }
    std::vector<PDEVICE_OBJECT> devices_;
};

TEST_F(PnpInstallTest, TheInstallationIsWrittenBeforeAddDeviceAndOnce)
{
    ntm::pnp::BindInstalledDriver(u"ROOT\\QM71PORT", PortInstallation(), Entry);
    PDEVICE_OBJECT first = Plug(u"ROOT\\QM71PORT\\0000");
    EXPECT_EQ(g_seen.infPath, std::u16string(u"oem7.inf"));
    EXPECT_EQ(g_seen.switchValue, std::u16string(u"on"));
    EXPECT_EQ(g_seen.portName, std::u16string(u"COM3"));
    std::u16string driverKey = ntm::pnp::DriverKeyPath(first);
    EXPECT_EQ(driverKey, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                         u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(ntm::reg::GetString(driverKey, u"ProviderName"), std::u16string(u"zo"));
    EXPECT_EQ(ntm::reg::GetString(driverKey, u"InfSection"), std::u16string(u"Port.NT"));
    EXPECT_EQ(ntm::reg::GetString(driverKey, u"MatchingDeviceId"), std::u16string(u"root\\qm71port"));
    EXPECT_TRUE(ntm::reg::KeyExists(driverKey + u"\\{17164E14-E08E-4801-8468-6F251B600881}"));
    std::u16string service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qm71porttest";
    EXPECT_EQ(ntm::reg::GetString(service, u"ImagePath"), std::u16string(u"\\SystemRoot\\System32\\drivers\\qm71port.sys"));
    EXPECT_EQ(ntm::reg::GetString(service, u"DisplayName"), std::u16string(u"A port"));

    /* A second device gets the next COM name; a device that comes back keeps what it had, and
     * what changed in its key stays changed. */
    Plug(u"ROOT\\QM71PORT\\0001");
    EXPECT_EQ(g_seen.portName, std::u16string(u"COM4"));
    ntm::reg::SetString(driverKey + u"\\Settings", u"Switch", u"off");
    ASSERT_EQ(ntm::pnp::RemoveRootDevice(first), STATUS_SUCCESS);
    devices_.erase(devices_.begin());
    Plug(u"ROOT\\QM71PORT\\0000");
    EXPECT_EQ(g_seen.driverKey, driverKey);
    EXPECT_EQ(g_seen.switchValue, std::u16string(u"off"));
    EXPECT_EQ(g_seen.portName, std::u16string(u"COM3"));
}

TEST_F(PnpInstallTest, TheWindows9xLayout)
{
    ntm::pnp::SetRegistryLayout(ntm::pnp::RegistryLayout::Windows9x);
    ntm::pnp::BindInstalledDriver(u"ROOT\\QM71PORT", PortInstallation(), Entry);
    PDEVICE_OBJECT pdo = Plug(u"ROOT\\QM71PORT\\0000");
    EXPECT_EQ(ntm::pnp::DeviceKeyPath(pdo), u"\\Registry\\Machine\\Enum\\ROOT\\QM71PORT\\0000");
    EXPECT_EQ(ntm::pnp::DriverKeyPath(pdo), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\Ports\\0000");
    EXPECT_EQ(ntm::reg::GetString(ntm::pnp::DeviceKeyPath(pdo), u"Driver"), std::u16string(u"Ports\\0000"));
    EXPECT_EQ(g_seen.infPath, std::u16string(u"oem7.inf"));
    /* 9x loads the driver its driver key names: no service key is written. */
    EXPECT_FALSE(ntm::reg::KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                                     ntm::U16(PortInstallation().service.name.c_str())));
}

}  // namespace
