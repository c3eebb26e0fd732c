/* The queries a driver may answer through its hooks: who completes the request, what status it
 * carries on to the stack below, and how OsVersionCode 1 differs; and the presence check a
 * target-relation query makes for a driver that watches for its device going away. */
#include "framework_fixture.h"

#include <usbioctl.h>

namespace fwtest {
namespace {

using QueryTest = FrameworkTest;

enum class HookKind { None, Answer, PassItself };

/* What the hooks do in the running case, and what they saw. */
struct HookScript {
    HookKind kind = HookKind::None;
    NTSTATUS answer = STATUS_SUCCESS;
    int calls = 0;
} g_hook;

NTSTATUS RelationsHook(FdoExtension *fdo, PIRP irp, PIO_STACK_LOCATION, BOOLEAN *complete)
{
    g_hook.calls++;
    if (g_hook.kind != HookKind::PassItself)
        return g_hook.answer;
    *complete = FALSE;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fdo->LowerDevice, irp);
}

NTSTATUS InterfaceHook(FdoExtension *, PIRP, PIO_STACK_LOCATION)
{
    g_hook.calls++;
    return g_hook.answer;
}

/* The QueryId hook owns the request. */
NTSTATUS IdHook(PDEVICE_OBJECT, PIRP irp, PIO_STACK_LOCATION)
{
    g_hook.calls++;
    return CompleteIrp(irp, g_hook.answer);
}

NTSTATUS DeviceStateHook(PDEVICE_OBJECT, PIRP, PIO_STACK_LOCATION)
{
    g_hook.calls++;
    return g_hook.answer;
}

struct QueryCase {
    const char *name;
    ULONG osVersionCode;
    UCHAR minor;
    HookKind kind;
    NTSTATUS answer;
    bool hookCalled;
    bool reachesBelow;
    NTSTATUS carriedBelow;     // the status the request carries when it reaches the stack below
    NTSTATUS status;           // its final status
};

TEST_F(QueryTest, TheHookRulesOfEachQuery)
{
    const NTSTATUS preset = STATUS_NOT_SUPPORTED;   // what the request carries when it is built
    const NTSTATUS refusal = STATUS_INVALID_PARAMETER;
    const UCHAR relations = IRP_MN_QUERY_DEVICE_RELATIONS, interface_ = IRP_MN_QUERY_INTERFACE,
                id = IRP_MN_QUERY_ID, state = IRP_MN_QUERY_PNP_DEVICE_STATE;
    const HookKind none = HookKind::None, answer = HookKind::Answer, passes = HookKind::PassItself;
    const QueryCase cases[] = {
        /* name, code, minor, hook, answer, called, below, carried below, final */
        {"relations: the hook answers", 12, relations, answer, STATUS_SUCCESS, true, false, 0, STATUS_SUCCESS},
        {"relations: the hook refuses", 12, relations, answer, refusal, true, false, 0, refusal},
        {"relations: the hook passes it on", 12, relations, passes, STATUS_SUCCESS, true, true, preset, preset},
        {"relations: no hook", 12, relations, none, 0, false, true, preset, preset},
        {"interface: an answer becomes the status", 12, interface_, answer, STATUS_SUCCESS, true, true, STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"interface: a refusal is not", 12, interface_, answer, refusal, true, true, preset, preset},
        {"id: the hook owns the request", 12, id, answer, STATUS_SUCCESS, true, false, 0, STATUS_SUCCESS},
        {"id: no hook", 12, id, none, 0, false, true, preset, preset},
        {"device state: an answer becomes the status", 12, state, answer, STATUS_SUCCESS, true, true, STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"device state: a refusal is not", 12, state, answer, refusal, true, true, preset, preset},
        {"code 1, interface: an answer completes it", 1, interface_, answer, STATUS_SUCCESS, true, false, 0,
         STATUS_SUCCESS},
        {"code 1, interface: a refusal passes it on", 1, interface_, answer, refusal, true, true, preset, preset},
        {"code 1, relations: the hook answers", 1, relations, answer, STATUS_SUCCESS, true, false, 0, STATUS_SUCCESS},
        {"code 1, id: passed on, no hook asked", 1, id, answer, STATUS_SUCCESS, false, true, preset, preset},
        {"code 1, device state: passed on, no hook asked", 1, state, answer, STATUS_SUCCESS, false, true, preset,
         preset},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersionCode);
        DriverDescriptor d = Descriptor({});
        if (c.kind != HookKind::None) {
            d.QueryDeviceRelations = RelationsHook;
            d.QueryInterface = InterfaceHook;
            d.QueryId = IdHook;
            d.QueryPnpDeviceState = DeviceStateHook;
        }
        PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(d));
        ASSERT_NE(device, nullptr);
        bool below = false;
        NTSTATUS carried = 0;
        qm71test::ScriptedDevice *lower = Lower(device);
        lower->handlers[IRP_MJ_PNP] = [&below, &carried, lower, &c](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != c.minor)
                return LowerPnp(lower, irp);
            below = true;
            carried = irp->IoStatus.Status;
            return CompleteIrp(irp, irp->IoStatus.Status);
        };
        g_hook = HookScript{c.kind, c.answer, 0};
        auto query = Send(device, IRP_MJ_PNP, c.minor, [](PIRP irp) {
            IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = BusRelations;
        });
        EXPECT_TRUE(query->done);
        EXPECT_EQ(query->status, c.status);
        EXPECT_EQ(g_hook.calls > 0, c.hookCalled);
        EXPECT_EQ(below, c.reachesBelow);
        if (c.reachesBelow) {
            EXPECT_EQ(carried, c.carriedBelow);
        }
        EXPECT_EQ(Fdo(device)->IoCount, 0);
        lower->handlers[IRP_MJ_PNP] = [lower](PDEVICE_OBJECT, PIRP irp) { return LowerPnp(lower, irp); };
        RemoveFrameworkDevice(device);
    }
}

/* The handler takes Plug and Play requests only: another major function is refused. */
TEST_F(QueryTest, ARequestOfAnotherMajorFunctionIsRefused)
{
    DriverDescriptor d = Descriptor({});
    d.Read = ORVAUSB_HandlePnp;
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(d));
    ASSERT_NE(device, nullptr);
    bool below = false;
    Lower(device)->handlers[IRP_MJ_READ] = [&below](PDEVICE_OBJECT, PIRP irp) {
        below = true;
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    auto read = Send(device, IRP_MJ_READ);
    EXPECT_TRUE(read->done);
    EXPECT_EQ(read->status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(below);
    EXPECT_EQ(Fdo(device)->IoCount, 0);
}

int g_goneReports;
VOID NoteDeviceGone(FdoExtension *) { g_goneReports++; }

/* A target-relation query checks that the device is still there first, when the driver watches
 * for it going away; OsVersionCode 1 makes no check. */
TEST_F(QueryTest, ATargetRelationQueryChecksThePresenceFirst)
{
    for (ULONG code : {12u, 1u}) {
        SCOPED_TRACE("OsVersionCode " + std::to_string(code));
        ntm::SetOsVersionCode(code);
        PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(Descriptor({})));
        ASSERT_NE(device, nullptr);
        Fdo(device)->DeviceGoneRoutine = NoteDeviceGone;
        g_goneReports = 0;
        usbsim::SurpriseUnplug(PortOf(device));
        const size_t statusQueries = PortOf(device)->Log().size();
        auto query = Send(device, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIRP irp) {
            IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
        });
        ASSERT_TRUE(query->done);
        EXPECT_EQ(g_goneReports, code == 1 ? 0 : 1);
        bool asked = false;
        std::vector<usbsim::LogEntry> log = PortOf(device)->Log();
        for (size_t i = statusQueries; i < log.size(); i++)
            asked |= log[i].kind == usbsim::EntryKind::Ioctl && log[i].ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS;
        EXPECT_EQ(asked, code != 1);
        if (NT_SUCCESS(query->status) && query->information != 0) {
            auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(query->information);
            for (ULONG i = 0; i < relations->Count; i++)
                ObDereferenceObject(relations->Objects[i]);
            ExFreePool(relations);
        }
        Fdo(device)->DeviceGoneRoutine = nullptr;
        RemoveFrameworkDevice(device);
    }
}

}  // namespace
}  // namespace fwtest
