/*
 * Driver binding: the table that stands in for INF matching, the driver key of a bound device
 * (Control\Class\{guid}\NNNN, named by the device key's Driver value), loading a driver once per
 * driver object, AddDevice, and unloading a driver the manager loaded once it has no device.
 * PASSIVE_LEVEL, on the manager's thread.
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
};

/* The setup class of devices whose binding names none ("other devices"). */
constexpr GUID kOtherDevicesClass = {0x4D36E97E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const std::u16string kClassRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
const std::u16string kServicesRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr int kMaxDriverKeys = 10000;   // NNNN runs 0000 .. 9999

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

/* The device keeps its driver key across arrivals; a new one takes the first free NNNN. */
void AssignDriverKey(DeviceNode *node)
{
    std::u16string deviceKey = DeviceKey(node);
    std::u16string classText = GuidText(node->classGuid);
    std::optional<std::u16string> existing = reg::GetString(deviceKey, u"Driver");
    if (existing && existing->size() > classText.size() && EqualNoCase(existing->substr(0, classText.size()), classText)) {
        node->driverKeyName = *existing;
    } else {
        for (int i = 0; i < kMaxDriverKeys; i++) {
            char number[8];
            snprintf(number, sizeof number, "%04d", i);
            std::u16string name = classText + u"\\" + U16(number);
            if (!reg::KeyExists(kClassRoot + name)) {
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
    reg::SetString(deviceKey, u"Driver", node->driverKeyName);
}

/* The service key an installed driver has. */
void CreateServiceKey(const std::string &service)
{
    std::u16string key = kServicesRoot + U16(service.c_str());
    if (reg::KeyExists(key))
        return;
    reg::SetDword(key, u"Type", 1);
    reg::SetDword(key, u"Start", 3);
    reg::SetDword(key, u"ErrorControl", 1);
    reg::SetString(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\" + U16(service.c_str()) + u".sys",
                   REG_EXPAND_SZ);
}

PDRIVER_OBJECT LoadBoundDriver(const Binding &b, NTSTATUS *status)
{
    *status = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = FindDriver(b.service);
    if (driver != nullptr)
        return driver;
    CreateServiceKey(b.service);
    driver = b.entry != nullptr ? LoadDriver(b.service, b.entry, status) : LoadDriverImage(b.service, status);
    if (driver != nullptr)
        NoteLoadedByManager(driver, b.service);
    return driver;
}

}  // namespace

void BindDriver(const std::u16string &id, const std::string &service, PDRIVER_INITIALIZE entry, const GUID *classGuid)
{
    Binding b{id, service, entry, classGuid != nullptr ? *classGuid : kOtherDevicesClass};
    for (Binding &existing : g_bindings) {
        if (EqualNoCase(existing.id, id)) {
            existing = b;
            return;
        }
    }
    g_bindings.push_back(b);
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
    AssignDriverKey(node);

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
