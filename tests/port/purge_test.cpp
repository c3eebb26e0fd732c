/* PurgeComm and the error abort as an application meets them: the aborts cancel the reads and
 * writes, RXCLEAR empties the ring within the purge heuristics and restarts a reception that a full
 * ring paused, a purge during a read's copy makes the read drop what it copied, and an overrun
 * under SERIAL_ERROR_ABORT cancels every read and write until ClearCommError. */
#include "data_fixture.h"

namespace porttest {
namespace {

using Bytes = usbsim::Bytes;

/* Two writes (the first one's transfer held by the hub) and two reads waiting without a
 * time-out: the current and a queued request of each queue. */
struct PendingFour {
    std::unique_ptr<Transfer> currentWrite, queuedWrite, currentRead, queuedRead;
    std::vector<const Transfer *> Writes() const { return {currentWrite.get(), queuedWrite.get()}; }
    std::vector<const Transfer *> Reads() const { return {currentRead.get(), queuedRead.get()}; }
};

class PurgeTest : public DataPortTest {
protected:
    PendingFour StartFour(const OpenPort &p, ULONG firstReadLength)
    {
        SetTimeouts(p, 0, 0, 0);
        PendingFour f;
        f.currentWrite = StartWrite(p, {1, 2});
        f.queuedWrite = StartWrite(p, {3});
        f.currentRead = StartRead(p, firstReadLength);
        f.queuedRead = StartRead(p, 4);
        EXPECT_FALSE(f.currentWrite->Done());
        EXPECT_FALSE(f.queuedRead->Done());
        return f;
    }
    /* What the port receives while the clock runs, read as it comes, until there are `count`
     * bytes (or the device has stopped sending). */
    Bytes ReadUpTo(const OpenPort &p, size_t count)
    {
        Bytes out;
        for (int idle = 0; idle < 4 && out.size() < count;) {
            ntm::AdvanceTime(20 * ntm::kMillisecond);
            const Bytes got = ReadHeld(p);
            out.insert(out.end(), got.begin(), got.end());
            idle = got.empty() ? idle + 1 : 0;
        }
        return out;
    }
};

constexpr ULONG kSmallRing = 1024;

Bytes Repeat(size_t n, uint8_t seed = 1) { return usbsim::DataPump::Pattern(n, seed); }

/* The first OUT transfer is held by the hub until the test releases it. */
PortPlug HoldingTheFirstWrite(PortPlug plug = PortPlug())
{
    plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.SetCompletion(OutTransfer(modem), usbsim::Completion::Held, 1);
    };
    return plug;
}

DWORD InQueue(const OpenPort &p)
{
    DWORD errors = 0;
    COMSTAT stat{};
    EXPECT_TRUE(ClearCommError(p.handle, &errors, &stat));
    return stat.cbInQue;
}

/* Two writes and two reads are pending when the purge comes: each abort cancels its side, the current request and the queued
 * one; the clears leave them alone, and every purge succeeds. */
TEST_F(PurgeTest, TheAbortsCancelTheWaitingAndCurrentRequests)
{
    struct Case {
        DWORD flags;
        bool writesCancelled;
        bool readsCancelled;
    };
    const Case cases[] = {
        {PURGE_TXABORT, true, false},
        {PURGE_RXABORT, false, true},
        {PURGE_TXABORT | PURGE_RXABORT, true, true},
        {PURGE_TXCLEAR, false, false},
        {PURGE_TXCLEAR | PURGE_RXCLEAR, false, false},
        {PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "purge 0x" << std::hex << c.flags);
        OpenPort p = PlugAndOpen(HoldingTheFirstWrite());
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        PendingFour four = StartFour(p, 4);

        EXPECT_TRUE(PurgeComm(p.handle, c.flags));
        ntm::RunUntilIdle();
        for (const Transfer *t : four.Writes()) {
            if (c.writesCancelled)
                EXPECT_EQ(t->Status(), STATUS_CANCELLED);
            else
                EXPECT_FALSE(t->Done());
        }
        for (const Transfer *t : four.Reads()) {
            if (c.readsCancelled) {
                EXPECT_EQ(t->Status(), STATUS_CANCELLED);
                EXPECT_EQ(t->Information(), 0u);
            } else {
                EXPECT_FALSE(t->Done());
            }
        }

        /* What was not cancelled goes on as if there had been no purge. */
        p.usb->ReleaseHeld();
        Send(p, {5, 6, 7, 8, 9, 10, 11, 12});
        ntm::RunUntilIdle();
        if (!c.writesCancelled) {
            EXPECT_EQ(four.currentWrite->Status(), STATUS_SUCCESS);
            EXPECT_EQ(four.queuedWrite->Status(), STATUS_SUCCESS);
            EXPECT_EQ(p.modem->Data().SinkData(), (Bytes{1, 2, 3}));
        }
        if (!c.readsCancelled) {
            EXPECT_EQ(four.currentRead->Data(), (Bytes{5, 6, 7, 8}));
            EXPECT_EQ(four.queuedRead->Data(), (Bytes{9, 10, 11, 12}));
        }
        CloseAndUnplug(p);
    }
}

/* RXCLEAR empties the ring with EnablePurgeHeuristics 0; with bit 0 set only when the last
 * ClearCommError of this open reported bytes in the ring; otherwise never. TXCLEAR alone changes
 * nothing. */
TEST_F(PurgeTest, ClearingTheReceiveRingFollowsThePurgeHeuristics)
{
    enum class Report { None, Bytes, Empty, BytesBeforeReopen };
    struct Case {
        const char *name;
        ULONG heuristics;
        Report report;
        DWORD flags;
        bool emptied;
    };
    const Case cases[] = {
        {"0: always", 0, Report::None, PURGE_RXCLEAR, true},
        {"1, nothing reported", 1, Report::None, PURGE_RXCLEAR, false},
        {"1, bytes reported", 1, Report::Bytes, PURGE_RXCLEAR, true},
        {"1, an empty ring reported", 1, Report::Empty, PURGE_RXCLEAR, false},
        {"1, bytes reported before the port was opened again", 1, Report::BytesBeforeReopen, PURGE_RXCLEAR, false},
        {"2: never", 2, Report::Bytes, PURGE_RXCLEAR, false},
        {"3: bit 0", 3, Report::Bytes, PURGE_RXCLEAR, true},
        {"TXCLEAR alone", 0, Report::Bytes, PURGE_TXCLEAR, false},
    };
    const Bytes data = Repeat(100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenPort p = PlugAndOpen(PortPlug().Dword(u"EnablePurgeHeuristics", c.heuristics));
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        if (c.report == Report::Empty) {
            EXPECT_EQ(InQueue(p), 0u);
        }
        Send(p, data);
        if (c.report == Report::Bytes || c.report == Report::BytesBeforeReopen) {
            EXPECT_EQ(InQueue(p), data.size());
        }
        if (c.report == Report::BytesBeforeReopen) {
            CloseHandle(p.handle);
            opened_.back().handle = p.handle = Open(p.device);
            ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
            ntm::AdvanceTime(10 * ntm::kMillisecond);
            Send(p, data);
        }
        EXPECT_TRUE(PurgeComm(p.handle, c.flags));
        EXPECT_EQ(InQueue(p), c.emptied ? 0u : data.size());
        if (!c.emptied) {
            EXPECT_EQ(ReadHeld(p), data) << "the ring left untouched";
        }
        CloseAndUnplug(p);
    }
}

/* A stream longer than the ring pauses reception with the device keeping the rest; RXCLEAR
 * empties the ring and restarts reception, and everything the device kept follows intact, one
 * transfer outstanding at a time. */
TEST_F(PurgeTest, ClearingAFullPausedRingRestartsReceptionAndTheHeldDataFollows)
{
    OpenPort p = PlugAndOpen(PortPlug().Dword(u"ReceiveQueueSize", kSmallRing));
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    const Bytes stream = Repeat(3 * kSmallRing);
    Send(p, stream);
    ASSERT_FALSE(Armed(p)) << "the full ring paused reception";
    const DWORD held = InQueue(p);
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, stream.size());

    EXPECT_TRUE(PurgeComm(p.handle, PURGE_RXCLEAR));
    EXPECT_TRUE(Armed(p)) << "the purge restarted reception";
    EXPECT_EQ(ReadUpTo(p, stream.size() - held), Bytes(stream.begin() + held, stream.end()));
    EXPECT_EQ(Overruns(p), 0u);
    EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);
}

/* A read that restarts reception in the window between the purge's look at a paused reception
 * and the purge's own restart: the purge's restart finds reception armed and sends nothing more. */
TEST_F(PurgeTest, AReceptionRestartedBeforeThePurgeRestartsItGetsOneTransfer)
{
    OpenPort p = PlugAndOpen(PortPlug().Dword(u"ReceiveQueueSize", kSmallRing));
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    SetTimeouts(p, MAXDWORD, 0, 0);
    const Bytes stream = Repeat(3 * kSmallRing);
    Send(p, stream);
    ASSERT_FALSE(Armed(p));
    const DWORD held = InQueue(p);

    PortExtension *port = p.port;
    HANDLE handle = p.handle;
    bool raced = false;
    for (int i = 1; i <= 16; i++) {
        ntm::ForceAtSpinLockRelease(ntm::CancelSpinLock(), ntm::forced::Call([port, handle, &raced] {
            if (raced || port->CurrentPurge == nullptr || port->Ring->Read != port->Ring->Write || port->ReceiveArmed)
                return;
            raced = true;
            ntm::ClearForcing();
            /* The purge has emptied the ring and not restarted yet: a read on the empty ring does. */
            UCHAR byte = 0;
            DWORD n = 0;
            OVERLAPPED o{};
            EXPECT_TRUE(ReadFile(handle, &byte, 1, &n, &o));
            EXPECT_EQ(n, 0u);
        }), i);
    }
    EXPECT_TRUE(PurgeComm(p.handle, PURGE_RXCLEAR));
    ntm::ClearForcing();
    ASSERT_TRUE(raced) << "the read came in between";
    EXPECT_TRUE(Armed(p));
    EXPECT_EQ(ReadUpTo(p, stream.size() - held), Bytes(stream.begin() + held, stream.end()));
    EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);
}

/* A purge that empties the ring while a read copies from it: the read drops the chunk it copied
 * (it reports none of it) and later data reads normally. */
TEST_F(PurgeTest, APurgeDuringAReadsCopyMakesTheReadDropThatChunk)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    SetTimeouts(p, MAXDWORD, 0, 0);
    Send(p, {1, 2, 3, 4, 5, 6, 7, 8});

    PortExtension *port = p.port;
    HANDLE handle = p.handle;
    bool purged = false;
    for (int i = 1; i <= 8; i++) {
        ntm::ForceAtCall("RtlCopyMemory", ntm::forced::Call([port, handle, &purged] {
            if (purged || port->CurrentRead == nullptr)
                return;
            purged = true;
            ntm::ClearForcing();
            EXPECT_TRUE(PurgeComm(handle, PURGE_RXCLEAR));
        }), i);
    }
    std::vector<uint8_t> buffer(8);
    DWORD n = 99;
    OVERLAPPED o{};
    if (!ReadFile(p.handle, buffer.data(), (DWORD)buffer.size(), &n, &o)) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_TRUE(GetOverlappedResult(p.handle, &o, &n, TRUE));
    }
    ntm::ClearForcing();
    ASSERT_TRUE(purged) << "the purge came during the copy";
    EXPECT_EQ(n, 0u) << "the copied chunk was dropped";
    EXPECT_EQ(InQueue(p), 0u);

    Send(p, {9, 10});
    EXPECT_EQ(ReadHeld(p), (Bytes{9, 10}));
}

/* An overrun while the handflow asks for SERIAL_ERROR_ABORT cancels the current and queued reads
 * and writes; the gate then refuses reads and writes until ClearCommError, and after it the port
 * works again. */
TEST_F(PurgeTest, AnOverrunUnderErrorAbortCancelsEveryReadAndWriteUntilTheErrorIsCleared)
{
    PortPlug plug = HoldingTheFirstWrite();
    plug.speed = usbsim::Speed::High;
    plug.Dword(u"ReceiveQueueSize", 512);
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ChangeLine(p, [](DCB &dcb) { dcb.fAbortOnError = TRUE; });
    PendingFour four = StartFour(p, 600);

    Send(p, Repeat(512));
    ntm::RunUntilIdle();
    for (const auto &side : {four.Writes(), four.Reads()}) {
        for (const Transfer *t : side)
            EXPECT_EQ(t->Status(), STATUS_CANCELLED);
    }
    auto refusedWrite = StartWrite(p, {4});
    auto refusedRead = StartRead(p, 1);
    EXPECT_EQ(refusedWrite->Status(), STATUS_CANCELLED) << "refused until the error is cleared";
    EXPECT_EQ(refusedRead->Status(), STATUS_CANCELLED);

    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(p.handle, &errors, &stat));
    EXPECT_EQ(errors, (DWORD)CE_RXOVER);
    auto later = StartWrite(p, {5, 6});
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    EXPECT_EQ(later->Status(), STATUS_SUCCESS);
    EXPECT_EQ(p.modem->Data().SinkData(), (Bytes{5, 6}));
}

}  // namespace
}  // namespace porttest
