/* Bulk and interrupt transfers: bus time at the device's speed, IN transfers pending until
 * the device has data, OUT capture, completion modes, faults, stall and reset, cancel and abort. */
#include "usb_client.h"

#include <set>

using namespace usbtest;
using namespace usbsim;

namespace {

/* Waits (letting the model run) until the next (micro)frame begins. */
void AlignToFrame(Speed speed)
{
    LONGLONG frame = FrameTime(speed);
    LONGLONG rest = ntm::Now() % frame;
    ntm::AdvanceTime(rest == 0 ? frame : frame - rest);
}

}  // namespace

using HubTransferTest = UsbTest;

TEST_F(HubTransferTest, BulkTransfersTakeBusTimeAtTheDevicesSpeed)
{
    struct Case {
        Speed speed;
        size_t packets;
        LONGLONG duration;
    } cases[] = {
        {Speed::Full, 1, ntm::kMillisecond},           {Speed::Full, 19, ntm::kMillisecond},
        {Speed::Full, 20, 2 * ntm::kMillisecond},      {Speed::Full, 38, 2 * ntm::kMillisecond},
        {Speed::High, 13, ntm::kMillisecond / 8},      {Speed::High, 14, ntm::kMillisecond / 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.speed == Speed::High ? "high speed, " : "full speed, ") + std::to_string(c.packets) + " packets");
        HandsetOptions options;
        options.speed = c.speed;
        HandsetSetup h = PlugConfiguredHandset(options);
        DiagSerialFunction &diag = h.handset->Diag();
        diag.Data().SetSink();
        size_t packet = c.speed == Speed::High ? 512 : 64;
        EXPECT_EQ(h.selection.Pipe(diag.DataOut())->maxPacket, packet);
        AlignToFrame(c.speed);
        LONGLONG start = ntm::Now();
        RequestPtr write = h.client->Bulk(h.selection.Pipe(diag.DataOut())->handle, false, Bytes(c.packets * packet, 0x5A));
        ASSERT_TRUE(write->Wait());
        EXPECT_EQ(write->status, STATUS_SUCCESS);
        EXPECT_EQ(write->completedAt - start, c.duration);
        EXPECT_EQ(diag.Data().SinkCount(), c.packets * packet);
        Unplug(h.port);
        ntm::RunUntilIdle();
    }
}

TEST_F(HubTransferTest, InTransfersTakeBusTimeForEveryPacketIncludingTheEnd)
{
    struct Case {
        const char *what;
        Speed speed;
        size_t bytes;
        Terminate end;
        ULONG read;
        LONGLONG duration;
    } cases[] = {
        {"19 full packets fill the buffer", Speed::Full, 19 * 64, Terminate::None, 19 * 64, ntm::kMillisecond},
        {"38 full packets and a zero-length one", Speed::Full, 38 * 64, Terminate::ZeroLengthIfFull, 4096, 3 * ntm::kMillisecond},
        {"a short packet", Speed::Full, 10, Terminate::None, 4096, ntm::kMillisecond},
        {"13 high-speed packets", Speed::High, 13 * 512, Terminate::None, 13 * 512, ntm::kMillisecond / 8},
        {"14 high-speed packets", Speed::High, 14 * 512, Terminate::None, 14 * 512, ntm::kMillisecond / 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HandsetOptions options;
        options.speed = c.speed;
        HandsetSetup h = PlugConfiguredHandset(options);
        uint8_t in = h.handset->Diag().DataIn();
        h.handset->Send(in, DataPump::Pattern(c.bytes), c.end);
        AlignToFrame(c.speed);
        LONGLONG start = ntm::Now();
        RequestPtr read = h.client->Bulk(h.selection.Pipe(in)->handle, true, {}, c.read);
        ASSERT_TRUE(read->Wait());
        EXPECT_EQ(read->Data(), DataPump::Pattern(c.bytes));
        EXPECT_EQ(read->completedAt - start, c.duration);
        Unplug(h.port);
        ntm::RunUntilIdle();
    }
}

TEST_F(HubTransferTest, QueuedTransfersShareFramesUpToTheBusRate)
{
    HandsetOptions fullSpeed;
    fullSpeed.speed = Speed::Full;
    HandsetSetup h = PlugConfiguredHandset(fullSpeed);
    DiagSerialFunction &diag = h.handset->Diag();
    diag.Data().SetSink();
    USBD_PIPE_HANDLE out = h.selection.Pipe(diag.DataOut())->handle;
    AlignToFrame(Speed::Full);
    LONGLONG start = ntm::Now();
    /* 64 KiB in 4 KiB pieces, all queued at once: 1024 packets at 19 per frame take 54 frames. */
    std::vector<RequestPtr> writes;
    for (int i = 0; i < 16; i++)
        writes.push_back(h.client->Bulk(out, false, DataPump::Pattern(4096, (uint8_t)i)));
    ASSERT_TRUE(writes.back()->Wait());
    EXPECT_EQ(writes.back()->completedAt - start, 54 * ntm::kMillisecond);
    for (size_t i = 1; i < writes.size(); i++)
        EXPECT_GE(writes[i]->completedAt, writes[i - 1]->completedAt);
    Bytes expected;
    for (int i = 0; i < 16; i++) {
        Bytes piece = DataPump::Pattern(4096, (uint8_t)i);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(diag.Data().SinkData(), expected);
}

TEST_F(HubTransferTest, InTransfersWaitForTheDevicesDataAndEndAtAShortPacket)
{
    HandsetOptions fullSpeed;
    fullSpeed.speed = Speed::Full;
    HandsetSetup h = PlugConfiguredHandset(fullSpeed);
    DiagSerialFunction &diag = h.handset->Diag();
    USBD_PIPE_HANDLE in = h.selection.Pipe(diag.DataIn())->handle;
    struct Case {
        const char *what;
        ULONG length;
        std::vector<Bytes> packets;   // sent after the read is pending
        bool completes;
        NTSTATUS status;
        LONG usbd;
        size_t bytes;
    } cases[] = {
        {"a short packet", 256, {Bytes(10, 1)}, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10},
        {"full packets until the buffer is full", 128, {Bytes(64, 2), Bytes(64, 3)}, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 128},
        {"a full packet without an end", 128, {Bytes(64, 4)}, false, STATUS_PENDING, 0, 0},
        {"a zero-length packet", 64, {Bytes()}, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
        {"a packet longer than the packet size", 256, {Bytes(100, 5)}, true, STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RequestPtr read = h.client->Bulk(in, true, {}, c.length);
        EXPECT_EQ(read->returned, STATUS_PENDING);
        ntm::AdvanceTime(10 * ntm::kMillisecond);
        EXPECT_FALSE(read->completed) << "completed without data";
        h.handset->SendPackets(diag.DataIn(), c.packets);
        ntm::AdvanceTime(10 * ntm::kMillisecond);
        ASSERT_EQ(read->completed, c.completes);
        if (!c.completes) {
            h.handset->SendPackets(diag.DataIn(), {Bytes()});
            ASSERT_TRUE(read->Wait());
            continue;
        }
        EXPECT_EQ(read->status, c.status);
        EXPECT_EQ(read->UrbStatus(), c.usbd);
        EXPECT_EQ(read->Transferred(), c.bytes);
        EXPECT_EQ(read->completionIrql, DISPATCH_LEVEL);
    }

    /* Pending reads are served in order. */
    RequestPtr first = h.client->Bulk(in, true, {}, 64);
    RequestPtr second = h.client->Bulk(in, true, {}, 64);
    h.handset->Send(diag.DataIn(), {9, 8, 7});
    ntm::AdvanceTime(5 * ntm::kMillisecond);
    ASSERT_TRUE(first->completed);
    EXPECT_EQ(first->Data(), (Bytes{9, 8, 7}));
    EXPECT_FALSE(second->completed);
    EXPECT_TRUE(second->Cancel());
}

TEST_F(HubTransferTest, OutDataIsCapturedTransferByTransfer)
{
    HandsetSetup h = PlugConfiguredHandset();
    DiagSerialFunction &diag = h.handset->Diag();
    diag.Data().SetSink();
    USBD_PIPE_HANDLE out = h.selection.Pipe(diag.DataOut())->handle;
    std::vector<Bytes> writes{Bytes{1, 2, 3}, Bytes(), DataPump::Pattern(130)};
    for (const Bytes &w : writes) {
        RequestPtr r = h.client->Bulk(out, false, w);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(r->Transferred(), w.size());
    }
    EXPECT_EQ(h.handset->Received(diag.DataOut()), writes);
    std::vector<LogEntry> log = UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].endpoint, diag.DataOut());
    EXPECT_EQ(log[2].outData, writes[2]);
    EXPECT_EQ(log[2].requestedLength, 130u);
    EXPECT_EQ(log[2].actualLength, 130u);
}

/* With a seed, a bulk completion lands after its last packet within the same (micro)frame, in
 * order; with seed 0 at the frame's end. */
class SeededTransferTest : public UsbTest {
protected:
    SeededTransferTest() { boot_.seed = 3; }
};

TEST_F(SeededTransferTest, ABulkCompletionLandsWithinItsFrameAfterItsLastPacketAndInOrder)
{
    HandsetSetup h = PlugConfiguredHandset();
    DiagSerialFunction &diag = h.handset->Diag();
    diag.Data().SetSink();
    USBD_PIPE_HANDLE out = h.selection.Pipe(diag.DataOut())->handle;
    const LONGLONG frame = FrameTime(Speed::High);
    std::set<LONGLONG> offsets;
    LONGLONG previous = 0;
    for (int i = 0; i < 40; i++) {
        AlignToFrame(Speed::High);
        LONGLONG start = ntm::Now();
        RequestPtr r = h.client->Bulk(out, false, DataPump::Pattern(512));
        ASSERT_TRUE(r->Wait());
        LONGLONG took = ntm::Now() - start;
        EXPECT_GT(took, 0);
        EXPECT_LE(took, frame) << "past the end of its microframe";
        EXPECT_GE(ntm::Now(), previous);
        previous = ntm::Now();
        offsets.insert(took);
    }
    EXPECT_GT(offsets.size(), 1u) << "every completion landed at the same point of its microframe";
}

TEST_F(HubTransferTest, TheBoundedLogKeepsTheLatestEntriesAndCountsAndDigestsEveryByte)
{
    HandsetSetup h = PlugConfiguredHandset();
    DiagSerialFunction &diag = h.handset->Diag();
    diag.Data().SetSink(0, false);
    USBD_PIPE_HANDLE out = h.selection.Pipe(diag.DataOut())->handle;
    SetLogMode(LogMode::Bounded);
    ClearLog();
    const size_t writes = 3 * kBoundedLogEntries + 7;
    DataDigest sent;
    for (size_t i = 0; i < writes; i++) {
        Bytes data = DataPump::Pattern(1 + i % 97, (uint8_t)i);
        sent.Add(data);
        RequestPtr r = h.client->Bulk(out, false, data);
        ASSERT_TRUE(r->Wait());
        ASSERT_EQ(r->status, STATUS_SUCCESS);
    }
    EXPECT_GE(Log().size(), kBoundedLogEntries);
    EXPECT_LT(Log().size(), 2 * kBoundedLogEntries);
    EXPECT_EQ(Log().back().sequence, Log().front().sequence + Log().size() - 1) << "the latest entries, in order";
    for (const LogEntry &e : Log())
        ASSERT_TRUE(e.outData.empty() && e.inData.empty()) << "entry #" << e.sequence << " keeps its data";
    EXPECT_TRUE(h.handset->Received(diag.DataOut()).empty()) << "the device's capture is off too";
    LogTotals totals = Totals();
    EXPECT_EQ(totals.entries, writes);
    EXPECT_EQ(totals.bytesOut, sent.Length());
    EXPECT_EQ(totals.digestOut, sent.Value());
    EXPECT_EQ(totals.bytesIn, 0u);
    EXPECT_EQ(diag.Data().SinkCount(), sent.Length());
    EXPECT_EQ(diag.Data().SinkDigest(), sent.Value());
    EXPECT_TRUE(diag.Data().SinkData().empty());
}

TEST_F(HubTransferTest, EachRequestCompletesInTheModeChosenForIt)
{
    HandsetSetup h = PlugConfiguredHandset();
    DiagSerialFunction &diag = h.handset->Diag();
    diag.Data().SetSink();
    USBD_PIPE_HANDLE out = h.selection.Pipe(diag.DataOut())->handle;
    struct Case {
        const char *what;
        Completion mode;
        NTSTATUS returned;
        bool completedAfterASecond;
    } cases[] = {
        {"at its bus time", Completion::Bus, STATUS_PENDING, true},
        {"inside IoCallDriver", Completion::Inline, STATUS_SUCCESS, true},
        {"held until released", Completion::Held, STATUS_PENDING, false},
        {"never", Completion::Never, STATUS_PENDING, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        h.port->ClearRules();
        h.port->SetCompletion(Match::Pipe(diag.DataOut()), c.mode, 1);
        size_t before = diag.Data().SinkCount();
        RequestPtr r = h.client->Bulk(out, false, Bytes(8, 1));
        EXPECT_EQ(r->returned, c.returned);
        EXPECT_EQ(r->completed, c.mode == Completion::Inline);
        ntm::AdvanceTime(ntm::kSecond);
        EXPECT_EQ(r->completed, c.completedAfterASecond);
        if (c.mode == Completion::Held) {
            EXPECT_EQ(h.port->HeldCount(), 1u);
            EXPECT_EQ(r->irp->Tail.Overlay.DriverContext[0], reinterpret_cast<PVOID>(kHeldIrpPoison))
                << "the hub owns the driver fields of a request it holds";
            EXPECT_EQ(diag.Data().SinkCount(), before) << "a held request reached the device";
            EXPECT_EQ(h.port->ReleaseHeld(), 1u);
            ASSERT_TRUE(r->Wait());
        }
        if (c.mode == Completion::Never) {
            EXPECT_TRUE(r->Cancel());
            EXPECT_EQ(r->status, STATUS_CANCELLED);
            EXPECT_EQ(r->UrbStatus(), USBD_STATUS_CANCELED);
            continue;
        }
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(r->completionIrql, DISPATCH_LEVEL);
        EXPECT_EQ(r->pendingReturned, c.returned == STATUS_PENDING);
        EXPECT_EQ(diag.Data().SinkCount(), before + 8);
    }
}

TEST_F(HubTransferTest, FaultsAreInjectedPerRequest)
{
    HandsetSetup h = PlugConfiguredHandset();
    DiagSerialFunction &diag = h.handset->Diag();
    diag.Data().SetSink();
    USBD_PIPE_HANDLE out = h.selection.Pipe(diag.DataOut())->handle;
    struct Case {
        const char *what;
        Rule rule;
        NTSTATUS returned;
        NTSTATUS status;
        LONG usbd;
        ULONG transferred;
        size_t deviceGot;
    };
    auto rule = [](Fault f, std::optional<Completion> mode = std::nullopt) {
        Rule r;
        r.match = Match::Urb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        r.fault = f;
        r.completion = mode;
        return r;
    };
    Case cases[] = {
        {"a stall", rule(Fault::Stall()), STATUS_PENDING, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, 0},
        {"a short transfer", rule(Fault::Short(10)), STATUS_PENDING, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10, 10},
        {"the device gone", rule(Fault::Gone()), STATUS_PENDING, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0, 0},
        {"success with an error URB status", rule(Fault::Fail(STATUS_SUCCESS, USBD_STATUS_XACT_ERROR)), STATUS_PENDING,
         STATUS_SUCCESS, USBD_STATUS_XACT_ERROR, 0, 0},
        {"busy, inside IoCallDriver", rule(Fault::Fail(STATUS_DEVICE_BUSY, USBD_STATUS_SUCCESS), Completion::Inline),
         STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, USBD_STATUS_SUCCESS, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        h.port->ClearRules();
        h.port->AddRule(c.rule);
        h.handset->ClearReceived(diag.DataOut());
        RequestPtr r = h.client->Bulk(out, false, Bytes(64, 7));
        EXPECT_EQ(r->returned, c.returned);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->UrbStatus(), c.usbd);
        EXPECT_EQ(r->Transferred(), c.transferred);
        EXPECT_EQ(h.handset->ReceivedBytes(diag.DataOut()).size(), c.deviceGot);
        if (h.handset->Halted(diag.DataOut())) {
            ASSERT_TRUE(h.client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, out)->Wait());
        }
    }

    /* skip and count: only the second of three requests fails. */
    h.port->ClearRules();
    Rule second = rule(Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING));
    second.skip = 1;
    h.port->AddRule(second);
    std::vector<NTSTATUS> results;
    for (int i = 0; i < 3; i++) {
        RequestPtr r = h.client->Bulk(out, false, Bytes(1, 1));
        r->Wait();
        results.push_back(r->status);
    }
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_SUCCESS}));

    /* Internal requests take rules too. */
    h.port->Inject(Match::Ioctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS), Fault::Fail(STATUS_UNSUCCESSFUL, 0));
    ULONG bits = 0xFFFF;
    EXPECT_EQ(h.client->PortStatus(&bits), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h.client->PortStatus(&bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
}

TEST_F(HubTransferTest, AStallHaltsTheEndpointUntilTheStallIsCleared)
{
    HandsetSetup h = PlugConfiguredHandset();
    DiagSerialFunction &diag = h.handset->Diag();
    USBD_PIPE_HANDLE in = h.selection.Pipe(diag.DataIn())->handle;
    h.port->Inject(Match::Pipe(diag.DataIn()), Fault::Stall());
    auto read = [&] {
        RequestPtr r = h.client->Bulk(in, true, {}, 64);
        ntm::AdvanceTime(5 * ntm::kMillisecond);
        return r;
    };
    RequestPtr stalled = read();
    ASSERT_TRUE(stalled->completed);
    EXPECT_EQ(stalled->UrbStatus(), USBD_STATUS_STALL_PID);
    EXPECT_TRUE(h.handset->Halted(diag.DataIn()));
    RequestPtr again = read();
    ASSERT_TRUE(again->completed) << "a halted endpoint keeps stalling";
    EXPECT_EQ(again->UrbStatus(), USBD_STATUS_STALL_PID);

    /* Resetting the host side alone leaves the device's halt. */
    ASSERT_TRUE(h.client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE, in)->Wait());
    EXPECT_TRUE(h.handset->Halted(diag.DataIn()));
    RequestPtr reset = h.client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in);
    ASSERT_TRUE(reset->Wait());
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
    EXPECT_FALSE(h.handset->Halted(diag.DataIn()));
    LogEntry wire = UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).back();
    EXPECT_EQ(wire.setup.bmRequestType, 0x02);
    EXPECT_EQ(wire.setup.bRequest, 0x01);
    EXPECT_EQ(wire.setup.wValue, 0);
    EXPECT_EQ(wire.setup.wIndex, diag.DataIn());
    EXPECT_EQ(wire.endpoint, diag.DataIn());

    RequestPtr fine = read();
    EXPECT_FALSE(fine->completed);
    h.handset->Send(diag.DataIn(), {1});
    ASSERT_TRUE(fine->Wait());
    EXPECT_EQ(fine->status, STATUS_SUCCESS);
}

TEST_F(HubTransferTest, CancelAndAbortEndPendingTransfers)
{
    HandsetSetup h = PlugConfiguredHandset();
    uint8_t modemIn = h.handset->Modem().DataIn();
    uint8_t diagIn = h.handset->Diag().DataIn();
    USBD_PIPE_HANDLE pipe = h.selection.Pipe(modemIn)->handle;
    std::vector<RequestPtr> reads;
    for (int i = 0; i < 3; i++)
        reads.push_back(h.client->Bulk(pipe, true, {}, 64));
    RequestPtr other = h.client->Bulk(h.selection.Pipe(diagIn)->handle, true, {}, 64);
    EXPECT_EQ(h.port->OutstandingCount(), 4u);
    EXPECT_EQ(h.port->MaxOutstanding(modemIn), 3u);
    EXPECT_EQ(h.port->MaxOutstanding(diagIn), 1u);

    EXPECT_TRUE(reads[1]->Cancel());
    EXPECT_EQ(reads[1]->status, STATUS_CANCELLED);
    EXPECT_EQ(reads[1]->UrbStatus(), USBD_STATUS_CANCELED);
    EXPECT_FALSE(reads[0]->completed);

    RequestPtr abort = h.client->PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe);
    ASSERT_TRUE(abort->Wait());
    EXPECT_EQ(abort->status, STATUS_SUCCESS);
    for (int i : {0, 2}) {
        ASSERT_TRUE(reads[i]->completed);
        EXPECT_EQ(reads[i]->status, STATUS_CANCELLED);
        EXPECT_EQ(reads[i]->UrbStatus(), USBD_STATUS_CANCELED);
        EXPECT_LE(reads[i]->completedAt, abort->completedAt);
    }
    EXPECT_FALSE(other->completed) << "abort reached another pipe";
    EXPECT_FALSE(reads[1]->Cancel()) << "cancelled twice";
    EXPECT_TRUE(other->Cancel());
    EXPECT_EQ(h.port->OutstandingCount(), 0u);

    /* The pipe works after the abort. */
    RequestPtr after = h.client->Bulk(pipe, true, {}, 64);
    h.handset->Send(modemIn, {0x41});
    ASSERT_TRUE(after->Wait());
    EXPECT_EQ(after->Data(), Bytes{0x41});
}

TEST_F(HubTransferTest, InterruptTransfersCompleteAtTheirPollingInterval)
{
    HandsetOptions fullSpeed;
    fullSpeed.speed = Speed::Full;
    HandsetSetup h = PlugConfiguredHandset(fullSpeed);
    CdcAcmModem &modem = h.handset->Modem();
    const PipeInfo *notify = h.selection.Pipe(modem.NotifyEndpoint());
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->type, UsbdPipeTypeInterrupt);
    RequestPtr r = h.client->Bulk(notify->handle, true, {}, 16);
    ntm::AdvanceTime(3 * ntm::kMillisecond);
    LONGLONG sent = ntm::Now();
    modem.SendNetworkConnection(true);
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(r->Data(), (Bytes{0xA1, 0x00, 0x01, 0x00, (uint8_t)modem.CommInterface(), 0x00, 0x00, 0x00}));
    LONGLONG period = notify->interval * ntm::kMillisecond;
    EXPECT_EQ(r->completedAt % period, 0) << "not at a polling boundary";
    EXPECT_LE(r->completedAt - sent, period);
}

TEST_F(HubTransferTest, RequestsThatMustBeSentAtPassiveLevelStopTheVerifierAtDispatch)
{
    HandsetSetup h = PlugConfiguredHandset();
    USBD_PIPE_HANDLE in = h.selection.Pipe(h.handset->Diag().DataIn())->handle;
    /* A transfer may be sent at DISPATCH_LEVEL; the log records it. */
    RequestPtr read;
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { read = h.client->Bulk(in, true, {}, 64); });
    EXPECT_EQ(UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).back().irql, DISPATCH_LEVEL);
    EXPECT_TRUE(read->Cancel());
    EXPECT_VERIFIER_STOP(ntm::Rule::IrqlTooHigh, ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
                             h.client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in);
                         }));
}
