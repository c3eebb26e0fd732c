/*
 * Registry parameters of a device's driver key: the parameter tables and their reader
 * (shared by the framework's table and the drivers' own), the single-value readers and the
 * writer. Registry values are outside input: every reader checks type and length.
 */
#pragma once

#include <ntddk.h>

/* One entry of a constant parameter table. */
struct ParameterTableEntry {
    PCWSTR Name;        /* value name */
    ULONGLONG Default;  /* the low 32 bits are used */
    PCSTR NarrowName;   /* the same name, narrow; not read by the reader */
};

/* What the reader found for one entry. */
struct ParameterValue {
    ULONG Value;
    ULONG Default;
    BOOLEAN Present;    /* 1 when the value was found in the registry */
};

/* The framework's own table, identical in every driver, and its entries' positions. */
enum FrameworkParameterIndex {
    MCPCOperationalLinkParam,
    MCPCOperationalModeParam,
    MinimumIntPipeIntervalParam,
    EnableCR3329Param,
    AllowRemoteWakeupParam,
    EnableSelectiveSuspendParam,
    SSIdleDetectionIntervalParam,
    RemovableChildrenParam,
    EnableCR3840Param,
    EnableCR6394Param,
    ConfigurationParam,
    DebugLevelParam,
    EnableAssertParam,
    DeviceWatchdogIntervalInMsecParam,
    CUSBDTimeoutInMsecParam,
    RemoveDelayInMsecParam,
    NotifyIoRetriesParam,
    SSPwrUpRetriesParam,
    PowerHeuristicsParam,
    EnableRndisBug12630WorkaroundParam,
    FrameworkParameterCount
};

extern "C" {

extern const ParameterTableEntry FrameworkParameterTable[FrameworkParameterCount];

/* PASSIVE_LEVEL. A REG_DWORD (at least 4 bytes) or REG_BINARY (1 to 4 bytes, little-endian)
 * value; another type or too little data gives STATUS_UNSUCCESSFUL, a query failure its status. */
NTSTATUS ORVAUSB_ReadKeyValueDword(HANDLE Key, PCWSTR ValueName, PULONG Value);
/* PASSIVE_LEVEL. A REG_SZ value as a new zero-terminated string in pool, which the caller frees
 * with ExFreePool; another type gives STATUS_UNSUCCESSFUL. */
NTSTATUS ORVAUSB_ReadKeyValueString(HANDLE Key, PCWSTR ValueName, PWSTR *String);

/* PASSIVE_LEVEL. Allocates one ParameterValue per entry (the caller frees the array with
 * ExFreePool, also after a failure) and reads the table from the open key: a missing value
 * takes its default; any other failure ends the read and is returned. */
NTSTATUS ORVAUSB_ReadParameterTable(ParameterValue **Values, const ParameterTableEntry *Table, ULONG Count,
                                    HANDLE Key);
/* PASSIVE_LEVEL. The same from the PDO's driver key. */
NTSTATUS ORVAUSB_ReadDeviceParameters(ParameterValue **Values, const ParameterTableEntry *Table, ULONG Count,
                                      PDEVICE_OBJECT Pdo);

/* PASSIVE_LEVEL. Single values of the PDO's key of KeyType (PLUGPLAY_REGKEY_DRIVER). The
 * writer deletes the value when Value is null. The bus build's string reader and writer serve
 * one value each, named inside: PublishedDeviceName and SavedInstanceNumber. */
NTSTATUS ORVAUSB_ReadDeviceRegistryDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, PULONG Value);
#ifdef ORVAUSB_BUS_VARIANT
NTSTATUS ORVAUSB_WriteDeviceRegistryDword(PDEVICE_OBJECT Pdo, ULONG KeyType, const ULONG *Value);
NTSTATUS ORVAUSB_ReadDeviceRegistryString(PDEVICE_OBJECT Pdo, ULONG KeyType, PWSTR *String);
#else
NTSTATUS ORVAUSB_WriteDeviceRegistryDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, const ULONG *Value);
NTSTATUS ORVAUSB_ReadDeviceRegistryString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR ValueName, PWSTR *String);
#endif

#ifdef ORVAUSB_BUS_VARIANT
/* PASSIVE_LEVEL. The FrameworkParameterTable from an open key, by ORVAUSB_ReadParameterTable's
 * rules: the records stay null when they cannot be allocated. */
NTSTATUS ORVAUSB_ReadFrameworkParameters(ParameterValue **Values, HANDLE Key);

/* PASSIVE_LEVEL. A value of the PDO's driver key named by a path ("Scenarios\Scenario_3\Value":
 * the text before the last backslash is a subkey path), read with RtlQueryRegistryValues. A
 * missing value or subkey gives STATUS_OBJECT_NAME_NOT_FOUND; every failure leaves *Value as it
 * was. The DWORD form takes REG_DWORD (4 bytes or more) or REG_BINARY (1 to 4 little-endian
 * bytes). */
NTSTATUS ORVAUSB_ReadDeviceRegistryPathDword(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PULONG Value);
/* The byte-array form (REG_BINARY of at least one byte): without a buffer *Length receives the
 * value's length; with one (of *Length bytes, as the length form reported) the bytes are copied
 * and *Length is their count. A value that no longer fits fails; any failure sets *Length 0. */
NTSTATUS ORVAUSB_ReadDeviceRegistryPathBinary(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PVOID Buffer, PULONG Length);

/* The steps both readers share: the subkey path and the value name of ValuePath in a query
 * table (a required value, not expanded) read from the PDO's driver key with Routine and
 * EntryContext; returns what RtlQueryRegistryValues returns. */
NTSTATUS ORVAUSB_QueryDeviceRegistryPath(PDEVICE_OBJECT Pdo, PCWSTR ValuePath, PRTL_QUERY_REGISTRY_ROUTINE Routine,
                                         PVOID EntryContext);

/* What the byte-array data form hands its query routine as entry context. */
struct BinaryQueryContext {
    PVOID Buffer;
    ULONG Capacity;   /* bytes */
    ULONG Length;     /* bytes copied */
};

/* Query routines of the path readers (RtlQueryRegistryValues, PASSIVE_LEVEL). EntryContext is
 * the ULONG output of the DWORD and length forms and a BinaryQueryContext of the data form;
 * what the routine does not accept gives STATUS_UNSUCCESSFUL. */
NTSTATUS NTAPI ORVAUSB_DwordQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                         PVOID Context, PVOID EntryContext);
NTSTATUS NTAPI ORVAUSB_BinaryQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                          PVOID Context, PVOID EntryContext);
NTSTATUS NTAPI ORVAUSB_BinaryLengthQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength, PVOID Context, PVOID EntryContext);
#endif

}  /* extern "C" */
