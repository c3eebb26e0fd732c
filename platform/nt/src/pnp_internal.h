/*
 * The Plug and Play manager's records, shared by its sources (pnp_*.cpp), the device routines
 * of io_pnp.cpp, the file path of io_file.cpp and the power manager.
 */
#pragma once

#include <ntmodel/pnp.h>

#include "io_internal.h"

#include <functional>
#include <string>
#include <vector>

namespace ntm {

/* One device node: a PDO, what its stack reported about it, and its place in the tree. */
struct DeviceNode {
    uint64_t id = 0;
    PDEVICE_OBJECT pdo = nullptr;           // referenced by the node until it is deleted
    DeviceNode *parent = nullptr;
    std::vector<DeviceNode *> children;
    bool root = false;                      // a root-enumerated device (its PDO is the root driver's)
    bool orphan = false;
    bool gone = false;                      // the device is gone: its PDO goes at its REMOVE
    pnp::NodeState state = pnp::NodeState::Initialized;
    NTSTATUS problemStatus = STATUS_SUCCESS;  // why the driver could not be added or started

    std::u16string instancePath, deviceId, instanceId, serialNumber, containerId;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string description, location;
    DEVICE_CAPABILITIES caps{};
    bool hasBusInfo = false;
    PNP_BUS_INFORMATION busInfo{};
    PNP_DEVICE_STATE deviceState = 0;

    std::string service;
    std::u16string matchingId;
    GUID classGuid{};
    std::u16string driverKeyName;           // "{guid}\NNNN"

    pnp::RootDeviceOptions rootOptions;     // root devices: what the root PDO answers
    PIRP rootWaitWake = nullptr;            // root devices: the WAIT_WAKE the root PDO holds
};

}  // namespace ntm

namespace ntm::pnp {

/* ---- Tree (pnp_tree.cpp) ---- */

DeviceNode *NodeOf(PDEVICE_OBJECT pdo);     // null when the device is no PDO of a node
DeviceNode *NodeById(uint64_t id);
/* A new node for pdo (referenced) under parent (null for a root device). */
DeviceNode *CreateNode(PDEVICE_OBJECT pdo, DeviceNode *parent);
/* Drops the node: it leaves its parent, its PDO is dereferenced. */
void DeleteNode(DeviceNode *node);
/* Makes node's children orphans (the node is going first). */
void OrphanChildren(DeviceNode *node);
std::vector<DeviceNode *> AllNodes();
/* The subtree of node, children before their parent (post-order). */
std::vector<DeviceNode *> SubtreeChildrenFirst(DeviceNode *node);
/* The PDO at the bottom of device's stack. */
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);
bool IsStarted(const DeviceNode *node);
/* Writes the node's identity values to its device key. */
void WriteDeviceKey(DeviceNode *node);
std::u16string DeviceKey(const DeviceNode *node);
std::u16string DriverKey(const DeviceNode *node);
std::u16string GuidText(const GUID &guid);

/* ---- The manager's thread (pnp_queue.cpp) ---- */

/* Runs action as one Plug and Play action: queued for the manager's thread, and when wait is set
 * the caller waits until no action is left. An action that waits, asked for on the manager's own
 * thread, runs at once; one that does not wait (an invalidation from a driver's dispatch routine)
 * runs after the current one. */
void RunAction(const char *what, std::function<void()> action, bool wait);
bool OnManagerThread();
void ResetQueue();

/* ---- Requests (pnp_irp.cpp) ---- */

struct PnpResult {
    NTSTATUS status;
    ULONG_PTR information;
};
/* Builds a PnP request for the top of node's stack as Windows builds one (sized to the top,
 * status STATUS_NOT_SUPPORTED, Information 0), lets setup fill the first location, sends it at
 * PASSIVE_LEVEL, waits for it and logs it with its final status. */
PnpResult SendPnp(DeviceNode *node, UCHAR minor, const std::string &name,
                  const std::function<void(PIO_STACK_LOCATION)> &setup = nullptr);
/* Adds a record to the log; returns its index for FinishRecord. */
size_t AddRecord(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::string &name, bool byDriver);
void FinishRecord(size_t index, NTSTATUS status, ULONG_PTR information, const std::vector<PDEVICE_OBJECT> &startNextBy);
std::string PowerStateName(POWER_STATE_TYPE type, POWER_STATE state);
void ResetIrpLog();

/* ---- Bring-up, enumeration and removal (pnp_enum.cpp, pnp_remove.cpp) ---- */

/* Identifies a new node, binds and starts its driver and enumerates what it reports. */
void BringUpNode(DeviceNode *node);
/* BusRelations of a started node, with new children brought up and missing ones removed. */
void EnumerateChildren(DeviceNode *node);
/* SURPRISE_REMOVAL and REMOVE for node's subtree, in the order given; deletes what is gone. */
void SurpriseRemoveSubtree(DeviceNode *node, RemovalOrder order);
/* REMOVE to one node's stack, with its interfaces disabled afterwards. */
void SendRemove(DeviceNode *node);
/* A failed device (PNP_DEVICE_FAILED, or a restart that failed): its stack is removed, the
 * node stays while its bus reports it. */
void RemoveFailedDevice(DeviceNode *node);
/* QUERY_PNP_DEVICE_STATE; a failed or removed device is taken down, changed resource
 * requirements rebalance it. */
void QueryDeviceState(DeviceNode *node);

/* ---- Drivers (pnp_bind.cpp) ---- */

/* Selects, loads and adds the driver of a node; false when the node got no driver stack. */
bool BindAndAddDriver(DeviceNode *node);
/* A driver the manager loaded, to be unloaded once it has no device. */
void NoteLoadedByManager(PDRIVER_OBJECT driver, const std::string &service);
/* Unloads the drivers the manager loaded that have no device left. */
void UnloadIdleDrivers();
void ResetBindings();

/* ---- The root driver (pnp_root.cpp) ---- */

PDEVICE_OBJECT CreateRootPdo();
bool IsRootDriver(PDRIVER_OBJECT driver);
void ResetRootDriver();
/* Completes a WAIT_WAKE the root PDO holds. */
void CompleteRootWaitWake(DeviceNode *node, NTSTATUS status);

/* ---- Device interfaces (io_pnp.cpp) ---- */

/* Disables every interface of a removed device. */
void DisableInterfacesOf(PDEVICE_OBJECT pdo);
void ResetInterfaces();
void ResetPropertyAnswers();

/* ---- Opens (io_pnp.cpp, for the create path of io_file.cpp) ---- */

/* Whether a create may reach the stack of device: not before its start completes, not after
 * its surprise removal or removal. */
NTSTATUS CheckOpenAllowed(PDEVICE_OBJECT device);
/* An application opened a handle to device: the manager asks its stack for the target
 * relation as a handle notification would. */
void QueryTargetRelation(PDEVICE_OBJECT device);

/* ---- Power (po_system.cpp) ---- */

/* A system transition inside an action. */
NTSTATUS RunSystemTransition(SYSTEM_POWER_STATE state);
void ResetSystemPower();

const ManagerOptions &Options();

/* ---- Boot and shutdown ---- */

void ResetPnp();
std::vector<std::string> PnpLeaks();

}  // namespace ntm::pnp
