/* The support-driver stand-ins: version code, lookups, the 98 Gold query and serial registrations. */
#include "framework_fixture.h"

namespace fwtest {
namespace {

using SupportTest = FrameworkTest;

TEST_F(SupportTest, TheVersionCodeIsTheModels)
{
    for (ULONG code : {1u, 5u, 12u, 13u}) {
        ntm::SetOsVersionCode(code);
        ULONG reported = 0;
        EXPECT_EQ(ORVAWH_QuerySystemVersion(&reported), STATUS_SUCCESS);
        EXPECT_EQ(reported, code);
    }
    ntm::InjectFailure("ORVAWH_QuerySystemVersion", 1, STATUS_NOT_IMPLEMENTED);
    ULONG reported = 99;
    EXPECT_EQ(ORVAWH_QuerySystemVersion(&reported), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(reported, 99u);
}

struct LookupCase {
    const char *routine;
    std::function<NTSTATUS(void **)> find;
    void *kernelRoutine;  // null where the test only asks for some routine
};

template <typename Routine>
std::function<NTSTATUS(void **)> Lookup(NTSTATUS (*find)(Routine **))
{
    return [find](void **slot) { return find(reinterpret_cast<Routine **>(slot)); };
}

/* Each lookup hands out the kernel routine of its name, and fails on demand with an empty slot. */
TEST_F(SupportTest, EachLookupFindsItsRoutineOrFailsOnDemand)
{
    const LookupCase cases[] = {
        {"ORVAWH_FindPoCallDriver", Lookup(ORVAWH_FindPoCallDriver), (void *)&PoCallDriver},
        {"ORVAWH_FindPoStartNextPowerIrp", Lookup(ORVAWH_FindPoStartNextPowerIrp), (void *)&PoStartNextPowerIrp},
        {"ORVAWH_FindPoSetPowerState", Lookup(ORVAWH_FindPoSetPowerState), (void *)&PoSetPowerState},
        {"ORVAWH_FindPoRequestPowerIrp", Lookup(ORVAWH_FindPoRequestPowerIrp), nullptr},
        {"ORVAWH_FindIoOpenDeviceRegistryKey", Lookup(ORVAWH_FindIoOpenDeviceRegistryKey), nullptr},
        {"ORVAWH_FindIoRegisterDeviceInterface", Lookup(ORVAWH_FindIoRegisterDeviceInterface), nullptr},
        {"ORVAWH_FindIoSetDeviceInterfaceState", Lookup(ORVAWH_FindIoSetDeviceInterfaceState), nullptr},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.routine);
        void *slot = nullptr;
        EXPECT_EQ(c.find(&slot), STATUS_SUCCESS);
        EXPECT_NE(slot, nullptr);
        if (c.kernelRoutine != nullptr) {
            EXPECT_EQ(slot, c.kernelRoutine);
        }
        ntm::InjectFailure(c.routine, 1, STATUS_NOT_FOUND);
        EXPECT_EQ(c.find(&slot), STATUS_NOT_FOUND);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(c.find(&slot), STATUS_SUCCESS);
    }
}

TEST_F(SupportTest, TheSystem98GoldAnswerIsSettable)
{
    EXPECT_FALSE(NT_SUCCESS(ORVAWH_QuerySystem98Gold()));
    ntm::support::SetSystem98GoldStatus(STATUS_SUCCESS);
    EXPECT_EQ(ORVAWH_QuerySystem98Gold(), STATUS_SUCCESS);
    ntm::InjectFailure("ORVAWH_QuerySystem98Gold", 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ORVAWH_QuerySystem98Gold(), STATUS_UNSUCCESSFUL);
}

TEST_F(SupportTest, SerialRegistrationsAreRecorded)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
    using ntm::support::SerialCallKind;

    SerialDeviceHandle first = ORVACM_AddSerialDevice(device, pdo);
    SerialDeviceHandle second = ORVACM_AddSerialDevice(device, pdo);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(ORVACM_ReestablishSerialConnection(first), STATUS_SUCCESS);
    ntm::support::SetReestablishStatus(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ORVACM_ReestablishSerialConnection(second), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ORVACM_ReestablishSerialConnection(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ORVACM_RemoveSerialDevice(first), STATUS_SUCCESS);
    EXPECT_EQ(ntm::support::LiveSerialHandles(), std::vector<SerialDeviceHandle>{second});
    EXPECT_EQ(ORVACM_RemoveSerialDevice(second), STATUS_SUCCESS);

    ntm::support::SetNullSerialHandles(true);
    EXPECT_EQ(ORVACM_AddSerialDevice(device, pdo), nullptr);

    const auto &calls = ntm::support::SerialCalls();
    const std::vector<SerialCallKind> kinds = {SerialCallKind::Add,         SerialCallKind::Add,
                                               SerialCallKind::Reestablish, SerialCallKind::Reestablish,
                                               SerialCallKind::Reestablish, SerialCallKind::Remove,
                                               SerialCallKind::Remove,      SerialCallKind::Add};
    ASSERT_EQ(calls.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); i++)
        EXPECT_EQ(calls[i].kind, kinds[i]) << "call " << i;
    EXPECT_EQ(calls[0].device, device);
    EXPECT_EQ(calls[0].pdo, pdo);
    EXPECT_EQ(calls[3].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(calls[7].handle, nullptr);
    EXPECT_TRUE(ntm::support::LiveSerialHandles().empty());
}

TEST_F(SupportTest, RemovingASerialHandleTwiceIsAVerifierStop)
{
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({}));
    PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
    SerialDeviceHandle handle = ORVACM_AddSerialDevice(device, Fdo(device)->Pdo);
    EXPECT_EQ(ORVACM_RemoveSerialDevice(handle), STATUS_SUCCESS);
    EXPECT_VERIFIER_STOP(ntm::Rule::InvalidParameter, ORVACM_RemoveSerialDevice(handle));
    EXPECT_VERIFIER_STOP(ntm::Rule::InvalidParameter, ORVACM_RemoveSerialDevice(nullptr));
}

}  // namespace
}  // namespace fwtest
