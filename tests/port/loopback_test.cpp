/* An application moves a large stream through the port and back: a writer thread and a reader
 * thread on one handle, the simulated modem in loopback. Every byte comes back intact, reception
 * keeps one IN transfer outstanding, and each received byte is copied once after the device: bulk
 * transfers land in the ring itself, and only the side buffer's bytes are copied in. */
#include "data_fixture.h"

namespace porttest {
namespace {

using LoopbackTest = DataPortTest;
using Bytes = usbsim::Bytes;

/* Mixed sizes, from a byte to more than the ring. */
constexpr DWORD kWriteSizes[] = {4096, 1, 65536, 777, 20000, 512, 100000, 3};
constexpr DWORD kReadSizes[] = {3000, 1, 50000, 512, 12345, 65536, 7, 2048};

struct Stream {
    Bytes sent;
    Bytes received;
    bool writerDone = false;
    bool readerDone = false;
};

/* Runs the writer and reader threads until both are done. */
bool Pump(HANDLE handle, Stream &s)
{
    ntm::StartThread("writer", [handle, &s] {
        OVERLAPPED o{};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        size_t pos = 0;
        for (size_t i = 0; pos < s.sent.size(); i++) {
            DWORD length = (DWORD)std::min<size_t>(kWriteSizes[i % std::size(kWriteSizes)], s.sent.size() - pos);
            DWORD n = 0;
            if (!WriteFile(handle, s.sent.data() + pos, length, &n, &o) && !GetOverlappedResult(handle, &o, &n, TRUE))
                break;
            pos += n;
        }
        CloseHandle(o.hEvent);
        s.writerDone = true;
    });
    ntm::StartThread("reader", [handle, &s] {
        OVERLAPPED o{};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.received.resize(s.sent.size());
        size_t pos = 0;
        for (size_t i = 0; pos < s.received.size(); i++) {
            DWORD length = (DWORD)std::min<size_t>(kReadSizes[i % std::size(kReadSizes)], s.received.size() - pos);
            DWORD n = 0;
            if (!ReadFile(handle, s.received.data() + pos, length, &n, &o) && !GetOverlappedResult(handle, &o, &n, TRUE))
                break;
            pos += n;
        }
        s.received.resize(pos);
        CloseHandle(o.hEvent);
        s.readerDone = true;
    });
    return ntm::RunUntil([&s] { return s.writerDone && s.readerDone; }, 600 * ntm::kSecond);
}

/* Follows the ring's write position through the IN transfers: a transfer into the ring starts
 * where the last one left off; the side buffer is used only with less than a packet before the
 * ring's end. Returns the side buffer's bytes and counts the wraps. */
ULONG CheckWhereTransfersLanded(const OpenPort &p, PVOID sideBuffer, ULONG *wraps)
{
    const PUCHAR base = p.port->Ring->Base, end = p.port->Ring->End;
    const ULONG packet = p.port->InPipe->MaximumPacketSize;
    PUCHAR write = nullptr;
    ULONG sideBytes = 0;
    *wraps = 0;
    for (const usbsim::LogEntry &e : DataPortTest::InTransfers(p)) {
        if (!e.completed)
            continue;
        PUCHAR at = static_cast<PUCHAR>(e.buffer);
        if (at >= base && at < end) {
            if (write != nullptr) {
                EXPECT_EQ(at, write) << "transfer #" << e.sequence << " starts where the ring's data ends";
            }
            write = at;
        } else {
            EXPECT_EQ(e.buffer, sideBuffer) << "transfer #" << e.sequence;
            if (write != nullptr) {
                EXPECT_LE((ULONG)(end - write), packet) << "transfer #" << e.sequence << ": a packet still fitted";
            }
            sideBytes += e.actualLength;
        }
        if (write != nullptr) {
            write += e.actualLength;
            if (write >= end) {
                write = base + (write - end);
                (*wraps)++;
            }
        }
    }
    return sideBytes;
}

TEST_F(LoopbackTest, EightMebibytesAtHighSpeedComeBackIntactWithOneCopyPerByte)
{
    usbsim::SetLogMode(usbsim::LogMode::Bounded);   /* a long run: no copies of the data in the log */
    PortPlug plug;
    plug.speed = usbsim::Speed::High;
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) { modem.Data().SetLoopback(); };
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FirstInFollowsReset(p.device)) << "the first IN transfer after the open resets the pipe first";
    PVOID side = p.port->SideBuffer;

    Stream s;
    s.sent = usbsim::DataPump::Pattern(8u << 20);
    const uint64_t copiedBefore = ntm::DriverCopiedBytes();
    ASSERT_TRUE(Pump(p.handle, s));
    const uint64_t copied = ntm::DriverCopiedBytes() - copiedBefore;
    ASSERT_EQ(s.received.size(), s.sent.size());
    EXPECT_TRUE(s.received == s.sent) << "every byte intact";
    EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);

    ASSERT_EQ(usbsim::Totals().entries, usbsim::Log().size()) << "the bounded log still holds every request";
    ULONG wraps = 0;
    const ULONG sideBytes = CheckWhereTransfersLanded(p, side, &wraps);
    EXPECT_GT(wraps, 100u);
    EXPECT_EQ(copied, s.received.size() + sideBytes) << "the ring into the reads, and the side buffer into the ring";

    CloseHandle(p.handle);
    opened_.back().handle = INVALID_HANDLE_VALUE;
    usbsim::ClearLog();
    p.handle = Open(p.device);
    opened_.back().handle = p.handle;
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    EXPECT_TRUE(FirstInFollowsReset(p.device)) << "and after the next first open";
}

TEST_F(LoopbackTest, OneMebibyteAtFullSpeedComesBackIntact)
{
    PortPlug plug;
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) { modem.Data().SetLoopback(); };
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    Stream s;
    s.sent = usbsim::DataPump::Pattern(1u << 20, 5);
    ASSERT_TRUE(Pump(p.handle, s));
    EXPECT_TRUE(s.received == s.sent);
    EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);
}

}  // namespace
}  // namespace porttest
