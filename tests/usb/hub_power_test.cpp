/* The hub PDO's power answers: device states recorded and felt by the device, scripted
 * failures and delays, WAIT_WAKE held until remote wake or cancel, and the idle notification
 * with its callback at PASSIVE_LEVEL and its documented completion statuses. */
#include "usb_client.h"

#include <thread>

using namespace usbtest;
using namespace usbsim;

namespace {

struct IdleProbe {
    int calls = 0;
    KIRQL irql = HIGH_LEVEL;
    std::thread::id thread;
};

VOID RecordIdleCallback(PVOID context)
{
    auto *probe = static_cast<IdleProbe *>(context);
    probe->calls++;
    probe->irql = KeGetCurrentIrql();
    probe->thread = std::this_thread::get_id();
}

struct IdleRequest {
    USB_IDLE_CALLBACK_INFO info{};
    IdleProbe probe;
    RequestPtr request;
};

std::unique_ptr<IdleRequest> SubmitIdle(UsbClient *client, ULONG length = sizeof(USB_IDLE_CALLBACK_INFO))
{
    auto idle = std::make_unique<IdleRequest>();
    idle->info.IdleCallback = RecordIdleCallback;
    idle->info.IdleContext = &idle->probe;
    idle->request = std::make_shared<Request>();
    client->Send(idle->request, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &idle->info, nullptr, length);
    return idle;
}

struct WakeResult {
    bool called = false;
    NTSTATUS status = STATUS_PENDING;
};

VOID WakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto *r = static_cast<WakeResult *>(context);
    r->called = true;
    r->status = status->Status;
}

}  // namespace

using HubPowerTest = UsbTest;

TEST_F(HubPowerTest, DevicePowerStatesAreRecordedAndFeltByTheDevice)
{
    HandsetSetup h = PlugConfiguredHandset();
    USBD_PIPE_HANDLE in = h.selection.Pipe(h.handset->Diag().DataIn())->handle;
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(h.port->PowerState(), PowerDeviceD2);
    EXPECT_TRUE(h.handset->Suspended());
    /* Nothing moves on a suspended device. */
    RequestPtr read = h.client->Bulk(in, true, {}, 64);
    h.handset->Send(h.handset->Diag().DataIn(), {1, 2});
    ntm::AdvanceTime(100 * ntm::kMillisecond);
    EXPECT_FALSE(read->completed);
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_FALSE(h.handset->Suspended());
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Data(), (Bytes{1, 2}));

    EXPECT_EQ(h.port->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2, PowerDeviceD0}));
    std::vector<DEVICE_POWER_STATE> reported = ntm::DevicePowerStatesSet(h.port->Pdo());
    EXPECT_EQ(reported, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
    int power = 0;
    for (const LogEntry &e : h.port->Log()) {
        if (e.kind == EntryKind::Power && e.minor == IRP_MN_SET_POWER && e.detail == DevicePowerState) {
            power++;
            EXPECT_EQ(e.irql, PASSIVE_LEVEL);
            EXPECT_EQ(e.status, STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(power, 2);
}

TEST_F(HubPowerTest, SetPowerCanBeScriptedToFailOrToTakeTime)
{
    HandsetSetup h = PlugConfiguredHandset();
    PowerScript fail;
    fail.state = PowerDeviceD0;
    fail.status = STATUS_UNSUCCESSFUL;
    fail.count = 2;
    h.port->ScriptPower(fail);
    PowerScript slow;
    slow.state = PowerDeviceD2;
    slow.delay = 50 * ntm::kMillisecond;
    h.port->ScriptPower(slow);

    LONGLONG before = ntm::Now();
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_GE(ntm::Now() - before, 50 * ntm::kMillisecond);
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h.port->PowerState(), PowerDeviceD2) << "a failed request changed the state";
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(h.port->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2, PowerDeviceD0}));
    EXPECT_EQ(ntm::StartNextPowerIrpCount(h.port->Pdo()), 4);
}

TEST_F(HubPowerTest, WaitWakeIsHeldUntilTheDeviceSignalsRemoteWake)
{
    HandsetSetup h = PlugConfiguredHandset();
    WakeResult wake;
    PIRP irp = nullptr;
    POWER_STATE state;
    state.SystemState = PowerSystemSleeping3;
    ASSERT_EQ(PoRequestPowerIrp(h.client->Self(), IRP_MN_WAIT_WAKE, state, WakeDone, &wake, &irp), STATUS_PENDING);
    ntm::RunUntilIdle();
    EXPECT_TRUE(h.port->WaitWakeHeld());
    EXPECT_TRUE(h.handset->RemoteWakeEnabled()) << "the hub arms the device's remote wakeup";
    EXPECT_FALSE(wake.called);

    /* The PDO holds one: another sent to it directly is refused. */
    EXPECT_EQ(SendToPdo(h.port->Pdo(), IRP_MJ_POWER, IRP_MN_WAIT_WAKE,
                        [](PIO_STACK_LOCATION sp) { sp->Parameters.WaitWake.PowerState = PowerSystemSleeping1; }),
              STATUS_DEVICE_BUSY);

    h.port->RemoteWake();
    ntm::RunUntilIdle();
    EXPECT_TRUE(wake.called);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    EXPECT_FALSE(h.port->WaitWakeHeld());
    EXPECT_FALSE(h.handset->RemoteWakeEnabled());

    /* A wake signal with nothing armed does nothing. */
    h.port->RemoteWake();
    ntm::RunUntilIdle();
}

TEST_F(HubPowerTest, WaitWakeCanBeCancelledOrRefused)
{
    HandsetSetup h = PlugConfiguredHandset();
    WakeResult wake;
    PIRP irp = nullptr;
    POWER_STATE state;
    state.SystemState = PowerSystemSleeping3;
    ASSERT_EQ(PoRequestPowerIrp(h.client->Self(), IRP_MN_WAIT_WAKE, state, WakeDone, &wake, &irp), STATUS_PENDING);
    ntm::RunUntilIdle();
    ASSERT_TRUE(h.port->WaitWakeHeld());
    EXPECT_TRUE(IoCancelIrp(irp));
    ntm::RunUntilIdle();
    EXPECT_EQ(wake.status, STATUS_CANCELLED);
    EXPECT_FALSE(h.port->WaitWakeHeld());

    struct Case {
        const char *what;
        bool remoteWakeup;
        SYSTEM_POWER_STATE requested;
    } refusals[] = {
        {"a device that cannot wake", false, PowerSystemSleeping1},
        {"a sleep state deeper than the device can wake from", true, PowerSystemHibernate},
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.what);
        HandsetOptions options;
        options.remoteWakeup = c.remoteWakeup;
        Port *port = Plug(MakeHandset(options));
        EXPECT_EQ(SendToPdo(port->Pdo(), IRP_MJ_POWER, IRP_MN_WAIT_WAKE,
                            [&c](PIO_STACK_LOCATION sp) { sp->Parameters.WaitWake.PowerState = c.requested; }),
                  STATUS_INVALID_DEVICE_STATE);
        EXPECT_FALSE(port->WaitWakeHeld());
    }
}

TEST_F(HubPowerTest, TheIdleCallbackRunsAtPassiveLevelFromAWorkerAndTheNotificationStaysHeld)
{
    HandsetSetup h = PlugConfiguredHandset();
    std::unique_ptr<IdleRequest> idle = SubmitIdle(h.client);
    EXPECT_EQ(idle->request->returned, STATUS_PENDING);
    ntm::RunUntilIdle();
    EXPECT_EQ(idle->probe.calls, 1);
    EXPECT_EQ(idle->probe.irql, PASSIVE_LEVEL);
    EXPECT_NE(idle->probe.thread, std::this_thread::get_id()) << "called from the submitter's context";
    EXPECT_TRUE(h.port->IdleNotificationHeld());
    EXPECT_FALSE(idle->request->completed);

    /* Suspended and resumed: the request to D0 completes the notification with success. */
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_FALSE(idle->request->completed);
    EXPECT_EQ(h.client->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(idle->request->completed);
    EXPECT_EQ(idle->request->status, STATUS_SUCCESS);
    EXPECT_EQ(idle->probe.calls, 1);
    EXPECT_EQ(h.port->IdleCallbacks(), 1);
}

TEST_F(HubPowerTest, TheIdleNotificationEndsWithTheDocumentedStatuses)
{
    struct Case {
        const char *what;
        std::function<void(HandsetSetup &, IdleRequest &)> end;
        NTSTATUS status;
    } cases[] = {
        {"cancelled", [](HandsetSetup &, IdleRequest &i) { i.request->Cancel(); }, STATUS_CANCELLED},
        {"the device unplugged", [](HandsetSetup &h, IdleRequest &) { SurpriseUnplug(h.port); }, STATUS_DEVICE_NOT_CONNECTED},
        {"the device unplugged, with another status scripted",
         [](HandsetSetup &h, IdleRequest &) {
             h.port->SetIdleDisconnectStatus(STATUS_NO_SUCH_DEVICE);
             SurpriseUnplug(h.port);
         },
         STATUS_NO_SUCH_DEVICE},
        {"the device put in D3", [](HandsetSetup &h, IdleRequest &) { h.client->SetDevicePower(PowerDeviceD3); },
         STATUS_POWER_STATE_INVALID},
        {"surprise removal of the PDO",
         [](HandsetSetup &h, IdleRequest &) { SendToPdo(h.port->Pdo(), IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr); },
         STATUS_CANCELLED},
        {"a scripted completion", [](HandsetSetup &h, IdleRequest &) { h.port->CompleteIdleNotification(STATUS_INVALID_DEVICE_STATE); },
         STATUS_INVALID_DEVICE_STATE},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        HandsetSetup h = PlugConfiguredHandset();
        std::unique_ptr<IdleRequest> idle = SubmitIdle(h.client);
        ntm::RunUntilIdle();
        ASSERT_TRUE(h.port->IdleNotificationHeld());
        c.end(h, *idle);
        ntm::RunUntilIdle();
        ASSERT_TRUE(idle->request->completed);
        EXPECT_EQ(idle->request->status, c.status);
        EXPECT_FALSE(h.port->IdleNotificationHeld());
        Unplug(h.port);
        ntm::RunUntilIdle();
    }
}

TEST_F(HubPowerTest, ASecondIdleNotificationIsBusyAndMalformedOnesAreRefused)
{
    HandsetSetup h = PlugConfiguredHandset();
    std::unique_ptr<IdleRequest> first = SubmitIdle(h.client);
    std::unique_ptr<IdleRequest> second = SubmitIdle(h.client);
    EXPECT_EQ(second->request->returned, STATUS_DEVICE_BUSY);
    EXPECT_TRUE(second->request->completed);
    EXPECT_FALSE(first->request->completed) << "the first notification stays held";

    struct Case {
        const char *what;
        ULONG length;
        bool nullCallback;
    } refusals[] = {{"an input length below 16 bytes", 8, false}, {"no callback", 16, true}};
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.what);
        auto r = std::make_shared<Request>();
        USB_IDLE_CALLBACK_INFO info{c.nullCallback ? nullptr : RecordIdleCallback, nullptr};
        h.client->Send(r, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, nullptr, c.length);
        EXPECT_EQ(r->returned, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(r->completed);
    }
    EXPECT_TRUE(first->request->Cancel());
}

TEST_F(HubPowerTest, OnTriggerTheCallbackWaitsForTheHubsDecision)
{
    HandsetSetup h = PlugConfiguredHandset();
    h.port->SetIdleMode(IdleMode::OnTrigger);
    std::unique_ptr<IdleRequest> idle = SubmitIdle(h.client);
    ntm::AdvanceTime(10 * ntm::kSecond);
    EXPECT_EQ(idle->probe.calls, 0);
    h.port->TriggerIdle();
    ntm::RunUntilIdle();
    EXPECT_EQ(idle->probe.calls, 1);
    h.port->TriggerIdle();
    ntm::RunUntilIdle();
    EXPECT_EQ(idle->probe.calls, 1) << "called twice for one notification";
    EXPECT_TRUE(idle->request->Cancel());
}
