/* The control-request routines on the wire, on the second test port driver, whose port has the
 * CdcClassObject of the simulated modem's communication interface: the setup packet each routine
 * puts on the default pipe, from the URB function and direction it builds. */
#include "port_fixture.h"

#include <functional>

namespace porttest {
namespace {

constexpr ULONG kSendingCode = IOCTL_SERIAL_XOFF_COUNTER;
constexpr ULONG kSendingSlot = 27;
/* The simulated modem's interfaces: the bound communication interface, and the data interface its
 * Union names, whose number the port keeps for its vendor requests. */
constexpr uint16_t kCommunicationInterface = 0;
constexpr uint16_t kDataInterfaceIndex = 1;

/* The routine the sending slot calls with the application's request. */
std::function<NTSTATUS(PortExtension *, PIRP)> g_send;
UCHAR g_data[BRIDGE_PROPERTIES_LENGTH];

NTSTATUS SendingSlot(PDEVICE_OBJECT device, PIRP irp, PUCHAR complete)
{
    *complete = 0;
    return g_send(PortOf(device), irp);
}

struct WireCase {
    const char *name;
    bool async;   /* on the application's request; else a synchronous call at PASSIVE_LEVEL */
    std::function<NTSTATUS(PortExtension *, PIRP)> send;
    USHORT function;
    ULONG transferFlags;
    usbsim::SetupPacket setup;
};

class ControlRequestWireTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        TestPort.IoctlTable[kSendingSlot] = SendingSlot;
    }
};

/* Every routine's request as the hub's log shows it: bmRequestType from the URB function and the
 * direction flag, bRequest, wValue, wIndex (the data interface of the vendor requests, the
 * communication interface of the class requests built on the class object), wLength, the URB's
 * header length and its transfer flags (no short-transfer flag). */
TEST_F(ControlRequestWireTest, EachRoutinePutsItsSetupPacketOnTheWire)
{
    const WireCase cases[] = {
        {"VendorRequestIn", true,
         [](PortExtension *p, PIRP irp) { return ORVAMODEM_VendorRequestIn(p, irp, 0x34, 3, ORVAMODEM_MapRequestStatus); },
         URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, {0xC1, 0x34, 0, kDataInterfaceIndex, 3}},
        {"VendorRequestOut", true,
         [](PortExtension *p, PIRP irp) {
             return ORVAMODEM_VendorRequestOut(p, irp, 0x33, 0x1234, g_data, 2, 0, ORVAMODEM_MapRequestStatus);
         },
         URB_FUNCTION_VENDOR_INTERFACE, 0, {0x41, 0x33, 0x1234, kDataInterfaceIndex, 2}},
        {"ClassRequest", true,
         [](PortExtension *p, PIRP irp) {
             return ORVAMODEM_ClassRequest(p, irp, 0x20, 0, g_data, 7, ORVAMODEM_MapRequestStatus);
         },
         URB_FUNCTION_CLASS_INTERFACE, 0, {0x21, 0x20, 0, kCommunicationInterface, 7}},
        {"ClassRequestWithoutData", true,
         [](PortExtension *p, PIRP irp) {
             return ORVAMODEM_ClassRequest(p, irp, 0x22, 0x0003, nullptr, 0, ORVAMODEM_MapRequestStatus);
         },
         URB_FUNCTION_CLASS_INTERFACE, 0, {0x21, 0x22, 0x0003, kCommunicationInterface, 0}},
        {"SyncRequestInToTheDevice", false,
         [](PortExtension *p, PIRP) {
             return ORVAMODEM_SyncRequestIn(p, 0xFE, 0, 0, g_data, 4, URB_FUNCTION_VENDOR_DEVICE);
         },
         URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, {0xC0, 0xFE, 0, 0, 4}},
        {"SyncRequestInOfTheClass", false,
         [](PortExtension *p, PIRP) {
             return ORVAMODEM_SyncRequestIn(p, 0x03, 1, kCommunicationInterface, g_data, 2,
                                            URB_FUNCTION_CLASS_INTERFACE);
         },
         URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, {0xA1, 0x03, 1, kCommunicationInterface, 2}},
        {"SyncClassRequestOut", false,
         [](PortExtension *p, PIRP) { return ORVAMODEM_SyncClassRequestOut(p, 0x02, 0x0005, g_data, 2); },
         URB_FUNCTION_CLASS_INTERFACE, 0, {0x21, 0x02, CDC_ABSTRACT_STATE_SELECTOR, 0x0005, 2}},
        {"SyncVendorRequestOut", false,
         [](PortExtension *p, PIRP) { return ORVAMODEM_SyncVendorRequestOut(p, 0x01, 0x0041, g_data, 1); },
         URB_FUNCTION_VENDOR_INTERFACE, 0, {0x41, 0x01, 0x0041, kDataInterfaceIndex, 1}},
        {"SyncVendorRequestIn", false, [](PortExtension *p, PIRP) { return ORVAMODEM_SyncVendorRequestIn(p, g_data); },
         URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN,
         {0xC1, BRIDGE_PROPERTIES_REQUEST, 0, kDataInterfaceIndex, BRIDGE_PROPERTIES_LENGTH}},
    };

    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(Fdo(device)->ClassObject, nullptr) << "the communication interface is bound";
    /* The device takes every class and vendor request. */
    UsbPortOf(device)->Dev().SetControlHandler(
        [](const usbsim::SetupPacket &s, const usbsim::Bytes &) -> std::optional<usbsim::ControlAnswer> {
            if (s.Type() == usbsim::kRequestTypeStandard)
                return std::nullopt;
            return usbsim::ControlAnswer::Ack(usbsim::Bytes(s.DeviceToHost() ? s.wLength : 0, 0x5A));
        });
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PortExtension *port = Port(device);

    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::ClearLog();
        NTSTATUS status;
        if (c.async) {
            g_send = c.send;
            status = Control(h, kSendingCode, nullptr, 0, nullptr, 0).status;
        } else {
            status = qm71test::RunAtPassive([&] { return c.send(port, nullptr); });
        }
        EXPECT_EQ(status, STATUS_SUCCESS) << StatusText(status);
        std::vector<usbsim::LogEntry> requests;
        for (const usbsim::LogEntry &e : usbsim::Log()) {
            if (e.hasSetup && e.setup.Type() != usbsim::kRequestTypeStandard)
                requests.push_back(e);
        }
        ASSERT_EQ(requests.size(), 1u);
        const usbsim::LogEntry &e = requests[0];
        EXPECT_EQ(e.function, c.function);
        EXPECT_EQ(e.urbLength, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        EXPECT_EQ(e.transferFlags, c.transferFlags);
        EXPECT_EQ(e.setup.bmRequestType, c.setup.bmRequestType);
        EXPECT_EQ(e.setup.bRequest, c.setup.bRequest);
        EXPECT_EQ(e.setup.wValue, c.setup.wValue);
        EXPECT_EQ(e.setup.wIndex, c.setup.wIndex);
        EXPECT_EQ(e.setup.wLength, c.setup.wLength);
    }
    EXPECT_TRUE(CloseHandle(h));
    g_send = nullptr;
}

}  // namespace
}  // namespace porttest
