/* Device lists over a SetupAPI device information set, and the device properties the planning
 * reads. */
#include "uninstall.h"

#include <string.h>

namespace {

/* The first string of a multi-string property that did not fit the caller's buffer: read whole,
 * then at most kHardwareIdSize / 2 - 1 characters of its first string are kept. */
BOOL ReadFirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD size, char *buffer)
{
    BYTE *whole = static_cast<BYTE *>(LocalAlloc(LPTR, size + 2));
    if (whole == nullptr)
        return FALSE;
    BOOL read = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, nullptr, whole, size, nullptr);
    if (read) {
        size_t keep = 0;
        while (keep < kNodeTextSize - 1 && whole[keep] != 0)
            keep++;
        memcpy(buffer, whole, keep);
        buffer[keep] = 0;
        buffer[keep + 1] = 0;
    }
    LocalFree(whole);
    return read;
}

void FreeDetails(DeviceList *list)
{
    for (DWORD i = 0; i < list->count; i++) {
        if (list->entries[i].detail != nullptr)
            LocalFree(list->entries[i].detail);
        list->entries[i].detail = nullptr;
    }
}

/* A larger zero-filled array with the entries copied, the old one freed. */
BOOL Grow(DeviceList *list)
{
    DWORD capacity = list->capacity + kDeviceListGrowth;
    auto *entries = static_cast<DeviceListEntry *>(LocalAlloc(LPTR, capacity * sizeof(DeviceListEntry)));
    if (entries == nullptr)
        return FALSE;
    memcpy(entries, list->entries, list->count * sizeof(DeviceListEntry));
    LocalFree(list->entries);
    list->entries = entries;
    list->capacity = capacity;
    return TRUE;
}

DeviceList *NewDeviceList()
{
    auto *list = static_cast<DeviceList *>(LocalAlloc(LPTR, sizeof(DeviceList)));
    if (list == nullptr)
        return nullptr;
    list->set = INVALID_HANDLE_VALUE;
    list->capacity = kDeviceListGrowth;
    list->entries = static_cast<DeviceListEntry *>(LocalAlloc(LPTR, list->capacity * sizeof(DeviceListEntry)));
    if (list->entries == nullptr) {
        LocalFree(list);
        return nullptr;
    }
    return list;
}

/* The next entry of the set into e; ERROR_NO_MORE_ITEMS at the end, another error on failure. */
DWORD ReadEntry(DeviceList *list, const GUID *guid, DWORD index, DeviceListEntry *e)
{
    if (list->deviceMode)
        return EnumDeviceInfo(list->set, index, &e->device) ? ERROR_SUCCESS : GetLastError();
    e->interfaceData.cbSize = sizeof e->interfaceData;
    if (!SetupDiEnumDeviceInterfaces(list->set, nullptr, guid, index, &e->interfaceData))
        return GetLastError();
    DWORD size = 0;
    if (!GetInterfaceDetail(list->set, &e->interfaceData, nullptr, 0, &size, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return GetLastError();
    e->detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(LocalAlloc(LPTR, size));
    if (e->detail == nullptr)
        return ERROR_OUTOFMEMORY;
    e->detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    e->device.cbSize = sizeof e->device;
    if (!GetInterfaceDetail(list->set, &e->interfaceData, e->detail, size, nullptr, &e->device)) {
        DWORD error = GetLastError();
        LocalFree(e->detail);
        e->detail = nullptr;
        return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace

BOOL EnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA *device)
{
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    device->cbSize = sizeof(SP_DEVINFO_DATA);
    return SetupDiEnumDeviceInfo(set, index, device);
}

/* The device's hardware ids into a buffer of kHardwareIdSize bytes; only the first counts. When
 * the property does not fit, the first id's first characters are kept and the result is TRUE;
 * any other failure leaves an empty text and gives FALSE. */
BOOL GetDeviceHardwareId(HDEVINFO set, SP_DEVINFO_DATA *device, char *buffer)
{
    DWORD type = REG_NONE, size = 0;
    if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE *>(buffer),
                                          kHardwareIdSize, &size))
        return TRUE;
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && ReadFirstHardwareId(set, device, size, buffer))
        return TRUE;
    buffer[0] = 0;
    return FALSE;
}

/* The device's driver key ("{class guid}\NNNN") into a buffer of kHardwareIdSize bytes; on any
 * failure an empty text. */
BOOL GetDeviceDriverKey(HDEVINFO set, SP_DEVINFO_DATA *device, char *buffer)
{
    DWORD type = REG_NONE;
    if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_DRIVER, &type, reinterpret_cast<BYTE *>(buffer),
                                          kHardwareIdSize, nullptr))
        return TRUE;
    buffer[0] = 0;
    return FALSE;
}

/* Builds *list (a new one when it is null) over the devices of a setup class (device mode, every
 * class when guid is null) or the interfaces of an interface class. A list that already has a set
 * is refreshed over that same set and mode. False with the last error set on failure; a list this
 * call made is then freed. */
BOOL BuildDeviceList(DeviceList **list, const GUID *guid, BOOL presentOnly, BOOL deviceMode)
{
    if (list == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD flags = 0;
    if (guid == nullptr) {
        flags = DIGCF_ALLCLASSES;
        deviceMode = TRUE;
    } else if (!deviceMode) {
        flags = DIGCF_DEVICEINTERFACE;
    }
    if (presentOnly)
        flags |= DIGCF_PRESENT;

    DeviceList *l = *list;
    bool created = l == nullptr;
    if (created) {
        l = NewDeviceList();
        if (l == nullptr) {
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
    } else {
        FreeDetails(l);
        memset(l->entries, 0, l->capacity * sizeof(DeviceListEntry));
        l->count = 0;
    }
    DWORD error = ERROR_SUCCESS;
    if (l->set == INVALID_HANDLE_VALUE) {
        l->set = SetupDiGetClassDevsA(guid, nullptr, nullptr, flags);
        if (l->set == INVALID_HANDLE_VALUE)
            error = GetLastError();
        l->deviceMode = deviceMode;
    }
    for (DWORD index = 0; error == ERROR_SUCCESS; index++) {
        error = ReadEntry(l, guid, index, &l->entries[l->count]);
        if (error != ERROR_SUCCESS)
            break;
        if (++l->count == l->capacity && !Grow(l))
            error = ERROR_OUTOFMEMORY;
    }
    if (error == ERROR_NO_MORE_ITEMS) {
        memset(&l->entries[l->count], 0, sizeof(DeviceListEntry));
        *list = l;
        return TRUE;
    }
    if (created)
        FreeDeviceList(l);
    SetLastError(error);
    return FALSE;
}

void FreeDeviceList(DeviceList *list)
{
    if (list == nullptr)
        return;
    FreeDetails(list);
    LocalFree(list->entries);
    if (list->set != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(list->set);
    LocalFree(list);
}

BOOL GetInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *interfaceData,
                        SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD detailSize, DWORD *requiredSize,
                        SP_DEVINFO_DATA *device)
{
    return SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, detailSize, requiredSize, device);
}

BOOL GetInfStringField(INFCONTEXT *context, DWORD fieldIndex, char *buffer, DWORD bufferSize, DWORD *requiredSize)
{
    return SetupGetStringFieldA(context, fieldIndex, buffer, bufferSize, requiredSize);
}
