/* Vendor, class and raw control requests reach the device as setup packets the log shows;
 * the CDC modem answers its class requests. */
#include "usb_client.h"

using namespace usbtest;
using namespace usbsim;

using HubControlTest = UsbTest;

TEST_F(HubControlTest, VendorAndClassRequestsGoOnTheWireWithTheirRequestType)
{
    HandsetSetup h = PlugConfiguredHandset();
    std::vector<SetupPacket> seen;
    std::vector<Bytes> data;
    h.handset->SetControlHandler([&](const SetupPacket &setup, const Bytes &out) -> std::optional<ControlAnswer> {
        if (setup.Type() == kRequestTypeStandard)
            return std::nullopt;
        seen.push_back(setup);
        data.push_back(out);
        return ControlAnswer::Ack(Bytes(16, 0xA5));
    });
    struct Case {
        USHORT function;
        bool in;
        uint8_t bmRequestType;
    } cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, false, 0x40},    {URB_FUNCTION_VENDOR_DEVICE, true, 0xC0},
        {URB_FUNCTION_VENDOR_INTERFACE, false, 0x41}, {URB_FUNCTION_VENDOR_INTERFACE, true, 0xC1},
        {URB_FUNCTION_VENDOR_ENDPOINT, false, 0x42},  {URB_FUNCTION_VENDOR_ENDPOINT, true, 0xC2},
        {URB_FUNCTION_VENDOR_OTHER, false, 0x43},     {URB_FUNCTION_VENDOR_OTHER, true, 0xC3},
        {URB_FUNCTION_CLASS_DEVICE, false, 0x20},     {URB_FUNCTION_CLASS_DEVICE, true, 0xA0},
        {URB_FUNCTION_CLASS_INTERFACE, false, 0x21},  {URB_FUNCTION_CLASS_INTERFACE, true, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, false, 0x22},   {URB_FUNCTION_CLASS_ENDPOINT, true, 0xA2},
        {URB_FUNCTION_CLASS_OTHER, false, 0x23},      {URB_FUNCTION_CLASS_OTHER, true, 0xA3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bmRequestType);
        seen.clear();
        data.clear();
        RequestPtr r = h.client->VendorOrClass(c.function, c.in, 0x62, 0x1234, 0x0005, {2, 7}, 4);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].bmRequestType, c.bmRequestType);
        EXPECT_EQ(seen[0].bRequest, 0x62);
        EXPECT_EQ(seen[0].wValue, 0x1234);
        EXPECT_EQ(seen[0].wIndex, 0x0005);
        EXPECT_EQ(seen[0].wLength, c.in ? 4 : 2);
        if (c.in) {
            EXPECT_EQ(r->Data(), Bytes(4, 0xA5)) << "IN data is cut to wLength";
        } else {
            EXPECT_EQ(data[0], (Bytes{2, 7}));
        }
        const LogEntry &e = Log().back();
        EXPECT_EQ(e.function, c.function);
        EXPECT_TRUE(e.hasSetup);
        EXPECT_EQ(e.setup.bmRequestType, c.bmRequestType);
        EXPECT_EQ(e.outData, c.in ? Bytes() : (Bytes{2, 7}));
        EXPECT_EQ(e.inData, c.in ? Bytes(4, 0xA5) : Bytes());
    }
}

TEST_F(HubControlTest, TheModemAnswersItsClassRequestsAndTheLogShowsThemInOrder)
{
    HandsetSetup h = PlugConfiguredHandset();
    CdcAcmModem &modem = h.handset->Modem();
    USHORT comm = modem.CommInterface();
    ClearLog();
    auto classOut = [&](UCHAR request, USHORT value, const Bytes &out) {
        RequestPtr r = h.client->VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, false, request, value, comm, out);
        r->Wait();
        return r->status;
    };
    auto classIn = [&](UCHAR request, USHORT value, ULONG length) {
        RequestPtr r = h.client->VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, true, request, value, comm, {}, length);
        r->Wait();
        return r->Data();
    };
    Bytes coding{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};   // 115200 8N1
    EXPECT_EQ(classOut(kCdcSetLineCoding, 0, coding), STATUS_SUCCESS);
    EXPECT_EQ(modem.BaudRate(), 115200u);
    EXPECT_EQ(classIn(kCdcGetLineCoding, 0, 7), coding);
    EXPECT_EQ(classOut(kCdcSetControlLineState, 0x0003, {}), STATUS_SUCCESS);
    EXPECT_TRUE(modem.Dtr());
    EXPECT_TRUE(modem.Rts());
    EXPECT_EQ(classOut(kCdcSendBreak, 0xFFFF, {}), STATUS_SUCCESS);
    EXPECT_EQ(classOut(kCdcSendBreak, 0x0000, {}), STATUS_SUCCESS);
    EXPECT_EQ(modem.Breaks(), (std::vector<uint16_t>{0xFFFF, 0x0000}));
    EXPECT_EQ(classOut(kCdcSetCommFeature, 1, {0x02, 0x00}), STATUS_SUCCESS);
    EXPECT_EQ(classIn(kCdcGetCommFeature, 1, 2), (Bytes{0x02, 0x00}));
    EXPECT_EQ(classOut(kCdcClearCommFeature, 1, {}), STATUS_SUCCESS);
    EXPECT_EQ(modem.CommFeature(1), 0);
    EXPECT_EQ(classOut(kCdcSetLineCoding, 0, {1, 2, 3}), STATUS_UNSUCCESSFUL) << "a short line coding stalls";
    EXPECT_EQ(classOut(0x55, 0, {}), STATUS_UNSUCCESSFUL) << "an unknown request stalls";

    std::vector<std::pair<uint8_t, uint8_t>> wire;
    for (const LogEntry &e : Log())
        wire.emplace_back(e.setup.bmRequestType, e.setup.bRequest);
    EXPECT_EQ(wire, (std::vector<std::pair<uint8_t, uint8_t>>{{0x21, 0x20}, {0xA1, 0x21}, {0x21, 0x22}, {0x21, 0x23},
                                                            {0x21, 0x23}, {0x21, 0x02}, {0xA1, 0x03}, {0x21, 0x04},
                                                            {0x21, 0x20}, {0x21, 0x55}}));
    EXPECT_EQ(Log()[0].outData, coding);
    EXPECT_EQ(Log().back().usbdStatus, USBD_STATUS_STALL_PID);
    /* A stall of the default pipe does not last: the next request goes through. */
    EXPECT_EQ(classOut(kCdcSetControlLineState, 0x0001, {}), STATUS_SUCCESS);
    EXPECT_EQ(modem.ControlLineHistory(), (std::vector<uint16_t>{0x0003, 0x0001}));
}

TEST_F(HubControlTest, ARawControlTransferCarriesItsOwnSetupPacket)
{
    HandsetSetup h = PlugConfiguredHandset();
    auto r = std::make_shared<Request>();
    r->buffer.assign(18, 0);
    struct _URB_CONTROL_TRANSFER &ct = r->urb.UrbControlTransfer;
    r->urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    r->urb.UrbHeader.Length = sizeof ct;
    ct.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
    ct.TransferBuffer = r->buffer.data();
    ct.TransferBufferLength = 18;
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    memcpy(ct.SetupPacket, setup, 8);
    EXPECT_EQ(h.client->SendAndWait(r), STATUS_SUCCESS);
    EXPECT_EQ(r->Data(), h.handset->DeviceDescriptor());
}

TEST_F(HubControlTest, ARequestTheDeviceNeverAnswersStaysOutstandingUntilCancelled)
{
    HandsetSetup h = PlugConfiguredHandset();
    h.port->Inject(Match::Request(kCdcSetControlLineState), Fault::NoAnswer());
    RequestPtr r = h.client->VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, false, kCdcSetControlLineState, 1,
                                           h.handset->Modem().CommInterface(), {});
    EXPECT_EQ(r->returned, STATUS_PENDING);
    ntm::AdvanceTime(ntm::kSecond);
    EXPECT_FALSE(r->completed);
    EXPECT_TRUE(r->Cancel());
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_CANCELED);
    EXPECT_EQ(h.handset->Modem().ControlLineHistory().size(), 0u) << "the device never saw it";
}
