/*
 * Runs a modem port driver in a modelled kernel, with simulated USB modems on a simulated hub.
 * SetUp starts the hub and binds the driver through a wrapped entry point, so each device the Plug
 * and Play manager finds passes through the fixture's own AddDevice. Plug stages its options in
 * next_ before the device appears. The static callbacks read them through g_test and leave their
 * results in lastAdded_, lastLower_, addStatus_ and heldStart_, which Plug and the other methods
 * then pick up. Methods drive the model with RunUntil and RunUntilIdle, and TearDown removes what
 * is left and checks for pool leaks.
 */
#include "port_fixture.h"

#include "qm71mdm.h"

#include <ntmodel/pnp.h>

#include <cstdio>
#include <stdexcept>

namespace porttest {

const char *const kPortService = "qm71tport";

namespace {

constexpr uint16_t kVendorId = 0x7173;
constexpr uint16_t kProductId = 0x0071;
constexpr uint8_t kSerialString = 3;
constexpr int kHubPorts = 16;
/* The Ports setup class. */
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The driver callbacks have fixed signatures with no room for a context, so they reach the running
// test through this pointer. It is set in SetUp and null again after TearDown.
PortTest *g_test = nullptr;
// Has static storage because AddDevice passes its address on. It is refilled from
// ModemDriverDescriptor at each instrumented add.
DriverDescriptor g_instrumented;

}  // namespace

// A friend of PortTest, so that plain function pointers given to the kernel model can use the
// fixture's private state.
struct PortFixtureAccess {
    static NTSTATUS InstrumentedCreate(PDEVICE_OBJECT device)
    {
        PortTest *t = g_test;
        if (t->next_.beforeCreate)
            t->next_.beforeCreate(device);
        NTSTATUS status = ORVAMODEM_CreatePort(device);
        // Runs whatever the create returned, so a hook must not assume that the port was set up.
        if (t->next_.afterCreate)
            t->next_.afterCreate(device);
        return status;
    }

    /* The scripted device below the port holds the start when asked, and leaves its stack at the
     * removal as a filter driver's device does. */
    static NTSTATUS LowerPnp(qm71test::ScriptedDevice *lower, PIRP irp)
    {
        PortTest *t = g_test;
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        // Holds a single start, and only at the device made by the latest plug. Starts at other
        // scripted devices, or after ReleaseStart has cleared holdStart, go straight down.
        if (minor == IRP_MN_START_DEVICE && t->next_.holdStart && t->heldStart_ == nullptr && lower == t->lastLower_) {
            t->heldStart_ = irp;
            // Returning STATUS_PENDING requires the IRP to be marked pending first.
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
        return qm71test::PassPnpDown(lower, irp);
    }

    /* The driver's AddDevice: the staged driver-key values, the device below when asked for, then
     * the modem build's AddDevice (with an instrumented device-added hook when asked for). */
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        PortTest *t = g_test;
        std::u16string driverKey = ntm::pnp::DriverKeyPath(pdo);
        for (const ntm::reg::Value &v : t->next_.values)
            ntm::reg::SetValue(driverKey, v.name, v.type, v.data.data(), v.data.size());
        std::u16string parameters = ntm::pnp::DeviceKeyPath(pdo) + u"\\Device Parameters";
        for (const ntm::reg::Value &v : t->next_.deviceValues)
            ntm::reg::SetValue(parameters, v.name, v.type, v.data.data(), v.data.size());
        qm71test::ScriptedDevice *lower = nullptr;
        // The scripted device has to be on the stack before the port's AddDevice runs, so that the
        // port attaches above it and its start passes through LowerPnp.
        if (t->next_.holdStart) {
            if (t->lowerDriver_ == nullptr)
                t->lowerDriver_ = qm71test::LoadScriptedDriver("porttestlower");
            lower = qm71test::CreateScriptedDevice(t->lowerDriver_, pdo);
            lower->handlers[IRP_MJ_PNP] = [lower](PDEVICE_OBJECT, PIRP irp) { return LowerPnp(lower, irp); };
            // Keeps the object until TearDown deletes it, even when this add fails.
            t->scripted_.push_back(lower);
            t->lastLower_ = lower;
        }
        NTSTATUS status;
        if (t->next_.beforeCreate || t->next_.afterCreate) {
            g_instrumented = ModemDriverDescriptor;
            g_instrumented.DeviceAdded = InstrumentedCreate;
            status = ORVAUSB_AddDevice(&g_instrumented, driver, pdo);
        } else {
            status = ORVAMODEM_AddDevice(driver, pdo);
        }
        t->addStatus_ = status;
        if (NT_SUCCESS(status)) {
            // The port attached last, so the top of the stack above the PDO is the port's device
            // object.
            t->lastAdded_ = IoGetAttachedDevice(pdo);
        } else if (lower != nullptr) {
            // With the add failed, this device is taken off the stack here. The null pointers tell
            // TearDown that there is no device object left to delete.
            IoDetachDevice(lower->lower);
            lower->lower = nullptr;
            IoDeleteDevice(lower->self);
            lower->self = nullptr;
        }
        return status;
    }

    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
    {
        NTSTATUS status = DriverEntry(driver, registryPath);
        // Must follow DriverEntry, because the assignment replaces whatever AddDevice routine the
        // driver registered there.
        if (NT_SUCCESS(status))
            driver->DriverExtension->AddDevice = AddDevice;
        return status;
    }
};

PortPlug &PortPlug::Dword(const char16_t *name, ULONG value)
{
    ntm::reg::Value v;
    v.name = name;
    v.type = REG_DWORD;
    v.data.resize(sizeof value);
    memcpy(v.data.data(), &value, sizeof value);
    values.push_back(v);
    return *this;
}

PortPlug &PortPlug::String(const char16_t *name, const std::u16string &value)
{
    ntm::reg::Value v;
    v.name = name;
    v.type = REG_SZ;
    // The stored data includes the terminating null: u"COM7" has 4 characters, so (4 + 1) * 2 = 10
    // bytes. The copy may read that far because c_str() is null-terminated.
    v.data.resize((value.size() + 1) * sizeof(char16_t));
    memcpy(v.data.data(), value.c_str(), v.data.size());
    values.push_back(v);
    return *this;
}

PortPlug &PortPlug::Raw(const char16_t *name, ULONG type, const std::vector<uint8_t> &bytes)
{
    ntm::reg::Value v;
    v.name = name;
    v.type = type;
    v.data = bytes;
    values.push_back(v);
    return *this;
}

PortPlug &PortPlug::DeviceString(const char16_t *name, const std::u16string &value)
{
    std::vector<uint8_t> bytes((value.size() + 1) * sizeof(char16_t));
    memcpy(bytes.data(), value.c_str(), bytes.size());
    return DeviceRaw(name, REG_SZ, bytes);
}

PortPlug &PortPlug::DeviceRaw(const char16_t *name, ULONG type, const std::vector<uint8_t> &bytes)
{
    deviceValues.push_back(ntm::reg::Value{name, type, bytes});
    return *this;
}

void PortTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    TestPortReset();
    // Set before the driver is bound, since its callbacks dereference the pointer without a check.
    g_test = this;
    usbsim::HubOptions hub;
    hub.ports = kHubPorts;
    usbsim::Start(hub);
    char id[48];
    // Gives USB\VID_7173&PID_0071. Plug puts the same two constants in each device's descriptor,
    // and the driver is matched by them.
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", kVendorId, kProductId);
    ntm::pnp::BindDriver(ntm::U16(id), kPortService, PortFixtureAccess::Entry, &kPortsClass);
}

void PortTest::TearDown()
{
    // The orderly removal needs a working model. If it is not booted or has recorded a stop, the
    // simulation is just abandoned and the leak checks are skipped.
    if (ntm::Booted() && ntm::Stops().empty()) {
        for (size_t i = plugged_.size(); i-- > 0;) {
            if (!plugged_[i].unplugged)
                Unplug(plugged_[i].device);
        }
        /* A port removed while open goes at its last close, from a work item. */
        ntm::RunUntil([] {
            PDRIVER_OBJECT driver = ntm::FindDriver(kPortService);
            // An empty device list means the last port object is deleted, which has to happen
            // before the driver can be unloaded.
            return driver == nullptr || driver->DeviceObject == nullptr;
        }, 10 * ntm::kSecond);
        ntm::RunUntilIdle();
        usbsim::Stop();
        ntm::RunUntilIdle();
        if (PDRIVER_OBJECT driver = ntm::FindDriver(kPortService)) {
            EXPECT_TRUE(ntm::UnloadDriver(driver));
        }
        for (qm71test::ScriptedDevice *s : scripted_) {
            // Deletes only devices that have left their stack: nothing below and nothing attached
            // above.
            if (s->self != nullptr && s->lower == nullptr && s->self->AttachedDevice == nullptr) {
                IoDeleteDevice(s->self);
                s->self = nullptr;
            }
        }
        // Counted after the unload, when the driver has had its last chance to free memory, so a
        // block still in use is a leak.
        EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), 0u);
        EXPECT_EQ(ntm::PoolBlocksInUse(kPollIrpTag), 0u);
    } else {
        usbsim::Abandon();
    }
    for (qm71test::ScriptedDevice *s : scripted_)
        delete s;
    scripted_.clear();
    g_test = nullptr;
    ModelTest::TearDown();
}

PDEVICE_OBJECT PortTest::Plug(const PortPlug &plug)
{
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kVendorId;
    device->Fields().productId = kProductId;
    device->Fields().iSerialNumber = kSerialString;
    ++plugs_;
    // The counter also advances for plugs with an explicit serial: a default plug, one with its
    // own serial and another default one give PORT1, the given serial and PORT3.
    device->SetString(kSerialString, !plug.serial.empty() ? plug.serial : u"PORT" + ntm::U16(std::to_string(plugs_).c_str()));
    device->speed = plug.speed;
    auto modem = std::make_shared<usbsim::CdcAcmModem>(plug.modem);
    device->AddFunction(modem);
    // The staged options and cleared results must be in place before usbsim::Plug, because
    // AddDevice reads and writes them while the manager runs.
    next_ = plug;
    lastAdded_ = nullptr;
    lastLower_ = nullptr;
    addStatus_ = STATUS_PENDING;
    usbsim::Port *port = usbsim::Plug(device);
    if (plug.plugged)
        plug.plugged(*port, *modem);
    PDEVICE_OBJECT pdo = port->Pdo();
    auto settled = [this, pdo] {
        // A held start leaves the node in the Added state, so waiting for the state to change
        // would time out.
        if (next_.holdStart && heldStart_ != nullptr)
            return true;
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added;
    };
    if (!ntm::RunUntil(settled, 10 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish adding the port";
    ntm::RunUntilIdle();
    // Null here means that AddDevice failed or did not run. A port whose start failed after a good
    // add is still recorded and returned.
    if (lastAdded_ == nullptr) {
        usbsim::Unplug(port);
        ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond);
        ntm::RunUntilIdle();
        return nullptr;
    }
    plugged_.push_back(Plugged{port, lastAdded_, lastLower_, false, modem});
    return lastAdded_;
}

// The result points into plugged_, so a later Plug may invalidate it. Null and unknown devices
// throw.
PortTest::Plugged *PortTest::Find(PDEVICE_OBJECT device)
{
    for (Plugged &p : plugged_) {
        if (p.device == device && device != nullptr)
            return &p;
    }
    throw std::logic_error("not a port of this test");
}

usbsim::Port *PortTest::UsbPortOf(PDEVICE_OBJECT device) { return Find(device)->port; }

usbsim::CdcAcmModem &PortTest::ModemOf(PDEVICE_OBJECT device) { return *Find(device)->modem; }

bool PortTest::FirstInFollowsReset(PDEVICE_OBJECT device)
{
    const uint8_t in = ModemOf(device).DataIn();
    std::vector<USHORT> functions;
    for (const usbsim::LogEntry &e : UsbPortOf(device)->Log()) {
        if (e.kind == usbsim::EntryKind::Urb && e.endpoint == in &&
            (e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
             e.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL))
            functions.push_back(e.function);
    }
    // Only the last two matching entries count: reset, transfer gives true, while reset, transfer,
    // transfer gives false.
    size_t n = functions.size();
    return n >= 2 && functions[n - 2] == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL &&
           functions[n - 1] == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

void PortTest::Unplug(PDEVICE_OBJECT device, bool open)
{
    Plugged *p = Find(device);
    if (p->unplugged)
        return;
    // Lets a start held below this port finish first, so that the removal does not meet a start
    // still pending.
    if (heldStart_ != nullptr && p->lower == lastLower_)
        ReleaseStart(device);
    p->unplugged = true;
    PDEVICE_OBJECT pdo = p->port->Pdo();
    usbsim::Unplug(p->port);
    /* An open port is removed too; its deletion waits for the last close. */
    auto removed = [pdo, open] {
        // A closed port is gone when its node disappears. For an open one the test is a logged
        // REMOVE_DEVICE that has completed, as a record still at STATUS_PENDING does not count.
        if (!open)
            return !ntm::pnp::FindNode(pdo);
        for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
            if (r.pdo == pdo && r.name == "REMOVE_DEVICE" && r.status != STATUS_PENDING)
                return true;
        }
        return false;
    };
    if (!ntm::RunUntil(removed, 10 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the port";
    ntm::RunUntilIdle();
}

void PortTest::ReleaseStart(PDEVICE_OBJECT device)
{
    qm71test::ScriptedDevice *lower = Find(device)->lower;
    PIRP irp = heldStart_;
    if (irp == nullptr || lower == nullptr)
        throw std::logic_error("no start is held below the port");
    // Cleared before the IRP moves on, so that LowerPnp passes any later start down.
    heldStart_ = nullptr;
    next_.holdStart = false;
    // The current stack location was marked pending when the start was held, so the next driver
    // gets a copy instead of reusing it. After IoCallDriver the IRP may already be complete and
    // must not be touched.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoCallDriver(lower->lower, irp);
    PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
    auto settled = [pdo] {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        return node && node->state != ntm::pnp::NodeState::Added;
    };
    if (!ntm::RunUntil(settled, 10 * ntm::kSecond))
        ADD_FAILURE() << "the start did not finish";
    ntm::RunUntilIdle();
}

HANDLE PortTest::Open(PDEVICE_OBJECT device, DWORD flags)
{
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(PortDeviceInterfaceClass)) {
        // A refused create also returns INVALID_HANDLE_VALUE but does not fail the test, so
        // callers can check for it. Only a missing interface is reported as a failure.
        if (i.pdo == Fdo(device)->Pdo)
            return CreateFileW(reinterpret_cast<LPCWSTR>(i.path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, flags, nullptr);
    }
    ADD_FAILURE() << "the port has no enabled device interface";
    return INVALID_HANDLE_VALUE;
}

Outcome PortTest::SendKernelControl(PDEVICE_OBJECT device, ULONG code, bool internal, const void *input,
                                    ULONG inputLength, ULONG outputLength, std::vector<uint8_t> *output)
{
    // The request state is shared and captured by value, because after a timeout this method
    // returns while the thread may still be using the buffers.
    auto result = std::make_shared<Outcome>();
    auto done = std::make_shared<bool>(false);
    auto in = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t *>(input),
                                                     static_cast<const uint8_t *>(input) + (input ? inputLength : 0));
    auto out = std::make_shared<std::vector<uint8_t>>(outputLength, 0);
    PDEVICE_OBJECT top = ntm::TopOfStack(device);
    ntm::StartThread("kernel control", [=] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // With no input the buffer is null but inputLength is passed on unchanged.
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, in->empty() ? nullptr : in->data(), inputLength,
                                                 out->empty() ? nullptr : out->data(), outputLength, internal, &event,
                                                 &iosb);
        NTSTATUS status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            // Blocking is possible because this runs on its own model thread while the caller
            // keeps the model going. The final status of a pended request is in iosb, not in the
            // value IoCallDriver returned.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        result->status = status;
        result->information = (ULONG)iosb.Information;
        *done = true;
    });
    if (!ntm::RunUntil([done] { return *done; }, 10 * ntm::kSecond))
        ADD_FAILURE() << "the kernel-side request did not complete";
    if (output != nullptr)
        *output = *out;
    return *result;
}

std::vector<std::string> PortTest::TakeOperations()
{
    // Indexed by the operation number, so the order must follow the test port's operation values.
    static const char *const names[TestPortOperationCount] = {
        "?", "start", "stop", "open", "close", "get data pipes", "open data interface", "start receive",
        "check receive space", "restart receive", "stop receive"};
    std::vector<std::string> out;
    for (ULONG i = 0; i < TestPort.LogCount; i++)
        out.push_back(TestPort.Log[i] < TestPortOperationCount ? names[TestPort.Log[i]] : "?");
    TestPort.LogCount = 0;
    return out;
}

}  // namespace porttest
