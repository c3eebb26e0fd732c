/*
 * Start commands and host-setting adjustments: the configuration step of the bus device's start
 * and the host values the device-added hook changes and records.
 */
#pragma once

#include <framework/framework.h>

/* The TCP/IP parameters key and the override value the device-added hook writes there. */
#define TCPIP_PARAMETERS_PATH L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters"
#define TCP_WINDOW_SIZE_VALUE L"TcpWindowSize"
#define TCP_WINDOW_OVERRIDE_VALUE L"ORVA_TcpWindowSize_Override"
/* The OsVersionCode values on which the override is written. */
#define OS_VERSION_TCP_OVERRIDE_FIRST 4
#define OS_VERSION_TCP_OVERRIDE_LAST 5

extern "C" {

/* PASSIVE_LEVEL. The descriptor's configure hook: the configuration chosen through
 * ORVAUSB_ChooseConfiguration. */
NTSTATUS ORVACDCBUS_ConfigureDevice(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. The descriptor's choose-configuration hook. */
NTSTATUS ORVACDCBUS_ChooseConfiguration(FdoExtension *Fdo);

/* PASSIVE_LEVEL, from the device-added hook, which ignores their results. */
NTSTATUS ORVACDCBUS_AdjustTcpWindow(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDCBUS_AdjustMediaCenter(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. Changes one host value (REG_DWORD or REG_SZ) and records the change. */
NTSTATUS ORVACDCBUS_WriteSystemValue(PDEVICE_OBJECT DeviceObject, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                     ULONG Value);

}  /* extern "C" */
