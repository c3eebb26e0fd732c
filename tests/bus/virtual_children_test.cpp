/* The children of the virtual devices of scenario 15 on the default handset: reported beside the
 * real children with their identifiers, texts, capabilities and bus information; answering the
 * driver above from the virtual device (descriptors, selection handles, HID requests, refusals);
 * transfers pending until an abort, a power or removal event or a cancel; and removal in every
 * order losing no request. Requests go straight to a child, as its driver would send them. */
#include "bus_fixture.h"
#include "child_requests.h"

namespace bustest {
namespace {

// Describes a virtual USB device in the registry, plugs in the simulated handset and checks the
// child devices that the bus driver makes from that description. The writer of the values sits in
// the fixture's prepareKey_ hook, so a test that wants other values replaces the hook before it
// calls PlugHandset. The tests pick the virtual children out of the bus's child list and compare
// the IRP status, the URB status and the URBs that the handset received. Within a test, state
// carries over from one request to the next: a power or removal request decides whether the
// following transfer pends or fails, so the steps cannot be reordered freely. Each test ends by
// unplugging the port, which runs the removal path once more.
const char16_t *const kVirtualKey = u"\\Scenarios\\VirtualDevice";
// Seven bytes of payload: with its length and type bytes in front, the class-specific descriptor
// takes 9 bytes, which is one of the 9s in the total length checked for the function's
// configuration.
const Bytes kHidClass = {0x11, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00};
// Fifteen bytes, compared whole when the child is asked for its report descriptor. The request
// offers 64 bytes, so the returned length must shrink to this array's size.
const Bytes kReport = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0};
// These string indexes are also the number at the end of the StringDescriptorN values written in
// VirtualDeviceValues. Changing an index here means renaming its value there.
constexpr uint8_t kProductString = 1;
constexpr uint8_t kHidString = 2;
constexpr uint8_t kVendorString = 3;

/* The one virtual device: a vendor interface (its string malformed) and a HID interface with an
 * interrupt IN and an interrupt OUT endpoint. */
Bytes VirtualConfiguration()
{
    desc::Config c(1);
    // Interface 0 becomes the first virtual child and interface 1 the second; the tests rely on
    // that order when they take at(0) as the vendor child and at(1) as the HID child.
    c.Interface(0, 0, 0xFF, 0, 0, kVendorString).Endpoint(0x81, desc::kBulk, 64);
    // The endpoint order matters: selected alone, this interface gives pipe handle 3 to endpoint
    // 0x82 and 4 to 0x03.
    c.Interface(1, 0, 0x03, 0x01, 0x02, kHidString)
        .ClassSpecific(0x21, kHidClass)
        .Endpoint(0x82, desc::kInterrupt, 8, 10)
        .Endpoint(0x03, desc::kInterrupt, 16, 4);
    return c.Build();
}

void SetBytes(const std::u16string &key, const std::u16string &name, const Bytes &bytes)
{
    ntm::reg::SetValue(key, name, REG_BINARY, bytes.data(), bytes.size());
}

void VirtualDeviceValues(const std::u16string &key)
{
    ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
    ntm::reg::SetDword(key + kVirtualKey, u"NoOfVirtualDevices", 1);
    const std::u16string device = key + kVirtualKey + u"\\Device1";
    desc::DeviceFields f;
    f.vendorId = 0x4D71;
    // Differs on purpose from the product number in the child's device identifier, which ends in
    // Pid_0701. The descriptor read through the child must still show 0x0799, so the two sources
    // cannot be mixed up unnoticed.
    f.productId = 0x0799;
    f.iProduct = kProductString;
    SetBytes(device, u"DeviceDescriptor", desc::Device(f));
    SetBytes(device, u"ConfigDescriptor1", VirtualConfiguration());
    SetBytes(device, u"StringDescriptor1", desc::String(u"Virtual Pad"));
    SetBytes(device, u"StringDescriptor2", desc::String(u"Pad Keys"));
    // A well-formed descriptor for three UTF-16 characters takes 2 + 3 * 2 = 8 bytes. The length
    // of 5 contradicts that, and the vendor child's description is expected to be empty as a
    // result.
    SetBytes(device, u"StringDescriptor3", desc::WithLength(desc::String(u"Bad"), 5));
    SetBytes(device, u"ReportDescriptor", kReport);
}

/* What a request to a child came back with. */
struct Outcome {
    // What IoCallDriver gave back, which may be STATUS_PENDING even for a request that is already
    // completed.
    NTSTATUS returned;
    // The final status, taken from the status block once the event is set.
    NTSTATUS status;
};

/* A request of major function major (carrying status carried) built as the I/O manager builds
 * one and sent to the child itself. */
Outcome SendMajor(PDEVICE_OBJECT child, UCHAR major, NTSTATUS carried)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Building a device control request gives an IRP tied to the event and the status block. The
    // I/O manager frees it at completion, so nothing below the IoCallDriver line may touch irp
    // again; the result is read from iosb.
    PIRP irp = IoBuildDeviceIoControlRequest(0, child, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    // The builder has filled the next stack location as device control. Overwriting the major
    // function there, before the call, makes it the entry through which the child's driver is
    // reached.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    // Set before the call so that a dispatch routine which completes the request without choosing
    // a status hands this one back.
    irp->IoStatus.Status = carried;
    Outcome o{IoCallDriver(child, irp), STATUS_PENDING};
    ntm::RunUntil([&] { return KeReadStateEvent(&event) != 0; }, ntm::kSecond);
    o.status = iosb.Status;
    return o;
}

// Fixture whose handset carries the virtual device. It adds helpers that find the virtual
// children, start them, and send them power requests and transfers.
class VirtualChildTest : public BusTest {
public:
    // Virtual children are made under code 5 and not under code 7, which the derived fixture sets.
    // GoogleTest runs constructors before SetUp, so the value is in place when BusTest::SetUp
    // runs.
    VirtualChildTest() { boot_.osVersionCode = 5; }

protected:
    void SetUp() override
    {
        BusTest::SetUp();
        // Only stored here: PlugHandset comes later in each test, which leaves room to install
        // another writer first, as the test with two virtual devices does.
        prepareKey_ = VirtualDeviceValues;
    }

    /* The virtual children of a port's bus device, in the order of its function list. */
    static std::vector<PDEVICE_OBJECT> VirtualChildren(usbsim::Port *port)
    {
        std::vector<PDEVICE_OBJECT> out;
        for (PDEVICE_OBJECT child : Children(port)) {
            // Real and virtual children share one list; the PnP entry in the child's dispatch
            // table tells them apart. Their relative order is kept, so an index into the result
            // follows the interface order.
            if (FdoOf(child)->DispatchTable[IRP_MJ_PNP] == ORVACDCBUS_VirtualPnp)
                out.push_back(child);
        }
        return out;
    }
    // Gives the first virtual device, or null when the bus has no collection, as after its stop or
    // after the removal of a missing virtual child.
    static VirtualDevice *DeviceOf(usbsim::Port *port)
    {
        VirtualDeviceCollection *collection = Bus(port)->VirtualDevices;
        return collection != nullptr ? collection->Devices : nullptr;
    }
    /* The HID child started and queried by the test, as the manager does for a child it has a
     * driver for (which sets its started mark). */
    static void StartChild(PDEVICE_OBJECT child)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // would go on with a child that is not started.
        ASSERT_EQ(SendToChild(child, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        SendToChild(child, IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE);
        ASSERT_EQ(static_cast<FunctionRecord *>(FdoOf(child)->DriverExtension)->StartedMark, 1);
    }
    /* The test function driver on both virtual children, so that the manager starts them. */
    static void BindVirtualFunctions()
    {
        // Each string is the least specific identifier of a child, built from its interface class
        // alone: 0x03 for HID and 0xFF for the vendor interface. Callers bind before they plug,
        // and then find the nodes already started.
        BindChildFunction(u"USB\\Class_03");
        BindChildFunction(u"USB\\Class_ff");
    }
    // POWER_STATE is a union, so the type passed to SendPower must agree with the member filled
    // in: DeviceState here, SystemState in SystemPower.
    static NTSTATUS SetDevicePower(PDEVICE_OBJECT child, DEVICE_POWER_STATE state)
    {
        POWER_STATE power;
        power.DeviceState = state;
        return SendPower(child, IRP_MN_SET_POWER, DevicePowerState, power);
    }
    // Takes the minor function as well, because a query and a set have different effects on the
    // child: both fail pending transfers, but only the set stops the device.
    static NTSTATUS SystemPower(PDEVICE_OBJECT child, UCHAR minor, SYSTEM_POWER_STATE state)
    {
        POWER_STATE power;
        power.SystemState = state;
        return SendPower(child, minor, SystemPowerState, power);
    }
    // The lambda captures type and state by value and writes them into the request's stack
    // location, so both power helpers differ only in what they pass here.
    static NTSTATUS SendPower(PDEVICE_OBJECT child, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
    {
        return SendToChild(child, IRP_MJ_POWER, minor, [type, state](PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = type;
            s->Parameters.Power.State = state;
        });
    }
    /* An interrupt-IN transfer on the HID child's first pipe. */
    ChildRequestPtr Transfer(PDEVICE_OBJECT child)
    {
        // Works without selecting a configuration first, since the handle is a constant of the
        // model. The tests name the same pipe as handle 3 when they abort it. Transfers may share
        // buffer_ because none of them ever delivers data.
        return ChildRequest::Send(child, BulkUrb((USBD_PIPE_HANDLE)(ULONG_PTR)VIRTUAL_FIRST_PIPE_HANDLE, buffer_, 8, true));
    }

    // Its 64 bytes match the length that the descriptor cases ask for, which is more than any
    // descriptor they expect back.
    uint8_t buffer_[64] = {};
};

/* ---- The children ---- */

/* The virtual device's two functions get children after the three real ones, in the same bus
 * relations, named from the virtual templates and texts from the virtual device's strings. */
TEST_F(VirtualChildTest, TheVirtualChildrenAreReportedBesideTheRealOnes)
{
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    std::vector<PDEVICE_OBJECT> children = Children(port);
    ASSERT_EQ(children.size(), 5u);
    std::vector<PDEVICE_OBJECT> virtuals = VirtualChildren(port);
    ASSERT_EQ(virtuals.size(), 2u);
    EXPECT_EQ(children[3], virtuals[0]);
    EXPECT_EQ(children[4], virtuals[1]);
    EXPECT_EQ(Bus(port)->ChildCount, 5u);
    // The three real functions come first, with k1, and cover interfaces 0 to 4 of the handset.
    // The two virtual ones follow with k0, numbered by the interfaces of their own configuration,
    // which is why 0 and 1 appear twice.
    EXPECT_EQ(ListText(Bus(port)->FunctionList), "0+1:k1, 2+3:k1, 4:k1, 0:k0, 1:k0") << "moved into the bus list";
    ASSERT_NE(DeviceOf(port), nullptr);
    EXPECT_EQ(DeviceOf(port)->FunctionList->FirstChild, nullptr);

    std::optional<ntm::pnp::NodeInfo> hid = ntm::pnp::FindNode(virtuals[1]);
    ASSERT_TRUE(hid.has_value());
    // The vendor part comes from the virtual device's descriptor (0x4D71), but the product part is
    // not its 0x0799.
    EXPECT_EQ(hid->deviceId, u"USB\\Vid_4d71&Pid_0701&Rev_0701");
    EXPECT_EQ(hid->hardwareIds, (std::vector<std::u16string>{u"USB\\Class_03&SubClass_01&Prot_02",
                                                             u"USB\\Class_03&SubClass_01", u"USB\\Class_03"}));
    EXPECT_EQ(hid->compatibleIds,
              (std::vector<std::u16string>{u"USB\\Class_03&SubClass_01&Prot_02", u"USB\\Class_03&SubClass_01"}));
    // The location is the device's product string (index 1) and the description is the interface's
    // own string (index 2).
    EXPECT_EQ(hid->location, u"Virtual Pad");
    EXPECT_EQ(hid->description, u"Pad Keys");
    // No function driver is bound in this test, so the manager identifies the child but does not
    // start it.
    EXPECT_EQ(hid->state, ntm::pnp::NodeState::DriverNotFound);
    ASSERT_TRUE(hid->hasBusInformation);
    EXPECT_EQ(memcmp(&hid->busInformation.BusTypeGuid, &VirtualBusTypeGuid, sizeof(GUID)), 0);
    EXPECT_EQ(hid->busInformation.LegacyBusType, PNPBus);
    EXPECT_EQ(hid->busInformation.BusNumber, Fdo(port)->InstanceNumber);
    EXPECT_EQ(hid->capabilities.Address, 1u);
    // All bits set is the value by which Windows marks a UI number as unknown.
    EXPECT_EQ(hid->capabilities.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(hid->capabilities.EjectSupported, 0u);
    EXPECT_EQ(memcmp(&hid->capabilities.DeviceState, &Fdo(port)->Capabilities->DeviceState,
                     sizeof hid->capabilities.DeviceState),
              0)
        << "the bus device's record";

    std::optional<ntm::pnp::NodeInfo> vendor = ntm::pnp::FindNode(virtuals[0]);
    EXPECT_EQ(vendor->location, u"Virtual Pad");
    EXPECT_EQ(vendor->description, u"") << "a malformed string gives no text";

    // Makes the manager ask for the bus relations again. The driver has to report the same device
    // objects; building new ones would raise the count above five.
    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntilIdle();
    EXPECT_EQ(Children(port).size(), 5u) << "a second relations query makes nothing new";
    Unplug(port);
}

/* Two virtual devices with the same functions would give two children one instance path (the
 * system stops on a duplicate device): the second device's functions are disabled instead. */
TEST_F(VirtualChildTest, AFunctionRepeatingAnInstancePathGetsNoChild)
{
    prepareKey_ = [](const std::u16string &key) {
        VirtualDeviceValues(key);
        ntm::reg::SetDword(key + kVirtualKey, u"NoOfVirtualDevices", 2);
        const std::u16string first = key + kVirtualKey + u"\\Device1";
        const std::u16string second = key + kVirtualKey + u"\\Device2";
        // Only these two values are copied, so the second device has neither strings nor a report
        // descriptor. Equal identifiers and interface numbers are enough for the clash.
        for (const char16_t *name : {u"DeviceDescriptor", u"ConfigDescriptor1"}) {
            std::optional<ntm::reg::Value> v = ntm::reg::GetValue(first, name);
            ntm::reg::SetValue(second, name, v->type, v->data.data(), v->data.size());
        }
    };
    usbsim::Port *port = PlugHandset();
    EXPECT_EQ(VirtualChildren(port).size(), 2u);
    EXPECT_EQ(Children(port).size(), 5u);
    // The second device's functions stay in the list but are marked with an exclamation mark and
    // have no child. That makes seven entries for five children.
    EXPECT_EQ(ListText(Bus(port)->FunctionList), "0+1:k1, 2+3:k1, 4:k1, 0:k0, 1:k0, 0!:k0, 1!:k0");
    Unplug(port);
}

// Changes nothing but the system code: the registry still describes the virtual device, so a
// missing virtual child can only come from the code. The base constructor sets 5 first and this
// one then overwrites it.
class LaterSystemVirtualChildTest : public VirtualChildTest {
public:
    LaterSystemVirtualChildTest() { boot_.osVersionCode = 7; }
};

TEST_F(LaterSystemVirtualChildTest, NoVirtualChildFromCodeSevenOn)
{
    usbsim::Port *port = PlugHandset();
    // An existing but empty collection differs from the null pointer that other tests see once the
    // virtual devices have been torn down.
    ASSERT_NE(Bus(port)->VirtualDevices, nullptr) << "an empty collection";
    EXPECT_EQ(Children(port).size(), 3u);
    EXPECT_TRUE(VirtualChildren(port).empty());
    Unplug(port);
}

/* ---- The answers ---- */

struct UrbCase {
    const char *name;
    // Gets the fixture's buffer already cleared, and may fill it to prove that the child writes to
    // it or leaves it alone.
    std::function<UrbPtr(uint8_t *buffer)> make;
    // Expected both as the final status of the IRP and as the return value of the dispatch, which
    // shows that none of these requests is left pending.
    NTSTATUS status;
    // The status in the URB header, compared apart from the IRP status because the two can
    // disagree: a refused request may leave it at pending or at zero.
    LONG urbStatus;
    // Left null for rows where the two statuses say everything.
    std::function<void(PURB urb, const uint8_t *buffer)> check;
};

/* Each URB of the table answered from the model of the HID child's virtual device. */
TEST_F(VirtualChildTest, TheChildAnswersFromTheVirtualDevice)
{
    // The URB status shows how far a refused request got. Zero goes with STATUS_NOT_SUPPORTED, for
    // a function or length turned away at the start; pending means the URB was marked but got no
    // final status. The class and vendor refusals carry an NTSTATUS value instead: 0xC0000001 is
    // STATUS_UNSUCCESSFUL and 0xC00000BB is STATUS_NOT_SUPPORTED.
    const UrbCase cases[] = {
        {"the device descriptor with one configuration",
         [](uint8_t *b) { return DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, b, 64); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         [](PURB u, const uint8_t *b) {
             // The length field goes in as 64 and comes back as the number of bytes copied, 18 for
             // a device descriptor.
             EXPECT_EQ(u->UrbControlDescriptorRequest.TransferBufferLength, 18u);
             auto *d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR *>(b);
             EXPECT_EQ(d->idProduct, 0x0799);
             EXPECT_EQ(d->bNumConfigurations, 1);
         }},
        {"the function's configuration",
         [](uint8_t *b) {
             return DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, b, 64);
         },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         [](PURB u, const uint8_t *b) {
             // The total length is little-endian in bytes 2 and 3. It comes to 41: configuration
             // 9, interface 9, HID descriptor 9 and two endpoints of 7. The vendor interface's 9 +
             // 7 = 16 bytes are left out, so the child shows its driver a configuration rebuilt
             // for its own function.
             const ULONG total = b[2] | b[3] << 8;
             EXPECT_EQ(u->UrbControlDescriptorRequest.TransferBufferLength, total);
             EXPECT_EQ(total, 9u + 9 + 9 + 7 + 7) << "the HID interface alone";
         }},
        {"a string refused",
         [](uint8_t *b) { return DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE, 1, b, 64); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_PENDING, nullptr},
        {"the report descriptor",
         [](uint8_t *b) { return DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0x22, 0, b, 64); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         [](PURB u, const uint8_t *b) {
             EXPECT_EQ(u->UrbControlDescriptorRequest.TransferBufferLength, kReport.size());
             EXPECT_EQ(Bytes(b, b + kReport.size()), kReport);
         }},
        {"the HID descriptor: nothing copied",
         [](uint8_t *b) { return DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0x21, 0, b, 64); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         [](PURB u, const uint8_t *b) {
             // The length stays as requested although no data arrives, so a driver cannot tell
             // from it that the buffer is unchanged. The zero checked next is the one from the
             // clearing before each case.
             EXPECT_EQ(u->UrbControlDescriptorRequest.TransferBufferLength, 64u);
             EXPECT_EQ(b[0], 0);
         }},
        {"SET_REPORT", [](uint8_t *b) { return VendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0x09, 0x0200, 1, b, 1, false); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, nullptr},
        {"SET_IDLE", [](uint8_t *) { return VendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0x0A, 0, 1, nullptr, 0, false); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, nullptr},
        {"GET_REPORT refused", [](uint8_t *b) { return VendorOrClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0x01, 0x0100, 1, b, 8); },
         STATUS_UNSUCCESSFUL, (LONG)0xC0000001, nullptr},
        {"a vendor request refused", [](uint8_t *b) { return VendorOrClassUrb(URB_FUNCTION_VENDOR_DEVICE, 0x01, 0, 0, b, 8); },
         STATUS_UNSUCCESSFUL, (LONG)0xC00000BB, nullptr},
        {"CLEAR_FEATURE(ENDPOINT_HALT)",
         [](uint8_t *) { return FeatureUrb(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, 0x82); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, nullptr},
        {"a pipe reset",
         [](uint8_t *) { return PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, (USBD_PIPE_HANDLE)3); },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, nullptr},
        {"the configuration value before a selection",
         [](uint8_t *b) {
             // A nonzero filler: without it, the zero expected below could be left over from the
             // clearing and would not prove that the child wrote the byte.
             b[0] = 0xEE;
             return GetConfigurationUrb(b, 1);
         },
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](PURB, const uint8_t *b) { EXPECT_EQ(b[0], 0); }},
        {"SELECT_INTERFACE", [](uint8_t *) { return SelectInterfaceUrb((USBD_CONFIGURATION_HANDLE)1, 1, 0, 2); },
         STATUS_UNSUCCESSFUL, USBD_STATUS_PENDING, nullptr},
        {"function 0x2A", [](uint8_t *) { return std::make_shared<UrbBuffer>(136, 0x2A); }, STATUS_NOT_SUPPORTED, 0, nullptr},
        {"shorter than its entry",
         [](uint8_t *b) {
             auto u = DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, b, 64);
             // The URB is otherwise the one that succeeds in the first row; only the length in its
             // header is lowered. The refusal therefore rests on the length alone.
             u->Urb()->UrbHeader.Length = 100;
             return u;
         },
         STATUS_NOT_SUPPORTED, 0, nullptr},
        {"a reserved function", [](uint8_t *) { return std::make_shared<UrbBuffer>(24, 0x16); }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_PENDING, nullptr},
    };
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT hid = VirtualChildren(port).at(1);
    // All rows go to the same child in table order. The row that reads the configuration value
    // before a selection holds only because no earlier row selects a configuration.
    for (const UrbCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps bytes copied for one row from passing as the answer to the next, and is what the
        // row with nothing copied relies on.
        memset(buffer_, 0, sizeof buffer_);
        UrbPtr urb = c.make(buffer_);
        ChildRequestPtr r = ChildRequest::Send(hid, urb);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), c.status);
        EXPECT_EQ(r->Returned(), c.status);
        EXPECT_EQ(urb->Status(), c.urbStatus);
        if (c.check)
            c.check(urb->Urb(), buffer_);
    }
    EXPECT_TRUE(Urbs(port, URB_FUNCTION_CLASS_INTERFACE).empty()) << "nothing reaches the handset";
    EXPECT_TRUE(Urbs(port, URB_FUNCTION_VENDOR_DEVICE).empty());
    Unplug(port);
}

/* The internal codes: a URB, a port reset and an idle notification are taken, every other code
 * refused; device control is refused; every other major function is completed with the status
 * it carries, which is also what the dispatch returns. */
TEST_F(VirtualChildTest, CodesAndMajorFunctions)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT hid = VirtualChildren(port).at(1);
    USB_IDLE_CALLBACK_INFO idle{};
    // The last row is the URB code with 0x4000 added, which in CTL_CODE's layout is the read
    // access bit (1 << 14). Its refusal shows that the whole code is compared, not just the
    // function number.
    const struct {
        ULONG code;
        PVOID argument;
        NTSTATUS status;
    } codes[] = {
        {IOCTL_INTERNAL_USB_RESET_PORT, nullptr, STATUS_SUCCESS},
        {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &idle, STATUS_SUCCESS},
        {IOCTL_INTERNAL_USB_GET_PORT_STATUS, buffer_, STATUS_UNSUCCESSFUL},
        {IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, STATUS_UNSUCCESSFUL},
        {IOCTL_CHILD_CYCLE_PORT, nullptr, STATUS_UNSUCCESSFUL},
        {CTL_CODE(FILE_DEVICE_USB, 0x3FF, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, STATUS_UNSUCCESSFUL},
        {IOCTL_INTERNAL_USB_SUBMIT_URB | 0x4000, nullptr, STATUS_UNSUCCESSFUL},
    };
    for (const auto &c : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        ChildRequestPtr r = ChildRequest::SendCode(hid, c.code, c.argument);
        // Checked without a wait, so a request that was only queued would fail here. For the idle
        // notification this means it is not held until the device goes idle.
        EXPECT_TRUE(r->Done()) << "completed at once";
        EXPECT_EQ(r->Status(), c.status);
    }
    EXPECT_EQ(SendToChild(hid, IRP_MJ_POWER, IRP_MN_WAIT_WAKE), STATUS_SUCCESS) << "a wait-wake at once";

    Outcome control = SendMajor(hid, IRP_MJ_DEVICE_CONTROL, STATUS_SUCCESS);
    // The dispatch returns pending although the request ends in a refusal, so the reason is found
    // only in the status block. The create requests below differ: there both values are the same.
    EXPECT_EQ(control.returned, STATUS_PENDING);
    EXPECT_EQ(control.status, STATUS_INVALID_PARAMETER);
    // Success and two different errors are tried, so a fixed status in the dispatch could not
    // satisfy all three passes.
    for (NTSTATUS carried : {STATUS_SUCCESS, STATUS_NOT_SUPPORTED, STATUS_ACCESS_DENIED}) {
        Outcome create = SendMajor(hid, IRP_MJ_CREATE, carried);
        EXPECT_EQ(create.status, carried);
        EXPECT_EQ(create.returned, carried) << "the status it was completed with";
    }
    Unplug(port);
}

/* Configuration selection: the handles are the model's (configuration 1, interfaces from 2,
 * pipes from 3 across entries) with the endpoints' values; deselection clears the value. */
TEST_F(VirtualChildTest, SelectionGivesTheModelsHandles)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT hid = VirtualChildren(port).at(1);
    // The request is built from the device's full configuration with both interfaces, not from the
    // shortened one that the child itself reports.
    const Bytes configuration = VirtualConfiguration();
    // Each triple starts with the interface number and ends with the number of pipes: interface 1
    // with its two endpoints.
    UrbPtr select = SelectConfigurationUrb(&configuration, {{1, 0, 2}});
    ASSERT_EQ(SendAndWait(hid, select), STATUS_SUCCESS);
    EXPECT_EQ(select->Status(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(select->Urb()->UrbSelectConfiguration.ConfigurationHandle, (USBD_CONFIGURATION_HANDLE)1);
    PUSBD_INTERFACE_INFORMATION entry = EntryOf(select->Urb(), 0);
    EXPECT_EQ(entry->InterfaceHandle, (USBD_INTERFACE_HANDLE)2);
    EXPECT_EQ(entry->Class, 0x03);
    EXPECT_EQ(entry->SubClass, 0x01);
    EXPECT_EQ(entry->Protocol, 0x02);
    EXPECT_EQ(entry->Pipes[0].PipeHandle, (USBD_PIPE_HANDLE)3);
    EXPECT_EQ(entry->Pipes[0].EndpointAddress, 0x82);
    EXPECT_EQ(entry->Pipes[0].MaximumPacketSize, 8);
    EXPECT_EQ(entry->Pipes[0].Interval, 10);
    EXPECT_EQ(entry->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(entry->Pipes[1].PipeHandle, (USBD_PIPE_HANDLE)4);
    EXPECT_EQ(entry->Pipes[1].EndpointAddress, 0x03);
    EXPECT_TRUE(Urbs(port, URB_FUNCTION_SELECT_INTERFACE).empty()) << "nothing reaches the handset";

    uint8_t value = 0;
    // The value is the one the configuration was built with in VirtualConfiguration; before a
    // selection the child answers 0.
    ASSERT_EQ(SendAndWait(hid, GetConfigurationUrb(&value, 1)), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    // Interface 0 does not belong to the HID child, yet it can be selected through it, as the
    // lookup covers the whole virtual device. The first entry gets interface handle 2 and pipe 3,
    // the second interface handle 3 and pipes 4 and 5. Handles of different kinds may thus have
    // the same number, and a pipe's handle depends on its position in the request.
    UrbPtr both = SelectConfigurationUrb(&configuration, {{0, 0, 1}, {1, 0, 2}});
    ASSERT_EQ(SendAndWait(hid, both), STATUS_SUCCESS);
    EXPECT_EQ(EntryOf(both->Urb(), 0)->Pipes[0].PipeHandle, (USBD_PIPE_HANDLE)3);
    EXPECT_EQ(EntryOf(both->Urb(), 1)->InterfaceHandle, (USBD_INTERFACE_HANDLE)3);
    EXPECT_EQ(EntryOf(both->Urb(), 1)->Pipes[1].PipeHandle, (USBD_PIPE_HANDLE)5) << "counted across entries";

    // There is no interface 5. The next request names interface 1 but asks for three pipes where
    // it has two endpoints.
    UrbPtr missing = SelectConfigurationUrb(&configuration, {{5, 0, 1}});
    EXPECT_EQ(SendAndWait(hid, missing), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(missing->Status(), USBD_STATUS_INVALID_PARAMETER);
    UrbPtr tooManyPipes = SelectConfigurationUrb(&configuration, {{1, 0, 3}});
    EXPECT_EQ(SendAndWait(hid, tooManyPipes), STATUS_INVALID_PARAMETER);

    // A selection without a configuration descriptor deselects, as in the USB driver interface.
    ASSERT_EQ(SendAndWait(hid, SelectConfigurationUrb(nullptr, {})), STATUS_SUCCESS);
    // Overwrites the 1 read earlier with a value that the child does not return, so the zero below
    // must have been written by it.
    value = 0xEE;
    ASSERT_EQ(SendAndWait(hid, GetConfigurationUrb(&value, 1)), STATUS_SUCCESS);
    EXPECT_EQ(value, 0) << "deselected";
    Unplug(port);
}

/* An entry whose Length cannot hold the pipes it names is refused before any of its fields is
 * written: its pipes would lie past the end of the request. */
TEST_F(VirtualChildTest, AnEntryTooShortForItsPipesIsRefusedUntouched)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT hid = VirtualChildren(port).at(1);
    const Bytes configuration = VirtualConfiguration();
    // Built for one pipe so that Length covers just one. Raising the count to 2 afterwards matches
    // the interface's two endpoints, so the request cannot be refused for too many pipes, only for
    // its short entry.
    UrbPtr select = SelectConfigurationUrb(&configuration, {{1, 0, 1}});
    PUSBD_INTERFACE_INFORMATION entry = EntryOf(select->Urb(), 0);
    entry->NumberOfPipes = 2;   /* its Length holds one */
    EXPECT_EQ(SendAndWait(hid, select), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(select->Status(), USBD_STATUS_INVALID_PARAMETER);
    // These fields are filled in by a successful selection; finding them still empty shows that
    // the entry was checked before the first write.
    EXPECT_EQ(entry->InterfaceHandle, nullptr);
    EXPECT_EQ(entry->Class, 0);
    EXPECT_EQ(entry->Pipes[0].PipeHandle, nullptr);
    Unplug(port);
}

/* ---- Transfers ---- */

/* A transfer stays pending until an abort; power events stop the device until D0; a cancel
 * completes one; the removal events fail the rest; nothing reaches the handset. */
TEST_F(VirtualChildTest, TransfersEndOnlyByAbortPowerRemovalOrCancel)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT hid = VirtualChildren(port).at(1);
    // No driver is bound in this test, so the child would otherwise stay unstarted.
    StartChild(hid);

    ChildRequestPtr first = Transfer(hid);
    EXPECT_EQ(first->Returned(), STATUS_PENDING);
    EXPECT_EQ(first->Urb()->UrbHeader.Status, USBD_STATUS_PENDING);
    EXPECT_FALSE(first->Wait(10 * ntm::kSecond)) << "no data ever";
    UrbPtr abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, (USBD_PIPE_HANDLE)3);
    EXPECT_EQ(SendAndWait(hid, abort), STATUS_SUCCESS);
    EXPECT_EQ(abort->Status(), USBD_STATUS_SUCCESS);
    // Checked without a wait: by the time the abort has completed, the transfer it ended must be
    // completed too.
    ASSERT_TRUE(first->Done());
    EXPECT_EQ(first->Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(first->Information(), 0u);

    ChildRequestPtr cancelled = Transfer(hid);
    EXPECT_TRUE(cancelled->Cancel());
    ASSERT_TRUE(cancelled->Wait());
    // Only the cancel gives this status. Transfers ended by an abort, a power change or a removal
    // event finish with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);

    ChildRequestPtr beforeD3 = Transfer(hid);
    ASSERT_EQ(SetDevicePower(hid, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_TRUE(beforeD3->Done());
    EXPECT_EQ(beforeD3->Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FdoOf(hid)->DevicePowerState, (ULONG)PowerDeviceD3);
    // Sent to a device already in D3, the transfer fails at once instead of being queued, and its
    // URB says that the device is gone.
    ChildRequestPtr inD3 = Transfer(hid);
    ASSERT_TRUE(inD3->Done());
    EXPECT_EQ(inD3->Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(inD3->Urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    ASSERT_EQ(SetDevicePower(hid, PowerDeviceD0), STATUS_SUCCESS);
    ChildRequestPtr afterD0 = Transfer(hid);
    EXPECT_FALSE(afterD0->Done()) << "taken again";

    // The query already fails what is pending, although the system may still stay awake. It does
    // not block later transfers, which the next one shows by pending; the set request further down
    // does both.
    ASSERT_EQ(SystemPower(hid, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_TRUE(afterD0->Done()) << "failed when the system is to sleep";
    EXPECT_EQ(afterD0->Status(), STATUS_UNSUCCESSFUL);
    ChildRequestPtr afterQuery = Transfer(hid);
    EXPECT_FALSE(afterQuery->Done()) << "a query does not stop the device";
    ASSERT_EQ(SystemPower(hid, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_TRUE(afterQuery->Done()) << "failed when the system sleeps";
    EXPECT_TRUE(Transfer(hid)->Done()) << "stopped until D0";
    // Sent in the order of a wake: first the system state, then the device's D0, which is what
    // lets transfers be taken again.
    ASSERT_EQ(SystemPower(hid, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_EQ(SetDevicePower(hid, PowerDeviceD0), STATUS_SUCCESS);

    ChildRequestPtr atQuery = Transfer(hid);
    // Fails the pending transfer and also turns new ones away while the removal is undecided,
    // hence the cancel request after the next checks.
    EXPECT_EQ(SendToChild(hid, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_TRUE(atQuery->Done());
    ChildRequestPtr whilePending = Transfer(hid);
    ASSERT_TRUE(whilePending->Done());
    EXPECT_EQ(whilePending->Urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(SendToChild(hid, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);

    ChildRequestPtr atRelations = Transfer(hid);
    // A query for removal relations counts as a sign that the device is going away, so it fails
    // the transfer and stops the child. The status of the query itself is not checked.
    SendToChild(hid, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; });
    ASSERT_TRUE(atRelations->Done());
    EXPECT_TRUE(Transfer(hid)->Done()) << "stopped until D0";
    ASSERT_EQ(SetDevicePower(hid, PowerDeviceD0), STATUS_SUCCESS);

    // Makes an allocation with the bus driver's pool tag fail, so that the transfer cannot be
    // queued. The failure arrives through completion: the dispatch has still returned pending, and
    // the URB reports that there was no memory.
    ntm::FailPoolAllocation(1, Fdo(port)->PoolTag);
    ChildRequestPtr unqueued = Transfer(hid);
    // Cleared before the assertions, since a failing ASSERT would return from the test with the
    // failure still armed.
    ntm::ClearPoolFailures();
    ASSERT_TRUE(unqueued->Done());
    EXPECT_EQ(unqueued->Returned(), STATUS_PENDING);
    EXPECT_EQ(unqueued->Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unqueued->Urb()->UrbHeader.Status, USBD_STATUS_NO_MEMORY);

    // Left pending on purpose so that the unplug has a request to finish.
    ChildRequestPtr atUnplug = Transfer(hid);
    EXPECT_FALSE(atUnplug->Done());
    EXPECT_TRUE(Urbs(port, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).empty());
    Unplug(port);
    ASSERT_TRUE(atUnplug->Done()) << "no request lost at the removal";
    EXPECT_EQ(atUnplug->Status(), STATUS_UNSUCCESSFUL);
}

/* After the bus device's stop the virtual device is gone: every request that needs it fails,
 * the children stay, and their functions no longer lead into its freed tree. */
TEST_F(VirtualChildTest, AfterTheBusStopRequestsNeedingTheDeviceFail)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT hid = VirtualChildren(port).at(1);
    StartChild(hid);
    ChildRequestPtr pending = Transfer(hid);
    // A rebalance stops the bus device and starts it again. The virtual devices are freed by the
    // stop and not rebuilt by the start, while the child device objects survive.
    ASSERT_EQ(ntm::pnp::Rebalance(port->Pdo()), STATUS_SUCCESS);
    ASSERT_TRUE(pending->Done());
    EXPECT_EQ(pending->Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Bus(port)->VirtualDevices, nullptr);
    EXPECT_EQ(VirtualChildren(port).size(), 2u);
    auto *function = static_cast<FunctionRecord *>(FdoOf(hid)->DriverExtension);
    EXPECT_EQ(function->Interface, nullptr);

    ChildRequestPtr transfer = Transfer(hid);
    ASSERT_TRUE(transfer->Done());
    EXPECT_EQ(transfer->Status(), STATUS_UNSUCCESSFUL);
    // The same abort succeeds while the virtual device exists; here there is no pipe state left
    // for it to act on.
    EXPECT_EQ(SendAndWait(hid, PipeUrb(URB_FUNCTION_ABORT_PIPE, (USBD_PIPE_HANDLE)3)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SendAndWait(hid, DescriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                             buffer_, 18)),
              STATUS_UNSUCCESSFUL);
    const Bytes configuration = VirtualConfiguration();
    // Answers as for an interface that does not exist, unlike the requests above, which fail with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(SendAndWait(hid, SelectConfigurationUrb(&configuration, {{1, 0, 2}})), STATUS_INVALID_PARAMETER);
    ULONG_PTR text = 0;
    EXPECT_EQ(SendToChild(hid, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT,
                          [](PIO_STACK_LOCATION s) {
                              s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
                              s->Parameters.QueryDeviceText.LocaleId = 0x409;
                          },
                          &text),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(text, 0u);

    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntilIdle();
    EXPECT_EQ(Children(port).size(), 5u) << "nothing made again for a function whose device is gone";
    Unplug(port);
}

/* ---- Removal ---- */

/* A virtual child surprise-removed alone is marked missing; its removal deletes it and ends the
 * bus device's virtual devices, failing the other child's transfers first. */
TEST_F(VirtualChildTest, TheRemovalOfAMissingChildEndsTheVirtualDevices)
{
    BindVirtualFunctions();
    usbsim::Port *port = PlugHandset();
    std::vector<PDEVICE_OBJECT> virtuals = VirtualChildren(port);
    PDEVICE_OBJECT vendor = virtuals.at(0), hid = virtuals.at(1);
    EXPECT_EQ(ntm::pnp::FindNode(hid)->state, ntm::pnp::NodeState::Started);
    ChildRequestPtr other = Transfer(hid);
    // Both children use pipe handle 3, yet each transfer belongs to the child it was sent to.
    ChildRequestPtr own = ChildRequest::Send(vendor, BulkUrb((USBD_PIPE_HANDLE)3, buffer_, 8, true));
    EXPECT_FALSE(other->Done() || own->Done());

    // Only the vendor child is removed; the handset stays plugged in and the HID child keeps its
    // device object.
    ntm::pnp::SurpriseRemoveDevice(vendor);
    ntm::RunUntilIdle();
    ASSERT_TRUE(own->Done());
    ASSERT_TRUE(other->Done()) << "failed before its device was destroyed";
    EXPECT_EQ(other->Status(), STATUS_UNSUCCESSFUL);
    // The collection goes as a whole although one of its children remains. From here on the HID
    // child has no device behind it, and the unplug below has to remove it in that state.
    EXPECT_EQ(Bus(port)->VirtualDevices, nullptr);
    EXPECT_EQ(Bus(port)->ChildCount, 4u);
    EXPECT_EQ(VirtualChildren(port), std::vector<PDEVICE_OBJECT>{hid});
    Unplug(port);
}

/* Removal orders with transfers pending on both virtual children: children first, or the bus
 * first, which leaves them orphans whose own removal touches nothing of the bus (the real
 * children, without a driver here, are never started: they get their removal after the bus
 * device's too). */
TEST_F(VirtualChildTest, EveryRemovalOrderLosesNoRequest)
{
    BindVirtualFunctions();
    for (ntm::pnp::RemovalOrder order : {ntm::pnp::RemovalOrder::ChildrenFirst, ntm::pnp::RemovalOrder::ParentFirst}) {
        SCOPED_TRACE(order == ntm::pnp::RemovalOrder::ParentFirst ? "bus first" : "children first");
        usbsim::Port *port = PlugHandset();
        std::vector<PDEVICE_OBJECT> virtuals = VirtualChildren(port);
        std::vector<ChildRequestPtr> pending;
        for (PDEVICE_OBJECT child : virtuals) {
            EXPECT_EQ(ntm::pnp::FindNode(child)->state, ntm::pnp::NodeState::Started);
            pending.push_back(ChildRequest::Send(child, BulkUrb((USBD_PIPE_HANDLE)3, buffer_, 8, true)));
            // The vendor interface has a single endpoint, yet a transfer on handle 4 pends on its
            // child as well. With two per child, four requests must be accounted for.
            pending.push_back(ChildRequest::Send(child, BulkUrb((USBD_PIPE_HANDLE)4, buffer_, 8, true)));
        }
        for (const ChildRequestPtr &r : pending)
            ASSERT_FALSE(r->Done());
        // Read while the handset is still attached, because the removal below needs the device
        // object after the port has lost its device.
        PDEVICE_OBJECT pdo = port->Pdo();
        // The unplug plays the hardware and the call after it the PnP manager, with the order
        // under test. Together they stand in for the fixture's Unplug, which could not choose the
        // order.
        usbsim::SurpriseUnplug(port);
        ntm::pnp::SurpriseRemoveDevice(pdo, order);
        ntm::RunUntil([] { return ntm::pnp::Idle(); });
        for (const ChildRequestPtr &r : pending) {
            ASSERT_TRUE(r->Done());
            EXPECT_EQ(r->Status(), STATUS_UNSUCCESSFUL);
        }
        // A driver is unloaded only when its last device object is deleted, so a single leaked
        // child would keep it found here. The next pass then starts with the driver loaded afresh.
        EXPECT_EQ(ntm::FindDriver("qm71bus"), nullptr) << "unloaded: no device object of it is left";
        EXPECT_TRUE(ntm::Stops().empty());
        Unplug(port);
    }
}

}  // namespace
}  // namespace bustest
