/* System sleep, hibernate, shutdown and wake through a two-level stack: a bus on a root PDO
 * and a function device on the bus's child, each FDO its stack's power policy owner. */
#include "pnp_test_drivers.h"

using namespace pnptest;

namespace {

class PowerSystemTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        BindFunction(u"TESTBUS\\CHILD");
    }

    void Build()
    {
        bus_ = AddBus({ChildSpec()});
        child_ = FirstChild(bus_);
        ASSERT_NE(child_, nullptr);
        function_ = FunctionAbove(child_);
        ntm::pnp::ClearIrpLog();
    }

    std::vector<std::string> SystemIrps()
    {
        return Sequence({{"child", child_}, {"bus", bus_}}, IRP_MJ_POWER);
    }

    PDEVICE_OBJECT bus_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
    FunctionDevice *function_ = nullptr;
};

}  // namespace

TEST_F(PowerSystemTest, TransitionsGoToChildrenBeforeTheirParentDownAndParentsFirstUp)
{
    struct Case {
        SYSTEM_POWER_STATE state;
        const char *name;
        DEVICE_POWER_STATE childState;   // what the function driver asks for
        bool wakes;
    };
    const Case cases[] = {
        {PowerSystemSleeping3, "S3", PowerDeviceD2, true},
        {PowerSystemHibernate, "S4", PowerDeviceD3, true},
        {PowerSystemShutdown, "S5", PowerDeviceD3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        std::string s = c.name;
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(c.state), STATUS_SUCCESS);
        EXPECT_EQ(SystemIrps(), (std::vector<std::string>{"child:QUERY_POWER(" + s + ")", "bus:QUERY_POWER(" + s + ")",
                                                         "child:SET_POWER(" + s + ")", "bus:SET_POWER(" + s + ")"}));
        EXPECT_EQ(ntm::pnp::CurrentSystemPowerState(), c.state);
        EXPECT_EQ(function_->deviceStates, std::vector<DEVICE_POWER_STATE>{c.childState});
        if (c.wakes) {
            ntm::pnp::ClearIrpLog();
            ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
            EXPECT_EQ(SystemIrps(), (std::vector<std::string>{"bus:SET_POWER(S0)", "child:SET_POWER(S0)"}));
            EXPECT_EQ(function_->deviceStates, (std::vector<DEVICE_POWER_STATE>{c.childState, PowerDeviceD0}));
            EXPECT_EQ(ntm::DevicePowerStatesSet(child_), (std::vector<DEVICE_POWER_STATE>{c.childState, PowerDeviceD0}));
        } else {
            EXPECT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_INVALID_DEVICE_STATE)
                << "nothing wakes from shutdown";
        }
        TearDown();
        SetUp();
    }
}

TEST_F(PowerSystemTest, EveryDriverOfAStackStartsTheNextPowerIrpForEachOneItReceived)
{
    Build();
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    std::vector<PDEVICE_OBJECT> childStack = {child_, function_->fdo};
    std::vector<PDEVICE_OBJECT> busStack = {bus_, BusAbove(bus_)->fdo};
    int system = 0, device = 0;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
        if (r.major != IRP_MJ_POWER)
            continue;
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        /* A system IRP comes back up to its policy owner; a device IRP is started by each driver on the way down
         * (the FDO) and at its completion (the PDO). */
        const std::vector<PDEVICE_OBJECT> &stack = r.pdo == child_ ? childStack : busStack;
        std::vector<PDEVICE_OBJECT> expected = r.requestedByDriver ? std::vector<PDEVICE_OBJECT>{stack[1], stack[0]}
                                                                    : std::vector<PDEVICE_OBJECT>{stack[0], stack[1]};
        EXPECT_EQ(r.startNextBy, expected);
        (r.requestedByDriver ? device : system)++;
    }
    EXPECT_EQ(system, 6);
    EXPECT_EQ(device, 6);
    EXPECT_TRUE(ntm::PowerLog().empty()) << ntm::PowerLog().front();
}

TEST_F(PowerSystemTest, AFailedQueryAbandonsTheTransitionAndTheQueriedStacksStayWorking)
{
    Drivers().nextFunction.queryPowerStatus = STATUS_UNSUCCESSFUL;
    Build();
    EXPECT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SystemIrps(), (std::vector<std::string>{"child:QUERY_POWER(S3)", "child:SET_POWER(S0)"}));
    EXPECT_EQ(ntm::pnp::CurrentSystemPowerState(), PowerSystemWorking);
}

TEST_F(PowerSystemTest, PowerIrpsReachPagableStacksAtPassiveLevelAndOthersAtDispatchLevel)
{
    for (bool pagable : {true, false}) {
        SCOPED_TRACE(pagable ? "DO_POWER_PAGABLE" : "not pagable");
        Drivers().nextFunction.powerPagable = pagable;
        Build();
        std::vector<KIRQL> irqls;
        FunctionDevice *f = function_;
        f->handlers[IRP_MJ_POWER] = [&irqls, f](PDEVICE_OBJECT, PIRP irp) {
            irqls.push_back(KeGetCurrentIrql());
            return PolicyOwnerPower(f->lower, f->pdo, irp, STATUS_SUCCESS, &f->deviceStates);
        };
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(irqls.size(), 4u) << "QUERY_POWER(S3), QUERY_POWER(D2), SET_POWER(S3), SET_POWER(D2)";
        for (KIRQL irql : irqls)
            EXPECT_EQ(irql, pagable ? PASSIVE_LEVEL : DISPATCH_LEVEL);
        ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        TearDown();
        SetUp();
    }
}

TEST_F(PowerSystemTest, OnLegacyCodeOneTransitionsUseTheLegacyPlugAndPlayRequests)
{
    ntm::SetOsVersionCode(1);
    Build();
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_TRUE(SystemIrps().empty());
    EXPECT_EQ(Sequence({{"child", child_}, {"bus", bus_}}, IRP_MJ_PNP),
              (std::vector<std::string>{"child:LEGACY_SET_POWER(S3)", "bus:LEGACY_SET_POWER(S3)",
                                        "child:LEGACY_DEVICE_POWER(D3)", "bus:LEGACY_DEVICE_POWER(D3)",
                                        "bus:LEGACY_SET_POWER(S0)", "bus:LEGACY_DEVICE_POWER(D0)",
                                        "child:LEGACY_SET_POWER(S0)", "child:LEGACY_DEVICE_POWER(D0)"}));
    std::vector<std::string> childSeen;
    for (const std::string &s : function_->seen) {
        if (s == "PNP:23" || s == "PNP:24")
            childSeen.push_back(s);
    }
    EXPECT_EQ(childSeen, (std::vector<std::string>{"PNP:24", "PNP:23", "PNP:24", "PNP:23"}));
}
