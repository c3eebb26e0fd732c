/* The ModemStatusPoller of a converter-style port: which systems run it, its 50 ms period on the
 * virtual clock, how a failed, cancelled or refused poll ends the loop, and that its IRP never
 * leaves the port. */
#include "converter_fixture.h"

namespace porttest {
namespace {

using PollerTest = ConverterTest;

/* The requests' submission times, one period apart. */
std::vector<LONGLONG> Intervals(const std::vector<usbsim::LogEntry> &requests)
{
    std::vector<LONGLONG> out;
    for (size_t i = 1; i < requests.size(); i++)
        out.push_back(requests[i].time - requests[i - 1].time);
    return out;
}

struct SystemCase {
    const char *name;
    ULONG os;
    bool polls;
};

class PollerSystems : public PollerTest, public ::testing::WithParamInterface<SystemCase> {};

/* On OsVersionCode 4 to 12 the port has a poll IRP of the lower stack size + 1 locations ("Irp ")
 * and an open polls; elsewhere it has none and nothing polls. */
TEST_P(PollerSystems, RunTheLoopOnlyOnTheirCodes)
{
    const SystemCase &c = GetParam();
    ntm::SetOsVersionCode(c.os);
    ASSERT_NE(PlugConverter(), nullptr);
    PIRP irp = Port(device_)->Poller.Irp;
    EXPECT_EQ(irp != nullptr, c.polls);
    EXPECT_EQ(ntm::PoolBlocksInUse(kPollIrpTag), c.polls ? 1u : 0u);
    if (irp != nullptr) {
        const USHORT size = IoSizeOfIrp((CCHAR)(Fdo(device_)->LowerDevice->StackSize + 1));
        bool found = false;
        for (const ntm::PoolBlockInfo &b : ntm::PoolBlocks())
            found = found || (b.tag == kPollIrpTag && b.size == size);
        EXPECT_TRUE(found);
    }
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(10 * kPollPeriod);
    const size_t polls = LineRequests().size();
    if (c.polls)
        EXPECT_GE(polls, 7u);
    else
        EXPECT_EQ(polls, 0u);
    CloseConverter();
}

INSTANTIATE_TEST_SUITE_P(Codes, PollerSystems,
                         ::testing::Values(SystemCase{"Code1", 1, false}, SystemCase{"Code3", 3, false},
                                           SystemCase{"Code4", 4, true}, SystemCase{"Code12", 12, true},
                                           SystemCase{"Code13", 13, false}),
                         [](const ::testing::TestParamInfo<SystemCase> &info) { return std::string(info.param.name); });

/* One poll at the open, then one per period: 50 ms, rounded up to the next clock tick. A closed
 * port does not poll. */
TEST_F(PollerTest, PollsOncePerPeriodWhileOpen)
{
    ASSERT_NE(PlugConverter(), nullptr);
    const LONGLONG opened = ntm::Now();
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(ntm::kSecond);
    std::vector<usbsim::LogEntry> polls = LineRequests();
    ASSERT_FALSE(polls.empty());
    EXPECT_LT(polls[0].time - opened, kClockTick) << "the open polls at once";
    for (LONGLONG interval : Intervals(polls)) {
        EXPECT_GE(interval, kPollPeriod);
        EXPECT_LE(interval, kPollPeriod + 2 * kClockTick);
    }
    EXPECT_GE(polls.size(), 14u);
    EXPECT_LE(polls.size(), 21u);
    EXPECT_EQ(polls[1].irql, DISPATCH_LEVEL) << "the next ones go out from the timer DPC";
    CloseConverter();
    const size_t atClose = LineRequests().size();
    ntm::AdvanceTime(5 * kPollPeriod);
    EXPECT_EQ(LineRequests().size(), atClose);
}

/* A poll the device refuses ends the loop quietly: nothing more is polled until the next open,
 * and the application's own GetCommModemStatus still asks the device. */
TEST_F(PollerTest, AFailedPollEndsTheLoopUntilTheNextOpen)
{
    ASSERT_NE(PlugConverter(), nullptr);
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(3 * kPollPeriod);
    answer_ = LineAnswer::Stall;
    ntm::AdvanceTime(kPollPeriod + kClockTick);
    const size_t afterFailure = LineRequests().size();
    EXPECT_EQ(LastFinish().IrpStatus, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Port(device_)->Poller.Running);
    answer_ = LineAnswer::Lines;
    ntm::AdvanceTime(10 * kPollPeriod);
    EXPECT_EQ(LineRequests().size(), afterFailure);

    lines_ = 0x30;
    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(handle_, &modem));
    EXPECT_EQ(modem, 0x33u) << "asked of the device";
    EXPECT_EQ(LineRequests().size(), afterFailure + 1);

    CloseConverter();
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(5 * kPollPeriod);
    EXPECT_GE(LineRequests().size(), afterFailure + 1 + 4);
}

/* An answer shorter than asked is not taken as the lines: the modem status stays as it was (the
 * data error it gives counts as success, so the loop goes on). */
TEST_F(PollerTest, AShortAnswerLeavesTheLinesAlone)
{
    lines_ = 0x10;
    ASSERT_NE(PlugConverter(), nullptr);
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(3 * kPollPeriod);
    ASSERT_EQ(Port(device_)->ModemStatus, 0x10);
    answer_ = LineAnswer::Short;
    lines_ = 0xF0;
    const size_t before = LineRequests().size();
    ntm::AdvanceTime(4 * kPollPeriod);
    EXPECT_GE(LineRequests().size(), before + 3) << "the loop goes on";
    EXPECT_EQ(LastFinish().Transferred, 1u);
    EXPECT_EQ(Port(device_)->ModemStatus, 0x10);
    EXPECT_EQ(Port(device_)->ReportedModemStatus, 0x10u);
}

/* A close while the device has not answered a poll cancels the poll, which reaches the poller's
 * completion cancelled, and returns once it has. */
TEST_F(PollerTest, ACloseDuringAPollCancelsItAndReturnsAfterIt)
{
    ASSERT_NE(PlugConverter(), nullptr);
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(2 * kPollPeriod);
    answer_ = LineAnswer::None;
    ntm::AdvanceTime(kPollPeriod + kClockTick);
    ASSERT_TRUE(Port(device_)->Poller.InFlight);
    const size_t finishes = TestPort.FinishCount;
    CloseConverter();
    const LONGLONG closed = ntm::Now();
    EXPECT_EQ(TestPort.FinishCount, finishes + 1);
    EXPECT_EQ(LastFinish().IrpStatus, STATUS_CANCELLED);
    EXPECT_TRUE(LastFinish().Poll);
    const usbsim::LogEntry last = LineRequests().back();
    EXPECT_TRUE(last.completed);
    EXPECT_EQ(last.status, STATUS_CANCELLED);
    EXPECT_LE(last.completedAt, closed);
    EXPECT_FALSE(Port(device_)->Poller.Running);
    EXPECT_FALSE(Port(device_)->Poller.Started);
}

/* A close between polls waits for the loop to notice it at its next timer: within one period. */
TEST_F(PollerTest, ACloseBetweenPollsReturnsWithinOnePeriod)
{
    ASSERT_NE(PlugConverter(), nullptr);
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(2 * kPollPeriod);
    ASSERT_FALSE(Port(device_)->Poller.InFlight);
    const size_t polls = LineRequests().size();
    const LONGLONG before = ntm::Now();
    CloseConverter();
    const LONGLONG took = ntm::Now() - before;
    EXPECT_GT(took, 0);
    EXPECT_LE(took, kPollPeriod + kClockTick);
    EXPECT_EQ(LineRequests().size(), polls) << "the timer's poll was cancelled before it went out";
    EXPECT_EQ(Port(device_)->Poller.Irp->IoStatus.Status, STATUS_CANCELLED);
}

/* Once the framework has marked the device removed, a poll sends nothing: its vendor request is
 * refused with STATUS_CANCELLED (the finishing routine sees no URB), the poll IRP goes back to the
 * poller and the loop ends. After a surprise removal the poller does not even ask slot 25. */
TEST_F(PollerTest, APollAfterRemovalIsCancelled)
{
    ASSERT_NE(PlugConverter(), nullptr);
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(2 * kPollPeriod);
    const size_t polls = LineRequests().size();
    const ULONG finishes = TestPort.FinishCount;
    Fdo(device_)->Removed = TRUE;   /* the framework's mark, as a wake with EnableCR6394 sets it */
    ntm::AdvanceTime(2 * kPollPeriod);
    EXPECT_EQ(LineRequests().size(), polls);
    EXPECT_EQ(TestPort.FinishCount, finishes + 1);
    EXPECT_EQ(LastFinish().IrpStatus, STATUS_CANCELLED);
    EXPECT_FALSE(LastFinish().HadUrb);
    EXPECT_EQ(LastFinish().Transferred, 0u);
    EXPECT_TRUE(LastFinish().Poll);
    EXPECT_FALSE(Port(device_)->Poller.Running);
    Fdo(device_)->Removed = FALSE;

    CloseConverter();
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(2 * kPollPeriod);
    const ULONG before = TestPort.FinishCount;
    const size_t wire = LineRequests().size();
    Unplug(device_, true);
    ntm::AdvanceTime(3 * kPollPeriod);
    EXPECT_EQ(TestPort.FinishCount, before) << "slot 25 is not asked after the surprise removal";
    EXPECT_LE(LineRequests().size(), wire + 1);
    EXPECT_EQ(Port(device_)->Poller.Irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_FALSE(Port(device_)->Poller.Running);
}

/* However a poll ends (answered, refused, cancelled) the poll IRP comes back to the port's own
 * stack location and stays the port's block; it is freed with the port. */
TEST_F(PollerTest, ThePollIrpNeverLeavesThePort)
{
    ASSERT_NE(PlugConverter(), nullptr);
    PIRP irp = Port(device_)->Poller.Irp;
    auto atHome = [irp] { return irp->CurrentLocation == irp->StackCount; };
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(5 * kPollPeriod);
    EXPECT_TRUE(atHome());
    answer_ = LineAnswer::None;
    ntm::AdvanceTime(2 * kPollPeriod);
    CloseConverter();
    EXPECT_TRUE(atHome());
    answer_ = LineAnswer::Stall;
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(2 * kPollPeriod);
    EXPECT_TRUE(atHome());
    EXPECT_EQ(ntm::PoolBlocksInUse(kPollIrpTag), 1u);
    EXPECT_EQ(Port(device_)->Poller.Irp, irp);
    CloseConverter();
}

}  // namespace
}  // namespace porttest
