/* The KLSI converter personality against the simulated converter: binding, the register fix-up,
 * the first open, the line settings, the modem lines and the data frames. */
#include "converter_fixture.h"

#include "usb_driver_test.h"

#include <ntmodel/model.h>

namespace modemtest {
namespace {

using usbsim::KlsiConverter;

// Keeps the converter, its port and one open handle for a test. A test that closes handle_ itself
// must set it back to INVALID_HANDLE_VALUE, or TearDown closes it a second time.
class KlsiTest : public ConverterTest {
protected:
    // Replaces klsi_ and device_ on each call, so a test that loops has to close and unplug the
    // previous converter first. device_ becomes null when the port does not start.
    PDEVICE_OBJECT PlugKlsi(const usbsim::KlsiOptions &options = usbsim::KlsiOptions(),
                            const ConverterPlug &plug = ConverterPlug())
    {
        klsi_ = std::make_shared<KlsiConverter>(options);
        device_ = Plug(klsi_, plug);
        return device_;
    }
    HANDLE OpenKlsi()
    {
        handle_ = Open(device_);
        return handle_;
    }
    void TearDown() override
    {
        // The handle is closed before the base class unplugs the port, because the removal of an
        // open port waits for its last close. A stopped model can no longer run the close, so it
        // is skipped then.
        if (handle_ != INVALID_HANDLE_VALUE && ntm::Booted() && ntm::Stops().empty())
            CloseHandle(handle_);
        ConverterTest::TearDown();
    }
    // Filters the converter's log by request code and keeps the order of arrival, which the
    // register tests index into.
    std::vector<usbsim::VendorRequest> RequestsOf(uint8_t request) const
    {
        std::vector<usbsim::VendorRequest> out;
        for (const usbsim::VendorRequest &r : klsi_->Requests()) {
            if (r.request == request)
                out.push_back(r);
        }
        return out;
    }
    std::shared_ptr<KlsiConverter> klsi_;
    PDEVICE_OBJECT device_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

usbsim::KlsiOptions Protocol(uint8_t protocol)
{
    usbsim::KlsiOptions o;
    o.interfaceProtocol = protocol;
    return o;
}

/* Which personality each converter interface binds. */
struct BindingCase {
    const char *name;
    uint8_t cls, subClass, endpoints;
    int klsiProtocolValue;            /* -1: no KlsiProtocol value */
    const PortPersonality *expected;  /* null: no row binds, the start fails */
};

class KlsiBindingTest : public KlsiTest, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(KlsiBindingTest, EachInterfaceBindsItsPersonality)
{
    const BindingCase &c = GetParam();
    usbsim::KlsiOptions o;
    o.interfaceClass = c.cls;
    o.interfaceSubClass = c.subClass;
    o.endpoints = c.endpoints;
    ConverterPlug plug;
    // Zero is a real setting and is written; only a negative number leaves the value out, so
    // "absent" and "0" stay separate cases.
    if (c.klsiProtocolValue >= 0)
        plug.Dword(u"KlsiProtocol", (ULONG)c.klsiProtocolValue);
    PDEVICE_OBJECT device = PlugKlsi(o, plug);
    if (c.expected == nullptr) {
        EXPECT_EQ(device, nullptr);
        // The state tells a port that was added and then refused its start from one that never got
        // as far as starting.
        EXPECT_EQ(lastState_, ntm::pnp::NodeState::StartFailed);
        return;
    }
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Port(device)->Personality, c.expected);
}

// VendorClass is the base row and most others change one thing in it. Two endpoints instead of
// three move the interface to the bridge, while subclass 1, or a KlsiProtocol value of 0, leaves
// it without a personality.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, KlsiBindingTest,
    ::testing::Values(BindingCase{"VendorClass", 0xFF, 0x00, 3, -1, &KlsiPersonality},
                      BindingCase{"ClassZero", 0x00, 0xFF, 3, -1, &KlsiPersonality},
                      BindingCase{"KlsiProtocolOne", 0xFF, 0x00, 3, 1, &KlsiPersonality},
                      BindingCase{"TwoEndpointsIsABridge", 0xFF, 0x00, 2, -1, &UartBridgePersonality},
                      BindingCase{"SubclassOne", 0xFF, 0x01, 3, -1, nullptr},
                      BindingCase{"KlsiProtocolZero", 0xFF, 0x00, 3, 0, nullptr}),
    [](const ::testing::TestParamInfo<BindingCase> &info) { return std::string(info.param.name); });

/* The register fix-up at start: read 0x046A, rewrite it only from 0xC024FFFF, then bit 13 set in
 * 0xC024 and 0xC028; a failure ends the sequence and the start still succeeds. */
TEST_F(KlsiTest, TheStartFixesTheRegisters)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    const auto regs = RequestsOf(KlsiConverter::kRegister);
    // Three registers, each read and then written: even entries are the reads, odd entries the
    // writes.
    ASSERT_EQ(regs.size(), 6u);
    EXPECT_EQ(regs[0].bmRequestType, 0xC1);
    EXPECT_EQ(regs[0].value, 7);
    EXPECT_EQ(regs[0].index, 0x046A);
    // Five fixed bytes are followed by the address and the value, both low byte first: 6A 04 is
    // 0x046A and FF DF 24 C0 is 0xC024DFFF, that is 0xC024FFFF with bit 13 cleared.
    EXPECT_EQ(regs[1].data, (usbsim::Bytes{0xB6, 0xC3, 0x04, 0x00, 0x00, 0x6A, 0x04, 0xFF, 0xDF, 0x24, 0xC0}));
    EXPECT_EQ(regs[2].index, 0xC024);
    EXPECT_EQ(regs[4].index, 0xC028);
    // Bit 13 is 0x2000, so 0x3000 is that bit on top of 0x1000, and the 0x2100 below is the same
    // bit on top of 0x0100.
    EXPECT_EQ(klsi_->Registers()[0xC024], 0x00003000u);
    EXPECT_EQ(klsi_->Registers()[0xC028], 0x00002100u);
}

TEST_F(KlsiTest, TheFixupSkipsTheRewriteAndStopsAtAFailure)
{
    usbsim::KlsiOptions o;
    o.register046ASet = false;
    // Built by hand instead of through PlugKlsi, because the short register has to be set up
    // before the plug: the fix-up already runs during the start.
    klsi_ = std::make_shared<KlsiConverter>(o);
    klsi_->ShortRegisters().insert(0xC028);
    device_ = Plug(klsi_);
    ASSERT_NE(device_, nullptr) << "fix-up failures are ignored";
    std::vector<std::pair<uint8_t, uint16_t>> seen;
    for (const auto &r : RequestsOf(KlsiConverter::kRegister))
        seen.push_back({r.bmRequestType, r.bmRequestType == 0xC1 ? r.index : (uint16_t)(r.data[5] | r.data[6] << 8)});
    // One read of 0x046A without a write, a complete pair for 0xC024, and for 0xC028 the read
    // alone.
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {
        {0xC1, 0x046A}, {0xC1, 0xC024}, {0x41, 0xC024}, {0xC1, 0xC028}};
    EXPECT_EQ(seen, expected) << "no rewrite of 0x046A; the short read of 0xC028 ends the sequence";
}

/* The first open: the poller, SET_DATA twice (an initial 1200 opens at 9600: 19200 first), DTR on
 * for protocol 2 and up, nothing for protocol 1. */
TEST_F(KlsiTest, TheFirstOpenSetsTheLineTwiceAndRaisesDtr)
{
    // Protocols 1 and 2 lie on either side of the DTR rule; each gets a newly plugged converter,
    // so the counts start from nothing.
    for (uint8_t protocol : {uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(protocol);
        ASSERT_NE(PlugKlsi(Protocol(protocol)), nullptr);
        ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
        const auto &settings = klsi_->LineSettings();
        ASSERT_EQ(settings.size(), 2u);
        // The code is the rate's index in the variant's list, so 4 and 6 are positions and not
        // rates. The temporary rate goes out first and the one that stays goes last.
        EXPECT_EQ(settings[0].rateCode, 4) << "19200";
        EXPECT_EQ(settings[1].rateCode, 6) << "9600";
        EXPECT_EQ(Port(device_)->BaudRate, 9600u);
        const auto lines = klsi_->ValuesOf(KlsiConverter::kLineState);
        if (protocol == 1) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // Bit 0 of the line-state value is DTR; the other bits are left unchecked here.
            EXPECT_EQ(lines[0] & 1, 1);
        }
        EXPECT_TRUE(Port(device_)->Poller.Started);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        // Lets the close finish its work before the line-state requests are counted again.
        ntm::RunUntilIdle();
        if (protocol == 2) {
            const auto after = klsi_->ValuesOf(KlsiConverter::kLineState);
            ASSERT_EQ(after.size(), 2u);
            EXPECT_EQ(after[1] & 1, 0) << "the close drops DTR";
        }
        Unplug(device_);
    }
}

/* A first SET_DATA that fails leaves the stored rate as it was, and the open fails. */
TEST_F(KlsiTest, AFailedLineSetupKeepsTheRate)
{
    klsi_ = std::make_shared<KlsiConverter>();
    // The stall is in place before the plug. The start still succeeds, since SET_DATA is first
    // sent by the open.
    klsi_->stalling.insert(KlsiConverter::kSetData);
    device_ = Plug(klsi_, ConverterPlug().Dword(u"InitialBaudRate", 57600));
    ASSERT_NE(device_, nullptr);
    EXPECT_EQ(Port(device_)->BaudRate, 57600u);
    // Uses Open and not OpenKlsi, so handle_ stays invalid and TearDown has nothing to close. The
    // stored 57600 must survive although the first SET_DATA of an open carries a temporary rate.
    EXPECT_EQ(Open(device_), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Port(device_)->BaudRate, 57600u);
    EXPECT_FALSE(Port(device_)->Poller.Running) << "the failed open stopped the poller it started";
}

/* An initial rate the list does not hold is sent as the list's length. */
TEST_F(KlsiTest, AnUnlistedInitialRateIsSentAsTheListLength)
{
    ASSERT_NE(PlugKlsi(usbsim::KlsiOptions(), ConverterPlug().Dword(u"InitialBaudRate", 2000)), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    const auto &settings = klsi_->LineSettings();
    ASSERT_EQ(settings.size(), 2u);
    // The temporary rate differs from the final one: 19200 goes before 9600, as in the first-open
    // test, but 9600 goes before other rates such as 2000.
    EXPECT_EQ(settings[0].rateCode, 6) << "the temporary 9600";
    // Valid codes run from 0 to 11, so 12 is one past the end of the list. Only the initial rate
    // gets through like this; SET_BAUD_RATE refuses an unlisted rate.
    EXPECT_EQ(settings[1].rateCode, 12) << "2000 is not in the list of twelve";
}

/* The modem-status answer without a byte is a data error, which the request layer reports as
 * success with no data; a stalled one keeps its failure. */
TEST_F(KlsiTest, AnEmptyOrStalledStatusAnswer)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    ULONG status = 0;
    klsi_->statusAnswer = KlsiConverter::StatusAnswer::Empty;
    Outcome o = Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
    // Success alone does not mean that status was filled in: the caller has to look at the
    // information count, which is 0 here and 4 for a real answer.
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, 0u);
    klsi_->statusAnswer = KlsiConverter::StatusAnswer::Stall;
    EXPECT_FALSE(NT_SUCCESS(Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status).status));
    // The converter still stalls, yet the answer is about the size: three bytes cannot hold the
    // ULONG, and that check wins over the stall.
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 3).status, STATUS_BUFFER_TOO_SMALL);
}

using KlsiSetDataTest = qm71test::ModelTest;

/* The SET_DATA finishing routine frees only its 5-byte block: for a request that was not sent it
 * is given a temporary context and no URB, which stay the request layer's. */
TEST_F(KlsiSetDataTest, TheFinishingRoutineFreesOnlyItsBlock)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The block comes from the pool with the port's tag, because the routine under test frees it;
    // the context, the IRP and the port are on the stack and must not be freed.
    auto *block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, KLSI_SET_DATA_BYTES, PORT_POOL_TAG));
    ControlRequestContext temporary{};
    // The waiter's event travels as an integer in CallerValue, and the routine signals it when it
    // is done.
    temporary.CallerValue = reinterpret_cast<ULONG_PTR>(&done);
    IRP irp{};
    irp.IoStatus.Status = STATUS_CANCELLED;
    PortExtension port{};
    const size_t before = ntm::PoolBlocksInUse(PORT_POOL_TAG);
    // STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from finishing the IRP any further, so
    // the IRP remains with the waiter, who still reads its status. The null URB must be tolerated.
    EXPECT_EQ(ORVAMODEM_KlsiSetDataDone(&port, &irp, nullptr, &temporary, block, 0), STATUS_MORE_PROCESSING_REQUIRED);
    // Exactly one block fewer: the 5-byte block is gone and nothing else with this tag was freed.
    EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POOL_TAG), before - 1);
    EXPECT_EQ(irp.IoStatus.Status, STATUS_DELETE_PENDING) << "the mapped status for the waiter";
    EXPECT_EQ(KeReadStateEvent(&done), 1);
}

/* Rates: the index in the variant's list is the code; 230400 only on protocol 4. */
TEST_F(KlsiTest, RatesAreTheVariantsList)
{
    // A code of -1 marks a rate that must be refused. With protocol 2 the list runs from 115200 at
    // index 0 to 600 at index 11; with protocol 4 it has 230400 at index 12.
    struct Case {
        uint8_t protocol;
        ULONG rate;
        NTSTATUS status;
        int code;
    } cases[] = {
        {4, 230400, STATUS_SUCCESS, 12}, {2, 230400, STATUS_INVALID_PARAMETER, -1},
        {2, 115200, STATUS_SUCCESS, 0},  {2, 600, STATUS_SUCCESS, 11},
        {1, 300, STATUS_INVALID_PARAMETER, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_NE(PlugKlsi(Protocol(c.protocol)), nullptr);
        ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
        // Taken after the open, which has already sent two line settings of its own.
        const size_t before = klsi_->LineSettings().size();
        SERIAL_BAUD_RATE rate{c.rate};
        EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_BAUD_RATE, rate).status, c.status);
        if (c.code >= 0) {
            ASSERT_EQ(klsi_->LineSettings().size(), before + 1);
            EXPECT_EQ(klsi_->LineSettings().back().rateCode, c.code);
        } else {
            EXPECT_EQ(klsi_->LineSettings().size(), before) << "refused before anything is sent";
        }
        // SERIAL_BAUD_RATE is one ULONG, so three bytes are one too few. The size error is the
        // same for rates that the list refuses.
        EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_BAUD_RATE, &rate, 3).status, STATUS_BUFFER_TOO_SMALL);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
}

/* V1.0 takes only 8 data bits, one stop bit and no parity; V2.0 takes 7E2. */
TEST_F(KlsiTest, LineControlFollowsTheTemplate)
{
    // The stop-bit and parity fields hold the serial driver's codes, not counts: stop bits 0, 1
    // and 2 mean 1, 1.5 and 2, and parity 0, 1, 2 and 4 mean none, odd, even and space. So {2, 2,
    // 7} is 7E2, and {1, 0, 8} fails for its 1.5 stop bits.
    struct Case {
        uint8_t protocol;
        SERIAL_LINE_CONTROL line;   /* StopBits, Parity, WordLength */
        NTSTATUS status;
    } cases[] = {
        {1, {0, 0, 8}, STATUS_SUCCESS},          {1, {0, 0, 7}, STATUS_INVALID_PARAMETER},
        {1, {0, 1, 8}, STATUS_INVALID_PARAMETER}, {2, {2, 2, 7}, STATUS_SUCCESS},
        {2, {1, 0, 8}, STATUS_INVALID_PARAMETER}, {2, {0, 4, 8}, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.protocol) << " " << int(c.line.WordLength) << int(c.line.Parity)
                                          << int(c.line.StopBits));
        ASSERT_NE(PlugKlsi(Protocol(c.protocol)), nullptr);
        ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
        const size_t before = klsi_->LineSettings().size();
        EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, c.line).status, c.status);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_EQ(klsi_->LineSettings().size(), before + 1);
            const usbsim::KlsiLineSettings &s = klsi_->LineSettings().back();
            EXPECT_EQ(s.wordLength, c.line.WordLength);
            EXPECT_EQ(s.parity, c.line.Parity);
            EXPECT_EQ(s.stopBits, c.line.StopBits);
            // The mask has one bit for each data bit: 8 gives 0xFF and 7 gives 0x7F.
            EXPECT_EQ(Port(device_)->DataMask, (1u << c.line.WordLength) - 1);
        } else {
            // A refused setting must not reach the converter, or its line and the port's stored
            // line control would differ.
            EXPECT_EQ(klsi_->LineSettings().size(), before);
        }
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
}

/* GET_PROPERTIES: the first 64 bytes of the variant's template; V3.0's MaxBaud reads as
 * SERIAL_BAUD_USER alone. */
TEST_F(KlsiTest, PropertiesAreTheVariantsTemplate)
{
    // The bit sets agree with what SET_LINE_CONTROL accepts. V1.0 offers 8 data bits (0x0008), one
    // stop bit and no parity (0x0101). The others offer 5 to 8 data bits (0x000F) and, in 0x0F05,
    // one or two stop bits with none, odd, even or mark parity; 1.5 stop bits and space parity are
    // absent.
    struct Case {
        uint8_t protocol;
        char generation;
        ULONG maxBaud;
        USHORT data, stopParity;
    } cases[] = {
        {1, '1', 0x00020000, 0x0008, 0x0101},
        {2, '2', 0x00020000, 0x000F, 0x0F05},
        {4, '3', 0x10000000, 0x000F, 0x0F05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.generation);
        ASSERT_NE(PlugKlsi(Protocol(c.protocol)), nullptr);
        ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
        // The buffer is larger than the answer and filled with 0xEE, so a write past byte 63 would
        // show.
        std::vector<uint8_t> out(100, 0xEE);
        Outcome o = Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), (ULONG)out.size());
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.information, 64u);
        SERIAL_COMMPROP p;
        memcpy(&p, out.data(), sizeof p);
        // PacketLength says 0x64, 100 bytes, although 64 are returned: the field describes the
        // whole template, so a caller has to go by the information count.
        EXPECT_EQ(p.PacketLength, 0x64);
        EXPECT_EQ(p.MaxBaud, c.maxBaud);
        EXPECT_EQ(p.SettableBaud, 0x10067F60u);
        EXPECT_EQ(p.SettableData, c.data);
        EXPECT_EQ(p.SettableStopParity, c.stopParity);
        EXPECT_EQ(p.ProvCapabilities, 0xC7u);
        // The provider string starts at offset 60 in two-byte characters, so the 64-byte answer
        // ends after "KL".
        EXPECT_EQ(out[60], 'K');
        EXPECT_EQ(out[62], 'L');
        EXPECT_EQ(out[64], 0xEE) << "64 bytes only";
        EXPECT_EQ(Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), 63).status,
                  STATUS_BUFFER_TOO_SMALL);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
    // The template itself still holds the full value, which is SERIAL_BAUD_USER (0x10000000) plus
    // 0x38400, or 230400. The shortened MaxBaud is therefore made in the answer and not in the
    // shared template.
    EXPECT_EQ(KlsiPropertiesV3.MaxBaud, 0x10038400u);
}

/* Handflow: the strict check, the flow mode of request 5, and request 3 in its place. */
TEST_F(KlsiTest, HandflowSendsTheFlowModeOrTheLineState)
{
    // In controlHandShake 0x01 is DTR control, 0x08 the CTS and 0x10 the DSR handshake; in
    // flowReplace 0x40 is RTS control, 0x80 the RTS handshake and 0x01 automatic XON/XOFF on
    // transmit. The strict rows show that CTS without the RTS handshake, RTS without CTS, and
    // XON/XOFF are each refused.
    struct Case {
        const char *name;
        ULONG strict, suppress;
        ULONG controlHandShake, flowReplace;
        NTSTATUS status;
        int flowMode;   /* -1: no request 5 */
        bool lineState;
    } cases[] = {
        {"none", 0, 0, 0x01, 0x40, STATUS_SUCCESS, 0, false},
        {"rts/cts", 0, 0, 0x09, 0x80, STATUS_SUCCESS, 1, false},
        {"dtr/dsr", 0, 0, 0x11, 0x40, STATUS_SUCCESS, 2, false},
        {"strict auto transmit", 1, 0, 0x01, 0x41, STATUS_INVALID_PARAMETER, -1, false},
        {"strict cts", 1, 0, 0x09, 0x40, STATUS_INVALID_PARAMETER, -1, false},
        {"strict rts handshake", 1, 0, 0x01, 0x80, STATUS_INVALID_PARAMETER, -1, false},
        {"suppressed", 0, 1, 0x09, 0x80, STATUS_SUCCESS, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConverterPlug plug;
        plug.Dword(u"StrictSetHandflow", c.strict).Dword(u"SuppressSetFlowControl", c.suppress);
        ASSERT_NE(PlugKlsi(usbsim::KlsiOptions(), plug), nullptr);
        ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
        // Both counts start here, after the open, because the open may already have sent such
        // requests and only the effect of the handflow matters.
        const size_t flows = klsi_->ValuesOf(KlsiConverter::kFlow).size();
        const size_t lines = klsi_->ValuesOf(KlsiConverter::kLineState).size();
        SERIAL_HANDFLOW flow{c.controlHandShake, c.flowReplace, 0, 0};
        EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_HANDFLOW, flow).status, c.status);
        const auto flowValues = klsi_->ValuesOf(KlsiConverter::kFlow);
        if (c.flowMode >= 0) {
            ASSERT_EQ(flowValues.size(), flows + 1);
            EXPECT_EQ(flowValues.back(), c.flowMode);
        } else {
            EXPECT_EQ(flowValues.size(), flows);
        }
        // With flow control suppressed, one line-state request takes the place of request 5; in
        // the other rows the count must not move, refused ones included.
        EXPECT_EQ(klsi_->ValuesOf(KlsiConverter::kLineState).size(), lines + (c.lineState ? 1 : 0));
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
}

/* DTR and RTS go out as request 3; a handshake that owns the line refuses; BREAK and RESET_DEVICE
 * stay local. */
TEST_F(KlsiTest, LinesGoOutAndBreakStaysLocal)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    // This counts requests of every kind, the poller's status reads among them. The exact
    // comparisons below hold as long as no model time is advanced in between.
    const size_t before = klsi_->Requests().size();
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_RTS, nullptr, 0).status, STATUS_SUCCESS);
    // DTR is bit 0 and RTS bit 1. The open has raised DTR, so setting RTS gives 3, and clearing
    // DTR afterwards leaves 2.
    EXPECT_EQ(klsi_->ValuesOf(KlsiConverter::kLineState).back(), 3);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_CLR_DTR, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(klsi_->ValuesOf(KlsiConverter::kLineState).back(), 2);
    EXPECT_EQ(klsi_->Requests().size(), before + 2);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0).status, STATUS_SUCCESS);
    // The break is kept as a hold on the port's own transmitter, with no request to the converter.
    EXPECT_NE(Port(device_)->TransmitHold & TX_HOLD_BREAK, 0u);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_RESET_DEVICE, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(klsi_->Requests().size(), before + 2) << "BREAK_ON and RESET_DEVICE send nothing";
    SERIAL_HANDFLOW dtrHandshake{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0};
    ASSERT_EQ(Set(handle_, IOCTL_SERIAL_SET_HANDFLOW, dtrHandshake).status, STATUS_SUCCESS);
    // Once a handshake drives DTR, the application may no longer set it by hand; the RTS pair
    // below shows the same rule for clearing.
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_DTR, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    SERIAL_HANDFLOW rtsHandshake{SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 0, 0};
    ASSERT_EQ(Set(handle_, IOCTL_SERIAL_SET_HANDFLOW, rtsHandshake).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_CLR_RTS, nullptr, 0).status, STATUS_INVALID_PARAMETER);
}

/* The poller reads the lines every 50 ms: CTS coming up ends a wait on EV_CTS; GET_MODEMSTATUS
 * answers the lines with their change bits. */
TEST_F(KlsiTest, ThePolledLinesRaiseEvents)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(handle_, EV_CTS));
    // The request keeps writing to events and overlapped until it completes, so both must outlive
    // the wait.
    OVERLAPPED overlapped{};
    DWORD events = 0;
    ASSERT_FALSE(WaitCommEvent(handle_, &events, &overlapped));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ntm::AdvanceTime(200 * ntm::kMillisecond);
    // Several polls have passed by now; without a change on the selected line they must not end
    // the wait.
    EXPECT_EQ(overlapped.Internal, (ULONG_PTR)STATUS_PENDING);
    // 0x30 raises CTS and DSR together. The mask selects EV_CTS alone, so DSR must not show up in
    // the event word.
    klsi_->lines = 0x30;
    ntm::AdvanceTime(100 * ntm::kMillisecond);
    DWORD returned = 0;
    ASSERT_TRUE(GetOverlappedResult(handle_, &overlapped, &returned, FALSE));
    EXPECT_EQ(events, (DWORD)EV_CTS);
    // No time passes between raising DCD (0x80) and the request, so the answer has to be read from
    // the converter and not taken from the last poll.
    klsi_->lines = 0xB0;
    ULONG status = 0;
    Outcome o = Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, 4u);
    EXPECT_EQ(status & MODEM_STATUS_LINES, 0xB0u);
    EXPECT_NE(status & MODEM_STATUS_DDCD, 0u);
}

/* A write is cut into frames of 62 bytes, at most 64 frames per transfer, and reported whole. */
TEST_F(KlsiTest, WritesGoOutInFrames)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    klsi_->Data().SetSink();
    struct Case {
        size_t bytes;
        // Each frame takes 64 bytes on the wire for up to 62 of data. 100 bytes need two frames,
        // 128 bytes. For 5000, the first transfer holds 64 frames, 4096 bytes carrying 3968; the
        // remaining 1032 need 17 frames, 1088 bytes.
        std::vector<size_t> transfers;
    } cases[] = {{100, {128}}, {5000, {4096, 1088}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        lastPort_->Dev().ClearReceived(klsi_->DataOut());
        const usbsim::Bytes data = usbsim::DataPump::Pattern(c.bytes, (uint8_t)c.bytes);
        EXPECT_EQ(Write(handle_, data), c.bytes);
        std::vector<size_t> sizes;
        for (const usbsim::Bytes &t : lastPort_->Dev().Received(klsi_->DataOut()))
            sizes.push_back(t.size());
        EXPECT_EQ(sizes, c.transfers);
        EXPECT_EQ(klsi_->BadOutTransfers(), 0u);
        const usbsim::Bytes &sunk = klsi_->Data().SinkData();
        ASSERT_GE(sunk.size(), c.bytes);
        // Only the tail of the sink is compared, so bytes kept from an earlier case do no harm.
        EXPECT_EQ(usbsim::Bytes(sunk.end() - (long)c.bytes, sunk.end()), data);
    }
}

/* IMMEDIATE_CHAR is one frame of its own: 01 00, the character, zero filler. */
TEST_F(KlsiTest, TheImmediateCharacterIsOneFrame)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    klsi_->Data().SetSink();
    lastPort_->Dev().ClearReceived(klsi_->DataOut());
    const UCHAR character = 'Z';
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_IMMEDIATE_CHAR, &character, 1).status, STATUS_SUCCESS);
    // The frame is 64 bytes long even for one character; the first two bytes are the count, low
    // byte first.
    usbsim::Bytes frame(64, 0);
    frame[0] = 1;
    frame[2] = 'Z';
    ASSERT_EQ(lastPort_->Dev().Received(klsi_->DataOut()).size(), 1u);
    EXPECT_EQ(lastPort_->Dev().Received(klsi_->DataOut())[0], frame);
    // The converter passes on the counted byte alone, so header and filler never reach the line.
    EXPECT_EQ(klsi_->Data().SinkData(), usbsim::Bytes{'Z'});
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
}

/* After the last close the port has no OUT pipe: the immediate character is cancelled. */
TEST_F(KlsiTest, AnImmediateCharacterWithoutAnOutPipeIsCancelled)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    ntm::RunUntilIdle();
    // The precondition of the test: if the pipe were still there, the character would simply be
    // sent.
    ASSERT_EQ(Port(device_)->OutPipe, nullptr);
    lastPort_->Dev().ClearReceived(klsi_->DataOut());
    const UCHAR c = 'X';
    bool returned = false;
    PDEVICE_OBJECT device = device_;
    // The request is sent straight to the driver stack, because opening a handle to send it would
    // bring the OUT pipe back. It runs in its own passive-level thread, since it may have to wait.
    NTSTATUS status = qm71test::RunAtPassive(
        [device, &c] {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
            PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_IMMEDIATE_CHAR, top, const_cast<UCHAR *>(&c), 1,
                                                     nullptr, 0, FALSE, &event, &iosb);
            NTSTATUS s = IoCallDriver(top, irp);
            if (s == STATUS_PENDING) {
                // The event and the status block live on this stack, so the function must not
                // return while the IRP is pending. The final status is then in iosb, not in what
                // IoCallDriver returned.
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                s = iosb.Status;
            }
            ObDereferenceObject(top);
            return s;
        },
        10 * ntm::kSecond, &returned);
    ASSERT_TRUE(returned);
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_TRUE(lastPort_->Dev().Received(klsi_->DataOut()).empty());
}

/* Outside OsVersionCode 4 to 12 no poller runs, and V3.0's MaxBaud is reported as it is. */
TEST_F(KlsiTest, OutsideThePollingSystemsNoPollerRuns)
{
    // Set before the plug, so that the start and the open already see the changed version.
    ntm::SetOsVersionCode(3);
    ASSERT_NE(PlugKlsi(Protocol(4)), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Port(device_)->Poller.Started);
    const size_t polls = RequestsOf(KlsiConverter::kStatus).size();
    // Six polling periods of 50 ms: a running poller would have added status requests.
    ntm::AdvanceTime(300 * ntm::kMillisecond);
    EXPECT_EQ(RequestsOf(KlsiConverter::kStatus).size(), polls);
    SERIAL_COMMPROP p{};
    ASSERT_EQ(Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p).status, STATUS_SUCCESS);
    EXPECT_EQ(p.MaxBaud, 0x10038400u);
}

/* The delivered count of a transfer the device took only in part. */
TEST(KlsiFraming, TheDeliveredCountFollowsTheFramesSent)
{
    // No device is involved: the frame buffer, context and port are on the stack and hold just
    // what the two framing routines need.
    UCHAR frames[KLSI_FRAME_BUFFER_BYTES] = {};
    KlsiContext context{};
    context.FrameBuffer = frames;
    PortExtension port{};
    port.PersonalityContext = &context;
    UCHAR data[200];
    for (int i = 0; i < 200; i++)
        data[i] = (UCHAR)i;
    URB urb{};
    IRP irp{};
    ASSERT_EQ(ORVAMODEM_KlsiBuildTxUrb(&port, &irp, &urb, data, sizeof data), STATUS_SUCCESS);
    // 200 bytes are 3 × 62 + 14, and the last frame is padded to 64 like the others, which makes 4
    // × 64 = 256.
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 256u) << "frames of 62, 62, 62 and 14";
    struct Case {
        // Each full 64 bytes deliver 62, and the rest delivers what lies beyond its two header
        // bytes. 200 sent is 3 × 62 + (8 − 2) = 192; 130 ends just after a header and adds nothing
        // to 124, 131 adds one. 256 delivers the 200 bytes written and not 4 × 62 = 248.
        ULONG sent;
        ULONG delivered;
    } cases[] = {{256, 200}, {128, 124}, {130, 124}, {131, 125}, {200, 192}, {0, 0}};
    for (const Case &c : cases) {
        urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
        // Overwrites the length as the USB stack does on completion, when the field holds the
        // bytes really transferred.
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = c.sent;
        ORVAMODEM_KlsiTxDelivered(&port, &irp, &urb);
        EXPECT_EQ(irp.IoStatus.Information, c.delivered) << c.sent;
    }
}

/* Received frames: the header's count of bytes is delivered; a malformed frame delivers nothing,
 * the IN pipe is reset and reception goes on, so a read already waiting gets the next frame. */
TEST_F(KlsiTest, ReceivedFramesAreDecoded)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    // With all time-outs zero a read ends only when its full count has arrived, so the read of 5
    // bytes stays pending across the malformed frames.
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(SetCommTimeouts(handle_, &timeouts));
    const uint8_t in = klsi_->DataIn();
    auto resets = [this, in] {
        size_t n = 0;
        for (const usbsim::LogEntry &e : lastPort_->Log()) {
            if (e.kind == usbsim::EntryKind::Urb && e.endpoint == in &&
                e.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
                n++;
        }
        return n;
    };
    char buffer[256] = {};
    OVERLAPPED overlapped{};
    DWORD read = 0;
    ASSERT_FALSE(ReadFile(handle_, buffer, 5, &read, &overlapped));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    const size_t before = resets();
    // A single byte is not even a complete header. The next packet claims 0x0010, 16 bytes, but
    // carries two.
    klsi_->SendRawPackets({{0x05}});
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    klsi_->SendRawPackets({{0x10, 0x00, 'a', 'b'}});
    ntm::AdvanceTime(20 * ntm::kMillisecond);
    EXPECT_EQ(overlapped.Internal, (ULONG_PTR)STATUS_PENDING) << "malformed frames deliver nothing";
    // At least two, because other resets of the pipe may be in the log as well.
    EXPECT_GE(resets(), before + 2) << "each is followed by an IN-pipe reset";
    klsi_->SendRawPackets({{0x05, 0x00, 'h', 'e', 'l', 'l', 'o', 'x', 'y'}});
    ASSERT_TRUE(GetOverlappedResult(handle_, &overlapped, &read, TRUE));
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(std::string(buffer, read), "hello") << "bytes after the header's count are ignored";
    klsi_->Data().SetLoopback();
    // Eight data bits give a DataMask of 0xFF, which leaves the pattern's top bit alone.
    SERIAL_LINE_CONTROL eightBits{STOP_BIT_1, NO_PARITY, 8};
    ASSERT_EQ(Set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, eightBits).status, STATUS_SUCCESS);
    const usbsim::Bytes data = usbsim::DataPump::Pattern(300, 9);
    ASSERT_EQ(Write(handle_, data), data.size());
    usbsim::Bytes back;
    while (back.size() < data.size()) {
        // A read must not ask for more than is still to come, since without time-outs it would
        // wait for ever: 256 bytes are requested first and no more than the remainder after that.
        read = Read(handle_, buffer, (DWORD)std::min(sizeof buffer, data.size() - back.size()));
        ASSERT_NE(read, 0u);
        back.insert(back.end(), buffer, buffer + read);
    }
    EXPECT_EQ(back, data) << "looped back through the frames";
}

TEST(KlsiFraming, DecodingTakesTheHeadersCount)
{
    // The packet size and the number of packets requested are what the decoder has to judge a
    // transfer by; here a full one is 2 × 64 = 128 bytes.
    USBD_PIPE_INFORMATION pipe{};
    pipe.MaximumPacketSize = 64;
    PortExtension port{};
    port.InPipe = &pipe;
    port.PacketsRequested = 2;
    struct Case {
        const char *name;
        std::vector<UCHAR> data;
        ULONG delivered;
        bool reset;
    } cases[] = {
        {"empty", {}, 0, true},
        {"one byte", {0x01}, 0, true},
        {"header beyond the data", {0x03, 0x00, 'a', 'b'}, 0, true},
        {"header only", {0x00, 0x00}, 0, false},
        {"exact", {0x02, 0x00, 'a', 'b'}, 2, false},
        {"trailing bytes", {0x01, 0x00, 'a', 'b'}, 1, false},
    };
    for (const Case &c : cases) {
        // Cleared before each call, so that the flag read afterwards comes from this case.
        port.InPipeNeedsReset = FALSE;
        PUCHAR left = nullptr;
        // 99 is no valid result here, so the check also proves that the decoder stores a length of
        // 0 when it delivers nothing.
        ULONG length = 99;
        std::vector<UCHAR> data = c.data;
        EXPECT_EQ(ORVAMODEM_KlsiDecodeRx(&port, data.data(), (ULONG)data.size(), &left, &length, 0), STATUS_SUCCESS)
            << c.name;
        EXPECT_EQ(length, c.delivered) << c.name;
        if (c.delivered != 0) {
            // The data is not copied: the result points into the transfer buffer just behind the
            // two-byte header and is good only as long as that buffer.
            EXPECT_EQ(left, data.data() + 2) << c.name;
        }
        EXPECT_EQ(port.InPipeNeedsReset != 0, c.reset) << c.name;
    }
    /* 70 bytes end the transfer one packet early: the pipe is reset. 128 bytes fill it: no reset. */
    std::vector<UCHAR> one(70, 'y');
    // The count covers the data without the header: 68 + 2 = 70 here, and 126 + 2 = 128 for the
    // full transfer. Both frames are well formed, so the reset depends on the transfer's length
    // alone.
    one[0] = 68;
    one[1] = 0;
    port.InPipeNeedsReset = FALSE;
    PUCHAR at = nullptr;
    ULONG got = 0;
    EXPECT_EQ(ORVAMODEM_KlsiDecodeRx(&port, one.data(), 70, &at, &got, 0), STATUS_SUCCESS);
    EXPECT_EQ(got, 68u);
    EXPECT_TRUE(port.InPipeNeedsReset);
    std::vector<UCHAR> full(128, 'z');
    full[0] = 126;
    full[1] = 0;
    port.InPipeNeedsReset = FALSE;
    PUCHAR left = nullptr;
    ULONG length = 0;
    EXPECT_EQ(ORVAMODEM_KlsiDecodeRx(&port, full.data(), 128, &left, &length, 0), STATUS_SUCCESS);
    EXPECT_EQ(length, 126u);
    EXPECT_FALSE(port.InPipeNeedsReset);
}

/* After the device has gone the register requests send nothing and report STATUS_CANCELLED. */
TEST_F(KlsiTest, AfterRemovalTheRequestsAreCancelled)
{
    ASSERT_NE(PlugKlsi(), nullptr);
    ASSERT_NE(OpenKlsi(), INVALID_HANDLE_VALUE);
    // The handle stays open on purpose: it keeps the device object and its extension alive, so the
    // routines can still be called on the removed port.
    UnplugOpen(device_);
    PortExtension *port = Port(device_);
    ULONG value = 0;
    const size_t before = klsi_->Requests().size();
    EXPECT_EQ(qm71test::RunAtPassive([port, &value] { return ORVAMODEM_KlsiReadRegister(port, 0x046A, &value); }),
              STATUS_CANCELLED);
    const UCHAR block[KLSI_REGISTER_WRITE_BYTES] = {0xB6, 0xC3, 0x04, 0x00, 0x00, 0x24, 0xC0, 0, 0, 0, 0};
    EXPECT_EQ(qm71test::RunAtPassive([port, &block] { return ORVAMODEM_KlsiWriteRegister(port, block); }),
              STATUS_CANCELLED);
    // The same holds for the line set-up, which must notice the missing binding before it builds a
    // SET_DATA.
    EXPECT_EQ(qm71test::RunAtPassive([port] { return ORVAMODEM_KlsiInitLine(port); }), STATUS_CANCELLED)
        << "the unbound port sends no SET_DATA";
    EXPECT_EQ(klsi_->Requests().size(), before);
    // This last close lets the removal finish, and it has to run before TearDown waits for the
    // driver's devices to go.
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    ntm::RunUntilIdle();
}

}  // namespace
}  // namespace modemtest

namespace modemtest {
namespace {

using ConverterBindTest = qm71test::ModelTest;

/* Each allocation of a bind failing in turn: STATUS_INSUFFICIENT_RESOURCES, no context, the port's
 * transmit URB kept and nothing left; once none fails, the bind replaces the transmit URB. */
TEST_F(ConverterBindTest, EachAllocationOfABindFailsCleanly)
{
    USB_INTERFACE_DESCRIPTOR descriptor{};
    // Vendor class, protocol 2 and three endpoints describe an interface the KLSI personality
    // accepts; the protocol selects KlsiVariantV2, checked at the end.
    descriptor.bInterfaceClass = 0xFF;
    descriptor.bInterfaceProtocol = 2;
    AlternateSettingNode setting{};
    setting.Descriptor = &descriptor;
    setting.NumEndpoints = 3;
    ParameterValue parameters[PortParameterCount] = {};
    PortExtension port{};
    port.Parameters = parameters;
    FdoExtension fdo{};
    fdo.DriverExtension = &port;
    // The URB must be a pool block with the port's tag, because a successful KLSI bind frees it
    // and puts its own in its place.
    port.TransmitUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, PORT_URB_BYTES, PORT_POOL_TAG));
    const PURB original = port.TransmitUrb;
    const size_t before = ntm::PoolBlocksInUse(PORT_POOL_TAG);
    struct Personality {
        const char *name;
        BindingBindCallback *bind;
        BindingUnbindCallback *unbind;
        // The number of tagged allocations a bind makes, in step with the driver: each of them is
        // failed once. Raise it when a bind gains an allocation, or the new failure path goes
        // untested.
        int allocations;
    } personalities[] = {{"KLSI", ORVAMODEM_KlsiBind, ORVAMODEM_KlsiUnbind, 3},
                         {"bridge", ORVAMODEM_BridgeBind, ORVAMODEM_BridgeUnbind, 1}};
    for (const Personality &p : personalities) {
        for (int nth = 1; nth <= p.allocations; nth++) {
            SCOPED_TRACE(::testing::Message() << p.name << " allocation " << nth);
            ntm::FailPoolAllocation(nth, PORT_POOL_TAG);
            EXPECT_EQ(p.bind(&fdo, nullptr, &setting), STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(port.PersonalityContext, nullptr);
            // The old URB may be given up only after the last allocation has succeeded; until then
            // the port must keep a usable one.
            EXPECT_EQ(port.TransmitUrb, original);
            EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POOL_TAG), before);
        }
        EXPECT_EQ(p.bind(&fdo, nullptr, nullptr), STATUS_UNSUCCESSFUL) << p.name << ": no setting";
    }
    ASSERT_EQ(ORVAMODEM_KlsiBind(&fdo, nullptr, &setting), STATUS_SUCCESS);
    // original is only compared as an address; its memory has been freed by the bind and must not
    // be read.
    EXPECT_NE(port.TransmitUrb, original) << "a fresh transmit URB, the old one freed";
    EXPECT_EQ(KlsiContextOf(&port)->Variant, &KlsiVariantV2);
    ORVAMODEM_KlsiUnbind(&fdo);
    EXPECT_EQ(port.PersonalityContext, nullptr);
    // The count matches although the new URB still exists: it has taken the place of the one
    // counted in before. The unbind frees the context but leaves the URB to the port, so the test
    // frees it itself.
    EXPECT_EQ(ntm::PoolBlocksInUse(PORT_POOL_TAG), before);
    ExFreePoolWithTag(port.TransmitUrb, PORT_POOL_TAG);
}

}  // namespace
}  // namespace modemtest
