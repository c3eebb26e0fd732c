/* The asynchronous control requests on an application's request, sent by a slot of the
 * personality's table as a converter's handler does: how the device's answers, the removed mark,
 * allocation failures, the device check and a finishing routine that keeps the request end it;
 * and the synchronous requests' refusals. */
#include "converter_fixture.h"

#include <usbioctl.h>

#include <cstring>

namespace porttest {
namespace {

constexpr ULONG kSendingCode = IOCTL_SERIAL_XOFF_COUNTER;
constexpr ULONG kSendingSlot = 27;
constexpr UCHAR kOutRequest = 0x33;
constexpr UCHAR kInRequest = 0x34;
constexpr USHORT kOutValue = 0x1234;

/* What the sending slot sends, and with which finishing routine. */
enum class Routine { VendorIn, VendorOut, Class };
struct Sending {
    Routine routine = Routine::VendorOut;
    ULONG length = 3;
    ControlRequestFinisher *finisher = nullptr;
};
Sending g_sending;
UCHAR g_outData[3] = {0xA1, 0xB2, 0xC3};
NTSTATUS g_returned = STATUS_PENDING;
PIRP g_kept = nullptr;
ULONG_PTR g_callerValue = 0;

/* Its handler: the request goes on as a control request; a request its finishing routine kept is
 * pending for the I/O manager. */
NTSTATUS SendingSlot(PDEVICE_OBJECT device, PIRP irp, PUCHAR complete)
{
    *complete = 0;
    PortExtension *port = PortOf(device);
    switch (g_sending.routine) {
    case Routine::VendorIn:
        g_returned = ORVAMODEM_VendorRequestIn(port, irp, kInRequest, g_sending.length, g_sending.finisher);
        break;
    case Routine::VendorOut:
        g_returned = ORVAMODEM_VendorRequestOut(port, irp, kOutRequest, kOutValue, g_outData, g_sending.length, 0x5A5A,
                                                g_sending.finisher);
        break;
    case Routine::Class:
        g_returned = ORVAMODEM_ClassRequest(port, irp, kOutRequest, kOutValue, g_outData, g_sending.length,
                                            g_sending.finisher);
        break;
    }
    return g_returned == STATUS_MORE_PROCESSING_REQUIRED ? STATUS_PENDING : g_returned;
}

/* A finishing routine that keeps the request (it completes it later itself). */
NTSTATUS KeepRequest(PortExtension *, PIRP irp, PURB, ControlRequestContext *context, PVOID, ULONG)
{
    g_callerValue = context->CallerValue;
    IoMarkIrpPending(irp);
    g_kept = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class ControlRequestTest : public ConverterTest {
protected:
    void SetUp() override
    {
        ConverterTest::SetUp();
        TestPort.StartPoller = FALSE;
        TestPort.IoctlTable[kSendingSlot] = SendingSlot;
        g_sending = Sending();
        g_returned = STATUS_PENDING;
        g_kept = nullptr;
        g_callerValue = 0;
    }
    void PlugAndOpen(const PortPlug &plug = PortPlug())
    {
        /* The device takes the test's vendor OUT request and answers its IN request. */
        otherAnswer_ = [](const usbsim::SetupPacket &s) -> std::optional<usbsim::ControlAnswer> {
            if (s.bRequest == kOutRequest && (s.bmRequestType == 0x41 || s.bmRequestType == 0x21))
                return usbsim::ControlAnswer::Ack();
            if (s.bRequest == kInRequest && s.bmRequestType == 0xC1)
                return usbsim::ControlAnswer::Ack({0x10, 0x00, 0x00});
            return std::nullopt;
        };
        ASSERT_NE(PlugConverter(plug), nullptr);
        ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    }
    Outcome Send() { return Control(handle_, kSendingCode, nullptr, 0, nullptr, 0); }
    std::vector<usbsim::LogEntry> Requests(UCHAR request) const
    {
        std::vector<usbsim::LogEntry> out;
        for (const usbsim::LogEntry &e : usbsim::Log()) {
            if (e.hasSetup && e.setup.bRequest == request && (e.setup.bmRequestType & 0x60) != 0)
                out.push_back(e);
        }
        return out;
    }
    usbsim::Port *Usb() { return UsbPortOf(device_); }
};

/* ---- How the device's answer reaches the application ---- */

struct AnswerCase {
    const char *name;
    bool fault;
    NTSTATUS irp;
    LONG usbd;
    NTSTATUS mapped;     /* finished by ORVAMODEM_MapRequestStatus */
    NTSTATUS forgiving;  /* by ORVAMODEM_MapRequestStatusEx */
    NTSTATUS plain;      /* without a finishing routine */
};

struct AnswerParam {
    AnswerCase answer;
    usbsim::Completion completion;
};

class DeviceAnswers : public ControlRequestTest, public ::testing::WithParamInterface<AnswerParam> {};

/* One vendor OUT request per finishing routine, the device answering as the row says, completed at
 * bus time or inside IoCallDriver: the application sees the row's statuses, and the status the
 * request returned is the one it completed with (STATUS_PENDING once sent). A device that has gone
 * (DATA_ERROR, NOT_CONNECTED, DEVICE_GONE or DEV_NOT_RESPONDING, the last two by their code bits)
 * counts as success; STATUS_CANCELLED is never rewritten. */
TEST_P(DeviceAnswers, ReachTheApplicationAsTheFinishingRoutineMapsThem)
{
    const AnswerParam &p = GetParam();
    PlugAndOpen();
    struct Column {
        ControlRequestFinisher *finisher;
        NTSTATUS expected;
    } columns[] = {{ORVAMODEM_MapRequestStatus, p.answer.mapped},
                   {ORVAMODEM_MapRequestStatusEx, p.answer.forgiving},
                   {nullptr, p.answer.plain}};
    for (const Column &column : columns) {
        g_sending.finisher = column.finisher;
        usbsim::Rule rule;
        rule.match = usbsim::Match::Request(kOutRequest);
        if (p.answer.fault)
            rule.fault = usbsim::Fault::Fail(p.answer.irp, p.answer.usbd);
        rule.completion = p.completion;
        Usb()->AddRule(rule);
        const size_t sent = Requests(kOutRequest).size();
        Outcome o = Send();
        EXPECT_EQ(o.status, column.expected) << StatusText(o.status);
        EXPECT_EQ(g_returned, STATUS_PENDING);
        ASSERT_EQ(Requests(kOutRequest).size(), sent + 1);
        Usb()->ClearRules();
    }
    usbsim::LogEntry wire = Requests(kOutRequest).back();
    EXPECT_EQ(wire.setup.wValue, kOutValue);
    EXPECT_EQ(wire.outData, (usbsim::Bytes{0xA1, 0xB2, 0xC3}));
}

const AnswerCase kAnswers[] = {
    {"Answered", false, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
    {"Stalled", true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER, STATUS_SUCCESS,
     STATUS_UNSUCCESSFUL},
    {"StallCodeInTheErrorState", true, STATUS_UNSUCCESSFUL, (LONG)0x80000004, STATUS_INVALID_PARAMETER,
     STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
    {"OtherHalt", true, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, STATUS_DELETE_PENDING, STATUS_SUCCESS,
     STATUS_UNSUCCESSFUL},
    /* The mapping reads a halted URB status as a stall before the layer looks at it. */
    {"DeviceGone", true, STATUS_UNSUCCESSFUL, USBD_STATUS_DEVICE_GONE, STATUS_DELETE_PENDING, STATUS_SUCCESS,
     STATUS_SUCCESS},
    {"DeviceGoneByItsCodeBits", true, STATUS_UNSUCCESSFUL, 0x40007000, STATUS_SUCCESS, STATUS_SUCCESS,
     STATUS_SUCCESS},
    {"NotResponding", true, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DELETE_PENDING,
     STATUS_SUCCESS, STATUS_SUCCESS},
    {"NotRespondingByItsCodeBits", true, STATUS_UNSUCCESSFUL, 0x00000005, STATUS_SUCCESS, STATUS_SUCCESS,
     STATUS_SUCCESS},
    {"DataError", true, STATUS_DEVICE_DATA_ERROR, 0, STATUS_DELETE_PENDING, STATUS_SUCCESS, STATUS_SUCCESS},
    {"NotConnected", true, STATUS_DEVICE_NOT_CONNECTED, 0, STATUS_DELETE_PENDING, STATUS_SUCCESS, STATUS_SUCCESS},
    {"CancelledOnAGoneDevice", true, STATUS_CANCELLED, 0x40007000, STATUS_SUCCESS, STATUS_SUCCESS,
     STATUS_CANCELLED},
};

std::vector<AnswerParam> AnswerParams()
{
    std::vector<AnswerParam> out;
    for (const AnswerCase &a : kAnswers) {
        out.push_back(AnswerParam{a, usbsim::Completion::Bus});
        out.push_back(AnswerParam{a, usbsim::Completion::Inline});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Statuses, DeviceAnswers, ::testing::ValuesIn(AnswerParams()),
                         [](const ::testing::TestParamInfo<AnswerParam> &info) {
                             return std::string(info.param.answer.name) +
                                    (info.param.completion == usbsim::Completion::Inline ? "Inline" : "AtBusTime");
                         });

/* ---- Requests that are not sent ---- */

/* After the framework's removed mark nothing is allocated (every allocation would fail here) and
 * nothing sent: the request completes with STATUS_CANCELLED, which its routine also returns,
 * whatever its finishing routine made of it; the finishing routine ran without an URB. */
TEST_F(ControlRequestTest, TheRemovedMarkRefusesBeforeAnythingIsAllocated)
{
    PlugAndOpen();
    Fdo(device_)->Removed = TRUE;   /* as the framework's removal and a wake with EnableCR6394 set it */
    ntm::FailAllPoolAllocations(kPortTag);
    for (ControlRequestFinisher *finisher : {ORVAMODEM_MapRequestStatus, ORVAMODEM_MapRequestStatusEx}) {
        g_sending.finisher = finisher;
        Outcome o = Send();
        EXPECT_EQ(o.status, STATUS_CANCELLED);
        EXPECT_EQ(g_returned, STATUS_CANCELLED);
    }
    const ULONG finishes = TestPort.FinishCount;
    DWORD modem = 0;
    EXPECT_FALSE(GetCommModemStatus(handle_, &modem));
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
    ASSERT_EQ(TestPort.FinishCount, finishes + 1) << "the finishing routine still runs";
    EXPECT_FALSE(LastFinish().HadUrb);
    EXPECT_EQ(LastFinish().IrpStatus, STATUS_CANCELLED);
    EXPECT_EQ(LastFinish().Transferred, 0u);
    ntm::ClearPoolFailures();
    EXPECT_TRUE(Requests(kOutRequest).empty());
    EXPECT_TRUE(LineRequests().empty());
    Fdo(device_)->Removed = FALSE;
}

struct AllocationCase {
    const char *name;
    Routine routine;
    int nth;   /* the allocation that fails: the context, the URB, the buffer */
};

class AllocationFailures : public ControlRequestTest, public ::testing::WithParamInterface<AllocationCase> {};

/* Whichever allocation fails, the request ends as one not sent: STATUS_INSUFFICIENT_RESOURCES for
 * the application, the finishing routine run without an URB, nothing on the wire, nothing left. */
TEST_P(AllocationFailures, EndTheRequestUnsentWithNothingLeft)
{
    const AllocationCase &c = GetParam();
    PlugAndOpen();
    g_sending.routine = c.routine;
    g_sending.finisher = TestPortModemStatusDone;
    const size_t blocks = ntm::PoolBlocksInUse(kPortTag);
    ntm::FailPoolAllocation(c.nth, kPortTag);
    Outcome o = Send();
    ntm::ClearPoolFailures();
    EXPECT_EQ(o.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_returned, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TestPort.FinishCount, 1u);
    EXPECT_FALSE(LastFinish().HadUrb);
    EXPECT_EQ(LastFinish().IrpStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Requests(kOutRequest).empty());
    EXPECT_TRUE(Requests(kInRequest).empty());
    EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), blocks);
}

INSTANTIATE_TEST_SUITE_P(Steps, AllocationFailures,
                         ::testing::Values(AllocationCase{"InContext", Routine::VendorIn, 1},
                                           AllocationCase{"InUrb", Routine::VendorIn, 2},
                                           AllocationCase{"InBuffer", Routine::VendorIn, 3},
                                           AllocationCase{"OutContext", Routine::VendorOut, 1},
                                           AllocationCase{"OutUrb", Routine::VendorOut, 2}),
                         [](const ::testing::TestParamInfo<AllocationCase> &info) {
                             return std::string(info.param.name);
                         });

/* A poll whose request cannot be allocated ends the loop as a failed poll does. */
TEST_F(ControlRequestTest, APollWhoseRequestCannotBeAllocatedEndsTheLoop)
{
    TestPort.StartPoller = TRUE;
    PlugAndOpen();
    ntm::AdvanceTime(2 * kPollPeriod);
    ntm::FailPoolAllocation(1, kPortTag);
    ntm::AdvanceTime(kPollPeriod + kClockTick);
    ntm::ClearPoolFailures();
    EXPECT_EQ(LastFinish().IrpStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(LastFinish().Poll);
    EXPECT_FALSE(Port(device_)->Poller.Running);
    const size_t polls = LineRequests().size();
    ntm::AdvanceTime(4 * kPollPeriod);
    EXPECT_EQ(LineRequests().size(), polls);
}

/* A class request needs the CdcClassObject of a bound communication interface; this port has
 * none, so nothing is sent. */
TEST_F(ControlRequestTest, AClassRequestWithoutAClassObjectIsNotSent)
{
    PlugAndOpen();
    g_sending.routine = Routine::Class;
    g_sending.finisher = ORVAMODEM_MapRequestStatus;
    Outcome o = Send();
    EXPECT_EQ(o.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Requests(kOutRequest).empty());
}

/* ---- A finishing routine that keeps the request ---- */

/* The layer frees its context, URB and buffer also when the finishing routine keeps the request;
 * only the request stays with the routine, which completes it later. The same for a request not
 * sent (the routine's context then is a temporary one it does not free). */
TEST_F(ControlRequestTest, AKeptRequestLeavesNothingOfTheLayerBehind)
{
    PlugAndOpen();
    g_sending.finisher = KeepRequest;
    const size_t blocks = ntm::PoolBlocksInUse(kPortTag);
    for (int failing : {0, 2}) {
        for (Routine routine : {Routine::VendorOut, Routine::VendorIn}) {
            g_sending.routine = routine;
            g_kept = nullptr;
            if (failing != 0)
                ntm::FailPoolAllocation(failing, kPortTag);
            std::unique_ptr<PendingRequest> request = Start(handle_, kSendingCode, nullptr, 0, 0);
            ntm::ClearPoolFailures();
            ASSERT_TRUE(ntm::RunUntil([] { return g_kept != nullptr; }, ntm::kSecond));
            EXPECT_FALSE(request->Done());
            EXPECT_EQ(g_returned, failing != 0 ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_PENDING);
            EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), blocks) << "failing allocation " << failing;
            if (routine == Routine::VendorOut) {
                EXPECT_EQ(g_callerValue, 0x5A5Au) << "the caller value reaches the finishing routine";
            }
            g_kept->IoStatus.Status = STATUS_SUCCESS;
            g_kept->IoStatus.Information = 0;
            IoCompleteRequest(g_kept, IO_NO_INCREMENT);
            ntm::RunUntilIdle();
            EXPECT_TRUE(request->Done());
            EXPECT_EQ(request->Status(), STATUS_SUCCESS);
        }
    }
}

/* ---- The device check ---- */

class DeviceCheckTest : public ControlRequestTest {
protected:
    /* The heuristics, and a short USB request time-out for the wait of bit 2. */
    void PlugChecking(ULONG heuristics)
    {
        PlugAndOpen(PortPlug().Dword(u"EnableSurpriseRemovalHeuristics", heuristics).Dword(u"OverrideTimeoutDelayMS",
                                                                                          300));
        g_sending.finisher = ORVAMODEM_MapRequestStatus;
    }
    size_t PortStatusQueries() const
    {
        size_t n = 0;
        for (const usbsim::LogEntry &e : usbsim::Log())
            n += e.kind == usbsim::EntryKind::Ioctl && e.ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS;
        return n;
    }
    void Stall(usbsim::Completion completion = usbsim::Completion::Bus)
    {
        usbsim::Rule rule;
        rule.match = usbsim::Match::Request(kOutRequest);
        rule.fault = usbsim::Fault::Stall();
        rule.completion = completion;
        Usb()->AddRule(rule);
    }
};

/* With bit 1 a failed request is checked against the port status first: on a device still
 * connected the finishing routine's mapping stands (a stall is STATUS_INVALID_PARAMETER), also
 * when the stall comes back inside IoCallDriver; a cancelled request is not checked. */
TEST_F(DeviceCheckTest, AStallOnAConnectedDeviceKeepsItsMapping)
{
    PlugChecking(SURPRISE_REMOVAL_CHECK_PORT);
    for (usbsim::Completion completion : {usbsim::Completion::Bus, usbsim::Completion::Inline}) {
        Stall(completion);
        const size_t queries = PortStatusQueries();
        Outcome o = Send();
        EXPECT_EQ(o.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(g_returned, STATUS_PENDING);
        EXPECT_EQ(PortStatusQueries(), queries + 1);
        Usb()->ClearRules();
    }
    Usb()->AddRule(usbsim::Rule{usbsim::Match::Request(kOutRequest), 0, 1, std::nullopt, usbsim::Completion::Never, 0});
    const size_t queries = PortStatusQueries();
    std::unique_ptr<PendingRequest> request = Start(handle_, kSendingCode, nullptr, 0, 0);
    EXPECT_TRUE(CancelIo(handle_));
    ntm::RunUntilIdle();
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Status(), STATUS_DELETE_PENDING) << "cancelled on the wire, mapped as any failure";
    EXPECT_EQ(PortStatusQueries(), queries);
}

/* A port status that cannot be read, or one that no longer shows the device connected, makes the
 * device gone: the request succeeds. */
TEST_F(DeviceCheckTest, AStallOnAGoneDeviceSucceeds)
{
    PlugChecking(SURPRISE_REMOVAL_CHECK_PORT);
    Stall();
    Usb()->Inject(usbsim::Match::Ioctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS),
                  usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, 0));
    EXPECT_EQ(Send().status, STATUS_SUCCESS) << "the query failed";

    Usb()->ClearRules();
    Stall();
    usbsim::Port *usb = Usb();
    ntm::Forcing unplugged = ntm::ForceAtCall("ExQueueWorkItem", ntm::forced::Call([usb] { usbsim::SurpriseUnplug(usb); }));
    EXPECT_EQ(Send().status, STATUS_SUCCESS) << "the port no longer connected";
    EXPECT_TRUE(unplugged.Ran());
}

/* With bit 2 a device found not connected waits for its surprise removal before the request ends:
 * it ends when the removal comes, and otherwise after the device's USB request time-out; without
 * bit 2 at once. */
TEST_F(DeviceCheckTest, BitTwoWaitsForTheSurpriseRemovalAtMostTheRequestTimeOut)
{
    struct WaitCase {
        ULONG heuristics;
        bool unplug;
        LONGLONG earliest;   /* after the disconnect, when no removal comes */
        LONGLONG latest;
    } cases[] = {
        {SURPRISE_REMOVAL_CHECK_PORT, false, 0, kClockTick},
        {SURPRISE_REMOVAL_CHECK_PORT | SURPRISE_REMOVAL_WAIT_FOR_REMOVAL, true, 0, 0},
        {SURPRISE_REMOVAL_CHECK_PORT | SURPRISE_REMOVAL_WAIT_FOR_REMOVAL, false, 300 * ntm::kMillisecond,
         300 * ntm::kMillisecond + 2 * kClockTick},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.heuristics);
        PlugChecking(c.heuristics);
        Usb()->AddRule(
            usbsim::Rule{usbsim::Match::Request(kOutRequest), 0, 1, std::nullopt, usbsim::Completion::Never, 0});
        std::unique_ptr<PendingRequest> request = Start(handle_, kSendingCode, nullptr, 0, 0);
        ASSERT_FALSE(request->Done());
        const LONGLONG gone = ntm::Now();
        usbsim::SurpriseUnplug(Usb());
        if (c.unplug) {
            ntm::AdvanceTime(100 * ntm::kMillisecond);
            EXPECT_FALSE(request->Done()) << "waiting for the surprise removal";
            Unplug(device_, true);
        }
        ASSERT_TRUE(ntm::RunUntil([&] { return request->Done(); }, ntm::kSecond));
        EXPECT_EQ(request->Status(), STATUS_SUCCESS);
        if (!c.unplug) {
            EXPECT_GE(ntm::Now() - gone, c.earliest);
            EXPECT_LE(ntm::Now() - gone, c.latest);
            Unplug(device_, true);
        }
        CloseConverter();
        ntm::RunUntilIdle();
    }
}

/* ---- The synchronous requests ---- */

/* Each refuses before sending: without a port, after the removed mark, without an URB, and above
 * PASSIVE_LEVEL; nothing reaches the wire and nothing is left. */
TEST_F(ControlRequestTest, TheSynchronousRequestsRefuseBeforeSending)
{
    PlugAndOpen();
    PortExtension *port = Port(device_);
    UCHAR buffer[BRIDGE_PROPERTIES_LENGTH] = {};
    const std::function<NTSTATUS(PortExtension *)> calls[] = {
        [&](PortExtension *p) { return ORVAMODEM_SyncRequestIn(p, 0xFE, 0, 0, buffer, 4, URB_FUNCTION_VENDOR_DEVICE); },
        [&](PortExtension *p) { return ORVAMODEM_SyncClassRequestOut(p, 0x02, 0, buffer, 2); },
        [&](PortExtension *p) { return ORVAMODEM_SyncVendorRequestOut(p, 0x01, 0x41, buffer, 1); },
        [&](PortExtension *p) { return ORVAMODEM_SyncVendorRequestIn(p, buffer); },
    };
    const size_t logged = usbsim::Log().size();
    const size_t blocks = ntm::PoolBlocksInUse(kPortTag);
    for (const auto &call : calls) {
        EXPECT_EQ(qm71test::RunAtPassive([&] { return call(nullptr); }), STATUS_INVALID_PARAMETER);
        NTSTATUS atDispatch = STATUS_PENDING;
        qm71test::RunAtPassive([&] {
            ntm::RunAtIrql(DISPATCH_LEVEL, [&] { atDispatch = call(port); });
            return STATUS_SUCCESS;
        });
        EXPECT_EQ(atDispatch, STATUS_NONCONTINUABLE_EXCEPTION);
        ntm::FailPoolAllocation(1, kPortTag);
        EXPECT_EQ(qm71test::RunAtPassive([&] { return call(port); }), STATUS_INSUFFICIENT_RESOURCES);
        ntm::ClearPoolFailures();
        Fdo(device_)->Removed = TRUE;
        EXPECT_EQ(qm71test::RunAtPassive([&] { return call(port); }), STATUS_CANCELLED);
        Fdo(device_)->Removed = FALSE;
    }
    EXPECT_EQ(usbsim::Log().size(), logged);
    EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), blocks);
}

/* A synchronous request that is sent returns the framework call's status and frees its URB; the
 * bridge's properties block arrives in the caller's buffer. */
TEST_F(ControlRequestTest, TheSynchronousRequestsReturnTheCallsStatus)
{
    PlugAndOpen();
    PortExtension *port = Port(device_);
    usbsim::Bytes block(BRIDGE_PROPERTIES_LENGTH);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (uint8_t)i;
    Usb()->Dev().SetControlHandler([&](const usbsim::SetupPacket &s, const usbsim::Bytes &) -> std::optional<usbsim::ControlAnswer> {
        if (s.bRequest == BRIDGE_PROPERTIES_REQUEST && s.bmRequestType == 0xC1)
            return usbsim::ControlAnswer::Ack(block);
        if (s.bRequest == 0x01 && s.bmRequestType == 0x41)
            return usbsim::ControlAnswer::Stall();
        return std::nullopt;
    });
    const size_t blocks = ntm::PoolBlocksInUse(kPortTag);
    UCHAR buffer[BRIDGE_PROPERTIES_LENGTH] = {};
    EXPECT_EQ(qm71test::RunAtPassive([&] { return ORVAMODEM_SyncVendorRequestIn(port, buffer); }), STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(buffer, block.data(), block.size()));
    UCHAR one = 0;
    EXPECT_EQ(qm71test::RunAtPassive([&] { return ORVAMODEM_SyncVendorRequestOut(port, 0x01, 0x41, &one, 1); }),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), blocks);
}

}  // namespace
}  // namespace porttest
