/* The modem build: its descriptor and device interfaces as data, its image loaded by the Plug and
 * Play manager, and the legacy path of OsVersionCode 1 on the test port. */
#include "port_fixture.h"

#include "qm71mdm.h"

#include <ntmodel/pnp.h>

#include <cstdio>

namespace porttest {
namespace {

using ModemBuildTest = PortTest;

// Written out here by value, so the tests compare the driver's list with an independent copy. The
// order matters: one test matches index by index, and another expects the enable order to rise
// along this array. A class added to the driver needs its entry here at the same position.
const GUID kModemClasses[] = {
    {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}},
    {0x6279B061, 0x1224, 0x4FFF, {0xBC, 0x83, 0x0A, 0x5B, 0x12, 0xD4, 0x5E, 0x1A}},
    {0x17164E14, 0xE08E, 0x4801, {0x84, 0x68, 0x6F, 0x25, 0x1B, 0x60, 0x08, 0x81}},
    {0x2A733FAE, 0x42EB, 0x4AC4, {0xB7, 0x75, 0x1F, 0x75, 0xF2, 0x0F, 0xA9, 0x75}},
};

// Brings function pointers of different signatures to one type, so that a single table can hold
// and compare them. F is deduced from the argument, so an overloaded name cannot be passed
// directly; it first needs a pointer of a definite type. A null slot stays null.
template <typename F>
void *Address(F *f)
{
    return reinterpret_cast<void *>(f);
}

/* Every slot of the modem build's DriverDescriptor. */
TEST(ModemBuildData, TheDescriptorNamesThePortsHooks)
{
    const DriverDescriptor &d = ModemDriverDescriptor;
    EXPECT_EQ(d.Signature, 0x598464c1u);
    EXPECT_EQ(d.EndSignature, 0xb91811d1u);
    EXPECT_EQ(d.Reserved3, 1u);
    // ORVAMODEM_ReturnSuccess and ORVAMODEM_NoOperation each exist for several signatures, and the
    // type of the pointer being initialised selects one. Each pointer below therefore has the
    // signature of the slot it is compared with; with another signature the address could be that
    // of a different function.
    NTSTATUS (*initSuccess)(PDRIVER_OBJECT, PUNICODE_STRING) = ORVAMODEM_ReturnSuccess;
    NTSTATUS (*plainSuccess)(void) = ORVAMODEM_ReturnSuccess;
    NTSTATUS (*globalsSuccess)(DriverGlobals *) = ORVAMODEM_ReturnSuccess;
    NTSTATUS (*deviceSuccess)(PDEVICE_OBJECT) = ORVAMODEM_ReturnSuccess;
    VOID (*plainNothing)(void) = ORVAMODEM_NoOperation;
    VOID (*globalsNothing)(DriverGlobals *) = ORVAMODEM_NoOperation;
    VOID (*powerNothing)(PDEVICE_OBJECT, DEVICE_POWER_STATE) = ORVAMODEM_NoOperation;
    VOID (*afterPowerNothing)(PDEVICE_OBJECT, PIRP) = ORVAMODEM_NoOperation;
    // One row per hook. An expected nullptr is a requirement too: the modem build leaves that slot
    // empty, so filling one in the descriptor means changing its row here.
    const struct {
        const char *slot;
        void *actual;
        void *expected;
    } slots[] = {
        {"DriverInit", Address(d.DriverInit), Address(initSuccess)},
        {"AddDevice", Address(d.AddDevice), Address(ORVAMODEM_AddDevice)},
        {"Reserved1", Address(d.Reserved1), Address(plainSuccess)},
        {"Reserved2", Address(d.Reserved2), Address(plainNothing)},
        {"GlobalsCreated", Address(d.GlobalsCreated), Address(globalsSuccess)},
        {"GlobalsFreed", Address(d.GlobalsFreed), Address(globalsNothing)},
        {"DeviceAdded", Address(d.DeviceAdded), Address(ORVAMODEM_CreatePort)},
        {"DeviceDeleted", Address(d.DeviceDeleted), Address(ORVAMODEM_DeletePort)},
        {"StartDevice", Address(d.StartDevice), Address(ORVAMODEM_StartPort)},
        {"StopDevice", Address(d.StopDevice), Address(ORVAMODEM_StopPort)},
        {"QueryDeviceRelations", Address(d.QueryDeviceRelations), Address(ORVAMODEM_PassRelationsDown)},
        {"PrepareRemoval", Address(d.PrepareRemoval), Address(ORVAMODEM_PrepareRemoval)},
        {"PublishDevice", Address(d.PublishDevice), Address(deviceSuccess)},
        {"UnpublishDevice", Address(d.UnpublishDevice), Address(ORVAMODEM_UnpublishPort)},
        {"QueryDevicePower", Address(d.QueryDevicePower), Address(ORVAMODEM_QueryDevicePower)},
        {"DevicePowerChanged", Address(d.DevicePowerChanged), Address(powerNothing)},
        {"DevicePowerNotify", Address(d.DevicePowerNotify), Address(ORVAMODEM_DevicePowerChanged)},
        {"QueryRemove", Address(d.QueryRemove), Address(ORVAMODEM_QueryRemovePort)},
        {"RemoveNotify", Address(d.RemoveNotify), nullptr},
        {"QueryStop", Address(d.QueryStop), nullptr},
        {"StopNotify", Address(d.StopNotify), nullptr},
        {"QueryInterface", Address(d.QueryInterface), Address(ORVAMODEM_QueryInterface)},
        {"SurpriseRemoval", Address(d.SurpriseRemoval), Address(ORVAMODEM_SurpriseRemovePort)},
        {"ChooseConfiguration", Address(d.ChooseConfiguration), nullptr},
        {"ConfigureDevice", Address(d.ConfigureDevice), nullptr},
        {"QueryId", Address(d.QueryId), nullptr},
        {"AfterSetPower", Address(d.AfterSetPower), Address(afterPowerNothing)},
        {"QueryPnpDeviceState", Address(d.QueryPnpDeviceState), nullptr},
        {"PowerIrpCompleted", Address(d.PowerIrpCompleted), nullptr},
        {"Create", Address(d.Create), Address(ORVAMODEM_Create)},
        {"Close", Address(d.Close), Address(ORVAMODEM_Close)},
        {"Cleanup", Address(d.Cleanup), Address(ORVAMODEM_Cleanup)},
        {"DeviceControl", Address(d.DeviceControl), Address(ORVAMODEM_DispatchDeviceControl)},
        {"InternalDeviceControl", Address(d.InternalDeviceControl), Address(ORVAMODEM_DispatchInternalControl)},
        {"LegacyPnp", Address(d.LegacyPnp), Address(ORVAMODEM_DispatchLegacyPnp)},
        {"Read", Address(d.Read), Address(ORVAMODEM_Read)},
        {"Write", Address(d.Write), Address(ORVAMODEM_Write)},
        {"QueryInformation", Address(d.QueryInformation), Address(ORVAMODEM_QueryInformation)},
        {"SetInformation", Address(d.SetInformation), Address(ORVAMODEM_SetInformation)},
        {"LegacyPower", Address(d.LegacyPower), Address(ORVAUSB_HandleLegacyPower)},
        {"Power", Address(d.Power), Address(ORVAUSB_HandlePower)},
        {"Pnp", Address(d.Pnp), Address(ORVAUSB_HandlePnp)},
        {"SystemControl", Address(d.SystemControl), Address(ORVAUSB_HandleSystemControl)},
        {"FlushBuffers", Address(d.FlushBuffers), Address(ORVAMODEM_FlushBuffers)},
    };
    // EXPECT rather than ASSERT, so one run reports every slot that differs, each by its name.
    for (const auto &s : slots)
        EXPECT_EQ(s.actual, s.expected) << s.slot;
    EXPECT_EQ(ntm::Narrow(d.LinkNameTemplate), "\\DosDevices\\qm71mdm###");
    EXPECT_EQ(ntm::Narrow(d.DeviceNameTemplate), "\\Device\\qm71mdm###");
    // Both sizes are in bytes and include the terminating null. The link template has 22
    // characters, so (22 + 1) * 2 = 46; the device template has 18, so (18 + 1) * 2 = 38. Renaming
    // a template to another length changes its size as well.
    EXPECT_EQ(d.LinkNameBufferSize, 46u);
    EXPECT_EQ(d.DeviceNameBufferSize, 38u);
    EXPECT_EQ(d.DeviceType, (ULONG)FILE_DEVICE_SERIAL_PORT);
    // These two compare addresses, not contents: the descriptor must point at the build's own
    // tables. What the interface list holds is checked in the next test.
    EXPECT_EQ(d.InterfaceBindings, ModemInterfaceBindings);
    EXPECT_EQ(d.DeviceInterfaces, &ModemDeviceInterfaces);
}

/* The holder carries one list, of four classes in the order they are registered. */
TEST(ModemBuildData, TheDeviceInterfaceListHoldsFourClassesInOrder)
{
    const DeviceInterfaceHolder &holder = ModemDeviceInterfaces;
    EXPECT_EQ(holder.Head, (ULONG)DEVICE_INTERFACE_HOLDER_HEAD);
    EXPECT_EQ(holder.Tail, (ULONG)DEVICE_INTERFACE_HOLDER_TAIL);
    EXPECT_EQ(holder.Next, nullptr) << "no second list in this build";
    // The list pointer and then its count are asserted, because the loop below goes through the
    // pointer and reads four entries; with a shorter list it would read past the end.
    ASSERT_EQ(holder.List, &ModemDeviceInterfaceList);
    ASSERT_EQ(holder.List->Count, 4u);
    for (ULONG i = 0; i < 4; i++)
        EXPECT_TRUE(*holder.List->Guids[i] == kModemClasses[i]) << "class " << i;
}

/* The qm71mdm image loads on a CDC modem: its AddDevice creates the port and registers the four
 * classes in order, its CDC row binds the communication interface and the port starts; unplugged,
 * it goes again leaving nothing behind. */
TEST_F(ModemBuildTest, TheModemImageLoadsAddsItsPortAndLeavesNothingBehind)
{
    constexpr uint16_t kModemVendor = 0x7174;
    char id[48];
    // The vendor is formatted as four hexadecimal digits, giving USB\VID_7174&PID_0001: 21
    // characters and the null, well within the 48. It has to agree with the vendorId and productId
    // set on the device below, or the binding would not match.
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_0001", kModemVendor);
    // The binding comes before the plug, so that the driver is already known for this id when the
    // device appears.
    ntm::pnp::BindDriver(ntm::U16(id), "qm71mdm");
    auto device = std::make_shared<usbsim::Device>();
    device->Fields().vendorId = kModemVendor;
    device->Fields().productId = 1;
    device->AddFunction(std::make_shared<usbsim::CdcAcmModem>());
    usbsim::Port *port = usbsim::Plug(device);
    PDEVICE_OBJECT pdo = port->Pdo();
    // Waits for the node to exist and to leave both early states, not for Started itself. A start
    // that fails thus ends the wait too, and the state check below reports which state was
    // reached.
    ASSERT_TRUE(ntm::RunUntil([pdo] {
        auto node = ntm::pnp::FindNode(pdo);
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added;
    }, 10 * ntm::kSecond));
    ntm::RunUntilIdle();
    auto node = ntm::pnp::FindNode(pdo);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->service, "qm71mdm");
    EXPECT_EQ(node->state, ntm::pnp::NodeState::Started);
    const std::u16string path = node->instancePath;

    std::vector<uint64_t> order;
    for (const GUID &guid : kModemClasses) {
        auto registered = ntm::pnp::DeviceInterfaces(guid, false);
        // Asserted before element 0 is read; it also shows that the class was registered once and
        // not twice.
        ASSERT_EQ(registered.size(), 1u);
        EXPECT_EQ(registered[0].instancePath, path);
        order.push_back(registered[0].enableOrder);
    }
    // Compares neighbours, so four classes give three comparisons; equal numbers fail as well.
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_GT(order[i], order[i - 1]) << "enabled in list order";

    usbsim::Unplug(port);
    // Either outcome counts as gone: the driver is unloaded, or it is still loaded but owns no
    // device object. The driver is looked up afresh on each pass, since a pointer kept from before
    // could outlive it.
    ASSERT_TRUE(ntm::RunUntil([] {
        PDRIVER_OBJECT loaded = ntm::FindDriver("qm71mdm");
        return loaded == nullptr || loaded->DeviceObject == nullptr;
    }, 10 * ntm::kSecond));
    // Lets work still queued after the removal finish before the interfaces and the pool are
    // counted.
    ntm::RunUntilIdle();
    for (const GUID &guid : kModemClasses)
        EXPECT_TRUE(ntm::pnp::DeviceInterfaces(guid).empty());
    EXPECT_EQ(ntm::PoolBlocksInUse(kPortTag), 0u);
}

/* OsVersionCode 1: the legacy Plug and Play path starts the test port, which opens, answers and
 * goes again. */
TEST_F(ModemBuildTest, TheLegacyPathOfCodeOneStartsAndRemovesThePort)
{
    // Set before the plug, so that the port is added and started under this code from the
    // beginning.
    ntm::SetOsVersionCode(1);
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    auto node = ntm::pnp::FindNode(Fdo(device)->Pdo);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, ntm::pnp::NodeState::Started);
    // The node also reaches Started in the test above, which sets no code, so that state alone
    // does not tell the paths apart; the saved Plug and Play dispatch entry does.
    EXPECT_EQ(Fdo(device)->Globals->SavedDispatch[IRP_MJ_PNP], ORVAUSB_DispatchLegacyPnp);
    EXPECT_EQ(Port(device)->Personality, &TestPortPersonality);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The caller fills in the structure's size before the call, as is usual for a DCB.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(h, &dcb));
    // Closed before the unplug, so the removal meets no open handle.
    EXPECT_TRUE(CloseHandle(h));
    Unplug(device);
    // Looked up only after the removal, with the same two accepted outcomes as for the modem
    // image.
    PDRIVER_OBJECT driver = ntm::FindDriver(kPortService);
    EXPECT_TRUE(driver == nullptr || driver->DeviceObject == nullptr);
}

}  // namespace
}  // namespace porttest
