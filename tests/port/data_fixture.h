/*
 * The fixture of the data-path tests: a test port on a simulated CDC modem in data mode (its OUT
 * data goes to the data pump, its IN data is what the test sends), opened by an application with
 * the line set to 8 data bits; and the helpers those tests share: send data from the device, read
 * what the port holds, set the time-outs, and look at the transfers in the hub's log.
 */
#pragma once

#include "port_fixture.h"

namespace porttest {

/* The clock tick of the virtual clock: timers end on the tick at or after their due time. */
constexpr LONGLONG kTick = 156250;
inline LONGLONG NextTick(LONGLONG t) { return (t + kTick - 1) / kTick * kTick; }
/* Lets the clock run to the tick `ticks` after the one at or after start, less `before` units. */
void AdvanceToTick(LONGLONG start, int ticks, LONGLONG before = 0);

/* An open port and what belongs to it. */
struct OpenPort {
    PDEVICE_OBJECT device = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    PortExtension *port = nullptr;
    usbsim::CdcAcmModem *modem = nullptr;
    usbsim::Port *usb = nullptr;
};

/* A read or write left pending, with its buffer and an event of its own (a request without one
 * signals the handle, which a synchronous request on the handle waits on). */
struct Transfer {
    Transfer() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Transfer() { CloseHandle(overlapped.hEvent); }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    OVERLAPPED overlapped{};
    std::vector<uint8_t> buffer;
    bool Done() const { return overlapped.Internal != (ULONG_PTR)STATUS_PENDING; }
    NTSTATUS Status() const { return (NTSTATUS)overlapped.Internal; }
    ULONG Information() const { return (ULONG)overlapped.InternalHigh; }
    std::vector<uint8_t> Data() const { return std::vector<uint8_t>(buffer.begin(), buffer.begin() + Information()); }
};

/* A hub rule's match for the modem's OUT data transfers (not its pipe requests). */
usbsim::Match OutTransfer(const usbsim::CdcAcmModem &modem);

class DataPortTest : public PortTest {
public:
    void TearDown() override;

    /* Plugs the port (the modem in data mode, its pump a sink unless plug.plugged says otherwise),
     * runs beforeOpen with the port's device, opens it and sets the line to dataBits data bits. */
    OpenPort PlugAndOpen(PortPlug plug = PortPlug(), BYTE dataBits = 8,
                         const std::function<void(PDEVICE_OBJECT)> &beforeOpen = nullptr);
    /* Closes the port's handle and unplugs its modem. */
    void CloseAndUnplug(const OpenPort &p);
    /* Positions the empty ring of a port that is not open yet (a fixture of the ring's state). */
    static void PlaceEmptyRing(PDEVICE_OBJECT device, ULONG offset);

    /* The device sends data on its IN endpoint, as a stream; then the bus carries it. */
    void Send(const OpenPort &p, const usbsim::Bytes &data, LONGLONG settle = 20 * ntm::kMillisecond);
    /* What the port holds, taken by a read that returns at once (time-outs MAXULONG, 0, 0). */
    std::vector<uint8_t> ReadHeld(const OpenPort &p, ULONG max = 0x10000);
    /* GetCommState, the change, SetCommState (expected to succeed). */
    static void ChangeLine(const OpenPort &p, const std::function<void(DCB &)> &change);
    /* SetCommTimeouts with the read and write time-outs. */
    void SetTimeouts(const OpenPort &p, DWORD interval, DWORD multiplier, DWORD constant, DWORD writeMultiplier = 0,
                     DWORD writeConstant = 0);
    /* A read or write left pending (overlapped); the request has been issued when it returns. */
    std::unique_ptr<Transfer> StartRead(const OpenPort &p, ULONG length);
    std::unique_ptr<Transfer> StartWrite(const OpenPort &p, const usbsim::Bytes &data);

    /* The bulk or interrupt transfers of the port on an endpoint, in order. */
    static std::vector<usbsim::LogEntry> Transfers(const OpenPort &p, uint8_t endpoint);
    static std::vector<usbsim::LogEntry> InTransfers(const OpenPort &p) { return Transfers(p, p.modem->DataIn()); }
    static std::vector<usbsim::LogEntry> OutTransfers(const OpenPort &p) { return Transfers(p, p.modem->DataOut()); }
    /* Reception is armed (a transfer outstanding or about to be). */
    static bool Armed(const OpenPort &p) { return p.port->ReceiveArmed != 0; }
    /* The overruns the port has counted, as IOCTL_SERIAL_GET_STATS reports them. */
    ULONG Overruns(const OpenPort &p);

    std::vector<OpenPort> opened_;
};

}  // namespace porttest
