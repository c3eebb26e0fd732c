/* A driver that is a descriptor with a Pnp hook and one binding row: a test interface class for
 * the CDC communication interface (abstract control model), bound by the framework's own
 * choice of configuration. */
#pragma once

#include <framework/framework.h>

/* The class object the test class creates for the setting it binds (non-paged pool). */
struct CdcBindingObject {
    AlternateSettingNode *Setting;
};

#define CDC_BINDING_POOL_TAG 'bcQT'
#define CDC_COMMUNICATION_CLASS 0x02
#define CDC_ABSTRACT_CONTROL_MODEL 0x02

extern const DriverDescriptor CdcBindingDescriptor;
extern const InterfaceMatchKey CdcBindingMatchKey;

NTSTATUS CdcBindingAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS CdcBindingReserved1(void);
VOID CdcBindingReserved2(void);
