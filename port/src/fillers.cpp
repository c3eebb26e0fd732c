/* ORVAMODEM_NoOperation and ORVAMODEM_ReturnSuccess, one form per slot signature they fill. */
#include <port/fillers.h>

// The overloads share one name, so the function type of the table slot or pointer being filled
// picks the body. They need C++ linkage, since C linkage allows only one function per name.
VOID ORVAMODEM_NoOperation(void) {}

VOID ORVAMODEM_NoOperation(DriverGlobals *Globals) { UNREFERENCED_PARAMETER(Globals); }

VOID ORVAMODEM_NoOperation(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(DeviceState);
}

// Neither completes nor forwards the IRP; it stays with the caller.
VOID ORVAMODEM_NoOperation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
}

VOID ORVAMODEM_NoOperation(PVOID Context, USHORT Index)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Index);
}

NTSTATUS ORVAMODEM_ReturnSuccess(void) { return STATUS_SUCCESS; }

NTSTATUS ORVAMODEM_ReturnSuccess(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_ReturnSuccess(DriverGlobals *Globals)
{
    UNREFERENCED_PARAMETER(Globals);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Reserved);
    return STATUS_SUCCESS;
}

// Fills slot 10 of FixedSerialIoctlTable. *Complete stays at the 1 set by
// ORVAMODEM_DispatchDeviceControl, so the dispatcher completes the IRP with STATUS_SUCCESS;
// clearing it here would leave the request uncompleted.
NTSTATUS ORVAMODEM_ReturnSuccess(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_SUCCESS;
}
