/* The CDC modem personality's data interface: AT commands and data through WriteFile and ReadFile,
 * the data interface's setting and the IN-pipe reset at the first open, and a data interface
 * without a usable setting. */
#include "modem_fixture.h"

namespace porttest {
namespace {

using CdcDataTest = ModemTest;

DWORD WriteAll(HANDLE h, const std::string &text)
{
    DWORD n = 0;
    OVERLAPPED o{};
    if (!WriteFile(h, text.data(), (DWORD)text.size(), &n, &o))
        GetOverlappedResult(h, &o, &n, TRUE);
    return n;
}

/* The modem answers AT commands in command mode; after CONNECT the port carries data both ways. */
TEST_F(CdcDataTest, AtCommandsAndDataGoThroughWriteFileAndReadFile)
{
    PDEVICE_OBJECT device = Plug();
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OpenPort p{device, h, Port(device), &ModemOf(device), UsbPortOf(device)};
    ASSERT_TRUE(ChangeCommState(h, [](DCB &dcb) { dcb.ByteSize = 8; }));
    p.modem->At().On("ATD*99#", [] {
        usbsim::AtReply r;
        r.result = "CONNECT";
        r.enterDataMode = true;
        return r;
    }());
    const struct {
        const char *command;
        const char *answer;
    } steps[] = {{"AT", "AT\r\r\nOK\r\n"}, {"ATE0", "ATE0\r\r\nOK\r\n"}, {"AT+QM71", "\r\nERROR\r\n"},
                 {"ATD*99#", "\r\nCONNECT\r\n"}};
    for (const auto &s : steps) {
        EXPECT_EQ(WriteAll(h, std::string(s.command) + "\r"), strlen(s.command) + 1);
        ntm::AdvanceTime(20 * ntm::kMillisecond);
        std::vector<uint8_t> got = ReadHeld(p);
        EXPECT_EQ(std::string(got.begin(), got.end()), s.answer) << s.command;
    }
    ASSERT_TRUE(p.modem->InDataMode());
    p.modem->Data().SetLoopback();
    const usbsim::Bytes data = usbsim::DataPump::Pattern(64 * 1024 + 17, 3);   /* ends in a short packet */
    std::unique_ptr<Transfer> read = StartRead(p, (ULONG)data.size());
    std::unique_ptr<Transfer> write = StartWrite(p, data);
    ASSERT_TRUE(ntm::RunUntil([&] { return read->Done() && write->Done(); }, 10 * ntm::kSecond));
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), data);
    CloseHandle(h);
}

/* The first open selects the data interface's first setting with bulk endpoints and resets the IN
 * pipe before the first transfer, unless the Union names more than one data interface. */
TEST_F(CdcDataTest, TheFirstOpenSelectsTheDataSettingAndResetsTheInPipeForOneUnionSlave)
{
    for (bool twoSlaves : {false, true}) {
        SCOPED_TRACE(twoSlaves);
        PortPlug plug;
        plug.modem.dataAlternates = true;
        if (twoSlaves) {
            plug.modem.unionDescriptor = false;
            plug.modem.extraDescriptors = {usbsim::desc::CdcUnion(0, {1, 1})};
        }
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Port(device)->InPipe, nullptr) << "setting 0 has no endpoints";
        EXPECT_EQ(Port(device)->DataInterfaceNumber, 1);
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ntm::AdvanceTime(10 * ntm::kMillisecond);
        EXPECT_EQ(ModemOf(device).Dev()->AlternateSetting(1), 1);
        ASSERT_NE(Port(device)->InPipe, nullptr);
        EXPECT_EQ(Port(device)->InPipe->EndpointAddress, ModemOf(device).DataIn());
        EXPECT_EQ(FirstInFollowsReset(device), !twoSlaves);
        CloseHandle(h);
        ntm::RunUntilIdle();
        EXPECT_EQ(ModemOf(device).Dev()->AlternateSetting(1), 0);
        Unplug(device);
    }
}

/* The line coding's word length masks received data unless SuppressDataMasking keeps all bits. */
TEST_F(CdcDataTest, TheWordLengthMasksReceivedDataUnlessSuppressed)
{
    for (ULONG suppress : {0u, 1u}) {
        SCOPED_TRACE(suppress);
        OpenPort p = PlugAndOpen(PortPlug().Dword(u"SuppressDataMasking", suppress), 7);
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(p.modem->LineCoding()[6], 7);
        Send(p, {0xC1, 0x7F, 0x80});
        const std::vector<uint8_t> expected =
            suppress ? std::vector<uint8_t>{0xC1, 0x7F, 0x80} : std::vector<uint8_t>{0x41, 0x7F, 0x00};
        EXPECT_EQ(ReadHeld(p), expected);
        CloseAndUnplug(p);
    }
}

/* A data interface with interrupt endpoints only has no setting to open: the open fails and
 * leaves nothing behind. */
TEST_F(CdcDataTest, ADataInterfaceWithoutBulkEndpointsCannotBeOpened)
{
    PortPlug plug;
    plug.modem.interruptData = true;
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Port(device)->SideBuffer, nullptr);
    EXPECT_EQ(Port(device)->PersonalityOpenCount, 0);
}

}  // namespace
}  // namespace porttest
