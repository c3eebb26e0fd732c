/*
 * SetupAPI device information sets over the kernel model's Plug and Play manager: the devices of a
 * set are the instances under the Enum key (three levels: enumerator, device id, instance), each
 * present when the manager has a live node for it and a phantom otherwise; interface sets come from
 * the interfaces the drivers registered. A set is a snapshot taken when it is made. Records are
 * checked by their cbSize, as documented (the x64 sizes: the model runs as x64).
 */
#include "w32internal.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <setupapi.h>

#include <cstring>

namespace w32 {

namespace {

// Answers SetupAPI queries by copying the matching devices and interfaces into a set once, then
// serving enumeration from that copy. SetupDiGetClassDevsA builds the set and hands out its
// handle; the enumeration calls give callers records whose Reserved field is a position in the set
// plus one, and the detail and property calls turn that number back into an entry. The open sets
// and the device numbers live in one shared state, reached through State(). A record is good only
// with the set that filled it, and only until SetupDiDestroyDeviceInfoList drops that set.
const char16_t kDeviceClassesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";

struct SetDevice : SetupDevice {
    // Stays zeroed when the device key has no ClassGUID value or its text does not parse.
    GUID classGuid{};
    DWORD devInst = 0;
    // Presence at the time the set was made; it does not follow later changes of the node.
    bool present = false;
};

struct SetInterface {
    GUID classGuid{};
    std::u16string path;
    DWORD flags = 0;
    // An index into DeviceSet::devices rather than a pointer, because that vector may move its
    // elements while the set is being filled.
    size_t device = 0;
};

// Both lists only grow, and only while SetupDiGetClassDevsA fills them. Callers hold positions in
// them, so removing or reordering entries later would make their records name the wrong ones.
struct DeviceSet {
    std::vector<SetDevice> devices;
    std::vector<SetInterface> interfaces;
};

struct SetupState {
    // The key is the address of the set it owns, so a handle stays unique while its set is open.
    std::map<HDEVINFO, std::unique_ptr<DeviceSet>> sets;
    std::map<std::u16string, DWORD> devInsts;   // by upper-case instance path, stable for the boot
    // Numbering starts at 1, which keeps a numbered device distinct from a SetDevice still holding
    // its initial 0.
    DWORD nextDevInst = 1;
};

SetupState &State() { return BootState<SetupState>(); }

/* The device registry properties the model answers, with the device key's value for each. */
const struct {
    DWORD property;
    const char16_t *value;
} kProperties[] = {
    {SPDRP_DEVICEDESC, u"DeviceDesc"},
    {SPDRP_HARDWAREID, u"HardwareID"},
    {SPDRP_COMPATIBLEIDS, u"CompatibleIDs"},
    {SPDRP_SERVICE, u"Service"},
    {SPDRP_CLASS, u"Class"},
    {SPDRP_CLASSGUID, u"ClassGUID"},
    {SPDRP_DRIVER, u"Driver"},
    {SPDRP_MFG, u"Mfg"},
    {SPDRP_FRIENDLYNAME, u"FriendlyName"},
    {SPDRP_LOCATION_INFORMATION, u"LocationInformation"},
};

// A bytewise comparison is enough, as a GUID is 16 bytes with no padding.
bool SameGuid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

// Asks the manager at the moment of the call. A node without a device object, or one already
// removed, counts as absent even though it is still found.
bool Present(const std::u16string &instancePath)
{
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(instancePath);
    return node && node->pdo != nullptr && node->state != ntm::pnp::NodeState::Removed &&
           node->state != ntm::pnp::NodeState::SurpriseRemoved;
}

// Builds a set's entry from the registry and the live node. The device number is given on first
// sight and reused afterwards, so the same instance has the same DevInst in two different sets.
SetDevice MakeDevice(const std::u16string &instancePath)
{
    SetupState &s = State();
    SetDevice d;
    d.instancePath = instancePath;
    // Upper case makes two spellings of one instance path share a number.
    std::u16string key = UpperAscii16(instancePath);
    if (s.devInsts.count(key) == 0)
        s.devInsts[key] = s.nextDevInst++;
    d.devInst = s.devInsts[key];
    if (std::optional<std::u16string> guid = ntm::reg::GetString(ntm::pnp::EnumRootPath() + u"\\" + instancePath,
                                                                 u"ClassGUID"))
        ParseGuidText(*guid, &d.classGuid);
    d.present = Present(instancePath);
    return d;
}

// Lists paths relative to the Enum root, such as enumerator\device\instance. A key without subkeys
// at either upper level contributes nothing.
std::vector<std::u16string> EnumInstances()
{
    std::vector<std::u16string> out;
    std::u16string root = ntm::pnp::EnumRootPath();
    for (const std::u16string &enumerator : ntm::reg::ListSubkeys(root))
        for (const std::u16string &device : ntm::reg::ListSubkeys(root + u"\\" + enumerator))
            for (const std::u16string &instance : ntm::reg::ListSubkeys(root + u"\\" + enumerator + u"\\" + device))
                out.push_back(enumerator + u"\\" + device + u"\\" + instance);
    return out;
}

// A given class is returned as it is, without checking that it is registered; null means every
// class key in the registry whose name parses as a GUID.
std::vector<GUID> InterfaceClasses(const GUID *classGuid)
{
    if (classGuid != nullptr)
        return {*classGuid};
    std::vector<GUID> out;
    for (const std::u16string &name : ntm::reg::ListSubkeys(kDeviceClassesRoot)) {
        GUID g;
        if (ParseGuidText(name, &g))
            out.push_back(g);
    }
    return out;
}

// Returns the position of the device, adding it only if its path, compared without regard to ASCII
// case, is not there yet. A device with two interfaces of a class is thus held once and both
// entries point to it.
size_t AddDevice(DeviceSet *set, const std::u16string &instancePath)
{
    for (size_t i = 0; i < set->devices.size(); i++)
        if (UpperAscii16(set->devices[i].instancePath) == UpperAscii16(instancePath))
            return i;
    set->devices.push_back(MakeDevice(instancePath));
    return set->devices.size() - 1;
}

// The handle is only looked up as a key and never dereferenced, so a value that names no open set
// fails with ERROR_INVALID_HANDLE.
DeviceSet *SetOf(HDEVINFO handle)
{
    auto it = State().sets.find(handle);
    if (it == State().sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

/* The device a SP_DEVINFO_DATA names (its Reserved holds the index + 1). */
SetDevice *DeviceOf(DeviceSet *set, PSP_DEVINFO_DATA data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // The range tests come first because the last one indexes with Reserved - 1. Comparing DevInst
    // catches a record filled from another set: with Reserved 1 and DevInst 7, it is refused if
    // this set's first device has number 4.
    if (data->Reserved == 0 || data->Reserved > set->devices.size() ||
        set->devices[data->Reserved - 1].devInst != data->DevInst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->devices[data->Reserved - 1];
}

// The caller must have checked cbSize and the index. Storing index + 1 leaves 0 to mean a record
// that was never filled.
void FillDevice(const DeviceSet &set, size_t index, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = set.devices[index].classGuid;
    data->DevInst = set.devices[index].devInst;
    data->Reserved = index + 1;
}

}  // namespace

// Accepts only the braced form and leaves *out untouched on failure, which MakeDevice relies on to
// keep a zeroed class.
bool ParseGuidText(const std::u16string &text, GUID *out)
{
    std::string s = Utf8(text);
    unsigned d1, d2, d3, b[8];
    int used = 0;
    // The length is 32 hex digits, 4 hyphens and 2 braces, 38 in all, and the 11 conversions are
    // three numbers and eight bytes. %n is not counted among them; it is stored only after the
    // closing brace matches, so used stays 0 when that brace is wrong.
    if (s.size() != 38 || sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1],
                                 &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 || used != 38)
        return false;
    out->Data1 = d1;
    out->Data2 = (USHORT)d2;
    out->Data3 = (USHORT)d3;
    for (int i = 0; i < 8; i++)
        out->Data4[i] = (UCHAR)b[i];
    return true;
}

std::string GuidString(const GUID &guid)
{
    // The text takes 38 characters and a terminator, 39 in all.
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

// Either step may fail, and each sets the last error itself. The pointer leads into the set and
// dies with it.
SetupDevice *SetupDeviceOf(HDEVINFO set, PSP_DEVINFO_DATA data)
{
    DeviceSet *s = SetOf(set);
    return s == nullptr ? nullptr : DeviceOf(s, data);
}

bool DevicePresent(const std::u16string &instancePath) { return Present(instancePath); }

// Unlike SetOf, this leaves the last error alone.
bool IsDeviceSet(HDEVINFO set) { return State().sets.count(set) != 0; }

}  // namespace w32

using namespace w32;

extern "C" {

/* Without DIGCF_DEVICEINTERFACE the set holds devices (of the setup class ClassGuid, or of every
 * class with DIGCF_ALLCLASSES); with it, the devices that registered interfaces of the class
 * ClassGuid (every class with DIGCF_ALLCLASSES), and those interfaces. DIGCF_PRESENT keeps present
 * devices only, and of their interfaces the enabled ones. */
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND, DWORD Flags)
{
    DWORD error;
    // An injected failure takes precedence over the argument checks.
    if (InjectedFailure("SetupDiGetClassDevsA", &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    bool all = (Flags & DIGCF_ALLCLASSES) != 0, present = (Flags & DIGCF_PRESENT) != 0;
    // Past this test, ClassGuid may be null only when all is set, so the later dereference,
    // guarded by !all, is sound.
    if (ClassGuid == nullptr && !all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string enumerator = UpperAscii16(FromAnsiZ(Enumerator));
    auto set = std::make_unique<DeviceSet>();
    if (Flags & DIGCF_DEVICEINTERFACE) {
        for (const GUID &cls : InterfaceClasses(all ? nullptr : ClassGuid)) {
            for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(cls, false)) {
                bool live = Present(i.instancePath);
                if (present && (!live || !i.enabled))
                    continue;
                SetInterface entry;
                entry.classGuid = cls;
                entry.path = i.path;
                // An enabled interface of a live device gets SPINT_ACTIVE alone; a disabled one of
                // a phantom gets SPINT_REMOVED alone.
                entry.flags = (i.enabled ? SPINT_ACTIVE : 0) | (live ? 0 : SPINT_REMOVED);
                // Done after the filter, so a device enters the set only through an interface that
                // was kept.
                entry.device = AddDevice(set.get(), i.instancePath);
                set->interfaces.push_back(entry);
            }
        }
    } else {
        for (const std::u16string &instance : EnumInstances()) {
            // Only the part before the first backslash is compared; an empty enumerator lets every
            // instance through.
            if (!enumerator.empty() && UpperAscii16(instance.substr(0, instance.find(u'\\'))) != enumerator)
                continue;
            SetDevice d = MakeDevice(instance);
            if ((present && !d.present) || (!all && !SameGuid(d.classGuid, *ClassGuid)))
                continue;
            set->devices.push_back(d);
        }
    }
    // The handle and the description must be taken before the move, which leaves set null. A set
    // with no devices still gets a valid handle, and enumerating it ends at index 0.
    HDEVINFO handle = set.get();
    std::string what = std::to_string(set->devices.size()) + " devices";
    State().sets[handle] = std::move(set);
    Track("device information set", handle, what, [handle] { SetupDiDestroyDeviceInfoList(handle); });
    return handle;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    if (SetOf(DeviceInfoSet) == nullptr)
        return FALSE;
    Untrack("device information set", DeviceInfoSet);
    State().sets.erase(DeviceInfoSet);
    return TRUE;
}

// Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS: with two devices, 0 and 1 succeed
// and 2 ends the walk.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    DeviceSet *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(DeviceInfoData == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    FillDevice(*set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    DeviceSet *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(DeviceInterfaceData != nullptr && InterfaceClassGuid != nullptr ? ERROR_INVALID_USER_BUFFER
                                                                                     : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SetDevice *device = nullptr;
    // DeviceOf has set the error already. It returns a pointer into set->devices, which is why the
    // loop can compare addresses.
    if (DeviceInfoData != nullptr && (device = DeviceOf(set, DeviceInfoData)) == nullptr)
        return FALSE;
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); i++) {
        const SetInterface &entry = set->interfaces[i];
        if (!SameGuid(entry.classGuid, *InterfaceClassGuid) ||
            (device != nullptr && &set->devices[entry.device] != device))
            continue;
        // MemberIndex counts matching entries only. With classes A, B, A and index 1 for A, the
        // first entry is passed over, B is not counted, and the third is returned with Reserved 3.
        if (seen++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = entry.classGuid;
        DeviceInterfaceData->Flags = entry.flags;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

/* The size query (no detail record) fails with ERROR_INSUFFICIENT_BUFFER and the size needed;
 * a detail record's cbSize must be the record's own size. */
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    DeviceSet *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SetInterface &entry = set->interfaces[DeviceInterfaceData->Reserved - 1];
    std::string path = Encode(entry.path, CP_ACP);
    // Counted from the offset of DevicePath, not from sizeof, which includes padding: with the
    // path at offset 4, 50 characters need 4 + 50 + 1 = 55 bytes.
    DWORD need = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the buffer checks, so a size query and a too small buffer both learn the
    // size.
    if (RequiredSize != nullptr)
        *RequiredSize = need;
    if (DeviceInterfaceDetailData == nullptr) {
        SetLastError(DeviceInterfaceDetailDataSize != 0 ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (DeviceInfoData != nullptr) {
        // Checked before the path is copied, so a wrong cbSize leaves DevicePath unchanged.
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        FillDevice(*set, entry.device, DeviceInfoData);
    }
    memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

/* A property the device key lacks gives ERROR_INVALID_DATA; one that does not fit,
 * ERROR_INSUFFICIENT_BUFFER with the size needed. Texts come in the ANSI code page. */
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    DeviceSet *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    SetDevice *device = DeviceOf(set, DeviceInfoData);
    if (device == nullptr)
        return FALSE;
    const char16_t *valueName = nullptr;
    for (const auto &p : kProperties)
        if (p.property == Property)
            valueName = p.value;
    if (valueName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Read from the registry on each call, not from the set, so a value changed since the set was
    // made shows up here.
    std::optional<ntm::reg::Value> value =
        ntm::reg::GetValue(ntm::pnp::EnumRootPath() + u"\\" + device->instancePath, valueName);
    if (!value) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::string data(value->data.begin(), value->data.end());
    if (value->type == REG_SZ || value->type == REG_EXPAND_SZ || value->type == REG_MULTI_SZ) {
        // Joins the stored bytes low byte first, so 41 00 becomes 0x0041; an odd last byte is
        // dropped. The length comes from the data, so nulls between the strings of a REG_MULTI_SZ
        // do not cut it short.
        std::u16string wide(value->data.size() / 2, u'\0');
        for (size_t i = 0; i < wide.size(); i++)
            wide[i] = (char16_t)(value->data[2 * i] | value->data[2 * i + 1] << 8);
        data = Encode(wide, CP_ACP);
    }
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = value->type;
    // The size after conversion: "USB" stored with its terminator takes 8 bytes in the registry
    // but 4 here. Type and size are set even when the buffer turns out null or too small.
    if (RequiredSize != nullptr)
        *RequiredSize = (DWORD)data.size();
    if (PropertyBuffer == nullptr || PropertyBufferSize < data.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(PropertyBuffer, data.data(), data.size());
    return TRUE;
}

}  // extern "C"
