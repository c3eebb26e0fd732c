/* The CDC modem personality's line settings, control lines, breaks and immediate character, from
 * the comm API to the wire of a simulated CDC modem; and what a device without the line requests
 * or one that refuses them gives the application. */
#include "modem_fixture.h"

namespace porttest {
namespace {

using CdcLinesTest = ModemTest;

constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;

TEST_F(CdcLinesTest, TheModemBuildBindsTheCommunicationInterfaceToTheCdcPersonality)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Port(device)->Personality, &CdcModemPersonality);
    EXPECT_EQ(Port(device)->Personality->IoctlTable, CdcSerialIoctlTable);
    EXPECT_EQ(ObjectOf(device)->NotificationClient, &CdcModemNotificationClient);
}

/* The start's copies: EnableCR1146 turns the identity codes on with the data port's identity
 * string, the AT engine's filter and answer time-out are taken from the driver key. */
TEST_F(CdcLinesTest, TheStartTakesTheIdentityStringAndTheAtSettings)
{
    for (ULONG identity : {1u, 0u}) {
        SCOPED_TRACE(identity);
        PDEVICE_OBJECT device =
            Plug(PortPlug().Dword(u"EnableCR1146", identity).Dword(u"EnableAtCmdFilter", 1).Dword(u"AtCmdTimeOutInMs", 750));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Port(device)->At.EnableAtCmdFilter, 1u);
        EXPECT_EQ(Port(device)->At.AtCmdTimeOutInMs, 750u);
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char text[64] = {};
        Outcome o = Control(h, IOCTL_PORT_GET_IDENTITY, nullptr, 0, text, sizeof text);
        if (identity) {
            EXPECT_EQ(o.status, STATUS_SUCCESS);
            EXPECT_EQ(o.information, 44u);
            EXPECT_STREQ(text, "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA");
        } else {
            EXPECT_FALSE(NT_SUCCESS(o.status)) << "no identity codes";
        }
        CloseHandle(h);
        Unplug(device);
    }
}

/* 115200 8E1: the rate goes out with the old line settings, then the new line; the handflow sends
 * the first line state; the DTR and RTS modes send theirs. The open itself raised no DTR. */
TEST_F(CdcLinesTest, SetCommStateEndsInTheLineCodingAndSendsTheFirstLineState)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ClassRequests(device, kSetControlLineState).empty()) << "the first open raises no DTR";
    ASSERT_TRUE(ChangeCommState(h, [](DCB &dcb) {
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = EVENPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }));
    std::vector<ClassRequest> codings = ClassRequests(device, kSetLineCoding);
    ASSERT_EQ(codings.size(), 2u) << "SET_BAUD_RATE, then SET_LINE_CONTROL";
    EXPECT_EQ(codings[1].data, (usbsim::Bytes{0x00, 0xC2, 0x01, 0x00, 0x00, 0x02, 0x08}));
    EXPECT_EQ(ModemOf(device).BaudRate(), 115200u);
    EXPECT_EQ(ModemOf(device).ControlLineHistory(), (std::vector<uint16_t>{3, 3, 3}))
        << "the handflow's first line state, then SET_DTR and SET_RTS";

    /* The same handflow again changes no line: only the DTR and RTS modes send theirs. */
    ASSERT_TRUE(ChangeCommState(h, [](DCB &dcb) { dcb.BaudRate = 9600; }));
    EXPECT_EQ(ModemOf(device).ControlLineHistory().size(), 5u);
    EXPECT_EQ(ModemOf(device).BaudRate(), 9600u);
    CloseHandle(h);
}

/* EscapeCommFunction: each line request carries DTR and RTS as they stand; under a handshake the
 * line is the driver's and the request is refused with nothing sent. */
TEST_F(CdcLinesTest, EscapeCommFunctionSetsTheControlLinesUnlessAHandshakeOwnsThem)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    usbsim::CdcAcmModem &modem = ModemOf(device);
    const struct {
        DWORD function;
        uint16_t lines;
    } steps[] = {{CLRDTR, 0xFF}, {CLRRTS, 0}, {SETDTR, 1}, {SETRTS, 3}, {CLRDTR, 2}, {CLRRTS, 0}};
    for (const auto &s : steps) {
        EXPECT_TRUE(EscapeCommFunction(h, s.function)) << s.function;
        if (s.lines != 0xFF) {
            EXPECT_EQ(modem.ControlLineState(), s.lines) << s.function;
        }
    }
    const size_t sent = modem.ControlLineHistory().size();
    ASSERT_TRUE(ChangeCommState(h, [](DCB &dcb) {
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }));
    const size_t afterHandshake = modem.ControlLineHistory().size();
    EXPECT_EQ(afterHandshake, sent + 1) << "the first handflow sends the line state";
    for (DWORD function : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
        EXPECT_FALSE(EscapeCommFunction(h, function)) << function;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(modem.ControlLineHistory().size(), afterHandshake);
    CloseHandle(h);
}

/* SetCommBreak and ClearCommBreak are SEND_BREAK 0xFFFF and 0; with EnableCR1147 only the local
 * break bit changes. */
TEST_F(CdcLinesTest, BreaksGoToTheDeviceOrStayLocal)
{
    for (ULONG cr1147 : {0u, 1u}) {
        SCOPED_TRACE(cr1147);
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"EnableCR1147", cr1147));
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(SetCommBreak(h));
        SERIAL_STATUS status{};
        EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status).status, STATUS_SUCCESS);
        EXPECT_EQ((status.HoldReasons & SERIAL_TX_WAITING_ON_BREAK) != 0, cr1147 != 0);
        EXPECT_TRUE(ClearCommBreak(h));
        const std::vector<uint16_t> expected = cr1147 ? std::vector<uint16_t>() : std::vector<uint16_t>{0xFFFF, 0};
        EXPECT_EQ(ModemOf(device).Breaks(), expected);
        CloseHandle(h);
        Unplug(device);
    }
}

/* A device without the line requests (ACM capabilities without bit 1) hears nothing: the rate is
 * not stored, the lines change locally only; every call succeeds. */
TEST_F(CdcLinesTest, ADeviceWithoutLineRequestsHearsNothingAndKeepsTheOldRate)
{
    PortPlug plug;
    plug.modem.acmCapabilities = 0x05;
    PDEVICE_OBJECT device = Plug(plug);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB before{};
    before.DCBlength = sizeof before;
    ASSERT_TRUE(GetCommState(h, &before));
    EXPECT_TRUE(ChangeCommState(h, [](DCB &dcb) {
        dcb.BaudRate = 57600;
        dcb.ByteSize = 7;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    }));
    EXPECT_TRUE(EscapeCommFunction(h, SETRTS));
    EXPECT_TRUE(ClassRequests(device, kSetLineCoding).empty());
    EXPECT_TRUE(ClassRequests(device, kSetControlLineState).empty());
    DCB after{};
    after.DCBlength = sizeof after;
    ASSERT_TRUE(GetCommState(h, &after));
    EXPECT_EQ(after.BaudRate, before.BaudRate);
    EXPECT_EQ(after.ByteSize, before.ByteSize);
    DWORD lines = 0;
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof lines).status, STATUS_SUCCESS);
    EXPECT_EQ(lines, (DWORD)(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
    CloseHandle(h);
}

/* A device that stalls the line requests: line coding and control lines still succeed (the
 * setting is kept), a break reports the device's refusal. */
TEST_F(CdcLinesTest, RefusedLineRequestsSucceedButARefusedBreakFails)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    usbsim::Port *usb = UsbPortOf(device);
    usb->Inject(usbsim::Match::Request(kSetLineCoding), usbsim::Fault::Stall(), -1);
    usb->Inject(usbsim::Match::Request(kSetControlLineState), usbsim::Fault::Stall(), -1);
    usb->Inject(usbsim::Match::Request(kSendBreak), usbsim::Fault::Stall(), -1);
    EXPECT_TRUE(ChangeCommState(h, [](DCB &dcb) { dcb.BaudRate = 38400; }));
    EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 38400u);
    EXPECT_FALSE(ClassRequests(device, kSetLineCoding).empty());
    EXPECT_FALSE(SetCommBreak(h));
    CloseHandle(h);
}

/* Short buffers are refused before anything is sent; a rate of 0 and a bad line are refused. */
TEST_F(CdcLinesTest, ShortOrBadSettingsAreRefusedWithNothingSent)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const ULONG zero = 0;
    const SERIAL_LINE_CONTROL nine = {STOP_BIT_1, NO_PARITY, 9};
    const struct {
        ULONG code;
        const void *input;
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, &zero, 3, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_SERIAL_SET_BAUD_RATE, &zero, 4, STATUS_INVALID_PARAMETER},
        {IOCTL_SERIAL_SET_LINE_CONTROL, &nine, 2, STATUS_BUFFER_TOO_SMALL},
        {IOCTL_SERIAL_SET_LINE_CONTROL, &nine, sizeof nine, STATUS_INVALID_PARAMETER},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, &zero, 0, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Control(h, c.code, c.input, c.length, nullptr, 0).status, c.status) << std::hex << c.code;
    EXPECT_TRUE(ClassRequests(device, kSetLineCoding).empty());
    EXPECT_TRUE(OutTransfers(OpenPort{device, h, Port(device), &ModemOf(device), UsbPortOf(device)}).empty());
    CloseHandle(h);
}

/* TransmitCommChar is one 1-byte bulk OUT transfer; while one is outstanding another is refused. */
TEST_F(CdcLinesTest, TransmitCommCharSendsOneByteAndOneAtATime)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OpenPort p{device, h, Port(device), &ModemOf(device), UsbPortOf(device)};
    ASSERT_TRUE(TransmitCommChar(h, 'Z'));
    std::vector<usbsim::LogEntry> out = OutTransfers(p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].outData, (usbsim::Bytes{'Z'}));
    EXPECT_EQ(out[0].urbLength, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    EXPECT_EQ(out[0].transferFlags, 0u);

    p.usb->SetCompletion(usbsim::Match::Pipe(p.modem->DataOut()), usbsim::Completion::Held, 1);
    const char first = 'A';
    std::unique_ptr<PendingRequest> held = Start(h, IOCTL_SERIAL_IMMEDIATE_CHAR, &first, 1, 0);
    EXPECT_FALSE(held->Done());
    EXPECT_FALSE(TransmitCommChar(h, 'B'));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    p.usb->ReleaseHeld();
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    ASSERT_TRUE(held->Done());
    EXPECT_EQ(held->Status(), STATUS_SUCCESS);
    EXPECT_EQ(held->Information(), 0u);
    EXPECT_TRUE(TransmitCommChar(h, 'C'));
    out = OutTransfers(p);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].outData, (usbsim::Bytes{'A'}));
    EXPECT_EQ(out[2].outData, (usbsim::Bytes{'C'}));
    SERIALPERF_STATS stats{};
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats).status, STATUS_SUCCESS);
    EXPECT_EQ(stats.TransmittedCount, 3u);
    CloseHandle(h);
}

/* After the last close the port has forgotten its OUT pipe: an immediate character from the
 * kernel side is cancelled with nothing sent. */
TEST_F(CdcLinesTest, AnImmediateCharacterWithoutAnOutPipeIsCancelled)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ntm::RunUntilIdle();
    ASSERT_EQ(Port(device)->OutPipe, nullptr);
    const UCHAR c = 'X';
    EXPECT_EQ(SendKernelControl(device, IOCTL_SERIAL_IMMEDIATE_CHAR, false, &c, 1, 0).status, STATUS_CANCELLED);
    EXPECT_TRUE(OutTransfers(OpenPort{device, h, Port(device), &ModemOf(device), UsbPortOf(device)}).empty());
}

}  // namespace
}  // namespace porttest
