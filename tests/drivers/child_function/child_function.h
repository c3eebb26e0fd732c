/* A function driver for the bus driver's children: the framework's Plug and Play and power
 * handlers, a configure hook that touches no USB, and create and close hooks that keep the
 * open count (an open handle refuses a removal query). A device whose device parameters (the
 * device key's "Device Parameters") hold a non-zero FailStart value fails its start. */
#pragma once

#include <framework/framework.h>

#define CHILD_FUNCTION_POOL_TAG 'fcQT'
/* The device-parameters value that makes the configure hook fail. */
#define CHILD_FUNCTION_FAIL_START_VALUE L"FailStart"

extern const DriverDescriptor ChildFunctionDescriptor;

NTSTATUS ChildFunctionAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS ChildFunctionReserved1(void);
VOID ChildFunctionReserved2(void);
NTSTATUS ChildFunctionConfigure(PDEVICE_OBJECT DeviceObject);
NTSTATUS ChildFunctionCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ChildFunctionClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
