/* Vendor, class and raw control requests reach the device as setup packets the log shows;
 * the CDC modem answers its class requests. */
#include "usb_client.h"

#include <map>

using namespace usbtest;
using namespace usbsim;

namespace {

/* A vendor function of the kind a converter model is: a register file read and written with
 * vendor requests whose wIndex is a register address, not an interface number. */
class RegisterFunction : public Function {
public:
    void Describe(desc::Config &config, Numbering &numbering) override
    {
        uint8_t iface = ClaimInterface(numbering);
        uint8_t ep = ClaimEndpointNumber(numbering);
        NoteEndpoint((uint8_t)(0x80 | ep));
        NoteEndpoint(ep);
        config.Interface(iface, 0, 0xFF, 0x00, 0x01).Endpoint((uint8_t)(0x80 | ep), desc::kBulk, 64).Endpoint(ep, desc::kBulk, 64);
    }
    std::optional<ControlAnswer> Control(const SetupPacket &setup, const Bytes &out) override
    {
        if (setup.Type() != kRequestTypeVendor || setup.bRequest != 0xFF)
            return std::nullopt;
        if (setup.DeviceToHost()) {
            uint32_t v = registers[setup.wIndex];
            return ControlAnswer::Ack({(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
        }
        if (out.size() < 4)
            return ControlAnswer::Stall();
        registers[setup.wIndex] = (uint32_t)(out[0] | out[1] << 8 | out[2] << 16 | (uint32_t)out[3] << 24);
        return ControlAnswer::Ack();
    }
    std::map<uint16_t, uint32_t> registers;
};

}  // namespace

using HubControlTest = UsbTest;

TEST_F(HubControlTest, AFunctionModelAnswersVendorRequestsAddressedToRegistersBeyondItsInterfaces)
{
    desc::DeviceFields f;
    f.vendorId = 0x0557;
    f.productId = 0x2008;
    auto device = std::make_shared<Device>(f);
    auto registers = std::make_shared<RegisterFunction>();
    registers->registers[0x046A] = 0xC024FFFF;
    device->AddFunction(registers);
    UsbClient *client = PlugAndAttach(device);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->SelectDefaultConfiguration().status, STATUS_SUCCESS);
    RequestPtr read = client->VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, true, 0xFF, 7, 0x046A, {}, 4);
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Data(), (Bytes{0xFF, 0xFF, 0x24, 0xC0}));
    RequestPtr write = client->VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, false, 0xFF, 0, 0x0301, {1, 0, 0, 0});
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(registers->registers[0x0301], 1u);
}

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

TEST_F(HubControlTest, TheHubCountsDefaultPipeRequestsOutstandingAtOnce)
{
    HandsetSetup h = PlugConfiguredHandset();
    EXPECT_EQ(h.port->MaxControlOutstanding(), 1u) << "enumeration and selection went one at a time";
    h.port->SetCompletion(Match::Urb(URB_FUNCTION_CLASS_INTERFACE), Completion::Held);
    h.port->SetCompletion(Match::Urb(URB_FUNCTION_CONTROL_TRANSFER), Completion::Held);
    std::vector<RequestPtr> held;
    for (int i = 0; i < 2; i++)
        held.push_back(h.client->VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, false, kCdcSendBreak, 0,
                                               h.handset->Modem().CommInterface(), {}));
    auto raw = std::make_shared<Request>();
    raw->urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    raw->urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    raw->urb.UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER;
    h.client->Send(raw);
    EXPECT_EQ(h.port->MaxControlOutstanding(), 2u) << "a raw control transfer is not counted";
    /* A pipe reset's clear-stall goes to the default pipe too, from the stack, not as a request of
     * the function's. */
    h.port->SetCompletion(Match::Urb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), Completion::Held);
    RequestPtr reset = h.client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                             h.selection.Pipe(h.handset->Modem().DataIn())->handle);
    EXPECT_EQ(h.port->MaxControlOutstanding(), 2u) << "a pipe reset is not counted";
    EXPECT_EQ(h.port->ReleaseHeld(), 4u);
    for (RequestPtr &r : held)
        ASSERT_TRUE(r->Wait());
    ASSERT_TRUE(raw->Wait());
    ASSERT_TRUE(reset->Wait());
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
}
