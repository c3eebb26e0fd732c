/* The modem build's image on the composite handset: bound by the handset's identifier, its CDC row
 * takes the modem's communication interface and selects the configuration with an entry for every
 * interface of it. */
#include "modem_fixture.h"

#include "usb_driver_test.h"

#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>

#include <cstdio>
#include <usbdlib.h>

namespace porttest {
namespace {

using CdcHandsetTest = ModemTest;

TEST_F(CdcHandsetTest, OnTheHandsetTheCdcRowTakesTheModemAndTheSelectionNamesEveryInterface)
{
    char id[48];
    // Hardware identifiers carry four hexadecimal digits, so %04X pads with zeros: 0x12A becomes
    // 012A.
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", usbsim::kHandsetVendorId, usbsim::kHandsetProductId);
    // The binding has to exist before the plug, since the new node looks for its driver as it is
    // added.
    ntm::pnp::BindDriver(ntm::U16(id), "qm71mdm");
    usbsim::Port *port = nullptr;
    ASSERT_TRUE(qm71test::PlugUntilAdded(usbsim::MakeHandset(), &port));
    auto node = ntm::pnp::FindNode(port->Pdo());
    ASSERT_TRUE(node);
    ASSERT_EQ(node->state, ntm::pnp::NodeState::Started);
    FdoExtension *fdo = FdoOf(node->stack.back());
    auto *object = static_cast<CdcClassObject *>(fdo->ClassObject);
    ASSERT_NE(object, nullptr);
    auto &handset = static_cast<usbsim::Handset &>(port->Dev());
    EXPECT_EQ(object->CommunicationInterface->InterfaceNumber, handset.Modem().CommInterface());
    EXPECT_EQ(object->CommunicationInterface->Position, 0u) << "the first interface";

    std::vector<usbsim::LogEntry> selections;
    // A select-configuration request without a descriptor only unconfigures the device, so it is
    // not counted as a selection.
    for (const usbsim::LogEntry &e : port->Log())
        if (e.function == URB_FUNCTION_SELECT_CONFIGURATION && !e.configuration.empty())
            selections.push_back(e);
    // Stops the test here on an empty list, because the next line reads element 0.
    ASSERT_EQ(selections.size(), 1u);
    const std::vector<usbsim::SelectedInterface> &entries = selections[0].interfaces;
    ASSERT_EQ(entries.size(), 5u) << "modem, OBEX and diagnostic interfaces";
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(entries[i].number, i);
        EXPECT_EQ(entries[i].alternate, 0);
        // Each entry's length has to fit its own pipe count, as the next entry in the request
        // starts where this one ends.
        EXPECT_EQ(entries[i].length, GET_USBD_INTERFACE_SIZE(entries[i].pipes)) << i;
    }
    EXPECT_EQ(selections[0].status, STATUS_SUCCESS);

    // From here the extension, class object and handset pointers must not be used; the pool count
    // means something only after the removal.
    ASSERT_TRUE(qm71test::UnplugUntilRemoved(port));
    EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), 0u);
}

}  // namespace
}  // namespace porttest
