/* The child devices: their Plug and Play states and the bus device's counters through removal,
 * query and cancel pairs, vetoes, rebalance and a failing function start; the capabilities and
 * target relation they answer; what they forward; their creation's failures and its legacy
 * naming. */
#include "bus_fixture.h"
#include "descriptor_pieces.h"

#include <windows.h>

namespace bustest {
namespace {

const char16_t *const kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
/* The device parameters of the default handset's diagnostic child. */
const char16_t *const kDiagDeviceKey = u"USB\\Vid_4d71&Pid_0701&Mi_04\\0123456789_04\\Device Parameters";

class ChildDeviceTest : public BusTest {
protected:
    /* The bus device's child counters: started, unstarted, never started, and children. */
    static std::string Counters(usbsim::Port *port)
    {
        BusExtension *bus = Bus(port);
        return "S" + std::to_string(bus->StartedChildren) + " U" + std::to_string(bus->UnstartedChildren) + " N" +
               std::to_string(bus->NeverStartedChildren) + " C" + std::to_string(bus->ChildCount);
    }

    static ULONG StateOfChild(PDEVICE_OBJECT child) { return FdoOf(child)->PnpState; }

    static bool HasNode(PDEVICE_OBJECT child) { return ntm::pnp::FindNode(child).has_value(); }
};

/* ---- Plug and Play states and counters ---- */

/* REMOVE of a child the bus still reports returns it to "added" with its device object kept; a
 * new START starts it again. */
TEST_F(ChildDeviceTest, ARemovedChildStaysAndStartsAgain)
{
    BindChildFunction();
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    EXPECT_EQ(Counters(port), "S3 U0 N0 C3");
    ASSERT_EQ(ntm::pnp::RequestDeviceRemoval(obex), STATUS_SUCCESS);
    EXPECT_EQ(ntm::pnp::FindNode(obex)->state, ntm::pnp::NodeState::Removed);
    EXPECT_EQ(ChildAt(port, 2), obex) << "the same device object";
    EXPECT_EQ(StateOfChild(obex), (ULONG)ChildAdded);
    EXPECT_EQ(FdoOf(obex)->PreviousPnpState, (ULONG)ChildRemovePending);
    EXPECT_EQ(Counters(port), "S2 U1 N1 C3");
    EXPECT_EQ(SendToChild(obex, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(StateOfChild(obex), (ULONG)ChildStarted);
    EXPECT_EQ(Counters(port), "S3 U0 N0 C3");
}

struct PairStep {
    UCHAR minor;
    NTSTATUS status;
    ChildPnpState state;
};

/* A query and its cancel restore the state the query found, and only from the state it set. */
TEST_F(ChildDeviceTest, QueryAndCancelPairsRestoreTheStateBefore)
{
    const std::vector<PairStep> steps = {
        {IRP_MN_START_DEVICE, STATUS_SUCCESS, ChildStarted},
        {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, ChildRemovePending},
        {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, ChildRemovePending},
        {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, ChildStarted},
        {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, ChildStarted},
        {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, ChildStopPending},
        {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS, ChildStopPending},
        {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, ChildStarted},
        {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, ChildStopPending},
        {IRP_MN_STOP_DEVICE, STATUS_SUCCESS, ChildStopped},
        {IRP_MN_START_DEVICE, STATUS_SUCCESS, ChildStarted},
    };
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(SendToChild(obex, IRP_MJ_PNP, steps[i].minor), steps[i].status);
        EXPECT_EQ(StateOfChild(obex), (ULONG)steps[i].state);
    }
    EXPECT_EQ(Counters(port), "S1 U2 N2 C3") << "the OBEX child counted once, the others never started";
    /* A child an interface is held on refuses the removal query. */
    FdoOf(obex)->InterfaceReferenceCount = 1;
    EXPECT_EQ(SendToChild(obex, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StateOfChild(obex), (ULONG)ChildStarted);
    FdoOf(obex)->InterfaceReferenceCount = 0;
}

/* An application's handle on the function driver above a child: the manager asks the child for
 * its target relation, and a removal is vetoed (and cancelled) until the handle is closed. */
TEST_F(ChildDeviceTest, AnOpenHandleVetoesTheRemoval)
{
    BindChildFunction();
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    std::u16string link = ntm::U16(&FdoOf(obex->AttachedDevice)->LinkName);
    ASSERT_EQ(link.compare(0, 12, u"\\DosDevices\\"), 0);
    std::u16string path = u"\\\\.\\" + link.substr(12);
    ntm::pnp::ClearIrpLog();
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const ntm::pnp::IrpRecord &target = ntm::pnp::IrpLog().back();
    EXPECT_EQ(target.name, "QUERY_DEVICE_RELATIONS(TargetDeviceRelation)");
    EXPECT_EQ(target.pdo, obex);
    EXPECT_EQ(target.status, STATUS_SUCCESS);

    ntm::pnp::ClearIrpLog();
    EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(obex), STATUS_DEVICE_BUSY);
    EXPECT_EQ(ntm::pnp::IrpNames(obex), (std::vector<std::string>{"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"}));
    EXPECT_EQ(ntm::pnp::FindNode(obex)->state, ntm::pnp::NodeState::Started);
    EXPECT_EQ(StateOfChild(obex), (ULONG)ChildStarted);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(obex), STATUS_SUCCESS);
    EXPECT_EQ(StateOfChild(obex), (ULONG)ChildAdded);
}

/* A rebalance stops and starts a child through its stack; the usage notification of a paging,
 * hibernation or dump file is refused. */
TEST_F(ChildDeviceTest, RebalanceAndUsageNotifications)
{
    BindChildFunction();
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT modem = ChildAt(port, 0);
    ASSERT_NE(modem, nullptr);
    ntm::pnp::ClearIrpLog();
    ASSERT_EQ(ntm::pnp::Rebalance(modem), STATUS_SUCCESS);
    EXPECT_EQ(ntm::pnp::IrpNames(modem),
              (std::vector<std::string>{"QUERY_STOP_DEVICE", "STOP_DEVICE", "START_DEVICE"}));
    EXPECT_EQ(StateOfChild(modem), (ULONG)ChildStarted);
    EXPECT_EQ(FdoOf(modem)->PreviousPnpState, (ULONG)ChildStopped);
    EXPECT_EQ(Counters(port), "S3 U0 N0 C3");
    for (DEVICE_USAGE_NOTIFICATION_TYPE type : {DeviceUsageTypePaging, DeviceUsageTypeHibernation, DeviceUsageTypeDumpFile})
        EXPECT_EQ(ntm::pnp::NotifyDeviceUsage(modem, type, true), STATUS_UNSUCCESSFUL) << type;
}

/* The counters follow each child's own start once: a function whose start fails gets its REMOVE
 * without the state query, a rebalance stops and starts, a surprise-removed child comes back
 * when the bus is asked again, and the last started child's going signals the event. */
TEST_F(ChildDeviceTest, TheCountersFollowEachChildsStartOnce)
{
    BindChildFunction();
    ntm::reg::SetDword(std::u16string(kEnumRoot) + kDiagDeviceKey, u"FailStart" /* the test function driver fails its start */, 1);
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    PDEVICE_OBJECT modem = ChildAt(port, 0), obex = ChildAt(port, 2), diag = ChildAt(port, 4);
    ASSERT_NE(diag, nullptr);
    EXPECT_EQ(ntm::pnp::FindNode(diag)->state, ntm::pnp::NodeState::StartFailed);
    EXPECT_EQ(ntm::pnp::IrpNames(diag, IRP_MJ_PNP).back(), "REMOVE_DEVICE");
    EXPECT_EQ(StateOfChild(diag), (ULONG)ChildAdded);
    EXPECT_EQ(Counters(port), "S2 U1 N1 C3") << "after start";

    ASSERT_EQ(ntm::pnp::Rebalance(modem), STATUS_SUCCESS);
    EXPECT_EQ(Counters(port), "S2 U1 N1 C3") << "after a rebalance";

    ntm::pnp::SurpriseRemoveDevice(obex);
    EXPECT_FALSE(HasNode(obex));
    EXPECT_EQ(ChildAt(port, 2), obex) << "the bus still has it";
    EXPECT_EQ(StateOfChild(obex), (ULONG)ChildAdded);
    EXPECT_EQ(bus->SuspendStateCode, (ULONG)SuspendStateDeviceGone);
    EXPECT_EQ(Counters(port), "S1 U2 N2 C3") << "after one child's surprise removal";

    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    ASSERT_TRUE(HasNode(obex));
    EXPECT_EQ(ntm::pnp::FindNode(obex)->state, ntm::pnp::NodeState::Started);
    EXPECT_EQ(Counters(port), "S2 U1 N1 C3") << "after its restart";

    EXPECT_EQ(KeReadStateEvent(&bus->NoStartedChildrenEvent), 0);
    ASSERT_EQ(ntm::pnp::RequestDeviceRemoval(modem), STATUS_SUCCESS);
    ASSERT_EQ(ntm::pnp::RequestDeviceRemoval(obex), STATUS_SUCCESS);
    EXPECT_EQ(Counters(port), "S0 U3 N3 C3");
    EXPECT_NE(KeReadStateEvent(&bus->NoStartedChildrenEvent), 0) << "no started child is left";
}

/* ---- Capabilities and target relation ---- */

struct CapabilityCase {
    const char *name;
    ULONG number;                          /* the function's first interface */
    ULONG os;
    ULONG removableChildren;
    DEVICE_POWER_STATE sleep[3];           /* what the bus device's stack answers for S1 to S3 */
    bool hidden;                           /* the function's NoDisplayInUI */
    NTSTATUS status;
    bool edited;                           /* the child's edits apply */
    bool removable;
    DEVICE_POWER_STATE suspendState;
};

/* The bus device's stack fills the record; the child clears ejection, latencies, silent install
 * and surprise-removal approval, reports its interface as Address and no UI number, removable by
 * RemovableChildren (never from code 12 on), and keeps its suspend state from S1 to S3. */
TEST_F(ChildDeviceTest, TheCapabilitiesAChildReports)
{
    const CapabilityCase cases[] = {
        {"interface 2", 2, 5, 1, {PowerDeviceD2, PowerDeviceD3, PowerDeviceD3}, false, STATUS_SUCCESS, true, true,
         PowerDeviceD2},
        {"interface 4, hidden", 4, 5, 1, {PowerDeviceD1, PowerDeviceD1, PowerDeviceD3}, true, STATUS_SUCCESS, true, true,
         PowerDeviceD1},
        {"all D3", 2, 5, 1, {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3}, false, STATUS_SUCCESS, true, true,
         PowerDeviceD2},
        {"D0 is no suspend state", 2, 5, 1, {PowerDeviceD3, PowerDeviceD0, PowerDeviceD3}, false, STATUS_SUCCESS, true,
         true, PowerDeviceD2},
        {"RemovableChildren 0", 2, 5, 0, {PowerDeviceD2, PowerDeviceD2, PowerDeviceD2}, false, STATUS_SUCCESS, true,
         false, PowerDeviceD2},
        {"code 12", 2, 12, 1, {PowerDeviceD2, PowerDeviceD2, PowerDeviceD2}, false, STATUS_SUCCESS, true, false,
         PowerDeviceD2},
        {"the legacy code", 2, 1, 1, {PowerDeviceD2, PowerDeviceD2, PowerDeviceD2}, false, STATUS_SUCCESS, false, false,
         PowerDeviceUnspecified},
        {"a failing stack", 2, 5, 1, {PowerDeviceD2, PowerDeviceD2, PowerDeviceD2}, false, STATUS_IO_DEVICE_ERROR, false,
         false, PowerDeviceUnspecified},
    };
    usbsim::Port *port = PlugHandset();
    DriverGlobals *globals = Fdo(port)->Globals;
    const ULONG savedOs = globals->OsVersionCode;
    for (const CapabilityCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT child = ChildAt(port, c.number);
        ASSERT_NE(child, nullptr);
        DEVICE_CAPABILITIES &answer = port->Capabilities();
        answer.EjectSupported = 1;
        answer.SilentInstall = 1;
        answer.Removable = 1;
        answer.D1Latency = answer.D2Latency = answer.D3Latency = 100;
        for (int s = 0; s < 3; s++)
            answer.DeviceState[PowerSystemSleeping1 + s] = c.sleep[s];
        if (!NT_SUCCESS(c.status))
            port->FailCapabilities(c.status);
        Fdo(port)->RemovableChildren = c.removableChildren;
        static_cast<FunctionRecord *>(FdoOf(child)->DriverExtension)->NoDisplayInUI = c.hidden ? 1 : 0;
        FdoOf(child)->SuspendDeviceState = PowerDeviceUnspecified;
        globals->OsVersionCode = c.os;
        DEVICE_CAPABILITIES caps = {};
        caps.Size = sizeof caps;
        caps.Version = 1;
        caps.Address = caps.UINumber = 0x12345678;
        NTSTATUS status = SendToChild(child, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION sp) {
            sp->Parameters.DeviceCapabilities.Capabilities = &caps;
        });
        globals->OsVersionCode = savedOs;
        port->FailCapabilities(STATUS_SUCCESS);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(FdoOf(child)->SuspendDeviceState, (ULONG)c.suspendState);
        if (!NT_SUCCESS(status))
            continue;
        if (!c.edited) {
            EXPECT_EQ(caps.EjectSupported, 1u) << "as the stack left it";
            continue;
        }
        EXPECT_EQ(caps.EjectSupported, 0u);
        EXPECT_EQ(caps.SilentInstall, 0u);
        EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
        EXPECT_EQ(caps.D1Latency + caps.D2Latency + caps.D3Latency, 0u);
        EXPECT_EQ(caps.Removable, c.removable ? 1u : 0u);
        EXPECT_EQ(caps.Address, c.number);
        EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu);
        EXPECT_EQ(caps.NoDisplayInUI, c.hidden ? 1u : 0u);
    }
}

/* TargetDeviceRelation: a list of one, the child itself, referenced; a list already in the
 * request is dropped with its reference; other relations keep the request's status. */
TEST_F(ChildDeviceTest, TheTargetRelationIsTheChildItself)
{
    usbsim::Port *port = PlugHandset();
    usbsim::Port *other = Plug(MakeDevice({desc::Config(1).Interface(0, 0, 0xFF, 0, 0).Build()}));
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    auto query = [&](DEVICE_RELATION_TYPE type, bool placed, ULONG_PTR *information) {
        PIRP irp = ntm::BuildIrp(obex, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
        IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = type;
        if (placed) {
            auto *list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), 'lerT'));
            list->Count = 1;
            list->Objects[0] = other->Pdo();
            ObReferenceObject(other->Pdo());
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
        }
        return ntm::SendIrpSyncTo(obex, irp, information);
    };
    for (bool placed : {false, true}) {
        SCOPED_TRACE(placed ? "a list placed" : "no list");
        ULONG_PTR information = 0;
        ASSERT_EQ(query(TargetDeviceRelation, placed, &information), STATUS_SUCCESS);
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        ASSERT_NE(relations, nullptr);
        EXPECT_EQ(relations->Count, 1u);
        EXPECT_EQ(relations->Objects[0], obex);
        ObDereferenceObject(relations->Objects[0]);
        ExFreePool(relations);
        EXPECT_EQ(ntm::PoolBlocksInUse('lerT'), 0u);
    }
    ULONG_PTR information = 0;
    ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
    EXPECT_EQ(query(TargetDeviceRelation, true, &information), STATUS_INSUFFICIENT_RESOURCES);
    ntm::ClearPoolFailures();
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(query(RemovalRelations, false, &information), STATUS_NOT_SUPPORTED);
}

/* ---- What a child forwards ---- */

/* Device control, internal control and every other major function go to the bus device itself
 * (which refuses file requests and sends the rest to the hub); a create is refused; interface
 * and bus-information queries go down the bus device's stack; the legacy bus query is answered
 * as it came. */
TEST_F(ChildDeviceTest, WhatAChildForwards)
{
    usbsim::Port *port = PlugHandset();
    PDEVICE_OBJECT obex = ChildAt(port, 2);
    ASSERT_NE(obex, nullptr);
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x931, METHOD_BUFFERED, FILE_ANY_ACCESS);
    usbsim::ClearLog();
    EXPECT_EQ(SendToChild(obex, IRP_MJ_DEVICE_CONTROL, 0,
                          [&](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceIoControl.IoControlCode = code; }),
              STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(port->Log().size(), 1u);
    EXPECT_EQ(port->Log()[0].ioctl, code);
    ULONG bits = 0;
    EXPECT_EQ(SendToChild(obex, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
                          [&](PIO_STACK_LOCATION sp) {
                              sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
                              sp->Parameters.Others.Argument1 = &bits;
                          }),
              STATUS_SUCCESS);
    EXPECT_NE(bits & USBD_PORT_CONNECTED, 0u);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CLEANUP})
        EXPECT_EQ(SendToChild(obex, major, 0), STATUS_INVALID_PARAMETER) << (int)major;

    ULONG_PTR information = 0;
    ASSERT_EQ(SendToChild(obex, IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &information), STATUS_SUCCESS);
    ASSERT_NE(information, 0u) << "the hub's answer";
    ExFreePool(reinterpret_cast<PVOID>(information));
    usbsim::ClearLog();
    EXPECT_EQ(SendToChild(obex, IRP_MJ_PNP, IRP_MN_QUERY_LEGACY_BUS_INFORMATION), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(port->Log().empty()) << "answered by the child";
}

/* ---- Creation ---- */

/* Without the support driver's lookup the child walks the bus device's stack itself; either way
 * its lower device is the top of that stack, referenced, and its stack one deeper. */
TEST_F(ChildDeviceTest, TheLowerDeviceWithAndWithoutTheLookup)
{
    for (bool lookup : {true, false}) {
        SCOPED_TRACE(lookup ? "the lookup" : "the stack walk");
        if (!lookup)
            ntm::InjectFailureAlways("ORVAWH_FindIoGetAttachedDeviceReference", STATUS_NOT_FOUND);
        usbsim::Port *port = PlugHandset();
        ntm::ClearInjectedFailures();
        ASSERT_EQ(Children(port).size(), 3u);
        for (PDEVICE_OBJECT child : Children(port)) {
            EXPECT_EQ(FdoOf(child)->LowerDevice, BusDevice(port));
            EXPECT_EQ(child->StackSize, BusDevice(port)->StackSize + 1);
            EXPECT_EQ(FdoOf(child)->Pdo, BusDevice(port)) << "the parent";
            EXPECT_EQ(child->Characteristics & FILE_DEVICE_SECURE_OPEN, (ULONG)FILE_DEVICE_SECURE_OPEN);
            EXPECT_NE(child->Flags & DO_POWER_PAGABLE, 0u);
            EXPECT_EQ(child->Flags & DO_DEVICE_INITIALIZING, 0u);
        }
        Unplug(port);
    }
}

/* A child whose trace ring cannot be had is not made (its device object deleted again) and the
 * relations report none; the next query makes every child. */
TEST_F(ChildDeviceTest, AChildWithoutItsTraceRingIsNotMade)
{
    values_[u"TestMode"] = 1;
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    bus->TestMode = 0;
    FunctionRecord *modem = bus->FunctionList->FirstChild;
    ntm::FailPoolAllocation(1, FRAMEWORK_TRACE_TAG);
    EXPECT_EQ(AtPassive([&] { return ORVACDCBUS_CreateChildPdo(bus, modem); }), STATUS_INSUFFICIENT_RESOURCES);
    ntm::ClearPoolFailures();
    EXPECT_EQ(modem->ChildDevice, nullptr);
    EXPECT_EQ(BusDevice(port)->DriverObject->DeviceObject, BusDevice(port)) << "no other device object";
    EXPECT_EQ(Counters(port), "S0 U0 N0 C0");

    ntm::FailPoolAllocation(1, FRAMEWORK_TRACE_TAG);
    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    ntm::ClearPoolFailures();
    EXPECT_TRUE(Children(port).empty()) << "the failed creation reports none";
    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    EXPECT_EQ(Children(port).size(), 3u);
    EXPECT_EQ(Counters(port), "S0 U3 N3 C3");
}

/* On the legacy code the children carry names of their own, the bus device's with the
 * interface number, and answer no device texts. */
TEST_F(ChildDeviceTest, OnTheLegacyCodeChildrenAreNamedAndHaveNoTexts)
{
    values_[u"TestMode"] = 1;
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    DriverGlobals *globals = Fdo(port)->Globals;
    const std::u16string busName = ntm::U16(&Fdo(port)->DeviceName);
    globals->OsVersionCode = OS_VERSION_LEGACY;
    bus->TestMode = 0;
    IoInvalidateDeviceRelations(port->Pdo(), BusRelations);
    ntm::RunUntil([] { return ntm::pnp::Idle(); });
    std::vector<PDEVICE_OBJECT> children = Children(port);
    ASSERT_EQ(children.size(), 3u);
    const char16_t *suffixes[] = {u"_000", u"_002", u"_004"};
    for (size_t i = 0; i < children.size(); i++) {
        EXPECT_EQ(ntm::DeviceName(children[i]), busName + suffixes[i]);
        EXPECT_EQ(children[i]->Characteristics & FILE_AUTOGENERATED_DEVICE_NAME, 0u);
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(children[i]);
        ASSERT_TRUE(node.has_value());
        EXPECT_TRUE(node->description.empty());
        EXPECT_TRUE(node->location.empty());
    }
    usbsim::ClearLog();
    EXPECT_EQ(SendToChild(children[1], IRP_MJ_PNP, IRP_MN_QUERY_LEGACY_BUS_INFORMATION), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(port->Log().empty()) << "passed down the bus device's stack";
    globals->OsVersionCode = ntm::OsVersionCode();
}

}  // namespace
}  // namespace bustest
