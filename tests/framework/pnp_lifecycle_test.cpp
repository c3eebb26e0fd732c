/* The life cycle of a framework device through the Plug and Play manager: the driver's hooks in
 * order at every transition, I/O held, reopened and failed, the waits of the queries and of the
 * removal, and what is left afterwards (nothing). */
#include "pnp_fixture.h"

#include <ntmodel/registry.h>

namespace fwtest {
namespace {

using Log = std::vector<std::string>;
using PnpLifecycleTest = PnpTest;

/* The framework's and the recording driver's pool blocks, to compare before and after. */
std::map<ULONG, size_t> PoolInUse()
{
    std::map<ULONG, size_t> blocks;
    for (ULONG tag : {(ULONG)FRAMEWORK_POOL_TAG, (ULONG)FRAMEWORK_STRING_TAG, (ULONG)FRAMEWORK_TRACE_TAG, kRecordingTag})
        blocks[tag] = ntm::PoolBlocksInUse(tag);
    return blocks;
}

size_t ConfigurationSelects() { return usbsim::UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION).size(); }

/* Start; query-stop refused below and cancelled; stop and start; query-remove refused below and
 * cancelled; surprise removal; removal. At every step the hooks run in their order, the state
 * and acceptance follow, and no I/O reference is left over. */
TEST_F(PnpLifecycleTest, EveryTransitionCallsTheHooksInOrder)
{
    const std::map<ULONG, size_t> poolBefore = PoolInUse();
    PDEVICE_OBJECT device = PlugRecordingDevice();
    ASSERT_NE(device, nullptr);
    PDRIVER_OBJECT driver = device->DriverObject;
    FdoExtension *fdo = Fdo(device);
    PDEVICE_OBJECT pdo = fdo->Pdo;
    const std::u16string link = ntm::U16(&fdo->LinkName);
    EXPECT_EQ(TakeLog(), (Log{"class create", "class start", "StartDevice"}));
    EXPECT_EQ(fdo->PnpState, (ULONG)PnpStarted);
    EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptPass);
    EXPECT_FALSE(fdo->NotStarted);
    EXPECT_EQ(ConfigurationSelects(), 1u);

    struct Step {
        const char *name;
        std::function<void()> act;
        Log log;
        ULONG state;
        ULONG acceptance;
    };
    std::shared_ptr<Request> heldRead, secondRead;
    const Step steps[] = {
        {"query-stop refused below, then cancelled",
         [&] {
             HoldNextBelow(device, IRP_MN_QUERY_STOP_DEVICE);
             auto call = StartManagerCall([pdo] { return ntm::pnp::Rebalance(pdo); });
             ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
             EXPECT_EQ(fdo->PnpState, (ULONG)PnpStopPending);
             EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptHold);
             ReleaseBelow(device, STATUS_UNSUCCESSFUL);
             ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
             EXPECT_EQ(call->status, STATUS_UNSUCCESSFUL);
         },
         {"StopDevice", "StopNotify(1)", "StopNotify(0)", "StartDevice"}, PnpStarted, IoAcceptPass},
        {"stop and start, reads held while stopped",
         [&] {
             HoldNextBelow(device, IRP_MN_START_DEVICE);
             auto call = StartManagerCall([pdo] { return ntm::pnp::Rebalance(pdo); });
             ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
             EXPECT_EQ(fdo->PnpState, (ULONG)PnpStopped);
             EXPECT_TRUE(fdo->NotStarted);
             EXPECT_EQ(ConfigurationSelects(), 2u) << "deselected at the stop";
             EXPECT_EQ(usbsim::UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION).back().urbLength,
                       sizeof(struct _URB_SELECT_CONFIGURATION));
             calls_.clear();
             heldRead = Send(device, IRP_MJ_READ);
             secondRead = Send(device, IRP_MJ_READ);
             EXPECT_FALSE(heldRead->done);
             EXPECT_TRUE(calls_.empty());
             ReleaseBelow(device);
             ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
             EXPECT_EQ(call->status, STATUS_SUCCESS);
             ASSERT_EQ(calls_.size(), 2u);
             EXPECT_EQ(calls_[0].irp, heldRead->irp);
             EXPECT_EQ(calls_[1].irp, secondRead->irp);
             EXPECT_EQ(secondRead->status, STATUS_SUCCESS);
             EXPECT_EQ(ConfigurationSelects(), 3u) << "selected again at the start";
         },
         {"StopDevice", "StopNotify(1)", "StopDevice", "class free", "unbind", "class create", "class start",
          "StartDevice"},
         PnpStarted, IoAcceptPass},
        {"query-remove refused below, then cancelled; a read held meanwhile",
         [&] {
             HoldNextBelow(device, IRP_MN_QUERY_REMOVE_DEVICE);
             auto call = StartManagerCall([pdo] { return ntm::pnp::RequestDeviceRemoval(pdo); });
             ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
             EXPECT_EQ(fdo->PnpState, (ULONG)PnpRemovePending);
             EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptHold);
             heldRead = Send(device, IRP_MJ_READ);
             EXPECT_FALSE(heldRead->done);
             ReleaseBelow(device, STATUS_UNSUCCESSFUL);
             ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
             EXPECT_EQ(call->status, STATUS_UNSUCCESSFUL);
             EXPECT_EQ(heldRead->status, STATUS_SUCCESS) << "re-dispatched at the cancel";
         },
         {"RemoveNotify(1)", "RemoveNotify(0)"}, PnpStarted, IoAcceptPass},
        {"surprise removal: the names go, new I/O fails",
         [&] {
             UnplugHoldingSurpriseRemoval(device);
             EXPECT_TRUE(fdo->Removed);
             EXPECT_TRUE(ntm::LinkTarget(link).empty());
             EXPECT_EQ(Send(device, IRP_MJ_READ)->status, STATUS_DELETE_PENDING);
         },
         {}, PnpSurpriseRemoved, IoAcceptFail},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        EXPECT_EQ(TakeLog(), s.log);
        EXPECT_EQ(fdo->PnpState, s.state);
        EXPECT_EQ(fdo->IoAcceptance, s.acceptance);
        EXPECT_EQ(fdo->IoCount, 0);
        EXPECT_EQ(fdo->PowerIoCount, 0);
    }

    /* The removal that follows: stopped (no deselection of a removed device), deleted. */
    ReleaseBelow(device);
    ASSERT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
    EXPECT_EQ(TakeLog(), (Log{"StopDevice", "class free", "unbind", "PrepareRemoval", "DeviceDeleted"}));
    EXPECT_EQ(ConfigurationSelects(), 3u);
    EXPECT_EQ(PoolInUse(), poolBefore);
}

/* Requests held by a stop or a removal query are failed, not lost, when the removal comes. */
TEST_F(PnpLifecycleTest, RequestsHeldWhenTheRemovalComesFailWithDeletePending)
{
    struct Case {
        const char *name;
        UCHAR heldMinor;          // what the device below holds while the reads arrive
        std::function<NTSTATUS(PDEVICE_OBJECT)> request;
        NTSTATUS release;         // how the held request ends below
    };
    const Case cases[] = {
        {"an orderly removal after its query", IRP_MN_QUERY_REMOVE_DEVICE,
         [](PDEVICE_OBJECT pdo) { return ntm::pnp::RequestDeviceRemoval(pdo); }, STATUS_SUCCESS},
        {"a restart that fails below", IRP_MN_START_DEVICE,
         [](PDEVICE_OBJECT pdo) { return ntm::pnp::Rebalance(pdo); }, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT device = PlugRecordingDevice();
        ASSERT_NE(device, nullptr);
        PDRIVER_OBJECT driver = device->DriverObject;
        PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
        HoldNextBelow(device, c.heldMinor);
        auto call = StartManagerCall([&] { return c.request(pdo); });
        ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
        calls_.clear();
        auto first = Send(device, IRP_MJ_READ);
        auto second = Send(device, IRP_MJ_READ);
        EXPECT_FALSE(first->done);
        ReleaseBelow(device, c.release);
        ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
        EXPECT_FALSE(Exists(driver, device));
        EXPECT_EQ(first->status, STATUS_DELETE_PENDING);
        EXPECT_EQ(second->status, STATUS_DELETE_PENDING);
        EXPECT_TRUE(calls_.empty()) << "a held request reached the driver of a removed device";
        TakeLog();
    }
}

/* The driver's hook, else the framework's default, decides a query; what follows depends on
 * the answer. */
TEST_F(PnpLifecycleTest, TheQueriesAskTheDriverOrApplyTheDefaults)
{
    struct Case {
        const char *name;
        bool stop;               // a rebalance (query-stop), else an orderly removal
        unsigned optional;       // the QueryStop or QueryRemove hook
        bool open;
        std::map<std::string, NTSTATUS> results;
        NTSTATUS status;         // what the manager's request ends with
        Log log;
    };
    const Log restart = {"StopDevice", "class free", "unbind", "class create", "class start", "StartDevice"};
    auto then = [](Log a, const Log &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"query-stop, closed: the stop hook answers", true, 0, false, {}, STATUS_SUCCESS,
         then({"StopDevice", "StopNotify(1)"}, restart)},
        {"query-stop, closed: the stop hook refuses", true, 0, false, {{"StopDevice", STATUS_DEVICE_DATA_ERROR}},
         STATUS_DEVICE_DATA_ERROR, {"StopDevice"}},
        {"query-stop, open: busy", true, 0, true, {}, STATUS_DEVICE_BUSY, {}},
        {"query-stop hook refuses a closed device", true, PnpTest::QueryStopHook, false,
         {{"QueryStop", STATUS_UNSUCCESSFUL}}, STATUS_UNSUCCESSFUL, {"QueryStop"}},
        {"query-stop hook accepts an open device", true, PnpTest::QueryStopHook, true, {}, STATUS_SUCCESS,
         then({"QueryStop", "StopNotify(1)"}, restart)},
        {"query-remove, closed: removed", false, 0, false, {}, STATUS_SUCCESS,
         {"RemoveNotify(1)", "StopDevice", "class free", "unbind", "PrepareRemoval", "DeviceDeleted"}},
        {"query-remove, open: busy", false, 0, true, {}, STATUS_DEVICE_BUSY, {}},
        {"query-remove hook refuses", false, PnpTest::QueryRemoveHook, false, {{"QueryRemove", STATUS_ACCESS_DENIED}},
         STATUS_ACCESS_DENIED, {"QueryRemove"}},
        {"query-remove hook accepts an open device: deleted at its last close", false, PnpTest::QueryRemoveHook, true,
         {}, STATUS_SUCCESS, {"QueryRemove", "RemoveNotify(1)", "StopDevice", "class free", "unbind"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        results_ = c.results;
        PDEVICE_OBJECT device = PlugRecordingDevice(c.optional);
        ASSERT_NE(device, nullptr);
        PDRIVER_OBJECT driver = device->DriverObject;
        PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
        HANDLE handle = c.open ? Open(device) : INVALID_HANDLE_VALUE;
        if (c.open) {
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        }
        TakeLog();
        auto call = StartManagerCall([&] { return c.stop ? ntm::pnp::Rebalance(pdo) : ntm::pnp::RequestDeviceRemoval(pdo); });
        ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
        EXPECT_EQ(call->status, c.status);
        EXPECT_EQ(TakeLog(), c.log);
        const bool removed = !c.stop && NT_SUCCESS(c.status);
        if (!removed) {
            EXPECT_EQ(Fdo(device)->PnpState, (ULONG)PnpStarted);
            EXPECT_EQ(Fdo(device)->IoAcceptance, (ULONG)IoAcceptPass);
            EXPECT_EQ(Fdo(device)->IoCount, 0);
        }
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
            ntm::RunUntilIdle();
        }
        if (removed) {
            EXPECT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
            if (c.open) {
                EXPECT_EQ(TakeLog(), (Log{"PrepareRemoval", "DeviceDeleted"}));
            }
        } else {
            RemoveFrameworkDevice(device);
        }
        results_.clear();
        TakeLog();
    }
}

/* A query-stop of an open device without a QueryStop hook: I/O is held for the 100 ms pause
 * (a read arriving then waits), then the refusal reopens it and the read reaches the driver;
 * the cancel-stop that the manager sends afterwards finds nothing to cancel. */
TEST_F(PnpLifecycleTest, AQueryStopOfAnOpenDeviceIsRefusedAfterThePause)
{
    PDEVICE_OBJECT device = PlugRecordingDevice();
    ASSERT_NE(device, nullptr);
    FdoExtension *fdo = Fdo(device);
    PDEVICE_OBJECT pdo = fdo->Pdo;
    HANDLE handle = Open(device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    TakeLog();
    ntm::pnp::ClearIrpLog();

    const LONGLONG startedAt = ntm::Now();
    auto call = StartManagerCall([pdo] { return ntm::pnp::Rebalance(pdo); });
    EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptHold);
    ntm::AdvanceTime(50 * ntm::kMillisecond);
    calls_.clear();
    auto read = Send(device, IRP_MJ_READ);
    EXPECT_FALSE(read->done) << "held during the pause";
    ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
    EXPECT_EQ(call->status, STATUS_DEVICE_BUSY);
    EXPECT_GE(call->endedAt - startedAt, 100 * ntm::kMillisecond);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].irp, read->irp);
    EXPECT_EQ(fdo->IoAcceptance, (ULONG)IoAcceptPass);
    EXPECT_EQ(fdo->PnpState, (ULONG)PnpStarted);
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_EQ(ntm::pnp::IrpNames(pdo, IRP_MJ_PNP), (Log{"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}));
    EXPECT_EQ(ntm::pnp::IrpLog().back().status, STATUS_SUCCESS);
    EXPECT_EQ(fdo->IoCount, 0);
    EXPECT_TRUE(CloseHandle(handle));
}

/* A removal while two reads are inside the driver: it waits until both have left, then for
 * RemoveDelayInMsec, and only then deletes the device. */
TEST_F(PnpLifecycleTest, TheRemovalWaitsForRequestsInFlightThenTheRemoveDelay)
{
    ntm::reg::SetDword(NextDriverKey(), u"RemoveDelayInMsec", 120);
    PDEVICE_OBJECT device = PlugRecordingDevice();
    ASSERT_NE(device, nullptr);
    PDRIVER_OBJECT driver = device->DriverObject;
    BlockReads(true);
    auto first = Send(device, IRP_MJ_READ);
    auto second = Send(device, IRP_MJ_READ);
    ASSERT_EQ(Fdo(device)->IoCount, 2);

    usbsim::Unplug(PortOf(device));
    ntm::AdvanceTime(500 * ntm::kMillisecond);
    ASSERT_TRUE(Exists(driver, device)) << "deleted under requests in flight";
    EXPECT_EQ(Fdo(device)->PnpState, (ULONG)PnpRemoving);
    EXPECT_EQ(Fdo(device)->IoCount, 2) << "the removal's own references are dropped, the reads' are not";
    EXPECT_EQ(deletedAt_, 0);

    const LONGLONG releasedAt = ntm::Now();
    BlockReads(false);
    ASSERT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
    EXPECT_GE(deletedAt_ - releasedAt, 120 * ntm::kMillisecond);
    EXPECT_LT(deletedAt_ - releasedAt, 136 * ntm::kMillisecond);
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(second->status, STATUS_SUCCESS);
}

/* Pulled out while open: the removal does everything up to passing the request down, the
 * deletion (from the removal hook on) waits for the last close. */
TEST_F(PnpLifecycleTest, AnOpenDeviceIsDeletedAtItsLastClose)
{
    PDEVICE_OBJECT device = PlugRecordingDevice();
    ASSERT_NE(device, nullptr);
    PDRIVER_OBJECT driver = device->DriverObject;
    const std::u16string link = ntm::U16(&Fdo(device)->LinkName);
    HANDLE handle = Open(device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    usbsim::Port *port = PortOf(device);
    TakeLog();

    RemoveFrameworkDevice(device);
    ASSERT_TRUE(Exists(driver, device));
    EXPECT_EQ(TakeLog(), (Log{"StopDevice", "class free", "unbind"}));
    EXPECT_TRUE(Fdo(device)->DeleteOnLastClose);
    EXPECT_TRUE(ntm::LinkTarget(link).empty());
    bool removeWentDown = false;
    for (const usbsim::LogEntry &e : port->Log())
        removeWentDown |= e.kind == usbsim::EntryKind::Pnp && e.minor == IRP_MN_REMOVE_DEVICE;
    EXPECT_TRUE(removeWentDown);

    EXPECT_TRUE(CloseHandle(handle));
    ASSERT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
    EXPECT_EQ(TakeLog(), (Log{"PrepareRemoval", "DeviceDeleted"}));
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], ORVAUSB_DispatchCreate) << "the driver entry's table is back";
}

/* The surprise removal unpublishes the device itself unless the driver's hook does it. */
TEST_F(PnpLifecycleTest, TheSurpriseRemovalHookReplacesTheUnpublishing)
{
    for (unsigned optional : {0u, (unsigned)PnpTest::SurpriseRemovalHook}) {
        SCOPED_TRACE(optional != 0 ? "with the hook" : "without the hook");
        PDEVICE_OBJECT device = PlugRecordingDevice(optional);
        ASSERT_NE(device, nullptr);
        PDRIVER_OBJECT driver = device->DriverObject;
        const std::u16string link = ntm::U16(&Fdo(device)->LinkName);
        TakeLog();
        UnplugHoldingSurpriseRemoval(device);
        EXPECT_EQ(TakeLog(), optional != 0 ? Log{"SurpriseRemoval"} : Log{});
        EXPECT_TRUE(ntm::LinkTarget(link).empty());
        EXPECT_TRUE(Fdo(device)->Removed);
        ReleaseBelow(device);
        EXPECT_TRUE(ntm::RunUntil([&] { return !Exists(driver, device); }, ntm::kSecond));
        TakeLog();
    }
}

/* A device that may wake the host gets wait-wake armed at every start; the query-stop (and so
 * the stop) and the surprise removal cancel it. */
TEST_F(PnpLifecycleTest, WaitWakeIsArmedAtEveryStartAndCancelledByTheTransitions)
{
    ntm::reg::SetDword(NextDriverKey(), u"AllowRemoteWakeup", 1);
    auto wakeable = std::make_shared<usbsim::Device>();
    wakeable->AddConfiguration(usbsim::desc::Config(1, usbsim::desc::kBusPowered | usbsim::desc::kRemoteWakeup)
                                   .Interface(0, 0, 0xFF, 0, 0)
                                   .Endpoint(0x81, usbsim::desc::kBulk, 64)
                                   .Endpoint(0x02, usbsim::desc::kBulk, 64)
                                   .Build());
    PlugOptions options;
    options.device = wakeable;
    PDEVICE_OBJECT device = PlugRecordingDevice(0, options);
    ASSERT_NE(device, nullptr);
    FdoExtension *fdo = Fdo(device);
    usbsim::Port *port = PortOf(device);
    ASSERT_EQ(fdo->RemoteWakeupEnabled, 1u);
    EXPECT_TRUE(port->WaitWakeHeld()) << "armed at the start";

    HoldNextBelow(device, IRP_MN_START_DEVICE);
    auto call = StartManagerCall([fdo] { return ntm::pnp::Rebalance(fdo->Pdo); });
    ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
    EXPECT_FALSE(port->WaitWakeHeld()) << "cancelled by the query-stop";
    ReleaseBelow(device);
    ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
    EXPECT_TRUE(port->WaitWakeHeld()) << "armed again at the restart";

    UnplugHoldingSurpriseRemoval(device);
    EXPECT_FALSE(port->WaitWakeHeld()) << "cancelled by the surprise removal";
    EXPECT_EQ(fdo->PowerIoCount, 0);
    ReleaseBelow(device);
}

/* From OsVersionCode 5 a start puts the configured selective-suspend flags in force and starts
 * the idle timer; a stop switches selective suspend off until the next start. */
TEST_F(PnpLifecycleTest, SelectiveSuspendIsOnWhileStartedFromCodeFive)
{
    for (ULONG code : {5u, 4u}) {
        SCOPED_TRACE("OsVersionCode " + std::to_string(code));
        ntm::SetOsVersionCode(code);
        ntm::reg::SetDword(NextDriverKey(), u"EnableSelectiveSuspend", 1);
        PDEVICE_OBJECT device = PlugRecordingDevice();
        ASSERT_NE(device, nullptr);
        FdoExtension *fdo = Fdo(device);
        const ULONG configured = code == 5 ? 0x3u : 0u;
        EXPECT_EQ(fdo->SsConfiguredFlags, configured);
        EXPECT_EQ(fdo->SsActiveFlags & configured, configured);

        HoldNextBelow(device, IRP_MN_START_DEVICE);
        auto call = StartManagerCall([fdo] { return ntm::pnp::Rebalance(fdo->Pdo); });
        ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
        EXPECT_EQ(fdo->SsActiveFlags, 0u) << "off while stopped";
        ReleaseBelow(device);
        ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
        EXPECT_EQ(fdo->SsActiveFlags & configured, configured) << "back at the restart";
        RemoveFrameworkDevice(device);
        TakeLog();
    }
}

/* A control request that enters while the query-stop's StopNotify hook runs is still inside
 * when the query-stop has been passed down: the query-stop's own reference is released once,
 * so the control request keeps counting (a removal would wait for it). */
TEST_F(PnpLifecycleTest, ARequestEnteringDuringTheQueryStopKeepsItsReference)
{
    PDEVICE_OBJECT device = PlugRecordingDevice();
    ASSERT_NE(device, nullptr);
    FdoExtension *fdo = Fdo(device);
    KEVENT inside, leave;
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&leave, NotificationEvent, FALSE);
    hooks_[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        KeSetEvent(&inside, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&leave, Executive, KernelMode, FALSE, nullptr);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    auto control = std::make_shared<Request>();
    onHook_ = [&](const std::string &hook) {
        if (hook != "StopNotify(1)")
            return;
        /* An application's request, from its own thread. */
        control->irp = ntm::BuildIrp(device, IRP_MJ_DEVICE_CONTROL);
        ntm::StartThread("application", [device, control] {
            control->status = ntm::SendIrpSync(device, control->irp);
            control->done = true;
        });
        KeWaitForSingleObject(&inside, Executive, KernelMode, FALSE, nullptr);
    };
    HoldNextBelow(device, IRP_MN_QUERY_STOP_DEVICE);
    auto call = StartManagerCall([fdo] { return ntm::pnp::Rebalance(fdo->Pdo); });
    ASSERT_TRUE(ntm::RunUntil([&] { return HeldBelow(device); }, ntm::kSecond));
    ASSERT_NE(control->irp, nullptr);
    EXPECT_EQ(fdo->IoCount, 1) << "only the control request inside the driver counts";
    ReleaseBelow(device, STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(ntm::RunUntil([&] { return call->done; }, ntm::kSecond));
    EXPECT_EQ(fdo->IoCount, 1);
    KeSetEvent(&leave, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(ntm::RunUntil([&] { return control->done; }, ntm::kSecond));
    EXPECT_EQ(fdo->IoCount, 0);
    onHook_ = nullptr;
}

}  // namespace
}  // namespace fwtest
