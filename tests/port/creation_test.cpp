/* Creation of a port from its driver key, seen where an application sees it (GetCommState,
 * GetCommProperties) and otherwise in the port's record. */
#include "port_fixture.h"

#include <ntmodel/pnp.h>

namespace porttest {
namespace {

using CreationTest = PortTest;

/* What one creation gives. */
struct Expected {
    // Also fixes the flow limits and the receive queue size an application reads back, so one
    // number is checked in several places.
    ULONG ringSize;
    // A sixteenth plus three quarters of the ring: 512 gives 32 + 384 = 416.
    ULONG highWater;
    ULONG baud;
    UCHAR wordLength;
    // Normally the low wordLength bits, so 7 gives 0x7F and 5 gives 0x1F; SuppressDataMasking
    // makes it 0xFF while the word length stays 7.
    UCHAR dataMask;
    UCHAR parity;
    UCHAR stopBits;
};

// One row of the table: the version code and driver key go in, the expected settings come out.
// Rows that change nothing visible reuse a default constant, which proves the value was ignored or
// brought back to the default.
struct CreationCase {
    const char *name;
    ULONG os;
    PortPlug plug;
    Expected expected;
    std::function<void(PDEVICE_OBJECT)> check;   // what the record shows beyond the line settings
};

// Version codes 4 to 12 get the larger ring: 0xE000 is 57344, and 3584 + 43008 = 46592 is its
// high-water mark.
const Expected kDefaultsInRange{0xE000, 46592, 1200, 7, 0x7F, NO_PARITY, STOP_BIT_1};
// Any other tested code gets 0x4000, or 16384 bytes, with the mark at 1024 + 12288 = 13312. Only
// the ring and its mark differ from the defaults inside the range.
const Expected kDefaultsOutside{0x4000, 13312, 1200, 7, 0x7F, NO_PARITY, STOP_BIT_1};

// Takes the expectation by value, so the shared default constants stay unchanged and the ring and
// baud rate carry over from the base.
Expected With(Expected e, UCHAR wordLength, UCHAR dataMask, UCHAR parity, UCHAR stopBits)
{
    e.wordLength = wordLength;
    e.dataMask = dataMask;
    e.parity = parity;
    e.stopBits = stopBits;
    return e;
}

// The mark is passed in rather than computed, so a row states both numbers independently of the
// port's own formula.
Expected WithRing(Expected e, ULONG ring, ULONG highWater)
{
    e.ringSize = ring;
    e.highWater = highWater;
    return e;
}

Expected WithBaud(Expected e, ULONG baud)
{
    e.baud = baud;
    return e;
}

// Returns the plug itself so that a row can chain further values, as the SuppressDataMasking row
// does.
PortPlug LineControl(const char16_t *text) { return PortPlug().String(u"InitialLineControl", text); }

/* A table over the driver key and the OsVersionCode: ring size and flow limits, baud rate, line
 * control by character position (a malformed or mistyped text keeps the defaults), the capped
 * and folded copies, and the values read and ignored. */
TEST_F(CreationTest, TheDriverKeyAndTheOsVersionCodeSetUpThePort)
{
    // Line control is read by position: character 0 is the data bits, character 1 the parity, and
    // the rest must be exactly a stop-bit text. Each part stands alone, so "9S2" keeps 7 data bits
    // yet takes space parity and two stop bits, and "8,E,2" takes only the 8 because a comma sits
    // where parity belongs. In "8O1.50" the tail "1.50" matches no stop-bit text. A baud rate of
    // 300 comes up to 1200, and the binary bytes 00 4B 00 00 read little-endian as 0x4B00, which
    // is 19200.
    const CreationCase cases[] = {
        {"defaults on code 12", 12, PortPlug(), kDefaultsInRange,
         [](PDEVICE_OBJECT d) {
             // DO_DIRECT_IO is in the mask but not in the expected value, so the check also
             // requires that flag to be clear; other flags are ignored.
             EXPECT_EQ(d->Flags & (DO_BUFFERED_IO | DO_EXCLUSIVE | DO_DIRECT_IO), (ULONG)(DO_BUFFERED_IO | DO_EXCLUSIVE));
             EXPECT_NE(Port(d)->Poller.Irp, nullptr) << "the status poller's IRP on codes 4 to 12";
             EXPECT_EQ(Port(d)->DefaultIoctlTable, DefaultSerialIoctlTable);
             EXPECT_EQ(Port(d)->DefaultIoctlSlotCount, SERIAL_IOCTL_SLOT_COUNT);
         }},
        {"defaults on code 4", 4, PortPlug(), kDefaultsInRange, nullptr},
        {"defaults on code 5", 5, PortPlug(), kDefaultsInRange, nullptr},
        {"defaults on code 13", 13, PortPlug(), kDefaultsOutside,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->Poller.Irp, nullptr) << "no status poller outside 4 to 12"; }},
        {"defaults on code 1", 1, PortPlug(), kDefaultsOutside, nullptr},
        {"ReceiveQueueSize 511 is too small", 12, PortPlug().Dword(u"ReceiveQueueSize", 511), kDefaultsInRange,
         nullptr},
        {"ReceiveQueueSize 512", 12, PortPlug().Dword(u"ReceiveQueueSize", 512), WithRing(kDefaultsInRange, 512, 416),
         nullptr},
        {"ReceiveQueueSize 512 outside the range", 13, PortPlug().Dword(u"ReceiveQueueSize", 512),
         WithRing(kDefaultsOutside, 512, 416), nullptr},
        {"InitialBaudRate 300 is raised", 12, PortPlug().Dword(u"InitialBaudRate", 300), kDefaultsInRange, nullptr},
        {"InitialBaudRate 115200", 12, PortPlug().Dword(u"InitialBaudRate", 115200),
         WithBaud(kDefaultsInRange, 115200), nullptr},
        {"InitialBaudRate of one binary byte", 12, PortPlug().Binary(u"InitialBaudRate", {0xC0}), kDefaultsInRange,
         nullptr},
        {"InitialBaudRate of eight binary bytes counts by the first four", 12,
         PortPlug().Binary(u"InitialBaudRate", {0x00, 0x4B, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
         WithBaud(kDefaultsInRange, 19200), nullptr},
        {"8N1", 12, LineControl(u"8N1"), With(kDefaultsInRange, 8, 0xFF, NO_PARITY, STOP_BIT_1), nullptr},
        {"7E2", 12, LineControl(u"7E2"), With(kDefaultsInRange, 7, 0x7F, EVEN_PARITY, STOP_BITS_2), nullptr},
        {"5O1.5", 12, LineControl(u"5O1.5"), With(kDefaultsInRange, 5, 0x1F, ODD_PARITY, STOP_BITS_1_5), nullptr},
        {"6m2 in lower case", 12, LineControl(u"6m2"), With(kDefaultsInRange, 6, 0x3F, MARK_PARITY, STOP_BITS_2),
         nullptr},
        {"8,E,2 sets only the data bits", 12, LineControl(u"8,E,2"),
         With(kDefaultsInRange, 8, 0xFF, NO_PARITY, STOP_BIT_1), nullptr},
        {"9S2 keeps the word length", 12, LineControl(u"9S2"),
         With(kDefaultsInRange, 7, 0x7F, SPACE_PARITY, STOP_BITS_2), nullptr},
        {"8O1.50 keeps the stop bits", 12, LineControl(u"8O1.50"),
         With(kDefaultsInRange, 8, 0xFF, ODD_PARITY, STOP_BIT_1), nullptr},
        {"8 alone", 12, LineControl(u"8"), With(kDefaultsInRange, 8, 0xFF, NO_PARITY, STOP_BIT_1), nullptr},
        {"an empty text", 12, LineControl(u""), kDefaultsInRange, nullptr},
        {"InitialLineControl as a DWORD keeps the defaults", 12, PortPlug().Dword(u"InitialLineControl", 0x384E31),
         kDefaultsInRange, nullptr},
        {"SuppressDataMasking with 7N1", 12, LineControl(u"7N1").Dword(u"SuppressDataMasking", 1),
         With(kDefaultsInRange, 7, 0xFF, NO_PARITY, STOP_BIT_1), nullptr},
        {"MinGetEncapsulatedSize 8000 is capped", 12, PortPlug().Dword(u"MinGetEncapsulatedSize", 8000),
         kDefaultsInRange, [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->MinGetEncapsulatedSize, 4096u); }},
        {"MinGetEncapsulatedSize by default", 12, PortPlug(), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->MinGetEncapsulatedSize, 1024u); }},
        {"OverrideTimeoutDelayMS 10 gives 50 ms", 12, PortPlug().Dword(u"OverrideTimeoutDelayMS", 10),
         kDefaultsInRange, [](PDEVICE_OBJECT d) { EXPECT_EQ(Fdo(d)->UrbTimeout, 50 * ntm::kMillisecond); }},
        {"OverrideTimeoutDelayMS 0 present gives 50 ms", 12, PortPlug().Dword(u"OverrideTimeoutDelayMS", 0),
         kDefaultsInRange, [](PDEVICE_OBJECT d) { EXPECT_EQ(Fdo(d)->UrbTimeout, 50 * ntm::kMillisecond); }},
        {"OverrideTimeoutDelayMS absent leaves the framework's time-out", 12,
         PortPlug().Dword(u"EnableCUSBDTimeout", 700), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Fdo(d)->UrbTimeout, 700 * ntm::kMillisecond); }},
        {"EnableSuspendHibernateHeuristics 0x80000004 on code 4", 4,
         PortPlug().Dword(u"EnableSuspendHibernateHeuristics", 0x80000004), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->EnableSuspendHibernateHeuristics, 0x80000004u); }},
        {"EnableSuspendHibernateHeuristics 0x80000004 on code 5", 5,
         PortPlug().Dword(u"EnableSuspendHibernateHeuristics", 0x80000004), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->EnableSuspendHibernateHeuristics, 0x80000005u); }},
        {"AllowSuspendWhileOpen only folds into bit 0", 12, PortPlug().Dword(u"AllowSuspendWhileOpen", 1),
         kDefaultsInRange, [](PDEVICE_OBJECT d) {
             // The heuristics value is absent from this key, so its 1 comes entirely from the
             // fold, while AllowSuspendWhileOpen keeps its own copy.
             EXPECT_EQ(Port(d)->EnableSuspendHibernateHeuristics, 1u);
             EXPECT_EQ(Port(d)->AllowSuspendWhileOpen, 1u);
         }},
        {"EnableSurpriseRemovalHeuristics always has bit 0", 12,
         PortPlug().Dword(u"EnableSurpriseRemovalHeuristics", 4), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->EnableSurpriseRemovalHeuristics, 5u); }},
        {"WantClearFeaturePriorToClassOpen clears the open order", 12,
         PortPlug().Dword(u"WantClearFeaturePriorToClassOpen", 1), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_FALSE(Port(d)->OpenOrder); }},
        {"the open order by default", 12, PortPlug(), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_TRUE(Port(d)->OpenOrder); }},
        /* Receive-stream reception is not built: the values are kept and the ring stays as allocated. */
        {"EnableRxBulkStream with 5 stream objects", 12,
         PortPlug().Dword(u"EnableRxBulkStream", 1).Dword(u"nRxBulkStreamObjects", 5), kDefaultsInRange,
         [](PDEVICE_OBJECT d) {
             // 5 lies within the limits 2 to 31 and is kept as given; the next two rows show 40
             // becoming 31 and 0 becoming 2.
             EXPECT_EQ(Port(d)->ReceiveStreamCount, 5u);
             EXPECT_EQ(Port(d)->ReceiveStream, nullptr);
         }},
        {"nRxBulkStreamObjects above 31 is clamped", 12,
         PortPlug().Dword(u"EnableRxBulkStream", 1).Dword(u"nRxBulkStreamObjects", 40), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->ReceiveStreamCount, 31u); }},
        {"nRxBulkStreamObjects below 2 is clamped", 12,
         PortPlug().Dword(u"EnableRxBulkStream", 1).Dword(u"nRxBulkStreamObjects", 0), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_EQ(Port(d)->ReceiveStreamCount, 2u); }},
        {"selective suspend with the idle-check heuristics", 12,
         PortPlug().Dword(u"EnableSelectiveSuspend", 1).Dword(u"EnableSelectiveSuspendHeuristics", 1),
         kDefaultsInRange, [](PDEVICE_OBJECT d) {
             // The idle callback and the close-processing mode are set together, and only when
             // both values are present; the next row leaves selective suspend out and expects
             // neither.
             EXPECT_EQ(Fdo(d)->SsIsIdle, ORVAMODEM_IsPortIdle);
             EXPECT_EQ(Port(d)->EnableCloseProcessingHeuristics, (ULONG)CLOSE_PROCESSING_IDLE_CHECK);
             EXPECT_EQ(Port(d)->EnableOpenCloseNotificationControl, 1u) << "forced on with selective suspend";
         }},
        {"the idle-check heuristics without selective suspend", 12,
         PortPlug().Dword(u"EnableSelectiveSuspendHeuristics", 1).Dword(u"EnableOpenCloseNotificationControl", 0),
         kDefaultsInRange, [](PDEVICE_OBJECT d) {
             EXPECT_NE(Fdo(d)->SsIsIdle, ORVAMODEM_IsPortIdle);
             EXPECT_EQ(Port(d)->EnableCloseProcessingHeuristics, 0u);
             // The key's explicit 0 survives here because nothing forces the control on without
             // selective suspend.
             EXPECT_EQ(Port(d)->EnableOpenCloseNotificationControl, 0u);
         }},
        {"AltModemStatus", 12, PortPlug().Dword(u"AltModemStatus", 7), kDefaultsInRange,
         [](PDEVICE_OBJECT d) { EXPECT_TRUE(Port(d)->AltModemStatus); }},
    };
    for (const CreationCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the plug, since creation picks the ring size and decides on the poller
        // from this code.
        ntm::SetOsVersionCode(c.os);
        PDEVICE_OBJECT device = Plug(c.plug);
        // Ends the whole test at the first port that fails to appear, because the record lookups
        // below need a device.
        ASSERT_NE(device, nullptr) << StatusText(addStatus_);
        const Expected &e = c.expected;
        PortExtension *port = Port(device);
        EXPECT_EQ(port->RingSize, e.ringSize);
        EXPECT_EQ(port->HighWaterMark, e.highWater);
        EXPECT_EQ(port->DataMask, e.dataMask);
        // End lies one past the last byte, so the difference is the full ring size and not one
        // less.
        EXPECT_EQ(port->Ring->End - port->Ring->Base, (ptrdiff_t)e.ringSize);
        // Runs before the open, so it sees the record as creation left it. Rows with nullptr hold
        // an empty function, which tests false and is skipped.
        if (c.check)
            c.check(device);

        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // GetCommState needs the length filled in beforehand; the zeroed rest ensures that the
        // values compared below come from the port.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(h, &dcb));
        EXPECT_EQ(dcb.BaudRate, e.baud);
        EXPECT_EQ(dcb.ByteSize, e.wordLength);
        EXPECT_EQ(dcb.Parity, e.parity);
        EXPECT_EQ(dcb.StopBits, e.stopBits);
        // The limits follow the ring actually allocated: 0xE000 gives 28672 and 7168, while a
        // 512-byte ring gives 256 and 64.
        EXPECT_EQ(dcb.XonLim, e.ringSize / 2);
        EXPECT_EQ(dcb.XoffLim, e.ringSize / 8);
        EXPECT_EQ(dcb.fDtrControl, (DWORD)DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
        EXPECT_EQ(dcb.XonChar, 0x11);
        EXPECT_EQ(dcb.XoffChar, 0x13);
        COMMPROP properties{};
        ASSERT_TRUE(GetCommProperties(h, &properties));
        EXPECT_EQ(properties.dwCurrentRxQueue, e.ringSize);
        EXPECT_TRUE(CloseHandle(h));
        // Each row removes its port, after closing the handle, so the next one is created afresh
        // under its own version code.
        Unplug(device);
    }
}

/* Values of another type than the reader takes fail the creation; a ring no pool could hold is an
 * allocation failure; nothing of the port is left either way. */
TEST_F(CreationTest, AParameterOfAnotherTypeOrARingTooLargeFailsTheAddDevice)
{
    struct BadCase {
        const char *name;
        PortPlug plug;
        NTSTATUS status;
    };
    // Type and length both matter. A DWORD value must have its full four bytes, whereas binary
    // data may be shorter as long as it isn't empty: the table above accepts a single byte. The
    // wrong type is fatal for these numeric values, unlike InitialLineControl, where it merely
    // keeps the defaults. The ring size 0xFFFFFFFF passes the lower limit of 512 and fails only at
    // the allocation, hence the different status.
    const BadCase cases[] = {
        {"a text parameter", PortPlug().String(u"InitialBaudRate", u"9600"), STATUS_UNSUCCESSFUL},
        {"an empty binary parameter", PortPlug().Binary(u"EnableCR1146", {}), STATUS_UNSUCCESSFUL},
        {"a DWORD of two bytes", PortPlug().Raw(u"ReceiveQueueSize", REG_DWORD, {0x00, 0x02}), STATUS_UNSUCCESSFUL},
        {"ReceiveQueueSize 0xFFFFFFFF", PortPlug().Dword(u"ReceiveQueueSize", 0xFFFFFFFF),
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT device = Plug(c.plug);
        EXPECT_EQ(addStatus_, c.status) << StatusText(addStatus_);
        // The expectations don't stop the loop, so a port created against expectation is removed
        // here; otherwise its pool would spoil the count below and the following rows.
        if (device != nullptr)
            Unplug(device);
        // Checked after every row, so a leftover block is reported under the name of the case that
        // caused it.
        EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), 0u);
    }
}

}  // namespace
}  // namespace porttest
