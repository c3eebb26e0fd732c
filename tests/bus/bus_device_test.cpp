/* The bus device on the default handset: what AddDevice and the start make of it, the requests
 * it refuses or passes down, and the failures of its creation. */
#include "bus_fixture.h"

#include <usbioctl.h>

namespace bustest {
namespace {

using BusDeviceTest = BusTest;

const GUID *InterfaceClassOf(ULONG index) { return BusInterfaceList.Guids[index]; }

TEST_F(BusDeviceTest, TheHandsetGetsItsNamesInterfacesConfigurationAndFunctions)
{
    usbsim::Port *port = PlugHandset();
    ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
    FdoExtension *fdo = Fdo(port);
    BusExtension *bus = Bus(port);
    ASSERT_NE(bus, nullptr);

    EXPECT_EQ(ntm::DeviceName(BusDevice(port)), u"\\Device\\qm71b000");
    EXPECT_EQ(ntm::LinkTarget(u"\\DosDevices\\qm71b001"), u"\\Device\\qm71b000");
    EXPECT_EQ(qm71test::W(bus->ParentInstanceId), u"0123456789");

    ASSERT_NE(fdo->InterfaceRegistrations, nullptr);
    ASSERT_EQ(fdo->InterfaceRegistrations->Count, 3u);
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(fdo->InterfaceRegistrations->Entries[i].Guid, InterfaceClassOf(i));
        std::vector<ntm::pnp::InterfaceInfo> enabled = ntm::pnp::DeviceInterfaces(*InterfaceClassOf(i));
        ASSERT_EQ(enabled.size(), 1u);
        EXPECT_EQ(enabled[0].pdo, port->Pdo());
    }

    std::vector<usbsim::LogEntry> selections = Urbs(port, URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_FALSE(selections.empty());
    EXPECT_EQ(port->Dev().Configuration(), 1);
    EXPECT_EQ(fdo->BoundBinding, &BusBindings[0]);
    EXPECT_EQ(ListText(bus->FunctionList), "0+1:k1, 2+3:k1, 4:k1");
    EXPECT_EQ(bus->StartStatus, STATUS_SUCCESS);
}

}  // namespace
}  // namespace bustest
