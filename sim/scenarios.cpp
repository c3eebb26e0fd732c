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

#include <chrono>
#include <cstring>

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

const char *PowerStateName(DEVICE_POWER_STATE state)
{
    switch (state) {
    case PowerDeviceD0: return "D0";
    case PowerDeviceD1: return "D1";
    case PowerDeviceD2: return "D2";
    case PowerDeviceD3: return "D3";
    default: return "unspecified";
    }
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

bool WaitForState(PDEVICE_OBJECT pdo, ntm::pnp::NodeState state, LONGLONG timeout)
{
    return ntm::RunUntil(
        [pdo, state] {
            auto n = ntm::pnp::FindNode(pdo);
            return n && n->state == state;
        },
        timeout);
}

/* Sends one AT command through the framework's request layer and collects the answer up to
 * its final result code. */
std::string AtExchange(PDEVICE_OBJECT device, const ModemPipes &pipes, const std::string &command)
{
    std::string line = command + "\r";
    ULONG moved = 0;
    if (!NT_SUCCESS(BulkTransfer(device, pipes.out, false, &line[0], (ULONG)line.size(), &moved)))
        return "(the command could not be sent)";
    std::string answer;
    for (int i = 0; i < 16; i++) {
        char buffer[512];
        if (!NT_SUCCESS(BulkTransfer(device, pipes.in, true, buffer, sizeof buffer, &moved)))
            break;
        answer.append(buffer, moved);
        for (const char *final : {"OK\r\n", "ERROR\r\n", "CONNECT\r\n"})
            if (answer.size() >= strlen(final) && answer.compare(answer.size() - strlen(final), strlen(final), final) == 0)
                return answer;
    }
    return answer;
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

/* The handset is plugged into the simulated hub. Until the bus and port drivers exist, a
 * framework stand-in driver (the framework with a CDC binding row) starts on the handset's
 * composite device, binds its CDC communication interface and talks to the modem through the
 * framework's USB request layer; the scenario says so. */
void RunDefault(Run &run)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()));
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71standin", StandInDriverEntry, &kStandInClass);
    /* The handset's driver key, named ahead in its device key as an installed device's is, turns
     * selective suspend on (the framework offers it from OsVersionCode 5). */
    ntm::reg::SetString(kHandsetDeviceKey, u"Driver", kHandsetDriverKeyName);
    ntm::reg::SetDword(kHandsetDriverKey, u"EnableSelectiveSuspend", 1);
    usbsim::HandsetOptions options;
    options.speed = run.options().highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
    usbsim::Port *port = usbsim::PlugHandset(options);
    auto *handset = static_cast<usbsim::Handset *>(&port->Dev());
    run.Step("plug", std::string("handset plugged into port ") + std::to_string(port->Number()) + " at " +
                         (run.options().highSpeed ? "high" : "full") + " speed: modem, OBEX and diagnostic functions");
    bool started = WaitForState(port->Pdo(), ntm::pnp::NodeState::Started, 10 * ntm::kSecond);
    PDEVICE_OBJECT pdo = port->Pdo();
    auto node = ntm::pnp::FindNode(pdo);
    run.Step("enum", node ? "enumerated as " + ntm::Narrow(node->instancePath) : "not enumerated", node.has_value());
    if (!run.Step("start",
                  "the framework stand-in driver (no bus or port driver yet) started and bound the CDC "
                  "communication interface",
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
    ModemPipes pipes = FindModemPipes(device);
    run.Line("no COM port yet: the port drivers are not built; the stand-in talks to the modem's bulk pipes");

    if (!run.Step("at", "AT exchange through the framework's request layer", pipes.in != nullptr && pipes.out != nullptr)) {
        Teardown(run, port, pdo);
        return;
    }
    handset->Modem().At().On("ATD*99#", [] {
        usbsim::AtReply r;
        r.result = "CONNECT";
        r.enterDataMode = true;
        return r;
    }());
    bool answered = true;
    for (const char *command : {"AT", "ATI", "AT+QM71", "ATD*99#"}) {
        std::string answer = AtExchange(device, pipes, command);
        run.Line(std::string(command) + " -> " + Printable(answer));
        answered = answered && !answer.empty();
    }
    run.Step("at", answered ? "the modem answered every command" : "a command went unanswered", answered);

    handset->Modem().Data().SetLoopback();
    const ULONG total = 1 << 20, chunk = 64 * 1024;
    std::string out(chunk, '\0'), back(chunk, '\0');
    for (ULONG i = 0; i < chunk; i++)
        out[i] = (char)(i * 7 + 3);
    LONGLONG v0 = ntm::Now();
    auto r0 = std::chrono::steady_clock::now();
    bool intact = true;
    for (ULONG sent = 0; sent < total && intact; sent += chunk) {
        ULONG moved = 0, got = 0;
        intact = NT_SUCCESS(BulkTransfer(device, pipes.out, false, &out[0], chunk, &moved)) && moved == chunk;
        while (intact && got < chunk) {
            ULONG part = 0;
            intact = NT_SUCCESS(BulkTransfer(device, pipes.in, true, &back[got], chunk - got, &part)) && part > 0;
            got += part;
        }
        intact = intact && back == out;
    }
    double virtualSeconds = (double)(ntm::Now() - v0) / ntm::kSecond;
    double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    char text[160];
    snprintf(text, sizeof text, "1 MiB looped back %s: %.1f ms simulated (%.1f MB/s on the wire), %.1f ms real",
             intact ? "intact" : "CORRUPTED", virtualSeconds * 1000, total / virtualSeconds / 1e6, realSeconds * 1000);
    run.Step("data", text, intact);

    /* Selective suspend: no handle is open, so after the idle period the device is suspended;
     * an open wakes it before the create reaches the driver. */
    if (ntm::OsVersionCode() >= 5) {
        bool suspended = ntm::RunUntil([port] { return port->PowerState() != PowerDeviceD0; }, 30 * ntm::kSecond);
        ntm::AdvanceTime(ntm::kSecond);
        run.Step("idle", std::string("no handle open: the device went idle and was suspended to ") +
                             PowerStateName(port->PowerState()),
                 suspended && port->PowerState() != PowerDeviceD0);
        std::u16string link = u"\\\\.\\" + ntm::U16(&fdo->LinkName).substr(12);
        HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(link.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        bool opened = h != INVALID_HANDLE_VALUE;
        DEVICE_POWER_STATE afterOpen = port->PowerState();
        run.Step("resume", "CreateFile(" + ntm::Narrow(link) + ") " + (opened ? "opened it" : "failed") +
                               "; the device is back in " + PowerStateName(afterOpen),
                 opened && afterOpen == PowerDeviceD0);
        if (opened)
            CloseHandle(h);
    } else {
        run.Step("idle", "selective suspend is not offered on OsVersionCode " + std::to_string(ntm::OsVersionCode()));
    }

    NTSTATUS sleep = ntm::pnp::SetSystemPowerState(PowerSystemSleeping3);
    ntm::AdvanceTime(ntm::kSecond);
    run.Step("sleep", "system to S3 -> " + StatusText(sleep) + "; the handset is in " +
                          std::string(fdo->DevicePowerState == PowerDeviceD0 ? "D0" : "a low-power state"),
             NT_SUCCESS(sleep));
    NTSTATUS wake = ntm::pnp::SetSystemPowerState(PowerSystemWorking);
    ntm::AdvanceTime(ntm::kSecond);
    run.Step("wake", "system back to S0 -> " + StatusText(wake) + "; the handset is in " +
                         std::string(fdo->DevicePowerState == PowerDeviceD0 ? "D0" : "a low-power state"),
             NT_SUCCESS(wake));

    Teardown(run, port, pdo);
}

}  // namespace

const std::vector<Scenario> &Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"default", "boot, load the drivers that exist on their devices, list them, remove and unload", RunDefault},
    };
    return scenarios;
}

}  // namespace qm71sim
