/* The configuration step of the bus device's start on the default handset: the scenario's
 * readiness poll and start command as the hub sees them, and the mapping of SETUP packets to
 * their URBs. */
#include "bus_fixture.h"

#include <optional>

namespace bustest {
namespace {

using StartCommandTest = BusTest;
using usbsim::ControlAnswer;
using usbsim::SetupPacket;

// This number is written to the Scenario value, and the 4 in kScenarioKey names the key that holds
// that scenario's values, so the two constants have to change together.
constexpr unsigned kScenario = 4;
const char16_t *const kScenarioKey = u"\\Scenarios\\Scenario_4";

/* What the handset answers to the readiness request, attempt by attempt (the last one repeats). */
enum class Readiness { NotReady, Ready1, Ready2, NotReady3, TwoBytes, Stall };

// The third byte carries the readiness: the tests expect 1 and 2 to end the poll and 0 and 3 to go
// on. TwoBytes ends in a 2 as well, but at the second position, so the length of the reply has to
// be judged too.
ControlAnswer AnswerOf(Readiness r)
{
    switch (r) {
    case Readiness::NotReady: return ControlAnswer::Ack({0x00, 0x00, 0x00});
    case Readiness::Ready1: return ControlAnswer::Ack({0x00, 0x00, 0x01});
    case Readiness::Ready2: return ControlAnswer::Ack({0x00, 0x00, 0x02});
    case Readiness::NotReady3: return ControlAnswer::Ack({0x01, 0x02, 0x03});
    case Readiness::TwoBytes: return ControlAnswer::Ack({0x00, 0x02});
    case Readiness::Stall: return ControlAnswer::Stall();
    }
    return ControlAnswer::Stall();
}

// 0xC0 is a device-to-host vendor request to the device. Value, index and length are not part of
// the match, so a request with wrong ones is still found and then fails the field checks of the
// poll test.
bool IsReadinessRequest(const SetupPacket &s) { return s.bmRequestType == 0xC0 && s.bRequest == 0x11; }

bool IsSelection(const usbsim::LogEntry &e)
{
    return e.kind == usbsim::EntryKind::Urb && e.function == URB_FUNCTION_SELECT_CONFIGURATION;
}

/* A handset whose readiness answers follow the script from *attempt on. */
std::shared_ptr<usbsim::Handset> ScriptedHandset(std::vector<Readiness> script, std::shared_ptr<size_t> attempt)
{
    auto handset = usbsim::MakeHandset();
    // The lambda has its own copy of the script but shares the counter with the test, which can
    // set it back to 0 and have the same handset play the script again.
    handset->SetControlHandler([script, attempt](const SetupPacket &s, const Bytes &) -> std::optional<ControlAnswer> {
        if (!IsReadinessRequest(s))
            return std::nullopt;
        // Attempts past the end stay on the last entry: with two entries, attempts 0, 1, 2 and 3
        // take entries 0, 1, 1 and 1. The script needs at least one entry, because size() - 1 of
        // an empty one wraps to a huge number.
        Readiness r = script[std::min(*attempt, script.size() - 1)];
        ++*attempt;
        return AnswerOf(r);
    });
    return handset;
}

/* The readiness requests in a port's log, and how many of them the poll waited after: the
 * next request the hub received came at least delay later. */
struct PollSeen {
    std::vector<usbsim::LogEntry> requests;
    int waits = 0;
    bool configured = false;   /* a SELECT_CONFIGURATION after the last request */
};

PollSeen SeenOn(usbsim::Port *port, LONGLONG delay)
{
    PollSeen seen;
    std::vector<usbsim::LogEntry> log = port->Log();
    for (size_t i = 0; i < log.size(); i++) {
        if (!log[i].hasSetup || !IsReadinessRequest(log[i].setup))
            continue;
        seen.requests.push_back(log[i]);
        // A wait is read off the gap to the next entry of whatever kind. With a delay of 1024 ms,
        // requests at 0, 1024 and 2048 ms and the configuration at 3072 ms, three waits are
        // counted. A request that ends the log counts none.
        if (i + 1 < log.size() && log[i + 1].time - log[i].time >= delay)
            seen.waits++;
        // Starts over at each request, so the value left after the loop is that of the last
        // request; a selection between two requests does not count.
        seen.configured = false;
        for (size_t j = i + 1; j < log.size(); j++)
            seen.configured = seen.configured || IsSelection(log[j]);
    }
    return seen;
}

// The expected requests and waits are compared with the log of the start. The expected status is
// compared with a direct call of the poll, since the start succeeds whatever the poll returned.
struct ReadinessCase {
    const char *name;
    std::map<std::u16string, ULONG> values;   /* of the scenario, EnableCR6293 among them */
    std::vector<Readiness> script;
    size_t requests;
    int waits;
    NTSTATUS status;                          /* of the poll */
};

/* The poll asks until the handset is ready, waiting after every answer that is not; a reply of
 * another length or a failed request ends it; the configuration is chosen whatever it gave. */
TEST_F(StartCommandTest, TheReadinessPollAsksUntilTheHandsetIsReadyAndTheConfigurationFollows)
{
    // A wait follows each answer that is not ready, even on the last attempt: three NotReady give
    // 3 requests and 3 waits, while NotReady, NotReady, Ready1 gives 3 requests and 2 waits.
    // Running out of attempts is still STATUS_SUCCESS.
    const ReadinessCase cases[] = {
        {"defaults, never ready", {{u"EnableCR6293", 1}}, {Readiness::NotReady}, 3, 3, STATUS_SUCCESS},
        {"ready on the second", {{u"EnableCR6293", 1}}, {Readiness::NotReady, Readiness::Ready2}, 2, 1,
         STATUS_SUCCESS},
        {"ready at once with 1", {{u"EnableCR6293", 1}}, {Readiness::Ready1}, 1, 0, STATUS_SUCCESS},
        {"a third byte of 3 is not ready", {{u"EnableCR6293", 1}}, {Readiness::NotReady3}, 3, 3, STATUS_SUCCESS},
        {"a two-byte reply", {{u"EnableCR6293", 1}}, {Readiness::TwoBytes}, 1, 0,
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a stall", {{u"EnableCR6293", 1}}, {Readiness::Stall}, 1, 0, STATUS_UNSUCCESSFUL},
        {"no attempts asked for makes one", {{u"EnableCR6293", 1}, {u"CR6293_AC_RetryCount", 0}},
         {Readiness::NotReady}, 1, 1, STATUS_SUCCESS},
        {"the scenario's own values",
         {{u"EnableCR6293", 1},
          {u"CR6293_AC_RetryCount", 5},
          {u"CR6293_AC_RetryDelayInMs", 10},
          {u"CR6293_AC_wValue", 0x0707},
          {u"CR6293_AC_wIndex", 0x0909}},
         {Readiness::NotReady, Readiness::NotReady, Readiness::Ready1}, 3, 2, STATUS_SUCCESS},
        {"switched off", {{u"EnableCR6293", 0}, {u"CR6293_AC_RetryCount", 5}}, {Readiness::NotReady}, 0, 0,
         STATUS_SUCCESS},
    };
    for (const ReadinessCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before the plug below, because the device's start takes its scenario from
        // the values written here.
        prepareKey_ = [&c](const std::u16string &key) {
            ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", kScenario);
            for (const auto &v : c.values)
                ntm::reg::SetDword(key + kScenarioKey, v.first, v.second);
        };
        const auto value = c.values.find(u"CR6293_AC_wValue");
        const auto index = c.values.find(u"CR6293_AC_wIndex");
        const auto delayValue = c.values.find(u"CR6293_AC_RetryDelayInMs");
        // A case without a delay of its own is measured by 1024 ms, the default expected of the
        // driver; a 10 in the map makes it 10 ms.
        const LONGLONG delay = (delayValue != c.values.end() ? delayValue->second : 1024) * ntm::kMillisecond;

        usbsim::ClearLog();
        auto attempt = std::make_shared<size_t>(0);
        usbsim::Port *port = Plug(ScriptedHandset(c.script, attempt));
        // This holds for the two-byte reply and the stall as well: a failed poll does not fail the
        // start.
        ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
        EXPECT_EQ(port->Dev().Configuration(), 1);
        PollSeen seen = SeenOn(port, delay);
        ASSERT_EQ(seen.requests.size(), c.requests);
        EXPECT_EQ(seen.waits, c.waits);
        for (const usbsim::LogEntry &e : seen.requests) {
            EXPECT_EQ(e.function, URB_FUNCTION_VENDOR_DEVICE);
            EXPECT_EQ(e.setup.wValue, value != c.values.end() ? value->second : 2u);
            EXPECT_EQ(e.setup.wIndex, index != c.values.end() ? index->second : 0u);
            EXPECT_EQ(e.setup.wLength, 3);
        }
        // SeenOn sets configured only when it meets a request, so the flag stays false in the
        // switched-off case although the handset is configured.
        if (c.requests != 0) {
            EXPECT_TRUE(seen.configured) << "the configuration is chosen after the poll";
            // An upper bound to go with the waits counted above. Two waits in a row would show as
            // 2048 ms against a limit of 1034, or, with a delay of 10, as 20 ms against a limit of
            // 20, which EXPECT_LT refuses too.
            for (size_t i = 1; i < seen.requests.size(); i++)
                EXPECT_LT(seen.requests[i].time - seen.requests[i - 1].time, delay + 10 * ntm::kMillisecond)
                    << "one wait between two requests";
        }

        if (c.requests != 0) {
            // The log and the script go back to their beginning for the direct call. With the old
            // counter, the script NotReady, Ready2 would answer ready at once and give one request
            // instead of two.
            usbsim::ClearLog();
            *attempt = 0;
            ULONG scenario = kScenario;
            EXPECT_EQ(AtPassive([&] { return ORVACDCBUS_PollDeviceReadiness(Fdo(port), scenario); }), c.status);
            EXPECT_EQ(SeenOn(port, delay).requests.size(), c.requests) << "the same poll again, called directly";
        }
        Unplug(port);
    }
}

struct StartCommandCase {
    const char *name;
    // The raw registry value: the eight bytes of a SETUP packet, then the data.
    Bytes value;
    bool sent;
    int function;          /* of the URB, when sent */
};

/* A host-to-device start command goes to the handset as stored, before the configuration is
 * selected; a device-to-host one or a value of the wrong length is not sent, and the
 * configuration is chosen all the same. */
TEST_F(StartCommandTest, TheStartCommandIsSentAsStoredBeforeTheConfiguration)
{
    // Bytes 6 and 7 are wLength, low byte first: 0x03, 0x00 in the second case asks for three data
    // bytes, so the value must be 8 + 3 = 11 bytes long. The two length cases are off by one: 9
    // bytes where 8 are due, and 9 where 10 are due.
    const StartCommandCase cases[] = {
        {"vendor device, no data", {0x40, 0x05, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}, true, URB_FUNCTION_VENDOR_DEVICE},
        {"vendor interface with data", {0x41, 0x22, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC}, true,
         URB_FUNCTION_VENDOR_INTERFACE},
        {"class interface", {0x21, 0x22, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, true, URB_FUNCTION_CLASS_INTERFACE},
        {"standard CLEAR_FEATURE of an endpoint", {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, true,
         URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT},
        {"standard SET_FEATURE of the device", {0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, true,
         URB_FUNCTION_SET_FEATURE_TO_DEVICE},
        {"device to host", {0xC0, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0},
        {"one byte more than wLength", {0x40, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, false, 0},
        {"one byte less than wLength", {0x40, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}, false, 0},
        {"shorter than a SETUP packet", {0x40, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0},
        {"a request the mapping refuses (SET_ADDRESS)", {0x00, 0x05, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0},
    };
    for (const StartCommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        prepareKey_ = [&c](const std::u16string &key) {
            ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", kScenario);
            ntm::reg::SetValue(key + kScenarioKey, u"DeviceStartCommand", REG_BINARY, c.value.data(), c.value.size());
        };
        usbsim::ClearLog();
        usbsim::Port *port = PlugHandset();
        ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
        EXPECT_EQ(port->Dev().Configuration(), 1);

        std::vector<usbsim::LogEntry> log = port->Log();
        // log.size() stands for "not found". The search below tests for it as well, so the first
        // match is kept.
        size_t command = log.size(), select = log.size();
        for (size_t i = 0; i < log.size(); i++) {
            const usbsim::SetupPacket &s = log[i].setup;
            // wLength is not compared here, so a command sent with a wrong one is still found and
            // fails below.
            if (log[i].hasSetup && command == log.size() && s.bmRequestType == c.value[0] &&
                s.bRequest == c.value[1] && s.wValue == desc::Word(c.value, 2) && s.wIndex == desc::Word(c.value, 4))
                command = i;
            if (IsSelection(log[i]) && select == log.size())
                select = i;
        }
        if (!c.sent) {
            EXPECT_EQ(command, log.size()) << "not sent";
        } else {
            ASSERT_LT(command, log.size());
            const usbsim::LogEntry &e = log[command];
            EXPECT_LT(command, select) << "sent before the configuration is selected";
            EXPECT_EQ(e.function, c.function);
            // The sent cases have at least eight bytes, so the word at 6 and the iterator at 8
            // stay inside the value. Without data, the expected outData is empty.
            EXPECT_EQ(e.setup.wLength, desc::Word(c.value, 6));
            EXPECT_EQ(e.outData, Bytes(c.value.begin() + 8, c.value.end()));
        }
        Unplug(port);
    }
}

struct SetupUrbCase {
    // The raw bmRequestType byte: bit 7 is the direction, bits 6 and 5 the type, bits 4 to 0 the
    // recipient. 0xA3 is 1 01 00011, a device-to-host class request to recipient 3, "other".
    UCHAR requestType;
    UCHAR request;
    int function;          /* -1: refused */
};

/* Every combination the mapping takes and a set of those it refuses. */
TEST(SetupUrbMapping, EachTypeRequestAndRecipientGetsItsFunctionOrIsRefused)
{
    // Class and vendor functions are named by type and recipient, whatever the request number. A
    // standard request has to fit in number, direction and recipient together: 0x08 is taken with
    // 0x80 but refused with 0x00 and with 0x81.
    const SetupUrbCase cases[] = {
        {0x20, 0x99, URB_FUNCTION_CLASS_DEVICE},
        {0xA1, 0x01, URB_FUNCTION_CLASS_INTERFACE},
        {0x22, 0x00, URB_FUNCTION_CLASS_ENDPOINT},
        {0xA3, 0xFF, URB_FUNCTION_CLASS_OTHER},
        {0x40, 0x11, URB_FUNCTION_VENDOR_DEVICE},
        {0xC1, 0x11, URB_FUNCTION_VENDOR_INTERFACE},
        {0x42, 0x11, URB_FUNCTION_VENDOR_ENDPOINT},
        {0xC3, 0x11, URB_FUNCTION_VENDOR_OTHER},
        {0x80, 0x00, URB_FUNCTION_GET_STATUS_FROM_DEVICE},
        {0x81, 0x00, URB_FUNCTION_GET_STATUS_FROM_INTERFACE},
        {0x82, 0x00, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT},
        {0x83, 0x00, URB_FUNCTION_GET_STATUS_FROM_OTHER},
        {0x00, 0x01, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE},
        {0x01, 0x01, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE},
        {0x02, 0x01, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT},
        {0x03, 0x01, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER},
        {0x00, 0x03, URB_FUNCTION_SET_FEATURE_TO_DEVICE},
        {0x01, 0x03, URB_FUNCTION_SET_FEATURE_TO_INTERFACE},
        {0x02, 0x03, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT},
        {0x03, 0x03, URB_FUNCTION_SET_FEATURE_TO_OTHER},
        {0x80, 0x06, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        {0x00, 0x07, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE},
        {0x80, 0x08, URB_FUNCTION_GET_CONFIGURATION},
        {0x81, 0x0A, URB_FUNCTION_GET_INTERFACE},
        /* refused */
        {0x81, 0x06, -1},   /* GET_DESCRIPTOR of an interface */
        {0x82, 0x06, -1},   /* ... of an endpoint */
        {0x01, 0x07, -1},   /* SET_DESCRIPTOR of an interface */
        {0x00, 0x08, -1},   /* GET_CONFIGURATION host to device */
        {0x81, 0x08, -1},   /* GET_CONFIGURATION of an interface */
        {0x01, 0x0A, -1},   /* GET_INTERFACE host to device */
        {0x80, 0x0A, -1},   /* GET_INTERFACE of the device */
        {0x00, 0x05, -1},   /* SET_ADDRESS */
        {0x00, 0x09, -1},   /* SET_CONFIGURATION */
        {0x01, 0x0B, -1},   /* SET_INTERFACE */
        {0x82, 0x0C, -1},   /* SYNCH_FRAME */
        {0x80, 0x02, -1},   /* a reserved standard request */
        {0x60, 0x01, -1},   /* the reserved type */
        {0xE0, 0x01, -1},
        {0x44, 0x11, -1},   /* recipient 4 */
        {0x3F, 0x11, -1},   /* recipient 31 */
        {0x04, 0x01, -1},
    };
    for (const SetupUrbCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "bmRequestType 0x" << (int)c.requestType << ", bRequest 0x"
                                        << (int)c.request);
        USB_DEFAULT_PIPE_SETUP_PACKET setup = {};
        setup.bmRequestType.B = c.requestType;
        setup.bRequest = c.request;
        // Zeroed so that a refusal can be checked: a Length that is still 0 shows the mapping left
        // it alone.
        URB urb = {};
        UCHAR data[4] = {};
        // The mapping runs on its own, with no handset plugged. The packet's wLength is 0 while
        // the buffer has 4 bytes, so the accepted rows don't depend on the two being equal.
        NTSTATUS status = ORVACDCBUS_BuildSetupUrb(nullptr, &urb, &setup, data, sizeof data);
        if (c.function < 0) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(urb.UrbHeader.Length, 0) << "nothing written";
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbHeader.Function, c.function);
        EXPECT_EQ(urb.UrbHeader.Length, 136);
    }
}

/* The fields each form of request fills from the packet. */
TEST(SetupUrbMapping, EachFormFillsItsFields)
{
    // Declared outside build because the returned URBs point to this buffer; the checks below
    // compare its address.
    UCHAR data[8] = {};
    auto build = [&](UCHAR type, UCHAR request, USHORT value, USHORT index) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup = {};
        setup.bmRequestType.B = type;
        setup.bRequest = request;
        setup.wValue.W = value;
        setup.wIndex.W = index;
        setup.wLength = sizeof data;
        URB urb = {};
        // EXPECT and not ASSERT, as ASSERT returns without a value and this lambda has to return a
        // URB.
        EXPECT_EQ(ORVACDCBUS_BuildSetupUrb(nullptr, &urb, &setup, data, sizeof data), STATUS_SUCCESS);
        return urb;
    };

    // The transfer direction follows bit 7 of the request type: 0xC1 gives IN, 0x21 further down
    // gives OUT.
    URB vendor = build(0xC1, 0x11, 0x1234, 0x5678);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferFlags, (ULONG)USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferBuffer, data);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferBufferLength, sizeof data);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.RequestTypeReservedBits, 0xC1);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.Request, 0x11);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.Value, 0x1234);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.Index, 0x5678);
    EXPECT_EQ(build(0x21, 0x20, 0, 0).UrbControlVendorClassRequest.TransferFlags,
              (ULONG)USBD_TRANSFER_DIRECTION_OUT);

    // wValue is split in two: the high byte of 0x0302 is the descriptor type 3, the low byte the
    // index 2. wIndex becomes the language.
    URB descriptor = build(0x80, 0x06, 0x0302, 0x0409);
    EXPECT_EQ(descriptor.UrbControlDescriptorRequest.Index, 0x02);
    EXPECT_EQ(descriptor.UrbControlDescriptorRequest.DescriptorType, 0x03);
    EXPECT_EQ(descriptor.UrbControlDescriptorRequest.LanguageId, 0x0409);
    EXPECT_EQ(descriptor.UrbControlDescriptorRequest.TransferBuffer, data);
    EXPECT_EQ(descriptor.UrbControlDescriptorRequest.TransferBufferLength, sizeof data);

    // build passes a buffer and a length of 8 here too, yet Reserved4 stays null, since a feature
    // request has no data stage. The endpoint address 0x81 travels in wIndex.
    URB feature = build(0x02, 0x01, 0x0000, 0x0081);
    EXPECT_EQ(feature.UrbControlFeatureRequest.FeatureSelector, 0);
    EXPECT_EQ(feature.UrbControlFeatureRequest.Index, 0x81);
    EXPECT_EQ(feature.UrbControlFeatureRequest.Reserved4, nullptr) << "no data";

    URB status = build(0x81, 0x00, 0, 0x0003);
    EXPECT_EQ(status.UrbControlGetStatusRequest.Index, 3);
    EXPECT_EQ(status.UrbControlGetStatusRequest.TransferBuffer, data);

    URB configuration = build(0x80, 0x08, 0, 0);
    EXPECT_EQ(configuration.UrbControlGetConfigurationRequest.TransferBuffer, data);
    EXPECT_EQ(configuration.UrbControlGetConfigurationRequest.TransferBufferLength, sizeof data);

    // This form has a field of its own for the interface number, filled from wIndex.
    URB alternate = build(0x81, 0x0A, 0, 0x0002);
    EXPECT_EQ(alternate.UrbControlGetInterfaceRequest.Interface, 2);
    EXPECT_EQ(alternate.UrbControlGetInterfaceRequest.TransferBuffer, data);
}

}  // namespace
}  // namespace bustest
