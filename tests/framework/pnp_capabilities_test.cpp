/* The capabilities query after a start, as the Plug and Play manager sees the answer and as
 * the framework keeps it: Removable by OsVersionCode, SurpriseRemovalOK always, the wake fields
 * only with remote wakeup, PowerHeuristics applied, and the suspend state it implies; on
 * OsVersionCode 1 the answer passes untouched. */
#include "framework_fixture.h"

#include <ntmodel/registry.h>

namespace fwtest {
namespace {

using CapabilitiesTest = FrameworkTest;

struct CapabilitiesCase {
    const char *name;
    ULONG osVersionCode;
    bool remoteWakeup;                 // the driver's configuration enables remote wakeup
    DEVICE_POWER_STATE s1, s2, s3;     // what the stack below answers for S1 to S3
    ULONG powerHeuristics;
    /* what the manager is told */
    ULONG removable, surpriseRemovalOk, wakeFromD2;
    DEVICE_POWER_STATE deviceWake, s3Told;
    /* what the framework keeps */
    ULONG suspendState;
};

/* A configuration step that enables remote wakeup, as a driver's own may. */
NTSTATUS EnableRemoteWakeup(PDEVICE_OBJECT device)
{
    FdoOf(device)->RemoteWakeupEnabled = 1;
    return STATUS_SUCCESS;
}

TEST_F(CapabilitiesTest, TheAnswerIsEditedOnItsWayUpAndKept)
{
    const DEVICE_POWER_STATE D1 = PowerDeviceD1, D2 = PowerDeviceD2, D3 = PowerDeviceD3;
    const DEVICE_POWER_STATE none = PowerDeviceUnspecified;
    const CapabilitiesCase cases[] = {
        /* name, code, wake, S1..S3, heuristics, removable, surprise ok, wake D2, device wake, S3, suspend */
        {"code 12 keeps Removable", 12, false, D2, D2, D2, 0, 1, 1, 0, none, D2, D2},
        {"code 11 clears it", 11, false, D2, D2, D2, 0, 0, 1, 0, none, D2, D2},
        {"remote wakeup keeps the wake fields", 12, true, D2, D2, D2, 0, 1, 1, 1, D2, D2, D2},
        {"the last state lighter than D3", 12, false, D1, D3, D2, 0, 1, 1, 0, none, D2, D2},
        {"S1 alone is lighter than D3", 12, false, D1, D3, D3, 0, 1, 1, 0, none, D3, D1},
        {"nothing lighter than D3", 12, false, D3, D3, D3, 0, 1, 1, 0, none, D3, D2},
        {"PowerHeuristics sends S3 to D3", 12, false, D2, D2, D2, 0x00400000, 1, 1, 0, none, D3, D2},
        {"code 1 passes the answer on untouched", 1, false, D2, D2, D2, 0, 1, 0, 1, D2, D2, none},
    };
    for (const CapabilitiesCase &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersionCode);
        DriverDescriptor d = Descriptor({});
        if (c.remoteWakeup)
            d.ConfigureDevice = EnableRemoteWakeup;
        PDRIVER_OBJECT driver = LoadFramework(d);
        if (c.powerHeuristics != 0)
            ntm::reg::SetDword(NextDriverKey(), u"PowerHeuristics", c.powerHeuristics);
        PlugOptions options;
        options.beforeAdd = [c](usbsim::Port *port) {
            DEVICE_CAPABILITIES &caps = port->Capabilities();
            caps.DeviceState[PowerSystemSleeping1] = c.s1;
            caps.DeviceState[PowerSystemSleeping2] = c.s2;
            caps.DeviceState[PowerSystemSleeping3] = c.s3;
            caps.WakeFromD2 = 1;
            caps.DeviceWake = PowerDeviceD2;
            caps.SystemWake = PowerSystemSleeping3;
            caps.SurpriseRemovalOK = 0;
            caps.Removable = 1;
        };
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver, options);
        ASSERT_NE(device, nullptr);
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(Fdo(device)->Pdo);
        ASSERT_TRUE(node.has_value());
        const DEVICE_CAPABILITIES &told = node->capabilities;
        EXPECT_EQ(told.Removable, c.removable);
        EXPECT_EQ(told.SurpriseRemovalOK, c.surpriseRemovalOk);
        EXPECT_EQ(told.WakeFromD2, c.wakeFromD2);
        EXPECT_EQ(told.DeviceWake, c.deviceWake);
        EXPECT_EQ(told.SystemWake, c.deviceWake == none ? PowerSystemUnspecified : PowerSystemSleeping3);
        EXPECT_EQ(told.DeviceState[PowerSystemSleeping3], c.s3Told);
        EXPECT_EQ(Fdo(device)->SuspendDeviceState, c.suspendState);
        if (c.osVersionCode != 1) {
            ASSERT_NE(Fdo(device)->Capabilities, nullptr);
            EXPECT_EQ(Fdo(device)->Capabilities->DeviceState[PowerSystemSleeping3], c.s3Told);
        }
        EXPECT_EQ(Fdo(device)->IoCount, 0);
        RemoveFrameworkDevice(device);
    }
}

/* A request whose record nobody filled in gets a proper one before the stack below answers. */
TEST_F(CapabilitiesTest, AnEmptyRecordIsPreparedBeforeItGoesDown)
{
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(Descriptor({})));
    ASSERT_NE(device, nullptr);
    DEVICE_CAPABILITIES seen{};
    Lower(device)->handlers[IRP_MJ_PNP] = [&seen, this, device](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MinorFunction == IRP_MN_QUERY_CAPABILITIES)
            seen = *sp->Parameters.DeviceCapabilities.Capabilities;
        return LowerPnp(Lower(device), irp);
    };
    DEVICE_CAPABILITIES record;
    memset(&record, 0, sizeof record);
    auto query = Send(device, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&record](PIRP irp) {
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &record;
    });
    EXPECT_EQ(query->status, STATUS_SUCCESS);
    EXPECT_EQ(seen.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(seen.Version, 1);
    EXPECT_EQ(seen.Address, 0xFFFFFFFFu);
    EXPECT_EQ(seen.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(record.SurpriseRemovalOK, 1u);
    EXPECT_EQ(Fdo(device)->IoCount, 0);
}

}  // namespace
}  // namespace fwtest
