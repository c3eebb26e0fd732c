/* The bus relations: without children the request travels down as it came, whatever a driver
 * above placed in it; children are reported for bus relations only, after the objects a driver
 * above placed, whose list block is freed. */
#include "bus_fixture.h"

namespace bustest {
namespace {

using RelationsTest = BusTest;

struct RelationsCase {
    const char *name;
    DEVICE_RELATION_TYPE type;
    bool placedAbove;      /* a driver above already answered with a list of one object */
    NTSTATUS status;
};

TEST_F(RelationsTest, WithoutChildrenTheRequestGoesDownAsItCame)
{
    const RelationsCase cases[] = {
        {"bus relations", BusRelations, false, STATUS_NOT_SUPPORTED},
        {"bus relations a driver above answered", BusRelations, true, STATUS_SUCCESS},
        {"removal relations", RemovalRelations, false, STATUS_NOT_SUPPORTED},
        {"removal relations a driver above answered", RemovalRelations, true, STATUS_SUCCESS},
    };
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT bus = BusDevice(port);
    ASSERT_NE(bus, nullptr);
    for (const RelationsCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_RELATIONS placed = nullptr;
        PIRP irp = ntm::BuildIrp(bus, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
        IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = c.type;
        if (c.placedAbove) {
            placed = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), 'lerT'));
            placed->Count = 1;
            placed->Objects[0] = port->Pdo();
            ObReferenceObject(port->Pdo());
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(placed);
        }
        ULONG_PTR information = 0;
        EXPECT_EQ(ntm::SendIrpSync(bus, irp, &information), c.status);
        EXPECT_EQ(information, reinterpret_cast<ULONG_PTR>(placed)) << "the list above is left as it is";
        if (placed != nullptr) {
            EXPECT_EQ(placed->Count, 1u);
            ObDereferenceObject(placed->Objects[0]);
            ExFreePool(placed);
        }
    }
}

struct ReportCase {
    const char *name;
    DEVICE_RELATION_TYPE type;
    bool placedAbove;
    bool noMemory;
    NTSTATUS status;
    std::vector<int> objects;      /* 0: the object placed above, 1: the child */
};

/* A stand-in child on the modem function (the hub's PDO serves as its device object). */
TEST_F(RelationsTest, ChildrenAreReportedForBusRelationsAfterWhatWasPlaced)
{
    const ReportCase cases[] = {
        {"bus relations", BusRelations, false, false, STATUS_SUCCESS, {1}},
        {"bus relations a driver above answered", BusRelations, true, false, STATUS_SUCCESS, {0, 1}},
        {"removal relations", RemovalRelations, false, false, STATUS_NOT_SUPPORTED, {}},
        {"removal relations a driver above answered", RemovalRelations, true, false, STATUS_SUCCESS, {0}},
        {"no memory for the list", BusRelations, true, true, STATUS_INSUFFICIENT_RESOURCES, {0}},
    };
    usbsim::Port *port = PlugHandset();
    usbsim::Port *other = Plug(MakeDevice({desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Build()}));
    PDEVICE_OBJECT bus = BusDevice(port);
    BusExtension *record = Bus(port);
    ASSERT_NE(record, nullptr);
    PDEVICE_OBJECT child = port->Pdo();
    PDEVICE_OBJECT above = other->Pdo();
    FunctionRecord *modem = record->FunctionList->FirstChild;
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        modem->ChildDevice = child;
        record->ChildCount = 1;
        PIRP irp = ntm::BuildIrp(bus, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
        IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = c.type;
        if (c.placedAbove) {
            auto *placed = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), 'lerT'));
            placed->Count = 1;
            placed->Objects[0] = above;
            ObReferenceObject(above);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(placed);
        }
        if (c.noMemory)
            ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
        ULONG_PTR information = 0;
        EXPECT_EQ(ntm::SendIrpSync(bus, irp, &information), c.status);
        ntm::ClearPoolFailures();
        modem->ChildDevice = nullptr;
        record->ChildCount = 0;
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        std::vector<int> objects;
        for (ULONG i = 0; relations != nullptr && i < relations->Count; i++) {
            objects.push_back(relations->Objects[i] == above ? 0 : relations->Objects[i] == child ? 1 : -1);
            ObDereferenceObject(relations->Objects[i]);
        }
        EXPECT_EQ(objects, c.objects);
        if (relations != nullptr)
            ExFreePool(relations);
        EXPECT_EQ(ntm::PoolBlocksInUse('lerT'), 0u) << "the list placed above is freed once merged";
    }
}

}  // namespace
}  // namespace bustest
