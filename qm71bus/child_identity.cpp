/*
 * The children's identities. Until the scenario settings and identifier templates exist,
 * every function keeps what the function model gave it and gets no identifier list.
 */
#include "bus.h"

extern "C" {

NTSTATUS ORVACDCBUS_ReadScenarioIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction, BusExtension *Bus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(FirstFunction);
    UNREFERENCED_PARAMETER(Bus);
    return STATUS_SUCCESS;
}

NTSTATUS ORVACDCBUS_BuildFunctionIds(PDEVICE_OBJECT DeviceObject, FunctionRecord *FirstFunction)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(FirstFunction);
    return STATUS_SUCCESS;
}

}  /* extern "C" */
