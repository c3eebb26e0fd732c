/* The wait events the data paths raise, as WaitCommEvent sees them: the ring's high-water mark
 * (SERIAL_EV_RX80FULL) and the event characters that reads consume one at a time
 * (SERIAL_EV_RXFLAG). */
#include "data_fixture.h"

namespace porttest {
namespace {

using DataEventsTest = DataPortTest;
using Bytes = usbsim::Bytes;

constexpr ULONG kSmallRing = 1024;
/* The high-water mark of a 1024-byte ring: a sixteenth plus three quarters of it. */
constexpr ULONG kHighWater = kSmallRing / 16 + kSmallRing / 4 * 3;

/* A WaitCommEvent left pending, with its own event. */
struct Wait {
    explicit Wait(HANDLE handle)
    {
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!WaitCommEvent(handle, &events, &overlapped)) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        }
        ntm::RunUntilIdle();
    }
    ~Wait() { CloseHandle(overlapped.hEvent); }
    bool Done() const { return overlapped.Internal != (ULONG_PTR)STATUS_PENDING; }
    OVERLAPPED overlapped{};
    DWORD events = 0;
};

/* SERIAL_EV_RX80FULL comes when the ring reaches its high-water mark, not before. */
TEST_F(DataEventsTest, TheRingReachingItsHighWaterMarkRaisesRx80Full)
{
    OpenPort p = PlugAndOpen(PortPlug().Dword(u"ReceiveQueueSize", kSmallRing));
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(p.handle, EV_RX80FULL | EV_TXEMPTY));
    Wait wait(p.handle);
    Send(p, usbsim::DataPump::Pattern(kHighWater - 1));
    EXPECT_FALSE(wait.Done()) << "one byte short of the mark";
    Send(p, {0x55});
    ASSERT_TRUE(wait.Done());
    EXPECT_EQ(wait.overlapped.Internal, (ULONG_PTR)STATUS_SUCCESS);
    EXPECT_EQ(wait.events, (DWORD)EV_RX80FULL);
}

/* Three event characters in one transfer raise SERIAL_EV_RXFLAG once and leave two pending; each
 * read that leaves data in the ring raises it again for one of them, and a read that empties the
 * ring forgets the rest. */
TEST_F(DataEventsTest, PendingEventCharactersAreConsumedByReads)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ChangeLine(p, [](DCB &dcb) { dcb.EvtChar = 0x0D; });
    ASSERT_TRUE(SetCommMask(p.handle, EV_RXFLAG));
    Send(p, {0x0D, 0x41, 0x0D, 0x0D, 0x42, 0x43});
    {
        Wait first(p.handle);
        ASSERT_TRUE(first.Done());
        EXPECT_EQ(first.events, (DWORD)EV_RXFLAG);
    }
    EXPECT_EQ(p.port->PendingEventChars, 2);
    struct Step {
        ULONG read;
        LONG pendingAfter;
        bool raised;
    };
    const Step steps[] = {{1, 1, true}, {1, 0, true}, {1, 0, false}};
    for (const Step &s : steps) {
        EXPECT_EQ(ReadHeld(p, s.read).size(), s.read);
        EXPECT_EQ(p.port->PendingEventChars, s.pendingAfter);
        Wait wait(p.handle);
        EXPECT_EQ(wait.Done(), s.raised);
        if (s.raised) {
            EXPECT_EQ(wait.events, (DWORD)EV_RXFLAG);
        } else {
            ASSERT_TRUE(SetCommMask(p.handle, EV_RXFLAG));   /* ends the wait with no events */
            EXPECT_TRUE(wait.Done());
            EXPECT_EQ(wait.events, 0u);
        }
    }

    /* Two pending once more; a read that empties the ring drops them without an event. */
    Send(p, {0x0D, 0x0D, 0x0D});
    {
        Wait again(p.handle);
        ASSERT_TRUE(again.Done());
    }
    EXPECT_EQ(p.port->PendingEventChars, 2);
    EXPECT_EQ(ReadHeld(p).size(), 6u);
    EXPECT_EQ(p.port->PendingEventChars, 0);
    Wait none(p.handle);
    EXPECT_FALSE(none.Done());
    ASSERT_TRUE(SetCommMask(p.handle, 0));
    EXPECT_TRUE(none.Done());
}

}  // namespace
}  // namespace porttest
