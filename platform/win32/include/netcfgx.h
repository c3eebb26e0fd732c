/*
 * The Win32 model's netcfgx.h: the network configuration objects (netcfg.cpp) as their documented
 * interfaces: INetCfg, its write lock INetCfgLock, the class objects INetCfgClass and
 * INetCfgClassSetup, and the components INetCfgComponent, with their method orders; the
 * on-behalf-of token and the HRESULTs they answer.
 */
#pragma once

#include <objbase.h>

#define NETCFG_E_ALREADY_INITIALIZED ((HRESULT)0x8004A020L)
#define NETCFG_E_NOT_INITIALIZED ((HRESULT)0x8004A021L)
#define NETCFG_E_IN_USE ((HRESULT)0x8004A022L)
#define NETCFG_E_NO_WRITE_LOCK ((HRESULT)0x8004A024L)
#define NETCFG_E_NEED_REBOOT ((HRESULT)0x8004A025L)
#define NETCFG_S_REBOOT ((HRESULT)0x0004A020L)
#define NETCFG_S_DISABLE_QUERY ((HRESULT)0x0004A022L)
#define NETCFG_S_STILL_REFERENCED ((HRESULT)0x0004A023L)

struct INetCfgComponent;
struct IEnumNetCfgComponent;

typedef enum tagOBO_TOKEN_TYPE { OBO_USER = 1, OBO_COMPONENT = 2, OBO_SOFTWARE = 3 } OBO_TOKEN_TYPE;

typedef struct tagOBO_TOKEN {
    OBO_TOKEN_TYPE Type;
    INetCfgComponent *pncc;
    LPCWSTR pszwManufacturer;
    LPCWSTR pszwProduct;
    LPCWSTR pszwDisplayName;
    BOOL fRegistered;
} OBO_TOKEN;

struct INetCfgComponent : IUnknown {
    STDMETHOD(GetDisplayName)(LPWSTR *ppszwDisplayName) = 0;
    STDMETHOD(SetDisplayName)(LPCWSTR pszwDisplayName) = 0;
    STDMETHOD(GetHelpText)(LPWSTR *pszwHelpText) = 0;
    STDMETHOD(GetId)(LPWSTR *ppszwId) = 0;
    STDMETHOD(GetCharacteristics)(LPDWORD pdwCharacteristics) = 0;
    STDMETHOD(GetInstanceGuid)(GUID *pGuid) = 0;
    STDMETHOD(GetPnpDevNodeId)(LPWSTR *ppszwDevNodeId) = 0;
    STDMETHOD(GetClassGuid)(GUID *pGuid) = 0;
    STDMETHOD(GetBindName)(LPWSTR *ppszwBindName) = 0;
    STDMETHOD(GetDeviceStatus)(ULONG *pulStatus) = 0;
    STDMETHOD(OpenParamKey)(HKEY *phkey) = 0;
    STDMETHOD(RaisePropertyUi)(HWND hwndParent, DWORD dwFlags, IUnknown *punkContext) = 0;
};

struct INetCfg : IUnknown {
    STDMETHOD(Initialize)(PVOID pvReserved) = 0;
    STDMETHOD(Uninitialize)() = 0;
    STDMETHOD(Apply)() = 0;
    STDMETHOD(Cancel)() = 0;
    STDMETHOD(EnumComponents)(const GUID *pguidClass, IEnumNetCfgComponent **ppenumComponent) = 0;
    STDMETHOD(FindComponent)(LPCWSTR pszwInfId, INetCfgComponent **pComponent) = 0;
    STDMETHOD(QueryNetCfgClass)(const GUID *pguidClass, REFIID riid, void **ppvObject) = 0;
};

struct INetCfgLock : IUnknown {
    STDMETHOD(AcquireWriteLock)(DWORD cmsTimeout, LPCWSTR pszwClientDescription, LPWSTR *ppszwClientDescription) = 0;
    STDMETHOD(ReleaseWriteLock)() = 0;
    STDMETHOD(IsWriteLocked)(LPWSTR *ppszwClientDescription) = 0;
};

struct INetCfgClass : IUnknown {
    STDMETHOD(FindComponent)(LPCWSTR pszwInfId, INetCfgComponent **ppnccItem) = 0;
    STDMETHOD(EnumComponents)(IEnumNetCfgComponent **ppenumComponent) = 0;
};

struct INetCfgClassSetup : IUnknown {
    STDMETHOD(SelectAndInstall)(HWND hwndParent, OBO_TOKEN *pOboToken, INetCfgComponent **ppnccItem) = 0;
    STDMETHOD(Install)(LPCWSTR pszwInfId, OBO_TOKEN *pOboToken, DWORD dwSetupFlags, DWORD dwUpgradeFromBuildNo,
                       LPCWSTR pszwAnswerFile, LPCWSTR pszwAnswerSections, INetCfgComponent **ppnccItem) = 0;
    STDMETHOD(DeInstall)(INetCfgComponent *pComponent, OBO_TOKEN *pOboToken, LPWSTR *pmszwRefs) = 0;
};
