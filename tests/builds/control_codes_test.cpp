/*
 * The five control codes the plain ports handle themselves, through DeviceIoControl and the comm
 * API, on both builds: GET_PROPERTIES gives the first 64 bytes of the build's constant, the rate and
 * line settings are checked against it and kept without a request to the device, GET_MODEMSTATUS
 * reports the line-state word, IMMEDIATE_CHAR is one 1-byte bulk OUT transfer at a time. And the
 * identity codes, which only the diagnostic port with EnableCR1146 answers.
 */
#include "builds_fixture.h"

#include <port/dispatch.h>

namespace buildtest {
namespace {

using ControlCodesTest = BuildsTest;

// Copies the memory as it lies, so a structure or number becomes the exact input buffer of a
// control.
usbsim::Bytes Bytes(const void *data, size_t length)
{
    const auto *b = static_cast<const uint8_t *>(data);
    return usbsim::Bytes(b, b + length);
}

// The arguments follow the field order of SERIAL_LINE_CONTROL, which is not the usual
// data-parity-stop order: 7 data bits, even parity and 2 stop bits give 02 02 07. Nothing is
// checked here, so that invalid settings can reach the driver.
usbsim::Bytes Line(UCHAR stopBits, UCHAR parity, UCHAR wordLength)
{
    SERIAL_LINE_CONTROL line{stopBits, parity, wordLength};
    return Bytes(&line, sizeof line);
}

usbsim::Bytes Rate(ULONG rate) { return Bytes(&rate, sizeof rate); }

// Reads a little-endian value: 00 10 00 00 gives 4096. The top byte is widened to ULONG before the
// shift so that it can't land in an int's sign bit. The caller must have four bytes from that
// offset on.
ULONG U32(const std::vector<uint8_t> &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (ULONG)b[at + 3] << 24; }

// One control and its expected result; the length of the output buffer is part of the case, since
// several rows test a buffer that is one byte short.
struct ControlCase {
    const char *name;
    ULONG code;
    usbsim::Bytes input;
    ULONG outputLength;
    NTSTATUS status;
    ULONG information;
    // Looks at the output or the port's state after the call. Null where status and byte count
    // already say all.
    std::function<void(Build, const std::vector<uint8_t> &, PortExtension *)> check;
};

// The rows run in order on one open handle per build, so a setting that is accepted stays in force
// for the rows after it.
TEST_F(ControlCodesTest, TheFiveHandlersAsOneTable)
{
    // Each short buffer sits just under its limit: 63 of 64 bytes for the properties, 3 of 4 for a
    // ULONG, 2 of 3 for the line settings and none for the single character.
    const ControlCase cases[] = {
        {"GET_PROPERTIES into 63 bytes", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL, 0, nullptr},
        {"GET_PROPERTIES into 100 bytes: the first 64", IOCTL_SERIAL_GET_PROPERTIES, {}, 100, STATUS_SUCCESS, 64,
         [](Build build, const std::vector<uint8_t> &out, PortExtension *) {
             // The length field still says 100, although only 64 bytes are returned: the structure
             // is cut, not rewritten to fit.
             EXPECT_EQ(out[0] | out[1] << 8, 100) << "PacketLength of the template";
             EXPECT_EQ(out[2] | out[3] << 8, 2);
             EXPECT_EQ(U32(out, 12), 4096u) << "MaxTxQueue";
             EXPECT_EQ(U32(out, 16), 4096u) << "MaxRxQueue";
             EXPECT_EQ(U32(out, 20), (ULONG)SERIAL_BAUD_USER);
             EXPECT_EQ(U32(out, 36), 0x1007FFFFu);
             // Offset 40 is SettableData of SERIAL_COMMPROP. 0x000F has the bits for 5, 6, 7 and 8
             // data bits and not the one for 16 (0x10), in line with the row that refuses 16.
             EXPECT_EQ(out[40] | out[41] << 8, 0x000F);
             // Offset 42 is SettableStopParity: the low byte 0x07 offers three stop-bit settings
             // and the high byte 0x1F five parities, codes 0 to 4. The rows for StopBits 3 and
             // parity 5 are the first codes beyond them.
             EXPECT_EQ(out[42] | out[43] << 8, 0x1F07);
             // The two letters are 16-bit characters at offset 60, so each is followed by a zero
             // byte, and the second ends exactly at byte 64.
             const char *provider = build == Build::Obex ? "WM" : "VE";
             EXPECT_EQ(out[60], provider[0]);
             EXPECT_EQ(out[61], 0);
             EXPECT_EQ(out[62], provider[1]);
             EXPECT_EQ(out[63], 0);
             // The 36 bytes past the returned 64 must still hold the zeros the test put there.
             EXPECT_EQ(std::vector<uint8_t>(out.begin() + 64, out.end()), std::vector<uint8_t>(36, 0));
         }},
        {"SET_BAUD_RATE 0", IOCTL_SERIAL_SET_BAUD_RATE, Rate(0), 0, STATUS_INVALID_PARAMETER, 0, nullptr},
        {"SET_BAUD_RATE in 3 bytes", IOCTL_SERIAL_SET_BAUD_RATE, usbsim::Bytes{0x80, 0x25, 0}, 0,
         STATUS_BUFFER_TOO_SMALL, 0, nullptr},
        {"SET_BAUD_RATE 1234567 is kept", IOCTL_SERIAL_SET_BAUD_RATE, Rate(1234567), 0, STATUS_SUCCESS, 0,
         [](Build, const std::vector<uint8_t> &, PortExtension *port) { EXPECT_EQ(port->BaudRate, 1234567u); }},
        {"SET_LINE_CONTROL 16 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, NO_PARITY, 16), 0,
         STATUS_INVALID_PARAMETER, 0, nullptr},
        {"SET_LINE_CONTROL StopBits 3", IOCTL_SERIAL_SET_LINE_CONTROL, Line(3, NO_PARITY, 8), 0,
         STATUS_INVALID_PARAMETER, 0, nullptr},
        {"SET_LINE_CONTROL StopBits 4", IOCTL_SERIAL_SET_LINE_CONTROL, Line(4, NO_PARITY, 8), 0,
         STATUS_INVALID_PARAMETER, 0, nullptr},
        {"SET_LINE_CONTROL parity 5", IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, 5, 8), 0,
         STATUS_INVALID_PARAMETER, 0, nullptr},
        {"SET_LINE_CONTROL in 2 bytes", IOCTL_SERIAL_SET_LINE_CONTROL, usbsim::Bytes{0, 0}, 0, STATUS_BUFFER_TOO_SMALL,
         0, nullptr},
        {"SET_LINE_CONTROL 7 data bits, even parity, 2 stop bits", IOCTL_SERIAL_SET_LINE_CONTROL,
         Line(STOP_BITS_2, EVEN_PARITY, 7), 0, STATUS_SUCCESS, 0,
         [](Build, const std::vector<uint8_t> &, PortExtension *port) {
             EXPECT_EQ(port->WordLength, 7);
             EXPECT_EQ(port->ParityCode, EVEN_PARITY);
             EXPECT_EQ(port->StopBitsCode, STOP_BITS_2);
             // The mask follows from the word length: 7 bits give (1 << 7) - 1 = 0x7F.
             EXPECT_EQ(port->DataMask, 0x7F);
         }},
        {"GET_MODEMSTATUS into 3 bytes", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, nullptr},
        {"IMMEDIATE_CHAR without a byte", IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, STATUS_BUFFER_TOO_SMALL, 0, nullptr},
    };
    for (Build build : {Build::Obex, Build::Hsdp}) {
        BuiltPort *p = Plug(build);
        ASSERT_TRUE(p->Started());
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        for (const ControlCase &c : cases) {
            SCOPED_TRACE(std::string(ServiceOf(build)) + ": " + c.name);
            // Taken anew for each row, so that traffic from the plug and the open is not counted
            // against it.
            const size_t logged = p->Log().size();
            std::vector<uint8_t> output(c.outputLength, 0);
            // An empty input or output is passed as a null pointer with length 0.
            Outcome o = Control(p->handle, c.code, c.input.empty() ? nullptr : c.input.data(), (ULONG)c.input.size(),
                                output.empty() ? nullptr : output.data(), (ULONG)output.size());
            EXPECT_EQ(o.status, c.status) << StatusText(o.status);
            EXPECT_EQ(o.information, c.information);
            if (c.check)
                c.check(build, output, p->Port());
            // The whole log is compared, not just class and vendor requests, so a bulk transfer
            // from the refused IMMEDIATE_CHAR would show too.
            EXPECT_EQ(p->Log().size(), logged) << "nothing reaches the device";
        }
        /* The comm API's way to the same handlers: the rate and the line read back as set. */
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(p->handle, &dcb));
        // Apart from the rate, these differ from what the table left behind (even parity, 2 stop
        // bits), so the values read back must come from this call.
        dcb.BaudRate = 1234567;
        dcb.ByteSize = 7;
        dcb.Parity = MARKPARITY;
        dcb.StopBits = ONE5STOPBITS;
        EXPECT_TRUE(SetCommState(p->handle, &dcb));
        // A separate structure, so that the values compared can't be left over from the one that
        // was set.
        DCB back{};
        back.DCBlength = sizeof back;
        ASSERT_TRUE(GetCommState(p->handle, &back));
        EXPECT_EQ(back.BaudRate, 1234567u);
        EXPECT_EQ(back.ByteSize, 7);
        EXPECT_EQ(back.Parity, MARKPARITY);
        EXPECT_EQ(back.StopBits, ONE5STOPBITS);
        // Only the data bits change from the accepted settings, so the refusal can have no other
        // cause.
        dcb.ByteSize = 16;
        EXPECT_FALSE(SetCommState(p->handle, &dcb)) << "16 data bits are not settable";
        // Covers the port's whole life so far, including the open and the accepted settings.
        EXPECT_TRUE(ClassOrVendorRequests(p).empty());
        Close(p);
        Unplug(p);
    }
}

/* Received bytes are masked to the word length, unless SuppressDataMasking. */
TEST_F(ControlCodesTest, SevenDataBitsMaskWhatIsReceived)
{
    // With the mask 0x7F, 0x41 stays, 0xC1 becomes 0x41, 0xFF becomes 0x7F and 0x80 becomes 0x00.
    // The last shows that a byte masked to zero is still delivered.
    const usbsim::Bytes sent = {0x41, 0xC1, 0xFF, 0x80};
    for (Build build : {Build::Obex, Build::Hsdp}) {
        for (ULONG suppress : {0u, 1u}) {
            SCOPED_TRACE(std::string(ServiceOf(build)) + (suppress ? ", SuppressDataMasking" : ""));
            BuildPlug plug;
            plug.build = build;
            // Set before Plug, because the value reaches the driver through the installation and
            // not through the open port.
            plug.Dword(u"SuppressDataMasking", suppress);
            BuiltPort *p = Plug(plug);
            ASSERT_TRUE(p->Started());
            ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
            const usbsim::Bytes line = Line(STOP_BIT_1, NO_PARITY, 7);
            // Set explicitly, so the test does not rest on the word length the port starts with.
            ASSERT_EQ(Control(p->handle, IOCTL_SERIAL_SET_LINE_CONTROL, line.data(), (ULONG)line.size(), nullptr, 0)
                          .status,
                      STATUS_SUCCESS);
            p->Dev().Send(p->DataIn(), sent, usbsim::Terminate::None);
            // Read waits for all four bytes; masking changes values and not the count.
            EXPECT_EQ(Read(p->handle, sent.size()),
                      suppress ? sent : usbsim::Bytes({0x41, 0x41, 0x7F, 0x00}));
            Close(p);
            Unplug(p);
        }
    }
}

/* The modem status is the line-state word's low byte passed whole to the status update: the first
 * read after start reports CTS and DSR with their change bits (0x33) and completes a wait for
 * them; DTR and RTS, bits 0 and 1 of that byte, land where the change bits are. */
TEST_F(ControlCodesTest, GetModemStatusReportsTheLineStateWord)
{
    for (Build build : {Build::Obex, Build::Hsdp}) {
        SCOPED_TRACE(ServiceOf(build));
        BuiltPort *p = Plug(build);
        ASSERT_TRUE(p->Started());
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        // Starts from all ones, so a call that reports success without writing the value fails the
        // comparison. It uses EXPECT because a fatal assertion can't be used in a function that
        // returns a value.
        auto status = [&] {
            ULONG value = 0xFFFFFFFF;
            Outcome o = Control(p->handle, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &value, sizeof value);
            EXPECT_EQ(o.status, STATUS_SUCCESS);
            EXPECT_EQ(o.information, sizeof value);
            return value;
        };
        const ULONG mask = SERIAL_EV_CTS | SERIAL_EV_DSR;
        // The mask must be in place before the wait is started, as the wait is for the events it
        // names.
        ASSERT_EQ(Control(p->handle, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0).status, STATUS_SUCCESS);
        std::unique_ptr<PendingRequest> wait = Start(p->handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
        // The wait stays pending although CTS and DSR are already on in the line state: it is the
        // status read below that completes it.
        ASSERT_FALSE(wait->Done()) << "nothing changed yet";

        // 0x33 is 0x10 for CTS and 0x20 for DSR, with 0x01 for DTR and 0x02 for RTS.
        EXPECT_EQ(p->Port()->LineState & 0xFF, 0x33u) << "DTR and RTS on after the open, CTS and DSR from the start";
        EXPECT_EQ(status(), 0x33u);
        ntm::RunUntilIdle();
        ASSERT_TRUE(wait->Done());
        EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
        // Both events are reported by one completion: 0x08 for CTS and 0x10 for DSR make 0x18.
        EXPECT_EQ(U32(wait->output, 0), mask);
        EXPECT_EQ(status(), 0x33u) << "unchanged";

        EXPECT_TRUE(EscapeCommFunction(p->handle, CLRDTR));
        EXPECT_TRUE(EscapeCommFunction(p->handle, CLRRTS));
        // Only the two low bits go, 0x33 to 0x30; CTS and DSR do not follow DTR and RTS.
        EXPECT_EQ(status(), 0x30u) << "DTR and RTS off";
        EXPECT_TRUE(EscapeCommFunction(p->handle, SETDTR));
        EXPECT_TRUE(EscapeCommFunction(p->handle, SETRTS));
        // The result depends on the earlier reads as well as on the lines: DTR and RTS are on here
        // as they were at the first read, which gave 0x33. Moving or adding a status read can
        // therefore change what is expected.
        EXPECT_EQ(status(), 0x30u) << "on again: lines unchanged, so no change bit is set";
        DWORD lines = 0;
        EXPECT_TRUE(GetCommModemStatus(p->handle, &lines));
        // CTS (0x10) and DSR (0x20) together are the same 0x30 that the direct control returned.
        EXPECT_EQ(lines, (DWORD)(MS_CTS_ON | MS_DSR_ON));
        EXPECT_TRUE(ClassOrVendorRequests(p).empty());
        Close(p);
        Unplug(p);
    }
}

/* One immediate character is one 1-byte bulk OUT transfer on the request; while the hub holds it a
 * second is refused, and once it is done the next one goes. */
TEST_F(ControlCodesTest, OneImmediateCharacterAtATime)
{
    for (Build build : {Build::Obex, Build::Hsdp}) {
        SCOPED_TRACE(ServiceOf(build));
        BuiltPort *p = Plug(build);
        ASSERT_TRUE(p->Started());
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        // The function narrows the match to transfers, so a reset of the same pipe would not be
        // held.
        usbsim::Match out = usbsim::Match::Pipe(p->DataOut());
        out.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        p->usb->SetCompletion(out, usbsim::Completion::Held, 1);
        // Three different values, so the log shows which characters went out.
        const UCHAR first = 0x11, second = 0x22, third = 0x33;
        std::unique_ptr<PendingRequest> held = Start(p->handle, IOCTL_SERIAL_IMMEDIATE_CHAR, &first, 1, 0);
        EXPECT_FALSE(held->Done());
        // Shows that the request is waiting at the hub, and not merely unfinished somewhere in the
        // driver.
        EXPECT_EQ(p->usb->HeldCount(), 1u);
        // Control waits for its result, so the refusal has to be immediate; a second character
        // queued behind the held one would never return here.
        EXPECT_EQ(Control(p->handle, IOCTL_SERIAL_IMMEDIATE_CHAR, &second, 1, nullptr, 0).status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(p->usb->ReleaseHeld(), 1u);
        // The wait is limited, so a lost completion fails the test instead of hanging it.
        ASSERT_TRUE(ntm::RunUntil([&] { return held->Done(); }, ntm::kSecond));
        EXPECT_EQ(held->Status(), STATUS_SUCCESS);
        // Completes with no further release, so the hold no longer applies.
        EXPECT_EQ(Control(p->handle, IOCTL_SERIAL_IMMEDIATE_CHAR, &third, 1, nullptr, 0).status, STATUS_SUCCESS);
        std::vector<usbsim::LogEntry> sent = Transfers(p, p->DataOut());
        // Two transfers for three requests: the refused character left no trace. The count is
        // asserted before the entries are indexed.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].outData, usbsim::Bytes{first});
        EXPECT_EQ(sent[1].outData, usbsim::Bytes{third});
        EXPECT_EQ(sent[0].transferFlags, 0u);
        // The device's own record must agree with the hub's log, in content and in order.
        EXPECT_EQ(p->Dev().ReceivedBytes(p->DataOut()), (usbsim::Bytes{first, third}));
        Close(p);
        Unplug(p);
    }
}

// The cases cover each condition alone and both together: the driver-key value on the OBEX build
// is not enough, nor is the diagnostic build with the value 0.
struct IdentityCase {
    const char *name;
    Build build;
    ULONG cr1146;
    bool answers;
};

/* GET_IDENTITY answers the 44-byte string and WAIT_DETACH is held until the handle's cleanup, on
 * the diagnostic port with EnableCR1146 only. */
TEST_F(ControlCodesTest, TheIdentityCodesAnswerOnlyOnTheDiagnosticPortWithEnableCR1146)
{
    const IdentityCase cases[] = {
        {"hsdp with EnableCR1146", Build::Hsdp, 1, true},
        {"hsdp without", Build::Hsdp, 0, false},
        {"obex with EnableCR1146", Build::Obex, 1, false},
    };
    // The braced GUID has 38 characters and ":DATA" has 5; with the terminating zero that makes
    // the 44 bytes expected below.
    const std::string identity = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA";
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuildPlug plug;
        plug.build = c.build;
        plug.Dword(u"EnableCR1146", c.cr1146);
        BuiltPort *p = Plug(plug);
        ASSERT_TRUE(p->Started());
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        // Filled with a nonzero byte, so that the zero which ends the string must have been
        // written by the port.
        std::vector<uint8_t> out(64, 0xEE);
        Outcome o = Control(p->handle, IOCTL_PORT_GET_IDENTITY, nullptr, 0, out.data(), (ULONG)out.size());
        // Started in every case before the branch, since a refused wait must complete by itself
        // and an accepted one must not.
        std::unique_ptr<PendingRequest> wait = Start(p->handle, IOCTL_PORT_WAIT_DETACH, nullptr, 0, sizeof(ULONG));
        if (c.answers) {
            EXPECT_EQ(o.status, STATUS_SUCCESS);
            ASSERT_EQ(o.information, 44u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data())), identity);
            EXPECT_FALSE(wait->Done()) << "held";
            Close(p);
            // Close also runs the model until idle, so the cancellation has been carried through
            // by the time it returns.
            ASSERT_TRUE(wait->Done()) << "until the cleanup";
            EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
        } else {
            EXPECT_EQ(o.status, STATUS_INVALID_DEVICE_REQUEST) << StatusText(o.status);
            // Already done while the handle is open, which tells a refusal from a wait ended by
            // the cleanup.
            ASSERT_TRUE(wait->Done());
            EXPECT_EQ(wait->Status(), STATUS_INVALID_DEVICE_REQUEST) << StatusText(wait->Status());
            Close(p);
        }
        Unplug(p);
    }
}

}  // namespace
}  // namespace buildtest
