/* Races between the holders of one request, each forced where only another processor could enter
 * it: a second path that restarts reception, a read decided while its feed copies, a write whose
 * last piece finishes while its time-out cancels it, and an interval check left over from a read
 * that has completed. */
#include "data_fixture.h"

#include <ntmodel/force.h>

#include <wdm.h>

namespace porttest {
namespace {

using HolderRaceTest = DataPortTest;
using Bytes = usbsim::Bytes;

constexpr LONGLONG kMs = ntm::kMillisecond;

/* Outside OsVersionCode 4 to 12 a read whose interval timer has just fired when another holder
 * completes it lets go of that timer (state -4), and the next read starts. The interval check still
 * on its way must not act on that read, which here has no interval time-out (the application set
 * new time-outs meanwhile, on another processor): it waits for all its bytes. */
TEST_F(HolderRaceTest, AnIntervalCheckLeftOverFromACompletedReadLeavesTheNextReadAlone)
{
    ntm::SetOsVersionCode(1);
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    SetTimeouts(p, 50, 0, 100);
    AdvanceToTick(ntm::Now(), 1);
    const LONGLONG start = ntm::Now();
    auto first = StartRead(p, 10);
    ASSERT_FALSE(first->Done());
    auto second = StartRead(p, 4);
    ASSERT_FALSE(second->Done()) << "queued behind the first";

    /* The total time-out and the interval check both fall on the seventh tick. One clock interrupt
     * expires both at DISPATCH_LEVEL, so both DPCs are queued: the total time-out's runs first and
     * finds the interval timer already fired. While it takes the next read, the time-outs change. */
    AdvanceToTick(start, 6);
    HANDLE h = p.handle;
    ntm::Forcing forced;
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
        KeStallExecutionProcessor((ULONG)(kTick / 10));
        ntm::ClockInterrupt();
        forced = ntm::ForceAtCall("IoAcquireCancelSpinLock", ntm::forced::Call([h] {
            COMMTIMEOUTS none{};
            EXPECT_TRUE(SetCommTimeouts(h, &none));
        }), 2);
    });
    ntm::RunUntilIdle();
    ASSERT_TRUE(forced.Ran());
    EXPECT_EQ(first->Status(), STATUS_TIMEOUT);
    EXPECT_EQ(p.port->ReadIntervalState, 0) << "the second read is current";

    Send(p, {1, 2});
    ntm::AdvanceTime(300 * kMs);
    EXPECT_FALSE(second->Done()) << "no interval time-out applies to the second read";
    Send(p, {3, 4});
    EXPECT_EQ(second->Status(), STATUS_SUCCESS);
    EXPECT_EQ(second->Data(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

/* Two paths find reception paused and restart it (a read that has made room, and a purge): the
 * armed flag is tested and claimed in one hold of the cancel spin lock before a transfer is built,
 * so the second finds it claimed and leaves the one receive request alone. */
TEST_F(HolderRaceTest, TwoRestartsOfAPausedReceptionSubmitOneTransfer)
{
    OpenPort p = PlugAndOpen(PortPlug().Dword(u"ReceiveQueueSize", 1024));
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    const Bytes data = usbsim::DataPump::Pattern(1100);
    Send(p, data, 100 * kMs);
    ASSERT_FALSE(Armed(p)) << "paused with 63 bytes free";
    SetTimeouts(p, MAXDWORD, 0, 0);
    /* The read has found reception paused and room in the ring; as its restart takes the cancel spin
     * lock (the third time the read takes it: queueing, the armed test, the restart), the other path
     * restarts. */
    PDEVICE_OBJECT device = p.device;
    ntm::Forcing forced = ntm::ForceAtCall("IoAcquireCancelSpinLock", ntm::forced::Call([device] {
        EXPECT_EQ(ORVAMODEM_RestartRx(device), STATUS_SUCCESS);
    }), 3);
    auto read = StartRead(p, 2000);
    ASSERT_TRUE(forced.Ran());
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->Information(), 960u);
    ntm::AdvanceTime(50 * kMs);
    EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);
    std::vector<uint8_t> all = read->Data();
    std::vector<uint8_t> rest = ReadHeld(p);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, data) << "the held data arrived once, intact";
}

/* A holder decides a waiting read (its total time-out here) while the receive engine copies into
 * it with the feed's mark taken: the feed then lets go of the read itself, which completes with the
 * time-out and the bytes; it neither waits for all its bytes nor loses its way out. */
TEST_F(HolderRaceTest, AReadDecidedWhileItsFeedCopiesCompletes)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    SetTimeouts(p, 0, 0, 1000);
    auto read = StartRead(p, 10);
    ASSERT_FALSE(read->Done());
    ntm::Forcing forced =
        ntm::ForceAtCall("RtlCopyMemory", ntm::forced::TimerExpiry(&p.port->ReadTotalTimer));
    Send(p, {1, 2, 3});
    ASSERT_TRUE(forced.Ran());
    EXPECT_EQ(read->Status(), STATUS_TIMEOUT);
    EXPECT_EQ(read->Data(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(p.port->CurrentRead, nullptr);
}

/* The write's time-out cancels its last piece just as that piece finishes: the time-out DPC keeps
 * its hold on the write until its IoCancelIrp has returned, so the write completes after that call
 * (with what the piece delivered), never under it. */
TEST_F(HolderRaceTest, AWriteFinishingWhileItsTimeoutCancelsItCompletesAfterTheCancel)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    SetTimeouts(p, 0, 0, 0, 0, 100);
    usbsim::Rule slow;
    slow.match = usbsim::Match::Pipe(p.modem->DataOut());
    slow.delay = 500 * kMs;
    p.usb->AddRule(slow);
    auto write = StartWrite(p, {1, 2, 3, 4});
    ASSERT_FALSE(write->Done());
    /* When the time-out DPC lets the cancel spin lock go to cancel the write, the piece finishes on
     * another processor, and when the DPC calls IoCancelIrp the write-complete DPC runs there. */
    ntm::Forcing finished = ntm::ForceAtSpinLockRelease(ntm::CancelSpinLock(), ntm::forced::DeviceEvent());
    ntm::Forcing completed = ntm::ForceAtCall("IoCancelIrp", ntm::forced::Dpc(&p.port->WriteCompleteDpc));
    EXPECT_TRUE(ntm::RunUntil([&] { return write->Done(); }, 2 * ntm::kSecond));
    ASSERT_TRUE(finished.Ran());
    ASSERT_TRUE(completed.Ran());
    EXPECT_EQ(write->Status(), STATUS_SUCCESS) << "the piece had delivered everything";
    EXPECT_EQ(write->Information(), 4u);
    EXPECT_EQ(p.modem->Data().SinkData(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(p.port->CurrentWrite, nullptr);
}

}  // namespace
}  // namespace porttest
