/*
 * Fuzz target: device data is outside input. Arbitrary transfers (data, lengths, packet splits,
 * failures of the transfers and of the IN-pipe reset) and insertion settings (data bits, NUL
 * stripping, the event and escape characters, the error character, the ring's size, the data
 * pipe's kind and packet size) through the receive engine of an open test port, mixed with reads
 * under various time-outs, purges and the passage of time. Each input gets a boot of its own, shut
 * down after it (libFuzzer's leak check stays on); the ring's positions stay in the ring after
 * every step, every read ends with no more than it asked for, and nothing is left at the end.
 *
 * Input: six setup bytes (flags: bits 0-1 the ring size, bit 2 high speed, bit 3 an interrupt data
 * pair of the packet size in the next byte, bit 4 NUL stripping, bit 5 SERIAL_EV_RXFLAG, bit 6 the
 * error character; then the packet size, data bits, event character, escape character, error
 * character), then steps, each an opcode byte (its value modulo 8) and its arguments: 0 a stream of
 * 1 + n bytes; 1 up to 8 packets of given lengths; 2 a fault on the next IN transfer or reset; 3 a
 * read that returns at once; 4 a read that may wait, with time-outs chosen by a byte; 5 time
 * passes; 6 a purge of the receive side; 7 new escape character and masks.
 */
#include "test_port_plug.h"
#include "test_port.h"

#include <ntmodel/model.h>
#include <usbmodel/data_pump.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr ULONG kRingSizes[4] = {512, 1000, 4096, 0};   /* 0: the driver's default */
constexpr DWORD kIntervals[4] = {0, MAXDWORD, 20, 50};
constexpr DWORD kMultipliers[4] = {0, MAXDWORD, 1, 7};
constexpr DWORD kConstants[4] = {0, 10, 100, MAXDWORD};
constexpr LONG kInStatuses[8] = {(LONG)USBD_STATUS_STALL_PID,         (LONG)USBD_STATUS_XACT_ERROR,
                                 (LONG)USBD_STATUS_DATA_UNDERRUN,     (LONG)USBD_STATUS_DEVICE_GONE,
                                 (LONG)USBD_STATUS_DEV_NOT_RESPONDING, (LONG)USBD_STATUS_BABBLE_DETECTED,
                                 (LONG)USBD_STATUS_CANCELED,          0};

/* The input, read from the front; past its end every byte is 0. */
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    usbsim::Bytes Take(size_t n)
    {
        usbsim::Bytes out(n);
        for (size_t i = 0; i < n; i++)
            out[i] = Byte();
        return out;
    }
};

struct PendingRead {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> buffer;
};

ntm::reg::Value Dword(const char16_t *name, ULONG value)
{
    ntm::reg::Value v;
    v.name = name;
    v.type = REG_DWORD;
    v.data.resize(sizeof value);
    memcpy(v.data.data(), &value, sizeof value);
    return v;
}

/* The ring's positions lie in its data area and the writer has left a byte free. */
void CheckRing(PDEVICE_OBJECT device)
{
    const ReceiveRing *ring = PortOf(device)->Ring;
    if (ring->Read < ring->Base || ring->Read >= ring->End || ring->Write < ring->Base || ring->Write >= ring->End)
        __builtin_trap();
    if (RingBytesHeld(ring) > PortOf(device)->RingSize - 1)
        __builtin_trap();
}

void SetLine(HANDLE handle, uint8_t flags, uint8_t dataBits, uint8_t eventChar, uint8_t errorChar)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    dcb.ByteSize = (BYTE)(5 + dataBits % 4);
    dcb.fNull = (flags & 0x10) ? TRUE : FALSE;
    dcb.EvtChar = (char)eventChar;
    dcb.fErrorChar = (flags & 0x40) ? TRUE : FALSE;
    dcb.ErrorChar = (char)errorChar;
    SetCommState(handle, &dcb);
    SetCommMask(handle, (flags & 0x20) ? EV_RXFLAG | EV_RXCHAR | EV_RX80FULL : EV_RXCHAR);
}

void SetEscape(HANDLE handle, uint8_t escape)
{
    DWORD returned = 0;
    OVERLAPPED o{};
    if (!DeviceIoControl(handle, IOCTL_SERIAL_LSRMST_INSERT, &escape, sizeof escape, nullptr, 0, &returned, &o) &&
        GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(handle, &o, &returned, TRUE);
}

void Run(Reader &in)
{
    const uint8_t flags = in.Byte();
    const uint8_t packetByte = in.Byte();
    const uint8_t dataBits = in.Byte();
    const uint8_t eventChar = in.Byte();
    const uint8_t escape = in.Byte();
    const uint8_t errorChar = in.Byte();

    std::vector<ntm::reg::Value> values;
    if (kRingSizes[flags & 3] != 0)
        values.push_back(Dword(u"ReceiveQueueSize", kRingSizes[flags & 3]));
    testport::Stage(values);
    const usbsim::Speed speed = (flags & 4) ? usbsim::Speed::High : usbsim::Speed::Full;
    usbsim::CdcModemOptions options;
    if (flags & 8) {
        options.interruptData = true;
        options.dataPacketSize = (uint16_t)(1 + packetByte % 64);
    }
    auto modem = std::make_shared<usbsim::CdcAcmModem>(options);
    usbsim::CdcAcmModem *m = modem.get();
    usbsim::Port *port = nullptr;
    PDEVICE_OBJECT device = testport::Plug(modem, speed, &port);
    if (device == nullptr)
        __builtin_trap();
    m->SetDataMode(true);
    m->Data().SetSink();
    HANDLE handle = testport::Open(device);
    if (handle == INVALID_HANDLE_VALUE)
        __builtin_trap();
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    SetLine(handle, flags, dataBits, eventChar, errorChar);
    if (escape != 0)
        SetEscape(handle, escape);

    const uint8_t inEndpoint = m->DataIn();
    std::vector<std::unique_ptr<PendingRead>> reads;
    for (int steps = 0; in.More() && steps < 64; steps++) {
        const uint8_t op = in.Byte() % 8;
        switch (op) {
        case 0:
            m->Dev()->Send(inEndpoint, in.Take(1 + in.Byte() * 8u), usbsim::Terminate::None);
            break;
        case 1: {
            std::vector<usbsim::Bytes> packets(1 + in.Byte() % 8);
            for (usbsim::Bytes &p : packets)
                p = in.Take(in.Byte() % 80);   /* past the packet size too: babble */
            m->Dev()->SendPackets(inEndpoint, packets);
            break;
        }
        case 2: {
            const uint8_t what = in.Byte();
            const LONG usbd = (what & 7) == 7 ? (LONG)(0xC0000000u | in.Byte()) : kInStatuses[what & 7];
            usbsim::Match match = usbsim::Match::Urb((what & 8) ? URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
                                                                : URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
            match.endpoint = inEndpoint;
            port->Inject(match, usbsim::Fault::Fail((what & 16) ? STATUS_DEVICE_NOT_CONNECTED : STATUS_UNSUCCESSFUL, usbd));
            break;
        }
        case 3:
        case 4: {
            const uint8_t choice = in.Byte();
            COMMTIMEOUTS t{};
            t.ReadIntervalTimeout = op == 3 ? MAXDWORD : kIntervals[choice & 3];
            t.ReadTotalTimeoutMultiplier = op == 3 ? 0 : kMultipliers[(choice >> 2) & 3];
            t.ReadTotalTimeoutConstant = op == 3 ? 0 : kConstants[(choice >> 4) & 3];
            if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                t.ReadTotalTimeoutConstant == MAXDWORD)
                t.ReadTotalTimeoutConstant = 10;
            SetCommTimeouts(handle, &t);
            auto read = std::make_unique<PendingRead>();
            read->buffer.assign(1 + in.Byte() * 4u, 0);
            DWORD n = 0;
            if (!ReadFile(handle, read->buffer.data(), (DWORD)read->buffer.size(), &n, &read->overlapped) &&
                GetLastError() != ERROR_IO_PENDING)
                read->overlapped.Internal = 0;
            reads.push_back(std::move(read));
            break;
        }
        case 5:
            ntm::AdvanceTime((1 + in.Byte()) * ntm::kMillisecond);
            break;
        case 6:
            PurgeComm(handle, PURGE_RXCLEAR);
            break;
        default: {
            SetEscape(handle, in.Byte());
            SetLine(handle, in.Byte(), dataBits, eventChar, errorChar);
            break;
        }
        }
        ntm::AdvanceTime(2 * ntm::kMillisecond);
        CheckRing(device);
    }

    CancelIo(handle);
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    for (const auto &r : reads) {
        if (r->overlapped.Internal == (ULONG_PTR)STATUS_PENDING || r->overlapped.InternalHigh > r->buffer.size())
            __builtin_trap();
    }
    CloseHandle(handle);
    ntm::RunUntilIdle();
    testport::Unplug(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    ntm::Boot();
    TestPortReset();
    usbsim::Start();
    testport::Bind();
    Reader in{data, size};
    Run(in);
    usbsim::Stop();
    ntm::RunUntilIdle();
    if (PDRIVER_OBJECT driver = ntm::FindDriver("qm71tport"))
        ntm::UnloadDriver(driver);
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
