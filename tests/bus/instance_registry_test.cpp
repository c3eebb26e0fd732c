/* The instance registry: bus devices of one driver key name share a node, whatever the case of
 * the name, and the one left alone under its name is asked for its relations again. */
#include "bus_fixture.h"

#include <algorithm>

namespace bustest {
namespace {


const char16_t *const kLowerName = u"{4d36e97e-e325-11ce-bfc1-08002be10318}\\0100";
const char16_t *const kUpperName = u"{4D36E97E-E325-11CE-BFC1-08002BE10318}\\0100";
const char16_t *const kOtherName = u"{4d36e97e-e325-11ce-bfc1-08002be10318}\\0101";

usbsim::HandsetOptions HandsetWithSerial(const char16_t *serial)
{
    usbsim::HandsetOptions options;
    options.serialNumber = serial;
    return options;
}

bool RequeriedForBusRelations(usbsim::Port *port)
{
    std::vector<std::string> names = ntm::pnp::IrpNames(port->Pdo(), IRP_MJ_PNP);
    return std::find(names.begin(), names.end(), "QUERY_DEVICE_RELATIONS(BusRelations)") != names.end();
}

class InstanceRegistryTest : public BusTest {
protected:
    static InstanceRegistry *RegistryOf(usbsim::Port *port)
    {
        return static_cast<InstanceRegistry *>(
            IoGetDriverObjectExtension(BusDevice(port)->DriverObject, const_cast<char *>(InstanceRegistryTag)));
    }
};

struct SharingCase {
    const char *name;
    const char16_t *secondName;
    std::function<void(usbsim::Port *)> beforeSecond;
    bool shared;
};

/* A second handset under the same name joins the first's node; removing the first leaves it
 * alone and asks it for its relations again. A registry another device made meanwhile is taken. */
TEST_F(InstanceRegistryTest, HandsetsOfOneDriverKeyNameShareANode)
{
    const SharingCase cases[] = {
        {"the same name in another case", kUpperName, nullptr, true},
        {"the registry made meanwhile by another device", kLowerName,
         [](usbsim::Port *) { ntm::InjectFailure("IoGetDriverObjectExtension", 1, STATUS_NOT_FOUND); }, true},
        {"another name", kOtherName, nullptr, false},
    };
    for (const SharingCase &c : cases) {
        SCOPED_TRACE(c.name);
        driverKeyName_ = kLowerName;
        usbsim::Port *first = PlugHandset(HandsetWithSerial(u"FIRST0001"));
        driverKeyName_ = c.secondName;
        usbsim::Port *second = PlugHandset(HandsetWithSerial(u"SECOND0001"), c.beforeSecond);
        ntm::ClearInjectedFailures();
        BusExtension *a = Bus(first);
        BusExtension *b = Bus(second);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(a->Instance, nullptr);
        ASSERT_NE(b->Instance, nullptr);
        EXPECT_EQ(a->Instance == b->Instance, c.shared);
        if (c.shared) {
            EXPECT_EQ(a->InstanceNext, b);
            EXPECT_EQ(b->InstanceNext, a);
            EXPECT_EQ(a->Instance->FirstMember, a);
        } else {
            EXPECT_EQ(a->InstanceNext, a);
            EXPECT_EQ(b->InstanceNext, b);
        }

        ntm::pnp::ClearIrpLog();
        Unplug(first);
        EXPECT_EQ(RequeriedForBusRelations(second), c.shared);
        EXPECT_EQ(b->InstanceNext, b) << "alone now";
        EXPECT_EQ(b->Instance->FirstMember, b);
        InstanceRegistry *registry = RegistryOf(second);
        ASSERT_NE(registry, nullptr);
        EXPECT_EQ(registry->Nodes, b->Instance) << "one node left";
        EXPECT_EQ(registry->Nodes->Next, registry->Nodes);

        PDRIVER_OBJECT driver = BusDevice(second)->DriverObject;
        Unplug(second);
        if (ntm::FindDriver("qm71bus") == driver) {
            auto *left = static_cast<InstanceRegistry *>(
                IoGetDriverObjectExtension(driver, const_cast<char *>(InstanceRegistryTag)));
            EXPECT_EQ(left->Nodes, nullptr);
        }
    }
}

/* The first member's leaving hands the node to the next; the survivor is asked again only once
 * it is alone. */
TEST_F(InstanceRegistryTest, TheSurvivorIsAskedAgainOnlyWhenAlone)
{
    driverKeyName_ = kLowerName;
    usbsim::Port *one = PlugHandset(HandsetWithSerial(u"ONE00001"));
    usbsim::Port *two = PlugHandset(HandsetWithSerial(u"TWO00001"));
    usbsim::Port *three = PlugHandset(HandsetWithSerial(u"THREE001"));
    BusExtension *b = Bus(two);
    BusExtension *c = Bus(three);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);

    ntm::pnp::ClearIrpLog();
    Unplug(one);
    EXPECT_EQ(b->Instance->FirstMember, b);
    EXPECT_EQ(b->InstanceNext, c);
    EXPECT_FALSE(RequeriedForBusRelations(two));
    EXPECT_FALSE(RequeriedForBusRelations(three));

    ntm::pnp::ClearIrpLog();
    Unplug(three);
    EXPECT_EQ(b->InstanceNext, b);
    EXPECT_TRUE(RequeriedForBusRelations(two));
}

}  // namespace
}  // namespace bustest
