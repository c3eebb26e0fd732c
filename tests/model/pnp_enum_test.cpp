/* The Plug and Play manager brings devices up: identification, binding, start, bus relations. */
#include "pnp_test_drivers.h"

#include <ntmodel/registry.h>

#include <cctype>
#include <functional>

using namespace pnptest;
using ntm::pnp::FindNode;
using ntm::pnp::NodeState;

namespace {

// Brings test devices up through the Plug and Play manager and compares the requests it sends, the
// node it builds and the registry keys it writes with exact expectations. A test sets the driver
// bindings and child descriptions first, because AddBus then identifies, binds and starts the
// whole tree in one call. Later changes are handled by the manager's own thread and need
// RunUntilIdle before they show. The two request lists are compared in order and in full, so one
// extra, missing or moved request fails the tests built on them.
const std::vector<std::string> kIdentify = {
    "QUERY_ID(DeviceID)",
    "QUERY_ID(HardwareIDs)",
    "QUERY_ID(CompatibleIDs)",
    "QUERY_ID(InstanceID)",
    "QUERY_ID(DeviceSerialNumber)",
    "QUERY_ID(ContainerID)",
    "QUERY_DEVICE_TEXT(Description)",
    "QUERY_DEVICE_TEXT(LocationInformation)",
    "QUERY_CAPABILITIES",
    "QUERY_BUS_INFORMATION",
    "QUERY_RESOURCE_REQUIREMENTS",
};
// Follows kIdentify for a device that starts. Capabilities are asked for a second time, because a
// started device may answer differently.
const std::vector<std::string> kStart = {
    "START_DEVICE",
    "QUERY_CAPABILITIES",
    "QUERY_PNP_DEVICE_STATE",
    "QUERY_DEVICE_RELATIONS(BusRelations)",
};

// Takes the first list by value, so appending to it leaves the shared constants unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using PnpEnumTest = PnpTest;

}  // namespace

TEST_F(PnpEnumTest, RootDeviceIsIdentifiedBoundStartedAndAskedForItsChildren)
{
    PDEVICE_OBJECT pdo = AddBus();
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(ntm::pnp::IrpNames(pdo), Concat(kIdentify, kStart));
    auto node = FindNode(pdo);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, NodeState::Started);
    EXPECT_EQ(node->service, "testbus");
    EXPECT_EQ(ntm::Narrow(node->deviceId), "ROOT\\TESTBUS");
    EXPECT_EQ(ntm::Narrow(node->instanceId), "0000");
    // The stack is listed from the bottom up: the PDO first, then the device object the bus driver
    // attached to it.
    ASSERT_EQ(node->stack.size(), 2u);
    EXPECT_EQ(node->stack[0], pdo);
    EXPECT_EQ(node->stack[1]->DriverObject, ntm::FindDriver("testbus"));
    // A root device has no bus driver beneath it, so its PDO belongs to the manager's own driver
    // object.
    EXPECT_EQ(ntm::Narrow(&pdo->DriverObject->DriverName), "\\Driver\\PnpManager");
}

TEST_F(PnpEnumTest, ChildIsIdentifiedWithRequestsBuiltAsWindowsBuildsThem)
{
    ChildSpec spec;
    // Binds through the compatible identifier, so the child gets its driver although neither
    // hardware identifier is bound.
    BindFunction(u"TESTBUS\\CLASS_02");
    PDEVICE_OBJECT bus = AddBus({spec});
    PDEVICE_OBJECT childPdo = FirstChild(bus);
    ASSERT_NE(childPdo, nullptr);

    Child *child = ChildOf(childPdo);
    ASSERT_NE(child, nullptr);
    // The child's record holds just the 11 identification requests, although the manager's list
    // checked further down has the 4 start requests as well.
    ASSERT_EQ(child->arrivals.size(), kIdentify.size());
    for (const Arrival &a : child->arrivals) {
        // The status is preset before the request is sent. A driver that does not know a request
        // leaves it alone, and the sender reads that as no answer.
        EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED) << (int)a.minor;
        EXPECT_EQ(a.information, 0u) << (int)a.minor;
        // One stack location is enough, as no function driver is attached to the PDO during
        // identification.
        EXPECT_EQ(a.stackCount, 1) << (int)a.minor;
        if (a.minor == IRP_MN_QUERY_CAPABILITIES) {
            EXPECT_EQ(a.capabilities.Size, sizeof(DEVICE_CAPABILITIES));
            EXPECT_EQ(a.capabilities.Version, 1);
            // All ones in Address and UINumber mean unknown. The bus overwrites the address, which
            // is why the node holds 3 below.
            EXPECT_EQ(a.capabilities.Address, 0xFFFFFFFFu);
            EXPECT_EQ(a.capabilities.UINumber, 0xFFFFFFFFu);
        }
    }

    auto node = FindNode(childPdo);
    ASSERT_TRUE(node);
    // The instance path is the device identifier, TESTBUS\CHILD, joined to the instance
    // identifier, 1.
    EXPECT_EQ(ntm::Narrow(node->instancePath), "TESTBUS\\CHILD\\1");
    ASSERT_EQ(node->hardwareIds.size(), 2u);
    EXPECT_EQ(ntm::Narrow(node->hardwareIds[0]), "TESTBUS\\CHILD&REV_01");
    EXPECT_EQ(ntm::Narrow(node->compatibleIds.at(0)), "TESTBUS\\CLASS_02");
    EXPECT_EQ(ntm::Narrow(node->description), "Test child");
    EXPECT_EQ(ntm::Narrow(node->location), "Port 3");
    EXPECT_EQ(node->capabilities.Address, 3u);
    EXPECT_EQ(node->capabilities.DeviceWake, PowerDeviceD2);
    ASSERT_TRUE(node->hasBusInformation);
    EXPECT_TRUE(node->busInformation.BusTypeGuid == kTestBusType);
    EXPECT_EQ(node->parent, bus);
    EXPECT_EQ(node->state, NodeState::Started);
    EXPECT_EQ(node->service, "testfunc");
    EXPECT_EQ(ntm::pnp::IrpNames(childPdo), Concat(kIdentify, kStart));
    FunctionDevice *f = FunctionAbove(childPdo);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->started);
    // Attaching above the PDO, whose stack size is 1, gives 2: a request to the function device
    // needs a location for each of the two drivers.
    EXPECT_EQ(f->fdo->StackSize, 2);
    EXPECT_TRUE(childPdo->Flags & DO_BUS_ENUMERATED_DEVICE);
}

TEST_F(PnpEnumTest, BindingTriesHardwareIdsInOrderThenCompatibleIds)
{
    // The child reports TESTBUS\CHILD&REV_01, then TESTBUS\CHILD, then the compatible
    // TESTBUS\CLASS_02. Where a row has two bindings the weaker match is registered first, so
    // winning by registration order would fail the row.
    struct Case {
        const char *name;
        std::vector<std::pair<std::u16string, std::string>> bindings;
        std::string service;      // empty: no driver
        const char *matching;
    };
    const Case cases[] = {
        {"compatible only", {{u"TESTBUS\\CLASS_02", "compat"}}, "compat", "TESTBUS\\CLASS_02"},
        {"hardware beats compatible", {{u"TESTBUS\\CLASS_02", "compat"}, {u"TESTBUS\\CHILD", "second"}}, "second",
         "TESTBUS\\CHILD"},
        {"first hardware id wins", {{u"TESTBUS\\CHILD", "second"}, {u"TESTBUS\\CHILD&REV_01", "first"}}, "first",
         "TESTBUS\\CHILD&REV_01"},
        {"case-insensitive", {{u"testbus\\child&rev_01", "first"}}, "first", "TESTBUS\\CHILD&REV_01"},
        {"no binding", {{u"TESTBUS\\OTHER", "other"}}, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the test drivers recorded and were told in the previous case.
        Drivers() = Registry();
        for (const auto &b : c.bindings)
            BindFunction(b.first, b.second);
        PDEVICE_OBJECT bus = AddBus({ChildSpec()});
        PDEVICE_OBJECT childPdo = FirstChild(bus);
        ASSERT_NE(childPdo, nullptr);
        auto node = FindNode(childPdo);
        EXPECT_EQ(node->service, c.service);
        EXPECT_EQ(ntm::Narrow(node->matchingId), c.matching);
        EXPECT_EQ(node->state, c.service.empty() ? NodeState::DriverNotFound : NodeState::Started);
        if (!c.service.empty()) {
            std::u16string key = ntm::pnp::DriverKeyPath(childPdo);
            // The registry value holds the matching identifier in lower case, while the node keeps
            // it as the device reported it, so the expected text is lowered before the comparison.
            std::string lowered = c.matching;
            for (char &ch : lowered)
                ch = (char)tolower((unsigned char)ch);
            EXPECT_EQ(ntm::Narrow(ntm::reg::GetString(key, u"MatchingDeviceId").value_or(u"")), lowered);
        }
        EXPECT_EQ(ntm::pnp::RemoveRootDevice(bus), STATUS_SUCCESS);
        std::vector<std::string> left = ntm::Shutdown();
        // The front element is read only when the expectation fails, which means the list is not
        // empty.
        EXPECT_TRUE(left.empty()) << left.front();
        // The next case needs a system without the earlier bindings. The last row depends on it:
        // with one of them still in place the child would find a driver.
        ntm::Boot();
    }
}

TEST_F(PnpEnumTest, OneDriverObjectServesEveryDeviceBoundToIt)
{
    ChildSpec second;
    // Both children share the device identifier, so the instance identifier has to differ; two
    // equal instance paths would stop the system.
    second.instanceId = u"2";
    BindFunction(u"TESTBUS\\CHILD");
    PDEVICE_OBJECT bus = AddBus({ChildSpec(), second});
    auto node = FindNode(bus);
    ASSERT_EQ(node->children.size(), 2u);
    FunctionDevice *a = FunctionAbove(node->children[0]);
    FunctionDevice *b = FunctionAbove(node->children[1]);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_NE(a->fdo, b->fdo);
    EXPECT_EQ(a->fdo->DriverObject, b->fdo->DriverObject);
    EXPECT_EQ(a->fdo->DriverObject, ntm::FindDriver("testfunc"));
    // Sharing one driver object does not mean sharing settings: each device gets a driver key of
    // its own.
    EXPECT_NE(ntm::pnp::DriverKeyPath(node->children[0]), ntm::pnp::DriverKeyPath(node->children[1]));
}

TEST_F(PnpEnumTest, InvalidatedRelationsAreHandledLaterAndBringNewChildrenUp)
{
    BindFunction(u"TESTBUS\\CHILD");
    PDEVICE_OBJECT bus = AddBus();
    BusDevice *b = BusAbove(bus);
    ASSERT_NE(b, nullptr);
    // The child now exists in the bus driver, but the manager learns of it only by querying the
    // bus relations again.
    Child *child = CreateChild(b, ChildSpec());
    // Made at DISPATCH_LEVEL, where the caller cannot wait for the manager to query and start
    // devices, so the call can do no more than leave a note.
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { IoInvalidateDeviceRelations(bus, BusRelations); });
    EXPECT_FALSE(FindNode(child->pdo)) << "the relations are queried by the manager's thread, not in the call";
    ntm::RunUntilIdle();
    auto node = FindNode(child->pdo);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, NodeState::Started);
    EXPECT_NE(FunctionAbove(child->pdo), nullptr);
}

// One row for IdentifierEndTest::Run. The strings are given to the bus driver exactly as written,
// so their length decides whether a terminating NUL is present.
struct MalformedIdCase {
    const char *name;
    std::u16string deviceId, hardwareIds;   /* exact answers; empty: a well-formed one */
    bool stops;                             /* (last in its table: the boot keeps the stop) */
};

class IdentifierEndTest : public PnpEnumTest {
protected:
    // Adds a bus with one child for each row. A row that stops ends the loop, so rows after it
    // would not be tried. The ASSERT macros leave this function only, not the test that called it.
    void Run(const std::vector<MalformedIdCase> &cases)
    {
        for (const MalformedIdCase &c : cases) {
            SCOPED_TRACE(c.name);
            ChildSpec spec;
            spec.exactDeviceId = c.deviceId;
            spec.exactHardwareIds = c.hardwareIds;
            if (c.stops) {
                EXPECT_VERIFIER_STOP(ntm::Rule::InvalidParameter, AddBus({spec}));
                ASSERT_FALSE(ntm::Stops().empty());
                EXPECT_EQ(ntm::Stops().back().driver, "\\Driver\\testbus") << "the driver that made the answer";
                return;
            }
            PDEVICE_OBJECT bus = AddBus({spec});
            ASSERT_NE(FirstChild(bus), nullptr);
            // The next row uses the same child identifiers, so this bus has to be gone before
            // another is added.
            ASSERT_EQ(ntm::pnp::RemoveRootDevice(bus), STATUS_SUCCESS);
        }
    }
};

/* An identifier answer must end inside its pool block: one NUL for a string, two for a list;
 * otherwise the driver that made it is stopped. */
TEST_F(IdentifierEndTest, AListEndsInTwoNulsInsideItsBlock)
{
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literals; without it the string would be cut at the
    // first one. The empty list is a single NUL and is accepted, while one identifier followed by
    // a single NUL has no end of list and stops.
    Run({
        {"two NULs", u"", u"TESTBUS\\CHILD\0\0"s, false},
        {"an empty list", u"", u"\0"s, false},
        {"one NUL", u"", u"TESTBUS\\CHILD\0"s, true},
    });
}

TEST_F(IdentifierEndTest, AStringEndsInANulInsideItsBlock)
{
    using namespace std::string_literals;
    // The second row has no suffix, so the string is 13 characters long and its own hidden
    // terminator is not counted as part of the answer.
    Run({
        {"with its NUL", u"TESTBUS\\CHILD\0"s, u"", false},
        {"without it", u"TESTBUS\\CHILD", u"", true},
    });
}

/* Two children of one bus with the same device and instance identifiers: the system stops. */
TEST_F(PnpEnumTest, TwoChildrenWithOneInstancePathStopTheSystem)
{
    // Two default specs both yield the path TESTBUS\CHILD\1.
    EXPECT_VERIFIER_STOP(ntm::Rule::InvalidParameter, AddBus({ChildSpec(), ChildSpec()}));
    ASSERT_FALSE(ntm::Stops().empty());
    EXPECT_NE(ntm::Stops().back().detail.find("TESTBUS\\CHILD\\1"), std::string::npos) << ntm::Stops().back().detail;
}

TEST_F(PnpEnumTest, ChildThatFailsToStartGetsRemoveWithoutADeviceStateQuery)
{
    ChildSpec spec;
    // The bus driver answers START_DEVICE for this child with a failure, so the function driver is
    // attached by then and has to be taken down again.
    spec.startStatus = STATUS_DEVICE_NOT_READY;
    BindFunction(u"TESTBUS\\CHILD");
    PDEVICE_OBJECT bus = AddBus({spec});
    PDEVICE_OBJECT childPdo = FirstChild(bus);
    ASSERT_NE(childPdo, nullptr);
    // The failed start is followed directly by the remove: neither the second capabilities query
    // nor the device state and relations queries are sent.
    EXPECT_EQ(ntm::pnp::IrpNames(childPdo), Concat(kIdentify, {"START_DEVICE", "REMOVE_DEVICE"}));
    // The node outlives the removal of its driver stack, because the bus still reports the child;
    // it keeps the reason for the failure.
    EXPECT_EQ(FindNode(childPdo)->state, NodeState::StartFailed);
    EXPECT_EQ(FindNode(childPdo)->problemStatus, STATUS_DEVICE_NOT_READY) << "the status the start failed with";
    EXPECT_EQ(FunctionAbove(childPdo), nullptr);
    EXPECT_EQ(ntm::FindDriver("testfunc"), nullptr) << "its driver has no device left and is unloaded";
    EXPECT_EQ(Drivers().functionUnloads, 1);
}

TEST_F(PnpEnumTest, DeviceAndDriverKeysHoldWhatWasReportedAndStayAfterRemoval)
{
    // Binding with a fixed class GUID makes the driver key's path predictable, so it can be
    // compared as text.
    const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    ntm::pnp::BindDriver(u"TESTBUS\\CHILD", "testfunc", FunctionEntry, &portsClass);
    PDEVICE_OBJECT bus = AddBus({ChildSpec()});
    PDEVICE_OBJECT childPdo = FirstChild(bus);
    // Both paths are read while the device is present, because after the unplug there is no node
    // left to ask.
    std::u16string deviceKey = ntm::pnp::DeviceKeyPath(childPdo);
    std::u16string driverKey = ntm::pnp::DriverKeyPath(childPdo);
    EXPECT_EQ(ntm::Narrow(deviceKey), "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\TESTBUS\\CHILD\\1");
    EXPECT_EQ(ntm::Narrow(driverKey),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
    // The Driver value links the two keys: it holds the driver key's path relative to the Class
    // key, here the GUID and the number 0000.
    EXPECT_EQ(ntm::Narrow(ntm::reg::GetString(deviceKey, u"Driver").value_or(u"")),
              "{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(ntm::Narrow(ntm::reg::GetString(deviceKey, u"Service").value_or(u"")), "testfunc");
    EXPECT_EQ(ntm::Narrow(ntm::reg::GetString(deviceKey, u"DeviceDesc").value_or(u"")), "Test child");
    auto hardware = ntm::reg::GetMultiString(deviceKey, u"HardwareID");
    ASSERT_TRUE(hardware);
    EXPECT_EQ(hardware->size(), 2u);
    EXPECT_TRUE(ntm::reg::KeyExists(deviceKey + u"\\Device Parameters"));
    EXPECT_TRUE(ntm::reg::KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testfunc"));

    Child *child = ChildOf(childPdo);
    UnplugChild(child);
    // The unplug is handled by the manager's thread, so the node disappears only after this.
    ntm::RunUntilIdle();
    EXPECT_FALSE(FindNode(childPdo));
    EXPECT_TRUE(ntm::reg::KeyExists(deviceKey));
    EXPECT_TRUE(ntm::reg::KeyExists(driverKey));

    /* The same device plugged again finds its driver key. */
    Child *again = PlugChild(BusAbove(bus), ChildSpec());
    ntm::RunUntilIdle();
    // Getting the old key back means settings stored there survive a replug. A fresh key would
    // have had a number other than 0000.
    EXPECT_EQ(ntm::pnp::DriverKeyPath(again->pdo), driverKey);
}

TEST_F(PnpEnumTest, OnLegacyCodeOneCapabilitiesTravelInTheShortRecord)
{
    // Has to come before AddBus, as the capabilities are queried while the bus and its child are
    // brought up.
    ntm::SetOsVersionCode(1);
    BindFunction(u"TESTBUS\\CHILD");
    PDEVICE_OBJECT bus = AddBus({ChildSpec()});
    Child *child = ChildOf(FirstChild(bus));
    ASSERT_NE(child, nullptr);
    bool found = false;
    for (const Arrival &a : child->arrivals) {
        if (a.minor != IRP_MN_QUERY_CAPABILITIES)
            continue;
        found = true;
        // The Size field tells the driver how much of the record it may fill, so it must match the
        // short structure and not DEVICE_CAPABILITIES.
        EXPECT_EQ(a.capabilities.Size, sizeof(ntm::pnp::LegacyDeviceCapabilities));
        EXPECT_EQ(a.capabilities.Version, 1);
    }
    // Guards the loop above, which would pass without checking anything if no capabilities query
    // had arrived.
    EXPECT_TRUE(found);
    EXPECT_EQ(FindNode(child->pdo)->capabilities.Address, 0xFFFFFFFFu) << "the short record carries no address";
}

TEST_F(PnpEnumTest, ARootPdoLeavesWhatItDoesNotAnswerAsItCame)
{
    PDEVICE_OBJECT pdo = AddBus();
    struct Case {
        UCHAR minor;
        const char *name;
        std::function<void(PIO_STACK_LOCATION)> setup;
    };
    INTERFACE iface{};
    // A local copy, because the stack location holds a pointer to the GUID and not the GUID
    // itself.
    GUID someInterface = kTestInterface;
    // The first row gives a complete, well-formed interface request, so the refusal is not due to
    // bad parameters. Rows without parameters have an empty setup.
    const Case cases[] = {
        {IRP_MN_QUERY_INTERFACE, "QUERY_INTERFACE",
         [&](PIO_STACK_LOCATION sp) {
             sp->Parameters.QueryInterface.InterfaceType = &someInterface;
             sp->Parameters.QueryInterface.Size = sizeof iface;
             sp->Parameters.QueryInterface.Interface = &iface;
         }},
        {IRP_MN_QUERY_DEVICE_RELATIONS, "QUERY_DEVICE_RELATIONS(RemovalRelations)",
         [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = RemovalRelations; }},
        {IRP_MN_QUERY_PNP_DEVICE_STATE, "QUERY_PNP_DEVICE_STATE", [](PIO_STACK_LOCATION) {}},
        {IRP_MN_DEVICE_USAGE_NOTIFICATION, "DEVICE_USAGE_NOTIFICATION", [](PIO_STACK_LOCATION) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One stack location suffices, since the request goes straight to the PDO at the bottom of
        // the stack.
        PIRP irp = ntm::BuildIrp(pdo, IRP_MJ_PNP, c.minor, 1);
        // The parameters go into the next location, which becomes the PDO's current one when
        // IoCallDriver advances the stack.
        c.setup(IoGetNextIrpStackLocation(irp));
        /* Sent to the PDO itself, as the bus FDO passes what it does not handle. */
        EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_NOT_SUPPORTED);
    }
}

TEST_F(PnpEnumTest, AnInvalidationInsideStartIsHandledAfterTheStart)
{
    BindFunction(u"TESTBUS\\CHILD");
    // Makes the bus driver invalidate its relations while it is still handling START_DEVICE.
    Drivers().invalidateAtStart = true;
    PDEVICE_OBJECT bus = AddBus({ChildSpec()});
    // The extra relations query comes after the complete start sequence. Handled on the spot, it
    // would appear between START_DEVICE and the requests that follow it.
    EXPECT_EQ(ntm::pnp::IrpNames(bus),
              Concat(Concat(kIdentify, kStart), {"QUERY_DEVICE_RELATIONS(BusRelations)"}));
    auto node = FindNode(bus);
    ASSERT_EQ(node->children.size(), 1u) << "the child reported twice is one device";
    EXPECT_EQ(FindNode(node->children[0])->state, NodeState::Started);
}

TEST_F(PnpEnumTest, ManagerOptionsLeaveOutTheDeviceStateQueryAndTheTargetRelation)
{
    ntm::pnp::ManagerOptions options;
    options.queryDeviceStateAfterStart = false;
    // The options must be in place before AddBus, which sends the start sequence within the call.
    ntm::pnp::SetManagerOptions(options);
    PDEVICE_OBJECT pdo = AddBus();
    // Written out instead of using kStart, since it lacks QUERY_PNP_DEVICE_STATE; the other three
    // requests keep their order.
    EXPECT_EQ(ntm::pnp::IrpNames(pdo),
              Concat(kIdentify, {"START_DEVICE", "QUERY_CAPABILITIES", "QUERY_DEVICE_RELATIONS(BusRelations)"}));
}
