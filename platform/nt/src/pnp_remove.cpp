/*
 * Departure of devices and the stop/start pair: orderly removal (QUERY_REMOVE with vetoes and
 * CANCEL_REMOVE, then REMOVE), surprise removal (SURPRISE_REMOVAL, then REMOVE children first or
 * parent first, the second leaving orphans referenced until their own REMOVE), failed devices,
 * and rebalance (QUERY_STOP / CANCEL_STOP, STOP, START). PASSIVE_LEVEL, on the manager's thread;
 * the public requests queue an action and wait for it.
 */
#include "pnp_internal.h"

#include <algorithm>
#include <memory>

namespace ntm::pnp {

namespace {

bool HasBeenStarted(const DeviceNode *node)
{
    return IsStarted(node) || node->state == NodeState::Stopped;
}

/* SURPRISE_REMOVAL to every stack of the subtree that runs, children before their parent. */
void SendSurpriseRemovals(DeviceNode *node)
{
    for (DeviceNode *n : SubtreeChildrenFirst(node)) {
        if (OsVersionCode() != 1 && HasBeenStarted(n))
            SendPnp(n, IRP_MN_SURPRISE_REMOVAL, "SURPRISE_REMOVAL");
        if (HasBeenStarted(n))
            n->state = NodeState::SurpriseRemoved;
    }
}

/* REMOVE to node's subtree, the parent before its children (which become orphans). */
void RemoveParentFirst(DeviceNode *node)
{
    SendRemove(node);
    std::vector<DeviceNode *> orphans = node->children;
    DeleteNode(node);
    for (DeviceNode *orphan : orphans)
        RemoveParentFirst(orphan);
}

DeviceNode *RequireNode(PDEVICE_OBJECT pdo, const char *routine)
{
    DeviceNode *node = NodeOf(pdo);
    if (node == nullptr)
        Stop(Rule::InvalidParameter, Hex(pdo), std::string(routine) + " on a device that is no PDO of a device node");
    return node;
}

/* Orderly removal of node's subtree; deleteTop says whether node's device goes with it. */
NTSTATUS RemoveOrderly(DeviceNode *node, bool deleteTop)
{
    std::vector<DeviceNode *> subtree = SubtreeChildrenFirst(node);
    std::vector<std::pair<DeviceNode *, NodeState>> queried;
    for (DeviceNode *n : subtree) {
        if (!HasBeenStarted(n))
            continue;
        PnpResult r = SendPnp(n, IRP_MN_QUERY_REMOVE_DEVICE, "QUERY_REMOVE_DEVICE");
        queried.push_back({n, n->state});
        if (!NT_SUCCESS(r.status)) {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                SendPnp(it->first, IRP_MN_CANCEL_REMOVE_DEVICE, "CANCEL_REMOVE_DEVICE");
                it->first->state = it->second;
            }
            return r.status;
        }
        n->state = NodeState::RemovePending;
    }
    for (DeviceNode *n : subtree)
        n->gone = n != node || deleteTop;
    for (DeviceNode *n : subtree) {
        if (n->state != NodeState::Removed || n->gone)
            SendRemove(n);
        if (n->gone)
            DeleteNode(n);
    }
    return STATUS_SUCCESS;
}

}  // namespace

void SendRemove(DeviceNode *node)
{
    SendPnp(node, IRP_MN_REMOVE_DEVICE, "REMOVE_DEVICE");
    node->state = NodeState::Removed;
    DisableInterfacesOf(node->pdo);
}

void SurpriseRemoveSubtree(DeviceNode *node, RemovalOrder order)
{
    std::vector<DeviceNode *> subtree = SubtreeChildrenFirst(node);
    for (DeviceNode *n : subtree)
        n->gone = true;
    SendSurpriseRemovals(node);
    if (order == RemovalOrder::ParentFirst) {
        RemoveParentFirst(node);
        return;
    }
    for (DeviceNode *n : subtree) {
        SendRemove(n);
        DeleteNode(n);
    }
}

void RemoveFailedDevice(DeviceNode *node)
{
    std::vector<DeviceNode *> subtree = SubtreeChildrenFirst(node);
    for (DeviceNode *n : subtree)
        n->gone = n != node;
    SendSurpriseRemovals(node);
    for (DeviceNode *n : subtree) {
        SendRemove(n);
        if (n != node)
            DeleteNode(n);
    }
}

NTSTATUS RemoveRootDevice(PDEVICE_OBJECT pdo)
{
    DeviceNode *node = RequireNode(pdo, "ntm::pnp::RemoveRootDevice");
    if (!node->root)
        Stop(Rule::InvalidParameter, Hex(pdo), "ntm::pnp::RemoveRootDevice on a device that is not root-enumerated");
    auto result = std::make_shared<NTSTATUS>(STATUS_SUCCESS);
    uint64_t id = node->id;
    RunAction("removal of a root device", [id, result] {
        DeviceNode *n = NodeById(id);
        if (n != nullptr)
            *result = RemoveOrderly(n, true);
    }, true);
    return *result;
}

NTSTATUS RequestDeviceRemoval(PDEVICE_OBJECT pdo)
{
    DeviceNode *node = RequireNode(pdo, "ntm::pnp::RequestDeviceRemoval");
    auto result = std::make_shared<NTSTATUS>(STATUS_SUCCESS);
    uint64_t id = node->id;
    RunAction("removal of a device", [id, result] {
        DeviceNode *n = NodeById(id);
        if (n != nullptr)
            *result = RemoveOrderly(n, n->root);
    }, true);
    return *result;
}

void SurpriseRemoveDevice(PDEVICE_OBJECT pdo, RemovalOrder order)
{
    DeviceNode *node = RequireNode(pdo, "ntm::pnp::SurpriseRemoveDevice");
    uint64_t id = node->id;
    RunAction("surprise removal", [id, order] {
        DeviceNode *n = NodeById(id);
        if (n != nullptr)
            SurpriseRemoveSubtree(n, order);
    }, KeGetCurrentIrql() == PASSIVE_LEVEL);
}

NTSTATUS Rebalance(PDEVICE_OBJECT pdo)
{
    DeviceNode *node = RequireNode(pdo, "ntm::pnp::Rebalance");
    auto result = std::make_shared<NTSTATUS>(STATUS_SUCCESS);
    uint64_t id = node->id;
    RunAction("rebalance", [id, result] {
        DeviceNode *n = NodeById(id);
        if (n == nullptr || n->state != NodeState::Started) {
            *result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        PnpResult query = SendPnp(n, IRP_MN_QUERY_STOP_DEVICE, "QUERY_STOP_DEVICE");
        if (!NT_SUCCESS(query.status)) {
            SendPnp(n, IRP_MN_CANCEL_STOP_DEVICE, "CANCEL_STOP_DEVICE");
            *result = query.status;
            return;
        }
        n->state = NodeState::StopPending;
        SendPnp(n, IRP_MN_STOP_DEVICE, "STOP_DEVICE");
        n->state = NodeState::Stopped;
        PnpResult start = SendPnp(n, IRP_MN_START_DEVICE, "START_DEVICE");
        if (!NT_SUCCESS(start.status)) {
            RemoveFailedDevice(n);
            *result = start.status;
            return;
        }
        n->state = NodeState::Started;
    }, true);
    return *result;
}

NTSTATUS NotifyDeviceUsage(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath)
{
    DeviceNode *node = RequireNode(pdo, "ntm::pnp::NotifyDeviceUsage");
    auto result = std::make_shared<NTSTATUS>(STATUS_SUCCESS);
    uint64_t id = node->id;
    RunAction("a device usage notification", [id, type, inPath, result] {
        DeviceNode *n = NodeById(id);
        if (n == nullptr || !IsStarted(n)) {
            *result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        *result = SendPnp(n, IRP_MN_DEVICE_USAGE_NOTIFICATION, "DEVICE_USAGE_NOTIFICATION",
                          [type, inPath](PIO_STACK_LOCATION sp) {
                              sp->Parameters.UsageNotification.InPath = inPath ? TRUE : FALSE;
                              sp->Parameters.UsageNotification.Type = type;
                          }).status;
    }, true);
    return *result;
}

}  // namespace ntm::pnp
