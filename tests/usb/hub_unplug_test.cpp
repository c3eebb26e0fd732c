/* Pulling a device out: every outstanding request fails, the port status clears, later
 * requests fail, and once the hub reports it gone the stack above the PDO is removed. */
#include "usb_client.h"

using namespace usbtest;
using namespace usbsim;

namespace {

VOID IgnoreIdle(PVOID) {}

}  // namespace

using HubUnplugTest = UsbTest;

TEST_F(HubUnplugTest, SurpriseUnplugFailsEveryOutstandingTransferWithDeviceGone)
{
    HandsetSetup h = PlugConfiguredHandset();
    Handset &hs = *h.handset;
    h.port->SetCompletion(Match::Pipe(hs.Diag().DataOut()), Completion::Held, 1);
    h.port->Inject(Match::Request(kCdcSetControlLineState), Fault::NoAnswer());
    std::vector<RequestPtr> outstanding{
        h.client->Bulk(h.selection.Pipe(hs.Modem().DataIn())->handle, true, {}, 64),
        h.client->Bulk(h.selection.Pipe(hs.Diag().DataIn())->handle, true, {}, 64),
        h.client->Bulk(h.selection.Pipe(hs.Modem().NotifyEndpoint())->handle, true, {}, 16),
        h.client->Bulk(h.selection.Pipe(hs.Diag().DataOut())->handle, false, Bytes(32, 1)),
        h.client->VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, false, kCdcSetControlLineState, 1,
                                hs.Modem().CommInterface(), {}),
    };
    USB_IDLE_CALLBACK_INFO info{IgnoreIdle, nullptr};
    h.port->SetIdleMode(IdleMode::OnTrigger);
    auto idle = std::make_shared<Request>();
    h.client->Send(idle, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, nullptr, sizeof info);
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    for (const RequestPtr &r : outstanding)
        ASSERT_FALSE(r->completed);
    ULONG bits = 0;
    ASSERT_EQ(h.client->PortStatus(&bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    SurpriseUnplug(h.port);
    ntm::RunUntilIdle();
    for (size_t i = 0; i < outstanding.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_TRUE(outstanding[i]->completed);
        EXPECT_EQ(outstanding[i]->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(outstanding[i]->UrbStatus(), USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(outstanding[i]->completionIrql, DISPATCH_LEVEL);
    }
    ASSERT_TRUE(idle->completed);
    EXPECT_EQ(idle->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(h.port->OutstandingCount(), 0u);

    /* The PDO is still reported; its port is empty and every request fails at once. */
    EXPECT_NE(h.port->Pdo(), nullptr);
    EXPECT_EQ(h.client->PortStatus(&bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, 0u);
    RequestPtr later = h.client->Bulk(h.selection.Pipe(hs.Modem().DataIn())->handle, true, {}, 64);
    EXPECT_TRUE(later->completed);
    EXPECT_EQ(later->returned, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(later->UrbStatus(), USBD_STATUS_DEVICE_GONE);
    auto idleAgain = std::make_shared<Request>();
    h.client->Send(idleAgain, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, nullptr, sizeof info);
    EXPECT_EQ(idleAgain->returned, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(HubUnplugTest, UnplugDropsThePdoAndTheStackAboveIsRemoved)
{
    HandsetSetup h = PlugConfiguredHandset();
    RequestPtr read = h.client->Bulk(h.selection.Pipe(h.handset->Modem().DataIn())->handle, true, {}, 64);
    PDEVICE_OBJECT pdo = h.port->Pdo();
    size_t mark = Log().size();
    Unplug(h.port);
    ntm::RunUntilIdle();
    ASSERT_TRUE(read->completed);
    EXPECT_EQ(read->UrbStatus(), USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(UsbClient::Of(pdo), nullptr) << "the client above was not removed";
    EXPECT_EQ(h.port->Pdo(), nullptr) << "the PDO was not deleted";
    EXPECT_FALSE(h.handset->Plugged());

    /* The PDO saw the removal after its transfers had failed. */
    std::vector<UCHAR> minors;
    for (size_t i = mark; i < Log().size(); i++) {
        if (Log()[i].kind == EntryKind::Pnp)
            minors.push_back(Log()[i].minor);
    }
    EXPECT_EQ(minors, (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
}

TEST_F(HubUnplugTest, ADevicePluggedAgainStartsAfresh)
{
    HandsetSetup h = PlugConfiguredHandset();
    auto device = h.port->DevicePtr();
    Unplug(h.port);
    ntm::RunUntilIdle();
    EXPECT_EQ(device->Configuration(), 1) << "unplugging does not talk to the device";
    UsbClient *client = PlugAndAttach(device);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(device->Configuration(), 0);
    Selection s = client->SelectDefaultConfiguration();
    EXPECT_EQ(s.status, STATUS_SUCCESS);
}

TEST_F(HubUnplugTest, CyclePortIsRecordedAndCanReenumerateTheDevice)
{
    HandsetSetup h = PlugConfiguredHandset();
    auto cycle = std::make_shared<Request>();
    h.client->Send(cycle, IOCTL_INTERNAL_USB_CYCLE_PORT);
    EXPECT_EQ(cycle->returned, STATUS_SUCCESS);
    const LogEntry &e = Log().back();
    EXPECT_EQ(e.kind, EntryKind::Ioctl);
    EXPECT_EQ(e.ioctl, (ULONG)IOCTL_INTERNAL_USB_CYCLE_PORT);
    EXPECT_TRUE(e.completed);
    EXPECT_NE(h.port->Pdo(), nullptr);

    h.port->SetCycleMode(CycleMode::Reenumerate);
    PDEVICE_OBJECT old = h.port->Pdo();
    auto again = std::make_shared<Request>();
    h.client->Send(again, IOCTL_INTERNAL_USB_CYCLE_PORT);
    ntm::RunUntilIdle();
    EXPECT_EQ(UsbClient::Of(old), nullptr);
    std::vector<Port *> connected;
    for (Port *p : Ports()) {
        if (p->Connected())
            connected.push_back(p);
    }
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(&connected[0]->Dev(), h.handset.get());
    EXPECT_NE(connected[0]->Pdo(), nullptr);
}

TEST_F(HubUnplugTest, TheHubCodesBusDriversPassThroughAreAnswered)
{
    HandsetSetup h = PlugConfiguredHandset();
    ULONG count = 0;
    auto hubCount = std::make_shared<Request>();
    h.client->Send(hubCount, IOCTL_INTERNAL_USB_GET_HUB_COUNT, &count);
    EXPECT_EQ(hubCount->returned, STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    PVOID root = nullptr, top = nullptr;
    auto rootPdo = std::make_shared<Request>();
    h.client->Send(rootPdo, IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, &root, &top);
    EXPECT_EQ(rootPdo->returned, STATUS_SUCCESS);
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(top, HubFdo());
    struct Case {
        ULONG code;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_INTERNAL_USB_RESET_PORT, STATUS_SUCCESS},
        {IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_SUCCESS},
        {IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE, STATUS_NOT_SUPPORTED},
        {0x00220FFF, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        auto r = std::make_shared<Request>();
        h.client->Send(r, c.code);
        EXPECT_EQ(r->returned, c.status);
        EXPECT_EQ(Log().back().ioctl, c.code);
    }
    EXPECT_EQ(h.handset->Configuration(), 1) << "a port reset loses the configuration";
}
