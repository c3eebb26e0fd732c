/*
 * The modem build of the port driver: its DriverDescriptor, its InterfaceBinding table, its
 * device interface classes and the entry points that hand the descriptor to the framework.
 */
#pragma once

#include <port/port.h>

extern "C" {

extern const DriverDescriptor ModemDriverDescriptor;
/* Ends with a row without a key. */
extern const InterfaceBinding ModemInterfaceBindings[];
extern const DeviceInterfaceHolder ModemDeviceInterfaces;
extern const DeviceInterfaceList ModemDeviceInterfaceList;
extern const GUID ModemInterfaceClass;        /* {6279B061-1224-4FFF-BC83-0A5B12D45E1A} */
extern const GUID ModemExtraInterfaceClass;   /* {2A733FAE-42EB-4AC4-B775-1F75F20FA975} */

/* The personality of a CDC communication interface and its table of control-code handlers. */
extern const PortPersonality CdcModemPersonality;
extern SerialIoctlHandler *const CdcSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT];

/* PASSIVE_LEVEL. The framework's driver entry with the modem descriptor. */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
/* PASSIVE_LEVEL. The framework's AddDevice with the modem descriptor. */
NTSTATUS ORVAMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);

}  /* extern "C" */
