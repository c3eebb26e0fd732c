#include "power_fixture.h"

#include <ntmodel/registry.h>
#include <usbmodel/descriptors.h>

#include "usb_driver_test.h"

#include <algorithm>
#include <cstdio>

namespace pwrtest {

namespace {

PowerTest *g_test = nullptr;
const char kService[] = "fwpower";
constexpr uint16_t kVendorId = 0x7172;
constexpr uint16_t kProductId = 0x0009;
/* How far the clock may run for a request to settle: the framework's short stalls and sleeps
 * (a timer cancel, a 1 ms step), never the idle period. */
constexpr LONGLONG kSettle = 10 * ntm::kMillisecond;

std::string StatusText(NTSTATUS status)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", (unsigned)status);
    return text;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

std::string StateName(DEVICE_POWER_STATE state)
{
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? "D" + std::to_string(state - 1) : "D?";
}

std::string SystemName(SYSTEM_POWER_STATE state)
{
    return state >= PowerSystemWorking && state <= PowerSystemShutdown ? "S" + std::to_string(state - 1) : "S?";
}

std::vector<std::string> EventsOf(const std::vector<std::string> &events, const std::string &kind)
{
    std::vector<std::string> out;
    for (const std::string &e : events) {
        if (e.compare(0, kind.size(), kind) == 0 && (e.size() == kind.size() || e[kind.size()] == '('))
            out.push_back(e);
    }
    return out;
}

/* The descriptor's plain routine pointers, into the running test. */
struct PowerFixtureAccess {
    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
    {
        return ORVAUSB_DriverEntry(&g_test->descriptor_, driver, path);
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        std::u16string key = ntm::pnp::DriverKeyPath(pdo);
        for (const auto &v : g_test->values_)
            ntm::reg::SetValue(key, v.first, REG_DWORD, &v.second, sizeof v.second);
        NTSTATUS status = ORVAUSB_AddDevice(&g_test->descriptor_, driver, pdo);
        if (NT_SUCCESS(status))
            g_test->device_ = IoGetAttachedDevice(pdo);
        return status;
    }

    static NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp)
    {
        FdoOf(device)->OpenCount++;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }

    static NTSTATUS Close(PDEVICE_OBJECT device, PIRP irp)
    {
        FdoExtension *fdo = FdoOf(device);
        if (fdo->OpenCount > 0)
            fdo->OpenCount--;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }

    static NTSTATUS Read(PDEVICE_OBJECT, PIRP irp)
    {
        g_test->reads_++;
        g_test->events_.push_back("Read");
        return CompleteIrp(irp, STATUS_SUCCESS);
    }

    static NTSTATUS QueryDevicePower(PDEVICE_OBJECT, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE device)
    {
        g_test->events_.push_back("QueryDevicePower(" + SystemName(system) + "," + StateName(device) + ")");
        return g_test->queryDevicePower_(system, device);
    }

    static VOID DevicePowerChanged(PDEVICE_OBJECT, DEVICE_POWER_STATE state)
    {
        g_test->events_.push_back("DevicePowerChanged(" + StateName(state) + ")");
    }

    static VOID DevicePowerNotify(PDEVICE_OBJECT device, DEVICE_POWER_STATE state, BOOLEAN busy)
    {
        std::string inNotify = FdoOf(device)->InPowerNotify == busy ? "" : ",InPowerNotify wrong";
        g_test->events_.push_back("DevicePowerNotify(" + StateName(state) + (busy ? ",busy" : ",idle") + inNotify +
                                  ")");
    }

    static VOID AfterSetPower(PDEVICE_OBJECT, PIRP irp)
    {
        SYSTEM_POWER_STATE s = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
        g_test->events_.push_back("AfterSetPower(" + SystemName(s) + ")");
        g_test->afterSetPower_(irp);
    }

    static VOID PowerIrpCompleted(PDEVICE_OBJECT, NTSTATUS status)
    {
        g_test->events_.push_back("PowerIrpCompleted(" + StatusText(status) + ")");
    }

    /* Every interface setting binds to the framework's vendor class. */
    static NTSTATUS AcceptAll(FdoExtension *, const InterfaceBinding *, AlternateSettingNode *) { return STATUS_SUCCESS; }
};

namespace {

const InterfaceBinding kBindings[] = {
    {&VendorMatchKey, NULL, PowerFixtureAccess::AcceptAll, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

}  // namespace

void PowerTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    g_test = this;
    qm71test::StartUsbDriverTest(kService, PowerFixtureAccess::DriverEntry, kVendorId, kProductId);
}

void PowerTest::TearDown()
{
    if (ntm::Booted() && ntm::Stops().empty()) {
        while (Fdo() != nullptr && Fdo()->OpenCount > 0 && port_ != nullptr && port_->Connected())
            Close();
        Unplug();
    }
    qm71test::StopUsbDriverTest(kService);
    g_test = nullptr;
    ModelTest::TearDown();
}

PDEVICE_OBJECT PowerTest::Plug()
{
    ntm::SetOsVersionCode(os_);
    DriverDescriptor &d = descriptor_;
    d = DriverDescriptor{};
    d.Signature = DRIVER_DESCRIPTOR_SIGNATURE;
    d.AddDevice = PowerFixtureAccess::AddDevice;
    d.QueryDevicePower = queryDevicePower_ ? PowerFixtureAccess::QueryDevicePower : NULL;
    d.DevicePowerChanged = devicePowerChanged_ ? PowerFixtureAccess::DevicePowerChanged : NULL;
    d.DevicePowerNotify = devicePowerNotify_ ? PowerFixtureAccess::DevicePowerNotify : NULL;
    d.AfterSetPower = afterSetPower_ ? PowerFixtureAccess::AfterSetPower : NULL;
    d.PowerIrpCompleted = powerIrpCompleted_ ? PowerFixtureAccess::PowerIrpCompleted : NULL;
    d.LinkNameTemplate = L"\\DosDevices\\fwpower###";
    d.DeviceNameTemplate = L"\\Device\\fwpower###";
    d.LinkNameBufferSize = sizeof(L"\\DosDevices\\fwpower###");
    d.DeviceNameBufferSize = sizeof(L"\\Device\\fwpower###");
    d.InterfaceBindings = kBindings;
    d.DeviceType = FILE_DEVICE_UNKNOWN;
    d.Create = PowerFixtureAccess::Create;
    d.Close = PowerFixtureAccess::Close;
    d.Read = PowerFixtureAccess::Read;
    d.LegacyPnp = ORVAUSB_HandleLegacyPnp;
    d.LegacyPower = ORVAUSB_HandleLegacyPower;
    d.Power = ORVAUSB_HandlePower;
    d.Pnp = ORVAUSB_HandlePnp;
    d.Reserved3 = 1;
    d.EndSignature = DRIVER_DESCRIPTOR_END_SIGNATURE;

    namespace desc = usbsim::desc;
    desc::DeviceFields fields;
    fields.vendorId = kVendorId;
    fields.productId = kProductId;
    usb_ = std::make_shared<usbsim::Device>(fields);
    uint8_t attributes = (uint8_t)(desc::kBusPowered | (remoteWakeup_ ? desc::kRemoteWakeup : 0));
    usb_->AddConfiguration(desc::Config(1, attributes)
                               .Interface(0, 0, 0xFF, 0, 0)
                               .Endpoint(0x81, desc::kBulk, 64)
                               .Endpoint(0x02, desc::kBulk, 64)
                               .Build());
    device_ = nullptr;
    if (!qm71test::PlugUntilAdded(usb_, &port_, beforeAdd_, 10 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish adding the device";
    return device_;
}

void PowerTest::Unplug()
{
    if (port_ == nullptr || !port_->Connected())
        return;
    if (!qm71test::UnplugUntilRemoved(port_, 20 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the device";
    device_ = nullptr;
}

std::shared_ptr<Request> PowerTest::Send(UCHAR major, UCHAR minor, const std::function<void(PIRP)> &prepare)
{
    auto request = std::make_shared<Request>();
    request->irp = ntm::BuildIrp(device_, major, minor);
    if (prepare)
        prepare(request->irp);
    PDEVICE_OBJECT device = device_;
    ntm::StartThread("application", [device, request] {
        request->status = ntm::SendIrpSync(device, request->irp);
        request->done = true;
    });
    ntm::RunUntilIdle(kSettle);
    return request;
}

void PowerTest::Open()
{
    std::shared_ptr<Request> r = Send(IRP_MJ_CREATE);
    ASSERT_TRUE(r->done);
    ASSERT_EQ(STATUS_SUCCESS, r->status);
}

void PowerTest::Close()
{
    std::shared_ptr<Request> r = Send(IRP_MJ_CLOSE);
    ASSERT_TRUE(r->done);
}

NTSTATUS PowerTest::AtPassive(const std::function<NTSTATUS()> &fn)
{
    auto result = std::make_shared<std::pair<bool, NTSTATUS>>(false, STATUS_PENDING);
    ntm::StartThread("driver call", [fn, result] {
        result->second = fn();
        result->first = true;
    });
    if (!ntm::RunUntil([result] { return result->first; }, 60 * ntm::kSecond))
        ADD_FAILURE() << "the driver call did not return";
    return result->second;
}

NTSTATUS PowerTest::SetSystemPower(SYSTEM_POWER_STATE state)
{
    NTSTATUS status = ntm::pnp::SetSystemPowerState(state);
    ntm::RunUntilIdle(kSettle);
    return status;
}

std::vector<std::string> PowerTest::PowerRequests() const
{
    std::vector<std::string> out;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
        if (r.pdo == port_->Pdo() && r.major == IRP_MJ_POWER)
            out.push_back(r.name);
    }
    return out;
}

std::vector<std::string> PowerTest::StartNextNotOnce() const
{
    std::vector<std::string> out;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
        if (r.pdo != port_->Pdo() || r.major != IRP_MJ_POWER || r.status == STATUS_PENDING)
            continue;
        long n = std::count(r.startNextBy.begin(), r.startNextBy.end(), device_);
        if (n != 1)
            out.push_back(r.name + " x" + std::to_string(n));
    }
    return out;
}

}  // namespace pwrtest
