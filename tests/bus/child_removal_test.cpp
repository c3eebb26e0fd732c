/* The handset pulled out: its children and the bus device removed in either order. Removed
 * first, the bus device deletes its children; removed before them, it leaves them orphans, each
 * deleted by its own removal later, touching nothing of the bus side meanwhile. Either way
 * qm71bus unloads with nothing left. */
#include "bus_fixture.h"

#include <ntmodel/force.h>

#include <algorithm>

namespace bustest {
namespace {

using ChildRemovalTest = BusTest;

/* The index in the manager's log of the last request of a name to a device node. */
size_t LastIndexOf(PDEVICE_OBJECT pdo, const std::string &name)
{
    const std::vector<ntm::pnp::IrpRecord> &log = ntm::pnp::IrpLog();
    size_t found = log.size();
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i].pdo == pdo && log[i].name == name)
            found = i;
    }
    return found;
}

struct OrderCase {
    const char *name;
    ntm::pnp::RemovalOrder order;
};

TEST_F(ChildRemovalTest, TheHandsetGoesInEitherOrderAndLeavesNothing)
{
    const OrderCase cases[] = {
        {"children first", ntm::pnp::RemovalOrder::ChildrenFirst},
        {"the bus device first", ntm::pnp::RemovalOrder::ParentFirst},
    };
    BindChildFunction();
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::Port *port = PlugHandset();
        std::vector<PDEVICE_OBJECT> children = Children(port);
        ASSERT_EQ(children.size(), 3u);
        PDEVICE_OBJECT bus = BusDevice(port);
        PDEVICE_OBJECT pdo = port->Pdo();
        ntm::pnp::ClearIrpLog();
        usbsim::SurpriseUnplug(port);
        ntm::pnp::SurpriseRemoveDevice(pdo, c.order);
        ntm::RunUntil([] { return ntm::pnp::Idle(); });
        const size_t busRemove = LastIndexOf(pdo, "REMOVE_DEVICE");
        ASSERT_LT(busRemove, ntm::pnp::IrpLog().size());
        EXPECT_LT(LastIndexOf(pdo, "SURPRISE_REMOVAL"), busRemove);
        for (PDEVICE_OBJECT child : children) {
            const size_t remove = LastIndexOf(child, "REMOVE_DEVICE");
            ASSERT_LT(remove, ntm::pnp::IrpLog().size()) << "each child gets its own removal";
            EXPECT_EQ(ntm::pnp::IrpLog()[remove].status, STATUS_SUCCESS);
            EXPECT_LT(LastIndexOf(child, "SURPRISE_REMOVAL"), remove);
            if (c.order == ntm::pnp::RemovalOrder::ParentFirst)
                EXPECT_GT(remove, busRemove) << "an orphan until its own removal";
            else
                EXPECT_LT(remove, busRemove);
        }
        EXPECT_FALSE(ntm::pnp::FindNode(pdo).has_value());
        EXPECT_EQ(ntm::FindDriver("qm71bus"), nullptr) << "unloaded: no device object of it is left";
        EXPECT_EQ(ntm::FindDriver("child_function"), nullptr);
        EXPECT_TRUE(ntm::Stops().empty());
        (void)bus;
        Unplug(port);
    }
}

struct OrphanAnswer {
    const char *name;
    UCHAR major, minor;
    NTSTATUS status;
};

/* Between the bus device's removal and its own, an orphan has no parent, lower device or
 * function; it answers power set and query requests with success, device control with
 * STATUS_INVALID_PARAMETER, everything else with STATUS_DELETE_PENDING. */
TEST_F(ChildRemovalTest, AnOrphanAnswersWithoutTheBusSide)
{
    const OrphanAnswer answers[] = {
        {"an identifier query", IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_DELETE_PENDING},
        {"a capabilities query", IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_DELETE_PENDING},
        {"a text query", IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT, STATUS_DELETE_PENDING},
        {"device control", IRP_MJ_DEVICE_CONTROL, 0, STATUS_INVALID_PARAMETER},
        {"internal device control", IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_DELETE_PENDING},
        {"a read", IRP_MJ_READ, 0, STATUS_DELETE_PENDING},
        {"a power change", IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS},
        {"a power query", IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS},
        {"a wait-wake", IRP_MJ_POWER, IRP_MN_WAIT_WAKE, STATUS_DELETE_PENDING},
    };
    BindChildFunction();
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    struct Seen {
        PVOID parent = reinterpret_cast<PVOID>(1), lower = reinterpret_cast<PVOID>(1), function = reinterpret_cast<PVOID>(1);
        bool missing = false;
        std::vector<NTSTATUS> statuses;
        NTSTATUS deletedStatus = STATUS_PENDING;
    } seen;
    /* The bus device detaches from its stack after it has orphaned its surprise-removed children,
     * and before their own removals come. */
    ntm::Forcing forcing = ntm::ForceAtCall("IoDetachDevice", ntm::forced::Call([&] {
        FdoExtension *fdo = FdoOf(obex);
        seen.parent = fdo->Pdo;
        seen.lower = fdo->LowerDevice;
        seen.function = fdo->DriverExtension;
        seen.missing = fdo->ChildWords[CHILD_MISSING_WORD] != 0;
        for (const OrphanAnswer &a : answers) {
            PIRP irp = ntm::BuildIrp(obex, a.major, a.minor);
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            if (a.major == IRP_MJ_POWER && a.minor != IRP_MN_WAIT_WAKE) {
                sp->Parameters.Power.Type = DevicePowerState;
                sp->Parameters.Power.State.DeviceState = PowerDeviceD3;
            }
            seen.statuses.push_back(ntm::SendIrpSyncTo(obex, irp));
        }
        /* A request to a deleted child reads nothing of a bus side it no longer has. */
        const ULONG state = fdo->PnpState;
        fdo->PnpState = ChildDeleted;
        seen.deletedStatus = ntm::SendIrpSyncTo(obex, ntm::BuildIrp(obex, IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE));
        fdo->PnpState = state;
    }));
    usbsim::SurpriseUnplug(port);
    ntm::pnp::SurpriseRemoveDevice(port->Pdo(), ntm::pnp::RemovalOrder::ParentFirst);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    ASSERT_TRUE(forcing.Ran());
    EXPECT_EQ(seen.parent, nullptr);
    EXPECT_EQ(seen.lower, nullptr);
    EXPECT_EQ(seen.function, nullptr) << "no link to the function record the bus device frees";
    EXPECT_TRUE(seen.missing);
    ASSERT_EQ(seen.statuses.size(), sizeof answers / sizeof answers[0]);
    for (size_t i = 0; i < seen.statuses.size(); i++)
        EXPECT_EQ(seen.statuses[i], answers[i].status) << answers[i].name;
    EXPECT_EQ(seen.deletedStatus, STATUS_DELETE_PENDING);
    EXPECT_EQ(ntm::FindDriver("qm71bus"), nullptr) << "the orphans' own removals deleted them";
    EXPECT_TRUE(ntm::Stops().empty());
    Unplug(port);
}

}  // namespace
}  // namespace bustest
