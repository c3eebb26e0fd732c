/* The bus relations: one referenced child per enabled function when the bus device may have
 * children, none otherwise; a second query creates nothing; children are reported for bus
 * relations only, after the objects a driver above placed, whose list block is freed. */
#include "bus_fixture.h"

#include <set>

namespace bustest {
namespace {

const char16_t *const kSharedName = u"{4d36e97e-e325-11ce-bfc1-08002be10318}\\0200";

usbsim::HandsetOptions HandsetWithSerial(const char16_t *serial)
{
    usbsim::HandsetOptions options;
    options.serialNumber = serial;
    return options;
}

class RelationsTest : public BusTest {
protected:
    /* Sends QUERY_DEVICE_RELATIONS of a type to the top of the bus device's stack, as a driver
     * above would, carrying a list of `placed` when it is given; returns the objects that came
     * back (each dereferenced, the list freed). */
    std::vector<PDEVICE_OBJECT> QueryRelations(usbsim::Port *port, DEVICE_RELATION_TYPE type, PDEVICE_OBJECT placed,
                                               NTSTATUS *status)
    {
        PDEVICE_OBJECT bus = BusDevice(port);
        PIRP irp = ntm::BuildIrp(bus, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
        IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = type;
        if (placed != nullptr) {
            auto *list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), 'lerT'));
            list->Count = 1;
            list->Objects[0] = placed;
            ObReferenceObject(placed);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
        }
        ULONG_PTR information = 0;
        *status = ntm::SendIrpSync(bus, irp, &information);
        std::vector<PDEVICE_OBJECT> objects;
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        for (ULONG i = 0; relations != nullptr && i < relations->Count; i++) {
            objects.push_back(relations->Objects[i]);
            ObDereferenceObject(relations->Objects[i]);
        }
        if (relations != nullptr)
            ExFreePool(relations);
        return objects;
    }
};

struct PolicyCase {
    const char *name;
    std::map<std::u16string, ULONG> values;
    bool shared;                    /* a second handset under the same driver key name */
    size_t first, second;           /* children the PnP manager has of each */
};

/* Whether a bus device creates its children: alone in its instance or by policy, after a start
 * whose list and identifiers were made, and never in TestMode. */
TEST_F(RelationsTest, TheChildrenAreCreatedWhenThePolicyAndTheStartAllowIt)
{
    const PolicyCase cases[] = {
        {"alone", {}, false, 3, 0},
        {"sharing its instance", {}, true, 3, 0},
        {"sharing, with MultipleInstancePolicy", {{u"MultipleInstancePolicy", 1}}, true, 3, 3},
        {"in TestMode", {{u"TestMode", 1}}, false, 0, 0},
    };
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.name);
        values_ = c.values;
        driverKeyName_ = c.shared ? kSharedName : u"";
        usbsim::Port *first = PlugHandset(HandsetWithSerial(u"FIRST0001"));
        usbsim::Port *second = c.shared ? PlugHandset(HandsetWithSerial(u"SECOND0001")) : nullptr;
        ASSERT_NE(Bus(first), nullptr);
        EXPECT_EQ(Children(first).size(), c.first);
        EXPECT_EQ(Bus(first)->ChildCount, c.first);
        if (second != nullptr) {
            EXPECT_EQ(Children(second).size(), c.second);
            Unplug(second);
        }
        Unplug(first);
    }
}

struct StartCase {
    const char *name;
    ULONG testMode;
    NTSTATUS startStatus;
    size_t children;
};

/* A query creates the children only after a start whose list and identifiers were made, and
 * never in TestMode. */
TEST_F(RelationsTest, TheStartStatusAndTestModeDecideTheCreation)
{
    const StartCase cases[] = {
        {"TestMode", 1, STATUS_SUCCESS, 0},
        {"a failed start status", 0, STATUS_UNSUCCESSFUL, 0},
        {"a start that made the list", 0, STATUS_SUCCESS, 3},
    };
    values_[u"TestMode"] = 1;
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    ASSERT_NE(bus, nullptr);
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        bus->TestMode = c.testMode;
        bus->StartStatus = c.startStatus;
        NTSTATUS status = STATUS_PENDING;
        EXPECT_EQ(QueryRelations(port, BusRelations, nullptr, &status).size(), c.children);
        ntm::RunUntil([] { return ntm::pnp::Idle(); });
        EXPECT_EQ(Children(port).size(), c.children) << "the manager asked again and brought them up";
    }
}

/* Each reported child is referenced (the manager dereferences what it gets: the teardown finds
 * no device object left); a second query creates nothing new. */
TEST_F(RelationsTest, ASecondQueryReportsTheSameChildren)
{
    usbsim::Port *port = PlugHandset();
    std::vector<PDEVICE_OBJECT> children = Children(port);
    ASSERT_EQ(children.size(), 3u);
    std::vector<PDEVICE_OBJECT> objectsBefore;
    for (PDEVICE_OBJECT d = BusDevice(port)->DriverObject->DeviceObject; d != nullptr; d = d->NextDevice)
        objectsBefore.push_back(d);
    NTSTATUS status = STATUS_PENDING;
    EXPECT_EQ(QueryRelations(port, BusRelations, nullptr, &status), children);
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::vector<PDEVICE_OBJECT> objectsAfter;
    for (PDEVICE_OBJECT d = BusDevice(port)->DriverObject->DeviceObject; d != nullptr; d = d->NextDevice)
        objectsAfter.push_back(d);
    EXPECT_EQ(objectsAfter, objectsBefore) << "no device object made";
    EXPECT_EQ(Bus(port)->ChildCount, 3u);
}

struct ReportCase {
    const char *name;
    DEVICE_RELATION_TYPE type;
    bool placedAbove;
    bool noMemory;
    NTSTATUS status;
    size_t objects;            /* the object placed above first, when there is one */
};

/* Children are reported for bus relations only, after a list a driver above placed (freed); a
 * failed allocation of the list fails the request and leaves the placed one. */
TEST_F(RelationsTest, ChildrenAreReportedForBusRelationsAfterWhatWasPlaced)
{
    const ReportCase cases[] = {
        {"bus relations", BusRelations, false, false, STATUS_SUCCESS, 3},
        {"bus relations a driver above answered", BusRelations, true, false, STATUS_SUCCESS, 4},
        {"removal relations", RemovalRelations, false, false, STATUS_NOT_SUPPORTED, 0},
        {"removal relations a driver above answered", RemovalRelations, true, false, STATUS_SUCCESS, 1},
        {"no memory for the list", BusRelations, true, true, STATUS_INSUFFICIENT_RESOURCES, 1},
    };
    usbsim::Port *port = PlugHandset();
    usbsim::Port *other = Plug(MakeDevice({desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Build()}));
    const std::vector<PDEVICE_OBJECT> children = Children(port);
    ASSERT_EQ(children.size(), 3u);
    PDEVICE_OBJECT above = other->Pdo();
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noMemory)
            ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
        NTSTATUS status = STATUS_PENDING;
        std::vector<PDEVICE_OBJECT> objects = QueryRelations(port, c.type, c.placedAbove ? above : nullptr, &status);
        ntm::ClearPoolFailures();
        EXPECT_EQ(status, c.status);
        std::vector<PDEVICE_OBJECT> expected;
        if (c.placedAbove)
            expected.push_back(above);
        for (size_t i = 0; expected.size() < c.objects; i++)
            expected.push_back(children[i]);
        EXPECT_EQ(objects, expected);
        EXPECT_EQ(ntm::PoolBlocksInUse('lerT'), 0u) << "the list placed above is freed once merged";
    }
}

/* Without children (TestMode) the request travels down as it came, whatever a driver above
 * placed in it. */
TEST_F(RelationsTest, WithoutChildrenTheRequestGoesDownAsItCame)
{
    values_[u"TestMode"] = 1;
    usbsim::Port *port = PlugHandset();
    usbsim::Port *other = Plug(MakeDevice({desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Build()}));
    for (DEVICE_RELATION_TYPE type : {BusRelations, RemovalRelations}) {
        SCOPED_TRACE(type);
        NTSTATUS status = STATUS_PENDING;
        EXPECT_TRUE(QueryRelations(port, type, nullptr, &status).empty());
        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(QueryRelations(port, type, other->Pdo(), &status), std::vector<PDEVICE_OBJECT>{other->Pdo()});
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
}

/* Two handsets of one driver key: the second has no children until the first is removed, then
 * it is asked again and creates its own. */
TEST_F(RelationsTest, TheSecondHandsetOfADriverKeyGetsItsChildrenWhenTheFirstGoes)
{
    driverKeyName_ = kSharedName;
    usbsim::Port *first = PlugHandset(HandsetWithSerial(u"FIRST0001"));
    usbsim::Port *second = PlugHandset(HandsetWithSerial(u"SECOND0001"));
    EXPECT_EQ(Children(first).size(), 3u);
    EXPECT_TRUE(Children(second).empty());
    Unplug(first);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    std::vector<PDEVICE_OBJECT> children = Children(second);
    ASSERT_EQ(children.size(), 3u);
    std::set<std::u16string> instances;
    for (PDEVICE_OBJECT child : children)
        instances.insert(ntm::pnp::FindNode(child)->instanceId);
    EXPECT_EQ(instances, (std::set<std::u16string>{u"SECOND0001_00", u"SECOND0001_02", u"SECOND0001_04"}));
}

}  // namespace
}  // namespace bustest
