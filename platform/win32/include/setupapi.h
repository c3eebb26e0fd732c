/*
 * The Win32 model's setupapi.h: device information sets over the kernel model's Plug and Play
 * tree and its Enum keys (a device with a live node is present, an Enum instance without one is a
 * phantom), device interfaces from its registrations, device registry properties, the restart
 * prompt, INF string fields and OEM INF removal. x64 layouts (natural alignment), as the model runs.
 */
#pragma once

#include <windows.h>
#include <winreg.h>

// Declares the slice of SetupAPI that programs use to find devices, change or remove them, read
// INF files and uninstall OEM INFs. A device set is opened first, its members are enumerated by
// index into caller-owned structures, and the same set and element are then passed to the
// property, interface and class installer calls until the set is destroyed. INF reading runs in
// parallel: open a file, find a line, step and read fields through a context, close. Handles are
// plain PVOIDs, so the compiler will not catch one kind passed for another.
typedef PVOID HDEVINFO;
typedef PVOID HINF;
typedef PVOID HSPFILEQ;

// Names one element of a device set. The caller sets cbSize before the call that fills the rest.
// On x64 the members pack without holes: 4 + 16 + 4 puts Reserved at offset 24, and its 8 bytes
// end at 32.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA x64 size");

// Same 32-byte shape as SP_DEVINFO_DATA, but Flags stands where DevInst does, so the size check
// alone cannot tell the two apart.
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA x64 size");

// Variable-length: the path starts at offset 4 and runs past the declared array into the rest of
// the caller's buffer. cbSize holds the fixed size, 8 (4 + 1 rounded up to DWORD alignment), not
// the buffer's length.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_A x64 size");

// A position in an open INF, owned by the caller. It is meaningful only while the INF handle it
// came from stays open.
typedef struct _INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
} INFCONTEXT, *PINFCONTEXT;

/* SetupOpenInfFile styles */
#define INF_STYLE_NONE 0x00000000
// Styles are bits, so OLDNT | WIN4 (3) accepts either kind of file.
#define INF_STYLE_OLDNT 0x00000001
#define INF_STYLE_WIN4 0x00000002

/* Class installer requests */
typedef UINT DI_FUNCTION;
#define DIF_REMOVE 0x00000005
#define DIF_PROPERTYCHANGE 0x00000012

// Must stay the first member of each parameter block, because SetupDiSetClassInstallParamsA
// receives a pointer to it and reads InstallFunction to learn what follows. cbSize covers this
// header only (8 bytes); the whole block's size is a separate argument.
typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

// The block for DIF_PROPERTYCHANGE: the 8-byte header plus three DWORDs gives 20.
typedef struct _SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "SP_PROPCHANGE_PARAMS size");

// The DICS_ states are alternatives for StateChange, not bits; the DICS_FLAG_ values below belong
// in Scope.
#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002

// Three DWORDs end at 12, so 4 bytes of padding put hwndParent at 16. Reserved then sits at 56 and
// DriverPath at 60, and 60 + 260 = 320.
typedef struct _SP_DEVINSTALL_PARAMS_A {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PVOID InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    HSPFILEQ FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 320, "SP_DEVINSTALL_PARAMS_A x64 size");

/* SP_DEVINSTALL_PARAMS.Flags */
#define DI_NEEDRESTART 0x00000080
// Read back through SetupDiGetDeviceInstallParamsA after a class installer call: the call can
// succeed and still leave work for a restart.
#define DI_NEEDREBOOT 0x00000100

/* SetupDiOpenClassRegKeyEx flags */
#define DIOCR_INSTALLER 0x00000001
#define DIOCR_INTERFACE 0x00000002

/* SetupDiGetClassDevs flags */
#define DIGCF_DEFAULT 0x00000001
// Without this bit the set also takes in phantoms, devices that have an Enum instance but no live
// node.
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
// Changes how ClassGuid is read: as an interface class instead of a setup class.
#define DIGCF_DEVICEINTERFACE 0x00000010

/* SP_DEVICE_INTERFACE_DATA.Flags */
#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

/* Device registry properties */
#define SPDRP_DEVICEDESC 0x00000000
// This property and the compatible ids are REG_MULTI_SZ, a list of strings closed by an extra
// null, so reading one as a plain string yields just its first id.
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D

/* SetupPromptReboot results */
#define SPFILEQ_FILE_IN_USE 0x00000001
#define SPFILEQ_REBOOT_RECOMMENDED 0x00000002
#define SPFILEQ_REBOOT_IN_PROGRESS 0x00000004

/* SetupUninstallOEMInf flags */
#define SUOI_FORCEDELETE 0x00000001

/* SetupAPI's own error codes */
#define APPLICATION_ERROR_MASK 0x20000000
#define ERROR_SEVERITY_ERROR 0xC0000000
// The masks combine to 0xE0000000, so ERROR_SECTION_NOT_FOUND is 0xE0000101. The application bit
// keeps these codes apart from the system's own error numbers.
#define ERROR_EXPECTED_SECTION_NAME (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x0)
#define ERROR_BAD_SECTION_NAME_LINE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x1)
#define ERROR_SECTION_NAME_TOO_LONG (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x2)
#define ERROR_GENERAL_SYNTAX (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x3)
#define ERROR_WRONG_INF_STYLE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x100)
#define ERROR_SECTION_NOT_FOUND (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x101)
#define ERROR_LINE_NOT_FOUND (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x102)
#define ERROR_CLASS_MISMATCH (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x201)
// Not a real failure: a class installer returns it to ask for the default handling of the request.
#define ERROR_DI_DO_DEFAULT (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x20E)
#define ERROR_NO_CLASSINSTALL_PARAMS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x215)
#define ERROR_INVALID_CLASS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x206)
#define ERROR_NO_SUCH_DEVINST (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x20B)
#define ERROR_NO_SUCH_DEVICE_INTERFACE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x225)
#define ERROR_INF_IN_USE_BY_DEVICES (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x23D)

extern "C" {

/* Device information sets (setupapi_devices.cpp) */
WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
// Frees the set and its elements; each set that was opened successfully needs one call.
WINBASEAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// Count MemberIndex up from 0 until the call fails; ERROR_NO_MORE_ITEMS marks the normal end, any
// other error a real failure.
WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// DeviceInfoData narrows the search to one device; null enumerates the interfaces of the whole
// set.
WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Usually called twice: first with a null buffer and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but reports RequiredSize, then with a buffer of that size.
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, PDWORD PropertyRegDataType,
                                                         PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                         PDWORD RequiredSize);

/* Class installer calls, install parameters, class keys and the restart prompt (setupapi_install.cpp) */
WINBASEAPI BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                     DWORD ClassInstallParamsSize);
// For DIF_PROPERTYCHANGE the parameters must already be set on the same set and element, since
// this call carries only the function code.
WINBASEAPI BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                      PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
WINBASEAPI HKEY WINAPI SetupDiOpenClassRegKeyExA(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags,
                                                 PCSTR MachineName, PVOID Reserved);
// Returns a mask of SPFILEQ_ bits, or -1 on failure. Test for -1 first, because it has every bit
// set.
WINBASEAPI INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly);

/* INF files (setupapi_inf.cpp) */
WINBASEAPI HINF WINAPI SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine);
WINBASEAPI VOID WINAPI SetupCloseInfFile(HINF InfHandle);
WINBASEAPI BOOL WINAPI SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context);
// ContextIn and ContextOut may be the same structure, which lets a loop advance in place.
WINBASEAPI BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut);
WINBASEAPI DWORD WINAPI SetupGetFieldCount(PINFCONTEXT Context);
// Fields count from 1; index 0 gives the line's key.
WINBASEAPI BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer,
                                            DWORD ReturnBufferSize, PDWORD RequiredSize);

/* The OEM INF store (setupapi_oem.cpp). Exported only by systems that have it: programs find it
 * with GetProcAddress. */
WINBASEAPI BOOL WINAPI SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved);

}  // extern "C"
