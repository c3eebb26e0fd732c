/* qm71bus on the hub model, with driver-key values written ahead of its AddDevice. */
#include "bus_fixture.h"

#include <cstdio>
#include <stdexcept>

namespace bustest {

namespace {

// SetUp binds under this name, and TearDown and BusDevice look the driver up by it, so all three
// have to use the same string.
const char *const kService = "qm71bus";
const char *const kChildService = "child_function";
// Both roots end in a backslash because paths are built by plain concatenation, with no separator
// added.
const char16_t *const kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char16_t *const kClassRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
/* The class of a device bound without a class of its own. */
const char16_t *const kOtherDevicesClass = u"{4d36e97e-e325-11ce-bfc1-08002be10318}";
// It must not be 0, since InstancePathOf takes index 0 as having no serial number.
constexpr uint8_t kSerialStringIndex = 3;
// It runs on for the whole process, so devices made by different tests in one run get different
// serials. The first is BUSTEST0001.
int g_nextSerial = 0;

// Formats with one conversion ignore b. Text beyond 63 characters is cut off without an error, so
// a longer format needs a larger buffer.
std::u16string Format(const char *format, unsigned a, unsigned b = 0)
{
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    return ntm::U16(text);
}

/* The instance path a device gets: its device identifier and its serial number. */
std::u16string InstancePathOf(usbsim::Device &device)
{
    Bytes d = device.DeviceDescriptor();
    // A short descriptor is padded with zeros, so the reads at offsets 8, 10 and 16 stay inside
    // the vector.
    d.resize(18, 0);
    std::u16string serial = d[16] != 0 ? device.StringText(d[16]) : std::u16string();
    // Index 0 and an empty string both end here. Plug writes the device key before the device
    // exists, which needs a path that can be worked out from the descriptors alone.
    if (serial.empty())
        throw std::invalid_argument("a bus test device needs a serial number");
    // Vendor 0x1234, product 0x5678 and serial BUSTEST0001 give USB\VID_1234&PID_5678\BUSTEST0001.
    return Format("USB\\VID_%04X&PID_%04X\\", desc::Word(d, 8), desc::Word(d, 10)) + serial;
}

// Writes one record and, by recursion, everything below it. The marks come in a fixed order:
// number, M part, asterisk, exclamation mark. Expected strings in tests depend on that order.
void AppendRecord(std::string &text, const FunctionRecord *r)
{
    // 999 stands in for a record without an interface, so such a record still prints.
    text += std::to_string(r->Interface != nullptr ? r->Interface->InterfaceNumber : 999);
    if (r->McpcEntryMark)
        text += "M" + std::to_string(r->McpcLink) + "." + std::to_string(r->McpcMode);
    if (r->McpcInterfaceMark)
        text += "*";
    if (r->Disabled)
        text += "!";
    const FunctionRecord *first = r->FirstChild;
    // Members form a ring, so the walk ends when the next one is the first again. A single member
    // that points to itself is visited once, and a null link ends the walk too.
    for (const FunctionRecord *m = first; m != nullptr; m = m->RingNext != first ? m->RingNext : nullptr) {
        text += "+";
        // The brackets keep nesting apart from siblings: "0+[1+2]" is 0 with member 1, which
        // itself has member 2, while "0+1+2" is 0 with two members.
        if (m->FirstChild != nullptr) {
            text += "[";
            AppendRecord(text, m);
            text += "]";
        } else {
            AppendRecord(text, m);
        }
    }
}

}  // namespace

std::shared_ptr<usbsim::Device> MakeDevice(const std::vector<Bytes> &configurations)
{
    desc::DeviceFields fields;
    fields.vendorId = kVendorId;
    fields.productId = kProductId;
    fields.iSerialNumber = kSerialStringIndex;
    // The count has to agree with the configurations added below, and it is held in one byte, so a
    // caller can give at most 255.
    fields.numConfigurations = (uint8_t)configurations.size();
    auto device = std::make_shared<usbsim::Device>(fields);
    device->SetString(kSerialStringIndex, Format("BUSTEST%04u", (unsigned)++g_nextSerial));
    for (const Bytes &c : configurations)
        device->AddConfiguration(c);
    return device;
}

// The root itself is not printed, only its children, and the kind is added for these top-level
// functions but not for their members. A null root gives "none", while a root without children
// gives an empty string.
std::string ListText(const FunctionRecord *root)
{
    if (root == nullptr)
        return "none";
    std::string text;
    const FunctionRecord *first = root->FirstChild;
    for (const FunctionRecord *f = first; f != nullptr; f = f->RingNext != first ? f->RingNext : nullptr) {
        if (!text.empty())
            text += ", ";
        AppendRecord(text, f);
        text += ":k" + std::to_string(f->Kind);
    }
    return text;
}

Bytes BytesOf(const USB_CONFIGURATION_DESCRIPTOR *configuration)
{
    if (configuration == nullptr)
        return Bytes();
    // wTotalLength also covers the interface and endpoint descriptors that follow the header in
    // the same block, so the block must really be that long.
    auto *bytes = reinterpret_cast<const uint8_t *>(configuration);
    return Bytes(bytes, bytes + configuration->wTotalLength);
}

void BusTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    usbsim::Start();
    ntm::pnp::BindDriver(Format("USB\\VID_%04X&PID_%04X", usbsim::kHandsetVendorId, usbsim::kHandsetProductId),
                         kService, ORVACDCBUS_DriverEntry);
    ntm::pnp::BindDriver(Format("USB\\VID_%04X&PID_%04X", kVendorId, kProductId), kService, ORVACDCBUS_DriverEntry);
}

void BusTest::TearDown()
{
    // Only a booted model with no recorded stops can run the orderly shutdown, which needs queued
    // work to be carried out. Otherwise the hub is abandoned.
    if (ntm::Booted() && ntm::Stops().empty()) {
        usbsim::Stop();
        // Work set going by stopping the hub has to finish before the driver is unloaded.
        ntm::RunUntilIdle();
        PDRIVER_OBJECT driver = ntm::FindDriver(kService);
        // Having no driver is fine here, but a driver that is present and refuses to unload fails
        // the test.
        if (driver != nullptr) {
            EXPECT_TRUE(ntm::UnloadDriver(driver));
        }
    } else {
        usbsim::Abandon();
    }
    ModelTest::TearDown();
}

void BusTest::BindChildFunction(const std::u16string &id) { ntm::pnp::BindDriver(id, kChildService); }

// The registry is filled completely before the device is plugged. values_, prepareKey_ and
// driverKeyName_ are not cleared afterwards, so they also apply to later plugs in the same test
// until it changes them.
usbsim::Port *BusTest::Plug(std::shared_ptr<usbsim::Device> device,
                            const std::function<void(usbsim::Port *)> &beforeAdd)
{
    std::u16string name = driverKeyName_;
    // The counter belongs to the test object, so each test's own names start at \0100 and go on
    // with \0101.
    if (name.empty())
        name = std::u16string(kOtherDevicesClass) + Format("\\%04u", 100u + (unsigned)nextDriverKey_++);
    // The value holds the name relative to the class root, such as the class identifier followed
    // by \0100. The full key path is made from the same name below.
    ntm::reg::SetString(kEnumRoot + InstancePathOf(*device), u"Driver", name);
    const std::u16string key = kClassRoot + name;
    ntm::reg::CreateKey(key);
    for (const auto &value : values_)
        ntm::reg::SetDword(key, value.first, value.second);
    // This comes after the DWORD values, so it can replace them as well as add to them.
    if (prepareKey_)
        prepareKey_(key);

    usbsim::Port *port = usbsim::Plug(device);
    if (beforeAdd)
        beforeAdd(port);
    PDEVICE_OBJECT pdo = port->Pdo();
    // A node that does not exist yet keeps the wait going. Leaving Initialized and Added is not
    // enough by itself, as the children may still be starting, hence the Idle condition. A failed
    // start also ends the wait, so a test that needs a started device checks StateOf.
    ntm::RunUntil([&] {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added &&
               ntm::pnp::Idle();
    });
    ntm::RunUntilIdle();
    return port;
}

usbsim::Port *BusTest::PlugHandset(const usbsim::HandsetOptions &options,
                                   const std::function<void(usbsim::Port *)> &beforeAdd)
{
    return Plug(usbsim::MakeHandset(options), beforeAdd);
}

void BusTest::Unplug(usbsim::Port *port)
{
    // Taken before the unplug because the wait below looks the node up by this pointer.
    PDEVICE_OBJECT pdo = port->Pdo();
    usbsim::Unplug(port);
    // Running out of time records a failure without throwing, so the rest of the test and its
    // teardown still run.
    if (!ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the device";
    ntm::RunUntilIdle();
}

NTSTATUS BusTest::AtPassive(const std::function<NTSTATUS()> &fn) { return qm71test::RunAtPassive(fn); }

// Looks only at the device attached directly to the PDO and accepts it only if it belongs to the
// qm71bus driver object. A null port, a missing PDO, an unloaded driver or another driver's device
// all give null.
PDEVICE_OBJECT BusTest::BusDevice(usbsim::Port *port)
{
    PDEVICE_OBJECT above = port != nullptr && port->Pdo() != nullptr ? port->Pdo()->AttachedDevice : nullptr;
    PDRIVER_OBJECT driver = ntm::FindDriver(kService);
    return above != nullptr && driver != nullptr && above->DriverObject == driver ? above : nullptr;
}

BusExtension *BusTest::Bus(usbsim::Port *port) { return BusOf(BusDevice(port)); }

FdoExtension *BusTest::Fdo(usbsim::Port *port) { return FdoOf(BusDevice(port)); }

PDEVICE_OBJECT BusTest::ChildAt(usbsim::Port *port, ULONG number, ULONG nth)
{
    BusExtension *bus = Bus(port);
    FunctionRecord *first = bus != nullptr && bus->FunctionList != nullptr ? bus->FunctionList->FirstChild : nullptr;
    for (FunctionRecord *f = first; f != nullptr; f = f->RingNext != first ? f->RingNext : nullptr) {
        // nth is counted down only on a matching number, because the comparison before it
        // short-circuits. With nth 1, the first match lowers it to 0 and is passed over, and the
        // second is returned. Members of a function are not searched.
        if (f->Interface != nullptr && f->Interface->InterfaceNumber == number && nth-- == 0)
            return f->ChildDevice;
    }
    return nullptr;
}

std::vector<PDEVICE_OBJECT> BusTest::Children(usbsim::Port *port)
{
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(port->Pdo());
    return node ? node->children : std::vector<PDEVICE_OBJECT>();
}

ntm::pnp::NodeState BusTest::StateOf(usbsim::Port *port)
{
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(port->Pdo());
    // Initialized is also the answer when there is no node, so it does not prove that the device
    // is present.
    return node ? node->state : ntm::pnp::NodeState::Initialized;
}

std::u16string BusTest::DriverKeyOf(usbsim::Port *port) { return ntm::pnp::DriverKeyPath(port->Pdo()); }

std::vector<usbsim::LogEntry> BusTest::Urbs(usbsim::Port *port, int function)
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : port->Log()) {
        if (e.kind == usbsim::EntryKind::Urb && e.function == function)
            out.push_back(e);
    }
    return out;
}

NTSTATUS BusTest::SendToBus(usbsim::Port *port, UCHAR major, UCHAR minor,
                            const std::function<void(PIO_STACK_LOCATION)> &fill, ULONG_PTR *information)
{
    PDEVICE_OBJECT device = BusDevice(port);
    if (device == nullptr)
        throw std::runtime_error("no bus device to send to");
    PIRP irp = ntm::BuildIrp(device, major, minor);
    // The next stack location is the one the receiving driver will see as its current one, so
    // parameters have to be written there before the request is sent.
    if (fill)
        fill(IoGetNextIrpStackLocation(irp));
    return ntm::SendIrpSync(device, irp, information);
}

NTSTATUS BusTest::SendToChild(PDEVICE_OBJECT child, UCHAR major, UCHAR minor,
                              const std::function<void(PIO_STACK_LOCATION)> &fill, ULONG_PTR *information)
{
    PIRP irp = ntm::BuildIrp(child, major, minor);
    if (fill)
        fill(IoGetNextIrpStackLocation(irp));
    // Unlike SendToBus, this does not start at the top of the stack, so a function driver attached
    // above the child does not see the request.
    return ntm::SendIrpSyncTo(child, irp, information);
}

}  // namespace bustest
