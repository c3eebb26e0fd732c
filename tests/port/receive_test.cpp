/* The receive engine as an application meets it: data the modem sends lands in the ring (or the
 * side buffer) with the serial rules, reception re-arms while there is room and pauses otherwise,
 * a halted pipe is reset, and stopping reception waits for the outstanding transfer. */
#include "data_fixture.h"

#include <framework/framework.h>

namespace porttest {
namespace {

using ReceiveTest = DataPortTest;
using Bytes = usbsim::Bytes;

constexpr ULONG kFullSpeedPacket = 64;
constexpr ULONG kDefaultRing = 0xE000;
constexpr ULONG kSmallRing = 1024;

Bytes Repeat(size_t n, uint8_t seed = 1) { return usbsim::DataPump::Pattern(n, seed); }

struct ReceiveCase {
    const char *name = "";
    PortPlug plug;
    BYTE dataBits = 8;
    LONG ringOffset = -1;                          /* the empty ring placed here before the open */
    std::function<void(const OpenPort &)> settings;
    std::vector<Bytes> packets;                    /* sent as they are (a short one ends a transfer) */
    Bytes stream;                                  /* or sent as a stream */
    Bytes expected;                                /* what a read then finds in the ring */
    ULONG events = 0;                              /* the wait events raised (SetCommMask before) */
    std::function<void(const OpenPort &)> check;
};

class ReceiveTableTest : public ReceiveTest {
public:
    /* IOCTL_SERIAL_LSRMST_INSERT: received data carries line-status escapes after this character. */
    void SetEscapeChar(const OpenPort &p, UCHAR escape)
    {
        Outcome o = Control(p.handle, IOCTL_SERIAL_LSRMST_INSERT, &escape, sizeof escape, nullptr, 0);
        EXPECT_EQ(o.status, STATUS_SUCCESS);
    }
};

/* The edge cases of the engine in one table: where a transfer lands, what the insertion keeps,
 * and whether reception goes on. */
TEST_F(ReceiveTableTest, WhatTheModemSendsReachesTheRingByTheSerialRules)
{
    ReceiveTableTest *self = this;
    std::vector<ReceiveCase> cases;
    {
        ReceiveCase c;
        c.name = "an empty ring asks for all of itself but the byte that stays free";
        c.stream = Repeat(kDefaultRing + 164);
        c.check = [self](const OpenPort &p) {
            auto in = InTransfers(p);
            ASSERT_GE(in.size(), 1u);
            EXPECT_EQ(in[0].requestedLength, kDefaultRing - kFullSpeedPacket) << "895 whole packets of 0xDFFF free";
            EXPECT_EQ(in[0].buffer, (PVOID)p.port->Ring->Base) << "landed in the ring itself";
            EXPECT_EQ(self->Overruns(p), 0u) << "nothing was asked for that the ring could not take";
            EXPECT_FALSE(Armed(p)) << "paused: less than two packets are free";
            EXPECT_EQ(p.modem->Dev()->QueuedInBytes(p.modem->DataIn()), 228u) << "the device keeps the rest";
            std::vector<uint8_t> first = self->ReadHeld(p);
            EXPECT_EQ(first.size(), kDefaultRing - kFullSpeedPacket);
            ntm::AdvanceTime(50 * ntm::kMillisecond);
            std::vector<uint8_t> rest = self->ReadHeld(p);
            first.insert(first.end(), rest.begin(), rest.end());
            EXPECT_EQ(first, Repeat(kDefaultRing + 164)) << "the read restarted reception, nothing was lost";
        };
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "less than a packet before the end: the side buffer, copied in and wrapping";
        c.plug.Dword(u"ReceiveQueueSize", kSmallRing);
        c.ringOffset = kSmallRing - 10;
        c.stream = Repeat(kFullSpeedPacket);
        c.expected = Repeat(kFullSpeedPacket);
        c.check = [](const OpenPort &p) {
            auto in = InTransfers(p);
            ASSERT_GE(in.size(), 1u);
            EXPECT_EQ(in[0].buffer, (PVOID)p.port->SideBuffer);
            EXPECT_EQ(in[0].requestedLength, kFullSpeedPacket);
        };
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "a short answer to a 512-byte transfer is inserted and reception re-armed at once";
        c.plug.plugged = [](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.CapMaximumTransferSize(modem.DataIn(), 512);
        };
        c.stream = Repeat(100);
        c.expected = Repeat(100);
        c.check = [](const OpenPort &p) {
            auto in = InTransfers(p);
            ASSERT_GE(in.size(), 2u);
            EXPECT_EQ(in[0].requestedLength, 512u);
            EXPECT_EQ(in[0].actualLength, 100u);
            EXPECT_EQ(in[1].time, in[0].completedAt) << "re-armed in the completion";
            EXPECT_EQ(in[1].requestedLength, 512u);
        };
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "a stalled transfer resets the IN pipe and re-arms after the reset";
        c.settings = [](const OpenPort &p) {
            p.usb->Inject(usbsim::Match::Pipe(p.modem->DataIn()), usbsim::Fault::Stall());
            p.modem->Dev()->Send(p.modem->DataIn(), {0x55}, usbsim::Terminate::None);
            ntm::AdvanceTime(20 * ntm::kMillisecond);
        };
        c.stream = {0x31, 0x32};
        c.expected = {0x55, 0x31, 0x32};
        c.check = [](const OpenPort &p) {
            std::vector<std::pair<USHORT, LONG>> seen;
            for (const usbsim::LogEntry &e : p.usb->Log()) {
                if (e.kind == usbsim::EntryKind::Urb && e.endpoint == p.modem->DataIn())
                    seen.emplace_back(e.function, e.usbdStatus);
            }
            ASSERT_GE(seen.size(), 5u);
            /* the open's reset and first transfer; the next one stalls; the reset; the transfer again */
            EXPECT_EQ(seen[2], std::make_pair((USHORT)URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, USBD_STATUS_STALL_PID));
            EXPECT_EQ(seen[3].first, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
            EXPECT_EQ(seen[4].first, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
            EXPECT_EQ(p.port->LastInStatus, USBD_STATUS_SUCCESS);
        };
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "NUL stripping drops the 0 bytes";
        c.settings = [](const OpenPort &p) {
            ChangeLine(p, [](DCB &dcb) { dcb.fNull = TRUE; });
            EXPECT_TRUE(SetCommMask(p.handle, EV_RXCHAR));
        };
        c.stream = {0x41, 0x00, 0x42};
        c.expected = {0x41, 0x42};
        c.events = EV_RXCHAR;
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "an escape character is followed by 0, also when the data landed in the ring";
        c.settings = [self](const OpenPort &p) { self->SetEscapeChar(p, 0xFF); };
        c.stream = {0x31, 0xFF, 0x32, 0xFF, 0xFF};
        c.expected = {0x31, 0xFF, 0x00, 0x32, 0xFF, 0x00, 0xFF, 0x00};
        c.check = [](const OpenPort &p) {
            EXPECT_EQ(InTransfers(p)[0].buffer, (PVOID)p.port->Ring->Base) << "the data landed in the ring";
        };
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "an escape character through the side buffer, wrapping";
        c.plug.Dword(u"ReceiveQueueSize", kSmallRing);
        c.ringOffset = kSmallRing - 2;
        c.settings = [self](const OpenPort &p) { self->SetEscapeChar(p, 0xFF); };
        c.stream = {0x31, 0xFF, 0x32};
        c.expected = {0x31, 0xFF, 0x00, 0x32};
        c.check = [](const OpenPort &p) { EXPECT_EQ(InTransfers(p)[0].buffer, (PVOID)p.port->SideBuffer); };
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "three event characters raise SERIAL_EV_RXFLAG once and leave two for the reads";
        c.settings = [](const OpenPort &p) {
            ChangeLine(p, [](DCB &dcb) { dcb.EvtChar = 0x0D; });
            EXPECT_TRUE(SetCommMask(p.handle, EV_RXFLAG));
        };
        c.stream = {0x0D, 0x41, 0x0D, 0x0D};
        c.events = EV_RXFLAG;
        c.check = [](const OpenPort &p) { EXPECT_EQ(p.port->PendingEventChars, 2); };
        c.expected = {0x0D, 0x41, 0x0D, 0x0D};
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "7 data bits mask the eighth";
        c.dataBits = 7;
        c.stream = {0xC1, 0x42};
        c.expected = {0x41, 0x42};
        cases.push_back(c);
    }
    {
        ReceiveCase c;
        c.name = "an interrupt data pipe drops the first byte of each packet";
        c.plug.modem.interruptData = true;
        c.plug.modem.dataPacketSize = 24;
        c.packets = {{0x10, 0x41, 0x42}, {0x11, 0x43}};
        c.expected = {0x41, 0x42, 0x43};
        c.check = [](const OpenPort &p) {
            for (const usbsim::LogEntry &e : InTransfers(p)) {
                EXPECT_EQ(e.buffer, (PVOID)p.port->SideBuffer);
                EXPECT_EQ(e.requestedLength, 24u);
            }
            EXPECT_EQ(p.port->LastInterruptFirstByte, 0x11);
        };
        cases.push_back(c);
    }

    for (ReceiveCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        LONG offset = c.ringOffset;
        OpenPort p = PlugAndOpen(c.plug, c.dataBits, [offset](PDEVICE_OBJECT device) {
            if (offset >= 0)
                PlaceEmptyRing(device, (ULONG)offset);
        });
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        if (c.settings)
            c.settings(p);
        if (!c.packets.empty()) {
            p.modem->Dev()->SendPackets(p.modem->DataIn(), c.packets);
            ntm::AdvanceTime(50 * ntm::kMillisecond);
        }
        if (!c.stream.empty())
            Send(p, c.stream, 200 * ntm::kMillisecond);
        if (c.check)
            c.check(p);
        if (!c.expected.empty()) {
            EXPECT_EQ(ReadHeld(p), c.expected);
        }
        if (c.events != 0) {
            DWORD events = 0;
            EXPECT_TRUE(WaitCommEvent(p.handle, &events, nullptr)) << "the events were recorded";
            EXPECT_EQ(events, c.events);
        }
        EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);
        CloseAndUnplug(p);
    }
}

/* The IN endpoint's transfers and resets in the hub's log, as (URB function, USBD status). */
std::vector<std::pair<USHORT, LONG>> InRequests(const OpenPort &p)
{
    std::vector<std::pair<USHORT, LONG>> seen;
    for (const usbsim::LogEntry &e : p.usb->Log()) {
        if (e.kind == usbsim::EntryKind::Urb && e.endpoint == p.modem->DataIn())
            seen.emplace_back(e.function, e.usbdStatus);
    }
    return seen;
}

constexpr USHORT kReset = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
constexpr USHORT kTransfer = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;

usbsim::Match InReset(const usbsim::CdcAcmModem &modem)
{
    usbsim::Match m = usbsim::Match::Urb(kReset);
    m.endpoint = modem.DataIn();
    return m;
}

/* A reset that fails pauses reception; the next restart (here a read that finds it paused) resets
 * the pipe again, except after a status that says the device is gone. */
TEST_F(ReceiveTest, AFailedResetPausesAndIsRetriedAtTheNextRestartUnlessTheDeviceIsGone)
{
    struct {
        const char *name;
        LONG usbd;
        std::vector<USHORT> afterRestart;   /* the IN requests of the restart */
    } cases[] = {
        {"a transaction error", (LONG)USBD_STATUS_XACT_ERROR, {kReset, kTransfer}},
        {"a device that does not respond", (LONG)USBD_STATUS_DEV_NOT_RESPONDING, {kTransfer}},
        {"a device that is gone (by its code bits)", (LONG)(USBD_STATUS_DEVICE_GONE & 0x0FFFFFFF), {kTransfer}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        PortPlug plug;
        LONG usbd = c.usbd;
        plug.plugged = [usbd](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            port.Inject(InReset(modem), usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, usbd));
        };
        OpenPort p = PlugAndOpen(plug);
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE) << "the open succeeds; reception pauses";
        EXPECT_EQ(InRequests(p), (std::vector<std::pair<USHORT, LONG>>{{kReset, usbd}}));
        EXPECT_FALSE(Armed(p));
        auto read = StartRead(p, 4);
        ntm::AdvanceTime(20 * ntm::kMillisecond);
        std::vector<USHORT> restart;
        for (const auto &r : InRequests(p))
            restart.push_back(r.first);
        restart.erase(restart.begin());
        EXPECT_EQ(restart, c.afterRestart);
        Send(p, {1, 2, 3, 4});
        EXPECT_EQ(read->Status(), STATUS_SUCCESS);
        EXPECT_EQ(read->Data(), (std::vector<uint8_t>{1, 2, 3, 4}));
        CloseAndUnplug(p);
    }
}

/* A halted transfer completes at DISPATCH_LEVEL: its reset goes down from a work item at
 * PASSIVE_LEVEL, and when that work item cannot be allocated the reset fails and waits for the next
 * restart. */
TEST_F(ReceiveTest, AResetAskedForAtDispatchLevelGoesDownFromAWorkItem)
{
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    const uint8_t in = p.modem->DataIn();
    p.usb->Inject(usbsim::Match::Pipe(in), usbsim::Fault::Stall());
    Send(p, {0x01});   /* the outstanding transfer takes it; the next one stalls */
    std::vector<usbsim::LogEntry> resets;
    for (const usbsim::LogEntry &e : p.usb->Log()) {
        if (e.function == kReset && e.endpoint == in)
            resets.push_back(e);
    }
    ASSERT_EQ(resets.size(), 2u) << "the open's reset and the stall's";
    EXPECT_EQ(resets[1].irql, PASSIVE_LEVEL);
    EXPECT_TRUE(Armed(p)) << "re-armed after the reset";

    usbsim::ClearLog();
    p.usb->Inject(usbsim::Match::Pipe(in), usbsim::Fault::Stall());
    ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
    Send(p, {0x02});
    ntm::ClearPoolFailures();
    EXPECT_EQ(InRequests(p), (std::vector<std::pair<USHORT, LONG>>{{kTransfer, (LONG)USBD_STATUS_STALL_PID}}))
        << "no reset could be sent";
    EXPECT_FALSE(Armed(p));
    EXPECT_TRUE(p.port->InPipeNeedsReset);
    EXPECT_EQ(ReadHeld(p), (std::vector<uint8_t>{0x01, 0x02})) << "the read restarts reception";
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    auto last = InRequests(p);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[1].first, kReset);
    EXPECT_EQ(last[2].first, kTransfer);
}

/* A transfer that fails because the device is gone pauses reception; with EnableCR3027 the port
 * marks the device gone. */
TEST_F(ReceiveTest, AGoneDeviceIsMarkedGoneWithEnableCR3027)
{
    for (ULONG cr3027 : {0u, 1u}) {
        SCOPED_TRACE(cr3027);
        usbsim::ClearLog();
        OpenPort p = PlugAndOpen(PortPlug().Dword(u"EnableCR3027", cr3027));
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        p.usb->Inject(usbsim::Match::Pipe(p.modem->DataIn()),
                      usbsim::Fault::Fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE));
        Send(p, {0x01});
        EXPECT_FALSE(Armed(p));
        EXPECT_EQ((p.port->EnableSurpriseRemovalHeuristics & SURPRISE_REMOVAL_DEVICE_GONE) != 0, cr3027 != 0);
        CloseAndUnplug(p);
    }
}

BOOLEAN ThreePacketsIntoTheRing(PortExtension *port, PURB urb)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &t = urb->UrbBulkOrInterruptTransfer;
    t.TransferBuffer = port->Ring->Write;
    t.TransferBufferLength = 3 * port->InPipe->MaximumPacketSize;
    port->PacketsRequested = 3;
    return TRUE;
}

/* OsVersionCode 1 asks for one packet at a time, and a transfer that ends an odd number of packets
 * early resets the pipe before the next one (a personality's own transfer of three packets here). */
TEST_F(ReceiveTest, OnTheLegacySystemTransfersAreOnePacketAndAnOddShortfallResetsThePipe)
{
    ntm::SetOsVersionCode(1);
    {
        OpenPort p = PlugAndOpen();
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        Send(p, Repeat(200));
        for (const usbsim::LogEntry &e : InTransfers(p))
            EXPECT_EQ(e.requestedLength, kFullSpeedPacket);
        EXPECT_EQ(ReadHeld(p), Repeat(200));
        CloseAndUnplug(p);
    }
    struct {
        const char *name;
        std::vector<Bytes> packets;
        bool reset;
    } cases[] = {
        {"one packet short (two of three)", {Repeat(64), {1, 2, 3}}, true},
        {"a zero-length packet after one (it counts)", {Repeat(64), {}}, true},
        {"two packets short (one of three)", {{1, 2, 3}}, false},
    };
    TestPortPersonality.BuildReceive = ThreePacketsIntoTheRing;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        OpenPort p = PlugAndOpen();
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        p.modem->Dev()->SendPackets(p.modem->DataIn(), c.packets);
        ntm::AdvanceTime(20 * ntm::kMillisecond);
        auto seen = InRequests(p);
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[2].first, c.reset ? kReset : kTransfer);
        CloseAndUnplug(p);
    }
}

/* A ring of two packets or less: what does not fit is a counted overrun, and reception restarts
 * only once a read has emptied the ring. With SERIAL_ERROR_ABORT the overrun cancels the waiting
 * read and the gate refuses reads until ClearCommError. */
TEST_F(ReceiveTest, ASmallRingOverrunsCountsAndAbortsUntilTheErrorIsCleared)
{
    PortPlug plug;
    plug.speed = usbsim::Speed::High;
    plug.Dword(u"ReceiveQueueSize", 512);
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ChangeLine(p, [](DCB &dcb) { dcb.fAbortOnError = TRUE; });
    auto waiting = StartRead(p, 600);
    ASSERT_FALSE(waiting->Done());
    Send(p, Repeat(512));
    EXPECT_EQ(waiting->Status(), STATUS_CANCELLED) << "the error abort cancelled the read";
    EXPECT_EQ(waiting->Information(), 0u);
    auto refused = StartRead(p, 1);
    EXPECT_EQ(refused->Status(), STATUS_CANCELLED) << "the gate refuses until the error is cleared";
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(p.handle, &errors, &stat));
    EXPECT_EQ(errors, (DWORD)CE_RXOVER);
    EXPECT_EQ(Overruns(p), 1u) << "512 bytes into 511 free";
    EXPECT_FALSE(Armed(p));

    const Bytes later = Repeat(300, 3);
    Send(p, later);
    EXPECT_FALSE(Armed(p)) << "an emptied ring of two packets restarts only from a read";
    EXPECT_EQ(ReadHeld(p, 100).size(), 0u);
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    EXPECT_EQ(ReadHeld(p, 100), Bytes(later.begin(), later.begin() + 100)) << "the read restarted reception";
    Send(p, Repeat(50, 5));
    EXPECT_FALSE(Armed(p)) << "200 bytes left: no restart";
    EXPECT_EQ(ReadHeld(p, 1000).size(), 200u);
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    EXPECT_EQ(ReadHeld(p, 1000), Repeat(50, 5));
    EXPECT_EQ(Overruns(p), 1u);
}

/* Stopping reception (the last close) while it is paused returns at once and only frees the side
 * buffer; while it is armed the transfer is cancelled and waited for. */
TEST_F(ReceiveTest, StoppingReceptionCancelsItsTransferOnlyWhenOneIsOutstanding)
{
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "armed");
        usbsim::ClearLog();
        OpenPort p = PlugAndOpen(PortPlug().Dword(u"ReceiveQueueSize", kSmallRing));
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        if (paused)
            Send(p, Repeat(kSmallRing));
        EXPECT_EQ(Armed(p), !paused);
        const LONGLONG before = ntm::Now();
        CloseHandle(p.handle);
        opened_.back().handle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(ntm::Now(), before) << "no 10 ms slice was needed";
        EXPECT_EQ(p.port->SideBuffer, nullptr);
        EXPECT_EQ(p.port->InPipe, nullptr) << "the pipes are fetched again at the next open";
        EXPECT_FALSE(p.port->ReceiveStarted);
        auto in = InTransfers(p);
        ASSERT_FALSE(in.empty());
        EXPECT_EQ(in.back().status, paused ? STATUS_SUCCESS : STATUS_CANCELLED);
        Unplug(p.device);
    }
}

/* In mobile-broadband mode received data goes to the AT engine, never into the ring. The port is
 * opened through the open routine every opener uses, as the client's sharing interface does. */
TEST_F(ReceiveTest, DataInMobileBroadbandModeNeverReachesTheRing)
{
    PortPlug plug;
    plug.Dword(u"UsePortForMBN", 1);
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) { modem.SetDataMode(true); };
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(qm71test::RunAtPassive([device] { return ORVAMODEM_OpenPort(device); }), STATUS_SUCCESS);
    OpenPort p;
    p.device = device;
    p.port = Port(device);
    p.modem = &ModemOf(device);
    p.usb = UsbPortOf(device);
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    p.modem->Dev()->Send(p.modem->DataIn(), Repeat(100), usbsim::Terminate::None);
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    auto in = InTransfers(p);
    ASSERT_GE(in.size(), 2u);
    EXPECT_EQ(in[0].actualLength, 100u);
    EXPECT_EQ(p.port->Ring->Read, p.port->Ring->Write) << "nothing entered the ring";
    EXPECT_TRUE(Armed(p));
    qm71test::RunAtPassive([device] {
        ORVAMODEM_ClosePort(device);
        return STATUS_SUCCESS;
    });
}

/* With receive-stream objects asked for, the ring keeps its size and a read at the high-water mark
 * leaves reception armed as it was. */
TEST_F(ReceiveTest, AReadAtTheHighWaterMarkLeavesReceptionArmed)
{
    OpenPort p = PlugAndOpen(PortPlug().Dword(u"EnableRxBulkStream", 1).Dword(u"nRxBulkStreamObjects", 4));
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.port->RingSize, kDefaultRing);
    Send(p, Repeat(50000), 200 * ntm::kMillisecond);
    ASSERT_TRUE(Armed(p)) << "7343 bytes are still free";
    EXPECT_EQ(ReadHeld(p, 10).size(), 10u);
    EXPECT_TRUE(Armed(p)) << "the read at the high-water mark changed nothing";
    Send(p, Repeat(1000, 9));
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(p.handle, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 50990u);
    EXPECT_EQ(p.usb->MaxOutstanding(p.modem->DataIn()), 1u);
}

/* A personality's receive filter sees each transfer first: what it leaves (here all but a two-byte
 * header, which moves the data off the ring's write position) is inserted by the rules; a failure
 * it returns pauses reception with nothing inserted. */
NTSTATUS DropTwoByteHeader(PortExtension *, PUCHAR data, ULONG length, PUCHAR *left, PULONG lengthLeft, ULONG)
{
    if (length < 2)
        return STATUS_UNSUCCESSFUL;
    *left = data + 2;
    *lengthLeft = length - 2;
    return STATUS_SUCCESS;
}

TEST_F(ReceiveTest, APersonalitysReceiveFilterSeesEachTransferFirst)
{
    TestPortPersonality.ReceiveFilter = DropTwoByteHeader;
    OpenPort p = PlugAndOpen();
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    Send(p, {0xA0, 0xA1, 0x31, 0x32, 0x33});
    EXPECT_EQ(ReadHeld(p), (std::vector<uint8_t>{0x31, 0x32, 0x33}));
    UCHAR escape = 0x32;
    ASSERT_EQ(Control(p.handle, IOCTL_SERIAL_LSRMST_INSERT, &escape, sizeof escape, nullptr, 0).status, STATUS_SUCCESS);
    Send(p, {0xA0, 0xA1, 0x31, 0x32, 0x33});
    EXPECT_EQ(ReadHeld(p), (std::vector<uint8_t>{0x31, 0x32, 0x00, 0x33})) << "the rules apply to what the filter left";
    EXPECT_TRUE(Armed(p));
    p.modem->Dev()->SendPackets(p.modem->DataIn(), {{0x01}});
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    EXPECT_FALSE(Armed(p)) << "the filter's failure paused reception";
    EXPECT_EQ(ReadHeld(p).size(), 0u);
}

}  // namespace
}  // namespace porttest
