/* A driver image that is a descriptor with the framework's Plug and Play handler and one binding
 * row for the CDC communication interface starts a simulated CDC modem by the framework's own
 * choice: the configuration is chosen and selected and the communication interface bound. */
#include "model_test.h"

#include "../drivers/cdc_binding/cdc_binding.h"

#include <ntmodel/pnp.h>
#include <qm71support_control.h>
#include <usbmodel/cdc_modem.h>
#include <usbmodel/usbsim.h>

#include <cstdio>

namespace {

constexpr uint16_t kVendorId = 0x7172;
constexpr uint16_t kProductId = 0x0CDC;
const char *const kService = "cdc_binding";

class CdcStartTest : public qm71test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ntm::support::Reset();
        usbsim::Start();
        char id[48];
        snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", kVendorId, kProductId);
        ntm::pnp::BindDriver(ntm::U16(id), kService);
    }
    void TearDown() override
    {
        if (ntm::Booted() && ntm::Stops().empty()) {
            usbsim::Stop();
            ntm::RunUntilIdle();
            if (PDRIVER_OBJECT driver = ntm::FindDriver(kService)) {
                EXPECT_TRUE(ntm::UnloadDriver(driver));
            }
        } else {
            usbsim::Abandon();
        }
        ModelTest::TearDown();
    }
};

TEST_F(CdcStartTest, TheFrameworksOwnChoiceBindsTheCommunicationInterface)
{
    auto modem = std::make_shared<usbsim::CdcAcmModem>();
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kVendorId;
    device->Fields().productId = kProductId;
    device->AddFunction(modem);
    usbsim::Port *port = usbsim::Plug(device);
    PDEVICE_OBJECT pdo = port->Pdo();
    ASSERT_TRUE(ntm::RunUntil([pdo] {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        return node && node->state == ntm::pnp::NodeState::Started;
    }, 10 * ntm::kSecond));
    ntm::RunUntilIdle();

    PDRIVER_OBJECT driver = ntm::FindDriver(kService);
    ASSERT_NE(driver, nullptr);
    PDEVICE_OBJECT fdoDevice = driver->DeviceObject;
    ASSERT_NE(fdoDevice, nullptr);
    FdoExtension *fdo = FdoOf(fdoDevice);
    EXPECT_EQ(fdo->PnpState, (ULONG)PnpStarted);
    EXPECT_FALSE(fdo->NotStarted);

    /* Chosen: configuration 1 of the tree; bound: the communication interface, by the row. */
    ASSERT_NE(fdo->Tree, nullptr);
    EXPECT_EQ(fdo->ConfigurationDescriptor, fdo->Tree->Configurations->Descriptor);
    ASSERT_NE(fdo->BoundBinding, nullptr);
    ASSERT_NE(fdo->BoundMatchKey, nullptr);
    EXPECT_EQ(fdo->BoundBinding->MatchKey, fdo->BoundMatchKey);
    EXPECT_EQ(fdo->BoundMatchKey->InterfaceClass, (ULONG)CDC_COMMUNICATION_CLASS);
    auto *object = static_cast<CdcBindingObject *>(fdo->ClassObject);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Setting->Descriptor->bInterfaceClass, CDC_COMMUNICATION_CLASS);
    EXPECT_EQ(object->Setting->Interface->InterfaceNumber, modem->CommInterface());

    /* Selected: one request for both interfaces and their three pipes, and the device is
     * configured. */
    std::vector<usbsim::LogEntry> selects = usbsim::UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].urbLength, 40 + 24 * (2 + 3));
    EXPECT_EQ(device->Configuration(), 1);
    EXPECT_NE(fdo->ConfigurationHandle, nullptr);
    EXPECT_EQ(fdo->Tree->SelectedConfiguration, fdo->Tree->Configurations);
    EXPECT_EQ(object->Setting->Interface->CurrentSetting, object->Setting);

    usbsim::Unplug(port);
    ASSERT_TRUE(ntm::RunUntil([] {
        PDRIVER_OBJECT loaded = ntm::FindDriver(kService);
        return loaded == nullptr || loaded->DeviceObject == nullptr;
    }, 10 * ntm::kSecond));
    EXPECT_EQ(ntm::PoolBlocksInUse(CDC_BINDING_POOL_TAG), 0u);
}

}  // namespace
