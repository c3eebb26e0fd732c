/* The union configuration: the class's own selection (what the request carries, on the legacy
 * system too), the already-selected branch, failures of the selection, the filtered copy of a
 * malformed descriptor, and the data pipes the class hands out. */
#include "cdc_fixture.h"

namespace cdctest {
namespace {

class CdcConfigurationTest : public CdcTest {
protected:
    /* The descriptor types of a configuration, in order after its header. */
    static std::vector<uint8_t> TypesOf(const Bytes &configuration)
    {
        std::vector<uint8_t> types;
        for (size_t at = 9; at + 1 < configuration.size() && configuration[at] >= 2; at += configuration[at])
            types.push_back(configuration[at + 1]);
        return types;
    }

    ConfigurationNode *Node() const { return Fdo()->Tree->Configurations; }
};

struct SelectionCase {
    ULONG osVersion;
    std::vector<uint8_t> types;   /* of the configuration the request carried */
};

/* The class selects the configuration itself: one request whose entries are the communication
 * and data interfaces, carrying the configuration descriptor (on OsVersionCode 1 only the
 * interface and endpoint descriptors); the node keeps the request and both interfaces their
 * settings and pipes. */
TEST_F(CdcConfigurationTest, TheClassSelectsTheUnionConfiguration)
{
    const SelectionCase cases[] = {
        {12, {4, 0x24, 0x24, 0x24, 5, 4, 5, 5}},
        {1, {4, 5, 4, 5, 5}},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.osVersion);
        ntm::SetOsVersionCode(c.osVersion);
        ASSERT_NE(Plug(MakeDevice({CdcConfiguration(0x02, AcmDescriptors())})), nullptr);
        std::vector<usbsim::LogEntry> selects = Urbs(URB_FUNCTION_SELECT_CONFIGURATION);
        ASSERT_EQ(selects.size(), 1u);
        const usbsim::LogEntry &select = selects[0];
        EXPECT_EQ(select.urbLength, 40 + 24 * (2 + 3));
        EXPECT_EQ(TypesOf(select.configuration), c.types);
        EXPECT_EQ(desc::Word(select.configuration, 2), select.configuration.size());
        ASSERT_EQ(select.interfaces.size(), 2u);
        EXPECT_EQ(select.interfaces[0].number, 0);
        EXPECT_EQ(select.interfaces[0].pipes, 1u);
        EXPECT_EQ(select.interfaces[0].length, 24 + 24 * 1);
        EXPECT_EQ(select.interfaces[1].number, 1);
        EXPECT_EQ(select.interfaces[1].pipes, 2u);
        EXPECT_EQ(select.status, STATUS_SUCCESS);

        EXPECT_NE(Fdo()->ConfigurationHandle, nullptr);
        EXPECT_EQ(Fdo()->Tree->SelectedConfiguration, Node());
        ASSERT_NE(Node()->SelectionUrb, nullptr);
        EXPECT_EQ(Node()->SelectionUrb->UrbSelectConfiguration.ConfigurationDescriptor, nullptr);
        CdcClassObject *object = Object();
        EXPECT_EQ(object->CommunicationInterface->CurrentSetting, object->CommunicationInterface->Settings);
        EXPECT_EQ(object->UnionSlaves[0]->CurrentSetting, object->UnionSlaves[0]->Settings);
        EXPECT_NE(object->UnionSlaves[0]->CurrentSetting->InterfaceInformation, nullptr);
        /* The notification pipe was selected too: the loop reads it. */
        EXPECT_EQ(notificationStart_, STATUS_SUCCESS);
        EXPECT_FALSE(Urbs(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kNotifyEndpoint).empty());
        Unplug();
    }
}

/* A second create on the selected configuration takes the interface entries the node kept:
 * nothing is sent, and the caller value stands in the object. After the framework's own
 * selection the node keeps none, and a create finds nothing. */
TEST_F(CdcConfigurationTest, ASecondCreateUsesTheKeptRequestAndTheFrameworksSelectionKeepsNone)
{
    ASSERT_NE(PlugModem(), nullptr);
    AlternateSettingNode *setting = Object()->CommunicationInterface->Settings;
    const size_t before = Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size();
    const size_t pool = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
    PVOID second = nullptr;
    PVOID caller = reinterpret_cast<PVOID>(0x5A5A);
    EXPECT_EQ(AtPassive([&] { return ORVACDC_CreateObjectEx(device_, caller, setting, &second); }), STATUS_SUCCESS);
    ASSERT_NE(second, nullptr);
    auto *object = static_cast<CdcClassObject *>(second);
    EXPECT_EQ(object->CallerValue, caller);
    EXPECT_EQ(object->UnionSlaveCount, 1u);
    EXPECT_EQ(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size(), before);
    InterfacePipes pipes;
    EXPECT_EQ(ORVACDC_GetPipesEx(second, &pipes), STATUS_SUCCESS);
    EXPECT_NE(pipes.InPipe, nullptr);
    EXPECT_NE(pipes.OutPipe, nullptr);
    EXPECT_EQ(AtPassive([&] { return ORVACDC_StartObjectEx(second); }), STATUS_SUCCESS);
    EXPECT_EQ(AtPassive([&] { return ORVACDC_FreeObjectEx(second); }), STATUS_SUCCESS);
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), pool);

    EXPECT_EQ(AtPassive([&] {
                  NTSTATUS status = ORVAUSB_DeselectConfiguration(device_);
                  return NT_SUCCESS(status) ? ORVAUSB_SelectConfiguration(device_, Node()->Descriptor) : status;
              }),
              STATUS_SUCCESS);
    EXPECT_EQ(Node()->SelectionUrb, nullptr);
    second = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(AtPassive([&] { return ORVACDC_CreateObjectEx(device_, caller, setting, &second); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, nullptr);
    /* The kept request went with the framework's selection; nothing else is left. */
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), pool - 1);
}

struct FailedSelectionCase {
    const char *name;
    usbsim::Fault fault;
};

/* A selection that fails, or that succeeds with a failing URB status, frees its request and
 * copy and fails the create: nothing is bound, nothing is left. */
TEST_F(CdcConfigurationTest, AFailedSelectionBindsNothingAndLeavesNothing)
{
    const FailedSelectionCase cases[] = {
        {"stalled", usbsim::Fault::Stall()},
        {"success with a failing URB status", usbsim::Fault::Fail(STATUS_SUCCESS, (LONG)USBD_STATUS_REQUEST_FAILED)},
    };
    for (const FailedSelectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Plug(MakeDevice({CdcConfiguration(0x02, AcmDescriptors())}), [&](usbsim::Port *port) {
            port->Inject(usbsim::Match::Urb(URB_FUNCTION_SELECT_CONFIGURATION), c.fault, -1);
        });
        EXPECT_FALSE(NT_SUCCESS(startStatus_));
        EXPECT_EQ(device_, nullptr);
        EXPECT_FALSE(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).empty());
        Unplug();
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), 0u);
    }
}

struct FilterCase {
    const char *name;
    Bytes source;
};

/* The filtered copy refuses a source that is no configuration descriptor or whose descriptors do
 * not parse within wTotalLength, and makes none. */
TEST_F(CdcConfigurationTest, TheFilteredCopyRefusesAMalformedSource)
{
    const Bytes good = CdcConfiguration(0x02, AcmDescriptors());
    Bytes wrongType = good;
    wrongType[1] = 4;
    Bytes shortTotal = good;
    shortTotal[2] = 8;
    shortTotal[3] = 0;
    Bytes zeroLength = good;
    zeroLength[9] = 0;
    Bytes pastTotal = good;
    pastTotal[2] = (uint8_t)(good.size() - 2);
    const FilterCase cases[] = {
        {"not a configuration descriptor", wrongType},
        {"wTotalLength below 9", shortTotal},
        {"a descriptor of bLength 0", zeroLength},
        {"a descriptor running past wTotalLength", pastTotal},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes source = c.source;
        PUSB_CONFIGURATION_DESCRIPTOR copy = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(1);
        EXPECT_EQ(ORVACDC_FilterDescriptors(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(source.data()), 12),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(copy, nullptr);
    }
    Bytes source = good;
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    ASSERT_EQ(ORVACDC_FilterDescriptors(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(source.data()), 12),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(copy), reinterpret_cast<uint8_t *>(copy) + copy->wTotalLength), good);
    ExFreePool(copy);
}

struct PipesCase {
    const char *name;
    std::vector<uint8_t> endpoints;   /* of the data interface, in order */
    int in;                           /* index of the endpoint that is the IN pipe; -1: none */
    int out;
};

/* The first endpoint of the data interface and the one after it are sorted by direction, the
 * second winning when both point one way; one endpoint counts once; none leaves both empty. */
TEST_F(CdcConfigurationTest, TheDataPipesAreTheFirstTwoEndpointsSortedByDirection)
{
    const PipesCase cases[] = {
        {"IN, OUT", {0x82, 0x03}, 0, 1},
        {"OUT, IN", {0x03, 0x82}, 1, 0},
        {"IN, IN", {0x82, 0x84}, 1, -1},
        {"OUT, OUT", {0x03, 0x05}, -1, 1},
        {"IN only", {0x82}, 0, -1},
        {"OUT, IN, IN: the third is not looked at", {0x03, 0x82, 0x84}, 1, 0},
        {"no endpoints", {}, -1, -1},
    };
    for (const PipesCase &c : cases) {
        SCOPED_TRACE(c.name);
        desc::Config config(1);
        config.Interface(0, 0, CDC_INTERFACE_CLASS, 0x02, 1);
        for (const Bytes &d : AcmDescriptors())
            config.Raw(d);
        config.Endpoint(kNotifyEndpoint, desc::kInterrupt, 16, 16);
        config.Interface(1, 0, 0x0A, 0, 0);
        for (uint8_t address : c.endpoints)
            config.Endpoint(address, desc::kBulk, 64);
        ASSERT_NE(Plug(MakeDevice({config.Build()})), nullptr);
        InterfacePipes pipes = {};
        EXPECT_EQ(ORVACDC_GetPipes(device_, &pipes), STATUS_SUCCESS);
        EXPECT_EQ(pipes.Kind, (ULONG)CDC_PIPES_KIND);
        AlternateSettingNode *data = Object()->UnionSlaves[0]->CurrentSetting;
        EXPECT_EQ(pipes.InterfaceInformation, data->InterfaceInformation);
        auto pipeOf = [&](int index) -> PUSBD_PIPE_INFORMATION {
            if (index < 0)
                return nullptr;
            EndpointNode *e = data->Endpoints;
            for (int i = 0; i < index; i++)
                e = NextTreeNode(data->Endpoints, e);
            return e->PipeInformation;
        };
        EXPECT_EQ(pipes.InPipe, pipeOf(c.in));
        EXPECT_EQ(pipes.OutPipe, pipeOf(c.out));
        if (pipes.InPipe != nullptr) {
            EXPECT_EQ(pipes.InPipe->EndpointAddress & 0x80, 0x80);
        }
        Unplug();
    }
    /* Without an object the record is empty. */
    InterfacePipes pipes;
    EXPECT_EQ(ORVACDC_GetPipesEx(nullptr, &pipes), STATUS_SUCCESS);
    EXPECT_EQ(pipes.Kind, (ULONG)CDC_PIPES_KIND);
    EXPECT_EQ(pipes.InterfaceInformation, nullptr);
}

}  // namespace
}  // namespace cdctest
