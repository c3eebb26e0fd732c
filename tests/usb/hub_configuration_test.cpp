/* Configuration and interface selection fill handles and pipe information from the
 * descriptor the driver passes; descriptor and string reads answer as the device holds them. */
#include "usb_client.h"

#include <cstring>

using namespace usbtest;
using namespace usbsim;

namespace {

struct ExpectedPipe {
    uint8_t endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
};
struct ExpectedInterface {
    UCHAR number, cls, subClass, protocol;
    std::vector<ExpectedPipe> pipes;
};

/* A configuration: one vendor interface with a bulk pair and, as alternate 1, an interrupt IN. */
Bytes SmallConfiguration(uint8_t value = 1)
{
    return desc::Config(value)
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, desc::kBulk, 64)
        .Endpoint(0x01, desc::kBulk, 64)
        .Interface(0, 1, 0xFF, 0, 0)
        .Endpoint(0x82, desc::kInterrupt, 8, 4)
        .Build();
}

std::shared_ptr<Device> SmallDevice()
{
    desc::DeviceFields f;
    f.vendorId = 0x1111;
    f.productId = 0x2222;
    f.numConfigurations = 2;
    auto d = std::make_shared<Device>(f);
    d->AddConfiguration(SmallConfiguration(1));
    d->AddConfiguration(desc::Config(2).Interface(0, 0, 0xFF, 1, 1).Endpoint(0x83, desc::kBulk, 32).Build());
    return d;
}

}  // namespace

using HubConfigurationTest = UsbTest;

TEST_F(HubConfigurationTest, SelectionFillsHandlesAndPipeInformationFromTheDescriptor)
{
    HandsetOptions fullSpeed;
    fullSpeed.speed = Speed::Full;
    HandsetSetup h = PlugConfiguredHandset(fullSpeed);
    ASSERT_EQ(h.selection.status, STATUS_SUCCESS);
    EXPECT_EQ(h.selection.urbStatus, USBD_STATUS_SUCCESS);
    EXPECT_NE(h.selection.handle, nullptr);
    ExpectedInterface expected[] = {
        {0, 0x02, 0x02, 0x01, {{0x81, UsbdPipeTypeInterrupt, 16, 16}}},
        {1, 0x0A, 0x00, 0x00, {{0x82, UsbdPipeTypeBulk, 64, 0}, {0x02, UsbdPipeTypeBulk, 64, 0}}},
        {2, 0x02, 0x0B, 0x00, {}},
        {3, 0x0A, 0x00, 0x00, {}},
        {4, 0x02, 0x0A, 0x00, {{0x84, UsbdPipeTypeBulk, 64, 0}, {0x04, UsbdPipeTypeBulk, 64, 0}}},
    };
    ASSERT_EQ(h.selection.interfaces.size(), std::size(expected));
    std::vector<PVOID> handles;
    for (size_t i = 0; i < std::size(expected); i++) {
        const InterfaceInfo &got = h.selection.interfaces[i];
        const ExpectedInterface &want = expected[i];
        SCOPED_TRACE("interface " + std::to_string(want.number));
        EXPECT_EQ(got.number, want.number);
        EXPECT_EQ(got.cls, want.cls);
        EXPECT_EQ(got.subClass, want.subClass);
        EXPECT_EQ(got.protocol, want.protocol);
        EXPECT_NE(got.handle, nullptr);
        handles.push_back(got.handle);
        ASSERT_EQ(got.pipes.size(), want.pipes.size());
        for (size_t p = 0; p < want.pipes.size(); p++) {
            EXPECT_EQ(got.pipes[p].endpoint, want.pipes[p].endpoint);
            EXPECT_EQ(got.pipes[p].type, want.pipes[p].type);
            EXPECT_EQ(got.pipes[p].maxPacket, want.pipes[p].maxPacket);
            EXPECT_EQ(got.pipes[p].interval, want.pipes[p].interval);
            EXPECT_NE(got.pipes[p].handle, nullptr);
            handles.push_back(got.pipes[p].handle);
        }
    }
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end()) << "handles are not unique";
    EXPECT_EQ(h.handset->Configuration(), 1);

    /* The wire saw SET_CONFIGURATION(1); the URB is 40 bytes plus 24 per interface and per pipe. */
    std::vector<LogEntry> selects = UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].urbLength, 40 + 24 * (5 + 5));
    EXPECT_TRUE(selects[0].hasSetup);
    EXPECT_EQ(selects[0].setup.bmRequestType, 0x00);
    EXPECT_EQ(selects[0].setup.bRequest, 0x09);
    EXPECT_EQ(selects[0].setup.wValue, 1);
    EXPECT_EQ(selects[0].irql, PASSIVE_LEVEL);
}

TEST_F(HubConfigurationTest, TheCallersMaximumTransferSizeAndAdjustedIntervalsAreKept)
{
    Port *port = nullptr;
    UsbClient *client = PlugAndAttach(SmallDevice(), &port);
    Bytes cfg = SmallConfiguration();
    cfg[cfg.size() - 1] = 32;   // the interrupt endpoint of alternate 1, as a normaliser might raise it
    Selection s = client->SelectConfiguration(cfg, {{0, 1}}, 4096);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(s.interfaces.size(), 1u);
    ASSERT_EQ(s.interfaces[0].pipes.size(), 1u);
    EXPECT_EQ(s.interfaces[0].pipes[0].interval, 32);
    EXPECT_EQ(s.interfaces[0].pipes[0].maxTransfer, 4096u);
    EXPECT_EQ(port->Dev().AlternateSetting(0), 1);

    /* A transfer above the pipe's maximum transfer size is refused. */
    RequestPtr big = client->Bulk(s.interfaces[0].pipes[0].handle, true, {}, 8192);
    EXPECT_EQ(big->returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(big->UrbStatus(), USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(HubConfigurationTest, AnotherConfigurationCanBeSelectedByItsValue)
{
    Port *port = nullptr;
    UsbClient *client = PlugAndAttach(SmallDevice(), &port);
    RequestPtr second = client->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, 255);
    ASSERT_TRUE(second->Wait());
    Selection s = client->SelectConfiguration(second->Data());
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(port->Dev().Configuration(), 2);
    ASSERT_NE(s.Pipe(0x83), nullptr);
    EXPECT_EQ(s.Pipe(0x83)->maxPacket, 32);
}

TEST_F(HubConfigurationTest, SelectInterfaceSwitchesTheSettingAndItsPipes)
{
    HandsetSetup h = PlugConfiguredHandset();
    UCHAR obexData = h.handset->Obex().DataInterface();
    Selection on = h.client->SelectInterface(h.selection.handle, obexData, 1, 2);
    ASSERT_EQ(on.status, STATUS_SUCCESS);
    EXPECT_EQ(on.urbLength, 56 + 24 * 2);
    ASSERT_EQ(on.interfaces.size(), 1u);
    ASSERT_EQ(on.interfaces[0].pipes.size(), 2u);
    EXPECT_EQ(on.interfaces[0].pipes[0].endpoint, 0x83);
    EXPECT_EQ(on.interfaces[0].pipes[1].endpoint, 0x03);
    EXPECT_EQ(h.handset->AlternateSetting(obexData), 1);
    std::vector<LogEntry> selects = UrbsOf(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].setup.bmRequestType, 0x01);
    EXPECT_EQ(selects[0].setup.bRequest, 0x0B);
    EXPECT_EQ(selects[0].setup.wValue, 1);
    EXPECT_EQ(selects[0].setup.wIndex, obexData);

    USBD_PIPE_HANDLE out = on.interfaces[0].pipes[1].handle;
    RequestPtr write = h.client->Bulk(out, false, {1, 2, 3});
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->status, STATUS_SUCCESS);

    /* Back to setting 0: its pipes are gone with it. */
    Selection off = h.client->SelectInterface(h.selection.handle, obexData, 0, 0);
    ASSERT_EQ(off.status, STATUS_SUCCESS);
    EXPECT_TRUE(off.interfaces[0].pipes.empty());
    RequestPtr stale = h.client->Bulk(out, false, {1});
    EXPECT_EQ(stale->returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->UrbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(HubConfigurationTest, DeselectionClosesEveryPipeAndCancelsItsTransfers)
{
    HandsetSetup h = PlugConfiguredHandset();
    RequestPtr read = h.client->Bulk(h.selection.Pipe(0x82)->handle, true, {}, 64);
    EXPECT_EQ(read->returned, STATUS_PENDING);
    EXPECT_EQ(h.client->Deselect(), STATUS_SUCCESS);
    ASSERT_TRUE(read->completed);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(read->UrbStatus(), USBD_STATUS_CANCELED);
    EXPECT_EQ(h.handset->Configuration(), 0);
    std::vector<LogEntry> selects = UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[1].urbLength, 88);
    EXPECT_EQ(selects[1].setup.wValue, 0);
    RequestPtr stale = h.client->Bulk(h.selection.Pipe(0x82)->handle, true, {}, 64);
    EXPECT_EQ(stale->UrbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(HubConfigurationTest, MalformedSelectionsAreRefusedInsideIoCallDriver)
{
    HandsetSetup h = PlugConfiguredHandset();
    Bytes cfg = h.handset->ConfigurationDescriptor(0);
    struct Case {
        const char *what;
        std::function<RequestPtr()> send;
        NTSTATUS status;
        LONG usbd;
    } cases[] = {
        {"a configuration handle the hub never gave",
         [&] {
             auto r = std::make_shared<Request>();
             r->urbSpace.assign(sizeof(URB), 0);
             UsbBuildSelectInterfaceRequest(r->Urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(1), (PVOID)0x1234, 0, 0);
             r->Urb()->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(1);
             return h.client->Send(r);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"an interface setting the configuration lacks",
         [&] {
             auto r = std::make_shared<Request>();
             r->urbSpace.assign(sizeof(URB), 0);
             UsbBuildSelectInterfaceRequest(r->Urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(1), h.selection.handle, 1, 7);
             r->Urb()->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(1);
             return h.client->Send(r);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"an interface record too short for its pipes",
         [&] {
             auto r = std::make_shared<Request>();
             r->urbSpace.assign(sizeof(URB), 0);
             UsbBuildSelectInterfaceRequest(r->Urb(), GET_SELECT_INTERFACE_REQUEST_SIZE(2), h.selection.handle, 1, 0);
             r->Urb()->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(1);
             return h.client->Send(r);
         },
         STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL},
        {"a descriptor that is no configuration descriptor",
         [&] {
             auto r = std::make_shared<Request>();
             r->buffer = cfg;
             r->buffer[1] = desc::kDevice;
             r->urbSpace.assign(512, 0);
             UsbBuildSelectConfigurationRequest(r->Urb(), 280, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(r->buffer.data()));
             return h.client->Send(r);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"an unknown URB function",
         [&] {
             auto r = std::make_shared<Request>();
             r->urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
             r->urb.UrbHeader.Function = 0x0016;
             return h.client->Send(r);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"a URB shorter than its function's record",
         [&] {
             auto r = std::make_shared<Request>();
             r->urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
             r->urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
             return h.client->Send(r);
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        RequestPtr r = c.send();
        EXPECT_TRUE(r->completed) << "not completed inside IoCallDriver";
        EXPECT_EQ(r->returned, c.status);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->UrbStatus(), c.usbd);
    }
    EXPECT_EQ(h.handset->Configuration(), 1) << "a refused request reached the device";
}

TEST_F(HubConfigurationTest, InterfacesTheDeviceLacksAreAcceptedOrRefusedBySwitch)
{
    Port *port = nullptr;
    UsbClient *client = PlugAndAttach(SmallDevice(), &port);
    /* A normalised copy with a filler interface 1 that the device does not have. */
    Bytes cfg = SmallConfiguration();
    Bytes filler{9, 4, 1, 0, 0, 0x46, 0x41, 0x4B, 0};
    cfg.insert(cfg.end(), filler.begin(), filler.end());
    cfg[2] = (uint8_t)cfg.size();
    cfg[4] = 2;
    Selection accepted = client->SelectConfiguration(cfg);
    ASSERT_EQ(accepted.status, STATUS_SUCCESS);
    ASSERT_EQ(accepted.interfaces.size(), 2u);
    EXPECT_EQ(accepted.interfaces[1].cls, 0x46);
    EXPECT_TRUE(accepted.interfaces[1].pipes.empty());

    port->SetAcceptUnknownInterfaces(false);
    Selection refused = client->SelectConfiguration(cfg);
    EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(refused.urbStatus, USBD_STATUS_INTERFACE_NOT_FOUND);
}

TEST_F(HubConfigurationTest, DescriptorAndStringReadsAnswerAsTheDeviceHoldsThem)
{
    auto handset = MakeHandset();
    handset->SetRawString(7, 0xFFFF, {5, 3, 'A', 0});   // odd length: bLength beyond the bytes
    UsbClient *client = PlugAndAttach(handset);
    Bytes device = handset->DeviceDescriptor();
    Bytes full = handset->ConfigurationDescriptor(0);
    struct Case {
        const char *what;
        UCHAR type, index;
        USHORT language;
        ULONG length;
        NTSTATUS status;
        Bytes expected;
    } cases[] = {
        {"the device descriptor", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, STATUS_SUCCESS, device},
        {"its first 8 bytes", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 8, STATUS_SUCCESS, Bytes(device.begin(), device.begin() + 8)},
        {"a buffer larger than the descriptor", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64, STATUS_SUCCESS, device},
        {"the whole configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 255, STATUS_SUCCESS, full},
        {"a configuration index beyond the last", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, 9, STATUS_UNSUCCESSFUL, {}},
        {"the language list", USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, STATUS_SUCCESS, {4, 3, 0x09, 0x04}},
        {"the product string", USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, 255, STATUS_SUCCESS, desc::String(u"QM71 Handset")},
        {"the product string in a language it lacks", USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407, 255, STATUS_UNSUCCESSFUL, {}},
        {"a string index it lacks", USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, 255, STATUS_UNSUCCESSFUL, {}},
        {"a malformed string, answered as it is", USB_STRING_DESCRIPTOR_TYPE, 7, 0x0409, 255, STATUS_SUCCESS, {5, 3, 'A', 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RequestPtr r = client->GetDescriptor(c.type, c.index, c.language, c.length);
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->status, c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(r->UrbStatus(), USBD_STATUS_SUCCESS);
            EXPECT_EQ(r->Data(), c.expected);
        } else {
            EXPECT_EQ(r->UrbStatus(), USBD_STATUS_STALL_PID);
            EXPECT_EQ(r->Transferred(), 0u);
        }
    }
    /* GET_DESCRIPTOR on the wire: 80 06, type and index in wValue, language in wIndex. */
    std::vector<LogEntry> reads = UrbsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(reads.size(), std::size(cases));
    EXPECT_EQ(reads[6].setup.bmRequestType, 0x80);
    EXPECT_EQ(reads[6].setup.bRequest, 0x06);
    EXPECT_EQ(reads[6].setup.wValue, 0x0302);
    EXPECT_EQ(reads[6].setup.wIndex, 0x0409);
    EXPECT_EQ(reads[6].setup.wLength, 255);
}

TEST_F(HubConfigurationTest, AHeaderAnswerAndAMissingLanguageListAreServedAsScripted)
{
    auto device = SmallDevice();
    Bytes full = SmallConfiguration();
    Bytes header(full.begin(), full.begin() + 9);
    header[2] = 0x40;
    auto two = std::make_shared<Device>(device->Fields());
    two->AddConfiguration(full, header);
    two->ClearLanguages();
    UsbClient *client = PlugAndAttach(two);
    RequestPtr nine = client->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9);
    RequestPtr all = client->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 255);
    RequestPtr languages = client->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255);
    ASSERT_TRUE(languages->Wait());
    EXPECT_EQ(nine->Data(), header);
    EXPECT_EQ(all->Data(), full);
    EXPECT_EQ(languages->UrbStatus(), USBD_STATUS_STALL_PID);
}

TEST_F(HubConfigurationTest, ConfigurationValueAndStatusReadBack)
{
    HandsetSetup h = PlugConfiguredHandset();
    auto get = [&](USHORT function, USHORT index, ULONG length) {
        auto r = std::make_shared<Request>();
        r->buffer.assign(length, 0xEE);
        if (function == URB_FUNCTION_GET_CONFIGURATION) {
            r->urb.UrbHeader.Function = function;
            r->urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
            r->urb.UrbControlGetConfigurationRequest.TransferBuffer = r->buffer.data();
            r->urb.UrbControlGetConfigurationRequest.TransferBufferLength = length;
        } else {
            UsbBuildGetStatusRequest(&r->urb, function, index, r->buffer.data(), nullptr, nullptr);
        }
        h.client->SendAndWait(r);
        return r;
    };
    EXPECT_EQ(get(URB_FUNCTION_GET_CONFIGURATION, 0, 1)->Data(), Bytes{1});
    EXPECT_EQ(get(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 2)->Data(), (Bytes{0, 0}));
    ASSERT_TRUE(h.client->Feature(URB_FUNCTION_SET_FEATURE_TO_DEVICE, 1, 0)->Wait());
    EXPECT_EQ(get(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 2)->Data(), (Bytes{2, 0})) << "remote wakeup enabled";
    h.handset->Halt(0x82);
    EXPECT_EQ(get(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x82, 2)->Data(), (Bytes{1, 0})) << "endpoint halted";
    ASSERT_TRUE(h.client->Feature(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, 0, 0x82)->Wait());
    EXPECT_FALSE(h.handset->Halted(0x82));
    EXPECT_EQ(h.client->Deselect(), STATUS_SUCCESS);
    EXPECT_EQ(get(URB_FUNCTION_GET_CONFIGURATION, 0, 1)->Data(), Bytes{0});
}
