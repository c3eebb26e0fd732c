/*
 * Test-facing controls of the Plug and Play and power managers: the binding table that
 * stands in for INF matching, root-enumerated devices, the requests a user or the system
 * makes (removal, rebalance, surprise removal, sleep and wake), the device tree, the log of
 * every request the managers sent, and the registered device interfaces. Model, simulator
 * and test code only; drivers never include it.
 *
 * The managers work as one Plug and Play thread would: each request below runs as one
 * action on a system worker, one action at a time, and IoInvalidateDeviceRelations and
 * IoInvalidateDeviceState queue actions of their own (ntm::RunUntilIdle lets them run).
 * A call made at PASSIVE_LEVEL from a context that may wait returns when no action is left.
 */
#pragma once

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ntm::pnp {

/* ---- Binding table (stands in for INF matching) ---- */

/* Binds a hardware or compatible identifier (compared case-insensitively) to a driver
 * service. A null entry loads the driver image of that name (ntm::LoadDriverImage). The class
 * GUID names the driver key's class (Control\Class\{guid}\NNNN); without one the device is in
 * the "other devices" class {4D36E97E-E325-11CE-BFC1-08002BE10318}. A device's hardware
 * identifiers are tried in order, then its compatible identifiers; the first bound one wins. */
void BindDriver(const std::u16string &id, const std::string &service, PDRIVER_INITIALIZE entry = nullptr,
                const GUID *classGuid = nullptr);

/* ---- Installation from an INF ---- */

/* One registry line of an INF (an AddReg line, relative to the key it is written to): the subkey
 * (empty for the key itself), the value name ("" for the default value), its type and data; a
 * key-only line creates the subkey and writes no value; a no-clobber line keeps a value there. */
struct RegistryLine {
    std::u16string subkey;
    std::u16string name;
    ULONG type = REG_SZ;
    std::vector<uint8_t> data;
    bool keyOnly = false;
    bool noClobber = false;
};

/* What an INF's AddService directive installs: the service key and its values. */
struct ServiceInstallation {
    std::string name;
    ULONG type = 1;                 // SERVICE_KERNEL_DRIVER
    ULONG start = 3;                // SERVICE_DEMAND_START
    ULONG errorControl = 1;         // SERVICE_ERROR_NORMAL
    std::u16string imagePath;       // "\SystemRoot\System32\drivers\x.sys"
    std::u16string displayName;
    std::vector<RegistryLine> lines;   // the service's own AddReg lines
};

/* What Windows' device installation writes for a device an INF model binds, before AddDevice:
 * the driver key (in the INF's class) with InfPath, InfSection, ProviderName, DriverDesc,
 * MatchingDeviceId and the install section's HKR lines; the service key; and for a Ports- or
 * Modem-class device the COM name (PortName in Device Parameters: COM3 and up, the first that
 * no device key names). Written once, when the device gets its driver key. */
struct DriverInstallation {
    GUID classGuid{};
    std::u16string className;       // [Version] Class: the folder of the 9x layout's driver keys
    std::u16string infPath;         // the INF's name in the INF folder (oemN.inf)
    std::u16string infSection;
    std::u16string providerName;
    std::u16string description;
    std::vector<RegistryLine> driverKeyLines;
    ServiceInstallation service;
    bool assignsPortName = false;
};

/* Binds the identifier as BindDriver does (the service is the installation's), with what the
 * device's installation writes. */
void BindInstalledDriver(const std::u16string &id, const DriverInstallation &installation,
                         PDRIVER_INITIALIZE entry = nullptr);

/* Where the device and driver keys live: Windows NT's layout (CurrentControlSet\Enum, driver keys
 * Control\Class\{guid}\NNNN), or Windows 9x's (HKLM\Enum, driver keys
 * CurrentControlSet\Services\Class\<class name>\NNNN, the device key's Driver value naming it).
 * Boot restores Windows NT's. */
enum class RegistryLayout { WindowsNt, Windows9x };
void SetRegistryLayout(RegistryLayout layout);
RegistryLayout CurrentRegistryLayout();
/* The roots of the layout in use, without a trailing backslash. */
std::u16string EnumRootPath();
std::u16string ClassRootPath();

/* ---- What the manager does on its own ---- */

struct ManagerOptions {
    bool queryDeviceStateAfterStart = true;   // QUERY_PNP_DEVICE_STATE after every successful START
    bool queryTargetRelationOnOpen = true;    // TargetDeviceRelation when an application opens a handle
};
/* Boot restores the defaults. */
void SetManagerOptions(const ManagerOptions &options);
/* Whether the manager has no action running or queued (a test that did not wait for one, such
 * as a device arrival the hub reported, runs until this holds). */
bool Idle();

/* ---- Root-enumerated devices ---- */

/* What a root PDO answers for itself. */
struct RootDeviceOptions {
    RootDeviceOptions();
    /* Answered to QUERY_CAPABILITIES (Size, Version are the request's). The default: D0 in
     * S0, D3 in every sleep state, no wake, not removable, unique id, silent install. */
    DEVICE_CAPABILITIES capabilities;
    std::u16string description;   // DeviceTextDescription; empty: not answered
    std::u16string location;      // DeviceTextLocationInformation; empty: not answered
};

/* Creates a root-enumerated device node (instance path such as ROOT\QM71HUB\0000) whose PDO
 * belongs to the manager's root driver (\Driver\PnpManager), then identifies it (QUERY_ID of
 * every type, QUERY_DEVICE_TEXT, QUERY_CAPABILITIES, QUERY_BUS_INFORMATION,
 * QUERY_RESOURCE_REQUIREMENTS), binds a driver by its identifiers, calls AddDevice, sends START,
 * then QUERY_CAPABILITIES, QUERY_PNP_DEVICE_STATE and QUERY_DEVICE_RELATIONS(BusRelations), and
 * brings up every child reported (recursively). PASSIVE_LEVEL. Returns the PDO. */
PDEVICE_OBJECT AddRootDevice(const std::u16string &instancePath, const std::vector<std::u16string> &hardwareIds,
                             const std::vector<std::u16string> &compatibleIds = {});
PDEVICE_OBJECT AddRootDevice(const std::u16string &instancePath, const std::vector<std::u16string> &hardwareIds,
                             const std::vector<std::u16string> &compatibleIds, const RootDeviceOptions &options);

/* Orderly removal of a root device and everything below it: QUERY_REMOVE to the children
 * before their parent; on a veto, CANCEL_REMOVE to every stack that was queried (the one that
 * vetoed too) and the veto's status is returned with nothing removed; otherwise REMOVE to the
 * children before their parent, and the root PDO is deleted. */
NTSTATUS RemoveRootDevice(PDEVICE_OBJECT pdo);

/* ---- Requests a user or the system makes ---- */

/* Orderly removal of any device node and its subtree (as a user disabling or ejecting it), with
 * the veto handling of RemoveRootDevice. A child whose bus still reports it keeps its node and
 * PDO in state Removed; a root device is deleted. */
NTSTATUS RequestDeviceRemoval(PDEVICE_OBJECT pdo);

/* Rebalance of one started device: QUERY_STOP; a failure is answered with CANCEL_STOP and
 * returned; otherwise STOP, then START. A restart that fails is handled as a failed device
 * (SURPRISE_REMOVAL, then REMOVE). */
NTSTATUS Rebalance(PDEVICE_OBJECT pdo);

/* The device (and so every device below it) is gone without warning: SURPRISE_REMOVAL to every
 * stack of the subtree, children before their parent, then REMOVE in the order asked for.
 * ParentFirst leaves the children orphans for a while: their PDOs stay referenced by the
 * manager until their own REMOVE, which follows the parent's. A bus driver reporting a child
 * missing in BusRelations gets the same treatment for that child (ChildrenFirst). On
 * OsVersionCode 1 no SURPRISE_REMOVAL is sent (the system of that code has none): only REMOVE.
 * Up to DISPATCH_LEVEL (a device model may call it from a device event); only a caller at
 * PASSIVE_LEVEL waits for it. */
enum class RemovalOrder { ChildrenFirst, ParentFirst };
void SurpriseRemoveDevice(PDEVICE_OBJECT pdo, RemovalOrder order = RemovalOrder::ChildrenFirst);

/* DEVICE_USAGE_NOTIFICATION to a started device's stack (a paging, hibernation or dump file put on
 * the device, or taken off it); returns the stack's answer. PASSIVE_LEVEL. */
NTSTATUS NotifyDeviceUsage(PDEVICE_OBJECT pdo, DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath);

/* ---- The device tree ---- */

enum class NodeState {
    Initialized,      // identified, no driver yet
    DriverNotFound,   // no binding for its identifiers
    AddFailed,        // loading the driver or AddDevice failed
    Added,            // AddDevice succeeded, START not sent yet
    StartFailed,      // START failed; REMOVE was sent, the PDO stays
    Started,
    StopPending,      // QUERY_STOP succeeded
    Stopped,
    RemovePending,    // QUERY_REMOVE succeeded
    SurpriseRemoved,  // SURPRISE_REMOVAL sent, REMOVE not yet
    Removed,          // REMOVE sent; the node stays while its bus still reports the PDO
};
const char *NodeStateName(NodeState state);

struct NodeInfo {
    std::u16string instancePath;            // <device id>\<instance id>
    std::u16string deviceId, instanceId;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string description, location;   // from QUERY_DEVICE_TEXT
    std::string service;                    // the bound driver, or empty
    std::u16string matchingId;              // the identifier that selected it
    std::u16string driverKeyName;           // "{class guid}\NNNN", or empty
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<PDEVICE_OBJECT> stack;      // PDO first, top last
    NodeState state = NodeState::Initialized;
    NTSTATUS problemStatus = STATUS_SUCCESS; // AddFailed, StartFailed: the status of the load, AddDevice or START
    PDEVICE_OBJECT parent = nullptr;        // the parent's PDO; null for a root device or an orphan
    bool orphan = false;                    // its parent was removed before it
    std::vector<PDEVICE_OBJECT> children;   // the children's PDOs, in the order reported
    DEVICE_CAPABILITIES capabilities{};     // as the stack last answered
    bool hasBusInformation = false;
    PNP_BUS_INFORMATION busInformation{};
    PNP_DEVICE_STATE deviceState = 0;       // the last QUERY_PNP_DEVICE_STATE answer
};

/* Every node, parents before their children (orphans last). */
std::vector<NodeInfo> DeviceTree();
std::optional<NodeInfo> FindNode(PDEVICE_OBJECT pdo);
std::optional<NodeInfo> FindNode(const std::u16string &instancePath);

/* The registry keys of a node: Enum\<instance path> and Control\Class\{guid}\NNNN (empty when
 * no driver was bound). Both stay after the device is gone, as an installed device's do, and a
 * device that arrives again keeps its driver key: the Driver value of its device key names it
 * (so a test that writes that value first can give two devices one driver key). */
std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo);
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo);

/* IoGetDeviceProperty answers data (empty data too) for this property of pdo instead of what
 * the device keeps, until the boot ends: a device node reporting an unusual property. */
void SetDevicePropertyAnswer(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const std::vector<uint8_t> &data);

/* ---- Log of every request the managers sent ---- */

struct IrpRecord {
    PDEVICE_OBJECT pdo = nullptr;     // the device node the request went to (top of its stack)
    std::u16string instancePath;
    std::string target;               // the instance path, or before it is known the PDO's driver and name
    UCHAR major = 0;
    UCHAR minor = 0;
    /* "START_DEVICE", "QUERY_ID(HardwareIDs)", "QUERY_DEVICE_RELATIONS(BusRelations)",
     * "SET_POWER(S3)", "SET_POWER(D0)", "WAIT_WAKE(S3)", "LEGACY_SET_POWER(S3)", ... */
    std::string name;
    NTSTATUS status = STATUS_PENDING; // the final status, STATUS_PENDING until it completes
    ULONG_PTR information = 0;
    bool requestedByDriver = false;   // a power IRP a driver asked for (PoRequestPowerIrp)
    /* Power IRPs: the devices whose drivers called PoStartNextPowerIrp for it, in order. */
    std::vector<PDEVICE_OBJECT> startNextBy;
};

/* In the order the requests were sent. */
const std::vector<IrpRecord> &IrpLog();
/* The names of the requests sent to one node (major 0xFF: every major). */
std::vector<std::string> IrpNames(PDEVICE_OBJECT pdo, UCHAR major = 0xFF);
void ClearIrpLog();

/* ---- Device interfaces ---- */

struct InterfaceInfo {
    GUID classGuid{};
    std::u16string symbolicLink;     // "\??\<instance path with # for \>#{guid}[\reference]"
    std::u16string path;             // the same name as an application opens it ("\\?\...")
    std::u16string referenceString;
    std::u16string instancePath;
    PDEVICE_OBJECT pdo = nullptr;    // null once the device is gone
    bool enabled = false;
    /* When it was last enabled, as a count of enablings of every class since boot (0: never), so
     * that interfaces of different classes compare; it stays after the interface is disabled. */
    uint64_t enableOrder = 0;
};

/* Forgets the interfaces of a device that is gone (no PDO), with their DeviceClasses keys, as the
 * removal of an installed device does; the interfaces of a present device stay. */
void UnregisterDeviceInterfaces(const std::u16string &instancePath);

/* The registered interfaces of a class, in registration order. */
std::vector<InterfaceInfo> DeviceInterfaces(const GUID &classGuid, bool enabledOnly = true);

/* ---- Power ---- */

/* PoRequestPowerIrp (for drivers) builds its IRP for the top of the target's stack, stores it
 * through the caller's pointer, and sends it from a system worker once the caller has gone on
 * (by the DO_POWER_PAGABLE rule below); the callback runs after completion, then the IRP is freed.
 * Its failure can be injected (ntm::InjectFailure("PoRequestPowerIrp", ...), matched against the
 * PDO's name); a second WAIT_WAKE for a stack with one pending gets STATUS_DEVICE_BUSY. */

/* A system transition. Down (S1 to S5): QUERY_POWER to every started stack, children before
 * their parent, then SET_POWER in the same order; a failed query is answered with SET_POWER
 * for the working state to the stacks already queried and returned. Up (PowerSystemWorking):
 * SET_POWER(S0), parents first. Power IRPs reach a stack at PASSIVE_LEVEL when its top device
 * has DO_POWER_PAGABLE, otherwise at DISPATCH_LEVEL. On OsVersionCode 1 the transition uses the
 * legacy Plug and Play requests below instead. */
NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE CurrentSystemPowerState();

/* A device signals wake. When the system sleeps, it is woken first (as SetSystemPowerState
 * (PowerSystemWorking) does). A root PDO then completes the WAIT_WAKE it holds with
 * STATUS_SUCCESS; a PDO of another bus driver completes its own (the device model tells its
 * driver), so for such a PDO only the system wakes. Any IRQL up to DISPATCH_LEVEL; the work is
 * queued. */
void RemoteWake(PDEVICE_OBJECT pdo);

/* The WAIT_WAKE the power manager sent to pdo's stack for a driver, while it is pending. */
PIRP PendingWaitWake(PDEVICE_OBJECT pdo);

/* OsVersionCode 1 forms. QUERY_CAPABILITIES carries this 32-byte record instead of the 64-byte
 * one (Size 32, Version 1). */
struct LegacyDeviceCapabilities {
    USHORT Size;
    USHORT Version;
    ULONG Flags;                            // the flag bits of DEVICE_CAPABILITIES, same positions
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    DEVICE_POWER_STATE DeviceState[4];      // for PowerSystemWorking .. PowerSystemSleeping3
};
static_assert(sizeof(LegacyDeviceCapabilities) == 32, "legacy capabilities record size");

/* System transitions on code 1 travel as IRP_MJ_PNP with these minor codes; the stack location's
 * Parameters begin with two 32-bit words: the state type (0 system, 1 device) and the state. Down:
 * the system state (kLegacySetPowerMinor) to every stack, children first, a failure other than the
 * preset STATUS_NOT_SUPPORTED vetoing (the stacks that agreed get the working state back), then
 * the device state (kLegacyDevicePowerMinor: D3, or D2 for S1 and S2) in the same order. Up, per
 * stack parents first: the working state, then D0. */
constexpr UCHAR kLegacyDevicePowerMinor = 0x17;
constexpr UCHAR kLegacySetPowerMinor = 0x18;

}  // namespace ntm::pnp
