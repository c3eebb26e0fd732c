/* Which configuration and interface a starting device binds: configurations in the order the
 * Configuration value and the indexes give, interfaces and settings before table rows, a match
 * callback deciding alone, and a create or bind that fails undone before the walk goes on. */
#include "config_fixture.h"

namespace cfgtest {
namespace {

using Events = std::vector<std::string>;

NTSTATUS AcceptVendor(AlternateSettingNode *s)
{
    return s->Descriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

/* A vendor interface 0 (two bulk endpoints) and a communication interface 1. */
Bytes VendorThenCdc()
{
    return desc::Config(1)
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, desc::kBulk, 64)
        .Endpoint(0x02, desc::kBulk, 64)
        .Interface(1, 0, 0x02, 0x02, 0x01)
        .Endpoint(0x83, desc::kInterrupt, 16, 16)
        .Build();
}

using BindingTest = ConfigTest;

TEST_F(BindingTest, InterfacesAreWalkedBeforeRows)
{
    const InterfaceMatchKey *cdc = RecordingKey(0x02);
    const InterfaceMatchKey *vendor = RecordingKey(0);
    rows_ = {{cdc}, {vendor, AcceptVendor}};
    ASSERT_NE(Plug(MakeDevice({VendorThenCdc()})), nullptr);
    EXPECT_EQ(startStatus_, STATUS_SUCCESS);
    EXPECT_EQ(events_, (Events{"match row1 i0a0", "create i0a0", "start"}));
    EXPECT_EQ(Fdo()->BoundBinding, &Fdo()->Descriptor->InterfaceBindings[1]);
    EXPECT_EQ(Fdo()->BoundMatchKey, vendor);
    EXPECT_NE(Fdo()->ClassObject, nullptr);
    EXPECT_EQ(Fdo()->ConfigurationDescriptor, Fdo()->Tree->Configurations->Descriptor);
}

TEST_F(BindingTest, AMatchCallbackDecidesAloneWhateverTheKeySays)
{
    const InterfaceMatchKey *cdc = RecordingKey(0x02);
    const InterfaceMatchKey *other = RecordingKey(0x99);
    rows_ = {{cdc, [](AlternateSettingNode *) { return STATUS_NOT_SUPPORTED; }},
             {other, [](AlternateSettingNode *) { return STATUS_SUCCESS; }}};
    ASSERT_NE(Plug(MakeDevice({desc::Config(1).Interface(0, 0, 0x02, 0x02, 0x01).Build()})), nullptr);
    EXPECT_EQ(events_, (Events{"match row0 i0a0", "match row1 i0a0", "create i0a0", "start"}));
    EXPECT_EQ(Fdo()->BoundMatchKey, other);
}

struct KeyCase {
    ULONG cls;
    SHORT subClass;
    SHORT protocol;
    bool accepted;
};

/* A key without a match callback: the class exactly, then subclass and protocol unless any. */
TEST_F(BindingTest, AKeyAcceptsByClassSubclassAndProtocol)
{
    const SHORT any = INTERFACE_MATCH_ANY;
    const KeyCase cases[] = {
        {0x02, any, any, true}, {0x02, 0x02, any, true}, {0x02, any, 0x01, true}, {0x02, 0x02, 0x01, true},
        {0x02, 0x03, any, false}, {0x02, any, 0x00, false}, {0x03, any, any, false}, {0x00, any, any, false},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.subClass) + "/" + std::to_string(c.protocol));
        const InterfaceMatchKey *key = RecordingKey(c.cls, c.subClass, c.protocol);
        rows_ = {{key}};
        events_.clear();
        Plug(MakeDevice({desc::Config(1).Interface(0, 0, 0x02, 0x02, 0x01).Build()}));
        EXPECT_EQ(startStatus_, c.accepted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(events_, c.accepted ? (Events{"create i0a0", "start"}) : Events{});
        Unplug();
    }
}

struct CreateCase {
    const char *name;
    std::map<std::string, NTSTATUS> refused;   /* settings whose create fails, with the status */
    bool rowFor;                               /* a row accepts the vendor settings */
    NTSTATUS status;
    Events events;
};

/* Every setting of every interface is tried in order until a create succeeds; the result of a
 * walk that binds nothing is its last failure. */
TEST_F(BindingTest, AFailedCreateMovesTheWalkOnAndTheLastFailureIsReturned)
{
    const Bytes config = desc::Config(1)
                             .Interface(0, 0, 0xFF, 0, 0)
                             .Interface(0, 1, 0xFF, 0, 0)
                             .Endpoint(0x81, desc::kBulk, 64)
                             .Interface(1, 0, 0x0A, 0, 0)
                             .Interface(2, 0, 0xFF, 1, 0)
                             .Build();
    const CreateCase cases[] = {
        {"the first setting", {}, true, STATUS_SUCCESS, {"create i0a0", "start"}},
        {"the last interface",
         {{"i0a0", STATUS_DEVICE_DATA_ERROR}, {"i0a1", STATUS_NO_SUCH_DEVICE}},
         true,
         STATUS_SUCCESS,
         {"create i0a0", "create i0a1", "create i2a0", "start"}},
        {"nothing created",
         {{"i0a0", STATUS_DEVICE_DATA_ERROR}, {"i0a1", STATUS_NO_SUCH_DEVICE}, {"i2a0", STATUS_DEVICE_NOT_CONNECTED}},
         true,
         STATUS_DEVICE_NOT_CONNECTED,
         {"create i0a0", "create i0a1", "create i2a0"}},
        {"no row accepts", {}, false, STATUS_UNSUCCESSFUL, {}},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.name);
        const InterfaceMatchKey *key = RecordingKey(c.rowFor ? 0xFF : 0x77);
        rows_ = {{key}};
        events_.clear();
        createResult_ = [&](AlternateSettingNode *s) {
            auto it = c.refused.find(NameOf(s));
            return it == c.refused.end() ? STATUS_SUCCESS : it->second;
        };
        PUSB_CONFIGURATION_DESCRIPTOR boundAfter = nullptr;
        start_ = [&](PDEVICE_OBJECT device) {
            NTSTATUS status = ORVAUSB_ChooseConfiguration(device);
            boundAfter = Fdo()->ConfigurationDescriptor;
            return status;
        };
        Plug(MakeDevice({config}));
        EXPECT_EQ(startStatus_, c.status);
        EXPECT_EQ(events_, c.events);
        EXPECT_EQ(boundAfter != nullptr, c.status == STATUS_SUCCESS);
        Unplug();
    }
}

/* A create that succeeds followed by a failing bind callback: the class frees its object (or the
 * framework frees what the class left), nothing stays recorded, and the next setting is tried. */
TEST_F(BindingTest, AFailedBindIsUndoneBeforeTheNextSetting)
{
    const Bytes config = desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Interface(1, 0, 0xFF, 0, 0).Build();
    for (bool classLeavesItsObject : {false, true}) {
        SCOPED_TRACE(classLeavesItsObject ? "the class's free leaves its object" : "the class's free clears it");
        const InterfaceMatchKey *key = RecordingKey(0xFF);
        Row row{key};
        row.bind = [&](AlternateSettingNode *s) {
            EXPECT_EQ(Fdo()->BoundMatchKey, key);
            EXPECT_NE(Fdo()->ClassObject, nullptr);
            if (NameOf(s) == "i0a0")
                return STATUS_INSUFFICIENT_RESOURCES;
            freeLeaves_ = false;
            return STATUS_SUCCESS;
        };
        row.unbind = true;
        rows_ = {row};
        events_.clear();
        freeLeaves_ = classLeavesItsObject;
        ASSERT_NE(Plug(MakeDevice({config})), nullptr);
        EXPECT_EQ(events_, (Events{"create i0a0", "bind row0 i0a0", "free", "create i1a0", "bind row0 i1a0", "start"}));
        EXPECT_EQ(Fdo()->BoundBinding, &Fdo()->Descriptor->InterfaceBindings[0]);
        EXPECT_NE(Fdo()->ClassObject, nullptr);
        Unplug();
        EXPECT_EQ(events_.back(), "unbind row0");
    }
}

struct ConfigurationCase {
    const char *name;
    int configurationValue;            /* the Configuration value; -1: none */
    size_t configurations;             /* of the two below, how many the device has */
    NTSTATUS status;
    Events events;
    UCHAR bound;                       /* bConfigurationValue of the bound configuration */
};

/* Configuration 1 has no interface a row accepts, configuration 2 has one. */
TEST_F(BindingTest, TheConfigurationValueIsTriedFirstThenEveryIndex)
{
    const std::vector<Bytes> both = {desc::Config(1).Interface(0, 0, 0x0A, 0, 0).Build(),
                                     desc::Config(2).Interface(1, 0, 0xFF, 0, 0).Build()};
    const ConfigurationCase cases[] = {
        {"no value", -1, 2, STATUS_SUCCESS, {"match row0 i0a0", "match row0 i1a0", "create i1a0", "start"}, 2},
        {"the value names the one that binds", 2, 2, STATUS_SUCCESS, {"match row0 i1a0", "create i1a0", "start"}, 2},
        {"the value names none", 5, 2, STATUS_SUCCESS,
         {"match row0 i0a0", "match row0 i1a0", "create i1a0", "start"}, 2},
        {"the value names one that does not bind", 1, 2, STATUS_SUCCESS,
         {"match row0 i0a0", "match row0 i0a0", "match row0 i1a0", "create i1a0", "start"}, 2},
        {"nothing to try", -1, 0, STATUS_DEVICE_CONFIGURATION_ERROR, {}, 0},
        {"a value but no configuration", 1, 0, STATUS_UNSUCCESSFUL, {}, 0},
    };
    for (const ConfigurationCase &c : cases) {
        SCOPED_TRACE(c.name);
        const InterfaceMatchKey *key = RecordingKey(0);
        rows_ = {{key, AcceptVendor}};
        events_.clear();
        values_.clear();
        if (c.configurationValue >= 0)
            values_[u"Configuration"] = (ULONG)c.configurationValue;
        UCHAR bound = 0;
        start_ = [&](PDEVICE_OBJECT device) {
            NTSTATUS status = ORVAUSB_ChooseConfiguration(device);
            if (Fdo()->ConfigurationDescriptor != nullptr)
                bound = Fdo()->ConfigurationDescriptor->bConfigurationValue;
            return status;
        };
        Plug(MakeDevice(std::vector<Bytes>(both.begin(), both.begin() + (long)c.configurations)));
        EXPECT_EQ(startStatus_, c.status);
        EXPECT_EQ(events_, c.events);
        EXPECT_EQ(bound, c.bound);
        Unplug();
    }
}

/* The descriptor's hook replaces the framework's choice once the tree is there. */
TEST_F(BindingTest, TheChooseConfigurationHookDecidesAlone)
{
    for (NTSTATUS hookResult : {STATUS_SUCCESS, STATUS_DEVICE_DATA_ERROR}) {
        SCOPED_TRACE(hookResult);
        const InterfaceMatchKey *key = RecordingKey(0xFF);
        rows_ = {{key}};
        events_.clear();
        bool treeBuilt = false;
        chooseHook_ = [&](FdoExtension *fdo) {
            treeBuilt = fdo->Tree != nullptr && fdo->Tree->NumConfigurations == 1;
            return hookResult;
        };
        Plug(MakeDevice({VendorThenCdc()}));
        EXPECT_TRUE(treeBuilt);
        EXPECT_EQ(startStatus_, hookResult);
        EXPECT_TRUE(events_.empty());
        Unplug();
    }
}

struct RestartCase {
    const char *name;
    bool vendorKey;              /* the vendor class, whose create selects the configuration */
    ULONG enabledAfterFirst;     /* remote wakeup enabled after the first start */
};

/* Configuration 1 binds and can wake the host, configuration 2 (read last) cannot. A binding on a
 * tree with a selected configuration takes remote wakeup from it: at once for the vendor class,
 * whose create selects, and at every later start for any class. The tree is read only once. */
TEST_F(BindingTest, ARestartBindsAgainFromTheTreeAlreadyRead)
{
    const std::vector<Bytes> configurations = {
        desc::Config(1, desc::kBusPowered | desc::kRemoteWakeup)
            .Interface(0, 0, 0xFF, 0, 0)
            .Endpoint(0x81, desc::kBulk, 64)
            .Endpoint(0x02, desc::kBulk, 64)
            .Build(),
        desc::Config(2).Interface(0, 0, 0x0A, 0, 0).Build()};
    const RestartCase cases[] = {{"the vendor class", true, 1}, {"a class that does not select", false, 0}};
    for (const RestartCase &c : cases) {
        SCOPED_TRACE(c.name);
        const InterfaceMatchKey *recording = RecordingKey(0);
        rows_ = {{c.vendorKey ? &VendorMatchKey : recording, AcceptVendor}};
        values_ = {{u"AllowRemoteWakeup", 1}};
        events_.clear();
        starts_ = 0;
        ASSERT_NE(Plug(MakeDevice(configurations)), nullptr);
        EXPECT_EQ(Fdo()->RemoteWakeupEnabled, c.enabledAfterFirst);
        EXPECT_TRUE(Fdo()->RemoteWakeupCapable);
        const std::vector<ULONG> reads = DescriptorReads(USB_CONFIGURATION_DESCRIPTOR_TYPE);
        if (!c.vendorKey) {
            /* A selection from outside the class, as a driver's start hook may make. */
            EXPECT_EQ(AtPassive([&] {
                          return ORVAUSB_SelectConfiguration(device_, Fdo()->Tree->Configurations->Descriptor);
                      }),
                      STATUS_SUCCESS);
        }

        ASSERT_EQ(ntm::pnp::Rebalance(port_->Pdo()), STATUS_SUCCESS);
        ASSERT_NE(device_, nullptr);
        EXPECT_EQ(starts_, 2);
        EXPECT_EQ(startStatus_, STATUS_SUCCESS);
        EXPECT_EQ(DescriptorReads(USB_CONFIGURATION_DESCRIPTOR_TYPE), reads);
        EXPECT_EQ(Fdo()->RemoteWakeupEnabled, 1u);
        EXPECT_EQ(Fdo()->Tree->SelectedConfiguration->BoundInterface, Fdo()->Tree->Configurations->Interfaces);
        /* Deselected at the stop; the vendor class selected again at the restart. */
        std::vector<usbsim::LogEntry> selects = Urbs(URB_FUNCTION_SELECT_CONFIGURATION);
        ASSERT_EQ(selects.size(), c.vendorKey ? 3u : 2u);
        EXPECT_EQ(selects[1].urbLength, sizeof(struct _URB_SELECT_CONFIGURATION));
        EXPECT_EQ(c.vendorKey, Fdo()->ConfigurationHandle != nullptr);
        if (!c.vendorKey) {
            EXPECT_EQ(events_, (Events{"match row0 i0a0", "create i0a0", "start", "free", "match row0 i0a0",
                                       "create i0a0", "start"}));
        }
        Unplug();
    }
}

}  // namespace
}  // namespace cfgtest
