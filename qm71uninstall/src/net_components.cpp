/* Removal of the network components a product descriptor names, through the network
 * configuration objects of ole32: the write lock is taken (the user may retry while another
 * application holds it), the component is found, its class's setup object uninstalls it and the
 * change is applied. COM stays initialised from AcquireNetCfg to ReleaseNetCfg, one component at
 * a time. */
#include "uninstall.h"

#include <netcfgx.h>
#include <objbase.h>

#include <stdio.h>
#include <string.h>

namespace {

/* The documented identifiers of the network configuration class and its interfaces. */
const GUID kNetCfgClassId = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kNetCfgInterfaceId = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kNetCfgLockInterfaceId = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kNetCfgClassInterfaceId = {0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID kNetCfgClassSetupInterfaceId = {0xC0E8AE9D, 0x306E, 0x11D1,
                                           {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

const WCHAR kLockClient[] = L"ORVAIR_SERVICE_PROTOCOL_INSTALLER_UNINSTALLER";
constexpr DWORD kLockTimeoutMs = 5000;
constexpr HRESULT kNetCfgRebootNeeded = 0x0004A020;   // NETCFG_S_REBOOT
constexpr size_t kPromptSize = 1024;

constexpr char kUninstallLockText[] =
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to skip "
    "uninstallation:\n";
constexpr char kUninstallLockCaption[] = "Could not uninstall network service\\protocol";
constexpr char kInstallLockText[] =
    "Please close the following application and click 'Retry' to install or click 'Cancel' to skip "
    "installation:\n";
constexpr char kInstallLockCaption[] = "Could not install network service\\protocol";

/* Takes the write lock, asking the user while another application holds it; then initialises. */
HRESULT LockAndInitialize(INetCfg *netCfg, INetCfgLock *lock, const WCHAR *lockClient, UninstallContext *context,
                          BOOL installation)
{
    for (;;) {
        LPWSTR holder = nullptr;
        HRESULT hr = lock->AcquireWriteLock(kLockTimeoutMs, lockClient, &holder);
        if (hr == S_FALSE) {
            int answer = PromptNetCfgLockHolder(context, holder, installation);
            CoTaskMemFree(holder);
            if (answer == IDRETRY)
                continue;
            return S_FALSE;
        }
        if (hr != S_OK)
            return hr;
        hr = netCfg->Initialize(nullptr);
        if (hr != S_OK)
            lock->ReleaseWriteLock();
        return hr;
    }
}

}  // namespace

void ReleaseComInterface(IUnknown *object)
{
    if (object != nullptr)
        object->Release();
}

/* S_OK with an initialised, write-locked INetCfg (COM then stays initialised for ReleaseNetCfg);
 * any other result leaves nothing: an initialisation that answered S_FALSE is balanced too. */
HRESULT AcquireNetCfg(const WCHAR *lockClient, INetCfg **netCfg, UninstallContext *context, BOOL installation)
{
    *netCfg = nullptr;
    HRESULT hr = CoInitialize(nullptr);
    if (hr != S_OK) {
        if (hr == S_FALSE)
            CoUninitialize();
        return hr;
    }
    INetCfg *created = nullptr;
    INetCfgLock *lock = nullptr;
    hr = CoCreateInstance(kNetCfgClassId, nullptr, CLSCTX_INPROC_SERVER, kNetCfgInterfaceId,
                          reinterpret_cast<void **>(&created));
    if (hr == S_OK)
        hr = created->QueryInterface(kNetCfgLockInterfaceId, reinterpret_cast<void **>(&lock));
    if (hr == S_OK)
        hr = LockAndInitialize(created, lock, lockClient, context, installation);
    if (hr == S_OK) {
        created->AddRef();
        *netCfg = created;
    }
    ReleaseComInterface(lock);
    ReleaseComInterface(created);
    if (hr != S_OK)
        CoUninitialize();
    return hr;
}

/* Uninitialises, lets the write lock go, releases the object and uninitialises COM; the result is
 * Uninitialize's. */
HRESULT ReleaseNetCfg(INetCfg *netCfg)
{
    HRESULT hr = netCfg->Uninitialize();
    if (SUCCEEDED(hr)) {
        INetCfgLock *lock = nullptr;
        if (netCfg->QueryInterface(kNetCfgLockInterfaceId, reinterpret_cast<void **>(&lock)) == S_OK)
            lock->ReleaseWriteLock();
        ReleaseComInterface(lock);
    }
    netCfg->Release();
    CoUninitialize();
    return hr;
}

/* A Retry/Cancel box naming the application that holds the lock; IDCANCEL without a box when there
 * is no descriptor to take the texts from. */
int PromptNetCfgLockHolder(UninstallContext *context, const WCHAR *holder, BOOL installation)
{
    if (context == nullptr || context->descriptor == nullptr)
        return IDCANCEL;
    const DriverSetDescriptor *d = context->descriptor;
    const char *text = installation ? d->netLockInstallText : d->netLockUninstallText;
    const char *caption = installation ? d->netLockInstallCaption : d->netLockUninstallCaption;
    if (text == nullptr)
        text = installation ? kInstallLockText : kUninstallLockText;
    if (caption == nullptr)
        caption = installation ? kInstallLockCaption : kUninstallLockCaption;
    char *holderName = WideToAnsi(holder);
    char prompt[kPromptSize];
    snprintf(prompt, sizeof prompt, "%s%s", text, holderName != nullptr ? holderName : "");
    if (holderName != nullptr)
        LocalFree(holderName);
    return MessageBoxA(nullptr, prompt, caption, MB_RETRYCANCEL);
}

/* 0 when the component was uninstalled (a restart it asks for sets *rebootNeeded); otherwise the
 * first result that was not S_OK (S_FALSE, 1, for a component that is not installed). */
HRESULT RemoveNetComponent(const WCHAR *componentId, UninstallContext *context, int *rebootNeeded)
{
    INetCfg *netCfg = nullptr;
    HRESULT hr = AcquireNetCfg(kLockClient, &netCfg, context, FALSE);
    if (hr != S_OK)
        return hr;
    INetCfgComponent *component = nullptr;
    INetCfgClass *netClass = nullptr;
    INetCfgClassSetup *setup = nullptr;
    GUID classGuid;
    hr = netCfg->FindComponent(componentId, &component);
    if (hr == S_OK)
        hr = component->GetClassGuid(&classGuid);
    if (hr == S_OK)
        hr = netCfg->QueryNetCfgClass(&classGuid, kNetCfgClassInterfaceId, reinterpret_cast<void **>(&netClass));
    if (hr == S_OK)
        hr = netClass->QueryInterface(kNetCfgClassSetupInterfaceId, reinterpret_cast<void **>(&setup));
    if (hr == S_OK) {
        OBO_TOKEN onBehalfOf;
        memset(&onBehalfOf, 0, sizeof onBehalfOf);
        onBehalfOf.Type = OBO_USER;
        hr = setup->DeInstall(component, &onBehalfOf, nullptr);
        if (hr == S_OK || hr == kNetCfgRebootNeeded) {
            if (hr == kNetCfgRebootNeeded)
                *rebootNeeded = 1;
            hr = netCfg->Apply();
            if (hr == kNetCfgRebootNeeded) {
                *rebootNeeded = 1;
                hr = S_OK;
            }
        }
    }
    ReleaseComInterface(setup);
    ReleaseComInterface(netClass);
    ReleaseComInterface(component);
    ReleaseNetCfg(netCfg);
    return hr;
}
