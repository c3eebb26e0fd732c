/*
 * The OBEX build of the port driver: the handset's OBEX communication-class interface offered as
 * a plain serial port. Its DriverDescriptor, its one-row InterfaceBinding table, its personality,
 * its device interface classes and its FixedCommProp; the entry points hand the descriptor to
 * the framework.
 */
#pragma once

#include <port/fixed_port.h>
#include <port/port.h>

extern "C" {

extern const DriverDescriptor ObexDriverDescriptor;
/* Ends with a row without a key. */
extern const InterfaceBinding ObexInterfaceBindings[];
extern const PortPersonality ObexPortPersonality;
extern const DeviceInterfaceHolder ObexDeviceInterfaces;
extern const DeviceInterfaceList ObexDeviceInterfaceList;

/* PASSIVE_LEVEL. The framework's driver entry with the OBEX descriptor. */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
/* PASSIVE_LEVEL. The framework's AddDevice with the OBEX descriptor. */
NTSTATUS ORVAMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);

}  /* extern "C" */
