/* The configuration tree a device's descriptors give: the normalised copy of each configuration,
 * the nodes, the refusals of malformed sets, and the reads the hub saw. */
#include "config_fixture.h"

namespace cfgtest {
namespace {

struct TreeCase {
    const char *name;
    Bytes raw;                      /* what the device holds */
    ULONG osVersion;
    ULONG minimumInterval;          /* MinimumIntPipeInterval; 0: not in the registry */
    bool fakeMissingInterfaces;
    NTSTATUS status;                /* of the tree build */
    Bytes normalised;               /* the kept copy; empty: the raw bytes */
    const char *shape;
    std::vector<ULONG> reads;       /* lengths of the configuration reads; none: 9, then the raw size */
};

Bytes TwoInterfaces()
{
    return desc::Config(1)
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, desc::kBulk, 64)
        .Endpoint(0x02, desc::kBulk, 64)
        .Interface(1, 0, 0x0A, 0, 0)
        .Interface(1, 1, 0x0A, 0, 0)
        .Endpoint(0x83, desc::kInterrupt, 8, 1)
        .Build();
}

/* Interfaces numbered as given, each with one interrupt endpoint of interval 4. */
Bytes Numbered(std::initializer_list<uint8_t> numbers)
{
    desc::Config c(1);
    for (uint8_t n : numbers)
        c.Interface(n, 0, 0xFF, 0, 0).Endpoint((uint8_t)(0x81 + n), desc::kInterrupt, 8, 4);
    return c.Build();
}

Bytes Intervals()
{
    return desc::Config(1)
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .Endpoint(0x81, desc::kInterrupt, 16, 4)
        .Endpoint(0x82, desc::kInterrupt, 16, 16)
        .Endpoint(0x83, desc::kInterrupt, 16, 1)
        .Endpoint(0x04, desc::kBulk, 64, 4)
        .Build();
}

Bytes IntervalsNormalised(uint8_t four, uint8_t one)
{
    return desc::Config(1)
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .Endpoint(0x81, desc::kInterrupt, 16, four)
        .Endpoint(0x82, desc::kInterrupt, 16, 16)
        .Endpoint(0x83, desc::kInterrupt, 16, one)
        .Endpoint(0x04, desc::kBulk, 64, 4)
        .Build();
}

Bytes WithTotalLength(Bytes b, uint16_t total)
{
    b[2] = (uint8_t)total;
    b[3] = (uint8_t)(total >> 8);
    return b;
}

std::vector<TreeCase> Cases()
{
    const Bytes two = TwoInterfaces();
    std::vector<TreeCase> cases = {
        {"plain descriptors are kept as they are", two, 12, 0, false, STATUS_SUCCESS, {},
         "#1 v1: i0[a0(81,02)] i1[a0() a1(83)]", {}},
        {"a header-only configuration is read once", desc::Config(1).Build(), 12, 0, false, STATUS_SUCCESS, {},
         "#1 v1:", {9}},
        {"fillers close a gap in the numbering", Numbered({0, 2}), 12, 0, true, STATUS_SUCCESS,
         desc::Config(1)
             .Interface(0, 0, 0xFF, 0, 0)
             .Endpoint(0x81, desc::kInterrupt, 8, 4)
             .Interface(1, 0, FILLER_INTERFACE_CLASS, FILLER_INTERFACE_SUBCLASS, FILLER_INTERFACE_PROTOCOL)
             .Interface(2, 0, 0xFF, 0, 0)
             .Endpoint(0x83, desc::kInterrupt, 8, 4)
             .Build(),
         "#1 v1: i0[a0(81)] i1*[a0()] i2[a0(83)]", {}},
        {"interfaces out of order leave no gap", Numbered({0, 2, 1}), 12, 0, true, STATUS_SUCCESS, {},
         "#1 v1: i0[a0(81)] i2[a0(83)] i1[a0(82)]", {}},
        {"gaps stay without the filler flag", Numbered({0, 2}), 12, 0, false, STATUS_SUCCESS, {},
         "#1 v1: i0[a0(81)] i2[a0(83)]", {}},
        {"fillers before the first interface", Numbered({2}), 12, 0, true, STATUS_SUCCESS,
         desc::Config(1)
             .Interface(0, 0, FILLER_INTERFACE_CLASS, FILLER_INTERFACE_SUBCLASS, FILLER_INTERFACE_PROTOCOL)
             .Interface(1, 0, FILLER_INTERFACE_CLASS, FILLER_INTERFACE_SUBCLASS, FILLER_INTERFACE_PROTOCOL)
             .Interface(2, 0, 0xFF, 0, 0)
             .Endpoint(0x83, desc::kInterrupt, 8, 4)
             .Build(),
         "#1 v1: i0*[a0()] i1*[a0()] i2[a0(83)]", {}},
        {"the legacy system gets a filler endpoint and doubled interval 1", two, 1, 0, false, STATUS_SUCCESS,
         desc::Config(1)
             .Interface(0, 0, 0xFF, 0, 0)
             .Endpoint(0x81, desc::kBulk, 64)
             .Endpoint(0x02, desc::kBulk, 64)
             .Interface(1, 0, 0x0A, 0, 0)
             .Endpoint(FILLER_ENDPOINT_ADDRESS, desc::kBulk, FILLER_ENDPOINT_PACKET_SIZE)
             .Interface(1, 1, 0x0A, 0, 0)
             .Endpoint(0x83, desc::kInterrupt, 8, 2)
             .Build(),
         "#1 v1: i0[a0(81,02)] i1[a0(8f) a1(83)]", {}},
        {"minimum interval on system 4", Intervals(), 4, 8, false, STATUS_SUCCESS, IntervalsNormalised(8, 8),
         "#1 v1: i0[a0(81,82,83,04)]", {}},
        {"minimum interval on system 5", Intervals(), 5, 8, false, STATUS_SUCCESS, IntervalsNormalised(8, 8),
         "#1 v1: i0[a0(81,82,83,04)]", {}},
        {"no interval change on system 6", Intervals(), 6, 8, false, STATUS_SUCCESS, {},
         "#1 v1: i0[a0(81,82,83,04)]", {}},
        {"no interval change without a minimum", Intervals(), 4, 0, false, STATUS_SUCCESS, {},
         "#1 v1: i0[a0(81,82,83,04)]", {}},
        {"legacy interval 1 only on system 1", Intervals(), 1, 8, false, STATUS_SUCCESS, IntervalsNormalised(4, 2),
         "#1 v1: i0[a0(81,82,83,04)]", {}},
        {"a descriptor of length 0", desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Raw({0, 0x24, 1}).Build(), 12, 0,
         false, STATUS_INVALID_PARAMETER, {}, "none", {}},
        {"a descriptor of length 1", desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Raw({1, 0x24}).Build(), 12, 0, false,
         STATUS_INVALID_PARAMETER, {}, "none", {}},
        {"a descriptor running past the end", desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Raw({5, 0x24, 1}).Build(),
         12, 0, false, STATUS_INVALID_PARAMETER, {}, "none", {}},
        {"a total length below the header", WithTotalLength(desc::Config(1).Build(), 5), 12, 0, false,
         STATUS_INVALID_PARAMETER, {}, "none", {9}},
        {"not a configuration descriptor", Bytes{9, 4, 9, 0, 0, 1, 0, 0x80, 50}, 12, 0, false,
         STATUS_INVALID_PARAMETER, {}, "none", {9}},
        {"more interfaces than announced", desc::Config(1).NumInterfaces(1).Interface(0, 0, 0xFF, 0, 0)
                                               .Interface(1, 0, 0xFF, 0, 0).Build(),
         12, 0, false, STATUS_UNSUCCESSFUL, {}, "none", {}},
        {"fewer interfaces than announced", desc::Config(1).NumInterfaces(3).Interface(0, 0, 0xFF, 0, 0)
                                                .Interface(1, 0, 0xFF, 0, 0).Build(),
         12, 0, false, STATUS_UNSUCCESSFUL, {}, "none", {}},
        {"an interface without setting 0", desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Interface(1, 1, 0xFF, 0, 0)
                                               .Build(),
         12, 0, false, STATUS_UNSUCCESSFUL, {}, "none", {}},
        {"two settings of one value", desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Interface(0, 1, 0xFF, 0, 0)
                                          .Interface(0, 1, 0xFF, 0, 0).Build(),
         12, 0, false, STATUS_UNSUCCESSFUL, {}, "none", {}},
        {"fewer endpoints than announced", desc::Config(1).Interface(0, 0, 0xFF, 0, 0).NumEndpoints(3)
                                               .Endpoint(0x81, desc::kBulk, 64).Endpoint(0x02, desc::kBulk, 64).Build(),
         12, 0, false, STATUS_UNSUCCESSFUL, {}, "none", {}},
        {"a short endpoint ends the setting's endpoints",
         desc::Config(1).Interface(0, 0, 0xFF, 0, 0).NumEndpoints(2).Raw({6, 5, 0x81, 2, 64, 0})
             .Endpoint(0x02, desc::kBulk, 64).Build(),
         12, 0, false, STATUS_UNSUCCESSFUL, {}, "none", {}},
        {"a short endpoint in a setting without endpoints",
         desc::Config(1).Interface(0, 0, 0xFF, 0, 0).NumEndpoints(0).Raw({6, 5, 0x81, 2, 64, 0}).Build(), 12, 0,
         false, STATUS_SUCCESS, {}, "#1 v1: i0[a0()]", {}},
        {"class descriptors between endpoints are skipped",
         desc::Config(1).Interface(0, 0, 0x02, 0x02, 0).ClassSpecific(0x24, {0x00, 0x10, 0x01})
             .Endpoint(0x81, desc::kInterrupt, 8, 16).ClassSpecific(0x25, {0x01}).Endpoint(0x02, desc::kBulk, 64)
             .Build(),
         12, 0, false, STATUS_SUCCESS, {}, "#1 v1: i0[a0(81,02)]", {}},
    };
    return cases;
}

class DescriptorTreeTest : public ConfigTest {
protected:
    /* Builds the tree at START, keeping what it gave for the test to look at. */
    void BuildAtStart()
    {
        start_ = [this](PDEVICE_OBJECT device) {
            NTSTATUS status;
            Fdo()->Tree = ORVAUSB_BuildConfigurationTree(device, Fdo(), &status);
            built_ = status;
            shape_ = ShapeOf(Fdo()->Tree);
            copies_.clear();
            if (Fdo()->Tree != nullptr) {
                ConfigurationNode *first = Fdo()->Tree->Configurations;
                for (ConfigurationNode *c = first; c != nullptr; c = NextTreeNode(first, c))
                    copies_.push_back(BytesOf(c->Descriptor));
            }
            return STATUS_SUCCESS;
        };
    }

    NTSTATUS built_ = STATUS_PENDING;
    std::string shape_;
    std::vector<Bytes> copies_;
};

TEST_F(DescriptorTreeTest, FixturesGiveTheirNormalisedCopiesTreesAndErrors)
{
    for (const TreeCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersion);
        values_.clear();
        if (c.minimumInterval != 0)
            values_[u"MinimumIntPipeInterval"] = c.minimumInterval;
        fakeMissingInterfaces_ = c.fakeMissingInterfaces;
        BuildAtStart();
        ASSERT_NE(Plug(MakeDevice({c.raw})), nullptr);
        EXPECT_EQ(built_, c.status);
        EXPECT_EQ(shape_, c.shape);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_EQ(copies_.size(), 1u);
            EXPECT_EQ(copies_[0], c.normalised.empty() ? c.raw : c.normalised);
        }
        std::vector<ULONG> reads = c.reads;
        if (reads.empty())
            reads = {9, (ULONG)c.raw.size()};
        EXPECT_EQ(DescriptorReads(USB_CONFIGURATION_DESCRIPTOR_TYPE), reads);
        Unplug();
    }
}

usbsim::Match DescriptorRead(uint8_t type)
{
    usbsim::Match m = usbsim::Match::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    m.descriptorType = type;
    return m;
}

struct DeviceDescriptorCase {
    const char *name;
    int bLength;          /* written into the device's descriptor; -1: as built */
    ULONG shortTransfer;  /* bytes the read returns; 0: all asked for */
    NTSTATUS status;
    size_t keptBytes;     /* bytes of the device's answer in the copy, the rest zero */
    ULONG configurations; /* in the tree */
};

/* The copy is always 18 bytes: a short bLength leaves zeros where the count of configurations
 * would be read, so no configuration is read. */
TEST_F(DescriptorTreeTest, TheDeviceDescriptorCopyIsWholeOrRefused)
{
    const DeviceDescriptorCase cases[] = {
        {"a whole descriptor", -1, 0, STATUS_SUCCESS, 18, 1},
        {"a transfer of 17 bytes", -1, 17, STATUS_UNSUCCESSFUL, 0, 0},
        {"bLength 0", 0, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"bLength 8", 8, 0, STATUS_SUCCESS, 8, 0},
        {"bLength 20", 20, 0, STATUS_SUCCESS, 18, 1},
    };
    for (const DeviceDescriptorCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuildAtStart();
        auto device = MakeDevice({TwoInterfaces()});
        Bytes raw = device->DeviceDescriptor();
        if (c.bLength >= 0) {
            raw[0] = (uint8_t)c.bLength;
            raw.resize(std::max<size_t>(18, (size_t)c.bLength), 0xEE);
            device->SetDeviceDescriptor(raw);
        }
        ASSERT_NE(Plug(device, [&](usbsim::Port *port) {
                      if (c.shortTransfer != 0)
                          port->Inject(DescriptorRead(USB_DEVICE_DESCRIPTOR_TYPE), usbsim::Fault::Short(c.shortTransfer));
                  }),
                  nullptr);
        EXPECT_EQ(built_, c.status);
        EXPECT_EQ(DescriptorReads(USB_DEVICE_DESCRIPTOR_TYPE), std::vector<ULONG>{18});
        if (c.keptBytes == 0) {
            EXPECT_EQ(Fdo()->DeviceDescriptor, nullptr);
        } else {
            ASSERT_NE(Fdo()->DeviceDescriptor, nullptr);
            Bytes expected(raw.begin(), raw.begin() + (long)c.keptBytes);
            expected.resize(18, 0);
            auto *kept = reinterpret_cast<const uint8_t *>(Fdo()->DeviceDescriptor);
            EXPECT_EQ(Bytes(kept, kept + 18), expected);
            EXPECT_EQ(Fdo()->Tree->NumConfigurations, c.configurations);
            EXPECT_EQ(DescriptorReads(USB_CONFIGURATION_DESCRIPTOR_TYPE).size(), c.configurations == 0 ? 0u : 2u);
        }
        Unplug();
    }
}

struct TwoPhaseCase {
    const char *name;
    uint16_t headerTotal;    /* wTotalLength of the device's answer to the 9-byte read */
    ULONG shortFullRead;     /* bytes the second read returns; 0: all asked for */
    NTSTATUS status;
    std::vector<ULONG> reads;
};

/* The header's wTotalLength decides the next read, as long as the set keeps growing; the copy
 * is made from what came back within the buffer. */
TEST_F(DescriptorTreeTest, TheConfigurationIsReadAgainUntilItsTotalLengthFits)
{
    const Bytes full = TwoInterfaces();
    const ULONG size = (ULONG)full.size();
    const TwoPhaseCase cases[] = {
        {"the set as the header says", (uint16_t)size, 0, STATUS_SUCCESS, {9, size}},
        {"a header promising less than the set", 25, 0, STATUS_SUCCESS, {9, 25, size}},
        {"a header promising more than the set", 64, 0, STATUS_SUCCESS, {9, 64}},
        {"a short answer to the full read", (uint16_t)size, 20, STATUS_INVALID_PARAMETER, {9, size}},
    };
    for (const TwoPhaseCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuildAtStart();
        auto device = MakeDevice({});
        device->Fields().numConfigurations = 1;
        Bytes header(full.begin(), full.begin() + 9);
        header[2] = (uint8_t)c.headerTotal;
        header[3] = (uint8_t)(c.headerTotal >> 8);
        device->AddConfiguration(full, header);
        ASSERT_NE(Plug(device, [&](usbsim::Port *port) {
                      if (c.shortFullRead != 0) {
                          usbsim::Rule rule;
                          rule.match = DescriptorRead(USB_CONFIGURATION_DESCRIPTOR_TYPE);
                          rule.skip = 1;
                          rule.fault = usbsim::Fault::Short(c.shortFullRead);
                          port->AddRule(rule);
                      }
                  }),
                  nullptr);
        EXPECT_EQ(built_, c.status);
        EXPECT_EQ(DescriptorReads(USB_CONFIGURATION_DESCRIPTOR_TYPE), c.reads);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_EQ(copies_.size(), 1u);
            EXPECT_EQ(copies_[0], full);
        }
        Unplug();
    }
}

/* A stalled read fails the build with the request's own status after the endpoint was cleared;
 * nothing is kept, and the next build reads the configuration again (not the device descriptor). */
TEST_F(DescriptorTreeTest, AStalledReadIsRecoveredWhileTheBuildStillFails)
{
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    start_ = [&](PDEVICE_OBJECT device) {
        NTSTATUS status;
        ConfigurationTree *tree = ORVAUSB_BuildConfigurationTree(device, Fdo(), &status);
        first = status;
        EXPECT_EQ(tree, nullptr);
        Fdo()->Tree = ORVAUSB_BuildConfigurationTree(device, Fdo(), &second);
        return second;
    };
    const Bytes config = TwoInterfaces();
    ASSERT_NE(Plug(MakeDevice({config}),
                   [](usbsim::Port *port) {
                       port->Inject(DescriptorRead(USB_CONFIGURATION_DESCRIPTOR_TYPE), usbsim::Fault::Stall());
                   }),
              nullptr);
    EXPECT_EQ(first, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> clears = Urbs(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].setup.wValue, 0u);     /* ENDPOINT_HALT */
    EXPECT_EQ(clears[0].setup.wIndex, 0x80u);
    EXPECT_EQ(DescriptorReads(USB_DEVICE_DESCRIPTOR_TYPE), std::vector<ULONG>{18});
    EXPECT_EQ(DescriptorReads(USB_CONFIGURATION_DESCRIPTOR_TYPE), (std::vector<ULONG>{9, 9, (ULONG)config.size()}));
}

struct WakeCase {
    const char *name;
    ULONG allow;
    std::vector<uint8_t> attributes;   /* bmAttributes of the configurations, in index order */
    ULONG enabled;
    BOOLEAN capable;
};

/* The configuration read last decides whether remote wakeup is enabled; one that can wake
 * leaves the capable mark set. */
TEST_F(DescriptorTreeTest, RemoteWakeupFollowsTheConfigurationReadLast)
{
    const WakeCase cases[] = {
        {"the last one cannot wake", 1, {0xA0, 0x80}, 0, TRUE},
        {"the last one can wake", 1, {0x80, 0xA0}, 1, TRUE},
        {"none can wake", 1, {0x80, 0x80}, 0, FALSE},
        {"not allowed", 0, {0xA0, 0xA0}, 0, FALSE},
    };
    for (const WakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        BuildAtStart();
        values_[u"AllowRemoteWakeup"] = c.allow;
        std::vector<Bytes> configurations;
        for (size_t i = 0; i < c.attributes.size(); i++)
            configurations.push_back(desc::Config((uint8_t)(i + 1), c.attributes[i]).Interface(0, 0, 0xFF, 0, 0).Build());
        ASSERT_NE(Plug(MakeDevice(configurations)), nullptr);
        EXPECT_EQ(built_, STATUS_SUCCESS);
        EXPECT_EQ(Fdo()->RemoteWakeupEnabled, c.enabled);
        EXPECT_EQ(Fdo()->RemoteWakeupCapable, c.capable);
        Unplug();
    }
}

/* Every allocation of the build may fail: the build then reports it and leaves no pool behind. */
TEST_F(DescriptorTreeTest, AFailedAllocationAnywhereLeavesNothing)
{
    start_ = [&](PDEVICE_OBJECT device) {
        EXPECT_EQ(ORVAUSB_ReadDeviceDescriptor(device), STATUS_SUCCESS);
        const ULONG tags[] = {FRAMEWORK_POOL_TAG, FRAMEWORK_STRING_TAG};
        for (ULONG tag : tags) {
            for (int nth = 1;; nth++) {
                SCOPED_TRACE(ntm::TagText(tag) + " allocation " + std::to_string(nth));
                const size_t general = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
                const size_t strings = ntm::PoolBlocksInUse(FRAMEWORK_STRING_TAG);
                ntm::FailPoolAllocation(nth, tag);
                NTSTATUS status;
                ConfigurationTree *tree = ORVAUSB_BuildConfigurationTree(device, Fdo(), &status);
                ntm::ClearPoolFailures();
                if (tree != nullptr) {
                    EXPECT_EQ(ShapeOf(tree), "#1 v1: i0[a0(81,02)] i1[a0() a1(83)] #2 v2: i0[a0(81,02)]");
                    ORVAUSB_FreeConfigurationTree(device, tree);
                    ExFreePool(tree);
                    break;
                }
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), general);
                EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_STRING_TAG), strings);
                if (nth > 200) {
                    ADD_FAILURE() << "the build never succeeds";
                    break;
                }
            }
        }
        return STATUS_SUCCESS;
    };
    ASSERT_NE(Plug(MakeDevice({TwoInterfaces(), desc::Config(2).Interface(0, 0, 0xFF, 0, 0)
                                                    .Endpoint(0x81, desc::kBulk, 64)
                                                    .Endpoint(0x02, desc::kBulk, 64)
                                                    .Build()})),
              nullptr);
}

}  // namespace
}  // namespace cfgtest
