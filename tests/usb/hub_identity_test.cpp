/* A hub PDO answers as Windows' hub does: identifiers, texts, capabilities, bus information,
 * the carried status for what it does not handle, scripted start and pended queries, and
 * the legacy forms of OsVersionCode 1. */
#include "usb_client.h"

#include <ntmodel/pnp.h>

#include <cstring>

using namespace usbtest;
using namespace usbsim;

namespace {

const GUID kBusTypeUsb = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

std::vector<std::u16string> QueryIds(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, NTSTATUS *status = nullptr)
{
    ULONG_PTR info = 0;
    NTSTATUS s = SendToPdo(pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = type; },
                           &info);
    if (status != nullptr)
        *status = s;
    if (!NT_SUCCESS(s))
        return {};
    return TakeIds(info, type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
}

std::vector<std::string> Narrowed(const std::vector<std::u16string> &ids)
{
    std::vector<std::string> out;
    for (const auto &id : ids)
        out.push_back(ntm::Narrow(id));
    return out;
}

std::shared_ptr<Device> SingleInterfaceDevice(uint8_t deviceClass, std::u16string serial, uint8_t interfaces = 1,
                                              bool iads = false)
{
    desc::DeviceFields f;
    f.vendorId = 0x1234;
    f.productId = 0xABCD;
    f.bcdDevice = 0x0210;
    f.deviceClass = deviceClass;
    if (deviceClass == 0xEF) {
        f.deviceSubClass = 0x02;
        f.deviceProtocol = 0x01;
    }
    f.iSerialNumber = serial.empty() ? 0 : 3;
    auto d = std::make_shared<Device>(f);
    desc::Config c;
    for (uint8_t i = 0; i < interfaces; i++) {
        if (iads)
            c.Iad(i, 1, 0xFF, 0x01, 0x02);
        c.Interface(i, 0, 0xFF, 0x01, 0x02).Endpoint((uint8_t)(0x81 + i), desc::kBulk, 64);
    }
    d->AddConfiguration(c.Build());
    if (!serial.empty())
        d->SetString(3, serial);
    return d;
}

}  // namespace

using HubIdentityTest = UsbTest;

TEST_F(HubIdentityTest, IdentifiersAreFormedFromTheDescriptorsAsWindowsFormsThem)
{
    struct Case {
        const char *what;
        std::shared_ptr<Device> device;
        std::vector<std::string> hardware;
        std::vector<std::string> compatible;
        std::string instance;
    };
    const std::vector<std::string> vendorHardware{"USB\\VID_1234&PID_ABCD&REV_0210", "USB\\VID_1234&PID_ABCD"};
    Case cases[] = {
        {"the composite handset with its serial number", MakeHandset(),
         {"USB\\VID_4D71&PID_0701&REV_0100", "USB\\VID_4D71&PID_0701"},
         {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00", "USB\\COMPOSITE"},
         "0123456789"},
        {"one interface, class left to it, no serial", SingleInterfaceDevice(0, u""), vendorHardware,
         {"USB\\Class_FF&SubClass_01&Prot_02", "USB\\Class_FF&SubClass_01", "USB\\Class_FF"}, "6&1A2B3C4D&0&1"},
        {"a device class of its own is not composite", SingleInterfaceDevice(0x02, u"SN1", 2), vendorHardware,
         {"USB\\Class_02&SubClass_00&Prot_00", "USB\\Class_02&SubClass_00", "USB\\Class_02"}, "SN1"},
        {"a serial number with a comma is not used", SingleInterfaceDevice(0, u"A,B"), vendorHardware,
         {"USB\\Class_FF&SubClass_01&Prot_02", "USB\\Class_FF&SubClass_01", "USB\\Class_FF"}, "6&1A2B3C4D&0&1"},
        {"interface associations make a composite device", SingleInterfaceDevice(0xEF, u"SN2", 2, true), vendorHardware,
         {"USB\\DevClass_EF&SubClass_02&Prot_01", "USB\\DevClass_EF&SubClass_02", "USB\\DevClass_EF", "USB\\COMPOSITE"},
         "SN2"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Port *port = Plug(c.device);
        PDEVICE_OBJECT pdo = port->Pdo();
        EXPECT_EQ(Narrowed(QueryIds(pdo, BusQueryDeviceID)), std::vector<std::string>{c.hardware[1]});
        EXPECT_EQ(Narrowed(QueryIds(pdo, BusQueryHardwareIDs)), c.hardware);
        EXPECT_EQ(Narrowed(QueryIds(pdo, BusQueryCompatibleIDs)), c.compatible);
        EXPECT_EQ(Narrowed(QueryIds(pdo, BusQueryInstanceID)), std::vector<std::string>{c.instance});
        Unplug(port);
        ntm::RunUntilIdle();
    }
}

TEST_F(HubIdentityTest, ThePnpManagerEnumeratesThePlugInWithItsUsbIdentifiers)
{
    Port *port = nullptr;
    UsbClient *client = PlugAndAttach(MakeHandset(), &port);
    ASSERT_NE(client, nullptr);
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(port->Pdo());
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(ntm::Narrow(node->instancePath), "USB\\VID_4D71&PID_0701\\0123456789");
    EXPECT_EQ(Narrowed(node->hardwareIds), (std::vector<std::string>{"USB\\VID_4D71&PID_0701&REV_0100", "USB\\VID_4D71&PID_0701"}));
    EXPECT_EQ(node->compatibleIds.back(), u"USB\\COMPOSITE");
    EXPECT_EQ(node->service, "usbclient");
    EXPECT_EQ(node->state, ntm::pnp::NodeState::Started);
    EXPECT_EQ(ntm::Narrow(node->description), "QM71 Handset");
    EXPECT_TRUE(node->hasBusInformation);
    EXPECT_EQ(memcmp(&node->busInformation.BusTypeGuid, &kBusTypeUsb, sizeof(GUID)), 0);
    EXPECT_EQ(node->parent, ntm::pnp::FindNode(u"ROOT\\QM71USBHUB\\0000")->pdo);
    ASSERT_EQ(node->stack.size(), 2u);
    EXPECT_EQ(node->stack[1], client->Self());
}

TEST_F(HubIdentityTest, QueryIdReachesThePdoDirectlyAndThroughItsStack)
{
    Port *port = nullptr;
    UsbClient *client = PlugAndAttach(MakeHandset(), &port);
    ASSERT_NE(client, nullptr);
    ULONG_PTR info = 0;
    ASSERT_EQ(client->Pnp(IRP_MN_QUERY_ID, &info, [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = BusQueryInstanceID; }),
              STATUS_SUCCESS);
    EXPECT_EQ(Narrowed(TakeIds(info, false)), std::vector<std::string>{"0123456789"});
    EXPECT_EQ(Narrowed(QueryIds(port->Pdo(), BusQueryInstanceID)), std::vector<std::string>{"0123456789"});
    NTSTATUS status;
    EXPECT_TRUE(QueryIds(port->Pdo(), BusQueryContainerID, &status).empty());
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
}

TEST_F(HubIdentityTest, ScriptedIdentifiersAndAPendedInstanceIdQuery)
{
    Port *port = Plug(MakeHandset());
    port->SetIds(BusQueryInstanceID, {u"INST_0001"});
    PnpScript pend;
    pend.minor = IRP_MN_QUERY_ID;
    pend.idType = BusQueryInstanceID;
    pend.overrideStatus = false;
    pend.delay = 5 * ntm::kMillisecond;
    port->ScriptPnp(pend);
    LONGLONG before = ntm::Now();
    EXPECT_EQ(Narrowed(QueryIds(port->Pdo(), BusQueryInstanceID)), std::vector<std::string>{"INST_0001"});
    EXPECT_GE(ntm::Now() - before, 5 * ntm::kMillisecond);
    /* The script is used up: the next query is answered at once. */
    before = ntm::Now();
    EXPECT_EQ(Narrowed(QueryIds(port->Pdo(), BusQueryInstanceID)), std::vector<std::string>{"INST_0001"});
    EXPECT_EQ(ntm::Now(), before);

    PnpScript fail;
    fail.minor = IRP_MN_QUERY_ID;
    fail.idType = BusQueryHardwareIDs;
    fail.status = STATUS_INSUFFICIENT_RESOURCES;
    port->ScriptPnp(fail);
    NTSTATUS status;
    QueryIds(port->Pdo(), BusQueryHardwareIDs, &status);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(HubIdentityTest, AScriptedStartFailureReachesTheDriverAbove)
{
    Port *port = Plug(MakeHandset());
    PnpScript fail;
    fail.minor = IRP_MN_START_DEVICE;
    fail.status = STATUS_DEVICE_CONFIGURATION_ERROR;
    port->ScriptPnp(fail);
    EXPECT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
}

TEST_F(HubIdentityTest, CapabilitiesComeFromTheProgrammableTable)
{
    Port *port = Plug(MakeHandset());
    DEVICE_CAPABILITIES caps{};
    auto query = [&](NTSTATUS expected) {
        memset(&caps, 0, sizeof caps);
        caps.Size = sizeof caps;
        caps.Version = 1;
        caps.Address = caps.UINumber = 0xFFFFFFFF;
        EXPECT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                            [&caps](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = &caps; }),
                  expected);
    };
    query(STATUS_SUCCESS);
    EXPECT_EQ(caps.Size, sizeof caps);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.DeviceD2, 1u);
    EXPECT_EQ(caps.WakeFromD2, 1u);
    EXPECT_EQ(caps.Address, (ULONG)port->Number());
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);

    port->Capabilities().DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    port->Capabilities().DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    port->Capabilities().SystemWake = PowerSystemSleeping1;
    query(STATUS_SUCCESS);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD1);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping1);

    port->FailCapabilities(STATUS_UNSUCCESSFUL);
    query(STATUS_UNSUCCESSFUL);
}

TEST_F(HubIdentityTest, ADeviceWithoutRemoteWakeupCannotWakeTheSystem)
{
    HandsetOptions options;
    options.remoteWakeup = false;
    Port *port = Plug(MakeHandset(options));
    EXPECT_EQ(port->Capabilities().SystemWake, PowerSystemUnspecified);
    EXPECT_EQ(port->Capabilities().DeviceWake, PowerDeviceUnspecified);
    EXPECT_EQ(port->Capabilities().WakeFromD2, 0u);
}

TEST_F(HubIdentityTest, BusInformationTextsAndTheTargetRelation)
{
    Port *port = Plug(MakeHandset());
    ULONG_PTR info = 0;
    ASSERT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &info), STATUS_SUCCESS);
    auto *bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
    EXPECT_EQ(memcmp(&bus->BusTypeGuid, &kBusTypeUsb, sizeof(GUID)), 0);
    EXPECT_EQ(bus->LegacyBusType, PNPBus);
    ExFreePool(bus);

    struct TextCase {
        DEVICE_TEXT_TYPE type;
        std::string text;
    } texts[] = {{DeviceTextDescription, "QM71 Handset"}, {DeviceTextLocationInformation, "Port_#0001.Hub_#0001"}};
    for (const TextCase &t : texts) {
        ASSERT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT,
                            [&t](PIO_STACK_LOCATION sp) {
                                sp->Parameters.QueryDeviceText.DeviceTextType = t.type;
                                sp->Parameters.QueryDeviceText.LocaleId = 0x409;
                            },
                            &info),
                  STATUS_SUCCESS);
        EXPECT_EQ(Narrowed(TakeIds(info, false)), std::vector<std::string>{t.text});
    }

    ASSERT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                        [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                        &info),
              STATUS_SUCCESS);
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], port->Pdo());
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

TEST_F(HubIdentityTest, RequestsThePdoDoesNotHandleKeepTheirCarriedStatus)
{
    Port *port = Plug(MakeHandset());
    static const GUID kUnknownInterface = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    INTERFACE iface{};
    struct Case {
        const char *what;
        UCHAR minor;
        NTSTATUS preset;
        ULONG_PTR information;
    } cases[] = {
        {"QUERY_INTERFACE for an unknown GUID", IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED, 0},
        {"QUERY_INTERFACE answered above", IRP_MN_QUERY_INTERFACE, STATUS_SUCCESS, 0x5A5A},
        {"QUERY_RESOURCE_REQUIREMENTS", IRP_MN_QUERY_RESOURCE_REQUIREMENTS, STATUS_NOT_SUPPORTED, 0},
        {"QUERY_PNP_DEVICE_STATE", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS, PNP_DEVICE_DISABLED},
        {"BusRelations at a PDO", IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED, 0},
        {"DEVICE_USAGE_NOTIFICATION", IRP_MN_DEVICE_USAGE_NOTIFICATION, STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = std::make_shared<Request>();
        PDEVICE_OBJECT pdo = port->Pdo();
        r->irp = IoAllocateIrp(pdo->StackSize, FALSE);
        r->irp->IoStatus.Status = c.preset;
        r->irp->IoStatus.Information = c.information;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(r->irp);
        sp->MajorFunction = IRP_MJ_PNP;
        sp->MinorFunction = c.minor;
        sp->Parameters.QueryInterface.InterfaceType = &kUnknownInterface;
        sp->Parameters.QueryInterface.Size = sizeof iface;
        sp->Parameters.QueryInterface.Interface = &iface;
        if (c.minor == IRP_MN_QUERY_DEVICE_RELATIONS)
            sp->Parameters.QueryDeviceRelations.Type = BusRelations;
        IoSetCompletionRoutine(
            r->irp, [](PDEVICE_OBJECT, PIRP irp, PVOID ctx) -> NTSTATUS {
                static_cast<Request *>(ctx)->completed = true;
                static_cast<Request *>(ctx)->status = irp->IoStatus.Status;
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            r.get(), TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(pdo, r->irp), c.preset);
        ASSERT_TRUE(r->completed);
        EXPECT_EQ(r->status, c.preset);
        EXPECT_EQ(r->irp->IoStatus.Information, c.information);
    }
    EXPECT_EQ(iface.Size, 0);   // nothing was filled in
}

TEST_F(HubIdentityTest, EveryPnpRequestIsLoggedWithItsOutcome)
{
    Port *port = nullptr;
    UsbClient *client = PlugAndAttach(MakeHandset(), &port);
    ASSERT_NE(client, nullptr);
    std::vector<LogEntry> starts;
    for (const LogEntry &e : port->Log()) {
        if (e.kind == EntryKind::Pnp && e.minor == IRP_MN_START_DEVICE)
            starts.push_back(e);
    }
    ASSERT_EQ(starts.size(), 1u);
    const LogEntry &start = starts.front();
    EXPECT_TRUE(start.completed);
    EXPECT_EQ(start.status, STATUS_SUCCESS);
    EXPECT_EQ(start.irql, PASSIVE_LEVEL);
}

/* ---- OsVersionCode 1 ---- */

class LegacyHubTest : public UsbTest {
protected:
    LegacyHubTest() { boot_.osVersionCode = 1; }
};

TEST_F(LegacyHubTest, TheCapabilitiesRecordOfThirtyTwoBytesGetsTheTablesFirstBytes)
{
    Port *port = Plug(MakeHandset());
    struct {
        ntm::pnp::LegacyDeviceCapabilities record;
        uint8_t guard[32];
    } legacy;
    memset(&legacy, 0xEE, sizeof legacy);
    legacy.record.Size = 32;
    legacy.record.Version = 1;
    ASSERT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                        [&legacy](PIO_STACK_LOCATION sp) {
                            sp->Parameters.DeviceCapabilities.Capabilities = reinterpret_cast<PDEVICE_CAPABILITIES>(&legacy.record);
                        }),
              STATUS_SUCCESS);
    EXPECT_EQ(legacy.record.Size, 32);
    EXPECT_EQ(legacy.record.Version, 1);
    DEVICE_CAPABILITIES flags{};
    memcpy(reinterpret_cast<char *>(&flags) + 4, &legacy.record.Flags, sizeof legacy.record.Flags);
    EXPECT_EQ(flags.Removable, 1u);
    EXPECT_EQ(flags.WakeFromD2, 1u);
    EXPECT_EQ(legacy.record.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(legacy.record.DeviceWake, PowerDeviceD2);
    EXPECT_EQ(legacy.record.DeviceState[0], PowerDeviceD0);
    EXPECT_EQ(legacy.record.DeviceState[3], PowerDeviceD2);
    for (size_t i = 0; i < sizeof legacy.guard; i++)
        EXPECT_EQ(legacy.guard[i], 0xEE) << "byte " << i << " written past the 32-byte record";
}

TEST_F(LegacyHubTest, OldNumberedPowerRequestsSetTheDeviceState)
{
    Port *port = Plug(MakeHandset());
    struct Case {
        UCHAR minor;
        ULONG type, state;
    } cases[] = {{0x18, DevicePowerState, PowerDeviceD2}, {0x17, DevicePowerState, PowerDeviceD0}, {0x18, SystemPowerState, 4}};
    for (const Case &c : cases) {
        EXPECT_EQ(SendToPdo(port->Pdo(), IRP_MJ_PNP, c.minor,
                            [&c](PIO_STACK_LOCATION sp) {
                                auto *words = reinterpret_cast<ULONG *>(&sp->Parameters);
                                words[0] = c.type;
                                words[1] = c.state;
                            }),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(port->PowerStates(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD0, PowerDeviceD2, PowerDeviceD0}));
}
