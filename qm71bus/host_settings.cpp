/*
 * The host settings the bus device adjusts when it is added. Until their records exist, no
 * host value is changed: an adjustment finds nothing to do and a write is refused.
 */
#include "bus.h"

extern "C" {

NTSTATUS ORVACDCBUS_AdjustTcpWindow(PDEVICE_OBJECT DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_AdjustMediaCenter(PDEVICE_OBJECT DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_WriteSystemValue(PDEVICE_OBJECT DeviceObject, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                     ULONG Value)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(KeyPath);
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Type);
    UNREFERENCED_PARAMETER(Value);
    return STATUS_NOT_IMPLEMENTED;
}

}  /* extern "C" */
