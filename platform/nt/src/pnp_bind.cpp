/*
 * Driver binding: the table that stands in for INF matching, the driver key of a bound device
 * (Control\Class\{guid}\NNNN, named by the device key's Driver value; on the 9x layout
 * Services\Class\<class name>\NNNN), what the installation of a device from an INF binding writes,
 * loading a driver once per driver object, AddDevice, and unloading a driver the manager loaded
 * once it has no device. PASSIVE_LEVEL, on the manager's thread.
 */
#include <ntmodel/registry.h>

#include "pnp_internal.h"

#include <algorithm>
#include <cstdio>

namespace ntm::pnp {

namespace {

struct Binding {
    std::u16string id;
    std::string service;
    PDRIVER_INITIALIZE entry;
    GUID classGuid;
    std::optional<DriverInstallation> installation;
};

/* The setup class of devices whose binding names none ("other devices"). */
constexpr GUID kOtherDevicesClass = {0x4D36E97E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const std::u16string kServicesRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr int kMaxDriverKeys = 10000;   // NNNN runs 0000 .. 9999
constexpr int kFirstAssignedComPort = 3;   // COM1 and COM2 are the machine's own
constexpr int kLastComPort = 256;

std::vector<Binding> g_bindings;
/* The drivers the manager loaded, in load order, with their service names: a driver a test
 * unloaded itself is no longer found under its name and is forgotten. */
std::vector<std::pair<PDRIVER_OBJECT, std::string>> g_loadedByManager;

const Binding *Match(const DeviceNode *node, std::u16string *matched)
{
    for (const std::vector<std::u16string> *ids : {&node->hardwareIds, &node->compatibleIds}) {
        for (const std::u16string &id : *ids) {
            for (const Binding &b : g_bindings) {
                if (EqualNoCase(b.id, id)) {
                    *matched = id;
                    return &b;
                }
            }
        }
    }
    return nullptr;
}

std::u16string Lower(const std::u16string &s)
{
    std::u16string out = s;
    for (char16_t &c : out) {
        if (c >= u'A' && c <= u'Z')
            c = (char16_t)(c + 32);
    }
    return out;
}

/* The folder of a device's driver key below the class root: the class GUID text, or on the 9x
 * layout the INF's class name (the GUID text for a binding without one). */
std::u16string DriverKeyFolder(const DeviceNode *node, const Binding &b)
{
    if (CurrentRegistryLayout() == RegistryLayout::Windows9x && b.installation && !b.installation->className.empty())
        return b.installation->className;
    return GuidText(node->classGuid);
}

/* One INF registry line below key. */
void WriteRegistryLine(const std::u16string &key, const RegistryLine &line)
{
    std::u16string path = line.subkey.empty() ? key : key + u"\\" + line.subkey;
    reg::CreateKey(path);
    if (line.keyOnly || (line.noClobber && reg::ValueExists(path, line.name)))
        return;
    reg::SetValue(path, line.name, line.type, line.data.data(), line.data.size());
}

/* The first COM name from COM3 on that no device key's Device Parameters names. */
std::u16string FreePortName()
{
    std::vector<std::u16string> used;
    std::u16string root = EnumRootPath();
    for (const std::u16string &e : reg::ListSubkeys(root))
        for (const std::u16string &d : reg::ListSubkeys(root + u"\\" + e))
            for (const std::u16string &i : reg::ListSubkeys(root + u"\\" + e + u"\\" + d))
                if (std::optional<std::u16string> name =
                        reg::GetString(root + u"\\" + e + u"\\" + d + u"\\" + i + u"\\Device Parameters", u"PortName"))
                    used.push_back(*name);
    for (int n = kFirstAssignedComPort; n <= kLastComPort; n++) {
        std::u16string name = u"COM" + U16(std::to_string(n).c_str());
        if (std::none_of(used.begin(), used.end(), [&](const std::u16string &u) { return EqualNoCase(u, name); }))
            return name;
    }
    return std::u16string();
}

/* What installing the device from an INF binding writes into its new driver and device keys. */
void WriteInstallation(DeviceNode *node, const DriverInstallation &inf)
{
    std::u16string driverKey = DriverKey(node);
    reg::SetString(driverKey, u"InfPath", inf.infPath);
    reg::SetString(driverKey, u"InfSection", inf.infSection);
    reg::SetString(driverKey, u"ProviderName", inf.providerName);
    if (!inf.description.empty())
        reg::SetString(driverKey, u"DriverDesc", inf.description);
    for (const RegistryLine &line : inf.driverKeyLines)
        WriteRegistryLine(driverKey, line);
    std::u16string parameters = DeviceKey(node) + u"\\Device Parameters";
    if (inf.assignsPortName && !reg::ValueExists(parameters, u"PortName")) {
        std::u16string name = FreePortName();
        if (!name.empty())
            reg::SetString(parameters, u"PortName", name);
    }
}

/* The device keeps its driver key across arrivals; a new one takes the first free NNNN, and one
 * bound from an INF gets what its installation writes. */
void AssignDriverKey(DeviceNode *node, const Binding &b)
{
    std::u16string deviceKey = DeviceKey(node);
    std::u16string folder = DriverKeyFolder(node, b);
    std::u16string classText = GuidText(node->classGuid);
    std::u16string classRoot = ClassRootPath() + u"\\";
    std::optional<std::u16string> existing = reg::GetString(deviceKey, u"Driver");
    bool kept = existing && existing->size() > folder.size() &&
                EqualNoCase(existing->substr(0, folder.size() + 1), folder + u"\\");
    bool installed = kept && reg::KeyExists(classRoot + *existing);
    if (kept) {
        node->driverKeyName = *existing;
    } else {
        for (int i = 0; i < kMaxDriverKeys; i++) {
            char number[8];
            snprintf(number, sizeof number, "%04d", i);
            std::u16string name = folder + u"\\" + U16(number);
            if (!reg::KeyExists(classRoot + name)) {
                node->driverKeyName = name;
                break;
            }
        }
    }
    std::u16string driverKey = DriverKey(node);
    reg::CreateKey(driverKey);
    reg::SetString(driverKey, u"MatchingDeviceId", Lower(node->matchingId));
    if (!node->description.empty())
        reg::SetString(driverKey, u"DriverDesc", node->description);
    reg::SetString(deviceKey, u"Service", U16(node->service.c_str()));
    reg::SetString(deviceKey, u"ClassGUID", classText);
    if (b.installation && !b.installation->className.empty())
        reg::SetString(deviceKey, u"Class", b.installation->className);
    reg::SetString(deviceKey, u"Driver", node->driverKeyName);
    if (!installed && b.installation)
        WriteInstallation(node, *b.installation);
}

/* The service key an installed driver has: the INF's AddService values, or the defaults of a
 * demand-start kernel driver named after its service. The 9x layout has none (the driver key's
 * NTMPDriver value names the driver). */
void CreateServiceKey(const Binding &b)
{
    std::u16string key = kServicesRoot + U16(b.service.c_str());
    if (reg::KeyExists(key) || CurrentRegistryLayout() == RegistryLayout::Windows9x)
        return;
    if (!b.installation) {
        reg::SetDword(key, u"Type", 1);
        reg::SetDword(key, u"Start", 3);
        reg::SetDword(key, u"ErrorControl", 1);
        reg::SetString(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\" + U16(b.service.c_str()) + u".sys",
                       REG_EXPAND_SZ);
        return;
    }
    const ServiceInstallation &s = b.installation->service;
    reg::SetDword(key, u"Type", s.type);
    reg::SetDword(key, u"Start", s.start);
    reg::SetDword(key, u"ErrorControl", s.errorControl);
    reg::SetString(key, u"ImagePath", s.imagePath, REG_EXPAND_SZ);
    if (!s.displayName.empty())
        reg::SetString(key, u"DisplayName", s.displayName);
    for (const RegistryLine &line : s.lines)
        WriteRegistryLine(key, line);
}

PDRIVER_OBJECT LoadBoundDriver(const Binding &b, NTSTATUS *status)
{
    *status = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = FindDriver(b.service);
    if (driver != nullptr)
        return driver;
    CreateServiceKey(b);
    if (b.entry == nullptr && !DriverImageExists(b.service)) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    driver = b.entry != nullptr ? LoadDriver(b.service, b.entry, status) : LoadDriverImage(b.service, status);
    if (driver != nullptr)
        NoteLoadedByManager(driver, b.service);
    return driver;
}

/* A binding replaces the one of the same identifier. */
void AddBinding(const Binding &b)
{
    for (Binding &existing : g_bindings) {
        if (EqualNoCase(existing.id, b.id)) {
            existing = b;
            return;
        }
    }
    g_bindings.push_back(b);
}

}  // namespace

void BindDriver(const std::u16string &id, const std::string &service, PDRIVER_INITIALIZE entry, const GUID *classGuid)
{
    AddBinding(Binding{id, service, entry, classGuid != nullptr ? *classGuid : kOtherDevicesClass, std::nullopt});
}

void BindInstalledDriver(const std::u16string &id, const DriverInstallation &installation, PDRIVER_INITIALIZE entry)
{
    AddBinding(Binding{id, installation.service.name, entry, installation.classGuid, installation});
}

void NoteLoadedByManager(PDRIVER_OBJECT driver, const std::string &service)
{
    for (const auto &loaded : g_loadedByManager) {
        if (loaded.first == driver)
            return;
    }
    g_loadedByManager.push_back({driver, service});
}

bool BindAndAddDriver(DeviceNode *node)
{
    std::u16string matched;
    const Binding *binding = Match(node, &matched);
    if (binding == nullptr) {
        node->state = NodeState::DriverNotFound;
        return false;
    }
    Binding b = *binding;
    node->service = b.service;
    node->matchingId = matched;
    node->classGuid = b.classGuid;
    AssignDriverKey(node, b);

    NTSTATUS status;
    PDRIVER_OBJECT driver = LoadBoundDriver(b, &status);
    if (driver == nullptr || driver->DriverExtension->AddDevice == nullptr) {
        node->state = NodeState::AddFailed;
        node->problemStatus = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        return false;
    }
    {
        DriverScope scope(driver);
        status = driver->DriverExtension->AddDevice(driver, node->pdo);
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Stop(Rule::IrqlNotLowered, Narrow(&driver->DriverName), "AddDevice returned at IRQL " + std::to_string(KeGetCurrentIrql()));
    if (!NT_SUCCESS(status)) {
        node->state = NodeState::AddFailed;
        node->problemStatus = status;
        return false;
    }
    for (PDEVICE_OBJECT d = node->pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
        if (d->Flags & DO_DEVICE_INITIALIZING)
            Stop(Rule::InvalidParameter, Narrow(&d->DriverObject->DriverName),
                 "AddDevice returned with DO_DEVICE_INITIALIZING still set on device " + Hex(d));
    }
    node->state = NodeState::Added;
    node->problemStatus = STATUS_SUCCESS;
    return true;
}

void UnloadIdleDrivers()
{
    std::vector<PDRIVER_OBJECT> idle;
    for (auto it = g_loadedByManager.begin(); it != g_loadedByManager.end();) {
        if (FindDriver(it->second) != it->first) {
            it = g_loadedByManager.erase(it);
            continue;
        }
        if (it->first->DeviceObject == nullptr) {
            idle.push_back(it->first);
            it = g_loadedByManager.erase(it);
            continue;
        }
        ++it;
    }
    for (PDRIVER_OBJECT d : idle) {
        bool root = IsRootDriver(d);
        UnloadDriver(d);
        if (root)
            ResetRootDriver();
    }
}

void ResetBindings()
{
    g_bindings.clear();
    g_loadedByManager.clear();
}

}  // namespace ntm::pnp
