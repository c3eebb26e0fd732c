/*
 * The converter scenarios: a KLSI converter or a UART bridge plugged on its own, the modem build
 * (the qm71mdm image) loaded on it, and an application using the port through the comm API: open,
 * SetCommState, the control lines, the polled modem status and a loopback; then unplug and unload.
 */
#include "port_application.h"

#include <windows.h>

#include <ntmodel/pnp.h>
#include <usbmodel/converters.h>
#include <usbmodel/usbsim.h>

#include <memory>

namespace qm71sim {

namespace {

/* The Ports setup class, and the converter's identifiers. */
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The text form of the two numbers below. RunConverter binds qm71mdm by this string and fills the
// device's vendorId and productId from the numbers, so all three must change together or the
// plugged device gets no driver.
const char16_t *const kConverterId = u"USB\\VID_7176&PID_0023";
constexpr uint16_t kConverterVendor = 0x7176;
constexpr uint16_t kConverterProduct = 0x0023;
// An upper bound only: the wait in RunConverter ends as soon as the device settles.
constexpr LONGLONG kEnumerationTimeout = 10 * ntm::kSecond;
/* Polls of the modem lines the scenario lets pass before it reads them. */
constexpr LONGLONG kPollWait = 200 * ntm::kMillisecond;
constexpr DWORD kLoopBytes = 4096;

/* What a scenario needs of its converter: its function and how it sets lines and data. */
struct Converter {
    const char *what;
    // Shared with the two callbacks below, which change the same object after it has been plugged
    // in.
    std::shared_ptr<usbsim::Function> function;
    std::function<void(uint8_t)> setLines;   /* CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 */
    std::function<void()> loopback;
};

// At least two hex digits: 5 gives "0x05" and 0xB0 gives "0xB0". A wider value is printed in full,
// and the longest, "0xFFFFFFFF", still fits the buffer.
std::string HexByte(DWORD v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%02X", (unsigned)v);
    return text;
}

// Runs one converter from boot to unload. A device that does not start, or a port that does not
// open, skips only the port steps; unplug and unload are still run and reported.
void RunConverter(Run &run, const Converter &c)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()) + ", seed " + std::to_string(run.options().seed));
    usbsim::Start();
    // The binding and the registry fragments come before the plug, because enumeration looks the
    // driver up when the device appears.
    ntm::pnp::BindDriver(kConverterId, "qm71mdm", nullptr, &kPortsClass);
    run.ApplyRegistryFragments();
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kConverterVendor;
    device->Fields().productId = kConverterProduct;
    device->AddFunction(c.function);
    usbsim::Port *port = usbsim::Plug(device);
    PDEVICE_OBJECT pdo = port->Pdo();
    run.Step("plug", std::string(c.what) + " plugged into port " + std::to_string(port->Number()));
    // Waits for the device to leave both early states, whatever it reaches next, so a failed start
    // ends the wait as well as a good one. A device not yet enumerated keeps it waiting until the
    // timeout.
    ntm::RunUntil([pdo] {
        auto n = ntm::pnp::FindNode(pdo);
        return n && n->state != ntm::pnp::NodeState::Initialized && n->state != ntm::pnp::NodeState::Added;
    }, kEnumerationTimeout);
    ntm::RunUntilIdle();
    auto node = ntm::pnp::FindNode(pdo);
    const bool started = node && node->state == ntm::pnp::NodeState::Started;
    run.Step("start", started ? "the modem build (qm71mdm) started on " + ntm::Narrow(node->instancePath)
                              : std::string("the modem build did not start: the device is ") +
                                    (node ? ntm::pnp::NodeStateName(node->state) : "not enumerated"),
             started);
    PortHandle opened = started ? OpenModemPort(u"") : PortHandle();
    HANDLE h = opened.handle;
    if (run.Step("open", h != INVALID_HANDLE_VALUE ? "the port opened as " + opened.path
                                                   : "the port could not be opened",
                 h != INVALID_HANDLE_VALUE)) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // Read first so that the fields not set below keep the port's own values when SetCommState
        // writes the whole block back.
        GetCommState(h, &dcb);
        dcb.BaudRate = 57600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        BOOL set = SetCommState(h, &dcb);
        // A fresh block, so the check compares what the port reports and not what was asked for.
        DCB after{};
        after.DCBlength = sizeof after;
        GetCommState(h, &after);
        run.Step("settings", "SetCommState 57600 8N1: " + std::string(set ? "set" : "refused") + ", the port reports " +
                                 std::to_string(after.BaudRate) + " " + std::to_string(after.ByteSize) + " data bits",
                 set && after.BaudRate == 57600 && after.ByteSize == 8);
        BOOL lines = EscapeCommFunction(h, SETDTR) && EscapeCommFunction(h, SETRTS) && EscapeCommFunction(h, CLRRTS);
        run.Step("lines", lines ? "DTR raised, RTS raised and dropped" : "a control line was refused", lines);
        // 0xB0 is CTS 0x10 + DSR 0x20 + DCD 0x80; RI 0x40 stays low. The driver learns of the
        // change only by polling, and 200 ms leaves room for about four polls of 50 ms.
        c.setLines(0xB0);
        ntm::AdvanceTime(kPollWait);
        DWORD status = 0;
        BOOL polled = GetCommModemStatus(h, &status);
        const DWORD expected = MS_CTS_ON | MS_RLSD_ON | MS_DSR_ON;
        run.Step("status", "the converter raised CTS, DSR and DCD; after the 50 ms polls the port reads " + HexByte(status),
                 polled && (status & expected) == expected);
        // Switched on before the write, so that the first bytes already come back.
        c.loopback();
        std::string out(kLoopBytes, '\0'), back(kLoopBytes, '\0');
        // The factor 13 is odd, so 256 bytes in a row take each value once: i = 0 gives 5, i = 1
        // gives 18, and i = 20 gives 265, stored as 9.
        for (DWORD i = 0; i < kLoopBytes; i++)
            out[i] = (char)(i * 13 + 5);
        DWORD written = 0, read = 0, got = 0;
        BOOL wrote = WriteFile(h, &out[0], kLoopBytes, &written, nullptr);
        COMMTIMEOUTS timeouts{};
        timeouts.ReadTotalTimeoutConstant = 1000;
        SetCommTimeouts(h, &timeouts);
        // A read may return part of the data, so each one asks for the remainder and stores it at
        // offset got. A read that times out with 0 bytes ends the loop, which keeps a lost byte
        // from hanging the run.
        while (got < kLoopBytes && ReadFile(h, &back[got], kLoopBytes - got, &read, nullptr) && read > 0)
            got += read;
        const bool intact = wrote && written == kLoopBytes && got == kLoopBytes && back == out;
        run.Step("data", intact ? std::to_string(kLoopBytes) + " bytes out and back intact"
                                : "loopback: wrote " + std::to_string(written) + ", read " + std::to_string(got) +
                                      (got == kLoopBytes ? " (CORRUPTED)" : ""),
                 intact);
        run.Figure("bytes", (double)got);
        CloseHandle(h);
    }
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    // The device is gone by now, so pdo serves only as a lookup key. No node, or one marked
    // Removed, counts as success.
    auto gone = ntm::pnp::FindNode(pdo);
    run.Step("unplug", std::string(c.what) + " unplugged; its stack removed",
             !gone || gone->state == ntm::pnp::NodeState::Removed);
    usbsim::Stop();
    // Lets the unloading finish before the driver is looked up.
    ntm::RunUntilIdle(10 * ntm::kSecond);
    bool unloaded = ntm::FindDriver("qm71mdm") == nullptr;
    run.Step("unload", unloaded ? "qm71mdm and the hub driver unloaded" : "qm71mdm is still loaded", unloaded);
}

}  // namespace

void RunKlsi(Run &run)
{
    auto klsi = std::make_shared<usbsim::KlsiConverter>();
    RunConverter(run, Converter{"a KLSI converter", klsi, [klsi](uint8_t lines) { klsi->lines = lines; },
                                [klsi] { klsi->Data().SetLoopback(); }});
}

void RunBridge(Run &run)
{
    auto bridge = std::make_shared<usbsim::UartBridge>();
    RunConverter(run, Converter{"a UART bridge", bridge, [bridge](uint8_t lines) { bridge->modemStatus = lines; },
                                [bridge] { bridge->Data().SetLoopback(usbsim::Terminate::ZeroLengthIfFull); }});
}

}  // namespace qm71sim
