/* The modem lines and the wait events they raise, through a converter-style port whose poller
 * asks the simulated device for its lines every 50 ms: GetCommModemStatus, SetCommMask and
 * WaitCommEvent as an application uses them. */
#include "converter_fixture.h"

#include <cstring>

namespace porttest {
namespace {

constexpr uint8_t kCts = 0x10;
constexpr uint8_t kDsr = 0x20;
constexpr uint8_t kRi = 0x40;
constexpr uint8_t kDcd = 0x80;

ULONG EventsOf(const PendingRequest &wait)
{
    ULONG events = 0;
    memcpy(&events, wait.output.data(), sizeof events);
    return events;
}

class ModemLinesTest : public ConverterTest {
protected:
    /* A port open with these lines, settled: the changes of the first polls are behind it. */
    void OpenWithLines(uint8_t lines)
    {
        lines_ = lines;
        ASSERT_NE(PlugConverter(), nullptr);
        ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
        ntm::AdvanceTime(3 * kPollPeriod);
    }
    std::unique_ptr<PendingRequest> Wait() { return Start(handle_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4); }
    /* The lines change on the device; the next poll sees them. */
    void Change(uint8_t lines)
    {
        lines_ = lines;
        ntm::AdvanceTime(kPollPeriod + kClockTick);
    }
};

struct LineCase {
    const char *name;
    uint8_t before;
    ULONG mask;
    uint8_t after;
    ULONG events;   /* 0: the wait goes on */
};

class LineChanges : public ModemLinesTest, public ::testing::WithParamInterface<LineCase> {};

/* A pending wait completes with the events of the lines that changed and are in the mask; the poll
 * after it sees the same lines (its change bits gone) and raises nothing; GetCommModemStatus then
 * reports the lines. */
TEST_P(LineChanges, RaiseTheEventsOfTheMaskAndReportTheLines)
{
    const LineCase &c = GetParam();
    OpenWithLines(c.before);
    ASSERT_TRUE(SetCommMask(handle_, c.mask));
    std::unique_ptr<PendingRequest> wait = Wait();
    ASSERT_FALSE(wait->Done());
    Change(c.after);
    std::unique_ptr<PendingRequest> next;
    if (c.events == 0) {
        EXPECT_FALSE(wait->Done());
    } else {
        ASSERT_TRUE(wait->Done());
        EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
        EXPECT_EQ(wait->Information(), 4u);
        EXPECT_EQ(EventsOf(*wait), c.events);
        next = Wait();
        ntm::AdvanceTime(2 * kPollPeriod);
        EXPECT_FALSE(next->Done()) << "the same lines with other change bits raise nothing";
    }
    DWORD modem = 0xFFFFFFFF;
    ASSERT_TRUE(GetCommModemStatus(handle_, &modem));
    EXPECT_EQ(modem, (DWORD)c.after);
    CloseConverter();
    EXPECT_TRUE(wait->Done());
    EXPECT_TRUE(next == nullptr || next->Done());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineChanges,
    ::testing::Values(LineCase{"CtsAlone", 0, SERIAL_EV_CTS | SERIAL_EV_DSR, kCts, SERIAL_EV_CTS},
                      LineCase{"CtsAndDsr", 0, SERIAL_EV_CTS | SERIAL_EV_DSR, kCts | kDsr,
                               SERIAL_EV_CTS | SERIAL_EV_DSR},
                      LineCase{"RingFalling", kRi, SERIAL_EV_RING, 0, SERIAL_EV_RING},
                      LineCase{"RingRising", 0, SERIAL_EV_RING, kRi, SERIAL_EV_RING},
                      LineCase{"CarrierDropping", kDcd | kCts, SERIAL_EV_RLSD, kCts, SERIAL_EV_RLSD},
                      LineCase{"DsrOutsideTheMask", 0, SERIAL_EV_CTS, kDsr, 0},
                      LineCase{"SameLines", kCts | kDsr, SERIAL_EV_CTS | SERIAL_EV_DSR, kCts | kDsr, 0}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

/* Events that pass the mask while no wait is armed wait in the history: the next WaitCommEvent
 * takes them at once, a mask that excludes them drops them, and SetCommMask completes a pending
 * wait with no events. */
TEST_F(ModemLinesTest, TheHistoryIsDeliveredAtOnceAndTrimmedByANewMask)
{
    OpenWithLines(0);
    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS | SERIAL_EV_DSR));
    Change(kCts);
    std::unique_ptr<PendingRequest> first = Wait();
    ASSERT_TRUE(first->Done()) << "delivered from the history";
    EXPECT_EQ(EventsOf(*first), (ULONG)SERIAL_EV_CTS);

    Change(kCts | kDsr);
    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS));
    std::unique_ptr<PendingRequest> second = Wait();
    EXPECT_FALSE(second->Done()) << "the DSR event left with the mask that excluded it";

    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS | SERIAL_EV_RING));
    ASSERT_TRUE(second->Done());
    EXPECT_EQ(second->Status(), STATUS_SUCCESS);
    EXPECT_EQ(second->Information(), 4u);
    EXPECT_EQ(EventsOf(*second), 0u);
}

TEST_F(ModemLinesTest, ASecondWaitOrAZeroMaskIsRefusedWhileTheFirstWaitsOn)
{
    OpenWithLines(0);
    OVERLAPPED overlapped{};
    DWORD events = 0;
    EXPECT_FALSE(WaitCommEvent(handle_, &events, &overlapped)) << "no mask";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS));
    std::unique_ptr<PendingRequest> first = Wait();
    ASSERT_FALSE(first->Done());
    EXPECT_FALSE(WaitCommEvent(handle_, &events, &overlapped)) << "a second wait";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(first->Done());

    Change(kCts);
    ASSERT_TRUE(first->Done());
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_EQ(EventsOf(*first), (ULONG)SERIAL_EV_CTS);
}

/* A wait cancelled while still armed ends cancelled with no bytes; one whose events were already
 * handed to it (its completion queued) ends with them, however the cancel comes in between. */
TEST_F(ModemLinesTest, ACancelledWaitKeepsTheEventsThatFiredBeforeIt)
{
    OpenWithLines(0);
    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS));
    std::unique_ptr<PendingRequest> armed = Wait();
    ASSERT_FALSE(armed->Done());
    EXPECT_TRUE(CancelIo(handle_));
    ntm::RunUntilIdle();
    ASSERT_TRUE(armed->Done());
    EXPECT_EQ(armed->Status(), STATUS_CANCELLED);
    EXPECT_EQ(armed->Information(), 0u);

    /* The event goes into the history; the next wait is answered from it at once, and another
     * processor cancels that wait as soon as the cancel spin lock is free again, before the wait
     * DPC has completed it. */
    Change(kCts);
    PortExtension *port = Port(device_);
    bool cancelled = false;
    for (int i = 1; i <= 8; i++) {
        ntm::ForceAtSpinLockRelease(ntm::CancelSpinLock(), ntm::forced::Call([port, &cancelled] {
            PIRP wait = port->WaitIrp;
            if (cancelled || wait == nullptr || port->ArmedWaitResult != nullptr)
                return;
            cancelled = true;
            ntm::ClearForcing();
            IoCancelIrp(wait);
        }), i);
    }
    std::unique_ptr<PendingRequest> answered = Wait();
    ntm::ClearForcing();
    ASSERT_TRUE(cancelled) << "the cancel came in before the wait DPC";
    ASSERT_TRUE(answered->Done());
    EXPECT_EQ(answered->Status(), STATUS_SUCCESS);
    EXPECT_EQ(answered->Information(), 4u);
    EXPECT_EQ(EventsOf(*answered), (ULONG)SERIAL_EV_CTS);
}

/* Events of one open are not delivered to the next: the first open clears the history. */
TEST_F(ModemLinesTest, AFirstOpenClearsTheHistory)
{
    OpenWithLines(0);
    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS));
    Change(kCts);
    EXPECT_EQ(Port(device_)->EventHistory, (ULONG)SERIAL_EV_CTS);
    CloseConverter();
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(handle_, SERIAL_EV_CTS));
    std::unique_ptr<PendingRequest> wait = Wait();
    EXPECT_FALSE(wait->Done());
    CloseConverter();
    EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
}

}  // namespace
}  // namespace porttest
