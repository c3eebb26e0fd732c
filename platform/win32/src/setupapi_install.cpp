/*
 * SetupAPI's installation side: the class installer's property change and removal of a device,
 * the install parameters it leaves, the class registry keys, and the restart prompt (recorded; the
 * user declines it). Disabling a present device takes its stack down through the Plug and Play
 * manager and marks it disabled (CONFIGFLAG_DISABLED); removing a device (present or a phantom)
 * takes a present one down first, then deletes its Enum key, its driver key and its interfaces. A
 * device whose stack vetoes the removal stays: the call succeeds with DI_NEEDREBOOT and the
 * removal is finished at the next start. Calls fail as a test injects (FailCall of
 * "SetupDiCallClassInstaller", matched against "<DIF name> <instance path>").
 */
#include "w32internal.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <setupapi.h>

#include <cstring>

namespace w32 {

namespace {

constexpr DWORD kConfigFlagDisabled = 0x00000001;   // CONFIGFLAG_DISABLED

struct InstallState {
    std::vector<ClassInstallerRecord> log;
    std::vector<std::u16string> removalsAtRestart;   // instance paths, in the order they were vetoed
};

InstallState &State() { return BootState<InstallState>(); }

std::u16string DeviceKey(const std::u16string &instancePath) { return ntm::pnp::EnumRootPath() + u"\\" + instancePath; }

/* Takes a present device's stack down; false when a driver vetoed it. */
bool TakeDown(const std::u16string &instancePath)
{
    std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(instancePath);
    if (!node || node->pdo == nullptr || !DevicePresent(instancePath))
        return true;
    return NT_SUCCESS(ntm::pnp::RequestDeviceRemoval(node->pdo));
}

/* Deletes what the device's installation left: its Enum key (and the device id's key above it once
 * no instance is left in it), its driver key, its interfaces. */
void DeleteDeviceKeys(const std::u16string &instancePath)
{
    std::u16string deviceKey = DeviceKey(instancePath);
    std::optional<std::u16string> driver = ntm::reg::GetString(deviceKey, u"Driver");
    if (driver && !driver->empty())
        ntm::reg::DeleteKeyTree(ntm::pnp::ClassRootPath() + u"\\" + *driver);
    ntm::reg::DeleteKeyTree(deviceKey);
    size_t instance = instancePath.rfind(u'\\');
    if (instance != std::u16string::npos && instancePath.find(u'\\') < instance) {
        std::u16string deviceIdKey = DeviceKey(instancePath.substr(0, instance));
        if (ntm::reg::ListSubkeys(deviceIdKey).empty() && ntm::reg::ListValues(deviceIdKey).empty())
            ntm::reg::DeleteKeyTree(deviceIdKey);
    }
    ntm::pnp::UnregisterDeviceInterfaces(instancePath);
}

DWORD PropertyChange(SetupDevice *device, bool *needReboot, std::string *what)
{
    if (device->classInstallParams.size() < sizeof(SP_PROPCHANGE_PARAMS))
        return ERROR_NO_CLASSINSTALL_PARAMS;
    SP_PROPCHANGE_PARAMS params;
    memcpy(&params, device->classInstallParams.data(), sizeof params);
    if (params.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE)
        return ERROR_NO_CLASSINSTALL_PARAMS;
    std::u16string key = DeviceKey(device->instancePath);
    ULONG flags = ntm::reg::GetDword(key, u"ConfigFlags").value_or(0);
    switch (params.StateChange) {
    case DICS_DISABLE:
        *what = "DIF_PROPERTYCHANGE(DICS_DISABLE)";
        ntm::reg::SetDword(key, u"ConfigFlags", flags | kConfigFlagDisabled);
        *needReboot = !TakeDown(device->instancePath);
        return ERROR_SUCCESS;
    case DICS_ENABLE:
        /* The device comes back at its next arrival. */
        *what = "DIF_PROPERTYCHANGE(DICS_ENABLE)";
        ntm::reg::SetDword(key, u"ConfigFlags", flags & ~kConfigFlagDisabled);
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

const std::vector<ClassInstallerRecord> &ClassInstallerLog() { return State().log; }

std::vector<std::string> FinishRemovalsAtRestart()
{
    std::vector<std::string> done;
    for (const std::u16string &instance : State().removalsAtRestart) {
        TakeDown(instance);
        DeleteDeviceKeys(instance);
        done.push_back("device " + Utf8(instance) + " removed");
    }
    State().removalsAtRestart.clear();
    return done;
}

}  // namespace w32

using namespace w32;

extern "C" {

/* Stores (or with no parameters clears) the class install parameters of one device; the header's
 * cbSize must be the header's own size. Parameters for the set as a whole are accepted and unused. */
BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
    if (ClassInstallParams != nullptr &&
        (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
         ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInfoData == nullptr) {
        if (IsDeviceSet(DeviceInfoSet))
            return TRUE;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetupDevice *device = SetupDeviceOf(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr)
        return FALSE;
    if (ClassInstallParams == nullptr)
        device->classInstallParams.clear();
    else
        device->classInstallParams.assign(reinterpret_cast<const uint8_t *>(ClassInstallParams),
                                          reinterpret_cast<const uint8_t *>(ClassInstallParams) + ClassInstallParamsSize);
    return TRUE;
}

/* DIF_PROPERTYCHANGE (DICS_DISABLE or DICS_ENABLE, from the stored parameters) and DIF_REMOVE on one
 * device; an administrator's call (the device key must be writable). */
BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    SetupDevice *device = SetupDeviceOf(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr)
        return FALSE;
    const char16_t *name = InstallFunction == DIF_REMOVE           ? u"DIF_REMOVE"
                           : InstallFunction == DIF_PROPERTYCHANGE ? u"DIF_PROPERTYCHANGE"
                                                                   : nullptr;
    if (name == nullptr) {
        SetLastError(ERROR_DI_DO_DEFAULT);
        return FALSE;
    }
    ClassInstallerRecord record;
    record.function = Utf8(name);
    record.instancePath = Utf8(device->instancePath);
    record.present = DevicePresent(device->instancePath);
    DWORD error = ERROR_SUCCESS;
    bool needReboot = false;
    if (InjectedFailure("SetupDiCallClassInstaller", &error, {std::u16string(name) + u" " + device->instancePath})) {
    } else if (!MayAccessKey(DeviceKey(device->instancePath), KEY_SET_VALUE)) {
        error = ERROR_ACCESS_DENIED;
    } else if (InstallFunction == DIF_PROPERTYCHANGE) {
        error = PropertyChange(device, &needReboot, &record.function);
    } else if (TakeDown(device->instancePath)) {
        DeleteDeviceKeys(device->instancePath);
    } else {
        needReboot = true;
        State().removalsAtRestart.push_back(device->instancePath);
    }
    if (needReboot)
        device->installFlags |= DI_NEEDREBOOT;
    record.error = error;
    record.needReboot = needReboot;
    State().log.push_back(record);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
    if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
        SetLastError(DeviceInstallParams == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    SetupDevice *device = SetupDeviceOf(DeviceInfoSet, DeviceInfoData);
    if (device == nullptr)
        return FALSE;
    memset(DeviceInstallParams, 0, sizeof *DeviceInstallParams);
    DeviceInstallParams->cbSize = sizeof *DeviceInstallParams;
    DeviceInstallParams->Flags = device->installFlags;
    return TRUE;
}

/* The class's key below Control\Class (DIOCR_INSTALLER) or Control\DeviceClasses (DIOCR_INTERFACE)
 * on this machine, opened as RegOpenKeyEx would; ERROR_INVALID_CLASS when it does not exist. */
HKEY WINAPI SetupDiOpenClassRegKeyExA(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags, PCSTR MachineName,
                                      PVOID Reserved)
{
    if (ClassGuid == nullptr || MachineName != nullptr || Reserved != nullptr ||
        (Flags != DIOCR_INSTALLER && Flags != DIOCR_INTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    std::string path = std::string(Flags == DIOCR_INSTALLER ? "System\\CurrentControlSet\\Control\\Class\\"
                                                            : "System\\CurrentControlSet\\Control\\DeviceClasses\\") +
                       GuidString(*ClassGuid);
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (result != ERROR_SUCCESS) {
        SetLastError(result == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_CLASS : (DWORD)result);
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return key;
}

/* The prompt asks the user to restart; the model records it and the user declines. */
INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND, BOOL ScanOnly)
{
    if (ScanOnly && FileQueue == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (ScanOnly)
        return 0;
    RestartRecord record;
    record.routine = "SetupPromptReboot";
    RecordRestart(record);
    return SPFILEQ_REBOOT_RECOMMENDED;
}

}  // extern "C"
