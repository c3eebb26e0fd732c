#include "test_port_plug.h"

#include "qm71mdm.h"
#include "test_port.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>

#include <cstdio>
#include <string>

namespace testport {

namespace {

constexpr uint16_t kVendorId = 0x7173;
constexpr uint16_t kProductId = 0x0071;
constexpr uint8_t kSerialString = 3;

std::vector<ntm::reg::Value> g_staged;
std::vector<ntm::reg::Value> g_stagedDevice;
int g_plugs = 0;

NTSTATUS StagingAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    std::u16string key = ntm::pnp::DriverKeyPath(pdo);
    for (const ntm::reg::Value &v : g_staged)
        ntm::reg::SetValue(key, v.name, v.type, v.data.data(), v.data.size());
    const std::u16string parameters = ntm::pnp::DeviceKeyPath(pdo) + u"\\Device Parameters";
    for (const ntm::reg::Value &v : g_stagedDevice)
        ntm::reg::SetValue(parameters, v.name, v.type, v.data.data(), v.data.size());
    return ORVAMODEM_AddDevice(driver, pdo);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NTSTATUS status = DriverEntry(driver, registryPath);
    if (NT_SUCCESS(status))
        driver->DriverExtension->AddDevice = StagingAddDevice;
    return status;
}

}  // namespace

void Stage(std::vector<ntm::reg::Value> values, std::vector<ntm::reg::Value> deviceValues)
{
    g_staged = std::move(values);
    g_stagedDevice = std::move(deviceValues);
}

void Bind()
{
    char id[48];
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", kVendorId, kProductId);
    ntm::pnp::BindDriver(ntm::U16(id), "qm71tport", Entry);
}

PDEVICE_OBJECT Plug(std::shared_ptr<usbsim::CdcAcmModem> modem, usbsim::Speed speed, usbsim::Port **portOut)
{
    auto device = std::make_shared<usbsim::Device>();
    device->speed = speed;
    device->Fields().vendorId = kVendorId;
    device->Fields().productId = kProductId;
    device->Fields().iSerialNumber = kSerialString;
    device->SetString(kSerialString, u"PLUG" + ntm::U16(std::to_string(++g_plugs).c_str()));
    device->AddFunction(std::move(modem));
    usbsim::Port *port = usbsim::Plug(device);
    PDEVICE_OBJECT pdo = port->Pdo();
    ntm::RunUntil([pdo] {
        auto node = ntm::pnp::FindNode(pdo);
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added;
    }, 10 * ntm::kSecond);
    ntm::RunUntilIdle();
    *portOut = port;
    auto node = ntm::pnp::FindNode(pdo);
    return node && node->state == ntm::pnp::NodeState::Started ? IoGetAttachedDevice(pdo) : nullptr;
}

void Unplug(usbsim::Port *port)
{
    PDEVICE_OBJECT pdo = port->Pdo();
    usbsim::Unplug(port);
    ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond);
    ntm::RunUntilIdle();
}

HANDLE Open(PDEVICE_OBJECT device)
{
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(PortDeviceInterfaceClass)) {
        if (i.pdo == FdoOf(device)->Pdo)
            return CreateFileW(reinterpret_cast<LPCWSTR>(i.path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace testport
