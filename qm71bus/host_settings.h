/*
 * Host-setting adjustments: the host values the device-added hook changes and records in
 * SystemUpdates_OriginalValues and SystemUpdates_NewValues, the records the uninstaller
 * restores from.
 */
#pragma once

#include <framework/framework.h>

/* The host keys and values the adjustments change (kernel paths). */
#define MSTCP_PATH L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP"
#define TCPIP_PARAMETERS_PATH L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters"
#define DEFAULT_RCV_WINDOW_VALUE L"DefaultRcvWindow"
#define GLOBAL_MAX_TCP_WINDOW_VALUE L"GlobalMaxTcpWindowSize"
#define TCP_WINDOW_SIZE_VALUE L"TcpWindowSize"
#define MEDIA_CENTER_PATH L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center"
#define MEDIA_CENTER_IDENT_VALUE L"Ident"
#define MEDIA_CENTER_SERVICE_PATH MEDIA_CENTER_PATH L"\\Service"
#define USE_TELEPHONY_VALUE L"UseTelephony"
#define USER_HIVES_PATH L"\\Registry\\User"
#define USER_MEDIA_CENTER_SUBPATH L"Software\\Microsoft\\Windows\\CurrentVersion\\Media Center"
#define TELEPHONY_NOTIFICATIONS_VALUE L"EnableTelephonyNotifications"

/* The driver-key values that ask for the adjustments (DWORD, 0: none). */
#define TCP_WINDOW_MINIMUM_VALUE L"ORVA_TCPWindowSizeFix_MinValue"
#define TCP_WINDOW_OVERRIDE_VALUE L"ORVA_TcpWindowSize_Override"
#define MEDIA_CENTER_FIX_VALUE L"ORVA_MCECIDFix"
#define MEDIA_CENTER_FIX_USER_HIVES 0x2
#define MEDIA_CENTER_FIX_MACHINE 0x4

/* The OsVersionCode values on which the override is written. */
#define OS_VERSION_TCP_OVERRIDE_FIRST 4
#define OS_VERSION_TCP_OVERRIDE_LAST 5

/* The record subkeys of the driver key, and the longest record name (its 512-byte buffer keeps
 * room for a terminator). */
#define ORIGINAL_VALUES_KEY L"SystemUpdates_OriginalValues"
#define NEW_VALUES_KEY L"SystemUpdates_NewValues"
#define RECORD_NAME_BUFFER_BYTES 512
#define RECORD_NAME_MAX_CHARS 255

/* The buffers of the Media Center probe and of the user-hive enumeration. */
#define MEDIA_CENTER_PROBE_BYTES 30
#define USER_HIVE_ENUMERATION_BYTES 512

/* The receive-window value of one OsVersionCode and the type it is written with. */
struct TcpWindowTarget {
    ULONG OsVersionCode;
    PCWSTR KeyPath;
    PCWSTR ValueName;
    ULONG Type;
};
extern const TcpWindowTarget TcpWindowTargets[];
extern const ULONG TcpWindowTargetCount;

extern "C" {

/* PASSIVE_LEVEL, from the device-added hook, which ignores their results. */
NTSTATUS ORVACDCBUS_AdjustTcpWindow(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDCBUS_AdjustMediaCenter(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. EnableTelephonyNotifications 0 in every user hive's Media Center key; success
 * when one write succeeded, else the status that ended the enumeration. */
NTSTATUS ORVACDCBUS_AdjustUserHives(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL, inside the device-added hook. Changes one host value (REG_DWORD or REG_SZ
 * digits) when it differs, after recording the change; a value it cannot read (other than a
 * missing one), or whose change it cannot record whole, is left as it is. */
NTSTATUS ORVACDCBUS_WriteSystemValue(PDEVICE_OBJECT DeviceObject, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                     ULONG Value);
/* PASSIVE_LEVEL. Opens the record keys that are not open yet into the BusExtension (the
 * device-added hook closes them). */
NTSTATUS ORVACDCBUS_OpenUpdateRecordKeys(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. The driver key of Pdo, opened with Access through the support driver's lookup;
 * the caller closes it. */
NTSTATUS ORVACDCBUS_OpenDriverKey(PDEVICE_OBJECT Pdo, ACCESS_MASK Access, PHANDLE Key);
/* PASSIVE_LEVEL. Creates or opens the subkey Name of Parent (its last key only): non-volatile, a
 * case-insensitive kernel handle the caller closes. */
NTSTATUS ORVACDCBUS_CreateSubkey(HANDLE Parent, PCWSTR Name, ACCESS_MASK Access, PHANDLE Key);
/* PASSIVE_LEVEL. A host value as a 32-bit number; STATUS_OBJECT_NAME_NOT_FOUND when it (or its
 * key) does not exist, STATUS_UNSUCCESSFUL for a type it does not take. */
NTSTATUS ORVACDCBUS_ReadSystemValue(PDEVICE_OBJECT DeviceObject, PCWSTR KeyPath, PCWSTR ValueName, PULONG Value);
NTSTATUS NTAPI ORVACDCBUS_SystemValueQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                  ULONG ValueLength, PVOID Context, PVOID EntryContext);

}  /* extern "C" */
