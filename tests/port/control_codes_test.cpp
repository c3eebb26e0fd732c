/* The generic serial control-code handlers, through DeviceIoControl and the comm API, and the
 * conversions and the baud-rate check they share, as pure logic. */
#include "port_fixture.h"

#include <cstring>

namespace porttest {
namespace {

using ControlCodeTest = PortTest;

// Copies the object's raw memory, padding included, so T has to be trivially copyable.
// SERIAL_BAUD_RATE{9600} gives the 4 bytes 80 25 00 00 on a little-endian machine.
template <typename T>
std::vector<uint8_t> Bytes(const T &value)
{
    std::vector<uint8_t> out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

/* The settings a handler may change, as the port holds them. */
std::vector<uint8_t> Settings(PortExtension *p)
{
    // Flattens the state into one byte string, so that a test can take it before and after a
    // request and compare with ==. The order of the fields does not matter, but a field missing
    // here is one whose change goes unnoticed; RingSize is such a field and is checked separately
    // where it counts.
    std::vector<uint8_t> out;
    auto add = [&out](const void *v, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(v);
        out.insert(out.end(), b, b + n);
    };
    add(&p->BaudRate, sizeof p->BaudRate);
    add(&p->Timeouts, sizeof p->Timeouts);
    add(&p->Chars, sizeof p->Chars);
    add(&p->Handflow, sizeof p->Handflow);
    add(&p->Stats, sizeof p->Stats);
    // Takes three bytes from WordLength on, so it depends on the two bytes that follow it in
    // PortExtension. Moving those fields apart would silently compare something else.
    add(&p->WordLength, 3);
    add(&p->DataMask, 1);
    add(&p->LineState, sizeof p->LineState);
    add(&p->TransmitHold, sizeof p->TransmitHold);
    add(&p->EscapeChar, 1);
    add(&p->WaitMask, sizeof p->WaitMask);
    add(&p->EventHistory, sizeof p->EventHistory);
    add(&p->ErrorWord, sizeof p->ErrorWord);
    add(&p->ModemStatus, 1);
    // The pointer itself is stored, not the byte it points to, so a purge or a read that moves the
    // position counts as a change. The port must already have its ring when this is called.
    add(&p->Ring->Read, sizeof p->Ring->Read);
    return out;
}

// The lengths serve twice: as the sizes that must work and, less one, as the sizes that must be
// refused. A code without input or output skips the matching short-buffer check.
struct CodeCase {
    ULONG code;
    std::vector<uint8_t> input;   // a valid input of the least length the code takes
    ULONG output;                 // the least output length (0: none)
    NTSTATUS status;              // with those buffers (and larger ones)
    ULONG information;
};

/* Every code with its least buffers, one byte short of them and far more than them: short is
 * STATUS_BUFFER_TOO_SMALL with nothing returned and nothing changed; exact and large give the same
 * answer, returning no more than the output buffer holds. */
TEST_F(ControlCodeTest, EachCodeChecksItsBuffersFirstAndAnswersWithinThem)
{
    SERIAL_XOFF_COUNTER counter{};
    counter.Counter = 1;
    counter.XoffChar = 0x13;
    // The rows run in order on one handle, so each starts from what the earlier ones left.
    // SET_WAIT_MASK with 0 comes before WAIT_ON_MASK, which is then refused at once. With a
    // non-zero mask that request could wait for an event instead of returning.
    const CodeCase cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{9600}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{4096, 4096}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{1, 2, 3, 4, 5}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_GET_TIMEOUTS, {}, sizeof(SERIAL_TIMEOUTS), STATUS_SUCCESS, sizeof(SERIAL_TIMEOUTS)},
        {IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_XOFF, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_SET_XON, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_GET_WAIT_MASK, {}, sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
        {IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{0}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG), STATUS_INVALID_PARAMETER, 0},   /* no wait mask */
        {IOCTL_SERIAL_PURGE, Bytes(ULONG{SERIAL_PURGE_RXCLEAR}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
        {IOCTL_SERIAL_GET_LINE_CONTROL, {}, sizeof(SERIAL_LINE_CONTROL), STATUS_SUCCESS, sizeof(SERIAL_LINE_CONTROL)},
        {IOCTL_SERIAL_GET_CHARS, {}, sizeof(SERIAL_CHARS), STATUS_SUCCESS, sizeof(SERIAL_CHARS)},
        {IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0x1A, 0, 0, 0, 0x11, 0x13}), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW), STATUS_SUCCESS, sizeof(SERIAL_HANDFLOW)},
        {IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 100, 100}), 0,
         STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
        {IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS), STATUS_SUCCESS, sizeof(SERIAL_STATUS)},
        {IOCTL_SERIAL_XOFF_COUNTER, Bytes(counter), 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP), STATUS_SUCCESS, sizeof(SERIAL_COMMPROP)},
        {IOCTL_SERIAL_GET_DTRRTS, {}, sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
        {IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, STATUS_SUCCESS, 0},
        {IOCTL_SERIAL_CONFIG_SIZE, {}, sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
        {IOCTL_SERIAL_GET_COMMCONFIG, {}, 0, STATUS_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_SET_COMMCONFIG, {}, 0, STATUS_NOT_SUPPORTED, 0},
        {IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS), STATUS_SUCCESS, sizeof(SERIALPERF_STATS)},
        {IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, 0},
    };
    // Ties the number of rows to the number of slots, so a code added without a row here stops the
    // build.
    static_assert(sizeof cases / sizeof cases[0] == SERIAL_IOCTL_SLOT_COUNT, "every code");
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    for (const CodeCase &c : cases) {
        // The function number sits in bits 2 to 13 of a control code. IOCTL_SERIAL_SET_BAUD_RATE
        // is 0x1B0004: shifted right by 2 and masked with 0xFFF it gives 1.
        SCOPED_TRACE("function " + std::to_string((c.code >> 2) & 0xFFF));
        const ULONG in = (ULONG)c.input.size();
        // The lengths are free of the row's own, so one helper sends the short, the exact and the
        // oversized request. A zero length goes out as a null pointer.
        auto send = [&](ULONG inLength, ULONG outLength) {
            /* Buffers of exactly the lengths given, so that a step past them is caught. */
            std::vector<uint8_t> input(c.input);
            // Shortens the input for the one-byte-short request and pads it with zeros for the
            // large one, so the valid part stays at the front.
            input.resize(inLength, 0);
            std::vector<uint8_t> output(outLength, 0xEE);
            return Control(h, c.code, inLength ? input.data() : nullptr, inLength, outLength ? output.data() : nullptr,
                           outLength);
        };
        if (in > 0) {
            std::vector<uint8_t> before = Settings(Port(device));
            // The output buffer keeps its full length here, so the short input is the sole reason
            // for a refusal. For a one-byte input such as IMMEDIATE_CHAR this becomes a request
            // with no input at all.
            Outcome o = send(in - 1, c.output);
            EXPECT_EQ(o.status, STATUS_BUFFER_TOO_SMALL) << "input one byte short: " << StatusText(o.status);
            EXPECT_EQ(o.information, 0u);
            EXPECT_EQ(Settings(Port(device)), before) << "a refusal changes nothing";
        }
        if (c.output > 0) {
            std::vector<uint8_t> before = Settings(Port(device));
            // The reverse case, with complete input and an output that lacks one byte.
            // SERIAL_TIMEOUTS is five ULONGs, so GET_TIMEOUTS is tried with 19 bytes instead of
            // 20.
            Outcome o = send(in, c.output - 1);
            EXPECT_EQ(o.status, STATUS_BUFFER_TOO_SMALL) << "output one byte short: " << StatusText(o.status);
            EXPECT_EQ(o.information, 0u);
            EXPECT_EQ(Settings(Port(device)), before) << "a refusal changes nothing";
        }
        // The returned count has to stay the size of the answer and not of the buffer:
        // GET_BAUD_RATE reports 4 bytes for a buffer of 4 and for one of 204.
        for (ULONG extra : {0u, 200u}) {
            Outcome o = send(in + extra, c.output + extra);
            EXPECT_EQ(o.status, c.status) << "buffers larger by " << extra << ": " << StatusText(o.status);
            EXPECT_EQ(o.information, c.information) << "buffers larger by " << extra;
        }
    }
    EXPECT_TRUE(CloseHandle(h));
}

/* The rules each setting handler checks; a refused request changes nothing. */
TEST_F(ControlCodeTest, EachSettingIsValidatedAndARefusalChangesNothing)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    // Direct access to the port's state, needed for fields such as DataMask and EscapeChar that
    // these tests do not read back through a control code.
    PortExtension *port = Port(device);
    auto set = [&](ULONG code, const std::vector<uint8_t> &input) {
        std::vector<uint8_t> in(input);
        return Control(h, code, in.empty() ? nullptr : in.data(), (ULONG)in.size(), nullptr, 0).status;
    };
    // Filled with a pattern first, so a handler that reports success without writing its answer is
    // not mistaken for one that answered 0.
    auto get = [&](ULONG code) {
        ULONG value = 0xEEEEEEEE;
        EXPECT_EQ(Control(h, code, nullptr, 0, &value, sizeof value).status, STATUS_SUCCESS);
        return value;
    };
    struct Rule {
        const char *name;
        ULONG code;
        std::vector<uint8_t> input;
        NTSTATUS status;
    };
    // Taken from the port so that the limit rows stay exactly on the edge, at the ring size and
    // one above it, whatever size the port uses.
    const ULONG ring = port->RingSize;
    // Most rows sit next to a value accepted further down, so they pin the edge of a rule: wait
    // mask 0x2000 against 0x1FFF, an XOFF counter of 0 against 1, three MAXULONG read time-outs
    // against two, and an XoffLimit of ring + 1 against ring. The limits of 10 in the handflow
    // rows are valid, so the bit under test is what gets refused.
    const Rule rules[] = {
        {"baud rate 0", IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{0}), STATUS_INVALID_PARAMETER},
        {"16 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 16}),
         STATUS_INVALID_PARAMETER},
        {"4 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 4}),
         STATUS_INVALID_PARAMETER},
        {"parity code 5", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{STOP_BIT_1, 5, 8}),
         STATUS_INVALID_PARAMETER},
        {"stop-bits code 3", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{3, NO_PARITY, 8}),
         STATUS_INVALID_PARAMETER},
        {"all three read time-outs MAXULONG", IOCTL_SERIAL_SET_TIMEOUTS,
         Bytes(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0}), STATUS_INVALID_PARAMETER},
        {"an invalid handshake bit", IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0x4, 0, 10, 10}),
         STATUS_INVALID_PARAMETER},
        {"an invalid flow bit", IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0, 0x20, 10, 10}),
         STATUS_INVALID_PARAMETER},
        {"both DTR modes", IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{SERIAL_DTR_MASK, 0, 10, 10}),
         STATUS_INVALID_PARAMETER},
        {"XonLimit negative", IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0, 0, -1, 10}),
         STATUS_INVALID_PARAMETER},
        {"XoffLimit one above the ring", IOCTL_SERIAL_SET_HANDFLOW,
         Bytes(SERIAL_HANDFLOW{0, 0, 10, (LONG)ring + 1}), STATUS_INVALID_PARAMETER},
        {"a wait mask bit above the last event", IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{0x2000}),
         STATUS_INVALID_PARAMETER},
        {"purge mask 0", IOCTL_SERIAL_PURGE, Bytes(ULONG{0}), STATUS_INVALID_PARAMETER},
        {"purge mask 0x10", IOCTL_SERIAL_PURGE, Bytes(ULONG{0x10}), STATUS_INVALID_PARAMETER},
        {"XOFF counter 0", IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, 0, 0x13}),
         STATUS_INVALID_PARAMETER},
        {"XOFF counter negative", IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, -5, 0x13}),
         STATUS_INVALID_PARAMETER},
    };
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.name);
        // Taken anew for each rule, so a change is reported against the rule that caused it.
        std::vector<uint8_t> before = Settings(port);
        EXPECT_EQ(set(r.code, r.input), r.status);
        EXPECT_EQ(Settings(port), before);
    }

    /* Accepted values are stored and read back. */
    EXPECT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{12345})), STATUS_SUCCESS);
    EXPECT_EQ(get(IOCTL_SERIAL_GET_BAUD_RATE), 12345u) << "any non-zero rate";
    // The mask keeps the low bits that belong to the data: for n data bits it is 2^n - 1, so 7
    // gives 0x7F and 5 gives 0x1F.
    const struct {
        UCHAR wordLength;
        UCHAR mask;
    } masks[] = {{8, 0xFF}, {7, 0x7F}, {6, 0x3F}, {5, 0x1F}};
    for (const auto &m : masks) {
        EXPECT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(SERIAL_LINE_CONTROL{STOP_BITS_2, MARK_PARITY, m.wordLength})),
                  STATUS_SUCCESS);
        EXPECT_EQ(port->DataMask, m.mask);
    }
    EXPECT_EQ(set(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, 7, 0, 0})), STATUS_SUCCESS)
        << "two of them MAXULONG";
    EXPECT_EQ(set(IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, 1, 0x13})), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG{0x1FFF})), STATUS_SUCCESS);
    // 0x1FFF has bits 0 to 12 set, the full range the port takes; the refused 0x2000 is bit 13.
    EXPECT_EQ(get(IOCTL_SERIAL_GET_WAIT_MASK), 0x1FFFu);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0, 0, 0, (LONG)ring})), STATUS_SUCCESS)
        << "a limit of the ring size";

    /* The lines follow the handflow; a handshake mode refuses the line's own code. */
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0, 0, 10, 10})), STATUS_SUCCESS);
    // With no mode bits for DTR or RTS, both lines are dropped by the handflow request itself,
    // without a CLR code.
    EXPECT_EQ(get(IOCTL_SERIAL_GET_DTRRTS), 0u);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 10, 10})),
              STATUS_SUCCESS);
    EXPECT_EQ(get(IOCTL_SERIAL_GET_DTRRTS), (ULONG)(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
    // Neither line is in plain control mode now, yet both read as raised. The state reported must
    // not be taken as a sign that the application may set the lines.
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW,
                  Bytes(SERIAL_HANDFLOW{SERIAL_DTR_HANDSHAKE, SERIAL_TRANSMIT_TOGGLE, 10, 10})),
              STATUS_SUCCESS);
    EXPECT_EQ(get(IOCTL_SERIAL_GET_DTRRTS), (ULONG)(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS})
        EXPECT_EQ(set(code, {}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get(IOCTL_SERIAL_GET_DTRRTS), (ULONG)(SERIAL_DTR_STATE | SERIAL_RTS_STATE)) << "the old state";
    // Mixes the modes to show that the check is made for each line by itself: DTR can still be
    // cleared, while RTS is refused and stays raised, which leaves RTS as the one line set.
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 10, 10})),
              STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_CLR_DTR, {}), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_RTS, {}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get(IOCTL_SERIAL_GET_DTRRTS), (ULONG)SERIAL_RTS_STATE);

    /* The escape character and the flow-control characters exclude each other, except through
     * LSRMST_INSERT, which does not check. */
    EXPECT_EQ(set(IOCTL_SERIAL_LSRMST_INSERT, {0x11}), STATUS_SUCCESS);
    EXPECT_EQ(port->EscapeChar, 0x11) << "equal to the XON character, unchecked";
    // The last two members of SERIAL_CHARS are the XON and XOFF characters. This request clashes
    // with the escape character 0x11 through XON and the next one through XOFF, so both
    // comparisons are covered.
    EXPECT_EQ(set(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13})), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, 0, 0, 0x21, 0x11})), STATUS_INVALID_PARAMETER);
    // Refused because the escape character is not zero. The same request succeeds below once
    // LSRMST_INSERT has set it back to 0, so the order of these steps matters.
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0, SERIAL_ERROR_CHAR, 10, 10})),
              STATUS_INVALID_PARAMETER);
    // Accepted although the escape character is still 0x11, because neither 0x21 nor 0x23 equals
    // it.
    EXPECT_EQ(set(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, 0, 0, 0x21, 0x23})), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_LSRMST_INSERT, {0}), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{0, SERIAL_ERROR_CHAR, 10, 10})), STATUS_SUCCESS);

    /* SET_QUEUE_SIZE changes nothing; a purge of nothing but the transmit buffer succeeds and does nothing. */
    std::vector<uint8_t> before = Settings(port);
    // SetupComm reaches the port as SET_QUEUE_SIZE. It asks for 16 bytes, far from the ring's real
    // size, so a port that obeyed would be noticed.
    EXPECT_TRUE(SetupComm(h, 16, 16));
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, Bytes(ULONG{SERIAL_PURGE_TXCLEAR})), STATUS_SUCCESS);
    EXPECT_EQ(Settings(port), before);
    // Compared by itself because Settings does not contain the ring size.
    EXPECT_EQ(port->RingSize, ring);
    EXPECT_TRUE(CloseHandle(h));
}

/* The flow limits may pass the ring size only when the heuristics allow it. */
TEST_F(ControlCodeTest, FlowLimitsAboveTheRingNeedTheXonXoffHeuristics)
{
    PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"EnableXonXoffProcessingHeuristics", 1));
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    // Both limits are one above the ring, the value that is refused as XoffLimit without this
    // registry setting.
    SERIAL_HANDFLOW flow{0, 0, (LONG)Port(device)->RingSize + 1, (LONG)Port(device)->RingSize + 1};
    EXPECT_EQ(Control(h, IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow, nullptr, 0).status, STATUS_SUCCESS);
    // The setting lifts the upper bound but not the lower one, so a negative limit is still
    // refused.
    flow.XoffLimit = -1;
    EXPECT_EQ(Control(h, IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));

    // Registry values are given when a device is plugged, so testing the second setting takes a
    // new port, and with it a new handle.
    Unplug(device);
    device = Plug(PortPlug().Dword(u"SuppressDataMasking", 1));
    ASSERT_NE(device, nullptr);
    h = Open(device);
    // Seven data bits give the mask 0x7F on a port without this setting, so 0xFF can only come
    // from the setting.
    const SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 7};
    EXPECT_EQ(Control(h, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Port(device)->DataMask, 0xFF) << "SuppressDataMasking keeps every bit";
    EXPECT_TRUE(CloseHandle(h));
}

/* What the read-only codes report: the hold reasons, the queue contents (the ring's positions,
 * wrapped or not), the statistics and the modem status with its change bits. */
TEST_F(ControlCodeTest, TheStatusCodesReportHoldsQueuesStatisticsAndModemLines)
{
    // Set before Plug, because the modem status has to be there when the port starts.
    TestPort.SetModemStatus = TRUE;
    TestPort.ModemStatus = 0x30;   /* CTS and DSR, as a personality's start reports them */
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    PortExtension *port = Port(device);
    // The request is not a pure read: it records the queue count in LastReportedInQueue and it
    // takes the pending errors with it. Extra calls between two checks could therefore change what
    // the later one sees.
    auto status = [&] {
        SERIAL_STATUS s{};
        EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s).status, STATUS_SUCCESS);
        return s;
    };
    EXPECT_TRUE(EscapeCommFunction(h, SETBREAK));
    EXPECT_TRUE(EscapeCommFunction(h, SETXOFF));
    // The two holds are separate bits and may stand together. Each is lifted by its own call, and
    // the reasons return to 0 when both are gone.
    EXPECT_EQ(status().HoldReasons, (ULONG)(SERIAL_TX_WAITING_ON_BREAK | SERIAL_TX_WAITING_FOR_XON));
    EXPECT_TRUE(EscapeCommFunction(h, CLRBREAK));
    EXPECT_TRUE(EscapeCommFunction(h, SETXON));
    EXPECT_EQ(status().HoldReasons, 0u);

    // The positions are moved by hand, so a known amount is queued without any traffic. The read
    // position is still at the base, which makes the count 5.
    port->Ring->Write = port->Ring->Base + 5;
    EXPECT_EQ(status().AmountInInQueue, 5u);
    EXPECT_EQ(port->LastReportedInQueue, 5u);
    // The write position is now behind the read position, so the count is the part up to the end
    // plus the part from the base: 2 + 3 = 5. A plain subtraction would give a negative number.
    port->Ring->Read = port->Ring->End - 2;
    port->Ring->Write = port->Ring->Base + 3;
    EXPECT_EQ(status().AmountInInQueue, 5u) << "wrapped";
    // Equal positions mean an empty ring, so the made-up contents are gone before the remaining
    // steps.
    port->Ring->Read = port->Ring->Write;

    EXPECT_TRUE(TransmitCommChar(h, 'a'));
    EXPECT_TRUE(TransmitCommChar(h, 'b'));
    SERIALPERF_STATS stats{};
    // The two characters arrive as IMMEDIATE_CHAR requests, and each one adds 1 to the transmit
    // count. Reading the statistics does not reset them; that takes CLEAR_STATS.
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats).status, STATUS_SUCCESS);
    EXPECT_EQ(stats.TransmittedCount, 2u) << "counted, not sent";
    EXPECT_EQ(Control(h, IOCTL_SERIAL_CLEAR_STATS, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats).status, STATUS_SUCCESS);
    EXPECT_EQ(stats.TransmittedCount, 0u);

    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &modem));
    // CTS is 0x10 and DSR is 0x20, and the change bit of a line lies four places lower. Both lines
    // rose from 0, so 0x30 gains 0x03 and becomes 0x33.
    EXPECT_EQ(modem, 0x33u) << "the lines and their changes against the byte before the start";
    ASSERT_TRUE(GetCommModemStatus(h, &modem));
    EXPECT_EQ(modem, 0x30u) << "the second call clears the change bits";
    // The port keeps the lines it last reported without the change bits, and the next answer is
    // compared with that.
    EXPECT_EQ(port->ReportedModemStatus, 0x30u);

    // Starts as a pattern, so the 0 expected below has to be written by the port.
    ULONG size = 0xEEEEEEEE;
    Outcome o = Control(h, IOCTL_SERIAL_CONFIG_SIZE, nullptr, 0, &size, sizeof size);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

/* An application's comm calls: SetCommState and GetCommState, EscapeCommFunction, the exact
 * 64-byte GetCommProperties, and ClearCommError reporting an error once. */
TEST_F(ControlCodeTest, TheCommApiSetsAndReadsThePort)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    PortExtension *port = Port(device);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    // DTR off and RTS on differ from each other, so a handler that swapped the two lines would
    // fail the LineState check.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 300;
    dcb.XoffLim = 400;
    ASSERT_TRUE(SetCommState(h, &dcb));
    DCB read{};
    read.DCBlength = sizeof read;
    ASSERT_TRUE(GetCommState(h, &read));
    EXPECT_EQ(read.BaudRate, 115200u);
    EXPECT_EQ(read.ByteSize, 8);
    EXPECT_EQ(read.Parity, EVENPARITY);
    EXPECT_EQ(read.StopBits, TWOSTOPBITS);
    EXPECT_EQ(read.fDtrControl, (DWORD)DTR_CONTROL_DISABLE);
    EXPECT_EQ(read.XonLim, 300);
    EXPECT_EQ(read.XoffLim, 400);
    EXPECT_EQ(port->LineState, LINE_STATE_RTS);
    // Nothing else in dcb differs from what the port already holds, so the 8 read back shows that
    // the refused width was not stored.
    dcb.ByteSize = 9;
    EXPECT_FALSE(SetCommState(h, &dcb)) << "the port refuses 9 data bits";
    ASSERT_TRUE(GetCommState(h, &read));
    EXPECT_EQ(read.ByteSize, 8) << "and keeps its settings";

    // The rows are steps of one sequence and cannot be reordered: each expected state builds on
    // the row before. It starts with RTS alone from SetCommState, and SETXON, for instance, leaves
    // TX_HOLD_BREAK because SETBREAK came earlier. RESETDEV comes last and changes neither field.
    const struct {
        DWORD function;
        ULONG lineState;
        ULONG transmitHold;
    } escapes[] = {
        {SETDTR, LINE_STATE_DTR | LINE_STATE_RTS, 0}, {CLRRTS, LINE_STATE_DTR, 0}, {SETRTS, LINE_STATE_DTR | LINE_STATE_RTS, 0},
        {CLRDTR, LINE_STATE_RTS, 0},                  {SETXOFF, LINE_STATE_RTS, TX_HOLD_XON},
        {SETBREAK, LINE_STATE_RTS, TX_HOLD_XON | TX_HOLD_BREAK}, {SETXON, LINE_STATE_RTS, TX_HOLD_BREAK},
        {CLRBREAK, LINE_STATE_RTS, 0},                {RESETDEV, LINE_STATE_RTS, 0},
    };
    for (const auto &e : escapes) {
        SCOPED_TRACE("function " + std::to_string(e.function));
        EXPECT_TRUE(EscapeCommFunction(h, e.function));
        EXPECT_EQ(port->LineState, e.lineState);
        EXPECT_EQ(port->TransmitHold, e.transmitHold);
    }

    // Written out as bytes and not as a structure, so the test checks the layout an application
    // receives, including member offsets and byte order.
    const uint8_t expected[64] = {
        0x40, 0x00, 0x02, 0x00,              /* PacketLength 64, PacketVersion 2 */
        0x01, 0x00, 0x00, 0x00,              /* ServiceMask SERIAL_SP_SERIALCOMM */
        0x00, 0x00, 0x00, 0x00,              /* Reserved1 */
        0x00, 0x00, 0x00, 0x00,              /* MaxTxQueue */
        0x00, 0x00, 0x00, 0x00,              /* MaxRxQueue */
        0x00, 0x00, 0x00, 0x10,              /* MaxBaud SERIAL_BAUD_USER */
        0x01, 0x00, 0x00, 0x00,              /* ProvSubType SERIAL_SP_RS232 */
        0xFF, 0x00, 0x00, 0x00,              /* ProvCapabilities */
        0x7F, 0x00, 0x00, 0x00,              /* SettableParams */
        0xFF, 0xFF, 0x07, 0x10,              /* SettableBaud */
        0x0F, 0x00, 0x07, 0x1F,              /* SettableData, SettableStopParity */
        0x00, 0x00, 0x00, 0x00,              /* CurrentTxQueue */
        0x00, 0xE0, 0x00, 0x00,              /* CurrentRxQueue: the ring size */
        0x00, 0x00, 0x00, 0x00,              /* ProvSpec1 */
        0x00, 0x00, 0x00, 0x00,              /* ProvSpec2 */
        0x00, 0x00, 0x00, 0x00,              /* ProvChar and padding */
    };
    COMMPROP properties;
    // Filled with 0xEE and not with zeros, so reserved members and padding have to be written as 0
    // by the port; bytes it skipped would differ from the table.
    memset(&properties, 0xEE, sizeof properties);
    ASSERT_TRUE(GetCommProperties(h, &properties));
    // Makes sure that the comparison of 64 bytes covers the whole structure, with no tail left
    // unchecked.
    static_assert(sizeof properties == 64, "COMMPROP is the 64-byte SERIAL_COMMPROP");
    EXPECT_EQ(memcmp(&properties, expected, sizeof expected), 0);

    // Set directly, because no line error can be provoked here through the API. Two errors
    // together show that each bit is carried over to its own CE_ flag.
    port->ErrorWord = SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_FRAMING;
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, (DWORD)(CE_RXOVER | CE_FRAME));
    // Reading the errors clears them in the port, so an application that ignores the first answer
    // does not get them again.
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u) << "the second call reports no error";
    EXPECT_TRUE(CloseHandle(h));
}

/* The conversions into capability bits, 0 for what they do not know. */
TEST(SerialConversions, LineSettingsAndRatesBecomeCapabilityBits)
{
    // One value goes through both conversions. Parity codes run from 0 to 4 and data bits from 5
    // up, so no row has a bit in both columns, and 9 and 255 have none in either.
    const struct {
        UCHAR value;
        ULONG dataBits;
        ULONG parity;
    } lines[] = {
        {0, 0, SERIAL_PARITY_NONE},         {1, 0, SERIAL_PARITY_ODD},          {2, 0, SERIAL_PARITY_EVEN},
        {3, 0, SERIAL_PARITY_MARK},         {4, 0, SERIAL_PARITY_SPACE},        {5, SERIAL_DATABITS_5, 0},
        {6, SERIAL_DATABITS_6, 0},          {7, SERIAL_DATABITS_7, 0},          {8, SERIAL_DATABITS_8, 0},
        {9, 0, 0},                          {16, SERIAL_DATABITS_16, 0},        {255, 0, 0},
    };
    for (const auto &l : lines) {
        EXPECT_EQ(ORVAMODEM_DataBitsToMask(l.value), l.dataBits) << (int)l.value;
        EXPECT_EQ(ORVAMODEM_ParityToMask(l.value), l.parity) << (int)l.value;
    }
    // The bits do not rise with the rates throughout: 128000 has 0x10000, below 0x20000 for 115200
    // and 0x40000 for 57600. Comparing two bits therefore does not compare two rates. A rate
    // outside the list, 0 included, gives SERIAL_BAUD_USER and not 0.
    const struct {
        ULONG rate;
        ULONG bit;
    } rates[] = {
        {75, 0x1},        {110, 0x2},       {134, 0x4},       {150, 0x8},        {300, 0x10},
        {600, 0x20},      {1200, 0x40},     {1800, 0x80},     {2400, 0x100},     {4800, 0x200},
        {7200, 0x400},    {9600, 0x800},    {14400, 0x1000},  {19200, 0x2000},   {38400, 0x4000},
        {56000, 0x8000},  {128000, 0x10000}, {115200, 0x20000}, {57600, 0x40000}, {0, SERIAL_BAUD_USER},
        {12345, SERIAL_BAUD_USER}, {230400, SERIAL_BAUD_USER}, {0xFFFFFFFF, SERIAL_BAUD_USER},
    };
    for (const auto &r : rates)
        EXPECT_EQ(ORVAMODEM_BaudToMask(r.rate), r.bit) << r.rate;
}

/* The baud-rate check against a settable-baud mask: a rate needs its bit (a non-standard one
 * SERIAL_BAUD_USER); a single-bit mask is a maximum, SERIAL_BAUD_USER alone none. */
TEST(SerialConversions, TheBaudRateCheckTakesTheRatesAMaskAllows)
{
    // The number of bits in the mask changes its meaning. With 9600 and 19200 both set, 4800 is
    // refused because its bit is missing; with 115200 alone, 75 and 9600 pass as lower rates.
    // 100000 is below that maximum too, but it maps to SERIAL_BAUD_USER, which the mask lacks.
    // Rate 0 maps to the same bit and is refused even when the mask has it.
    const struct {
        ULONG rate;
        ULONG mask;
        NTSTATUS status;
    } cases[] = {
        {0, PORT_SETTABLE_BAUD, STATUS_INVALID_PARAMETER},
        {9600, PORT_SETTABLE_BAUD, STATUS_SUCCESS},
        {12345, PORT_SETTABLE_BAUD, STATUS_SUCCESS},
        {115200, PORT_SETTABLE_BAUD, STATUS_SUCCESS},
        {115200, SERIAL_BAUD_9600 | SERIAL_BAUD_USER, STATUS_INVALID_PARAMETER},   /* a standard rate needs its bit */
        {12345, SERIAL_BAUD_9600 | SERIAL_BAUD_19200, STATUS_INVALID_PARAMETER},
        {19200, SERIAL_BAUD_9600 | SERIAL_BAUD_19200, STATUS_SUCCESS},
        {4800, SERIAL_BAUD_9600 | SERIAL_BAUD_19200, STATUS_INVALID_PARAMETER},
        {115200, SERIAL_BAUD_115200, STATUS_SUCCESS},             /* single bit: up to 115200 */
        {9600, SERIAL_BAUD_115200, STATUS_SUCCESS},
        {75, SERIAL_BAUD_115200, STATUS_SUCCESS},
        {128000, SERIAL_BAUD_115200, STATUS_INVALID_PARAMETER},
        {100000, SERIAL_BAUD_115200, STATUS_INVALID_PARAMETER},   /* non-standard needs SERIAL_BAUD_USER */
        {56000, SERIAL_BAUD_57600, STATUS_SUCCESS},
        {115200, SERIAL_BAUD_57600, STATUS_INVALID_PARAMETER},
        {9600, SERIAL_BAUD_USER, STATUS_SUCCESS},                 /* no maximum */
        {921600, SERIAL_BAUD_USER, STATUS_SUCCESS},
        {0, SERIAL_BAUD_USER, STATUS_INVALID_PARAMETER},
        {9600, 0, STATUS_INVALID_PARAMETER},
    };
    // The rate is printed before std::hex takes effect, so a failure shows the rate in decimal and
    // the mask in hexadecimal.
    for (const auto &c : cases)
        EXPECT_EQ(ORVAMODEM_CheckBaudRate(c.rate, c.mask), c.status) << c.rate << " against " << std::hex << c.mask;
}

/* InitialLineControl by character position. */
TEST(SerialConversions, TheLineControlTextIsReadByCharacterPosition)
{
    // The first character is the data bits, the second the parity, and everything from the third
    // on the stop bits. In "8,N,1" the second is a comma and the rest is "N,1", so just the 8 is
    // taken. The stop bits must match to the end: "8N2 " and "8N1.50" leave them alone. A bad part
    // does not stop the later ones, as "xE" shows.
    const struct {
        const char16_t *text;
        UCHAR wordLength, mask, parity, stopBits;
    } cases[] = {
        {u"8N1", 8, 0xFF, 0, 0},  {u"7E2", 7, 0x7F, 2, 2}, {u"5O1.5", 5, 0x1F, 1, 1}, {u"8,N,1", 8, 0xFF, 9, 9},
        {u"9N1", 9, 9, 0, 0},     {u"8N1.50", 8, 0xFF, 0, 9}, {u"", 9, 9, 9, 9},       {u"6", 6, 0x3F, 9, 9},
        {u"6s", 6, 0x3F, 4, 9},   {u"xE", 9, 9, 2, 9},      {u"8N2 ", 8, 0xFF, 0, 9}, {u"4M2", 9, 9, 3, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(ntm::Narrow(reinterpret_cast<PCWSTR>(c.text)));
        // 9 is no valid result for any of the four, so an output left alone can be told from one
        // that was set. For the text "9N1" the word length would read 9 either way; there the
        // mask, still 9, shows that the digit was not accepted.
        UCHAR wordLength = 9, mask = 9, parity = 9, stopBits = 9;   /* 9: left as it was */
        // The cast works because wchar_t has 16 bits on Windows, the same as char16_t.
        ORVAMODEM_ParseLineControl(reinterpret_cast<PCWSTR>(c.text), &wordLength, &mask, &parity, &stopBits);
        EXPECT_EQ(wordLength, c.wordLength);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(stopBits, c.stopBits);
    }
}

}  // namespace
}  // namespace porttest
