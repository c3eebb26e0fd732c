/* The CDC test driver on a simulated USB device, with its recording notification client. */
#include "cdc_fixture.h"

#include <ntmodel/registry.h>
#include <qm71support_control.h>

#include "usb_driver_test.h"

#include <cstdio>

namespace cdctest {

namespace {

// Runs a framework driver against a simulated USB device and records each client notification as
// text. SetUp publishes the running test in g_test and starts the driver; Plug then leads through
// AddDevice, which writes the registry values and remembers the framework device, to StartDevice,
// which registers a client table and may start notifications. The client routines append to
// calls_, which TakeCalls hands over and empties. The free functions build the devices,
// configurations and notification bytes the tests feed in.
const char *const kService = "cdctest";

// The driver and client routines are plain function pointers with no fixture argument, so they
// find the test here. Only one test can run at a time, and the pointer must be valid whenever the
// driver may be called.
CdcTest *g_test = nullptr;

// Appends the low byte first, as USB fields are laid out: 0x0110 becomes 10 01.
void PutWord(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v & 0xFF));
    b.push_back((uint8_t)(v >> 8));
}

std::string Hex(const uint8_t *data, size_t n)
{
    std::string text;
    // Room for exactly a space, two hex digits and the terminator.
    char byte[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    return text;
}

}  // namespace

/* The test driver's routines, reaching the running test through g_test. */
struct FixtureAccess {
    static CdcTest &T() { return *g_test; }

    /* A client routine's note; a context other than the slot's kind is noted too. */
    static void Note(int slot, PVOID context, const std::string &text)
    {
        CdcTest &t = T();
        // Slots 9 to 16 must be called with the class object, the others with the framework
        // device. A mismatch shows up in the recorded text, as in "slot9 wrong-context i0
        // v0x0001", so a comparison of calls fails without a separate check.
        const bool objectSlot = slot >= 9 && slot <= 16;
        PVOID expected = objectSlot ? static_cast<PVOID>(t.Object()) : static_cast<PVOID>(t.device_);
        t.calls_.push_back("slot" + std::to_string(slot) + (context == expected ? "" : " wrong-context") + " " + text);
    }

    template <int Slot>
    static VOID Value(PVOID context, USHORT index, USHORT value)
    {
        char text[32];
        snprintf(text, sizeof text, "i%u v0x%04x", index, value);
        Note(Slot, context, text);
    }

    template <int Slot>
    static VOID Index(PVOID context, USHORT index)
    {
        Note(Slot, context, "i" + std::to_string(index));
    }

    template <int Slot>
    static VOID Data(PVOID context, USHORT index, USHORT length, PUCHAR data)
    {
        std::string text = "i" + std::to_string(index) + " n" + std::to_string(length);
        // With length 0 the data pointer is not read and the text ends at "n0", with no trailing
        // space.
        if (length > 0)
            text += " " + Hex(data, length);
        Note(Slot, context, text);
    }

    // Gets the raw notification and decodes index and length from bytes 4 to 7, low byte first;
    // the value in bytes 2 and 3 is not recorded. *handled is only read: a nonzero value on entry
    // is noted in the text.
    static VOID Other(PVOID context, PUCHAR notification, PUCHAR handled)
    {
        char text[48];
        snprintf(text, sizeof text, "%02x %02x i%u n%u", notification[0], notification[1],
                 (unsigned)(notification[4] | notification[5] << 8), (unsigned)(notification[6] | notification[7] << 8));
        Note(17, context, std::string(text) + (*handled == 0 ? "" : " handled-set"));
    }

    static const CdcNotificationClientTable FullTable;
    static const CdcNotificationClientTable DeviceTable;

    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
    {
        return ORVAUSB_DriverEntry(&Descriptor, driver, path);
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        CdcTest &t = T();
        const std::u16string key = ntm::pnp::DriverKeyPath(pdo);
        // Values left in the key by an earlier plug would otherwise carry over. The framework's
        // parameters are deleted first, then the test's own are written, all before the
        // framework's AddDevice runs.
        for (const ParameterTableEntry &entry : FrameworkParameterTable)
            ntm::reg::DeleteValue(key, ntm::U16(entry.Name));
        for (const auto &value : t.values_)
            ntm::reg::SetDword(key, value.first, value.second);
        // Makes Urbs count only from this add onwards.
        usbsim::ClearLog();
        NTSTATUS status = ORVAUSB_AddDevice(&Descriptor, driver, pdo);
        if (NT_SUCCESS(status))
            t.device_ = pdo->AttachedDevice;
        // Runs even when the add failed, in which case this call has not set device_.
        if (t.afterAdd_)
            t.afterAdd_();
        return status;
    }

    static NTSTATUS DeviceAdded(PDEVICE_OBJECT device)
    {
        FdoOf(device)->DriverExtension = &T();
        return STATUS_SUCCESS;
    }

    static VOID DeviceDeleted(PDEVICE_OBJECT device)
    {
        FdoOf(device)->DriverExtension = nullptr;
        // Clears the pointer only if it still names this device, so a late deletion cannot wipe a
        // newer one.
        if (T().device_ == device)
            T().device_ = nullptr;
    }

    /* As the port's start hook: register the client table, then start the notifications. */
    static NTSTATUS StartDevice(PDEVICE_OBJECT device)
    {
        CdcTest &t = T();
        auto *object = static_cast<CdcClassObject *>(FdoOf(device)->ClassObject);
        if (object == nullptr)
            return STATUS_UNSUCCESSFUL;
        // Must precede the notification start, so that the first notification already finds the
        // table.
        object->NotificationClient =
            t.client_ == Client::Full ? &FullTable : t.client_ == Client::DeviceSlots ? &DeviceTable : nullptr;
        // The result is kept apart and the start still succeeds, so a test can examine a failed
        // notification start on a live device. If the start is skipped, notificationStart_ stays
        // STATUS_PENDING.
        if (t.startNotifications_)
            t.notificationStart_ = ORVACDC_StartNotificationProcessing(object);
        return STATUS_SUCCESS;
    }

    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp)
    {
        // Read before the handler runs, because the IRP may be completed and its stack location no
        // longer valid afterwards.
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        NTSTATUS status = ntm::OsVersionCode() == OS_VERSION_LEGACY ? ORVAUSB_HandleLegacyPnp(device, irp)
                                                                    : ORVAUSB_HandlePnp(device, irp);
        if (minor == IRP_MN_START_DEVICE)
            T().startStatus_ = status;
        return status;
    }

    static const InterfaceBinding Bindings[];
    static const DriverDescriptor Descriptor;
};

// Each template argument must equal the entry's position in the table, since it is the slot number
// that gets recorded.
const CdcNotificationClientTable FixtureAccess::FullTable = {
    CDC_CLIENT_TABLE_SIGNATURE, Value<1>, Index<2>, Value<3>, Index<4>, Value<5>, Data<6>, Data<7>, Data<8>,
    Value<9>, Index<10>, Value<11>, Index<12>, Value<13>, Data<14>, Data<15>, Data<16>, Other,
    CDC_CLIENT_TABLE_END_SIGNATURE,
};

const CdcNotificationClientTable FixtureAccess::DeviceTable = {
    CDC_CLIENT_TABLE_SIGNATURE, Value<1>, Index<2>, Value<3>, Index<4>, Value<5>, Data<6>, Data<7>, Data<8>,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, Other,
    CDC_CLIENT_TABLE_END_SIGNATURE,
};

const InterfaceBinding FixtureAccess::Bindings[] = {
    {&CdcMatchKey, NULL, NULL, NULL, NULL}, /* the CDC communication interface */
    {NULL, NULL, NULL, NULL, NULL},         /* end of the table */
};

// Hooks not assigned here stay null from the zero initialization. Pnp serves both dispatch entries
// and picks the framework handler itself by OS version.
const DriverDescriptor FixtureAccess::Descriptor = [] {
    DriverDescriptor d = {};
    d.Signature = DRIVER_DESCRIPTOR_SIGNATURE;
    d.AddDevice = AddDevice;
    d.DeviceAdded = DeviceAdded;
    d.DeviceDeleted = DeviceDeleted;
    d.StartDevice = StartDevice;
    d.InterfaceBindings = Bindings;
    d.DeviceType = FILE_DEVICE_UNKNOWN;
    d.Pnp = Pnp;
    d.LegacyPnp = Pnp;
    d.Reserved3 = 1;
    d.EndSignature = DRIVER_DESCRIPTOR_END_SIGNATURE;
    return d;
}();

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

Bytes CdcConfiguration(uint8_t subClass, const std::vector<Bytes> &functional, uint16_t notifyPacket, bool commLast)
{
    desc::Config config(1);
    // Captures the builder by reference, so the data interface lands wherever the call is made,
    // before or after the communication interface.
    auto data = [&] {
        config.Interface(1, 0, 0x0A, 0, 0).Endpoint(kDataIn, desc::kBulk, 64).Endpoint(kDataOut, desc::kBulk, 64);
    };
    if (commLast)
        data();
    config.Interface(0, 0, CDC_INTERFACE_CLASS, subClass, 1);
    // The endpoint goes ahead of the functional descriptors here, so that the last of those ends
    // the configuration.
    if (commLast)
        config.Endpoint(kNotifyEndpoint, desc::kInterrupt, notifyPacket, 16);
    for (const Bytes &d : functional)
        config.Raw(d);
    if (!commLast) {
        config.Endpoint(kNotifyEndpoint, desc::kInterrupt, notifyPacket, 16);
        data();
    }
    return config.Build();
}

std::vector<Bytes> AcmDescriptors()
{
    return {desc::CdcHeader(0x0110), desc::CdcAcm(0x07), desc::CdcUnion(0, {1})};
}

// Builds an eight-byte header followed by the data, with the length field taken from the data's
// size. For a1, 7f, value 0, index 0 and no data the result is a1 7f 00 00 00 00 00 00.
Bytes Notification(uint8_t requestType, uint8_t code, uint16_t value, uint16_t index, const Bytes &data)
{
    Bytes b{requestType, code};
    PutWord(b, value);
    PutWord(b, index);
    PutWord(b, (uint16_t)data.size());
    desc::Append(b, data);
    return b;
}

void CdcTest::SetUp()
{
    ModelTest::SetUp();
    ntm::support::Reset();
    g_test = this;
    qm71test::StartUsbDriverTest(kService, FixtureAccess::DriverEntry, kVendorId, kProductId);
}

void CdcTest::TearDown()
{
    // The driver stops before g_test is cleared, because DeviceDeleted still reaches the test
    // through it.
    qm71test::StopUsbDriverTest(kService);
    g_test = nullptr;
    ModelTest::TearDown();
}

PDEVICE_OBJECT CdcTest::Plug(std::shared_ptr<usbsim::Device> device,
                             const std::function<void(usbsim::Port *)> &beforeStart)
{
    plugged_ = device;
    // Both results are reset so that one from an earlier plug cannot pass for this one's.
    startStatus_ = STATUS_PENDING;
    notificationStart_ = STATUS_PENDING;
    qm71test::PlugUntilAdded(device, &port_, beforeStart);
    /* Long enough for the notification pipe's reset and first read. */
    ntm::AdvanceTime(50 * ntm::kMillisecond);
    return device_;
}

PDEVICE_OBJECT CdcTest::PlugModem(const usbsim::CdcModemOptions &options, usbsim::Speed speed)
{
    modem_ = std::make_shared<usbsim::CdcAcmModem>(options);
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kVendorId;
    device->Fields().productId = kProductId;
    device->speed = speed;
    device->AddFunction(modem_);
    return Plug(device);
}

void CdcTest::Unplug()
{
    // Without a plugged port this step is skipped, so a repeated Unplug is harmless. A failed
    // removal is reported but does not end the function, and the port is forgotten either way.
    if (port_ != nullptr && !qm71test::UnplugUntilRemoved(port_))
        ADD_FAILURE() << "the Plug and Play manager did not finish removing the device";
    port_ = nullptr;
    ntm::RunUntilIdle();
}

NTSTATUS CdcTest::AtPassive(const std::function<NTSTATUS()> &fn, LONGLONG timeout)
{
    bool returned = false;
    // The separate flag tells a timeout from a call that returned a failure status of its own.
    NTSTATUS status = qm71test::RunAtPassive(fn, timeout, &returned);
    if (!returned)
        ADD_FAILURE() << "the driver call did not return";
    return status;
}

CdcClassObject *CdcTest::Object() const
{
    FdoExtension *fdo = Fdo();
    return fdo != nullptr ? static_cast<CdcClassObject *>(fdo->ClassObject) : nullptr;
}

std::vector<usbsim::LogEntry> CdcTest::Urbs(int function, int endpoint) const
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : usbsim::Log()) {
        // A negative endpoint matches every endpoint.
        if (e.kind == usbsim::EntryKind::Urb && e.function == function && (endpoint < 0 || e.endpoint == endpoint))
            out.push_back(e);
    }
    return out;
}

std::vector<std::string> CdcTest::TakeCalls()
{
    std::vector<std::string> calls;
    calls.swap(calls_);
    return calls;
}

}  // namespace cdctest
