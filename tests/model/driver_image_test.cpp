/* A driver image (a shared object built like a .sys) loads, serves a stack and unloads clean. */
#include "model_test.h"
#include "scripted_driver.h"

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
