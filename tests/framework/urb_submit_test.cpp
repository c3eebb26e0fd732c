/* Sending URBs through the request layer to a hub PDO: the time-out rule and its outcome, the
 * failed and removed marks, the hop from DISPATCH_LEVEL and the refusals. */
#include "framework_fixture.h"

#include <ntmodel/registry.h>

namespace fwtest {
namespace {

using UrbSubmitTest = FrameworkTest;

constexpr ULONG kIrpTag = ntm::MakeTag("Irp ");

/* The framework pool and request IRPs in use: a request that has ended leaves none. */
size_t LayerPool() { return ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG) + ntm::PoolBlocksInUse(kIrpTag); }

size_t DescriptorReads() { return usbsim::UrbsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).size(); }

struct TimeoutCase {
    const char *name;
    LONGLONG callerTimeout;   // 100-ns units, 0 for none
    long enableCusbdMs;       // EnableCUSBDTimeout, -1 for none
    long defaultMs;           // CUSBDTimeoutInMsec, -1 for its default
    LONGLONG expected;        // when the request is cancelled, 0 for never
    bool defaultTimeout;      // the default applied: one event-log entry, the device failed
    bool noLogEntry;          // no event-log entry can be allocated
};

/* The time-out of a request that never gets an answer: the caller's, else EnableCUSBDTimeout,
 * each at least 50 ms, else CUSBDTimeoutInMsec. Only the default marks the device failed and
 * writes the event-log entry; from then on every URB of the device ends at once. */
TEST_F(UrbSubmitTest, TheTimeOutRuleAndWhatATimeOutLeaves)
{
    const TimeoutCase cases[] = {
        {"the caller's 10 ms is raised to 50 ms", 10 * ntm::kMillisecond, -1, -1, 50 * ntm::kMillisecond, false, false},
        {"the caller's 200 ms", 200 * ntm::kMillisecond, -1, -1, 200 * ntm::kMillisecond, false, false},
        {"the caller's time-out before EnableCUSBDTimeout", 300 * ntm::kMillisecond, 5000, -1,
         300 * ntm::kMillisecond, false, false},
        {"EnableCUSBDTimeout", 0, 2000, -1, 2000 * ntm::kMillisecond, false, false},
        {"EnableCUSBDTimeout of 30 ms is raised to 50 ms", 0, 30, -1, 50 * ntm::kMillisecond, false, false},
        {"EnableCUSBDTimeout of 200000 ms acts as 120000 ms", 0, 200000, -1, 120000 * ntm::kMillisecond, false,
         false},
        {"the default of 30 s", 0, -1, -1, 30000 * ntm::kMillisecond, true, false},
        {"CUSBDTimeoutInMsec of 2000", 0, -1, 2000, 2000 * ntm::kMillisecond, true, false},
        {"the default without an event-log entry to write", 0, -1, 2000, 2000 * ntm::kMillisecond, true, true},
        {"CUSBDTimeoutInMsec of 0: no timer", 0, -1, 0, 0, false, false},
    };
    for (const TimeoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enableCusbdMs >= 0)
            ntm::reg::SetDword(NextDriverKey(), u"EnableCUSBDTimeout", (ULONG)c.enableCusbdMs);
        if (c.defaultMs >= 0)
            ntm::reg::SetDword(NextDriverKey(), u"CUSBDTimeoutInMsec", (ULONG)c.defaultMs);
        PDEVICE_OBJECT device = PlugStartedDevice();
        ASSERT_NE(device, nullptr);
        PortOf(device)->SetCompletion(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE),
                                      usbsim::Completion::Never, 1);
        const size_t logged = ntm::ErrorLog().size();
        const size_t pool = LayerPool();
        if (c.noLogEntry)
            ntm::InjectFailure("IoAllocateErrorLogEntry", 1, STATUS_INSUFFICIENT_RESOURCES);
        const size_t entries = c.defaultTimeout && !c.noLogEntry ? 1 : 0;

        DescriptorUrb read;
        UrbOutcome outcome;
        PIRP irp = nullptr;
        LONGLONG sentAt = ntm::Now();
        AtPassive([&] {
            ORVAUSB_SubmitUrb(device, &read.urb, RecordUrbOutcome, &outcome, c.callerTimeout, &irp);
            return STATUS_SUCCESS;
        });
        ASSERT_NE(irp, nullptr);
        if (c.expected == 0) {
            ntm::AdvanceTime(300 * ntm::kSecond);
            EXPECT_EQ(outcome.calls, 0) << "a request without a time-out waits for ever";
            ntm::RunAtIrql(DISPATCH_LEVEL, [&] { IoCancelIrp(irp); });
            ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, ntm::kSecond));
            EXPECT_EQ(outcome.status, STATUS_CANCELLED) << "cancelled by someone else";
        } else {
            ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, c.expected + ntm::kSecond));
            EXPECT_GE(outcome.at - sentAt, c.expected);
            EXPECT_LT(outcome.at - sentAt, c.expected + 16 * ntm::kMillisecond) << "the next clock tick at the latest";
            EXPECT_EQ(outcome.status, STATUS_IO_TIMEOUT);
        }
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.completed, TRUE);
        ntm::RunUntilIdle();
        EXPECT_EQ(LayerPool(), pool) << "the IRP and its context are freed";
        EXPECT_EQ(Fdo(device)->IoCount, 0);

        EXPECT_EQ(Fdo(device)->DeviceFailed != FALSE, c.defaultTimeout);
        ASSERT_EQ(ntm::ErrorLog().size(), logged + entries);
        if (entries != 0) {
            const ntm::ErrorLogEntry &entry = ntm::ErrorLog().back();
            EXPECT_EQ((ULONG)entry.errorCode, 0xC0100002u);
            EXPECT_EQ(entry.packet.size(), sizeof(IO_ERROR_LOG_PACKET));
        }

        /* The next request of the device. */
        DescriptorUrb next;
        next.urb.UrbHeader.Status = USBD_STATUS_STALL_PID;
        UrbOutcome after;
        const size_t sent = DescriptorReads();
        AtPassive([&] {
            ORVAUSB_SubmitUrb(device, &next.urb, RecordUrbOutcome, &after, 0, nullptr);
            return STATUS_SUCCESS;
        });
        ASSERT_TRUE(ntm::RunUntil([&] { return after.calls > 0; }, ntm::kSecond));
        if (c.defaultTimeout) {
            EXPECT_EQ(after.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(after.completed, FALSE);
            EXPECT_EQ(after.urbStatus, USBD_STATUS_SUCCESS) << "a request not sent says nothing in its URB";
            EXPECT_EQ(DescriptorReads(), sent) << "nothing is sent any more";
        } else {
            EXPECT_EQ(after.status, STATUS_SUCCESS);
            EXPECT_EQ(after.completed, TRUE);
            EXPECT_EQ(DescriptorReads(), sent + 1);
        }
        EXPECT_EQ(ntm::ErrorLog().size(), logged + entries) << "one entry per expiry";
        RemoveFrameworkDevice(device);
    }
}

struct TimeoutBreakCase {
    const char *name;
    long debugBreak;          // EnableCUSBDTimeoutDbg, -1 for none
    long enableCusbdMs;       // EnableCUSBDTimeout, -1 for none
    LONGLONG callerTimeout;   // 100-ns units, 0 for none
    bool breaks;
    bool defaultTimeout;      // the default applied: its event-log entry comes before the break
};

class UrbTimeoutBreak : public UrbSubmitTest, public ::testing::WithParamInterface<TimeoutBreakCase> {};

/* With EnableCUSBDTimeoutDbg set every time-out breaks into the debugger (in the model, a
 * verifier stop), the default one after its event-log entry; without it none does. */
TEST_P(UrbTimeoutBreak, BreaksIntoTheDebuggerOnlyWhenAsked)
{
    const TimeoutBreakCase &c = GetParam();
    if (c.debugBreak >= 0)
        ntm::reg::SetDword(NextDriverKey(), u"EnableCUSBDTimeoutDbg", (ULONG)c.debugBreak);
    if (c.enableCusbdMs >= 0)
        ntm::reg::SetDword(NextDriverKey(), u"EnableCUSBDTimeout", (ULONG)c.enableCusbdMs);
    ntm::reg::SetDword(NextDriverKey(), u"CUSBDTimeoutInMsec", 1000);
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    PortOf(device)->SetCompletion(usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE),
                                  usbsim::Completion::Never, 1);
    DescriptorUrb read;
    UrbOutcome outcome;
    AtPassive([&] {
        ORVAUSB_SubmitUrb(device, &read.urb, RecordUrbOutcome, &outcome, c.callerTimeout, nullptr);
        return STATUS_SUCCESS;
    });
    const auto expire = [&] { ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, 10 * ntm::kSecond)); };
    if (c.breaks) {
        EXPECT_VERIFIER_STOP(ntm::Rule::DriverBreak, expire());
        ASSERT_FALSE(ntm::Stops().empty());
        EXPECT_EQ(ntm::Stops().back().detail, "DbgBreakPoint");
    } else {
        expire();
        EXPECT_TRUE(ntm::Stops().empty());
    }
    EXPECT_EQ(ntm::ErrorLog().size(), c.defaultTimeout ? 1u : 0u);
    EXPECT_EQ(Fdo(device)->DeviceFailed != FALSE, c.defaultTimeout);
    if (!c.breaks)
        RemoveFrameworkDevice(device);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrbTimeoutBreak,
    ::testing::Values(TimeoutBreakCase{"TheDefaultTimeOut", 1, -1, 0, true, true},
                      TimeoutBreakCase{"EnableCUSBDTimeout", 1, 500, 0, true, false},
                      TimeoutBreakCase{"TheCallersTimeOut", 1, -1, 200 * ntm::kMillisecond, true, false},
                      TimeoutBreakCase{"ValueZero", 0, -1, 0, false, true},
                      TimeoutBreakCase{"ValueAbsent", -1, 500, 0, false, false}),
    [](const ::testing::TestParamInfo<TimeoutBreakCase> &info) { return std::string(info.param.name); });

/* A request that comes back before its time-out: the timer is taken back, nothing is logged or
 * cancelled, and the request leaves no pool behind. */
TEST_F(UrbSubmitTest, ARequestAnsweredInTimeLeavesNothing)
{
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    const size_t pool = LayerPool();
    DescriptorUrb read;
    UrbOutcome outcome;
    AtPassive([&] {
        ORVAUSB_SubmitUrb(device, &read.urb, RecordUrbOutcome, &outcome, 0, nullptr);
        return STATUS_SUCCESS;
    });
    ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, ntm::kSecond));
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.completed, TRUE);
    EXPECT_EQ(outcome.irql, DISPATCH_LEVEL) << "USB completions run at DISPATCH_LEVEL";
    EXPECT_EQ(read.buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(read.urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    ntm::AdvanceTime(31 * ntm::kSecond);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(ntm::ErrorLog().empty());
    EXPECT_FALSE(Fdo(device)->DeviceFailed);
    EXPECT_EQ(LayerPool(), pool);
    const usbsim::LogEntry entry = usbsim::UrbsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).back();
    EXPECT_EQ(entry.status, STATUS_SUCCESS);
    EXPECT_EQ(entry.irql, PASSIVE_LEVEL);
}

/* The request comes back just as its default time-out expires, before the time-out's DPC has
 * run: it succeeded, so nothing is logged and the device stays usable. */
TEST_F(UrbSubmitTest, ARequestAnsweredAsItsTimerFiresLeavesTheDeviceHealthy)
{
    ntm::reg::SetDword(NextDriverKey(), u"CUSBDTimeoutInMsec", 100);
    PlugOptions options;
    options.scriptedLower = true;
    PDEVICE_OBJECT device = PlugStartedDevice(nullptr, {}, options);
    ASSERT_NE(device, nullptr);
    static PIRP s_held;
    s_held = nullptr;
    Lower(device)->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        s_held = irp;
        return STATUS_PENDING;
    };
    DescriptorUrb read;
    UrbOutcome outcome;
    AtPassive([&] {
        ORVAUSB_SubmitUrb(device, &read.urb, RecordUrbOutcome, &outcome, 0, nullptr);
        return STATUS_SUCCESS;
    });
    ASSERT_NE(s_held, nullptr);
    /* The answer comes at DISPATCH_LEVEL once the time-out is due; the clock interrupt expires
     * the timer just before, so its DPC is queued behind the answer. */
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
        KeStallExecutionProcessor(120 * 1000);
        ntm::ClockInterrupt();
        CompleteIrp(s_held, STATUS_SUCCESS);
    });
    ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, ntm::kSecond));
    ntm::RunUntilIdle();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_TRUE(ntm::ErrorLog().empty());
    EXPECT_FALSE(Fdo(device)->DeviceFailed);

    Lower(device)->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = nullptr;
    DescriptorUrb next;
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_CallUSBD(device, &next.urb); }), STATUS_SUCCESS);
}

/* After the removal mark nothing is sent: the caller hears STATUS_DEVICE_BUSY at once. */
TEST_F(UrbSubmitTest, ARemovedDeviceSendsNothing)
{
    PDEVICE_OBJECT device = PlugStartedDevice(nullptr, {}, PlugOptions());
    ASSERT_NE(device, nullptr);
    UnplugHoldingSurpriseRemoval(device);
    const size_t sent = DescriptorReads();
    DescriptorUrb read;
    read.urb.UrbHeader.Status = USBD_STATUS_STALL_PID;
    UrbOutcome outcome;
    AtPassive([&] {
        ORVAUSB_SubmitUrb(device, &read.urb, RecordUrbOutcome, &outcome, 0, nullptr);
        EXPECT_EQ(outcome.calls, 1) << "in the caller's context";
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(outcome.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(outcome.completed, FALSE);
    EXPECT_EQ(outcome.urbStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(DescriptorReads(), sent);
    EXPECT_EQ(Fdo(device)->IoCount, 0);
}

struct HopCase {
    const char *name;
    std::function<void()> arrange;
    NTSTATUS status;          // what the caller hears
    bool sent;
};

/* A request made at DISPATCH_LEVEL reaches the hub from a work item at PASSIVE_LEVEL; when the
 * hop cannot be made the caller hears why at once and nothing is left. */
TEST_F(UrbSubmitTest, RequestsMadeAtDispatchLevelHopToAWorkItem)
{
    const HopCase cases[] = {
        {"sent from the work item", [] {}, STATUS_SUCCESS, true},
        {"the device object cannot be referenced", [] { ntm::FailObjectReference(1, STATUS_INVALID_PARAMETER); },
         STATUS_INVALID_PARAMETER, false},
        {"no pool for the work item", [] { ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG); },
         STATUS_INSUFFICIENT_RESOURCES, false},
    };
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    for (const HopCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sent = DescriptorReads();
        const size_t pool = LayerPool();
        DescriptorUrb read;
        UrbOutcome outcome;
        AtPassive([&] {
            ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
                c.arrange();
                ORVAUSB_SubmitUrb(device, &read.urb, RecordUrbOutcome, &outcome, 0, nullptr);
            });
            EXPECT_EQ(outcome.calls, c.sent ? 0 : 1);
            return STATUS_SUCCESS;
        });
        ntm::ClearPoolFailures();
        ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, ntm::kSecond));
        ntm::RunUntilIdle();
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.completed, c.sent ? TRUE : FALSE);
        ASSERT_EQ(DescriptorReads(), sent + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(usbsim::UrbsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).back().irql, PASSIVE_LEVEL);
        }
        EXPECT_EQ(Fdo(device)->IoCount, 0);
        EXPECT_EQ(LayerPool(), pool);
    }
}

struct RefusalCase {
    const char *name;
    std::function<NTSTATUS(PDEVICE_OBJECT, UrbOutcome *)> call;
    NTSTATUS status;
    int callbacks;            // how often the callback ran
};

/* Requests refused before anything is sent: the synchronous calls above PASSIVE_LEVEL, a
 * missing URB and a missing callback. */
TEST_F(UrbSubmitTest, RefusedRequestsSendNothingAndHoldNothing)
{
    auto atDispatch = [](std::function<NTSTATUS(PDEVICE_OBJECT)> call) {
        return [call](PDEVICE_OBJECT device, UrbOutcome *) {
            NTSTATUS status = STATUS_PENDING;
            ntm::RunAtIrql(DISPATCH_LEVEL, [&] { status = call(device); });
            return status;
        };
    };
    static DescriptorUrb s_read;
    static ULONG s_portStatus;
    static SyncWaitRecord s_record;
    const RefusalCase cases[] = {
        {"ORVAUSB_CallUSBD at DISPATCH_LEVEL", atDispatch([](PDEVICE_OBJECT d) { return ORVAUSB_CallUSBD(d, &s_read.urb); }),
         STATUS_NONCONTINUABLE_EXCEPTION, 0},
        {"ORVAUSB_CallUSBD_UnStall_Timed at DISPATCH_LEVEL",
         atDispatch([](PDEVICE_OBJECT d) { return ORVAUSB_CallUSBD_UnStall_Timed(d, &s_read.urb); }),
         STATUS_NONCONTINUABLE_EXCEPTION, 0},
        {"ORVAUSB_GetPortStatus at DISPATCH_LEVEL",
         atDispatch([](PDEVICE_OBJECT d) { return ORVAUSB_GetPortStatus(d, &s_portStatus); }),
         STATUS_NONCONTINUABLE_EXCEPTION, 0},
        {"the own wait at DISPATCH_LEVEL",
         atDispatch([](PDEVICE_OBJECT d) {
             return ORVAUSB_CallUSBD_UnStall_Async_Timed(d, &s_read.urb, nullptr, nullptr, 0);
         }),
         STATUS_NONCONTINUABLE_EXCEPTION, 0},
        {"ORVAUSB_CallUSBD without URB", [](PDEVICE_OBJECT d, UrbOutcome *) { return ORVAUSB_CallUSBD(d, nullptr); },
         STATUS_INVALID_PARAMETER, 0},
        {"ORVAUSB_CallUSBD_UnStall_Timed without URB",
         [](PDEVICE_OBJECT d, UrbOutcome *) { return ORVAUSB_CallUSBD_UnStall_Timed(d, nullptr); },
         STATUS_INVALID_PARAMETER, 0},
        {"the own wait without URB",
         [](PDEVICE_OBJECT d, UrbOutcome *) {
             return ORVAUSB_CallUSBD_UnStall_Async_Timed(d, nullptr, nullptr, nullptr, 0);
         },
         STATUS_INVALID_PARAMETER, 0},
        {"the caller's record without URB",
         [](PDEVICE_OBJECT d, UrbOutcome *) {
             ORVAUSB_InitSyncWaitRecord(&s_record, d);
             NTSTATUS status = ORVAUSB_CallUSBD_UnStall_Async_Timed(d, nullptr, nullptr, &s_record, 0);
             EXPECT_EQ(s_record.IoStatus.Status, STATUS_PENDING) << "the caller's record is left alone";
             return status;
         },
         STATUS_INVALID_PARAMETER, 0},
        {"a callback without URB",
         [](PDEVICE_OBJECT d, UrbOutcome *o) {
             return ORVAUSB_CallUSBD_UnStall_Async_Timed(d, nullptr, RecordUrbOutcome, o, 0);
         },
         STATUS_INVALID_PARAMETER, 1},
        {"ORVAUSB_SubmitUrb without URB",
         [](PDEVICE_OBJECT d, UrbOutcome *o) {
             ORVAUSB_SubmitUrb(d, nullptr, RecordUrbOutcome, o, 0, nullptr);
             return STATUS_SUCCESS;
         },
         STATUS_SUCCESS, 0},
        {"ORVAUSB_SubmitUrb without callback",
         [](PDEVICE_OBJECT d, UrbOutcome *) {
             ORVAUSB_SubmitUrb(d, &s_read.urb, nullptr, nullptr, 0, nullptr);
             return STATUS_SUCCESS;
         },
         STATUS_SUCCESS, 0},
        {"ORVAUSB_SubmitInternalIoctl without callback",
         [](PDEVICE_OBJECT d, UrbOutcome *) {
             return ORVAUSB_SubmitInternalIoctl(d, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, nullptr, nullptr);
         },
         STATUS_INVALID_PARAMETER, 0},
        {"no device object",
         [](PDEVICE_OBJECT, UrbOutcome *o) {
             EXPECT_EQ(ORVAUSB_CallUSBD_UnStall_Async_Timed(nullptr, &s_read.urb, RecordUrbOutcome, o, 0),
                       STATUS_INVALID_PARAMETER);
             EXPECT_EQ(ORVAUSB_GetPortStatus(nullptr, &s_portStatus), STATUS_INVALID_PARAMETER);
             return ORVAUSB_CallUSBD(nullptr, &s_read.urb);
         },
         STATUS_INVALID_PARAMETER, 0},
    };
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t requests = usbsim::Log().size();
        const size_t pool = LayerPool();
        UrbOutcome outcome;
        EXPECT_EQ(AtPassive([&] { return c.call(device, &outcome); }), c.status);
        ntm::RunUntilIdle();
        EXPECT_EQ(outcome.calls, c.callbacks);
        if (c.callbacks != 0) {
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.completed, FALSE);
        }
        EXPECT_EQ(usbsim::Log().size(), requests) << "nothing reaches the hub";
        EXPECT_EQ(Fdo(device)->IoCount, 0) << "no reference is left to hold up a removal";
        EXPECT_EQ(LayerPool(), pool);
    }
}

}  // namespace
}  // namespace fwtest
