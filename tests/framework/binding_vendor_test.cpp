/* The framework's vendor interface class: create selects the setting, start picks a bulk IN
 * pipe over an interrupt one whatever the order of the endpoints, and the first OUT pipe. */
#include "config_fixture.h"

namespace cfgtest {
namespace {

struct EndpointSpec {
    uint8_t address;
    uint8_t type;
};
const EndpointSpec kBulkIn = {0x81, desc::kBulk};
const EndpointSpec kInterruptIn = {0x82, desc::kInterrupt};
const EndpointSpec kBulkOut = {0x03, desc::kBulk};
const EndpointSpec kBulkIn2 = {0x84, desc::kBulk};
const EndpointSpec kInterruptIn2 = {0x85, desc::kInterrupt};
const EndpointSpec kBulkOut2 = {0x06, desc::kBulk};

NTSTATUS AcceptVendor(AlternateSettingNode *s)
{
    return s->Descriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

Bytes VendorInterface(const std::vector<EndpointSpec> &endpoints)
{
    desc::Config c(1);
    c.Interface(0, 0, 0xFF, 0, 0);
    for (const EndpointSpec &e : endpoints)
        c.Endpoint(e.address, e.type, e.type == desc::kBulk ? 64 : 16, e.type == desc::kInterrupt ? 8 : 0);
    return c.Build();
}

std::string Order(const std::vector<EndpointSpec> &endpoints)
{
    std::string text;
    for (const EndpointSpec &e : endpoints) {
        char part[8];
        snprintf(part, sizeof part, "%s%02x", text.empty() ? "" : " ", e.address);
        text += part;
    }
    return text;
}

/* What the vendor class made of the device at START. */
struct VendorStart {
    NTSTATUS choose = STATUS_PENDING;
    NTSTATUS start = STATUS_PENDING;
    int in = -1;   /* endpoint address of the chosen pipe; -1: none */
    int out = -1;
    /* What get-pipes gave, read at START (the records go with a device whose start fails). */
    ULONG pipesKind = 0;
    bool pipesInformationIsCurrent = false;
    int pipesIn = -1;
    int pipesOut = -1;
    NTSTATUS pipesStatus = STATUS_PENDING;
    size_t selectsBeforeStart = 0;
};

class VendorClassTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        rows_ = {{&VendorMatchKey, AcceptVendor}};
        start_ = [this](PDEVICE_OBJECT device) {
            seen_ = VendorStart();
            seen_.choose = ORVAUSB_ChooseConfiguration(device);
            seen_.selectsBeforeStart = Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size();
            if (!NT_SUCCESS(seen_.choose))
                return seen_.choose;
            seen_.start = VendorMatchKey.Start(device);
            auto *object = static_cast<VendorClassObject *>(Fdo()->ClassObject);
            seen_.in = object->InPipe != nullptr ? object->InPipe->EndpointAddress : -1;
            seen_.out = object->OutPipe != nullptr ? object->OutPipe->EndpointAddress : -1;
            InterfacePipes pipes{};
            seen_.pipesStatus = VendorMatchKey.GetPipes(device, &pipes);
            seen_.pipesKind = pipes.Kind;
            seen_.pipesInformationIsCurrent =
                pipes.InterfaceInformation == object->Interface->CurrentSetting->InterfaceInformation;
            seen_.pipesIn = pipes.InPipe != nullptr ? pipes.InPipe->EndpointAddress : -1;
            seen_.pipesOut = pipes.OutPipe != nullptr ? pipes.OutPipe->EndpointAddress : -1;
            return seen_.start;
        };
    }
    VendorStart seen_;
};

struct PipeCase {
    std::vector<EndpointSpec> endpoints;
    NTSTATUS start;
    int in;
    int out;
};

TEST_F(VendorClassTest, TheChosenPipesDoNotDependOnTheOrderOfTheEndpoints)
{
    std::vector<PipeCase> cases;
    std::vector<EndpointSpec> three = {kBulkIn, kInterruptIn, kBulkOut};
    const auto byAddress = [](const EndpointSpec &a, const EndpointSpec &b) { return a.address < b.address; };
    std::sort(three.begin(), three.end(), byAddress);
    do {
        cases.push_back({three, STATUS_SUCCESS, 0x81, 0x03});
    } while (std::next_permutation(three.begin(), three.end(), byAddress));
    const PipeCase more[] = {
        {{kInterruptIn, kBulkOut}, STATUS_SUCCESS, 0x82, 0x03},
        {{kBulkOut, kInterruptIn}, STATUS_SUCCESS, 0x82, 0x03},
        {{kBulkIn, kBulkIn2, kBulkOut}, STATUS_SUCCESS, 0x81, 0x03},
        {{kBulkOut, kBulkOut2, kBulkIn}, STATUS_SUCCESS, 0x81, 0x03},
        {{kInterruptIn, kInterruptIn2, kBulkOut}, STATUS_SUCCESS, 0x82, 0x03},
        {{kInterruptIn, kBulkOut, kInterruptIn2, kBulkIn2}, STATUS_SUCCESS, 0x84, 0x03},
        {{kBulkIn, kInterruptIn}, STATUS_NO_SUCH_DEVICE, 0x81, -1},
        {{kBulkOut, kBulkOut2}, STATUS_NO_SUCH_DEVICE, -1, 0x03},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const PipeCase &c : cases) {
        SCOPED_TRACE(Order(c.endpoints));
        Plug(MakeDevice({VendorInterface(c.endpoints)}));
        EXPECT_EQ(seen_.choose, STATUS_SUCCESS);
        EXPECT_EQ(seen_.start, c.start);
        EXPECT_EQ(seen_.in, c.in);
        EXPECT_EQ(seen_.out, c.out);
        EXPECT_EQ(seen_.pipesStatus, STATUS_SUCCESS);
        EXPECT_EQ(seen_.pipesKind, (ULONG)VENDOR_PIPES_KIND);
        EXPECT_TRUE(seen_.pipesInformationIsCurrent);
        EXPECT_EQ(seen_.pipesIn, c.in);
        EXPECT_EQ(seen_.pipesOut, c.out);
        Unplug();
    }
}

/* A setting with fewer than two endpoints is not created: nothing is selected for it, and the
 * walk goes on to the setting that has them, which create selects with its configuration. */
TEST_F(VendorClassTest, CreateSelectsTheConfigurationAndTheSettingOfTwoEndpointsOrMore)
{
    const Bytes config = desc::Config(1)
                             .Interface(0, 0, 0xFF, 0, 0)
                             .Endpoint(0x81, desc::kBulk, 64)
                             .Interface(0, 1, 0xFF, 0, 0)
                             .Endpoint(0x82, desc::kBulk, 64)
                             .Endpoint(0x03, desc::kBulk, 64)
                             .Build();
    ASSERT_NE(Plug(MakeDevice({config})), nullptr);
    EXPECT_EQ(seen_.start, STATUS_SUCCESS);
    EXPECT_EQ(seen_.in, 0x82);
    EXPECT_EQ(seen_.out, 0x03);
    std::vector<usbsim::LogEntry> selects = Urbs(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].urbLength, 40 + 24 * (1 + 1));
    std::vector<usbsim::LogEntry> interfaces = Urbs(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].urbLength, 56 + 24 * 2);
    EXPECT_EQ(selects[0].sequence < interfaces[0].sequence, true);
    InterfaceNode *node = Fdo()->Tree->Configurations->Interfaces;
    EXPECT_EQ(NameOf(node->CurrentSetting), "i0a1");
    EXPECT_EQ(plugged_->AlternateSetting(0), 1);

    /* A setting with one endpoint alone: not bound, nothing selected before the start failed. */
    Unplug();
    Plug(MakeDevice({VendorInterface({kBulkIn})}));
    EXPECT_EQ(seen_.choose, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(seen_.selectsBeforeStart, 0u);
}

TEST_F(VendorClassTest, FreeClearsTheClassObjectAndKey)
{
    ASSERT_NE(Plug(MakeDevice({VendorInterface({kBulkIn, kBulkOut})})), nullptr);
    ASSERT_NE(Fdo()->ClassObject, nullptr);
    EXPECT_EQ(AtPassive([&] { return VendorMatchKey.Free(device_); }), STATUS_SUCCESS);
    EXPECT_EQ(Fdo()->ClassObject, nullptr);
    EXPECT_EQ(Fdo()->BoundMatchKey, nullptr);
    InterfacePipes pipes{};
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_GetVendorPipes(device_, &pipes); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pipes.InPipe, nullptr);
    EXPECT_EQ(pipes.OutPipe, nullptr);
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_StartVendorObject(device_); }), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace cfgtest
