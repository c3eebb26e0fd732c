/* Notifications as the device sends them, packet by packet: reassembly, the client slots each
 * one reaches, the vendor notifications kept from the table, and packets that do not make a
 * notification. */
#include "cdc_fixture.h"

namespace cdctest {
namespace {

Bytes Class(uint8_t code, uint16_t value, const Bytes &data = {}) { return Notification(0xA1, code, value, 0, data); }
Bytes Vendor(uint8_t code, uint16_t value) { return Notification(0xC1, code, value, 0, {}); }

/* Data bytes 1, 2, ... n. */
Bytes Counting(size_t n)
{
    Bytes b;
    for (size_t i = 1; i <= n; i++)
        b.push_back((uint8_t)i);
    return b;
}

/* "01 02 ... n" as the recording client writes it. */
std::string CountingText(size_t n)
{
    std::string text;
    char byte[4];
    for (size_t i = 1; i <= n; i++) {
        snprintf(byte, sizeof byte, i == 1 ? "%02x" : " %02x", (unsigned)i);
        text += byte;
    }
    return text;
}

/* The bytes cut into packets of these sizes (the rest in a last one). */
std::vector<Bytes> Split(const Bytes &bytes, const std::vector<size_t> &sizes)
{
    std::vector<Bytes> packets;
    size_t at = 0;
    for (size_t n : sizes) {
        packets.emplace_back(bytes.begin() + (long)at, bytes.begin() + (long)std::min(at + n, bytes.size()));
        at += n;
    }
    if (at < bytes.size())
        packets.emplace_back(bytes.begin() + (long)at, bytes.end());
    return packets;
}

Bytes Slice(const Bytes &bytes, size_t from, size_t to) { return Bytes(bytes.begin() + (long)from, bytes.begin() + (long)to); }

std::vector<Bytes> Cat(std::vector<Bytes> a, const std::vector<Bytes> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* A SERIAL_STATE after a case shows that reassembly is idle again. */
const Bytes kProbe = Class(0x20, 0, {0x08, 0x00});
const std::string kProbeFull = "slot13 i0 v0x0008";

struct DispatchCase {
    const char *name;
    uint16_t packetSize;
    Client client;
    std::vector<Bytes> packets;
    std::vector<std::string> calls;
};

class CdcNotificationDispatchTest : public CdcTest {
protected:
    /* Plugs a modem with this notification packet size, sends the packets and a probe, and
     * returns the calls. */
    std::vector<std::string> Dispatch(const DispatchCase &c)
    {
        usbsim::CdcModemOptions options;
        options.notificationPacketSize = c.packetSize;
        client_ = c.client;
        EXPECT_NE(PlugModem(options, c.packetSize > 64 ? usbsim::Speed::High : usbsim::Speed::Full), nullptr);
        plugged_->SendPackets(modem_->NotifyEndpoint(), c.packets);
        Run(200 * ntm::kMillisecond);
        std::vector<std::string> calls = TakeCalls();
        Unplug();
        return calls;
    }
};

/* Each notification reaches its slots: the object slot instead of the device slot for the
 * first five, both (object first) for the last three, slot 17 for any other; SERIAL_STATE
 * carries its UART state word. */
TEST_F(CdcNotificationDispatchTest, EachNotificationReachesItsSlots)
{
    const Bytes call = Class(0x28, 0, Counting(4));
    const std::vector<DispatchCase> cases = {
        {"SERIAL_STATE, object slot", 16, Client::Full, {Class(0x20, 0, {0x03, 0x00})}, {"slot13 i0 v0x0003"}},
        {"SERIAL_STATE, device slot", 16, Client::DeviceSlots, {Class(0x20, 0, {0x03, 0x00})}, {"slot5 i0 v0x0003"}},
        {"NETWORK_CONNECTION", 16, Client::Full, {Class(0x00, 1)}, {"slot9 i0 v0x0001"}},
        {"NETWORK_CONNECTION, device slot", 16, Client::DeviceSlots, {Class(0x00, 1)}, {"slot1 i0 v0x0001"}},
        {"RESPONSE_AVAILABLE", 16, Client::Full, {Class(0x01, 0)}, {"slot10 i0"}},
        {"RESPONSE_AVAILABLE, device slot", 16, Client::DeviceSlots, {Class(0x01, 0)}, {"slot2 i0"}},
        {"AUX_JACK_HOOK_STATE", 16, Client::Full, {Class(0x08, 1)}, {"slot11 i0 v0x0001"}},
        {"RING_DETECT", 16, Client::DeviceSlots, {Class(0x09, 0)}, {"slot4 i0"}},
        {"CALL_STATE_CHANGE", 16, Client::Full, {call}, {"slot14 i0 n4 01 02 03 04", "slot6 i0 n4 01 02 03 04"}},
        {"LINE_STATE_CHANGE", 16, Client::Full, {Class(0x29, 0, {7})}, {"slot15 i0 n1 07", "slot7 i0 n1 07"}},
        {"CONNECTION_SPEED_CHANGE", 16, Client::DeviceSlots, {Class(0x2A, 0, {7})}, {"slot8 i0 n1 07"}},
        {"another class code", 16, Client::Full, {Class(0x2B, 0)}, {"slot17 a1 2b i0 n0"}},
        {"a standard one", 16, Client::Full, {Notification(0x81, 0x05, 0, 0, {})}, {"slot17 81 05 i0 n0"}},
        {"another vendor code", 16, Client::Full, {Vendor(0x40, 0)}, {"slot17 c1 40 i0 n0"}},
        {"no client table", 16, Client::None, {Class(0x20, 0, {0x03, 0x00}), call}, {}},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c), c.calls);
    }
}

/* A notification spans packets until 8 + wLength bytes have come or a short packet ends it
 * early; handlers see the data bytes that came. */
TEST_F(CdcNotificationDispatchTest, ANotificationIsReassembledFromItsPackets)
{
    const Bytes twelve = Class(0x28, 0, Counting(4));
    const Bytes twenty = Class(0x28, 0, Counting(20));
    const std::vector<DispatchCase> cases = {
        {"12 bytes as 8 and 4 on an 8-byte pipe", 8, Client::Full, Cat(Split(twelve, {8}), Split(kProbe, {8})),
         {"slot14 i0 n4 01 02 03 04", "slot6 i0 n4 01 02 03 04", kProbeFull}},
        {"28 bytes as 16 and 12", 16, Client::DeviceSlots, Cat(Split(twenty, {16}), {kProbe}),
         {"slot6 i0 n20 " + CountingText(20), "slot5 i0 v0x0008"}},
        {"a short second packet of 5 ends it at 21 bytes", 16, Client::DeviceSlots,
         {Slice(twenty, 0, 16), Slice(twenty, 16, 21), kProbe}, {"slot6 i0 n13 " + CountingText(13), "slot5 i0 v0x0008"}},
        {"a short first packet ends it", 16, Client::DeviceSlots, {Slice(twenty, 0, 12), kProbe},
         {"slot6 i0 n4 01 02 03 04", "slot5 i0 v0x0008"}},
        {"a zero-length packet ends it", 16, Client::DeviceSlots, {Slice(twenty, 0, 16), Bytes(), kProbe},
         {"slot6 i0 n8 " + CountingText(8), "slot5 i0 v0x0008"}},
        {"a continuation past the announced length drops it", 8, Client::Full,
         Cat({Slice(twenty, 0, 8), Counting(8), Counting(8), Counting(8)}, Split(kProbe, {8})), {kProbeFull}},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c), c.calls);
    }
}

/* Packets that do not make a notification, and notifications that do not hold what their
 * header says, never stall reassembly nor give a handler more than arrived; at most 128 bytes
 * of a notification are kept. */
TEST_F(CdcNotificationDispatchTest, MalformedAndOversizedNotificationsAreHandledSafely)
{
    const Bytes big = Class(0x28, 0, Counting(200));
    const std::vector<DispatchCase> cases = {
        {"shorter than a header", 16, Client::Full, {Bytes{0xA1, 0x20, 0, 0, 0, 0, 2}, kProbe}, {kProbeFull}},
        {"to the device", 16, Client::Full, {Notification(0xA0, 0x20, 0, 0, {3, 0}), kProbe}, {kProbeFull}},
        {"host to device", 16, Client::Full, {Notification(0x21, 0x20, 0, 0, {3, 0}), kProbe}, {kProbeFull}},
        {"far short of a huge announced length", 16, Client::Full,
         {Bytes{0xA1, 0x28, 0, 0, 0, 0, 0x00, 0x10, 1, 2}, kProbe}, {kProbeFull}},
        {"a first packet longer than announced", 16, Client::Full, {Bytes{0xA1, 0x00, 1, 0, 0, 0, 0, 0, 9, 9, 9}, kProbe},
         {"slot9 i0 v0x0001", kProbeFull}},
        {"a full first packet longer than announced", 16, Client::Full,
         {Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 3, 0, 9, 9, 9, 9, 9, 9}, kProbe}, {"slot13 i0 v0x0003", kProbeFull}},
        {"SERIAL_STATE with one data byte", 16, Client::Full, {Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 3}, kProbe},
         {kProbeFull}},
        {"SERIAL_STATE announcing one data byte", 16, Client::Full, {Bytes{0xA1, 0x20, 0, 0, 0, 0, 1, 0, 3, 0}, kProbe},
         {kProbeFull}},
        {"208 bytes on a 64-byte pipe", 64, Client::DeviceSlots, Cat(Split(big, {64, 64, 64}), {kProbe}),
         {"slot6 i0 n120 " + CountingText(120), "slot5 i0 v0x0008"}},
        {"208 bytes in one packet of a 512-byte pipe", 512, Client::DeviceSlots, {big, kProbe},
         {"slot6 i0 n120 " + CountingText(120), "slot5 i0 v0x0008"}},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c), c.calls);
    }
}

/* Vendor notifications 0x30, 0x31 and 0x32 never reach the table: 0x30 keeps its value, 0x31 and
 * 0x32 without a waiting slot are dropped. */
TEST_F(CdcNotificationDispatchTest, VendorNotificationsAreKeptFromTheTable)
{
    ASSERT_NE(PlugModem(), nullptr);
    CdcClassObject *object = Object();
    EXPECT_EQ(object->StatusNotificationFlag, 0);
    modem_->SendMcpcNotification(usbsim::kMcpcStatusNotification, 0x1234);
    modem_->SendMcpcNotification(usbsim::kMcpcConfirmation, 0);
    modem_->SendMcpcNotification(usbsim::kMcpcIgnoredNotification, 0);
    modem_->SendNotification(kProbe);
    Run(200 * ntm::kMillisecond);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{kProbeFull});
    EXPECT_EQ(object->StatusNotificationFlag, 1);
    EXPECT_EQ(object->StatusNotificationValue, 0x34);
}

}  // namespace
}  // namespace cdctest
