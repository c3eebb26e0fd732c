/* A creation that fails at any step leaves nothing behind and returns that step's status; the
 * names and interfaces a created port publishes. */
#include "port_fixture.h"

#include <ntmodel/pnp.h>

#include <algorithm>

namespace porttest {
namespace {

using CreationFailureTest = PortTest;

const GUID kModemInterfaceClass = {0x6279B061, 0x1224, 0x4FFF, {0xBC, 0x83, 0x0A, 0x5B, 0x12, 0xD4, 0x5E, 0x1A}};
const GUID kModemExtraInterfaceClass = {0x2A733FAE, 0x42EB, 0x4AC4, {0xB7, 0x75, 0x1F, 0x75, 0xF2, 0x0F, 0xA9, 0x75}};
const GUID *const kListOrder[] = {&PortDeviceInterfaceClass, &kModemInterfaceClass, &ProductDeviceInterfaceClass,
                                  &kModemExtraInterfaceClass};

bool HasPortLink()
{
    for (const std::u16string &name : ntm::ListNames(u"\\GLOBAL??")) {
        if (ntm::Narrow(name).find("qm71mdm") != std::string::npos)
            return true;
    }
    return false;
}

size_t EnabledInterfaces()
{
    size_t n = 0;
    for (const GUID *guid : kListOrder)
        n += ntm::pnp::DeviceInterfaces(*guid).size();
    return n;
}

/* Nothing of a failed creation is left: no device object, no pool of the port or the framework,
 * no link, no enabled interface. */
void ExpectNothingLeft()
{
    PDRIVER_OBJECT driver = ntm::FindDriver(kPortService);
    EXPECT_TRUE(driver == nullptr || driver->DeviceObject == nullptr);
    for (ULONG tag : {kPortTag, kPollIrpTag, (ULONG)FRAMEWORK_POOL_TAG, (ULONG)FRAMEWORK_STRING_TAG,
                      (ULONG)FRAMEWORK_TRACE_TAG})
        EXPECT_EQ(ntm::PoolBlocksInUse(tag), 0u) << ntm::TagText(tag);
    EXPECT_FALSE(HasPortLink());
    EXPECT_EQ(EnabledInterfaces(), 0u);
}

/* Every allocation of the creation fails in turn, the poll IRP of code 12 and the interface
 * registration's included: each fails the AddDevice with STATUS_INSUFFICIENT_RESOURCES. */
TEST_F(CreationFailureTest, EachAllocationInTurnFailsTheCreationAndLeavesNothing)
{
    int failures = 0;
    for (int nth = 1; nth < 100; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        PortPlug plug;
        plug.Dword(u"DisableCommPortRegistration", 1);
        plug.beforeCreate = [nth](PDEVICE_OBJECT) { ntm::FailPoolAllocation(nth); };
        plug.afterCreate = [](PDEVICE_OBJECT) { ntm::ClearPoolFailures(); };
        PDEVICE_OBJECT device = Plug(plug);
        if (device != nullptr) {
            Unplug(device);
            break;
        }
        EXPECT_EQ(addStatus_, STATUS_INSUFFICIENT_RESOURCES) << StatusText(addStatus_);
        ExpectNothingLeft();
        failures++;
    }
    /* The record, the parameter values, the ring and its data, seven port-owned requests, the
     * poll IRP, and the interface registration's record and links. */
    EXPECT_GE(failures, 16);
}

/* The steps that fail with a status of their own return it as it is. */
TEST_F(CreationFailureTest, TheParameterReadTheInterfacesAndThePlainLinkFailWithTheirStatus)
{
    struct StepCase {
        const char *name;
        std::function<void()> inject;
        NTSTATUS status;
    };
    const StepCase cases[] = {
        {"the parameter read", [] { ntm::reg::FailCall("ZwQueryValueKey", 1, STATUS_ACCESS_DENIED, u"EnableCR1146"); },
         STATUS_ACCESS_DENIED},
        {"the first interface", [] { ntm::InjectFailure("IoRegisterDeviceInterface", 1, STATUS_NO_SUCH_DEVICE); },
         STATUS_NO_SUCH_DEVICE},
        {"the last interface", [] { ntm::InjectFailure("IoRegisterDeviceInterface", 4, STATUS_NO_SUCH_DEVICE); },
         STATUS_NO_SUCH_DEVICE},
        {"the plain link",
         [] { ntm::InjectFailure("IoCreateUnprotectedSymbolicLink", 1, STATUS_OBJECT_NAME_COLLISION); },
         STATUS_OBJECT_NAME_COLLISION},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortPlug plug;
        plug.Dword(u"DisableCommPortRegistration", 1);
        plug.beforeCreate = [&c](PDEVICE_OBJECT) { c.inject(); };
        plug.afterCreate = [](PDEVICE_OBJECT) {
            ntm::ClearInjectedFailures();
            ntm::reg::ClearFailures();
        };
        EXPECT_EQ(Plug(plug), nullptr);
        EXPECT_EQ(addStatus_, c.status) << StatusText(addStatus_);
        ExpectNothingLeft();
    }
}

/* Failures of what the COM naming calls (the COM link, the SERIALCOMM value, the COM-port
 * interface after the four of the list) leave the creation successful. */
TEST_F(CreationFailureTest, AComNamingFailureDoesNotFailTheCreation)
{
    PortPlug plug;
    plug.beforeCreate = [](PDEVICE_OBJECT device) {
        ntm::reg::SetString(ntm::pnp::DeviceKeyPath(Fdo(device)->Pdo) + u"\\Device Parameters", u"PortName", u"COM7");
        ntm::InjectFailureAlways("IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION, u"COM7");
        ntm::InjectFailure("IoRegisterDeviceInterface", 5, STATUS_NO_SUCH_DEVICE);
        ntm::reg::FailAllCalls("RtlWriteRegistryValue", STATUS_ACCESS_DENIED);
    };
    plug.afterCreate = [](PDEVICE_OBJECT) {
        ntm::ClearInjectedFailures();
        ntm::reg::ClearFailures();
    };
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr) << StatusText(addStatus_);
    HANDLE h = Open(device);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
}

/* The four classes of the list are enabled on the PDO in list order; the framework creates no link
 * of its own, and with DisableCommPortRegistration the port's plain link is the framework's name. */
TEST_F(CreationFailureTest, TheInterfacesInListOrderAndThePlainLinkOnlyWhenAskedFor)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    std::vector<uint64_t> order;
    for (const GUID *guid : kListOrder) {
        auto enabled = ntm::pnp::DeviceInterfaces(*guid);
        ASSERT_EQ(enabled.size(), 1u);
        EXPECT_EQ(enabled[0].pdo, Fdo(device)->Pdo);
        order.push_back(enabled[0].enableOrder);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
    EXPECT_EQ(ntm::Narrow(ntm::DeviceName(device)), "\\Device\\qm71mdm0");
    EXPECT_FALSE(HasPortLink()) << "no framework link";
    Unplug(device);
    EXPECT_EQ(EnabledInterfaces(), 0u);

    device = Plug(PortPlug().Dword(u"DisableCommPortRegistration", 1));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ntm::LinkTarget(u"\\DosDevices\\qm71mdm1"), ntm::DeviceName(device));
    HANDLE h = CreateFileW(L"\\\\.\\qm71mdm1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    Unplug(device);
    EXPECT_FALSE(HasPortLink()) << "the link goes with the port";
}

}  // namespace
}  // namespace porttest
