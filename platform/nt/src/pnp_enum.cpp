/*
 * Arrival of devices: a new node is identified (QUERY_ID of every type, QUERY_DEVICE_TEXT,
 * QUERY_CAPABILITIES, QUERY_BUS_INFORMATION, QUERY_RESOURCE_REQUIREMENTS), gets a driver, is
 * started (START, then QUERY_CAPABILITIES and QUERY_PNP_DEVICE_STATE) and asked for its
 * BusRelations; new children are brought up the same way and missing ones removed. Every
 * buffer a driver returns is freed here and every object it reports is dereferenced.
 * PASSIVE_LEVEL, on the manager's thread.
 */
#include "pnp_internal.h"
#include "pool.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ntm::pnp {

namespace {

constexpr LCID kEnglishLocale = 0x409;

// Indexed directly by BUS_QUERY_ID_TYPE, so the order must follow that enumeration:
// BusQueryDeviceID is 0 and BusQueryContainerID is 5.
const char *const kIdTypeNames[] = {"DeviceID", "HardwareIDs", "CompatibleIDs", "InstanceID", "DeviceSerialNumber",
                                    "ContainerID"};

/* A string answer must end inside the pool block it came in: one NUL for a string, two for a
 * multi-string; otherwise the driver that allocated it is stopped (as the system would read past
 * it). A block that is no pool is left to ExFreePool's own check. */
void CheckAnswerEnds(const PnpResult &r, const DeviceNode *node, const std::string &what, bool multi)
{
    size_t size = 0;
    if (!IsPoolBlock(reinterpret_cast<const void *>(r.information), &size))
        return;
    auto *p = reinterpret_cast<const WCHAR *>(r.information);
    // An odd trailing byte is dropped by the division: a block of 7 bytes holds 3 whole
    // characters, and the scan stays within those.
    const size_t chars = size / sizeof(WCHAR);
    size_t i = 0;
    bool ended = false;
    while (i < chars && !ended) {
        if (p[i] != 0) {
            i++;
            continue;
        }
        // i is at a NUL here. That ends a plain string; a multi-string ends only if the next
        // character is also NUL and still inside the block, or if the very first character is NUL
        // (an empty list). For the characters A, NUL, B, NUL, NUL the NUL at index 1 is followed
        // by B, so the scan goes on, and the one at index 3 ends the list. With a block of only 4
        // characters, index 4 lies outside and the answer counts as unended.
        ended = !multi || i == 0 || (i + 1 < chars && p[i + 1] == 0);
        i++;
    }
    if (ended)
        return;
    // Must come before the Stop: the driver is looked up from the block itself, so the report
    // names the allocator, or gives the block's address when no driver is found.
    PDRIVER_OBJECT driver = PoolBlockDriver(p);
    DriverScope scope(driver);
    Stop(Rule::InvalidParameter, driver != nullptr ? Narrow(&driver->DriverName) : Hex(p),
         what + " answer of " + Narrow(node->instancePath.empty() ? U16(Hex(node->pdo).c_str()) : node->instancePath) +
             " does not end (" + (multi ? "two NULs" : "a NUL") + ") inside its pool block of " + std::to_string(size) +
             " bytes");
}

/* A string a driver returned through Information (checked and freed here). */
std::u16string TakeString(const PnpResult &r, const DeviceNode *node, const std::string &what)
{
    // A failed status makes Information meaningless, so it is neither read nor freed. Callers get
    // the same empty string for a refusal, a null answer and an empty text.
    if (!NT_SUCCESS(r.status) || r.information == 0)
        return std::u16string();
    CheckAnswerEnds(r, node, what, false);
    auto *p = reinterpret_cast<PWSTR>(r.information);
    std::u16string s;
    // No bound is needed in this loop because CheckAnswerEnds has already found a NUL in the pool
    // block; the check has to stay ahead of it.
    for (size_t i = 0; p[i] != 0; i++)
        s.push_back((char16_t)p[i]);
    ExFreePool(p);
    return s;
}

/* A multi-string a driver returned through Information (checked and freed here). */
std::vector<std::u16string> TakeMultiString(const PnpResult &r, const DeviceNode *node, const std::string &what)
{
    std::vector<std::u16string> out;
    if (!NT_SUCCESS(r.status) || r.information == 0)
        return out;
    CheckAnswerEnds(r, node, what, true);
    auto *p = reinterpret_cast<PWSTR>(r.information);
    size_t i = 0;
    // The inner loop stops on a string's NUL and the i++ after it steps to the next string, where
    // a NUL means the end of the list. For A, NUL, B, C, NUL, NUL, i goes 0, 1, 2, 4, 5 and the
    // result is "A" and "BC".
    while (p[i] != 0) {
        std::u16string s;
        for (; p[i] != 0; i++)
            s.push_back((char16_t)p[i]);
        out.push_back(s);
        i++;
    }
    ExFreePool(p);
    return out;
}

std::string QueryIdName(BUS_QUERY_ID_TYPE type) { return std::string("QUERY_ID(") + kIdTypeNames[type] + ")"; }

// Sends the query and hands back the raw result. Ownership of a returned buffer passes to the
// caller, which must give the result to TakeString or TakeMultiString to have it freed.
PnpResult QueryId(DeviceNode *node, BUS_QUERY_ID_TYPE type)
{
    return SendPnp(node, IRP_MN_QUERY_ID, QueryIdName(type),
                   [type](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = type; });
}

// For the identifier types answered with a single string. A list type read this way would lose
// everything after its first entry.
std::u16string QueryIdString(DeviceNode *node, BUS_QUERY_ID_TYPE type)
{
    return TakeString(QueryId(node, type), node, QueryIdName(type));
}

// For hardware and compatible identifiers. Their order is kept, and it matters: Match takes the
// first identifier in the list that has a binding.
std::vector<std::u16string> QueryIdList(DeviceNode *node, BUS_QUERY_ID_TYPE type)
{
    return TakeMultiString(QueryId(node, type), node, QueryIdName(type));
}

std::u16string QueryText(DeviceNode *node, DEVICE_TEXT_TYPE type)
{
    const char *name = type == DeviceTextDescription ? "QUERY_DEVICE_TEXT(Description)"
                                                     : "QUERY_DEVICE_TEXT(LocationInformation)";
    return TakeString(SendPnp(node, IRP_MN_QUERY_DEVICE_TEXT, name,
                              [type](PIO_STACK_LOCATION sp) {
                                  sp->Parameters.QueryDeviceText.DeviceTextType = type;
                                  sp->Parameters.QueryDeviceText.LocaleId = kEnglishLocale;
                              }),
                      node, name);
}

/* QUERY_CAPABILITIES with the record of the running OsVersionCode; the node keeps the answer. */
void QueryCapabilities(DeviceNode *node)
{
    // Version code 1 gets the smaller legacy record, whose answer is then translated to
    // DEVICE_CAPABILITIES so that the rest of the code reads one format.
    if (OsVersionCode() == 1) {
        auto legacy = std::make_unique<LegacyDeviceCapabilities>();
        memset(legacy.get(), 0, sizeof *legacy);
        legacy->Size = sizeof(LegacyDeviceCapabilities);
        legacy->Version = 1;
        LegacyDeviceCapabilities *record = legacy.get();
        PnpResult r = SendPnp(node, IRP_MN_QUERY_CAPABILITIES, "QUERY_CAPABILITIES", [record](PIO_STACK_LOCATION sp) {
            sp->Parameters.DeviceCapabilities.Capabilities = reinterpret_cast<PDEVICE_CAPABILITIES>(record);
        });
        // A failure leaves node->caps as it was, so a refusal after START keeps the answer given
        // before it.
        if (!NT_SUCCESS(r.status))
            return;
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        // The capability bits follow the two USHORT fields Size and Version, hence offset 4. They
        // are copied as one block because bit-fields have no address to copy to by name.
        memcpy(reinterpret_cast<char *>(&caps) + 4, &record->Flags, sizeof record->Flags);
        // All ones means "unknown" for both fields; zero would read as a real address or slot
        // number.
        caps.Address = caps.UINumber = 0xFFFFFFFF;
        caps.SystemWake = record->SystemWake;
        caps.DeviceWake = record->DeviceWake;
        // The four legacy entries map to PowerSystemWorking through PowerSystemSleeping3, so s = 3
        // fills index 4. Hibernate and shutdown, indexes 5 and 6, are set to D3 below.
        for (int s = 0; s < 4; s++)
            caps.DeviceState[PowerSystemWorking + s] = record->DeviceState[s];
        caps.DeviceState[PowerSystemHibernate] = caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        node->caps = caps;
        return;
    }
    auto caps = std::make_unique<DEVICE_CAPABILITIES>();
    memset(caps.get(), 0, sizeof *caps);
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    // Set before sending, so a driver that leaves these fields alone is recorded as "unknown"
    // rather than as number 0.
    caps->Address = caps->UINumber = 0xFFFFFFFF;
    PDEVICE_CAPABILITIES record = caps.get();
    PnpResult r = SendPnp(node, IRP_MN_QUERY_CAPABILITIES, "QUERY_CAPABILITIES",
                          [record](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = record; });
    if (NT_SUCCESS(r.status))
        node->caps = *record;
}

// Gathers everything known about the device before a driver is chosen. A query that fails leaves
// an empty string or list and does not stop the others.
void IdentifyNode(DeviceNode *node)
{
    node->deviceId = QueryIdString(node, BusQueryDeviceID);
    node->hardwareIds = QueryIdList(node, BusQueryHardwareIDs);
    node->compatibleIds = QueryIdList(node, BusQueryCompatibleIDs);
    node->instanceId = QueryIdString(node, BusQueryInstanceID);
    node->serialNumber = QueryIdString(node, BusQueryDeviceSerialNumber);
    node->containerId = QueryIdString(node, BusQueryContainerID);
    node->description = QueryText(node, DeviceTextDescription);
    node->location = QueryText(node, DeviceTextLocationInformation);
    QueryCapabilities(node);
    PnpResult bus = SendPnp(node, IRP_MN_QUERY_BUS_INFORMATION, "QUERY_BUS_INFORMATION");
    if (NT_SUCCESS(bus.status) && bus.information != 0) {
        // The structure is copied by value first, since the driver's buffer is freed two lines
        // below.
        node->busInfo = *reinterpret_cast<PPNP_BUS_INFORMATION>(bus.information);
        node->hasBusInfo = true;
        ExFreePool(reinterpret_cast<PVOID>(bus.information));
    }
    PnpResult resources = SendPnp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, "QUERY_RESOURCE_REQUIREMENTS");
    // The requirements are not kept; the query is sent for the driver's sake and its buffer only
    // has to be released.
    if (NT_SUCCESS(resources.status) && resources.information != 0)
        ExFreePool(reinterpret_cast<PVOID>(resources.information));
    // A root node keeps the path given to AddRootDevice. Otherwise the path is built from the
    // answers, with instance "0" when the driver gave none; an empty device identifier builds no
    // path, and BringUpNode checks for that.
    if (!node->root && !node->deviceId.empty())
        node->instancePath = node->deviceId + u"\\" + (node->instanceId.empty() ? u"0" : node->instanceId);
    WriteDeviceKey(node);
}

/* Two children of one parent with the same device and instance identifiers: the system stops,
 * as it cannot tell the two devices apart. */
void StopOnDuplicateChild(const DeviceNode *node)
{
    if (node->parent == nullptr || node->instancePath.empty())
        return;
    for (const DeviceNode *sibling : node->parent->children) {
        // The comparison ignores case, so identifiers that differ only in letter case are still
        // duplicates.
        if (sibling == node || !EqualNoCase(sibling->instancePath, node->instancePath))
            continue;
        PDRIVER_OBJECT driver = node->pdo->DriverObject;
        DriverScope scope(driver);
        Stop(Rule::InvalidParameter, Narrow(&driver->DriverName),
             "two children of " + Narrow(node->parent->instancePath) + " (" + Hex(sibling->pdo) + " and " +
                 Hex(node->pdo) + ") report the device and instance identifiers " + Narrow(node->instancePath) +
                 ": the system stops on a duplicate device");
    }
}

/* START and what follows it; a failed start is answered with REMOVE. */
void StartNode(DeviceNode *node)
{
    PnpResult r = SendPnp(node, IRP_MN_START_DEVICE, "START_DEVICE", [](PIO_STACK_LOCATION sp) {
        sp->Parameters.StartDevice.AllocatedResources = nullptr;
        sp->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(r.status)) {
        // The remove goes out before the state is set, so that StartFailed and the status of the
        // START are what remain on the node.
        SendRemove(node);
        node->state = NodeState::StartFailed;
        node->problemStatus = r.status;
        return;
    }
    node->state = NodeState::Started;
    node->problemStatus = STATUS_SUCCESS;
    // Asked again because a started device may report different capabilities; the device key is
    // then rewritten after the new answer.
    QueryCapabilities(node);
    WriteDeviceKey(node);
    if (Options().queryDeviceStateAfterStart)
        QueryDeviceState(node);
    // Checked again because QueryDeviceState can remove or rebalance the device, after which its
    // children must not be enumerated from here.
    if (node->state == NodeState::Started)
        EnumerateChildren(node);
}

}  // namespace

// Takes a node from creation to started. Identification comes first because binding matches on the
// identifiers and the duplicate check needs the path. Through StartNode and EnumerateChildren it
// calls itself for new children, so a whole subtree is brought up depth first. A node that gets no
// driver is left with a state that says why.
void BringUpNode(DeviceNode *node)
{
    IdentifyNode(node);
    StopOnDuplicateChild(node);
    if (node->instancePath.empty()) {
        node->state = NodeState::DriverNotFound;
        return;
    }
    if (BindAndAddDriver(node))
        StartNode(node);
}

void QueryDeviceState(DeviceNode *node)
{
    PnpResult r = SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, "QUERY_PNP_DEVICE_STATE");
    if (!NT_SUCCESS(r.status))
        return;
    node->deviceState = (PNP_DEVICE_STATE)r.information;
    // Failure or removal wins over changed resource requirements: a driver that sets both bits has
    // its device removed, not rebalanced.
    if (node->deviceState & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED))
        RemoveFailedDevice(node);
    else if (node->deviceState & PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED)
        Rebalance(node->pdo);
}

void EnumerateChildren(DeviceNode *node)
{
    if (!IsStarted(node))
        return;
    PnpResult r = SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, "QUERY_DEVICE_RELATIONS(BusRelations)",
                          [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = BusRelations; });
    // A failed query says nothing about the children, so they stay. A successful one with no
    // buffer reports an empty bus, and every current child is removed below.
    if (!NT_SUCCESS(r.status))
        return;
    std::vector<PDEVICE_OBJECT> reported;
    if (r.information != 0) {
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(r.information);
        // The pointers are copied out so the relations buffer can be freed at once; the references
        // on the objects are held until the end of the function.
        for (ULONG i = 0; i < relations->Count; i++)
            reported.push_back(relations->Objects[i]);
        ExFreePool(relations);
    }
    // The whole list is checked before any child is removed or any PDO is dereferenced, so nothing
    // is changed on the strength of a bad list.
    for (PDEVICE_OBJECT pdo : reported) {
        if (!IsDeviceObject(pdo))
            Stop(Rule::InvalidParameter, Hex(pdo), "BusRelations of " + Narrow(node->instancePath) +
                                                       " reported something that is not a device object");
    }
    // Iterates over a copy, so removing a subtree cannot disturb the loop by altering
    // node->children.
    std::vector<DeviceNode *> current = node->children;
    for (DeviceNode *child : current) {
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end())
            SurpriseRemoveSubtree(child, RemovalOrder::ChildrenFirst);
    }
    for (PDEVICE_OBJECT pdo : reported) {
        DeviceNode *existing = NodeOf(pdo);
        // An already known device is not identified or started again, but its reference from this
        // report is still dropped in the last loop.
        if (existing != nullptr)
            continue;
        if (RecOf(pdo)->name.empty())
            Stop(Rule::InvalidParameter, Narrow(&pdo->DriverObject->DriverName),
                 "PDO " + Hex(pdo) + " reported in BusRelations of " + Narrow(node->instancePath) + " has no name");
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
        // BindAndAddDriver tests this flag only on devices attached above the PDO, so the PDO's
        // own flag is cleared here, before any driver attaches.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        BringUpNode(CreateNode(pdo, node));
    }
    // Done last: these references keep the PDOs valid while children are removed and brought up.
    for (PDEVICE_OBJECT pdo : reported)
        ObDereferenceObject(pdo);
}

PDEVICE_OBJECT AddRootDevice(const std::u16string &instancePath, const std::vector<std::u16string> &hardwareIds,
                             const std::vector<std::u16string> &compatibleIds)
{
    return AddRootDevice(instancePath, hardwareIds, compatibleIds, RootDeviceOptions());
}

// The returned PDO does not mean the device started: the outcome of binding and starting is
// recorded in its node. Null is returned only when the PDO itself could not be created.
PDEVICE_OBJECT AddRootDevice(const std::u16string &instancePath, const std::vector<std::u16string> &hardwareIds,
                             const std::vector<std::u16string> &compatibleIds, const RootDeviceOptions &options)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ntm::pnp::AddRootDevice");
    PDEVICE_OBJECT pdo = CreateRootPdo();
    if (pdo == nullptr)
        return nullptr;
    DeviceNode *node = CreateNode(pdo, nullptr);
    node->instancePath = instancePath;
    node->hardwareIds = hardwareIds;
    node->compatibleIds = compatibleIds;
    node->rootOptions = options;
    // The action captures the identifier, not the pointer, and looks the node up when it runs; if
    // the node is gone by then, nothing is done.
    uint64_t id = node->id;
    RunAction("arrival of a root device", [id] {
        DeviceNode *n = NodeById(id);
        if (n != nullptr)
            BringUpNode(n);
    }, true);
    return pdo;
}

}  // namespace ntm::pnp
