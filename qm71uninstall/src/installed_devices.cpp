/* The product's devices on Windows 2000 and later, present or not, found by their first hardware
 * id; the OEM INF files behind their driver keys (or, when no device is found, the INF folder's
 * files whose models match); and the services whose image is one of the driver binaries. */
#include "uninstall.h"

#include <string.h>

namespace {

constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services";
constexpr size_t kInfPathSize = 128;
constexpr char kOemPrefix[] = "OEM";
constexpr char kMicrosoft[] = "Microsoft";

/* Whether the driver key names an INF of the product: it has the marker subkey, or a provider
 * other than Microsoft and an OEM INF. */
BOOL IsProductInf(HKEY driverKey, const char *productGuid, const char *infPath)
{
    HKEY marker;
    if (RegOpenKeyExA(driverKey, productGuid, 0, KEY_READ, &marker) == ERROR_SUCCESS) {
        RegCloseKey(marker);
        return TRUE;
    }
    char provider[kPathSize];
    return QueryStringValue(driverKey, "ProviderName", provider, sizeof provider) &&
           !EqualNoCase(provider, kMicrosoft) && StartsWithNoCase(infPath, kOemPrefix);
}

}  // namespace

BOOL CollectDeviceDriverKeys(const StringNode *vidPids, const StringNode *enumeratorNames, StringNode **driverKeys)
{
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL matched = FALSE;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0; EnumDeviceInfo(set, index, &device); index++) {
        char hardwareId[kHardwareIdSize], driverKey[kHardwareIdSize];
        if (GetDeviceHardwareId(set, &device, hardwareId) &&
            HardwareIdMatches(hardwareId, vidPids, enumeratorNames) && GetDeviceDriverKey(set, &device, driverKey) &&
            PushString(driverKeys, driverKey))
            matched = TRUE;
    }
    return SetupDiDestroyDeviceInfoList(set) && matched;
}

/* Each driver key "{class guid}\NNNN" is opened below its class's installer key. A taken INF
 * without an InfPath plans nothing. */
BOOL CollectOemInfsFromDriverKeys(const StringNode *driverKeys, const char *windowsDir, const char *productGuid,
                                  StringNode **files)
{
    BOOL taken = FALSE;
    for (const StringNode *node = driverKeys; node != nullptr; node = node->next) {
        const char *slash = FindLastBackslash(node->text);
        char guidText[kNodeTextSize];
        GUID classGuid;
        if (slash == nullptr)
            continue;
        memcpy(guidText, node->text, (size_t)(slash - node->text));
        guidText[slash - node->text] = 0;
        if (!StringToGuid(guidText, &classGuid))
            continue;
        HKEY classKey = SetupDiOpenClassRegKeyExA(&classGuid, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
        if (classKey == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
            continue;
        HKEY driverKey;
        if (RegOpenKeyExA(classKey, slash + 1, 0, KEY_READ, &driverKey) != ERROR_SUCCESS) {
            RegCloseKey(classKey);
            continue;
        }
        char infPath[kInfPathSize];
        QueryStringValue(driverKey, "InfPath", infPath, sizeof infPath);
        if (infPath[0] != 0 && IsProductInf(driverKey, productGuid, infPath)) {
            char folder[kPathSize], path[kPathSize], pnf[kPathSize];
            if (JoinPath(folder, sizeof folder, windowsDir, "inf") && JoinPath(path, sizeof path, folder, infPath)) {
                PushString(files, path);
                if (PnfCompanion(pnf, sizeof pnf, path))
                    PushString(files, pnf);
                taken = TRUE;
            }
        }
        RegCloseKey(driverKey);
        RegCloseKey(classKey);
    }
    return taken;
}

void CollectInstalledInfs(UninstallContext *context)
{
    if (CollectDeviceDriverKeys(context->vidPids, context->enumeratorNames, &context->driverKeys)) {
        CollectOemInfsFromDriverKeys(context->driverKeys, context->windowsDir, context->descriptor->productGuid,
                                     &context->filesToDelete);
        return;
    }
    char folder[kPathSize];
    if (JoinPath(folder, sizeof folder, context->windowsDir, "inf"))
        ScanInfDirectory(folder, context->vidPids, context->enumeratorNames, context->osCode, &context->filesToDelete,
                         context->skipInfValidation);
}

/* The text after the last backslash of the service's ImagePath is one of the file names (letter
 * case aside); an image path without a backslash never matches. */
BOOL ServiceImageIsDriverFile(const char *serviceKeyPath, TextList fileNames)
{
    char imagePath[kPathSize];
    if (!ReadStringValue(serviceKeyPath, "ImagePath", imagePath, sizeof imagePath))
        return FALSE;
    const char *slash = FindLastBackslash(imagePath);
    if (slash == nullptr)
        return FALSE;
    for (TextList name = fileNames; name != nullptr && *name != nullptr; name++)
        if (EqualNoCase(slash + 1, *name))
            return TRUE;
    return FALSE;
}

BOOL CollectServiceKeys(UninstallContext *context)
{
    StringNode *services = nullptr;
    ListSubkeys(kServicesKey, &services);
    BOOL added = FALSE;
    for (StringNode *service = services; service != nullptr; service = service->next) {
        char path[kNodeTextSize];
        if (JoinPath(path, sizeof path, kServicesKey, service->text) &&
            ServiceImageIsDriverFile(path, context->descriptor->driverFiles) &&
            PushString(&context->keysToDelete, path))
            added = TRUE;
    }
    FreeStringList(services);
    return added;
}
