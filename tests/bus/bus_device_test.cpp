/* The bus device on the default handset: what AddDevice and the start make of it, the requests
 * it refuses or passes down, the failures of its creation and the values its start reads. */
#include "bus_fixture.h"

#include <usbdlib.h>
#include <usbioctl.h>
#include <windows.h>

#include <algorithm>

namespace bustest {
namespace {

using BusDeviceTest = BusTest;
using usbsim::Fault;
using usbsim::Match;

// Gives the address of the entry in the driver's own list, not a copy; the first test compares
// this address with the registered one, which a copy of equal value would fail.
const GUID *InterfaceClassOf(ULONG index) { return BusInterfaceList.Guids[index]; }

// Sums the enabled interfaces of each class in the bus list, over the whole system and not for one
// port. With one handset plugged in, three classes give 3, and 0 means that no device has one
// enabled.
size_t EnabledInterfaces()
{
    size_t n = 0;
    for (ULONG i = 0; i < BusInterfaceList.Count; i++)
        n += ntm::pnp::DeviceInterfaces(*InterfaceClassOf(i)).size();
    return n;
}

/* Whether a failure injected for the tag is still to come: a probe allocation meets it. */
bool PoolFailureStillPending(ULONG tag, int probes)
{
    // Each probe counts as one more allocation of the tag, so it uses up the injected failure if
    // the plug made too few to reach it. A probe that succeeds is freed at once and leaves the
    // block count unchanged. The number of probes must be at least the number of allocations still
    // to go, or a pending failure is missed.
    for (int i = 0; i < probes; i++) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
        if (block == nullptr)
            return true;
        ExFreePoolWithTag(block, tag);
    }
    return false;
}

// Blocks in use under the four tags that the leak checks cover. They are added up because the
// tests expect zero, and a sum of counts is zero only if every one of them is.
size_t FrameworkPool()
{
    return ntm::PoolBlocksInUse(FRAMEWORK_POOL_TAG) + ntm::PoolBlocksInUse(FRAMEWORK_STRING_TAG) +
           ntm::PoolBlocksInUse(FRAMEWORK_TRACE_TAG) + ntm::PoolBlocksInUse(LOOKUP_CONTEXT_POOL_TAG);
}

TEST_F(BusDeviceTest, TheHandsetGetsItsNamesInterfacesConfigurationAndFunctions)
{
    usbsim::Port *port = PlugHandset();
    ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
    FdoExtension *fdo = Fdo(port);
    BusExtension *bus = Bus(port);
    ASSERT_NE(bus, nullptr);

    // The device name counts from 000 and the link from 001, so the first bus device has different
    // numbers in its two names.
    EXPECT_EQ(ntm::DeviceName(BusDevice(port)), u"\\Device\\qm71b000");
    EXPECT_EQ(ntm::LinkTarget(u"\\DosDevices\\qm71b001"), u"\\Device\\qm71b000");
    EXPECT_EQ(qm71test::W(bus->ParentInstanceId), u"0123456789");
    EXPECT_EQ(bus->BusDevice, BusDevice(port));
    EXPECT_EQ(bus->BusFdo, fdo);
    EXPECT_NE(BusDevice(port)->Flags & DO_POWER_PAGABLE, 0u);
    EXPECT_EQ(bus->Serializer.Target, BusDevice(port));
    EXPECT_EQ(bus->Serializer.DpcCompletion, FALSE);

    ASSERT_NE(fdo->InterfaceRegistrations, nullptr);
    ASSERT_EQ(fdo->InterfaceRegistrations->Count, 3u);
    for (ULONG i = 0; i < 3; i++) {
        // Compares pointers: the registration refers to the entry of the static list itself, at
        // the same index.
        EXPECT_EQ(fdo->InterfaceRegistrations->Entries[i].Guid, InterfaceClassOf(i)) << "registered in list order";
        std::vector<ntm::pnp::InterfaceInfo> enabled = ntm::pnp::DeviceInterfaces(*InterfaceClassOf(i));
        ASSERT_EQ(enabled.size(), 1u);
        EXPECT_EQ(enabled[0].pdo, port->Pdo());
        EXPECT_EQ(enabled[0].referenceString, u"");
    }

    EXPECT_EQ(port->Dev().Configuration(), 1);
    // Checks the address of the table row. The configuration value alone could not tell a choice
    // made by the binding table from another way to reach configuration 1.
    EXPECT_EQ(fdo->BoundBinding, &BusBindings[0]) << "the binding row selected the configuration";
    EXPECT_EQ(fdo->Tree->SelectedConfiguration->ConfigurationValue, 1);
    // Interfaces joined by a plus sign share one function record, so five interfaces make three
    // records here.
    EXPECT_EQ(ListText(bus->FunctionList), "0+1:k1, 2+3:k1, 4:k1");
    EXPECT_EQ(bus->StartStatus, STATUS_SUCCESS);

    Unplug(port);
    EXPECT_EQ(EnabledInterfaces(), 0u) << "disabled with the device";
}

TEST_F(BusDeviceTest, TheSerializerCompletesInItsDpcWithTheWorkaround)
{
    // The value has to be in place before the plug, because the serializer is checked as the plug
    // leaves it.
    values_[u"EnableRndisBug12630Workaround"] = 1;
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    EXPECT_EQ(Bus(port)->Serializer.DpcCompletion, TRUE);
}

/* Create, close, cleanup, read and write are no requests for the bus device. */
TEST_F(BusDeviceTest, FileRequestsAreRefused)
{
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    bool done = false;
    HANDLE handle = nullptr;
    DWORD error = 0;
    // The open runs on a thread of its own while the test drives the kernel model until it is
    // done. The lambda writes to the locals by reference, so the test must not go on before done
    // is set.
    ntm::StartThread("application", [&] {
        handle = CreateFileW(L"\\\\.\\qm71b001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        error = GetLastError();
        done = true;
    });
    ASSERT_TRUE(ntm::RunUntil([&] { return done; }));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    // The Win32 form of STATUS_INVALID_PARAMETER, the status that the other file requests below
    // return directly.
    EXPECT_EQ(error, (DWORD)ERROR_INVALID_PARAMETER);

    const UCHAR majors[] = {IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE};
    for (UCHAR major : majors) {
        SCOPED_TRACE(major);
        // Cleared for each major function, so that the empty log below speaks for this request
        // alone and not for the plug or an earlier round.
        usbsim::ClearLog();
        EXPECT_EQ(SendToBus(port, major, 0), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(port->Log().empty()) << "nothing reaches the hub";
    }
}

/* Device control and internal device control travel to the hub as they came. */
TEST_F(BusDeviceTest, ControlRequestsReachTheHubUnchanged)
{
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    // A code the hub does not implement: its refusal proves that the request got there, where a
    // known code could have been answered on the way.
    const ULONG customCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x931, METHOD_BUFFERED, FILE_ANY_ACCESS);
    usbsim::ClearLog();
    EXPECT_EQ(SendToBus(port, IRP_MJ_DEVICE_CONTROL, 0,
                        [&](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceIoControl.IoControlCode = customCode; }),
              STATUS_INVALID_DEVICE_REQUEST)
        << "the hub's own answer";
    // Exactly one entry means that the bus device neither swallowed the request nor sent one of
    // its own beside it. The major function and the code are then compared to show that it was not
    // rewritten.
    ASSERT_EQ(port->Log().size(), 1u);
    EXPECT_EQ(port->Log()[0].major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(port->Log()[0].ioctl, customCode);

    usbsim::ClearLog();
    ULONG bits = 0;
    EXPECT_EQ(SendToBus(port, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
                        [&](PIO_STACK_LOCATION sp) {
                            sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
                            // The hub writes the port status through this pointer, so the
                            // connected bit in the local variable shows that the argument came
                            // through as well as the code.
                            sp->Parameters.Others.Argument1 = &bits;
                        }),
              STATUS_SUCCESS);
    EXPECT_NE(bits & USBD_PORT_CONNECTED, 0u);

    URB urb = {};
    UCHAR descriptor[18] = {};
    // Asks for the whole device descriptor, which is 18 bytes long, into a local buffer. The URB
    // and the buffer stay valid because SendToBus hands back the final status before they go out
    // of scope.
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, descriptor, nullptr, sizeof descriptor, nullptr);
    usbsim::ClearLog();
    EXPECT_EQ(SendToBus(port, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
                        [&](PIO_STACK_LOCATION sp) {
                            sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
                            sp->Parameters.Others.Argument1 = &urb;
                        }),
              STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> reads = Urbs(port, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].requestedLength, 18u);
    EXPECT_EQ(descriptor[0], 18);
    // The vendor ID is stored low byte first at offsets 8 and 9 of a device descriptor.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, usbsim::kHandsetVendorId);
}

struct FillerCase {
    const char *name;
    // Writes the registry values of a row under the driver key it is given; null leaves the key as
    // it is.
    std::function<void(const std::u16string &key)> values;
    const char *list;
};

/* The scenario's FakeMissingInterfaces fills the gaps of the interface numbering. */
TEST_F(BusDeviceTest, TheScenariosFillerSwitchFillsGapsInTheNumbering)
{
    // The Scenario value picks the subkey: with 3, the switch is read from Scenario_3. The row
    // with 2 sets the same switch in Scenario_3, which is then not the selected one and has no
    // effect.
    const FillerCase cases[] = {
        {"no scenario", nullptr, "0:k0, 2:k0"},
        {"the scenario's switch",
         [](auto &k) {
             ntm::reg::SetDword(k + u"\\Scenarios", u"Scenario", 3);
             ntm::reg::SetDword(k + u"\\Scenarios\\Scenario_3", u"FakeMissingInterfaces", 1);
         },
         "0:k0, 1!:k0"},
        {"another scenario's switch",
         [](auto &k) {
             ntm::reg::SetDword(k + u"\\Scenarios", u"Scenario", 2);
             ntm::reg::SetDword(k + u"\\Scenarios\\Scenario_3", u"FakeMissingInterfaces", 1);
         },
         "0:k0, 2:k0"},
        {"the switch off",
         [](auto &k) {
             ntm::reg::SetDword(k + u"\\Scenarios", u"Scenario", 3);
             ntm::reg::SetDword(k + u"\\Scenarios\\Scenario_3", u"FakeMissingInterfaces", 0);
         },
         "0:k0, 2:k0"},
    };
    // Interfaces 0 and 2 leave a single gap at 1, the number a filler has to take.
    Bytes numbered = desc::Config(1)
                         .Interface(0, 0, 0xFF, 0, 0)
                         .Endpoint(0x81, desc::kBulk, 64)
                         .Interface(2, 0, 0xFF, 0, 0)
                         .Endpoint(0x82, desc::kBulk, 64)
                         .Build();
    for (const FillerCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before the plug, as the switch is looked at while the device is being
        // added and started.
        prepareKey_ = c.values;
        usbsim::Port *port = Plug(MakeDevice({numbered}));
        ASSERT_NE(Bus(port), nullptr);
        const BOOLEAN filled = Fdo(port)->FakeMissingInterfaces;
        std::string list = ListText(Bus(port)->FunctionList);
        if (filled) {
            // Looks the filler up by its number in the interface tree, separately from the
            // function list, so that both places are known to hold it.
            InterfaceNode *filler = ORVACDCBUS_FindInterfaceNode(BusDevice(port), nullptr, 1);
            ASSERT_NE(filler, nullptr);
            EXPECT_EQ(filler->Fake, 1);
            EXPECT_EQ(filler->Settings->Descriptor->bInterfaceClass, FILLER_INTERFACE_CLASS);
            EXPECT_EQ(list, "0:k0, 1!:k0, 2:k0") << "the filler gets no child: its DisableIfc is absent";
        } else {
            EXPECT_EQ(list, "0:k0, 2:k0");
        }
        // The row's text serves only as a flag here: an entry with "1!" means that the switch is
        // expected to be on. The list itself is compared in the branches above.
        EXPECT_EQ(filled, std::string(c.list).find("1!") != std::string::npos ? TRUE : FALSE);
        Unplug(port);
    }
}

struct AddFailureCase {
    const char *name;
    // Runs during the plug with the new port, early enough for a failure or a changed property
    // answer to meet the device's creation.
    std::function<void(usbsim::Port *)> inject;
    bool added;          /* AddDevice still succeeds */
    // Meaningful only if the device is added; a row that fails has no extension left in which to
    // look.
    bool registered;     /* the bus device is in an instance ring */
};

/* Every step of the device-added hook that can fail leaves nothing behind; a registry that cannot
 * be had leaves the device unregistered. */
TEST_F(BusDeviceTest, AFailingDeviceAddedStepLeavesNothing)
{
    // The number given to InjectFailure picks the call that fails. Failing the second or third
    // registration, and not the first, leaves earlier registrations that have to be undone, which
    // is what these rows are about.
    const AddFailureCase cases[] = {
        {"the second interface class cannot be registered",
         [](usbsim::Port *) { ntm::InjectFailure("IoRegisterDeviceInterface", 2, STATUS_INSUFFICIENT_RESOURCES); },
         false, false},
        {"the third interface class cannot be registered",
         [](usbsim::Port *) { ntm::InjectFailure("IoRegisterDeviceInterface", 3, STATUS_OBJECT_NAME_INVALID); },
         false, false},
        {"an empty driver key name",
         [](usbsim::Port *p) { ntm::pnp::SetDevicePropertyAnswer(p->Pdo(), DevicePropertyDriverKeyName, {}); }, false,
         false},
        {"no registry extension: added unregistered",
         [](usbsim::Port *) { ntm::InjectFailure("IoAllocateDriverObjectExtension", 1, STATUS_INSUFFICIENT_RESOURCES); },
         true, false},
        {"nothing fails", nullptr, true, true},
    };
    for (const AddFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::Port *port = PlugHandset(usbsim::HandsetOptions(), c.inject);
        // Disarms whatever the plug did not use up, so that it cannot hit the next row.
        ntm::ClearInjectedFailures();
        EXPECT_EQ(StateOf(port), c.added ? ntm::pnp::NodeState::Started : ntm::pnp::NodeState::AddFailed);
        if (c.added) {
            ASSERT_NE(Bus(port), nullptr);
            // A device in an instance ring has a next link, and one that was never registered
            // keeps it null.
            EXPECT_EQ(Bus(port)->InstanceNext != nullptr, c.registered);
            EXPECT_EQ(EnabledInterfaces(), 3u);
        } else {
            EXPECT_EQ(BusDevice(port), nullptr);
            EXPECT_EQ(EnabledInterfaces(), 0u) << "what was enabled is disabled again";
            // Checked before the unplug: the failed AddDevice has to release its own blocks and
            // cannot leave them to the removal.
            EXPECT_EQ(FrameworkPool(), 0u);
        }
        Unplug(port);
        EXPECT_EQ(FrameworkPool(), 0u);
        EXPECT_EQ(ntm::PoolBlocksInUse(ntm::MakeTag("RtlS")), 0u);
    }
}

/* Each allocation of the framework's tag during the plug fails in turn: the device is not added,
 * or not started, and nothing stays. */
TEST_F(BusDeviceTest, AFailedAllocationAtAnyStepOfTheAddLeavesNothing)
{
    // The loop fails allocation 1, then 2, and so on, with a new handset each time. It ends at the
    // first n that the plug does not reach, since every allocation has then had its turn.
    int addFailures = 0;
    bool clean = false;
    for (int n = 1; n < 200 && !clean; n++) {
        SCOPED_TRACE(n);
        usbsim::Port *port =
            PlugHandset(usbsim::HandsetOptions(), [n](usbsim::Port *) { ntm::FailPoolAllocation(n, FRAMEWORK_POOL_TAG); });
        const ntm::pnp::NodeState state = StateOf(port);
        // The probes have to run before the failures are cleared, or a pending one could not be
        // seen. With n at most 199, 200 probes suffice even if the plug made no allocation of the
        // tag.
        clean = PoolFailureStillPending(FRAMEWORK_POOL_TAG, 200);
        ntm::ClearPoolFailures();
        // Started is allowed too: in the last round the plug never meets the failure.
        EXPECT_TRUE(state == ntm::pnp::NodeState::Started || state == ntm::pnp::NodeState::AddFailed ||
                    state == ntm::pnp::NodeState::StartFailed)
            << ntm::pnp::NodeStateName(state);
        // Only a failed add must have an empty pool at this point. A device whose start failed is
        // still present with its extension, so its pool is checked after the unplug.
        if (state == ntm::pnp::NodeState::AddFailed) {
            addFailures++;
            EXPECT_EQ(FrameworkPool(), 0u);
        }
        Unplug(port);
        EXPECT_EQ(FrameworkPool(), 0u);
    }
    // Guards the upper bound: if all 199 rounds met their failure, the later steps of the plug
    // would have gone untested without any other sign.
    EXPECT_TRUE(clean) << "the plug should end without meeting the failure";
    // A lower bound, so that the test does not pass merely because the failures missed AddDevice;
    // it leaves room for the number of allocations to change.
    EXPECT_GE(addFailures, 5) << "globals, parameters, capabilities, record, request, registration, name, node";
}

/* ---- The start ---- */

struct StartValueCase {
    const char16_t *name;
    // A pointer to member, so that one loop can check each value in the field that belongs to its
    // name.
    ULONG BusExtension::*field;
};

TEST_F(BusDeviceTest, TheStartReadsTheDriverWideValuesAndKeepsTestMode)
{
    const StartValueCase fields[] = {
        {u"IdDescriptorHashPolicy", &BusExtension::IdDescriptorHashPolicy},
        {u"MultipleInstancePolicy", &BusExtension::MultipleInstancePolicy},
        {u"DisableCR7900", &BusExtension::DisableCR7900},
        {u"EnableChildPerTAMode", &BusExtension::EnableChildPerTAMode},
        {u"EnableCR9111", &BusExtension::EnableCR9111},
    };
    // TestMode gets 1 and the others 2, so a value that lands in the wrong field of the two groups
    // is noticed.
    values_[u"TestMode"] = 1;
    for (const StartValueCase &f : fields)
        values_[f.name] = 2;
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->TestMode, 1u);
    for (const StartValueCase &f : fields)
        EXPECT_EQ(bus->*f.field, 2u) << ntm::Narrow(f.name);
    // The address is kept to show after the restart that the list is the same object and not an
    // equal one built anew.
    FunctionRecord *list = bus->FunctionList;

    const std::u16string key = DriverKeyOf(port);
    ntm::reg::DeleteValue(key, u"TestMode");
    for (const StartValueCase &f : fields)
        ntm::reg::DeleteValue(key, f.name);
    // A value of the wrong type in place of the deleted one: the read must not take it, and the
    // field has to end as 0 like those whose values are absent.
    ntm::reg::SetString(key, u"EnableCR9111", u"not a number");
    // Stops and starts the device without removing it, so the extension behind the bus pointer
    // stays the same and can show what a second start keeps or clears.
    ASSERT_EQ(ntm::pnp::Rebalance(port->Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started);
    // The value is no longer in the registry, so the 1 can only come from the first start; the
    // other fields lose theirs.
    EXPECT_EQ(bus->TestMode, 1u) << "kept from the earlier start";
    for (const StartValueCase &f : fields)
        EXPECT_EQ(bus->*f.field, 0u) << ntm::Narrow(f.name) << ": cleared before its read";
    EXPECT_EQ(bus->FunctionList, list) << "a restart keeps the list";
}

/* On OsVersionCode 1 the start is refused, once the values have been read. */
TEST_F(BusDeviceTest, TheStartIsRefusedOnTheLegacySystemAfterTheReads)
{
    usbsim::Port *port = PlugHandset();
    BusExtension *bus = Bus(port);
    ASSERT_NE(bus, nullptr);
    // Written after the plug, so that the values can reach the fields only through the direct call
    // of the start below.
    ntm::reg::SetDword(DriverKeyOf(port), u"EnableCR9111", 5);
    ntm::reg::SetDword(DriverKeyOf(port), u"TestMode", 1);
    DriverGlobals *globals = Fdo(port)->Globals;
    // Changed only around the call: the handset has already started on the ordinary code, and the
    // real code is put back before anything else runs on these globals.
    globals->OsVersionCode = OS_VERSION_LEGACY;
    NTSTATUS status = AtPassive([&] { return ORVACDCBUS_StartDevice(BusDevice(port)); });
    globals->OsVersionCode = ntm::OsVersionCode();
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    // The 5 proves the order of the steps: had the start refused first, the field would still hold
    // what the plug left in it.
    EXPECT_EQ(bus->EnableCR9111, 5u);
    EXPECT_EQ(bus->TestMode, 1u);
}

class LegacyBusTest : public BusTest {
public:
    // The constructor runs before the fixture's SetUp, so the code is in place before a test plugs
    // anything in.
    LegacyBusTest() { boot_.osVersionCode = OS_VERSION_LEGACY; }
};

TEST_F(LegacyBusTest, TheHandsetDoesNotStartOnTheLegacySystem)
{
    // Drops the records of earlier devices, so that the search below deals with this plug.
    ntm::pnp::ClearIrpLog();
    usbsim::Port *port = PlugHandset();
    EXPECT_EQ(StateOf(port), ntm::pnp::NodeState::StartFailed);
    // Stays pending if no start request is found for the device, and the comparison at the end
    // then fails instead of passing unnoticed.
    NTSTATUS start = STATUS_PENDING;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
        if (r.pdo == port->Pdo() && r.name == "START_DEVICE")
            start = r.status;
    }
    EXPECT_EQ(start, STATUS_NOT_SUPPORTED);
}

/* An MCPC interface whose Union names an interface the configuration lacks gets no record, so
 * the configuration has no function. */
Bytes NoFunctionConfiguration()
{
    // The Union names interface 5 as subordinate while the configuration has only interface 0, so
    // the reference leads nowhere.
    return desc::Config(1)
        .Interface(0, 0, 0x02, 0x88, 0x01)
        .ClassSpecific(desc::kCsInterface, desc::Body(desc::CdcUnion(0, {5})))
        .ClassSpecific(desc::kCsInterface, {0x11, 0x01})
        .Endpoint(0x81, desc::kInterrupt, 16, 4)
        .Build();
}

TEST_F(BusDeviceTest, WithoutAListTheStartFailsUnlessInTestMode)
{
    struct Case {
        const char *name;
        ULONG testMode;
        ntm::pnp::NodeState state;
    };
    const Case cases[] = {
        {"test mode", 1, ntm::pnp::NodeState::Started},
        {"no test mode", 0, ntm::pnp::NodeState::StartFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        values_[u"TestMode"] = c.testMode;
        ntm::pnp::ClearIrpLog();
        usbsim::Port *port = Plug(MakeDevice({NoFunctionConfiguration()}));
        EXPECT_EQ(StateOf(port), c.state);
        if (c.testMode == 1) {
            ASSERT_NE(Bus(port), nullptr);
            EXPECT_EQ(Bus(port)->FunctionList, nullptr);
            // In test mode the device counts as started, but the field keeps the failure that was
            // tolerated. Code that needs to know whether the functions were set up cannot go by
            // the node's state.
            EXPECT_EQ(Bus(port)->StartStatus, STATUS_UNSUCCESSFUL);
            std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(port->Pdo());
            ASSERT_TRUE(node);
            EXPECT_TRUE(node->children.empty()) << "no children reported";
            std::vector<std::string> names = ntm::pnp::IrpNames(port->Pdo(), IRP_MJ_PNP);
            // Makes the empty child list mean something: the bus relations were asked for, so the
            // absence of children is an answer and not a question never put.
            EXPECT_NE(std::find(names.begin(), names.end(), "QUERY_DEVICE_RELATIONS(BusRelations)"), names.end());
        }
        Unplug(port);
    }
}

/* With selective suspend configured, the bus device installs its own idle hooks and its
 * SuspendStateCode follows the start, stop, query-remove and surprise removal; without it the
 * code stays 0. */
TEST_F(BusDeviceTest, TheSuspendStateFollowsTheLifeCycleWithSelectiveSuspend)
{
    struct Case {
        const char *name;
        ULONG selectiveSuspend;
        // The expected code after each step, in the order in which the test makes the steps.
        ULONG started, stopped, queried, gone;
    };
    const Case cases[] = {
        {"selective suspend configured", 1, SuspendStateStarted, SuspendStateStopped, SuspendStateRemovalQueried,
         SuspendStateDeviceGone},
        {"without selective suspend", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        values_[u"EnableSelectiveSuspend"] = c.selectiveSuspend;
        usbsim::Port *port = PlugHandset();
        PDEVICE_OBJECT device = BusDevice(port);
        FdoExtension *fdo = Fdo(port);
        BusExtension *bus = Bus(port);
        ASSERT_NE(bus, nullptr);
        if (c.selectiveSuspend != 0) {
            // The hooks are compared by address, since the framework's extension could hold other
            // idle routines in the same fields.
            EXPECT_NE(fdo->SsConfiguredFlags & SS_FLAG_NORMAL_POWER_UP, 0u);
            EXPECT_EQ(fdo->SsIsIdle, ORVACDCBUS_IsBusIdle);
            EXPECT_EQ(fdo->SsIdleTimerWork, (PWORKER_THREAD_ROUTINE)ORVACDCBUS_IdleTimerWork);
        } else {
            EXPECT_EQ(fdo->SsConfiguredFlags, 0u);
        }
        EXPECT_EQ(bus->SuspendStateCode, c.started);
        // The hooks are called directly, one after the other, on a device that Plug and Play still
        // regards as started. This shows the code after each step alone, and each check relies on
        // the step before it.
        EXPECT_EQ(AtPassive([&] { return ORVACDCBUS_StopDevice(device); }), STATUS_SUCCESS);
        EXPECT_EQ(bus->SuspendStateCode, c.stopped);
        EXPECT_EQ(AtPassive([&] { return ORVACDCBUS_QueryRemove(device); }), STATUS_SUCCESS);
        EXPECT_EQ(bus->SuspendStateCode, c.queried);
        // AtPassive takes a function that returns a status; the lambda supplies one because the
        // result of the surprise removal is not looked at.
        AtPassive([&] {
            ORVACDCBUS_SurpriseRemoved(device);
            return STATUS_SUCCESS;
        });
        EXPECT_EQ(bus->SuspendStateCode, c.gone);
        // Checked before the unplug, so it is the surprise removal that has to disable the
        // interfaces and withdraw the link, with or without selective suspend. The unplug after it
        // then has to cope with a device already cleared.
        EXPECT_EQ(EnabledInterfaces(), 0u) << "interfaces disabled";
        EXPECT_EQ(ntm::LinkTarget(u"\\DosDevices\\qm71b001"), u"") << "names unpublished";
        Unplug(port);
    }
}

}  // namespace
}  // namespace bustest
