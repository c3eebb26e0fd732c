/*
 * Binds the driver under test to two hardware ids, plugs converters into the simulated bus and
 * turns an application's Win32 calls into waited-for results. Plug leaves the driver-key values in
 * g_staged; the AddDevice wrapper, run by the Plug and Play manager, writes them to the registry
 * and hands the new device object back through g_added. Both are file-wide, so one plug has to
 * finish before the next begins. SetUp must have bound the ids before a plug, and TearDown removes
 * what is still plugged, stops the driver and then counts its pool blocks.
 */
#include "converter_fixture.h"

#include "usb_driver_test.h"

#include <ntmodel/pnp.h>
#include <qm71support_control.h>

#include <cstdio>

namespace modemtest {

const char *const kModemService = "qm71mdm";

namespace {

/* The Ports setup class. */
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::vector<ntm::reg::Value> g_staged;
PDEVICE_OBJECT g_added = nullptr;

// Writes the values before calling the driver's own AddDevice, which can then already read them.
// g_added is set only on success, so null after a plug means that no port was added.
NTSTATUS StagedAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    std::u16string driverKey = ntm::pnp::DriverKeyPath(pdo);
    for (const ntm::reg::Value &v : g_staged)
        ntm::reg::SetValue(driverKey, v.name, v.type, v.data.data(), v.data.size());
    NTSTATUS status = ORVAMODEM_AddDevice(driver, pdo);
    if (NT_SUCCESS(status))
        g_added = IoGetAttachedDevice(pdo);
    return status;
}

NTSTATUS StagedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NTSTATUS status = DriverEntry(driver, registryPath);
    // This has to follow DriverEntry, which fills in the driver object and would overwrite an
    // earlier replacement.
    if (NT_SUCCESS(status))
        driver->DriverExtension->AddDevice = StagedAddDevice;
    return status;
}

void BindVendor(uint16_t vendor)
{
    char id[48];
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", vendor, kConverterProduct);
    ntm::pnp::BindDriver(ntm::U16(id), kModemService, StagedEntry, &kPortsClass);
}

}  // namespace

ConverterPlug &ConverterPlug::Dword(const char16_t *name, ULONG value)
{
    ntm::reg::Value v;
    v.name = name;
    v.type = REG_DWORD;
    v.data.resize(sizeof value);
    memcpy(v.data.data(), &value, sizeof value);
    values.push_back(v);
    return *this;
}

void ConverterTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    usbsim::Start();
    BindVendor(kConverterVendor);
    BindVendor(kSpecialVendor);
}

void ConverterTest::TearDown()
{
    if (ntm::Booted() && ntm::Stops().empty()) {
        for (size_t i = plugged_.size(); i-- > 0;) {
            if (!plugged_[i].unplugged)
                Unplug(plugged_[i].device);
        }
        // A port removed while open may still be going away after its last close, so the driver's
        // device list has to drain before the driver is stopped.
        ntm::RunUntil([] {
            PDRIVER_OBJECT driver = ntm::FindDriver(kModemService);
            return driver == nullptr || driver->DeviceObject == nullptr;
        }, 10 * ntm::kSecond);
        ntm::RunUntilIdle();
    }
    qm71test::StopUsbDriverTest(kModemService);
    if (ntm::Booted() && ntm::Stops().empty()) {
        // Counted after the stop, so that blocks the driver frees while unloading are not taken
        // for leaks.
        EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POOL_TAG), 0u);
        EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POLL_IRP_TAG), 0u);
    }
    g_staged.clear();
    lastFunction_.reset();
    ModelTest::TearDown();
}

PDEVICE_OBJECT ConverterTest::Plug(std::shared_ptr<usbsim::Function> function, const ConverterPlug &plug)
{
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = plug.vendorId;
    device->Fields().productId = kConverterProduct;
    device->Fields().bcdDevice = plug.bcdDevice;
    device->AddFunction(function);
    lastFunction_ = function;
    g_staged = plug.values;
    g_added = nullptr;
    usbsim::Port *port = nullptr;
    if (!qm71test::PlugUntilAdded(device, &port))
        ADD_FAILURE() << "the Plug and Play manager did not finish adding the port";
    lastPort_ = port;
    lastPdo_ = port->Pdo();
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(lastPdo_);
    lastState_ = node ? node->state : ntm::pnp::NodeState::Initialized;
    if (g_added == nullptr || lastState_ != ntm::pnp::NodeState::Started) {
        // A port that did not start never enters plugged_, so TearDown does not unplug it again;
        // lastState_ keeps the state read before this removal.
        qm71test::UnplugUntilRemoved(port);
        return nullptr;
    }
    plugged_.push_back(Plugged{port, g_added, false});
    return g_added;
}

void ConverterTest::Unplug(PDEVICE_OBJECT device)
{
    for (Plugged &p : plugged_) {
        if (p.device == device && !p.unplugged) {
            // Set before the removal, so that one which times out is reported once and not tried
            // again by TearDown.
            p.unplugged = true;
            if (!qm71test::UnplugUntilRemoved(p.port))
                ADD_FAILURE() << "the Plug and Play manager did not finish removing the port";
        }
    }
}

void ConverterTest::UnplugOpen(PDEVICE_OBJECT device)
{
    for (Plugged &p : plugged_) {
        if (p.device == device && !p.unplugged) {
            p.unplugged = true;
            PDEVICE_OBJECT pdo = p.port->Pdo();
            usbsim::Unplug(p.port);
            ntm::RunUntil([pdo] {
                for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
                    if (r.pdo == pdo && r.name == "REMOVE_DEVICE" && r.status != STATUS_PENDING)
                        return true;
                }
                return false;
            }, 10 * ntm::kSecond);
            ntm::RunUntilIdle();
        }
    }
}

// A refused CreateFile comes back as INVALID_HANDLE_VALUE without failing the test, so a test can
// expect it; a port without an interface is a test failure.
HANDLE ConverterTest::Open(PDEVICE_OBJECT device)
{
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(PortDeviceInterfaceClass)) {
        if (i.pdo == FdoOf(device)->Pdo) {
            HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(i.path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            ntm::RunUntilIdle();
            return h;
        }
    }
    ADD_FAILURE() << "the port has no enabled device interface";
    return INVALID_HANDLE_VALUE;
}

// A request that completes at once or after pending leaves its NTSTATUS and byte count in the
// OVERLAPPED. One refused immediately is read from the thread's last NT status instead. The
// OVERLAPPED has no event, so the wait is on the file handle: keep no other request pending on it
// meanwhile.
Outcome ConverterTest::Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output,
                               ULONG outputLength)
{
    OVERLAPPED overlapped{};
    DWORD returned = 0;
    if (DeviceIoControl(handle, code, const_cast<void *>(input), inputLength, output, outputLength, &returned,
                        &overlapped))
        return Outcome{(NTSTATUS)overlapped.Internal, (ULONG)overlapped.InternalHigh};
    if (GetLastError() != ERROR_IO_PENDING)
        return Outcome{RtlGetLastNtStatus(), returned};
    GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    return Outcome{(NTSTATUS)overlapped.Internal, (ULONG)overlapped.InternalHigh};
}

// Zero stands for an immediate failure as well as for nothing written; a write that pends and then
// fails or is cut short gives the count it reached.
DWORD ConverterTest::Write(HANDLE handle, const usbsim::Bytes &data)
{
    OVERLAPPED overlapped{};
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), (DWORD)data.size(), &written, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return 0;
    GetOverlappedResult(handle, &overlapped, &written, TRUE);
    return written;
}

DWORD ConverterTest::Read(HANDLE handle, void *buffer, DWORD length)
{
    OVERLAPPED overlapped{};
    DWORD read = 0;
    if (!ReadFile(handle, buffer, length, &read, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return 0;
    GetOverlappedResult(handle, &overlapped, &read, TRUE);
    return read;
}

}  // namespace modemtest
