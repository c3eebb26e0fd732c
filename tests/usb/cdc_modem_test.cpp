/* The CDC modem on the wire: an AT session with its script, the data mode (a mebibyte
 * looped back intact, source and sink), and the modem-line notifications. */
#include "usb_client.h"

using namespace usbtest;
using namespace usbsim;

namespace {

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }
Bytes Raw(const std::string &s) { return Bytes(s.begin(), s.end()); }

/* A full-speed handset: the bus-rate expectations below are full-speed ones. */
class ModemTest : public UsbTest {
protected:
    ModemTest() { options_.speed = Speed::Full; }
    void SetUp() override
    {
        UsbTest::SetUp();
        h_ = PlugConfiguredHandset(options_);
        ASSERT_EQ(h_.selection.status, STATUS_SUCCESS);
        in_ = h_.selection.Pipe(Modem().DataIn())->handle;
        out_ = h_.selection.Pipe(Modem().DataOut())->handle;
        notify_ = h_.selection.Pipe(Modem().NotifyEndpoint())->handle;
    }

    CdcAcmModem &Modem() { return h_.handset->Modem(); }

    void Write(const std::string &bytes)
    {
        RequestPtr w = h_.client->Bulk(out_, false, Raw(bytes));
        ASSERT_TRUE(w->Wait());
        ASSERT_EQ(w->status, STATUS_SUCCESS);
    }

    /* Every IN transfer that completes until the modem stays quiet, one string each. */
    std::vector<std::string> ReadPieces(LONGLONG quiet = 50 * ntm::kMillisecond, ULONG length = 1024)
    {
        std::vector<std::string> pieces;
        for (;;) {
            RequestPtr r = h_.client->Bulk(in_, true, {}, length);
            if (!r->Wait(quiet)) {
                r->Cancel();
                return pieces;
            }
            pieces.push_back(Text(r->Data()));
        }
    }

    std::string Exchange(const std::string &command)
    {
        Write(command);
        std::string all;
        for (const std::string &p : ReadPieces())
            all += p;
        return all;
    }

    HandsetOptions options_;
    HandsetSetup h_;
    USBD_PIPE_HANDLE in_ = nullptr, out_ = nullptr, notify_ = nullptr;
};

}  // namespace

TEST_F(ModemTest, AnAtSessionAnswersOkInformationAndError)
{
    Modem().At().On("AT+CSQ", AtReply::Info({"+CSQ: 20,99"}));
    struct Step {
        const char *command;
        const char *answer;
    } session[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"ATI\r", "ATI\r\r\nQM71 Handset Modem\r\n\r\nOK\r\n"},
        {"AT+CSQ\r", "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+NOSUCH\r", "AT+NOSUCH\r\r\nERROR\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"AT\r", "\r\nOK\r\n"},
    };
    for (const Step &s : session) {
        SCOPED_TRACE(s.command);
        EXPECT_EQ(Exchange(s.command), s.answer);
    }
    EXPECT_EQ(Modem().At().Commands(), (std::vector<std::string>{"AT", "ATI", "AT+CSQ", "AT+NOSUCH", "ATE0", "AT"}));
}

TEST_F(ModemTest, CommandsArriveInAnyPiecesAndScriptsAnswerThemInOrder)
{
    Modem().At().echo = false;
    Modem().At().On("AT+CMGS=*", AtReply::Raw("\r\n> "));
    Modem().At().On("AT+CPIN?", AtReply::Info({"+CPIN: SIM PIN"}), 1);
    Modem().At().On("AT+CPIN?", AtReply::Info({}, "+CME ERROR: 10"));
    Modem().At().On("AT+CHUP", AtReply::Silence());
    Write("A");
    Write("T+CMGS=\"123\"");
    EXPECT_EQ(ReadPieces().size(), 0u) << "answered before the CR";
    Write("\r");
    EXPECT_EQ(ReadPieces(), (std::vector<std::string>{"\r\n> "}));
    EXPECT_EQ(Exchange("AT+CPIN?\r"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    EXPECT_EQ(Exchange("AT+CPIN?\r"), "\r\n+CME ERROR: 10\r\n");
    EXPECT_EQ(Exchange("AT+CHUP\r"), "");
    EXPECT_EQ(Exchange("at\r"), "\r\nOK\r\n") << "commands compare without letter case";
}

TEST_F(ModemTest, ALineLongerThanTheResponderKeepsIsAnsweredErrorAndTheNextOneNormally)
{
    Modem().At().echo = false;
    /* Data sent while not in data mode, with no CR in it: only one line's worth is kept. */
    Write(std::string(3 * AtResponder::kMaxCommandLine, 'x'));
    EXPECT_EQ(ReadPieces().size(), 0u);
    EXPECT_EQ(Exchange("\r"), "\r\nERROR\r\n");
    ASSERT_EQ(Modem().At().Commands().size(), 1u);
    EXPECT_EQ(Modem().At().Commands()[0].size(), AtResponder::kMaxCommandLine);
    std::string longest = "AT" + std::string(AtResponder::kMaxCommandLine - 2, 'Z');
    EXPECT_EQ(Exchange(longest + "\r"), "\r\nERROR\r\n") << "the longest line kept is answered as a command";
    Modem().At().On(longest, AtReply::Ok());
    EXPECT_EQ(Exchange(longest + "\r"), "\r\nOK\r\n");
    EXPECT_EQ(Exchange("AT\r"), "\r\nOK\r\n");
}

TEST_F(ModemTest, SplitPointsCutAnAnswerIntoSeparateTransfersInsideAndBetweenLines)
{
    AtReply reply = AtReply::Info({"+CGMI: QM71"});
    /* "AT+CGMI\r" "\r\n+CGMI: QM71\r\n" "\r\nOK\r\n": cut inside the echo, inside a CR LF and after the line. */
    reply.splits = {4, 9, 23};
    reply.splitGap = 5 * ntm::kMillisecond;
    Modem().At().On("AT+CGMI", reply);
    Write("AT+CGMI\r");
    EXPECT_EQ(ReadPieces(), (std::vector<std::string>{"AT+C", "GMI\r\r", "\n+CGMI: QM71\r\n", "\r\nOK\r\n"}));
}

TEST_F(ModemTest, UnsolicitedLinesAndDelayedAnswersArriveUnasked)
{
    Modem().At().Unsolicited("RING");
    EXPECT_EQ(ReadPieces(), (std::vector<std::string>{"\r\nRING\r\n"}));
    std::string big(5000, 'x');
    Modem().At().Unsolicited("+CMGL: " + big);
    std::string all;
    for (const std::string &p : ReadPieces())
        all += p;
    EXPECT_EQ(all, "\r\n+CMGL: " + big + "\r\n");

    AtReply slow = AtReply::Ok();
    slow.delay = 200 * ntm::kMillisecond;
    Modem().At().On("ATD123;", slow);
    LONGLONG sent = ntm::Now();
    Write("ATD123;\r");
    RequestPtr r = h_.client->Bulk(in_, true, {}, 256);
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(Text(r->Data()), "ATD123;\r\r\nOK\r\n");
    EXPECT_GE(r->completedAt - sent, 200 * ntm::kMillisecond);
}

TEST_F(ModemTest, AMebibyteLoopsBackIntactAtTheBusRate)
{
    AtReply connect = AtReply::Info({}, "CONNECT");
    connect.enterDataMode = true;
    Modem().At().On("ATD*99#", connect);
    EXPECT_EQ(Exchange("ATD*99#\r"), "ATD*99#\r\r\nCONNECT\r\n");
    ASSERT_TRUE(Modem().InDataMode());

    const size_t total = 1024 * 1024, chunk = 4096;
    Bytes sent = DataPump::Pattern(total, 0x33);
    Bytes received;
    std::vector<RequestPtr> writes, reads;
    size_t written = 0;
    LONGLONG start = ntm::Now();
    for (int i = 0; i < 2; i++)
        reads.push_back(h_.client->Bulk(in_, true, {}, chunk));
    auto queueWrite = [&] {
        writes.push_back(h_.client->Bulk(out_, false, Bytes(sent.begin() + (long)written, sent.begin() + (long)(written + chunk))));
        written += chunk;
    };
    queueWrite();
    queueWrite();
    while (received.size() < total) {
        ASSERT_TRUE(reads.front()->Wait()) << "stalled at " << received.size();
        RequestPtr done = reads.front();
        reads.erase(reads.begin());
        ASSERT_EQ(done->status, STATUS_SUCCESS);
        Bytes piece = done->Data();
        received.insert(received.end(), piece.begin(), piece.end());
        reads.push_back(h_.client->Bulk(in_, true, {}, chunk));
        while (!writes.empty() && writes.front()->completed) {
            ASSERT_EQ(writes.front()->status, STATUS_SUCCESS);
            writes.erase(writes.begin());
            if (written < total)
                queueWrite();
        }
    }
    EXPECT_TRUE(received == sent) << "the loopback data differs";
    /* 2 MiB crossed the full-speed bus at no more than 19 packets of 64 bytes per frame. */
    LONGLONG elapsed = ntm::Now() - start;
    EXPECT_GE(elapsed, (LONGLONG)(2 * total / 64 / 19) * ntm::kMillisecond);
    EXPECT_LE(elapsed, (LONGLONG)(2 * total / 64 / 19) * ntm::kMillisecond * 3 / 2);
    for (RequestPtr &r : reads)
        r->Cancel();

    /* "+++" leaves the data mode. */
    Write("+++");
    RequestPtr ok = h_.client->Bulk(in_, true, {}, 64);
    ASSERT_TRUE(ok->Wait());
    EXPECT_EQ(Text(ok->Data()), "\r\nOK\r\n");
    EXPECT_FALSE(Modem().InDataMode());
}

TEST_F(ModemTest, TheDataPumpSourcesAndSinksAGivenSize)
{
    Modem().SetDataMode(true);
    Modem().Data().SetSource(10000, 7);
    Bytes got;
    for (int i = 0; i < 10 && got.size() < 10000; i++) {
        RequestPtr r = h_.client->Bulk(in_, true, {}, 4096);
        ASSERT_TRUE(r->Wait());
        Bytes piece = r->Data();
        got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(got, DataPump::Pattern(10000, 7));

    Modem().Data().SetSink(5000);
    Write(std::string(3000, 'a'));
    EXPECT_FALSE(Modem().Data().Complete());
    Write(std::string(2000, 'b'));
    EXPECT_TRUE(Modem().Data().Complete());
    EXPECT_EQ(Modem().Data().SinkCount(), 5000u);
    EXPECT_EQ(Modem().Data().SinkData(), Raw(std::string(3000, 'a') + std::string(2000, 'b')));
    EXPECT_EQ(Modem().Data().SinkDigest(), DataDigest::Of(Modem().Data().SinkData()));

    /* A sink that does not keep its data counts and digests it all the same. */
    Modem().Data().SetSink(0, false);
    Write(std::string(3000, 'a'));
    Write(std::string(2000, 'b'));
    EXPECT_EQ(Modem().Data().SinkCount(), 5000u);
    EXPECT_TRUE(Modem().Data().SinkData().empty());
    EXPECT_EQ(Modem().Data().SinkDigest(), DataDigest::Of(Raw(std::string(3000, 'a') + std::string(2000, 'b'))));
}

TEST(DataDigest, DependsOnTheBytesAndTheirOrderButNotOnHowTheStreamIsCut)
{
    Bytes stream = DataPump::Pattern(1000, 3);
    uint64_t whole = DataDigest::Of(stream);
    for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(511)}) {
        DataDigest pieces;
        for (size_t at = 0; at < stream.size(); at += cut)
            pieces.Add(stream.data() + at, std::min(cut, stream.size() - at));
        EXPECT_EQ(pieces.Value(), whole) << "cut every " << cut << " bytes";
        EXPECT_EQ(pieces.Length(), stream.size());
    }
    Bytes swapped = stream;
    std::swap(swapped[10], swapped[11]);
    Bytes longer = stream;
    longer.push_back(0);
    EXPECT_NE(DataDigest::Of(swapped), whole);
    EXPECT_NE(DataDigest::Of(longer), whole);
    EXPECT_NE(DataDigest::Of(Bytes()), DataDigest::Of(Bytes{0}));
}

TEST_F(ModemTest, ModemLinesAreReportedAsSerialStateAndNetworkConnectionNotifications)
{
    uint8_t comm = Modem().CommInterface();
    auto notification = [&] {
        RequestPtr r = h_.client->Bulk(notify_, true, {}, 16);
        if (!r->Wait(100 * ntm::kMillisecond)) {
            r->Cancel();
            return Bytes();
        }
        return r->Data();
    };
    Modem().SetSerialState(kSerialStateDcd | kSerialStateDsr);
    EXPECT_EQ(notification(), (Bytes{0xA1, 0x20, 0x00, 0x00, comm, 0x00, 0x02, 0x00, 0x03, 0x00}));
    Modem().SetSerialState(kSerialStateDcd | kSerialStateDsr);
    EXPECT_EQ(notification(), Bytes()) << "an unchanged state was sent";
    Modem().SetSerialState(kSerialStateRing | kSerialStateDsr);
    EXPECT_EQ(notification(), (Bytes{0xA1, 0x20, 0x00, 0x00, comm, 0x00, 0x02, 0x00, 0x0A, 0x00}));
    Modem().SendNetworkConnection(false);
    EXPECT_EQ(notification(), (Bytes{0xA1, 0x00, 0x00, 0x00, comm, 0x00, 0x00, 0x00}));
    Modem().SendResponseAvailable();
    EXPECT_EQ(notification(), (Bytes{0xA1, 0x01, 0x00, 0x00, comm, 0x00, 0x00, 0x00}));
}

class SmallPacketModemTest : public ModemTest {
protected:
    SmallPacketModemTest() { options_.modem.notificationPacketSize = 8; }
};

TEST_F(SmallPacketModemTest, ANotificationLongerThanThePacketSizeArrivesInPackets)
{
    Modem().SetSerialState(kSerialStateDcd);
    RequestPtr r = h_.client->Bulk(notify_, true, {}, 16);
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(r->Transferred(), 10u) << "8 bytes, then a short packet of 2";
    RequestPtr small = h_.client->Bulk(notify_, true, {}, 8);
    Modem().SetSerialState(0);
    ASSERT_TRUE(small->Wait());
    EXPECT_EQ(small->Transferred(), 8u) << "a buffer of one packet takes the first packet";
}

/* A handset modem that answers the MCPC vendor requests. */
class McpcModemTest : public ModemTest {
protected:
    McpcModemTest() { options_.modem = McpcAcmModemOptions(); }

    RequestPtr DeviceIn(UCHAR request, USHORT value, USHORT index, ULONG length)
    {
        RequestPtr r = h_.client->VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, true, request, value, index, {}, length);
        EXPECT_TRUE(r->Wait());
        return r;
    }
    RequestPtr InterfaceOut(UCHAR request, USHORT value, const Bytes &data)
    {
        RequestPtr r = h_.client->VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, false, request, value,
                                                Modem().CommInterface(), data);
        EXPECT_TRUE(r->Wait());
        return r;
    }
    /* The next notification within the time, or nothing. */
    Bytes Notification(LONGLONG within)
    {
        RequestPtr r = h_.client->Bulk(notify_, true, {}, 16);
        if (!r->Wait(within)) {
            r->Cancel();
            return Bytes();
        }
        return r->Data();
    }
};

TEST_F(McpcModemTest, TheHandshakeStopAndBytePaddingQueryAreAnsweredAsSet)
{
    RequestPtr handshake = DeviceIn(kMcpcHandshake, 0, 0, 4);
    EXPECT_EQ(handshake->status, STATUS_SUCCESS);
    EXPECT_EQ(Text(handshake->Data()), "QM71");
    Modem().Mcpc().handshake = Raw("QM7X");
    EXPECT_EQ(Text(DeviceIn(kMcpcHandshake, 0, 0, 4)->Data()), "QM7X");
    Modem().Mcpc().handshake = Raw("QM");
    EXPECT_EQ(DeviceIn(kMcpcHandshake, 0, 0, 4)->Transferred(), 2u);

    EXPECT_EQ(DeviceIn(kMcpcStop, 0, 0, 4)->status, STATUS_SUCCESS);
    EXPECT_EQ(DeviceIn(kMcpcBytePadding, 1, Modem().CommInterface(), 1)->Data(), Bytes{0x01});
    EXPECT_EQ(DeviceIn(kMcpcBytePadding, 2, Modem().CommInterface(), 1)->UrbStatus(), USBD_STATUS_STALL_PID);
    Modem().Mcpc().bytePadding = 0x00;
    EXPECT_EQ(DeviceIn(kMcpcBytePadding, 1, Modem().CommInterface(), 1)->Data(), Bytes{0x00});
    Modem().Mcpc().bytePadding.reset();
    EXPECT_EQ(DeviceIn(kMcpcBytePadding, 1, Modem().CommInterface(), 1)->UrbStatus(), USBD_STATUS_STALL_PID);
    std::vector<uint8_t> requests;
    for (const McpcRequest &r : Modem().McpcRequests())
        requests.push_back(r.request);
    EXPECT_EQ(requests, (std::vector<uint8_t>{0xFE, 0xFE, 0xFE, 0xFF, 0x81, 0x81, 0x81, 0x81}));
}

/* After the handshake answer the modem takes OUT data as padded groups (the raw transfers kept,
 * a transfer that is not one counted and its rest dropped) until the stop request; a handshake
 * answered otherwise leaves the data as it is. */
TEST_F(McpcModemTest, PaddedOutGroupsAreDecodedFromTheHandshakeToTheStop)
{
    Modem().SetDataMode(true);
    Modem().Data().SetSink();
    Write("\xFF\xFF" "ab");
    EXPECT_FALSE(Modem().DecodesPadding());
    DeviceIn(kMcpcHandshake, 0, 0, 4);
    ASSERT_TRUE(Modem().DecodesPadding());
    Write("\xFF\xFF" "cd" "\xFF\xFF" "e");
    Write("\xFF\xFF" "fg" "hi");
    Write("\xFF" "x");
    EXPECT_EQ(Text(Modem().Data().SinkData()), "\xFF\xFF" "ab" "cde" "fg");
    EXPECT_EQ(Modem().MalformedPaddingGroups(), 2);
    EXPECT_EQ(Modem().Dev()->Received(Modem().DataOut()).size(), 4u);
    EXPECT_EQ(Text(Modem().Dev()->Received(Modem().DataOut())[1]), "\xFF\xFF" "cd" "\xFF\xFF" "e");
    DeviceIn(kMcpcStop, 0, 0, 4);
    EXPECT_FALSE(Modem().DecodesPadding());
    Modem().Mcpc().handshake = Raw("QM7X");
    DeviceIn(kMcpcHandshake, 0, 0, 4);
    EXPECT_FALSE(Modem().DecodesPadding());
}

/* Once byte padding is confirmed, IN data of 1 or 2 bytes past whole packets ends with the
 * trailer; other lengths, and data before the confirmation, go as they are. */
TEST_F(McpcModemTest, TheTrailerEndsDataOfOneOrTwoBytesPastWholePackets)
{
    Modem().Mcpc().receiveTrailer = true;
    const size_t packet = 64;
    const struct {
        size_t length;
        bool trailer;
    } cases[] = {{1, true}, {2, true}, {3, false}, {64, false}, {65, true}, {66, true}, {67, false}, {129, true}};
    for (bool confirmed : {false, true}) {
        if (confirmed) {
            ASSERT_EQ(DeviceIn(kMcpcBytePadding, 1, Modem().CommInterface(), 1)->Data(), Bytes{0x01});
        }
        EXPECT_EQ(Modem().TrailerOn(), confirmed);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.length);
            Bytes data(c.length, 0x5A);
            Modem().SendData(data);
            Bytes got;
            for (const std::string &piece : ReadPieces(50 * ntm::kMillisecond, 4 * packet))
                got.insert(got.end(), piece.begin(), piece.end());
            if (confirmed && c.trailer)
                data.insert(data.end(), kMcpcReceiveTrailer.begin(), kMcpcReceiveTrailer.end());
            EXPECT_EQ(got, data);
        }
    }
}

TEST_F(McpcModemTest, LinkAndModeRequestsAreConfirmedOnTheNotificationPipeAsSet)
{
    const uint8_t comm = Modem().CommInterface();
    const Bytes confirmation{0xC1, 0x31, 0x00, 0x00, comm, 0x00, 0x00, 0x00};
    Modem().Mcpc().link = McpcAnswer::After(200 * ntm::kMillisecond);
    EXPECT_EQ(InterfaceOut(kMcpcOperationalLink, 3, {0x02, 0x05})->status, STATUS_SUCCESS);
    EXPECT_EQ(Notification(150 * ntm::kMillisecond), Bytes());
    EXPECT_EQ(Notification(100 * ntm::kMillisecond), confirmation);
    EXPECT_TRUE(Modem().LinkActive());
    EXPECT_EQ(Modem().Link(), 3);
    EXPECT_EQ(Modem().Mode(), 5);

    Modem().Mcpc().mode = McpcAnswer::NoConfirmation();
    EXPECT_EQ(InterfaceOut(kMcpcMode, 7, {})->status, STATUS_SUCCESS);
    EXPECT_EQ(Modem().Mode(), 7);
    EXPECT_EQ(Notification(2 * ntm::kSecond), Bytes());
    Modem().Mcpc().release = McpcAnswer::Stall();
    EXPECT_EQ(InterfaceOut(kMcpcLinkRelease, 3, {})->UrbStatus(), USBD_STATUS_STALL_PID);
    EXPECT_TRUE(Modem().LinkActive());
    Modem().Mcpc().release = McpcAnswer::After(0);
    EXPECT_EQ(InterfaceOut(kMcpcLinkRelease, 3, {})->status, STATUS_SUCCESS);
    EXPECT_FALSE(Modem().LinkActive());
    EXPECT_EQ(Notification(100 * ntm::kMillisecond), confirmation);
    EXPECT_EQ(Modem().Confirmations(), 2);

    Modem().SendMcpcNotification(kMcpcStatusNotification, 0x0102);
    EXPECT_EQ(Notification(100 * ntm::kMillisecond), (Bytes{0xC1, 0x30, 0x02, 0x01, comm, 0x00, 0x00, 0x00}));
    ASSERT_EQ(Modem().McpcRequests().size(), 4u);
    EXPECT_EQ(Modem().McpcRequests()[0].data, (Bytes{0x02, 0x05}));
}

TEST_F(ModemTest, AModemWithoutMcpcStallsVendorRequests)
{
    RequestPtr r = h_.client->VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, true, kMcpcHandshake, 0, 0, {}, 4);
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_STALL_PID);
    EXPECT_TRUE(Modem().McpcRequests().empty());
}
