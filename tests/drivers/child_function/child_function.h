/* A function driver for the bus driver's children: the framework's Plug and Play and power
 * handlers (and its selective suspend when the driver key asks for it), a configure hook that
 * touches no USB, and create and close hooks that keep the open count (an open handle refuses a
 * removal query). A device whose device parameters (the device key's "Device Parameters") hold
 * a non-zero FailStart value fails its start; one whose driver key holds a non-zero
 * ReadConfiguration value chooses its configuration through the child instead (the framework's
 * choice, binding the function's first interface), so that the configuration's remote-wakeup
 * attribute counts. */
#pragma once

#include <framework/framework.h>

#define CHILD_FUNCTION_POOL_TAG 'fcQT'
/* The device-parameters value that makes the configure hook fail. */
#define CHILD_FUNCTION_FAIL_START_VALUE L"FailStart"
/* The driver-key value that makes the configure hook read and select the configuration. */
#define CHILD_FUNCTION_READ_CONFIGURATION_VALUE L"ReadConfiguration"

extern const DriverDescriptor ChildFunctionDescriptor;

NTSTATUS ChildFunctionAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS ChildFunctionReserved1(void);
VOID ChildFunctionReserved2(void);
NTSTATUS ChildFunctionConfigure(PDEVICE_OBJECT DeviceObject);
/* The test class's create: selects the configuration of Setting; no class object. */
NTSTATUS ChildFunctionSelectConfiguration(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject);
/* The binding row's match: the first interface of the configuration. */
NTSTATUS ChildFunctionMatchFirstInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);
NTSTATUS ChildFunctionCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ChildFunctionClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
