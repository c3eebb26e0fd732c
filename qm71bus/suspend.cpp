/*
 * Selective-suspend coordination of the bus device. Until the children hold idle notifications,
 * the bus device is never idle, its power changes concern no child, no child power request is
 * held and a child's idle notification is refused as with selective suspend off.
 */
#include "bus.h"

extern "C" {

BOOLEAN ORVACDCBUS_IsBusIdle(FdoExtension *Fdo)
{
    UNREFERENCED_PARAMETER(Fdo);
    return FALSE;
}

VOID ORVACDCBUS_IdleTimerWork(PVOID Record)
{
    auto *record = static_cast<SsWorkRecord *>(Record);
    ORVAUSB_EndSsWork(record, &record->Fdo->IdleTimerUsersEvent);
}

VOID ORVACDCBUS_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(DeviceState);
    UNREFERENCED_PARAMETER(Busy);
}

VOID ORVACDCBUS_PowerIrpDone(PDEVICE_OBJECT DeviceObject, NTSTATUS Status)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Status);
}

VOID ORVACDCBUS_ReleaseChildPowerIrps(FdoExtension *Fdo, NTSTATUS Status, ULONG TraceCode)
{
    UNREFERENCED_PARAMETER(Fdo);
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(TraceCode);
}

VOID ORVACDCBUS_CompleteChildIdleIrps(FdoExtension *Fdo) { UNREFERENCED_PARAMETER(Fdo); }

NTSTATUS ORVACDCBUS_SubmitChildIdle(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(Complete);
    return STATUS_INVALID_DEVICE_STATE;
}

}  /* extern "C" */
