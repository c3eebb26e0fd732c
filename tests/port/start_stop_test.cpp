/* Start and stop of a port in the personality's order, with the support driver's registration and
 * the mobile-broadband client's stop indication; the power hooks through the power manager; the
 * query-remove answer and the relations the port passes down. */
#include "converter_fixture.h"
#include "port_fixture.h"

#include <port/sharing.h>

#include <ntmodel/pnp.h>

namespace porttest {
namespace {

using StartStopTest = PortTest;
using Ops = std::vector<std::string>;
using ntm::support::SerialCallKind;

// Reduces the recorded support-driver calls to their kinds, in the order recorded, so that a test
// can compare the whole sequence with one ==. An extra or missing call fails the comparison as
// much as a wrong one.
std::vector<SerialCallKind> SerialCallKinds()
{
    std::vector<SerialCallKind> out;
    for (const ntm::support::SerialCall &c : ntm::support::SerialCalls())
        out.push_back(c.kind);
    return out;
}

/* An orderly removal, as a user's disabling of the device: the stop hook runs once. */
void RemoveOrderly(PDEVICE_OBJECT device)
{
    // The request goes to the physical device object, not to the port's own. Success here also
    // means that the port did not refuse the query.
    EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(FdoOf(device)->Pdo), STATUS_SUCCESS);
    // Lets the work set off by the removal finish before the caller looks at what was recorded.
    ntm::RunUntilIdle();
}

TEST_F(StartStopTest, StartAndStopRunInThePersonalitysOrder)
{
    struct OrderCase {
        const char *name;
        // A bit mask of the personality's steps to fail: 1u << TestPortStart fails the start, 0
        // fails nothing.
        ULONG failing;
        bool nullHandle;
        bool started;
        Ops atStart;
        // The calls expected once the start is over. After a removal the list must have grown by
        // one Remove, unless the handle was null.
        std::vector<SerialCallKind> registrations;
        // Compared just for the cases that start; the stop after a failed start is part of
        // atStart.
        Ops atStop;
    };
    const OrderCase cases[] = {
        {"a start", 0, false, true, {"start", "get data pipes"}, {SerialCallKind::Add},
         {"stop receive", "stop"}},
        {"a null registration handle is accepted", 0, true, true, {"start", "get data pipes"}, {SerialCallKind::Add},
         {"stop receive", "stop"}},
        {"the personality's start fails: no stop", 1u << TestPortStart, false, false, {"start"}, {}, {}},
        {"getting the data pipes fails: the stop runs", 1u << TestPortGetDataPipes, false, false,
         {"start", "get data pipes", "stop"}, {}, {}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorders are put back first and the case's own settings follow, so that nothing
        // carries over from the case before.
        ntm::support::Reset();
        ntm::support::SetNullSerialHandles(c.nullHandle);
        TestPortReset();
        TestPort.FailMask = c.failing;
        TestPort.FailStatus = STATUS_DEVICE_DATA_ERROR;
        PDEVICE_OBJECT pdo = nullptr;
        PortPlug plug;
        // The physical device object is noted while the port's device is certain to exist. After a
        // failed start it could no longer be read from the port's extension, yet the node lookup
        // below needs it.
        plug.afterCreate = [&pdo](PDEVICE_OBJECT device) { pdo = Fdo(device)->Pdo; };
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        // Taking the operations also empties the record, so the comparison after the removal sees
        // the stop's operations alone.
        EXPECT_EQ(TakeOperations(), c.atStart);
        /* A failed start ends in the device's removal. */
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        // A node that is no longer found counts as not started; the test of the optional comes
        // first so that an empty one is not dereferenced.
        EXPECT_EQ(node && node->state == ntm::pnp::NodeState::Started, c.started);
        EXPECT_EQ(SerialCallKinds(), c.registrations);
        // The injected failure is lifted so that the removal and the unplug below run without it.
        TestPort.FailMask = 0;
        if (c.started) {
            RemoveOrderly(device);
            EXPECT_EQ(TakeOperations(), c.atStop);
            std::vector<SerialCallKind> all = c.registrations;
            // A null handle leaves nothing to deregister: the first case ends with Add, Remove,
            // the second with Add alone.
            if (!c.nullHandle)
                all.push_back(SerialCallKind::Remove);
            EXPECT_EQ(SerialCallKinds(), all);
        }
        Unplug(device);
        // Checked for failed starts too: whichever way a case ended, no registration handle may be
        // left.
        EXPECT_TRUE(ntm::support::LiveSerialHandles().empty());
    }
}

/* DisableCommPortRegistration: no registration with the support driver. */
TEST_F(StartStopTest, WithoutComPortRegistrationTheSupportDriverHearsNothing)
{
    PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"DisableCommPortRegistration", 1));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Port(device)->SerialHandle, nullptr);
    Unplug(device);
    // Looked at after the unplug, so that it covers a deregistration as well as a registration.
    EXPECT_TRUE(ntm::support::SerialCalls().empty());
}

/* NeedInitialTxPipeReset: the start resets the OUT pipe once after the data pipes are known,
 * before any write; a reset refused at once fails the start after the personality's stop (one
 * still under way counts as started). */
TEST_F(StartStopTest, TheStartResetsTheOutPipeWhenAskedAndAFailedResetRunsTheStop)
{
    struct ResetCase {
        const char *name;
        ULONG need;
        bool refused;
        bool started;
        size_t resets;
        Ops atStart;
    };
    // The refused case still expects one reset: it was sent and then refused, which is why "stop"
    // follows the data pipes there.
    const ResetCase cases[] = {
        {"not asked for", 0, false, true, 0, {"start", "get data pipes"}},
        {"asked for", 1, false, true, 1, {"start", "get data pipes"}},
        {"refused by the device", 1, true, false, 1, {"start", "get data pipes", "stop"}},
    };
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestPortReset();
        // The count below filters by endpoint but not by port, so resets logged for an earlier
        // case would be added to this one's.
        usbsim::ClearLog();
        uint8_t out = 0;
        PortPlug plug = PortPlug().Dword(u"NeedInitialTxPipeReset", c.need);
        // Runs during the plug, before the start, so the rules are in place when the reset goes
        // out. The captured locals outlive that call.
        plug.plugged = [&c, &out](usbsim::Port &port, usbsim::CdcAcmModem &modem) {
            out = modem.DataOut();
            if (c.refused) {
                usbsim::Match reset = usbsim::Match::Urb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
                // Without the endpoint the rule would also match a reset of another pipe.
                reset.endpoint = out;
                port.Inject(reset, usbsim::Fault::Stall(), -1);
                // Completing inline makes the refusal known before the send returns. A reset
                // completing later would still be under way, and the start would succeed.
                port.SetCompletion(reset, usbsim::Completion::Inline);
            }
        };
        PDEVICE_OBJECT pdo = nullptr;
        plug.afterCreate = [&pdo](PDEVICE_OBJECT device) { pdo = Fdo(device)->Pdo; };
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        EXPECT_EQ(node && node->state == ntm::pnp::NodeState::Started, c.started);
        EXPECT_EQ(TakeOperations(), c.atStart);
        size_t resets = 0, transfers = 0;
        for (const usbsim::LogEntry &e : usbsim::Log()) {
            // Resets of other pipes and entries that are not URBs do not count.
            if (e.kind != usbsim::EntryKind::Urb || e.endpoint != out)
                continue;
            if (e.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
                resets++;
            else if (e.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
                transfers++;
        }
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(transfers, 0u);
        Unplug(device);
    }
}

/* On OsVersionCode 4 to 12 the stop ends the status poller of a port still open (here at a
 * surprise removal) before the personality stops; elsewhere there is no poller to end. */
struct PollerStopCase {
    const char *name;
    ULONG os;
    bool polls;
};
class StopPollerTest : public ConverterTest, public ::testing::WithParamInterface<PollerStopCase> {};

// The stop hook is a plain function pointer and can capture nothing, so what it sees and the
// routine it replaces are kept in globals.
bool g_pollerRunningAtStop = false;
VOID (*g_personalityStop)(PDEVICE_OBJECT) = nullptr;
// Looks at the poller at the moment the personality's stop is called, then passes the call on, so
// the port still stops as usual.
VOID NoteThePollerAndStop(PDEVICE_OBJECT device)
{
    const ModemStatusPoller &poller = PortOf(device)->Poller;
    g_pollerRunningAtStop = poller.Started != 0 || poller.Running != 0;
    g_personalityStop(device);
}

TEST_P(StopPollerTest, TheStopEndsThePollerBeforeThePersonalityStops)
{
    const PollerStopCase &c = GetParam();
    ntm::SetOsVersionCode(c.os);
    ASSERT_NE(PlugConverter(), nullptr);
    ASSERT_NE(OpenConverter(), INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(2 * kPollPeriod);
    EXPECT_EQ(Port(device_)->Poller.Running != 0, c.polls);
    const size_t polls = LineRequests().size();
    EXPECT_EQ(polls != 0, c.polls);
    // Saved before the swap: saved after it, the wrapper would call itself without end.
    g_personalityStop = TestPortPersonality.Stop;
    TestPortPersonality.Stop = NoteThePollerAndStop;
    // The personality's table is shared with other tests. The destructor puts the hook back even
    // when the test leaves early.
    struct Restore {
        ~Restore() { TestPortPersonality.Stop = g_personalityStop; }
    } restore;
    // Set to true beforehand, so that the check below also fails if the stop hook is not called at
    // all.
    g_pollerRunningAtStop = true;
    Unplug(device_, true);
    EXPECT_FALSE(g_pollerRunningAtStop) << "the poller has ended when the personality stops";
    ntm::AdvanceTime(3 * kPollPeriod);
    // One more request than counted is allowed, for a poll that went out before the stop took
    // hold.
    EXPECT_LE(LineRequests().size(), polls + 1) << "no poll after the stop";
    CloseConverter();
}

// The codes lie on both sides of each limit: 3 and 4, 12 and 13.
INSTANTIATE_TEST_SUITE_P(Codes, StopPollerTest,
                         ::testing::Values(PollerStopCase{"Code3", 3, false}, PollerStopCase{"Code4", 4, true},
                                           PollerStopCase{"Code12", 12, true}, PollerStopCase{"Code13", 13, false}),
                         [](const ::testing::TestParamInfo<PollerStopCase> &info) {
                             return std::string(info.param.name);
                         });

/* The client's indication routine, as a mobile-broadband client would give it. */
struct Indication {
    PVOID handle;
    ULONG code;
    ULONG reserved;
    ULONG length;
    // The pointer is kept as given, without copying the text; the test just compares it with null.
    PUCHAR text;
};
std::vector<Indication> g_indications;
NTSTATUS RecordIndication(PVOID handle, ULONG code, ULONG reserved, ULONG length, PUCHAR text)
{
    g_indications.push_back(Indication{handle, code, reserved, length, text});
    return STATUS_SUCCESS;
}

/* In mobile-broadband mode the stop tells a connected client that is not closing, once, with code
 * 1 and no text. */
TEST_F(StartStopTest, TheStopTellsAConnectedMobileBroadbandClient)
{
    static const MbnClientCallbacks accepted = {MBN_CLIENT_CALLBACKS_MARK, sizeof(MbnClientCallbacks), RecordIndication,
                                                MBN_CLIENT_CALLBACKS_END_MARK};
    static const MbnClientCallbacks silent = {MBN_CLIENT_CALLBACKS_MARK, sizeof(MbnClientCallbacks), nullptr,
                                              MBN_CLIENT_CALLBACKS_END_MARK};
    struct ClientCase {
        const char *name;
        ULONG usePortForMbn;
        ULONG osVersion;
        const MbnClientCallbacks *callbacks;
        bool registered;
        bool handle;
        ULONG closing;
        bool told;
    };
    // From the third case on, each differs from the first in one condition, so a failure points at
    // the condition that was missed.
    const ClientCase cases[] = {
        {"a connected client", 1, 12, &accepted, true, true, 0, true},
        {"on code 13 too", 1, 13, &accepted, true, true, 0, true},
        {"not in mobile-broadband mode", 0, 12, &accepted, true, true, 0, false},
        {"on code 11", 1, 11, &accepted, true, true, 0, false},
        {"the client is closing", 1, 12, &accepted, true, true, 1, false},
        {"no callbacks accepted", 1, 12, nullptr, true, true, 0, false},
        {"no indication routine", 1, 12, &silent, true, true, 0, false},
        {"not registered", 1, 12, &accepted, false, true, 0, false},
        {"no client handle", 1, 12, &accepted, true, false, 0, false},
    };
    for (const ClientCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersion);
        g_indications.clear();
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"UsePortForMBN", c.usePortForMbn));
        ASSERT_NE(device, nullptr);
        // Used for its address alone, as a registration that is not null.
        static int context;
        // The link is filled in by hand, with no real client. This has to come before the removal,
        // whose stop reads it.
        MbnClientLink &client = Port(device)->Mbn;
        client.Registration = c.registered ? &context : nullptr;
        client.ClientHandle = c.handle ? reinterpret_cast<PVOID>(0x5A5A0000) : nullptr;
        client.Callbacks = c.callbacks;
        client.ClientClosing = c.closing;
        RemoveOrderly(device);
        // Asserted, because the checks below index the first element.
        ASSERT_EQ(g_indications.size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(g_indications[0].handle, reinterpret_cast<PVOID>(0x5A5A0000));
            EXPECT_EQ(g_indications[0].code, (ULONG)MbnIndicationPortStopping);
            EXPECT_EQ(g_indications[0].reserved, 0u);
            EXPECT_EQ(g_indications[0].length, 0u);
            EXPECT_EQ(g_indications[0].text, nullptr);
        }
        Unplug(device);
    }
}

/* Query remove: busy while an application holds the port, success when nobody does; the
 * removal then goes ahead. */
TEST_F(StartStopTest, QueryRemoveIsBusyWhileThePortIsOpen)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The refused request must also leave the device running, hence the look at the node's state
    // afterwards.
    EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(Fdo(device)->Pdo), STATUS_DEVICE_BUSY);
    ntm::RunUntilIdle();
    EXPECT_TRUE(ntm::pnp::FindNode(Fdo(device)->Pdo)->state == ntm::pnp::NodeState::Started);
    EXPECT_TRUE(CloseHandle(h));
    RemoveOrderly(device);
    Unplug(device);
}

/* In mobile-broadband mode the port is the client's: held by it, the port still lets the removal
 * go ahead. */
TEST_F(StartStopTest, QueryRemoveSucceedsInMobileBroadbandModeWhileTheClientHoldsThePort)
{
    struct RemoveCase {
        const char *name;
        ULONG usePortForMbn;
        NTSTATUS status;
    };
    // Both cases have the same open count of 1, so the mode alone decides the answer.
    const RemoveCase cases[] = {
        {"mobile-broadband mode", 1, STATUS_SUCCESS},
        {"an ordinary port", 0, STATUS_DEVICE_BUSY},
    };
    for (const RemoveCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"UsePortForMBN", c.usePortForMbn));
        ASSERT_NE(device, nullptr);
        /* The client's open raises the counts as an application's does. */
        Fdo(device)->OpenCount = 1;
        // The query routine is called directly, so its answer is checked without a removal
        // following.
        EXPECT_EQ(qm71test::RunAtPassive([device] { return ORVAMODEM_QueryRemovePort(device); }), c.status);
        // No handle stands behind the count, so no close would lower it before the unplug.
        Fdo(device)->OpenCount = 0;
        Unplug(device);
    }
}

/* The port has no relations of its own: what the device below answers comes back unchanged. */
TEST_F(StartStopTest, RelationsPassDownUnchanged)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
    // Sends the same query either to the physical device object itself or through the port's
    // stack. The type goes into the next stack location, which becomes the receiver's current one.
    auto query = [](PDEVICE_OBJECT target, bool toTop, DEVICE_RELATION_TYPE type, ULONG_PTR *information) {
        PIRP irp = ntm::BuildIrp(target, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
        IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = type;
        return toTop ? ntm::SendIrpSync(target, irp, information) : ntm::SendIrpSyncTo(target, irp, information);
    };
    for (DEVICE_RELATION_TYPE type : {TargetDeviceRelation, RemovalRelations, BusRelations}) {
        SCOPED_TRACE("relation type " + std::to_string(type));
        // Both start at zero, so a query that returns no list compares as null on each side.
        ULONG_PTR below = 0, through = 0;
        NTSTATUS direct = query(pdo, false, type, &below);
        NTSTATUS viaPort = query(device, true, type, &through);
        EXPECT_EQ(viaPort, direct) << StatusText(viaPort);
        auto *a = reinterpret_cast<PDEVICE_RELATIONS>(below);
        auto *b = reinterpret_cast<PDEVICE_RELATIONS>(through);
        // Either both queries gave a list or neither did; otherwise the code below would read
        // through a null pointer.
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a != nullptr) {
            ASSERT_EQ(a->Count, b->Count);
            for (ULONG i = 0; i < a->Count; i++) {
                EXPECT_EQ(a->Objects[i], b->Objects[i]);
                // Each query took its own reference on every object it returned, so the same
                // object is released once for each list.
                ObDereferenceObject(a->Objects[i]);
                ObDereferenceObject(b->Objects[i]);
            }
            // The lists belong to whoever asked, so the test frees both.
            ExFreePool(a);
            ExFreePool(b);
        }
    }
    Unplug(device);
}

}  // namespace
}  // namespace porttest
