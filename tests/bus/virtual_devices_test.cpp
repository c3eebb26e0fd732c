/* The virtual devices of scenario 15 on the default handset: the collection built from the
 * registry's descriptors (with every way a device can fail it), the HID selection across
 * configurations, the string and report reads, the lookup of a function's device, and the
 * pending transfers, which a stand-in for a virtual child queues, as created from the start. */
#include "bus_fixture.h"

#include <scripted_driver.h>

namespace bustest {
namespace {

const char16_t *const kVirtualKey = u"\\Scenarios\\VirtualDevice";

std::u16string DeviceKey(const std::u16string &driverKey, unsigned n)
{
    return driverKey + kVirtualKey + u"\\Device" + ntm::U16(std::to_string(n).c_str());
}

void SetBytes(const std::u16string &key, const std::u16string &name, const Bytes &bytes)
{
    ntm::reg::SetValue(key, name, REG_BINARY, bytes.data(), bytes.size());
}

Bytes DeviceDescriptor(uint8_t configurations = 1)
{
    desc::DeviceFields f;
    f.vendorId = 0x4D71;
    f.productId = 0x0799;
    f.iProduct = 1;
    f.numConfigurations = configurations;
    return desc::Device(f);
}

const Bytes kHidClass = {0x11, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00};

/* A configuration with a vendor interface and, when hid, a HID interface second. */
Bytes Configuration(uint8_t value, bool hid)
{
    desc::Config c(value);
    c.Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, desc::kBulk, 64);
    if (hid)
        c.Interface(1, 0, 0x03, 0, 0).ClassSpecific(0x21, kHidClass).Endpoint(0x82, desc::kInterrupt, 8, 10);
    return c.Build();
}

/* The values of one virtual device: its descriptor and its configurations. */
void VirtualDeviceValues(const std::u16string &key, unsigned n, const Bytes &device, const std::vector<Bytes> &configs)
{
    SetBytes(DeviceKey(key, n), u"DeviceDescriptor", device);
    for (size_t c = 0; c < configs.size(); c++)
        SetBytes(DeviceKey(key, n), u"ConfigDescriptor" + ntm::U16(std::to_string(c + 1).c_str()), configs[c]);
}

void Count(const std::u16string &key, ULONG count) { ntm::reg::SetDword(key + kVirtualKey, u"NoOfVirtualDevices", count); }

void OneHidDevice(const std::u16string &key)
{
    Count(key, 1);
    VirtualDeviceValues(key, 1, DeviceDescriptor(), {Configuration(1, true)});
}

class VirtualDeviceTest : public BusTest {
public:
    VirtualDeviceTest() { boot_.osVersionCode = 5; }

protected:
    /* The collection made again from the values as they are now (in scenario 15 the start has
     * made one already: it is ended first, as a stop would). */
    NTSTATUS Create(usbsim::Port *port)
    {
        return AtPassive([&] {
            ORVACDCBUS_EndVirtualDevices(Bus(port));
            return ORVACDCBUS_CreateVirtualDevices(Fdo(port), Bus(port));
        });
    }
    static std::vector<VirtualDevice *> Devices(usbsim::Port *port)
    {
        std::vector<VirtualDevice *> out;
        VirtualDeviceCollection *collection = Bus(port)->VirtualDevices;
        VirtualDevice *first = collection != nullptr ? collection->Devices : nullptr;
        for (VirtualDevice *d = first; d != nullptr; d = d->Next != first ? d->Next : nullptr)
            out.push_back(d);
        return out;
    }
};

struct CreationCase {
    const char *name;
    std::function<void(const std::u16string &key)> values;
    NTSTATUS status;
    int devices;   /* -1: no collection */
};

Bytes WithTotalLength(Bytes c, size_t total)
{
    c[2] = (uint8_t)total;
    c[3] = (uint8_t)(total >> 8);
    return c;
}

/* What the registry describes becomes the collection, or nothing at all. */
TEST_F(VirtualDeviceTest, TheCollectionHoldsEveryConfiguredDeviceOrNone)
{
    const CreationCase cases[] = {
        {"none configured", [](auto &) {}, STATUS_SUCCESS, 0},
        {"one HID device", OneHidDevice, STATUS_SUCCESS, 1},
        {"ten devices",
         [](auto &k) {
             Count(k, 10);
             for (unsigned n = 1; n <= 10; n++)
                 VirtualDeviceValues(k, n, DeviceDescriptor(), {Configuration(1, true)});
         },
         STATUS_SUCCESS, 10},
        {"eleven refused",
         [](auto &k) {
             Count(k, 11);
             for (unsigned n = 1; n <= 11; n++)
                 VirtualDeviceValues(k, n, DeviceDescriptor(), {Configuration(1, true)});
         },
         STATUS_INVALID_PARAMETER, -1},
        {"a 17-byte device descriptor",
         [](auto &k) {
             Count(k, 1);
             VirtualDeviceValues(k, 1, desc::Truncated(DeviceDescriptor(), 17), {Configuration(1, true)});
         },
         STATUS_UNSUCCESSFUL, -1},
        {"a 19-byte device descriptor",
         [](auto &k) {
             Bytes d = DeviceDescriptor();
             d.push_back(0);
             Count(k, 1);
             VirtualDeviceValues(k, 1, d, {Configuration(1, true)});
         },
         STATUS_UNSUCCESSFUL, -1},
        {"the second device fails the first too",
         [](auto &k) {
             Count(k, 2);
             VirtualDeviceValues(k, 1, DeviceDescriptor(), {Configuration(1, true)});
             VirtualDeviceValues(k, 2, DeviceDescriptor(), {Configuration(1, false)});
         },
         STATUS_UNSUCCESSFUL, -1},
        {"no HID interface", [](auto &k) { Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(), {Configuration(1, false)}); },
         STATUS_UNSUCCESSFUL, -1},
        {"no configuration", [](auto &k) { Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(0), {}); },
         STATUS_UNSUCCESSFUL, -1},
        {"a configuration missing",
         [](auto &k) { Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(2), {Configuration(1, true)}); },
         STATUS_UNSUCCESSFUL, -1},
        {"an 8-byte configuration",
         [](auto &k) {
             Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(), {desc::Truncated(Configuration(1, true), 8)});
         },
         STATUS_UNSUCCESSFUL, -1},
        {"a wTotalLength beyond the value",
         [](auto &k) {
             Bytes c = Configuration(1, true);
             Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(), {WithTotalLength(c, c.size() + 40)});
         },
         STATUS_UNSUCCESSFUL, -1},
        {"a descriptor running past wTotalLength",
         [](auto &k) {
             Bytes c = Configuration(1, true);
             c[c.size() - 7] = 10;   /* the last endpoint's bLength */
             Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(), {c});
         },
         STATUS_UNSUCCESSFUL, -1},
        {"an interface that does not parse",
         [](auto &k) {
             Bytes c = Configuration(1, true);
             c[9 + 4] = 3;   /* the first interface claims three endpoints */
             Count(k, 1), VirtualDeviceValues(k, 1, DeviceDescriptor(), {c});
         },
         STATUS_UNSUCCESSFUL, -1},
    };
    for (const CreationCase &c : cases) {
        SCOPED_TRACE(c.name);
        prepareKey_ = [&c](const std::u16string &key) {
            ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
            c.values(key);
        };
        usbsim::Port *port = PlugHandset();
        ASSERT_NE(Bus(port), nullptr);
        EXPECT_EQ(Create(port), c.status);
        if (c.devices < 0) {
            EXPECT_EQ(Bus(port)->VirtualDevices, nullptr);
        } else {
            ASSERT_NE(Bus(port)->VirtualDevices, nullptr);
            EXPECT_EQ(Bus(port)->VirtualDevices->ReferenceCount, 1);
            std::vector<VirtualDevice *> devices = Devices(port);
            ASSERT_EQ(devices.size(), (size_t)c.devices);
            for (size_t i = 0; i < devices.size(); i++) {
                EXPECT_EQ(devices[i]->Number, i + 1);
                EXPECT_EQ(devices[i]->Bus, Bus(port));
                ASSERT_NE(devices[i]->FunctionList, nullptr);
                EXPECT_EQ(ListText(devices[i]->FunctionList), "0:k0, 1:k0");
            }
        }
        Unplug(port);
    }
}

/* An allocation that fails at any step of the creation, of the bus driver's tag or the
 * framework's, leaves no collection and no block behind. */
TEST_F(VirtualDeviceTest, AFailedAllocationAtAnyStepLeavesNothing)
{
    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        Count(key, 2);
        VirtualDeviceValues(key, 1, DeviceDescriptor(2), {Configuration(1, false), Configuration(2, true)});
        VirtualDeviceValues(key, 2, DeviceDescriptor(), {Configuration(1, true)});
    };
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    AtPassive([&] {
        ORVACDCBUS_EndVirtualDevices(Bus(port));   /* the start's own collection */
        return STATUS_SUCCESS;
    });
    const ULONG tags[] = {Fdo(port)->PoolTag, FRAMEWORK_POOL_TAG, FRAMEWORK_STRING_TAG};
    for (ULONG tag : tags) {
        int failures = 0;
        for (int n = 1; n < 400; n++) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " of tag " << std::hex << tag);
            const size_t before = ntm::PoolBlocksInUse(tag);
            ntm::FailPoolAllocation(n, tag);
            NTSTATUS status = Create(port);
            ntm::ClearPoolFailures();
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(Devices(port).size(), 2u);
                ORVACDCBUS_EndVirtualDevices(Bus(port));
                EXPECT_EQ(ntm::PoolBlocksInUse(tag), before);
                break;
            }
            failures++;
            EXPECT_EQ(Bus(port)->VirtualDevices, nullptr);
            EXPECT_EQ(ntm::PoolBlocksInUse(tag), before) << "nothing left";
        }
        EXPECT_GT(failures, 0);
    }
    Unplug(port);
}

/* The reset makes the count one-shot: this start has its devices, the next none; a reset that
 * cannot be written makes none now. */
TEST_F(VirtualDeviceTest, TriggerOnceResetsTheCount)
{
    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        Count(key, 2);
        ntm::reg::SetDword(key + kVirtualKey, u"VirtualDeviceTriggerOnce", 1);
        VirtualDeviceValues(key, 1, DeviceDescriptor(), {Configuration(1, true)});
        VirtualDeviceValues(key, 2, DeviceDescriptor(), {Configuration(1, true)});
    };
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    EXPECT_EQ(Devices(port).size(), 2u) << "the start made them";
    EXPECT_EQ(ntm::reg::GetDword(DriverKeyOf(port) + kVirtualKey, u"NoOfVirtualDevices"), 0u);

    ASSERT_EQ(ntm::pnp::Rebalance(port->Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(Bus(port)->VirtualDevices, nullptr) << "ended at the stop, not made again while the list is kept";
    EXPECT_EQ(Create(port), STATUS_SUCCESS);
    ASSERT_NE(Bus(port)->VirtualDevices, nullptr);
    EXPECT_TRUE(Devices(port).empty()) << "a later creation makes none";
    Unplug(port);

    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        Count(key, 1);
        ntm::reg::SetDword(key + kVirtualKey, u"VirtualDeviceTriggerOnce", 1);
        VirtualDeviceValues(key, 1, DeviceDescriptor(), {Configuration(1, true)});
    };
    port = PlugHandset();
    ntm::reg::FailCall("ZwSetValueKey", 1, STATUS_ACCESS_DENIED, u"NoOfVirtualDevices");
    EXPECT_EQ(Create(port), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Bus(port)->VirtualDevices, nullptr);
    Unplug(port);
}

class LaterSystemVirtualDeviceTest : public VirtualDeviceTest {
public:
    LaterSystemVirtualDeviceTest() { boot_.osVersionCode = 7; }
};

TEST_F(LaterSystemVirtualDeviceTest, NoVirtualDeviceExistsFromCodeSevenOn)
{
    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        OneHidDevice(key);
    };
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    EXPECT_EQ(Create(port), STATUS_SUCCESS);
    ASSERT_NE(Bus(port)->VirtualDevices, nullptr) << "an empty collection";
    EXPECT_TRUE(Devices(port).empty());
    Unplug(port);
}

/* The HID interface decides: the first configuration, in order, with a HID setting is selected,
 * and its HID interface bound. */
TEST_F(VirtualDeviceTest, TheHidInterfaceIsChosenAcrossConfigurations)
{
    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        Count(key, 1);
        VirtualDeviceValues(key, 1, DeviceDescriptor(2), {Configuration(1, false), Configuration(2, true)});
    };
    usbsim::Port *port = PlugHandset();
    ASSERT_EQ(Create(port), STATUS_SUCCESS);
    ASSERT_EQ(Devices(port).size(), 1u);
    VirtualDevice *device = Devices(port)[0];
    ConfigurationNode *selected = device->Tree->SelectedConfiguration;
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->Index, 2);
    EXPECT_EQ(selected->ConfigurationValue, 2);
    EXPECT_EQ(device->ConfigurationDescriptor, selected->Descriptor);
    ASSERT_NE(selected->BoundInterface, nullptr);
    EXPECT_EQ(selected->BoundInterface->InterfaceNumber, 1u) << "the HID interface, second in its configuration";
    EXPECT_EQ(device->Tree->NumConfigurations, 2u);
    EXPECT_EQ(device->DeviceDescriptor->idProduct, 0x0799);

    FunctionRecord *hid = device->FunctionList->FirstChild->RingNext;
    EXPECT_EQ(hid->Class, 0x03);
    EXPECT_EQ(qm71test::W(hid->DeviceIdTemplate), u"USB\\Vid_$VID&Pid_$PID&Rev_$PID$,");
    EXPECT_EQ(qm71test::W(hid->HardwareIdTemplate),
              u"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,USB\\Class_$CLASS$,$,");
    EXPECT_EQ(qm71test::W(hid->CompatibleIdTemplate),
              u"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,$,");
    const PCWSTR t = hid->CompatibleIdTemplate;
    size_t n = 0;
    while (t[n] != 0)
        n++;
    EXPECT_EQ(t[n + 1], 0) << "a second terminator";
    Unplug(port);
}

struct StringCase {
    UCHAR index;
    Bytes value;          /* empty: no value */
    bool valid;
};

/* A string is taken only when it is a well-formed string descriptor of at most 255 bytes; the
 * report descriptor comes back as stored. */
TEST_F(VirtualDeviceTest, StringsAndTheReportDescriptorComeFromTheRegistry)
{
    const Bytes good = desc::String(u"HID Remote");
    const StringCase cases[] = {
        {1, good, true},
        {2, desc::WithLength(good, (uint8_t)(good.size() - 2)), false},
        {3, {0x05, 0x03, 0x41, 0x00, 0x42}, false},
        {4, {0x04, 0x02, 0x41, 0x00}, false},
        {5, Bytes(300, 0x03), false},
        {6, {}, false},
        {7, {0x02, 0x03}, true},
        {8, {0x03}, false},
    };
    const Bytes report = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
    prepareKey_ = [&](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        OneHidDevice(key);
        for (const StringCase &c : cases) {
            if (!c.value.empty())
                SetBytes(DeviceKey(key, 1), u"StringDescriptor" + ntm::U16(std::to_string(c.index).c_str()), c.value);
        }
        SetBytes(DeviceKey(key, 1), u"ReportDescriptor", report);
    };
    usbsim::Port *port = PlugHandset();
    ASSERT_EQ(Create(port), STATUS_SUCCESS);
    VirtualDevice *device = Devices(port).at(0);
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.index);
        PUSB_STRING_DESCRIPTOR s = nullptr;
        NTSTATUS status = STATUS_PENDING;
        AtPassive([&] {
            s = device->ReadString(device, c.index, 0x0409, &status);
            return STATUS_SUCCESS;
        });
        ASSERT_EQ(s != nullptr, c.valid);
        EXPECT_EQ(NT_SUCCESS(status), c.valid);
        if (s != nullptr) {
            EXPECT_EQ(Bytes((uint8_t *)s, (uint8_t *)s + s->bLength), c.value);
            ExFreePool(s);
        }
    }
    PUCHAR data = nullptr;
    ULONG length = 0;
    ASSERT_EQ(AtPassive([&] { return device->ReadReport(device, &data, &length); }), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data, data + length), report);
    ExFreePool(data);
    Unplug(port);
}

/* ---- A function's device and its pending transfers ---- */

/* A request sent by an application thread, and how it ended. */
struct Sent {
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool done = false;
};

std::shared_ptr<Sent> Send(PDEVICE_OBJECT device, bool cancelled = false)
{
    auto sent = std::make_shared<Sent>();
    sent->irp = ntm::BuildIrp(device, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    sent->irp->Cancel = cancelled;
    ntm::StartThread("transfer", [device, sent] {
        sent->status = ntm::SendIrpSync(device, sent->irp, &sent->information);
        sent->done = true;
    });
    ntm::RunUntilIdle();
    return sent;
}

size_t PendingCount(VirtualDevice *device)
{
    size_t n = 0;
    VirtualTransfer *first = device->PendingTransfers;
    for (VirtualTransfer *t = first; t != nullptr; t = t->Next != first ? t->Next : nullptr)
        n++;
    return n;
}

/* A stand-in for the device's child queues every request it is sent; a transfer ends only when
 * it is failed, completed, cancelled or its device goes, and the lookup finds the device of its
 * own functions until the bus device stops. */
TEST_F(VirtualDeviceTest, TransfersStayPendingUntilFailedCompletedCancelledOrTheDeviceGoes)
{
    prepareKey_ = [](const std::u16string &key) {
        ntm::reg::SetDword(key + u"\\Scenarios", u"Scenario", 15);
        OneHidDevice(key);
    };
    usbsim::Port *port = PlugHandset();
    ASSERT_EQ(Create(port), STATUS_SUCCESS);
    VirtualDevice *device = Devices(port).at(0);

    PDRIVER_OBJECT driver = qm71test::LoadScriptedDriver("vchild");
    qm71test::ScriptedDevice *child = qm71test::CreateScriptedDevice(driver);
    child->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [device](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        NTSTATUS status = device->QueueTransfer(device, irp);
        if (status != STATUS_PENDING)
            qm71test::Complete(irp, status);
        return STATUS_PENDING;
    };

    FdoExtension childFdo = {};
    childFdo.Pdo = BusDevice(port);
    FunctionRecord *hid = device->FunctionList->FirstChild->RingNext;
    EXPECT_EQ(ORVACDCBUS_FindVirtualDevice(&childFdo, hid), device);
    EXPECT_EQ(ORVACDCBUS_FindVirtualDevice(&childFdo, Bus(port)->FunctionList->FirstChild), nullptr)
        << "a function of the handset itself";

    auto failed = Send(child->self);
    auto completed = Send(child->self);
    auto cancelled = Send(child->self);
    EXPECT_FALSE(failed->done || completed->done || cancelled->done) << "all pending";
    EXPECT_EQ(PendingCount(device), 3u);

    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { EXPECT_TRUE(IoCancelIrp(cancelled->irp)); });
    ntm::RunUntilIdle();
    ASSERT_TRUE(cancelled->done);
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
    EXPECT_EQ(PendingCount(device), 2u) << "unlinked";

    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { device->CompleteTransfer(device, completed->irp, STATUS_SUCCESS, 5); });
    ntm::RunUntilIdle();
    ASSERT_TRUE(completed->done);
    EXPECT_EQ(completed->status, STATUS_SUCCESS);
    EXPECT_EQ(completed->information, 5u);

    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { ORVACDCBUS_StopVirtualDevice(&childFdo, hid); });
    ntm::RunUntilIdle();
    ASSERT_TRUE(failed->done);
    EXPECT_EQ(failed->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed->information, 0u);
    EXPECT_EQ(PendingCount(device), 0u);

    auto early = Send(child->self, true);
    ASSERT_TRUE(early->done);
    EXPECT_EQ(early->status, STATUS_CANCELLED) << "cancelled before it was queued";
    ntm::FailPoolAllocation(1, Fdo(port)->PoolTag);
    auto unqueued = Send(child->self);
    ntm::ClearPoolFailures();
    ASSERT_TRUE(unqueued->done);
    EXPECT_EQ(unqueued->status, STATUS_INSUFFICIENT_RESOURCES);

    auto atStop = Send(child->self);
    EXPECT_FALSE(atStop->done);
    ASSERT_EQ(ntm::pnp::Rebalance(port->Pdo()), STATUS_SUCCESS);
    ASSERT_TRUE(atStop->done) << "failed before its device was destroyed";
    EXPECT_EQ(atStop->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Bus(port)->VirtualDevices, nullptr);
    EXPECT_EQ(ORVACDCBUS_FindVirtualDevice(&childFdo, hid), nullptr) << "none after the stop";

    qm71test::DeleteScriptedDevice(child);
    EXPECT_TRUE(ntm::UnloadDriver(driver));
    Unplug(port);
}

}  // namespace
}  // namespace bustest
