/*
 * The scenarios. The default one shows what a Windows machine would show as far as the system
 * is built: boot, the installer front end and the setup program, the handset plugged with the
 * bus driver installed on it from the stored INF and its children listed, the modem port driver
 * on the modem child, an application using the modem port (COM name, line settings, lines, a
 * break, AT commands, data, modem status), the OBEX and diagnostic ports installed on their
 * children with data through each, the bus device and its children suspending together, sleep and wake with the port open, an unplug while open, unload, the uninstaller and
 * the leak report. The mcpc scenario runs the modem's steps on an MCPC handset, its drivers bound by
 * hand, with no driver on the OBEX and diagnostic children.
 */
#include "function_ports.h"
#include "port_application.h"
#include "sim.h"

#include <windows.h>

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/descriptors.h>
#include <usbmodel/functions.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <framework/extension.h>
#include <framework/parameters.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qm71sim {

namespace {

using usbsim::Speed;

/* The identifiers the bus driver and the modem port driver are bound to, and the registry keys of
 * the handset (the bus driver's) and of its modem child: each device key names its driver key;
 * the modem child's holds PortName in its Device Parameters subkey, where the Ports class
 * installer writes it. */
const char16_t *const kHandsetId = u"USB\\VID_4D71&PID_0701";
const char16_t *const kModemChildId = u"USB\\Vid_4d71&Pid_0701&Mi_00";
const char16_t *const kHandsetDeviceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_4D71&PID_0701\\0123456789";
const char16_t *const kHandsetDriverKeyName = u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t *const kHandsetDriverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                          u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t *const kMcpcModemChildId = u"USB\\Vid_4d71&Pid_0701&Mi_00&Link_01&Mode_01";
const char16_t *const kMcpcModemHardwareId = u"USB\\Vid_4d71&Pid_0701&Mi_00&Link_01&Mode_01&Os_NT";
const char16_t *const kEnumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char16_t *const kModemInstanceId = u"0123456789_00";
const char16_t *const kModemDriverKeyName = u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0001";
const char16_t *const kModemDriverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                        u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0001";
const char16_t *const kModemPortName = u"COM3";
const char kBusService[] = "qm71bus";
const char kModemService[] = "qm71mdm";

/* How long the scenario waits for the handset's driver to start or fail. */
constexpr LONGLONG kEnumerationTimeout = 10 * ntm::kSecond;
/* The framework's idle interval: SSIdleDetectionInterval when it is 1000 to 60000 ms, else 5000;
 * selective suspend from OsVersionCode 5; time allowed for the suspend after the idle check. */
constexpr ULONG kMinIdleIntervalMs = 1000;
constexpr ULONG kMaxIdleIntervalMs = 60000;
constexpr ULONG kDefaultIdleIntervalMs = 5000;
constexpr ULONG kFirstSelectiveSuspendCode = 5;
constexpr LONGLONG kSuspendAllowance = ntm::kSecond;
/* The bus device waits this long of its idle checks for children that never start (the OBEX and
 * diagnostic children when the scenario has no driver on them) before it suspends. */
constexpr ULONG kChildSettleMs = 30000;
/* On this OsVersionCode the bus driver refuses its start. */
constexpr ULONG kLegacyOsVersionCode = 1;

const char *PowerStateName(DEVICE_POWER_STATE state)
{
    switch (state) {
    case PowerDeviceD0: return "D0";
    case PowerDeviceD1: return "D1";
    case PowerDeviceD2: return "D2";
    case PowerDeviceD3: return "D3";
    default: return "an unspecified power state";
    }
}

std::string Milliseconds(double seconds)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f ms", seconds * 1000);
    return buf;
}

void ListTree(Run &run)
{
    for (const ntm::pnp::NodeInfo &node : ntm::pnp::DeviceTree()) {
        std::string stack;
        for (auto it = node.stack.rbegin(); it != node.stack.rend(); ++it) {
            std::string name = ntm::Narrow(ntm::DeviceName(*it));
            stack += (stack.empty() ? "" : " > ") + ntm::Narrow(&(*it)->DriverObject->DriverName) +
                     (name.empty() ? "" : " (" + name + ")");
        }
        run.Line(ntm::Narrow(node.instancePath) + "  [" + ntm::pnp::NodeStateName(node.state) + "]  " +
                 (node.service.empty() ? "no driver" : "driver " + node.service));
        if (!stack.empty())
            run.Line("  stack: " + stack);
    }
}

/* A value of a driver key as the framework's DWORD reader takes it: REG_DWORD, or REG_BINARY of one
 * to four little-endian bytes; nothing when absent or of another type. */
std::optional<ULONG> FrameworkDword(const char16_t *name, const std::u16string &key)
{
    std::optional<ntm::reg::Value> v = ntm::reg::GetValue(key, name);
    if (!v || !((v->type == REG_DWORD && v->data.size() >= 4) || (v->type == REG_BINARY && !v->data.empty())))
        return std::nullopt;
    ULONG value = 0;
    for (size_t i = 0; i < v->data.size() && i < 4; i++)
        value |= (ULONG)v->data[i] << (8 * i);
    return value;
}

/* Why a driver could not be added or started: the status the PnP manager saw and, since the
 * framework reports failures only through status codes, the parameters of its table that the
 * device's driver key holds in a form its reader refuses. */
std::string StartFailure(const ntm::pnp::NodeInfo &node)
{
    const std::u16string driverKey = ntm::pnp::DriverKeyPath(node.pdo);
    std::string what = node.state == ntm::pnp::NodeState::AddFailed     ? "its AddDevice failed with "
                       : node.state == ntm::pnp::NodeState::StartFailed ? "its START_DEVICE failed with "
                                                                         : "";
    if (what.empty())
        return std::string("the device is ") + ntm::pnp::NodeStateName(node.state);
    std::string text = what + ntm::StatusName(node.problemStatus);
    for (const ParameterTableEntry &entry : FrameworkParameterTable) {
        std::u16string name = ntm::U16(entry.Name);
        std::optional<ntm::reg::Value> v = ntm::reg::GetValue(driverKey, name);
        if (v && !FrameworkDword(name.c_str(), driverKey))
            text += std::string("; the driver key's ") + entry.NarrowName + " is " + RegTypeName(v->type) +
                    " where the framework reads a DWORD";
    }
    return text;
}

bool WaitForStartOrFailure(PDEVICE_OBJECT pdo, LONGLONG timeout)
{
    return ntm::RunUntil(
        [pdo] {
            auto n = ntm::pnp::FindNode(pdo);
            return n && (n->state == ntm::pnp::NodeState::Started || n->state == ntm::pnp::NodeState::AddFailed ||
                         n->state == ntm::pnp::NodeState::StartFailed ||
                         n->state == ntm::pnp::NodeState::DriverNotFound);
        },
        timeout);
}

/* The idle interval of a driver key: SSIdleDetectionInterval when it is 1000 to 60000 ms. */
ULONG IdleInterval(const std::u16string &key)
{
    std::optional<ULONG> configured = FrameworkDword(u"SSIdleDetectionInterval", key);
    return configured && *configured >= kMinIdleIntervalMs && *configured <= kMaxIdleIntervalMs ? *configured
                                                                                                 : kDefaultIdleIntervalMs;
}

/* Selective suspend as the configuration implies it: on OsVersionCode 5 and above with
 * EnableSelectiveSuspend set in every started child's driver key and the bus device's, the idle
 * children send their idle notifications to the bus device, which then (after the settle checks
 * of the children that never start, if any, and the idle timer's second check, the first only
 * arming it) suspends the handset with them; otherwise all stay in D0 as long. ports are the
 * started OBEX and diagnostic ports, none when the scenario has no driver on their children. */
bool WaitForSuspend(Run &run, usbsim::Port *port, PDEVICE_OBJECT modem, PDEVICE_OBJECT modemPdo,
                    const std::vector<std::pair<const FunctionPort *, PDEVICE_OBJECT>> &ports)
{
    const std::u16string busKey = ntm::pnp::DriverKeyPath(port->Pdo());
    std::vector<std::u16string> childKeys = {ntm::pnp::DriverKeyPath(modemPdo)};
    for (const auto &p : ports)
        childKeys.push_back(ntm::pnp::DriverKeyPath(FdoOf(p.second)->Pdo));
    const bool busEnabled = FrameworkDword(u"EnableSelectiveSuspend", busKey).value_or(0) != 0;
    bool childrenEnabled = true;
    ULONG childInterval = 0;
    for (const std::u16string &key : childKeys) {
        childrenEnabled = childrenEnabled && FrameworkDword(u"EnableSelectiveSuspend", key).value_or(0) != 0;
        childInterval = std::max(childInterval, IdleInterval(key));
    }
    const ULONG interval = IdleInterval(busKey);
    const ULONG neverStarted = 2 - (ULONG)ports.size();
    const ULONG settle = neverStarted != 0 ? kChildSettleMs / interval : 0;
    bool offered = ntm::OsVersionCode() >= kFirstSelectiveSuspendCode;
    bool expected = offered && busEnabled && childrenEnabled;
    LONGLONG bound = (2 * (LONGLONG)childInterval + (2 + settle + 1) * (LONGLONG)interval) * ntm::kMillisecond +
                     kSuspendAllowance;
    FdoExtension *child = FdoOf(modem);
    auto together = [port, child, &ports] {
        bool all = port->PowerState() != PowerDeviceD0 && child->DevicePowerState != PowerDeviceD0;
        for (const auto &p : ports)
            all = all && FdoOf(p.second)->DevicePowerState != PowerDeviceD0;
        return all;
    };
    const std::string children = ports.empty() ? "the modem child" : "the modem, OBEX and diagnostic children";
    const std::string settleText =
        neverStarted != 0 ? std::to_string(settle) + " settle checks for the two children that never start"
                          : "no settle checks, every child started";
    bool suspended = ntm::RunUntil([port] { return port->PowerState() != PowerDeviceD0; }, bound);
    LONGLONG at = ntm::Now();
    bool both = suspended && together();
    std::string state = PowerStateName(port->PowerState());
    std::string modemState = PowerStateName((DEVICE_POWER_STATE)child->DevicePowerState);
    std::string portStates;
    for (const auto &p : ports)
        portStates += std::string(", the ") + p.first->label + " port in " +
                      PowerStateName((DEVICE_POWER_STATE)FdoOf(p.second)->DevicePowerState);
    std::string why = !offered ? "selective suspend is not offered on OsVersionCode " + std::to_string(ntm::OsVersionCode())
                               : std::string("selective suspend is off (EnableSelectiveSuspend ") +
                                     (busEnabled ? "1" : "0") + " for the bus, " + (childrenEnabled ? "1" : "0") +
                                     " for " + (ports.empty() ? "the modem child" : "every child") + ")";
    char waited[32];
    snprintf(waited, sizeof waited, "%.1f s", Seconds(bound));
    if (expected)
        run.StepAt(at, "idle",
                   both ? "no handle open: " + children + " and the bus device suspended together (bus idle interval " +
                              std::to_string(interval) + " ms, " + settleText + "): the handset in " + state +
                              ", the modem port in " + modemState + portStates
                        : "no handle open, yet the bus device and " + children + " were not suspended together within " +
                              std::string(waited) + ": the handset is in " + state + ", the modem port in " +
                              modemState + portStates,
                   both);
    else
        run.StepAt(at, "idle",
                   suspended ? why + ", yet the handset went to " + state
                             : why + ": after " + waited + " without a handle the handset is still in " + state,
                   !suspended);
    run.Figure("idle_interval_ms", interval);
    run.Figure("settle_checks", settle);
    run.Figure("suspended", suspended);
    run.Figure("device_power_state", state);
    run.Figure("modem_power_state", modemState);
    for (const auto &p : ports)
        run.Figure(std::string(p.first->step) + "_power_state",
                   PowerStateName((DEVICE_POWER_STATE)FdoOf(p.second)->DevicePowerState));
    ntm::AdvanceTime(ntm::kSecond);
    return suspended;
}

/* Whether two identifiers are equal, ignoring the case of ASCII letters. */
bool EqualNoCase(const std::u16string &a, const std::u16string &b)
{
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? (char16_t)(c - u'A' + u'a') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

/* The child of the bus device whose device identifier is id, or none. */
std::optional<ntm::pnp::NodeInfo> ChildNode(const ntm::pnp::NodeInfo &bus, const std::u16string &id)
{
    for (PDEVICE_OBJECT child : bus.children) {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(child);
        if (node && EqualNoCase(node->deviceId, id))
            return node;
    }
    return std::nullopt;
}

std::string JoinIds(const std::vector<std::u16string> &ids)
{
    std::string out;
    for (const std::u16string &id : ids)
        out += (out.empty() ? "" : ", ") + ntm::Narrow(id);
    return out;
}

/* The bus device's names and its children with their identifiers, texts and drivers. */
void ListBus(Run &run, const ntm::pnp::NodeInfo &bus)
{
    FdoExtension *fdo = FdoOf(bus.stack.back());
    run.Step("bus", "the bus driver qm71bus on the handset: " + ntm::Narrow(ntm::DeviceName(bus.stack.back())) +
                        ", link " + ntm::Narrow(&fdo->LinkName) + "; " + std::to_string(bus.children.size()) +
                        " children",
             !bus.children.empty());
    run.Figure("device", ntm::Narrow(ntm::DeviceName(bus.stack.back())));
    run.Figure("link", ntm::Narrow(&fdo->LinkName));
    Json children = Json::array();
    for (PDEVICE_OBJECT child : bus.children) {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(child);
        if (!node)
            continue;
        Json ids = Json::array();
        for (const std::u16string &id : node->hardwareIds)
            ids.push_back(ntm::Narrow(id));
        children.push_back({{"instance", ntm::Narrow(node->instancePath)},
                            {"hardware_ids", ids},
                            {"description", ntm::Narrow(node->description)},
                            {"location", ntm::Narrow(node->location)},
                            {"driver", node->service.empty() ? Json(nullptr) : Json(node->service)}});
        run.Line(ntm::Narrow(node->instancePath) + ": \"" + ntm::Narrow(node->description) + "\" at \"" +
                 ntm::Narrow(node->location) + "\", " +
                 (node->service.empty() ? std::string("no driver") : "driver " + node->service));
        run.Line("  hardware IDs: " + JoinIds(node->hardwareIds));
        run.Line("  compatible IDs: " + JoinIds(node->compatibleIds));
    }
    run.Figure("children", children);
}

/* The MCPC requests the modem received from entry From on, as text ("0xFE 0x81 0x62(link 1)"). */
std::string McpcText(const usbsim::CdcAcmModem &modem, size_t from)
{
    std::string text;
    const std::vector<usbsim::McpcRequest> &requests = modem.McpcRequests();
    for (size_t i = from; i < requests.size(); i++) {
        const usbsim::McpcRequest &r = requests[i];
        char buf[48];
        switch (r.request) {
        case usbsim::kMcpcOperationalLink: snprintf(buf, sizeof buf, "link %u", r.value); break;
        case usbsim::kMcpcLinkRelease: snprintf(buf, sizeof buf, "release"); break;
        case usbsim::kMcpcMode: snprintf(buf, sizeof buf, "mode %u", r.value); break;
        case usbsim::kMcpcHandshake: snprintf(buf, sizeof buf, "handshake"); break;
        case usbsim::kMcpcStop: snprintf(buf, sizeof buf, "stop"); break;
        case usbsim::kMcpcBytePadding: snprintf(buf, sizeof buf, "byte-padding query"); break;
        default: snprintf(buf, sizeof buf, "0x%02X", r.request); break;
        }
        text += (text.empty() ? "" : ", ") + std::string(buf);
    }
    return text.empty() ? "none" : text;
}

/* How a scenario differs: the handset's modem, the device identifier the bus driver gives its
 * child (an MCPC modem's names its link and mode) and the identifier the port driver is bound
 * by, selective suspend, and the MCPC steps. */
struct ScenarioSetup {
    usbsim::CdcModemOptions modem;
    std::u16string modemChildId = kModemChildId;
    std::u16string modemBindingId = kModemChildId;
    bool selectiveSuspend = true;
    bool mcpc = false;
    bool installProduct = false;   // the setup program installs it (else the bindings are made by hand)
    bool functionPorts = false;    // the OBEX and diagnostic ports, installed on their children, are used
};

/* The drivers as an installation leaves them: the bus driver bound by the handset's identifier and
 * the modem port driver by its modem child's, each device key naming its driver key, the modem
 * child's holding PortName, and the driver keys' settings (selective suspend in both, which the
 * bus device needs of its children to suspend the handset; the MCPC link and mode in the
 * modem's). */
void InstallDrivers(const ScenarioSetup &setup)
{
    ntm::pnp::BindDriver(kHandsetId, kBusService);
    ntm::pnp::BindDriver(setup.modemBindingId, kModemService);
    const ULONG selectiveSuspend = setup.selectiveSuspend ? 1 : 0;
    ntm::reg::SetString(kHandsetDeviceKey, u"Driver", kHandsetDriverKeyName);
    ntm::reg::SetDword(kHandsetDriverKey, u"EnableSelectiveSuspend", selectiveSuspend);
    const std::u16string modemDeviceKey = kEnumKey + setup.modemChildId + u"\\" + kModemInstanceId;
    ntm::reg::SetString(modemDeviceKey, u"Driver", kModemDriverKeyName);
    ntm::reg::SetString(modemDeviceKey + u"\\Device Parameters", u"PortName", kModemPortName);
    ntm::reg::SetDword(kModemDriverKey, u"EnableSelectiveSuspend", selectiveSuspend);
    if (setup.mcpc) {
        ntm::reg::SetDword(kModemDriverKey, u"MCPCOperationalLink", 1);
        ntm::reg::SetDword(kModemDriverKey, u"MCPCOperationalMode", 2);
    }
}

/* Stops the hub and checks that the drivers unloaded. */
void UnloadStep(Run &run)
{
    usbsim::Stop();
    ntm::RunUntilIdle(10 * ntm::kSecond);
    std::string loaded;
    std::vector<const char *> drivers = {kBusService, kModemService};
    for (const FunctionPort &p : FunctionPorts())
        drivers.push_back(p.service);
    for (const char *driver : drivers) {
        if (ntm::FindDriver(driver) != nullptr)
            loaded += (loaded.empty() ? "" : ", ") + std::string(driver);
    }
    run.Step("unload", loaded.empty() ? "the hub driver unloaded; none of qm71bus, qm71mdm, qm71obex and qm71hsdp is loaded any more"
                                      : "still loaded: " + loaded,
             loaded.empty());
}

/* Unplugs the handset (no handle open) and unloads. */
void Teardown(Run &run, usbsim::Port *port, PDEVICE_OBJECT pdo)
{
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    auto gone = ntm::pnp::FindNode(pdo);
    run.Step("unplug", "handset unplugged; its stack and its children removed",
             !gone || gone->state == ntm::pnp::NodeState::Removed);
    UnloadStep(run);
}

/* Sleep and wake with the port open: the port is closed and stopped before the sleep and started
 * and reopened at D0; the open handle carries on. */
bool SleepAndWake(Run &run, usbsim::Port *port, HANDLE handle, usbsim::CdcAcmModem &modem, const char *sleepName,
                  const char *wakeName, bool mcpc)
{
    const size_t before = modem.McpcRequests().size();
    NTSTATUS sleep = ntm::pnp::SetSystemPowerState(PowerSystemSleeping3);
    DEVICE_POWER_STATE asleep = port->PowerState();
    bool ok = run.Step(sleepName,
                       "system to S3 with the port open -> " + ntm::StatusName(sleep) + "; the handset is in " +
                           PowerStateName(asleep) + (mcpc ? "; MCPC before the sleep: " + McpcText(modem, before) : ""),
                       NT_SUCCESS(sleep) && asleep != PowerDeviceD0 && asleep != PowerDeviceUnspecified);
    run.Figure("device_power_state", PowerStateName(asleep));
    ntm::AdvanceTime(ntm::kSecond);
    const size_t atSleep = modem.McpcRequests().size();
    const size_t lines = modem.ControlLineHistory().size();
    NTSTATUS wake = ntm::pnp::SetSystemPowerState(PowerSystemWorking);
    ntm::RunUntilIdle();
    DEVICE_POWER_STATE awake = port->PowerState();
    bool final = false;
    std::string answer = AtCommand(handle, "AT", &final);
    const bool reopened = modem.ControlLineHistory().size() > lines && modem.Dtr();
    const bool woke = NT_SUCCESS(wake) && awake == PowerDeviceD0 && reopened && final;
    run.Step(wakeName,
             "system back to S0 -> " + ntm::StatusName(wake) + "; the handset is in " + PowerStateName(awake) +
                 "; the port reopened (DTR " + (modem.Dtr() ? "raised again" : "not raised") + "), AT -> " +
                 Printable(answer) + (mcpc ? "; MCPC at D0: " + McpcText(modem, atSleep) : ""),
             woke);
    run.Figure("device_power_state", PowerStateName(awake));
    ntm::AdvanceTime(ntm::kSecond);
    return ok && woke;
}

/* Boot, the front end, the drivers installed (by the setup program, or bound by hand), the
 * handset with the bus driver on it and its children, the modem port on the modem child used by
 * an application, the bus device and the modem child suspending together, power, unplug; then
 * the uninstaller where the setup program installed the product. On OsVersionCode 1 the bus
 * driver refuses its start, as it must: no children, so no port, and the handset's steps end
 * there. */
void RunHandset(Run &run, const ScenarioSetup &setup);

void RunModemScenario(Run &run, const ScenarioSetup &setup)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()) + ", seed " + std::to_string(run.options().seed));
    RunFrontEnd(run);
    /* The drivers' keys as an installed device's are (selective suspend on, which the framework
     * offers from OsVersionCode 5, unless the scenario runs without); the command line's
     * fragments come after, so they can change them. Installed with the setup program, a device
     * gets its driver key at its first arrival, so the fragments wait for that. */
    std::optional<Installation> installation;
    if (setup.installProduct) {
        installation = InstallProduct(run, setup.selectiveSuspend);
        if (run.HasRegistryFragments())
            FirstArrival(run);
    } else {
        InstallDrivers(setup);
    }
    run.ApplyRegistryFragments();
    RunHandset(run, setup);
    if (installation)
        UninstallProduct(run, *installation);
}

/* From the plug to the unload: the handset with the bus driver on it and its children, the modem
 * port used by an application, suspend, power and the unplug while open. */
void RunHandset(Run &run, const ScenarioSetup &setup)
{
    usbsim::HandsetOptions options;
    options.speed = run.options().highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
    options.modem = setup.modem;
    auto r0 = std::chrono::steady_clock::now();
    usbsim::Port *port = usbsim::PlugHandset(options);
    auto *handset = static_cast<usbsim::Handset *>(&port->Dev());
    usbsim::CdcAcmModem &modem = handset->Modem();
    run.Step("plug", std::string("handset plugged into port ") + std::to_string(port->Number()) + " at " +
                         (run.options().highSpeed ? "high" : "full") + " speed: modem" +
                         (setup.mcpc ? " (MCPC, subclass 0x88)" : "") + ", OBEX and diagnostic functions");
    PDEVICE_OBJECT pdo = port->Pdo();
    WaitForStartOrFailure(pdo, kEnumerationTimeout);
    auto node = ntm::pnp::FindNode(pdo);
    std::optional<ntm::pnp::NodeInfo> modemNode;
    if (node && node->state == ntm::pnp::NodeState::Started) {
        ntm::RunUntil(
            [&] {
                node = ntm::pnp::FindNode(pdo);
                modemNode = node ? ChildNode(*node, setup.modemChildId) : std::nullopt;
                return ntm::pnp::Idle() && modemNode && modemNode->state != ntm::pnp::NodeState::Initialized &&
                       modemNode->state != ntm::pnp::NodeState::Added;
            },
            kEnumerationTimeout);
        node = ntm::pnp::FindNode(pdo);
    }
    double enumerationReal = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    run.SetEnumerationRealTime(enumerationReal);
    run.Step("enum", node ? "enumerated as " + ntm::Narrow(node->instancePath) + " (" + Milliseconds(enumerationReal) + " real)"
                          : "not enumerated",
             node.has_value());
    run.Figure("real_s", enumerationReal);

    if (ntm::OsVersionCode() == kLegacyOsVersionCode) {
        const bool refused = node && node->state == ntm::pnp::NodeState::StartFailed &&
                             node->problemStatus == STATUS_NOT_SUPPORTED && node->children.empty();
        run.Step("start",
                 refused ? "the bus driver refused its start with STATUS_NOT_SUPPORTED, as it does on OsVersionCode 1: "
                           "no children, so no port"
                         : "on OsVersionCode 1 the bus driver's start should be refused with STATUS_NOT_SUPPORTED, "
                           "yet: " + (node ? StartFailure(*node) : std::string("the handset was not enumerated")),
                 refused);
        run.Figure("status", node ? ntm::StatusName(node->problemStatus) : std::string());
        run.Figure("children", node ? node->children.size() : 0);
        run.Step("devices", "device tree:");
        ListTree(run);
        Teardown(run, port, pdo);
        return;
    }
    bool started = node && node->state == ntm::pnp::NodeState::Started;
    if (!run.Step("start",
                  started ? "the bus driver " + std::string(kBusService) + " started on the handset and chose its configuration"
                          : "the bus driver did not start: " +
                                (node ? StartFailure(*node) : std::string("the handset was not enumerated")),
                  started)) {
        Teardown(run, port, pdo);
        return;
    }
    ListBus(run, *node);
    const bool modemStarted = modemNode && modemNode->state == ntm::pnp::NodeState::Started;
    if (!run.Step("modem",
                  modemStarted ? "the modem port driver (" + std::string(kModemService) +
                                     ") started on the modem child and bound the modem's communication interface " +
                                     std::to_string(modem.CommInterface()) + " with the CDC modem personality" +
                                     (setup.mcpc ? "; MCPC at start: " + McpcText(modem, 0) : "")
                               : "the modem port driver did not start on the modem child: " +
                                     (modemNode ? StartFailure(*modemNode) : std::string("no modem child")),
                  modemStarted)) {
        Teardown(run, port, pdo);
        return;
    }
    PDEVICE_OBJECT device = modemNode->stack.back();
    run.Step("devices", "device tree:");
    ListTree(run);
    const std::u16string comLink = std::u16string(u"\\DosDevices\\") + kModemPortName;
    const std::u16string comTarget = ntm::LinkTarget(comLink);
    run.Line("modem port " + ntm::Narrow(ntm::DeviceName(device)) + "; " +
             (comTarget.empty() ? "no COM name on OsVersionCode " + std::to_string(ntm::OsVersionCode())
                                : ntm::Narrow(comLink) + " -> " + ntm::Narrow(comTarget)));
    if (setup.functionPorts)
        ListFunctionPorts(run, *node);

    PortHandle h = OpenModemPort(kModemPortName);
    if (!run.Step("open",
                  h.handle != INVALID_HANDLE_VALUE
                      ? "CreateFile(" + h.path + ") opened the modem port" +
                            (h.byComName ? " by its COM name" : ", found by its device interface (no COM name)")
                      : "the application could not open the modem port (" + (h.path.empty() ? "no name" : h.path) + ")",
                  h.handle != INVALID_HANDLE_VALUE)) {
        Teardown(run, port, pdo);
        return;
    }
    SetLineStep(run, h.handle, modem);
    ControlLinesStep(run, h.handle, modem);
    BreakStep(run, h.handle, modem);
    if (AtStep(run, h.handle, modem)) {
        const size_t rawBefore = modem.Dev()->ReceivedBytes(modem.DataOut()).size();
        DataStep(run, h.handle, modem);
        if (setup.mcpc) {
            const size_t raw = modem.Dev()->ReceivedBytes(modem.DataOut()).size() - rawBefore;
            run.Line("byte padding: " + std::to_string(raw) + " bytes on the wire for 1 MiB of data, " +
                     std::to_string(modem.MalformedPaddingGroups()) + " groups the modem could not decode; trailer " +
                     (modem.TrailerOn() ? "on" : "off"));
        }
    }
    StatusStep(run, h.handle, modem);
    const bool left = !modem.InDataMode() || LeaveDataMode(h.handle);
    const bool closed = CloseHandle(h.handle) != FALSE;
    ntm::RunUntilIdle();
    run.Step("close", std::string(left ? "+++ ended data mode; " : "the modem stayed in data mode; ") +
                          (closed ? "CloseHandle closed the port; the modem's DTR is " + std::string(modem.Dtr() ? "on" : "off")
                                  : "CloseHandle failed"),
             left && closed && !modem.Dtr());
    const size_t control = port->MaxControlOutstanding();
    run.Step("serializer",
             "the children's control requests reached the handset one at a time: at most " + std::to_string(control) +
                 " outstanding",
             control == 1);
    run.Figure("max_control_outstanding", control);
    std::vector<std::pair<const FunctionPort *, PDEVICE_OBJECT>> functionPorts;
    if (setup.functionPorts) {
        FunctionPortDataSteps(run, *node, *handset);
        for (const FunctionPort &p : FunctionPorts()) {
            if (PDEVICE_OBJECT d = FunctionPortDevice(*node, p))
                functionPorts.emplace_back(&p, d);
        }
    }

    /* No handle is open, so the idle children and bus device are suspended as configured; an
     * open wakes the bus device and the modem child before the create reaches the driver. */
    bool suspended = WaitForSuspend(run, port, device, modemNode->pdo, functionPorts);
    h = OpenModemPort(kModemPortName);
    bool opened = h.handle != INVALID_HANDLE_VALUE;
    DEVICE_POWER_STATE afterOpen = port->PowerState();
    DEVICE_POWER_STATE modemAfterOpen = (DEVICE_POWER_STATE)FdoOf(device)->DevicePowerState;
    run.Step("resume", "CreateFile(" + h.path + ") " + (opened ? "opened it" : "failed") + "; the handset " +
                           (suspended ? "is back in " : "is in ") + PowerStateName(afterOpen) + ", the modem port in " +
                           PowerStateName(modemAfterOpen),
             opened && afterOpen == PowerDeviceD0 && modemAfterOpen == PowerDeviceD0);
    run.Figure("device_power_state", PowerStateName(afterOpen));
    run.Figure("modem_power_state", PowerStateName(modemAfterOpen));
    if (!opened) {
        Teardown(run, port, pdo);
        return;
    }
    SleepAndWake(run, port, h.handle, modem, "sleep", "wake", setup.mcpc);
    if (setup.mcpc)
        SleepAndWake(run, port, h.handle, modem, "sleep-again", "wake-again", true);

    /* Unplugged with the port open: the handle's requests fail, and once it is closed nothing of
     * the handset's stack or the modem child's is left. */
    PDEVICE_OBJECT modemPdo = modemNode->pdo;
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    DWORD written = 0;
    const bool writeFailed = !WriteFile(h.handle, "AT\r", 3, &written, nullptr);
    const DWORD error = GetLastError();
    auto held = ntm::pnp::FindNode(modemPdo);
    const bool closedAfter = CloseHandle(h.handle) != FALSE;
    ntm::RunUntilIdle(10 * ntm::kSecond);
    auto gone = ntm::pnp::FindNode(pdo);
    auto modemGone = ntm::pnp::FindNode(modemPdo);
    const bool removed = (!gone || gone->state == ntm::pnp::NodeState::Removed) &&
                         (!modemGone || modemGone->state == ntm::pnp::NodeState::Removed);
    run.Step("unplug",
             std::string("handset unplugged with the port open: WriteFile ") +
                 (writeFailed ? "failed (error " + std::to_string(error) + ")" : "succeeded") + "; the modem child's stack " +
                 (held && held->state != ntm::pnp::NodeState::Removed ? "waited for the last close" : "went at once") +
                 "; after CloseHandle " + (removed ? "it and the handset's are removed" : "a stack is still there"),
             writeFailed && closedAfter && removed);
    UnloadStep(run);
}

/* The product installed by the setup program and, after the unplug, removed by its uninstaller. */
void RunDefault(Run &run)
{
    ScenarioSetup setup;
    setup.installProduct = true;
    setup.functionPorts = true;
    RunModemScenario(run, setup);
}

/* An MCPC handset of the vendor subclass 0x88 that carries the MCPC line-model descriptors,
 * without selective suspend (its notifications are then read from the start). */
void RunMcpc(Run &run)
{
    ScenarioSetup setup;
    setup.modem = usbsim::McpcVendorModemOptions();
    setup.modem.extraDescriptors.push_back(usbsim::desc::CdcMdlm(usbsim::kMcpcMdlmGuid));
    setup.modem.extraDescriptors.push_back(usbsim::desc::CdcMdlmDetail(0, {0x01, 0x11}));
    setup.modem.mcpc.receiveTrailer = true;
    setup.modemChildId = kMcpcModemChildId;
    setup.modemBindingId = kMcpcModemHardwareId;
    setup.selectiveSuspend = false;
    setup.mcpc = true;
    RunModemScenario(run, setup);
}

}  // namespace

const std::vector<Scenario> &Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"default",
         "boot; the installer front end shows the terms of use and, on Agree, starts its setup command line; "
         "the setup program installs the product; plug the composite handset: the bus driver is installed from "
         "its INF and starts on it and makes its children, the port drivers start on the modem, OBEX and diagnostic "
         "children; list the bus device, its children, the device tree and the COM name; an "
         "application opens the port, sets the line, DTR, RTS and a break, sends AT commands and 1 MiB of data and "
         "sees the modem status change; the OBEX and diagnostic ports listed beside it and 64 KiB through each; the bus "
         "device and its children suspending together and an open that resumes the bus device and the modem; system sleep and wake with the port open; an unplug while open, unload, the uninstaller "
         "with the next start and the difference from the machine before installing, and the leak report",
         RunDefault},
        {"mcpc",
         "the default scenario's modem steps on an MCPC handset (modem subclass 0x88) without selective suspend and "
         "with no driver on its OBEX and diagnostic children: the "
         "start-up handshake, byte padding, the operational link and its mode across sleep and wake",
         RunMcpc},
        MbnScenario,
        {"klsi", "the modem build on a KLSI converter: open, SetCommState, the control lines, the polled modem status and a loopback; unplug and unload", RunKlsi},
        {"bridge", "the modem build on a UART bridge: open, SetCommState, the control lines, the polled modem status and a loopback; unplug and unload", RunBridge},
    };
    return scenarios;
}

}  // namespace qm71sim
