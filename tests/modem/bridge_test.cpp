/* The UART-bridge personality against the simulated bridge: the open sequence, every handler's
 * request, the rate cache, the purge rate limit, the modem status remap, the special device and
 * the properties. */
#include "converter_fixture.h"

#include <ntmodel/model.h>

namespace modemtest {
namespace {

using usbsim::UartBridge;

// Checks the vendor requests that control codes cause on a simulated UART bridge, and the state
// the port keeps afterwards. The fixture holds one bridge, one device and one handle at a time. A
// test may prepare the bridge first; plugging then uses it, and opening through PlugAndOpen
// empties its request record so that counts start at zero. Tests that run several rounds close the
// handle, mark it invalid, unplug and install a new bridge before the next round. Sent() gives the
// record without modem-status reads, whose number depends on the poller.
class BridgeTest : public ConverterTest {
protected:
    PDEVICE_OBJECT PlugBridge(const ConverterPlug &plug = ConverterPlug())
    {
        // A bridge that a test has already configured is kept. A second plug in the same test
        // would therefore reuse the old one, record included, unless the test assigns a new bridge
        // first.
        if (!bridge_)
            bridge_ = std::make_shared<UartBridge>();
        device_ = Plug(bridge_, plug);
        return device_;
    }
    /* Plugs and opens an ordinary bridge; the requests of the open are forgotten. */
    void PlugAndOpen(const ConverterPlug &plug = ConverterPlug())
    {
        ASSERT_NE(PlugBridge(plug), nullptr);
        handle_ = Open(device_);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        bridge_->ClearRequests();
    }
    void TearDown() override
    {
        // A test that closes the handle itself must set it to INVALID_HANDLE_VALUE, or it would be
        // closed a second time here. The close comes before the base class takes the environment
        // down, and is skipped when the model is not booted or has entries in Stops().
        if (handle_ != INVALID_HANDLE_VALUE && ntm::Booted() && ntm::Stops().empty())
            CloseHandle(handle_);
        ConverterTest::TearDown();
    }
    /* The requests the bridge received apart from the poller's modem-status reads. */
    std::vector<usbsim::VendorRequest> Sent() const
    {
        // The result is a copy, so a list taken earlier stays as it was while the bridge records
        // more. The filter goes by request code, so a status read caused by GET_MODEMSTATUS is
        // left out as well.
        std::vector<usbsim::VendorRequest> out;
        for (const usbsim::VendorRequest &r : bridge_->Requests()) {
            if (r.request != UartBridge::kModemStatus)
                out.push_back(r);
        }
        return out;
    }
    Outcome Baud(ULONG rate)
    {
        SERIAL_BAUD_RATE r{rate};
        return Set(handle_, IOCTL_SERIAL_SET_BAUD_RATE, r);
    }
    Outcome Purge(ULONG mask) { return Set(handle_, IOCTL_SERIAL_PURGE, mask); }
    ULONG ModemStatus()
    {
        // The outcome is dropped, so a call that returns no data reads as 0, the same as no line
        // being on.
        ULONG status = 0;
        Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
        return status;
    }

    // Shared with the simulated port, so a test can still change replies and read the record while
    // the device is plugged.
    std::shared_ptr<UartBridge> bridge_;
    PDEVICE_OBJECT device_ = nullptr;
    // INVALID_HANDLE_VALUE means there is nothing for TearDown to close.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Copies the raw memory of a value, which lets a structure serve both as a control input and as
// the expected data of a request.
usbsim::Bytes BytesOf(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return usbsim::Bytes(b, b + n);
}

/* The open: reset, enable, the flow block, the 576-byte properties read; the close disables. */
TEST_F(BridgeTest, TheOpenResetsEnablesAndReadsTheProperties)
{
    // Plugged and opened in separate steps because PlugAndOpen would erase the very requests
    // examined here.
    ASSERT_NE(PlugBridge(), nullptr);
    EXPECT_EQ(Port(device_)->ReportedModemStatus & 0x30, 0x30u) << "the start reports CTS and DSR";
    handle_ = Open(device_);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].request, UartBridge::kReset);
    EXPECT_EQ(sent[1].request, UartBridge::kEnable);
    EXPECT_EQ(sent[1].value, 1);
    // The port starts with DTR and RTS simply held on, no handshakes and both limits zero; the 16
    // bytes of this structure are sent unchanged.
    SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
    EXPECT_EQ(sent[2].request, UartBridge::kFlowControl);
    EXPECT_EQ(sent[2].data, BytesOf(&flow, sizeof flow));
    EXPECT_EQ(sent[3].request, UartBridge::kProperties);
    // 0xC1 is a vendor request to the interface with data coming from the device; the writing
    // requests use 0x41.
    EXPECT_EQ(sent[3].bmRequestType, 0xC1);
    // The length asked for is taken from the port's log of setup packets; the last matching entry
    // counts.
    size_t asked = 0;
    for (const usbsim::LogEntry &e : lastPort_->Log()) {
        if (e.hasSetup && e.setup.bRequest == UartBridge::kProperties)
            asked = e.setup.wLength;
    }
    EXPECT_EQ(asked, 576u);
    EXPECT_TRUE(Port(device_)->Poller.Started);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    // The close may leave work behind, so the model runs until idle before the requests are
    // counted.
    ntm::RunUntilIdle();
    const auto after = Sent();
    // The record was not cleared after the open, so the disable is the fifth entry, at index 4.
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[4].request, UartBridge::kEnable);
    EXPECT_EQ(after[4].value, 0);
}

/* A request of the open that ends STATUS_CANCELLED ends the open; another failure does not. */
TEST_F(BridgeTest, ACancelledRequestEndsTheOpen)
{
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled);
        // A new bridge for each round, since the checks for absent requests need an empty record.
        bridge_ = std::make_shared<UartBridge>();
        ASSERT_NE(PlugBridge(), nullptr);
        // Narrowed to the enable request, so the reset before it still succeeds and the failure
        // falls in the middle of the open.
        usbsim::Match enable = usbsim::Match::Urb(URB_FUNCTION_VENDOR_INTERFACE);
        enable.request = UartBridge::kEnable;
        lastPort_->Inject(enable, cancelled ? usbsim::Fault::Fail(STATUS_CANCELLED, USBD_STATUS_CANCELED)
                                            : usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING));
        handle_ = Open(device_);
        EXPECT_EQ(handle_ == INVALID_HANDLE_VALUE, cancelled);
        // The flow block and the properties read follow the enable, so they are missing exactly
        // when the open was ended.
        EXPECT_EQ(bridge_->RequestsOf(UartBridge::kFlowControl).empty(), cancelled);
        EXPECT_EQ(bridge_->RequestsOf(UartBridge::kProperties).empty(), cancelled);
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
}

/* Each handler's request, and how a refusal by the device reaches the application. */
struct HandlerCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char *name;
    ULONG code;
    // Empty for codes without input, which are then called with a null buffer.
    usbsim::Bytes input;
    // The request expected at the bridge, and also the one made to stall in the refused round.
    uint8_t request;
    // The setup packet's value field, which carries the whole argument for most small settings.
    uint16_t value;
    // The data stage; empty when the argument fits in the value.
    usbsim::Bytes data;
    bool forgiving;   /* a refusal still succeeds */
};

usbsim::Bytes Ulong(ULONG v) { return BytesOf(&v, sizeof v); }

// In order: end-of-file, error, break, event, XON and XOFF characters. Later checks rely on 0x7E
// as the event character and 0x11 as XON.
const SERIAL_CHARS kChars = {0x1A, 0x00, 0x00, 0x7E, 0x11, 0x13};
const SERIAL_HANDFLOW kFlow = {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 64, 64};
// Sent as 0x0722: the word length 7 in the high byte, and the parity and stop-bit codes, both 2,
// in the two low nibbles.
const SERIAL_LINE_CONTROL kLine = {STOP_BITS_2, EVEN_PARITY, 7};

class BridgeHandlerTest : public BridgeTest, public ::testing::WithParamInterface<HandlerCase> {};

// Runs every row twice, accepted and refused, on a new bridge. Even a refused code must produce
// exactly one request, which shows that it is not repeated.
TEST_P(BridgeHandlerTest, EachCodeIsOneRequest)
{
    const HandlerCase &c = GetParam();
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        bridge_ = std::make_shared<UartBridge>();
        PlugAndOpen();
        // Set only after the open, because the open itself uses the reset and flow-control
        // requests that some rows stall.
        if (refuse)
            bridge_->stalling.insert(c.request);
        Outcome o = Control(handle_, c.code, c.input.empty() ? nullptr : c.input.data(), (ULONG)c.input.size());
        // A stall surfaces as STATUS_INVALID_PARAMETER, except in the forgiving rows: reset, purge
        // and handflow.
        EXPECT_EQ(o.status, !refuse || c.forgiving ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request, c.request);
        EXPECT_EQ(sent[0].bmRequestType, 0x41);
        EXPECT_EQ(sent[0].value, c.value);
        EXPECT_EQ(sent[0].data, c.data);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
}

// Modem control puts the line to change in the high byte and its new state in the low byte: DTR is
// 0x101 for on and 0x100 for off, RTS 0x202 and 0x200. The rate 115200 gives 7372800 / 115200 =
// 64, and (64 + 1) >> 1 = 32.
INSTANTIATE_TEST_SUITE_P(
    Codes, BridgeHandlerTest,
    ::testing::Values(
        HandlerCase{"BaudRate", IOCTL_SERIAL_SET_BAUD_RATE, Ulong(115200), UartBridge::kBaudDivisor, 32, {}, false},
        HandlerCase{"LineControl", IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(&kLine, sizeof kLine),
                    UartBridge::kLineControl, 0x0722, {}, false},
        HandlerCase{"BreakOn", IOCTL_SERIAL_SET_BREAK_ON, {}, UartBridge::kBreak, 1, {}, false},
        HandlerCase{"BreakOff", IOCTL_SERIAL_SET_BREAK_OFF, {}, UartBridge::kBreak, 0, {}, false},
        HandlerCase{"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'}, UartBridge::kImmediateChar, 'A', {}, false},
        HandlerCase{"SetDtr", IOCTL_SERIAL_SET_DTR, {}, UartBridge::kModemControl, 0x101, {}, false},
        HandlerCase{"ClrDtr", IOCTL_SERIAL_CLR_DTR, {}, UartBridge::kModemControl, 0x100, {}, false},
        HandlerCase{"ResetDevice", IOCTL_SERIAL_RESET_DEVICE, {}, UartBridge::kReset, 0, {}, true},
        HandlerCase{"SetRts", IOCTL_SERIAL_SET_RTS, {}, UartBridge::kModemControl, 0x202, {}, false},
        HandlerCase{"ClrRts", IOCTL_SERIAL_CLR_RTS, {}, UartBridge::kModemControl, 0x200, {}, false},
        HandlerCase{"SetXoff", IOCTL_SERIAL_SET_XOFF, {}, UartBridge::kXoff, 0, {}, false},
        HandlerCase{"SetXon", IOCTL_SERIAL_SET_XON, {}, UartBridge::kXon, 0, {}, false},
        HandlerCase{"Purge", IOCTL_SERIAL_PURGE, Ulong(SERIAL_PURGE_RXCLEAR), UartBridge::kPurge, SERIAL_PURGE_RXCLEAR,
                    {}, true},
        HandlerCase{"SetChars", IOCTL_SERIAL_SET_CHARS, BytesOf(&kChars, sizeof kChars), UartBridge::kSpecialChars, 0,
                    BytesOf(&kChars, sizeof kChars), false},
        HandlerCase{"SetHandflow", IOCTL_SERIAL_SET_HANDFLOW, BytesOf(&kFlow, sizeof kFlow), UartBridge::kFlowControl,
                    0, BytesOf(&kFlow, sizeof kFlow), true},
        HandlerCase{"LsrMstInsert", IOCTL_SERIAL_LSRMST_INSERT, {0x5A}, UartBridge::kLsrMstInsert, 0x5A, {}, false}),
    [](const ::testing::TestParamInfo<HandlerCase> &info) { return std::string(info.param.name); });

/* What the handlers store once the device accepted, and what they leave alone. */
TEST_F(BridgeTest, AcceptedSettingsAreStoredAndTheLineStateStays)
{
    PlugAndOpen();
    PortExtension *port = Port(device_);
    // Kept for comparison after DTR and RTS have been cleared.
    const ULONG lineState = port->LineState;
    EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, kLine).status, STATUS_SUCCESS);
    EXPECT_EQ(port->WordLength, 7);
    EXPECT_EQ(port->ParityCode, EVEN_PARITY);
    EXPECT_EQ(port->StopBitsCode, STOP_BITS_2);
    // Seven data bits leave the mask (1 << 7) - 1 = 0x7F.
    EXPECT_EQ(port->DataMask, 0x7F);
    EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_CHARS, kChars).status, STATUS_SUCCESS);
    EXPECT_EQ(port->Chars.EventChar, 0x7E);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_CLR_DTR, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_CLR_RTS, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(port->LineState, lineState) << "DTR and RTS leave the line-state word alone";
    const UCHAR escape = 0x33;
    EXPECT_EQ(Set(handle_, IOCTL_SERIAL_LSRMST_INSERT, escape).status, STATUS_SUCCESS);
    EXPECT_EQ(port->EscapeChar, 0) << "the bridge inserts the status itself";
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(port->TransmitHold & TX_HOLD_BREAK, 0u) << "the local break state is not changed";
    /* Refused before anything is sent. */
    bridge_->ClearRequests();
    // Five bytes is one short of the six characters in the structure.
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_CHARS, &kChars, 5).status, STATUS_BUFFER_TOO_SMALL);
    // Written straight into the port, since the accepted insert above leaves this field at 0. It
    // equals the XON character in kChars, and that clash must be refused.
    port->EscapeChar = 0x11;
    EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_CHARS, kChars).status, STATUS_INVALID_PARAMETER) << "the escape is XonChar";
    port->EscapeChar = 0;
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_LSRMST_INSERT, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
    // A purge mask must be non-zero and stay within the four defined bits, 1 to 8; 0 and 16 fall
    // just outside on either side.
    EXPECT_EQ(Purge(0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Purge(16).status, STATUS_INVALID_PARAMETER);
    SERIAL_LINE_CONTROL sixteen{STOP_BIT_1, NO_PARITY, 16};
    EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, sixteen).status, STATUS_INVALID_PARAMETER);
    // This setting has to be accepted first: once DTR belongs to the handshake, setting it by hand
    // is refused. The toggle mode below does the same for RTS.
    SERIAL_HANDFLOW dtrHandshake{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0};
    ASSERT_EQ(Set(handle_, IOCTL_SERIAL_SET_HANDFLOW, dtrHandshake).status, STATUS_SUCCESS);
    // Removes the accepted flow block from the record, so that only the refused code could leave
    // an entry.
    bridge_->ClearRequests();
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_DTR, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    SERIAL_HANDFLOW toggle{SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, 0, 0};
    ASSERT_EQ(Set(handle_, IOCTL_SERIAL_SET_HANDFLOW, toggle).status, STATUS_SUCCESS);
    bridge_->ClearRequests();
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_SET_RTS, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Sent().empty());
}

/* The divisor is (7372800 / rate + 1) >> 1 and must lie in 1 to 0xFFFF. */
TEST_F(BridgeTest, RatesBecomeDivisors)
{
    PlugAndOpen();
    // The limits, traced: 50 gives (147456 + 1) >> 1 = 73728, above 0xFFFF. 5000000 gives (1 + 1)
    // >> 1 = 1, the smallest divisor. 7372801 gives (0 + 1) >> 1 = 0, which is out of range. Rate
    // 0 has to be turned away before the division.
    struct Case {
        ULONG rate;
        NTSTATUS status;
        int divisor;   /* -1: nothing sent */
    } cases[] = {
        {115200, STATUS_SUCCESS, 32},   {9600, STATUS_SUCCESS, 384},           {300, STATUS_SUCCESS, 12288},
        {50, STATUS_INVALID_PARAMETER, -1}, {0, STATUS_INVALID_PARAMETER, -1}, {5000000, STATUS_SUCCESS, 1},
        {7372801, STATUS_INVALID_PARAMETER, -1}, {9000000, STATUS_INVALID_PARAMETER, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        bridge_->ClearRequests();
        EXPECT_EQ(Baud(c.rate).status, c.status);
        const auto sent = Sent();
        if (c.divisor < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].value, c.divisor);
            // The port keeps the rate that was requested, not one worked back from the rounded
            // divisor.
            EXPECT_EQ(Port(device_)->BaudRate, c.rate);
        }
    }
}

/* A non-standard rate the device refused is refused locally until eight others pushed it out;
 * a standard rate is always asked for. */
TEST_F(BridgeTest, RefusedRatesAreRemembered)
{
    bridge_ = std::make_shared<UartBridge>();
    // Seven rates, but only two divisors with a clock of 7372800: 12345 to 12349 give 299, and
    // 12350 and 12351 give 298. Since the driver remembers rates and not divisors, it still asks
    // for 12346 after 12345 was refused.
    for (ULONG rate = 12345; rate <= 12351; rate++)
        bridge_->refusedDivisors.insert((uint16_t)((UartBridge::kClock / rate + 1) >> 1));
    bridge_->refusedDivisors.insert(384);   /* 9600 */
    PlugAndOpen();
    // Counts since the open, as PlugAndOpen has emptied the record.
    auto asked = [this] { return Sent().size(); };
    EXPECT_EQ(Baud(12345).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(Baud(12345).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(asked(), 1u) << "refused without asking";
    EXPECT_EQ(Baud(9600).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(asked(), 2u);
    // A reference into the live context, so the later checks see the cache as it changes.
    const RejectedRateCache &cache = static_cast<UartBridgeContext *>(Port(device_)->PersonalityContext)->RejectedRates;
    // Six new rates join 12345 and 9600, which fills the eight slots and brings the requests from
    // 2 to 8.
    for (ULONG rate = 12346; rate <= 12351; rate++)
        EXPECT_EQ(Baud(rate).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cache.Count, 8u);
    EXPECT_EQ(asked(), 8u);
    // A repeated refusal is stored again instead of being merged. The list goes from 12345, 9600,
    // 12346 to 12351 to 9600, 12346 to 12351, 9600, with the oldest first.
    EXPECT_EQ(Baud(9600).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(asked(), 9u) << "a standard rate is asked for every time";
    EXPECT_EQ(cache.Rates[0], 9600u) << "the second 9600 pushed 12345 out";
    EXPECT_EQ(cache.Rates[7], 9600u);
    EXPECT_EQ(Baud(12345).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(asked(), 10u) << "asked again once it left the cache";
    // A refused rate must not replace the port's current one.
    EXPECT_EQ(Port(device_)->BaudRate != 12345u, true);
}

// Exercises the cache functions on a zeroed structure, without a device.
TEST(BridgeRateCache, TheFilterHoldsTheHashesOfTheRates)
{
    RejectedRateCache cache{};
    // For 12345 the product modulo 65536 is 16973, and 16973 >> 11 = 8, so the result is bit 8.
    // Shifting a 16-bit value by 11 leaves 0 to 31, which fits the 32-bit filter.
    EXPECT_EQ(ORVAMODEM_BridgeRateHashBit(12345), 1u << (((12345u * 31413u) % 65536u) >> 11));
    // Ten rates from 1000 to 1063 go into eight slots, so 1000 and 1007 drop out and 1014 becomes
    // the oldest.
    for (ULONG i = 0; i < 10; i++)
        ORVAMODEM_BridgeRememberRejectedRate(&cache, 1000 + i * 7);
    ULONG filter = 0;
    for (ULONG i = 0; i < 8; i++) {
        EXPECT_EQ(cache.Rates[i], 1000 + (i + 2) * 7);
        filter |= ORVAMODEM_BridgeRateHashBit(cache.Rates[i]);
    }
    // Two rates can share a bit, so dropping a rate cannot simply clear its bit; the filter has to
    // match the rates that remain.
    EXPECT_EQ(cache.Filter, filter) << "rebuilt from the eight rates";
    // 1000 hashes to bit 10, which none of the eight remaining rates sets.
    EXPECT_FALSE(ORVAMODEM_BridgeRateRejected(&cache, 1000));
    EXPECT_TRUE(ORVAMODEM_BridgeRateRejected(&cache, 1000 + 9 * 7));
}

/* With RateLimitPurgeMS 500 two purges 100 ms apart reach the device once; with
 * SuppressDevicePurge none does. Each completes with STATUS_SUCCESS. */
TEST_F(BridgeTest, DevicePurgesAreRateLimitedOrSuppressed)
{
    PlugAndOpen(ConverterPlug().Dword(u"RateLimitPurgeMS", 500));
    // Moves beyond a full 500 ms window, so nothing done during the open can hold back the first
    // purge.
    ntm::AdvanceTime(600 * ntm::kMillisecond);
    EXPECT_EQ(Purge(SERIAL_PURGE_RXCLEAR).status, STATUS_SUCCESS);
    ntm::AdvanceTime(100 * ntm::kMillisecond);
    EXPECT_EQ(Purge(SERIAL_PURGE_RXCLEAR).status, STATUS_SUCCESS);
    EXPECT_EQ(bridge_->RequestsOf(UartBridge::kPurge).size(), 1u);
    // This is now 600 ms after the purge that reached the device, so the next one may be sent.
    ntm::AdvanceTime(500 * ntm::kMillisecond);
    // A different mask from before, so the recorded value proves that this purge was the one sent.
    EXPECT_EQ(Purge(SERIAL_PURGE_TXCLEAR).status, STATUS_SUCCESS);
    ASSERT_EQ(bridge_->RequestsOf(UartBridge::kPurge).size(), 2u);
    EXPECT_EQ(bridge_->RequestsOf(UartBridge::kPurge)[1].value, SERIAL_PURGE_TXCLEAR);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    Unplug(device_);

    // Without a new bridge the two purges recorded above would still be there and the check for
    // none would fail.
    bridge_ = std::make_shared<UartBridge>();
    PlugAndOpen(ConverterPlug().Dword(u"SuppressDevicePurge", 1));
    EXPECT_EQ(Purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT).status, STATUS_SUCCESS);
    EXPECT_TRUE(bridge_->RequestsOf(UartBridge::kPurge).empty());
}

/* The status byte with AltModemStatus remapped, and the heuristics' lines always on. */
TEST_F(BridgeTest, TheModemStatusIsRemappedAndCompleted)
{
    bridge_ = std::make_shared<UartBridge>();
    // Set before the plug, so the port sees this status from its first read.
    bridge_->modemStatus = 0x0A;
    PlugAndOpen(ConverterPlug().Dword(u"AltModemStatus", 1));
    EXPECT_EQ(ModemStatus() & MODEM_STATUS_LINES, 0x30u) << "0x0A reads as CTS and DSR";
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    Unplug(device_);

    bridge_ = std::make_shared<UartBridge>();
    bridge_->modemStatus = 0x00;
    PlugAndOpen(ConverterPlug().Dword(u"AltModemStatus", 0).Dword(u"EnableMdmStatusHeuristics", 3));
    // 0x80 is DCD and 0x20 is DSR; the device itself reports no line here.
    EXPECT_EQ(ModemStatus() & MODEM_STATUS_LINES, 0xA0u) << "DCD and DSR always on";
    // Changed while the port is open. The device's CTS, 0x10, is combined with the forced 0xA0 to
    // give 0xB0.
    bridge_->modemStatus = 0x10;
    EXPECT_EQ(ModemStatus() & MODEM_STATUS_LINES, 0xB0u);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
}

/* The special device: no reset at open, no poller, the line control kept locally, no modem status,
 * RESET_DEVICE ignored; a later release of the same vendor is an ordinary bridge. */
TEST_F(BridgeTest, TheSpecialDeviceKeepsItsLineLocally)
{
    ConverterPlug special;
    special.vendorId = kSpecialVendor;
    special.bcdDevice = 0x0100;
    // Not PlugAndOpen, because the absence of a reset during the open has to be checked.
    ASSERT_NE(PlugBridge(special), nullptr);
    handle_ = Open(device_);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(bridge_->RequestsOf(UartBridge::kReset).empty());
    EXPECT_FALSE(Port(device_)->Poller.Started);
    bridge_->ClearRequests();
    EXPECT_EQ(Set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, kLine).status, STATUS_SUCCESS);
    EXPECT_EQ(Port(device_)->WordLength, 7);
    ULONG status = 0xEEEE;
    Outcome o = Control(handle_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    // The call succeeds but hands back no status bytes.
    EXPECT_EQ(o.information, 0u);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_RESET_DEVICE, nullptr, 0).status, STATUS_SUCCESS);
    // Gives a poller time to show itself. The full record is checked next instead of Sent(), which
    // would hide the poller's reads.
    ntm::AdvanceTime(200 * ntm::kMillisecond);
    EXPECT_TRUE(bridge_->Requests().empty());
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    Unplug(device_);

    bridge_ = std::make_shared<UartBridge>();
    // One release higher than 0x0100 is enough to lose the special treatment, even with the same
    // vendor.
    special.bcdDevice = 0x0101;
    ASSERT_NE(PlugBridge(special), nullptr);
    handle_ = Open(device_);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(bridge_->RequestsOf(UartBridge::kReset).size(), 1u);
    EXPECT_TRUE(Port(device_)->Poller.Started);
}

/* GET_PROPERTIES: the device's bytes with the queues, MaxBaud, subtype and time-outs changed;
 * CurrentRxQueue is the device's MaxRxQueue. The request asks at most 0xFFFF bytes. */
TEST_F(BridgeTest, TheDevicesPropertiesAreTransformed)
{
    bridge_ = std::make_shared<UartBridge>();
    // The values are chosen to be recognisable afterwards: the 0x0800 queue size and the
    // 0x1006FFFF baud mask both reappear below.
    bridge_->properties = UartBridge::CommProp(115200, 0x0800, 0x1006FFFF, 0x000F, 0x1F07);
    PlugAndOpen();
    std::vector<uint8_t> out(64, 0);
    Outcome o = Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), (ULONG)out.size());
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, 64u);
    SERIAL_COMMPROP p;
    // Copied out of the byte buffer, so the structure is read with its proper alignment.
    memcpy(&p, out.data(), sizeof p);
    EXPECT_EQ(p.MaxTxQueue, 0u);
    EXPECT_EQ(p.MaxRxQueue, 0u);
    EXPECT_EQ(p.CurrentTxQueue, 0u);
    EXPECT_EQ(p.CurrentRxQueue, 0x0800u);
    // The device states its top rate as the number 115200, while the caller receives the
    // SERIAL_BAUD_ code.
    EXPECT_EQ(p.MaxBaud, (ULONG)SERIAL_BAUD_115200);
    EXPECT_EQ(p.ProvSubType, 1u);
    // 0xC0 is the pair of bits for total and interval time-outs.
    EXPECT_EQ(p.ProvCapabilities, 0x3Fu | 0xC0u);
    EXPECT_EQ(p.SettableBaud, 0x1006FFFFu);
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), 63).status,
              STATUS_BUFFER_TOO_SMALL);

    // Larger than a setup packet's 16-bit length can express: 0x10010 cut to 16 bits would ask for
    // only 0x0010 bytes.
    std::vector<uint8_t> large(0x10010, 0);
    bridge_->ClearRequests();
    o = Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, large.data(), (ULONG)large.size());
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    // The count is what the device returned, not the size of the buffer.
    EXPECT_EQ(o.information, 64u);
    bool seen = false;
    // The log still holds the earlier properties requests, so the flag is overwritten at each
    // match and ends up describing the last one.
    for (const usbsim::LogEntry &e : lastPort_->Log()) {
        if (e.hasSetup && e.setup.bRequest == UartBridge::kProperties && e.setup.bmRequestType == 0xC1) {
            seen = e.setup.wLength == 0xFFFF;
        }
    }
    EXPECT_TRUE(seen) << "the last properties request asked 0xFFFF bytes";

    /* An answer under 64 bytes is a data error, which the request layer reports as success. */
    bridge_->properties.resize(40);
    o = Control(handle_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), (ULONG)out.size());
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, 0u);
}

/* A properties request that fails at open leaves the generic properties, and the open succeeds,
 * also on the special device that starts no poller. */
TEST_F(BridgeTest, AFailedPropertiesReadFallsBackToTheGenericOnes)
{
    for (bool special : {false, true}) {
        SCOPED_TRACE(special);
        bridge_ = std::make_shared<UartBridge>();
        // Stalled before the plug, so that the read made during the open is the one that fails.
        bridge_->stalling.insert(UartBridge::kProperties);
        ConverterPlug plug;
        if (special) {
            plug.vendorId = kSpecialVendor;
            plug.bcdDevice = 0x0100;
        }
        ASSERT_NE(PlugBridge(plug), nullptr);
        handle_ = Open(device_);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        const auto *context = static_cast<UartBridgeContext *>(Port(device_)->PersonalityContext);
        // The context keeps the properties as raw bytes in the layout of SERIAL_COMMPROP.
        const auto *p = reinterpret_cast<const SERIAL_COMMPROP *>(context->Properties);
        EXPECT_EQ(p->SettableBaud, (ULONG)PORT_SETTABLE_BAUD);
        EXPECT_EQ(p->SettableData, PORT_SETTABLE_DATA);
        // The port must remain usable after the fallback, not merely open.
        EXPECT_EQ(Baud(57600).status, STATUS_SUCCESS);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
}

/* GET_COMMSTATUS with SendRequestForCommStatus: the device's answer merged only when it has
 * exactly 19 bytes (a longer answer is cut to the 19 asked for). */
TEST_F(BridgeTest, TheCommStatusMergesOnlyANineteenByteAnswer)
{
    for (size_t length : {size_t(19), size_t(18), size_t(20)}) {
        SCOPED_TRACE(length);
        bridge_ = std::make_shared<UartBridge>();
        // 77 and 300 are the device's input and output queue amounts. They differ so that the
        // checks can tell which one was taken over.
        bridge_->commStatus = UartBridge::CommStatus(SERIAL_ERROR_FRAMING, SERIAL_TX_WAITING_FOR_CTS, 77, 300, 1, 1);
        bridge_->commStatusLength = length;
        PlugAndOpen(ConverterPlug().Dword(u"SendRequestForCommStatus", 1));
        SERIAL_STATUS status{};
        Outcome o = Control(handle_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.information, sizeof status);
        // The request goes out whatever the length; the answer's size only decides whether it is
        // merged.
        EXPECT_EQ(bridge_->RequestsOf(UartBridge::kCommStatus).size(), 1u);
        const bool merged = length >= 19;
        EXPECT_EQ(status.Errors, merged ? (ULONG)SERIAL_ERROR_FRAMING : 0u);
        EXPECT_EQ(status.HoldReasons, merged ? (ULONG)SERIAL_TX_WAITING_FOR_CTS : 0u);
        // The device's 77 is not used even when the answer is merged.
        EXPECT_EQ(status.AmountInInQueue, 0u) << "the port's own";
        EXPECT_EQ(status.AmountInOutQueue, merged ? 300u : 0u);
        EXPECT_EQ(status.EofReceived != 0, merged);
        EXPECT_EQ(status.WaitForImmediate != 0, merged);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        Unplug(device_);
    }
    bridge_ = std::make_shared<UartBridge>();
    PlugAndOpen(ConverterPlug().Dword(u"SendRequestForCommStatus", 0));
    SERIAL_STATUS status{};
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(bridge_->RequestsOf(UartBridge::kCommStatus).empty()) << "off: the generic handler";
    // Four ULONGs and three BOOLEANs make 19 bytes, but alignment pads the structure to 20. The
    // caller must supply the padded size, so 19 is too small here.
    EXPECT_EQ(Control(handle_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, 19).status, STATUS_BUFFER_TOO_SMALL);
}

/* Plain data both ways: a loopback through the bridge. */
TEST_F(BridgeTest, DataLoopsBack)
{
    PlugAndOpen();
    bridge_->Data().SetLoopback();
    // Seven data bits would give the port a mask of 0x7F, without the top bit of a byte, so eight
    // are set before comparing whole bytes.
    SERIAL_LINE_CONTROL eightBits{STOP_BIT_1, NO_PARITY, 8};
    ASSERT_EQ(Set(handle_, IOCTL_SERIAL_SET_LINE_CONTROL, eightBits).status, STATUS_SUCCESS);
    const usbsim::Bytes data = usbsim::DataPump::Pattern(1000, 3);
    ASSERT_EQ(Write(handle_, data), data.size());
    usbsim::Bytes back(data.size());
    size_t got = 0;
    while (got < data.size()) {
        // A read may return only part of the data. Each one asks for just the remainder, so the
        // buffer cannot overflow.
        DWORD n = Read(handle_, back.data() + got, (DWORD)(data.size() - got));
        // An empty read ends the test; otherwise the loop would make no progress and never finish.
        ASSERT_NE(n, 0u);
        got += n;
    }
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace modemtest
