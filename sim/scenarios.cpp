/*
 * The scenarios. The default one shows what a Windows machine would show as far as the system
 * is built: boot, the devices and their drivers, names and links, then removal, unload and the
 * leak report.
 */
#include "sim.h"
#include "standin_driver.h"

#include <windows.h>

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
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

/* The stand-in's device class and the handset's registry keys. */
const GUID kStandInClass = {0x4D36E97E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const char16_t *const kHandsetDeviceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_4D71&PID_0701\\0123456789";
const char16_t *const kHandsetDriverKeyName = u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t *const kHandsetDriverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                          u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0000";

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

/* Why the stand-in could not be added or started: the status the PnP manager saw and, since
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

/* What one AT command got: whether it went out, and the answer up to its final result code. */
struct AtResult {
    NTSTATUS sent = STATUS_SUCCESS;
    std::string answer;
    bool final = false;   // the answer ends in a final result code
};

/* Sends one AT command through the framework's request layer and collects the answer up to
 * its final result code. */
AtResult AtExchange(PDEVICE_OBJECT device, const ModemPipes &pipes, const std::string &command)
{
    AtResult result;
    std::string line = command + "\r";
    ULONG moved = 0;
    result.sent = BulkTransfer(device, pipes.out, false, &line[0], (ULONG)line.size(), &moved);
    if (!NT_SUCCESS(result.sent))
        return result;
    for (int i = 0; i < 16 && !result.final; i++) {
        char buffer[512];
        if (!NT_SUCCESS(BulkTransfer(device, pipes.in, true, buffer, sizeof buffer, &moved)))
            break;
        result.answer.append(buffer, moved);
        for (const char *final : {"OK\r\n", "ERROR\r\n", "CONNECT\r\n"}) {
            size_t n = strlen(final);
            result.final = result.final ||
                           (result.answer.size() >= n && result.answer.compare(result.answer.size() - n, n, final) == 0);
        }
    }
    return result;
}

std::string Printable(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

/* Unplugs the handset, stops the hub and checks that the drivers unloaded. */
void Teardown(Run &run, usbsim::Port *port, PDEVICE_OBJECT pdo)
{
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    auto gone = ntm::pnp::FindNode(pdo);
    run.Step("unplug", "handset unplugged; its stack removed",
             !gone || gone->state == ntm::pnp::NodeState::Removed);
    usbsim::Stop();
    ntm::RunUntilIdle(10 * ntm::kSecond);
    bool unloaded = ntm::FindDriver("qm71standin") == nullptr;
    run.Step("unload", unloaded ? "the stand-in and the hub driver unloaded" : "the stand-in driver is still loaded",
             unloaded);
}

/* The AT commands, each answered with a final result code, then the modem in data mode. */
bool TalkAt(Run &run, PDEVICE_OBJECT device, const ModemPipes &pipes, usbsim::Handset &handset)
{
    handset.Modem().At().On("ATD*99#", [] {
        usbsim::AtReply r;
        r.result = "CONNECT";
        r.enterDataMode = true;
        return r;
    }());
    std::vector<std::string> lines;
    std::string failure;
    LONGLONG at = ntm::Now();
    for (const char *command : {"AT", "ATI", "AT+QM71", "ATD*99#"}) {
        AtResult r = AtExchange(device, pipes, command);
        if (!NT_SUCCESS(r.sent)) {
            lines.push_back(std::string(command) + " could not be sent: " + ntm::StatusName(r.sent));
            failure = failure.empty() ? std::string(command) + " could not be sent (" + ntm::StatusName(r.sent) + ")"
                                      : failure;
            continue;
        }
        lines.push_back(std::string(command) + " -> " + Printable(r.answer));
        if (!r.final && failure.empty())
            failure = std::string(command) + " got no final result code";
        at = ntm::Now();
    }
    bool ok = failure.empty();
    run.StepAt(at, "at", ok ? "the modem answered every command with a final result code" : failure, ok);
    for (const std::string &l : lines)
        run.Line(l);
    return ok;
}

/* 1 MiB out to the modem's loopback and back in 64 KiB transfers, each direction timed. */
void LoopData(Run &run, PDEVICE_OBJECT device, const ModemPipes &pipes, usbsim::Handset &handset)
{
    handset.Modem().Data().SetLoopback();
    const ULONG total = 1 << 20, chunk = 64 * 1024;
    std::string out(chunk, '\0'), back(chunk, '\0');
    for (ULONG i = 0; i < chunk; i++)
        out[i] = (char)(i * 7 + 3);
    LONGLONG outTime = 0, inTime = 0;
    auto r0 = std::chrono::steady_clock::now();
    bool intact = true;
    NTSTATUS failed = STATUS_SUCCESS;
    for (ULONG sent = 0; sent < total && intact; sent += chunk) {
        ULONG moved = 0, got = 0;
        LONGLONG t0 = ntm::Now();
        failed = BulkTransfer(device, pipes.out, false, &out[0], chunk, &moved);
        intact = NT_SUCCESS(failed) && moved == chunk;
        LONGLONG t1 = ntm::Now();
        while (intact && got < chunk) {
            ULONG part = 0;
            failed = BulkTransfer(device, pipes.in, true, &back[got], chunk - got, &part);
            intact = NT_SUCCESS(failed) && part > 0;
            got += part;
        }
        outTime += t1 - t0;
        inTime += ntm::Now() - t1;
        intact = intact && back == out;
    }
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    double outMBps = outTime > 0 ? total / Seconds(outTime) / 1e6 : 0;
    double inMBps = inTime > 0 ? total / Seconds(inTime) / 1e6 : 0;
    char text[200];
    if (intact)
        snprintf(text, sizeof text, "1 MiB out and back intact: %s simulated (out %.1f MB/s, in %.1f MB/s on the wire), %s real",
                 Milliseconds(Seconds(outTime + inTime)).c_str(), outMBps, inMBps, Milliseconds(real).c_str());
    else
        snprintf(text, sizeof text, "1 MiB out and back: %s", NT_SUCCESS(failed) ? "the data came back CORRUPTED"
                                                                                   : ("a transfer failed with " + ntm::StatusName(failed)).c_str());
    run.Step("data", text, intact);
    run.Figure("bytes", total);
    run.Figure("simulated_s", Seconds(outTime + inTime));
    run.Figure("real_s", real);
    run.Figure("out", {{"simulated_s", Seconds(outTime)}, {"wire_MBps", outMBps}});
    run.Figure("in", {{"simulated_s", Seconds(inTime)}, {"wire_MBps", inMBps}});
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

/* The installer front end runs first. Then the handset is plugged into the simulated hub. Until
 * the bus and port drivers exist, a framework stand-in driver (the framework with a CDC binding
 * row) starts on the handset's composite device, binds its CDC communication interface and talks
 * to the modem through the framework's USB request layer; the scenario says so. */
void RunDefault(Run &run)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()) + ", seed " + std::to_string(run.options().seed));
    RunFrontEnd(run);
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71standin", StandInDriverEntry, &kStandInClass);
    /* The handset's driver key, named ahead in its device key as an installed device's is, turns
     * selective suspend on (the framework offers it from OsVersionCode 5); the command line's
     * fragments come after, so they can change it. */
    ntm::reg::SetString(kHandsetDeviceKey, u"Driver", kHandsetDriverKeyName);
    ntm::reg::SetDword(kHandsetDriverKey, u"EnableSelectiveSuspend", 1);
    run.ApplyRegistryFragments();
    usbsim::HandsetOptions options;
    options.speed = run.options().highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
    auto r0 = std::chrono::steady_clock::now();
    usbsim::Port *port = usbsim::PlugHandset(options);
    auto *handset = static_cast<usbsim::Handset *>(&port->Dev());
    run.Step("plug", std::string("handset plugged into port ") + std::to_string(port->Number()) + " at " +
                         (run.options().highSpeed ? "high" : "full") + " speed: modem, OBEX and diagnostic functions");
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
                  started ? "the framework stand-in driver (no bus or port driver yet) started and bound the CDC "
                            "communication interface"
                          : "the framework stand-in driver did not start: " +
                                (node ? StartFailure(*node) : std::string("the handset was not enumerated")),
                  started)) {
        Teardown(run, port, pdo);
        return;
    }
    PDEVICE_OBJECT device = node->stack.back();
    run.Step("devices", "device tree:");
    ListTree(run);
    FdoExtension *fdo = FdoOf(device);
    run.Line("names: " + ntm::Narrow(ntm::DeviceName(device)) + ", link " + ntm::Narrow(&fdo->LinkName) + " -> " +
             ntm::Narrow(ntm::LinkTarget(ntm::U16(&fdo->LinkName))));
    run.Line("no COM port yet: the port drivers are not built; the stand-in talks to the modem's bulk pipes");

    ModemPipes pipes = FindModemPipes(device);
    if (!run.Step("pipes",
                  pipes.in != nullptr && pipes.out != nullptr
                      ? "the framework selected the modem's bulk pipes (" + std::to_string(pipes.packet) +
                            "-byte packets); AT and data go through its request layer"
                      : "the framework selected no bulk pipe pair on the modem's data interface",
                  pipes.in != nullptr && pipes.out != nullptr)) {
        Teardown(run, port, pdo);
        return;
    }
    if (TalkAt(run, device, pipes, *handset))
        LoopData(run, device, pipes, *handset);

    /* No handle is open, so the idle device is suspended as configured; an open wakes it
     * before the create reaches the driver. */
    bool suspended = WaitForSuspend(run, port);
    std::u16string link = u"\\\\.\\" + ntm::U16(&fdo->LinkName).substr(12);
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(link.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    bool opened = h != INVALID_HANDLE_VALUE;
    DEVICE_POWER_STATE afterOpen = port->PowerState();
    run.Step("resume", "CreateFile(" + ntm::Narrow(link) + ") " + (opened ? "opened it" : "failed") + "; the device " +
                           (suspended ? "is back in " : "is in ") + PowerStateName(afterOpen),
             opened && afterOpen == PowerDeviceD0);
    run.Figure("device_power_state", PowerStateName(afterOpen));
    if (opened)
        CloseHandle(h);

    NTSTATUS sleep = ntm::pnp::SetSystemPowerState(PowerSystemSleeping3);
    DEVICE_POWER_STATE asleep = port->PowerState();
    run.Step("sleep", "system to S3 -> " + ntm::StatusName(sleep) + "; the handset is in " + PowerStateName(asleep),
             NT_SUCCESS(sleep) && asleep != PowerDeviceD0 && asleep != PowerDeviceUnspecified);
    run.Figure("device_power_state", PowerStateName(asleep));
    ntm::AdvanceTime(ntm::kSecond);
    NTSTATUS wake = ntm::pnp::SetSystemPowerState(PowerSystemWorking);
    DEVICE_POWER_STATE awake = port->PowerState();
    run.Step("wake", "system back to S0 -> " + ntm::StatusName(wake) + "; the handset is in " + PowerStateName(awake),
             NT_SUCCESS(wake) && awake == PowerDeviceD0);
    run.Figure("device_power_state", PowerStateName(awake));
    ntm::AdvanceTime(ntm::kSecond);

    Teardown(run, port, pdo);
}

}  // namespace

const std::vector<Scenario> &Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"default",
         "boot; the installer front end shows the terms of use and, on Agree, starts its setup command line; "
         "plug the composite handset and start the framework stand-in driver on it; list the device tree; "
         "AT commands and 1 MiB of data through the framework's request layer; selective suspend and an open "
         "that resumes; system sleep and wake; unplug, unload and the leak report",
         RunDefault},
        {"klsi", "the modem build on a KLSI converter: open, SetCommState, the control lines, the polled modem status and a loopback; unplug and unload", RunKlsi},
        {"bridge", "the modem build on a UART bridge: open, SetCommState, the control lines, the polled modem status and a loopback; unplug and unload", RunBridge},
    };
    return scenarios;
}

}  // namespace qm71sim
