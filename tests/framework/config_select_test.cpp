/* Configuration and alternate-setting selection through the tree: the requests as the hub sees
 * them, what is kept from the answers, the requests that are not sent, and deselection. */
#include "config_fixture.h"

namespace cfgtest {
namespace {

/* Interface 0: a bulk pair; interface 1: an interrupt IN, and as setting 1 a bulk pair. */
Bytes FirstConfiguration()
{
    return desc::Config(1)
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, desc::kBulk, 64)
        .Endpoint(0x02, desc::kBulk, 64)
        .Interface(1, 0, 0xFF, 1, 0)
        .Endpoint(0x83, desc::kInterrupt, 16, 8)
        .Interface(1, 1, 0xFF, 1, 0)
        .Endpoint(0x84, desc::kBulk, 64)
        .Endpoint(0x05, desc::kBulk, 64)
        .Build();
}

Bytes SecondConfiguration() { return desc::Config(2).Interface(0, 0, 0xFF, 2, 0).Endpoint(0x86, desc::kBulk, 32).Build(); }

ConfigurationNode *ConfigurationAt(FdoExtension *fdo, LONG index)
{
    return FindTreeNode(fdo->Tree->Configurations, [&](ConfigurationNode *c) { return c->Index == index; });
}

InterfaceNode *InterfaceAt(ConfigurationNode *configuration, ULONG number)
{
    return FindTreeNode(configuration->Interfaces, [&](InterfaceNode *i) { return i->InterfaceNumber == number; });
}

AlternateSettingNode *SettingAt(InterfaceNode *interfaceNode, ULONG alternate)
{
    return FindTreeNode(interfaceNode->Settings, [&](AlternateSettingNode *s) { return s->AlternateSetting == alternate; });
}

/* "81 bulk 64/0 max ffffffff" per endpoint node of a setting, from its stored pipe information. */
std::vector<std::string> PipesOf(const AlternateSettingNode *setting)
{
    std::vector<std::string> out;
    EndpointNode *first = setting->Endpoints;
    for (EndpointNode *e = first; e != nullptr; e = NextTreeNode(first, e)) {
        const USBD_PIPE_INFORMATION &p = *e->PipeInformation;
        const char *type = p.PipeType == UsbdPipeTypeBulk ? "bulk" : p.PipeType == UsbdPipeTypeInterrupt ? "int" : "?";
        char text[64];
        snprintf(text, sizeof text, "%02x %s %u/%u max %x%s", p.EndpointAddress, type, p.MaximumPacketSize, p.Interval,
                 p.MaximumTransferSize, p.PipeHandle != nullptr ? "" : " no handle");
        out.push_back(text);
    }
    return out;
}

usbsim::Match UrbOf(int function) { return usbsim::Match::Urb(function); }

class ConfigSelectTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        start_ = [this](PDEVICE_OBJECT device) {
            NTSTATUS status;
            Fdo()->Tree = ORVAUSB_BuildConfigurationTree(device, Fdo(), &status);
            return status;
        };
    }

    PDEVICE_OBJECT PlugTwoConfigurations() { return Plug(MakeDevice({FirstConfiguration(), SecondConfiguration()})); }

    NTSTATUS Select(LONG index)
    {
        return AtPassive([&] { return ORVAUSB_SelectConfiguration(device_, ConfigurationAt(Fdo(), index)->Descriptor); });
    }
    NTSTATUS SelectSetting(ULONG number, ULONG alternate)
    {
        return AtPassive([&] { return ORVAUSB_SelectAlternateSetting(device_, number, alternate); });
    }
};

/* One request with an entry per interface (setting 0) and its pipes: 40 + 24 per interface and
 * per pipe; its answer gives the handle, the current settings and every pipe. */
TEST_F(ConfigSelectTest, SelectingAConfigurationKeepsItsHandleAndPipes)
{
    ASSERT_NE(PlugTwoConfigurations(), nullptr);
    ASSERT_EQ(Select(1), STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> selects = Urbs(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].urbLength, 40 + 24 * (2 + 3));
    EXPECT_EQ(plugged_->Configuration(), 1);

    ConfigurationNode *first = ConfigurationAt(Fdo(), 1);
    EXPECT_NE(Fdo()->ConfigurationHandle, nullptr);
    EXPECT_EQ(Fdo()->Tree->SelectedConfiguration, first);
    InterfaceNode *i0 = InterfaceAt(first, 0);
    InterfaceNode *i1 = InterfaceAt(first, 1);
    EXPECT_EQ(i0->CurrentSetting, SettingAt(i0, 0));
    EXPECT_EQ(i1->CurrentSetting, SettingAt(i1, 0));
    EXPECT_EQ(PipesOf(SettingAt(i0, 0)), (std::vector<std::string>{"81 bulk 64/0 max ffffffff", "02 bulk 64/0 max ffffffff"}));
    EXPECT_EQ(PipesOf(SettingAt(i1, 0)), (std::vector<std::string>{"83 int 16/8 max ffffffff"}));
    EXPECT_EQ(PipesOf(SettingAt(i1, 1)), (std::vector<std::string>{"00 ? 0/0 max 0 no handle", "00 ? 0/0 max 0 no handle"}));
    PUSBD_INTERFACE_INFORMATION kept = SettingAt(i0, 0)->InterfaceInformation;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Length, 24 + 24 * 2);
    EXPECT_EQ(kept->NumberOfPipes, 2u);
    EXPECT_EQ(kept->Class, 0xFF);
    EXPECT_NE(kept->InterfaceHandle, nullptr);
    EndpointNode *firstEndpoint = SettingAt(i0, 0)->Endpoints;
    EndpointNode *secondEndpoint = NextTreeNode(firstEndpoint, firstEndpoint);
    ASSERT_NE(secondEndpoint, nullptr);
    EXPECT_EQ(kept->Pipes[1].PipeHandle, secondEndpoint->PipeInformation->PipeHandle);
    EXPECT_EQ(SettingAt(i1, 1)->InterfaceInformation, nullptr);

    /* Selected already: nothing is sent. */
    EXPECT_EQ(Select(1), STATUS_SUCCESS);
    EXPECT_EQ(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size(), 1u);

    /* A held handle of another configuration does not stand for this one. */
    EXPECT_EQ(Select(2), STATUS_SUCCESS);
    EXPECT_EQ(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size(), 2u);
    EXPECT_EQ(Fdo()->Tree->SelectedConfiguration, ConfigurationAt(Fdo(), 2));
    EXPECT_EQ(plugged_->Configuration(), 2);
    EXPECT_EQ(PipesOf(SettingAt(InterfaceAt(ConfigurationAt(Fdo(), 2), 0), 0)),
              (std::vector<std::string>{"86 bulk 32/0 max ffffffff"}));
}

struct TransferSizeCase {
    ULONG enableCr3329;
    ULONG bulk;        /* what the bulk pipe is requested with */
    ULONG interrupt;
};

/* The requested transfer sizes go into the request; EnableCR3329 gives every bulk pipe the
 * largest size, leaving interrupt pipes as they were asked for. */
TEST_F(ConfigSelectTest, TheRequestedTransferSizesGoIntoTheRequest)
{
    const TransferSizeCase cases[] = {{0, 4096, 512}, {1, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, 512}};
    for (const TransferSizeCase &c : cases) {
        SCOPED_TRACE(c.enableCr3329);
        values_ = {{u"EnableCR3329", c.enableCr3329}};
        ASSERT_NE(Plug(MakeDevice({FirstConfiguration()})), nullptr);
        ConfigurationNode *first = ConfigurationAt(Fdo(), 1);
        AlternateSettingNode *bulk = SettingAt(InterfaceAt(first, 0), 0);
        AlternateSettingNode *interrupt = SettingAt(InterfaceAt(first, 1), 0);
        bulk->Endpoints->RequestedMaximumTransferSize = 4096;
        interrupt->Endpoints->RequestedMaximumTransferSize = 512;
        ASSERT_EQ(Select(1), STATUS_SUCCESS);
        EXPECT_EQ(bulk->Endpoints->PipeInformation->MaximumTransferSize, c.bulk);
        EXPECT_EQ(interrupt->Endpoints->PipeInformation->MaximumTransferSize, c.interrupt);
        EXPECT_EQ(bulk->Endpoints->RequestedMaximumTransferSize, c.bulk);
        Unplug();
    }
}

/* A request that succeeds with an error in the URB did not select: nothing is kept and the
 * caller is told. A failing request is reported as it is. */
TEST_F(ConfigSelectTest, AnErrorInTheAnswerSelectsNothing)
{
    const struct {
        const char *name;
        NTSTATUS irp;
        LONG usbd;
        NTSTATUS result;
    } cases[] = {
        {"success with an error status", STATUS_SUCCESS, USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL},
        {"a failed request", STATUS_DEVICE_DATA_ERROR, USBD_STATUS_SET_CONFIG_FAILED, STATUS_DEVICE_DATA_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(PlugTwoConfigurations(), nullptr);
        port_->Inject(UrbOf(URB_FUNCTION_SELECT_CONFIGURATION), usbsim::Fault::Fail(c.irp, c.usbd));
        EXPECT_EQ(Select(1), c.result);
        EXPECT_EQ(Fdo()->ConfigurationHandle, nullptr);
        EXPECT_EQ(Fdo()->Tree->SelectedConfiguration, nullptr);
        EXPECT_EQ(InterfaceAt(ConfigurationAt(Fdo(), 1), 0)->CurrentSetting, nullptr);
        /* Not taken for selected: the next call asks again. */
        EXPECT_EQ(Select(1), STATUS_SUCCESS);
        EXPECT_EQ(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size(), 2u);
        Unplug();
    }
}

/* Eleven interfaces of 255 endpoints need a request of 40 + 24 * (11 + 2805) bytes, more than a
 * URB can say: none is sent. */
TEST_F(ConfigSelectTest, AConfigurationTooLargeForOneRequestIsNotSent)
{
    desc::Config config(1);
    for (uint8_t i = 0; i < 11; i++) {
        config.Interface(i, 0, 0xFF, 0, 0);
        for (int e = 0; e < 255; e++)
            config.Endpoint((uint8_t)(0x81 + e % 15), desc::kBulk, 64);
    }
    ASSERT_NE(Plug(MakeDevice({config.Build()})), nullptr);
    ULONG size = 0;
    EXPECT_EQ(ORVAUSB_BuildSelectConfigurationUrb(ConfigurationAt(Fdo(), 1), &size), nullptr);
    EXPECT_EQ(size, 40u + 24u * (11 + 11 * 255));
    EXPECT_EQ(Select(1), STATUS_NO_MEMORY);
    EXPECT_TRUE(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).empty());
    EXPECT_EQ(Fdo()->ConfigurationHandle, nullptr);
}

TEST_F(ConfigSelectTest, SelectingAnAlternateSetting)
{
    ASSERT_NE(PlugTwoConfigurations(), nullptr);
    /* Nothing selected yet: no interface to change. */
    EXPECT_EQ(SelectSetting(1, 1), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Select(1), STATUS_SUCCESS);
    InterfaceNode *i1 = InterfaceAt(ConfigurationAt(Fdo(), 1), 1);
    AlternateSettingNode *a0 = SettingAt(i1, 0);
    AlternateSettingNode *a1 = SettingAt(i1, 1);

    EXPECT_EQ(SelectSetting(1, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Urbs(URB_FUNCTION_SELECT_INTERFACE).empty());
    EXPECT_EQ(SelectSetting(7, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SelectSetting(1, 5), STATUS_UNSUCCESSFUL);

    a0->Endpoints->InUse = TRUE;
    EXPECT_EQ(SelectSetting(1, 1), STATUS_DEVICE_BUSY);
    a0->Endpoints->InUse = FALSE;
    EXPECT_TRUE(Urbs(URB_FUNCTION_SELECT_INTERFACE).empty());

    port_->Inject(UrbOf(URB_FUNCTION_SELECT_INTERFACE), usbsim::Fault::Fail(STATUS_SUCCESS, USBD_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(SelectSetting(1, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(i1->CurrentSetting, a0);

    EXPECT_EQ(SelectSetting(1, 1), STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> requests = Urbs(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].urbLength, 56 + 24 * 2);
    EXPECT_EQ(i1->CurrentSetting, a1);
    EXPECT_EQ(plugged_->AlternateSetting(1), 1);
    EXPECT_EQ(a0->InterfaceInformation, nullptr);
    ASSERT_NE(a1->InterfaceInformation, nullptr);
    EXPECT_EQ(a1->InterfaceInformation->AlternateSetting, 1);
    EXPECT_EQ(PipesOf(a1), (std::vector<std::string>{"84 bulk 64/0 max ffffffff", "05 bulk 64/0 max ffffffff"}));

    EXPECT_EQ(SelectSetting(1, 0), STATUS_SUCCESS);
    requests = Urbs(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].urbLength, 56 + 24 * 1);
    EXPECT_EQ(i1->CurrentSetting, a0);
    EXPECT_EQ(a1->InterfaceInformation, nullptr);
    EXPECT_EQ(PipesOf(a0), (std::vector<std::string>{"83 int 16/8 max ffffffff"}));
}

/* Deselection is the 88-byte request without a descriptor; the handle goes, the tree keeps what
 * was selected, and the next selection is sent again. */
TEST_F(ConfigSelectTest, DeselectingDropsTheHandleAndKeepsTheTreesSelection)
{
    ASSERT_NE(PlugTwoConfigurations(), nullptr);
    ASSERT_EQ(Select(1), STATUS_SUCCESS);
    ASSERT_EQ(SelectSetting(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_DeselectConfiguration(device_); }), STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> selects = Urbs(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[1].urbLength, sizeof(struct _URB_SELECT_CONFIGURATION));
    EXPECT_EQ(plugged_->Configuration(), 0);
    EXPECT_EQ(Fdo()->ConfigurationHandle, nullptr);
    ConfigurationNode *first = ConfigurationAt(Fdo(), 1);
    EXPECT_EQ(Fdo()->Tree->SelectedConfiguration, first);
    InterfaceNode *i1 = InterfaceAt(first, 1);
    EXPECT_EQ(i1->CurrentSetting, SettingAt(i1, 1));
    EXPECT_NE(SettingAt(i1, 1)->InterfaceInformation, nullptr);

    EXPECT_EQ(Select(1), STATUS_SUCCESS);
    EXPECT_EQ(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size(), 3u);
    EXPECT_EQ(i1->CurrentSetting, SettingAt(i1, 0));
}

/* The device took the configuration, but its answer could not be kept: the selection reports
 * that failure, so that no caller goes on with pipes it does not have. */
TEST_F(ConfigSelectTest, ASelectionWhoseAnswerCannotBeKeptFails)
{
    ASSERT_NE(PlugTwoConfigurations(), nullptr);
    ConfigurationNode *first = ConfigurationAt(Fdo(), 1);
    ntm::FailPoolAllocation(1, FRAMEWORK_STRING_TAG);
    EXPECT_EQ(Select(1), STATUS_INSUFFICIENT_RESOURCES);
    ntm::ClearPoolFailures();
    EXPECT_EQ(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).size(), 1u);
    EXPECT_EQ(plugged_->Configuration(), 1) << "the request itself succeeded";
    EXPECT_EQ(SettingAt(InterfaceAt(first, 0), 0)->InterfaceInformation, nullptr);
    EXPECT_NE(SettingAt(InterfaceAt(first, 1), 0)->InterfaceInformation, nullptr) << "the other entry is kept";
}

/* The stored entry must name a setting of the interface and carry a length. */
TEST_F(ConfigSelectTest, StoringAnEntryNeedsItsSettingAndLength)
{
    ASSERT_NE(PlugTwoConfigurations(), nullptr);
    InterfaceNode *i0 = InterfaceAt(ConfigurationAt(Fdo(), 1), 0);
    USBD_INTERFACE_INFORMATION entry{};
    entry.InterfaceNumber = 0;
    entry.AlternateSetting = 3;
    entry.Length = sizeof entry;
    EXPECT_EQ(ORVAUSB_StoreInterfaceInformation(device_, i0, &entry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(i0->CurrentSetting, nullptr);
    entry.AlternateSetting = 0;
    entry.Length = 0;
    EXPECT_EQ(ORVAUSB_StoreInterfaceInformation(device_, i0, &entry), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(i0->CurrentSetting->InterfaceInformation, nullptr);
}

struct LegacyPatchCase {
    ULONG osVersion;
    bool patched;
};

/* On the legacy system a configuration whose first interface has no endpoints gets that
 * interface's descriptor copied into the system's record behind the handle. */
TEST_F(ConfigSelectTest, TheLegacyConfigurationRecordIsMendedOnTheLegacySystemOnly)
{
    const LegacyPatchCase cases[] = {{1, true}, {4, false}};
    for (const LegacyPatchCase &c : cases) {
        SCOPED_TRACE(c.osVersion);
        ntm::SetOsVersionCode(c.osVersion);
        /* Interface 0 is missing: a filler without endpoints stands first. */
        fakeMissingInterfaces_ = true;
        ASSERT_NE(Plug(MakeDevice({desc::Config(1)
                                       .Interface(1, 0, 0xFF, 0, 0)
                                       .Endpoint(0x81, desc::kBulk, 64)
                                       .Interface(2, 0, 0xFF, 0, 0)
                                       .Endpoint(0x82, desc::kBulk, 64)
                                       .Build()})),
                  nullptr);
        ASSERT_EQ(Select(1), STATUS_SUCCESS);
        auto *words = static_cast<const uint64_t *>(Fdo()->ConfigurationHandle);
        ASSERT_EQ(words[0], 0x464E4F43u);
        auto *record = reinterpret_cast<const uint8_t *>((uintptr_t)words[2]);
        const Bytes filler = {9, 4, 0, 0, 0, FILLER_INTERFACE_CLASS, FILLER_INTERFACE_SUBCLASS, FILLER_INTERFACE_PROTOCOL, 0};
        Bytes expected = c.patched ? filler : Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_EQ(Bytes(record + 8, record + 17), expected);
        Unplug();
    }
}

}  // namespace
}  // namespace cfgtest
