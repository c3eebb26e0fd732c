#include "framework_fixture.h"

#include <ntmodel/registry.h>

#include "usb_driver_test.h"

#include <usbdlib.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace fwtest {

namespace {

FrameworkTest *g_test = nullptr;
const DriverDescriptor *g_loading = nullptr;

const char16_t *const kStagingKey = u"\\Registry\\Machine\\Software\\QM71FrameworkTest\\NextDevice";
constexpr int kHubPorts = 16;
constexpr uint8_t kSerialString = 3;

NTSTATUS LoadEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return ORVAUSB_DriverEntry(g_loading, driver, registryPath);
}

std::u16string HardwareId(int driverIndex)
{
    char id[48];
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", kTestVendorId, driverIndex + 1);
    return ntm::U16(id);
}

/* The framework's own handler for a Pnp hook slot the test leaves to it. */
NTSTATUS FrameworkPnp(PDEVICE_OBJECT device, PIRP irp)
{
    return ntm::OsVersionCode() == OS_VERSION_LEGACY ? ORVAUSB_HandleLegacyPnp(device, irp)
                                                     : ORVAUSB_HandlePnp(device, irp);
}

/* The test drivers' configuration step: they bind no interface. */
NTSTATUS ConfigureNothing(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

}  // namespace

/* The scripted device below a framework device holds the request a test asked it to, and
 * leaves its stack at the removal, as a filter driver's device does; while the framework device
 * above has not detached from it yet, its deletion waits for the end of the test. */
NTSTATUS FrameworkTest::LowerPnp(qm71test::ScriptedDevice *lower, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    LowerHold &hold = g_test->holds_[lower];
    if (hold.irp == nullptr && hold.minor == minor && minor != IRP_MN_REMOVE_DEVICE) {
        hold.minor = -1;
        hold.irp = irp;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }
    return qm71test::PassPnpDown(lower, irp);
}

/* Reaches the running test's hooks from a descriptor's plain routine pointers. */
struct HookTrampolines {
    template <int Major>
    static NTSTATUS Call(PDEVICE_OBJECT device, PIRP irp);
};

UCHAR MajorOf(HookSlot slot)
{
    static const UCHAR majors[kHookSlots] = {
        IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
        IRP_MJ_PNP, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION, IRP_MJ_POWER,
        IRP_MJ_POWER, IRP_MJ_PNP, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_FLUSH_BUFFERS};
    return majors[(int)slot];
}

VOID RecordUrbOutcome(PDEVICE_OBJECT, PURB urb, PVOID context, PIO_STATUS_BLOCK ioStatus, BOOLEAN completed)
{
    auto *outcome = static_cast<UrbOutcome *>(context);
    outcome->calls++;
    outcome->status = ioStatus->Status;
    outcome->information = ioStatus->Information;
    outcome->completed = completed;
    outcome->irql = KeGetCurrentIrql();
    outcome->at = ntm::Now();
    outcome->urbStatus = urb != nullptr ? urb->UrbHeader.Status : 0;
}

DescriptorUrb::DescriptorUrb() : urb(), buffer()
{
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof buffer, nullptr);
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class FrameworkTestAccess {
public:
    static NTSTATUS CallHook(UCHAR major, PDEVICE_OBJECT device, PIRP irp)
    {
        FrameworkTest *t = g_test;
        t->calls_.push_back(HookCall{major, irp});
        if (t->hooks_[major])
            return t->hooks_[major](device, irp);
        if (major == IRP_MJ_PNP)
            return FrameworkPnp(device, irp);
        if (major == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }

    /* The descriptor's AddDevice: the staged registry values, the scripted lower device when
     * asked for, then the framework's AddDevice. */
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        FrameworkTest *t = g_test;
        const DriverDescriptor *descriptor = t->DescriptorOf(driver);
        std::vector<ntm::reg::Value> staged = ntm::reg::ListValues(kStagingKey);
        std::u16string driverKey = ntm::pnp::DriverKeyPath(pdo);
        for (const ntm::reg::Value &v : staged)
            ntm::reg::SetValue(driverKey, v.name, v.type, v.data.data(), v.data.size());
        ntm::reg::DeleteKeyTree(kStagingKey);

        qm71test::ScriptedDevice *lower = nullptr;
        if (t->nextPlug_.scriptedLower) {
            lower = qm71test::CreateScriptedDevice(t->lowerDriver_, pdo);
            /* What the hub PDO does not answer, the scripted device completes with success. */
            for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
                if (major != IRP_MJ_POWER && major != IRP_MJ_INTERNAL_DEVICE_CONTROL)
                    lower->handlers[major] = [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); };
            }
            lower->handlers[IRP_MJ_PNP] = [lower](PDEVICE_OBJECT, PIRP irp) { return FrameworkTest::LowerPnp(lower, irp); };
            if (t->nextPlug_.holdStart)
                t->holds_[lower].minor = IRP_MN_START_DEVICE;
            t->scripted_.push_back(lower);
        }
        if (t->nextPlug_.atAdd)
            t->nextPlug_.atAdd();
        NTSTATUS status = ORVAUSB_AddDevice(descriptor, driver, pdo);
        if (t->nextPlug_.afterAdd)
            t->nextPlug_.afterAdd();
        t->addStatus_ = status;
        if (NT_SUCCESS(status)) {
            t->lastAdded_ = IoGetAttachedDevice(pdo);
            t->lastLower_ = lower;
        } else if (lower != nullptr) {
            IoDetachDevice(lower->lower);
            lower->lower = nullptr;
            IoDeleteDevice(lower->self);
            lower->self = nullptr;
        }
        return status;
    }
};

template <int Major>
NTSTATUS HookTrampolines::Call(PDEVICE_OBJECT device, PIRP irp)
{
    return FrameworkTestAccess::CallHook((UCHAR)Major, device, irp);
}

namespace {

NTSTATUS FixtureAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return FrameworkTestAccess::AddDevice(driver, pdo); }

}  // namespace

void FrameworkTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    g_test = this;
    lowerDriver_ = qm71test::LoadScriptedDriver("fwtestlower");
}

void FrameworkTest::TearDown()
{
    if (ntm::Booted() && ntm::Stops().empty()) {
        for (Plugged &p : plugged_) {
            if (p.lower != nullptr && holds_[p.lower].irp != nullptr)
                ReleaseBelow(p.device);
        }
        for (size_t i = plugged_.size(); i-- > 0;) {
            if (plugged_[i].device != nullptr && Exists(plugged_[i].driver, plugged_[i].device))
                RemoveFrameworkDevice(plugged_[i].device);
        }
        ntm::RunUntilIdle();
        if (usbsim::Started())
            usbsim::Stop();
        ntm::RunUntilIdle();
        for (qm71test::ScriptedDevice *s : scripted_) {
            if (s->self != nullptr && s->lower == nullptr && s->self->AttachedDevice == nullptr) {
                IoDeleteDevice(s->self);
                s->self = nullptr;
            }
        }
        for (PDRIVER_OBJECT driver : drivers_) {
            if (driver != nullptr) {
                EXPECT_TRUE(ntm::UnloadDriver(driver));
            }
        }
    } else {
        /* After a verifier stop the model frees its objects at shutdown; only the records go here. */
        usbsim::Abandon();
    }
    for (qm71test::ScriptedDevice *s : scripted_)
        delete s;
    scripted_.clear();
    g_test = nullptr;
    ModelTest::TearDown();
}

DriverDescriptor FrameworkTest::Descriptor(std::initializer_list<HookSlot> slots)
{
    DriverDescriptor d = {};
    d.Signature = DRIVER_DESCRIPTOR_SIGNATURE;
    d.AddDevice = FixtureAddDevice;
    d.DeviceType = FILE_DEVICE_SERIAL_PORT;
    d.Reserved3 = 1;
    d.EndSignature = DRIVER_DESCRIPTOR_END_SIGNATURE;
    d.ConfigureDevice = ConfigureNothing;
    if (std::find(slots.begin(), slots.end(), HookSlot::Pnp) == slots.end() &&
        std::find(slots.begin(), slots.end(), HookSlot::LegacyPnp) == slots.end()) {
        d.Pnp = ORVAUSB_HandlePnp;
        d.LegacyPnp = ORVAUSB_HandleLegacyPnp;
    }
    for (HookSlot slot : slots) {
        switch (slot) {
        case HookSlot::Create: d.Create = HookTrampolines::Call<IRP_MJ_CREATE>; break;
        case HookSlot::Close: d.Close = HookTrampolines::Call<IRP_MJ_CLOSE>; break;
        case HookSlot::Cleanup: d.Cleanup = HookTrampolines::Call<IRP_MJ_CLEANUP>; break;
        case HookSlot::DeviceControl: d.DeviceControl = HookTrampolines::Call<IRP_MJ_DEVICE_CONTROL>; break;
        case HookSlot::InternalDeviceControl:
            d.InternalDeviceControl = HookTrampolines::Call<IRP_MJ_INTERNAL_DEVICE_CONTROL>;
            break;
        case HookSlot::LegacyPnp: d.LegacyPnp = HookTrampolines::Call<IRP_MJ_PNP>; break;
        case HookSlot::Read: d.Read = HookTrampolines::Call<IRP_MJ_READ>; break;
        case HookSlot::Write: d.Write = HookTrampolines::Call<IRP_MJ_WRITE>; break;
        case HookSlot::QueryInformation: d.QueryInformation = HookTrampolines::Call<IRP_MJ_QUERY_INFORMATION>; break;
        case HookSlot::SetInformation: d.SetInformation = HookTrampolines::Call<IRP_MJ_SET_INFORMATION>; break;
        case HookSlot::LegacyPower: d.LegacyPower = HookTrampolines::Call<IRP_MJ_POWER>; break;
        case HookSlot::Power: d.Power = HookTrampolines::Call<IRP_MJ_POWER>; break;
        case HookSlot::Pnp: d.Pnp = HookTrampolines::Call<IRP_MJ_PNP>; break;
        case HookSlot::SystemControl: d.SystemControl = HookTrampolines::Call<IRP_MJ_SYSTEM_CONTROL>; break;
        case HookSlot::FlushBuffers: d.FlushBuffers = HookTrampolines::Call<IRP_MJ_FLUSH_BUFFERS>; break;
        }
    }
    return d;
}

PDRIVER_OBJECT FrameworkTest::LoadFramework(const DriverDescriptor &descriptor, NTSTATUS *status)
{
    descriptors_.push_back(descriptor);
    DriverDescriptor &d = descriptors_.back();
    const std::string index = std::to_string(descriptors_.size());
    if (d.DeviceNameTemplate == nullptr && d.LinkNameTemplate == nullptr) {
        templates_.push_back(u"\\Device\\fwtest" + ntm::U16(index.c_str()) + u"_###");
        d.DeviceNameTemplate = reinterpret_cast<PCWSTR>(templates_.back().c_str());
        d.DeviceNameBufferSize = (templates_.back().size() + 1) * sizeof(WCHAR);
        templates_.push_back(u"\\DosDevices\\fwtest" + ntm::U16(index.c_str()) + u"_###");
        d.LinkNameTemplate = reinterpret_cast<PCWSTR>(templates_.back().c_str());
        d.LinkNameBufferSize = (templates_.back().size() + 1) * sizeof(WCHAR);
    }
    g_loading = &d;
    PDRIVER_OBJECT driver = ntm::LoadDriver("fwtest" + index, LoadEntry, status);
    g_loading = nullptr;
    drivers_.push_back(driver);
    if (driver != nullptr)
        ntm::pnp::BindDriver(HardwareId((int)drivers_.size() - 1), "fwtest" + index);
    return driver;
}

const DriverDescriptor *FrameworkTest::DescriptorOf(PDRIVER_OBJECT driver) const
{
    int index = DriverIndex(driver);
    return index >= 0 ? &descriptors_[(size_t)index] : nullptr;
}

int FrameworkTest::DriverIndex(PDRIVER_OBJECT driver) const
{
    for (size_t i = 0; i < drivers_.size(); i++) {
        if (drivers_[i] == driver)
            return (int)i;
    }
    throw std::logic_error("not a framework driver of this test");
}

std::u16string FrameworkTest::NextDriverKey() const { return kStagingKey; }

PDEVICE_OBJECT FrameworkTest::PlugFrameworkDevice(PDRIVER_OBJECT driver, const PlugOptions &options)
{
    int index = DriverIndex(driver);
    if (!usbsim::Started()) {
        usbsim::HubOptions hub;
        hub.ports = kHubPorts;
        usbsim::Start(hub);
    }
    std::shared_ptr<usbsim::Device> device = options.device ? options.device : std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kTestVendorId;
    device->Fields().productId = (uint16_t)(index + 1);
    if (device->Fields().iSerialNumber == 0) {
        device->Fields().iSerialNumber = kSerialString;
        device->SetString(kSerialString, u"FW" + ntm::U16(std::to_string(++plugs_).c_str()));
    }
    nextPlug_ = options;
    lastAdded_ = nullptr;
    lastLower_ = nullptr;
    addStatus_ = STATUS_PENDING;
    usbsim::Port *port = usbsim::Plug(device);
    if (options.beforeAdd)
        options.beforeAdd(port);
    /* The manager's arrival work is done once the node has left the states it passes through. */
    PDEVICE_OBJECT pdo = port->Pdo();
    auto settled = [this, pdo, &options] {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        if (options.holdStart && lastLower_ != nullptr && holds_[lastLower_].irp != nullptr)
            return true;
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added;
    };
    if (!ntm::RunUntil(settled, 10 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish adding the device";
    ntm::RunUntilIdle();
    if (lastAdded_ == nullptr) {
        usbsim::Unplug(port);
        ntm::RunUntilIdle();
        return nullptr;
    }
    plugged_.push_back(Plugged{driver, lastAdded_, port, lastLower_, false});
    return lastAdded_;
}

bool FrameworkTest::Exists(PDRIVER_OBJECT driver, PDEVICE_OBJECT device)
{
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        if (d == device)
            return true;
    }
    return false;
}

FrameworkTest::Plugged *FrameworkTest::Find(PDEVICE_OBJECT device)
{
    for (Plugged &p : plugged_) {
        if (p.device == device && device != nullptr)
            return &p;
    }
    throw std::logic_error("not a framework device of this test");
}

qm71test::ScriptedDevice *FrameworkTest::Lower(PDEVICE_OBJECT device)
{
    Plugged *p = Find(device);
    if (p->lower == nullptr)
        throw std::logic_error("the device was plugged without a scripted lower device");
    return p->lower;
}

usbsim::Port *FrameworkTest::PortOf(PDEVICE_OBJECT device) { return Find(device)->port; }

void FrameworkTest::RemoveFrameworkDevice(PDEVICE_OBJECT device)
{
    Plugged *p = Find(device);
    if (p->unplugged || !Exists(p->driver, device))
        return;
    if (p->lower != nullptr) {
        if (holds_[p->lower].irp != nullptr)
            ReleaseBelow(device);
        holds_[p->lower].minor = -1;
    }
    p->unplugged = true;
    PDEVICE_OBJECT pdo = p->port->Pdo();
    usbsim::Unplug(p->port);
    /* The removal sleeps RemoveDelayInMsec on the virtual clock. */
    if (!ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the device";
    ntm::RunUntilIdle();
}

void FrameworkTest::UnplugHoldingSurpriseRemoval(PDEVICE_OBJECT device)
{
    HoldNextBelow(device, IRP_MN_SURPRISE_REMOVAL);
    Plugged *p = Find(device);
    p->unplugged = true;
    usbsim::Unplug(p->port);
    if (!ntm::RunUntil([this, device] { return HeldBelow(device); }, ntm::kSecond))
        ADD_FAILURE() << "the surprise removal did not reach the device below";
}

void FrameworkTest::HoldNextBelow(PDEVICE_OBJECT device, UCHAR minor) { holds_[Lower(device)].minor = minor; }

bool FrameworkTest::HeldBelow(PDEVICE_OBJECT device) { return holds_[Lower(device)].irp != nullptr; }

void FrameworkTest::ReleaseBelow(PDEVICE_OBJECT device, NTSTATUS failure)
{
    qm71test::ScriptedDevice *lower = Lower(device);
    PIRP irp = holds_[lower].irp;
    if (irp == nullptr)
        throw std::logic_error("nothing is held below the device");
    holds_[lower].irp = nullptr;
    if (NT_SUCCESS(failure)) {
        /* Its own location is marked pending: the next one starts clean. */
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoCallDriver(lower->lower, irp);
    } else {
        CompleteIrp(irp, failure);
    }
    ntm::RunUntilIdle();
}

void FrameworkTest::DeleteFrameworkDevice(PDEVICE_OBJECT device) { ORVAUSB_DeleteDevice(device); }

PDEVICE_OBJECT FrameworkTest::PlugStartedDevice(PDRIVER_OBJECT *driverOut, std::initializer_list<HookSlot> slots,
                                                const PlugOptions &options)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor(slots));
    if (driverOut != nullptr)
        *driverOut = driver;
    return PlugFrameworkDevice(driver, options);
}

NTSTATUS FrameworkTest::AtPassive(const std::function<NTSTATUS()> &fn, LONGLONG timeout)
{
    bool returned = false;
    NTSTATUS status = qm71test::RunAtPassive(fn, timeout, &returned);
    if (!returned)
        ADD_FAILURE() << "the driver call did not return";
    return status;
}

std::shared_ptr<Request> FrameworkTest::Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                             const std::function<void(PIRP)> &prepare, CCHAR stackSize)
{
    auto request = std::make_shared<Request>();
    request->irp = ntm::BuildIrp(device, major, minor, stackSize);
    if (prepare)
        prepare(request->irp);
    ntm::StartThread("request", [device, request] {
        ULONG_PTR information = 0;
        request->status = ntm::SendIrpSync(device, request->irp, &information);
        request->information = information;
        request->done = true;
    });
    ntm::RunUntilIdle();
    return request;
}

}  // namespace fwtest
