/* The product's devices through the class installer: the present devices of the product's
 * interface class are disabled (all or nothing), then every device, present or not, whose first
 * hardware id matches is removed, its recorded host settings restored first; and the
 * IgnoreHWSerNum values of the product's USB ids. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kUsbFlagsKey[] = "System\\CurrentControlSet\\Control\\UsbFlags";

/* A restart the class installer asked for after a successful call. */
void NoteRestartNeed(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device)
{
    SP_DEVINSTALL_PARAMS_A params;
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    if (SetupDiGetDeviceInstallParamsA(set, device, &params) && (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)))
        context->rebootNeeded = 1;
}

}  // namespace

/* TRUE when every present device of the interface class was disabled (an empty set too); FALSE
 * when one was not, or the set cannot be opened. */
BOOL DisableInterfaceDevices(UninstallContext *context)
{
    GUID guid;
    if (!StringToGuid(context->descriptor->productGuid, &guid))
        return FALSE;
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL all = TRUE;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0; EnumDeviceInfo(set, index, &device); index++)
        if (!DisableDevice(context, set, &device))
            all = FALSE;
    SetupDiDestroyDeviceInfoList(set);
    return all;
}

BOOL DisableDevice(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device)
{
    SP_PROPCHANGE_PARAMS params;
    memset(&params, 0, sizeof params);
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_DISABLE;
    params.Scope = DICS_FLAG_GLOBAL;
    params.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsA(set, device, &params.ClassInstallHeader, sizeof params) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, device))
        return FALSE;
    NoteRestartNeed(context, set, device);
    return TRUE;
}

BOOL RemoveMatchingDevices(UninstallContext *context)
{
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0; EnumDeviceInfo(set, index, &device); index++) {
        char hardwareId[kHardwareIdSize], driverKey[kHardwareIdSize];
        if (!GetDeviceHardwareId(set, &device, hardwareId) ||
            !HardwareIdMatches(hardwareId, context->vidPids, context->enumeratorNames))
            continue;
        if (GetDeviceDriverKey(set, &device, driverKey))
            RestoreSystemUpdates(context, driverKey, FALSE);
        if (!RemoveDevice(context, set, &device))
            failures++;
    }
    return SetupDiDestroyDeviceInfoList(set) && failures == 0;
}

BOOL RemoveDevice(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device)
{
    if (!SetupDiCallClassInstaller(DIF_REMOVE, set, device))
        return FALSE;
    NoteRestartNeed(context, set, device);
    return TRUE;
}

/* "IgnoreHWSerNum" with the vendor and product id as four upper-case hexadecimal digits each; an
 * entry without a product id deletes nothing. TRUE when a value was deleted. */
BOOL DeleteIgnoreHwSerNumValues(const StringNode *vidPids)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUsbFlagsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return FALSE;
    BOOL deleted = FALSE;
    for (const StringNode *entry = vidPids; entry != nullptr; entry = entry->next) {
        unsigned vendor = 0, product = 0;
        if (sscanf(entry->text, "%04X/%04X", &vendor, &product) != 2)
            continue;
        char name[32];
        snprintf(name, sizeof name, "IgnoreHWSerNum%04X%04X", vendor, product);
        if (RegDeleteValueA(key, name) == ERROR_SUCCESS)
            deleted = TRUE;
    }
    RegCloseKey(key);
    return deleted;
}
