/*
 * Fuzz target: registry values of any type and content where the bus driver reads them as outside
 * input: the host's receive-window value and the Media Center probe's "Ident" through the host
 * settings of the device-added hook, and the virtual devices' descriptors, strings and report
 * descriptors through their creation, their children's identity queries and the reads. Each input gets a fresh boot of the model with the
 * hub, in which qm71bus is added and started on the default handset with the input's values in its
 * driver key; the boot is shut down after it (libFuzzer's leak check stays on). A host value is
 * either left as it was or holds exactly what its record says was written.
 *
 * Input: a flags byte (bits 0-1: OsVersionCode 2, 3, 4 or 5; bit 2: the machine Media Center value;
 * bit 3: the user hives' values; bit 4: scenario 15, so that the start makes the virtual devices and
 * the Plug and Play manager enumerates and queries their children), then pieces, each a type selector byte and a 2-byte length
 * before its bytes: the receive-window host value, Media Center's Ident; a virtual-device count
 * byte (modulo 4); and for every device its device descriptor, two configuration descriptors, two
 * string descriptors and its report descriptor (the pieces' type selectors are ignored there).
 */
#include <bus.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const ULONG kOsVersions[4] = {2, 3, 4, 5};
/* Selector 7 leaves the value out. */
const ULONG kTypes[8] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD, REG_NONE};
constexpr uint8_t kAbsent = 7;
const std::u16string kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::u16string kMstcp = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
const std::u16string kMediaCenter = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";

/* What the staging AddDevice writes below the driver key: subkey path, value. */
struct Staged {
    std::u16string subkey;
    ntm::reg::Value value;
};
std::vector<Staged> g_staged;

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::vector<uint8_t> Piece()
    {
        size_t n = Byte();
        n |= (size_t)Byte() << 8;
        const size_t left = at < size ? size - at : 0;
        n = n < left ? n : left;
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

NTSTATUS StagingAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    const std::u16string key = ntm::pnp::DriverKeyPath(pdo);
    for (const Staged &s : g_staged)
        ntm::reg::SetValue(key + s.subkey, s.value.name, s.value.type, s.value.data.data(), s.value.data.size());
    return ORVACDCBUS_AddDevice(driver, pdo);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NTSTATUS status = ORVACDCBUS_DriverEntry(driver, registryPath);
    if (NT_SUCCESS(status))
        driver->DriverExtension->AddDevice = StagingAddDevice;
    return status;
}

void Stage(const std::u16string &subkey, const std::u16string &name, ULONG type, const std::vector<uint8_t> &data)
{
    g_staged.push_back(Staged{subkey, ntm::reg::Value{name, type, data}});
}

std::vector<uint8_t> Dword(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

/* Runs fn at PASSIVE_LEVEL in a system thread, as the start path would. */
void AtPassive(const std::function<void()> &fn)
{
    bool done = false;
    ntm::StartThread("fuzz", [&] {
        fn();
        done = true;
    });
    if (!ntm::RunUntil([&] { return done; }, 60 * ntm::kSecond))
        __builtin_trap();
}

/* Every virtual device's strings and report descriptor, read as its child would. */
void ReadVirtualDevices(BusExtension *bus)
{
    VirtualDeviceCollection *collection = bus->VirtualDevices;
    VirtualDevice *first = collection != nullptr ? collection->Devices : nullptr;
    for (VirtualDevice *d = first; d != nullptr; d = d->Next != first ? d->Next : nullptr) {
        for (UCHAR index = 0; index < 4; index++) {
            NTSTATUS status;
            PUSB_STRING_DESCRIPTOR s = d->ReadString(d, index, 0x0409, &status);
            if (NT_SUCCESS(status) != (s != nullptr))
                __builtin_trap();
            if (s != nullptr) {
                if (s->bLength < 2 || s->bLength > 255 || (s->bLength & 1) != 0 || s->bDescriptorType != 3)
                    __builtin_trap();
                ExFreePool(s);
            }
        }
        PUCHAR report = nullptr;
        ULONG length = 0;
        if (NT_SUCCESS(d->ReadReport(d, &report, &length)))
            ExFreePool(report);
        if (d->Tree == nullptr || d->Tree->SelectedConfiguration == nullptr || d->FunctionList == nullptr)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Input in{data, size};
    const uint8_t flags = in.Byte();
    ntm::BootOptions options;
    options.osVersionCode = kOsVersions[flags & 3];
    ntm::Boot(options);
    usbsim::Start();
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71bus", Entry);

    const std::u16string hostKey = options.osVersionCode <= 3 ? kMstcp : kTcpip;
    const std::u16string hostValue = options.osVersionCode <= 3 ? u"DefaultRcvWindow" : u"GlobalMaxTcpWindowSize";
    ntm::reg::CreateKey(hostKey);
    const uint8_t hostType = in.Byte() % 8;
    const std::vector<uint8_t> host = in.Piece();
    if (hostType != kAbsent)
        ntm::reg::SetValue(hostKey, hostValue, kTypes[hostType], host.data(), host.size());
    const uint8_t identType = in.Byte() % 8;
    const std::vector<uint8_t> ident = in.Piece();
    if (identType != kAbsent)
        ntm::reg::SetValue(kMediaCenter, u"Ident", kTypes[identType], ident.data(), ident.size());
    ntm::reg::CreateKey(u"\\Registry\\User\\S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion");
    const std::optional<ntm::reg::Value> before = ntm::reg::GetValue(hostKey, hostValue);

    g_staged.clear();
    Stage(u"", u"ORVA_TCPWindowSizeFix_MinValue", REG_DWORD, Dword(65535));
    Stage(u"", u"ORVA_MCECIDFix", REG_DWORD, Dword((flags & 4 ? 4 : 0) | (flags & 8 ? 2 : 0)));
    if (flags & 16)
        Stage(u"\\Scenarios", u"Scenario", REG_DWORD, Dword(15));
    const unsigned count = in.Byte() % 4;
    Stage(u"\\Scenarios\\VirtualDevice", u"NoOfVirtualDevices", REG_DWORD, Dword(count));
    for (unsigned n = 1; n <= count; n++) {
        const std::u16string device = u"\\Scenarios\\VirtualDevice\\Device" + ntm::U16(std::to_string(n).c_str());
        const char16_t *const names[] = {u"DeviceDescriptor", u"ConfigDescriptor1", u"ConfigDescriptor2",
                                         u"StringDescriptor1", u"StringDescriptor2", u"ReportDescriptor"};
        for (const char16_t *name : names) {
            in.Byte();
            Stage(device, name, REG_BINARY, in.Piece());
        }
    }

    usbsim::Port *port = usbsim::PlugHandset();
    PDEVICE_OBJECT pdo = port->Pdo();
    ntm::RunUntil([pdo] {
        auto node = ntm::pnp::FindNode(pdo);
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added;
    }, 10 * ntm::kSecond);
    ntm::RunUntilIdle();
    PDEVICE_OBJECT busDevice = pdo->AttachedDevice;
    BusExtension *bus = BusOf(busDevice);
    if (bus == nullptr)
        __builtin_trap();

    /* The host value is as it was, or holds what its record says was written. */
    const std::u16string records = ntm::pnp::DriverKeyPath(pdo) + u"\\SystemUpdates_NewValues";
    const std::optional<ntm::reg::Value> written = ntm::reg::GetValue(records, hostKey + u"\\" + hostValue);
    const std::optional<ntm::reg::Value> now = ntm::reg::GetValue(hostKey, hostValue);
    if (written) {
        if (!now || now->type != written->type || now->data != written->data)
            __builtin_trap();
    } else if (now.has_value() != before.has_value() || (now && (now->type != before->type || now->data != before->data))) {
        __builtin_trap();
    }

    AtPassive([&] {
        ORVACDCBUS_EndVirtualDevices(bus);
        ORVACDCBUS_CreateVirtualDevices(FdoOf(busDevice), bus);
        ReadVirtualDevices(bus);
    });

    usbsim::Unplug(port);
    ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond);
    usbsim::Stop();
    ntm::RunUntilIdle();
    PDRIVER_OBJECT driver = ntm::FindDriver("qm71bus");
    if (driver != nullptr && !ntm::UnloadDriver(driver))
        __builtin_trap();
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
