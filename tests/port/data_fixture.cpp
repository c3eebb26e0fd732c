/*
 * Drives a simulated modem port through the Win32 calls an application would make. PlugAndOpen
 * returns an OpenPort by value and keeps a copy in opened_, the list from which CloseAndUnplug and
 * TearDown close handles. Tests then feed the device side with Send, issue requests with StartRead
 * and StartWrite or collect bytes with ReadHeld, and check the hub's log through Transfers. Time
 * is virtual, so the helpers advance the clock or run the model until idle to let the work happen.
 */
#include "data_fixture.h"

namespace porttest {

void AdvanceToTick(LONGLONG start, int ticks, LONGLONG before)
{
    // With start 200000, ticks 1 and before 0, NextTick gives 312500 and the target is 468750. A
    // start already on a tick is not rounded up further, and a target that has passed leaves the
    // clock alone.
    const LONGLONG at = NextTick(start) + ticks * kTick - before;
    if (at > ntm::Now())
        ntm::AdvanceTime(at - ntm::Now());
}

usbsim::Match OutTransfer(const usbsim::CdcAcmModem &modem)
{
    usbsim::Match m = usbsim::Match::Urb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    m.endpoint = modem.DataOut();
    return m;
}

void DataPortTest::TearDown()
{
    // Closing handles needs a running model, so after a recorded stop the handles are only
    // forgotten. The base TearDown comes last because the closes still need the port.
    if (ntm::Booted() && ntm::Stops().empty()) {
        for (OpenPort &p : opened_) {
            if (p.handle != INVALID_HANDLE_VALUE)
                CloseHandle(p.handle);
            p.handle = INVALID_HANDLE_VALUE;
        }
        ntm::RunUntilIdle();
    }
    opened_.clear();
    PortTest::TearDown();
}

OpenPort DataPortTest::PlugAndOpen(PortPlug plug, BYTE dataBits, const std::function<void(PDEVICE_OBJECT)> &beforeOpen)
{
    auto plugged = plug.plugged;
    // The caller's own callback runs after the defaults, so it can replace the sink with another
    // pump mode.
    plug.plugged = [plugged](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        modem.SetDataMode(true);
        modem.Data().SetSink();
        if (plugged)
            plugged(port, modem);
    };
    OpenPort p;
    p.device = Plug(plug);
    if (p.device == nullptr) {
        ADD_FAILURE() << "the port was not added";
        return p;
    }
    p.port = Port(p.device);
    p.modem = &ModemOf(p.device);
    p.usb = UsbPortOf(p.device);
    if (beforeOpen)
        beforeOpen(p.device);
    p.handle = Open(p.device);
    if (p.handle == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "the port did not open";
        return p;
    }
    ChangeLine(p, [dataBits](DCB &dcb) { dcb.ByteSize = dataBits; });
    ntm::AdvanceTime(10 * ntm::kMillisecond);   /* the first IN transfer goes out (after its reset) */
    // Reached only once the open has succeeded, so each entry starts with a valid handle.
    opened_.push_back(p);
    return p;
}

void DataPortTest::CloseAndUnplug(const OpenPort &p)
{
    // The caller's p is a copy, so the entry is found by device. Marking it invalid keeps TearDown
    // from closing the same handle twice.
    for (OpenPort &o : opened_) {
        if (o.device == p.device && o.handle != INVALID_HANDLE_VALUE) {
            CloseHandle(o.handle);
            o.handle = INVALID_HANDLE_VALUE;
        }
    }
    Unplug(p.device);
}

void DataPortTest::PlaceEmptyRing(PDEVICE_OBJECT device, ULONG offset)
{
    ReceiveRing *ring = Port(device)->Ring;
    // Equal read and write pointers mean an empty ring; the offset lets a test start close to the
    // wrap.
    ring->Read = ring->Write = ring->Base + offset;
}

void DataPortTest::Send(const OpenPort &p, const usbsim::Bytes &data, LONGLONG settle)
{
    p.modem->Dev()->Send(p.modem->DataIn(), data, usbsim::Terminate::None);
    ntm::AdvanceTime(settle);
}

std::vector<uint8_t> DataPortTest::ReadHeld(const OpenPort &p, ULONG max)
{
    COMMTIMEOUTS saved{};
    EXPECT_TRUE(GetCommTimeouts(p.handle, &saved));
    COMMTIMEOUTS now{};
    // MAXDWORD with both totals zero makes the read return at once with what is buffered, even if
    // that is nothing. The port's own time-outs are put back afterwards.
    now.ReadIntervalTimeout = MAXDWORD;
    EXPECT_TRUE(SetCommTimeouts(p.handle, &now));
    std::vector<uint8_t> out(max);
    OVERLAPPED o{};
    DWORD n = 0;
    if (!ReadFile(p.handle, out.data(), max, &n, &o)) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_TRUE(GetOverlappedResult(p.handle, &o, &n, TRUE));
    }
    out.resize(n);
    EXPECT_TRUE(SetCommTimeouts(p.handle, &saved));
    return out;
}

void DataPortTest::ChangeLine(const OpenPort &p, const std::function<void(DCB &)> &change)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(p.handle, &dcb));
    // The change is applied to the current settings, so fields it does not touch keep their
    // values.
    change(dcb);
    EXPECT_TRUE(SetCommState(p.handle, &dcb));
}

void DataPortTest::SetTimeouts(const OpenPort &p, DWORD interval, DWORD multiplier, DWORD constant,
                               DWORD writeMultiplier, DWORD writeConstant)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    t.WriteTotalTimeoutMultiplier = writeMultiplier;
    t.WriteTotalTimeoutConstant = writeConstant;
    EXPECT_TRUE(SetCommTimeouts(p.handle, &t));
}

std::unique_ptr<Transfer> DataPortTest::StartRead(const OpenPort &p, ULONG length)
{
    auto t = std::make_unique<Transfer>();
    t->buffer.assign(length, 0);
    DWORD n = 0;
    if (ReadFile(p.handle, t->buffer.data(), length, &n, &t->overlapped))
        return t;
    // A request refused at once may leave the OVERLAPPED unwritten. Storing the NT status there
    // lets Done and Status report the refusal just like a later completion.
    if (GetLastError() != ERROR_IO_PENDING)
        t->overlapped.Internal = (ULONG_PTR)RtlGetLastNtStatus();
    ntm::RunUntilIdle();
    return t;
}

std::unique_ptr<Transfer> DataPortTest::StartWrite(const OpenPort &p, const usbsim::Bytes &data)
{
    auto t = std::make_unique<Transfer>();
    t->buffer = data;
    DWORD n = 0;
    if (WriteFile(p.handle, t->buffer.data(), (DWORD)t->buffer.size(), &n, &t->overlapped))
        return t;
    if (GetLastError() != ERROR_IO_PENDING)
        t->overlapped.Internal = (ULONG_PTR)RtlGetLastNtStatus();
    ntm::RunUntilIdle();
    return t;
}

std::vector<usbsim::LogEntry> DataPortTest::Transfers(const OpenPort &p, uint8_t endpoint)
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : p.usb->Log()) {
        // The function is compared too, because pipe requests such as a reset can name the same
        // endpoint.
        if (e.kind == usbsim::EntryKind::Urb && e.endpoint == endpoint &&
            e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            out.push_back(e);
    }
    return out;
}

ULONG DataPortTest::Overruns(const OpenPort &p)
{
    SERIALPERF_STATS stats{};
    Outcome o = Control(p.handle, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    return stats.BufferOverrunErrorCount;
}

}  // namespace porttest
