/*
 * The I/O manager's Plug and Play routines for drivers: device interfaces (registered under
 * the DeviceClasses key, enabled as a symbolic link to the PDO), the device and driver registry
 * keys, device properties, the invalidation of relations and state (queued for the manager's
 * thread) and IoGetDeviceObjectPointer; and the open checks the create path asks of the
 * Plug and Play manager.
 */
#include <ntmodel/registry.h>

#include "faults.h"
#include "io_file.h"
#include "pnp_internal.h"

#include <cstring>
#include <map>

using namespace ntm;
using namespace ntm::pnp;

namespace {

// Serves the Plug and Play requests drivers make about their devices: interfaces, registry keys,
// properties and changes of relations or state. Nearly all start by mapping the device object to
// its DeviceNode, which supplies the instance path, capabilities and service behind the answer. An
// interface record is made by IoRegisterDeviceInterface, switched by IoSetDeviceInterfaceState,
// cut off from its PDO by DisableInterfacesOf and erased by UnregisterDeviceInterfaces. Work for
// later is passed to RunAction with the node's id, and the node is looked up again when it runs.
const std::u16string kDeviceClassesRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
const std::u16string kHardwareProfileRoot =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\";
// The prefix that IoOpenDeviceRegistryKey exchanges for kHardwareProfileRoot when the key of the
// current profile is wanted.
const std::u16string kCurrentControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet\\";

/* DEVICE_REMOVAL_POLICY and DEVICE_INSTALL_STATE values answered as properties. */
constexpr ULONG kRemovalPolicyExpectNoRemoval = 1;
constexpr ULONG kRemovalPolicyExpectOrderlyRemoval = 2;
constexpr ULONG kRemovalPolicyExpectSurpriseRemoval = 3;
constexpr ULONG kInstallStateInstalled = 0;
constexpr ULONG kInstallStateFailedInstall = 2;

// An enabled record has a PDO and a symbolic link in the namespace. The PDO turns null when the
// device goes, while the record stays for a later registration of the same path.
struct InterfaceRec {
    GUID classGuid;
    std::u16string link;        // "\??\..." as handed to the driver
    std::u16string reference;
    std::u16string instancePath;
    PDEVICE_OBJECT pdo;
    bool enabled = false;
    uint64_t enableOrder = 0;   // of its last enabling, counted across every class
};

// Pointers from FindInterface point into this vector, so they must not be kept across a
// registration or an erase.
std::vector<InterfaceRec> g_interfaces;   // in registration order
uint64_t g_enables = 0;                   // enablings since boot

/* Property answers a test gave a PDO in place of the stored ones. */
std::map<std::pair<PDEVICE_OBJECT, int>, std::vector<uint8_t>> g_propertyAnswers;

// Makes one path component of an instance path, as backslashes would split it: PCI\DEV_1\3 becomes
// PCI#DEV_1#3.
std::u16string Mangled(const std::u16string &instancePath)
{
    std::u16string out = instancePath;
    for (char16_t &c : out) {
        if (c == u'\\')
            c = u'#';
    }
    return out;
}

/* The interface's key under DeviceClasses\{guid}: "##?#<mangled instance>#{guid}". */
std::u16string InterfaceKey(const InterfaceRec &i)
{
    std::u16string guid = GuidText(i.classGuid);
    // The reference string is not part of this key; interfaces that differ in it alone share the
    // key and get separate subkeys named # plus the reference.
    return kDeviceClassesRoot + guid + u"\\##?#" + Mangled(i.instancePath) + u"#" + guid;
}

std::u16string Win32Path(const InterfaceRec &i)
{
    return u"\\\\?\\" + i.link.substr(4);
}

InterfaceRec *FindInterface(const std::u16string &link)
{
    for (InterfaceRec &i : g_interfaces) {
        if (EqualNoCase(i.link, link))
            return &i;
    }
    return nullptr;
}

NTSTATUS CreateInterfaceLink(InterfaceRec &i)
{
    std::u16string target = DeviceName(i.pdo);
    // A link needs a name to point at, so an interface on an unnamed PDO cannot be enabled.
    if (target.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    // The reference becomes a path behind the device name, and ResolveDevice returns it as the
    // remainder when the interface is opened.
    if (!i.reference.empty())
        target += u"\\" + i.reference;
    // The strings are lent to the call without a copy, so link and target must live until it
    // returns.
    UNICODE_STRING link{(USHORT)(i.link.size() * sizeof(WCHAR)), (USHORT)(i.link.size() * sizeof(WCHAR)),
                        reinterpret_cast<PWSTR>(&i.link[0])};
    UNICODE_STRING device{(USHORT)(target.size() * sizeof(WCHAR)), (USHORT)(target.size() * sizeof(WCHAR)),
                          reinterpret_cast<PWSTR>(&target[0])};
    return IoCreateSymbolicLink(&link, &device);
}

void DeleteInterfaceLink(InterfaceRec &i)
{
    UNICODE_STRING link{(USHORT)(i.link.size() * sizeof(WCHAR)), (USHORT)(i.link.size() * sizeof(WCHAR)),
                        reinterpret_cast<PWSTR>(&i.link[0])};
    IoDeleteSymbolicLink(&link);
}

void SetLinked(const InterfaceRec &i, bool linked)
{
    // The value lies under the interface's own reference subkey, so interfaces sharing a device
    // and class keep separate states.
    std::u16string key = InterfaceKey(i) + u"\\#" + i.reference + u"\\Control";
    reg::SetDword(key, u"Linked", linked ? 1 : 0);
}

std::vector<uint8_t> StringBytes(const std::u16string &s)
{
    // One extra zeroed character serves as the terminator and counts in the size: a two-character
    // string takes 6 bytes.
    std::vector<uint8_t> out((s.size() + 1) * sizeof(WCHAR), 0);
    memcpy(out.data(), s.data(), s.size() * sizeof(WCHAR));
    return out;
}

std::vector<uint8_t> UlongBytes(ULONG v)
{
    std::vector<uint8_t> out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

/* A property kept as a value of the device key (REG_SZ or REG_MULTI_SZ data as stored). */
bool RegistryProperty(const DeviceNode *node, const char16_t *valueName, std::vector<uint8_t> *out)
{
    // The data is passed on as stored, without a check of its type or an added terminator.
    std::optional<reg::Value> v = reg::GetValue(DeviceKey(node), valueName);
    if (!v)
        return false;
    *out = v->data;
    return true;
}

/* The properties kept as values of the device key. */
struct RegistryPropertyName {
    DEVICE_REGISTRY_PROPERTY property;
    const char16_t *value;
};
const RegistryPropertyName kRegistryProperties[] = {
    {DevicePropertyDeviceDescription, u"DeviceDesc"},
    {DevicePropertyHardwareID, u"HardwareID"},
    {DevicePropertyCompatibleIDs, u"CompatibleIDs"},
    {DevicePropertyClassGuid, u"ClassGUID"},
    {DevicePropertyClassName, u"Class"},
    {DevicePropertyDriverKeyName, u"Driver"},
    {DevicePropertyManufacturer, u"Mfg"},
    {DevicePropertyFriendlyName, u"FriendlyName"},
    {DevicePropertyLocationInformation, u"LocationInformation"},
};

/* The data of a property, or a failure status. */
NTSTATUS PropertyData(const DeviceNode *node, DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t> *out)
{
    // A test's answer comes before everything else, so it can also supply a property that would
    // fail below.
    auto answer = g_propertyAnswers.find({node->pdo, (int)property});
    if (answer != g_propertyAnswers.end()) {
        *out = answer->second;
        return STATUS_SUCCESS;
    }
    for (const RegistryPropertyName &p : kRegistryProperties) {
        // A property in the table is answered from the registry or not at all; it does not go on
        // to the switch.
        if (p.property == property)
            return RegistryProperty(node, p.value, out) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    switch (property) {
    case DevicePropertyPhysicalDeviceObjectName: {
        std::u16string name = DeviceName(node->pdo);
        if (name.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *out = StringBytes(name);
        return STATUS_SUCCESS;
    }
    case DevicePropertyEnumeratorName: {
        // The enumerator is the part before the first backslash, PCI for PCI\DEV_1\3; without a
        // backslash the whole path is taken.
        size_t split = node->instancePath.find(u'\\');
        *out = StringBytes(node->instancePath.substr(0, split));
        return STATUS_SUCCESS;
    }
    case DevicePropertyBusTypeGuid:
        // Bus details exist when the node has stored them; the three bus properties fail alike
        // without them.
        if (!node->hasBusInfo)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        out->resize(sizeof(GUID));
        memcpy(out->data(), &node->busInfo.BusTypeGuid, sizeof(GUID));
        return STATUS_SUCCESS;
    case DevicePropertyLegacyBusType:
        if (!node->hasBusInfo)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *out = UlongBytes((ULONG)node->busInfo.LegacyBusType);
        return STATUS_SUCCESS;
    case DevicePropertyBusNumber:
        if (!node->hasBusInfo)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *out = UlongBytes(node->busInfo.BusNumber);
        return STATUS_SUCCESS;
    case DevicePropertyAddress:
        *out = UlongBytes(node->caps.Address);
        return STATUS_SUCCESS;
    case DevicePropertyUINumber:
        *out = UlongBytes(node->caps.UINumber);
        return STATUS_SUCCESS;
    // A device that is not removable gives 1, a removable one gives 3 if surprise removal is fine
    // with it and 2 otherwise.
    case DevicePropertyRemovalPolicy:
        *out = UlongBytes(!node->caps.Removable             ? kRemovalPolicyExpectNoRemoval
                          : node->caps.SurpriseRemovalOK ? kRemovalPolicyExpectSurpriseRemoval
                                                         : kRemovalPolicyExpectOrderlyRemoval);
        return STATUS_SUCCESS;
    // A node without a service counts as a failed installation.
    case DevicePropertyInstallState:
        *out = UlongBytes(node->service.empty() ? kInstallStateFailedInstall : kInstallStateInstalled);
        return STATUS_SUCCESS;
    case DevicePropertyBootConfiguration:
    case DevicePropertyBootConfigurationTranslated:
    case DevicePropertyResourceRequirements:
    case DevicePropertyAllocatedResources:
    case DevicePropertyContainerID:
        // These are valid properties without stored data, so they report not found; a number
        // outside the known properties is an invalid parameter instead.
        return STATUS_OBJECT_NAME_NOT_FOUND;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
}

}  // namespace

namespace ntm::pnp {

// Cuts the interfaces off from a device that is going away. The records remain, so a later
// registration of the same instance path finds them and sets the new PDO.
void DisableInterfacesOf(PDEVICE_OBJECT pdo)
{
    for (InterfaceRec &i : g_interfaces) {
        if (i.pdo != pdo)
            continue;
        if (i.enabled) {
            DeleteInterfaceLink(i);
            SetLinked(i, false);
            i.enabled = false;
        }
        // Cleared for disabled interfaces too: the device may be freed, and a null PDO makes
        // IoSetDeviceInterfaceState refuse to enable the interface.
        i.pdo = nullptr;
    }
}

void UnregisterDeviceInterfaces(const std::u16string &instancePath)
{
    for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
        // Records that still have a PDO are skipped, so DisableInterfacesOf must have run first
        // for the interfaces to go.
        if (it->pdo != nullptr || !EqualNoCase(it->instancePath, instancePath)) {
            ++it;
            continue;
        }
        // The key is computed from the record, so it must be deleted before the record is erased.
        reg::DeleteKeyTree(InterfaceKey(*it));
        it = g_interfaces.erase(it);
    }
}

void ResetInterfaces()
{
    // Symbolic links and registry keys are not removed here; this clears the records and the
    // counter.
    g_interfaces.clear();
    g_enables = 0;
}

void ResetPropertyAnswers() { g_propertyAnswers.clear(); }

void SetDevicePropertyAnswer(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const std::vector<uint8_t> &data)
{
    // The answer is tied to the PDO's address and replaces an earlier one for the same property.
    g_propertyAnswers[{pdo, (int)property}] = data;
}

std::vector<InterfaceInfo> DeviceInterfaces(const GUID &classGuid, bool enabledOnly)
{
    std::vector<InterfaceInfo> out;
    for (const InterfaceRec &i : g_interfaces) {
        // Without enabledOnly the list also holds interfaces whose device is gone; their pdo is
        // null.
        if (i.classGuid != classGuid || (enabledOnly && !i.enabled))
            continue;
        InterfaceInfo info;
        info.classGuid = i.classGuid;
        info.symbolicLink = i.link;
        info.path = Win32Path(i);
        info.referenceString = i.reference;
        info.instancePath = i.instancePath;
        info.pdo = i.pdo;
        info.enabled = i.enabled;
        info.enableOrder = i.enableOrder;
        out.push_back(info);
    }
    return out;
}

NTSTATUS CheckOpenAllowed(PDEVICE_OBJECT device)
{
    DeviceNode *node = NodeOf(BottomOfStack(device));
    // A stack without a node is not run by Plug and Play, so its opens are not restricted.
    if (node == nullptr)
        return STATUS_SUCCESS;
    switch (node->state) {
    case NodeState::Started:
    case NodeState::StopPending:
    case NodeState::Stopped:
    // A pending removal or stop can still be cancelled, so opens pass in these states as they do
    // when started.
    case NodeState::RemovePending:
        return STATUS_SUCCESS;
    default:
        return STATUS_NO_SUCH_DEVICE;
    }
}

void QueryTargetRelation(PDEVICE_OBJECT device)
{
    DeviceNode *node = NodeOf(BottomOfStack(device));
    if (node == nullptr || !Options().queryTargetRelationOnOpen)
        return;
    // The action takes the id and not the pointer, because the node may be gone by the time it
    // runs.
    uint64_t id = node->id;
    RunAction("a handle's target relation", [id] {
        DeviceNode *n = NodeById(id);
        if (n == nullptr)
            return;
        PnpResult r = SendPnp(n, IRP_MN_QUERY_DEVICE_RELATIONS, "QUERY_DEVICE_RELATIONS(TargetDeviceRelation)",
                              [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; });
        // A success with no information means that no driver filled in a list, so there is nothing
        // to release.
        if (!NT_SUCCESS(r.status) || r.information == 0)
            return;
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(r.information);
        // The objects in a relations list arrive referenced, and the receiver of the list drops
        // those references before it frees the list.
        for (ULONG i = 0; i < relations->Count; i++)
            ObDereferenceObject(relations->Objects[i]);
        ExFreePool(relations);
    }, true);
}

}  // namespace ntm::pnp

extern "C" {

/* PASSIVE_LEVEL. The link name is allocated from pool for the caller, who frees it with
 * RtlFreeUnicodeString; a repeated registration answers STATUS_OBJECT_NAME_EXISTS with the same name. */
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr)
        Stop(Rule::InvalidParameter, "IoRegisterDeviceInterface", "null interface class or symbolic link name");
    // The device must be a PDO with a node; a driver that passes its own filter or function device
    // gets a failure.
    DeviceNode *node = NodeOf(PhysicalDeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference = ReferenceString != nullptr ? U16(ReferenceString) : std::u16string();
    // The reference is the last component of the link, and a separator in it would split that
    // component.
    if (reference.find_first_of(u"\\/") != std::u16string::npos)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS injected;
    if (ShouldFailCall("IoRegisterDeviceInterface", &injected, node->instancePath))
        return injected;
    std::u16string link = u"\\??\\" + Mangled(node->instancePath) + u"#" + GuidText(*InterfaceClassGuid) +
                          (reference.empty() ? u"" : u"\\" + reference);
    size_t bytes = link.size() * sizeof(WCHAR);
    // Allocated before the lookup because a repeated registration returns the name as well. A
    // failure here leaves SymbolicLinkName and the records untouched.
    PWSTR buffer = AllocateRtlStringBuffer(bytes + sizeof(WCHAR));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, link.data(), bytes);
    buffer[link.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)bytes;
    // MaximumLength includes the terminator and Length does not: 40 characters give 80 and 82.
    SymbolicLinkName->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));

    InterfaceRec *existing = FindInterface(link);
    if (existing != nullptr) {
        // Gives a record left by DisableInterfacesOf its device again. The status below is
        // informational and passes NT_SUCCESS, so the caller owns the buffer in this case too.
        existing->pdo = PhysicalDeviceObject;
        return STATUS_OBJECT_NAME_EXISTS;
    }
    InterfaceRec i;
    i.classGuid = *InterfaceClassGuid;
    i.link = link;
    i.reference = reference;
    i.instancePath = node->instancePath;
    i.pdo = PhysicalDeviceObject;
    std::u16string key = InterfaceKey(i);
    reg::SetString(key, u"DeviceInstance", node->instancePath);
    reg::SetString(key + u"\\#" + reference, u"SymbolicLink", Win32Path(i));
    // The new interface is disabled, so opens by its link fail until IoSetDeviceInterfaceState
    // enables it.
    g_interfaces.push_back(i);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Enabling creates the link to the PDO's name (STATUS_OBJECT_NAME_EXISTS when it is
 * enabled already); disabling removes it (STATUS_OBJECT_NAME_NOT_FOUND when it is not enabled). */
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    if (SymbolicLinkName == nullptr)
        Stop(Rule::InvalidParameter, "IoSetDeviceInterfaceState", "null symbolic link name");
    InterfaceRec *i = FindInterface(U16(SymbolicLinkName));
    if (i == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Enable) {
        if (i->enabled)
            return STATUS_OBJECT_NAME_EXISTS;
        // The device behind the interface is gone and has not registered it again, so there is
        // nothing to link to.
        if (i->pdo == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        // The link comes first, as it can fail; enabled, the order and the registry value then
        // stay as they were.
        NTSTATUS status = CreateInterfaceLink(*i);
        if (!NT_SUCCESS(status))
            return status;
        i->enabled = true;
        // Increases with each enabling across all classes, so a higher number means enabled later;
        // disabling does not change it.
        i->enableOrder = ++g_enables;
        SetLinked(*i, true);
        return STATUS_SUCCESS;
    }
    if (!i->enabled)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    DeleteInterfaceLink(*i);
    i->enabled = false;
    SetLinked(*i, false);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Opens (creating it when missing) Enum\<instance>\Device Parameters or the driver key;
 * the caller closes the handle with ZwClose. */
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (DevInstRegKey == nullptr)
        Stop(Rule::InvalidParameter, "IoOpenDeviceRegistryKey", "null key handle pointer");
    *DevInstRegKey = nullptr;
    DeviceNode *node = NodeOf(DeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path;
    // The profile bit is masked out because it can be combined with either kind of key and is
    // handled below.
    switch (DevInstKeyType & ~(ULONG)PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
    case PLUGPLAY_REGKEY_DEVICE:
        path = DeviceKey(node) + u"\\Device Parameters";
        break;
    case PLUGPLAY_REGKEY_DRIVER:
        path = DriverKey(node);
        if (path.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Moves the path under the profile: CurrentControlSet\Enum\X becomes Hardware
    // Profiles\Current\System\CurrentControlSet\Enum\X. A path outside CurrentControlSet is left
    // as it is.
    if ((DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) && path.size() > kCurrentControlSet.size() &&
        EqualNoCase(path.substr(0, kCurrentControlSet.size()), kCurrentControlSet))
        path = kHardwareProfileRoot + path.substr(kCurrentControlSet.size());
    NTSTATUS injected;
    if (ShouldFailCall("IoOpenDeviceRegistryKey", &injected, path))
        return injected;
    return reg::OpenKeyHandle(path, DesiredAccess, true, DevInstRegKey);
}

/* PASSIVE_LEVEL. A buffer too small (or none) gets STATUS_BUFFER_TOO_SMALL with the needed length. */
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    if (ResultLength == nullptr)
        Stop(Rule::InvalidParameter, "IoGetDeviceProperty", "null ResultLength");
    DeviceNode *node = NodeOf(DeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::vector<uint8_t> data;
    NTSTATUS status = PropertyData(node, DeviceProperty, &data);
    // On this path ResultLength is not written, so the caller may read it on success or
    // STATUS_BUFFER_TOO_SMALL.
    if (!NT_SUCCESS(status))
        return status;
    *ResultLength = (ULONG)data.size();
    // With 6 bytes of data and a buffer of 4, nothing is copied and ResultLength says 6. A null
    // buffer is accepted when the data is empty.
    if (BufferLength < data.size() || (PropertyBuffer == nullptr && !data.empty()))
        return STATUS_BUFFER_TOO_SMALL;
    if (!data.empty())
        memcpy(PropertyBuffer, data.data(), data.size());
    return STATUS_SUCCESS;
}

/* Up to DISPATCH_LEVEL. BusRelations are queried later by the manager's thread. */
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    DeviceNode *node = NodeOf(DeviceObject);
    if (node == nullptr)
        Stop(Rule::InvalidParameter, Hex(DeviceObject),
             "IoInvalidateDeviceRelations on a device that is no PDO of the Plug and Play manager");
    // Other relation types are accepted without effect, but the device has still been checked.
    if (Type != BusRelations)
        return;
    uint64_t id = node->id;
    RunAction("bus relations", [id] {
        DeviceNode *n = NodeById(id);
        // The node is looked up again here because the device may have been removed since the
        // call.
        if (n != nullptr)
            EnumerateChildren(n);
    }, false);
}

/* Up to DISPATCH_LEVEL. The device state is queried later by the manager's thread. */
VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoInvalidateDeviceState");
    DeviceNode *node = NodeOf(PhysicalDeviceObject);
    if (node == nullptr)
        Stop(Rule::InvalidParameter, Hex(PhysicalDeviceObject),
             "IoInvalidateDeviceState on a device that is no PDO of the Plug and Play manager");
    uint64_t id = node->id;
    RunAction("device state", [id] {
        DeviceNode *n = NodeById(id);
        // The state may have changed while the action waited, so a device that is no longer
        // started is not queried.
        if (n != nullptr && IsStarted(n))
            QueryDeviceState(n);
    }, false);
}

/* PASSIVE_LEVEL. Opens the device, keeps a reference on the file object and closes the handle (so
 * IRP_MJ_CLEANUP is sent at once); the caller's ObDereferenceObject on the file object sends the close. */
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT *FileObject,
                                  PDEVICE_OBJECT *DeviceObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    if (ObjectName == nullptr || FileObject == nullptr || DeviceObject == nullptr)
        Stop(Rule::InvalidParameter, "IoGetDeviceObjectPointer", "null argument");
    io::OpenParameters p;
    p.desiredAccess = DesiredAccess;
    p.createOptions = FILE_NON_DIRECTORY_FILE;
    p.mode = KernelMode;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = io::OpenFile(U16(ObjectName), p, &file);
    // On failure neither output is written, and there is no reference to give back.
    if (!NT_SUCCESS(status))
        return status;
    // Must come before the handle is closed; otherwise the close could drop the last reference and
    // end the file object that is about to be returned.
    ObReferenceObject(file);
    io::CloseFileHandle(file);
    *FileObject = file;
    *DeviceObject = IoGetAttachedDevice(file->DeviceObject);
    // The device handed back is the top of the stack at this moment and gets no reference of its
    // own; the caller holds one on the file object.
    return STATUS_SUCCESS;
}

}  // extern "C"
