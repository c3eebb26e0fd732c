/* The bus relations of a bus device without children: the request travels down as it came,
 * whatever a driver above placed in it, and other relation types are not the bus device's. */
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

}  // namespace
}  // namespace bustest
