/*
 * The device tree: device nodes with their PDOs (referenced while the node lives), their place
 * under their parent, their registry device keys (Enum\<instance path>) and the tree queries for
 * tests. Model code at PASSIVE_LEVEL, on the manager's thread.
 */
#include <ntmodel/registry.h>

#include "pnp_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ntm::pnp {

namespace {

RegistryLayout g_layout = RegistryLayout::WindowsNt;

std::vector<std::unique_ptr<DeviceNode>> g_nodes;   // in creation order
uint64_t g_nextId = 1;

const char *const kStateNames[] = {
    "Initialized", "DriverNotFound", "AddFailed", "Added", "StartFailed", "Started",
    "StopPending", "Stopped", "RemovePending", "SurpriseRemoved", "Removed",
};

void PreOrder(DeviceNode *node, std::vector<DeviceNode *> *out)
{
    out->push_back(node);
    for (DeviceNode *child : node->children)
        PreOrder(child, out);
}

void PostOrder(DeviceNode *node, std::vector<DeviceNode *> *out)
{
    for (DeviceNode *child : node->children)
        PostOrder(child, out);
    out->push_back(node);
}

NodeInfo InfoOf(const DeviceNode *node)
{
    NodeInfo info;
    info.instancePath = node->instancePath;
    info.deviceId = node->deviceId;
    info.instanceId = node->instanceId;
    info.hardwareIds = node->hardwareIds;
    info.compatibleIds = node->compatibleIds;
    info.description = node->description;
    info.location = node->location;
    info.service = node->service;
    info.matchingId = node->matchingId;
    info.driverKeyName = node->driverKeyName;
    info.pdo = node->pdo;
    for (PDEVICE_OBJECT d = node->pdo; d != nullptr; d = d->AttachedDevice)
        info.stack.push_back(d);
    info.state = node->state;
    info.problemStatus = node->problemStatus;
    info.parent = node->parent != nullptr ? node->parent->pdo : nullptr;
    info.orphan = node->orphan;
    for (const DeviceNode *child : node->children)
        info.children.push_back(child->pdo);
    info.capabilities = node->caps;
    info.hasBusInformation = node->hasBusInfo;
    info.busInformation = node->busInfo;
    info.deviceState = node->deviceState;
    return info;
}

ULONG CapabilityFlags(const DEVICE_CAPABILITIES &caps)
{
    ULONG flags;
    memcpy(&flags, reinterpret_cast<const char *>(&caps) + 4, sizeof flags);
    return flags;
}

/* Drops the node's reference on its PDO. A device still attached above the PDO (a driver that
 * deletes its device only at the last close after REMOVE) keeps it: the reference goes with
 * that device, so that its later IoDetachDevice finds the PDO. */
void ReleasePdo(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT upper = pdo->AttachedDevice;
    if (upper == nullptr) {
        ObDereferenceObject(pdo);
        return;
    }
    DeviceRec *rec = RecOf(upper);
    std::function<void()> previous = std::move(rec->onFree);
    rec->onFree = [previous, pdo] {
        if (previous)
            previous();
        ObDereferenceObject(pdo);
    };
}

}  // namespace

const char *NodeStateName(NodeState state)
{
    size_t i = (size_t)state;
    return i < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[i] : "?";
}

RootDeviceOptions::RootDeviceOptions()
{
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
    capabilities.UniqueID = 1;
    capabilities.SilentInstall = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++)
        capabilities.DeviceState[s] = PowerDeviceD3;
    capabilities.SystemWake = PowerSystemUnspecified;
    capabilities.DeviceWake = PowerDeviceUnspecified;
}

std::u16string GuidText(const GUID &g)
{
    char buf[40];
    snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned)g.Data1,
             (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return U16(buf);
}

DeviceNode *NodeOf(PDEVICE_OBJECT pdo)
{
    if (pdo == nullptr || !IsDeviceObject(pdo))
        return nullptr;
    return RecOf(pdo)->node;
}

DeviceNode *NodeById(uint64_t id)
{
    for (const auto &n : g_nodes) {
        if (n->id == id)
            return n.get();
    }
    return nullptr;
}

DeviceNode *CreateNode(PDEVICE_OBJECT pdo, DeviceNode *parent)
{
    auto node = std::make_unique<DeviceNode>();
    node->id = g_nextId++;
    node->pdo = pdo;
    node->parent = parent;
    node->root = parent == nullptr;
    ObReferenceObject(pdo);
    RecOf(pdo)->node = node.get();
    if (parent != nullptr)
        parent->children.push_back(node.get());
    DeviceNode *raw = node.get();
    g_nodes.push_back(std::move(node));
    return raw;
}

void DeleteNode(DeviceNode *node)
{
    OrphanChildren(node);
    if (node->parent != nullptr) {
        auto &siblings = node->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        node->parent = nullptr;
    }
    PDEVICE_OBJECT pdo = node->pdo;
    auto it = std::find_if(g_nodes.begin(), g_nodes.end(),
                           [node](const std::unique_ptr<DeviceNode> &n) { return n.get() == node; });
    std::unique_ptr<DeviceNode> owned = std::move(*it);
    g_nodes.erase(it);
    RecOf(pdo)->node = nullptr;
    ReleasePdo(pdo);
}

void OrphanChildren(DeviceNode *node)
{
    for (DeviceNode *child : node->children) {
        child->parent = nullptr;
        child->orphan = true;
    }
    node->children.clear();
}

std::vector<DeviceNode *> AllNodes()
{
    std::vector<DeviceNode *> out;
    for (const auto &n : g_nodes)
        out.push_back(n.get());
    return out;
}

std::vector<DeviceNode *> SubtreeChildrenFirst(DeviceNode *node)
{
    std::vector<DeviceNode *> out;
    PostOrder(node, &out);
    return out;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT d = device;
    while (RecOf(d)->attachedTo != nullptr)
        d = RecOf(d)->attachedTo;
    return d;
}

bool IsStarted(const DeviceNode *node)
{
    return node->state == NodeState::Started || node->state == NodeState::StopPending ||
           node->state == NodeState::RemovePending;
}

std::u16string DeviceKey(const DeviceNode *node)
{
    return node->instancePath.empty() ? std::u16string() : EnumRootPath() + u"\\" + node->instancePath;
}

std::u16string DriverKey(const DeviceNode *node)
{
    return node->driverKeyName.empty() ? std::u16string() : ClassRootPath() + u"\\" + node->driverKeyName;
}

void WriteDeviceKey(DeviceNode *node)
{
    std::u16string key = DeviceKey(node);
    if (key.empty())
        return;
    reg::CreateKey(key + u"\\Device Parameters");
    reg::SetMultiString(key, u"HardwareID", node->hardwareIds);
    if (!node->compatibleIds.empty())
        reg::SetMultiString(key, u"CompatibleIDs", node->compatibleIds);
    if (!node->description.empty())
        reg::SetString(key, u"DeviceDesc", node->description);
    if (!node->location.empty())
        reg::SetString(key, u"LocationInformation", node->location);
    reg::SetDword(key, u"Capabilities", CapabilityFlags(node->caps));
    if (node->caps.Address != 0xFFFFFFFF)
        reg::SetDword(key, u"Address", node->caps.Address);
    if (node->caps.UINumber != 0xFFFFFFFF)
        reg::SetDword(key, u"UINumber", node->caps.UINumber);
    if (!reg::ValueExists(key, u"ConfigFlags"))
        reg::SetDword(key, u"ConfigFlags", 0);
}

std::vector<NodeInfo> DeviceTree()
{
    std::vector<DeviceNode *> order;
    for (const auto &n : g_nodes) {
        if (n->parent == nullptr && !n->orphan)
            PreOrder(n.get(), &order);
    }
    for (const auto &n : g_nodes) {
        if (n->parent == nullptr && n->orphan)
            PreOrder(n.get(), &order);
    }
    std::vector<NodeInfo> out;
    for (DeviceNode *n : order)
        out.push_back(InfoOf(n));
    return out;
}

std::optional<NodeInfo> FindNode(PDEVICE_OBJECT pdo)
{
    for (const auto &n : g_nodes) {
        if (n->pdo == pdo)
            return InfoOf(n.get());
    }
    return std::nullopt;
}

std::optional<NodeInfo> FindNode(const std::u16string &instancePath)
{
    for (const auto &n : g_nodes) {
        if (EqualNoCase(n->instancePath, instancePath))
            return InfoOf(n.get());
    }
    return std::nullopt;
}

std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo)
{
    for (const auto &n : g_nodes) {
        if (n->pdo == pdo)
            return DeviceKey(n.get());
    }
    return std::u16string();
}

std::u16string DriverKeyPath(PDEVICE_OBJECT pdo)
{
    for (const auto &n : g_nodes) {
        if (n->pdo == pdo)
            return DriverKey(n.get());
    }
    return std::u16string();
}

void SetRegistryLayout(RegistryLayout layout) { g_layout = layout; }

RegistryLayout CurrentRegistryLayout() { return g_layout; }

std::u16string EnumRootPath()
{
    return g_layout == RegistryLayout::Windows9x ? u"\\Registry\\Machine\\Enum"
                                                 : u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
}

std::u16string ClassRootPath()
{
    return g_layout == RegistryLayout::Windows9x ? u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class"
                                                 : u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";
}

void ResetPnp()
{
    g_layout = RegistryLayout::WindowsNt;
    g_nodes.clear();
    g_nextId = 1;
    ResetQueue();
    ResetIrpLog();
    ResetBindings();
    ResetRootDriver();
    ResetInterfaces();
    ResetPropertyAnswers();
    ResetSystemPower();
}

std::vector<std::string> PnpLeaks()
{
    std::vector<std::string> out;
    for (const auto &n : g_nodes)
        out.push_back("device node " + Narrow(n->instancePath) + " still present (" + NodeStateName(n->state) + ")");
    return out;
}

}  // namespace ntm::pnp
