/* PoRequestPowerIrp and wait-wake: the IRP it builds, its callback, one WAIT_WAKE per stack,
 * remote wake through a bus and its child, cancellation. */
#include "pnp_test_drivers.h"

using namespace pnptest;

namespace {

constexpr ULONG kIrpTag = ' prI';

/* A bus with one function child, as in the wake path of a modem behind a composite device. */
class PowerRequestTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        BindFunction(u"TESTBUS\\CHILD");
        ntm::pnp::RootDeviceOptions root;
        root.capabilities.SystemWake = PowerSystemSleeping3;
        root.capabilities.DeviceWake = PowerDeviceD2;
        ntm::pnp::BindDriver(u"TestBus", "testbus", BusEntry);
        Drivers().initialChildren = {ChildSpec()};
        bus_ = ntm::pnp::AddRootDevice(u"ROOT\\TESTBUS\\0000", {u"TestBus"}, {}, root);
        child_ = FirstChild(bus_);
        ASSERT_NE(child_, nullptr);
        function_ = FunctionAbove(child_);
        ntm::pnp::ClearIrpLog();
    }

    PDEVICE_OBJECT bus_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
    FunctionDevice *function_ = nullptr;
};

struct Seen {
    PIRP stored = nullptr;            // what *Irp held when the top driver got the IRP
    PIRP arrived = nullptr;
    CCHAR stackCount = 0;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    NTSTATUS preset = 0;
    int callbacks = 0;
    NTSTATUS callbackStatus = 0;
    PIRP slot = nullptr;
};
Seen g_seen;

VOID RecordCallback(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID, PIO_STATUS_BLOCK status)
{
    g_seen.callbacks++;
    g_seen.callbackStatus = status->Status;
    g_seen.minor = minor;
    g_seen.state = state;
}

}  // namespace

TEST_F(PowerRequestTest, RequestedIrpIsSizedForTheTopAndStoredBeforeItIsSentThenFreedAfterTheCallback)
{
    g_seen = Seen();
    function_->handlers[IRP_MJ_POWER] = [f = function_](PDEVICE_OBJECT, PIRP irp) {
        g_seen.arrived = irp;
        g_seen.stored = g_seen.slot;
        g_seen.stackCount = irp->StackCount;
        g_seen.preset = irp->IoStatus.Status;
        return PolicyOwnerPower(f->lower, f->pdo, irp, STATUS_SUCCESS, &f->deviceStates);
    };
    size_t irpsBefore = ntm::PoolBlocksInUse(kIrpTag);
    POWER_STATE d;
    d.DeviceState = PowerDeviceD2;
    /* Aimed at the PDO, the IRP goes to the top of its stack. */
    ASSERT_EQ(PoRequestPowerIrp(child_, IRP_MN_SET_POWER, d, RecordCallback, nullptr, &g_seen.slot), STATUS_PENDING);
    EXPECT_EQ(g_seen.callbacks, 0) << "the IRP is sent once the caller has gone on";
    ntm::RunUntilIdle();
    EXPECT_EQ(g_seen.arrived, g_seen.slot);
    EXPECT_EQ(g_seen.stored, g_seen.arrived) << "the pointer was stored before the IRP was sent";
    EXPECT_EQ(g_seen.stackCount, function_->fdo->StackSize);
    EXPECT_EQ(g_seen.preset, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(g_seen.callbacks, 1);
    EXPECT_EQ(g_seen.callbackStatus, STATUS_SUCCESS);
    EXPECT_EQ(g_seen.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(g_seen.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(ntm::PoolBlocksInUse(kIrpTag), irpsBefore);
    EXPECT_EQ(function_->deviceStates, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
    EXPECT_EQ(ntm::DevicePowerStatesSet(child_), std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
    EXPECT_EQ(ntm::pnp::IrpNames(child_, IRP_MJ_POWER), std::vector<std::string>{"SET_POWER(D2)"});
}

TEST_F(PowerRequestTest, RequestsThatAreRefusedSendNothing)
{
    g_seen = Seen();
    POWER_STATE d;
    d.DeviceState = PowerDeviceD3;
    EXPECT_EQ(PoRequestPowerIrp(child_, IRP_MN_POWER_SEQUENCE, d, RecordCallback, nullptr, nullptr),
              STATUS_INVALID_PARAMETER_2);
    ntm::InjectFailure("PoRequestPowerIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PoRequestPowerIrp(child_, IRP_MN_SET_POWER, d, RecordCallback, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    ntm::InjectFailure("IoAllocateIrp", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PoRequestPowerIrp(child_, IRP_MN_SET_POWER, d, RecordCallback, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    ntm::RunUntilIdle();
    EXPECT_EQ(g_seen.callbacks, 0);
    EXPECT_TRUE(ntm::pnp::IrpNames(child_, IRP_MJ_POWER).empty());
}

TEST_F(PowerRequestTest, OneWaitWakePerStackWhileItIsPending)
{
    ASSERT_EQ(ArmWaitWake(function_), STATUS_PENDING);
    ntm::RunUntilIdle();
    PIRP first = function_->waitWake;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ntm::pnp::PendingWaitWake(child_), first);
    EXPECT_EQ(ChildOf(child_)->waitWake, first) << "the child PDO holds it";
    POWER_STATE s;
    s.SystemState = PowerSystemSleeping3;
    PIRP second = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(function_->fdo, IRP_MN_WAIT_WAKE, s, nullptr, nullptr, &second), STATUS_DEVICE_BUSY)
        << "aimed at the FDO it is the same stack";
    EXPECT_EQ(second, nullptr);

    /* A second WAIT_WAKE sent directly reaches the driver, which refuses it itself. */
    PIRP direct = ntm::BuildIrp(function_->fdo, IRP_MJ_POWER, IRP_MN_WAIT_WAKE);
    IoGetNextIrpStackLocation(direct)->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
    EXPECT_EQ(ntm::SendIrpSync(function_->fdo, direct), STATUS_DEVICE_BUSY);

    IoCancelIrp(first);
    ntm::RunUntilIdle();
    EXPECT_EQ(function_->waitWakeStatus, STATUS_CANCELLED);
    EXPECT_EQ(ntm::pnp::PendingWaitWake(child_), nullptr);
    EXPECT_EQ(ArmWaitWake(function_), STATUS_PENDING) << "a new one may follow";
    ntm::RunUntilIdle();
    IoCancelIrp(function_->waitWake);
    ntm::RunUntilIdle();
}

TEST_F(PowerRequestTest, RemoteWakeWakesTheSystemAndCompletesTheWaitWakeThroughTheBus)
{
    ASSERT_EQ(ArmWaitWake(function_), STATUS_PENDING);
    ntm::RunUntilIdle();
    BusDevice *bus = BusAbove(bus_);
    ASSERT_NE(bus->ownWaitWake, nullptr) << "the bus asked for a WAIT_WAKE on its own PDO for its child";
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::pnp::ClearIrpLog();

    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { ntm::pnp::RemoteWake(bus_); });
    ntm::RunUntilIdle();
    EXPECT_EQ(ntm::pnp::CurrentSystemPowerState(), PowerSystemWorking);
    EXPECT_EQ(bus->ownWaitWakeStatus, STATUS_SUCCESS);
    EXPECT_EQ(function_->waitWakeStatus, STATUS_SUCCESS);
    EXPECT_EQ(function_->waitWakeCallbackIrql, DISPATCH_LEVEL) << "a wake completes at DISPATCH_LEVEL";
    EXPECT_EQ(ntm::pnp::PendingWaitWake(child_), nullptr);
    std::vector<std::string> order = Sequence({{"child", child_}, {"bus", bus_}}, IRP_MJ_POWER, true);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order.front(), "bus:SET_POWER(S0)") << "the system is woken before the wake completes";
}

TEST_F(PowerRequestTest, ACancelledWaitWakeCompletesAsCancelledAllTheWayDown)
{
    ASSERT_EQ(ArmWaitWake(function_), STATUS_PENDING);
    ntm::RunUntilIdle();
    BusDevice *bus = BusAbove(bus_);
    ASSERT_NE(function_->waitWake, nullptr);
    EXPECT_TRUE(IoCancelIrp(function_->waitWake));
    ntm::RunUntilIdle();
    EXPECT_EQ(function_->waitWakeStatus, STATUS_CANCELLED);
    EXPECT_EQ(bus->ownWaitWakeStatus, STATUS_CANCELLED);
    EXPECT_EQ(ntm::pnp::PendingWaitWake(child_), nullptr);
    EXPECT_EQ(ntm::pnp::PendingWaitWake(bus_), nullptr);
}

TEST_F(PowerRequestTest, ARootDeviceThatCannotWakeRefusesWaitWake)
{
    ntm::pnp::BindDriver(u"TestFunction", "testfunc", FunctionEntry);
    Drivers().nextFunction.registerInterface = false;
    PDEVICE_OBJECT pdo = ntm::pnp::AddRootDevice(u"ROOT\\TESTFUNC\\0000", {u"TestFunction"});
    FunctionDevice *f = FunctionAbove(pdo);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ArmWaitWake(f), STATUS_PENDING);
    ntm::RunUntilIdle();
    EXPECT_EQ(f->waitWakeStatus, STATUS_NOT_SUPPORTED);
}

TEST_F(PowerRequestTest, ARepeatedStartNextPowerIrpByOneDriverIsLoggedNotStopped)
{
    function_->handlers[IRP_MJ_POWER] = [f = function_](PDEVICE_OBJECT, PIRP irp) {
        PoStartNextPowerIrp(irp);
        return PolicyOwnerPower(f->lower, f->pdo, irp, STATUS_SUCCESS, &f->deviceStates);
    };
    POWER_STATE d;
    d.DeviceState = PowerDeviceD2;
    ASSERT_EQ(PoRequestPowerIrp(child_, IRP_MN_SET_POWER, d, nullptr, nullptr, nullptr), STATUS_PENDING);
    ntm::RunUntilIdle();
    ASSERT_EQ(ntm::PowerLog().size(), 1u);
    EXPECT_NE(ntm::PowerLog()[0].find("testfunc"), std::string::npos) << ntm::PowerLog()[0];
    EXPECT_TRUE(ntm::Stops().empty());
}
