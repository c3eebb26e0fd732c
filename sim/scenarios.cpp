/*
 * The scenarios. The default one shows what a Windows machine would show as far as the system
 * is built: boot, the installer front end, the handset plugged and the modem port driver on it,
 * an application using the modem port (COM name, line settings, lines, a break, AT commands,
 * data, modem status), selective suspend, sleep and wake with the port open, an unplug while
 * open, unload and the leak report. The mcpc scenario runs the same steps on an MCPC handset.
 */
#include "port_application.h"
#include "sim.h"

#include <windows.h>

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/descriptors.h>
#include <usbmodel/functions.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <framework/parameters.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qm71sim {

namespace {

using usbsim::Speed;

/* The handset's registry keys: its device key (with the Device Parameters subkey where the Ports
 * class installer writes PortName) and its driver key. */
const char16_t *const kHandsetDeviceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_4D71&PID_0701\\0123456789";
const char16_t *const kHandsetDriverKeyName = u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t *const kHandsetDriverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                          u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t *const kHandsetPortName = u"COM3";
/* The modem port driver, bound by the handset's device identifier. */
const char16_t *const kHandsetId = u"USB\\VID_4D71&PID_0701";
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

/* A value of the handset's driver key as the framework's DWORD reader takes it: REG_DWORD, or
 * REG_BINARY of one to four little-endian bytes; nothing when absent or of another type. */
std::optional<ULONG> FrameworkDword(const char16_t *name)
{
    std::optional<ntm::reg::Value> v = ntm::reg::GetValue(kHandsetDriverKey, name);
    if (!v || !((v->type == REG_DWORD && v->data.size() >= 4) || (v->type == REG_BINARY && !v->data.empty())))
        return std::nullopt;
    ULONG value = 0;
    for (size_t i = 0; i < v->data.size() && i < 4; i++)
        value |= (ULONG)v->data[i] << (8 * i);
    return value;
}

/* Why the driver could not be added or started: the status the PnP manager saw and, since
 * the framework reports failures only through status codes, the parameters of its table that
 * the driver key holds in a form its reader refuses. */
std::string StartFailure(const ntm::pnp::NodeInfo &node)
{
    std::string what = node.state == ntm::pnp::NodeState::AddFailed     ? "its AddDevice failed with "
                       : node.state == ntm::pnp::NodeState::StartFailed ? "its START_DEVICE failed with "
                                                                         : "";
    if (what.empty())
        return std::string("the device is ") + ntm::pnp::NodeStateName(node.state);
    std::string text = what + ntm::StatusName(node.problemStatus);
    for (const ParameterTableEntry &entry : FrameworkParameterTable) {
        std::u16string name = ntm::U16(entry.Name);
        std::optional<ntm::reg::Value> v = ntm::reg::GetValue(kHandsetDriverKey, name);
        if (v && !FrameworkDword(name.c_str()))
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

/* Selective suspend as the configuration implies it: on OsVersionCode 5 and above with
 * EnableSelectiveSuspend set, the idle device is suspended at the idle timer's second check
 * (the first after the timer starts only arms it); otherwise it stays in D0 as long. */
bool WaitForSuspend(Run &run, usbsim::Port *port)
{
    std::optional<ULONG> enabled = FrameworkDword(u"EnableSelectiveSuspend");
    std::optional<ULONG> configured = FrameworkDword(u"SSIdleDetectionInterval");
    ULONG interval = configured && *configured >= kMinIdleIntervalMs && *configured <= kMaxIdleIntervalMs
                         ? *configured
                         : kDefaultIdleIntervalMs;
    bool offered = ntm::OsVersionCode() >= kFirstSelectiveSuspendCode;
    bool expected = offered && enabled.value_or(0) != 0;
    LONGLONG bound = 2 * (LONGLONG)interval * ntm::kMillisecond + kSuspendAllowance;
    bool suspended = ntm::RunUntil([port] { return port->PowerState() != PowerDeviceD0; }, bound);
    LONGLONG at = ntm::Now();
    std::string state = PowerStateName(port->PowerState());
    std::string why = !offered ? "selective suspend is not offered on OsVersionCode " + std::to_string(ntm::OsVersionCode())
                               : "selective suspend is off (EnableSelectiveSuspend " + std::to_string(enabled.value_or(0)) + ")";
    char waited[32];
    snprintf(waited, sizeof waited, "%.1f s", Seconds(bound));
    if (expected)
        run.StepAt(at, "idle",
                   suspended ? "no handle open: after its idle interval of " + std::to_string(interval) +
                                   " ms the device was suspended to " + state
                             : "no handle open, yet the device was not suspended within " + std::string(waited) +
                                   " (idle interval " + std::to_string(interval) + " ms); it is in " + state,
                   suspended);
    else
        run.StepAt(at, "idle",
                   suspended ? why + ", yet the device went to " + state
                             : why + ": after " + waited + " without a handle the device is still in " + state,
                   !suspended);
    run.Figure("idle_interval_ms", interval);
    run.Figure("suspended", suspended);
    run.Figure("device_power_state", state);
    ntm::AdvanceTime(ntm::kSecond);
    return suspended;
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

/* How a scenario differs: the handset's modem, selective suspend, and the MCPC steps. */
struct ScenarioSetup {
    usbsim::CdcModemOptions modem;
    bool selectiveSuspend = true;
    bool mcpc = false;
};

/* The modem port driver as an installation leaves it: bound by the handset's identifier, its
 * device key naming its driver key and holding PortName, the driver key's settings. */
void InstallModemDriver(const ScenarioSetup &setup)
{
    ntm::pnp::BindDriver(kHandsetId, kModemService);
    ntm::reg::SetString(kHandsetDeviceKey, u"Driver", kHandsetDriverKeyName);
    ntm::reg::SetString(std::u16string(kHandsetDeviceKey) + u"\\Device Parameters", u"PortName", kHandsetPortName);
    ntm::reg::SetDword(kHandsetDriverKey, u"EnableSelectiveSuspend", setup.selectiveSuspend ? 1 : 0);
    if (setup.mcpc) {
        ntm::reg::SetDword(kHandsetDriverKey, u"MCPCOperationalLink", 1);
        ntm::reg::SetDword(kHandsetDriverKey, u"MCPCOperationalMode", 2);
    }
}

/* Stops the hub and checks that the drivers unloaded and nothing of the handset is left. */
void UnloadStep(Run &run)
{
    usbsim::Stop();
    ntm::RunUntilIdle(10 * ntm::kSecond);
    bool unloaded = ntm::FindDriver(kModemService) == nullptr;
    run.Step("unload", unloaded ? "the modem port driver and the hub driver unloaded" : "the modem port driver is still loaded",
             unloaded);
}

/* Unplugs the handset (no handle open) and unloads. */
void Teardown(Run &run, usbsim::Port *port, PDEVICE_OBJECT pdo)
{
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    auto gone = ntm::pnp::FindNode(pdo);
    run.Step("unplug", "handset unplugged; its stack removed", !gone || gone->state == ntm::pnp::NodeState::Removed);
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

/* Boot, the front end, the handset and its modem port used by an application, power, unplug. */
void RunModemScenario(Run &run, const ScenarioSetup &setup)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()) + ", seed " + std::to_string(run.options().seed));
    RunFrontEnd(run);
    /* The handset's driver key, named ahead in its device key as an installed device's is, turns
     * selective suspend on (the framework offers it from OsVersionCode 5) unless the scenario
     * runs without; the command line's fragments come after, so they can change it. */
    InstallModemDriver(setup);
    run.ApplyRegistryFragments();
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
    WaitForStartOrFailure(port->Pdo(), kEnumerationTimeout);
    double enumerationReal = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    run.SetEnumerationRealTime(enumerationReal);
    PDEVICE_OBJECT pdo = port->Pdo();
    auto node = ntm::pnp::FindNode(pdo);
    run.Step("enum", node ? "enumerated as " + ntm::Narrow(node->instancePath) + " (" + Milliseconds(enumerationReal) + " real)"
                          : "not enumerated",
             node.has_value());
    run.Figure("real_s", enumerationReal);
    bool started = node && node->state == ntm::pnp::NodeState::Started;
    if (!run.Step("start",
                  started ? "the modem port driver (" + std::string(kModemService) +
                                ") started on the composite device and bound the modem's communication interface " +
                                std::to_string(modem.CommInterface()) + " with the CDC modem personality" +
                                (setup.mcpc ? "; MCPC at start: " + McpcText(modem, 0) : "")
                          : "the modem port driver did not start: " +
                                (node ? StartFailure(*node) : std::string("the handset was not enumerated")),
                  started)) {
        Teardown(run, port, pdo);
        return;
    }
    run.Line("no bus driver yet: the port driver binds the composite device itself");
    PDEVICE_OBJECT device = node->stack.back();
    run.Step("devices", "device tree:");
    ListTree(run);
    const std::u16string comLink = std::u16string(u"\\DosDevices\\") + kHandsetPortName;
    const std::u16string comTarget = ntm::LinkTarget(comLink);
    run.Line("device " + ntm::Narrow(ntm::DeviceName(device)) + "; " +
             (comTarget.empty() ? "no COM name on OsVersionCode " + std::to_string(ntm::OsVersionCode())
                                : ntm::Narrow(comLink) + " -> " + ntm::Narrow(comTarget)));

    PortHandle h = OpenModemPort(kHandsetPortName);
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

    /* No handle is open, so the idle device is suspended as configured; an open wakes it
     * before the create reaches the driver. */
    bool suspended = WaitForSuspend(run, port);
    h = OpenModemPort(kHandsetPortName);
    bool opened = h.handle != INVALID_HANDLE_VALUE;
    DEVICE_POWER_STATE afterOpen = port->PowerState();
    run.Step("resume", "CreateFile(" + h.path + ") " + (opened ? "opened it" : "failed") + "; the device " +
                           (suspended ? "is back in " : "is in ") + PowerStateName(afterOpen),
             opened && afterOpen == PowerDeviceD0);
    run.Figure("device_power_state", PowerStateName(afterOpen));
    if (!opened) {
        Teardown(run, port, pdo);
        return;
    }
    SleepAndWake(run, port, h.handle, modem, "sleep", "wake", setup.mcpc);
    if (setup.mcpc)
        SleepAndWake(run, port, h.handle, modem, "sleep-again", "wake-again", true);

    /* Unplugged with the port open: the handle's requests fail; its last close removes the stack. */
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    DWORD written = 0;
    const bool writeFailed = !WriteFile(h.handle, "AT\r", 3, &written, nullptr);
    const DWORD error = GetLastError();
    auto held = ntm::pnp::FindNode(pdo);
    const bool closedAfter = CloseHandle(h.handle) != FALSE;
    ntm::RunUntilIdle(10 * ntm::kSecond);
    auto gone = ntm::pnp::FindNode(pdo);
    const bool removed = !gone || gone->state == ntm::pnp::NodeState::Removed;
    run.Step("unplug",
             std::string("handset unplugged with the port open: WriteFile ") +
                 (writeFailed ? "failed (error " + std::to_string(error) + ")" : "succeeded") + "; the stack " +
                 (held && held->state != ntm::pnp::NodeState::Removed ? "waited for the last close" : "went at once") +
                 "; after CloseHandle " + (removed ? "it is removed" : "it is still there"),
             writeFailed && closedAfter && removed);
    UnloadStep(run);
}

void RunDefault(Run &run) { RunModemScenario(run, ScenarioSetup()); }

/* An MCPC handset of the vendor subclass 0x88 that carries the MCPC line-model descriptors,
 * without selective suspend (its notifications are then read from the start). */
void RunMcpc(Run &run)
{
    ScenarioSetup setup;
    setup.modem = usbsim::McpcVendorModemOptions();
    setup.modem.extraDescriptors.push_back(usbsim::desc::CdcMdlm(usbsim::kMcpcMdlmGuid));
    setup.modem.extraDescriptors.push_back(usbsim::desc::CdcMdlmDetail(0, {0x01, 0x11}));
    setup.modem.mcpc.receiveTrailer = true;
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
         "plug the composite handset and start the modem port driver on it; list the device tree and the COM name; "
         "an application opens the port, sets the line, DTR, RTS and a break, sends AT commands and 1 MiB of data "
         "and sees the modem status change; selective suspend and an open that resumes; system sleep and wake with "
         "the port open; an unplug while open, unload and the leak report",
         RunDefault},
        {"mcpc",
         "the default scenario's steps on an MCPC handset (modem subclass 0x88) without selective suspend: the "
         "start-up handshake, byte padding, the operational link and its mode across sleep and wake",
         RunMcpc},
        MbnScenario,
    };
    return scenarios;
}

}  // namespace qm71sim
