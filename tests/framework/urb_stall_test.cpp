/* Stall recovery: which failures get a CLEAR_FEATURE(ENDPOINT_HALT) before the caller hears of
 * them, the three ways of hearing, and removal waiting for requests and recovery. */
#include "framework_fixture.h"

#include <ntmodel/registry.h>

namespace fwtest {
namespace {

using UrbStallTest = FrameworkTest;
using usbsim::Fault;
using usbsim::Match;

std::vector<usbsim::LogEntry> ClearFeatures() { return usbsim::UrbsOf(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT); }

Match DescriptorReads() { return Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE); }

struct StallCase {
    const char *name;
    Fault fault;
    bool recovery;
};

/* Recovery follows a failure of error severity whose USBD status shows a halted endpoint or a
 * stall PID, unless the device is gone; the caller always hears the request's own status. */
TEST_F(UrbStallTest, WhichFailuresGetStallRecovery)
{
    const StallCase cases[] = {
        {"a stall", Fault::Stall(), true},
        {"the device is gone", Fault::Gone(), false},
        {"a halted endpoint", Fault::Fail(STATUS_IO_DEVICE_ERROR, USBD_STATUS_ENDPOINT_HALTED), true},
        {"a refused request, not halted", Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_INVALID_PARAMETER), false},
        {"the stall code in the error state", Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)0x80000004), true},
        {"the stall code in the pending state", Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)0x40000004), true},
        {"the device-gone code in the error state", Fault::Fail(STATUS_UNSUCCESSFUL, (LONG)0x80007000), false},
        {"a cancelled request is halted", Fault::Fail(STATUS_CANCELLED, USBD_STATUS_CANCELED), true},
        {"a warning status is no failure", Fault::Fail(STATUS_DEVICE_BUSY, USBD_STATUS_STALL_PID), false},
        {"no USBD status", Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS), false},
    };
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        PortOf(device)->Inject(DescriptorReads(), c.fault, 1);
        DescriptorUrb read;
        NTSTATUS status = AtPassive([&] { return ORVAUSB_CallUSBD_UnStall_Timed(device, &read.urb); });
        std::vector<usbsim::LogEntry> reads = usbsim::UrbsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(status, reads[0].status) << "the request's own status";
        EXPECT_EQ(read.urb.UrbHeader.Status, reads[0].usbdStatus);
        std::vector<usbsim::LogEntry> clears = ClearFeatures();
        ASSERT_EQ(clears.size(), c.recovery ? 1u : 0u);
        if (c.recovery) {
            EXPECT_EQ(clears[0].endpoint, 0x80) << "no pipe is known: the default index";
            EXPECT_EQ(clears[0].featureSelector, 0) << "ENDPOINT_HALT";
            EXPECT_EQ(clears[0].urbLength, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
            EXPECT_TRUE(clears[0].completed) << "recovery ends before the caller hears";
            EXPECT_GT(clears[0].sequence, reads[0].sequence);
        }
        EXPECT_TRUE(usbsim::UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).empty());
        EXPECT_EQ(Fdo(device)->IoCount, 0);
    }
}

struct ModeCase {
    const char *name;
    ULONG mode;
    bool stall;
};

/* Each of the three ways of hearing the outcome, for a request that succeeds and for one that
 * stalls: the caller hears once, after recovery, with the request's status. */
TEST_F(UrbStallTest, TheThreeWaysOfHearingTheOutcome)
{
    const ModeCase cases[] = {
        {"own wait, success", UrbModeInternalWait, false},
        {"own wait, stall", UrbModeInternalWait, true},
        {"caller's record, success", UrbModeCallerRecord, false},
        {"caller's record, stall", UrbModeCallerRecord, true},
        {"callback, success", UrbModeCallback, false},
        {"callback, stall", UrbModeCallback, true},
    };
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        if (c.stall)
            PortOf(device)->Inject(DescriptorReads(), Fault::Stall(), 1);
        const NTSTATUS expected = c.stall ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        DescriptorUrb read;
        UrbOutcome outcome;
        SyncWaitRecord record;
        LONGLONG heardAt = -1;
        NTSTATUS status = AtPassive([&] {
            switch (c.mode) {
            case UrbModeInternalWait: {
                NTSTATUS s = ORVAUSB_CallUSBD_UnStall_Async_Timed(device, &read.urb, nullptr, nullptr, 0);
                heardAt = ntm::Now();
                return s;
            }
            case UrbModeCallerRecord: {
                ORVAUSB_InitSyncWaitRecord(&record, device);
                EXPECT_EQ(ORVAUSB_CallUSBD_UnStall_Async_Timed(device, &read.urb, nullptr, &record, 0), STATUS_PENDING);
                EXPECT_NE(record.Irp, nullptr) << "the request's IRP is kept in the caller's record";
                NTSTATUS s = ORVAUSB_WaitForCompletion(&record, 0, "test");
                heardAt = ntm::Now();
                return s;
            }
            default:
                return ORVAUSB_CallUSBD_UnStall_Async_Timed(device, &read.urb, RecordUrbOutcome, &outcome, 0);
            }
        });
        if (c.mode == UrbModeCallback) {
            EXPECT_EQ(status, STATUS_PENDING);
            ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, ntm::kSecond));
            ntm::RunUntilIdle();
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_EQ(outcome.completed, TRUE);
            EXPECT_EQ(outcome.irql, c.stall ? PASSIVE_LEVEL : DISPATCH_LEVEL)
                << "after recovery from its work item, else from the completion";
            status = outcome.status;
            heardAt = outcome.at;
        }
        EXPECT_EQ(status, expected);
        std::vector<usbsim::LogEntry> clears = ClearFeatures();
        ASSERT_EQ(clears.size(), c.stall ? 1u : 0u);
        if (c.stall) {
            EXPECT_TRUE(clears[0].completed);
            EXPECT_LE(clears[0].completedAt, heardAt) << "the caller hears after recovery";
        }
        EXPECT_EQ(Fdo(device)->IoCount, 0);
    }
}

/* A request of the callback form that is never sent reports so: completed flag 0. */
TEST_F(UrbStallTest, ACallbackHearsThatTheRequestWasNeverSent)
{
    PDEVICE_OBJECT device = PlugStartedDevice(nullptr, {}, PlugOptions());
    ASSERT_NE(device, nullptr);
    UnplugHoldingSurpriseRemoval(device);
    DescriptorUrb read;
    UrbOutcome outcome;
    EXPECT_EQ(AtPassive([&] {
                  return ORVAUSB_CallUSBD_UnStall_Async_Timed(device, &read.urb, RecordUrbOutcome, &outcome, 0);
              }),
              STATUS_PENDING);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(outcome.completed, FALSE);
    EXPECT_TRUE(usbsim::UrbsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).empty());
    EXPECT_EQ(Fdo(device)->IoCount, 0);
}

struct RemovalCase {
    const char *name;
    bool stall;    // the request stalls and its recovery is what is held
};

/* A removal waits for every request in flight, stall recovery included, before the device
 * object goes; the request's caller hears first. */
TEST_F(UrbStallTest, RemovalWaitsForRequestsAndForStallRecovery)
{
    const RemovalCase cases[] = {
        {"a request in flight", false},
        {"stall recovery in flight", true},
    };
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDRIVER_OBJECT driver = nullptr;
        PDEVICE_OBJECT device = PlugStartedDevice(&driver);
        ASSERT_NE(device, nullptr);
        usbsim::Port *port = PortOf(device);
        if (c.stall) {
            port->Inject(DescriptorReads(), Fault::Stall(), 1);
            port->SetCompletion(Match::Urb(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT), usbsim::Completion::Held, 1);
        } else {
            port->SetCompletion(DescriptorReads(), usbsim::Completion::Held, 1);
        }
        DescriptorUrb read;
        UrbOutcome outcome;
        AtPassive([&] { return ORVAUSB_CallUSBD_UnStall_Async_Timed(device, &read.urb, RecordUrbOutcome, &outcome, 0); });
        ASSERT_TRUE(ntm::RunUntil([&] { return port->HeldCount() == 1; }, ntm::kSecond));
        EXPECT_EQ(ClearFeatures().size(), c.stall ? 1u : 0u);

        bool removed = false;
        PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
        ntm::StartThread("removal", [&] {
            EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(pdo), STATUS_SUCCESS);
            removed = true;
        });
        ntm::AdvanceTime(2 * ntm::kSecond);
        EXPECT_FALSE(removed);
        EXPECT_TRUE(Exists(driver, device)) << "deleted under a request in flight";
        EXPECT_EQ(outcome.calls, 0);

        port->ReleaseHeld();
        ASSERT_TRUE(ntm::RunUntil([&] { return removed; }, 5 * ntm::kSecond));
        EXPECT_FALSE(Exists(driver, device));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, c.stall ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        usbsim::Unplug(port);
        ntm::RunUntilIdle();
    }
}

/* The stalled request's recovery is queued to a work item: until it has run and the caller has
 * heard, the request still counts, so a removal already waiting does not go ahead. The stall
 * comes back at DISPATCH_LEVEL, so the work item cannot start before the test has looked. */
TEST_F(UrbStallTest, ARemovalWaitingForAStalledRequestAlsoWaitsForItsRecovery)
{
    ntm::reg::SetDword(NextDriverKey(), u"RemoveDelayInMsec", 0);
    PlugOptions options;
    options.scriptedLower = true;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = PlugStartedDevice(&driver, {}, options);
    ASSERT_NE(device, nullptr);
    static PIRP s_held;
    s_held = nullptr;
    Lower(device)->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
            static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbHeader.Function !=
                URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
            return CompleteIrp(irp, STATUS_SUCCESS);
        IoMarkIrpPending(irp);
        s_held = irp;
        return STATUS_PENDING;
    };
    static bool s_existedWhenHeard;
    s_existedWhenHeard = false;
    static PDRIVER_OBJECT s_driver;
    static PDEVICE_OBJECT s_device;
    s_driver = driver;
    s_device = device;
    DescriptorUrb read;
    UrbOutcome outcome;
    AtPassive([&] {
        return ORVAUSB_CallUSBD_UnStall_Async_Timed(
            device, &read.urb,
            [](PDEVICE_OBJECT d, PURB u, PVOID c, PIO_STATUS_BLOCK s, BOOLEAN done) {
                s_existedWhenHeard = Exists(s_driver, s_device) && FdoOf(s_device)->LowerDevice != nullptr;
                RecordUrbOutcome(d, u, c, s, done);
            },
            &outcome, 0);
    });
    ASSERT_NE(s_held, nullptr);

    bool removed = false;
    PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
    ntm::StartThread("removal", [&] {
        EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(pdo), STATUS_SUCCESS);
        removed = true;
    });
    ntm::AdvanceTime(ntm::kSecond);
    ASSERT_FALSE(removed);

    ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
        read.urb.UrbHeader.Status = USBD_STATUS_STALL_PID;
        CompleteIrp(s_held, STATUS_UNSUCCESSFUL);
        /* The query-remove's own reference, as it waits for the requests in progress to drain. */
        EXPECT_EQ(Fdo(device)->IoCount, 2) << "the request still counts while its recovery is queued";
    });
    ASSERT_TRUE(ntm::RunUntil([&] { return removed; }, 5 * ntm::kSecond));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(s_existedWhenHeard) << "the caller heard after the device was gone";
    EXPECT_FALSE(Exists(driver, device));
}

}  // namespace
}  // namespace fwtest
