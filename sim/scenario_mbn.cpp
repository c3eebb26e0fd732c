/*
 * The mobile-broadband scenario: the modem build on the handset's modem function by itself (until
 * the bus driver gives it a child device) in mobile-broadband mode, its driver key setting
 * UsePortForMBN, taken over by the simulated mobile-broadband client: the sharing interface's
 * query, the client's connection and its open of the port, an application's open refused, AT
 * commands and the handset's unsolicited indications, and the port's stop at unplug.
 */
#include "sim.h"

#include <windows.h>

#include <mbn_client.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/cdc_modem.h>
#include <usbmodel/usbsim.h>

#include <cstdio>
#include <memory>

namespace qm71sim {

namespace {

/* The handset's modem function alone, with a serial number so that its device instance (and the
 * driver key named in its device key) is known before it is plugged. */
constexpr uint16_t kVendorId = 0x4D71;
constexpr uint16_t kModemProductId = 0x0702;
// String descriptor index, used both in the device descriptor and for the string itself; the two
// must agree for the serial number to be found.
constexpr uint8_t kSerialString = 3;
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The last part is the device's serial number. It must match the string given to the device in
// RunMbn, or the settings made under this key would belong to another device instance.
const char16_t *const kModemDeviceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_4D71&PID_0702\\QM71MODEM01";
// The form a device key's Driver value takes: the class and instance without the path.
// kModemDriverKey is the same key in full, so change the two together.
const char16_t *const kModemDriverKeyName = u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t *const kModemDriverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                        u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000";
/* The port's device interface class (the modem build's first one), as an application finds it. */
const GUID kPortInterfaceClass = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
constexpr LONGLONG kEnumerationTimeout = 10 * ntm::kSecond;

// Writes CR and LF as visible escapes so that an answer such as CR LF OK CR LF stays on one report
// line as \r\nOK\r\n. Other characters pass unchanged.
std::string Printable(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string Hex(ULONG value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

/* Runs fn in a client thread at PASSIVE_LEVEL (as the client driver's calls come) and waits. */
template <class Fn> void InClientThread(Fn fn)
{
    // Joining before the return is what lets the callers' lambdas write to local variables by
    // reference and read the results straight afterwards.
    ntm::Thread t = ntm::StartThread("mbn client", fn);
    t.Join();
}

const char *CodeName(ULONG code)
{
    switch (code) {
    case MbnIndicationPortStopping: return "the port is stopping";
    case MbnIndicationMessage: return "message indication";
    case MbnIndicationNetworkRegistration: return "network registration";
    case MbnIndicationPacketRegistration: return "packet registration";
    case MbnIndicationMessageListEntry: return "message-list entry";
    default: return "unknown";
    }
}

// Reports the indications from index from onward. The caller notes the list's size before an
// action and passes it here, so each step shows only its own. Call it after Step, because Line
// adds to the latest step.
void ReportIndications(Run &run, const mbnclient::Client &client, size_t from)
{
    for (size_t i = from; i < client.indications.size(); i++) {
        const mbnclient::Indication &n = client.indications[i];
        run.Line("code " + std::to_string(n.code) + " (" + CodeName(n.code) + "): " +
                 (n.text.empty() ? std::string("no text") : Printable(n.text)));
    }
}

// Only a failed start ends the scenario early. Later failures are recorded and the run goes on,
// with guards around the calls that need the interface or the open port, so that the unplug, the
// client's close and the unload still take place.
void RunMbn(Run &run)
{
    run.Step("boot", "kernel model up, OsVersionCode " + std::to_string(ntm::OsVersionCode()) +
                         "; the modem build on the handset's modem function, in mobile-broadband mode");
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0702", "qm71mdm", nullptr, &kPortsClass);
    // Links the device instance to its driver key ahead of the plug, so that UsePortForMBN is
    // already there when the driver first starts.
    ntm::reg::SetString(kModemDeviceKey, u"Driver", kModemDriverKeyName);
    ntm::reg::SetDword(kModemDriverKey, u"UsePortForMBN", 1);
    // Applied after the settings above, so that a fragment can override them, and before the plug,
    // so that the driver's first start sees the result.
    run.ApplyRegistryFragments();
    usbsim::Start();
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kVendorId;
    device->Fields().productId = kModemProductId;
    device->Fields().iSerialNumber = kSerialString;
    device->SetString(kSerialString, u"QM71MODEM01");
    device->speed = run.options().highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
    auto modem = std::make_shared<usbsim::CdcAcmModem>();
    // Without echo the modem does not repeat the command ahead of its answer.
    modem->At().echo = false;
    modem->At().On("AT+CGMI", usbsim::AtReply::Info({"QM71 Mobile"}));
    modem->At().On("AT+CSQ", usbsim::AtReply::Info({"+CSQ: 21,99"}));
    modem->At().On("AT+CMGL=4", usbsim::AtReply::Info({"+CMGL: 1,1,,23", "0791180910", "+CMGL: 2,1,,23", "0791180911"}));
    device->AddFunction(modem);
    usbsim::Port *port = usbsim::Plug(device);
    PDEVICE_OBJECT pdo = port->Pdo();
    // Waits until the node has left its two early states, so a failed start ends the wait as a
    // successful one does. The result is not used, since the node is looked up again below and
    // judged by its state.
    ntm::RunUntil(
        [pdo] {
            // A node that does not exist yet counts as still waiting.
            auto n = ntm::pnp::FindNode(pdo);
            return n && n->state != ntm::pnp::NodeState::Initialized && n->state != ntm::pnp::NodeState::Added;
        },
        kEnumerationTimeout);
    ntm::RunUntilIdle();
    auto node = ntm::pnp::FindNode(pdo);
    // The service name is checked too, so that a device started by some other driver does not
    // pass.
    const bool started = node && node->state == ntm::pnp::NodeState::Started && node->service == "qm71mdm";
    if (!run.Step("start", started ? "qm71mdm started on " + ntm::Narrow(node->instancePath)
                                   : "qm71mdm did not start on the modem", started)) {
        // The early exit has to take the device off and stop the USB model itself, as the steps
        // that do so at the end are not reached.
        usbsim::Unplug(port);
        ntm::RunUntilIdle(10 * ntm::kSecond);
        usbsim::Stop();
        return;
    }
    // The node is known to exist here, because started requires it.
    PDEVICE_OBJECT top = node->stack.back();

    mbnclient::Client client;
    // STATUS_PENDING marks a call that has not been made or has not returned a status.
    NTSTATUS queried = STATUS_PENDING;
    InClientThread([&] { queried = client.Query(top); });
    // A success status alone is not enough; the client must also hold the interface, because the
    // report and the later calls use it.
    const bool haveInterface = NT_SUCCESS(queried) && client.HasInterface();
    run.Step("query", "IRP_MN_QUERY_INTERFACE for the sharing interface -> " + ntm::StatusName(queried) +
                          (haveInterface ? ", Size " + std::to_string(client.Interface().Size) + ", Version " +
                                               std::to_string(client.Interface().Version)
                                         : std::string(" (in mobile-broadband mode only)")),
             haveInterface);
    ULONG registered = 0, opened = 0;
    NTSTATUS portOpen = STATUS_PENDING;
    // Without the interface these calls are left out; portOpen then keeps STATUS_PENDING, which
    // makes the open step fail and skips the AT commands.
    if (haveInterface) {
        InClientThread([&] {
            // The order matters: the handle passed to Open is read from the client after Register
            // has run, and the port is opened last, over the connection.
            registered = client.Register();
            opened = client.Open(client.Handle());
            portOpen = client.OpenPort();
        });
    }
    // haveInterface is tested as well, because the starting zeros say nothing about a call that
    // was not made.
    run.Step("connect", "Register -> " + Hex(registered) + ", Open -> " + Hex(opened) + " (the client's connect routine accepted)",
             haveInterface && registered == SHARING_RESULT_SUCCESS && opened == SHARING_RESULT_SUCCESS);
    run.Step("open", "the client opens the port: " + ntm::StatusName(portOpen), portOpen == STATUS_SUCCESS);

    std::u16string path;
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(kPortInterfaceClass)) {
        // Matching the device object keeps an interface of the same class on another device from
        // being taken for this port.
        if (i.pdo == pdo)
            path = i.path;
    }
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
    // The error is read before any other call can replace it. An open that succeeds leaves 0,
    // which fails the step below.
    const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    // An open that was not refused must not leave its handle behind, or it would hold the port
    // through the unplug.
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    // The refusal is the expected result: only ERROR_ACCESS_DENIED passes, not just any failed
    // open.
    run.Step("app-open", path.empty() ? "the port's device interface is missing"
                                      : std::string("an application's CreateFile on the port: ") +
                                            (error == ERROR_ACCESS_DENIED ? "ERROR_ACCESS_DENIED (the port is the client's)"
                                                                          : "not refused (error " + std::to_string(error) + ")"),
             error == ERROR_ACCESS_DENIED);

    // Starts from the result of the open, so that the step fails when the port was not opened and
    // no command was sent.
    bool answered = portOpen == STATUS_SUCCESS;
    std::vector<std::string> lines;
    size_t before = client.indications.size();
    if (portOpen == STATUS_SUCCESS) {
        for (const char *command : {"AT", "AT+CGMI", "AT+CSQ", "AT+CMGL=4"}) {
            NTSTATUS status = STATUS_PENDING;
            std::string response;
            InClientThread([&] { status = client.Send(command, &response); });
            // One failure stays in the result, while the remaining commands are still sent and
            // reported.
            answered = answered && status == STATUS_SUCCESS;
            lines.push_back(std::string(command) + " -> " + ntm::StatusName(status) + ": " + Printable(response));
        }
    }
    run.Step("at", answered ? "every command got its final result through AtSendCommand"
                            : "a command got no final result", answered);
    // The answers were collected first because Line adds to the latest step, and the "at" step had
    // to wait for the overall result.
    for (const std::string &l : lines)
        run.Line(l);
    // Shows what reached the client as indications while the commands ran.
    ReportIndications(run, client, before);

    before = client.indications.size();
    modem->At().Unsolicited("+CREG: 1,\"00C3\",\"0A2B\"");
    modem->At().Unsolicited("+CGREG: 1");
    modem->At().Unsolicited("+CMTI: \"SM\",3");
    // Delivery needs virtual time to pass, so the clock is moved on before the indications are
    // counted.
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    // Exactly three new indications pass: with 2 before, the list must now hold 5. Fewer or more
    // fail the step.
    const bool told = client.indications.size() == before + 3;
    run.Step("indications", told ? "the handset's unsolicited lines reached the client as they came"
                                 : "the client heard " + std::to_string(client.indications.size() - before) +
                                       " of 3 unsolicited lines", told);
    ReportIndications(run, client, before);

    before = client.indications.size();
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    // At least one new indication is required, since the loop below would accept an empty list;
    // after that, a single one with another code fails the step.
    bool stopping = client.indications.size() > before;
    for (size_t i = before; i < client.indications.size(); i++)
        stopping = stopping && client.indications[i].code == MbnIndicationPortStopping;
    run.Step("unplug", stopping ? "handset unplugged: the port's stop told the client (code 1)"
                                : "handset unplugged, but the client was not told the port stops", stopping);
    ReportIndications(run, client, before);
    ULONG closed = 0;
    if (haveInterface) {
        // Undoes the connection in reverse: the port if it was opened, then the client's
        // connection, then the reference to the interface. It comes after the unplug so that the
        // stop indication reaches a client that is still connected.
        InClientThread([&] {
            if (portOpen == STATUS_SUCCESS)
                client.ClosePort();
            closed = client.Close();
            client.Dereference();
        });
    }
    /* The removal that waited for the client's close deletes the port now. */
    ntm::RunUntil([] { return ntm::FindDriver("qm71mdm") == nullptr || ntm::FindDriver("qm71mdm")->DeviceObject == nullptr; },
                  10 * ntm::kSecond);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    usbsim::Stop();
    ntm::RunUntilIdle(10 * ntm::kSecond);
    // The driver is looked up afresh, as it may have been unloaded while the model ran to idle.
    // UnloadDriver is called only if it is still there, and either outcome counts as unloaded.
    PDRIVER_OBJECT driver = ntm::FindDriver("qm71mdm");
    const bool unloaded = driver == nullptr || ntm::UnloadDriver(driver);
    // Needs both a clean close by the client and the driver gone. If the interface was never
    // obtained, closed is still the starting 0.
    run.Step("release", "the client closed (" + Hex(closed) + ") and let the interface go; qm71mdm " +
                            (unloaded ? "unloaded" : "is still loaded"),
             closed == SHARING_RESULT_SUCCESS && unloaded);
}

}  // namespace

// Holds the name, the description and the function to run, in that order; Scenarios() includes it
// in its list.
const Scenario MbnScenario = {
    "mbn",
    "the modem build in mobile-broadband mode (UsePortForMBN 1) on the handset's modem function, taken over "
    "by a simulated mobile-broadband client: the sharing interface's query, connect and open, an application's "
    "open refused, AT commands, unsolicited indications and the stop indication at unplug",
    RunMbn,
};

}  // namespace qm71sim
