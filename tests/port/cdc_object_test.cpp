/* The CDC class object: which communication interfaces the class binds and what the object
 * holds, the Header, Union and MAC rules, functional descriptors too short for their fields, and
 * the failed start that frees once. */
#include "cdc_fixture.h"

#include <cstring>

namespace cdctest {
namespace {

constexpr uint8_t kMacString = 4;

Bytes Header(uint16_t bcd = 0x0110) { return desc::CdcHeader(bcd); }
Bytes Union(const std::vector<uint8_t> &subordinates = {1}) { return desc::CdcUnion(0, subordinates); }
Bytes Acm(uint8_t caps = 0x06) { return desc::CdcAcm(caps); }
Bytes Ethernet() { return desc::CdcEthernetNetworking(kMacString, 0x00030201, 1514, 0x0010, 2); }
Bytes Whcm() { return {5, 0x24, 0x11, 0x00, 0x01}; }
Bytes Dmm() { return {7, 0x24, 0x14, 0x00, 0x01, 0x40, 0x00}; }
Bytes ModeList(uint8_t type, uint8_t subtype) { return desc::McpcModeList(type, subtype); }
/* A descriptor cut to n bytes that says so in its bLength. */
Bytes Short(const Bytes &descriptor, uint8_t n) { return desc::WithLength(desc::Truncated(descriptor, n), n); }

/* What a bound object is expected to hold. */
struct Expected {
    int mainSubtype = -1;      /* byte 2 of the main descriptor; -1: none */
    int mainType = 0x24;
    uint8_t caps = 0;
    ULONG slaves = 1;
    ULONG ecm = 0;
    ULONG variant = 0;
    uint8_t mcpc = 0;
    bool small = false;        /* without the ECM part */
};

struct SubclassCase {
    const char *name;
    uint8_t subClass;
    std::vector<Bytes> functional;
    bool bound;
    Expected object;
};

class CdcObjectTest : public CdcTest {
protected:
    /* Plugs a device of one configuration (with the MAC string of an ECM interface). */
    PDEVICE_OBJECT PlugConfiguration(const Bytes &configuration, const std::u16string &mac = u"0A1B2C3D4E5F")
    {
        auto device = MakeDevice({configuration});
        device->SetString(kMacString, mac);
        return Plug(device);
    }

    /* The live pool blocks of exactly this size. */
    static size_t BlocksOfSize(size_t size)
    {
        size_t n = 0;
        for (const ntm::PoolBlockInfo &b : ntm::PoolBlocks())
            n += b.size == size ? 1 : 0;
        return n;
    }
};

/* Each subclass the class knows is bound with its required descriptors and its object fields;
 * every other subclass, and a known one without its descriptors, is not. */
TEST_F(CdcObjectTest, EachSubclassIsBoundWithItsDescriptorsOrRefused)
{
    const std::vector<SubclassCase> cases = {
        {"ACM", 0x02, {Header(), Acm(0x06), Union()}, true, {0x02, 0x24, 0x06}},
        {"ACM without its ACM descriptor", 0x02, {Header(), Union()}, false, {}},
        {"ECM", 0x06, {Header(), Ethernet(), Union()}, true, {-1, 0, 0, 1, 1, 0}},
        {"vendor ECM", 0x86, {Header(), Ethernet(), Union()}, true, {-1, 0, 0, 1, 1, 2}},
        {"ECM without Ethernet Networking", 0x06, {Header(), Union()}, false, {}},
        {"WHCM", 0x08, {Header(), Whcm(), Union()}, true, {0x11}},
        {"WHCM without its descriptor", 0x08, {Header(), Union()}, false, {}},
        {"DMM, union optional", 0x09, {Header(), Dmm()}, true, {-1, 0, 0, 0, 0, 0, 0, true}},
        {"OBEX", 0x0B, {Header(), desc::CdcObex(), Union()}, true, {-1, 0, 0, 1, 0, 0, 0, true}},
        {"OBEX without a union", 0x0B, {Header(), desc::CdcObex()}, false, {}},
        {"MCPC, mode list 0x44/0x12 only", 0x88, {Header(), ModeList(0x44, 0x12), Union()}, true,
         {-1, 0, 0, 1, 0, 0, 1}},
        {"MCPC, control descriptor 0x44/0x11", 0x88, {Header(), ModeList(0x44, 0x11), Union()}, true,
         {0x11, 0x44, 0, 1, 0, 0, 1}},
        {"MCPC, control descriptor 0x24/0x11", 0x88, {Header(), ModeList(0x24, 0x11)}, true,
         {0x11, 0x24, 0, 0, 0, 0, 1}},
        {"MCPC with ACM: the ACM descriptor is the main one", 0x88, {Header(), ModeList(0x44, 0x11), Acm(0x02), Union()},
         true, {0x02, 0x24, 0x02, 1, 0, 0, 1}},
        {"MCPC without a mode list", 0x88, {Header(), Acm(), Union()}, false, {}},
        {"MCPC, other subtypes only", 0x88, {Header(), ModeList(0x44, 0x13), Union()}, false, {}},
        {"direct line", 0x01, {Header(), Acm(), Union()}, false, {}},
        {"telephone", 0x03, {Header(), Acm(), Union()}, false, {}},
        {"multi-channel", 0x04, {Header(), Acm(), Union()}, false, {}},
        {"CAPI", 0x05, {Header(), Acm(), Union()}, false, {}},
        {"ATM", 0x07, {Header(), Acm(), Union()}, false, {}},
        {"mobile direct line", 0x0A, {Header(), Acm(), Union()}, false, {}},
        {"vendor 0xFF", 0xFF, {Header(), Acm(), Union()}, false, {}},
    };
    for (const SubclassCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT device = PlugConfiguration(CdcConfiguration(c.subClass, c.functional));
        EXPECT_EQ(NT_SUCCESS(startStatus_), c.bound) << std::hex << startStatus_;
        if (!c.bound) {
            EXPECT_EQ(device, nullptr);
            EXPECT_TRUE(Urbs(URB_FUNCTION_SELECT_CONFIGURATION).empty());
            Unplug();
            continue;
        }
        CdcClassObject *object = Object();
        ASSERT_NE(object, nullptr);
        const Expected &e = c.object;
        EXPECT_EQ(object->DeviceObject, device);
        EXPECT_EQ(object->CallerValue, nullptr);
        ASSERT_NE(object->CommunicationInterface, nullptr);
        EXPECT_EQ(object->CommunicationInterface->InterfaceNumber, 0u);
        if (e.mainSubtype < 0) {
            EXPECT_EQ(object->MainDescriptor, nullptr);
        } else {
            ASSERT_NE(object->MainDescriptor, nullptr);
            EXPECT_EQ(object->MainDescriptor->bDescriptorType, e.mainType);
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(object->MainDescriptor)[2], e.mainSubtype);
        }
        EXPECT_EQ(object->AcmCapabilities, e.caps);
        EXPECT_EQ(object->UnionSlaveCount, e.slaves);
        if (e.slaves > 0) {
            ASSERT_NE(object->UnionSlaves[0], nullptr);
            EXPECT_EQ(object->UnionSlaves[0]->InterfaceNumber, 1u);
        }
        EXPECT_EQ(object->EcmFlag, e.ecm);
        EXPECT_EQ(object->McpcFlag, e.mcpc);
        EXPECT_EQ(object->LinkActive, 0);
        EXPECT_EQ(object->ModeActive, 0);
        EXPECT_EQ(BlocksOfSize(e.small ? CDC_SMALL_OBJECT_SIZE : sizeof(CdcClassObject)), 1u);
        if (e.ecm) {
            EXPECT_EQ(object->EcmVariant, e.variant);
            const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
            EXPECT_EQ(memcmp(object->MacAddress, mac, 6), 0);
            EXPECT_EQ(object->EthernetStatistics, 0x00030201u);
            EXPECT_EQ(object->MaxSegmentSize, 1514);
            EXPECT_EQ(object->NumberMCFilters, 0x0010);
            EXPECT_EQ(object->NumberPowerFilters, 2);
            /* The pipe of an ECM object is read without a reset first. */
            EXPECT_TRUE(Urbs(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kNotifyEndpoint).empty());
        }
        Unplug();
    }
}

/* A subclass the class does not know is refused before anything is allocated; a known one
 * with its descriptors needs pool. Called directly on the settings of a started device. */
TEST_F(CdcObjectTest, AnUnknownSubclassIsRefusedBeforeAnyAllocation)
{
    const uint8_t refused[] = {0x01, 0x03, 0x04, 0x05, 0x07, 0x0A, 0xFF};
    for (uint8_t subClass : refused) {
        SCOPED_TRACE(subClass);
        /* Interface 0 binds; interface 2 is the same interface with the subclass under test. */
        desc::Config config(1);
        config.Interface(0, 0, CDC_INTERFACE_CLASS, 0x02, 1).Raw(Header()).Raw(Acm()).Raw(Union())
            .Endpoint(kNotifyEndpoint, desc::kInterrupt, 16, 16)
            .Interface(1, 0, 0x0A, 0, 0).Endpoint(kDataIn, desc::kBulk, 64).Endpoint(kDataOut, desc::kBulk, 64)
            .Interface(2, 0, CDC_INTERFACE_CLASS, subClass, 1).Raw(Header()).Raw(Acm()).Raw(Union());
        ASSERT_NE(PlugConfiguration(config.Build()), nullptr);
        InterfaceNode *first = Fdo()->Tree->Configurations->Interfaces;
        AlternateSettingNode *known = first->Settings;
        AlternateSettingNode *unknown = NextTreeNode(first, NextTreeNode(first, first))->Settings;
        ASSERT_EQ(unknown->Descriptor->bInterfaceSubClass, subClass);
        PVOID object = reinterpret_cast<PVOID>(1);
        ntm::FailAllPoolAllocations();
        EXPECT_EQ(AtPassive([&] { return ORVACDC_CreateObject(device_, unknown, &object); }), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(AtPassive([&] { return ORVACDC_CreateObject(device_, known, &object); }),
                  STATUS_INSUFFICIENT_RESOURCES);
        ntm::ClearPoolFailures();
        Unplug();
    }
}

struct DescriptorCase {
    const char *name;
    uint8_t subClass;
    std::vector<Bytes> functional;
    bool bound;
    ULONG slaves;
};

/* The Header's version and the Union's length decide; a descriptor shorter than the fields read
 * counts as missing. The communication interface's descriptors end the configuration, so a read
 * past one of them would leave the copy. */
TEST_F(CdcObjectTest, HeaderUnionAndShortDescriptors)
{
    const std::vector<DescriptorCase> cases = {
        {"no Header", 0x02, {Acm(), Union()}, false, 0},
        {"bcdCDC 0x0099", 0x02, {Header(0x0099), Acm(), Union()}, false, 0},
        {"bcdCDC 0x0100", 0x02, {Header(0x0100), Acm(), Union()}, true, 1},
        {"Header of 4 bytes", 0x02, {Acm(), Union(), Short(Header(), 4)}, false, 0},
        {"ACM of 3 bytes", 0x02, {Header(), Union(), Short(Acm(), 3)}, false, 0},
        {"ACM union without subordinates", 0x02, {Header(), Acm(), Union({})}, false, 0},
        {"ACM union naming a missing interface", 0x02, {Header(), Acm(), Union({5})}, false, 0},
        {"ACM union of 3 bytes", 0x02, {Header(), Acm(), Short(Union({}), 3)}, false, 0},
        {"MCPC union without subordinates", 0x88, {Header(), ModeList(0x44, 0x12), Union({})}, true, 0},
        {"MCPC union naming a missing interface", 0x88, {Header(), ModeList(0x44, 0x12), Union({1, 5})}, true, 0},
        {"Ethernet Networking of 12 bytes", 0x06, {Header(), Union(), Short(Ethernet(), 12)}, false, 0},
        {"mode list of 2 bytes", 0x88, {Header(), Union(), Bytes{2, 0x44}}, false, 0},
    };
    for (const DescriptorCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlugConfiguration(CdcConfiguration(c.subClass, c.functional, 16, true));
        EXPECT_EQ(NT_SUCCESS(startStatus_), c.bound) << std::hex << startStatus_;
        if (c.bound) {
            ASSERT_NE(Object(), nullptr);
            EXPECT_EQ(Object()->UnionSlaveCount, c.slaves);
            InterfacePipes pipes;
            EXPECT_EQ(ORVACDC_GetPipes(device_, &pipes), STATUS_SUCCESS);
            EXPECT_EQ(pipes.Kind, (ULONG)CDC_PIPES_KIND);
            if (c.slaves == 0) {
                EXPECT_EQ(pipes.InterfaceInformation, nullptr);
                EXPECT_EQ(pipes.InPipe, nullptr);
                EXPECT_EQ(pipes.OutPipe, nullptr);
            }
        }
        Unplug();
    }
}

/* A Union naming ten subordinates yields the first eight. */
TEST_F(CdcObjectTest, AUnionOfTenSubordinatesYieldsEight)
{
    desc::Config config(1);
    config.Interface(0, 0, CDC_INTERFACE_CLASS, 0x02, 1).Raw(Header()).Raw(Acm())
        .Raw(Union({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})).Endpoint(kNotifyEndpoint, desc::kInterrupt, 16, 16);
    config.Interface(1, 0, 0x0A, 0, 0).Endpoint(kDataIn, desc::kBulk, 64).Endpoint(kDataOut, desc::kBulk, 64);
    for (uint8_t i = 2; i <= 10; i++)
        config.Interface(i, 0, 0x0A, 0, 0);
    ASSERT_NE(PlugConfiguration(config.Build()), nullptr);
    CdcClassObject *object = Object();
    ASSERT_EQ(object->UnionSlaveCount, 8u);
    for (ULONG i = 0; i < 8; i++)
        EXPECT_EQ(object->UnionSlaves[i]->InterfaceNumber, i + 1);
    /* Each of them carries its selection. */
    for (ULONG i = 0; i < 8; i++)
        EXPECT_EQ(object->UnionSlaves[i]->CurrentSetting, object->UnionSlaves[i]->Settings);
}

struct MacCase {
    std::u16string text;
    bool bound;
};

/* The MAC string is exactly twelve upper-case hex digits, high nibble first. */
TEST_F(CdcObjectTest, TheMacStringIsTwelveUpperCaseHexDigits)
{
    const MacCase cases[] = {
        {u"0A1B2C3D4E5F", true}, {u"0a1b2c3d4e5f", false}, {u"0A1B2C3D4E5", false},
        {u"0A1B2C3D4E5F6", false}, {u"0A1B2C3D4E5G", false}, {u"", false},
    };
    for (const MacCase &c : cases) {
        SCOPED_TRACE(ntm::Narrow(c.text));
        PlugConfiguration(CdcConfiguration(0x06, {Header(), Ethernet(), Union()}), c.text);
        EXPECT_EQ(NT_SUCCESS(startStatus_), c.bound);
        if (c.bound) {
            const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
            EXPECT_EQ(memcmp(Object()->MacAddress, mac, 6), 0);
        }
        Unplug();
    }
    /* A string index of 0, and a string the device does not have. */
    Bytes noIndex = Ethernet();
    noIndex[3] = 0;
    PlugConfiguration(CdcConfiguration(0x06, {Header(), noIndex, Union()}));
    EXPECT_EQ(startStatus_, STATUS_UNSUCCESSFUL);
    Unplug();
    auto device = MakeDevice({CdcConfiguration(0x06, {Header(), Ethernet(), Union()})});
    Plug(device);
    EXPECT_EQ(startStatus_, STATUS_UNSUCCESSFUL);
    Unplug();
}

/* An allocation failure at any step of the start (the framework's, the class's create and
 * union configuration, the class start) leaves nothing behind; a failed class start frees the
 * object and clears the device's link, so the framework's free after it frees nothing twice. */
TEST_F(CdcObjectTest, AnAllocationFailureAtEachStepOfTheStartLeavesNothing)
{
    int failedAfterSelection = 0;
    for (int nth = 1;; nth++) {
        SCOPED_TRACE(nth);
        afterAdd_ = [nth] { ntm::FailPoolAllocation(nth, FRAMEWORK_POOL_TAG); };
        PlugModem();
        ntm::ClearPoolFailures();
        const bool started = NT_SUCCESS(startStatus_);
        if (!started && !Urbs(URB_FUNCTION_SELECT_CONFIGURATION).empty() && notificationStart_ == STATUS_PENDING)
            failedAfterSelection++;
        Unplug();
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), 0u);
        if (started || nth > 200)
            break;
    }
    EXPECT_GT(failedAfterSelection, 0);
}

}  // namespace
}  // namespace cdctest
