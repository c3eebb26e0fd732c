/* The names an application reaches a port by: the COM name from the device key as a link, the
 * SERIALCOMM value and the COM-port interface, the Ports key's defaults written once, their
 * withdrawal at removal, and the clean-stop marker with its port cycle. */
#include "port_fixture.h"

#include <ntddser.h>
#include <ntmodel/pnp.h>

#include <optional>

namespace porttest {
namespace {

using ComNameTest = PortTest;

// Registry paths are absolute object-manager names, so each backslash is doubled in the literal
// and the text starts at \Registry. The tests both read this key and count its values, so a stray
// value under it fails them too.
const std::u16string kSerialComm = u"\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";
const std::u16string kPorts = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";
// The tables expect this same name in each row, which holds because a row unplugs its port before
// the next one is plugged. A port left over from an earlier row would push the next one to another
// name.
const std::u16string kDeviceName = u"\\Device\\qm71mdm0";

// Gives the registry data form of a string. The text "1" becomes 4 bytes with its terminator and 2
// without. Reading one unit past size() is allowed because c_str() ends in a zero unit.
std::vector<uint8_t> Utf16(const std::u16string &s, bool terminated = true)
{
    std::vector<uint8_t> bytes((s.size() + (terminated ? 1 : 0)) * sizeof(char16_t));
    memcpy(bytes.data(), s.c_str(), bytes.size());
    return bytes;
}

std::vector<uint8_t> Dword(ULONG value)
{
    std::vector<uint8_t> bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

/* The port's COM-port interfaces that are enabled. */
size_t EnabledComInterfaces(PDEVICE_OBJECT pdo)
{
    // Counts by physical device object, so an interface that belongs to another device does not
    // satisfy a test about this port.
    size_t n = 0;
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(GUID_DEVINTERFACE_COMPORT)) {
        if (i.pdo == pdo)
            n++;
    }
    return n;
}

// An absent value gives an empty optional, which lets a caller tell "not published" from
// "published as an empty string".
std::optional<std::u16string> SerialCommOf(const std::u16string &valueName)
{
    return ntm::reg::GetString(kSerialComm, valueName);
}

// Counts over the entire call log, so an expected 1 also rules out a second registration of the
// same port.
size_t SerialCalls(ntm::support::SerialCallKind kind)
{
    size_t n = 0;
    for (const ntm::support::SerialCall &c : ntm::support::SerialCalls())
        n += c.kind == kind ? 1 : 0;
    return n;
}

/* The application's side: CreateFileW on "\\.\COM7", the line set, a write that the modem in
 * loopback sends back and a read of it; the link leading to the port's device, the SERIALCOMM
 * value under the device's name, the COM-port interface and the support driver's registration;
 * after the removal none of them is left. */
TEST_F(ComNameTest, AnApplicationOpensThePortByItsComNameAndNothingIsLeftAfterTheRemoval)
{
    PortPlug plug = PortPlug().DeviceString(u"PortName", u"COM7");
    // Loopback needs the modem in data mode. Without this hook the bytes written below would not
    // come back and the read would end at its time-out with nothing.
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) {
        modem.SetDataMode(true);
        modem.Data().SetLoopback();
    };
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    // The link and the SERIALCOMM value are checked through the device's name, whereas the
    // interface and the support driver's registration are checked through this physical device
    // object.
    PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
    EXPECT_EQ(ntm::DeviceName(device), kDeviceName);
    EXPECT_EQ(ntm::LinkTarget(u"\\DosDevices\\COM7"), kDeviceName);
    EXPECT_EQ(SerialCommOf(kDeviceName), std::optional<std::u16string>(u"COM7"));
    EXPECT_EQ(EnabledComInterfaces(pdo), 1u);
    // An ASSERT, because the next two lines index the first log entry and would read past the end
    // of an empty log.
    ASSERT_EQ(SerialCalls(ntm::support::SerialCallKind::Add), 1u);
    EXPECT_EQ(ntm::support::SerialCalls()[0].device, device);
    EXPECT_EQ(ntm::support::SerialCalls()[0].pdo, pdo);

    // The handle is opened without FILE_FLAG_OVERLAPPED, so the WriteFile and ReadFile below may
    // pass a null OVERLAPPED and return when the transfer is done.
    HANDLE h = CreateFileW(L"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fdo(device)->OpenCount, 1u);
    // DCBlength has to be set before the call. The current state is read first so that fields this
    // test does not set go back to the port unchanged.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(h, &dcb));
    // A second, zeroed DCB takes the answer, so the values compared come from the port and not
    // from the structure just sent.
    DCB set{};
    set.DCBlength = sizeof set;
    ASSERT_TRUE(GetCommState(h, &set));
    EXPECT_EQ(set.BaudRate, (DWORD)CBR_115200);
    EXPECT_EQ(set.Parity, EVENPARITY);
    EXPECT_EQ(set.StopBits, TWOSTOPBITS);
    COMMTIMEOUTS timeouts{};
    // Bounds the read at 1000 ms. With the other members zero there is no interval time-out, and
    // with this one zero as well a lost byte would make ReadFile wait forever.
    timeouts.ReadTotalTimeoutConstant = 1000;
    ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
    // The array has 7 bytes, 6 characters and the terminator, so sizeof text - 1 sends 6. The
    // buffer for the answer is also 7 bytes and zeroed.
    const char text[] = "ATI3\r\n";
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text, sizeof text - 1, &n, nullptr));
    EXPECT_EQ(n, sizeof text - 1);
    char back[sizeof text] = {};
    ASSERT_TRUE(ReadFile(h, back, sizeof text - 1, &n, nullptr));
    // Builds the string from the count that ReadFile returned, so a short read gives a shorter
    // string and fails the comparison.
    EXPECT_EQ(std::string(back, n), std::string(text)) << "the modem sends the line back";
    EXPECT_TRUE(CloseHandle(h));

    Unplug(device);
    EXPECT_TRUE(ntm::LinkTarget(u"\\DosDevices\\COM7").empty());
    EXPECT_FALSE(SerialCommOf(kDeviceName));
    // Looks at the whole system rather than at one device, so an interface still enabled under any
    // device object fails here.
    EXPECT_EQ(ntm::pnp::DeviceInterfaces(GUID_DEVINTERFACE_COMPORT).size(), 0u);
    EXPECT_EQ(SerialCalls(ntm::support::SerialCallKind::Remove), 1u);
    EXPECT_TRUE(ntm::support::LiveSerialHandles().empty());
}

// One row: setup writes the registry values, inject arms a failure, and the remaining fields are
// what must be visible afterwards. A null link or serialComm is itself an expectation: the test
// then requires that nothing was made.
struct NamingCase {
    const char *name;
    ULONG osVersion;
    std::function<void(PortPlug &)> setup;
    std::function<void()> inject;          /* right before the port's creation */
    const char16_t *link;                  /* the "\DosDevices\" link made, or null */
    const char16_t *serialComm;            /* the SERIALCOMM data, or null */
    // Needed even where serialComm is null, because the test looks this name up to show that the
    // value is absent.
    const char16_t *serialCommName;        /* its value name */
    bool comInterface;
};

/* Every way the name is found or not, and what each step's failure leaves; the creation always
 * succeeds and the port is reached through its own interfaces. */
TEST_F(ComNameTest, TheComNameAndWhatIsPublishedForItAsOneTable)
{
    // Captured by reference in a row below, so it has to be declared before the table and live as
    // long as it.
    const std::u16string tooLong(300, u'C');
    // The version codes frame the accepted range: 4 and 12 publish, 3 and 13 do not. The row that
    // uses 4 therefore tests the lower edge as well as the type check, and should keep that
    // number.
    const NamingCase cases[] = {
        {"PortName", 12, [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); }, nullptr, u"COM7", u"COM7",
         u"\\Device\\qm71mdm0", true},
        {"Identifier when PortName is missing", 12, [](PortPlug &p) { p.DeviceString(u"Identifier", u"COM9"); },
         nullptr, u"COM9", u"COM9", u"\\Device\\qm71mdm0", true},
        {"a PortName of another type counts as missing", 4,
         [](PortPlug &p) {
             // The value exists but is a REG_DWORD, so the port goes on to Identifier and ends as
             // COM9. The too-long and empty rows have no Identifier to go on to and end without a
             // name.
             p.DeviceRaw(u"PortName", REG_DWORD, Dword(7));
             p.DeviceString(u"Identifier", u"COM9");
         },
         nullptr, u"COM9", u"COM9", u"\\Device\\qm71mdm0", true},
        {"a PortName too long counts as missing", 12,
         [&tooLong](PortPlug &p) { p.DeviceString(u"PortName", tooLong); }, nullptr, nullptr, u"qm71mdm1",
         u"\\Device\\qm71mdm0", true},
        {"an empty PortName counts as missing", 12, [](PortPlug &p) { p.DeviceString(u"PortName", u""); }, nullptr,
         nullptr, u"qm71mdm1", u"\\Device\\qm71mdm0", true},
        {"no name: no link, SERIALCOMM names the framework's link", 12, [](PortPlug &) {}, nullptr, nullptr,
         u"qm71mdm1", u"\\Device\\qm71mdm0", true},
        {"OsVersionCode 3 publishes nothing", 3, [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); }, nullptr,
         nullptr, nullptr, u"\\Device\\qm71mdm0", false},
        {"OsVersionCode 13 publishes nothing", 13, [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); },
         nullptr, nullptr, nullptr, u"\\Device\\qm71mdm0", false},
        {"DisableCommPortRegistration: the plain link only", 12,
         [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7").Dword(u"DisableCommPortRegistration", 1); },
         nullptr, u"qm71mdm1", nullptr, u"\\Device\\qm71mdm0", false},
        {"the interface lookup fails: nothing", 12, [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); },
         [] { ntm::InjectFailure("ORVAWH_FindIoRegisterDeviceInterface", 2, STATUS_NOT_FOUND); }, nullptr,
         nullptr, u"\\Device\\qm71mdm0", false},
        {"the state lookup fails: nothing", 12, [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); },
         [] { ntm::InjectFailure("ORVAWH_FindIoSetDeviceInterfaceState", 2, STATUS_NOT_FOUND); }, nullptr,
         nullptr, u"\\Device\\qm71mdm0", false},
        {"a failed SERIALCOMM write skips the interface", 12, [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); },
         [] { ntm::reg::FailCall("RtlWriteRegistryValue", 1, STATUS_ACCESS_DENIED, u"SerialComm"); }, u"COM7",
         nullptr, u"\\Device\\qm71mdm0", false},
        {"a failed interface registration keeps the rest", 12,
         [](PortPlug &p) { p.DeviceString(u"PortName", u"COM7"); },
         [] { ntm::InjectFailure("IoRegisterDeviceInterface", 5, STATUS_NO_SUCH_DEVICE); }, u"COM7", u"COM7",
         u"\\Device\\qm71mdm0", false},
    };
    for (const NamingCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersion);
        PortPlug plug;
        c.setup(plug);
        if (c.inject) {
            // Arming the failure here, and not before Plug, leaves it for the port's own creation
            // instead of an earlier call made while the device is set up.
            plug.beforeCreate = [&c](PDEVICE_OBJECT) { c.inject(); };
            // Failures are disarmed straight after the creation, so that the checks, the open and
            // the removal below run against working calls.
            plug.afterCreate = [](PDEVICE_OBJECT) {
                ntm::ClearInjectedFailures();
                ntm::reg::ClearFailures();
            };
        }
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr) << StatusText(addStatus_);
        PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
        std::vector<std::u16string> links;
        for (const std::u16string &name : ntm::ListNames(u"\\GLOBAL??")) {
            if (ntm::LinkTarget(name) == kDeviceName)
                links.push_back(name.substr(name.rfind(u'\\') + 1));
        }
        EXPECT_EQ(links, c.link != nullptr ? std::vector<std::u16string>{c.link} : std::vector<std::u16string>{});
        EXPECT_EQ(SerialCommOf(c.serialCommName),
                  c.serialComm != nullptr ? std::optional<std::u16string>(c.serialComm) : std::nullopt);
        // The lookup above covers one name; this count shows that nothing was written under a
        // different name.
        EXPECT_EQ(ntm::reg::ListValues(kSerialComm).size(), c.serialComm != nullptr ? 1u : 0u);
        EXPECT_EQ(EnabledComInterfaces(pdo), c.comInterface ? 1u : 0u);
        HANDLE h = Open(device);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the port's own interfaces reach it";
        EXPECT_TRUE(CloseHandle(h));
        Unplug(device);
        // Also what the next row relies on: its counts are totals, so a value left here would be
        // charged to that row.
        EXPECT_EQ(ntm::reg::ListValues(kSerialComm).size(), 0u);
        EXPECT_EQ(ntm::pnp::DeviceInterfaces(GUID_DEVINTERFACE_COMPORT).size(), 0u);
    }
}

struct DefaultsCase {
    const char *name;
    std::function<void(PortPlug &)> setup;
    const char16_t *data;
};

/* With OverrideDefaultPortSettings (any value) the port's line at creation becomes the "COM7:"
 * value in Ports, without a terminating zero, and the switch is deleted: the next creation writes
 * nothing. */
TEST_F(ComNameTest, TheDefaultSettingsAreWrittenOnceWhenTheDriverKeyAsks)
{
    // The two texts order their parts differently. InitialLineControl "8E2" is data bits, parity,
    // stop bits, while the Ports value puts the rate and the parity first: "115200,E,8,2". The
    // first row shows the result when the driver key sets neither value.
    const DefaultsCase cases[] = {
        {"the defaults", [](PortPlug &) {}, u"1200,N,7,1"},
        {"8E2 at 115200",
         [](PortPlug &p) { p.String(u"InitialLineControl", u"8E2").Dword(u"InitialBaudRate", 115200); },
         u"115200,E,8,2"},
        {"one and a half stop bits", [](PortPlug &p) { p.String(u"InitialLineControl", u"5O1.5"); }, u"1200,O,5,1.5"},
        {"mark parity", [](PortPlug &p) { p.String(u"InitialLineControl", u"8M1").Dword(u"InitialBaudRate", 9600); },
         u"9600,M,8,1"},
    };
    for (const DefaultsCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::reg::DeleteValue(kPorts, u"COM7:");
        PortPlug plug;
        // The switch is given the value 0 on purpose: its presence triggers the write, not its
        // content.
        plug.DeviceString(u"PortName", u"COM7").Dword(u"OverrideDefaultPortSettings", 0);
        c.setup(plug);
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        const std::u16string driverKey = ntm::pnp::DriverKeyPath(Fdo(device)->Pdo);
        std::optional<ntm::reg::Value> value = ntm::reg::GetValue(kPorts, u"COM7:");
        // An ASSERT, since the optional is dereferenced on the following lines.
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, (ULONG)REG_SZ);
        // The comparison includes the length. "1200,N,7,1" is 10 characters, so 20 bytes are
        // expected, and a writer that added the terminator would store 22 and fail.
        EXPECT_EQ(value->data, Utf16(c.data, false));
        EXPECT_FALSE(ntm::reg::ValueExists(driverKey, u"OverrideDefaultPortSettings"));
        Unplug(device);

        // Removed so that a second write would show. With the old value still present, the last
        // check could not tell a rewrite from a leftover.
        ntm::reg::DeleteValue(kPorts, u"COM7:");
        PortPlug again;
        again.DeviceString(u"PortName", u"COM7");
        // The line settings are repeated but the switch is not, so the absence of a write is due
        // to the missing switch and not to missing settings.
        c.setup(again);
        device = Plug(again);
        ASSERT_NE(device, nullptr);
        EXPECT_FALSE(ntm::reg::ValueExists(kPorts, u"COM7:")) << "written once per setting of the switch";
        Unplug(device);
    }
}

struct CleanStopCase {
    const char *name;
    // An empty optional means the value must not exist at the creation, which is a different case
    // from a stored 0.
    std::optional<std::vector<uint8_t>> marker;   /* SuccesfulStop as the driver key holds it (DWORD) */
    ULONG markerType;
    std::function<void(PDEVICE_OBJECT)> inject;   /* right before the creation */
    NTSTATUS addStatus;
    // An empty optional means the value is not checked; the rows whose AddDevice fails use it.
    std::optional<ULONG> after;                   /* SuccesfulStop after the AddDevice */
    size_t cycles;                                /* CYCLE_PORT requests the hub saw */
};

/* EnableCR10797: a missing marker or 1 becomes 0; 0 or 2 becomes 1 and the port is cycled once; a
 * read failure other than a missing value, a failed write or a refused cycle fails the AddDevice. */
TEST_F(ComNameTest, TheCleanStopMarkerAsOneTable)
{
    auto refuseCycle = [](PDEVICE_OBJECT device) {
        usbsim::PortOf(Fdo(device)->Pdo)
            ->Inject(usbsim::Match::Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT), usbsim::Fault::Fail(STATUS_INVALID_PARAMETER, 0));
    };
    // The REG_SZ row stores "1" with its terminator, which is 4 bytes like a DWORD, so the type
    // alone makes the read fail. The refused row still expects one cycle, because the request
    // reaches the log before its failure is returned.
    const CleanStopCase cases[] = {
        {"missing", std::nullopt, REG_DWORD, nullptr, STATUS_SUCCESS, 0u, 0},
        {"1 (a clean removal)", Dword(1), REG_DWORD, nullptr, STATUS_SUCCESS, 0u, 0},
        {"0 (no clean removal)", Dword(0), REG_DWORD, nullptr, STATUS_SUCCESS, 1u, 1},
        {"2", Dword(2), REG_DWORD, nullptr, STATUS_SUCCESS, 1u, 1},
        {"of another type: a read failure", Utf16(u"1"), REG_SZ, nullptr, STATUS_UNSUCCESSFUL, std::nullopt, 0},
        {"the read fails", Dword(1), REG_DWORD,
         [](PDEVICE_OBJECT) { ntm::reg::FailCall("ZwQueryValueKey", 1, STATUS_ACCESS_DENIED, u"SuccesfulStop"); },
         STATUS_ACCESS_DENIED, std::nullopt, 0},
        {"the write fails", std::nullopt, REG_DWORD,
         [](PDEVICE_OBJECT) { ntm::reg::FailCall("ZwSetValueKey", 1, STATUS_ACCESS_DENIED, u"SuccesfulStop"); },
         STATUS_ACCESS_DENIED, std::nullopt, 0},
        {"the cycle is refused", Dword(0), REG_DWORD, refuseCycle, STATUS_INVALID_PARAMETER, std::nullopt, 1},
    };
    for (const CleanStopCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortPlug plug;
        plug.Dword(u"EnableCR10797", 1);
        if (c.marker)
            plug.Raw(u"SuccesfulStop", c.markerType, *c.marker);
        // Kept outside the hooks because a failed AddDevice leaves no device to ask for its key,
        // and the final marker check needs the path in that case too.
        std::u16string driverKey;
        size_t logged = 0;
        plug.beforeCreate = [&](PDEVICE_OBJECT device) {
            driverKey = ntm::pnp::DriverKeyPath(Fdo(device)->Pdo);
            // Marks where the log stands before the creation, so that requests from the earlier
            // start-up of the device are not counted.
            logged = usbsim::PortOf(Fdo(device)->Pdo)->Log().size();
            if (!c.marker)
                ntm::reg::DeleteValue(driverKey, u"SuccesfulStop");
            if (c.inject)
                c.inject(device);
        };
        plug.afterCreate = [&](PDEVICE_OBJECT device) {
            // Has to come before the marker is read. A failure still armed on SuccesfulStop could
            // also hit the write that the port's deletion makes, which the last check depends on.
            ntm::reg::ClearFailures();
            if (c.after) {
                EXPECT_EQ(ntm::reg::GetDword(driverKey, u"SuccesfulStop"), c.after);
            }
            size_t cycles = 0;
            const std::vector<usbsim::LogEntry> log = usbsim::PortOf(Fdo(device)->Pdo)->Log();
            for (size_t i = logged; i < log.size(); i++)
                cycles += log[i].kind == usbsim::EntryKind::Ioctl && log[i].ioctl == IOCTL_INTERNAL_USB_CYCLE_PORT;
            EXPECT_EQ(cycles, c.cycles);
        };
        PDEVICE_OBJECT device = Plug(plug);
        EXPECT_EQ(addStatus_, c.addStatus) << StatusText(addStatus_);
        if (device != nullptr)
            Unplug(device);
        /* Every deletion of a port with the switch on records a clean stop. */
        EXPECT_EQ(ntm::reg::GetDword(driverKey, u"SuccesfulStop"), std::optional<ULONG>(1u));
    }
}

/* On a bus child the cycle is refused: the AddDevice fails once, and when the device comes again
 * the marker its deletion wrote lets the AddDevice succeed. */
TEST_F(ComNameTest, ARefusedCycleFailsTheAddDeviceOnce)
{
    PortPlug plug;
    // The serial number gives both plugs one identity, so the second arrival finds the driver key
    // that the first one left.
    plug.serial = u"AGAIN";
    plug.Dword(u"EnableCR10797", 1);
    plug.beforeCreate = [](PDEVICE_OBJECT device) {
        usbsim::PortOf(Fdo(device)->Pdo)
            ->Inject(usbsim::Match::Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT), usbsim::Fault::Fail(STATUS_INVALID_PARAMETER, 0),
                     -1);
    };
    // Only this copy sets the marker to 0. The second plug leaves it alone and so sees the 1 that
    // the first port's deletion wrote.
    PortPlug first = plug;
    first.Dword(u"SuccesfulStop", 0);
    EXPECT_EQ(Plug(first), nullptr);
    EXPECT_EQ(addStatus_, STATUS_INVALID_PARAMETER);
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr) << StatusText(addStatus_);
    // The 1 was turned into 0 without a cycle, so the refusal that is still injected was not met.
    EXPECT_EQ(ntm::reg::GetDword(ntm::pnp::DriverKeyPath(Fdo(device)->Pdo), u"SuccesfulStop"),
              std::optional<ULONG>(0u));
    Unplug(device);
}

}  // namespace
}  // namespace porttest
