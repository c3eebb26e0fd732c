/*
 * The diagnostic-serial build of the port driver: the handset's Mobile Direct Line Model interface
 * that carries the diagnostic GUID, offered as a plain high-speed serial port. Its DriverDescriptor,
 * its one-row InterfaceBinding table, its personality, its device interface classes and its
 * FixedCommProp; the entry points hand the descriptor to the framework.
 */
#pragma once

#include <port/fixed_port.h>
#include <port/port.h>

extern "C" {

extern const DriverDescriptor SerialDriverDescriptor;
/* Ends with a row without a key. */
extern const InterfaceBinding SerialInterfaceBindings[];
extern const PortPersonality HighSpeedSerialPersonality;
extern const DeviceInterfaceHolder SerialDeviceInterfaces;
extern const DeviceInterfaceList SerialDeviceInterfaceList;

/* PASSIVE_LEVEL. The framework's driver entry with the diagnostic-serial descriptor. */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
/* PASSIVE_LEVEL. The framework's AddDevice with the diagnostic-serial descriptor. */
NTSTATUS ORVAMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);

}  /* extern "C" */
