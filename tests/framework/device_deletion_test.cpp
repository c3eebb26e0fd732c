/* Deletion: a removal of a device that is still open leaves it to the last close; a create
 * that was under way when the deletion came, and failed, still lets it happen. */
#include "framework_fixture.h"

#include <windows.h>

namespace fwtest {
namespace {

using DeviceDeletionTest = FrameworkTest;

constexpr ULONG kWorkTag = ntm::MakeTag("dwFW");

struct DeletionWork {
    WORK_QUEUE_ITEM item;
    PDEVICE_OBJECT device;
};

/* The test driver's create and close hooks count the opens; the last close of a device whose
 * deletion was deferred deletes it from a work item, as a driver's close path does. */
std::vector<std::string> g_seen;

NTSTATUS CountingCreate(PDEVICE_OBJECT device, PIRP irp)
{
    FdoOf(device)->OpenCount++;
    g_seen.push_back("create");
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DeletingClose(PDEVICE_OBJECT device, PIRP irp)
{
    FdoExtension *fdo = FdoOf(device);
    fdo->OpenCount--;
    g_seen.push_back("close");
    CompleteIrp(irp, STATUS_SUCCESS);
    if (fdo->OpenCount == 0 && fdo->DeleteOnLastClose) {
        auto *work = static_cast<DeletionWork *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeletionWork), kWorkTag));
        work->device = device;
        ExInitializeWorkItem(&work->item, [](PVOID p) {
            auto *w = static_cast<DeletionWork *>(p);
            PDEVICE_OBJECT d = w->device;
            ExFreePoolWithTag(w, kWorkTag);
            g_seen.push_back("deleting");
            ORVAUSB_DeleteDevice(d);
        }, work);
        ExQueueWorkItem(&work->item, DelayedWorkQueue);
    }
    return STATUS_SUCCESS;
}

/* An application has the device open when it is removed: the removal completes, the names are
 * gone, and the device object stays until the application closes its handle. */
TEST_F(DeviceDeletionTest, TheDeletionOfAnOpenDeviceWaitsForItsLastClose)
{
    g_seen.clear();
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = PlugStartedDevice(&driver, {HookSlot::Create, HookSlot::Close});
    ASSERT_NE(device, nullptr);
    hooks_[IRP_MJ_CREATE] = CountingCreate;
    hooks_[IRP_MJ_CLOSE] = DeletingClose;
    const std::vector<PDRIVER_DISPATCH> routing(driver->MajorFunction, driver->MajorFunction + FRAMEWORK_MAJOR_COUNT);

    HANDLE handle = CreateFileW(L"\\\\.\\fwtest1_1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fdo(device)->OpenCount, 1u);

    /* Pulled out while open (an orderly removal the open device would refuse). */
    RemoveFrameworkDevice(device);
    ASSERT_TRUE(Exists(driver, device)) << "deleted while still open";
    EXPECT_TRUE(Fdo(device)->DeleteOnLastClose);
    EXPECT_EQ(Fdo(device)->CreatesInProgress, 0);
    EXPECT_TRUE(ntm::LinkTarget(u"\\DosDevices\\fwtest1_1").empty());
    EXPECT_EQ(std::vector<PDRIVER_DISPATCH>(driver->MajorFunction, driver->MajorFunction + FRAMEWORK_MAJOR_COUNT),
              routing);
    /* A new open is refused meanwhile. */
    EXPECT_EQ(CreateFileW(L"\\\\.\\fwtest1_1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);

    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], ORVAUSB_DispatchCreate) << "the driver entry's table is back";
    EXPECT_EQ(g_seen, (std::vector<std::string>{"create", "close", "deleting"}));
}

/* The device is open once, its removal has deferred the deletion, and the last close has
 * queued it; another create is on its way in (it will be refused) when the close path's
 * deletion runs on another processor, so that deletion is deferred again. The create, which
 * fails, must then perform the deletion: no close will come. */
TEST_F(DeviceDeletionTest, ACreateUnderWayWhenTheDeletionComesStillLetsItHappen)
{
    g_seen.clear();
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = PlugStartedDevice(&driver, {HookSlot::Create, HookSlot::Close});
    ASSERT_NE(device, nullptr);
    hooks_[IRP_MJ_CREATE] = CountingCreate;
    hooks_[IRP_MJ_CLOSE] = [](PDEVICE_OBJECT d, PIRP irp) {
        FdoOf(d)->OpenCount--;
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    EXPECT_EQ(Send(device, IRP_MJ_CREATE)->status, STATUS_SUCCESS);
    RemoveFrameworkDevice(device);
    ASSERT_TRUE(Exists(driver, device));
    EXPECT_EQ(Send(device, IRP_MJ_CLOSE)->status, STATUS_SUCCESS);
    ASSERT_TRUE(Exists(driver, device));

    /* The refused create's completion is where the other processor's deletion runs. */
    static PDEVICE_OBJECT s_device;
    static qm71test::ScriptedDevice *s_upper;
    s_device = device;
    qm71test::ScriptedDevice *upper = qm71test::CreateScriptedDevice(qm71test::LoadScriptedDriver("fwtestupper"), device);
    s_upper = upper;
    upper->handlers[IRP_MJ_CREATE] = [upper](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP i, PVOID) -> NTSTATUS {
            EXPECT_EQ(FdoOf(s_device)->CreatesInProgress, 1);
            /* The upper device leaves the stack first, as its own removal would have it. */
            IoDetachDevice(s_device);
            s_upper->lower = nullptr;
            ORVAUSB_DeleteDevice(s_device);
            if (i->PendingReturned)
                IoMarkIrpPending(i);
            return STATUS_SUCCESS;
        }, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(upper->lower, irp);
    };
    auto create = Send(upper->self, IRP_MJ_CREATE);
    ASSERT_TRUE(ntm::RunUntil([&] { return create->done; }, ntm::kSecond));
    EXPECT_EQ(create->status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond))
        << "nothing deletes the device any more";
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], ORVAUSB_DispatchCreate);
    IoDeleteDevice(upper->self);
    delete upper;
}

}  // namespace
}  // namespace fwtest
