/* MCPC link and mode transactions against the simulated handset modem: what goes on the wire,
 * confirmations in time, late, never or refused, a second request while one waits, a removed
 * device, a notification stop, the link release, the link without a notification read, and
 * allocation failures; and the request builder. */
#include "cdc_fixture.h"

#include <qm71support_control.h>

namespace cdctest {
namespace {

constexpr LONGLONG kMs = ntm::kMillisecond;

class CdcMcpcTest : public CdcTest {
protected:
    /* Plugs a handset modem of the MCPC subclass with MCPCOperationalLink 3 and
     * MCPCOperationalMode 5, whose confirmations come as given. */
    void PlugHandset(const usbsim::McpcAnswer &answer = usbsim::McpcAnswer::After(200 * kMs))
    {
        values_[u"MCPCOperationalLink"] = 3;
        values_[u"MCPCOperationalMode"] = 5;
        usbsim::CdcModemOptions options = usbsim::McpcVendorModemOptions();
        options.mcpc.link = answer;
        options.mcpc.release = answer;
        options.mcpc.mode = answer;
        ASSERT_NE(PlugModem(options), nullptr);
        ASSERT_EQ(Object()->McpcFlag, 1);
    }

    /* Runs a wrapper at PASSIVE_LEVEL; *elapsed is the virtual time it took. */
    NTSTATUS Timed(const std::function<NTSTATUS()> &fn, LONGLONG *elapsed)
    {
        const LONGLONG start = ntm::Now();
        NTSTATUS status = AtPassive(fn);
        *elapsed = ntm::Now() - start;
        return status;
    }
    NTSTATUS ActivateLink(LONGLONG *elapsed)
    {
        return Timed([this] {
            ORVACDC_ActivateLinkSync(Object());
            return STATUS_SUCCESS;
        }, elapsed);
    }
    NTSTATUS SetMode(USHORT mode, LONGLONG *elapsed)
    {
        return Timed([this, mode] { return ORVACDC_SetModeSync(Object(), mode); }, elapsed);
    }
    NTSTATUS DeactivateLink(LONGLONG *elapsed)
    {
        return Timed([this] { return ORVACDC_DeactivateLinkSync(Object()); }, elapsed);
    }

    /* The vendor requests to the communication interface the hub saw. */
    std::vector<usbsim::LogEntry> VendorRequests() const { return Urbs(URB_FUNCTION_VENDOR_INTERFACE); }
};

/* The operational link carries MCPCOperationalLink in wValue and 02, MCPCOperationalMode as its
 * data; a confirmation after 200 ms makes the link active. A mode request so confirmed succeeds. */
TEST_F(CdcMcpcTest, TheOperationalLinkAndModeAreConfirmed)
{
    PlugHandset();
    LONGLONG elapsed = 0;
    ActivateLink(&elapsed);
    std::vector<usbsim::LogEntry> requests = VendorRequests();
    ASSERT_EQ(requests.size(), 1u);
    const usbsim::LogEntry &link = requests[0];
    EXPECT_EQ(link.urbLength, 136);
    EXPECT_EQ(link.setup.bmRequestType, 0x41);
    EXPECT_EQ(link.setup.bRequest, 0x62);
    EXPECT_EQ(link.setup.wValue, 3);
    EXPECT_EQ(link.setup.wIndex, modem_->CommInterface());
    EXPECT_EQ(link.setup.wLength, 2);
    EXPECT_EQ(link.outData, (Bytes{0x02, 0x05}));
    EXPECT_EQ(link.transferFlags, 0u);
    CdcClassObject *object = Object();
    EXPECT_EQ(object->LinkActive, 1);
    EXPECT_EQ(object->ConfirmedLink, 3);
    EXPECT_EQ(object->LinkToSend, 3);
    EXPECT_EQ(object->ModeToSend, 5);
    EXPECT_GE(elapsed, 200 * kMs);
    EXPECT_LT(elapsed, 400 * kMs);
    EXPECT_TRUE(modem_->LinkActive());
    EXPECT_EQ(modem_->Mode(), 5);

    EXPECT_EQ(SetMode(7, &elapsed), STATUS_SUCCESS);
    EXPECT_EQ(VendorRequests().back().setup.bRequest, 0x60);
    EXPECT_EQ(VendorRequests().back().setup.wValue, 7);
    EXPECT_EQ(VendorRequests().back().setup.wLength, 0);
    EXPECT_EQ(object->ModeActive, 1);
    EXPECT_EQ(object->ConfirmedMode, 7);
    /* The confirmations never reach the client table. */
    EXPECT_TRUE(TakeCalls().empty());
}

/* The confirmation completes the waiting slot without a client table too. */
TEST_F(CdcMcpcTest, AConfirmationCompletesItsSlotWithoutAClientTable)
{
    client_ = Client::None;
    PlugHandset(usbsim::McpcAnswer::After(0));
    LONGLONG elapsed = 0;
    ActivateLink(&elapsed);
    EXPECT_EQ(Object()->LinkActive, 1);
    EXPECT_LT(elapsed, 100 * kMs);
}

struct LateCase {
    const char *name;
    usbsim::McpcAnswer answer;
    NTSTATUS status;
    LONGLONG atLeast;
    LONGLONG below;
};

/* No confirmation within one second: STATUS_IO_TIMEOUT and the link or mode stays inactive; a
 * confirmation after that is ignored. A refused request fails at once with the URB's failure. */
TEST_F(CdcMcpcTest, ALateMissingOrRefusedConfirmation)
{
    const LateCase cases[] = {
        {"after 1.5 s", usbsim::McpcAnswer::After(1500 * kMs), STATUS_IO_TIMEOUT, 1000 * kMs, 1100 * kMs},
        {"never", usbsim::McpcAnswer::NoConfirmation(), STATUS_IO_TIMEOUT, 1000 * kMs, 1100 * kMs},
        {"stalled", usbsim::McpcAnswer::Stall(), STATUS_UNSUCCESSFUL, 0, 100 * kMs},
    };
    for (const LateCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlugHandset(c.answer);
        LONGLONG elapsed = 0;
        ActivateLink(&elapsed);
        EXPECT_EQ(Object()->LinkActive, 0);
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.below);
        /* A late confirmation comes while nothing waits and changes nothing. */
        Run(1000 * kMs);
        EXPECT_EQ(Object()->LinkActive, 0);
        EXPECT_EQ(SetMode(1, &elapsed), c.status);
        EXPECT_EQ(Object()->ModeActive, 0);
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.below);
        Run(1000 * kMs);
        EXPECT_EQ(Object()->ModeActive, 0);
        EXPECT_EQ(modem_->Confirmations(), c.answer.kind == usbsim::McpcAnswer::Kind::Confirm ? 2 : 0);
        /* The next request is answered. */
        modem_->Mcpc().mode = usbsim::McpcAnswer::After(0);
        EXPECT_EQ(SetMode(2, &elapsed), STATUS_SUCCESS);
        EXPECT_EQ(Object()->ConfirmedMode, 2);
        Unplug();
    }
}

/* Only one request can wait for its confirmation: a second one while it waits fails with
 * STATUS_UNSUCCESSFUL at once and sends nothing; a notification stop ends the waiting one with
 * STATUS_CANCELLED. */
TEST_F(CdcMcpcTest, ASecondRequestWhileOneWaitsAndAStopWhileOneWaits)
{
    PlugHandset(usbsim::McpcAnswer::NoConfirmation());
    std::shared_ptr<qm71test::PassiveCall> first =
        qm71test::StartAtPassive([this] { return ORVACDC_SetModeSync(Object(), 1); });
    Run(100 * kMs);
    ASSERT_FALSE(first->done);
    const size_t sent = VendorRequests().size();
    LONGLONG elapsed = 0;
    EXPECT_EQ(SetMode(2, &elapsed), STATUS_UNSUCCESSFUL);
    EXPECT_LT(elapsed, 10 * kMs);
    EXPECT_EQ(VendorRequests().size(), sent);
    const LONGLONG stopAt = ntm::Now();
    EXPECT_EQ(AtPassive([this] { return ORVACDC_StopNotificationProcessingExGen(Object()); }), STATUS_SUCCESS);
    ASSERT_TRUE(ntm::RunUntil([first] { return first->done; }, 2 * ntm::kSecond));
    EXPECT_EQ(first->status, STATUS_CANCELLED);
    EXPECT_LT(ntm::Now() - stopAt, 100 * kMs);
    EXPECT_EQ(Object()->ModeActive, 0);
}

/* Once the framework has marked the device removed a request is not sent: STATUS_CANCELLED. */
TEST_F(CdcMcpcTest, ARemovedDeviceSendsNothing)
{
    values_[u"RemoveDelayInMsec"] = 500;
    PlugHandset();
    CdcClassObject *object = Object();
    std::shared_ptr<qm71test::PassiveCall> during = qm71test::StartAtPassive([object] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER delay;
        delay.QuadPart = -200 * kMs;
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &delay);
        return ORVACDC_SetModeSync(object, 1);
    });
    ntm::pnp::SurpriseRemoveDevice(port_->Pdo());
    ASSERT_TRUE(ntm::RunUntil([during] { return during->done; }, 5 * ntm::kSecond));
    EXPECT_EQ(during->status, STATUS_CANCELLED);
    EXPECT_TRUE(VendorRequests().empty());
    EXPECT_TRUE(modem_->McpcRequests().empty());
}

struct ReleaseCase {
    const char *name;
    bool linkActive;
    usbsim::McpcAnswer answer;
    NTSTATUS status;
    size_t sent;
};

/* The link release goes out only while the link is active, leaves link and mode inactive
 * whether confirmed or not, and stops notification processing once either way. */
TEST_F(CdcMcpcTest, TheLinkReleaseAndTheNotificationStop)
{
    const ReleaseCase cases[] = {
        {"link inactive", false, usbsim::McpcAnswer::After(0), STATUS_SUCCESS, 0},
        {"link active, confirmed", true, usbsim::McpcAnswer::After(100 * kMs), STATUS_SUCCESS, 1},
        {"link active, no confirmation", true, usbsim::McpcAnswer::NoConfirmation(), STATUS_IO_TIMEOUT, 1},
    };
    for (const ReleaseCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlugHandset(usbsim::McpcAnswer::After(0));
        LONGLONG elapsed = 0;
        if (c.linkActive) {
            ActivateLink(&elapsed);
            ASSERT_EQ(SetMode(4, &elapsed), STATUS_SUCCESS);
            ASSERT_EQ(Object()->LinkActive, 1);
        }
        modem_->Mcpc().release = c.answer;
        /* Started twice: the release stops once and the loop goes on. */
        ASSERT_EQ(AtPassive([this] { return ORVACDC_StartNotificationProcessing(Object()); }), STATUS_SUCCESS);
        const size_t before = VendorRequests().size();
        EXPECT_EQ(DeactivateLink(&elapsed), c.status);
        std::vector<usbsim::LogEntry> requests = VendorRequests();
        ASSERT_EQ(requests.size() - before, c.sent);
        if (c.sent) {
            EXPECT_EQ(requests.back().setup.bRequest, 0x63);
            EXPECT_EQ(requests.back().setup.wValue, 3);
            EXPECT_EQ(requests.back().setup.wLength, 0);
        }
        CdcClassObject *object = Object();
        EXPECT_EQ(object->LinkActive, 0);
        EXPECT_EQ(object->ModeActive, 0);
        EXPECT_EQ(object->ConfirmedMode, 0);
        EXPECT_EQ(object->NotificationOpenCount, 1);
        Unplug();
    }
}

/* Without a notification read running (the port leaves it to the open), the operational link
 * still carries its own two data bytes, finds no confirmation and ends after one second with the
 * link inactive; a mode request ends with STATUS_IO_TIMEOUT. */
TEST_F(CdcMcpcTest, TheLinkWithoutANotificationReadTimesOut)
{
    startNotifications_ = false;
    PlugHandset(usbsim::McpcAnswer::After(0));
    EXPECT_EQ(Object()->NotificationOpenCount, 0);
    EXPECT_EQ(Object()->McpcBuffer, nullptr);
    LONGLONG elapsed = 0;
    ActivateLink(&elapsed);
    ASSERT_EQ(VendorRequests().size(), 1u);
    EXPECT_EQ(VendorRequests()[0].outData, (Bytes{0x02, 0x05}));
    EXPECT_EQ(Object()->LinkActive, 0);
    EXPECT_GE(elapsed, 1000 * kMs);
    EXPECT_LT(elapsed, 1100 * kMs);
    EXPECT_EQ(SetMode(1, &elapsed), STATUS_IO_TIMEOUT);
    /* Once notifications are read, the link comes up. */
    ASSERT_EQ(AtPassive([this] { return ORVACDC_StartNotificationProcessing(Object()); }), STATUS_SUCCESS);
    Run(20 * kMs);
    ActivateLink(&elapsed);
    EXPECT_EQ(Object()->LinkActive, 1);
}

/* The wrappers act on MCPC objects only; a release of another object succeeds, sends nothing
 * and leaves notification processing running. */
TEST_F(CdcMcpcTest, AnObjectWithoutTheMcpcFlagIsLeftAlone)
{
    usbsim::CdcModemOptions options = usbsim::McpcAcmModemOptions();
    ASSERT_NE(PlugModem(options), nullptr);
    ASSERT_EQ(Object()->McpcFlag, 0);
    LONGLONG elapsed = 0;
    ActivateLink(&elapsed);
    EXPECT_EQ(DeactivateLink(&elapsed), STATUS_SUCCESS);
    EXPECT_TRUE(VendorRequests().empty());
    EXPECT_EQ(Object()->NotificationOpenCount, 1);
    EXPECT_EQ(AtPassive([] {
                  ORVACDC_ActivateLinkSync(nullptr);
                  return ORVACDC_DeactivateLinkSync(nullptr);
              }),
              STATUS_SUCCESS);
}

/* An allocation failure at any step of a transaction reaches the caller as a failure within the
 * second, and leaves nothing; every transaction is freed once. */
TEST_F(CdcMcpcTest, AnAllocationFailureAtEachStepLeavesNothing)
{
    PlugHandset(usbsim::McpcAnswer::After(10 * kMs));
    const size_t pool = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
    for (int nth = 1;; nth++) {
        SCOPED_TRACE(nth);
        ntm::FailPoolAllocation(nth, FRAMEWORK_POOL_TAG);
        LONGLONG elapsed = 0;
        const NTSTATUS status = SetMode(6, &elapsed);
        ntm::ClearPoolFailures();
        Run(100 * kMs);
        EXPECT_LT(elapsed, 1100 * kMs);
        EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), pool);
        if (status == STATUS_SUCCESS || nth > 20) {
            EXPECT_GT(nth, 2);
            break;
        }
        EXPECT_FALSE(NT_SUCCESS(status));
    }
    EXPECT_EQ(Object()->ConfirmedMode, 6);
}

struct BuildCase {
    const char *name;
    UCHAR type;
    bool buffer;
    ULONG length;
    NTSTATUS status;
    USHORT function;
};

/* The request builder: class and vendor interface requests to the communication interface, host
 * to device, a buffer of its own inside the URB's block when none is given; another type is
 * refused, and so is every request once the device is marked removed. */
TEST_F(CdcMcpcTest, TheRequestBuilder)
{
    ASSERT_NE(PlugModem(), nullptr);
    CdcClassObject *object = Object();
    UCHAR data[7] = {1, 2, 3, 4, 5, 6, 7};
    const BuildCase cases[] = {
        {"class with data", 0x21, true, 7, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
        {"vendor without buffer", 0xC1, false, 4, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE},
        {"class without data", 0x20, false, 0, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
        {"standard", 0x00, false, 0, STATUS_INVALID_PARAMETER, 0},
        {"reserved type", 0x60, true, 7, STATUS_INVALID_PARAMETER, 0},
    };
    const size_t pool = ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG);
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status = STATUS_PENDING;
        PURB urb = ORVACDC_BuildRequest(object, &status, c.type, 0x22, 0x0103, c.buffer ? data : nullptr, c.length);
        EXPECT_EQ(status, c.status);
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(urb, nullptr);
            continue;
        }
        ASSERT_NE(urb, nullptr);
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = urb->UrbControlVendorClassRequest;
        EXPECT_EQ(r.Hdr.Length, 136);
        EXPECT_EQ(r.Hdr.Function, c.function);
        EXPECT_EQ(r.TransferFlags, 0u);
        EXPECT_EQ(r.TransferBufferLength, c.length);
        EXPECT_EQ(r.Request, 0x22);
        EXPECT_EQ(r.Value, 0x0103);
        EXPECT_EQ(r.Index, modem_->CommInterface());
        if (c.buffer) {
            EXPECT_EQ(r.TransferBuffer, data);
        } else if (c.length != 0) {
            EXPECT_EQ(r.TransferBuffer, reinterpret_cast<PUCHAR>(urb) + CDC_URB_BLOCK_SIZE);
            EXPECT_EQ(Bytes(static_cast<PUCHAR>(r.TransferBuffer), static_cast<PUCHAR>(r.TransferBuffer) + c.length),
                      Bytes(c.length, 0));
        } else {
            EXPECT_EQ(r.TransferBuffer, nullptr);
        }
        ExFreePool(urb);
    }
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG), pool);
    Fdo()->Removed = TRUE;
    NTSTATUS status = STATUS_PENDING;
    EXPECT_EQ(ORVACDC_BuildRequest(object, &status, 0x21, 0x22, 0, nullptr, 0), nullptr);
    EXPECT_EQ(status, STATUS_CANCELLED);
    Fdo()->Removed = FALSE;
}

}  // namespace
}  // namespace cdctest
