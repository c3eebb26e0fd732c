/* The notification pipe's read loop: counted start and stop, the pipe and its packet size, the
 * reset before the first read, the transaction-error budget, underruns, other failures, and the
 * framework's removed mark. */
#include "cdc_fixture.h"

namespace cdctest {
namespace {

const Bytes kSerialState = Notification(0xA1, 0x20, 0, 0, {0x03, 0x00});

class CdcNotificationLoopTest : public CdcTest {
protected:
    /* The interrupt reads of the notification pipe, in order. */
    std::vector<usbsim::LogEntry> Reads() const
    {
        return Urbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, modem_ ? modem_->NotifyEndpoint() : kNotifyEndpoint);
    }
    std::vector<usbsim::LogEntry> Resets() const
    {
        return Urbs(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, modem_ ? modem_->NotifyEndpoint() : kNotifyEndpoint);
    }
    bool ReadOutstanding() const
    {
        std::vector<usbsim::LogEntry> reads = Reads();
        return !reads.empty() && !reads.back().completed;
    }
    /* The notification reads' rule: only transfers, not the pipe's resets. */
    static usbsim::Match ReadsOf(uint8_t endpoint)
    {
        usbsim::Match m;
        m.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        m.endpoint = endpoint;
        return m;
    }
    NTSTATUS Start() { return AtPassive([this] { return ORVACDC_StartNotificationProcessing(Object()); }); }
    NTSTATUS Stop() { return AtPassive([this] { return ORVACDC_StopNotificationProcessingExGen(Object()); }); }
    /* Sends a SERIAL_STATE and reports whether the client saw it. */
    bool Delivers()
    {
        TakeCalls();
        modem_->SendNotification(kSerialState);
        Run(100 * ntm::kMillisecond);
        return TakeCalls() == std::vector<std::string>{"slot13 i0 v0x0003"};
    }
};

/* Starts and stops are counted: the loop runs from the first start to the last stop, which ends
 * the read, frees the buffers and leaves the count at 0; a stop too many fails. */
TEST_F(CdcNotificationLoopTest, StartsAndStopsAreCounted)
{
    ASSERT_NE(PlugModem(), nullptr);
    EXPECT_EQ(notificationStart_, STATUS_SUCCESS);
    CdcClassObject *object = Object();
    EXPECT_EQ(object->NotificationOpenCount, 1);
    EXPECT_TRUE(ReadOutstanding());
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(object->NotificationOpenCount, 2);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(object->NotificationOpenCount, 1);
    EXPECT_TRUE(Delivers());
    EXPECT_TRUE(ReadOutstanding());

    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_EQ(object->NotificationOpenCount, 0);
    EXPECT_FALSE(ReadOutstanding());
    EXPECT_EQ(Reads().back().status, STATUS_CANCELLED);
    EXPECT_EQ(object->NotificationBuffer, nullptr);
    EXPECT_EQ(object->ReassemblyBuffer, nullptr);
    EXPECT_EQ(object->McpcBuffer, nullptr);
    EXPECT_FALSE(object->Stopping);
    const size_t reads = Reads().size();
    modem_->SendNotification(kSerialState);
    Run(100 * ntm::kMillisecond);
    EXPECT_EQ(Reads().size(), reads);
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(Stop(), STATUS_UNSUCCESSFUL);

    /* A new first start reads again, and picks up what the device queued meanwhile. */
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    Run(100 * ntm::kMillisecond);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"slot13 i0 v0x0003"});
    EXPECT_TRUE(ReadOutstanding());
}

struct PipeCase {
    const char *name;
    bool endpoint;
    uint16_t packetSize;
    NTSTATUS status;
};

/* The pipe is the communication interface's interrupt IN endpoint; without one the start fails
 * with STATUS_NO_SUCH_DEVICE, and with a packet size of 0 with STATUS_INVALID_PARAMETER. */
TEST_F(CdcNotificationLoopTest, TheStartNeedsAnInterruptInPipeWithAPacketSize)
{
    const PipeCase cases[] = {
        {"no interrupt endpoint", false, 16, STATUS_NO_SUCH_DEVICE},
        {"packet size 0", true, 0, STATUS_INVALID_PARAMETER},
        {"packet size 8", true, 8, STATUS_SUCCESS},
    };
    for (const PipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        desc::Config config(1);
        config.Interface(0, 0, CDC_INTERFACE_CLASS, 0x02, 1);
        for (const Bytes &d : AcmDescriptors())
            config.Raw(d);
        if (c.endpoint)
            config.Endpoint(kNotifyEndpoint, desc::kInterrupt, c.packetSize, 16);
        else
            config.Endpoint(0x84, desc::kBulk, 64);
        config.Interface(1, 0, 0x0A, 0, 0).Endpoint(kDataIn, desc::kBulk, 64).Endpoint(kDataOut, desc::kBulk, 64);
        ASSERT_NE(Plug(MakeDevice({config.Build()})), nullptr);
        EXPECT_EQ(notificationStart_, c.status);
        EXPECT_EQ(Object()->NotificationOpenCount, NT_SUCCESS(c.status) ? 1 : 0);
        EXPECT_EQ(Reads().empty(), !NT_SUCCESS(c.status));
        Unplug();
    }
}

/* The first read follows a reset of the pipe (a 40-byte request; 32 bytes on OsVersionCode 1),
 * unless a device-power notification is running. */
TEST_F(CdcNotificationLoopTest, ThePipeIsResetBeforeTheFirstReadUnlessInsideAPowerNotification)
{
    for (ULONG os : {12u, 1u}) {
        SCOPED_TRACE(os);
        ntm::SetOsVersionCode(os);
        ASSERT_NE(PlugModem(), nullptr);
        std::vector<usbsim::LogEntry> resets = Resets();
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0].urbLength, os == 1 ? 32 : 40);
        EXPECT_LT(resets[0].sequence, Reads().front().sequence);
        Unplug();
    }
    ntm::SetOsVersionCode(12);
    ASSERT_NE(PlugModem(), nullptr);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    Fdo()->InPowerNotify = 1;
    const size_t reads = Reads().size();
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    Fdo()->InPowerNotify = 0;
    Run(20 * ntm::kMillisecond);
    EXPECT_EQ(Resets().size(), 1u);
    EXPECT_EQ(Reads().size(), reads + 1);
    EXPECT_TRUE(Delivers());
}

struct ErrorCase {
    const char *name;
    ULONG retries;           /* NotifyIoRetries; 0: not set (5) */
    int errors;              /* consecutive failed reads */
    usbsim::Fault fault;
    int resets;              /* after the first one */
    bool goesOn;
};

/* Transaction errors reset the pipe and read again while the budget of consecutive errors lasts
 * (the resets go down at PASSIVE_LEVEL from a work item); an underrun counts as a read; any other
 * failure ends the loop. */
TEST_F(CdcNotificationLoopTest, TransactionErrorsAreRetriedWithinTheBudget)
{
    const usbsim::Fault xact = usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)USBD_STATUS_XACT_ERROR);
    const ErrorCase cases[] = {
        {"three errors, budget 2", 2, 3, xact, 2, false},
        {"two errors, budget 2", 2, 2, xact, 2, true},
        {"three errors, default budget", 0, 3, xact, 3, true},
        {"an XACT code in another state", 2, 1, usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)0x80000011), 1, true},
        {"underruns", 0, 3, usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)USBD_STATUS_DATA_UNDERRUN), 0, true},
        {"a stall", 2, 1, usbsim::Fault::Stall(), 0, false},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        values_.clear();
        if (c.retries != 0)
            values_[u"NotifyIoRetries"] = c.retries;
        ASSERT_NE(PlugModem(), nullptr);
        const size_t resets = Resets().size();
        port_->Inject(ReadsOf(modem_->NotifyEndpoint()), c.fault, c.errors);
        /* The outstanding read completes with this notification; the reads after it fail. */
        modem_->SendNotification(kSerialState);
        Run(500 * ntm::kMillisecond);
        std::vector<usbsim::LogEntry> after = Resets();
        EXPECT_EQ(after.size() - resets, (size_t)c.resets);
        for (size_t i = resets; i < after.size(); i++) {
            EXPECT_EQ(after[i].irql, PASSIVE_LEVEL);
        }
        EXPECT_EQ(ReadOutstanding(), c.goesOn);
        if (c.goesOn) {
            EXPECT_TRUE(Delivers());
        }
        Unplug();
    }
}

/* The budget counts consecutive errors: a good read restores it. */
TEST_F(CdcNotificationLoopTest, AGoodReadRestoresTheBudget)
{
    values_[u"NotifyIoRetries"] = 1;
    ASSERT_NE(PlugModem(), nullptr);
    const usbsim::Fault xact = usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)USBD_STATUS_XACT_ERROR);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        /* The read outstanding takes this notification, the next one fails, the one after
         * that delivers. */
        port_->Inject(ReadsOf(modem_->NotifyEndpoint()), xact, 1);
        modem_->SendNotification(kSerialState);
        Run(100 * ntm::kMillisecond);
        EXPECT_EQ(Object()->NotificationRetries, 0u);
        EXPECT_TRUE(Delivers());
    }
    EXPECT_EQ(Object()->NotificationRetries, 1u);
}

/* Once the framework has marked the device removed, the loop reads no more: the notification in
 * flight is dispatched and the next read is not sent. */
TEST_F(CdcNotificationLoopTest, TheRemovedMarkEndsTheLoop)
{
    values_[u"RemoveDelayInMsec"] = 500;
    ASSERT_NE(PlugModem(), nullptr);
    std::shared_ptr<usbsim::CdcAcmModem> modem = modem_;
    size_t readsAtRemoval = 0;
    ntm::ScheduleDeviceEvent(ntm::Now() + 200 * ntm::kMillisecond, [&] {
        readsAtRemoval = Reads().size();
        modem->SendNotification(kSerialState);
    });
    ntm::pnp::SurpriseRemoveDevice(port_->Pdo());
    ASSERT_TRUE(ntm::RunUntil([this] { return device_ == nullptr; }, 5 * ntm::kSecond));
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"slot13 i0 v0x0003"});
    EXPECT_EQ(Reads().size(), readsAtRemoval);
    EXPECT_FALSE(ReadOutstanding());
}

/* An allocation failure at each allocation of a first start leaves nothing, and a later start
 * works. */
TEST_F(CdcNotificationLoopTest, AnAllocationFailureAtTheStartLeavesNothing)
{
    ASSERT_NE(PlugModem(), nullptr);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    const size_t pool = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
    for (int nth = 1; nth <= 3; nth++) {
        SCOPED_TRACE(nth);
        ntm::FailPoolAllocation(nth, FRAMEWORK_POOL_TAG);
        EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
        ntm::ClearPoolFailures();
        EXPECT_EQ(Object()->NotificationOpenCount, 0);
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), pool);
    }
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    Run(20 * ntm::kMillisecond);
    EXPECT_TRUE(Delivers());
}

}  // namespace
}  // namespace cdctest
