/*
 * Runs each test port through its whole life on one simulated hub: Plug registers an installation,
 * builds the device and waits for the Plug and Play manager, and Unplug waits for the removal. In
 * between, Open, Read, Write and Close act on the port through the Win32 file and comm calls. The
 * log helpers then filter the hub's log, starting at the entry number Plug noted, to tell what
 * this one device was asked to do. The fixture owns every plugged port in ports_, and TearDown
 * closes and unplugs what a test left behind before it unloads the drivers.
 */
#include "builds_fixture.h"

#include "usb_driver_test.h"

#include <cstdio>

namespace buildtest {

namespace {

// Plug counts up from the first product id, so the first plug gets 0x0B00 and the third 0x0B02.
constexpr uint16_t kVendorId = 0x4D71;
constexpr uint16_t kFirstProductId = 0x0B00;
constexpr int kHubPorts = 16;
/* The Ports setup class. */
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Copies the value in memory order, as REG_DWORD data is stored: 1 becomes 01 00 00 00.
std::vector<uint8_t> DwordBytes(ULONG value)
{
    std::vector<uint8_t> bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

/* What the build's INF installs: a Ports-class driver with a COM name and the plug's values. */
ntm::pnp::DriverInstallation InstallationOf(const BuildPlug &plug)
{
    ntm::pnp::DriverInstallation inf;
    inf.classGuid = kPortsClass;
    inf.className = u"Ports";
    inf.infPath = plug.build == Build::Obex ? u"oem11.inf" : u"oem12.inf";
    inf.infSection = u"Port.NT";
    inf.providerName = u"QM71";
    inf.description = plug.build == Build::Obex ? u"QM71 OBEX Port" : u"QM71 Diagnostic Port";
    // Values are added in the order the test gave them, and a repeated name gives a second line.
    for (const auto &[name, value] : plug.dwords) {
        ntm::pnp::RegistryLine line;
        line.name = name;
        line.type = REG_DWORD;
        line.data = DwordBytes(value);
        inf.driverKeyLines.push_back(line);
    }
    // TearDown finds the driver to unload by this same name, so both must come from ServiceOf.
    inf.service.name = ServiceOf(plug.build);
    inf.service.imagePath = u"\\SystemRoot\\System32\\drivers\\" + ntm::U16(ServiceOf(plug.build)) + u".sys";
    inf.service.displayName = inf.description;
    inf.assignsPortName = true;
    return inf;
}

}  // namespace

const char *ServiceOf(Build build) { return build == Build::Obex ? "qm71obex" : "qm71hsdp"; }

// Keeps entries by sequence number, not by position: with firstEntry 41, entries up to 40 are
// dropped.
std::vector<usbsim::LogEntry> BuiltPort::Log() const
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : usb->Log()) {
        if (e.sequence >= firstEntry)
            out.push_back(e);
    }
    return out;
}

// Asks the manager for the node's present state on each call. The optional is tested before it is
// read, and after Unplug the null device makes the result false.
bool BuiltPort::Started() const
{
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
    return device != nullptr && node && node->state == ntm::pnp::NodeState::Started;
}

// The base model is set up first and the hub started last, after the support state has been reset.
void BuildsTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    usbsim::HubOptions hub;
    hub.ports = kHubPorts;
    usbsim::Start(hub);
}

void BuildsTest::TearDown()
{
    // The orderly way needs a running model. If the model never booted or has recorded a stop, the
    // hub is abandoned and the driver checks are skipped.
    if (ntm::Booted() && ntm::Stops().empty()) {
        // Handles are closed before their device is pulled. Both tests skip what the test body has
        // already done.
        for (auto &p : ports_) {
            if (p->handle != INVALID_HANDLE_VALUE)
                Close(p.get());
            if (!p->unplugged)
                Unplug(p.get());
        }
        ntm::RunUntilIdle();
        usbsim::Stop();
        ntm::RunUntilIdle();
        // Unloading comes after the devices and the hub are gone. A build the test did not load is
        // not found and is passed over.
        for (Build build : {Build::Obex, Build::Hsdp}) {
            if (PDRIVER_OBJECT driver = ntm::FindDriver(ServiceOf(build))) {
                EXPECT_TRUE(ntm::UnloadDriver(driver)) << ServiceOf(build);
            }
        }
        // Counted after the unload, so that a block the driver frees only when unloading is not
        // reported as a leak.
        EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POOL_TAG), 0u);
    } else {
        usbsim::Abandon();
    }
    ModelTest::TearDown();
}

// The installation must be registered before the device is plugged, since the manager looks for a
// driver while it adds the device.
BuiltPort *BuildsTest::Plug(const BuildPlug &plug)
{
    auto p = std::make_unique<BuiltPort>();
    p->build = plug.build;
    /* A product id of its own per plug, so each device gets this plug's installation. */
    const uint16_t productId = (uint16_t)(kFirstProductId + plugs_++);
    char id[48];
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", kVendorId, productId);
    ntm::pnp::BindInstalledDriver(ntm::U16(id), InstallationOf(plug));
    // Only the plugged build's pointer is set; the accessors of BuiltPort choose by whether obex
    // is null. The port shares the function with the simulated device.
    std::shared_ptr<usbsim::Function> function;
    if (plug.build == Build::Obex)
        function = p->obex = std::make_shared<usbsim::ObexFunction>(plug.obex);
    else
        function = p->diag = std::make_shared<usbsim::DiagSerialFunction>(plug.diag);
    auto device = usbsim::MakeSingleFunctionDevice(function, kVendorId, productId, plug.speed);
    // Taken before the plug so that the device's enumeration is included: if the last entry is 40,
    // this device's log starts at 41.
    p->firstEntry = usbsim::Log().empty() ? 0 : usbsim::Log().back().sequence + 1;
    if (!qm71test::PlugUntilAdded(device, &p->usb))
        ADD_FAILURE() << "the Plug and Play manager did not finish adding the device";
    p->pdo = p->usb->Pdo();
    // IoGetAttachedDevice returns the object itself when nothing is attached above it, which here
    // means that no driver added a device.
    PDEVICE_OBJECT top = IoGetAttachedDevice(p->pdo);
    p->device = top != p->pdo ? top : nullptr;
    // The vector holds pointers, so the BuiltPort keeps its address as more are plugged. The local
    // p is empty after the move.
    ports_.push_back(std::move(p));
    return ports_.back().get();
}

// May be called twice; the second call does nothing. The device pointer is cleared because the
// removed port's object must not be used again.
void BuildsTest::Unplug(BuiltPort *p)
{
    if (p->unplugged)
        return;
    p->unplugged = true;
    if (!qm71test::UnplugUntilRemoved(p->usb))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the device";
    p->device = nullptr;
}

// The interface class is shared by the ports, so the right one is found by its physical device
// object.
HANDLE BuildsTest::Open(BuiltPort *p)
{
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(kPortInterfaceClass)) {
        if (i.pdo == p->pdo) {
            p->handle = CreateFileW(reinterpret_cast<LPCWSTR>(i.path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            ntm::RunUntilIdle();
            return p->handle;
        }
    }
    ADD_FAILURE() << "the port has no enabled device interface";
    return INVALID_HANDLE_VALUE;
}

// Resetting the handle keeps TearDown from closing it a second time.
void BuildsTest::Close(BuiltPort *p)
{
    if (p->handle == INVALID_HANDLE_VALUE)
        return;
    EXPECT_TRUE(CloseHandle(p->handle));
    p->handle = INVALID_HANDLE_VALUE;
    ntm::RunUntilIdle();
}

// Reads the settings first and changes three fields, so the rate and the rest stay as they were.
void BuildsTest::SetEightDataBits(HANDLE handle)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(handle, &dcb));
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    EXPECT_TRUE(SetCommState(handle, &dcb));
}

// The OVERLAPPED has no event, so the wait is on the file handle itself; no other request should
// be running on that handle. Waiting also keeps the stack-held OVERLAPPED valid until the request
// is done.
Outcome BuildsTest::Write(HANDLE handle, const usbsim::Bytes &data)
{
    OVERLAPPED overlapped{};
    DWORD done = 0;
    if (!WriteFile(handle, data.data(), (DWORD)data.size(), &done, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return Outcome{RtlGetLastNtStatus(), 0};
    GetOverlappedResult(handle, &overlapped, &done, TRUE);
    // Internal holds the final NTSTATUS and InternalHigh the byte count, which are more exact than
    // a Win32 error.
    return Outcome{(NTSTATUS)overlapped.Internal, (ULONG)overlapped.InternalHigh};
}

// With all time-outs 0 a read waits until the full length has arrived, so asking for more than the
// device sends would not return. An immediate failure gives an empty result.
usbsim::Bytes BuildsTest::Read(HANDLE handle, size_t length)
{
    COMMTIMEOUTS timeouts{};
    SetCommTimeouts(handle, &timeouts);
    usbsim::Bytes data(length);
    OVERLAPPED overlapped{};
    DWORD done = 0;
    if (!ReadFile(handle, data.data(), (DWORD)length, &done, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return {};
    GetOverlappedResult(handle, &overlapped, &done, TRUE);
    data.resize(overlapped.InternalHigh);
    return data;
}

// Entries without a setup packet are skipped before their type is read. Standard requests, such as
// those of enumeration, do not count.
std::vector<usbsim::LogEntry> BuildsTest::ClassOrVendorRequests(const BuiltPort *p)
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : p->Log()) {
        if (e.kind == usbsim::EntryKind::Urb && e.hasSetup &&
            (e.setup.Type() == usbsim::kRequestTypeClass || e.setup.Type() == usbsim::kRequestTypeVendor))
            out.push_back(e);
    }
    return out;
}

// Resets are left out by default, so that the number of results is the number of data transfers.
std::vector<usbsim::LogEntry> BuildsTest::Transfers(const BuiltPort *p, uint8_t endpoint, bool pipeRequests)
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : p->Log()) {
        if (e.kind != usbsim::EntryKind::Urb || e.endpoint != endpoint)
            continue;
        if (e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
            (pipeRequests && e.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL))
            out.push_back(e);
    }
    return out;
}

// In this request wIndex is the interface and wValue the alternate setting: interface 1 with
// setting 0 gives "SELECT_INTERFACE 1 0".
std::vector<std::string> BuildsTest::Selections(const BuiltPort *p)
{
    std::vector<std::string> out;
    for (const usbsim::LogEntry &e : p->Log()) {
        if (e.kind == usbsim::EntryKind::Urb && e.function == URB_FUNCTION_SELECT_INTERFACE)
            out.push_back("SELECT_INTERFACE " + std::to_string(e.setup.wIndex) + " " + std::to_string(e.setup.wValue));
    }
    return out;
}

// The first entry at or after From decides alone. Pipe requests must be included for a reset to be
// seen, and with no entry at all the answer is false.
bool BuildsTest::InTransfersStartWithReset(const BuiltPort *p, size_t from)
{
    std::vector<usbsim::LogEntry> in = Transfers(p, p->DataIn(), true);
    for (const usbsim::LogEntry &e : in) {
        if (e.sequence < from)
            continue;
        return e.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    }
    return false;
}

}  // namespace buildtest
