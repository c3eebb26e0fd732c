/* A driver that is nothing but a DriverDescriptor: its descriptor and the routines it names. */
#pragma once

#include <framework/framework.h>

extern const DriverDescriptor DescriptorOnlyDescriptor;

NTSTATUS DescriptorOnlyAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS DescriptorOnlyReserved1(void);
VOID DescriptorOnlyReserved2(void);
