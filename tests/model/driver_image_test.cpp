/* A driver image (a shared object built like a .sys) loads, serves a stack and unloads clean. */
#include "model_test.h"
#include "scripted_driver.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>

using namespace qm71test;

using DriverImageTest = ModelTest;

TEST_F(DriverImageTest, MinimalDriverAttachesToAPdoAndUnloadsWithNothingLeft)
{
    PDRIVER_OBJECT bus = LoadScriptedDriver("bus");
    ScriptedDevice *pdo = CreateScriptedDevice(bus, nullptr, L"\\Device\\TestPdo");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = ntm::LoadDriverImage("minimal", &status);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ntm::FindDriver("minimal"), driver);
    ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo->self), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pdo->self->AttachedDevice;
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(fdo->DriverObject, driver);
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_FALSE(ntm::UnloadDriver(driver));   // a device remains

    EXPECT_EQ(ntm::SendIrpSync(pdo->self, ntm::BuildIrp(pdo->self, IRP_MJ_CREATE)), STATUS_SUCCESS);
    EXPECT_EQ(ntm::SendIrpSync(pdo->self, ntm::BuildIrp(pdo->self, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE)), STATUS_SUCCESS);
    EXPECT_EQ(pdo->self->AttachedDevice, nullptr);
    EXPECT_TRUE(ntm::UnloadDriver(driver));
    DeleteScriptedDevice(pdo);
    EXPECT_TRUE(ntm::UnloadDriver(bus));
}

/* A device bound to a service whose image the build does not have fails its load, as a service
 * whose image file is missing does: the node is AddFailed with STATUS_OBJECT_NAME_NOT_FOUND, and
 * the service key is there. */
TEST_F(DriverImageTest, ABindingToAMissingImageFailsTheDeviceNotTheManager)
{
    EXPECT_TRUE(ntm::DriverImageExists("minimal"));
    EXPECT_FALSE(ntm::DriverImageExists("no_such_image"));
    ntm::pnp::BindDriver(u"ROOT\\NOIMAGE", "no_such_image");
    PDEVICE_OBJECT pdo = ntm::pnp::AddRootDevice(u"ROOT\\NOIMAGE\\0000", {u"ROOT\\NOIMAGE"});
    auto node = ntm::pnp::FindNode(pdo);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, ntm::pnp::NodeState::AddFailed);
    EXPECT_EQ(node->problemStatus, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(ntm::reg::KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\no_such_image"));
    EXPECT_EQ(ntm::pnp::RemoveRootDevice(pdo), STATUS_SUCCESS);
}
