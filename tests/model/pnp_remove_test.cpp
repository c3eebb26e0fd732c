/* The Plug and Play manager takes devices down: removal with vetoes, surprise removal in both
 * orders with orphans, rebalance, failed devices, DriverUnload once nothing is left. */
#include "pnp_test_drivers.h"

using namespace pnptest;
using ntm::pnp::FindNode;
using ntm::pnp::NodeState;
using ntm::pnp::RemovalOrder;

namespace {

/* A root bus with one child bound to the function driver. */
class PnpRemoveTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        BindFunction(u"TESTBUS\\CHILD");
        bus_ = AddBus({ChildSpec()});
        child_ = FirstChild(bus_);
        ASSERT_NE(child_, nullptr);
        function_ = FunctionAbove(child_);
        ASSERT_NE(function_, nullptr);
        ntm::pnp::ClearIrpLog();
    }

    std::vector<std::string> Pnp() { return Sequence({{"child", child_}, {"bus", bus_}}, IRP_MJ_PNP); }

    PDEVICE_OBJECT bus_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
    FunctionDevice *function_ = nullptr;
};

}  // namespace

TEST_F(PnpRemoveTest, OrderlyRemovalQueriesThenRemovesChildrenBeforeTheirBusAndUnloadsBothDrivers)
{
    EXPECT_EQ(ntm::pnp::RemoveRootDevice(bus_), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(), (std::vector<std::string>{"child:QUERY_REMOVE_DEVICE", "bus:QUERY_REMOVE_DEVICE",
                                               "child:REMOVE_DEVICE", "bus:REMOVE_DEVICE"}));
    EXPECT_TRUE(ntm::pnp::DeviceTree().empty());
    EXPECT_EQ(Drivers().functionUnloads, 1);
    EXPECT_EQ(Drivers().busUnloads, 1);
    EXPECT_EQ(ntm::FindDriver("testbus"), nullptr);
    EXPECT_EQ(ntm::FindDriver("PnpManager"), nullptr);
}

TEST_F(PnpRemoveTest, AVetoCancelsTheRemovalOfEveryStackThatWasQueried)
{
    struct Case {
        const char *name;
        bool childVetoes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"child vetoes", true, {"child:QUERY_REMOVE_DEVICE", "child:CANCEL_REMOVE_DEVICE"}},
        {"bus vetoes",
         false,
         {"child:QUERY_REMOVE_DEVICE", "bus:QUERY_REMOVE_DEVICE", "bus:CANCEL_REMOVE_DEVICE", "child:CANCEL_REMOVE_DEVICE"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::pnp::ClearIrpLog();
        BusDevice *bus = BusAbove(bus_);
        function_->options.queryRemoveStatus = c.childVetoes ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
        /* The bus vetoes through a handler in front of its dispatch. */
        PDRIVER_DISPATCH original = bus->fdo->DriverObject->MajorFunction[IRP_MJ_PNP];
        static PDRIVER_DISPATCH s_original;
        s_original = original;
        if (!c.childVetoes) {
            bus->fdo->DriverObject->MajorFunction[IRP_MJ_PNP] = [](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
                if (BusOf(d) != nullptr && IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
                    return Complete(irp, STATUS_ACCESS_DENIED);
                return s_original(d, irp);
            };
        }
        NTSTATUS status = ntm::pnp::RemoveRootDevice(bus_);
        bus->fdo->DriverObject->MajorFunction[IRP_MJ_PNP] = original;
        EXPECT_EQ(status, c.childVetoes ? STATUS_DEVICE_BUSY : STATUS_ACCESS_DENIED);
        EXPECT_EQ(Pnp(), c.expected);
        EXPECT_EQ(FindNode(child_)->state, NodeState::Started);
        EXPECT_EQ(FindNode(bus_)->state, NodeState::Started);
    }
    function_->options.queryRemoveStatus = STATUS_SUCCESS;
}

TEST_F(PnpRemoveTest, SurpriseRemovalReachesEveryStackThenRemoveInEitherOrder)
{
    struct Case {
        RemovalOrder order;
        std::vector<std::string> expected;
        bool childOrphanAtItsRemove;
    };
    const Case cases[] = {
        {RemovalOrder::ChildrenFirst,
         {"child:SURPRISE_REMOVAL", "bus:SURPRISE_REMOVAL", "child:REMOVE_DEVICE", "bus:REMOVE_DEVICE"},
         false},
        {RemovalOrder::ParentFirst,
         {"child:SURPRISE_REMOVAL", "bus:SURPRISE_REMOVAL", "bus:REMOVE_DEVICE", "child:REMOVE_DEVICE"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order == RemovalOrder::ChildrenFirst ? "children first" : "parent first");
        bool sawRemove = false, orphan = false, busGone = false, pdoDeleted = false;
        PDEVICE_OBJECT child = child_;
        PDEVICE_OBJECT bus = bus_;
        Child *pdoRecord = ChildOf(child);
        function_->handlers[IRP_MJ_PNP] = [&, f = function_](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
                sawRemove = true;
                auto node = FindNode(child);
                orphan = node && node->orphan;
                busGone = !FindNode(bus);
                pdoDeleted = pdoRecord->deleted;
            }
            return FunctionPnp(f, irp);
        };
        ntm::pnp::SurpriseRemoveDevice(bus_, c.order);
        EXPECT_TRUE(sawRemove);
        EXPECT_EQ(Pnp(), c.expected);
        EXPECT_EQ(orphan, c.childOrphanAtItsRemove);
        EXPECT_EQ(busGone, c.childOrphanAtItsRemove);
        EXPECT_EQ(pdoDeleted, c.childOrphanAtItsRemove) << "the bus deletes an orphan's PDO; the manager keeps it";
        EXPECT_TRUE(ntm::pnp::DeviceTree().empty());
        EXPECT_EQ(ntm::FindDriver("testfunc"), nullptr);
        EXPECT_EQ(ntm::FindDriver("testbus"), nullptr);
        EXPECT_EQ(Drivers().functionUnloads, 1);
        EXPECT_EQ(Drivers().busUnloads, 1);
        std::vector<std::string> left = ntm::Shutdown();
        EXPECT_TRUE(left.empty()) << left.front();
        SetUp();
    }
}

TEST_F(PnpRemoveTest, AChildReportedMissingIsSurpriseRemovedAloneAndItsPdoDeleted)
{
    Child *record = ChildOf(child_);
    UnplugChild(record);
    ntm::RunUntilIdle();
    EXPECT_EQ(Pnp(), (std::vector<std::string>{"bus:QUERY_DEVICE_RELATIONS(BusRelations)", "child:SURPRISE_REMOVAL",
                                               "child:REMOVE_DEVICE"}));
    EXPECT_TRUE(record->deleted);
    EXPECT_FALSE(FindNode(child_));
    EXPECT_EQ(FindNode(bus_)->state, NodeState::Started);
    EXPECT_TRUE(FindNode(bus_)->children.empty());
    EXPECT_EQ(Drivers().functionUnloads, 1);
    EXPECT_EQ(Drivers().busUnloads, 0);
}

TEST_F(PnpRemoveTest, OnLegacyCodeOneAMissingChildGetsOnlyRemove)
{
    ntm::SetOsVersionCode(1);
    UnplugChild(ChildOf(child_));
    ntm::RunUntilIdle();
    EXPECT_EQ(Pnp(), (std::vector<std::string>{"bus:QUERY_DEVICE_RELATIONS(BusRelations)", "child:REMOVE_DEVICE"}));
}

TEST_F(PnpRemoveTest, RemovalOfAChildItsBusStillReportsKeepsTheNodeAndPdo)
{
    EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(child_), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(), (std::vector<std::string>{"child:QUERY_REMOVE_DEVICE", "child:REMOVE_DEVICE"}));
    auto node = FindNode(child_);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, NodeState::Removed);
    EXPECT_EQ(node->stack.size(), 1u);
    EXPECT_FALSE(ChildOf(child_)->deleted);

    /* When the bus later stops reporting it, its PDO gets the REMOVE that lets the bus delete it. */
    ntm::pnp::ClearIrpLog();
    UnplugChild(ChildOf(child_));
    ntm::RunUntilIdle();
    EXPECT_EQ(Pnp(), (std::vector<std::string>{"bus:QUERY_DEVICE_RELATIONS(BusRelations)", "child:REMOVE_DEVICE"}));
    EXPECT_FALSE(FindNode(child_));
}

TEST_F(PnpRemoveTest, RebalanceStopsAndRestartsOrCancels)
{
    struct Case {
        const char *name;
        NTSTATUS queryStop;
        NTSTATUS restart;
        NTSTATUS result;
        std::vector<std::string> expected;
        NodeState after;
    };
    const Case cases[] = {
        {"stop and restart", STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
         {"child:QUERY_STOP_DEVICE", "child:STOP_DEVICE", "child:START_DEVICE"}, NodeState::Started},
        {"query-stop vetoed", STATUS_DEVICE_BUSY, STATUS_SUCCESS, STATUS_DEVICE_BUSY,
         {"child:QUERY_STOP_DEVICE", "child:CANCEL_STOP_DEVICE"}, NodeState::Started},
        {"restart fails", STATUS_SUCCESS, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR,
         {"child:QUERY_STOP_DEVICE", "child:STOP_DEVICE", "child:START_DEVICE", "child:SURPRISE_REMOVAL",
          "child:REMOVE_DEVICE"},
         NodeState::Removed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::pnp::ClearIrpLog();
        function_->options.queryStopStatus = c.queryStop;
        function_->options.restartStatus = c.restart;
        EXPECT_EQ(ntm::pnp::Rebalance(child_), c.result);
        EXPECT_EQ(Pnp(), c.expected);
        EXPECT_EQ(FindNode(child_)->state, c.after);
    }
}

TEST_F(PnpRemoveTest, AFailedDeviceStateTakesTheStackDownButKeepsTheNode)
{
    function_->options.deviceState = PNP_DEVICE_FAILED;
    IoInvalidateDeviceState(child_);
    ntm::RunUntilIdle();
    EXPECT_EQ(Pnp(), (std::vector<std::string>{"child:QUERY_PNP_DEVICE_STATE", "child:SURPRISE_REMOVAL",
                                               "child:REMOVE_DEVICE"}));
    auto node = FindNode(child_);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, NodeState::Removed);
    EXPECT_EQ(node->deviceState, (PNP_DEVICE_STATE)PNP_DEVICE_FAILED);
    EXPECT_EQ(FunctionAbove(child_), nullptr);
}

TEST_F(PnpRemoveTest, ADriverUnloadedWithPoolLeftIsAVerifierStop)
{
    constexpr ULONG kLeakTag = ntm::MakeTag("Leak");
    function_->handlers[IRP_MJ_PNP] = [f = function_](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE)
            ExAllocatePoolWithTag(NonPagedPool, 16, kLeakTag);
        return FunctionPnp(f, irp);
    };
    EXPECT_VERIFIER_STOP(ntm::Rule::PoolLeak, ntm::pnp::SurpriseRemoveDevice(child_));
    ASSERT_FALSE(ntm::Stops().empty());
    EXPECT_EQ(ntm::Stops().back().object, "\\Driver\\testfunc");
    EXPECT_EQ(Drivers().functionUnloads, 1) << "DriverUnload ran once its last device was gone";
}

TEST_F(PnpRemoveTest, ADeviceUsageNotificationReachesTheStackWithItsParameters)
{
    BOOLEAN inPath = FALSE;
    DEVICE_USAGE_NOTIFICATION_TYPE type = DeviceUsageTypeUndefined;
    function_->handlers[IRP_MJ_PNP] = [&, f = function_](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MinorFunction != IRP_MN_DEVICE_USAGE_NOTIFICATION)
            return FunctionPnp(f, irp);
        inPath = sp->Parameters.UsageNotification.InPath;
        type = sp->Parameters.UsageNotification.Type;
        return Complete(irp, STATUS_SUCCESS);
    };
    EXPECT_EQ(ntm::pnp::NotifyDeviceUsage(child_, DeviceUsageTypeHibernation, true), STATUS_SUCCESS);
    EXPECT_TRUE(inPath);
    EXPECT_EQ(type, DeviceUsageTypeHibernation);
    EXPECT_EQ(Pnp(), std::vector<std::string>{"child:DEVICE_USAGE_NOTIFICATION"});
}
