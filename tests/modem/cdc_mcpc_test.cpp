/* The CDC modem personality on MCPC handsets: the descriptor check, the start-up handshake, the
 * byte-padding query and the driver-key value, padded writes and the receive trailer, the stop
 * request, and the operational link and mode of a subclass-0x88 handset across sleep and wake. */
#include "modem_fixture.h"

namespace porttest {
namespace {

using CdcMcpcTest = ModemTest;
using Codes = std::vector<uint8_t>;

constexpr uint8_t kHandshake = 0xFE;
constexpr uint8_t kStop = 0xFF;
constexpr uint8_t kPaddingQuery = 0x81;
constexpr uint8_t kLink = 0x62;
constexpr uint8_t kRelease = 0x63;
constexpr uint8_t kMode = 0x60;

/* An MDLM descriptor of another GUID. */
usbsim::Bytes OtherMdlm()
{
    static const uint8_t other[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                      0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5E};
    return usbsim::desc::CdcMdlm(other);
}

struct HandshakeCase {
    const char *name;
    std::function<void(PortPlug &)> setUp;
    Codes requests;        /* the MCPC requests of the start, in order */
    bool mcpcMode;         /* transmit data is padded */
};

/* The handshake decides the MCPC mode; the byte-padding query follows it whatever its outcome,
 * unless DisableCR1010 turns both off or the descriptors never turned byte padding on. */
TEST_F(CdcMcpcTest, TheHandshakeDecidesTheMcpcMode)
{
    const HandshakeCase cases[] = {
        {"right answer", [](PortPlug &) {}, {kHandshake, kPaddingQuery}, true},
        {"one character wrong", [](PortPlug &p) { p.modem.mcpc.handshake = {'Q', 'M', '7', '2'}; },
         {kHandshake, kPaddingQuery}, false},
        {"short answer", [](PortPlug &p) { p.modem.mcpc.handshake = {'Q', 'M'}; }, {kHandshake, kPaddingQuery}, false},
        {"DisableCR1010", [](PortPlug &p) { p.Dword(u"DisableCR1010", 1); }, {}, false},
        {"another GUID", [](PortPlug &p) { p.modem.extraDescriptors[0] = OtherMdlm(); }, {}, false},
        {"MDLM descriptor cut short",
         [](PortPlug &p) { p.modem.extraDescriptors[0] = usbsim::Bytes(p.modem.extraDescriptors[0].begin(),
                                                                       p.modem.extraDescriptors[0].end() - 1);
                           p.modem.extraDescriptors[0][0] = 20; },
         {}, false},
        {"Detail cut short", [](PortPlug &p) { p.modem.extraDescriptors[1] = usbsim::desc::CdcMdlmDetail(0, {0x01}); },
         {}, false},
        {"Detail of another GUID descriptor",
         [](PortPlug &p) { p.modem.extraDescriptors[1] = usbsim::desc::CdcMdlmDetail(1, {0x01, 0x11}); }, {}, false},
        {"no MDLM descriptor", [](PortPlug &p) { p.modem.extraDescriptors.clear(); }, {}, false},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortPlug plug;
        plug.modem = McpcModem();
        c.setUp(plug);
        OpenPort p = PlugAndOpen(plug);
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(McpcCodes(*p.modem), c.requests);
        EXPECT_EQ(p.port->BytePadding != 0, c.mcpcMode);
        const usbsim::Bytes data = usbsim::DataPump::Pattern(9);
        DWORD n = 0;
        OVERLAPPED o{};
        ASSERT_TRUE(WriteFile(p.handle, data.data(), (DWORD)data.size(), &n, &o) ||
                    GetOverlappedResult(p.handle, &o, &n, TRUE));
        ntm::RunUntilIdle();
        EXPECT_EQ(n, data.size());
        EXPECT_EQ(p.modem->Data().SinkData(), data) << "the modem takes what it was sent";
        const usbsim::Bytes raw = p.modem->Dev()->ReceivedBytes(p.modem->DataOut());
        EXPECT_EQ(raw.size(), c.mcpcMode ? 9u + 2 * 5 : 9u) << "four groups of two bytes and one of one, padded";
        CloseAndUnplug(p);
    }
}

struct PaddingCase {
    const char *name;
    uint8_t control, data;
    std::optional<ULONG> feature;   /* EnableBytePaddingFeature in the driver key */
    std::optional<uint8_t> answer;  /* the device's answer to 0x81; none: a stall */
    Codes requests;
    bool mcpcMode;
    bool receivePadding;
};

/* The Detail's capabilities, EnableBytePaddingFeature and the device's answer to 0x81 decide the
 * byte padding of received data; the MCPC mode needs control and data bit 0. */
TEST_F(CdcMcpcTest, CapabilitiesTheDriverKeyAndTheQueryDecideTheBytePadding)
{
    const PaddingCase cases[] = {
        {"both capabilities", 0x01, 0x11, std::nullopt, 0x01, {kHandshake, kPaddingQuery}, true, true},
        {"the device answers 0", 0x01, 0x11, std::nullopt, 0x00, {kHandshake, kPaddingQuery}, true, false},
        {"the device stalls the query", 0x01, 0x11, std::nullopt, std::nullopt, {kHandshake, kPaddingQuery}, true, false},
        {"no padding capability, no value", 0x01, 0x01, std::nullopt, 0x01, {kHandshake}, true, false},
        {"no padding capability, value 1", 0x01, 0x01, 1u, 0x01, {kHandshake, kPaddingQuery}, true, true},
        {"no padding capability, value 0", 0x01, 0x01, 0u, 0x01, {kHandshake}, true, false},
        {"padding without MCPC data", 0x01, 0x10, std::nullopt, 0x01, {kPaddingQuery}, false, true},
        {"no control capability, value 1", 0x00, 0x11, 1u, 0x01, {kPaddingQuery}, false, true},
        {"no control capability, no value", 0x00, 0x11, std::nullopt, 0x01, {}, false, false},
    };
    for (const PaddingCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortPlug plug;
        plug.modem = McpcModem(c.control, c.data);
        plug.modem.mcpc.bytePadding = c.answer;
        if (c.feature)
            plug.Dword(u"EnableBytePaddingFeature", *c.feature);
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(McpcCodes(ModemOf(device)), c.requests);
        EXPECT_EQ(Port(device)->BytePadding != 0, c.mcpcMode);
        EXPECT_EQ(Port(device)->ReceivePadding != 0, c.receivePadding);
        EXPECT_EQ(Port(device)->PadByte, c.mcpcMode ? 0xFF : 0);
        for (const usbsim::McpcRequest &r : ModemOf(device).McpcRequests()) {
            if (r.request == kPaddingQuery) {
                EXPECT_EQ(r.value, 1);
                EXPECT_EQ(r.index, ModemOf(device).CommInterface());
            }
        }
        Unplug(device);
    }
}

/* With byte padding on, a transfer whose length modulo the packet size is 5 or 6 and that ends in
 * DE AD BE EF loses the trailer; anything else arrives whole. */
TEST_F(CdcMcpcTest, TheReceiveTrailerIsCutOnlyWhereItCanBe)
{
    for (bool padding : {true, false}) {
        SCOPED_TRACE(padding);
        PortPlug plug;
        plug.modem = McpcModem();
        plug.modem.mcpc.bytePadding = padding ? 0x01 : 0x00;
        OpenPort p = PlugAndOpen(plug);
        ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
        ASSERT_EQ(p.modem->DataIn() & 0x80, 0x80);
        const struct {
            size_t length;
            bool trailer;
            size_t arrives;
        } cases[] = {{69, true, padding ? 65u : 69u}, {70, true, padding ? 66u : 70u}, {68, true, 68},
                     {71, true, 71}, {69, false, 69}, {5, true, padding ? 1u : 5u}};
        for (const auto &c : cases) {
            usbsim::Bytes data = usbsim::DataPump::Pattern(c.length);
            if (c.trailer)
                std::copy(usbsim::kMcpcReceiveTrailer.begin(), usbsim::kMcpcReceiveTrailer.end(), data.end() - 4);
            Send(p, data);
            std::vector<uint8_t> got = ReadHeld(p);
            EXPECT_EQ(got.size(), c.arrives) << c.length;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << c.length;
        }
        CloseAndUnplug(p);
    }
}

/* The modem's answers carry the trailer once byte padding is confirmed; the application reads
 * them without it, and its padded writes reach the modem intact. */
TEST_F(CdcMcpcTest, PaddedWritesAndTrailedAnswersPassIntact)
{
    PortPlug plug;
    plug.modem = McpcModem();
    plug.modem.mcpc.receiveTrailer = true;
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(p.modem->DecodesPadding());
    ASSERT_TRUE(p.modem->TrailerOn());
    for (size_t length : {1u, 2u, 3u, 64u, 65u, 1000u, 5000u}) {
        SCOPED_TRACE(length);
        p.modem->Data().SetSink();
        const usbsim::Bytes data = usbsim::DataPump::Pattern(length, (uint8_t)length);
        DWORD n = 0;
        OVERLAPPED o{};
        ASSERT_TRUE(WriteFile(p.handle, data.data(), (DWORD)data.size(), &n, &o) ||
                    GetOverlappedResult(p.handle, &o, &n, TRUE));
        ntm::RunUntilIdle();
        EXPECT_EQ(n, length);
        EXPECT_EQ(p.modem->Data().SinkData(), data);

        const usbsim::Bytes answer = usbsim::DataPump::Pattern(length, (uint8_t)(length + 1));
        p.modem->SendData(answer);
        ntm::AdvanceTime(20 * ntm::kMillisecond);
        std::vector<uint8_t> got = ReadHeld(p);
        EXPECT_EQ(got, answer);
    }
    EXPECT_EQ(p.modem->MalformedPaddingGroups(), 0);
    CloseAndUnplug(p);
}

/* Sleep and wake: the stop request before the sleep, handshake and query again at D0; the padding
 * buffer stays the port's from its first start to its deletion. */
TEST_F(CdcMcpcTest, TheStopRequestGoesBeforeASleepAndTheBufferStays)
{
    PortPlug plug;
    plug.modem = McpcModem();
    OpenPort p = PlugAndOpen(plug);
    ASSERT_NE(p.handle, INVALID_HANDLE_VALUE);
    PUCHAR buffer = p.port->PaddingBuffer;
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(McpcCodes(*p.modem), (Codes{kHandshake, kPaddingQuery, kStop}));
    EXPECT_EQ(p.port->BytePadding, 0u);
    EXPECT_EQ(p.port->PaddingBuffer, buffer) << "kept for a write still using it";
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(McpcCodes(*p.modem), (Codes{kHandshake, kPaddingQuery, kStop, kHandshake, kPaddingQuery}));
    EXPECT_EQ(p.port->PaddingBuffer, buffer) << "reused";
    EXPECT_NE(p.port->BytePadding, 0u);
    const usbsim::Bytes data = usbsim::DataPump::Pattern(100);
    p.modem->Data().SetSink();
    DWORD n = 0;
    OVERLAPPED o{};
    ASSERT_TRUE(WriteFile(p.handle, data.data(), (DWORD)data.size(), &n, &o) || GetOverlappedResult(p.handle, &o, &n, TRUE));
    ntm::RunUntilIdle();
    EXPECT_EQ(p.modem->Data().SinkData(), data);
    CloseAndUnplug(p);
}

/* A subclass-0x88 handset: the link confirmed at start; while open, a sleep releases the link and
 * the wake brings handshake, link and mode back; the next sleep switches the mode off first. */
TEST_F(CdcMcpcTest, AVendorSubclassHandsetKeepsItsLinkAndModeAcrossSleepAndWake)
{
    PortPlug plug;
    plug.modem = McpcVendorModem();
    plug.Dword(u"MCPCOperationalLink", 5).Dword(u"MCPCOperationalMode", 2);
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    usbsim::CdcAcmModem &modem = ModemOf(device);
    CdcClassObject *object = ObjectOf(device);
    EXPECT_EQ(McpcCodes(modem), (Codes{kHandshake, kPaddingQuery, kLink}));
    EXPECT_TRUE(modem.LinkActive());
    EXPECT_EQ(modem.Link(), 5);
    EXPECT_EQ(object->LinkActive, 1);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(McpcCodes(modem), (Codes{kHandshake, kPaddingQuery, kLink, kRelease, kStop}));
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(McpcCodes(modem),
              (Codes{kHandshake, kPaddingQuery, kLink, kRelease, kStop, kHandshake, kPaddingQuery, kLink, kMode}));
    EXPECT_EQ(modem.Mode(), 2);
    EXPECT_EQ(object->ConfirmedMode, 2);

    const size_t before = modem.McpcRequests().size();
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    const Codes all = McpcCodes(modem);
    const Codes next(all.begin() + (ptrdiff_t)before, all.end());
    EXPECT_EQ(next, (Codes{kMode, kRelease, kStop}));
    EXPECT_EQ(modem.McpcRequests()[before].value, 0) << "mode 0 first";
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    CloseHandle(h);
}

/* With selective suspend on, the notifications are read only while the port is open, so the link
 * request of the start gets no confirmation: it ends after its one-second answer time-out and the
 * link stays inactive. */
TEST_F(CdcMcpcTest, WithSelectiveSuspendTheStartTimeLinkRequestTimesOut)
{
    ntm::SetOsVersionCode(6);
    PortPlug plug;
    plug.modem = McpcVendorModem();
    plug.Dword(u"EnableSelectiveSuspend", 1);
    const LONGLONG plugged = ntm::Now();
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Port(device)->EnableOpenCloseNotificationControl, 1u);
    EXPECT_EQ(McpcCodes(ModemOf(device)), (Codes{kHandshake, kPaddingQuery, kLink}));
    EXPECT_EQ(ObjectOf(device)->LinkActive, 0);
    EXPECT_GE(ntm::Now() - plugged, ntm::kSecond);
}

}  // namespace
}  // namespace porttest
