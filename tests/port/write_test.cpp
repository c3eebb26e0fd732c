/* The write path as an application meets it: WriteFile through the simulated modem's OUT pipe (its
 * data pump a sink), the pieces on the wire, the zero-length packets and the padding, the total
 * time-out with its retries, halted pieces and the OUT-pipe reset, and what ClearCommError reports. */
#include "data_fixture.h"

namespace porttest {
namespace {

using WriteTest = DataPortTest;
using Bytes = usbsim::Bytes;

constexpr LONGLONG kMs = ntm::kMillisecond;

/* The pieces a write went out in, as the OUT endpoint received them. */
std::vector<Bytes> Pieces(const OpenPort &p)
{
    std::vector<Bytes> out;
    for (const usbsim::LogEntry &e : DataPortTest::OutTransfers(p))
        out.push_back(e.outData);
    return out;
}

std::vector<size_t> PieceLengths(const OpenPort &p)
{
    std::vector<size_t> out;
    for (const Bytes &b : Pieces(p))
        out.push_back(b.size());
    return out;
}

struct WriteCase {
    const char *name;
    PortPlug plug;
    Bytes data;
    std::vector<size_t> pieces;          /* as the wire saw them */
    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;
    std::function<void(const OpenPort &)> before;
    std::function<void(const OpenPort &)> check;
};

WriteCase Case(const char *name, Bytes data, std::vector<size_t> pieces, ULONG information)
{
    WriteCase c;
    c.name = name;
    c.data = std::move(data);
    c.pieces = std::move(pieces);
    c.information = information;
    return c;
}

void CapOut(PortPlug &plug, ULONG cap)
{
    plug.plugged = [cap](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.CapMaximumTransferSize(modem.DataOut(), cap);
    };
}

class WriteTableTest : public WriteTest {
public:
    void Run(std::vector<WriteCase> &cases)
    {
        for (WriteCase &c : cases) {
            SCOPED_TRACE(c.name);
            usbsim::ClearLog();
            TestPort.BytePadding = FALSE;
            if (c.before)
                c.before(OpenPort());
            OpenPort p = PlugAndOpen(c.plug);
            ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
            auto write = StartWrite(p, c.data);
            Transfer *w = write.get();
            EXPECT_TRUE(ntm::RunUntil([w] { return w->Done(); }, 10 * ntm::kSecond));
            ntm::AdvanceTime(10 * kMs);
            EXPECT_EQ(write->Status(), c.status);
            EXPECT_EQ(write->Information(), c.information);
            EXPECT_EQ(PieceLengths(p), c.pieces);
            if (c.check)
                c.check(p);
            CloseAndUnplug(p);
        }
    }
};

/* The pieces as the wire sees them (64-byte packets at full speed unless said), and the bytes each
 * write reports. */
TEST_F(WriteTableTest, WritesGoOutInPiecesByTheHeuristics)
{
    std::vector<WriteCase> cases;
    cases.push_back(Case("a write of 0 bytes completes at once", {}, {}, 0));
    {
        WriteCase c = Case("10 000 bytes with a 4096-byte maximum transfer", usbsim::DataPump::Pattern(10000),
                           {4096, 4096, 1808}, 10000);
        CapOut(c.plug, 4096);
        c.check = [](const OpenPort &p) { EXPECT_EQ(p.modem->Data().SinkData(), usbsim::DataPump::Pattern(10000)); };
        cases.push_back(c);
    }
    {
        WriteCase c = Case("a whole number of packets without heuristics goes out as it is",
                           usbsim::DataPump::Pattern(128), {128}, 128);
        cases.push_back(c);
    }
    {
        WriteCase c = Case("EnableWriteHeuristics 2: a zero-length packet after the last whole packet",
                           usbsim::DataPump::Pattern(128), {128, 0}, 128);
        c.plug.Dword(u"EnableWriteHeuristics", 2);
        cases.push_back(c);
    }
    {
        WriteCase c = Case("24-byte interrupt packets: 40 bytes end in a short packet, no zero-length one",
                           usbsim::DataPump::Pattern(40), {40}, 40);
        c.plug.Dword(u"EnableWriteHeuristics", 2);
        c.plug.modem.interruptData = true;
        c.plug.modem.dataPacketSize = 24;
        cases.push_back(c);
    }
    {
        WriteCase c = Case("24-byte interrupt packets: 48 bytes are two whole packets, then a zero-length one",
                           usbsim::DataPump::Pattern(48), {48, 0}, 48);
        c.plug.Dword(u"EnableWriteHeuristics", 2);
        c.plug.modem.interruptData = true;
        c.plug.modem.dataPacketSize = 24;
        cases.push_back(c);
    }
    {
        WriteCase c = Case("byte padding: 41 42 43 goes out as FF FF 41 42 FF FF 43", {0x41, 0x42, 0x43}, {7}, 3);
        c.before = [](const OpenPort &) { TestPort.BytePadding = TRUE; };
        c.check = [](const OpenPort &p) {
            EXPECT_EQ(Pieces(p)[0], (Bytes{0xFF, 0xFF, 0x41, 0x42, 0xFF, 0xFF, 0x43}));
        };
        cases.push_back(c);
    }
    {
        WriteCase c = Case("byte padding: 4 of 7 bytes taken deliver 2, the third follows", {0x41, 0x42, 0x43}, {7, 3},
                           3);
        c.before = [](const OpenPort &) { TestPort.BytePadding = TRUE; };
        c.plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.Inject(OutTransfer(modem), usbsim::Fault::Short(4));
        };
        c.check = [](const OpenPort &p) { EXPECT_EQ(Pieces(p)[1], (Bytes{0xFF, 0xFF, 0x43})); };
        cases.push_back(c);
    }
    {
        WriteCase c = Case("byte padding: of 41 FF, 3 of 4 bytes taken deliver 1, the FF follows", {0x41, 0xFF},
                           {4, 3}, 2);
        c.before = [](const OpenPort &) { TestPort.BytePadding = TRUE; };
        c.plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.Inject(OutTransfer(modem), usbsim::Fault::Short(3));
        };
        c.check = [](const OpenPort &p) {
            EXPECT_EQ(Pieces(p)[1], (Bytes{0xFF, 0xFF, 0xFF}));
            EXPECT_EQ(p.modem->Data().SinkData(), (Bytes{0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF}));
        };
        cases.push_back(c);
    }
    {
        WriteCase c = Case("a stalled piece resets the OUT pipe once and ends the write with the bytes before it",
                           usbsim::DataPump::Pattern(10000), {4096, 4096}, 4096);
        c.status = STATUS_UNSUCCESSFUL;
        c.plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.CapMaximumTransferSize(modem.DataOut(), 4096);
            usbsim::Rule stall;
            stall.match = OutTransfer(modem);
            stall.skip = 1;
            stall.fault = usbsim::Fault::Stall();
            port.AddRule(stall);
        };
        c.check = [](const OpenPort &p) {
            EXPECT_EQ(usbsim::UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, p.usb->Number()).size(), 2u)
                << "the open's IN reset and one OUT reset";
            EXPECT_FALSE(p.modem->Dev()->Halted(p.modem->DataOut()));
        };
        cases.push_back(c);
    }
    for (NTSTATUS skip : {STATUS_DEVICE_DATA_ERROR, STATUS_DEVICE_NOT_CONNECTED}) {
        WriteCase c = Case(skip == STATUS_DEVICE_DATA_ERROR ? "a halted piece failing with DATA_ERROR is not reset"
                                                            : "a halted piece failing with NOT_CONNECTED is not reset",
                           usbsim::DataPump::Pattern(100), {100}, 0);
        c.status = skip;
        c.plug.plugged = [skip](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.Inject(OutTransfer(modem), usbsim::Fault::Fail(skip, USBD_STATUS_STALL_PID));
        };
        c.check = [](const OpenPort &p) {
            EXPECT_EQ(usbsim::UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, p.usb->Number()).size(), 1u)
                << "only the open's IN reset";
        };
        cases.push_back(c);
    }
    Run(cases);
}

/* The heuristics follow the system: with EnableWriteHeuristics 3 the legacy system shortens a final
 * whole number of packets by a byte (it sends no zero-length packets), OsVersionCode 5 sends the
 * zero-length packet. The system is chosen before the driver loads. */
void RunOnSystem(WriteTableTest &test, ULONG os, std::vector<size_t> pieces)
{
    ntm::SetOsVersionCode(os);
    std::vector<WriteCase> cases;
    WriteCase c = Case("128 bytes with EnableWriteHeuristics 3", usbsim::DataPump::Pattern(128), std::move(pieces), 128);
    c.plug.Dword(u"EnableWriteHeuristics", 3);
    cases.push_back(c);
    test.Run(cases);
}

TEST_F(WriteTableTest, TheLegacySystemShortensTheLastWholePacket) { RunOnSystem(*this, 1, {127, 1}); }

TEST_F(WriteTableTest, OsVersionCodeFiveSendsTheZeroLengthPacket) { RunOnSystem(*this, 5, {128, 0}); }

struct TimeoutCase {
    const char *name;
    ULONG cr10011;
    bool takeCopy;          /* the personality's start takes the EnableCR10011 copy */
    bool cts;
    int expiries;           /* total time-outs until the write is cancelled */
};

/* WriteTotalTimeoutMultiplier 10 and Constant 100 for 50 bytes: 600 ms. With EnableCR10011 bit 31
 * the time-out is renewed while CTS is off, up to the retry count. */
TEST_F(WriteTest, TheTotalTimeoutCancelsTheWriteAfterItsRenewals)
{
    const TimeoutCase cases[] = {
        {"no EnableCR10011", 0, true, false, 1},
        {"0x80000003 with CTS off: renewed twice", 0x80000003, true, false, 3},
        {"0x80000003 with CTS on: the first expiry cancels", 0x80000003, true, true, 1},
        {"0x80000000: a count of 1", 0x80000000, true, false, 1},
        {"a personality that takes no copy (the converters)", 0x80000003, false, false, 1},
    };
    for (const TimeoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        TestPort.TakeCr10011 = c.takeCopy;
        TestPort.SetModemStatus = TRUE;
        TestPort.ModemStatus = c.cts ? SERIAL_CTS_STATE : 0;
        PortPlug plug;
        plug.Dword(u"EnableCR10011", c.cr10011);
        plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.SetCompletion(OutTransfer(modem), usbsim::Completion::Never);
        };
        OpenPort p = PlugAndOpen(plug);
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        SetTimeouts(p, 0, 0, 0, 10, 100);
        const LONGLONG start = ntm::Now();
        auto write = StartWrite(p, usbsim::DataPump::Pattern(50));
        Transfer *w = write.get();
        EXPECT_TRUE(ntm::RunUntil([w] { return w->Done(); }, 10 * ntm::kSecond));
        LONGLONG due = start;
        for (int i = 0; i < c.expiries; i++)
            due = NextTick(due + 600 * kMs);
        EXPECT_EQ(ntm::Now(), due);
        EXPECT_EQ(write->Status(), STATUS_TIMEOUT);
        EXPECT_EQ(write->Information(), 0u);
        CloseAndUnplug(p);
    }
}

/* Only one OUT-pipe reset runs at a time: one asked for while a halted piece's reset is held gets
 * STATUS_UNSUCCESSFUL; the held one goes on with the write. */
TEST_F(WriteTest, ASecondOutPipeResetIsRefused)
{
    PortPlug plug;
    plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.Inject(OutTransfer(modem), usbsim::Fault::Stall());
        usbsim::Match reset = usbsim::Match::Urb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        reset.endpoint = modem.DataOut();
        port.SetCompletion(reset, usbsim::Completion::Held, 1);
    };
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    auto write = StartWrite(p, usbsim::DataPump::Pattern(20));
    ntm::AdvanceTime(10 * kMs);
    ASSERT_EQ(p.usb->HeldCount(), 1u) << "the halted piece's reset is held";
    FdoExtension *fdo = Fdo(p.device);
    EXPECT_EQ(qm71test::RunAtPassive([fdo] { return ORVAMODEM_ResetTxPipe(fdo); }), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(write->Done());
    p.usb->ReleaseHeld();
    ntm::AdvanceTime(10 * kMs);
    EXPECT_EQ(write->Status(), STATUS_UNSUCCESSFUL) << "the halted piece's status";
    EXPECT_EQ(write->Information(), 0u);
    EXPECT_EQ(p.port->OutResetsUnderWay, 0);
}

/* ClearCommError counts the output still to send (a write partly sent: what is left of it) and the
 * input the ring holds across its end. */
TEST_F(WriteTest, ClearCommErrorReportsThePartlySentWriteAndAWrappedRing)
{
    PortPlug plug;
    plug.Dword(u"ReceiveQueueSize", 1024);
    plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.CapMaximumTransferSize(modem.DataOut(), 4096);
        usbsim::Rule hold;
        hold.match = OutTransfer(modem);
        hold.skip = 1;
        hold.completion = usbsim::Completion::Held;
        port.AddRule(hold);
    };
    OpenPort p = PlugAndOpen(plug, 8, [](PDEVICE_OBJECT device) { PlaceEmptyRing(device, 1000); });
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    Send(p, usbsim::DataPump::Pattern(100));
    EXPECT_LT(p.port->Ring->Write, p.port->Ring->Read) << "the ring wrapped";
    auto write = StartWrite(p, usbsim::DataPump::Pattern(10000));
    auto queued = StartWrite(p, usbsim::DataPump::Pattern(300));
    ntm::AdvanceTime(10 * kMs);
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(p.handle, &errors, &stat));
    EXPECT_EQ(stat.cbOutQue, 10000u - 4096u + 300u);
    EXPECT_EQ(stat.cbInQue, 100u);
    p.usb->ReleaseHeld();
    EXPECT_TRUE(ntm::RunUntil([&] { return queued->Done(); }, ntm::kSecond));
    ASSERT_TRUE(ClearCommError(p.handle, &errors, &stat));
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_EQ(write->Information(), 10000u);
    EXPECT_EQ(queued->Information(), 300u);
}

/* A write the port cannot send reports 0 bytes and the queue goes on: after removal with
 * STATUS_DELETE_PENDING, without an OUT pipe or a personality's own transfer with STATUS_CANCELLED. */
TEST_F(WriteTest, AWriteThatCannotBeSentReportsNothing)
{
    {
        SCOPED_TRACE("no way to send");
        OpenPort p = PlugAndOpen();
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        PUSBD_PIPE_INFORMATION out = p.port->OutPipe;
        p.port->OutPipe = nullptr;
        auto write = StartWrite(p, {1, 2, 3});
        EXPECT_EQ(write->Status(), STATUS_CANCELLED);
        EXPECT_EQ(write->Information(), 0u);
        p.port->OutPipe = out;
        auto next = StartWrite(p, {4, 5});
        ntm::AdvanceTime(10 * kMs);
        EXPECT_EQ(next->Status(), STATUS_SUCCESS);
        EXPECT_EQ(p.modem->Data().SinkData(), (Bytes{4, 5}));
        CloseAndUnplug(p);
    }
    {
        SCOPED_TRACE("removed");
        OpenPort p = PlugAndOpen();
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        Unplug(p.device, true);
        auto write = StartWrite(p, {1, 2, 3});
        EXPECT_EQ(write->Status(), STATUS_DELETE_PENDING);
        EXPECT_EQ(write->Information(), 0u);
    }
}

/* The AT-command engine's abort of the OUT pipe: at PASSIVE_LEVEL it returns once the abort has
 * completed, and the transfer it ended finishes its write as cancelled. */
TEST_F(WriteTest, AbortingTheOutPipeEndsAHeldTransfer)
{
    PortPlug plug;
    plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.SetCompletion(OutTransfer(modem), usbsim::Completion::Never);
    };
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    auto write = StartWrite(p, {1, 2, 3});
    ntm::AdvanceTime(10 * kMs);
    ASSERT_FALSE(write->Done());
    PDEVICE_OBJECT device = p.device;
    EXPECT_TRUE(NT_SUCCESS(qm71test::RunAtPassive([device] { return ORVAMODEM_AbortTxPipe(device); })));
    EXPECT_EQ(p.port->AbortIrp, nullptr) << "freed by its completion before the call returned";
    EXPECT_EQ(usbsim::UrbsOf(URB_FUNCTION_ABORT_PIPE, p.usb->Number()).size(), 1u);
    ntm::RunUntilIdle();
    EXPECT_EQ(write->Status(), STATUS_CANCELLED);
    EXPECT_EQ(write->Information(), 0u);
}

/* The handset is pulled out while a halted piece's OUT-pipe reset is held: the reset ends, the
 * write with it, and nothing is left (the device object's reference for the reset's work item
 * included). */
TEST_F(WriteTest, AnUnplugDuringAHeldOutPipeResetLeavesNothingBehind)
{
    PortPlug plug;
    plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.Inject(OutTransfer(modem), usbsim::Fault::Stall());
        usbsim::Match reset = usbsim::Match::Urb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        reset.endpoint = modem.DataOut();
        port.SetCompletion(reset, usbsim::Completion::Never, 1);
    };
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    auto write = StartWrite(p, {1, 2, 3});
    ntm::AdvanceTime(10 * kMs);
    ASSERT_EQ(p.port->OutResetsUnderWay, 1);
    EXPECT_EQ(p.port->ResetWorkReferences, 1) << "sent from a work item: the stall completed at DISPATCH_LEVEL";
    Unplug(p.device, true);
    EXPECT_TRUE(write->Done());
    EXPECT_EQ(write->Information(), 0u);
    CloseHandle(p.handle);
    opened_.back().handle = INVALID_HANDLE_VALUE;
    ntm::RunUntilIdle();
}

/* SERIAL_EV_TXEMPTY is raised once the write queue has run empty, not while a write is pending;
 * a flush behind the writes completes right after them. */
TEST_F(WriteTest, TransmitEmptyComesOnceTheQueueHasRunEmpty)
{
    PortPlug plug;
    plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
        port.SetCompletion(OutTransfer(modem), usbsim::Completion::Held, 1);
    };
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(p.handle, EV_TXEMPTY));
    auto first = StartWrite(p, {1, 2});
    auto second = StartWrite(p, {3});
    bool flushed = false;
    HANDLE h = p.handle;
    ntm::StartThread("flush", [h, &flushed] {
        EXPECT_TRUE(FlushFileBuffers(h));
        flushed = true;
    });
    ntm::AdvanceTime(10 * kMs);
    EXPECT_FALSE(first->Done());
    EXPECT_FALSE(flushed);
    EXPECT_EQ(p.port->EventHistory & SERIAL_EV_TXEMPTY, 0u) << "a write is pending";
    p.usb->ReleaseHeld();
    EXPECT_TRUE(ntm::RunUntil([&] { return flushed; }, ntm::kSecond));
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_EQ(second->Status(), STATUS_SUCCESS);
    EXPECT_EQ(p.port->EventHistory & SERIAL_EV_TXEMPTY, (ULONG)SERIAL_EV_TXEMPTY);
    EXPECT_EQ(p.modem->Data().SinkData(), (Bytes{1, 2, 3}));
}

/* A personality that frames its own transfers (a length byte, then up to 63 data bytes) builds each
 * piece and says how many of the user's bytes it delivered. */
UCHAR g_frame[64];

NTSTATUS FrameWithLength(PortExtension *, PIRP, PURB urb, PUCHAR data, ULONG length)
{
    const ULONG n = length < sizeof g_frame - 1 ? length : sizeof g_frame - 1;
    g_frame[0] = (UCHAR)n;
    if (n != 0)
        memcpy(g_frame + 1, data, n);
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = g_frame;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = n + 1;
    return STATUS_SUCCESS;
}

VOID FramedBytesDelivered(PortExtension *, PIRP write, PURB urb)
{
    const ULONG sent = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    write->IoStatus.Information = sent > 0 ? sent - 1 : 0;
}

TEST_F(WriteTest, APersonalityMayFrameItsOwnPieces)
{
    TestPortPersonality.BuildTransmit = FrameWithLength;
    TestPortPersonality.TransmitDelivered = FramedBytesDelivered;
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    const Bytes data = usbsim::DataPump::Pattern(100);
    auto write = StartWrite(p, data);
    ntm::AdvanceTime(20 * kMs);
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    EXPECT_EQ(write->Information(), 100u);
    std::vector<Bytes> pieces = Pieces(p);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 64u);
    EXPECT_EQ(pieces[0][0], 63);
    EXPECT_EQ(pieces[1].size(), 38u);
    EXPECT_EQ(pieces[1][0], 37);
    EXPECT_EQ(Bytes(pieces[1].begin() + 1, pieces[1].end()), Bytes(data.begin() + 63, data.end()));
}

}  // namespace
}  // namespace porttest
