/*
 * The OBEX and diagnostic-serial ports of the default scenario: found on the children the
 * product's INFs bind them to, listed beside the modem port, and used through the Win32 file calls an
 * application makes, each against its function's loopback.
 */
#include "function_ports.h"

#include <windows.h>

#include <ntmodel/registry.h>
#include <ntmodel/rtl.h>

#include <framework/extension.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace qm71sim {

namespace {

/* The device interface class every port build registers, which an application opens a port by
 * when it has no COM name. */
const GUID kPortInterfaceClass = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
const char16_t *const kDeviceClassesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";
// The report texts in PortDataStep spell this size out as "64 KiB", so they change with it.
constexpr ULONG kPortDataBytes = 64 * 1024;

/* The COM name the Ports class installer wrote for the device, or none. */
std::u16string PortName(PDEVICE_OBJECT pdo)
{
    // A missing value and an empty one both come back as an empty string, which the callers take
    // as "no COM name".
    return ntm::reg::GetString(ntm::pnp::DeviceKeyPath(pdo) + u"\\Device Parameters", u"PortName").value_or(u"");
}

/* The links of the object directory that lead to a device name. */
std::vector<std::u16string> LinksTo(const std::u16string &device)
{
    std::vector<std::u16string> links;
    for (const std::u16string &name : ntm::ListNames(u"\\GLOBAL??")) {
        if (ntm::LinkTarget(name) == device)
            links.push_back(name);
    }
    return links;
}

/* The device's enabled interfaces of every registered class, in the order they were enabled. */
std::vector<ntm::pnp::InterfaceInfo> EnabledInterfaces(PDEVICE_OBJECT pdo)
{
    std::vector<ntm::pnp::InterfaceInfo> found;
    for (const std::u16string &key : ntm::reg::ListSubkeys(kDeviceClassesKey)) {
        // The lengths count bytes, not characters: a braced GUID of 38 characters gives 76. The
        // text borrows the buffer of key, which outlives its use in this pass.
        UNICODE_STRING text{(USHORT)(key.size() * sizeof(WCHAR)), (USHORT)(key.size() * sizeof(WCHAR)),
                            (PWSTR)key.c_str()};
        GUID guid{};
        if (!NT_SUCCESS(RtlGUIDFromString(&text, &guid)))
            continue;
        // The query returns the interfaces of every device in the class, hence the filter by pdo.
        for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(guid)) {
            if (i.pdo == pdo)
                found.push_back(i);
        }
    }
    // The walk above groups the interfaces by class; sorting restores the order of enabling across
    // classes.
    std::sort(found.begin(), found.end(),
              [](const ntm::pnp::InterfaceInfo &a, const ntm::pnp::InterfaceInfo &b) { return a.enableOrder < b.enableOrder; });
    return found;
}

/* A GUID in its braced form, as the kernel writes it. */
std::string GuidText(const GUID &guid)
{
    UNICODE_STRING text{};
    if (!NT_SUCCESS(RtlStringFromGUID(guid, &text)))
        return "";
    // Copied before the free, since RtlStringFromGUID allocates the buffer and the caller must
    // release it.
    std::string narrow = ntm::Narrow(&text);
    RtlFreeUnicodeString(&text);
    return narrow;
}

/* The name an application opens the port by: "\\.\<COM name>" when the COM name leads to the
 * port, else the port's own interface of the port class. */
std::string OpenPath(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo)
{
    // The registry name alone is not enough: its link must lead to this very device, or the path
    // could open another port. The "\\.\" prefix is what lets Win32 open COM10 and above.
    const std::u16string comName = PortName(pdo);
    if (!comName.empty() && ntm::LinkTarget(u"\\DosDevices\\" + comName) == ntm::DeviceName(device))
        return "\\\\.\\" + ntm::Narrow(comName);
    for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(kPortInterfaceClass)) {
        if (i.pdo == pdo)
            return ntm::Narrow(i.path);
    }
    // PortDataStep reports an empty path as "no name" and does not call CreateFile.
    return "";
}

/* Opens the port, sets 8 data bits (a port opens with 7, which masks what it receives), sends the
 * data in one write, reads it back from the loopback and closes. */
bool PortDataStep(Run &run, const FunctionPort &port, PDEVICE_OBJECT device, PDEVICE_OBJECT pdo, usbsim::DataPump &pump)
{
    // The loopback has to be in place before the write, or the data would have nothing to bring it
    // back.
    pump.SetLoopback(usbsim::Terminate::ZeroLengthIfFull);
    const std::string path = OpenPath(device, pdo);
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return run.Step(port.step,
                        std::string("the application could not open the ") + port.label + " port (" +
                            (path.empty() ? "no name" : path) + ")",
                        false);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The comma expression changes four fields only after GetCommState has filled the block, and
    // its value is the result of SetCommState. If either call fails, line is false and no data is
    // sent.
    const bool line = GetCommState(h, &dcb) && ((dcb.BaudRate = CBR_115200), (dcb.ByteSize = 8), (dcb.Parity = NOPARITY),
                                                (dcb.StopBits = ONESTOPBIT), SetCommState(h, &dcb));
    COMMTIMEOUTS t{};
    // Each transfer gets at most 10 s. For scale, 65536 bytes of 10 bits at 115200 baud take about
    // 5.7 s.
    t.ReadTotalTimeoutConstant = 10000;
    t.WriteTotalTimeoutConstant = 10000;
    SetCommTimeouts(h, &t);
    // The first letter of the step name goes into the pattern, 'o' for obex and 'd' for diag, so
    // the two ports are given different arguments.
    const usbsim::Bytes out = usbsim::DataPump::Pattern(kPortDataBytes, (uint8_t)port.step[0]);
    usbsim::Bytes back(kPortDataBytes);
    // Two clocks run side by side: the model's time for the simulated figure, the host's steady
    // clock for the real one.
    const LONGLONG t0 = ntm::Now();
    auto r0 = std::chrono::steady_clock::now();
    DWORD written = 0, read = 0;
    // The chain stops at the first failure, and calls not reached leave their count at 0, as the
    // report then shows. A single ReadFile must deliver all 65536 bytes; a short one fails the
    // step.
    const bool moved = line && WriteFile(h, out.data(), kPortDataBytes, &written, nullptr) && written == kPortDataBytes &&
                       ReadFile(h, back.data(), kPortDataBytes, &read, nullptr) && read == kPortDataBytes;
    const double simulated = Seconds(ntm::Now() - t0);
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    const bool intact = moved && back == out;
    const bool closed = CloseHandle(h) != FALSE;
    ntm::RunUntilIdle();
    char text[200];
    if (intact)
        snprintf(text, sizeof text, "64 KiB through the port to the function's loopback and back intact: %.1f ms simulated, %.1f ms real",
                 simulated * 1000, real * 1000);
    else
        snprintf(text, sizeof text, "64 KiB through the port: %s (%lu written, %lu read)",
                 !line ? "SetCommState failed" : moved ? "the data came back CORRUPTED" : "a write or read failed or came short", (unsigned long)written,
                 (unsigned long)read);
    // A failed CloseHandle fails the step even when the data is intact. The figures below are
    // recorded either way, but not when the port could not be opened.
    const bool ok = run.Step(port.step,
                             "CreateFile(" + path + ") opened the " + port.label + " port; SetCommState 115200 8N1; " + text + "; CloseHandle " +
                                 (closed ? "closed it" : "failed"),
                             intact && closed);
    run.Figure("bytes", kPortDataBytes);
    run.Figure("simulated_s", simulated);
    run.Figure("real_s", real);
    return ok;
}

}  // namespace

const std::vector<FunctionPort> &FunctionPorts()
{
    // The table sets the order of the report and of the data steps. Each service name must equal
    // the one on the child's node, and step must not be empty, as its first letter is used for the
    // pattern.
    static const std::vector<FunctionPort> ports = {
        {"OBEX", "obex", "qm71obex", [](usbsim::Handset &h) -> usbsim::DataPump & { return h.Obex().Data(); }},
        {"diagnostic", "diag", "qm71hsdp", [](usbsim::Handset &h) -> usbsim::DataPump & { return h.Diag().Data(); }},
    };
    return ports;
}

// Finds the port by the service bound to a child of the bus. The result is the device at the back
// of that child's stack, not the child's own PDO; it is null unless the node is Started with a
// stack.
PDEVICE_OBJECT FunctionPortDevice(const ntm::pnp::NodeInfo &bus, const FunctionPort &port)
{
    for (PDEVICE_OBJECT child : bus.children) {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(child);
        if (node && node->service == port.service && node->state == ntm::pnp::NodeState::Started && !node->stack.empty())
            return node->stack.back();
    }
    return nullptr;
}

bool ListFunctionPorts(Run &run, const ntm::pnp::NodeInfo &bus)
{
    bool all = true;
    std::string started;
    Json ports = Json::array();
    // Held back because the step's verdict, which is reported first, is known only after both
    // ports have been examined.
    std::vector<std::string> lines;
    for (const FunctionPort &port : FunctionPorts()) {
        PDEVICE_OBJECT device = FunctionPortDevice(bus, port);
        if (device == nullptr) {
            all = false;
            lines.push_back(std::string(port.label) + " port: " + port.service + " did not start on its child");
            continue;
        }
        // Leads from the driver's device back to the child it sits on, which is the key for the
        // registry and interface lookups.
        PDEVICE_OBJECT pdo = FdoOf(device)->Pdo;
        const std::u16string name = ntm::DeviceName(device);
        Json links = Json::array(), classes = Json::array();
        std::string linkText, classText;
        for (const std::u16string &link : LinksTo(name)) {
            links.push_back(ntm::Narrow(link));
            linkText += (linkText.empty() ? "" : ", ") + ntm::Narrow(link);
        }
        for (const ntm::pnp::InterfaceInfo &i : EnabledInterfaces(pdo)) {
            classes.push_back(GuidText(i.classGuid));
            classText += (classText.empty() ? "" : ", ") + GuidText(i.classGuid);
        }
        const std::u16string comName = PortName(pdo);
        // The same test as in OpenPath, so a COM name is listed only when the data step would also
        // open the port by it.
        const bool com = !comName.empty() && ntm::LinkTarget(u"\\DosDevices\\" + comName) == name;
        started += (started.empty() ? "" : " and ") + std::string(port.service);
        lines.push_back(std::string(port.label) + " port " + ntm::Narrow(name) + "; " +
                        (com ? "COM name " + ntm::Narrow(comName)
                             : "no COM name on OsVersionCode " + std::to_string(ntm::OsVersionCode())) +
                        "; links " + (linkText.empty() ? "none" : linkText));
        lines.push_back("  interface classes: " + (classText.empty() ? "none" : classText));
        ports.push_back({{"service", port.service},
                         {"device", ntm::Narrow(name)},
                         {"com_name", com ? Json(ntm::Narrow(comName)) : Json(nullptr)},
                         {"links", links},
                         {"interface_classes", classes}});
        // A started port with no enabled interface still fails the step, though its lines are
        // listed.
        all = all && classes.size() != 0;
    }
    run.Step("ports",
             all ? "beside the modem port, " + started + " started on the OBEX and diagnostic children:"
                 : "the OBEX and diagnostic ports are not both there:",
             all);
    for (const std::string &line : lines)
        run.Line(line);
    run.Figure("ports", ports);
    return all;
}

// Run after the ports have started. A port without a device is skipped and leaves the result
// unchanged, so true alone does not prove that both ports moved data; ListFunctionPorts reports
// the absence.
bool FunctionPortDataSteps(Run &run, const ntm::pnp::NodeInfo &bus, usbsim::Handset &handset)
{
    bool ok = true;
    for (const FunctionPort &port : FunctionPorts()) {
        PDEVICE_OBJECT device = FunctionPortDevice(bus, port);
        if (device == nullptr)
            continue;
        // The call stands left of && so that the second port is still exercised after the first
        // has failed.
        ok = PortDataStep(run, port, device, FdoOf(device)->Pdo, port.pump(handset)) && ok;
    }
    return ok;
}

}  // namespace qm71sim
