/* The read path as an application meets it: ReadFile under each rule of SetCommTimeouts, on the
 * virtual clock (timers end on the 15.625 ms tick at or after their due time), reads cancelled,
 * reads on a device that is gone or removed, and a due time too long to compute. */
#include "data_fixture.h"

namespace porttest {
namespace {

using ReadTest = DataPortTest;
using Bytes = usbsim::Bytes;

constexpr LONGLONG kMs = ntm::kMillisecond;

struct Arrival {
    LONGLONG at;   /* after the read started */
    Bytes data;
};

struct ReadCase {
    const char *name;
    DWORD interval, multiplier, constant;
    ULONG length;
    Bytes held;                       /* in the ring before the read */
    std::vector<Arrival> arrivals;
    NTSTATUS status;
    ULONG information;
    LONGLONG earliest, latest;        /* when it completes, after the read started */
    bool timers;                      /* a timer is armed while it waits */
};

/* The time-out rules as one table. A read on an empty ring with MAXULONG, 10, 100 waits for all its
 * bytes or the total time-out (600 ms for 50 bytes): a byte that comes meanwhile does not end it. */
TEST_F(ReadTest, EachTimeoutRuleEndsTheReadWhenItSays)
{
    const DWORD kMax = MAXDWORD;
    const ReadCase cases[] = {
        {"all zero: every byte is waited for, with no timer", 0, 0, 0, 10, {},
         {{100 * kMs, {1, 2, 3, 4}}, {20000 * kMs, {5, 6, 7, 8, 9, 10}}}, STATUS_SUCCESS, 10, 20000 * kMs,
         20010 * kMs, false},
        {"MAXULONG, 0, 0 on an empty ring: at once, nothing", kMax, 0, 0, 10, {}, {}, STATUS_SUCCESS, 0, 0, 0, false},
        {"MAXULONG, 0, 0 with 3 bytes held: those 3 at once", kMax, 0, 0, 10, {1, 2, 3}, {}, STATUS_SUCCESS, 3, 0, 0,
         false},
        {"MAXULONG, MAXULONG, 500 on an empty ring: the first byte that comes", kMax, kMax, 500, 10, {},
         {{100 * kMs, {1, 2, 3, 4, 5}}}, STATUS_SUCCESS, 1, 100 * kMs, 110 * kMs, true},
        {"MAXULONG, MAXULONG, 500 without data: STATUS_TIMEOUT at 500 ms", kMax, kMax, 500, 10, {}, {}, STATUS_TIMEOUT,
         0, 500 * kMs, 500 * kMs, true},
        {"MAXULONG, MAXULONG, 500 with 3 bytes held: 2 of them at once", kMax, kMax, 500, 2, {1, 2, 3}, {},
         STATUS_SUCCESS, 2, 0, 0, false},
        {"MAXULONG, 10, 100 on an empty ring: STATUS_TIMEOUT at 600 ms with the bytes that came", kMax, 10, 100, 50, {},
         {{100 * kMs, {1, 2, 3}}}, STATUS_TIMEOUT, 3, NextTick(600 * kMs), NextTick(600 * kMs), true},
        {"MAXULONG, 10, 100 with 3 bytes held: those 3 at once", kMax, 10, 100, 50, {1, 2, 3}, {}, STATUS_SUCCESS, 3, 0,
         0, false},
        {"interval 50: nothing before the first byte, then 50 ms without data ends it", 50, 0, 0, 10, {},
         {{1000 * kMs, {1, 2}}}, STATUS_TIMEOUT, 2, 1050 * kMs, 1000 * kMs + 50 * kMs + 3 * kTick, true},
        {"interval 30 000: checked once a second", 30000, 0, 0, 10, {}, {{1000 * kMs, {1}}}, STATUS_TIMEOUT, 1,
         31000 * kMs, 32000 * kMs, true},
        {"2, 1000 for 100 bytes: STATUS_TIMEOUT at 1200 ms keeping the bytes", 0, 2, 1000, 100, {},
         {{100 * kMs, {1, 2, 3, 4, 5, 6, 7}}}, STATUS_TIMEOUT, 7, NextTick(1200 * kMs), NextTick(1200 * kMs), true},
        {"a zero-length read completes at once", 0, 2, 1000, 0, {}, {}, STATUS_SUCCESS, 0, 0, 0, false},
    };
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PurgeComm(p.handle, PURGE_RXCLEAR));
        if (!c.held.empty())
            Send(p, c.held);
        SetTimeouts(p, c.interval, c.multiplier, c.constant);
        AdvanceToTick(ntm::Now(), 0);   /* the read starts on a tick */
        const LONGLONG start = ntm::Now();
        for (const Arrival &a : c.arrivals) {
            usbsim::CdcAcmModem *modem = p.modem;
            Bytes data = a.data;
            ntm::ScheduleDeviceEvent(start + a.at, [modem, data] {
                modem->Dev()->Send(modem->DataIn(), data, usbsim::Terminate::None);
            });
        }
        auto read = StartRead(p, c.length);
        if (!read->Done()) {
            EXPECT_EQ(p.port->ReadTotalTimer.Header.Inserted != 0 || p.port->ReadIntervalTimer.Header.Inserted != 0,
                      c.timers);
        }
        Transfer *r = read.get();
        EXPECT_TRUE(ntm::RunUntil([r] { return r->Done(); }, 40 * ntm::kSecond));
        const LONGLONG took = ntm::Now() - start;
        EXPECT_GE(took, c.earliest);
        EXPECT_LE(took, c.latest);
        EXPECT_EQ(read->Status(), c.status);
        EXPECT_EQ(read->Information(), c.information);
        Bytes expected(c.held);
        for (const Arrival &a : c.arrivals)
            expected.insert(expected.end(), a.data.begin(), a.data.end());
        expected.resize(c.information);
        EXPECT_EQ(read->Data(), expected);
        ntm::AdvanceTime(50 * kMs);
    }
}

/* The interval timer polls at every clock tick below 20 s, once a second from there on. */
TEST_F(ReadTest, LongIntervalsArePolledOnceASecond)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    for (DWORD interval : {50u, 19999u, 20000u, 30000u}) {
        SCOPED_TRACE(interval);
        SetTimeouts(p, interval, 0, 0);
        AdvanceToTick(ntm::Now(), 0);   /* the read starts on a tick */
        auto read = StartRead(p, 4);
        ASSERT_FALSE(read->Done());
        const LONGLONG period = interval * kMs < 200000000LL ? kTick : ntm::kSecond;
        for (int poll = 0; poll < 3; poll++) {
            EXPECT_EQ((LONGLONG)p.port->ReadIntervalTimer.DueTime.QuadPart - ntm::Now(), period);
            ntm::AdvanceTime(period);
        }
        ASSERT_TRUE(CancelIo(p.handle));
        ntm::RunUntilIdle();
        EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    }
}

/* A cancelled read returns no bytes, even those it had already taken from the ring. */
TEST_F(ReadTest, ACancelledReadReturnsNoBytes)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    auto read = StartRead(p, 10);
    Send(p, {1, 2, 3});
    ASSERT_FALSE(read->Done());
    EXPECT_EQ(p.port->CurrentRead != nullptr ? p.port->CurrentRead->IoStatus.Information : 0u, 3u);
    ASSERT_TRUE(CancelIo(p.handle));
    ntm::RunUntilIdle();
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(read->Information(), 0u);
    EXPECT_EQ(ReadHeld(p).size(), 0u) << "the bytes went with the read";
}

/* A read waiting on a device the port has marked gone ends at its next interval check with
 * STATUS_DELETE_PENDING; on a device removed meanwhile it is cancelled, and a later read is refused. */
TEST_F(ReadTest, ReadsOnAGoneOrRemovedDevice)
{
    {
        SCOPED_TRACE("gone");
        OpenPort p = PlugAndOpen(PortPlug().Dword(u"EnableCR3027", 1));
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        SetTimeouts(p, 50, 0, 0);
        auto read = StartRead(p, 10);
        p.usb->Inject(usbsim::Match::Pipe(p.modem->DataIn()),
                      usbsim::Fault::Fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEV_NOT_RESPONDING));
        Send(p, {1}, 5 * kMs);   /* the outstanding transfer takes it; the next one finds the device gone */
        ntm::AdvanceTime(kTick);
        EXPECT_TRUE(read->Done());
        EXPECT_EQ(read->Status(), STATUS_DELETE_PENDING);
        CloseAndUnplug(p);
    }
    {
        SCOPED_TRACE("removed");
        OpenPort p = PlugAndOpen();
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        auto read = StartRead(p, 10);
        Send(p, {1, 2});
        Unplug(p.device, true);
        EXPECT_EQ(read->Status(), STATUS_CANCELLED);
        EXPECT_EQ(read->Information(), 0u);
        auto later = StartRead(p, 10);
        EXPECT_EQ(later->Status(), STATUS_DELETE_PENDING);
    }
}

/* A total time-out whose product does not fit in 64 bits waits as long as a time can say instead of
 * expiring at once: for a read, and for a write. */
TEST_F(ReadTest, ATotalTimeoutTooLongToComputeSaturates)
{
    /* x 1 MiB x 10 000 passes 2^64: wrapped, the due time would name a moment before the boot. */
    const DWORD multiplier = 1750000000;
    const ULONG length = 1 << 20;
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    SetTimeouts(p, 0, multiplier, 0, multiplier, 0);
    auto read = StartRead(p, length);
    ntm::AdvanceTime(10 * ntm::kSecond);
    EXPECT_FALSE(read->Done()) << "the read waits for its bytes";
    auto write = StartWrite(p, usbsim::DataPump::Pattern(length));
    EXPECT_TRUE(ntm::RunUntil([&] { return write->Done(); }, 60 * ntm::kSecond));
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    EXPECT_EQ(write->Information(), length);
    ASSERT_TRUE(CancelIo(p.handle));
    ntm::RunUntilIdle();
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
}

}  // namespace
}  // namespace porttest
